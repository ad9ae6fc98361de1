/*
 * Turns received bytes into checked libosip2 messages and messages back into text, and makes the
 * random identifiers that go into them. On the way in, ParseMessage measures the text with
 * FindFraming, tries ReadPlain, falls back to ParseWithLibrary, and puts the result of either
 * through the same checks. On the way out, WireText tries WritePlainText and falls back to ToText.
 * The accessors only look up parts of a message and give "" or 0 for a missing one. The
 * process-wide state is the once flag of InitParser and the fork counter that tells each thread's
 * random pool to start afresh.
 */
#include "stack/sip_message.h"

#include "stack/sip_plain_reader.h"
#include "stack/sip_text_parts.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <osipparser2/osip_port.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace sip::stack {

void InitParser()
{
    // Concurrent first callers wait here until parser_init has finished, so the parsing functions
    // can each call InitParser themselves and later calls cost next to nothing.
    static std::once_flag once;
    std::call_once(once, [] {
        parser_init();
        // The parser's own trace would write a line per malformed datagram to
        // standard error; the stack counts what it drops instead.
        osip_trace_initialize_func(END_TRACE_LEVEL, [](const char *, int, osip_trace_level_t, const char *, va_list) {});
        // The levels are an enum, which C++ does not increment, hence the int counter and the
        // cast.
        for (int level = 0; level < END_TRACE_LEVEL; ++level) osip_trace_disable_level((osip_trace_level_t)level);
    });
}

namespace {

// Finds "\r\n\r\n" (or a bare "\n\n", which some devices send) within
// [0, limit); returns the length of the header block including it, 0 when
// not found.  Only the line ends are looked at (memchr finds them).
size_t header_end(const char *data, size_t limit)
{
    const char *p = data, *end = data + limit;
    // Searching only up to the last byte but one keeps data[i + 1] below within limit.
    while (p + 1 < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p - 1)));
        if (!nl) return 0;
        // In "A: b\r\n\r\n" the first line feed is at index 5, followed by '\r' at 6 and '\n' at
        // 7, so the result is 5 + 3 = 8, the whole text.
        size_t i = (size_t)(nl - data);
        if (data[i + 1] == '\n') return i + 2;
        if (i + 2 < limit && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
        p = nl + 1;
    }
    return 0;
}

// Whether the header name [name, name + len) is Content-Length or its
// compact form, in any case.
bool is_length_name(const char *name, size_t len)
{
    // The length is compared first because the name is a slice of the input without a NUL;
    // strncasecmp then reads exactly its 14 bytes.
    return (len == 1 && (name[0] == 'l' || name[0] == 'L')) ||
           (len == 14 && strncasecmp(name, "content-length", 14) == 0);
}

}  // namespace

