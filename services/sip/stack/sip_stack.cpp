/*
 * Turns received SIP bytes into transactions, dialogs and events, and turns the service's calls
 * into requests and answers on the wire. Requests are parsed and keyed before the stack's lock is
 * taken; under it, handle_request and handle_response match each message to the id-keyed tables,
 * whose secondary string indexes must change together with them. What the service must know goes
 * through push_event, to be fetched by EventWait or handed out by DrainEvents. Deferred sends
 * gather in m_outbox and release() writes them once the mutex is free. RunTimers drives every
 * resend and timeout through fire, so without regular calls unanswered transactions would stay.
 */
#include "stack/sip_stack.h"

#include "stack/sip_answer_text.h"
#include "stack/sip_plain_reader.h"

#include <malloc.h>
#include <osipparser2/osip_port.h>

#include <algorithm>
#include <cstring>

namespace sip::stack {

namespace {
// How far the kept answers must fall from their peak before the freed
// memory is handed back to the system.
constexpr size_t kReleaseAfterBytes = size_t(8) << 20;

// "<uri>" of a From/To/Contact header, without its parameters.
std::string name_addr(const osip_from_t *h)
{
    // A missing header or URI gives an empty string. Callers append ";tag=" to the result, and the
    // brackets keep the URI's own parameters apart from that header parameter.
    if (!h || !h->url) return "";
    return "<" + UriText(h->url) + ">";
}

// Reads a decimal port and falls back to dflt for null, empty, non-digit, zero or too large input:
// "5070" gives 5070, while "0", "50a" and "70000" give dflt.
int to_port(const char *p, int dflt)
{
    if (!p || !*p) return dflt;
    int v = 0;
    for (const char *c = p; *c; ++c) {
        if (*c < '0' || *c > '9') return dflt;
        v = v * 10 + (*c - '0');
        // Tested at every digit, so v never grows far enough to overflow, however long the text
        // is.
        if (v > 65535) return dflt;
    }
    return v > 0 ? v : dflt;
}

// Letters, digits, '.', '-' and '_' only (and not empty): a text the parser
// keeps as it is when it stands as a host name, address or method.
bool plain_word(const char *s)
{
    if (!s || !*s) return false;
    for (; *s; ++s) {
        char c = *s;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_'))
            return false;
    }
    return true;
}

void set_header(osip_message_t *m, const char *name, const std::string &value)
{
    osip_message_set_header(m, name, value.c_str());
}

}  // namespace

Stack::Stack(Transport transport, std::string local_ip, int local_port, Clock &clock, Wire &wire, Limits limits,
             Timers timers)
    : m_transport(transport), m_localIp(std::move(local_ip)), m_localPort(local_port), m_clock(clock), m_wire(wire),
      m_limits(limits), m_timers(timers), m_answered(limits.max_answered_bytes)
{
    InitParser();
    // The one-second period of run_timers_locked counts from here, so the first sample and sweep
    // come a second after construction.
    m_lastSample = m_clock.NowMs();
}

Stack::~Stack() = default;

void Stack::SetUserAgent(const std::string &ua)
{
    std::lock_guard<AdaptiveMutex> g(m_mtx);
    m_userAgent = ua;
}

void Stack::SetReceiveHook(ReceiveHook hook)
{
    std::lock_guard<AdaptiveMutex> g(m_mtx);
    m_hook = std::move(hook);
}

// ---------------------------------------------------------------- receive

void Stack::Receive(const char *data, size_t len, const Endpoint &src, uint64_t conn)
{
    // The size limit is applied before parsing, so an oversized message costs only the count.
    if (!data || len == 0 || len > m_limits.max_message_bytes) {
        ++m_dropped;
        return;
    }
    MessagePtr msg = ParseMessage(data, len);
    if (!msg) {
        ++m_dropped;
        return;
    }
    // The hook sees the message as it arrived, before prepare writes received and rport into its
    // top Via, and it runs before this call takes the stack's lock.
    if (m_hook) m_hook(msg.get(), src.host, src.port);
    Prepared p;
    p.bytes = len;
    // Only requests need the prepared fields; handle_response reads what it needs from the message
    // itself.
    if (MSG_IS_REQUEST(msg.get())) prepare(msg.get(), src, p);
    std::lock_guard<Stack> g(*this);
    take_locked(std::move(msg), p, src, conn);
}

void Stack::ReceiveMany(const Incoming *msgs, size_t n)
{
    // Parsed in order; a message that does not parse is dropped where it
    // stood, the rest keep their order.
    struct Taken {
        MessagePtr msg;
        // Points into the caller's array, which outlives this call; growth of the vector does not
        // disturb it.
        const Incoming *in;
        Prepared p;
    };
    // One list per thread, so batches are parsed without a lock and without allocating the list
    // anew each time.
    thread_local std::vector<Taken> parsed;
    parsed.clear();
    for (size_t i = 0; i < n; ++i) {
        const Incoming &in = msgs[i];
        if (!in.data || in.len == 0 || in.len > m_limits.max_message_bytes) {
            ++m_dropped;
            continue;
        }
        MessagePtr msg = ParseMessage(in.data, in.len);
        if (!msg) {
            ++m_dropped;
            continue;
        }
        if (m_hook) m_hook(msg.get(), in.src.host, in.src.port);
        parsed.push_back(Taken{std::move(msg), &in, {}});
        // The size travels with the message, because admit and new_server charge it to the bytes
        // in work.
        parsed.back().p.bytes = in.len;
        if (MSG_IS_REQUEST(parsed.back().msg.get())) prepare(parsed.back().msg.get(), in.src, parsed.back().p);
    }
    // When nothing parsed, the lock is not taken at all.
    if (parsed.empty()) return;
    {
        // One locking serves the whole batch, and the messages are handled in the order they were
        // given.
        std::lock_guard<Stack> g(*this);
        for (auto &t : parsed) take_locked(std::move(t.msg), t.p, t.in->src, t.in->conn);
    }
    parsed.clear();
}

// Does the part of a request's handling that needs no table guarded by the stack's lock: the Via
// stamp, the texts and the key. m_answered has a lock of its own and may be asked here.
void Stack::prepare(osip_message_t *msg, const Endpoint &src, Prepared &p)
{
    // Stamped first, so the message a transaction later keeps already carries the source in its
    // Via.
    stamp_via(msg, src);
    p.method = Method(msg);
    p.call_id = CallId(msg);
    p.to_tag = ToTag(msg);
    p.from_tag = FromTag(msg);
    p.key = server_key(msg, false);
    // Almost every request is no copy of one answered: finding that out
    // here spares the stack's lock the lookup (and the lapse of old
    // records it does first).
    p.miss = !m_answered.Find(p.key, m_clock.NowMs(), nullptr, &p.keeps);
}

void Stack::take_locked(MessagePtr msg, const Prepared &p, const Endpoint &src, uint64_t conn)
{
    if (MSG_IS_REQUEST(msg.get())) {
        handle_request(std::move(msg), p, src, conn);
    } else {
        handle_response(std::move(msg), src, conn);
    }
}

// Records in the top Via where the request really came from. If the Via names a host other than
// the source, received gets the source host; if the sender put a bare rport there and the packet
// came from port 40000, it becomes rport=40000.
void Stack::stamp_via(osip_message_t *msg, const Endpoint &src)
{
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&msg->vias, 0));
    if (!via) return;
    osip_generic_param_t *p = nullptr;
    if (!via->host || src.host != via->host) {
        osip_via_param_get_byname(via, const_cast<char *>("received"), &p);
        // A received parameter the sender wrote itself is overwritten, so the Via never holds a
        // second one beside it.
        if (p) {
            osip_free(p->gvalue);
            p->gvalue = osip_strdup(src.host.c_str());
        } else {
            osip_via_set_received(via, osip_strdup(src.host.c_str()));
        }
    }
    p = nullptr;
    osip_via_param_get_byname(via, const_cast<char *>("rport"), &p);
    // The port is written only when the sender asked for it with an rport parameter.
    if (p) {
        osip_free(p->gvalue);
        p->gvalue = osip_strdup(std::to_string(src.port).c_str());
    }
    // libosip2 may reuse the text it has cached for a message; after fields are edited directly it
    // must be told to build that text again.
    osip_message_force_update(msg);
}

// Builds the key under which a request and its copies meet. Branch z9hG4bK77 with method BYE gives
// the branch, the top Via's sent-by and "BYE", joined by bars. ACK, and any request with as_invite
// set, gets the key of its INVITE, which is how ACK and CANCEL find the transaction they refer to.
std::string Stack::server_key(const osip_message_t *msg, bool as_invite)
{
    std::string method = Method(msg);
    if (as_invite || method == "ACK") method = "INVITE";
    std::string branch = TopBranch(msg);
    // The prefix is the mark RFC 3261 requires on branches that are unique per transaction; only
    // then may the branch serve as identity.
    if (branch.rfind("z9hG4bK", 0) == 0) return branch + "|" + TopViaSentBy(msg) + "|" + method;
    // Peers older than RFC 3261: the request's identity stands in for the branch.
    return "old|" + CallId(msg) + "|" + std::to_string(CSeqNumber(msg)) + "|" + FromTag(msg) + "|" +
           TopViaSentBy(msg) + "|" + method;
}

// The "c|" prefix keeps client keys apart from server keys in the shared m_txnByKey, since those
// begin with the branch mark or "old|". The method is part of the key because a CANCEL carries its
// INVITE's branch.
std::string Stack::client_key(const std::string &branch, const std::string &method)
{
    return "c|" + branch + "|" + (method == "ACK" ? std::string("INVITE") : method);
}

// The tags are given as seen from our side. For a request from the peer the local tag is the To
// tag; for an answer to our own request it is the From tag. An index entry without a dialog gives
// null and does not create one.
Stack::Dialog *Stack::find_dialog(const std::string &call_id, const std::string &local_tag,
                                  const std::string &remote_tag)
{
    auto it = m_dialogByKey.find(call_id + "|" + local_tag + "|" + remote_tag);
    if (it == m_dialogByKey.end()) return nullptr;
    auto d = m_dialogs.find(it->second);
    return d == m_dialogs.end() ? nullptr : &d->second;
}

// The remote tag is left out of this key on purpose: a NOTIFY can arrive before the answer to our
// SUBSCRIBE, when that tag is not yet known.
Stack::Subscription *Stack::find_subscription(const std::string &call_id, const std::string &local_tag)
{
    auto it = m_subByKey.find(call_id + "|" + local_tag);
    if (it == m_subByKey.end()) return nullptr;
    auto s = m_subs.find(it->second);
    return s == m_subs.end() ? nullptr : &s->second;
}

