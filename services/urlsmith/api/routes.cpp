/*
 * Turns device requests into streaming URLs, P2P addresses or disconnect orders, and binds these
 * handlers to their routes. A URL handler decodes the body, refuses bad members, and fills one
 * option map that is passed by reference through the P2P step, where there is one, and then the
 * streaming step. Since both steps read the same map, the handlers rewrite its access protocol
 * between them. In centre mode both steps also record the viewer's stream in the shared stream
 * cache, which disconnect orders depend on. InstallRoutes has to run before the server starts.
 */
#include "urlsmith/api/routes.h"

#include <algorithm>
#include <cctype>

#include "log/log.h"
#include "urlsmith/config/config.h"
#include "urlsmith/disconnector/disconnector.h"
#include "urlsmith/stream_cache/stream_cache.h"
#include "urlsmith/url/generator.h"
#include "utils/play_mode.h"

namespace urlsmith::api {

using svc::Error;

namespace {

// Makes "tolm" and "TOLM" the same option value, since later comparisons are exact. The argument
// is a copy, so the caller's own spelling stays available for the refusal log.
std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// Failed live requests use this too, with "", 0 and "", so the data has the same three members in
// the same order whether or not a URL was made.
nlohmann::ordered_json liveReply(const std::string &device, int64_t channel, const std::string &url)
{
    return nlohmann::ordered_json{{"device_id", device}, {"channel_id", channel}, {"url", url}};
}

// The URL of one device request (the stream is remembered in centre mode
// once the stream cache exists).
Error deviceCreateStreamingURL(const std::string &device, int64_t channel, svc::PlayMode mode,
                               url::OptionMap &options, std::string &out)
{
    url::HostPtr node;
    Error err = url::GenURL(device, channel, mode, options, node, out);
    // A lambda, so that the key string is built only when a warning is logged and a successful
    // request does not pay for it.
    const auto key = [&] { return device + "-" + std::to_string(channel); };
    if (err.failed()) {
        svc::log::Warnf("%s failed, [urlGenerator]GenURL, key %s, playMode %s, %s", "deviceCreateStreamingURL",
                        key().c_str(), svc::PlayModeText(mode), err.c_str());
        return err;
    }
    // Centre mode remembers public viewers' streams for disconnect orders.
    auto cache = stream_cache::GetStreamCache();
    // Without a cache, or in local mode, the URL already in `out` is the whole result and nothing
    // is recorded.
    if (!cache || config::RequestSnapshot().LocalMode) return Error();
    auto uuid = options.find("user_id");
    const std::string streamUUID = uuid == options.end() ? std::string() : uuid->second;
    auto net = options.find("network_type");
    // Only WAN viewers with an id of at least two characters are recorded: "42" is, "7" is not.
    // Others still get their URL. The comparison is exact, so it relies on the handlers having
    // upper-cased network_type.
    if (net != options.end() && net->second == "WAN" && streamUUID.size() >= 2) {
        auto ap = options.find("access_protocol");
        // The flag becomes part of the stream key. It is taken from the option map as it stands
        // now, which is why a handler that set "P2P" for the address step must put another value
        // back before calling this.
        const bool p2p = ap != options.end() && ap->second == "P2P";
        // A stream that is not remembered cannot be cut by a disconnect
        // order: the viewer is told, not handed a URL that escapes them.
        err = cache->Remember(stream_cache::StreamKey(device, channel, streamUUID, p2p),
                              stream_cache::StreamRecord(*node, device, channel, options));
        if (err.failed()) {
            out.clear();
            return err;
        }
    }
    // A warning only: a request without a viewer id succeeds and keeps its URL.
    if (streamUUID.empty())
        svc::log::Warnf("%s failed, cacheStream, key %s, playMode %s, user_id is empty", "deviceCreateStreamingURL",
                        key().c_str(), svc::PlayModeText(mode));
    return Error();
}

// The P2P part of an answer: the chosen P2P transports and their token; in
// centre mode the viewer's stream is remembered under device and viewer.
Error deviceCreateP2PAddr(const std::string &device, int64_t channel, svc::PlayMode mode, url::OptionMap &options,
                          nlohmann::ordered_json &record)
{
    const std::string key = device + "-" + std::to_string(channel);
    std::vector<url::HostPtr> list;
    std::string token;
    Error err = url::GenP2P(device, channel, mode, options, list, token);
    if (err.failed()) {
        svc::log::Warnf("%s failed, [urlGenerator]GenP2P, key %s, playMode %s, %s", "deviceCreateP2PAddr", key.c_str(),
                        svc::PlayModeText(mode), err.c_str());
        return err;
    }
    // Starts as JSON null and becomes an array at the first push_back. With no hosts, duv_list is
    // therefore null rather than [], and a host without addresses likewise gets a null addr.
    nlohmann::ordered_json duvs = nullptr;
    for (const auto &h : list) {
        nlohmann::ordered_json addrs = nullptr;
        for (const auto &a : h->P2P.Addr) addrs.push_back(a.Addr);
        duvs.push_back({{"addr_type", h->AddrType},
                        {"addr", addrs},
                        {"tcp_port", h->TCPPort},
                        {"udp_port", h->P2P.UDPPort},
                        {"node_type", h->NodeType}});
    }
    // Filled before the stream is remembered, so it can hold an address even when this function
    // returns an error. Callers must go by the returned error, not by the content of `record`.
    record = {{"device_id", device}, {"token", token}, {"duv_list", duvs}};
    auto cache = stream_cache::GetStreamCache();
    if (cache && !config::RequestSnapshot().LocalMode) {
        auto u = options.find("user_id");
        const std::string uuid = u == options.end() ? std::string() : u->second;
        // One entry stands for the whole list, filed under its first host. The emptiness check has
        // to come first, as front() on an empty vector is undefined.
        if (uuid.size() >= 2 && !list.empty()) {
            // A failure here fails the whole P2P part, so an address whose stream could not be
            // recorded is not handed out. The `true` files the stream as P2P, apart from a URL
            // stream of the same viewer.
            if (Error e = cache->Remember(stream_cache::StreamKey(device, channel, uuid, true),
                                          stream_cache::StreamRecord(*list.front(), device, channel, options));
                e.failed())
                return e;
        }
        if (uuid.empty())
            svc::log::Warnf("%s failed, cacheStream, key %s, playMode %s, user_id is empty", "deviceCreateP2PAddr",
                            key.c_str(), svc::PlayModeText(mode));
    }
    return Error();
}

// Answers the streaming URL beside the P2P address made before it.  When
// the URL fails, a P2P address alone is still a success (its URL empty);
// with neither, the request failed.  `protocolGiven` and `accessGiven`: the
// caller's protocol_type and access_protocol, for the log of a refusal
// (nullptr where the route sets them itself).
void answerWithP2P(const char *tag, httplib::Response &w, const std::string &device, int64_t channel,
                   svc::PlayMode mode, url::OptionMap &o, const std::string &key, bool p2pReady,
                   const nlohmann::ordered_json &p2p, const std::string *protocolGiven = nullptr,
                   const std::string *accessGiven = nullptr)
{
    std::string out;
    // Four outcomes: URL and P2P give 1000 with both; URL alone gives 1000 without a p2p member;
    // P2P alone gives 1000 with url ""; neither gives an error code with url "".
    if (Error err = deviceCreateStreamingURL(device, channel, mode, o, out); err.failed()) {
        svc::log::Warnf("%s failed, deviceCreateStreamingURL, key %s, p2pReady %s, %s", tag, key.c_str(),
                        p2pReady ? "true" : "false", err.c_str());
        if (!p2pReady) {
            // With `protocolGiven` the code comes from refuseURLFailure, which also logs the
            // member to blame. Without it the route chose the protocol itself, so there is no
            // caller's value to report and only the code is worked out.
            svc::api::writeResponse(w,
                                    protocolGiven ? refuseURLFailure(tag, err, "protocol_type", *protocolGiven, accessGiven)
                                                  : urlFailureCode(err),
                                    nlohmann::ordered_json{{"url", ""}});
            return;
        }
        // Makes sure a failed attempt leaves no partial URL in the success reply that follows.
        out.clear();
    }
    svc::log::Debug(tag, key, "success");
    nlohmann::ordered_json data;
    // The member is left out when there is no address, rather than sent as null. Inserting it
    // first also puts it before url, since ordered_json keeps insertion order.
    if (p2pReady) data["p2p"] = p2p;
    data["url"] = out;
    svc::api::writeResponse(w, ErrSuccess, data);
}

}  // namespace

// Tries for two things: a P2P address and then a TOLM streaming URL for the same live stream.
// Either one is enough for a success.
void deviceGetP2P(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "[api] deviceGetP2P";
    nlohmann::json model;
    Error err = populateModelFromRequest(w, r, model);
    // populateModelFromRequest has already written the error reply, so the handler must return
    // without writing another.
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        return;
    }
    std::string device, network, deviceIP, clientIP, idc, innerIP, uuid;
    int64_t channel = 0, streamType = 0, expire = 0;
    BodyFields f(model);
    f.Text("device_id", device).Int("channel_id", channel).Int("stream_type", streamType).Text("network_type", network);
    f.Text("device_ip", deviceIP).Text("client_ip", clientIP).Text("idc_id", idc).Text("inner_ip", innerIP);
    f.Text("stream_uuid", uuid).Int("url_expire_seconds", expire);
    // BodyFields keeps its first error through the whole chain, so one check after the last member
    // is enough. It must come before the values are used, because a failed member leaves its
    // variable unreliable.
    if (f.Err().failed()) {
        svc::log::Warnf("%s failed, %s", tag, f.Err().c_str());
        svc::api::writeResponse(w, ErrRequestParametersFormatting);
        return;
    }
    const char *invalid = device.empty()    ? "invaild req params, device_id is empty"
                          : channel < 0     ? "invaild req params, channel_id < 0"
                          : streamType < 0  ? "invaild req params, stream_type < 0"
                                            : nullptr;
    if (invalid) {
        svc::log::Warnf("%s reqParams.parse failed, %s", tag, invalid);
        svc::api::writeResponse(w, ErrIllegalParameters, nlohmann::ordered_json{{"url", ""}});
        return;
    }
    // These options are for the P2P step. An empty network_type counts as WAN, which also makes
    // the stream one that is remembered for disconnect orders.
    url::OptionMap o = {{"device_id", device},       {"channel_id", std::to_string(channel)},
                        {"stream_type", std::to_string(streamType)},
                        {"device_ip", deviceIP},     {"client_ip", clientIP},
                        {"idc_id", idc},             {"inner_ip", innerIP},
                        {"user_id", uuid},           {"network_type", network.empty() ? "WAN" : upper(network)},
                        {"access_protocol", "P2P"}};
    // Zero, negative and absent values leave the option out altogether; 300 is passed on as "300".
    if (expire > 0) o["url_expire_seconds"] = std::to_string(expire);
    const std::string key = device + "-" + std::to_string(channel);
    nlohmann::ordered_json p2p;
    const svc::PlayMode mode = svc::PlayMode::live;
    // A failure is only noted here. Whether the request fails is decided in answerWithP2P, once
    // the URL has been tried too.
    const bool p2pReady = deviceCreateP2PAddr(device, channel, mode, o, p2p).ok();
    if (!p2pReady) svc::log::Warnf("%s failed, deviceCreateP2PAddr, key %s", tag, key.c_str());
    // Must follow the P2P step, which needs access_protocol "P2P". With "PublicCloud" in its place
    // the streaming step files its stream under the non-P2P key.
    o["protocol_type"] = "TOLM";
    o["access_protocol"] = "PublicCloud";
    o["play_mode"] = svc::PlayModeText(mode);
    answerWithP2P(tag, w, device, channel, mode, o, key, p2pReady, p2p);
}

