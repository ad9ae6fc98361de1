// The stream logger: one CLogger object per line, filled through its
// CLogStream with <<, written when the object ends -- to standard output
// and, once a log path is set, to the rotating log file.
//
//   CLogger(__FILE__, __LINE__, 3, __func__).stream() << "bad peer " << fd;
//
// Levels: 0 TRACE, 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 FATAL (a written
// FATAL line aborts the process).  A line is written when its level is at
// or above the level set with setLogLevel (2 at start).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "loglimit/log_limiter.h"

namespace Brakmont {
namespace Infra {

enum LogLevel { LOG_TRACE = 0, LOG_DEBUG, LOG_INFO, LOG_WARN, LOG_ERROR, LOG_FATAL };

extern std::atomic<int> g_logLevel;
extern const char *LogLevelName[6];

void setLogLevel(int level);
// Directory and file name of the rotating log file ("media.log" becomes
// media-YYYYMMDD_N.log in that directory).
void setLogPath(const char *directory, const char *name);
void setLogSplitLength(int bytes);
void setLogRetainNum(int count);

void print_console(const char *data, size_t len);
int tid();

// A text with its known length, appended without measuring it.
struct T {
    T(const char *str, unsigned len) : str_(str), len_(len) {}
    const char *str_;
    unsigned len_;
};

template <int SIZE>
class CFixedBuffer {
public:
    CFixedBuffer() : m_cur(m_data) {}
    // Copies only a piece that fits whole; a longer one is dropped.
    void append(const char *buf, size_t len)
    {
        if (len < static_cast<size_t>(avail())) {
            std::memcpy(m_cur, buf, len);
            m_cur += len;
        }
    }
    const char *data() const { return m_data; }
    int length() const { return static_cast<int>(m_cur - m_data); }
    char *current() { return m_cur; }
    int avail() const { return static_cast<int>(end() - m_cur); }
    void add(size_t len) { m_cur += len; }

private:
    const char *end() const { return m_data + sizeof m_data; }
    char m_data[SIZE];
    char *m_cur;
};

constexpr int kLogLineBuffer = 131072;

struct CLogStreamImpl;

class CLogStream {
public:
    CLogStream();
    ~CLogStream();
    CLogStream(const CLogStream &) = delete;
    CLogStream &operator=(const CLogStream &) = delete;

    CLogStream &operator<<(bool v);
    CLogStream &operator<<(short v);
    CLogStream &operator<<(unsigned short v);
    CLogStream &operator<<(int v);
    CLogStream &operator<<(unsigned int v);
    CLogStream &operator<<(long v);
    CLogStream &operator<<(unsigned long v);
    CLogStream &operator<<(long long v);
    CLogStream &operator<<(unsigned long long v);
    CLogStream &operator<<(const void *p);
    CLogStream &operator<<(float v) { return *this << static_cast<double>(v); }
    CLogStream &operator<<(double v);
    CLogStream &operator<<(char v);
    CLogStream &operator<<(const char *str);
    CLogStream &operator<<(const unsigned char *str) { return *this << reinterpret_cast<const char *>(str); }
    CLogStream &operator<<(const std::string &v);
    CLogStream &operator<<(const T &v);

    void append(const char *data, int len);
    const char *data() const;
    int length() const;

private:
    CLogStreamImpl *m_impl;
};

struct CLoggerImpl;

class CLogger {
public:
    // The base name of a source path literal, taken without copying.
    class SourceFile {
    public:
        template <int N>
        SourceFile(const char (&arr)[N]) : data_(arr), size_(N - 1)
        {
            const char *slash = std::strrchr(data_, '/');
            if (slash) {
                data_ = slash + 1;
                size_ -= static_cast<int>(data_ - arr);
            }
        }
        explicit SourceFile(const char *filename) : data_(filename)
        {
            const char *slash = std::strrchr(filename, '/');
            if (slash) data_ = slash + 1;
            size_ = static_cast<int>(std::strlen(data_));
        }
        const char *data_;
        int size_;
    };

    CLogger(SourceFile file, int line);
    CLogger(SourceFile file, int line, int level);
    CLogger(SourceFile file, int line, int level, const char *func);
    ~CLogger();
    CLogger(const CLogger &) = delete;
    CLogger &operator=(const CLogger &) = delete;

