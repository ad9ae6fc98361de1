#include "devgate_httpd.h"

#include <strings.h>

#include <algorithm>

#include <cjson/cJSON.h>

#include "base/tolm_log.h"
#include "base/tolm_utils.h"
#include "devgate_config.h"
#include "devgate_server.h"
#include "platform/media_url_token.h"
#include "securec.h"

namespace {

struct RouteText {
    const char *text;
    int route;
};

const RouteText kRoutes[] = {
    {"/v1/internal/media-servers/device-disconnect", DEVGATE_ROUTE_DEVICE_DISCONNECT},
    {"/v1/internal/media-servers/channel-disconnect", DEVGATE_ROUTE_CHANNEL_DISCONNECT},
    {"/v1/paas/media/device/get_live_url", DEVGATE_ROUTE_LIVE},
    {"/v1/paas/devgate/device/get_live_url", DEVGATE_ROUTE_LIVE},
    {"/v1/paas/media/device/get_vod_url", DEVGATE_ROUTE_VOD},
    {"/v1/paas/devgate/device/get_vod_url", DEVGATE_ROUTE_VOD},
    {"/v1/paas/media/device/get_download_url", DEVGATE_ROUTE_DOWN},
    {"/v1/paas/devgate/device/get_download_url", DEVGATE_ROUTE_DOWN},
    {"/v1/paas/media/device/get_talk_url", DEVGATE_ROUTE_TALK},
    {"/v1/paas/devgate/device/get_talk_url", DEVGATE_ROUTE_TALK},
};

// The path without its query: a query string never selects a route, and it
// is not logged (it may carry tokens).
std::string path_of(const std::string &uri)
{
    size_t q = uri.find_first_of("?#");
    return q == std::string::npos ? uri : uri.substr(0, q);
}

bool flag_of(const cJSON *item, const char *name, bool def)
{
    const cJSON *f = cJSON_GetObjectItemCaseSensitive(item, name);
    if (cJSON_IsNumber(f)) return f->valuedouble != 0;
    if (cJSON_IsBool(f)) return cJSON_IsTrue(f);
    return def;
}

}  // namespace

int devgate_match_route(const std::string &uri)
{
    std::string path = path_of(uri);
    for (const auto &r : kRoutes) {
        if (path.find(r.text) != std::string::npos) return r.route;
    }
    return DEVGATE_ROUTE_NONE;
}

DevgateConnHttpd::DevgateConnHttpd(int fd, int log_handle, DevgateServer *server)
    : TolmConnHttpd(fd, log_handle, server), m_devgate(server)
{
}

DevgateConnHttpd::~DevgateConnHttpd() = default;

int DevgateConnHttpd::dispatch_request(const std::string &uri, const std::string &body)
{
    std::string path = path_of(uri);
    TOLM_LOG_INFO(m_log_handle, "http req uri:%s", path.c_str());
    int route = devgate_match_route(uri);
    int ret = 0;
    switch (route) {
    case DEVGATE_ROUTE_DEVICE_DISCONNECT: ret = HandleDeviceDisconnect(body); break;
    case DEVGATE_ROUTE_CHANNEL_DISCONNECT: ret = HandleChannelDisconnect(body); break;
    case DEVGATE_ROUTE_LIVE: ret = HandleGetUrl("live", body); break;
    case DEVGATE_ROUTE_VOD: ret = HandleGetUrl("vod", body); break;
    case DEVGATE_ROUTE_DOWN: ret = HandleGetUrl("down", body); break;
    case DEVGATE_ROUTE_TALK: ret = HandleGetUrl("talk", body); break;
    default:
        TOLM_LOG_ERROR(m_log_handle, "Can not find right path, uri:%s", path.c_str());
        generate_common_resp_and_send(404, 4000, "Can not find path.");
        return 0;
    }
    if (ret != 0) TOLM_LOG_ERROR(m_log_handle, "handle http request error.");
    return answer_route_result(ret);
}

int DevgateConnHttpd::HandleGetUrl(const std::string &play_mode, const std::string &body)
{
    MediaUrlTokenManager *mgr = m_devgate ? m_devgate->get_token_manager() : nullptr;
    if (!mgr) return -1;
    DevgateConfig *cfg = &m_devgate->devgate_config();
    TokenParam *param = mgr->AddUrlToken(body, cfg->get_duv_jwt_stream_current_passwd());
    if (!param) param = mgr->AddUrlToken(body, cfg->get_duv_jwt_stream_old_passwd());
    if (!param) return -2;
    param->play_mode = play_mode;
    if (!param->need_create_url) return 0;
    return GeneratorStreamUrl(*param);
}

