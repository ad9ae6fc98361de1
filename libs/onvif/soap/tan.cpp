#include "soap/tan.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "soap/op_util.h"
#include "soap/wsse.h"

static int get_configs(soap *s, const char *endpoint, const char *action, const char *func, const char *elem,
                       const char *item, _tan__GetConfigs *req, _tan__GetConfigsResponse *resp)
{
    if (resp) memset(resp, 0, sizeof *resp);
    if (soap_prepare(s, func, endpoint, action) < 0) return -1;
    soap_set_namespaces_all(s);
    TiXmlElement *op = soap_help_insert(s->body, elem, nullptr);
    ins(op, "tan:ConfigurationToken", req ? req->ConfigurationToken : nullptr);
    if (soap_send_and_recv(s) < 0) return -1;
    resp->items = hxml_read_array<tt__Config>(s, hxml_get_element(s->resp.content, item), item, &resp->count,
                                              [s](TiXmlElement *e, tt__Config *c) { hxml_get_Analytics_Config(s, e, c); });
    return 0;
}

int zksoap_call___tan__GetAnalyticsModules(soap *s, const char *endpoint, const char *action, _tan__GetConfigs *req,
                                           _tan__GetConfigsResponse *resp)
{
    return get_configs(s, endpoint, action, __func__, "tan:GetAnalyticsModules", "AnalyticsModule", req, resp);
}

int zksoap_call___tan__GetRules(soap *s, const char *endpoint, const char *action, _tan__GetConfigs *req,
                                _tan__GetConfigsResponse *resp)
{
    return get_configs(s, endpoint, action, __func__, "tan:GetRules", "Rule", req, resp);
}

int zksoap_call___tan__ModifyAnalyticsModules(soap *s, const char *endpoint, const char *action,
                                              _tan__ModifyConfigs *req, _tan__Empty *resp)
{
    OP_BEGIN("tan:ModifyAnalyticsModules", nullptr);
    if (!req || req->count < 1 || !req->items || !req->items[0].Parameters ||
        req->items[0].Parameters->__sizeSimpleItem < 1) {
        soap_set_self_err(s, NVCERR_BADPARAM, "a module with one simple item is needed");
        return -1;
    }
    ins(op, "tan:ConfigurationToken", req->ConfigurationToken);
    const tt__Config &m = req->items[0];
    TiXmlElement *e = ins(op, "tan:AnalyticsModule");
    if (m.Name) e->SetAttribute("Name", m.Name);
    if (m.Type) e->SetAttribute("Type", m.Type);
    TiXmlElement *it = ins(ins(e, "tt:Parameters"), "tt:SimpleItem");
    const tt__SimpleItem &si = m.Parameters->SimpleItem[0];
    if (si.Name) it->SetAttribute("Name", si.Name);
    if (si.Value) it->SetAttribute("Value", si.Value);
    OP_EXCHANGE(reply);
    return 0;
}

int zksoap_call___tan__ModifyRules(soap *s, const char *endpoint, const char *action, _tan__ModifyConfigs *req,
                                   _tan__Empty *resp)
{
    OP_BEGIN("tan:ModifyRules", nullptr);
    if (!req) return -1;
    for (int i = 0; i < req->count; ++i) {
        const tt__ItemList *p = req->items[i].Parameters;
        for (int j = 0; p && j < p->__sizeSimpleItem; ++j) {
            const tt__SimpleItem &si = p->SimpleItem[j];
            if (si.Name && strncmp(si.Name, "ActiveCells", 11) == 0 && (!si.Value || !*si.Value)) {
                soap_set_self_err(s, NVCERR_BADPARAM, "empty ActiveCells not written");
                return NVCERR_BADPARAM;
            }
        }
    }
    ins(op, "tan:ConfigurationToken", req->ConfigurationToken);
    for (int i = 0; i < req->count; ++i) {
        const tt__Config &r = req->items[i];
        TiXmlElement *e = ins(op, "tan:Rule");
        if (r.Name) e->SetAttribute("Name", r.Name);
        if (r.Type) e->SetAttribute("Type", r.Type);
        TiXmlElement *p = ins(e, "tt:Parameters");
        for (int j = 0; r.Parameters && j < r.Parameters->__sizeSimpleItem; ++j) {
            TiXmlElement *it = ins(p, "tt:SimpleItem");
            if (r.Parameters->SimpleItem[j].Name) it->SetAttribute("Name", r.Parameters->SimpleItem[j].Name);
            if (r.Parameters->SimpleItem[j].Value) it->SetAttribute("Value", r.Parameters->SimpleItem[j].Value);
        }
    }
    OP_EXCHANGE(reply);
    return 0;
}

