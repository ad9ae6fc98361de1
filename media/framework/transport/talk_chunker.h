// Talk audio a client sends without time stamps, cut into the pieces a
// device takes: 160 bytes (20 ms of 8 kHz G.711), each stamped 20 units after
// the one before, the first at 0.  What is left over waits for the next push;
// flush hands it over as a short piece, stamped by its share of the 20 units.
//
// Thread: the owner's (a session's or a hub's); no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class TalkChunker {
public:
    static constexpr size_t kPiece = 160;
    static constexpr uint32_t kPieceTicks = 20;

    // Appends `len` bytes; `out(piece, piece_len, ts)` gets every whole piece.
    template <typename Out>
    void push(const uint8_t *data, size_t len, Out &&out)
    {
        if (!data) return;
        while (len > 0) {
            size_t take = kPiece - m_held;
            if (take > len) take = len;
            memcpy(m_piece + m_held, data, take);
            m_held += take;
            data += take;
            len -= take;
            if (m_held == kPiece) {
                out(m_piece, kPiece, m_ts);
                m_ts += kPieceTicks;
                m_held = 0;
            }
        }
    }
    // Hands the held bytes (fewer than a piece) to `out`, if any.
    template <typename Out>
    void flush(Out &&out)
    {
        if (m_held == 0) return;
        out(m_piece, m_held, m_ts);
        m_ts += (uint32_t)(m_held * kPieceTicks / kPiece);
        m_held = 0;
    }

    size_t held() const { return m_held; }
    uint32_t timestamp() const { return m_ts; }

private:
    uint8_t m_piece[kPiece] = {};
    size_t m_held = 0;
    uint32_t m_ts = 0;
};
