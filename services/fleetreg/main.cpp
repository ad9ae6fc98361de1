// fleetreg, the device registry.
//
//   fleetreg [-c config.yaml]
//
// Start-up, in order: the version banner, the command line, the YAML file
// (local mode opens its secrets and master keys through the key agent), the
// logger, the configuration monitor, the configuration centre unless the
// file says "local", MySQL (tables created when missing), Redis, the
// gateway-instance monitor, the HTTP API.  Then the process waits for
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
constexpr const char *kVersion = "1.0.0";
}

int main(int argc, char **argv)
{
    namespace log = svc::log;
    signal(SIGPIPE, SIG_IGN);
    svc::shell::SubscribeStopSignals();
    const std::string launch = svc::shell::FormatStartTime(time(nullptr));
    const std::string banner = svc::Sprintf("echo:\nfleetreg\nVersion: %s\nLaunchTime: %s", kVersion, launch.c_str());
    log::PlainText(banner);
    const std::string path = svc::shell::ParseConfigFlag(argc, argv);
    svc::Error err = fleetreg::config::LoadConfigFromLocal(path);
    if (err.failed()) log::PlainFatal("Load local config failed. err:", err);
    svc::config::ServiceConfig &cfg = svc::config::GetConfig();
    err = log::Init((int)cfg.Log.Level, cfg.Log.Path, true, 104857600, "fleetreg", (int)cfg.Log.KeepFiles);
    if (err.failed()) log::PlainFatal("init logger failed,", err);
    svc::config::GetConfigMonitor().Start(path);
    if (cfg.ConfigurationCenter != "local") {
        err = fleetreg::config::LoadConfigFromApollo();
        if (err.failed()) log::Fatal("load apollo config failed, err:", err);
    }
    log::Info(banner);
    svc::http_client::SetIssuer("fleetreg");

    fleetreg::Registry reg;
    reg.options = fleetreg::config::Get();
    const int maxConnections = cfg.Database.MaxConnections > 0 ? (int)cfg.Database.MaxConnections : 100;
    auto db = svc::database::ConnectMysql(cfg.Database.UserName, cfg.Database.Password, cfg.Database.Host,
                                          cfg.Database.Port, cfg.Database.Name, maxConnections);
    // Every connection the API has opened stays for the next request: with
    // only a couple kept idle, concurrent digest checks would log in to
    // MySQL anew for nearly every query.
    db->SetMaxIdleConns(maxConnections);
    reg.store = std::make_shared<fleetreg::store::Store>(db);
    err = reg.store->CreateTables();
    if (err.failed()) log::Fatal("open mysql failed, err: ", err);
    reg.redis = svc::database::ConnectRedis(cfg.Redis.Host, cfg.Redis.Port, cfg.Redis.Password);
    reg.monitor = std::make_shared<fleetreg::ServiceMonitor>();
    reg.monitor->Start(reg.redis, reg.store, reg.options.Function.EnableDataMigration);
    reg.notices = std::make_shared<fleetreg::gateway::NoticeQueue>();
    reg.gateway.useHTTPS = !cfg.APIService.CertPath.empty();
    reg.gateway.caFile = reg.options.GatewayCAFile;

    std::unique_ptr<fleetreg::DataMigrationWorker> migration;
    if (reg.options.Function.EnableDataMigration) {
        auto publisher = std::make_shared<fleetreg::mq::DeviceStatusPublisher>();
        err = publisher->Start(fleetreg::mq::BrokerURI(cfg.Rabbitmq.UserName, cfg.Rabbitmq.Password,
                                                       cfg.Rabbitmq.Host, cfg.Rabbitmq.Port));
        if (err.failed()) log::Fatal("[Start] mq start fail", err);
        migration = std::make_unique<fleetreg::DataMigrationWorker>(
            reg, publisher,
            svc::Sprintf("%s:%lld", cfg.APIService.ListeningIP.c_str(), (long long)cfg.APIService.ListeningPort));
        fleetreg::DataMigrationWorker *worker = migration.get();
        reg.onDeleted = [worker](const std::vector<std::string> &ids) { worker->AddDeletedDevices(ids); };
    }
    svc::api::HTTPServer server(fleetreg::api::FleetregAPI::ServerOptions());
    fleetreg::api::FleetregAPI api(reg);
    api.Register(server);
    log::Infof("Http Server %s:%lld started.", cfg.APIService.ListeningIP.c_str(),
               (long long)cfg.APIService.ListeningPort);
    err = server.Start(cfg.APIService.ListeningIP, (int)cfg.APIService.ListeningPort);
    if (err.failed()) log::Fatal("Start http server failed, err:", err);

    if (migration) migration->Start();
    log::PlainText(banner);

    svc::shell::waitExit();
    if (migration) migration->Stop();
    server.Stop();
    reg.monitor->Stop();
    reg.notices->Stop();
    log::Flush();
    return 0;
}
