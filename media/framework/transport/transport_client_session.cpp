/*
 * Applies the rules for one consumer of a stream: what its token admits, what is queued for it,
 * how its playback is paced, and when it is given up. Messages from the stream pass through
 * queue(), which may drop frames for a live client or pause the device side for a recording;
 * resume_if_drained() later undoes that pause from the send pass. check_timeouts() runs on the
 * same pass and reads the clocks that queue() and the device state keep fresh. The client's wished
 * speed and the speed last asked of the device are held apart, and their difference marks a pause
 * made by the queue. Unread answers are counted by the queued messages themselves.
 */
#include "transport/transport_client_session.h"

#include <new>
#include <utility>

#include "base/tolm_log.h"
#include "net/tolm_connection.h"
#include "net/tolm_server.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "tolm/tolm_shared_message.h"
#include "transport/transport_source.h"

// Least time between two lines of a kind a slow or flooding peer can repeat.
static constexpr int REPEAT_LOG_MS = 5000;

namespace {

// An answer that counts itself out of its session's unread answers when the
// framework releases it.  Thread: the session's (queued, written and freed
// there).
class CountedAnswer : public OstnetSharedPtrMessage {
public:
    // Counting starts at construction, before the message is queued, so an answer that is deleted
    // because it could not be built takes its own count back.
    explicit CountedAnswer(std::shared_ptr<int> count) : m_count(std::move(count)) { ++*m_count; }
    ~CountedAnswer() override { --*m_count; }

private:
    std::shared_ptr<int> m_count;
};

// `msg` encoded as a counted answer (its bytes as tolm_make_shared_message
// makes them); null on failure.
OstnetSharedPtrMessage *make_counted(TolmMessage &msg, const std::shared_ptr<int> &count)
{
    char *buf = nullptr;
    int len = 0;
    if (!msg.encoder(buf, len) || buf == nullptr || len <= 0) {
        // Header-only messages encode into a caller buffer of 6 bytes.
        delete[] buf;
        buf = new (std::nothrow) char[TOLM_HEADER_SIZE];
        if (buf == nullptr) return nullptr;
        len = TOLM_HEADER_SIZE;
        if (!msg.encoder(buf, len) || len <= 0) {
            delete[] buf;
            return nullptr;
        }
    }
    CountedAnswer *m = new (std::nothrow) CountedAnswer(count);
    // After a successful create() the buffer belongs to the message; until then it is freed here.
    // Deleting the message on failure also restores the unread count.
    if (!m || m->create(buf, len) != 0) {
        delete[] buf;
        delete m;
        return nullptr;
    }
    m->set_data_type(msg.get_msg_type());
    return m;
}

}  // namespace

// ----------------------------------------------------------------- framing

int TransportFramedSession::hand_over_to(const std::string &worker_key)
{
    m_framed_conn.send_timer();
    TolmServer *server = m_framed_conn.get_server();
    // The connection is filed under the worker key here, while park() files it under its device
    // id.
    if (!server || server->tolm_connection_complete("tolm", worker_key, &m_framed_conn) != 0) return -1;
    return 0;
}

int TransportFramedSession::park()
{
    TolmServer *server = m_framed_conn.get_server();
    if (server) server->TolmConnectionVerifyWait("tolm", m_framed_conn.identity().device_id, &m_framed_conn);
    return 0;
}

void TransportFramedSession::on_framing_fault(TolmFramingFault fault, const TolmMessageHeader &hdr)
{
    const int log = m_framed_conn.get_log_handle();
    const std::string stream = m_framed_conn.stream_name_log_form();
    switch (fault) {
    case TolmFramingFault::not_a_handshake:
        // The log gets a fixed text in place of the payload, so bytes sent by the peer do not
        // reach it.
        TOLM_LOG_ERROR(log, "[tolm]%s, handshake pPayloadBuff=%s decoder error stfd_:%d", stream.c_str(), "(not shown)",
                       m_framed_conn.get_fd());
        return;
    case TolmFramingFault::second_handshake:
        TOLM_LOG_ERROR(log, "[tolm]%s, second handshake on an admitted session, stfd_:%d, conn will close",
                       stream.c_str(), m_framed_conn.get_fd());
        return;
    case TolmFramingFault::refused_type:
        TOLM_LOG_ERROR(log, "%s %s recv unknown type(%d) msg.", m_framed_conn.identity().play_mode.c_str(),
                       stream.c_str(), (int)hdr.nMsgType);
        return;
    }
}

