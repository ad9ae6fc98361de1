#include "stack/sip_answer_text.h"

#include <osipparser2/osip_port.h>

#include <cstdio>
#include <cstring>

namespace sip::stack {

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters the library prints as they are in every place below: letters,
// digits and "-._~" (never escaped in a URI, and token characters).
bool plain_char(char c) { return alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool plain(const char *s)
{
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (!plain_char(*s)) return false;
    return true;
}

// A token (RFC 3261 25.1), as header parameter names and values, methods
// and transports are written.
bool token(const char *s)
{
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (!plain_char(*s) && !strchr("!%*+`'", *s)) return false;
    return true;
}

bool digits(const char *s)
{
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// A name or address host: letters, digits, '-' and '.' (an IPv6 reference
// takes the library's path).
bool host_ok(const char *s)
{
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (!alnum(*s) && *s != '-' && *s != '.') return false;
    return true;
}

// A header value of our own: printable, no line break, no blank at either end.
bool value_ok(std::string_view v)
{
    if (v.empty() || v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t') return false;
    for (char c : v)
        if ((unsigned char)c < 0x20 || c == 0x7f) return false;
    return true;
}

// ";name" or ";name=value" for each parameter; `value_check` for values.
bool append_params(std::string &out, const osip_list_t *params, bool (*check)(const char *))
{
    const int n = osip_list_size(params);
    for (int i = 0; i < n; ++i) {
        auto *p = static_cast<const osip_generic_param_t *>(osip_list_get(params, i));
        if (!p || !check(p->gname)) return false;
        out += ';';
        out += p->gname;
        if (p->gvalue) {
            if (!check(p->gvalue)) return false;
            out += '=';
            out += p->gvalue;
        }
    }
    return true;
}

bool append_uri(std::string &out, const osip_uri_t *u)
{
    if (!u || u->string || !u->scheme || !u->host) return false;
    if (strcmp(u->scheme, "sip") != 0 && strcmp(u->scheme, "sips") != 0) return false;
    if (osip_list_size(&u->url_headers) > 0) return false;
    out += u->scheme;
    out += ':';
    if (u->username) {
        if (!plain(u->username)) return false;
        out += u->username;
        if (u->password) {
            if (!plain(u->password)) return false;
            out += ':';
            out += u->password;
        }
        out += '@';
    } else if (u->password) {
        return false;
    }
    if (!host_ok(u->host)) return false;
    out += u->host;
    if (u->port) {
        if (!digits(u->port)) return false;
        out += ':';
        out += u->port;
    }
    return append_params(out, &u->url_params, plain);
}

// From and To: "<uri>" and their parameters (a display name takes the
// library's path).
bool append_name_addr(std::string &out, const osip_from_t *f)
{
    if (!f || f->displayname) return false;
    out += '<';
    if (!append_uri(out, f->url)) return false;
    out += '>';
    return append_params(out, &f->gen_params, token);
}

bool append_via(std::string &out, const osip_via_t *v, int port)
{
    if (!v || v->comment || !v->version || strcmp(v->version, "2.0") != 0 || !token(v->protocol) || !host_ok(v->host))
        return false;
    out += "Via: SIP/2.0/";
    out += v->protocol;
    out += ' ';
    out += v->host;
    if (port > 0) {
        char b[16];
        snprintf(b, sizeof b, ":%d", port);
        out += b;
    } else if (v->port) {
        if (!digits(v->port)) return false;
        out += ':';
        out += v->port;
    }
    if (!append_params(out, &v->via_params, token)) return false;
    out += "\r\n";
    return true;
}

// Call-ID: a word (RFC 3261 25.1) without the separators that the library
// might treat apart.
bool callid_part(const char *s)
{
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (!plain_char(*s) && !strchr("!%*+`'()/:?{}[]", *s)) return false;
    return true;
}

bool write_answer(const osip_message_t *req, const AnswerSpec &spec, std::string &out)
{
    if (!req || spec.status < 100 || spec.status > 699 || !value_ok(spec.user_agent)) return false;
    const char *reason = osip_message_get_reason(spec.status);
    char line[64];
    snprintf(line, sizeof line, "SIP/2.0 %d %s\r\n", spec.status, reason ? reason : "Unknown");
    out += line;
    const int vias = osip_list_size(&req->vias);
    if (vias < 1) return false;
    for (int i = 0; i < vias; ++i)
        if (!append_via(out, static_cast<const osip_via_t *>(osip_list_get(&req->vias, i)), i == 0 ? spec.via_port : 0))
            return false;
    out += "From: ";
    if (!append_name_addr(out, req->from)) return false;
    out += "\r\nTo: ";
    if (!append_name_addr(out, req->to)) return false;
    if (!spec.to_tag.empty() && spec.status > 100 && ToTag(req).empty()) {
        for (char c : spec.to_tag)
            if (!plain_char(c)) return false;
        out += ";tag=";
        out += spec.to_tag;
    }
    const osip_call_id_t *cid = req->call_id;
    if (!cid || !callid_part(cid->number) || (cid->host && !callid_part(cid->host))) return false;
    out += "\r\nCall-ID: ";
    out += cid->number;
    if (cid->host) {
        out += '@';
        out += cid->host;
    }
    const osip_cseq_t *cseq = req->cseq;
    if (!cseq || !digits(cseq->number) || !token(cseq->method)) return false;
    out += "\r\nCSeq: ";
    out += cseq->number;
    out += ' ';
    out += cseq->method;
    out += "\r\nUser-Agent: ";
    out += spec.user_agent;
    out += "\r\n";
    for (size_t i = 0; i < spec.header_count; ++i) {
        const AnswerHeader &h = spec.headers[i];
        if (!token(h.name) || !value_ok(h.value)) return false;
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    out += "Content-Length: 0\r\n\r\n";
    return true;
}

}  // namespace

void SetTopViaPort(osip_message_t *m, int port)
{
    if (!m || port < 1) return;  // no known port: leave the Via's own
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&m->vias, 0));
    if (!via) return;
    osip_free(via->port);
    char buf[16];
    snprintf(buf, sizeof buf, "%d", port);
    via->port = osip_strdup(buf);
    osip_message_force_update(m);
}

MessagePtr BuildAnswer(const osip_message_t *req, const AnswerSpec &spec)
{
    if (!req) return nullptr;
    osip_message_t *raw = nullptr;
    if (osip_message_init(&raw) != 0) return nullptr;
    MessagePtr a(raw);
    osip_message_set_version(raw, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(raw, spec.status);
    const char *reason = osip_message_get_reason(spec.status);
    osip_message_set_reason_phrase(raw, osip_strdup(reason ? reason : "Unknown"));
    if (osip_list_clone(&req->vias, &raw->vias, (int (*)(void *, void **)) & osip_via_clone) != 0) return nullptr;
    if (osip_from_clone(req->from, &raw->from) != 0) return nullptr;
    if (osip_to_clone(req->to, &raw->to) != 0) return nullptr;
    if (osip_call_id_clone(req->call_id, &raw->call_id) != 0) return nullptr;
    if (osip_cseq_clone(req->cseq, &raw->cseq) != 0) return nullptr;
    if (!spec.to_tag.empty() && ToTag(raw).empty() && spec.status > 100)
        osip_to_set_tag(raw->to, osip_strdup(std::string(spec.to_tag).c_str()));
    osip_message_set_header(raw, "User-Agent", std::string(spec.user_agent).c_str());
    for (size_t i = 0; i < spec.header_count; ++i)
        osip_message_set_header(raw, spec.headers[i].name, std::string(spec.headers[i].value).c_str());
    SetTopViaPort(raw, spec.via_port);
    return a;
}

bool WriteAnswerText(const osip_message_t *req, const AnswerSpec &spec, std::string &out)
{
    const size_t mark = out.size();
    if (write_answer(req, spec, out)) return true;
    out.resize(mark);
    return false;
}

std::string AnswerText(const osip_message_t *req, const AnswerSpec &spec)
{
    std::string out;
    out.reserve(512);
    if (WriteAnswerText(req, spec, out)) return out;
    MessagePtr m = BuildAnswer(req, spec);
    return m ? ToText(m.get()) : std::string();
}

}  // namespace sip::stack
