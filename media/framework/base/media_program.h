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
//   5. the server itself (`serve`): it builds the server, opens its
//      listeners and calls MediaShell::run, which runs the loop with the
//      log-level thread beside it; the readiness signal is given by the
//      server loop once it serves (TolmServer::run).
//
// A server's main is then
//
//     MediaProgram p;
//     p.version = "DASH v...";  p.build_suffix = TOLM_BUILD_SUFFIX;
//     p.config = get_dash_config();  p.log_name = "qorv_dash";
//     p.serve = [](MediaShell &shell) { DashServer s; ...; return shell.run(s); };
//     return tolm_run_media_program(argc, argv, p);
//
// Thread: the main thread.
#pragma once

#include <functional>
#include <string>

class TolmConfig;
class TolmServer;

// Runs a built server: the log-level thread, the loop, the stop.
class MediaShell {
public:
    explicit MediaShell(TolmConfig *config) : m_config(config) {}
    TolmConfig *config() const { return m_config; }
    // Makes `server` the one the signals stop, starts the log-level thread,
    // calls `before_loop` (reporters, the "listening" line), runs the loop
    // until a stop, then stops the thread and the data-usage reporter.  0
    // when the loop ended normally, 1 when it failed.
    int run(TolmServer &server, const std::function<void()> &before_loop = nullptr);

private:
    TolmConfig *m_config;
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
    // The protocol words of the playback-service requests and the data-usage
    // records (tolm_set_service_words); empty: the framework's.
    std::string service_issuer;
    std::string service_protocol;
    // SIGPIPE ignored (a server writing to sockets without MSG_NOSIGNAL).
    bool ignore_sigpipe = false;
    // What SIGUSR1 and SIGUSR2 do: reload and stop (base/tolm_main_signals.h),
    // nothing (caught and dropped), or what they did before (not caught).
    enum class UserSignals { ReloadAndStop, Ignored, NotCaught };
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
};

int tolm_run_media_program(int argc, char **argv, const MediaProgram &program);
