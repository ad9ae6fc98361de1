/*
 * Turns device and gateway records into Redis commands and reads device records back. The writes
 * of a device's hash are built by small helpers and then go either through queue, which reports to
 * a callback, or through call, which waits for replies; both use the pipeline if the client has
 * one and a pooled connection otherwise. Gateway records bypass both and go straight to a pooled
 * connection. NewRedisClient builds the client from the configuration and SetRedisClient publishes
 * it for GetRedisClient, which gives null before that.
 */
#include "gbsignal/service/framework/client/redis_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

#include "gbsignal/config/config.h"
#include "gateway/middleware.h"
#include "jsonint/json_int.h"
#include "log/log.h"
#include "utils/encoding.h"
#include "utils/json_fields.h"
#include "utils/time_format.h"

namespace gbsignal::client {

using svc::Error;
using svc::database::RedisConn;
using svc::database::RedisReply;

namespace {

// Same split as for the MQ sender: g_client owns, g_client_ptr is what other threads load.
std::unique_ptr<redisClient> g_client;
std::atomic<redisClient *> g_client_ptr{nullptr};

std::string now_local() { return svc::utils::FormatLocalDateTime(time(nullptr)); }
std::string now_unix() { return std::to_string(static_cast<long long>(time(nullptr))); }

// An empty list becomes null instead of []. GetChannelInfo reads null back as an empty list, so
// the round trip loses nothing.
nlohmann::ordered_json channels_json(const std::vector<global::ChannelIDStatusPair> &list)
{
    if (list.empty()) return nullptr;
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto &c : list) a.push_back(global::ToJSON(c));
    return a;
}


// Strict decimal parse: an optional sign, then digits to the end of the text. "+7" gives 7, while
// "", "-", " 5" and "5x" are errors. out is written only on success.
Error parse_int(const std::string &s, int64_t &out)
{
    if (s.empty()) return svc::Errorf("strconv.ParseInt: parsing \"%s\": invalid syntax", s.c_str());
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return svc::Errorf("strconv.ParseInt: parsing \"%s\": invalid syntax", s.c_str());
    // strtoll alone would skip leading blanks and stop quietly at the first other character, so
    // each character is checked before it runs.
    for (size_t k = i; k < s.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(s[k])))
            return svc::Errorf("strconv.ParseInt: parsing \"%s\": invalid syntax", s.c_str());
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise be taken for this call's. 9223372036854775808, one past the largest value, ends
    // here as out of range.
    errno = 0;
    long long v = strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return svc::Errorf("strconv.ParseInt: parsing \"%s\": value out of range", s.c_str());
    out = v;
    return Error();
}

}  // namespace

std::string GatewayRecordKey(const std::string &address, int64_t port)
{
    std::string k = svc::Sprintf("%s:%s:%s:%lld", "PAAS:GBSIGNAL", "T28181", address.c_str(), (long long)port);
    // The address is raised to upper case too: "gw1" with port 5060 gives
    // "PAAS:GBSIGNAL:T28181:GW1:5060". Code that looks a record up must build its key the same
    // way. The unsigned char parameter keeps bytes above 127 valid for toupper.
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::toupper(ch); });
    return k;
}

ServerInfo MakeServerInfo(int64_t sipPort, int64_t onlineDevices)
{
    const config::ServiceConfig &c = config::GetConfig();
    // The shared lock covers the copying of all the fields, so the record cannot mix values from
    // before and after a configuration change.
    std::shared_lock<std::shared_mutex> g(c.lock);
    ServerInfo s;
    s.addr = c.NetworkInfo.WanAddr;
    s.online_port = std::to_string(sipPort);
    s.inner_online_ip = c.NetworkInfo.LanAddr;
    s.local_http_ip = c.NetworkInfo.LanAddr;
    s.local_http_port = std::to_string(c.APIService.ListeningPort);
    s.sip_server_id = c.GBSip.SipId;
    s.sip_server_domain = c.GBSip.SipDomain;
    s.payload_device = std::to_string(onlineDevices);
    return s;
}

