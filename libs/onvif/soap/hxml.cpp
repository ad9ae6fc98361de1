#include "soap/hxml.h"

#include <tinyxml.h>

#include <array>
#include <cinttypes>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

// Length of the UTF-8 sequence at `k`, 0 when it is none.
static size_t utf8_sequence(const char *text, size_t k, size_t len)
{
    unsigned char c = static_cast<unsigned char>(text[k]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n != 0 && !(n == 2 && c < 0xC2) && !(n == 4 && c > 0xF4) && k + n <= len;
    for (size_t m = 1; ok && m < n; ++m) ok = (static_cast<unsigned char>(text[k + m]) & 0xC0) == 0x80;
    return ok ? n : 0;
}

// Where the first byte that is no UTF-8 is (`len` when none).
static size_t utf8_first_bad(const char *text, size_t len)
{
    for (size_t k = 0; k < len;) {
        // ASCII, the common case: eight bytes at a time while none has its
        // high bit set.
        uint64_t word;
        if (k + sizeof word <= len) {
            memcpy(&word, text + k, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                k += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[k]) < 0x80) {
            ++k;
            continue;
        }
        size_t n = utf8_sequence(text, k, len);
        if (!n) return k;
        k += n;
    }
    return len;
}

std::string hxml_utf8_sanitize(const char *text, size_t len)
{
    std::string out(text, len);
    for (size_t k = utf8_first_bad(text, len); k < len;) {
        size_t n = utf8_sequence(out.data(), k, len);
        if (!n) {
            out[k++] = '?';
            continue;
        }
        k += n;
    }
    return out;
}

const char *hxml_check_xml(const char *text, size_t len)
{
    if (!text) return "no text";
    if (len > kSoapMaxReply) return "document too large";
    int depth = 0;
    size_t i = 0;
    // One pass finds whether there is a NUL at all; only then is each part
    // searched for one (so the first fault found is the same either way).
    const bool may_hold_nul = memchr(text, '\0', len) != nullptr;
    while (i < len) {
        // Texts between tags: to the next '<' at once, NUL refused on the way.
        const char *lt = static_cast<const char *>(memchr(text + i, '<', len - i));
        const size_t next = lt ? static_cast<size_t>(lt - text) : len;
        if (may_hold_nul && memchr(text + i, '\0', next - i)) return "NUL inside the document";
        i = next;
        if (i >= len) break;
        if (i + 1 >= len) return "truncated tag";
        char c = text[i + 1];
        if (c == '!') {
            if (len - i >= 4 && memcmp(text + i, "<!--", 4) == 0) {
                const char *end = static_cast<const char *>(memmem(text + i + 4, len - i - 4, "-->", 3));
                if (!end) return "unterminated comment";
                i = static_cast<size_t>(end - text) + 3;
                continue;
            }
            if (len - i >= 9 && memcmp(text + i, "<![CDATA[", 9) == 0) {
                const char *end = static_cast<const char *>(memmem(text + i + 9, len - i - 9, "]]>", 3));
                if (!end) return "unterminated CDATA";
                i = static_cast<size_t>(end - text) + 3;
                continue;
            }
            // <!DOCTYPE, <!ENTITY and their kin: no declarations of the
            // document's own are taken from a device.
            return "document type declaration refused";
        }
        if (c == '?') {
            const char *end = static_cast<const char *>(memmem(text + i + 2, len - i - 2, "?>", 2));
            if (!end) return "unterminated processing instruction";
            i = static_cast<size_t>(end - text) + 2;
            continue;
        }
        bool closing = c == '/';
        // Find the tag's end outside quoted attribute values.
        size_t j = i + 1;
        char quote = 0;
        int values = 0;  // quoted values in the tag: one per attribute
        // Outside quotes only NUL, quotes, '<' and '>' matter: the rest of
        // a tag (names, spaces, '=') is stepped over by a table.
        static const auto tag_special = [] {
            std::array<bool, 256> t{};
            for (unsigned char c : {'\0', '"', '\'', '<', '>'}) t[c] = true;
            return t;
        }();
        for (; j < len; ++j) {
            if (!quote) {
                while (j < len && !tag_special[static_cast<unsigned char>(text[j])]) ++j;
                if (j >= len) break;
            }
            char d = text[j];
            if (d == '\0') return "NUL inside the document";
            if (quote) {
                // A quoted value: to its closing quote at once.
                const char *q = static_cast<const char *>(memchr(text + j, quote, len - j));
                const size_t close = q ? static_cast<size_t>(q - text) : len;
                if (may_hold_nul && memchr(text + j, '\0', close - j)) return "NUL inside the document";
                j = close;
                if (j >= len) break;
                quote = 0;
            } else if (d == '"' || d == '\'') {
                // TinyXML looks each attribute up among the element's others
                // as it reads it: a tag with hundreds of thousands of them
                // would hold the reading thread for minutes.
                if (++values > kXmlMaxAttributes) return "too many attributes in one element";
                quote = d;
            } else if (d == '>') {
                break;
            } else if (d == '<') {
                return "'<' inside a tag";
            }
        }
        if (j >= len) return "truncated tag";
        if (closing) {
            --depth;
        } else if (text[j - 1] != '/') {
            if (++depth > kXmlMaxDepth) return "elements nested too deep";
        }
        i = j + 1;
    }
    return nullptr;
}

void hxml_free_doc(xmlDoc_t *view)
{
    if (!view) return;
    delete view->doc;
    view->doc = nullptr;
    view->envelope = view->header = view->body = view->content = nullptr;
}

namespace {
// What each byte may be in plain markup, looked up once per byte.
enum : uint8_t {
    kSpace = 1,       // white space between names and attributes
    kNameStart = 2,   // first character of a name
    kName = 4,        // later character of a name
    kNotInValue = 8,  // may not stand in a plain attribute value
    kTextPlain = 16,  // may stand in a plain text
};
const std::array<uint8_t, 256> kPlain = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned char c : {' ', '\t', '\n', '\r'}) t[c] |= kSpace;
    for (int c = 0; c < 256; ++c) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (letter) t[c] |= kNameStart | kName;
        if ((c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':') t[c] |= kName;
        if (c == '&' || c == '<' || c >= 0x80 || c == 0) t[c] |= kNotInValue;
        if (c >= 0x20 && c < 0x7F && c != '<' && c != '&') t[c] |= kTextPlain;
    }
    return t;
}();
bool plain_is(char c, uint8_t what)
{
    return (kPlain[static_cast<unsigned char>(c)] & what) != 0;
}
bool plain_space(char c)
{
    return plain_is(c, kSpace);
}
bool plain_name_start(char c)
{
    return plain_is(c, kNameStart);
}
bool plain_name_char(char c)
{
    return plain_is(c, kName);
}

