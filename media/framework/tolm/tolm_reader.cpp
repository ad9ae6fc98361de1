#include "tolm/tolm_reader.h"

#include <new>

#include "base/tolm_log.h"
#include "securec.h"

int tolm_peek_message(const char *data, int len, TolmMessageHeader *header, uint32_t max_payload_len)
{
    TolmMessageHeader h;
    if (data == nullptr || len < TOLM_HEADER_SIZE) return 0;
    if (!TolmMessage::decode_header(data, len, &h)) return 0;
    if (header != nullptr) *header = h;
    if (h.nPayloadLength > max_payload_len) {
        TOLM_LOG_ERROR(0, "tolm message type:0x%04x payload size %u is too long (at most %u)", h.nMsgType,
                       h.nPayloadLength, max_payload_len);
        return -1;
    }
    const uint64_t total = (uint64_t)TOLM_HEADER_SIZE + h.nPayloadLength;
    if ((uint64_t)len < total) return 0;
    return (int)total;
}

TolmMessageReader::TolmMessageReader(uint32_t max_payload_len)
    : m_max_payload_len(max_payload_len > 0x7fff0000U ? 0x7fff0000U : max_payload_len)
{
}

TolmMessageReader::~TolmMessageReader() { delete[] m_buf; }

void TolmMessageReader::reset()
{
    m_pos = 0;
    m_end = 0;
    m_broken = false;
}

int TolmMessageReader::feed(const char *data, int len)
{
    if (m_broken) return -1;
    if (len <= 0) return 0;
    if (data == nullptr) return -1;
    // Drop what was consumed before growing.
    if (m_pos > 0) {
        size_t left = m_end - m_pos;
        if (left > 0) memmove(m_buf, m_buf + m_pos, left);
        m_pos = 0;
        m_end = left;
    }
    const size_t need = m_end + (size_t)len;
    // One incomplete message plus one read never legitimately needs more
    // than this; more means nobody consumes the messages.
    const size_t limit = 2 * ((size_t)TOLM_HEADER_SIZE + m_max_payload_len) + (size_t)len;
    if (need > limit) {
        TOLM_LOG_ERROR(0, "tolm reader: %d unconsumed bytes, refusing more", (int)m_end);
        return -1;
    }
    if (need > m_capacity) {
        size_t cap = m_capacity ? m_capacity : 4096;
        while (cap < need) cap *= 2;
        char *nb = new (std::nothrow) char[cap];
        if (nb == nullptr) return -1;
        if (m_end > 0) memcpy_s(nb, cap, m_buf, m_end);
        delete[] m_buf;
        m_buf = nb;
        m_capacity = cap;
    }
    memcpy_s(m_buf + m_end, m_capacity - m_end, data, (size_t)len);
    m_end = need;
    return 0;
}

int TolmMessageReader::next(TolmMessageHeader *header, const char **msg, int *msg_len)
{
    if (m_broken) return -1;
    const size_t avail = m_end - m_pos;
    if (avail < (size_t)TOLM_HEADER_SIZE) return 0;
    const int bounded = avail > 0x7fffffffU ? 0x7fffffff : (int)avail;
    TolmMessageHeader h;
    int n = tolm_peek_message(m_buf + m_pos, bounded, &h, m_max_payload_len);
    if (n < 0) {
        m_broken = true;
        return -1;
    }
    if (n == 0) return 0;
    if (header != nullptr) *header = h;
    if (msg != nullptr) *msg = m_buf + m_pos;
    if (msg_len != nullptr) *msg_len = n;
    m_pos += (size_t)n;
    return 1;
}