int FindFraming(const char *data, size_t len, size_t cap, Framing &out)
{
    // Bytes beyond cap are never searched, so a header block that closes only after cap counts as
    // unclosed.
    size_t limit = len < cap ? len : cap;
    size_t hdr = header_end(data, limit);
    // Once cap bytes are there, more input cannot help and the answer is -1; below that the caller
    // may read on. ParseMessage passes its len as cap, so for it an unclosed block is -1 and never
    // 0.
    if (hdr == 0) return len >= cap ? -1 : 0;
    // Drops what an earlier call left in out. A later -1 can still leave it partly filled, so its
    // values count only after a result of 1.
    out = Framing{};
    out.header_bytes = hdr;
    // Walk the header lines (the start line holds no colon we care about);
    // only a line that starts as one of the two names can hold the length.
    size_t pos = 0;
    bool first = true;
    while (pos < hdr) {
        const char *nl = static_cast<const char *>(memchr(data + pos, '\n', hdr - pos));
        size_t eol = nl ? (size_t)(nl - data) : hdr;
        size_t line_end = eol;
        // With the '\r' taken off, lines ending in "\r\n" and in a bare "\n" are measured alike.
        if (line_end > pos && data[line_end - 1] == '\r') --line_end;
        const char c0 = data[pos];
        if (!first && line_end > pos && (c0 == 'c' || c0 == 'C' || c0 == 'l' || c0 == 'L')) {
            const char *colon = static_cast<const char *>(memchr(data + pos, ':', line_end - pos));
            if (colon) {
                // Blanks before the colon do not belong to the name: "Content-Length : 5" is
                // recognised too, as otherwise its body would be taken as absent.
                size_t name_end = (size_t)(colon - data);
                while (name_end > pos && (data[name_end - 1] == ' ' || data[name_end - 1] == '\t')) --name_end;
                if (is_length_name(data + pos, name_end - pos)) {
                    // Two equal values are refused as well, and so is one long form together with
                    // one compact form.
                    if (out.has_length) return -1;  // two lengths: no safe reading
                    size_t v = (size_t)(colon - data) + 1;
                    while (v < line_end && (data[v] == ' ' || data[v] == '\t')) ++v;
                    size_t digits = 0;
                    uint64_t n = 0;
                    while (v < line_end && isdigit((unsigned char)data[v])) {
                        n = n * 10 + (uint64_t)(data[v] - '0');
                        // Leading zeros count as digits here. At most nine digits are accepted, so
                        // n stays below 1000000000 and neither the multiplication nor the cast to
                        // size_t can overflow.
                        if (++digits > 9) return -1;
                        ++v;
                    }
                    while (v < line_end && (data[v] == ' ' || data[v] == '\t')) ++v;
                    // An empty value has no digits, and text after the number, as in "12;x" or "12
                    // 3", leaves v short of line_end.
                    if (digits == 0 || v != line_end) return -1;
                    out.has_length = true;
                    out.body_bytes = (size_t)n;
                }
            }
        }
        first = false;
        pos = eol + 1;
    }
    // Without a Content-Length the body counts as 0 bytes here. With cap equal to len, a body
    // announced longer than the datagram is refused at this point.
    if (out.header_bytes + out.body_bytes > cap) return -1;
    return 1;
}

MessagePtr ReadPlain(const char *data, size_t len)
{
    InitParser();
    osip_message_t *raw = nullptr;
    if (osip_message_init(&raw) != 0) return nullptr;
    // Ownership passes to m before anything is read, so a message left half filled by a refusal is
    // freed on return.
    MessagePtr m(raw);
    if (!ReadPlainMessage(raw, data, len)) return nullptr;
    return m;
}

MessagePtr ParseWithLibrary(const char *data, size_t len)
{
    InitParser();
    osip_message_t *raw = nullptr;
    if (osip_message_init(&raw) != 0) return nullptr;
    MessagePtr m(raw);
    if (osip_message_parse(raw, data, len) != 0) return nullptr;
    return m;
}

MessagePtr ParseMessage(const char *data, size_t len)
{
    InitParser();
    if (!data || len < 12) return nullptr;
    Framing f;
    if (FindFraming(data, len, len, f) != 1) {
        // A datagram whose header block is not closed by an empty line is
        // not a SIP message we can frame.
        return nullptr;
    }
    // Header parts are handled as C strings from here on, and a NUL would cut one short unnoticed.
    // The body is not searched, because it travels with its length.
    if (memchr(data, '\0', f.header_bytes)) return nullptr;
    // With a header block of 300 bytes and a Content-Length of 80, a 400-byte datagram is read as
    // 380 bytes and the last 20 are ignored. Without a Content-Length the whole datagram is handed
    // on.
    size_t total = len;
    if (f.has_length) {
        if (f.header_bytes + f.body_bytes > len) return nullptr;
        total = f.header_bytes + f.body_bytes;
    }
    MessagePtr m = ReadPlain(data, total);
    // The message ReadPlain gave up on is already freed; the library starts over with a new one on
    // the same bytes.
    if (!m) m = ParseWithLibrary(data, total);
    if (!m) return nullptr;
    osip_message_t *raw = m.get();
    // Neither reader insists on all the parts tested from here on, so the tests apply to both
    // results. Case is ignored here but not in WritePlainText, so a message with "sip/2.0" is
    // written by ToText.
    if (!raw->sip_version || strcasecmp(raw->sip_version, "SIP/2.0") != 0) return nullptr;
    if (osip_list_size(&raw->vias) < 1 || !raw->from || !raw->to || !raw->from->url || !raw->to->url ||
        !raw->call_id || !raw->cseq ||
        !raw->cseq->method || !raw->cseq->number || !raw->call_id->number)
        return nullptr;
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&raw->vias, 0));
    // Position 0 is the topmost Via, the one TopBranch and TopViaSentBy read; the Vias below it
    // are not checked.
    if (!via || !via->host || !via->protocol || !via->version || strcmp(via->version, "2.0") != 0) return nullptr;
    if (MSG_IS_REQUEST(raw)) {
        if (!raw->sip_method || !raw->req_uri || !raw->req_uri->host) return nullptr;
        if (strcmp(raw->sip_method, raw->cseq->method) != 0) {
            // ACK and CANCEL carry the INVITE's number with their own method.
            return nullptr;
        }
    } else {
        if (raw->status_code < 100 || raw->status_code > 699) return nullptr;
    }
    for (const char *p = raw->cseq->number; *p; ++p)
        if (!isdigit((unsigned char)*p)) return nullptr;
    // Ten digits always fit strtoull, so the next test sees the true value: 4294967295 passes and
    // 4294967296 does not. CSeqNumber relies on this when it narrows to 32 bits.
    if (strlen(raw->cseq->number) > 10) return nullptr;
    if (strtoull(raw->cseq->number, nullptr, 10) > 0xffffffffULL) return nullptr;
    return m;
}