// Decides whether a new request may take up a transaction. It only reads the counters; new_server
// does the counting, so both must run under the same hold of the stack's lock.
bool Stack::admit(const Endpoint &src, bool priority, size_t bytes)
{
    // Everything but registrations and keepalives stops short of the
    // reserved share of the table, of the event queue and of the bytes in
    // work.
    size_t txns = m_limits.max_transactions, events = m_limits.max_events, work = m_limits.max_work_bytes;
    if (!priority) {
        // Dividing first keeps the product small. With a limit of 10050 and 20 percent reserved,
        // 10050 / 100 * 20 is 2000 and ordinary requests stop at 8050. A limit below 100 yields no
        // reserve, as the division gives 0.
        txns -= txns / 100 * std::min<size_t>(m_limits.reserved_percent, 100);
        events -= events / 100 * std::min<size_t>(m_limits.reserved_percent, 100);
        work -= work / 100 * std::min<size_t>(m_limits.reserved_percent, 100);
    }
    if (m_txns.size() >= txns) return false;
    if (m_workBytes + bytes > work) return false;
    {
        // Here m_evMtx is taken inside the stack's lock. None of the code that holds m_evMtx takes
        // the stack's lock, and that order must be kept or two threads could block each other.
        std::lock_guard<std::mutex> g(m_evMtx);
        if (queued_events_locked() >= events) return false;
    }
    // Each source has separate counts for the two classes, so its other traffic cannot use up the
    // room for its registrations. A source with nothing in work has no entry and passes.
    auto per = m_perSource.find(src.host);
    if (per == m_perSource.end()) return true;
    size_t working = priority ? per->second.priority : per->second.other;
    return working < m_limits.max_server_transactions_per_source;
}

// Gives back what new_server charged. It runs when the final answer goes out and again when the
// transaction is removed; the counted flag makes the second run do nothing.
void Stack::uncount(Transaction &t)
{
    if (!t.counted) return;
    t.counted = false;
    m_workBytes -= std::min(m_workBytes, t.work_bytes);
    t.work_bytes = 0;
    auto p = m_perSource.find(t.source);
    if (p == m_perSource.end()) return;
    size_t &n = t.priority ? p->second.priority : p->second.other;
    if (n > 0) --n;
    // The entry goes with its last transaction, so the map holds only sources that have requests
    // in work.
    if (p->second.priority == 0 && p->second.other == 0) m_perSource.erase(p);
}

// Creates and counts a server transaction and takes over the message. Callers run admit first and
// read what they need from msg before the call. The returned pointer holds until remove_txn, since
// entries of m_txns stay in place when the table grows.
Stack::Transaction *Stack::new_server(MessagePtr msg, const std::string &key, const Endpoint &src, uint64_t conn,
                                      TxKind kind, bool priority, size_t bytes)
{
    int id = next_id();
    Transaction &t = m_txns[id];
    t.id = id;
    t.client = false;
    t.kind = kind;
    // An INVITE starts in Proceeding because handle_request sends its 100 at once.
    t.state = kind == TxKind::Invite ? TxState::Proceeding : TxState::Trying;
    t.key = key;
    t.request = std::move(msg);
    t.peer = src;
    t.conn = conn;
    t.source = src.host;
    t.priority = priority;
    t.counted = true;
    t.work_bytes = bytes;
    m_workBytes += bytes;
    SourceCount &sc = m_perSource[t.source];
    ++(priority ? sc.priority : sc.other);
    m_txnByKey[key] = id;
    // Bounds how long the service may take: when this timer runs out, fire answers an INVITE with
    // 408 and drops any other request without an answer.
    arm(t, 1, m_timers.server_unanswered_ms);
    return &t;
}

// Answers without creating a transaction, so nothing is remembered and a copy of the request is
// judged anew. A new To tag is made only when the request has none.
void Stack::stateless_answer(const osip_message_t *req, int status, const Endpoint &src, uint64_t conn)
{
    send_wire(src, conn, answer_text(req, status, ToTag(req).empty() ? NewTag() : ""));
}

// The order of the checks matters. ACK comes first because its key is its INVITE's and it would
// pass for a copy. Copies come before admission, so a request already taken is not refused with
// 503 when it is repeated. Admission comes before anything is stored.
void Stack::handle_request(MessagePtr msg, const Prepared &p, const Endpoint &src, uint64_t conn)
{
    const std::string &method = p.method;
    const std::string &call_id = p.call_id;
    const std::string &to_tag = p.to_tag;
    const std::string &from_tag = p.from_tag;

    if (method == "ACK") {
        // The ACK of a failure answer carries the INVITE's branch and is found by key. The ACK of
        // a 2xx has a branch of its own and is matched by dialog further down.
        auto it = m_txnByKey.find(server_key(msg.get(), true));
        if (it != m_txnByKey.end()) {
            Transaction &t = m_txns[it->second];
            if (t.kind == TxKind::Invite && t.state == TxState::Completed) {
                // ACK of our failure answer: stop sending it, absorb ACK copies (timer I).
                t.state = TxState::Confirmed;
                // Makes the queued resend of the answer stale; run_timers_locked drops a timer
                // whose generation no longer matches.
                ++t.retx_gen;
                arm(t, 1, reliable() ? 0 : m_timers.t4);
                return;
            }
            if (t.state == TxState::Confirmed) return;
        }
        Dialog *d = find_dialog(call_id, to_tag, from_tag);
        if (!d) return;  // stray ACK: nothing to do
        if (d->confirmed) return;  // a copy of an ACK already seen
        d->confirmed = true;
        SharedMessage invite;
        if (d->invite_tid) {
            auto ti = m_txns.find(d->invite_tid);
            if (ti != m_txns.end()) {
                // The INVITE is taken out before its transaction is removed. The removal ends both
                // the resending of our 2xx and the timeout that would hang up the call.
                invite = std::move(ti->second.request);
                remove_txn(d->invite_tid);
            }
            d->invite_tid = 0;
        }
        auto ev = std::make_unique<Event>();
        ev->type = CALL_ACK;
        ev->did = d->did;
        ev->cid = d->cid;
        ev->ack = std::move(msg);
        // The event carries the INVITE as its request; when its transaction is already gone, the
        // ACK stands in, so request is set either way.
        ev->request = invite ? std::move(invite) : ev->ack;
        ev->source = src;
        push_event(std::move(ev), false);
        return;
    }

    const std::string &key = p.key;
    auto existing = m_txnByKey.find(key);
    if (existing != m_txnByKey.end()) {
        // A copy of a request we already have: repeat our last answer.
        Transaction &t = m_txns[existing->second];
        // With no answer yet, the copy is absorbed in silence. The repeat goes to the peer
        // recorded for the first request, but over the connection this copy came in on.
        if (!t.response_wire.empty()) send_wire(t.peer, conn, t.response_wire);
        return;
    }
    // The lookup before the lock stands unless an answer was kept under a
    // key of the same shard since (one answered in between may be this
    // request's).
    AnsweredRequests::Kept kept;
    const bool still_miss = p.miss && m_answered.KeepsLike(key) == p.keeps;
    // A hit found before the lock is looked up again here, because prepare asked only whether a
    // record exists and did not fetch the answer.
    if (!still_miss && m_answered.Find(key, m_clock.NowMs(), &kept)) {
        // A copy of a request we answered: the same bytes, to where the
        // answer went.
        if (!kept.answer.empty()) send_wire(Endpoint{std::move(kept.host), kept.port}, conn, std::move(kept.answer));
        return;
    }

    // A CANCEL carries its INVITE's branch, so the key made with as_invite finds the transaction
    // to end. It is handled ahead of admit and gets through under load, since it frees room.
    if (method == "CANCEL") {
        auto inv = m_txnByKey.find(server_key(msg.get(), true));
        if (inv == m_txnByKey.end()) {
            stateless_answer(msg.get(), 481, src, conn);
            return;
        }
        Transaction &t = m_txns[inv->second];
        stateless_answer(msg.get(), 200, src, conn);
        // After a final answer there is nothing left to cancel: the CANCEL still gets its 200, but
        // the call stays as it is.
        if (t.kind == TxKind::Invite && !t.answered_final) {
            int cid = t.cid, did = t.did, tid = t.id;
            // The 487 text is built from the INVITE before finish_server_answer lets the parsed
            // request go.
            finish_server_answer(t, 487, answer_text(t.request.get(), 487, t.local_tag.empty() ? NewTag() : t.local_tag),
                                 nullptr);
            auto ev = std::make_unique<Event>();
            ev->type = CALL_CANCELLED;
            ev->source = src;
            ev->tid = tid;
            ev->cid = cid;
            ev->did = did;
            ev->request = std::move(msg);
            push_event(std::move(ev), false);
            remove_call(cid);
        }
        return;
    }

    if (to_tag.empty() && (method == "BYE" || method == "INFO" || method == "PRACK" || method == "UPDATE")) {
        // These exist only inside a dialog, and without a To tag none can
        // match (RFC 3261 12.2.2).
        stateless_answer(msg.get(), 481, src, conn);
        return;
    }

    // Registrations and keepalives may use the reserved share, so devices stay registered while
    // other requests are already being turned away.
    const bool priority = IsRegistrationOrKeepalive(msg.get());
    if (!admit(src, priority, p.bytes)) {
        stateless_answer(msg.get(), 503, src, conn);
        return;
    }

    if (!to_tag.empty()) {
        Dialog *d = find_dialog(call_id, to_tag, from_tag);
        if (d) {
            uint32_t cseq = CSeqNumber(msg.get());
            // Copies were filtered out above, so a number that does not grow means an old or
            // reordered request. After 5, both 4 and 5 get 500 and 6 goes on; 0 means the peer has
            // sent no numbered request in this dialog yet.
            if (d->remote_cseq != 0 && cseq <= d->remote_cseq) {
                stateless_answer(msg.get(), 500, src, conn);
                return;
            }
            d->remote_cseq = cseq;
            if (method == "INVITE") {
                // Offers inside a call are not taken; the call itself stays.
                stateless_answer(msg.get(), 488, src, conn);
                return;
            }
            int did = d->did, cid = d->cid, sid = d->sid;
            bool subscription = d->subscription;
            Transaction *t = new_server(std::move(msg), key, src, conn, TxKind::NonInvite, priority, p.bytes);
            t->did = did;
            t->cid = cid;
            t->sid = sid;
            // The peer's To tag is our own tag of this dialog, so the answer must repeat it and
            // not bring a new one.
            t->local_tag = to_tag;
            if (subscription) {
                t->family = Family::Message;
                // Only a NOTIFY in a dialog made by our own SUBSCRIBE, which has a sid, is a
                // subscription event. Anything else in a subscription dialog goes to the service
                // as a plain message.
                EventType type = (method == "NOTIFY" && sid) ? SUBSCRIPTION_NOTIFY : MESSAGE_NEW;
                push_event(make_event(type, t), true);
                return;
            }
            t->family = Family::CallMessage;
            // The stack answers a BYE itself and tells the service afterwards, first with the
            // request and then with CALL_CLOSED, so a slow service cannot keep the peer waiting.
            if (method == "BYE") {
                std::string ans = answer_text(t->request.get(), 200, to_tag);
                auto ev = make_event(CALL_MESSAGE_NEW, t);  // before the answer lets the request go
                // Over UDP this call removes the transaction, so t must not be used below; the ids
                // needed were copied earlier.
                finish_server_answer(*t, 200, std::move(ans), nullptr);
                push_event(std::move(ev), true);
                auto closed = std::make_unique<Event>();
                closed->type = CALL_CLOSED;
                closed->did = did;
                closed->cid = cid;
                push_event(std::move(closed), false);
                remove_dialog(did);
                remove_call(cid);
                return;
            }
            push_event(make_event(CALL_MESSAGE_NEW, t), true);
            return;
        }
        if (method == "NOTIFY") {
            // Reached when the NOTIFY overtook the answer to our SUBSCRIBE: the dialog does not
            // exist yet, but the subscription is already known by Call-ID and our tag.
            Subscription *s = find_subscription(call_id, to_tag);
            if (s) {
                int sid = s->sid;
                Transaction *t = new_server(std::move(msg), key, src, conn, TxKind::NonInvite, priority, p.bytes);
                t->sid = sid;
                t->local_tag = to_tag;
                push_event(make_event(SUBSCRIPTION_NOTIFY, t), true);
                return;
            }
        }
        if (method != "NOTIFY" && method != "MESSAGE") {
            stateless_answer(msg.get(), 481, src, conn);
            return;
        }
        // A NOTIFY or MESSAGE of a dialog we no longer hold is taken as a
        // request outside any dialog (subscriptions are dropped on purpose).
    }

    if (method == "INVITE") {
        Transaction *t = new_server(std::move(msg), key, src, conn, TxKind::Invite, priority, p.bytes);
        t->family = Family::Call;
        t->local_tag = NewTag();
        // Both ids are handed out now so that the service can name the call from the first event.
        // The Dialog under did is created only when CallSendAnswer sends a 2xx.
        int cid = next_id();
        int did = next_id();
        t->cid = cid;
        t->did = did;
        Call &c = m_calls[cid];
        c.cid = cid;
        c.did = did;
        c.invite_tid = t->id;
        c.uac = false;
        // Kept as the current answer, so copies of the INVITE are met with the same 100 until the
        // service answers.
        t->response_wire = answer_text(t->request.get(), 100, "");
        send_wire(t->peer, t->conn, t->response_wire);
        push_event(make_event(CALL_INVITE, t), true);
        return;
    }
    Transaction *t = new_server(std::move(msg), key, src, conn, TxKind::NonInvite, priority, p.bytes);
    // A request that still names an old dialog keeps its To tag in the answer; only a request
    // without one gets a new tag.
    t->local_tag = to_tag.empty() ? NewTag() : to_tag;
    if (method == "SUBSCRIBE") {
        // Reserves the dialog's id; InSubscriptionSendAnswer fills the dialog in if the service
        // accepts. A SUBSCRIBE gets here only without a To tag, as one naming an unknown dialog
        // was refused above.
        t->did = next_id();
        push_event(make_event(IN_SUBSCRIPTION_NEW, t), true);
        return;
    }
    push_event(make_event(MESSAGE_NEW, t), true);
}

