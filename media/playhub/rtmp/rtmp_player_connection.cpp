// RtmpPlayerConnection, session: connect, the identification of the client
// (play or one of the three publish sequences), the answers the client sees,
// the stream name and its token, the hand-over to the worker, and the
// commands a client may send while streaming.
#include "rtmp_player_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>

#include "base/tolm_log.h"
#include "base/tolm_secret.h"
#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "platform/media_url_token.h"
#include "rtmp/rtmp_protocol_connection.h"
#include "securec.h"
#include "tolm/ostnet_message.h"

using namespace vrx;

namespace {

// Texts the connect answer names the server with.  Deliberately plain: a
// player needs none of them, and they tell nobody which software runs here.
const VrxServerSignature kServerSignature = {"playhub", "playhub", "", "", "", ""};

// Sent as the clientid property of the status answers built in this file. It is one fixed text for
// all connections, so it cannot be used to tell clients apart.
const char kClientId[] = "ASAICiss";

bool is_command(VrxMessageHeader &h) { return h.is_amf0_command() || h.is_amf3_command(); }

}  // namespace

// The codec receives this connection as the sink for its talk frames and keeps the pointer, so the
// codec must not outlive the connection; the destructor deletes it. A negative fd is accepted and
// merely skips the socket option below.
RtmpPlayerConnection::RtmpPlayerConnection(int fd, int log_handle, TolmServer *server)
    : TolmPlayerConnection(fd, log_handle, CONN_RTMP, server, true),
      m_session(new RtmpPlayerSession(this, log_handle)),
      m_req(new VrxRequest(log_handle)),
      m_res(new VrxResponse()),
      m_codec(new RtmpMediaCodec(this, log_handle))
{
    m_role = TOLM_ROLE_CLIENT;
    uint64_t now = get_current_ms();
    // Both times start at the moment of creation, so an idle time computed from them begins near
    // zero instead of counting from some earlier default.
    m_last_device_online = now;
    m_last_data = now;
    // The send pass gathers what is queued into one write; the short last
    // segment of a write must not wait, under Nagle's rule, for the
    // player's delayed acknowledgement of the previous one (up to 200 ms),
    // or the frames of that time leave in one burst.
    if (fd >= 0) {
        // A failure is deliberately ignored: without the option the connection still works, and
        // its small writes may just leave later.
        int one = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
}

RtmpPlayerConnection::~RtmpPlayerConnection()
{
    // Normally left in conn_close; a connection deleted while still joined
    // (the worker going away) leaves its Source now, its socket still open.
    leave_source();
    delete m_req;
    m_req = nullptr;
    delete m_res;
    m_res = nullptr;
    delete m_codec;
    m_codec = nullptr;
}

// Nothing is started from here: this kind of connection is driven by the messages its client
// sends. Both overloads therefore report success without using their arguments.
int RtmpPlayerConnection::start_client(TolmWorker *, const std::string &, const std::string &, const std::string &)
{
    return 0;
}

int RtmpPlayerConnection::start_client(TolmWorker *, const std::string &, const std::string &, const std::string &,
                                       const std::string &, const std::string &, int, const std::string &)
{
    return 0;
}

int RtmpPlayerConnection::process_http_client_resp(HttpClientResp *resp)
{
    return TolmPlayerConnection::process_http_client_resp(resp);
}

// Has no return value, so the verdict is left in m_token_accepted, which handle_parse_stream_name
// reads right after this call. Acceptance needs both an allowed play mode and a device id.
void RtmpPlayerConnection::TokenParamSync(const TokenParam &param)
{
    // The base class goes first because the checks below read m_identity, and whatever the base
    // stores there from the token has to count.
    TolmPlayerConnection::TokenParamSync(param);
    m_token_play_mode = param.play_mode;
    bool mode_ok = token_allows_play_mode(param.play_mode);
    m_token_accepted = mode_ok && !m_identity.device_id.empty();
    if (!mode_ok) {
        TOLM_LOG_ERROR(m_log_handle, "play mode %s not allowed by the token, token play mode:%s",
                       mask_token_url(m_identity.play_mode).c_str(), param.play_mode.c_str());
    }
}

// Compares against the mode the client asked for, so m_identity.play_mode must already be set from
// the app or the stream name. For example, a token naming "live" is accepted for a request of
// "live" and refused for any other mode, while a token without a mode is refused only for talk.
bool RtmpPlayerConnection::token_allows_play_mode(const std::string &token_mode) const
{
    // A token that names its play mode opens that mode only.  One that names
    // none may watch but never talk to the device.
    if (!token_mode.empty()) return token_mode == m_identity.play_mode;
    return m_identity.mode != PlayMode::talk;
}

// ---- per-state handling ----

int RtmpPlayerConnection::handle_recvd_message(VrxCommonMessage *msg)
{
    // The session status selects the handler: connect first, then identification, then streaming.
    // A negative result is handed to the caller; messages that are merely unexpected give 0 so
    // that the exchange can go on.
    VrxMessageHeader &h = msg->header;
    // Every command may be answered: a peer that asks on without reading
    // what it was answered would make the queue grow without end.
    if (is_command(h) && !peer_reads_its_answers()) return -2;
    switch (m_session->status()) {
    case RTMP_CONN_CONNECT_APP:
        return handle_connect_app(msg);
    case RTMP_CONN_IDENTIFY:
        return handle_identify(msg);
    case RTMP_CONN_STREAMING: {
        // A received message also refreshes the send time, so a client that only publishes and is
        // sent hardly anything does not look idle on the sending side.
        m_last_send_ms = m_last_recv_ms;
        if (is_command(h)) {
            int ret = process_play_control_msg(msg);
            if (ret != 0) TOLM_LOG_ERROR(m_log_handle, "process_play_control_msg error, ret:%d", ret);
            return ret;
        }
        if (h.is_amf0_data() || h.is_amf3_data()) {
            int ret = process_amf_data_msg(msg);
            if (ret != 0) TOLM_LOG_ERROR(m_log_handle, "process_amf_data_msg error, ret:%d", ret);
            return ret;
        }
        // Whatever is neither a command nor a data message ends up here, media included. The
        // return value is fixed at 0, so a message taken this way cannot end the connection
        // through this result.
        process_publish_message(msg);
        return 0;
    }
    default:
        return 0;
    }
}

int RtmpPlayerConnection::handle_connect_app(VrxCommonMessage *msg)
{
    // Messages other than commands and data are skipped before decoding. The status stays
    // unchanged, so the client may still send its connect afterwards.
    VrxMessageHeader &h = msg->header;
    if (!is_command(h) && !h.is_amf0_data() && !h.is_amf3_data()) {
        TOLM_LOG_WARN(m_log_handle, "wait connect-app-pkt, but recv other pkt");
        return 0;
    }
    VrxPacket *packet = nullptr;
    int ret = decode_message(msg, &packet);
    if (ret != 0) return ret;
    // decode_message hands over a packet that this method must free. The owner takes it at once,
    // so each early return below releases it; pkt is only a view of the same object and must not
    // be deleted.
    std::unique_ptr<VrxPacket> owner(packet);
    VrxConnectAppPacket *pkt = dynamic_cast<VrxConnectAppPacket *>(packet);
    if (pkt == nullptr) {
        TOLM_LOG_WARN(m_log_handle, "wait connect-app-pkt, but recv other pkt");
        return 0;
    }
    // Kept because the answer has to carry the id of the request, which is how an RTMP client
    // matches a result to its call.
    m_connect_transaction_id = pkt->transaction_id;

    if (m_session->read_connect_request(pkt, m_req) != 0) return -1;
    if (m_req->args != nullptr) {
        // These properties are optional and used for logging alone. A missing one, or one that is
        // neither a string nor a number, is passed over without affecting the connect.
        static const char *const kLogged[] = {"vrx_version", "vrx_server_ip", "vrx_pid", "vrx_id"};
        for (const char *name : kLogged) {
            VrxAmf0Any *v = m_req->args->get_property(name);
            if (v == nullptr) continue;
            if (v->is_string()) {
                TOLM_LOG_DEBUG(m_log_handle, "rtmp connect info: %s=%s", name, v->to_str().c_str());
            } else if (v->is_number()) {
                TOLM_LOG_DEBUG(m_log_handle, "rtmp connect info: %s=%.0f", name, v->to_number());
            }
        }
    }
    // All four parts must be known before the connect is answered; the stream may still be empty,
    // since it is named later by play, publish or the encoder's announcement.
    if (m_req->schema.empty() || m_req->vhost.empty() || m_req->port.empty() || m_req->app.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "discovery tcUrl failed.  schema=%s, app=%s, stream=%s, ret=%d",
                       m_req->schema.c_str(), mask_token_url(m_req->app).c_str(), m_req->stream.c_str(), -1);
        return -1;
    }
    // A client may carry its token in the tcUrl: never log it whole.
    TOLM_LOG_INFO(m_log_handle, "connect app, pageUrl=%s, swfUrl=%s, schema=%s, app=%s, stream=%s, args=%s",
                  mask_token_url(m_req->pageUrl).c_str(), mask_token_url(m_req->swfUrl).c_str(),
                  m_req->schema.c_str(), mask_token_url(m_req->app).c_str(), m_req->stream.c_str(),
                  m_req->args ? "(obj)" : "null");
    // A first choice of mode, taken from the app. complete_identification repeats it, and a mode
    // inside the stream name can replace it in handle_parse_stream_name.
    m_identity.set_play_mode(m_req->app);

    // The muxer cuts the frames to the chunk size announced here.
    ret = m_session->answer_connect(m_connect_transaction_id, m_req->objectEncoding, kServerSignature, "",
                                    RTMP_WINDOW_ACK_SIZE, RTMP_OUT_CHUNK_SIZE);
    // This method does not set the new status itself. The assertion ties the session's numbering
    // to the connection's, so that the state following the connect is the one handle_recvd_message
    // routes to handle_identify; renumbering either set then fails to compile.
    static_assert(RTMP_CONN_IDENTIFY == vrx::RTMP_SESSION_WAIT_CONNECT + 1, "connect answered: identification");
    return ret;
}