redisClient::redisClient(std::shared_ptr<svc::database::RedisPool> pool, size_t writers) : m_pool(std::move(pool))
{
    // m_pipe stays null without writers, and that is what queue, call and FinishQueuedWrites test
    // to choose their path.
    if (writers == 0) return;
    svc::database::RedisPipelineOptions o;
    o.writers = writers;
    o.thread_name = "redis-records";
    o.batch_scheduling = true;
    o.linger = kRedisLinger;
    m_pipe = std::make_unique<svc::database::RedisPipeline>(m_pool, o);
}

// What is still queued is sent (or reported failed) before the client goes.
redisClient::~redisClient()
{
    if (m_pipe) m_pipe->Stop();
}

// done may be empty on either path. With a pipeline it runs later, so whatever it captures must
// outlive this call.
void redisClient::queue(const std::string &deviceId, std::vector<std::string> argv, Done done)
{
    if (m_pipe) {
        std::vector<std::vector<std::string>> one;
        one.push_back(std::move(argv));
        // The device's hash key is also the ordering key, and it must be formed as in call:
        // otherwise a read could overtake the writes queued before it.
        m_pipe->Send(kDeviceKeyPrefix + deviceId, std::move(one),
                     [done = std::move(done)](const Error &err, std::vector<RedisReply> &) {
                         if (done) done(err);
                     });
        return;
    }
    RedisConn conn = m_pool->Get();
    // A connection that could not be had is reported with this fixed text, not with the pool's own
    // error.
    Error err = conn.Err().failed() ? Error::New("redis conn nil") : conn.Do(argv);
    if (done) done(err);
}

// Without a pipeline all the commands run on one connection, so a SELECT holds for the commands
// after it. The first failure ends the loop: if the second of two commands fails, replies has two
// entries and the second is not to be used. Callers must look at the error before the replies.
Error redisClient::call(const std::string &deviceId, std::vector<std::vector<std::string>> commands,
                        std::vector<RedisReply> &replies)
{
    if (m_pipe) return m_pipe->Call(kDeviceKeyPrefix + deviceId, std::move(commands), replies);
    replies.clear();
    RedisConn conn = m_pool->Get();
    if (conn.Err().failed()) return Error::New("redis conn nil");
    for (auto &c : commands) {
        replies.emplace_back();
        Error err = conn.Do(c, replies.back());
        if (err.failed()) return err;
    }
    return Error();
}

// The reference form of the record. DeviceRecordText writes the same members by hand, so a member
// added, renamed or moved here must change there as well.
std::string DeviceRecordJSON(const RedisDeviceInfo &r)
{
    nlohmann::ordered_json j;
    j["DasIP"] = r.DasIP;
    j["DasPort"] = r.DasPort;
    j["LoginTime"] = r.LoginTime;
    j["LogoutTime"] = r.LogoutTime;
    j["DeviceID"] = r.DeviceID;
    j["DeviceIP"] = r.DeviceIP;
    j["AccessProtocol"] = r.AccessProtocol;
    j["UpdateTime"] = r.UpdateTime;
    j["DeviceStatus"] = r.DeviceStatus;
    j["channels"] = channels_json(r.Channels);
    return svc::utils::MarshalJSON(j, true);
}

