/*
 * Turns websocket frames into bytes and back, judges what a client sent, and builds the
 * handshake's accept key. Decode parses one frame out of the caller's buffer without judging it;
 * the caller then asks check_client_frame about that frame, the message tracker about its place
 * among fragments, and ws_check_close_payload about a close body. The tracker alone carries state
 * from one frame to the next, so it must see a connection's frames in order. A refusal maps to a
 * close code through ws_frame_error_close_code.
 */
#include "websocket/websocket_packet.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

// RFC 6455 fixes this text for both ends; with any other value the client's own computation of the
// accept key would not match.
const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

// Four bytes from the start, so the key meets encode's size check before a caller assigns one.
WebSocketHeader::WebSocketHeader() : m_masking_key(4, 0) {}

WebSocketHeader::~WebSocketHeader() = default;

// Returns the bytes consumed, or a status when the frame is incomplete or too large. The payload
// is unmasked in place and m_payload points into input, so the buffer must outlive the packet's
// use, and a consumed frame must not be decoded again.
int WebSocketPacket::decode(unsigned char *input, size_t length, uint64_t max_payload)
{
    if (input == nullptr || length < 2) return WS_NEED_MORE_DATA;
    const uint8_t b0 = input[0];
    const uint8_t b1 = input[1];
    uint64_t len = b1 & 0x7F;
    size_t header = 2;
    if (len == 126) {
        if (length < 4) return WS_NEED_MORE_DATA;
        len = (static_cast<uint64_t>(input[2]) << 8) | input[3];
        header = 4;
    } else if (len == 127) {
        if (length < 10) return WS_NEED_MORE_DATA;
        len = 0;
        // Most significant byte first.
        for (int i = 0; i < 8; ++i) len = (len << 8) | input[2 + i];
        header = 10;
    }
    // The top bit of a 64-bit length must be 0 (5.2); and nothing beyond the
    // caller's bound is waited for.
    if ((len >> 63) != 0 || len > max_payload || len > 0x7FFFFFF0ull) return WS_FRAME_TOO_LARGE;
    const bool masked = (b1 & 0x80) != 0;
    if (masked) {
        if (length < header + 4) return WS_NEED_MORE_DATA;
        header += 4;
    }
    // Subtracting cannot wrap, because the checks above ensure length >= header.
    if (length - header < len) return WS_NEED_MORE_DATA;

    // Fields and input are changed only from here on, with the whole frame present, so a short
    // read can be retried.
    m_fin = (b0 >> 7) & 1;
    m_rsv = (b0 >> 4) & 7;
    m_type = b0 & 0x0F;
    m_mask = masked ? 1 : 0;
    m_payload_len = len;
    m_payload = input + header;
    m_mask_pos = 0;
    if (masked) {
        // header already counts the key, which is the four bytes just before the payload.
        m_masking_key.assign(input + header - 4, input + header);
        for (uint64_t i = 0; i < len; ++i) {
            m_payload[i] ^= m_masking_key[static_cast<size_t>(m_mask_pos)];
            m_mask_pos = (m_mask_pos + 1) & 3;
        }
    }
    // Fits an int: the largest length, 0x7FFFFFF0, plus a 14-byte header is 0x7FFFFFFE.
    return static_cast<int>(header + len);
}

// On success the caller owns *out and frees it with delete[]. The size comes from length, not from
// the header's m_payload_len, and a null payload gives an empty frame.
bool WebSocketPacket::encode(const WebSocketHeader &h, const unsigned char *payload, size_t length,
                             unsigned char **out, size_t *out_length)
{
    if (out == nullptr || out_length == nullptr) return false;
    if (payload == nullptr) length = 0;
    const bool masked = h.m_mask != 0 && h.m_masking_key.size() >= 4;
    size_t header = 2;
    if (length > 65535)
        header = 10;
    else if (length > 125)
        header = 4;
    if (masked) header += 4;
    unsigned char *buf = new unsigned char[header + length];
    buf[0] = static_cast<unsigned char>(((h.m_fin & 1) << 7) | ((h.m_rsv & 7) << 4) | (h.m_type & 0x0F));
    const unsigned char mask_bit = masked ? 0x80 : 0;
    size_t pos = 2;
    if (length <= 125) {
        buf[1] = static_cast<unsigned char>(mask_bit | length);
    } else if (length <= 65535) {
        buf[1] = static_cast<unsigned char>(mask_bit | 126);
        buf[2] = static_cast<unsigned char>(length >> 8);
        buf[3] = static_cast<unsigned char>(length);
        pos = 4;
    } else {
        buf[1] = static_cast<unsigned char>(mask_bit | 127);
        // Shifts run from 56 down to 0, putting the high byte first.
        for (int i = 0; i < 8; ++i) buf[2 + i] = static_cast<unsigned char>(static_cast<uint64_t>(length) >> (56 - 8 * i));
        pos = 10;
    }
    if (masked) {
        memcpy(buf + pos, h.m_masking_key.data(), 4);
        pos += 4;
        for (size_t i = 0; i < length; ++i) buf[pos + i] = payload[i] ^ h.m_masking_key[i & 3];
    } else if (length > 0) {
        memcpy(buf + pos, payload, length);
    }
    *out = buf;
    *out_length = header + length;
    return true;
}

