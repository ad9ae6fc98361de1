// The media server's front door: listeners, the worker threads, the set of
// accepted connections that have not yet named their stream, the short ban
// list of disconnected users and the play-URL token manager.
//
// Threads: a TolmServer is created by main and everything in it is touched by
// the main thread (the server loop) only, except the stop flag (set from a
// signal, atomic), the handle counter (atomic) and the clock, which
// connections created on workers read at construction (atomic).  An
// identified connection leaves the server thread through the worker's locked
// queue and never comes back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "config/config_sections.h"
#include "net/connection_host.h"
#include "net/connection_owner.h"
#include "net/platform_connection_host.h"
#include "net/epoll_engine.h"
#include "net/server_calls.h"
#include "net/stream_makers.h"
#include "net/tolm_read_area.h"
#include "net/tolm_worker.h"
#include "platform/http_cluster_manager.h"
#include "platform/media_url_token.h"
#include "tolm/media_cipher.h"

class TolmConnection;
class TolmServer;
class HttpClusterManager;
class TolmConfig;
class TransportHost;

// What a listener accepts.
enum TolmListenerType {
    TOLM_LISTENER_HTTP = 1,  // HTTP control API
    TOLM_LISTENER_TOLM = 2,  // Tolm streams
    TOLM_LISTENER_RTMP = 3,
    TOLM_LISTENER_RTSP = 4,
};

// How long an accepted connection may stay unidentified, unless its server
// sets another limit (set_unidentified_limit_ms).
constexpr uint64_t TOLM_UNIDENTIFIED_LIMIT_MS = 10000;
constexpr uint64_t TOLM_DISCONNECT_BAN_MS = 180000;
constexpr int TOLM_LISTEN_BACKLOG = 10240;
// Socket buffers of a connection once it is handed to its worker (media
// flows there).  While it is unidentified it keeps the kernel's defaults,
// which grow only as data arrives: a flood of silent connections pins
// little memory.
constexpr int TOLM_ACCEPTED_SOCKET_BUF = 524288;
// Defaults of the admission limits of unidentified connections: in total
// and per peer address (IPv4).  A connection past a limit is closed at once.
// An honest peer is unidentified only for its handshake (milliseconds), so
// even a NAT address in front of many viewers joining at once rarely has
// more than a few at a time; 32 lets hundreds join per second from one
// address.  The total is 32 addresses' worth: one storming address (or a
// few) takes a small share of it and the peers of every other address are
// still admitted.  Both can be set (unidentified_limits.total, .per_addr).
constexpr int TOLM_UNIDENTIFIED_MAX_DEFAULT = 1024;
constexpr int TOLM_UNIDENTIFIED_PER_ADDR_DEFAULT = 32;
// Longest sleep of the server loop; every timer it serves is due within
// this (the token expiry runs once a second).
constexpr uint64_t TOLM_SERVER_MAX_WAIT_MS = 1000;
// How long a listener stops accepting after the process ran out of
// descriptors, and how often that is logged.
constexpr uint64_t TOLM_ACCEPT_BACKOFF_MS = 100;
constexpr int TOLM_ACCEPT_ERROR_LOG_MS = 10000;

// Gives a handed-over connection's socket the media buffers.
void set_media_socket_buffers(int fd);

// One listening socket.  Thread: the server thread.
class TolmListener : public IEpollHandler {
public:
    TolmListener(int type, int log_handle, TolmServer *server);
    ~TolmListener() override;

    TolmListener(const TolmListener &) = delete;
    TolmListener &operator=(const TolmListener &) = delete;

    void on_event_poll(uint32_t events, IEpollHandler *handler) override;
    int get_conn_fd() override { return m_fd; }
    // Called by the server loop: the listener paused after running out of
    // descriptors resumes once its back-off has passed.  The time it is due
    // (0 while not paused).
    void resume_if_due(uint64_t now_ms);
    uint64_t paused_until() const { return m_paused_until_ms; }
    // Connections closed at once because the process had no descriptor.
    uint64_t get_shed_count() const { return m_shed; }
    virtual int type() { return m_type; }
    // Opens, binds (dotted IPv4 address) and registers the socket; 0 or -1.
    virtual int listen(const std::string &addr, uint16_t port);

    // The port actually bound (the asked one, or the kernel's choice for 0).
    uint16_t get_port() const { return m_port; }

protected:
    // Out of descriptors: the spare one makes room to accept the newest
    // pending connection and close it at once, then accepting pauses.
    void shed_on_fd_exhaustion(int err);

