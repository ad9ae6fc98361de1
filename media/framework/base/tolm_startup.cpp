#include "base/tolm_startup.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "base/tolm_log.h"

bool tolm_startup_command_line(int argc, char **argv, std::string &app_version, const char *build_suffix,
                               std::string &config_file, int &exit_code)
{
    bool get_version = false;
    bool ok = argc >= 2;
    bool path_missing = false;
    for (int i = 1; ok && i < argc; i++) {
        if (strcmp(argv[i], "-c") == 0) {
            if (i + 1 >= argc) {
                // "-c" without a path: refuse rather than start without a file.
                path_missing = true;
                ok = false;
                break;
            }
            config_file = argv[i + 1];
        } else if (strcmp(argv[i], "-v") == 0) {
            get_version = true;
        }
    }
    if (!ok) {
        printf("Param error\n\t-c xxxxxx config file path\n\t-v        get the exe version\n");
        exit_code = path_missing ? 1 : 0;
        return false;
    }
    if (get_version) {
        app_version += build_suffix ? build_suffix : "";
        printf("version:%s\n", app_version.c_str());
        exit_code = 0;
        return false;
    }
    printf("config file :%s\n", config_file.c_str());
    fflush(stdout);
    exit_code = 0;
    return true;
}

void tolm_install_user_signals(void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
}

void tolm_switch_log_level(int level, bool as_info)
{
    int old_level = g_tolm_log->get_log_level();
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_DEBUG);
    if (as_info)
        TOLM_LOG_INFO(0, "Console log level switch from %d to %d", old_level, level);
    else
        TOLM_LOG_DEBUG(0, "Console log level switch from %d to %d", old_level, level);
    g_tolm_log->set_log_level(level);
}
