#include "federator/service/driver/driver.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>

#include "federator/config/config.h"
#include "federator/utils/utils.h"
#include "log/log.h"
#include "mq/mq_sender.h"
#include "utils/time_format.h"

namespace federator::driver {

namespace log = svc::log;
using nlohmann::ordered_json;

bool ValidAccessProtocol(const std::string &code) { return code == kAccessGB28181 || code == kAccessNvxPro; }

// ---- records ----

int64_t PTZControl::ParseEightDirectionPTZCmd() const
{
    auto sign = [](int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); };
    const int p = sign(Pan), t = sign(Tilt);
    if (p == 0 && t > 0) return 0;
    if (p == 0 && t < 0) return 1;
    if (p > 0 && t == 0) return 2;
    if (p < 0 && t == 0) return 3;
    if (p > 0 && t > 0) return 4;
    if (p > 0 && t < 0) return 5;
    if (p < 0 && t < 0) return 6;
    if (p < 0 && t > 0) return 7;
    return 8;
}

bool RecordFileLess(const RecordFile &a, const RecordFile &b)
{
    int64_t x = 0, y = 0;
    if (!utils::ParseTime14UTC(a.StartTime, x) || !utils::ParseTime14UTC(b.StartTime, y)) return false;
    return x < y;
}

void SortRecordFiles(std::vector<RecordFile> &files)
{
    // Unparsable start times compare equal to everything, which is not a
    // strict weak order: sort the readable ones and keep the others after
    // them in their order, so the sort stays well defined.
    std::vector<RecordFile> readable, other;
    for (RecordFile &f : files) {
        int64_t t = 0;
        (utils::ParseTime14UTC(f.StartTime, t) ? readable : other).push_back(std::move(f));
    }
    std::stable_sort(readable.begin(), readable.end(), RecordFileLess);
    files = std::move(readable);
    for (RecordFile &f : other) files.push_back(std::move(f));
}

ordered_json ToJSON(const PlatformOrgInfo &o)
{
    return {{"org_id", o.org_id}, {"org_name", o.org_name}, {"parent_id", o.parent_id}};
}

ordered_json ToJSON(const PlatformDeviceInfo &d)
{
    return {{"device_id", d.device_id}, {"device_name", d.device_name}, {"status", d.status},
            {"type", d.type},           {"ability", d.ability},         {"parent_id", d.parent_id},
            {"real_sn", d.real_sn},     {"DomainCode", d.DomainCode}};
}

ordered_json ToJSON(const DeviceInfo &r)
{
    return ordered_json{{"DeviceID", r.DeviceID},
                        {"Name", r.Name},
                        {"Manufacturer", r.Manufacturer},
                        {"Model", r.Model},
                        {"Firmware", r.Firmware}};
}

ordered_json ToJSON(const DeviceStatus &r)
{
    return ordered_json{{"DeviceID", r.DeviceID}, {"Online", r.Online}, {"Status", r.Status},
                        {"Encode", r.Encode},     {"Record", r.Record}, {"DeviceTime", r.DeviceTime}};
}

ordered_json ToJSON(const DeviceConfig &r)
{
    ordered_json basic{{"Name", r.Basic.Name},
                       {"Expiration", r.Basic.Expiration},
                       {"HeartBeatInterval", r.Basic.HeartBeatInterval},
                       {"HeartBeatCount", r.Basic.HeartBeatCount}};
    return ordered_json{{"DeviceID", r.DeviceID}, {"ConfigType", r.ConfigType}, {"Basic", basic}};
}

// ---- driver defaults ----

Error Driver::SetGB28181ServerID(int64_t, const std::string &) { return Error::New("not support"); }

bool Driver::AcceptEventFrom(const std::string &, const std::string &, std::string &platformID)
{
    platformID.clear();
    return false;
}

Error Driver::HandlePlatformEvent(const std::string &, const std::string &) { return Error::New("not support"); }

// ---- registry ----

namespace {

std::shared_mutex g_registryMu;
std::map<std::string, std::shared_ptr<Driver>> &registry()
{
    static auto *m = new std::map<std::string, std::shared_ptr<Driver>>();
    return *m;
}

std::unique_ptr<Sender> g_sender;
std::unique_ptr<RedisClient> g_redis;
std::unique_ptr<SqlClient> g_sql;

}  // namespace