std::string ToText(osip_message_t *m)
{
    if (!m) return {};
    // libosip2 may hand back the text it kept from before; the mark makes it print the fields as
    // they are now.
    osip_message_force_update(m);
    char *buf = nullptr;
    size_t n = 0;
    if (osip_message_to_str(m, &buf, &n) != 0 || !buf) return {};
    // Built from the returned length, since a body may contain NUL bytes.
    std::string out(buf, n);
    osip_free(buf);
    return out;
}

namespace {

using namespace text;

// A negative size, the library's error result, counts as empty too.
bool none(const osip_list_t &l) { return osip_list_size(&l) <= 0; }

// From, To or Contact: the header's line.
bool write_name_addr(const char *name, const osip_from_t *h, std::string &o)
{
    // The name is already in o when PutNameAddr refuses, so after false o holds a broken line;
    // WritePlainText throws its buffer away then.
    o += name;
    o += ": ";
    if (!PutNameAddr(o, h)) return false;
    o += "\r\n";
    return true;
}

bool write_plain(const osip_message_t *m, std::string &o)
{
    // Each part tested here has no code below that writes it, so removing a test would silently
    // drop that header from the sent text. The content_length field is not tested, because its
    // line is made anew from the body.
    if (!none(m->accepts) || !none(m->accept_encodings) || !none(m->accept_languages) || !none(m->alert_infos) ||
        !none(m->allows) || !none(m->authentication_infos) || !none(m->authorizations) || !none(m->call_infos) ||
        !none(m->content_encodings) || !none(m->error_infos) || !none(m->proxy_authenticates) ||
        !none(m->proxy_authentication_infos) || !none(m->proxy_authorizations) || !none(m->record_routes) ||
        !none(m->routes) || !none(m->www_authenticates) || m->mime_version || osip_list_size(&m->bodies) > 1)
        return false;
    if (!m->sip_version || strcmp(m->sip_version, "SIP/2.0") != 0) return false;
    if (m->sip_method) {
        if (!Put(o, m->sip_method, kWord)) return false;
        o += ' ';
        if (!PutUri(o, m->req_uri)) return false;
        o += " SIP/2.0\r\n";
    } else {
        if (m->status_code < 100 || m->status_code > 699) return false;
        o += "SIP/2.0 ";
        PutNumber(o, (size_t)m->status_code);
        o += ' ';
        if (!Put(o, m->reason_phrase, kValue)) return false;
        o += "\r\n";
    }
    // The lines follow in the order ToText gives them, and the two texts are meant to be equal
    // byte for byte, so no block below can be moved on its own.
    if (none(m->vias)) return false;
    for (int i = 0; i < osip_list_size(&m->vias); ++i)
        if (!PutVia(o, static_cast<const osip_via_t *>(osip_list_get(&m->vias, i)), 0)) return false;
    if (!write_name_addr("From", m->from, o) || !write_name_addr("To", m->to, o)) return false;
    if (!PutCallId(o, m->call_id) || !PutCSeq(o, m->cseq)) return false;
    for (int i = 0; i < osip_list_size(&m->contacts); ++i)
        if (!write_name_addr("Contact", static_cast<const osip_contact_t *>(osip_list_get(&m->contacts, i)), o))
            return false;
    if (const osip_content_type_t *ct = m->content_type) {
        if (!none(ct->gen_params)) return false;
        o += "Content-Type: ";
        if (!Put(o, ct->type, kToken)) return false;
        o += '/';
        if (!Put(o, ct->subtype, kToken)) return false;
        o += "\r\n";
    }
    for (int i = 0; i < osip_list_size(&m->headers); ++i) {
        auto *h = static_cast<const osip_header_t *>(osip_list_get(&m->headers, i));
        if (!h) return false;
        // libosip2 keeps a parsed header's name in lower case and writes
        // its first letter in upper case.
        size_t at = o.size();
        if (!Put(o, h->hname, kWord)) return false;
        // Only the first letter changes: "x-my-name" goes out as "X-my-name".
        if (o[at] >= 'a' && o[at] <= 'z') o[at] = (char)(o[at] - 'a' + 'A');
        o += ": ";
        if (!Put(o, h->hvalue, kValue)) return false;
        o += "\r\n";
    }
    const osip_body_t *b = static_cast<const osip_body_t *>(osip_list_get(&m->bodies, 0));
    // A body with a type or headers of its own is a MIME part, and those lines have no place in
    // this layout.
    if (b && (!b->body || b->content_type || (b->headers && !none(*b->headers)))) return false;
    // libosip2 writes a body's length right-aligned in five places, and
    // "0" when there is none.
    size_t len = b ? b->length : 0;
    // 99999 is the largest length that fits the five places; a longer body goes to the library's
    // writer.
    if (len > 99999) return false;
    o += "Content-Length: ";
    PutNumber(o, len, b ? 5 : 0);
    o += "\r\n\r\n";
    // Appended by length, not as a C string, so NUL bytes in the body are kept.
    if (b) o.append(b->body, len);
    return true;
}

}  // namespace

