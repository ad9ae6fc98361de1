// Our SIP stack over libosip2's parser: transactions (RFC 3261 section 17,
// with the INVITE server's "Accepted" state of RFC 6026), dialogs of INVITE
// and SUBSCRIBE, and the queue of events that the SIP service drains.  It
// does not own sockets: bytes come in through Receive and leave through a
// Wire (the socket transport of sip_transport.h, or a test's capture), and
// time comes from a Clock, so every timer can be driven by a test.
//
// The operations mirror what the SIP service needs of a stack: build an
// answer or a request, let the caller add headers and a body, then send it.
// Ids are small positive integers: tid (transaction), cid (call), did
// (dialog), sid (outgoing subscription); 0 means none.  Negative results
// are libosip2's error codes (OSIP_NOTFOUND, OSIP_WRONG_STATE, ...).
//
// Bounds: a message over Limits::max_message_bytes is dropped; at most
// Limits::max_transactions transactions live at once (a new request beyond
// that is answered 503 without state, a new outgoing request fails).  A
// finally answered incoming non-INVITE request over UDP leaves that table:
// only its key and its answer's bytes are kept while it absorbs copies
// (timer J, 32 s), in a store of their own bounded by
// Limits::max_answered_bytes (the oldest go first when it is full); at
// most Limits::max_events events wait in the queue (a new request that finds
// it full is answered 503, an answer's event is dropped after the
// transaction took it); the last Limits::reserved_percent of both are kept
// for REGISTERs and keepalives, and each source address may have only so
// many requests in work (Limits::max_server_transactions_per_source).
// BYE, INFO, PRACK and UPDATE that match no dialog are answered 481; a
// stray ACK is dropped (an ACK is never answered).  Answers go back to the address and port the
// request came from (devices behind address translation seldom ask for
// rport).  Requests that no one answers are ended after
// Timers::server_unanswered_ms (INVITE: answered 408).
//
// Threads: one mutex (Lock/Unlock) guards all state.  The build and send
// operations must be called with it held, as the SIP wrappers do; Receive
// and RunTimers take it themselves (the transport thread calls them).
// EventWait may be called from any thread without the lock.  With deferred
// sends (SetDeferredSends, the SIP service's setting) the bytes of every
// message sent while the lock is held are written to the wire when it is
// released, in the order they were sent: a socket write (which on loopback
// also wakes the peer) then never holds up the other threads waiting for
// the lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "stack/adaptive_mutex.h"
#include "stack/sip_answer_text.h"
#include "stack/sip_answered.h"
#include "stack/sip_clock.h"
#include "stack/sip_message.h"

