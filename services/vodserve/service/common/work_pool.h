// A pool of worker threads for jobs that may block (reads from a slow
// store, reports to the key agent) and must not run on the pacing threads.
// Threads are added while jobs wait and none is idle, up to the pool's
// bound, and live as long as the process; jobs beyond the bound wait in
// order.
//
// Threads: Post may be called from any thread.  Pools are never destroyed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace vodserve::common {

class WorkPool {
public:
    explicit WorkPool(int maxThreads);
    WorkPool(const WorkPool &) = delete;
    WorkPool &operator=(const WorkPool &) = delete;

    void Post(std::function<void()> job);
    // Threads started so far.
    int Threads() const;

private:
    void run();

    const int m_max;
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    int m_threads = 0, m_idle = 0;
};

// The pool of the background reads of every playback session.
inline constexpr int kReadPoolThreads = 32;
WorkPool &ReadPool();

// The pool that takes up what players send (handshakes, heartbeats, speed
// and skip requests): a skip waits for the store, so it does not run on the
// thread that watches every connection's socket.
inline constexpr int kControlPoolThreads = 32;
WorkPool &ControlPool();

// The pool of the handshakes' waits (a short token's request, the recording
// list from the recording service, the first index): a handshake hands its
// connection over to it and the control turn ends, so a recording service
// that does not answer holds up new handshakes only, never the heartbeats
// and requests of the players already playing.
inline constexpr int kHandshakePoolThreads = 64;
WorkPool &HandshakePool();

// The pool of the data-usage reports (each waits for the key agent).
inline constexpr int kReportPoolThreads = 8;
WorkPool &ReportPool();

}  // namespace vodserve::common
