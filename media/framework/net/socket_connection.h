// The base of every socket a media server's thread serves: the descriptor,
// its send queue (bounded, in memory or from a shared file), the unparsed
// input kept between reads, the read and send time-outs and the hooks its
// worker's poll and send passes call.  What it carries is the business of
// its subclasses: the Tolm stream connections (net/tolm_connection.h) and
// plain sockets such as the RTSP client's TCP and UDP ones.
//
// What it asks of the thread that owns it (the clock, the read area, the
// engine) it asks through that owner's ConnectionOwner face
// (net/connection_owner.h).
//
// Threads: a connection is used by one thread at a time.  An accepted
// connection starts on the server thread (reads go to the server's shared
// buffer); once it knows its stream the server hands it to the worker that
// owns the stream, and from then on only that worker touches it and only that
// worker deletes it (in its send pass, after the socket was closed).  A
// connection a worker makes (a device side, a client's socket) is created and
// owned by its worker from the start.  on_read holds the connection's lock,
// so a hand-over made during a read cannot overlap the worker's first use of
// the object.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_thread.h"
#include "net/connection_owner.h"
#include "net/epoll_engine.h"
#include "net/tolm_send_queue.h"

class TolmServer;
class TolmWorker;
class OstnetSharedPtrMessage;

// Connection types; they index the worker's per-type counters.
enum Connetction_Type {
    CONN_TOLM = 1,   // device-side Tolm
    CONN_RTSP = 2,
    CONN_RTMP = 3,
    CONN_HTTPD = 4,
};
constexpr int CONN_TYPE_SLOTS = 5;  // counters indexed 0..4

constexpr int MAX_IOV_NUM = 50;             // buffers per scatter-gather write
constexpr int MAX_FRAME_LEN = 4194304;      // longest unparsed tail kept between reads
constexpr int TOLM_READ_AREA_SIZE = 512000; // bytes read at once into the thread's shared area
constexpr int TOLM_DEFAULT_TIMEOUT_MS = 30000;
constexpr int TOLM_MAX_SEND_BATCHES = 11;   // batches written per send pass
constexpr int TOLM_READ_HANDED_OVER = 1;    // on_read: the connection left this thread

// Upper bounds of what a connection may hold in its send queue.  A peer that
// stops reading cannot make the process grow without limit: past any of them
// the connection is closed by the framework at its next send pass, whatever
// the caller that queued did with the result.
//  - bytes: the memory the queue really holds, payload plus the per-message
//    objects (TOLM_QUEUED_MESSAGE_OVERHEAD each), so that a flood of tiny
//    answers costs what it really costs;
//  - messages: every queued message, media and control;
//  - control messages: everything that is not media (answers to pings,
//    commands and requests, notices).  A player has a handful of them
//    outstanding; thousands mean it asks without reading its answers.
constexpr uint64_t TOLM_MAX_QUEUED_BYTES = 256ull * 1024ull * 1024ull;
constexpr size_t TOLM_MAX_QUEUED_MESSAGES = 65536;
constexpr size_t TOLM_MAX_QUEUED_CONTROLS = 4096;


// Deletes the message a pointer points to when the scope ends, and nulls the
// pointer.
template <class T>
class AutoFreePointer {
public:
    explicit AutoFreePointer(T **p) : m_p(p) {}
    ~AutoFreePointer()
    {
        if (m_p && *m_p) {
            delete *m_p;
            *m_p = nullptr;
        }
    }
    AutoFreePointer(const AutoFreePointer &) = delete;
    AutoFreePointer &operator=(const AutoFreePointer &) = delete;

private:
    T **m_p;
};

class SocketConnection : public IEpollHandler {
public:
    // `server` is the server's own type (or null): TolmServer or a variant.
    SocketConnection(int fd, int log_handle, int conn_type, OwnerRef<TolmServer> server);

    // ---- virtual operations ----
    ~SocketConnection() override;
    void on_event_poll(uint32_t events, IEpollHandler *handler) override;
    int get_conn_fd() override;

