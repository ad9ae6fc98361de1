/*
 * Serves the HTTP API of the gateway. RegisterRoutes binds the device, inner and event routes to
 * handlers; the device and inner handlers check the bearer token, decode the common fields with
 * DecodeReq, look the method up in a table and write the JSON that the method returns. Platform
 * events take another path: they are admitted by sender address and token and then passed to the
 * NvxPro driver. Restful copies the configuration, starts one server per route table, with or
 * without TLS, and keeps the servers until they are stopped.
 */
#include "federator/service/restful/api.h"

#include <strings.h>

#include "api/json_body.h"
#include "federator/config/config.h"
#include "federator/service/restful/common.h"
#include "federator/utils/utils.h"
#include "gateway/api_server.h"
#include "jsonint/json_int.h"
#include "log/log.h"

namespace federator::restful {

namespace log = svc::log;

// The text of a code is the default message; DevReply and InnerReply use it when they are given an
// empty one.
const Code kSuccess{0, "success"};
const Code kInvalidParam{1000, "invalid param"};
const Code kUnsupportMethod{1003, "unsupport method"};
const Code kPlatformExist{1005, "platform already exist"};
const Code kPlatformNotExist{1006, "platform not exist"};
const Code kRecordNotExist{1012, "record not exist"};
const Code kDeviceNotSupport{1051, "device not support"};
const Code kGuardNotExist{1200, "guard not exist"};

// ---- the request reader ----

const nlohmann::json *In::find(const char *k)
{
    // Once an error is recorded nothing more is found, so later reads change nothing and the first
    // error survives. A null m_o, as Obj gives for an absent object, acts like an empty one.
    if (!m_o || m_err->failed() || !m_o->is_object()) return nullptr;
    auto exact = m_o->find(k);
    // The exact spelling wins over other letter cases, even when its value is null:
    // {"method":null,"Method":"x"} read for "method" counts as absent, while {"Method":"x"} gives
    // "x".
    if (exact != m_o->end()) return exact->is_null() ? nullptr : &*exact;
    for (auto it = m_o->begin(); it != m_o->end(); ++it)
        if (strcasecmp(it.key().c_str(), k) == 0) return it->is_null() ? nullptr : &*it;
    return nullptr;
}

// An absent or null key leaves `out` alone, so callers put the default there beforehand. Int and
// Bool work the same way.
void In::Str(const char *k, std::string &out)
{
    if (const nlohmann::json *v = find(k)) {
        if (!v->is_string()) *m_err = svc::Errorf("json: %s is not a string", k);
        else out = v->get<std::string>();
    }
}

void In::Int(const char *k, int64_t &out)
{
    if (const nlohmann::json *v = find(k)) {
        if (!qorv::JsonToInt(*v, out)) *m_err = svc::Errorf("json: %s is not a 64-bit integer", k);
    }
}

void In::Bool(const char *k, bool &out)
{
    if (const nlohmann::json *v = find(k)) {
        if (!v->is_boolean()) *m_err = svc::Errorf("json: %s is not a boolean", k);
        else out = v->get<bool>();
    }
}

// The nested reader shares the parent's error slot, so a mistake inside the object also stops
// further reads through the parent. An absent object is no error; its reader simply finds nothing.
In In::Obj(const char *k)
{
    const nlohmann::json *v = find(k);
    if (v && !v->is_object()) {
        *m_err = svc::Errorf("json: %s is not an object", k);
        return In(nullptr, m_err);
    }
    return In(v, m_err);
}

// Decodes what the requests have in common. The method and request id are copied into `r` only
// once everything has passed, so after a failure `r` does not carry half-read fields.
bool DecodeReq(const std::string &body, Req &r)
{
    r.err = svc::api::ParseBodyObject(body, r.doc);
    if (r.err.failed()) return false;
    In root = r.Root();
    std::string method, requestID;
    root.Str("method", method);
    root.Str("request_id", requestID);
    // The returned reader is dropped on purpose: the call records an error if "param" is present
    // but not an object. A missing "param" passes.
    root.Obj("param");
    if (r.err.failed()) return false;
    r.method = method;
    r.request_id = requestID;
    return true;
}

// The ordered type keeps the members in the order they are added here. `resultKey` nullptr leaves
// the result member out altogether, rather than sending it as null.
ordered_json DevReply(const std::string &method, const std::string &requestID, const Code &code,
                      const std::string &msg, const char *resultKey, const ordered_json &result)
{
    ordered_json j;
    j["method"] = method;
    j["request_id"] = requestID;
    j["error"] = ordered_json{{"errorcode", code.code}, {"message", msg.empty() ? std::string(code.msg) : msg}};
    if (resultKey) j[resultKey] = result;
    return j;
}

// Has no request_id member, unlike the device reply.
ordered_json InnerReply(const std::string &method, const Code &code, const std::string &msg)
{
    ordered_json j;
    j["method"] = method;
    j["error"] = ordered_json{{"errorcode", code.code}, {"message", msg.empty() ? std::string(code.msg) : msg}};
    return j;
}

Error FindPlatform(const std::string &proto, const std::string &platformID, std::shared_ptr<driver::Platform> &out)
{
    std::shared_ptr<driver::Driver> d;
    Error err = driver::FindDriver(proto, d);
    if (err.failed()) return err;
    err = d->FindPlatform(platformID, out);
    // A driver may report success without a platform. Turning that into an error lets callers use
    // `out` without a null check whenever the result is ok.
    if (err.ok() && !out) err = Error::New("not find");
    return err;
}

// ---- the tables ----

namespace {

// Collects the handlers in a list and then moves them into a map. `names` receives the number of
// list entries, which exceeds the map's size if a name is listed twice.
std::map<std::string, DeviceMethod> buildDeviceTable(size_t &names)
{
    std::vector<std::pair<std::string, DeviceMethod>> list = {
        {"set_realtime_addr", setRealtimeAddr}, {"realtime_stop", realtimeStop},
        {"play_start", playStart},              {"req_i_frame", reqIFrame},
        {"get_rtsp_addr", getRTSPAddr},         {"keep_alive", mediaKeepalive},
        {"get_record_list", getRecordList},     {"set_playback_addr", setPlaybackAddr},
        {"set_download_addr", setPlaybackAddr}, {"playback_stop", playbackStop},
        {"download_stop", playbackStop},        {"playback_pause", playbackPause},
        {"playback_skip", playbackSkip},        {"playback_speed", playbackSpeed},
        {"set_talk_addr", setTalkAddr},         {"talk_start", talkStart},
        {"talk_stop", talkStop},
    };
    // The info methods go in as two groups around the PTZ ones. The order counts when a name
    // occurs twice, because the later entry replaces the earlier: a PTZ method would win over
    // these two, and the remaining info methods would win over a PTZ method.
    for (const char *n : kInfoMethodNames)
        if (std::string(n) == "dev_reboot" || std::string(n) == "dev_get_hwinfo") list.emplace_back(n, InfoMethod(n));
    for (const char *n : kPTZMethodNames) list.emplace_back(n, PTZMethod(n));
    for (const char *n : kInfoMethodNames)
        if (std::string(n) != "dev_reboot" && std::string(n) != "dev_get_hwinfo") list.emplace_back(n, InfoMethod(n));
    std::map<std::string, DeviceMethod> t;
    // Assignment, not insert, is what makes the last entry win. Moving the handler out leaves the
    // list's size intact for the count below.
    for (auto &[name, h] : list) t[name] = std::move(h);
    names = list.size();
    return t;
}

}  // namespace

const std::map<std::string, DeviceMethod> &DeviceMethods()
{
    // Declared before the table because the table's initialiser writes to it. Being static, it
    // needs no capture in the lambda.
    static size_t names = 0;
    // Runs once, on the first call, even if several threads arrive together; afterwards the table
    // is only read, so no lock is needed.
    static const std::map<std::string, DeviceMethod> t = [] {
        auto m = buildDeviceTable(names);
        log::Infof("[InitMethods] success, method num[%zu]", names);
        return m;
    }();
    return t;
}

// Called when the listeners start, so the table is built before a request needs it. The result
// counts distinct names, whereas the log line counts listed ones.
size_t InitMethods() { return DeviceMethods().size(); }

// These methods receive the task id and the raw body, and no platform or device from the path.
const std::map<std::string, InnerMethod> &InnerMethods()
{
    static const std::map<std::string, InnerMethod> t = {
        {"update_gb_cascaded_platform_info", updateGB28181PlatformInfo},
        {"add_platform", addPlatform},
        {"del_platform", deletePlatform},
        {"get_resource", getPlatformResource},
        {"update_gb28181_service_config", restfulSetGB28181ServerID},
        {"update_platform", updatePlatform},
    };
    return t;
}

// ---- the route handlers ----

namespace {

const char *kJSONType = "application/json;charset=UTF-8";

// Errors of the API travel as HTTP 200 with the code inside the JSON. The 500 is for a value that
// cannot be serialised, such as a string that is not valid UTF-8.
void writeResp(httplib::Response &w, const ordered_json &value)
{
    std::string text;
    try {
        text = value.dump();
    } catch (const std::exception &e) {
        log::Errorf("Write Response Failed:%s", e.what());
        w.status = 500;
        return;
    }
    w.status = 200;
    w.set_content(text, kJSONType);
}

Error verify(const httplib::Request &r)
{
    return gb28181::gateway::VerifyBearer(r, config::GetConfig().JWTKeyInterface, "parseRequestBody");
}

}  // namespace

// Accepts exactly one underscore, so neither id can contain one. "p1_cam7" gives "p1" and "cam7",
// and "p1_" gives the platform with an empty device id; "p1" and "p1_a_b" are refused. When an id
// fails the check at the end, both outputs have already been written, so they must not be used
// after false.
bool SplitPathID(const std::string &pathID, std::string &platformID, std::string &deviceID)
{
    size_t us = pathID.find('_');
    if (us == std::string::npos || pathID.find('_', us + 1) != std::string::npos) return false;
    platformID = pathID.substr(0, us);
    deviceID = pathID.substr(us + 1);
    return utils::ValidExternalID(platformID) && (deviceID.empty() || utils::ValidExternalID(deviceID));
}

// Handles one device command for either protocol. `accessProtocol` comes from the route table the
// listener was started with, not from the request.
void restfulSendCmd(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &vars,
                    const std::string &accessProtocol)
{
    const char *name = accessProtocol == driver::kAccessGB28181 ? "[api]restfulSendCmdGB28181"
                                                                 : "[api]restfulSendCmdNvxPro";
    Error err = verify(r);
    Req req;
    // The body is parsed only after the token has passed. A bad token and a bad body get the same
    // reply, with an empty method, since no method has been accepted yet.
    if (err.ok() && !DecodeReq(r.body, req)) err = req.err;
    if (err.failed()) {
        // Before the caller is known (no token, a wrong one): limited.
        static qorv::LogLimiter limit;
        log::Limitedf(log::kError, limit, "%s parse request body failed, err[%s]", name, err.c_str());
        return writeResp(w, InnerReply("", kInvalidParam));
    }
    auto it = vars.find("device_id");
    // Without a path variable this is empty and is refused below, before the split.
    const std::string pathID = it == vars.end() ? "" : it->second;
    if (pathID.empty()) {
        log::Errorf("%s device id null", name);
        return writeResp(w, InnerReply(req.method, kInvalidParam));
    }
    std::string platformID, deviceID;
    if (!SplitPathID(pathID, platformID, deviceID)) {
        log::Errorf("%s deviceID:%s not assorted, method:%s", name, log::LogField(pathID).c_str(),
                    log::LogField(req.method).c_str());
        return writeResp(w, InnerReply(req.method, kInvalidParam));
    }
    auto m = DeviceMethods().find(req.method);
    if (m == DeviceMethods().end()) {
        log::Errorf("[api] %s device[%s] unknown method[%s]", name, pathID.c_str(), log::LogField(req.method).c_str());
        return writeResp(w, InnerReply(req.method, kUnsupportMethod));
    }
    // The method gets the raw body, since DecodeReq kept just the common fields and did not pass
    // on "param".
    writeResp(w, m->second(accessProtocol, platformID, deviceID, r.body));
}

void restfulInnerSendCmd(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &)
{
    // Ties the log lines of this request to those of the method, which gets the same id.
    const int64_t task = utils::GetTaskid();
    Error err = verify(r);
    Req req;
    if (err.ok() && !DecodeReq(r.body, req)) err = req.err;
    if (err.failed()) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kError, limit, "[api] %lld parse request failed: %s", (long long)task, err.c_str());
        return writeResp(w, InnerReply("", kInvalidParam));
    }
    auto m = InnerMethods().find(req.method);
    if (m == InnerMethods().end()) {
        log::Errorf("%lld %s unknown method[%s]", (long long)task, "[api]restfulInnerSendCmd",
                    log::LogField(req.method).c_str());
        // The unknown name is not echoed in the reply, whereas the device route does return it.
        return writeResp(w, InnerReply("", kUnsupportMethod));
    }
    writeResp(w, m->second(task, r.body));
}

