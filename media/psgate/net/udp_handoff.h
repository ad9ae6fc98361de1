// Datagram blocks handed raw from a UDP receive thread to the worker that
// owns the connection: a bounded single-producer single-consumer queue per
// connection, so that the demultiplexer and the playback state live on the
// worker (no lock between the two threads) and a block is handled as soon as
// the worker wakes, not on a timer.
//
// The worker is woken through one event descriptor for all of its
// connections (UdpWakeGroup): a receive pass that filled the queues of many
// connections puts them on the group's ready list and writes the descriptor
// at most once, and the worker answers with one epoll event that drains
// every ready queue.  A wake per connection cost a write and an epoll event
// per camera and pass, which at saturation of one core was more than the
// batching it replaced.
//
// Threads: Push() and Wake() on the one receive thread of the socket;
// Drain(), the group's drain and the destructors on the owning worker, once
// the receive thread can no longer push (its channel detached) and the
// handoff was taken off the group (UdpWakeGroup::Forget).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class UdpWakeGroup;

class UdpHandoff {
public:
    // Blocks and bytes held at most; a block beyond them is dropped (and
    // counted), so a worker that falls behind cannot grow memory.
    static constexpr size_t kMaxBlocks = 256;
    static constexpr size_t kMaxBytes = 16 * 1024 * 1024;

    // Called on the worker when the group finds this handoff ready.
    using ReadyFn = void (*)(void *arg);

    // Woken through `group` (which must outlive it), ready() run for it.
    UdpHandoff(UdpWakeGroup *group, ReadyFn ready, void *arg);
    UdpHandoff(const UdpHandoff &) = delete;
    UdpHandoff &operator=(const UdpHandoff &) = delete;

    // Copies one block in and (wake) wakes the worker when it was not woken
    // yet; false when the queue is full (the block is dropped).  A receive
    // thread that hands over many blocks in one pass pushes them without
    // waking and wakes once at the end of the pass.
    bool Push(const char *data, int len, bool wake = true);
    // Puts the handoff on its group's ready list unless it is there since
    // its last drain.
    void Wake();
    // Hands every queued block to fn in order; the number handed.
    size_t Drain(const std::function<void(const char *data, int len)> &fn);
    size_t Queued() const;
    uint64_t Dropped() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    friend class UdpWakeGroup;
    UdpWakeGroup *m_group;
    ReadyFn m_ready;
    void *m_arg;
    std::unique_ptr<std::vector<char>[]> m_ring;
    std::atomic<size_t> m_head{0};  // next to read (consumer)
    std::atomic<size_t> m_tail{0};  // next to write (producer)
    std::atomic<size_t> m_bytes{0};
    std::atomic<bool> m_woken{false};
    std::atomic<uint64_t> m_dropped{0};
};

// The worker's one wake-up for the handoffs of all its connections: a ready
// list (filled by any receive thread, taken by the worker) and an event
// descriptor written only when the list goes from empty to not empty.
//
// Threads: Post() on the receive threads; fd(), RunReady(), Forget() and the
// destructor on the worker.
class UdpWakeGroup {
public:
    UdpWakeGroup();
    ~UdpWakeGroup();
    UdpWakeGroup(const UdpWakeGroup &) = delete;
    UdpWakeGroup &operator=(const UdpWakeGroup &) = delete;

    // The event descriptor, -1 when it could not be made.  Readable while
    // the ready list has handoffs the worker has not taken yet.
    int fd() const { return m_fd; }
    // Receive thread: h has blocks; the descriptor is written when the
    // worker has not been told since it last took the list.
    void Post(UdpHandoff *h);
    // Worker: takes the ready list and runs each handoff's ready function;
    // the number run.
    size_t RunReady();
    // Worker: h goes away (its receive thread can no longer post it).
    void Forget(UdpHandoff *h);
    // Descriptor writes so far (one per wake-up of the worker).
    uint64_t Wakes() const { return m_wakes.load(std::memory_order_relaxed); }

private:
    int m_fd = -1;
    std::mutex m_mutex;
    std::vector<UdpHandoff *> m_ready;  // under m_mutex
    bool m_signalled = false;           // under m_mutex
    std::vector<UdpHandoff *> m_taking; // worker only
    std::atomic<uint64_t> m_wakes{0};
};