namespace sip::stack {

// Event numbering of the service's dispatch table.
enum EventType : int {
    REGISTRATION_SUCCESS = 0,
    REGISTRATION_FAILURE = 1,
    CALL_INVITE = 2,
    CALL_REINVITE = 3,
    CALL_NOANSWER = 4,
    CALL_PROCEEDING = 5,
    CALL_RINGING = 6,
    CALL_ANSWERED = 7,
    CALL_REDIRECTED = 8,
    CALL_REQUESTFAILURE = 9,
    CALL_SERVERFAILURE = 10,
    CALL_GLOBALFAILURE = 11,
    CALL_ACK = 12,
    CALL_CANCELLED = 13,
    CALL_MESSAGE_NEW = 14,
    CALL_MESSAGE_PROCEEDING = 15,
    CALL_MESSAGE_ANSWERED = 16,
    CALL_MESSAGE_REDIRECTED = 17,
    CALL_MESSAGE_REQUESTFAILURE = 18,
    CALL_MESSAGE_SERVERFAILURE = 19,
    CALL_MESSAGE_GLOBALFAILURE = 20,
    CALL_CLOSED = 21,
    CALL_RELEASED = 22,
    MESSAGE_NEW = 23,
    MESSAGE_PROCEEDING = 24,
    MESSAGE_ANSWERED = 25,
    MESSAGE_REDIRECTED = 26,
    MESSAGE_REQUESTFAILURE = 27,
    MESSAGE_SERVERFAILURE = 28,
    MESSAGE_GLOBALFAILURE = 29,
    SUBSCRIPTION_NOANSWER = 30,
    SUBSCRIPTION_PROCEEDING = 31,
    SUBSCRIPTION_ANSWERED = 32,
    SUBSCRIPTION_REDIRECTED = 33,
    SUBSCRIPTION_REQUESTFAILURE = 34,
    SUBSCRIPTION_SERVERFAILURE = 35,
    SUBSCRIPTION_GLOBALFAILURE = 36,
    SUBSCRIPTION_NOTIFY = 37,
    IN_SUBSCRIPTION_NEW = 38,
    NOTIFICATION_NOANSWER = 39,
    NOTIFICATION_PROCEEDING = 40,
    NOTIFICATION_ANSWERED = 41,
    NOTIFICATION_REDIRECTED = 42,
    NOTIFICATION_REQUESTFAILURE = 43,
    NOTIFICATION_SERVERFAILURE = 44,
    NOTIFICATION_GLOBALFAILURE = 45,
    EVENT_COUNT = 46,
};

struct Endpoint {
    std::string host;
    int port = 0;
};

// One thing that happened; owned by whoever holds the pointer.  The request
// is the transaction's own, shared rather than copied: neither the stack nor
// the event's reader changes a request once it is in a transaction.
struct Event {
    EventType type = EVENT_COUNT;
    int tid = 0, did = 0, cid = 0, rid = 0, sid = 0;
    SharedMessage request;  // the transaction's request (ours or the peer's)
    MessagePtr response;    // the answer, when the event has one
    SharedMessage ack;      // CALL_ACK: the ACK
    // Where the peer's message really came from: the datagram's source (or
    // the stream connection's peer) of an incoming request (of the ACK for
    // CALL_ACK) or of the answer an answer event reports.  Empty when the
    // event has no such message (time-outs, our own requests' failures).
    // Unlike every header of the message, the sender cannot write it.
    Endpoint source;
};
using EventPtr = std::unique_ptr<Event>;

enum class Transport { Udp, Tcp };

// Where the stack's bytes go.  `conn` names the stream connection a request
// came in on (0: none); a stream transport answers on it while it lives and
// otherwise reuses or opens a connection to `to`.
class Wire {
public:
    struct Datagram {
        Endpoint to;
        uint64_t conn = 0;
        std::string bytes;
    };
    virtual ~Wire() = default;
    virtual bool Send(const Endpoint &to, uint64_t conn, const std::string &bytes) = 0;
    // Several messages in their order (a socket transport writes datagrams
    // with one system call); each fails or leaves by itself, as with Send.
    virtual void SendMany(const Datagram *msgs, size_t n)
    {
        for (size_t i = 0; i < n; ++i) Send(msgs[i].to, msgs[i].conn, msgs[i].bytes);
    }
};

// While one lives on a thread, the bytes that thread's stack operations
// would write as the lock is released wait on the thread instead, and leave
// together (Wire::SendMany, in their order) when the last one ends.  The
// transport thread holds them over each pass of reading and handing out
// events: the requests and answers its handlers send in a pass then cost
// one system call.  Only for threads that never wait for an answer to what
// they send.
class HeldSends {
public:
    HeldSends();
    ~HeldSends();
    HeldSends(const HeldSends &) = delete;
    HeldSends &operator=(const HeldSends &) = delete;
    // Sends what is held so far (it goes on holding).
    static void Flush();
    // Whether this thread holds its sends now.
    static bool Active();
};

struct Limits {
    size_t max_message_bytes = 65535;
    size_t max_transactions = 200000;
    // The answers kept for copies of finished requests (AnsweredRequests):
    // about 580 bytes each (a sender can make one up to a message's size),
    // two per registration.  Copies come within the first seconds (T1
    // doubling to T2); the default holds some 55,000 answers: those seconds
    // at 14,000 registrations a second, and all of timer J's 32 s at some
    // 800.  Beyond it the oldest go early, so a flood of refused requests
    // leaves at most this much behind.
    size_t max_answered_bytes = size_t(32) << 20;
    // Bytes (as received) of the incoming requests in work: in a transaction
    // not yet finally answered.  A new request that would pass it is
    // answered 503 without state, so a flood of large requests (NOTIFYs of
    // a catalogue, say) cannot pile up parsed messages in the table and the
    // queues; REGISTERs and keepalives may use the last reserved_percent.
    size_t max_work_bytes = size_t(32) << 20;
    size_t max_events = 200000;
    // Incoming transactions still being worked (not yet finally answered)
    // of one source address, counted apart for registrations and
    // keepalives and for everything else: one peer flooding requests cannot
    // take the whole table from the others, whatever ports it sends from,
    // and a flood of other requests from an address does not lock out the
    // registrations of the devices behind it.  Answered transactions that
    // only absorb copies of their request (until timer J or H) do not
    // count, so devices behind one address and port can register fast.
    size_t max_server_transactions_per_source = 1000;
    // The share of the transaction table and of the event queue (percent)
    // that only REGISTERs and keepalive MESSAGEs may use.
    size_t reserved_percent = 10;
};

// RFC 3261 timer base values (ms) and how long an unanswered incoming
// request is kept.
struct Timers {
    int64_t t1 = 500, t2 = 4000, t4 = 5000;
    int64_t server_unanswered_ms = 180000;
    // How long the answer of a finished incoming non-INVITE request is kept
    // for copies over UDP (timer J); 0 or less: 64*T1.
    int64_t answer_keep_ms = 0;
};

// Counters of live objects; `average_*` is the mean number alive at the
// stack's one-second samples.
struct StackStatistics {
    uint32_t transactions = 0, registrations = 0, calls = 0, publications = 0, subscriptions = 0,
             insubscriptions = 0;
    float average_transactions = 0, average_registrations = 0, average_calls = 0, average_publications = 0,
          average_subscriptions = 0, average_insubscriptions = 0;
};

class Stack {
public:
    // Runs on every received message after parsing and before anything else
    // (source host and port of the datagram or connection), on the thread
    // that received it and before the lock is taken: it may read and change
    // only the message.
    using ReceiveHook = std::function<void(osip_message_t *, const std::string &host, int port)>;
    // Runs (on the timer's thread, without the lock) when the kept answers
    // have fallen far below their peak and the memory they held was handed
    // back to the system: the bytes released and the answers still kept.
    using ReleaseHook = std::function<void(size_t released_bytes, size_t kept_answers)>;

