/*
 * Connects out to a media transport over TOLM and feeds what it sends to the players of one
 * Source. CTolmConnectionHelp splits the URL, starts the connect and, in its call-back, builds a
 * TolmConnectionZuq that owns it from then on. That connection queues a handshake request, and
 * once the worker starts it, it attaches to the Source matching its play mode and stream name.
 * Received bytes go through parse_message, which waits for the handshake answer and then
 * dispatches one message after another: frames, notices, talk formats and media keys. Commands
 * travel the other way through queue_message. A handler that returns non-zero ends parsing, and
 * conn_close detaches from the Source before it gives up the socket.
 */
#include "stream/tolm_connection_zuq.h"

#include "stream/decoded_frame.h"

#include <cjson/cJSON.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/tolm_log.h"
#include "net/socket_utils.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "securec.h"
#include "stream/source.h"
#include "tolm/ostnet_message.h"

namespace {

// Bytes of the RSA-decrypted media password record.
constexpr int MEDIA_PASSWORD_PLAIN_MAX = 512;

// The name a transport checks the token's device against: the part of the
// stream name before its first "_" (the whole name without one).  A stream
// name is the device id followed by "_" and its channel: when the device
// is known and its id holds a "_" itself (a camera behind a platform is
// "<platform>_<camera>"), the cut would name another device, so the whole
// id is sent.
std::string handshake_stream_name(const std::string &name, const std::string &device_id)
{
    // With the device id "p_c", the stream "p_c_1" gives "p_c"; with no id known, the same stream
    // gives "p". The character after the id must be "_", so that id "cam1" does not match the
    // stream "cam12_0".
    if (!device_id.empty() && name.size() > device_id.size() && name.compare(0, device_id.size(), device_id) == 0 &&
        name[device_id.size()] == '_')
        return device_id;
    size_t pos = name.find('_');
    return pos == std::string::npos ? name : name.substr(0, pos);
}

// Byte search that needs no terminating zero, because the data comes straight from a received
// message. Null or empty data, or data shorter than the needle, gives false.
bool contains(const char *data, int len, const char *needle)
{
    size_t n = strlen(needle);
    if (data == nullptr || len <= 0 || static_cast<size_t>(len) < n) return false;
    for (size_t i = 0; i + n <= static_cast<size_t>(len); ++i) {
        if (memcmp(data + i, needle, n) == 0) return true;
    }
    return false;
}

// A number of the talk information: in `param` when it is an object that has
// it, else beside `param`; 0 when absent.
int talk_number(const cJSON *root, const cJSON *param, const char *key)
{
    // The fall back to `root` happens only when the key is missing from `param`. A key that is
    // there but is not a number gives 0, without a second look in `root`. cJSON accepts null
    // pointers in these calls, so an absent item also ends as 0.
    const cJSON *v = nullptr;
    if (cJSON_IsObject(param)) v = cJSON_GetObjectItemCaseSensitive(param, key);
    if (v == nullptr) v = cJSON_GetObjectItemCaseSensitive(root, key);
    return cJSON_IsNumber(v) ? v->valueint : 0;
}

}  // namespace

// Takes over `helper`, which the destructor deletes. Both timers begin at the server's clock, or
// at 0 without a server, and start_client sets them again from the worker.
TolmConnectionZuq::TolmConnectionZuq(int log_handle, int fd, int conn_type, const std::string &url,
                                     TolmServer *server, CTolmConnectionHelp *helper,
                                     const sections::PlayModeTimeouts &live)
    : TolmConnection(fd, log_handle, conn_type, server, false), m_helper(helper), m_url(url)
{
    m_role = TOLM_ROLE_CLIENT;
    uint64_t now = server != nullptr ? server->get_current_ms() : 0;
    m_last_keep_alive_ms = now;
    m_last_player_ms = now;
    // The live rule applies to every mode: a device side with no player
    // closes after this time.
    m_client_timeout_ms = live.client_timeout;
    // A zeroed cipher has `enable` at 0, so handle_frame passes frames on undecrypted until a
    // media password message fills it in.
    memset_s(&m_cipher, sizeof(m_cipher), 0, sizeof(m_cipher));
}

// Detaches from the Source first, so that it keeps no pointer to a deleted connection. After
// conn_close m_source is already null and this step is skipped. The cipher is cleared because it
// holds key material.
TolmConnectionZuq::~TolmConnectionZuq()
{
    TOLM_LOG_INFO(m_log_handle, "tolm player conn destroy");
    if (m_source != nullptr) {
        m_source->del_device_conn(this);
        m_source = nullptr;
    }
    qlmedia_clear_cipher(&m_cipher);
    delete m_helper;
    m_helper = nullptr;
}

// Common way out for the commands and requests built here: encode, wrap, tag with the message
// type, queue. The encoded buffer belongs to this method until create() succeeds, so each earlier
// failure frees it. Returns -1 when the message cannot be encoded or wrapped, else the result of
// add_send_data.
int TolmConnectionZuq::queue_message(TolmMessage &msg)
{
    char *buf = nullptr;
    int len = 0;
    if (msg.get_payload_len() == 0 && (msg.get_msg_type() == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START ||
                                       msg.get_msg_type() == TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME)) {
        // Header-only messages are written into a buffer of their size.
        buf = new char[TOLM_HEADER_SIZE];
        len = TOLM_HEADER_SIZE;
    }
    // A buffer shorter than a header cannot be a message, so it counts as a failed encode.
    // delete[] does nothing on a null buffer, which covers an encoder that produced none.
    if (!msg.encoder(buf, len) || buf == nullptr || len < TOLM_HEADER_SIZE) {
        delete[] buf;
        return -1;
    }
    OstnetSharedPtrMessage *shared = new OstnetSharedPtrMessage();
    if (shared->create(buf, len) != 0) {
        delete[] buf;
        delete shared;
        return -1;
    }
    // Receivers of a shared message tell its kind by this tag, as on_message does, without
    // decoding the bytes again.
    shared->set_data_type(msg.get_msg_type());
    return add_send_data(shared);
}