bool WritePlainText(const osip_message_t *m, std::string *out)
{
    if (!m || !out) return false;
    // The text grows in a local string and is moved out only when complete, so WireText can go on
    // to ToText after a refusal at any point.
    std::string o;
    o.reserve(512 + (osip_list_size(&m->bodies) > 0
                         ? static_cast<const osip_body_t *>(osip_list_get(&m->bodies, 0))->length
                         : 0));
    if (!write_plain(m, o)) return false;
    *out = std::move(o);
    return true;
}

std::string UriText(const osip_uri_t *u)
{
    if (!u) return "";
    std::string out;
    // A refusal may leave part of a URI in out; that is harmless, as the assignment below replaces
    // it and the failure path returns a fresh "".
    if (text::PutUri(out, u)) return out;
    char *s = nullptr;
    if (osip_uri_to_str(u, &s) != 0 || !s) return "";
    out = s;
    osip_free(s);
    return out;
}

std::string WireText(osip_message_t *m)
{
    std::string out;
    // The fallback is why m is not const: ToText marks the message as changed.
    if (WritePlainText(m, &out)) return out;
    return ToText(m);
}

MessagePtr Clone(const osip_message_t *m)
{
    if (!m) return nullptr;
    osip_message_t *c = nullptr;
    // The copy is a full one with an owner of its own, so it can be edited while others still read
    // the original.
    if (osip_message_clone(m, &c) != 0) return nullptr;
    return MessagePtr(c);
}

std::string Method(const osip_message_t *m)
{
    // For an answer this is ""; CSeqMethod tells which method the answer belongs to.
    return (m && MSG_IS_REQUEST(m) && m->sip_method) ? m->sip_method : "";
}

