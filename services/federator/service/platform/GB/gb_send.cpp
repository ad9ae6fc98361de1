// Sending one MANSCDP body to a lower platform and judging the SIP answer.
#include "gb_manager.h"

#include "log/log.h"
#include "utils/encoding.h"

namespace federator::gb {

namespace log = svc::log;
using sll = long long;

int64_t PlatformGB28181::now() const { return m_env->now(); }

sip::SendBodyResult PlatformGB28181::sendMESSAGE(int64_t task, const std::string &body)
{
    sip::SendBodyResult r;
    const std::string id = ID();
    // Lower platforms read the GB2312 declaration: text that is UTF-8 goes
    // out in GBK, its two-byte form.
    std::string wire = body;
    if (svc::utils::ValidUTF8(body)) {
        Error e = gb28181::manscdp::EncodeGBK(body, &wire);
        if (e.failed()) {
            log::Errorf("%lld %s transcode failed:%s", sll(task), id.c_str(), e.c_str());
            r.err = e;
            return r;
        }
    }
    log::Debugf("[%lld] %s marshal body: %s", sll(task), id.c_str(), body.c_str());
    sip::Service *svc = BoundService();
    if (!svc) {
        r.err = Error::New("platform has no sip service");
        log::Errorf("[%lld] %s sendMessage failed: %s, %lld", sll(task), id.c_str(), r.err.c_str(),
                    sll(GetEndpointPort()));
        return r;
    }
    r = svc->SendMessageRequest(Local(), NewEndpointSip(id), wire, true);
    if (r.err.failed()) {
        log::Errorf("[%lld] %s sendMessage failed: %s, %lld", sll(task), id.c_str(), r.err.c_str(),
                    sll(GetEndpointPort()));
        return r;
    }
    log::Debugf("[%lld] %s sendMessage recv status: %lld body: %s", sll(task), id.c_str(), sll(r.status),
                r.body.c_str());
    return r;
}

Error PlatformGB28181::sendDirect(int64_t task, const std::string &user, const std::string &body, std::string *answer)
{
    const std::string id = ID();
    sip::Service *svc = BoundService();
    sip::SendBodyResult r;
    if (!svc)
        r.err = Error::New("platform has no sip service");
    else
        r = svc->SendMessageRequest(Local(), NewEndpointSip(user), body, true);
    if (r.err.failed() || r.status != 200) {
        log::Errorf("[%lld] %s %s send req: %s resp: %s status: %lld failed: %s", sll(task), id.c_str(), user.c_str(),
                    body.c_str(), r.body.c_str(), sll(r.status), r.err.ok() ? "<nil>" : r.err.c_str());
        return svc::Errorf("respond err:%s status:%lld", r.err.ok() ? "<nil>" : r.err.c_str(), sll(r.status));
    }
    log::Infof("[%lld] %s %s send req: %s resp: %s success", sll(task), id.c_str(), user.c_str(), body.c_str(),
               r.body.c_str());
    if (answer) *answer = r.body;
    return Error();
}

}  // namespace federator::gb