// ---- answers ----

int RtmpPlayerConnection::send_status(int stream_id, const char *command,
                                      std::initializer_list<std::pair<const char *, const char *>> props)
{
    // A null command keeps the packet's default command name. The properties are added in the
    // order given, and all are sent as AMF0 strings.
    VrxOnStatusCallPacket pkt;
    if (command != nullptr) pkt.command_name = command;
    for (const auto &p : props) pkt.data->set(p.first, VrxAmf0Any::str(p.second));
    return send_packet(&pkt, stream_id);
}

// Echoes the transaction id of the request on message stream 0, the stream RTMP uses for commands
// that belong to the connection and not to a media stream.
int RtmpPlayerConnection::send_fmle_start_res(double transaction_id)
{
    VrxFMLEStartResPacket pkt(transaction_id);
    int ret = send_packet(&pkt, 0);
    if (ret != 0) TOLM_LOG_ERROR(m_log_handle, "send VrxFMLEStartResPacket response failed. ret=%d", ret);
    return ret;
}

// ---- identification ----

int RtmpPlayerConnection::handle_identify(VrxCommonMessage *msg)
{
    // Works over several messages, with m_player_level remembering the path: -1 nothing known, 0
    // play without a created stream, 1 stream created, 2 encoder announcement first, 3 publish
    // after a created stream, 4 encoder announcement after a created stream. m_identified becomes
    // true once the stream name is known, after which the second switch decides when the client
    // gets its start answer.
    VrxMessageHeader &h = msg->header;
    if (h.is_ackledgement() || h.is_set_chunk_size() || h.is_window_ackledgement_size() ||
        h.is_user_control_message()) {
        return 0;
    }
    if (!is_command(h)) {
        TOLM_LOG_DEBUG(m_log_handle, "identify ignore messages except AMF0/AMF3 command message. type=%#x",
                       h.message_type);
        return 0;
    }
    VrxPacket *packet = nullptr;
    int ret = decode_message(msg, &packet);
    if (ret != 0) return ret;
    std::unique_ptr<VrxPacket> owner(packet);

    // At most one of these is expected to match; the others are null. The code below relies on the
    // null tests to tell the commands apart.
    VrxPlayPacket *play = dynamic_cast<VrxPlayPacket *>(packet);
    VrxPublishPacket *publish = dynamic_cast<VrxPublishPacket *>(packet);
    VrxFMLEStartPacket *fmle = dynamic_cast<VrxFMLEStartPacket *>(packet);
    VrxCreateStreamPacket *create = dynamic_cast<VrxCreateStreamPacket *>(packet);

    // Reads play without a test, so it may be called only where play is known to be non-null.
    auto take_play = [&]() {
        m_req->stream = play->stream_name;
        m_raw_stream_name = play->stream_name;
        m_req->duration = play->duration;
        m_identified = true;
    };

    if (!m_identified) {
        switch (m_player_level) {
        case -1:
            if (create != nullptr) {
                // The id told to the client here is the one the later answers use. The client is
                // still unidentified: level 1 can become a play, a publish or an encoder session,
                // depending on its next command.
                ret = m_session->answer_create_stream(create->transaction_id, m_res->stream_id);
                if (ret != 0) return ret;
                m_player_level = 1;
                TOLM_LOG_INFO(m_log_handle, "rtmp start play mode m_player_level:%d", m_player_level);
                return 0;
            }
            if (fmle != nullptr) {
                // An encoder announces its stream first; its own answer ends
                // this handling.
                m_identified = true;
                m_player_level = 2;
                TOLM_LOG_INFO(m_log_handle, "rtmp start play mode m_player_level:%d", m_player_level);
                ret = send_fmle_start_res(fmle->transaction_id);
                if (ret != 0) return ret;
                m_req->stream = fmle->stream_name;
                m_raw_stream_name = fmle->stream_name;
                return 0;
            }
            if (play != nullptr) {
                // Some clients play without creating a stream first. Level 0 records that, and the
                // second switch then treats it exactly like level 1.
                m_player_level = 0;
                TOLM_LOG_INFO(m_log_handle, "rtmp start play mode m_player_level:%d", m_player_level);
                take_play();
            }
            break;
        case 1:
            if (play != nullptr) {
                take_play();
            } else if (publish != nullptr) {
                // The name and the start request arrive in one message, so this case falls through
                // to the second switch and completes at once. Level 4 differs: its name comes
                // first and its publish in a later message.
                m_player_level = 3;
                m_req->stream = publish->stream_name;
                m_raw_stream_name = publish->stream_name;
                m_identified = true;
            } else if (fmle != nullptr) {
                m_player_level = 4;
                m_req->stream = fmle->stream_name;
                m_raw_stream_name = fmle->stream_name;
                m_identified = true;
                ret = send_fmle_start_res(fmle->transaction_id);
                if (ret != 0) return ret;
            }
            break;
        default:
            break;
        }
    }

    // Until the client is identified, other calls are answered so that a client waiting for a
    // result can continue. A packet that is not a call is dropped without an answer.
    if (!m_identified) {
        VrxCallPacket *call = dynamic_cast<VrxCallPacket *>(packet);
        if (call == nullptr) return 0;
        return m_session->answer_call(call->transaction_id, call->command_name);
    }

    // Only the request's copy of the name is changed by this. m_raw_stream_name keeps the text as
    // the client sent it, because the token is cut from that one.
    m_req->strip();
    m_identity.stream_name = m_req->stream;
    switch (m_player_level) {
    case 0:
    case 1:
        return complete_identification(false, [this] { return start_play(); });
    case 2:
        if (fmle != nullptr) return send_fmle_start_res(fmle->transaction_id);
        if (create != nullptr) return send_fmle_start_res(create->transaction_id);
        if (publish != nullptr) {
            return complete_identification(true, [this] {
                start_fmle_publish();
                TOLM_LOG_INFO(m_log_handle, "start_fmle_publish success.");
                return 0;
            });
        }
        return 0;
    case 3:
        return complete_identification(true, [this] {
            if (start_flash_publish() != 0) {
                TOLM_LOG_ERROR(m_log_handle, "start_flash_publish falied, m_stream_name:%s m_req->stream:%s",
                               m_identity.stream_name.c_str(), m_req->stream.c_str());
                return -1;
            }
            TOLM_LOG_INFO(m_log_handle, "start_flash_publish success.");
            return 0;
        });
    case 4:
        // The message that brought the client to level 4 was the announcement, which is already
        // answered. Completion waits for the publish command, and anything in between is ignored.
        if (publish == nullptr) return 0;
        return complete_identification(true, [this] {
            if (start_haivision_publish() != 0) {
                TOLM_LOG_ERROR(m_log_handle, "start_haivision_publish falied, m_stream_name:%s m_req->stream:%s",
                               m_identity.stream_name.c_str(), m_req->stream.c_str());
                return -1;
            }
            TOLM_LOG_INFO(m_log_handle, "start_haivision_publish success.");
            return 0;
        });
    default:
        return 0;
    }
}

