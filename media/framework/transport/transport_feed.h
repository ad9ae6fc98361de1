// How a transport's device side that runs on threads of its own (a client
// library's worker, a device SDK's callbacks) feeds the hub of its stream,
// the same way for every transport that has one:
//
//  - The thread that has the frame packs it once into the shared message
//    every session's queue takes, and posts that one message, with the id
//    of the feed it came through, to the worker that owns the stream.  The
//    feed is the stream's context on that side: it holds the worker and the
//    id from the stream's set-up on, so that a frame needs no route looked
//    up and takes no lock but the inbox's.
//  - The worker (TransportFeedWorker) takes its inbox on its next pass and
//    hands each entry to the hub registered under the entry's feed id; an
//    entry whose feed is gone (the stream ended, or was made again under its
//    key with a feed of its own) finds no hub and is dropped there, on the
//    worker's thread, which frees it.
//  - The feed's gate (TransportFeedGate) ends the posts: once it is closed
//    nothing more reaches the worker, and the close waits for a post that is
//    under way, so that whoever ends the worker after the close finds no
//    thread inside it.
//
// Threads: posts from any thread; the hubs by id, the dispatch and the
// passes are the worker's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/tolm_log.h"
#include "net/tolm_worker.h"
#include "transport/transport_inbox.h"

// A new feed id (never 0, never reused in the process).
inline uint64_t transport_next_feed_id()
{
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

// The posts of one feed: open until closed, once.
class TransportFeedGate {
public:
    // A poster's way through: open() false when the gate is closed.  Held
    // only for the post itself (never across a wait for another thread).
    class Pass {
    public:
        explicit Pass(TransportFeedGate &gate) : m_gate(gate)
        {
            m_gate.m_inside.fetch_add(1);
            m_open = !m_gate.m_closed.load();
        }
        ~Pass() { m_gate.m_inside.fetch_sub(1); }
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;
        bool open() const { return m_open; }

    private:
        TransportFeedGate &m_gate;
        bool m_open;
    };

    // No post gets through from now on; returns once no post is under way
    // (posts take microseconds: the wait yields).  From any thread but a
    // poster's own inside its pass.
    void close()
    {
        m_closed.store(true);
        while (m_inside.load() != 0) std::this_thread::yield();
    }
    bool closed() const { return m_closed.load(); }

private:
    // Both sequentially consistent: a pass that counted itself in before
    // the close sees it open and is waited for, one after it sees it closed.
    std::atomic<bool> m_closed{false};
    std::atomic<int> m_inside{0};
};

// A transport's worker with the inbox of what its feeds post.  `Entry` has
// `uint64_t feed_id`, `bool is_frame() const` and `uint64_t frame_bytes()
// const`; `Hub` has `void on_feed(Entry &)`.  The variant names what feeds
// it (`what`: "source", "device") for its limited inbox-full line.
template <class Entry, class Hub>
class TransportFeedWorker : public TolmWorker {
public:
    TransportFeedWorker(int log_handle, SourceCreator source_creator, const TransportInboxBounds &bounds,
                        const char *what, const TolmWorkerPolicy &policy = TolmWorkerPolicy())
        : TolmWorker(log_handle, false, std::move(source_creator), policy), m_inbox(bounds), m_what(what)
    {
    }

    // Any thread: queues the entry and wakes the worker when the inbox was
    // taken and the worker is not due to pass before its next send pass
    // anyway (entries that follow ride on that); false when the inbox is
    // full for its kind (dropped).
    bool post(Entry &&entry)
    {
        const bool frame = entry.is_frame();
        const uint64_t bytes = frame ? entry.frame_bytes() : 0;
        const TransportInboxPush r = m_inbox.push(std::move(entry), frame, bytes);
        if (!r.queued) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, get_log_handle(), 5000,
                             "[%d]%s inbox full (%zu entries, %llu bytes), dropped:%llu", get_log_handle(), m_what,
                             r.entries, (unsigned long long)r.frame_bytes, (unsigned long long)m_inbox.dropped());
            return false;
        }
        if (r.wake && wake_unless_passing_soon()) m_wakeups_sent.fetch_add(1);
        return true;
    }

    // Worker thread: hands the inbox to the hubs now (the worker's pass does
    // it; tests of a worker whose thread does not run call it by hand).
    void dispatch_inbox()
    {
        m_inbox.take(m_taken);
        for (Entry &e : m_taken) deliver(e);
        // Emptied here, on the worker's thread: the messages' last
        // references go.
        m_taken.clear();
    }

    // Worker thread: one entry to the hub registered under its feed id, as
    // the dispatch hands each (dropped when none is).  For a feed whose
    // device side runs on this worker's own thread, which needs no inbox.
    void deliver(Entry &e)
    {
        auto it = m_hubs.find(e.feed_id);
        if (it != m_hubs.end()) it->second->on_feed(e);
    }

    // Worker thread: what comes through `feed_id` goes to `hub` (until
    // unregistered).
    void register_hub(uint64_t feed_id, Hub *hub) { m_hubs[feed_id] = hub; }
    void unregister_hub(uint64_t feed_id) { m_hubs.erase(feed_id); }

    // Entries dropped because the inbox was full (any thread).
    uint64_t get_dropped() const { return m_inbox.dropped(); }
    // Wake-ups the posts have sent the worker (any thread).
    uint64_t get_wakeups_sent() const { return m_wakeups_sent.load(); }

protected:
    void on_loop_pass(uint64_t now) override
    {
        (void)now;
        if (m_inbox.pending()) dispatch_inbox();
    }
    bool has_pending_work() const override { return m_inbox.pending(); }
    // The streams in service now (their inbox allowances follow).
    void set_inbox_streams(size_t n) { m_inbox.set_streams(n); }
    // Drops whatever waits (the worker is going away; its feeds are closed).
    void clear_inbox()
    {
        m_inbox.clear();
        m_taken.clear();
    }

private:
    TransportInbox<Entry> m_inbox;
    const char *m_what;
    std::unordered_map<uint64_t, Hub *> m_hubs;
    // The taken inbox, kept between passes so that its room is reused.
    std::vector<Entry> m_taken;
    std::atomic<uint64_t> m_wakeups_sent{0};
};
