/*
 * Writes the XML request bodies sent to GB28181 devices, reads the bodies that come back, and
 * builds the hexadecimal PTZ command strings. Each request is one chain of calls on a temporary
 * Writer. A received body goes through Reader::parse, which checks size, encoding and NUL bytes,
 * tries a one-pass plain reader and falls back to TinyXML; the decoders then walk either result
 * through Elem without knowing which it was. DecodeMANSCDPHeader can hand its parsed document on
 * in a ParsedBody, so that the catalogue and device-info decoders need not parse again.
 */
#include "manscdp/manscdp.h"

#include <errno.h>
#include <iconv.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <tinyxml.h>

#include "log/log.h"
#include "utils/encoding.h"

namespace gb28181::manscdp {

namespace log = svc::log;

// ------------------------------------------------------------------ writer

namespace {

// The text must come in raw: an ampersand that already begins an entity is escaped a second time.
// Bytes of multi-byte characters pass through unchanged, since none of the five cases matches a
// UTF-8 lead or continuation byte.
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
    // Room for the usual request at once (it grew three times on the way).
    Writer()
    {
        // Reserved before the declaration is assigned, so that the assignment and the elements
        // after it use the same buffer.
        m_out.reserve(320);
        m_out = kXmlDeclaration;
    }
    // The name is written as it stands, without escaping, so it must be a valid element name.
    // Nothing tracks what is open: the chain itself has to close elements in reverse order with
    // the same names.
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
    // Signed and unsigned have their own methods so that a uint64_t above the int64_t range, such
    // as a large SN, is not written with a minus sign.
    Writer &num(const char *name, int64_t value) { return text(name, std::to_string(value)); }
    Writer &unum(const char *name, uint64_t value) { return text(name, std::to_string(value)); }
    // Root and common head.
    Writer &head(const char *root, const char *cmdType, uint64_t sn, const std::string &deviceId)
    {
        // The root stays open when head returns, so that a chain can add its own elements. It must
        // finish with close of the same root name before done.
        open(root);
        text("CmdType", cmdType);
        unum("SN", sn);
        return text("DeviceID", deviceId);
    }
    // Moves the text out and leaves the writer spent, which is why each encoder starts a fresh
    // temporary. The string is returned by value, so nothing refers to that temporary after the
    // statement ends.
    std::string done() { return std::move(m_out); }

private:
    std::string m_out;
};

}  // namespace

std::string EncodeCatalogReq(uint64_t sn, const std::string &deviceId)
{
    return Writer().head("Query", "Catalog", sn, deviceId).close("Query").done();
}

// The catalogue query with a time span added. Both times are written as the caller formatted them;
// an empty one still produces its element, with no text.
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

// Type and the two times are passed through unchecked by value, with only XML escaping applied.
// The recordings come back in a body that DecodeRecordListResp reads.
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

// This overload sends no time span at all, which differs from calling the longer one with empty
// strings: that one would still write empty StartTime and EndTime elements.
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

// ptzCmd is the hexadecimal string made by one of the PTZEncode functions at the end.
// PTZEncodePreset returns an empty string for an unknown kind, and passed on here that would give
// an empty PTZCmd element.
std::string EncodePtzCtrlReq(uint64_t sn, const std::string &deviceId, const std::string &ptzCmd)
{
    return Writer().head("Control", "DeviceControl", sn, deviceId).text("PTZCmd", ptzCmd).close("Control").done();
}

