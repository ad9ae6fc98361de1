/*
 * Gathers the parameter sets of an access unit and writes them to the caller's buffer. The public
 * functions choose the codec and share extract, which has mpeg4_annexb_walk pass units to collect,
 * then checks that the needed lists are filled and fit before copying. The lists hold pointers
 * into the input, not copies.
 */
#include "codec/video_extradata.h"

#include <vector>

#include "codec/mpeg4_avc.h"
#include "securec.h"

namespace {

struct Unit {
    const uint8_t *p;
    size_t n;
};

struct Found {
    bool hevc;
    std::vector<Unit> vps, sps, pps;
};

int collect(void *param, const uint8_t *p, size_t n)
{
    auto *f = (Found *)param;
    if (f->hevc) {
        const int type = (p[0] >> 1) & 0x3F;
        if (n < 3) return 0;
        if (type == 32) f->vps.push_back({p, n});
        else if (type == 33) f->sps.push_back({p, n});
        else if (type == 34) f->pps.push_back({p, n});
    } else {
        const int type = p[0] & 0x1F;
        if (n < 2) return 0;
        // An SPS below 4 bytes cannot hold its header, profile, constraint and level bytes, so it
        // counts as absent.
        if (type == 7 && n >= 4) f->sps.push_back({p, n});
        else if (type == 8) f->pps.push_back({p, n});
    }
    return 0;
}

int extract(bool hevc, const uint8_t *data, int len, uint8_t *out, int *out_len)
{
    if (data == nullptr || out == nullptr || out_len == nullptr || len <= 4 || *out_len <= 12) return -1;
    Found f{hevc, {}, {}, {}};
    mpeg4_annexb_walk(data, (size_t)len, collect, &f);
    if (f.sps.empty() || f.pps.empty() || (hevc && f.vps.empty())) return -1;
    size_t total = 0;
    for (auto *list : {&f.vps, &f.sps, &f.pps})
        for (const Unit &u : *list) total += 4 + u.n;
    // The full size is known before the first write, so a failure leaves out untouched. A 27-byte
    // SPS and a 6-byte PPS need 31 + 10 = 41 bytes.
    if (total > (size_t)*out_len) return -1;
    size_t pos = 0;
    // Output is grouped as VPS, SPS, PPS whatever their order in the stream; stream order holds
    // only within a group.
    for (auto *list : {&f.vps, &f.sps, &f.pps}) {
        for (const Unit &u : *list) {
            out[pos] = 0;
            out[pos + 1] = 0;
            out[pos + 2] = 0;
            out[pos + 3] = 1;
            memcpy_s(out + pos + 4, (size_t)*out_len - pos - 4, u.p, u.n);
            pos += 4 + u.n;
        }
    }
    *out_len = (int)pos;
    return 0;
}

}  // namespace

extern "C" {

int find_avc_extradata(const uint8_t *data, int len, uint8_t *out, int *out_len)
{
    return extract(false, data, len, out, out_len);
}

int find_hevc_extradata(const uint8_t *data, int len, uint8_t *out, int *out_len)
{
    return extract(true, data, len, out, out_len);
}

int find_video_extradata(int codec, const uint8_t *data, int len, uint8_t *out, int *out_len)
{
    if (codec == VIDEO_EXTRADATA_H264) return find_avc_extradata(data, len, out, out_len);
    if (codec == VIDEO_EXTRADATA_H265) return find_hevc_extradata(data, len, out, out_len);
    return -1;
}

}  // extern "C"
