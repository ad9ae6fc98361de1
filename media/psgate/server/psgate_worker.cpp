#include "psgate_worker.h"

#include <algorithm>
#include <new>

#include "base/tolm_log.h"
#include "net/epoll_engine.h"
#include "net/socket_utils.h"
#include "net/http_client.h"
#include "psgate_config.h"
#include "stream/source.h"
#include "tolm_connector.h"
#include "udp_recv_manager.h"

PsgateWorker::PsgateWorker(int log_handle) : TolmWorker(log_handle, false)
{
    m_check_ssrc = get_psgate_config()->get_duv_check_ssrc();
}

PsgateWorker::~PsgateWorker()
{
    // The thread first: nothing below may be touched by it any more.
    stop();
    for (auto &kv : m_connectors) {
        if (m_engine) m_engine->epoll_del_conn(kv.first);
        delete kv.first;
    }
    m_connectors.clear();
    for (TolmConnection *c : m_delayed) c->destroy();
    m_delayed.clear();
    for (UdpRecvManager *m : m_udp_recvers) delete m;
    m_udp_recvers.clear();
    for (UdpRecvManager *m : m_retiring_udp_recvers) delete m;
    m_retiring_udp_recvers.clear();
}

UdpRecvManager *PsgateWorker::new_udp_recver()
{
    UdpRecvManager *m = new (std::nothrow) UdpRecvManager(m_log_handle, m_check_ssrc);
    if (!m) return nullptr;
    // A manager whose thread did not start refuses registrations; the stream
    // that is given it then fails its start.
    m->Init();
    return m;
}

int PsgateWorker::init()
{
    if (!m_read_buf) return 1003;
    m_engine = new (std::nothrow) EpollEngine(m_log_handle);
    // Other threads queueing work end an idle loop's wait.
    if (!m_engine || m_engine->epoll_engine_create(TOLM_ENGINE_CAPACITY) != 0 || m_engine->enable_wakeup() != 0) {
        delete m_engine;
        m_engine = nullptr;
        return 1003;
    }
    // Requests to unitdesk (or the IDC agent relaying them) go over TLS when
    // unitdesk is named with "https", with or without a client certificate.
    if (get_psgate_config()->get_elb_schema() == "https") m_http_client.set_force_tls(true);
    m_http_client.init();
    if (m_udp_recvers.empty()) {
        UdpRecvManager *m = new_udp_recver();
        if (m) m_udp_recvers.push_back(m);
    }
    m_udp_recver_dispatch_mode = 0;
    m_current_ms.store(get_system_ms());
    // The thread starts last, once everything it touches exists.
    m_running.store(true);
    if (!m_thread.create(&TolmWorker::tolm_run, this)) {
        m_running.store(false);
        return 1003;
    }
    return 0;
}

int PsgateWorker::tolm_work_thread()
{
    TOLM_LOG_INFO(m_log_handle, "tolm_run thread id:%lu", (unsigned long)TolmThread::get_tid());
    uint64_t now = get_system_ms();
    m_current_ms.store(now);
    uint64_t last_send = now;
    uint64_t last_check = now;
    while (!m_stop.load()) {
        start_new_conns();
        m_loop_passes.fetch_add(1, std::memory_order_relaxed);
        int wait = PSGATE_WORKER_WAIT_MS;
        if (serving()) {
            TolmThread::thread_sleep(PSGATE_WORKER_SLEEP_MS);
        } else {
            uint64_t t = get_system_ms();
            uint64_t due = last_check + m_check_pass_ms + 1;
            uint64_t left = due > t ? due - t : 0;
            wait = left < (uint64_t)PSGATE_WORKER_IDLE_WAIT_MS ? (int)left : PSGATE_WORKER_IDLE_WAIT_MS;
        }
        int ret = m_engine->epoll_wait_with_timeout(wait);
        if (ret < 0) {
            TOLM_LOG_ERROR(m_log_handle, "epoll wait with timeout error. ret %d", ret);
            return ret;
        }
        now = get_system_ms();
        m_current_ms.store(now);
        deliver_http_responses();
        check_connectors();
        if (now - last_send > PSGATE_SEND_PASS_MS) {
            run_send_pass();
            last_send = now;
        }
        if (now - last_check > m_check_pass_ms) {
            run_check_pass();
            last_check = now;
        }
        // Every 5 s; at INFO only when the count changed.
        log_conn_count(now);
    }
    return 0;
}

