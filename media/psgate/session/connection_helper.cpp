/*
 * Opens the sockets for a device's media, by listening or by connecting out, and turns the outcome
 * into a device connection queued on the worker. A TolmConnectionHelper runs a connector on the
 * worker's engine and gets its report in connect_cb. Without a handler it builds the connection
 * itself; with one it passes the report to the manager. The manager runs a helper for each address
 * and transport, takes the first success, and treats the attempt as failed only when all of them
 * have failed. In both cases the failure, too, is delivered as a connection, one without sockets.
 * The connection parameters name the helper or manager as owner, because the reporting connector
 * is still on the call stack and cannot be deleted there.
 */
#include "connection_helper.h"

#include <unistd.h>

#include <mutex>
#include <sstream>

#include "base/tolm_log.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "ps_session_settings.h"

namespace psgate {

namespace {

// Guards g_local_ip, which is shared by all helpers in the process.
std::mutex g_ip_lock;
std::string g_local_ip;

// Splits at commas, trims spaces and tabs and skips blank entries: "a, ,b " gives "a" and "b".
// Text made only of commas and blanks gives an empty list, which the manager's start_listen
// reports as -2.
std::vector<std::string> split_addrs(const std::string &text)
{
    std::vector<std::string> out;
    std::string cur;
    std::stringstream ss(text);
    while (std::getline(ss, cur, ',')) {
        size_t b = cur.find_first_not_of(" \t");
        size_t e = cur.find_last_not_of(" \t");
        if (b == std::string::npos) continue;
        out.push_back(cur.substr(b, e - b + 1));
    }
    return out;
}

void close_fd(int fd)
{
    // A negative descriptor means no socket, so callers can pass fd and fd2 without checking them
    // first.
    if (fd >= 0) ::close(fd);
}

// Makes and queues the device connection; false when none was made (the
// sockets are closed then, and the owner stays with its maker of the call:
// it cannot be deleted inside the report of its own connector).
bool make_device_conn(DeviceConnParams &p, ::TolmServer *server, ::TolmWorker *worker, int log_handle)
{
    SessionHost *host = session_host(server);
    ::TolmConnection *conn = host ? host->make_device_conn(p, server) : nullptr;
    if (!conn || !worker) {
        TOLM_LOG_ERROR(log_handle, "ovqno=%s device connection could not be made, host:%p",
                       mask_link_key_in(p.stream_name, p.session_id).c_str(), (void *)host);
        delete conn;
        close_fd(p.fd);
        close_fd(p.fd2);
        return false;
    }
    // The connection is handed to the worker here and must not be used by this function
    // afterwards.
    worker->add_new_conn(conn);
    return true;
}

}  // namespace

void TolmConnectionHelper::set_local_ip(const std::string &ip)
{
    std::lock_guard<std::mutex> l(g_ip_lock);
    g_local_ip = ip;
}

// ------------------------------------------------------------------ helper

TolmConnectionHelper::TolmConnectionHelper(int id, const std::string &transport, const StreamIdentity &ident,
                                           const TALKINFO &talk, std::shared_ptr<GbCkeckInfo> check_info,
                                           ::TolmServer *server)
    : m_id(id), m_transport(transport), m_ident(ident), m_talk(talk), m_ssrc(talk.ssrc),
      m_check_info(std::move(check_info)), m_server(server)
{
}

TolmConnectionHelper::TolmConnectionHelper(int id, const std::string &transport, const StreamIdentity &ident,
                                           uint32_t ssrc, std::shared_ptr<GbCkeckInfo> check_info,
                                           ::TolmServer *server, CTolmConnectionHelperHandler *handler)
    : m_id(id), m_transport(transport), m_ident(ident), m_ssrc(ssrc), m_check_info(std::move(check_info)),
      m_server(server), m_handler(handler)
{
}

TolmConnectionHelper::~TolmConnectionHelper() { destroy_connectors(); }

// Takes both connectors' events off the worker but leaves the connectors alive, which is why
// connect_cb can call it while one of them is still reporting. Without a worker nothing was
// registered, since both start methods store the worker before they add an event.
void TolmConnectionHelper::drop_pending()
{
    if (!m_worker) return;
    if (m_listener) del_connector_event(m_server, m_worker, m_listener);
    if (m_client) del_connector_event(m_server, m_worker, m_client);
}

void TolmConnectionHelper::destroy_connectors()
{
    // The events go first, so the worker holds none for a connector that is about to be deleted.
    drop_pending();
    if (m_listener) {
        m_listener->stop();
        delete m_listener;
        m_listener = nullptr;
    }
    delete m_client;
    m_client = nullptr;
}

int TolmConnectionHelper::start_listen(::TolmWorker *worker, const std::string &ip, uint16_t port)
{
    // Refused before anything changes, so a listener that is already running stays as it was.
    if (!worker || !worker->get_engine()) return -1;
    m_worker = worker;
    // A second start replaces the earlier listener: its event is removed, then it is stopped and
    // deleted, before the new one is made.
    if (m_listener) {
        del_connector_event(m_server, m_worker, m_listener);
        m_listener->stop();
        delete m_listener;
        m_listener = nullptr;
    }
    // The connector gets only a raw pointer, so this helper's shared_ptr must keep the object
    // alive for as long as the listener exists. That also means m_check_info must not be replaced
    // while a listener is running.
    if (!m_check_info) m_check_info = std::make_shared<GbCkeckInfo>();
    bool check_ssrc = session_settings(m_server).check_ssrc;
    m_listener = new TolmConnector(m_id, m_transport, m_ssrc, m_check_info.get(), check_ssrc);
    int ret;
    int64_t now = (int64_t)worker->get_current_ms();
    if (m_transport == "udp") {
        m_port = port;
        ret = m_listener->udp_listen(worker->get_engine(), ip, port, this, now);
    } else if (m_transport == "tcp") {
        m_port = port;
        ret = m_listener->tcp_listen(worker->get_engine(), ip, port, this, now);
    } else {
        // Neither listen call was made on this connector, so it is deleted without stop(), and no
        // event has been added for it yet.
        delete m_listener;
        m_listener = nullptr;
        TOLM_LOG_ERROR(m_id, "TolmConnectionHelper trans mode error:%s", m_transport.c_str());
        return -1;
    }
    if (ret < 0) {
        TOLM_LOG_ERROR(m_id, "TolmConnectionHelper trans mode%s, %s listen port:%d error:%d", m_transport.c_str(),
                       m_transport == "udp" ? "udp" : "tcp", port, ret);
        m_listener->stop();
        delete m_listener;
        m_listener = nullptr;
        return ret;
    }
    TOLM_LOG_INFO(m_id, "TolmConnectionHelper  add_connector_event, m_connector:%p, m_transmode:%s",
                  (void *)m_listener, m_transport.c_str());
    // Registered only after listening succeeded; the error paths above can therefore delete the
    // connector without removing an event.
    add_connector_event(m_server, m_worker, m_listener);
    return 0;
}

int TolmConnectionHelper::start_connect(::TolmWorker *worker, const std::string &peer_ip, uint16_t peer_port,
                                        uint16_t local_port)
{
    if (!worker || !worker->get_engine()) return -1;
    m_worker = worker;
    if (m_client) {
        del_connector_event(m_server, m_worker, m_client);
        delete m_client;
        m_client = nullptr;
    }
    // As in start_listen, m_port is the port on our side, not the peer's; connect_cb passes it on
    // in the connection's parameters.
    m_port = local_port;
    std::string local_ip;
    {
        // Copied inside a short scope, so the lock is not held while the connector connects.
        std::lock_guard<std::mutex> l(g_ip_lock);
        local_ip = g_local_ip;
    }
    m_client = new TolmClientConnector(m_id, m_transport);
    int ret;
    int64_t now = (int64_t)worker->get_current_ms();
    if (m_transport == "udp") {
        ret = m_client->udp_connect(worker->get_engine(), peer_ip, peer_port, local_ip, local_port, this, now);
    } else if (m_transport == "tcp") {
        ret = m_client->tcp_connect(worker->get_engine(), peer_ip, peer_port, local_ip, local_port, this, now);
    } else {
        delete m_client;
        m_client = nullptr;
        TOLM_LOG_ERROR(m_id, "TolmConnectionHelper trans mode error:%s", m_transport.c_str());
        return -1;
    }
    if (ret < 0) {
        TOLM_LOG_ERROR(m_id,
                       "TolmConnectionHelper tcp/udp connect error. m_transmode:%s, port:%d will not return to port "
                       "list. error:%d",
                       m_transport.c_str(), local_port, ret);
        delete m_client;
        m_client = nullptr;
        return ret;
    }
    // Added last, as for the listener: the failure paths above have no event to take back.
    add_connector_event(m_server, m_worker, m_client);
    return 0;
}

void TolmConnectionHelper::stop()
{
    TOLM_LOG_INFO(m_id, "TolmConnectionHelper tcp/udp connect stop. m_transmode:%s, port:%d, m_worker:%p",
                  m_transport.c_str(), m_port, (void *)m_worker);
    // Ends listening only; an outgoing connector stays until destroy_connectors or the next
    // start_connect. Since the pointer is cleared, a repeated call does nothing more than log.
    if (m_listener) {
        if (m_worker) del_connector_event(m_server, m_worker, m_listener);
        m_listener->stop();
        delete m_listener;
        m_listener = nullptr;
    }
}

const char *TolmConnectionHelper::get_udp_cache(int &len, int &type)
{
    len = 0;
    type = 0;
    // Only a listener has a cache. After stop(), or for a helper that connects out, the result is
    // null with len and type 0.
    if (!m_listener) return nullptr;
    return m_listener->get_udp_cache(len, type);
}

void TolmConnectionHelper::connect_cb(int32_t result, int32_t fd, int32_t fd2)
{
    // Done before any branch, so the events are gone on the early returns as well and before a
    // handler or a connection takes over.
    drop_pending();
    if (result != 1 && result != -1) {
        TOLM_LOG_WARN(m_id, "TolmConnectionHelper can not be here. play_mode:%s", m_ident.play_mode.c_str());
        // The reporting connector is still on the stack: it is destroyed
        // with the helper, not here.
        close_fd(fd);
        close_fd(fd2);
        return;
    }
    TOLM_LOG_INFO(m_id, "TolmConnectionHelper connect cb result:%d, fd:%d, fd2:%d, transmode:%s", result, fd, fd2,
                  m_transport.c_str());
    if (m_handler) {
        // The sockets pass to the handler as they are, for failures too; this helper neither
        // closes nor keeps them.
        m_handler->helper_cb(this, m_transport, result, fd, fd2);
        return;  // the manager may have destroyed this helper
    }
    DeviceConnParams p;
    p.transport = m_transport;
    // A failed attempt still produces a connection, with both descriptors at -1, so the failure
    // reaches the session through the same path as a success.
    p.fd = result == 1 ? fd : -1;
    p.fd2 = result == 1 ? fd2 : -1;
    if (result != 1) {
        close_fd(fd);
        close_fd(fd2);
    }
    p.log_handle = m_id;
    p.stream_name = m_ident.stream_name;
    p.device_id = m_ident.device_id;
    p.channel_index = m_ident.channel_index;
    p.stream_id = m_ident.stream_id;
    p.session_id = m_ident.session_id;
    p.play_mode = m_ident.play_mode;
    p.talk = m_talk;
    p.check_info = m_check_info;
    p.port = m_port;
    p.owner = this;
    std::string cache;
    // Takes along what the UDP listener received before the connection existed. Talk mode and
    // outgoing connections skip this, so their cache stays null with length 0.
    if (m_transport == "udp" && m_ident.mode != PlayMode::talk && m_listener) {
        int len = 0, type = 0;
        const char *c = m_listener->get_udp_cache(len, type);
        if (c && len > 0) cache.assign(c, (size_t)len);
        p.cache_type = type;
    }
    // p.cache points into the local string, so that string must stay unchanged and alive until
    // make_device_conn has returned.
    p.cache = cache.empty() ? nullptr : cache.data();
    p.cache_len = (int)cache.size();
    // The connection owns this helper from now on.  The connector that
    // reported is still on the stack: it goes with the helper, later.
    make_device_conn(p, m_server, m_worker, m_id);
}

// ----------------------------------------------------------------- manager

TolmConnectionHelperManager::TolmConnectionHelperManager(int id, const StreamIdentity &ident, uint32_t ssrc,
                                                         std::shared_ptr<GbCkeckInfo> check_info,
                                                         ::TolmServer *server)
    : m_id(id), m_server(server), m_ident(ident), m_ssrc(ssrc), m_check_info(std::move(check_info))
{
    TOLM_LOG_INFO(m_id, "TolmConnectionHelperManager init m_stream_name:%s, this:%p",
                  mask_link_key_in(m_ident.stream_name, m_ident.session_id).c_str(), (void *)this);
}

TolmConnectionHelperManager::TolmConnectionHelperManager(int id, const StreamIdentity &ident, const TALKINFO &talk,
                                                         std::shared_ptr<GbCkeckInfo> check_info,
                                                         ::TolmServer *server)
    : m_id(id), m_server(server), m_ident(ident), m_ssrc(talk.ssrc), m_talk(talk), m_is_talk(true),
      m_check_info(std::move(check_info))
{
    TOLM_LOG_INFO(m_id, "TolmConnectionHelperManager init m_stream_name:%s, this:%p",
                  mask_link_key_in(m_ident.stream_name, m_ident.session_id).c_str(), (void *)this);
}

TolmConnectionHelperManager::~TolmConnectionHelperManager()
{
    Clear();
    TOLM_LOG_INFO(m_id, "~TolmConnectionHelperManager init m_stream_name:%s, this:%p",
                  mask_link_key_in(m_ident.stream_name, m_ident.session_id).c_str(), (void *)this);
}

int TolmConnectionHelperManager::start_listen(::TolmWorker *worker, const std::string &transport,
                                              const std::string &listen_addrs, uint16_t port)
{
    m_worker = worker;
    if (!worker || listen_addrs.empty()) return -1;
    // Helpers of an earlier start are deleted and the failure counters zeroed, because helper_cb
    // compares those counters with the number of helpers in m_connectors.
    Clear();
    m_status_udp = 0;
    m_status_tcp = 0;
    std::vector<std::string> addrs = split_addrs(listen_addrs);
    if (addrs.empty()) {
        TOLM_LOG_ERROR(m_id, "split listen addrs error");
        return -2;
    }
    m_port = port;
    // All or nothing: if one address or transport cannot listen, those already started are stopped
    // and the call fails. An empty transport means both, so two addresses give four helpers.
    for (const auto &ip : addrs) {
        if (transport.empty() || transport == "udp") {
            if (StartConnectHelper("udp", ip) != 0) {
                StopAll();
                return -1;
            }
        }
        if (transport.empty() || transport == "tcp") {
            if (StartConnectHelper("tcp", ip) != 0) {
                StopAll();
                return -1;
            }
        }
    }
    return 0;
}

int TolmConnectionHelperManager::StartConnectHelper(const std::string &transport, const std::string &ip)
{
    auto *h = new TolmConnectionHelper(m_id, transport, m_ident, m_ssrc, m_check_info, m_server, this);
    int ret = h->start_listen(m_worker, ip, m_port);
    if (ret == 0) {
        // Only a helper that is listening enters the list. One that failed is deleted below and so
        // does not count towards the number of failures helper_cb waits for.
        m_connectors.push_back(h);
        return 0;
    }
    h->stop();
    delete h;
    TOLM_LOG_ERROR(m_id, "TolmConnectionHelperManager start helper failed, transmode:%s, ip:%s, port:%u, ret:%d",
                   transport.c_str(), ip.c_str(), m_port, ret);
    return -1;
}

void TolmConnectionHelperManager::StopAll()
{
    // Stopped helpers stay in the list, and their memory is released only by Clear, at the next
    // start_listen or in the destructor.
    for (auto *h : m_connectors) h->stop();
}

// Must not run from within helper_cb: it deletes every helper, including the one whose connector
// is still reporting.
void TolmConnectionHelperManager::Clear()
{
    for (auto *h : m_connectors) {
        h->stop();
        delete h;
    }
    m_connectors.clear();
}

void TolmConnectionHelperManager::helper_cb(TolmConnectionHelper *helper, const std::string &transport,
                                            int32_t result, int32_t fd, int32_t fd2)
{
    // Several listeners can succeed, for example UDP and TCP on the same port. Only the first
    // report leads to a connection; the sockets of a later success are closed here.
    if (m_made > 0) {
        // The stream already has its device connection.
        if (result > 0) {
            close_fd(fd);
            close_fd(fd2);
        }
        return;
    }
    std::string cache;
    int cache_type = 0;
    if (result > 0) {
        // Copied out of the reporting helper into a local string, which has to live until
        // make_device_conn at the end has returned.
        if (helper && transport == "udp" && m_ident.mode != PlayMode::talk) {
            int len = 0;
            const char *c = helper->get_udp_cache(len, cache_type);
            if (c && len > 0) cache.assign(c, (size_t)len);
        }
        // Every other helper stops; the reporting one's connector is still
        // on the stack and goes when this manager is deleted.
        for (auto *h : m_connectors)
            if (h != helper) h->stop();
    } else if (result < 0) {
        if (transport == "udp") m_status_udp++;
        else if (transport == "tcp") m_status_tcp++;
        TOLM_LOG_WARN(m_id,
                      "TolmConnectionHelperManager connect cb result:%d, fd:%d, fd2:%d,transmode:%s, m_status_udp:%d, "
                      "m_status_tcp:%d, m_connectors size:%d",
                      result, fd, fd2, transport.c_str(), m_status_udp, m_status_tcp, (int)m_connectors.size());
        // With four helpers the first three failures return here and the fourth goes on, so that a
        // single listener's failure does not end the attempt while another can still succeed. The
        // fourth continues with both descriptors at -1, and the connection made below carries the
        // failure.
        if (m_status_udp + m_status_tcp < (int)m_connectors.size()) return;
        close_fd(fd);
        close_fd(fd2);
        fd = -1;
        fd2 = -1;
    }
    TOLM_LOG_INFO(m_id,
                  "TolmConnectionHelperManager connect cb result:%d, fd:%d, fd2:%d,transmode:%s, m_status_udp:%d, "
                  "m_status_tcp:%d",
                  result, fd, fd2, transport.c_str(), m_status_udp, m_status_tcp);
    if (transport != "udp" && transport != "tcp") {
        TOLM_LOG_ERROR(m_id, "TolmConnectionHelperManager must be here! conn:%p, this:%p", (void *)helper,
                       (void *)this);
        return;
    }
    DeviceConnParams p;
    p.transport = transport;
    p.fd = fd;
    // Only UDP uses a second socket; for TCP the field is set to -1 and a descriptor that came
    // along is closed.
    p.fd2 = transport == "udp" ? fd2 : -1;
    if (transport != "udp") close_fd(fd2);
    p.log_handle = m_id;
    p.stream_name = m_ident.stream_name;
    p.device_id = m_ident.device_id;
    p.channel_index = m_ident.channel_index;
    p.stream_id = m_ident.stream_id;
    p.session_id = m_ident.session_id;
    p.play_mode = m_ident.play_mode;
    p.talk = m_talk;
    p.check_info = m_check_info;
    p.port = m_port;
    // The manager, not the reporting helper, is named as owner, since it holds all the helpers and
    // deletes them in its destructor.
    p.owner = this;
    p.cache = cache.empty() ? nullptr : cache.data();
    p.cache_len = (int)cache.size();
    p.cache_type = cache_type;
    // Counted before the connection is made and not taken back if that fails, so a later report
    // cannot start a second attempt.
    m_made++;
    make_device_conn(p, m_server, m_worker, m_id);
}

}  // namespace psgate
