/*
 * Drives psgate's duties on a worker thread through the TolmWorker hooks. Pending connectors sit
 * in a map until they are taken out or the loop pass finds them overdue and fails them. UDP
 * sockets are spread by weight: get_udp_recver collects the weights, choose_udp_recver picks an
 * index and a dispatch mode, and the check pass reads that mode to decide whether an idle receive
 * manager may go. Such a manager moves from the active to the retiring list and is deleted by a
 * later check pass. The datagram wake-up is built on first demand.
 */
#include "psgate_worker.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/tolm_log.h"
#include "net/epoll_engine.h"
#include "psgate_config.h"
#include "tolm_connector.h"
#include "udp_handoff.h"
#include "udp_recv_manager.h"

TolmWorkerPolicy psgate_worker_policy()
{
    TolmWorkerPolicy p;
    p.send_pass_ms = PSGATE_SEND_PASS_MS;
    p.busy_pause_ms = PSGATE_WORKER_SLEEP_MS;
    p.busy_wait_ms = PSGATE_WORKER_WAIT_MS;
    p.check_pass_ms = PSGATE_CHECK_PASS_MS;
    p.answers_every_pass = true;
    p.keep_closed_while_referenced = true;
    p.init_error = PSGATE_WORKER_INIT_ERROR;
    return p;
}

PsgateWorker::PsgateWorker(int log_handle, const PsgateConfig &config, SourceCreator source_creator)
    : TolmWorker(log_handle, false, std::move(source_creator), psgate_worker_policy()), m_psgate_config(config)
{
    // Read once here; new_udp_recver hands this copy to the managers it makes.
    m_check_ssrc = config.get_duv_check_ssrc();
}

PsgateWorker::~PsgateWorker()
{
    // The thread first: nothing below may be touched by it any more.
    stop();
    // del_connector_event only forgets a connector, so those still in the map here are the
    // worker's to delete, after epoll has let go of them.
    for (auto &kv : m_connectors) {
        if (get_engine()) get_engine()->epoll_del_conn(kv.first);
        delete kv.first;
    }
    m_connectors.clear();
    // The connections before the receive managers they were registered with.
    destroy_conns();
    for (UdpRecvManager *m : m_udp_recvers) delete m;
    m_udp_recvers.clear();
    for (UdpRecvManager *m : m_retiring_udp_recvers) delete m;
    m_retiring_udp_recvers.clear();
    // The engine was given a pointer to a member, so it must drop it before the members are
    // destroyed.
    if (m_udp_wake && get_engine()) get_engine()->epoll_del_conn(&m_udp_wake_entry);
}

UdpWakeGroup *PsgateWorker::udp_wake_group()
{
    // A failed set-up is final: later calls get nullptr at once, without another try or log line.
    if (m_udp_wake || m_udp_wake_failed) return m_udp_wake.get();
    std::unique_ptr<UdpWakeGroup> g(new (std::nothrow) UdpWakeGroup());
    EpollEngine *engine = get_engine();
    // Set before the entry goes to the engine, because get_conn_fd answers from it and would give
    // -1.
    m_udp_wake_entry.group = g.get();
    if (g == nullptr || g->fd() < 0 || engine == nullptr || engine->epoll_add_conn(&m_udp_wake_entry) != 0) {
        TOLM_LOG_ERROR(get_log_handle(), "PsgateWorker: the wake-up of the UDP receive threads cannot be set up.");
        // Leaving this branch frees the group through g, so the entry must not keep its address.
        m_udp_wake_entry.group = nullptr;
        m_udp_wake_failed = true;
        return nullptr;
    }
    m_udp_wake = std::move(g);
    return m_udp_wake.get();
}

void PsgateWorker::UdpWakeEntry::on_event_poll(uint32_t, IEpollHandler *)
{
    if (group != nullptr) group->RunReady();
}

int PsgateWorker::UdpWakeEntry::get_conn_fd() { return group != nullptr ? group->fd() : -1; }

UdpRecvManager *PsgateWorker::new_udp_recver()
{
    UdpRecvManager *m = new (std::nothrow) UdpRecvManager(get_log_handle(), m_check_ssrc);
    if (!m) return nullptr;
    // A manager whose thread did not start refuses registrations; the stream
    // that is given it then fails its start.
    m->Init();
    return m;
}

int PsgateWorker::on_init()
{
    // Requests to unitdesk (or the IDC agent relaying them) go over TLS when
    // unitdesk is named with "https", with or without a client certificate.
    if (m_psgate_config.get_elb_schema() == "https") get_http_client()->set_force_tls(true);
    // Managers added before init are kept. If none can be made here, get_udp_recver tries again
    // when it finds the list empty.
    if (m_udp_recvers.empty()) {
        UdpRecvManager *m = new_udp_recver();
        if (m) m_udp_recvers.push_back(m);
    }
    m_udp_recver_dispatch_mode = 0;
    return 0;
}

