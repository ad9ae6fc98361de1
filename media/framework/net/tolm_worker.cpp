#include "net/tolm_worker.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/tolm_log.h"
#include "config/tolm_config.h"
#include "net/epoll_engine.h"
#include "net/socket_utils.h"

TolmWorker::TolmWorker(int log_handle, bool flow_stat, SourceCreator source_creator, const TolmWorkerPolicy &policy)
    : m_policy(policy),
      m_log_handle(log_handle),
      m_flow_stat(flow_stat),
      m_http_client(log_handle),
      m_source_creator(std::move(source_creator)),
      m_read_area(TOLM_WORKER_READ_BUF_SIZE)
{
    for (auto &c : m_type_counts) c.store(0);
    m_current_ms.store(get_system_ms());
}

TolmWorker::~TolmWorker()
{
    stop();
    destroy_conns();
    destroy_sources();
    delete m_engine;
    m_engine = nullptr;
}

void TolmWorker::destroy_conns()
{
    // Not yet started connections, then the live ones, then the closed ones
    // that were kept.
    for (SocketConnection *c : m_new_conns) c->destroy();
    m_new_conns.clear();
    for (SocketConnection *c : m_bad_conns) c->destroy();
    m_bad_conns.clear();
    m_busy.clear();
    for (SocketConnection *c : m_conns) c->destroy();
    m_conns.clear();
    m_busy.clear();
    for (SocketConnection *c : m_delayed) c->destroy();
    m_delayed.clear();
    m_refs.clear();
}

void TolmWorker::destroy_sources()
{
    for (auto &kv : m_streams) delete kv.second;
    m_streams.clear();
    m_idle_since.clear();
}

TolmConfig &TolmWorker::config() const { return m_config ? *m_config : tolm_unconfigured(); }

int TolmWorker::init()
{
    if (!m_read_area.data()) return m_policy.init_error;
    m_engine = new (std::nothrow) EpollEngine(m_log_handle);
    // Other threads queueing work end the loop's sleep.
    if (!m_engine || m_engine->epoll_engine_create(TOLM_ENGINE_CAPACITY) != 0 || m_engine->enable_wakeup() != 0) {
        delete m_engine;
        m_engine = nullptr;
        return m_policy.init_error;
    }
    if (on_init() != 0) return m_policy.init_error;
    m_http_client.init(config());
    m_current_ms.store(get_system_ms());
    // The thread starts last, once everything it touches exists.
    m_running.store(true);
    if (!m_thread.create(&TolmWorker::tolm_run, this)) {
        m_running.store(false);
        return m_policy.init_error;
    }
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
    if (m_engine) m_engine->wakeup();
    m_thread.release();
    m_running.store(false);
}

void TolmWorker::start_new_conns()
{
    std::list<SocketConnection *> conns;
    {
        TolmAutoLock lock(m_queue_lock);
        conns.swap(m_new_conns);
    }
    for (SocketConnection *conn : conns) {
        // The server thread may still be finishing the read that handed the
        // connection over; its lock is held for the whole read.
        TolmAutoLock conn_lock(conn->get_lock());
        conn->m_worker_state = SocketConnection::WORKER_STARTED;
        conn->start(this);
        // Whatever its start did, the worker owns it from here on, and its
        // send pass disposes of it once its socket is gone.
        add_conn(conn);
        if (conn->get_fd() >= 0) {
            m_engine->epoll_add_conn(conn);
            m_engine->epoll_unmonitor_write(conn);
        }
        TOLM_LOG_INFO(m_log_handle, "epoll add conn ok. fd %d", conn->get_fd());
    }
}

void TolmWorker::start_bad_conns()
{
    std::list<SocketConnection *> conns;
    {
        TolmAutoLock lock(m_queue_lock);
        conns.swap(m_bad_conns);
    }
    for (SocketConnection *conn : conns) {
        conn->m_worker_state = SocketConnection::WORKER_STARTED;
        conn->start(this);
        add_conn(conn);
        TOLM_LOG_INFO(m_log_handle, "epoll add bad conn ok. fd %d", conn->get_fd());
    }
}

bool TolmWorker::serving() const { return !m_conns.empty() || !m_pending_http.empty() || has_pending_work(); }

