// Hostile frames through both packagers at once: random and mutated access
// units (delimiters and SEI ahead of the parameter sets, parameter sets
// that change or never come, H.264 and H.265 flipping, truncated units),
// broken ADTS frames and timestamps that jump both ways.  Nothing may crash,
// every playlist must render, and every segment a playlist lists must be
// servable.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "fmp4/hls_fmp4_manager.h"
#include "hls/hls_manager.h"
#include "tolm/ostnet_message.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

using Bytes = std::vector<uint8_t>;

const Bytes kSps = {0x67, 0x64, 0x00, 0x20, 0xac, 0xd9, 0x40, 0x56, 0x06, 0x1e, 0x6f, 0x01, 0x10, 0x00,
                    0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x83, 0x19, 0x60};
const Bytes kPps = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
const Bytes kVps = {0x40, 0x01, 0x0c, 0x02, 0xff, 0xff, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9e, 0x08,
                    0x00, 0x00, 0x03, 0x00, 0x00, 0x78, 0x00, 0x00, 0x95, 0x98, 0xac, 0xc0, 0x48};
const Bytes kHSps = {0x42, 0x01, 0x02, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9e, 0x08, 0x00, 0x00,
                     0x03, 0x00, 0x00, 0x78, 0x00, 0x00, 0x90, 0x00, 0x55, 0x90, 0x06, 0x03, 0xbf,
                     0x2c, 0xac, 0xc5, 0x66, 0x92, 0x4c, 0xaf, 0x01, 0x6e, 0x04, 0x04, 0x00, 0x08,
                     0x00, 0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x40};
const Bytes kHPps = {0x44, 0x01, 0xc1, 0x72, 0x86, 0x0c, 0x46, 0x24};

// Time steps (ms) chosen by the high nibble of an operation.
// Step 12 jumps to an absurd clock instead.
const int64_t kSteps[16] = {0, 23, 40, 40, 40, 1000, 2000, 5000, -40, -3000, 40, 23, 0, 100000, -100000, 40};
constexpr int64_t kAbsurd = 1LL << 60;

struct Packagers {
    std::unique_ptr<HlsManager> ts;
    std::unique_ptr<HlsFmp4Manager> mp4;
    int64_t now = 1000;
    Packagers()
    {
        ts = std::make_unique<HlsManager>(1, 1000, 3000, "F1_1_01", nullptr, 5);
        mp4 = std::make_unique<HlsFmp4Manager>(1, 1000, 3000, "F1_1_01", nullptr, 5);
        check(ts->hls_manager_int(27) == 0);
        mp4->hls_fmp4_manager_init(0, 0, 0);
    }
    // Every listed URI (and map) can be fetched.
    void verify()
    {
        for (const HlsSegment &s : ts->playlist().entries()) {
            std::unique_ptr<OstnetSharedPtrMessage> m(ts->get_ts(s.name));
            check(m != nullptr);
        }
        for (const HlsSegment &s : mp4->playlist().entries()) {
            std::unique_ptr<OstnetSharedPtrMessage> m(mp4->get_fmp4(s.name));
            check(m != nullptr);
            std::unique_ptr<OstnetSharedPtrMessage> init(mp4->get_fmp4(s.map_uri));
            check(init != nullptr);
        }
        check(!ts->get_m3u8(nullptr).empty());
        check(!mp4->get_m3u8(nullptr).empty());
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (g_tolm_log) g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    return 0;
}

// Operations: [op][len lo][len hi][payload...]; op bits 0-1 kind (0 H.264,
// 1 H.265, 2 AAC, 3 end of a recording, or with bit 2 new picture values),
// bit 2 key frame, bit 3 codec changed, bits 4-7 the time step.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Packagers p;
    size_t at = 0;
    int ops = 0;
    while (at + 3 <= size && ops < 200) {
        const uint8_t op = data[at];
        size_t len = (size_t)data[at + 1] | ((size_t)data[at + 2] << 8);
        at += 3;
        if (len > size - at) len = size - at;
        const uint8_t *payload = data + at;
        at += len;
        ++ops;
        if ((op >> 4) == 12) p.now = p.now == kAbsurd ? 1000 : kAbsurd;
        else if (p.now != kAbsurd) p.now += kSteps[op >> 4];
        const int kind = op & 3;
        const bool key = (op & 4) != 0;
        const bool changed = (op & 8) != 0;
        if (kind == 3 && key) {
            // New picture values as a hub derives them from the frames' encoder
            // information: zero or negative sizes and rates included.
            auto word = [&](size_t i) { return i + 1 < len ? (int)(int16_t)(payload[i] | (payload[i + 1] << 8)) : 0; };
            p.mp4->set_hls_fmp4_media_info(word(0), word(2), word(4));
            continue;
        }
        if (kind == 3) {
            p.ts->hls_finish();
            p.mp4->hls_fmp4_finish();
            p.verify();
            continue;
        }
        const int ts_type = kind == 0 ? 27 : kind == 1 ? 36 : 15;
        const int mp4_kind = kind == 0 ? 7 : kind == 1 ? 12 : 160;
        (void)p.ts->hls_input_media(ts_type, payload, (int)len, p.now, p.now, key, changed);
        (void)p.mp4->hls_fmp4_manager_input_media(mp4_kind, payload, (int)len, p.now, p.now, key, changed);
        if (ops % 8 == 0) p.verify();
    }
    p.verify();
    return 0;
}

