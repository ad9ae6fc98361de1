// vodserve: the recording playback service.
//
//   vodserve -c ./config.yaml      (vodserve -v prints the version)
//
// Start-up through the control-service shell, in order: the argument check,
// the start line, "-c", the YAML file (local mode: secrets opened by the key
// agent), the levelled logger, the configuration monitor, the configuration
// centre unless the file says exactly "local", the profiling endpoint when
// `trace_port` is set, then the service (service::Start: Redis, key pair,
// registration, token cache, API) and the Tolm server (with the storage clients); then the process waits for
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
    svc::shell::ServiceDescription d;
    d.versionShown = {svc::Sprintf("version: %s-%s", cfgns::kVersion, cfgns::kBaseline)};
    d.StartLine = [](const std::string &start) {
        return svc::Sprintf("Service Version %s-%s, Starttime %s", cfgns::kVersion, cfgns::kBaseline, start.c_str());
    };
    d.LoadConfigFromLocal = cfgns::LoadConfigFromLocal;
    d.InitLogger = [] {
        const cfgns::ServiceConfig &cfg = cfgns::GetConfig();
        return slog::Init(static_cast<int>(cfg.Log.Level), cfg.Log.Path, true, slog::kDefaultMaxFileSize, "vodserve",
                          static_cast<int>(cfg.Log.KeepFiles));
    };
    d.StartConfigMonitor = cfgns::StartConfigMonitor;
    d.CentreMode = [] { return !cfgns::GetConfig().IsExactlyLocal(); };
    d.LoadConfigFromApollo = cfgns::LoadConfigFromApollo;
    d.Start = [] {
        const cfgns::ServiceConfig &cfg = cfgns::GetConfig();
        if (cfg.TracePort > 0) svc::utils::StartGoTrace(cfg.APIService.LanAddr, static_cast<int>(cfg.TracePort));
        vodserve::service::Start();
        vodserve::tolm_server::Start();
    };
    d.Exit = [](int) {
        slog::Plain("Exit...");
        slog::Flush();
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    };
    return svc::shell::Run(d, argc, argv);
}
