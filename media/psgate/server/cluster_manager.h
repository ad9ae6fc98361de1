// psgate's cluster heartbeat: one thread posts this instance's service
// record to the key agent's route "/v1/service/psgate/heartbeat" every 6 s;
// the agent registers or refreshes the record on each post, so psgate
// never registers separately.  Plain HTTP to an agent at 127.0.0.1, HTTPS
// (server certificate verified) to any other address.
//
// Threads: created and started by the server thread; afterwards only its own
// thread touches it, apart from stop(), which the owner calls once.  The
// load figure is read from the server without a lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/tolm_thread.h"

class TolmServer;

constexpr int PSGATE_HEARTBEAT_PERIOD_S = 5;  // "more than 5": every 6 whole seconds
constexpr int PSGATE_HEARTBEAT_RECORD_MAX = 512;

class ClusterManager {
public:
    ClusterManager(int id, TolmServer *server);
    virtual ~ClusterManager();
    ClusterManager(const ClusterManager &) = delete;
    ClusterManager &operator=(const ClusterManager &) = delete;

    // Reads the record's fixed values and starts the thread (once).  0, or
    // -1 ("ClusterManager create thread error").
    int start();
    // Sets the stop flag and waits for the thread.
    void stop();

    // The service record with the current load, as posted.
    std::string build_report_body();
    // "http://host:port/v1/service/psgate/<action>" (https unless the agent
    // is 127.0.0.1).
    std::string report_url(const std::string &action) const;
    // One post: 0 when queued and answered (any status), -1 when no token
    // could be made ("generate_jwt_token error") or the post failed.
    int send_http_req_to_agent(const std::string &body, const std::string &action);

    int get_report_count() const { return m_reports.load(); }
    int last_status() const { return m_last_status.load(); }

protected:
    // Wall-clock whole seconds of the period rule.
    virtual uint64_t now_seconds() const;

private:
    static void *thread_entry(void *arg);
    void run();

    int m_id;
    TolmServer *m_server;
    bool m_started = false;
    std::atomic<bool> m_stop{false};
    // The thread sleeps on this until the next heartbeat; a stop wakes it.
    std::mutex m_sleep_mutex;
    std::condition_variable m_sleep_cond;
    TolmThread m_thread;
    std::atomic<int> m_reports{0};
    std::atomic<int> m_last_status{-1};

    // Values read once when the thread starts.
    std::string m_service_name, m_service_id, m_service_ip, m_idc_id, m_http_ip, m_http_port, m_operator,
        m_lan_addr, m_addr_type, m_tcp_port, m_node_type, m_agent_ip;
    uint16_t m_agent_port = 0;
    int m_jwt_timeout = 120;
};