// The checks run in a fixed order and the first failure wins: an unmasked frame with reserved bits
// set reports WS_FRAME_UNMASKED.
WebSocketFrameError WebSocketPacket::check_client_frame() const
{
    if (m_mask == 0) return WS_FRAME_UNMASKED;
    if (m_rsv != 0) return WS_FRAME_RSV_SET;
    switch (m_type) {
    case CONTINUATION:
    case TEXT:
    case BINARY:
        return WS_FRAME_OK;
    case CLOSE:
    case PING:
    case PONG:
        if (m_fin == 0 || m_payload_len > WS_MAX_CONTROL_PAYLOAD) return WS_FRAME_BAD_CONTROL;
        return WS_FRAME_OK;
    default:
        return WS_FRAME_BAD_OPCODE;
    }
}

uint16_t ws_frame_error_close_code(WebSocketFrameError e)
{
    return e == WS_FRAME_BAD_CLOSE_REASON ? 1007 : 1002;
}

bool ws_close_code_valid(uint16_t code)
{
    // The gaps are deliberate: 1004 to 1006 and 1015 must not appear in a close frame.
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1014) return true;
    return code >= 3000 && code <= 4999;
}

namespace {

// Well-formed UTF-8 (RFC 3629): no over-long forms, no surrogates, nothing
// above U+10FFFF.
bool utf8_valid(const unsigned char *p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t more;
        uint32_t cp;
        // C0 and C1 are left out, as they could only start over-long forms of ASCII.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A character cut off by the end of the text fails here, before its missing bytes are
        // read.
        if (n - i <= more) return false;
        for (size_t k = 1; k <= more; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // E0 80 AF would decode to 0x2F, which needs one byte, so it is refused as over-long.
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        // ED A0 80 decodes to 0xD800, the first surrogate.
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += more + 1;
    }
    return true;
}

}  // namespace

WebSocketFrameError ws_check_close_payload(const unsigned char *payload, size_t length)
{
    // A close may carry no body, but one that does needs both code bytes.
    if (length == 0) return WS_FRAME_OK;
    if (length == 1 || payload == nullptr) return WS_FRAME_BAD_CLOSE;
    const uint16_t code = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
    if (!ws_close_code_valid(code)) return WS_FRAME_BAD_CLOSE;
    return utf8_valid(payload + 2, length - 2) ? WS_FRAME_OK : WS_FRAME_BAD_CLOSE_REASON;
}

// A refused frame leaves m_open as it was. Control frames pass without touching it, since they may
// come between fragments.
WebSocketFrameError WebSocketMessageTracker::take(const WebSocketHeader &frame)
{
    switch (frame.m_type) {
    case WebSocketHeader::TEXT:
    case WebSocketHeader::BINARY:
        if (m_open) return WS_FRAME_MESSAGE_OPEN;
        // Without FIN the message stays open for continuations.
        m_open = frame.m_fin == 0;
        return WS_FRAME_OK;
    case WebSocketHeader::CONTINUATION:
        if (!m_open) return WS_FRAME_NO_MESSAGE;
        m_open = frame.m_fin == 0;
        return WS_FRAME_OK;
    default:
        return WS_FRAME_OK;
    }
}

// The code takes two bytes, so a reason of at most 123 bytes keeps the payload within the 125 a
// control frame may hold.
std::string pack_ws_close_reason(uint16_t code, const std::string &reason)
{
    std::string out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
    out += reason;
    return out;
}

// Returns an empty string when the digest or its encoding fails.
std::string websocket_accept_key(const std::string &key)
{
    std::string text = key + kWebSocketGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha1(), nullptr) != 1 || digest_len != 20)
        return std::string();
    // The 20 digest bytes become 28 characters, and EVP_EncodeBlock adds a terminating zero that n
    // does not count.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
    if (n <= 0) return std::string();
    return std::string(reinterpret_cast<char *>(b64), static_cast<size_t>(n));
}
