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
#include "base/tolm_thread.h"
#include "base/tolm_time.h"
#include "gb_udp_conn_close_mgr.h"
#include "port_manager.h"
#include "psgate_config.h"
#include "psgate_parts.h"
#include "psgate_server.h"

std::string g_config_file;
std::string g_app_version = PSGATE_APP_VERSION;
bool g_get_version = false;
std::atomic<PsgateServer *> g_server{nullptr};

namespace {

bool g_config_path_missing = false;
constexpr int kExitFailure = 1;
constexpr int kExitFatal = 255;

int parse_arg(int argc, char **argv)
{
    if (argc < 2) return -1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-c") == 0) {
            if (i + 1 >= argc) {
                // "-c" without a path: refuse rather than start without a file.
                g_config_path_missing = true;
                return -1;
            }
            g_config_file = argv[i + 1];
        } else if (strcmp(argv[i], "-v") == 0) {
            g_get_version = true;
        }
    }
    return 0;
}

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
            if (level >= 0) {
                int old_level = g_tolm_log->get_log_level();
                g_tolm_log->set_log_level(TOLM_LOG_LEVEL_DEBUG);
                TOLM_LOG_DEBUG(0, "Console log level switch from %d to %d", old_level, level);
                g_tolm_log->set_log_level(level);
            }
            last = now;
        }
    }
    return nullptr;
}

std::string build_suffix()
{
    return std::string(" build at:") + __DATE__ + ":" + __TIME__;
}

}  // namespace

int main(int argc, char **argv)
{
    if (parse_arg(argc, argv) != 0) {
        printf("Param error\n\t-c xxxxxx config file path\n\t-v        get the exe version\n");
        return g_config_path_missing ? kExitFailure : 0;
    }
    if (g_get_version) {
        g_app_version += build_suffix();
        printf("version:%s\n", g_app_version.c_str());
        return 0;
    }

    printf("config file :%s\n", g_config_file.c_str());
    fflush(stdout);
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
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signal_handler_process;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);

    std::string log_path;
    int log_level = 1, log_mode = 1, log_size = 0;
    cfg->get_log_param(log_path, log_level, log_mode, log_size);
    g_tolm_log->set_log_path(log_path.c_str());
    g_tolm_log->set_log_level(log_level);
    g_tolm_log->set_log_mode(log_mode);
    g_tolm_log->set_log_size(log_size);
    g_tolm_log->set_log_extra_name("tolm");

    g_app_version += build_suffix();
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
    psgate_install_parts();
    PsgateServer server;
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