    // Called on the worker thread when the worker takes the connection over.
    virtual int start(TolmWorker *worker) = 0;
    // Detach from the stream and release the socket (clear_fd); never deletes.
    virtual void conn_close() = 0;
    virtual void check_keep_alive();
    virtual int get_conn_type();
    virtual bool check_timeout();
    // Reads and parses what arrived: 0, -1 when the connection was closed,
    // or TOLM_READ_HANDED_OVER when the parse handed it to a worker (the
    // caller must not touch it afterwards).
    virtual int on_read();
    // Consumes input; a negative result closes the connection.  The bytes are
    // in the owning thread's shared read area and may be changed in place.
    virtual int parse_message(char *data, int len) = 0;
    virtual int do_real_send();
    // Writes what is queued as far as the socket takes it now, for the
    // answers a refused peer must read before its connection is closed.
    void flush_send_queue();
    // Whether a queued message is media that a slow peer may lose (dropped by
    // drop_queued_frames, not counted as a control answer).  The base
    // knows the Tolm frame (0x0102); protocols with their own media types
    // override it.
    virtual bool is_media_message(const OstnetSharedPtrMessage &msg) const;
    // Called by a worker whose send pass hands work to its connections one
    // by one (e.g. frames taken right before the write), on the worker's
    // thread; the default has nothing to take.
    virtual void on_send_pass_turn() {}

    // Whether a send pass may leave the connection alone (under a worker
    // policy that skips quiet connections): nothing queued or being written,
    // nothing to close, no check or keep-alive of its own due before it is
    // woken (TolmWorker::wake_for_send_pass) or its time-outs can pass
    // (timeout_due_ms).  The default is visited by every pass.
    virtual bool is_quiet() const { return false; }
    // The worker clock (ms) from which on a quiet connection has something
    // to do in a send pass again: by default its time-outs can pass
    // (timeout_due_ms); a protocol with timers of its own (keep-alives,
    // reports) gives the earliest of them.  Asked when it is left alone.
    virtual uint64_t visit_due_ms() const { return timeout_due_ms(); }

    // ---- non-virtual helpers ----
    void destroy() { delete this; }
    // The worker clock (ms) from which on its receive or its send time-out
    // of send_timer can have passed.
    uint64_t timeout_due_ms() const
    {
        const uint64_t r = m_last_recv_ms + (uint64_t)m_recv_timeout;
        const uint64_t s = m_last_send_ms + (uint64_t)m_send_timeout;
        return (r < s ? r : s) + 1;
    }

    // The owning thread's read area (worker, or the server before hand-over).
    char *get_comm_read_buf(int *size);

    // Unparsed input kept between reads.
    int save_left_data_to_buffer(const char *data, int len);
    int move_left_data_to_new_buffer(char **data, int *len);
    void get_left_data(char **data, int *len);
    int get_left_data_size() const { return m_left_size; }
    void clear_left_data() { m_left_size = 0; }

    // Sending.  The first form copies the bytes into a new shared message of
    // the given Tolm message type; the second takes over a message (also
    // when it fails: the message is deleted then).  0, or -1 when the message
    // was refused because the queue is past one of its bounds (see
    // TOLM_MAX_QUEUED_*): the connection is then closed at its next send
    // pass or read whatever the caller does, and a caller may stop early.
    int add_send_data(const char *data, int len, int type);
    int add_send_data(OstnetSharedPtrMessage *msg);
    // As above, with the message's bytes written from `file` (a range of
    // exactly the message's length holding the same bytes): same bounds,
    // order, partial writes and closing as a message sent from memory.
    int add_send_data(OstnetSharedPtrMessage *msg, TolmFileRef file);
    // A media message whose bytes are also at `offset` of `file` (same
    // length), queued as part `part` of `parts` with data type `type`: when
    // it adjoins the media run at the end of the queue it joins that entry
    // (no copy of the message, one sendfile for the run), otherwise it is
    // copied and queued like add_send_data(copy, range).  Same bounds,
    // order, message counting and media dropping as one entry per message.
    // For connections written by this class's do_real_send (not TLS).
    int add_send_file_part(OstnetSharedPtrMessage &msg, int part, int parts, int type,
                           const std::shared_ptr<TolmSendFile> &file, uint64_t offset);
    // The queue went past a bound; the connection is being closed.
    bool is_queue_overflow() const { return m_queue_overflow; }
    int send_timer();
    int monitor_writeable();
    int write_continue();
    int do_writev(int *written);
    int writev_async(int fd, struct iovec *iov, int cnt, int left, int bytes);
    int writev(struct iovec *iov, int cnt, int *written);

    // Socket.
    void clear_fd();
    void on_write();
    void on_error();
    // Called by the worker's send pass (final: as the worker lets the
    // connection go) when the worker reports data usage; the default
    // reports none.
    virtual void report_usage(bool final_report) { (void)final_report; }

