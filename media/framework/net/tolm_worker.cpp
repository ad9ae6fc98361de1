#include "net/tolm_worker.h"

#include <cstdlib>
#include <new>

#include "base/tolm_log.h"
#include "net/epoll_engine.h"
#include "net/socket_utils.h"
#include "securec.h"
#include "stream/source.h"

TolmWorker::TolmWorker(int log_handle, bool flow_stat)
    : m_log_handle(log_handle), m_flow_stat(flow_stat), m_http_client(log_handle)
{
    for (auto &c : m_type_counts) c.store(0);
    m_read_buf = new (std::nothrow) char[TOLM_WORKER_READ_BUF_SIZE];
    if (m_read_buf) memset_s(m_read_buf, TOLM_WORKER_READ_BUF_SIZE, 0, TOLM_WORKER_READ_BUF_SIZE);
    m_current_ms.store(get_system_ms());
}

TolmWorker::~TolmWorker()
{
    stop();
    // Not yet started connections, then the live ones, then the hubs.
    for (TolmConnection *c : m_new_conns) c->destroy();
    m_new_conns.clear();
    for (TolmConnection *c : m_bad_conns) c->destroy();
    m_bad_conns.clear();
    for (TolmConnection *c : m_conns) c->destroy();
    m_conns.clear();
    for (auto &kv : m_streams) delete kv.second;
    m_streams.clear();
    delete m_engine;
    m_engine = nullptr;
    delete[] m_read_buf;
    m_read_buf = nullptr;
}

int TolmWorker::init()
{
    if (!m_read_buf) return -1;
    m_engine = new (std::nothrow) EpollEngine(m_log_handle);
    if (!m_engine || m_engine->epoll_engine_create(TOLM_ENGINE_CAPACITY) != 0) {
        delete m_engine;
        m_engine = nullptr;
        return -1;
    }
    m_current_ms.store(get_system_ms());
    m_running.store(true);
    if (!m_thread.create(&TolmWorker::tolm_run, this)) {
        m_running.store(false);
        return -1;
    }
    m_http_client.init();
    return 0;
}

void *TolmWorker::tolm_run(void *arg)
{
    TolmWorker *w = static_cast<TolmWorker *>(arg);
    w->tolm_work_thread();
    w->m_running.store(false);
    return nullptr;
}

void TolmWorker::stop()
{
    m_stop.store(true);
    m_thread.release();
    m_running.store(false);
}

void TolmWorker::start_new_conns()
{
    std::list<TolmConnection *> conns;
    {
        TolmAutoLock lock(m_queue_lock);
        conns.swap(m_new_conns);
    }
    for (TolmConnection *conn : conns) {
        // The server thread may still be finishing the read that handed the
        // connection over; its lock is held for the whole read.
        TolmAutoLock conn_lock(conn->get_lock());
        conn->start(this);
        if (conn->get_fd() >= 0) {
            m_engine->epoll_add_conn(conn);
            m_engine->epoll_unmonitor_write(conn);
        }
        TOLM_LOG_INFO(m_log_handle, "epoll add conn ok. fd %d", conn->get_fd());
    }
}

void TolmWorker::start_bad_conns()
{
    std::list<TolmConnection *> conns;
    {
        TolmAutoLock lock(m_queue_lock);
        conns.swap(m_bad_conns);
    }
    for (TolmConnection *conn : conns) {
        conn->start(this);
        TOLM_LOG_INFO(m_log_handle, "epoll add bad conn ok. fd %d", conn->get_fd());
    }
}

int TolmWorker::tolm_work_thread()
{
    TOLM_LOG_INFO(m_log_handle, "tolm_run thread id:%lu", (unsigned long)TolmThread::get_tid());
    uint64_t now = get_system_ms();
    m_current_ms.store(now);
    uint64_t last_send = now;
    uint64_t last_count_log = now;
    m_last_source_sweep_ms = now;
    for (;;) {
        if (m_stop.load()) return 0;
        start_new_conns();
        int ret = m_engine->epoll_wait_with_timeout(TOLM_LOOP_WAIT_MS);
        if (ret < 0) {
            TOLM_LOG_ERROR(m_log_handle, "epoll wait with timeout error. ret %d", ret);
            return ret;
        }
        now = get_system_ms();
        m_current_ms.store(now);
        if (now - last_send > m_send_pass_ms) {
            do_send();
            last_send = now;
        }
        start_bad_conns();
        if (now - last_count_log > 5000) {
            TOLM_LOG_INFO(m_log_handle, "TolmWorker(%p) has conn(%d)", (void *)this, get_conn_count());
            last_count_log = now;
        }
    }
}

void TolmWorker::add_new_conn(TolmConnection *conn)
{
    if (!conn) return;
    TolmAutoLock lock(m_queue_lock);
    m_new_conns.push_back(conn);
}

