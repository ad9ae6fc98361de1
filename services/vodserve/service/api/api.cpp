#include "service/api/api.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <cctype>
#include <mutex>
#include <vector>

#include "api/json_body.h"
#include "api/response.h"
#include "config/config.h"
#include "database/redis_pool.h"
#include "jsonint/json_int.h"
#include "log/log.h"
#include "mq/mq_sender.h"
#include "service/common/play_token/play_token.h"
#include "service/recording_queryer/recording_queryer.h"
#include "service/url_token_cache/url_token_cache.h"
#include "utils/time_format.h"
#include "utils/tls_loader.h"
#include "utils/vod_time.h"

namespace vodserve::api {

using svc::Error;
using svc::api::writeResponse;
using svc::api::writeResponseError;
using json = nlohmann::ordered_json;

namespace {

std::mutex g_mu;
KeyFrameSource g_keyFrames;
std::shared_ptr<svc::database::RedisPool> g_registerCenter;
DisconnectPublisher g_disconnect;

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

bool inner(const std::string &networkType)
{
    const std::string n = upper(networkType);
    return n == "LAN" || n == "CLAN";
}

// Bearer check and body read; false when the reply is already written.
bool populate(const char *tag, const httplib::Request &req, httplib::Response &res, nlohmann::json &body)
{
    const auto keys = config::GetConfig().JWTKeyInterface.Snapshot();
    Error err = svc::api::doVerifyAuthrization(req, keys.KeyCurrent);
    if (err.failed()) {
        svc::log::Warnf("%s failed, doVerifyAuthrization by new failed, %s", tag, err.c_str());
        err = svc::api::doVerifyAuthrization(req, keys.KeyOld);
        if (err.failed()) {
            svc::log::Warnf("%s failed, doVerifyAuthrization by old failed, %s", tag, err.c_str());
            res.status = 401;
            res.body.clear();
            return false;
        }
    }
    svc::log::Info("populateModelFromRequest", req.method, req.path);
    err = svc::api::ParseBodyObject(req.body, body);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        res.status = 422;
        res.body.clear();
        return false;
    }
    return true;
}

void unprocessable(const char *tag, httplib::Response &res, const Error &err)
{
    svc::log::Warnf("%s failed, %s", tag, err.c_str());
    res.status = 422;
    res.body.clear();
}

// Registers a short token with its request; false after answering 1006.
bool registerShort(const char *tag, httplib::Response &res, bool isShort, const std::string &label, int64_t index,
                   const std::string &token, const params::URLRequestParams &p)
{
    if (!isShort) return true;
    Error err = url_token_cache::GetURLTokenCache().AddToken(label, index, token, p);
    if (err.failed()) {
        svc::log::Warnf("%s AddToken failed, %s, %s", tag, label.c_str(), err.c_str());
        writeResponseError(res, svc::api::ErrServerInternal);
        return false;
    }
    return true;
}

std::string tolmHost(const config::Settings &s, const std::string &networkType)
{
    return inner(networkType) ? s.TolmService.LanAddr : s.TolmService.ExternalIP;
}

bool servedProtocol(const std::string &protocol)
{
    const std::string p = upper(protocol);
    return p != "WSS" && p != "WS" && p != "HLS";
}

// Answers a failed URL with the code createPlayURL chose.
void urlFailure(httplib::Response &res, int code)
{
    writeResponseError(res, code == 1006 ? svc::api::ErrServerInternal : svc::api::ErrIllegalParameters);
}

// The play token of one channel's request and the URL that carries it;
// false once the failure is logged and answered.
template <typename Channel>
bool playURL(const char *tag, httplib::Response &res, const std::string &who, const Channel &r,
             const params::URLRequestParams &p, std::string &token, std::string &url, bool &isShort)
{
    if (Error err = createPlayToken(r.NetworkType, p, token, isShort); err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, who.c_str(), err.c_str());
        writeResponseError(res, svc::api::ErrServerInternal);
        return false;
    }
    int urlCode = 0;
    if (Error err = createPlayURL(r.DeviceID, std::to_string(r.ChannelID), token, r.Protocol, r.NetworkType, url,
                                  urlCode);
        err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, who.c_str(), err.c_str());
        urlFailure(res, urlCode);
        return false;
    }
    return true;
}

