/*
 * Carries one device's RTMP publish from its socket to the clients of its stream. Bytes read go to
 * the session; on_identified records who the device is and passes the connection to the server,
 * and start, on the worker, attaches it to the stream's source. From then on send_to_client gives
 * each message to the source; before start and after conn_close m_source is null and messages are
 * dropped. Playback control takes another way: client requests become play_record commands sent
 * through unitdesk, not over the RTMP socket. Status reports leave through the worker's HTTP
 * client.
 */
#include "rtmp_publish_connection.h"

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "devgate_config.h"
#include "devgate_server.h"
#include "devgate_messages.h"
#include "devgate_source.h"
#include "net/http_client.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "platform/redis_pool.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

namespace devgate {

namespace {

// Send-queue tag of the RTMP bytes queued for the device.
constexpr int RTMP_TAG_PUBLISH_BYTES = 0x0605;
constexpr const char *kPushRecordPrefix = "PAAS:RTMP_PUSH:";

// Encodes a Tolm message into a new buffer (owned by the caller); null on
// failure.
char *encode_message(TolmMessage &msg, int &len)
{
    char *buf = nullptr;
    len = 0;
    // The encoder may have allocated a buffer before it failed, so it is freed here; delete[] of
    // null does nothing.
    if (!msg.encoder(buf, len)) {
        delete[] buf;
        return nullptr;
    }
    return buf;
}

}  // namespace

// The report target is copied from the configuration once, so a later change of the configuration
// does not reach this connection. Without a server the target keeps its defaults, and
// on_identified fails later.
RtmpPublishConnection::RtmpPublishConnection(int fd, int log_handle, ::DevgateServer *server)
    : DevgateConnection(fd, log_handle, CONN_RTMP, server)
{
    m_session = std::make_unique<RtmpPublishSession>(this, log_handle);
    if (server != nullptr) {
        const DevgateConfig *cfg = &server->devgate_config();
        m_report_target.mix_business_ip = cfg->GetMixBusinessServerAddr();
        m_report_target.mix_business_port = cfg->GetMixBusinessServerPort();
        m_report_target.service_ip = cfg->get_devgate_module_lan_ip("rtmp");
        m_report_target.service_port = cfg->get_devgate_module_listen_port("rtmp");
        m_report_target.idc_id = cfg->get_duv_idc_id();
    }
    TOLM_LOG_INFO(m_log_handle, "RTMPConn construction, stfd_:%d", fd);
}

RtmpPublishConnection::~RtmpPublishConnection()
{
    TOLM_LOG_DEBUG(m_log_handle, "RTMPConn destruction");
}

// ---- reading ----

int RtmpPublishConnection::parse_message(char *data, int len)
{
    // Example: with 30 bytes kept and 100 new ones the session sees 130; if it consumes 110, the
    // last 20 are saved for the next read. The sum is checked in 64 bits so that it cannot
    // overflow before the comparison.
    int saved = get_left_data_size();
    if ((int64_t)saved + len > RTMP_PUBLISH_SAVED_BYTES) {
        TOLM_LOG_WARN(m_log_handle, "tolm read too longer, len=%d", saved + len);
        return -1;
    }
    // The kept tail goes in front of the new bytes; the framework refuses
    // when the thread's read area has not room enough for it.
    if (move_left_data_to_new_buffer(&data, &len) != 0) return -1;
    int consumed = 0;
    int ret = m_session->parse(data, len, &consumed);
    if (ret < 0) return ret;
    // The descriptor may have been cleared while the session was parsing; the rest of the bytes is
    // then of no use.
    if (m_fd < 0) return -1;
    return save_left_data_to_buffer(data + consumed, len - consumed) == 0 ? 0 : -1;
}

int RtmpPublishConnection::send_to_device(const char *data, int len)
{
    if (m_fd < 0) return -1;
    return add_send_data(data, len, RTMP_TAG_PUBLISH_BYTES);
}

void RtmpPublishConnection::on_publishing_message()
{
    // A device that only sends media must not fall to the send time-out.
    m_last_send_ms = get_current_ms();
}

// ---- admission ----

int RtmpPublishConnection::push_record_exists(const std::string &stream_name)
{
    // 1 when the stream has a push record, 0 when none is found, -1 when the pool gives no
    // connection.
    RedisConnectionGuard conn(RedisConnectPool::instance());
    if (!conn) return -1;
    return conn->Exists(kPushRecordPrefix + stream_name) ? 1 : 0;
}

// 1 when the token was found and belongs to device_id, 0 when it is unknown here (or there is no
// host to ask), -1 when it is stale or was issued to another device. The 0 is kept apart from -1
// so that a caller can tell an unknown token from a refused one.
int RtmpPublishConnection::consume_device_token(const std::string &token, const std::string &device_id)
{
    if (m_host == nullptr) return 0;
    StreamInfo info;
    // The store leaves `info` untouched for a token it never had; a token it
    // had carries its expiry, fresh or not.
    if (!m_host->FindUuidAndDelete(token, info)) return info.expire_ms != 0 ? -1 : 0;
    if (info.deviceId != device_id) {
        TOLM_LOG_ERROR(m_log_handle, "rtmp token of device %s presented for device %s", info.deviceId.c_str(),
                       device_id.c_str());
        return -1;
    }
    return 1;
}

// 1 when the token was there and is now used up, 0 when there was no such key, -1 when the store
// could not be asked. The stream name is part of the key, so a token counts only for the stream it
// was stored under.
int RtmpPublishConnection::consume_push_token(const std::string &stream_name, const std::string &token)
{
    RedisConnectionGuard conn(RedisConnectPool::instance());
    if (!conn) return -1;
    long long removed = 0;
    // One DEL is the whole check: of two publishes with the same token only
    // the one whose DEL removed the key gets in.
    if (!conn->Del(RTMP_PUSH_TOKEN_PREFIX + stream_name + ":" + token, removed)) return -1;
    if (removed == 1) {
        TOLM_LOG_INFO(m_log_handle, "rtmp push token used, stream_name_:%s, token:%s", stream_name.c_str(),
                      mask_token_text(token).c_str());
    }
    return removed == 1 ? 1 : 0;
}

// The identity has to be complete before tolm_connection_complete, because start runs on the
// worker and refuses a connection without the device role and a stream name. Set any new field
// above that call, not after it.
int RtmpPublishConnection::on_identified(const RtmpPublishIdentity &id)
{
    m_role = TOLM_ROLE_DEV;
    m_identity.set_play_mode(id.play_mode, id.mode);
    m_identity.stream_name = id.stream_name;
    m_device_stream_key = id.stream_key;
    m_identity.device_id = id.device_id;
    // Kept as a number for the status report and as text for the identity.
    m_channel_num = id.channel_id;
    m_identity.channel_id = std::to_string(id.channel_id);
    m_identity.stream_type = id.stream_type;
    // An empty session id leaves the link key as it was.
    if (!id.session_id.empty()) m_identity.link_key = id.session_id;
    m_identity.token = m_session->request().token;
    m_identity.conn_duv_type = DEVGATE_DUV_RTMP_PUSH;
    if (m_server == nullptr) return -1;
    return m_server->tolm_connection_complete("rtmp", id.stream_key, this);
}

// ---- on the worker ----

int RtmpPublishConnection::start(::TolmWorker *worker)
{
    // Needs on_identified to have run. The connection joins the worker before the checks; each
    // check that fails closes it and returns -1.
    m_worker = worker;
    if (worker == nullptr) return -1;
    worker->add_conn(this);
    if (m_role != TOLM_ROLE_DEV || m_identity.stream_name.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "rtmp start without an admitted device, stfd_:%d", m_fd);
        conn_close();
        return -1;
    }
    ::Source *base = worker->find(m_identity.play_mode, m_identity.stream_name);
    // The cast of a null pointer is null, so the one test below covers both an unknown stream and
    // a source of another type.
    auto *source = dynamic_cast<devgate::DevgateSource *>(base);
    if (source == nullptr) {
        TOLM_LOG_ERROR(m_log_handle, "rtmp start, no devgate source for stream:%s", m_identity.stream_name.c_str());
        conn_close();
        return -1;
    }
    if (m_fd >= 0) {
        if (source->add_device_conn(this) != 0) {
            conn_close();
            return -1;
        }
        // Set only after the source has accepted the device: conn_close takes a non-null m_source
        // to mean there is a device to detach. From here on frames reach the clients.
        m_source = source;
    }
    TOLM_LOG_INFO(m_log_handle, "rtmp start, stfd_:%d, stream:%s", m_fd, m_identity.stream_name.c_str());
    (void)ReportEvent("stream_pushing", "设备正在推流");
    // Clients may have been waiting before the device came and have to be told now. With none
    // there is nothing to do: notify_device_client_online makes the same requests for a client
    // that comes later.
    if (source->get_tolm_client_count() == 0) return 0;
    source->notify_client_device_online();
    // Waiting clients can start decoding only at a key frame, so one is requested at once. A
    // device without an extension protocol is not asked.
    if (m_identity.mode == PlayMode::live) {
        if (!m_session->ext_protocol().empty()) {
            TOLM_LOG_INFO(m_log_handle, "1.rtmp send req key frame req.");
            if (send_insert_key_frame_req() != 0) TOLM_LOG_ERROR(m_log_handle, "1.rtmp send key frame req error.");
        }
    } else if (play_mode_is_recording(m_identity.mode)) {
        TOLM_LOG_INFO(m_log_handle, "1.playback duration:%f", m_session->codec().duration());
        (void)m_session->send_duration_notice();
    }
    return 0;
}

