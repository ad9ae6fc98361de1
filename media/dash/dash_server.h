// dash's server object: the framework's TolmServer with dash's listeners
// (the control API on role 1, HLS players over HTTP on role 6 and over
// HTTPS on role 7), its workers (DashWorker), its Source class (DashSource,
// handed to the workers when the server is built), its play-URL token store
// under "PAAS:URL:DASH:" and its registration ("/v1/service/dash/...").
//
// Threads: created by main and run on the main thread (the server loop).
#pragma once

#include <list>
#include <string>
#include <vector>

#include "base/tolm_thread.h"
#include "net/tolm_server.h"

class DashConfig;
class DashWorker;

// A worker's question to the token store: may this short token open the
// playlist `name` (the device id the request names)?
struct DashTokenAsk {
    DashWorker *worker = nullptr;
    uint64_t conn_id = 0;
    std::string name;
    std::string token;
};

enum {
    DASH_LISTENER_HTTP = TOLM_LISTENER_HTTP,  // 1, control API
    DASH_LISTENER_HLS = 6,                    // players over HTTP
    DASH_LISTENER_HLS_TLS = 7,                // players over HTTPS
};

class DashServer : public TolmServer {
public:
    // `config` is dash's configuration (not owned; it outlives the server);
    // the server hands it to its connections, sources and registration.
    explicit DashServer(DashConfig &config);
    ~DashServer() override;

    DashConfig &dash_config() const { return m_dash_config; }

    int listen_hls_http_stream(const std::string &addr, uint16_t port);
    int listen_hls_https_stream(const std::string &addr, uint16_t port);

    TolmConnection *create_connection(int type, int fd, int log_handle) override;

    // Returns free heap to the system when the resident set moved by more
    // than +128 MiB / -64 MiB since the last trim, or always with `force`
    // (nothing is served).  True when it trimmed.
    bool CheckAndRevertSystemMem(bool force);

    // A kept-alive player presents a short token its connection was not
    // admitted with (any thread; the worker of the connection).  The server
    // loop checks it as it checks a new connection's: a registered token
    // (memory or Redis, expiry and once-only rules) is admitted, an
    // unregistered one waits for its registration (OnNewToken) at most as
    // long as a new connection may stay unidentified, anything else is
    // refused; the verdict goes back to the asking worker.
    void ask_token_check(DashTokenAsk ask);
    // New connections waiting for the token first, then kept-alive ones.
    int OnNewToken(const std::string &token, const TokenParam &param) override;
    // New connections waiting for the token, then kept-alive ones, are
    // answered as refused.
    void OnTokenRefused(const std::string &token, const char *why) override;
    size_t get_waiting_token_checks() const { return m_waiting.size(); }

protected:
    // Every 5 s: the memory check.
    void on_loop_pass(uint64_t now_ms) override;
    uint64_t next_loop_due_ms(uint64_t now_ms) override;
    TolmWorker *create_worker(int log_handle) override;
    MediaUrlTokenManager *create_token_manager(int log_tag) override;
    HttpClusterManager *create_cluster_manager(int log_tag) override;

private:
    struct WaitingAsk {
        DashTokenAsk ask;
        uint64_t deadline_ms;
    };
    // Takes the queued questions and answers them (server thread).
    void run_token_checks(uint64_t now_ms);
    void give_verdict(const DashTokenAsk &ask, int result, const TokenParam &param);

    DashConfig &m_dash_config;
    uint64_t m_last_mem_check_ms = 0;
    uint64_t m_trimmed_rss_kb = 0;
    TolmMutex m_ask_lock;
    std::vector<DashTokenAsk> m_asks;  // under m_ask_lock
    std::list<WaitingAsk> m_waiting;   // server thread
};

// The resident set in kB named by the "VmRSS:" line of a /proc status text
// ("kB", or "MB"/"GB" scaled); 0 when there is none.
uint64_t dash_rss_kb_from_status(const std::string &status);
// The same for a process ("/proc/<pid>/status"); 0 when it cannot be read.
uint64_t dash_read_rss_kb(int pid);
