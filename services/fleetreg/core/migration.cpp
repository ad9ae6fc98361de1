/*
 * Moves devices, platforms and access controllers away from access instances whose service record
 * has gone stale, onto live ones. A background thread loops while it holds a distributed Redis
 * lock, and each pass first marks the rows of dead instances in MySQL, then picks a new instance
 * per marked row, registers the row there over the gateway and finally rewrites the row. The
 * migrate_status column carries the work from one pass to the next, so an interrupted pass resumes
 * from the database. A mutex guards the stop flag, the list of deleted ids and the pass counters;
 * the lock object is outside it and belongs to the worker thread while that runs.
 */
#include "fleetreg/core/migration.h"

#include <ctime>
#include <random>

#include "fleetreg/core/content_crypto.h"
#include "fleetreg/core/error_code.h"
#include "log/log.h"

namespace fleetreg {

namespace log = svc::log;
using nlohmann::ordered_json;
using svc::Error;
using svc::database::SqlArg;
using svc::database::SqlResult;
using svc::database::SqlRows;

// What differs between the three tables a pass moves.
struct DataMigrationWorker::Kind {
    const char *tag;
    // Table and column names are concatenated into the SQL text, because placeholders bind only
    // values; they must stay constants and never come from input.
    const char *table;
    const char *keyColumn;  // the column naming the assigned instance
    const char *ipColumn;
    const char *portColumn;
    bool platform;          // add_platform / del_platform
    // With an empty string the lookup uses the access_protocol stored in the row.
    const char *fixedProto;  // look instances up under this code ("" = the row's)
};

namespace {
// A marked row starts as need_migrate and ends as migrate_finish. A failed attempt turns it into
// migrate_fail, which later passes select again, so failure is not a final state. The finish value
// also closes the record of a dead instance.
const char *const kNeed = "need_migrate";
const char *const kFail = "migrate_fail";
const char *const kFinish = "migrate_finish";
}  // namespace

DataMigrationWorker::DataMigrationWorker(Registry &registry, std::shared_ptr<mq::DeviceStatusPublisher> publisher,
                                         std::string lockValue)
    : m_r(registry), m_pub(std::move(publisher)), m_lockValue(std::move(lockValue)),
      m_clock([] { return std::chrono::system_clock::now(); })
{
}

DataMigrationWorker::~DataMigrationWorker() { Stop(); }

// Both values are written without the mutex, so set them before Start. The lock timing takes
// effect at the next TakeLock, not on a lock already held.
void DataMigrationWorker::SetTimingForTest(const MigrationTiming &t, const svc::utils::RedisLockTiming &lock)
{
    m_timing = t;
    m_lockTiming = lock;
}

void DataMigrationWorker::SetClockForTest(Clock clock) { m_clock = std::move(clock); }

// Clearing the stop flag allows a restart after Stop. A second Start without a Stop between them
// would assign to a joinable std::thread, which terminates the process.
void DataMigrationWorker::Start()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = false;
        m_deleted.clear();
    }
    m_thread = std::thread([this] { run(); });
}

// Can be called repeatedly or without a Start, because only a joinable thread is joined; the
// destructor relies on this. It blocks until the thread reaches its next stop check, so a gateway
// or database call in progress is waited out.
void DataMigrationWorker::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    // Only after the join, since the worker uses m_lock without the mutex.
    m_lock.reset();
}

// Returns true when the full time has passed and false when a stop was requested. The predicate is
// tested before waiting, so a stop set earlier returns at once, and a spurious wake-up does not
// shorten the pause.
bool DataMigrationWorker::sleepFor(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> g(m_mu);
    return !m_cv.wait_for(g, d, [this] { return m_stop; });
}

void DataMigrationWorker::AddDeletedDevices(const std::vector<std::string> &ids)
{
    std::lock_guard<std::mutex> g(m_mu);
    // Bounded: an instance that never becomes master never empties the list.
    if (m_deleted.size() + ids.size() > 100000) m_deleted.clear();
    // After an overflow just the new ids remain: with 99,990 held and 20 arriving, the sum of
    // 100,010 exceeds the limit, the old ids are dropped and the 20 are stored.
    m_deleted.insert(ids.begin(), ids.end());
    log::Infof("AddDeletedDevices: %zu ids", ids.size());
}