// Makes one streaming URL with the access protocol the caller names and no separate P2P address,
// so unlike the routes that go through answerWithP2P, a failed URL is a failed request.
void deviceGetLiveStreaming(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "[api] deviceGetLiveStreaming";
    const svc::PlayMode mode = svc::PlayMode::live;
    nlohmann::json model;
    Error err = populateModelFromRequest(w, r, model);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        return;
    }
    std::string device, protocol, access, network, deviceIP, clientIP, idc, innerIP, uuid;
    int64_t channel = 0, streamType = 0, expire = 0;
    BodyFields f(model);
    f.Text("device_id", device).Int("channel_id", channel).Int("stream_type", streamType);
    f.Text("protocol_type", protocol).Text("access_protocol", access).Text("network_type", network);
    f.Text("device_ip", deviceIP).Text("client_ip", clientIP).Text("idc_id", idc).Text("inner_ip", innerIP);
    f.Text("stream_uuid", uuid).Int("url_expire_seconds", expire);
    if (f.Err().failed()) {
        svc::log::Warnf("%s failed, %s", tag, f.Err().c_str());
        svc::api::writeResponse(w, ErrRequestParametersFormatting);
        return;
    }
    Refusal bad;
    // Checks run in this order and the first failure is the one logged. Zero is valid for
    // channel_id and stream_type. access_protocol has no default, whereas an empty protocol_type
    // or network_type is filled in below.
    if (device.empty()) bad = {"invaild req params, device_id is empty", "device_id", device};
    else if (channel < 0) bad = {"invaild req params, channel_id < 0", "channel_id", std::to_string(channel)};
    else if (streamType < 0) bad = {"invaild req params, stream_type < 0", "stream_type", std::to_string(streamType)};
    else if (access.empty()) bad = {"invaild req params, access_protocol is empty", "access_protocol", access};
    if (bad) {
        warnRefused(tag, bad);
        svc::api::writeResponse(w, ErrIllegalParameters, liveReply("", 0, ""));
        return;
    }
    // access_protocol goes in exactly as given while the other two are upper-cased: "p2p" stays
    // "p2p" and does not match the "P2P" test of the streaming step.
    url::OptionMap o = {{"device_id", device},
                        {"channel_id", std::to_string(channel)},
                        {"stream_type", std::to_string(streamType)},
                        {"access_protocol", access},
                        {"device_ip", deviceIP},
                        {"client_ip", clientIP},
                        {"idc_id", idc},
                        {"inner_ip", innerIP},
                        {"user_id", uuid},
                        {"protocol_type", protocol.empty() ? "TOLM" : upper(protocol)},
                        {"network_type", network.empty() ? "WAN" : upper(network)},
                        {"play_mode", svc::PlayModeText(mode)}};
    if (expire > 0) o["url_expire_seconds"] = std::to_string(expire);
    std::string out;
    if ((err = deviceCreateStreamingURL(device, channel, mode, o, out)).failed()) {
        svc::log::Warnf("%s failed, deviceCreateStreamingURL, key %s-%lld, %s", tag, device.c_str(),
                        static_cast<long long>(channel), err.c_str());
        // Both of the caller's protocol values are passed, because either may be what no server
        // could serve and the log should show the one to correct.
        svc::api::writeResponse(w, refuseURLFailure(tag, err, "protocol_type", protocol, &access),
                                liveReply("", 0, ""));
        return;
    }
    // The level is tested first so that the key is not built when debug lines are off.
    if (svc::log::GetLevel() <= svc::log::kDebug)
        svc::log::Debug(tag, device + "-" + std::to_string(channel), "success");
    svc::api::writeResponse(w, ErrSuccess, liveReply(device, channel, out));
}

