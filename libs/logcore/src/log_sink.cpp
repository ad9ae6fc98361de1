#include "logcore/log_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace qorv::logcore {

namespace {

// Signals whose default action ends the process; the gathered lines are
// written before that action is taken.
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM, SIGINT, SIGQUIT, SIGHUP};

// Writes all `n` bytes (a write cut short by a signal goes on); returns
// whether any byte went out.  A failed write drops the rest: logging never
// blocks a program on a broken disk.
bool write_all(int fd, const char *bytes, size_t n)
{
    size_t done = 0;
    while (fd >= 0 && done < n) {
        ssize_t w = ::write(fd, bytes + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += (size_t)w;
    }
    return done > 0;
}

void put_console(FILE *f, const char *line, size_t len)
{
    fwrite(line, 1, len, f);
    fflush(f);
}

}  // namespace

int FilePolicy::Open(const std::string &path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

void FilePolicy::Opened(const std::string &) {}

LogSink::LogSink() = default;

LogSink::~LogSink()
{
    std::unique_lock<std::mutex> g(m_mu);
    m_stopping = true;
    m_wake.notify_all();
    m_wake.wait(g, [this] { return !m_flusher_running; });
    CloseLocked();
}

LogSink &LogSink::process()
{
    static LogSink *sink = new LogSink();
    return *sink;
}

bool LogSink::Claim(std::shared_ptr<FilePolicy> policy, const std::string &first)
{
    std::lock_guard<std::mutex> g(m_mu);
    if (first.empty()) {
        if (policy == m_policy) return true;
        CloseLocked();
        m_policy = std::move(policy);
        return true;
    }
    if (!policy) return false;
    std::shared_ptr<FilePolicy> previous = std::move(m_policy);
    m_policy = std::move(policy);
    if (SwitchLocked(first)) return true;
    m_policy = std::move(previous);
    return false;
}

void LogSink::Release(const FilePolicy *policy)
{
    std::lock_guard<std::mutex> g(m_mu);
    if (policy == nullptr || m_policy.get() != policy) return;
    CloseLocked();
    m_policy.reset();
}

void LogSink::CloseFile(const FilePolicy *policy)
{
    std::lock_guard<std::mutex> g(m_mu);
    if (policy == nullptr || m_policy.get() != policy) return;
    CloseLocked();
}

std::shared_ptr<FilePolicy> LogSink::Owner() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_policy;
}

bool LogSink::Write(const char *line, size_t len, bool to_file, unsigned console, bool gather)
{
    std::lock_guard<std::mutex> g(m_mu);
    bool filed = false;
    if (to_file && m_policy) {
        FileState state;
        state.open = m_fd >= 0;
        state.path = &m_path;
        state.written = m_written;
        const std::string next = m_policy->Roll(state, len);
        if (!next.empty()) SwitchLocked(next);
        if (m_fd >= 0) {
            filed = true;
            if (m_gathered.size() + len > kGatherBytes) WriteGatheredLocked();
            m_written += (int64_t)len;
            const bool was_empty = m_gathered.empty();
            if (gather && !m_write_through && len < kGatherBytes) {
                m_gathered.append(line, len);
                if (was_empty) {
                    StartFlusherLocked();
                    m_wake.notify_one();
                }
            } else if (!was_empty) {
                // Behind the lines before it, in the same write.
                m_gathered.append(line, len);
                WriteGatheredLocked();
            } else if (write_all(m_fd, line, len)) {
                m_file_writes.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (console & kStdout) put_console(stdout, line, len);
    if ((console & kStderr) || ((console & kStderrWithoutFile) && !filed)) put_console(stderr, line, len);
    return filed;
}

size_t LogSink::WriteRaw(const char *bytes, size_t len)
{
    std::lock_guard<std::mutex> g(m_mu);
    if (m_fd < 0 || bytes == nullptr || len == 0) return 0;
    WriteGatheredLocked();
    size_t done = 0;
    while (done < len) {
        ssize_t w = ::write(m_fd, bytes + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += (size_t)w;
    }
    m_written += (int64_t)done;
    return done;
}

void LogSink::Flush()
{
    std::lock_guard<std::mutex> g(m_mu);
    WriteGatheredLocked();
}

bool LogSink::IsOpen() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_fd >= 0;
}

std::string LogSink::CurrentFile() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_path;
}

int64_t LogSink::Written() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_written;
}

void LogSink::SetWriteThrough(bool on)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_write_through = on;
    if (on) WriteGatheredLocked();
}

void LogSink::WriteGatheredLocked()
{
    if (!m_gathered.empty() && write_all(m_fd, m_gathered.data(), m_gathered.size()))
        m_file_writes.fetch_add(1, std::memory_order_relaxed);
    m_gathered.clear();
}

bool LogSink::SwitchLocked(const std::string &path)
{
    const int fd = m_policy->Open(path);
    if (fd < 0) return false;
    CloseLocked();
    m_fd = fd;
    m_path = path;
    struct stat st;
    m_written = fstat(fd, &st) == 0 ? (int64_t)st.st_size : 0;
    m_policy->Opened(path);
    return true;
}

void LogSink::CloseLocked()
{
    // The old file's lines end in the old file.
    WriteGatheredLocked();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_path.clear();
    m_written = 0;
}

void LogSink::StartFlusherLocked()
{
    if (m_flusher_running || m_write_through || m_stopping) return;
    try {
        std::thread([this] { FlusherLoop(); }).detach();
        m_flusher_running = true;
    } catch (const std::exception &) {
        // No thread to wait for the delay: every line is written at once.
        m_write_through = true;
        WriteGatheredLocked();
    }
}

void LogSink::FlusherLoop()
{
    std::unique_lock<std::mutex> g(m_mu);
    while (!m_stopping) {
        m_wake.wait(g, [this] { return m_stopping || !m_gathered.empty(); });
        if (m_stopping) break;
        // The first gathered line waits at most the delay; the lines behind
        // it go out with it.
        m_wake.wait_for(g, kGatherDelay, [this] { return m_stopping; });
        WriteGatheredLocked();
    }
    m_flusher_running = false;
    m_wake.notify_all();
}

void LogSink::OnFatalSignal(int sig)
{
    int saved = errno;
    LogSink &s = process();
    // The crashing thread may be inside a write of another thread's line:
    // try for a moment, then leave the lines rather than hang the process.
    for (int i = 0; i < 1000; ++i) {
        if (s.m_mu.try_lock()) {
            s.WriteGatheredLocked();
            s.m_mu.unlock();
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
void LogSink::AtExit() { process().SetWriteThrough(true); }

void LogSink::ForkPrepare() { process().m_mu.lock(); }
void LogSink::ForkParent() { process().m_mu.unlock(); }

// The parent still owns the gathered lines; the child has no flusher thread
// and writes its own lines at once.
void LogSink::ForkChild()
{
    LogSink &s = process();
    s.m_gathered.clear();
    s.m_flusher_running = false;  // the thread lives in the parent only
    s.m_write_through = true;
    s.m_mu.unlock();
}

void LogSink::InstallProcessHooks()
{
    static std::once_flag once;
    std::call_once(once, [] {
        process();
        atexit(AtExit);
        pthread_atfork(ForkPrepare, ForkParent, ForkChild);
        // Signals someone else already handles are left to them.
        for (int sig : kFatalSignals) {
            struct sigaction old;
            if (sigaction(sig, nullptr, &old) != 0) continue;
            if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
            struct sigaction sa;
            memset(&sa, 0, sizeof(sa));
            sa.sa_handler = OnFatalSignal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            sigaction(sig, &sa, nullptr);
        }
    });
}

}  // namespace qorv::logcore
