// The pieces of extgate's start-up that need no service: the command line,
// the usage and version texts, the working directory, the resource limits
// and the two loggers' level.  The program (gateway/extgate/main.cpp)
// runs them in order and then assembles the services.
//
// Threads: the main thread, before the services start (ApplyLogLevel also
// from the "hotlog" thread).
#pragma once

#include <string>

namespace extgate {

struct CommandLine {
    enum Action {
        Usage,    // no argument, or "-h": the usage text, status 0
        Version,  // "-v": the version text and an empty line, status 0
        Start,    // start with `config` (empty when no option gave one)
        Invalid,  // an unknown option or "-c" without a path: status 1
    };
    Action action = Usage;
    std::string config;
};

// Option string "c:v::h::"; only the first option is looked at.
CommandLine ParseCommandLine(int argc, char **argv);

// "Usage:\n\t-c config path\n\t-v build date\n\t-h help\n\n".
const char *UsageText();
// The banner, " Version: ...", " BuildTime: <date> <time>" and
// " LaunchTime: <local time now>".
std::string GetServiceVersion();

// The working directory ("" when it cannot be read).
std::string WorkingDir();
// `path` as seen from `dir`: a relative path is put under `dir`; an
// absolute or empty one, or an empty `dir`, leaves it as it is.
std::string ResolvePath(const std::string &path, const std::string &dir);
// Makes the executable's directory the working directory; false (with
// "An error occurred at startup!" on standard output) when its path cannot
// be read.
bool gotoCurrentDir();
// Raises the open-file limit to 102400 (or the hard limit when it may not
// be raised).  Core files keep the limit they were given: a dump would hold
// the opened secrets in clear.
void raiseOpenFileLimit();

// The media framework logger's level for the in-house level number (0
// TRACE .. 5 FATAL).
int FrameworkLogLevel(int level);
// Sets both loggers of the process (the in-house one and the media
// framework's, which the key-agent client and the media server write to).
void ApplyLogLevel(int level);
// The process's one log file in `path`, named and rotated by the in-house
// logger ("<name>.log" gives "<name>-YYYYMMDD_N.log"; name "extgate" when
// empty); the framework logger's lines go into it too.  The framework
// logger's own names ("<name>_media_...") serve only when that path is
// refused.
void ApplyLogFiles(const std::string &path, const std::string &name);

}  // namespace extgate
