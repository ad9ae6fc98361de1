#include "gbsignal/service/framework/client/fleetreg_client.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <type_traits>

#include <strings.h>

#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "http_client/async_client.h"
#include "log/log.h"
#include "utils/bearer_cache.h"
#include "utils/encoding.h"
#include "utils/json_fields.h"
#include "utils/time_format.h"

namespace gbsignal::client {

using svc::Error;

namespace {
std::atomic<int> g_connect_s{3};
std::atomic<int> g_response_s{30};
std::unique_ptr<fleetregClient> g_fleetreg;

template <class T> void get(const nlohmann::json &obj, const char *name, T &out)
{
    const nlohmann::json *v = svc::utils::FindMember(obj, name);
    if (v && !v->is_null()) v->get_to(out);
}

std::string reply_text(int64_t code, const std::string &msg)
{
    return svc::Sprintf("{Code:%lld Msg:%s}", (long long)code, msg.c_str());
}
}  // namespace

bool OnlineAuthBody(const OnlineAuthParam &p, std::string &out)
{
    // Written straight, as ToJSON(p).dump() would write it: the check runs
    // for every registration.
    using svc::utils::AppendJSONString;
    out.clear();
    out += "{\"DeviceID\":";
    if (!AppendJSONString(out, p.DeviceID)) return false;
    out += ",\"sip_server_ip\":";
    if (!AppendJSONString(out, p.sip_server_ip)) return false;
    out += ",\"sip_server_port\":";
    out += std::to_string(p.sip_server_port);
    const std::pair<const char *, const std::string *> rest[] = {
        {",\"algorithm\":", &p.algorithm}, {",\"user_name\":", &p.user_name}, {",\"realm\":", &p.realm},
        {",\"uri\":", &p.uri},             {",\"nonce\":", &p.nonce},         {",\"response\":", &p.response},
        {",\"access_protocol\":", &p.access_protocol},
    };
    for (const auto &[key, value] : rest) {
        out += key;
        if (!AppendJSONString(out, *value)) return false;
    }
    const std::pair<const char *, const std::string *> asSent[] = {
        {",\"cnonce\":", &p.cnonce}, {",\"qop\":", &p.qop}, {",\"nc\":", &p.nc}};
    for (const auto &[key, value] : asSent) {
        if (value->empty()) continue;
        out += key;
        if (!AppendJSONString(out, *value)) return false;
    }
    out += '}';
    return true;
}

namespace {
struct ReplyScanner {
    std::string_view s;
    size_t i = 0;
    void blanks()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    bool take(std::string_view word)
    {
        blanks();
        if (s.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    }
    // An integer without fraction or exponent, as JSON writes one (no
    // leading zeros), of at most 18 digits.
    bool integer(int64_t &out)
    {
        blanks();
        bool neg = i < s.size() && s[i] == '-';
        if (neg) ++i;
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        size_t n = i - start;
        if (n == 0 || n > 18 || (n > 1 && s[start] == '0')) return false;
        int64_t v = 0;
        for (size_t k = start; k < i; ++k) v = v * 10 + (s[k] - '0');
        if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return false;
        out = neg ? -v : v;
        return true;
    }
    // A string of printable ASCII without escapes.
    bool text(std::string_view &out)
    {
        blanks();
        if (i >= s.size() || s[i] != '"') return false;
        size_t start = ++i;
        while (i < s.size() && s[i] != '"') {
            unsigned char c = (unsigned char)s[i];
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
            ++i;
        }
        if (i >= s.size()) return false;
        out = s.substr(start, i - start);
        ++i;
        return true;
    }
    bool text(std::string &out)
    {
        std::string_view v;
        if (!text(v)) return false;
        out.assign(v);
        return true;
    }
    bool at(char c)
    {
        blanks();
        return i < s.size() && s[i] == c;
    }
    bool boolean(bool &out)
    {
        if (take("true")) out = true;
        else if (take("false")) out = false;
        else return false;
        return true;
    }
    // A member's value that nothing reads: a plain text, integer,
    // true/false or null.
    bool scalar()
    {
        std::string_view t;
        int64_t n;
        bool b;
        if (at('"')) return text(t);
        return take("null") || boolean(b) || integer(n);
    }
    // `{` members `}`: `member(name)` reads each member's value (after its
    // colon) and says whether it could.  Each of `known` may be named once
    // and only exactly (the tree's look-up would also take another spelling
    // of its letters); every other name is a scalar's.
    template <class Member> bool object(std::initializer_list<std::string_view> known, Member member)
    {
        if (!take("{")) return false;
        if (take("}")) return true;
        uint32_t seen = 0;
        do {
            std::string_view name;
            if (!text(name) || !take(":")) return false;
            uint32_t bit = 1;
            bool ours = false;
            for (std::string_view k : known) {
                if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
                    if (k != name || (seen & bit)) return false;
                    seen |= bit;
                    ours = true;
                    break;
                }
                bit <<= 1;
            }
            if (!(ours ? member(name) : scalar())) return false;
        } while (take(","));
        return take("}");
    }
    // A value of a known member; null keeps the default, as the tree's
    // reading does.
    template <class T> bool value(T &out)
    {
        if (take("null")) return true;
        if constexpr (std::is_same_v<T, std::string>) return text(out);
        else if constexpr (std::is_same_v<T, bool>) return boolean(out);
        else return integer(out);
    }
    bool end()
    {
        blanks();
        return i == s.size();
    }
};
}  // namespace

bool ReadOnlineAuthReply(std::string_view body, fleetregOnlineAuthResp &out)
{
    ReplyScanner r{body};
    int64_t c = 0;
    std::string m;
    if (!r.take("{") || !r.take("\"code\"") || !r.take(":") || !r.integer(c) || !r.take(",") || !r.take("\"msg\"") ||
        !r.take(":") || !r.text(m))
        return false;
    if (r.take(",") && !(r.take("\"data\"") && r.take(":") && r.take("null"))) return false;
    if (!r.take("}")) return false;
    r.blanks();
    if (r.i != body.size()) return false;
    out.code = c;
    out.msg = std::move(m);
    return true;
}

nlohmann::ordered_json ToJSON(const OnlineAuthParam &p)
{
    nlohmann::ordered_json j;
    j["DeviceID"] = p.DeviceID;
    j["sip_server_ip"] = p.sip_server_ip;
    j["sip_server_port"] = p.sip_server_port;
    j["algorithm"] = p.algorithm;
    j["user_name"] = p.user_name;
    j["realm"] = p.realm;
    j["uri"] = p.uri;
    j["nonce"] = p.nonce;
    j["response"] = p.response;
    j["access_protocol"] = p.access_protocol;
    if (!p.cnonce.empty()) j["cnonce"] = p.cnonce;
    if (!p.qop.empty()) j["qop"] = p.qop;
    if (!p.nc.empty()) j["nc"] = p.nc;
    return j;
}

void SetHttpTimeoutsForTest(int connectSeconds, int responseSeconds)
{
    g_connect_s = connectSeconds;
    g_response_s = responseSeconds;
}

Error addAuthorization(svc::utils::HeaderMap &headers)
{
    // One token for every call while it has half its lifetime left (and
    // the key and lifetime stay).
    static svc::utils::BearerCache bearer("gbsignal");
    const svc::config::JWTKeyConfig &keys = config::GetConfig().JWTKeyInterface;
    std::string header;
    Error err = bearer.Header(keys, keys.Expire.load(), header);
    if (err.failed()) return err;
    headers["Authorization"] = std::move(header);
    return Error();
}

namespace {

// The registry is asked on kept connections instead of a new one per
// check (a registration storm would otherwise cost the registry a TCP and
// HTTP set-up per device).  Copies of this client share its connections.
// As many stay open as calls run at once in a storm (the set-up workers'
// settings beside the registrations' checks): a connection handed back to
// a full pool is closed, and the next call opens one again.
// Both calls only read in the registry (a digest check, a device's
// settings), so the one case in which the client sends a request twice, a
// kept connection that the registry closed before it answered, is safe.
const svc::utils::HTTPClient &keptClient() { return svc::utils::SharedKeptClient(); }

// Sends `text`, a request body already written; `reply` gets the body of
// a 200 reply.
// `status`, when given, gets the answer's HTTP status (0: no answer).
Error requestReply(const std::string &method, const std::string &url, std::string &text, std::string *reply,
                   bool keep, int *status = nullptr)
{
    if (status) *status = 0;
    svc::utils::HeaderMap headers;
    Error err = addAuthorization(headers);
    if (err.failed()) {
        svc::log::Errorf("%s request header add authorization failed. err:%s", "[DoHttpRequest]", err.c_str());
        return err;
    }
    headers["Content-Type"] = "application/json";
    svc::utils::HTTPClient http = keep ? keptClient() : svc::utils::HTTPClient();
    http.SetConnectTimeout(g_connect_s.load());
    http.SetResponseTimeout(g_response_s.load());
    svc::utils::HTTPResult r = http.Do(method, url, &headers, &text);
    if (r.err.failed()) {
        svc::log::Errorf("%s http request failed, err: %s", "[DoHttpRequest]", r.err.c_str());
        return r.err;
    }
    if (status) *status = r.status;
    if (r.status != 200) {
        svc::log::Errorf("%s http request state code: %d, body:%s", "[DoHttpRequest]", r.status,
                         r.body.substr(0, 512).c_str());
        return svc::Errorf("http status %d", r.status);
    }
    if (reply) *reply = std::move(r.body);
    return Error();
}

// A reply's body as a JSON object.
Error parseReply(const std::string &body, nlohmann::json *reply)
{
    try {
        if (body.empty()) throw std::runtime_error("empty reply");
        *reply = nlohmann::json::parse(body);
        if (!reply->is_object()) throw std::runtime_error("reply is not an object");
    } catch (const std::exception &e) {
        svc::log::Errorf("%s json unmarshal resp failed, err:%s", "[DoHttpRequest]", e.what());
        return svc::Errorf("json: %s", e.what());
    }
    return Error();
}

Error requestText(const std::string &method, const std::string &url, std::string &text, nlohmann::json *reply,
                  bool keep)
{
    std::string body;
    Error err = requestReply(method, url, text, reply ? &body : nullptr, keep);
    if (err.failed() || !reply) return err;
    return parseReply(body, reply);
}

}  // namespace

Error ReadOnlineAuthReplyTree(const std::string &body, fleetregOnlineAuthResp &out)
{
    nlohmann::json j;
    Error err = parseReply(body, &j);
    if (err.failed()) return err;
    try {
        get(j, "code", out.code);
        get(j, "msg", out.msg);
    } catch (const std::exception &e) {
        return Error::New(e.what());
    }
    return Error();
}

namespace {

// A request body's text from its tree.
Error dumpBody(const nlohmann::ordered_json &body, std::string &text)
{
    try {
        text = body.dump();
    } catch (const std::exception &e) {
        svc::log::Errorf("%s req json marshal failed, err:%s", "[DoHttpRequest]", e.what());
        return svc::Errorf("json: %s", e.what());
    }
    return Error();
}

Error request(const std::string &method, const std::string &url, const nlohmann::ordered_json &body,
              nlohmann::json *reply, bool keep)
{
    std::string text;
    Error err = dumpBody(body, text);
    if (err.failed()) return err;
    return requestText(method, url, text, reply, keep);
}

}  // namespace

Error DoHttpRequest(const std::string &method, const std::string &url, const nlohmann::ordered_json &body,
                    nlohmann::json *reply)
{
    return request(method, url, body, reply, false);
}

std::string FleetregBaseURL()
{
    const config::ServiceConfig &c = config::GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    return std::string(c.APIService.CertPath.empty() ? "http" : "https") + "://" + c.FLEETREGAddr;
}

std::string AlertdeskReportURL()
{
    const config::ServiceConfig &c = config::GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    const bool plain = c.Local() && c.APIService.CertPath.empty();
    return std::string(plain ? "http" : "https") + "://" + c.ALERTDESKAddr + "/v1/paas/alertdesk/alarm/report";
}

namespace {

std::string onlineAuthURL(const OnlineAuthParam &param)
{
    return FleetregBaseURL() + "/v1/paas/fleetreg/auth/" + svc::utils::PathEscape(param.DeviceID);
}

// The check's body; text that is not UTF-8 takes the JSON library's path,
// which refuses it with its own words.
Error onlineAuthBody(const OnlineAuthParam &param, std::string &body)
{
    if (OnlineAuthBody(param, body)) return Error();
    return dumpBody(ToJSON(param), body);
}

// The verdict on the registry's answer.  `status`: the answer's HTTP
// status (0: no answer, -1: not sent).
AuthVerdict judgeOnlineAuth(uint64_t tag, Error err, int status, const std::string &reply)
{
    fleetregOnlineAuthResp r;
    // The registry's usual reply is read as it stands; any other goes
    // through the JSON tree, with the tree's errors.
    if (err.ok() && !ReadOnlineAuthReply(reply, r)) err = ReadOnlineAuthReplyTree(reply, r);
    if (err.failed()) {
        svc::log::Errorf("%s tag:%llu,request FLEETREG fail:%s", "[OnlineAuth]", (unsigned long long)tag, err.c_str());
        // No answer, or a server's failure: the registry could not judge.
        return status == 0 || status >= 500 ? AuthVerdict::Unavailable : AuthVerdict::Refused;
    }
    if (r.code == 1000) return AuthVerdict::Accepted;
    svc::log::Warnf("%s tag:%llu, FLEETREG respond fail:%s", "[OnlineAuth]", (unsigned long long)tag,
                    reply_text(r.code, r.msg).c_str());
    return r.code == kRegistryDatabaseFailed ? AuthVerdict::Unavailable : AuthVerdict::Refused;
}

// The digest checks' client: a registration storm asks the registry
// thousands of times a second, and no thread waits on its answers.  Kept
// for the process's life (it serves until exit).
svc::http_client::AsyncClient &authClient()
{
    static auto *c = [] {
        svc::http_client::AsyncOptions o;
        o.connections = 32;
        o.connectTimeoutMs = g_connect_s.load() * 1000;
        o.responseTimeoutMs = 30000;
        o.name = "gb-registry";
        return new svc::http_client::AsyncClient(o);
    }();
    return *c;
}

}  // namespace

AuthVerdict fleetregClient::OnlineAuthVerdict(uint64_t tag, const OnlineAuthParam &param)
{
    const std::string url = onlineAuthURL(param);
    std::string body, reply;
    int status = -1;  // -1: not sent (the device's fields cannot be sent)
    Error err = onlineAuthBody(param, body);
    if (err.ok()) err = requestReply("POST", url, body, &reply, true, &status);
    return judgeOnlineAuth(tag, err, status, reply);
}

void fleetregClient::OnlineAuthVerdictThen(uint64_t tag, const OnlineAuthParam &param,
                                           std::function<void(AuthVerdict)> done)
{
    std::string body;
    svc::utils::HeaderMap signed_;
    Error err = onlineAuthBody(param, body);
    if (err.ok()) {
        err = addAuthorization(signed_);
        if (err.failed())
            svc::log::Errorf("%s request header add authorization failed. err:%s", "[DoHttpRequest]", err.c_str());
    }
    if (err.failed()) {
        done(judgeOnlineAuth(tag, err, -1, std::string()));
        return;
    }
    svc::http_client::AsyncClient::Headers headers{{"Authorization", std::move(signed_["Authorization"])}};
    authClient().Send(
        "POST", onlineAuthURL(param), headers, std::move(body),
        [tag, done = std::move(done)](svc::http_client::AsyncResult &&r) {
            Error e = r.err;
            if (e.failed()) {
                svc::log::Errorf("%s http request failed, err: %s", "[DoHttpRequest]", e.c_str());
            } else if (r.status != 200) {
                svc::log::Errorf("%s http request state code: %d, body:%s", "[DoHttpRequest]", r.status,
                                 r.body.substr(0, 512).c_str());
                e = svc::Errorf("http status %d", r.status);
            }
            done(judgeOnlineAuth(tag, e, r.err.failed() ? 0 : r.status, r.body));
        },
        g_response_s.load() * 1000);
}

bool fleetregClient::OnlineAuth(uint64_t tag, const OnlineAuthParam &param)
{
    return OnlineAuthVerdict(tag, param) == AuthVerdict::Accepted;
}

bool ReadGBDeviceInfoReply(std::string_view body, GetGBDeviceInfoResp &out)
{
    ReplyScanner r{body};
    GetGBDeviceInfoResp g;
    auto &d = g.data;
    auto channel = [&r, &d] {
        GBChannelPair p;
        if (!r.object({"channel_index", "channel_id"}, [&](std::string_view k) {
                return k == "channel_index" ? r.value(p.channel_index) : r.value(p.channel_id);
            }))
            return false;
        d.channels.push_back(std::move(p));
        return true;
    };
    auto channels = [&r, &channel] {
        if (r.take("null")) return true;
        if (!r.take("[")) return false;
        if (r.take("]")) return true;
        do {
            if (!channel()) return false;
        } while (r.take(","));
        return r.take("]");
    };
    auto data = [&r, &d, &channels] {
        if (r.take("null")) return true;
        return r.object({"sip_server_id", "sip_server_domain", "sip_server_ip", "sip_server_port",
                         "stream_transport_mode", "enable_auth", "channels"},
                        [&](std::string_view k) {
                            if (k == "sip_server_id") return r.value(d.sip_server_id);
                            if (k == "sip_server_domain") return r.value(d.sip_server_domain);
                            if (k == "sip_server_ip") return r.value(d.sip_server_ip);
                            if (k == "sip_server_port") return r.value(d.sip_server_port);
                            if (k == "stream_transport_mode") return r.value(d.stream_transport_mode);
                            if (k == "enable_auth") return r.value(d.enable_auth);
                            return channels();
                        });
    };
    bool ok = r.object({"code", "msg", "data"}, [&](std::string_view k) {
        if (k == "code") return r.value(g.code);
        if (k == "msg") return r.value(g.msg);
        return data();
    });
    if (!ok || !r.end()) return false;
    out = std::move(g);
    return true;
}

Error ReadGBDeviceInfoReplyTree(const std::string &body, GetGBDeviceInfoResp &out)
{
    nlohmann::json j;
    Error err = parseReply(body, &j);
    GetGBDeviceInfoResp r;
    if (err.ok()) {
        try {
            get(j, "code", r.code);
            get(j, "msg", r.msg);
            const nlohmann::json *d = svc::utils::FindMember(j, "data");
            if (d && !d->is_null()) {
                if (!d->is_object()) throw std::runtime_error("data is not an object");
                get(*d, "sip_server_id", r.data.sip_server_id);
                get(*d, "sip_server_domain", r.data.sip_server_domain);
                get(*d, "sip_server_ip", r.data.sip_server_ip);
                get(*d, "sip_server_port", r.data.sip_server_port);
                get(*d, "stream_transport_mode", r.data.stream_transport_mode);
                get(*d, "enable_auth", r.data.enable_auth);
                const nlohmann::json *ch = svc::utils::FindMember(*d, "channels");
                if (ch && !ch->is_null()) {
                    if (!ch->is_array()) throw std::runtime_error("channels is not a list");
                    for (const auto &e : *ch) {
                        GBChannelPair p;
                        get(e, "channel_index", p.channel_index);
                        get(e, "channel_id", p.channel_id);
                        r.data.channels.push_back(p);
                    }
                }
            }
        } catch (const std::exception &e) {
            err = svc::Errorf("json: %s", e.what());
        }
    }
    if (err.ok()) out = std::move(r);
    return err;
}

Error fleetregClient::GetGBDeviceInfo(uint64_t tag, const std::string &deviceId, GetGBDeviceInfoResp &out)
{
    // The request's body is JSON's null.
    std::string body = "null", reply;
    Error err = requestReply(
        "POST", FleetregBaseURL() + "/v1/paas/fleetreg/device/get_device_info/" + svc::utils::PathEscape(deviceId),
        body, &reply, true);
    GetGBDeviceInfoResp r;
    // The registry's reply is read as it stands where its values are plain;
    // any other through the JSON tree, with the tree's errors.
    if (err.ok() && !ReadGBDeviceInfoReply(reply, r)) err = ReadGBDeviceInfoReplyTree(reply, r);
    if (err.failed()) {
        svc::log::Errorf("%s tag:%llu,request FLEETREG fail:%s", "[GetGBDeviceInfo]", (unsigned long long)tag,
                         err.c_str());
        return err;
    }
    if (r.code != 1000) {
        svc::log::Errorf("%s tag:%llu,FLEETREG respond fail:%s", "[GetGBDeviceInfo]", (unsigned long long)tag,
                         reply_text(r.code, r.msg).c_str());
        return svc::Errorf("FLEETREG:code:%lld,msg:%s", (long long)r.code, r.msg.c_str());
    }
    out = std::move(r);
    return Error();
}

fleetregClient *GetFleetregClient() { return g_fleetreg.get(); }

Error Start()
{
    std::unique_ptr<mqSender> mq;
    Error err = NewMqSender(mq);
    if (err.failed()) return err;
    SetMqSender(std::move(mq));
    std::unique_ptr<redisClient> redis;
    err = NewRedisClient(redis);
    if (err.failed()) return err;
    SetRedisClient(std::move(redis));
    if (!g_fleetreg) g_fleetreg = std::make_unique<fleetregClient>();
    return Error();
}

}  // namespace gbsignal::client