// The root element's attributes when each is written plainly: an ASCII
// name, '=', a quoted ASCII value without entities, no name twice, and
// nothing before the root but white space and an XML declaration.
// TinyXML reads such attributes byte for byte, one character at a time;
// the namespace declarations replies carry on their envelope cost more to
// parse that way than the rest of a small reply.  `begin`..`end` is the
// span they take in the text.  False when anything is not plain (TinyXML
// then reads the text as it is, and refuses what it refuses).
struct PlainAttributes {
    size_t begin = 0, end = 0;
    // Offsets and lengths of each name and value in the text.
    struct Span {
        size_t name, name_len, value, value_len;
    };
    std::vector<Span> list;
    // The XML declaration, when it is plain too: its span, and its version,
    // encoding and standalone values (offset, length; length npos: absent).
    bool declaration = false;
    size_t decl_begin = 0, decl_end = 0;
    std::pair<size_t, size_t> decl_values[3] = {};
};

// From just past an attribute's name: white space, '=', white space and
// the value's opening quote (kept in `quote`), `i` left at the value's
// first byte.  False when that is not what comes before `end`.
bool plain_assignment(const char *t, size_t end, size_t &i, char &quote)
{
    while (i < end && plain_space(t[i])) ++i;
    if (i >= end || t[i] != '=') return false;
    ++i;
    while (i < end && plain_space(t[i])) ++i;
    if (i >= end || (t[i] != '"' && t[i] != '\'')) return false;
    quote = t[i++];
    return true;
}

// `<?xml` with only version, encoding and standalone, each once, plain
// (name, '=', a quoted ASCII value without entities or '>'), then `?>`:
// TinyXML reads these one character at a time into a declaration node of
// the three values, which is made directly instead.
bool plain_declaration(const char *t, size_t i, size_t gt, PlainAttributes &out)
{
    static const char *const names[3] = {"version", "encoding", "standalone"};
    for (auto &v : out.decl_values) v = {0, std::string::npos};
    i += 5;  // "<?xml"
    for (;;) {
        const size_t before = i;
        while (i < gt && plain_space(t[i])) ++i;
        if (i + 1 == gt && t[i] == '?') return true;
        if (i == before) return false;  // TinyXML needs no space here; a plain one has it
        int which = -1;
        for (int k = 0; k < 3; ++k) {
            const size_t n = strlen(names[k]);
            if (gt - i > n && memcmp(t + i, names[k], n) == 0 && !plain_name_char(t[i + n])) which = k;
        }
        if (which < 0 || out.decl_values[which].second != std::string::npos) return false;
        i += strlen(names[which]);
        char quote;
        if (!plain_assignment(t, gt, i, quote)) return false;
        const size_t value = i;
        while (i < gt && t[i] != quote) {
            const unsigned char c = static_cast<unsigned char>(t[i]);
            if (c == '&' || c == '<' || c >= 0x80 || c == 0) return false;
            ++i;
        }
        if (i >= gt) return false;
        out.decl_values[which] = {value, i - value};
        ++i;
    }
}

// No '&', '<', NUL or non-ASCII byte among `n` (eight at a time: a
// namespace declaration's value is a URI of some forty bytes).
bool plain_value(const char *p, size_t n)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    // A byte of x is zero (exact once no byte has its high bit set).
    auto has_zero = [](uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
    size_t k = 0;
    for (; k + sizeof(uint64_t) <= n; k += sizeof(uint64_t)) {
        uint64_t w;
        memcpy(&w, p + k, sizeof w);
        if ((w & kHigh) || has_zero(w) || has_zero(w ^ (kOnes * '&')) || has_zero(w ^ (kOnes * '<'))) return false;
    }
    for (; k < n; ++k)
        if (plain_is(p[k], kNotInValue)) return false;
    return true;
}

// A tag's attributes from `i` (just past its name) when each is plain, into
// `list` (cleared first); `i` is left at the tag's '>' or "/>".  False when
// any is not plain or a name is given twice (TinyXML refuses that).
bool plain_tag_attributes(const char *t, size_t len, size_t &i, std::vector<PlainAttributes::Span> &list)
{
    list.clear();
    for (;;) {
        while (i < len && plain_space(t[i])) ++i;
        if (i >= len) return false;
        if (t[i] == '>') return true;
        if (t[i] == '/') return i + 1 < len && t[i + 1] == '>';
        if (!plain_name_start(t[i])) return false;
        size_t name = i;
        while (i < len && plain_name_char(t[i])) ++i;
        const size_t name_len = i - name;
        char quote;
        if (!plain_assignment(t, len, i, quote)) return false;
        const size_t value = i;
        const char *close = static_cast<const char *>(memchr(t + i, quote, len - i));
        if (!close) return false;
        i = static_cast<size_t>(close - t);
        if (!plain_value(t + value, i - value)) return false;
        for (const PlainAttributes::Span &a : list)
            if (a.name_len == name_len && memcmp(t + a.name, t + name, name_len) == 0) return false;
        if (list.size() >= static_cast<size_t>(kXmlMaxAttributes)) return false;  // the check's bound
        list.push_back({name, name_len, value, i - value});
        ++i;
    }
}

// White space and a plain XML declaration before the root: `i` is left at
// the root's '<'.  False when what comes first is anything else.
bool plain_prolog(const char *t, size_t len, size_t &i, PlainAttributes &out)
{
    auto skip_space = [&] {
        while (i < len && plain_space(t[i])) ++i;
    };
    skip_space();
    if (len - i >= 5 && strncasecmp(t + i, "<?xml", 5) == 0) {
        // TinyXML's declaration ends at its first '>'.
        const char *gt = static_cast<const char *>(memchr(t + i, '>', len - i));
        if (!gt || gt[-1] != '?') return false;
        int dq = 0, sq = 0;
        for (const char *c = t + i; c < gt; ++c) {
            dq += *c == '"';
            sq += *c == '\'';
        }
        if (dq % 2 || sq % 2) return false;
        const size_t end = static_cast<size_t>(gt - t);
        out.declaration = plain_declaration(t, i, end, out);
        out.decl_begin = i;
        out.decl_end = end + 1;
        i = end + 1;
        skip_space();
    }
    return i + 1 < len && t[i] == '<' && plain_name_start(t[i + 1]);
}

