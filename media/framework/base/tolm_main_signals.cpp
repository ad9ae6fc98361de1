#include "base/tolm_main_signals.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/tolm_log.h"
#include "base/tolm_startup.h"
#include "base/tolm_thread.h"
#include "base/tolm_time.h"
#include "config/tolm_config.h"
#include "net/tolm_server.h"

namespace {

std::atomic<TolmServer *> g_main_server{nullptr};
std::atomic<bool> g_reload_requested{false};
std::atomic<bool> g_stop_requested{false};
std::atomic<TolmConfig *> g_main_config{nullptr};
std::atomic<bool> g_full_reload{true};
std::atomic<bool> g_switch_as_info{true};

void write_stdout(const char *text)
{
    // write(2) is async-signal-safe; stdio is not.
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, text, len);
        if (n <= 0) return;
        text += n;
        len -= (size_t)n;
    }
}

void apply_reload(TolmConfig *cfg)
{
    if (cfg->reload_config() != 0) return;  // the previous configuration stays
    std::string path;
    int level = 1, mode = 1, size = 0;
    cfg->get_log_param(path, level, mode, size);
    g_tolm_log->set_log_level(level);
    TOLM_LOG_INFO(0, "config reloaded, log level:%d", level);
}

}  // namespace

void tolm_main_signal_handler(int sig)
{
    if (sig == SIGUSR1) {
        write_stdout("reload config\n");
        g_reload_requested.store(true);
    } else if (sig == SIGUSR2) {
        write_stdout("close the process\n");
        g_stop_requested.store(true);
        TolmServer *server = g_main_server.load();
        if (server) server->set_stop();
    }
}

void tolm_main_set_server(TolmServer *server)
{
    g_main_server.store(server);
    if (server && g_stop_requested.load()) server->set_stop();
}

TolmServer *tolm_main_server() { return g_main_server.load(); }

void tolm_main_set_config(TolmConfig *config, bool sigusr1_reloads_file, bool switch_as_info)
{
    g_full_reload.store(sigusr1_reloads_file);
    g_switch_as_info.store(switch_as_info);
    g_main_config.store(config);
}

void *tolm_main_log_update(void *)
{
    uint64_t period_start = TolmTime::now().to_millsecond();
    for (;;) {
        TolmServer *server = g_main_server.load();
        if (!server || server->is_stop()) break;
        TolmConfig *cfg = g_main_config.load();
        if (!cfg) break;
        bool asked = g_reload_requested.exchange(false);
        if (asked && g_full_reload.load()) apply_reload(cfg);
        uint64_t now = TolmTime::now().to_millsecond();
        // A SIGUSR1 that only re-reads the level does so at once.
        if (now - period_start > 4999 || (asked && !g_full_reload.load())) {
            int level = cfg->log_level_changed();
            if (level >= 0) tolm_switch_log_level(level, g_switch_as_info.load());
            period_start = now;
        }
        TolmThread::thread_sleep(100);
    }
    return nullptr;
}
