// Registration of this media server in the cluster registry that the local
// key agent keeps for the URL scheduler: one "register" post of the service
// record, then a "heartbeat" post of the same record about every 6 s, so
// that the agent's 15-second entry stays alive.
//
// Thread ownership: created and started by the server thread (in
// TolmServer::initialize); afterwards only its own thread touches it, apart
// from stop(), which the owner calls once and which waits for the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/tolm_thread.h"

class TolmConfig;

// What the registration reads of the server it registers, at each post: the
// server's configuration object and the bytes its workers have sent.  The
// media server (TolmServer) is one; the registration needs no more of it.
class ClusterServerFigures {
public:
    virtual ~ClusterServerFigures() = default;
    virtual TolmConfig &registered_config() const = 0;
    virtual uint64_t registered_recv_bytes() = 0;
};

constexpr int CLUSTER_HEARTBEAT_PERIOD_S = 5;
constexpr int CLUSTER_RECORD_MAX = 512;  // service record, characters

// A bearer JWT for this server's outgoing calls: the grants qorvExp (now plus
// lifetime_s), qorvIat (now), both RFC 3339, and qorvIss `issuer` (a
// server's own word, "playhub" for playhub), signed with the current
// interface secret of `cfg`.  Empty when no token can be made.
std::string tolm_make_interface_token(TolmConfig &cfg, int log_tag, int lifetime_s, const std::string &issuer);
// The same signed with `secret` instead of the configuration's current
// interface secret (a server that keeps its secrets itself).
std::string tolm_make_interface_token_with(int log_tag, const std::string &secret, int lifetime_s,
                                           const std::string &issuer);

// "https" for a key agent on another host when the HTTP API of `cfg` has its
// certificate, key and pass phrase, otherwise "http" (the local agent).
std::string tolm_agent_scheme(TolmConfig &cfg);

// Where a server posts `action` ("register", "heartbeat") for the service
// `service` to the key agent at host:port:
// "<scheme>://<host>:<port>/v1/service/<service>/<action>".
std::string tolm_agent_service_url(const std::string &scheme, const std::string &host, uint16_t port,
                                   const std::string &service, const std::string &action);

class HttpClusterManager {
public:
    // Reads its server's configuration object at each post (a reload shows
    // in the next one).
    HttpClusterManager(int log_tag, ClusterServerFigures *server);
    // A manager without a server posts from `config` (not owned; it outlives
    // the manager), read at each post; tolm_unconfigured() for a variant that
    // makes its URL, record and bearer from its own settings.
    HttpClusterManager(int log_tag, TolmConfig &config);
    virtual ~HttpClusterManager();
    HttpClusterManager(const HttpClusterManager &) = delete;
    HttpClusterManager &operator=(const HttpClusterManager &) = delete;

    // 0 when the thread runs (also when it was started before), -1.
    int start();
    // Sets the stop flag and waits for the thread.
    void stop();

    // One post of the service record ("register" or "heartbeat"): 0 when
    // the agent's answer arrived complete, -1 otherwise.  The answer's
    // status and code are kept (last_status, last_code).
    int cluster_report(const std::string &action);
    virtual std::string cluster_report_data();

    bool is_registered() const { return m_registered.load(); }
    bool is_started() const { return m_started; }
    int last_status() const { return m_last_status.load(); }
    int last_code() const { return m_last_code.load(); }
    // The URL a post of `action` goes to.
    virtual std::string report_url(const std::string &action) const;
    // The issuer written into the bearer token of each post.
    virtual std::string token_issuer() const { return "playhub"; }
    // Posts made so far, answered or not (any thread).
    int get_report_count() const { return m_reports.load(); }
    // The configuration the posts are made from.
    TolmConfig &config() const;

protected:
    // Wall-clock seconds (whole) of the heartbeat rule.
    virtual uint64_t now_seconds() const;
    // Whether the thread registers before its heartbeats.  A server whose
    // agent registers it on each heartbeat posts heartbeats only.
    virtual bool registers_first() const { return true; }
    // Lifetime of the bearer token of each post, seconds.
    virtual int token_lifetime_s() const;
    // The bearer token of one post (empty: none can be made, nothing is
    // sent): by default signed with the configuration's interface secret.
    virtual std::string make_bearer_token();
    // Connect, receive and send limits of one post in ms (0: the blocking
    // client's defaults); a variant sets them before start().
    void set_post_timeouts(int connect_ms, int recv_ms, int send_ms)
    {
        m_connect_ms = connect_ms;
        m_recv_ms = recv_ms;
        m_send_ms = send_ms;
    }

private:
    static void *thread_entry(void *arg);
    void run();

    int m_log_tag;
    bool m_started = false;
    std::atomic<bool> m_stop{false};
    TolmWakeup m_wake;  // stop() ends a wait at once
    std::atomic<bool> m_registered{false};
    int m_heartbeat_period = CLUSTER_HEARTBEAT_PERIOD_S;
    uint64_t m_last_recv_bytes = 0;
    ClusterServerFigures *m_server;
    TolmConfig *m_config;
    TolmThread m_thread;
    std::atomic<int> m_last_status{-1};
    std::atomic<int> m_last_code{0};
    std::atomic<int> m_reports{0};
    int m_connect_ms = 0;
    int m_recv_ms = 0;
    int m_send_ms = 0;
};
