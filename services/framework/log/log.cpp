#include "log/log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <map>
#include <mutex>

namespace svc::log {

namespace {

const char *const kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

struct Logger {
    std::mutex mu;  // guards everything below but `level`
    std::atomic<int> level{kDebug};
    std::atomic<int> fatal_status{1};
    std::string dir;
    std::string program;
    bool daily = true;
    int64_t max_size = kDefaultMaxFileSize;
    FILE *file = nullptr;
    std::string file_path;
    int64_t file_size = 0;
    int file_day = -1;  // tm_yday + 1000 * tm_year of the open file

    std::mutex obs_mu;
    std::map<int, LineObserver> observers;
    int next_observer = 1;
    std::atomic<bool> has_observers{false};

    std::mutex clock_mu;
    std::function<std::chrono::system_clock::time_point()> clock;
};

Logger &L()
{
    static Logger *l = new Logger();  // never destroyed: used until _exit
    return *l;
}

std::chrono::system_clock::time_point now()
{
    Logger &l = L();
    std::lock_guard<std::mutex> g(l.clock_mu);
    if (l.clock) return l.clock();
    return std::chrono::system_clock::now();
}

struct Stamp {
    struct tm tm;
    int millis;
};

Stamp stamp_of(std::chrono::system_clock::time_point tp)
{
    Stamp s;
    auto since = tp.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    s.millis = (int)std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    if (s.millis < 0) s.millis = 0;
    time_t t = (time_t)secs.count();
    localtime_r(&t, &s.tm);
    return s;
}

int day_key(const struct tm &tm) { return tm.tm_yday + 1000 * tm.tm_year; }

std::string default_program()
{
    return program_invocation_short_name ? program_invocation_short_name : "service";
}

bool make_dirs(const std::string &path)
{
    if (path.empty()) return true;
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
        pos = next;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the first free file of the day; caller holds mu.
svc::Error open_file_locked(Logger &l, const struct tm &tm)
{
    std::string chosen;
    for (int n = 0; n < 1000; ++n) {
        char name[96];
        snprintf(name, sizeof(name), "%04d-%02d-%02d-%03d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, n);
        std::string full = l.dir + "/" + name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0 && errno == ENOENT) {
            chosen = name;
            break;
        }
        if (n == 999) chosen = name;  // all taken: keep appending to the last one
    }
    std::string full = l.dir + "/" + chosen;
    FILE *f = fopen(full.c_str(), "ae");
    if (f == nullptr) return svc::Errorf("open log file %s: %s", full.c_str(), strerror(errno));
    if (l.file != nullptr) fclose(l.file);
    l.file = f;
    l.file_path = full;
    struct stat st;
    l.file_size = (fstat(fileno(f), &st) == 0) ? (int64_t)st.st_size : 0;
    l.file_day = day_key(tm);

    // Point the link at the new file: make it under a temporary name and
    // rename it over the old one, so the link is never missing.
    std::string link = l.dir + "/" + l.program + ".log";
    std::string tmp = link + ".tmp" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(chosen.c_str(), tmp.c_str()) == 0) {
        if (rename(tmp.c_str(), link.c_str()) != 0) unlink(tmp.c_str());
    }
    return svc::Error();
}

void notify(int level, const std::string &message)
{
    Logger &l = L();
    if (!l.has_observers.load()) return;
    std::map<int, LineObserver> copy;
    {
        std::lock_guard<std::mutex> g(l.obs_mu);
        copy = l.observers;
    }
    for (auto &kv : copy) kv.second(level, message);
}

void write_line(int level, const std::string &text, bool also_stderr)
{
    Logger &l = L();
    if (level < kDebug) level = kDebug;
    if (level > kFatal) level = kFatal;
    Stamp s = stamp_of(now());
    // Room for any int the fields may hold, so the stamp is never cut.
    char prefix[128];
    snprintf(prefix, sizeof(prefix), "%04d-%02d-%02d %02d:%02d:%02d.%03d [%s] ", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
             s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.millis, kLevelNames[level]);
    std::string line = prefix + text;
    if (line.empty() || line.back() != '\n') line += '\n';
    {
        std::lock_guard<std::mutex> g(l.mu);
        if (l.file != nullptr) {
            bool roll = (l.daily && day_key(s.tm) != l.file_day) || (l.max_size > 0 && l.file_size >= l.max_size);
            if (roll) open_file_locked(l, s.tm);  // on failure keep the old file
            size_t n = fwrite(line.data(), 1, line.size(), l.file);
            fflush(l.file);
            l.file_size += (int64_t)n;
        } else {
            also_stderr = true;
        }
        if (also_stderr) {
            fwrite(line.data(), 1, line.size(), stderr);
            fflush(stderr);
        }
    }
    notify(level, text);
}

}  // namespace

svc::Error Init(int level, const std::string &path, bool daily_rolling, int64_t max_file_size, const std::string &program)
{
    Logger &l = L();
    if (level < kDebug || level > kFatal) level = kFatal;
    l.level.store(level);
    std::lock_guard<std::mutex> g(l.mu);
    if (l.file != nullptr) {
        fclose(l.file);
        l.file = nullptr;
        l.file_path.clear();
    }
    l.daily = daily_rolling;
    l.max_size = max_file_size;
    l.program = program.empty() ? default_program() : program;
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    l.dir = dir;
    if (dir.empty()) return svc::Error();
    if (!make_dirs(dir)) return svc::Errorf("create log directory %s: %s", dir.c_str(), strerror(errno));
    Stamp s = stamp_of(now());
    return open_file_locked(l, s.tm);
}

void Close()
{
    Logger &l = L();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.file != nullptr) fclose(l.file);
    l.file = nullptr;
    l.file_path.clear();
}

