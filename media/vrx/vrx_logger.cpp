#include "vrx_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vrx_toolbox.h"

namespace vrx {

namespace {

constexpr int64_t kCleanupEveryMs = 30000;

int64_t system_wall_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t system_monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The local calendar of a second, cached per thread: the C library's local
// time conversion takes a process-wide lock, so it runs at most once per
// second per thread.
struct LocalSecond {
    time_t second = (time_t)-1;
    struct tm tm {};
    int64_t day = 0;  // local days since the epoch
};

const LocalSecond &local_second(int64_t ms)
{
    thread_local LocalSecond cached;
    const time_t s = (time_t)(ms / 1000);
    if (s != cached.second) {
        cached.second = s;
        localtime_r(&s, &cached.tm);
        cached.day = ((int64_t)s + cached.tm.tm_gmtoff) / 86400;
    }
    return cached;
}

bool all_digits(const char *p, size_t n)
{
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
    }
    return true;
}

// "YYYY-MM-DD_new.log" or "YYYY-MM-DD_<digits>.log": the library's own
// files; anything else in the folder belongs to someone else.
bool is_own_file(const char *name)
{
    const size_t n = strlen(name);
    if (n < 10 + 1 + 1 + 4) return false;
    if (!all_digits(name, 4) || name[4] != '-' || !all_digits(name + 5, 2) || name[7] != '-' ||
        !all_digits(name + 8, 2) || name[10] != '_') {
        return false;
    }
    if (strcmp(name + n - 4, ".log") != 0) return false;
    const char *piece = name + 11;
    const size_t piece_len = n - 11 - 4;
    return (piece_len == 3 && memcmp(piece, "new", 3) == 0) || all_digits(piece, piece_len);
}

}  // namespace

Logger::Logger(Clock wall_ms, Clock monotonic_ms)
    : m_wall(wall_ms != nullptr ? wall_ms : &system_wall_ms),
      m_monotonic(monotonic_ms != nullptr ? monotonic_ms : &system_monotonic_ms)
{
    m_next_cleanup_ms.store(m_monotonic() + kCleanupEveryMs);
}

Logger::~Logger()
{
    if (m_fd >= 0) close(m_fd);
}

int64_t Logger::wall_ms() const
{
    return m_wall();
}

int64_t Logger::monotonic_ms() const
{
    return m_monotonic();
}

void Logger::SetConfig(int level, const std::string &directory, int size_limit)
{
    std::string dir = directory;
    if (dir.empty()) {
        char cwd[PATH_MAX];
        dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        if (dir != m_directory && m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
            m_fd_path.clear();
        }
        m_directory = dir;
        m_size_limit = size_limit;
    }
    m_level.store(std::clamp(level, VRX_LOGLEVEL_ALL, VRX_LOGLEVEL_NONE));
}

const char *Logger::GetLevelString(int level)
{
    static const char *const kTexts[] = {"All  : ", "Debug: ", "Info : ", "Warn : ", "Error: ", "None : "};
    return level >= 0 && level <= 5 ? kTexts[level] : "?    : ";
}

bool Logger::AccessFilePath(const std::string &file_path)
{
    std::string path = file_path;
    std::replace(path.begin(), path.end(), '\\', '/');
    return _vrx_internal::make_dir_path(_vrx_internal::dir_of_file(path), 0750);
}

std::string Logger::path_of_day(int64_t ms) const
{
    const struct tm &tm = local_second(ms).tm;
    char name[64];
    snprintf(name, sizeof name, "/%4.4d-%2.2d-%2.2d_new.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return m_directory + name;
}

std::string Logger::CurrentPath()
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return path_of_day(wall_ms());
}

void Logger::Print(int level, const char *format, ...)
{
    if (!enabled(level)) return;
    va_list args;
    va_start(args, format);
    Printv(level, format, args);
    va_end(args);
}

