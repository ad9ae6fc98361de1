// Playback URLs of recordings kept in cloud storage: by time, by file and of
// a spliced recording.  Tolm and websocket players are served by the
// playback service itself: the caller's record, with the URL settings taken
// from our configuration, is forwarded to a chosen instance and its answer
// relayed byte for byte.  Other players get a second-level URL whose source
// is the playback service.
#include <algorithm>
#include <cctype>

#include "log/log.h"
#include "urlsmith/api/routes.h"
#include "urlsmith/config/config.h"
#include "urlsmith/stream_cache/stream_cache.h"
#include "urlsmith/url/generator.h"
#include "utils/play_mode.h"
#include "utils/json_fields.h"

namespace urlsmith::api {

using svc::Error;

namespace {

// Takes a copy, so the caller's string keeps its own spelling for the forwarded record and the
// refusal log. The unsigned char parameter matters: std::toupper is undefined for negative values,
// which plain char can hold.
std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// The token check and the body as a JSON object; the body is logged with
// the caller's url_token left out (it is a credential).  On failure the
// reply is written.
Error readCloudBody(httplib::Response &w, const httplib::Request &r, nlohmann::json &model)
{
    std::string body;
    Error err = getBodyFromRequest(w, r, true, body);
    if (err.failed()) return err;
    // With exceptions off, malformed text gives a discarded value instead of throwing. The body
    // `null` becomes an empty object and goes on, to be refused later as 1004 for its missing
    // device_id or task_id.
    model = nlohmann::json::parse(body, nullptr, false);
    if (model.is_null()) model = nlohmann::json::object();
    if (model.is_discarded() || !model.is_object()) {
        // The body is left out of this line: without parsed members, a url_token inside it could
        // not be removed.
        svc::log::Info("populateModelFromRequest", r.method, r.path, "(body is no JSON object)");
        svc::api::writeResponse(w, ErrRequestParametersFormatting);
        return Error::New("request body is no JSON object");
    }
    // Only this copy loses the token; the handlers still read url_token from `model` and forward
    // it.
    nlohmann::json shown = model;
    // Keys are compared in lower case because BodyFields ignores case too, so "URL_TOKEN" would
    // otherwise reach the log. The loop runs to the end since several spellings can stand side by
    // side, and it continues from the iterator erase returns, as the erased one is no longer
    // valid.
    for (auto it = shown.begin(); it != shown.end();) {
        std::string k = it.key();
        std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
        it = k == "url_token" ? shown.erase(it) : std::next(it);
    }
    svc::log::Info("populateModelFromRequest", r.method, r.path, shown.dump());
    return Error();
}

struct URLSettings {
    int64_t expire = 0;
    bool once = false;
};

URLSettings urlSettings()
{
    // Both values come from one snapshot, so they belong to the same configuration.
    const config::Settings s = config::Snapshot();
    return {s.URL.ExpireSeconds, s.URL.EnableOnce};
}

// Serves both routes. `kind` is "time" or "file" and decides the log tag, which members must be
// present and the play_type option; all other steps are shared.
void cloudstorageGetVodURL(const httplib::Request &r, httplib::Response &w, const std::string &kind)
{
    const char *tag = kind == "time" ? "[api]cloudstorageGetVodURLByTime" : "[api]cloudstorageGetVodURLByFile";
    nlohmann::json model;
    Error err = readCloudBody(w, r, model);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        return;
    }
    std::string device, file, start, end, recordType, user, protocol, network, tenant, idc, token;
    int64_t channel = 0, expire = 0;
    bool once = false, create = false;
    BodyFields f(model);
    f.Text("device_id", device).Int("channel_id", channel).Text("file_name", file).Text("start_time", start);
    f.Text("end_time", end).Text("record_type", recordType).Text("user_id", user).Text("protocol", protocol);
    f.Text("network_type", network).Text("tenant_id", tenant).Text("idc_id", idc);
    // url_expire_seconds, url_once and need_create_url are read for their type alone: a wrong type
    // is answered 1003, while a well-typed value is dropped in favour of the configured or fixed
    // one below.
    f.Int("url_expire_seconds", expire).Bool("url_once", once).Text("url_token", token).Bool("need_create_url", create);
    if (f.Err().failed()) {
        svc::log::Warnf("%s failed, %s", tag, f.Err().c_str());
        svc::api::writeResponse(w, ErrRequestParametersFormatting);
        return;
    }
    // The URL settings are ours, not the caller's.
    const URLSettings us = urlSettings();
    // Rebuilt from the decoded members, so unknown members are not forwarded and absent ones go
    // out as empty or zero. Protocol and network keep the caller's spelling here; upper case and
    // the defaults apply to the option map alone.
    const nlohmann::ordered_json record = {
        {"device_id", device},     {"channel_id", channel},     {"file_name", file},
        {"start_time", start},     {"end_time", end},           {"record_type", recordType},
        {"user_id", user},         {"protocol", protocol},      {"network_type", network},
        {"tenant_id", tenant},     {"idc_id", idc},             {"url_expire_seconds", us.expire},
        {"url_once", us.once},     {"url_token", token},        {"need_create_url", true}};
    const std::string bytes = svc::utils::MarshalJSON(record, false);

