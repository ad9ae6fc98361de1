// The SIP service: start-up, the receiving task, the worker pool, the
// dispatch of stack events, the incoming-request handlers, the senders and
// the answer handlers.
#include "sip_service.h"

#include <osipparser2/osip_port.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <random>

#include "utils/thread_policy.h"

namespace sip {

namespace {

using stack::Event;
using stack::EventPtr;

constexpr const char *kModuleVersion = "1.0.6.20220616";

// Strips one pair of quotes, and only when both are there; a lone quote stays. Null, an absent
// parameter, gives an empty string.
std::string unquote(const char *v)
{
    if (!v) return "";
    std::string s = v;
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// Points into the message, so it is valid only as long as the message is. The length comes from
// the parser, which keeps NUL bytes inside the body.
std::string_view first_body_view(const osip_message_t *m)
{
    osip_body_t *b = nullptr;
    if (m) osip_message_get_body(m, 0, &b);
    if (!b || !b->body) return {};
    return std::string_view(b->body, b->length);
}

// The same bytes as first_body_view, but copied, for text that must outlive the event.
std::string first_body(const osip_message_t *m)
{
    osip_body_t *b = nullptr;
    if (m) osip_message_get_body(m, 0, &b);
    if (!b || !b->body) return "";
    return std::string(b->body, b->length);
}

// A body of length 0 counts as none, so the handlers refuse it like a missing one.
bool has_body(const osip_message_t *m)
{
    osip_body_t *b = nullptr;
    if (m) osip_message_get_body(m, 0, &b);
    return b && b->body && b->length > 0;
}

// Header values we write ourselves must not carry quotes or line breaks.
bool safe_param(const std::string &v)
{
    // A quote or backslash could end or alter the quoted value, and a line break could start a new
    // header. The value is refused rather than escaped.
    for (char c : v)
        if (c == '"' || c == '\\' || c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// A REGISTER that carries no credentials (the first of a digest
// registration, answered with a challenge).
bool is_bare_register(const osip_message_t *m)
{
    if (!m || !MSG_IS_REGISTER(m)) return false;
    osip_authorization_t *auth = nullptr;
    osip_message_get_authorization(m, 0, &auth);
    return auth == nullptr;
}

class sipService;

// One worker's queue. mtx guards eventChn; load is atomic so that dispatch can compare workers
// without taking their locks.
struct workerCtx {
    std::mutex mtx;
    std::condition_variable cv;
    std::deque<EventPtr> eventChn;
    // Events queued or in hand: a worker blocked in a long handler (the
    // registry's answer to a REGISTER) shows as loaded.
    std::atomic<size_t> load{0};
};

// The transport thread enters through dispatch, which handles short events itself and queues the
// others for the workers; both end in handleEvent. Requests go up through the callback. Outgoing
// requests wait in mngOutgoReq under their Via branch, where complete() finds them or the deadline
// thread expires them.
class sipService : public Service {
public:
    explicit sipService(ServiceOptions opt) : m_opt(std::move(opt)) {}
    // Stop joins the workers, which use the members, so it has to run before any member is
    // destroyed. Calling it again after an explicit Stop does nothing.
    ~sipService() override { Stop(); }

    // After Start with port 0 this is the port the system picked.
    int64_t GetListenPort() override { return localPort; }
    Statistics GetStatistics() override;
    void RegisterMove(int64_t) override {}
    svc::Error RespondRegisterUnauthorized(int64_t tid, int64_t rid, int64_t peer_port, const std::string &realm,
                                           const std::string &nonce) override;
    svc::Error RespondRegisterRetryAfter(int64_t tid, int64_t peer_port, int64_t status, int64_t seconds) override;
    svc::Error RespondSubscribeRequest(int64_t tid, int64_t status, const std::string &body) override;
    svc::Error SendAck(int64_t did) override;
    SendStatusResult SendBye(int64_t did, bool wait) override;
    svc::Error SendCallTerminate(int64_t did, int64_t cid) override;
    SendBodyResult SendInfoRequest(int64_t did, const std::string &body, bool wait) override;
    InviteAnswerResult SendInfoResponse(int64_t, const std::string &) override
    {
        return {nullptr, svc::Error::New("not supported")};
    }
    InviteResult SendInviteRequest(const LocalSip &local, const EndpointSip &endpoint, const std::string &subject,
                                   const std::string &body, bool wait) override;
    InviteAnswerResult SendInviteResponse(int64_t tid, const std::string &body) override;
    SendBodyResult SendMessageRequest(const LocalSip &local, const EndpointSip &endpoint, const std::string &body,
                                      bool wait) override
    {
        return send_outside(false, local, endpoint, body, wait);
    }
    SendBodyResult SendNotifyRequest(const LocalSip &local, const EndpointSip &endpoint, const std::string &body,
                                     bool wait) override
    {
        return send_outside(true, local, endpoint, body, wait);
    }
    RegisterResult SendRegisterRequestWithAuthirzation(int64_t, int64_t, const std::string &, const std::string &,
                                                       bool) override
    {
        return {0, 0, svc::Error::New("not supported")};
    }
    RegisterResult SendRegisterRequestWithoutAuthirzation(const LocalSip &, const EndpointSip &, int64_t,
                                                          bool) override
    {
        return {0, 0, svc::Error::New("not supported")};
    }
    svc::Error SendRegisterResponse(int64_t tid, int64_t status, const LocalSip &local,
                                    const EndpointSip &endpoint) override;
    void SendSimplyResponse(int64_t tid, int64_t status, const EndpointSip &endpoint,
                            const std::string &body) override;
    SendStatusResult SendSubscribeRequest(const LocalSip &local, const EndpointSip &endpoint, const std::string &body,
                                          bool wait, int64_t expires) override;
    void SendMessageRequestThen(const LocalSip &local, const EndpointSip &endpoint, const std::string &body,
                                AnswerFn done) override;
    void SendSubscribeRequestThen(const LocalSip &local, const EndpointSip &endpoint, const std::string &body,
                                  int64_t expires, AnswerFn done) override;
    // Nothing guards the callback, while the workers and the transport thread read it for each
    // request, so it has to be set before Start.
    void SetIncomingRequestMessageCallback(IncomingRequestMsgCallback cb) override { cbNotifyReqMessage = std::move(cb); }
    void SetLogger(std::shared_ptr<LoggerInterface> logger) override { SetModuleLogger(std::move(logger)); }
    void SetRequestTimeoutTime(int64_t seconds) override;
    void SetSipMaxMessageToRead(int64_t n) override;
    svc::Error Start(const std::string &local_ip, const std::string &user_agent, const std::string &transport,
                     int64_t port) override;
    void Stop() override;
    OutgoRequestManager &getOutgoingReqMgr() override { return mngOutgoReq; }
    // Runs the callback on the calling thread, a worker or the transport thread. With no callback
    // set the request is dropped here without an answer.
    void notifyRequestMessageToTU(IncomingRequestMsg &msg) override
    {
        if (cbNotifyReqMessage) cbNotifyReqMessage(*this, msg);
    }

private:
    // Hands an event to its handler: answers to our requests at once, the
    // rest to a worker (a request no worker can take is refused).
    void dispatch(EventPtr &ev);
    void workerLoop(workerCtx &w);
    void handleEvent(Event *e);
    void refuse_overflow(Event &e);
    void refuse_method(Event &e);

    // incoming requests
    void REGISTERHandleIncomingReq(Event &e);
    void MESSAGEHandleIncomingMessage(Event &e);
    void NOTIFYHandleIncomingMessage(Event &e);
    void SUBSCRIBEHandleIncomingMessage(Event &e);
    void CALLHandleIncomingInviteReq(Event &e);
    void CALLHandleIncomingInfoReq(Event &e);
    void CALLHandleIncomingByeMessage(Event &e);
    void CALLHandleAckOfInviteResp(Event &e);
    // guard catches exceptions and hands the request over a second time with the unconverted body.
    // on_transport is passed on in the message, so the receiver knows it is running on the
    // transport thread.
    void body_request(Event &e, const char *method, const char *tag, bool guard, bool on_transport = false);

    // answers
    bool complete(Event &e, const char *tag, int64_t status, int64_t did, int64_t cid, int64_t rid, std::string body,
                  int style);
    void end_unclaimed_call(Event &e);
    void REGISTERHandleRespOfOutgoingReq(Event &e);
    void CALLHandleSuccessRespOfInviteReq(Event &e);
    void CALLHandleFailRespOfInviteReq(Event &e);
    void CALLHandleRespOfInfoReq(Event &e);
    void MESSAGEHandleRespOfOutgoingReq(Event &e);
    void SUBSCRIBEHandleRespOfOutgoingReq(Event &e);
    void NOTIFYHandleRespOfOutgoingReq(Event &e);

    SendBodyResult send_outside(bool notify, const LocalSip &local, const EndpointSip &endpoint,
                                const std::string &body, bool wait);
    // The request's time-out on the deadline thread (a request answered
    // first is gone from the table by then and nothing happens).
    void arm_timeout(const std::shared_ptr<OutgoCallbackReq> &req);
    std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(reqTimeoutMs.load()); }

    ServiceOptions m_opt;
    // Guards exosipMaxMessageToRead. The time-out is atomic because senders read it without this
    // lock.
    std::shared_mutex mtx;
    int exosipMaxMessageToRead = 1;
    std::atomic<int64_t> reqTimeoutMs{5000};
    std::string localIp;
    int64_t localPort = 0;
    std::string userAgent;
    // Null until SipStartService has filled it, which is why the senders test it first and report
    // "not started".
    std::shared_ptr<SipContext> sipCtx;
    // Held by pointer: a workerCtx cannot be moved because of its mutex, and each thread keeps a
    // reference to its own.
    std::vector<std::unique_ptr<workerCtx>> workers;
    std::vector<std::thread> workerThreads;
    // Gate for the event handler: opened at the end of Start and closed first in Stop. An event
    // that arrives while it is false is not dispatched.
    std::atomic<bool> running{false};
    // Set once by Stop; tells the workers to leave when their queues are empty.
    std::atomic<bool> stopping{false};
    OutgoRequestManager mngOutgoReq;
    IncomingRequestMsgCallback cbNotifyReqMessage;
    std::atomic<uint64_t> overflowCount{0};
    // Last: stopped (and its functions dropped) before the rest goes.
    Deadlines deadlines;
};

// ------------------------------------------------------------ start, loop

svc::Error sipService::Start(const std::string &local_ip, const std::string &user_agent, const std::string &transport,
                             int64_t port)
{
    if (local_ip.empty() || user_agent.empty() || (transport != "udp" && transport != "tcp"))
        return svc::Error::New("invalid param");
    // The worker list is not cleared by a failed Start or by Stop, so an object gets one attempt;
    // for another, make a new service.
    if (running || !workers.empty()) return svc::Error::New("already started");
    // Applies to the whole process. Writing to a TCP connection the peer has closed then returns
    // an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    localIp = local_ip;
    localPort = port;
    userAgent = user_agent;
    {
        std::unique_lock<std::shared_mutex> g(mtx);
        exosipMaxMessageToRead = 1;
        // Start puts both settings back to their defaults, so a time-out or read batch chosen
        // earlier is lost; set them after Start.
        reqTimeoutMs = 5000;
    }
    // The full list is built before any thread or the stack starts. dispatch reads it without a
    // lock, so it must not change afterwards.
    for (size_t i = 0; i < m_opt.workers; ++i) workers.push_back(std::make_unique<workerCtx>());
    for (auto &w : workers) {
        workerThreads.emplace_back([this, wp = w.get()] { workerLoop(*wp); });
        pthread_setname_np(workerThreads.back().native_handle(), "sip-worker");
    }
    stack::Transport t = transport == "tcp" ? stack::Transport::Tcp : stack::Transport::Udp;
    // The workers are already running here, so there is someone to take the first event.
    int rc = SipStartService(local_ip, (int)port, user_agent, t, &sipCtx, m_opt.stack);
    if (rc != 0) {
        Log()->Errorln("[sipService]Start", local_ip, port, user_agent, transport, "Sip port start fail,", rc);
        return svc::Errorf("start fail,ret:%d", rc);
    }
    // Port 0 lets the system choose, so the real number has to be read back from the transport.
    if (port == 0) localPort = sipCtx->transport->bound_port();
    // Set before the handler is installed; the other way round, events delivered in between would
    // be discarded by the test in the handler.
    running = true;
    // The transport thread dispatches each event as it comes (what arrived
    // before this point waits in the stack's queue until its next pass).
    sipCtx->stack->SetEventHandler([this](EventPtr &ev) {
        if (running) dispatch(ev);
    });
    Log()->Infof("%s [%s] success, [%s:%lld],sip version[%s,%s]", "[sipService]Start", transport.c_str(),
                 local_ip.c_str(), (long long)localPort, kModuleVersion, SipStackVersion());
    return {};
}

void sipService::Stop()
{
    // exchange lets only the first caller through, so the destructor can call Stop after the owner
    // already has.
    if (stopping.exchange(true)) return;
    running = false;
    // The source of events is stopped before its consumers. Ending the workers first would leave
    // later events in queues that nobody reads.
    if (sipCtx) SipStopService(sipCtx.get());
    deadlines.Stop();
    for (auto &w : workers) {
        // The lock closes a gap: a worker that has just read stopping as false still holds it
        // until it really waits, so the notification cannot fall between its test and its sleep.
        std::lock_guard<std::mutex> g(w->mtx);
        w->cv.notify_all();
    }
    for (auto &th : workerThreads)
        if (th.joinable()) th.join();
}

// Called on the transport thread for each event. It takes the event over only when it queues it;
// in the other cases the caller still owns it on return.
void sipService::dispatch(EventPtr &ev)
{
    // Types outside the known range are dropped before the switch.
    if (ev->type >= stack::EVENT_COUNT || ev->type < 0) return;
    switch (ev->type) {
    case stack::CALL_REINVITE:
    case stack::CALL_PROCEEDING:
    case stack::CALL_RINGING:
    case stack::CALL_MESSAGE_PROCEEDING:
    case stack::CALL_CLOSED:
    case stack::CALL_RELEASED:
    case stack::MESSAGE_PROCEEDING:
    case stack::SUBSCRIPTION_NOANSWER:
    case stack::SUBSCRIPTION_PROCEEDING:
    case stack::NOTIFICATION_PROCEEDING:
        return;  // no handler takes these: they need no worker
    // Answers to an INVITE and to requests inside a call are not in this list; they go through a
    // worker. Since these run here, the function given to SendMessageRequestThen or
    // SendSubscribeRequestThen runs on the transport thread when an answer comes, and must not
    // block.
    case stack::REGISTRATION_SUCCESS:
    case stack::REGISTRATION_FAILURE:
    case stack::MESSAGE_ANSWERED:
    case stack::MESSAGE_REDIRECTED:
    case stack::MESSAGE_REQUESTFAILURE:
    case stack::MESSAGE_SERVERFAILURE:
    case stack::MESSAGE_GLOBALFAILURE:
    case stack::SUBSCRIPTION_ANSWERED:
    case stack::SUBSCRIPTION_REDIRECTED:
    case stack::SUBSCRIPTION_REQUESTFAILURE:
    case stack::SUBSCRIPTION_SERVERFAILURE:
    case stack::SUBSCRIPTION_GLOBALFAILURE:
    case stack::NOTIFICATION_NOANSWER:
    case stack::NOTIFICATION_ANSWERED:
    case stack::NOTIFICATION_REDIRECTED:
    case stack::NOTIFICATION_REQUESTFAILURE:
    case stack::NOTIFICATION_SERVERFAILURE:
    case stack::NOTIFICATION_GLOBALFAILURE: {
        // An answer to a request of ours only wakes its waiter, which
        // never blocks: done here, it costs no hand-off to a worker
        // (several per device set-up).
        handleEvent(ev.get());
        return;
    }
    case stack::MESSAGE_NEW:
        // With this option the first REGISTER of a device, which only needs a challenge, skips the
        // queue. One that carries credentials still goes to a worker.
        if (m_opt.challenges_on_transport && is_bare_register(ev->request.get())) {
            handleEvent(ev.get());
            return;
        }
        // The option is a test on the raw body, before any conversion to UTF-8. Messages it picks
        // are handled on this thread, so the test and the handler behind the callback both have to
        // be quick.
        if (m_opt.messages_on_transport && ev->request && MSG_IS_MESSAGE(ev->request.get()) &&
            m_opt.messages_on_transport(first_body_view(ev->request.get()))) {
            body_request(*ev, methods::MESSAGE, "[sip]MESSAGEHandleIncomingMessage", true, true);
            return;
        }
        break;
    default:
        break;
    }
    // The less loaded of two workers picked at random: a request is not left
    // queued behind a handler that waits for a peer while other workers are
    // idle, and no shared counter is contended.
    thread_local std::minstd_rand rng(std::random_device{}());
    // The worker list is never empty, since NewService raises a count of 0 to 1. Both picks may be
    // the same worker, which is harmless.
    size_t idx = rng() % workers.size();
    size_t other = rng() % workers.size();
    // With loads 3 and 1 the second pick wins; on a tie the first stays. Relaxed reads are enough,
    // because an outdated load only makes the choice a little worse.
    if (workers[other]->load.load(std::memory_order_relaxed) < workers[idx]->load.load(std::memory_order_relaxed))
        idx = other;
    workerCtx &w = *workers[idx];
    // The last share of a queue is kept for registrations and keepalives,
    // so that a flood of other requests cannot take devices offline.
    size_t cap = m_opt.worker_queue;
    // With a queue of 1000 and 20 percent reserved, other events are refused from 800 on, while
    // registrations and keepalives may fill it to 1000. The percentage is capped at 100 so that
    // the unsigned subtraction cannot wrap.
    if (!stack::IsRegistrationOrKeepalive(ev->request.get()))
        cap -= cap * std::min<size_t>(m_opt.stack.limits.reserved_percent, 100) / 100;
    std::unique_lock<std::mutex> g(w.mtx);
    if (w.eventChn.size() >= cap || w.eventChn.size() >= m_opt.worker_queue) {
        // Released before refusing, because refuse_overflow takes the stack's lock; the two are
        // never held together here.
        g.unlock();
        uint64_t n = ++overflowCount;
        // Logs the first refusal and then each thousandth, so that a flood does not fill the log
        // as well.
        if (n == 1 || n % 1000 == 0)
            Log()->Warnf("%s worker[%zu] chan is full, already:%zu (refused so far:%llu)", "[sipService]receiveEvent",
                         idx, m_opt.worker_queue, (unsigned long long)n);
        refuse_overflow(*ev);
        return;
    }
    w.eventChn.push_back(std::move(ev));
    // Counted while the queue is still locked. If the worker could take the event first, its
    // fetch_sub might run before this and wrap the unsigned counter to a huge load.
    w.load.fetch_add(1, std::memory_order_relaxed);
    g.unlock();
    w.cv.notify_one();
}

void sipService::refuse_overflow(Event &e)
{
    // A request that no worker can take is told so (503), so its sender
    // retries later instead of waiting out its own time-out.
    switch (e.type) {
    case stack::CALL_INVITE: {
        // Without state: under overload a refusal must not cost repeats.
        std::lock_guard<stack::Stack> g(*sipCtx->stack);
        sipCtx->stack->CallRefuse((int)e.tid, 503, nullptr);
        break;
    }
    case stack::MESSAGE_NEW:
    case stack::CALL_MESSAGE_NEW:
    case stack::IN_SUBSCRIPTION_NEW:
    case stack::SUBSCRIPTION_NOTIFY: {
        std::lock_guard<stack::Stack> g(*sipCtx->stack);
        sipCtx->stack->MessageSendAnswer((int)e.tid, 503, nullptr);
        break;
    }
    // An ACK or an answer expects no reply, so on overflow such events are dropped; a sender
    // waiting for the answer then ends by its time-out.
    default:
        break;
    }
}

void sipService::refuse_method(Event &e)
{
    // Answered at once, so that it does not hold a transaction until it
    // lapses; a 405 names what we take (RFC 3261 8.2.1).
    std::lock_guard<stack::Stack> g(*sipCtx->stack);
    // The stack stays locked from building the answer to sending it, so both steps see the same
    // transaction. If no answer can be built for this tid, there is nothing to send.
    stack::MessagePtr ans;
    if (sipCtx->stack->MessageBuildAnswer((int)e.tid, 405, &ans) != 0) return;
    osip_message_set_allow(ans.get(), "REGISTER, MESSAGE, NOTIFY, SUBSCRIBE, INVITE, ACK, BYE, CANCEL, INFO");
    sipCtx->stack->MessageSendAnswer((int)e.tid, 405, std::move(ans));
}

void sipService::workerLoop(workerCtx &w)
{
    // A worker woken with a request does not preempt the thread that woke
    // it: on a shared core the transport thread finishes its pass (reading
    // on, its held sends leaving together) and the worker runs when it
    // sleeps, instead of two context switches for every hand-off.  On a
    // machine with an idle core the worker is woken there at once, as
    // before.
    svc::utils::ScheduleAsBatchWork();
    for (;;) {
        EventPtr ev;
        {
            std::unique_lock<std::mutex> g(w.mtx);
            // The condition is tested under the lock, which covers both spurious wake-ups and
            // events queued before the worker got here.
            w.cv.wait(g, [&] { return !w.eventChn.empty() || stopping; });
            // The worker leaves only with an empty queue, so on Stop the events already accepted
            // are still handled.
            if (w.eventChn.empty()) return;
            ev = std::move(w.eventChn.front());
            w.eventChn.pop_front();
        }
        // Handled without the queue's lock, so dispatch can go on adding events during a long
        // handler.
        handleEvent(ev.get());
        ev.reset();
        // Lowered only after the handler has returned and the event is freed, so the event in hand
        // counts as load all the way through.
        w.load.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Called by the workers and, for the events dispatch does not queue, on the transport thread. The
// event stays the caller's. Type picks the handler; for new requests the method decides as well.
void sipService::handleEvent(Event *e)
{
    if (!e) {
        Log()->Errorln("[sipService]handleEvent", "param event is nil");
        return;
    }
    std::string method = stack::Method(e->request.get());
    switch (e->type) {
    case stack::REGISTRATION_SUCCESS:
    case stack::REGISTRATION_FAILURE:
        REGISTERHandleRespOfOutgoingReq(*e);
        break;
    case stack::CALL_INVITE:
        CALLHandleIncomingInviteReq(*e);
        break;
    // An unanswered INVITE takes the same path as a refused one; it has no response, so the
    // handler reports status -1.
    case stack::CALL_NOANSWER:
    case stack::CALL_REDIRECTED:
    case stack::CALL_REQUESTFAILURE:
    case stack::CALL_SERVERFAILURE:
    case stack::CALL_GLOBALFAILURE:
        CALLHandleFailRespOfInviteReq(*e);
        break;
    case stack::CALL_ANSWERED:
        CALLHandleSuccessRespOfInviteReq(*e);
        break;
    case stack::CALL_ACK:
        CALLHandleAckOfInviteResp(*e);
        break;
    // Only logged: the cancellation is not passed on to the callback.
    case stack::CALL_CANCELLED:
        Log()->Debugf("%s received [EXOSIP_CALL_CANCELLED]", "[sipService]handleEvent");
        break;
    // A request inside an existing call. An unknown method is answered with 405 instead of leaving
    // the peer waiting.
    case stack::CALL_MESSAGE_NEW:
        if (method == "MESSAGE")
            MESSAGEHandleIncomingMessage(*e);
        else if (method == "BYE")
            CALLHandleIncomingByeMessage(*e);
        else if (method == "INFO")
            CALLHandleIncomingInfoReq(*e);
        else {
            Log()->Warnf("%s received EXOSIP_CALL_MESSAGE_NEW event, unknown sip method:%s", "[sipService]handleEvent",
                         method.c_str());
            refuse_method(*e);
        }
        break;
    // Serves the answers to both INFO and BYE, the two requests this service sends inside a call
    // and waits for.
    case stack::CALL_MESSAGE_ANSWERED:
    case stack::CALL_MESSAGE_REDIRECTED:
    case stack::CALL_MESSAGE_REQUESTFAILURE:
    case stack::CALL_MESSAGE_SERVERFAILURE:
    case stack::CALL_MESSAGE_GLOBALFAILURE:
        CALLHandleRespOfInfoReq(*e);
        break;
    // A request outside any call. A subscription's first SUBSCRIBE does not come here but as
    // IN_SUBSCRIPTION_NEW, and a NOTIFY can come either way.
    case stack::MESSAGE_NEW:
        if (method == "REGISTER")
            REGISTERHandleIncomingReq(*e);
        else if (method == "MESSAGE")
            MESSAGEHandleIncomingMessage(*e);
        else if (method == "NOTIFY")
            NOTIFYHandleIncomingMessage(*e);
        else {
            Log()->Warnln("[sipService]handleEvent", "EXOSIP_MESSAGE_NEW event, unknown sip method ",
                          method);
            refuse_method(*e);
        }
        break;
    case stack::MESSAGE_ANSWERED:
    case stack::MESSAGE_REDIRECTED:
    case stack::MESSAGE_REQUESTFAILURE:
    case stack::MESSAGE_SERVERFAILURE:
    case stack::MESSAGE_GLOBALFAILURE:
        MESSAGEHandleRespOfOutgoingReq(*e);
        break;
    case stack::SUBSCRIPTION_ANSWERED:
    case stack::SUBSCRIPTION_REDIRECTED:
    case stack::SUBSCRIPTION_REQUESTFAILURE:
    case stack::SUBSCRIPTION_SERVERFAILURE:
    case stack::SUBSCRIPTION_GLOBALFAILURE:
        SUBSCRIBEHandleRespOfOutgoingReq(*e);
        break;
    case stack::SUBSCRIPTION_NOTIFY:
        NOTIFYHandleIncomingMessage(*e);
        break;
    case stack::IN_SUBSCRIPTION_NEW:
        SUBSCRIBEHandleIncomingMessage(*e);
        break;
    case stack::NOTIFICATION_NOANSWER:
    case stack::NOTIFICATION_ANSWERED:
    case stack::NOTIFICATION_REDIRECTED:
    case stack::NOTIFICATION_REQUESTFAILURE:
    case stack::NOTIFICATION_SERVERFAILURE:
    case stack::NOTIFICATION_GLOBALFAILURE:
        NOTIFYHandleRespOfOutgoingReq(*e);
        break;
    default:
        break;  // provisional answers, closed and released calls
    }
}

// ----------------------------------------------------- incoming requests

void sipService::REGISTERHandleIncomingReq(Event &e)
{
    const char *tag = "[sip]REGISTERHandleIncomingReq";
    osip_message_t *req = e.request.get();
    // Filled step by step: sender address, Contact, lifetime, credentials. Any step that fails
    // answers 400 and returns, so the callback sees only a REGISTER whose fields could all be
    // read.
    IncomingRequestMsg m;
    m.Tid = e.tid;
    m.Username = stack::FromUser(req);
    m.ToUsername = stack::ToUser(req);
    m.Method = methods::REGISTER;
    m.SipCtx = sipCtx.get();
    // The endpoint, and every check keyed on it (the guess back-off, the
    // address a registration is recorded at), is where the datagram came
    // from.  The stack's stamp (the last Contact) is not read for it: a
    // sender that writes two Contacts of its own would have its second one
    // taken for its address.
    svc::Error err = getEventSourceAddr(e, &m.EndpointIp, &m.EndpointPort);
    // One without any Contact of its own is refused, as it always was.
    if (err.ok() && osip_list_size(&req->contacts) < 1) err = svc::Error::New("Get contact fail");
    if (err.failed()) {
        Log()->Errorf("%s dev:%s getAddrFromContact[pos=1] fail:%s", tag, m.Username.c_str(), err.c_str());
        // A REGISTER we cannot read still gets an answer.
        SendSimplyResponse(e.tid, 400, EndpointSip{}, "");
        return;
    }
    // The device's own Contact is kept apart from the source address: behind a NAT the two differ,
    // and both are passed on.
    err = getAddrFromContact(req, 0, m.Username, &m.ContactFieldIP, &m.ContactFieldPort);
    if (err.failed()) {
        Log()->Errorf("%s dev:%s getAddrFromContact[pos=0] fail:%s", tag, m.Username.c_str(), err.c_str());
        SendSimplyResponse(e.tid, 400, EndpointSip{0, m.EndpointIp, m.Username}, "");
        return;
    }
    osip_header_t *exp = nullptr;
    osip_message_header_get_byname(req, "expires", 0, &exp);
    if (!exp || !exp->hvalue || !*exp->hvalue) {
        // No Expires header, or an empty one, means one day.
        m.Expire = 86400;
    } else {
        std::string v = exp->hvalue;
        // Trims blanks: for " 3600 " a is 1 and b is 4, so substr(1, 4) gives "3600". A value of
        // nothing but blanks becomes empty and is refused below.
        size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
        v = a == std::string::npos ? "" : v.substr(a, b - a + 1);
        // Digits only and at most ten of them: the largest value, 9999999999, fits 64 bits, so the
        // stoll below cannot throw.
        bool ok = !v.empty() && v.size() <= 10 && v.find_first_not_of("0123456789") == std::string::npos;
        if (!ok) {
            // Not a lifetime: reading it as 0 would unregister the device.
            Log()->Warnf("%s dev:%s unreadable Expires", tag, m.Username.c_str());
            SendSimplyResponse(e.tid, 400, EndpointSip{m.EndpointPort, m.EndpointIp, m.Username}, "");
            return;
        }
        m.Expire = std::stoll(v);
    }
    osip_authorization_t *auth = nullptr;
    osip_message_get_authorization(req, 0, &auth);
    // Without credentials m.Auth stays unset, which is how the callback recognises a REGISTER that
    // still needs a challenge.
    if (auth) {
        auto a = std::make_shared<AuthParam>();
        // Only a digest we can check goes on: for any other algorithm no
        // response could be verified, so the REGISTER is refused here.
        if (!DigestAlgorithmName(unquote(auth->algorithm), &a->Algorithm)) {
            Log()->Warnf("%s dev:%s unsupported digest algorithm, refused", tag, m.Username.c_str());
            SendSimplyResponse(e.tid, 400, EndpointSip{m.EndpointPort, m.EndpointIp, m.Username}, "");
            return;
        }
        // The parser keeps the quotes around values; they are removed here so that the digest is
        // computed over the bare text. Parameters the device left out become empty strings.
        a->Username = unquote(auth->username);
        a->Realm = unquote(auth->realm);
        a->Uri = unquote(auth->uri);
        a->Nonce = unquote(auth->nonce);
        a->Response = unquote(auth->response);
        a->Qop = unquote(auth->message_qop);
        a->Nc = unquote(auth->nonce_count);
        a->Cnonce = unquote(auth->cnonce);
        a->Opaque = unquote(auth->opaque);
        m.Auth = std::move(a);
    }
    // No answer is sent here. The callback has to send one under m.Tid, for example with
    // RespondRegisterUnauthorized or SendRegisterResponse.
    notifyRequestMessageToTU(m);
}

// Common path of MESSAGE, NOTIFY and SUBSCRIBE: find the source, refuse an empty body, bring the
// body to UTF-8, call the callback. The method decides the wording of the log lines; guard decides
// what happens to exceptions.
void sipService::body_request(Event &e, const char *method, const char *tag, bool guard, bool on_transport)
{
    osip_message_t *req = e.request.get();
    IncomingRequestMsg m;
    m.OnTransport = on_transport;
    m.Tid = e.tid;
    m.Did = e.did;
    m.Cid = e.cid;
    m.Username = stack::FromUser(req);
    m.ToUsername = stack::ToUser(req);
    m.Method = method;
    m.SipCtx = sipCtx.get();
    // The source the stack received it from (a Contact the sender wrote
    // without a port is left as written by the stamp).
    svc::Error err = getEventSourceAddr(e, &m.EndpointIp, &m.EndpointPort);
    // Unlike in REGISTER, an unknown source does not end the request: it goes on with an empty
    // address and port 0, and the callback has to cope with that.
    if (err.failed()) {
        if (strcmp(method, "NOTIFY") == 0)
            Log()->Warnf("%s %s,getMessageTrueAddr fail:%s", tag, m.Username.c_str(), err.c_str());
        else if (strcmp(method, "SUBSCRIBE") == 0)
            Log()->Errorf("%s %s,getMessageTrueAddr fail:%s", tag, m.Username.c_str(), err.c_str());
        else
            Log()->Errorf("%s dev:%s,getMessageTrueAddr fail:%s", tag, m.Username.c_str(), err.c_str());
        m.EndpointIp.clear();
        m.EndpointPort = 0;
    }
    if (!has_body(req)) {
        if (strcmp(method, "MESSAGE") == 0)
            Log()->Errorf("%s dev:%s body is nil", tag, m.Username.c_str());
        else if (strcmp(method, "NOTIFY") == 0)
            Log()->Errorf("%s %s,did:%lld,cid:%lld,body is nil", tag, m.Username.c_str(), (long long)m.Did,
                          (long long)m.Cid);
        else
            Log()->Errorln(tag, m.Username, "body is nil");
        SendSimplyResponse(e.tid, 400, EndpointSip{m.EndpointPort, m.EndpointIp, m.Username}, "");
        return;
    }
    // A copy of the untouched bytes, kept so that the fallbacks below can start again from the
    // original body.
    std::string raw = first_body(req);
    // Without guard an exception from the callback leaves through the handler to its caller.
    if (!guard) {
        std::string out;
        svc::Error cerr = TransformGB28181ToUTF8(ReplaceDeclaredEncodingToUtf8(raw, m_opt.gb18030_declarations), &out);
        // If the bytes are neither UTF-8 nor GBK, the request still goes up with its bytes
        // unconverted, although the declaration already says UTF-8.
        if (cerr.failed()) {
            out = ReplaceDeclaredEncodingToUtf8(raw, m_opt.gb18030_declarations);
            Log()->Errorf("%s TransformGB28181ToUTF8 failed,%s,%s", tag, cerr.c_str(), out.c_str());
        }
        m.Body = std::move(out);
        notifyRequestMessageToTU(m);
        return;
    }
    try {
        std::string out;
        svc::Error cerr = TransformGB28181ToUTF8(ReplaceDeclaredEncodingToUtf8(raw, m_opt.gb18030_declarations), &out);
        if (cerr.failed()) {
            out = ReplaceDeclaredEncodingToUtf8(raw, m_opt.gb18030_declarations);
            Log()->Errorf("%s TransformGB28181ToUTF8 failed,%s,%s", tag, cerr.c_str(), out.c_str());
        }
        // The body is complete before the callback runs, so an exception caught below comes from
        // the conversion or from the callback itself.
        m.Body = std::move(out);
        notifyRequestMessageToTU(m);
    } catch (const std::exception &ex) {
        // The request is offered once more with the unconverted body. If it was the callback that
        // threw, it sees the same Tid twice and must bear that; an exception from the second
        // attempt is swallowed, so the thread survives.
        m.Body = ReplaceDeclaredEncodingToUtf8(raw, m_opt.gb18030_declarations);
        Log()->Errorf("%s recover:%s,dev:%s,addr:%s:%lld,tid:%lld,body:%s", tag, ex.what(), m.Username.c_str(),
                      m.EndpointIp.c_str(), (long long)m.EndpointPort, (long long)m.Tid, m.Body.c_str());
        try {
            notifyRequestMessageToTU(m);
        } catch (...) {
        }
    }
}

void sipService::MESSAGEHandleIncomingMessage(Event &e)
{
    // Guarded, unlike NOTIFY and SUBSCRIBE: an exception raised by one message is logged and does
    // not leave the handler.
    body_request(e, methods::MESSAGE, "[sip]MESSAGEHandleIncomingMessage", true);
}
void sipService::NOTIFYHandleIncomingMessage(Event &e)
{
    body_request(e, methods::NOTIFY, "[sip]NOTIFYHandleIncomingMessage", false);
}
void sipService::SUBSCRIBEHandleIncomingMessage(Event &e)
{
    body_request(e, methods::SUBSCRIBE, "[sip]SUBSCRIBEHandleIncomingMessage", false);
}

void sipService::CALLHandleIncomingInviteReq(Event &e)
{
    const char *tag = "[sip]CALLHandleIncomingInviteReq";
    IncomingRequestMsg m;
    m.Tid = e.tid;
    m.Did = e.did;
    m.Cid = e.cid;
    m.Username = stack::FromUser(e.request.get());
    m.ToUsername = stack::ToUser(e.request.get());
    m.Method = methods::INVITE;
    m.SipCtx = sipCtx.get();
    // Where the INVITE really came from, so that the gateway can tell a
    // registered device's call from one that only names the device.
    if (getEventSourceAddr(e, &m.EndpointIp, &m.EndpointPort).failed()) {
        // The source is optional here too: the call goes on, and an empty address tells the
        // callback that it is unknown.
        m.EndpointIp.clear();
        m.EndpointPort = 0;
    }
    if (!has_body(e.request.get())) {
        Log()->Errorf("%s %s,did:%lld,cid:%lld,body is nil", tag, m.Username.c_str(), (long long)m.Did,
                      (long long)m.Cid);
        // Refused at once rather than left to ring until the caller gives up.
        std::lock_guard<stack::Stack> g(*sipCtx->stack);
        sipCtx->stack->CallSendAnswer((int)e.tid, 400, nullptr);
        return;
    }
    // Passed on byte for byte: unlike the bodies handled by body_request, an INVITE's body is not
    // converted to UTF-8.
    m.Body = first_body(e.request.get());
    notifyRequestMessageToTU(m);
}

void sipService::CALLHandleIncomingInfoReq(Event &e)
{
    const char *tag = "[sip]CALLHandleIncomingInfoReq";
    IncomingRequestMsg m;
    m.Tid = e.tid;
    m.Did = e.did;
    m.Cid = e.cid;
    m.Username = stack::FromUser(e.request.get());
    m.ToUsername = stack::ToUser(e.request.get());
    m.Method = methods::INFO;
    m.SipCtx = sipCtx.get();
    // INFO is refused without a body because the body is all it carries. The address fields stay
    // unset in this handler; did and cid identify the call.
    if (!has_body(e.request.get())) {
        Log()->Errorf("%s %s,did:%lld,cid:%lld,body is nil", tag, m.Username.c_str(), (long long)m.Did,
                      (long long)m.Cid);
        SendSimplyResponse(e.tid, 400, EndpointSip{}, "");
        return;
    }
    m.Body = first_body(e.request.get());
    notifyRequestMessageToTU(m);
}

void sipService::CALLHandleIncomingByeMessage(Event &e)
{
    IncomingRequestMsg m;
    m.Tid = e.tid;
    m.Did = e.did;
    m.Cid = e.cid;
    m.Username = stack::FromUser(e.request.get());
    m.ToUsername = stack::ToUser(e.request.get());
    m.Method = methods::BYE;
    m.SipCtx = sipCtx.get();
    // A BYE needs no body, so it goes up unchecked, with did and cid to find the call.
    notifyRequestMessageToTU(m);
}

void sipService::CALLHandleAckOfInviteResp(Event &e)
{
    IncomingRequestMsg m;
    m.Tid = e.tid;
    m.Did = e.did;
    m.Cid = e.cid;
    // The ACK is a message of its own; when the event does not carry it, the names come from the
    // request it belongs to.
    m.Username = stack::FromUser(e.ack ? e.ack.get() : e.request.get());
    m.ToUsername = stack::ToUser(e.ack ? e.ack.get() : e.request.get());
    m.Method = methods::ACK;
    m.SipCtx = sipCtx.get();
    notifyRequestMessageToTU(m);
}

// --------------------------------------------------------------- answers

// style: 0 REGISTER/NOTIFY/SUBSCRIBE, 1 MESSAGE, 2 INVITE, 3 inside a call
bool sipService::complete(Event &e, const char *tag, int64_t status, int64_t did, int64_t cid, int64_t rid,
                          std::string body, int style)
{
    std::string user = stack::FromUser(e.request.get());
    std::string id;
    // The branch of our own request is the key under which enter_step put the waiter into the
    // table, so both sides must read it with getMessageBranch.
    svc::Error err = getMessageBranch(e.request.get(), &id);
    // Without a branch nobody can be found; style only selects the wording of the log line.
    if (err.failed()) {
        if (style == 0)
            Log()->Warnln(tag, user, "get request id fail", err);
        else if (style == 1)
            Log()->Warnln(tag, user, err);
        else if (style == 2)
            Log()->Warnf("%s %s,did:%d,cid:%d,get request id fail:%s", tag, user.c_str(), e.did, e.cid, err.c_str());
        else
            Log()->Warnf("%s did:%d,cid:%d,getMessageBranch get reqid fail,%s", tag, e.did, e.cid, err.c_str());
        return false;
    }
    auto req = mngOutgoReq.GetRequest(id, &err);
    if (!req) {
        // The answer to a request sent without waiting, or to one whose
        // waiter has timed out: nothing waits for it, which is normal (one
        // per registration on a busy gateway), so it is not a warning.
        if (style == 2)
            Log()->Debugf("%s %s,did:%d,cid:%d,req:%s,%s", tag, user.c_str(), e.did, e.cid, id.c_str(), err.c_str());
        else if (style == 3)
            Log()->Debugf("%s method:%s,did:%d,cid:%d,reqId:%s not exist", tag, stack::Method(e.request.get()).c_str(),
                          e.did, e.cid, id.c_str());
        else
            Log()->Debugf("%s %s,req:%s,%s", tag, user.c_str(), id.c_str(), err.c_str());
        return false;
    }
    // Our shared pointer keeps the request alive during the call, even if its sender times out and
    // lets go. Done itself settles the race with the time-out.
    req->Done(status, did, cid, rid, std::move(body));
    return true;
}

void sipService::end_unclaimed_call(Event &e)
{
    // A call the device accepted but no sender takes (it gave up waiting, or
    // the answer is unusable) is acknowledged and ended, never left half open.
    SipSendAck(sipCtx.get(), e.did);
    // In this order: a 2xx to an INVITE has to be acknowledged before the call is ended, or the
    // device keeps repeating its answer.
    SipSendCallTerminate(sipCtx.get(), e.did, e.cid);
}

void sipService::REGISTERHandleRespOfOutgoingReq(Event &e)
{
    // Status -1 stands for an event without a response. The only handler that passes on the
    // registration id.
    complete(e, "[sip]REGISTERHandleRespOfOutgoingReq", e.response ? e.response->status_code : -1, 0, 0, e.rid, "", 0);
}

void sipService::CALLHandleSuccessRespOfInviteReq(Event &e)
{
    const char *tag = "[sip]CALLHandleSuccessRespOfInviteReq";
    // An answer without SDP names no media address, so the call is of no use and is ended at once.
    if (!has_body(e.response.get())) {
        Log()->Warnf("%s %s,did:%d,cid:%d,body is nil", tag, stack::FromUser(e.request.get()).c_str(), e.did, e.cid);
        end_unclaimed_call(e);
        return;
    }
    // The SDP goes to the sender waiting in SendInviteRequest together with did and cid, which it
    // needs for the later ACK and BYE.
    if (!complete(e, tag, e.response->status_code, e.did, e.cid, 0, first_body(e.response.get()), 2))
        end_unclaimed_call(e);
}

void sipService::CALLHandleFailRespOfInviteReq(Event &e)
{
    // No body is passed on, since a refused call has no SDP; the waiter reads the reason from the
    // status.
    complete(e, "[sip]CALLHandleFailRespOfInviteReq", e.response ? e.response->status_code : -1, e.did, e.cid, 0, "", 2);
}

void sipService::CALLHandleRespOfInfoReq(Event &e)
{
    const char *tag = "[sip]CALLHandleRespOfInfoReq";
    // Without a response the waiter is still woken, with -1, instead of running into its time-out.
    if (!e.response) {
        Log()->Warnf("%s did:%d,cid:%d e.repsonse == nil", tag, e.did, e.cid);
        complete(e, tag, -1, 0, 0, 0, "", 3);
        return;
    }
    if (!has_body(e.response.get())) {
        // An answer to BYE normally has no body, so only a missing one for other methods is
        // logged. The status reaches the waiter in either case.
        if (stack::Method(e.request.get()) != "BYE")
            Log()->Errorf("%s did:%d,cid:%d body is nil", tag, e.did, e.cid);
        complete(e, tag, e.response->status_code, 0, 0, 0, "", 3);
        return;
    }
    complete(e, tag, e.response->status_code, 0, 0, 0, first_body(e.response.get()), 3);
}

void sipService::MESSAGEHandleRespOfOutgoingReq(Event &e)
{
    complete(e, "[sip]MESSAGEHandleRespOfOutgoingReq", e.response ? e.response->status_code : -1, 0, 0, 0, "", 1);
}

void sipService::SUBSCRIBEHandleRespOfOutgoingReq(Event &e)
{
    complete(e, "[sip]SUBSCRIBEHandleRespOfOutgoingReq", e.response ? e.response->status_code : -1, 0, 0, 0, "", 0);
}

void sipService::NOTIFYHandleRespOfOutgoingReq(Event &e)
{
    complete(e, "[sip]NOTIFYHandleRespOfOutgoingReq", e.response ? e.response->status_code : -1, 0, 0, 0, "", 0);
}

// --------------------------------------------------------------- senders

// Builds the step that enters a waiting request before it is sent.
template <class Req>
BeforeSend enter_step(const std::shared_ptr<Req> &req, svc::Error *err)
{
    // The stack calls this with the finished message just before sending, so even the fastest
    // answer finds its waiter. A result of -1 stops the send. req is held by value, but err points
    // at a local of the sender, so the step must not run after the send call has returned.
    return [req, err](const osip_message_t *m) -> int {
        std::string id;
        *err = getMessageBranch(m, &id);
        if (err->failed()) return -1;
        *err = req->Enter(id);
        return err->failed() ? -1 : 0;
    };
}

// Sends a NOTIFY or MESSAGE outside any call. With wait it must not run on the transport thread:
// the answer is delivered there, so it could not arrive before the time-out.
SendBodyResult sipService::send_outside(bool notify, const LocalSip &local, const EndpointSip &endpoint,
                                        const std::string &body, bool wait)
{
    SendBodyResult r;
    if (!sipCtx) return {0, "", svc::Error::New("not started")};
    std::string from = LocalUri(local), to = EndpointUri(endpoint, false);
    auto send = notify ? SipSendNotifyReq : SipSendMessageReq;
    // Nothing is entered in the table, so the answer finds no waiter and complete() only logs it
    // at debug level.
    if (!wait) {
        int rc = send(sipCtx.get(), body, from, to, nullptr, nullptr);
        if (rc != 0) r.err = svc::Errorf("SendMessageToEndpoint:%d", rc);
        return r;
    }
    auto req = std::make_shared<OutgoReqImpl>(mngOutgoReq);
    svc::Error enterErr;
    int rc = send(sipCtx.get(), body, from, to, enter_step(req, &enterErr), nullptr);
    // Tested before rc: a failed step also makes the send fail, and its error names the real
    // cause, such as an id that already exists.
    if (enterErr.failed()) return {0, "", enterErr};
    if (rc != 0) {
        // The request may already be in the table, and no time-out is running for it yet, so
        // without this it would stay there for good.
        req->Abandon();
        return {0, "", svc::Errorf("SendMessageToEndpoint:%d", rc)};
    }
    req->Wait(timeout());
    // Read after Wait, which returns only once the count is 0. After a time-out the fields still
    // hold their initial values.
    r.status = req->statusCode;
    return r;
}

InviteResult sipService::SendInviteRequest(const LocalSip &local, const EndpointSip &endpoint,
                                           const std::string &subject, const std::string &body, bool wait)
{
    InviteResult r;
    if (!sipCtx) return {0, 0, 0, "", svc::Error::New("not started")};
    // For an INVITE the port is always written into the target address, unlike for the other
    // requests.
    std::string from = LocalUri(local), to = EndpointUri(endpoint, true);
    std::string date = InviteDateText(std::chrono::system_clock::now());
    // An empty subject is passed as null, meaning none. The pointer refers to the caller's string
    // and is valid only during this call.
    const char *subj = subject.empty() ? nullptr : subject.c_str();
    if (!wait) {
        int rc = SipSendInviteReq(sipCtx.get(), from, to, nullptr, subj, body, date, nullptr, nullptr);
        // Only a negative result is a failure here, while the MESSAGE, INFO and BYE senders treat
        // any value other than 0 as one.
        if (rc < 0) r.err = svc::Errorf("SipSendInviteReq:%d", rc);
        return r;
    }
    auto req = std::make_shared<OutgoReqImpl>(mngOutgoReq);
    svc::Error enterErr;
    int rc = SipSendInviteReq(sipCtx.get(), from, to, nullptr, subj, body, date, enter_step(req, &enterErr), nullptr);
    if (enterErr.failed()) {
        r.err = enterErr;
        return r;
    }
    if (rc < 0) {
        req->Abandon();
        r.err = svc::Errorf("SipSendInviteReq:%d", rc);
        return r;
    }
    req->Wait(timeout());
    r.status = req->statusCode;
    // did and cid are what SendAck, SendBye and SendCallTerminate take later; body is the SDP of
    // the answer.
    r.did = req->did;
    r.cid = req->cid;
    r.body = req->body;
    return r;
}

SendBodyResult sipService::SendInfoRequest(int64_t did, const std::string &body, bool wait)
{
    SendBodyResult r;
    if (!sipCtx) return {0, "", svc::Error::New("not started")};
    if (!wait) {
        int rc = SipSendInfoReq(sipCtx.get(), (int)did, body, nullptr, nullptr);
        if (rc != 0) r.err = svc::Errorf("SipSendInfoReq:%d", rc);
        return r;
    }
    // The same order as in send_outside: enter, send, Abandon on failure, wait. did must belong to
    // an established call.
    auto req = std::make_shared<OutgoReqImpl>(mngOutgoReq);
    svc::Error enterErr;
    int rc = SipSendInfoReq(sipCtx.get(), (int)did, body, enter_step(req, &enterErr), nullptr);
    if (enterErr.failed()) return {0, "", enterErr};
    if (rc != 0) {
        req->Abandon();
        return {0, "", svc::Errorf("SipSendInfoReq:%d", rc)};
    }
    req->Wait(timeout());
    r.status = req->statusCode;
    // Holds the body of the answer; it is empty when the answer had none.
    r.body = req->body;
    return r;
}

svc::Error sipService::SendAck(int64_t did)
{
    if (!sipCtx) return svc::Error::New("not started");
    // Sent without a table entry, because an ACK gets no answer; the result only says whether it
    // was sent.
    int rc = SipSendAck(sipCtx.get(), (int)did);
    return rc != 0 ? svc::Errorf("SipSendAck:%d", rc) : svc::Error{};
}

SendStatusResult sipService::SendBye(int64_t did, bool wait)
{
    SendStatusResult r;
    if (!sipCtx) return {0, svc::Error::New("not started")};
    if (!wait) {
        int rc = SipSendBye(sipCtx.get(), (int)did, nullptr, nullptr);
        if (rc != 0) r.err = svc::Errorf("SipSendBye:%d", rc);
        return r;
    }
    auto req = std::make_shared<OutgoReqImpl>(mngOutgoReq);
    svc::Error enterErr;
    // The answer comes back through CALLHandleRespOfInfoReq, as for INFO, and wakes this sender
    // with its status.
    int rc = SipSendBye(sipCtx.get(), (int)did, enter_step(req, &enterErr), nullptr);
    if (enterErr.failed()) return {0, enterErr};
    if (rc != 0) {
        req->Abandon();
        return {0, svc::Errorf("SipSendBye:%d", rc)};
    }
    req->Wait(timeout());
    r.status = req->statusCode;
    return r;
}

svc::Error sipService::SendCallTerminate(int64_t did, int64_t cid)
{
    if (!sipCtx) return svc::Error::New("not started");
    // Needs both the dialog and the call id, and returns without waiting for the peer.
    int rc = SipSendCallTerminate(sipCtx.get(), (int)did, (int)cid);
    return rc != 0 ? svc::Errorf("SipSendCallTerminate:%d", rc) : svc::Error{};
}

SendStatusResult sipService::SendSubscribeRequest(const LocalSip &local, const EndpointSip &endpoint,
                                                  const std::string &body, bool wait, int64_t expires)
{
    SendStatusResult r;
    if (!sipCtx) return {0, svc::Error::New("not started")};
    std::string from = LocalUri(local), to = EndpointUri(endpoint, false);
    if (!wait) {
        // The target comes before the sender here, the reverse of the MESSAGE and INVITE calls;
        // swapping two strings would compile without a warning. A result of 0 or more is the id of
        // the subscription.
        int sid = SipSendSubscribeReq(sipCtx.get(), body, to, from, (int)expires, nullptr, nullptr);
        if (sid < 0) return {0, svc::Errorf("SipSendSubscribeReq:%d", sid)};
        // Removed at once, as nobody waits for the answer; otherwise the stack's subscriptions
        // would grow with each call.
        SipSubscriptionRemove(sipCtx.get(), sid);
        return r;
    }
    auto req = std::make_shared<OutgoReqImpl>(mngOutgoReq);
    svc::Error enterErr;
    int sid = SipSendSubscribeReq(sipCtx.get(), body, to, from, (int)expires, enter_step(req, &enterErr), nullptr);
    if (enterErr.failed()) return {0, enterErr};
    if (sid < 0) {
        req->Abandon();
        return {0, svc::Errorf("SipSendSubscribeReq:%d", sid)};
    }
    req->Wait(timeout());
    // Removed whether an answer came or the time ran out, and only after Wait, so that the stack
    // can still match the answer to it.
    SipSubscriptionRemove(sipCtx.get(), sid);
    r.status = req->statusCode;
    return r;
}

void sipService::arm_timeout(const std::shared_ptr<OutgoCallbackReq> &req)
{
    // A weak pointer, so that a waiting deadline does not keep an answered request and its
    // captures alive.
    std::weak_ptr<OutgoCallbackReq> w = req;
    Deadlines::Token t = deadlines.Add(Deadlines::Clock::now() + timeout(), [w] {
        if (auto r = w.lock()) r->Timeout();
    });
    // The token is 0 when the deadlines are already stopped. The answer may have come between the
    // send and this line; SetTimeout notices that and cancels the entry.
    if (t) req->SetTimeout(deadlines, t);
}

void sipService::SendMessageRequestThen(const LocalSip &local, const EndpointSip &endpoint, const std::string &body,
                                        AnswerFn done)
{
    // On this and the other failures done is called on the caller's thread, before this method
    // returns. Callers must not hold a lock that done needs.
    if (!sipCtx) return done({0, svc::Error::New("not started")});
    std::string from = LocalUri(local), to = EndpointUri(endpoint, false);
    // Adapts the bare status to the result type: an answer and a time-out both arrive with an
    // empty error, the time-out as status -2.
    auto req = std::make_shared<OutgoCallbackReq>(mngOutgoReq, [done](int64_t status) { done({status, {}}); });
    svc::Error enterErr;
    int rc = SipSendMessageReq(sipCtx.get(), body, from, to, enter_step(req, &enterErr), nullptr);
    if (enterErr.failed()) return done({0, enterErr});
    if (rc != 0) {
        // Takes the request back without calling its function, so the direct call of done below is
        // the only one.
        req->Abandon();
        return done({0, svc::Errorf("SendMessageToEndpoint:%d", rc)});
    }
    arm_timeout(req);
}

void sipService::SendSubscribeRequestThen(const LocalSip &local, const EndpointSip &endpoint, const std::string &body,
                                          int64_t expires, AnswerFn done)
{
    if (!sipCtx) return done({0, svc::Error::New("not started")});
    std::string from = LocalUri(local), to = EndpointUri(endpoint, false);
    // The subscription is dropped from the stack once answered, as the
    // waiting send does; the answer may beat the sender to the id.
    struct Sub {
        // Guards sid and finished, which the sender and the callback touch from different threads.
        std::mutex mtx;
        int sid = 0;
        bool finished = false;
    };
    auto sub = std::make_shared<Sub>();
    // Weak, so that a request still pending does not keep the stack context alive after the
    // service has let go of it.
    std::weak_ptr<SipContext> ctx = sipCtx;
    auto req = std::make_shared<OutgoCallbackReq>(mngOutgoReq, [sub, ctx, done](int64_t status) {
        int sid;
        {
            std::lock_guard<std::mutex> g(sub->mtx);
            sub->finished = true;
            sid = sub->sid;
        }
        // 0 means the sender has not stored the id yet. It will find finished set and remove the
        // subscription itself.
        if (sid > 0)
            if (auto c = ctx.lock()) SipSubscriptionRemove(c.get(), sid);
        done({status, {}});
    });
    svc::Error enterErr;
    int sid = SipSendSubscribeReq(sipCtx.get(), body, to, from, (int)expires, enter_step(req, &enterErr), nullptr);
    if (enterErr.failed()) return done({0, enterErr});
    if (sid < 0) {
        req->Abandon();
        return done({0, svc::Errorf("SipSendSubscribeReq:%d", sid)});
    }
    bool finished;
    {
        // Storing the id and reading finished under one lock leaves the removal to one side.
        // Answer first: the callback sees sid 0, the sender stores 7, sees finished and removes 7.
        // Sender first: it stores 7, sees finished false, and the callback removes 7.
        std::lock_guard<std::mutex> g(sub->mtx);
        sub->sid = sid;
        finished = sub->finished;
    }
    if (finished) SipSubscriptionRemove(sipCtx.get(), sid);
    // Armed last, after a successful send, so the failed paths above leave no deadline behind.
    arm_timeout(req);
}

svc::Error sipService::RespondRegisterUnauthorized(int64_t tid, int64_t, int64_t peer_port, const std::string &realm,
                                                   const std::string &nonce)
{
    if (!sipCtx) return svc::Error::New("not started");
    if (!safe_param(realm) || !safe_param(nonce)) return svc::Error::New("invalid realm or nonce");
    // Realm "r" and nonce "n" give Digest realm="r",nonce="n". Both go in as they stand, which is
    // why safe_param is asked first.
    std::string www = svc::Sprintf("Digest realm=\"%s\",nonce=\"%s\"", realm.c_str(), nonce.c_str());
    int rc = SipRespondUnauthorizedMessage(sipCtx.get(), (int)tid, (int)peer_port, www);
    return rc != 0 ? svc::Errorf("SipRespondUnauthorizedMessage:%d", rc) : svc::Error{};
}

svc::Error sipService::RespondRegisterRetryAfter(int64_t tid, int64_t peer_port, int64_t status, int64_t seconds)
{
    if (!sipCtx) return svc::Error::New("not started");
    // Less than one second is raised to 1, so a device is never told to retry at once or after a
    // negative time.
    int rc = SipRespondRetryAfter(sipCtx.get(), (int)tid, (int)peer_port, (int)status, seconds < 1 ? 1 : seconds);
    return rc != 0 ? svc::Errorf("SipRespondRetryAfter:%d", rc) : svc::Error{};
}

svc::Error sipService::RespondSubscribeRequest(int64_t tid, int64_t status, const std::string &body)
{
    if (!sipCtx) return svc::Error::New("not started");
    int rc = SipRespondSubscribeReq(sipCtx.get(), (int)tid, (int)status, body);
    return rc != 0 ? svc::Errorf("SipRespondSubscribeReq:%d", rc) : svc::Error{};
}

svc::Error sipService::SendRegisterResponse(int64_t tid, int64_t status, const LocalSip &local,
                                            const EndpointSip &endpoint)
{
    if (!sipCtx) return svc::Error::New("not started");
    // The date is the local time with its offset, kept for each thread within a second, so a burst
    // of registrations formats it once.
    int rc = SipSendRegisterResp(sipCtx.get(), (int)endpoint.Port, (int)tid, (int)status, LocalUri(local),
                                 RegisterDateText(std::chrono::system_clock::now()));
    return rc != 0 ? svc::Errorf("SipSendRegisterResp:%d", rc) : svc::Error{};
}

void sipService::SendSimplyResponse(int64_t tid, int64_t status, const EndpointSip &endpoint, const std::string &body)
{
    if (!sipCtx) return;
    int rc = SipSendSimplyResp(sipCtx.get(), body, (int)tid, (int)status, (int)endpoint.Port);
    // There is no result to return, so a failed send shows only in the log.
    if (rc != 0) Log()->Warnf("%s SipSendSimplyResp:%d,tid:%lld", "[sip]SendSimplyResponse", rc, (long long)tid);
}

InviteAnswerResult sipService::SendInviteResponse(int64_t tid, const std::string &body)
{
    InviteAnswerResult r;
    if (!sipCtx) return {nullptr, svc::Error::New("not started")};
    int rc = SipSendInviteResp(sipCtx.get(), (int)tid, body, &r.msg);
    if (rc != 0) {
        // On failure the message is dropped, so the caller gets either a message or an error, not
        // both.
        r.msg.reset();
        r.err = svc::Errorf("SipSendInviteResp:%d", rc);
    }
    return r;
}

void sipService::SetRequestTimeoutTime(int64_t seconds)
{
    if (seconds <= 0) return;  // a zero time-out would fail every request at once
    std::unique_lock<std::shared_mutex> g(mtx);
    // Stored in milliseconds, 5 becoming 5000. It applies to requests sent from now on; those
    // already waiting keep their limit.
    reqTimeoutMs = seconds * 1000;
}

void sipService::SetSipMaxMessageToRead(int64_t n)
{
    int v = ReadBatchForLoad(n);
    {
        std::unique_lock<std::shared_mutex> g(mtx);
        // An unchanged batch size ends here, so the caller can report its load often without
        // troubling the stack each time.
        if (v == exosipMaxMessageToRead) return;
        exosipMaxMessageToRead = v;
    }
    if (sipCtx) SipSetOption(sipCtx.get(), 29, &v);
}

Statistics sipService::GetStatistics()
{
    Statistics s;
    // Before Start the figures are returned as a fresh Statistics, without an error.
    if (!sipCtx) return s;
    stack::StackStatistics st;
    // Fills a local copy first; the fields are then carried over one by one because the two
    // structures name them differently.
    SipGetStatistics(sipCtx.get(), &st);
    s.AllocatedTransactions = st.transactions;
    s.AverageTransactions = st.average_transactions;
    s.AllocatedRegistrations = st.registrations;
    s.AverageReigstrations = st.average_registrations;
    s.AllocatedCalls = st.calls;
    s.AverageCalls = st.average_calls;
    s.AllocatedPublications = st.publications;
    s.AveragePublications = st.average_publications;
    s.AllocatedSubscriptions = st.subscriptions;
    s.AverageSubscriptions = st.average_subscriptions;
    s.AllocatedInsubscriptions = st.insubscriptions;
    s.AverageInsubscriptions = st.average_insubscriptions;
    return s;
}

}  // namespace

std::unique_ptr<Service> NewService(ServiceOptions options)
{
    // Zero is raised to one: without workers dispatch would divide by zero when picking one, and
    // with a queue of size 0 each queued event would be refused.
    if (options.workers == 0) options.workers = 1;
    if (options.worker_queue == 0) options.worker_queue = 1;
    return std::make_unique<sipService>(std::move(options));
}

}  // namespace sip
