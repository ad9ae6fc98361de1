/*
 * Takes a Redis key with SET NX and keeps it through two threads that share state under m_mu.
 * GetLock notes when its SET was sent and starts both: the refresher renews the expiry after each
 * pause and moves m_last_success forward, while the watch sleeps until that moment plus
 * give_up_after. Whichever first finds the lock lost calls giveUp, which runs the callback.
 * ReleaseLock and the destructor set stopped and notify m_cv, so both threads leave their waits.
 */
#include "utils/redis_lock.h"

#include "log/log.h"

namespace svc::utils {

namespace {

const char *kRefreshTag = "[RedisDistributedLockWrapper]doRefreshExpire";
const char *kTaskTag = "[RedisDistributedLockWrapper]startRefreshingExpire";
const char *kReleaseTag = "[RedisDistributedLockWrapper]ReleaseLock";

// Renews the expiry only while the key holds our value: 1 renewed, 0 held by
// another value, -1 gone.  One step, so a key that changed hands between a
// check and a renewal can never be renewed by the old holder.
const char *kRenewScript =
    "local v = redis.call('get', KEYS[1]) "
    "if v == ARGV[1] then return redis.call('pexpire', KEYS[1], ARGV[2]) end "
    "if v == false then return -1 end "
    "return 0";

// Comparison and deletion run as one script, so the key cannot pass to another instance between
// them.
const char *kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";

}  // namespace

RedisDistributedLockWrapper::RedisDistributedLockWrapper(std::shared_ptr<database::RedisPool> pool, std::string key,
                                                         std::string value)
    : redisPool(std::move(pool)), m_key(std::move(key)), m_value(std::move(value))
{
}

RedisDistributedLockWrapper::~RedisDistributedLockWrapper()
{
    stopThreads();
}

std::unique_ptr<RedisDistributedLockWrapper> NewRedisDistributedLock(std::shared_ptr<database::RedisPool> pool,
                                                                     const std::string &key,
                                                                     const std::string &value)
{
    return std::make_unique<RedisDistributedLockWrapper>(std::move(pool), key, value);
}

std::unique_ptr<RedisDistributedLockWrapper> NewRedisDistributedLock(std::shared_ptr<database::RedisPool> pool,
                                                                     const std::string &key, const std::string &value,
                                                                     const RedisLockTiming &timing)
{
    auto lock = std::make_unique<RedisDistributedLockWrapper>(std::move(pool), key, value);
    // Needs no m_mu: no other thread knows the object yet.
    lock->m_timing = timing;
    return lock;
}

void RedisDistributedLockWrapper::SetCallbackOnExitLock(std::function<void()> callback)
{
    std::lock_guard<std::mutex> g(m_mu);
    callbackOnExitLock = std::move(callback);
}

void RedisDistributedLockWrapper::SetClock(std::shared_ptr<Clock> clock)
{
    std::lock_guard<std::mutex> g(m_mu);
    // A null pointer keeps the current clock, so m_clock can be used without a check.
    if (clock) m_clock = std::move(clock);
}

void RedisDistributedLockWrapper::SetTimingForTest(const RedisLockTiming &timing)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_timing = timing;
}

// Works on the caller's connection, so GetLock asks on the same one that sent its SET.
Error RedisDistributedLockWrapper::doCheckLockSuccess(database::RedisConn &conn)
{
    database::RedisReply reply;
    Error err = conn.Do({"GET", m_key}, reply);
    if (err.failed())
        return err;
    std::string held;
    err = reply.String(held);
    if (err.failed())
        return err;
    if (held != m_value)
        return Error::New(kErrLockedByOther);
    return Error();
}

