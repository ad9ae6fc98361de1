// Hostile texts into the SDP parser: it either fails with a line error or
// gives a session with an origin, never anything else.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sdp/sdp.h"

// Runs one fuzz input through the parser and the two lookups made on its result. Any byte sequence
// is legal here, including embedded NUL bytes, because the string is built from pointer and size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    sip::sdp::Session s;
    sip::sdp::ParseFailure f;
    svc::Error err = sip::sdp::ParseString(text, &s, &f);
    // A trap ends the process, which the fuzzer records as a crash for this input. Success must
    // mean that an origin was read.
    if (err.ok() && !s.Origin) __builtin_trap();
    if (err.failed() && s.Origin) __builtin_trap();
    // Both lookups run on hostile attribute text only to show that they return; their results are
    // dropped.
    if (err.ok())
        for (auto &m : s.Media) {
            sip::sdp::AttrIs(m, "setup", "active");
            sip::sdp::Direction(s, m);
        }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "v=0\r\no=34020000001320000001 0 0 IN IP4 192.168.1.64\r\ns=Play\r\nc=IN IP4 192.168.1.64\r\nt=0 0\r\n"
        "m=video 15060 TCP/RTP/AVP 96 98\r\na=setup:active\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\n"
        "a=fmtp:* x=1\r\na=rtcp-fb:98 nack\r\ny=0100000001\r\nf=v/2/3/25/1/1024a///\r\n",
        "o=a 1 2 IN IP4 1.2.3.4\r\nc=IN IP4 224.2.1.1/127/3\r\nz=0 -1h 3600 0\r\nr=7d 1h 0 25h\r\nb=AS:64\r\n"
        "k=clear:x\r\ne=a@b\r\np=1\r\nu=http://x\r\ny=1\r\nm=audio 9000/2 RTP/AVP 8\r\nc=IN IP6 FF15::101/3\r\n",
    };
    // The end pointer stops before the literal's terminating NUL, so a seed holds just the SDP
    // text.
    for (const char *s : seeds) out->emplace_back(s, s + strlen(s));
    return out->size();
}