// An answer finds its request by the branch we put in the Via and by the CSeq method, which tells
// the answer to a CANCEL from the answer to its INVITE.
void Stack::handle_response(MessagePtr msg, const Endpoint &src, uint64_t conn)
{
    std::string key = client_key(TopBranch(msg.get()), CSeqMethod(msg.get()));
    auto it = m_txnByKey.find(key);
    if (it == m_txnByKey.end()) {
        // A 2xx to an INVITE after its transaction ended: the UAS did not see
        // our ACK.  Send it again, or, for a call no one wanted any more, end it.
        if (msg->status_code >= 200 && msg->status_code < 300 && CSeqMethod(msg.get()) == "INVITE") {
            // In an answer to our request the From tag is ours, so the two tags change places
            // compared with handle_request.
            Dialog *d = find_dialog(CallId(msg.get()), FromTag(msg.get()), ToTag(msg.get()));
            if (d && !d->ack_wire.empty()) send_wire(d->ack_peer, d->conn, d->ack_wire);
        }
        return;
    }
    Transaction &t = m_txns[it->second];
    handle_client_response(t, std::move(msg), src);
}

// Drives a client transaction with one answer. An INVITE ends in a dialog or in an ACK sent by the
// stack; other requests only wait out copies. On the 2xx path of an INVITE t is removed on the
// way, so nothing may use it after that.
void Stack::handle_client_response(Transaction &t, MessagePtr msg, const Endpoint &src)
{
    const int status = msg->status_code;
    if (t.kind == TxKind::Invite) {
        if (t.state != TxState::Calling && t.state != TxState::Proceeding) {
            // The peer repeats its failure answer when our ACK was lost. For a client INVITE
            // response_wire holds that ACK, so the same bytes go out again and no second event is
            // raised.
            if (t.state == TxState::Completed && status >= 300) send_wire(t.peer, t.conn, t.response_wire);
            return;
        }
        auto callIt = m_calls.find(t.cid);
        // True when CallTerminate gave up the call while the INVITE was still open, or when the
        // call record is gone.
        bool unwanted = callIt == m_calls.end() || callIt->second.terminated;
        if (status < 200) {
            t.state = TxState::Proceeding;
            // The peer has the INVITE, so resending stops. The timeout armed next replaces the
            // short one for a silent peer, and each further provisional answer renews it to leave
            // time for ringing.
            ++t.retx_gen;
            arm(t, 1, m_timers.server_unanswered_ms);
            // CallTerminate was called before the peer had answered at all; the CANCEL that had to
            // wait can go now.
            if (t.cancel_pending) {
                t.cancel_pending = false;
                send_cancel(t);
            }
            return;
        }
        if (status < 300) {
            int did = next_id();
            Dialog &d = m_dialogs[did];
            d.did = did;
            d.cid = t.cid;
            d.uac = true;
            d.call_id = CallId(msg.get());
            d.local_tag = FromTag(msg.get());
            d.remote_tag = ToTag(msg.get());
            d.local_uri = name_addr(t.request->from);
            d.remote_uri = name_addr(msg->to);
            osip_contact_t *ct = nullptr;
            osip_message_get_contact(msg.get(), 0, &ct);
            // Later requests of the dialog go to the peer's Contact, or to the INVITE's
            // Request-URI when the answer names none.
            d.remote_target = (ct && ct->url) ? UriText(ct->url) : UriText(t.request->req_uri);
            d.local_cseq = CSeqNumber(t.request.get());
            // Kept apart from local_cseq, which moves on with each request. After INVITE 20 a BYE
            // takes 21, while an ACK must still say 20.
            d.invite_cseq = d.local_cseq;
            d.conn = t.conn;
            m_dialogByKey[d.call_id + "|" + d.local_tag + "|" + d.remote_tag] = did;
            if (callIt != m_calls.end()) callIt->second.did = did;
            int tid = t.id, cid = t.cid;
            // The INVITE is moved out and the ids are copied before remove_txn destroys t; the
            // event below needs them.
            SharedMessage request = std::move(t.request);
            remove_txn(tid);
            if (unwanted) {
                // Accepted after we gave it up: acknowledge and end it.
                MessagePtr ack;
                // The ACK must go before the BYE: until it arrives the peer keeps repeating its
                // 2xx.
                if (CallBuildAck(did, &ack) == 0) CallSendAck(did, std::move(ack));
                Dialog &dd = m_dialogs[did];
                send_bye(dd);
                remove_call(cid);
                return;
            }
            auto ev = std::make_unique<Event>();
            ev->type = CALL_ANSWERED;
            ev->tid = tid;
            ev->cid = cid;
            ev->did = did;
            ev->request = std::move(request);
            ev->response = std::move(msg);
            ev->source = src;
            push_event(std::move(ev), false);
            return;
        }
        // Must run while t still holds the INVITE, because the ACK is built from its headers.
        send_ack_for_failure(t, msg.get());
        t.state = TxState::Completed;
        ++t.retx_gen;
        // Over UDP the transaction stays 32 seconds to answer repeats of the failure with the ACK;
        // over a stream there are no repeats, so it ends at the next timer run.
        arm(t, 1, reliable() ? 0 : 32000);
        int cid = t.cid;
        if (!unwanted) {
            auto ev = make_event(answer_event(Family::Call, status), &t);
            ev->response = std::move(msg);
            ev->source = src;
            push_event(std::move(ev), false);
        }
        remove_call(cid);
        return;
    }

    // A second final answer stops here too, so the service gets one result per request.
    if (t.state != TxState::Trying && t.state != TxState::Proceeding) return;  // copies are absorbed (timer K)
    if (status < 200) {
        t.state = TxState::Proceeding;
        return;
    }
    t.state = TxState::Completed;
    ++t.retx_gen;
    arm(t, 1, reliable() ? 0 : m_timers.t4);
    bool emit = !t.silent;
    if (t.family == Family::Subscription) {
        // The subscription may have been removed while its SUBSCRIBE was under way. Then neither a
        // dialog nor an event is made.
        auto s = m_subs.find(t.sid);
        if (s == m_subs.end()) {
            emit = false;
        } else if (status < 300) {
            int did = next_id();
            Dialog &d = m_dialogs[did];
            d.did = did;
            d.sid = t.sid;
            d.uac = true;
            d.subscription = true;
            d.confirmed = true;
            d.call_id = CallId(msg.get());
            d.local_tag = FromTag(msg.get());
            d.remote_tag = ToTag(msg.get());
            d.local_uri = name_addr(t.request->from);
            d.remote_uri = name_addr(msg->to);
            d.local_cseq = CSeqNumber(t.request.get());
            osip_contact_t *ct = nullptr;
            osip_message_get_contact(msg.get(), 0, &ct);
            d.remote_target = (ct && ct->url) ? UriText(ct->url) : UriText(t.request->req_uri);
            d.conn = t.conn;
            m_dialogByKey[d.call_id + "|" + d.local_tag + "|" + d.remote_tag] = did;
            // Ties the dialog to the subscription, so that SubscriptionRemove can drop both.
            s->second.did = did;
            // Set before make_event below, which copies it into the event.
            t.did = did;
        }
    }
    // Read here because the request is released before the BYE check at the end needs its method.
    std::string method = Method(t.request.get());
    int did = t.did, cid = t.cid;
    if (emit) {
        auto ev = make_event(answer_event(t.family, status), &t);
        ev->response = std::move(msg);
        ev->source = src;
        push_event(std::move(ev), false);
    }
    // Timer K only absorbs copies of the answer: the request is done with.
    t.request.reset();
    t.request_wire.clear();
    // Whatever final status a BYE gets, the dialog is over. A BYE from send_bye carries did 0 and
    // has already removed its dialog, so nothing is found here.
    if (t.family == Family::CallMessage && method == "BYE") {
        remove_dialog(did);
        remove_call(cid);
    }
}

// ------------------------------------------------------------- send side

MessagePtr Stack::build_answer(const osip_message_t *req, int status, const std::string &to_tag)
{
    AnswerSpec spec;
    spec.status = status;
    spec.to_tag = to_tag;
    spec.user_agent = m_userAgent;
    return BuildAnswer(req, spec);
}

std::string Stack::answer_text(const osip_message_t *req, int status, const std::string &to_tag)
{
    return answer_text_of(req, status, to_tag, m_userAgent);
}

// Works from its arguments alone, so SendAnswerTextUnlocked can call it without the stack's lock.
// The views and the header array need to live only as long as the call.
std::string Stack::answer_text_of(const osip_message_t *req, int status, std::string_view to_tag,
                                  std::string_view user_agent, int via_port, const AnswerHeader *headers,
                                  size_t count)
{
    AnswerSpec spec;
    spec.status = status;
    spec.to_tag = to_tag;
    spec.user_agent = user_agent;
    spec.via_port = via_port;
    spec.headers = headers;
    spec.header_count = count;
    return AnswerText(req, spec);
}