// The answer of a request whose only datum is its play URL.
template <typename Channel>
void answerURL(const char *tag, httplib::Response &res, bool isShort, const Channel &r, const std::string &token,
               const params::URLRequestParams &p, const std::string &url)
{
    if (!registerShort(tag, res, isShort, r.DeviceID, r.ChannelID, token, p)) return;
    json data;
    data["url"] = url;
    writeResponse(res, svc::api::ErrSuccess, data);
}

void handleByTime(const httplib::Request &req, httplib::Response &res)
{
    const char *tag = "[api] handleGetVodURLByTime";
    nlohmann::json body;
    if (!populate(tag, req, res, body)) return;
    params::URLRequestParamsByTime r;
    if (Error err = params::FromJSON(body, r); err.failed()) return unprocessable(tag, res, err);
    const std::string who = r.DeviceID + "-" + std::to_string(r.ChannelID);
    if (r.DeviceID.empty() || r.StartTime.empty() || r.EndTime.empty()) {
        svc::log::Warnf("%s failed, %s, illegal parameters", tag, who.c_str());
        return writeResponseError(res, svc::api::ErrIllegalParameters);
    }
    std::string start, end;
    if (!utils::Convert14DigitsToDateTime(r.StartTime, start)) {
        svc::log::Warnf("%s failed, %s, start_time %s", tag, who.c_str(), r.StartTime.c_str());
        return writeResponseError(res, svc::api::ErrIllegalParameters);
    }
    if (!utils::Convert14DigitsToDateTime(r.EndTime, end)) {
        svc::log::Warnf("%s failed, %s, end_time %s", tag, who.c_str(), r.EndTime.c_str());
        return writeResponseError(res, svc::api::ErrIllegalParameters);
    }
    r.StartTime = start;
    r.EndTime = end;
    params::URLRequestParams p;
    p.PlayType = "time";
    p.TimeParams = r;
    std::string token, url;
    bool isShort = false;
    if (!playURL(tag, res, who, r, p, token, url, isShort)) return;
    int64_t total = 0;
    if (Error err = recording_queryer::GetRecordingQueryer().QueryRecordingsV2WithEnableUpdateUnfinishedRecording(
            r.DeviceID, std::to_string(r.ChannelID), start, end, r.RecordType, total);
        err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, who.c_str(), err.c_str());
        return writeResponseError(res, svc::api::ErrServerInternal);
    }
    if (!registerShort(tag, res, isShort, r.DeviceID, r.ChannelID, token, p)) return;
    json data;
    data["url"] = url;
    data["total"] = total;
    writeResponse(res, svc::api::ErrSuccess, data);
}

void handleByFile(const httplib::Request &req, httplib::Response &res)
{
    const char *tag = "[api] handleGetVodURLByFile";
    nlohmann::json body;
    if (!populate(tag, req, res, body)) return;
    params::URLRequestParamsByFile r;
    if (Error err = params::FromJSON(body, r); err.failed()) return unprocessable(tag, res, err);
    const std::string who = r.DeviceID + "-" + std::to_string(r.ChannelID);
    if (r.DeviceID.empty() || r.FileName.empty()) {
        svc::log::Warnf("%s failed, %s, illegal parameters", tag, who.c_str());
        return writeResponseError(res, svc::api::ErrIllegalParameters);
    }
    params::URLRequestParams p;
    p.PlayType = "file";
    p.FileParams = r;
    std::string token, url;
    bool isShort = false;
    if (!playURL(tag, res, who, r, p, token, url, isShort)) return;
    answerURL(tag, res, isShort, r, token, p, url);
}