// Can be called more than once: after the first call only clear_fd is left to do.
void RtmpPublishConnection::conn_close()
{
    if (m_source != nullptr) {
        TOLM_LOG_INFO(m_log_handle, "m_source:%p, m_role:%d, fd:%d, this:%p", (void *)m_source, m_role, m_fd,
                      (void *)this);
        ::Source *source = m_source;
        // Cleared before the source is called, so that a conn_close reached from del_device_conn
        // finds null and does not detach a second time.
        m_source = nullptr;
        if (m_role == TOLM_ROLE_DEV) source->del_device_conn(this);
    }
    clear_fd();
}

// Nothing is relayed to a publishing device this way; what clients ask of it goes through
// send_vod_cmd_msg.
int RtmpPublishConnection::on_message(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    (void)msg;
    (void)is_key_frame;
    return 0;
}

bool RtmpPublishConnection::check_timeout()
{
    return false;
}

int RtmpPublishConnection::process_http_client_resp(HttpClientResp *resp)
{
    (void)resp;  // neither unitdesk's nor mix_business's answer is used
    return 0;
}

// Takes over buf on every path. -1 before start or after conn_close means that the message was
// dropped, which is why process_custom_data ignores the result.
int RtmpPublishConnection::send_to_client(char *buf, int len, bool key_frame, int type)
{
    if (buf == nullptr || len <= 0) {
        delete[] buf;
        return -1;
    }
    if (m_source == nullptr) {
        TOLM_LOG_DEBUG(m_log_handle, "send_to_client error, m_source==NULL, so far not start! thread id:%lu",
                       (unsigned long)TolmThread::get_tid());
        delete[] buf;
        return -1;
    }
    OstnetSharedPtrMessage msg;
    // While create fails the buffer is still ours to free; once it succeeds msg owns it and it
    // must not be deleted here.
    if (msg.create(buf, len) != 0) {
        delete[] buf;
        return -1;
    }
    msg.set_data_type(type);
    m_source->send_to_all_client(&msg, key_frame);
    return 0;
}

