// The one resumable Tolm framer: bytes in, messages out.
//
// Nothing separates Tolm messages on the wire and a read may end anywhere,
// inside a header included.  The framer keeps its place between reads: the
// caller offers each read, then takes messages with next() until it says
// more bytes are needed.  Every header is checked the moment its 6 bytes are
// there, before anything is kept for its payload: a payload longer than the
// bound, or a type the caller's filter refuses, breaks the stream (sticky
// until reset) with the header available for the caller's log line.  What
// the framer keeps of its own is bounded too.
//
// Two ways out:
//  - whole messages (piece == 0): a message lying whole in the offered
//    bytes is handed out in place, without a copy; only a message cut by
//    the end of a read is gathered in the framer's buffer;
//  - pieces (piece > 0): the bytes of each message gather in a buffer of
//    `piece` bytes, handed out whenever it is full or the message complete,
//    flagged first (the piece starts with the header) and last; a message
//    longer than the buffer is never held whole.
//
// Offered bytes are read in place: they must stay valid until next()
// returns need_more (the framer has then kept what it needs) or keep() is
// called.  A message handed out stays valid until the next call of offer,
// next, keep or reset.
//
// Thread: one framer per connection, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tolmwire/header.h"

namespace tolmwire {

enum class FrameStatus {
    message,       // `out` holds a message (or a piece)
    need_more,     // every offered byte is used or kept
    too_long,      // a header claims a payload above the bound
    refused_type,  // the type filter refused a header
    overflow,      // keeping the bytes would pass max_buffered
};
const char *frame_status_text(FrameStatus s);

struct FramerLimits {
    // Longest payload accepted (checked on the header).
    uint32_t max_payload = kMaxPayload;
    // Most bytes the framer keeps of its own in whole-message mode; 0:
    // one whole message (6 + max_payload).
    size_t max_buffered = 0;
    // 0: whole messages; else the piece buffer's size (at least 6).
    size_t piece = 0;
};

struct FramedMessage {
    Header header;
    std::span<const uint8_t> bytes;  // the message (header included), or the piece
    bool first = true;               // the bytes start with the header
    bool last = true;                // the bytes end the message
};

class Framer {
public:
    explicit Framer(const FramerLimits &limits = FramerLimits());
    Framer(const Framer &) = delete;
    Framer &operator=(const Framer &) = delete;

    // The bound on payloads from the next header on (a session may allow
    // less for its first message).
    void set_max_payload(uint32_t max_payload) { m_limits.max_payload = max_payload; }
    uint32_t max_payload() const { return m_limits.max_payload; }
    // Types accepted from the next header on; null accepts every type.
    void set_type_filter(bool (*accept)(uint16_t type)) { m_accept = accept; }

    void offer(std::span<const uint8_t> bytes);
    void offer(const char *data, size_t len) { offer(std::span<const uint8_t>((const uint8_t *)data, len)); }
    FrameStatus next(FramedMessage &out);
    // Copies the offered bytes not used yet into the framer's buffer, so that
    // the caller may drop its read area.  Whole-message mode only; overflow
    // (nothing kept, the stream broken) when that would pass max_buffered.
    FrameStatus keep();

    // Forgets everything: kept bytes, the message under way, a broken state.
    void reset();

    // Bytes the framer holds of its own (whole-message mode: kept and not
    // yet handed out; piece mode: gathered of the current message).
    size_t buffered() const;
    // Offered bytes not used yet.
    size_t offered() const { return m_in.size() - m_in_pos; }
    bool broken() const { return m_broken != FrameStatus::message; }
    // The header of the message under way (the one a fault was found on).
    const Header &header() const { return m_header; }
    bool header_known() const { return m_header_known; }

    // Piece mode: the buffer, given by the owner (its size becomes the
    // piece size; fewer than 6 bytes are refused, returning false).
    bool set_piece_buffer(std::vector<uint8_t> buffer);
    size_t piece_size() const { return m_limits.piece; }
    size_t piece_free() const { return m_limits.piece - m_piece_fill; }
    // Bytes of the current message received so far, and its size.
    uint64_t message_received() const { return m_received; }
    uint64_t message_size() const { return m_header_known ? kHeaderSize + (uint64_t)m_header.payload_len : 0; }

private:
    FrameStatus next_whole(FramedMessage &out);
    FrameStatus next_piece(FramedMessage &out);
    FrameStatus check_header(const uint8_t *p);
    FrameStatus fail(FrameStatus s);
    size_t bound() const;

    FramerLimits m_limits;
    bool (*m_accept)(uint16_t) = nullptr;
    std::span<const uint8_t> m_in;
    size_t m_in_pos = 0;
    std::vector<uint8_t> m_buf;  // whole mode: kept bytes; piece mode: the piece buffer
    size_t m_buf_pos = 0;        // whole mode: first byte not handed out
    size_t m_piece_fill = 0;     // piece mode: bytes gathered in the piece buffer
    bool m_piece_out = false;    // piece mode: a piece was handed out by the last next()
    bool m_piece_out_last = false;
    uint64_t m_received = 0;     // bytes of the current message seen
    Header m_header;
    bool m_header_known = false;
    FrameStatus m_broken = FrameStatus::message;
};

// Looks at the front of `len` bytes: the size of the first message when it is
// whole there, 0 when more bytes are needed, -1 when its header claims a
// payload above `max_payload`.  `header` (may be null) is filled whenever 6
// bytes are present.
long peek_message(const uint8_t *data, size_t len, uint32_t max_payload, Header *header);

}  // namespace tolmwire