void handleByStartTime(const httplib::Request &req, httplib::Response &res)
{
    const char *tag = "[api] handleGetVodURLByStartTime";
    nlohmann::json body;
    if (!populate(tag, req, res, body)) return;
    params::URLRequestParamsByTime r;
    if (Error err = params::FromJSON(body, r); err.failed()) return unprocessable(tag, res, err);
    const std::string who = r.DeviceID + "-" + std::to_string(r.ChannelID);
    std::string start;
    if (r.DeviceID.empty() || r.StartTime.empty() || !utils::Convert14DigitsToDateTime(r.StartTime, start)) {
        svc::log::Warnf("%s failed, %s, start_time %s", tag, who.c_str(), r.StartTime.c_str());
        return writeResponseError(res, svc::api::ErrIllegalParameters);
    }
    std::string end;
    if (Error err = calcEndTimeByStartTime(r.DeviceID, std::to_string(r.ChannelID), start, r.RecordType, end);
        err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, who.c_str(), err.c_str());
        return writeResponseError(res, svc::api::ErrServerInternal);
    }
    r.StartTime = start;
    r.EndTime = end;
    params::URLRequestParams p;
    p.PlayType = "time";
    p.TimeParams = r;
    std::string token, url;
    bool isShort = false;
    if (!playURL(tag, res, who, r, p, token, url, isShort)) return;
    answerURL(tag, res, isShort, r, token, p, url);
}

void handleSplice(const httplib::Request &req, httplib::Response &res)
{
    const char *tag = "[api] handleSpliceGetPlayUrl";
    nlohmann::json body;
    if (!populate(tag, req, res, body)) return;
    params::URLRequestParamsByFile f;
    std::string taskID;
    {
        svc::api::JsonFields jf{body};
        jf.Str("task_id", taskID);
        jf.Str("protocol", f.Protocol);
        jf.Str("network_type", f.NetworkType);
        jf.Int("url_expire_seconds", f.URLExpireSeconds);
        jf.Bool("url_once", f.URLOnce);
        jf.Str("url_token", f.URLToken);
        jf.Bool("need_create_url", f.NeedCreateURL);
        if (jf.err.failed()) return unprocessable(tag, res, jf.err);
    }
    if (taskID.empty()) {
        svc::log::Warnf("%s failed, empty task_id", tag);
        return writeResponseError(res, svc::api::ErrIllegalParameters);
    }
    recording_queryer::QuerySpliceTaskStatusResp st;
    if (Error err = recording_queryer::GetRecordingQueryer().QuerySpliceTaskStatus(taskID, st); err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, taskID.c_str(), err.c_str());
        return writeResponseError(res, svc::api::ErrServerInternal);
    }
    json data;
    if (st.Code != 1000) {
        data["task_status"] = 0;
        data["url"] = "";
        svc::api::errorCode code{200, static_cast<int>(st.Code), st.Msg};
        return writeResponse(res, code, data);
    }
    data["task_status"] = st.TaskStatus;
    data["url"] = "";
    if (st.TaskStatus != 3) return writeResponse(res, svc::api::ErrSuccess, data);
    // A splice task plays from this process's Tolm listener whatever the
    // protocol, HLS included; only the websocket words name nothing.
    if (upper(f.Protocol) == "WS" || upper(f.Protocol) == "WSS") {
        svc::log::Warnf("%s failed, %s, protocol %s not served", tag, taskID.c_str(), f.Protocol.c_str());
        return writeResponseError(res, svc::api::ErrIllegalParameters);
    }
    f.DeviceID = taskID;
    f.ChannelID = 0;
    f.FileName = "splice";
    params::URLRequestParams p;
    p.PlayType = "file";
    p.FileParams = f;
    std::string token;
    bool isShort = false;
    if (Error err = createPlayToken(f.NetworkType, p, token, isShort); err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, taskID.c_str(), err.c_str());
        return writeResponseError(res, svc::api::ErrServerInternal);
    }
    const config::Settings s = config::Snapshot();
    const std::string url = svc::Sprintf("tolm://%s:%lld/vod/%s?token=%s", tolmHost(s, f.NetworkType).c_str(),
                                         static_cast<long long>(s.TolmService.ListeningPort), taskID.c_str(),
                                         token.c_str());
    if (!registerShort(tag, res, isShort, taskID, 0, token, p)) return;
    data["url"] = url;
    writeResponse(res, svc::api::ErrSuccess, data);
}

