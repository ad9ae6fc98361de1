// urlsmith: the play-URL scheduling service.
//
//   urlsmith -c ./config.yaml      (urlsmith -v prints the version)
//
// Start-up through the control-service shell, in order: the argument check,
// the start line, "-c", the YAML file (local mode: secrets opened by the key
// agent), the levelled logger, the configuration monitor, the configuration
// centre unless the file says exactly "local", then the service's parts (service::Start) with the HTTP
// API last; then the process waits for SIGINT or SIGTERM, writes "Exit...",
// flushes the log and ends with status 0.  Start-up failures end it with
// status 1.
//
// Thread: main runs the start-up and then only waits; everything else runs
// on threads of its own.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "log/log.h"
#include "shell/shell.h"
#include "urlsmith/config/config.h"
#include "urlsmith/service/service.h"

namespace slog = svc::log;
namespace cfgns = urlsmith::config;

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    svc::shell::ServiceDescription d;
    d.versionShown = {svc::Sprintf("version: %s", cfgns::kVersion)};
    d.StartLine = [](const std::string &start) {
        return svc::Sprintf("Service Version %s, Starttime %s", cfgns::kVersion, start.c_str());
    };
    d.LoadConfigFromLocal = cfgns::LoadConfigFromLocal;
    d.localFailed = {"load local config faild,"};
    d.localLoaded = {};
    d.InitLogger = [] {
        const cfgns::ServiceConfig &cfg = cfgns::GetConfig();
        return slog::Init(static_cast<int>(cfg.Log.Level), cfg.Log.Path, true, slog::kDefaultMaxFileSize, "urlsmith",
                          static_cast<int>(cfg.Log.KeepFiles));
    };
    d.StartConfigMonitor = cfgns::StartConfigMonitor;
    d.CentreMode = [] { return !cfgns::GetConfig().IsExactlyLocal(); };
    d.LoadConfigFromApollo = cfgns::LoadConfigFromApollo;
    d.centreFailed = {"load apollo config faild"};
    d.centreLoaded = {};
    d.Start = urlsmith::service::Start;
    d.Exit = [](int) {
        slog::Plain("Exit...");
        slog::Flush();
        fflush(stdout);
        fflush(stderr);
        // Background tasks (announcements, disconnect orders) may still run:
        // nothing is drained, and ending without static destruction keeps
        // them from touching torn-down state.
        _exit(0);
    };
    return svc::shell::Run(d, argc, argv);
}