// The text is built from the role and the stored reason, for example "publish refused: no token".
// When m_refusal is empty, a general sentence takes its place, so the client still gets a
// description.
int RtmpPlayerConnection::send_refusal(bool publish)
{
    const char *why = m_refusal.empty() ? "the play token is missing, invalid or expired" : m_refusal.c_str();
    // Held in a named local because the property list carries only a pointer to its characters,
    // which must stay valid until send_status has built the packet.
    const std::string text = std::string(publish ? "publish refused: " : "play refused: ") + why;
    return send_status(m_res->stream_id, nullptr,
                       {{"level", "error"},
                        {"code", publish ? "NetStream.Publish.BadName" : "NetStream.Play.Failed"},
                        {"description", text.c_str()},
                        {"details", "stream"},
                        {"clientid", kClientId}});
}

// The late counterpart of the refusal in complete_identification, for a client whose token was
// still pending. m_wait_publish was stored when the wait began, so the answer fits the role the
// client had then.
void RtmpPlayerConnection::answer_token_refusal(const char *why)
{
    m_refusal = why != nullptr ? why : "";
    send_refusal(m_wait_publish);
    flush_send_queue();
}

// The callback sends the start answer that belongs to the client's sequence, which lets the play
// and publish paths share one order: check the name and token, answer, then hand over to the
// server. A negative result means refusal or failure, and RTMP_TOKEN_PENDING means the connection
// waits.
int RtmpPlayerConnection::complete_identification(bool publish, const std::function<int()> &answer)
{
    m_identity.set_play_mode(m_req->app);
    TOLM_LOG_INFO(m_log_handle, "m_stream_name:%s m_req->stream:%s", m_identity.stream_name.c_str(),
                  m_req->stream.c_str());
    m_identity.stream_name = m_req->stream;
    // Set before the token is checked, so messages that arrive while a token is pending are
    // handled as streaming ones and identification is not run a second time.
    m_session->set_status(RTMP_CONN_STREAMING);
    // The token is checked before the play or publish is answered: a
    // refused client is told so (an error status with the reason) instead
    // of being told its stream started.
    int ret = handle_parse_stream_name(m_raw_stream_name);
    if (ret < 0) {
        TOLM_LOG_ERROR(m_log_handle, "handle_parse_stream_name falied, m_stream_name:%s m_req->stream:%s",
                       m_identity.stream_name.c_str(), m_req->stream.c_str());
        send_refusal(publish);
        // Flushed before the error is returned, so the reason does not stay in the queue of a
        // connection that is being given up.
        flush_send_queue();
        return -2;
    }
    // The answer goes out before the server takes the connection over, which keeps it ahead of
    // media frames. A client with a pending token is answered here too; if the token then fails,
    // it hears so through answer_token_refusal.
    const int answered = answer();
    if (answered != 0) return answered;
    if (ret == RTMP_TOKEN_PENDING) {
        // Waits among the unidentified connections, out of the server's
        // engine, until the token's description arrives or the server's
        // limit for unidentified connections closes it.
        m_wait_publish = publish;
        if (m_server != nullptr) m_server->TolmConnectionVerifyWait("rtmp", m_identity.stream_name, this);
        return RTMP_TOKEN_PENDING;
    }
    if (m_server == nullptr || m_server->tolm_connection_complete("rtmp", m_identity.stream_name, this) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "tolm_connection_complete failed, stream:%s", m_identity.stream_name.c_str());
        flush_send_queue();
        return -2;
    }
    return 0;
}

