#include "core/ovf_event.h"

#include "core/ovf_call.h"
#include "core/ovf_stream.h"

namespace {

// A subscription reference names the address the device has inside its
// own network, like its service addresses: the one it is reached at is put
// in its place.
std::string reachable(const ovfTargetInfo_s *target, const char *reference)
{
    char fixed[512];
    ovf_correct_uri(target->ip, reference, fixed, sizeof fixed);
    return fixed[0] ? fixed : reference;
}

}  // namespace

OvfNvcEvent::OvfNvcEvent(ovfTargetInfo_s *target, const char *events_addr)
    : m_target(target), m_addr(events_addr ? events_addr : "")
{
}

OvfNvcEvent::~OvfNvcEvent()
{
    m_target = nullptr;
}

int OvfNvcEvent::Subscribe(const char *consumer, std::string &out)
{
    if (!m_target || !consumer) return -1;
    OvfCall c(m_target, "Subscribe");
    if (!c.s) return -1;
    _wsnt__Subscribe req{const_cast<char *>(consumer), nullptr, nullptr, const_cast<char *>("PT60S")};
    _wsnt__SubscribeResponse resp{};
    int rc = zksoap_call___wsnt__Subscribe(c.s, m_addr.c_str(), nullptr, &req, &resp);
    if (rc != 0 || c.s->error != 0 || ovf_has_fault(c.s)) {
        c.fail("Subscribe", rc);
        return -1;
    }
    if (resp.SubscriptionReference) out = reachable(m_target, resp.SubscriptionReference);
    return 0;
}

int OvfNvcEvent::Unsubscribe(const char *reference)
{
    if (!m_target) return -1;
    if (!reference || !reference[0]) {
        ZKLOG("bad subscribeAddress: empty\n");
        return -1;
    }
    OvfCall c(m_target, "Unsubscribe");
    if (!c.s) return -1;
    _wsnt__Unsubscribe req{};
    _wsnt__UnsubscribeResponse resp{};
    int rc = zksoap_call___wsnt__Unsubscribe(c.s, reference, nullptr, &req, &resp);
    if (rc != 0 || c.s->error != 0 || ovf_has_fault(c.s)) {
        c.fail("Unsubscribe", rc);
        return -1;
    }
    return 0;
}

int OvfNvcEvent::Renew(const char *reference)
{
    if (!m_target) return -1;
    OvfCall c(m_target, "Renew");
    if (!c.s) return -1;
    _wsnt__Renew req{const_cast<char *>("PT60S")};
    _wsnt__RenewResponse resp{};
    const char *to = reference && reference[0] ? reference : m_addr.c_str();
    int rc = zksoap_call___wsnt__Renew(c.s, to, nullptr, &req, &resp);
    if (rc != 0 || c.s->error != 0 || ovf_has_fault(c.s)) {
        c.fail("Renew", rc);
        return -1;
    }
    return 0;
}

int OvfNvcEvent::SetSynchronizationPoint(const char *reference)
{
    if (!m_target) return -1;
    OvfCall c(m_target, "SetSynchronizationPoint");
    if (!c.s) return -1;
    _tev__SetSynchronizationPoint req{};
    _tev__SetSynchronizationPointResponse resp{};
    const char *to = reference && reference[0] ? reference : m_addr.c_str();
    int rc = zksoap_call___tev__SetSynchronizationPoint(c.s, to, nullptr, &req, &resp);
    if (rc != 0 || c.s->error != 0 || ovf_has_fault(c.s)) {
        c.fail("SetSynchronizationPoint", rc);
        return -1;
    }
    return 0;
}

int OvfNvcEvent::CreatePullPointSubscribe(std::string &out)
{
    if (!m_target) return -1;
    OvfCall c(m_target, "CreatePullPointSubscribe");
    if (!c.s) return -1;
    _tev__CreatePullPointSubscription req{};
    _tev__CreatePullPointSubscriptionResponse resp{};
    int rc = zksoap_call___tev__CreatePullPointSubscription(c.s, m_addr.c_str(), nullptr, &req, &resp);
    if (rc != 0 || c.s->error != 0 || ovf_has_fault(c.s)) {
        c.fail("CreatePullPointSubscription", rc);
        return -1;
    }
    if (resp.SubscriptionReference) out = reachable(m_target, resp.SubscriptionReference);
    return 0;
}

int OvfNvcEvent::PullMessages(const char *reference, Brakmont::Kirnet::CAsyncHttpClient *client,
                              Brakmont::Kirnet::AsyncHttpCallback &callback, std::string id)
{
    if (!m_target || !reference || !reference[0] || !client) return -1;
    OvfCall c(m_target, "PullMessages");
    if (!c.s) return -1;
    c.s->recv_timeout = 100000;
    _tev__PullMessages req{0, 0, client, callback, std::move(id)};
    _tev__PullMessagesResponse resp{};
    int rc = zksoap_call___tev__PullMessages(c.s, reference, nullptr, &req, &resp);
    if (rc != 0) {
        c.fail("PullMessages", rc);
        return -1;
    }
    return 0;
}

int OvfNvcEvent::HandlerAlarmInfo(const std::string &reply, std::vector<AlarmInfo_t> &alarms)
{
    if (!m_target) return -1;
    OvfCall c(m_target, "HandlerAlarmInfo");
    if (!c.s) return -1;
    int rc = hxml_get_HandlerPullMessages(c.s, reply, alarms);
    if (rc == 0 && c.s->error == 0) return 0;
    c.fail("HandlerAlarmInfo", rc);
    int code = ovf_err_convert(c.s);
    return code != 0 ? code : -1;
}
