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
// A service whose start-up has words and steps of its own (its own version
// and start lines, its own configuration record, logger set-up, monitor and
// end) states them in the description's hooks; an empty hook is the shell's
// own step.  The pieces are public so that a service with its own start-up
// order (the key agent) can use them one by one.
//
// Threads: everything here runs on the main thread; the service's tasks run
// on threads of their own.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "utils/error.h"

namespace svc::shell {

// Where a line the shell writes for a service goes.
enum class Via {
    kPlain,     // the plain logger (standard error, date and time prefix)
    kLevelled,  // the levelled logger (for a failure: its fatal line and status)
    kStderr,    // standard error as it is (for a failure: then status 1)
    kStdout,    // standard output as it is
};

// A line of the start-up; an empty text writes nothing.  A failure line is
// followed by a blank and the error's text.
struct Line {
    std::string text;
    Via via = Via::kPlain;
};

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
    // configuration monitor's hooks), or states those steps through the
    // hooks below.  Empty: config::LoadConfigFromLocal.
    std::function<Error(const std::string &path)> LoadConfigFromLocal;

    // ---- a start-up of the service's own words and steps ----
    // The argument check ("-v", and no argument at all ends the start).
    // false: neither; "-v" is then an unknown option and a start without
    // arguments reads ./config.yaml.
    bool checkArgs = true;
    Line argsFailed{"check args failed,"};
    // What "-v" prints; empty text: "version: <version>(baseline-<baseline>)".
    Line versionShown;
    // The start line from the start time, written on `startLineVia` before
    // the options are read and in the levelled logger once the
    // configuration is complete; empty: "Service Version
    // <baseline>-<version>, Starttime <time>".
    std::function<std::string(const std::string &start)> StartLine;
    Via startLineVia = Via::kPlain;
    // The start line once more on `startLineVia` when Start has returned.
    bool startLineAfterStart = false;
    // The command line, giving the configuration file's path; empty:
    // ParseConfigFlag.
    std::function<std::string(int argc, char **argv)> ParseCommandLine;
    Line localFailed{"LoadConfigFromLocal faild,"};
    Line localLoaded{"LoadConfigFromLocal success"};
    // The levelled logger set up from the service's own record; empty: the
    // framework record's `log`, files of 104857600 bytes.
    std::function<Error()> InitLogger;
    Line loggerFailed{"init logger failed,"};
    // The configuration monitor on the "-c" file; empty: the framework's.
    std::function<void(const std::string &path)> StartConfigMonitor;
    // The monitor started after the configuration centre, not before.
    bool monitorAfterCentre = false;
    // Whether the configuration centre is read; empty: the framework
    // record's `configuration_center` is not "local".
    std::function<bool()> CentreMode;
    Line centreFailed{"LoadConfigFromApollo faild,"};
    Line centreLoaded{"LoadConfigFromApollo success"};
    // The profiling server when the framework record's `trace_port` > 0;
    // false: the service has none.
    bool profiling = true;
    // The service's own end once the stop signal came, in place of Stop and
    // the shell's "Exit..." lines: it writes its own lines and ends the
    // process, or returns and Run returns 0.
    std::function<void(int signal)> Exit;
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