// Work queued by other threads wakes the engine (add_new_conn), so only
// what this thread itself serves counts here.
bool PsgateWorker::serving() const
{
    return !m_conns.empty() || !m_connectors.empty() || !m_pending_http.empty();
}

void PsgateWorker::run_check_pass()
{
    sweep_streams();
    destroy_delayed_conns();
    check_udp_recv_worker();
}

void PsgateWorker::close_to_delayed(TolmConnection *conn)
{
    TOLM_LOG_INFO(m_log_handle, "epoll wait send error. conn::fd %d", conn->get_fd());
    int t = conn->get_conn_type();
    if (t >= 0 && t < CONN_TYPE_SLOTS) m_type_counts[t].fetch_sub(1);
    m_conn_count.fetch_sub(1);
    m_delayed.push_back(conn);
}

void PsgateWorker::run_send_pass()
{
    for (auto it = m_conns.begin(); it != m_conns.end();) {
        TolmConnection *conn = *it;
        if (conn->send_timer() == 0) {
            ++it;
            continue;
        }
        it = m_conns.erase(it);
        close_to_delayed(conn);
    }
}

bool PsgateWorker::is_delayed(TolmConnection *conn) const
{
    return std::find(m_delayed.begin(), m_delayed.end(), conn) != m_delayed.end();
}

void PsgateWorker::deliver_http_responses()
{
    std::list<HttpClientResp *> resps;
    m_http_client.get_resp_msgs(resps);
    for (HttpClientResp *resp : resps) {
        const uint64_t id = resp->m_conn_id;
        auto pending = m_pending_http.find(id);
        if (pending != m_pending_http.end() && --pending->second <= 0) m_pending_http.erase(pending);
        // By id only: the connection the answer was meant for may be gone,
        // and another one may live at its address by now.
        TolmConnection *conn = id != 0 ? find_conn(id) : nullptr;
        if (conn && conn->get_link_key() == resp->m_link_key) {
            conn->process_http_client_resp(resp);
        } else if (!conn && id != 0) {
            for (TolmConnection *d : m_delayed) {
                if (d->get_conn_id() != id) continue;
                if (d->get_role() != TOLM_ROLE_DEV && d->get_link_key() == resp->m_link_key) {
                    TOLM_LOG_INFO(m_log_handle, "process_delay_destroy_conn_http http client resp, fd:%d", d->get_fd());
                    d->process_http_client_resp(resp);
                }
                break;
            }
        }
        delete resp;
    }
}

void PsgateWorker::submit_http_request(HttpClientMsg *msg)
{
    if (!msg) return;
    if (msg->m_conn_id != 0) m_pending_http[msg->m_conn_id]++;
    m_http_client.add_new_msg(msg);
}

void PsgateWorker::retain(TolmConnection *conn)
{
    if (conn) m_refs[conn]++;
}

void PsgateWorker::release(TolmConnection *conn)
{
    auto it = m_refs.find(conn);
    if (it == m_refs.end()) return;
    if (--it->second <= 0) m_refs.erase(it);
}

int PsgateWorker::ref_count(TolmConnection *conn) const
{
    auto it = m_refs.find(conn);
    int n = it == m_refs.end() ? 0 : it->second;
    auto p = m_pending_http.find(conn ? conn->get_conn_id() : 0);
    return n + (p == m_pending_http.end() ? 0 : p->second);
}

void PsgateWorker::destroy_delayed_conns()
{
    for (auto it = m_delayed.begin(); it != m_delayed.end();) {
        TolmConnection *conn = *it;
        if (ref_count(conn) > 0) {
            ++it;
            continue;
        }
        it = m_delayed.erase(it);
        conn->destroy();
    }
}

void PsgateWorker::add_connector_event(ConnConnectorBase *connector)
{
    if (connector) m_connectors[connector] = connector;
}

void PsgateWorker::del_connector_event(ConnConnectorBase *connector) { m_connectors.erase(connector); }

void PsgateWorker::check_connectors()
{
    if (m_connectors.empty()) return;
    int64_t now = (int64_t)get_current_ms();
    // A failing connector reports to its helper, which may remove or add
    // connectors: walk a copy.
    std::vector<ConnConnectorBase *> due;
    for (auto &kv : m_connectors)
        if (kv.first->checkout_connector_timeout(now)) due.push_back(kv.first);
    for (ConnConnectorBase *c : due) {
        auto it = m_connectors.find(c);
        if (it == m_connectors.end()) continue;
        m_connectors.erase(it);
        c->on_event_poll(TOLM_EPOLL_ERROR, c);
    }
}

void PsgateWorker::sweep_streams() { sweep_idle_sources(); }

