// devgate's server object: the framework's TolmServer with devgate's four
// listeners (HTTP API, Tolm on the internal address, Tolm on the public
// address, RTMP for pushing devices), its cap of 1000 unidentified
// connections, the one-time device tokens, the play-URL token store under
// "PAAS:URL:TOLM:", disconnect orders fanned out to the workers, and the
// registration with the cluster agent ("register" until it succeeds, then
// "heartbeat" every 6 s).  It is also the SessionHost of devgate's sessions.
//
// The connection classes behind the Tolm and RTMP listeners come from the
// session and RTMP libraries; the program installs their makers with
// set_connection_factory (tests install their own).
//
// Threads: created by main and run on the main thread (the server loop),
// which alone owns the listeners, the server epoll and the unidentified set.
// The one-time token store is locked (workers add to it); disconnect orders
// cross to the workers through their locked queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "device_token_manager.h"
#include "devgate_url_token.h"
#include "devgate_worker.h"
#include "net/tolm_server.h"
#include "session_host.h"

class DevgateConfig;

// Listener kinds of devgate (the framework's numbers, plus the public Tolm
// listener).
enum {
    DEVGATE_LISTENER_HTTP = TOLM_LISTENER_HTTP,          // 1
    DEVGATE_LISTENER_TOLM = TOLM_LISTENER_TOLM,          // 2, internal address
    DEVGATE_LISTENER_RTMP = TOLM_LISTENER_RTMP,          // 3
    DEVGATE_LISTENER_TOLM_PUBLISH = 6,                   // public address
};

constexpr size_t DEVGATE_UNIDENTIFIED_MAX = 1000;
constexpr uint64_t DEVGATE_UUID_SWEEP_MS = 10000;

class DevgateConfig;
class DevgateServer;
// Makes the connection for a socket accepted by a listener of `kind`.
using DevgateConnFactory = std::function<TolmConnection *(int fd, int log_handle, DevgateServer *server, int kind)>;

class DevgateServer : public TolmServer, public devgate::SessionHost {
public:
    // `config` is devgate's configuration (not owned; it outlives the
    // server); the server hands it to its sessions, control API and
    // registration.
    explicit DevgateServer(DevgateConfig &config);
    ~DevgateServer() override;

    DevgateConfig &devgate_config() const { return m_devgate_config; }

    // Framework initialisation (registration thread when the agent is
    // configured, RSA pair, token store, Redis pool with short tokens,
    // epoll, workers: 4n for n < 2 processors, 2n for n < 33, else n).
    // 0, or non-zero on failure.
    int initialize_devgate();

    int listen_tolm_publish_stream(const std::string &addr, uint16_t port);

    // The maker behind a listener kind (DEVGATE_LISTENER_TOLM, _RTMP,
    // _TOLM_PUBLISH; the HTTP API is the server's own).
    void set_connection_factory(int kind, DevgateConnFactory factory);

    TolmConnection *create_connection(int type, int fd, int log_handle) override;
    // The framework's admission of unidentified connections with devgate's
    // total (DEVGATE_UNIDENTIFIED_MAX) and the framework's cap per peer
    // address; the listener closes a refused socket.
    bool admit_unidentified(int type, int fd, uint32_t peer_addr) override;
    // The first unidentified connection waiting with this token and the
    // token's device id takes it and goes to the worker of its device
    // stream key: 1, else 0.
    int OnNewToken(const std::string &token, const TokenParam &param) override;
    // An unidentified connection named its stream: it leaves the server
    // thread for the worker of `stream_key`.  A connection that is not
    // unidentified (handed over already) is refused with -1 and a log line;
    // the server goes on.
    int tolm_connection_complete(const std::string &protocol, const std::string &stream_key,
                                 TolmConnection *conn) override;

    // Copies the order to every worker: 0.
    int SendDisconnectInfoToAllWorks(const DisconnectDeviceInfo &order);
    // Sum of the workers' received-bytes counters.
    uint64_t get_devgate_recv_bytes() const;
    uint64_t get_cur_ms() const { return get_current_ms(); }
    long GetThreadId() const { return m_thread_id.load(); }
    size_t get_uuid_count() const { return m_uuid_tokens.size(); }
    static int devgate_worker_count(int cpus);

    // ---- devgate::SessionHost ----
    devgate::SessionSettings session_settings() const override;
    std::string stream_secret(bool current) override;
    std::string interface_secret() override;
    int verify_media_token(const std::string &device_id, const std::string &token, const std::string &secret,
                           TokenParam &out) override;
    std::string GenerateGuid() override;
    int AddUuid(const std::string &token, const devgate::StreamInfo &info) override;
    bool FindUuidAndDelete(const std::string &token, devgate::StreamInfo &info) override;
    // Adds to the DevgateWorker's counter that the registration reads.
    void count_device_recv_bytes(::TolmWorker *worker, uint64_t bytes) override;

protected:
    TolmWorker *create_worker(int log_handle) override;
    MediaUrlTokenManager *create_token_manager(int log_tag) override;
    HttpClusterManager *create_cluster_manager(int log_tag) override;
    void on_loop_pass(uint64_t now_ms) override;
    // RTMP pushes are admitted by their push record in Redis, whether or not
    // short play tokens are on.
    bool needs_redis() override { return true; }

private:
    DevgateConfig &m_devgate_config;
    std::map<int, DevgateConnFactory> m_factories;
    devgate::TokenManager m_uuid_tokens;
    uint64_t m_last_uuid_sweep_ms = 0;
    uint64_t m_last_count_log_ms = 0;
    std::atomic<long> m_thread_id{-1};
};