// ---- play and publish answers ----

int RtmpPlayerConnection::start_play()
{
    // The order matters to players: stream begin, reset, start, the recorded mark for vod, sample
    // access, and last the data start. The first packet that cannot be sent ends the sequence, and
    // its error goes back through complete_identification, so the server never receives a
    // half-answered play.
    int ret;
    {
        VrxUserControlPacket pkt;
        pkt.event_type = SrcPCUCStreamBegin;
        // Stream begin travels on message stream 0 as a control message and names the media stream
        // in its data. The status answers that follow are sent on that media stream itself.
        pkt.event_data = m_res->stream_id;
        if ((ret = send_packet(&pkt, 0)) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "send VrxUserControlPacket StreamBegin response failed. ret=%d", ret);
            return ret;
        }
    }
    ret = send_status(m_res->stream_id, nullptr,
                      {{"level", "status"},
                       {"code", "NetStream.Play.Reset"},
                       {"description", "Playing and resetting stream."},
                       {"details", "stream"},
                       {"clientid", kClientId}});
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send VrxOnStatusCallPacket NetStream.Play.Reset response failed. ret=%d", ret);
        return ret;
    }
    ret = send_status(m_res->stream_id, nullptr,
                      {{"level", "status"},
                       {"code", "NetStream.Play.Start"},
                       {"description", "Started playing stream."},
                       {"details", "stream"},
                       {"clientid", kClientId}});
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send VrxOnStatusCallPacket NetStream.Play.Start response failed. ret=%d", ret);
        return ret;
    }
    if (play_mode_of(m_req->app) == PlayMode::vod) {
        VrxUserControlPacket pkt;
        pkt.event_type = SrcPCUCStreamIsRecorded;
        pkt.event_data = m_res->stream_id;
        if ((ret = send_packet(&pkt, 0)) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "send stream is recorded response failed. ret=%d", ret);
            return ret;
        }
    }
    {
        // Grants the player access to the raw samples of both tracks; Flash-style clients
        // otherwise refuse it to their scripts.
        VrxSampleAccessPacket pkt;
        pkt.video_sample_access = true;
        pkt.audio_sample_access = true;
        if ((ret = send_packet(&pkt, m_res->stream_id)) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "send VrxSampleAccessPacket response failed. ret=%d", ret);
            return ret;
        }
    }
    {
        VrxOnStatusDataPacket pkt;
        pkt.data->set("code", VrxAmf0Any::str("NetStream.Data.Start"));
        if ((ret = send_packet(&pkt, m_res->stream_id)) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "send VrxOnStatusDataPacket NetStream.Data.Start response failed. ret=%d",
                           ret);
            return ret;
        }
    }
    return 0;
}

