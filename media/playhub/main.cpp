// playhub: the player-facing media server.
//
// The main thread loads the configuration, sets up the logger, opens the
// listeners and then runs the server loop until SIGUSR2.  SIGUSR1 asks for a
// reload of the configuration file (base/tolm_main_signals.h).
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "base/tolm_main_signals.h"
#include "base/tolm_startup.h"
#include "base/tolm_thread.h"
#include "base/tolm_time.h"
#include "config/tolm_config.h"
#include "platform/apollo_client.h"
#include "platform/ops_reporter.h"
#include "playhub_server.h"

std::string g_config_file;
std::string g_app_version = "PLAYHUB v.1.0.0.20240415";
int main(int argc, char **argv)
{
    int exit_code = 0;
    if (!tolm_startup_command_line(argc, argv, g_app_version, TOLM_BUILD_SUFFIX, g_config_file, exit_code))
        return exit_code;
    TolmConfig *cfg = get_config();
    if (cfg->load_config(g_config_file) != 0) return -1;

    if (cfg->get_system_deamom() && daemon(1, 0) != 0) return -1;

    tolm_install_user_signals(tolm_main_signal_handler);

    std::string log_path;
    int log_level = 1, log_mode = 1, log_size = 0;
    cfg->get_log_param(log_path, log_level, log_mode, log_size);
    g_tolm_log->set_log_path(log_path.c_str());
    g_tolm_log->set_log_level(log_level);
    g_tolm_log->set_log_mode(log_mode);
    g_tolm_log->set_log_size(log_size);
    g_tolm_log->set_log_extra_name("qorv_playhub");
    TOLM_LOG_INFO(0, "log config, log_path:%s, log_level:%d, log_mode:%d, log_size:%d\n", log_path.c_str(), log_level,
                  log_mode, log_size);

    // A configuration centre other than the local file is followed by the
    // Apollo client.
    if (cfg->get_config_center() != "local" && !cfg->get_config_center_client())
        cfg->set_config_center_client(std::make_unique<ApolloClient>(APOLLO_LOG_TAG, cfg));
    if (cfg->load_config_from_apollo() < 0) {
        TOLM_LOG_ERROR(0, "load_config_from_apollo error, exit!!!");
        return -1;
    }
    TOLM_LOG_INFO(0, "tolm playhub version:%s startting.", g_app_version.c_str());

    PlayhubServer server;
    int ret = server.initialize();
    if (ret != 0) {
        printf("server init error\n");
        return ret;
    }

    uint16_t http_port = cfg->get_http_listen_port();
    if (server.listen_http(cfg->get_http_listen_addr(), http_port) != 0) {
        TOLM_LOG_ERROR(0, "server http listen port(%d) error\n", (int)http_port);
        return 1;
    }

    std::vector<std::string> rtsp_list = cfg->get_listening_list("rtsp");
    std::vector<std::string> rtmp_list = cfg->get_listening_list("rtmp");
    if (rtsp_list.empty() || rtmp_list.empty()) {
        TOLM_LOG_ERROR(0, "listening_ip is empty, exit!!!");
        return -1;
    }
    std::string rtmp_lan = cfg->get_module_lan_ip("rtmp");
    std::string rtsp_lan = cfg->get_module_lan_ip("rtsp");
    uint16_t rtmp_port = cfg->get_module_listen_port("rtmp");
    uint16_t rtsp_port = cfg->get_module_listen_port("rtsp");
    if (rtmp_port != 0) {
        for (const std::string &ip : rtmp_list) {
            if (server.listen_rtmp_stream(ip, rtmp_port) != 0 && ip == rtmp_lan) {
                TOLM_LOG_ERROR(0, "server rtmp listen host error\n");
                return 1;
            }
        }
    }
    if (rtsp_port != 0) {
        for (const std::string &ip : rtsp_list) {
            if (server.listen_rtsp_stream(ip, rtsp_port) != 0 && ip == rtsp_lan) {
                TOLM_LOG_ERROR(0, "server rtsp listen host error\n");
                return 1;
            }
        }
    }

    tolm_main_set_server(&server);
    TolmThread log_thread;
    bool log_thread_started = log_thread.create(tolm_main_log_update, nullptr);
    if (OpsPlatformReporter::get_inst()->start() != 0) TOLM_LOG_ERROR(0, "ops reporter start error");
    int run_ret = server.run();
    // The log-level thread reads the server: let it finish before the server
    // goes away.
    server.set_stop();
    if (log_thread_started) log_thread.release();
    // Records still queued are kept in the backup file for the next run.
    OpsPlatformReporter::get_inst()->stop();
    tolm_main_set_server(nullptr);
    TOLM_LOG_ERROR(0, "tolm duv finish.");
    return run_ret < 0 ? 1 : 0;
}
