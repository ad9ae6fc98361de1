/*
 * Takes accepted sockets through the unidentified set to a worker, and answers the sessions'
 * requests for settings, secrets and one-time tokens. A new connection comes from
 * create_connection and waits on the server thread until it names its stream
 * (tolm_connection_complete) or its token arrives (OnNewToken). Both paths remove it from the set
 * and from the server epoll before move_to_worker, so that two threads don't handle it at once.
 * The loop pass does the timed work: a count line in the log and the sweep of expired one-time
 * tokens.
 */
#include "devgate_server.h"

#include <unistd.h>

#include <new>

#include "base/tolm_log.h"
#include "base/tolm_thread.h"
#include "devgate_cluster_manager.h"
#include "devgate_config.h"
#include "devgate_connection.h"
#include "devgate_httpd.h"
#include "devgate_source.h"
#include "platform/media_url_token.h"

// Its workers make devgate's hub for every stream.
DevgateServer::DevgateServer(DevgateConfig &config)
    : TolmServer(config, &devgate::new_devgate_source), m_devgate_config(config), m_uuid_tokens(get_log_handle())
{
    // devgate's cap in total; the framework's per peer address.
    set_unidentified_limits((int)DEVGATE_UNIDENTIFIED_MAX, TOLM_UNIDENTIFIED_PER_ADDR_DEFAULT);
    // The sessions' side of this server is the server itself.
    set_transport_host(this);
}

DevgateServer::~DevgateServer()
{
    // The workers' sessions reach this object (one-time tokens, settings):
    // they end before its members go.
    stop_threads();
}

int DevgateServer::devgate_worker_count(int cpus) { return TolmServer::choose_worker_count(-1, cpus); }

int DevgateServer::initialize_devgate()
{
    int ret = TolmServer::initialize();
    // Both timers start from the present, so the first token sweep and the first count line come a
    // full interval after start, not on the first loop pass.
    m_last_uuid_sweep_ms = get_current_ms();
    m_last_count_log_ms = get_current_ms();
    return ret;
}

int DevgateServer::listen_tolm_publish_stream(const std::string &addr, uint16_t port)
{
    // Closing the earlier listener of this kind first makes a second call replace the public
    // address instead of adding one. If the new listen then fails, the old listener is already
    // gone.
    close_listeners(DEVGATE_LISTENER_TOLM_PUBLISH);
    return listen_one(DEVGATE_LISTENER_TOLM_PUBLISH, addr, port);
}

void DevgateServer::set_connection_factory(int kind, DevgateConnFactory factory)
{
    // A later call for the same kind replaces the maker. One stored under DEVGATE_LISTENER_HTTP is
    // never used, because create_connection handles that kind before it looks in the map.
    m_factories[kind] = std::move(factory);
}

TolmConnection *DevgateServer::create_connection(int type, int fd, int log_handle)
{
    if (type == DEVGATE_LISTENER_HTTP) return new (std::nothrow) DevgateConnHttpd(fd, log_handle, this);
    auto it = m_factories.find(type);
    // An empty std::function would throw when called, so it counts as no maker. The caller gets
    // null here, just as when the HTTP allocation above fails.
    if (it == m_factories.end() || !it->second) return nullptr;
    return it->second(fd, log_handle, this, type);
}

bool DevgateServer::admit_unidentified(int type, int fd, uint32_t peer_addr)
{
    if (TolmServer::admit_unidentified(type, fd, peer_addr)) return true;
    // The framework has already refused the socket; this test only chooses whether to log. With
    // fewer than 1000 waiting the refusal has another cause, such as the cap per address, and gets
    // no line here.
    if (unidenty_conns().size() >= DEVGATE_UNIDENTIFIED_MAX) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, get_log_handle(), TOLM_ACCEPT_ERROR_LOG_MS,
                         "m_unidenty_conns.size() >= 1000, close fd:%d, type:%d.", fd, type);
    }
    return false;
}

