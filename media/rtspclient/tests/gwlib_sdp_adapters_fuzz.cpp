// Randomized session descriptions through the gateway's SDP port reader and
// payload registry: every media's ports stay within the array given, and
// every rtpmap name a camera writes is either a known format or refused.
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "gw_rtsp_adapters.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

void onRtpmap(void *, const char *, const char *value)
{
    if (!value) return;
    // "<type> <name>/<rate>": the registry must take any name without a
    // crash and fill both tables or neither when it refuses.
    long parsed = strtol(value, nullptr, 10);
    int type = parsed < -1 || parsed > 1000 ? -1 : static_cast<int>(parsed);
    const char *space = strchr(value, ' ');
    std::string name = space ? std::string(space + 1) : std::string(value);
    size_t slash = name.find('/');
    if (slash != std::string::npos) name.resize(slash);
    rtp_payload_delegate_t d{};
    int r = Brakmont::gw::rtp_payload_find(type, name.c_str(), &d);
    check(r == 0 || r == -1);
    if (r == -1) check(d.encoder == nullptr && d.decoder == nullptr);
    else check(d.encoder != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    sdp_t *sdp = sdp_parse(text.c_str());
    if (!sdp) return 0;
    int count = sdp_media_count(sdp);
    for (int m = 0; m < count && m < 64; ++m) {
        int ports[9];
        ports[8] = 0x5a5a;
        int capacity = 1 + (m % 8);
        int n = Brakmont::gw::sdp_media_port(sdp, m, ports, capacity);
        check(n == -1 || (n >= 1 && n <= capacity));
        check(ports[8] == 0x5a5a);
        sdp_media_attribute_list(sdp, m, "rtpmap", onRtpmap, nullptr);
    }
    sdp_destroy(sdp);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "v=0\r\no=- 0 0 IN IP4 10.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 5000/4 RTP/AVP 96 98\r\n"
        "a=rtpmap:96 H264/90000\r\na=rtpmap:98 MP2P/90000\r\nm=application 0 RTP/AVP 107\r\n"
        "a=rtpmap:107 vnd.onvif.metadata/90000\r\nm=audio 6000 RTP/AVP 0 97\r\na=rtpmap:97 G726-32/8000\r\n",
        "v=0\nm=video 65535/99999 RTP/AVP 96\na=rtpmap:96 /\na=rtpmap:x\n",
    };
    for (const char *s : seeds) out->emplace_back(s, s + strlen(s));
    return out->size();
}
