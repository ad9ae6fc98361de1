// The gateway's forms of the shared RTSP and RTP pieces, with its own
// names and return conventions; the work is done by media/rtsp and
// media/rtp.
//
// - gw::rtp_payload_find: the gateway's payload registry, a table of data
//   over media/rtp's packers and unpackers.  Dynamic types (96 and above)
//   with a name: H264, H265/HEVC, MP2P and MP1S (MPEG-TS packer; MP2P's
//   program stream is unpacked by media/rtp/demux, so its decoder table is
//   the TS one only for MP1S and none for MP2P), opus, G726-16/24/32/40,
//   G7221 and vnd.onvif.metadata (one frame per packet), mpeg4-generic;
//   any other name is not supported.  Static types: 0, 8, 9, 18 one frame
//   per packet; 14 and 32 MPEG-1/2 elementary streams; 33 MPEG-TS; 26 and
//   34 not supported; any other type only when named mpeg4-generic.  0, or
//   -1.
// - gw::sdp_media_port: the ports of a media as an array: the first port,
//   then the next ones up to the smaller of the "/count" and the capacity;
//   the number written (at least 1), -1 for a bad index, a null array or a
//   capacity below 1.
//
// Thread ownership: none; plain functions.
#pragma once

#include "rtp/payload/rtp-payload.h"
#include "rtsp/sdp.h"

namespace Brakmont {
namespace gw {

int rtp_payload_find(int payload, const char *encoding, struct rtp_payload_delegate_t *codec);

int sdp_media_port(const sdp_t *sdp, int media, int *ports, int capacity);

}  // namespace gw
}  // namespace Brakmont