std::string EncodeDragZoomReq(uint64_t sn, const std::string &deviceId, bool zoomIn, const DragZoomItem &item)
{
    // One variable serves both open and close, so the two tags cannot differ. For zoomIn true the
    // six numbers are wrapped in DragZoomIn, else in DragZoomOut, with the same children in the
    // same order.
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

// The three numbers are always written, zero included, so a request that switches the function off
// still carries ResetTime and PresetIndex.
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
// Shared by the record, guard and alarm commands, which differ only in the element that holds the
// word. The word is escaped but element is not, so element must stay a literal.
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

// Writes all four parameters every time, so the caller has to fill in the ones it does not mean to
// change. To rename a device alone, use EncodeModifyDeviceNameReq, which leaves the other three
// out.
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

// DeviceID, SourceID and TargetID are three separate arguments of the same type; a swapped pair
// compiles without complaint.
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
    // Guards the TinyXML path, whose parser recurses for each nested element and could exhaust the
    // stack. With limit 1, an element holding only a self-closing child passes, while one holding
    // an ordinary child reaches depth 2 and fails.
    int depth = 0;
    size_t i = 0, n = s.size();
    auto skip_to = [&](const char *end) {
        size_t p = s.find(end, i);
        // A construct that is never ended moves i to the end of the text, so the outer loop stops
        // instead of reading its content as tags.
        i = p == std::string::npos ? n : p + strlen(end);
    };
    while (i < n) {
        if (s[i] != '<') {
            ++i;
            continue;
        }
        // The longer openings are tested before the plain declaration. Otherwise a comment or
        // CDATA section would be taken to end at its first closing angle bracket, and the rest of
        // it would be read as elements.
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
            // Never falls below 0: stray closing tags at the start cannot build up credit that
            // would let later elements nest beyond the limit.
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
                    // Read only outside quotes, where i stands on the closing bracket, so a slash
                    // or bracket inside an attribute value does not count. A tag cut off before
                    // its bracket leaves the flag false and is counted as open.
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

// Text of nothing but blanks gives an empty string, which the number readers then take as 0.
std::string trim_blanks(std::string_view t)
{
    size_t b = t.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    size_t e = t.find_last_not_of(" \t\r\n");
    return std::string(t.substr(b, e - b + 1));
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
    // A failed open is remembered for the life of the thread: each later call on it returns false
    // at once, without trying to open again.
    if (conv.cd == (iconv_t)-1) return false;
    // An earlier conversion may have stopped in the middle of a character, so the converter is put
    // back to its initial state before it is used again.
    iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    std::string result(in.size() * 2 + 16, '\0');  // at most 4 UTF-8 bytes per 2 or 4 GB18030 bytes
    char *src = const_cast<char *>(in.data());
    size_t srcLeft = in.size();
    char *dst = result.data();
    size_t dstLeft = result.size();
    const size_t rc = iconv(conv.cd, &src, &srcLeft, &dst, &dstLeft);
    iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    // A conversion error or input left over refuses the whole body. out is written only after this
    // point, so it keeps its old value on failure.
    if (rc == (size_t)-1 || srcLeft != 0) return false;
    result.resize(result.size() - dstLeft);
    *out = std::move(result);
    return true;
}

// ---- the plain reader
//
// Nearly every body a camera sends is the plain shape: an optional
// declaration, then elements with at most one attribute, each holding
// either child elements (blanks between them) or one run of text that has
// nothing the DOM would rewrite (no entity, no blank at either end, no run
// of blanks, no line break or control byte).  For such a body the DOM's
// reading is known exactly, so it is read here in one pass into a flat
// table of elements, without the DOM's allocations per node.  Anything
// else (comments, CDATA, processing instructions, document types,
// entities, mixed content, odd names or attributes, a second root, a cut
// body) is declined and goes to the DOM as before, with its error texts.

struct PlainNode {
    // Names, text and values are offsets into PlainDoc's text rather than pointers, and the links
    // are indices into its table, so growing the table breaks neither. A link of -1 means none.
    // lastChild is there to append a child without walking its siblings.
    uint32_t name = 0, nameLen = 0;
    uint32_t text = 0, textLen = 0;
    uint32_t attrName = 0, attrNameLen = 0, attrValue = 0, attrValueLen = 0;
    int32_t firstChild = -1, lastChild = -1, nextSibling = -1;
    bool hasText = false, hasAttr = false;
};

struct PlainDoc {
    std::string text;
    std::vector<PlainNode> nodes;
    // The view borrows from text and is valid only as long as that string is neither changed nor
    // destroyed.
    std::string_view view(uint32_t at, uint32_t len) const { return std::string_view(text).substr(at, len); }
};

// Byte classes of the plain shape, one table look-up a byte.
enum : uint8_t { kBlank = 1, kNameStart = 2, kNameChar = 4, kTextChar = 8 };
// Evaluated at compile time. A letter gets kNameStart, kNameChar and kTextChar, 2 + 4 + 8 = 14; a
// digit gets 4 + 8 = 12, so it may continue a name but not begin one. Bytes from 0x80 up are text
// only, which lets Chinese values through while a non-ASCII name goes to the DOM.
constexpr std::array<uint8_t, 256> byte_classes()
{
    std::array<uint8_t, 256> c{};
    for (int b = 0; b < 256; ++b) {
        uint8_t k = 0;
        if (b == ' ' || b == '\t' || b == '\r' || b == '\n') k |= kBlank;
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_') k |= kNameStart | kNameChar;
        if ((b >= '0' && b <= '9') || b == '.' || b == '-') k |= kNameChar;
        // Text kept as it is, blanks apart: no control byte, no markup.
        if (b > ' ' && b != 0x7f && b != '<' && b != '&') k |= kTextChar;
        c[b] = k;
    }
    return c;
}
constexpr std::array<uint8_t, 256> kByteClass = byte_classes();
// The cast matters where char is signed: a byte such as 0xE4 would otherwise become a negative
// index.
inline bool is(char c, uint8_t k) { return (kByteClass[static_cast<unsigned char>(c)] & k) != 0; }
inline bool xml_blank(char c) { return is(c, kBlank); }
inline bool name_start(char c) { return is(c, kNameStart); }
inline bool name_char(char c) { return is(c, kNameChar); }

// The declaration's own words only: version, encoding and standalone with
// plain double-quoted values.
bool plain_declaration(std::string_view d)
{
    size_t i = 0;
    while (i < d.size()) {
        // d is what stands between the opening word and its end mark, for example a blank,
        // version="1.0", a blank and encoding="GB2312". Exactly one blank must precede each
        // attribute; after a second blank the name read below is empty and matches none of the
        // three words.
        if (d[i] != ' ') return false;
        ++i;
        if (i == d.size()) return true;  // one blank before "?>"
        size_t n = i;
        while (n < d.size() && name_char(d[n])) ++n;
        std::string_view name = d.substr(i, n - i);
        if (name != "version" && name != "encoding" && name != "standalone") return false;
        if (d.compare(n, 2, "=\"") != 0) return false;
        size_t v = n + 2, e = v;
        while (e < d.size() && name_char(d[e])) ++e;
        // An empty value, or one that stops at anything but the closing quote, is declined. The
        // value itself is not used, because the text has already been checked or converted to
        // UTF-8 by the time it is read here.
        if (e == v || e == d.size() || d[e] != '"') return false;
        i = e + 1;
    }
    return true;
}

// Fills `doc` and returns true when the body has the plain shape; false
// sends it to the DOM.
bool read_plain(const std::string &s, PlainDoc *doc)
{
    const size_t n = s.size();
    // Offsets in PlainNode are 32 bits wide, so a longer text could not be addressed.
    if (n > UINT32_MAX) return false;
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < n && xml_blank(s[i])) ++i;
    };
    skip_blanks();
    if (s.compare(i, 5, "<?xml") == 0) {
        size_t end = s.find("?>", i + 5);
        if (end == std::string::npos || !plain_declaration(std::string_view(s).substr(i + 5, end - i - 5)))
            return false;
        i = end + 2;
        skip_blanks();
    }
    std::vector<PlainNode> &nodes = doc->nodes;
    nodes.clear();
    nodes.reserve(32);
    // The stack of open elements, as indices into nodes; open[depth - 1] is the innermost. Indices
    // are used because the vector may move its nodes when it grows.
    int32_t open[kMaxDepth];
    int depth = 0;
    bool rootDone = false;
    // For a root A holding B with text 1 and an empty C, the table becomes 0 = A, 1 = B, 2 = C. A
    // has firstChild 1 and lastChild 2, and B has nextSibling 2. The root is thus always node 0,
    // which Reader::parse relies on.
    while (true) {
        // At a tag (after blanks): an opening one or the close of the
        // element open innermost.
        if (i >= n || s[i] != '<') return false;
        ++i;
        if (i < n && s[i] == '/') {
            if (depth == 0) return false;
            const PlainNode &cur = nodes[open[depth - 1]];
            ++i;
            // Compares the closing name with the opening one in the same text. The bracket test
            // after it is needed as well: without it, the tag closing an element AB would pass as
            // the close of an element A.
            if (s.compare(i, cur.nameLen, s, cur.name, cur.nameLen) != 0) return false;
            i += cur.nameLen;
            if (i >= n || s[i] != '>') return false;
            ++i;
            --depth;
        } else {
            if (rootDone || i >= n || !name_start(s[i])) return false;
            PlainNode node;
            node.name = static_cast<uint32_t>(i);
            while (i < n && name_char(s[i])) ++i;
            node.nameLen = static_cast<uint32_t>(i - node.name);
            // One blank must lead straight to an attribute. A blank before the end of the tag, a
            // second attribute or a namespace colon fails one of the tests below and sends the
            // body to the DOM.
            if (i < n && s[i] == ' ') {
                ++i;
                if (i >= n || !name_start(s[i])) return false;
                node.attrName = static_cast<uint32_t>(i);
                while (i < n && name_char(s[i])) ++i;
                node.attrNameLen = static_cast<uint32_t>(i - node.attrName);
                if (s.compare(i, 2, "=\"") != 0) return false;
                i += 2;
                node.attrValue = static_cast<uint32_t>(i);
                while (i < n) {
                    unsigned char c = static_cast<unsigned char>(s[i]);
                    // Blanks, entities and either kind of quote end the scan, and only a double
                    // quote is accepted after it. A value with a blank in it is therefore left to
                    // the DOM, as is one with an apostrophe.
                    if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '&' || c == '<' || c == '>') break;
                    ++i;
                }
                if (i >= n || s[i] != '"') return false;
                node.attrValueLen = static_cast<uint32_t>(i - node.attrValue);
                node.hasAttr = true;
                ++i;
            }
            bool selfClosing = false;
            if (i < n && s[i] == '/') {
                selfClosing = true;
                ++i;
            }
            if (i >= n || s[i] != '>') return false;
            ++i;
            const int32_t index = static_cast<int32_t>(nodes.size());
            if (depth > 0) {
                // The links are set before push_back, which may move the table and would leave
                // this reference dangling. nodes[index] does not exist yet, but only its number is
                // stored.
                PlainNode &parent = nodes[open[depth - 1]];
                if (parent.hasText) return false;
                if (parent.lastChild < 0)
                    parent.firstChild = index;
                else
                    nodes[parent.lastChild].nextSibling = index;
                parent.lastChild = index;
            }
            nodes.push_back(node);
            if (!selfClosing) {
                // Also keeps the next line inside open, which has kMaxDepth entries. A
                // self-closing element is not pushed and takes no depth, just as depth_within
                // counts it.
                if (depth == kMaxDepth) return false;  // the DOM's path refuses it, with its text
                open[depth++] = index;
                // Text right after the opening tag: one plain run up to
                // its own closing tag.
                if (i < n && s[i] != '<' && !xml_blank(s[i])) {
                    // Text such as Gate 1 is taken as one run of 6 bytes, its single inner blank
                    // included. Text that starts with a blank does not get here: the blank is
                    // skipped at the end of the loop and the next round then finds no tag and
                    // declines.
                    const size_t t = i;
                    for (;;) {
                        while (i < n && is(s[i], kTextChar)) ++i;
                        if (i >= n) return false;
                        if (s[i] == '<') break;
                        // One blank between words; anything else is not plain.
                        if (s[i] != ' ' || s[i + 1] == ' ' || s[i + 1] == '<') return false;
                        ++i;
                    }
                    // Text must be followed by a closing tag; a child element after text would be
                    // mixed content.
                    if (i + 1 >= n || s[i + 1] != '/') return false;
                    // Fetched again by index after push_back. The local node is only the copy that
                    // was pushed, so writing the text into it would be lost.
                    PlainNode &cur = nodes[index];
                    cur.text = static_cast<uint32_t>(t);
                    cur.textLen = static_cast<uint32_t>(i - t);
                    cur.hasText = true;
                    continue;
                }
            }
        }
        // Reached after a close or a self-closing tag has brought the depth back to 0. Only blanks
        // may follow the root, so trailing text or a second root is left to the DOM.
        if (depth == 0) {
            rootDone = true;
            skip_blanks();
            if (i == n) break;
            return false;
        }
        skip_blanks();
    }
    return true;
}

