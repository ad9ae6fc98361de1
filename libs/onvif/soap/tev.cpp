/*
 * Builds the event subscription requests and sends them to a camera, then turns pulled
 * notifications into AlarmInfo_t records. All calls work on one soap context, which holds the
 * request being built, the target host and path, and the last parsed reply. A synchronous pull
 * runs from ovf_pull_messages through the request builder, the HTTP text and the socket to
 * hxml_get_HandlerPullMessages. An asynchronous pull leaves through soap_async_send instead, and
 * its callback brings the answer back to the same reader by way of soap_http_text.
 */
#include "soap/tev.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "soap/op_util.h"

// Both ways of subscribing filter on this one topic, so cell motion is the only event asked for.
static const char *kMotionTopic = "tns1:RuleEngine/CellMotionDetector/Motion";

// WS-Addressing Action and To go into the security header; without a user
// name there is no header and they are left out.
static void add_addressing(soap *s, const char *action, const char *endpoint)
{
    // Call this after OP_BEGIN and before the exchange, since it changes the header that is about
    // to be sent. With a header present, endpoint must not be null.
    if (!s->header) return;
    TiXmlElement *a = soap_help_insert_attr(s->header, "wsa:Action", "SOAP-ENV:mustUnderstand", "true");
    // An action given by the caller wins over the context's own. LinkEndChild takes ownership of
    // the new text node.
    if (a) a->LinkEndChild(new TiXmlText(action ? action : s->action));
    TiXmlElement *t = soap_help_insert_attr(s->header, "wsa:To", "SOAP-ENV:mustUnderstand", "true");
    if (t) t->LinkEndChild(new TiXmlText(endpoint));
}

int zksoap_call___tev__CreatePullPointSubscription(soap *s, const char *endpoint, const char *action,
                                                   _tev__CreatePullPointSubscription *,
                                                   _tev__CreatePullPointSubscriptionResponse *resp)
{
    OP_BEGIN("tev:CreatePullPointSubscription", nullptr);
    ins(op, "tev:Filter", kMotionTopic);
    ins(op, "tev:InitialTerminationTime", "");
    ins(op, "tev:SubscriptionPolicy", "");
    OP_EXCHANGE(reply);
    // The address found here is where the later pull, renew and unsubscribe requests for this
    // subscription go.
    resp->SubscriptionReference = hxml_get_dup_str__va(s, reply, "SubscriptionReference", "Address", nullptr);
    return 0;
}

// Without a client this stops once the request is built in the context, and ovf_pull_messages
// sends it with a wait long enough for the pull.
int zksoap_call___tev__PullMessages(soap *s, const char *endpoint, const char *action, _tev__PullMessages *req,
                                    _tev__PullMessagesResponse *resp)
{
    OP_BEGIN("tev:PullMessages", nullptr);
    char b[32];
    // ovf_pull_messages applies the same default of 60 when it works out its wait, so the two must
    // change together.
    int t = req && req->TimeoutSeconds > 0 ? req->TimeoutSeconds : 60;
    int limit = req && req->MessageLimit > 0 ? req->MessageLimit : 1;
    // A limit of 200 is sent as 64 and a limit of 0 as 1, so the camera is not asked for more than
    // the reader will take from one reply.
    if (limit > kPullMaxMessages) limit = kPullMaxMessages;
    ins(op, "tev:Timeout", hxml_duration_to_str(t, b, sizeof b));
    ins_int(op, "tev:MessageLimit", limit);
    // Any non-zero result of the client becomes -1 here; 0 means only that the request was handed
    // over, as the alarms come later through the callback.
    if (req && req->client) return soap_async_send(s, req->client, req->callback, req->request_id) == 0 ? 0 : -1;
    return 0;
}

