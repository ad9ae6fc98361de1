// alertdesk: the alarm service.
//
//   alertdesk [-c ./config.yaml] [logger options]
//
// Start-up through the control-service shell, in order: the version line,
// the command line, the YAML file ("local": its encrypted fields opened by
// the key agent), the logger, the configuration monitor, the configuration centre (unless "local"), MySQL,
// the interval caches (local) or the metric pushers (centre), the MQ
// publisher, the HTTP API; then the process waits for SIGINT or SIGTERM.
// Start-up failures end the process with a fatal line.
//
// Thread: main runs the start-up and then only waits; everything else runs
// on threads of its own.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "alertdesk/config/config.h"
#include "alertdesk/mq/alarm_publisher.h"
#include "alertdesk/service/api.h"
#include "alertdesk/service/caches.h"
#include "alertdesk/service/metrics.h"
#include "alertdesk/service/store.h"
#include "database/mysql.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "shell/shell.h"

namespace {

namespace log = svc::log;
using svc::Error;
namespace cfgns = alertdesk::config;

const char *kUsage =
    "Usage of alertdesk:\n"
    "  -c string\n"
    "    \tconfig file path (default \"./config.yaml\")\n"
    "  -alsologtostderr, -dailyRolling, -log_backtrace_at value, -log_dir string,\n"
    "  -logtostderr, -stderrthreshold value, -v value, -vmodule value\n"
    "    \tlogger options\n";

[[noreturn]] void usage(const std::string &problem)
{
    if (!problem.empty()) fprintf(stderr, "%s\n", problem.c_str());
    fputs(kUsage, stderr);
    exit(2);
}

// "-c" and the logger's own options (accepted; the levelled logger takes
// its level from the file); anything else prints the usage.
std::string parseCommandLine(int argc, char **argv)
{
    static const char *kBoolFlags[] = {"logtostderr", "alsologtostderr", "dailyRolling"};
    static const char *kValueFlags[] = {"v", "stderrthreshold", "vmodule", "log_backtrace_at", "log_dir"};
    std::string path = "./config.yaml";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() < 2 || a[0] != '-') usage("flag provided but not defined: " + a);
        std::string name = a.substr(a[1] == '-' ? 2 : 1), value;
        const size_t eq = name.find('=');
        const bool inline_value = eq != std::string::npos;
        if (inline_value) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "h" || name == "help") usage("");
        bool known = false;
        for (const char *b : kBoolFlags) known = known || name == b;
        if (known) continue;
        bool takes = name == "c";
        for (const char *v : kValueFlags) takes = takes || name == v;
        if (!takes) usage("flag provided but not defined: -" + name);
        if (!inline_value) {
            if (i + 1 >= argc) usage("flag needs an argument: -" + name);
            value = argv[++i];
        }
        if (name == "c") path = value;
    }
    return path;
}

// What runs between the start and the stop signal; the process ends
// without taking it down.
struct Running {
    std::unique_ptr<alertdesk::service::Store> store;
    std::unique_ptr<alertdesk::service::AlarmCaches> caches;
    alertdesk::mq::AlarmPublisher publisher;
    std::unique_ptr<alertdesk::service::Api> api;
};
Running *g_running = nullptr;

void start()
{
    cfgns::ServiceConfig &cfg = cfgns::GetConfig();
    g_running = new Running();
    std::shared_ptr<svc::database::MysqlDB> db;
    {
        std::shared_lock<std::shared_mutex> g(cfg.lock);
        db = svc::database::ConnectMysql(cfg.Database.UserName, cfg.Database.Password, cfg.Database.Host,
                                         cfg.Database.Port, cfg.Database.Name,
                                         static_cast<int>(cfg.Database.MaxConnections));
    }
    log::Plain("connectDatabase success");
    g_running->store = std::make_unique<alertdesk::service::Store>(db);
    alertdesk::service::Store *store = g_running->store.get();
    // Tables a fresh database lacks; a user without the right to create them
    // works on the ones the operator made.
    Error err = store->CreateTables();
    if (err.failed()) log::Warn("[main] CreateTables failed, ", err);
    if (cfg.Local()) {
        g_running->caches = std::make_unique<alertdesk::service::AlarmCaches>(store);
        g_running->caches->Start();
    } else {
        const std::string ip = cfg.Snapshot().ListeningIP;
        alertdesk::service::AlarmsReceived().start(ip);
        alertdesk::service::DatabaseFailures().start(ip);
    }

    err = g_running->publisher.Start(cfgns::BrokerURI(cfg.Rabbitmq));
    if (err.failed()) log::Fatal("connect to mq failed, ", err);

    g_running->api = std::make_unique<alertdesk::service::Api>(store, &g_running->publisher, g_running->caches.get(),
                                                               cfg.Local());
    err = g_running->api->Start(cfg.APIService.ListeningIP, static_cast<int>(cfg.APIService.ListeningPort),
                                cfg.APIService.CertPath, cfg.APIService.KeyPath, cfg.APIService.KeyPassword);
    if (err.failed()) log::Fatal("http server failed, ", err);
    log::Plain("API service started successfully");
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    svc::shell::ServiceDescription d;
    d.name = cfgns::kServiceWord;
    d.checkArgs = false;
    d.StartLine = [](const std::string &start) {
        return svc::Sprintf("Service Version %s, Starttime %s", cfgns::kVersion, start.c_str());
    };
    d.ParseCommandLine = parseCommandLine;
    d.LoadConfigFromLocal = cfgns::LoadConfigFromLocal;
    d.localFailed = {"load config faild, "};
    d.InitLogger = [] {
        const cfgns::ServiceConfig &cfg = cfgns::GetConfig();
        return log::Init(static_cast<int>(cfg.Log.Level), cfg.Log.Path, true, 104857600, "alertdesk",
                         static_cast<int>(cfg.Log.KeepFiles));
    };
    d.loggerFailed = {"init logger failed, "};
    d.StartConfigMonitor = cfgns::StartConfigMonitor;
    d.CentreMode = [] { return !cfgns::GetConfig().Local(); };
    d.LoadConfigFromApollo = cfgns::LoadConfigFromApollo;
    d.centreFailed = {"load config from apollo faild, ", svc::shell::Via::kLevelled};
    d.profiling = false;
    d.Start = start;
    d.Exit = [](int sig) {
        log::Info("Got signal: ", strsignal(sig));
        log::Info("Exit...");
        log::Flush();
        fflush(stdout);
        _exit(0);
    };
    return svc::shell::Run(d, argc, argv);
}