// ---- one element of a read document, from either reader

class Elem {
public:
    // A cheap handle to an element of one reader or the other, or to none. An empty handle may be
    // asked for a child, sibling, text or attribute and answers with nothing, so decoders can
    // chain through optional elements without testing each. It owns nothing: the document must
    // outlive it and the views it returns.
    Elem() = default;
    explicit Elem(const TiXmlElement *e) : m_dom(e) {}
    Elem(const PlainDoc *doc, int32_t index) : m_plain(index < 0 ? nullptr : doc), m_index(index) {}
    explicit operator bool() const { return m_dom || m_plain; }

    std::string_view name() const
    {
        // Unlike the other accessors this one needs a non-empty handle, since node() would follow
        // a null document. Reader::parse calls it only after it has a root.
        if (m_dom) return m_dom->Value();
        const PlainNode &p = node();
        return m_plain->view(p.name, p.nameLen);
    }
    // The first child element with that name (as FirstChildElement).
    Elem child(const char *name) const
    {
        if (m_dom) return Elem(m_dom->FirstChildElement(name));
        if (!m_plain) return {};
        return find(node().firstChild, name);
    }
    // The next sibling element with that name (as NextSiblingElement).
    Elem next(const char *name) const
    {
        if (m_dom) return Elem(m_dom->NextSiblingElement(name));
        if (!m_plain) return {};
        return find(node().nextSibling, name);
    }
    // The element's text as the DOM gives it: false when it has none.
    bool text(std::string_view *out) const
    {
        if (m_dom) {
            const char *t = m_dom->GetText();
            if (!t) return false;
            *out = t;
            return true;
        }
        if (!m_plain || !node().hasText) return false;
        *out = m_plain->view(node().text, node().textLen);
        return true;
    }
    bool attr(const char *name, std::string_view *out) const
    {
        if (m_dom) {
            const char *v = m_dom->Attribute(name);
            if (!v) return false;
            *out = v;
            return true;
        }
        // The plain reader keeps at most one attribute for an element, so a single comparison
        // settles it.
        if (!m_plain || !node().hasAttr || m_plain->view(node().attrName, node().attrNameLen) != name) return false;
        *out = m_plain->view(node().attrValue, node().attrValueLen);
        return true;
    }

private:
    const PlainNode &node() const { return m_plain->nodes[m_index]; }
    Elem find(int32_t from, const char *name) const
    {
        // Walks the sibling chain and compares whole names with case, so Alarmstatus and
        // AlarmStatus are different elements. A start of -1, from an element without children or
        // further siblings, ends at once with an empty handle.
        const std::string_view want(name);
        for (int32_t k = from; k >= 0; k = m_plain->nodes[k].nextSibling) {
            const PlainNode &p = m_plain->nodes[k];
            if (m_plain->view(p.name, p.nameLen) == want) return Elem(m_plain, k);
        }
        return {};
    }

