#include "manscdp/manscdp.h"

#include <errno.h>
#include <iconv.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <tinyxml.h>

#include "log/log.h"
#include "utils/encoding.h"

namespace gb28181::manscdp {

namespace log = svc::log;

// ------------------------------------------------------------------ writer

namespace {

void escape_into(std::string &out, const std::string &text)
{
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
}

// Writes one document: declaration, then elements in call order.
class Writer {
public:
    Writer() : m_out(kXmlDeclaration) {}
    Writer &open(const char *name)
    {
        m_out += '<';
        m_out += name;
        m_out += '>';
        return *this;
    }
    Writer &close(const char *name)
    {
        m_out += "</";
        m_out += name;
        m_out += '>';
        return *this;
    }
    Writer &text(const char *name, const std::string &value)
    {
        open(name);
        escape_into(m_out, value);
        return close(name);
    }
    Writer &num(const char *name, int64_t value) { return text(name, std::to_string(value)); }
    Writer &unum(const char *name, uint64_t value) { return text(name, std::to_string(value)); }
    // Root and common head.
    Writer &head(const char *root, const char *cmdType, uint64_t sn, const std::string &deviceId)
    {
        open(root);
        text("CmdType", cmdType);
        unum("SN", sn);
        return text("DeviceID", deviceId);
    }
    std::string done() { return std::move(m_out); }

private:
    std::string m_out;
};

}  // namespace

std::string EncodeCatalogReq(uint64_t sn, const std::string &deviceId)
{
    return Writer().head("Query", "Catalog", sn, deviceId).close("Query").done();
}

std::string EncodeSubscribeCatalogReq(uint64_t sn, const std::string &deviceId, const std::string &startTime,
                                      const std::string &endTime)
{
    return Writer()
        .head("Query", "Catalog", sn, deviceId)
        .text("StartTime", startTime)
        .text("EndTime", endTime)
        .close("Query")
        .done();
}

std::string EncodeDeviceInfoReq(uint64_t sn, const std::string &deviceId)
{
    return Writer().head("Query", "DeviceInfo", sn, deviceId).close("Query").done();
}

std::string EncodePresetQueryReq(uint64_t sn, const std::string &deviceId)
{
    return Writer().head("Query", "PresetQuery", sn, deviceId).close("Query").done();
}

std::string EncodeRecordListReq(uint64_t sn, const std::string &deviceId, const std::string &type,
                                const std::string &startTime, const std::string &endTime)
{
    return Writer()
        .head("Query", "RecordInfo", sn, deviceId)
        .text("Type", type)
        .text("StartTime", startTime)
        .text("EndTime", endTime)
        .close("Query")
        .done();
}

std::string EncodeSubscribeAlarmReq(uint64_t sn, const std::string &deviceId, int64_t startPriority,
                                    int64_t endPriority, int64_t method)
{
    return Writer()
        .head("Query", "Alarm", sn, deviceId)
        .num("StartAlarmPriority", startPriority)
        .num("EndAlarmPriority", endPriority)
        .num("AlarmMethod", method)
        .close("Query")
        .done();
}

std::string EncodeSubscribeAlarmReq(uint64_t sn, const std::string &deviceId, int64_t startPriority,
                                    int64_t endPriority, int64_t method, const std::string &startTime,
                                    const std::string &endTime)
{
    return Writer()
        .head("Query", "Alarm", sn, deviceId)
        .num("StartAlarmPriority", startPriority)
        .num("EndAlarmPriority", endPriority)
        .num("AlarmMethod", method)
        .text("StartTime", startTime)
        .text("EndTime", endTime)
        .close("Query")
        .done();
}

std::string EncodePtzCtrlReq(uint64_t sn, const std::string &deviceId, const std::string &ptzCmd)
{
    return Writer().head("Control", "DeviceControl", sn, deviceId).text("PTZCmd", ptzCmd).close("Control").done();
}

std::string EncodeDragZoomReq(uint64_t sn, const std::string &deviceId, bool zoomIn, const DragZoomItem &item)
{
    const char *name = zoomIn ? "DragZoomIn" : "DragZoomOut";
    return Writer()
        .head("Control", "DeviceControl", sn, deviceId)
        .open(name)
        .num("Length", item.PlayWinLength)
        .num("Width", item.PlayWinWidth)
        .num("MidPointX", item.MidPointX)
        .num("MidPointY", item.MidPointY)
        .num("LengthX", item.LengthX)
        .num("LengthY", item.LengthY)
        .close(name)
        .close("Control")
        .done();
}

std::string EncodeHomePositionReq(uint64_t sn, const std::string &deviceId, const HomePositionItem &item)
{
    return Writer()
        .head("Control", "DeviceControl", sn, deviceId)
        .open("HomePosition")
        .num("Enabled", item.Enabled)
        .num("ResetTime", item.ResetTime)
        .num("PresetIndex", item.PresetIndex)
        .close("HomePosition")
        .close("Control")
        .done();
}

std::string EncodeIFrameCmdReq(uint64_t sn, const std::string &deviceId)
{
    // The element is spelled as the standard spells it.
    return Writer().head("Control", "DeviceControl", sn, deviceId).text("IFameCmd", "Send").close("Control").done();
}

std::string EncodeRebootDeviceReq(uint64_t sn, const std::string &deviceId)
{
    return Writer().head("Control", "DeviceControl", sn, deviceId).text("TeleBoot", "Boot").close("Control").done();
}

namespace {
std::string control_cmd(uint64_t sn, const std::string &deviceId, const char *element, const std::string &cmd)
{
    return Writer().head("Control", "DeviceControl", sn, deviceId).text(element, cmd).close("Control").done();
}
}  // namespace

std::string EncodeRecordCmdReq(uint64_t sn, const std::string &deviceId, const std::string &cmd)
{
    return control_cmd(sn, deviceId, "RecordCmd", cmd);
}

std::string EncodeGuardCmdReq(uint64_t sn, const std::string &deviceId, const std::string &cmd)
{
    return control_cmd(sn, deviceId, "GuardCmd", cmd);
}

std::string EncodeAlarmCmdReq(uint64_t sn, const std::string &deviceId, const std::string &cmd)
{
    return control_cmd(sn, deviceId, "AlarmCmd", cmd);
}

std::string EncodeDeviceStatusReq(uint64_t sn, const std::string &deviceId)
{
    return Writer().head("Query", "DeviceStatus", sn, deviceId).close("Query").done();
}

std::string EncodeConfigDownloadReq(uint64_t sn, const std::string &deviceId, const std::string &configType)
{
    return Writer().head("Query", "ConfigDownload", sn, deviceId).text("ConfigType", configType).close("Query").done();
}

std::string EncodeDeviceConfigReq(uint64_t sn, const std::string &deviceId, const BasicParam &basic)
{
    return Writer()
        .head("Control", "DeviceConfig", sn, deviceId)
        .open("BasicParam")
        .text("Name", basic.Name)
        .text("Expiration", basic.Expiration)
        .num("HeartBeatInterval", basic.HeartBeatInterval)
        .num("HeartBeatCount", basic.HeartBeatCount)
        .close("BasicParam")
        .close("Control")
        .done();
}

std::string EncodeModifyDeviceNameReq(uint64_t sn, const std::string &deviceId, const std::string &name)
{
    return Writer()
        .head("Control", "DeviceConfig", sn, deviceId)
        .open("BasicParam")
        .text("Name", name)
        .close("BasicParam")
        .close("Control")
        .done();
}

std::string EncodeBroadcastReq(uint64_t sn, const std::string &deviceId, const std::string &sourceId,
                               const std::string &targetId)
{
    return Writer()
        .head("Notify", "Broadcast", sn, deviceId)
        .text("SourceID", sourceId)
        .text("TargetID", targetId)
        .close("Notify")
        .done();
}

// ------------------------------------------------------------------ reader

namespace {

// Nesting depth of the elements, found by a small lexer that knows
// comments, CDATA, processing instructions, declarations and quoted
// attribute values, so that none of them can hide an opening tag.
bool depth_within(const std::string &s, int limit)
{
    int depth = 0;
    size_t i = 0, n = s.size();
    auto skip_to = [&](const char *end) {
        size_t p = s.find(end, i);
        i = p == std::string::npos ? n : p + strlen(end);
    };
    while (i < n) {
        if (s[i] != '<') {
            ++i;
            continue;
        }
        if (s.compare(i, 4, "<!--") == 0) {
            i += 4;
            skip_to("-->");
        } else if (s.compare(i, 9, "<![CDATA[") == 0) {
            i += 9;
            skip_to("]]>");
        } else if (s.compare(i, 2, "<?") == 0) {
            i += 2;
            skip_to("?>");
        } else if (s.compare(i, 2, "<!") == 0) {
            i += 2;
            skip_to(">");
        } else if (s.compare(i, 2, "</") == 0) {
            i += 2;
            skip_to(">");
            if (depth > 0) --depth;
        } else {
            ++i;
            char quote = 0;
            bool self_closing = false;
            while (i < n) {
                char c = s[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    self_closing = i > 0 && s[i - 1] == '/';
                    ++i;
                    break;
                }
                ++i;
            }
            if (!self_closing && ++depth > limit) return false;
        }
    }
    return true;
}

std::string trim_blanks(const char *t)
{
    if (!t) return {};
    std::string s(t);
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// GB18030 (a superset of GB2312 and GBK, the encodings cameras write) to
// UTF-8; false when the bytes are not GB18030 either.
bool from_gb18030(const std::string &in, std::string *out)
{
    // A converter per thread: opening one costs more than a conversion.
    struct Converter {
        iconv_t cd = iconv_open("UTF-8", "GB18030");
        ~Converter()
        {
            if (cd != (iconv_t)-1) iconv_close(cd);
        }
    };
    thread_local Converter conv;
    if (conv.cd == (iconv_t)-1) return false;
    iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    std::string result(in.size() * 2 + 16, '\0');  // at most 4 UTF-8 bytes per 2 or 4 GB18030 bytes
    char *src = const_cast<char *>(in.data());
    size_t srcLeft = in.size();
    char *dst = result.data();
    size_t dstLeft = result.size();
    const size_t rc = iconv(conv.cd, &src, &srcLeft, &dst, &dstLeft);
    iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    if (rc == (size_t)-1 || srcLeft != 0) return false;
    result.resize(result.size() - dstLeft);
    *out = std::move(result);
    return true;
}

// Reads one document; the caller walks its elements.
class Reader {
public:
    svc::Error parse(const std::string &raw, const char *root)
    {
        if (raw.size() > kMaxBodyBytes) return svc::Errorf("xml: body of %zu bytes is too large", raw.size());
        // The parser takes a multi-byte sequence's length from its lead byte
        // and steps over it unchecked, past the end of a text that ends
        // inside one: it is only handed whole, valid UTF-8 without NUL
        // bytes.  A body the SIP layer could not convert comes as it was
        // sent; GB18030 text is converted here, anything else refused.
        const std::string *body = &raw;
        std::string converted;
        if (!svc::utils::ValidUTF8(raw)) {
            if (!from_gb18030(raw, &converted)) return svc::Error::New("xml: body is neither UTF-8 nor GB18030");
            body = &converted;
        }
        if (body->find('\0') != std::string::npos) return svc::Error::New("xml: NUL byte in body");
        if (!depth_within(*body, kMaxDepth)) return svc::Error::New("xml: elements nested too deeply");
        m_doc.Parse(body->c_str(), nullptr, TIXML_ENCODING_UTF8);
        if (m_doc.Error()) return svc::Errorf("xml: %s (row %d)", m_doc.ErrorDesc(), m_doc.ErrorRow());
        m_root = m_doc.RootElement();
        if (!m_root) return svc::Error::New("xml: no root element");
        return check_root(root);
    }
    // The root's name, as parse checks it (null: any).
    svc::Error check_root(const char *root) const
    {
        if (root && strcmp(m_root->Value(), root) != 0)
            return svc::Errorf("xml: expected element <%s> but have <%s>", root, m_root->Value());
        return {};
    }
    const TiXmlElement *root() const { return m_root; }

    static std::string text(const TiXmlElement *parent, const char *name)
    {
        if (!parent) return {};
        const TiXmlElement *e = parent->FirstChildElement(name);
        if (!e || !e->GetText()) return {};
        return e->GetText();
    }
    static std::string attr(const TiXmlElement *e, const char *name)
    {
        const char *v = e ? e->Attribute(name) : nullptr;
        return v ? v : "";
    }

    // Numbers: blanks trimmed, empty is 0, anything else must read whole.
    static svc::Error num(const TiXmlElement *parent, const char *name, int64_t *out)
    {
        std::string t = trim_blanks(parent && parent->FirstChildElement(name)
                                        ? parent->FirstChildElement(name)->GetText()
                                        : nullptr);
        if (t.empty()) {
            *out = 0;
            return {};
        }
        errno = 0;
        char *end = nullptr;
        long long v = strtoll(t.c_str(), &end, 10);
        if (errno || *end || end == t.c_str() || isspace(static_cast<unsigned char>(t[0])))
            return svc::Errorf("xml: element <%s>: \"%s\" is not an integer", name, t.c_str());
        *out = v;
        return {};
    }
    static svc::Error unum(const TiXmlElement *parent, const char *name, uint64_t *out)
    {
        std::string t = trim_blanks(parent && parent->FirstChildElement(name)
                                        ? parent->FirstChildElement(name)->GetText()
                                        : nullptr);
        if (t.empty()) {
            *out = 0;
            return {};
        }
        if (t[0] < '0' || t[0] > '9')
            return svc::Errorf("xml: element <%s>: \"%s\" is not an unsigned integer", name, t.c_str());
        errno = 0;
        char *end = nullptr;
        unsigned long long v = strtoull(t.c_str(), &end, 10);
        if (errno || *end) return svc::Errorf("xml: element <%s>: \"%s\" is not an unsigned integer", name, t.c_str());
        *out = v;
        return {};
    }
    static svc::Error real(const TiXmlElement *parent, const char *name, double *out)
    {
        std::string t = trim_blanks(parent && parent->FirstChildElement(name)
                                        ? parent->FirstChildElement(name)->GetText()
                                        : nullptr);
        if (t.empty()) {
            *out = 0;
            return {};
        }
        errno = 0;
        char *end = nullptr;
        double v = strtod(t.c_str(), &end);
        if (errno || *end || !std::isfinite(v))
            return svc::Errorf("xml: element <%s>: \"%s\" is not a number", name, t.c_str());
        *out = v;
        return {};
    }

    svc::Error common(MsgCommon *out) const
    {
        out->CmdType = text(m_root, "CmdType");
        out->DeviceID = text(m_root, "DeviceID");
        return unum(m_root, "SN", &out->SN);
    }

private:
    TiXmlDocument m_doc;
    const TiXmlElement *m_root = nullptr;
};

#define RETURN_IF_FAILED(expr)              \
    do {                                    \
        svc::Error e_ = (expr);             \
        if (e_.failed()) return e_;         \
    } while (0)

// Each Item child of a list element, bounded.
template <class F>
svc::Error each_item(const TiXmlElement *list, F &&f)
{
    if (!list) return {};
    size_t n = 0;
    for (const TiXmlElement *it = list->FirstChildElement("Item"); it; it = it->NextSiblingElement("Item")) {
        if (++n > kMaxItems) return svc::Errorf("xml: more than %zu items", kMaxItems);
        RETURN_IF_FAILED(f(it));
    }
    return {};
}

svc::Error decode_catalog(const Reader &r, CatalogResp *out)
{
    RETURN_IF_FAILED(r.common(&out->Common));
    RETURN_IF_FAILED(Reader::num(r.root(), "SumNum", &out->SumNum));
    const TiXmlElement *list = r.root()->FirstChildElement("DeviceList");
    out->Num = Reader::attr(list, "Num");
    return each_item(list, [&](const TiXmlElement *it) -> svc::Error {
        CatalogDeviceListItem item;
        item.DeviceID = Reader::text(it, "DeviceID");
        item.Name = Reader::text(it, "Name");
        item.Manufacturer = Reader::text(it, "Manufacturer");
        item.Model = Reader::text(it, "Model");
        item.ParentID = Reader::text(it, "ParentID");
        item.Status = Reader::text(it, "Status");
        item.CivilCode = Reader::text(it, "CivilCode");
        item.Event = Reader::text(it, "Event");
        const TiXmlElement *info = it->FirstChildElement("Info");
        RETURN_IF_FAILED(Reader::num(info, "PTZType", &item.Info.PTZType));
        item.Info.DownloadSpeed = Reader::text(info, "DownloadSpeed");
        item.Info.Resolution = Reader::text(info, "Resolution");
        out->Items.push_back(std::move(item));
        return {};
    });
}

svc::Error decode_catalog(const std::string &body, const char *root, CatalogResp *out)
{
    *out = {};
    Reader r;
    RETURN_IF_FAILED(r.parse(body, root));
    return decode_catalog(r, out);
}

svc::Error decode_device_info(const Reader &r, DeviceInfoResp *out)
{
    RETURN_IF_FAILED(r.common(&out->Common));
    out->DeviceName = Reader::text(r.root(), "DeviceName");
    out->Result = Reader::text(r.root(), "Result");
    out->Manufacturer = Reader::text(r.root(), "Manufacturer");
    out->Model = Reader::text(r.root(), "Model");
    out->Firmware = Reader::text(r.root(), "Firmware");
    return Reader::num(r.root(), "Channel", &out->Channel);
}

}  // namespace

struct ParsedBody::Doc {
    Reader reader;
};
ParsedBody::ParsedBody() = default;
ParsedBody::~ParsedBody() = default;
ParsedBody::ParsedBody(ParsedBody &&) noexcept = default;
ParsedBody &ParsedBody::operator=(ParsedBody &&) noexcept = default;

svc::Error DecodeMANSCDPHeader(const std::string &body, MsgBodyHeader *out, ParsedBody *keep)
{
    static const char *const kTags[][2] = {
        {"<Response>", "Response"}, {"<Notify>", "Notify"}, {"<Control>", "Control"}, {"<Query>", "Query"}};
    *out = {};
    for (auto &t : kTags) {
        if (body.find(t[0]) != std::string::npos) {
            out->CmdCategory = t[1];
            break;
        }
    }
    if (out->CmdCategory.empty()) return svc::Error::New("body is invalid REQUEST CMD TYPE");
    auto doc = std::make_unique<ParsedBody::Doc>();
    Reader &r = doc->reader;
    RETURN_IF_FAILED(r.parse(body, nullptr));
    MsgCommon c;
    RETURN_IF_FAILED(r.common(&c));
    out->Common = std::move(c);
    if (keep) keep->m_doc = std::move(doc);
    return {};
}

svc::Error DecodeCatalogResp(const std::string &body, CatalogResp *out) { return decode_catalog(body, "Response", out); }
svc::Error DecodeCatalogNotify(const std::string &body, CatalogResp *out) { return decode_catalog(body, "Notify", out); }

svc::Error DecodeCatalogResp(const ParsedBody &body, CatalogResp *out)
{
    *out = {};
    if (body.empty()) return svc::Error::New("xml: no document");
    const Reader &r = body.doc()->reader;
    RETURN_IF_FAILED(r.check_root("Response"));
    return decode_catalog(r, out);
}

svc::Error DecodeDeviceInfoResp(const std::string &body, DeviceInfoResp *out)
{
    *out = {};
    Reader r;
    RETURN_IF_FAILED(r.parse(body, "Response"));
    return decode_device_info(r, out);
}

svc::Error DecodeDeviceInfoResp(const ParsedBody &body, DeviceInfoResp *out)
{
    *out = {};
    if (body.empty()) return svc::Error::New("xml: no document");
    const Reader &r = body.doc()->reader;
    RETURN_IF_FAILED(r.check_root("Response"));
    return decode_device_info(r, out);
}

svc::Error DecodeDeviceStatusResp(const std::string &body, DeviceStatusResp *out)
{
    *out = {};
    Reader r;
    RETURN_IF_FAILED(r.parse(body, "Response"));
    RETURN_IF_FAILED(r.common(&out->Common));
    const TiXmlElement *root = r.root();
    out->Result = Reader::text(root, "Result");
    out->Online = Reader::text(root, "Online");
    out->Status = Reader::text(root, "Status");
    out->Encode = Reader::text(root, "Encode");
    out->Record = Reader::text(root, "Record");
    out->DeviceTime = Reader::text(root, "DeviceTime");
    // Written so, with a lower-case s, by the standard.
    const TiXmlElement *list = root->FirstChildElement("Alarmstatus");
    if (list) {
        std::string num = trim_blanks(list->Attribute("Num"));
        if (!num.empty()) {
            errno = 0;
            char *end = nullptr;
            long long v = strtoll(num.c_str(), &end, 10);
            if (errno || *end) return svc::Errorf("xml: attribute Num: \"%s\" is not an integer", num.c_str());
            out->AlarmstatusNum = v;
        }
    }
    return each_item(list, [&](const TiXmlElement *it) -> svc::Error {
        out->Alarmstatus.push_back({Reader::text(it, "DeviceID"), Reader::text(it, "DutyStatus")});
        return {};
    });
}

svc::Error DecodeConfigDownloadResp(const std::string &body, ConfigDownloadResp *out)
{
    *out = {};
    Reader r;
    RETURN_IF_FAILED(r.parse(body, "Response"));
    RETURN_IF_FAILED(r.common(&out->Common));
    out->Result = Reader::text(r.root(), "Result");
    const TiXmlElement *basic = r.root()->FirstChildElement("BasicParam");
    out->Basic.Name = Reader::text(basic, "Name");
    out->Basic.Expiration = Reader::text(basic, "Expiration");
    RETURN_IF_FAILED(Reader::num(basic, "HeartBeatInterval", &out->Basic.HeartBeatInterval));
    return Reader::num(basic, "HeartBeatCount", &out->Basic.HeartBeatCount);
}

svc::Error DecodeModifyDeviceNameResp(const std::string &body, ModifyDeviceNameResp *out)
{
    *out = {};
    Reader r;
    RETURN_IF_FAILED(r.parse(body, "Response"));
    RETURN_IF_FAILED(r.common(&out->Common));
    out->Result = Reader::text(r.root(), "Result");
    return {};
}

svc::Error DecodePresetQueryResp(const std::string &body, PresetQueryResp *out)
{
    *out = {};
    Reader r;
    RETURN_IF_FAILED(r.parse(body, "Response"));
    RETURN_IF_FAILED(r.common(&out->Common));
    const TiXmlElement *list = r.root()->FirstChildElement("PresetList");
    out->Num = Reader::attr(list, "Num");
    return each_item(list, [&](const TiXmlElement *it) -> svc::Error {
        PresetItem item;
        RETURN_IF_FAILED(Reader::num(it, "PresetID", &item.PresetID));
        item.PresetName = Reader::text(it, "PresetName");
        out->Items.push_back(std::move(item));
        return {};
    });
}

svc::Error DecodeRecordListResp(const std::string &body, RecordListResp *out)
{
    *out = {};
    Reader r;
    RETURN_IF_FAILED(r.parse(body, "Response"));
    RETURN_IF_FAILED(r.common(&out->Common));
    RETURN_IF_FAILED(Reader::num(r.root(), "SumNum", &out->SumNum));
    const TiXmlElement *list = r.root()->FirstChildElement("RecordList");
    out->Num = Reader::attr(list, "Num");
    return each_item(list, [&](const TiXmlElement *it) -> svc::Error {
        RecordListItem item;
        item.DeviceID = Reader::text(it, "DeviceID");
        item.Name = Reader::text(it, "Name");
        item.StartTime = Reader::text(it, "StartTime");
        item.EndTime = Reader::text(it, "EndTime");
        item.Type = Reader::text(it, "Type");
        RETURN_IF_FAILED(Reader::num(it, "FileSize", &item.FileSize));
        RETURN_IF_FAILED(Reader::unum(it, "TagID", &item.TagID));
        out->Items.push_back(std::move(item));
        return {};
    });
}

svc::Error DecodeMediaStatusNotify(const std::string &body, MediaStatusNotify *out)
{
    *out = {};
    Reader r;
    RETURN_IF_FAILED(r.parse(body, "Notify"));
    RETURN_IF_FAILED(r.common(&out->Common));
    return Reader::num(r.root(), "NotifyType", &out->NotifyType);
}

svc::Error DecodeSubscribeAlarmResp(const std::string &body, SubscribeAlarmResp *out)
{
    *out = {};
    Reader r;
    RETURN_IF_FAILED(r.parse(body, "Notify"));
    RETURN_IF_FAILED(r.common(&out->Common));
    const TiXmlElement *root = r.root();
    RETURN_IF_FAILED(Reader::num(root, "AlarmPriority", &out->AlarmPriority));
    RETURN_IF_FAILED(Reader::num(root, "AlarmMethod", &out->AlarmMethod));
    RETURN_IF_FAILED(Reader::num(root, "AlarmInfo", &out->AlarmInfo));
    out->AlarmTime = Reader::text(root, "AlarmTime");
    out->AlarmDescription = Reader::text(root, "AlarmDescription");
    RETURN_IF_FAILED(Reader::real(root, "Longitude", &out->Longitude));
    RETURN_IF_FAILED(Reader::real(root, "Latitude", &out->Latitude));
    size_t n = 0;
    for (const TiXmlElement *it = root->FirstChildElement("Info"); it; it = it->NextSiblingElement("Info")) {
        if (++n > kMaxItems) return svc::Errorf("xml: more than %zu items", kMaxItems);
        AlarmInfoItem item;
        RETURN_IF_FAILED(Reader::num(it, "AlarmType", &item.AlarmType));
        RETURN_IF_FAILED(Reader::num(it->FirstChildElement("AlarmTypeParam"), "EventType", &item.EventType));
        out->Info.push_back(item);
    }
    return {};
}

// ------------------------------------------------------------------ PTZ

namespace {

std::string ptz_code(uint8_t instruction, uint8_t data1, uint8_t data2, uint8_t byte7)
{
    uint8_t b[8] = {0xA5, 0x0F, 0x01, instruction, data1, data2, byte7, 0};
    unsigned sum = 0;
    for (int i = 0; i < 7; ++i) sum += b[i];
    b[7] = static_cast<uint8_t>(sum % 256);
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (uint8_t v : b) {
        out += hex[v >> 4];
        out += hex[v & 0xF];
    }
    return out;
}

uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

}  // namespace

std::string PTZEncodeMove(int64_t pan, int64_t tilt, int64_t zoom)
{
    uint8_t ins = 0;
    if (pan > 0) ins |= 0x02;
    if (pan < 0) ins |= 0x01;
    if (tilt > 0) ins |= 0x08;
    if (tilt < 0) ins |= 0x04;
    if (zoom > 0) ins |= 0x10;
    if (zoom < 0) ins |= 0x20;
    uint8_t z = static_cast<uint8_t>(magnitude(zoom) % 256);
    uint8_t data3 = z < 16 ? z : 15;
    return ptz_code(ins, static_cast<uint8_t>(magnitude(pan) % 256), static_cast<uint8_t>(magnitude(tilt) % 256),
                    static_cast<uint8_t>(data3 << 4));
}

std::string PTZEncodeFi(int64_t focus, int64_t iris)
{
    uint8_t ins = 0x40;
    if (iris > 0) ins = 0x44;
    if (iris < 0) ins = 0x48;
    if (focus > 0) ins += 0x01;
    if (focus < 0) ins += 0x02;
    return ptz_code(ins, static_cast<uint8_t>(magnitude(focus) % 256), static_cast<uint8_t>(magnitude(iris) % 256), 0);
}

std::string PTZEncodePreset(uint64_t tag, int64_t kind, uint64_t presetNo)
{
    uint8_t ins;
    switch (kind) {
    case kPtzPresetSet: ins = 0x81; break;
    case kPtzPresetDelete: ins = 0x83; break;
    case kPtzPresetCall: ins = 0x82; break;
    default:
        log::Warnf("[EncodePreset]tagID:%llu unknown preset type:%lld", static_cast<unsigned long long>(tag),
                   static_cast<long long>(kind));
        return {};
    }
    return ptz_code(ins, 0, static_cast<uint8_t>(presetNo % 256), 0);
}

// ------------------------------------------------------------------ helpers

std::string FilterCRLF(const std::string &bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            out += ' ';
            ++i;
        } else if (bytes[i] == '\n') {
            out += ' ';
        } else {
            out += bytes[i];
        }
    }
    return out;
}

