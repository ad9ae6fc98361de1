/*
 * Accepts client connections on one loop thread, holds them until their stream or token is known,
 * and then hands them to worker threads. Listeners take sockets from the kernel and pass them
 * through an admission limit. What is admitted waits in m_unidenty_conns, which owns it until it
 * is handed over, refused or too old. The worker is picked by a hash of the stream name, so
 * connections for one stream meet on one worker. run() needs the engine made by initialize() or
 * start_runtime(), and teardown ends the threads before it frees what they use.
 */
#include "net/tolm_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <utility>

#include <cjson/cJSON.h>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "config/tolm_config.h"
#include "net/socket_utils.h"
#include "net/tolm_connection.h"
#include "platform/http_cluster_manager.h"
#include "platform/ops_reporter.h"
#include "platform/redis_pool.h"
#include "ready/ready_signal.h"
#include "securec.h"

// ---- TolmListener ----

TolmListener::TolmListener(int type, int log_handle, TolmServer *server)
    : m_type(type), m_log_handle(log_handle), m_server(server)
{
}

// A paused listener was already taken out of the engine by shed_on_fd_exhaustion(), so only an
// unpaused one is removed here. That happens before the close, while the descriptor still belongs
// to this socket. The engine must still exist, which is why the server deletes its listeners
// first.
TolmListener::~TolmListener()
{
    if (m_spare_fd >= 0) {
        ::close(m_spare_fd);
        m_spare_fd = -1;
    }
    if (m_fd >= 0) {
        if (m_server && m_server->get_engine() && m_paused_until_ms == 0) m_server->get_engine()->epoll_del_conn(this);
        ::close(m_fd);
        m_fd = -1;
    }
}

// Returns 0 once the socket is bound, listening and watched by the server's engine, otherwise -1.
// It works once per object: a listener that already has a descriptor refuses. The server must have
// its engine by now, since without one the call fails even after a successful bind.
int TolmListener::listen(const std::string &addr, uint16_t port)
{
    if (m_fd >= 0) return -1;
    m_port = port;
    struct sockaddr_in sa;
    memset_s(&sa, sizeof(sa), 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
        TOLM_LOG_ERROR(m_log_handle, "listen address is not a dotted IPv4 address:%s", addr.c_str());
        return -1;
    }
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) return -1;
    int on = 1;
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    if (setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return -1;
    // on_event_poll() accepts until the kernel has nothing left; with a blocking socket that last
    // accept would hang the whole loop.
    set_socket_noblock(m_fd);
    if (::bind(m_fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "listen bind error, port:%u, errno:%d", (unsigned)port, errno);
        return -1;
    }
    if (::listen(m_fd, TOLM_LISTEN_BACKLOG) != 0) return -1;
    socklen_t len = sizeof(sa);
    // With port 0 the kernel picks a free port, and this reads back which one, so get_port() and
    // the ready signal report the real number.
    if (getsockname(m_fd, (struct sockaddr *)&sa, &len) == 0) m_port = ntohs(sa.sin_port);
    EpollEngine *e = m_server ? m_server->get_engine() : nullptr;
    if (!e) return -1;
    if (e->epoll_add_conn(this) != 0) return -1;
    // A listening socket has nothing to write, so just its readable state is watched.
    if (e->epoll_unmonitor_write(this) != 0) return -1;
    // Kept for the day the process runs out of descriptors.
    if (m_spare_fd < 0) m_spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return 0;
}

// Drains the accept queue in one go. An accepted socket goes through the non-blocking switch, the
// clock refresh and the admission check, and then accept_client() owns it. Events that arrive
// while the listener is paused are ignored.
void TolmListener::on_event_poll(uint32_t events, IEpollHandler *handler)
{
    (void)handler;
    if (!(events & TOLM_EPOLL_READ) || m_fd < 0 || m_paused_until_ms != 0) return;
    // Kept for the day the process runs out of descriptors (a variant's
    // own listen() may not have made it).
    if (m_spare_fd < 0) m_spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (;;) {
        TOLM_LOG_DEBUG(m_log_handle, "protocol: %d listen port(%u) start recv connnection m_fd:%d", m_type,
                       (unsigned)m_port, m_fd);
        struct sockaddr_in peer;
        socklen_t peer_len = sizeof(peer);
        memset_s(&peer, sizeof(peer), 0, sizeof(peer));
        int fd = ::accept(m_fd, (struct sockaddr *)&peer, &peer_len);
        TOLM_LOG_DEBUG(m_log_handle, "protocol: %d listen port(%u) recv connnection fd:%d", m_type, (unsigned)m_port,
                       fd);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR) continue;
            // An empty queue ends the round normally. A peer that gave up before the accept
            // (ECONNABORTED) ends it too, and connections still waiting are reported again at the
            // next wait because the input is level-triggered.
            if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) break;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                shed_on_fd_exhaustion(err);
                break;
            }
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_ACCEPT_ERROR_LOG_MS,
                             "TolmListener st_accept error, errno:%d", err);
            break;
        }
        TOLM_LOG_DEBUG(m_log_handle, "protocol: %d ,listen port(%u) recv connnection %d", m_type, (unsigned)m_port,
                       fd);
        set_socket_noblock(fd);
        // A connection is stamped with the loop's clock, which may have
        // slept through a long wait: its 10 s count from the accept.
        m_server->refresh_clock();
        // The address stays in network byte order, as inet_ntop() expects it later. 0 stands for
        // no IPv4 address and exempts the connection from the per-address limit.
        uint32_t addr = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
        // No connection object exists yet at this point, so a refused socket has to be closed
        // here.
        if (!m_server->admit_unidentified(m_type, fd, addr)) {
            ::close(fd);
            continue;
        }
        // The kernel's default buffers while the peer has not said who it
        // is; the worker's media buffers come with the hand-over.
        m_server->accept_client(m_type, fd);
    }
}