int RtmpPlayerConnection::start_flash_publish() { return m_session->send_publish_start(m_res->stream_id); }

// An encoder expects the FCPublish notice before the ordinary publish start. If the notice cannot
// be sent, the start is not attempted.
int RtmpPlayerConnection::start_fmle_publish()
{
    int ret = m_session->send_fc_publish_start(m_res->stream_id);
    if (ret != 0) return ret;
    return start_flash_publish();
}

// The answers equal those of the FMLE sequence; the two differ only in whether the stream was
// created before or after the announcement.
int RtmpPlayerConnection::start_haivision_publish() { return start_fmle_publish(); }

// ---- stream name and token ----

int RtmpPlayerConnection::handle_parse_stream_name(const std::string &raw_name)
{
    // Splits the name as sent. "a/b/c?token=t" gives the token "t", then drops "/c", leaving the
    // stream name "a/b" and the play mode "b". "a/c" gives the stream name "a" and keeps the mode
    // taken from the app, as does a name without a slash, which stays whole.
    std::string name = raw_name;
    std::string token;
    const std::string key = "?token=";
    size_t pos = name.find(key);
    if (pos != std::string::npos) {
        // The token is cut off before slashes are searched, so a slash inside it cannot be
        // mistaken for a path separator. All that follows the key belongs to the token, further
        // parameters included.
        token = name.substr(pos + key.size());
        name = name.substr(0, pos);
    }
    pos = name.rfind('/');
    if (pos != std::string::npos) {
        name = name.substr(0, pos);
        size_t mode_pos = name.rfind('/');
        if (mode_pos != std::string::npos) m_identity.set_play_mode(name.substr(mode_pos + 1));
    }
    m_identity.stream_name = name;
    m_identity.token = token;

    TokenParam claims;
    // Both results start as failures. Without a server there is no token manager, neither check
    // runs, and the name is refused below.
    int current = -1;
    int old = -1;
    MediaUrlTokenManager *tokens = m_server ? m_server->get_token_manager() : nullptr;
    TolmConfig *cfg = &config();
    if (tokens != nullptr && cfg != nullptr) {
        std::string secret = cfg->get_jwt_stream_current_passwd();
        current = tokens->VerifyToken(m_identity.stream_name, token, secret, claims);
        // The secret is a local copy and is wiped straight after use, so it does not linger in
        // freed memory. Any new return between reading and wiping would break that.
        tolm_wipe(secret);
        // The previous secret is tried only when the current one fails, so tokens made before a
        // change of secret can still be accepted. A result of 0 is not a failure and skips the
        // second try.
        if (current < 0) {
            secret = cfg->get_jwt_stream_old_passwd();
            old = tokens->VerifyToken(m_identity.stream_name, token, secret, claims);
            tolm_wipe(secret);
        }
    }
    // A positive result from either secret accepts the token, and claims then holds its
    // description. It must be copied into the identity before the checks below, which read the
    // user, device and channel from there.
    if (current > 0 || old > 0) {
        TokenParamSync(claims);
        TOLM_LOG_INFO(m_log_handle, "handshake success, play mode=%s, device id=%s,  stfd_:%d",
                      mask_token_url(m_identity.play_mode).c_str(), m_identity.device_id.c_str(), m_fd);
        // m_server needs no null test here: a positive result is possible only if the server
        // supplied the token manager.
        if (m_server->check_disconnect_user(m_identity.user_id)) {
            TOLM_LOG_ERROR(m_log_handle, "user %s banned for 3 minutes", m_identity.user_id.c_str());
            m_refusal = "the user was disconnected and may not play for 3 minutes";
            return -1;
        }
        // Tested before m_token_accepted, which is also false for an empty device id. In the other
        // order the client would be told that its play mode is not allowed.
        if (m_identity.device_id.empty() || m_identity.channel_id.empty()) {
            TOLM_LOG_ERROR(m_log_handle, "request uri is invalid");
            m_refusal = "the token names no device or channel";
            return -1;
        }
        if (!m_token_accepted) {
            m_refusal = "the token does not allow this play mode";
            return -1;
        }
        TOLM_LOG_INFO(m_log_handle, "http request m_stream_name:%s", m_identity.stream_name.c_str());
        return 0;
    }
    // Refusal needs both results negative. If one of them is 0 and neither is positive, the code
    // goes on to the pending case.
    if (current < 0 && old < 0) {
        TOLM_LOG_WARN(m_log_handle, "m_device_id:%s m_play_mode:%s handshark failed", m_identity.stream_name.c_str(),
                      mask_token_url(m_identity.play_mode).c_str());
        m_refusal = token.empty() ? "no token" : "the token is invalid, expired or already used";
        return -1;
    }
    // The token's description is still to come: the server matches it by
    // token and device.
    m_identity.device_id = m_identity.stream_name;
    TOLM_LOG_INFO(m_log_handle, "handshake wait, play mode=%s, device id=%s,  stfd_:%d",
                  mask_token_url(m_identity.play_mode).c_str(), m_identity.device_id.c_str(), m_fd);
    // complete_identification tests for a negative value first and compares with this constant
    // afterwards, so the constant must stay positive to be distinct from both failure and success.
    return RTMP_TOKEN_PENDING;
}

