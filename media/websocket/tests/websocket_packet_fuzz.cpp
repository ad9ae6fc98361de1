// Hostile bytes through the websocket frame decoder: a frame it reports
// lies inside the input, its payload too, and a re-encode of what it read
// decodes to the same fields; the close payload and message-order checks
// take every frame without harm.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "websocket/websocket_packet.h"

namespace {

// Aborts in every build, so a broken rule stops the run even where assert would be compiled out.
void check(bool ok)
{
    if (!ok) abort();
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    // The seeds reach different paths. The fourth states length 3 in the 64-bit form. The last
    // holds a close with code 999, a one-byte continuation, then a close whose reason ends inside
    // a UTF-8 character.
    out->push_back({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
    out->push_back({0x82, 0x02, 0xAA, 0xBB, 0x88, 0x80, 1, 2, 3, 4});
    out->push_back({0x82, 0xFE, 0x00, 0x7E, 1, 2, 3, 4});
    out->push_back({0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3, 4, 9, 9, 9});
    out->push_back({0x88, 0x02, 0x03, 0xE7, 0x00, 0x01, 0x61, 0x88, 0x03, 0x03, 0xE8, 0xC3});
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    // A writable copy, because decode unmasks the payload in place.
    std::vector<uint8_t> in(data, data + size);
    size_t pos = 0;
    WebSocketMessageTracker messages;
    while (pos < in.size()) {
        WebSocketPacket p;
        int n = p.decode(in.data() + pos, in.size() - pos, 1u << 16);
        if (n == WS_NEED_MORE_DATA || n == WS_FRAME_TOO_LARGE) break;
        // A positive n also guarantees that pos advances and the loop ends.
        check(n > 0 && static_cast<size_t>(n) <= in.size() - pos);
        check(p.m_payload >= in.data() + pos && p.m_payload + p.m_payload_len <= in.data() + pos + n);
        (void)p.check_client_frame();
        (void)messages.take(p);
        if (p.m_type == WebSocketHeader::CLOSE) {
            const WebSocketFrameError e = ws_check_close_payload(p.m_payload, static_cast<size_t>(p.m_payload_len));
            check(e == WS_FRAME_OK || ws_frame_error_close_code(e) == 1002 || ws_frame_error_close_code(e) == 1007);
        }
        unsigned char *out = nullptr;
        size_t out_len = 0;
        check(WebSocketPacket::encode(p, p.m_payload, static_cast<size_t>(p.m_payload_len), &out, &out_len));
        std::vector<uint8_t> copy(p.m_payload, p.m_payload + p.m_payload_len);
        WebSocketPacket q;
        int m = q.decode(out, out_len, 1u << 16);
        // m is compared with out_len, not n, since encode picks the shortest length form: the
        // fourth seed is read as 17 bytes and re-encoded as 2 + 4 + 3 = 9.
        check(m == static_cast<int>(out_len) && q.m_type == p.m_type && q.m_fin == p.m_fin &&
              q.m_payload_len == p.m_payload_len);
        check(q.m_payload_len == 0 || memcmp(q.m_payload, copy.data(), copy.size()) == 0);
        // The caller frees the buffer from encode, and only after the comparison, because
        // q.m_payload points into it.
        delete[] out;
        pos += static_cast<size_t>(n);
    }
    return 0;
}
