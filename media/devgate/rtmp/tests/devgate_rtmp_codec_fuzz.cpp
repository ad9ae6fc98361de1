// Hostile FLV tag bodies into RtmpMediaCodec: each message picks its kind
// (H.264, H.265, AAC, other audio, metadata-free) from the input; nothing may
// read out of bounds, overrun a buffer, leak or crash.
#include <cstdint>
#include <string>
#include <vector>

#include "rtmp_media_codec.h"
#include "rtmp_publish_test_util.h"

using namespace rtmp_pub_test;

// Fuzz input is a run of records: a kind byte, a big-endian 16-bit length and the tag body.
// LLVMFuzzerTestOneInput plays them into one codec, so a sequence header or an unfinished frame
// from one record shapes how the next is taken, and return codes are ignored because a refusal is
// a normal result. QorvFuzzSeeds builds starting inputs in the same layout.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    auto add = [&](const std::string &s) { out->emplace_back(s.begin(), s.end()); };
    auto msg = [](uint8_t kind, const std::string &body) {
        return std::string(1, (char)kind) + be(body.size(), 2) + body;
    };
    // The second record announces a NAL unit of 0x100 = 256 bytes but holds 2, so the 300 bytes of
    // the third first supply the missing 254.
    std::string avc = msg(0, std::string("\x17\x00\x00\x00\x00\x01\x42\x00\x1e\xff\xe1\x00\x02\x67\x42\x01\x00\x01\x68", 19)) +
                      msg(0, std::string("\x27\x01\x00\x00\x00\x00\x00\x01\x00\x41\x02", 11)) +
                      msg(0, std::string(300, '\x27'));
    add(avc);
    std::string hevc = msg(1, std::string("\x1d\x0a\x00\x00\x00\x01\x42\x01\x01\x01\x60", 11)) +
                       msg(1, std::string("\x1d\x0c\x00\x00\x00\x01\x26\x01\xaf", 9)) + msg(1, std::string(40, '\x1d')) +
                       msg(1, std::string("\x2d\x0b\x00\x00\x00\x01\x02\x01", 8));
    add(hevc);
    add(msg(2, std::string("\xaf\x00\x12\x10", 4)) + msg(2, std::string("\xaf\x01\x21", 3)) +
        msg(3, std::string("\x72\xd5\xd5", 3)));
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FakeHost host;
    devgate::RtmpMediaCodec codec(&host, 1);
    size_t i = 0;
    int64_t ts = 0;
    while (i + 3 <= size) {
        uint8_t kind = data[i];
        size_t n = ((size_t)data[i + 1] << 8) | data[i + 2];
        i += 3;
        // A length beyond the input is cut to what is left, so i never passes size.
        if (n > size - i) n = size - i;
        std::string body((const char *)data + i, n);
        i += n;
        ts += 40;
        switch (kind % 4) {
        case 0: codec.video_avc_demux(body.data(), (int)body.size(), ts); break;
        case 1: codec.video_hevc_demux(body.data(), (int)body.size(), ts); break;
        case 2: codec.audio_aac_demux(body.data(), (int)body.size(), ts); break;
        default: codec.audio_pcm_demux(body.data(), (int)body.size(), ts); break;
        }
        // Keeps memory from growing with the number of records.
        host.sent.clear();
    }
    return 0;
}