    const TiXmlElement *m_dom = nullptr;
    const PlainDoc *m_plain = nullptr;
    int32_t m_index = -1;
};

// Both flags belong to the calling thread, so a test that forces the DOM does not affect documents
// read on other threads.
thread_local bool t_domOnly = false;
thread_local bool t_lastPlain = false;

// Reads one document; the caller walks its elements.
class Reader {
public:
    Reader() = default;
    Reader(const Reader &) = delete;  // its root points into it
    Reader &operator=(const Reader &) = delete;

    svc::Error parse(const std::string &raw, const char *root)
    {
        t_lastPlain = false;
        // Checked first, before the UTF-8 scan, the conversion and the copy, so an oversized body
        // costs none of them. The limit applies to the bytes as received; a converted body may be
        // longer.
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
        if (!t_domOnly) {
            m_plain.text = *body;  // a kept document outlives the caller's body
            // The same string is both the input and the document's own text. That works because
            // read_plain writes only the node table; changing text there would invalidate the
            // input while it is being read.
            if (read_plain(m_plain.text, &m_plain)) {
                t_lastPlain = true;
                m_root = Elem(&m_plain, 0);
                return check_root(root);
            }
            // A declined read leaves a partly filled table and a copy of the body, and both are
            // dropped before the DOM is built.
            m_plain = {};
        }
        // Has to come before Parse, since the nesting is what the parser itself cannot be given
        // without bound. The plain path needs no such call because read_plain enforces the same
        // limit.
        if (!depth_within(*body, kMaxDepth)) return svc::Error::New("xml: elements nested too deeply");
        m_dom = std::make_unique<TiXmlDocument>();
        // The encoding is stated outright because the text is UTF-8 by now, even where its
        // declaration still names GB2312.
        m_dom->Parse(body->c_str(), nullptr, TIXML_ENCODING_UTF8);
        if (m_dom->Error()) return svc::Errorf("xml: %s (row %d)", m_dom->ErrorDesc(), m_dom->ErrorRow());
        m_root = Elem(m_dom->RootElement());
        if (!m_root) return svc::Error::New("xml: no root element");
        return check_root(root);
    }
    // The root's name, as parse checks it (null: any).
    svc::Error check_root(const char *root) const
    {
        // Names are compared with case. A null root skips the comparison, which lets
        // DecodeMANSCDPHeader accept any root; the decoders for a kept document call this again
        // with the name they need.
        if (root && m_root.name() != root) {
            const std::string have(m_root.name());
            return svc::Errorf("xml: expected element <%s> but have <%s>", root, have.c_str());
        }
        return {};
    }
    Elem root() const { return m_root; }

