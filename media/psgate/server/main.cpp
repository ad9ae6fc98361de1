// psgate: the GB28181 media transport.
//
// The main thread loads the configuration, sets up the logger, the
// configuration centre, the held-port keeper, the server and its listeners,
// and then runs the server loop.  SIGUSR1 and SIGUSR2 are caught and do
// nothing: psgate neither reloads nor stops on a signal (the log level
// follows the file by itself).  A start that fails exits with a non-zero
// status.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/tolm_log.h"
#include "base/tolm_startup.h"
#include "base/tolm_thread.h"
#include "base/tolm_time.h"
#include "gb_udp_conn_close_mgr.h"
#include "port_manager.h"
#include "psgate_config.h"
#include "psgate_framework_variants.h"
#include "psgate_parts.h"
#include "psgate_server.h"

std::string g_config_file;
std::string g_app_version = PSGATE_APP_VERSION;
std::atomic<PsgateServer *> g_server{nullptr};

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitFatal = 255;

void signal_handler_process(int) {}

void *log_update(void *)
{
    uint64_t last = TolmTime::now().to_millsecond();
    for (;;) {
        PsgateServer *server = g_server.load();
        if (!server || server->is_stop()) break;
        TolmThread::thread_sleep(1000);
        uint64_t now = TolmTime::now().to_millsecond();
        if (now - last > 4999) {
            int level = get_psgate_config()->log_level_changed();
            if (level >= 0) tolm_switch_log_level(level);
            last = now;
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    int exit_code = 0;
    if (!tolm_startup_command_line(argc, argv, g_app_version, TOLM_BUILD_SUFFIX, g_config_file, exit_code))
        return exit_code;
    PsgateConfig *cfg = get_psgate_config();
    int load = cfg->load_config(g_config_file);
    if (load == -2) return kExitFatal;  // "load config file failed, ..." was printed
    if (load < 0) {
        printf("load config failed");
        fflush(stdout);
        return kExitFailure;
    }

    if (cfg->get_system_deamom() && daemon(1, 0) != 0) return kExitFatal;

    signal(SIGPIPE, SIG_IGN);
    tolm_install_user_signals(signal_handler_process);

    psgate_install_framework_variants();
    std::string log_path;
    int log_level = 1, log_mode = 1, log_size = 0;
    cfg->get_log_param(log_path, log_level, log_mode, log_size);
    g_tolm_log->set_log_path(log_path.c_str());
    g_tolm_log->set_log_level(log_level);
    g_tolm_log->set_log_mode(log_mode);
    g_tolm_log->set_log_size(log_size);
    g_tolm_log->set_log_extra_name("tolm");

    g_app_version += TOLM_BUILD_SUFFIX;
    TOLM_LOG_INFO(0, "version:%s\n", g_app_version.c_str());

    if (cfg->load_config_from_apollo() < 0) {
        TOLM_LOG_ERROR(0, "load_config_from_apollo error, exit!!!");
        return kExitFatal;
    }

    PortManager::configure(cfg->get_module_listen_start_port("sip"), cfg->get_module_listen_end_port("sip"));
    GBUdpConnCloseSettings held;
    held.redisHost = cfg->get_paas_redis_ip();
    held.redisPort = cfg->get_paas_redis_port();
    held.redisPassword = cfg->get_paas_redis_pwd();
    held.tolmLanIp = cfg->get_module_lan_ip("tolm");
    held.tolmListenPort = cfg->get_module_listen_port("tolm");
    held.listenStart = cfg->get_module_listen_start_port("sip");
    held.listenEnd = cfg->get_module_listen_end_port("sip");
    int held_ret = GBUdpConnCloseMgr::get_instance()->Init(held);
    if (!held.redisPassword.empty()) memset(&held.redisPassword[0], 0, held.redisPassword.size());
    if (held_ret < 0) {
        TOLM_LOG_ERROR(0, "GBUdpConnCloseMgr init error, exit!!!");
        return kExitFatal;
    }

    TOLM_LOG_INFO(0, "tolm psgate startting.");
    PsgateServer server(psgate_source_creator());
    psgate_install_parts(server);
    if (server.initialize() != 0) {
        TOLM_LOG_ERROR(0, "server init error");
        printf("server init error\n");
        fflush(stdout);
        return kExitFailure;
    }

    std::string listen_ip = cfg->get_module_listen_ip("tolm");
    uint16_t tolm_port = cfg->get_module_listen_port("tolm");
    // A list of 512 characters or more names no address.
    if (listen_ip.size() < 512) {
        for (const std::string &ip : tolm_split_listening_list(listen_ip)) {
            if (server.listen_tolm_stream(ip, tolm_port) != 0) {
                TOLM_LOG_ERROR(0, "server tolm listen ip(%s) error", ip.c_str());
                printf("server tolm listen ip(%s) error\n", ip.c_str());
                fflush(stdout);
                return kExitFailure;
            }
            TOLM_LOG_INFO(0, "server tolm listen ip(%s)(%d)success", ip.c_str(), (int)tolm_port);
        }
    }
    if (server.listen_http(cfg->get_http_server_addr(), cfg->get_http_server_port()) != 0) {
        TOLM_LOG_ERROR(0, "server tolm listen  error");
        printf("server tolm listen  error\n");
        fflush(stdout);
        return kExitFailure;
    }
    printf("psgate listening, tolm port:%u, http port:%u\n", (unsigned)server.get_listener_port(TOLM_LISTENER_TOLM),
           (unsigned)server.get_listener_port(TOLM_LISTENER_HTTP));
    fflush(stdout);

    g_server.store(&server);
    TolmThread log_thread;
    bool log_thread_started = log_thread.create(log_update, nullptr);
    int ret = server.run();
    server.set_stop();
    if (log_thread_started) log_thread.release();
    g_server.store(nullptr);
    TOLM_LOG_ERROR(0, "tolm duv finish.");
    return ret < 0 ? kExitFailure : 0;
}