bool Stack::send_wire(const Endpoint &to, uint64_t conn, const std::string &bytes)
{
    // An empty text means that building the message failed; nothing is sent and the caller gets
    // false.
    if (bytes.empty()) return false;
    if (!m_defer) return m_wire.Send(to, conn, bytes);
    // The bytes are copied, because callers of this overload keep their text for later repeats. In
    // this mode true means queued, not written.
    m_outbox.push_back(Outgoing{to, conn, bytes});
    return true;
}

bool Stack::send_wire(const Endpoint &to, uint64_t conn, std::string &&bytes)
{
    if (bytes.empty()) return false;
    if (!m_defer) return m_wire.Send(to, conn, bytes);
    m_outbox.push_back(Outgoing{to, conn, std::move(bytes)});
    return true;
}

namespace {
// The sends a thread holds (HeldSends), per wire in their order.
struct Held {
    // Counts nested HeldSends on this thread; only the outermost one sends on leaving.
    int depth = 0;
    std::vector<std::pair<Wire *, std::vector<Wire::Datagram>>> by_wire;
    // Finds the list of one wire, adding an empty one at first use. Entries are not removed, so a
    // plain scan over the few wires a thread serves is enough. The reference holds until another
    // wire is added.
    std::vector<Wire::Datagram> &of(Wire *w)
    {
        for (auto &[wire, list] : by_wire)
            if (wire == w) return list;
        by_wire.emplace_back(w, std::vector<Wire::Datagram>{});
        return by_wire.back().second;
    }
};
thread_local Held t_held;
}  // namespace

HeldSends::HeldSends() { ++t_held.depth; }

HeldSends::~HeldSends()
{
    if (--t_held.depth == 0) Flush();
}

// Sends what this thread holds whatever the depth, so DrainEvents can use it in the middle of a
// pass.
void HeldSends::Flush()
{
    for (auto &[wire, list] : t_held.by_wire) {
        if (list.empty()) continue;
        wire->SendMany(list.data(), list.size());
        list.clear();  // the storage stays for the next pass
    }
}

bool HeldSends::Active() { return t_held.depth > 0; }

// Called with m_mtx held, and unlocks it on every path. The outbox must be emptied before the
// unlock, since m_mtx guards it. After the unlock, batches of two threads may reach the wire in
// either order.
void Stack::release()
{
    if (m_outbox.empty()) {
        m_mtx.unlock();
        return;
    }
    if (t_held.depth > 0) {
        std::vector<Outgoing> &held = t_held.of(&m_wire);
        // Into an empty list the whole outbox is swapped and nothing is copied. Otherwise the
        // sends are appended, which keeps those of earlier locks in front.
        if (held.empty()) {
            held.swap(m_outbox);
        } else {
            for (auto &o : m_outbox) held.push_back(std::move(o));
            m_outbox.clear();
        }
        m_mtx.unlock();
        return;
    }
    // The batch moves to this thread's own list (whose emptied storage the
    // outbox keeps), so the writes need neither the lock nor an allocation.
    thread_local std::vector<Outgoing> batch;
    batch.swap(m_outbox);
    m_mtx.unlock();
    // A single datagram takes the plain call; SendMany is for real batches.
    if (batch.size() == 1)
        m_wire.Send(batch[0].to, batch[0].conn, batch[0].bytes);
    else
        m_wire.SendMany(batch.data(), batch.size());
    batch.clear();
}

// The destination comes from the Request-URI alone, with port 5060 when the URI names none or an
// unusable one. Without a host the Endpoint stays as constructed.
Endpoint Stack::request_destination(const osip_message_t *req)
{
    Endpoint e;
    if (!req || !req->req_uri || !req->req_uri->host) return e;
    e.host = req->req_uri->host;
    e.port = to_port(req->req_uri->port, 5060);
    return e;
}

// Builds a request outside any dialog with a new From tag, Call-ID and branch. The To address also
// serves as the Request-URI. Null is returned when an argument is missing or an address cannot be
// read.
MessagePtr Stack::build_request(const char *method, const char *to, const char *from, const char *route)
{
    if (!method || !*method || !to || !*to || !from || !*from) return nullptr;
    osip_message_t *raw = nullptr;
    if (osip_message_init(&raw) != 0) return nullptr;
    // Takes ownership at once, so each early return below frees the message with the parts already
    // put in. The libosip2 setters take over the strings they are given, which is why each gets
    // its own osip_strdup copy.
    MessagePtr m(raw);
    osip_message_set_method(raw, osip_strdup(method));
    osip_message_set_version(raw, osip_strdup("SIP/2.0"));
    // The plain addresses the service gives are read by our own reader,
    // others by the library's.
    if (!ReadNameAddr(to, &raw->to) && osip_message_set_to(raw, to) != 0) return nullptr;
    // The host is needed because the Request-URI is cloned from here and request_destination later
    // reads the target from it.
    if (!raw->to || !raw->to->url || !raw->to->url->host) return nullptr;
    // On declining, ReadNameAddr leaves the pointer null, so the library's parser starts from an
    // unset header.
    if (!ReadNameAddr(from, &raw->from) && osip_message_set_from(raw, from) != 0) return nullptr;
    if (!raw->from || !raw->from->url) return nullptr;
    osip_uri_t *ruri = nullptr;
    if (osip_uri_clone(raw->to->url, &ruri) != 0) return nullptr;
    osip_message_set_uri(raw, ruri);
    osip_from_set_tag(raw->from, osip_strdup(NewTag().c_str()));
    // Only texts that parsing would leave unchanged may skip it. An IPv6 address has colons, fails
    // plain_word and takes the other branch.
    if (plain_word(m_localIp.c_str()) && plain_word(method)) {
        // Our own Call-ID, CSeq and Via put in place as the parser reads
        // their texts, without writing and parsing those texts.
        osip_call_id_t *cid = nullptr;
        osip_cseq_t *cseq = nullptr;
        osip_via_t *via = nullptr;
        if (osip_call_id_init(&cid) != 0) return nullptr;
        // Handed to the message before its fields are filled, so a later early return frees it
        // with the message.
        raw->call_id = cid;
        osip_call_id_set_number(cid, osip_strdup(NewCallIdNumber().c_str()));
        osip_call_id_set_host(cid, osip_strdup(m_localIp.c_str()));
        if (osip_cseq_init(&cseq) != 0) return nullptr;
        raw->cseq = cseq;
        // Numbering starts at 20 in both branches; CallBuildRequest then counts on from the
        // INVITE's number, giving 21 for the first request in the dialog.
        osip_cseq_set_number(cseq, osip_strdup("20"));
        osip_cseq_set_method(cseq, osip_strdup(method));
        if (osip_via_init(&via) != 0) return nullptr;
        // Until the list has accepted the Via nobody else owns it, hence the explicit free on
        // failure.
        if (osip_list_add(&raw->vias, via, -1) < 0) {
            osip_via_free(via);
            return nullptr;
        }
        via_set_version(via, osip_strdup("2.0"));
        via_set_protocol(via, osip_strdup(reliable() ? "TCP" : "UDP"));
        via_set_host(via, osip_strdup(m_localIp.c_str()));
        via_set_port(via, osip_strdup(std::to_string(m_localPort).c_str()));
        // An rport without a value asks the peer to fill in the port it saw, as stamp_via does for
        // requests sent to us.
        osip_via_param_add(via, osip_strdup("rport"), nullptr);
        osip_via_set_branch(via, osip_strdup(NewBranch().c_str()));
        osip_message_force_update(raw);
    } else {
        std::string cid = NewCallIdNumber() + "@" + m_localIp;
        osip_message_set_call_id(raw, cid.c_str());
        osip_message_set_cseq(raw, (std::string("20 ") + method).c_str());
        std::string via = std::string("SIP/2.0/") + (reliable() ? "TCP " : "UDP ") + m_localIp + ":" +
                          std::to_string(m_localPort) + ";rport;branch=" + NewBranch();
        osip_message_set_via(raw, via.c_str());
    }
    if (route && *route) osip_message_set_header(raw, "Route", route);
    set_header(raw, "Max-Forwards", "70");
    set_header(raw, "User-Agent", m_userAgent);
    return m;
}

// Registers a client transaction, sends the request and arms its timers. It returns the new id or
// a negative libosip2 error; the checks that can fail come before the table entry, so an error
// leaves nothing behind.
int Stack::start_client(MessagePtr msg, TxKind kind, Family family, int cid, int did, int sid, uint64_t conn)
{
    if (!msg) return OSIP_BADPARAMETER;
    if (m_txns.size() >= m_limits.max_transactions) return OSIP_NOMEM;
    std::string branch = TopBranch(msg.get());
    if (branch.empty()) return OSIP_SYNTAXERROR;
    std::string key = client_key(branch, CSeqMethod(msg.get()));
    // The key is taken when the same message is sent a second time or when its branch was reused.
    if (m_txnByKey.count(key)) return OSIP_WRONG_STATE;
    std::string wire = WireText(msg.get());
    if (wire.empty() || wire.size() > m_limits.max_message_bytes) return OSIP_SYNTAXERROR;
    int id = next_id();
    Transaction &t = m_txns[id];
    t.id = id;
    t.client = true;
    t.kind = kind;
    t.family = family;
    t.state = kind == TxKind::Invite ? TxState::Calling : TxState::Trying;
    t.key = key;
    t.peer = request_destination(msg.get());
    t.conn = conn;
    t.request = std::move(msg);
    // The exact bytes are kept, so each resend is identical to the first sending.
    t.request_wire = std::move(wire);
    t.cid = cid;
    t.did = did;
    t.sid = sid;
    m_txnByKey[key] = id;
    send_wire(t.peer, t.conn, t.request_wire);
    if (!reliable()) {
        t.interval = m_timers.t1;
        // With t1 at 500 an INVITE without an answer goes out at 0, 500, 1500, 3500 ms and so on,
        // doubling each time. The timeout armed below ends this after 64 * 500 = 32000 ms. A
        // stream delivers by itself, so there only the timeout is armed.
        arm(t, 0, t.interval);
    }
    arm(t, 1, 64 * m_timers.t1);
    return id;
}

void Stack::send_ack_for_failure(Transaction &t, const osip_message_t *answer)
{
    // The ACK of a failure answer belongs to the INVITE's transaction: same
    // branch, the INVITE's Request-URI, and the answer's To (with its tag).
    osip_message_t *raw = nullptr;
    if (osip_message_init(&raw) != 0) return;
    MessagePtr ack(raw);
    osip_message_set_method(raw, osip_strdup("ACK"));
    osip_message_set_version(raw, osip_strdup("SIP/2.0"));
    osip_uri_t *ruri = nullptr;
    if (osip_uri_clone(t.request->req_uri, &ruri) != 0) return;
    osip_message_set_uri(raw, ruri);
    // Only the top Via is copied; its branch is what lets the peer match this ACK to the INVITE.
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&t.request->vias, 0));
    osip_via_t *vc = nullptr;
    if (!via || osip_via_clone(via, &vc) != 0) return;
    osip_list_add(&raw->vias, vc, -1);
    osip_from_clone(t.request->from, &raw->from);
    osip_to_clone(answer->to, &raw->to);
    osip_call_id_clone(t.request->call_id, &raw->call_id);
    osip_message_set_cseq(raw, (std::to_string(CSeqNumber(t.request.get())) + " ACK").c_str());
    set_header(raw, "Max-Forwards", "70");
    // Stored in response_wire, from which handle_client_response repeats the ACK when the failure
    // answer comes again.
    t.response_wire = ToText(raw);
    send_wire(t.peer, t.conn, t.response_wire);
}