    static std::string text(Elem parent, const char *name)
    {
        std::string_view t;
        // A missing parent, a missing child and a child without text all give an empty string, so
        // callers cannot tell them apart.
        if (!parent.child(name).text(&t)) return {};
        return std::string(t);
    }
    static std::string attr(Elem e, const char *name)
    {
        std::string_view v;
        return e.attr(name, &v) ? std::string(v) : std::string();
    }

    // Numbers: blanks trimmed, empty is 0, anything else must read whole.
    static svc::Error num(Elem parent, const char *name, int64_t *out)
    {
        // A blank or missing element gives 0 without error, while 12a or 1.5 fails because strtoll
        // stops before the end.
        std::string t = number_text(parent, name);
        if (t.empty()) {
            *out = 0;
            return {};
        }
        errno = 0;
        char *end = nullptr;
        long long v = strtoll(t.c_str(), &end, 10);
        // errno catches a value outside the 64-bit range, and *end catches trailing characters.
        // The isspace test is for a leading vertical tab or form feed, which trim_blanks leaves
        // and strtoll would skip.
        if (errno || *end || end == t.c_str() || isspace(static_cast<unsigned char>(t[0])))
            return svc::Errorf("xml: element <%s>: \"%s\" is not an integer", name, t.c_str());
        *out = v;
        return {};
    }
    static svc::Error unum(Elem parent, const char *name, uint64_t *out)
    {
        std::string t = number_text(parent, name);
        if (t.empty()) {
            *out = 0;
            return {};
        }
        // strtoull accepts a minus sign and wraps the value, so -1 would read as
        // 18446744073709551615. Requiring a digit first refuses that, and a plus sign too.
        if (t[0] < '0' || t[0] > '9')
            return svc::Errorf("xml: element <%s>: \"%s\" is not an unsigned integer", name, t.c_str());
        errno = 0;
        char *end = nullptr;
        unsigned long long v = strtoull(t.c_str(), &end, 10);
        if (errno || *end) return svc::Errorf("xml: element <%s>: \"%s\" is not an unsigned integer", name, t.c_str());
        *out = v;
        return {};
    }
    static svc::Error real(Elem parent, const char *name, double *out)
    {
        std::string t = number_text(parent, name);
        if (t.empty()) {
            *out = 0;
            return {};
        }
        errno = 0;
        char *end = nullptr;
        double v = strtod(t.c_str(), &end);
        // strtod also reads words such as inf and nan; isfinite keeps them out of the coordinates
        // this is used for.
        if (errno || *end || !std::isfinite(v))
            return svc::Errorf("xml: element <%s>: \"%s\" is not a number", name, t.c_str());
        *out = v;
        return {};
    }

