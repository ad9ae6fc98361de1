/*
 * Appends pieces of SIP text to the caller's string, checking each byte against a class on the
 * way. Put does the check and the copy, put_optional adds a separator when the value exists, and
 * the larger writers chain these and stop at the first refusal. A refused Put leaves the string as
 * it was, but a larger writer may already have appended a prefix, so the caller must note the
 * length beforehand.
 */
#include "stack/sip_text_parts.h"

#include <charconv>
#include <cstring>
#include <strings.h>

namespace sip::stack::text {

namespace {

// An optional part: nothing when `s` is absent, else `sep` and `s` (which
// must be of `cls`).
bool put_optional(std::string &o, char sep, const char *s, unsigned cls)
{
    // Absent and empty differ: a null value passes and writes nothing, but an empty one reaches
    // Put and is refused, so a parameter with the value "" fails the whole part.
    if (!s) return true;
    o += sep;
    return Put(o, s, cls);
}

// "host" or "host:port".
bool put_host_port(std::string &o, const char *host, const char *port)
{
    return Put(o, host, kWord) && put_optional(o, ':', port, kDigit);
}

}  // namespace

bool Put(std::string &o, std::string_view s, unsigned cls)
{
    if (!All(s, cls)) return false;
    o.append(s);
    return true;
}

void PutNumber(std::string &o, size_t n, int width)
{
    // A 64-bit size_t has at most 20 digits, so to_chars cannot run out of room. For n = 42 and
    // width 5 the loop adds three spaces; a number wider than `width` is written whole.
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, n);
    for (int pad = width - (int)(r.ptr - b); pad > 0; --pad) o += ' ';
    o.append(b, (size_t)(r.ptr - b));
}

bool PutParams(std::string &o, const osip_list_t &params, unsigned cls)
{
    const int n = osip_list_size(&params);
    for (int i = 0; i < n; ++i) {
        auto *p = static_cast<const osip_generic_param_t *>(osip_list_get(&params, i));
        if (!p) return false;
        o += ';';
        if (!Put(o, p->gname, cls) || !put_optional(o, '=', p->gvalue, cls)) return false;
    }
    return true;
}

bool PutUri(std::string &o, const osip_uri_t *u)
{
    if (!u || u->string || !u->scheme || osip_list_size(&u->url_headers) > 0) return false;
    // Other schemes are the library's to print.
    if (strcasecmp(u->scheme, "sip") != 0 && strcasecmp(u->scheme, "sips") != 0) return false;
    o += u->scheme;
    o += ':';
    if (u->username) {
        if (!Put(o, u->username, kPlain) || !put_optional(o, ':', u->password, kPlain)) return false;
        o += '@';
    } else if (u->password) {
        // A password without a user has no place in the user:password@ form.
        return false;
    }
    return put_host_port(o, u->host, u->port) && PutParams(o, u->url_params, kPlain);
}

bool PutNameAddr(std::string &o, const osip_from_t *h)
{
    if (!h || h->displayname) return false;
    o += '<';
    if (!PutUri(o, h->url)) return false;
    o += '>';
    return PutParams(o, h->gen_params, kToken);
}

bool PutVia(std::string &o, const osip_via_t *v, int port)
{
    if (!v || v->comment || !v->version || strcmp(v->version, "2.0") != 0) return false;
    o += "Via: SIP/2.0/";
    if (!Put(o, v->protocol, kToken)) return false;
    o += ' ';
    if (port > 0) {
        if (!Put(o, v->host, kWord)) return false;
        o += ':';
        PutNumber(o, (size_t)port);
    } else if (!put_host_port(o, v->host, v->port)) {
        return false;
    }
    if (!PutParams(o, v->via_params, kToken)) return false;
    o += "\r\n";
    return true;
}

bool PutCallId(std::string &o, const osip_call_id_t *cid)
{
    if (!cid) return false;
    o += "Call-ID: ";
    if (!Put(o, cid->number, kCallId) || !put_optional(o, '@', cid->host, kCallId)) return false;
    o += "\r\n";
    return true;
}

bool PutCSeq(std::string &o, const osip_cseq_t *cs)
{
    if (!cs) return false;
    o += "CSeq: ";
    if (!Put(o, cs->number, kDigit)) return false;
    o += ' ';
    if (!Put(o, cs->method, kToken)) return false;
    o += "\r\n";
    return true;
}

}  // namespace sip::stack::text