void tan_packbits(const unsigned char *in, unsigned char *out, unsigned int in_len, unsigned int *out_len)
{
    unsigned int i = 0, o = 0;
    while (i < in_len) {
        unsigned int window = in_len - i < 128 ? in_len - i : 128;
        if (window >= 3 && in[i] == in[i + 1] && in[i] == in[i + 2]) {
            unsigned int run = 3;
            while (run < window && in[i + run] == in[i]) ++run;
            out[o++] = static_cast<unsigned char>(static_cast<signed char>(1 - static_cast<int>(run)));
            out[o++] = in[i];
            i += run;
        } else {
            unsigned int lit = 0;
            while (lit < window) {
                if (window - lit >= 3 && in[i + lit] == in[i + lit + 1] && in[i + lit] == in[i + lit + 2]) break;
                ++lit;
            }
            out[o++] = static_cast<unsigned char>(lit - 1);
            memcpy(out + o, in + i, lit);
            o += lit;
            i += lit;
        }
    }
    *out_len = o;
}

void tan_unpackbits(unsigned char *out, const unsigned char *in, unsigned int out_cap, unsigned int in_len,
                    unsigned int *out_len)
{
    unsigned int i = 0, o = 0;
    while (in_len - i >= 2 && o < out_cap) {
        unsigned char c = in[i++];
        if (c < 128) {
            unsigned int n = c + 1u;
            if (i + n > in_len) break;
            if (o + n > out_cap) n = out_cap - o;
            memcpy(out + o, in + i, n);
            o += n;
            i += c + 1u;
        } else if (c > 128) {
            unsigned int n = 257u - c;
            if (o + n > out_cap) n = out_cap - o;
            memset(out + o, in[i++], n);
            o += n;
        }
    }
    *out_len = o;
}

char *tan_cellEncode(const unsigned char *grid, int rows, int columns, char *out, int out_size)
{
    if (!grid || !out || rows < 0 || columns < 0 || rows > kCellMaxRows || columns > kCellMaxColumns) return nullptr;
    unsigned char bits[512] = {0}, packed[512];
    int k = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c, ++k)
            if (grid[4 * r + c / 8] & (1u << (c % 8))) bits[k / 8] |= static_cast<unsigned char>(0x80u >> (k % 8));
    unsigned int nbits = static_cast<unsigned int>((k + 7) / 8), np = 0;
    tan_packbits(bits, packed, nbits, &np);
    std::string text = wsse_base64_encode(std::string(reinterpret_cast<char *>(packed), np));
    if (static_cast<int>(text.size()) + 1 > out_size) return nullptr;
    memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

int tan_cellDecode(const char *text, int len, unsigned char *grid, int rows, int columns)
{
    if (!text || !grid || len < 0 || rows < 0 || columns < 0 || rows > kCellMaxRows || columns > kCellMaxColumns)
        return -1;
    std::string raw;
    if (len > 1364 || !wsse_base64_decode(std::string(text, static_cast<size_t>(len)), raw) || raw.size() > 1024) return -1;
    unsigned char unpacked[1024];
    unsigned int n = 0;
    tan_unpackbits(unpacked, reinterpret_cast<const unsigned char *>(raw.data()), sizeof unpacked,
                   static_cast<unsigned int>(raw.size()), &n);
    if (static_cast<int>(n) * 8 < rows * columns) return -1;
    unsigned char g[4 * kCellMaxRows] = {0};
    int k = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c, ++k)
            if (unpacked[k / 8] & (0x80u >> (k % 8))) g[4 * r + c / 8] |= static_cast<unsigned char>(1u << (c % 8));
    memcpy(grid, g, sizeof g);
    return 0;
}

#include "soap/trt.h"

const NvcMDetect_t *NvcAnalytics::getMDetect()
{
    return nullptr;
}

int NvcAnalytics::setMDetect(const NvcMDetect_t *)
{
    return NVCERR_FUNC_NOT_SUPPORT;
}

