// RTMP push: a devgate instance chosen for a device's pushes (and recorded,
// with the one-time token its push URL carries), play URLs of the pushed
// stream on that instance, and the stop with a notice to it.
#include <algorithm>
#include <cctype>

#include "log/log.h"
#include "urlsmith/api/routes.h"
#include "urlsmith/config/config.h"
#include "urlsmith/rtmp_push/rtmp_push.h"
#include "urlsmith/service/background.h"
#include "urlsmith/url/clients.h"
#include "urlsmith/url/generator.h"
#include "utils/play_mode.h"

namespace urlsmith::api {

using svc::Error;

namespace {

const nlohmann::ordered_json kNoURL = {{"url", ""}};

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

void rtmpGetPushURL(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "[api]rtmpGetPushURL";
    nlohmann::json model;
    Error err = populateModelFromRequest(w, r, model);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        return;
    }
    std::string device, network;
    BodyFields f(model);
    f.Text("device_id", device).Text("network_type", network);
    if (f.Err().failed()) {
        svc::log::Warnf("%s failed, %s", tag, f.Err().c_str());
        svc::api::writeResponse(w, ErrRequestParametersFormatting);
        return;
    }
    if (device.empty()) {
        svc::log::Warnf("%s failed, invaild req params, device_id is empty, refused device_id \"%s\"", tag,
                        svc::log::LogField(device).c_str());
        svc::api::writeResponse(w, ErrIllegalParameters, kNoURL);
        return;
    }
    url::OptionMap o = {{"device_id", device},
                        {"channel_id", "0"},
                        {"access_protocol", "RTMP_PUSH"},
                        {"network_type", network}};
    url::HostPtr node;
    std::string out;
    if ((err = url::GenRTMPPushURL(device, 0, svc::PlayMode::live, o, node, out)).failed()) {
        svc::log::Warnf("%s failed, [urlGenerator]GenRTMPPushURL, key %s, %s", tag, device.c_str(), err.c_str());
        svc::api::writeResponse(w, ErrServerInternal, kNoURL);
        return;
    }
    // devgate admits a publish only with a one-time token: this URL's own,
    // recorded beside the push record.
    std::string token;
    if ((err = rtmp_push::NewPushToken(token)).failed()) {
        svc::log::Warnf("%s failed, NewPushToken, key %s, %s", tag, device.c_str(), err.c_str());
        svc::api::writeResponse(w, ErrServerInternal, kNoURL);
        return;
    }
    out += "?token=" + token;
    auto cache = rtmp_push::GetRTMPPushCache();
    rtmp_push::RTMPPushMetadata m;
    m.Token = token;
    m.DEVGATEKey = node->KeyName;
    m.StreamIP = node->LanAddr;
    m.StreamPort = node->DEVGATE.RTMPPort;
    m.HTTPIP = node->HTTPAddr;
    m.HTTPPort = node->HTTPPort;
    err = cache ? cache->Add(device, m, config::Snapshot().URL.ExpireSeconds) : Error::New("no push record store");
    if (err.failed()) {
        svc::log::Warnf("%s failed, [GetRTMPPushCache]Add, key %s, %s", tag, device.c_str(), err.c_str());
        svc::api::writeResponse(w, ErrServerInternal, kNoURL);
        return;
    }
    svc::log::Debug(tag, device, "success");
    svc::api::writeResponse(w, ErrSuccess, nlohmann::ordered_json{{"url", out}});
}

void rtmpGetPlayURL(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "[api]rtmpGetPlayURL";
    nlohmann::json model;
    Error err = populateModelFromRequest(w, r, model);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        return;
    }
    std::string device, protocol, network;
    BodyFields f(model);
    f.Text("device_id", device).Text("protocol_type", protocol).Text("network_type", network);
    if (f.Err().failed()) {
        svc::log::Warnf("%s failed, %s", tag, f.Err().c_str());
        svc::api::writeResponse(w, ErrRequestParametersFormatting);
        return;
    }
    if (device.empty() || protocol.empty()) {
        const bool noDevice = device.empty();
        svc::log::Warnf("%s failed, invaild req params, refused %s \"%s\" (empty)", tag,
                        noDevice ? "device_id" : "protocol_type", svc::log::LogField(noDevice ? device : protocol).c_str());
        svc::api::writeResponse(w, ErrIllegalParameters, kNoURL);
        return;
    }
    auto cache = rtmp_push::GetRTMPPushCache();
    rtmp_push::RTMPPushMetadata m;
    err = cache ? cache->Query(device, m) : Error::New("no push record store");
    if (err.failed()) {
        // (A device no push URL was handed out for.)
        svc::log::Warnf("%s failed, [GetRTMPPushCache]Query, refused device_id \"%s\", %s", tag,
                        svc::log::LogField(device).c_str(), err.c_str());
        svc::api::writeResponse(w, ErrIllegalParameters, kNoURL);
        return;
    }
    const size_t colon = m.DEVGATEKey.rfind(':');
    url::OptionMap o = {{"device_id", device},
                        {"channel_id", "0"},
                        {"stream_type", "0"},
                        {"access_protocol", "RTMP_PUSH"},
                        {"protocol_type", upper(protocol)},
                        {"network_type", network},
                        {"play_mode", svc::PlayModeText(svc::PlayMode::live)},
                        {"inner_ip", colon == std::string::npos ? m.DEVGATEKey : m.DEVGATEKey.substr(colon + 1)}};
    url::HostPtr node;
    std::string out;
    if ((err = url::GenURL(device, 0, svc::PlayMode::live, o, node, out)).failed()) {
        svc::log::Warnf("%s failed, [urlGenerator]GenURL, key %s, %s", tag, device.c_str(), err.c_str());
        svc::api::writeResponse(w, refuseURLFailure(tag, err, "protocol_type", protocol), kNoURL);
        return;
    }
    svc::log::Debug(tag, device, "success");
    svc::api::writeResponse(w, ErrSuccess, nlohmann::ordered_json{{"url", out}});
}