int TransportFramedSession::framing_log_handle() const { return m_framed_conn.get_log_handle(); }
int TransportFramedSession::framing_fd() const { return m_framed_conn.get_fd(); }

// ------------------------------------------------------------------ client

TransportClientSession::TransportClientSession(TolmConnection &conn, const TransportClientPolicy &policy)
    : m_conn(conn), m_policy(policy)
{
    // Both time-out clocks start at the present, so a new session gets the full time before its
    // first check can fire.
    const uint64_t now = conn.get_current_ms();
    m_device_clock = now;
    m_data_clock = now;
}

TransportClientSession::~TransportClientSession() = default;

uint64_t TransportClientSession::now_ms() const { return m_clock ? m_clock() : m_conn.get_current_ms(); }

bool TransportClientSession::is_client_role(int role) const
{
    return m_policy.is_client_role ? m_policy.is_client_role(role) : role == TOLM_ROLE_CLIENT;
}

// An empty grant is judged by the policy alone, and empty_grant_live_only is tested first, so it
// wins when both flags are set. A named grant must match the asked text exactly, except for the
// two download names: with the alias, a grant of "down" admits "download"; without it the texts
// differ and the peer is not admitted.
bool transport_token_grants(const TransportClientPolicy &policy, const std::string &granted, const std::string &asked)
{
    if (granted.empty()) {
        const PlayMode m = play_mode_of(asked, policy.download_alias);
        if (policy.empty_grant_live_only) return m == PlayMode::live;
        if (policy.empty_grant_admits_any) return true;
        return m == PlayMode::live || play_mode_is_recording(m);
    }
    if (granted == asked) return true;
    // Two names of a download (with the alias).
    return policy.download_alias && play_mode_of(granted, true) == PlayMode::down &&
           play_mode_of(asked, true) == PlayMode::down;
}

// ---------------------------------------------------------------- queueing

