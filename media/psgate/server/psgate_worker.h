// psgate's worker thread: the framework's TolmWorker built with psgate's
// policy (while it serves anything, a 5 ms pause plus at most 5 ms of epoll
// wait per pass and a send pass every 20 ms; idle, one wait until the next
// clean-up or until another thread queues work; clean-ups every 5 s; HTTP
// answers handed over on every pass; closed connections kept while anything
// refers to them) and psgate's own duties behind the worker's hooks: its
// pending media connectors, checked on every pass, and its UDP receive
// threads, the first made at init and the idle ones retired by the clean-up.
//
// A closed connection is not deleted on a timer: it waits in the worker's
// delayed list until nothing refers to it any more, that is until every
// reference taken with retain() was given back with release() and every
// request it queued (TolmConnection::queue_http_request) has had its answer
// handled.  Answers find their connection by its id, never by its address.
// The answer to a client session's last request is still delivered to it
// there (TolmWorkerPolicy::keep_closed_while_referenced).
//
// Threads: everything belongs to the worker's own thread, except
// add_new_conn (any thread, locked), the clock and the connection count
// (atomics, read by others).  The UDP receive managers run threads of their
// own; the worker deletes one only after its thread has finished.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/epoll_engine.h"
#include "net/tolm_worker.h"

class PsgateConfig;

class ConnConnectorBase;
class UdpRecvManager;
class UdpWakeGroup;

constexpr int PSGATE_WORKER_SLEEP_MS = 5;
constexpr int PSGATE_WORKER_WAIT_MS = 5;
constexpr uint64_t PSGATE_SEND_PASS_MS = 20;
constexpr uint64_t PSGATE_CHECK_PASS_MS = 5000;
constexpr int PSGATE_WORKER_INIT_ERROR = 1003;
constexpr int PSGATE_MAX_UDP_RECVERS = 16;
// A receive manager with at most this many sockets still has room.
constexpr int PSGATE_UDP_RECVER_ROOM = 14;

// The pace and lifetime rules above.
TolmWorkerPolicy psgate_worker_policy();

class PsgateWorker : public TolmWorker {
public:
    // `config` is the configuration of the worker's server (it outlives the
    // worker); `source_creator` makes psgate's stream hub (the sessions'
    // class).
    PsgateWorker(int log_handle, const PsgateConfig &config, SourceCreator source_creator = nullptr);
    ~PsgateWorker() override;

    // Pending media connectors of this worker's streams (worker thread).
    void add_connector_event(ConnConnectorBase *connector);
    void del_connector_event(ConnConnectorBase *connector);
    size_t get_connector_count() const { return m_connectors.size(); }

    // The UDP receive manager a new UDP media socket is to be registered with.
    UdpRecvManager *get_udp_recver(const std::string &stream = std::string());
    // The one wake-up of this worker for the datagrams its UDP receive
    // threads hand over (worker thread; made and put on the worker's epoll
    // on first use); nullptr when it cannot be set up.
    UdpWakeGroup *udp_wake_group();

    // ---- for tests and reports ----
    int get_udp_recver_dispatch_mode() const { return m_udp_recver_dispatch_mode; }
    size_t get_active_udp_recver_count() const { return m_udp_recvers.size(); }
    size_t get_retiring_udp_recver_count() const { return m_retiring_udp_recvers.size(); }
    const std::vector<UdpRecvManager *> &get_active_udp_recvers() const { return m_udp_recvers; }
    // Adds a receive manager whose weight a test controls (before init or on
    // a stopped worker); the worker owns it.
    void add_udp_recver_for_test(UdpRecvManager *m) { m_udp_recvers.push_back(m); }
    // Runs the choice of a receive manager against given weights (the
    // managers themselves are not touched): index chosen, -1 none, and the
    // dispatch mode it leads to.  `create` tells whether a new one is made.
    static int choose_udp_recver(const std::vector<int> &weights, int &mode, bool &create);

protected:
    // Requests to unitdesk over TLS when it is named with "https"; the first
    // UDP receive manager.
    int on_init() override;
    // Connectors whose time is up fail.
    void on_loop_pass(uint64_t now) override;
    bool has_pending_work() const override { return !m_connectors.empty(); }
    // The UDP receive managers: finished ones deleted, an idle one retired.
    void on_check_pass() override;

private:
    void check_connectors(uint64_t now);
    void check_udp_recv_worker();
    UdpRecvManager *new_udp_recver();

    std::map<ConnConnectorBase *, ConnConnectorBase *> m_connectors;
    std::vector<UdpRecvManager *> m_udp_recvers;
    std::vector<UdpRecvManager *> m_retiring_udp_recvers;
    int m_udp_recver_dispatch_mode = 0;
    const PsgateConfig &m_psgate_config;
    bool m_check_ssrc = true;
    // The wake-up group and its entry on the worker's epoll.
    struct UdpWakeEntry : IEpollHandler {
        UdpWakeGroup *group = nullptr;
        void on_event_poll(uint32_t events, IEpollHandler *handler) override;
        int get_conn_fd() override;
    };
    std::unique_ptr<UdpWakeGroup> m_udp_wake;
    UdpWakeEntry m_udp_wake_entry;
    bool m_udp_wake_failed = false;
};