// Cancels an INVITE that has had a provisional answer. Request-URI, top Via with its branch, From,
// To, Call-ID and CSeq number are the INVITE's, because the peer matches by them; only the method
// differs.
int Stack::send_cancel(Transaction &inv)
{
    osip_message_t *raw = nullptr;
    if (osip_message_init(&raw) != 0) return OSIP_NOMEM;
    MessagePtr c(raw);
    osip_message_set_method(raw, osip_strdup("CANCEL"));
    osip_message_set_version(raw, osip_strdup("SIP/2.0"));
    osip_uri_t *ruri = nullptr;
    if (osip_uri_clone(inv.request->req_uri, &ruri) != 0) return OSIP_NOMEM;
    osip_message_set_uri(raw, ruri);
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&inv.request->vias, 0));
    osip_via_t *vc = nullptr;
    if (!via || osip_via_clone(via, &vc) != 0) return OSIP_NOMEM;
    osip_list_add(&raw->vias, vc, -1);
    osip_from_clone(inv.request->from, &raw->from);
    osip_to_clone(inv.request->to, &raw->to);
    osip_call_id_clone(inv.request->call_id, &raw->call_id);
    osip_message_set_cseq(raw, (std::to_string(CSeqNumber(inv.request.get())) + " CANCEL").c_str());
    set_header(raw, "Max-Forwards", "70");
    int id = start_client(std::move(c), TxKind::NonInvite, Family::Message, 0, 0, 0, inv.conn);
    // Answers to the CANCEL raise no event. The service learns nothing from them, and the INVITE's
    // own final answer is what ends the call.
    if (id > 0) m_txns[id].silent = true;
    return id > 0 ? 0 : id;
}

// Hangs up and forgets the dialog. When the BYE cannot be built the dialog stays and the error is
// returned; once it is built the dialog is removed even if sending fails. After a return with the
// dialog removed, d is gone.
int Stack::send_bye(Dialog &d)
{
    // A call we placed must be acknowledged before it is ended, so a 2xx the service has not
    // acknowledged yet gets its ACK here.
    if (d.uac && !d.subscription && d.ack_wire.empty()) {
        MessagePtr ack;
        if (CallBuildAck(d.did, &ack) == 0) CallSendAck(d.did, std::move(ack));
    }
    MessagePtr bye;
    int rc = CallBuildRequest(d.did, "BYE", &bye);
    if (rc != 0) return rc;
    // The ids are given as 0 because the dialog is removed right below and the answer has nothing
    // left to refer to.
    int id = start_client(std::move(bye), TxKind::NonInvite, Family::CallMessage, 0, 0, 0, d.conn);
    if (id > 0) m_txns[id].silent = true;
    // Copied first, since remove_dialog destroys d and with it the member.
    int did = d.did;
    remove_dialog(did);
    return id > 0 ? 0 : id;
}

void Stack::finish_server_answer(Transaction &t, int status, MessagePtr answer)
{
    // The text is made before the message is moved on.
    std::string wire = ToText(answer.get());
    finish_server_answer(t, status, std::move(wire), std::move(answer));
}

// Sends an answer and moves the transaction on. After a final answer to a non-INVITE over UDP the
// transaction no longer exists, so callers must not use t afterwards.
void Stack::finish_server_answer(Transaction &t, int status, std::string wire, MessagePtr answer)
{
    t.response_wire = std::move(wire);
    t.response = std::move(answer);
    send_wire(t.peer, t.conn, t.response_wire);
    // A provisional answer is only stored, so that copies of the request get it; the timers run on
    // and the service still owes a final answer.
    if (status < 200) return;
    t.answered_final = true;
    uncount(t);  // answered: no longer worked on, only absorbs copies
    ++t.retx_gen;
    if (t.kind == TxKind::NonInvite) {
        if (!reliable()) {
            // From here on only the key and the answer's bytes are needed
            // (for copies of the request, until timer J): they move to the
            // kept answers and the transaction leaves the live table.
            const int64_t until =
                m_clock.NowMs() + (m_timers.answer_keep_ms > 0 ? m_timers.answer_keep_ms : 64 * m_timers.t1);
            // Must come before remove_txn, which destroys these strings. The id goes along so that
            // a second answer can be told from an unknown transaction. With answer_keep_ms at 0
            // and t1 at 500 the record lasts 32000 ms.
            m_answered.Keep(t.key, t.id, t.peer.host, t.peer.port, t.response_wire, until);
            remove_txn(t.id);
            return;
        }
        t.state = TxState::Completed;
        t.request.reset();
        t.response.reset();
        arm(t, 1, 0);  // timer J is 0 over a stream
        return;
    }
    // On success the parsed INVITE is kept, because the CALL_ACK event hands it to the service.
    if (status < 300) {
        t.state = TxState::Accepted;  // our 2xx goes out again until the ACK
    } else {
        t.state = TxState::Completed;  // timers G and H
        // Only the answer's bytes are sent again and the ACK is matched by
        // key: the parsed messages can go (a refused flood stays small).
        t.request.reset();
        t.response.reset();
    }
    // Over a stream nothing is resent, but the wait for the ACK below is still limited.
    if (!reliable()) {
        t.interval = m_timers.t1;
        arm(t, 0, t.interval);
    }
    // If no ACK comes within this time, fire drops a refused INVITE and ends an accepted call with
    // BYE.
    arm(t, 1, 64 * m_timers.t1);
}

// Only builds the answer and leaves the transaction as it was; the service may edit the result and
// pass it to MessageSendAnswer.
int Stack::MessageBuildAnswer(int tid, int status, MessagePtr *answer)
{
    if (!answer || status < 100 || status > 699) return OSIP_BADPARAMETER;
    auto it = m_txns.find(tid);
    if (it == m_txns.end()) return ended_answer_error(tid);
    if (it->second.client || it->second.kind != TxKind::NonInvite) return OSIP_NOTFOUND;
    Transaction &t = it->second;
    if (t.answered_final) return OSIP_WRONG_STATE;
    *answer = build_answer(t.request.get(), status, t.local_tag);
    return *answer ? 0 : OSIP_NOMEM;
}

int Stack::MessageSendAnswer(int tid, int status, MessagePtr answer)
{
    auto it = m_txns.find(tid);
    if (it == m_txns.end()) return ended_answer_error(tid);
    if (it->second.client || it->second.kind != TxKind::NonInvite) return OSIP_NOTFOUND;
    Transaction &t = it->second;
    if (t.answered_final) return OSIP_WRONG_STATE;
    // Without a prepared message the text is written straight from the request, which saves
    // building and printing one.
    if (!answer) {
        std::string text = answer_text(t.request.get(), status, t.local_tag);
        if (text.empty()) return OSIP_NOMEM;
        finish_server_answer(t, status, std::move(text), nullptr);
        return 0;
    }
    finish_server_answer(t, status, std::move(answer));
    return 0;
}

// Like MessageSendAnswer without a message, but the caller adds headers and a Via port, and
// everything goes directly into the text.
int Stack::MessageSendAnswerText(int tid, int status, int via_port, const AnswerHeader *headers, size_t count)
{
    if (status < 100 || status > 699) return OSIP_BADPARAMETER;
    auto it = m_txns.find(tid);
    if (it == m_txns.end()) return ended_answer_error(tid);
    if (it->second.client || it->second.kind != TxKind::NonInvite) return OSIP_NOTFOUND;
    Transaction &t = it->second;
    if (t.answered_final) return OSIP_WRONG_STATE;
    std::string wire = answer_text_of(t.request.get(), status, t.local_tag, m_userAgent, via_port, headers, count);
    if (wire.empty()) return OSIP_NOMEM;
    finish_server_answer(t, status, std::move(wire), nullptr);
    return 0;
}

// Does the costly part, writing the text, without the stack's lock. It locks twice, first to copy
// what the text needs and then to send, so the caller must not hold the lock itself.
int Stack::SendAnswerTextUnlocked(int tid, int status, int via_port, const AnswerHeader *headers, size_t count)
{
    if (status < 100 || status > 699) return OSIP_BADPARAMETER;
    SharedMessage request;
    std::string tag, agent;
    {
        std::lock_guard<Stack> g(*this);
        auto it = m_txns.find(tid);
        if (it == m_txns.end()) return ended_answer_error(tid);
        Transaction &t = it->second;
        if (t.client || t.kind != TxKind::NonInvite) return OSIP_NOTFOUND;
        if (t.answered_final) return OSIP_WRONG_STATE;
        // Sharing the request keeps it alive even if the transaction ends while the text is
        // written.
        request = t.request;
        tag = t.local_tag;
        agent = m_userAgent;
    }
    // The request is only read, as every event's handler reads it.
    std::string wire = answer_text_of(request.get(), status, tag, agent, via_port, headers, count);
    if (wire.empty()) return OSIP_NOMEM;
    std::lock_guard<Stack> g(*this);
    // Looked up again, since another thread may have answered the request or a timer may have
    // removed it in between. The loser gets an error and its text is discarded.
    auto it = m_txns.find(tid);
    if (it == m_txns.end()) return ended_answer_error(tid);
    Transaction &t = it->second;
    if (t.answered_final) return OSIP_WRONG_STATE;
    finish_server_answer(t, status, std::move(wire), nullptr);
    return 0;
}

int Stack::InSubscriptionBuildAnswer(int tid, int status, MessagePtr *answer)
{
    return MessageBuildAnswer(tid, status, answer);
}

int Stack::InSubscriptionSendAnswer(int tid, int status, MessagePtr answer)
{
    auto it = m_txns.find(tid);
    if (it == m_txns.end()) return ended_answer_error(tid);
    Transaction &t = it->second;
    // The answered_final test must stand before the method test, because a finished transaction
    // may have let its request go.
    if (status >= 200 && status < 300 && !t.answered_final && Method(t.request.get()) == "SUBSCRIBE" && t.did) {
        // The dialog is filled in before the answer is sent: over UDP sending removes the
        // transaction that all these values come from.
        Dialog &d = m_dialogs[t.did];
        d.did = t.did;
        d.uac = false;
        d.subscription = true;
        d.confirmed = true;
        d.call_id = CallId(t.request.get());
        d.local_tag = t.local_tag;
        d.remote_tag = FromTag(t.request.get());
        d.local_uri = name_addr(t.request->to);
        d.remote_uri = name_addr(t.request->from);
        osip_contact_t *ct = nullptr;
        osip_message_get_contact(t.request.get(), 0, &ct);
        d.remote_target = (ct && ct->url) ? UriText(ct->url) : UriText(t.request->from->url);
        d.remote_cseq = CSeqNumber(t.request.get());
        // We have sent nothing in this dialog yet; CallBuildRequest adds one first, so our first
        // request in it carries 2.
        d.local_cseq = 1;
        d.conn = t.conn;
        m_dialogByKey[d.call_id + "|" + d.local_tag + "|" + d.remote_tag] = d.did;
        ++m_insubs;
        // The subscription lasts as long as it asked for (3600 s when it
        // does not say), so a peer cannot pile up dialogs for ever.
        std::string exp = HeaderValue(t.request.get(), "expires");
        int64_t secs = 3600;
        // Nine digits at most keep stoll within range and from throwing. "600" gives 600 seconds,
        // while "abc" or a ten-digit number leaves 3600.
        if (!exp.empty() && exp.size() <= 9 && exp.find_first_not_of("0123456789") == std::string::npos)
            secs = std::stoll(exp);
        // Ordered by due time, so the sweep in run_timers_locked looks only at the front. An
        // Expires of 0 is due at once and goes with the next sweep.
        m_insubExpiry.emplace(m_clock.NowMs() + secs * 1000, d.did);
    }
    return MessageSendAnswer(tid, status, std::move(answer));
}