    CLogStream &stream();

private:
    CLoggerImpl *m_impl;
};

CLogStream &operator<<(CLogStream &s, const CLogger::SourceFile &v);

// One line of a limited statement: a CLogger line that ends with the count
// of lines like it left out (" (N like it not logged)"), nothing when none.
class CLimitedLogger {
public:
    CLimitedLogger(CLogger::SourceFile file, int line, int level, const char *func, long long leftOut)
        : m_line(file, line, level, func), m_leftOut(leftOut)
    {
    }
    ~CLimitedLogger()
    {
        if (m_leftOut <= 0) return;
        const std::string suffix = qorv::LeftOutSuffix(m_leftOut);
        m_line.stream().append(suffix.data(), static_cast<int>(suffix.size()));
    }
    CLimitedLogger(const CLimitedLogger &) = delete;
    CLimitedLogger &operator=(const CLimitedLogger &) = delete;

    CLogStream &stream() { return m_line.stream(); }

private:
    CLogger m_line;
    long long m_leftOut;
};

// The process-wide rotating log file: the file of every logger of the
// process once a log path is set here (the process's log writer, see
// logcore/log_sink.h, writes the lines of the other logger families into it
// too), with this logger's names, rotation and retention.
class CLogFile {
public:
    static CLogFile *instance();
    int setLogPath(const char *directory, const char *name);
    void printLog(const char *data, int len);
    void setSplitSize(int bytes);
    void setLogRetainNum(int count);
    // Writes the lines still waiting for the file (this logger's own lines
    // go out as they are written; another family's may wait a moment).
    void flush();
    // The clock that dates the files and decides a new day (Unix seconds);
    // null restores the system clock.
    void setClock(time_t (*clock)());
    // Closes the open file and forgets the path: lines go to standard
    // output only until the next setLogPath.
    void reset();
    std::string currentPath();

    struct Impl;

private:
    CLogFile();
    ~CLogFile();
    std::shared_ptr<Impl> m_impl;
};

}  // namespace Infra
}  // namespace Brakmont

// The library's own log statements: level, with the function name.
#define INFRA_LOG(level) ::Brakmont::Infra::CLogger(__FILE__, __LINE__, (level), __func__).stream()
#define INFRA_LOG_TRACE INFRA_LOG(::Brakmont::Infra::LOG_TRACE)
#define INFRA_LOG_DEBUG INFRA_LOG(::Brakmont::Infra::LOG_DEBUG)
#define INFRA_LOG_INFO INFRA_LOG(::Brakmont::Infra::LOG_INFO)
#define INFRA_LOG_WARN INFRA_LOG(::Brakmont::Infra::LOG_WARN)
#define INFRA_LOG_ERROR INFRA_LOG(::Brakmont::Infra::LOG_ERROR)

// Statements a peer can repeat at will (a frame dropped, a packet refused, a
// call to a service that is down): the first line is written, then at most
// one per interval, carrying the count of those left out in between
// (loglimit/log_limiter.h).  Below the level nothing is counted.
//
//   INFRA_LOG_LIMITED(LOG_WARN, 10000) << "frame dropped";        // per statement
//   INFRA_LOG_LIMITED_BY(LOG_WARN, m_dropLog.Admit(now())) << "frame dropped";
//
// INFRA_LOG_LIMITED_BY takes the verdict of a limiter the caller keeps (one
// per connection, or on a clock of its own); it is asked only when the level
// lets the line through.
#define INFRA_LOG_LIMITED_BY(level, verdict)                                                                  \
    for (long long infra_left_out_ =                                                                          \
             (level) >= ::Brakmont::Infra::g_logLevel.load(std::memory_order_relaxed) ? (long long)(verdict) : -1; \
         infra_left_out_ >= 0; infra_left_out_ = -1)                                                          \
    ::Brakmont::Infra::CLimitedLogger(__FILE__, __LINE__, (level), __func__, infra_left_out_).stream()
#define INFRA_LOG_LIMITED(level, interval_ms)                                                                 \
    INFRA_LOG_LIMITED_BY(level, ([]() -> ::qorv::LogLimiter & {                                               \
                             static ::qorv::LogLimiter infra_limit_;                                          \
                             return infra_limit_;                                                             \
                         }().Admit(::qorv::LogLimiter::SteadyMs(), (interval_ms))))
