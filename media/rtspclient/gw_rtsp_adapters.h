// The gateway's forms of the shared RTSP and RTP code, with its own
// names and return conventions; the work is done by media/rtsp and
// media/rtp.
//
// - gw::rtp_payload_find: the gateway's payload registry, a table of data
//   over media/rtp's packers and unpackers.  Dynamic types (96 and above)
//   with a name: H264, H265/HEVC, MP2P (MPEG-TS packer; the program-stream
//   unpacker that psgate uses too, delivering whole PS packs), MP1S
//   (MPEG-TS packer and unpacker), opus, G726-16/24/32/40,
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
// - gw::rtp_queue_policy: the gateway's reorder queue is the pulled-RTSP
//   policy of media/rtp (four consecutive packets start it, a jump is
//   believed on its fourth packet and kept, at most 3000 packets) with the
//   caller's wait threshold: 100 ms for the RTSP client, 300 ms for the
//   gateway's media server (kGatewayMediaQueueWaitMs).
//
// Thread ownership: none; plain functions.
#pragma once

#include "rtp/payload/rtp-payload.h"
#include "rtp/rtp-queue.h"
#include "rtsp/sdp.h"

namespace Brakmont {
namespace gw {

int rtp_payload_find(int payload, const char *encoding, struct rtp_payload_delegate_t *codec);

int sdp_media_port(const sdp_t *sdp, int media, int *ports, int capacity);

constexpr int kRtspClientQueueWaitMs = 100;
constexpr int kGatewayMediaQueueWaitMs = 300;
rtp_queue_policy_t rtp_queue_policy(int thresholdMs);

}  // namespace gw
}  // namespace Brakmont