// ---- device control ----

int RtmpPublishConnection::send_insert_key_frame_req()
{
    return m_session->send_insert_key_frame_req();
}

// Live asks for a key frame so that the new client can start its picture; a recording announces
// its length instead. Other modes need nothing and give 0.
int RtmpPublishConnection::notify_device_client_online()
{
    if (m_identity.mode == PlayMode::live) {
        if (m_session->ext_protocol().empty()) return 0;
        TOLM_LOG_INFO(m_log_handle, "rtmp send req key frame req.");
        int ret = send_insert_key_frame_req();
        if (ret != 0) TOLM_LOG_ERROR(m_log_handle, "rtmp send key frame req error.");
        return ret;
    }
    if (play_mode_is_recording(m_identity.mode)) {
        double duration = m_session->codec().duration();
        TOLM_LOG_INFO(m_log_handle, "notify_device_client_online vod, m_media_transform->duration:%lf", duration);
        // Compared in whole units: a duration of 0.8 becomes 0 and is treated as not known yet.
        if ((int)duration > 0) return m_session->send_duration_notice();
    }
    return 0;
}

// Every mode except live gets the stop, talk included. The result is 0 even when the stop could
// not be sent.
int RtmpPublishConnection::notify_device_client_offline()
{
    if (m_identity.mode != PlayMode::live) (void)send_vod_stop();
    return 0;
}