    int m_type;
    int m_fd = -1;
    uint16_t m_port = 0;
    int m_log_handle;
    TolmServer *m_server;
    int m_spare_fd = -1;
    uint64_t m_paused_until_ms = 0;
    uint64_t m_shed = 0;
};

class TolmServer : public MediaUrlTokenHandler, public ClusterServerFigures, public ConnectionOwner {
public:
    // `config` is the server's configuration object (not owned; it outlives
    // the server): everything the server and the parts it builds read of
    // the configuration comes from it, at the moment of use, so that a
    // reload of that object (SIGUSR1) reaches them as it did before.
    // `source_creator` makes the server's own Source class; every worker
    // the server builds is handed it (framework_source_creator() for the
    // framework's Source; empty: the workers keep no streams).
    // `upstream_factory` makes the upstream a Source opens for its first
    // subscriber (stream/upstream.h; empty: the Tolm pull).
    explicit TolmServer(TolmConfig &config, SourceCreator source_creator = nullptr,
                        UpstreamFactory upstream_factory = nullptr);
    ~TolmServer() override;

    TolmServer(const TolmServer &) = delete;
    TolmServer &operator=(const TolmServer &) = delete;

    // Token manager, RSA key pair, optional Redis pool, engine and workers;
    // 0 or -1.
    int initialize();

    int listen_http(const std::string &addr, uint16_t port);
    int listen_tolm_stream(const std::string &addr, uint16_t port);
    int listen_rtmp_stream(const std::string &addr, uint16_t port);
    int listen_rtsp_stream(const std::string &addr, uint16_t port);
    void close_listeners(int type);

    // The server loop; 0 after the stop flag, negative when the wait failed.
    // It gives the readiness signal (signal_ready) before its first wait.
    virtual int run();
    // The readiness signal of every server (ready/ready_signal.h) with the
    // program's name and the ports of the open listeners; once per process
    // (later calls find no socket named).  A server with a loop of its own
    // calls it when that loop starts.
    void signal_ready();
    // The program gives the readiness signal itself (with listeners the
    // server does not own): run() does not.
    void leave_ready_signal_to_program() { m_run_signals_ready = false; }

    // Called by a listener for every accepted socket.
    virtual void accept_client(int type, int fd);
    // Called by a listener before accept_client: whether a connection from
    // this IPv4 peer (network byte order; 0 when unknown) may join the
    // unidentified connections.  A refused one is closed by the listener and
    // logged (limited).
    virtual bool admit_unidentified(int type, int fd, uint32_t peer_addr);
    // Admission limits (<= 0: no limit).  The defaults above until set.
    void set_unidentified_limits(int total, int per_addr)
    {
        m_unidentified_max.store(total);
        m_unidentified_per_addr.store(per_addr);
    }
    // How long a connection may stay unidentified (its handshake read and
    // its token's record come) before it is closed.
    void set_unidentified_limit_ms(uint64_t ms) { m_unidentified_limit_ms.store(ms); }
    uint64_t unidentified_limit_ms() const { return m_unidentified_limit_ms.load(); }
    // The limits of the configuration, those it gives (a limit it does not
    // give stays as it is).
    void apply_configured_unidentified_limits(const TolmConfig *cfg);
    // The configuration object the server was built with.
    TolmConfig &config() const { return m_config; }
    // The time-outs of a play mode ("live", "vod", ...) as the server's
    // configuration gives them now: what the connections it builds take.
    sections::PlayModeTimeouts play_mode_timeouts(const std::string &mode) const;
    uint64_t get_refused_count() const { return m_refused.load(); }
    // Connections the listeners closed at once for want of a descriptor.
    uint64_t get_shed_count() const;

    // What a listener of the given type creates for an accepted socket.
    // Each server program overrides it for the connection classes it has;
    // null means "no connection class for this type" (the socket is closed).
    virtual TolmConnection *create_connection(int type, int fd, int log_handle);

    virtual TolmWorker *get_worker(const std::string &stream_name);
    virtual int tolm_connection_complete(const std::string &protocol, const std::string &stream_id,
                                         TolmConnection *conn);
    virtual int TolmConnectionVerifyWait(const std::string &protocol, const std::string &stream_id,
                                         TolmConnection *conn);
    int OnNewToken(const std::string &token, const TokenParam &param) override;
    // Every unidentified connection waiting for that token is answered with
    // the refusal (TolmConnection::answer_token_refusal), closed and
    // deleted.
    void OnTokenRefused(const std::string &token, const char *why) override;