// Short form without device details; the stream type is then -1. The argument order differs from
// the long form, which takes play_mode before stream_name. All of these are strings, so the
// compiler does not notice a swap.
int TolmConnectionZuq::start_client(TolmWorker *worker, const std::string &stream_name, const std::string &token,
                                    const std::string &play_mode)
{
    return start_client(worker, play_mode, stream_name, token, std::string(), std::string(), -1, std::string());
}

// Stores the identity and queues the handshake request. It must run before start(), which looks up
// the Source by the play mode and stream name set here.
int TolmConnectionZuq::start_client(TolmWorker *worker, const std::string &play_mode, const std::string &stream_name,
                                    const std::string &token, const std::string &device_id,
                                    const std::string &channel_id, int stream_type, const std::string &public_key)
{
    m_identity.set_play_mode(play_mode);
    m_identity.stream_name = stream_name;
    m_identity.token = token;
    m_worker = worker;
    m_dev_id = device_id;
    m_channel_num = channel_id;
    m_dev_stream_type = stream_type;
    m_handshake_public_key = public_key;
    if (worker != nullptr) {
        // Both time-outs are judged by the worker's clock from here on.
        m_last_keep_alive_ms = worker->get_current_ms();
        m_last_player_ms = m_last_keep_alive_ms;
    }
    TOLM_LOG_INFO(m_log_handle, "tolm player conn start client, fd:%d, m_ovqno:%s", m_fd,
                  m_identity.stream_name.c_str());
    // A failed connect arrives here with fd -1. The identity is already stored by now, so start()
    // can still find the Source, and 0 is returned because there is simply nothing to send.
    if (m_fd < 0) {
        TOLM_LOG_ERROR(m_log_handle, "tolm player conn start client fd <= 0, fd:%d, m_ovqno:%s", m_fd,
                       m_identity.stream_name.c_str());
        return 0;
    }
    // The worker enters the connection into its set when it starts it
    // (add_new_conn), never before: until then it is not the worker's to
    // serve or delete.
    m_state = 0;

    TolmMessagePayloadHandshakeReq req;
    req.set_paly_mode(m_identity.play_mode.c_str(), static_cast<int>(m_identity.play_mode.size()));
    std::string name = handshake_stream_name(m_identity.stream_name, m_dev_id);
    req.set_stream_name(name.c_str(), static_cast<int>(name.size()));
    req.set_jwt_token(m_identity.token.c_str(), static_cast<int>(m_identity.token.size()));
    req.set_role(TOLM_ROLE_CLIENT);
    // Kept with the request for completeness; the wire carries none of them.
    req.set_device_id(m_dev_id.c_str(), static_cast<int>(m_dev_id.size()));
    req.set_channel_num(m_channel_num.c_str(), static_cast<int>(m_channel_num.size()));
    req.set_stream_type(m_dev_stream_type);
    req.set_public_key(m_handshake_public_key.c_str(), static_cast<int>(m_handshake_public_key.size()));
    if (queue_message(req) != 0) {
        // Without a token there is nothing to ask for: the send pass finds the
        // socket closed and disposes of the connection.
        TOLM_LOG_ERROR(m_log_handle, "tolm player conn handshake encode error, m_ovqno:%s",
                       m_identity.stream_name.c_str());
        conn_close();
        return -1;
    }
    return 0;
}

// Attaches the connection to its Source and enters it into the worker's set. Connections that are
// already useless are entered as well, closed, so that the worker can dispose of them. Returns -1
// for those.
int TolmConnectionZuq::start(TolmWorker *worker)
{
    m_worker = worker;
    TOLM_LOG_INFO(m_log_handle, "tolm player conn start success,id:%d,  m_ovqno:%s", m_log_handle,
                  m_identity.stream_name.c_str());
    if (m_identity.stream_name.empty() || worker == nullptr) {
        // A device side must feed a named stream; without one there is no
        // Source to attach to.
        TOLM_LOG_ERROR(m_log_handle, "tolm player conn start failed, no stream name,id:%d, m_fd:%d", m_log_handle,
                       m_fd);
        conn_close();
        if (worker != nullptr) worker->add_conn(this);
        return -1;
    }
    // No match leaves m_source null. The connection still runs, but its frames and notices are
    // dropped and check_timeout does nothing.
    Source *source = worker->find(m_identity.play_mode, m_identity.stream_name);
    m_source = source;
    if (source != nullptr) {
        if (source->add_device_conn(this) != 0) m_source = nullptr;  // refused: already closed
        // Called after the attach attempt, whether the Source accepted or refused this connection,
        // because in both cases the attempt is no longer pending.
        source->dec_connecting();
    }
    worker->add_conn(this);
    // This comes after the attach on purpose: a connection that never got a socket has to reach
    // its Source first, and conn_close then detaches it again.
    if (m_fd < 0 || get_conn_type() != CONN_TOLM) {
        TOLM_LOG_WARN(m_log_handle, "tolm player conn start failed,id:%d, m_ovqno:%s, m_fd:%d", m_log_handle,
                      m_identity.stream_name.c_str(), m_fd);
        conn_close();
        return -1;
    }
    return 0;
}

