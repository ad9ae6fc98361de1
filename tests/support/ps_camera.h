// A GB28181 camera as the tests see it: real frames packed as MPEG-PS (pack
// header, system header and PSM with stream types, one PES per frame, cut at
// 65 000 bytes) and carried in RTP (payload cut at a fixed size, the marker
// on the last packet of a frame, 90 kHz timestamps).  Written apart from the
// system's own PS code so that each checks the other.
//
// Thread: a camera object belongs to the test thread that made it.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/test_media.h"

namespace qorv::test {

struct PsCameraOptions {
    uint32_t ssrc = 0x11223344;
    int payload_type = 96;
    uint16_t first_seq = 65500;      // wraps early on purpose
    int max_payload = 1400;          // RTP payload bytes per packet
    int video_stream_type = 0x1B;    // 0x1B H.264, 0x24 H.265
    int audio_stream_type = 0x90;    // 0x90 G.711 A-law, 0x0F AAC
    bool headers_on_every_pack = false;  // else system header and PSM only on key frames
};

class PsCamera {
public:
    explicit PsCamera(const PsCameraOptions &opt = PsCameraOptions()) : m_opt(opt), m_seq(opt.first_seq) {}

    // The PS bytes of one frame.
    std::vector<uint8_t> ps_pack(const MediaFrame &f);
    // The RTP packets of one frame (each a whole datagram).
    std::vector<std::vector<uint8_t>> rtp_packets(const MediaFrame &f);

private:
    PsCameraOptions m_opt;
    uint16_t m_seq;
    bool m_first = true;
};

// CRC-32/MPEG-2 in its plain big-endian form (bit by bit).
uint32_t crc32_mpeg2(const uint8_t *data, size_t len);

// The RFC 4571 form of a packet list: each packet behind its 2-byte length.
std::vector<uint8_t> rfc4571_stream(const std::vector<std::vector<uint8_t>> &packets);

}  // namespace qorv::test
