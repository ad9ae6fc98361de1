/*
 * Carries an FLV player from its request to its media. handle_parse_uri() checks the address and
 * token and fills m_identity, from which TokenParamSync() builds the stream name; join_source()
 * uses that name to find the hub on the worker, and start_upstream() can open a pull only after
 * that join. Media then passes through on_media(), which holds pieces back until the first key
 * piece and queues them through queue_copy(). The hub knows this object by pointer, so
 * leave_source() has to run before the object goes away.
 */
#include "flv_player_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <new>

#include "base/tolm_log.h"
#include "base/tolm_secret.h"
#include "base/tolm_utils.h"
#include "config/tolm_config.h"
#include "flowcast_source.h"
#include "net/tolm_conn_httpd.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "platform/media_url_token.h"
#include "tolm/ostnet_message.h"

FlvPlayerConn::FlvPlayerConn(int fd, int log_handle, TolmServer *server, int kind)
    : TolmTlsConnection(fd, log_handle, CONN_HTTPD, server), m_kind(kind)
{
    m_role = TOLM_ROLE_CLIENT;
    // A send pass writes what a player's queue gathered in one write; its
    // short last segment must not wait, under Nagle's rule, for the
    // player's delayed acknowledgement of the previous one, or the pieces
    // of that time leave in one burst.
    if (fd >= 0) {
        // The result is ignored because a failure here costs only delay, not correctness.
        int one = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
}

// The hub was given a raw pointer in join_source(); without this it would keep pointing at a
// destroyed player.
FlvPlayerConn::~FlvPlayerConn() { leave_source(); }

bool FlvPlayerConn::is_media_message(const OstnetSharedPtrMessage &msg) const
{
    // Player pieces carry their own message type, set in queue_copy(), so they are counted as
    // media beside the types the base class knows.
    return msg.get_data_type() == FLOWCAST_MSG_PLAYER_DATA || TolmTlsConnection::is_media_message(msg);
}

// Does nothing but log: a player is attached to its stream by join_source(), not by this call.
int FlvPlayerConn::start_client(TolmWorker *, const std::string &stream_name, const std::string &, const std::string &)
{
    TOLM_LOG_INFO(m_log_handle, "start_client %s", stream_name.c_str());
    return 0;
}

void FlvPlayerConn::TokenParamSync(const TokenParam &param)
{
    // The base class runs first, so that what it puts into m_identity is in place when the name is
    // built from it.
    TolmTlsConnection::TokenParamSync(param);
    // One stream per device, channel and stream type for live; one per
    // session (link key) otherwise, whatever transport feeds it.
    char buf[65];
    // Live viewers of device cam1, channel 0, stream type 1 all get "cam1_0_01" and so share one
    // hub; in other modes the link key takes the place of the type and keeps sessions apart.
    if (m_identity.mode == PlayMode::live)
        snprintf(buf, sizeof(buf), "%s_%s_%02d", m_identity.device_id.c_str(), m_identity.channel_id.c_str(),
                 m_identity.stream_type);
    else
        snprintf(buf, sizeof(buf), "%s_%s_%s", m_identity.device_id.c_str(), m_identity.channel_id.c_str(),
                 m_identity.link_key.c_str());
    m_identity.stream_name = buf;
    TOLM_LOG_INFO(m_log_handle, "http request m_stream_name:%s", stream_name_log_form().c_str());
}

// For "/live/cam1.flv?token=abc" the token is abc, the mode live, the device cam1 and the format
// flv. m_refusal is set ahead of each group of checks, so a plain return of -1 already leaves the
// matching reason behind.
int FlvPlayerConn::handle_parse_uri(const char *uri_text)
{
    m_refusal = PlayerRefusal::BadRequest;
    if (uri_text == nullptr) return -1;
    std::string uri(uri_text);
    std::string token;
    // The token is recognised only as the first query parameter, and everything after "?token="
    // belongs to it. Another query is cut off and leaves the token empty, which is refused below
    // as missing.
    size_t q = uri.find("?token=");
    if (q != std::string::npos) {
        token = uri.substr(q + 7);
        uri.resize(q);
    } else {
        size_t any = uri.find('?');
        if (any != std::string::npos) uri.resize(any);
    }
    size_t slash = uri.rfind('/');
    if (slash == std::string::npos) return -1;
    std::string file = uri.substr(slash + 1);
    uri.resize(slash);
    slash = uri.rfind('/');
    m_identity.set_play_mode(slash == std::string::npos ? uri : uri.substr(slash + 1));
    // The split is at the first dot, so a device id cannot contain one; a name without a dot gets
    // the format flv.
    size_t dot = file.find('.');
    m_identity.device_id = dot == std::string::npos ? file : file.substr(0, dot);
    m_format = dot == std::string::npos ? "flv" : file.substr(dot + 1);
    m_identity.token = token;
    TOLM_LOG_INFO(m_log_handle, "m_stream_name:%s m_format:%s m_play_mode:%s", m_identity.device_id.c_str(),
                  m_format.c_str(), m_identity.play_mode.c_str());
    m_refusal = PlayerRefusal::StreamNotFound;
    if (m_identity.device_id.empty() || !tolm_url_id_valid(m_identity.device_id) ||
        !tolm_url_id_valid(m_identity.play_mode, 16))
        return -1;
    m_refusal = PlayerRefusal::MissingToken;
    if (token.empty()) return -1;

    m_refusal = PlayerRefusal::BadToken;
    MediaUrlTokenManager *mgr = m_server != nullptr ? m_server->get_token_manager() : nullptr;
    if (mgr == nullptr) return -1;
    TolmConfig *cfg = &config();
    TokenParam claims;
    std::string secret = cfg->get_jwt_stream_current_passwd();
    int r1 = mgr->VerifyToken(m_identity.device_id, token, secret, claims);
    int r2 = -1;
    // The old password is tried only after a definite failure with the current one, so tokens
    // signed before a password change still work. A result of 0 means waiting, not failure, and
    // skips this. Both passwords are wiped as soon as they have been used.
    if (r1 < 0) {
        std::string old = cfg->get_jwt_stream_old_passwd();
        r2 = mgr->VerifyToken(m_identity.device_id, token, old, claims);
        tolm_wipe(old);
    }
    tolm_wipe(secret);
    if (r1 > 0 || r2 > 0) {
        // A token plays only the mode it was issued for.
        if (!claims.play_mode.empty() && claims.play_mode != m_identity.play_mode) {
            TOLM_LOG_WARN(m_log_handle, "token does not allow play mode:%s, device id:%s", m_identity.play_mode.c_str(),
                          m_identity.device_id.c_str());
            m_refusal = PlayerRefusal::ModeNotAllowed;
            return -1;
        }
        // Must come before the checks below, which read the user and channel ids from m_identity.
        TokenParamSync(claims);
        TOLM_LOG_INFO(m_log_handle, "handshake success, play mode=%s, device id=%s,  stfd_:%d",
                      m_identity.play_mode.c_str(), m_identity.device_id.c_str(), m_fd);
        if (m_server->check_disconnect_user(m_identity.user_id)) {
            TOLM_LOG_ERROR(m_log_handle, "the user was banned for 3 minutes");
            m_refusal = PlayerRefusal::UserBarred;
            return -1;
        }
        // m_refusal still holds BadToken here, so that is the reason the player is given.
        if (m_identity.device_id.empty() || m_identity.channel_id.empty()) {
            TOLM_LOG_ERROR(m_log_handle, "request uri is invalid");
            return -1;
        }
        return 0;
    }
    // The claims are not applied in this case, so m_identity has no stream name from them yet and
    // the player cannot join. The result is positive: a caller has to test for it apart from 0 and
    // -1.
    if (r1 == 0 || r2 == 0) {
        TOLM_LOG_INFO(m_log_handle, "handshake wait, play mode=%s, device id=%s,  stfd_:%d",
                      m_identity.play_mode.c_str(), m_identity.device_id.c_str(), m_fd);
        return FLOWCAST_TOKEN_WAIT;
    }
    TOLM_LOG_WARN(m_log_handle, "m_device_id:%s m_format:%s m_play_mode:%s handshark failed",
                  m_identity.device_id.c_str(), m_format.c_str(), m_identity.play_mode.c_str());
    return -1;
}

int FlvPlayerConn::join_source(TolmWorker *worker)
{
    m_worker = worker;
    if (worker == nullptr) return -1;
    // Done before the lookup, so the worker holds the connection even when -1 is returned.
    worker->add_conn(this);
    Source *s = worker->find(m_identity.play_mode, m_identity.stream_name);
    // Null both when no hub was found and when the source found is of another type.
    m_flv_source = dynamic_cast<FlowcastSource *>(s);
    m_source = s;
    if (m_flv_source == nullptr) return -1;
    m_flv_source->add_flv_conn(this);
    return 0;
}

void FlvPlayerConn::leave_source()
{
    if (m_flv_source == nullptr) return;
    TOLM_LOG_INFO(m_log_handle, "m_source:%p, m_role:%d, fd:%d, this:%p", static_cast<void *>(m_flv_source), m_role,
                  m_fd, static_cast<void *>(this));
    // The members are cleared before the hub is called, so a second call, for instance from the
    // destructor, returns at once and the player is removed just once.
    FlowcastSource *s = m_flv_source;
    m_flv_source = nullptr;
    m_source = nullptr;
    s->del_flv_conn(this);
}

int FlvPlayerConn::start_upstream()
{
    // For this type 0 means that the URL request succeeded, not that a pull is open:
    // connect_to_device() is not called on this path. Without a file name the recording is looked
    // up by time.
    if (m_identity.conn_duv_type == CONN_DUV_VODSERVE) {
        if (m_identity.file.empty()) {
            if (semd_cmd_get_vod_url_by_time() < 0) {
                TOLM_LOG_ERROR(m_log_handle, "notify fcast player , semd_cmd_get_vod_url_by_time error, send bye.");
                return -1;
            }
        } else if (semd_cmd_get_vod_url_by_file() < 0) {
            TOLM_LOG_ERROR(m_log_handle, "notify fcast player , semd_cmd_get_vod_url_by_file error, send bye.");
            return -1;
        }
        return 0;
    }
    if (generate_pull_url() != 0) {
        TOLM_LOG_ERROR(m_log_handle, "get_duv_server failed m_play_mode:%s m_stream_name:%s",
                       m_identity.play_mode.c_str(), stream_name_log_form().c_str());
        return -1;
    }
    if (connect_to_device() != 0) {
        TOLM_LOG_ERROR(m_log_handle, "connect_to_device failed m_play_mode:%s m_stream_name:%s",
                       m_identity.play_mode.c_str(), stream_name_log_form().c_str());
        return -1;
    }
    return 0;
}

int FlvPlayerConn::connect_to_device()
{
    // Both are set by join_source(), which must have succeeded first.
    if (m_flv_source == nullptr || m_worker == nullptr) return -1;
    if (m_flv_source->open_upstream(upstream_request_of(*this, SubscriberKind::Flv)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "ovqno=%s, CTolmConnectionHelp failed ", stream_name_log_form().c_str());
        return -1;
    }
    return 0;
}

bool FlvPlayerConn::check_timeout()
{
    // A close asked for earlier is carried out here; true tells the caller that the connection has
    // been closed.
    if (m_close_requested) {
        conn_close();
        return true;
    }
    // A player only receives: silence from it is normal while data flows
    // to it; the send time-out still applies.
    m_last_recv_ms = m_last_send_ms;
    return false;
}

// msg stays the caller's: on_media() deletes the header it passed in right after this call.
int FlvPlayerConn::queue_copy(OstnetSharedPtrMessage *msg, const TolmFileRef *file)
{
    if (msg == nullptr || m_fd < 0) return -1;
    // The file range is used only if its length equals the message's, with a negative message
    // length taken as 0. TLS rules it out because the bytes must be encrypted before they are
    // sent.
    if (file != nullptr && *file && !tls_enabled() &&
        file->len() == static_cast<uint64_t>(msg->data_len() > 0 ? msg->data_len() : 0))
        return add_send_file_part(*msg, 0, 1, FLOWCAST_MSG_PLAYER_DATA, file->shared_file(), file->offset());
    OstnetSharedPtrMessage *copy = msg->copy();
    if (copy == nullptr) return -1;
    copy->set_data_type(FLOWCAST_MSG_PLAYER_DATA);
    return add_send_data(copy);
}

int FlvPlayerConn::queue_bytes(const std::string &bytes, int type)
{
    if (m_fd < 0) return -1;
    return add_send_data(bytes.data(), static_cast<int>(bytes.size()), type);
}

// Queues the silent sequence header at most once. While the hub reports no audio information the
// count stays 0, so on_media() tries again with the next piece; after that the count rises whether
// or not a header was returned.
void FlvPlayerConn::send_acc_blank_frame()
{
    if (m_flv_source == nullptr || !m_flv_source->has_audio_info()) return;
    if (m_blank_count == 0) {
        OstnetSharedPtrMessage *h = m_flv_source->get_flv_blank_aac_header(0, this);
        if (h != nullptr) {
            TOLM_LOG_INFO(m_log_handle, "flv_pack_blank_aac_header success");
            queue_copy(h);
            delete h;
        }
    }
    ++m_blank_count;
}

void FlvPlayerConn::on_send_pass_turn()
{
    if (m_flv_source != nullptr && m_fd >= 0) m_flv_source->take_runs(this);
}

// If a non-key piece, a key piece and another non-key piece arrive, the first is dropped; at the
// second the FLV header block is queued, then the silent AAC header if it applies, then the piece
// itself; the third is just queued. A dropped piece returns 0, as waiting is not an error.
int FlvPlayerConn::on_media(OstnetSharedPtrMessage *piece, bool key, const TolmFileRef *file)
{
    if (piece == nullptr || m_fd < 0) return 0;
    if (m_wait_iframe && key) {
        m_wait_iframe = false;
        if (m_wait_flv_header && m_flv_source != nullptr) {
            OstnetSharedPtrMessage *header = m_flv_source->get_flv_header(this);
            if (header != nullptr) {
                m_wait_flv_header = false;
                queue_copy(header);
                delete header;
            }
        }
    }
    if (m_wait_iframe || m_wait_flv_header) {
        TOLM_LOG_DEBUG(m_log_handle, "on_message  m_wait_flv_header:%d,  m_wait_iframe:%d", m_wait_flv_header ? 1 : 0,
                       m_wait_iframe ? 1 : 0);
        return 0;
    }
    if (m_blank_count <= 0) send_acc_blank_frame();
    return queue_copy(piece, file);
}

// Gives an empty string when the date cannot be formatted.
std::string FlvPlayerConn::http_date()
{
    char buf[64];
    if (http_date_rfc1123(buf, sizeof(buf), nullptr) != 0) return std::string();
    return buf;
}
