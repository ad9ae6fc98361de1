// The common shape of an operation function: clear the response, prepare
// the request under the function's own name (the registry must know it),
// declare the namespaces, insert the operation element; then one exchange
// whose reply element is read.
#pragma once

#include <tinyxml.h>

#include <cstdio>
#include <cstring>

#include "soap/hxml.h"

#define OP_BEGIN(elem, text)                                                   \
    if (resp) memset(static_cast<void *>(resp), 0, sizeof *resp);              \
    if (soap_prepare(s, __func__, endpoint, action) < 0) return -1;            \
    soap_set_namespaces_all(s);                                                \
    TiXmlElement *op = soap_help_insert(s->body, elem, text);                  \
    (void)op

// Exchange; -1 on failure.  `reply` is the response element (may be null).
#define OP_EXCHANGE(reply)                                                     \
    if (soap_send_and_recv(s) < 0) return -1;                                  \
    TiXmlElement *reply = s->resp.content;                                     \
    (void)reply

// Exchange that needs a response element.
#define OP_EXCHANGE_NEED(reply)                                                \
    OP_EXCHANGE(reply);                                                        \
    if (!reply) return -1

#define OP_NOT_SUPPORTED(prefix, name)                                                              \
    int zksoap_call___##prefix##__##name(soap *, const char *, const char *, void *, void *)      \
    {                                                                                               \
        return NVCERR_FUNC_NOT_SUPPORT;                                                             \
    }

inline TiXmlElement *ins(TiXmlElement *parent, const char *name, const char *text = nullptr)
{
    return soap_help_insert(parent, name, text);
}
inline TiXmlElement *ins_if(TiXmlElement *parent, const char *name, const char *text)
{
    return text ? soap_help_insert(parent, name, text) : nullptr;
}
inline TiXmlElement *ins_int(TiXmlElement *parent, const char *name, int v)
{
    char b[16];
    return soap_help_insert(parent, name, hxml_itoa(v, b, sizeof b));
}
inline TiXmlElement *ins_float(TiXmlElement *parent, const char *name, float v)
{
    char b[128];
    return soap_help_insert(parent, name, hxml_float_to_str(v, b, sizeof b));
}
inline void attr_float(TiXmlElement *e, const char *name, float v)
{
    char b[128];
    if (e) e->SetAttribute(name, hxml_float_to_str(v, b, sizeof b));
}