int TransportClientSession::queue(OstnetSharedPtrMessage *msg, bool is_key_frame, bool client, TransportSource *source)
{
    if (!msg) return 0;
    // Set before any rule below can drop the message, so a client whose frames are being dropped
    // does not run into the data time-out. It uses the connection's clock even when set_clock()
    // has replaced the one for pacing.
    m_data_clock = m_conn.get_current_ms();
    const int type = msg->get_data_type();
    const bool is_frame = type == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME;
    const int log = m_conn.get_log_handle();
    if (m_mode == PlayMode::live) {
        const size_t queued = m_conn.m_send_queue.size();
        // The size is taken before this message is added. With 250 queued a key frame is simply
        // added, and with 251 it cleans first. A non-key frame is still added at 719 and cleans at
        // 720.
        if ((is_key_frame && queued > TRANSPORT_LIVE_KEY_FRAME_CLEAN) || queued >= TRANSPORT_LIVE_MAX_QUEUED) {
            // A slow reader drives these lines: at most one of each per
            // interval for the whole process.
            TOLM_LOG_LIMITED_AT(TOLM_LOG_LEVEL_WARN, log, now_ms(), REPEAT_LOG_MS,
                                "store too much frames, here need clean,bi_frame:%d, msg type:%d, m_messages size:%d",
                                (int)is_key_frame, type, (int)queued);
            m_conn.drop_queued_frames();
            if (m_policy.live_clean_waits_key_frame) m_wait_key_frame = true;
            TOLM_LOG_LIMITED_AT(TOLM_LOG_LEVEL_WARN, log, now_ms(), REPEAT_LOG_MS,
                                "Clean messsage list ,bi_frame:%d, m_messages size:%d", (int)is_key_frame,
                                (int)m_conn.m_send_queue.size());
        }
        // Messages of other types pass even while a key frame is awaited. A key frame that caused
        // the clean-up clears the flag just set and is queued as the new start; a non-key frame is
        // dropped, and 0 tells the caller that this is no error. The flag starts out true, so a
        // live client's first frame is a key frame.
        if (is_frame) {
            if (is_key_frame) m_wait_key_frame = false;
            else if (m_wait_key_frame) return 0;
        }
    } else if (play_mode_is_recording(m_mode) && client) {
        // The device side is ready: what waited from before is stale.
        if (type == TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY) m_conn.free_send_queue();
        // Read after the queue was freed above, so stale messages do not count towards the pause
        // mark.
        const size_t queued = m_conn.m_send_queue.size();
        if (queued > TRANSPORT_VOD_PAUSE_QUEUED) {
            const uint64_t now = now_ms();
            // The control speed doubles as the pause state: "0" means the device side has been
            // told to stop. With 101 messages queued the pause is sent once, and further messages
            // take the branch below, which repeats it only after more than vod_repause_ms. The
            // message at hand is still queued in either case.
            if (m_vod_control_speed != "0") {
                m_vod_control_speed.assign(1, '0');  // not = "0": GCC 12 takes that copy for an overlap
                m_vod_ctrl_ms = now;
                if (source) source->notify_device_play_or_pause("0");
            } else if (now - m_vod_ctrl_ms > m_policy.vod_repause_ms) {
                // The device side went on sending: it is told again.
                m_vod_ctrl_ms = now;
                if (source) source->notify_device_play_or_pause("0");
            }
            if (queued > m_policy.vod_drop_queued) {
                TOLM_LOG_LIMITED_AT(TOLM_LOG_LEVEL_WARN, log, now, REPEAT_LOG_MS, "buffer full, need drop frames!");
                m_conn.drop_queued_frames();
            }
            TOLM_LOG_DEBUG(log,
                           "m_messages.size() > 100 stop read from device. m_play_mode:%s ,m_messages.size():%d, "
                           "_data_type:%d.",
                           m_conn.identity().play_mode.c_str(), (int)m_conn.m_send_queue.size(), type);
        }
    }
    // The caller keeps its own message; the queue gets a copy, so one message can be handed to
    // several sessions.
    OstnetSharedPtrMessage *copy = msg->copy();
    if (!copy) return -1;
    return m_conn.add_send_data(copy);
}

void TransportClientSession::resume_if_drained(bool client, TransportSource *source)
{
    if (!play_mode_is_recording(m_mode) || !client) return;
    if (!source || !source->is_device_online()) return;
    // Nothing is sent while the two speeds agree. That also covers a client that paused by itself:
    // its own speed is "0" too, so a drained queue does not start the device against its wish.
    if (m_conn.m_send_queue.size() > TRANSPORT_VOD_RESUME_QUEUED || m_vod_control_speed == m_vod_speed) return;
    const uint64_t now = now_ms();
    // The wait is strict: with vod_resume_ms at 2000 and a pause sent at 10000, the resume goes
    // out from 12001 on. A value of 0 skips the wait.
    if (m_policy.vod_resume_ms != 0 && now - m_vod_ctrl_ms <= m_policy.vod_resume_ms) return;
    m_vod_ctrl_ms = now;
    m_vod_control_speed = m_vod_speed;
    source->notify_device_play_or_pause(m_vod_control_speed);
    TOLM_LOG_INFO(m_conn.get_log_handle(),
                  "check_and_enable_vod_down_talk_readable m_messages size:%d, m_vod_control_speed:%s, "
                  "m_vod_speed:%s",
                  (int)m_conn.m_send_queue.size(), m_vod_control_speed.c_str(), m_vod_speed.c_str());
}

