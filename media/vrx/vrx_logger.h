// The RTMP library's own log, apart from the log of the program that uses
// it: lines go to one file per local day, "<directory>/YYYY-MM-DD_new.log",
// and every 30 s (when a line is written) the library's day files in that
// directory are held under a size limit: the oldest are deleted, and a
// current file past a third of the limit is renamed to
// "YYYY-MM-DD_<epoch seconds>.log" so that the next line starts a new one.
// Files of other writers in the same directory are never counted, deleted
// or renamed.
//
// Levels: 0 All, 1 Debug, 2 Info, 3 Warn, 4 Error, 5 None.  A line below the
// configured level costs one atomic load (the level is 5, nothing written,
// until SetConfig).
//
// Thread ownership: any thread may log.  A line is formatted in a buffer of
// the calling thread and appended with one write to a file kept open
// (O_APPEND), under a shared hold of the logger's lock, so stream threads do
// not wait for each other; only opening a file (a new day, a changed
// directory, a file the clean-up or someone else moved away), the clean-up
// and SetConfig take the lock alone.  The process-wide logger is never
// destroyed, so threads may log until the process ends.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <shared_mutex>
#include <string>

namespace vrx {

constexpr int VRX_LOGLEVEL_ALL = 0;
constexpr int VRX_LOGLEVEL_DEBUG = 1;
constexpr int VRX_LOGLEVEL_INFO = 2;
constexpr int VRX_LOGLEVEL_WARN = 3;
constexpr int VRX_LOGLEVEL_ERROR = 4;
constexpr int VRX_LOGLEVEL_NONE = 5;

class Logger {
public:
    // The clocks: wall time in milliseconds since the epoch (dates the
    // lines, the day files and the renamed pieces) and a monotonic one in
    // milliseconds (spaces the clean-ups).  Null means the system's.
    using Clock = int64_t (*)();
    explicit Logger(Clock wall_ms = nullptr, Clock monotonic_ms = nullptr);
    ~Logger();
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    // An empty directory is the current working directory (the service's
    // own folder), never the file-system root.
    void SetConfig(int level, const std::string &directory, int size_limit);
    bool enabled(int level) const { return level >= m_level.load(std::memory_order_relaxed); }
    void Print(int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void Printv(int level, const char *format, va_list args);

    // "All  : " .. "None : "; "?    : " outside 0..5.
    static const char *GetLevelString(int level);
    // Creates the missing folders of a file path (mode 0750); true when the
    // folder of the file exists afterwards.
    static bool AccessFilePath(const std::string &file_path);
    // The clean-up (also run by the writer every 30 s).
    void ClearOldFiles();

    // The file lines of today go to.
    std::string CurrentPath();

    // The longest line written; a longer one is cut (and ends in "\n").
    static constexpr int kLineBuffer = 32768;

private:
    int64_t wall_ms() const;
    int64_t monotonic_ms() const;
    // The day file of local time `ms` in the configured folder.
    std::string path_of_day(int64_t ms) const;
    void clear_old_files_locked();
    // Under the lock alone: drops the open file when its path no longer
    // names it (deleted or renamed), so that the next line creates it.
    void check_open_file_locked();
    void write_line(int64_t ms, int64_t day, const char *line, size_t n);

    Clock m_wall;
    Clock m_monotonic;
    std::atomic<int> m_level{VRX_LOGLEVEL_NONE};
    std::atomic<int64_t> m_next_cleanup_ms{0};

    mutable std::shared_mutex m_lock;
    std::string m_directory;
    int m_size_limit = 0;
    int m_fd = -1;
    int64_t m_fd_day = -1;  // the local day (days since the epoch) of m_fd
    std::string m_fd_path;
};

// The library's process-wide logger.
Logger &library_log();

// Cuts what must not reach a log line off an RTMP URL: the user and password
// before "@", and the stream name with its query (which may carry a token).
// "rtmp://user:pw@host:1935/live/cam?token=x" gives "rtmp://host:1935/live/...".
std::string url_for_log(const std::string &url);

}  // namespace vrx

#define VRX_LOG(level, ...)                                                         \
    do {                                                                            \
        if (::vrx::library_log().enabled(level)) ::vrx::library_log().Print((level), __VA_ARGS__); \
    } while (0)
#define VRX_LOG_DEBUG(...) VRX_LOG(::vrx::VRX_LOGLEVEL_DEBUG, __VA_ARGS__)
#define VRX_LOG_INFO(...) VRX_LOG(::vrx::VRX_LOGLEVEL_INFO, __VA_ARGS__)
#define VRX_LOG_WARN(...) VRX_LOG(::vrx::VRX_LOGLEVEL_WARN, __VA_ARGS__)
#define VRX_LOG_ERROR(...) VRX_LOG(::vrx::VRX_LOGLEVEL_ERROR, __VA_ARGS__)
