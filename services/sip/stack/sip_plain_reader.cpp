/*
 * Reads SIP text of simple, common shapes straight into libosip2's structures without running the
 * library's parser. ReadPlainMessage cuts the input at each CR LF, gives the first line to
 * read_start_line and the others to read_header, which picks a reader by header name, and takes
 * what follows the empty line as the body. The readers split spans of the input, check the bytes
 * of each part against a class and copy the parts into the message. False means "not one of the
 * plain shapes", not "malformed": the message is then half filled and has to be freed, and the
 * bytes can still go to the library.
 */
#include "stack/sip_plain_reader.h"

#include "stack/sip_text_parts.h"

#include <osipparser2/osip_port.h>

#include <cstring>
#include <string_view>
#include <strings.h>

namespace sip::stack {

namespace {

using text::kByteClasses;
using text::kDigit;
using text::kPlain;
using text::kValue;

// A stretch of the input, [p, e).
struct Span {
    // Points into the caller's buffer and owns nothing, so a span must not outlive the input.
    const char *p = nullptr;
    // One past the last byte; two null pointers make an empty span as well.
    const char *e = nullptr;
    size_t size() const { return (size_t)(e - p); }
    bool empty() const { return p == e; }
};

// A byte passes when it has at least one of the bits in cls. An empty span fails, and that is how
// the readers refuse a missing name, value or host.
bool all_of(Span s, unsigned cls)
{
    if (s.empty()) return false;
    // The cast to unsigned char matters: a byte above 127 would otherwise index the table with a
    // negative number where char is signed.
    for (const char *c = s.p; c < s.e; ++c)
        if (!(kByteClasses.of[(unsigned char)*c] & cls)) return false;
    return true;
}

// Letters, digits, "-", ".", "_", "~" and "+": the types of a Content-Type.
bool is_media_word(Span s)
{
    // The extra '+' lets through subtypes such as "soap+xml".
    if (s.empty()) return false;
    for (const char *c = s.p; c < s.e; ++c)
        if (!(kByteClasses.of[(unsigned char)*c] & kPlain) && *c != '+') return false;
    return true;
}

bool is_upper_word(Span s)
{
    // Methods with digits, hyphens or lower-case letters are left to the library.
    if (s.empty()) return false;
    for (const char *c = s.p; c < s.e; ++c)
        if (*c < 'A' || *c > 'Z') return false;
    return true;
}

// Comparing the sizes first keeps memcmp within the span.
bool equals(Span s, std::string_view lit) { return s.size() == lit.size() && memcmp(s.p, lit.data(), lit.size()) == 0; }

const char *find(Span s, char c)
{
    // memchr may not be given a null pointer even for zero bytes, hence the test for an empty
    // span.
    return s.empty() ? nullptr : static_cast<const char *>(memchr(s.p, c, s.size()));
}

// A copy in the library's allocator, as its parser makes them.
char *dup(Span s)
{
    // The library releases these fields with its own free function, so they have to come from its
    // allocator. The extra byte holds the NUL.
    char *out = static_cast<char *>(osip_malloc(s.size() + 1));
    if (!out) return nullptr;
    memcpy(out, s.p, s.size());
    out[s.size()] = '\0';
    return out;
}

bool set(char *&field, Span s)
{
    // Overwrites without freeing, so the field must still be null; the callers work on new objects
    // or test for a repeat first.
    field = dup(s);
    return field != nullptr;
}

// ";name" or ";name=value" parameters filling [s.p, s.e) whole, each name
// and value of plain characters.
bool read_params(Span s, osip_list_t *list)
{
    const char *p = s.p;
    // Each round starts on a ';' and an empty span is a valid empty list. ";rport;branch=x" gives
    // rport with a null value and branch with "x", while ";;" and ";a=" are declined for an empty
    // name or value.
    while (p < s.e) {
        if (*p != ';') return false;
        ++p;
        Span rest{p, s.e};
        const char *semi = find(rest, ';');
        Span one{p, semi ? semi : s.e};
        const char *eq = find(one, '=');
        Span name{p, eq ? eq : one.e};
        if (!all_of(name, kPlain)) return false;
        auto *param = static_cast<osip_generic_param_t *>(osip_malloc(sizeof(osip_generic_param_t)));
        if (!param) return false;
        // osip_malloc does not clear memory, and both pointers are looked at when the list is
        // freed, so they are set before the parameter joins it.
        param->gname = nullptr;
        param->gvalue = nullptr;
        // From here on the list owns the parameter, and a refusal below needs no cleanup; only a
        // failed add leaves it to be freed here.
        if (osip_list_add(list, param, -1) < 0) {
            osip_free(param);
            return false;
        }
        if (!set(param->gname, name)) return false;
        if (eq) {
            Span value{eq + 1, one.e};
            if (!all_of(value, kPlain) || !set(param->gvalue, value)) return false;
        }
        p = one.e;
    }
    return true;
}

// "host" or "host:port" (a port of 1 to 5 digits).
bool read_host_port(Span s, char *&host, char *&port)
{
    // Splitting at the first colon also turns away IPv6 hosts: "[::1]" leaves ":1]" as the port,
    // which is not all digits.
    const char *colon = find(s, ':');
    Span h{s.p, colon ? colon : s.e};
    if (!all_of(h, text::kWord) || !set(host, h)) return false;
    if (!colon) return true;
    Span pt{colon + 1, s.e};
    if (pt.size() > 5 || !all_of(pt, kDigit)) return false;
    return set(port, pt);
}

// "sip:user@host:port;params" or the same with sips (the user optional).
bool read_uri(Span s, osip_uri_t **out)
{
    const char *colon = find(s, ':');
    if (!colon) return false;
    Span scheme{s.p, colon};
    // Only lower-case schemes are taken; "SIP:" goes to the library.
    if (!equals(scheme, "sip") && !equals(scheme, "sips")) return false;
    osip_uri_t *u = nullptr;
    // The new URI is stored in *out before it is filled, so whoever owns that field frees it after
    // a refusal too.
    if (osip_uri_init(&u) != 0) return false;
    *out = u;
    if (!set(u->scheme, scheme)) return false;
    Span rest{colon + 1, s.e};
    // The address ends at the first ';'. "sip:u@h:5070;x=1" splits into "u@h:5070" and ";x=1", and
    // the first part into user "u", host "h" and port "5070".
    const char *semi = find(rest, ';');
    Span address{rest.p, semi ? semi : rest.e};
    if (const char *at = find(address, '@')) {
        Span user{address.p, at};
        if (!all_of(user, kPlain) || !set(u->username, user)) return false;
        // Only the start moves; address.e still marks where the parameters begin, as the last step
        // needs.
        address.p = at + 1;
    }
    if (!read_host_port(address, u->host, u->port)) return false;
    return read_params(Span{address.e, rest.e}, &u->url_params);
}

// "<uri>;params": From, To and Contact.
bool read_name_addr(Span s, osip_from_t **out)
{
    // A display name comes before the bracket, so headers with one are declined here.
    if (s.empty() || *s.p != '<') return false;
    Span inner{s.p + 1, s.e};
    const char *close = find(inner, '>');
    // The library refuses the shortest URIs in brackets ("<sip:a>"); ours
    // are never near that.
    if (!close || close - inner.p < 8) return false;
    osip_from_t *f = nullptr;
    if (osip_from_init(&f) != 0) return false;
    *out = f;
    // The bracket decides where a parameter belongs: in "<sip:ab@h;x=1>;tag=2" x goes to the URI
    // and tag to the header. Anything but a ';' right after the '>' is declined.
    return read_uri(Span{inner.p, close}, &f->url) && read_params(Span{close + 1, s.e}, &f->gen_params);
}

// "SIP/2.0/UDP host:port;params".
bool read_via(Span s, osip_message_t *m)
{
    static constexpr char kHead[] = "SIP/2.0/";
    constexpr size_t kHeadLen = sizeof kHead - 1;
    if (s.size() <= kHeadLen || memcmp(s.p, kHead, kHeadLen) != 0) return false;
    Span rest{s.p + kHeadLen, s.e};
    const char *sp = find(rest, ' ');
    if (!sp) return false;
    Span protocol{rest.p, sp};
    if (!is_upper_word(protocol)) return false;
    Span sent{sp + 1, s.e};
    const char *semi = find(sent, ';');
    Span host_port{sent.p, semi ? semi : sent.e};
    osip_via_t *v = nullptr;
    if (osip_via_init(&v) != 0) return false;
    // Added before it is filled, so the message frees it after a refusal. The -1 appends, which
    // keeps the Vias in the order of their lines, with the topmost at position 0.
    if (osip_list_add(&m->vias, v, -1) < 0) {
        osip_via_free(v);
        return false;
    }
    // Bytes 4 to 6 of "SIP/2.0/" are the "2.0" that ParseMessage compares.
    return set(v->version, Span{s.p + 4, s.p + 7}) && set(v->protocol, protocol) &&
           read_host_port(host_port, v->host, v->port) && read_params(Span{host_port.e, sent.e}, &v->via_params);
}

// "number@host" or "number".
bool read_call_id(Span s, osip_message_t *m)
{
    // A second Call-ID is declined before the init call, which would replace the pointer and lose
    // the first one.
    if (m->call_id || osip_call_id_init(&m->call_id) != 0) return false;
    const char *at = find(s, '@');
    Span number{s.p, at ? at : s.e};
    if (!all_of(number, kPlain) || !set(m->call_id->number, number)) return false;
    // Without an '@' the host stays null, and CallId then returns the number alone; "a1@" is
    // declined for its empty host.
    if (!at) return true;
    Span host{at + 1, s.e};
    return all_of(host, kPlain) && set(m->call_id->host, host);
}

// "number METHOD".
bool read_cseq(Span s, osip_message_t *m)
{
    if (m->cseq) return false;
    const char *sp = find(s, ' ');
    if (!sp) return false;
    Span number{s.p, sp}, method{sp + 1, s.e};
    // Only the shape is checked here: ten digits can exceed 32 bits, and ParseMessage tests the
    // value afterwards.
    if (number.size() > 10 || !all_of(number, kDigit) || !is_upper_word(method)) return false;
    if (osip_cseq_init(&m->cseq) != 0) return false;
    return set(m->cseq->number, number) && set(m->cseq->method, method);
}

// "type/subtype" without parameters.
bool read_content_type(Span s, osip_message_t *m)
{
    if (m->content_type) return false;
    const char *slash = find(s, '/');
    if (!slash) return false;
    Span type{s.p, slash}, subtype{slash + 1, s.e};
    // A ';' is not a media word character, so a type with parameters such as "; charset=" is
    // declined here.
    if (!is_media_word(type) || !is_media_word(subtype)) return false;
    if (osip_content_type_init(&m->content_type) != 0) return false;
    return set(m->content_type->type, type) && set(m->content_type->subtype, subtype);
}

// Decimal digits without leading zeros (the framing has already read the
// same value as the body's length).
bool read_content_length(Span s, osip_message_t *m)
{
    // Nine digits is FindFraming's limit too. A lone "0" passes, while "007" is left to the
    // library although the framing accepts it.
    if (m->content_length || s.size() > 9 || !all_of(s, kDigit) || (s.size() > 1 && *s.p == '0')) return false;
    if (osip_content_length_init(&m->content_length) != 0) return false;
    return set(m->content_length->value, s);
}

// `Digest name="value", name=value, ...` with the parameters a device's
// digest answer carries; quoted values are kept with their quotes, as the
// library keeps them.
bool read_authorization(Span s, osip_message_t *m)
{
    static constexpr char kDigest[] = "Digest ";
    constexpr size_t kDigestLen = sizeof kDigest - 1;
    // The size has to exceed the prefix, so a bare "Digest " is declined.
    if (s.size() <= kDigestLen || memcmp(s.p, kDigest, kDigestLen) != 0) return false;
    osip_authorization_t *a = nullptr;
    if (osip_authorization_init(&a) != 0) return false;
    // Each Authorization line gets an entry of its own, so several of them are kept in order.
    if (osip_list_add(&m->authorizations, a, -1) < 0) {
        osip_authorization_free(a);
        return false;
    }
    // Leaves out the blank that ends the prefix; the type is stored as "Digest".
    if (!set(a->auth_type, Span{s.p, s.p + kDigestLen - 1})) return false;
    const char *p = s.p + kDigestLen;
    // One round per parameter. The loop succeeds only when a value ends exactly at the end of the
    // line; after a trailing comma the next round finds no '=' and declines.
    while (true) {
        Span rest{p, s.e};
        const char *eq = find(rest, '=');
        if (!eq) return false;
        Span name{p, eq};
        const char *v = eq + 1;
        const char *end;
        bool quoted = v < s.e && *v == '"';
        if (quoted) {
            const char *close = static_cast<const char *>(memchr(v + 1, '"', (size_t)(s.e - v - 1)));
            if (!close) return false;
            // The quotes stay part of the value: nonce="ab" is stored with four characters.
            // Jumping to the closing quote also means that a comma inside the quotes separates
            // nothing.
            end = close + 1;
            // With an escape in the text, the first '"' found might not be the closing one, so a
            // backslash declines the line.
            for (const char *c = v + 1; c < close; ++c)
                if (*c == '\\' || !(kByteClasses.of[(unsigned char)*c] & kValue) || *c == '\t') return false;
        } else {
            end = v;
            while (end < s.e && *end != ',') ++end;
            if (!all_of(Span{v, end}, kPlain)) return false;
        }
        Span value{v, end};
        char **field = nullptr;
        // Each known name is taken in one form only: algorithm, qop and nc bare, the others
        // quoted. A header with algorithm="MD5" is therefore declined.
        bool must_quote = true;
        if (equals(name, "username")) field = &a->username;
        else if (equals(name, "realm")) field = &a->realm;
        else if (equals(name, "nonce")) field = &a->nonce;
        else if (equals(name, "uri")) field = &a->uri;
        else if (equals(name, "response")) field = &a->response;
        else if (equals(name, "cnonce")) field = &a->cnonce;
        else if (equals(name, "opaque")) field = &a->opaque;
        else if (equals(name, "algorithm")) field = &a->algorithm, must_quote = false;
        else if (equals(name, "qop")) field = &a->message_qop, must_quote = false;
        else if (equals(name, "nc")) field = &a->nonce_count, must_quote = false;
        // Declines unknown names, repeated ones and the wrong form. The test of *field has to come
        // before set, which would overwrite and leak the first value.
        if (!field || *field || quoted != must_quote || !set(*field, value)) return false;
        if (end == s.e) return true;
        if (*end != ',') return false;
        p = end + 1;
        while (p < s.e && *p == ' ') ++p;
    }
}

// Whether `name` is `lower` in any case.
bool name_is(Span name, std::string_view lower)
{
    // Only the header's side is folded, so `lower` must really be in lower case. The folding
    // covers plain ASCII and does not depend on the locale.
    if (name.size() != lower.size()) return false;
    for (size_t i = 0; i < lower.size(); ++i) {
        char c = name.p[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Names of headers the library keeps in fields of their own (or reads in
// ways of its own), and the compact forms: those not read here are
// declined.
bool is_library_header(Span name)
{
    // A compact name such as "v" or "f" would otherwise land among the general headers, where
    // nothing looks for a Via or From.
    if (name.size() == 1) return true;
    // The entries must be in lower case for name_is. A name missing here is stored as a general
    // header, and where the library would have used a field of its own, the two readers no longer
    // give the same structure.
    static constexpr std::string_view kNames[] = {
        "accept", "accept-encoding", "accept-language", "alert-info", "allow", "authentication-info",
        "call-info", "content-encoding", "error-info", "mime-version", "proxy-authenticate",
        "proxy-authentication-info", "proxy-authorization", "record-route", "route", "www-authenticate",
        "content-disposition", "encryption", "hide", "organization", "priority", "response-key", "subject",
        "timestamp", "unsupported", "warning"};
    for (std::string_view n : kNames)
        if (name_is(name, n)) return true;
    return false;
}

// Any other header: its name in lower case and its value without the
// blanks around it.
bool read_other(Span name, Span value, osip_message_t *m)
{
    if (!all_of(name, text::kWord) || is_library_header(name)) return false;
    while (!value.empty() && (value.e[-1] == ' ' || value.e[-1] == '\t')) --value.e;
    // An empty value fails here as well, so a header with nothing after its colon goes to the
    // library.
    if (!all_of(value, kValue)) return false;
    // The library splits the values of many headers at their commas, and its
    // list of them grows with each release: a value with a comma is left to it.
    for (const char *c = value.p; c < value.e; ++c)
        if (*c == ',') return false;
    osip_header_t *h = nullptr;
    if (osip_header_init(&h) != 0) return false;
    if (osip_list_add(&m->headers, h, -1) < 0) {
        osip_header_free(h);
        return false;
    }
    if (!set(h->hname, name)) return false;
    // Lowered in the copy, as the input is const; ASCII only, like name_is.
    for (char *c = h->hname; *c; ++c)
        if (*c >= 'A' && *c <= 'Z') *c = (char)(*c - 'A' + 'a');
    return set(h->hvalue, value);
}

bool read_contact(Span value, osip_message_t *m)
{
    // Unlike the other list entries, a contact joins the message only once it is complete, so
    // until then it has to be freed here. read_name_addr can return false with c already set.
    osip_contact_t *c = nullptr;
    if (!read_name_addr(value, &c)) {
        if (c) osip_contact_free(c);
        return false;
    }
    if (osip_list_add(&m->contacts, c, -1) < 0) {
        osip_contact_free(c);
        return false;
    }
    return true;
}

// One header line.  Every byte of it is checked against the classes of
// the place it is in, so control bytes, bare line feeds and bytes outside
// ASCII never pass.
bool read_header(Span line, osip_message_t *m)
{
    const char *colon = find(line, ':');
    // A line without a name before its colon is not a header.
    if (!colon || colon == line.p) return false;
    Span name{line.p, colon};
    Span value{colon + 1, line.e};
    while (!value.empty() && (*value.p == ' ' || *value.p == '\t')) ++value.p;
    // The structured headers: exactly their text, no blanks after it.
    const bool structured = !value.empty() && value.e[-1] != ' ' && value.e[-1] != '\t';
    // The length picks the few names worth comparing. Once a name matches, the answer of its
    // reader is final: falling through to read_other would store a malformed or repeated To as a
    // general header instead of declining the message.
    switch (name.size()) {
    case 2:
        // The null test declines a second To; Via and Contact lines may repeat and have no such
        // test.
        if (name_is(name, "to")) return structured && !m->to && read_name_addr(value, &m->to);
        break;
    case 3:
        if (name_is(name, "via")) return structured && read_via(value, m);
        break;
    case 4:
        if (name_is(name, "from")) return structured && !m->from && read_name_addr(value, &m->from);
        if (name_is(name, "cseq")) return structured && read_cseq(value, m);
        break;
    case 7:
        if (name_is(name, "call-id")) return structured && read_call_id(value, m);
        if (name_is(name, "contact")) return structured && read_contact(value, m);
        break;
    case 12:
        if (name_is(name, "content-type")) return structured && read_content_type(value, m);
        break;
    case 13:
        if (name_is(name, "authorization")) return structured && read_authorization(value, m);
        break;
    case 14:
        if (name_is(name, "content-length")) return structured && read_content_length(value, m);
        break;
    default:
        break;
    }
    return read_other(name, value, m);
}

// "METHOD sip:... SIP/2.0" or "SIP/2.0 200 Reason".
bool read_start_line(Span line, osip_message_t *m)
{
    static constexpr char kVersion[] = "SIP/2.0";
    constexpr size_t kVersionLen = sizeof kVersion - 1;
    // The blank after the version is part of the test, so only a status line enters this branch.
    if (line.size() > kVersionLen && memcmp(line.p, kVersion, kVersionLen) == 0 && line.p[kVersionLen] == ' ') {
        Span rest{line.p + kVersionLen + 1, line.e};
        // Five bytes are the least: three digits, a blank and one byte of reason. An answer with
        // an empty reason is declined.
        if (rest.size() < 5 || rest.p[3] != ' ') return false;
        Span code{rest.p, rest.p + 3}, reason{rest.p + 4, rest.e};
        // Lets through 100 to 999; ParseMessage narrows this to 699.
        if (!all_of(code, kDigit) || *code.p == '0') return false;
        if (*reason.p == ' ' || *reason.p == '\t' || reason.e[-1] == ' ' || reason.e[-1] == '\t') return false;
        if (!all_of(reason, kValue)) return false;
        // "486" gives 400 + 80 + 6. A request never gets here, so its status code stays as the
        // message was initialised.
        m->status_code = (code.p[0] - '0') * 100 + (code.p[1] - '0') * 10 + (code.p[2] - '0');
        return set(m->sip_version, Span{line.p, line.p + kVersionLen}) && set(m->reason_phrase, reason);
    }
    const char *sp1 = find(line, ' ');
    if (!sp1) return false;
    Span method{line.p, sp1};
    Span rest{sp1 + 1, line.e};
    const char *sp2 = find(rest, ' ');
    if (!sp2 || !is_upper_word(method)) return false;
    Span version{sp2 + 1, line.e};
    // The version runs to the end of the line, so a third blank or anything else after it makes
    // the comparison fail.
    if (!equals(version, kVersion)) return false;
    return set(m->sip_method, method) && read_uri(Span{rest.p, sp2}, &m->req_uri) && set(m->sip_version, version);
}

}  // namespace

bool ReadNameAddr(std::string_view text, osip_from_t **out)
{
    if (!out) return false;
    *out = nullptr;
    Span s{text.data(), text.data() + text.size()};
    bool ok;
    // An opening bracket chooses the full header form, where parameters after the '>' are allowed;
    // a display name matches neither branch.
    if (!s.empty() && *s.p == '<') {
        ok = read_name_addr(s, out);
    } else {
        // A bare URI: only without parameters, which would be the
        // header's and not the URI's.
        ok = !find(s, ';') && osip_from_init(out) == 0 && read_uri(s, &(*out)->url);
    }
    // Both branches can leave a partly built object behind. Freeing it here means the caller gets
    // either a complete one, which it then owns, or null.
    if (!ok && *out) {
        osip_from_free(*out);
        *out = nullptr;
    }
    return ok;
}

bool ReadPlainMessage(osip_message_t *m, const char *data, size_t len)
{
    // The message should come fresh from osip_message_init: the readers take a field that is
    // already set for a repeated header.
    if (!m || !data) return false;
    const char *p = data, *end = data + len;
    bool first = true;
    while (true) {
        const char *cr = static_cast<const char *>(memchr(p, '\r', (size_t)(end - p)));
        // Only "\r\n" ends a line. A lone '\r' declines the text, and a bare '\n' stays inside the
        // line and fails the byte checks there.
        if (!cr || cr + 1 >= end || cr[1] != '\n') return false;
        Span line{p, cr};
        p = cr + 2;
        if (first) {
            if (!read_start_line(line, m)) return false;
            first = false;
            continue;
        }
        // The empty line closes the header block, and p already stands on the first byte of the
        // body.
        if (line.empty()) break;
        // A folded line goes on the header before it.
        if (*line.p == ' ' || *line.p == '\t') return false;
        if (!read_header(line, m)) return false;
    }
    // The body: exactly Content-Length bytes.
    if (!m->content_length) return false;
    size_t body = (size_t)(end - p);
    // The match is exact in both directions. ParseMessage has cut the text to the announced length
    // beforehand, so surplus bytes of a datagram do not lead to a refusal here.
    if (strtoul(m->content_length->value, nullptr, 10) != body) return false;
    if (body > 0) {
        // The library keeps a body only under a Content-Type, and cuts a
        // multipart one into its parts.
        if (!m->content_type || strcasecmp(m->content_type->type, "multipart") == 0) return false;
        osip_body_t *b = nullptr;
        if (osip_body_init(&b) != 0) return false;
        if (osip_list_add(&m->bodies, b, -1) < 0) {
            osip_body_free(b);
            return false;
        }
        // The copy has a NUL after it, but the body may contain NULs itself, so length is what
        // tells its size.
        b->body = dup(Span{p, end});
        if (!b->body) return false;
        b->length = body;
    }
    m->message_property = 2;
    return true;
}

}  // namespace sip::stack