void notifyDEVGATEDisconnectDevice(const std::string &device, const std::string &ip, int64_t port)
{
    service::RunBackground([device, ip, port] {
        int status = 0;
        Error err = url::PostJSON(ip + ":" + std::to_string(port), "/v1/internal/media-servers/device-disconnect",
                                  nlohmann::ordered_json{{"devices", {device}}}, nullptr, &status);
        if (err.failed())
            svc::log::Warnf("%s failed, key %s, statusCode %d, %s", "notifyDEVGATEDisconnectDevice", device.c_str(),
                            status, err.c_str());
    });
}

void rtmpStopPush(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "[api]rtmpStopPush";
    nlohmann::json model;
    Error err = populateModelFromRequest(w, r, model);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        return;
    }
    std::string device;
    BodyFields f(model);
    f.Text("device_id", device);
    if (f.Err().failed()) {
        svc::log::Warnf("%s failed, %s", tag, f.Err().c_str());
        svc::api::writeResponse(w, ErrRequestParametersFormatting);
        return;
    }
    if (device.empty()) {
        svc::log::Warnf("%s failed, invaild req params", tag);
        svc::api::writeResponse(w, ErrIllegalParameters);
        return;
    }
    auto cache = rtmp_push::GetRTMPPushCache();
    rtmp_push::RTMPPushMetadata m;
    err = cache ? cache->Query(device, m) : Error::New("no push record store");
    if (err.failed()) {
        if (err.text().find("not exists") != std::string::npos) {
            svc::log::Warn(tag, device, err.text());
            svc::api::writeResponse(w, ErrSuccess);
            return;
        }
        svc::log::Warnf("%s failed, [GetRTMPPushCache]Query, key %s, %s", tag, device.c_str(), err.c_str());
        svc::api::writeResponse(w, ErrIllegalParameters);
        return;
    }
    if ((err = cache->Delete(device, m.Token)).failed()) {
        svc::log::Warnf("%s failed, [GetRTMPPushCache]Delete, key %s, %s", tag, device.c_str(), err.c_str());
        svc::api::writeResponse(w, ErrServerInternal);
        return;
    }
    notifyDEVGATEDisconnectDevice(device, m.HTTPIP, m.HTTPPort);
    svc::log::Debug(tag, device, "success");
    svc::api::writeResponse(w, ErrSuccess);
}

}  // namespace

void InstallRTMPPushRoutes(APIServer &server)
{
    server.SetHandler("/v1/paas/urlsmith/rtmp/get_push_url", rtmpGetPushURL);
    server.SetHandler("/v1/paas/urlsmith/rtmp/get_play_url", rtmpGetPlayURL);
    server.SetHandler("/v1/paas/urlsmith/rtmp/stop_push", rtmpStopPush);
}

}  // namespace urlsmith::api
