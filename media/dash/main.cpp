// dash: the HLS server.
//
// The main thread reads the configuration, becomes a daemon when asked,
// sets up the logger, overlays the configuration from the configuration
// centre, builds the server, opens the player listeners and the control API
// and runs the server loop until SIGUSR2.  SIGUSR1 reloads the file
// (base/tolm_main_signals.h).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "base/tolm_main_signals.h"
#include "base/tolm_startup.h"
#include "base/tolm_thread.h"
#include "base/tolm_utils.h"
#include "dash_config.h"
#include "dash_server.h"
#include "net/tolm_connection.h"
#include "platform/ops_reporter.h"

std::string g_config_file;
std::string g_app_version = "DASH v.1.0.0.20261219";

namespace {

void allow_core_dump()
{
    rlimit files{102400, 102400};
    setrlimit(RLIMIT_NOFILE, &files);
    rlimit core{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &core);
}

}  // namespace

int main(int argc, char **argv)
{
    allow_core_dump();
    // Every log line carries the local time: with TZ unset the C library
    // looks at /etc/localtime again for each one (a stat per line); naming
    // that same file once keeps the zone and spares the calls.
    setenv("TZ", ":/etc/localtime", 0);
    int exit_code = 0;
    if (!tolm_startup_command_line(argc, argv, g_app_version, TOLM_BUILD_SUFFIX, g_config_file, exit_code))
        return exit_code;
    DashConfig *cfg = get_dash_config();
    if (cfg->load_config(g_config_file) != 0) {
        printf("load_config error :%s\n", g_config_file.c_str());
        return -1;
    }
    if (cfg->get_system_deamom() && daemon(1, 0) != 0) return -1;
    tolm_install_user_signals(tolm_main_signal_handler);

    std::string log_path;
    int log_level = 1, log_mode = 1, log_size = 0;
    cfg->get_dash_log_param(log_path, log_level, log_mode, log_size);
    g_tolm_log->set_log_path(log_path.c_str());
    g_tolm_log->set_log_level(log_level);
    g_tolm_log->set_log_mode(log_mode);
    g_tolm_log->set_log_size(log_size);
    g_tolm_log->set_log_extra_name("qorv_dash");
    TOLM_LOG_INFO(0, "log config, log_path:%s, log_level:%d, log_mode:%d, log_size:%d\n", log_path.c_str(), log_level,
                  log_mode, log_size);
    // Its requests to the playback service and its usage records name dash.
    tolm_set_service_words("dash", "hls");

    if (cfg->load_config_from_apollo() < 0) {
        TOLM_LOG_ERROR(0, "load_config_from_apollo error, exit!!!");
        return -1;
    }
    TOLM_LOG_INFO(0, "tolm dash version:%s startting.", g_app_version.c_str());
    if (cfg->init_ssl_prerequisites() == 0) TOLM_LOG_INFO(0, "Enable HTTPS");

    DashServer server;
    if (server.initialize() != 0) {
        printf("server init error\n");
        return 1;
    }
    std::vector<std::string> ips = tolm_split_listening_list(cfg->get_module_listen_ip("hls"));
    if (ips.empty()) TOLM_LOG_ERROR(0, "tolm dash server: hls_listen_ip.size()=0,");
    uint16_t http_port = cfg->get_dash_module_listen_port("hls");
    uint16_t https_port = cfg->get_module_listen_tls_port("hls");
    for (const std::string &ip : ips) {
        TOLM_LOG_INFO(0, "tolm dash server: listen_ip: %s, hls_port:%u, https_hls_port:%u, startting.", ip.c_str(),
                      (unsigned)http_port, (unsigned)https_port);
        if (http_port != 0 && server.listen_hls_http_stream(ip, http_port) != 0)
            printf("server hls/dash listen hls_listen_ip(%s) port(%u) error\n", ip.c_str(), (unsigned)http_port);
        if (https_port != 0 && server.listen_hls_https_stream(ip, https_port) != 0)
            printf("server hls/dash listen hls_listen_ip(%s) port(%u) error\n", ip.c_str(), (unsigned)https_port);
    }
    fflush(stdout);
    if (server.listen_http(cfg->get_http_server_addr(), cfg->get_http_server_port()) != 0) {
        printf("server http listen error\n");
        return 1;
    }
    TOLM_LOG_INFO(0, "tolm dash listening, http port:%u, hls port:%u, https hls port:%u",
                  (unsigned)server.get_listener_port(DASH_LISTENER_HTTP),
                  (unsigned)server.get_listener_port(DASH_LISTENER_HLS),
                  (unsigned)server.get_listener_port(DASH_LISTENER_HLS_TLS));

    tolm_main_set_server(&server);
    TolmThread log_thread;
    bool log_thread_started = log_thread.create(tolm_main_log_update, nullptr);
    if (cfg->enable_flow_stat() && OpsPlatformReporter::get_inst()->start() != 0)
        TOLM_LOG_ERROR(0, "data-usage reporter start error");
    int run_ret = server.run();
    server.set_stop();
    if (log_thread_started) log_thread.release();
    OpsPlatformReporter::get_inst()->stop();
    tolm_main_set_server(nullptr);
    TOLM_LOG_ERROR(0, "tolm dash finish.");
    return run_ret < 0 ? 1 : 0;
}