namespace {

// Selects which extra members are read, checked and passed on. kTalk has none and sets no
// play_type.
enum class RecordingKind { kTime, kFile, kTalk };

// Playback and download by time or by file, and talk: mode vod, down or
// talk, fixed by the route.
void recordingOrTalk(const httplib::Request &r, httplib::Response &w, const char *tag, svc::PlayMode mode,
                     RecordingKind kind)
{
    const nlohmann::ordered_json emptyReply = {{"url", ""}};
    nlohmann::json model;
    Error err = populateModelFromRequest(w, r, model);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        return;
    }
    std::string device, access, protocol, network, deviceIP, clientIP, idc, innerIP, uuid, start, end, file;
    int64_t channel = 0, startPos = 0;
    BodyFields f(model);
    f.Text("device_id", device).Int("channel_id", channel).Text("access_protocol", access);
    f.Text("protocol_type", protocol).Text("network_type", network).Text("device_ip", deviceIP);
    f.Text("client_ip", clientIP).Text("idc_id", idc).Text("inner_ip", innerIP).Text("stream_uuid", uuid);
    // Members of another kind are not read at all, so a by-time request with a number in file_path
    // is not refused for it. For kTalk all three strings stay empty.
    if (kind == RecordingKind::kTime) f.Text("start_time", start).Text("end_time", end);
    if (kind == RecordingKind::kFile) f.Text("file_path", file).Int("start_pos", startPos);
    if (f.Err().failed()) {
        svc::log::Warnf("%s failed, %s", tag, f.Err().c_str());
        svc::api::writeResponse(w, ErrRequestParametersFormatting);
        return;
    }
    Refusal bad;
    // The common members are checked first, then those of the kind. A start_pos of 0 is valid and
    // is also what an absent member gives; -1 is refused.
    if (device.empty()) bad = {"invaild req params, device_id is empty", "device_id", device};
    else if (channel < 0) bad = {"invaild req params, channel_id < 0", "channel_id", std::to_string(channel)};
    else if (access.empty()) bad = {"invaild req params, access_protocol is empty", "access_protocol", access};
    else if (kind == RecordingKind::kTime && start.empty())
        bad = {"invaild req params, start_time is empty", "start_time", start};
    else if (kind == RecordingKind::kTime && end.empty()) bad = {"invaild req params, end_time is empty", "end_time", end};
    else if (kind == RecordingKind::kFile && file.empty())
        bad = {"invaild req params, file_path is empty", "file_path", file};
    else if (kind == RecordingKind::kFile && startPos < 0)
        bad = {"invaild req params, start_pos < 0", "start_pos", std::to_string(startPos)};
    if (bad) {
        warnRefused(tag, bad);
        svc::api::writeResponse(w, ErrIllegalParameters, emptyReply);
        return;
    }
    url::OptionMap o = {{"device_id", device},
                        {"channel_id", std::to_string(channel)},
                        {"access_protocol", access},
                        {"device_ip", deviceIP},
                        {"client_ip", clientIP},
                        {"idc_id", idc},
                        {"inner_ip", innerIP},
                        {"user_id", uuid},
                        {"protocol_type", protocol.empty() ? "TOLM" : upper(protocol)},
                        {"network_type", network.empty() ? "WAN" : upper(network)},
                        {"play_mode", svc::PlayModeText(mode)}};
    // play_type tells the generator which of the two sets of options applies. Playback and
    // download differ by play_mode alone, which the route fixed.
    if (kind == RecordingKind::kTime) {
        o["start_time"] = start;
        o["end_time"] = end;
        o["play_type"] = "time";
    } else if (kind == RecordingKind::kFile) {
        o["file_path"] = file;
        o["start_pos"] = std::to_string(startPos);
        o["play_type"] = "file";
    }
    const std::string key = device + "-" + std::to_string(channel);
    nlohmann::ordered_json p2p;
    bool p2pReady = false;
    // Tested on the option values, after defaults and upper-casing: access "PublicCloud" with
    // empty protocol and network qualifies as TOLM over WAN. The access protocol is compared as
    // given, so "publiccloud" does not. Requests that do not qualify go straight to the URL with
    // p2pReady false.
    if (access == "PublicCloud" && o["protocol_type"] == "TOLM" && o["network_type"] == "WAN") {
        // The address step needs "P2P" here, and the caller's value goes back right after, whether
        // or not it succeeded. Left in place, "P2P" would make the streaming step ask for the
        // wrong access protocol and use the P2P stream key. play_mode is set again because the
        // step had the map by non-const reference.
        o["access_protocol"] = "P2P";
        p2pReady = deviceCreateP2PAddr(device, channel, mode, o, p2p).ok();
        if (!p2pReady) svc::log::Warnf("%s failed, deviceCreateP2PAddr, key %s", tag, key.c_str());
        o["access_protocol"] = access;
        o["play_mode"] = svc::PlayModeText(mode);
    }
    answerWithP2P(tag, w, device, channel, mode, o, key, p2pReady, p2p, &protocol, &access);
}

