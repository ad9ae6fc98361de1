/*
 * Cuts an offered byte stream into Tolm messages, or pieces of them, and holds its place between
 * calls. offer() stores a view of the caller's bytes, next() picks next_whole() or next_piece() by
 * the piece limit, and both run check_header() once six header bytes are together. m_in_pos marks
 * how far the view is used, while m_buf carries what must outlive it. A refused header or a passed
 * bound goes through fail(), and next() then repeats that status until reset(). peek_message()
 * stands apart and keeps no state.
 */
#include "tolmwire/framer.h"

#include <algorithm>
#include <cstring>

namespace tolmwire {

const char *frame_status_text(FrameStatus s)
{
    switch (s) {
    case FrameStatus::message: return "message";
    case FrameStatus::need_more: return "need more bytes";
    case FrameStatus::too_long: return "payload too long";
    case FrameStatus::refused_type: return "message type refused";
    case FrameStatus::overflow: return "too many bytes kept";
    }
    return "unknown";
}

// The bound is tested before completeness, so an oversized claim gives -1 as soon as six bytes are
// there, with `header` already filled. A null `data` gives 0, because decode_header() refuses it.
long peek_message(const uint8_t *data, size_t len, uint32_t max_payload, Header *header)
{
    Header h;
    if (!decode_header(data, len, &h)) return 0;
    if (header != nullptr) *header = h;
    if (h.payload_len > max_payload) return -1;
    // Summed in 64 bits: with payload_len 0xFFFFFFFF a 32-bit sum would wrap to 5 and pass for a
    // whole message.
    const uint64_t total = (uint64_t)kHeaderSize + h.payload_len;
    if ((uint64_t)len < total) return 0;
    return (long)total;
}

Framer::Framer(const FramerLimits &limits) : m_limits(limits)
{
    if (m_limits.piece > 0) {
        // next_piece() gathers the full header in this buffer before checking it, so sizes 1 to 5
        // are raised to 6.
        if (m_limits.piece < kHeaderSize) m_limits.piece = kHeaderSize;
        m_buf.resize(m_limits.piece);
    }
}

bool Framer::set_piece_buffer(std::vector<uint8_t> buffer)
{
    if (buffer.size() < kHeaderSize) return false;
    m_buf = std::move(buffer);
    // Must be set before reset(), which clears m_buf while the piece size is 0.
    m_limits.piece = m_buf.size();
    reset();
    return true;
}

// The limits and the type filter survive. In piece mode m_buf keeps its size too, since
// next_piece() writes into it without growing it.
void Framer::reset()
{
    if (m_limits.piece == 0) {
        m_buf.clear();
        m_buf_pos = 0;
    }
    m_in = {};
    m_in_pos = 0;
    m_piece_fill = 0;
    m_piece_out = false;
    m_received = 0;
    m_header = Header();
    m_header_known = false;
    m_broken = FrameStatus::message;
}

size_t Framer::buffered() const
{
    // m_piece_fill still counts a piece already handed out, until the following next() zeroes it.
    if (m_limits.piece > 0) return m_piece_out ? 0 : m_piece_fill;
    return m_buf.size() - m_buf_pos;
}

size_t Framer::bound() const
{
    return m_limits.max_buffered ? m_limits.max_buffered : kHeaderSize + (size_t)m_limits.max_payload;
}

FrameStatus Framer::fail(FrameStatus s)
{
    m_broken = s;
    return s;
}

// `p` must hold six bytes. The header is stored before the tests so that header() can show a
// refused one. Length is tested first, so an oversized message of a refused type reports too_long.
FrameStatus Framer::check_header(const uint8_t *p)
{
    decode_header(p, kHeaderSize, &m_header);
    m_header_known = true;
    if (m_header.payload_len > m_limits.max_payload) return FrameStatus::too_long;
    if (m_accept != nullptr && !m_accept(m_header.type)) return FrameStatus::refused_type;
    return FrameStatus::message;
}

void Framer::offer(std::span<const uint8_t> bytes)
{
    // An overflow in keep() is not returned here; the following next() reports it. In piece mode
    // an unread rest is dropped with the old view, so take messages until need_more before
    // offering again.
    if (m_limits.piece == 0 && offered() > 0 && !broken()) keep();
    m_in = bytes;
    m_in_pos = 0;
}

FrameStatus Framer::keep()
{
    if (broken()) return m_broken;
    if (m_limits.piece > 0) return FrameStatus::need_more;
    const size_t rest = offered();
    if (rest == 0) return FrameStatus::need_more;
    // Bytes already handed out leave the front first, so they do not count towards the bound.
    if (m_buf_pos > 0) {
        m_buf.erase(m_buf.begin(), m_buf.begin() + (long)m_buf_pos);
        m_buf_pos = 0;
    }
    if (m_buf.size() + rest > bound()) return fail(FrameStatus::overflow);
    m_buf.insert(m_buf.end(), m_in.begin() + (long)m_in_pos, m_in.end());
    m_in_pos = m_in.size();
    return FrameStatus::need_more;
}

FrameStatus Framer::next(FramedMessage &out)
{
    if (broken()) return m_broken;
    return m_limits.piece > 0 ? next_piece(out) : next_whole(out);
}

FrameStatus Framer::next_whole(FramedMessage &out)
{
    const uint8_t *in = m_in.data() + m_in_pos;
    size_t in_avail = offered();
    size_t held = m_buf.size() - m_buf_pos;
    if (held == 0) {
        // Clearing waits for this call because the message handed out last may still point into
        // m_buf.
        m_buf.clear();
        m_buf_pos = 0;
        if (in_avail >= kHeaderSize) {
            if (!m_header_known) {
                const FrameStatus st = check_header(in);
                if (st != FrameStatus::message) return fail(st);
            }
            const size_t total = kHeaderSize + (size_t)m_header.payload_len;
            if (in_avail >= total) {
                out = FramedMessage{m_header, std::span<const uint8_t>(in, total), true, true};
                m_in_pos += total;
                m_header_known = false;
                return FrameStatus::message;
            }
        }
        if (in_avail == 0) return FrameStatus::need_more;
        // A message cut by the end of the read: keep its start.
        if (in_avail > bound()) return fail(FrameStatus::overflow);
        m_buf.assign(in, in + in_avail);
        m_in_pos += in_avail;
        return FrameStatus::need_more;
    }
    // Complete the message whose start is kept, taking only its own bytes.
    if (held < kHeaderSize) {
        const size_t take = std::min(kHeaderSize - held, in_avail);
        if (held + take > bound()) return fail(FrameStatus::overflow);
        m_buf.insert(m_buf.end(), in, in + take);
        m_in_pos += take;
        in += take;
        in_avail -= take;
        held += take;
        if (held < kHeaderSize) return FrameStatus::need_more;
    }
    // A header accepted in an earlier call is not checked again, so a changed limit or filter
    // leaves the message under way alone.
    if (!m_header_known) {
        const FrameStatus st = check_header(m_buf.data() + m_buf_pos);
        if (st != FrameStatus::message) return fail(st);
    }
    const size_t total = kHeaderSize + (size_t)m_header.payload_len;
    if (held < total) {
        // With 10 bytes of a 20-byte message held and 26 offered, 10 are taken; the other 16 stay
        // in the view and can be handed out in place.
        const size_t take = std::min(total - held, in_avail);
        if (held + take > bound()) return fail(FrameStatus::overflow);
        if (m_buf_pos > 0) {
            m_buf.erase(m_buf.begin(), m_buf.begin() + (long)m_buf_pos);
            m_buf_pos = 0;
        }
        m_buf.insert(m_buf.end(), in, in + take);
        m_in_pos += take;
        held += take;
        if (held < total) return FrameStatus::need_more;
    }
    out = FramedMessage{m_header, std::span<const uint8_t>(m_buf.data() + m_buf_pos, total), true, true};
    m_buf_pos += total;
    m_header_known = false;
    return FrameStatus::message;
}

FrameStatus Framer::next_piece(FramedMessage &out)
{
    if (m_piece_out) {
        // The piece handed out last is done with.
        m_piece_out = false;
        m_piece_fill = 0;
        // After a piece that is not the last, the count and header stay, so the message goes on
        // from the buffer's start without a second header check.
        if (m_piece_out_last) {
            m_received = 0;
            m_header_known = false;
        }
    }
    const uint8_t *in = m_in.data() + m_in_pos;
    size_t in_avail = offered();
    if (m_received < kHeaderSize) {
        // The header always starts the buffer: it is emptied before a
        // message begins.
        const size_t take = std::min<size_t>(kHeaderSize - (size_t)m_received, in_avail);
        memcpy(m_buf.data() + m_piece_fill, in, take);
        m_piece_fill += take;
        m_received += take;
        m_in_pos += take;
        in += take;
        in_avail -= take;
        if (m_received < kHeaderSize) return FrameStatus::need_more;
        const FrameStatus st = check_header(m_buf.data());
        if (st != FrameStatus::message) return fail(st);
    }
    const uint64_t size = message_size();
    // With a piece size of 1000, a 2500-byte message comes out as 1000, 1000 and 500 bytes.
    const uint64_t want = std::min<uint64_t>(size - m_received, m_limits.piece - m_piece_fill);
    const size_t take = (size_t)std::min<uint64_t>(want, in_avail);
    if (take > 0) {
        memcpy(m_buf.data() + m_piece_fill, in, take);
        m_piece_fill += take;
        m_received += take;
        m_in_pos += take;
    }
    // A message with no payload takes nothing above, but m_received equals size, so it is handed
    // out at once as first and last.
    if (m_piece_fill < m_limits.piece && m_received < size) return FrameStatus::need_more;
    // From the second piece on, m_received is above the piece size.
    const bool first = m_received <= m_limits.piece;
    const bool last = m_received == size;
    out = FramedMessage{m_header, std::span<const uint8_t>(m_buf.data(), m_piece_fill), first, last};
    m_piece_out = true;
    m_piece_out_last = last;
    return FrameStatus::message;
}

}  // namespace tolmwire
