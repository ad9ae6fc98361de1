// A minimal control service for the shell test: the process shell with
// hooks that leave marks in the file named by PROBE_MARKS.  With PROBE_OWN
// set it states a start-up of its own words and steps.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "config/service_config.h"
#include "log/log.h"
#include "shell/shell.h"

namespace {

void mark(const std::string &what)
{
    const char *path = getenv("PROBE_MARKS");
    if (path == nullptr) return;
    std::ofstream out(path, std::ios::app);
    out << what << "\n";
}

}  // namespace

int main(int argc, char **argv)
{
    svc::shell::ServiceDescription d;
    d.name = "probe";
    d.version = "9.9.9.20240101";
    d.baseline = "1.0.22.20220810";
    d.Start = [] {
        svc::log::Info("[probe]Start", "running");
        mark("started");
    };
    d.Stop = [] {
        if (getenv("PROBE_SLOW_STOP")) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        mark("stopped");
    };
    d.LoadConfigFromApollo = [] {
        mark("apollo");
        if (getenv("PROBE_APOLLO_FAIL")) return svc::Error::New("centre unreachable");
        return svc::Error();
    };
    if (getenv("PROBE_OWN")) {
        using svc::shell::Via;
        svc::log::SetFatalExitStatus(255);
        d.checkArgs = false;
        d.StartLine = [](const std::string &t) { return "PROBE Version 9.9.9, Starttime " + t; };
        d.startLineVia = Via::kStderr;
        d.startLineAfterStart = true;
        d.localFailed = {"load config faild,", Via::kStderr};
        d.localLoaded = {};
        d.InitLogger = [] {
            mark("logger");
            const svc::config::ServiceConfig &cfg = svc::config::GetConfig();
            return svc::log::Init((int)cfg.Log.Level, cfg.Log.Path, true, 1048576, "probeown");
        };
        d.centreFailed = {"centre faild,", Via::kLevelled};
        d.centreLoaded = {};
        d.monitorAfterCentre = true;
        d.StartConfigMonitor = [](const std::string &path) { mark("monitor " + path); };
        d.Exit = [](int sig) { mark("exit " + std::to_string(sig)); };
    }
    return svc::shell::Run(d, argc, argv);
}
