#include "stream/source.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/tolm_log.h"
#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "stream/decoded_frame.h"
#include "stream/tolm_connection_zuq.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

namespace {

// A player missing from the map that must hold it: the process state is
// broken beyond repair.
[[noreturn]] void source_invariant_failed(int log_handle, const char *member, const char *stream)
{
    TOLM_LOG_ERROR(log_handle, "source invariant broken: %s, stream:%s", member, stream);
    fprintf(stderr, "source invariant broken: %s, stream:%s\n", member, stream);
    abort();
}

// The players of one map as they are now.  Call-backs may make players
// leave (and so change the map); iterate over this copy and skip those that
// left meanwhile.
std::vector<TolmPlayerConnection *> snapshot(const Source::PlayerMap &m)
{
    std::vector<TolmPlayerConnection *> out;
    out.reserve(m.size());
    for (const auto &kv : m) out.push_back(kv.second);
    return out;
}

// Whether a player of a snapshot is still in the map.  A player is deleted
// only in the worker's send pass, so a snapshot entry may be asked for its
// id: one look-up by key instead of a walk of the map, which made a fan-out
// to N players cost N*N.
bool still_in(const Source::PlayerMap &m, TolmPlayerConnection *conn)
{
    auto it = m.find(conn->get_conn_id());
    return it != m.end() && it->second == conn;
}

}  // namespace

int TolmPlayerConnection::notify_client_device_online() { return 0; }
int TolmPlayerConnection::notify_client_device_offline() { return 0; }
int TolmPlayerConnection::notify_client_talk_format(const DeviceTalkFormat &) { return 0; }

std::string Source::stream_name_log_form() const
{
    if (m_mode == PlayMode::live) return m_stream_name;
    size_t first = m_stream_name.find('_');
    size_t second = first == std::string::npos ? std::string::npos : m_stream_name.find('_', first + 1);
    if (second == std::string::npos) return m_stream_name;
    return m_stream_name.substr(0, second + 1) + mask_token_text(m_stream_name.substr(second + 1));
}

Source::Source(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker)
    : m_play_mode(play_mode), m_mode(play_mode_of(play_mode)), m_stream_name(stream_name), m_worker(worker)
{
}

TolmConfig &Source::config() const { return m_worker ? m_worker->config() : tolm_unconfigured(); }

Source::~Source()
{
    // The packagers go while the hub they package for is whole.
    m_packagers.clear();
}

bool Source::is_idle() const
{
    return m_device == nullptr && m_connecting <= 0 && m_tolm_https.empty() && m_rtmp_players.empty() &&
           m_rtsp_players.empty();
}

int Source::add_device_conn(TolmConnection *conn)
{
    if (conn == nullptr) return -1;
    TolmAutoLock guard(m_lock);
    if (m_device != nullptr) {
        if (m_device == conn) return 0;
        TOLM_LOG_WARN(m_log_handle, "source add device %s %s, maybe relogin", m_play_mode.c_str(),
                      stream_name_log_form().c_str());
        conn->conn_close();
        return -1;
    }
    m_device = conn;
    for (auto &p : m_packagers) p->device_appeared();
    return 0;
}

int Source::del_device_conn(TolmConnection *conn)
{
    TolmAutoLock guard(m_lock);
    TOLM_LOG_INFO(m_log_handle, "del_device_conn conn:%p, m_device:%p", static_cast<void *>(conn),
                  static_cast<void *>(m_device));
    if (conn == nullptr || conn != m_device) return 0;
    m_device = nullptr;
    dec_connecting();
    for (auto &p : m_packagers) p->device_gone();
    notify_all_offline();
    return 0;
}

void Source::notify_all_offline()
{
    for (TolmPlayerConnection *c : snapshot(m_tolm_https)) {
        if (!still_in(m_tolm_https, c)) continue;
        TOLM_LOG_WARN(m_log_handle, "source delete tolm connection, notify httpd");
        c->notify_client_device_offline();
    }
    for (TolmPlayerConnection *c : snapshot(m_rtmp_players)) {
        if (!still_in(m_rtmp_players, c)) continue;
        TOLM_LOG_WARN(m_log_handle, "source delete tolm connection, notify rtmp player");
        c->notify_client_device_offline();
    }
    for (TolmPlayerConnection *c : snapshot(m_rtsp_players)) {
        if (!still_in(m_rtsp_players, c)) continue;
        TOLM_LOG_WARN(m_log_handle, "source delete rtmp connection, notify rtsp player");
        c->notify_client_device_offline();
    }
}