int TolmWorker::next_wait_ms(uint64_t now, uint64_t last_send, bool *bounded) const
{
    uint64_t wait = TOLM_IDLE_WAIT_MS;
    const bool busy_pace = serving();
    if (bounded) *bounded = busy_pace;
    if (busy_pace) {
        // Writes, time-outs and keep-alives are served by the send pass.
        uint64_t due = last_send + m_policy.send_pass_ms + 1;
        uint64_t left = due > now ? due - now : 0;
        if (left < wait) wait = left;
        const uint64_t busy = m_policy.busy_wait_ms > 0 ? (uint64_t)m_policy.busy_wait_ms : 0;
        if (wait > busy) wait = busy;
    }
    // The housekeeping pass is due whatever the worker holds.
    uint64_t due = m_last_check_ms + m_policy.check_pass_ms + 1;
    uint64_t left = due > now ? due - now : 0;
    if (left < wait) wait = left;
    return (int)wait;
}

void TolmWorker::log_conn_count(uint64_t now)
{
    if (now - m_last_count_log_ms <= 5000) return;
    m_last_count_log_ms = now;
    int n = get_conn_count();
    if (n == m_logged_conn_count) {
        TOLM_LOG_DEBUG(m_log_handle, "TolmWorker(%p) has conn(%d)", (void *)this, n);
        return;
    }
    m_logged_conn_count = n;
    TOLM_LOG_INFO(m_log_handle, "TolmWorker(%p) has conn(%d)", (void *)this, n);
}

int TolmWorker::tolm_work_thread()
{
    TOLM_LOG_INFO(m_log_handle, "tolm_run thread id:%lu", (unsigned long)TolmThread::get_tid());
    uint64_t now = get_system_ms();
    m_current_ms.store(now);
    uint64_t last_send = now;
    m_last_count_log_ms = now;
    m_last_check_ms = now;
    for (;;) {
        if (m_stop.load()) return 0;
        start_new_conns();
        m_loop_passes.fetch_add(1, std::memory_order_relaxed);
        if (m_policy.busy_pause_ms > 0 && serving()) TolmThread::thread_sleep(m_policy.busy_pause_ms);
        // Connections and requests out keep the busy pace whatever posters
        // queue; without them the flag is down before the variant's pending
        // work is read.
        if (m_conns.empty() && m_pending_http.empty()) m_wait_bounded.store(false);
        bool bounded = false;
        const int wait = next_wait_ms(get_system_ms(), last_send, &bounded);
        if (bounded) m_wait_bounded.store(true);
        int ret = m_engine->epoll_wait_with_timeout(wait);
        if (ret < 0) {
            TOLM_LOG_ERROR(m_log_handle, "epoll wait with timeout error. ret %d", ret);
            return ret;
        }
        now = get_system_ms();
        m_current_ms.store(now);
        if (m_policy.answers_every_pass) deliver_http_answers();
        on_loop_pass(now);
        if (now - last_send > m_policy.send_pass_ms) {
            do_send();
            last_send = now;
        }
        if (now - m_last_check_ms > m_policy.check_pass_ms) {
            run_check_pass();
            m_last_check_ms = now;
        }
        start_bad_conns();
        log_conn_count(now);
    }
}

void TolmWorker::add_new_conn(SocketConnection *conn)
{
    if (!conn) return;
    {
        TolmAutoLock lock(m_queue_lock);
        conn->m_worker_state = SocketConnection::WORKER_QUEUED;
        m_new_conns.push_back(conn);
    }
    if (m_engine) m_engine->wakeup();
}

void TolmWorker::add_bad_conn(SocketConnection *conn)
{
    if (!conn) return;
    {
        TolmAutoLock lock(m_queue_lock);
        conn->m_worker_state = SocketConnection::WORKER_QUEUED;
        m_bad_conns.push_back(conn);
    }
    if (m_engine) m_engine->wakeup();
}

bool TolmWorker::wake_unless_passing_soon()
{
    if (m_wait_bounded.load()) return false;
    if (m_engine) m_engine->wakeup();
    return true;
}

void TolmWorker::add_disconnect_events(const std::list<_DisconnectChannelInfo> &events)
{
    {
        TolmAutoLock lock(m_event_lock);
        for (const auto &e : events) m_disconnect_events.push_back(e);
    }
    if (m_engine) m_engine->wakeup();
}