bool plain_root_attributes(const char *t, size_t len, PlainAttributes &out)
{
    size_t i = 0;
    if (!plain_prolog(t, len, i, out)) return false;
    i += 2;
    while (i < len && plain_name_char(t[i])) ++i;
    out.begin = i;
    if (!plain_tag_attributes(t, len, i, out.list)) return false;
    out.end = i;
    return true;
}

// A text between tags that TinyXML keeps as it is: plain bytes, neither
// starting nor ending with a space, no two spaces in a row (TinyXML trims
// and joins white space).  White space alone is no text (TinyXML drops it).
enum class TextKind { space, plain, other };
TextKind text_kind(const char *t, size_t n)
{
    size_t k = 0;
    while (k < n && plain_space(t[k])) ++k;
    if (k == n) return TextKind::space;
    if (k != 0 || t[n - 1] == ' ') return TextKind::other;
    for (; k < n; ++k) {
        if (!plain_is(t[k], kTextPlain) || (t[k] == ' ' && t[k + 1] == ' ')) return TextKind::other;
    }
    return TextKind::plain;
}

// A reply's document.  The namespace declarations a reply's envelope
// carries (a few dozen, each a TinyXML attribute of two strings, looked up
// among the others as it is set) are read by nothing but the namespace
// lookup: when they are all the envelope has, the scan keeps them here as
// text instead ("name\0value\0" each) and the lookup reads them here.
class ReplyDocument : public TiXmlDocument {
public:
    ReplyDocument() : TiXmlDocument("nothing.xml") {}
    std::string declarations;

    const char *declared(const std::string &name) const
    {
        for (size_t k = 0; k < declarations.size();) {
            const char *n = declarations.c_str() + k;
            const size_t n_len = strlen(n);
            const char *v = n + n_len + 1;
            if (n_len == name.size() && memcmp(n, name.data(), n_len) == 0) return v;
            k += n_len + 1 + strlen(v) + 1;
        }
        return nullptr;
    }
};

bool is_declaration(const char *t, const PlainAttributes::Span &a)
{
    return a.name_len >= 5 && memcmp(t + a.name, "xmlns", 5) == 0 && (a.name_len == 5 || t[a.name + 5] == ':');
}

// The scan of hxml_scan_document; with `aside`, the root's attributes go
// to its declarations when they are all namespace declarations.
bool scan_document(const char *t, size_t len, TiXmlDocument *doc, ReplyDocument *aside)
{
    PlainAttributes prolog;
    size_t i = 0;
    if (!plain_prolog(t, len, i, prolog)) return false;
    if (prolog.decl_end != 0 && !prolog.declaration) return false;
    // The elements open now, innermost last: at most hxml_check_xml's
    // depth (a text the scan takes is one the check takes: the reader does
    // not run the check on it).
    std::array<TiXmlElement *, kXmlMaxDepth> open{};
    size_t depth = 0;
    TiXmlElement *root = nullptr;
    // Scratch kept by the thread (the scan never yields to another job):
    // no allocation for it after the first reply.
    thread_local std::vector<PlainAttributes::Span> attributes;
    thread_local std::string name, value;
    bool done = false;
    auto fail = [&] {
        delete root;
        if (aside) aside->declarations.clear();
        return false;
    };
    while (!done) {
        if (i >= len || t[i] != '<') return fail();
        if (i + 1 < len && t[i + 1] == '/') {
            // The closing tag of the innermost open element.
            if (depth == 0) return fail();
            const std::string &open_name = open[depth - 1]->ValueStr();
            const size_t n = open_name.size();
            if (len - i < n + 3 || memcmp(t + i + 2, open_name.data(), n) != 0 || t[i + 2 + n] != '>')
                return fail();
            i += n + 3;
            --depth;
            done = depth == 0;
        } else {
            if (i + 1 >= len || !plain_name_start(t[i + 1])) return fail();
            const size_t name_at = i + 1;
            i += 2;
            while (i < len && plain_name_char(t[i])) ++i;
            name.assign(t + name_at, i - name_at);
            if (!plain_tag_attributes(t, len, i, attributes)) return fail();
            if (depth == open.size()) return fail();
            auto *e = new TiXmlElement(name);
            if (depth == 0) {
                if (root) {
                    delete e;
                    return fail();
                }
                root = e;
            } else {
                open[depth - 1]->LinkEndChild(e);
            }
            bool kept_aside = false;
            if (aside && depth == 0) {
                size_t bytes = 0;
                kept_aside = true;
                for (const PlainAttributes::Span &a : attributes) {
                    kept_aside = kept_aside && is_declaration(t, a);
                    bytes += a.name_len + a.value_len + 2;
                }
                if (kept_aside) {
                    aside->declarations.reserve(bytes);
                    for (const PlainAttributes::Span &a : attributes) {
                        aside->declarations.append(t + a.name, a.name_len).push_back('\0');
                        aside->declarations.append(t + a.value, a.value_len).push_back('\0');
                    }
                }
            }
            for (const PlainAttributes::Span &a : attributes) {
                if (kept_aside) break;
                name.assign(t + a.name, a.name_len);
                value.assign(t + a.value, a.value_len);
                e->SetAttribute(name, value);
            }
            if (t[i] == '/') {
                i += 2;
                done = depth == 0;
            } else {
                ++i;
                open[depth++] = e;
            }
        }
        if (done) break;
        // What lies before the next tag: white space, or the one text of an
        // element that holds nothing else.
        const char *lt = static_cast<const char *>(memchr(t + i, '<', len - i));
        if (!lt) return fail();
        const size_t next = static_cast<size_t>(lt - t);
        switch (text_kind(t + i, next - i)) {
        case TextKind::space:
            break;
        case TextKind::plain: {
            TiXmlElement *parent = depth ? open[depth - 1] : nullptr;
            if (!parent || parent->FirstChild() || next + 1 >= len || t[next + 1] != '/') return fail();
            value.assign(t + i, next - i);
            parent->LinkEndChild(new TiXmlText(value));
            break;
        }
        case TextKind::other:
            return fail();
        }
        i = next;
    }
    for (; i < len; ++i)
        if (!plain_space(t[i])) return fail();
    if (prolog.declaration) {
        auto part = [&](int k) {
            const auto &v = prolog.decl_values[k];
            return v.second == std::string::npos ? std::string() : std::string(t + v.first, v.second);
        };
        doc->LinkEndChild(new TiXmlDeclaration(part(0), part(1), part(2)));
    }
    doc->LinkEndChild(root);
    return true;
}
}  // namespace

