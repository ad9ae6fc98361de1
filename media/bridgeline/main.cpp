// bridgeline's program: the start-up in its fixed order and the loop that
// follows the log level and the signals (bridgeline_main.h).
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/tolm_log.h"
#include "bridgeline_main.h"
#include "infra/Logging/Logger.h"
#include "manager/cluster_manager.h"
#include "manager/listen_port_manager.h"
#include "media_server_iface.h"
#include "ready/ready_signal.h"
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

// The signals the main loop takes; blocked before any thread starts.
sigset_t loop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int BridgelineMain(int argc, char **argv)
{
    CommandLine cl = ParseCommandLine(argc, argv);
    if (cl.version) {
        printf("%s\n", VersionLine().c_str());
        return 0;
    }
    if (cl.usage) {
        printf("%s", kUsage);
        return argc <= 1 ? 0 : kFailed;
    }

    // Core files keep the limit they were given: a dump would hold the
    // opened secrets in clear.
    raise_open_files();

    char exe[4096];
    memset(exe, 0, sizeof(exe));
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0 || (size_t)n >= sizeof(exe) - 1) {
        printf("readlink failed.\n");
        return kFailed;
    }
    std::string dir(exe, (size_t)n);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) {
        printf("An error occurred at startup!\n");
        return kFailed;
    }
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    if (chdir(dir.c_str()) != 0) {
        printf("chdir failed.\n");
        return kFailed;
    }

    printf("config file: %s\n", cl.config.c_str());
    fflush(stdout);
    OvqConfig &cfg = OvqConfig::Instance();
    if (cfg.LoadConfig(cl.config) < 0) {
        printf("config file: %s, load failed.\n", cl.config.c_str());
        return kFailed;
    }
    if (cfg.GetSystemCfg().daemon == "on" && daemon(1, 0) != 0) return kFailed;

    // Blocked before the first thread starts, so every thread inherits it:
    // writes to closed sockets fail instead of ending the process, and the
    // loop signals reach only the main thread's wait.
    sigset_t blocked = loop_signals();
    sigaddset(&blocked, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &blocked, nullptr) != 0) printf("block sigpipe error\n");

    LogCfg log = cfg.GetLogCfg();
    int level = ParseLogLevel(log.level);
    if (level < 0) return kFailed;
    // Two loggers write the process's one file: the media framework's (this
    // shell, the framework classes, the RTSP library) and the in-house one
    // (the HTTP server, the sessions); both follow the one level.  The
    // in-house logger's path and name name the file (its split length and
    // retention rotate it); the framework logger's settings name a file only
    // when no path is set.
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

    if (cfg.LoadConfigFromApollo() != 0) {
        TOLM_LOG_ERROR(kLogId, "[0] LoadConfigFromApollo failed");
        return kFailed;
    }

    std::unique_ptr<MediaSide> media = CreateMediaSide();
    if (int r = media->MediaStreamMangerInit(); r < 0) {
        TOLM_LOG_ERROR(kLogId, "[0] MediaStreamMangerInit error:%d", r);
        return kFailed;
    }
    TOLM_LOG_INFO(kLogId, "[0] RTMP SDK start...");
    if (media->InitRTMP() < 0) {
        TOLM_LOG_ERROR(kLogId, "[0] RTMP SDK init failed");
        return kFailed;
    }
    TOLM_LOG_INFO(kLogId, "[0] RTSP SDK start...");
    if (int r = RTSP_Init(level, "", ""); r != 0) {
        TOLM_LOG_ERROR(kLogId, "[0] RTSP SDK init failed, ret:%d", r);
        return kFailed;
    }
    NvxProSdkCfg range = cfg.GetNvxProSdkCfg();
    if (ListenPortManager::Instance().Init(range.listen_start, range.listen_end) != 0) {
        TOLM_LOG_ERROR(kLogId, "[0] ListenPortManager init failed, range %u-%u", (unsigned)range.listen_start,
                       (unsigned)range.listen_end);
        return kFailed;
    }
    if (media->InitTransWorkers(kWorkerLogId) != 0) {
        TOLM_LOG_ERROR(kLogId, "[0] OvqTransWorkerManager init failed");
        return kFailed;
    }
    std::vector<std::string> addrs;
    std::vector<uint16_t> ports;
    BuildListenerLists(cfg.GetTolmServerCfg(), addrs, ports);
    for (size_t i = 0; i < addrs.size(); i++)
        TOLM_LOG_INFO(kLogId, "[0] listenAddr=%s;port=%u", addrs[i].c_str(), (unsigned)ports[i]);
    if (int r = media->InitSessionServer(kMediaServerLogId, 0, addrs, ports); r < 0) {
        TOLM_LOG_ERROR(kLogId, "[0] TolmServer start error:%d", r);
        return kFailed;
    }
    HttpClusterManager cluster(kClusterLogId);
    if (cluster.Start() < 0) {
        TOLM_LOG_ERROR(kLogId, "[0] HttpClusterManager start error");
        return kFailed;
    }
    TOLM_LOG_INFO(kLogId, "[0] qorv_duv service start success");
    InnerHttpServerCfg http = cfg.GetInnerHttpServerCfg();
    std::vector<std::pair<std::string, int>> ready_ports = {{"http", http.port}};
    if (!ports.empty()) ready_ports.push_back({"tolm", ports[0]});
    qorv::ready::signal_ready("bridgeline", ready_ports);

    // The reload loop: the file every five seconds, at once on SIGUSR1.
    sigset_t wait_set = loop_signals();
    int64_t deadline = steady_ms() + kReloadPeriodMs;
    for (;;) {
        int64_t left = deadline - steady_ms();
        int sig = 0;
        if (left > 0) {
            struct timespec ts;
            ts.tv_sec = left / 1000;
            ts.tv_nsec = (left % 1000) * 1000000L;
            sig = sigtimedwait(&wait_set, nullptr, &ts);
            if (sig < 0 && errno != EAGAIN && errno != EINTR) sig = 0;
        }
        if (sig == SIGUSR2 || sig == SIGTERM || sig == SIGINT) {
            TOLM_LOG_WARN(kLogId, "[0] signal %d, stopping", sig);
            break;
        }
        if (sig == SIGUSR1 || left <= 0) {
            ReloadLogLevel(cfg, level);
            deadline = steady_ms() + kReloadPeriodMs;
        }
    }
    cluster.Stop();
    media->Stop();
    cfg.StopCentre();
    RTSP_UnInit();
    TOLM_LOG_WARN(kLogId, "[0] bridgeline stopped");
    return 0;
}

}  // namespace Brakmont

int main(int argc, char **argv) { return Brakmont::BridgelineMain(argc, argv); }
