// RTP packet parsing on hostile bytes: a packet that parses points inside
// the input, and writing it again gives the same header and payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtp/rtp-packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 70000) return 0;
    rtp_packet_t pkt;
    if (rtp_packet_deserialize(&pkt, data, (int)size) != 0) return 0;

    const uint8_t *payload = (const uint8_t *)pkt.payload;
    if (pkt.payloadlen < 0 || payload < data || payload + pkt.payloadlen > data + size) abort();
    if (pkt.extension) {
        const uint8_t *ext = (const uint8_t *)pkt.extension;
        if (ext < data || ext + pkt.extlen > payload) abort();
    }
    // Touch every byte the record points at, so that the sanitizers see any
    // pointer past the input.
    volatile uint8_t sink = 0;
    for (int i = 0; i < pkt.payloadlen; i++) sink = sink ^ payload[i];
    for (int i = 0; pkt.extension && i < pkt.extlen; i++) sink = sink ^ ((const uint8_t *)pkt.extension)[i];

    std::vector<uint8_t> out(size + 16);
    rtp_packet_t w = pkt;
    w.rtp.p = 0;  // padding is never written
    int n = rtp_packet_serialize(&w, out.data(), (int)out.size());
    if (n < 0) abort();
    rtp_packet_t back;
    if (rtp_packet_deserialize(&back, out.data(), n) != 0) abort();
    if (back.rtp.seq != pkt.rtp.seq || back.rtp.timestamp != pkt.rtp.timestamp || back.rtp.ssrc != pkt.rtp.ssrc ||
        back.rtp.pt != pkt.rtp.pt || back.rtp.m != pkt.rtp.m || back.rtp.cc != pkt.rtp.cc ||
        back.payloadlen != pkt.payloadlen || back.extlen != pkt.extlen)
        abort();
    if (pkt.payloadlen > 0 && memcmp(back.payload, pkt.payload, (size_t)pkt.payloadlen) != 0) abort();
    for (uint32_t i = 0; i < pkt.rtp.cc; i++)
        if (back.csrc[i] != pkt.csrc[i]) abort();
    // A buffer one byte short is refused.
    if (rtp_packet_serialize(&w, out.data(), n - 1) != -1) abort();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    out->push_back({0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x65, 0x88});
    out->push_back({0xB2, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x11, 0x11, 0x11, 0x11,
                    0x22, 0x22, 0x22, 0x22, 0xBE, 0xDE, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0xAB, 0xCD, 0x00, 0x00,
                    0x03});
    out->push_back({0x90, 0xE0, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x10, 0x00, 0x00, 0x00});
    return out->size();
}
