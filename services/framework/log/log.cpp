#include "log/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "logcore/log_sink.h"

namespace svc::log {

namespace {

const char *const kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

int day_key(const struct tm &tm) { return tm.tm_yday + 1000 * tm.tm_year; }

// The files of this logger: "%04d-%02d-%02d-%03d.log" in the directory, a
// new one each day (when rolling daily) and at the size limit, the link
// "<program>.log" to the current one, the newest `keep_files` rolled files
// kept.  Read and changed under the log writer's lock.
struct FileRules : public qorv::logcore::FilePolicy {
    std::string dir;
    std::string program;
    bool daily = true;
    int64_t max_size = kDefaultMaxFileSize;
    int keep_files = kDefaultKeepFiles;
    int file_day = -1;  // day_key of the open file
    int next_day = -1;  // day_key of the file Roll named
    std::string open_error;

    std::string Roll(const qorv::logcore::FileState &state, size_t line_size) override;
    int Open(const std::string &path) override;
    void Opened(const std::string &path) override;
    // The first free file of the day of `tm`.
    std::string NameFor(const struct tm &tm);
    void RemoveOldFiles(const std::string &current);
};

struct Logger {
    qorv::logcore::LevelGate level{qorv::logcore::LevelGate::kSevereIsHigh, kDebug};
    std::atomic<int> fatal_status{1};
    // This logger's file rules; the process's log writer owns the file.
    std::shared_ptr<FileRules> rules = std::make_shared<FileRules>();

    // An observer's calls under way on any thread; RemoveObserver waits for
    // them, so that what the observer refers to may go once it returns.
    // (Plain pointers, not shared ones: a line may be written while the
    // process has no descriptor left, when the sanitizers cannot check a
    // shared pointer's polymorphic control block.)
    struct Observer {
        LineObserver fn;
        int calls = 0;            // under obs_mu
        bool removed = false;     // under obs_mu
        bool last_call_frees = false;  // removed from one of its own thread's calls
    };
    std::mutex obs_mu;
    std::condition_variable obs_idle;
    std::map<int, std::unique_ptr<Observer>> observers;
    int next_observer = 1;
    std::atomic<bool> has_observers{false};