// Appends keys and values directly to out. On false out may hold a partial or unsuitable text and
// must be thrown away, as login_command does by overwriting it.
bool DeviceRecordText(const RedisDeviceInfo &r, std::string &out)
{
    using svc::utils::AppendJSONString;
    // Appends a key fragment, which carries its own comma and colon, and then the quoted value. It
    // returns false as soon as the value cannot be written, and the chained tests below then stop.
    auto text = [&out](const char *key, const std::string &value) {
        out += key;
        return AppendJSONString(out, value);
    };
    out.clear();
    if (!text(R"({"DasIP":)", r.DasIP)) return false;
    out += R"(,"DasPort":)";
    out += std::to_string(r.DasPort);
    if (!text(R"(,"LoginTime":)", r.LoginTime) || !text(R"(,"LogoutTime":)", r.LogoutTime) ||
        !text(R"(,"DeviceID":)", r.DeviceID) || !text(R"(,"DeviceIP":)", r.DeviceIP) ||
        !text(R"(,"AccessProtocol":)", r.AccessProtocol))
        return false;
    out += R"(,"UpdateTime":)";
    out += std::to_string(r.UpdateTime);
    out += R"(,"DeviceStatus":)";
    out += std::to_string(r.DeviceStatus);
    out += R"(,"channels":)";
    if (r.Channels.empty()) out += "null";
    // The first element opens the list and later ones start with a comma. Channels 1 (state 0) and
    // 2 (state 1) give [{"channel_id":1,"channel_state":0},{"channel_id":2,"channel_state":1}];
    // the closing bracket follows only if there was an element.
    for (size_t k = 0; k < r.Channels.size(); ++k) {
        out += k == 0 ? R"([{"channel_id":)" : R"(,{"channel_id":)";
        out += std::to_string(r.Channels[k].channel_id);
        out += R"(,"channel_state":)";
        out += std::to_string(r.Channels[k].channel_state);
        out += '}';
    }
    if (!r.Channels.empty()) out += ']';
    // 0xE2 is the first UTF-8 byte of U+2028 and U+2029. Other characters share it, such as the
    // euro sign, and they also send the caller to DeviceRecordJSON; that costs time but does not
    // change the text.
    out += '}';
    // What the record's writer escapes beyond JSON's own escapes.
    return out.find_first_of("<>&\xE2") == std::string::npos;
}

namespace {

// The hash's own das_ip, das_port and times come from the configuration and the clock at this
// moment, not from r, whose values for them appear only inside the JSON. The empty logout_time
// clears the one left by an earlier logout.
std::vector<std::string> login_command(const RedisDeviceInfo &r)
{
    std::string json;
    if (!DeviceRecordText(r, json)) json = DeviceRecordJSON(r);
    std::string das_ip, das_port;
    {
        const config::ServiceConfig &c = config::GetConfig();
        std::shared_lock<std::shared_mutex> g(c.lock);
        das_ip = c.NetworkInfo.LanAddr;
        das_port = std::to_string(c.APIService.ListeningPort);
    }
    return {"HMSET", kDeviceKeyPrefix + r.DeviceID, "das_ip", das_ip, "das_port", das_port, "device_ip",
            r.DeviceIP, "device_status", std::to_string(r.DeviceStatus), "login_time", now_local(),
            "logout_time", "", "update_time", now_unix(), "access_protocol", r.AccessProtocol,
            "channels_info", json};
}

// Replaces the whole channels_info text, so the other record keys a login wrote there are gone
// afterwards. GetChannelInfo looks only at "channels" and so reads both shapes.
std::vector<std::string> channels_command(const std::string &deviceId, const RedisChannelInfo &info)
{
    nlohmann::ordered_json j;
    j["channels"] = channels_json(info.Channels);
    return {"HMSET", kDeviceKeyPrefix + deviceId, "channels_info", svc::utils::MarshalJSON(j, true)};
}

}  // namespace

Error redisClient::AddDevice(const RedisDeviceInfo &r)
{
    std::vector<RedisReply> replies;
    return call(r.DeviceID, {login_command(r)}, replies);
}

// The command, with its timestamps, is built now on the caller's thread, so the times are those of
// the request and r need not outlive the call.
void redisClient::QueueAddDevice(const RedisDeviceInfo &r, Done done)
{
    queue(r.DeviceID, login_command(r), std::move(done));
}

