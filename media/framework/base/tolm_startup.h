// The start-up steps every media server's main runs alike: reading the
// command line ("-c <config file>", "-v"), the usage and version texts, the
// SIGUSR1/SIGUSR2 hook-up, and the live switch of the log level that the
// servers' log-level threads apply every five seconds.
//
// Thread: the main thread (the log-level switch: the server's log thread).
#pragma once

#include <string>

// Reads the command line.  Returns false when the program must end now with
// `exit_code`: the usage text was printed (no arguments: 0; "-c" without a
// path: 1) or "-v" printed "version:<app_version> build at:<date>:<time>"
// (0).  Otherwise fills `config_file` ("-c", the last one wins), prints
// "config file :<path>" and returns true.
bool tolm_startup_command_line(int argc, char **argv, std::string &app_version, const char *build_suffix,
                               std::string &config_file, int &exit_code);

// " build at:<date>:<time>" of the calling program's build (a macro so that
// the date is the main's, not the framework's).
#define TOLM_BUILD_SUFFIX (" build at:" __DATE__ ":" __TIME__)

// Catches SIGUSR1 and SIGUSR2 with `handler` (restarting interrupted calls).
void tolm_install_user_signals(void (*handler)(int));

// Applies a new console log level read from the configuration: the switch
// line is written at debug level (at info level with `as_info`), so that it
// always shows, then the new level is set.
void tolm_switch_log_level(int level, bool as_info = false);