// Handles a failed accept caused by missing descriptors or memory. It closes one waiting
// connection with the help of the spare descriptor, then pauses the listener. A non-zero
// m_paused_until_ms is the paused state itself: on_event_poll(), resume_if_due() and the
// destructor all test it.
void TolmListener::shed_on_fd_exhaustion(int err)
{
    // With no descriptor left the pending connection cannot even be
    // refused: give back the spare, take the newest one, close it, and
    // keep the spare for the next time.
    if (m_spare_fd >= 0) {
        ::close(m_spare_fd);
        m_spare_fd = -1;
        int fd = ::accept(m_fd, nullptr, nullptr);
        if (fd >= 0) {
            ::close(fd);
            m_shed++;
        }
        // The open may fail when another thread took the freed descriptor first. The spare then
        // stays at -1, and resume_if_due() or the next event tries again.
        m_spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_ACCEPT_ERROR_LOG_MS,
                     "TolmListener st_accept error, errno:%d, out of descriptors: newest connection closed, "
                     "accepting paused for %llu ms",
                     err, (unsigned long long)TOLM_ACCEPT_BACKOFF_MS);
    // The socket stays readable while connections wait: stop watching it
    // until descriptors may have come free.
    EpollEngine *e = m_server ? m_server->get_engine() : nullptr;
    if (e) e->epoll_del_conn(this);
    m_paused_until_ms = get_system_ms() + TOLM_ACCEPT_BACKOFF_MS;
}

// Called on every pass of the loop with its current time. Does nothing unless a pause is set and
// has run out; loop_wait_ms() counts the end of the pause as a deadline, so the loop wakes in time
// for it.
void TolmListener::resume_if_due(uint64_t now_ms)
{
    if (m_paused_until_ms == 0 || now_ms < m_paused_until_ms || m_fd < 0) return;
    m_paused_until_ms = 0;
    if (m_spare_fd < 0) m_spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EpollEngine *e = m_server ? m_server->get_engine() : nullptr;
    if (!e) return;
    // Level-triggered input: connections that queued meanwhile are seen at
    // the next wait.
    if (e->epoll_add_conn(this) == 0) e->epoll_unmonitor_write(this);
}

// ---- TolmServer ----

void set_media_socket_buffers(int fd)
{
    if (fd < 0) return;
    int sz = TOLM_ACCEPTED_SOCKET_BUF;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
}

// The clock is set here so that get_current_ms() gives a real time even before run() starts
// refreshing it.
TolmServer::TolmServer(TolmConfig &config, SourceCreator source_creator, UpstreamFactory upstream_factory)
    : m_config(config),
      m_source_creator(std::move(source_creator)),
      m_upstream_factory(std::move(upstream_factory)),
      m_read_area(TOLM_SERVER_READ_BUF_SIZE)
{
    m_current_ms.store(get_system_ms());
}

// Ends what runs beside the loop, in an order where a thread stops before the objects it uses go
// away. Pointers, the callback id and the lists are reset on the way, so when the destructor calls
// this again after an explicit stop, it finds none of them left to release.
void TolmServer::stop_threads()
{
    // An inner-API thread waiting on the loop is answered now.
    m_server_calls.cancel();
    // The reporter thread must not reach a server that is going away.
    remove_ops_callback();
    // The registration thread reads the workers' counters: it ends first.
    if (m_cluster_manager) {
        m_cluster_manager->stop();
        delete m_cluster_manager;
        m_cluster_manager = nullptr;
    }
    // The token store's Redis thread wakes this server's loop.
    if (m_token_manager) m_token_manager->StopRedisWorker();
    // Workers run threads that use this server's objects: stop them first.
    stop_workers();
    // These connections were not handed to a worker, so the server still owns them and has to
    // destroy them itself.
    for (TolmConnection *c : m_unidenty_conns) c->destroy();
    m_unidenty_conns.clear();
}

// Listeners go before the engine because their destructors take them out of it. The token manager
// goes after stop_threads(), which has stopped its Redis thread.
TolmServer::~TolmServer()
{
    stop_threads();
    for (TolmListener *l : m_listeners) delete l;
    m_listeners.clear();
    delete m_token_manager;
    m_token_manager = nullptr;
    delete m_engine;
    m_engine = nullptr;
}

// Two loops on purpose: the first delete comes after stop() has returned for every worker.
void TolmServer::stop_workers()
{
    for (TolmWorker *w : m_workers) w->stop();
    for (TolmWorker *w : m_workers) delete w;
    m_workers.clear();
}

// A configured number of 1 or more wins. Otherwise small machines get two workers per core and
// larger ones get one: 8 cores give 16, 32 give 64, 33 give 33. A single core, or a failed
// sysconf() that returned -1, gives 4.
int TolmServer::choose_worker_count(int configured, int cpus)
{
    if (configured >= 1) return configured;
    if (cpus >= 2 && cpus <= 32) return 2 * cpus;
    if (cpus >= 33) return cpus;
    return 4;
}

// A polynomial hash with factor 131 that wraps at 32 bits: "ab" gives 97 * 131 + 98 = 12805. Bytes
// are taken as signed whatever the platform's char is, so a byte of 0xFF subtracts 1 and non-ASCII
// names hash alike on every build.
uint32_t TolmServer::stream_hash(const std::string &name)
{
    uint32_t h = 0;
    for (char ch : name) h = h * 131u + (uint32_t)(int32_t)(int8_t)ch;
    return h;
}