void Logger::Printv(int level, const char *format, va_list args)
{
    if (!enabled(level)) return;
    const int64_t now = wall_ms();
    const LocalSecond &local = local_second(now);
    // Allocated by the threads that log, not by every thread at its start.
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer.reset(new char[kLineBuffer]);
    char *line = buffer.get();
    int n = snprintf(line, kLineBuffer, "%2.2d:%2.2d:%2.2d.%3.3d %s", local.tm.tm_hour, local.tm.tm_min,
                     local.tm.tm_sec, (int)(now % 1000), GetLevelString(level));
    const int room = kLineBuffer - 1;  // one byte kept for the "\n"
    if (n < 0) return;
    if (n < room) {
        const int m = vsnprintf(line + n, (size_t)(room - n + 1), format, args);
        if (m > 0) n = std::min(n + m, room);
    }
    n = std::min(n, room);
    line[n++] = '\n';

    // The clean-up runs at most once per 30 s, on the thread whose line
    // comes first after the time has passed.
    const int64_t mono = monotonic_ms();
    int64_t due = m_next_cleanup_ms.load(std::memory_order_relaxed);
    if (mono >= due && m_next_cleanup_ms.compare_exchange_strong(due, mono + kCleanupEveryMs)) {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        clear_old_files_locked();
        check_open_file_locked();
    }
    write_line(now, local.day, line, (size_t)n);
}

void Logger::write_line(int64_t ms, int64_t day, const char *line, size_t n)
{
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        if (m_fd >= 0 && m_fd_day == day) {
            // O_APPEND: concurrent lines land whole, one after the other.
            (void)!write(m_fd, line, n);
            return;
        }
        if (m_directory.empty()) return;  // not configured
    }
    std::unique_lock<std::shared_mutex> lock(m_lock);
    if (m_directory.empty()) return;
    if (m_fd < 0 || m_fd_day != day) {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        m_fd_path = path_of_day(ms);
        if (AccessFilePath(m_fd_path)) {
            m_fd = open(m_fd_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        }
        m_fd_day = day;
        // A file that cannot be opened loses the line; the next one tries
        // again.
        if (m_fd < 0) {
            m_fd_day = -1;
            return;
        }
    }
    (void)!write(m_fd, line, n);
}

void Logger::check_open_file_locked()
{
    if (m_fd < 0) return;
    struct stat open_st;
    struct stat path_st;
    if (fstat(m_fd, &open_st) != 0 || stat(m_fd_path.c_str(), &path_st) != 0 || open_st.st_dev != path_st.st_dev ||
        open_st.st_ino != path_st.st_ino) {
        close(m_fd);
        m_fd = -1;
        m_fd_day = -1;
    }
}

void Logger::ClearOldFiles()
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    clear_old_files_locked();
    check_open_file_locked();
}

void Logger::clear_old_files_locked()
{
    if (m_size_limit <= 0 || m_directory.empty()) return;
    DIR *dir = opendir(m_directory.c_str());
    if (dir == nullptr) return;
    std::vector<std::pair<std::string, int64_t>> files;
    const int dir_fd = dirfd(dir);
    while (struct dirent *e = readdir(dir)) {
        if (!is_own_file(e->d_name)) continue;
        struct stat st;
        // A link is not one of the library's files, whatever it points at.
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        files.emplace_back(m_directory + "/" + e->d_name, (int64_t)st.st_size);
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    int64_t total = 0;
    for (const auto &f : files) total += f.second;
    size_t first = 0;
    while (first < files.size() && total + 2048 >= m_size_limit) {
        (void)unlink(files[first].first.c_str());
        total -= files[first].second;
        ++first;
    }
    if (first < files.size() && files.back().second > m_size_limit / 3) {
        const std::string &last = files.back().first;
        const size_t cut = last.rfind('_');
        char piece[32];
        snprintf(piece, sizeof piece, "%d.log", (int)(wall_ms() / 1000));
        (void)rename(last.c_str(), (last.substr(0, cut + 1) + piece).c_str());
    }
}

Logger &library_log()
{
    static Logger *const logger = new Logger();
    return *logger;
}

std::string url_for_log(const std::string &url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "(not a url)";
    const size_t host_start = scheme + 3;
    size_t slash = url.find('/', host_start);
    const size_t authority_end = slash == std::string::npos ? url.size() : slash;
    std::string authority = url.substr(host_start, authority_end - host_start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string out = url.substr(0, host_start) + authority;
    if (slash == std::string::npos) return out;
    // The application name, without a query; the stream name is never shown.
    const size_t app_end = url.find_first_of("/?", slash + 1);
    out += url.substr(slash, (app_end == std::string::npos ? url.size() : app_end) - slash);
    if (app_end != std::string::npos) out += "/...";
    return out;
}

}  // namespace vrx