    svc::Error common(MsgCommon *out) const
    {
        // The two texts are set before SN is read, so they are filled in even when a malformed SN
        // makes this fail.
        out->CmdType = text(m_root, "CmdType");
        out->DeviceID = text(m_root, "DeviceID");
        return unum(m_root, "SN", &out->SN);
    }

private:
    static std::string number_text(Elem parent, const char *name)
    {
        std::string_view t;
        return parent.child(name).text(&t) ? trim_blanks(t) : std::string();
    }

    PlainDoc m_plain;
    std::unique_ptr<TiXmlDocument> m_dom;
    Elem m_root;
};

// Evaluates expr once and leaves the enclosing function on failure. Inside a lambda it leaves only
// the lambda, which is why the item lambdas below declare svc::Error as their return type: their
// two kinds of return could not be deduced to one.
#define RETURN_IF_FAILED(expr)              \
    do {                                    \
        svc::Error e_ = (expr);             \
        if (e_.failed()) return e_;         \
    } while (0)

// Each Item child of a list element, bounded.
template <class F>
svc::Error each_item(Elem list, F &&f)
{
    // An absent list counts as an empty one. Otherwise the callback runs in document order and its
    // first error ends the walk.
    if (!list) return {};
    size_t n = 0;
    for (Elem it = list.child("Item"); it; it = it.next("Item")) {
        // Counted before the callback, so exactly kMaxItems items are accepted and the next one
        // fails the decode instead of being cut off silently.
        if (++n > kMaxItems) return svc::Errorf("xml: more than %zu items", kMaxItems);
        RETURN_IF_FAILED(f(it));
    }
    return {};
}

