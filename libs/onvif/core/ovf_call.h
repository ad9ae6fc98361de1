// The bracket of one ONVIF object operation: a context for the device's
// target record (UsernameToken digest, 3 s), the calling thread's error
// record cleared first, the context closed on every path; failures are
// stored in the error record and logged without the request text.
#pragma once

#include "soap/soap_core.h"

// The bracket of one operation: a context for the target, the thread's
// error record cleared; closed on every path.
struct OvfCall {
    OvfCall(ovfTargetInfo_s *t, const char *f) : target(t), func(f)
    {
        NvcError::getObject()->clearError();
        s = ONVIF_ENTER_SOAP(target);
        if (!s) zk_log(func, "sopa new error\r\n");
    }
    OvfCall(const OvfCall &) = delete;
    OvfCall &operator=(const OvfCall &) = delete;
    ~OvfCall()
    {
        if (s) ONVIF_LEAVE_SOAP(target, s);
    }
    // Stores the failure in the thread's record and logs it (never the
    // request: it carries the token).
    void fail(const char *what, int rc)
    {
        char **fs = soap_faultstring(s);
        char **fc = soap_faultcode(s);
        const char *text = fs && *fs ? *fs : s->error_text;
        NvcError::getObject()->setErr(s->error ? s->error : rc, text);
        zk_log(func, "%s soap error: %d, errnum: %d, %s, %s\n", what, s->error, s->errnum, fc && *fc ? *fc : "",
               text);
    }
    ovfTargetInfo_s *target;
    const char *func;
    soap *s = nullptr;
};

inline bool ovf_has_fault(soap *s)
{
    char **fs = soap_faultstring(s);
    char **fc = soap_faultcode(s);
    return (fs && *fs) || (fc && *fc);
}

