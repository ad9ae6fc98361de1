// The talk cutter: frames of any length leave as packets of one packet time,
// time stamps stepping by the samples of each packet, every byte once and in
// order; a pause in the talk restarts the clock; the tail goes at the flush.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/payload/rtp-sample-cutter.h"

namespace {

struct Packet {
    std::string bytes;
    uint32_t ts;
};

struct Frame {
    size_t bytes;
    uint32_t ts;
};

}  // namespace

TEST(RtpSampleCutter, PacketsOfOnePacketTime)
{
    struct Case {
        const char *name;
        size_t packet;  // bytes of one packet
        int channels;
        std::vector<Frame> frames;
        bool flush;
        std::vector<std::pair<size_t, uint32_t>> expected;  // (bytes, time stamp)
    };
    const Case cases[] = {
        // ffmpeg's G.711 frames of 1024 bytes (128 ms), packets of 20 ms.
        {"1024-byte frames into 160",
         160,
         1,
         {{1024, 0}, {1024, 1024}},
         false,
         {{160, 0}, {160, 160}, {160, 320}, {160, 480}, {160, 640}, {160, 800}, {160, 960}, {160, 1120},
          {160, 1280}, {160, 1440}, {160, 1600}, {160, 1760}}},
        {"the tail at the flush", 320, 1, {{1000, 8000}}, true, {{320, 8000}, {320, 8320}, {320, 8640}, {40, 8960}}},
        {"small frames gathered", 160, 1, {{100, 0}, {100, 0}, {100, 0}, {20, 0}}, false, {{160, 0}, {160, 160}}},
        {"stereo: samples are half the bytes", 320, 2, {{640, 0}}, false, {{320, 0}, {320, 160}}},
        // The talker stops for a second: the 60 bytes held go alone, then
        // the clock starts at the new frame.
        {"a pause restarts the clock", 160, 1, {{220, 0}, {160, 8220}}, false, {{160, 0}, {60, 160}, {160, 8220}}},
        // Stamps behind the clock (0, or milliseconds) continue it.
        {"stamps behind the clock continue it", 160, 1, {{160, 5000}, {160, 0}, {160, 40}}, false,
         {{160, 5000}, {160, 5160}, {160, 5320}}},
        {"clock wrap", 160, 1, {{320, 0xFFFFFFF0u}}, false, {{160, 0xFFFFFFF0u}, {160, 0x90u}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RtpSampleCutter cut;
        cut.reset(c.packet, c.channels);
        std::vector<Packet> got;
        auto out = [&](const uint8_t *p, size_t n, uint32_t ts) { got.push_back({std::string((const char *)p, n), ts}); };
        std::string sent;
        for (const Frame &f : c.frames) {
            std::string b;
            for (size_t i = 0; i < f.bytes; ++i) b += (char)((sent.size() + i) * 7 + 1);
            cut.push((const uint8_t *)b.data(), b.size(), f.ts, out);
            sent += b;
        }
        if (c.flush) cut.flush(out);
        ASSERT_EQ(got.size(), c.expected.size());
        std::string all;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].bytes.size(), c.expected[i].first) << i;
            EXPECT_EQ(got[i].ts, c.expected[i].second) << i;
            all += got[i].bytes;
        }
        EXPECT_EQ(all, sent.substr(0, all.size())) << "in order";
        EXPECT_EQ(all.size() + cut.held(), sent.size()) << "no byte lost or made up";
    }
}
