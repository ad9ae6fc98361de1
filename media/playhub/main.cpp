// playhub: the player-facing media server.
//
// The main thread loads the configuration, sets up the logger, opens the
// listeners and then runs the server loop until SIGUSR2.  SIGUSR1 asks for a
// reload of the configuration file; the signal handler only raises a flag
// and the log-level thread does the reload, so nothing unsafe runs inside the
// handler.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "base/tolm_startup.h"
#include "base/tolm_thread.h"
#include "base/tolm_time.h"
#include "config/tolm_config.h"
#include "platform/apollo_client.h"
#include "platform/ops_reporter.h"
#include "playhub_server.h"

struct TolmLogLevelName {
    int level;
    const char *name;
};

std::string g_config_file;
std::string g_app_version = "PLAYHUB v.1.0.0.20240415";
const TolmLogLevelName g_log_level[5] = {
    {0, "nolog"}, {1, "error"}, {2, "warn"}, {3, "info"}, {4, "debug"},
};
// Set once the listeners are open; read by the signal handler and the
// log-level thread.
std::atomic<TolmServer *> g_server{nullptr};

namespace {

// Raised by the signal handler, acted on by the log-level thread.
std::atomic<bool> g_reload_requested{false};
// A stop asked for before the server runs is applied as soon as it does.
std::atomic<bool> g_stop_requested{false};

void write_stdout(const char *text)
{
    // write(2) is async-signal-safe; stdio is not.
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, text, len);
        if (n <= 0) return;
        text += n;
        len -= (size_t)n;
    }
}

}  // namespace

void signal_handler_process(int sig)
{
    if (sig == SIGUSR1) {
        write_stdout("reload config\n");
        g_reload_requested.store(true);
    } else if (sig == SIGUSR2) {
        write_stdout("close the process\n");
        g_stop_requested.store(true);
        TolmServer *server = g_server.load();
        if (server) server->set_stop();
    }
}

namespace {

void apply_reload()
{
    TolmConfig *cfg = get_config();
    if (cfg->reload_config() != 0) return;  // the previous configuration stays
    std::string path;
    int level = 1, mode = 1, size = 0;
    cfg->get_log_param(path, level, mode, size);
    g_tolm_log->set_log_level(level);
    TOLM_LOG_INFO(0, "config reloaded, log level:%d", level);
}

}  // namespace

void *log_update(void *)
{
    uint64_t period_start = TolmTime::now().to_millsecond();
    for (;;) {
        TolmServer *server = g_server.load();
        if (!server || server->is_stop()) break;
        if (g_reload_requested.exchange(false)) apply_reload();
        uint64_t now = TolmTime::now().to_millsecond();
        if (now - period_start > 4999) {
            int level = get_config()->log_level_changed();
            if (level >= 0) tolm_switch_log_level(level, true);
            period_start = now;
        }
        TolmThread::thread_sleep(100);
    }
    return nullptr;
}

int main(int argc, char **argv)
{
    int exit_code = 0;
    if (!tolm_startup_command_line(argc, argv, g_app_version, TOLM_BUILD_SUFFIX, g_config_file, exit_code))
        return exit_code;
    TolmConfig *cfg = get_config();
    if (cfg->load_config(g_config_file) != 0) return -1;

    if (cfg->get_system_deamom() && daemon(1, 0) != 0) return -1;

    tolm_install_user_signals(signal_handler_process);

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

    g_server.store(&server);
    if (g_stop_requested.load()) server.set_stop();
    TolmThread log_thread;
    bool log_thread_started = log_thread.create(log_update, nullptr);
    if (OpsPlatformReporter::get_inst()->start() != 0) TOLM_LOG_ERROR(0, "ops reporter start error");
    int run_ret = server.run();
    // The log-level thread reads the server: let it finish before the server
    // goes away.
    server.set_stop();
    if (log_thread_started) log_thread.release();
    // Records still queued are kept in the backup file for the next run.
    OpsPlatformReporter::get_inst()->stop();
    g_server.store(nullptr);
    TOLM_LOG_ERROR(0, "tolm duv finish.");
    return run_ret < 0 ? 1 : 0;
}
