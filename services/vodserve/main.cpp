// vodserve: the recording playback service.
//
//   vodserve -c ./config.yaml      (vodserve -v prints the version)
//
// Start-up, in order: the argument check, the start line, "-c", the YAML
// file (local mode: secrets opened by the key agent), the levelled logger,
// the configuration monitor, the configuration centre unless the file says
// exactly "local", the profiling endpoint when `trace_port` is set, then the
// service (service::Start: Redis, key pair, registration, token cache, API)
// and the Tolm server (with the storage clients); then the process waits for
// SIGINT or SIGTERM, writes "Exit...", flushes the log and ends.
//
// Thread: main runs the start-up and then only waits.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "service/service.h"
#include "service/tolm_server/tolm_server.h"
#include "shell/shell.h"
#include "utils/profiling.h"


namespace slog = svc::log;
namespace cfgns = vodserve::config;

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::string(argv[1]) == "-v") {
        slog::Plainf("version: %s-%s", cfgns::kVersion, cfgns::kBaseline);
        return 0;
    }
    if (argc < 2) slog::PlainFatal("check args failed, invalid params");
    const std::string start = svc::shell::FormatStartTime(time(nullptr));
    slog::Plainf("Service Version %s-%s, Starttime %s", cfgns::kVersion, cfgns::kBaseline, start.c_str());
    const std::string path = svc::shell::ParseConfigFlag(argc, argv);

    svc::Error err = cfgns::LoadConfigFromLocal(path);
    if (err.failed()) slog::PlainFatalf("LoadConfigFromLocal faild, %s", err.c_str());
    slog::Plain("LoadConfigFromLocal success");
    cfgns::ServiceConfig &cfg = cfgns::GetConfig();
    err = slog::Init(static_cast<int>(cfg.Log.Level), cfg.Log.Path, true, slog::kDefaultMaxFileSize, "vodserve",
                     static_cast<int>(cfg.Log.KeepFiles));
    if (err.failed()) slog::PlainFatal("init logger failed,", err);
    cfgns::StartConfigMonitor(path);
    if (!cfg.IsExactlyLocal()) {
        err = cfgns::LoadConfigFromApollo();
        if (err.failed()) slog::PlainFatalf("LoadConfigFromApollo faild, %s", err.c_str());
        slog::Plain("LoadConfigFromApollo success");
    }
    slog::Infof("Service Version %s-%s, Starttime %s", cfgns::kVersion, cfgns::kBaseline, start.c_str());
    if (cfg.TracePort > 0) svc::utils::StartGoTrace(cfg.APIService.LanAddr, static_cast<int>(cfg.TracePort));

    vodserve::service::Start();
    vodserve::tolm_server::Start();

    svc::shell::waitExit();
    slog::Plain("Exit...");
    slog::Flush();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}
