// A worker thread: its own epoll engine and the share of the streams whose
// names hash to it, with every connection of those streams, their Source hubs
// and the outgoing connects made for them.
//
// Threads: everything here is touched by the worker's own thread only, except
// the three locked queues (add_new_conn from any thread, add_bad_conn from the
// worker itself, add_disconnect_events from the server thread) and the
// counters that the server thread reads for its metrics (atomics).  The
// worker owns the connections in its set and in its delayed list, and the
// Sources in its map.
//
// Lifetime of a connection on a worker: queued (new or failed list; not yet
// the worker's, add_conn leaves it alone) -> started by the worker, which
// enters it into its set -> live -> closed (socket released, object kept) ->
// retired by the next send pass, which takes it out of the set and deletes
// it; under a policy that keeps closed connections while they are referenced
// it waits in the delayed list instead until nothing refers to it (retain /
// release, requests still out) and is deleted by a housekeeping pass.  These
// two passes are the only places that delete a connection the worker owns.
// Connections are known by their id (never reused), so that a late
// asynchronous answer for a deleted connection is dropped without touching
// anything.
//
// The loop sleeps until something is due: the next send pass while it has
// connections (or other work of its variant), the next housekeeping pass, or
// a wake-up by another thread queueing work; an idle worker does not poll.
// How it is paced is the worker's TolmWorkerPolicy, which its server hands it
// when it builds it, together with the maker of the server's Source class.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/tolm_thread.h"
#include "net/http_client.h"
#include "net/stream_makers.h"
#include "net/tolm_connection.h"
#include "net/tolm_read_area.h"

class TolmConfig;

class EpollEngine;
class Source;
class TolmWorker;

// A disconnect order of the HTTP API: ends the user's playing connections.
struct _DisconnectChannelInfo {
    std::string device_id;
    std::string channel_id;
    std::string user_id;
};

constexpr int TOLM_ENGINE_CAPACITY = 10240;
constexpr int TOLM_LOOP_WAIT_MS = 15;   // longest wait while connections are being served
constexpr int TOLM_IDLE_WAIT_MS = 1000; // longest wait of a worker with nothing due
constexpr int TOLM_SEND_PASS_MS = 30;
// A Source with no device side, no player and no connect in progress for
// this long is removed from the worker's map.
constexpr uint64_t TOLM_SOURCE_IDLE_MS = 60000;
constexpr uint64_t TOLM_SOURCE_SWEEP_MS = 5000;

// How a server's workers are paced and what becomes of their closed
// connections.  The defaults are the framework's; a server with its own
// rules hands its workers its own when it builds them.
struct TolmWorkerPolicy {
    // Period of the send pass (writes, time-outs, keep-alives).
    uint64_t send_pass_ms = TOLM_SEND_PASS_MS;
    // While the worker serves anything: a pause before each wait (reads of
    // many streams gather into fewer passes) and the longest wait.
    int busy_pause_ms = 0;
    int busy_wait_ms = TOLM_LOOP_WAIT_MS;
    // Period of the housekeeping pass: idle Sources, delayed connections no
    // longer referenced, the variant's on_check_pass.
    uint64_t check_pass_ms = TOLM_SOURCE_SWEEP_MS;
    // How long a Source stays idle before the housekeeping removes it.
    uint64_t source_idle_ms = TOLM_SOURCE_IDLE_MS;
    // Answers of the HTTP client are handed over after every wait, not only
    // in the send pass.
    bool answers_every_pass = false;
    // A closed connection stays allocated (in the delayed list) while it is
    // retained or has requests out, and a closed session that is not a
    // device side still receives the answers to its requests.  Otherwise the
    // send pass deletes it at once and its answers are dropped.
    bool keep_closed_while_referenced = false;
    // While a send pass runs, every this many connections the worker also
    // starts the connections handed to it and serves the events that are
    // ready (reads of the device sides, players' requests), so that with
    // thousands of connections a join or a frame waits a fraction of a pass
    // rather than a whole one.  0: only between passes.
    uint32_t events_every_conns = 0;
    // What init returns when it fails.
    int init_error = -1;
    // The send pass visits only the connections that may have something to
    // do: new ones, those not quiet at their last visit
    // (SocketConnection::is_quiet) and those woken since (wake_for_send_pass);
    // it walks them all at least every `quiet_walk_ms`, as soon as a quiet
    // one's time-out can have passed, and while disconnect orders wait or
    // flow statistics are kept.
    bool send_pass_skips_quiet = false;
    uint64_t quiet_walk_ms = 1000;
    // With send_pass_skips_quiet: a quiet connection whose own time comes
    // (SocketConnection::visit_due_ms) is visited alone by the first pass
    // from then on, instead of that pass walking every connection.  For
    // connections that each have something due every few seconds (a
    // keep-alive, a receiver report): with thousands of them nearly every
    // pass would otherwise be a walk.
    bool visit_due_alone = false;
};

