// Hostile frames from a device side through the FLV muxer: Annex-B video
// (H.264 and H.265), the same bytes as single NAL units, and ADTS audio of
// any content.  Every tag handed on lies inside the muxer's buffer and is
// never longer than the input allows; nothing is read outside the input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "flv/flv_muxer.h"

namespace {

int check_tag(void *param, int type, int format, const void *data, size_t bytes, uint32_t)
{
    size_t limit = *static_cast<size_t *>(param);
    if (data == nullptr || bytes == 0 || bytes > limit) abort();
    if (type != FLV_TYPE_AUDIO && type != FLV_TYPE_VIDEO && type != FLV_TYPE_SCRIPT) abort();
    (void)format;
    // Touch every byte so that the sanitizer sees any bad range.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < bytes; ++i) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t *>(data)[i]);
    return 0;
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    out->push_back({0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0xAB, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84});
    out->push_back({0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0x60, 0, 0, 0, 1, 0x44, 0x01,
                    0xC1, 0, 0, 1, 0x26, 0x01, 0xAF});
    out->push_back({0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0x21, 0x10, 0x04});
    // Length-led NAL units: SPS, PPS, IDR slice (H.264); VPS, SPS, PPS, slice (H.265).
    out->push_back({4, 0x67, 0x42, 0x00, 0x1E, 4, 0x68, 0xCE, 0x38, 0x80, 3, 0x65, 0x88, 0x84});
    out->push_back({4, 0x40, 0x01, 0x0C, 0x01, 5, 0x42, 0x01, 0x01, 0x01, 0x60, 3, 0x44, 0x01, 0xC1, 3, 0x26, 0x01, 0xAF});
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    std::vector<uint8_t> in(data, data + size);
    // Sequence headers are bounded by the parameter sets they copy (at most
    // the input) plus their fixed fields.
    size_t limit = size + 2048;
    for (int kind = 0; kind < 3; ++kind) {
        flv_muxer_t *m = flv_muxer_create(check_tag, &limit);
        if (kind == 0) {
            flv_muxer_avc(m, in.data(), in.size(), 40, 0);
            flv_muxer_avc(m, in.data(), in.size(), 80, 40);
        } else if (kind == 1) {
            flv_muxer_hevc(m, in.data(), in.size(), 40, 0);
            flv_muxer_hevc(m, in.data(), in.size(), 80, 40);
        } else {
            flv_muxer_aac(m, in.data(), in.size(), 0, 0);
        }
        flv_muxer_destroy(m);
    }
    // The same bytes as NAL units one by one: each unit is led by a byte
    // giving its length.  A frame holds at most every unit with its 4-byte
    // length; a sequence header at most the record's stored sets and their
    // fixed fields.
    size_t nal_limit = 5 * size + 8192;
    for (int kind = 0; kind < 2; ++kind) {
        flv_muxer_t *m = flv_muxer_create(check_tag, &nal_limit);
        uint32_t t = 0;
        for (size_t at = 0; at < in.size();) {
            size_t n = in[at++];
            if (n == 0 || at + n > in.size()) break;
            // Exact copy so that the sanitizer sees the unit's end.
            std::vector<uint8_t> unit(in.begin() + at, in.begin() + at + n);
            if (kind == 0)
                flv_muxer_h264_nalu(m, unit.data(), unit.size(), t + 40, t);
            else
                flv_muxer_hevc_nalu(m, unit.data(), unit.size(), t + 40, t);
            at += n;
            t += 40;
        }
        flv_muxer_destroy(m);
    }
    return 0;
}
