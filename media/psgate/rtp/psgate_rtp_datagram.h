// What a datagram on a camera's media port is, judged from its bytes alone:
// the media ports are open to anyone who can send to them, so the receive
// side sorts out what cannot belong to a stream before anything is parsed,
// and a port that still waits for its camera takes as the camera only a
// sender whose datagram starts an MPEG-PS (or a camera's private) stream.
//
// Thread: pure functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace psgate {

enum RtpDatagramKind {
    RTP_DATAGRAM_OTHER = 0,  // neither: dropped by the receive side
    RTP_DATAGRAM_RTP = 1,    // version 2, header, CSRCs, extension and padding inside the datagram
    RTP_DATAGRAM_RTCP = 2,   // version 2, packet type 192..210, at least 8 bytes
};

RtpDatagramKind rtp_datagram_kind(const uint8_t *data, size_t len);

// The sender's SSRC of an RTP (bytes 8..11) or RTCP (bytes 4..7) datagram;
// 0 for anything else.
uint32_t rtp_datagram_ssrc(const uint8_t *data, size_t len);

// An RTP datagram whose payload starts a unit a GB28181 camera begins its
// stream with: an MPEG-PS pack, system or stream-map header or a PES header
// (00 00 01 and BA, BB, BC or C0..EF), or the "HVAG" / "IMKH" heads of the
// cameras' private payloads.  Random bytes pass this with a chance of about
// one in 10^9; a real camera sends such a datagram with every frame.
bool rtp_datagram_starts_ps(const uint8_t *data, size_t len);

}  // namespace psgate
