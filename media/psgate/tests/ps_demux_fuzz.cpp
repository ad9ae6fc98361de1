// Hostile PS bytes into the PS demultiplexer, and hostile RTP into the
// RTP-PS demuxer: neither may read out of bounds, leak or crash.
#include <cstdint>
#include <cstring>
#include <vector>

#include "mpeg/mpeg-ps.h"
#include "rtp_ps_demuxer.h"

namespace {

// Reads every 97th byte and folds it into x, so a bad pointer or length from the demuxer is
// touched here; for 200 bytes the offsets are 0, 97 and 194.
int sink(void *, int, int, int, int64_t, int64_t, const void *data, size_t bytes)
{
    uint8_t x = 0;
    const auto *p = (const uint8_t *)data;
    for (size_t i = 0; i < bytes; i += 97) x = (uint8_t)(x ^ p[i]);
    // Taking x as an input of the empty asm keeps the compiler from dropping the loop as dead
    // code.
    asm volatile("" : : "r"(x));
    return 0;
}

class Null : public RtpPsDemuxerHandler {
public:
    void on_tolm_frame_callback(OstnetSharedPtrMessage &, bool, int, uint64_t) override {}
    void on_bye_callback() override {}
};

}  // namespace

// Appends three inputs and returns the size of the whole list, entries already in it included.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const uint8_t pack[] = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x86, 0xA3, 0xF8,
                            0x00, 0x00, 0x01, 0xBC, 0x00, 0x12, 0xE0, 0xFF, 0x00, 0x00, 0x00, 0x08, 0x1B, 0xE0,
                            0x00, 0x00, 0x90, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x01, 0xE0, 0x00, 0x10, 0x84, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01,
                            0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1E,
                            0x00, 0x00, 0x01, 0xC0, 0x00, 0x0C, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01,
                            0xD5, 0xD5, 0xD5, 0xD5};
    out->emplace_back(pack, pack + sizeof(pack));
    std::vector<uint8_t> rtp = {0x80, 0xE0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44};
    rtp.insert(rtp.end(), pack, pack + sizeof(pack));
    rtp.insert(rtp.begin(), 0x01);  // first byte picks the RTP path
    out->push_back(rtp);
    // The Dahua private payload: announcement, then one frame in two packets.
    std::vector<uint8_t> dh = {0x01};
    // Writes a packet in the form the RTP loop below reads: a two-byte big-endian length, a
    // 12-byte RTP header, then the payload. The 10-byte announcement gives n = 22, stored as 0x00
    // 0x16.
    auto add = [&](uint8_t pt, uint16_t seq, const std::vector<uint8_t> &payload) {
        size_t n = payload.size() + 12;
        dh.push_back((uint8_t)(n >> 8));
        dh.push_back((uint8_t)n);
        const uint8_t h[12] = {0x80, pt, (uint8_t)(seq >> 8), (uint8_t)seq, 0, 0, 0, 1, 1, 2, 3, 4};
        dh.insert(dh.end(), h, h + 12);
        dh.insert(dh.end(), payload.begin(), payload.end());
    };
    add(40, 1, {'H', 'V', 'A', 'G', 1, 'd', 'a', 'h', 'u', 'a'});
    std::vector<uint8_t> frame = {'D', 'H', 'A', 'V', 0xFD, 0, 0, 0, 0, 0, 0, 0, 44, 0, 0, 0,
                                  0x05, 0xA0, 0x24, 0x68, 0x28, 0x00, 8, 0,
                                  0x80, 0, 40, 30, 0x81, 0, 2, 25, 1, 2, 3, 4,
                                  'd', 'h', 'a', 'v', 0, 0, 0, 0};
    // The 44-byte frame is cut into 20 and 24 bytes under consecutive sequence numbers and one
    // timestamp, so it is whole only once both packets are joined.
    add(96, 2, std::vector<uint8_t>(frame.begin(), frame.begin() + 20));
    add(96, 3, std::vector<uint8_t>(frame.begin() + 20, frame.end()));
    out->push_back(dh);
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    if (data[0] & 1) {
        // RTP packets: lengths taken from the input, two bytes each.
        Null h;
        // h is declared first so that it outlives d, which is given its address.
        RtpPsDemuxer d(1, &h);
        if (d.rtp_ps_demuxer_init(96, "MP2P") != 0) return 0;
        size_t i = 1;
        while (i + 2 <= size) {
            // The modulus keeps lengths within 0 to 2047: 0x0816 gives 22. A zero length passes on
            // an empty packet, and the loop still ends because i grows by at least two each round.
            size_t n = ((size_t)data[i] << 8 | data[i + 1]) % 2048;
            i += 2;
            if (n > size - i) n = size - i;
            d.rtp_demuxer_input(data + i, (int)n);
            i += n;
        }
        return 0;
    }
    ps_demuxer_t *ps = ps_demuxer_create(sink, nullptr);
    // Fed whole, then again in pieces with the unconsumed rest kept.
    ps_demuxer_input(ps, data + 1, size - 1);
    std::vector<uint8_t> pending;
    // Seven-byte pieces make headers straddle calls; a 17-byte input gives pieces of 7, 7 and 2.
    // The demuxer is the one that took the whole input, so its state carries over.
    for (size_t i = 1; i < size; i += 7) {
        size_t n = size - i < 7 ? size - i : 7;
        pending.insert(pending.end(), data + i, data + i + n);
        int r = ps_demuxer_input(ps, pending.data(), pending.size());
        if (r < 0) break;
        // r counts the bytes consumed; the rest must stay at the front, ahead of the next piece.
        if ((size_t)r >= pending.size()) pending.clear();
        else pending.erase(pending.begin(), pending.begin() + r);
    }
    // The header parsers are also called directly, on the input from byte 0, so they run even when
    // the demuxer never reaches them.
    psm_t psm{};
    psm_read(&psm, data, size);
    ps_system_header_t sh{};
    system_header_read(&sh, data, size);
    psd_t psd{};
    psd_read(&psd, data, size);
    ps_demuxer_destroy(ps);
    return 0;
}
