#include "stream/tolm_upstream.h"

#include <new>

#include "net/tolm_worker.h"
#include "stream/source.h"
#include "stream/tolm_connection_zuq.h"

TolmUpstream::TolmUpstream(const UpstreamRequest &request) : m_request(request) {}

int TolmUpstream::start(Source &hub)
{
    m_hub = &hub;
    TolmWorker *worker = hub.get_worker();
    if (worker == nullptr) return -1;
    CTolmConnectionHelp *helper = new (std::nothrow) CTolmConnectionHelp(
        CONN_TOLM, m_request.pull_url, m_request.log_handle, m_request.stream_name, m_request.device_id,
        m_request.channel_id, m_request.stream_type,
        upstream_public_key(m_request.kind, m_request.player_public_key, m_request.server), m_request.server);
    if (helper == nullptr) return -1;
    // From a successful start on, the connection the connector makes owns
    // the helper.
    if (helper->start(worker) < 0) {
        delete helper;
        return -1;
    }
    return 0;
}

void TolmUpstream::stop()
{
    // A live pull lingers for the client time-out (a player may come back);
    // the other modes end at once.  The connection decides.
    TolmConnection *device = m_hub != nullptr ? m_hub->get_device_conn() : nullptr;
    if (device != nullptr) device->notify_device_client_offline();
}

int TolmUpstream::command(const UpstreamCommand &cmd)
{
    return apply_upstream_command(m_hub != nullptr ? m_hub->get_device_conn() : nullptr, cmd);
}

UpstreamFactory tolm_upstream_factory()
{
    return [](const UpstreamRequest &request) -> std::unique_ptr<Upstream> {
        return std::unique_ptr<Upstream>(new (std::nothrow) TolmUpstream(request));
    };
}