int DevgateConnHttpd::GeneratorStreamUrl(const TokenParam &param)
{
    if (strcasecmp(param.protocol_type.c_str(), "tolm") != 0) return -3;
    // Ids that go into the URL must not split the answer or the URL.
    if (!tolm_url_id_valid(param.device_id) || !tolm_url_id_valid(param.url_token, 2048)) return -3;
    const DevgateConfig *cfg = &m_devgate->devgate_config();
    char tail[TOLM_HTTPD_URL_TAIL_MAX + 1];
    int n = snprintf_s(tail, sizeof(tail), sizeof(tail) - 1, ":%u/%s/%s?token=%s",
                       (unsigned)cfg->get_devgate_module_listen_port("tolm"), param.play_mode.c_str(),
                       param.device_id.c_str(), param.url_token.c_str());
    if (n < 0) {
        TOLM_LOG_ERROR(m_log_handle, "play url too long, device:%s", param.device_id.c_str());
        return -1;
    }
    std::string url = "tolm://" + cfg->get_devgate_module_wan_ip("tolm") + tail;
    std::string inner = "tolm://" + cfg->get_devgate_module_lan_ip("tolm") + tail;
    set_play_urls(url, inner);
    TOLM_LOG_INFO(m_log_handle, "generate play url:%s, inner url:%s", mask_token_url(url).c_str(),
                  mask_token_url(inner).c_str());
    return 0;
}

int DevgateConnHttpd::HandleDeviceDisconnect(const std::string &body)
{
    cJSON *root = cJSON_ParseWithLength(body.data(), body.size());
    if (!root || !cJSON_IsObject(root)) {
        TOLM_LOG_ERROR(m_log_handle, "invalid http req body:%.*s", (int)std::min<size_t>(body.size(), 512),
                       body.c_str());
        cJSON_Delete(root);
        return -1;
    }
    int ret = 0;
    const cJSON *devices = cJSON_GetObjectItemCaseSensitive(root, "devices");
    if (cJSON_IsArray(devices)) {
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, devices)
        {
            // An id with control characters would reach every worker's log.
            if (!cJSON_IsString(item) || !item->valuestring || item->valuestring[0] == '\0' ||
                !tolm_url_id_valid(item->valuestring)) {
                TOLM_LOG_ERROR(m_log_handle, "handle_disconnect unknown disconnect type");
                ret = -1;
                break;
            }
            DisconnectDeviceInfo order;
            order.disconnect_type = DisconnectDeviceInfo::DEVICE;
            order.device_id = item->valuestring;
            if (m_devgate) m_devgate->SendDisconnectInfoToAllWorks(order);
        }
    } else if (devices) {
        // Present but not a list: nothing could be understood.
        TOLM_LOG_ERROR(m_log_handle, "handle_disconnect devices is not a list");
        ret = -1;
    }
    cJSON_Delete(root);
    return ret;
}

int DevgateConnHttpd::HandleChannelDisconnect(const std::string &body)
{
    cJSON *root = cJSON_ParseWithLength(body.data(), body.size());
    if (!root || !cJSON_IsObject(root)) {
        TOLM_LOG_ERROR(m_log_handle, "invalid http req body:%.*s", (int)std::min<size_t>(body.size(), 512),
                       body.c_str());
        cJSON_Delete(root);
        return -1;
    }
    const cJSON *channels = cJSON_GetObjectItemCaseSensitive(root, "channels");
    if (cJSON_IsArray(channels)) {
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, channels)
        {
            DisconnectDeviceInfo order;
            order.disconnect_type = DisconnectDeviceInfo::CHANNEL;
            const cJSON *dev = cJSON_GetObjectItemCaseSensitive(item, "device_id");
            const cJSON *chn = cJSON_GetObjectItemCaseSensitive(item, "channel_id");
            const cJSON *usr = cJSON_GetObjectItemCaseSensitive(item, "user_id");
            if (cJSON_IsString(dev) && dev->valuestring) order.device_id = dev->valuestring;
            if (cJSON_IsNumber(chn)) {
                double c = chn->valuedouble;
                order.channel_id = (c < -2147483648.0 || c > 2147483647.0) ? -1 : (int)c;
            }
            if (cJSON_IsString(usr) && usr->valuestring) order.user_id = usr->valuestring;
            order.disconnect_live = flag_of(item, "disconnect_live", false);
            order.disconnect_vod = flag_of(item, "disconnect_vod", false);
            order.disconnect_talk = flag_of(item, "disconnect_talk", false);
            if (order.device_id.empty() || order.channel_id < 0 || !tolm_url_id_valid(order.device_id) ||
                !tolm_url_id_valid(order.user_id)) {
                TOLM_LOG_ERROR(m_log_handle, "handle_channel_disconnect info.device_id.empty");
                continue;
            }
            if (m_devgate) m_devgate->SendDisconnectInfoToAllWorks(order);
        }
    }
    cJSON_Delete(root);
    return 0;
}
