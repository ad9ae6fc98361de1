// The read side every first-level transport's Tolm session runs: bytes from
// the socket in, whole messages out to the session's own handling.
//
// Nothing separates Tolm messages on the wire and a read may end anywhere,
// so the framer keeps the unparsed tail between reads (bounded), checks each
// header's payload length before anything is buffered for it, and keeps the
// session's place in the protocol: the first message must be a handshake,
// nothing else is read until the handshake is through, a refused session is
// not read any more, and a second handshake ends the session.  What a
// handshake admits, and what each message does, is the session's business
// (TolmFramedSession); how long messages may be, how much may wait and which
// types a session takes are its TolmFramingPolicy.
//
// The cutting itself is the wire library's framer (tolmwire/framer.h); this
// class keeps the session's place in the protocol over it.
//
// The session calls feed() from parse_message.  An admitted handshake hands
// the session to its worker as the very last step of a feed, after the bytes
// behind the handshake are kept: the worker may run the session at once, so
// the server thread touches nothing after the hand-over.  The worker resumes
// with feed(nullptr, 0) once the session has started there.
//
// Thread: whichever thread owns the session (the server thread until the
// hand-over, then the stream's worker); never two at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolm/tolm_message.h"
#include "tolmwire/framer.h"

// What the session's handshake check decided.
enum class TolmHandshakeOutcome {
    admitted,   // hand the session over now (TolmFramedSession::hand_over)
    parked,     // wait on the server for the token's description (park)
    refused,    // answered -1: nothing it sends is read any more
    failed,     // close the session
};

// The places where a peer broke the protocol that the session logs in its
// own words; the framer closes the session after each.
enum class TolmFramingFault {
    not_a_handshake,    // the first message was another message
    second_handshake,   // a handshake after the session was admitted
    refused_type,       // a type the policy does not take
};

struct TolmFramingPolicy {
    // Longest payload of the handshake (read on the server thread) ...
    uint32_t handshake_max_payload = TOLM_MAX_JSON_PAYLOAD_LEN;
    // ... and of any message afterwards.
    uint32_t max_payload = TOLM_MAX_PAYLOAD_LEN;
    // Bytes the framer may hold unparsed together with the read just taken.
    size_t max_buffered = 0;
    // Message types the session takes once admitted; null takes every type
    // (the session decides what an unknown one means).
    bool (*accept_type)(uint16_t type) = nullptr;
};

// What the framer needs of its session.
class TolmFramedSession {
public:
    virtual ~TolmFramedSession() = default;

    // The whole handshake message (header included, type 0x0001).
    virtual TolmHandshakeOutcome on_handshake(const char *msg, int len, const TolmMessageHeader &hdr) = 0;
    // Admitted: hand the session to its worker.  0, or negative to close.
    // The framer returns at once afterwards.
    virtual int hand_over() = 0;
    // Token not known yet: park the session on the server.  0, or negative.
    virtual int park() = 0;
    // A whole message of an admitted session (header included).  0, or
    // negative to close.
    virtual int on_session_message(const char *msg, int len, const TolmMessageHeader &hdr) = 0;
    // Logs a protocol fault in the session's words.
    virtual void on_framing_fault(TolmFramingFault fault, const TolmMessageHeader &hdr) = 0;
    // Whether the session still reads (socket open, not closed).
    virtual bool framing_open() const = 0;
    // For the framer's own log lines.
    virtual int framing_log_handle() const = 0;
    virtual int framing_fd() const = 0;
};

class TolmSessionFramer {
public:
    enum class Phase {
        handshake,   // the handshake is awaited
        parked,      // handshake read, token pending: input waits
        running,     // admitted: messages go to the session
        refused,     // refused: input is dropped
    };

    explicit TolmSessionFramer(const TolmFramingPolicy &policy);
    TolmSessionFramer(const TolmSessionFramer &) = delete;
    TolmSessionFramer &operator=(const TolmSessionFramer &) = delete;

    // Handles `len` new bytes (none with a null `data`: what waits from
    // before).  0 to go on; negative to close the session.
    int feed(TolmFramedSession &session, const char *data, int len);

    // The session was admitted outside a feed (a parked session whose token
    // arrived, or a test's session that starts admitted).
    void admit();
    Phase phase() const { return m_phase; }
    size_t buffered() const { return m_wire.buffered(); }
    const TolmFramingPolicy &policy() const { return m_policy; }

private:
    // Keeps the bytes of this feed not used yet (bounded); 0 or -1.
    int keep_rest(TolmFramedSession &session);

    TolmFramingPolicy m_policy;
    Phase m_phase = Phase::handshake;
    tolmwire::Framer m_wire;
};
