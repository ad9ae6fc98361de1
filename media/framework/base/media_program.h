// The one program shell of the media servers: what every server's main does
// the same way, with what differs handed in as a MediaProgram.
//
//   1. the command line ("-c <file>", "-v"; tolm_startup_command_line);
//   2. the configuration file (the server's own TolmConfig variant), and
//      becoming a daemon when the file says so;
//   3. the signals (SIGUSR1 reload, SIGUSR2 stop; base/tolm_main_signals.h)
//      and the logger from the file's log section;
//   4. the configuration centre's overlay (the media servers' centre client
//      with the server's namespace list) and the secrets opened through the
//      key agent;
//   5. the program's own services (`prepare`, when it has any);
//   6. the server itself (`serve`): it builds the server, opens its
//      listeners and calls MediaShell::run, which runs the loop with the
//      log-level thread beside it; the readiness signal is given by the
//      server loop once it serves (TolmServer::run).
//
// A program whose start differs in a step hands in that step as a function
// (its own command line, settings file, loggers, overlay, services) and the
// shell keeps the order and the exit status of each failure.  A program
// whose server loop runs on a thread of its own gives a `wait`: the main
// thread then waits for a stop signal there (MediaShell::wait_for_stop),
// after the readiness signal with the ports the program names.
//
// A server's main is then
//
//     MediaProgram p;
//     p.version = "DASH v...";  p.build_suffix = TOLM_BUILD_SUFFIX;
//     static DashConfig *const config = new DashConfig();
//     p.config = config;  p.log_name = "qorv_dash";
//     p.serve = [](MediaShell &shell) { DashServer s(*config); ...; return shell.run(s); };
//     return tolm_run_media_program(argc, argv, p);
//
// Thread: the main thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

class TolmConfig;
class TolmServer;
struct MediaProgram;

// Runs a built server: the log-level thread, the loop, the stop.
class MediaShell {
public:
    explicit MediaShell(TolmConfig *config, const MediaProgram *program = nullptr)
        : m_config(config), m_program(program)
    {
    }
    TolmConfig *config() const { return m_config; }
    // Makes `server` the one the signals stop, starts the log-level thread,
    // calls `before_loop` (reporters, the "listening" line), runs the loop
    // until a stop, then stops the thread and the data-usage reporter.  0
    // when the loop ended normally, 1 when it failed.
    //
    // With the program's `wait`, the server's loop runs elsewhere: after
    // `before_loop` the readiness signal is given (the program's ports, or
    // the server's listeners), the main thread runs the wait, and the
    // server is told to stop when it returns (0, or 1 for a negative
    // result).  No log-level thread: the wait follows the level itself.
    int run(TolmServer &server, const std::function<void()> &before_loop = nullptr);

    // With UserSignals::Waited: waits on the calling thread until SIGUSR2,
    // SIGTERM or SIGINT comes and returns it; `on_period` runs every
    // `period_ms` and at once on SIGUSR1.
    static int wait_for_stop(int period_ms, const std::function<void()> &on_period);

private:
    TolmConfig *m_config;
    const MediaProgram *m_program;
};

struct MediaProgram {
    // "-v" prints it, with the main's build date (pass TOLM_BUILD_SUFFIX).
    std::string version;
    const char *build_suffix = "";
    TolmConfig *config = nullptr;
    // The logger's file-name part.
    const char *log_name = "tolm";
    // Also print the "log config" line on stdout.
    bool echo_log_config = false;
    // SIGPIPE ignored (a server writing to sockets without MSG_NOSIGNAL).
    bool ignore_sigpipe = false;
    // What SIGUSR1 and SIGUSR2 do: reload and stop (base/tolm_main_signals.h),
    // nothing (caught and dropped), or what they did before (not caught).
    // Waited: SIGUSR1, SIGUSR2, SIGTERM, SIGINT and SIGPIPE are blocked
    // before the first thread starts (every thread inherits it; writes to
    // closed sockets fail instead of ending the process) and the program's
    // `wait` takes the first four (MediaShell::wait_for_stop).
    enum class UserSignals { ReloadAndStop, Ignored, NotCaught, Waited };
    UserSignals user_signals = UserSignals::ReloadAndStop;
    // SIGUSR1 reloads the whole file (true) or only re-reads its log level.
    bool sigusr1_reloads_file = true;
    // The line of a live log-level switch is written at info level (else
    // at debug level).
    bool level_switch_as_info = true;

    // The logger's settings; empty: the configuration's get_log_param.  A
    // mode or size of 0 keeps the logger's own when `zero_keeps_logger`.
    std::function<void(std::string &path, int &level, int &mode, int &size)> log_param;
    bool zero_keeps_logger = false;
    // Log the "log config, ..." line.
    bool log_config_line = true;

    // Exit statuses: the file does not load, the daemon call fails, the
    // configuration centre's overlay fails.
    int load_failed_status = -1;
    int daemon_failed_status = -1;
    int centre_failed_status = -1;
    // Before anything else (resource limits, the time zone).
    std::function<void()> before_start;
    // After a failed load, with the load's result and the file's path (a
    // server's own message); its answer is the exit status.  Empty:
    // load_failed_status.
    std::function<int(int result, const std::string &path)> on_load_failed;
    // After the signals, before the logger is set up.
    std::function<void()> before_log;
    // After the logger, before the overlay (a version line).
    std::function<void()> before_centre;
    // After a failed overlay, before the exit (a server's own message).
    std::function<void()> on_centre_failed;
    // After the overlay (the version line, the players' TLS check).
    std::function<void()> after_centre;
    // Builds the server, opens its listeners and runs it through the shell;
    // its result is the exit status.
    std::function<int(MediaShell &shell)> serve;

    // The steps a program does its own way; empty: the shell's.  `config`
    // is needed only for the steps the program leaves to the shell.
    //
    // The command line: fills `config_file` and goes on (true), or the
    // start ends with `exit_code` (false), its texts printed.  Empty:
    // tolm_startup_command_line with `version`.
    std::function<bool(int argc, char **argv, std::string &config_file, int &exit_code)> command_line;
    // Reads the program's own settings file, with its own messages: 0, or
    // a failure that on_load_failed / load_failed_status turn into the exit
    // status.
    std::function<int(const std::string &path)> load;
    // Whether the settings just read ask for a daemon.
    std::function<bool()> daemon;
    // Sets up the program's own loggers: 0, or a failure that ends the
    // start with logger_failed_status.
    std::function<int()> logger;
    int logger_failed_status = -1;
    // The program's own configuration-centre overlay and secrets: 0, or a
    // failure (on_centre_failed, then centre_failed_status).  It writes its
    // own failure line.
    std::function<int()> centre;
    // After the overlay, before the server: the program's own services
    // (client libraries, pools): 0, or a failure that ends the start with
    // prepare_failed_status.
    std::function<int()> prepare;
    int prepare_failed_status = -1;
    // Replaces the server loop on the main thread (see MediaShell::run);
    // its result as the loop's.
    std::function<int(MediaShell &shell)> wait;
    // With `wait`: the ports the readiness signal names, when the server's
    // own listeners are not all the program serves.
    std::function<std::vector<std::pair<std::string, int>>()> ready_ports;
};

int tolm_run_media_program(int argc, char **argv, const MediaProgram &program);