void handleDisconnect(const httplib::Request &req, httplib::Response &res)
{
    const char *tag = "[api] handleDisconnect";
    nlohmann::json body;
    if (!populate(tag, req, res, body)) return;
    svc::api::JsonFields jf{body};
    const nlohmann::json *list = jf.List("channels", 1000);
    if (jf.err.failed()) return unprocessable(tag, res, jf.err);
    if (!list || list->empty()) return writeResponse(res, svc::api::ErrSuccess, json::object());
    json channels = json::array();
    for (const auto &e : *list) {
        if (!e.is_object()) return unprocessable(tag, res, Error::New("json: a channel is not an object"));
        std::string device, user;
        int64_t channel = 0;
        svc::api::JsonFields cf{e};
        cf.Str("device_id", device);
        cf.Int("channel_id", channel);
        cf.Str("user_id", user);
        if (cf.err.failed()) return unprocessable(tag, res, cf.err);
        json c;
        c["device_id"] = device;
        c["channel_id"] = std::to_string(channel);
        c["user_id"] = user;
        channels.push_back(c);
    }
    json data;
    data["channels"] = channels;
    DisconnectPublisher pub;
    {
        std::lock_guard<std::mutex> g(g_mu);
        pub = g_disconnect;
    }
    // Without a broker connection the order would be lost: say so.
    Error err = pub ? pub(data) : Error::New("no message broker connected");
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        return writeResponseError(res, svc::api::ErrServerInternal);
    }
    writeResponse(res, svc::api::ErrSuccess, json::object());
}

void handleKeyFrame(const httplib::Request &req, httplib::Response &res, bool tls)
{
    const char *tag = "[api] handleDownloadKeyFrame";
    nlohmann::json body;
    if (!populate(tag, req, res, body)) return;
    std::string device, frameTime, when;
    int64_t channel = 0;
    svc::api::JsonFields jf{body};
    jf.Str("device_id", device);
    jf.Int("channel_id", channel);
    jf.Str("frame_time", frameTime);
    if (jf.err.failed()) return unprocessable(tag, res, jf.err);
    if (!utils::Convert14DigitsToDateTime(frameTime, when))
        return unprocessable(tag, res, svc::Errorf("invalid frame_time %s", frameTime.c_str()));
    KeyFrameSource src;
    {
        std::lock_guard<std::mutex> g(g_mu);
        src = g_keyFrames;
    }
    KeyFrame kf;
    const std::string logName = device + "-" + std::to_string(channel) + "-" + frameTime;
    Error err = src ? src(logName, device, std::to_string(channel), when, kf) : Error::New("no key-frame reader");
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, logName.c_str(), err.c_str());
        res.status = 500;
        return;
    }
    if (!kf.found) {
        svc::log::Warnf("%s failed, %s, %s", tag, logName.c_str(), "frame not found");
        res.status = 404;
        return;
    }
    if (kf.password && !tls) {
        // The media key opens every frame of the recording: it never goes
        // out in clear.  Over plain HTTP the caller learns only that the
        // frame is encrypted.
        res.set_header("X_encrypt_enable", "true");
    } else if (kf.password) {
        const nlohmann::json &pw = *kf.password;
        auto text = [&](const char *k) {
            auto it = pw.find(k);
            if (it == pw.end() || it->is_null()) return std::string();
            return it->is_string() ? it->get<std::string>() : it->dump();
        };
        res.set_header("X_encrypt_enable", "true");
        res.set_header("X_encrypt_key", text("encrypted_key"));
        res.set_header("X_encrypt_iv", text("iv"));
        res.set_header("X_encrypt_iframe_len", text("iframe_len"));
    } else {
        res.set_header("X_encrypt_enable", "false");
    }
    // Frame bytes are no JSON: they go out as what they are.
    res.status = 200;
    res.set_content(kf.bytes, "application/octet-stream");
}

template <void (*H)(const httplib::Request &, httplib::Response &)>
void route(svc::api::HTTPServer &s, const char *path)
{
    s.Handle("POST", path, [](const httplib::Request &q, httplib::Response &r, const svc::api::PathVars &) { H(q, r); });
}

std::vector<std::unique_ptr<svc::api::HTTPServer>> &servers()
{
    static auto *v = new std::vector<std::unique_ptr<svc::api::HTTPServer>>();
    return *v;
}

