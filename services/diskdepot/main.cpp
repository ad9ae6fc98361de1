// diskdepot: local file storage.
//
//   diskdepot -c ./config.yaml
//
// Start-up, in order: the version line (printed at every start; there is no
// "-v"), "-c", the YAML file with its two encrypted fields opened by the key
// agent, the logger (daily files of at most 50 MiB), the Redis pool, the
// HTTP API, the expired-directory collector; then the process waits for
// SIGINT or SIGTERM and ends.
//
// Thread: main runs the start-up and then only waits.
#include <signal.h>
#include <string.h>
#include <unistd.h>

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
namespace cfgns = diskdepot::config;
constexpr int64_t kLogFileBytes = 52428800;
}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    svc::shell::SubscribeStopSignals();
    const std::string start = svc::shell::FormatStartTime(time(nullptr));
    fprintf(stderr, "DISKDEPOT Version %s, Starttime %s\n", cfgns::kVersion, start.c_str());
    const std::string path = svc::shell::ParseConfigFlag(argc, argv);

    Error err = cfgns::LoadConfig(path);
    if (err.failed()) {
        fprintf(stderr, "load config faild, %s\n", err.c_str());
        return 1;
    }
    cfgns::ServiceConfig &cfg = cfgns::GetConfig();
    err = log::Init(cfgns::LogLevel(cfg.Log.Level), cfg.Log.Path, true, kLogFileBytes, "diskdepot");
    if (err.failed()) {
        fprintf(stderr, "init logger failed, %s\n", err.c_str());
        return 1;
    }
    log::Infof("DISKDEPOT Version %s, Starttime %s", cfgns::kVersion, start.c_str());

    auto pool = svc::database::ConnectRedis(cfg.Redis.Host, cfg.Redis.Port, cfg.Redis.Password);
    auto generator = std::make_shared<diskdepot::tokens::Generator>(pool, cfg.DownloadTokenExpireSeconds);
    diskdepot::api::Settings s;
    s.roots = {cfg.Storage.FileStorage.PublicFilePath, cfg.Storage.FileStorage.RestrictedFilePath,
               cfg.Storage.DeviceStorage.DirPath, cfg.Storage.DeviceStorage.FaceTemplateDirPath};
    s.uploadLimitBytes = cfgns::UploadLimitBytes(cfg.Storage.MaxUploadSize);
    s.interfaceKey = cfg.JWTKeyInterface;
    diskdepot::api::Api api(s, generator);
    err = api.Start(cfg.APIService.ListeningIP, static_cast<int>(cfg.APIService.ListeningPort));
    if (err.failed()) {
        fprintf(stderr, "%s\n", err.c_str());
        log::Flush();
        _exit(1);
    }
    log::Info("API service started successfully");

    diskdepot::collector::Collector collector;
    err = collector.Start(cfg.Storage.FileStorage.RestrictedFilePath);
    if (err.failed()) {
        fprintf(stderr, "create %s failed %s\n", cfg.Storage.FileStorage.RestrictedFilePath.c_str(), err.c_str());
        log::Flush();
        _exit(1);
    }

    int sig = svc::shell::waitExit();
    fprintf(stderr, "Got signal: %s\n", strsignal(sig));
    fprintf(stderr, "Exit...\n");
    log::Info("Exit...");
    log::Flush();
    _exit(0);
}
