/*
 * Turns a log call into one bracketed text line and hands it to a log writer, which sends it to a
 * file, standard output or both. The log() variants and log_left_out() filter by level and format
 * into a stack buffer; log_string() and log_data() do not filter, and pass the bytes on to
 * write_log(), which adds time, thread id and level. TolmLoggerEx also supplies file rules: the
 * writer calls back through FileRules to next_file() for a name and open_path() for a descriptor.
 * Those callbacks run under the writer's lock, so the path, period and names they read are changed
 * inside edit().
 */
#include "base/tolm_log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/tolm_time.h"
#include "securec.h"

namespace {

constexpr size_t kShortLineSize = 1025;  // log(level, format, ...)
constexpr size_t kLineSize = 4128;       // log(level, id, line, file, format, ...)
constexpr size_t kMessageMax = 4095;     // message part of a positioned line

// Returns a pointer into `path`, not a copy: "core/base/a.cpp" gives "a.cpp", and a path ending in
// a separator gives "".
const char *base_name(const char *path)
{
    if (path == nullptr) return "";
    const char *name = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}

// Copies the text with every CR and LF replaced by a blank, so one call is
// always one line (logged network data cannot forge further lines).
class OneLine {
public:
    // Null or empty input leaves data() at "" with length 0, so callers get a usable pointer in
    // every case. The result points into this object and lasts as long as it does.
    OneLine(const char *bytes, int len)
    {
        if (bytes == nullptr || len <= 0) return;
        size_t n = (size_t)len;
        char *dst = m_stack;
        // The stack buffer keeps one byte for the NUL, so up to 4128 bytes stay on the stack and
        // 4129 or more go to the heap.
        if (n >= sizeof(m_stack)) {
            m_heap.assign(bytes, n);
            dst = &m_heap[0];
        } else {
            memcpy_s(m_stack, sizeof(m_stack), bytes, n);
            m_stack[n] = '\0';
        }
        for (size_t i = 0; i < n; ++i) {
            if (dst[i] == '\r' || dst[i] == '\n') dst[i] = ' ';
        }
        m_data = dst;
        m_len = (int)n;
    }
    const char *data() const { return m_data; }
    int len() const { return m_len; }

private:
    char m_stack[kLineSize + 1];
    std::string m_heap;
    const char *m_data = "";
    int m_len = 0;
};

// Writes the decimal digits of `v` at `out`; returns their count.
size_t put_decimal(char *out, unsigned long long v)
{
    char tmp[24];
    size_t n = 0;
    // The loop runs at least once, so 0 yields "0". Digits come out lowest first and are reversed
    // below; the largest 64-bit value has 20, which fits tmp. No NUL is written.
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

// The same for a signed value.
size_t put_signed(char *out, long long v)
{
    if (v >= 0) return put_decimal(out, (unsigned long long)v);
    out[0] = '-';
    // Subtracting in unsigned arithmetic also works for the smallest long long, whose negation
    // would overflow as a signed value.
    return 1 + put_decimal(out + 1, 0ULL - (unsigned long long)v);
}

// "[<local time with ms>][<thread id>][<level>]" at `out` (room for
// kPrefixSize bytes); returns its length.  The thread id's text is made
// once per thread.
constexpr size_t kPrefixSize = 96;
// The longest usual prefix is 25 bytes of time, 22 of thread id and 7 of level, well within
// kPrefixSize. It is not terminated; callers go by the returned length.
size_t line_prefix(int level, char *out)
{
    thread_local char tid_text[24];
    thread_local size_t tid_len = 0;
    // A length of 0 means "not made yet", which works because put_decimal() returns at least 1.
    if (tid_len == 0) tid_len = put_decimal(tid_text, (unsigned long long)(unsigned long)pthread_self());
    size_t n = 0;
    out[n++] = '[';
    n += tolm_log_time_text(TolmTime::now().to_microsecond(), out + n, 40);
    out[n++] = ']';
    out[n++] = '[';
    memcpy(out + n, tid_text, tid_len);
    n += tid_len;
    out[n++] = ']';
    out[n++] = '[';
    const char *lv = tolm_log_level_text(level);
    size_t lvn = strlen(lv);
    memcpy(out + n, lv, lvn);
    n += lvn;
    out[n++] = ']';
    return n;
}

}  // namespace

size_t tolm_log_time_text(uint64_t us, char *out, size_t size)
{
    // "YYYY-mm-dd HH:MM:SS" of the second last converted on this thread.
    thread_local long long s_second = -1;
    // The date text may take 26 characters at most, so with ".mmm" and the NUL the result needs 31
    // bytes and fits the 32 demanded of `out`.
    thread_local char s_text[32];
    thread_local size_t s_len = 0;
    if (out == nullptr || size < 32) return 0;
    const long long second = (long long)(us / 1000000ULL);
    if (second != s_second) {
        // The cache is marked invalid before it is rebuilt, so a failed conversion cannot leave
        // damaged text filed under the earlier second.
        s_second = -1;
        time_t t = (time_t)second;
        struct tm tmv;
        if (localtime_r(&t, &tmv) == nullptr) return 0;
        s_len = strftime(s_text, sizeof(s_text) - 5, "%Y-%m-%d %H:%M:%S", &tmv);
        if (s_len == 0) return 0;
        s_second = second;
    }
    memcpy(out, s_text, s_len);
    // The milliseconds are zero-padded by hand: 7 ms gives the digits 0, 0, 7, so the text is
    // ".007".
    const unsigned ms = (unsigned)((us / 1000ULL) % 1000ULL);
    out[s_len] = '.';
    out[s_len + 1] = (char)('0' + ms / 100);
    out[s_len + 2] = (char)('0' + ms / 10 % 10);
    out[s_len + 3] = (char)('0' + ms % 10);
    out[s_len + 4] = '\0';
    return s_len + 4;
}

const char *tolm_log_level_text(int level)
{
    static const char *const kTexts[] = {"NOLOG", "ERROR", "WARN", "INFO", "DEBUG"};
    // A level outside the table is shown as DEBUG, which also keeps the index below in bounds.
    if (level < TOLM_LOG_LEVEL_NOLOG || level > TOLM_LOG_LEVEL_DEBUG) return "DEBUG";
    return kTexts[level];
}

// ---------------------------------------------------------------- TolmLogger

TolmLogger::TolmLogger() : m_own_sink(new qorv::logcore::LogSink()), m_sink(m_own_sink.get()) {}

TolmLogger::TolmLogger(qorv::logcore::LogSink &sink) : m_sink(&sink) {}

TolmLogger::~TolmLogger() { close_file(); }

bool TolmLogger::open_file() { return true; }

// Passes the bytes on as they are: no level check, prefix, line break or CR/LF replacement, unlike
// the log calls.
int TolmLogger::write(const char *bytes, int len)
{
    TolmAutoLock lock(m_mutex);
    if (bytes == nullptr || len <= 0) return 0;
    return (int)m_sink->WriteRaw(bytes, (size_t)len);
}

void TolmLogger::log(int level, const char *format, ...)
{
    // The level is tested before any formatting, so a disabled statement costs little more than
    // the call.
    if (!enabled(level) || format == nullptr) return;
    char buf[kShortLineSize];
    va_list ap;
    va_start(ap, format);
    vsnprintf_s(buf, sizeof(buf), sizeof(buf) - 1, format, ap);  // a cut text is kept
    va_end(ap);
    log_string(level, buf);
}

void TolmLogger::log(int level, int id, int line, const char *file, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // A left_out of 0 makes vlog() add no suffix.
    vlog(level, id, line, file, 0, format, ap);
    va_end(ap);
}

void TolmLogger::log_left_out(int level, int id, int line, const char *file, long long left_out, const char *format,
                              ...)
{
    va_list ap;
    va_start(ap, format);
    vlog(level, id, line, file, left_out, format, ap);
    va_end(ap);
}

// Builds "[id][file:line]message" in one stack buffer and passes it to log_string(). The caller
// keeps ownership of `ap` and ends it.
void TolmLogger::vlog(int level, int id, int line, const char *file, long long left_out, const char *format,
                      va_list ap)
{
    if (!enabled(level) || format == nullptr) return;
    char buf[kLineSize];
    // "[%d][%s:%d]" without a formatter: it heads every line.
    const char *name = base_name(file);
    // Capping the file name at 256 bytes keeps the head below 300, so the copies before the
    // message need no further bounds checks.
    size_t name_len = strnlen(name, 256);
    int n = 0;
    buf[n++] = '[';
    n += (int)put_signed(buf + n, id);
    buf[n++] = ']';
    buf[n++] = '[';
    memcpy(buf + n, name, name_len);
    n += (int)name_len;
    buf[n++] = ':';
    n += (int)put_signed(buf + n, line);
    buf[n++] = ']';
    buf[n] = '\0';
    size_t room = sizeof(buf) - (size_t)n;
    // One byte of the room is kept for the NUL. A head of up to 32 bytes leaves the full 4095 for
    // the message; a head of 100 leaves 4027.
    size_t count = room - 1 < kMessageMax ? room - 1 : kMessageMax;
    int written = vsnprintf_s(buf + n, room, count, format, ap);  // a cut message is kept
    if (left_out > 0 && written >= 0) {
        // Behind the message, within the same bounds.
        const std::string suffix = qorv::LeftOutSuffix(left_out);
        size_t at = strnlen(buf + n, count);
        // The suffix goes in whole or not at all. Its size plus one carries the NUL along, which
        // `room` has a byte for.
        if (at + suffix.size() <= count) memcpy(buf + n + at, suffix.c_str(), suffix.size() + 1);
    }
    log_string(level, buf);
}

void TolmLogger::log_string(int level, const char *text)
{
    if (text == nullptr) return;
    log_data(level, text, (int)strlen(text));
}

// The text is cleaned before the mutex is taken, which keeps the locked part short. Empty input
// still produces a line with just the prefix.
void TolmLogger::log_data(int level, const char *bytes, int len)
{
    OneLine line(bytes, len);
    TolmAutoLock lock(m_mutex);
    open_file();
    write_log(level, line.data(), line.len());
}

void TolmLogger::write_log(int level, const char *bytes, int len)
{
    // A length of 0 is accepted here. The level merely labels the line; filtering has already
    // happened in the calls that format.
    if (bytes == nullptr || len < 0) return;
    int mode = m_mode.load(std::memory_order_relaxed);
    const bool to_file = mode == TOLM_LOG_MODE_FILE || mode == TOLM_LOG_MODE_BOTH;
    const bool to_console = mode == TOLM_LOG_MODE_CONSOLE || mode == TOLM_LOG_MODE_BOTH;
    if (!to_file && !to_console) return;
    // The whole line is put together first: it reaches the file in one
    // write.
    char stack[kPrefixSize + kLineSize + 2];
    std::string heap;
    char *line = stack;
    // The prefix is counted at its maximum because its real length is not known yet. Messages of
    // up to 4129 bytes use the stack, longer ones the heap.
    if (kPrefixSize + (size_t)len + 1 > sizeof(stack)) {
        heap.resize(kPrefixSize + (size_t)len + 1);
        line = &heap[0];
    }
    size_t ln = line_prefix(level, line);
    memcpy(line + ln, bytes, (size_t)len);
    ln += (size_t)len;
    // The line is handed over by length, so it needs no NUL and bytes of 0 inside the message
    // survive.
    line[ln++] = '\n';
    m_sink->Write(line, ln, to_file, to_console ? qorv::logcore::kStdout : qorv::logcore::kNoConsole);
}

void TolmLogger::close_file() { m_sink->CloseFile(m_policy.get()); }

// Closes the current file before the name changes, so later lines do not go on into the old one.
// The mutex is held across both steps and taken again inside edit(), which relies on TolmMutex
// being recursive.
void TolmLogger::set_log_filename(const char *name)
{
    if (name == nullptr || name[0] == '\0') return;
    TolmAutoLock lock(m_mutex);
    close_file();
    edit([&] {
        // A name of 512 bytes or more does not fit and leaves the stored name empty, which
        // open_file() treats as no file.
        if (strcpy_s(m_file_name, sizeof(m_file_name), name) != EOK) m_file_name[0] = '\0';
    });
}

// -------------------------------------------------------------- TolmLoggerEx

// The media logger's file rules as the log writer asks for them.
class TolmLoggerEx::FileRules : public qorv::logcore::FilePolicy {
public:
    // Holds a plain pointer to the logger, while the writer may share ownership of this object;
    // the logger's destructor therefore has to release the rules.
    explicit FileRules(TolmLoggerEx *owner) : m_owner(owner) {}
    std::string Roll(const qorv::logcore::FileState &state, size_t) override
    {
        return m_owner->next_file(state.open, state.written);
    }
    int Open(const std::string &path) override { return m_owner->open_path(path); }

private:
    TolmLoggerEx *m_owner;
};

TolmLoggerEx::TolmLoggerEx() { m_policy = std::make_shared<FileRules>(this); }

TolmLoggerEx::TolmLoggerEx(qorv::logcore::LogSink &sink) : TolmLogger(sink)
{
    m_policy = std::make_shared<FileRules>(this);
}

TolmLoggerEx::~TolmLoggerEx()
{
    // The writer must not ask these rules after this object is gone.
    m_sink->Release(m_policy.get());
}

const char *TolmLoggerEx::period_pattern(int type)
{
    switch (type) {
        case TOLM_LOG_TYPE_YEAR:
            return "%Y";
        case TOLM_LOG_TYPE_MONTH:
            return "%Y-%m";
        case TOLM_LOG_TYPE_HOUR:
            return "%Y%m%d%H";
        case TOLM_LOG_TYPE_DAY:
        default:
            return "%Y%m%d";
    }
}

void TolmLoggerEx::set_log_path(const char *path)
{
    if (path == nullptr || path[0] == '\0') return;
    edit([&] {
        // An unchanged path returns early and leaves m_period alone, so the open file goes on.
        // Clearing m_period makes next_file() see a new period.
        if (strcmp(m_path, path) == 0) return;
        if (strcpy_s(m_path, sizeof(m_path), path) != EOK) {
            printf("log path too long: %s\n", path);
            fflush(stdout);
        }
        // The next line starts a file under the new directory.
        m_period[0] = '\0';
    });
}

void TolmLoggerEx::set_log_type(int type)
{
    edit([&] {
        if (m_type == type) return;
        m_type = type;
        // Forces a new file even if both types would format to the same text.
        m_period[0] = '\0';
    });
}

void TolmLoggerEx::set_log_extra_name(const char *name)
{
    if (name == nullptr || name[0] == '\0') return;
    edit([&] {
        if (strcmp(m_extra_name, name) == 0) return;
        if (strcpy_s(m_extra_name, sizeof(m_extra_name), name) != EOK) {
            printf("log extra name too long: %s\n", name);
            fflush(stdout);
        }
        m_period[0] = '\0';
    });
}

// The public form takes the locks and the _locked form does the work. next_file() already runs
// under the writer's lock and calls the latter directly; going through edit() there would take
// m_mutex second, against the lock order.
bool TolmLoggerEx::get_current_dir()
{
    bool ok = false;
    edit([&] { ok = current_dir_locked(); });
    return ok;
}

bool TolmLoggerEx::current_dir_locked()
{
    if (getcwd(m_path, sizeof(m_path)) == nullptr) {
        m_path[0] = '\0';
        printf("get current path error!\n");
        fflush(stdout);
        return false;
    }
    return true;
}

bool TolmLoggerEx::create_dirs()
{
    bool ok = false;
    edit([&] { ok = create_dirs_locked(); });
    return ok;
}

// Adds a closing '/' to m_path if it lacks one, then creates each missing directory from the top
// down. An empty path fails.
bool TolmLoggerEx::create_dirs_locked()
{
    size_t len = strlen(m_path);
    if (len == 0) return false;
    if (m_path[len - 1] != '/') {
        // The slash and the NUL both need room, so a path without a closing slash may have at most
        // 255 characters.
        if (len + 1 >= sizeof(m_path)) {
            printf("create dir(%s) error!\n", m_path);
            fflush(stdout);
            return false;
        }
        m_path[len] = '/';
        m_path[len + 1] = '\0';
        ++len;
    }
    char level[sizeof(m_path)];
    // Starting at 1 skips the root slash. For "/a/b/" the cuts fall at 2 and 4, giving "/a" and
    // then "/a/b".
    for (size_t i = 1; i < len; ++i) {
        if (m_path[i] != '/') continue;
        memcpy_s(level, sizeof(level), m_path, i);
        level[i] = '\0';
        if (access(level, F_OK) == 0) continue;
        // EEXIST counts as success, because another process or thread may create the directory
        // between access() and mkdir().
        if (mkdir(level, 0755) != 0 && errno != EEXIST) {
            printf("create dir(%s) error!\n", level);
            fflush(stdout);
            return false;
        }
    }
    return true;
}

bool TolmLoggerEx::open_file()
{
    if (m_sink->IsOpen()) return true;
    std::string name;
    // The name is copied inside edit() because next_file() can rewrite it while another logger's
    // line is being written.
    edit([&] { name = m_file_name; });
    if (name.empty()) return false;
    return m_sink->Claim(m_policy, name);
}

int TolmLoggerEx::open_path(const std::string &path)
{
    char resolved[PATH_MAX] = {0};
    // Checks that the log directory exists and can be resolved; the resolved text appears just in
    // the message, and the file is opened by `path`.
    if (realpath(m_path, resolved) == nullptr) {
        printf("realpath _path:%s, file name:%s, resolve path:%s error\n", m_path, path.c_str(), resolved);
        fflush(stdout);
        return -1;
    }
    // A missing file is only reported here, as the open below creates it.
    if (access(path.c_str(), F_OK) != 0) {
        printf("access log file(%s) failed\n", path.c_str());
    }
    // As fopen's "a+" creates it, then 0640.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        printf("open log file(%s) failed\n", path.c_str());
        fflush(stdout);
        return -1;
    }
    // Sets the exact mode whatever the umask, also on a file that existed already. On failure the
    // descriptor is closed before -1 is returned.
    if (fchmod(fd, 0640) != 0) {
        printf("chmod log file(%s) 640 faild\n", path.c_str());
        fflush(stdout);
        close(fd);
        return -1;
    }
    printf("open log file(%s) success\n", path.c_str());
    fflush(stdout);
    return fd;
}

