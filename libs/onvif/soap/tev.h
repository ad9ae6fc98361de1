// ONVIF event operations: PullPoint subscription and pulling, the
// synchronisation point, WS-BaseNotification Subscribe / Renew /
// Unsubscribe, and the reader turning a PullMessages reply into alarm
// records (at most kPullMaxMessages per reply).
#pragma once

#include <string>
#include <vector>

#include "kirnet/http/AsyncHttpClient.h"
#include "soap/hxml.h"

constexpr int kPullMaxMessages = 64;

struct _tev__CreatePullPointSubscription {
    int unused;
};
struct _tev__CreatePullPointSubscriptionResponse {
    char *SubscriptionReference;  // the address
};
struct _tev__PullMessages {
    int TimeoutSeconds;  // 0: 60
    int MessageLimit;    // 0: 1
    // Given a client, the pull is posted through it and answered on its
    // thread to `callback` (hand the answer to hxml_get_HandlerPullMessages
    // with soap_http_text); without one the request is only prepared.
    Brakmont::Kirnet::CAsyncHttpClient *client;
    Brakmont::Kirnet::AsyncHttpCallback callback;
    std::string request_id;
};
struct _tev__PullMessagesResponse {
    int unused;
};
struct _tev__SetSynchronizationPoint {
    int unused;
};
struct _tev__SetSynchronizationPointResponse {
    char unused;
};
struct _wsnt__Subscribe {
    char *ConsumerAddress;
    char *ChannelInstance;  // reference parameter, null for none
    void *Metadata;         // non-null: an empty wsa5:Metadata is sent
    char *InitialTerminationTime;
};
struct _wsnt__SubscribeResponse {
    char *SubscriptionReference;
};
struct _wsnt__Renew {
    char *TerminationTime;
};
struct _wsnt__RenewResponse {
    int unused;
};
struct _wsnt__Unsubscribe {
    int unused;
};
struct _wsnt__UnsubscribeResponse {
    int unused;
};

struct AlarmInfo_t {
    char utc_time[32];
    char name[32];
    char property_operation[32];
    unsigned char state;
};

int zksoap_call___tev__CreatePullPointSubscription(soap *s, const char *endpoint, const char *action,
                                                   _tev__CreatePullPointSubscription *req,
                                                   _tev__CreatePullPointSubscriptionResponse *resp);
// Builds the PullMessages request and sends it on this context, leaving the
// raw reply for hxml_get_HandlerPullMessages (the caller's thread waits).
int zksoap_call___tev__PullMessages(soap *s, const char *endpoint, const char *action, _tev__PullMessages *req,
                                    _tev__PullMessagesResponse *resp);
int zksoap_call___tev__SetSynchronizationPoint(soap *s, const char *endpoint, const char *action,
                                               _tev__SetSynchronizationPoint *req,
                                               _tev__SetSynchronizationPointResponse *resp);
int zksoap_call___wsnt__Subscribe(soap *s, const char *endpoint, const char *action, _wsnt__Subscribe *req,
                                  _wsnt__SubscribeResponse *resp);
int zksoap_call___wsnt__Renew(soap *s, const char *endpoint, const char *action, _wsnt__Renew *req,
                              _wsnt__RenewResponse *resp);
int zksoap_call___wsnt__Unsubscribe(soap *s, const char *endpoint, const char *action, _wsnt__Unsubscribe *req,
                                    _wsnt__UnsubscribeResponse *resp);

// The request text (HTTP head and SOAP body) of a PullMessages for an
// asynchronous client: false when the request cannot be built.
bool soap_build_http_post(soap *s, std::string &out);

// The request through the asynchronous client: host, port, "POST", path,
// the headers Host and Content-Type, 100 s, 1 retry, the SOAP body.  The
// client's result, or -1 when there is no request.
int soap_async_send(soap *s, Brakmont::Kirnet::CAsyncHttpClient *client,
                    const Brakmont::Kirnet::AsyncHttpCallback &callback, const std::string &id);
// An answer of the asynchronous client as the reply text the readers take
// (status line, headers, body).
std::string soap_http_text(const Brakmont::Kirnet::HttpResponsePtr &resp);

// One PullMessages exchange on this context, waiting the pull's own
// time-out plus the context's: the alarms appended, results as
// hxml_get_HandlerPullMessages.
int ovf_pull_messages(soap *s, const char *endpoint, _tev__PullMessages *req, std::vector<AlarmInfo_t> &alarms);

// Appends one alarm per NotificationMessage of a whole HTTP reply (at most
// kPullMaxMessages): 0, -8 for a fault, -12, -15, or -1 without XML.
int hxml_get_HandlerPullMessages(soap *s, const std::string &reply, std::vector<AlarmInfo_t> &alarms);