// Can be called repeatedly: the Source and the socket are each released once. The object itself is
// not deleted here, so callers further up the stack may still use its members.
void TolmConnectionZuq::conn_close()
{
    if (m_source != nullptr) {
        Source *source = m_source;
        // Cleared before the call below, so that if the Source calls back into conn_close, the
        // nested call finds no Source and does not detach a second time.
        m_source = nullptr;
        TOLM_LOG_INFO(m_log_handle, "tolm %s device conn close  delete rtmp connection",
                      m_identity.stream_name.c_str());
        source->del_device_conn(this);
    }
    if (m_fd >= 0) {
        clear_fd();
        TOLM_LOG_INFO(m_log_handle, "tolm %s device conn close", m_identity.stream_name.c_str());
    }
}

// Sends a ping once more than m_keep_alive_interval_ms has passed since the last one. Only the
// sending side is timed here; a missing pong closes nothing in this method.
void TolmConnectionZuq::check_keep_alive()
{
    // Before the handshake answer only the handshake may be exchanged.
    if (m_state != 1 || m_worker == nullptr || m_fd < 0) return;
    uint64_t now = m_worker->get_current_ms();
    if (now <= m_last_keep_alive_ms + static_cast<uint64_t>(m_keep_alive_interval_ms)) return;
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(TOLM_HEARTBEAT_TIMEOUT_S);
    if (queue_message(ping) != 0) TOLM_LOG_ERROR(m_log_handle, "heart beat ping encode error");
    // Moved on even when queuing failed, so a failing ping is tried again after a full interval
    // and not on each call.
    m_last_keep_alive_ms = now;
}

// Takes data from the players' side towards the device. Only talk mode has such a direction, and
// there only frame messages pass; everything else is ignored with 0, which is not an error.
int TolmConnectionZuq::on_message(OstnetSharedPtrMessage *msg, bool)
{
    if (m_identity.mode != PlayMode::talk) {
        TOLM_LOG_WARN(m_log_handle, "on_message m_play_mode:%s not support.", m_identity.play_mode.c_str());
        return 0;
    }
    if (msg == nullptr || msg->get_data_type() != TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME || m_fd < 0) return 0;
    // The send queue gets its own message object, so the caller keeps `msg` and can hand it to
    // others.
    OstnetSharedPtrMessage *copy = msg->copy();
    if (copy == nullptr) return -1;
    return add_send_data(copy);
}

// Live mode keeps the connection, so a player that returns before check_timeout expires needs no
// new connect and handshake. The other modes close at once.
int TolmConnectionZuq::notify_device_client_offline()
{
    if (m_identity.mode == PlayMode::live) {
        TOLM_LOG_INFO(m_log_handle, "now, there is no player any more, wwe will wait client timeout.");
        return 0;
    }
    TOLM_LOG_INFO(m_log_handle, "now,in %s, there is no player any more,we will close the connection directly.",
                  m_identity.play_mode.c_str());
    conn_close();
    return 0;
}

// A player that joins a running live stream cannot decode before the next key frame, so one is
// requested. The other modes and a closed socket need nothing and return 0.
int TolmConnectionZuq::notify_device_client_online()
{
    if (m_identity.mode != PlayMode::live || m_fd < 0) return 0;
    TolmMessagePayloadLiveReqIFrame req;
    if (queue_message(req) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "live request i frame encode error");
        return -1;
    }
    return 0;
}

// Returns true only when this call closed the connection. While there are players, the last-player
// time follows the clock, so the wait starts when the last one leaves.
bool TolmConnectionZuq::check_timeout()
{
    if (m_worker == nullptr || m_source == nullptr) return false;
    uint64_t now = m_worker->get_current_ms();
    if (m_source->get_client_count() > 0) {
        m_last_player_ms = now;
        return false;
    }
    // With a time-out of 30000 ms and a last player seen at 10000, a check at 40000 still waits
    // and one at 40001 closes.
    if (now > m_last_player_ms + static_cast<uint64_t>(m_client_timeout_ms)) {
        m_last_player_ms = now;
        TOLM_LOG_INFO(m_log_handle, "tolm %s device conn no player for %d ms, close", m_identity.stream_name.c_str(),
                      m_client_timeout_ms);
        conn_close();
        return true;
    }
    return false;
}

// Incoming data is never held back for this kind of connection.
bool TolmConnectionZuq::check_and_enable_vod_down_talk_readable() { return true; }

// This command is a bare header with no payload, one of the two types for which queue_message
// provides the buffer itself.
int TolmConnectionZuq::set_vod_start()
{
    TolmMessage start(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START);
    if (queue_message(start) != 0) return -1;
    TOLM_LOG_INFO(m_log_handle, "set_vod_start send vod start.");
    return 0;
}

// Skips a speed that is already set. The comparison is on the text, so "1" and "1.0" count as
// different speeds and the second is sent.
int TolmConnectionZuq::set_vod_speed(const std::string &speed)
{
    if (speed == m_cur_speed) return 0;
    TOLM_LOG_INFO(m_log_handle, "set vod speed: speed:%s, cur speed:%s", speed.c_str(), m_cur_speed.c_str());
    TolmMessagePayloadPlaybackSpeedReq req;
    req.set_plaback_speed(speed.c_str(), static_cast<int>(speed.size()));
    if (queue_message(req) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "set_vod_speed :%s encode error", speed.c_str());
        return -1;
    }
    // Recorded only after the request is queued. If it were set earlier, a retry after a failure
    // would be taken for a repeat and dropped.
    m_cur_speed = speed;
    return 0;
}

