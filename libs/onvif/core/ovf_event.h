// The event-service client of one ONVIF device: WS-BaseNotification
// subscriptions (subscribe, renew, unsubscribe), PullPoint subscriptions
// for the motion topic, pulls issued through Kirnet's asynchronous HTTP
// client (the answer reaches the caller's function on the client's loop
// thread), and the reader turning a pull answer into alarm records.  It
// keeps no subscription state: references go back to the caller.
#pragma once

#include "core/nvc_device.h"

class OvfNvcEvent : public NvcEvent {
public:
    OvfNvcEvent(ovfTargetInfo_s *target, const char *events_addr);
    ~OvfNvcEvent() override;

    const NvcMDetect_t *getMDetect() override { return &m_md; }
    int setMDetect(const NvcMDetect_t *) override { return 0; }
    int Subscribe(const char *consumer, std::string &out) override;
    int Unsubscribe(const char *reference) override;
    // Null or empty reference: the event service address.
    int Renew(const char *reference) override;
    int SetSynchronizationPoint(const char *reference) override;
    int CreatePullPointSubscribe(std::string &out) override;
    // 0 once the pull is issued; -1 when it cannot be.
    int PullMessages(const char *reference, Brakmont::Kirnet::CAsyncHttpClient *client,
                     Brakmont::Kirnet::AsyncHttpCallback &callback, std::string id) override;
    // Appends the alarms of a pull answer (at most 64 per answer): 0, or the
    // converted fault code (-12 refused credentials), -1 without XML.
    int HandlerAlarmInfo(const std::string &reply, std::vector<AlarmInfo_t> &alarms) override;

private:
    ovfTargetInfo_s *m_target;
    std::string m_addr;
};