Error RedisDistributedLockWrapper::GetLock(bool startRefreshing)
{
    if (stopped.load())
        return Error::New("lock already released");
    // m_gave_up is never cleared, so a wrapper that lost its lock cannot take it again.
    if (m_refreshing.load() || m_gave_up.load())
        return Error::New("lock tenure already used");
    RedisLockTiming timing;
    {
        std::lock_guard<std::mutex> g(m_mu);
        timing = m_timing;
    }
    // The key's life counts from no earlier than this moment.
    const auto sent = m_clock->Now();
    database::RedisConn conn = redisPool->Get();
    if (conn.Err().failed())
        return conn.Err();
    const long long ms = timing.expiry.count();
    std::vector<std::string> cmd = {"SET", m_key, m_value, "NX"};
    // EX takes whole seconds: 60000 ms goes out as EX 60, but 1500 ms as PX 1500, since EX would
    // drop the half second.
    if (ms % 1000 == 0) {
        cmd.push_back("EX");
        cmd.push_back(std::to_string(ms / 1000));
    } else {
        cmd.push_back("PX");
        cmd.push_back(std::to_string(ms));
    }
    database::RedisReply reply;
    Error err = conn.Do(cmd, reply);
    if (err.failed())
        return err;
    std::string status;
    err = reply.String(status);
    if (err.failed())
        return err;  // nil: the key is already set
    err = doCheckLockSuccess(conn);
    if (err.failed())
        return err;
    if (startRefreshing) {
        std::lock_guard<std::mutex> g(m_mu);
        // Must be set before the threads start: the watch computes its first deadline from it, and
        // an unset time point could make it give up at once.
        m_last_success = sent;
        startRefreshingExpire();
    }
    return Error();
}

Error RedisDistributedLockWrapper::CheckLockSuccess()
{
    database::RedisConn conn = redisPool->Get();
    if (conn.Err().failed())
        return conn.Err();
    return doCheckLockSuccess(conn);
}

// Separates a failure that leaves ownership open from proof of loss. A connection, command or
// reply error returns with definitely_lost false and the refresher tries again later; script
// results 0 and -1 set it to true, which ends the tenure.
Error RedisDistributedLockWrapper::doRefreshExpire(bool &definitely_lost)
{
    definitely_lost = false;
    long long ms;
    {
        std::lock_guard<std::mutex> g(m_mu);
        ms = m_timing.expiry.count();
    }
    database::RedisConn conn = redisPool->Get();
    if (conn.Err().failed()) {
        log::Warnf("%s Do EXPIRE %s failed, %s", kRefreshTag, m_key.c_str(), conn.Err().c_str());
        return conn.Err();
    }
    database::RedisReply reply;
    // The "1" tells EVAL that one key follows, so m_key is KEYS[1], and the value and the
    // milliseconds are ARGV[1] and ARGV[2].
    Error err = conn.Do({"EVAL", kRenewScript, "1", m_key, m_value, std::to_string(ms)}, reply);
    if (err.failed()) {
        log::Warnf("%s Do EXPIRE %s failed, %s", kRefreshTag, m_key.c_str(), err.c_str());
        return err;
    }
    long long result = 0;
    err = reply.Int(result);
    if (err.failed()) {
        log::Warnf("%s Do EXPIRE %s failed, %s", kRefreshTag, m_key.c_str(), err.c_str());
        return err;
    }
    if (result == 1)
        return Error();
    definitely_lost = true;
    err = Error::New(result < 0 ? database::kErrNil : kErrLockedByOther);
    log::Warnf("%s doCheckLockSuccess %s failed, %s", kRefreshTag, m_key.c_str(), err.c_str());
    return err;
}

void RedisDistributedLockWrapper::startRefreshingExpire()
{
    // m_mu is held by the caller.
    m_refreshing = true;
    m_next_renewal = m_clock->Now() + m_timing.renew_pause;
    m_refresher = std::thread([this] { refresher(); });
    m_watch = std::thread([this] { watch(); });
}

