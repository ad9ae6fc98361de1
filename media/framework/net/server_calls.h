// Work that other threads hand to a server's loop thread, each caller
// waiting for it to be done.  The loop thread alone owns what such work
// touches (the token store, the connections that have not named their
// stream yet), so an inner-API thread that adds a play token does not lock
// them: it queues the work, wakes the loop and waits; the loop runs every
// queued call once a pass.
//
// A call the loop did not run in time stays queued and runs later (its
// outcome is no longer waited for): what it captures must own its data.
// Once cancelled (the server is stopping), every waiting caller is told so
// and later calls are refused without running.
//
// Threads: call and cancel from any thread; run_pending on the loop thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class ServerCalls {
public:
    enum class Outcome {
        done,       // the loop ran it
        timed_out,  // not run within the wait (it still runs later)
        refused,    // cancelled before it ran, or queued after the cancel
    };

    ServerCalls() = default;
    ServerCalls(const ServerCalls &) = delete;
    ServerCalls &operator=(const ServerCalls &) = delete;

    // Queues `work`, calls `wake` (which ends the loop's sleep) and waits up
    // to `wait_ms` for the loop to run it.
    Outcome call(std::function<void()> work, const std::function<void()> &wake, int wait_ms);
    // Loop thread: runs what is queued, in order.
    void run_pending();
    // Any thread: answers every waiting caller as refused and refuses later
    // calls.
    void cancel();
    bool cancelled() const;

private:
    struct Call {
        std::function<void()> work;
        bool done = false;
        bool ran = false;
    };
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::shared_ptr<Call>> m_calls;
    bool m_cancelled = false;
};