bool hxml_scan_document(const char *t, size_t len, TiXmlDocument *doc)
{
    return scan_document(t, len, doc, nullptr);
}

void hxml_whole_document(TiXmlDocument *doc)
{
    auto *reply = dynamic_cast<ReplyDocument *>(doc);
    TiXmlElement *root = doc ? doc->RootElement() : nullptr;
    if (!reply || !root || reply->declarations.empty()) return;
    for (size_t k = 0; k < reply->declarations.size();) {
        const char *n = reply->declarations.c_str() + k;
        const char *v = n + strlen(n) + 1;
        root->SetAttribute(n, v);
        k = static_cast<size_t>(v - reply->declarations.c_str()) + strlen(v) + 1;
    }
    reply->declarations.clear();
}

static bool is_soap_envelope_ns(const char *uri)
{
    return strcmp(uri, namespaces[0].ns) == 0 || strcmp(uri, namespaces[0].in) == 0;
}

// TinyXML's parse of the text (null when it refuses it).  Plain
// attributes of the root are taken out of the text and set on the parsed
// root in their order: the same document as TinyXML's parse of the whole
// text.
static TiXmlElement *tinyxml_parse(const char *text, size_t len, TiXmlDocument *doc)
{
    PlainAttributes plain;
    std::string rest;
    const char *whole = text;
    if (plain_root_attributes(text, len, plain) && (!plain.list.empty() || plain.declaration)) {
        rest.reserve(len);
        if (plain.declaration) {
            rest.append(text, plain.decl_begin);
            rest.append(text + plain.decl_end, plain.begin - plain.decl_end);
        } else {
            rest.append(text, plain.begin);
        }
        rest.append(text + plain.end, len - plain.end);
        text = rest.c_str();
    } else {
        plain.list.clear();
        plain.declaration = false;
    }
    doc->Parse(text, nullptr, TIXML_ENCODING_UTF8);
    TiXmlElement *root = doc->RootElement();
    if (!root || doc->Error()) return nullptr;
    if (plain.declaration) {
        auto part = [&](int k) {
            const auto &v = plain.decl_values[k];
            return v.second == std::string::npos ? std::string() : std::string(whole + v.first, v.second);
        };
        TiXmlDeclaration decl(part(0), part(1), part(2));
        doc->InsertBeforeChild(doc->FirstChild(), decl);
    }
    std::string name, value;  // reused: one allocation for all, not two per attribute
    for (const PlainAttributes::Span &a : plain.list) {
        name.assign(whole + a.name, a.name_len);
        value.assign(whole + a.value, a.value_len);
        root->SetAttribute(name, value);
    }
    return root;
}

int hxml_build_xml_doc(const char *text, xmlDoc_t *view, bool scan)
{
    if (!view) return -1;
    hxml_free_doc(view);
    if (!text) return -1;
    size_t len = strlen(text);
    auto *reply = new ReplyDocument;
    view->doc = reply;
    view->doc->SetTabSize(0);  // no row and column kept per node: nothing reads them
    // A text the scan takes is one hxml_check_xml takes (no declaration or
    // NUL, the same bounds on depth and attributes) and plain ASCII (no
    // UTF-8 to mend): the check and the UTF-8 pass are for the rest.
    TiXmlElement *root = scan && len <= kSoapMaxReply && scan_document(text, len, reply, reply) ? reply->RootElement()
                                                                                              : nullptr;
    std::string safe;
    if (!root) {
        if (const char *why = hxml_check_xml(text, len)) {
            ZKLOG("refused reply: %s\n", why);
            delete view->doc;
            view->doc = nullptr;
            return -1;
        }
        // TinyXML steps over a multi-byte character by its lead byte's
        // length: a sequence cut short would take it past the end of the
        // text.  Bytes that are no UTF-8 (devices that write names in GB2312
        // or Latin-1) become '?' instead of failing the whole reply.
        if (utf8_first_bad(text, len) < len) {
            safe = hxml_utf8_sanitize(text, len);
            text = safe.c_str();
        }
        root = tinyxml_parse(text, len, reply);
    }
    if (!root) {
        ZKLOG("Failed get item\n");
        return -1;
    }
    if (!strstr(root->Value(), "Envelope")) {
        ZKLOG("Failed find Envelope\n");
        return -1;
    }
    // The envelope must be SOAP's: a look-alike in another namespace is no
    // reply.
    if (strcmp(hxml_local_name(root->Value()), "Envelope") != 0 || !is_soap_envelope_ns(hxml_namespace_of(root))) {
        ZKLOG("envelope outside the SOAP namespace\n");
        return -1;
    }
    view->envelope = root;
    for (TiXmlElement *c = root->FirstChildElement(); c; c = c->NextSiblingElement()) {
        const char *n = c->Value();
        if (strstr(n, "Header")) {
            view->header = c;
        } else if (strstr(n, "Body")) {
            view->body = c;
            view->content = c->FirstChildElement();
            if (view->content && view->content->NextSiblingElement())
                ZKLOG("not parsed funcsbody: %s\n", view->content->NextSiblingElement()->Value());
        } else {
            ZKLOG("not parsed xml: %s\n", n);
        }
    }
    if (view->body && view->content) return 0;
    ZKLOG("Failed find body(%p)\n", static_cast<void *>(view->body));
    return -1;
}

const char *hxml_local_name(const char *name)
{
    if (!name) return "";
    const char *c = strchr(name, ':');
    return c ? c + 1 : name;
}

const char *hxml_namespace_of(TiXmlElement *e)
{
    if (!e) return "";
    const char *name = e->Value();
    const char *colon = strchr(name, ':');
    std::string attr = colon ? "xmlns:" + std::string(name, static_cast<size_t>(colon - name)) : "xmlns";
    TiXmlNode *n = e;
    for (; n; n = n->Parent()) {
        TiXmlElement *el = n->ToElement();
        if (!el) break;
        if (const char *v = el->Attribute(attr.c_str())) return v;
    }
    // Past the root: the declarations a read reply keeps beside it.
    if (const auto *reply = dynamic_cast<const ReplyDocument *>(n))
        if (const char *v = reply->declared(attr)) return v;
    return "";
}

