// The reader of ffprobe's stream list against outputs of the shapes ffprobe
// writes, and texts that are none.
#include <gtest/gtest.h>

#include "tests/support/ffprobe_streams.h"

namespace {

using qorv::test::ProbedStream;

// Stream 0 has all the video members, stream 1 the audio ones, and stream 2 lacks a codec and has
// text where a number belongs. A missing number reads as 0 and a missing text as "", so one odd
// track does not fail the whole list.
TEST(FfprobeStreams, ReadsEachTrackAndLeavesMissingMembersEmpty)
{
    const std::string json = R"({
    "streams": [
        {"index": 0, "codec_name": "h264", "codec_type": "video", "width": 320, "height": 240},
        {"index": 1, "codec_name": "pcm_alaw", "codec_type": "audio", "sample_rate": "8000", "channels": 1},
        {"index": 2, "codec_type": "data", "width": "not a number"}
    ]
})";
    std::vector<ProbedStream> s;
    std::string error;
    // Must stop the test on failure, as the lines below index s[0] to s[2].
    ASSERT_TRUE(qorv::test::parse_ffprobe_streams(json, &s, &error)) << error;
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].type, "video");
    EXPECT_EQ(s[0].codec, "h264");
    EXPECT_EQ(s[0].width, 320);
    EXPECT_EQ(s[0].height, 240);
    EXPECT_EQ(s[0].channels, 0);
    EXPECT_EQ(s[1].codec, "pcm_alaw");
    // The rate stays text because ffprobe writes it in quotes, unlike the channel count.
    EXPECT_EQ(s[1].sample_rate, "8000");
    EXPECT_EQ(s[1].channels, 1);
    EXPECT_EQ(s[1].width, 0);
    EXPECT_EQ(s[2].codec, "");
    EXPECT_EQ(s[2].width, 0);
    ASSERT_NE(qorv::test::find_probed_stream(s, "audio"), nullptr);
    EXPECT_EQ(qorv::test::find_probed_stream(s, "audio")->codec, "pcm_alaw");
    EXPECT_EQ(qorv::test::find_probed_stream(s, "subtitle"), nullptr);
}

TEST(FfprobeStreams, RefusesWhatIsNoStreamList)
{
    // The cases go from the outside in: the text as a whole, then the "streams" member, then one
    // element of the list.
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"", "not a JSON object"},
        {"[1, 2]", "not a JSON object"},
        {"{\"format\": {}}", "no \"streams\" list"},
        {"{\"streams\": {}}", "no \"streams\" list"},
        {"{\"streams\": [1]}", "a stream that is not an object"},
    };
    for (const auto &c : cases) {
        std::vector<ProbedStream> s{ProbedStream()};
        std::string error;
        EXPECT_FALSE(qorv::test::parse_ffprobe_streams(c.text, &s, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    // No tracks at all is an answer too.
    std::vector<ProbedStream> s;
    // Called without the error argument, which is therefore optional.
    EXPECT_TRUE(qorv::test::parse_ffprobe_streams("{\"streams\": []}", &s));
    EXPECT_TRUE(s.empty());
}

}  // namespace
