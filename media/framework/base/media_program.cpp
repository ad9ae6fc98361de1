#include "base/media_program.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/tolm_log.h"
#include "base/tolm_main_signals.h"
#include "base/tolm_startup.h"
#include "base/tolm_thread.h"
#include "config/tolm_config.h"
#include "net/tolm_connection.h"
#include "net/tolm_server.h"
#include "platform/ops_reporter.h"

namespace {

// SIGUSR1 and SIGUSR2 caught and dropped.
void ignore_signal(int) {}

}  // namespace

int MediaShell::run(TolmServer &server, const std::function<void()> &before_loop)
{
    tolm_main_set_server(&server);
    TolmThread log_thread;
    bool log_thread_started = log_thread.create(tolm_main_log_update, nullptr);
    if (before_loop) before_loop();
    int run_ret = server.run();
    // The log-level thread reads the server: let it finish before the server
    // goes away.
    server.set_stop();
    if (log_thread_started) log_thread.release();
    // Records still queued are kept in the backup file for the next run.
    OpsPlatformReporter::get_inst()->stop();
    tolm_main_set_server(nullptr);
    return run_ret < 0 ? 1 : 0;
}

int tolm_run_media_program(int argc, char **argv, const MediaProgram &p)
{
    if (p.before_start) p.before_start();
    int exit_code = 0;
    std::string version = p.version;
    std::string config_file;
    if (!tolm_startup_command_line(argc, argv, version, p.build_suffix, config_file, exit_code)) return exit_code;

    TolmConfig *cfg = p.config;
    int load = cfg->load_config(config_file);
    if (load != 0) return p.on_load_failed ? p.on_load_failed(load, config_file) : p.load_failed_status;
    if (cfg->get_system_deamom() && daemon(1, 0) != 0) return p.daemon_failed_status;

    if (p.ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
    tolm_main_set_config(cfg, p.sigusr1_reloads_file, p.level_switch_as_info);
    if (p.user_signals == MediaProgram::UserSignals::ReloadAndStop)
        tolm_install_user_signals(tolm_main_signal_handler);
    else if (p.user_signals == MediaProgram::UserSignals::Ignored)
        tolm_install_user_signals(ignore_signal);
    if (p.before_log) p.before_log();

    std::string log_path;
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
    g_tolm_log->set_log_path(log_path.c_str());
    g_tolm_log->set_log_level(log_level);
    if (log_mode != 0 || !p.zero_keeps_logger) g_tolm_log->set_log_mode(log_mode);
    if (log_size != 0 || !p.zero_keeps_logger) g_tolm_log->set_log_size(log_size);
    g_tolm_log->set_log_extra_name(p.log_name);
    if (p.log_config_line)
        TOLM_LOG_INFO(0, "log config, log_path:%s, log_level:%d, log_mode:%d, log_size:%d", log_path.c_str(),
                      log_level, log_mode, log_size);
    if (!p.service_issuer.empty()) tolm_set_service_words(p.service_issuer, p.service_protocol);
    if (p.before_centre) p.before_centre();

    // A configuration centre other than the local file is followed by the
    // media servers' centre client with the server's namespace list.
    if (!cfg->is_local()) cfg->ensure_centre_client();
    if (cfg->load_config_from_apollo() < 0) {
        TOLM_LOG_ERROR(0, "load_config_from_apollo error, exit!!!");
        if (p.on_centre_failed) p.on_centre_failed();
        return p.centre_failed_status;
    }
    if (p.after_centre) p.after_centre();

    MediaShell shell(cfg);
    return p.serve ? p.serve(shell) : 0;
}
