// flowcast: the HTTP-FLV and websocket-FLV player server, on the media
// servers' program shell (base/media_program.h): configuration, signals,
// logger and centre overlay are the shell's.  SIGUSR1 re-reads the file's
// log level at once, SIGUSR2 stops.  A listener that cannot be opened on its
// module's LAN address fails the start with a non-zero status.
#include <stdio.h>

#include <string>

#include "base/media_program.h"
#include "base/tolm_log.h"
#include "base/tolm_startup.h"
#include "flowcast_config.h"
#include "flowcast_server.h"
#include "net/tolm_connection.h"
#include "platform/ops_reporter.h"

namespace {

const char *const kVersion = "FLOWCAST v.1.0.0.20241219";
constexpr int kExitFatal = 255;

// Opens one module's listener on every address of its list; false when the
// one on the module's LAN address fails.
template <typename Open>
bool open_module(const FlowcastConfig &cfg, const char *module, uint16_t port, const char *failure, Open open)
{
    std::string lan = cfg.get_module_lan_ip(module);
    for (const std::string &ip : cfg.get_listening_list(module)) {
        if (open(ip, port) != 0 && ip == lan) {
            TOLM_LOG_ERROR(0, failure, lan.c_str(), static_cast<int>(port));
            return false;
        }
    }
    return true;
}

int serve(MediaShell &shell, FlowcastConfig *cfg)
{
    FlowcastServer server(*cfg);
    if (server.initialize() != 0) {
        printf("server init error\n");
        return 1;
    }
    if (server.listen_http(cfg->get_http_listen_addr(), cfg->get_http_listen_port()) != 0) {
        printf("server http listen error\n");
        return 1;
    }
    if (cfg->get_listening_list("fcast").empty() && cfg->get_listening_list("fcasts").empty() &&
        cfg->get_listening_list("wss").empty()) {
        TOLM_LOG_ERROR(0, "listening_ip is empty, exit!!!");
        return kExitFatal;
    }
    const uint16_t p1 = cfg->get_module_listen_port("fcast");
    const uint16_t p2 = cfg->get_module_listen_port("fcasts");
    const uint16_t p3 = cfg->get_module_listen_port("wss");
    bool ok = true;
    if (p1 != 0)
        ok = open_module(*cfg, "fcast", p1, "server http+flv listen port(%s:%d) error\n",
                         [&](const std::string &ip, uint16_t port) { return server.listen_flv_http_stream(ip, port); });
    if (ok && p2 != 0 && p2 != p1)
        ok = open_module(*cfg, "fcasts", p2, "server https+flv listen port(%s:%d) error\n",
                         [&](const std::string &ip, uint16_t port) { return server.listen_flv_tls_http_stream(ip, port); });
    if (ok && p3 > 0 && p3 != p1 && p3 != p2)
        ok = open_module(*cfg, "wss", p3, "server wss listen port(%s:%d) error\n",
                         [&](const std::string &ip, uint16_t port) { return server.listen_ws_stream(ip, port); });
    if (!ok) return 1;

    int run_ret = shell.run(server, [&] {
        if (cfg->enable_flow_stat() && OpsPlatformReporter::get_inst()->start(*cfg) != 0)
            TOLM_LOG_ERROR(0, "FlowStatReport create thread error");
        TOLM_LOG_INFO(0, "flowcast listening, http:%u fcast:%u fcasts:%u wss:%u",
                      static_cast<unsigned>(server.get_listener_port(TOLM_LISTENER_HTTP)),
                      static_cast<unsigned>(server.get_listener_port(FLOWCAST_LISTENER_FLV_HTTP)),
                      static_cast<unsigned>(server.get_listener_port(FLOWCAST_LISTENER_FLV_HTTPS)),
                      static_cast<unsigned>(server.get_listener_port(FLOWCAST_LISTENER_WS)));
    });
    TOLM_LOG_ERROR(0, "tolm fcast finish.");
    return run_ret;
}

}  // namespace

int main(int argc, char **argv)
{
    MediaProgram p;
    p.version = kVersion;
    p.build_suffix = TOLM_BUILD_SUFFIX;
    // flowcast's configuration: built once, never destroyed (threads still
    // read it while the process exits); the server is built with it.
    static FlowcastConfig *const config = new FlowcastConfig();
    p.config = config;
    p.log_name = "tolm";
    p.echo_log_config = true;
    p.ignore_sigpipe = true;
    p.sigusr1_reloads_file = false;
    p.load_failed_status = kExitFatal;
    p.daemon_failed_status = kExitFatal;
    p.centre_failed_status = kExitFatal;
    p.after_centre = [] {
        if (config->init_ssl_prerequisites() == 0) TOLM_LOG_INFO(0, "Enable HTTPS");
        TOLM_LOG_INFO(0, "flowcast version:%s startting.", kVersion);
    };
    p.serve = [](MediaShell &shell) { return serve(shell, config); };
    return tolm_run_media_program(argc, argv, p);
}