int TolmWorker::add_conn(SocketConnection *conn)
{
    if (!conn) return -1;
    // Still in a queue of this worker (e.g. a device side that its own
    // connect callback registers early): the worker enters it when it
    // starts it, so that the send pass can never delete it before.
    if (conn->m_worker_state == SocketConnection::WORKER_QUEUED) return 0;
    if (!m_conns.insert(conn).second) return 0;
    if (m_policy.send_pass_skips_quiet) list_busy(conn);
    m_conn_count.fetch_add(1);
    int t = conn->get_conn_type();
    if (t >= 0 && t < CONN_TYPE_SLOTS) m_type_counts[t].fetch_add(1);
    return 0;
}

SocketConnection *TolmWorker::find_conn(uint64_t conn_id) const
{
    for (SocketConnection *c : m_conns)
        if (c->get_conn_id() == conn_id) return c;
    return nullptr;
}

int TolmWorker::get_conn_count_by_type(int type) const
{
    if (type < 0 || type >= CONN_TYPE_SLOTS) return 0;
    return m_type_counts[type].load();
}

WorkerStream *TolmWorker::find_stream(const std::string &play_mode, const std::string &stream_name)
{
    auto it = m_streams.find(stream_name);
    if (it != m_streams.end()) return it->second;
    WorkerStream *s = m_source_creator ? m_source_creator(play_mode, stream_name, this) : nullptr;
    if (!s) return nullptr;
    m_streams[stream_name] = s;
    return s;
}

WorkerStream *TolmWorker::find_existing_stream(const std::string &stream_name) const
{
    auto it = m_streams.find(stream_name);
    return it == m_streams.end() ? nullptr : it->second;
}

void TolmWorker::for_each_stream(const std::function<void(WorkerStream *)> &fn) const
{
    for (const auto &kv : m_streams) fn(kv.second);
}

char *TolmWorker::get_comm_read_buf(int *size)
{
    char *area = m_read_area.data();
    if (size) *size = area ? TOLM_READ_AREA_SIZE : 0;
    return area ? area + TOLM_WORKER_READ_OFFSET : nullptr;
}

void TolmWorker::process_disconnect_event(TolmConnection *conn, const std::list<_DisconnectChannelInfo> &events)
{
    if (!conn || conn->get_role() == TOLM_ROLE_DEV) return;
    for (const auto &e : events) {
        TOLM_LOG_INFO(m_log_handle, "process_disconnect_event %s:%s %s", e.device_id.c_str(), e.channel_id.c_str(),
                      e.user_id.c_str());
        TOLM_LOG_INFO(m_log_handle, "process_disconnect_event conn %s:%s %s", conn->identity().device_id.c_str(),
                      conn->identity().channel_id.c_str(), conn->identity().user_id.c_str());
        if (e.user_id == conn->identity().user_id) {
            if (conn->get_fd() >= 0) conn->conn_close();
            break;
        }
    }
}

void TolmWorker::submit_http_request(HttpClientMsg *msg)
{
    if (!msg) return;
    if (m_policy.keep_closed_while_referenced && msg->m_conn_id != 0) m_pending_http[msg->m_conn_id]++;
    m_http_client.add_new_msg(msg);
}

void TolmWorker::retain(SocketConnection *conn)
{
    if (conn) m_refs[conn]++;
}

void TolmWorker::release(SocketConnection *conn)
{
    auto it = m_refs.find(conn);
    if (it == m_refs.end()) return;
    if (--it->second <= 0) m_refs.erase(it);
}

int TolmWorker::ref_count(SocketConnection *conn) const
{
    auto it = m_refs.find(conn);
    int n = it == m_refs.end() ? 0 : it->second;
    auto p = m_pending_http.find(conn ? conn->get_conn_id() : 0);
    return n + (p == m_pending_http.end() ? 0 : p->second);
}

bool TolmWorker::is_delayed(SocketConnection *conn) const
{
    return std::find(m_delayed.begin(), m_delayed.end(), conn) != m_delayed.end();
}

