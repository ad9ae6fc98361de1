// The Xdq driver's translations into SDK records and numbers: PTZ moves and
// their speed steps, focus and iris, the zone zoom's corners, the channel
// numbering, alarm words, real-play errors, log levels, audio codecs,
// rates and the audio clock, and file names made from device ids.
#include <gtest/gtest.h>

#include "xdq_rules.h"

using namespace extgate::xdq;

namespace {

// One row of the move table: the three signed speeds a player sends and the code and two
// parameters they must become. A positive pan means left, a positive tilt means up and a positive
// zoom means in.
struct MoveCase {
    int32_t pan, tilt, zoom;
    uint64_t code, p1, p2;
};

TEST(XdqRules, MoveRecordsFollowTheSignsAndSpeeds)
{
    // The rows also fix which axis wins. Pan 100 with zoom -50 gives a zoom out at step 2, the
    // zoom's own step, and the pan is dropped. Pan 100 with tilt -50 gives one diagonal code at
    // step 4, the step of the faster axis.
    const MoveCase cases[] = {
        {255, 0, 0, PTZ_LEFT, 2, 11},   {-1, 0, 0, PTZ_RIGHT, 2, 1},     {100, -50, 0, PTZ_LEFT_DOWN, 2, 4},
        {100, 0, -50, PTZ_ZOOM_OUT, 2, 2}, {0, 0, 0, 0, 0, 0},           {0, 30, 0, PTZ_UP, 2, 2},
        {0, -255, 0, PTZ_DOWN, 2, 11},  {-10, 10, 0, PTZ_RIGHT_UP, 2, 1}, {-10, -10, 0, PTZ_RIGHT_DOWN, 2, 1},
        {10, 10, 0, PTZ_LEFT_UP, 2, 1}, {0, 0, 128, PTZ_ZOOM_IN, 2, 6},
        // Beyond the players' range: the top speed, not an overflow.
        {INT32_MIN, 0, 0, PTZ_RIGHT, 2, 11}, {0, 0, 100000, PTZ_ZOOM_IN, 2, 11},
    };
    for (const auto &c : cases) {
        QlpuPtzControl r = PtzMoveRecord(201, c.pan, c.tilt, c.zoom);
        SCOPED_TRACE(::testing::Message() << c.pan << "/" << c.tilt << "/" << c.zoom);
        EXPECT_EQ(r.channel, 201u);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.param1, c.p1);
        EXPECT_EQ(r.param2, c.p2);
    }
}