    // ---- accessors ----
    int get_fd() const { return m_fd; }
    int get_log_handle() const { return m_log_handle; }
    TolmServer *get_server() const { return m_server.get(); }
    TolmWorker *get_worker() const { return m_worker.get(); }
    uint64_t get_create_ms() const { return m_create_ms; }
    uint64_t get_recv_bytes() const { return m_recv_bytes; }
    uint64_t get_sent_bytes() const { return m_sent_bytes; }
    bool is_handed_over() const { return m_handed_over; }
    void set_handed_over(bool v) { m_handed_over = v; }
    bool is_writable() const { return m_writable; }
    bool is_sending() const { return m_sending; }
    size_t get_send_queue_size() const { return m_send_queue.size(); }
    // Memory held by the send queue (payload and per-message objects).
    uint64_t get_queued_bytes() const { return m_send_queue.bytes(); }
    size_t get_queued_media_count() const { return m_send_queue.media_count(); }
    // Answers, commands and notices waiting to be written.
    size_t get_queued_control_count() const { return m_send_queue.control_count(); }
    // Unique for the life of the process, never reused (unlike the address):
    // what asynchronous answers and other late events name the connection by.
    uint64_t get_conn_id() const { return m_conn_id; }
    // The worker's own type (TolmWorker or a variant), or null.
    template <class W>
    void set_worker(W *w)
    {
        m_worker = w;
    }
    void set_worker(std::nullptr_t) { m_worker = nullptr; }
    // Held for the whole of on_read; the worker takes it while starting a
    // connection handed over from the server thread.
    TolmMutex &get_lock() { return m_lock; }

    // The owning thread's clock: the worker's once a worker owns the
    // connection, the server's before.
    uint64_t get_current_ms() const;

protected:
    void free_saved_msgs();
    void free_send_queue();
    // Drops the queued media (is_media_message) and keeps every other message
    // (answers, notices, the media password): what a session does when a slow
    // peer lets its queue grow past its play mode's bound.  Costs the media
    // messages dropped, whatever the number of other messages queued; the
    // rest of a frame whose first part was already written stays.
    void drop_queued_frames();
    // The owning thread's face: the worker's once a worker owns the
    // connection, the server's before; null for a connection of neither.
    ConnectionOwner *owner() const;

    int m_fd;
    int m_log_handle;
    // Read and assigned like plain pointers; the connection's own code
    // reaches them through their ConnectionOwner faces only.
    OwnerRef<TolmServer> m_server;
    OwnerRef<TolmWorker> m_worker;
    int m_conn_type;
    TolmSendQueue m_send_queue;
    // The messages of the batch being written, in m_iovs order (kept
    // allocated between batches).
    std::vector<OstnetSharedPtrMessage *> m_saved_messages;
    bool m_writable = true;
    bool m_need_monitor_write = false;
    uint64_t m_last_recv_ms = 0;
    uint64_t m_last_send_ms = 0;
    int m_recv_timeout = TOLM_DEFAULT_TIMEOUT_MS;
    int m_send_timeout = TOLM_DEFAULT_TIMEOUT_MS;
    uint64_t m_create_ms = 0;
    TolmMutex m_lock;
    int m_partial_writes = 0;
    struct iovec m_iovs[MAX_IOV_NUM];
    // The batch's file ranges, by buffer (empty: written from m_iovs).
    TolmFileRef m_iov_files[MAX_IOV_NUM];
    int m_batch_files = 0;
    int m_vecs_cnt = 0;
    int m_bytes = 0;
    int m_nnleft = 0;
    bool m_sending = false;
    uint64_t m_recv_bytes = 0;
    char *m_left_buf = nullptr;
    int m_left_size = 0;
    int m_left_capacity = 0;
    uint64_t m_sent_bytes = 0;
    bool m_handed_over = false;
    // Whether a bound of the send queue was passed.
    bool m_queue_overflow = false;

private:
    friend class TolmWorker;
    // A transport's client rules keep this connection's send queue.
    friend class TransportClientSession;
    // Whether a message counted with `n` bytes (media or not) may be queued;
    // false, logged and the overflow set, when it passes a bound.
    bool queue_has_room(uint64_t n, bool media);
    // writev_async for a batch with file ranges: the memory buffers with
    // sendmsg, each run of adjoining file ranges with one sendfile, until
    // the socket takes less than offered.
    int write_batch_with_files(int left, int bytes);

    // Where the connection is on its worker (worker thread, or the queueing
    // thread before the worker sees it): queued connections are not yet the
    // worker's to serve or delete.
    enum WorkerState { WORKER_NONE, WORKER_QUEUED, WORKER_STARTED };
    WorkerState m_worker_state = WORKER_NONE;
    // Where a worker whose send pass skips quiet connections keeps it: 0
    // nowhere yet, 1 listed for the next pass, 2 left alone as quiet.
    uint8_t m_pass_state = 0;
    // Counts the times it was left alone as quiet: a due entry of the worker
    // (visit_due_alone) is for the stamp it was made with only.
    uint32_t m_quiet_stamp = 0;
    const uint64_t m_conn_id;
};
