#include "urlsmith/disconnector/disconnector.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "urlsmith/config/config.h"
#include "urlsmith/mq/mq_handler.h"
#include "urlsmith/service/background.h"
#include "urlsmith/url/clients.h"
#include "urlsmith/url/tokens.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace urlsmith::disconnector {

using svc::Error;
using stream_cache::StreamMetadata;

namespace {

std::string logKey(const std::string &device, int64_t channel, const std::string &uuid)
{
    return device + "-" + std::to_string(channel) + "-" + uuid;
}

nlohmann::ordered_json orderBody(const std::string &streamUUID, const std::string &userID, const std::string &device,
                                 int64_t channel)
{
    return {{"channels",
             {{{"stream_uuid", streamUUID}, {"user_id", userID}, {"device_id", device}, {"channel_id", channel}}}}};
}

bool isCenter(const std::string &idc)
{
    std::string u = idc;
    std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::toupper(c); });
    return u == "CENTER";
}

void pairInBackground(const std::string &uuid, const std::string &device, int64_t channel)
{
    service::RunBackground([uuid, device, channel] {
        disconnectByUNITDESK(uuid, device, channel);
        disconnectByVODSERVE(uuid, device, channel);
    });
}

// One recorded viewer at the server that carries its stream.
void cutAtServer(const std::string &uuid, const std::string &device, int64_t channel, const StreamMetadata &m)
{
    if (isCenter(m.IDCID)) disconnectByDUV(uuid, device, channel, m);
    else disconnectByIDCProxy(uuid, device, channel, m);
}

}  // namespace

Error createInnerToken(const std::string &serviceName, std::string &token)
{
    const auto keys = config::GetConfig().JWTKeyInterface.Snapshot();
    const time_t now = time(nullptr);
    std::string jwt;
    Error err = svc::utils::JwtCreateToken(keys.Key,
                                           {{"qorvExp", svc::utils::FormatRFC3339Local(now + keys.Expire)},
                                            {"qorvIat", svc::utils::FormatRFC3339Local(now)},
                                            {"qorvIss", serviceName}},
                                           jwt);
    if (err.failed()) return err;
    token = "Bearer " + jwt;
    return Error();
}

void disconnectByUNITDESK(const std::string &uuid, const std::string &device, int64_t channel)
{
    const char *tag = "disconnectByUNITDESK";
    const std::string key = logKey(device, channel, uuid);
    Error err = url::PostJSON(config::Snapshot().UNITDESK.FullAddr, "/v1/paas/unitdesk/device/do_disconnect_device",
                              orderBody(uuid, "", device, channel), nullptr);
    if (err.failed())
        svc::log::Warnf("%s failed, [unitdeskClient]DoDisconnectDevice, key %s, %s", tag, key.c_str(), err.c_str());
    else
        svc::log::Info(tag, key);
}

void disconnectByVODSERVE(const std::string &uuid, const std::string &device, int64_t channel)
{
    const char *tag = "disconnectByVODSERVE";
    const std::string key = logKey(device, channel, uuid);
    Error err = url::PostJSON(config::Snapshot().VODSERVE.FullAddr, "/v1/paas/vodserve/disconnect",
                              orderBody("", uuid, device, channel), nullptr);
    if (err.failed())
        svc::log::Warnf("%s failed, [vodserveClient]Disconnect, key %s, %s", tag, key.c_str(), err.c_str());
    else
        svc::log::Info(tag, key);
}

void disconnectByDUV(const std::string &uuid, const std::string &device, int64_t channel, const StreamMetadata &m)
{
    const char *tag = "disconnectByDUV";
    const std::string key = logKey(device, channel, uuid);
    const std::string addr = m.HTTPIP + ":" + std::to_string(m.HTTPPort);
    Error err = url::PostJSON(addr, "/v1/paas/" + m.ServiceName + "/disconnect", orderBody("", uuid, device, channel),
                              nullptr);
    if (err.failed())
        svc::log::Warnf("%s failed, [GetDUVClient]Disconnect, key %s, serviceName %s, %s", tag, key.c_str(),
                        m.ServiceName.c_str(), err.c_str());
    else
        svc::log::Info(tag, key, m.ServiceName);
}