// The pause test must come first, since rtmp_device_speed maps "0" to 0, which is normal speed.
// "1/16" is sent as speed -4, and a text it does not know plays at normal speed.
int RtmpPublishConnection::notify_device_vod_play_or_pause(const std::string &speed)
{
    if (rtmp_is_pause_speed(speed)) return send_vod_pause();
    return send_vod_speed(rtmp_device_speed(speed));
}

// In talk mode the clients are made readable again only once the device's send queue is empty, so
// their data cannot pile up in front of a slow device. The result is true whether or not anything
// was done.
bool RtmpPublishConnection::check_and_enable_vod_down_talk_readable()
{
    if (m_identity.mode == PlayMode::talk && m_source != nullptr && m_source->get_device_conn() != nullptr &&
        get_send_queue_size() == 0) {
        if (auto *source = dynamic_cast<devgate::DevgateSource *>(m_source)) source->notify_client_readable(true);
    }
    return true;
}

// The common end of all playback commands. Status is 0 for play, seek and speed, 1 for pause and 4
// for stop; frame -1 and an empty start_time stand for no position. An empty body is not sent.
int RtmpPublishConnection::send_play_record(int status, int speed, int frame, const std::string &start_time)
{
    if (m_worker == nullptr) return -1;
    std::string body = rtmp_play_record_body(get_session_id(), status, speed, frame, start_time);
    if (body.empty()) return -1;
    return send_cmd_to_unitdesk("play_record", body);
}

// Position is in ms: 2000 at 25 frames per second becomes frame 50. Zero and negative values pass
// unchanged, so -1 still means no position.
int RtmpPublishConnection::send_vod_start_play(int position)
{
    if (m_worker == nullptr) return -1;
    double fps = m_session->codec().frame_rate();
    int frame = rtmp_position_to_frame(position, fps);
    TOLM_LOG_INFO(m_log_handle, "start play req:%s, framenum:%d, framerate:%lf", get_session_id().c_str(), frame,
                  fps);
    return send_play_record(0, 0, frame, "");
}

int RtmpPublishConnection::send_vod_pause()
{
    if (m_worker == nullptr) return -1;
    TOLM_LOG_INFO(m_log_handle, "play pause req:%s", get_session_id().c_str());
    return send_play_record(1, 0, -1, "");
}

int RtmpPublishConnection::send_vod_speed(int speed)
{
    if (m_worker == nullptr) return -1;
    TOLM_LOG_INFO(m_log_handle, "set play speed req:%s", get_session_id().c_str());
    return send_play_record(0, speed, -1, "");
}