sections::PlayModeTimeouts TolmServer::play_mode_timeouts(const std::string &mode) const
{
    sections::PlayModeTimeouts t;
    t.device_timeout = m_config.get_server_device_timeout(mode);
    t.client_timeout = m_config.get_server_client_timeout(mode);
    t.data_timeout = m_config.get_server_data_timeout(mode);
    return t;
}

// Tells initialize() whether to open the Redis pool. A true answer for a reason other than short
// tokens opens the pool as well, but a failure is then logged as a warning and the start goes on.
bool TolmServer::needs_redis()
{
    return m_config.IsEnableUrlShortToken();
}

// Brings up the full server: registry thread, RSA key, token manager, Redis pool, engine, then
// workers. Returns -1 at the first required step that fails. What was created until then stays in
// the members, and stop_threads() and the destructor release it.
int TolmServer::initialize()
{
    TolmConfig *cfg = &m_config;
    // Set before the workers are built, because create_worker() passes m_flow_stat to them.
    m_flow_stat = cfg->enable_flow_stat();
    apply_configured_unidentified_limits(cfg);
    // Without an agent address there is no registry to enter (test and
    // developer set-ups); otherwise a registration thread that cannot run
    // fails the start.
    if (!m_cluster_manager && !cfg->get_agent_api_service_addr().empty() &&
        cfg->get_agent_api_service_port() != 0) {
        m_cluster_manager = create_cluster_manager(m_log_handle + 1);
        if (!m_cluster_manager || m_cluster_manager->start() != 0) {
            TOLM_LOG_ERROR(m_log_handle, "tolm server cluster manager start error");
            return -1;
        }
    }
    if (m_rsa.generate_rsa_key() != 0) {
        TOLM_LOG_ERROR(m_log_handle, "generate_rsa_key  error.");
        return -1;
    }
    if (!m_token_manager) m_token_manager = build_token_manager();
    if (!m_token_manager) return -1;
    // Short play tokens cannot work without Redis: then a pool that does not
    // open fails the start.  A server that needs Redis for something else
    // (devgate's RTMP push records) starts anyway and refuses what needs it.
    const bool redis_required = cfg->IsEnableUrlShortToken();
    if (redis_required || needs_redis()) {
        std::string passwd = cfg->get_paas_redis_passwd_decrypt();
        int ret = RedisConnectPool::instance()->init(m_log_handle + 4, cfg->get_paas_redis_ip(),
                                                     cfg->get_paas_redis_port(), passwd, 0, 2, 4);
        // The decrypted password is overwritten as soon as the pool has been opened, on success
        // and on failure, so this copy does not linger in freed memory.
        if (!passwd.empty()) memset_s(&passwd[0], passwd.size(), 0, passwd.size());
        if (ret != 0 && redis_required) {
            TOLM_LOG_ERROR(m_log_handle, "tolm server redis init  error");
            return -1;
        }
        if (ret != 0) TOLM_LOG_WARN(m_log_handle, "tolm server redis init error, going on without redis");
    }
    // Writing to a socket whose peer has closed would otherwise kill the process with SIGPIPE;
    // ignored, the write fails with EPIPE and the connection can be closed.
    signal(SIGPIPE, SIG_IGN);
    if (!m_engine) {
        m_engine = new (std::nothrow) EpollEngine(m_log_handle);
        if (!m_engine || m_engine->epoll_engine_create(TOLM_ENGINE_CAPACITY) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "tolm server zuq init m_engine error");
            delete m_engine;
            m_engine = nullptr;
            return -1;
        }
    }
    enable_loop_wakeup();
    install_ops_callback();
    m_current_ms.store(get_system_ms());
    int cpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
    m_worker_count = choose_worker_count(cfg->get_thread_pool_size(), cpus);
    TOLM_LOG_INFO(m_log_handle, "tolm server workers number: %d, cpu cores: %d", m_worker_count, cpus);
    // The list is complete before the first worker is initialised, so a failure in init() leaves
    // all of them in m_workers, where stop_workers() finds them.
    for (int i = 0; i < m_worker_count; i++) {
        TolmWorker *w = build_worker();
        if (!w) return -1;
        m_workers.push_back(w);
    }
    for (TolmWorker *w : m_workers) {
        if (w->init() != 0) {
            TOLM_LOG_ERROR(m_log_handle, "tolm server zuq init error");
            return -1;
        }
    }
    return 0;
}

TolmWorker *TolmServer::create_worker(int log_handle)
{
    return new (std::nothrow) TolmWorker(log_handle, m_flow_stat, m_source_creator);
}

MediaUrlTokenManager *TolmServer::create_token_manager(int log_tag)
{
    return new (std::nothrow) MediaUrlTokenManager(log_tag, this);
}

// A shorter start than initialize(): engine, wake-up and a given number of workers, without
// registry, RSA key, token manager, Redis or metrics callback. It expects that no engine exists
// yet, since m_engine is overwritten. The result tells which stage failed, and workers already
// built stay in m_workers for stop_workers().
TolmServer::RuntimeStart TolmServer::start_runtime(int workers)
{
    signal(SIGPIPE, SIG_IGN);
    m_engine = new (std::nothrow) EpollEngine(m_log_handle);
    if (!m_engine || m_engine->epoll_engine_create(TOLM_ENGINE_CAPACITY) != 0) {
        delete m_engine;
        m_engine = nullptr;
        return RuntimeStart::engine_failed;
    }
    enable_loop_wakeup();
    m_current_ms.store((uint64_t)get_system_ms());
    for (int i = 0; i < workers; i++) {
        TolmWorker *w = build_worker();
        if (!w) return RuntimeStart::worker_failed;
        m_workers.push_back(w);
    }
    m_worker_count = workers;
    for (TolmWorker *w : m_workers)
        if (w->init() != 0) return RuntimeStart::worker_failed;
    return RuntimeStart::ok;
}

