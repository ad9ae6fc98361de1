/*
 * Cuts a stream of Tolm bytes into whole messages by delegating to the tolmwire framer and
 * translating its results into int codes. A connection either peeks at its own read buffer, or
 * owns a reader whose feed adds bytes and whose next takes messages out. Both paths refuse a
 * payload above the cap, and a reader that has broken takes no more bytes until reset.
 */
#include "tolm/tolm_reader.h"

#include <cstdint>

#include "base/tolm_log.h"

namespace {

tolmwire::FramerLimits reader_limits(uint32_t max_payload_len)
{
    // The clamp keeps header plus payload within int, which the message lengths are returned in:
    // 0x7fff0000 + 6 is still below 0x7fffffff.
    tolmwire::FramerLimits l;
    l.max_payload = max_payload_len > 0x7fff0000U ? 0x7fff0000U : max_payload_len;
    // The reader bounds what it hoards itself (feed), by what is unread.
    l.max_buffered = SIZE_MAX / 4;
    return l;
}

}  // namespace

int tolm_peek_message(const char *data, int len, TolmMessageHeader *header, uint32_t max_payload_len)
{
    if (data == nullptr || len < TOLM_HEADER_SIZE) return 0;
    tolmwire::Header h;
    const long n = tolmwire::peek_message((const uint8_t *)data, (size_t)len, max_payload_len, &h);
    // Filled before the error test, so the caller also sees the type and length of a refused
    // message.
    if (header != nullptr) {
        header->nMsgType = h.type;
        header->nPayloadLength = h.payload_len;
    }
    if (n < 0) {
        TOLM_LOG_ERROR(0, "tolm message type:0x%04x payload size %u is too long (at most %u)", h.type, h.payload_len,
                       max_payload_len);
        return -1;
    }
    return (int)n;
}

// The stored cap is the clamped one, so the limit in feed and the logged maximum agree with what
// the framer enforces.
TolmMessageReader::TolmMessageReader(uint32_t max_payload_len)
    : m_framer(reader_limits(max_payload_len)), m_max_payload_len(reader_limits(max_payload_len).max_payload)
{
}

TolmMessageReader::~TolmMessageReader() = default;

void TolmMessageReader::reset() { m_framer.reset(); }

int TolmMessageReader::feed(const char *data, int len)
{
    if (m_framer.broken()) return -1;
    if (len <= 0) return 0;
    if (data == nullptr) return -1;
    // One incomplete message plus one read never legitimately needs more
    // than this; more means nobody consumes the messages.
    if (m_framer.buffered() > 2 * ((size_t)TOLM_HEADER_SIZE + m_max_payload_len)) {
        // With a cap of 1000 the limit is 2 * (6 + 1000) = 2012 bytes. It is tested before the new
        // bytes are added, so one feed may end above it.
        TOLM_LOG_ERROR(0, "tolm reader: %d unconsumed bytes, refusing more", buffered());
        return -1;
    }
    m_framer.offer(data, (size_t)len);
    return m_framer.keep() == tolmwire::FrameStatus::need_more ? 0 : -1;
}

int TolmMessageReader::next(TolmMessageHeader *header, const char **msg, int *msg_len)
{
    tolmwire::FramedMessage m;
    const tolmwire::FrameStatus st = m_framer.next(m);
    if (st == tolmwire::FrameStatus::need_more) return 0;
    if (st != tolmwire::FrameStatus::message) {
        const tolmwire::Header &h = m_framer.header();
        TOLM_LOG_ERROR(0, "tolm message type:0x%04x payload size %u is too long (at most %u)", h.type, h.payload_len,
                       m_max_payload_len);
        return -1;
    }
    if (header != nullptr) {
        header->nMsgType = m.header.type;
        header->nPayloadLength = m.header.payload_len;
    }
    if (msg != nullptr) *msg = (const char *)m.bytes.data();
    if (msg_len != nullptr) *msg_len = (int)m.bytes.size();
    return 1;
}