namespace {

void add_op(Bytes *out, uint8_t op, const Bytes &payload)
{
    out->push_back(op);
    out->push_back((uint8_t)payload.size());
    out->push_back((uint8_t)(payload.size() >> 8));
    out->insert(out->end(), payload.begin(), payload.end());
}

Bytes annexb(std::initializer_list<const Bytes *> units, bool three_byte = false)
{
    Bytes out;
    for (const Bytes *u : units) {
        if (!three_byte) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), u->begin(), u->end());
    }
    return out;
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const Bytes aud = {0x09, 0xF0};
    const Bytes sei = {0x06, 0x05, 0x02, 0xAA, 0xBB, 0x80};
    const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF, 0x10, 0x20};
    const Bytes pframe = {0x41, 0x9A, 0x02, 0x04, 0x08};
    const Bytes haud = {0x46, 0x01, 0x50};
    const Bytes hidr = {0x26, 0x01, 0xAF, 0x09, 0x40, 0x11};
    const Bytes htrail = {0x02, 0x01, 0xD0, 0x09};
    Bytes adts = {0xFF, 0xF1, 0x60, 0x40, 0x02, 0x1F, 0xFC};  // LC 16000 mono, 16 bytes
    adts.resize(16, 0x21);
    Bytes adts_crc = {0xFF, 0xF0, 0x50, 0x80, 0x02, 0x5F, 0xFC};  // with CRC, 18 bytes
    adts_crc.resize(18, 0x11);

    // H.264 with AUD and SEI ahead of the parameter sets, audio between.
    Bytes a;
    for (int gop = 0; gop < 6; ++gop) {
        add_op(&a, 0x24, annexb({&aud, &sei, &kSps, &kPps, &idr}, gop % 2 == 1));
        for (int i = 0; i < 10; ++i) {
            add_op(&a, 0x20, annexb({&pframe}));
            Bytes two = adts;
            two.insert(two.end(), adts.begin(), adts.end());
            add_op(&a, 0x12, i % 3 ? adts : two);
        }
    }
    out->push_back(a);
    // H.265, then a change to H.264 and back, with a CRC-protected audio stream.
    Bytes b;
    for (int gop = 0; gop < 4; ++gop) {
        add_op(&b, gop == 0 ? 0x25 : 0x2D, annexb({&haud, &kVps, &kHSps, &kHPps, &hidr}));
        for (int i = 0; i < 8; ++i) {
            add_op(&b, 0x21, annexb({&haud, &htrail}));
            add_op(&b, 0x12, adts_crc);
        }
        add_op(&b, 0x2C, annexb({&kSps, &kPps, &idr}));
        for (int i = 0; i < 8; ++i) add_op(&b, 0x20, annexb({&pframe}));
    }
    add_op(&b, 0x03, {});
    out->push_back(b);
    // Key frames without parameter sets, then with; time going backwards and
    // jumping far ahead.
    Bytes c;
    add_op(&c, 0x07, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // 0 x 0 at 0 fps
    add_op(&c, 0x24, annexb({&idr}));
    add_op(&c, 0x94, annexb({&kSps, &kPps, &idr}));
    add_op(&c, 0xD4, annexb({&kSps, &kPps, &idr}));
    add_op(&c, 0xE4, annexb({&kSps, &kPps, &idr}));
    add_op(&c, 0x64, annexb({&kSps, &kPps, &idr}));
    add_op(&c, 0xC4, annexb({&kSps, &kPps, &idr}));  // to the absurd clock
    add_op(&c, 0x12, adts);
    add_op(&c, 0xC4, annexb({&kSps, &kPps, &idr}));  // and back
    out->push_back(c);
    return out->size();
}
