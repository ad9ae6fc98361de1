// Hostile answers into the GB28181 SDP reader and the MANSRTSP reader: they
// decode or fail, a decoded transport is one of the two we know, and a
// decoded talk answer has a port and an address to send to.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sdp/gb_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    gb28181::sdp::SDPContent s;
    s.MtransProto = "udp";
    if (s.Decode(1, &text).ok() && s.MtransProto != "udp" && s.MtransProto != "tcp") __builtin_trap();
    // A talk answer that decodes names an audio port that can be reached.
    gb28181::sdp::SDPContent t;
    if (t.DecodeTalk(1, &text).ok() && (t.Mport <= 0 || t.Mport > 65535 || t.Caddr.empty() || t.Caddr == "0.0.0.0"))
        __builtin_trap();
    auto r = gb28181::mansrtsp::ParseRTSPResp(text);
    if (r.code < 0 && r.code != -2 && r.code != -3 && r.reason.empty()) __builtin_trap();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Play\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\nm=video 15060 TCP/RTP/AVP 96\r\n"
        "a=setup:active\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\ny=0100000001\r\nf=v/2/4///a///\r\n",
        "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Talk\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\nm=audio 15062 RTP/AVP 8 96\r\n"
        "a=rtpmap:8 PCMA/8000\r\na=password:x\r\ny=1\n",
        "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Talk\r\nt=0 0\r\nm=video 15060 RTP/AVP 96\r\nc=IN IP4 10.0.0.9\r\n"
        "m=audio 15062 RTP/AVP 8\r\nc=IN IP4 10.0.0.10\r\na=sendrecv\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n",
    };
    for (const char *s : seeds) out->emplace_back(s, s + strlen(s));
    return out->size();
}