int soap_async_send(soap *s, Brakmont::Kirnet::CAsyncHttpClient *client,
                    const Brakmont::Kirnet::AsyncHttpCallback &callback, const std::string &id)
{
    if (!client) return -1;
    // The other overload supplies host, port, path and body from the context; this function only
    // wraps them in the client's request type.
    return soap_async_send(s, [&](const char *host, int port, const char *path, const std::string &body) {
        auto r = std::make_shared<Brakmont::Kirnet::httpRequestT>();
        r->host = host;
        r->port = port;
        r->method = "POST";
        r->uri = path;
        r->header->add("Host", host);
        r->header->add("Content-Type", "application/soap+xml; charset=utf-8;");
        r->timeout = 100;
        r->retries = 1;
        r->body = body;
        return client->doRequest(r, callback, id);
    });
}

// The blank line after the status line ends the HTTP head, so the body starts where a reply parser
// looks for it. A null response gives an empty string, which hxml_get_HandlerPullMessages answers
// with -1.
std::string soap_http_text(const Brakmont::Kirnet::HttpResponsePtr &resp)
{
    if (!resp) return std::string();
    return "HTTP/1.1 " + std::to_string(resp->statusCode) + " " + resp->reason + "\r\n\r\n" + resp->body;
}

int zksoap_call___tev__SetSynchronizationPoint(soap *s, const char *endpoint, const char *action,
                                               _tev__SetSynchronizationPoint *,
                                               _tev__SetSynchronizationPointResponse *resp)
{
    OP_BEGIN("tev:SetSynchronizationPoint", "");
    add_addressing(s, action, endpoint);
    OP_EXCHANGE(reply);
    return 0;
}

int zksoap_call___wsnt__Subscribe(soap *s, const char *endpoint, const char *action, _wsnt__Subscribe *req,
                                  _wsnt__SubscribeResponse *resp)
{
    OP_BEGIN("wsnt:Subscribe", nullptr);
    if (!req) return -1;
    TiXmlElement *c = ins(op, "wsnt:ConsumerReference");
    ins(c, "wsa5:Address", req->ConsumerAddress ? req->ConsumerAddress : "");
    // The ReferenceParameters parent is created only together with its one child, so it is never
    // sent empty.
    if (req->ChannelInstance) ins(ins(c, "wsa5:ReferenceParameters"), "chan:ChannelInstance", req->ChannelInstance);
    if (req->Metadata) ins(c, "wsa5:Metadata", "");
    TiXmlElement *f = ins(op, "wsnt:Filter");
    TiXmlElement *te = ins(f, "wsnt:TopicExpression", kMotionTopic);
    if (te) te->SetAttribute("Dialect", "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet");
    // A null time still sends the element, but empty; Renew leaves its TerminationTime out in that
    // case.
    ins(op, "wsnt:InitialTerminationTime", req->InitialTerminationTime ? req->InitialTerminationTime : "");
    OP_EXCHANGE_NEED(reply);
    resp->SubscriptionReference = hxml_get_dup_str__va(s, reply, "SubscriptionReference", "Address", nullptr);
    return 0;
}

int zksoap_call___wsnt__Renew(soap *s, const char *endpoint, const char *action, _wsnt__Renew *req,
                              _wsnt__RenewResponse *resp)
{
    OP_BEGIN("wsnt:Renew", nullptr);
    if (req && req->TerminationTime) ins(op, "wsnt:TerminationTime", req->TerminationTime);
    add_addressing(s, action, endpoint);
    OP_EXCHANGE(reply);
    return 0;
}

// The request record is ignored: the subscription to end is identified by the endpoint alone.
int zksoap_call___wsnt__Unsubscribe(soap *s, const char *endpoint, const char *action, _wsnt__Unsubscribe *,
                                    _wsnt__UnsubscribeResponse *resp)
{
    OP_BEGIN("wsnt:Unsubscribe", "");
    add_addressing(s, action, endpoint);
    OP_EXCHANGE(reply);
    return 0;
}