// Both start paths get their workers here, so a worker has its own log handle and the server's
// configuration before init() runs. Null when create_worker() gives none.
TolmWorker *TolmServer::build_worker()
{
    TolmWorker *w = create_worker(take_handles(1));
    if (w) w->set_configuration(&m_config);
    return w;
}

MediaUrlTokenManager *TolmServer::build_token_manager()
{
    MediaUrlTokenManager *m = create_token_manager(m_log_handle + 3);
    if (m) m->follow_configuration(&m_config);
    return m;
}

HttpClusterManager *TolmServer::create_cluster_manager(int log_tag)
{
    return new (std::nothrow) HttpClusterManager(log_tag, this);
}

// Hands out the same memory on every call, so what one user put there lasts until the next one
// writes. The pointer lies TOLM_SERVER_READ_OFFSET bytes into the area, which leaves that much
// room in front of the data. `size` may be null.
char *TolmServer::get_comm_read_buf(int *size)
{
    char *area = m_read_area.data();
    if (size) *size = area ? TOLM_READ_AREA_SIZE : 0;
    return area ? area + TOLM_SERVER_READ_OFFSET : nullptr;
}

int TolmServer::listen_one(int type, const std::string &addr, uint16_t port)
{
    TolmListener *l = new (std::nothrow) TolmListener(type, take_handles(1), this);
    if (!l) return -1;
    // The list owns the listener before listen() is tried, so one that fails is freed with the
    // others and needs no clean-up here.
    m_listeners.push_back(l);
    return l->listen(addr, port) == 0 ? 0 : -1;
}

// Replaces the HTTP listeners, as listen_tolm_stream() does for its type. The old ones are closed
// first, so the same port can be bound again. The RTMP and RTSP variants add a listener and keep
// those already there, which allows several ports.
int TolmServer::listen_http(const std::string &addr, uint16_t port)
{
    close_listeners(TOLM_LISTENER_HTTP);
    return listen_one(TOLM_LISTENER_HTTP, addr, port);
}

int TolmServer::listen_tolm_stream(const std::string &addr, uint16_t port)
{
    close_listeners(TOLM_LISTENER_TOLM);
    return listen_one(TOLM_LISTENER_TOLM, addr, port);
}

int TolmServer::listen_rtmp_stream(const std::string &addr, uint16_t port)
{
    return listen_one(TOLM_LISTENER_RTMP, addr, port);
}

int TolmServer::listen_rtsp_stream(const std::string &addr, uint16_t port)
{
    return listen_one(TOLM_LISTENER_RTSP, addr, port);
}

void TolmServer::close_listeners(int type)
{
    for (auto it = m_listeners.begin(); it != m_listeners.end();) {
        if ((*it)->type() == type) {
            // Deleting the listener takes it out of the engine and closes its socket; connections
            // it accepted earlier are separate objects and stay.
            delete *it;
            it = m_listeners.erase(it);
        } else {
            ++it;
        }
    }
}

size_t TolmServer::get_listener_count(int type) const
{
    size_t n = 0;
    for (TolmListener *l : m_listeners)
        if (l->type() == type) n++;
    return n;
}

uint64_t TolmServer::get_shed_count() const
{
    uint64_t n = 0;
    for (TolmListener *l : m_listeners) n += l->get_shed_count();
    return n;
}

// `n` counts from 0 among the listeners of this type alone. With listeners HTTP, RTMP, RTMP in
// that order, RTMP with n = 1 gives the port of the third. 0 means there are not that many.
uint16_t TolmServer::get_listener_port(int type, size_t n) const
{
    for (TolmListener *l : m_listeners) {
        if (l->type() != type) continue;
        if (n == 0) return l->get_port();
        n--;
    }
    return 0;
}

// The base server knows no connection class and returns null, upon which accept_client() closes
// the socket.
TolmConnection *TolmServer::create_connection(int type, int fd, int log_handle)
{
    (void)type;
    (void)fd;
    (void)log_handle;
    return nullptr;
}

// A negative setting keeps the limit already in force, while 0 switches it off, because
// admit_unidentified() applies a limit just when it is above 0.
void TolmServer::apply_configured_unidentified_limits(const TolmConfig *cfg)
{
    if (cfg == nullptr) return;
    const int total = cfg->get_unidentified_total(), per_addr = cfg->get_unidentified_per_addr();
    if (total >= 0) m_unidentified_max.store(total);
    if (per_addr >= 0) m_unidentified_per_addr.store(per_addr);
    TOLM_LOG_INFO(m_log_handle, "unidentified connections limited to %d in total, %d per address",
                  m_unidentified_max.load(), m_unidentified_per_addr.load());
}

