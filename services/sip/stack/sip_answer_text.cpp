#include "stack/sip_answer_text.h"

#include "stack/sip_text_parts.h"

#include <osipparser2/osip_port.h>

#include <cstdio>
#include <cstring>

namespace sip::stack {

namespace {

using namespace text;

// A header value of our own: printable, no line break, no blank at either end.
bool value_ok(std::string_view v)
{
    return All(v, kText) && v.front() != ' ' && v.back() != ' ';
}

bool write_answer(const osip_message_t *req, const AnswerSpec &spec, std::string &out)
{
    if (!req || spec.status < 100 || spec.status > 699 || !value_ok(spec.user_agent)) return false;
    const char *reason = osip_message_get_reason(spec.status);
    out += "SIP/2.0 ";
    PutNumber(out, (size_t)spec.status);
    out += ' ';
    out += reason ? reason : "Unknown";
    out += "\r\n";
    const int vias = osip_list_size(&req->vias);
    if (vias < 1) return false;
    for (int i = 0; i < vias; ++i)
        if (!PutVia(out, static_cast<const osip_via_t *>(osip_list_get(&req->vias, i)), i == 0 ? spec.via_port : 0))
            return false;
    out += "From: ";
    if (!PutNameAddr(out, req->from)) return false;
    out += "\r\nTo: ";
    if (!PutNameAddr(out, req->to)) return false;
    if (!spec.to_tag.empty() && spec.status > 100 && ToTag(req).empty()) {
        out += ";tag=";
        if (!Put(out, spec.to_tag, kPlain)) return false;
    }
    out += "\r\n";
    if (!PutCallId(out, req->call_id) || !PutCSeq(out, req->cseq)) return false;
    out += "User-Agent: ";
    out += spec.user_agent;
    out += "\r\n";
    for (size_t i = 0; i < spec.header_count; ++i) {
        const AnswerHeader &h = spec.headers[i];
        if (!h.name || !Put(out, h.name, kToken) || !value_ok(h.value)) return false;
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