static bool name_is(TiXmlElement *e, const char *name)
{
    return strcmp(hxml_local_name(e->Value()), name) == 0;
}

TiXmlElement *hxml_first_child_ignore_ns(TiXmlElement *e, const char *name)
{
    if (!e || !name) return nullptr;
    for (TiXmlElement *c = e->FirstChildElement(); c; c = c->NextSiblingElement())
        if (name_is(c, name)) return c;
    return nullptr;
}

TiXmlElement *hxml_get_element(TiXmlElement *e, const char *name)
{
    return hxml_first_child_ignore_ns(e, name);
}

static TiXmlElement *follow(TiXmlElement *e, va_list ap)
{
    for (const char *n = va_arg(ap, const char *); n && e; n = va_arg(ap, const char *))
        e = hxml_first_child_ignore_ns(e, n);
    return e;
}

TiXmlElement *hxml_get_element__va(TiXmlElement *e, ...)
{
    va_list ap;
    va_start(ap, e);
    TiXmlElement *r = follow(e, ap);
    va_end(ap);
    return r;
}

TiXmlElement *hxml_next_sibling_ignore_ns(TiXmlElement *e, const char *name)
{
    if (!e || !name) return nullptr;
    for (TiXmlElement *c = e->NextSiblingElement(); c; c = c->NextSiblingElement())
        if (name_is(c, name)) return c;
    return nullptr;
}

int hxml_get_array_count_ignore_ns(TiXmlElement *e, const char *name)
{
    if (!e || !name) return 0;
    int n = 0;
    for (TiXmlElement *c = e; c; c = c->NextSiblingElement())
        if (name_is(c, name)) ++n;
    return n;
}

TiXmlElement *hxml_get_array_item_ignore_ns(TiXmlElement *e, int n, const char *name)
{
    if (!e || n < 0) return nullptr;
    TiXmlElement *c = e;
    for (int i = 0; i < n && c; ++i) c = hxml_next_sibling_ignore_ns(c, name);
    return c;
}

const char *hxml_get_attr(TiXmlElement *e, const char *name)
{
    return e && name ? e->Attribute(name) : nullptr;
}

char *hxml_get_dup_attr(soap *s, TiXmlElement *e, const char *name)
{
    return soap_strdup(s, hxml_get_attr(e, name));
}

const char *hxml_text(TiXmlElement *e)
{
    return e ? e->GetText() : nullptr;
}

const char *hxml_get_value(TiXmlElement *e, const char *name)
{
    return hxml_text(hxml_first_child_ignore_ns(e, name));
}

const char *hxml_get_value__va(TiXmlElement *e, ...)
{
    va_list ap;
    va_start(ap, e);
    TiXmlElement *r = follow(e, ap);
    va_end(ap);
    return hxml_text(r);
}

char *hxml_get_dup_str(soap *s, TiXmlElement *e, const char *name)
{
    return soap_strdup(s, hxml_get_value(e, name));
}

char *hxml_get_dup_str__va(soap *s, TiXmlElement *e, ...)
{
    va_list ap;
    va_start(ap, e);
    TiXmlElement *r = follow(e, ap);
    va_end(ap);
    return soap_strdup(s, hxml_text(r));
}

static int bool_of(const char *v)
{
    return v && (strcmp(v, "true") == 0 || strcmp(v, "1") == 0) ? 1 : 0;
}

int hxml_get_bool(TiXmlElement *e, const char *name)
{
    return bool_of(hxml_get_value(e, name));
}

int hxml_get_int(TiXmlElement *e, const char *name)
{
    const char *v = hxml_get_value(e, name);
    return v ? static_cast<int>(strtol(v, nullptr, 10)) : 0;
}

float hxml_get_float(TiXmlElement *e, const char *name)
{
    const char *v = hxml_get_value(e, name);
    return v ? strtof(v, nullptr) : 0.0f;
}

int64_t hxml_get_duration(TiXmlElement *e, const char *name)
{
    const char *v = hxml_get_value(e, name);
    if (!v) return 0;
    long long n = 0;
    if (v[0] == 'P') {
        if (sscanf(v, "PT%lldS", &n) != 1) n = 0;
        return n;
    }
    return strtoll(v, nullptr, 10);
}

int hxml_copy_value(TiXmlElement *e, const char *name, char *out, size_t size)
{
    const char *v = hxml_get_value(e, name);
    if (!v || size == 0) return -1;
    snprintf(out, size, "%s", v);
    return 0;
}

int hxml_get_enum__tt__VideoEncoding(TiXmlElement *e, const char *name)
{
    const char *v = hxml_get_value(e, name);
    if (!v) return 2;
    if (strstr(v, "H264")) return 2;
    if (strstr(v, "H265")) return 3;
    if (strstr(v, "JPEG")) return 0;
    if (strstr(v, "MPEG4")) return 1;
    return 2;
}

static int enum_of(const char *v, const char *const *names, int n)
{
    if (!v) return 0;
    for (int i = 0; i < n; ++i)
        if (strcmp(v, names[i]) == 0) return i;
    return 0;
}

int hxml_get_enum__tt__H264Profile(TiXmlElement *e, const char *name)
{
    static const char *const k[] = {"Baseline", "Main", "Extended", "High"};
    return enum_of(hxml_get_value(e, name), k, 4);
}

int hxml_get_enum__tt__AudioEncoding(TiXmlElement *e, const char *name)
{
    static const char *const k[] = {"G711", "G726", "AAC"};
    return enum_of(hxml_get_value(e, name), k, 3);
}

int hxml_get_enum__tt__PTZPresetTourState(TiXmlElement *e, const char *name)
{
    static const char *const k[] = {"Idle", "Touring", "Paused", "Extended"};
    return enum_of(hxml_get_value(e, name), k, 4);
}

int hxml_get_enum__tt__IPType(TiXmlElement *e, const char *name)
{
    const char *v = hxml_get_value(e, name);
    return v && strcmp(v, "IPv6") == 0 ? 1 : 0;
}

int hxml_get_enum__tt__OSDType(TiXmlElement *e, const char *name)
{
    const char *v = hxml_get_value(e, name);
    return v && strcmp(v, "Image") == 0 ? 1 : 0;
}