// A call during a pass sees partial figures: the counters are zeroed at its start, and each table
// adds its totals when it ends.
DataMigrationWorker::PassCounts DataMigrationWorker::LastPass() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_counts;
}

Error DataMigrationWorker::TakeLock()
{
    m_lock = svc::utils::NewRedisDistributedLock(m_r.redis, kMigrationLockKey, m_lockValue, m_lockTiming);
    Error err = m_lock->GetLock(true);
    // Dropping the object keeps the rule run() depends on: a non-null m_lock was acquired at some
    // point, though it may have been lost since.
    if (err.failed()) m_lock.reset();
    return err;
}

bool DataMigrationWorker::lockHeld()
{
    // The order matters: the null test protects the two calls after it, and the explicit check is
    // made only if the lock is not already known to be lost.
    return m_lock && !m_lock->Lost() && m_lock->CheckLockSuccess().ok();
}

void DataMigrationWorker::run()
{
    log::Infof("%s entry", "[doMigration]");
    while (true) {
        {
            std::lock_guard<std::mutex> g(m_mu);
            if (m_stop) return;
        }
        if (!m_lock) {
            Error err = TakeLock();
            if (err.failed()) {
                log::Debugf("%s get lock fail:%s", "[doMigration]", err.c_str());
                if (!sleepFor(m_timing.lockRetry)) return;
                continue;
            }
        }
        if (!lockHeld()) {
            log::Warnf("%s check lock fail", "[doMigration]");
            m_lock.reset();
            if (!sleepFor(m_timing.lockRetry)) return;
            continue;
        }
        // The wait comes before the pass, so a new lock holder also lets one interval go by before
        // it touches any row.
        if (!sleepFor(m_timing.passInterval)) return;
        // False means the lock was lost or a stop was requested. The lock object is dropped, and
        // the next round either exits or competes for the lock again.
        if (!RunPass()) m_lock.reset();
    }
}

// Formats in the local time zone of the process. The text is compared with update_time in SQL, so
// that column must be kept in the same zone.
std::string DataMigrationWorker::timeText(std::chrono::system_clock::time_point t) const
{
    time_t s = std::chrono::system_clock::to_time_t(t);
    struct tm tm {};
    localtime_r(&s, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Returns false only when the pass was cut short. A failed search for dead instances is just
// logged, because rows marked by earlier passes can still be moved.
bool DataMigrationWorker::RunPass()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_counts = PassCounts();
    }
    // The lock is confirmed right before the pass, not only before the wait.
    if (!lockHeld()) {
        log::Warnf("%s tag:%llu,lock lost before the pass", "[doMigration]", (unsigned long long)m_tag.load());
        return false;
    }
    Error err = checkDatabaseDevices();
    if (err.failed())
        log::Warnf("%s tag:%llu,get dead services fail:%s", "[checkDatabaseDevices]",
                   (unsigned long long)m_tag.load(), err.c_str());
    static const Kind third{"[migrateThirdDevice]", "fleetreg_third_device", "extgate_key", "extgate_ip",
                            "extgate_port", false, ""};
    static const Kind platform{"[migrateThirdPlatform]", "fleetreg_third_platform", "federator_third_key",
                               "federator_wan_ip", "federator_wan_port", true, ""};
    // Instances for these rows are looked up under the fixed code, while the row's own
    // access_protocol is still what the gateway request carries.
    static const Kind ctrl{"[migrateAccessController]", "fleetreg_access_controller", "extgate_key", "extgate_ip",
                           "extgate_port", false, kProtoAccessCtrl};
    const auto &a = m_r.options.Ability;
    // Once a table reports false the remaining ones are skipped.
    bool held = true;
    if (held && a.ThirdDevice) held = migrateTable(third);
    if (held && a.ThirdPlatform) held = migrateTable(platform);
    if (held && a.AccessController) held = migrateTable(ctrl);
    {
        std::lock_guard<std::mutex> g(m_mu);
        // Left in place, an id that was deleted and later registered again would be skipped by
        // following passes too.
        m_deleted.clear();
    }
    log::Infof("%s tag:%llu,task done%s", "[doMigration]", (unsigned long long)m_tag.load(),
               held ? "" : " (stopped: lock lost)");
    // The tag ties together the log lines of one pass, so it advances only after the last of them.
    m_tag.fetch_add(1);
    return held;
}