int RtmpPublishConnection::send_vod_stop()
{
    if (m_worker == nullptr) return -1;
    TOLM_LOG_INFO(m_log_handle, "play stop req:%s", get_session_id().c_str());
    return send_play_record(4, 0, -1, "");
}

// The position travels as text, so frame stays -1. Milliseconds are cut off: 1500 becomes
// "19700101000001".
int RtmpPublishConnection::send_vod_start_time(uint64_t time_ms)
{
    if (m_worker == nullptr) return -1;
    TOLM_LOG_INFO(m_log_handle, "start time pos req:%s, start_time:%llu", get_session_id().c_str(),
                  (unsigned long long)time_ms);
    return send_play_record(0, 0, -1, rtmp_start_time_text(time_ms));
}

// Decodes a client's request and turns it into the matching play_record command. The result is -1
// for a null message, a failed decode or a failed send, and 0 for a type that is not playback
// control.
int RtmpPublishConnection::send_vod_cmd_msg(OstnetSharedPtrMessage *msg, int type, DevgateConnection *from)
{
    (void)from;
    if (msg == nullptr) return -1;
    const char *data = msg->data();
    int len = msg->data_len();
    switch (type) {
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED: {
        TolmMessagePayloadPlaybackSpeedReq req;
        if (!req.decoder(data, len)) return -1;
        TOLM_LOG_DEBUG(m_log_handle, "msg.m_header type:%d, m_payload_len:%d", type, (int)req.get_payload_len());
        // A std::string must not be built from null. The empty text used instead is not a pause
        // and plays at normal speed.
        std::string speed = req.get_playback_speed() != nullptr ? req.get_playback_speed() : "";
        return notify_device_vod_play_or_pause(speed);
    }
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP: {
        TolmMessagePayloadPlaybackSkipReq req;
        if (!req.decoder(data, len)) return -1;
        return send_vod_start_play(req.get_playback_skip_start_pos());
    }
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME: {
        TolmMessagePayloadPlaybackStartTimeReq req;
        if (!req.decoder(data, len)) return -1;
        return send_vod_start_time(req.get_playback_start_pos());
    }
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START: {
        TolmMessage req;
        if (!req.decoder(data, len)) return -1;
        TOLM_LOG_DEBUG(m_log_handle, "msg.m_header.m_payload_len:%d", (int)req.get_payload_len());
        // A start request names no position, and -1 says so to the device.
        return send_vod_start_play(-1);
    }
    default:
        return 0;
    }
}

// Turns a device's text into one Tolm message for all clients of the stream. -1 means only that
// the message could not be encoded; a text that is not understood is logged and gives 0.
int RtmpPublishConnection::process_custom_data(const std::string &text)
{
    RtmpCustomDataNotice notice = rtmp_parse_custom_data(text, m_session->codec().frame_rate());
    int len = 0;
    char *buf = nullptr;
    int type = 0;
    switch (notice.kind) {
    case RtmpCustomDataNotice::PLAY_OVER: {
        TolmMessagePayloadPlaybackFileOver over;
        over.set_playback_file_duration(0);
        buf = encode_message(over, len);
        type = TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER;
        TOLM_LOG_INFO(m_log_handle, "playover");
        break;
    }
    case RtmpCustomDataNotice::PROGRESS: {
        // The parser has already reckoned with 25 for want of a rate. Keeping it in the codec lets
        // send_vod_start_play use the same rate for a later skip: with 0 every position would
        // become frame 0.
        if (m_session->codec().frame_rate() == 0) m_session->codec().set_frame_rate(25);
        devgate::TolmMessagePayloadPlaybackProgressInfo progress;
        progress.set_playback_file_duration(notice.duration);
        progress.set_playback_cur_time(notice.cur_time);
        progress.set_playback_cur_date_time(notice.cur_date_time);
        // Every progress notice of the device: not at INFO.
        TOLM_LOG_DEBUG(m_log_handle, "duration:%d, cur_time:%d, cur_data_time:%s, framerate:%f", notice.duration,
                       notice.cur_time, notice.cur_date_time.c_str(), notice.frame_rate);
        buf = encode_message(progress, len);
        type = TOLM_MESSAGE_TYPE_CMD_PLAYBACK_PROGRESS_INFO;
        break;
    }
    case RtmpCustomDataNotice::DEVICE_READY: {
        TolmMessageVodDownReady ready;
        ready.set_vod_down_file_describ("", 0);
        buf = encode_message(ready, len);
        type = TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY;
        TOLM_LOG_INFO(m_log_handle, "deviceready");
        break;
    }
    default:
        // The text comes from the device and can be of any length, so at most 256 bytes of it are
        // logged.
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, m_log_handle, 5000, "recv unknown message :%s",
                         text.substr(0, 256).c_str());
        return 0;
    }
    if (buf == nullptr) return -1;
    (void)send_to_client(buf, len, false, type);
    return 0;
}