// Decides whether a freshly accepted socket may wait for identification, and counts it when it
// may. With a per-address limit of 2, the first two from an address see counts of 0 and 1 and
// pass; the third sees 2 and is refused. A refusal leaves the descriptor open for the caller to
// close.
bool TolmServer::admit_unidentified(int type, int fd, uint32_t peer_addr)
{
    // Only connections that still hold a socket count: one that closed
    // itself waits for the loop to delete it and holds no descriptor.  The
    // counts are taken from the set once per loop pass and moved by each
    // admission after that, so a storm of accepts costs one walk per pass.
    const uint64_t pass = m_loop_passes.load(std::memory_order_relaxed);
    // Between two recounts the numbers only go up. A connection that closes or is handed over
    // during the pass gives its place back at the first admission of the next one.
    if (m_counts_pass != pass) {
        m_addr_counts.clear();
        m_open_unidentified = 0;
        for (TolmConnection *c : m_unidenty_conns) {
            int cfd = c->get_fd();
            if (cfd < 0) continue;
            m_open_unidentified++;
            auto it = m_peer_by_fd.find(cfd);
            if (it != m_peer_by_fd.end() && it->second != 0) m_addr_counts[it->second]++;
        }
        m_counts_pass = pass;
    }
    const int max_total = m_unidentified_max.load(), max_per_addr = m_unidentified_per_addr.load();
    const size_t total = m_open_unidentified;
    int same_addr = 0;
    if (peer_addr != 0) {
        auto it = m_addr_counts.find(peer_addr);
        if (it != m_addr_counts.end()) same_addr = it->second;
    }
    bool refused = (max_total > 0 && total >= (size_t)max_total) ||
                   (peer_addr != 0 && max_per_addr > 0 && same_addr >= max_per_addr);
    if (refused) {
        m_refused++;
        char ip[INET_ADDRSTRLEN] = {0};
        struct in_addr a;
        a.s_addr = peer_addr;
        inet_ntop(AF_INET, &a, ip, sizeof(ip));
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_ACCEPT_ERROR_LOG_MS,
                         "unidentified connections at their limit (%zu in total, %d from %s), close fd:%d, type:%d",
                         total, same_addr, ip, fd, type);
        return false;
    }
    // Overwrites what an earlier connection with the same descriptor number left behind, so
    // entries need no removal when a connection closes.
    m_peer_by_fd[fd] = peer_addr;
    m_open_unidentified++;
    if (peer_addr != 0) m_addr_counts[peer_addr]++;
    return true;
}

// Takes over `fd`: it ends up in a connection held by m_unidenty_conns, or is closed here when no
// connection can be made.
void TolmServer::accept_client(int type, int fd)
{
    // Steps by 2, so a connection has two consecutive log handles to itself.
    int handle = m_handle_counter.fetch_add(2);
    TolmConnection *conn = create_connection(type, fd, handle);
    if (!conn) {
        TOLM_LOG_ERROR(m_log_handle, "TolmServer accept client, conn==null, stfd_:%p", (void *)(intptr_t)fd);
        ::close(fd);
        return;
    }
    m_unidenty_conns.insert(conn);
    if (m_engine) {
        m_engine->epoll_add_conn(conn);
        m_engine->epoll_unmonitor_write(conn);
    }
    TOLM_LOG_DEBUG(m_log_handle, "TolmServer accept client, conn success, stfd_:%d", fd);
}

// How long the loop may sleep, in milliseconds: the time to the nearest deadline, at most
// TOLM_SERVER_MAX_WAIT_MS, and 0 when one has already passed. With a limit of 10000 ms, a
// connection created at 10000 is due at 20001, so at 20000 the wait is at most 1 ms. The extra
// millisecond matches the strict comparisons in take_leaving_unidentified() and run(); without it
// the loop could wake one pass too early and find nothing to do.
int TolmServer::loop_wait_ms(uint64_t now_ms, uint64_t last_token_ms)
{
    uint64_t due = now_ms + TOLM_SERVER_MAX_WAIT_MS;
    auto sooner = [&due](uint64_t t) {
        if (t < due) due = t;
    };
    // A connection goes on the first pass after its 10 s have passed.
    const uint64_t limit = unidentified_limit_ms();
    for (TolmConnection *c : m_unidenty_conns) sooner(c->get_create_ms() + limit + 1);
    sooner(last_token_ms + 1001);
    // Only a loop that uploads metrics (run() sets the time) waits for it.
    int interval = m_config.get_ops_uploadinterval();
    if (interval > 0 && m_last_ops_upload_ms != 0) sooner(m_last_ops_upload_ms + (uint64_t)interval);
    for (TolmListener *l : m_listeners)
        if (l->paused_until() != 0) sooner(l->paused_until());
    sooner(next_loop_due_ms(now_ms));
    if (due <= now_ms) return 0;
    return (int)(due - now_ms);
}

// Lets another thread have `work` executed by the loop, in run_pending(). The second callable
// wakes the loop, which could otherwise sleep on until its next deadline. Refused when the server
// is stopping or has no engine, since no loop would then pick the work up.
ServerCalls::Outcome TolmServer::call_on_server_thread(std::function<void()> work, int wait_ms)
{
    if (is_stop() || !m_engine) return ServerCalls::Outcome::refused;
    return m_server_calls.call(
        std::move(work),
        [this] {
            if (EpollEngine *e = m_engine_for_wakeup.load()) e->wakeup();
        },
        wait_ms);
}

