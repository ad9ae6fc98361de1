// The Tolm message header, the message types and the bounds both frameworks
// read and write.
//
// A Tolm stream is a run of messages with nothing between them: a 6-byte
// header (message type, unsigned 16-bit; payload length, unsigned 32-bit;
// both big-endian) and then the payload (a JSON object without terminating
// zero, raw bytes, or one packed Zuq frame, by type).
//
// Thread: constants and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolmwire {

constexpr size_t kHeaderSize = 6;

// Message types.
namespace type {
constexpr uint16_t kHandshakeReq = 0x0001;
constexpr uint16_t kHandshakeRes = 0x0002;
constexpr uint16_t kFrameMetaData = 0x0101;
constexpr uint16_t kFrame = 0x0102;
constexpr uint16_t kMediaPassword = 0x0103;  // the RSA-wrapped media password
constexpr uint16_t kUserData = 0x0104;
constexpr uint16_t kPlaybackSpeed = 0x0201;
constexpr uint16_t kPlaybackSpeedRes = 0x0202;
constexpr uint16_t kPlaybackSkip = 0x0203;
constexpr uint16_t kPlaybackSkipRes = 0x0204;
constexpr uint16_t kPlaybackStartTime = 0x0205;
constexpr uint16_t kPlaybackStartTimeRes = 0x0206;
constexpr uint16_t kPlaybackFileDuration = 0x0207;
constexpr uint16_t kPlaybackFileOver = 0x0208;
constexpr uint16_t kLiveReqIFrame = 0x0209;
constexpr uint16_t kVodDownReady = 0x020A;
constexpr uint16_t kPlaybackStart = 0x020B;
constexpr uint16_t kTalkStart = 0x020C;
constexpr uint16_t kTalkStartRes = 0x020D;
constexpr uint16_t kTalkStop = 0x020E;
constexpr uint16_t kTalkStopRes = 0x020F;
constexpr uint16_t kPlaybackProgressInfo = 0x0210;
constexpr uint16_t kLiveStreamTypeChanged = 0x0212;
constexpr uint16_t kEventFirst = 0x0301;
constexpr uint16_t kEventStreamStop = 0x0306;
constexpr uint16_t kEventLast = 0x030F;  // also the server's device-abort notice
constexpr uint16_t kHeartbeatPing = 0x0401;
constexpr uint16_t kHeartbeatPong = 0x0402;
}  // namespace type

// Longest payload the media servers read; anything longer is refused on its
// header, before a byte of it is kept.
constexpr uint32_t kMaxPayload = 0x400000;
// Longest JSON payload a media-server decoder parses (and longest handshake).
constexpr uint32_t kMaxJsonPayload = 65536;
// Raw user data (talk information, the RSA-wrapped media password).
constexpr uint32_t kMaxUserData = 512;
// Longest message (header included) a control service's client reads.
constexpr uint32_t kMaxServiceMessage = 1048576 + 6;
// Heartbeat interval this system's senders write, seconds.
constexpr int kHeartbeatSeconds = 30;

struct Header {
    uint16_t type = 0;
    uint32_t payload_len = 0;
};

// Big-endian readers and writers; callers check the length first.
inline uint16_t get_be16(const uint8_t *p) { return (uint16_t)((uint16_t(p[0]) << 8) | uint16_t(p[1])); }
inline uint32_t get_be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t get_be64(const uint8_t *p) { return (uint64_t(get_be32(p)) << 32) | get_be32(p + 4); }
inline void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
inline void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
inline void put_be64(uint8_t *p, uint64_t v)
{
    put_be32(p, (uint32_t)(v >> 32));
    put_be32(p + 4, (uint32_t)v);
}

// Reads a header from the first 6 of `len` bytes; false on fewer.
inline bool decode_header(const uint8_t *p, size_t len, Header *out)
{
    if (p == nullptr || out == nullptr || len < kHeaderSize) return false;
    out->type = get_be16(p);
    out->payload_len = get_be32(p + 2);
    return true;
}

// Writes a header into 6 bytes at `out`.
inline void encode_header(const Header &h, uint8_t *out)
{
    put_be16(out, h.type);
    put_be32(out + 2, h.payload_len);
}
inline void encode_header(uint16_t type, uint32_t payload_len, uint8_t *out)
{
    encode_header(Header{type, payload_len}, out);
}

}  // namespace tolmwire