    Stack(Transport transport, std::string local_ip, int local_port, Clock &clock, Wire &wire, Limits limits = {},
          Timers timers = {});
    ~Stack();
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;

    void SetUserAgent(const std::string &ua);
    // Before the stack is in use (see the threads note above).
    void SetDeferredSends(bool on) { m_defer = on; }
    // Before the stack is in use (the hook runs without the lock).
    void SetReceiveHook(ReceiveHook hook);
    // Before the stack is in use.
    void SetReleaseHook(ReleaseHook hook) { m_releaseHook = std::move(hook); }
    Transport transport() const { return m_transport; }
    const std::string &local_ip() const { return m_localIp; }
    int local_port() const { return m_localPort; }

    // ---- network side (takes the lock) ----
    void Receive(const char *data, size_t len, const Endpoint &src, uint64_t conn = 0);
    // One message for ReceiveMany; `data` need only live for the call.
    struct Incoming {
        const char *data = nullptr;
        size_t len = 0;
        Endpoint src;
        uint64_t conn = 0;
    };
    // Receive for each message in turn, with every message parsed before
    // the lock is taken and the lock taken once: a reader of a busy socket
    // does not queue for the lock once per datagram (at tens of thousands
    // of datagrams a second the hand-offs of the lock, more than the work
    // under it, held the readers up).
    void ReceiveMany(const Incoming *msgs, size_t n);
    void RunTimers();
    // Milliseconds until the next timer is due (capped at `cap`).
    int64_t MsToNextTimer(int64_t cap);
    // MessageSendAnswerText (below) for a caller that does NOT hold the lock: the
    // text is written between two short turns at the lock (the first finds
    // the request and our tag, the second sends and keeps the answer), so
    // the other threads do not wait while it is written.  The same result
    // codes; an answer sent by another thread in between makes this one
    // fail as it would have after it.
    int SendAnswerTextUnlocked(int tid, int status, int via_port, const AnswerHeader *headers = nullptr,
                               size_t count = 0);

    // ---- event side (no lock needed) ----
    EventPtr EventWait(int timeout_ms);
    size_t PendingEvents();
    // From then on the transport thread hands every event to `handler`
    // itself (DrainEvents, without the stack's lock) instead of leaving it
    // for EventWait: no thread of its own waits for events, and none is
    // woken for each.  Set once.
    using EventHandler = std::function<void(EventPtr &)>;
    void SetEventHandler(EventHandler handler);
    // Hands the queued events to the handler (none set: does nothing).  The
    // caller does not hold the lock.
    void DrainEvents();

    // ---- everything below: the caller holds Lock() ----
    void Lock() { m_mtx.lock(); }
    void Unlock() { release(); }
    void lock() { m_mtx.lock(); }
    void unlock() { release(); }