class TolmWorker : public ConnectionOwner {
public:
    TolmWorker(int log_handle, bool flow_stat, SourceCreator source_creator = nullptr,
               const TolmWorkerPolicy &policy = TolmWorkerPolicy());
    virtual ~TolmWorker();

    TolmWorker(const TolmWorker &) = delete;
    TolmWorker &operator=(const TolmWorker &) = delete;

    // Creates the engine, lets the variant prepare (on_init), starts the
    // HTTP client and then the thread, last; 0, or the policy's init_error.
    int init();
    // Before init: the configuration object the worker's HTTP client takes
    // its TLS settings from (the server's, which hands it to every worker
    // it builds; not owned).  A worker not given one starts its client with
    // no TLS settings (tolm_unconfigured()).
    void set_configuration(TolmConfig *cfg) { m_config = cfg; }
    // The configuration the worker was handed (tolm_unconfigured() when
    // none): what its sources read their settings from.
    TolmConfig &config() const;

    // Thread entry; runs tolm_work_thread.
    static void *tolm_run(void *arg);
    // The worker loop.
    int tolm_work_thread();

    // Queues a connection for this worker (any thread).
    void add_new_conn(SocketConnection *conn);
    // Queues a device-side connection whose connect failed (worker thread).
    void add_bad_conn(SocketConnection *conn);
    // Copies disconnect orders for the next send pass (server thread).
    void add_disconnect_events(const std::list<_DisconnectChannelInfo> &events);

    // Enters a connection into the set; called from each connection's start
    // (the worker also enters every connection it started).  A connection
    // still waiting in a queue of this worker is left alone: it becomes the
    // worker's when the worker starts it.
    int add_conn(SocketConnection *conn);
    // A connection left alone as quiet has something to do again (worker
    // thread): the next send pass visits it.  Nothing for one that is not.
    void wake_for_send_pass(SocketConnection *conn);
    // Any thread, after queueing work that the worker's next pass takes
    // (an inbox of its variant that has_pending_work reports): wakes the
    // worker unless its present wait ends by its next send pass anyway --
    // it serves connections, and nothing it queues for them leaves before
    // that pass, so the work would reach the wire no sooner.  A worker with
    // nothing to serve sleeps long and is woken.  True when it was woken.
    bool wake_unless_passing_soon();
    // The live connection with this id, or null (worker thread; walks the
    // set).
    SocketConnection *find_conn(uint64_t conn_id) const;

    // The stream's hub, created on first use by the worker's SourceCreator:
    // (play mode, stream name); null when none was made.  The hubs are
    // Sources (or the server's variant of the class): `S` is only there so
    // that the runtime need not know that class, the caller's code does.
    template <class S = Source>
    S *find(const std::string &play_mode, const std::string &stream_name)
    {
        return static_cast<S *>(find_stream(play_mode, stream_name));
    }
    WorkerStream *find_stream(const std::string &play_mode, const std::string &stream_name);
    // The stream's hub when there is one, or null (never creates one).
    template <class S = Source>
    S *find_existing(const std::string &stream_name) const
    {
        return static_cast<S *>(find_existing_stream(stream_name));
    }
    WorkerStream *find_existing_stream(const std::string &stream_name) const;
    // Calls fn for every hub of the worker (fn must not delete one).
    template <class S = Source>
    void for_each_source(const std::function<void(std::type_identity_t<S> *)> &fn) const
    {
        for_each_stream([&fn](WorkerStream *s) { fn(static_cast<S *>(s)); });
    }
    void for_each_stream(const std::function<void(WorkerStream *)> &fn) const;

    // The read area: 512,000 bytes with MAX_FRAME_LEN bytes of room in front.
    char *get_comm_read_buf(int *size);
    // Bytes of the read area that hold memory (pages reached by reads).
    size_t read_area_resident_bytes() const { return m_read_area.resident_bytes(); }

    void process_disconnect_event(TolmConnection *conn, const std::list<_DisconnectChannelInfo> &events);
    // The send pass (tests run it by hand on a worker whose thread is not
    // running).
    void do_send();
    // The housekeeping pass: idle Sources, delayed connections nobody
    // refers to any more, then the variant's on_check_pass (as above).
    void run_check_pass();
    // Hands every answer of the asynchronous HTTP client to the connection
    // it names (by id and link key); the rest are dropped (as above).
    void deliver_http_answers();

