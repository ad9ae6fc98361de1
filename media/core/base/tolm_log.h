// The process-wide levelled logger of the native media servers.
//
// Every line is written through g_tolm_log with the log handle of the object
// that logs (a connection, a worker, the server) and the source position:
//
//     TOLM_LOG_INFO(m_log_handle, "epoll add conn ok. fd %d", fd);
//
// The logger is safe to use from every thread, and its level may be changed
// while other threads log.
//
// Its lines go through a log writer (logcore/log_sink.h): g_tolm_log's is the
// process's one, shared with the other logger families of the process, so a
// program that logs through two families writes one file.  This logger's
// file rules (directory, period names, size limit) name that file unless
// another family's took it first: a path set through that family (an
// explicit choice) wins over this logger's, which it would otherwise take at
// its first line for a file.  A logger built on its own has a writer and a
// file of its own.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/tolm_thread.h"
#include "logcore/log_sink.h"
#include "loglimit/log_limiter.h"

enum TOLM_LOG_LEVEL {
    TOLM_LOG_LEVEL_NOLOG = 0,
    TOLM_LOG_LEVEL_ERROR = 1,
    TOLM_LOG_LEVEL_WARN = 2,
    TOLM_LOG_LEVEL_INFO = 3,
    TOLM_LOG_LEVEL_DEBUG = 4,
};

// How often a new log file is started.
enum TOLM_LOG_TYPE {
    TOLM_LOG_TYPE_YEAR = 0,
    TOLM_LOG_TYPE_MONTH = 1,
    TOLM_LOG_TYPE_DAY = 2,
    TOLM_LOG_TYPE_HOUR = 3,
};

// Output targets.
enum TOLM_LOG_MODE {
    TOLM_LOG_MODE_FILE = 1,
    TOLM_LOG_MODE_CONSOLE = 2,
    TOLM_LOG_MODE_BOTH = 3,
};

// Thread ownership: one process-wide object (g_tolm_log) shared by every
// thread; writers are serialised by m_mutex and by their log writer's lock
// (taken in that order), the level is read without either.
class TolmLogger {
public:
    // With a log writer of its own.
    TolmLogger();
    // Through `sink`, which outlives the logger.
    explicit TolmLogger(qorv::logcore::LogSink &sink);
    virtual ~TolmLogger();

    virtual bool open_file();
    virtual int write(const char *bytes, int len);
    virtual void log(int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
    virtual void log(int level, int id, int line, const char *file, const char *format, ...)
        __attribute__((format(printf, 6, 7)));
    virtual void log_string(int level, const char *text);
    virtual void log_data(int level, const char *bytes, int len);
    // The positioned line of a limited statement, with the count of those
    // like it left out behind the message (see TOLM_LOG_LIMITED).
    void log_left_out(int level, int id, int line, const char *file, long long left_out, const char *format, ...)
        __attribute__((format(printf, 7, 8)));
    virtual void write_log(int level, const char *bytes, int len);

    void set_log_level(int level) { m_level.Set(level); }
    int get_log_level() const { return m_level.Get(); }
    bool enabled(int level) const { return m_level.Passes(level); }
    void set_log_mode(int mode) { m_mode = mode; }
    int get_log_mode() const { return m_mode; }
    void set_log_size(long long size) { m_size_limit = size; }
    long long get_log_size() const { return m_size_limit; }
    bool is_open() const { return m_sink->IsOpen(); }
    void close_file();
    const char *get_log_filename() const { return m_file_name; }
    void set_log_filename(const char *name);

protected:
    // Runs `fn` on the file rules' fields, which the log writer reads under
    // its own lock (when another family's line asks for a new file too).
    template <class F>
    void edit(F &&fn)
    {
        TolmAutoLock lock(m_mutex);
        m_sink->Locked(fn);
    }

    qorv::logcore::LevelGate m_level{qorv::logcore::LevelGate::kVerboseIsHigh, TOLM_LOG_LEVEL_INFO};
    char m_file_name[512] = {0};
    mutable TolmMutex m_mutex;
    std::atomic<int> m_mode{TOLM_LOG_MODE_FILE};
    std::atomic<long long> m_size_limit{104857600};
    int m_index = 0;
    // Bytes in the current file when its rules last looked.
    long long m_written = 0;
    std::unique_ptr<qorv::logcore::LogSink> m_own_sink;
    qorv::logcore::LogSink *m_sink;
    // This logger's file rules (none for the base class, which opens no file).
    std::shared_ptr<qorv::logcore::FilePolicy> m_policy;

private:
    void vlog(int level, int id, int line, const char *file, long long left_out, const char *format, va_list ap)
        __attribute__((format(printf, 7, 0)));
};

// The logger with a log directory, period-named files and rotation.
// Thread ownership: as TolmLogger; the setters take the mutex and the log
// writer's lock.
class TolmLoggerEx : public TolmLogger {
public:
    TolmLoggerEx();
    explicit TolmLoggerEx(qorv::logcore::LogSink &sink);
    ~TolmLoggerEx() override;

