// The pending-request table and the waiting send.
#include "sip_service.h"

#include <pthread.h>

namespace sip {

// The 100 tables must match the modulus in TableIndex, which is used as an index without a bounds
// check. Each table has its own lock, so requests in different tables do not hold each other up.
OutgoRequestManager::OutgoRequestManager() : m_tables(100) {}

// For example "z9hG4bK" sums to 579 and lands in table 79. Ids made of the same characters share a
// table, which costs only contention: the map inside compares the whole id.
size_t OutgoRequestManager::TableIndex(const std::string &id)
{
    // Sum of the code points (invalid UTF-8 bytes count as U+FFFD).
    uint64_t sum = 0;
    size_t i = 0, n = id.size();
    while (i < n) {
        unsigned char c = (unsigned char)id[i];
        size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = (unsigned char)id[i + k];
            if ((cc & 0xc0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
                   (cp >= 0xd800 && cp <= 0xdfff)))
            ok = false;
        // Only one byte is skipped after a bad sequence, so a valid character right behind it is
        // still read as such.
        if (!ok) {
            sum += 0xfffd;
            i += 1;
        } else {
            sum += cp;
            i += len;
        }
    }
    return (size_t)(sum % 100);
}

// A duplicate id is refused and the request already entered stays. Once this returns without
// error, another thread may find and finish the request at any moment.
svc::Error OutgoRequestManager::AddRequest(const std::string &id, std::shared_ptr<OutgoRequest> req)
{
    Table &t = m_tables[TableIndex(id)];
    std::unique_lock<std::shared_mutex> g(t.mtx);
    if (t.requests.count(id)) return svc::Error::New("request id already exist");
    t.requests.emplace(id, std::move(req));
    return {};
}

// The result decides who finishes a request: Done, Timeout and Abandon all remove the id first,
// and only the one that gets true goes on. That is what makes a request end once.
bool OutgoRequestManager::DeleteRequest(const std::string &id)
{
    Table &t = m_tables[TableIndex(id)];
    std::unique_lock<std::shared_mutex> g(t.mtx);
    return t.requests.erase(id) > 0;
}

// The caller gets its own shared pointer, so the request outlives a removal that happens right
// after the lock is dropped. *err is written only when the id is not found.
std::shared_ptr<OutgoRequest> OutgoRequestManager::GetRequest(const std::string &id, svc::Error *err)
{
    Table &t = m_tables[TableIndex(id)];
    std::shared_lock<std::shared_mutex> g(t.mtx);
    auto it = t.requests.find(id);
    if (it == t.requests.end()) {
        if (err) *err = svc::Error::New("request no exist");
        return nullptr;
    }
    return it->second;
}

// The tables are locked one after another, so under traffic the sum is not a snapshot of one
// moment.
size_t OutgoRequestManager::Size()
{
    size_t n = 0;
    for (auto &t : m_tables) {
        std::shared_lock<std::shared_mutex> g(t.mtx);
        n += t.requests.size();
    }
    return n;
}

svc::Error OutgoReqImpl::Enter(const std::string &id)
{
    m_reqId = id;
    {
        std::lock_guard<std::mutex> g(m_mtx);
        // Set before the request is published: an answer arriving just after AddRequest must find
        // 1 to clear, or its 0 would be overwritten and Wait would sit there until the time-out.
        m_waitCount = 1;
    }
    svc::Error err = m_mgr.AddRequest(id, shared_from_this());
    if (err.failed()) {
        std::lock_guard<std::mutex> g(m_mtx);
        m_waitCount = 0;
    }
    return err;
}

void OutgoReqImpl::Abandon()
{
    if (m_mgr.DeleteRequest(m_reqId)) {
        std::lock_guard<std::mutex> g(m_mtx);
        m_waitCount = 0;
    }
}

void OutgoReqImpl::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(m_mtx);
    if (!m_cv.wait_for(g, timeout, [this] { return m_waitCount == 0; })) {
        // Timeout takes m_mtx itself, so it must be released here. If Done removed the id first,
        // Timeout changes nothing and the second wait lets Done finish storing its result.
        g.unlock();
        Timeout();
        g.lock();
        // Done may have won the removal a moment ago; it releases us shortly.
        m_cv.wait(g, [this] { return m_waitCount == 0; });
    }
}

void OutgoReqImpl::Done(int64_t status, int64_t d, int64_t c, int64_t r, std::string b)
{
    if (!m_mgr.DeleteRequest(m_reqId)) {
        Log()->Warnf("%s delete req:%s fail,maybe request already is deleted", "[sip]ReqDone", m_reqId.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_mtx);
        // The results are stored under the lock before the count drops to 0, so a sender returning
        // from Wait sees them complete.
        statusCode = status;
        did = d;
        cid = c;
        rid = r;
        body = std::move(b);
        m_waitCount = 0;
    }
    m_cv.notify_all();
}

void OutgoReqImpl::Timeout()
{
    if (!m_mgr.DeleteRequest(m_reqId)) {
        Log()->Warnf("%s delete req:%s fail,maybe request already is deleted", "[sip]ReqTimeout", m_reqId.c_str());
        return;
    }
    Log()->Warnf("%s req:%s,timeout deleted", "[sip]ReqTimeout", m_reqId.c_str());
    {
        std::lock_guard<std::mutex> g(m_mtx);
        m_waitCount = 0;
    }
    m_cv.notify_all();
}

svc::Error OutgoCallbackReq::Enter(const std::string &id)
{
    m_reqId = id;
    return m_mgr.AddRequest(id, shared_from_this());
}

void OutgoCallbackReq::Abandon() { m_mgr.DeleteRequest(m_reqId); }

