#include "stream/upstream.h"

#include <new>

#include "base/tolm_log.h"
#include "net/ostnet_connector.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "stream/source.h"
#include "stream/tolm_connection_zuq.h"

UpstreamKeyRule upstream_key_rule(SubscriberKind kind)
{
    switch (kind) {
    case SubscriberKind::Rtmp:
    case SubscriberKind::Flv:
        return UpstreamKeyRule::Server;
    case SubscriberKind::Rtsp:
        return UpstreamKeyRule::PlayerOrServer;
    case SubscriberKind::Hls:
        return UpstreamKeyRule::Player;
    }
    return UpstreamKeyRule::Server;
}

std::string upstream_public_key(SubscriberKind kind, const std::string &player_key, const TolmServer *server)
{
    switch (upstream_key_rule(kind)) {
    case UpstreamKeyRule::Server:
        return server != nullptr ? server->get_rsa_public_key() : std::string();
    case UpstreamKeyRule::PlayerOrServer:
        return player_key.empty() && server != nullptr ? server->get_rsa_public_key() : player_key;
    case UpstreamKeyRule::Player:
        return player_key;
    }
    return player_key;
}

UpstreamRequest upstream_request_of(const TolmConnection &player, SubscriberKind kind)
{
    UpstreamRequest r;
    r.kind = kind;
    r.pull_url = player.get_pull_url();
    r.log_handle = player.get_log_handle() + 1;
    r.stream_name = player.get_stream_name();
    r.device_id = player.get_device_id();
    r.channel_id = player.get_channel_id();
    r.stream_type = player.get_stream_type();
    r.player_public_key = player.get_public_key();
    r.server = player.get_server();
    return r;
}

int apply_upstream_command(TolmConnection *device, const UpstreamCommand &cmd)
{
    if (device == nullptr) return -1;
    switch (cmd.type) {
    case UpstreamCommand::Type::KeyFrame:
        return device->notify_device_client_online();
    case UpstreamCommand::Type::Speed:
        return device->set_vod_speed(cmd.text);
    case UpstreamCommand::Type::FileSeek:
        return device->set_vod_file_seek(static_cast<int>(cmd.number));
    case UpstreamCommand::Type::TimeSeek:
        return device->set_vod_time_seek(cmd.number);
    case UpstreamCommand::Type::StartVod:
        return device->set_vod_start();
    case UpstreamCommand::Type::Talk: {
        // Only a Tolm device side takes talk audio.
        TolmConnectionZuq *zuq = dynamic_cast<TolmConnectionZuq *>(device);
        if (zuq == nullptr || cmd.msg == nullptr) return -1;
        zuq->on_message(cmd.msg, false);
        return 0;
    }
    }
    return -1;
}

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
