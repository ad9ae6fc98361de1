// The depacketisers fed hostile packets.  The first byte picks the format;
// the rest is a series of packets, each behind a 16-bit length.  A second
// family of inputs (first byte 0x80 and up) is a frame that the H.264 or
// H.265 packer cuts at a small packet size; unpacking those packets must
// give back the frame's NAL units.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/tolm_log.h"
#include "rtp/payload/rtp-payload-internal.h"
#include "rtp/payload/rtp-payload.h"
#include "rtp/payload/rtp-ps-unpack.h"
#include "rtp/rtp-packet.h"

namespace {

struct Sink {
    std::vector<std::vector<uint8_t>> out;
    size_t bytes = 0;
    static void *alloc(void *, int bytes) { return malloc((size_t)bytes); }
    static void release(void *, void *p) { free(p); }
    static int packet(void *param, const void *data, int bytes, uint32_t, int flags)
    {
        auto *s = (Sink *)param;
        if (bytes < 0 || (bytes > 0 && data == nullptr) || (flags & ~1) != 0) abort();
        // Read every byte handed out.
        const uint8_t *p = (const uint8_t *)data;
        volatile uint8_t x = 0;
        for (int i = 0; i < bytes; i++) x = x ^ p[i];
        s->bytes += (size_t)bytes;
        if (s->out.size() < 4096) s->out.emplace_back(p, p + bytes);
        return 0;
    }
};

struct Format {
    int pt;
    const char *name;
};

const Format kFormats[] = {
    {97, "H264"}, {98, "H265"}, {100, "MPEG4-GENERIC"}, {8, nullptr},   {0, nullptr},
    {96, "MP4A-LATM"}, {96, "MP4V-ES"}, {96, "VP8"}, {96, "VP9"}, {14, nullptr}, {32, nullptr}, {33, nullptr},
    {96, "PS"},
};

// The program-stream unpacker is in the tables of psgate and the gateway,
// not in the stack's own: "PS" picks it here.
int find_with_ps(int payload, const char *encoding, struct rtp_payload_delegate_t *codec)
{
    if (encoding != nullptr && strcmp(encoding, "PS") == 0) {
        codec->encoder = rtp_ts_encode();
        codec->decoder = rtp_ps_decode();
        return 0;
    }
    return rtp_payload_find(payload, encoding, codec);
}

void unpack_hostile(const uint8_t *data, size_t size)
{
    const Format &f = kFormats[data[0] % (sizeof(kFormats) / sizeof(kFormats[0]))];
    Sink sink;
    rtp_payload_t h{Sink::alloc, Sink::release, Sink::packet};
    rtp_payload_delegate_t *dec = rtp_payload_decode_create_with(find_with_ps, f.pt, f.name, &h, &sink);
    if (dec == nullptr) abort();
    size_t pos = 1;
    while (pos + 2 <= size) {
        size_t len = ((size_t)data[pos] << 8) | data[pos + 1];
        pos += 2;
        if (len > size - pos) len = size - pos;
        // A private copy, so that a read past the packet is caught.
        std::vector<uint8_t> pkt(data + pos, data + pos + len);
        int r = rtp_payload_decode_input(dec, pkt.empty() ? nullptr : pkt.data(), (int)pkt.size());
        if (r != 1 && r != 0 && r != -22 && r != -12) abort();
        pos += len;
    }
    rtp_payload_decode_destroy(dec);
}

int collect_nal(void *ctx, const uint8_t *nal, int bytes)
{
    ((std::vector<std::vector<uint8_t>> *)ctx)->emplace_back(nal, nal + bytes);
    return 0;
}

}  // namespace

namespace {

void pack_and_unpack(const uint8_t *data, size_t size)
{
    bool h265 = data[0] & 1;
    int packet_size = 32 + (data[0] >> 1 & 0x3F) * 8;
    const uint8_t *frame = data + 1;
    int bytes = (int)size - 1;
    std::vector<std::vector<uint8_t>> expect;
    rtp_foreach_nalu(frame, bytes, collect_nal, &expect);
    // Units the packer cannot fragment (shorter than their header) are not
    // compared.
    bool comparable = true;
    for (auto &u : expect)
        if (u.size() + 12 > (size_t)packet_size && u.size() < (h265 ? 3u : 2u)) comparable = false;

    Sink packets;
    rtp_payload_t h{Sink::alloc, Sink::release, Sink::packet};
    const rtp_payload_encode_t *enc = h265 ? rtp_h265_encode() : rtp_h264_encode();
    void *packer = enc->create(packet_size, h265 ? 98 : 97, 65500, 1, &h, &packets);
    if (packer == nullptr) abort();
    if (enc->input(packer, frame, bytes, 1234) != 0) abort();
    enc->destroy(packer);

    Sink units;
    const rtp_payload_decode_t *dec = h265 ? rtp_h265_decode() : rtp_h264_decode();
    void *unpacker = dec->create(&h, &units);
    bool valid_headers = true;
    for (auto &u : expect) {
        if (!h265 && ((u[0] & 0x1F) == 0 || (u[0] & 0x1F) >= 24)) valid_headers = false;
        if (h265 && (u.size() < 3 || ((u[0] >> 1) & 0x3F) >= 48 || (u[0] & 1) || (u[1] >> 3) || (u[1] & 7) == 0))
            valid_headers = false;
    }
    for (auto &p : packets.out) {
        if (p.size() > (size_t)packet_size) abort();
        int r = dec->input(unpacker, p.data(), (int)p.size());
        if (valid_headers && r != 1) abort();
    }
    dec->destroy(unpacker);
    if (comparable && valid_headers && expect.size() < 4096 && units.out != expect) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Hostile NAL types are logged once per unit; keep the run quiet.
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 100000) return 0;
    if (data[0] & 0x80) {
        pack_and_unpack(data, size);
    } else {
        unpack_hostile(data, size);
    }
    return 0;
}

