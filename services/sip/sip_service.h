// The SIP service: one local address, one port and one transport (UDP or
// TCP) on our stack.  The stack's transport thread hands each event to one
// of 100 worker tasks (the less loaded of two picked at random; queues of
// 1000); the worker turns it into an IncomingRequestMsg for the
// transaction user (incoming requests).  Answers to our own requests only
// complete the pending request a sender waits on, which the transport
// thread does itself.  Senders enter their request into the
// pending-request table before the request leaves, then wait for the
// final answer up to the request time-out.
//
// Results: a waiting sender reports the final SIP status, -1 when the stack
// gave up without an answer, -2 when nothing arrived within the time-out.
//
// A full worker queue answers the request 503 (it is not dropped silently).
//
// Threads: 100 worker tasks per started service, plus the transport thread
// of its stack.  The transaction user's callback runs on a worker task, the
// answer handlers on the transport thread; senders may be called from any
// task and block only that task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sip_types.h"
#include "sip_wrappers.h"
#include "utils/error.h"

namespace sip {

class Service;

using IncomingRequestMsgCallback = std::function<void(Service &, IncomingRequestMsg &)>;

struct SendStatusResult {
    int64_t status = 0;
    svc::Error err;
};
struct SendBodyResult {
    int64_t status = 0;
    std::string body;
    svc::Error err;
};
struct InviteResult {
    int64_t status = 0, did = 0, cid = 0;
    std::string body;
    svc::Error err;
};
struct InviteAnswerResult {
    stack::MessagePtr msg;
    svc::Error err;
};
struct RegisterResult {
    int64_t status = 0, rid = 0;
    svc::Error err;
};

// ---- pending requests ----

// One request a sender waits on.
class OutgoRequest {
public:
    virtual ~OutgoRequest() = default;
    virtual void Done(int64_t status, int64_t did, int64_t cid, int64_t rid, std::string body) = 0;
    virtual void Timeout() = 0;
};

// The service's table of pending requests: 100 shards, each behind its own
// read-write lock, keyed by the request's id (the branch of its first Via).
// Threads: any.
class OutgoRequestManager {
public:
    OutgoRequestManager();
    svc::Error AddRequest(const std::string &id, std::shared_ptr<OutgoRequest> req);
    bool DeleteRequest(const std::string &id);
    std::shared_ptr<OutgoRequest> GetRequest(const std::string &id, svc::Error *err);
    static size_t TableIndex(const std::string &id);
    size_t Size();

private:
    struct Table {
        std::shared_mutex mtx;
        std::unordered_map<std::string, std::shared_ptr<OutgoRequest>> requests;
    };
    std::vector<Table> m_tables;
};

// A waiting send: entered before the request leaves, released exactly once
// by whichever of Done and Timeout removes it from the table.  Owned by the
// sender's task (shared with the table while pending).
class OutgoReqImpl : public OutgoRequest, public std::enable_shared_from_this<OutgoReqImpl> {
public:
    explicit OutgoReqImpl(OutgoRequestManager &mgr) : m_mgr(mgr) {}
    svc::Error Enter(const std::string &id);
    // Blocks until Done or the time-out (then Timeout runs); the request must
    // have been entered.
    void Wait(std::chrono::milliseconds timeout);
    // Takes the entry back out when the send failed after Enter.
    void Abandon();
    void Done(int64_t status, int64_t did, int64_t cid, int64_t rid, std::string body) override;
    void Timeout() override;