std::string CSeqMethod(const osip_message_t *m)
{
    return (m && m->cseq && m->cseq->method) ? m->cseq->method : "";
}

uint32_t CSeqNumber(const osip_message_t *m)
{
    if (!m || !m->cseq || !m->cseq->number) return 0;
    // A missing CSeq and the number 0 give the same result, so a caller who must tell them apart
    // has to look at the message.
    return (uint32_t)strtoul(m->cseq->number, nullptr, 10);
}

std::string CallId(const osip_message_t *m)
{
    if (!m || !m->call_id || !m->call_id->number) return "";
    std::string s = m->call_id->number;
    if (m->call_id->host) s += std::string("@") + m->call_id->host;
    return s;
}

namespace {
std::string tag_of(osip_from_t *h)
{
    if (!h) return "";
    osip_generic_param_t *p = nullptr;
    // osip_from_get_tag, without its string literal as char *.
    osip_generic_param_get_byname(&h->gen_params, const_cast<char *>("tag"), &p);
    // A tag without a value reads the same as no tag.
    return (p && p->gvalue) ? p->gvalue : "";
}
}  // namespace

std::string FromTag(const osip_message_t *m) { return m ? tag_of(m->from) : ""; }
std::string ToTag(const osip_message_t *m) { return m ? tag_of(m->to) : ""; }

std::string FromUser(const osip_message_t *m)
{
    return (m && m->from && m->from->url && m->from->url->username) ? m->from->url->username : "";
}

std::string ToUser(const osip_message_t *m)
{
    return (m && m->to && m->to->url && m->to->url->username) ? m->to->url->username : "";
}

std::string TopBranch(const osip_message_t *m)
{
    if (!m) return "";
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&m->vias, 0));
    if (!via) return "";
    osip_generic_param_t *br = nullptr;
    osip_via_param_get_byname(via, const_cast<char *>("branch"), &br);
    return (br && br->gvalue) ? br->gvalue : "";
}

std::string TopViaSentBy(const osip_message_t *m)
{
    if (!m) return "";
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&m->vias, 0));
    if (!via || !via->host) return "";
    // The default port is filled in so that "h" and "h:5060" give the same text when compared.
    return std::string(via->host) + ":" + (via->port ? via->port : "5060");
}

std::string HeaderValue(const osip_message_t *m, const char *lower_name)
{
    if (!m) return "";
    osip_header_t *h = nullptr;
    // Takes the first header of that name in the general list. Headers with fields of their own,
    // such as From or Via, are not in that list and give "".
    osip_message_header_get_byname(m, lower_name, 0, &h);
    return (h && h->hvalue) ? h->hvalue : "";
}

bool IsKeepaliveBody(std::string_view body)
{
    // A plain text search, not an XML reader: the first "<CmdType>", spelled exactly so, decides.
    // "<CmdType> Keepalive </CmdType>" passes, "keepalive" does not.
    static constexpr std::string_view open = "<CmdType>", close = "</CmdType>";
    size_t p = body.find(open);
    if (p == std::string_view::npos) return false;
    std::string_view rest = body.substr(p + open.size());
    size_t e = rest.find(close);
    if (e == std::string_view::npos) return false;
    std::string_view v = rest.substr(0, e);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v == "Keepalive";
}

bool IsRegistrationOrKeepalive(const osip_message_t *m)
{
    if (!m || !MSG_IS_REQUEST(m) || !m->sip_method) return false;
    // A REGISTER needs no look at its body; of the other methods only MESSAGE gets as far as the
    // body.
    if (strcmp(m->sip_method, "REGISTER") == 0) return true;
    if (strcmp(m->sip_method, "MESSAGE") != 0) return false;
    osip_body_t *b = nullptr;
    osip_message_get_body(m, 0, &b);
    if (!b || !b->body || b->length == 0) return false;
    return IsKeepaliveBody(std::string_view(b->body, b->length));
}