    // Sets the stop flag and waits for the thread to end.
    void stop();

    // Queues a connection's request on this worker's asynchronous HTTP
    // client (TolmConnection::queue_http_request fills in who it is for).
    // Under a policy that keeps closed connections while they are
    // referenced, the request counts against its connection's id until its
    // answer was handled.
    void submit_http_request(HttpClientMsg *msg);

    // References that keep a closed connection allocated (worker thread;
    // only a policy that keeps closed connections honours them).
    void retain(SocketConnection *conn);
    void release(SocketConnection *conn);
    // Its references plus its requests still out.
    int ref_count(SocketConnection *conn) const;
    size_t get_delayed_count() const { return m_delayed.size(); }
    bool is_delayed(SocketConnection *conn) const;
    const TolmWorkerPolicy &get_policy() const { return m_policy; }

    EpollEngine *get_engine() const { return m_engine; }
    HttpClient *get_http_client() { return &m_http_client; }
    int get_log_handle() const { return m_log_handle; }
    bool flow_stat_enabled() const { return m_flow_stat; }
    uint64_t get_current_ms() const { return m_current_ms.load(std::memory_order_relaxed); }
    int get_conn_count() const { return m_conn_count.load(std::memory_order_relaxed); }
    int get_conn_count_by_type(int type) const;
    uint64_t get_sent_bytes() const { return m_sent_bytes.load(std::memory_order_relaxed); }
    void add_sent_bytes(uint64_t n) { m_sent_bytes.fetch_add(n, std::memory_order_relaxed); }
    size_t get_source_count() const { return m_streams.size(); }
    // What the worker's connections hold in their send queues, as of the last
    // send pass (any thread): memory (payload and message objects) and
    // messages.
    uint64_t get_queued_bytes() const { return m_queued_bytes.load(std::memory_order_relaxed); }
    uint64_t get_queued_messages() const { return m_queued_messages.load(std::memory_order_relaxed); }
    // Loop passes so far (any thread; tests check that an idle worker sleeps).
    uint64_t get_loop_passes() const { return m_loop_passes.load(std::memory_order_relaxed); }
    bool is_running() const { return m_running.load(); }
    // How long a Source may stay idle and how often the worker looks, that
    // is the period of the housekeeping pass (tests shorten both; call
    // before init).
    void set_source_idle_timeout(uint64_t idle_ms, uint64_t sweep_ms)
    {
        m_policy.source_idle_ms = idle_ms;
        m_policy.check_pass_ms = sweep_ms;
    }

    // Period of the send pass (tests; call before init).
    void set_send_pass_ms(uint64_t ms) { m_policy.send_pass_ms = ms; }
    // Sets the worker clock (tests that run the passes by hand on a worker
    // whose thread is not running).
    void set_current_ms(uint64_t ms) { m_current_ms.store(ms, std::memory_order_relaxed); }

protected:
    // Hooks of a server's worker variant; the base versions do nothing.
    // on_init runs in init once the engine exists, before the HTTP client
    // and the thread start (non-zero fails init).
    virtual int on_init() { return 0; }
    // After every wait of the loop, with the clock of the pass.
    virtual void on_loop_pass(uint64_t now) { (void)now; }
    // Whether the variant has work of its own that keeps the loop at its
    // busy pace (as connections do).
    virtual bool has_pending_work() const { return false; }
    // At the end of each housekeeping pass.
    virtual void on_check_pass() {}
    // The send pass: begin runs before the connections are walked, conn for
    // each connection before its send and time-out check, end after the walk.
    virtual void on_send_pass_begin() {}
    virtual void on_send_pass_conn(SocketConnection *conn) { (void)conn; }
    virtual void on_send_pass_end() {}
    // Within a send pass (events_every_conns), after the events served there:
    // a variant that gathers what the reads brought for its own pass hands it
    // over here, so that the connections the pass has still to visit take it
    // in this pass.
    virtual void on_pass_events_served() {}

    // Deletes every connection still held: queued, live and delayed (the
    // thread must have ended).  The destructor does it; a variant whose
    // connections use parts of its own calls it before it deletes them.
    void destroy_conns();
    // Deletes every hub (after destroy_conns: no connection refers to
    // one any more).  The destructor does it; a variant whose Sources reach
    // parts of its own from other threads calls it before those go.
    void destroy_sources();

private:
    // What its connections ask of it (ConnectionOwner).
    uint64_t owner_clock_ms() const final { return get_current_ms(); }
    char *owner_read_area(int *size) final { return get_comm_read_buf(size); }
    EpollEngine *owner_engine() const final { return get_engine(); }
    bool owner_submit_http(HttpClientMsg *msg) final
    {
        submit_http_request(msg);
        return true;
    }
    void owner_count_sent(uint64_t bytes) final { add_sent_bytes(bytes); }