void TolmWorker::deliver_http_answers()
{
    std::list<HttpClientResp *> resps;
    m_http_client.get_resp_msgs(resps);
    if (resps.empty()) return;
    // Answers are rare beside the media: the index is made for this pass.
    // Only stream connections queue requests.
    std::unordered_map<uint64_t, TolmConnection *> by_id;
    by_id.reserve(m_conns.size());
    for (SocketConnection *c : m_conns)
        if (auto *t = dynamic_cast<TolmConnection *>(c)) by_id[t->get_conn_id()] = t;
    for (HttpClientResp *resp : resps) {
        const uint64_t id = resp->m_conn_id;
        auto pending = id != 0 ? m_pending_http.find(id) : m_pending_http.end();
        if (pending != m_pending_http.end() && --pending->second <= 0) m_pending_http.erase(pending);
        // By id only: the connection the answer was meant for may be gone,
        // and another one may live at its address by now.
        TolmConnection *conn = nullptr;
        if (id != 0) {
            auto it = by_id.find(id);
            if (it != by_id.end()) conn = it->second;
        } else if (resp->m_conn && m_conns.count(resp->m_conn)) {
            // A requester that did not name its id: matched by address and
            // link key as before (queue requests through
            // TolmConnection::queue_http_request to be matched by id).
            conn = resp->m_conn;
        }
        if (conn && resp->m_link_key == conn->identity().link_key) {
            TOLM_LOG_INFO(m_log_handle, "http client resp, fd:%d", conn->get_fd());
            conn->process_http_client_resp(resp);
        } else if (!conn && id != 0 && m_policy.keep_closed_while_referenced) {
            // A closed session still learns the answer to its last request
            // (a stop, say); a closed device side does not.
            for (SocketConnection *s : m_delayed) {
                if (s->get_conn_id() != id) continue;
                auto *d = dynamic_cast<TolmConnection *>(s);
                if (d && d->get_role() != TOLM_ROLE_DEV && d->identity().link_key == resp->m_link_key) {
                    TOLM_LOG_INFO(m_log_handle, "process_delay_destroy_conn_http http client resp, fd:%d", d->get_fd());
                    d->process_http_client_resp(resp);
                }
                break;
            }
        } else {
            TOLM_LOG_DEBUG(m_log_handle, "http client resp for a connection that is gone, id:%llu",
                           (unsigned long long)id);
        }
        delete resp;
    }
}

void TolmWorker::retire_conn(SocketConnection *conn)
{
    if (m_flow_stat) conn->report_usage(true);
    TOLM_LOG_INFO(m_log_handle, "epoll wait send error. conn::fd %d", conn->get_fd());
    int t = conn->get_conn_type();
    if (t >= 0 && t < CONN_TYPE_SLOTS) m_type_counts[t].fetch_sub(1);
    m_conn_count.fetch_sub(1);
    if (m_policy.keep_closed_while_referenced) {
        m_delayed.push_back(conn);
        return;
    }
    conn->destroy();
}

void TolmWorker::destroy_delayed_conns()
{
    for (auto it = m_delayed.begin(); it != m_delayed.end();) {
        SocketConnection *conn = *it;
        if (ref_count(conn) > 0) {
            ++it;
            continue;
        }
        it = m_delayed.erase(it);
        m_refs.erase(conn);
        conn->destroy();
    }
}

void TolmWorker::run_check_pass()
{
    sweep_idle_sources();
    destroy_delayed_conns();
    on_check_pass();
}

void TolmWorker::do_send()
{
    if (!m_policy.answers_every_pass) deliver_http_answers();
    std::list<_DisconnectChannelInfo> events;
    {
        TolmAutoLock lock(m_event_lock);
        events.swap(m_disconnect_events);
    }
    on_send_pass_begin();
    if (m_policy.send_pass_skips_quiet) {
        const uint64_t now = get_current_ms();
        if (events.empty() && !m_flow_stat && now < m_next_walk_ms) {
            if (m_policy.visit_due_alone) list_due(now);
            visit_busy();
            on_send_pass_end();
            return;
        }
        // Every connection is visited below and sorted again; until its
        // visit none counts as quiet (a wake-up must not enter it twice).
        m_busy.clear();
        for (SocketConnection *conn : m_conns) conn->m_pass_state = 0;
        m_next_walk_ms = now + m_policy.quiet_walk_ms;
        // Each one is due again as the walk leaves it.
        m_due = {};
    }
    uint64_t queued_bytes = 0;
    uint64_t queued_messages = 0;
    const uint32_t every = m_policy.send_pass_skips_quiet ? 0 : m_policy.events_every_conns;
    uint32_t served = 0;
    for (auto it = m_conns.begin(); it != m_conns.end();) {
        // Between two connections nothing of either is in use: connections
        // started here enter the set (an insert leaves `it` valid) and are
        // served by this pass or the next; one closed by an event is retired
        // when the pass reaches it, as always.
        if (every > 0 && ++served % every == 0) serve_events_in_pass();
        SocketConnection *conn = *it;
        if (conn->m_worker_state == SocketConnection::WORKER_QUEUED) {
            // Entered early but still waiting for its start: not yet served,
            // and never deleted before the worker started it.
            ++it;
            continue;
        }
        if (m_flow_stat) conn->report_usage(false);
        if (!events.empty()) process_disconnect_event(dynamic_cast<TolmConnection *>(conn), events);
        on_send_pass_conn(conn);
        if (conn->send_timer() == 0) {
            queued_bytes += conn->get_queued_bytes();
            queued_messages += conn->get_send_queue_size();
            if (m_policy.send_pass_skips_quiet) note_visited(conn);
            ++it;
            continue;
        }
        // Finished: it leaves the set here and nowhere else.
        it = m_conns.erase(it);
        unlist(conn);
        retire_conn(conn);
    }
    m_queued_bytes.store(queued_bytes, std::memory_order_relaxed);
    m_queued_messages.store(queued_messages, std::memory_order_relaxed);
    on_send_pass_end();
}

