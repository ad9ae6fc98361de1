// Splitting a Tolm byte stream into messages.
//
// Nothing separates Tolm messages on the wire, and a read may end anywhere,
// inside a header included.  tolm_peek_message looks at the front of a byte
// run and says whether a whole message is there; TolmMessageReader keeps the
// unconsumed tail between reads for peers (test clients, tools) that have no
// connection read buffer of their own.  A payload length above the cap is
// refused as soon as its header is seen, before anything is buffered for it.
// Both are the wire library's framer (tolmwire/framer.h) in the media
// servers' call shape.
#pragma once

#include <cstdint>

#include "tolm/tolm_message.h"
#include "tolmwire/framer.h"

// Looks at `len` bytes at `data`.  Returns the size of the whole first
// message (6 + payload) when all of it is present, 0 when more bytes are
// needed (fewer than 6, or the payload is incomplete), -1 when the header
// claims a payload longer than `max_payload_len`.  `header` (may be null) is
// filled whenever 6 bytes are present.
int tolm_peek_message(const char *data, int len, TolmMessageHeader *header,
                      uint32_t max_payload_len = TOLM_MAX_PAYLOAD_LEN);

// Accumulates received bytes and hands out whole messages.
// Thread: one reader per connection, used by the thread that reads it.
class TolmMessageReader {
public:
    explicit TolmMessageReader(uint32_t max_payload_len = TOLM_MAX_PAYLOAD_LEN);
    ~TolmMessageReader();
    TolmMessageReader(const TolmMessageReader &) = delete;
    TolmMessageReader &operator=(const TolmMessageReader &) = delete;

    // Appends received bytes.  Returns 0, or -1 when the reader is broken or
    // the bytes cannot be kept.
    int feed(const char *data, int len);

    // The next whole message: returns 1 and sets `header`, `msg` (the message
    // bytes, header included) and `msg_len`; the bytes stay valid until the
    // next call of feed, next or reset.  Returns 0 when more bytes are
    // needed, -1 when the stream is broken (a payload longer than the cap);
    // once broken the reader stays broken until reset.
    int next(TolmMessageHeader *header, const char **msg, int *msg_len);

    // Unconsumed bytes.
    int buffered() const { return (int)m_framer.buffered(); }
    bool broken() const { return m_framer.broken(); }
    void reset();

private:
    tolmwire::Framer m_framer;
    uint32_t m_max_payload_len;
};
