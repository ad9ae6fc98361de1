#include "rtsp/rtsp_interleaved.h"

#include <cstring>

namespace rtsp {

bool RtspInterleavedFramer::feed(const uint8_t *data, size_t size, InterleavedReader &reader)
{
    feed_some(data, size, reader);
    return !m_failed;
}

size_t RtspInterleavedFramer::feed_some(const uint8_t *data, size_t size, InterleavedReader &reader)
{
    m_stopped = false;
    if (m_failed) return 0;
    size_t pos = 0;
    while (pos < size) {
        switch (m_state) {
        case State::Text: {
            if (m_text_between && data[pos] == '$') {
                m_state = State::Channel;
                ++pos;
                break;
            }
            // A run of text up to the next "$" (a "$" at the start of the run
            // is the message's own byte: the reader is inside a message).
            const void *dollar = memchr(data + pos + 1, '$', size - pos - 1);
            size_t end = dollar ? (size_t)((const uint8_t *)dollar - data) : size;
            TextState st = reader.on_text(data + pos, end - pos);
            pos = end;
            if (st == TextState::Failed) {
                m_failed = true;
                return pos;
            }
            if (st == TextState::Stop) {
                m_text_between = true;
                m_stopped = true;
                size_t unread = reader.unread_text();
                return pos - (unread < pos ? unread : pos);
            }
            m_text_between = st == TextState::Between;
            break;
        }
        case State::Channel:
            m_channel = data[pos++];
            m_state = State::LengthHigh;
            break;
        case State::LengthHigh:
            m_length = (size_t)data[pos++] << 8;
            m_state = State::LengthLow;
            break;
        case State::LengthLow:
            m_length |= data[pos++];
            m_frame.clear();
            if (m_length == 0) {
                m_state = State::Text;
                reader.on_frame(m_channel, data + pos, 0);
            } else {
                m_state = State::Payload;
            }
            break;
        case State::Payload: {
            size_t left = size - pos;
            if (m_frame.empty() && left >= m_length) {
                m_state = State::Text;
                pos += m_length;
                reader.on_frame(m_channel, data + pos - m_length, m_length);
                break;
            }
            size_t take = m_length - m_frame.size();
            if (take > left) take = left;
            m_frame.insert(m_frame.end(), data + pos, data + pos + take);
            pos += take;
            if (m_frame.size() == m_length) {
                m_state = State::Text;
                reader.on_frame(m_channel, m_frame.data(), m_frame.size());
                m_frame.clear();
            }
            break;
        }
        }
    }
    return pos;
}

void RtspInterleavedFramer::reset()
{
    m_state = State::Text;
    m_text_between = true;
    m_failed = false;
    m_stopped = false;
    m_length = 0;
    m_frame.clear();
    m_frame.shrink_to_fit();
}

bool RtspInterleavedFramer::write_header(uint8_t channel, size_t size, uint8_t out[4])
{
    if (size > kMaxFrame) return false;
    out[0] = '$';
    out[1] = channel;
    out[2] = (uint8_t)(size >> 8);
    out[3] = (uint8_t)size;
    return true;
}

}  // namespace rtsp