Error DataMigrationWorker::checkDatabaseDevices()
{
    const char *tag = "[checkDatabaseDevices]";
    const unsigned long long t = m_tag.load();
    SqlRows rows;
    // With deadAfter at 60 seconds and the clock at 12:00:00 the threshold is 11:59:00: an
    // instance last updated at 11:58:59 is dead, one updated at exactly 11:59:00 is not.
    const std::string threshold = timeText(m_clock() - m_timing.deadAfter);
    Error err = m_r.store->db().Query(
        "SELECT server_name, access_protocol FROM fleetreg_data_migration_service WHERE migrate_status <> ? AND "
        "update_time < ?",
        {SqlArg(kFinish), SqlArg(threshold)}, rows);
    if (err.failed()) return err;
    if (rows.Rows.empty()) {
        log::Debugf("%s tag:%llu,dead services size = 0", tag, t);
        return Error();
    }
    int marked = 0;
    for (size_t i = 0; i < rows.Rows.size(); ++i) {
        const std::string name = store::Text(rows, i, "server_name");
        const std::string proto = CanonicalAccessProtocol(store::Text(rows, i, "access_protocol"));
        log::Infof("[deadlist]tag:%llu,deadSvr:%s", t, name.c_str());
        std::string q;
        // The protocol decides which table holds the instance's rows. Dahua rows are excluded here
        // and keep their status, so this step never queues them for a move.
        if (IsThirdDeviceProtocol(proto))
            q = "UPDATE fleetreg_third_device SET migrate_status = ? WHERE extgate_key = ? AND access_protocol <> "
                "'Dahua'";
        else if (proto == kProtoNvxPro)
            q = "UPDATE fleetreg_third_platform SET migrate_status = ? WHERE federator_third_key = ?";
        else if (proto == kProtoAccessCtrl)
            q = "UPDATE fleetreg_access_controller SET migrate_status = ? WHERE extgate_key = ?";
        else {
            // The instance is not set to finished, so it is found again and this warning repeats
            // on each pass.
            log::Warnf("%s tag:%llu,unknown svr:%s,accessprotocol:%s", tag, t, name.c_str(), proto.c_str());
            continue;
        }
        // Marking and finishing the instance in one transaction: either both
        // happen or the instance stays dead and is handled next pass.
        std::unique_ptr<svc::database::MysqlTx> tx;
        err = m_r.store->db().Begin(tx);
        SqlResult res;
        // Each step runs only if the one before succeeded, so a failed Begin never dereferences
        // tx.
        if (err.ok()) err = tx->Exec(q, {SqlArg(kNeed), SqlArg(name)}, &res);
        if (err.ok())
            err = tx->Exec("UPDATE fleetreg_data_migration_service SET migrate_status = ? WHERE server_name = ?",
                           {SqlArg(kFinish), SqlArg(name)});
        if (err.ok()) err = tx->Commit();
        if (err.failed()) {
            log::Warnf("%s tag:%llu,svr:%s mark fail:%s", tag, t, name.c_str(), err.c_str());
            continue;
        }
        // Counted only after the commit, so a failed transaction adds nothing.
        marked += (int)res.RowsAffected;
    }
    std::lock_guard<std::mutex> g(m_mu);
    m_counts.marked += marked;
    return Error();
}

// Picks the instance for one row; an empty idc counts as "CENTER". The candidate list restarts
// whenever a lower load appears: loads 5, 3, 3, 7 give {5}, {3}, {3, 3}, and 7 is ignored, so one
// of the two instances with load 3 is drawn. On false, out is left untouched.
bool DataMigrationWorker::findSuitableAccessService(const std::string &proto, const std::string &idc,
                                                    AccessServerInfo &out)
{
    // Same IDC only, least-loaded first; ties broken at random so that
    // equal instances share the load.
    const std::string want = idc.empty() ? "CENTER" : idc;
    std::vector<AccessServerInfo> best;
    for (auto &s : m_r.monitor->GetServiceList(proto)) {
        if (s.IdcId != want) continue;
        if (best.empty() || s.payloadDevice < best[0].payloadDevice) best.assign(1, s);
        else if (s.payloadDevice == best[0].payloadDevice) best.push_back(s);
    }
    // Must precede the draw, where size() - 1 would wrap around for an empty list.
    if (best.empty()) return false;
    static thread_local std::mt19937 rng{std::random_device{}()};
    out = best[std::uniform_int_distribution<size_t>(0, best.size() - 1)(rng)];
    return true;
}

