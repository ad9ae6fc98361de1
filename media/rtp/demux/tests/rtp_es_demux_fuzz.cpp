// Hostile RTP into the elementary-stream demuxer under each encoding it
// makes frames of (program stream, H.264, H.265, G.711, AAC), with small
// caps so that the bounds are reached: nothing may crash, read out of
// bounds, leak, or hand out a frame above its cap.  Bit 0x40 of the format
// byte feeds the packets as an RTSP client does: without the demuxer's own
// queue, every picture kept, the parameter sets and the AAC config seeded,
// any audio format taken.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/tolm_log.h"
#include "rtp/demux/rtp-es-demuxer.h"

namespace {

struct Sink : EsFrameSink {
    size_t limit = 0;
    void on_es_frame(const EsFrameInfo &f) override
    {
        if (f.data == nullptr || f.bytes == 0 || f.info == nullptr) abort();
        if (f.kind != ES_FRAME_AUDIO && f.kind != ES_FRAME_OTHER && f.bytes > limit) abort();
        volatile uint8_t x = 0;
        for (size_t i = 0; i < f.bytes; i += 97) x = x ^ f.data[i];
        x = x ^ f.data[f.bytes - 1];
    }
};

struct Format {
    int pt;
    const char *name;
};

const Format kFormats[] = {{96, "MP2P"}, {97, "H264"}, {98, "H265"}, {8, "PCMA"}, {0, "PCMU"},
                           {100, "MPEG4-GENERIC"}, {101, "MP4A-LATM"}, {99, "HEVC"}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    // Format byte, then packets behind 2-byte lengths.
    for (uint8_t k = 0; k < 16; k++) {
        const uint8_t sel = k & 7;
        std::vector<uint8_t> s = {(uint8_t)(k < 8 ? sel : sel | 0x40)};
        for (uint16_t seq = 1; seq < 9; seq++) {
            std::vector<uint8_t> p = {0x80, (uint8_t)(seq % 4 == 0 ? 0xE0 : 0x60), 0, (uint8_t)seq, 0, 0,
                                      (uint8_t)(seq / 3), 0, 1, 2, 3, 4};
            if (sel == 0) p.insert(p.end(), {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8});
            if (sel == 1) p.insert(p.end(), {(uint8_t)(seq == 1 ? 0x67 : 0x7C), 0x85, 0x88, 0x84});
            if (sel == 2 || sel == 7) p.insert(p.end(), {0x62, 0x01, (uint8_t)(seq == 1 ? 0x93 : 0x13), 0xAF});
            if (sel == 5) p.insert(p.end(), {0, 16, 0, 0x20});
            p.insert(p.end(), {9, 9, 9, 9});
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
    const bool owner = (data[0] & 0x40) != 0;
    Format f = kFormats[data[0] % (sizeof(kFormats) / sizeof(kFormats[0]))];
    if (owner && f.pt == 0) f = Format{102, "L16"};
    RtpEsDemuxerOptions o;
    o.access_unit_limit = 4096;
    o.parameter_set_limit = 256;
    o.ps_store_limit = 8192;
    o.queue.threshold = (data[0] & 0x80) ? 0 : 100;
    if (owner) {
        o.own_queue = false;
        o.hold_until_key = false;
        o.stream_parameter_sets = false;
        o.other_audio = true;
    }
    Sink sink;
    sink.limit = o.access_unit_limit + o.parameter_set_limit;
    RtpEsDemuxer d(1, &sink, o);
    if (d.init(f.pt, 0, f.name) != 0) abort();
    if (owner) {
        const uint8_t sets[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
        d.set_parameter_sets(sets, sizeof(sets));
        const uint8_t config[] = {0x09, 0x90};  // AAC Main, 48 kHz, stereo
        if (!d.set_aac_config(config, sizeof(config))) abort();
    } else {
        d.set_aac(44100, 2);
    }
    size_t i = 1;
    uint8_t report[512];
    while (i + 2 <= size) {
        size_t n = ((size_t)data[i] << 8 | data[i + 1]) % 4096;
        i += 2;
        if (n > size - i) n = size - i;
        // Each packet in a buffer of its own size, so that an over-read shows.
        std::vector<uint8_t> pkt(data + i, data + i + n);
        i += n;
        if (owner) {
            d.unpack(pkt.data(), (int)pkt.size());
        } else {
            d.input(pkt.data(), (int)pkt.size());
        }
        d.rtcp_report(report, (int)sizeof(report));
    }
    return 0;
}
