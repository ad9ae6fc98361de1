// psgate: the GB28181 media transport, on the media servers' program shell
// (base/media_program.h): configuration, logger and centre overlay are the
// shell's; psgate sets up the held-port keeper, the server and its
// listeners, and then runs the server loop.  SIGUSR1 and SIGUSR2 are caught and do
// nothing: psgate neither reloads nor stops on a signal (the log level
// follows the file by itself).  A start that fails exits with a non-zero
// status.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/media_program.h"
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

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitFatal = 255;

int serve(MediaShell &shell, PsgateConfig *cfg)
{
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
    // Declared before the server: the host outlives it.
    std::unique_ptr<TransportHost> parts;
    PsgateServer server(*cfg, psgate_source_creator());
    parts = psgate_install_parts(server);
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

    int ret = shell.run(server);
    TOLM_LOG_ERROR(0, "tolm duv finish.");
    return ret;
}

}  // namespace

int main(int argc, char **argv)
{
    MediaProgram p;
    p.version = PSGATE_APP_VERSION;
    p.build_suffix = TOLM_BUILD_SUFFIX;
    // psgate's configuration: built once, never destroyed (threads still
    // read it while the process exits); the server is built with it.
    static PsgateConfig *const config = new PsgateConfig();
    p.config = config;
    p.log_name = "tolm";
    p.ignore_sigpipe = true;
    // psgate neither reloads nor stops on a signal; the log level follows
    // the file by itself.
    p.user_signals = MediaProgram::UserSignals::Ignored;
    p.level_switch_as_info = false;
    p.log_config_line = false;
    p.on_load_failed = [](int result, const std::string &) {
        if (result == -2) return kExitFatal;  // "load config file failed, ..." was printed
        printf("load config failed");
        fflush(stdout);
        return kExitFailure;
    };
    p.daemon_failed_status = kExitFatal;
    p.centre_failed_status = kExitFatal;
    p.before_log = [] { psgate_install_framework_variants(); };
    p.before_centre = [] {
        std::string version = std::string(PSGATE_APP_VERSION) + TOLM_BUILD_SUFFIX;
        TOLM_LOG_INFO(0, "version:%s\n", version.c_str());
    };
    p.serve = [](MediaShell &shell) { return serve(shell, config); };
    return tolm_run_media_program(argc, argv, p);
}
