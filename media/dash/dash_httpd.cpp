#include "dash_httpd.h"

#include <strings.h>

#include "base/tolm_log.h"
#include "base/tolm_utils.h"
#include "dash_config.h"
#include "hls_player_connection.h"
#include "platform/media_url_token.h"
#include "securec.h"

int DashHttpd::dispatch_request(const std::string &uri, const std::string &body)
{
    std::string path(uri);
    size_t q = path.find('?');
    if (q != std::string::npos) path.resize(q);
    const char *mode = nullptr;
    switch (tolm_httpd_match_route(uri.c_str(), "dash")) {
    case TOLM_HTTPD_ROUTE_DISCONNECT:
        if (handle_disconnect(body) == 0) {
            generate_common_resp_and_send(200, 1000, "Success");
        } else {
            TOLM_LOG_ERROR(m_log_handle, "handle http request:%s error.", path.c_str());
            generate_common_resp_and_send(500, 1006, "Server internal error");
        }
        return 0;
    case TOLM_HTTPD_ROUTE_LIVE: mode = "live"; break;
    case TOLM_HTTPD_ROUTE_VOD: mode = "vod"; break;
    case TOLM_HTTPD_ROUTE_TALK: mode = "talk"; break;
    case TOLM_HTTPD_ROUTE_DOWN: mode = "down"; break;
    default:
        generate_common_resp_and_send(404, 4000, "Can not find path.");
        return 0;
    }
    int ret = HandleGetUrl(mode, body);
    if (ret == 0) {
        generate_common_resp_and_send(200, 1000, "Success");
        return 0;
    }
    TOLM_LOG_ERROR(m_log_handle, "handle http request:%s error.", path.c_str());
    if (ret == -2)
        generate_common_resp_and_send(500, 1006, "Add token failed, verify token failed or token repeat!");
    else if (ret == -3)
        generate_common_resp_and_send(500, 1006, "Request param invaild");
    else
        generate_common_resp_and_send(500, 1006, "Server internal error");
    return 0;
}

int DashHttpd::GeneratorStreamUrl(TokenParam *param)
{
    if (!param) return -3;
    DashConfig *cfg = get_dash_config();
    std::string scheme;
    uint16_t port = 0;
    if (strcasecmp(param->protocol_type.c_str(), "HLS") == 0) {
        scheme = "http";
        port = cfg->get_dash_module_listen_port("hls");
    } else if (strcasecmp(param->protocol_type.c_str(), "HTTPS_HLS") == 0) {
        scheme = "https";
        port = cfg->get_module_listen_tls_port("hls");
        // HTTPS switched off at start: no URL that nobody serves.
        if (port == 0) return -3;
    } else {
        return -3;
    }
    if (!tolm_url_id_valid(param->device_id) || !tolm_url_id_valid(param->url_token, 2048)) return -3;
    char tail[TOLM_HTTPD_URL_TAIL_MAX + 1];
    int n = snprintf_s(tail, sizeof(tail), sizeof(tail) - 1, ":%u/%s/%s.m3u8?token=%s", (unsigned)port,
                       param->play_mode.c_str(), param->device_id.c_str(), param->url_token.c_str());
    if (n < 0) return -3;
    std::string url = scheme + "://" + cfg->get_dash_module_wan_ip("hls") + tail;
    std::string inner = scheme + "://" + cfg->get_dash_module_lan_ip("hls") + tail;
    set_play_urls(url, inner);
    TOLM_LOG_INFO(m_log_handle, "generate play url:%s, inner url:%s", dash_hide_tokens(url).c_str(),
                  dash_hide_tokens(inner).c_str());
    return 0;
}