OvfNvcAnalytics::OvfNvcAnalytics(ovfTargetInfo_s *target, const char *analytics_addr, const char *media_addr)
    : m_target(target)
{
    snprintf(m_analytics, sizeof m_analytics, "%s", analytics_addr ? analytics_addr : "");
    snprintf(m_media, sizeof m_media, "%s", media_addr ? media_addr : "");
}

static void analytics_fault(soap *s, const char *what)
{
    NvcError::getObject()->setErr(s->error, s->fault_string);
    zk_log(what, "soap error: %d, errnum: %d, %s, %s\n", s->error, s->errnum, s->fault_code ? s->fault_code : "",
           s->fault_string ? s->fault_string : "");
}

// The video analytics configuration of the first media profile: 0, -3
// (profiles unusable) or -4 (no token).
int OvfNvcAnalytics::analyticsToken(soap *s, std::string &token)
{
    _trt__GetProfiles req{};
    _trt__GetProfilesResponse resp{};
    int rc = zksoap_call___trt__GetProfiles(s, m_media, nullptr, &req, &resp);
    if (rc != 0 || resp.__sizeProfiles < 1 || !resp.Profiles[0].VideoAnalyticsConfiguration) {
        if (rc != 0) analytics_fault(s, "GetProfiles");
        return -3;
    }
    if (!resp.Profiles[0].VideoAnalyticsConfiguration->token) return -4;
    token = resp.Profiles[0].VideoAnalyticsConfiguration->token;
    return 0;
}

static bool starts(const char *s, const char *p)
{
    return s && strncmp(s, p, strlen(p)) == 0;
}

const NvcMDetect_t *OvfNvcAnalytics::getMDetect()
{
    soap *s = ONVIF_ENTER_SOAP(m_target);
    if (!s) return nullptr;
    NvcError::getObject()->clearError();
    const NvcMDetect_t *out = nullptr;
    std::string token;
    _tan__GetConfigsResponse mods{}, rules{};
    const tt__Config *engine = nullptr, *detector = nullptr;
    if (analyticsToken(s, token) != 0) goto done;
    {
        ONVIF_RE_DIGEST_SOAP(s, m_target);
        _tan__GetConfigs req{token.data()};
        if (zksoap_call___tan__GetAnalyticsModules(s, m_analytics, nullptr, &req, &mods) != 0 || s->error) {
            analytics_fault(s, "GetAnalyticsModules");
            goto done;
        }
        for (int i = 0; i < mods.count && !engine; ++i)
            if (starts(mods.items[i].Type, "tt:CellMotionEngine")) engine = &mods.items[i];
        if (!engine || !engine->Parameters) goto done;
        const tt__SimpleItem *sens = nullptr;
        for (int i = 0; i < engine->Parameters->__sizeSimpleItem && !sens; ++i)
            if (starts(engine->Parameters->SimpleItem[i].Name, "Sensitivity")) sens = &engine->Parameters->SimpleItem[i];
        if (!sens) goto done;
        m_md.sensitivity = sens->Value ? atoi(sens->Value) : 0;
        m_md.bEnable = m_md.sensitivity > 0;
        m_md.columns = kCellMaxColumns;
        m_md.rows = kCellMaxRows;
        // The layout is read from the reply itself: the item list keeps
        // only element names.
        TiXmlElement *layout =
            hxml_get_element__va(hxml_get_element(s->resp.content, "AnalyticsModule"), "Parameters", "ElementItem",
                                 "CellLayout", nullptr);
        if (const char *c = hxml_get_attr(layout, "Columns")) m_md.columns = std::min(atoi(c), kCellMaxColumns);
        if (const char *r = hxml_get_attr(layout, "Rows")) m_md.rows = std::min(atoi(r), kCellMaxRows);
        if (m_md.columns < 0) m_md.columns = 0;
        if (m_md.rows < 0) m_md.rows = 0;

        ONVIF_RE_DIGEST_SOAP(s, m_target);
        if (zksoap_call___tan__GetRules(s, m_analytics, nullptr, &req, &rules) != 0 || s->error) {
            analytics_fault(s, "GetAnalyticRules");
            goto done;
        }
        for (int i = 0; i < rules.count && !detector; ++i)
            if (starts(rules.items[i].Type, "tt:CellMotionDetector")) detector = &rules.items[i];
        if (!detector) goto done;
        for (int i = 0; detector->Parameters && i < detector->Parameters->__sizeSimpleItem; ++i) {
            const tt__SimpleItem &it = detector->Parameters->SimpleItem[i];
            if (!starts(it.Name, "ActiveCells") || !it.Value) continue;
            if (tan_cellDecode(it.Value, static_cast<int>(strlen(it.Value)), m_md.cells, m_md.rows, m_md.columns) != 0)
                goto done;
        }
        m_md.bValid = 1;
        out = &m_md;
    }
done:
    ONVIF_LEAVE_SOAP(m_target, s);
    return out;
}

