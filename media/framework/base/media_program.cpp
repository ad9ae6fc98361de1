/*
 * Takes a media server from its command line to its exit status in a fixed order of steps.
 * tolm_run_media_program uses the function the MediaProgram supplies for a step, or else a default
 * built on its TolmConfig, and a failed step returns before later ones start. The last step hands
 * a MediaShell to `serve`, which calls back into MediaShell::run for the server's life and its
 * shutdown. Signals, the global logger and the registered server are process-wide state, so the
 * order of the steps matters.
 */
#include "base/media_program.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/tolm_log.h"
#include "base/tolm_main_signals.h"
#include "base/tolm_startup.h"
#include "base/tolm_thread.h"
#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "platform/ops_reporter.h"
#include "ready/ready_signal.h"

namespace {

// SIGUSR1 and SIGUSR2 caught and dropped.
void ignore_signal(int) {}

// The signals a program's wait takes.
sigset_t waited_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// A steady clock, so a change of the system time neither shortens nor stretches a wait.
int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void set_up_logger(const MediaProgram &p, TolmConfig *cfg)
{
    std::string log_path;
    // These values stand when the source of the settings leaves an argument untouched.
    int log_level = 1, log_mode = 1, log_size = 0;
    if (p.log_param)
        p.log_param(log_path, log_level, log_mode, log_size);
    else
        cfg->get_log_param(log_path, log_level, log_mode, log_size);
    if (p.echo_log_config) {
        printf("log config, log_path:%s, log_level:%d, log_mode:%d, log_size:%d\n", log_path.c_str(), log_level,
               log_mode, log_size);
        fflush(stdout);
    }
    // The settings go in before the first log call below, so that line is already written under
    // them.
    g_tolm_log->set_log_path(log_path.c_str());
    g_tolm_log->set_log_level(log_level);
    if (log_mode != 0 || !p.zero_keeps_logger) g_tolm_log->set_log_mode(log_mode);
    if (log_size != 0 || !p.zero_keeps_logger) g_tolm_log->set_log_size(log_size);
    g_tolm_log->set_log_extra_name(p.log_name);
    if (p.log_config_line)
        TOLM_LOG_INFO(0, "log config, log_path:%s, log_level:%d, log_mode:%d, log_size:%d", log_path.c_str(),
                      log_level, log_mode, log_size);
}

// The media servers' overlay: a configuration centre other than the local
// file is followed by their centre client with the server's namespace list.
int media_centre(TolmConfig *cfg)
{
    // The client must exist before the load that follows. The load runs for a local configuration
    // too, and only a negative result counts as a failure.
    if (!cfg->is_local()) cfg->ensure_centre_client();
    if (cfg->load_config_from_apollo() < 0) {
        TOLM_LOG_ERROR(0, "load_config_from_apollo error, exit!!!");
        return -1;
    }
    return 0;
}

}  // namespace

int MediaShell::run(TolmServer &server, const std::function<void()> &before_loop)
{
    // A MediaShell may be built without a program, hence the null test first.
    const bool own_wait = m_program && m_program->wait;
    tolm_main_set_server(&server);
    TolmThread log_thread;
    bool log_thread_started = !own_wait && log_thread.create(tolm_main_log_update, nullptr);
    if (before_loop) before_loop();
    int run_ret;
    if (own_wait) {
        if (m_program->ready_ports)
            qorv::ready::signal_ready(program_invocation_short_name, m_program->ready_ports());
        else
            server.signal_ready();
        run_ret = m_program->wait(*this);
    } else {
        run_ret = server.run();
    }
    // The log-level thread reads the server: let it finish before the server
    // goes away.
    server.set_stop();
    // release is called only for a thread that was really created; a failed create does not stop
    // the server.
    if (log_thread_started) log_thread.release();
    // Records still queued are kept in the backup file for the next run.
    OpsPlatformReporter::get_inst()->stop();
    // The server belongs to the caller and may be gone soon after the return, so the global
    // pointer is cleared last, once the log-level thread is done.
    tolm_main_set_server(nullptr);
    return run_ret < 0 ? 1 : 0;
}

