// The pacing loop that drives every playback session's sending: a few
// threads, each with a heap of the sessions it owns ordered by the time
// their next frame is due.  A thread sleeps until the earliest due time,
// runs that session's step (which sends what is due and says when it wants
// to run again) and sleeps again; a thousand sessions cost a few threads
// and one wake-up per due time instead of a thread per session.
//
// Steps must not block for long: sends are non-blocking (a connection
// keeps what the socket did not take and the session retries it on its
// next step), waits are due times.  A session is owned by one thread for
// its whole life, so its steps never run at once.
//
// Threads: Add and Wake may be called from any thread.  After the step that
// returns kPaceDone the pacer calls the task's PaceFinished and never
// touches the task again.
#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vodserve::common {

// A step's answer: no further step.
inline constexpr int64_t kPaceDone = -1;

class FramePacer;

class PacedTask {
public:
    virtual ~PacedTask() = default;
    // Runs one step at `nowMs` (the pacer's clock, FramePacer::NowMs);
    // returns the time of the next step (now or earlier: at once) or
    // kPaceDone.
    virtual int64_t PaceStep(int64_t nowMs) = 0;
    // The last step is over; the pacer holds nothing of the task any more.
    virtual void PaceFinished() = 0;

private:
    friend class FramePacer;
    // The pacer's record of the task, under its shard's lock: the heap
    // entry that counts (others are stale), whether a step runs now and
    // whether it was woken meanwhile.  Kept here rather than in a table of
    // the pacer, so that no step looks the task up.
    size_t m_paceShard = 0;
    uint64_t m_paceSeq = 0;
    size_t m_paceEntries = 0;  // heap entries of the task, stale ones too
    bool m_paceAdded = false, m_paceRunning = false, m_paceWake = false;
};

class FramePacer {
public:
    // `threads` pacing threads (at least 1).
    explicit FramePacer(int threads);
    // Every task added must have finished before.
    ~FramePacer();
    FramePacer(const FramePacer &) = delete;
    FramePacer &operator=(const FramePacer &) = delete;

    // The task's first step runs at once.
    void Add(PacedTask *task);
    // Runs the task's next step at once (a step in progress is followed by
    // another at once).  Nothing for a task not added or already finished.
    void Wake(PacedTask *task);

    // Monotonic milliseconds.
    static int64_t NowMs();
    size_t Threads() const { return m_shards.size(); }
    // Tasks being paced, for tests and reports.
    size_t Tasks() const;

private:
    struct Entry {
        int64_t due;
        uint64_t seq;
        PacedTask *task;
        bool operator>(const Entry &o) const { return due != o.due ? due > o.due : seq > o.seq; }
    };
    struct Shard {
        mutable std::mutex mu;
        std::condition_variable cv;
        // A heap by due time (std::push_heap with std::greater): a plain
        // vector, so that a finished task's stale entries can be taken out.
        std::vector<Entry> heap;
        size_t tasks = 0;
        uint64_t seq = 0;
        bool stopping = false;
        std::thread thread;
    };
    void run(Shard &sh);
    void push(Shard &sh, PacedTask *task, int64_t due);
    Entry pop(Shard &sh);

    std::vector<std::unique_ptr<Shard>> m_shards;
    std::mutex m_pickMu;
    size_t m_next = 0;
};

// As many threads as the host has cores, at most 4.
int DefaultPacingThreads();

// The process's pacer (made on first use, never destroyed), with
// DefaultPacingThreads threads.
FramePacer &DefaultPacer();

}  // namespace vodserve::common