    // A test's clock; has_clock lets every other line skip the mutex (the
    // lines of all threads would otherwise take it in turn).
    std::mutex clock_mu;
    std::function<std::chrono::system_clock::time_point()> clock;
    std::atomic<bool> has_clock{false};
};

Logger &L()
{
    static Logger *l = new Logger();  // never destroyed: used until _exit
    return *l;
}

qorv::logcore::LogSink &sink() { return qorv::logcore::LogSink::process(); }

bool owns_file() { return sink().Owner().get() == L().rules.get(); }

std::chrono::system_clock::time_point now()
{
    Logger &l = L();
    if (!l.has_clock.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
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
    // localtime_r takes the C library's time-zone lock, which every
    // thread's lines would contend for; lines of one second share its
    // broken-down time.
    thread_local time_t last_second = (time_t)-1;
    thread_local struct tm last_tm {};
    if (t != last_second) {
        localtime_r(&t, &last_tm);
        last_second = t;
    }
    s.tm = last_tm;
    return s;
}

// A line's head, "YYYY-MM-DD hh:mm:ss.mmm [LEVEL] ", as "%04d-%02d-%02d
// %02d:%02d:%02d.%03d [%s] " writes it: the digits put in place where
// every field has its usual width (snprintf costs more than the rest of a
// line's writing), snprintf for any other value.  Returns the length.
size_t put_prefix(char *out, size_t cap, const Stamp &s, const char *level)
{
    const int year = s.tm.tm_year + 1900, mon = s.tm.tm_mon + 1;
    const size_t level_len = strlen(level);
    auto two = [](int v) { return v >= 0 && v <= 99; };
    if (year < 0 || year > 9999 || !two(mon) || !two(s.tm.tm_mday) || !two(s.tm.tm_hour) || !two(s.tm.tm_min) ||
        !two(s.tm.tm_sec) || s.millis < 0 || s.millis > 999 || 28 + level_len > cap) {
        int n = snprintf(out, cap, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%s] ", year, mon, s.tm.tm_mday, s.tm.tm_hour,
                         s.tm.tm_min, s.tm.tm_sec, s.millis, level);
        return n < 0 ? 0 : std::min((size_t)n, cap - 1);
    }
    char *p = out;
    auto put = [&p](int v, int digits) {
        for (int i = digits - 1; i >= 0; --i, v /= 10) p[i] = (char)('0' + v % 10);
        p += digits;
    };
    put(year, 4);
    *p++ = '-';
    put(mon, 2);
    *p++ = '-';
    put(s.tm.tm_mday, 2);
    *p++ = ' ';
    put(s.tm.tm_hour, 2);
    *p++ = ':';
    put(s.tm.tm_min, 2);
    *p++ = ':';
    put(s.tm.tm_sec, 2);
    *p++ = '.';
    put(s.millis, 3);
    *p++ = ' ';
    *p++ = '[';
    memcpy(p, level, level_len);
    p += level_len;
    *p++ = ']';
    *p++ = ' ';
    *p = '\0';
    return (size_t)(p - out);
}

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

// A file the logger made: "2024-05-31-000.log".
bool is_log_file_name(const char *name)
{
    static const char kForm[] = "dddd-dd-dd-ddd.log";
    for (size_t i = 0; i < sizeof kForm - 1; ++i) {
        if (name[i] == '\0') return false;
        if (kForm[i] == 'd' ? (name[i] < '0' || name[i] > '9') : name[i] != kForm[i]) return false;
    }
    return name[sizeof kForm - 1] == '\0';
}

// Deletes the oldest of the logger's files beyond `keep_files` besides the
// current one.  Names sort by date and number, which is the order they were
// written in.  Other files in the folder are left alone.
void FileRules::RemoveOldFiles(const std::string &current)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> rolled;
    while (struct dirent *e = readdir(d)) {
        if (!is_log_file_name(e->d_name) || e->d_name == current) continue;
        std::string full = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) rolled.emplace_back(e->d_name);
    }
    closedir(d);
    if (rolled.size() <= (size_t)keep_files) return;
    std::sort(rolled.begin(), rolled.end());
    for (size_t i = 0; i + (size_t)keep_files < rolled.size(); ++i) unlink((dir + "/" + rolled[i]).c_str());
}

std::string FileRules::NameFor(const struct tm &tm)
{
    // One past the day's highest number: the oldest files may have been
    // deleted, and their numbers must not come back out of order.
    auto name_of = [&tm](int n) {
        char name[96];
        snprintf(name, sizeof(name), "%04d-%02d-%02d-%03d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, n);
        return std::string(name);
    };
    int next = 0;
    for (int n = 0; n < 1000; ++n) {
        struct stat st;
        if (lstat((dir + "/" + name_of(n)).c_str(), &st) == 0 || errno != ENOENT) next = n + 1;
    }
    next_day = day_key(tm);
    return dir + "/" + name_of(std::min(next, 999));  // all taken: keep appending to the last one
}

std::string FileRules::Roll(const qorv::logcore::FileState &state, size_t)
{
    // Without an open file the lines go to standard error.
    if (!state.open) return "";
    Stamp s = stamp_of(now());
    const bool roll = (daily && day_key(s.tm) != file_day) || (max_size > 0 && state.written >= max_size);
    return roll ? NameFor(s.tm) : std::string();  // on failure to open, the old file is kept
}

int FileRules::Open(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    open_error = fd < 0 ? strerror(errno) : "";
    return fd;
}

void FileRules::Opened(const std::string &path)
{
    file_day = next_day;
    const std::string chosen = path.substr(path.rfind('/') + 1);
    // Point the link at the new file: make it under a temporary name and
    // rename it over the old one, so the link is never missing.
    std::string link = dir + "/" + program + ".log";
    std::string tmp = link + ".tmp" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(chosen.c_str(), tmp.c_str()) == 0) {
        if (rename(tmp.c_str(), link.c_str()) != 0) unlink(tmp.c_str());
    }
    RemoveOldFiles(chosen);
}