int hxml_get_enum_tt__Duplex(TiXmlElement *e, const char *name)
{
    const char *v = hxml_get_value(e, name);
    return v && strcmp(v, "Half") == 0 ? 1 : 0;
}

int hxml_get_IPAddress(soap *s, TiXmlElement *e, tt__IPAddress *out)
{
    if (!e || !out) return 0;
    out->Type = hxml_get_enum__tt__IPType(e, "Type");
    out->IPv4Address = hxml_get_dup_str(s, e, "IPv4Address");
    out->IPv6Address = hxml_get_dup_str(s, e, "IPv6Address");
    return 0;
}

tt__IPAddress *hxml_get_dup_IPAddress(soap *s, TiXmlElement *e)
{
    if (!e) return nullptr;
    auto *r = soap_new_rec<tt__IPAddress>(s);
    if (r) hxml_get_IPAddress(s, e, r);
    return r;
}

tt__MulticastConfiguration *hxml_get_dup_MulticastConfiguration(soap *s, TiXmlElement *e)
{
    if (!e) return nullptr;
    auto *r = soap_new_rec<tt__MulticastConfiguration>(s);
    if (!r) return nullptr;
    r->Address = hxml_get_dup_IPAddress(s, hxml_get_element(e, "Address"));
    r->Port = hxml_get_int(e, "Port");
    r->TTL = hxml_get_int(e, "TTL");
    r->AutoStart = hxml_get_bool(e, "AutoStart");
    return r;
}

tt__IntRange *hxml_get_dup_IntRange(soap *s, TiXmlElement *e)
{
    if (!e) return nullptr;
    auto *r = soap_new_rec<tt__IntRange>(s);
    if (r) {
        r->Min = hxml_get_int(e, "Min");
        r->Max = hxml_get_int(e, "Max");
    }
    return r;
}

tt__FloatRange *hxml_get_dup_FloatRange(soap *s, TiXmlElement *e)
{
    if (!e) return nullptr;
    auto *r = soap_new_rec<tt__FloatRange>(s);
    if (r) {
        r->Min = hxml_get_float(e, "Min");
        r->Max = hxml_get_float(e, "Max");
    }
    return r;
}

tt__VideoResolution *hxml_get_dup_VideoResolution(soap *s, TiXmlElement *e)
{
    if (!e) return nullptr;
    auto *r = soap_new_rec<tt__VideoResolution>(s);
    if (r) {
        r->Width = hxml_get_int(e, "Width");
        r->Height = hxml_get_int(e, "Height");
    }
    return r;
}

tt__H264Configuration *hxml_get_dup_H264Configuration(soap *s, TiXmlElement *e)
{
    if (!e) return nullptr;
    auto *r = soap_new_rec<tt__H264Configuration>(s);
    if (r) {
        r->GovLength = hxml_get_int(e, "GovLength");
        r->H264Profile = hxml_get_enum__tt__H264Profile(e, "H264Profile");
    }
    return r;
}

int *hxml_get_dup_Int(soap *s, TiXmlElement *e, const char *name)
{
    if (!hxml_get_element(e, name)) return nullptr;
    int *r = soap_new_rec<int>(s);
    if (r) *r = hxml_get_int(e, name);
    return r;
}

int *hxml_get_dup_Bool(soap *s, TiXmlElement *e, const char *name)
{
    const char *v = hxml_get_attr(e, name);
    if (!v) return nullptr;
    int *r = soap_new_rec<int>(s);
    if (r) *r = bool_of(v);
    return r;
}

tt__DateTime *hxml_get_dup_DateTime(soap *s, TiXmlElement *e)
{
    if (!e) return nullptr;
    auto *r = soap_new_rec<tt__DateTime>(s);
    if (!r) return nullptr;
    if (TiXmlElement *d = hxml_get_element(e, "Date")) {
        r->Date = soap_new_rec<tt__Date>(s);
        if (r->Date) {
            r->Date->Year = hxml_get_int(d, "Year");
            r->Date->Month = hxml_get_int(d, "Month");
            r->Date->Day = hxml_get_int(d, "Day");
        }
    }
    if (TiXmlElement *t = hxml_get_element(e, "Time")) {
        r->Time = soap_new_rec<tt__Time>(s);
        if (r->Time) {
            r->Time->Hour = hxml_get_int(t, "Hour");
            r->Time->Minute = hxml_get_int(t, "Minute");
            r->Time->Second = hxml_get_int(t, "Second");
        }
    }
    return r;
}

tt__VideoResolution *hxml_get_dup_VideoResolution2Array(soap *s, TiXmlElement *first, const char *name, int *count)
{
    if (!s || !first || !name || !count) return nullptr;
    return hxml_read_array<tt__VideoResolution>(s, first, name, count, [](TiXmlElement *it, tt__VideoResolution *r) {
        r->Width = hxml_get_int(it, "Width");
        r->Height = hxml_get_int(it, "Height");
    });
}

tt__Space2DDescription *hxml_get_dup_Space2DDescription_array(soap *s, TiXmlElement *first, const char *name,
                                                              int *count)
{
    if (!count) return nullptr;
    *count = 0;
    if (!first) return nullptr;
    return hxml_read_array<tt__Space2DDescription>(s, first, name, count,
                                                   [s](TiXmlElement *it, tt__Space2DDescription *r) {
                                                       r->URI = hxml_get_dup_str(s, it, "URI");
                                                       r->XRange = hxml_get_dup_FloatRange(s, hxml_get_element(it, "XRange"));
                                                       r->YRange = hxml_get_dup_FloatRange(s, hxml_get_element(it, "YRange"));
                                                   });
}

tt__Space1DDescription *hxml_get_dup_Space1DDescription_array(soap *s, TiXmlElement *first, const char *name,
                                                              int *count)
{
    if (!count) return nullptr;
    *count = 0;
    if (!first) return nullptr;
    return hxml_read_array<tt__Space1DDescription>(s, first, name, count,
                                                   [s](TiXmlElement *it, tt__Space1DDescription *r) {
                                                       r->URI = hxml_get_dup_str(s, it, "URI");
                                                       r->XRange = hxml_get_dup_FloatRange(s, hxml_get_element(it, "XRange"));
                                                   });
}