// out is touched only after every check has passed, and then only in the four members set at the
// end; the rest keep the caller's values.
Error redisClient::GetDeviceInfo(const std::string &deviceId, RedisDeviceInfo &out)
{
    std::vector<RedisReply> replies;
    Error err = call(deviceId,
                     {{"SELECT", "0"},
                      {"HMGET", kDeviceKeyPrefix + deviceId, "device_status", "access_protocol", "update_time"}},
                     replies);
    if (err.failed()) return err;
    if (replies.size() != 2) return Error::New("redis: reply missing");
    // Reply 0 answers SELECT; the values are in reply 1, in the order the fields were asked for.
    const RedisReply &r = replies[1];
    if (r.type != RedisReply::kArray || r.elements.size() != 3) return Error::New("len(values) != 3");
    for (size_t i = 0; i < 3; ++i) {
        // HMGET answers nil for each missing field, so a device with no hash ends here with
        // "values[0] nil" rather than as an offline device.
        if (r.elements[i].IsNil()) return svc::Errorf("values[%zu] nil", i);
        if (r.elements[i].type != RedisReply::kString) return svc::Errorf("values[%zu] isn't []byte type", i);
    }
    int64_t status = 0, update = 0;
    err = parse_int(r.elements[0].str, status);
    if (err.failed()) return err;
    err = parse_int(r.elements[2].str, update);
    if (err.failed()) return err;
    out.DeviceID = deviceId;
    out.DeviceStatus = status;
    out.AccessProtocol = r.elements[1].str;
    out.UpdateTime = update;
    return Error();
}

void redisClient::DeleteDevice(uint64_t tag, const std::vector<std::string> &ids)
{
    // Each device is a call of its own that waits for its reply, so the time taken grows with the
    // number of ids.
    for (const auto &id : ids) {
        std::vector<RedisReply> replies;
        Error err = call(id, {{"HMSET", kDeviceKeyPrefix + id, "device_status", "0", "logout_time", now_local()}},
                         replies);
        if (err.failed())
            svc::log::Warnf("%s tag:%llu,dev:%s delete fail:%s", "[redisClient]DeleteDevice", (unsigned long long)tag,
                            id.c_str(), err.c_str());
    }
}

// HMSET creates a hash that does not exist. After an update for an unknown device the hash has
// only update_time, and GetDeviceInfo still fails on the missing device_status.
Error redisClient::UpdateDevice(const std::string &deviceId)
{
    std::vector<RedisReply> replies;
    return call(deviceId, {{"HMSET", kDeviceKeyPrefix + deviceId, "update_time", now_unix()}}, replies);
}

void redisClient::QueueUpdateDevice(const std::string &deviceId, Done done)
{
    queue(deviceId, {"HMSET", kDeviceKeyPrefix + deviceId, "update_time", now_unix()}, std::move(done));
}

Error redisClient::GetChannelInfo(const std::string &deviceId, RedisChannelInfo &out)
{
    std::vector<RedisReply> replies;
    Error err = call(deviceId, {{"SELECT", "0"}, {"HMGET", kDeviceKeyPrefix + deviceId, "channels_info"}}, replies);
    if (err.failed()) return err;
    if (replies.size() != 2) return Error::New("redis: reply missing");
    const RedisReply &r = replies[1];
    if (r.type != RedisReply::kArray || r.elements.size() != 1) return Error::New("len(values) != 1");
    if (r.elements[0].IsNil()) return Error::New("values[0]==nil");
    if (r.elements[0].type != RedisReply::kString) return Error::New("values[0] isn't []byte type");
    const std::string &text = r.elements[0].str;
    // Filled apart from out, so a bad entry late in the list does not leave the caller with half
    // of it.
    RedisChannelInfo info;
    try {
        nlohmann::json j = nlohmann::json::parse(text);
        if (!j.is_object()) throw std::runtime_error("not an object");
        const nlohmann::json *list = svc::utils::FindMember(j, "channels");
        // A missing or null "channels" is an empty list and a success; any other value that is not
        // an array is refused.
        if (list && !list->is_null()) {
            if (!list->is_array()) throw std::runtime_error("channels is not a list");
            for (const auto &e : *list) {
                if (!e.is_object()) throw std::runtime_error("channel is not an object");
                global::ChannelIDStatusPair p;
                // Whole numbers as they were always read (5.0 included); not
                // one, or past 64 bits: the record is refused.
                for (auto [k, field] : {std::pair{"channel_id", &p.channel_id}, std::pair{"channel_state", &p.channel_state}})
                    if (const auto *v = svc::utils::FindMember(e, k);
                        v && !qorv::JsonToInt(*v, *field, qorv::IntegralFloats::Accepted))
                        throw std::runtime_error(std::string(k) + " is not an integer");
                info.Channels.push_back(p);
            }
        }
    } catch (const std::exception &e) {
        // Parse errors and the throws above both end here, and the refused text is logged in full.
        svc::log::Error("GetChannelInfo fail," + text);
        return svc::Errorf("json: %s", e.what());
    }
    out = std::move(info);
    return Error();
}

