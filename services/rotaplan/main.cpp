// rotaplan: the record-plan service.
//
//   rotaplan -c ./config.yaml      (rotaplan -v prints the version)
//
// Start-up, in order: the argument check, the YAML file ("local": its
// encrypted fields opened by the key agent), the logger and the
// configuration monitor, the configuration centre (unless "local"), MySQL,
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
}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    svc::shell::SubscribeStopSignals();
    if (argc < 2) log::PlainFatal("check args failed, ", "invalid params");
    if (std::string(argv[1]) == "-v") {
        printf("version: %s-%s\n", cfgns::kVersion, cfgns::kBuild);
        return 0;
    }
    const std::string start = svc::shell::FormatStartTime(time(nullptr));
    log::Plainf("Service Version %s-%s, Starttime %s", cfgns::kVersion, cfgns::kBuild, start.c_str());
    const std::string path = svc::shell::ParseConfigFlag(argc, argv);
    svc::http_client::SetIssuer(cfgns::kServiceWord);

    Error err = cfgns::LoadConfigFromLocal(path);
    if (err.failed()) log::PlainFatal("LoadConfigFromLocal faild, ", err);
    cfgns::ServiceConfig &cfg = cfgns::GetConfig();
    err = log::Init(static_cast<int>(cfg.Log.Level), cfg.Log.Path, true, log::kDefaultMaxFileSize, "rotaplan",
                    static_cast<int>(cfg.Log.KeepFiles));
    if (err.failed()) log::PlainFatal("init logger failed, ", err);
    cfgns::StartConfigMonitor(path);
    if (!cfg.Local()) {
        err = cfgns::LoadConfigFromApollo();
        if (err.failed()) log::Fatal("LoadConfigFromApollo faild, ", err);
    }
    log::Infof("Service Version %s-%s, Starttime %s", cfgns::kVersion, cfgns::kBuild, start.c_str());

    auto db = svc::database::ConnectMysql(cfg.Database.UserName, cfg.Database.Password, cfg.Database.Host,
                                          cfg.Database.Port, cfg.DatabaseName, static_cast<int>(cfg.MaxConnections));
    rotaplan::recorder::PlanStore store(db);
    err = store.CreateTables();
    if (err.failed()) log::Warn("[main] CreateTables failed, ", err);

    auto pool = svc::database::ConnectRedis(cfg.RegisterCenter.Host, cfg.RegisterCenter.Port, cfg.RegisterCenter.Password);
    rotaplan::recorder::RecordPlanScheduler scheduler(&store, pool, cfg.APIService.LanAddr);
    scheduler.SetExitCallback([] { kill(getpid(), SIGTERM); });
    rotaplan::api::Api api(&store, &scheduler);

    svc::mq::MqConsumer consumer;
    svc::mq::ConsumerOptions co;
    co.exchange = "paas.archivist.exchange";
    co.routingKeys = {"splice.recording"};
    // One queue per instance and run, so every instance sees every status.
    co.queue = "paas.rotaplan.queue." + cfg.APIService.LanAddr;
    co.handlers = static_cast<int>(cfg.MsgHandlersMax);
    err = consumer.Start(svc::mq::BuildAmqpURI(cfg.Rabbitmq.UserName, cfg.Rabbitmq.Password, cfg.Rabbitmq.Host,
                                               cfg.Rabbitmq.Port),
                         co, [&api](const std::string &body) { return api.handleSpliceRecordingMqMessage(body); });
    if (err.failed()) log::Fatal("connect to paas mq failed, ", err);

    scheduler.Start();
    log::Infof("%s success", "[recorder]Start");
    err = api.Start(cfg.APIService.ListeningIP, static_cast<int>(cfg.APIService.ListeningPort));
    if (err.failed()) log::Fatal("http server failed, ", err);
    log::Info("API service started successfully");
    log::Plain("API service started successfully");

    int sig = svc::shell::waitExit();
    log::Info("Got signal: ", strsignal(sig));
    scheduler.Stop();
    log::Infof("%s success", "[recorder]Stop");
    log::Info("Exit...");
    log::Flush();
    fflush(stdout);
    _exit(0);
}