void startApiService(const std::string &ip, int64_t port)
{
    const config::Settings s = config::Snapshot();
    const std::string addr = ip + ":" + std::to_string(port);
    const bool tls = addr.rfind("127.", 0) != 0 && !s.APIService.CertPath.empty();
    auto server = std::make_unique<svc::api::HTTPServer>(ServerOptions(tls));
    RegisterRoutes(*server, tls);
    if (tls) {
        svc::log::Plain("starHttpsServer", "CertPath", s.APIService.CertPath, "KeyPath", s.APIService.KeyPath);
        svc::utils::TLSCertificate cert;
        Error err = svc::utils::TLSCertificateLoader().LoadFromPemFile(s.APIService.CertPath, s.APIService.KeyPath,
                                                                       s.APIService.KeyPassword, cert);
        if (err.failed()) svc::log::PlainFatal("starHttpsServer certloader.LoadFromPemFile ", err);
        err = server->UseTLS(cert, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                   "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384");
        if (err.failed()) svc::log::PlainFatal("starHttpsServer tls.Listen failed", err);
    }
    Error err = server->Start(ip, static_cast<int>(port));
    if (err.failed()) svc::log::PlainFatal(tls ? "starHttpsServer server.Serve failed" : "http server failed,", err);
    if (tls) {
        svc::log::Infof("starHttpsServer server %s started", addr.c_str());
        svc::log::Plain("starHttpsServer started successfully");
    } else {
        svc::log::Plainf("http server %s started", addr.c_str());
        svc::log::Infof("http server %s started", addr.c_str());
        svc::log::Plain("API service started successfully");
    }
    servers().push_back(std::move(server));
}

}  // namespace

void SetKeyFrameSource(KeyFrameSource source)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_keyFrames = std::move(source);
}

void SetRegisterCenterPool(std::shared_ptr<svc::database::RedisPool> pool)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_registerCenter = std::move(pool);
}

void SetDisconnectPublisher(DisconnectPublisher publisher)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_disconnect = std::move(publisher);
}

svc::api::ServerOptions ServerOptions(bool tls)
{
    svc::api::ServerOptions opt;
    opt.maxBodyBytes = kMaxBodyBytes;
    if (tls) opt.readTimeoutSeconds = 30;
    return opt;
}

void RegisterRoutes(svc::api::HTTPServer &s, bool tls)
{
    route<handleByTime>(s, "/v1/paas/vodserve/vod/get_url_by_time");
    route<handleByFile>(s, "/v1/paas/vodserve/vod/get_url_by_file");
    route<handleByStartTime>(s, "/v1/paas/vodserve/vod/get_url_by_start_time");
    route<handleDisconnect>(s, "/v1/paas/vodserve/disconnect");
    s.Handle("POST", "/v1/paas/vodserve/vod/download_key_frame",
             [tls](const httplib::Request &q, httplib::Response &r, const svc::api::PathVars &) {
                 handleKeyFrame(q, r, tls);
             });
    route<handleSplice>(s, "/v1/paas/vodserve/splice/get_play_url");
}

void Start()
{
    const config::Settings s = config::Snapshot();
    startApiService(s.APIService.ListeningIP, s.APIService.ListeningPort);
    if (s.ConfigurationCenter == "local" && !s.APIService.LanAddr.empty() &&
        s.APIService.LanAddr != s.APIService.ListeningIP)
        startApiService(s.APIService.LanAddr, s.APIService.ListeningPort);
}

Error createPlayToken(const std::string &networkType, const params::URLRequestParams &p, std::string &token,
                      bool &isShort)
{
    const std::string key = config::GetConfig().JWTKeyPaasStream.Snapshot().KeyCurrent;
    isShort = config::Snapshot().EnableURLShortToken && upper(networkType) != "LAN";
    if (isShort) return play_token::ShortPlayTokenCreator().CreateToken(key, token);
    return play_token::JWTPlayTokenCreator().CreateToken(p, key, token);
}