tt__VideoEncoderConfiguration *hxml_get_dup_VideoEncoderConfiguration(soap *s, TiXmlElement *e)
{
    if (!e) return nullptr;
    auto *r = soap_new_rec<tt__VideoEncoderConfiguration>(s);
    if (!r) return nullptr;
    r->token = hxml_get_dup_attr(s, e, "token");
    r->Name = hxml_get_dup_str(s, e, "Name");
    r->UseCount = hxml_get_int(e, "UseCount");
    r->Encoding = hxml_get_enum__tt__VideoEncoding(e, "Encoding");
    r->Quality = hxml_get_float(e, "Quality");
    r->SessionTimeout = hxml_get_duration(e, "SessionTimeout");
    r->Resolution = hxml_get_dup_VideoResolution(s, hxml_get_element(e, "Resolution"));
    if (TiXmlElement *rc = hxml_get_element(e, "RateControl")) {
        r->RateControl = soap_new_rec<tt__VideoRateControl>(s);
        if (r->RateControl) {
            r->RateControl->FrameRateLimit = hxml_get_int(rc, "FrameRateLimit");
            r->RateControl->EncodingInterval = hxml_get_int(rc, "EncodingInterval");
            r->RateControl->BitrateLimit = hxml_get_int(rc, "BitrateLimit");
        }
    }
    r->H264 = hxml_get_dup_H264Configuration(s, hxml_get_element(e, "H264"));
    r->Multicast = hxml_get_dup_MulticastConfiguration(s, hxml_get_element(e, "Multicast"));
    return r;
}

tt__VideoEncoder2Configuration *hxml_get_dup_VideoEncoder2Configurations(soap *s, TiXmlElement *e,
                                                                         tt__VideoEncoder2Configuration *r)
{
    if (!e || !r) return r;
    r->token = hxml_get_dup_attr(s, e, "token");
    if (const char *g = hxml_get_attr(e, "GovLength")) {
        r->GovLength = soap_new_rec<int>(s);
        if (r->GovLength) *r->GovLength = atoi(g);
    }
    r->Profile = hxml_get_dup_attr(s, e, "Profile");
    r->Name = hxml_get_dup_str(s, e, "Name");
    r->UseCount = hxml_get_int(e, "UseCount");
    r->Encoding = hxml_get_dup_str(s, e, "Encoding");
    r->Quality = hxml_get_float(e, "Quality");
    r->GuaranteedFrameRate = hxml_get_dup_Int(s, e, "GuaranteedFrameRate");
    r->Resolution = hxml_get_dup_VideoResolution(s, hxml_get_element(e, "Resolution"));
    if (TiXmlElement *rc = hxml_get_element(e, "RateControl")) {
        r->RateControl = soap_new_rec<tt__VideoRateControl2>(s);
        if (r->RateControl) {
            r->RateControl->ConstantBitRate = hxml_get_dup_Bool(s, rc, "ConstantBitRate");
            r->RateControl->FrameRateLimit = static_cast<float>(hxml_get_int(rc, "FrameRateLimit"));
            r->RateControl->BitrateLimit = hxml_get_int(rc, "BitrateLimit");
        }
    }
    r->Multicast = hxml_get_dup_MulticastConfiguration(s, hxml_get_element(e, "Multicast"));
    return r;
}

tt__VideoEncoder2ConfigurationOptions *hxml_get_dup_VideoEncoder2ConfigurationsOptions(
    soap *s, TiXmlElement *e, tt__VideoEncoder2ConfigurationOptions *r)
{
    if (!e || !r) return r;
    r->GovLengthRange = hxml_get_dup_attr(s, e, "GovLengthRange");
    r->FrameRatesSupported = hxml_get_dup_attr(s, e, "FrameRatesSupported");
    r->ProfilesSupported = hxml_get_dup_attr(s, e, "ProfilesSupported");
    r->ConstantBitRateSupported = hxml_get_dup_Bool(s, e, "ConstantBitRateSupported");
    r->GuaranteedFrameRateSupported = hxml_get_dup_Bool(s, e, "GuaranteedFrameRateSupported");
    r->Encoding = hxml_get_dup_str(s, e, "Encoding");
    r->QualityRange = hxml_get_dup_FloatRange(s, hxml_get_element(e, "QualityRange"));
    r->ResolutionsAvailable = hxml_get_dup_VideoResolution2Array(
        s, hxml_get_element(e, "ResolutionsAvailable"), "ResolutionsAvailable", &r->__sizeResolutionsAvailable);
    r->BitrateRange = hxml_get_dup_IntRange(s, hxml_get_element(e, "BitrateRange"));
    return r;
}

static tt__SourceConfiguration *source_conf(soap *s, TiXmlElement *e)
{
    if (!e) return nullptr;
    auto *r = soap_new_rec<tt__SourceConfiguration>(s);
    if (!r) return nullptr;
    r->token = hxml_get_dup_attr(s, e, "token");
    r->Name = hxml_get_dup_str(s, e, "Name");
    r->UseCount = hxml_get_int(e, "UseCount");
    r->SourceToken = hxml_get_dup_str(s, e, "SourceToken");
    return r;
}

static tt__ConfigurationRef *conf_ref(soap *s, TiXmlElement *e)
{
    if (!e) return nullptr;
    auto *r = soap_new_rec<tt__ConfigurationRef>(s);
    if (!r) return nullptr;
    r->token = hxml_get_dup_attr(s, e, "token");
    r->Name = hxml_get_dup_str(s, e, "Name");
    r->UseCount = hxml_get_int(e, "UseCount");
    return r;
}

