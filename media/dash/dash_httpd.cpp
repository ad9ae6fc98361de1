/*
 * Gives the control API dash's routes and play URLs: GeneratorStreamUrl() combines the protocol,
 * mode, device and token of a request with the ports and addresses currently configured, and hands
 * an outer and an inner URL to the framework.
 */
#include "dash_httpd.h"

#include <strings.h>

#include "base/tolm_log.h"
#include "base/tolm_utils.h"
#include "dash_config.h"
#include "dash_server.h"
#include "hls_player_connection.h"
#include "platform/media_url_token.h"
#include "securec.h"

DashHttpd::DashHttpd(int fd, int log_handle, DashServer *server)
    : TolmConnHttpd(fd, log_handle, server), m_dash_server(server)
{
}

int DashHttpd::match_route(const std::string &uri) const { return tolm_httpd_match_route(uri.c_str(), "dash"); }

int DashHttpd::GeneratorStreamUrl(TokenParam *param)
{
    if (!param) return -3;
    const DashConfig *cfg = &m_dash_server->dash_config();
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
    // Both texts become part of the URL, so they are checked before formatting.
    if (!tolm_url_id_valid(param->device_id) || !tolm_url_id_valid(param->url_token, 2048)) return -3;
    char tail[TOLM_HTTPD_URL_TAIL_MAX + 1];
    // Port 8080, mode live, device cam1 and token abc give ":8080/live/cam1.m3u8?token=abc",
    // shared by both URLs.
    int n = snprintf_s(tail, sizeof(tail), sizeof(tail) - 1, ":%u/%s/%s.m3u8?token=%s", (unsigned)port,
                       param->play_mode.c_str(), param->device_id.c_str(), param->url_token.c_str());
    // snprintf_s is negative when the text does not fit, so an overlong URL is refused, not cut.
    if (n < 0) return -3;
    std::string url = scheme + "://" + cfg->get_dash_module_wan_ip("hls") + tail;
    std::string inner = scheme + "://" + cfg->get_dash_module_lan_ip("hls") + tail;
    set_play_urls(url, inner);
    TOLM_LOG_INFO(m_log_handle, "generate play url:%s, inner url:%s", dash_hide_tokens(url).c_str(),
                  dash_hide_tokens(inner).c_str());
    return 0;
}