// Seeks by position, while set_vod_time_seek sends a different message with a time in
// milliseconds. Unlike the speed, neither remembers its last value, so a repeated seek to the same
// place is sent again.
int TolmConnectionZuq::set_vod_file_seek(int pos)
{
    TolmMessagePayloadPlaybackSkipReq req;
    req.set_playback_skip_start_pos(pos);
    if (queue_message(req) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "set_vod_file_seek :%d encode error", pos);
        return -1;
    }
    return 0;
}

int TolmConnectionZuq::set_vod_time_seek(uint64_t time_ms)
{
    TolmMessagePayloadPlaybackStartTimeReq req;
    req.set_playback_start_pos(time_ms);
    if (queue_message(req) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "set_vod_time_seek :%llu encode error", static_cast<unsigned long long>(time_ms));
        return -1;
    }
    return 0;
}

// Saves the bytes of an unfinished message for the next parse_message. With 100 bytes read and 80
// parsed, the last 20 are kept. With nothing left the store is cleared, as old bytes would
// otherwise be put in front of the next read again.
int TolmConnectionZuq::keep_leftover()
{
    int remaining = m_read_buf_pos - m_cur_parsed_pos;
    if (remaining <= 0) {
        clear_left_data();
        return 0;
    }
    return save_left_data_to_buffer(m_read_buf + m_cur_parsed_pos, remaining);
}

// Returns 0 when the input is used up or its tail is stored, and a negative value when the
// connection cannot go on. One read may hold part of a message or several, so parsing does not
// rely on read boundaries.
int TolmConnectionZuq::parse_message(char *data, int len)
{
    // The stored tail belongs before the new bytes. After the move, `data` and `len` describe the
    // joined buffer, so the positions below must be set from them and not earlier.
    if (get_left_data_size() > 0) {
        if (move_left_data_to_new_buffer(&data, &len) != 0) return -1;
    }
    m_read_buf = data;
    m_read_buf_pos = len;
    m_cur_parsed_pos = 0;

    while (m_state == 0) {
        int ret = handle_handshake();
        if (ret != TOLM_PARSE_HANDSHAKE_DONE) {
            // A result of 0 means the answer is still incomplete, and its bytes must be kept. A
            // negative result is an error, so nothing is saved.
            if (ret >= 0 && keep_leftover() != 0) return -1;
            return ret;
        }
        // Reached once per connection, since handle_handshake has just set the state to 1 and the
        // loop ends. Bytes that followed the answer in the same read are handled by the loop
        // below.
        if (m_source != nullptr) m_source->notify_client_device_online();
        if (m_identity.mode == PlayMode::talk) {
            TolmMessageTalkStart talk;
            // The talk request goes out empty; the audio format comes back in the answer read by
            // handle_talk_start_answer.
            talk.set_talk_infomation("", 0);
            if (queue_message(talk) != 0) TOLM_LOG_ERROR(m_log_handle, "talk start encode error");
        }
    }
    if (m_state != 1) return -1;

    for (;;) {
        if (m_fd < 0) return -1;  // closed by a call-back on the way
        int ret = recv_interlaced_message();
        if (ret == 0) continue;
        // A partial message is the normal way out of this loop. It also covers an empty remainder,
        // for which keep_leftover clears the store.
        if (ret == TOLM_PARSE_NEED_MORE_DATA) return keep_leftover() == 0 ? 0 : -1;
        TOLM_LOG_WARN(m_log_handle, "vrx recv interlaced msg failed, %d", ret);
        return -1;
    }
}

// Returns 0 when more bytes are needed, TOLM_PARSE_HANDSHAKE_DONE on success and -1 on a refusal
// or malformed data. The 0 differs in meaning from recv_interlaced_message, where 0 says that one
// message was handled.
int TolmConnectionZuq::handle_handshake()
{
    int remaining = m_read_buf_pos - m_cur_parsed_pos;
    if (remaining <= TOLM_HEADER_SIZE - 1) return 0;
    const char *msg = m_read_buf + m_cur_parsed_pos;
    TolmMessageHeader header;
    if (!TolmMessage::decode_header(msg, remaining, &header)) {
        TOLM_LOG_ERROR(m_log_handle, "vrx handle=%x handle data decode header failed", m_log_handle);
        return -1;
    }
    TOLM_LOG_INFO(m_log_handle, "vrx handle=%x message header header.nMsgType:%d, header.nPayloadLength:%d",
                  m_log_handle, header.nMsgType, static_cast<int>(header.nPayloadLength));
    if (header.nMsgType != TOLM_MESSAGE_TYPE_HANDSHAKE_RES) {
        TOLM_LOG_ERROR(m_log_handle, "vrx handle=%x recv data error", m_log_handle);
        return -1;
    }
    // Checked before waiting for the rest, so a huge length is refused at once and does not make
    // the connection store data for it. It also bounds the value before the cast to int below.
    if (header.nPayloadLength > TOLM_MAX_JSON_PAYLOAD_LEN) {
        TOLM_LOG_ERROR(m_log_handle, "vrx handle=%x handshake answer too long, payload:%u", m_log_handle,
                       header.nPayloadLength);
        return -1;
    }
    // The sum is made in 64 bits, so a length near the 32-bit limit cannot wrap to a small number
    // and look complete.
    if (static_cast<uint64_t>(remaining) < TOLM_HEADER_SIZE + static_cast<uint64_t>(header.nPayloadLength)) {
        TOLM_LOG_ERROR(m_log_handle, "vrx need more data.");
        return 0;
    }
    TolmMessagePayloadRes res;
    int msg_len = TOLM_HEADER_SIZE + static_cast<int>(header.nPayloadLength);
    if (!res.decoder(msg, msg_len)) {
        TOLM_LOG_ERROR(m_log_handle, "handle=%x, play stream=%s decode handshake error", m_log_handle,
                       m_identity.stream_name.c_str());
        return -1;
    }
    // Steps over exactly this answer, so that frames sent right behind it are parsed from their
    // own header.
    m_cur_parsed_pos += msg_len;
    if (res.get_response_result() == 0) {
        m_state = 1;
        TOLM_LOG_INFO(m_log_handle, "handle_handshake success.");
        return TOLM_PARSE_HANDSHAKE_DONE;
    }
    TOLM_LOG_ERROR(m_log_handle, "handle=%x, stream=%s handshake failed, res=%d", m_log_handle,
                   m_identity.stream_name.c_str(), res.get_response_result());
    return -1;
}

