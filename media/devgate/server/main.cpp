// devgate: the own-device media transport, on the media servers' program
// shell (base/media_program.h): configuration, logger and centre overlay are
// the shell's; devgate brings up the server with its four listeners and runs
// the server loop.  A start that fails exits with a non-zero
// status (255 for configuration failures, 1 for the server and its
// listeners), so that a supervisor sees it.  devgate installs no handler for
// SIGUSR1 or SIGUSR2.
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/media_program.h"
#include "base/tolm_log.h"
#include "base/tolm_startup.h"
#include "base/tolm_thread.h"
#include "base/tolm_time.h"
#include "devgate_config.h"
#include "devgate_connection.h"
#include "devgate_https_defaults.h"
#include "devgate_server.h"
#include "devgate_source.h"
#include "tolm_conn_tolm.h"
#ifdef DEVGATE_HAVE_RTMP
#include "rtmp_publish_connection.h"
#endif

namespace {

const char *const kVersion = "1.0.2.20240627";

int serve(MediaShell &shell, DevgateConfig *cfg)
{
    DevgateServer server(*cfg);
    server.set_connection_factory(DEVGATE_LISTENER_TOLM, [](int fd, int handle, DevgateServer *s, int kind) {
        return devgate_new_tolm_session(fd, handle, s, kind);
    });
    server.set_connection_factory(DEVGATE_LISTENER_TOLM_PUBLISH, [](int fd, int handle, DevgateServer *s, int kind) {
        return devgate_new_tolm_session(fd, handle, s, kind);
    });
#ifdef DEVGATE_HAVE_RTMP
    server.set_connection_factory(DEVGATE_LISTENER_RTMP, [](int fd, int handle, DevgateServer *s, int kind) {
        (void)kind;
        return static_cast<TolmConnection *>(new devgate::RtmpPublishConnection(fd, handle, s));
    });
#endif
    if (server.initialize_devgate() != 0) {
        printf("server init error\n");
        fflush(stdout);
        return 1;
    }

    std::string tolm_lan = cfg->get_devgate_module_lan_ip("tolm");
    std::string tolm_wan = cfg->get_devgate_module_wan_ip("tolm");
    uint16_t tolm_port = cfg->get_devgate_module_listen_port("tolm");
    if (server.listen_tolm_stream(tolm_lan, tolm_port) != 0) {
        TOLM_LOG_ERROR(0, "server tolm listen :%s:%d  error\n", tolm_lan.c_str(), (int)tolm_port);
        printf("server tolm listen :%s:%d  error\n", tolm_lan.c_str(), (int)tolm_port);
        return 1;
    }
    if (server.listen_tolm_publish_stream(tolm_wan, tolm_port) != 0)
        TOLM_LOG_ERROR(0, "server tolm listen :%s:%d  error, ignore\n", tolm_wan.c_str(), (int)tolm_port);

    uint16_t rtmp_port = cfg->get_devgate_module_listen_port("rtmp");
    if (rtmp_port != 0) {
        std::string rtmp_lan = cfg->get_devgate_module_lan_ip("rtmp");
        if (server.listen_rtmp_stream(rtmp_lan, rtmp_port) != 0) {
            TOLM_LOG_ERROR(0, "server rtmp listen :%s:%d  error\n", rtmp_lan.c_str(), (int)rtmp_port);
            printf("server rtmp listen :%s:%d  error\n", rtmp_lan.c_str(), (int)rtmp_port);
            return 1;
        }
    }

    auto v = cfg->dev_values();
    if (server.listen_http(v->http_ip, v->http_port) != 0) {
        TOLM_LOG_ERROR(0, "server http listen :%s:%d  error", v->http_ip.c_str(), (int)v->http_port);
        printf("server http listen :%s:%d  error\n", v->http_ip.c_str(), (int)v->http_port);
        return 1;
    }
    printf("devgate serving\n");
    fflush(stdout);

    int ret = shell.run(server);
    TOLM_LOG_ERROR(0, "tolm duv finish.");
    return ret;
}

}  // namespace

int main(int argc, char **argv)
{
    MediaProgram p;
    p.version = kVersion;
    p.build_suffix = TOLM_BUILD_SUFFIX;
    // devgate's configuration: built once, never destroyed (threads still
    // read it while the process exits); the server is built with it.
    static DevgateConfig *const config = new DevgateConfig();
    p.config = config;
    p.log_name = "tolm";
    // devgate catches neither SIGUSR1 nor SIGUSR2.
    p.user_signals = MediaProgram::UserSignals::NotCaught;
    p.level_switch_as_info = false;
    p.log_config_line = false;
    // Without a log section the logger keeps its own mode and size.
    p.log_param = [](std::string &path, int &level, int &mode, int &size) {
        path.clear();
        level = mode = size = 0;
        config->get_devgate_log_param(path, level, mode, size);
    };
    p.zero_keeps_logger = true;
    p.before_start = [] { devgate_install_https_defaults(); };
    p.on_load_failed = [](int, const std::string &) {
        printf("load config file failed, %s\n", config->load_error().c_str());
        fflush(stdout);
        return 255;
    };
    p.daemon_failed_status = 255;
    p.centre_failed_status = 255;
    p.on_centre_failed = [] {
        printf("load_config_from_apollo error, exit!!!\n");
        fflush(stdout);
    };
    p.after_centre = [] { TOLM_LOG_INFO(0, "tolm duv startting."); };
    p.serve = [](MediaShell &shell) { return serve(shell, config); };
    return tolm_run_media_program(argc, argv, p);
}