namespace {

std::vector<uint8_t> rtp(int pt, uint16_t seq, uint32_t ts, int m, std::vector<uint8_t> payload)
{
    std::vector<uint8_t> b = {0x80, (uint8_t)((m << 7) | pt), (uint8_t)(seq >> 8), (uint8_t)seq,
                              (uint8_t)(ts >> 24), (uint8_t)(ts >> 16), (uint8_t)(ts >> 8), (uint8_t)ts,
                              0, 0, 0, 1};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

void add_packets(std::vector<std::vector<uint8_t>> *out, uint8_t selector, std::vector<std::vector<uint8_t>> pkts)
{
    std::vector<uint8_t> in = {selector};
    for (auto &p : pkts) {
        in.push_back((uint8_t)(p.size() >> 8));
        in.push_back((uint8_t)p.size());
        in.insert(in.end(), p.begin(), p.end());
    }
    out->push_back(in);
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    // H.264: single NAL, STAP-A, FU-A
    add_packets(out, 0, {rtp(97, 1, 0, 0, {0x67, 0x42, 0x00, 0x1E}),
                         rtp(97, 2, 0, 0, {0x78, 0x00, 0x03, 0x67, 0x42, 0x00, 0x00, 0x02, 0x68, 0xCE}),
                         rtp(97, 3, 0, 0, {0x7C, 0x85, 1, 2, 3}), rtp(97, 4, 0, 1, {0x7C, 0x45, 4, 5, 6})});
    // H.265: single, AP, FU
    add_packets(out, 1, {rtp(98, 1, 0, 0, {0x40, 0x01, 0x0C, 0x01}),
                         rtp(98, 2, 0, 0, {0x60, 0x01, 0x00, 0x03, 0x42, 0x01, 0x01, 0x00, 0x02, 0x44, 0x01}),
                         rtp(98, 3, 0, 0, {0x62, 0x01, 0x93, 1, 2}), rtp(98, 4, 0, 1, {0x62, 0x01, 0x53, 3, 4})});
    // AAC mpeg4-generic: one AU, then two AUs in one packet
    add_packets(out, 2, {rtp(100, 1, 0, 1, {0x00, 0x10, 0x00, 0x20, 1, 2, 3, 4}),
                         rtp(100, 2, 1024, 1, {0x00, 0x20, 0x00, 0x10, 0x00, 0x18, 1, 2, 3, 4, 5})});
    // G.711
    add_packets(out, 3, {rtp(8, 1, 0, 0, std::vector<uint8_t>(160, 0xD5)), rtp(8, 2, 160, 0, {0xD5, 0x55})});
    add_packets(out, 5, {rtp(96, 1, 0, 1, {0x03, 1, 2, 3}), rtp(96, 2, 1, 0, {0xFF, 0x01, 1})});
    add_packets(out, 7, {rtp(96, 1, 0, 0, {0x90, 0xE0, 0x81, 0x02, 0x03, 0x04, 0xAB}), rtp(96, 2, 0, 1, {0x00, 1})});
    add_packets(out, 8, {rtp(96, 1, 0, 0, {0xAA, 0x80, 0x01, 0x00, 0x00, 0x18, 0x01, 0x40, 0x00, 0xF0, 0x01, 0x04,
                                           0x01, 0x11, 0x22})});
    add_packets(out, 10, {rtp(32, 1, 0, 1, {0x00, 0x05, 0x39, 0x00, 0, 0, 1, 0xB3, 1})});
    // Frames for the packers: SPS, PPS, IDR behind mixed start codes
    std::vector<uint8_t> h264 = {0x80, 0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1, 0x65};
    for (int i = 0; i < 300; i++) h264.push_back((uint8_t)(i * 13 + 1));
    out->push_back(h264);
    std::vector<uint8_t> h265 = {0x81, 0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x26, 0x01};
    for (int i = 0; i < 300; i++) h265.push_back((uint8_t)(i * 7 + 3));
    out->push_back(h265);
    return out->size();
}