// Handles one complete message at m_cur_parsed_pos. Returns 0 when it was handled or skipped,
// TOLM_PARSE_NEED_MORE_DATA when it is incomplete, and another value when the connection has to
// end. Handlers run only once the whole message is in the buffer.
int TolmConnectionZuq::recv_interlaced_message()
{
    int remaining = m_read_buf_pos - m_cur_parsed_pos;
    if (remaining < TOLM_HEADER_SIZE) return TOLM_PARSE_NEED_MORE_DATA;
    TolmMessageHeader header;
    if (!TolmMessage::decode_header(m_read_buf + m_cur_parsed_pos, remaining, &header)) return -1;
    // A message must fit the bytes a connection may keep between reads;
    // a larger length is garbage, not a reason to buffer megabytes.
    if (header.nPayloadLength > static_cast<uint32_t>(MAX_FRAME_LEN - TOLM_HEADER_SIZE)) {
        TOLM_LOG_ERROR(m_log_handle, "vrx handle=%x message too long, type:%d, payload:%u", m_log_handle,
                       header.nMsgType, header.nPayloadLength);
        return -1;
    }
    if (static_cast<uint64_t>(remaining) < TOLM_HEADER_SIZE + static_cast<uint64_t>(header.nPayloadLength)) {
        return TOLM_PARSE_NEED_MORE_DATA;
    }
    const uint16_t type = header.nMsgType;
    const int payload = static_cast<int>(header.nPayloadLength);
    int ret = 0;
    if (type == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) {
        ret = handle_frame(header);
    } else if (type == TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD) {
        ret = handle_media_password();
    } else if (type == TOLM_MESSAGE_TYPE_ZUQ_USER_MSG) {
        ret = handle_user_msg();
    } else if (type == TOLM_MESSAGE_TYPE_CMD_TALK_START_RES) {
        // This handler returns nothing, so a bad or refused talk answer does not end the
        // connection.
        handle_talk_start_answer(TOLM_HEADER_SIZE + payload);
    } else if (type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION || type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER ||
               type == TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY || type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP_RES ||
               type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME_RES) {
        // This branch has to stand before the range test below: the start time answer is the upper
        // end of that range and would otherwise be logged and dropped instead of reaching the
        // players.
        ret = forward_notice(type);
    } else if ((type >= TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED && type <= TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME_RES) ||
               type == TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME || type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START ||
               type == TOLM_MESSAGE_TYPE_CMD_TALK_START || type == TOLM_MESSAGE_TYPE_CMD_TALK_STOP ||
               type == TOLM_MESSAGE_TYPE_HEARTBEAT_PONG) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                         "recv cmd/event msg, this msg will not process. msg type:%d, pyload size:%d", type, payload);
    } else if (type == TOLM_MESSAGE_TYPE_CMD_TALK_STOP_RES) {
        TOLM_LOG_WARN(m_log_handle, "TOLM_MESSAGE_TYPE_CMD_TALK_STOP_RES close the connection.");
        ret = -1;
    } else if (type == 0x0305 || type == TOLM_MESSAGE_TYPE_EVENT_LAST) {
        // These two types are tried for a detail code and must be tested before the general event
        // range, since TOLM_MESSAGE_TYPE_EVENT_LAST lies in it too.
        TolmMessageEventNotify ev(type);
        int detail = -1;
        if (ev.decoder(m_read_buf + m_cur_parsed_pos, TOLM_HEADER_SIZE + payload)) detail = ev.get_nitify_event();
        TOLM_LOG_WARN(m_log_handle,
                      "recv event msg, this msg will result conn closed. msg type:%d, msg detail:%d, pyload size:%d",
                      type, detail, payload);
        // Players hear of the event before the -1 ends the connection. When no detail could be
        // read, or it is negative, the message type takes its place.
        if (m_source != nullptr) m_source->notify_client_event(type, detail >= 0 ? detail : type);
        ret = -1;
    } else if (type >= TOLM_MESSAGE_TYPE_EVENT_FIRST && type <= TOLM_MESSAGE_TYPE_EVENT_LAST) {
        TOLM_LOG_WARN(m_log_handle, "recv event msg, this msg will result conn closed. msg type:%d, pyload size:%d",
                      type, payload);
        if (m_source != nullptr) m_source->notify_client_event(type, type);
        ret = -1;
    }
    // Anything else is skipped by its length so the stream stays in step.
    if (ret != 0) return ret;
    // Moved only now because the handlers find their message through m_cur_parsed_pos. A handler
    // must not advance it itself, or the next header would be read from the wrong place.
    m_cur_parsed_pos += TOLM_HEADER_SIZE + payload;
    return 0;
}

