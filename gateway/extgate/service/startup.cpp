/*
 * Start-up helpers that turn the command line into an action, anchor the process in its
 * executable's directory, raise the descriptor limit and set up two loggers. They keep no state of
 * their own, but several change the process: its working directory, its resource limits or the
 * loggers behind g_tolm_log and Brakmont::Infra. WorkingDir reports whatever directory is current,
 * so a caller that wants the launch directory must ask before gotoCurrentDir moves it.
 */
#include "service/startup.h"

#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/tolm_log.h"
#include "infra/Logging/Logger.h"
#include "service/gateway_utils.h"

namespace extgate {

namespace {

constexpr rlim_t kOpenFiles = 102400;

const char kBanner[] =
    "\n"
    " _____  __  __ _____   ____     _     _____  _____ \n"
    "| ____| \\ \\/ /|_   _| / ___|   / \\   |_   _|| ____|\n"
    "|  _|    \\  /   | |  | |  _   / _ \\    | |  |  _|  \n"
    "| |___   /  \\   | |  | |_| | / ___ \\   | |  | |___ \n"
    "|_____| /_/\\_\\  |_|   \\____|/_/   \\_\\  |_|  |_____|\n"
    "                                                   \n";

}  // namespace

CommandLine ParseCommandLine(int argc, char **argv)
{
    CommandLine c;
    if (argc <= 1) return c;
    // getopt keeps its state between calls: start afresh, and keep its own
    // diagnostics (they go to standard error).
    optind = 1;
    int opt = getopt(argc, argv, "c:v::h::");
    switch (opt) {
    case 'c':
        c.action = CommandLine::Start;
        c.config = optarg ? optarg : "";
        break;
    case 'v': c.action = CommandLine::Version; break;
    case 'h': c.action = CommandLine::Usage; break;
    case -1: c.action = CommandLine::Start; break;  // no option: an empty path
    default: c.action = CommandLine::Invalid; break;
    }
    return c;
}

const char *UsageText() { return "Usage:\n\t-c config path\n\t-v build date\n\t-h help\n\n"; }

std::string GetServiceVersion()
{
    std::string v = kBanner;
    v += " Version: 1.4.0.20240509\n";
    v += std::string(" BuildTime: ") + __DATE__ + " " + __TIME__ + "\n";
    v += " LaunchTime: " + CTime(true).ToStringTime(STR_TIME_ISO_BLANK);
    return v;
}

std::string WorkingDir()
{
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string ResolvePath(const std::string &path, const std::string &dir)
{
    if (path.empty() || path[0] == '/' || dir.empty()) return path;
    // A dir that ends in a slash gets no second one: "conf/a.yaml" under "/opt" gives
    // "/opt/conf/a.yaml", under "/" it gives "/conf/a.yaml".
    return dir + (dir.back() == '/' ? "" : "/") + path;
}

bool gotoCurrentDir()
{
    char exe[4096];
    memset(exe, 0, sizeof(exe));
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    // readlink adds no terminating zero, so the string is built from the returned length; a
    // failure (-1) gives an empty path, which the search for a slash then reports as an error.
    std::string path = n > 0 ? std::string(exe, (size_t)n) : std::string();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        printf("An error occurred at startup!\n");
        return false;
    }
    // An executable directly under the root has its slash at 0, where substr would give an empty
    // name that chdir refuses.
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    if (chdir(dir.c_str()) != 0) {
        printf("An error occurred at startup!\n");
        return false;
    }
    printf("strCurPath: %s\n", dir.c_str());
    return true;
}

void raiseOpenFileLimit()
{
    struct rlimit rl;
    rl.rlim_cur = kOpenFiles;
    rl.rlim_max = kOpenFiles;
    if (setrlimit(RLIMIT_NOFILE, &rl) == 0) return;
    // Reached when the hard limit may not be raised: with 1024 soft and 4096 hard, the soft limit
    // goes up to 4096. A soft limit already at the hard one is left alone.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max < kOpenFiles ? rl.rlim_max : kOpenFiles;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

int FrameworkLogLevel(int level)
{
    if (level <= 1) return TOLM_LOG_LEVEL_DEBUG;
    if (level == 2) return TOLM_LOG_LEVEL_INFO;
    if (level == 3) return TOLM_LOG_LEVEL_WARN;
    return TOLM_LOG_LEVEL_ERROR;
}

void ApplyLogLevel(int level)
{
    Brakmont::Infra::setLogLevel(level);
    g_tolm_log->set_log_level(FrameworkLogLevel(level));
}

void ApplyLogFiles(const std::string &path, const std::string &name)
{
    // Without a path both loggers keep the settings they have.
    if (path.empty()) return;
    std::string base = name.empty() ? std::string("extgate") : name;
    Brakmont::Infra::setLogPath(path.c_str(), (base + ".log").c_str());
    g_tolm_log->set_log_mode(TOLM_LOG_MODE_BOTH);
    g_tolm_log->set_log_path(path.c_str());
    g_tolm_log->set_log_extra_name((base + "_media").c_str());
}

}  // namespace extgate
