#include "transport/tolm_session_framer.h"

#include "base/tolm_log.h"

TolmSessionFramer::TolmSessionFramer(const TolmFramingPolicy &policy) : m_policy(policy) {}

void TolmSessionFramer::admit()
{
    if (m_phase == Phase::handshake || m_phase == Phase::parked) m_phase = Phase::running;
}

int TolmSessionFramer::keep_tail(TolmFramedSession &session, const char *p, int n, int pos, bool from_buf)
{
    if (from_buf) {
        m_buf.erase(0, (size_t)pos);
        return 0;
    }
    if (pos >= n) return 0;
    if ((size_t)(n - pos) > m_policy.max_buffered) {
        TOLM_LOG_ERROR(session.framing_log_handle(), "tolm read too longer, len=%d", n - pos);
        return -1;
    }
    m_buf.assign(p + pos, (size_t)(n - pos));
    return 0;
}

int TolmSessionFramer::feed(TolmFramedSession &session, const char *data, int len)
{
    if (len < 0 || (len > 0 && !data)) return -1;
    if (m_phase == Phase::refused) {
        // Refused and answered: the server drops it with the other
        // unidentified connections; what it sends meanwhile is not read.
        m_buf.clear();
        return 0;
    }
    const bool from_buf = !m_buf.empty();
    if (from_buf) {
        const size_t total = m_buf.size() + (size_t)len;
        if (total > m_policy.max_buffered) {
            TOLM_LOG_ERROR(session.framing_log_handle(), "tolm read too longer, len=%d", (int)total);
            return -1;
        }
        if (len > 0) m_buf.append(data, (size_t)len);
    }
    const char *p = from_buf ? m_buf.data() : data;
    const int n = from_buf ? (int)m_buf.size() : len;
    int pos = 0;
    while (m_phase == Phase::handshake || m_phase == Phase::running) {
        if (!session.framing_open()) {
            m_buf.clear();
            return 0;
        }
        if (n - pos < TOLM_HEADER_SIZE) break;
        TolmMessageHeader hdr;
        TolmMessage::decode_header(p + pos, n - pos, &hdr);
        const bool handshake = m_phase == Phase::handshake;
        const uint32_t limit = handshake ? m_policy.handshake_max_payload : m_policy.max_payload;
        // Refused on sight: nothing is buffered for a length past the bound.
        if (hdr.nPayloadLength > limit) {
            TOLM_LOG_ERROR(session.framing_log_handle(),
                           "recv head payload size is %d size, it's too long, may be there is an error happend, "
                           "stfd_:%d",
                           (int)hdr.nPayloadLength, session.framing_fd());
            return -1;
        }
        if (!handshake && m_policy.accept_type && !m_policy.accept_type(hdr.nMsgType)) {
            session.on_framing_fault(TolmFramingFault::refused_type, hdr);
            TOLM_LOG_ERROR(session.framing_log_handle(), "tolm register datacallback failed, fd:%d, ret:%d",
                           session.framing_fd(), -1);
            return -1;
        }
        const int64_t whole64 = (int64_t)TOLM_HEADER_SIZE + (int64_t)hdr.nPayloadLength;
        if ((int64_t)(n - pos) < whole64) {
            if (handshake)
                TOLM_LOG_DEBUG(session.framing_log_handle(),
                               "m_read_buf_pos(%d) < msg.m_header.m_payload_len(%d) + 6 + m_cur_parsed_pos(%d) "
                               "(total:%d)",
                               n, (int)hdr.nPayloadLength, pos, (int)hdr.nPayloadLength + 6 + pos);
            break;
        }
        const int whole = (int)whole64;
        if (handshake) {
            if (hdr.nMsgType != TOLM_MESSAGE_TYPE_HANDSHAKE_REQ) {
                session.on_framing_fault(TolmFramingFault::not_a_handshake, hdr);
                return -1;
            }
            const TolmHandshakeOutcome outcome = session.on_handshake(p + pos, whole, hdr);
            pos += whole;
            switch (outcome) {
            case TolmHandshakeOutcome::failed:
                return -1;
            case TolmHandshakeOutcome::refused:
                m_phase = Phase::refused;
                m_buf.clear();
                return 0;
            case TolmHandshakeOutcome::parked:
                m_phase = Phase::parked;
                if (keep_tail(session, p, n, pos, from_buf) != 0) return -1;
                return session.park();
            case TolmHandshakeOutcome::admitted:
                m_phase = Phase::running;
                if (keep_tail(session, p, n, pos, from_buf) != 0) return -1;
                // The worker may run the session from here on.
                return session.hand_over();
            }
            return -1;
        }
        if (hdr.nMsgType == TOLM_MESSAGE_TYPE_HANDSHAKE_REQ) {
            session.on_framing_fault(TolmFramingFault::second_handshake, hdr);
            return -1;
        }
        const int ret = session.on_session_message(p + pos, whole, hdr);
        if (ret < 0) {
            TOLM_LOG_ERROR(session.framing_log_handle(), "tolm register datacallback failed, fd:%d, ret:%d",
                           session.framing_fd(), ret);
            return ret;
        }
        pos += whole;
    }
    if (!session.framing_open()) {
        m_buf.clear();
        return 0;
    }
    return keep_tail(session, p, n, pos, from_buf);
}
