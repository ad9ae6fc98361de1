// fleetreg, the device registry.
//
//   fleetreg [-c config.yaml]
//
// Start-up through the control-service shell, in order: the version banner,
// the command line, the YAML file (local mode opens its secrets and master
// keys through the key agent), the logger, the configuration monitor, the
// configuration centre unless the file says "local", MySQL (tables created
// when missing), Redis, the gateway-instance monitor, the HTTP API.  Then the process waits for
// SIGINT or SIGTERM.  Every start-up failure ends it with a fatal line.
//
// Thread: main runs the start-up and then only waits; the API, the monitor
// and the notice workers run on threads of their own.
#include <signal.h>

#include <ctime>
#include <memory>

#include "api/http_server.h"
#include "config/config_monitor.h"
#include "config/service_config.h"
#include "database/mysql.h"
#include "database/redis_pool.h"
#include "fleetreg/core/api.h"
#include "fleetreg/core/fleetreg_config.h"
#include "fleetreg/core/migration.h"
#include "fleetreg/core/status_publisher.h"
#include "fleetreg/core/registry.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "shell/shell.h"

namespace {

namespace log = svc::log;
constexpr const char *kVersion = "1.0.0";

// What runs between the start and the stop signal.
struct Running {
    fleetreg::Registry reg;
    std::unique_ptr<fleetreg::DataMigrationWorker> migration;
    std::unique_ptr<svc::api::HTTPServer> server;
    std::unique_ptr<fleetreg::api::FleetregAPI> api;
};
Running *g_running = nullptr;

void start()
{
    svc::http_client::SetIssuer("fleetreg");
    svc::config::ServiceConfig &cfg = svc::config::GetConfig();
    g_running = new Running();
    fleetreg::Registry &reg = g_running->reg;
    reg.options = fleetreg::config::Get();
    const int maxConnections = cfg.Database.MaxConnections > 0 ? (int)cfg.Database.MaxConnections : 100;
    auto db = svc::database::ConnectMysql(cfg.Database.UserName, cfg.Database.Password, cfg.Database.Host,
                                          cfg.Database.Port, cfg.Database.Name, maxConnections);
    // Every connection the API has opened stays for the next request: with
    // only a couple kept idle, concurrent digest checks would log in to
    // MySQL anew for nearly every query.
    db->SetMaxIdleConns(maxConnections);
    reg.store = std::make_shared<fleetreg::store::Store>(db);
    svc::Error err = reg.store->CreateTables();
    if (err.failed()) log::Fatal("open mysql failed, err: ", err);
    reg.redis = svc::database::ConnectRedis(cfg.Redis.Host, cfg.Redis.Port, cfg.Redis.Password);
    reg.monitor = std::make_shared<fleetreg::ServiceMonitor>();
    reg.monitor->Start(reg.redis, reg.store, reg.options.Function.EnableDataMigration);
    reg.notices = std::make_shared<fleetreg::gateway::NoticeQueue>();
    reg.gateway.useHTTPS = !cfg.APIService.CertPath.empty();
    reg.gateway.caFile = reg.options.GatewayCAFile;

    if (reg.options.Function.EnableDataMigration) {
        auto publisher = std::make_shared<fleetreg::mq::DeviceStatusPublisher>();
        err = publisher->Start(fleetreg::mq::BrokerURI(cfg.Rabbitmq.UserName, cfg.Rabbitmq.Password,
                                                       cfg.Rabbitmq.Host, cfg.Rabbitmq.Port));
        if (err.failed()) log::Fatal("[Start] mq start fail", err);
        g_running->migration = std::make_unique<fleetreg::DataMigrationWorker>(
            reg, publisher,
            svc::Sprintf("%s:%lld", cfg.APIService.ListeningIP.c_str(), (long long)cfg.APIService.ListeningPort));
        fleetreg::DataMigrationWorker *worker = g_running->migration.get();
        reg.onDeleted = [worker](const std::vector<std::string> &ids) { worker->AddDeletedDevices(ids); };
    }
    g_running->server = std::make_unique<svc::api::HTTPServer>(fleetreg::api::FleetregAPI::ServerOptions());
    g_running->api = std::make_unique<fleetreg::api::FleetregAPI>(reg);
    g_running->api->Register(*g_running->server);
    log::Infof("Http Server %s:%lld started.", cfg.APIService.ListeningIP.c_str(),
               (long long)cfg.APIService.ListeningPort);
    err = g_running->server->Start(cfg.APIService.ListeningIP, (int)cfg.APIService.ListeningPort);
    if (err.failed()) log::Fatal("Start http server failed, err:", err);

    if (g_running->migration) g_running->migration->Start();
}

void stop()
{
    if (g_running == nullptr) return;
    if (g_running->migration) g_running->migration->Stop();
    g_running->server->Stop();
    g_running->reg.monitor->Stop();
    g_running->reg.notices->Stop();
    log::Flush();
    delete g_running;
    g_running = nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    svc::shell::ServiceDescription d;
    d.checkArgs = false;
    d.StartLine = [](const std::string &launch) {
        return svc::Sprintf("echo:\nfleetreg\nVersion: %s\nLaunchTime: %s", kVersion, launch.c_str());
    };
    d.startLineAfterStart = true;
    d.LoadConfigFromLocal = fleetreg::config::LoadConfigFromLocal;
    d.localFailed = {"Load local config failed. err:"};
    d.localLoaded = {};
    d.InitLogger = [] {
        const svc::config::ServiceConfig &cfg = svc::config::GetConfig();
        return log::Init((int)cfg.Log.Level, cfg.Log.Path, true, 104857600, "fleetreg", (int)cfg.Log.KeepFiles);
    };
    d.LoadConfigFromApollo = fleetreg::config::LoadConfigFromApollo;
    d.centreFailed = {"load apollo config failed, err:", svc::shell::Via::kLevelled};
    d.centreLoaded = {};
    d.profiling = false;
    d.Start = start;
    d.Exit = [](int) { stop(); };
    return svc::shell::Run(d, argc, argv);
}