bool TransportClientSession::on_speed_request(const std::string &speed)
{
    if (m_policy.download_ignores_full_speed && m_mode == PlayMode::down && speed == "100") return false;
    // Both speeds are set because the caller passes the request on to the device when this returns
    // true. A pause made by the queue is thereby forgotten; if the queue is still over its mark,
    // the next message in queue() pauses again.
    m_vod_speed = speed;
    m_vod_control_speed = speed;
    // Per request: a peer decides how often.
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, m_conn.get_log_handle(), 1000, "set play speed m_vod_speed:%s",
                     m_vod_speed.c_str());
    return true;
}

// ----------------------------------------------------------------- answers

int TransportClientSession::answer(TolmMessage &msg, const char *request)
{
    // Tested before the new answer is counted: with 31 unread one more is queued, and with 32 the
    // request closes the session.
    if (*m_unread_answers >= (int)TRANSPORT_MAX_UNREAD_ANSWERS) {
        // What a peer can make us queue without reading stays small.
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_conn.get_log_handle(), 1000,
                         "tolm %s while %d %s are unread, fd:%d, conn close", request, *m_unread_answers,
                         msg.get_msg_type() == TOLM_MESSAGE_TYPE_HEARTBEAT_PONG ? "pongs" : "answers",
                         m_conn.get_fd());
        return -1;
    }
    OstnetSharedPtrMessage *m = make_counted(msg, m_unread_answers);
    if (!m || m_conn.add_send_data(m) != 0) {
        TOLM_LOG_ERROR(m_conn.get_log_handle(), "tolm answer to %s not queued, fd:%d, conn close", request,
                       m_conn.get_fd());
        return -1;
    }
    return 0;
}

int TransportClientSession::answer_ping()
{
    TolmMessageHeartBeatPong pong;
    pong.set_heart_beat(TOLM_HEARTBEAT_TIMEOUT_S);
    if (answer(pong, "ping") != 0) return -1;
    TOLM_LOG_DEBUG(m_conn.get_log_handle(), "recv ping, message.size:%d", (int)m_conn.get_send_queue_size());
    return 0;
}

// ----------------------------------------------------------------- notices

int TransportClientSession::notice(uint16_t type, int32_t event)
{
    const bool abort_notice = transport_is_abort_event(type);
    const int log = m_conn.get_log_handle();
    // Only a repeated abort notice is swallowed, and it returns 0 so that the caller does not
    // close the session for it. Other notices still go out after an abort notice.
    if (abort_notice && m_abort_sent) {
        TOLM_LOG_INFO(log,
                      "send_client_notify_event has sended,stream:%s, msgType:%d, eventType:%d, "
                      "m_has_send_abort_notify:%d",
                      m_conn.stream_name_log_form().c_str(), type, event, 1);
        return 0;
    }
    TOLM_LOG_INFO(log, "send_client_notify_event,stream:%s, msgType:%d, eventType:%d, m_has_send_abort_notify:%d",
                  m_conn.stream_name_log_form().c_str(), type, event, m_abort_sent ? 1 : 0);
    // Marked before the message is made, so an abort notice that fails to be made or queued also
    // uses up the session's one.
    if (abort_notice) m_abort_sent = true;
    OstnetSharedPtrMessage *m = tolm_make_event_message(type, event);
    if (!m) return -1;
    return m_conn.add_send_data(m);
}

// ---------------------------------------------------------------- time-outs

void TransportClientSession::reset_clocks(uint64_t now_ms)
{
    m_device_clock = now_ms;
    m_data_clock = now_ms;
}