// Control characters inside a message are written escaped ("\\r", "\\n",
// "\\t", "\\x1b"): a CR or LF in a caller's value (a path, a method, a
// device's text) would otherwise begin a forged line of its own.  One line
// end at the very end is the line's own and is dropped here.
std::string escape_controls(const std::string &text)
{
    size_t n = text.size();
    if (n > 0 && text[n - 1] == '\n') --n;
    size_t i = 0;
    while (i < n && (unsigned char)text[i] >= 0x20 && text[i] != 0x7f) ++i;
    if (i == n) return text.substr(0, n);
    std::string out(text, 0, i);
    out.reserve(n + 16);
    for (; i < n; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c != 0x7f) {
            out.push_back((char)c);
            continue;
        }
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default: {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
        }
    }
    return out;
}

// The observers this thread has taken up to call: one removed from such a
// call (by itself, or by another observer) cannot wait for this thread.
thread_local std::vector<const Logger::Observer *> t_observing;

void notify(int level, const std::string &message)
{
    Logger &l = L();
    if (!l.has_observers.load()) return;
    // The observers run outside the lock: one may log, or remove an observer.
    std::vector<Logger::Observer *> calling;
    {
        std::lock_guard<std::mutex> g(l.obs_mu);
        calling.reserve(l.observers.size());
        for (auto &kv : l.observers) {
            ++kv.second->calls;
            calling.push_back(kv.second.get());
            t_observing.push_back(kv.second.get());
        }
    }
    for (Logger::Observer *o : calling) {
        struct Call {
            Logger &l;
            Logger::Observer *o;
            ~Call()
            {
                t_observing.erase(std::find(t_observing.rbegin(), t_observing.rend(), o).base() - 1);
                std::unique_ptr<Logger::Observer> freed;
                std::lock_guard<std::mutex> g(l.obs_mu);
                if (--o->calls == 0) {
                    if (o->last_call_frees) freed.reset(o);
                    l.obs_idle.notify_all();
                }
            }
        } call{l, o};
        bool removed;
        {
            std::lock_guard<std::mutex> g(l.obs_mu);
            removed = o->removed;
        }
        if (!removed) o->fn(level, message);
    }
}

void write_line(int level, const std::string &raw, bool also_stderr)
{
    const std::string text = escape_controls(raw);
    if (level < kDebug) level = kDebug;
    if (level > kFatal) level = kFatal;
    Stamp s = stamp_of(now());
    // Room for any int the fields may hold, so the stamp is never cut.
    char prefix[128];
    const size_t prefix_len = put_prefix(prefix, sizeof(prefix), s, kLevelNames[level]);
    std::string line;
    line.reserve(prefix_len + text.size() + 1);
    line.append(prefix, prefix_len);
    line += text;
    line += '\n';
    // Below WARN the lines may wait to be written together; WARN and above go
    // out at once, behind the lines before them.  Without a file, standard
    // error.
    sink().Write(line.data(), line.size(), true,
                 also_stderr ? qorv::logcore::kStderr : qorv::logcore::kStderrWithoutFile, level < kWarn);
    notify(level, !raw.empty() && raw.back() == '\n' ? text + '\n' : text);
}

}  // namespace

svc::Error Init(int level, const std::string &path, bool daily_rolling, int64_t max_file_size, const std::string &program,
                int keep_files)
{
    Logger &l = L();
    if (level < kDebug || level > kFatal) level = kFatal;
    l.level.Set(level);
    FileRules &f = *l.rules;
    sink().Release(&f);
    sink().SetWriteThrough(false);  // a forked child that starts over gets its own flusher
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    sink().Locked([&] {
        f.daily = daily_rolling;
        f.max_size = max_file_size;
        f.keep_files = keep_files > 0 ? keep_files : kDefaultKeepFiles;
        f.program = program.empty() ? default_program() : program;
        f.dir = dir;
    });
    if (dir.empty()) return svc::Error();
    if (!make_dirs(dir)) return svc::Errorf("create log directory %s: %s", dir.c_str(), strerror(errno));
    qorv::logcore::LogSink::InstallProcessHooks();
    // The file of every logger of the process from now on.
    const std::string first = sink().Locked([&] { return f.NameFor(stamp_of(now()).tm); });
    if (!sink().Claim(l.rules, first)) {
        return svc::Errorf("open log file %s: %s", first.c_str(), sink().Locked([&] { return f.open_error; }).c_str());
    }
    return svc::Error();
}