// Works on a document already parsed, for both the string and the ParsedBody callers. It appends
// to Items and does not clear them, so the caller must reset out first. On an error out keeps what
// was read up to that point.
svc::Error decode_catalog(const Reader &r, CatalogResp *out)
{
    RETURN_IF_FAILED(r.common(&out->Common));
    RETURN_IF_FAILED(Reader::num(r.root(), "SumNum", &out->SumNum));
    Elem list = r.root().child("DeviceList");
    // Kept as text, so an odd Num attribute does not fail the decode, whereas a malformed SumNum
    // does. The items actually read are counted by Items itself.
    out->Num = Reader::attr(list, "Num");
    return each_item(list, [&](Elem it) -> svc::Error {
        CatalogDeviceListItem item;
        item.DeviceID = Reader::text(it, "DeviceID");
        item.Name = Reader::text(it, "Name");
        item.Manufacturer = Reader::text(it, "Manufacturer");
        item.Model = Reader::text(it, "Model");
        item.ParentID = Reader::text(it, "ParentID");
        item.Status = Reader::text(it, "Status");
        item.CivilCode = Reader::text(it, "CivilCode");
        item.Event = Reader::text(it, "Event");
        // Info is optional: when it is missing, PTZType becomes 0 and the two texts stay empty.
        Elem info = it.child("Info");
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

// Holds the Reader on the heap. Reader can be neither copied nor moved because its root points
// into it, so moving a ParsedBody hands over the pointer and leaves the Reader where it is.
struct ParsedBody::Doc {
    Reader reader;
};
// Defined here, after Doc is complete, because destroying a unique_ptr to it needs the full type.
ParsedBody::ParsedBody() = default;
ParsedBody::~ParsedBody() = default;
ParsedBody::ParsedBody(ParsedBody &&) noexcept = default;
ParsedBody &ParsedBody::operator=(ParsedBody &&) noexcept = default;

// Remembers the earlier setting instead of simply clearing it afterwards, so guards may be nested.
DomOnlyForTests::DomOnlyForTests() : m_was(t_domOnly) { t_domOnly = true; }
DomOnlyForTests::~DomOnlyForTests() { t_domOnly = m_was; }
bool LastReadWasPlainForTests() { return t_lastPlain; }

svc::Error DecodeMANSCDPHeader(const std::string &body, MsgBodyHeader *out, ParsedBody *keep)
{
    static const char *const kTags[][2] = {
        {"<Response>", "Response"}, {"<Notify>", "Notify"}, {"<Control>", "Control"}, {"<Query>", "Query"}};
    *out = {};
    // Cleared here as well as in parse, since a body without a known category returns before parse
    // is reached.
    t_lastPlain = false;
    for (auto &t : kTags) {
        // The table order decides, not the position in the body: a text containing both the
        // Response and the Notify tag is classed as Response. The tag must match exactly, so a
        // root with an attribute is not found.
        if (body.find(t[0]) != std::string::npos) {
            out->CmdCategory = t[1];
            break;
        }
    }
    if (out->CmdCategory.empty()) return svc::Error::New("body is invalid REQUEST CMD TYPE");
    auto doc = std::make_unique<ParsedBody::Doc>();
    Reader &r = doc->reader;
    // The null root accepts whichever element the document has. A failure here leaves CmdCategory
    // set and Common untouched, because Common is filled through the local c.
    RETURN_IF_FAILED(r.parse(body, nullptr));
    MsgCommon c;
    RETURN_IF_FAILED(r.common(&c));
    out->Common = std::move(c);
    // Handed over only after everything has succeeded; on an error the caller's ParsedBody keeps
    // what it held. Without keep the document is freed on return.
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
    // The kept document was parsed for any root, so the name is checked here to give the same
    // error as the string overload would.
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

// Reads the document kept by DecodeMANSCDPHeader instead of parsing the text again. It only
// borrows from body, which can be decoded more than once.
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
    const Elem root = r.root();
    out->Result = Reader::text(root, "Result");
    out->Online = Reader::text(root, "Online");
    out->Status = Reader::text(root, "Status");
    out->Encode = Reader::text(root, "Encode");
    out->Record = Reader::text(root, "Record");
    out->DeviceTime = Reader::text(root, "DeviceTime");
    // Written so, with a lower-case s, by the standard.
    const Elem list = root.child("Alarmstatus");
    std::string_view numText;
    // A missing or blank Num leaves AlarmstatusNum at the value the reset above gave it. Anything
    // else must be a whole integer, or the decode fails before any item is read.
    if (list.attr("Num", &numText)) {
        std::string num = trim_blanks(numText);
        if (!num.empty()) {
            errno = 0;
            char *end = nullptr;
            long long v = strtoll(num.c_str(), &end, 10);
            if (errno || *end) return svc::Errorf("xml: attribute Num: \"%s\" is not an integer", num.c_str());
            out->AlarmstatusNum = v;
        }
    }
    return each_item(list, [&](Elem it) -> svc::Error {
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
    // Without BasicParam the handle is empty, so the names stay empty and both heartbeat numbers
    // read as 0 rather than failing.
    const Elem basic = r.root().child("BasicParam");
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
    const Elem list = r.root().child("PresetList");
    out->Num = Reader::attr(list, "Num");
    return each_item(list, [&](Elem it) -> svc::Error {
        PresetItem item;
        // A malformed PresetID ends the whole decode with its error; presets read before it remain
        // in Items.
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
    const Elem list = r.root().child("RecordList");
    out->Num = Reader::attr(list, "Num");
    return each_item(list, [&](Elem it) -> svc::Error {
        RecordListItem item;
        item.DeviceID = Reader::text(it, "DeviceID");
        item.Name = Reader::text(it, "Name");
        item.StartTime = Reader::text(it, "StartTime");
        item.EndTime = Reader::text(it, "EndTime");
        item.Type = Reader::text(it, "Type");
        RETURN_IF_FAILED(Reader::num(it, "FileSize", &item.FileSize));
        // TagID is read unsigned, so a negative one is an error, while FileSize above may carry a
        // sign.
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
    const Elem root = r.root();
    RETURN_IF_FAILED(Reader::num(root, "AlarmPriority", &out->AlarmPriority));
    RETURN_IF_FAILED(Reader::num(root, "AlarmMethod", &out->AlarmMethod));
    RETURN_IF_FAILED(Reader::num(root, "AlarmInfo", &out->AlarmInfo));
    out->AlarmTime = Reader::text(root, "AlarmTime");
    out->AlarmDescription = Reader::text(root, "AlarmDescription");
    RETURN_IF_FAILED(Reader::real(root, "Longitude", &out->Longitude));
    RETURN_IF_FAILED(Reader::real(root, "Latitude", &out->Latitude));
    size_t n = 0;
    // The Info elements are direct children of the root, with no list around them, so each_item
    // does not fit and its bound is repeated here.
    for (Elem it = root.child("Info"); it; it = it.next("Info")) {
        if (++n > kMaxItems) return svc::Errorf("xml: more than %zu items", kMaxItems);
        AlarmInfoItem item;
        RETURN_IF_FAILED(Reader::num(it, "AlarmType", &item.AlarmType));
        // A missing AlarmTypeParam gives an empty handle and therefore EventType 0.
        RETURN_IF_FAILED(Reader::num(it.child("AlarmTypeParam"), "EventType", &item.EventType));
        out->Info.push_back(item);
    }
    return {};
}

// ------------------------------------------------------------------ PTZ

namespace {

std::string ptz_code(uint8_t instruction, uint8_t data1, uint8_t data2, uint8_t byte7)
{
    // The last byte is the sum of the first seven modulo 256. For preset call 5 the bytes are A5
    // 0F 01 82 00 05 00, whose sum 316 leaves 60, so the result is A50F01820005003C.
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

// Negating after the conversion to unsigned keeps the smallest int64_t defined, where a plain -v
// would overflow.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

}  // namespace

// Signs choose the direction bits and magnitudes become the speeds; an axis at 0 sets no bit. Pan
// -5, tilt 10 and zoom 3 give instruction 01 + 08 + 10 = 19 in hexadecimal and the string
// A50F0119050A300D.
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
    // Zoom has only the upper four bits of its byte, so it is capped at 15 before the shift: 3 is
    // sent as 30 and 20 as F0, in hexadecimal.
    uint8_t data3 = z < 16 ? z : 15;
    return ptz_code(ins, static_cast<uint8_t>(magnitude(pan) % 256), static_cast<uint8_t>(magnitude(tilt) % 256),
                    static_cast<uint8_t>(data3 << 4));
}

std::string PTZEncodeFi(int64_t focus, int64_t iris)
{
    // 40 in hexadecimal is the base with both at rest. Iris replaces it and focus is then added on
    // top, so the order matters. Focus 2 with iris -3 gives 48 + 01 = 49 and the string
    // A50F014902030003.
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
        // An unknown kind is logged and answered with an empty string, not an error, so the caller
        // has to test for it. The tag serves the log line only.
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
        // A CR LF pair becomes one blank and a lone LF becomes one too, but a lone CR is kept. The
        // bounds test lets a CR as the last byte fall through to the plain copy.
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
    // The open may have failed on an earlier call of this thread, since the converter is made only
    // once.
    if (conv.cd == (iconv_t)-1) return svc::Errorf("iconv_open: %s", strerror(errno));
    iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    std::string result(utf8.size() + 16, '\0');  // GBK never needs more bytes than UTF-8
    char *in = const_cast<char *>(utf8.data());
    size_t inleft = utf8.size();
    char *o = result.data();
    size_t oleft = result.size();
    size_t rc = iconv(conv.cd, &in, &inleft, &o, &oleft);
    if (rc == (size_t)-1) {
        // errno is saved first because the reset call that follows may change it. out is not
        // touched on this path.
        int e = errno;
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
        return svc::Errorf("gbk encode: %s", strerror(e));
    }
    result.resize(result.size() - oleft);
    *out = std::move(result);
    return {};
}

}  // namespace gb28181::manscdp