    // What this server's sessions need of it, as its transport declares it
    // (transport/transport_host.h); null for a server that has none.  Set
    // once before the listeners open; not owned.
    void set_transport_host(TransportHost *host) { m_transport_host = host; }
    TransportHost *get_transport_host() const { return m_transport_host; }
    // What this server's connections ask of it beyond their sockets (pull
    // URL tokens, playback-service requests, usage records): the
    // framework's host unless a server sets its own once before the
    // listeners open; not owned.
    void set_connection_host(ConnectionHost *host) { m_connection_host = host; }
    // The words this server names itself by in its requests to the playback
    // service and its usage records (PlatformConnectionHost): a server whose words
    // are not the framework's sets them once in its constructor; its
    // connections then use the framework's host with those words, which the
    // server owns.
    void set_service_words(const std::string &issuer, const std::string &usage_protocol)
    {
        m_own_connection_host = std::make_unique<PlatformConnectionHost>(issuer, usage_protocol);
        m_connection_host = m_own_connection_host.get();
    }
    ConnectionHost &connection_host() const
    {
        return m_connection_host ? *m_connection_host : default_connection_host();
    }
    // The maker of this server's Source class, as it was built with.
    const SourceCreator &get_source_creator() const { return m_source_creator; }
    // The maker of the upstreams of this server's Sources (empty: the
    // Source takes the Tolm pull).
    const UpstreamFactory &get_upstream_factory() const { return m_upstream_factory; }

    // The last step of every hand-over of an unidentified connection, once
    // the caller took it out of the unidentified set (and out of the
    // server's epoll): it is marked handed over, its socket gets the media
    // buffer sizes (TOLM_ACCEPTED_SOCKET_BUF) and it is queued for `worker`.
    void move_to_worker(TolmConnection *conn, TolmWorker *worker);

    int check_disconnect_user(const std::string &user_id);
    void add_disconnect_user(const std::string &user_id);
    void send_disconnect_info_to_all_works(const std::list<_DisconnectChannelInfo> &infos);

    int64_t get_server_payload();
    uint64_t get_server_recv_bytes();
    // What the cluster registration reads of this server.
    TolmConfig &registered_config() const override { return m_config; }
    uint64_t registered_recv_bytes() override { return get_server_recv_bytes(); }

    void ops_upload();
    void ops_upload_packdata(const char *metric, int64_t value, int64_t step);
    // Result of one metrics push: report kind, failure flag, retries.
    void ops_upload_callback(int report_kind, int failed, int retry_count);

    // ---- stop flag, clock, shared state ----
    // Any thread, also a signal handler: ends the loop's current sleep.
    void set_stop()
    {
        m_stop.store(true);
        EpollEngine *e = m_engine_for_wakeup.load();
        if (e) e->wakeup();
    }
    // Any thread: runs `work` on the loop thread (at its next pass, before
    // on_loop_pass) and waits up to `wait_ms` for it (net/server_calls.h).
    // Refused once the server stops or before it has an engine.
    ServerCalls::Outcome call_on_server_thread(std::function<void()> work, int wait_ms);
    // Any thread: every call still waiting is answered as refused, and so
    // is every later one (stop_threads does it too).
    void cancel_server_calls() { m_server_calls.cancel(); }

    // Passes the loop has made; an idle server makes about one a second.
    uint64_t get_loop_passes() const { return m_loop_passes.load(); }
    bool is_stop() const { return m_stop.load(); }
    uint64_t get_current_ms() const { return m_current_ms.load(std::memory_order_relaxed); }
    // The loop refreshes the clock every pass; tests of time rules that do
    // not run the loop move it by hand.
    void set_current_ms(uint64_t ms) { m_current_ms.store(ms, std::memory_order_relaxed); }
    // Brings the loop's clock up to date (a listener does it before each
    // accept, so that a connection's 10 s count from its accept even when
    // the loop slept long).
    void refresh_clock();
    int get_log_handle() const { return m_log_handle; }
    // The next log handle(s) from the counter.
    int take_handles(int count) { return m_handle_counter.fetch_add(count); }
    int peek_handle() const { return m_handle_counter.load(); }
    EpollEngine *get_engine() const { return m_engine; }
    char *get_comm_read_buf(int *size);
    RsaVerify &get_rsa() { return m_rsa; }
    std::string get_rsa_public_key() const { return m_rsa.get_public_key(); }
    MediaUrlTokenManager *get_token_manager() const { return m_token_manager; }
    int get_worker_count() const { return m_worker_count; }
    const std::vector<TolmWorker *> &get_workers() const { return m_workers; }
    uint32_t get_last_stream_hash() const { return m_last_stream_hash; }
    const std::set<TolmConnection *> &get_unidenty_conns() const { return m_unidenty_conns; }
    size_t get_listener_count(int type) const;
    // Bound port of the n-th listener of a type (0 when there is none).
    uint16_t get_listener_port(int type, size_t n = 0) const;
    int64_t get_push_success() const { return m_push_success.load(); }
    int64_t get_push_fail() const { return m_push_fail.load(); }
    int64_t get_push_retry() const { return m_push_retry.load(); }