int Stack::CallBuildAnswer(int tid, int status, MessagePtr *answer)
{
    // Starts at 101 because the stack has already sent the 100 itself.
    if (!answer || status < 101 || status > 699) return OSIP_BADPARAMETER;
    auto it = m_txns.find(tid);
    if (it == m_txns.end() || it->second.client || it->second.kind != TxKind::Invite) return OSIP_NOTFOUND;
    Transaction &t = it->second;
    if (t.answered_final) return OSIP_WRONG_STATE;
    *answer = build_answer(t.request.get(), status, t.local_tag);
    if (!*answer) return OSIP_NOMEM;
    // Provisional and 2xx answers carry a Contact with our own address, so that the peer's ACK and
    // BYE come back here. Its user part is the one the caller dialled in To, if there is one.
    if (status < 300) {
        std::string user = FromUser(t.request.get());
        std::string contact = "<sip:" + (t.request->to && t.request->to->url && t.request->to->url->username
                                             ? std::string(t.request->to->url->username) + "@"
                                             : std::string()) +
                              m_localIp + ":" + std::to_string(m_localPort) + ">";
        osip_message_set_contact(answer->get(), contact.c_str());
    }
    return 0;
}

int Stack::CallSendAnswer(int tid, int status, MessagePtr answer)
{
    auto it = m_txns.find(tid);
    if (it == m_txns.end() || it->second.client || it->second.kind != TxKind::Invite) return OSIP_NOTFOUND;
    Transaction &t = it->second;
    if (t.answered_final) return OSIP_WRONG_STATE;
    if (!answer) {
        int rc = CallBuildAnswer(tid, status, &answer);
        if (rc != 0) return rc;
    }
    int cid = t.cid;
    if (status >= 200 && status < 300) {
        // Filled in before the 2xx is sent, because the ACK that follows is matched to this dialog
        // by its key.
        Dialog &d = m_dialogs[t.did];
        d.did = t.did;
        d.cid = t.cid;
        d.uac = false;
        d.call_id = CallId(t.request.get());
        d.local_tag = t.local_tag;
        d.remote_tag = FromTag(t.request.get());
        d.local_uri = name_addr(t.request->to);
        d.remote_uri = name_addr(t.request->from);
        osip_contact_t *ct = nullptr;
        osip_message_get_contact(t.request.get(), 0, &ct);
        d.remote_target = (ct && ct->url) ? UriText(ct->url) : UriText(t.request->from->url);
        d.remote_cseq = CSeqNumber(t.request.get());
        d.local_cseq = 1;
        d.conn = t.conn;
        // Lets the ACK find the INVITE's transaction and end the resending of the 2xx.
        d.invite_tid = t.id;
        d.bye_on_ack_timeout = true;
        m_dialogByKey[d.call_id + "|" + d.local_tag + "|" + d.remote_tag] = d.did;
    }
    finish_server_answer(t, status, std::move(answer));
    // A refused call is over at once; its transaction stays to repeat the answer until the ACK.
    if (status >= 300) remove_call(cid);
    return 0;
}

// Refuses an INVITE and forgets it straight away, unlike CallSendAnswer. Nothing remains to resend
// the answer, and the ACK that follows matches nothing and is dropped as stray.
int Stack::CallRefuse(int tid, int status, MessagePtr answer)
{
    if (status < 300 || status > 699) return OSIP_BADPARAMETER;
    auto it = m_txns.find(tid);
    if (it == m_txns.end() || it->second.client || it->second.kind != TxKind::Invite) return OSIP_NOTFOUND;
    Transaction &t = it->second;
    if (t.answered_final) return OSIP_WRONG_STATE;
    if (!answer) {
        int rc = CallBuildAnswer(tid, status, &answer);
        if (rc != 0) return rc;
    }
    send_wire(t.peer, t.conn, ToText(answer.get()));
    int cid = t.cid;
    remove_txn(tid);
    remove_call(cid);
    return 0;
}

int Stack::MessageBuildRequest(MessagePtr *out, const char *method, const char *to, const char *from,
                               const char *route)
{
    if (!out) return OSIP_BADPARAMETER;
    *out = build_request(method, to, from, route);
    return *out ? 0 : OSIP_SYNTAXERROR;
}

int Stack::MessageSendRequest(MessagePtr msg)
{
    if (!msg) return OSIP_BADPARAMETER;
    std::string method = Method(msg.get());
    // The family decides which event type answer_event and noanswer_event report to the service.
    Family f = method == "NOTIFY" ? Family::Notification
               : method == "REGISTER" ? Family::Registration
                                      : Family::Message;
    return start_client(std::move(msg), TxKind::NonInvite, f, 0, 0, 0, 0);
}

int Stack::CallBuildInitialInvite(MessagePtr *out, const char *to, const char *from, const char *route,
                                  const char *subject)
{
    if (!out) return OSIP_BADPARAMETER;
    *out = build_request("INVITE", to, from, route);
    if (!*out) return OSIP_SYNTAXERROR;
    osip_message_t *m = out->get();
    if (subject && *subject) set_header(m, "Subject", subject);
    std::string user = (m->from->url->username ? std::string(m->from->url->username) + "@" : std::string());
    osip_message_set_contact(m, ("<sip:" + user + m_localIp + ":" + std::to_string(m_localPort) + ">").c_str());
    return 0;
}

int Stack::CallSendInitialInvite(MessagePtr msg)
{
    if (!msg || Method(msg.get()) != "INVITE") return OSIP_BADPARAMETER;
    // The call id is made first because the transaction carries it. The Call record follows only
    // when the request has started, so a failure leaves no record. The caller gets the call id,
    // not the transaction's.
    int cid = next_id();
    int tid = start_client(std::move(msg), TxKind::Invite, Family::Call, cid, 0, 0, 0);
    if (tid < 0) return tid;
    Call &c = m_calls[cid];
    c.cid = cid;
    c.uac = true;
    c.invite_tid = tid;
    return cid;
}

// Builds the ACK of a 2xx from the dialog. It exists only for calls we placed; the ACK of a
// failure answer comes from send_ack_for_failure.
int Stack::CallBuildAck(int did, MessagePtr *out)
{
    if (!out) return OSIP_BADPARAMETER;
    auto it = m_dialogs.find(did);
    if (it == m_dialogs.end() || !it->second.uac || it->second.subscription) return OSIP_NOTFOUND;
    Dialog &d = it->second;
    osip_message_t *raw = nullptr;
    if (osip_message_init(&raw) != 0) return OSIP_NOMEM;
    MessagePtr ack(raw);
    osip_message_set_method(raw, osip_strdup("ACK"));
    osip_message_set_version(raw, osip_strdup("SIP/2.0"));
    osip_uri_t *ruri = nullptr;
    if (osip_uri_init(&ruri) != 0 || osip_uri_parse(ruri, d.remote_target.c_str()) != 0) {
        // The URI does not belong to the message yet and must be freed by hand.
        if (ruri) osip_uri_free(ruri);
        return OSIP_SYNTAXERROR;
    }
    osip_message_set_uri(raw, ruri);
    osip_message_set_from(raw, (d.local_uri + ";tag=" + d.local_tag).c_str());
    osip_message_set_to(raw, (d.remote_uri + ";tag=" + d.remote_tag).c_str());
    osip_message_set_call_id(raw, d.call_id.c_str());
    osip_message_set_cseq(raw, (std::to_string(d.invite_cseq) + " ACK").c_str());
    // The ACK of a 2xx counts as a transaction of its own and therefore gets a new branch.
    std::string via = std::string("SIP/2.0/") + (reliable() ? "TCP " : "UDP ") + m_localIp + ":" +
                      std::to_string(m_localPort) + ";rport;branch=" + NewBranch();
    osip_message_set_via(raw, via.c_str());
    set_header(raw, "Max-Forwards", "70");
    set_header(raw, "User-Agent", m_userAgent);
    *out = std::move(ack);
    return 0;
}

int Stack::CallSendAck(int did, MessagePtr ack)
{
    auto it = m_dialogs.find(did);
    if (it == m_dialogs.end() || !ack) return OSIP_NOTFOUND;
    Dialog &d = it->second;
    // The text is kept so that handle_response can repeat it when the peer sends its 2xx again.
    d.ack_wire = ToText(ack.get());
    d.ack_peer = request_destination(ack.get());
    d.confirmed = true;
    return send_wire(d.ack_peer, d.conn, d.ack_wire) ? 0 : OSIP_UNDEFINED_ERROR;
}

int Stack::CallBuildRequest(int did, const char *method, MessagePtr *out)
{
    if (!out || !method || !*method) return OSIP_BADPARAMETER;
    auto it = m_dialogs.find(did);
    if (it == m_dialogs.end()) return OSIP_NOTFOUND;
    Dialog &d = it->second;
    osip_message_t *raw = nullptr;
    if (osip_message_init(&raw) != 0) return OSIP_NOMEM;
    MessagePtr m(raw);
    osip_message_set_method(raw, osip_strdup(method));
    osip_message_set_version(raw, osip_strdup("SIP/2.0"));
    osip_uri_t *ruri = nullptr;
    if (osip_uri_init(&ruri) != 0 || osip_uri_parse(ruri, d.remote_target.c_str()) != 0) {
        if (ruri) osip_uri_free(ruri);
        return OSIP_SYNTAXERROR;
    }
    osip_message_set_uri(raw, ruri);
    // From is always our side and To the peer's, whoever placed the call; the tags decide whether
    // the peer finds the dialog.
    osip_message_set_from(raw, (d.local_uri + ";tag=" + d.local_tag).c_str());
    osip_message_set_to(raw, (d.remote_uri + ";tag=" + d.remote_tag).c_str());
    osip_message_set_call_id(raw, d.call_id.c_str());
    // The number is used up even if the built message is never sent. A gap does no harm, as the
    // peer only requires the numbers to grow.
    osip_message_set_cseq(raw, (std::to_string(++d.local_cseq) + " " + method).c_str());
    std::string via = std::string("SIP/2.0/") + (reliable() ? "TCP " : "UDP ") + m_localIp + ":" +
                      std::to_string(m_localPort) + ";rport;branch=" + NewBranch();
    osip_message_set_via(raw, via.c_str());
    set_header(raw, "Max-Forwards", "70");
    set_header(raw, "User-Agent", m_userAgent);
    *out = std::move(m);
    return 0;
}