void disconnectByIDCProxy(const std::string &uuid, const std::string &device, int64_t channel, const StreamMetadata &m)
{
    const char *tag = "disconnectByIDCProxy";
    const std::string key = logKey(device, channel, uuid);
    std::string inner;
    Error err = createInnerToken(m.ServiceName, inner);
    if (err.failed()) {
        svc::log::Warnf("%s failed, createInnerToken, key %s, serviceName %s, %s", tag, key.c_str(),
                        m.ServiceName.c_str(), err.c_str());
        return;
    }
    const nlohmann::ordered_json body = {
        {"requestId", url::GenUUID()},
        {"groupName", m.ServiceName},
        {"requestUrl", "http://" + m.HTTPIP + ":" + std::to_string(m.HTTPPort) + "/v1/paas/" + m.ServiceName +
                           "/disconnect"},
        {"innerToken", inner},
        {"params", orderBody("", uuid, device, channel)}};
    err = url::PostJSON(config::Snapshot().IDCProxyAddr, "/v1/proxy/sendCmdToAgent", body, nullptr);
    if (err.failed())
        svc::log::Warnf("%s failed, [idcProxyClient]SendCmdToAgent, key %s, %s", tag, key.c_str(), err.c_str());
    else
        svc::log::Info(tag, key, m.ServiceName);
}

void Disconnect(const std::string &uuid, const std::string &device, int64_t channel)
{
    const char *tag = "[disconnector]Disconnect";
    const std::string key = device + "-" + std::to_string(channel);
    auto cache = stream_cache::GetStreamCache();
    if (uuid.empty()) {
        svc::log::Infof("%s, userID is empty, disconnectByUNITDESK and disconnectByVODSERVE, key %s", tag, key.c_str());
        pairInBackground(uuid, device, channel);
        // Every viewer recorded for the channel, at its own server.
        if (cache) {
            service::RunBackground([cache, device, channel] {
                std::vector<std::pair<std::string, StreamMetadata>> viewers;
                if (cache->ScanChannel(device, channel, viewers).failed()) return;
                for (const auto &[viewer, m] : viewers) cutAtServer(viewer, device, channel, m);
            });
        }
        return;
    }
    if (!cache) {
        svc::log::Warnf("%s, no stream cache in this mode, key %s, userID %s, nothing cut", tag, key.c_str(),
                        uuid.c_str());
        return;
    }
    StreamMetadata m;
    bool found = false;
    Error err = cache->Read(stream_cache::StreamKey(device, channel, uuid, false), m, found);
    if (err.failed()) {
        svc::log::Warn(tag, key, uuid, err.text());
        return;
    }
    if (found) {
        svc::log::Infof("%s, CENTER or IDC, key %s, userID %s, idcID %s", tag, key.c_str(), uuid.c_str(),
                        m.IDCID.c_str());
        if (isCenter(m.IDCID)) {
            disconnectByDUV(uuid, device, channel, m);
            return;
        }
        disconnectByIDCProxy(uuid, device, channel, m);
    }
    StreamMetadata p2p;
    bool p2pFound = false;
    err = cache->Read(stream_cache::StreamKey(device, channel, uuid, true), p2p, p2pFound);
    if (err.failed()) {
        svc::log::Warn(tag, key, uuid, err.text());
        return;
    }
    if (p2pFound) {
        svc::log::Infof("%s, device is PublicCloud, disconnectByUNITDESK and disconnectByVODSERVE, key %s, userID %s", tag,
                        key.c_str(), uuid.c_str());
        pairInBackground(uuid, device, channel);
        return;
    }
    if (found) return;
    svc::log::Infof("%s, not find service instance, disconnectByVODSERVE, key %s, userID %s", tag, key.c_str(),
                    uuid.c_str());
    disconnectByVODSERVE(uuid, device, channel);
}

void Start()
{
    const config::Settings s = config::Snapshot();
    stream_cache::SetStreamCache(std::make_shared<stream_cache::StreamCacheWrapper>(
        svc::database::ConnectRedis(s.RedisDUV.Host, s.RedisDUV.Port, s.RedisDUV.Password)));
    mq::startMq();
}

}  // namespace urlsmith::disconnector
