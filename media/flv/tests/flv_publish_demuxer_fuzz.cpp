// Hostile published messages into the shared publish demuxer as both servers
// build it: each message of the input (kind byte, 16-bit length, body) goes
// to devgate's and to playhub's demuxer alike.  Nothing may read out of
// bounds, overrun a buffer, leak or crash, and what a demuxer holds for a
// unit waiting for more stays inside its limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rtmp/rtmp_payload_demuxer.h"
#include "rtmp/rtmp_protocol_amf0.h"
#include "rtmp_media_codec.h"

namespace {

class DevgateSink : public devgate::RtmpMediaSink {
public:
    int send_to_client(char *buf, int, bool, int) override
    {
        delete[] buf;
        return 0;
    }
};

class PlayhubSink : public RtmpTalkSink {
public:
    int send_to_dev(char *, int, int, int) override { return 0; }
};

std::string msg(uint8_t kind, const std::string &body)
{
    return std::string(1, (char)kind) + std::string(1, (char)(body.size() >> 8)) +
           std::string(1, (char)(body.size() & 0xFF)) + body;
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    auto add = [&](const std::string &s) { out->emplace_back(s.begin(), s.end()); };
    const std::string sps("\x67\x42\x00\x1e\xab", 5), pps("\x68\xce\x38\x80", 4);
    std::string record = std::string("\x17\x00\x00\x00\x00\x01\x42\x00\x1e\xff\xe1\x00\x05", 13) + sps +
                         std::string("\x01\x00\x04", 3) + pps;
    add(msg(4, std::string("\x1e\x40\x84\x00\x00\x00\x00\x00", 8)) + msg(0, record) +
        msg(0, std::string("\x27\x01\x00\x00\x00\x00\x00\x13\x88\x41\x02\x03", 12)) + msg(0, std::string(300, '\x41')) +
        msg(0, std::string("\x17\x01\x00\x00\x00\x00\x00\x00\x03\x65\x01\x02", 12)));
    add(msg(1, std::string("\x1d\x0a\x00\x00\x00\x01\x42\x01\x01\x01\x60\x00\x00\x00\x01\x44\x01", 17)) +
        msg(1, std::string("\x1d\x0c\x00\x00\x00\x01\x26\x01\xaf", 9)) + msg(1, std::string(40, '\x1d')) +
        msg(1, std::string("\x2d\x0b\x00\x00\x00\x01\x02\x01", 8)));
    add(msg(2, std::string("\xaf\x00\x12\x10", 4)) + msg(2, std::string("\xaf\x01\x21\x10\x05", 5)) +
        msg(3, std::string("\x72\xd5\xd5\xd5\xd5", 5)) + msg(2, std::string("\xaf\x00\x17\x90", 4)));
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    DevgateSink dsink;
    PlayhubSink psink;
    devgate::RtmpMediaCodec dev(&dsink, 1);
    RtmpMediaCodec hub(&psink, 1);
    size_t i = 0;
    int64_t ts = 0;
    while (i + 3 <= size) {
        const uint8_t kind = data[i];
        size_t n = ((size_t)data[i + 1] << 8) | data[i + 2];
        i += 3;
        if (n > size - i) n = size - i;
        const std::string body((const char *)data + i, n);
        i += n;
        ts += 40;
        std::string a = body, b = body;
        switch (kind % 5) {
        case 0:
            dev.video_avc_demux(a.data(), (int)a.size(), ts);
            hub.video_avc_demux(b.data(), (int)b.size(), (unsigned long)ts);
            break;
        case 1:
            dev.video_hevc_demux(a.data(), (int)a.size(), ts);
            hub.video_hevc_demux(b.data(), (int)b.size(), (unsigned long)ts);
            break;
        case 2:
            dev.audio_aac_demux(a.data(), (int)a.size(), ts);
            hub.audio_aac_demux(b.data(), (int)b.size(), (unsigned long)ts);
            break;
        case 3:
            dev.audio_pcm_demux(a.data(), (int)a.size(), ts);
            hub.audio_pcm_demux(b.data(), (int)b.size(), (unsigned long)ts);
            break;
        default: {
            // Metadata numbers from the body: each 8 bytes one double.
            static const char *const kKeys[] = {"width", "height", "framerate", "videocodecid", "audiocodecid",
                                                "audiosamplerate", "audiosamplesize", "duration"};
            vrx::VrxAmf0Object *md = vrx::VrxAmf0Any::object();
            for (size_t k = 0; k < 8 && (k + 1) * 8 <= body.size(); ++k) {
                double v;
                memcpy(&v, body.data() + k * 8, 8);
                md->set(kKeys[k], vrx::VrxAmf0Any::number(v));
            }
            dev.metadata_demux(md);
            hub.metadata_demux(md);
            delete md;
            break;
        }
        }
        // What waits for more never outgrows its limits.
        if (dev.collected_length() < 0 ||
            dev.collected_length() > devgate::RtmpMediaCodec::kMaxAvcNaluSize + 4) {
            abort();
        }
        // playhub counts the Annex-B prefix (two start codes, an SPS and a
        // PPS of at most 65535 bytes each) in front of an H.264 unit.
        if (hub.get_pending_video_bytes() < 0 ||
            hub.get_pending_video_bytes() > RTMP_DEMUX_MAX_NAL_SIZE + 4 + 8 + 2 * 65535) {
            abort();
        }
    }
    return 0;
}