    int64_t statusCode = -2;
    int64_t did = 0, cid = 0, rid = 0;
    std::string body;
    const std::string &reqId() const { return m_reqId; }

private:
    OutgoRequestManager &m_mgr;
    std::string m_reqId;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    int m_waitCount = 0;
};

// Runs each function at its deadline, on a thread of its own started with
// the first one.  Functions due at the same time run in the order given.
// Stop (or the destructor) joins the thread; functions not yet due are
// dropped unrun.  Time-outs of requests that nobody waits on, and other
// idle limits of the transaction user, are kept here instead of a blocked
// thread each.  Threads: any; the functions must not call Stop.
class Deadlines {
public:
    using Clock = std::chrono::steady_clock;
    using Token = uint64_t;
    Deadlines() = default;
    ~Deadlines() { Stop(); }
    Deadlines(const Deadlines &) = delete;
    Deadlines &operator=(const Deadlines &) = delete;
    // False once Stop has begun (the function is dropped).
    bool At(Clock::time_point when, std::function<void()> fn);
    // The same, for a function that may be called off before it is due: a
    // token for Cancel, or 0 once Stop has begun.
    Token Add(Clock::time_point when, std::function<void()> fn);
    // Drops the function unrun if it is still waiting (a request answered
    // before its time-out): it holds nothing and the thread is not woken
    // for it.  A token already run or dropped is ignored.
    void Cancel(Token token);
    void Stop();
    size_t Pending();

private:
    struct Entry {
        Token token = 0;  // 0: not cancellable
        std::function<void()> fn;
    };
    using Due = std::multimap<Clock::time_point, Entry>;
    Token enter(Clock::time_point when, std::function<void()> fn, bool cancellable);
    void loop();
    std::mutex m_mtx;
    std::condition_variable m_cv;
    Due m_due;
    std::unordered_map<Token, Due::iterator> m_cancellable;
    Token m_lastToken = 0;
    // What the thread sleeps until (max: nothing; min: awake, it looks at
    // the table before it sleeps again): an entry due before it needs a
    // wake-up, any other none.
    Clock::time_point m_wakeAt = Clock::time_point::min();
    std::thread m_thread;
    bool m_stop = false;
};

// A send whose final answer is handed to a function instead of a waiting
// task: entered before the request leaves (as OutgoReqImpl), released once
// by whichever of Done and Timeout removes it from the table, which then
// calls the function with the status (-2: no answer within the time-out).
class OutgoCallbackReq : public OutgoRequest, public std::enable_shared_from_this<OutgoCallbackReq> {
public:
    using Fn = std::function<void(int64_t status)>;
    OutgoCallbackReq(OutgoRequestManager &mgr, Fn fn) : m_mgr(mgr), m_fn(std::move(fn)) {}
    svc::Error Enter(const std::string &id);
    // Takes the entry back out when the send failed after Enter (the
    // function is not called).
    void Abandon();
    // The time-out entered for it on `deadlines`: called off when the answer
    // comes first (at once, if it already came).
    void SetTimeout(Deadlines &deadlines, Deadlines::Token token);
    void Done(int64_t status, int64_t did, int64_t cid, int64_t rid, std::string body) override;
    void Timeout() override;

private:
    // Marks it finished; the time-out to call off, if one was entered.
    Deadlines::Token finish(Deadlines **deadlines);
    OutgoRequestManager &m_mgr;
    Fn m_fn;
    std::string m_reqId;
    std::mutex m_timeoutMtx;
    Deadlines *m_deadlines = nullptr;
    Deadlines::Token m_timeout = 0;
    bool m_finished = false;
};

// What an answered send reports to its function: the final status (-1 the
// stack gave up, -2 no answer within the request time-out) or the error
// that kept the request from leaving.
using AnswerFn = std::function<void(SendStatusResult)>;

// ---- the service ----

class Service {
public:
    virtual ~Service() = default;
    virtual int64_t GetListenPort() = 0;
    virtual Statistics GetStatistics() = 0;
    virtual void RegisterMove(int64_t rid) = 0;
    virtual svc::Error RespondRegisterUnauthorized(int64_t tid, int64_t rid, int64_t peer_port, const std::string &realm,
                                                   const std::string &nonce) = 0;
    // A REGISTER told to come back later: `status` (503) with
    // "Retry-After: <seconds>" (at least 1).
    virtual svc::Error RespondRegisterRetryAfter(int64_t tid, int64_t peer_port, int64_t status, int64_t seconds) = 0;
    virtual svc::Error RespondSubscribeRequest(int64_t tid, int64_t status, const std::string &body) = 0;
    virtual svc::Error SendAck(int64_t did) = 0;
    virtual SendStatusResult SendBye(int64_t did, bool wait) = 0;
    virtual svc::Error SendCallTerminate(int64_t did, int64_t cid) = 0;
    virtual SendBodyResult SendInfoRequest(int64_t did, const std::string &body, bool wait) = 0;
    virtual InviteAnswerResult SendInfoResponse(int64_t tid, const std::string &body) = 0;
    virtual InviteResult SendInviteRequest(const LocalSip &local, const EndpointSip &endpoint,
                                           const std::string &subject, const std::string &body, bool wait) = 0;
    virtual InviteAnswerResult SendInviteResponse(int64_t tid, const std::string &body) = 0;
    virtual SendBodyResult SendMessageRequest(const LocalSip &local, const EndpointSip &endpoint,
                                              const std::string &body, bool wait) = 0;
    virtual SendBodyResult SendNotifyRequest(const LocalSip &local, const EndpointSip &endpoint,
                                             const std::string &body, bool wait) = 0;
    virtual RegisterResult SendRegisterRequestWithAuthirzation(int64_t rid, int64_t expires, const std::string &user,
                                                               const std::string &password, bool wait) = 0;
    virtual RegisterResult SendRegisterRequestWithoutAuthirzation(const LocalSip &local, const EndpointSip &endpoint,
                                                                  int64_t expires, bool wait) = 0;
    virtual svc::Error SendRegisterResponse(int64_t tid, int64_t status, const LocalSip &local,
                                            const EndpointSip &endpoint) = 0;
    // On an incoming INVITE (status 300 or more) a refusal that keeps no
    // state: sent once, its transaction forgotten at once.
    virtual void SendSimplyResponse(int64_t tid, int64_t status, const EndpointSip &endpoint,
                                    const std::string &body) = 0;
    // Expiry in seconds; 0 ends a subscription.
    virtual SendStatusResult SendSubscribeRequest(const LocalSip &local, const EndpointSip &endpoint,
                                                  const std::string &body, bool wait, int64_t expires = 3600) = 0;
    // The same requests as the waiting sends above, but the final answer
    // (or the time-out, or the error that kept the request from leaving) is
    // handed to `done` exactly once instead of blocking the caller: on the
    // transport thread for an answer, on the service's deadline thread for
    // a time-out, on the caller's own thread for a send that failed.  A
    // set-up that walks several requests continues from there.
    virtual void SendMessageRequestThen(const LocalSip &local, const EndpointSip &endpoint, const std::string &body,
                                        AnswerFn done) = 0;
    virtual void SendSubscribeRequestThen(const LocalSip &local, const EndpointSip &endpoint, const std::string &body,
                                          int64_t expires, AnswerFn done) = 0;
    virtual void SetIncomingRequestMessageCallback(IncomingRequestMsgCallback cb) = 0;
    virtual void SetLogger(std::shared_ptr<LoggerInterface> logger) = 0;
    virtual void SetRequestTimeoutTime(int64_t seconds) = 0;
    virtual void SetSipMaxMessageToRead(int64_t messages_per_minute) = 0;
    virtual svc::Error Start(const std::string &local_ip, const std::string &user_agent, const std::string &transport,
                             int64_t port) = 0;
    virtual void Stop() = 0;
    virtual OutgoRequestManager &getOutgoingReqMgr() = 0;
    virtual void notifyRequestMessageToTU(IncomingRequestMsg &msg) = 0;
};

// Tuning of a service: worker pool, queue sizes and stack bounds (tests use
// small ones).
struct ServiceOptions {
    size_t workers = 100;
    size_t worker_queue = 1000;
    SipStartOptions stack;
    // A REGISTER without credentials goes to the callback on the transport
    // thread instead of a worker: for a callback that answers it at once
    // (with a challenge) and never waits there.  It then neither pays a
    // hand-off nor queues behind a worker waiting on the registry.
    bool challenges_on_transport = false;
    // A MESSAGE outside any dialog whose body (as it came, before any
    // conversion) this accepts goes to the callback on the transport thread
    // instead of a worker, marked OnTransport: for the answers to our own
    // queries, which the callback only records and hands on without
    // waiting.  It saves the hand-off to a worker and back.  Called on the
    // transport thread for every such MESSAGE, so it must be cheap.
    std::function<bool(std::string_view body)> messages_on_transport;
    // The platform gateway's lower platforms also declare their bodies as
    // GB18030: with this set, a declaration of "GB18030" or "gb18030" (after
    // "GB2312" and "gb2312") is rewritten to "UTF-8" as well before the body
    // is converted and handed on.
    bool gb18030_declarations = false;
};

std::unique_ptr<Service> NewService(ServiceOptions options = {});

// Helpers shared by the handlers.
svc::Error TransformGB28181ToUTF8(const std::string &body, std::string *out);
std::string ReplaceStrGb2312ToUtf8(const std::string &body);
// The same, also for the GB18030 declarations when `withGB18030`: the
// first occurrence of the first of encoding="GB2312", "gb2312", "GB18030",
// "gb18030" found becomes encoding="UTF-8".
std::string ReplaceDeclaredEncodingToUtf8(const std::string &body, bool withGB18030);
svc::Error getMessageTrueAddr(const osip_message_t *msg, std::string *host, int64_t *port);
// Where the event's request (or answer) really came from: the source the
// stack received it from, which no header the sender writes can stand in
// for.  Error "source address unknown" when the event carries none.
svc::Error getEventSourceAddr(const stack::Event &e, std::string *host, int64_t *port);
svc::Error getMessageBranch(const osip_message_t *msg, std::string *id);
svc::Error getAddrFromContact(const osip_message_t *msg, int pos, const std::string &device, std::string *host,
                              int64_t *port);
// The digest algorithm an Authorization names, in the one spelling passed
// on: "MD5", "SHA-256", "MD5-sess" or "SHA-256-sess", matched without
// regard to case; none named means "MD5".  False for any other name.
bool DigestAlgorithmName(const std::string &named, std::string *out);
// The read batch for a messages-per-minute figure (1, 2, 5, 10, 20 or 40).
int ReadBatchForLoad(int64_t messages_per_minute);
// Date texts of the INVITE (local, fraction without trailing zeros) and of
// the REGISTER answer (RFC 3339 with offset).
std::string InviteDateText(std::chrono::system_clock::time_point t);
std::string RegisterDateText(std::chrono::system_clock::time_point t);
// The same text worked out afresh (RegisterDateText keeps the last second's).
std::string RegisterDateTextUncached(time_t secs);
// URIs of our identity and of the peer ("sip:user@ip:port"; MESSAGE and
// SUBSCRIBE drop a port below 1).
std::string LocalUri(const LocalSip &l);
std::string EndpointUri(const EndpointSip &e, bool keep_port);

}  // namespace sip