    // Within a send pass (events_every_conns): new connections started and
    // ready events served, without waiting.
    void serve_events_in_pass();
    void start_new_conns();
    void start_bad_conns();
    void sweep_idle_sources();
    // Whether the loop keeps its busy pace: connections, requests out, or
    // the variant's own work.
    bool serving() const;
    // How long the loop may wait from `now` before something is due (ms);
    // `bounded` (when given) tells whether that wait ends by the next send
    // pass (the loop serves something).
    int next_wait_ms(uint64_t now, uint64_t last_send, bool *bounded = nullptr) const;
    // A connection whose socket is gone leaves the set: deleted at once, or
    // kept in the delayed list under the policy.
    void retire_conn(SocketConnection *conn);
    // Deletes the delayed connections nothing refers to any more.
    void destroy_delayed_conns();
    // "TolmWorker(%p) has conn(%d)", written when the count changed.
    void log_conn_count(uint64_t now);

    TolmWorkerPolicy m_policy;
    EpollEngine *m_engine = nullptr;
    std::atomic<bool> m_stop{false};
    // The present wait of the loop ends by the next send pass (see
    // wake_unless_passing_soon).  Unless connections keep the busy pace, it
    // is cleared before each wait is worked out, which reads
    // has_pending_work after: a poster that queued its work and then found
    // it set may leave the worker asleep (both sequentially consistent, so
    // one of the two sees the other).
    std::atomic<bool> m_wait_bounded{false};
    int m_log_handle;
    bool m_flow_stat;
    TolmMutex m_event_lock;
    std::list<_DisconnectChannelInfo> m_disconnect_events;
    std::list<SocketConnection *> m_new_conns;
    std::list<SocketConnection *> m_bad_conns;
    TolmMutex m_queue_lock;
    std::map<std::string, WorkerStream *> m_streams;
    std::set<SocketConnection *> m_conns;
    // Under send_pass_skips_quiet every connection of the set is, once the
    // first pass has run, either listed in m_busy (once: visited by the next
    // pass) or marked quiet (left alone until woken or the next walk of them
    // all, m_next_walk_ms); SocketConnection::m_pass_state says which.
    std::vector<SocketConnection *> m_busy;
    uint64_t m_next_walk_ms = 0;
    // Under visit_due_alone: quiet connections by the time they are due, the
    // earliest first; an entry counts only while its connection is still in
    // the set, quiet, and left alone with the same stamp since.
    struct DueVisit {
        uint64_t due_ms;
        SocketConnection *conn;
        uint32_t stamp;
        bool operator>(const DueVisit &o) const { return due_ms > o.due_ms; }
    };
    std::priority_queue<DueVisit, std::vector<DueVisit>, std::greater<DueVisit>> m_due;
    // Lists the quiet connections whose time has come (visit_due_alone).
    void list_due(uint64_t now);
    void list_busy(SocketConnection *conn);
    // After a visit under send_pass_skips_quiet: listed again or quiet.
    void note_visited(SocketConnection *conn);
    // A connection about to be retired leaves m_busy.
    void unlist(SocketConnection *conn);
    // The send pass over m_busy only.
    void visit_busy();
    std::atomic<int> m_conn_count{0};
    std::atomic<int> m_type_counts[CONN_TYPE_SLOTS];
    std::atomic<uint64_t> m_sent_bytes{0};
    std::atomic<uint64_t> m_current_ms{0};
    TolmThread m_thread;
    HttpClient m_http_client;
    TolmConfig *m_config = nullptr;

    SourceCreator m_source_creator;
    TolmReadArea m_read_area;

    // Since when each Source has been idle (worker clock), by stream name.
    std::map<std::string, uint64_t> m_idle_since;
    uint64_t m_last_check_ms = 0;
    std::atomic<bool> m_running{false};
    // Closed connections kept while referenced, references taken on them,
    // and requests still out by connection id (policy
    // keep_closed_while_referenced only).
    std::vector<SocketConnection *> m_delayed;
    std::map<SocketConnection *, int> m_refs;
    std::map<uint64_t, int> m_pending_http;
    std::atomic<uint64_t> m_queued_bytes{0};
    std::atomic<uint64_t> m_queued_messages{0};
    std::atomic<uint64_t> m_loop_passes{0};
    uint64_t m_last_count_log_ms = 0;
    int m_logged_conn_count = -1;
};
