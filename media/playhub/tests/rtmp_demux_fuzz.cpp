// Hostile published tags through the payload demuxer: a run of audio and
// video tags (and talk-format changes) on one demuxer, so that the
// reassembly of NAL units across tags is exercised too.  Nothing may read or
// write outside the input or the demuxer's buffers, and everything it sends
// to the device must be a well-formed Tolm audio frame message.
//
// Input: records of [kind][length, 2 bytes big-endian][bytes]; kind & 7
// selects AAC, PCM/G.711, H.264, H.265 tag, a talk-format change or an
// onMetaData object built from the bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/tolm_log.h"
#include "rtmp/rtmp_payload_demuxer.h"
#include "rtmp/rtmp_protocol_amf0.h"
#include "tolm/tolm_message.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

class CheckingSink : public RtmpTalkSink {
public:
    int send_to_dev(char *data, int len, int, int tag) override
    {
        check(tag == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
        TolmFrameData f;
        check(f.decoder(data, len));
        check(f.get_frame_type() == FRAME_TYPE_A);
        check(f.get_frame_info().frameLen > 0);
        return 0;
    }
};

// Real parameter sets: libx264 320x240 and libx265.
const uint8_t kH264Sps[] = {0x67, 0x64, 0x00, 0x0d, 0xac, 0xd9, 0x41, 0x41, 0xfb, 0x01, 0x10, 0x00, 0x00, 0x03,
                            0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x42, 0x99, 0x60};
const uint8_t kH264Pps[] = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
const uint8_t kH265Vps[] = {0x40, 0x01, 0x0c, 0x02, 0xff, 0xff, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9e, 0x08,
                            0x00, 0x00, 0x03, 0x00, 0x00, 0x78, 0x00, 0x00, 0x95, 0x98, 0xac, 0xc0, 0x48};
const uint8_t kH265Sps[] = {0x42, 0x01, 0x02, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9e, 0x08, 0x00, 0x00,
                            0x03, 0x00, 0x00, 0x78, 0x00, 0x00, 0x90, 0x00, 0x55, 0x90, 0x06, 0x03, 0xbf,
                            0x2c, 0xac, 0xc5, 0x66, 0x92, 0x4c, 0xaf, 0x01, 0x6e, 0x04, 0x04, 0x00, 0x08,
                            0x00, 0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x40};

// The H.265 SPS reader prints its complaints to standard output: silence it
// while a tag is read, so that the run's own summary still shows.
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
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int m_saved = -1;
};

enum { K_AAC = 0, K_PCM = 1, K_AVC = 2, K_HEVC = 3, K_TALK = 4, K_META = 5 };

void record(std::vector<uint8_t> *out, int kind, const std::vector<uint8_t> &b)
{
    out->push_back((uint8_t)kind);
    out->push_back((uint8_t)(b.size() >> 8));
    out->push_back((uint8_t)b.size());
    out->insert(out->end(), b.begin(), b.end());
}

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> l) { return std::vector<uint8_t>(l); }

