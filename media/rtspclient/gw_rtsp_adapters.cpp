#include "gw_rtsp_adapters.h"

#include <strings.h>

#include "rtp/payload/rtp-ps-unpack.h"

namespace Brakmont {
namespace gw {

namespace {

const rtp_payload_format_t kGatewayFormats[] = {
    {"H264", rtp_h264_encode, rtp_h264_decode},
    {"H265", rtp_h265_encode, rtp_h265_decode},
    {"HEVC", rtp_h265_encode, rtp_h265_decode},
    {"MP2P", rtp_ts_encode, rtp_ps_decode},
    {"MP1S", rtp_ts_encode, rtp_ts_decode},
    {"opus", rtp_common_encode, rtp_common_decode},
    {"G726-16", rtp_common_encode, rtp_common_decode},
    {"G726-24", rtp_common_encode, rtp_common_decode},
    {"G726-32", rtp_common_encode, rtp_common_decode},
    {"G726-40", rtp_common_encode, rtp_common_decode},
    {"G7221", rtp_common_encode, rtp_common_decode},
    {"vnd.onvif.metadata", rtp_common_encode, rtp_common_decode},
    {"mpeg4-generic", rtp_mpeg4_generic_encode, rtp_mpeg4_generic_decode},
};
constexpr size_t kGatewayFormatCount = sizeof(kGatewayFormats) / sizeof(kGatewayFormats[0]);

const rtp_payload_format_t kMpeg4Generic = {"mpeg4-generic", rtp_mpeg4_generic_encode, rtp_mpeg4_generic_decode};

void fill(const rtp_payload_format_t &f, rtp_payload_delegate_t *codec)
{
    codec->encoder = f.encoder();
    codec->decoder = f.decoder();
}

}  // namespace

int rtp_payload_find(int payload, const char *encoding, struct rtp_payload_delegate_t *codec)
{
    if (codec == nullptr || payload < 0 || payload > 127) return -1;
    if (payload >= 96 && encoding != nullptr) {
        return rtp_payload_find_named(kGatewayFormats, kGatewayFormatCount, encoding, codec);
    }
    switch (payload) {
    case 0:
    case 8:
    case 9:
    case 18:
        codec->encoder = rtp_common_encode();
        codec->decoder = rtp_common_decode();
        return 0;
    case 14:
    case 32:
        codec->encoder = rtp_mpeg1or2es_encode();
        codec->decoder = rtp_mpeg1or2es_decode();
        return 0;
    case 33:
        codec->encoder = rtp_ts_encode();
        codec->decoder = rtp_ts_decode();
        return 0;
    case 26:
    case 34:
        return -1;
    default:
        // Other static types are taken only when the SDP names them so.
        if (encoding == nullptr || strcasecmp(encoding, kMpeg4Generic.name) != 0) return -1;
        fill(kMpeg4Generic, codec);
        return 0;
    }
}

rtp_queue_policy_t rtp_queue_policy(int thresholdMs)
{
    rtp_queue_policy_t p = rtp_queue_policy_pull();
    p.threshold = thresholdMs;
    return p;
}

int sdp_media_port(const sdp_t *sdp, int media, int *ports, int capacity)
{
    if (ports == nullptr || capacity < 1) return -1;
    int first = 0, count = 0;
    if (::sdp_media_port(sdp, media, &first, &count) != 0) return -1;
    if (count < 1) count = 1;
    int n = count < capacity ? count : capacity;
    for (int i = 0; i < n; ++i) ports[i] = first + i;
    return n;
}

}  // namespace gw
}  // namespace Brakmont
