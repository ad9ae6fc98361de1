// psgate's server object: the shared TolmServer with psgate's listeners (one
// HTTP API listener, any number of Tolm listeners side by side), psgate's
// worker hash and workers, its cluster heartbeat, and the admission of
// sessions that waited for their short token.
//
// Threads: created by main and run on the main thread (the server loop,
// listeners, handshakes, HTTP API requests before hand-over).  The set of
// unidentified connections is also guarded by m_unidentified_lock, so that
// a token description added from another thread finds it consistent.  The
// connection-number counter is atomic.  Workers, once created, are never
// removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/tolm_thread.h"
#include "net/tolm_server.h"
#include "psgate_url_token.h"

class PsgateConfig;
class PsgateWorker;
class PsgateClusterManager;

constexpr int PSGATE_SERVER_ERROR = 1003;
constexpr int PSGATE_LISTEN_SOCKET_ERROR = 1005;
constexpr int PSGATE_LISTEN_OPTION_ERROR = 1006;
constexpr int PSGATE_LISTEN_BIND_ERROR = 1007;
constexpr int PSGATE_LISTEN_LISTEN_ERROR = 1008;
constexpr int PSGATE_SERVER_WAIT_MS = 5;
constexpr uint64_t PSGATE_REPORT_PERIOD_MS = 20000;

// A connection that knows its stream key (the stream name without its
// stream type): OnNewToken hands it to the worker of that key.  Sessions
// implement it; without it the stream name is used.
class PsgateStreamKeyed {
public:
    virtual std::string get_stream_key() const = 0;

protected:
    ~PsgateStreamKeyed() = default;
};

// One listening socket of psgate.  Thread: the server thread.
class PsgateListener : public TolmListener {
public:
    PsgateListener(int type, int log_handle, TolmServer *server) : TolmListener(type, log_handle, server) {}
    // 0, or PSGATE_LISTEN_SOCKET_ERROR, PSGATE_LISTEN_OPTION_ERROR,
    // PSGATE_LISTEN_BIND_ERROR, PSGATE_LISTEN_LISTEN_ERROR (also for an
    // address that is not dotted IPv4 and a socket the epoll refuses).
    int listen(const std::string &addr, uint16_t port) override;
};

class PsgateServer : public TolmServer {
public:
    // What a Tolm listener creates for an accepted socket (the client
    // session class lives with the sessions).  Null closes the socket.
    using ConnMaker = TolmConnection *(*)(int fd, int log_handle, TolmServer *server);

    // `source_creator` makes psgate's stream hub (the sessions' class,
    // psgate_source_creator in psgate_parts.h); every worker is handed it.
    // `config` is psgate's configuration (not owned; it outlives the
    // server); the server hands it to its workers, control API and
    // registration.
    explicit PsgateServer(PsgateConfig &config, SourceCreator source_creator = nullptr);
    ~PsgateServer() override;

    PsgateConfig &psgate_config() const { return m_psgate_config; }

    // The stream key of an admitted connection (the sessions' own rule);
    // without it PsgateStreamKeyed, then the stream name, is used.
    using StreamKeyFn = std::string (*)(TolmConnection *conn);

    // The parts of this server the program puts in (before initialize).
    void set_tolm_conn_maker(ConnMaker maker) { m_tolm_conn_maker = maker; }
    void set_stream_key_fn(StreamKeyFn fn) { m_stream_key_fn = fn; }

    // Cluster reporter, RSA key pair, epoll, token store, the token Redis
    // pool when short tokens are on, then twice as many workers as the
    // processors configured.  0 or PSGATE_SERVER_ERROR.
    int initialize();

    // Closes every HTTP listener first, then opens one.  0 or the error.
    int listen_http(const std::string &addr, uint16_t port);
    // Opens one more Tolm listener.  0 or the error.
    int listen_tolm_stream(const std::string &addr, uint16_t port);

    int run() override;

    void accept_client(int type, int fd) override;
    TolmConnection *create_connection(int type, int fd, int log_handle) override;
    TolmWorker *get_worker(const std::string &stream_key) override;
    int tolm_connection_complete(const std::string &protocol, const std::string &stream_id,
                                 TolmConnection *conn) override;
    int TolmConnectionVerifyWait(const std::string &protocol, const std::string &stream_id,
                                 TolmConnection *conn) override;
    int OnNewToken(const std::string &token, const TokenParam &param) override;

    PsgateWorker *get_psgate_worker(size_t i) const;
    size_t get_unidentified_count();
    PsgateClusterManager *get_cluster_reporter() const { return m_reporter; }

    // psgate's worker hash (FNV-1a over the signed bytes, then mixed).
    static uint32_t psgate_stream_hash(const std::string &key);
    // Tests: the number of workers to create (0: twice the processors
    // configured) and whether to start the cluster reporter.
    void set_worker_count_for_test(int n) { m_test_worker_count = n; }

protected:
    // The framework's admission limits, under the lock of the set.
    bool admit_unidentified(int type, int fd, uint32_t peer_addr) override;
    TolmWorker *create_worker(int log_handle) override;
    MediaUrlTokenManager *create_token_manager(int log_tag) override;

private:
    int open_listener(int type, const std::string &addr, uint16_t port);

    PsgateConfig &m_psgate_config;
    TolmMutex m_unidentified_lock;
    PsgateClusterManager *m_reporter = nullptr;
    std::vector<PsgateWorker *> m_ps_workers;
    int m_test_worker_count = 0;
    uint64_t m_last_token_clear_ms = 0;
    uint64_t m_last_report_ms = 0;
    ConnMaker m_tolm_conn_maker = nullptr;
    StreamKeyFn m_stream_key_fn = nullptr;
};