void append(std::vector<uint8_t> *v, const uint8_t *p, size_t n) { v->insert(v->end(), p, p + n); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_tolm_log != nullptr) g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    CheckingSink sink;
    RtmpMediaCodec codec(&sink, 5);
    size_t pos = 0;
    int records = 0;
    while (pos + 3 <= size && records < 64) {
        const int kind = data[pos] & 7;
        size_t len = (size_t)data[pos + 1] << 8 | data[pos + 2];
        pos += 3;
        if (len > size - pos) len = size - pos;
        // A private copy, so that a read past the tag is a read past a heap
        // block of exactly its size.
        std::vector<char> tag(data + pos, data + pos + len);
        char *p = tag.empty() ? nullptr : tag.data();
        const int n = (int)tag.size();
        pos += len;
        ++records;
        int ret = 0;
        switch (kind) {
        case K_AAC:
            ret = codec.audio_aac_demux(p, n, records * 20u);
            break;
        case K_PCM:
            ret = codec.audio_pcm_demux(p, n, records * 20u);
            break;
        case K_AVC:
            ret = codec.video_avc_demux(p, n, records * 40u);
            break;
        case K_HEVC: {
            QuietStdout quiet;
            ret = codec.video_hevc_demux(p, n, records * 40u);
            break;
        }
        case K_TALK: {
            static const int rates[] = {8000, 16000, 44100, 48000, 22050, 4000, 11025, 32000, 0, 12345};
            int codec_id = n > 0 ? (uint8_t)tag[0] % 5 : 1;
            int rate = n > 1 ? rates[(uint8_t)tag[1] % 10] : 8000;
            int ch = n > 2 ? (uint8_t)tag[2] % 3 : 1;
            ret = codec.set_talk_info(codec_id, rate, ch, 16);
            check(ret == 0);
            break;
        }
        default: {
            vrx::VrxAmf0Object *meta = vrx::VrxAmf0Any::object();
            static const char *keys[] = {"width", "height", "videocodecid", "audiocodecid", "audiosamplerate",
                                         "audiosamplesize", "framerate", "duration"};
            for (int i = 0; i + 1 < n && i < 16; i += 2) {
                meta->set(keys[(uint8_t)tag[i] % 8], vrx::VrxAmf0Any::number((double)(int8_t)tag[i + 1] * 997.0));
            }
            ret = codec.metadata_demux(meta);
            delete meta;
            check(ret == 0);
            break;
        }
        }
        check(ret <= 0 || ret == RTMP_DEMUX_NEED_MORE_DATA);
        check(codec.get_pending_video_bytes() >= 0);
    }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    // H.264: sequence header, a frame, a NAL unit carried on into the next
    // tag and a tag behind it.
    {
        std::vector<uint8_t> s;
        std::vector<uint8_t> cfg = bytes({0x17, 0x00, 0, 0, 0, 0x01, 0x64, 0x00, 0x0d, 0xFF, 0xE1, 0x00,
                                          (uint8_t)sizeof(kH264Sps)});
        append(&cfg, kH264Sps, sizeof(kH264Sps));
        cfg.push_back(0x01);
        cfg.push_back(0x00);
        cfg.push_back((uint8_t)sizeof(kH264Pps));
        append(&cfg, kH264Pps, sizeof(kH264Pps));
        record(&s, K_AVC, cfg);
        record(&s, K_AVC, bytes({0x17, 0x01, 0, 0, 0, 0, 0, 0, 4, 0x65, 0x88, 0x84, 0x21}));
        record(&s, K_AVC, bytes({0x27, 0x01, 0, 0, 0, 0, 0, 0, 20, 0x41, 0x9A, 0x11}));
        record(&s, K_AVC, std::vector<uint8_t>(17, 0x33));
        record(&s, K_AVC, bytes({0x27, 0x01, 0, 0, 0, 0, 0, 0, 2, 0x41, 0x9A}));
        record(&s, K_AVC, bytes({0x57, 0x01}));
        out->push_back(s);
    }
    // AAC talk: sequence header and raw frames; a target change between.
    {
        std::vector<uint8_t> s;
        record(&s, K_AAC, bytes({0xAF, 0x00, 0x12, 0x10}));
        record(&s, K_AAC, bytes({0xAF, 0x01, 0x21, 0x10, 0x05, 0x40, 0x1C, 0x00}));
        record(&s, K_TALK, bytes({4, 1, 1}));
        record(&s, K_AAC, bytes({0xAF, 0x00, 0x15, 0x88}));
        record(&s, K_AAC, bytes({0xAF, 0x01, 0xDE, 0x02, 0x00, 0x4C, 0x61, 0x76, 0x63}));
        out->push_back(s);
    }
    // G.711 and PCM talk.
    {
        std::vector<uint8_t> s;
        record(&s, K_PCM, std::vector<uint8_t>(161, 0xD5));
        s[3] = 0x72;
        std::vector<uint8_t> mu(161, 0xFF);
        mu[0] = 0x82;
        record(&s, K_PCM, mu);
        std::vector<uint8_t> pcm(321, 0x10);
        pcm[0] = 0x3E;
        record(&s, K_PCM, pcm);
        record(&s, K_META, bytes({4, 16, 5, 16, 3, 7}));
        record(&s, K_PCM, mu);
        out->push_back(s);
    }
    // H.265: sequence header and frames continued across tags.
    {
        std::vector<uint8_t> s;
        std::vector<uint8_t> seq = bytes({0x1D, 10});
        for (auto nal : {std::make_pair(kH265Vps, sizeof(kH265Vps)), std::make_pair(kH265Sps, sizeof(kH265Sps))}) {
            seq.insert(seq.end(), {0, 0, 0, 1});
            append(&seq, nal.first, nal.second);
        }
        record(&s, K_HEVC, seq);
        record(&s, K_HEVC, bytes({0x1D, 12, 0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x11}));
        record(&s, K_HEVC, std::vector<uint8_t>(40, 0x22));
        record(&s, K_HEVC, bytes({0x1D, 11, 0, 0, 0, 1, 0x02, 0x01, 0xD0}));
        out->push_back(s);
    }
    return out->size();
}