int hxml_get_Profile(soap *s, TiXmlElement *e, tt__Profile *r)
{
    if (!e || !r) return 0;
    r->token = hxml_get_dup_attr(s, e, "token");
    r->Name = hxml_get_dup_str(s, e, "Name");
    r->VideoSourceConfiguration = source_conf(s, hxml_get_element(e, "VideoSourceConfiguration"));
    r->AudioSourceConfiguration = source_conf(s, hxml_get_element(e, "AudioSourceConfiguration"));
    r->VideoEncoderConfiguration =
        hxml_get_dup_VideoEncoderConfiguration(s, hxml_get_element(e, "VideoEncoderConfiguration"));
    if (TiXmlElement *a = hxml_get_element(e, "AudioEncoderConfiguration")) {
        r->AudioEncoderConfiguration = soap_new_rec<tt__AudioEncoderConfiguration>(s);
        if (auto *c = r->AudioEncoderConfiguration) {
            c->token = hxml_get_dup_attr(s, a, "token");
            c->Name = hxml_get_dup_str(s, a, "Name");
            c->UseCount = hxml_get_int(a, "UseCount");
            c->Encoding = hxml_get_enum__tt__AudioEncoding(a, "Encoding");
            c->Bitrate = hxml_get_int(a, "Bitrate");
            c->SampleRate = hxml_get_int(a, "SampleRate");
            c->Multicast = hxml_get_dup_MulticastConfiguration(s, hxml_get_element(a, "Multicast"));
            c->SessionTimeout = hxml_get_duration(a, "SessionTimeout");
        }
    }
    r->VideoAnalyticsConfiguration = conf_ref(s, hxml_get_element(e, "VideoAnalyticsConfiguration"));
    return 0;
}

int hxml_get_media2_Profile(soap *s, TiXmlElement *e, ns1__MediaProfile *r)
{
    if (!e || !r) return 0;
    r->token = hxml_get_dup_attr(s, e, "token");
    r->Name = hxml_get_dup_str(s, e, "Name");
    TiXmlElement *c = hxml_get_element(e, "Configurations");
    if (!c) {
        ZKLOG("media2 profile %s without Configurations\n", r->token ? r->token : "");
        if (s) s->error = -1;
        return -1;
    }
    r->Configurations = soap_new_rec<ns1__ConfigurationSet>(s);
    if (!r->Configurations) return 0;
    ns1__ConfigurationSet *set = r->Configurations;
    set->VideoSource = source_conf(s, hxml_get_element(c, "VideoSource"));
    set->AudioSource = source_conf(s, hxml_get_element(c, "AudioSource"));
    if (TiXmlElement *v = hxml_get_element(c, "VideoEncoder")) {
        set->VideoEncoder = soap_new_rec<tt__VideoEncoder2Configuration>(s);
        hxml_get_dup_VideoEncoder2Configurations(s, v, set->VideoEncoder);
    }
    if (TiXmlElement *a = hxml_get_element(c, "AudioEncoder")) {
        set->AudioEncoder = soap_new_rec<tt__AudioEncoder2Configuration>(s);
        if (auto *ae = set->AudioEncoder) {
            ae->token = hxml_get_dup_attr(s, a, "token");
            ae->Name = hxml_get_dup_str(s, a, "Name");
            ae->UseCount = hxml_get_int(a, "UseCount");
            ae->Encoding = hxml_get_dup_str(s, a, "Encoding");
            ae->Bitrate = hxml_get_int(a, "Bitrate");
            ae->SampleRate = hxml_get_int(a, "SampleRate");
            ae->Multicast = hxml_get_dup_MulticastConfiguration(s, hxml_get_element(a, "Multicast"));
        }
    }
    set->Analytics = conf_ref(s, hxml_get_element(c, "Analytics"));
    return 0;
}

int hxml_get_VideoSource(soap *s, TiXmlElement *e, tt__VideoSource *r)
{
    if (!e || !r) return 0;
    r->token = hxml_get_dup_attr(s, e, "token");
    r->Framerate = hxml_get_float(e, "Framerate");
    TiXmlElement *res = hxml_get_element(e, "Resolution");
    if (!res) {
        ZKLOG("video source %s without Resolution\n", r->token ? r->token : "");
        if (s) s->error = -1;
        return -1;
    }
    r->Resolution = hxml_get_dup_VideoResolution(s, res);
    return 0;
}

int hxml_get_Analytics_Config(soap *s, TiXmlElement *e, tt__Config *r)
{
    if (!e || !r) return 0;
    r->Name = hxml_get_dup_attr(s, e, "Name");
    r->Type = hxml_get_dup_attr(s, e, "Type");
    TiXmlElement *p = hxml_get_element(e, "Parameters");
    if (!p) return 0;
    r->Parameters = soap_new_rec<tt__ItemList>(s);
    if (!r->Parameters) return 0;
    tt__ItemList *l = r->Parameters;
    l->SimpleItem = hxml_read_array<tt__SimpleItem>(s, hxml_get_element(p, "SimpleItem"), "SimpleItem",
                                                     &l->__sizeSimpleItem, [s](TiXmlElement *it, tt__SimpleItem *si) {
                                                         si->Name = hxml_get_dup_attr(s, it, "Name");
                                                         si->Value = hxml_get_dup_attr(s, it, "Value");
                                                     });
    l->ElementItem = hxml_read_array<tt__ElementItem>(s, hxml_get_element(p, "ElementItem"), "ElementItem",
                                                       &l->__sizeElementItem,
                                                       [s](TiXmlElement *it, tt__ElementItem *ei) {
                                                           ei->Name = hxml_get_dup_attr(s, it, "Name");
                                                       });
    return 0;
}

char *hxml_itoa(int v, char *buf, size_t size)
{
    snprintf(buf, size, "%d", v);
    return buf;
}

char *hxml_float_to_str(float v, char *buf, size_t size)
{
    snprintf(buf, size, "%f", static_cast<double>(v));
    return buf;
}

char *hxml_duration_to_str(int64_t seconds, char *buf, size_t size)
{
    snprintf(buf, size, "PT%" PRId64 "S", seconds);
    return buf;
}

const char *hxml_bool_to_str(int v) { return v ? "true" : "false"; }
const char *hxml_Duplex_to_str(int v) { return v == 1 ? "Half" : "Full"; }

const char *hxml_VideoEncoding_to_str(int v)
{
    switch (v) {
    case 0: return "JPEG";
    case 1: return "MPEG4";
    case 3: return "H265";
    default: return "H264";
    }
}

const char *hxml_H264Profile_to_str(int v)
{
    switch (v) {
    case 1: return "Main";
    case 2: return "Extended";
    case 3: return "High";
    default: return "Baseline";
    }
}

const char *hxml_IPType_to_str(int v) { return v == 1 ? "IPv6" : "IPv4"; }

const char *hxml_OSDType_to_str(int v)
{
    switch (v) {
    case 1: return "Image";
    case 2: return "Extended";
    default: return "Text";
    }
}

const char *hxml_TransportProtocol_to_str(int v)
{
    switch (v) {
    case 0: return "UDP";
    case 1: return "TCP";
    case 3: return "HTTP";
    default: return "RTSP";
    }
}