    Refusal bad;
    // The first failing check wins. Channel 0 is valid, -1 is not. A by-file request may leave
    // both times empty, and a by-time request the file name. The field logged is file_name, the
    // member the caller sends, though the option is called file_path.
    if (device.empty()) bad = {"invaild req params, device_id is empty", "device_id", device};
    else if (channel < 0) bad = {"invaild req params, channel_id < 0", "channel_id", std::to_string(channel)};
    else if (kind == "time" && start.empty()) bad = {"invaild req params, start_time is empty", "start_time", start};
    else if (kind == "time" && end.empty()) bad = {"invaild req params, end_time is empty", "end_time", end};
    else if (kind == "file" && file.empty()) bad = {"invaild req params, file_path is empty", "file_name", file};
    if (bad) {
        warnRefused(tag, bad);
        svc::api::writeResponse(w, ErrIllegalParameters);
        return;
    }
    url::OptionMap o = {{"device_id", device},
                        {"channel_id", std::to_string(channel)},
                        {"start_time", start},
                        {"end_time", end},
                        {"file_path", file},
                        {"idc_id", idc},
                        {"user_id", user},
                        {"record_type", recordType},
                        {"protocol_type", protocol.empty() ? "TOLM" : upper(protocol)},
                        {"network_type", network.empty() ? "WAN" : upper(network)},
                        {"play_mode", svc::PlayModeText(svc::PlayMode::vod)},
                        {"play_type", kind},
                        {"access_protocol", "VODSERVE"}};
    std::string reply, out;
    url::HostPtr node;
    // Success has two forms: `out` holds a URL made here, or it stays empty and `reply` holds the
    // playback service's answer to `bytes`.
    err = url::GenStorageURL(device, channel, svc::PlayMode::vod, o, bytes, reply, node, out);
    const std::string key = device + "-" + std::to_string(channel);
    if (err.failed()) {
        svc::log::Warnf("%s failed, [urlGenerator]GenStorageURL, %s, %s", tag, key.c_str(), err.c_str());
        svc::api::writeResponse(w, refuseURLFailure(tag, err, "protocol", protocol));
        return;
    }
    // Runs before any success reply is written, because a failed Remember must turn the answer
    // into 1005 and withhold the URL. User "7" is too short to be remembered and still gets an
    // answer; "42" is remembered. Without a cache or a chosen node the step is skipped. The
    // `false` marks the stream as not P2P.
    if (!config::Snapshot().LocalMode) {
        if (user.size() < 2) {
            svc::log::Warnf("%s failed, cacheStream, %s, user_id is empty", tag, key.c_str());
        } else if (auto cache = stream_cache::GetStreamCache(); cache && node) {
            if (Error e = cache->Remember(stream_cache::StreamKey(device, channel, user, false),
                                          stream_cache::StreamRecord(*node, device, channel, o));
                e.failed()) {
                svc::api::writeResponse(w, ErrServerInternal);
                return;
            }
        }
    }
    if (!out.empty()) {
        svc::api::writeResponse(w, ErrSuccess, nlohmann::ordered_json{{"url", out}, {"total", 0}});
        return;
    }
    svc::api::writeResponseRaw(w, reply);
}

// Follows the same path as the vod routes, but the recording is named by task_id alone, so the
// generator gets the task in the device's place with channel 0. There is no viewer among the
// members, and nothing is put in the stream cache.
void cloudstorageSpliceGetPlayURL(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "[api]cloudstorageSpliceGetPlayURL";
    nlohmann::json model;
    Error err = readCloudBody(w, r, model);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        return;
    }
    std::string task, protocol, network, idc, token;
    int64_t expire = 0;
    bool once = false, create = false;
    BodyFields f(model);
    f.Text("task_id", task).Text("protocol", protocol).Text("network_type", network).Text("idc_id", idc);
    f.Int("url_expire_seconds", expire).Bool("url_once", once).Text("url_token", token).Bool("need_create_url", create);
    if (f.Err().failed()) {
        svc::log::Warnf("%s failed, %s", tag, f.Err().c_str());
        svc::api::writeResponse(w, ErrRequestParametersFormatting);
        return;
    }
    const URLSettings us = urlSettings();
    const nlohmann::ordered_json record = {{"task_id", task},           {"protocol", protocol},
                                           {"network_type", network},   {"idc_id", idc},
                                           {"url_expire_seconds", us.expire}, {"url_once", us.once},
                                           {"url_token", token},        {"need_create_url", true}};
    const std::string bytes = svc::utils::MarshalJSON(record, false);
    // Checked before the generator is called, so a request without a task never reaches a playback
    // instance.
    if (task.empty()) {
        warnRefused(tag, {"invaild req params, task_id is empty", "task_id", task});
        svc::api::writeResponse(w, ErrIllegalParameters);
        return;
    }
    url::OptionMap o = {{"task_id", task},
                        {"idc_id", idc},
                        {"protocol_type", protocol.empty() ? "TOLM" : upper(protocol)},
                        {"network_type", network.empty() ? "WAN" : upper(network)},
                        {"play_mode", svc::PlayModeText(svc::PlayMode::vod)},
                        {"play_type", "splice"},
                        {"access_protocol", "VODSERVE"}};
    std::string reply, out;
    url::HostPtr node;
    err = url::GenStorageURL(task, 0, svc::PlayMode::vod, o, bytes, reply, node, out);
    if (err.failed()) {
        svc::log::Warnf("%s failed, [urlGenerator]GenStorageURL, %s, %s", tag, task.c_str(), err.c_str());
        svc::api::writeResponse(w, refuseURLFailure(tag, err, "protocol", protocol));
        return;
    }
    // A URL made here is wrapped in the envelope with task_status 0, where the vod routes put
    // total 0. An empty `out` means the service's own answer is passed on unwrapped.
    if (!out.empty()) {
        svc::api::writeResponse(w, ErrSuccess, nlohmann::ordered_json{{"url", out}, {"task_status", 0}});
        return;
    }
    svc::api::writeResponseRaw(w, reply);
}

}  // namespace

// Must run before the server starts, as SetHandler requires. The two lambdas fix `kind`, so the
// handler's string comparisons see no value but "time" or "file".
void InstallCloudStorageRoutes(APIServer &server)
{
    server.SetHandler("/v1/paas/urlsmith/cloudstorage/get_vod_url_by_time",
                      [](const httplib::Request &r, httplib::Response &w) { cloudstorageGetVodURL(r, w, "time"); });
    server.SetHandler("/v1/paas/urlsmith/cloudstorage/get_vod_url_by_file",
                      [](const httplib::Request &r, httplib::Response &w) { cloudstorageGetVodURL(r, w, "file"); });
    server.SetHandler("/v1/paas/urlsmith/cloudstorage/splice/get_play_url", cloudstorageSpliceGetPlayURL);
}

}  // namespace urlsmith::api
