/*
 * Cuts a session's socket reads into whole messages and takes the session from its handshake to
 * its running phase. Every read goes to feed(), which offers the bytes to the wire framer, takes
 * messages out one at a time and passes them to the session's handshake or message handler,
 * depending on m_phase. Bytes that do not yet make a whole message, or that arrive while the
 * session is parked, are held by keep_rest() for a later feed, within the policy's bound. A
 * negative return tells the caller to close the session.
 */
#include "transport/tolm_session_framer.h"

#include "base/tolm_log.h"

namespace {

tolmwire::FramerLimits wire_limits(const TolmFramingPolicy &policy)
{
    tolmwire::FramerLimits l;
    l.max_payload = policy.handshake_max_payload;
    // Nothing may be kept when the policy allows nothing.
    l.max_buffered = policy.max_buffered ? policy.max_buffered : 1;
    return l;
}

}  // namespace

TolmSessionFramer::TolmSessionFramer(const TolmFramingPolicy &policy) : m_policy(policy), m_wire(wire_limits(policy))
{
}

// Changes the phase only: bytes kept while parked stay where they are until the next feed(), which
// may be feed(nullptr, 0). A running session is left as it is, and a refused one cannot be brought
// back.
void TolmSessionFramer::admit()
{
    if (m_phase == Phase::handshake || m_phase == Phase::parked) m_phase = Phase::running;
}

int TolmSessionFramer::keep_rest(TolmFramedSession &session)
{
    // Counted before keep() runs, because the error line needs the size of the read as it stood
    // then.
    const size_t rest = m_wire.offered();
    if (m_wire.keep() == tolmwire::FrameStatus::need_more) return 0;
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, session.framing_log_handle(), TOLM_FRAME_LOG_MS,
                     "tolm read too longer, len=%d", (int)(m_wire.buffered() + rest));
    return -1;
}

int TolmSessionFramer::feed(TolmFramedSession &session, const char *data, int len)
{
    if (len < 0 || (len > 0 && !data)) return -1;
    if (m_phase == Phase::refused) {
        // Refused and answered: the server drops it with the other
        // unidentified connections; what it sends meanwhile is not read.
        m_wire.reset();
        return 0;
    }
    // A feed without bytes is valid: the loop then works on what earlier feeds kept.
    if (len > 0) m_wire.offer(data, (size_t)len);
    while (m_phase == Phase::handshake || m_phase == Phase::running) {
        // Asked again before each message, since handling the previous one may have closed the
        // session. That ends the feed with 0, not with an error.
        if (!session.framing_open()) {
            m_wire.reset();
            return 0;
        }
        const bool handshake = m_phase == Phase::handshake;
        m_wire.set_max_payload(handshake ? m_policy.handshake_max_payload : m_policy.max_payload);
        // The handshake phase sets no filter, so a wrong first message is taken whole and reported
        // below as not_a_handshake instead of refused_type.
        m_wire.set_type_filter(handshake ? nullptr : m_policy.accept_type);
        tolmwire::FramedMessage m;
        const tolmwire::FrameStatus st = m_wire.next(m);
        if (st == tolmwire::FrameStatus::need_more) break;
        const TolmMessageHeader hdr{m_wire.header().type, m_wire.header().payload_len};
        switch (st) {
        case tolmwire::FrameStatus::too_long:
            // Refused on sight: nothing is buffered for a length past the
            // bound.  Any peer can send one per connection: limited.
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, session.framing_log_handle(), TOLM_FRAME_LOG_MS,
                             "recv head payload size is %d size, it's too long, may be there is an error happend, "
                             "stfd_:%d",
                             (int)hdr.nPayloadLength, session.framing_fd());
            return -1;
        case tolmwire::FrameStatus::refused_type:
            session.on_framing_fault(TolmFramingFault::refused_type, hdr);
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, session.framing_log_handle(), TOLM_FRAME_LOG_MS,
                             "tolm register datacallback failed, fd:%d, ret:%d", session.framing_fd(), -1);
            return -1;
        case tolmwire::FrameStatus::overflow:
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, session.framing_log_handle(), TOLM_FRAME_LOG_MS,
                             "tolm read too longer, len=%d", (int)(m_wire.buffered() + m_wire.offered()));
            return -1;
        default:
            break;
        }
        const char *msg = (const char *)m.bytes.data();
        const int whole = (int)m.bytes.size();
        const TolmMessageHeader mh{m.header.type, m.header.payload_len};
        if (handshake) {
            if (mh.nMsgType != TOLM_MESSAGE_TYPE_HANDSHAKE_REQ) {
                session.on_framing_fault(TolmFramingFault::not_a_handshake, mh);
                return -1;
            }
            const TolmHandshakeOutcome outcome = session.on_handshake(msg, whole, mh);
            switch (outcome) {
            case TolmHandshakeOutcome::failed:
                return -1;
            case TolmHandshakeOutcome::refused:
                m_phase = Phase::refused;
                m_wire.reset();
                return 0;
            case TolmHandshakeOutcome::parked:
                // From here on later feeds skip the loop and only add to the kept bytes, until
                // admit() sets the phase to running.
                m_phase = Phase::parked;
                if (keep_rest(session) != 0) return -1;
                return session.park();
            case TolmHandshakeOutcome::admitted:
                m_phase = Phase::running;
                if (keep_rest(session) != 0) return -1;
                // The worker may run the session from here on.
                return session.hand_over();
            }
            return -1;
        }
        if (mh.nMsgType == TOLM_MESSAGE_TYPE_HANDSHAKE_REQ) {
            session.on_framing_fault(TolmFramingFault::second_handshake, mh);
            return -1;
        }
        // Zero and positive results both go on to the next message; a negative one ends the feed
        // and reaches the caller unchanged.
        const int ret = session.on_session_message(msg, whole, mh);
        if (ret < 0) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, session.framing_log_handle(), TOLM_FRAME_LOG_MS,
                             "tolm register datacallback failed, fd:%d, ret:%d", session.framing_fd(), ret);
            return ret;
        }
    }
    // The loop is not entered while parked, so this is the check that stops a parked session from
    // collecting bytes once it no longer reads.
    if (!session.framing_open()) {
        m_wire.reset();
        return 0;
    }
    // Parked: what comes meanwhile waits for the token.
    return keep_rest(session);
}
