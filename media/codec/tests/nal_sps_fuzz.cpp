// Hostile bytes through the NAL finders, the emulation-prevention removal and
// both SPS readers: nothing may read or write outside the input, every
// finder must stay inside it and make progress.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "codec/nal_parse.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

// Real parameter sets (libx264 4:2:0 1366x768 and 1080i, libx265 1366x768
// with two temporal sub-layers) and an Annex-B access unit around them.
const uint8_t kH264Sps[] = {0x67, 0x64, 0x00, 0x20, 0xac, 0xd9, 0x40, 0x56, 0x06, 0x1e, 0x6f, 0x01, 0x10, 0x00,
                            0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x83, 0x19, 0x60};
const uint8_t kH264SpsInterlaced[] = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x04, 0x4f, 0xde, 0x02, 0x20,
                                      0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x43, 0xe2, 0xc5, 0xb2, 0xc0};
const uint8_t kH264Pps[] = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
const uint8_t kH265Vps[] = {0x40, 0x01, 0x0c, 0x02, 0xff, 0xff, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9e, 0x08,
                            0x00, 0x00, 0x03, 0x00, 0x00, 0x78, 0x00, 0x00, 0x95, 0x98, 0xac, 0xc0, 0x48};
const uint8_t kH265Sps[] = {0x42, 0x01, 0x02, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9e, 0x08, 0x00, 0x00,
                            0x03, 0x00, 0x00, 0x78, 0x00, 0x00, 0x90, 0x00, 0x55, 0x90, 0x06, 0x03, 0xbf,
                            0x2c, 0xac, 0xc5, 0x66, 0x92, 0x4c, 0xaf, 0x01, 0x6e, 0x04, 0x04, 0x00, 0x08,
                            0x00, 0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x40};
const uint8_t kH265Pps[] = {0x44, 0x01, 0xc1, 0x72, 0x86, 0x0c, 0x46, 0x24};

void append(std::vector<uint8_t> *out, const uint8_t *nal, size_t len, bool four)
{
    static const uint8_t sc[] = {0, 0, 0, 1};
    out->insert(out->end(), four ? sc : sc + 1, sc + 4);
    out->insert(out->end(), nal, nal + len);
}

}  // namespace

// The SPS readers print their complaints to standard output: silence them
// while an input runs, so that the run's own summary still shows.
class QuietStdout {
public:
    QuietStdout()
    {
        fflush(stdout);
        static int devnull = open("/dev/null", O_WRONLY);
        m_saved = dup(1);
        if (devnull >= 0 && m_saved >= 0) dup2(devnull, 1);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        if (m_saved >= 0) {
            dup2(m_saved, 1);
            close(m_saved);
        }
    }

private:
    int m_saved = -1;
};

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    out->emplace_back(kH264Sps, kH264Sps + sizeof(kH264Sps));
    out->emplace_back(kH264Sps + 1, kH264Sps + sizeof(kH264Sps));
    out->emplace_back(kH264SpsInterlaced + 1, kH264SpsInterlaced + sizeof(kH264SpsInterlaced));
    out->emplace_back(kH265Sps, kH265Sps + sizeof(kH265Sps));
    std::vector<uint8_t> au;
    append(&au, kH264Sps, sizeof(kH264Sps), true);
    append(&au, kH264Pps, sizeof(kH264Pps), true);
    const uint8_t idr[] = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0x00, 0x00, 0x03, 0x01, 0x7f};
    append(&au, idr, sizeof(idr), false);
    out->push_back(au);
    std::vector<uint8_t> hevc;
    append(&hevc, kH265Vps, sizeof(kH265Vps), true);
    append(&hevc, kH265Sps, sizeof(kH265Sps), true);
    append(&hevc, kH265Pps, sizeof(kH265Pps), true);
    out->push_back(hevc);
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20) return 0;
    QuietStdout quiet;
    // Copies of exactly the input's size, so that any over-read is caught.
    std::vector<uint8_t> in(data, data + size);
    const uint8_t *d = in.empty() ? nullptr : in.data();
    const int n = (int)size;

    if (d) {
        int type = -1;
        int r = judge_encodetype(d[0], &type);
        check((r == 0 || r == 1) && type >= 0 && type < 64);
    }

    uint16_t w16 = 0, h16 = 0;
    if (d) check(h264_parse_sps(d, n, &w16, &h16) == 0);
    int16_t sw = -1, sh = -1;
    if (d && h265_parse_sps(d, n, &sw, &sh) == 0) check(sw > 0 && sh > 0);

    // Emulation-prevention removal into an exact and into a short buffer.
    if (d) {
        for (int cap_in : {n, n / 2}) {
            std::vector<uint8_t> dst((size_t)(cap_in > 0 ? cap_in : 1));
            int end = n;
            int cap = cap_in;
            int start = n > 0 ? d[0] % (n + 1) : 0;
            int r = nal_to_rbsp(start, d, &end, dst.data(), &cap);
            if (r >= 0) check(r == cap && cap <= cap_in && end <= n && r <= end - start);
        }
    }

    // The H.265 reader straight on the bytes.
    br_state br;
    br_init(&br, d, size);
    H265Sps sps{};
    (void)hevc_parse_sps(&br, &sps);
    check(br.pos <= br.size);

    // Both finders stay inside the input and make progress.
    for (int codec : {(int)NAL_CODEC_H264, (int)NAL_CODEC_H265, 7}) {
        const uint8_t *found = naluFind_ex(d, n, d && n > 4 ? d[n - 1] & 0x3F : 0, 0, codec);
        if (found) check(found >= d && found + 5 <= d + n && found[3] == 1);
        int offset = 0;
        for (int guard = 0; guard <= n; ++guard) {
            nalu_info_t nal{};
            int r = analyze_nalu(codec, d, n, offset, &nal);
            if (!d) {
                check(r == -1);
                break;
            }
            check(r >= 0);
            if (r == 0) break;
            check(nal.data > d && nal.size > 0 && nal.data + nal.size <= d + n);
            check(nal.data + nal.size == d + offset + r);
            offset += r;
            check(offset <= n);
        }
    }
    return 0;
}