void RedisDistributedLockWrapper::refresher()
{
    for (;;) {
        {
            // stopped is set under this same mutex, so a stop cannot slip in between the
            // predicate's check and the sleep.
            std::unique_lock<std::mutex> g(m_mu);
            if (!stopped.load() && !m_gave_up.load())
                m_clock->WaitUntil(m_cv, g, m_next_renewal, [this] { return stopped.load() || m_gave_up.load(); });
        }
        if (stopped.load()) {
            log::Info(kTaskTag, m_key, "exit");
            break;
        }
        if (m_gave_up.load())
            break;
        // Taken before the request, because Redis starts the key's new life no earlier than this.
        // With the default timing, a renewal sent at 10 s and answered at 13 s puts the give-up at
        // 55 s, while the key lives until at least 70 s.
        const auto sent = m_clock->Now();
        bool lost = false;
        Error err = doRefreshExpire(lost);
        {
            std::lock_guard<std::mutex> g(m_mu);
            // Counted from the end of the attempt, failed or not: a call that hangs for 8 s is
            // still followed by a full pause.
            m_next_renewal = m_clock->Now() + m_timing.renew_pause;
        }
        (err.ok() ? m_renewals : m_failed_renewals).fetch_add(1);
        if (err.ok()) {
            std::lock_guard<std::mutex> g(m_mu);
            if (sent > m_last_success)
                m_last_success = sent;
            // Wakes the watch, whose deadline still rests on the older success.
            m_cv.notify_all();
            continue;
        }
        log::Warnf("%s doRefreshExpire %s failed, %s", kTaskTag, m_key.c_str(), err.c_str());
        if (lost) {
            // Another holder's value, or no key at all: this instance is no
            // longer master, whatever the time limit says.
            giveUp("lost");
            break;
        }
    }
    std::lock_guard<std::mutex> g(m_mu);
    m_refreshing = false;
    m_cv.notify_all();
}

void RedisDistributedLockWrapper::watch()
{
    std::unique_lock<std::mutex> g(m_mu);
    for (;;) {
        if (stopped.load() || m_gave_up.load())
            return;
        // Kept to tell why the wait ended. If m_last_success has changed, the loop goes round with
        // a later deadline: a renewal sent at 10 s moves it from 45 s after the taking to 55 s.
        const auto last = m_last_success;
        const auto deadline = last + m_timing.give_up_after;
        m_clock->WaitUntil(m_cv, g, deadline,
                           [&] { return stopped.load() || m_gave_up.load() || m_last_success != last; });
        if (stopped.load() || m_gave_up.load())
            return;
        if (m_last_success == last && m_clock->Now() >= deadline) {
            // giveUp locks m_mu itself, and a std::mutex must not be locked twice by one thread.
            g.unlock();
            giveUp("timeout");
            return;
        }
    }
}

void RedisDistributedLockWrapper::giveUp(const char *why)
{
    // A released lock ends quietly; a lost one is reported once.
    if (stopped.load() || m_gave_up.exchange(true))
        return;
    m_lost = true;
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> g(m_mu);
        // Copied under the lock but called after it, so the callback may itself call ReleaseLock,
        // which needs m_mu.
        callback = callbackOnExitLock;
        m_cv.notify_all();
    }
    log::Warnf("%s %s, exit because can not continue to keep lock", kTaskTag, m_key.c_str());
    if (callback)
        callback();
}

Error RedisDistributedLockWrapper::ReleaseLock()
{
    database::RedisConn conn = redisPool->Get();
    {
        std::lock_guard<std::mutex> g(m_mu);
        // Set before the connection's error is looked at, so renewal ends even when Redis cannot
        // be reached; the key then runs out by its expiry. From here on giveUp returns early.
        stopped = true;
        m_cv.notify_all();
    }
    if (conn.Err().failed())
        return conn.Err();
    database::RedisReply reply;
    Error err = conn.Do({"EVAL", kReleaseScript, "1", m_key, m_value}, reply);
    if (err.failed())
        return err;
    log::Info(kReleaseTag, m_key, "success");
    return Error();
}

void RedisDistributedLockWrapper::stopThreads()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        stopped = true;
        m_cv.notify_all();
    }
    // Both threads use the members, so they are waited for before those go. A thread that was
    // never started is not joinable and is passed over.
    for (std::thread *t : {&m_refresher, &m_watch}) {
        if (!t->joinable())
            continue;
        if (t->get_id() == std::this_thread::get_id())
            t->detach();  // destroyed from its own callback: nothing to wait for
        else
            t->join();
    }
}

}  // namespace svc::utils