    // Worker count for a configured pool size and a processor count.
    static int choose_worker_count(int configured, int cpus);
    // h = h * 131 + c over the name's bytes taken as signed 8-bit values.
    static uint32_t stream_hash(const std::string &name);

protected:
    int listen_one(int type, const std::string &addr, uint16_t port);
    void stop_workers();
    // Ends everything that runs on other threads and reaches this server's
    // objects: the registration thread first (it reads the workers), then
    // the workers, then the connections still waiting for admission.  A
    // subclass whose members the workers' sessions use calls it first in its
    // own destructor; the base destructor calls it again (a no-op then).
    void stop_threads();

    // Makers of the parts initialize creates; a server program with its own
    // variants overrides them.  Null fails the start.
    virtual TolmWorker *create_worker(int log_handle);
    virtual MediaUrlTokenManager *create_token_manager(int log_tag);
    virtual HttpClusterManager *create_cluster_manager(int log_tag);
    // The token manager of initialize: create_token_manager's, following
    // this server's configuration (null when none can be made).
    MediaUrlTokenManager *build_token_manager();
    // One worker of initialize: create_worker's with the next log handle,
    // reading this server's configuration (null when none can be made).
    TolmWorker *build_worker();
    // The part of initialize a server with a start-up of its own shares: the
    // loop's engine (woken by set_stop), the server clock, and `workers`
    // workers built and started.  What failed, for the caller's log.
    enum class RuntimeStart { ok, engine_failed, worker_failed };
    RuntimeStart start_runtime(int workers);
    // Called once per loop pass, after the time-out of unidentified
    // connections and before the clock moves on (`now_ms` is the clock of
    // the pass).
    virtual void on_loop_pass(uint64_t now_ms) { (void)now_ms; }
    // When on_loop_pass next has work (server clock); the loop sleeps until
    // the earliest of its timers.  A variant with timers of its own
    // overrides it; UINT64_MAX: none (the loop still wakes once a second).
    virtual uint64_t next_loop_due_ms(uint64_t now_ms) { (void)now_ms; return UINT64_MAX; }
    // How long the next wait of the loop may last: until the nearest due
    // timer (the 10 s limit of the oldest unidentified connection, the token
    // expiry, the ops upload, a paused listener, the variant's own),
    // at most TOLM_SERVER_MAX_WAIT_MS.  Server variants with a loop of their
    // own use it too.
    int loop_wait_ms(uint64_t now_ms, uint64_t last_token_ms);
    // The unidentified connections that leave now, taken out of the set:
    // those past their limit and those that closed themselves (a peer that
    // connected and left, an answered API call).  Every server loop takes
    // them once a pass, so that a flood of connections that connect and
    // close holds no more than one pass's worth (a variant that guards the
    // set with a lock of its own takes them under it).
    std::vector<TolmConnection *> take_leaving_unidentified(uint64_t now_ms);
    // Ends what take_leaving_unidentified took: a player still waiting for
    // its token's record is told so, the socket closed, the connection
    // deleted.
    void end_unidentified(const std::vector<TolmConnection *> &leaving);
    // Listeners paused for want of descriptors accept again once their
    // back-off has passed; every server loop calls it once a pass.
    void resume_paused_listeners(uint64_t now_ms);
    // Lets set_stop() end the sleep of the loop on m_engine (initialize does
    // it; a variant that makes its own engine calls it after).
    void enable_loop_wakeup();
    // Hands the metrics pushes' results to ops_upload_callback (done by
    // initialize; undone when the server stops).
    void install_ops_callback();
    void remove_ops_callback();
    // Whether initialize() opens the Redis pool: by default only when short
    // URL tokens are on (they are kept there).
    virtual bool needs_redis();
    // The late-token path of a transport's server (from OnNewToken): the
    // first unidentified connection that waits for `token` with the token's
    // device leaves the unidentified set and is handed to `admit`, which
    // takes the token's claims and names the worker it goes to; null
    // refuses it (what it was answered is written out, it is closed and
    // deleted), as is a connection whose socket is gone.  1 when a waiting
    // connection was found, else 0.  A connection refused earlier (it stays
    // until its time is up) is not waiting and is not admitted by it.
    int admit_token_waiter(const std::string &token, const TokenParam &param,
                           const std::function<TolmWorker *(TolmConnection *)> &admit);
    // The unidentified connections, for a server variant's own hand-over
    // rules (server thread only).
    std::set<TolmConnection *> &unidenty_conns() { return m_unidenty_conns; }

private:
    // What its connections ask of it (ConnectionOwner).
    uint64_t owner_clock_ms() const final { return get_current_ms(); }
    char *owner_read_area(int *size) final { return get_comm_read_buf(size); }
    EpollEngine *owner_engine() const final { return get_engine(); }
    TolmConfig *owner_config() const final { return &m_config; }
    ConnectionHost *owner_host() const final { return &connection_host(); }
    RsaVerify *owner_rsa() final { return &m_rsa; }

