// psgate's worker thread: the shared TolmWorker with psgate's loop (while
// it serves anything, a 5 ms pause plus at most 5 ms of epoll wait per pass
// and a send pass every 20 ms; idle, one wait until the next clean-up or
// until another thread queues work; clean-ups every 5 s), its pending
// media connectors, its UDP receive threads and the delayed destruction of
// closed connections.
//
// A closed connection is not deleted on a timer: it waits in the delayed
// list until nothing refers to it any more, that is until every reference
// taken with retain() was given back with release() and every request it
// queued (TolmConnection::queue_http_request) has had its answer handled.
// Answers find their connection by its id, never by its address.  The answer
// to a client session's last request is still delivered to it there.
//
// Threads: everything belongs to the worker's own thread, except
// add_new_conn (any thread, locked), the clock and the connection count
// (atomics, read by others).  The UDP receive managers run threads of their
// own; the worker deletes one only after its thread has finished.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/tolm_worker.h"

class ConnConnectorBase;
class UdpRecvManager;
class HttpClientMsg;

constexpr int PSGATE_WORKER_SLEEP_MS = 5;
constexpr int PSGATE_WORKER_WAIT_MS = 5;
// Longest wait of a worker with nothing to serve (no connection, pending
// connector or outstanding request); queued work wakes it at once.
constexpr int PSGATE_WORKER_IDLE_WAIT_MS = 1000;
constexpr uint64_t PSGATE_SEND_PASS_MS = 20;
constexpr uint64_t PSGATE_CHECK_PASS_MS = 5000;
constexpr int PSGATE_MAX_UDP_RECVERS = 16;
// A receive manager with at most this many sockets still has room.
constexpr int PSGATE_UDP_RECVER_ROOM = 14;

class PsgateWorker : public TolmWorker {
public:
    explicit PsgateWorker(int log_handle);
    ~PsgateWorker() override;

    // Epoll engine, HTTP client, first UDP receive manager, then the thread.
    // 0, or 1003 when the engine cannot be created.
    int init();

    int tolm_work_thread() override;

    // Pending media connectors of this worker's streams (worker thread).
    void add_connector_event(ConnConnectorBase *connector);
    void del_connector_event(ConnConnectorBase *connector);
    size_t get_connector_count() const { return m_connectors.size(); }

    // The UDP receive manager a new UDP media socket is to be registered with.
    UdpRecvManager *get_udp_recver(const std::string &stream = std::string());

    // References that keep a closed connection allocated (worker thread).
    void retain(TolmConnection *conn);
    void release(TolmConnection *conn);
    int ref_count(TolmConnection *conn) const;

    // A connection's request (TolmConnection::queue_http_request): counted
    // against the connection's id, so that a closed connection stays
    // allocated until its answer was handled.
    void submit_http_request(HttpClientMsg *msg) override;

    // ---- for tests and reports ----
    size_t get_delayed_count() const { return m_delayed.size(); }
    bool is_delayed(TolmConnection *conn) const;
    int get_udp_recver_dispatch_mode() const { return m_udp_recver_dispatch_mode; }
    size_t get_active_udp_recver_count() const { return m_udp_recvers.size(); }
    size_t get_retiring_udp_recver_count() const { return m_retiring_udp_recvers.size(); }
    const std::vector<UdpRecvManager *> &get_active_udp_recvers() const { return m_udp_recvers; }
    // One 5-second check pass by hand (worker thread or a stopped worker).
    void run_check_pass();
    // One send pass by hand (as above).
    void run_send_pass();
    // Hands finished HTTP answers to their connections (as above).
    void deliver_http_responses();
    // Period of the clean-up checks (tests shorten it; before init).
    void set_check_pass_ms(uint64_t ms) { m_check_pass_ms = ms; }
    // Adds a receive manager whose weight a test controls (before init or on
    // a stopped worker); the worker owns it.
    void add_udp_recver_for_test(UdpRecvManager *m) { m_udp_recvers.push_back(m); }
    // Runs the choice of a receive manager against given weights (the
    // managers themselves are not touched): index chosen, -1 none, and the
    // dispatch mode it leads to.  `create` tells whether a new one is made.
    static int choose_udp_recver(const std::vector<int> &weights, int &mode, bool &create);

private:
    // Whether the loop has anything to serve before the next clean-up.
    bool serving() const;
    void check_connectors();
    void destroy_delayed_conns();
    void check_udp_recv_worker();
    void sweep_streams();
    void close_to_delayed(TolmConnection *conn);
    UdpRecvManager *new_udp_recver();

    std::map<ConnConnectorBase *, ConnConnectorBase *> m_connectors;
    std::vector<TolmConnection *> m_delayed;
    std::map<TolmConnection *, int> m_refs;
    // Requests still out, by connection id.
    std::map<uint64_t, int> m_pending_http;
    std::vector<UdpRecvManager *> m_udp_recvers;
    std::vector<UdpRecvManager *> m_retiring_udp_recvers;
    int m_udp_recver_dispatch_mode = 0;
    uint64_t m_check_pass_ms = PSGATE_CHECK_PASS_MS;
    bool m_check_ssrc = true;
};
