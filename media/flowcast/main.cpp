// flowcast: the HTTP-FLV and websocket-FLV player server.
//
// The main thread loads the configuration, sets up the logger, opens the
// control API and the player listeners and then runs the server loop until
// SIGUSR2.  SIGUSR1 asks for a reload of the file's log level; the signal
// handler only raises flags, the log-level thread acts on them.  A listener
// that cannot be opened on its module's LAN address fails the start with a
// non-zero status.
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
#include "flowcast_config.h"
#include "flowcast_server.h"
#include "net/tolm_connection.h"
#include "platform/apollo_client.h"
#include "platform/ops_reporter.h"

std::string g_config_file;
std::string g_app_version = "FLOWCAST v.1.0.0.20241219";
std::atomic<TolmServer *> g_server{nullptr};

namespace {

std::atomic<bool> g_reload_requested{false};
std::atomic<bool> g_stop_requested{false};
// The configuration exists before main runs.
FlowcastConfig *const g_flowcast_config = install_flowcast_config();

void write_stdout(const char *text)
{
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, text, len);
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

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

void *log_update(void *)
{
    uint64_t last = TolmTime::now().to_millsecond();
    for (;;) {
        TolmServer *server = g_server.load();
        if (!server || server->is_stop()) break;
        uint64_t now = TolmTime::now().to_millsecond();
        if (g_reload_requested.exchange(false) || now - last > 4999) {
            int level = g_flowcast_config->log_level_changed();
            if (level >= 0) tolm_switch_log_level(level, true);
            last = now;
        }
        TolmThread::thread_sleep(100);
    }
    return nullptr;
}

// Opens one module's listener on every address of its list; false when the
// one on the module's LAN address fails.
template <typename Open>
bool open_module(const char *module, uint16_t port, const char *failure, Open open)
{
    FlowcastConfig *cfg = g_flowcast_config;
    std::string lan = cfg->get_module_lan_ip(module);
    for (const std::string &ip : cfg->get_listening_list(module)) {
        if (open(ip, port) != 0 && ip == lan) {
            TOLM_LOG_ERROR(0, failure, lan.c_str(), static_cast<int>(port));
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    int exit_code = 0;
    if (!tolm_startup_command_line(argc, argv, g_app_version, TOLM_BUILD_SUFFIX, g_config_file, exit_code))
        return exit_code;
    FlowcastConfig *cfg = g_flowcast_config;
    if (cfg->load_config(g_config_file) != 0) return 255;
    if (cfg->get_system_deamom() && daemon(1, 0) != 0) return 255;

    // The issuer of the playback-service requests and the protocol word of
    // the data-usage records.
    tolm_set_service_words("fcast", "flv");
    signal(SIGPIPE, SIG_IGN);
    tolm_install_user_signals(signal_handler_process);

    std::string log_path;
    int log_level = 1, log_mode = 1, log_size = 0;
    cfg->get_log_param(log_path, log_level, log_mode, log_size);
    printf("log config, log_path:%s, log_level:%d, log_mode:%d, log_size:%d\n", log_path.c_str(), log_level, log_mode,
           log_size);
    fflush(stdout);
    g_tolm_log->set_log_path(log_path.c_str());
    g_tolm_log->set_log_level(log_level);
    g_tolm_log->set_log_mode(log_mode);
    g_tolm_log->set_log_size(log_size);
    g_tolm_log->set_log_extra_name("tolm");
    TOLM_LOG_INFO(0, "log config, log_path:%s, log_level:%d, log_mode:%d, log_size:%d", log_path.c_str(), log_level,
                  log_mode, log_size);

    if (cfg->load_config_from_apollo() < 0) {
        TOLM_LOG_ERROR(0, "load_config_from_apollo error, exit!!!");
        return 255;
    }
    if (cfg->init_ssl_prerequisites() == 0) TOLM_LOG_INFO(0, "Enable HTTPS");
    TOLM_LOG_INFO(0, "flowcast version:%s startting.", g_app_version.c_str());

    FlowcastServer server;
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
        return 255;
    }
    const uint16_t p1 = cfg->get_module_listen_port("fcast");
    const uint16_t p2 = cfg->get_module_listen_port("fcasts");
    const uint16_t p3 = cfg->get_module_listen_port("wss");
    bool ok = true;
    if (p1 != 0)
        ok = open_module("fcast", p1, "server http+flv listen port(%s:%d) error\n",
                         [&](const std::string &ip, uint16_t port) { return server.listen_flv_http_stream(ip, port); });
    if (ok && p2 != 0 && p2 != p1)
        ok = open_module("fcasts", p2, "server https+flv listen port(%s:%d) error\n",
                         [&](const std::string &ip, uint16_t port) { return server.listen_flv_tls_http_stream(ip, port); });
    if (ok && p3 > 0 && p3 != p1 && p3 != p2)
        ok = open_module("wss", p3, "server wss listen port(%s:%d) error\n",
                         [&](const std::string &ip, uint16_t port) { return server.listen_ws_stream(ip, port); });
    if (!ok) return 1;

    g_server.store(&server);
    if (g_stop_requested.load()) server.set_stop();
    TolmThread log_thread;
    bool log_thread_started = log_thread.create(log_update, nullptr);
    if (cfg->enable_flow_stat() && OpsPlatformReporter::get_inst()->start() != 0)
        TOLM_LOG_ERROR(0, "FlowStatReport create thread error");
    TOLM_LOG_INFO(0, "flowcast listening, http:%u fcast:%u fcasts:%u wss:%u", static_cast<unsigned>(server.get_listener_port(TOLM_LISTENER_HTTP)),
                  static_cast<unsigned>(server.get_listener_port(FLOWCAST_LISTENER_FLV_HTTP)),
                  static_cast<unsigned>(server.get_listener_port(FLOWCAST_LISTENER_FLV_HTTPS)),
                  static_cast<unsigned>(server.get_listener_port(FLOWCAST_LISTENER_WS)));
    int run_ret = server.run();
    server.set_stop();
    if (log_thread_started) log_thread.release();
    OpsPlatformReporter::get_inst()->stop();
    g_server.store(nullptr);
    TOLM_LOG_ERROR(0, "tolm fcast finish.");
    return run_ret < 0 ? 1 : 0;
}
