/*
 * Runs many timed tasks on a few threads. Add gives a task to one shard, whose thread in `run`
 * takes the earliest heap entry, waits until it is due, calls PaceStep without the lock and pushes
 * the task again at the time it returned. Entries are not changed in place: a newer push gets a
 * higher sequence number, and older entries of that task are dropped when they reach the top. The
 * heap and the tasks' bookkeeping belong to the shard's lock, which push and pop expect to be
 * held.
 */
#include "service/common/frame_pacer.h"

#include <algorithm>
#include <chrono>

namespace vodserve::common {

// Must stay on steady_clock: `run` turns these milliseconds back into a steady_clock time point to
// wait for.
int64_t FramePacer::NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

FramePacer::FramePacer(int threads)
{
    // With no shard, the modulo in Add would divide by zero.
    threads = std::max(1, threads);
    for (int i = 0; i < threads; ++i) m_shards.push_back(std::make_unique<Shard>());
    for (auto &sh : m_shards) {
        Shard *s = sh.get();
        s->thread = std::thread([this, s] { run(*s); });
    }
}

FramePacer::~FramePacer()
{
    for (auto &sh : m_shards) {
        {
            std::lock_guard<std::mutex> l(sh->mu);
            // Set under the lock, so a thread about to wait cannot miss both the flag and the
            // notification.
            sh->stopping = true;
        }
        sh->cv.notify_all();
    }
    for (auto &sh : m_shards)
        if (sh->thread.joinable()) sh->thread.join();
}

size_t FramePacer::Tasks() const
{
    size_t n = 0;
    for (const auto &sh : m_shards) {
        std::lock_guard<std::mutex> l(sh->mu);
        n += sh->tasks;
    }
    return n;
}

// For example, a task due at 5000 with sequence 7 is woken at 1200: the new entry with sequence 8
// runs, and the old one is later discarded.
void FramePacer::push(Shard &sh, PacedTask *task, int64_t due)
{
    task->m_paceSeq = ++sh.seq;
    ++task->m_paceEntries;
    const bool earliest = sh.heap.empty() || due < sh.heap.front().due;
    sh.heap.push_back(Entry{due, task->m_paceSeq, task});
    std::push_heap(sh.heap.begin(), sh.heap.end(), std::greater<Entry>());
    // A later entry needs no signal, as the thread already wakes for an earlier one.
    if (earliest) sh.cv.notify_one();
}

FramePacer::Entry FramePacer::pop(Shard &sh)
{
    std::pop_heap(sh.heap.begin(), sh.heap.end(), std::greater<Entry>());
    Entry e = sh.heap.back();
    sh.heap.pop_back();
    --e.task->m_paceEntries;
    return e;
}

void FramePacer::Add(PacedTask *task)
{
    size_t i;
    {
        std::lock_guard<std::mutex> l(m_pickMu);
        // Round robin: with 4 shards, the fifth task joins the first one's thread.
        i = m_next++ % m_shards.size();
    }
    Shard &sh = *m_shards[i];
    std::lock_guard<std::mutex> l(sh.mu);
    task->m_paceShard = i;
    task->m_paceAdded = true;
    task->m_paceRunning = task->m_paceWake = false;
    ++sh.tasks;
    push(sh, task, NowMs());
}

void FramePacer::Wake(PacedTask *task)
{
    const size_t i = task->m_paceShard;
    if (i >= m_shards.size()) return;
    Shard &sh = *m_shards[i];
    std::lock_guard<std::mutex> l(sh.mu);
    if (!task->m_paceAdded) return;
    // An entry pushed now would be superseded by the push that follows the step, losing the wake,
    // so only a flag is left for `run`.
    if (task->m_paceRunning) {
        task->m_paceWake = true;
        return;
    }
    push(sh, task, NowMs());
}

void FramePacer::run(Shard &sh)
{
    std::unique_lock<std::mutex> l(sh.mu);
    while (!sh.stopping) {
        if (sh.heap.empty()) {
            sh.cv.wait(l);
            continue;
        }
        // Every entry's task is alive: a finished task's entries are taken
        // out of the heap before it is finished.
        const Entry e = sh.heap.front();
        if (e.task->m_paceSeq != e.seq) {
            (void)pop(sh);  // superseded by a later schedule of the task
            continue;
        }
        const int64_t now = NowMs();
        if (e.due > now) {
            // New work or a stop can end the wait early, so the loop looks at the heap afresh.
            sh.cv.wait_until(l, std::chrono::steady_clock::time_point(std::chrono::milliseconds(e.due)));
            continue;
        }
        (void)pop(sh);
        e.task->m_paceRunning = true;
        e.task->m_paceWake = false;
        // Unlocked for the step, so Add and Wake on this shard do not wait for it.
        l.unlock();
        int64_t next = e.task->PaceStep(now);
        l.lock();
        if (next == kPaceDone) {
            // Leftover entries point to a task that may be gone after PaceFinished. Erasing them
            // breaks the heap order, hence the rebuild.
            if (e.task->m_paceEntries > 0) {
                std::erase_if(sh.heap, [t = e.task](const Entry &x) { return x.task == t; });
                std::make_heap(sh.heap.begin(), sh.heap.end(), std::greater<Entry>());
                e.task->m_paceEntries = 0;
            }
            e.task->m_paceAdded = false;
            e.task->m_paceRunning = false;
            --sh.tasks;
            l.unlock();
            // The task may destroy itself here, so it is not touched afterwards.
            e.task->PaceFinished();
            l.lock();
            continue;
        }
        e.task->m_paceRunning = false;
        if (e.task->m_paceWake) next = std::min(next, NowMs());
        push(sh, e.task, next);
    }
}

// hardware_concurrency may return 0 when the count is unknown, which becomes 1; 16 cores give 4.
int DefaultPacingThreads()
{
    // A few threads even on one core: a step that is slow for any reason
    // (reads of the store go to the read pool) then holds up only the
    // sessions of its own thread.
    return (int)std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

FramePacer &DefaultPacer()
{
    static FramePacer *pacer = new FramePacer(DefaultPacingThreads());
    return *pacer;
}

}  // namespace vodserve::common