int OvfNvcAnalytics::setMDetect(const NvcMDetect_t *md)
{
    if (!md) return -1;
    soap *s = ONVIF_ENTER_SOAP(m_target);
    if (!s) {
        ZKLOG("ONVIF_ENTER_SOAP Failed\n");
        return -2;
    }
    NvcError::getObject()->clearError();
    std::string token;
    int rc = analyticsToken(s, token);
    if (rc != 0) {
        ONVIF_LEAVE_SOAP(m_target, s);
        return rc;
    }
    _tan__GetConfigs req{token.data()};
    _tan__GetConfigsResponse mods{}, rules{};
    ONVIF_RE_DIGEST_SOAP(s, m_target);
    if (zksoap_call___tan__GetAnalyticsModules(s, m_analytics, nullptr, &req, &mods) != 0 || mods.count < 1) {
        ONVIF_LEAVE_SOAP(m_target, s);
        return -5;
    }
    char sens[16];
    snprintf(sens, sizeof sens, "%d", md->bEnable ? md->sensitivity : 0);
    tt__SimpleItem si{const_cast<char *>("Sensitivity"), sens};
    tt__ItemList sl{1, &si, 0, nullptr};
    tt__Config mod{&sl, mods.items[0].Name ? mods.items[0].Name : const_cast<char *>("MyCellMotionModule"),
                   mods.items[0].Type ? mods.items[0].Type : const_cast<char *>("tt:CellMotionEngine")};
    ONVIF_RE_DIGEST_SOAP(s, m_target);
    _tan__ModifyConfigs mm{token.data(), 1, &mod};
    _tan__Empty e{};
    if (zksoap_call___tan__ModifyAnalyticsModules(s, m_analytics, nullptr, &mm, &e) != 0 || s->error) {
        analytics_fault(s, "Modify rules");
        ONVIF_LEAVE_SOAP(m_target, s);
        return -6;
    }
    ONVIF_RE_DIGEST_SOAP(s, m_target);
    if (zksoap_call___tan__GetRules(s, m_analytics, nullptr, &req, &rules) != 0 || rules.count < 1) {
        ONVIF_LEAVE_SOAP(m_target, s);
        return -7;
    }
    char cells[256] = {0};
    int rows = std::min(md->rows, kCellMaxRows), cols = std::min(md->columns, kCellMaxColumns);
    // A grid that cannot be encoded is not written as empty cells (that
    // would switch the detector off): refused.
    if (!tan_cellEncode(md->cells, rows, cols, cells, sizeof cells) || !cells[0]) {
        ONVIF_LEAVE_SOAP(m_target, s);
        return -8;
    }
    const tt__Config &first = rules.items[0];
    std::vector<tt__SimpleItem> items;
    if (!first.Parameters || first.Parameters->__sizeSimpleItem == 0) {
        items.push_back({const_cast<char *>("ActiveCells"), cells});
    } else {
        for (int i = 0; i < first.Parameters->__sizeSimpleItem; ++i) {
            tt__SimpleItem it = first.Parameters->SimpleItem[i];
            if (starts(it.Name, "ActiveCells")) it = {const_cast<char *>("ActiveCells"), cells};
            items.push_back(it);
        }
    }
    tt__ItemList rl{static_cast<int>(items.size()), items.data(), 0, nullptr};
    tt__Config rule{&rl, first.Name ? first.Name : const_cast<char *>("MyMotionDetectorRule"),
                    first.Type ? first.Type : const_cast<char *>("tt:CellMotionDetector")};
    ONVIF_RE_DIGEST_SOAP(s, m_target);
    _tan__ModifyConfigs mr{token.data(), 1, &rule};
    rc = zksoap_call___tan__ModifyRules(s, m_analytics, nullptr, &mr, &e);
    if (rc != 0 || s->error) {
        analytics_fault(s, "Modify rules");
        rc = -8;
    }
    ONVIF_LEAVE_SOAP(m_target, s);
    return rc;
}