Error redisClient::SetChannelInfo(const std::string &deviceId, const RedisChannelInfo &info)
{
    std::vector<RedisReply> replies;
    return call(deviceId, {channels_command(deviceId, info)}, replies);
}

void redisClient::QueueSetChannelInfo(const std::string &deviceId, const RedisChannelInfo &info, Done done)
{
    queue(deviceId, channels_command(deviceId, info), std::move(done));
}

Error redisClient::ReportServerInfo(const std::string &key, ServerInfo s)
{
    // s is the caller's copy, so stamping it does not change the caller's record.
    s.update_time = now_local();
    nlohmann::ordered_json j;
    j["addr"] = s.addr;
    j["online_port"] = s.online_port;
    j["inner_online_ip"] = s.inner_online_ip;
    j["local_http_ip"] = s.local_http_ip;
    j["local_http_port"] = s.local_http_port;
    j["sip_server_id"] = s.sip_server_id;
    j["sip_server_domain"] = s.sip_server_domain;
    j["payload_device"] = s.payload_device;
    j["update_time"] = s.update_time;
    int64_t interval = 0;
    {
        const config::ServiceConfig &c = config::GetConfig();
        std::shared_lock<std::shared_mutex> g(c.lock);
        interval = c.GBOptionParam.ReportPayloadInterval;
    }
    // This key belongs to no device, so it needs no place in the pipeline's order and takes a
    // pooled connection directly.
    RedisConn conn = m_pool->Get();
    if (conn.Err().failed()) return Error::New("redis conn nil");
    Error err;
    // The record outlives one missed report and then expires: with an interval of 30 it lasts 60
    // seconds. The interval must be above 0, because SETEX refuses an expiry of 0.
    return conn.Do({"SETEX", key, std::to_string(2 * interval), svc::utils::MarshalJSON(j, true)});
}

Error NewRedisClient(std::unique_ptr<redisClient> &out)
{
    std::string host, password;
    int64_t port = 0;
    {
        // The settings are copied out so that the lock is gone before the connection is made,
        // which may take long.
        const config::ServiceConfig &c = config::GetConfig();
        std::shared_lock<std::shared_mutex> g(c.lock);
        host = c.RedisGBSIGNAL.Host;
        port = c.RedisGBSIGNAL.Port;
        password = c.RedisGBSIGNAL.Password;
    }
    auto pool = gb28181::gateway::ConnectRedis(host, port, password, kRedisKeptConnections);
    if (!pool) {
        Error err = Error::New("redis start failed");
        svc::log::Errorf("redis start fail:%s", err.c_str());
        return err;
    }
    out = std::make_unique<redisClient>(std::move(pool), kRedisWriters);
    svc::log::Info("redis start success");
    return Error();
}

// Without a pipeline each write was finished before its call returned, so the answer is true at
// once.
bool redisClient::FinishQueuedWrites(std::chrono::milliseconds within)
{
    return !m_pipe || m_pipe->StopWithin(within);
}

redisClient *GetRedisClient() { return g_client_ptr.load(std::memory_order_acquire); }

void SetRedisClient(std::unique_ptr<redisClient> client)
{
    static std::unique_ptr<redisClient> retired;
    // Keeps the replaced client alive for threads that loaded its pointer earlier. Installing A, B
    // and then C destroys A at the third call, and its destructor stops its pipeline first. Calls
    // must not overlap, as the two owning pointers are plain objects without a lock.
    retired = std::move(g_client);
    g_client = std::move(client);
    g_client_ptr.store(g_client.get(), std::memory_order_release);
}

}  // namespace gbsignal::client
