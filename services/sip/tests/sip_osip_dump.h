// Every field of a parsed message written out as text, so that two parsed
// messages can be compared field by field (a missing text told from an
// empty one, lists in order, every parameter, the kept original text and
// its flags).  Used by the tests and the fuzz target that hold our own
// reader of plain messages to libosip2's parser.
#pragma once

#include <osipparser2/osip_message.h>

#include <string>

#include "stack/sip_message.h"

namespace sip::testutil {

namespace dump_detail {

// Null gives =(null) without quotes and an empty text gives ="", so the two never look alike, nor
// does a real value spelled (null), which is quoted. Values go in unescaped and end at their first
// NUL; bytes with a known length are appended by the callers themselves.
inline void text(std::string &o, const char *name, const char *s)
{
    o += name;
    if (!s) {
        o += "=(null)\n";
        return;
    }
    o += "=\"";
    o += s;
    o += "\"\n";
}

// The count comes first, so a missing or extra parameter shows even before the entries are
// compared. The list holds untyped pointers: the cast is right only for lists of parameters, such
// as url_params, gen_params and via_params.
inline void params(std::string &o, const char *name, const osip_list_t &l)
{
    o += name;
    o += "[" + std::to_string(osip_list_size(&l)) + "]\n";
    for (int i = 0; i < osip_list_size(&l); ++i) {
        auto *p = static_cast<const osip_generic_param_t *>(osip_list_get(&l, i));
        if (!p) {
            o += " (null param)\n";
            continue;
        }
        text(o, "  gname", p->gname);
        // A parameter without a value has null here and differs from one with an empty value.
        text(o, "  gvalue", p->gvalue);
    }
}

// A null URI ends after one line, so the fields below are read only when there is a structure.
inline void uri(std::string &o, const char *name, const osip_uri_t *u)
{
    o += name;
    if (!u) {
        o += " (none)\n";
        return;
    }
    o += ":\n";
    text(o, " scheme", u->scheme);
    text(o, " username", u->username);
    text(o, " password", u->password);
    text(o, " host", u->host);
    text(o, " port", u->port);
    params(o, " url_params", u->url_params);
    params(o, " url_headers", u->url_headers);
    // libosip2 keeps the rest of a URI here when its scheme is not one it splits into user, host
    // and port.
    text(o, " string", u->string);
}

// Serves From, To, Contact, Route and Record-Route alike, because libosip2 uses one structure for
// all of them. A null pointer is allowed, since From and To are passed in straight from the
// message.
inline void name_addr(std::string &o, const char *name, const osip_from_t *f)
{
    o += name;
    if (!f) {
        o += " (none)\n";
        return;
    }
    o += ":\n";
    text(o, " displayname", f->displayname);
    uri(o, " url", f->url);
    params(o, " gen_params", f->gen_params);
}

// The pointer must not be null: both callers come through list(), which handles null elements
// before it calls back. Authorization and Proxy-Authorization share this structure.
inline void authorization(std::string &o, const osip_authorization_t *a)
{
    text(o, " auth_type", a->auth_type);
    text(o, " username", a->username);
    text(o, " realm", a->realm);
    text(o, " nonce", a->nonce);
    text(o, " uri", a->uri);
    text(o, " response", a->response);
    text(o, " digest", a->digest);
    text(o, " algorithm", a->algorithm);
    text(o, " cnonce", a->cnonce);
    text(o, " opaque", a->opaque);
    text(o, " message_qop", a->message_qop);
    text(o, " nonce_count", a->nonce_count);
    text(o, " version", a->version);
    text(o, " targetname", a->targetname);
    text(o, " gssapi_data", a->gssapi_data);
    text(o, " crand", a->crand);
    text(o, " cnum", a->cnum);
    text(o, " auth_param", a->auth_param);
}

// Has the same non-null precondition as authorization(), met by list() for both the WWW and the
// proxy form.
inline void www_authenticate(std::string &o, const osip_www_authenticate_t *a)
{
    text(o, " auth_type", a->auth_type);
    text(o, " realm", a->realm);
    text(o, " domain", a->domain);
    text(o, " nonce", a->nonce);
    text(o, " opaque", a->opaque);
    text(o, " stale", a->stale);
    text(o, " algorithm", a->algorithm);
    text(o, " qop_options", a->qop_options);
    text(o, " version", a->version);
    text(o, " targetname", a->targetname);
    text(o, " gssapi_data", a->gssapi_data);
    text(o, " auth_param", a->auth_param);
}

// The null check matters for the message's own Content-Type and for that of a body part, which are
// passed in directly and may be absent.
inline void content_type(std::string &o, const char *name, const osip_content_type_t *c)
{
    o += name;
    if (!c) {
        o += " (none)\n";
        return;
    }
    o += ":\n";
    text(o, " type", c->type);
    text(o, " subtype", c->subtype);
    params(o, " gen_params", c->gen_params);
}

// Written for the name and value pairs of the message as well as for the headers of a body part. A
// null element appears as a pair of nulls, so the entries after it keep their places.
inline void headers(std::string &o, const char *name, const osip_list_t &l)
{
    o += name;
    o += "[" + std::to_string(osip_list_size(&l)) + "]\n";
    for (int i = 0; i < osip_list_size(&l); ++i) {
        auto *h = static_cast<const osip_header_t *>(osip_list_get(&l, i));
        text(o, "  hname", h ? h->hname : nullptr);
        text(o, "  hvalue", h ? h->hvalue : nullptr);
    }
}

// The lists of structures libosip2 keeps, given as "name[count]" and each
// element written by `each`.
template <typename T, typename F>
void list(std::string &o, const char *name, const osip_list_t &l, F each)
{
    // T must be named by the caller and must match what the list really stores, since the elements
    // come back as void pointers and nothing checks the cast. F is deduced; it writes to the same
    // string through its own capture.
    o += name;
    o += "[" + std::to_string(osip_list_size(&l)) + "]\n";
    for (int i = 0; i < osip_list_size(&l); ++i) {
        auto *e = static_cast<const T *>(osip_list_get(&l, i));
        // A null element is written and not skipped silently, so the output still has as many
        // entries as the count says, and each never sees null.
        if (!e) {
            o += " (null)\n";
            continue;
        }
        each(e);
    }
}

}  // namespace dump_detail

// The whole structure as text; "(no message)" for null.
inline std::string DumpMessage(const osip_message_t *m)
{
    using namespace dump_detail;
    // The fields follow in a fixed order, each with its label, so equal structures give equal
    // strings and the first differing line names the field.
    if (!m) return "(no message)";
    std::string o;
    text(o, "sip_version", m->sip_version);
    uri(o, "req_uri", m->req_uri);
    text(o, "sip_method", m->sip_method);
    // Written for requests too, where libosip2 leaves it at 0.
    o += "status_code=" + std::to_string(m->status_code) + "\n";
    text(o, "reason_phrase", m->reason_phrase);
    // Lists of headers the library keeps as their text only.
    auto value_list = [&](const char *name, const osip_list_t &l) {
        // The elements hold a single text, and the library uses the Content-Length structure for
        // them, which is why that type is named for a list of methods.
        list<osip_content_length_t>(o, name, l, [&](const osip_content_length_t *v) { text(o, " value", v->value); });
    };
    // libosip2 stores an Accept entry in the Content-Type structure, so the same writer fits.
    auto accept_list = [&](const char *name, const osip_list_t &l) {
        list<osip_content_type_t>(o, name, l, [&](const osip_content_type_t *c) { content_type(o, " element", c); });
    };
    accept_list("accepts", m->accepts);
    list<osip_accept_encoding_t>(o, "accept_encodings", m->accept_encodings, [&](const osip_accept_encoding_t *a) {
        text(o, " element", a->element);
        params(o, " gen_params", a->gen_params);
    });
    // Accept-Language entries have the structure of Accept-Encoding ones, hence the type.
    list<osip_accept_encoding_t>(o, "accept_languages", m->accept_languages, [&](const osip_accept_encoding_t *a) {
        text(o, " element", a->element);
        params(o, " gen_params", a->gen_params);
    });
    // Alert-Info, Call-Info and Error-Info share one structure in libosip2, so the three lists are
    // read through the same type.
    list<osip_call_info_t>(o, "alert_infos", m->alert_infos, [&](const osip_call_info_t *a) {
        text(o, " element", a->element);
        params(o, " gen_params", a->gen_params);
    });
    value_list("allows", m->allows);
    list<osip_authentication_info_t>(o, "authentication_infos", m->authentication_infos,
                                     [&](const osip_authentication_info_t *a) {
                                         text(o, " auth_type", a->auth_type);
                                         text(o, " nextnonce", a->nextnonce);
                                         text(o, " qop_options", a->qop_options);
                                         text(o, " rspauth", a->rspauth);
                                         text(o, " cnonce", a->cnonce);
                                         text(o, " nonce_count", a->nonce_count);
                                         text(o, " snum", a->snum);
                                         text(o, " srand", a->srand);
                                         text(o, " targetname", a->targetname);
                                         text(o, " realm", a->realm);
                                         text(o, " opaque", a->opaque);
                                     });
    list<osip_authorization_t>(o, "authorizations", m->authorizations,
                               [&](const osip_authorization_t *a) { authorization(o, a); });
    o += "call_id";
    if (m->call_id) {
        o += ":\n";
        text(o, " number", m->call_id->number);
        text(o, " host", m->call_id->host);
    } else {
        o += " (none)\n";
    }
    list<osip_call_info_t>(o, "call_infos", m->call_infos, [&](const osip_call_info_t *a) {
        text(o, " element", a->element);
        params(o, " gen_params", a->gen_params);
    });
    list<osip_contact_t>(o, "contacts", m->contacts, [&](const osip_contact_t *c) { name_addr(o, " contact", c); });
    list<osip_content_encoding_t>(o, "content_encodings", m->content_encodings,
                                  [&](const osip_content_encoding_t *v) { text(o, " value", v->value); });
    o += "content_length";
    // The length is kept as the text that was sent, so 0003 and 3 count as different here although
    // they frame the same body.
    if (m->content_length) {
        o += ":\n";
        text(o, " value", m->content_length->value);
    } else {
        o += " (none)\n";
    }
    content_type(o, "content_type", m->content_type);
    o += "cseq";
    // CSeq: 20 SUBSCRIBE gives number 20 and method SUBSCRIBE, both compared as text.
    if (m->cseq) {
        o += ":\n";
        text(o, " number", m->cseq->number);
        text(o, " method", m->cseq->method);
    } else {
        o += " (none)\n";
    }
    list<osip_call_info_t>(o, "error_infos", m->error_infos, [&](const osip_call_info_t *a) {
        text(o, " element", a->element);
        params(o, " gen_params", a->gen_params);
    });
    name_addr(o, "from", m->from);
    o += "mime_version";
    if (m->mime_version) {
        o += ":\n";
        text(o, " value", m->mime_version->value);
    } else {
        o += " (none)\n";
    }
    list<osip_www_authenticate_t>(o, "proxy_authenticates", m->proxy_authenticates,
                                  [&](const osip_www_authenticate_t *a) { www_authenticate(o, a); });
    list<osip_authentication_info_t>(o, "proxy_authentication_infos", m->proxy_authentication_infos,
                                     [&](const osip_authentication_info_t *a) {
                                         text(o, " auth_type", a->auth_type);
                                         text(o, " nextnonce", a->nextnonce);
                                         text(o, " rspauth", a->rspauth);
                                     });
    list<osip_authorization_t>(o, "proxy_authorizations", m->proxy_authorizations,
                               [&](const osip_authorization_t *a) { authorization(o, a); });
    // Order is part of the comparison for both route lists, as it decides the path a request
    // takes.
    list<osip_from_t>(o, "record_routes", m->record_routes, [&](const osip_from_t *r) { name_addr(o, " route", r); });
    list<osip_from_t>(o, "routes", m->routes, [&](const osip_from_t *r) { name_addr(o, " route", r); });
    name_addr(o, "to", m->to);
    // The topmost Via comes first; a reader that kept the same entries in another order would be
    // reported as different.
    list<osip_via_t>(o, "vias", m->vias, [&](const osip_via_t *v) {
        text(o, " version", v->version);
        text(o, " protocol", v->protocol);
        text(o, " host", v->host);
        text(o, " port", v->port);
        text(o, " comment", v->comment);
        params(o, " via_params", v->via_params);
    });
    list<osip_www_authenticate_t>(o, "www_authenticates", m->www_authenticates,
                                  [&](const osip_www_authenticate_t *a) { www_authenticate(o, a); });
    // The headers for which libosip2 has no structure of its own, such as User-Agent and Expires.
    headers(o, "headers", m->headers);
    list<osip_body_t>(o, "bodies", m->bodies, [&](const osip_body_t *b) {
        // The length is written apart from the bytes, so a wrong count is visible even where the
        // text looks the same.
        o += " length=" + std::to_string(b->length) + "\n";
        o += " body=";
        if (b->body) {
            o += "\"";
            // Appended by length and not as a C string, so that a NUL inside a body does not hide
            // what follows it. The check after it reads one byte past the counted ones, which
            // relies on the buffer having room for the terminator.
            o.append(b->body, b->length);
            o += "\"";
            // The library keeps a terminating NUL after the bytes.
            o += b->body[b->length] == '\0' ? " (terminated)\n" : " (not terminated)\n";
        } else {
            o += "(null)\n";
        }
        // This is a pointer to a list, not a list: null is written as (none) and an empty list as
        // [0].
        if (b->headers)
            headers(o, " headers", *b->headers);
        else
            o += " headers (none)\n";
        content_type(o, " content_type", b->content_type);
    });
    // The library's printer changes this mark on the message it prints, so the dump shows the
    // state after reading only if it is taken before any printing.
    o += "message_property=" + std::to_string(m->message_property) + "\n";
    o += "message_length=" + std::to_string(m->message_length) + "\n";
    o += "message=";
    if (m->message) {
        o += "\"";
        // The kept original text is taken by its stored length too, so NUL bytes in it are
        // compared as well.
        o.append(m->message, m->message_length);
        o += "\"\n";
    } else {
        o += "(null)\n";
    }
    // Only whether it is set is written: the address itself would differ between two messages that
    // are otherwise equal.
    o += m->application_data ? "application_data set\n" : "application_data (null)\n";
    return o;
}

// Where our reader of plain messages takes the bytes: "" when libosip2's
// parser reads them into the same structure and both print the same text,
// else what differs.  Also "" when our reader declines (the bytes then go
// to the library as they are).  `taken` tells which it was.
inline std::string ReadingDifference(const char *data, size_t len, bool *taken = nullptr)
{
    // Cleared first so that the caller gets a definite answer on the early return as well.
    if (taken) *taken = false;
    stack::MessagePtr own = stack::ReadPlain(data, len);
    // Declining gives the same empty result as agreement, so a test that means to cover our reader
    // has to look at taken too.
    if (!own) return "";
    if (taken) *taken = true;
    stack::MessagePtr lib = stack::ParseWithLibrary(data, len);
    // The comparison runs one way: our reader may decline what the library accepts, but it must
    // not accept what the library refuses.
    if (!lib) return "our reader took what libosip2 refuses";
    // Both dumps come before both printings. ToText marks the message it prints, so a dump made
    // afterwards would show the printer's work and not what the two readers produced.
    std::string a = DumpMessage(own.get()), b = DumpMessage(lib.get());
    if (a != b) return "fields differ:\n--- ours\n" + a + "--- libosip2\n" + b;
    // Equal fields are not taken as proof of equal output; the printed texts are compared on their
    // own.
    std::string ta = stack::ToText(own.get()), tb = stack::ToText(lib.get());
    if (ta != tb) return "printed texts differ:\n--- ours\n" + ta + "--- libosip2\n" + tb;
    // Two empty texts are equal and pass the check above, so a pair that cannot be printed at all
    // is reported here.
    if (ta.empty()) return "neither prints";
    return "";
}

}  // namespace sip::testutil