int DevgateServer::OnNewToken(const std::string &token, const TokenParam &param)
{
    std::set<TolmConnection *> &conns = unidenty_conns();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
        TolmConnection *conn = *it;
        // Token and device id must both match. The set is ordered by pointer, so among several
        // matching connections the one taken is not necessarily the one that has waited longest.
        if (conn->identity().token != token || conn->identity().device_id != param.device_id) continue;
        // The erase ends the validity of `it`; that is harmless only because every path below
        // returns without going on with the loop.
        conns.erase(it);
        if (get_engine()) get_engine()->epoll_del_conn(conn);
        conn->TokenParamSync(param);
        conn->set_handed_over(true);
        // The key picks the worker. A devgate session gives its device stream key; any other
        // connection falls back to its plain stream name.
        std::string key = conn->identity().stream_name;
        if (auto *dc = dynamic_cast<devgate::DevgateConnection *>(conn)) key = dc->get_device_stream_key();
        TOLM_LOG_INFO(get_log_handle(), "select work by stream name without stream type:%s",
                      mask_link_key_in(key, conn->identity().link_key).c_str());
        TolmWorker *w = get_worker(key);
        // The connection has already left the set, so it must be closed and destroyed here or it
        // would have no owner. The result is still 1, since a waiting connection was found for the
        // token.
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

int DevgateServer::tolm_connection_complete(const std::string &protocol, const std::string &stream_key,
                                            TolmConnection *conn)
{
    if (!conn) return -1;
    TOLM_LOG_INFO(get_log_handle(), "TolmServer tolm connection complete, streamid:%s, conn::fd:%d, protocol:%s",
                  mask_link_key_in(stream_key, conn->identity().link_key).c_str(), conn->get_fd(), protocol.c_str());
    // Membership in the set is the proof that the server thread still owns the connection; one
    // handed over earlier is no longer found.
    auto it = m_unidenty_conns.find(conn);
    if (it == m_unidenty_conns.end()) {
        TOLM_LOG_ERROR(get_log_handle(), "tolm connection complete: conn:%p is not unidentified, refused",
                       (void *)conn);
        return -1;
    }
    // The worker is looked up before anything is removed, so on failure the connection stays in
    // the set and in the epoll, still owned by the server.
    TolmWorker *w = get_worker(stream_key);
    if (!w) return -1;
    m_unidenty_conns.erase(it);
    if (get_engine()) get_engine()->epoll_del_conn(conn);
    move_to_worker(conn, w);
    return 0;
}

int DevgateServer::SendDisconnectInfoToAllWorks(const DisconnectDeviceInfo &order)
{
    // Each worker receives its own copy, and matches it against its own connections during its
    // next send pass.
    for (TolmWorker *w : get_workers()) {
        if (auto *dw = dynamic_cast<DevgateWorker *>(w)) dw->AddDisconnectEvent(order);
    }
    return 0;
}

uint64_t DevgateServer::get_devgate_recv_bytes() const
{
    uint64_t n = 0;
    // The workers go on counting during this loop, so the sum is not an exact picture of one
    // instant.
    for (TolmWorker *w : get_workers()) {
        if (auto *dw = dynamic_cast<DevgateWorker *>(w)) n += dw->get_recv_data_bytes();
    }
    return n;
}

TolmWorker *DevgateServer::create_worker(int log_handle)
{
    return new (std::nothrow) DevgateWorker(log_handle, get_source_creator());
}

MediaUrlTokenManager *DevgateServer::create_token_manager(int log_tag)
{
    return new (std::nothrow) MediaUrlTokenManager(log_tag, this, devgate_url_token_rules());
}

HttpClusterManager *DevgateServer::create_cluster_manager(int log_tag)
{
    return new (std::nothrow) DevgateClusterManager(log_tag, this);
}

void DevgateServer::on_loop_pass(uint64_t now_ms)
{
    // The id is taken on the first pass, when the code is sure to run on the loop's thread. Until
    // then GetThreadId returns -1.
    if (m_thread_id.load() < 0) {
        m_thread_id.store((long)TolmThread::get_tid());
        TOLM_LOG_INFO(get_log_handle(), "tolm_run thread id:%lu", (unsigned long)m_thread_id.load());
    }
    if (now_ms - m_last_count_log_ms > 5000) {
        TOLM_LOG_INFO(get_log_handle(), "TolmServer has unidentify conns num:%d", (int)unidenty_conns().size());
        m_last_count_log_ms = now_ms;
    }
    // The sweep only frees memory: FindUuidAndDelete checks the expiry itself, so an expired token
    // that still waits for the sweep is refused all the same.
    if (now_ms - m_last_uuid_sweep_ms > DEVGATE_UUID_SWEEP_MS) {
        m_uuid_tokens.CheckUuidTimeout();
        m_last_uuid_sweep_ms = now_ms;
    }
}

// ---- devgate::SessionHost ----

devgate::SessionSettings DevgateServer::session_settings() const
{
    // The settings are built anew for each call and returned by value, so a session that keeps its
    // copy doesn't see later configuration changes.
    const DevgateConfig *cfg = &m_devgate_config;
    auto v = cfg->dev_values();
    devgate::SessionSettings s;
    s.jwt_timeout_s = v->jwt_timeout;
    s.idc_id = v->idc_id;
    s.configuration_center = v->configuration_center;
    s.tolm_wan_ip = cfg->get_devgate_module_wan_ip("tolm");
    s.tolm_lan_ip = cfg->get_devgate_module_lan_ip("tolm");
    s.tolm_port = cfg->get_devgate_module_listen_port("tolm");
    s.rtmp_wan_ip = cfg->get_devgate_module_wan_ip("rtmp");
    s.rtmp_lan_ip = cfg->get_devgate_module_lan_ip("rtmp");
    s.rtmp_port = cfg->get_devgate_module_listen_port("rtmp");
    s.unitdesk_ip = v->unitdesk_ip;
    s.unitdesk_port = v->unitdesk_port;
    s.idc_agent_ip = v->idc_agent_ip;
    s.idc_agent_port = v->idc_agent_port;
    // Only these four names get an entry in `modes`; a reader must allow for a mode that has none.
    for (const char *mode : {"live", "vod", "down", "talk"}) {
        devgate::ModeTimeouts t;
        t.device_timeout = cfg->get_devgate_device_timeout(mode);
        t.client_timeout = cfg->get_devgate_client_timeout(mode);
        t.device_data_timeout = cfg->get_devgate_data_timeout(mode);
        s.modes[mode] = t;
    }
    return s;
}

std::string DevgateServer::stream_secret(bool current)
{
    DevgateConfig *cfg = &m_devgate_config;
    // Two stream secrets are kept, so a caller can check a token against the current one and then
    // against the old one.
    return current ? cfg->get_duv_jwt_stream_current_passwd() : cfg->get_duv_jwt_stream_old_passwd();
}

std::string DevgateServer::interface_secret()
{
    return m_devgate_config.get_duv_jwt_interface_current_encrypt_passwd();
}

int DevgateServer::verify_media_token(const std::string &device_id, const std::string &token,
                                      const std::string &secret, TokenParam &out)
{
    MediaUrlTokenManager *m = get_token_manager();
    // Without a token store the token is refused and `out` is left as it was.
    if (!m) return -1;
    return m->VerifyToken(device_id, token, secret, out);
}

// The qualified name is needed: a bare GenerateGuid() would find this method first and call itself
// without end.
std::string DevgateServer::GenerateGuid() { return devgate::GenerateGuid(); }

int DevgateServer::AddUuid(const std::string &token, const devgate::StreamInfo &info)
{
    return m_uuid_tokens.AddUuid(token, info);
}

bool DevgateServer::FindUuidAndDelete(const std::string &token, devgate::StreamInfo &info)
{
    return m_uuid_tokens.FindUuidAndDelete(token, info);
}

void DevgateServer::count_device_recv_bytes(::TolmWorker *worker, uint64_t bytes)
{
    // A null worker, or one that is not a DevgateWorker, fails the cast and its bytes are not
    // counted.
    if (auto *w = dynamic_cast<DevgateWorker *>(worker)) w->calc_recv_data_bytes(bytes);
}