int Source::notify_client_device_online()
{
    TolmAutoLock guard(m_lock);
    TOLM_LOG_INFO(m_log_handle, "notify_client_device_online");
    for (TolmPlayerConnection *c : snapshot(m_rtmp_players)) {
        if (!still_in(m_rtmp_players, c)) continue;
        TOLM_LOG_INFO(m_log_handle, "notify_client_device_online RtmpPlayerConnection");
        c->notify_client_device_online();
    }
    for (TolmPlayerConnection *c : snapshot(m_rtsp_players)) {
        if (!still_in(m_rtsp_players, c)) continue;
        TOLM_LOG_INFO(m_log_handle, "notify_client_device_online RtspPlayerConnection");
        c->notify_client_device_online();
    }
    for (TolmPlayerConnection *c : snapshot(m_tolm_https)) {
        if (!still_in(m_tolm_https, c)) continue;
        TOLM_LOG_INFO(m_log_handle, "notify_client_device_online TolmConnHttpd");
        c->notify_client_device_online();
    }
    return 0;
}

int Source::add_client(PlayerMap &m, TolmPlayerConnection *conn, const char *kind)
{
    if (conn == nullptr) source_invariant_failed(m_log_handle, kind, stream_name_log_form().c_str());
    TolmAutoLock guard(m_lock);
    // A player that joins starts from the stream's next key frame.
    conn->set_stream_started(false);
    m.emplace(conn->get_conn_id(), conn);  // a player already present stays as it is
    return 0;
}

int Source::del_client(PlayerMap &m, TolmPlayerConnection *conn, const char *kind)
{
    if (conn == nullptr) source_invariant_failed(m_log_handle, kind, stream_name_log_form().c_str());
    TolmAutoLock guard(m_lock);
    auto it = m.find(conn->get_conn_id());
    if (it == m.end() || it->second != conn)
        source_invariant_failed(m_log_handle, kind, stream_name_log_form().c_str());
    m.erase(it);
    return 0;
}

int Source::add_rtmp_client_conn(TolmPlayerConnection *conn) { return add_client(m_rtmp_players, conn, "m_rtmp_players"); }
int Source::add_rtsp_client_conn(TolmPlayerConnection *conn) { return add_client(m_rtsp_players, conn, "m_rtsp_players"); }
int Source::add_http_conn(TolmPlayerConnection *conn) { return add_client(m_tolm_https, conn, "m_tolm_https"); }

int Source::del_rtmp_client_conn(TolmPlayerConnection *conn)
{
    TolmAutoLock guard(m_lock);
    del_client(m_rtmp_players, conn, "m_rtmp_players");
    if (get_client_count() == 0) last_subscriber_left();
    return 0;
}

int Source::del_rtsp_client_conn(TolmPlayerConnection *conn)
{
    TolmAutoLock guard(m_lock);
    del_client(m_rtsp_players, conn, "m_rtsp_players");
    if (get_client_count() == 0) last_subscriber_left();
    return 0;
}

int Source::del_http_conn(TolmPlayerConnection *conn) { return del_client(m_tolm_https, conn, "m_tolm_https"); }

int Source::notify_device_client_online()
{
    TolmAutoLock guard(m_lock);
    if (m_device == nullptr) source_invariant_failed(m_log_handle, "m_device", stream_name_log_form().c_str());
    UpstreamCommand cmd;
    cmd.type = UpstreamCommand::Type::KeyFrame;
    return command_upstream(cmd);
}

int Source::send_to_device(OstnetSharedPtrMessage *msg, int, void *)
{
    UpstreamCommand cmd;
    cmd.type = UpstreamCommand::Type::Talk;
    cmd.msg = msg;
    return command_upstream(cmd);
}

int Source::notify_device_vod_speed(const std::string &speed)
{
    UpstreamCommand cmd;
    cmd.type = UpstreamCommand::Type::Speed;
    cmd.text = speed;
    return command_upstream(cmd);
}

int Source::notify_device_vod_file_skip(int pos)
{
    UpstreamCommand cmd;
    cmd.type = UpstreamCommand::Type::FileSeek;
    cmd.number = static_cast<uint64_t>(static_cast<int64_t>(pos));
    return command_upstream(cmd);
}

int Source::notify_device_vod_time_skip(uint64_t time_ms)
{
    UpstreamCommand cmd;
    cmd.type = UpstreamCommand::Type::TimeSeek;
    cmd.number = time_ms;
    return command_upstream(cmd);
}

