// federator: the platform gateway (lower GB28181 platforms and the vendor's
// NvxPro platforms).
//
//   federator [-c ./config.yaml]
//
// Runs in the control-service shell: the version line, "-c", the YAML file
// (with a "local" configuration its encrypted fields opened by the key
// agent; an empty interface key ends the start), the levelled logger, the
// configuration monitor, the configuration centre unless "local", then the
// service: standard error captured in "<log.path>/stack.log" (crash traces
// included), the HTTP API, the LAN/WAN detector, the drivers with MQ, Redis
// and MySQL.  SIGINT or SIGTERM ends the process with status 0; a failed
// start ends it with status 1.
//
// Thread: main runs the start-up and then only waits; everything else runs
// on threads of its own.
#include <signal.h>

#include <ctime>
#include <string>

#include "federator/config/config.h"
#include "federator/service/restful/api.h"
#include "federator/service/service.h"
#include "federator/utils/utils.h"
#include "gb_manager.h"
#include "nvxpro_driver.h"
#include "log/log.h"
#include "shell/shell.h"

namespace {

namespace log = svc::log;

std::string versionLine()
{
    return svc::Sprintf("FEDERATOR Service version: %s, launch time: %s", federator::config::kVersion,
                        svc::shell::FormatStartTime(time(nullptr)).c_str());
}

void start()
{
    const std::string line = versionLine();
    log::Info(line);
    std::string logPath;
    {
        const federator::config::ServiceConfig &c = federator::config::GetConfig();
        std::shared_lock<std::shared_mutex> g(c.lock);
        logPath = c.Log.Path;
    }
    if (!logPath.empty()) {
        int rc = federator::utils::DupStderrToFD(logPath + "/stack.log");
        if (rc != 0) log::Errorf("DupStderrToFD=%d", rc);
    }
    log::Plain(line);
    svc::Error err = federator::service::Start();
    if (err.failed()) {
        log::Flush();
        log::PlainFatal("service start failed:" + err.text());
    }
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    svc::shell::ServiceDescription d;
    d.name = "federator";
    d.version = federator::config::kVersion;
    d.baseline = federator::config::kBaseline;
    d.LoadConfigFromLocal = federator::config::LoadForShell;
    d.LoadConfigFromApollo = federator::config::LoadConfigFromApollo;
    d.Start = start;
    d.Stop = [] {
        federator::restful::GetRestful().Stop();
        // The drivers' threads end before the process's statics go.
        for (auto &kv : federator::driver::Drivers()) kv.second->Stop();
    };
    // The platform drivers this build carries; a switched-on protocol
    // without one is logged and left out.
    federator::service::SetDriverFactories({
        {federator::driver::kAccessNvxPro, federator::nvxpro::NewNvxProDriver},
        {federator::driver::kAccessGB28181, federator::gb::NewGBCascadeDriver},
    });
    return svc::shell::Run(d, argc, argv);
}