// Cutting a viewer needs the stream cache and the disconnector of centre
// mode.  In local mode neither exists, so a valid order cannot be carried
// out: it is answered 1005 (never 1000, which would tell the caller the
// viewer is gone) and logged.  The answer follows the direct orders (the
// background ones run on).
void deviceDisconnect(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "[api] deviceDisconnect";
    nlohmann::json model;
    Error err = populateModelFromRequest(w, r, model);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        return;
    }
    std::string device, uuid;
    int64_t channel = 0;
    BodyFields f(model);
    // The member names of this route differ from those of the others, although the refusal texts
    // below still say device_id and channel_id. streamUuid is not checked: an empty one is passed
    // on as it is.
    f.Text("deviceSn", device).Int("channelId", channel).Text("streamUuid", uuid);
    if (f.Err().failed()) {
        svc::log::Warnf("%s failed, %s", tag, f.Err().c_str());
        svc::api::writeResponse(w, ErrRequestParametersFormatting);
        return;
    }
    const char *invalid = device.empty() ? "invaild req params, device_id is empty"
                          : channel < 0  ? "invaild req params, channel_id < 0"
                                         : nullptr;
    if (invalid) {
        svc::log::Warnf("%s reqParams.parse failed %s", tag, invalid);
        svc::api::writeResponse(w, ErrIllegalParameters);
        return;
    }
    // A missing cache is what stands for local mode here. The test comes after the member checks,
    // so a malformed order gets 1003 or 1004 in either mode.
    if (!stream_cache::GetStreamCache()) {
        svc::log::Warn(tag, device + "-" + std::to_string(channel), uuid, "no disconnector in local mode, nothing cut");
        svc::api::writeResponse(w, ErrServerInternal);
        return;
    }
    disconnector::Disconnect(uuid, device, channel);
    svc::api::writeResponse(w, ErrSuccess);
}

}  // namespace

