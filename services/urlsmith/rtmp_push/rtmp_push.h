// The RTMP push records: one per device in the register-centre Redis
// (database 0) under "PAAS:RTMP_PUSH:" + device id, the JSON of the devgate
// instance chosen for the device's pushes.  devgate admits a device's RTMP
// publish only while its record exists and the publish carries a one-time
// token: the push URL carries one minted here, recorded beside the record as
// "PAAS:RTMP_PUSH_TOKEN:" + stream name + ":" + token, which devgate deletes
// when it admits the publish (so the URL opens one publish).  Record and
// token live as long as the URL they came with (`url.expire_seconds`); a new
// push URL revokes the device's earlier token and a stopped push deletes
// both: a device id alone must not open a lasting way in.
//
// Threads: stateless beside its pool; every operation borrows a connection
// of its own, any number of tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "utils/error.h"

namespace urlsmith::rtmp_push {

inline constexpr const char *kKeyPrefix = "PAAS:RTMP_PUSH:";
inline constexpr const char *kTokenKeyPrefix = "PAAS:RTMP_PUSH_TOKEN:";
// Random bytes of a push token (hex in the URL: twice as many characters).
inline constexpr size_t kTokenBytes = 32;
// The shortest life of a record, whatever the URL lifetime says.
inline constexpr int64_t kMinRecordSeconds = 60;

struct RTMPPushMetadata {
    std::string DEVGATEKey;   // "devgate_key"
    std::string StreamIP;     // "stream_ip"
    int64_t StreamPort = 0;   // "stream_port"
    std::string HTTPIP;       // "http_ip"
    int64_t HTTPPort = 0;     // "http_port"
    std::string AddTime;      // "add_time", local time
    // "push_token": the one-time token of the record's push URL, so that a
    // later URL or a stop can revoke it ("" for none).
    std::string Token;
    nlohmann::ordered_json ToJSON() const;
    static bool FromJSON(const std::string &text, RTMPPushMetadata &out);
};

class RTMPPushCache {
public:
    explicit RTMPPushCache(std::shared_ptr<svc::database::RedisPool> pool) : m_pool(std::move(pool)) {}
    // Stores the record (add_time = now) and, when record.Token is set, its
    // token key, both for `lifetimeSeconds` (at least kMinRecordSeconds), in
    // one transaction; an earlier record is replaced and its token revoked.
    svc::Error Add(const std::string &deviceID, RTMPPushMetadata record, int64_t lifetimeSeconds);
    // An absent key is the error "<key> not exists".
    svc::Error Query(const std::string &deviceID, RTMPPushMetadata &record);
    // Removes the record and the token key of `token` (when not empty); an
    // absent key is no error.
    svc::Error Delete(const std::string &deviceID, const std::string &token = "");

private:
    std::shared_ptr<svc::database::RedisPool> m_pool;
};

// The key of a push URL's token: the stream name the URL publishes (the
// device id) and the token.
std::string TokenKey(const std::string &streamName, const std::string &token);
// A fresh push token: kTokenBytes from the system's cryptographic random
// source, in lower-case hex (letters and digits only, as devgate requires).
svc::Error NewPushToken(std::string &out);

// The process-wide store (set by the service start; nullptr before).
std::shared_ptr<RTMPPushCache> GetRTMPPushCache();
void SetRTMPPushCache(std::shared_ptr<RTMPPushCache> cache);

}  // namespace urlsmith::rtmp_push
