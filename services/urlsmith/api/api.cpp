/*
 * Serves an HTTP interface whose POST paths stand in one fixed table. Start binds each path to the
 * handler set for it, or else to a built-in one, so handlers must be set before the server starts.
 * populateModelFromRequest turns a request's body into a JSON object and answers malformed JSON
 * itself; BodyFields then reads typed members in a chain that keeps the first error. Failures to
 * make a URL are logged and mapped to one of the shared answer codes. startAPIService takes the
 * address from the configuration and starts the server with it.
 */
#include "urlsmith/api/api.h"

#include <cstdio>

#include "jsonint/json_int.h"
#include "log/log.h"
#include "urlsmith/config/config.h"
#include "urlsmith/selector/selector.h"
#include "utils/json_fields.h"

namespace urlsmith::api {

using svc::Error;

// The first value is 200 in all five, failures included; the second value and the text are what
// set them apart.
const errorCode ErrSuccess{200, 1000, "success"};
const errorCode ErrTokenOverdue{200, 1002, "token overdue"};
const errorCode ErrRequestParametersFormatting{200, 1003, "request parameters formatting error"};
const errorCode ErrIllegalParameters{200, 1004, "illegal parameters"};
const errorCode ErrServerInternal{200, 1005, "server internal error"};

// The table is built on the first call, which C++ makes safe across threads, and the reference
// stays valid afterwards. Names do not always follow the path: `get_video_download_by_time` goes
// with `deviceGetDownloadStreamingByTime`. Handlers are therefore looked up by path.
const std::vector<Route> &RouteTable()
{
    static const std::vector<Route> table = {
        {"/v1/paas/urlsmith/device/get_p2p", "deviceGetP2P"},
        {"/v1/paas/urlsmith/device/get_live_streaming", "deviceGetLiveStreaming"},
        {"/v1/paas/urlsmith/device/get_playback_streaming_by_time", "deviceGetPlaybackStreamingByTime"},
        {"/v1/paas/urlsmith/device/get_playback_streaming_by_file", "deviceGetPlaybackStreamingByFile"},
        {"/v1/paas/urlsmith/device/get_video_download_by_time", "deviceGetDownloadStreamingByTime"},
        {"/v1/paas/urlsmith/device/get_video_download_by_file", "deviceGetDownloadStreamingByFile"},
        {"/v1/paas/urlsmith/device/get_intercom_streaming", "deviceGetIntercomStreaming"},
        {"/v1/paas/urlsmith/cloudstorage/get_vod_url_by_time", "cloudstorageGetVodURLByTime"},
        {"/v1/paas/urlsmith/cloudstorage/get_vod_url_by_file", "cloudstorageGetVodURLByFile"},
        {"/v1/paas/urlsmith/device/disconnect", "deviceDisconnect"},
        {"/v1/paas/urlsmith/stat/get_realtime_streamuuids", "statGetRealtimeStreamUUID"},
        {"/v1/paas/urlsmith/rtmp/get_push_url", "rtmpGetPushURL"},
        {"/v1/paas/urlsmith/rtmp/get_play_url", "rtmpGetPlayURL"},
        {"/v1/paas/urlsmith/rtmp/stop_push", "rtmpStopPush"},
        {"/v1/paas/urlsmith/cloudstorage/splice/get_play_url", "cloudstorageSpliceGetPlayURL"},
    };
    return table;
}

Error getBodyFromRequest(httplib::Response &w, const httplib::Request &r, bool verify, std::string &body)
{
    // This service adds its own key configuration and its own code for an overdue token; the rest
    // of the work is in the shared helper.
    return svc::api::getBodyFromRequest(w, r, verify, body, &config::GetConfig().JWTKeyInterface, &ErrTokenOverdue);
}

Error populateModelFromRequest(httplib::Response &w, const httplib::Request &r, nlohmann::json &model, bool verify)
{
    std::string body;
    Error err = getBodyFromRequest(w, r, verify, body);
    // Nothing is written to the response here. The caller, too, should simply return on a failed
    // result, as notBuilt does, or a second answer would replace the first.
    if (err.failed()) return err;
    // The body is capped by the server, so this line stays bounded.
    if (svc::log::GetLevel() <= svc::log::kInfo) {
        // Joined by hand: the line of every request, without a string stream.
        std::string line;
        // The fixed text takes 27 characters, three blanks included, so 40 leaves room and the
        // line is allocated once.
        line.reserve(40 + r.method.size() + r.path.size() + body.size());
        line.append("populateModelFromRequest ").append(r.method).append(" ").append(r.path).append(" ").append(body);
        svc::log::Write(svc::log::kInfo, line);
    }
    // With `false` as the last argument a syntax error gives a discarded value instead of an
    // exception. An empty body ends up there as well.
    model = nlohmann::json::parse(body, nullptr, false);
    if (model.is_discarded()) {
        svc::api::writeResponse(w, ErrRequestParametersFormatting);
        return Error::New(body.empty() ? "unexpected end of JSON input" : "invalid character in JSON body");
    }
    // A body of `null` counts as a request without members. This has to come before the object
    // test, which would refuse it.
    if (model.is_null()) model = nlohmann::json::object();
    if (!model.is_object()) {
        svc::api::writeResponse(w, ErrRequestParametersFormatting);
        // A body of `[1]`, for example, gives "json: cannot unmarshal array into the request
        // record".
        return svc::Errorf("json: cannot unmarshal %s into the request record", model.type_name());
    }
    return Error();
}

// ---- request records ----

const nlohmann::json *BodyFields::find(const char *name)
{
    // After the first error every further member looks absent, so a chain of reads can run to its
    // end and still report the error that came first.
    if (m_err.failed()) return nullptr;
    const nlohmann::json *m = svc::utils::FindMember(m_obj, name);
    // An explicit null is treated like a missing member: the caller's variable keeps the value it
    // had, which makes that value the default.
    if (!m || m->is_null()) return nullptr;
    return m;
}

BodyFields &BodyFields::Text(const char *name, std::string &out)
{
    if (const nlohmann::json *m = find(name)) {
        // The variable is written only when the type fits. A 5 given for a string leaves it alone
        // and records an error that names the member.
        if (m->is_string()) out = m->get<std::string>();
        else m_err = svc::Errorf("json: cannot unmarshal %s into member %s of type string", m->type_name(), name);
    }
    return *this;
}

BodyFields &BodyFields::Int(const char *name, int64_t &out)
{
    if (const nlohmann::json *m = find(name)) {
        // A number with a fraction part, even 5.0, is not an integer here. The JSON library also
        // stores whole numbers beyond 64 bits as floating point, so 100000000000000000000 is
        // reported as a wrong type and not as out of range.
        if (m->is_number_integer()) {
            if (!qorv::JsonToInt(*m, out)) m_err = svc::Errorf("json: number out of range for member %s", name);
        } else {
            m_err = svc::Errorf("json: cannot unmarshal %s into member %s of type int", m->type_name(), name);
        }
    }
    return *this;
}

BodyFields &BodyFields::Bool(const char *name, bool &out)
{
    if (const nlohmann::json *m = find(name)) {
        // Only true and false are taken; 0, 1 and "true" are type errors.
        if (m->is_boolean()) out = m->get<bool>();
        else m_err = svc::Errorf("json: cannot unmarshal %s into member %s of type bool", m->type_name(), name);
    }
    return *this;
}

BodyFields &BodyFields::TextList(const char *name, std::vector<std::string> &out)
{
    if (const nlohmann::json *m = find(name)) {
        if (!m->is_array()) {
            m_err = svc::Errorf("json: cannot unmarshal %s into member %s of type []string", m->type_name(), name);
            return *this;
        }
        // The elements are gathered aside, so a bad one in the middle leaves `out` as it was. On
        // success the list replaces the old content, and an empty array empties it.
        std::vector<std::string> v;
        for (const auto &e : *m) {
            // A null element is refused, unlike a null member, which counts as absent.
            if (!e.is_string()) {
                m_err = svc::Errorf("json: cannot unmarshal %s into an element of %s", e.type_name(), name);
                return *this;
            }
            v.push_back(e.get<std::string>());
        }
        out = std::move(v);
    }
    return *this;
}

const errorCode &urlFailureCode(const Error &err)
{
    // Selection errors reach the route unchanged, so the text is the
    // selector's own.
    return err.text() == selector::kErrPlayProtocolNotSupported ? ErrIllegalParameters : ErrServerInternal;
}

void warnRefused(const char *tag, const Refusal &r)
{
    // The text behind c_str() has to last until Warnf returns, which holds even for a temporary as
    // long as it stays inside this call.
    svc::log::Warnf("%s reqParams.parse failed %s, refused %s \"%s\"", tag, r.why, r.field,
                    svc::log::LogField(r.given).c_str());
}

const errorCode &refuseURLFailure(const char *tag, const Error &err, const char *protocolField,
                                  const std::string &protocolGiven, const std::string *accessGiven)
{
    // A null `accessGiven` means that the caller has no access protocol to report, so such an
    // error is not logged as a refusal. When it is logged, the answer is still ErrServerInternal,
    // because urlFailureCode compares with the player protocol's text alone.
    if (err.text() == selector::kErrPlayProtocolNotSupported)
        warnRefused(tag, {"no server kind serves this player protocol", protocolField, protocolGiven});
    else if (accessGiven && err.text() == selector::kErrAccessProtocolNotSupported)
        warnRefused(tag, {"no server kind serves this access protocol", "access_protocol", *accessGiven});
    return urlFailureCode(err);
}

// ---- server ----

void statGetRealtimeStreamUUID(const httplib::Request &, httplib::Response &w)
{
    svc::api::writeResponse(w, ErrSuccess);
}

namespace {

void notBuilt(const httplib::Request &r, httplib::Response &w)
{
    nlohmann::json model;
    // The body is read first, so a malformed one gets its formatting answer here as well and only
    // a readable request gets ErrServerInternal.
    if (populateModelFromRequest(w, r, model).failed()) return;
    svc::log::Warn("[api]", r.path, "has no handler in this build");
    svc::api::writeResponse(w, ErrServerInternal);
}

}  // namespace

APIServer::APIServer() = default;
APIServer::~APIServer() { Stop(); }

// Adds without looking for an earlier entry, and Start settles duplicates. A path that is not in
// the route table is never bound.
void APIServer::SetHandler(const std::string &path, Handler h) { m_handlers.emplace_back(path, std::move(h)); }

Error APIServer::Start(const std::string &ip, int port)
{
    svc::api::ServerOptions opts;
    opts.readTimeoutSeconds = 60;
    opts.maxBodyBytes = kMaxBodyBytes;
    opts.redirectUncleanPaths = true;
    m_server = std::make_unique<svc::api::HTTPServer>(opts);
    for (const Route &route : RouteTable()) {
        Handler h;
        // The loop runs on after a match, so the handler set last for a path wins.
        for (const auto &[path, handler] : m_handlers)
            if (path == route.path) h = handler;
        if (!h) h = route.name == "statGetRealtimeStreamUUID" ? Handler(statGetRealtimeStreamUUID) : Handler(notBuilt);
        // The lambda holds its own copy of the handler, because `h` ends with this turn of the
        // loop.
        m_server->Handle("POST", route.path,
                         [h](const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &) { h(r, w); });
    }
    return m_server->Start(ip, port);
}

// Gives 0 until Start has created the server.
int APIServer::Port() const { return m_server ? m_server->Port() : 0; }

void APIServer::Stop()
{
    // The destructor calls this too, also when Start never ran, hence the null test.
    if (m_server) m_server->Stop();
}

void startAPIService(APIServer &server)
{
    std::string ip;
    int64_t port = 0;
    {
        const config::ServiceConfig &c = config::GetConfig();
        // The shared lock covers only the copying of the two values and is released before the
        // server starts, so a change of the configuration need not wait for that.
        std::shared_lock<std::shared_mutex> g(c.lock);
        ip = c.APIService.ListeningIP;
        port = c.APIService.ListeningPort;
    }
    const std::string addr = ip + ":" + std::to_string(port);
    // Written before the start is tried, so the address is in the log even if the start fails.
    svc::log::Plainf("http server %s started", addr.c_str());
    svc::log::Infof("http server %s started", addr.c_str());
    Error err = server.Start(ip, static_cast<int>(port));
    // The next line reports success, so this call must not return after a failure.
    if (err.failed()) svc::log::Fatal("[api] startAPIService", addr, err);
    svc::log::Plain("API service started successfully");
}

}  // namespace urlsmith::api
