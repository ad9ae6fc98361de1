// bridgeline's program on the media servers' program shell
// (base/media_program.h): its own command line, settings file, loggers,
// overlay and services handed in as the shell's steps, and a main thread
// that waits for the signals while the server loop runs on its own thread
// (bridgeline_main.h).  The configuration is loaded once into the object
// the program builds here, and everything the program builds is handed that
// object.
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/media_program.h"
#include "base/tolm_log.h"
#include "bridgeline_main.h"
#include "infra/Logging/Logger.h"
#include "manager/cluster_manager.h"
#include "manager/listen_port_manager.h"
#include "media_server_iface.h"
#include "rtsp_api.h"

namespace Brakmont {

namespace {

constexpr int kLogId = 0;
constexpr int kWorkerLogId = 10;
constexpr int kMediaServerLogId = 100;
constexpr int kClusterLogId = 110;
constexpr int kReloadPeriodMs = 5000;
constexpr rlim_t kOpenFiles = 102400;
constexpr int kFailed = 255;

const char kUsage[] = "Param error\n\t-c xxxxxx config file path\n\t-v        get the exe version\n";

void raise_open_files()
{
    struct rlimit rl;
    rl.rlim_cur = kOpenFiles;
    rl.rlim_max = kOpenFiles;
    if (setrlimit(RLIMIT_NOFILE, &rl) == 0) return;
    // Without the right to raise the hard limit, take what it allows.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max < kOpenFiles ? rl.rlim_max : kOpenFiles;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// The command line with bridgeline's own texts: the version line, the usage
// text (status 0 without arguments, 255 for "-c" without a path).
bool command_line(int argc, char **argv, std::string &config_file, int &exit_code)
{
    CommandLine cl = ParseCommandLine(argc, argv);
    if (cl.version) {
        printf("%s\n", VersionLine().c_str());
        exit_code = 0;
        return false;
    }
    if (cl.usage) {
        printf("%s", kUsage);
        exit_code = argc <= 1 ? 0 : kFailed;
        return false;
    }
    config_file = cl.config;
    return true;
}

// The process's limits and working directory (every relative path, the
// file's included, is taken from the executable's directory), then the
// file.  0, or -1 after the message.
int load_settings(OvqConfig &cfg, const std::string &path)
{
    // Core files keep the limit they were given: a dump would hold the
    // opened secrets in clear.
    raise_open_files();

    char exe[4096];
    memset(exe, 0, sizeof(exe));
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0 || (size_t)n >= sizeof(exe) - 1) {
        printf("readlink failed.\n");
        return -1;
    }
    std::string dir(exe, (size_t)n);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) {
        printf("An error occurred at startup!\n");
        return -1;
    }
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    if (chdir(dir.c_str()) != 0) {
        printf("chdir failed.\n");
        return -1;
    }

    printf("config file: %s\n", path.c_str());
    fflush(stdout);
    if (cfg.LoadConfig(path) < 0) {
        printf("config file: %s, load failed.\n", path.c_str());
        return -1;
    }
    return 0;
}

// Two loggers write the process's one file: the media framework's (this
// shell, the framework classes, the RTSP library) and the in-house one (the
// HTTP server, the sessions); both follow the one level.  The in-house
// logger's path and name name the file (its split length and retention
// rotate it); the framework logger's settings name a file only when no path
// is set.  `level`: the level in force.  0, or -1 for a level word that
// names none (the parser printed it).
int init_loggers(const OvqConfig &cfg, int &level)
{
    LogCfg log = cfg.GetLogCfg();
    level = ParseLogLevel(log.level);
    if (level < 0) return -1;
    ApplyLogLevel(level);
    g_tolm_log->set_log_mode(TOLM_LOG_MODE_BOTH);
    if (!log.path.empty()) g_tolm_log->set_log_path(log.path.c_str());
    if (!log.filename.empty()) g_tolm_log->set_log_extra_name(log.filename.c_str());
    if (log.max_size > 0) g_tolm_log->set_log_size(log.max_size);
    if (!log.path.empty()) {
        std::string infra_name = (log.filename.empty() ? std::string("bridgeline") : log.filename) + ".log";
        Infra::setLogPath(log.path.c_str(), infra_name.c_str());
    }
    if (log.max_size > 0) Infra::setLogSplitLength(log.max_size > INT_MAX ? INT_MAX : (int)log.max_size);
    if (log.remain_num > 0) Infra::setLogRetainNum(log.remain_num);
    TOLM_LOG_INFO(kLogId, "[0] logger init success");
    return 0;
}

// The stream manager's task threads, the RTMP and RTSP client libraries,
// the port pool and the talk transport.  0, or -1 after the failure line.
int start_services(const OvqConfig &cfg, MediaSide &media, int level)
{
    if (int r = media.MediaStreamMangerInit(); r < 0) {
        TOLM_LOG_ERROR(kLogId, "[0] MediaStreamMangerInit error:%d", r);
        return -1;
    }
    TOLM_LOG_INFO(kLogId, "[0] RTMP SDK start...");
    if (media.InitRTMP() < 0) {
        TOLM_LOG_ERROR(kLogId, "[0] RTMP SDK init failed");
        return -1;
    }
    TOLM_LOG_INFO(kLogId, "[0] RTSP SDK start...");
    if (int r = RTSP_InitWithWorkers(level, "", "", cfg.GetThreadNumCfg().rtsp_worker_num); r != 0) {
        TOLM_LOG_ERROR(kLogId, "[0] RTSP SDK init failed, ret:%d", r);
        return -1;
    }
    NvxProSdkCfg range = cfg.GetNvxProSdkCfg();
    if (ListenPortManager::Instance().Init(range.listen_start, range.listen_end) != 0) {
        TOLM_LOG_ERROR(kLogId, "[0] ListenPortManager init failed, range %u-%u", (unsigned)range.listen_start,
                       (unsigned)range.listen_end);
        return -1;
    }
    if (media.InitTransWorkers(kWorkerLogId) != 0) {
        TOLM_LOG_ERROR(kLogId, "[0] OvqTransWorkerManager init failed");
        return -1;
    }
    return 0;
}

}  // namespace