int PsgateWorker::choose_udp_recver(const std::vector<int> &weights, int &mode, bool &create)
{
    int n = (int)weights.size();
    int total = 0, first = -1, least = -1, min = 999999;
    for (int i = 0; i < n; ++i) {
        total += weights[i];
        if (first < 0 && weights[i] <= PSGATE_UDP_RECVER_ROOM) first = i;
        if (weights[i] < min) {
            min = weights[i];
            least = i;
        }
    }
    int choice;
    if (n <= 1 || total / n > 3) {
        mode = 0;
        choice = least;
    } else {
        mode = 1;
        choice = first;
    }
    create = n < PSGATE_MAX_UDP_RECVERS && (first < 0 || min > PSGATE_UDP_RECVER_ROOM);
    if (create) {
        mode = 0;
        return n;  // the index the new manager gets
    }
    if (choice < 0) choice = least;
    return choice;
}

UdpRecvManager *PsgateWorker::get_udp_recver(const std::string &)
{
    std::vector<UdpRecvManager *> usable;
    std::vector<int> weights;
    for (UdpRecvManager *m : m_udp_recvers) {
        if (m->GetStop()) continue;
        usable.push_back(m);
        weights.push_back(m->GetWeight());
    }
    bool create = false;
    int mode = 0;
    int idx = choose_udp_recver(weights, mode, create);
    m_udp_recver_dispatch_mode = mode;
    if (create) {
        UdpRecvManager *m = new_udp_recver();
        if (m) {
            m_udp_recvers.push_back(m);
            int total = 0, min = 999999;
            for (int w : weights) {
                total += w;
                min = std::min(min, w);
            }
            TOLM_LOG_INFO(m_log_handle,
                          "get_udp_recver,create new UdpRecvManager,active_udp_recver_size:%d,recver_idx:%d,"
                          "udpRecver:%p,total_weight:%d,min_weight:%d,m_udp_recver_dispatch_mode:%d",
                          (int)usable.size(), idx, (void *)m, total, min, m_udp_recver_dispatch_mode);
            return m;
        }
        // No new manager: fall back to the least loaded one.
        idx = -1;
        for (size_t i = 0; i < weights.size(); ++i)
            if (idx < 0 || weights[i] < weights[(size_t)idx]) idx = (int)i;
    }
    if (idx < 0 || idx >= (int)usable.size()) {
        TOLM_LOG_WARN(m_log_handle,
                      "get_udp_recver may be error,active_udp_recver_size:%d,recver_idx:%d,"
                      "m_udp_recver_dispatch_mode:%d",
                      (int)usable.size(), idx, m_udp_recver_dispatch_mode);
        return usable.empty() ? nullptr : usable.front();
    }
    return usable[(size_t)idx];
}

void PsgateWorker::check_udp_recv_worker()
{
    for (auto it = m_retiring_udp_recvers.begin(); it != m_retiring_udp_recvers.end();) {
        UdpRecvManager *m = *it;
        if (!m->IsThreadFinished()) {
            ++it;
            continue;
        }
        TOLM_LOG_INFO(m_log_handle, "check_udp_recv_worker,delete,udpRecver:%p,m_udp_recver_dispatch_mode:%d",
                      (void *)m, m_udp_recver_dispatch_mode);
        delete m;
        it = m_retiring_udp_recvers.erase(it);
    }
    if (m_udp_recvers.size() <= 1) {
        m_udp_recver_dispatch_mode = 0;
        return;
    }
    get_udp_recver();
    if (m_udp_recver_dispatch_mode == 1 && m_udp_recvers.size() > 1) {
        for (auto it = m_udp_recvers.begin(); it != m_udp_recvers.end(); ++it) {
            UdpRecvManager *m = *it;
            if (m->GetWeight() != 0 || m->GetStop()) continue;
            TOLM_LOG_INFO(m_log_handle, "check_udp_recv_worker,SetStop,udpRecver:%p,recver_size:%d,"
                          "m_udp_recver_dispatch_mode:%d",
                          (void *)m, (int)m_udp_recvers.size(), m_udp_recver_dispatch_mode);
            m->SetStop();
            m_retiring_udp_recvers.push_back(m);
            m_udp_recvers.erase(it);
            break;
        }
    }
    TOLM_LOG_INFO(m_log_handle, "check_udp_recv_worker,recver_size:%d,m_udp_recver_dispatch_mode:%d",
                  (int)m_udp_recvers.size(), m_udp_recver_dispatch_mode);
}
