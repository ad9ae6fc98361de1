// Randomized input for the RTSP play client's readers: the server's byte
// stream fed in chunks of varying size, RTP headers, key-frame payloads and
// SDP texts.  Each reads an exactly sized heap copy, so that a read past
// its end is caught, and what it reports must lie inside what it was given.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/rtsp_play_client.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const std::string sdp = "v=0\nm=video 0 RTP/AVP 97\na=rtpmap:97 H264/90000\na=control:track0\n";
    std::string s = std::string("\x07", 1) + "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: " +
                    std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    s += std::string("$\x00\x00\x0e\x80\xe1\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x7c\x85", 18);
    s += "RTSP/1.0 454 Session Not Found\r\nCSeq: 3\r\n\r\n";
    out->emplace_back(s.begin(), s.end());
    const uint8_t rtp[] = {0x03, 0xB0, 0xE1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9, 0x62, 0x01, 0x93, 0, 2};
    out->emplace_back(rtp, rtp + sizeof rtp);
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    size_t chunk = 1 + data[0] % 64;
    const uint8_t *in = data + 1;
    size_t n = size - 1;

    // The stream, fed a chunk at a time; items come out whole or not at all.
    qorv::test::RtspStreamReader r;
    size_t fed = 0, taken = 0;
    bool failed = false;
    for (size_t off = 0; off < n; off += chunk) {
        size_t k = n - off < chunk ? n - off : chunk;
        std::unique_ptr<char[]> copy(new char[k]);
        memcpy(copy.get(), in + off, k);
        r.feed(copy.get(), k);
        fed += k;
        for (;;) {
            qorv::test::RtspReply a;
            qorv::test::RtspInterleavedPacket p;
            auto it = r.next(&a, &p);
            if (it == qorv::test::RtspStreamReader::Item::None) break;
            if (it == qorv::test::RtspStreamReader::Item::Error) {
                check(!r.error().empty());
                failed = true;
                break;
            }
            check(!failed);
            if (it == qorv::test::RtspStreamReader::Item::Packet) {
                check(p.data.size() <= 65535);
                taken += 4 + p.data.size();
            } else {
                check(a.code >= 0 && a.code <= 999);
                taken += a.body.size();
            }
            check(taken <= fed);
        }
        if (failed) {
            qorv::test::RtspReply a;
            qorv::test::RtspInterleavedPacket p;
            check(r.next(&a, &p) == qorv::test::RtspStreamReader::Item::Error);
            break;
        }
    }

    // The same bytes as one RTP packet and as payloads.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
    memcpy(exact.get(), in, n);
    qorv::test::RtpHeaderView h;
    if (qorv::test::parse_rtp_header(exact.get(), n, &h)) {
        check(h.payload_offset >= 12 && h.payload_offset <= n);
        check(h.payload_offset + h.payload_size <= n);
        check(h.payload_type < 128);
    }
    (void)qorv::test::rtp_payload_starts_key_frame(exact.get(), n, false);
    (void)qorv::test::rtp_payload_starts_key_frame(exact.get(), n, true);

    // And as an SDP.
    std::string text(reinterpret_cast<const char *>(in), n);
    for (const auto &t : qorv::test::rtsp_sdp_tracks(text)) {
        check(t.payload_type >= -1 && t.payload_type <= 999);
        check(t.media.size() <= n && t.control.size() <= n && t.encoding.size() <= n);
    }
    return 0;
}
