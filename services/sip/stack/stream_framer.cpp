/*
 * Gathers the bytes of each read in one buffer, cuts the whole messages off its front and keeps
 * the unfinished tail for the next call. Once broken it stays so and refuses all later input.
 */
#include "stack/stream_framer.h"

#include "stack/sip_message.h"

namespace sip::stack {

bool StreamFramer::Feed(const char *data, size_t len, std::vector<std::string> &out)
{
    if (m_broken) return false;
    m_buf.append(data, len);
    size_t pos = 0;
    for (;;) {
        while (pos < m_buf.size() && (m_buf[pos] == '\r' || m_buf[pos] == '\n')) ++pos;
        if (pos >= m_buf.size()) break;
        Framing f;
        int rc = FindFraming(m_buf.data() + pos, m_buf.size() - pos, m_cap, f);
        if (rc < 0) {
            m_broken = true;
            m_buf.clear();
            return false;
        }
        if (rc == 0) break;
        size_t total = f.header_bytes + f.body_bytes;
        if (m_buf.size() - pos < total) break;
        out.emplace_back(m_buf, pos, total);
        pos += total;
    }
    m_buf.erase(0, pos);
    // Measured after the whole messages are cut out, so only the unfinished tail counts against
    // the cap.
    if (m_buf.size() > m_cap) {
        m_broken = true;
        m_buf.clear();
        return false;
    }
    return true;
}

}  // namespace sip::stack
