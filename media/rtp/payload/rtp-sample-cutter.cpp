#include "rtp/payload/rtp-sample-cutter.h"

void RtpSampleCutter::reset(size_t packet_bytes, int channels)
{
    m_channels = channels > 0 ? channels : 1;
    if (packet_bytes < (size_t)m_channels) packet_bytes = (size_t)m_channels;
    m_packet = packet_bytes - packet_bytes % (size_t)m_channels;
    m_started = false;
    m_next = 0;
    m_held.clear();
}

void RtpSampleCutter::push(const uint8_t *data, size_t bytes, uint32_t timestamp, const Out &out)
{
    if (data == nullptr || bytes == 0) return;
    const uint32_t samples = (uint32_t)(m_packet / (size_t)m_channels);
    if (!m_started) {
        m_started = true;
        m_next = timestamp;
    } else {
        const uint32_t end = m_next + (uint32_t)(m_held.size() / (size_t)m_channels);
        if ((int32_t)(timestamp - end) > (int32_t)samples) {
            flush(out);
            m_next = timestamp;
        }
    }
    size_t used = 0;
    if (!m_held.empty()) {
        const size_t take = bytes < m_packet - m_held.size() ? bytes : m_packet - m_held.size();
        m_held.insert(m_held.end(), data, data + take);
        used = take;
        if (m_held.size() < m_packet) return;
        out(m_held.data(), m_packet, m_next);
        m_next += samples;
        m_held.clear();
    }
    for (; bytes - used >= m_packet; used += m_packet) {
        out(data + used, m_packet, m_next);
        m_next += samples;
    }
    m_held.assign(data + used, data + bytes);
}

void RtpSampleCutter::flush(const Out &out)
{
    if (m_held.empty()) return;
    out(m_held.data(), m_held.size(), m_next);
    m_next += (uint32_t)(m_held.size() / (size_t)m_channels);
    m_held.clear();
}