// The device's frame type alone decides for codecs other than H.264 and H.265. For those two, the
// data must also show a parameter set before the first slice, so that a player can start decoding
// at this frame.
bool TolmConnectionZuq::is_key_frame(uint32_t frame_type, uint32_t video_codec, const unsigned char *data,
                                     uint32_t len)
{
    if (frame_type != FRAME_TYPE_I) return false;
    if (video_codec != ZUQ_VIDEO_CODEC_H264 && video_codec != ZUQ_VIDEO_CODEC_H265) return true;
    if (data == nullptr) return false;
    // A key frame carries its parameter sets ahead of the first picture
    // slice.  Devices put access unit delimiters or SEI in front and mix 3-
    // and 4-byte start codes, so walk the NAL units up to the first slice.
    uint32_t i = 0;
    while (i + 3 < len) {
        // For 00 00 00 01 67 the test fails at index 0 and matches at 1, so both start code
        // lengths work. The NAL byte is then 0x67.
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            unsigned char nal = data[i + 3];
            if (video_codec == ZUQ_VIDEO_CODEC_H264) {
                // The low five bits hold the H.264 type: 0x67 gives 7, a sequence parameter set.
                // Types 1 to 5 are slices, so reaching one first means that no parameter set came
                // before the picture.
                int type = nal & 0x1f;
                if (type == 7) return true;
                if (type >= 1 && type <= 5) return false;
            } else {
                // H.265 keeps its type in the six bits above the lowest: 0x40 gives 32, a video
                // parameter set. Types 0 to 31 are picture slices; others, such as SEI, are passed
                // over.
                int type = (nal >> 1) & 0x3f;
                if (type == 32) return true;
                if (type <= 31) return false;
            }
            i += 3;
        } else {
            ++i;
        }
    }
    return false;
}

// Decodes, decrypts, classifies and hands on one frame. The order matters: is_key_frame reads NAL
// bytes and the copy is made from `msg`, so both need the decrypted data.
int TolmConnectionZuq::handle_frame(const TolmMessageHeader &header)
{
    const int msg_len = TOLM_HEADER_SIZE + static_cast<int>(header.nPayloadLength);
    char *msg = m_read_buf + m_cur_parsed_pos;
    TolmFrameData frame;
    if (!frame.decoder(msg, msg_len)) {
        TOLM_LOG_ERROR(m_log_handle, "TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME decoder failed");
        return -1;
    }
    ZuqFrameInfo &info = frame.get_frame_info();
    if (m_cipher.enable != 0 && info.pData != nullptr && info.frameLen > 0) {
        // The frame data lies inside `msg`, in this thread's read area.
        if (qlmedia_decrypt_frame(&m_cipher, info.frameType, info.pData, static_cast<int>(info.frameLen)) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "frame decrypt failed, type:%u, len:%u", info.frameType, info.frameLen);
            return -1;
        }
    }
    bool key = is_key_frame(info.frameType, frame.get_encoder_info().VideoInfo.codecType, info.pData, info.frameLen);
    // Without a Source there is nobody to send to. That is no error, so the message is consumed
    // and the stream goes on.
    if (m_role != TOLM_ROLE_CLIENT || m_source == nullptr) return 0;
    // The read area is used again for later input, while the frame may live on with the players,
    // so it needs memory of its own.
    char *copy = new char[msg_len];
    memcpy_s(copy, static_cast<size_t>(msg_len), msg, static_cast<size_t>(msg_len));
    // The decoding travels with the copy: the hub's packagers do not decode
    // the frame again.
    DecodedFrame decoded(copy, msg_len, msg, frame, key);
    if (!decoded.ok()) return -1;
    m_source->send_frame(decoded);
    return 0;
}

// Installs the cipher for the frames that follow. The record is encrypted with RSA for this
// server, so its private key opens it; without a server object that is impossible and the
// connection ends.
int TolmConnectionZuq::handle_media_password()
{
    const int payload = static_cast<int>(m_read_buf_pos - m_cur_parsed_pos - TOLM_HEADER_SIZE);
    TolmUserData data(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
    TolmMessageHeader header;
    TolmMessage::decode_header(m_read_buf + m_cur_parsed_pos, m_read_buf_pos - m_cur_parsed_pos, &header);
    if (!data.decoder(m_read_buf + m_cur_parsed_pos, m_read_buf_pos - m_cur_parsed_pos)) {
        TOLM_LOG_ERROR(m_log_handle,
                       "TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD decoder failed, m_read_buf_pos - m_cur_parsed_pos - "
                       "6:%d, m_payload_len:%d",
                       payload, static_cast<int>(header.nPayloadLength));
        return -1;
    }
    int wrapped_len = 0;
    const char *wrapped = data.get_user_data(wrapped_len);
    // The extra byte leaves room for the terminator: a record of the full 512 bytes puts its zero
    // at plain[512], the last element.
    unsigned char plain[MEDIA_PASSWORD_PLAIN_MAX + 1];
    int plain_len = MEDIA_PASSWORD_PLAIN_MAX;
    if (m_server == nullptr ||
        m_server->get_rsa().decrypt_by_rsa_private_key(reinterpret_cast<const unsigned char *>(wrapped), wrapped_len,
                                                       plain, plain_len) != 0 ||
        plain_len < 0 || plain_len > MEDIA_PASSWORD_PLAIN_MAX) {
        TOLM_LOG_ERROR(m_log_handle, "decrypt_by_rsa_private_key failed");
        // The buffer holds the media password in clear, so it is wiped on the failure path here as
        // well as after parsing.
        memset_s(plain, sizeof(plain), 0, sizeof(plain));
        return -1;
    }
    plain[plain_len] = '\0';
    // Drops the former key first, so that nothing of it mixes with the new one when a password
    // arrives a second time.
    qlmedia_clear_cipher(&m_cipher);
    int ret = qlmedia_parse_cipher(reinterpret_cast<const char *>(plain), plain_len, &m_cipher);
    memset_s(plain, sizeof(plain), 0, sizeof(plain));
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "qlmedia_parse_cipher failed");
        return -1;
    }
    TOLM_LOG_INFO(m_log_handle, "media password set, encrypt_enable:%u", m_cipher.enable);
    return 0;
}