int BridgelineMain(int argc, char **argv)
{
    // bridgeline's configuration: built once, never destroyed (threads of
    // the client libraries may still read it while the process exits).
    static OvqConfig *const config = new OvqConfig();
    OvqConfig &cfg = *config;
    // Owned here for the life of the program; the cluster reporter goes
    // before the media side.
    std::unique_ptr<MediaSide> media;
    std::unique_ptr<HttpClusterManager> cluster;
    int level = 0;
    std::vector<std::string> addrs;
    std::vector<uint16_t> ports;

    MediaProgram p;
    p.command_line = command_line;
    p.load = [&cfg](const std::string &path) { return load_settings(cfg, path); };
    p.load_failed_status = kFailed;
    p.daemon = [&cfg] { return cfg.GetSystemCfg().daemon == "on"; };
    p.daemon_failed_status = kFailed;
    p.user_signals = MediaProgram::UserSignals::Waited;
    p.logger = [&cfg, &level] { return init_loggers(cfg, level); };
    p.logger_failed_status = kFailed;
    p.centre = [&cfg] {
        if (cfg.LoadConfigFromApollo() == 0) return 0;
        TOLM_LOG_ERROR(kLogId, "[0] LoadConfigFromApollo failed");
        return -1;
    };
    p.centre_failed_status = kFailed;
    p.prepare = [&] {
        media = CreateMediaSide(cfg);
        return start_services(cfg, *media, level);
    };
    p.prepare_failed_status = kFailed;
    p.serve = [&](MediaShell &shell) {
        BuildListenerLists(cfg.GetTolmServerCfg(), addrs, ports);
        for (size_t i = 0; i < addrs.size(); i++)
            TOLM_LOG_INFO(kLogId, "[0] listenAddr=%s;port=%u", addrs[i].c_str(), (unsigned)ports[i]);
        if (int r = media->InitSessionServer(kMediaServerLogId, 0, addrs, ports); r < 0) {
            TOLM_LOG_ERROR(kLogId, "[0] TolmServer start error:%d", r);
            return kFailed;
        }
        cluster = std::make_unique<HttpClusterManager>(kClusterLogId, cfg);
        if (cluster->Start() < 0) {
            TOLM_LOG_ERROR(kLogId, "[0] HttpClusterManager start error");
            return kFailed;
        }
        TOLM_LOG_INFO(kLogId, "[0] qorv_duv service start success");
        int ret = shell.run(*media->Server());
        cluster->Stop();
        media->Stop();
        cfg.StopCentre();
        RTSP_UnInit();
        TOLM_LOG_WARN(kLogId, "[0] bridgeline stopped");
        return ret;
    };
    // Ready with the inner API's port beside the first Tolm listener's.
    p.ready_ports = [&cfg, &ports] {
        std::vector<std::pair<std::string, int>> ready = {{"http", cfg.GetInnerHttpServerCfg().port}};
        if (!ports.empty()) ready.push_back({"tolm", ports[0]});
        return ready;
    };
    // The reload loop: the file every five seconds, at once on SIGUSR1;
    // SIGUSR2, SIGTERM and SIGINT stop.
    p.wait = [&cfg, &level](MediaShell &) {
        int sig = MediaShell::wait_for_stop(kReloadPeriodMs, [&cfg, &level] { ReloadLogLevel(cfg, level); });
        TOLM_LOG_WARN(kLogId, "[0] signal %d, stopping", sig);
        return 0;
    };
    const int status = tolm_run_media_program(argc, argv, p);
    // The centre client's thread ends with the program whatever step
    // ended it (the object itself is never destroyed).
    cfg.StopCentre();
    return status;
}

}  // namespace Brakmont

int main(int argc, char **argv) { return Brakmont::BridgelineMain(argc, argv); }
