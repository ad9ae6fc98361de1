/*
 * Carries a broker connection from dialling through login to close, turning library statuses and
 * broker replies into enum results and owned text. A successful Open comes before waiting or
 * pumping; those calls read one frame at a time from the same library state. m_closed and m_broken
 * gate the close handshake, while Release frees the state and resets both flags for another Open.
 * When the broker closes the connection, it is answered on the spot; a channel close is left for
 * the caller to answer.
 */
#include "amqp/connection.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "amqp/amqp_tls.h"

namespace qorv::amqp {

namespace {

// `fmt` opens the quote that this function closes after the reason. Only the prefix goes through
// `buf`, so a long reason is not cut; `fmt` must expand to fewer than 64 characters because `n` is
// used as the length. Code 65535 in "Exception (%u) Reason: \"" takes 27.
std::string printf_text(const char *fmt, unsigned code, const amqp_bytes_t &text)
{
    char buf[64];
    std::string reason(static_cast<const char *>(text.bytes), text.len);
    int n = snprintf(buf, sizeof(buf), fmt, code);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) + reason + "\"";
}

// Splits whole seconds from the remainder, since tv_usec must stay below one million: 1500 ms
// becomes 1 s and 500000 us.
timeval ms_timeval(int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

}  // namespace

// The cast only satisfies the library's non-const field. The length travels with the pointer, so a
// body with zero bytes inside stays whole.
amqp_bytes_t BytesOf(const std::string &s)
{
    amqp_bytes_t b;
    b.len = s.size();
    b.bytes = const_cast<char *>(s.data());
    return b;
}

// Reads `decoded` and the reply text through pointers into the connection's memory, so call it
// while the state that produced the reply still exists. The returned string is independent of it.
std::string ReplyText(const amqp_rpc_reply_t &r)
{
    switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return "";
    case AMQP_RESPONSE_NONE:
        return "missing RPC reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            auto *m = static_cast<amqp_connection_close_t *>(r.reply.decoded);
            return printf_text("Exception (%u) Reason: \"", m->reply_code, m->reply_text);
        }
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            auto *m = static_cast<amqp_channel_close_t *>(r.reply.decoded);
            return printf_text("Exception (%u) Reason: \"", m->reply_code, m->reply_text);
        }
        {
            char buf[48];
            // The id packs the class in the high half and the method in the low half: basic.ack,
            // class 60 method 80, would print as 0x003C0050.
            snprintf(buf, sizeof(buf), "unexpected server method 0x%08X", r.reply.id);
            return buf;
        }
    }
    return "unknown RPC reply";
}

Connection::~Connection() { Release(); }

Connection::Stage Connection::Open(const Endpoint &endpoint, const Limits &limits)
{
    // Frees the previous state and clears both flags, so one object can dial repeatedly without
    // leaking.
    Release();
    m_why.clear();
    m_login = amqp_rpc_reply_t{};
    m_state = amqp_new_connection();
    if (m_state == nullptr) {
        m_why = "out of memory";
        return Stage::kNoState;
    }
    amqp_socket_t *socket = endpoint.tls ? amqp_ssl_socket_new(m_state) : amqp_tcp_socket_new(m_state);
    if (socket == nullptr) {
        m_why = "cannot create the socket";
        return Stage::kNoSocket;
    }
    // Must precede the dial, because the TLS handshake takes place while the socket is being
    // opened.
    if (endpoint.tls) VerifyBroker(socket, endpoint.host);
    timeval open_tv = ms_timeval(limits.openTimeoutMs);
    // Cleared so that an errno left by earlier, unrelated work is not reported as the reason for
    // this dial.
    errno = 0;
    int rc = amqp_socket_open_noblock(socket, endpoint.host.c_str(), endpoint.port, &open_tv);
    if (rc != AMQP_STATUS_OK) {
        // Saved before the text is built, since those calls may change errno.
        int saved = errno;
        m_why = "dial tcp " + endpoint.host + ":" + std::to_string(endpoint.port) + ": " + amqp_error_string2(rc);
        if (rc == AMQP_STATUS_SOCKET_ERROR && saved != 0) m_why += std::string(" (") + strerror(saved) + ")";
        return Stage::kOpenFailed;
    }
    // Set before the login so that it bounds the login too; zero leaves the library's default in
    // place.
    if (limits.rpcTimeoutMs > 0) {
        timeval rpc_tv = ms_timeval(limits.rpcTimeoutMs);
        amqp_set_rpc_timeout(m_state, &rpc_tv);
    }
    m_login = amqp_login(m_state, endpoint.vhost.c_str(), 0, limits.frameMax, limits.heartbeatSeconds,
                         AMQP_SASL_METHOD_PLAIN, endpoint.user.c_str(), endpoint.password.c_str());
    if (m_login.reply_type != AMQP_RESPONSE_NORMAL) {
        // Copied into m_why now, so the explanation outlives Release even though m_login's
        // pointers do not.
        m_why = ReplyText(m_login);
        return Stage::kLoginFailed;
    }
    return Stage::kConnected;
}

