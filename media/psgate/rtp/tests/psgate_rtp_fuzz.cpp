// Hostile RTP into psgate's packet parser, reorder queue and the PS, TS,
// Dahua and common unpackers and the media ports' datagram check: nothing
// may read out of bounds, leak or crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "psgate_rtp.h"
#include "psgate_rtp_datagram.h"

namespace {

struct Held {
    psgate::rtp_packet_t pkt;
    std::vector<uint8_t> raw;
};

void freepkt(void *, ::rtp_packet_t *p) { delete reinterpret_cast<Held *>(p); }

int sink(void *, const void *data, int bytes, uint32_t, int)
{
    uint8_t x = 0;
    const auto *p = (const uint8_t *)data;
    for (int i = 0; i < bytes; i += 61) x = (uint8_t)(x ^ p[i]);
    asm volatile("" : : "r"(x));
    return 0;
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    // Selector byte, then packets behind 2-byte lengths.
    for (uint8_t sel = 0; sel < 4; sel++) {
        std::vector<uint8_t> s = {sel};
        for (uint16_t seq = 1; seq < 6; seq++) {
            std::vector<uint8_t> p = {0x80, 0x60, 0, (uint8_t)seq, 0, 0, 0, (uint8_t)(seq / 2), 1, 2, 3, 4};
            if (seq == 1) p.insert(p.end(), {0, 0, 1, 0xBA, 0x44, 0, 4, 0});
            if (sel == 2) p.insert(p.end(), {'D', 'H', 'A', 'V', 1, 'd', 'h', 'a', 'v', 0, 0, 0, 0});
            p.insert(p.end(), {9, 9, 9});
            s.push_back((uint8_t)(p.size() >> 8));
            s.push_back((uint8_t)p.size());
            s.insert(s.end(), p.begin(), p.end());
        }
        out->push_back(s);
    }
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    static const char *kNames[] = {"MP2P", "MP1S", "dahua", "G711A"};
    rtp_payload_t h{nullptr, nullptr, &sink};
    rtp_payload_delegate_t *d = psgate::rtp_payload_decode_create(96, kNames[data[0] & 3], &h, nullptr);
    psgate::rtp_queue_t *q = psgate::rtp_queue_create(300, 90000, &freepkt, nullptr);
    if (d == nullptr || q == nullptr) abort();
    size_t i = 1;
    while (i + 2 <= size) {
        size_t n = ((size_t)data[i] << 8 | data[i + 1]) % 2048;
        i += 2;
        if (n > size - i) n = size - i;
        // Each packet in a buffer of its own size, so that any over-read shows.
        auto *held = new Held;
        held->raw.assign(data + i, data + i + n);
        i += n;
        // The media ports' first look at a datagram.
        const bool ps = psgate::rtp_datagram_starts_ps(held->raw.data(), held->raw.size());
        const psgate::RtpDatagramKind kind = psgate::rtp_datagram_kind(held->raw.data(), held->raw.size());
        const uint32_t ssrc = psgate::rtp_datagram_ssrc(held->raw.data(), held->raw.size());
        if ((ps && kind != psgate::RTP_DATAGRAM_RTP) || (kind == psgate::RTP_DATAGRAM_OTHER && ssrc != 0)) abort();
        if (psgate::rtp_packet_deserialize(&held->pkt, held->raw.data(), (int)held->raw.size()) != 0) {
            rtp_payload_decode_input(d, held->raw.data(), (int)held->raw.size());
            delete held;
            continue;
        }
        if (psgate::rtp_queue_write(q, &held->pkt) != 1) delete held;
        for (::rtp_packet_t *p; (p = psgate::rtp_queue_read(q)) != nullptr;) {
            Held *r = reinterpret_cast<Held *>(p);
            rtp_payload_decode_input(d, r->raw.data(), (int)r->raw.size());
            delete r;
        }
    }
    psgate::rtp_queue_destroy(q);
    rtp_payload_decode_destroy(d);
    return 0;
}