    // Answers to an incoming request outside a call (REGISTER, MESSAGE,
    // NOTIFY, SUBSCRIBE) or inside one (BYE, INFO, MESSAGE).
    int MessageBuildAnswer(int tid, int status, MessagePtr *answer);
    int MessageSendAnswer(int tid, int status, MessagePtr answer);
    // The same answer without a body, written as text (AnswerText of
    // sip_answer_text.h, the bytes MessageBuildAnswer's message would print
    // to): the top Via's port set to `via_port` when above 0 and `headers`
    // added in order.  Copies of the request get these bytes again.
    int MessageSendAnswerText(int tid, int status, int via_port, const AnswerHeader *headers = nullptr,
                              size_t count = 0);
    // Answers to an incoming INVITE.  A 2xx creates the dialog and is sent
    // again until the ACK arrives; without an ACK the call is ended by BYE.
    int CallBuildAnswer(int tid, int status, MessagePtr *answer);
    int CallSendAnswer(int tid, int status, MessagePtr answer);
    // Refuses an incoming INVITE (status 300 to 699) without keeping any
    // state (RFC 3261 8.2.7): the answer leaves once and the transaction and
    // its call are forgotten at once, so a copy of the INVITE is a new
    // request and its ACK is dropped.  For calls turned away before any
    // state exists for them (a device no one registered): a flood of them
    // holds no table entries and costs no repeated answers.
    int CallRefuse(int tid, int status, MessagePtr answer);
    // Answers to an incoming SUBSCRIBE (a 2xx creates its dialog).
    int InSubscriptionBuildAnswer(int tid, int status, MessagePtr *answer);
    int InSubscriptionSendAnswer(int tid, int status, MessagePtr answer);

    // A request outside any dialog (MESSAGE, NOTIFY, OPTIONS ...): tid or < 0.
    int MessageBuildRequest(MessagePtr *out, const char *method, const char *to, const char *from, const char *route);
    int MessageSendRequest(MessagePtr msg);
    // A new call: cid or < 0.
    int CallBuildInitialInvite(MessagePtr *out, const char *to, const char *from, const char *route,
                               const char *subject);
    int CallSendInitialInvite(MessagePtr msg);
    // The ACK of the dialog's INVITE (sent again to retransmitted 2xx).
    int CallBuildAck(int did, MessagePtr *out);
    int CallSendAck(int did, MessagePtr ack);
    // A request inside the dialog (BYE, INFO, MESSAGE): tid or < 0.
    int CallBuildRequest(int did, const char *method, MessagePtr *out);
    int CallBuildInfo(int did, MessagePtr *out) { return CallBuildRequest(did, "INFO", out); }
    int CallSendRequest(int did, MessagePtr msg);
    // Ends a call: CANCEL before the answer (or as soon as a provisional
    // answer allows it), BYE after; a late 2xx to a cancelled INVITE is
    // ACKed and ended with BYE.  An incoming unanswered INVITE gets 603.
    int CallTerminate(int cid, int did);
    // A new outgoing subscription: sid or < 0.
    int SubscriptionBuildInitialSubscribe(MessagePtr *out, const char *to, const char *from, const char *route,
                                          const char *event, int expires);
    int SubscriptionSendInitialRequest(MessagePtr msg);
    // Forgets the subscription: its answers and NOTIFYs are no longer tied to
    // it (NOTIFYs then arrive as requests outside any dialog).
    int SubscriptionRemove(int sid);

    // Option 29: messages read per pass by the transport; 2000: statistics.
    int SetOption(int option, const void *value);
    int max_messages_per_pass() const { return m_maxPerPass; }
    StackStatistics Statistics();

    // Test and monitoring counters.  TransactionCount: the live table
    // (transactions in progress, and INVITEs and outgoing requests waiting
    // out their last timer); KeptAnswerCount: finished requests whose
    // answers are kept for copies.
    size_t TransactionCount();
    size_t KeptAnswerCount();
    // Bytes of the incoming requests in work (Limits::max_work_bytes).
    size_t WorkBytes();
    size_t DialogCount();
    uint64_t dropped_messages() const { return m_dropped.load(); }

private:
    enum class TxKind { Invite, NonInvite };
    enum class TxState { Trying, Calling, Proceeding, Completed, Accepted, Confirmed, Terminated };
    enum class Family { Message, Call, CallMessage, Subscription, Notification, Registration };