int Stack::CallSendRequest(int did, MessagePtr msg)
{
    auto it = m_dialogs.find(did);
    if (it == m_dialogs.end()) return OSIP_NOTFOUND;
    if (!msg) return OSIP_BADPARAMETER;
    Dialog &d = it->second;
    // Carries the dialog's ids into the transaction, so that events name the call and an answered
    // BYE removes the dialog.
    return start_client(std::move(msg), TxKind::NonInvite, Family::CallMessage, d.cid, did, d.sid, d.conn);
}

// Ends a call in whatever stage it is: BYE once a dialog exists, CANCEL for our unanswered INVITE,
// 603 for one we have not answered. Either id is enough; with cid 0 the call is found through the
// dialog.
int Stack::CallTerminate(int cid, int did)
{
    if (cid == 0 && did != 0) {
        auto d = m_dialogs.find(did);
        if (d != m_dialogs.end()) cid = d->second.cid;
    }
    auto it = m_calls.find(cid);
    if (it == m_calls.end()) {
        // No call record is left, but the dialog may still stand, and then it is ended directly.
        // Subscription dialogs are not calls and are refused.
        auto d = m_dialogs.find(did);
        if (d == m_dialogs.end() || d->second.subscription) return OSIP_NOTFOUND;
        return send_bye(d->second);
    }
    Call &c = it->second;
    if (c.did && m_dialogs.count(c.did)) {
        Dialog &d = m_dialogs[c.did];
        if (!c.uac && d.invite_tid) {
            remove_txn(d.invite_tid);  // no more 2xx copies
            d.invite_tid = 0;
        }
        send_bye(d);
        remove_call(cid);
        return 0;
    }
    auto t = m_txns.find(c.invite_tid);
    if (t == m_txns.end()) {
        remove_call(cid);
        return 0;
    }
    if (c.uac) {
        // The record stays until the final answer arrives. If that is a 2xx that crossed our
        // CANCEL, handle_client_response sees the mark and hangs up.
        c.terminated = true;
        if (t->second.state == TxState::Proceeding) return send_cancel(t->second);
        t->second.cancel_pending = true;  // CANCEL may go only after a provisional answer
        return 0;
    }
    if (!t->second.answered_final) {
        finish_server_answer(t->second, 603, answer_text(t->second.request.get(), 603, t->second.local_tag), nullptr);
    }
    remove_call(cid);
    return 0;
}

int Stack::SubscriptionBuildInitialSubscribe(MessagePtr *out, const char *to, const char *from, const char *route,
                                             const char *event, int expires)
{
    if (!out) return OSIP_BADPARAMETER;
    *out = build_request("SUBSCRIBE", to, from, route);
    if (!*out) return OSIP_SYNTAXERROR;
    osip_message_t *m = out->get();
    if (event && *event) set_header(m, "Event", event);
    // A negative time is sent as 0.
    set_header(m, "Expires", std::to_string(expires < 0 ? 0 : expires));
    std::string user = (m->from->url->username ? std::string(m->from->url->username) + "@" : std::string());
    osip_message_set_contact(m, ("<sip:" + user + m_localIp + ":" + std::to_string(m_localPort) + ">").c_str());
    return 0;
}

int Stack::SubscriptionSendInitialRequest(MessagePtr msg)
{
    if (!msg || Method(msg.get()) != "SUBSCRIBE") return OSIP_BADPARAMETER;
    int sid = next_id();
    // Read before the message is moved into the transaction. Together they form the key under
    // which a NOTIFY from the peer is found.
    std::string call_id = CallId(msg.get()), tag = FromTag(msg.get());
    int tid = start_client(std::move(msg), TxKind::NonInvite, Family::Subscription, 0, 0, sid, 0);
    if (tid < 0) return tid;
    Subscription &s = m_subs[sid];
    s.sid = sid;
    s.call_id = call_id;
    s.local_tag = tag;
    m_subByKey[call_id + "|" + tag] = sid;
    return sid;
}

int Stack::SubscriptionRemove(int sid)
{
    auto it = m_subs.find(sid);
    // Removing an unknown or already removed subscription counts as done.
    if (it == m_subs.end()) return 0;
    if (it->second.did) remove_dialog(it->second.did);
    m_subByKey.erase(it->second.call_id + "|" + it->second.local_tag);
    m_subs.erase(it);
    return 0;
}

int Stack::SetOption(int option, const void *value)
{
    if (!value) return OSIP_BADPARAMETER;
    // Reads an int and limits it to 1 to 1000, so 0 becomes 1 and 5000 becomes 1000.
    if (option == 29) {
        int n = *static_cast<const int *>(value);
        m_maxPerPass = std::clamp(n, 1, 1000);
        return 0;
    }
    // Here value is written to in spite of its const type, so it must point to a StackStatistics
    // the caller can change. A sample is taken first, which brings the averages up to date and
    // makes sure there is at least one.
    if (option == 2000) {
        sample_statistics();
        *static_cast<StackStatistics *>(const_cast<void *>(value)) = Statistics();
        return 0;
    }
    return OSIP_BADPARAMETER;
}

// The averages run over every sample since the stack was made. No lock is taken here, so the
// caller must keep the tables from changing.
StackStatistics Stack::Statistics()
{
    StackStatistics s;
    s.transactions = (uint32_t)m_txns.size();
    s.calls = (uint32_t)m_calls.size();
    s.subscriptions = (uint32_t)m_subs.size();
    s.insubscriptions = (uint32_t)m_insubs;
    // Before the first sample the averages are left as constructed, which avoids a division by
    // zero.
    if (m_samples > 0) {
        s.average_transactions = (float)(m_sumTxns / m_samples);
        s.average_calls = (float)(m_sumCalls / m_samples);
        s.average_subscriptions = (float)(m_sumSubs / m_samples);
        s.average_insubscriptions = (float)(m_sumInsubs / m_samples);
    }
    return s;
}

size_t Stack::TransactionCount()
{
    // The plain mutex is enough here, because counting queues nothing to send.
    std::lock_guard<AdaptiveMutex> g(m_mtx);
    return m_txns.size();
}

size_t Stack::KeptAnswerCount()
{
    std::lock_guard<AdaptiveMutex> g(m_mtx);
    return m_answered.size();
}

size_t Stack::WorkBytes()
{
    std::lock_guard<AdaptiveMutex> g(m_mtx);
    return m_workBytes;
}

int Stack::ended_answer_error(int tid) const
{
    // Tells a service that answers twice from one that names an unknown id: while the answer is
    // still kept the result is OSIP_WRONG_STATE, otherwise OSIP_NOTFOUND.
    return m_answered.HasTid(tid) ? OSIP_WRONG_STATE : OSIP_NOTFOUND;
}

size_t Stack::DialogCount()
{
    std::lock_guard<AdaptiveMutex> g(m_mtx);
    return m_dialogs.size();
}

// ----------------------------------------------------------- timers

void Stack::arm(Transaction &t, int which, int64_t delay)
{
    // Queued timers are not taken out; a new one outdates them. If timeout 1 is armed again as
    // generation 2, the entry with generation 1 is skipped when it comes up. Here 0 stands for the
    // resend timer and 1 for the timeout, each with its own count.
    int gen = which == 0 ? ++t.retx_gen : ++t.timeout_gen;
    m_timerQueue.push(Timer{m_clock.NowMs() + delay, t.id, which, gen});
}

void Stack::RunTimers()
{
    const int64_t now = m_clock.NowMs();
    {
        std::lock_guard<Stack> g(*this);
        run_timers_locked(now);
    }
    // The kept answers have a lock of their own: their lapse keeps no one
    // from the stack's.
    m_answered.Expire(now);
    // Once a flood's answers have gone, the allocator is asked to hand
    // the pages back: glibc keeps freed heap for the next allocations, and
    // a flood of hundreds of MB otherwise stays resident for good.  Only
    // after a large fall from the peak (not while a steady load keeps the
    // store full), and without the stack's lock.
    if (size_t released = m_answered.TakeReleased(kReleaseAfterBytes)) {
        malloc_trim(0);
        if (m_releaseHook) m_releaseHook(released, m_answered.size());
    }
}

void Stack::shrink_tables_locked()
{
    // A table that a flood grew keeps its buckets; once it holds a small
    // share of them it is rehashed to what it holds (its entries stay
    // where they are: only the buckets are made again).
    auto shrink = [](auto &table) {
        // With 8192 buckets and 500 entries the limit is 8192 / 16 = 512, so the table is rebuilt.
        // Tables of up to 4096 buckets are left alone, as the gain would be small.
        if (table.bucket_count() > 4096 && table.size() < table.bucket_count() / 16) table.rehash(0);
    };
    shrink(m_txns);
    shrink(m_txnByKey);
    shrink(m_perSource);
    shrink(m_dialogs);
    shrink(m_dialogByKey);
    shrink(m_calls);
}

void Stack::run_timers_locked(int64_t now)
{
    while (!m_timerQueue.empty() && m_timerQueue.top().when <= now) {
        // Copied before the pop, because fire may push new timers into the same queue.
        Timer tm = m_timerQueue.top();
        m_timerQueue.pop();
        auto it = m_txns.find(tm.txn);
        // The transaction may have ended since the timer was queued; its entries simply run out
        // here.
        if (it == m_txns.end()) continue;
        int gen = tm.which == 0 ? it->second.retx_gen : it->second.timeout_gen;
        if (gen != tm.gen) continue;
        fire(it->second, tm.which);
    }
    // Sampling, table shrinking and the end of lapsed subscriptions run about once a second rather
    // than on each pass, so a subscription may outlive its time by about that much.
    if (now - m_lastSample >= 1000) {
        sample_statistics();
        shrink_tables_locked();
        while (!m_insubExpiry.empty() && m_insubExpiry.begin()->first <= now) {
            int did = m_insubExpiry.begin()->second;
            m_insubExpiry.erase(m_insubExpiry.begin());
            auto d = m_dialogs.find(did);
            // The dialog may be gone already; only one that a peer's SUBSCRIBE opened may be
            // dropped here.
            if (d != m_dialogs.end() && d->second.subscription && !d->second.uac) remove_dialog(did);
        }
    }
}

// Tells the caller how long it may sleep, between 0 and cap, which must not be negative. An
// outdated timer at the front only causes an early wake-up.
int64_t Stack::MsToNextTimer(int64_t cap)
{
    std::lock_guard<AdaptiveMutex> g(m_mtx);
    if (m_timerQueue.empty()) return cap;
    int64_t d = m_timerQueue.top().when - m_clock.NowMs();
    return std::clamp<int64_t>(d, 0, cap);
}