void PsgateWorker::on_loop_pass(uint64_t now) { check_connectors(now); }

void PsgateWorker::on_check_pass() { check_udp_recv_worker(); }

void PsgateWorker::add_connector_event(ConnConnectorBase *connector)
{
    if (connector) m_connectors[connector] = connector;
}

void PsgateWorker::del_connector_event(ConnConnectorBase *connector) { m_connectors.erase(connector); }

void PsgateWorker::check_connectors(uint64_t clock)
{
    if (m_connectors.empty()) return;
    const int64_t now = (int64_t)clock;
    // A failing connector reports to its helper, which may remove or add
    // connectors: walk a copy.
    std::vector<ConnConnectorBase *> due;
    for (auto &kv : m_connectors)
        if (kv.first->checkout_connector_timeout(now)) due.push_back(kv.first);
    for (ConnConnectorBase *c : due) {
        // An earlier failure in this loop may have removed this connector, so the pointer is
        // looked up before it is used.
        auto it = m_connectors.find(c);
        if (it == m_connectors.end()) continue;
        // Taken out before the error is reported, so it no longer counts as pending while its
        // helper reacts.
        m_connectors.erase(it);
        c->on_event_poll(TOLM_EPOLL_ERROR, c);
    }
}

// Under light load sockets are packed on the first manager with room, so later ones can drain;
// otherwise the least loaded one is taken. Weights {5,2} give 7/2 = 3, so mode 1 and index 0;
// {6,2} give 4, so mode 0 and index 1.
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
    // With {15,15} nobody has room, so a third manager is asked for and index 2 returned. An empty
    // list also ends here. At 16 managers the least loaded one takes the socket instead.
    create = n < PSGATE_MAX_UDP_RECVERS && (first < 0 || min > PSGATE_UDP_RECVER_ROOM);
    if (create) {
        mode = 0;
        return n;  // the index the new manager gets
    }
    if (choice < 0) choice = least;
    return choice;
}

// The chosen index counts the managers that are not stopping, so it applies to usable and not to
// m_udp_recvers. A new manager is returned directly.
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
            TOLM_LOG_INFO(get_log_handle(),
                          "get_udp_recver,create new UdpRecvManager,active_udp_recver_size:%d,recver_idx:%d,"
                          "udpRecver:%p,total_weight:%d,min_weight:%d,m_udp_recver_dispatch_mode:%d",
                          (int)usable.size(), idx, (void *)m, total, min, m_udp_recver_dispatch_mode);
            return m;
        }
        // No new manager: fall back to the least loaded one.
        idx = -1;
        // With no usable manager at all idx stays -1, and the check below returns nullptr.
        for (size_t i = 0; i < weights.size(); ++i)
            if (idx < 0 || weights[i] < weights[(size_t)idx]) idx = (int)i;
    }
    if (idx < 0 || idx >= (int)usable.size()) {
        TOLM_LOG_WARN(get_log_handle(),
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
        TOLM_LOG_INFO(get_log_handle(), "check_udp_recv_worker,delete,udpRecver:%p,m_udp_recver_dispatch_mode:%d",
                      (void *)m, m_udp_recver_dispatch_mode);
        delete m;
        it = m_retiring_udp_recvers.erase(it);
    }
    // The last active manager is not retired, whatever its weight.
    if (m_udp_recvers.size() <= 1) {
        m_udp_recver_dispatch_mode = 0;
        return;
    }
    // Called for the dispatch mode it stores; the manager it returns is not needed. It may add one
    // to the list.
    get_udp_recver();
    if (m_udp_recver_dispatch_mode == 1 && m_udp_recvers.size() > 1) {
        for (auto it = m_udp_recvers.begin(); it != m_udp_recvers.end(); ++it) {
            UdpRecvManager *m = *it;
            // Weights {4,0} give mode 1, and the second manager, having no sockets, is stopped.
            if (m->GetWeight() != 0 || m->GetStop()) continue;
            TOLM_LOG_INFO(get_log_handle(), "check_udp_recv_worker,SetStop,udpRecver:%p,recver_size:%d,"
                          "m_udp_recver_dispatch_mode:%d",
                          (void *)m, (int)m_udp_recvers.size(), m_udp_recver_dispatch_mode);
            m->SetStop();
            m_retiring_udp_recvers.push_back(m);
            m_udp_recvers.erase(it);
            // The erase has invalidated the iterator, so one manager at most retires per pass.
            break;
        }
    }
    TOLM_LOG_INFO(get_log_handle(), "check_udp_recv_worker,recver_size:%d,m_udp_recver_dispatch_mode:%d",
                  (int)m_udp_recvers.size(), m_udp_recver_dispatch_mode);
}
