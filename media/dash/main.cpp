// dash: the HLS server, on the media servers' program shell
// (base/media_program.h): configuration, signals (SIGUSR1 reloads the file,
// SIGUSR2 stops), logger and centre overlay are the shell's; dash checks its
// players' TLS, builds its server and opens the player listeners and the
// control API.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/media_program.h"
#include "base/tolm_log.h"
#include "base/tolm_startup.h"
#include "dash_config.h"
#include "dash_server.h"
#include "platform/ops_reporter.h"

namespace {

const char *const kVersion = "DASH v.1.0.0.20261219";

void allow_core_dump()
{
    rlimit files{102400, 102400};
    setrlimit(RLIMIT_NOFILE, &files);
    rlimit core{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &core);
}

int serve(MediaShell &shell, DashConfig *cfg)
{
    DashServer server(*cfg);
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

    int run_ret = shell.run(server, [cfg] {
        if (cfg->enable_flow_stat() && OpsPlatformReporter::get_inst()->start(*cfg) != 0)
            TOLM_LOG_ERROR(0, "data-usage reporter start error");
    });
    TOLM_LOG_ERROR(0, "tolm dash finish.");
    return run_ret;
}

}  // namespace

int main(int argc, char **argv)
{
    MediaProgram p;
    p.version = kVersion;
    p.build_suffix = TOLM_BUILD_SUFFIX;
    // dash's configuration: built once, never destroyed (threads still read
    // it while the process exits); the server is built with it.
    static DashConfig *const config = new DashConfig();
    p.config = config;
    p.log_name = "qorv_dash";
    p.before_start = [] {
        allow_core_dump();
        // Every log line carries the local time: with TZ unset the C library
        // looks at /etc/localtime again for each one (a stat per line);
        // naming that same file once keeps the zone and spares the calls.
        setenv("TZ", ":/etc/localtime", 0);
    };
    p.on_load_failed = [](int, const std::string &path) {
        printf("load_config error :%s\n", path.c_str());
        return -1;
    };
    p.after_centre = [] {
        TOLM_LOG_INFO(0, "tolm dash version:%s startting.", kVersion);
        if (config->init_ssl_prerequisites() == 0) TOLM_LOG_INFO(0, "Enable HTTPS");
    };
    p.serve = [](MediaShell &shell) { return serve(shell, config); };
    return tolm_run_media_program(argc, argv, p);
}
