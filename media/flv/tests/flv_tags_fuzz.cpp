// Truncated and hostile tag bodies through every FLV parser: nothing may be
// read outside the input, every pointer handed back lies inside it, and the
// NAL-unit walk ends.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "flv/flv_tags.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

bool inside(const uint8_t *p, int n, const uint8_t *base, int size)
{
    return n >= 0 && p >= base && p + n <= base + size;
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    // AVC sequence header, an AVC key-frame tag with two units, AAC sequence
    // header and raw frame, H.265 parameter sets and frame.
    out->push_back({0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0x00, 0x1e, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x42,
                    0x00, 0x1e, 0xab, 0x01, 0x00, 0x04, 0x68, 0xce, 0x38, 0x80});
    out->push_back({0x17, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x65, 0x88, 0x00, 0x00, 0x00, 0x03,
                    0x65, 0x11, 0x22});
    out->push_back({0xAF, 0x00, 0x12, 0x10});
    out->push_back({0xAF, 0x00, 0x2B, 0x12, 0x08, 0x80});
    out->push_back({0xAF, 0x01, 0x21, 0x10, 0x04});
    out->push_back({0x1D, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x40, 0x01, 0x00, 0x00, 0x00, 0x01, 0x42, 0x01, 0x01,
                    0x00, 0x00, 0x00, 0x01, 0x44, 0x01});
    out->push_back({0x1D, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x26, 0x01, 0xAF});
    // An aggregate message of an audio and a video tag.
    out->push_back({0x08, 0x00, 0x00, 0x02, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0xAF, 0x01, 0x00, 0x00, 0x00,
                    0x0D, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00,
                    0x0C});
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    // A copy of exactly the input's size, so that any over-read is caught.
    std::vector<uint8_t> in(data, data + size);
    const uint8_t *d = in.data();
    const int n = (int)size;

    (void)flv::read_audio_tag_header(d[0]);
    (void)flv::read_video_tag_header(d[0]);

    flv::AacPacket aac;
    if (flv::read_aac_packet(d, n, &aac)) {
        check(inside(aac.body, aac.body_size, d, n));
        flv::AacConfigHead head;
        if (flv::read_aac_config_head(aac.body, aac.body_size, &head)) {
            check(head.frequency_index >= 0 && head.frequency_index < 16);
        }
        flv::AacConfig config;
        if (flv::parse_aac_config(aac.body, aac.body_size, &config)) check(config.sample_rate > 0);
    }

    flv::AvcPacket avc;
    if (flv::read_avc_packet(d, n, &avc)) {
        check(inside(avc.body, avc.body_size, d, n));
        flv::AvcDecoderConfig config;
        if (flv::parse_avc_decoder_config(avc.body, avc.body_size, &config) == flv::AvcConfigStatus::kOk) {
            check(inside(config.sps, config.sps_size, d, n) && config.sps_size > 0);
            check(inside(config.pps, config.pps_size, d, n) && config.pps_size > 0);
            check(config.nalu_length_size >= 1 && config.nalu_length_size <= 4);
        }
        for (int width = 1; width <= 4; ++width) {
            flv::AvcNaluReader reader(avc.body, avc.body_size, width);
            flv::AvcNaluReader::Nalu nal;
            int steps = 0;
            for (;;) {
                flv::AvcNaluReader::Result r = reader.next(&nal);
                check(++steps <= n + 1);
                check(reader.position() <= avc.body_size);
                if (r == flv::AvcNaluReader::kUnit) {
                    check(nal.size >= 0 && inside(nal.data, (int)nal.size, d, n));
                    continue;
                }
                if (r == flv::AvcNaluReader::kPartial) {
                    check(nal.size > nal.available && inside(nal.data, nal.available, d, n));
                }
                break;
            }
        }
    }

    flv::HevcPacket hevc;
    if (flv::read_hevc_packet(d, n, &hevc)) {
        check(inside(hevc.body, hevc.body_size, d, n));
        const uint8_t *sps = nullptr;
        int sps_size = 0;
        if (flv::find_hevc_sps(hevc.body, hevc.body_size, &sps, &sps_size)) {
            check(sps_size > 0 && inside(sps, sps_size, d, n));
        }
        (void)flv::hevc_message_starts_unit(d, n);
    }
    // The whole input as an aggregate message.
    flv::FlvAggregateReader aggregate(d, n);
    flv::FlvTag tag;
    for (int steps = 0;; ++steps) {
        check(steps <= n);
        flv::FlvAggregateReader::Result r = aggregate.next(&tag);
        if (r != flv::FlvAggregateReader::kTag) break;
        check(tag.offset >= 11 && tag.size >= 0 && tag.offset + tag.size + 4 <= n);
        check(tag.timestamp >= 0 && tag.timestamp <= 0x7FFFFFFF);
    }
    // The whole input as a parameter-set block and as a record too.
    const uint8_t *sps = nullptr;
    int sps_size = 0;
    if (flv::find_hevc_sps(d, n, &sps, &sps_size)) check(inside(sps, sps_size, d, n));
    flv::AvcDecoderConfig whole;
    if (flv::parse_avc_decoder_config(d, n, &whole) == flv::AvcConfigStatus::kOk) {
        check(inside(whole.sps, whole.sps_size, d, n) && inside(whole.pps, whole.pps_size, d, n));
    }
    return 0;
}
