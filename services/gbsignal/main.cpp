// gbsignal: the GB28181 device gateway.
//
//   gbsignal [-c ./config.yaml]
//
// Start-up through the control-service shell, in order: the banner, the
// launch time, "-c", the YAML file, the levelled logger, the configuration
// centre (unless "local"), the configuration monitor, the send_cmd API, the MQ sender, the Redis client
// and the registry client, the driver registry ("T28181" when GB28181 is
// switched on) and the initialisation of every driver; then the process
// waits for SIGINT or SIGTERM and ends with status 0, once the device
// records still queued for Redis are written (at most 3 s).  Start-up failures
// end it through the levelled logger with status 255, TLS start failures
// through the plain logger with status 1.
//
// Thread: main runs the start-up and then only waits; everything else runs
// on threads of its own.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "gbsignal/service/framework/device.h"
#include "gbsignal/service/restful/api.h"
#include "gbsignal/utils/utils.h"
#include "log/log.h"
#include "shell/shell.h"

#if defined(GBSIGNAL_HAVE_GB28181)
#include "gbsignal/protocols/gb28181/device_manager.h"
#endif

namespace {

namespace log = svc::log;
using svc::Error;

// How long the exit waits for the device records still queued for Redis.
constexpr std::chrono::milliseconds kExitDrain{3000};

const char *kBanner =
    "  ____ ____  ____ ___ ____ _   _    _    _     \n"
    " / ___| __ )/ ___|_ _/ ___| \\ | |  / \\  | |    \n"
    "| |  _|  _ \\\\___ \\| | |  _|  \\| | / _ \\ | |    \n"
    "| |_| | |_) |___) | | |_| | |\\  |/ ___ \\| |___ \n"
    " \\____|____/|____/___\\____|_| \\_/_/   \\_\\_____|";

std::string shownVersion()
{
    return std::string(gbsignal::config::kVersion) + "\nBuildPack:" + gbsignal::config::kBuildStamp;
}

std::string echoLine(const std::string &launch)
{
    return svc::Sprintf("echo:\n%s\nVersion: %s\nLaunchTime: %s", kBanner, shownVersion().c_str(), launch.c_str());
}

void buildDriverRegistry()
{
    gbsignal::framework::DriverRegistry registry;
    if (gbsignal::config::GetConfig().AccessAbility.SupportGB28181) {
#if defined(GBSIGNAL_HAVE_GB28181)
        registry[gbsignal::framework::kAccessProtocolGB28181] = gb28181::NewDeviceManager();
#else
        log::Warn("[main] access_ability.support_gb28181 is set, but this build has no GB28181 driver");
#endif
    }
    gbsignal::framework::InstallDrivers(std::move(registry));
}

}  // namespace

int main(int argc, char **argv)
{
    namespace cfgns = gbsignal::config;
    gbsignal::utils::TuneAllocator();
    signal(SIGPIPE, SIG_IGN);
    log::SetFatalExitStatus(255);
    svc::shell::ServiceDescription d;
    d.checkArgs = false;
    d.StartLine = echoLine;
    d.startLineAfterStart = true;
    d.LoadConfigFromLocal = cfgns::LoadConfigFromLocal;
    d.localFailed = {"Load local config failed. err:", svc::shell::Via::kLevelled};
    d.localLoaded = {};
    d.InitLogger = [] {
        const cfgns::ServiceConfig &cfg = cfgns::GetConfig();
        return log::Init(static_cast<int>(cfg.Log.Level), cfg.Log.Path, true, log::kDefaultMaxFileSize, "gbsignal",
                         static_cast<int>(cfg.Log.KeepFiles));
    };
    d.loggerFailed = {"init logger failed,", svc::shell::Via::kLevelled};
    d.CentreMode = [] { return !cfgns::GetConfig().Local(); };
    d.LoadConfigFromApollo = cfgns::LoadConfigFromApollo;
    d.centreFailed = {"load apollo config failed, err:", svc::shell::Via::kLevelled};
    d.centreLoaded = {};
    // The monitor follows the centre; the configuration is complete then.
    d.monitorAfterCentre = true;
    d.StartConfigMonitor = [](const std::string &path) {
        cfgns::StartConfigMonitor(path);
        log::Infof("%s ok", "[configureInit]");
        log::Flush();
    };
    d.profiling = false;
    d.Start = [] {
        gbsignal::restful::GetRestful().Start();
        Error err = gbsignal::client::Start();
        if (err.failed()) log::Fatalf("Servier start fail:%s", err.c_str());
        buildDriverRegistry();
        err = gbsignal::framework::initFramework();
        if (err.failed()) log::Fatalf("Servier start fail:%s", err.c_str());
    };
    d.Exit = [](int sig) {
        log::Plainf("Received signal: %s", strsignal(sig));
        // Device records are written behind the answers the devices already
        // have: a login or logout of the last moments is still queued.  A
        // Redis that does not answer must not hold the exit for long.
        if (gbsignal::client::redisClient *redis = gbsignal::client::GetRedisClient();
            redis && !redis->FinishQueuedWrites(kExitDrain))
            log::Warnf("[main] device records still unwritten after %lld ms, exiting",
                       static_cast<long long>(kExitDrain.count()));
        log::Flush();
        fflush(stdout);
        _exit(0);
    };
    return svc::shell::Run(d, argc, argv);
}