void RegisterDriver(const std::string &accessProtocol, std::shared_ptr<Driver> d)
{
    std::unique_lock<std::shared_mutex> g(g_registryMu);
    registry()[accessProtocol] = std::move(d);
}

Error FindDriver(const std::string &accessProtocol, std::shared_ptr<Driver> &out)
{
    std::shared_lock<std::shared_mutex> g(g_registryMu);
    auto it = registry().find(accessProtocol);
    if (it == registry().end() || !it->second) return svc::Errorf("no driver for access protocol %s", accessProtocol.c_str());
    out = it->second;
    return Error();
}

std::vector<std::pair<std::string, std::shared_ptr<Driver>>> Drivers()
{
    std::shared_lock<std::shared_mutex> g(g_registryMu);
    return {registry().begin(), registry().end()};
}

void ClearDriversForTest()
{
    std::unique_lock<std::shared_mutex> g(g_registryMu);
    registry().clear();
}

Sender *GetSender() { return g_sender.get(); }
RedisClient *GetRedisClient() { return g_redis.get(); }
SqlClient *GetSqlClient() { return g_sql.get(); }

void SetServicesForTest(std::unique_ptr<Sender> s, std::unique_ptr<RedisClient> r, std::unique_ptr<SqlClient> q)
{
    g_sender = std::move(s);
    g_redis = std::move(r);
    g_sql = std::move(q);
}

// ---- MQ ----

Error Sender::sendMessage(const std::string &exchange, const std::string &exchangeType,
                          const std::string &routingKey, const ordered_json &payload, const std::string &about)
{
    gb28181::gateway::Message m;
    Error err = gb28181::gateway::BuildStatusMessage(0, kMessageSource, exchange, exchangeType, routingKey, payload, m);
    if (err.failed()) return err;
    if (!about.empty()) m.Key = about;
    return m_worker->Publish(m);
}

std::string BrokerURLFromConfig()
{
    const config::ServiceConfig &c = config::GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    return svc::mq::BuildAmqpURI(c.Rabbitmq.UserName, c.Rabbitmq.Password, c.Rabbitmq.Host, c.Rabbitmq.Port);
}

Error PlatformBase::NotifyLogin(int64_t task, const std::string &accessProtocol)
{
    PlatformFields f = Info.Read();
    ordered_json payload{{"method", "login"},
                         {"param",
                          {{"device_id", f.PlatformID},
                           {"device_name", f.PlatformName},
                           {"access_protocol", accessProtocol},
                           {"ip", f.PlatformIP},
                           {"port", std::to_string(f.PlatformPort)}}}};
    Sender *s = GetSender();
    Error err = s ? s->sendMessage(kStatusExchange, "topic", kKeyPlatformLogin, payload)
                  : Error::New("mq sender not started");
    if (err.failed()) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kError, limit, "[%lld] platform: %s send mq[login]: %s fail, err:%s", (long long)task,
                      f.PlatformID.c_str(), payload.dump().c_str(), err.c_str());
        return err;
    }
    log::Infof("[%lld] platform: %s send mq[login]: %s success", (long long)task, f.PlatformID.c_str(),
               payload.dump().c_str());
    return Error();
}

Error PlatformBase::NotifyLogout(int64_t task, const std::string &accessProtocol)
{
    PlatformFields f = Info.Read();
    ordered_json payload{
        {"method", "logout"},
        {"param", {{"device_id", f.PlatformID}, {"device_name", f.PlatformName}, {"access_protocol", accessProtocol}}}};
    Sender *s = GetSender();
    Error err = s ? s->sendMessage(kStatusExchange, "topic", kKeyPlatformLogout, payload)
                  : Error::New("mq sender not started");
    if (err.failed()) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kError, limit, "[%lld] platform: %s send mq[logout]: %s fail, err:%s", (long long)task,
                      f.PlatformID.c_str(), payload.dump().c_str(), err.c_str());
        return err;
    }
    log::Infof("[%lld] platform: %s send mq[logout]: %s success", (long long)task, f.PlatformID.c_str(),
               payload.dump().c_str());
    return Error();
}

