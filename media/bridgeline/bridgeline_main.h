// bridgeline's process entry, a program of the media servers' shell
// (base/media_program.h): the command line, the process set-up, the start
// of every long-lived component in its fixed order, and the wait that
// follows the configuration file's log level and the process's signals.
//
// Signals: SIGUSR1 re-reads the file at once (as the five-second reload
// does); SIGUSR2 and SIGTERM (and SIGINT) stop the components and end the
// process with status 0.  The signals are blocked in every thread and taken
// by the main thread's wait, so no handler runs on another thread.
//
// Threads: everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridgeline_config.h"

namespace Brakmont {

// "BRIDGELINE v<major>.<minor>.<patch>.<date>".
extern const char *const BRIDGELINE_VERSION;

// The device-management routes the sources call.
extern const char *const UNITDESK_SEND_CMD_ROUTE;
extern const char *const UNITDESK_QUERY_SOURCE_ROUTE;

struct CommandLine {
    bool usage = false;    // nothing given, or "-c" without a path
    bool version = false;  // "-v"
    std::string config;    // the last "-c" path
};
CommandLine ParseCommandLine(int argc, const char *const *argv);
// "version: <version> build at:<date> <time>".
std::string VersionLine();

// "trace" 0, "debug" 1, "info" 2, "warn" 3, "error" 4, "fatal" 5 (exact
// words); -1 for anything else (with a message on standard output).
int ParseLogLevel(const std::string &text);
// The media framework logger's level for one of those numbers.
int FrameworkLogLevel(int level);

// One (address, port) per distinct non-empty piece of each entry's
// comma-separated listen_addr, entries in order.
void BuildListenerLists(const std::vector<ServerAddrCfg> &servers, std::vector<std::string> &addrs,
                        std::vector<uint16_t> &ports);

// Sets the level (0 trace .. 5 fatal) of both loggers of the process.
void ApplyLogLevel(int level);
// One pass of the reload: re-reads the file and applies a changed level.
// `level` is the level in force, updated.  0 file read, -1 not readable.
int ReloadLogLevel(OvqConfig &cfg, int &level);

// The whole program; returns the exit status.
int BridgelineMain(int argc, char **argv);

}  // namespace Brakmont