void InstallRoutes(APIServer &server)
{
    server.SetHandler("/v1/paas/urlsmith/device/get_live_streaming", deviceGetLiveStreaming);
    server.SetHandler("/v1/paas/urlsmith/device/get_p2p", deviceGetP2P);
    // One row for each route served by recordingOrTalk; the mode and kind together are all that
    // tells these routes apart, apart from the log tag.
    struct Row {
        const char *path, *tag;
        svc::PlayMode mode;
        RecordingKind kind;
    };
    static const Row rows[] = {
        {"/v1/paas/urlsmith/device/get_playback_streaming_by_time", "[api] deviceGetPlaybackStreamingByTime",
         svc::PlayMode::vod, RecordingKind::kTime},
        {"/v1/paas/urlsmith/device/get_playback_streaming_by_file", "[api] deviceGetPlaybackStreamingByFile",
         svc::PlayMode::vod, RecordingKind::kFile},
        {"/v1/paas/urlsmith/device/get_video_download_by_time", "[api] deviceGetDownloadStreamingByTime",
         svc::PlayMode::down, RecordingKind::kTime},
        {"/v1/paas/urlsmith/device/get_video_download_by_file", "[api] deviceGetDownloadStreamingByFile",
         svc::PlayMode::down, RecordingKind::kFile},
        {"/v1/paas/urlsmith/device/get_intercom_streaming", "[api] deviceGetIntercomStreaming", svc::PlayMode::talk,
         RecordingKind::kTalk},
    };
    // Each handler holds its own copy of the row, so it does not depend on the loop variable after
    // this function returns. The pointers inside refer to string literals, which live as long as
    // the program.
    for (const Row &row : rows)
        server.SetHandler(row.path, [row](const httplib::Request &r, httplib::Response &w) {
            recordingOrTalk(r, w, row.tag, row.mode, row.kind);
        });
    server.SetHandler("/v1/paas/urlsmith/device/disconnect", deviceDisconnect);
    // The cloud storage and RTMP push handlers are bound from here as well, so this one call
    // before Start is enough for all of them. A route left without a handler would answer 1005.
    InstallCloudStorageRoutes(server);
    InstallRTMPPushRoutes(server);
}

}  // namespace urlsmith::api
