// The inbox of a transport's worker for what its device side delivers on
// threads of its own (a device SDK's callbacks, a client library's worker):
// entries are put in under the inbox's lock and taken out all at once by the
// worker's next pass, so that a stream, its hub and its sessions are touched
// by the worker's thread only and every entry crosses threads once.
//
// The inbox is bounded: a worker that falls behind (or a stream nobody
// reads) loses frames, never memory.  Frames count against their own bounds
// (entries and bytes) and everything against the bound of all entries, so
// that the other kinds (descriptions, events) still have room when frames
// flood it.  A worker may give each stream it serves an allowance on top
// (set_streams): the inbox then holds the same span of every stream's media
// whether the worker serves ten streams or a thousand, so that one pass
// that runs long on a crowded worker costs no frames, and memory stays
// bounded by the streams served.
//
// A push tells its caller whether it has to wake the worker: only the push
// that finds the inbox taken (empty) does, and the entries that follow ride
// on that wake-up until the worker takes them -- one wake-up per batch, not
// one per frame.
//
// Threads: push from any thread; take, pending and the counters from any
// thread as well (take is the worker's).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/tolm_thread.h"

struct TransportInboxBounds {
    size_t max_entries = 0;
    size_t max_frames = 0;
    uint64_t max_frame_bytes = 0;
    // Added to each of the three bounds above for every stream served
    // (entries grow by the frames' allowance).
    size_t per_stream_frames = 0;
    uint64_t per_stream_frame_bytes = 0;
};

// What a push did, and the fill it found (for the caller's log line).
struct TransportInboxPush {
    bool queued = false;
    // The caller wakes the worker.
    bool wake = false;
    size_t entries = 0;
    uint64_t frame_bytes = 0;
};

template <class Entry>
class TransportInbox {
public:
    explicit TransportInbox(const TransportInboxBounds &bounds) : m_bounds(bounds) {}
    TransportInbox(const TransportInbox &) = delete;
    TransportInbox &operator=(const TransportInbox &) = delete;

    // Queues `entry` (moved from unless refused); a frame counts `bytes`
    // against the frame bounds.  A refused entry counts as dropped.
    TransportInboxPush push(Entry &&entry, bool frame, uint64_t bytes)
    {
        TransportInboxPush r;
        TolmAutoLock lock(m_lock);
        r.entries = m_entries.size();
        r.frame_bytes = m_frame_bytes;
        const size_t extra_frames = m_streams * m_bounds.per_stream_frames;
        const uint64_t extra_bytes = (uint64_t)m_streams * m_bounds.per_stream_frame_bytes;
        const bool full = m_entries.size() >= m_bounds.max_entries + extra_frames ||
                          (frame && (m_frames >= m_bounds.max_frames + extra_frames ||
                                     m_frame_bytes + bytes > m_bounds.max_frame_bytes + extra_bytes));
        if (full) {
            m_dropped.fetch_add(1);
            return r;
        }
        if (frame) {
            m_frames++;
            m_frame_bytes += bytes;
        }
        m_entries.push_back(std::move(entry));
        r.queued = true;
        r.wake = !m_pending.exchange(true);
        return r;
    }

    // Everything queued, in the order it came; the inbox is empty after.
    std::vector<Entry> take()
    {
        std::vector<Entry> out;
        take(out);
        return out;
    }
    // The same into `out` (whatever it held is dropped first, its room
    // kept): out and the inbox trade their storage, so that a taker that
    // keeps its vector between passes lets both grow once, not every batch.
    void take(std::vector<Entry> &out)
    {
        out.clear();
        TolmAutoLock lock(m_lock);
        out.swap(m_entries);
        m_frames = 0;
        m_frame_bytes = 0;
        m_pending.store(false);
    }
    // The streams the inbox's owner serves now (their allowances count from
    // the next push on; what is queued stays).
    void set_streams(size_t streams)
    {
        TolmAutoLock lock(m_lock);
        m_streams = streams;
    }

    // Drops what is queued (the worker is going away).
    void clear() { (void)take(); }

    bool pending() const { return m_pending.load(); }
    uint64_t dropped() const { return m_dropped.load(); }

private:
    const TransportInboxBounds m_bounds;
    TolmMutex m_lock;
    std::vector<Entry> m_entries;
    size_t m_frames = 0;
    uint64_t m_frame_bytes = 0;
    size_t m_streams = 0;
    std::atomic<bool> m_pending{false};
    std::atomic<uint64_t> m_dropped{0};
};