// ---- Redis ----

namespace {

struct LocalAPI {
    std::string ip;
    int64_t port = 0;
};

Error localAPIFor(const std::string &accessProtocol, LocalAPI &out)
{
    const config::ServiceConfig &c = config::GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    if (accessProtocol == kAccessGB28181) {
        out = {c.Sip.APIListeningIP, c.Sip.APIListeningPort};
    } else if (accessProtocol == kAccessNvxPro) {
        out = {c.NvxPro.APIListeningIP, c.NvxPro.APIListeningPort};
    } else {
        return Error::New("invalid accessProto");
    }
    return Error();
}

std::string nowLocal() { return svc::utils::FormatLocalDateTime(time(nullptr)); }

std::vector<std::string> addDeviceCommand(const LocalAPI &api, const std::string &deviceID, const std::string &deviceIP,
                                          const std::string &accessProtocol, int64_t status, const std::string &now)
{
    return {"HMSET",       "QORV:" + deviceID, "das_ip",       api.ip, "das_port",        std::to_string(api.port),
            "device_ip",   deviceIP,           "device_status", std::to_string(status), "login_time", now,
            "logout_time", "0",                "access_protocol", accessProtocol};
}

std::vector<std::string> deleteDeviceCommand(const std::string &deviceID, const std::string &now)
{
    return {"HMSET", "QORV:" + deviceID, "device_status", "0", "logout_time", now};
}

}  // namespace

RedisClient::RedisClient(std::shared_ptr<svc::database::RedisPool> pool) : m_pool(std::move(pool))
{
    if (!m_pool) return;
    svc::database::RedisPipelineOptions o;
    o.writers = 1;
    o.thread_name = "redis-catalog";
    m_pipe = std::make_unique<svc::database::RedisPipeline>(m_pool, o);
}

RedisClient::~RedisClient() = default;

Error RedisClient::AddDevice(const std::string &deviceID, const std::string &deviceIP,
                             const std::string &accessProtocol, int64_t status)
{
    LocalAPI api;
    Error err = localAPIFor(accessProtocol, api);
    if (err.failed()) return err;
    svc::database::RedisConn conn = m_pool->Get();
    if (conn.Err().failed()) return conn.Err();
    return conn.Do(addDeviceCommand(api, deviceID, deviceIP, accessProtocol, status, nowLocal()));
}

Error RedisClient::callBatch(std::vector<std::vector<std::string>> commands, const std::vector<std::string> &deviceIDs,
                             std::vector<std::pair<std::string, Error>> *failed)
{
    auto failAll = [&](size_t from, const Error &e) {
        if (failed)
            for (size_t i = from; i < deviceIDs.size(); ++i) failed->emplace_back(deviceIDs[i], e);
        return e;
    };
    if (!m_pipe) return failAll(0, Error::New("redis conn nil"));
    std::vector<svc::database::RedisReply> replies;
    const std::string key = commands.front()[1];
    Error err = m_pipe->Call(key, std::move(commands), replies);
    if (err.ok()) return err;
    Error first;
    for (size_t i = 0; i < replies.size() && i < deviceIDs.size(); ++i) {
        if (replies[i].type != svc::database::RedisReply::kError) continue;
        Error e = Error::New(replies[i].str);
        if (first.ok()) first = e;
        if (failed) failed->emplace_back(deviceIDs[i], e);
    }
    // The replies that never came: the round was cut.
    if (replies.size() < deviceIDs.size()) {
        failAll(replies.size(), err);
        if (first.ok()) first = err;
    }
    return first.ok() ? err : first;
}

Error RedisClient::AddDevices(const std::vector<DeviceState> &devices, const std::string &accessProtocol,
                              std::vector<std::pair<std::string, Error>> *failed)
{
    if (devices.empty()) return Error();
    std::vector<std::string> ids;
    ids.reserve(devices.size());
    for (const auto &d : devices) ids.push_back(d.deviceID);
    LocalAPI api;
    Error err = localAPIFor(accessProtocol, api);
    if (err.failed()) {
        if (failed)
            for (const auto &id : ids) failed->emplace_back(id, err);
        return err;
    }
    const std::string now = nowLocal();
    std::vector<std::vector<std::string>> commands;
    commands.reserve(devices.size());
    for (const auto &d : devices) commands.push_back(addDeviceCommand(api, d.deviceID, "", accessProtocol, d.status, now));
    return callBatch(std::move(commands), ids, failed);
}

