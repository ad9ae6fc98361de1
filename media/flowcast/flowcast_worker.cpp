#include "flowcast_worker.h"

#include <algorithm>

#include "flowcast_source.h"

FlowcastWorker::FlowcastWorker(int log_handle, bool flow_stat, SourceCreator source_creator,
                               const TolmWorkerPolicy &policy)
    : TolmWorker(log_handle, flow_stat, std::move(source_creator), policy)
{
}

TolmWorkerPolicy FlowcastWorker::flowcast_policy()
{
    TolmWorkerPolicy policy;
    policy.busy_wait_ms = 5;
    policy.send_pass_ms = FLOWCAST_SEND_PASS_MS;
    policy.events_every_conns = FLOWCAST_EVENTS_EVERY_CONNS;
    policy.check_pass_ms = TOLM_SOURCE_SWEEP_MS;
    policy.source_idle_ms = 0;
    return policy;
}

FlowcastWorker::~FlowcastWorker()
{
    // The base deletes the hubs after this object's members are gone: they
    // must not reach back into it then.
    stop();
    for (FlowcastSource *s : m_sources) s->detach_worker();
    m_sources.clear();
}

void FlowcastWorker::add_source(FlowcastSource *source)
{
    if (source != nullptr && std::find(m_sources.begin(), m_sources.end(), source) == m_sources.end())
        m_sources.push_back(source);
}

void FlowcastWorker::remove_source(FlowcastSource *source)
{
    auto it = std::find(m_sources.begin(), m_sources.end(), source);
    if (it != m_sources.end()) m_sources.erase(it);
}

void FlowcastWorker::flush_sources()
{
    // A flush may close players but never makes or deletes a hub.
    for (size_t i = 0; i < m_sources.size(); ++i) m_sources[i]->flush_pending();
}

void FlowcastWorker::close_sources()
{
    for (size_t i = 0; i < m_sources.size(); ++i) m_sources[i]->close_pending();
}

void FlowcastWorker::on_send_pass_conn(SocketConnection *conn)
{
    // A virtual call, not a cast per connection and pass: players take their
    // hub's runs, other connections have nothing to take.
    if (conn != nullptr) conn->on_send_pass_turn();
}
