/*
 * Keeps one expiring Redis record per service and IP, so an instance that stops reporting
 * disappears by itself. Init opens the shared pool through ConnectRedis, and RegisterInstance does
 * all the writing, borrowing a connection for each call; UpdateMetadata goes through it and
 * SendHeartbeat writes nothing. Init must come first, since without a pool a registration ends in
 * an error.
 */
#include "keldagent/service/common/register_client/redis_client.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "config/namespace_handlers.h"
#include "log/log.h"
#include "utils/time_format.h"

namespace keld::register_client {

using svc::Error;
namespace log = svc::log;

Error ConnectRedis(const std::string &host, int64_t port, const std::string &password,
                   std::shared_ptr<svc::database::RedisPool> &pool)
{
    Error err = svc::database::OpenRedisPool(host, port, password, pool);
    if (err.failed()) log::Plain("ping redis failed, error:", err);
    return err;
}

Error redisClient::Init(const Options &options)
{
    if (options.empty()) {
        log::Warnf("%s failed, invalid options", "[redisClient]Init");
        return Error::New("invalid options");
    }
    // An option that is absent reads as an empty string, so a missing password and an empty one
    // are treated alike.
    auto get = [&options](const char *key) {
        auto it = options.find(key);
        return it == options.end() ? std::string() : it->second;
    };
    int64_t port = 0;
    if (svc::config::ParseInt64(get("port"), port).failed()) port = 0;
    return ConnectRedis(get("ip"), port, get("password"), redisPool);
}

// Cluster and port are not part of the key: two instances of one service on the same IP share a
// record, and the later write replaces the earlier.
std::string redisClient::RecordKey(const std::string &service, const std::string &ip)
{
    return "PAAS:" + service + ":" + ip;
}

Error redisClient::RegisterInstance(const std::string &, const std::string &service, const std::string &ip, int64_t,
                                    const Metadata &metadata)
{
    const char *tag = "[redisClient]RegisterInstance";
    Metadata record = metadata;
    // Set on the copy, this overrides any "update_time" the caller supplied.
    record["update_time"] = svc::utils::FormatLocalDateTime(time(nullptr));
    const std::string key = RecordKey(service, ip);

    std::string value;
    try {
        nlohmann::json j = record;  // std::map: keys in ascending byte order
        // Without the replace handler, dump throws on text that is not valid UTF-8; with it, the
        // bad bytes become U+FFFD and the record is still written.
        value = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception &e) {
        Error err = svc::Errorf("json: %s", e.what());
        log::Warnf("%s failed, key: %s, %s", tag, key.c_str(), err.c_str());
        return err;
    }
    if (!redisPool) {
        Error err = Error::New("redis pool not open");
        log::Errorf("%s failed, key: %s, %s", tag, key.c_str(), err.c_str());
        return err;
    }
    svc::database::RedisConn conn = redisPool->Get();
    // A failed dial shows up here, and each later step runs only if the one before succeeded.
    Error err = conn.Err();
    if (err.ok()) err = conn.Do({"SELECT", "0"});
    // Value and expiry go in one command, so no record can be left without a time limit. Each
    // write restarts the 15 s: one written at second 0 and again at second 10 lasts until second
    // 25.
    if (err.ok()) err = conn.Do({"SET", key, value, "EX", std::to_string(kRegistrationTTLSeconds)});
    if (err.failed()) {
        log::Errorf("%s failed, key: %s, %s", tag, key.c_str(), err.c_str());
        return err;
    }
    return Error();
}

Error redisClient::SendHeartbeat(const std::string &, const std::string &, const std::string &, int64_t,
                                 const Metadata &)
{
    return Error();
}

Error redisClient::UpdateMetadata(const std::string &cluster, const std::string &service, const std::string &ip,
                                  int64_t port, const Metadata &metadata)
{
    return RegisterInstance(cluster, service, ip, port, metadata);
}

}  // namespace keld::register_client
