/*
 * Builds each log line in the buffer of a CLogger object and sends the finished line to standard
 * output and to the process's log writer. The constructor writes the prefix, the caller streams
 * the message after it, and the destructor ends the line, compares its level and passes it on.
 * CLogFile gives the writer a policy that names, splits and deletes files, and setLogPath() puts
 * that policy in force. The policy's fields are guarded by the writer's lock, while the time and
 * thread id texts are cached per thread and need none.
 */
#include "infra/Logging/Logger.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <string>
#include <vector>

#include "infra/Logging/File.h"
#include "infra/Mutex.h"
#include "logcore/log_sink.h"
#include "infra/Timestamp.h"

namespace Brakmont {
namespace Infra {

// Read and written with relaxed order: the number stands alone and no other data is published
// through it.
std::atomic<int> g_logLevel{LOG_INFO};
// Each name is padded to six characters because the CLoggerImpl constructor appends exactly six.
// The position in the table is the level.
const char *LogLevelName[6] = {"TRACE ", "DEBUG ", "INFO  ", "WARN  ", "ERROR ", "FATAL "};

namespace {

// Per-thread caches that spare a system call and a time conversion on most lines. An id of 0 means
// it has not been fetched yet.
thread_local int t_cachedTid = 0;
thread_local char t_tidString[32];
thread_local int t_tidStringLength = 6;
// No real second has been formatted at -1, so the first line of a thread fills t_time.
thread_local int64_t t_lastSecond = -1;
thread_local char t_time[64];

void cacheTid()
{
    if (t_cachedTid == 0) {
        t_cachedTid = static_cast<int>(syscall(SYS_gettid));
        // The width is a minimum: id 42 gives six characters with the trailing space, 1234567
        // gives eight. The length is therefore stored beside the text.
        t_tidStringLength = snprintf(t_tidString, sizeof t_tidString, "%5d ", t_cachedTid);
    }
}

const char digits[] = "9876543210123456789";
// Points at the middle '0', so indexes from -9 to 9 are valid and zero[-3] is '3' just as zero[3]
// is.
const char *const zero = digits + 9;
const char digitsHex[] = "0123456789ABCDEF";

// Digits written backwards from the table's middle, so negative remainders
// need no special case.
template <typename V>
size_t convert(char buf[], V value)
{
    V i = value;
    char *p = buf;
    // For -42 the remainders are -2 and -4, which write "24"; the sign makes "24-" and the
    // reversal "-42". Running the body once before the test gives "0" for zero. The value is never
    // negated, so the smallest integer does not overflow.
    do {
        int lsd = static_cast<int>(i % 10);
        i /= 10;
        *p++ = zero[lsd];
    } while (i != 0);
    if (value < 0) *p++ = '-';
    *p = '\0';
    std::reverse(buf, p);
    return static_cast<size_t>(p - buf);
}

// Same backwards method as convert(), in base 16: 31 writes "F1" and is reversed to "1F". The
// caller provides the room.
size_t formatHexPointer(char buf[], uintptr_t value)
{
    uintptr_t i = value;
    char *p = buf;
    do {
        int lsd = static_cast<int>(i % 16);
        i /= 16;
        *p++ = digitsHex[lsd];
    } while (i != 0);
    *p = '\0';
    std::reverse(buf, p);
    return static_cast<size_t>(p - buf);
}

// Room asked for before a number is written straight into the line buffer. A 64-bit integer needs
// at most 20 characters and the terminating zero.
constexpr int kMaxNumericSize = 32;

}  // namespace

int tid()
{
    cacheTid();
    return t_cachedTid;
}

// Each line is flushed: standard output piped to a supervisor or a test
// is block-buffered by stdio, and a reader must see a line when it is
// written (as the media framework's logger does).
void print_console(const char *data, size_t len)
{
    // One lock spans the write and the flush, so lines from several threads do not mix. The
    // unlocked calls rely on it.
    flockfile(stdout);
    fwrite_unlocked(data, 1, len, stdout);
    fflush_unlocked(stdout);
    funlockfile(stdout);
}

// Takes effect for lines that end after the store, since the level is compared in CLogger's
// destructor.
void setLogLevel(int level) { g_logLevel.store(level, std::memory_order_relaxed); }

void setLogPath(const char *directory, const char *name) { (void)CLogFile::instance()->setLogPath(directory, name); }

void setLogSplitLength(int bytes)
{
    // Zero and negative sizes are ignored and the earlier setting stays.
    if (bytes > 0) CLogFile::instance()->setSplitSize(bytes);
}

void setLogRetainNum(int count)
{
    if (count > 0) CLogFile::instance()->setLogRetainNum(count);
}

// ---- CLogStream ----

struct CLogStreamImpl {
    CFixedBuffer<kLogLineBuffer> buffer;
};

CLogStream::CLogStream() : m_impl(new CLogStreamImpl) {}
CLogStream::~CLogStream() { delete m_impl; }

// Converts in place at the free end of the buffer, then add() counts the characters in. With less
// than kMaxNumericSize left, the number is left out whole rather than cut.
template <typename V>
static void formatInteger(CFixedBuffer<kLogLineBuffer> &b, V v)
{
    if (b.avail() >= kMaxNumericSize) b.add(convert(b.current(), v));
}

CLogStream &CLogStream::operator<<(bool v)
{
    m_impl->buffer.append(v ? "1" : "0", 1);
    return *this;
}
CLogStream &CLogStream::operator<<(short v) { return *this << static_cast<int>(v); }
CLogStream &CLogStream::operator<<(unsigned short v) { return *this << static_cast<unsigned int>(v); }
CLogStream &CLogStream::operator<<(int v) { formatInteger(m_impl->buffer, v); return *this; }
CLogStream &CLogStream::operator<<(unsigned int v) { formatInteger(m_impl->buffer, v); return *this; }
CLogStream &CLogStream::operator<<(long v) { formatInteger(m_impl->buffer, v); return *this; }
CLogStream &CLogStream::operator<<(unsigned long v) { formatInteger(m_impl->buffer, v); return *this; }
CLogStream &CLogStream::operator<<(long long v) { formatInteger(m_impl->buffer, v); return *this; }
CLogStream &CLogStream::operator<<(unsigned long long v) { formatInteger(m_impl->buffer, v); return *this; }

CLogStream &CLogStream::operator<<(const void *p)
{
    auto &b = m_impl->buffer;
    if (b.avail() >= kMaxNumericSize) {
        char *buf = b.current();
        buf[0] = '0';
        buf[1] = 'x';
        // The digits start after "0x", and the 2 added here counts that prefix. 16 digits, the
        // prefix and the terminating zero fit in the 32 bytes checked for.
        b.add(formatHexPointer(buf + 2, reinterpret_cast<uintptr_t>(p)) + 2);
    }
    return *this;
}

CLogStream &CLogStream::operator<<(double v)
{
    auto &b = m_impl->buffer;
    if (b.avail() >= kMaxNumericSize) {
        int len = snprintf(b.current(), kMaxNumericSize, "%.6f", v);
        // snprintf returns the length it wanted, not what it stored. 1e30 wants 38 characters, so
        // the length is held to the 31 that are in the buffer.
        if (len > 0) b.add(std::min(len, kMaxNumericSize - 1));
    }
    return *this;
}

CLogStream &CLogStream::operator<<(char v)
{
    m_impl->buffer.append(&v, 1);
    return *this;
}

CLogStream &CLogStream::operator<<(const char *str)
{
    if (str) m_impl->buffer.append(str, strlen(str));
    else m_impl->buffer.append("(null)", 6);
    return *this;
}

CLogStream &CLogStream::operator<<(const std::string &v)
{
    // An empty std::string prints as "(null)", whereas an empty C string adds nothing.
    if (v.empty()) m_impl->buffer.append("(null)", 6);
    else m_impl->buffer.append(v.data(), v.size());
    return *this;
}

CLogStream &CLogStream::operator<<(const T &v)
{
    m_impl->buffer.append(v.str_, v.len_);
    return *this;
}

void CLogStream::append(const char *data, int len)
{
    if (data && len > 0) m_impl->buffer.append(data, static_cast<size_t>(len));
}
const char *CLogStream::data() const { return m_impl->buffer.data(); }
int CLogStream::length() const { return m_impl->buffer.length(); }

CLogStream &operator<<(CLogStream &s, const CLogger::SourceFile &v)
{
    s.append(v.data_, v.size_);
    return s;
}

// ---- CLogger ----

struct CLoggerImpl {
    CLoggerImpl(int level, const CLogger::SourceFile &file, int line);
    CTimestamp time;
    CLogStream stream;
    int level;
    CLogger::SourceFile basename;
    int line;
};

// Writes the prefix in a fixed order: time, microseconds, thread id, level name, then source name
// and line in angle brackets.
CLoggerImpl::CLoggerImpl(int lvl, const CLogger::SourceFile &file, int ln)
    : time(CTimestamp::now()), level(lvl), basename(file), line(ln)
{
    int64_t micros = time.unixMicro();
    // 1500042 microseconds split into second 1 and 500042, which prints as ".500042Z ".
    int64_t seconds = micros / 1000000;
    int microsInSecond = static_cast<int>(micros % 1000000);
    // The date and time text is rebuilt when this thread's second changes; other lines reuse
    // t_time.
    if (seconds != t_lastSecond) {
        t_lastSecond = seconds;
        time_t s = static_cast<time_t>(seconds);
        struct tm tmv;
        localtime_r(&s, &tmv);
        snprintf(t_time, sizeof t_time, "%4d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                 tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    }
    // 19 is the length of the date and time text, and 9 below is a dot, six digits, the Z and a
    // space.
    stream.append(t_time, 19);
    char us[16];
    snprintf(us, sizeof us, ".%06dZ ", microsInSecond);
    stream.append(us, 9);
    cacheTid();
    stream.append(t_tidString, t_tidStringLength);
    // A level outside the table gets no name, which keeps the index within its six entries.
    if (level >= 0 && level <= 5) stream.append(LogLevelName[level], 6);
    stream << '<' << basename << ':' << line << "> ";
}

CLogger::CLogger(SourceFile file, int line) : m_impl(new CLoggerImpl(LOG_INFO, file, line)) {}
CLogger::CLogger(SourceFile file, int line, int level) : m_impl(new CLoggerImpl(level, file, line)) {}
CLogger::CLogger(SourceFile file, int line, int level, const char *func) : m_impl(new CLoggerImpl(level, file, line))
{
    m_impl->stream << func << ' ';
}

CLogger::~CLogger()
{
    m_impl->stream << '\n';
    // The level is tested here, after the message has been formatted, so a line below it still
    // costs its formatting.
    if (m_impl->level >= g_logLevel.load(std::memory_order_relaxed)) {
        const char *data = m_impl->stream.data();
        int len = m_impl->stream.length();
        print_console(data, static_cast<size_t>(len));
        CLogFile::instance()->printLog(data, len);
        // abort() need not write out buffered data, so both outputs are flushed before it. A fatal
        // line that fails the level test above does not reach this point.
        if (m_impl->level == LOG_FATAL) {
            fflush(stdout);
            CLogFile::instance()->flush();
            abort();
        }
    }
    delete m_impl;
}

CLogStream &CLogger::stream() { return m_impl->stream; }

// ---- CLogFile ----

namespace {

time_t systemClock() { return time(nullptr); }

// One log file of this directory and name: base-YYYYMMDD_N.ext.
struct KnownFile {
    int date;   // YYYYMMDD
    long index;
    std::string path;
};

}  // namespace

// The naming, rotation and retention of this logger's files, handed to the
// process's log writer when a log path is set: base-YYYYMMDD_N.ext, a new
// file at the first line of a new day (index 1 again) and after the split
// size is exceeded (the next index), the oldest files beyond the retention
// count deleted at every new file.  Its fields are read and changed under
// the writer's lock.
struct CLogFile::Impl : public qorv::logcore::FilePolicy {
    // In bytes, 100 MiB by default. Roll() takes zero or less as no splitting by size.
    int splitSize = 104857600;
    // The number to try next; freeName() raises it past names already taken.
    int index = 1;
    // The open file is one of those counted.
    int retainNum = 20;
    std::string directory;
    std::string name;
    // The name cut at its last dot, with the dot kept in ext: "my.app.log" gives "my.app" and
    // ".log".
    std::string base, ext;
    // Empty until a file has been opened and again after reset(). clearUpLog() uses it to spare
    // the current file.
    std::string openPath;
    // The local day of the open file, which Roll() compares with today.
    struct tm openDate {};
    struct tm nextDate {};  // the day of the file Roll names
    // Replaceable through setClock(), so the day can be driven by something other than the system
    // time.
    time_t (*clock)() = systemClock;

    std::string Roll(const qorv::logcore::FileState &state, size_t lineSize) override;
    int Open(const std::string &path) override;
    void Opened(const std::string &path) override;
    // The first free name of the day `today` from the current index on.
    std::string freeName(const struct tm &today);
    void clearUpLog();
    std::vector<KnownFile> scan();
};

namespace {

qorv::logcore::LogSink &sink() { return qorv::logcore::LogSink::process(); }

}  // namespace

CLogFile::CLogFile() : m_impl(new Impl) {}
CLogFile::~CLogFile() = default;

CLogFile *CLogFile::instance()
{
    // Lives to the very end of the process: lines written by destructors
    // of other static objects still find it.
    static CLogFile *file = new CLogFile;
    return file;
}

// Makes sure the directory exists, creating missing parents first by calling itself. For "/a/b"
// with neither present it reaches "/a", whose parent is empty, creates that, and then "/a/b". A
// name without a slash is refused.
static bool checkLogPath(const std::string &path)
{
    if (path.find('/') == std::string::npos) {
        printf("log file check path failed, invalid path:%s\n", path.c_str());
        return false;
    }
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::string parent = path.substr(0, path.rfind('/'));
    if (!parent.empty() && !checkLogPath(parent)) return false;
    if (Log::CFile::makeDirectory(path.c_str()) != 0 && errno != EEXIST) {
        printf("log file make directory:%s failed\n", path.c_str());
        return false;
    }
    return true;
}

// Prepares the directory, fills in the policy under the writer's lock, and then claims the writer
// with the first file name. Claim() is called after Locked() has returned. A failure at either
// stage gives -1.
int CLogFile::setLogPath(const char *directory, const char *name)
{
    if (!directory || !name) {
        printf("invalid path");
        return -1;
    }
    std::string dir = directory;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!checkLogPath(dir)) {
        printf("check log path failed");
        return -1;
    }
    // The file of every logger of the process from now on: the path set
    // here names it.
    const std::string first = sink().Locked([&] {
        Impl &f = *m_impl;
        f.directory = dir;
        f.name = name;
        size_t dot = f.name.rfind('.');
        f.base = dot == std::string::npos ? f.name : f.name.substr(0, dot);
        f.ext = dot == std::string::npos ? std::string() : f.name.substr(dot);
        // Numbering starts at 1, and freeName() then steps over files of earlier runs, so a
        // restart gets a new file.
        f.index = 1;
        time_t now = f.clock();
        localtime_r(&now, &f.nextDate);
        return f.freeName(f.nextDate);
    });
    if (!sink().Claim(m_impl, first)) {
        printf("check log file failed");
        return -1;
    }
    return 0;
}

void CLogFile::printLog(const char *data, int len)
{
    if (data == nullptr || len <= 0) return;
    // print_console() has shown the line by the time CLogger's destructor calls this, so
    // kNoConsole goes with it.
    sink().Write(data, static_cast<size_t>(len), true, qorv::logcore::kNoConsole);
}

void CLogFile::setSplitSize(int bytes)
{
    // Changed under the writer's lock because Roll() reads it while a line is being written.
    sink().Locked([&] { m_impl->splitSize = bytes; });
}

void CLogFile::setLogRetainNum(int count)
{
    sink().Locked([&] { m_impl->retainNum = count; });
}

void CLogFile::flush() { sink().Flush(); }

void CLogFile::setClock(time_t (*clock)())
{
    // A null clock brings the system clock back.
    sink().Locked([&] { m_impl->clock = clock ? clock : systemClock; });
}

// Gives the writer up first and then forgets the open file. Directory, name, limits and clock stay
// as they were set.
void CLogFile::reset()
{
    sink().Release(m_impl.get());
    sink().Locked([&] {
        m_impl->openPath.clear();
        m_impl->index = 1;
    });
}

std::string CLogFile::currentPath()
{
    return sink().Locked([&] { return m_impl->openPath; });
}

// Chooses the file for the next line; an empty string keeps the current one. No open file, or a
// new local day, starts again at index 1.
std::string CLogFile::Impl::Roll(const qorv::logcore::FileState &state, size_t)
{
    time_t now = clock();
    struct tm today;
    localtime_r(&now, &today);
    if (state.open && today.tm_mday == openDate.tm_mday && today.tm_mon == openDate.tm_mon &&
        today.tm_year == openDate.tm_year) {
        // The limit is tested on what is already written, without the coming line. With a split
        // size of 100, a file at 100 still takes the line and one at 101 is followed by a new
        // file.
        if (splitSize <= 0 || state.written <= splitSize) return "";
        ++index;
    } else {
        index = 1;
    }
    // Kept apart from openDate until Opened() takes it over, so naming a file does not yet change
    // the day of the open one.
    nextDate = today;
    return freeName(today);
}

std::string CLogFile::Impl::freeName(const struct tm &today)
{
    char date[48];
    snprintf(date, sizeof date, "%04d%02d%02d_", today.tm_year + 1900, today.tm_mon + 1, today.tm_mday);
    std::string path;
    // With _1 and _2 present the result is _3, and index stays at 3 so that the next split starts
    // its search at 4.
    for (;;) {
        path = directory + "/" + base + "-" + date + std::to_string(index) + ext;
        if (::access(path.c_str(), F_OK) != 0) break;
        ++index;
    }
    return path;
}

int CLogFile::Impl::Open(const std::string &path)
{
    int fd = qorv::logcore::FilePolicy::Open(path);
    if (fd < 0) printf("open %s failed\n", path.c_str());
    return fd;
}

void CLogFile::Impl::Opened(const std::string &path)
{
    // Must come before clearUpLog(), which compares against openPath to leave this file alone.
    openPath = path;
    openDate = nextDate;
    clearUpLog();
}

std::vector<KnownFile> CLogFile::Impl::scan()
{
    std::vector<KnownFile> found;
    DIR *d = opendir(directory.c_str());
    // A directory that cannot be read gives an empty list, and clearUpLog() then deletes nothing.
    if (!d) return found;
    std::string prefix = base + "-";
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // base-YYYYMMDD_N.ext, nothing else: other files of the directory
        // are never touched.
        if (n.size() < prefix.size() + 10 + ext.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
        if (!ext.empty() && n.compare(n.size() - ext.size(), ext.size(), ext) != 0) continue;
        // The length test above left at least ten characters for the middle: eight digits, the
        // underscore and one more digit. The subtraction therefore cannot wrap.
        std::string mid = n.substr(prefix.size(), n.size() - prefix.size() - ext.size());
        if (mid.size() < 10 || mid[8] != '_') continue;
        bool ok = true;
        for (size_t i = 0; i < mid.size() && ok; ++i)
            if (i != 8 && (mid[i] < '0' || mid[i] > '9')) ok = false;
        // At most nine digits may follow the underscore, so atol() cannot overflow. Longer numbers
        // are not taken as files of this logger.
        if (!ok || mid.size() > 8 + 1 + 9) continue;
        KnownFile f;
        f.date = atoi(mid.substr(0, 8).c_str());
        f.index = atol(mid.substr(9).c_str());
        f.path = directory + "/" + n;
        found.push_back(f);
    }
    closedir(d);
    return found;
}

void CLogFile::Impl::clearUpLog()
{
    // Every log file of this name in the directory counts, of earlier days
    // and earlier runs too, so the files kept never exceed the retention
    // count however often the process restarts.  The order is the order of
    // the names (day, then sequence number): creation times of files made
    // within one second cannot order them.
    std::vector<KnownFile> files = scan();
    if (static_cast<int>(files.size()) <= retainNum) return;
    // Indexes are compared as numbers, so _10 comes after _9, which plain text order would
    // reverse.
    std::sort(files.begin(), files.end(), [](const KnownFile &a, const KnownFile &b) {
        return a.date != b.date ? a.date < b.date : a.index < b.index;
    });
    // With 23 files and 20 to keep, the three oldest go.
    size_t excess = files.size() - static_cast<size_t>(retainNum);
    for (size_t i = 0, removed = 0; i < files.size() && removed < excess; ++i) {
        // The open file may sort among the oldest, for example after the clock was set back. It is
        // passed over without being counted, so the next oldest goes instead.
        if (files[i].path == openPath) continue;
        Log::CFile::remove(files[i].path.c_str());
        // Counted even when the deletion failed, so a file that cannot be removed does not cost a
        // newer one.
        ++removed;
    }
}

}  // namespace Infra
}  // namespace Brakmont
