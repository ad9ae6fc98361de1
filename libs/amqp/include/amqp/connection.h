// One AMQP 0-9-1 connection to RabbitMQ over rabbitmq-c: dialling (TCP or
// TLS with the broker verified), logging in, the close handshake, answering
// a broker that closes the connection, waiting for a publisher confirm and
// keeping an idle connection's heartbeats going.  The control services'
// consumer is built on it, and the publisher (publisher.h) that the control
// services' sender and the gateway's blocking client publish through; each
// keeps its own channels, retry rules and log lines, so nothing here logs:
// every failure is a result and a text that says why.
//
//     qorv::amqp::Connection c;
//     if (c.Open(endpoint, limits) != Connection::Stage::kConnected) log(c.Why());
//     amqp_channel_open(c.State(), 1); ...
//
// Threads: one owner at a time; the connection is not locked.
#pragma once

#include <amqp.h>
#include <sys/time.h>

#include <cstdint>
#include <string>

namespace qorv::amqp {

// The bytes of a text, without a copy (valid while the text lives).
amqp_bytes_t BytesOf(const std::string &s);

// The words for an RPC reply that is not normal: the library's error text,
// "Exception (code) Reason: \"text\"" for a broker that closed the channel or
// the connection, or what else came; empty for a normal reply.
std::string ReplyText(const amqp_rpc_reply_t &reply);

struct Endpoint {
    bool tls = false;
    std::string host;
    int port = 5672;
    std::string user;
    std::string password;
    std::string vhost = "/";
};

struct Limits {
    int openTimeoutMs = 5000;
    int rpcTimeoutMs = 0;  // 0: the library's default (no limit)
    int heartbeatSeconds = 10;
    int frameMax = 131072;
};

// What the broker said when it closed a channel or the connection.
struct CloseReason {
    uint16_t code = 0;
    std::string text;
};

class Connection {
public:
    enum class Stage { kConnected, kNoState, kNoSocket, kOpenFailed, kLoginFailed };
    // kTimedOut and kStopped end the publisher's longer wait only
    // (Publisher::AwaitConfirm); WaitConfirm never gives them.
    enum class Confirm { kPending, kAck, kNack, kChannelClosed, kConnectionClosed, kReturnLost, kLost, kTimedOut, kStopped };
    enum class Idle { kQuiet, kFrame, kChannelClosed, kConnectionClosed, kFailed };

    Connection() = default;
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Dials and logs in (channel limit: the broker's).  On a failure the
    // state stays (Release frees it) so that the login reply can be read.
    Stage Open(const Endpoint &endpoint, const Limits &limits);
    // Why the last Open failed: "out of memory", "cannot create the socket",
    // "dial tcp host:port: why" or the login reply's text.
    const std::string &Why() const { return m_why; }
    // The login reply of the last Open (read before Release).
    const amqp_rpc_reply_t &LoginReply() const { return m_login; }

    amqp_connection_state_t State() const { return m_state; }
    // A state that neither the broker nor a failure has ended.
    bool Usable() const { return m_state != nullptr && !m_closed && !m_broken; }
    bool ClosedByBroker() const { return m_closed; }
    // No further use: the close handshake is skipped.
    void MarkBroken() { m_broken = true; }

    // The close handshake with reply code 200 (skipped, with a normal reply,
    // when the connection is no longer usable); `timeoutMs` bounds it (0:
    // the limit set at Open).
    amqp_rpc_reply_t CloseHandshake(int timeoutMs = 0);
    // Frees the state (closing the socket); the library's status, 0 when
    // there was none.
    int Release();

    // Answers the broker's connection.close (the connection is then closed)
    // or a channel.close with their close-ok.
    void AnswerConnectionClose();
    void AnswerChannelClose(amqp_channel_t channel);

    // Waits up to `slice` for the confirm of delivery `tag` on `channel` (an
    // acknowledgement covering it with "multiple" counts).  A message the
    // broker returns is read off the wire and the wait goes on.  kPending:
    // nothing decided within the slice.  kChannelClosed leaves the
    // channel.close unanswered (the caller answers it); a connection.close
    // is answered.  `why` gets the broker's reason, `status` the library's
    // failure.
    Confirm WaitConfirm(amqp_channel_t channel, uint64_t tag, struct timeval slice, CloseReason *why,
                        int *status);

    // Reads one frame for up to `wait`, which lets the library send the
    // heartbeat that is due and take the broker's.  kQuiet: nothing came;
    // kFrame: another frame came; kConnectionClosed: the broker closed the
    // connection (answered); kChannelClosed: it closed `*channel`
    // (unanswered); kFailed: the library's `*status`.
    Idle Pump(struct timeval wait, amqp_channel_t *channel, int *status);

private:
    amqp_connection_state_t m_state = nullptr;
    amqp_rpc_reply_t m_login{};
    std::string m_why;
    bool m_closed = false;
    bool m_broken = false;
};

}  // namespace qorv::amqp