// The accept loop; it returns 0 after a stop, or the engine's negative result when waiting fails.
// Event handlers, and so the accepts, run inside epoll_wait_with_timeout(). Deletions and timed
// work follow after it, when no handler is on the stack any more.
int TolmServer::run()
{
    if (!m_engine) return -1;
    m_current_ms.store(get_system_ms());
    uint64_t last_token_ms = get_current_ms();
    // Starts the metrics interval now, so the first upload comes one full interval after the
    // start. A non-zero value also makes loop_wait_ms() consider the upload.
    m_last_ops_upload_ms = get_system_ms();
    if (m_run_signals_ready) signal_ready();
    // Token checks that need Redis run on the token store's own thread:
    // this thread accepts, and must not wait on Redis.  Its results wake
    // the loop.  Without short tokens the store never talks to Redis.
    if (m_token_manager && m_token_manager->uses_redis())
        m_token_manager->StartRedisWorker([this] {
            if (EpollEngine *e = m_engine_for_wakeup.load()) e->wakeup();
        });
    while (!m_stop.load()) {
        int wait = loop_wait_ms(get_current_ms(), last_token_ms);
        int ret = m_engine->epoll_wait_with_timeout(wait);
        if (ret < 0) {
            TOLM_LOG_ERROR(m_log_handle, "epoll wait with timeout error. ret %d", ret);
            return ret;
        }
        // Marks the counts in admit_unidentified() as outdated. The next accept therefore counts
        // again, after this pass has removed the connections that left.
        m_loop_passes.fetch_add(1, std::memory_order_relaxed);
        // The wait may have lasted up to a second: the time rules below
        // count from now, not from before the sleep.
        m_current_ms.store(get_system_ms());
        // Redis results come before the time limits, so a token record that arrived during the
        // wait is handled before its connection could be ended as overdue.
        if (m_token_manager) m_token_manager->RunRedisResults();
        uint64_t now = get_current_ms();
        end_unidentified(take_leaving_unidentified(now));
        resume_paused_listeners(now);
        if (now - last_token_ms > 1000) {
            if (m_token_manager) m_token_manager->ClearExpireTokenPerSecond();
            last_token_ms = now;
        }
        ops_upload();
        m_server_calls.run_pending();
        on_loop_pass(now);
        // The work above took time; the next wait is worked out from this clock and would come out
        // too long with the old value.
        m_current_ms.store(get_system_ms());
    }
    return 0;
}

// Removes the connections that are to end from the set and returns them, still undestroyed;
// end_unidentified() must get the list, as nothing else holds them now. The comparison is strict:
// with a limit of 10000 ms, one created at 5000 stays at 15000 and leaves at 15001.
std::vector<TolmConnection *> TolmServer::take_leaving_unidentified(uint64_t now_ms)
{
    std::vector<TolmConnection *> leaving;
    const uint64_t limit = unidentified_limit_ms();
    for (auto it = m_unidenty_conns.begin(); it != m_unidenty_conns.end();) {
        TolmConnection *conn = *it;
        // Past its limit, or closed by itself (an answered API call, a
        // peer that left): nothing on this thread uses it any more.
        if (conn->get_create_ms() + limit < now_ms || conn->get_fd() < 0) {
            it = m_unidenty_conns.erase(it);
            leaving.push_back(conn);
        } else {
            ++it;
        }
    }
    return leaving;
}

void TolmServer::end_unidentified(const std::vector<TolmConnection *> &leaving)
{
    for (TolmConnection *conn : leaving) {
        // A player whose token's record never came is told so.
        if (conn->get_fd() >= 0 && conn->is_waiting_token())
            conn->answer_token_refusal("the play token's record did not come in time");
        // Checked again because answering the refusal may itself have closed the connection.
        if (conn->get_fd() >= 0) conn->conn_close();
        conn->destroy();
    }
}

// The same name gives the same worker as long as the number of workers stays the same. Null before
// any worker exists.
TolmWorker *TolmServer::get_worker(const std::string &stream_name)
{
    uint32_t h = stream_hash(stream_name);
    m_last_stream_hash = h;
    if (m_workers.empty()) return nullptr;
    return m_workers[h % (uint32_t)m_workers.size()];
}

// Hands a connection that has identified itself to the worker of its stream. When there is no
// worker it returns -1 and leaves the connection in the set, where its time limit still applies.
int TolmServer::tolm_connection_complete(const std::string &protocol, const std::string &stream_id,
                                         TolmConnection *conn)
{
    if (!conn) return -1;
    TOLM_LOG_INFO(m_log_handle, "TolmServer tolm connection complete, streamid:%s, conn::fd:%d, protocol:%s",
                  mask_link_key_in(stream_id, conn->identity().link_key).c_str(), conn->get_fd(), protocol.c_str());
    // A connection missing from the set has another owner or none. Handing it over would give it
    // two owners, so the process stops instead.
    auto it = m_unidenty_conns.find(conn);
    if (it == m_unidenty_conns.end()) {
        TOLM_LOG_ERROR(m_log_handle, "tolm_connection_complete: connection not in m_unidenty_conns");
        abort();
    }
    TolmWorker *w = get_worker(stream_id);
    if (!w) return -1;
    m_unidenty_conns.erase(it);
    // The connection leaves this loop's engine before the worker gets it; otherwise two threads
    // could handle events of the same connection.
    if (m_engine) m_engine->epoll_del_conn(conn);
    move_to_worker(conn, w);
    return 0;
}

// The last step of a hand-over. The caller must already have taken the connection out of
// m_unidenty_conns. Flags and socket buffers are set before add_new_conn(), because from then on
// the worker's thread may be using the connection.
void TolmServer::move_to_worker(TolmConnection *conn, TolmWorker *worker)
{
    conn->set_handed_over(true);
    conn->set_waiting_token(false);
    set_media_socket_buffers(conn->get_fd());
    worker->add_new_conn(conn);
}

// Parks a connection until its token is decided: it is no longer watched, so further input stays
// in the socket. It remains in m_unidenty_conns, where OnNewToken(), admit_token_waiter() and
// OnTokenRefused() look for it and where the time limit still ends it.
int TolmServer::TolmConnectionVerifyWait(const std::string &protocol, const std::string &stream_id,
                                         TolmConnection *conn)
{
    (void)protocol;
    (void)stream_id;
    if (!conn || !m_engine) return -1;
    conn->set_waiting_token(true);
    return m_engine->epoll_del_conn(conn);
}

