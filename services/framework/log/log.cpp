#include "log/log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace svc::log {

namespace {

const char *const kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// Lines below WARN wait in memory and go out together: when this much has
// gathered, or kFlushDelay after the first of them, whichever comes first.
constexpr size_t kBufferBytes = 64 * 1024;
constexpr auto kFlushDelay = std::chrono::milliseconds(50);

// Signals whose default action ends the process; the lines still waiting
// are written before that action is taken.
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM, SIGINT, SIGQUIT, SIGHUP};

struct Logger {
    std::mutex mu;  // guards everything below but `level`
    std::atomic<int> level{kDebug};
    std::atomic<int> fatal_status{1};
    std::string dir;
    std::string program;
    bool daily = true;
    int64_t max_size = kDefaultMaxFileSize;
    int keep_files = kDefaultKeepFiles;
    int fd = -1;  // the open log file, -1: standard error
    std::string file_path;
    std::string pending;            // lines not yet written to fd
    std::condition_variable wake;  // the flusher waits for pending lines
    bool flusher_running = false;
    bool write_through = false;  // no flusher (forked child, thread failed)
    std::atomic<uint64_t> file_writes{0};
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

// Writes every waiting line to the file; caller holds mu (or is the fatal
// signal handler).  A failed write drops the lines: logging never blocks the
// service on a broken disk.
void write_pending_locked(Logger &l)
{
    size_t off = 0;
    while (l.fd >= 0 && off < l.pending.size()) {
        ssize_t n = ::write(l.fd, l.pending.data() + off, l.pending.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        l.file_writes.fetch_add(1, std::memory_order_relaxed);
        off += (size_t)n;
    }
    l.pending.clear();
}

void flusher_loop()
{
    Logger &l = L();
    std::unique_lock<std::mutex> g(l.mu);
    for (;;) {
        l.wake.wait(g, [&] { return !l.pending.empty(); });
        g.unlock();
        std::this_thread::sleep_for(kFlushDelay);
        g.lock();
        write_pending_locked(l);
    }
}

// Caller holds mu; the first line into an empty buffer wakes the flusher.
void schedule_flush_locked(Logger &l)
{
    if (!l.flusher_running && !l.write_through) {
        try {
            std::thread(flusher_loop).detach();
            l.flusher_running = true;
        } catch (const std::exception &) {
            l.write_through = true;
        }
    }
    if (l.write_through) {
        write_pending_locked(l);
        return;
    }
    l.wake.notify_one();
}

void on_fatal_signal(int sig)
{
    int saved = errno;
    Logger &l = L();
    // The crashing thread may hold the lock itself: try for a moment, then
    // leave the lines rather than hang the process.
    for (int i = 0; i < 1000; ++i) {
        if (l.mu.try_lock()) {
            write_pending_locked(l);
            l.mu.unlock();
            break;
        }
        sched_yield();
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    raise(sig);  // taken with its default action once this handler returns
    errno = saved;
}

// Lines logged by exit handlers and destructors that run after this one
// are written at once.
void flush_at_exit()
{
    Logger &l = L();
    std::lock_guard<std::mutex> g(l.mu);
    write_pending_locked(l);
    l.write_through = true;
}

void fork_prepare() { L().mu.lock(); }
void fork_parent() { L().mu.unlock(); }
// The parent still owns the waiting lines; the child has no flusher thread
// and writes its own lines at once.
void fork_child()
{
    Logger &l = L();
    l.pending.clear();
    l.flusher_running = false;
    l.write_through = true;
    l.mu.unlock();
}

// Once, when the first file opens: the exit, fork and fatal-signal hooks.
// Signals someone else already handles are left to them.
void install_hooks()
{
    static std::once_flag once;
    std::call_once(once, [] {
        atexit(flush_at_exit);
        pthread_atfork(fork_prepare, fork_parent, fork_child);
        for (int sig : kFatalSignals) {
            struct sigaction old;
            if (sigaction(sig, nullptr, &old) != 0) continue;
            if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
            struct sigaction sa;
            memset(&sa, 0, sizeof(sa));
            sa.sa_handler = on_fatal_signal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            sigaction(sig, &sa, nullptr);
        }
    });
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
// current one; caller holds mu.  Names sort by date and number, which is the
// order they were written in.  Other files in the folder are left alone.
void remove_old_files_locked(Logger &l, const std::string &current)
{
    DIR *d = opendir(l.dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> rolled;
    while (struct dirent *e = readdir(d)) {
        if (!is_log_file_name(e->d_name) || e->d_name == current) continue;
        std::string full = l.dir + "/" + e->d_name;
        struct stat st;
        if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) rolled.emplace_back(e->d_name);
    }
    closedir(d);
    if (rolled.size() <= (size_t)l.keep_files) return;
    std::sort(rolled.begin(), rolled.end());
    for (size_t i = 0; i + (size_t)l.keep_files < rolled.size(); ++i) unlink((l.dir + "/" + rolled[i]).c_str());
}

// Opens the first free file of the day; caller holds mu.
svc::Error open_file_locked(Logger &l, const struct tm &tm)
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
        if (lstat((l.dir + "/" + name_of(n)).c_str(), &st) == 0 || errno != ENOENT) next = n + 1;
    }
    std::string chosen = name_of(std::min(next, 999));  // all taken: keep appending to the last one
    std::string full = l.dir + "/" + chosen;
    int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return svc::Errorf("open log file %s: %s", full.c_str(), strerror(errno));
    if (l.fd >= 0) {
        write_pending_locked(l);  // the old file's lines end in the old file
        close(l.fd);
    }
    l.fd = fd;
    l.file_path = full;
    struct stat st;
    l.file_size = (fstat(fd, &st) == 0) ? (int64_t)st.st_size : 0;
    l.file_day = day_key(tm);

    // Point the link at the new file: make it under a temporary name and
    // rename it over the old one, so the link is never missing.
    std::string link = l.dir + "/" + l.program + ".log";
    std::string tmp = link + ".tmp" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(chosen.c_str(), tmp.c_str()) == 0) {
        if (rename(tmp.c_str(), link.c_str()) != 0) unlink(tmp.c_str());
    }
    remove_old_files_locked(l, chosen);
    return svc::Error();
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

void write_line(int level, const std::string &raw, bool also_stderr)
{
    const std::string text = escape_controls(raw);
    Logger &l = L();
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
    {
        std::lock_guard<std::mutex> g(l.mu);
        if (l.fd >= 0) {
            bool roll = (l.daily && day_key(s.tm) != l.file_day) || (l.max_size > 0 && l.file_size >= l.max_size);
            if (roll) open_file_locked(l, s.tm);  // on failure keep the old file
            if (l.pending.size() + line.size() > kBufferBytes) write_pending_locked(l);
            bool was_empty = l.pending.empty();
            l.pending += line;
            l.file_size += (int64_t)line.size();
            // WARN and above go out at once, behind the lines before them.
            if (level >= kWarn || l.pending.size() >= kBufferBytes) {
                write_pending_locked(l);
            } else if (was_empty) {
                schedule_flush_locked(l);
            }
        } else {
            also_stderr = true;
        }
        if (also_stderr) {
            fwrite(line.data(), 1, line.size(), stderr);
            fflush(stderr);
        }
    }
    notify(level, !raw.empty() && raw.back() == '\n' ? text + '\n' : text);
}

}  // namespace

svc::Error Init(int level, const std::string &path, bool daily_rolling, int64_t max_file_size, const std::string &program,
                int keep_files)
{
    Logger &l = L();
    if (level < kDebug || level > kFatal) level = kFatal;
    l.level.store(level);
    std::lock_guard<std::mutex> g(l.mu);
    if (l.fd >= 0) {
        write_pending_locked(l);
        close(l.fd);
        l.fd = -1;
        l.file_path.clear();
    }
    l.write_through = false;  // a forked child that starts over gets its own flusher
    l.daily = daily_rolling;
    l.max_size = max_file_size;
    l.keep_files = keep_files > 0 ? keep_files : kDefaultKeepFiles;
    l.program = program.empty() ? default_program() : program;
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    l.dir = dir;
    if (dir.empty()) return svc::Error();
    if (!make_dirs(dir)) return svc::Errorf("create log directory %s: %s", dir.c_str(), strerror(errno));
    install_hooks();
    Stamp s = stamp_of(now());
    return open_file_locked(l, s.tm);
}

void Close()
{
    Logger &l = L();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.fd >= 0) {
        write_pending_locked(l);
        close(l.fd);
    }
    l.fd = -1;
    l.file_path.clear();
}

void Flush()
{
    Logger &l = L();
    std::lock_guard<std::mutex> g(l.mu);
    write_pending_locked(l);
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
    {
        std::lock_guard<std::mutex> g(L().mu);
        fwrite(line.data(), 1, line.size(), stderr);
        fflush(stderr);
    }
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

uint64_t FileWritesForTest() { return L().file_writes.load(); }

}  // namespace svc::log
