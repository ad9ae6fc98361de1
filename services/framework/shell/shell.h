// The process shell every control service's main runs.
//
//     int main(int argc, char **argv) {
//         svc::shell::ServiceDescription d;
//         d.name = "archivist"; d.version = "1.0.2.20240531"; d.baseline = "1.0.22.20220810";
//         d.Start = [] { ... }; d.Stop = [] { ... };
//         d.LoadConfigFromApollo = svc::config::LoadConfigFromApollo;
//         return svc::shell::Run(d, argc, argv);
//     }
//
// Run: argument check ("-v" as the first argument prints the version and
// ends with 0; no argument at all ends with 1), the version line, "-c"
// (default "./config.yaml"), the local YAML file, the levelled logger
// (daily files, 104857600 bytes each), the configuration monitor, the
// configuration centre unless the file says "local", the profiling server
// when `trace_port` > 0, the service's Start, the wait for SIGINT or
// SIGTERM, the service's Stop, "Exit..." and status 0.  Start-up failures
// end the process with status 1 through the plain logger.
//
// The pieces are public so that a service with its own start-up order (the
// key agent) can use them one by one.
//
// Threads: everything here runs on the main thread; the service's tasks run
// on threads of their own.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "utils/error.h"

namespace svc::shell {

struct ServiceDescription {
    std::string name;      // the service word ("archivist"): token issuer
    std::string version;   // the service's own version
    std::string baseline;  // the framework baseline it was built on
    // Opens the service's connections, starts its tasks and its HTTP API
    // last, and returns once everything runs.  It ends the process itself
    // (log::PlainFatal or log::Fatal) on failures it cannot run without.
    std::function<void()> Start;
    // The reverse of Start; returns when the service's tasks have ended.
    std::function<void()> Stop;
    // The centre-mode loader (config::LoadConfigFromApollo).
    std::function<Error()> LoadConfigFromApollo;
    // A service with a configuration record of its own loads the "-c" file
    // here instead of into the framework's record (the "local" completion
    // included), and copies into the framework's record what the shell
    // reads: `log`, `configuration_center`, `trace_port` (and sets the
    // configuration monitor's hooks).  Empty: config::LoadConfigFromLocal.
    std::function<Error(const std::string &path)> LoadConfigFromLocal;
};

int Run(const ServiceDescription &d, int argc, char **argv);

// "invalid params" without arguments; "-v" as the first argument prints
// "version: %s(baseline-%s)" and ends the process with status 0.
Error checkArgs(int argc, char **argv, const std::string &version, const std::string &baseline);

// The "-c" option ("-c path", "-c=path", "--c path"); default
// "./config.yaml".  "-h" prints the usage and ends with 0; an unknown option
// or a missing value prints the problem and the usage and ends with 2.
std::string ParseConfigFlag(int argc, char **argv);

// Subscribes to SIGINT and SIGTERM (once per process), gives the readiness
// signal (ready/ready_signal.h; the service's start-up is over when it
// waits here), blocks until one arrives, logs "Got signal: <description>" in the levelled and the plain
// logger and returns the signal.  Later SIGINT/SIGTERM are ignored.
int waitExit();
// Subscribes without waiting (so that a signal during start-up is kept for
// the next waitExit instead of ending the process).
void SubscribeStopSignals();

// "YYYY-MM-DD hh:mm:ss" in local time.
std::string FormatStartTime(time_t t);

}  // namespace svc::shell
