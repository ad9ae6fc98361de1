// devgate: the own-device media transport.
//
// The main thread loads the configuration, sets up the logger and the
// configuration centre, brings up the server with its four listeners and
// then runs the server loop.  A start that fails exits with a non-zero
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

std::string g_config_file;
std::string g_app_version = "1.0.2.20240627";
std::atomic<DevgateServer *> g_server{nullptr};

void *log_update(void *)
{
    uint64_t last = TolmTime::now().to_millsecond();
    for (;;) {
        DevgateServer *server = g_server.load();
        if (!server || server->is_stop()) break;
        uint64_t now = TolmTime::now().to_millsecond();
        if (now - last > 4999) {
            int level = get_devgate_config()->log_level_changed();
            if (level >= 0) tolm_switch_log_level(level);
            last = now;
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

    devgate_install_https_defaults();
    DevgateConfig *cfg = get_devgate_config();
    if (cfg->load_config(g_config_file) != 0) {
        printf("load config file failed, %s\n", cfg->load_error().c_str());
        fflush(stdout);
        return 255;
    }
    if (cfg->get_system_deamom() && daemon(1, 0) != 0) return 255;

    std::string log_path;
    int log_level = 0, log_mode = 0, log_size = 0;
    cfg->get_devgate_log_param(log_path, log_level, log_mode, log_size);
    g_tolm_log->set_log_path(log_path.c_str());
    g_tolm_log->set_log_level(log_level);
    if (log_mode != 0) g_tolm_log->set_log_mode(log_mode);
    if (log_size != 0) g_tolm_log->set_log_size(log_size);
    g_tolm_log->set_log_extra_name("tolm");

    if (cfg->load_config_from_apollo() < 0) {
        TOLM_LOG_ERROR(0, "load_config_from_apollo error, exit!!!");
        printf("load_config_from_apollo error, exit!!!\n");
        fflush(stdout);
        return 255;
    }
    TOLM_LOG_INFO(0, "tolm duv startting.");

    DevgateServer server;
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

    g_server.store(&server);
    TolmThread log_thread;
    bool log_thread_started = log_thread.create(log_update, nullptr);
    int ret = server.run();
    server.set_stop();
    if (log_thread_started) log_thread.release();
    g_server.store(nullptr);
    TOLM_LOG_ERROR(0, "tolm duv finish.");
    return ret < 0 ? 1 : 0;
}