// Acts on a timer that is still current. 0 resends and arms itself again with a longer interval; 1
// ends the transaction, and what that means depends on which side we are and how far it got.
void Stack::fire(Transaction &t, int which)
{
    if (which == 0) {
        if (t.client) {
            if (t.state == TxState::Calling) {  // timer A
                send_wire(t.peer, t.conn, t.request_wire);
                t.interval *= 2;
                arm(t, 0, t.interval);
            } else if (t.state == TxState::Trying || t.state == TxState::Proceeding) {  // timer E
                // Once an INVITE has a provisional answer it is not repeated.
                if (t.kind == TxKind::Invite) return;
                send_wire(t.peer, t.conn, t.request_wire);
                // With t1 at 500 and t2 at 4000 the gaps are 500, 1000, 2000, 4000 and then 4000
                // each time. After a provisional answer the gap is t2 at once.
                t.interval = t.state == TxState::Proceeding ? m_timers.t2 : std::min(t.interval * 2, m_timers.t2);
                arm(t, 0, t.interval);
            }
            return;
        }
        if (t.state == TxState::Completed || t.state == TxState::Accepted) {  // timer G / 2xx again
            send_wire(t.peer, t.conn, t.response_wire);
            t.interval = std::min(t.interval * 2, m_timers.t2);
            arm(t, 0, t.interval);
        }
        return;
    }

    // Kept apart, because remove_txn destroys t.
    int id = t.id;
    if (t.client) {
        if (t.state == TxState::Calling || t.state == TxState::Proceeding || t.state == TxState::Trying) {
            // Timers B and F: no final answer.
            bool emit = !t.silent;
            if (t.kind == TxKind::Invite) {
                auto c = m_calls.find(t.cid);
                // The service gave this call up itself and expects no further event for it.
                if (c == m_calls.end() || c->second.terminated) emit = false;
            }
            if (t.family == Family::Subscription && !m_subs.count(t.sid)) emit = false;
            // Made before remove_txn, because the event takes its ids and the request from t.
            if (emit) push_event(make_event(noanswer_event(t.family), &t), false);
            int cid = t.kind == TxKind::Invite ? t.cid : 0;
            remove_txn(id);
            if (cid) remove_call(cid);
            return;
        }
        remove_txn(id);  // timers D and K
        return;
    }
    // The service did not answer in time. An INVITE gets a 408 and lives on until its ACK or
    // timeout; for other requests the sender's own timeout has to do.
    if (!t.answered_final) {
        if (t.kind == TxKind::Invite) {
            int cid = t.cid;
            finish_server_answer(t, 408, answer_text(t.request.get(), 408, t.local_tag), nullptr);
            remove_call(cid);
        } else {
            remove_txn(id);
        }
        return;
    }
    if (t.state == TxState::Accepted) {
        // Our 2xx was never acknowledged: the call must not stay half open.
        int did = t.did, cid = t.cid;
        remove_txn(id);
        auto d = m_dialogs.find(did);
        if (d != m_dialogs.end() && !d->second.confirmed) {
            // The INVITE's transaction was removed just above, so the link to it is cleared.
            d->second.invite_tid = 0;
            send_bye(d->second);
            auto closed = std::make_unique<Event>();
            closed->type = CALL_CLOSED;
            closed->did = did;
            closed->cid = cid;
            push_event(std::move(closed), false);
            remove_call(cid);
        }
        return;
    }
    remove_txn(id);  // timers H, I, J
}

void Stack::remove_txn(int id)
{
    auto it = m_txns.find(id);
    if (it == m_txns.end()) return;
    auto k = m_txnByKey.find(it->second.key);
    // The index entry is erased only if it still points to this transaction, so a newer one under
    // the same key stays reachable.
    if (k != m_txnByKey.end() && k->second == id) m_txnByKey.erase(k);
    // Needed for transactions that end without a final answer; otherwise their source would be
    // charged for good.
    uncount(it->second);
    m_txns.erase(it);
}

void Stack::remove_dialog(int did)
{
    auto it = m_dialogs.find(did);
    if (it == m_dialogs.end()) return;
    Dialog &d = it->second;
    if (d.subscription && !d.uac && m_insubs > 0) --m_insubs;
    // The key is put together again from the dialog's fields, so call_id and the tags must not
    // change while the dialog is in the table.
    m_dialogByKey.erase(d.call_id + "|" + d.local_tag + "|" + d.remote_tag);
    m_dialogs.erase(it);
}

void Stack::remove_call(int cid)
{
    // The call record only ties an INVITE to its dialog; the dialog itself
    // ends with BYE (ours or theirs) or CallTerminate.
    m_calls.erase(cid);
}

// ----------------------------------------------------------- events

EventPtr Stack::make_event(EventType type, const Transaction *t)
{
    auto ev = std::make_unique<Event>();
    ev->type = type;
    if (t) {
        ev->tid = t->id;
        ev->did = t->did;
        ev->cid = t->cid;
        ev->sid = t->sid;
        // The request is shared, so the event can still be read after the transaction has let it
        // go.
        ev->request = t->request;
        if (!t->client) ev->source = t->peer;  // a server transaction's peer is where its request came from
    }
    return ev;
}

EventType Stack::answer_event(Family family, int status)
{
    // Turns the status class into a step from 0 for anything below 300 to 4 for 6xx. A 404 gives
    // 2, so a call reports CALL_REDIRECTED + 1 and a message MESSAGE_ANSWERED + 2. The enumerators
    // of each family must therefore stay consecutive in this order.
    int offset = status < 300 ? 0 : status < 400 ? 1 : status < 500 ? 2 : status < 600 ? 3 : 4;
    switch (family) {
    case Family::Call:
        return offset == 0 ? CALL_ANSWERED : (EventType)(CALL_REDIRECTED + offset - 1);
    case Family::CallMessage:
        return (EventType)(CALL_MESSAGE_ANSWERED + offset);
    case Family::Subscription:
        return (EventType)(SUBSCRIPTION_ANSWERED + offset);
    case Family::Notification:
        return (EventType)(NOTIFICATION_ANSWERED + offset);
    case Family::Registration:
        return offset == 0 ? REGISTRATION_SUCCESS : REGISTRATION_FAILURE;
    case Family::Message:
    default:
        return (EventType)(MESSAGE_ANSWERED + offset);
    }
}

EventType Stack::noanswer_event(Family family)
{
    switch (family) {
    case Family::Call:
        return CALL_NOANSWER;
    case Family::CallMessage:
        return CALL_MESSAGE_REQUESTFAILURE;
    case Family::Subscription:
        return SUBSCRIPTION_NOANSWER;
    case Family::Notification:
        return NOTIFICATION_NOANSWER;
    case Family::Registration:
        // The same event as for a refused registration; here no response is attached to it.
        return REGISTRATION_FAILURE;
    case Family::Message:
    default:
        return MESSAGE_REQUESTFAILURE;
    }
}

namespace {
// The events a transport thread's pass produced (handler mode): the same
// thread hands them out at the pass's end, after what it holds to send
// (HeldSends).  With several threads reading one socket, another reader
// then never hands out an event whose stack answer (an INVITE's 100, a
// copy's answer) this thread still holds.
struct PassEvents {
    // The list serves one stack at a time; events of another stack on the same thread go to that
    // stack's shared queue.
    const Stack *owner = nullptr;
    std::vector<EventPtr> list;
};
thread_local PassEvents t_passEvents;
}  // namespace

// Counts events waiting in threads' own lists along with the shared queue, so max_events limits
// both together. Called with m_evMtx held.
size_t Stack::queued_events_locked() const { return m_events.size() + m_passEvents.load(std::memory_order_relaxed); }

// In handler mode, on a thread that is holding its sends, the event goes to that thread's own
// list; otherwise it goes to the shared queue. When the limit is reached the event is dropped and
// counted.
void Stack::push_event(EventPtr ev, bool /*is_new_request*/)
{
    const bool handler = m_hasHandler.load(std::memory_order_acquire);
    if (handler && HeldSends::Active() && (t_passEvents.owner == nullptr || t_passEvents.owner == this)) {
        {
            std::lock_guard<std::mutex> g(m_evMtx);
            if (queued_events_locked() >= m_limits.max_events) {
                ++m_dropped;
                return;
            }
        }
        t_passEvents.owner = this;
        t_passEvents.list.push_back(std::move(ev));
        m_passEvents.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_evMtx);
        if (queued_events_locked() >= m_limits.max_events) {
            ++m_dropped;
            return;
        }
        m_events.push_back(std::move(ev));
    }
    // With a handler set, events are fetched by DrainEvents and there is no waiter to wake.
    if (!handler) m_evCv.notify_one();
}

void Stack::SetEventHandler(EventHandler handler)
{
    // The handler can be set once; an empty one or a second call is ignored, so other threads
    // never see it change.
    if (!handler || m_hasHandler.load()) return;
    m_handler = std::move(handler);
    // Stored after m_handler with release order: a thread that reads true with acquire also sees
    // the complete handler.
    m_hasHandler.store(true, std::memory_order_release);
}

void Stack::DrainEvents()
{
    if (!m_hasHandler.load(std::memory_order_acquire)) return;
    bool flushed = false;
    // The handler may give an event to another thread, which answers at
    // once: what this thread holds by then (the stack's own answers to
    // these requests, an INVITE's 100) leaves first, never after that
    // answer.
    auto hand = [&](EventPtr &ev) {
        // One flush before the first event is enough for this call, since it sends everything the
        // pass had gathered.
        if (!flushed && HeldSends::Active()) HeldSends::Flush();
        flushed = true;
        m_handler(ev);
    };
    // This thread's own pass first (the handler may add to it: taken by
    // index, not by iterator).
    if (t_passEvents.owner == this) {
        std::vector<EventPtr> &mine = t_passEvents.list;
        for (size_t i = 0; i < mine.size(); ++i) {
            // Moved out before the handler runs, because an event the handler adds may make the
            // vector grow and move its entries.
            EventPtr ev = std::move(mine[i]);
            m_passEvents.fetch_sub(1, std::memory_order_relaxed);
            hand(ev);
        }
        mine.clear();  // the storage stays for the next pass
        // Frees the list for whichever stack this thread serves next.
        t_passEvents.owner = nullptr;
    }
    for (;;) {
        EventPtr ev;
        {
            std::lock_guard<std::mutex> g(m_evMtx);
            if (m_events.empty()) return;
            ev = std::move(m_events.front());
            m_events.pop_front();
        }
        // Called with m_evMtx released, so the handler may call back into the stack and raise
        // events.
        hand(ev);
    }
}

// Waits for the next event when no handler is set. A negative timeout counts as 0, and null means
// that none came in time. It sees only the shared queue.
EventPtr Stack::EventWait(int timeout_ms)
{
    std::unique_lock<std::mutex> g(m_evMtx);
    if (m_events.empty())
        m_evCv.wait_for(g, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                        [this] { return !m_events.empty(); });
    if (m_events.empty()) return nullptr;
    EventPtr ev = std::move(m_events.front());
    m_events.pop_front();
    return ev;
}

size_t Stack::PendingEvents()
{
    std::lock_guard<std::mutex> g(m_evMtx);
    return queued_events_locked();
}

void Stack::sample_statistics()
{
    // Also restarts the one-second period that run_timers_locked measures.
    m_lastSample = m_clock.NowMs();
    m_samples += 1;
    m_sumTxns += (double)m_txns.size();
    m_sumCalls += (double)m_calls.size();
    m_sumSubs += (double)m_subs.size();
    m_sumInsubs += (double)m_insubs;
}

}  // namespace sip::stack
