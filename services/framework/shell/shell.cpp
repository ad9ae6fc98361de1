#include "shell/shell.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "config/config_monitor.h"
#include "config/service_config.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "ready/ready_signal.h"
#include "utils/profiling.h"
#include "utils/time_format.h"

namespace svc::shell {

namespace {

int g_signal_pipe[2] = {-1, -1};
std::once_flag g_subscribe_once;

void on_stop_signal(int sig)
{
    int saved = errno;
    unsigned char b = (unsigned char)sig;
    ssize_t n = write(g_signal_pipe[1], &b, 1);  // non-blocking: a full pipe drops the byte
    (void)n;
    errno = saved;
}

std::string program_name(char **argv)
{
    if (argv == nullptr || argv[0] == nullptr) return "service";
    const char *slash = strrchr(argv[0], '/');
    return slash ? slash + 1 : argv[0];
}

void usage(const std::string &prog)
{
    fprintf(stderr, "Usage of %s:\n  -c string\n    \tconfig file path (default \"./config.yaml\")\n", prog.c_str());
}

void write_line(const Line &l)
{
    if (l.text.empty()) return;
    switch (l.via) {
    case Via::kPlain: log::PlainText(l.text); break;
    case Via::kLevelled: log::Info(l.text); break;
    case Via::kStderr: fprintf(stderr, "%s\n", l.text.c_str()); fflush(stderr); break;
    case Via::kStdout: fprintf(stdout, "%s\n", l.text.c_str()); fflush(stdout); break;
    }
}

[[noreturn]] void fail(const Line &l, const Error &err)
{
    switch (l.via) {
    case Via::kLevelled: log::Fatal(l.text, err);
    case Via::kStderr:
    case Via::kStdout:
        fprintf(l.via == Via::kStderr ? stderr : stdout, "%s %s\n", l.text.c_str(), err.c_str());
        log::Flush();
        exit(1);
    case Via::kPlain: break;
    }
    log::PlainFatal(l.text, err);
}

void check_args(const ServiceDescription &d, int argc, char **argv)
{
    if (!d.checkArgs) return;
    if (d.versionShown.text.empty()) {
        Error err = checkArgs(argc, argv, d.version, d.baseline);
        if (!err.ok()) fail(d.argsFailed, err);
        return;
    }
    if (argc >= 2 && strcmp(argv[1], "-v") == 0) {
        write_line(d.versionShown);
        fflush(stdout);
        fflush(stderr);
        exit(0);
    }
    if (argc < 2) fail(d.argsFailed, Error::New("invalid params"));
}

void start_monitor(const ServiceDescription &d, const std::string &path)
{
    if (d.StartConfigMonitor) d.StartConfigMonitor(path);
    else config::GetConfigMonitor().Start(path);
}

}  // namespace

Error checkArgs(int argc, char **argv, const std::string &version, const std::string &baseline)
{
    if (argc < 2) return Error::New("invalid params");
    if (strcmp(argv[1], "-v") == 0) {
        log::Plainf("version: %s(baseline-%s)\n", version.c_str(), baseline.c_str());
        fflush(stderr);
        exit(0);
    }
    return Error();
}

std::string ParseConfigFlag(int argc, char **argv)
{
    std::string path = "./config.yaml";
    std::string prog = program_name(argv);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
        if (a == "--") break;
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        std::string value;
        bool has_value = false;
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "h" || name == "help") {
            usage(prog);
            exit(0);
        }
        if (name != "c") {
            fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
            usage(prog);
            exit(2);
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                fprintf(stderr, "flag needs an argument: -c\n");
                usage(prog);
                exit(2);
            }
            value = argv[++i];
        }
        path = value;
    }
    return path;
}

void SubscribeStopSignals()
{
    std::call_once(g_subscribe_once, [] {
        if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
        fcntl(g_signal_pipe[1], F_SETFL, fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK);
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    });
}

int waitExit()
{
    SubscribeStopSignals();
    // Every service waits here once its start-up is over: the one
    // readiness signal of the system's servers.
    qorv::ready::signal_ready(program_invocation_short_name);
    unsigned char b = 0;
    for (;;) {
        ssize_t n = read(g_signal_pipe[0], &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            b = 0;
            break;
        }
    }
    int sig = b;
    const char *desc = sig > 0 ? strsignal(sig) : "unknown";
    log::Info("Got signal:", desc ? desc : "unknown");
    log::Plain("Got signal:", desc ? desc : "unknown");
    return sig;
}

std::string FormatStartTime(time_t t) { return utils::FormatLocalDateTime(t); }

int Run(const ServiceDescription &d, int argc, char **argv)
{
    // 1. Arguments.
    check_args(d, argc, argv);

    // Signals that come during start-up wait for waitExit.
    SubscribeStopSignals();
    if (!d.name.empty()) http_client::SetIssuer(d.name);

    // 2. Start time and version line.
    const std::string start = FormatStartTime(time(nullptr));
    const std::string start_line =
        d.StartLine ? d.StartLine(start)
                    : Sprintf("Service Version %s-%s, Starttime %s", d.baseline.c_str(), d.version.c_str(), start.c_str());
    write_line({start_line, d.startLineVia});

    // 3. Options.
    const std::string path = d.ParseCommandLine ? d.ParseCommandLine(argc, argv) : ParseConfigFlag(argc, argv);

    // 4. The local file (in "local" mode also the key agent's part).
    Error err = d.LoadConfigFromLocal ? d.LoadConfigFromLocal(path) : config::LoadConfigFromLocal(path);
    if (!err.ok()) fail(d.localFailed, err);
    write_line(d.localLoaded);

    // 5. The levelled logger.
    config::ServiceConfig &cfg = config::GetConfig();
    err = d.InitLogger ? d.InitLogger()
                       : log::Init((int)cfg.Log.Level, cfg.Log.Path, true, 104857600, "", (int)cfg.Log.KeepFiles);
    if (!err.ok()) fail(d.loggerFailed, err);

    // 6. The configuration monitor.
    if (!d.monitorAfterCentre) start_monitor(d, path);

    // 7. The configuration centre.
    const bool centre = d.CentreMode ? d.CentreMode() : cfg.ConfigurationCenter != "local";
    if (centre) {
        if (!d.LoadConfigFromApollo) fail(d.centreFailed, Error::New("this service has no configuration-centre client"));
        err = d.LoadConfigFromApollo();
        if (!err.ok()) fail(d.centreFailed, err);
        write_line(d.centreLoaded);
    }
    if (d.monitorAfterCentre) start_monitor(d, path);

    // 8. Version line in the log.
    log::Info(start_line);

    // 9. Profiling server.
    if (d.profiling && cfg.TracePort > 0) utils::StartGoTrace(cfg.APIService.LanAddr, (int)cfg.TracePort);

    // 10.-12. The service itself.
    if (d.Start) d.Start();
    if (d.startLineAfterStart) write_line({start_line, d.startLineVia});
    const int sig = waitExit();
    if (d.Exit) {
        d.Exit(sig);
        log::Flush();
        return 0;
    }
    if (d.Stop) d.Stop();

    // 13. Done.
    log::Info("Exit...");
    log::Plain("Exit...");
    log::Flush();
    return 0;
}

}  // namespace svc::shell
