/*
 * Joins one stream's device side to its players and packagers, and passes messages one way and
 * commands the other. Messages enter through send_frame or send_to_all_client, which picks
 * receivers by message type and by the rules of the player kinds present. Commands leave through
 * command_upstream, to the upstream or else to the device connection. The player list and the
 * per-kind counts describe the same players and must change together. Call-backs may re-enter the
 * hub, so state is updated before others are told, and walks over players use a copy.
 */
#include "stream/source.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/tolm_log.h"
#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "stream/decoded_frame.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

namespace {

// A player missing from the list that must hold it: the process state is
// broken beyond repair.
[[noreturn]] void source_invariant_failed(int log_handle, const char *member, const char *stream)
{
    TOLM_LOG_ERROR(log_handle, "source invariant broken: %s, stream:%s", member, stream);
    fprintf(stderr, "source invariant broken: %s, stream:%s\n", member, stream);
    // Ends the process without running destructors, so the broken lists are not walked again on
    // the way out.
    abort();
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
    // For "cam1_0_key" the second "_" is at 6, so "cam1_0_" stays readable and "key" is masked.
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

bool Source::is_idle() const { return m_device == nullptr && m_connecting <= 0 && m_players.empty(); }

size_t Source::get_player_count(const PlayerRules &kind) const
{
    for (const auto &k : m_kinds)
        if (k.first == &kind) return k.second;
    // A kind without an entry has no players, since del_player erases an entry when its count
    // reaches 0.
    return 0;
}

bool Source::has_player(const TolmPlayerConnection *conn) const
{
    if (conn == nullptr) return false;
    // The id is read from the connection itself, so conn must still be alive here. The pointer is
    // compared as well, so a match needs both the id and the object.
    auto it = m_players.find(conn->get_conn_id());
    return it != m_players.end() && it->second.conn == conn;
}

bool Source::any_player_with(bool PlayerRules::*rule) const
{
    // Entries exist just for kinds with at least one player, so asking the kinds answers for the
    // players without walking them.
    for (const auto &k : m_kinds)
        if (k.first->*rule) return true;
    return false;
}

template <class Fn>
void Source::for_each_player(bool PlayerRules::*rule, Fn &&fn)
{
    // The players as they are now: a player is deleted only in the worker's
    // send pass, so one that left meanwhile may still be asked for its id,
    // and it is looked up by key instead of by a walk of the list (which
    // made a fan-out to N players cost N*N).
    std::vector<Player> players;
    players.reserve(m_players.size());
    for (const auto &kv : m_players)
        if (rule == nullptr || kv.second.rules->*rule) players.push_back(kv.second);
    // A player that joins during the walk is not in the copy and is not called this time.
    for (const Player &p : players)
        if (has_player(p.conn)) fn(p);
}

int Source::add_device_conn(TolmConnection *conn)
{
    if (conn == nullptr) return -1;
    TolmAutoLock guard(m_lock);
    if (m_device != nullptr) {
        // Adding the current device side again succeeds without restarting the packagers' clocks.
        if (m_device == conn) return 0;
        TOLM_LOG_WARN(m_log_handle, "source add device %s %s, maybe relogin", m_play_mode.c_str(),
                      stream_name_log_form().c_str());
        // The newcomer was not stored, so if its closing leads to del_device_conn, that call finds
        // another connection in m_device and changes nothing.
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
    // A connection that is not the current device side must not take the stream down, so a refused
    // or repeated removal ends here.
    if (conn == nullptr || conn != m_device) return 0;
    // Cleared before the call-backs below, so a player leaving from inside one finds no device
    // side to notify, and a second removal returns early.
    m_device = nullptr;
    // Ends the count that open_upstream began, which therefore spans the device side's whole stay
    // and not just the connecting. For a device side the hub did not open, the count may already
    // be 0 and stays there.
    dec_connecting();
    // Packagers come before players: what they still hold has to reach the players before those
    // are told to end.
    for (auto &p : m_packagers) p->device_gone();
    notify_all_offline();
    return 0;
}

void Source::notify_all_offline()
{
    for_each_player(nullptr, [this](const Player &p) {
        if (p.rules->offline_line != nullptr) TOLM_LOG_WARN(m_log_handle, "%s", p.rules->offline_line);
        p.conn->notify_client_device_offline();
    });
}

int Source::notify_client_device_online()
{
    TolmAutoLock guard(m_lock);
    TOLM_LOG_INFO(m_log_handle, "notify_client_device_online");
    for_each_player(nullptr, [this](const Player &p) {
        if (p.rules->online_line != nullptr) TOLM_LOG_INFO(m_log_handle, "%s", p.rules->online_line);
        p.conn->notify_client_device_online();
    });
    return 0;
}

int Source::add_player(TolmPlayerConnection *conn)
{
    if (conn == nullptr) source_invariant_failed(m_log_handle, "m_players", stream_name_log_form().c_str());
    TolmAutoLock guard(m_lock);
    const PlayerRules &rules = conn->player_rules();
    // A player that joins starts from the stream's next key frame.
    conn->set_stream_started(false);
    // A player already present stays as it is.
    if (!m_players.emplace(conn->get_conn_id(), Player{conn, &rules}).second) return 0;
    // Reached just for a player that was really inserted, so the counts add up to the size of
    // m_players.
    for (auto &k : m_kinds) {
        if (k.first == &rules) {
            ++k.second;
            return 0;
        }
    }
    m_kinds.emplace_back(&rules, 1);
    return 0;
}

int Source::del_player(TolmPlayerConnection *conn)
{
    if (conn == nullptr) source_invariant_failed(m_log_handle, "m_players", stream_name_log_form().c_str());
    TolmAutoLock guard(m_lock);
    auto it = m_players.find(conn->get_conn_id());
    // Finding the id is not enough: the entry must hold this very connection, or another player
    // would be removed in its place.
    if (it == m_players.end() || it->second.conn != conn)
        source_invariant_failed(m_log_handle, conn->player_rules().name, stream_name_log_form().c_str());
    // Taken out before the erase, which invalidates the iterator. These are the rules stored at
    // joining, so the count lowered is the one that was raised.
    const PlayerRules *rules = it->second.rules;
    m_players.erase(it);
    for (auto k = m_kinds.begin(); k != m_kinds.end(); ++k) {
        if (k->first != rules) continue;
        // An entry left at 0 would make any_player_with report a kind that nobody watches with.
        // The erase invalidates k, so the loop must end right after it.
        if (--k->second == 0) m_kinds.erase(k);
        break;
    }
    // Comes last because telling the origin may lead back into the hub, which must then see the
    // list and counts without this player. If a subscriber leaves while a player of another kind
    // stays, nothing is sent, and that other player's later leaving sends nothing either.
    if (rules->subscriber && get_client_count() == 0) last_subscriber_left();
    return 0;
}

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
    // Widened with its sign first, so -1 becomes the 64-bit pattern of all ones and reads as -1
    // again when taken as int64_t.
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
    // An opened upstream stays in place after its device side has gone, so it keeps receiving the
    // commands until another replaces it.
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
    // Several subscribers may ask at once: while the first connect is counted, later requests
    // return 0 without starting another.
    if (m_device != nullptr || m_connecting > 0) return 0;
    std::unique_ptr<Upstream> upstream;
    if (m_upstream_factory) {
        upstream = m_upstream_factory(request);
    } else if (request.server != nullptr && request.server->get_upstream_factory()) {
        upstream = request.server->get_upstream_factory()(request);
    }
    // Started before it is stored: on failure the new upstream is destroyed here, while the
    // earlier one and the connect count stay as they were.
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
    // The reference survives later additions, because a growing vector moves the owning pointers
    // and not the packagers.
    return *m_packagers.back();
}

int Source::notify_talk_format(const DeviceTalkFormat &format)
{
    TolmAutoLock guard(m_lock);
    for_each_player(&PlayerRules::takes_talk_format,
                    [&format](const Player &p) { p.conn->notify_client_talk_format(format); });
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
    // The previous value is put back afterwards, so a frame sent from inside another frame's
    // hand-out leaves the outer decoding available.
    const DecodedFrame *outer = m_decoded;
    m_decoded = &frame;
    int r = send_to_all_client(&frame.message(), frame.is_key());
    m_decoded = outer;
    return r;
}

const TolmFrameData *Source::decoded_of(const OstnetSharedPtrMessage *msg) const
{
    // Matched by address and not by content: a copy of the message gets null, even with the same
    // bytes.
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
        // There is no return after this: the type matches none of the branches below, so the call
        // ends with 0.
        for (auto &p : m_packagers) p->set_vod_file_duration(duration.get_playback_file_duration());
    }

    if (type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP_RES || type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME_RES) {
        // A seek's answer: what follows is of the new position, for the
        // packagers and for the players.
        for (auto &p : m_packagers) p->seek_answered();
        for_each_player(nullptr, [](const Player &p) { p.conn->notify_client_seek_answered(); });
        return 0;
    }

    // The transfer of a recording starts once per notice, whatever kinds of
    // players watch it (two starts would make the transport send it twice).
    if (type == TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY && any_player_with(&PlayerRules::starts_vod_transfer)) {
        start_vod_transfer();
    }

    if (type == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME && any_player_with(&PlayerRules::frames_direct)) {
        // These players get the frame before the packagers do.
        for_each_player(&PlayerRules::frames_direct,
                        [msg, is_key_frame](const Player &p) { p.conn->on_message(msg, is_key_frame); });
    }

    if (type == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME && !m_packagers.empty()) {
        // Each packager with players packages the frame once for all of them.
        TolmAutoLock guard(m_lock);
        // Null when the message came straight to send_to_all_client and not through send_frame;
        // the packager then decodes it itself.
        const TolmFrameData *decoded = decoded_of(msg);
        // The result of package is not looked at, so one packager's failure neither keeps the
        // frame from the next nor changes the 0 returned.
        for (auto &p : m_packagers)
            if (p->wanted()) p->package(*msg, decoded, is_key_frame);
    }

    if (type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER && any_player_with(&PlayerRules::takes_vod_over)) {
        // A recording is normally watched by one player; should there be
        // more, each of them learns that the recording is over.
        for_each_player(&PlayerRules::takes_vod_over, [](const Player &p) { p.conn->sent_vod_over(); });
    }
    return 0;
}

SourceCreator framework_source_creator()
{
    return [](const std::string &play_mode, const std::string &stream_name, TolmWorker *worker) -> WorkerStream * {
        // Without memory this gives null instead of throwing, so a caller has to check the result.
        return new (std::nothrow) Source(play_mode, stream_name, worker);
    };
}