int Source::command_upstream(const UpstreamCommand &cmd)
{
    if (m_upstream != nullptr) return m_upstream->command(cmd);
    return apply_upstream_command(m_device, cmd);
}

void Source::last_subscriber_left()
{
    if (m_upstream != nullptr) {
        m_upstream->stop();
    } else if (m_device != nullptr) {
        m_device->notify_device_client_offline();
    }
}

int Source::open_upstream(const UpstreamRequest &request)
{
    TolmAutoLock guard(m_lock);
    if (m_device != nullptr || m_connecting > 0) return 0;
    std::unique_ptr<Upstream> upstream;
    if (m_upstream_factory) {
        upstream = m_upstream_factory(request);
    } else if (request.server != nullptr && request.server->get_upstream_factory()) {
        upstream = request.server->get_upstream_factory()(request);
    } else {
        upstream = tolm_upstream_factory()(request);
    }
    if (upstream == nullptr || upstream->start(*this) != 0) return -1;
    // The one before (if any) has ended: its device side is gone.
    m_upstream = std::move(upstream);
    inc_connecting();
    return 0;
}

StreamPackager &Source::add_packager(std::unique_ptr<StreamPackager> packager)
{
    if (packager == nullptr) source_invariant_failed(m_log_handle, "m_packagers", stream_name_log_form().c_str());
    TolmAutoLock guard(m_lock);
    m_packagers.push_back(std::move(packager));
    return *m_packagers.back();
}

int Source::notify_talk_format(const DeviceTalkFormat &format)
{
    TolmAutoLock guard(m_lock);
    for (TolmPlayerConnection *c : snapshot(m_rtmp_players)) {
        if (!still_in(m_rtmp_players, c)) continue;
        c->notify_client_talk_format(format);
    }
    return 0;
}

void Source::start_vod_transfer()
{
    TOLM_LOG_INFO(m_log_handle, "TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY recvd");
    UpstreamCommand cmd;
    cmd.type = UpstreamCommand::Type::StartVod;
    command_upstream(cmd);
}

int Source::send_frame(DecodedFrame &frame)
{
    const DecodedFrame *outer = m_decoded;
    m_decoded = &frame;
    int r = send_to_all_client(&frame.message(), frame.is_key());
    m_decoded = outer;
    return r;
}

const TolmFrameData *Source::decoded_of(const OstnetSharedPtrMessage *msg) const
{
    if (m_decoded == nullptr || msg != &m_decoded->message()) return nullptr;
    return &m_decoded->frame();
}

int Source::send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    if (msg == nullptr) return -1;
    const int type = msg->get_data_type();

    if (type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION) {
        TolmMessagePayloadPlaybackFileDuration duration;
        if (!duration.decoder(msg->data(), msg->data_len())) {
            TOLM_LOG_ERROR(m_log_handle, "source decoder TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION failed.");
            return -1;
        }
        TOLM_LOG_INFO(m_log_handle, "playback file duration:%d", duration.get_playback_file_duration());
        for (auto &p : m_packagers) p->set_vod_file_duration(duration.get_playback_file_duration());
    }

    // The transfer of a recording starts once per notice, whatever kinds of
    // players watch it (two starts would make the transport send it twice).
    if (type == TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY && (!m_rtsp_players.empty() || !m_rtmp_players.empty())) {
        start_vod_transfer();
    }

    if (!m_rtsp_players.empty() && type == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) {
        for (TolmPlayerConnection *c : snapshot(m_rtsp_players)) {
            if (!still_in(m_rtsp_players, c)) continue;
            c->on_message(msg, is_key_frame);
        }
    }

    if (type == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME && !m_packagers.empty()) {
        // Each packager with players packages the frame once for all of them.
        TolmAutoLock guard(m_lock);
        const TolmFrameData *decoded = decoded_of(msg);
        for (auto &p : m_packagers)
            if (p->wanted()) p->package(*msg, decoded, is_key_frame);
    }

    if (!m_rtmp_players.empty()) {
        if (type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER) {
            // A recording is normally watched by one player; should there be
            // more, each of them learns that the recording is over.
            for (TolmPlayerConnection *c : snapshot(m_rtmp_players)) {
                if (!still_in(m_rtmp_players, c)) continue;
                c->sent_vod_over();
            }
        }
    }
    return 0;
}
