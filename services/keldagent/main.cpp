// KeldAgent: the per-site key agent.
//
//   KeldAgent [-c config.yaml]
//
// Start-up, in order: the version line, the command line, the YAML file,
// the levelled logger, the configuration monitor (the log level follows the
// file), the key managers and the unix-socket RPC service (bound before the
// start goes on), the HTTP API when the mode runs one; then the agent waits
// for SIGINT or SIGTERM and ends with status 0.  Every start-up failure ends
// the process with status 1.
//
// Thread: main runs the start-up and then only waits; the services run on
// threads of their own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <ctime>
#include <memory>

#include "config/config_monitor.h"
#include "keldagent/config/config.h"
#include "keldagent/service/api/http_api.h"
#include "keldagent/service/rpc/key_manager.h"
#include "keldagent/service/rpc/root_key_components.h"
#include "keldagent/service/rpc/rpc_service.h"
#include "log/log.h"
#include "shell/shell.h"

namespace {

namespace log = svc::log;
using svc::Error;

// With no interface key from the configuration centre, the file's own
// (encrypted) jwt.secret verifies callers and signs the agent's requests.
void applyLocalInterfaceKey(keld::config::ServiceConfig &cfg)
{
    if (cfg.JWT.Secret.empty()) return;
    if (!cfg.JWTKeyInterface.Snapshot().KeyCurrent.empty()) return;
    std::vector<keld::rpc::ConfigurationField> opened;
    Error err = keld::rpc::GetOnlineKeyManager().decprytConfigurationFields(
        {keld::rpc::ConfigurationField{"jwt.secret", cfg.JWT.Secret}}, opened);
    if (err.failed() || opened.size() != 1) log::Fatal("[main] decpryt jwt.secret failed", err);
    cfg.JWTKeyInterface.SetAll(opened[0].Value, opened[0].Value, "");
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    svc::shell::SubscribeStopSignals();
    const std::string start = svc::shell::FormatStartTime(time(nullptr));
    log::Plainf("Service Version %s, Starttime %s", keld::config::kVersion, start.c_str());

    const std::string path = svc::shell::ParseConfigFlag(argc, argv);

    Error err = keld::config::LoadConfig(path);
    if (err.failed()) log::PlainFatal("load config faild,", err);
    keld::config::ServiceConfig &cfg = keld::config::GetConfig();

    err = log::Init(static_cast<int>(cfg.Log.Level), cfg.Log.Path, true, log::kDefaultMaxFileSize, "KeldAgent",
                    static_cast<int>(cfg.Log.KeepFiles));
    if (err.failed()) log::PlainFatal("init logger failed,", err);

    svc::config::configMonitorWrapper &monitor = svc::config::GetConfigMonitor();
    monitor.parseLevel = keld::config::ParseLogLevel;
    monitor.currentLevel = [] { return static_cast<int64_t>(log::GetLevel()); };
    monitor.storeLevel = [](int64_t) {};
    monitor.Start(path);

    log::Infof("Service Version %s, Starttime %s", keld::config::kVersion, start.c_str());
    // The file holds component 1 and the salt of the site's root key.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 0007) != 0)
        log::Warn("[main]", path, "is open to other users; it holds root-key material");

    if (cfg.TallydeskFullAddr().empty() && !cfg.Tallydesk.ListeningIP.empty())
        cfg.SetTallydeskFullAddr(svc::Sprintf("%s:%lld", cfg.Tallydesk.ListeningIP.c_str(),
                                              static_cast<long long>(cfg.Tallydesk.ListeningPort)));

    std::string component2;
    std::string component3;
    err = keld::rpc::LoadRootKeyComponents(cfg.RootKey.ComponentsFile, component2, component3);
    if (err.failed()) log::PlainFatal("rpc.RPCService.StartListening faild,", err);
    keld::rpc::GetOnlineKeyManager().SetDeploymentComponents(component2, component3);
    keld::rpc::GetOfflineKeyManager().SetDeploymentComponents(component2, component3);
    std::fill(component2.begin(), component2.end(), '\0');
    std::fill(component3.begin(), component3.end(), '\0');

    keld::rpc::socketRPCService &rpc = keld::rpc::GetRPCService();
    rpc.SetOptions(keld::rpc::OptionsFromConfig(cfg));
    err = rpc.StartListening(cfg.RPCService.SocketFileName);
    if (err.failed()) log::PlainFatal("rpc.RPCService.StartListening faild,", err);

    applyLocalInterfaceKey(cfg);

    std::unique_ptr<keld::api::HTTPAPIService> api;
    if (cfg.Online() || cfg.ConfigurationCenter == "local") {
        api = std::make_unique<keld::api::HTTPAPIService>(cfg, keld::rpc::GetOnlineKeyManager());
        bool fatal = false;
        err = api->Start(fatal);
        if (err.failed()) {
            if (fatal) log::Fatal(err);
            log::PlainFatal(err);
        }
    }

    svc::shell::waitExit();
    log::Plain("Exit...");
    log::Flush();
    // The listeners and tasks end with the process.
    fflush(stdout);
    _exit(0);
}