// Goes through the whole set without stopping at the first match, since several players may wait
// for the same token; all of them are refused. A waiter whose socket is already closed gets no
// answer and is just destroyed.
void TolmServer::OnTokenRefused(const std::string &token, const char *why)
{
    for (auto it = m_unidenty_conns.begin(); it != m_unidenty_conns.end();) {
        TolmConnection *conn = *it;
        if (!conn->is_waiting_token() || conn->identity().token != token) {
            ++it;
            continue;
        }
        it = m_unidenty_conns.erase(it);
        TOLM_LOG_INFO(m_log_handle, "token refused after its wait, fd:%d", conn->get_fd());
        if (conn->get_fd() >= 0) {
            conn->answer_token_refusal(why);
            conn->conn_close();
        }
        conn->destroy();
    }
}

// Gives a token's record to one connection with the same token and device id. Returns 1 when such
// a connection was found, even if it was then closed because its user is banned or no worker
// exists, and 0 when none matched.
int TolmServer::OnNewToken(const std::string &token, const TokenParam &param)
{
    for (auto it = m_unidenty_conns.begin(); it != m_unidenty_conns.end(); ++it) {
        TolmConnection *conn = *it;
        if (conn->identity().token != token || conn->identity().device_id != param.device_id) continue;
        // This invalidates the iterator, so every path from here on returns instead of continuing
        // the loop.
        m_unidenty_conns.erase(it);
        if (check_disconnect_user(param.user_id)) {
            if (conn->get_fd() >= 0) conn->conn_close();
            conn->destroy();
            return 1;
        }
        conn->TokenParamSync(param);
        conn->set_handed_over(true);
        TOLM_LOG_INFO(m_log_handle, "select work by stream name:%s", conn->stream_name_log_form().c_str());
        TolmWorker *w = get_worker(conn->identity().stream_name);
        if (!w) {
            if (conn->get_fd() >= 0) conn->conn_close();
            conn->destroy();
            return 1;
        }
        move_to_worker(conn, w);
        return 1;
    }
    return 0;
}

// Like OnNewToken(), but it considers only connections marked as waiting and leaves the decision
// and the choice of worker to `admit`. Null from `admit` means refused. A waiter that has already
// lost its socket is destroyed without asking.
int TolmServer::admit_token_waiter(const std::string &token, const TokenParam &param,
                                   const std::function<TolmWorker *(TolmConnection *)> &admit)
{
    for (auto it = m_unidenty_conns.begin(); it != m_unidenty_conns.end(); ++it) {
        TolmConnection *conn = *it;
        if (!conn->is_waiting_token() || conn->identity().token != token ||
            conn->identity().device_id != param.device_id)
            continue;
        m_unidenty_conns.erase(it);
        TolmWorker *w = conn->get_fd() >= 0 ? admit(conn) : nullptr;
        if (!w) {
            if (conn->get_fd() >= 0) {
                // Sends what `admit` may have queued as its answer before the close would discard
                // it.
                conn->flush_send_queue();
                conn->conn_close();
            }
            conn->destroy();
            return 1;
        }
        move_to_worker(conn, w);
        return 1;
    }
    return 0;
}

// Returns 1 while the user's ban lasts, and clears expired bans on the way, which keeps the map
// from growing. If the ban were 5000 ms, a stamp of 1000 would hold through 5999 and be erased at
// 6000.
int TolmServer::check_disconnect_user(const std::string &user_id)
{
    uint64_t now = get_current_ms();
    for (auto it = m_disconnect_users.begin(); it != m_disconnect_users.end();) {
        // The first test guards the unsigned subtraction: if the clock was set back, a stamp can
        // lie ahead of `now`, and the difference would wrap to a huge age. Such an entry is kept
        // and counts as banned.
        if (now > it->second && now - it->second > TOLM_DISCONNECT_BAN_MS - 1) it = m_disconnect_users.erase(it);
        else ++it;
    }
    auto it = m_disconnect_users.find(user_id);
    if (it == m_disconnect_users.end()) return 0;
    return (now < it->second || now - it->second < TOLM_DISCONNECT_BAN_MS) ? 1 : 0;
}

// A repeated disconnect overwrites the stamp, so the ban starts anew.
void TolmServer::add_disconnect_user(const std::string &user_id) { m_disconnect_users[user_id] = get_current_ms(); }

// The bans are recorded before the workers are told, so a user who is cut off and comes back at
// once with a token already meets the ban in OnNewToken().
void TolmServer::send_disconnect_info_to_all_works(const std::list<_DisconnectChannelInfo> &infos)
{
    for (const auto &i : infos) add_disconnect_user(i.user_id);
    for (TolmWorker *w : m_workers) w->add_disconnect_events(infos);
}

// Counts connections handed to workers; those still waiting to be identified are not included.
int64_t TolmServer::get_server_payload()
{
    int64_t n = 0;
    for (TolmWorker *w : m_workers) n += w->get_conn_count();
    return n;
}

uint64_t TolmServer::get_server_recv_bytes()
{
    uint64_t n = 0;
    for (TolmWorker *w : m_workers) n += w->get_sent_bytes();
    return n;
}

void TolmServer::resume_paused_listeners(uint64_t now_ms)
{
    for (TolmListener *l : m_listeners) l->resume_if_due(now_ms);
}

void TolmServer::refresh_clock() { m_current_ms.store(get_system_ms()); }

void TolmServer::signal_ready()
{
    // Sent once per process: the signal removes its variable.
    std::vector<std::pair<std::string, int>> ports;
    for (TolmListener *l : m_listeners) {
        // Port 0 means the listener has no known port, so there is nothing to announce.
        if (l->get_port() == 0) continue;
        const int t = l->type();
        const char *kind = t == TOLM_LISTENER_HTTP ? "http"
                           : t == TOLM_LISTENER_TOLM ? "tolm"
                           : t == TOLM_LISTENER_RTMP ? "rtmp"
                           : t == TOLM_LISTENER_RTSP ? "rtsp"
                                                     : nullptr;
        // A type without a name here is announced as "listener" followed by its number.
        ports.emplace_back(kind ? std::string(kind) : "listener" + std::to_string(t), l->get_port());
    }
    qorv::ready::signal_ready(program_invocation_short_name, ports);
}

