// The catalogue work of the lower platforms (their Catalog answers and
// Catalog notices), off the SIP workers that answer every platform's
// keepalives and REGISTERs.
//
// Each platform has a queue of its own, bounded in entries and bytes, and
// all of them together are bounded in bytes: a platform that floods its
// catalogue fills its own share and is refused past it, never the others'.
// The platforms' queues are served by a few low-priority workers of the
// gateways' task pool in turn, one entry of a platform at a time, so the
// work of one platform stays in its order and a long queue does not hold
// back a short one.
//
// Threads: Queue and Queued from any thread; the work runs on the pool's
// workers, never two entries of one platform at once.  Stop drops what has
// not begun and waits for what has.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "gateway/tasks.h"

namespace federator::gb {

class CatalogQueue {
public:
    struct Limits {
        size_t workers = 4;
        size_t perPlatformEntries = 4096;
        size_t perPlatformBytes = 16u << 20;
        size_t totalBytes = 256u << 20;
    };
    explicit CatalogQueue(Limits limits);
    ~CatalogQueue() { Stop(); }
    CatalogQueue(const CatalogQueue &) = delete;
    CatalogQueue &operator=(const CatalogQueue &) = delete;

    // Queues `work` behind the platform's earlier entries; `bytes` is what
    // it holds (its body).  False, with nothing queued, when the platform's
    // share or the total is used up, or once Stop has begun.
    bool Queue(const std::string &platformID, std::function<void()> work, size_t bytes);
    // Entries waiting or running, over every platform.
    size_t Queued();
    // Waits until no entry waits or runs, at most `limit`; false when some
    // still do.
    bool WaitIdle(std::chrono::milliseconds limit);
    void Stop();

private:
    struct Entry {
        std::function<void()> work;
        size_t bytes = 0;
    };
    struct Inbox {
        std::deque<Entry> entries;  // the front one runs while it is there
        size_t bytes = 0;
    };
    // Runs the platform's front entry, then gives the pool its next turn.
    void serve(const std::string &platformID);

    Limits m_limits;
    std::mutex m_mu;
    std::condition_variable m_idle;  // m_entries back to 0
    std::map<std::string, Inbox> m_inboxes;  // platforms with work only
    size_t m_bytes = 0, m_entries = 0;
    bool m_stopped = false;
    gb28181::TaskGroup m_pool;
};

}  // namespace federator::gb
