// The talk audio remuxer: client frames re-cut to the camera's packet length.
#include <gtest/gtest.h>

#include <vector>

#include "audio_remuxer.h"
#include "session_test_util.h"

using psgate::TolmAudioRemuxer;

namespace {

// Checks that audio frames of uneven length come out of the remuxer in packets of one set length,
// with their bytes in order and their timestamps running on. Write buffers the audio of one frame
// message, and Read then gives one packet per call until it returns null. A rest shorter than a
// packet waits for the next write, so the tests drain after each write and look at what is still
// pending.
struct Out {
    std::vector<unsigned char> data;
    uint64_t ts;
    uint32_t type;
};

bool decode(OstnetSharedPtrMessage *m, Out &o)
{
    TolmFrameData fd;
    if (!fd.decoder(m->data(), m->data_len())) return false;
    o.type = fd.get_frame_type();
    o.ts = fd.get_frame_info().timestamp;
    // Copies the bytes out, because pData must not be used once the message has been deleted,
    // which drain does right after decoding.
    o.data.assign(fd.get_frame_info().pData, fd.get_frame_info().pData + fd.get_frame_info().frameLen);
    return true;
}

std::vector<Out> drain(TolmAudioRemuxer &r)
{
    std::vector<Out> outs;
    // Each packet returned by Read belongs to the caller, so the loop deletes it.
    while (OstnetSharedPtrMessage *m = r.Read()) {
        Out o;
        EXPECT_TRUE(decode(m, o));
        EXPECT_EQ(m->get_data_type(), TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
        delete m;
        outs.push_back(o);
    }
    return outs;
}

struct Case {
    const char *name;
    int out_len;
    std::vector<int> inputs;          // audio frame lengths written one by one
    std::vector<int> outs_after_each; // frames Read yields after each write
    int pending_after;                // bytes kept at the end
};

}  // namespace

TEST(PsgateRemuxer, CutsAcrossFrameBoundaries)
{
    const std::vector<Case> cases = {
        {"two 160 make one 320", 320, {160, 160, 160, 160}, {0, 1, 0, 1}, 0},
        {"500 gives one, keeps 180", 320, {500}, {1}, 180},
        {"1000 gives three, keeps 40", 320, {1000}, {3}, 40},
        {"exact length", 320, {320, 320}, {1, 1}, 0},
        {"camera length 160", 160, {320, 100}, {2, 0}, 100},
        {"large output 800", 800, {500, 500, 600, 100}, {0, 1, 1, 0}, 100},
    };
    // The 800 case in numbers: 500 gives nothing, 1000 gives one and keeps 200, 200 + 600 gives
    // one and keeps 0, and the last 100 stay pending.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TolmAudioRemuxer r(1);
        ASSERT_TRUE(r.SetOutPktLen(c.out_len));
        // Each input byte carries its running position so order is checked.
        uint32_t pos = 0;
        std::vector<unsigned char> expected;
        std::vector<Out> all;
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            std::vector<unsigned char> bytes((size_t)c.inputs[i]);
            for (auto &b : bytes) {
                // 251 divides none of the packet lengths, so a packet skipped or repeated would
                // show up as different byte values.
                b = (unsigned char)(pos % 251);
                expected.push_back(b);
                pos++;
            }
            // Write takes over the message, so the test does not free it.
            ASSERT_EQ(r.Write(pstest::make_frame(FRAME_TYPE_A, bytes.size(), 1000 + i * 20, 0, bytes.data())), 0);
            auto outs = drain(r);
            EXPECT_EQ((int)outs.size(), c.outs_after_each[i]) << "after write " << i;
            all.insert(all.end(), outs.begin(), outs.end());
        }
        EXPECT_EQ(r.get_pending_bytes(), c.pending_after);
        size_t off = 0;
        for (size_t k = 0; k < all.size(); ++k) {
            ASSERT_EQ((int)all[k].data.size(), c.out_len);
            EXPECT_EQ(all[k].type, (uint32_t)FRAME_TYPE_A);
            EXPECT_TRUE(std::equal(all[k].data.begin(), all[k].data.end(), expected.begin() + (long)off));
            off += all[k].data.size();
            // First frame carries the first client timestamp; later ones
            // advance by their own duration (8000 bytes per second).
            EXPECT_EQ(all[k].ts, 1000u + (uint64_t)c.out_len * k * 1000 / 8000);
        }
    }
}

TEST(PsgateRemuxer, DropsVideoAndGarbage)
{
    TolmAudioRemuxer r(1);
    ASSERT_EQ(r.Write(pstest::make_frame(FRAME_TYPE_I, 400, 0)), 0);
    ASSERT_EQ(r.Write(pstest::make_frame(FRAME_TYPE_P, 400, 0)), 0);
    EXPECT_EQ(r.Read(), nullptr);
    // Bytes that are no Zuq frame at all.
    char *junk = new char[10]{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto *m = new OstnetSharedPtrMessage();
    ASSERT_EQ(m->create(junk, 10), 0);
    m->set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    // Labelled as a frame but not decodable: Write still returns 0 and keeps none of its bytes.
    ASSERT_EQ(r.Write(m), 0);
    EXPECT_EQ(r.Read(), nullptr);
    EXPECT_EQ(r.get_pending_bytes(), 0);
    ASSERT_EQ(r.Write(pstest::make_frame(FRAME_TYPE_A, 320, 5)), 0);
    auto outs = drain(r);
    ASSERT_EQ(outs.size(), 1u);
    // The time starts with the first audio frame; the dropped video, stamped 0, has no effect on
    // it.
    EXPECT_EQ(outs[0].ts, 5u);
    EXPECT_EQ(r.Write(nullptr), -1);
}

TEST(PsgateRemuxer, BufferGrowsOnlyWhenNeeded)
{
    TolmAudioRemuxer a(1);
    EXPECT_TRUE(a.SetOutPktLen(800));
    // Room for two packets: twice 800 is 1600, while twice 480 is 960 and fits into the 1024 seen
    // below.
    EXPECT_EQ(a.get_buffer_capacity(), 1600);
    TolmAudioRemuxer b(1);
    EXPECT_TRUE(b.SetOutPktLen(480));
    EXPECT_EQ(b.get_buffer_capacity(), 1024);
    EXPECT_FALSE(b.SetOutPktLen(0));
    EXPECT_FALSE(b.SetOutPktLen(-5));
    // A refused length leaves the earlier one in force.
    EXPECT_EQ(b.get_out_pkt_len(), 480);
}