// Best effort: without a publisher nothing is sent, and a failed send is logged but does not hold
// up the caller's status change.
void DataMigrationWorker::sendLogout(const std::string &id)
{
    if (!m_pub) return;
    Error err = m_pub->SendLogout(id, id, svc::mq::createPushTime());
    if (err.failed()) log::Errorf("tag:%llu,dev:%s send mq[logout] fail:%s", (unsigned long long)m_tag.load(), id.c_str(), err.c_str());
    else log::Infof("tag:%llu,dev:%s send mq[logout] ok", (unsigned long long)m_tag.load(), id.c_str());
}

// Moves the marked rows of one table. False means stop or lock lost and ends the whole pass; a
// failed query returns true, so the other tables still get their turn.
bool DataMigrationWorker::migrateTable(const Kind &k)
{
    const unsigned long long t = m_tag.load();
    SqlRows rows;
    const std::string addr = k.platform ? "platform_ip, platform_port, platform_software_version"
                                        : "device_ip, device_port, stream_transport_mode";
    Error err = m_r.store->db().Query(
        std::string("SELECT device_id, username, password, auth_password_iv, auth_password_work_key,"
                    " auth_password_work_key_iv, master_key_id, idc_id, access_protocol, migrate_status, ") +
            addr + " FROM " + k.table + " WHERE migrate_status = ? OR migrate_status = ?",
        {SqlArg(kNeed), SqlArg(kFail)}, rows);
    if (err.failed()) {
        log::Warnf("%s tag:%llu,query needMigrate from database fail:%s", k.tag, t, err.c_str());
        return true;
    }
    int moved = 0, failed = 0;
    for (size_t i = 0; i < rows.Rows.size(); ++i) {
        if (!sleepFor(m_timing.rowPause)) return false;
        // Checked again for each row, since a pass over many rows can outlast the lock and another
        // instance may then be moving the same rows.
        if (!lockHeld()) {
            log::Warnf("%s tag:%llu,lock lost, pass stopped", k.tag, t);
            std::lock_guard<std::mutex> g(m_mu);
            m_counts.moved += moved;
            m_counts.failed += failed;
            return false;
        }
        using store::Text;
        const std::string id = Text(rows, i, "device_id");
        const std::string proto = Text(rows, i, "access_protocol");
        const std::string state = Text(rows, i, "migrate_status");
        {
            std::lock_guard<std::mutex> g(m_mu);
            // The rows were read before the loop began, so one deleted since is still in the
            // result; without this test it would be registered on a new instance again.
            if (m_deleted.count(id)) {
                log::Infof("%s tag:%llu,dev:%s already deleted,not need migrate!", k.tag, t, id.c_str());
                continue;
            }
        }
        AccessServerInfo svr;
        Error attempt;
        bool added = false;
        if (!findSuitableAccessService(*k.fixedProto ? k.fixedProto : proto, Text(rows, i, "idc_id"), svr)) {
            attempt = Error::New("not suitable service");
        } else {
            std::string password;
            crypto::SealedSecret s{Text(rows, i, "password"), Text(rows, i, "auth_password_iv"),
                                   Text(rows, i, "auth_password_work_key"), Text(rows, i, "auth_password_work_key_iv"),
                                   Text(rows, i, "master_key_id")};
            if (!crypto::DecryptContent(s, password)) {
                attempt = Error::New("stored password cannot be decrypted");
            } else {
                ordered_json p;
                if (k.platform)
                    p = {{"platform_id", id},
                         {"username", Text(rows, i, "username")},
                         {"password", password},
                         {"platform_ip", Text(rows, i, "platform_ip")},
                         {"platform_port", store::Int(rows, i, "platform_port")},
                         {"version", Text(rows, i, "platform_software_version")},
                         {"access_protocol", proto},
                         {"stream_transport_mode", ""}};
                else
                    p = {{"device_id", id},
                         {"username", Text(rows, i, "username")},
                         {"password", password},
                         {"device_ip", Text(rows, i, "device_ip")},
                         {"device_port", store::Int(rows, i, "device_port")},
                         {"access_protocol", proto},
                         {"stream_transport_mode", ""}};
                // p has its own copy by now; wiping before it is built would send a password of
                // NUL characters.
                std::fill(password.begin(), password.end(), '\0');
                gateway::CommonResp r;
                attempt = m_r.gateway.Send(svr.LocalHTTPIP, svr.LocalHTTPPort, id,
                                           k.platform ? "add_platform" : "add_device", &p, r);
                // An "already exists" reply counts as success, which makes the add repeatable: a
                // row whose device was registered earlier but whose update failed can still be
                // finished.
                if (attempt.ok() && r.errorcode != gateway::kGwSuccess && r.errorcode != gateway::kGwDeviceAlreadyExist &&
                    r.errorcode != gateway::kGwPlatformAlreadyExist)
                    attempt = svc::Errorf("gbsignal respond error,resp:%s", r.Describe().c_str());
                added = attempt.ok();
            }
        }
        if (added) {
            // The row names the new instance only while it is still a row
            // to move (a concurrent delete leaves nothing to update).
            SqlResult res;
            // The update follows the gateway's acceptance, so a row never names an instance that
            // refused the device.
            Error up = m_r.store->db().Exec(
                std::string("UPDATE ") + k.table + " SET " + k.ipColumn + " = ?, " + k.portColumn + " = ?, " +
                    k.keyColumn + " = ?, migrate_status = ? WHERE device_id = ? AND migrate_status IN (?, ?)",
                {SqlArg(svr.OnlineIP), SqlArg(svr.OnlinePort), SqlArg(svr.ServerName), SqlArg(kFinish), SqlArg(id),
                 SqlArg(kNeed), SqlArg(kFail)},
                &res);
            if (up.ok() && res.RowsAffected == 1) {
                log::Infof("%s tag:%llu,dev:%s migrate successful,newSvr:%s", k.tag, t, id.c_str(),
                           svr.ServerName.c_str());
                ++moved;
                continue;
            }
            log::Warnf("%s tag:%llu,dev:%s,%s update migrate_status=finish fail:%s,need to continue migrate.", k.tag, t,
                       id.c_str(), proto.c_str(), up.failed() ? up.c_str() : "row changed meanwhile");
            ordered_json d = k.platform ? ordered_json{{"platform_id", id}, {"access_protocol", proto}}
                                        : ordered_json{{"access_protocol", proto}, {"device_id", id}};
            gateway::CommonResp r;
            // Takes back the registration just made, as the row does not point to it. The result
            // is ignored, and the row's status is not changed here, so a row still marked is tried
            // again next pass.
            m_r.gateway.Send(svr.LocalHTTPIP, svr.LocalHTTPPort, id, k.platform ? "del_platform" : "del_device", &d, r);
            ++failed;
            continue;
        }
        ++failed;
        log::Warnf("%s tag:%llu,add dev:%s,%s fail:%s", k.tag, t, id.c_str(), proto.c_str(), attempt.c_str());
        // Only the first failure sends a logout. A need_migrate row is announced as offline and
        // becomes migrate_fail; when it fails again next pass, its state no longer matches and
        // nothing is sent. If this update itself fails, the row stays need_migrate and the logout
        // is repeated.
        if (state == kNeed) {
            sendLogout(id);
            Error up = m_r.store->db().Exec(std::string("UPDATE ") + k.table +
                                                " SET migrate_status = ? WHERE device_id = ? AND migrate_status = ?",
                                            {SqlArg(kFail), SqlArg(id), SqlArg(kNeed)});
            if (up.failed())
                log::Warnf("%s tag:%llu,dev:%s,%s update migrate_status=Fail fail:%s", k.tag, t, id.c_str(),
                           proto.c_str(), up.c_str());
        }
    }
    log::Infof("%s tag:%llu,finish successfulNum:%d,total:%zu", k.tag, t, moved, rows.Rows.size());
    std::lock_guard<std::mutex> g(m_mu);
    m_counts.moved += moved;
    m_counts.failed += failed;
    return true;
}

}  // namespace fleetreg
