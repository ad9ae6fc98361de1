// Hostile bytes through the codec configuration records: the Annex B walks
// and conversions, both record writers and the AVC record reader, ADTS
// headers with and without program config elements, AudioSpecificConfig
// reading, and the parameter-set search of key frames.  Nothing may read or
// write outside its buffers, and every result must be within bounds.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/mpeg4_aac.h"
#include "codec/mpeg4_avc.h"
#include "codec/mpeg4_hevc.h"
#include "codec/video_extradata.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exact-size copies, so that the sanitizers see every overread.
    std::vector<uint8_t> in(data, data + size);
    const uint8_t *p = in.empty() ? nullptr : in.data();

    auto avc = std::make_unique<mpeg4_avc_t>();
    std::vector<uint8_t> out(size + size / 3 + 16);
    const int n = mpeg4_annexbtomp4(avc.get(), p, size, out.data(), out.size());
    check(n >= 0 && (size_t)n <= out.size());
    check(avc->nb_sps <= 32);
    uint8_t rec[4096 + 1024];
    const int r = mpeg4_avc_decoder_configuration_record_save(avc.get(), rec, sizeof(rec));
    check(r == -1 || (r >= 7 && (size_t)r <= sizeof(rec)));
    if (r > 0) {
        auto back = std::make_unique<mpeg4_avc_t>();
        check(mpeg4_avc_decoder_configuration_record_load(rec, (size_t)r, back.get()) > 0);
        check(back->nb_sps == avc->nb_sps && back->nb_pps == avc->nb_pps);
    }
    // Small outputs too.
    uint8_t small[16];
    check(mpeg4_annexbtomp4(avc.get(), p, size, small, sizeof(small)) <= (int)sizeof(small));
    auto loaded = std::make_unique<mpeg4_avc_t>();
    (void)mpeg4_avc_decoder_configuration_record_load(p, size, loaded.get());

    auto hevc = std::make_unique<mpeg4_hevc_t>();
    const int h = hevc_annexbtomp4(hevc.get(), p, size, out.data(), out.size());
    check(h >= 0 && (size_t)h <= out.size());
    check(hevc->numOfNalus <= 64);
    const int hr = mpeg4_hevc_decoder_configuration_record_save(hevc.get(), rec, sizeof(rec));
    check(hr >= 0 && (size_t)hr <= sizeof(rec));

    mpeg4_aac_t aac{};
    const int a = mpeg4_aac_adts_load(p, size, &aac);
    check(a == -1 || (a >= 7 && a <= 7 + 64 + 2));
    if (a > 0) {
        uint8_t asc[80];
        check(mpeg4_aac_audio_specific_config_save(&aac, asc, sizeof(asc)) >= 2);
        check(aac.npce <= 64);
    }
    mpeg4_aac_t from_asc{};
    if (mpeg4_aac_audio_specific_config_load(p, size, &from_asc) == 0) {
        check(from_asc.sampling_frequency_index <= 12);
        uint8_t hdr[7];
        (void)mpeg4_aac_adts_save(&from_asc, 100, hdr, sizeof(hdr));
    }
    check(mpeg4_aac_adts_frame_length(p, size) <= 0x1FFF);

    for (int codec : {1, 2, 3}) {
        uint8_t ex[1024];
        int len = sizeof(ex);
        const int e = find_video_extradata(codec, p, (int)size, ex, &len);
        check((e == 0 && len > 0 && len <= (int)sizeof(ex)) || (e == -1 && len == (int)sizeof(ex)));
    }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    out->push_back({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0, 0, 0, 1,
                    0x68, 0xCE, 0x38, 0x80, 0, 0, 1, 0x65, 0x88, 0x84, 0x00});
    out->push_back({0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x02, 0xff, 0xff, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9e, 0x08,
                    0x00, 0x00, 0x03, 0x00, 0x00, 0x78, 0, 0, 0, 1, 0x42, 0x01, 0x02, 0x04, 0, 0, 0, 1, 0x44, 0x01,
                    0xc1, 0x72, 0, 0, 1, 0x26, 0x01, 0xAF});
    out->push_back({0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C});
    // Channel configuration 0 with a program config element behind the header.
    out->push_back({0xFF, 0xF1, 0x50, 0x00, 0x03, 0x1F, 0xFC, 0xA0, 0x44, 0x10, 0x00, 0x00, 0x20, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    out->push_back({0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x1F, 0x01, 0x00, 0x04, 0x68,
                    0xCE, 0x38, 0x80, 0xFD, 0xF8, 0xF8, 0x00});
    out->push_back({0x12, 0x08, 0x56, 0xE5, 0x00});
    return out->size();
}