bool TransportClientSession::data_timed_out(uint64_t now_ms, int timeout_ms)
{
    // A paused recording (the client's own pause or the queue's) waits.
    if (play_mode_is_recording(m_mode) && (m_vod_speed == "0" || m_vod_control_speed == "0")) m_data_clock = now_ms;
    if (now_ms - m_data_clock <= (uint64_t)timeout_ms) return false;
    // Restarting the clock makes a lasting silence fire once per time-out period instead of on
    // every send pass.
    m_data_clock = now_ms;
    return true;
}

bool TransportClientSession::device_timed_out(uint64_t now_ms, bool device_online, int timeout_ms)
{
    // The clock follows the present while a device is online, so the absence is measured from the
    // last check that saw one.
    if (device_online) {
        m_device_clock = now_ms;
        return false;
    }
    if (now_ms - m_device_clock <= (uint64_t)timeout_ms) return false;
    m_device_clock = now_ms;
    return true;
}

TransportClientSession::TimeoutAction TransportClientSession::check_timeouts(uint64_t now_ms, bool device_online,
                                                                             int device_timeout_ms,
                                                                             int data_timeout_ms, bool notified)
{
    uint16_t event = 0;
    if (device_timed_out(now_ms, device_online, device_timeout_ms)) event = TRANSPORT_EVENT_NO_DEVICE;
    // Both checks run even if the first has fired, so both clocks restart and a single notice
    // covers the two. For a talk session the data check is not made at all.
    if (!is_talk() && data_timed_out(now_ms, data_timeout_ms)) event = TRANSPORT_EVENT_NO_DATA;
    if (event == 0) return TimeoutAction::none;
    return on_timeout_event(event, now_ms, notified);
}

TransportClientSession::TimeoutAction TransportClientSession::on_timeout_event(uint16_t event, uint64_t now_ms,
                                                                               bool notified)
{
    const int log = m_conn.get_log_handle();
    if (m_policy.timeout_close == TransportClientPolicy::TimeoutClose::close_silently) {
        TOLM_LOG_ERROR(log, "tolm check timeout type(%d), conn close.", (int)event);
        return TimeoutAction::close;
    }
    if (m_policy.timeout_close == TransportClientPolicy::TimeoutClose::close_when_notified && notified) {
        TOLM_LOG_ERROR(log, "tolm check timeout type(%d), as same time as, so we will close the connection.",
                       (int)event);
        return TimeoutAction::close;
    }
    TOLM_LOG_WARN(log, "tolm check timeout type(%d).", (int)event);
    int queued;
    // As an abort notice, a repeated one is held back by notice() with 0, so the grace rule below
    // still advances without anything more being queued.
    if (m_policy.timeout_notice_is_abort) {
        queued = notice(event, event);
    } else {
        OstnetSharedPtrMessage *m = tolm_make_event_message(event, event);
        // A notice that cannot be made is dropped; the rule goes on.
        queued = m ? m_conn.add_send_data(m) : 0;
    }
    // This rule does not look at the queue result; the session ends at a later firing, when the
    // caller passes `notified` as true.
    if (m_policy.timeout_close == TransportClientPolicy::TimeoutClose::close_when_notified)
        return TimeoutAction::notified;
    // The queue is over its bound: the peer does not read.
    if (queued != 0) return TimeoutAction::close;
    // Zero stands for no notice so far, and the time of the first one is never moved by later
    // firings. With grace_ms at 10000 and the first notice at 50000, a firing at 60000 still only
    // notifies, and one at 60001 closes. Closing happens only on a firing, so the session may
    // outlast the grace by up to a time-out period.
    if (m_first_timeout_notice_ms == 0) {
        m_first_timeout_notice_ms = now_ms;
    } else if (now_ms - m_first_timeout_notice_ms > m_policy.grace_ms) {
        TOLM_LOG_WARN(log, "close tolm connection, cur_ms:%llu m_timeout_event_sendtime_ms:%llu",
                      (unsigned long long)now_ms, (unsigned long long)m_first_timeout_notice_ms);
        return TimeoutAction::close;
    }
    return TimeoutAction::notified;
}
