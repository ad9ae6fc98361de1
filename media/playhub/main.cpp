// playhub: the player-facing media server, on the media servers' program
// shell (base/media_program.h): configuration, signals (SIGUSR1 reloads the
// file, SIGUSR2 stops), logger and centre overlay are the shell's; playhub
// builds its server and opens its listeners.
#include <stdio.h>

#include <string>
#include <vector>

#include "base/media_program.h"
#include "base/tolm_log.h"
#include "base/tolm_startup.h"
#include "config/tolm_config.h"
#include "platform/ops_reporter.h"
#include "playhub_server.h"

namespace {

const char *const kVersion = "PLAYHUB v.1.0.0.20240415";

int serve(MediaShell &shell)
{
    TolmConfig *cfg = shell.config();
    PlayhubServer server(*cfg);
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

    int run_ret = shell.run(server, [cfg] {
        if (OpsPlatformReporter::get_inst()->start(*cfg) != 0) TOLM_LOG_ERROR(0, "ops reporter start error");
    });
    TOLM_LOG_ERROR(0, "tolm duv finish.");
    return run_ret;
}

}  // namespace

int main(int argc, char **argv)
{
    MediaProgram p;
    p.version = kVersion;
    p.build_suffix = TOLM_BUILD_SUFFIX;
    // playhub's configuration: built once, never destroyed (threads still
    // read it while the process exits); the server is built with it.
    static TolmConfig *const config = new TolmConfig();
    p.config = config;
    p.log_name = "qorv_playhub";
    p.after_centre = [] { TOLM_LOG_INFO(0, "tolm playhub version:%s startting.", kVersion); };
    p.serve = serve;
    return tolm_run_media_program(argc, argv, p);
}