// Needs the signals blocked beforehand and a period above zero: with 0 there is never time left,
// so sigtimedwait is not reached and no stop is seen.
int MediaShell::wait_for_stop(int period_ms, const std::function<void()> &on_period)
{
    sigset_t wait_set = waited_signals();
    int64_t deadline = steady_ms() + period_ms;
    for (;;) {
        int64_t left = deadline - steady_ms();
        int sig = 0;
        if (left > 0) {
            struct timespec ts;
            // 1500 ms left becomes 1 s and 500000000 ns.
            ts.tv_sec = left / 1000;
            ts.tv_nsec = (left % 1000) * 1000000L;
            sig = sigtimedwait(&wait_set, nullptr, &ts);
            if (sig < 0 && errno != EAGAIN && errno != EINTR) sig = 0;
        }
        if (sig == SIGUSR2 || sig == SIGTERM || sig == SIGINT) return sig;
        // `left` was taken before the wait, so a timeout goes round once more and the period runs
        // on that next pass.
        if (sig == SIGUSR1 || left <= 0) {
            if (on_period) on_period();
            // The new period counts from the end of on_period, so its running time is added, and
            // SIGUSR1 also restarts the count.
            deadline = steady_ms() + period_ms;
        }
    }
}

int tolm_run_media_program(int argc, char **argv, const MediaProgram &p)
{
    if (p.before_start) p.before_start();
    int exit_code = 0;
    std::string config_file;
    if (p.command_line) {
        if (!p.command_line(argc, argv, config_file, exit_code)) return exit_code;
    } else {
        std::string version = p.version;
        if (!tolm_startup_command_line(argc, argv, version, p.build_suffix, config_file, exit_code)) return exit_code;
    }

    // May be null when the program supplies the steps itself; it is dereferenced here only in the
    // defaults.
    TolmConfig *cfg = p.config;
    int load = p.load ? p.load(config_file) : cfg->load_config(config_file);
    if (load != 0) return p.on_load_failed ? p.on_load_failed(load, config_file) : p.load_failed_status;
    bool as_daemon = p.daemon ? p.daemon() : cfg->get_system_deamom();
    // The 1 keeps the working directory, so relative paths still resolve; the 0 sends standard
    // output to /dev/null. The call forks, and only the calling thread lives on in the child, so
    // it must come before any thread is started.
    if (as_daemon && daemon(1, 0) != 0) return p.daemon_failed_status;

    if (p.ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
    if (p.user_signals == MediaProgram::UserSignals::Waited) {
        sigset_t blocked = waited_signals();
        sigaddset(&blocked, SIGPIPE);
        if (pthread_sigmask(SIG_BLOCK, &blocked, nullptr) != 0) printf("block sigpipe error\n");
    } else {
        // The configuration is registered before the handlers, since a signal may arrive as soon
        // as they are installed.
        tolm_main_set_config(cfg, p.sigusr1_reloads_file, p.level_switch_as_info);
        if (p.user_signals == MediaProgram::UserSignals::ReloadAndStop)
            tolm_install_user_signals(tolm_main_signal_handler);
        else if (p.user_signals == MediaProgram::UserSignals::Ignored)
            tolm_install_user_signals(ignore_signal);
    }
    if (p.before_log) p.before_log();

    if (p.logger) {
        if (p.logger() != 0) return p.logger_failed_status;
    } else {
        set_up_logger(p, cfg);
    }
    if (p.before_centre) p.before_centre();

    // Comes after the logger, because media_centre reports its failure through it.
    if ((p.centre ? p.centre() : media_centre(cfg)) != 0) {
        if (p.on_centre_failed) p.on_centre_failed();
        return p.centre_failed_status;
    }
    if (p.after_centre) p.after_centre();
    if (p.prepare && p.prepare() != 0) return p.prepare_failed_status;

    MediaShell shell(cfg, &p);
    return p.serve ? p.serve(shell) : 0;
}