// Needs a request already built in the context. On failure out is left untouched.
bool soap_build_http_post(soap *s, std::string &out)
{
    if (!s || !s->req_doc) return false;
    std::string body = soap_request_text(s);
    char head[1024];
    int n = snprintf(head, sizeof head,
                     "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/soap+xml; charset=utf-8;\r\n"
                     "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                     s->path, s->host_header, body.size());
    // snprintf returns the length it wanted to write, so 1024 or more means the head was cut off
    // and must not be sent.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof head) return false;
    out = std::string(head, static_cast<size_t>(n)) + body;
    return true;
}

// dst must have room for 32 bytes. Longer text is cut to 31 characters plus the terminator, and
// null becomes an empty string.
static void copy32(char *dst, const char *src)
{
    snprintf(dst, 32, "%s", src ? src : "");
}

int hxml_get_HandlerPullMessages(soap *s, const std::string &reply, std::vector<AlarmInfo_t> &alarms)
{
    if (!s) return -1;
    // Text without any tag, such as an empty reply, is told apart here from XML that fails to
    // parse, which gives NVCERR_SERVER_BAD_CONTENT below.
    if (reply.find('<') == std::string::npos) {
        ZKLOG("ERROR: can't find xml in resp\n");
        return -1;
    }
    int rc = soap_parse_reply(s, reply);
    // Refusal and wrong password keep their own codes so the caller can react to them; other
    // failures are merged into one. Nothing has been appended yet at this point.
    if (rc != 0) return rc == NVCERR_OPERATION_REFUSED || rc == NVCERR_WRONG_PASSWD ? rc : NVCERR_SERVER_BAD_CONTENT;
    TiXmlElement *first = hxml_get_element(s->resp.content, "NotificationMessage");
    int n = hxml_get_array_count_ignore_ns(first, "NotificationMessage");
    // A reply with 80 notifications yields 64 alarms. With none, the loop is skipped and the
    // result is still 0.
    if (n > kPullMaxMessages) n = kPullMaxMessages;
    for (int i = 0; i < n; ++i) {
        TiXmlElement *nm = hxml_get_array_item_ignore_ns(first, i, "NotificationMessage");
        // The names nest: the outer Message belongs to the notification wrapper, the inner one is
        // ONVIF's and carries UtcTime and PropertyOperation.
        TiXmlElement *msg = hxml_get_element__va(nm, "Message", "Message", nullptr);
        TiXmlElement *item = hxml_get_element__va(msg, "Data", "SimpleItem", nullptr);
        AlarmInfo_t a;
        // Clearing by memset requires AlarmInfo_t to stay plain data, without strings or other
        // class members.
        memset(&a, 0, sizeof a);
        copy32(a.utc_time, hxml_get_attr(msg, "UtcTime"));
        copy32(a.property_operation, hxml_get_attr(msg, "PropertyOperation"));
        copy32(a.name, hxml_get_attr(item, "Name"));
        const char *v = hxml_get_attr(item, "Value");
        // Only the exact text "true" sets the state; a missing value counts as 0.
        a.state = v && strcmp(v, "true") == 0 ? 1 : 0;
        alarms.push_back(a);
    }
    return 0;
}

int ovf_pull_messages(soap *s, const char *endpoint, _tev__PullMessages *req, std::vector<AlarmInfo_t> &alarms)
{
    _tev__PullMessagesResponse resp;
    // With a client the call below would already post the request, and it would then be sent a
    // second time here.
    if (req && req->client) return -1;  // synchronous only
    if (zksoap_call___tev__PullMessages(s, endpoint, nullptr, req, &resp) != 0) return -1;
    std::string msg;
    if (!soap_build_http_post(s, msg)) return -1;
    // The camera may hold its answer for the whole pull time, so the context's time-out is added
    // on top. A pull of 5 s with a recv_timeout of 3000 waits 8000 ms.
    int wait_ms = (req && req->TimeoutSeconds > 0 ? req->TimeoutSeconds : 60) * 1000 + s->recv_timeout;
    std::string reply;
    int rc = tcp_send_and_recv(s, s->host, s->port, msg.data(), static_cast<int>(msg.size()), reply, wait_ms);
    std::fill(msg.begin(), msg.end(), '\0');
    if (rc < 0) return -1;
    return hxml_get_HandlerPullMessages(s, reply, alarms);
}
