// rotaplan: the record-plan service.
//
//   rotaplan -c ./config.yaml      (rotaplan -v prints the version)
//
// Start-up through the control-service shell, in order: the argument check,
// the YAML file ("local": its encrypted fields opened by the key agent), the
// logger and the configuration monitor, the configuration centre (unless
// "local"), MySQL,
// the splice-status consumer, the register-centre Redis, the master
// election, the HTTP API; then the process waits for SIGINT or SIGTERM.
// Losing the master lock sends SIGTERM to the process itself.
//
// Thread: main runs the start-up and then only waits.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "database/mysql.h"
#include "database/redis_pool.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "mq/mq_consumer.h"
#include "rotaplan/config/config.h"
#include "rotaplan/service/api/api.h"
#include "rotaplan/service/recorder/plan_store.h"
#include "rotaplan/service/recorder/scheduler.h"
#include "shell/shell.h"

namespace {
namespace log = svc::log;
using svc::Error;
namespace cfgns = rotaplan::config;

// What runs between the start and the stop signal; the process ends
// without taking it down.
struct Running {
    std::unique_ptr<rotaplan::recorder::PlanStore> store;
    std::unique_ptr<rotaplan::recorder::RecordPlanScheduler> scheduler;
    std::unique_ptr<rotaplan::api::Api> api;
    svc::mq::MqConsumer consumer;
};
Running *g_running = nullptr;

void start()
{
    cfgns::ServiceConfig &cfg = cfgns::GetConfig();
    g_running = new Running();
    auto db = svc::database::ConnectMysql(cfg.Database.UserName, cfg.Database.Password, cfg.Database.Host,
                                          cfg.Database.Port, cfg.DatabaseName, static_cast<int>(cfg.MaxConnections));
    g_running->store = std::make_unique<rotaplan::recorder::PlanStore>(db);
    Error err = g_running->store->CreateTables();
    if (err.failed()) log::Warn("[main] CreateTables failed, ", err);

    auto pool = svc::database::ConnectRedis(cfg.RegisterCenter.Host, cfg.RegisterCenter.Port, cfg.RegisterCenter.Password);
    g_running->scheduler =
        std::make_unique<rotaplan::recorder::RecordPlanScheduler>(g_running->store.get(), pool, cfg.APIService.LanAddr);
    g_running->scheduler->SetExitCallback([] { kill(getpid(), SIGTERM); });
    g_running->api = std::make_unique<rotaplan::api::Api>(g_running->store.get(), g_running->scheduler.get());
    rotaplan::api::Api *api = g_running->api.get();

    svc::mq::ConsumerOptions co;
    co.exchange = "paas.archivist.exchange";
    co.routingKeys = {"splice.recording"};
    // One queue per instance and run, so every instance sees every status.
    co.queue = "paas.rotaplan.queue." + cfg.APIService.LanAddr;
    co.handlers = static_cast<int>(cfg.MsgHandlersMax);
    err = g_running->consumer.Start(svc::mq::BuildAmqpURI(cfg.Rabbitmq.UserName, cfg.Rabbitmq.Password,
                                                          cfg.Rabbitmq.Host, cfg.Rabbitmq.Port),
                                    co, [api](const std::string &body) { return api->handleSpliceRecordingMqMessage(body); });
    if (err.failed()) log::Fatal("connect to paas mq failed, ", err);

    g_running->scheduler->Start();
    log::Infof("%s success", "[recorder]Start");
    err = api->Start(cfg.APIService.ListeningIP, static_cast<int>(cfg.APIService.ListeningPort));
    if (err.failed()) log::Fatal("http server failed, ", err);
    log::Info("API service started successfully");
    log::Plain("API service started successfully");
}

void exit_service(int sig)
{
    log::Info("Got signal: ", strsignal(sig));
    if (g_running) g_running->scheduler->Stop();
    log::Infof("%s success", "[recorder]Stop");
    log::Info("Exit...");
    log::Flush();
    fflush(stdout);
    _exit(0);
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    svc::shell::ServiceDescription d;
    d.name = cfgns::kServiceWord;
    d.argsFailed = {"check args failed, "};
    d.versionShown = {svc::Sprintf("version: %s-%s", cfgns::kVersion, cfgns::kBuild), svc::shell::Via::kStdout};
    d.StartLine = [](const std::string &start) {
        return svc::Sprintf("Service Version %s-%s, Starttime %s", cfgns::kVersion, cfgns::kBuild, start.c_str());
    };
    d.LoadConfigFromLocal = cfgns::LoadConfigFromLocal;
    d.localFailed = {"LoadConfigFromLocal faild, "};
    d.localLoaded = {};
    d.InitLogger = [] {
        const cfgns::ServiceConfig &cfg = cfgns::GetConfig();
        return log::Init(static_cast<int>(cfg.Log.Level), cfg.Log.Path, true, log::kDefaultMaxFileSize, "rotaplan",
                         static_cast<int>(cfg.Log.KeepFiles));
    };
    d.loggerFailed = {"init logger failed, "};
    d.StartConfigMonitor = cfgns::StartConfigMonitor;
    d.CentreMode = [] { return !cfgns::GetConfig().Local(); };
    d.LoadConfigFromApollo = cfgns::LoadConfigFromApollo;
    d.centreFailed = {"LoadConfigFromApollo faild, ", svc::shell::Via::kLevelled};
    d.centreLoaded = {};
    d.profiling = false;
    d.Start = start;
    d.Exit = exit_service;
    return svc::shell::Run(d, argc, argv);
}
