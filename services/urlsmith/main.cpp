// urlsmith: the play-URL scheduling service.
//
//   urlsmith -c ./config.yaml      (urlsmith -v prints the version)
//
// Start-up, in order: the argument check, the start line, "-c", the YAML
// file (local mode: secrets opened by the key agent), the levelled logger,
// the configuration monitor, the configuration centre unless the file says
// exactly "local", then the service's parts (service::Start) with the HTTP
// API last; then the process waits for SIGINT or SIGTERM, writes "Exit...",
// flushes the log and ends with status 0.  Start-up failures end it with
// status 1.
//
// Thread: main runs the start-up and then only waits; everything else runs
// on threads of its own.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "log/log.h"
#include "shell/shell.h"
#include "urlsmith/config/config.h"
#include "urlsmith/service/service.h"

namespace slog = svc::log;

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::string(argv[1]) == "-v") {
        slog::Plainf("version: %s", urlsmith::config::kVersion);
        return 0;
    }
    if (argc < 2) slog::PlainFatal("check args failed, invalid params");
    const std::string start = svc::shell::FormatStartTime(time(nullptr));
    slog::Plainf("Service Version %s, Starttime %s", urlsmith::config::kVersion, start.c_str());
    const std::string path = svc::shell::ParseConfigFlag(argc, argv);

    svc::Error err = urlsmith::config::LoadConfigFromLocal(path);
    if (err.failed()) slog::PlainFatal("load local config faild,", err);
    urlsmith::config::ServiceConfig &cfg = urlsmith::config::GetConfig();
    err = slog::Init(static_cast<int>(cfg.Log.Level), cfg.Log.Path, true, slog::kDefaultMaxFileSize, "urlsmith",
                     static_cast<int>(cfg.Log.KeepFiles));
    if (err.failed()) slog::PlainFatal("init logger failed,", err);
    urlsmith::config::StartConfigMonitor(path);
    if (!cfg.IsExactlyLocal()) {
        err = urlsmith::config::LoadConfigFromApollo();
        if (err.failed()) slog::PlainFatal("load apollo config faild", err);
    }
    slog::Infof("Service Version %s, Starttime %s", urlsmith::config::kVersion, start.c_str());

    urlsmith::service::Start();

    svc::shell::waitExit();
    slog::Plain("Exit...");
    slog::Flush();
    fflush(stdout);
    fflush(stderr);
    // Background tasks (announcements, disconnect orders) may still run:
    // nothing is drained, and ending without static destruction keeps them
    // from touching torn-down state.
    _exit(0);
}