Error findDash(const std::string &networkType, std::string &host, int64_t &port)
{
    std::shared_ptr<svc::database::RedisPool> pool;
    {
        std::lock_guard<std::mutex> g(g_mu);
        pool = g_registerCenter;
    }
    if (!pool) return Error::New("no register centre");
    svc::database::RedisConn c = pool->Get();
    if (c.Err().failed()) return c.Err();
    svc::database::RedisReply t, all;
    Error err = c.Do({"SELECT", "0"});
    if (err.ok()) err = c.Do({"TIME"}, t);
    if (err.ok()) err = c.Do({"HGETALL", "PAAS:SERVICE:DASH"}, all);
    if (err.failed()) return err;
    long long now = 0;
    if (t.type != svc::database::RedisReply::kArray || t.elements.empty() || t.elements[0].Int(now).failed())
        return Error::New("bad TIME reply");
    // Fields come in name order from the map below, so the choice is stable.
    std::map<std::string, std::string> entries;
    for (size_t i = 0; i + 1 < all.elements.size(); i += 2) entries[all.elements[i].str] = all.elements[i + 1].str;
    for (const auto &[field, text] : entries) {
        nlohmann::json inst = nlohmann::json::parse(text, nullptr, false);
        if (!inst.is_object()) continue;
        auto stamp = inst.find("redis_timestamp");
        auto value = inst.find("value");
        long long stampAt = 0;
        if (stamp == inst.end() || !qorv::JsonToInt(*stamp, stampAt) || value == inst.end() || !value->is_string())
            continue;
        // Compared this way round: a stamp near the 64-bit end must not overflow.
        if (stampAt < now - 30) continue;
        nlohmann::json rec = nlohmann::json::parse(value->get<std::string>(), nullptr, false);
        if (!rec.is_object()) continue;
        auto text_of = [&](const char *k) {
            auto it = rec.find(k);
            return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string h = inner(networkType) ? text_of("lan_addr") : text_of("addr");
        const std::string p = text_of("tcp_port");
        char *end = nullptr;
        const long long pn = p.empty() ? 0 : std::strtoll(p.c_str(), &end, 10);
        if (h.empty() || pn <= 0 || pn > 65535 || (end && *end)) continue;
        host = h;
        port = pn;
        return Error();
    }
    return Error::New("no hls server registered");
}

Error createPlayURL(const std::string &deviceID, const std::string &channelID, const std::string &token,
                    const std::string &protocol, const std::string &networkType, std::string &url, int &code)
{
    const std::string p = upper(protocol);
    if (p == "HLS") {
        std::string host;
        int64_t port = 0;
        Error err = findDash(networkType, host, port);
        if (err.failed()) {
            code = 1006;
            return err;
        }
        url = svc::Sprintf("http://%s:%lld/vod/%s_%s_%lld.m3u8?token=%s", host.c_str(), static_cast<long long>(port),
                           deviceID.c_str(), channelID.c_str(), static_cast<long long>(svc::mq::NowUnixNano()),
                           token.c_str());
        return Error();
    }
    if (!servedProtocol(protocol)) {
        code = 1004;
        return svc::Errorf("protocol %s is not served", protocol.c_str());
    }
    const config::Settings s = config::Snapshot();
    url = svc::Sprintf("tolm://%s:%lld/vod/%s?token=%s", tolmHost(s, networkType).c_str(),
                       static_cast<long long>(s.TolmService.ListeningPort), deviceID.c_str(), token.c_str());
    return Error();
}

Error calcEndTimeByStartTime(const std::string &deviceID, const std::string &channelID, const std::string &startTime,
                             const std::string &recordType, std::string &end)
{
    time_t start = 0;
    if (!utils::ParseLocalDateTime(startTime, start)) return svc::Errorf("invalid start time %s", startTime.c_str());
    const std::string probe = svc::utils::FormatLocalDateTime(start + 15);
    std::vector<recording_queryer::Recording> list;
    Error err = recording_queryer::GetRecordingQueryer().QueryRecordingsV2(deviceID, channelID, startTime, probe,
                                                                          recordType, list);
    if (err.failed()) return err;
    const std::string limit = svc::utils::FormatLocalDateTime(start + 300);
    if (list.empty()) end = probe;
    else if (list.size() == 1) end = list[0].EndTime < limit ? list[0].EndTime : limit;
    else end = limit;
    return Error();
}

}  // namespace vodserve::api