    struct Transaction {
        int id = 0;
        bool client = false;
        TxKind kind = TxKind::NonInvite;
        TxState state = TxState::Trying;
        Family family = Family::Message;
        std::string key;
        SharedMessage request;  // shared with the events that report it
        std::string request_wire;
        MessagePtr response;  // last answer sent (server) or received (client)
        std::string response_wire;
        Endpoint peer;
        uint64_t conn = 0;
        int64_t interval = 0;
        int retx_gen = 0, timeout_gen = 0;
        int cid = 0, did = 0, sid = 0;
        bool cancel_pending = false;  // client INVITE: CANCEL once a 1xx came
        bool answered_final = false;
        bool silent = false;          // sent by the stack itself: no events
        bool counted = false;         // server: counted against its source (until its final answer)
        bool priority = false;        // server: a REGISTER or keepalive
        size_t work_bytes = 0;        // server: its request's size, counted while in work
        std::string local_tag;        // server: our To tag for every answer
        std::string source;           // server: the address it came from
    };
    struct Dialog {
        int did = 0, cid = 0, sid = 0;
        bool uac = false;
        bool confirmed = false;     // 2xx seen (and, for our 2xx, ACKed)
        bool subscription = false;
        std::string call_id, local_tag, remote_tag;
        std::string local_uri, remote_uri;  // name-addr without tag
        std::string remote_target;           // URI text
        uint32_t local_cseq = 0, remote_cseq = 0, invite_cseq = 0;
        Endpoint peer;
        uint64_t conn = 0;
        std::string ack_wire;  // our ACK of their 2xx, sent again on retransmission
        Endpoint ack_peer;
        int invite_tid = 0;    // the INVITE transaction (server: for 2xx retransmission)
        bool bye_on_ack_timeout = false;
    };
    struct Call {
        int cid = 0;
        int did = 0;
        int invite_tid = 0;
        bool uac = false;
        bool terminated = false;  // the TU asked to end it
    };
    struct Subscription {
        int sid = 0;
        std::string call_id, local_tag;
        int did = 0;
    };
    struct Timer {
        int64_t when;
        int txn;
        int which;  // 0 retransmit, 1 time-out
        int gen;
        bool operator>(const Timer &o) const { return when > o.when; }
    };

    // receive path
    // What a received request is asked under the lock, read from it (and
    // its top Via stamped) on the receiving thread before the lock is
    // taken: only the message is touched.  `miss` is set when the kept
    // answers held no answer for its key then, and `keeps` is their count
    // for that key's shard at that moment (the miss holds while it stays).
    struct Prepared {
        std::string method, call_id, to_tag, from_tag, key;
        bool miss = false;
        uint64_t keeps = 0;
        size_t bytes = 0;  // as received
    };
    void prepare(osip_message_t *msg, const Endpoint &src, Prepared &p);
    void handle_request(MessagePtr msg, const Prepared &p, const Endpoint &src, uint64_t conn);
    void handle_response(MessagePtr msg, const Endpoint &src, uint64_t conn);
    // A parsed message that came in, under the lock (`p`: prepare()'s
    // result for a request).
    void take_locked(MessagePtr msg, const Prepared &p, const Endpoint &src, uint64_t conn);
    void stamp_via(osip_message_t *msg, const Endpoint &src);
    std::string server_key(const osip_message_t *msg, bool ack_or_cancel_as_invite);
    std::string client_key(const std::string &branch, const std::string &method);
    Dialog *find_dialog(const std::string &call_id, const std::string &local_tag, const std::string &remote_tag);
    Subscription *find_subscription(const std::string &call_id, const std::string &local_tag);
    Transaction *new_server(MessagePtr msg, const std::string &key, const Endpoint &src, uint64_t conn, TxKind kind,
                            bool priority, size_t bytes);
    // Whether a new request of `bytes` may take a transaction (see Limits).
    bool admit(const Endpoint &src, bool priority, size_t bytes);
    // Gives the buckets of tables that a flood grew back (a hash table
    // never shrinks by itself).
    void shrink_tables_locked();
    void uncount(Transaction &t);
    void stateless_answer(const osip_message_t *req, int status, const Endpoint &src, uint64_t conn);
    void handle_client_response(Transaction &t, MessagePtr msg, const Endpoint &src);