// Takes an event pushed by a platform. There is no bearer token here; the driver matches the
// sender's address and the token parameter to a platform. The sender sees 403 when that match
// fails and 200 in all other cases, including a missing driver, an unreadable body or a failed
// handling, which are just logged.
void restfulIncomingEventCallback(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &)
{
    const char *name = "[api]restfulIncomingEventCallback";
    std::shared_ptr<driver::Driver> d;
    Error err = driver::FindDriver(driver::kAccessNvxPro, d);
    if (err.failed()) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "%s %s", name, err.c_str());
        w.status = 200;
        return;
    }
    // The token is never logged: it is what a forger would need.
    std::string platformID;
    // A repeated parameter would leave it open which value counts, so anything but exactly one is
    // refused without asking the driver.
    const bool one = r.get_param_value_count(kEventTokenParam) == 1;
    if (!one || !d->AcceptEventFrom(r.remote_addr, r.get_param_value(kEventTokenParam), platformID)) {
        // Anyone who reaches the port: one line per interval, with the
        // count of those left out.
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "%s event from %s refused: %s", name, log::LogField(r.remote_addr).c_str(),
                      one ? "no platform of that address has that token" : "not one token");
        w.status = 403;
        return;
    }
    nlohmann::json doc;
    err = svc::api::ParseBodyObject(r.body, doc);
    if (err.ok()) {
        // Must be declared before the reader, which keeps a pointer to it.
        Error e2;
        In in(&doc, &e2);
        std::string type, data;
        // The two strings are read to check their kind and are not used further; the driver is
        // given the whole body.
        in.Str("eventType", type);
        in.Str("eventData", data);
        err = e2;
    }
    if (err.failed()) {
        log::Errorf("%s parse request body failed, err[%s]", name, err.c_str());
        w.status = 200;
        return;
    }
    // `platformID` is the one the driver found from address and token, so the event is not
    // attributed by anything the body claims.
    err = d->HandlePlatformEvent(platformID, r.body);
    if (err.failed())
        log::Warnf("%s event of platform %s from %s: %s", name, log::LogField(platformID).c_str(),
                   r.remote_addr.c_str(), err.c_str());
    w.status = 200;
}