// Marks the request finished and takes the time-out token away, both under one lock. It returns 0
// when SetTimeout has not run yet; SetTimeout then sees m_finished and cancels the entry itself.
Deadlines::Token OutgoCallbackReq::finish(Deadlines **deadlines)
{
    std::lock_guard<std::mutex> g(m_timeoutMtx);
    m_finished = true;
    *deadlines = m_deadlines;
    Deadlines::Token t = m_timeout;
    m_timeout = 0;
    return t;
}

void OutgoCallbackReq::SetTimeout(Deadlines &deadlines, Deadlines::Token token)
{
    {
        std::lock_guard<std::mutex> g(m_timeoutMtx);
        if (!m_finished) {
            m_deadlines = &deadlines;
            m_timeout = token;
            return;
        }
    }
    deadlines.Cancel(token);  // answered before the time-out was entered
}

void OutgoCallbackReq::Done(int64_t status, int64_t, int64_t, int64_t, std::string)
{
    if (!m_mgr.DeleteRequest(m_reqId)) {
        Log()->Warnf("%s delete req:%s fail,maybe request already is deleted", "[sip]ReqDone", m_reqId.c_str());
        return;
    }
    Deadlines *deadlines = nullptr;
    if (Deadlines::Token t = finish(&deadlines)) deadlines->Cancel(t);
    // Moved out so that whatever the function captured is released when this call ends. It runs on
    // the thread that delivered the answer, without locks held here, and must therefore be brief.
    Fn fn = std::move(m_fn);
    if (fn) fn(status);
}

void OutgoCallbackReq::Timeout()
{
    if (!m_mgr.DeleteRequest(m_reqId)) return;  // answered meanwhile
    Deadlines *deadlines = nullptr;
    finish(&deadlines);  // its entry is the one running now
    Log()->Warnf("%s req:%s,timeout deleted", "[sip]ReqTimeout", m_reqId.c_str());
    Fn fn = std::move(m_fn);
    // Status -2 tells a time-out from the -1 that the answer handlers pass when an event carries
    // no response.
    if (fn) fn(-2);
}

bool Deadlines::At(Clock::time_point when, std::function<void()> fn)
{
    std::lock_guard<std::mutex> g(m_mtx);
    return enter(when, std::move(fn), false) != 0;
}

Deadlines::Token Deadlines::Add(Clock::time_point when, std::function<void()> fn)
{
    std::lock_guard<std::mutex> g(m_mtx);
    return enter(when, std::move(fn), true);
}

// Call with m_mtx held. Returns 0 once stopped, and the function is then dropped. The thread is
// started by the first entry and cannot miss it, since loop() needs the same lock to begin.
Deadlines::Token Deadlines::enter(Clock::time_point when, std::function<void()> fn, bool cancellable)
{
    if (m_stop) return 0;
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { loop(); });
        pthread_setname_np(m_thread.native_handle(), "sip-deadlines");
    }
    const Token token = ++m_lastToken;
    auto it = m_due.emplace(when, Entry{cancellable ? token : 0, std::move(fn)});
    if (cancellable) m_cancellable.emplace(token, it);
    // Only a deadline before the one the thread sleeps until needs it
    // awake; with one time-out for every request, most of them answered
    // and called off, that is seldom, so an entry costs no wake-up.
    if (when < m_wakeAt) m_cv.notify_one();
    return token;
}

// An unknown token is ignored. loop() removes the token before it runs the function, so a cancel
// that comes too late does nothing and does not wait for the function to finish.
void Deadlines::Cancel(Token token)
{
    std::lock_guard<std::mutex> g(m_mtx);
    auto it = m_cancellable.find(token);
    if (it == m_cancellable.end()) return;
    m_due.erase(it->second);
    m_cancellable.erase(it);
}

size_t Deadlines::Pending()
{
    std::lock_guard<std::mutex> g(m_mtx);
    return m_due.size();
}

void Deadlines::Stop()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> g(m_mtx);
        m_stop = true;
        // The thread is taken out under the lock but joined without it, because loop() needs the
        // lock to leave. Stop must not be called from a deadline function, which would join its
        // own thread.
        t = std::move(m_thread);
        m_cv.notify_all();
    }
    if (t.joinable()) t.join();
    Due dropped;
    {
        std::lock_guard<std::mutex> g(m_mtx);
        // Functions not yet due are dropped without being called. They are destroyed after the
        // lock is released, so their destructors may use this object.
        dropped.swap(m_due);
        m_cancellable.clear();
    }
}

void Deadlines::loop()
{
    std::unique_lock<std::mutex> g(m_mtx);
    while (!m_stop) {
        if (m_due.empty()) {
            m_wakeAt = Clock::time_point::max();
            m_cv.wait(g);
            // While the thread is awake m_wakeAt is the earliest possible time, so enter() sends
            // no wake-up; the table is read again before the next sleep. While idle it is the
            // latest, so any ordinary deadline wakes the thread.
            m_wakeAt = Clock::time_point::min();
            continue;
        }
        auto first = m_due.begin()->first;
        if (Clock::now() < first) {
            // Woken early by an earlier entry, or at a time whose entry was
            // called off meanwhile: the table is looked at again.
            m_wakeAt = first;
            m_cv.wait_until(g, first);
            m_wakeAt = Clock::time_point::min();
            continue;
        }
        // Everything due now, run without the lock (a function may add more).
        std::vector<std::function<void()>> run;
        auto now = Clock::now();
        while (!m_due.empty() && m_due.begin()->first <= now) {
            Entry &e = m_due.begin()->second;
            if (e.token) m_cancellable.erase(e.token);
            run.push_back(std::move(e.fn));
            m_due.erase(m_due.begin());
        }
        g.unlock();
        for (auto &fn : run) fn();
        // Destroys the functions and their captures before the lock is taken again.
        run.clear();
        g.lock();
    }
}

}  // namespace sip