void Flush()
{
    Logger &l = L();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.file != nullptr) fflush(l.file);
    fflush(stderr);
}

void SetLevel(int level)
{
    if (level < kDebug || level > kFatal) return;
    L().level.store(level);
}

int GetLevel() { return L().level.load(); }

void SetFatalExitStatus(int status) { L().fatal_status.store(status); }

std::string CurrentFile()
{
    Logger &l = L();
    std::lock_guard<std::mutex> g(l.mu);
    return l.file_path;
}

std::string LinkName()
{
    Logger &l = L();
    std::lock_guard<std::mutex> g(l.mu);
    return (l.program.empty() ? default_program() : l.program) + ".log";
}

void Write(int level, const std::string &text)
{
    if (level < GetLevel()) return;
    write_line(level, text, false);
}

#define SVC_LOG_FORMAT(level)              \
    do {                                   \
        if ((level) < GetLevel()) return;  \
        va_list ap;                        \
        va_start(ap, fmt);                 \
        std::string s = Vsprintf(fmt, ap); \
        va_end(ap);                        \
        write_line((level), s, false);     \
    } while (0)

void Debugf(const char *fmt, ...) { SVC_LOG_FORMAT(kDebug); }
void Infof(const char *fmt, ...) { SVC_LOG_FORMAT(kInfo); }
void Warnf(const char *fmt, ...) { SVC_LOG_FORMAT(kWarn); }
void Errorf(const char *fmt, ...) { SVC_LOG_FORMAT(kError); }

void FatalText(const std::string &text)
{
    write_line(kFatal, text, !CurrentFile().empty());
    Flush();
    fflush(stdout);
    _exit(L().fatal_status.load());
}

void Fatalf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = Vsprintf(fmt, ap);
    va_end(ap);
    FatalText(s);
}

void PlainText(const std::string &text)
{
    Stamp s = stamp_of(now());
    char prefix[96];
    snprintf(prefix, sizeof(prefix), "%04d/%02d/%02d %02d:%02d:%02d ", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
             s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
    std::string line = prefix + text;
    if (line.back() != '\n') line += '\n';
    {
        std::lock_guard<std::mutex> g(L().mu);
        fwrite(line.data(), 1, line.size(), stderr);
        fflush(stderr);
    }
    notify(-1, text);
}

void Plainf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = Vsprintf(fmt, ap);
    va_end(ap);
    PlainText(s);
}

void PlainFatalText(const std::string &text)
{
    PlainText(text);
    Flush();
    fflush(stdout);
    _exit(1);
}

void PlainFatalf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = Vsprintf(fmt, ap);
    va_end(ap);
    PlainFatalText(s);
}

int AddObserver(LineObserver observer)
{
    Logger &l = L();
    std::lock_guard<std::mutex> g(l.obs_mu);
    int id = l.next_observer++;
    l.observers[id] = std::move(observer);
    l.has_observers.store(true);
    return id;
}

void RemoveObserver(int id)
{
    Logger &l = L();
    std::lock_guard<std::mutex> g(l.obs_mu);
    l.observers.erase(id);
    l.has_observers.store(!l.observers.empty());
}

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock)
{
    Logger &l = L();
    std::lock_guard<std::mutex> g(l.clock_mu);
    l.clock = std::move(clock);
}

}  // namespace svc::log