namespace {

// Branches, tags and Call-IDs take a few CSPRNG bytes each, many per
// message: every thread draws them from its own pool, filled from the
// CSPRNG in one call per 4 KiB, and each byte is handed out once.  A forked
// child must not repeat its parent's bytes, so a fork empties every pool.
std::atomic<uint64_t> g_randomGeneration{0};

// Belongs to a single thread, so it needs no lock; only the generation counter is shared.
struct RandomPool {
    unsigned char bytes[4096];
    // Index of the next byte to hand out. The full size means nothing is left, so a new pool fills
    // itself on first use.
    size_t used = sizeof bytes;
    uint64_t generation = 0;

    void take(unsigned char *out, size_t n)
    {
        // Relaxed order is enough: the counter guards no other data, and in a forked child the
        // handler runs on the very thread that goes on there.
        uint64_t g = g_randomGeneration.load(std::memory_order_relaxed);
        if (g != generation) {
            generation = g;
            used = sizeof bytes;
        }
        while (n > 0) {
            if (used == sizeof bytes) {
                // On failure used stays at the full size, so a later call tries to fill the pool
                // again and never hands out stale bytes.
                if (RAND_bytes(bytes, (int)sizeof bytes) != 1) {
                    // No randomness means no unguessable branch or tag; the
                    // stack must not go on with predictable ones.
                    throw std::runtime_error("no random bytes");
                }
                used = 0;
            }
            // With 10 bytes left and 16 wanted, the first round copies 10, the second refills and
            // copies 6.
            size_t k = std::min(n, sizeof bytes - used);
            memcpy(out, bytes + used, k);
            // Wiped through OpenSSL because a plain memset of bytes not read again may be
            // optimised away.
            OPENSSL_cleanse(bytes + used, k);
            used += k;
            out += k;
            n -= k;
        }
    }
};

// Runs in the child right after the fork, where little else is allowed than an atomic step; each
// pool notices the new number at its next take.
void forget_random_pools() { g_randomGeneration.fetch_add(1, std::memory_order_relaxed); }

RandomPool &thread_pool()
{
    // The static registers the handler once per process, before the first pool is used; a child
    // inherits the registration for forks of its own.
    static const bool atfork = (pthread_atfork(nullptr, nullptr, forget_random_pools), true);
    (void)atfork;
    thread_local RandomPool pool;
    return pool;
}

}  // namespace

std::string RandomHex(size_t bytes)
{
    RandomPool &pool = thread_pool();
    unsigned char raw[64];
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    while (bytes > 0) {
        size_t k = std::min(bytes, sizeof raw);
        pool.take(raw, k);
        for (size_t i = 0; i < k; ++i) {
            // High half first: the byte 0xa7 becomes "a7".
            out += hex[raw[i] >> 4];
            out += hex[raw[i] & 15];
        }
        bytes -= k;
    }
    OPENSSL_cleanse(raw, sizeof raw);
    return out;
}

std::string RandomAlnum(size_t n)
{
    RandomPool &pool = thread_pool();
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ123456789";
    // Without the closing NUL there are 26 + 26 + 9 = 61 characters. kLimit is then 256 - 12 =
    // 244, and bytes 244 to 255 are dropped; kept, they would favour the first 12 letters.
    constexpr unsigned kSize = sizeof alphabet - 1;
    // Bytes at or above the last whole multiple of the alphabet are drawn
    // again, so that every character is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kSize;
    unsigned char raw[64];
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        // Asks for more than is missing, so that one round is usually enough despite dropped
        // bytes: 10 missing characters draw 24 bytes. Bytes left over are discarded.
        size_t k = std::min(sizeof raw, (n - out.size()) * 2 + 4);
        pool.take(raw, k);
        for (size_t i = 0; i < k && out.size() < n; ++i)
            if (raw[i] < kLimit) out += alphabet[raw[i] % kSize];
    }
    OPENSSL_cleanse(raw, sizeof raw);
    return out;
}

// The fixed prefix is the mark by which SIP peers know that the branch alone identifies the
// transaction.
std::string NewBranch() { return "z9hG4bK" + RandomHex(16); }
// Eight bytes give 16 hex digits, 64 random bits.
std::string NewTag() { return RandomHex(8); }
std::string NewCallIdNumber() { return RandomHex(16); }

}  // namespace sip::stack
