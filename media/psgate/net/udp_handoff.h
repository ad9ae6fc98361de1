// Datagram blocks handed raw from a UDP receive thread to the worker that
// owns the connection: a bounded single-producer single-consumer queue per
// connection, so that the demultiplexer and the playback state live on the
// worker (no lock between the two threads) and a block is handled as soon as
// the worker wakes, not on a timer.
//
// The queue carries the receive buffers themselves, not copies: the receive
// thread hands over the buffer it read the datagrams into and goes on with a
// spare; the worker demultiplexes in place and gives the buffer back through
// a small ring the other way.  Each byte is copied once after the kernel (by
// the demultiplexer), as when the receive thread demultiplexed itself; a
// copy into the queue, then read cache-cold on the worker, cost more than
// the hand-off saved once one core was saturated.
//
// The worker is woken through one event descriptor for all of its
// connections (UdpWakeGroup): a receive pass that filled the queues of many
// connections puts them on the group's ready list and writes the descriptor
// at most once, and the worker answers with one epoll event that drains
// every ready queue.  A wake per connection cost a write and an epoll event
// per camera and pass, which at saturation of one core was more than the
// batching it replaced.
//
// Threads: Push(), PushBuffer() and Wake() on the one receive thread of the
// socket; Drain(), the group's drain and the destructors on the owning
// worker, once the receive thread can no longer push (its channel detached)
// and the handoff was taken off the group (UdpWakeGroup::Forget).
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

    // Receive buffers a handoff makes for its connection, beside the one its
    // receive thread starts with: one being filled while the worker
    // demultiplexes the other.  A connection whose buffers both wait for the
    // worker is not read until one comes back: the datagrams wait in the
    // socket, as when the receive thread demultiplexed itself, instead of
    // growing memory (every buffer kept grows to the largest block it ever
    // held) or churning allocations while the worker catches up.
    static constexpr size_t kPoolBuffers = 1;

    // Called on the worker when the group finds this handoff ready.
    using ReadyFn = void (*)(void *arg);

    // Woken through `group` (which must outlive it), ready() run for it.
    // The receive buffers handed over and given back are buffer_size bytes.
    UdpHandoff(UdpWakeGroup *group, ReadyFn ready, void *arg, size_t buffer_size = 1048576);
    ~UdpHandoff();
    UdpHandoff(const UdpHandoff &) = delete;
    UdpHandoff &operator=(const UdpHandoff &) = delete;

    // Queues the receive buffer buf (buffer_size bytes, len of them filled;
    // len 0 or an empty buf: nothing to queue) and puts a buffer to read
    // into in its place: one the worker gave back, a new one while the
    // connection holds fewer than kPoolBuffers, or none (buf empty: the
    // worker is behind).  When the queue is full the block is dropped
    // (counted) and buf stays as it was, to be read into again; false then.
    // A receive thread that hands over many blocks in one pass pushes them
    // without waking (wake) and wakes once at the end of the pass.
    bool PushBuffer(std::unique_ptr<char[]> &buf, int len, bool wake = true);
    // Copies one block in (into a spare buffer when it fits one); as
    // PushBuffer otherwise.
    bool Push(const char *data, int len, bool wake = true);
    // Puts the handoff on its group's ready list unless it is there since
    // its last drain.
    void Wake();
    // Hands every queued block to fn in order, in the buffer it was read
    // into (fn may change its bytes: the buffer comes back empty); the
    // number handed.
    size_t Drain(const std::function<void(char *data, int len)> &fn);
    size_t Queued() const;
    uint64_t Dropped() const { return m_dropped.load(std::memory_order_relaxed); }
    size_t BufferSize() const { return m_buffer_size; }
    // Drained buffers waiting to be read into again.
    size_t Spares() const;
    // Receive buffers this handoff made (receive thread).
    size_t Buffers() const { return m_buffers; }

private:
    friend class UdpWakeGroup;
    struct Block {
        std::unique_ptr<char[]> data;
        int len = 0;
        bool spare = false;  // buffer_size bytes: goes back to the receive thread
    };
    bool Enqueue(std::unique_ptr<char[]> &buf, int len, bool spare, bool wake);
    // Receive thread: a drained buffer, or none.
    std::unique_ptr<char[]> TakeSpare();
    // Worker: gives a drained buffer back, or frees it when the ring is full.
    void GiveBack(std::unique_ptr<char[]> buf);

    UdpWakeGroup *m_group;
    ReadyFn m_ready;
    void *m_arg;
    size_t m_buffer_size;
    std::unique_ptr<Block[]> m_ring;
    std::atomic<size_t> m_head{0};  // next to read (consumer)
    std::atomic<size_t> m_tail{0};  // next to write (producer)
    std::atomic<size_t> m_bytes{0};
    // Drained buffers on their way back: the worker produces, the receive
    // thread consumes.
    std::unique_ptr<char[]> m_spares[kPoolBuffers + 1];
    size_t m_buffers = 0;  // receive thread
    std::atomic<size_t> m_spare_head{0};  // next to take (receive thread)
    std::atomic<size_t> m_spare_tail{0};  // next to give back (worker)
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