// The two command tables differ in the protocol they bind to the device route. The event table has
// its own route alone, so a listener for events does not offer commands.
void RegisterRoutes(svc::api::HTTPServer &server, RouteTable table)
{
    switch (table) {
    case RouteTable::kGB28181:
        server.Handle("POST", kDeviceRoute, [](const httplib::Request &r, httplib::Response &w,
                                               const svc::api::PathVars &v) {
            restfulSendCmd(r, w, v, driver::kAccessGB28181);
        });
        server.Handle("POST", kInnerRoute, restfulInnerSendCmd);
        break;
    case RouteTable::kNvxPro:
        server.Handle("POST", kDeviceRoute, [](const httplib::Request &r, httplib::Response &w,
                                               const svc::api::PathVars &v) {
            restfulSendCmd(r, w, v, driver::kAccessNvxPro);
        });
        server.Handle("POST", kInnerRoute, restfulInnerSendCmd);
        break;
    case RouteTable::kEvent:
        server.Handle("POST", kEventRoute, restfulIncomingEventCallback);
        break;
    }
}

// ---- the listeners ----

Restful &GetRestful()
{
    static Restful *r = new Restful();  // lives until the process ends
    return *r;
}

Error Restful::StartListener(RouteTable table, const std::string &ip, int port, bool tls)
{
    InitMethods();
    svc::api::ServerOptions o;
    o.readTimeoutSeconds = 60;
    o.maxBodyBytes = kMaxBodyBytes;
    // A request may wait for a lower platform's SIP answer (up to the
    // request time-out), so many run at once.
    o.threads = kServerThreads;
    auto server = std::make_unique<svc::api::HTTPServer>(o);
    // Routes are in place before Start, so the first connection already finds them.
    RegisterRoutes(*server, table);
    if (tls) {
        std::string cert, key, pass;
        {
            const config::ServiceConfig &c = config::GetConfig();
            // Copied under the lock and released before TLS is set up, so loading the files does
            // not hold up a configuration change.
            std::shared_lock<std::shared_mutex> g(c.lock);
            cert = c.APIService.CertPath;
            key = c.APIService.KeyPath;
            pass = c.APIService.KeyPasswd;
        }
        Error err = gb28181::gateway::UseGatewayTLS(*server, cert, key, pass);
        if (err.failed()) return err;
    }
    Error err = server->Start(ip, port);
    if (err.failed()) return err;
    log::Infof("%s server %s:%d started", tls ? "starHttpsServer" : "starHttpServer", ip.c_str(), server->Port());
    // Kept only after a successful start; on the failures above the local pointer destroys the
    // server. Starting the same table again replaces the earlier server.
    m_servers[table] = std::move(server);
    return Error();
}

