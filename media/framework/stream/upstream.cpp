#include "stream/upstream.h"

#include "net/tolm_connection.h"
#include "net/tolm_server.h"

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
    r.pull_url = player.identity().pull_url;
    r.log_handle = player.get_log_handle() + 1;
    r.stream_name = player.identity().stream_name;
    r.device_id = player.identity().device_id;
    r.channel_id = player.identity().channel_id;
    r.stream_type = player.identity().stream_type;
    r.player_public_key = player.identity().public_key;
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
    case UpstreamCommand::Type::Talk:
        // Only a Tolm device side takes talk audio.
        return cmd.msg == nullptr ? -1 : device->take_talk_audio(cmd.msg);
    }
    return -1;
}