    void set_log_path(const char *path);
    const char *get_log_path() const { return m_path; }
    void set_log_type(int type);
    int get_log_type() const { return m_type; }
    void set_log_extra_name(const char *name);
    // true (default): a line on standard output tells each change of log
    // file; false: files change silently.
    void set_announce_file_change(bool on) { m_announce_file_change = on; }
    bool get_current_dir();
    bool create_dirs();

    bool open_file() override;
    void log_data(int level, const char *bytes, int len) override;

    // The time pattern that names a period ("%Y", "%Y-%m", "%Y%m%d",
    // "%Y%m%d%H"); the daily one for an unknown period.
    static const char *period_pattern(int type);

protected:
    char m_path[257] = {0};
    char m_period[32] = {0};
    char m_extra_name[32] = {0};
    int m_type = TOLM_LOG_TYPE_DAY;
    // The period text of the second last looked at: a new one is formatted
    // when the second or the log type changes.
    long long m_tag_second = -1;
    int m_tag_type = -1;
    char m_tag[32] = {0};
    std::atomic<bool> m_announce_file_change{true};

private:
    class FileRules;
    // Under the log writer's lock: the rotation (a new period or the size
    // limit reached gives the next file's name) for a file holding `written`
    // bytes; "" keeps the open file.
    std::string next_file(bool open, long long written);
    // Opens `path` for appending with permissions 0640 (-1 on failure, told
    // on standard output).
    int open_path(const std::string &path);
    bool current_dir_locked();
    bool create_dirs_locked();
};

// Level text written into lines ("NOLOG", "ERROR", "WARN", "INFO", "DEBUG").
const char *tolm_log_level_text(int level);

// The local time of `us` (microseconds since the epoch) as a line's prefix
// writes it, "YYYY-mm-dd HH:MM:SS.mmm" (TolmTime::to_string_ms), into `out`
// of `size` bytes (at least 32), terminated; returns its length, 0 when the
// time cannot be converted.  Each thread formats the date and time once a
// second and only the milliseconds per call, so a new second (a new day, a
// clock change) is always converted afresh.
size_t tolm_log_time_text(uint64_t us, char *out, size_t size);

// The process-wide logger.  Created during static initialisation (before any
// other static object of the program that might log) with level INFO and
// output to standard output until the start-up code configures directory,
// name, level, output target and size limit.  It is never destroyed, so
// threads and static destructors may log until the process ends.
extern TolmLoggerEx *g_tolm_log;

#define TOLM_LOG(level, id, ...)                                              \
    do {                                                                      \
        if (g_tolm_log && g_tolm_log->enabled(level))                         \
            g_tolm_log->log((level), (int)(id), __LINE__, __FILE__, __VA_ARGS__); \
    } while (0)

// Rate limit of one log statement: lines that a peer can repeat at will
// (a flood of bad requests, a queue that stays full) are written at most once
// per interval; the next line that is written says how many were left out.
// One object per call site (TOLM_LOG_LIMITED) or per object that logs
// (TOLM_LOG_LIMITED_BY), shared by every thread that reaches it.  The
// counting is the one every logger family shares (loglimit/log_limiter.h).
class TolmLogLimiter {
public:
    // -1: leave this line out.  Otherwise the number of lines left out since
    // the last one written (0 for none); the caller writes the line.
    // `now_ms` is a monotonic clock reading.
    long long admit(long long now_ms, long long interval_ms) { return m_limit.Admit(now_ms, interval_ms); }
    long long admit(long long interval_ms) { return m_limit.Admit(qorv::LogLimiter::SteadyMs(), interval_ms); }

private:
    qorv::LogLimiter m_limit;
};

// The interval of the limited lines on paths a peer drives frame by frame or
// packet by packet.
constexpr long long TOLM_FRAME_LOG_MS = qorv::LogLimiter::kDefaultIntervalMs;

#define TOLM_LOG_LIMITED(level, id, interval_ms, fmt, ...)                    \
    do {                                                                      \
        static TolmLogLimiter tolm_log_limiter_;                              \
        TOLM_LOG_LIMITED_BY(tolm_log_limiter_, level, id, interval_ms, fmt __VA_OPT__(,) __VA_ARGS__); \
    } while (0)

// The same on the caller's clock (a worker's millisecond clock, which tests
// move on): `now_ms` is read only when the level is on.
#define TOLM_LOG_LIMITED_AT(level, id, now_ms, interval_ms, fmt, ...)         \
    do {                                                                      \
        static TolmLogLimiter tolm_log_limiter_;                              \
        TOLM_LOG_LIMITED_BY_AT(tolm_log_limiter_, level, id, (long long)(now_ms), interval_ms, \
                               fmt __VA_OPT__(,) __VA_ARGS__);                \
    } while (0)

// The same through a limiter the caller keeps (a member: one limit per
// connection or per stream rather than one per statement).
#define TOLM_LOG_LIMITED_BY(limiter, level, id, interval_ms, fmt, ...)        \
    TOLM_LOG_LIMITED_BY_AT(limiter, level, id, qorv::LogLimiter::SteadyMs(), interval_ms, fmt __VA_OPT__(,) __VA_ARGS__)

#define TOLM_LOG_LIMITED_BY_AT(limiter, level, id, now_ms, interval_ms, fmt, ...) \
    do {                                                                      \
        if (g_tolm_log && g_tolm_log->enabled(level)) {                       \
            long long tolm_left_out_ = (limiter).admit((now_ms), interval_ms); \
            if (tolm_left_out_ == 0)                                          \
                g_tolm_log->log((level), (int)(id), __LINE__, __FILE__, fmt __VA_OPT__(,) __VA_ARGS__); \
            else if (tolm_left_out_ > 0)                                      \
                g_tolm_log->log_left_out((level), (int)(id), __LINE__, __FILE__, \
                                         tolm_left_out_, fmt __VA_OPT__(,) __VA_ARGS__); \
        }                                                                     \
    } while (0)

#define TOLM_LOG_ERROR(id, ...) TOLM_LOG(TOLM_LOG_LEVEL_ERROR, id, __VA_ARGS__)
#define TOLM_LOG_WARN(id, ...) TOLM_LOG(TOLM_LOG_LEVEL_WARN, id, __VA_ARGS__)
#define TOLM_LOG_INFO(id, ...) TOLM_LOG(TOLM_LOG_LEVEL_INFO, id, __VA_ARGS__)
#define TOLM_LOG_DEBUG(id, ...) TOLM_LOG(TOLM_LOG_LEVEL_DEBUG, id, __VA_ARGS__)