svc::Error EncodeGBK(const std::string &utf8, std::string *out)
{
    // GBK keeps ASCII as it is: the usual body (ids, numbers, command words)
    // needs no converter at all.
    bool ascii = true;
    for (unsigned char c : utf8)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        *out = utf8;
        return {};
    }
    // Opening a converter costs far more than one conversion: each thread
    // keeps its own (a converter carries state and is not shared).
    struct Converter {
        iconv_t cd = iconv_open("GBK", "UTF-8");
        ~Converter()
        {
            if (cd != (iconv_t)-1) iconv_close(cd);
        }
    };
    thread_local Converter conv;
    if (conv.cd == (iconv_t)-1) return svc::Errorf("iconv_open: %s", strerror(errno));
    iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    std::string result(utf8.size() + 16, '\0');  // GBK never needs more bytes than UTF-8
    char *in = const_cast<char *>(utf8.data());
    size_t inleft = utf8.size();
    char *o = result.data();
    size_t oleft = result.size();
    size_t rc = iconv(conv.cd, &in, &inleft, &o, &oleft);
    if (rc == (size_t)-1) {
        int e = errno;
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
        return svc::Errorf("gbk encode: %s", strerror(e));
    }
    result.resize(result.size() - oleft);
    *out = std::move(result);
    return {};
}

}  // namespace gb28181::manscdp