// Only a message that does not decode ends the connection. Content that process_talk_info does not
// know is ignored.
int TolmConnectionZuq::handle_user_msg()
{
    TolmUserData data(TOLM_MESSAGE_TYPE_ZUQ_USER_MSG);
    if (!data.decoder(m_read_buf + m_cur_parsed_pos, m_read_buf_pos - m_cur_parsed_pos)) {
        TOLM_LOG_ERROR(m_log_handle, "TOLM_MESSAGE_TYPE_ZUQ_USER_MSG decoder failed");
        return -1;
    }
    int len = 0;
    const char *bytes = data.get_user_data(len);
    process_talk_info(bytes, len);
    return 0;
}

void TolmConnectionZuq::process_talk_info(const char *data, int len)
{
    // A cheap test that spares most user messages the JSON parse. The text may also turn up
    // elsewhere in the message, so the "method" value is still compared exactly below.
    if (!contains(data, len, "audio_codec_info")) return;
    cJSON *root = cJSON_ParseWithLength(data, static_cast<size_t>(len));
    if (root == nullptr) return;
    const cJSON *method = cJSON_GetObjectItemCaseSensitive(root, "method");
    const cJSON *param = cJSON_GetObjectItemCaseSensitive(root, "param");
    if (cJSON_IsString(method) && method->valuestring != nullptr &&
        strcmp(method->valuestring, "audio_codec_info") == 0 && param != nullptr) {
        // The key here is "audio_code", while the talk start answer uses "audio_codec". The two
        // are not interchangeable; a wrong key would read as 0.
        int codec = talk_number(root, param, "audio_code");
        int sample = talk_number(root, param, "sample");
        int channel = talk_number(root, param, "channel");
        int bitwidth = talk_number(root, param, "bitwidth");
        TOLM_LOG_INFO(m_log_handle, "device talk info, audio_code:%d, sample:%d, channel:%d, bitwidth:%d", codec,
                      sample, channel, bitwidth);
        if (m_source != nullptr) m_source->notify_talk_format(DeviceTalkFormat{codec, sample, channel, bitwidth});
    }
    // `method` and `param` point into this tree, so it is released only after their last use. A
    // message with another method gets here too.
    cJSON_Delete(root);
}

void TolmConnectionZuq::handle_talk_start_answer(int msg_len)
{
    // The transport answers talk start with the audio its device takes
    // ({"audio_codec":N,"sample":..,"bitwidth":..,"channel":..} inside
    // `param`): that is the talk format for the players, whatever the
    // device's user message said before.  An answer that does not read is
    // skipped; the stream goes on.
    TolmMessageTalkStartResp answer;
    if (!answer.decoder(m_read_buf + m_cur_parsed_pos, msg_len)) {
        TOLM_LOG_WARN(m_log_handle, "talk start answer does not decode, skipped");
        return;
    }
    // A refusal leaves any talk format reported earlier in place, and the connection stays open.
    if (answer.get_response_result() != 0) {
        TOLM_LOG_WARN(m_log_handle, "talk start refused by the transport, result:%d", answer.get_response_result());
        return;
    }
    const char *param = answer.get_talk_param();
    cJSON *info = cJSON_Parse(param);
    if (!cJSON_IsObject(info)) {
        TOLM_LOG_WARN(m_log_handle, "talk start answer without talk parameters, param:%.64s", param);
        // Also reached when the text did not parse at all; cJSON_Delete accepts the null pointer.
        cJSON_Delete(info);
        return;
    }
    // The parsed object serves as both `root` and `param`, since the parameters are already the
    // top level here. The four values are plain numbers, so the tree can be freed before they are
    // used.
    int codec = talk_number(info, info, "audio_codec");
    int sample = talk_number(info, info, "sample");
    int channel = talk_number(info, info, "channel");
    int bitwidth = talk_number(info, info, "bitwidth");
    cJSON_Delete(info);
    TOLM_LOG_INFO(m_log_handle, "transport talk format, audio_codec:%d, sample:%d, channel:%d, bitwidth:%d", codec,
                  sample, channel, bitwidth);
    if (m_source != nullptr) m_source->notify_talk_format(DeviceTalkFormat{codec, sample, channel, bitwidth});
}