// Starts the listeners the configuration enables and returns at the first failure. Listeners
// already started then keep running until Stop.
Error Restful::Start()
{
    InitMethods();
    const config::ServiceConfig &c = config::GetConfig();
    std::string cert, gbIP, nvxIP;
    int64_t gbPort = 0, nvxPort = 0, eventPort = 0;
    bool gb = false, nvx = false, eventSSL = false;
    {
        // The lock must be gone before StartListener runs, as that takes the same lock for TLS,
        // and a thread may not lock a shared_mutex it already holds.
        std::shared_lock<std::shared_mutex> g(c.lock);
        cert = c.APIService.CertPath;
        gb = c.ServiceParam.EnableGB28181;
        nvx = c.ServiceParam.EnableNvxPro;
        gbIP = c.Sip.APIListeningIP;
        gbPort = c.Sip.APIListeningPort;
        nvxIP = c.NvxPro.APIListeningIP;
        nvxPort = c.NvxPro.APIListeningPort;
        eventPort = c.NvxPro.EventListeningPort;
        eventSSL = c.NvxPro.EventListeningEnableSSL;
    }
    // Plain HTTP is used on loopback addresses, recognised by the prefix "127.", or when no
    // certificate is configured. The name "localhost" does not match and gets TLS if there is a
    // certificate.
    auto plain = [&cert](const std::string &ip) { return ip.rfind("127.", 0) == 0 || cert.empty(); };
    if (gb) {
        Error err = StartListener(RouteTable::kGB28181, gbIP, static_cast<int>(gbPort), !plain(gbIP));
        if (err.failed()) return svc::Errorf("listener %s:%lld: %s", gbIP.c_str(), (long long)gbPort, err.c_str());
    }
    if (nvx) {
        Error err = StartListener(RouteTable::kNvxPro, nvxIP, static_cast<int>(nvxPort), !plain(nvxIP));
        if (err.failed()) return svc::Errorf("listener %s:%lld: %s", nvxIP.c_str(), (long long)nvxPort, err.c_str());
        // The address rule is not applied to events: TLS depends on its own switch and on a
        // certificate being set, even on loopback.
        err = StartListener(RouteTable::kEvent, nvxIP, static_cast<int>(eventPort), eventSSL && !cert.empty());
        if (err.failed())
            return svc::Errorf("listener %s:%lld: %s", nvxIP.c_str(), (long long)eventPort, err.c_str());
    }
    return Error();
}

int Restful::Port(RouteTable table) const
{
    auto it = m_servers.find(table);
    // 0 means that no listener was started for the table.
    return it == m_servers.end() ? 0 : it->second->Port();
}

void Restful::Stop()
{
    // The servers stay in the map after being stopped, so Port still looks them up. With no
    // listeners started this does nothing.
    for (auto &[t, s] : m_servers) s->Stop();
}

}  // namespace federator::restful