    // Server variants with their own initialisation and listener rules use
    // the members below directly (server thread only).
protected:
    TolmConfig &m_config;
    MediaUrlTokenManager *m_token_manager = nullptr;
    std::atomic<bool> m_stop{false};
    int m_log_handle = 1;
    std::atomic<int> m_handle_counter{1000};
    std::list<TolmListener *> m_listeners;
    std::vector<TolmWorker *> m_workers;
    int m_worker_count = 4;
    uint32_t m_last_stream_hash = 0;
    EpollEngine *m_engine = nullptr;
    std::atomic<uint64_t> m_current_ms{0};
    RsaVerify m_rsa;
    std::set<TolmConnection *> m_unidenty_conns;
    std::map<std::string, uint64_t> m_disconnect_users;
    uint64_t m_last_ops_upload_ms = 0;
    std::atomic<int64_t> m_push_success{0};
    std::atomic<int64_t> m_push_fail{0};
    std::atomic<int64_t> m_push_retry{0};
    uint64_t m_ops_callback_id = 0;  // the reporter's id of our callback
    TransportHost *m_transport_host = nullptr;
    ConnectionHost *m_connection_host = nullptr;
    std::unique_ptr<ConnectionHost> m_own_connection_host;
    SourceCreator m_source_creator;
    UpstreamFactory m_upstream_factory;
    TolmReadArea m_read_area;
    bool m_flow_stat = false;
    std::atomic<EpollEngine *> m_engine_for_wakeup{nullptr};
    std::atomic<uint64_t> m_loop_passes{0};
    bool m_run_signals_ready = true;
    // Set by the owner (also while the loop runs), read by the loop.
    std::atomic<int> m_unidentified_max{TOLM_UNIDENTIFIED_MAX_DEFAULT};
    std::atomic<int> m_unidentified_per_addr{TOLM_UNIDENTIFIED_PER_ADDR_DEFAULT};
    std::atomic<uint64_t> m_unidentified_limit_ms{TOLM_UNIDENTIFIED_LIMIT_MS};
    // Work of other threads for the loop (run_pending every pass).
    ServerCalls m_server_calls;
    // Peer address of each accepted socket by descriptor (server thread):
    // counting an address walks the unidentified set, whose open
    // descriptors index this map (a descriptor reused later is overwritten
    // at its accept; at most one entry per descriptor number).
    std::unordered_map<int, uint32_t> m_peer_by_fd;
    // Open unidentified connections, in total and by peer address, as of
    // the pass m_counts_pass plus the admissions since.
    std::unordered_map<uint32_t, int> m_addr_counts;
    size_t m_open_unidentified = 0;
    uint64_t m_counts_pass = UINT64_MAX;
    std::atomic<uint64_t> m_refused{0};
    // Registration and heartbeat towards the key agent (started by
    // initialize when the agent address is configured).
    HttpClusterManager *m_cluster_manager = nullptr;

public:
    HttpClusterManager *get_cluster_manager() const { return m_cluster_manager; }
};
