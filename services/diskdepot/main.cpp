// diskdepot: local file storage.
//
//   diskdepot -c ./config.yaml
//
// Start-up through the control-service shell, in order: the version line
// (printed at every start; there is no "-v"), "-c", the YAML file with its
// two encrypted fields opened by the key agent, the logger (daily files of at most 50 MiB), the Redis pool, the
// HTTP API, the expired-directory collector; then the process waits for
// SIGINT or SIGTERM and ends.
//
// Thread: main runs the start-up and then only waits.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "database/redis_pool.h"
#include "diskdepot/config/config.h"
#include "diskdepot/service/api.h"
#include "diskdepot/service/collector.h"
#include "diskdepot/service/tokens.h"
#include "log/log.h"
#include "shell/shell.h"

namespace {
namespace log = svc::log;
using svc::Error;
using svc::shell::Via;
namespace cfgns = diskdepot::config;
constexpr int64_t kLogFileBytes = 52428800;

// What runs between the start and the stop signal; the process ends
// without taking it down.
struct Running {
    std::unique_ptr<diskdepot::api::Api> api;
    diskdepot::collector::Collector collector;
};
Running *g_running = nullptr;

void start()
{
    cfgns::ServiceConfig &cfg = cfgns::GetConfig();
    g_running = new Running();
    auto pool = svc::database::ConnectRedis(cfg.Redis.Host, cfg.Redis.Port, cfg.Redis.Password);
    diskdepot::tokens::LookupCache cache;
    cache.keep = std::chrono::milliseconds(std::max<int64_t>(0, cfg.DownloadTokenCacheMs));
    auto generator = std::make_shared<diskdepot::tokens::Generator>(pool, cfg.DownloadTokenExpireSeconds, cache);
    diskdepot::api::Settings s;
    s.roots = {cfg.Storage.FileStorage.PublicFilePath, cfg.Storage.FileStorage.RestrictedFilePath,
               cfg.Storage.DeviceStorage.DirPath, cfg.Storage.DeviceStorage.FaceTemplateDirPath};
    s.uploadLimitBytes = cfgns::UploadLimitBytes(cfg.Storage.MaxUploadSize);
    s.interfaceKey = cfg.JWTKeyInterface;
    g_running->api = std::make_unique<diskdepot::api::Api>(s, generator);
    Error err = g_running->api->Start(cfg.APIService.ListeningIP, static_cast<int>(cfg.APIService.ListeningPort));
    if (err.failed()) {
        fprintf(stderr, "%s\n", err.c_str());
        log::Flush();
        _exit(1);
    }
    log::Info("API service started successfully");

    err = g_running->collector.Start(cfg.Storage.FileStorage.RestrictedFilePath);
    if (err.failed()) {
        fprintf(stderr, "create %s failed %s\n", cfg.Storage.FileStorage.RestrictedFilePath.c_str(), err.c_str());
        log::Flush();
        _exit(1);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    svc::shell::ServiceDescription d;
    d.checkArgs = false;
    d.StartLine = [](const std::string &start) {
        return svc::Sprintf("DISKDEPOT Version %s, Starttime %s", cfgns::kVersion, start.c_str());
    };
    d.startLineVia = Via::kStderr;
    d.LoadConfigFromLocal = cfgns::LoadConfig;
    d.localFailed = {"load config faild,", Via::kStderr};
    d.localLoaded = {};
    d.InitLogger = [] {
        const cfgns::ServiceConfig &cfg = cfgns::GetConfig();
        return log::Init(cfgns::LogLevel(cfg.Log.Level), cfg.Log.Path, true, kLogFileBytes, "diskdepot");
    };
    d.loggerFailed = {"init logger failed,", Via::kStderr};
    // The file is read once: no monitor, no configuration centre.
    d.StartConfigMonitor = [](const std::string &) {};
    d.CentreMode = [] { return false; };
    d.profiling = false;
    d.Start = start;
    d.Exit = [](int sig) {
        fprintf(stderr, "Got signal: %s\n", strsignal(sig));
        fprintf(stderr, "Exit...\n");
        log::Info("Exit...");
        log::Flush();
        _exit(0);
    };
    return svc::shell::Run(d, argc, argv);
}