// Unlike the base version, this claims the writer without naming a file and leaves the name to
// next_file().
void TolmLoggerEx::log_data(int level, const char *bytes, int len)
{
    OneLine line(bytes, len);
    TolmAutoLock lock(m_mutex);
    // Nothing goes to a file in console mode, so no file is created.  For a
    // file, this logger's rules name it unless another family's own it.
    if (m_mode.load(std::memory_order_relaxed) != TOLM_LOG_MODE_CONSOLE && m_sink->Owner() == nullptr)
        m_sink->Claim(m_policy);
    write_log(level, line.data(), line.len());
}

// Returns "" to keep the open file, or the name of the file to open. A first call finds m_period
// empty and so counts as a new period.
std::string TolmLoggerEx::next_file(bool open, long long written)
{
    time_t now = time(nullptr);
    struct tm tmv;
    memset_s(&tmv, sizeof(tmv), 0, sizeof(tmv));
    // The period text changes at most once a second: it is made again only
    // for a new second (or another log type).
    const bool fresh = (long long)now != m_tag_second || m_type != m_tag_type;
    if (fresh) {
        localtime_r(&now, &tmv);
        if (strftime(m_tag, sizeof(m_tag), period_pattern(m_type), &tmv) == 0) m_tag[0] = '\0';
        m_tag_second = (long long)now;
        m_tag_type = m_type;
    }
    char tag[sizeof(m_period)];
    strcpy_s(tag, sizeof(tag), m_tag);

    m_written = written;
    long long limit = m_size_limit.load(std::memory_order_relaxed);
    bool period_changed = strcmp(tag, m_period) != 0;
    // A limit of 0 or less turns size rotation off. Only bytes already written count, so a file
    // can end somewhat above the limit.
    bool size_reached = limit > 0 && m_written >= limit;
    // With nothing changed, a closed file is reopened under its old name and appended to.
    if (!period_changed && !size_reached) return open ? std::string() : std::string(m_file_name);

    // On a cached second tmv is still zeroed, so it is filled here for the announcement.
    if (!fresh) localtime_r(&now, &tmv);
    if (m_announce_file_change.load(std::memory_order_relaxed)) {
        printf("change log file (%lld/%lld), now seconds: %ld, now tm: %04d-%02d-%02d %02d:%02d:%02d, "
               "strftime temp: %s, temp type:%d\n",
               m_written, limit, (long)now, tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
               tmv.tm_min, tmv.tm_sec, tag, m_type);
        fflush(stdout);
    }
    if (m_path[0] == '\0') current_dir_locked();
    // Also gives an existing directory its closing "/", which the file
    // name needs.
    create_dirs_locked();
    // A size change keeps the index and lets the search below move past the full file. A new
    // period, or a restart, searches from 0.
    if (period_changed) m_index = 0;
    m_written = 0;
    const char *extra = m_extra_name[0] != '\0' ? m_extra_name : "tolm";
    char name[sizeof(m_file_name)];
    for (;;) {
        if (snprintf_s(name, sizeof(name), sizeof(name) - 1, "%s%s_%s_%04d.log", m_path, extra, tag, m_index) < 0) {
            name[0] = '\0';
            break;
        }
        // Takes the first name not in use: if _0000 and _0001 exist, the result is _0002. The
        // search stops at 10000, and that name is used even if it exists.
        if (access(name, F_OK) != 0 || m_index > 9999) break;
        ++m_index;
    }
    if (period_changed) strcpy_s(m_period, sizeof(m_period), tag);
    strcpy_s(m_file_name, sizeof(m_file_name), name);
    return name;
}

// ------------------------------------------------------------ global logger

TolmLoggerEx *g_tolm_log = nullptr;

namespace {

struct GlobalLoggerInit {
    // The nullptr of g_tolm_log is a constant initialiser, set before any constructor runs, so it
    // cannot overwrite the pointer stored here.
    GlobalLoggerInit()
    {
        if (g_tolm_log == nullptr) {
            // Through the process's log writer, with the other families.
            g_tolm_log = new TolmLoggerEx(qorv::logcore::LogSink::process());
            g_tolm_log->set_log_level(TOLM_LOG_LEVEL_INFO);
            // The default mode is file output; switching to console keeps early lines from
            // creating a file before a directory is configured.
            g_tolm_log->set_log_mode(TOLM_LOG_MODE_CONSOLE);
        }
    }
};

// Highest priority: static objects of other files may log from their
// constructors.
__attribute__((init_priority(101))) GlobalLoggerInit g_global_logger_init;

}  // namespace