Error RedisClient::DeleteDevices(const std::vector<std::string> &deviceIDs,
                                 std::vector<std::pair<std::string, Error>> *failed)
{
    if (deviceIDs.empty()) return Error();
    const std::string now = nowLocal();
    std::vector<std::vector<std::string>> commands;
    commands.reserve(deviceIDs.size());
    for (const auto &id : deviceIDs) commands.push_back(deleteDeviceCommand(id, now));
    return callBatch(std::move(commands), deviceIDs, failed);
}

Error RedisClient::DeleteDevice(const std::string &deviceID)
{
    svc::database::RedisConn conn = m_pool->Get();
    if (conn.Err().failed()) return conn.Err();
    return conn.Do(deleteDeviceCommand(deviceID, nowLocal()));
}

Error RedisClient::SetDeviceStatus(const std::string &deviceID, int64_t status)
{
    svc::database::RedisConn conn = m_pool->Get();
    if (conn.Err().failed()) return conn.Err();
    return conn.Do({"HMSET", "QORV:" + deviceID, "device_status", std::to_string(status)});
}

Error BuildServiceRecord(int64_t payload, const std::string &accessProtocol, std::string &out)
{
    LocalAPI api;
    Error err = localAPIFor(accessProtocol, api);
    if (err.failed()) return err;
    const config::ServiceConfig &c = config::GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    const int64_t onlinePort = c.Sip.EnableGateway ? c.Sip.OnlinePort : c.Sip.WanPort;
    ordered_json j{{"accesss_protocol", accessProtocol},
                   {"inner_online_ip", c.LocalHost.LanIP},
                   {"addr", c.LocalHost.WanIP},
                   {"online_port", std::to_string(onlinePort)},
                   {"local_http_ip", api.ip},
                   {"local_http_port", std::to_string(api.port)},
                   {"sip_server_id", c.Sip.GBID},
                   {"sip_server_domain", c.Sip.GBID.substr(0, std::min<size_t>(10, c.Sip.GBID.size()))},
                   {"payload_device", std::to_string(payload)},
                   {"update_time", nowLocal()}};
    try {
        out = j.dump();
    } catch (const std::exception &e) {
        return svc::Errorf("ReportFEDERATORPayload marshal failed: %s", e.what());
    }
    return Error();
}

std::string ServiceRecordKey(const std::string &accessProtocol)
{
    std::string lan;
    {
        const config::ServiceConfig &c = config::GetConfig();
        std::shared_lock<std::shared_mutex> g(c.lock);
        lan = c.LocalHost.LanIP;
    }
    std::string key = std::string(kServiceRecordPrefix) + ":" + accessProtocol + ":" + lan;
    for (char &ch : key) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return key;
}

Error RedisClient::ReportFEDERATORInfo(const std::string &key, int64_t payload, const std::string &accessProtocol)
{
    std::string text;
    Error err = BuildServiceRecord(payload, accessProtocol, text);
    if (err.failed()) {
        log::Errorf("%s marshal payload:%lld failed: %s", "ReportFEDERATORPayload", (long long)payload, err.c_str());
        return err;
    }
    int64_t interval = 0;
    {
        const config::ServiceConfig &c = config::GetConfig();
        std::shared_lock<std::shared_mutex> g(c.lock);
        interval = c.ServiceParam.ReportFederatorInfoInterval;
    }
    if (interval <= 0) interval = config::kDefaultReportInterval;
    svc::database::RedisConn conn = m_pool->Get();
    err = conn.Err();
    if (err.ok()) err = conn.Do({"SET", key, text, "EX", std::to_string(2 * interval)});
    if (err.failed()) {
        log::Errorf("%s hmset key:%s payload:%lld fail, err:%s", "ReportFEDERATORPayload", key.c_str(),
                    (long long)payload, err.c_str());
    }
    return err;
}