// ---- commands while streaming ----

int RtmpPlayerConnection::process_play_control_msg(VrxCommonMessage *msg)
{
    VrxPacket *packet = nullptr;
    int ret = decode_message(msg, &packet);
    if (ret != 0) return ret;
    std::unique_ptr<VrxPacket> owner(packet);

    // A client closing its stream is reported as -1, which handle_recvd_message passes on like an
    // error, although it is an ordinary end of play.
    if (dynamic_cast<VrxCloseStreamPacket *>(packet) != nullptr) {
        TOLM_LOG_ERROR(m_log_handle, "system control message: rtmp close stream. ret=%d", -1);
        return -1;
    }
    if (VrxCallPacket *call = dynamic_cast<VrxCallPacket *>(packet)) {
        // Calls with no meaning here still get an empty result under their own transaction id, so
        // the client is not left waiting.
        VrxCallResPacket res(call->transaction_id);
        res.command_object = VrxAmf0Any::null();
        res.response = VrxAmf0Any::null();
        ret = send_packet(&res, 0);
        if (ret != 0) TOLM_LOG_ERROR(m_log_handle, "send VrxCallResPacket response failed. ret=%d", ret);
        return ret;
    }
    if (VrxPausePacket *pause = dynamic_cast<VrxPausePacket *>(packet)) {
        TOLM_LOG_INFO(m_log_handle, "m_play_mode:%s, cmd:pause", mask_token_url(m_identity.play_mode).c_str());
        // Only a recording can be paused. In other modes the command is accepted without an answer
        // and the media keeps flowing.
        if (!is_recording_mode()) return 0;
        // Pause and resume are sent to the device as speeds: "0" stops it and "1" continues at
        // normal speed, whatever speed was in use before the pause. Having no source counts as a
        // failed request.
        const char *speed = pause->is_pause ? "0" : "1";
        int r = m_source ? m_source->notify_device_vod_speed(speed) : -1;
        if (r != 0) {
            return send_status(0, nullptr,
                               {{"level", "error"},
                                {"code", "NetConnection.Control.Rejected"},
                                {"details", "stream"},
                                {"clientid", kClientId}});
        }
        // Stored only after the request succeeded, so a rejected pause leaves the recorded speeds
        // as they were.
        m_current_speed = speed;
        m_requested_speed = speed;
        if (pause->is_pause) {
            return send_status(0, nullptr,
                               {{"level", "status"},
                                {"code", "NetStream.Pause.Notify"},
                                {"description", "Pause stream playing."},
                                {"details", "stream"},
                                {"clientid", kClientId}});
        }
        return send_status(0, nullptr,
                           {{"level", "status"},
                            {"code", "NetStream.Unpause.Notify"},
                            {"description", "Continue stream playing."},
                            {"details", "stream"},
                            {"clientid", kClientId}});
    }
    if (VrxSeekPacket *seek = dynamic_cast<VrxSeekPacket *>(packet)) {
        double offset = seek->offset;
        // A position outside the int range is clamped rather than undefined.
        int pos = offset > 2147483647.0 ? 2147483647 : (offset < -2147483648.0 ? (int)-2147483647 - 1 : (int)offset);
        TOLM_LOG_INFO(m_log_handle, "m_play_mode:%s, cmd:seek, time:%d", mask_token_url(m_identity.play_mode).c_str(),
                      pos);
        if (!is_recording_mode()) {
            return send_status(0, nullptr,
                               {{"level", "error"},
                                {"code", "NetConnection.Control.Rejected"},
                                {"details", "stream"},
                                {"clientid", kClientId}});
        }
        // Negative positions start from the beginning: -5000 becomes 0, while 3000000000 was
        // already clamped to 2147483647 above. If the seek cannot be made, no notice is sent, and
        // the 0 keeps the connection open.
        if (m_source == nullptr || seek_device_side(pos < 0 ? 0 : pos) != 0) return 0;
        return send_status(0, nullptr,
                           {{"level", "status"},
                            {"code", "NetStream.Seek.Notify"},
                            {"description", "Seeking stream."},
                            {"details", "stream"},
                            {"clientid", kClientId}});
    }
    // Once streaming has begun, this packet type is taken as the end of a publish, not its start,
    // and is answered with the unpublish sequence under the packet's own transaction id.
    if (VrxFMLEStartPacket *fmle = dynamic_cast<VrxFMLEStartPacket *>(packet)) {
        return m_session->send_fmle_unpublish(m_res->stream_id, fmle->transaction_id);
    }
    TOLM_LOG_ERROR(m_log_handle, "ignore all amf0/amf3 command except pause and seek.");
    // Returning 0 keeps the stream running when a client sends a command that is not handled.
    return 0;
}

int RtmpPlayerConnection::process_amf_data_msg(VrxCommonMessage *msg)
{
    // Only a decoding failure is reported to the caller. A custom data packet has its name logged,
    // and other data packets are released without effect.
    VrxPacket *packet = nullptr;
    int ret = decode_message(msg, &packet);
    if (ret != 0) return ret;
    std::unique_ptr<VrxPacket> owner(packet);
    if (VrxOnCustomDataPacket *custom = dynamic_cast<VrxOnCustomDataPacket *>(packet)) {
        TOLM_LOG_INFO(m_log_handle, "recv VrxOnCustomDataPacket:%s", custom->name.c_str());
    }
    return 0;
}