// Leaves the state allocated; Release still has to follow. A positive timeout replaces the RPC
// timeout set at Open.
amqp_rpc_reply_t Connection::CloseHandshake(int timeoutMs)
{
    amqp_rpc_reply_t normal{};
    normal.reply_type = AMQP_RESPONSE_NORMAL;
    if (!Usable()) return normal;
    if (timeoutMs > 0) {
        timeval tv = ms_timeval(timeoutMs);
        amqp_set_rpc_timeout(m_state, &tv);
    }
    return amqp_connection_close(m_state, AMQP_REPLY_SUCCESS);
}

// Safe to repeat: with no state it returns 0. It sends no close handshake itself, so call
// CloseHandshake first for an orderly end.
int Connection::Release()
{
    int r = 0;
    if (m_state != nullptr) r = amqp_destroy_connection(m_state);
    m_state = nullptr;
    m_closed = false;
    m_broken = false;
    return r;
}

void Connection::AnswerConnectionClose()
{
    if (m_state == nullptr || m_closed) return;
    // Set before sending, so the connection counts as closed even if the answer cannot be sent,
    // and a second call does nothing.
    m_closed = true;
    amqp_connection_close_ok_t ok;
    // Channel 0 carries connection-level methods.
    amqp_send_method(m_state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
}

// Leaves m_closed alone: only this channel ended, and the connection's other channels go on.
void Connection::AnswerChannelClose(amqp_channel_t channel)
{
    if (m_state == nullptr || m_closed) return;
    amqp_channel_close_ok_t ok;
    amqp_send_method(m_state, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
}

// Follows a single delivery: confirms for other tags or channels are read and dropped, so a caller
// tracking several deliveries cannot recover them afterwards.
Connection::Confirm Connection::WaitConfirm(amqp_channel_t channel, uint64_t tag, struct timeval slice,
                                            CloseReason *why, int *status)
{
    for (;;) {
        amqp_frame_t frame;
        int rc = amqp_simple_wait_frame_noblock(m_state, &frame, &slice);
        if (rc == AMQP_STATUS_TIMEOUT) return Confirm::kPending;
        if (rc != AMQP_STATUS_OK) {
            if (status) *status = rc;
            return Confirm::kLost;
        }
        if (frame.frame_type != AMQP_FRAME_METHOD) continue;
        switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD: {
            auto *ack = static_cast<amqp_basic_ack_t *>(frame.payload.method.decoded);
            // Tags count separately on each channel, hence the channel test. Waiting for tag 5, an
            // ack of 7 with "multiple" covers it; a plain ack of 7, or an ack of 3 with
            // "multiple", does not.
            if (frame.channel == channel && (ack->delivery_tag == tag || (ack->multiple && ack->delivery_tag >= tag)))
                return Confirm::kAck;
            break;
        }
        case AMQP_BASIC_NACK_METHOD: {
            auto *nack = static_cast<amqp_basic_nack_t *>(frame.payload.method.decoded);
            if (frame.channel == channel &&
                (nack->delivery_tag == tag || (nack->multiple && nack->delivery_tag >= tag)))
                return Confirm::kNack;
            break;
        }
        case AMQP_BASIC_RETURN_METHOD: {
            // Unroutable under the mandatory flag: the broker still confirms
            // it; its content is read off the wire and the wait goes on.
            amqp_message_t returned;
            amqp_rpc_reply_t r = amqp_read_message(m_state, frame.channel, &returned, 0);
            if (r.reply_type != AMQP_RESPONSE_NORMAL) {
                if (status) *status = r.library_error;
                return Confirm::kReturnLost;
            }
            // Frees the content that amqp_read_message allocated.
            amqp_destroy_message(&returned);
            break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            auto *m = static_cast<amqp_channel_close_t *>(frame.payload.method.decoded);
            // Copied by length, as the bytes are not zero-terminated and belong to the library.
            if (why) *why = CloseReason{m->reply_code, std::string(static_cast<char *>(m->reply_text.bytes), m->reply_text.len)};
            return Confirm::kChannelClosed;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
            auto *m = static_cast<amqp_connection_close_t *>(frame.payload.method.decoded);
            if (why) *why = CloseReason{m->reply_code, std::string(static_cast<char *>(m->reply_text.bytes), m->reply_text.len)};
            AnswerConnectionClose();
            return Confirm::kConnectionClosed;
        }
        default:
            break;
        }
    }
}

// The frame is not handed on: a confirm arriving here shows only as kFrame and its tag is lost,
// and a close reports no reason text.
Connection::Idle Connection::Pump(struct timeval wait, amqp_channel_t *channel, int *status)
{
    amqp_frame_t frame;
    int rc = amqp_simple_wait_frame_noblock(m_state, &frame, &wait);
    if (rc == AMQP_STATUS_TIMEOUT) return Idle::kQuiet;
    if (rc != AMQP_STATUS_OK) {
        if (status) *status = rc;
        return Idle::kFailed;
    }
    if (frame.frame_type == AMQP_FRAME_METHOD) {
        if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
            AnswerConnectionClose();
            return Idle::kConnectionClosed;
        }
        if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
            if (channel) *channel = frame.channel;
            return Idle::kChannelClosed;
        }
    }
    return Idle::kFrame;
}

}  // namespace qorv::amqp
