/*
 * Accepts connections, holds them while they are unidentified and passes them to a fixed set of
 * workers. initialize must succeed before listeners are opened or run is called, as both need its
 * epoll engine. accept_client puts a connection into m_unidenty_conns; it leaves through
 * tolm_connection_complete, through OnNewToken when its token arrives, or through the cleanup in
 * run. Each removal happens under m_unidentified_lock and the work on the connection follows
 * outside it. Workers are chosen by a hash of the stream key, so connections with equal keys meet
 * on one worker.
 */
#include "psgate_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "base/tolm_log.h"
#include "psgate_cluster_manager.h"
#include "net/socket_utils.h"
#include "net/tolm_connection.h"
#include "platform/media_url_token.h"
#include "platform/redis_pool.h"
#include "port_manager.h"
#include "psgate_config.h"
#include "psgate_httpd.h"
#include "psgate_worker.h"
#include "securec.h"

// ---- PsgateListener ----

int PsgateListener::listen(const std::string &addr, uint16_t port)
{
    // A listener opens once. An attempt that failed after the socket was created also leaves m_fd
    // set, so a retry needs a new listener.
    if (m_fd >= 0) return PSGATE_LISTEN_SOCKET_ERROR;
    m_port = port;
    struct sockaddr_in sa;
    memset_s(&sa, sizeof(sa), 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
        TOLM_LOG_ERROR(m_log_handle, "listen address is not a dotted IPv4 address:%s", addr.c_str());
        return PSGATE_LISTEN_BIND_ERROR;
    }
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return PSGATE_LISTEN_SOCKET_ERROR;
    int on = 1;
    // Must come before bind: it lets a restarted server take its port while old connections are
    // still in TIME_WAIT.
    if (setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        return PSGATE_LISTEN_OPTION_ERROR;
    // Non-blocking, so that an accept with no pending connection returns instead of stalling the
    // server loop. The flags already set are kept.
    int fl = fcntl(m_fd, F_GETFL, 0);
    if (fl < 0 || fcntl(m_fd, F_SETFL, fl | O_NONBLOCK) != 0) return PSGATE_LISTEN_OPTION_ERROR;
    if (::bind(m_fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "listen bind error, addr:%s port:%u, errno:%d", addr.c_str(), (unsigned)port,
                       errno);
        return PSGATE_LISTEN_BIND_ERROR;
    }
    if (::listen(m_fd, TOLM_LISTEN_BACKLOG) != 0) return PSGATE_LISTEN_LISTEN_ERROR;
    socklen_t len = sizeof(sa);
    // With port 0 the kernel picks a free port; reading the address back puts the real number into
    // m_port. If this fails, the requested port stays there.
    if (getsockname(m_fd, (struct sockaddr *)&sa, &len) == 0) m_port = ntohs(sa.sin_port);
    EpollEngine *e = m_server ? m_server->get_engine() : nullptr;
    // Registered last, when the socket is already listening. Write interest is dropped because a
    // listener only has incoming connections to report, which show up as readable.
    if (!e || e->epoll_add_conn(this) != 0 || e->epoll_unmonitor_write(this) != 0) return PSGATE_LISTEN_LISTEN_ERROR;
    return 0;
}

// ---- PsgateServer ----

PsgateServer::PsgateServer(PsgateConfig &config, SourceCreator source_creator)
    : TolmServer(config, std::move(source_creator)), m_psgate_config(config)
{
}

PsgateServer::~PsgateServer()
{
    // The reporter was given a pointer to this server, so it is stopped and deleted while the
    // server's members still exist.
    if (m_reporter) {
        m_reporter->stop();
        delete m_reporter;
        m_reporter = nullptr;
    }
    // The base class stops and deletes the workers (m_workers holds them).
    m_ps_workers.clear();
}


// All arithmetic is modulo 2^32. The result decides which worker serves a stream, so any changed
// constant or step moves streams to other workers. An empty key skips the loop and still gives one
// fixed value.
uint32_t PsgateServer::psgate_stream_hash(const std::string &key)
{
    uint32_t h = 2166136261u;
    for (char ch : key) {
        // Hashing ends at the first zero byte: a key holding "ab", a zero byte and "c" lands on
        // the same worker as "ab".
        if (ch == '\0') break;
        // The byte is sign-extended: 0x41 is mixed in as 0x00000041, but 0x80 as 0xFFFFFF80. For
        // keys with bytes above 0x7F the result therefore differs from plain FNV-1a.
        h ^= (uint32_t)(int32_t)(signed char)ch;
        h *= 16777619u;
    }
    // The multipliers are shift-and-add steps: 8193 is 1 + 2^13, so this equals h += h << 13; 9
    // and 33 below stand for shifts by 3 and 5. The right shifts between them carry high bits down
    // into the low ones, which matter most for the modulo in get_worker.
    h *= 8193u;
    h ^= h >> 7;
    h *= 9u;
    h ^= h >> 17;
    h *= 33u;
    return h;
}

TolmWorker *PsgateServer::create_worker(int log_handle)
{
    return new (std::nothrow) PsgateWorker(log_handle, m_psgate_config, get_source_creator());
}

MediaUrlTokenManager *PsgateServer::create_token_manager(int log_tag)
{
    return new (std::nothrow) MediaUrlTokenManager(log_tag, this, psgate_url_token_rules());
}

int PsgateServer::initialize()
{
    PsgateConfig *cfg = &m_psgate_config;
    apply_configured_unidentified_limits(cfg);
    if (!m_reporter) {
        m_reporter = new (std::nothrow) PsgateClusterManager(m_log_handle + 1, this);
        if (!m_reporter || m_reporter->start() < 0) return PSGATE_SERVER_ERROR;
    }
    if (m_rsa.generate_rsa_key() != 0) return PSGATE_SERVER_ERROR;
    if (!m_engine) {
        m_engine = new (std::nothrow) EpollEngine(m_log_handle);
        if (!m_engine || m_engine->epoll_engine_create(TOLM_ENGINE_CAPACITY) != 0) {
            TOLM_LOG_INFO(m_log_handle, "tolm server zuq init m_engine error");
            // A half-built engine is removed again, so that m_engine is either usable or null; run
            // and accept_client test only for null.
            delete m_engine;
            m_engine = nullptr;
            return PSGATE_SERVER_ERROR;
        }
    }
    enable_loop_wakeup();
    // The results of metrics pushes reach the server's counters as in every
    // server on the framework.
    install_ops_callback();
    if (!m_token_manager) m_token_manager = build_token_manager();
    // The token store is required even with short tokens off; only the Redis pool depends on that
    // switch.
    if (!m_token_manager) return PSGATE_SERVER_ERROR;
    if (cfg->get_enable_url_short_token()) {
        std::string pwd = cfg->get_paas_redis_pwd();
        int ret = RedisConnectPool::instance()->init(m_log_handle + 4, cfg->get_paas_redis_ip(),
                                                     cfg->get_paas_redis_port(), pwd, 0, 2, 4);
        // The local password copy is wiped before the result is looked at, so the error path
        // clears it too.
        if (!pwd.empty()) memset_s(&pwd[0], pwd.size(), 0, pwd.size());
        if (ret < 0) {
            TOLM_LOG_INFO(m_log_handle, "[server]tolm server redis init  error");
            return PSGATE_SERVER_ERROR;
        }
    }
    m_current_ms.store(get_system_ms());
    // Counts configured processors, including any that are offline: 8 give 16 workers. A positive
    // test count replaces this number.
    int count = m_test_worker_count > 0 ? m_test_worker_count : 2 * get_nprocs_conf();
    if (count < 1) count = 1;
    m_worker_count = count;
    for (int i = 0; i < count; i++) {
        // The cast is unchecked and relies on build_worker returning what create_worker makes,
        // which is a PsgateWorker. Both vectors get the same pointer: m_workers for the base
        // class, m_ps_workers for access by the derived type.
        PsgateWorker *w = static_cast<PsgateWorker *>(build_worker());
        if (!w) return PSGATE_SERVER_ERROR;
        m_workers.push_back(w);
        m_ps_workers.push_back(w);
    }
    // A second loop, so that no worker is initialised until all have been created and the count
    // used by get_worker is final.
    for (PsgateWorker *w : m_ps_workers) {
        if (w->init() != 0) {
            TOLM_LOG_INFO(m_log_handle, "tolm server zuq init error");
            return PSGATE_SERVER_ERROR;
        }
    }
    return 0;
}

int PsgateServer::open_listener(int type, const std::string &addr, uint16_t port)
{
    PsgateListener *l = new (std::nothrow) PsgateListener(type, take_handles(1), this);
    if (!l) return PSGATE_LISTEN_SOCKET_ERROR;
    // Added before listen runs, so a listener that fails to open stays in the list and is not
    // deleted here.
    m_listeners.push_back(l);
    return l->listen(addr, port);
}

int PsgateServer::listen_http(const std::string &addr, uint16_t port)
{
    // The old listener goes first so that its port is free when the same address is opened again.
    close_listeners(TOLM_LISTENER_HTTP);
    return open_listener(TOLM_LISTENER_HTTP, addr, port);
}

int PsgateServer::listen_tolm_stream(const std::string &addr, uint16_t port)
{
    return open_listener(TOLM_LISTENER_TOLM, addr, port);
}

TolmConnection *PsgateServer::create_connection(int type, int fd, int log_handle)
{
    if (type == TOLM_LISTENER_HTTP) return new (std::nothrow) PsgateHttpd(fd, log_handle, this);
    // Without a maker, Tolm sockets get null just like an unknown type, and accept_client closes
    // them.
    if (type == TOLM_LISTENER_TOLM && m_tolm_conn_maker) return m_tolm_conn_maker(fd, log_handle, this);
    return nullptr;
}

void PsgateServer::accept_client(int type, int fd)
{
    // Steps by two, so each connection has its own handle plus the next number: 100 is followed by
    // 102.
    int handle = m_handle_counter.fetch_add(2);
    TolmConnection *conn = create_connection(type, fd, handle);
    if (!conn) {
        TOLM_LOG_ERROR(m_log_handle, "TolmServer accept client, no connection for kind %d, fd:%d", type, fd);
        ::close(fd);
        return;
    }
    {
        TolmAutoLock lock(m_unidentified_lock);
        // Inserted before epoll learns of the socket, so that its first event finds the connection
        // already in the set.
        m_unidenty_conns.insert(conn);
    }
    if (m_engine) {
        m_engine->epoll_add_conn(conn);
        // An idle socket is nearly always writable; watching for that would keep waking the loop
        // with nothing to send.
        m_engine->epoll_unmonitor_write(conn);
    }
}

TolmWorker *PsgateServer::get_worker(const std::string &stream_key)
{
    // Also keeps the modulo below from dividing by zero.
    if (m_workers.empty()) return nullptr;
    uint32_t h = psgate_stream_hash(stream_key);
    m_last_stream_hash = h;
    // The number of workers stays fixed after initialize, so a key keeps its worker: hash 10 with
    // 4 workers gives index 2.
    return m_workers[h % (uint32_t)m_workers.size()];
}

PsgateWorker *PsgateServer::get_psgate_worker(size_t i) const
{
    return i < m_ps_workers.size() ? m_ps_workers[i] : nullptr;
}

size_t PsgateServer::get_unidentified_count()
{
    TolmAutoLock lock(m_unidentified_lock);
    return m_unidenty_conns.size();
}

int PsgateServer::tolm_connection_complete(const std::string &protocol, const std::string &stream_id,
                                           TolmConnection *conn)
{
    if (!conn) return -1;
    TOLM_LOG_INFO(m_log_handle, "TolmServer tolm connection complete, streamid:%s, conn::fd:%d, protocol:%s",
                  mask_link_key_in(stream_id, conn->identity().link_key).c_str(), conn->get_fd(), protocol.c_str());
    // The worker is looked up before anything changes; on -1 the connection is still in the set
    // and in epoll.
    TolmWorker *w = get_worker(stream_id);
    if (!w) return -1;
    {
        TolmAutoLock lock(m_unidentified_lock);
        m_unidenty_conns.erase(conn);
    }
    // Must precede the move: once a worker has the connection, the server's epoll must no longer
    // report events for it.
    if (m_engine) m_engine->epoll_del_conn(conn);
    move_to_worker(conn, w);
    return 0;
}

int PsgateServer::TolmConnectionVerifyWait(const std::string &protocol, const std::string &stream_id,
                                           TolmConnection *conn)
{
    if (!conn) return -1;
    TOLM_LOG_INFO(m_log_handle, "[server]tolm connection verify need wait, streamid:%s, conn::fd:%d, protocol:%s",
                  mask_link_key_in(stream_id, conn->identity().link_key).c_str(), conn->get_fd(), protocol.c_str());
    // Only epoll lets go of the connection. It stays in the unidentified set, where OnNewToken can
    // find it and the cleanup in run can still end it.
    return m_engine ? m_engine->epoll_del_conn(conn) : -1;
}

// Admits one connection waiting for this token and returns 1, or returns 0 when none waits. Token
// and device must both match, so the right token with another device's id is passed over.
int PsgateServer::OnNewToken(const std::string &token, const TokenParam &param)
{
    TolmConnection *found = nullptr;
    {
        TolmAutoLock lock(m_unidentified_lock);
        for (auto it = m_unidenty_conns.begin(); it != m_unidenty_conns.end(); ++it) {
            TolmConnection *conn = *it;
            if (conn->identity().token != token || conn->identity().device_id != param.device_id) continue;
            found = conn;
            // Found and removed under one lock, so the cleanup in run cannot take the same
            // connection. The erase invalidates the iterator, hence the break right after it.
            m_unidenty_conns.erase(it);
            break;
        }
    }
    if (!found) return 0;
    // The token's data and the handed-over mark are set before the key is computed and before a
    // worker can see the connection.
    found->TokenParamSync(param);
    found->set_handed_over(true);
    const PsgateStreamKeyed *keyed = dynamic_cast<const PsgateStreamKeyed *>(found);
    // psgate_install_parts sets the function, so the two fallbacks serve a server set up without
    // it.
    std::string key = m_stream_key_fn ? m_stream_key_fn(found)
                      : keyed         ? keyed->get_stream_key()
                                      : found->identity().stream_name;
    TOLM_LOG_INFO(m_log_handle, "[server]select work by stream name without stream type:%s",
                  mask_link_key_in(key, found->identity().link_key).c_str());
    TolmWorker *w = get_worker(key);
    if (!w) {
        // The connection has already left the set, so nothing else would end it. The result is
        // still 1, because the token did find its connection.
        if (found->get_fd() >= 0) found->conn_close();
        found->destroy();
        return 1;
    }
    move_to_worker(found, w);
    return 1;
}

bool PsgateServer::admit_unidentified(int type, int fd, uint32_t peer_addr)
{
    TolmAutoLock lock(m_unidentified_lock);
    return TolmServer::admit_unidentified(type, fd, peer_addr);
}

int PsgateServer::run()
{
    TOLM_LOG_INFO(m_log_handle, "tolm_run thread id:%lu", (unsigned long)TolmThread::get_tid());
    if (!m_engine) return -1;
    signal_ready();
    m_last_token_clear_ms = get_current_ms();
    m_last_report_ms = m_last_token_clear_ms;
    int ret = 0;
    while (!m_stop.load()) {
        // Asleep until the nearest due timer (or a stop), not polling.
        int wait;
        {
            TolmAutoLock lock(m_unidentified_lock);
            // The lock covers only this calculation, not the sleep below, so a thread bringing a
            // token is not held up while the loop waits.
            wait = loop_wait_ms(get_current_ms(), m_last_token_clear_ms);
        }
        // The extra 1 matches the strict comparison further down: after a report at 1000 the next
        // is due at 21001. Waking at 21000 would find exactly 20000 elapsed and report nothing.
        const uint64_t report_due = m_last_report_ms + PSGATE_REPORT_PERIOD_MS + 1;
        const uint64_t clock = get_current_ms();
        // Tested first because the unsigned subtraction below would wrap for a due time already
        // past. The cast turns a negative wait into a huge number, so that is shortened to the
        // report time too.
        if (report_due <= clock) wait = 0;
        else if (report_due - clock < (uint64_t)wait) wait = (int)(report_due - clock);
        ret = m_engine->epoll_wait_with_timeout(wait);
        if (ret < 0) {
            TOLM_LOG_ERROR(m_log_handle, "epoll wait with timeout error. ret %d", ret);
            break;
        }
        m_loop_passes.fetch_add(1, std::memory_order_relaxed);
        refresh_clock();
        // Read after the sleep and the clock refresh, so the timers below are judged by the time
        // of waking.
        uint64_t now = get_current_ms();
        resume_paused_listeners(now);
        // The framework's rule: a connection that closed itself (a peer
        // that connected and left) goes at once, the others after their
        // time; taken under the set's lock, ended outside it.
        std::vector<TolmConnection *> leaving;
        {
            TolmAutoLock lock(m_unidentified_lock);
            leaving = take_leaving_unidentified(now);
        }
        end_unidentified(leaving);
        if (now - m_last_token_clear_ms > 1000) {
            if (m_token_manager) m_token_manager->ClearExpireTokenPerSecond();
            // Counted from now rather than from the due time, so a long pass is followed by one
            // sweep, not by several to catch up.
            m_last_token_clear_ms = now;
        }
        if (now - m_last_report_ms > PSGATE_REPORT_PERIOD_MS) {
            TOLM_LOG_INFO(m_log_handle, "TolmServer has unidentify conns num:%d, free port num:%d",
                          (int)get_unidentified_count(), PortManager::get_instance()->get_port_num());
            m_last_report_ms = now;
        }
        m_current_ms.store(get_system_ms());
    }
    // Reached after a stop and after an epoll error alike, and also when short tokens are off. The
    // value returned is the last epoll result, which after a normal stop need not be 0.
    RedisConnectPool::instance()->close_pool();
    return ret;
}