    // send path
    MessagePtr build_answer(const osip_message_t *req, int status, const std::string &to_tag);
    // The same answer's text (AnswerText: written straight where it can be).
    std::string answer_text(const osip_message_t *req, int status, const std::string &to_tag);
    // An answer's text as any caller asks for it; `user_agent` is passed in
    // so that a caller without the lock can use its own copy.
    static std::string answer_text_of(const osip_message_t *req, int status, std::string_view to_tag,
                                      std::string_view user_agent, int via_port = 0,
                                      const AnswerHeader *headers = nullptr, size_t count = 0);
    bool send_wire(const Endpoint &to, uint64_t conn, const std::string &bytes);
    bool send_wire(const Endpoint &to, uint64_t conn, std::string &&bytes);
    // Unlocks, then writes what was sent meanwhile (deferred sends).
    void release();
    void run_timers_locked(int64_t now);
    bool send_answer_bytes(Transaction &t);
    Endpoint request_destination(const osip_message_t *req);
    MessagePtr build_request(const char *method, const char *to, const char *from, const char *route);
    int start_client(MessagePtr msg, TxKind kind, Family family, int cid, int did, int sid, uint64_t conn);
    void send_ack_for_failure(Transaction &t, const osip_message_t *answer);
    int send_cancel(Transaction &invite);
    int send_bye(Dialog &d);
    void finish_server_answer(Transaction &t, int status, MessagePtr answer);
    // `wire`: the answer's text (`answer`, its message, may be null).
    void finish_server_answer(Transaction &t, int status, std::string wire, MessagePtr answer);

    // timers and bookkeeping
    void arm(Transaction &t, int which, int64_t delay);
    void fire(Transaction &t, int which);
    void remove_txn(int id);
    // For an incoming non-INVITE transaction no longer live: OSIP_WRONG_STATE
    // when its answer is kept (it was answered), else OSIP_NOTFOUND.
    int ended_answer_error(int tid) const;
    void remove_dialog(int did);
    void remove_call(int cid);
    void push_event(EventPtr ev, bool is_new_request);
    // Events waiting: in the queue and in transport passes (under m_evMtx).
    size_t queued_events_locked() const;
    bool events_full(bool priority);
    int next_id() { return ++m_nextId > 0x3fffffff ? (m_nextId = 1) : m_nextId; }
    void sample_statistics();
    EventPtr make_event(EventType type, const Transaction *t);
    static EventType answer_event(Family family, int status);
    static EventType noanswer_event(Family family);
    bool reliable() const { return m_transport == Transport::Tcp; }

    Transport m_transport;
    std::string m_localIp;
    int m_localPort;
    std::string m_userAgent = "GBService";
    Clock &m_clock;
    Wire &m_wire;
    Limits m_limits;
    Timers m_timers;
    ReceiveHook m_hook;
    ReleaseHook m_releaseHook;
    int m_maxPerPass = 1;
    bool m_defer = false;
    using Outgoing = Wire::Datagram;
    std::vector<Outgoing> m_outbox;  // deferred sends, under m_mtx

    AdaptiveMutex m_mtx;
    int m_nextId = 0;
    std::unordered_map<int, Transaction> m_txns;
    struct SourceCount {
        size_t other = 0, priority = 0;
    };
    std::unordered_map<std::string, SourceCount> m_perSource;  // server transactions in work by address
    size_t m_workBytes = 0;                                      // their requests' bytes
    std::unordered_map<std::string, int> m_txnByKey;
    AnsweredRequests m_answered;
    std::unordered_map<int, Dialog> m_dialogs;
    std::unordered_map<std::string, int> m_dialogByKey;  // call-id|local|remote
    std::unordered_map<int, Call> m_calls;
    std::unordered_map<int, Subscription> m_subs;
    std::unordered_map<std::string, int> m_subByKey;  // call-id|local
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> m_timerQueue;
    std::atomic<uint64_t> m_dropped{0};
    std::multimap<int64_t, int> m_insubExpiry;  // incoming subscriptions end at their Expires
    int64_t m_lastSample = 0;
    double m_samples = 0, m_sumTxns = 0, m_sumCalls = 0, m_sumSubs = 0, m_sumInsubs = 0;
    size_t m_insubs = 0;

    std::mutex m_evMtx;
    std::condition_variable m_evCv;
    std::deque<EventPtr> m_events;
    // Events that transport passes produced and will hand out themselves
    // at the pass's end (counted against Limits::max_events with m_events).
    std::atomic<size_t> m_passEvents{0};
    EventHandler m_handler;                 // written once, before m_hasHandler
    std::atomic<bool> m_hasHandler{false};
};

}  // namespace sip::stack
