// The signal and log-level plumbing of a media server's main: SIGUSR1 asks
// for a reload of the configuration file, SIGUSR2 stops the server.  The
// signal handler only raises flags (and sets the server's stop flag, which
// is signal-safe); the log-level thread does the reload, so nothing unsafe
// runs inside the handler.  The same thread follows the log level of the
// file every five seconds.
//
// Thread: the handler runs on whatever thread takes the signal; the
// log-level thread is started by main once the server exists and ends when
// the server's stop flag is set.
#pragma once

class TolmConfig;
class TolmServer;

// SIGUSR1: "reload config"; SIGUSR2: "close the process" and the stop flag.
void tolm_main_signal_handler(int sig);
// The running server (null: none yet).  A stop asked for before it is set
// is applied as soon as it is.
void tolm_main_set_server(TolmServer *server);
TolmServer *tolm_main_server();
// The configuration the log-level thread reloads and follows (the program
// shell sets it before the thread starts), and whether SIGUSR1 reloads the
// whole file (else it only re-reads the log level at once), and whether the
// line of a level switch is written at info level (else at debug level).
void tolm_main_set_config(TolmConfig *config, bool sigusr1_reloads_file = true, bool switch_as_info = true);
// The log-level thread's body (argument unused): reloads on request, and
// applies a changed `log.level` of the file within about five seconds.
void *tolm_main_log_update(void *);
