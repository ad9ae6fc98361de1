// The writer under every logger family: one log file per process with the
// console beside it.
//
// A logger family (a "face") formats its own lines and keeps its own level;
// it hands each finished line to a LogSink, which writes it whole -- to the
// open file in one write, and to standard output or standard error when the
// face asks -- under one lock, so lines of every thread and every face
// never mix inside a line and keep the order they were written in.
//
// Which files the sink writes, and when it starts a new one, is a
// FilePolicy: the face that owns the file hands its own naming, rotation and
// clean-up rules to the sink (Claim), and every other face's lines follow
// into that file.  LogSink::process() is the one sink of the process that
// the process-wide loggers share; a face built on its own (a test's
// logger) may keep a sink of its own.
//
// Lines may also be gathered: a face marks the lines that can wait, which
// are written together at most kGatherDelay after the first of them (or
// when kGatherBytes have gathered); a line that cannot wait, a flush, a new
// file and the process's exit write everything gathered before it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qorv::logcore {

// What a policy sees of the sink's file, under the sink's lock.
struct FileState {
    bool open = false;
    const std::string *path = nullptr;  // the open file's path ("" when none)
    int64_t written = 0;                // bytes handed to it, its size when it was opened included
};

// The naming, rotation and clean-up rules of the face that owns the file.
// Every call comes under the sink's lock, one at a time.
class FilePolicy {
public:
    virtual ~FilePolicy() = default;
    // Before a line of `line_size` bytes goes to the file: the path of a new
    // file to open, or "" to keep the open one (or none).
    virtual std::string Roll(const FileState &state, size_t line_size) = 0;
    // Opens `path` for appending: the descriptor, or -1 (the open file, if
    // any, is kept and the line goes there).
    virtual int Open(const std::string &path);
    // After the sink moved to the new file (the old one's lines are in it
    // and it is closed).
    virtual void Opened(const std::string &path);
};

enum Console : unsigned {
    kNoConsole = 0,
    kStdout = 1,
    kStderr = 2,
    // Standard error only when the line found no file to go to.
    kStderrWithoutFile = 4,
};

class LogSink {
public:
    static constexpr size_t kGatherBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds kGatherDelay{50};

    LogSink();
    ~LogSink();
    LogSink(const LogSink &) = delete;
    LogSink &operator=(const LogSink &) = delete;

    // The process's sink: made on first use, never destroyed (threads and
    // static destructors may log until the process ends).
    static LogSink &process();

    // Gives the file to `policy` (the previous file's lines are written and
    // it is closed).  With `first` non-empty that file is opened at once:
    // false, and nothing changed, when it cannot be.  Otherwise the policy
    // names the first file at the first line.
    bool Claim(std::shared_ptr<FilePolicy> policy, const std::string &first = "");
    // Only when `policy` owns the file: closes it and forgets the policy
    // (lines for the file are dropped until the next Claim).
    void Release(const FilePolicy *policy);
    // Only when `policy` owns the file: closes it and keeps the policy, whose
    // Roll names the next file.
    void CloseFile(const FilePolicy *policy);
    // The policy that owns the file, null when none does.
    std::shared_ptr<FilePolicy> Owner() const;

    // One finished line (its line end included).  `to_file`: for the file;
    // `console`: Console bits; `gather`: the line may wait (see above).
    // Returns whether the line went to a file.
    bool Write(const char *line, size_t len, bool to_file, unsigned console, bool gather = false);
    // Raw bytes to the open file, outside any rotation; the count written.
    size_t WriteRaw(const char *bytes, size_t len);
    // Writes the gathered lines.
    void Flush();

    bool IsOpen() const;
    std::string CurrentFile() const;
    int64_t Written() const;
    // The writes made to files so far (a gathered batch is one).
    uint64_t FileWrites() const { return m_file_writes.load(std::memory_order_relaxed); }

    // For the process's sink: the gathered lines are written at exit and
    // before a fatal signal's default action (signals nobody else handles),
    // and a forked child writes its own lines at once (its parent keeps the
    // gathered ones).  Once per process; later calls do nothing.
    static void InstallProcessHooks();
    // true: lines gathered from now on are written at once (as after the
    // process's exit began, or in a forked child); false: gathered again.
    void SetWriteThrough(bool on);

    // Runs `fn` under the sink's lock (a face's own state that its policy
    // reads as well).
    template <class F>
    auto Locked(F &&fn) const
    {
        std::lock_guard<std::mutex> g(m_mu);
        return fn();
    }

private:
    void WriteGatheredLocked();
    bool SwitchLocked(const std::string &path);
    void CloseLocked();
    void StartFlusherLocked();
    void FlusherLoop();
    static void OnFatalSignal(int sig);
    static void AtExit();
    static void ForkPrepare();
    static void ForkParent();
    static void ForkChild();

    // Not recursive: a forked child must be able to unlock the lock its
    // parent's thread took before the fork.  Policies never log.
    mutable std::mutex m_mu;
    std::shared_ptr<FilePolicy> m_policy;
    int m_fd = -1;
    std::string m_path;
    int64_t m_written = 0;
    std::string m_gathered;
    std::condition_variable m_wake;
    // The flusher thread runs detached (a forked child has none); the
    // sink's destructor waits for it to end.
    bool m_flusher_running = false;
    bool m_stopping = false;
    bool m_write_through = false;
    std::atomic<uint64_t> m_file_writes{0};
};

// The threshold of a face: a line passes when its level is at or above the
// threshold (levels that grow with severity) or at or below it (levels that
// grow with detail).  Read without a lock from every thread.
class LevelGate {
public:
    enum Order { kSevereIsHigh, kVerboseIsHigh };
    LevelGate(Order order, int level) : m_order(order), m_level(level) {}
    void Set(int level) { m_level.store(level, std::memory_order_relaxed); }
    int Get() const { return m_level.load(std::memory_order_relaxed); }
    bool Passes(int level) const { return m_order == kSevereIsHigh ? level >= Get() : level <= Get(); }

private:
    const Order m_order;
    std::atomic<int> m_level;
};

}  // namespace qorv::logcore
