#include "soap/tan.h"

#include <string>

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
    std::string text = base64_encode(std::string(reinterpret_cast<char *>(packed), np));
    if (static_cast<int>(text.size()) + 1 > out_size) return nullptr;
    memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

int tan_cellDecode(const char *text, int len, unsigned char *grid, int rows, int columns)
{
    if (!text || !grid || len < 0 || rows < 0 || columns < 0 || rows > kCellMaxRows || columns > kCellMaxColumns)
        return -1;
    std::string raw;
    if (len > 1364 || !base64_decode(std::string(text, static_cast<size_t>(len)), raw) || raw.size() > 1024) return -1;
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
