#include "service/recorder/gc/garbage_collector.h"

#include "log/log.h"

namespace archivist::recorder::gc {

namespace {

using svc::database::SqlArg;
using svc::database::SqlRows;

// One batch of expired ids of a table, deleted; `n` the rows deleted.
Error cleanBatch(svc::database::MysqlDB &db, const std::string &select, const std::string &table,
                 const std::string &now, const char *getTag, const char *deleteTag, int64_t &n)
{
    n = 0;
    SqlRows rows;
    svc::log::Debug(getTag, select, now);
    Error err = db.Query(select, {SqlArg(now)}, rows);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", getTag, err.c_str());
        return err;
    }
    if (rows.Rows.empty()) return Error();
    std::string marks;
    std::vector<SqlArg> ids;
    for (size_t i = 0; i < rows.Rows.size(); i++) {
        auto id = rows.Get(i, "id");
        if (!id) continue;
        if (!marks.empty()) marks += ",";
        marks += "?";
        ids.emplace_back(std::stoll(*id));
    }
    if (ids.empty()) return Error();
    std::string del = "delete from " + table + " where id in (" + marks + ")";
    svc::log::Debug(deleteTag, del, ids.size());
    err = db.Exec(del, ids);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", deleteTag, err.c_str());
        return err;
    }
    n = (int64_t)ids.size();
    return Error();
}

}  // namespace

garbageCollector::garbageCollector(std::shared_ptr<const RecorderContext> ctx) : m_ctx(std::move(ctx)) {}

garbageCollector::~garbageCollector() { Stop(); }

void garbageCollector::Start()
{
    m_masterValue = m_ctx->settings.lanAddr + "-" + LocalFourteen(m_ctx->Now());
    m_thread = std::thread([this] { run(); });
}

void garbageCollector::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
        m_cv.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_lock) {
        m_lock->ReleaseLock();
        m_lock.reset();
    }
}

bool garbageCollector::sleepFor(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> g(m_mu);
    return !m_cv.wait_for(g, d, [this] { return m_stop; });
}

void garbageCollector::run()
{
    const char *tag = "[garbageCollector]checkMaster";
    svc::log::Info(tag, m_masterValue, "start");
    for (;;) {
        if (m_ctx->serviceRedis) {
            auto lock = svc::utils::NewRedisDistributedLock(m_ctx->serviceRedis, kMasterLockKey, m_masterValue);
            bool got = lock->GetLock(true).ok();
            m_attempts.fetch_add(1);
            if (got) {
                m_lock = std::move(lock);
                break;
            }
        }
        if (!sleepFor(m_ctx->timing.masterRetry)) return;
    }
    m_master = true;
    svc::log::Info(tag, m_masterValue, "get lock and become master, start cleaning");
    cleanExpired();
    int64_t interval = m_ctx->settings.gcInterval;
    if (interval <= 0) {
        std::unique_lock<std::mutex> g(m_mu);
        m_cv.wait(g, [this] { return m_stop; });
        return;
    }
    while (sleepFor(std::chrono::seconds(interval))) cleanExpired();
}

int64_t garbageCollector::cleanExpired()
{
    int64_t total = 0, mix = 0;
    Error err = doCleanExpired(total);
    if (err.failed()) svc::log::Warnf("%s failed, %s", "[garbageCollector]cleanExpired", err.c_str());
    if (m_ctx->settings.Local()) {
        err = doCleanExpiredAlarmMix(mix);
        if (err.failed()) svc::log::Warnf("%s failed, %s", "[garbageCollector]cleanExpired", err.c_str());
    }
    m_passes.fetch_add(1);
    return total + mix;
}

Error garbageCollector::doCleanExpired(int64_t &total)
{
    total = 0;
    if (!m_ctx->db) return Error::New("no database");
    const std::string select =
        "select id,device_id,channel_id,record_type,bucket_name,file_path,zuq_file_name,qdf_file_name,file_size,"
        "qdf_file_size from archivist_recording where expire_time < ? and frozen = 0 limit 0, " +
        std::to_string(kBatchSize);
    for (;;) {
        int64_t n = 0;
        Error err = cleanBatch(*m_ctx->db, select, "archivist_recording", LocalDateTime(m_ctx->Now()),
                               "[garbageCollector]doGetExpired", "[garbageCollector]doDeleteDatabaseRecord", n);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s", "[garbageCollector]doCleanExpired", err.c_str());
            return err;
        }
        if (n == 0) break;
        total += n;
    }
    svc::log::Infof("%s, %lld records have been deleted", "[garbageCollector]doCleanExpired", (long long)total);
    return Error();
}

Error garbageCollector::doCleanExpiredAlarmMix(int64_t &total)
{
    total = 0;
    if (!m_ctx->db) return Error::New("no database");
    const std::string select =
        "select id from archivist_alarm_mix where expire_time < ? limit 0, " + std::to_string(kBatchSize);
    for (;;) {
        int64_t n = 0;
        Error err = cleanBatch(*m_ctx->db, select, "archivist_alarm_mix", LocalDateTime(m_ctx->Now()),
                               "[garbageCollector]doGetExpiredAlarmMix", "[garbageCollector]doDeleteDatabaseAlarm", n);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s", "[garbageCollector]doCleanExpiredAlarmMix", err.c_str());
            return err;
        }
        if (n == 0) break;
        total += n;
    }
    svc::log::Infof("%s, %lld records have been deleted", "[garbageCollector]doCleanExpiredAlarmMix",
                    (long long)total);
    return Error();
}

}  // namespace archivist::recorder::gc