// The pointer other threads read is published only once the wake-up works. While it is null, a
// stop or a finished Redis check simply waits for the loop's next pass.
void TolmServer::enable_loop_wakeup()
{
    // Other threads (a stop, a signal) end the loop's sleep through it.
    if (m_engine && m_engine->enable_wakeup() == 0) m_engine_for_wakeup.store(m_engine);
}

// The callback captures this server, so it has to be removed before the server goes away, which
// stop_threads() does. Removing an earlier one first keeps a second install from counting each
// result twice.
void TolmServer::install_ops_callback()
{
    remove_ops_callback();
    m_ops_callback_id = OpsPlatformReporter::get_inst()->install_report_callback(
        OPS_PLATFORM_MONITOR, [this](const OpsPlatformReporter::CallbackData &d) {
            // A metric is sent once: no retries to count.
            ops_upload_callback(d.platform, d.result != 0 ? 1 : 0, 0);
        });
}

// Id 0 means none is installed, which makes repeated calls harmless.
void TolmServer::remove_ops_callback()
{
    if (m_ops_callback_id == 0) return;
    OpsPlatformReporter::get_inst()->remove_report_callback(OPS_PLATFORM_MONITOR, m_ops_callback_id);
    m_ops_callback_id = 0;
}

// Runs on the reporter's side while the loop reads the counters, hence the atomic additions.
// Results of a report kind other than 0 are not counted.
void TolmServer::ops_upload_callback(int report_kind, int failed, int retry_count)
{
    if (report_kind != 0) return;
    if (failed) m_push_fail.fetch_add(1);
    else m_push_success.fetch_add(1);
    m_push_retry.fetch_add(retry_count);
}

// Sends four metrics once per interval; an interval of 0 or less switches this off. The push
// counters are not reset after sending, so their values are totals since the start.
void TolmServer::ops_upload()
{
    int interval = m_config.get_ops_uploadinterval();
    if (interval <= 0) return;
    uint64_t now = get_system_ms();
    if (now - m_last_ops_upload_ms < (uint64_t)interval) return;
    // The time that really passed, not the configured interval: with 60000 ms configured and a
    // pass that comes 250 ms late, the step is 60250.
    int64_t step = (int64_t)(now - m_last_ops_upload_ms);
    m_last_ops_upload_ms = now;
    long total = 0;
    long by_type[CONN_TYPE_SLOTS] = {0};
    for (TolmWorker *w : m_workers) {
        total += w->get_conn_count();
        for (int t = 1; t < CONN_TYPE_SLOTS; t++) by_type[t] += w->get_conn_count_by_type(t);
    }
    TOLM_LOG_DEBUG(m_log_handle, "[ops] total conns:%ld,%ld, tolmconns:%ld, rtspconns:%ld, rtmpconns:%ld, httpdconns:%ld",
                   total, by_type[1] + by_type[2] + by_type[3] + by_type[4], by_type[1], by_type[2], by_type[3],
                   by_type[4]);
    TOLM_LOG_DEBUG(m_log_handle, "[ops] push success:%ld, fail:%ld, retry:%ld", (long)m_push_success.load(),
                   (long)m_push_fail.load(), (long)m_push_retry.load());
    ops_upload_packdata("Current_total_number_of_successful_connections", total, step);
    ops_upload_packdata("Count_push_total_number_of_successful", m_push_success.load(), step);
    ops_upload_packdata("Count_push_total_number_of_fail", m_push_fail.load(), step);
    ops_upload_packdata("Count_push_total_number_of_retry", m_push_retry.load(), step);
}

// Builds one metric as JSON text and queues it for the reporter. A failed allocation drops this
// value with a warning, and the next interval sends a new one.
void TolmServer::ops_upload_packdata(const char *metric, int64_t value, int64_t step)
{
    cJSON *obj = cJSON_CreateObject();
    if (!obj) {
        TOLM_LOG_WARN(m_log_handle, "[ops] create json object error!");
        return;
    }
    TolmTime now = TolmTime::now();
    // `ts` may point into `now`, so `now` has to live until cJSON has copied the text.
    const char *ts = now.to_rfc3339();
    cJSON_AddStringToObject(obj, "metric", metric ? metric : "");
    cJSON_AddStringToObject(obj, "endpoint", m_config.get_ops_monitoraddr().c_str());
    cJSON_AddStringToObject(obj, "tags", m_config.get_ops_tags().c_str());
    cJSON_AddNumberToObject(obj, "value", (double)value);
    cJSON_AddStringToObject(obj, "timestamp", ts ? ts : "");
    cJSON_AddNumberToObject(obj, "step", (double)step);
    char *text = cJSON_PrintUnformatted(obj);
    cJSON_Delete(obj);
    if (!text) {
        TOLM_LOG_WARN(m_log_handle, "[ops] create json object error!");
        return;
    }
    TOLM_LOG_DEBUG(m_log_handle, "[ops] metric: %s", text);
    // Queued for the reporter thread (ignored while it does not run).
    OpsPlatformReporter::get_inst()->report(OPS_PLATFORM_MONITOR, std::string(text));
    // cJSON allocated this text, so cJSON has to free it; the reporter was given a std::string
    // copy.
    cJSON_free(text);
}