// ---- status reports ----

int RtmpPublishConnection::ReportEvent(const std::string &status, const std::string &status_desc)
{
    if (m_fd < 0 || m_role != TOLM_ROLE_DEV) return 0;  // only a device that is pushing
    uint64_t now = get_current_ms();
    // The first report is sent regardless of the interval. After that a call within it gives 0 and
    // sends nothing, even if the status differs from the last one.
    if (m_reported_once && now - m_last_report_ms <= RTMP_STATUS_REPORT_MS) return 0;
    RtmpStatusReport report;
    report.service_ip = m_report_target.service_ip;
    report.service_port = m_report_target.service_port;
    report.idc_id = m_report_target.idc_id;
    report.device_id = m_identity.device_id;
    // A negative channel number is reported as 0.
    report.channel_id = m_channel_num < 0 ? 0 : m_channel_num;
    report.status = status;
    report.status_desc = status_desc;
    TolmTime now_time = TolmTime::now();  // the text lives in this value
    const char *t = now_time.to_rfc3339();
    report.status_time = t != nullptr ? t : "";
    if (SendEventReport(rtmp_status_report_body(report)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send_event_report failed");
        return -1;
    }
    // Noted only after success, so a failed report does not start the interval and the next call
    // tries again.
    m_last_report_ms = now;
    m_reported_once = true;
    return 0;
}

// 0 means that the request was queued, or that there is no target, not that the report arrived. -1
// is returned without a worker or a body.
int RtmpPublishConnection::SendEventReport(const std::string &body)
{
    if (m_worker == nullptr || body.empty()) return -1;
    // Without a configured mix_business there is nobody to tell.
    if (m_report_target.mix_business_ip.empty() || m_report_target.mix_business_port == 0) return 0;
    auto *req = new HttpClientMsg();
    // The client's answer is tied to this connection and ends in process_http_client_resp.
    req->m_conn = this;
    req->m_log_id = m_log_handle;
    req->m_method = "POST";
    req->m_host = m_report_target.mix_business_ip;
    req->m_port = m_report_target.mix_business_port;
    req->m_path = RTMP_STATUS_REPORT_PATH + 1;  // without the leading "/"
    req->m_headers["Content-Type"] = "application/json";
    req->m_body = body;
    req->m_req_device_id = m_identity.device_id;
    req->m_link_key = get_session_id();
    req->m_api_method = "stream_status_report";
    req->m_start_ms = TolmTime::now().to_millsecond();
    // Logged before the hand-over, because req belongs to the HTTP client after add_new_msg and
    // must not be read here any more.
    TOLM_LOG_INFO(m_log_handle, "send_event_report this:%p, fd:%d, m_device_id:%s, host:%s, port:%u", (void *)this,
                  m_fd, m_identity.device_id.c_str(), req->m_host.c_str(), (unsigned)req->m_port);
    m_worker->get_http_client()->add_new_msg(req);
    return 0;
}

}  // namespace devgate