// ---- MySQL ----

Error SqlClient::SetServerID(const std::string &accessProtocol, const std::string &gbid)
{
    const std::string q = svc::Sprintf("insert into %s (%s) values (%s) on duplicate key update %s", kServerIDTable,
                                       "gbid,access_protocol", "?,?", "gbid = ?");
    std::unique_ptr<svc::database::MysqlTx> tx;
    Error err = m_db->Begin(tx);
    if (err.failed()) return err;
    err = tx->Exec(q, {gbid, accessProtocol, gbid});
    if (err.failed()) {
        tx->Rollback();
        return err;
    }
    err = tx->Commit();
    if (err.failed()) tx->Rollback();
    return err;
}

Error SqlClient::GetServerID(const std::string &accessProtocol, std::string &gbid)
{
    svc::database::SqlRows rows;
    Error err = m_db->Query(svc::Sprintf("select gbid from %s where access_protocol = ?", kServerIDTable),
                            {accessProtocol}, rows);
    if (err.failed()) return err;
    if (rows.Rows.empty() || !rows.Rows[0].at(0)) return Error::New("gbid not found");
    gbid = *rows.Rows[0][0];
    return Error();
}

// ---- Init ----

Error Init()
{
    std::unique_ptr<gb28181::gateway::MqWorker> worker;
    Error err = gb28181::gateway::CreateMqWorker(BrokerURLFromConfig(), worker);
    if (err.failed()) {
        err = svc::Errorf("createMqWorker failed:%s", err.c_str());
        log::Errorf("NewMqSender failed:%s", err.c_str());
        return err;
    }
    g_sender = std::make_unique<Sender>(std::move(worker));

    config::ServiceConfig &c = config::GetConfig();
    std::string redisHost, redisPass, sqlUser, sqlPass, sqlHost, sqlName;
    int64_t redisPort = 0, sqlPort = 0;
    {
        std::shared_lock<std::shared_mutex> g(c.lock);
        redisHost = c.Redis.Host;
        redisPort = c.Redis.Port;
        redisPass = c.Redis.Password;
        sqlUser = c.Mysql.UserName;
        sqlPass = c.Mysql.Password;
        sqlHost = c.Mysql.Host;
        sqlPort = c.Mysql.Port;
        sqlName = c.Mysql.Name;
    }
    // A Redis that does not answer ends the process here.
    g_redis = std::make_unique<RedisClient>(gb28181::gateway::ConnectRedis(redisHost, redisPort, redisPass));

    svc::database::MysqlOptions o;
    o.User = sqlUser;
    o.Password = sqlPass;
    o.Host = sqlHost;
    o.Port = sqlPort;
    o.DBName = sqlName;
    o.ConnectTimeoutSeconds = 5;
    o.Charset = "utf8";
    std::shared_ptr<svc::database::MysqlDB> db;
    err = svc::database::MysqlDB::Open(o, db);
    if (err.ok()) err = db->Ping();
    if (err.failed()) {
        log::Errorf("connectMysql failed, %s", err.c_str());
        err = svc::Errorf("NewSqlClient failed:%s", err.c_str());
        return err;
    }
    db->SetMaxOpenConns(100);
    // One row per access protocol: the unique key makes SetServerID's
    // "on duplicate key update" replace the id.
    err = db->Exec(svc::Sprintf("create table if not exists %s (id bigint not null auto_increment primary key, "
                                "gbid varchar(64) not null, access_protocol varchar(64) not null, "
                                "unique key uk_access_protocol (access_protocol))",
                                kServerIDTable),
                   {});
    if (err.failed()) {
        err = svc::Errorf("NewSqlClient failed:%s", err.c_str());
        log::Errorf("%s", err.c_str());
        return err;
    }
    g_sql = std::make_unique<SqlClient>(db);

    for (auto &[code, d] : Drivers()) {
        err = d->Start();
        if (err.failed()) {
            log::Errorf("PlatformDriver.Start failed:%s", err.c_str());
            return err;
        }
        log::Infof("driver %s started", code.c_str());
    }
    return Error();
}

}  // namespace federator::driver
