/*
 * Finds GB28181 devices whose Redis record has gone stale, announces their logout over the message
 * queue and deletes the records. Start runs doCheck on one thread, which begins passes only after
 * getLock has taken a shared Redis key; a second thread keeps renewing that key. Both threads
 * share m_stop and m_renewing under m_mtx, and wait between rounds in sleep_for so that Stop can
 * wake them. The holder text must differ between checkers, as ownership is judged by comparing it.
 */
#include "device_checker.h"
#include "gbsignal/utils/log_ints.h"

#include <ctime>

#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "gbsignal/service/framework/device.h"
#include "log/log.h"

namespace gb28181 {

namespace log = svc::log;
namespace client = gbsignal::client;
using svc::Error;
using svc::database::RedisReply;

namespace {
const char *kTag = "[redisDeviceChecker]doCheck";
using gbsignal::utils::ull;

std::string rfc3339_now()
{
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string s = buf;
    // +0800 -> +08:00
    if (s.size() > 5) s.insert(s.size() - 2, ":");
    return s;
}
}  // namespace

redisDeviceChecker::redisDeviceChecker(std::shared_ptr<svc::database::RedisPool> pool, std::string holder,
                                       CheckerOptions opt)
    : m_pool(std::move(pool)), m_holder(std::move(holder)), m_opt(std::move(opt))
{
}

int64_t redisDeviceChecker::now() const { return m_opt.now ? m_opt.now() : static_cast<int64_t>(time(nullptr)); }

// True after the full wait, false once Stop has been called, even if that was before the wait
// began. The predicate also absorbs spurious wake-ups.
bool redisDeviceChecker::sleep_for(std::chrono::milliseconds d)
{
    std::unique_lock lk(m_mtx);
    return !m_cv.wait_for(lk, d, [this] { return m_stop; });
}

void redisDeviceChecker::Start()
{
    m_thread = std::thread([this] { doCheck(); });
    log::Infof("%s ok", "[redisDeviceChecker]start");
}

void redisDeviceChecker::Stop()
{
    {
        std::lock_guard lk(m_mtx);
        m_stop = true;
    }
    m_cv.notify_all();
    // The checker thread is joined first because getLock, running on it, may replace
    // m_renewThread. The Redis key is not deleted here; it expires by itself.
    if (m_thread.joinable()) m_thread.join();
    if (m_renewThread.joinable()) m_renewThread.join();
}

Error redisDeviceChecker::checkLock()
{
    auto conn = m_pool->Get();
    if (conn.Err().failed()) return conn.Err();
    RedisReply r;
    Error err = conn.Do({"GET", kDeviceCheckerLock}, r);
    if (err.failed()) return err;
    std::string v;
    if (r.String(v).failed() || v != m_holder) return Error::New("locked by other");
    return {};
}

Error redisDeviceChecker::getLock()
{
    {
        auto conn = m_pool->Get();
        if (conn.Err().failed()) return conn.Err();
        RedisReply r;
        // NX sets the key only if it is absent, and EX gives it a lifetime in the same command, so
        // a checker that dies leaves no lock without expiry.
        Error err = conn.Do({"SET", kDeviceCheckerLock, m_holder, "NX", "EX", std::to_string(m_opt.lock_seconds)}, r);
        if (err.failed()) return err;
        // A key that still holds our own value (our renewal outlived a failed
        // check) is taken back rather than waited out.
        if (r.IsNil() && checkLock().failed()) return Error::New("locked by other");
    }
    Error err = checkLock();
    if (err.failed()) return err;
    {
        std::lock_guard lk(m_mtx);
        if (m_renewing) return {};
        m_renewing = true;
    }
    // An earlier renewal thread has left its loop but may still be joinable, and assigning over a
    // joinable std::thread ends the process.
    if (m_renewThread.joinable()) m_renewThread.join();
    m_renewThread = std::thread([this] {
        // Ownership is checked before EXPIRE so that another holder's key is not prolonged. The
        // first failure ends the loop; the key then runs out, doCheck notices, and getLock can
        // start a new renewal. renew must be shorter than lock_seconds, or the key lapses between
        // two rounds.
        while (sleep_for(m_opt.renew)) {
            Error e = checkLock();
            if (e.ok()) {
                auto conn = m_pool->Get();
                e = conn.Err().failed() ? conn.Err()
                                        : conn.Do({"EXPIRE", kDeviceCheckerLock, std::to_string(m_opt.lock_seconds)});
            }
            if (e.failed()) {
                log::Warnf("%s doRefreshExpire %s failed, %s", "[RedisDistributedLockWrapper]startRefreshingExpire",
                           kDeviceCheckerLock, e.c_str());
                break;
            }
        }
        std::lock_guard lk(m_mtx);
        m_renewing = false;
    });
    return {};
}

void redisDeviceChecker::doCheck()
{
    log::Infof("entry%s", kTag);
    while (true) {
        {
            std::lock_guard lk(m_mtx);
            if (m_stop) return;
        }
        if (!m_gotLock) {
            Error err = getLock();
            if (err.failed()) {
                log::Debugf("%s get lock fail:%s", kTag, err.c_str());
                if (!sleep_for(m_opt.retry)) return;
                continue;
            }
            m_gotLock = true;
        }
        // Checked each round, since the key may have expired or changed hands during the last
        // pass.
        Error err = checkLock();
        if (err.failed()) {
            log::Warnf("%s check lock fail:%s", kTag, err.c_str());
            m_gotLock = false;
            if (!sleep_for(m_opt.retry)) return;
            continue;
        }
        // The wait precedes the pass, so the first pass comes one pass_period after the lock was
        // gained.
        if (!sleep_for(m_opt.pass_period)) return;
        uint64_t tag = gbsignal::framework::NewTag();
        RunPass(tag);
        log::Infof("%s tag:%llu,check finished", kTag, ull(tag));
    }
}

// Returns the ids judged stale. A failed SELECT or SCAN returns an empty list, so a partial scan
// announces and deletes nothing. The pauses inside do not watch m_stop, so Stop waits for a
// running pass.
std::vector<std::string> redisDeviceChecker::RunPass(uint64_t tag)
{
    const char *tagp = "[redisDeviceChecker]getAbnormalDevicesFromRedis";
    std::vector<std::string> keys, stale;
    {
        auto conn = m_pool->Get();
        Error err = conn.Err().failed() ? conn.Err() : conn.Do({"SELECT", "0"});
        if (err.failed()) {
            log::Warnf("%s tag:%llu,SELECT index failed. err:%s", tagp, ull(tag), err.c_str());
            return {};
        }
        std::string cursor = "0";
        // Redis ends a scan by returning cursor "0"; a page may be empty before that, so the
        // cursor decides and not the page.
        do {
            RedisReply r;
            err = conn.Do({"SCAN", cursor, "MATCH", "QORV:*", "COUNT", "1000"}, r);
            if (err.failed() || r.type != RedisReply::kArray || r.elements.size() != 2 ||
                r.elements[0].type != RedisReply::kString || r.elements[1].type != RedisReply::kArray) {
                log::Warnf("%s tag:%llu,scan %s failed:%s", tagp, ull(tag), "QORV:*",
                           err.failed() ? err.c_str() : "unexpected reply");
                return {};
            }
            cursor = r.elements[0].str;
            for (auto &k : r.elements[1].elements)
                if (k.type == RedisReply::kString) keys.push_back(k.str);
            if (cursor != "0") std::this_thread::sleep_for(m_opt.pause);
        } while (cursor != "0");
    }
    client::redisClient rc(m_pool);
    int64_t t = now();
    for (auto &key : keys) {
        // MATCH guarantees the five-character prefix: "QORV:d1" gives "d1".
        std::string id = key.substr(5);
        client::RedisDeviceInfo info;
        // With stale_seconds 300 and t 1000, an UpdateTime of 700 is still fresh and 699 is stale.
        // Records that fail to load or carry UpdateTime 0 are passed over.
        if (rc.GetDeviceInfo(id, info).ok() && info.AccessProtocol == gbsignal::framework::kAccessProtocolGB28181 &&
            info.UpdateTime != 0 && t - info.UpdateTime > m_opt.stale_seconds && info.DeviceStatus == 1)
            stale.push_back(id);
        std::this_thread::sleep_for(m_opt.pause);
    }
    log::Infof("%s tag:%llu,abnormal device:%zu", tagp, ull(tag), stale.size());
    for (auto &id : stale) {
        nlohmann::ordered_json logout = {{"method", "logout"},
                                         {"param", {{"device_id", id}, {"device_name", id}, {"time", rfc3339_now()}}}};
        auto *mq = client::GetMqSender();
        // A null sender is turned into an error, so it is logged like a failed send.
        Error err = mq ? mq->SendMessageSpecifyExchange(tag, client::kDeviceStatusExchange, "topic",
                                                        "device.status.logout", logout)
                       : Error::New("mq sender nil");
        if (err.failed()) {
            log::Warnf("%s tag:%llu,dev:%s send mq[logout] fail:%s", "[redisDeviceChecker]notifyLogout", ull(tag),
                       id.c_str(), err.c_str());
        } else {
            log::Infof("%s tag:%llu,dev:%s send mq[logout] ok", "[redisDeviceChecker]notifyLogout", ull(tag),
                       id.c_str());
            std::this_thread::sleep_for(m_opt.pause);
        }
    }
    if (!stale.empty()) {
        rc.DeleteDevice(tag, stale);
        log::Infof("%s tag:%llu,abnormalDevice:%zu ok", "[redisDeviceChecker]resetAbnormalDevice", ull(tag),
                   stale.size());
    }
    return stale;
}

}  // namespace gb28181