// Passes a playback or download notice on to all players as received, header included. With no
// Source attached it is dropped and 0 keeps the connection open.
int TolmConnectionZuq::forward_notice(uint16_t type)
{
    TolmMessageHeader header;
    const char *msg = m_read_buf + m_cur_parsed_pos;
    if (!TolmMessage::decode_header(msg, m_read_buf_pos - m_cur_parsed_pos, &header)) return -1;
    if (m_role != TOLM_ROLE_CLIENT || m_source == nullptr) return 0;
    const int msg_len = TOLM_HEADER_SIZE + static_cast<int>(header.nPayloadLength);
    char *copy = new char[msg_len];
    memcpy_s(copy, static_cast<size_t>(msg_len), msg, static_cast<size_t>(msg_len));
    OstnetSharedPtrMessage shared;
    if (shared.create(copy, msg_len) != 0) {
        // As in queue_message, the buffer still belongs to the caller when create() fails.
        delete[] copy;
        return -1;
    }
    shared.set_data_type(type);
    // `shared` lives on this stack frame, so a player that queues the notice has to take its own
    // copy, as on_message does.
    m_source->send_to_all_client(&shared, false);
    return 0;
}

// ---- CTolmConnectionHelp ----

CTolmConnectionHelp::CTolmConnectionHelp(int type, const std::string &url, int log_handle,
                                         const std::string &stream_name, const std::string &device_id,
                                         const std::string &channel_id, int stream_type,
                                         const std::string &public_key, TolmServer *server)
    : m_stream_name(stream_name),
      m_connection_type(type),
      m_log_handle(log_handle),
      m_url(url),
      m_server(server),
      m_device_id(device_id),
      m_channel_id(channel_id),
      m_stream_type(stream_type),
      m_public_key(public_key)
{
}

// Runs from the destructor of the connection built in connect_cb. Before that call-back no
// connection owns this object.
CTolmConnectionHelp::~CTolmConnectionHelp()
{
    delete m_connector;
    m_connector = nullptr;
}

// Returns 0 when the connect was started, not when it succeeded; the outcome comes through
// connect_cb. A negative value means that the attempt did not start.
int CTolmConnectionHelp::start(TolmWorker *worker)
{
    if (!worker || !worker->get_engine()) return -1;
    if (!m_connector) m_connector = new (std::nothrow) COstnetConnector(m_log_handle);
    if (!m_connector) return -1;
    if (m_url.empty()) {
        TOLM_LOG_WARN(m_log_handle, "m_url.size < 0");
        return -1;
    }
    size_t p = m_url.find("?token=");
    if (p != std::string::npos) {
        m_token = m_url.substr(p + 7);
        m_url = m_url.substr(0, p);
        size_t s = m_url.rfind('/');
        // Cut the device id after the last "/" (not the "//" of the scheme).
        size_t scheme = m_url.find("://");
        if (s != std::string::npos && (scheme == std::string::npos || s > scheme + 2)) m_url = m_url.substr(0, s);
    }
    TolmUrlParts parts;
    if (tolm_split_url(m_url, TOLM_DEFAULT_PORT, &parts) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "split tolm url error.");
        return -1;
    }
    m_play_mode = parts.app;
    // The scheme wins over the type given to the constructor.
    if (parts.scheme == "tolm") {
        m_connection_type = CONN_TOLM;
    } else if (m_connection_type != CONN_TOLM) {
        TOLM_LOG_ERROR(m_log_handle, "m_connection_type:%d is not CONN_TOLM", m_connection_type);
        abort();
    }
    std::string ip = tolm_dns_resolve(parts.host);
    if (ip.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "resolve ip addr error.");
        return -1;
    }
    m_host_ip = ip;
    m_port = parts.port;
    // Must be set before connect(), because connect_cb hands the new connection to this worker.
    m_worker = worker;
    TOLM_LOG_INFO(m_log_handle, "Tolm flag: %s", mask_ip(ip, parts.port).c_str());
    int ret = m_connector->connect(worker->get_engine(), ip, parts.port, this);
    return ret < 0 ? ret : 0;
}

// Turns the outcome of the connect into a connection object, for a failure as well as a success.
// Other results are ignored.
void CTolmConnectionHelp::connect_cb(int result, int fd)
{
    if (result != OSTNET_CONNECT_OK && result != OSTNET_CONNECT_FAILED) return;
    if (m_connection_type != CONN_TOLM) {
        TOLM_LOG_WARN(m_log_handle, "m_connection_type:%d is not CONN_TOLM, TolmConnection is null", m_connection_type);
        // No connection will take over the socket on this path, so it is closed here.
        if (fd >= 0) ::close(fd);
        return;
    }
    TolmWorker *worker = m_worker;
    // Copied before the connection takes over this object, and cut to ten characters so that the
    // log does not show the whole URL.
    std::string shown = m_url.substr(0, 10);
    // A failed connect gets a connection too, with fd -1, so that the worker receives the failure
    // as an object carrying the stream's identity.
    TolmConnectionZuq *conn =
        new TolmConnectionZuq(m_log_handle, result == OSTNET_CONNECT_OK ? fd : -1, m_connection_type, m_url, m_server,
                              this, m_server != nullptr ? m_server->play_mode_timeouts("live") : sections::PlayModeTimeouts{});
    // The connection owns this help object from here and deletes it with
    // itself; it stays alive at least until the worker's next send pass.
    conn->start_client(worker, m_play_mode, m_stream_name, m_token, m_device_id, m_channel_id, m_stream_type,
                       m_public_key);
    // start_client comes first in both cases, so the worker receives a connection whose identity
    // is set and, on success, whose handshake request has been given to the send queue.
    if (result == OSTNET_CONNECT_OK) {
        worker->add_new_conn(conn);
        TOLM_LOG_INFO(m_log_handle, "connector callback success, connect %s ok", shown.c_str());
    } else {
        worker->add_bad_conn(conn);
        TOLM_LOG_WARN(m_log_handle, "connector callback error, connect %s failed", shown.c_str());
    }
}