void TolmWorker::add_bad_conn(TolmConnection *conn)
{
    if (!conn) return;
    TolmAutoLock lock(m_queue_lock);
    m_bad_conns.push_back(conn);
}

void TolmWorker::add_disconnect_events(const std::list<_DisconnectChannelInfo> &events)
{
    TolmAutoLock lock(m_event_lock);
    for (const auto &e : events) m_disconnect_events.push_back(e);
}

int TolmWorker::add_conn(TolmConnection *conn)
{
    if (!conn) return -1;
    if (!m_conns.insert(conn).second) return 0;
    m_conn_count.fetch_add(1);
    int t = conn->get_conn_type();
    if (t >= 0 && t < CONN_TYPE_SLOTS) m_type_counts[t].fetch_add(1);
    return 0;
}

int TolmWorker::get_conn_count_by_type(int type) const
{
    if (type < 0 || type >= CONN_TYPE_SLOTS) return 0;
    return m_type_counts[type].load();
}

Source *TolmWorker::find(const std::string &play_mode, const std::string &stream_name)
{
    auto it = m_streams.find(stream_name);
    if (it != m_streams.end()) return it->second;
    Source *s = create_source(play_mode, stream_name, this);
    if (!s) return nullptr;
    m_streams[stream_name] = s;
    return s;
}

char *TolmWorker::get_comm_read_buf(int *size)
{
    if (size) *size = m_read_buf ? TOLM_READ_AREA_SIZE : 0;
    return m_read_buf ? m_read_buf + TOLM_WORKER_READ_OFFSET : nullptr;
}

void TolmWorker::process_disconnect_event(TolmConnection *conn, const std::list<_DisconnectChannelInfo> &events)
{
    if (!conn || conn->get_role() == TOLM_ROLE_DEV) return;
    for (const auto &e : events) {
        TOLM_LOG_INFO(m_log_handle, "process_disconnect_event %s:%s %s", e.device_id.c_str(), e.channel_id.c_str(),
                      e.user_id.c_str());
        TOLM_LOG_INFO(m_log_handle, "process_disconnect_event conn %s:%s %s", conn->get_device_id().c_str(),
                      conn->get_channel_id().c_str(), conn->get_user_id().c_str());
        if (e.user_id == conn->get_user_id()) {
            if (conn->get_fd() >= 0) conn->conn_close();
            break;
        }
    }
}

void TolmWorker::do_send()
{
    std::list<HttpClientResp *> resps;
    m_http_client.get_resp_msgs(resps);
    std::list<_DisconnectChannelInfo> events;
    {
        TolmAutoLock lock(m_event_lock);
        events.swap(m_disconnect_events);
    }
    on_send_pass_begin();
    for (auto it = m_conns.begin(); it != m_conns.end();) {
        TolmConnection *conn = *it;
        for (auto r = resps.begin(); r != resps.end();) {
            HttpClientResp *resp = *r;
            if (resp->m_conn == conn && resp->m_link_key == conn->get_link_key()) {
                TOLM_LOG_INFO(m_log_handle, "http client resp, fd:%d", conn->get_fd());
                conn->process_http_client_resp(resp);
                delete resp;
                r = resps.erase(r);
            } else {
                ++r;
            }
        }
        if (m_flow_stat && conn->counts_usage()) conn->update_collection_info(false);
        if (!events.empty()) process_disconnect_event(conn, events);
        on_send_pass_conn(conn);
        if (conn->send_timer() == 0) {
            ++it;
            continue;
        }
        if (m_flow_stat && conn->counts_usage()) conn->update_collection_info(true);
        TOLM_LOG_INFO(m_log_handle, "epoll wait send error. conn::fd %d", conn->get_fd());
        int t = conn->get_conn_type();
        if (t >= 0 && t < CONN_TYPE_SLOTS) m_type_counts[t].fetch_sub(1);
        m_conn_count.fetch_sub(1);
        it = m_conns.erase(it);
        conn->destroy();
    }
    for (HttpClientResp *r : resps) delete r;
    on_send_pass_end();
    sweep_idle_sources();
}

void TolmWorker::sweep_idle_sources()
{
    uint64_t now = get_current_ms();
    if (now - m_last_source_sweep_ms < m_source_sweep_ms) return;
    m_last_source_sweep_ms = now;
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        Source *s = it->second;
        if (!s->is_idle()) {
            m_idle_since.erase(it->first);
            ++it;
            continue;
        }
        auto idle = m_idle_since.find(it->first);
        if (idle == m_idle_since.end()) {
            m_idle_since[it->first] = now;
            ++it;
            continue;
        }
        if (now - idle->second <= m_source_idle_ms) {
            ++it;
            continue;
        }
        // Closed connections that still point at the hub are gone by now:
        // they are deleted in the send pass right after their socket closed.
        TOLM_LOG_INFO(m_log_handle, "remove idle source, stream:%s", it->first.c_str());
        m_idle_since.erase(idle);
        delete s;
        it = m_streams.erase(it);
    }
}