void TolmWorker::list_busy(SocketConnection *conn)
{
    if (conn->m_pass_state == 1) return;
    conn->m_pass_state = 1;
    m_busy.push_back(conn);
}

void TolmWorker::unlist(SocketConnection *conn)
{
    if (conn->m_pass_state == 1) m_busy.erase(std::remove(m_busy.begin(), m_busy.end(), conn), m_busy.end());
    conn->m_pass_state = 0;
}

void TolmWorker::note_visited(SocketConnection *conn)
{
    // Listed meanwhile (entered during this pass): the next pass sees it.
    if (conn->m_pass_state == 1) return;
    if (!conn->is_quiet()) {
        list_busy(conn);
        return;
    }
    conn->m_pass_state = 2;
    // Its time-outs are checked by the first pass after they can pass, as
    // when every pass visits it.
    const uint64_t due = conn->visit_due_ms();
    if (m_policy.visit_due_alone) {
        if (due < m_next_walk_ms) m_due.push(DueVisit{due, conn, ++conn->m_quiet_stamp});
        return;
    }
    if (due < m_next_walk_ms) m_next_walk_ms = due;
}

void TolmWorker::list_due(uint64_t now)
{
    while (!m_due.empty() && m_due.top().due_ms <= now) {
        const DueVisit d = m_due.top();
        m_due.pop();
        // A connection retired since is not touched (its address may be a
        // new one's: that one is then visited once more than it needs).
        if (m_conns.count(d.conn) == 0) continue;
        if (d.conn->m_pass_state == 2 && d.conn->m_quiet_stamp == d.stamp) list_busy(d.conn);
    }
}

void TolmWorker::visit_busy()
{
    std::vector<SocketConnection *> busy;
    busy.swap(m_busy);
    // Quiet connections hold nothing queued.
    uint64_t queued_bytes = 0;
    uint64_t queued_messages = 0;
    for (SocketConnection *conn : busy) {
        conn->m_pass_state = 0;
        if (conn->m_worker_state == SocketConnection::WORKER_QUEUED) {
            list_busy(conn);
            continue;
        }
        on_send_pass_conn(conn);
        if (conn->send_timer() == 0) {
            queued_bytes += conn->get_queued_bytes();
            queued_messages += conn->get_send_queue_size();
            note_visited(conn);
            continue;
        }
        m_conns.erase(conn);
        unlist(conn);
        retire_conn(conn);
    }
    m_queued_bytes.store(queued_bytes, std::memory_order_relaxed);
    m_queued_messages.store(queued_messages, std::memory_order_relaxed);
}

void TolmWorker::wake_for_send_pass(SocketConnection *conn)
{
    if (conn == nullptr || conn->m_pass_state != 2) return;
    list_busy(conn);
}

void TolmWorker::serve_events_in_pass()
{
    if (m_engine == nullptr) return;
    start_new_conns();
    if (m_engine->epoll_wait_with_timeout(0) > 0) m_current_ms.store(get_system_ms());
    on_pass_events_served();
}

void TolmWorker::sweep_idle_sources()
{
    uint64_t now = get_current_ms();
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        WorkerStream *s = it->second;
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
        if (now - idle->second <= m_policy.source_idle_ms) {
            ++it;
            continue;
        }
        // Closed connections that still point at the hub are gone by now:
        // they left it when their socket closed.
        TOLM_LOG_INFO(m_log_handle, "remove idle source, stream:%s", s->stream_name_log_form().c_str());
        m_idle_since.erase(idle);
        delete s;
        it = m_streams.erase(it);
    }
}