TEST(XdqRules, FocusAndIrisRecords)
{
    // Iris goes before focus: 255/-10 closes the iris, yet the step 11 is that of the focus value.
    // With focus at 0 both parameters stay 0, as the 0/5 row shows.
    struct C {
        int32_t focus, iris;
        uint64_t code, p1, p2;
    } cases[] = {
        {255, -10, PTZ_IRIS_CLOSE, 2, 11}, {255, 0, PTZ_FOCUS_FAR, 2, 11}, {-1, 0, PTZ_FOCUS_NEAR, 2, 1},
        {0, 5, PTZ_IRIS_OPEN, 0, 0},       {0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        QlpuPtzControl r = PtzFocusIrisRecord(101, c.focus, c.iris);
        EXPECT_EQ(r.code, c.code) << c.focus << "/" << c.iris;
        EXPECT_EQ(r.param1, c.p1);
        EXPECT_EQ(r.param2, c.p2);
    }
}

// Packs a corner the way the record carries it: the vertical position in the low 16 bits, the
// horizontal one above them.
uint64_t corner(uint64_t v, uint64_t h) { return v | (h << 16); }

TEST(XdqRules, ZoneZoomCorners)
{
    // The full zone, centred on 0/0 and 4094 wide and high, covers the whole grid of 288 by 352.
    // Command 193 sends the same two corners as 192 in swapped order.
    QlpuPtzControl in = PtzZoomZoneRecord(101, 192, 0, 0, 4094, 4094);
    EXPECT_EQ(in.code, PTZ_ZONE);
    EXPECT_EQ(in.param1, corner(0, 0));
    EXPECT_EQ(in.param2, corner(288, 352));
    QlpuPtzControl out = PtzZoomZoneRecord(101, 193, 0, 0, 4094, 4094);
    EXPECT_EQ(out.param1, corner(288, 352));
    EXPECT_EQ(out.param2, corner(0, 0));
    // A zone in the upper left quarter.
    QlpuPtzControl q = PtzZoomZoneRecord(101, 192, -1023, 1023, 2047, 2047);
    // The centre -1023/1023 with half the full size gives corners 0/0 and 144/176, half of 288 and
    // 352. A positive y therefore lies in the upper part of the picture, where the grid counts
    // from 0.
    EXPECT_EQ(q.param1 & 0xFFFF, 0u);
    EXPECT_EQ(q.param1 >> 16, 0u);
    EXPECT_EQ(q.param2 & 0xFFFF, 144u);
    EXPECT_EQ(q.param2 >> 16, 176u);
    // Values off the grid stay on it.
    QlpuPtzControl big = PtzZoomZoneRecord(101, 192, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MAX);
    EXPECT_LE(big.param2 & 0xFFFF, 288u);
    EXPECT_LE(big.param2 >> 16, 352u);
}

TEST(XdqRules, ChannelIndexesNameSdkChannels)
{
    // Index n becomes (n + 1) * 100 + 1, so 15 gives 1601. A negative index, or one too large for
    // that sum, gives -1, which callers treat as a refusal.
    EXPECT_EQ(SdkChannel(0), 101);
    EXPECT_EQ(SdkChannel(1), 201);
    EXPECT_EQ(SdkChannel(15), 1601);
    EXPECT_EQ(SdkChannel(-1), -1);
    EXPECT_EQ(SdkChannel(INT32_MAX), -1);
}

TEST(XdqRules, AlarmWords)
{
    // Numbers without a word give an empty string, and the device code drops such alarms instead
    // of reporting them.
    const std::pair<int, const char *> words[] = {
        {2, "disk_storage_full"},        {3, "video_lost"},        {4, "motion_detection"},
        {6, "video_cover_detect"},       {9, "high_temperature"},  {11, "over_line_alarm"},
        {15, "region_invasion_alarm"},   {16, "linger_alarm"},     {17, "unattended_baggage_detect"},
        {104, "quick_move_detect"},      {404, "retrograde_detect"}, {5, ""}, {0, ""}, {-1, ""},
    };
    for (const auto &w : words) EXPECT_EQ(AlarmWord(w.first), w.second) << w.first;
}

TEST(XdqRules, RealPlayErrorsAndLogLevels)
{
    // The codes 3 and 0 have no event of their own and share 0x10004.
    const std::pair<int, int> events[] = {{10015, 0x10001}, {15, 0x10005}, {10109, 0x10005},
                                          {10114, 0x10007}, {3, 0x10004},  {0, 0x10004}};
    for (const auto &e : events) EXPECT_EQ(RealPlayErrorEvent(e.first), e.second) << e.first;
    const std::pair<int, int> levels[] = {{0, 2}, {1, 2}, {2, 0}, {3, 1}, {4, 0}, {5, 0}, {9, 0}};
    for (const auto &l : levels) EXPECT_EQ(SdkLogLevel(l.first), l.second) << l.first;
}

TEST(XdqRules, AudioCodecsRatesAndClock)
{
    // The two codec tables differ on unknown numbers: 5 gives 0 for the camera's audio but falls
    // back to 2 for talk.
    const std::pair<int, int> codecs[] = {{0, 2}, {20, 2}, {8, 1}, {19, 1}, {37, 3}, {5, 0}};
    for (const auto &c : codecs) EXPECT_EQ(AudioCodecOfSdkType(c.first), c.second) << c.first;
    const std::pair<int, int> talk[] = {{8, 1}, {19, 1}, {37, 3}, {0, 2}, {5, 2}};
    for (const auto &c : talk) EXPECT_EQ(TalkCodecOfEncodeMode(c.first), c.second) << c.first;
    EXPECT_EQ(UsableSampleRate(96000), 8000);
    EXPECT_EQ(UsableSampleRate(44100), 44100);
    EXPECT_EQ(UsableSampleRate(16000), 16000);
    const int rates[] = {8000, 12000, 16000, 24000, 48000, 22050, 32000, 44100};
    for (int code = 0; code < 8; ++code) EXPECT_EQ(TalkRateOfCode(code), rates[code]);
    EXPECT_EQ(TalkRateOfCode(8), 8000);
    EXPECT_EQ(TalkRateOfCode(-1), 8000);
    // AAC at 16 kHz: 1024 samples a frame are 64 ms, not 128 as a fixed
    // 8 kHz clock would make them.
    EXPECT_EQ(AudioTimestampMs(1024, 16000), 64u);
    EXPECT_EQ(AudioTimestampMs(160, 8000), 20u);
    EXPECT_EQ(AudioTimestampMs(48000 * 3600ull, 48000), 3600000u);
    // The expected value is split into whole seconds and a remainder because multiplying the full
    // count by 1000 first would overflow 64 bits.
    EXPECT_EQ(AudioTimestampMs(UINT64_MAX, 8000), UINT64_MAX / 8000 * 1000 + UINT64_MAX % 8000 * 1000 / 8000);
    // The video clock runs at 90 ticks a millisecond, so 3600 ticks are 40 ms.
    EXPECT_EQ(VideoTimestampMs(90 * 40), 40u);
}

TEST(XdqRules, FileNamesFromDeviceIds)
{
    EXPECT_EQ(FileNameSafe("34020000001320000001"), "34020000001320000001");
    // The leading dot and both kinds of slash become underscores while later dots stay, so the
    // result is one path component and never "." or "..".
    EXPECT_EQ(FileNameSafe("../../etc/passwd"), "_._.._etc_passwd");
    EXPECT_EQ(FileNameSafe(""), "_");
    EXPECT_EQ(FileNameSafe(std::string(200, 'a')).size(), 64u);
    EXPECT_EQ(FileNameSafe("a/b\\c d"), "a_b_c_d");
}

TEST(XdqRules, FieldTextStopsAtTheFieldEnd)
{
    // The array has no terminating zero, so reading it as a C string would run past its end; the
    // size passed in is what stops the read.
    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(FieldText(full, sizeof full), "abcd");
    char shortText[8] = "ab";
    EXPECT_EQ(FieldText(shortText, sizeof shortText), "ab");
}

}  // namespace