void Close() { sink().Release(L().rules.get()); }

void Flush()
{
    sink().Flush();
    fflush(stderr);
}

void SetLevel(int level)
{
    if (level < kDebug || level > kFatal) return;
    L().level.Set(level);
}

int GetLevel() { return L().level.Get(); }

void SetFatalExitStatus(int status) { L().fatal_status.store(status); }

std::string CurrentFile() { return owns_file() ? sink().CurrentFile() : std::string(); }

std::string LinkName()
{
    const std::string program = sink().Locked([] { return L().rules->program; });
    return (program.empty() ? default_program() : program) + ".log";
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

namespace {

void write_limited(int level, int64_t verdict, const char *fmt, va_list ap)
{
    if (verdict < 0) return;
    std::string s = Vsprintf(fmt, ap);
    s += qorv::LeftOutSuffix(verdict);
    write_line(level, s, false);
}

}  // namespace

void Limitedf(int level, qorv::LogLimiter &limit, const char *fmt, ...)
{
    if (level < GetLevel()) return;
    int64_t verdict = limit.Admit();
    va_list ap;
    va_start(ap, fmt);
    write_limited(level, verdict, fmt, ap);
    va_end(ap);
}

void LimitedAtf(int level, qorv::LogLimiter &limit, int64_t now_ms, const char *fmt, ...)
{
    if (level < GetLevel()) return;
    int64_t verdict = limit.Admit(now_ms);
    va_list ap;
    va_start(ap, fmt);
    write_limited(level, verdict, fmt, ap);
    va_end(ap);
}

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

void PlainText(const std::string &raw)
{
    const std::string text = escape_controls(raw);
    Stamp s = stamp_of(now());
    char prefix[96];
    snprintf(prefix, sizeof(prefix), "%04d/%02d/%02d %02d:%02d:%02d ", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
             s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
    std::string line = prefix + text;
    line += '\n';
    sink().Write(line.data(), line.size(), false, qorv::logcore::kStderr);
    notify(-1, !raw.empty() && raw.back() == '\n' ? text + '\n' : text);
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
    auto o = std::make_unique<Logger::Observer>();
    o->fn = std::move(observer);
    l.observers[id] = std::move(o);
    l.has_observers.store(true);
    return id;
}

void RemoveObserver(int id)
{
    Logger &l = L();
    std::unique_ptr<Logger::Observer> gone;
    {
        std::unique_lock<std::mutex> g(l.obs_mu);
        auto it = l.observers.find(id);
        if (it == l.observers.end()) return;
        gone = std::move(it->second);
        l.observers.erase(it);
        l.has_observers.store(!l.observers.empty());
        Logger::Observer *o = gone.get();
        o->removed = true;
        const int mine = (int)std::count(t_observing.begin(), t_observing.end(), o);
        l.obs_idle.wait(g, [&] { return o->calls <= mine; });
        // Called from one of its own calls: the last of this thread's calls
        // frees it.  Otherwise no thread calls it now, nor will, and what it
        // holds goes here rather than with another thread's line.
        if (mine > 0) {
            o->last_call_frees = true;
            gone.release();
        }
    }
}

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock)
{
    Logger &l = L();
    std::lock_guard<std::mutex> g(l.clock_mu);
    l.clock = std::move(clock);
    l.has_clock.store((bool)l.clock, std::memory_order_release);
}

uint64_t FileWritesForTest() { return sink().FileWrites(); }

}  // namespace svc::log
