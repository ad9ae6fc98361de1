// Hostile TS packets and sections: the demultiplexer and the section
// readers may not read out of bounds, leak or crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mpeg/mpeg-ts.h"

namespace {

// Touching one byte in 61 makes a wrong pointer or length from the demuxer show up as a bad read
// here, at little cost per run.
int sink(void *, int, int, int, int64_t, int64_t, const void *data, size_t bytes)
{
    uint8_t x = 0;
    const auto *p = (const uint8_t *)data;
    for (size_t i = 0; i < bytes; i += 61) x = (uint8_t)(x ^ p[i]);
    // The empty asm takes x as an input, which keeps the compiler from dropping the reads above.
    asm volatile("" : : "r"(x));
    return 0;
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::vector<uint8_t> pat(TS_PACKET_SIZE, 0xFF);
    const uint8_t p0[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                          0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2};
    memcpy(pat.data(), p0, sizeof(p0));
    std::vector<uint8_t> pmt(TS_PACKET_SIZE, 0xFF);
    const uint8_t p1[] = {0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00,
                          0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00};
    memcpy(pmt.data(), p1, sizeof(p1));
    std::vector<uint8_t> pes(TS_PACKET_SIZE, 0x00);
    const uint8_t p2[] = {0x47, 0x41, 0x00, 0x10, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05,
                          0x21, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x01, 0x65};
    memcpy(pes.data(), p2, sizeof(p2));
    // The tables go ahead of the PES packets because a demuxer learns from them which streams
    // exist.
    std::vector<uint8_t> all = pat;
    all.insert(all.end(), pmt.begin(), pmt.end());
    all.insert(all.end(), pes.begin(), pes.end());
    all.insert(all.end(), pes.begin(), pes.end());
    out->push_back(all);
    return out->size();
}

// Runs the same bytes twice: cut into packets through a demuxer made afresh, so no state carries
// over between inputs, then whole through the section readers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ts_demuxer_t *ts = ts_demuxer_create(sink, nullptr);
    uint8_t pkt[TS_PACKET_SIZE];
    for (size_t i = 0; i < size; i += TS_PACKET_SIZE) {
        size_t n = size - i < TS_PACKET_SIZE ? size - i : TS_PACKET_SIZE;
        // The last piece may be short: with 188-byte packets, 200 bytes of input give a second
        // packet of 12 bytes and 176 of 0xFF.
        memset(pkt, 0xFF, sizeof(pkt));
        memcpy(pkt, data + i, n);
        ts_demuxer_input(ts, pkt, sizeof(pkt));
    }
    ts_demuxer_flush(ts);
    char a[64], b[64];
    ts_demuxer_getservice(ts, 1, a, sizeof(a), b, sizeof(b));
    ts_demuxer_destroy(ts);

    pat_t pat{};
    pat_read(&pat, data, size);
    sdt_read(&pat, data, size);
    pmt_t pmt{};
    pmt_read(&pmt, data, size);
    // The esinfo blocks are the caller's to free. The zeroed pmt makes this loop a no-op when no
    // stream was read.
    for (int i = 0; i < pmt.stream_count; i++) free(pmt.streams[i].esinfo);
    return 0;
}
