#include "service/common/frame_pacer.h"

#include <algorithm>
#include <chrono>

namespace vodserve::common {

int64_t FramePacer::NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

FramePacer::FramePacer(int threads)
{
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
        n += sh->slots.size();
    }
    return n;
}

void FramePacer::push(Shard &sh, PacedTask *task, Slot &slot, int64_t due)
{
    slot.seq = ++sh.seq;
    const bool earliest = sh.heap.empty() || due < sh.heap.top().due;
    sh.heap.push(Entry{due, slot.seq, task});
    if (earliest) sh.cv.notify_one();
}

void FramePacer::Add(PacedTask *task)
{
    size_t i;
    {
        std::lock_guard<std::mutex> l(m_pickMu);
        i = m_next++ % m_shards.size();
    }
    task->m_paceShard = i;
    Shard &sh = *m_shards[i];
    std::lock_guard<std::mutex> l(sh.mu);
    push(sh, task, sh.slots[task], NowMs());
}

void FramePacer::Wake(PacedTask *task)
{
    const size_t i = task->m_paceShard;
    if (i >= m_shards.size()) return;
    Shard &sh = *m_shards[i];
    std::lock_guard<std::mutex> l(sh.mu);
    auto it = sh.slots.find(task);
    if (it == sh.slots.end()) return;
    if (it->second.running) {
        it->second.wake = true;
        return;
    }
    push(sh, task, it->second, NowMs());
}

void FramePacer::run(Shard &sh)
{
    std::unique_lock<std::mutex> l(sh.mu);
    while (!sh.stopping) {
        if (sh.heap.empty()) {
            sh.cv.wait(l);
            continue;
        }
        const Entry e = sh.heap.top();
        auto it = sh.slots.find(e.task);
        if (it == sh.slots.end() || it->second.seq != e.seq) {
            sh.heap.pop();  // superseded by a later schedule of the task
            continue;
        }
        const int64_t now = NowMs();
        if (e.due > now) {
            sh.cv.wait_until(l, std::chrono::steady_clock::time_point(std::chrono::milliseconds(e.due)));
            continue;
        }
        sh.heap.pop();
        it->second.running = true;
        it->second.wake = false;
        l.unlock();
        int64_t next = e.task->PaceStep(now);
        l.lock();
        // Only this thread removes slots, so the task's slot is still there.
        it = sh.slots.find(e.task);
        if (next == kPaceDone) {
            sh.slots.erase(it);
            l.unlock();
            e.task->PaceFinished();
            l.lock();
            continue;
        }
        it->second.running = false;
        if (it->second.wake) next = std::min(next, NowMs());
        push(sh, e.task, it->second, next);
    }
}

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
