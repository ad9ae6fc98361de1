// The playback pieces of bridgeline's RTSP playback source one by one: the
// rebuilding of the device's time stamps (wraps, jumps forwards and
// backwards, the device's own time, the first frame after a seek, audio
// against video), the date texts, the speed texts and the speed and seek
// control against a recording device with an injected clock.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "media_source/playback_control.h"
#include "media_source/playback_timestamps.h"
#include "media_source/rtsp_playback_source.h"
#include "bl_test_util.h"
#include "rtsp_api.h"
#include "infra/Logging/Logger.h"
#include "tests/support/test_env.h"

using namespace Brakmont;

namespace {

// The stamps count modulo these periods, so table entries near a wrap are written as W minus
// something: from W - 58 to 20 the clock has advanced 58 + 20 = 78 ms.
constexpr uint64_t W = PlaybackTimestamps::kVideoPeriodMs;
constexpr uint64_t WA = PlaybackTimestamps::kAudioPeriodMs;

// A recording of one hour from S.
PlaybackTimestamps::Range hour_range()
{
    // Milliseconds at both ends, 3600000 apart. The repair cases lean on this length: a jump is
    // taken over when the resulting offset still fits the hour, and refused when it does not.
    PlaybackTimestamps::Range r;
    r.startMs = 1700000000000LL;
    r.endMs = r.startMs + 3600 * 1000LL;
    return r;
}

// One frame handed to Video and what must hold after it. Type 1 is a key frame and 2 a non-key
// frame; t is the device's stamp in ms, utc its own time in seconds (0 for none). The offset
// counts ms from the current anchor, and reanchor is the new anchor in seconds, 0 when the anchor
// stays.
struct VideoStep {
    int type;
    uint64_t t;
    uint64_t utc;
    int result;
    uint64_t offset;
    int64_t reanchor;
};

struct VideoCase {
    const char *name;
    std::vector<VideoStep> steps;
};

}  // namespace

TEST(BridgelinePlaybackTimestamps, VideoOffsetsTable)
{
    // Offsets grow by the difference of the stamps, repaired jumps included: 5000 to 9000 gives
    // 4000, and the next 40 ms give 4040. The stamp 40000000 lies far outside the 3600000 ms hour,
    // so the offset stays at 40. With a device time on a jump, the offset goes back to 0 and the
    // time itself is handed out as the new anchor.
    const VideoCase cases[] = {
        {"steady 40 ms", {{1, 1000, 0, 0, 0, 0}, {2, 1040, 0, 0, 40, 0}, {2, 1080, 0, 0, 80, 0}}},
        // A library whose clock starts at 0: the second frame is not a
        // "first frame" again.
        {"clock from zero", {{1, 0, 0, 0, 0, 0}, {2, 40, 0, 0, 40, 0}, {2, 80, 0, 0, 80, 0}}},
        {"wrap of the 90 kHz clock", {{1, W - 58, 0, 0, 0, 0}, {2, 20, 0, 0, 78, 0}, {2, 60, 0, 0, 118, 0}}},
        {"gap of 2050 ms is continuous", {{1, 5000, 0, 0, 0, 0}, {2, 7050, 0, 0, 2050, 0}}},
        {"jump forward repaired", {{1, 5000, 0, 0, 0, 0}, {2, 9000, 0, 0, 4000, 0}, {2, 9040, 0, 0, 4040, 0}}},
        // Backwards by 4 s: W - 4000 does not fit the hour, O + t does.
        {"jump backwards repaired", {{1, 9000, 0, 0, 0, 0}, {2, 5000, 0, 0, 5000, 0}, {2, 5040, 0, 0, 5040, 0}}},
        // A forward jump beyond the recording's end keeps the offset.
        {"jump past the end", {{1, 1000, 0, 0, 0, 0}, {2, 1040, 0, 0, 40, 0}, {2, 40000000, 0, 0, 40, 0}}},
        {"device time re-anchors",
         {{1, 1000, 0, 0, 0, 0}, {2, 1040, 0, 0, 40, 0}, {1, 90000, 1700000100, 0, 0, 1700000100},
          {2, 90040, 1700000100, 0, 40, 0}}},
        {"continuous frame ignores device time", {{1, 1000, 0, 0, 0, 0}, {2, 1040, 1700000100, 0, 40, 0}}},
    };
    for (const VideoCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Both objects carry state from frame to frame, so the steps of a case build on each other
        // while the next case starts fresh.
        PlaybackTimestamps ts;
        SeekRecord seek;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const VideoStep &s = c.steps[i];
            SCOPED_TRACE(i);
            // Preset to a value no row expects: a row expecting 0 thus also proves that Video
            // writes the output when there is nothing to re-anchor.
            int64_t reanchor = -1;
            EXPECT_EQ(ts.Video(s.type, s.t, hour_range(), s.utc, seek, &reanchor), s.result);
            EXPECT_EQ(ts.VideoOffset(), s.offset);
            EXPECT_EQ(reanchor, s.reanchor);
        }
    }
}

// A device whose every frame jumps back and forth is repaired on every
// frame, but its warnings are written once per ten seconds per track, with
// the count left out, not once per frame.
TEST(BridgelinePlaybackTimestamps, FrameByFrameRepairsAreLoggedOncePerInterval)
{
    qorv::test::TempDir logs("bl-ts-log");
    // Must be in place before the loop, since it points the logger at this directory and sets the
    // INFO level; its destructor puts the old mode and level back.
    bltest::LogFileIn log_file(logs.path());
    ASSERT_TRUE(log_file.set());
    // Taken before the first frame, so the measured time covers every warning the loop can write
    // and the bound computed from it cannot come out too low.
    const auto started = std::chrono::steady_clock::now();
    PlaybackTimestamps ts;
    SeekRecord seek;
    constexpr int kFrames = 2000;
    for (int i = 0; i < kFrames; ++i) {
        int64_t reanchor = 0;
        // Stamps alternate between 5000 and 9000, and the audio below between 5000 and 900000, so
        // every frame but the first of each track is a discontinuity. That makes 1999 repairs per
        // track, the 3998 expected further down.
        ts.Video(i == 0 ? 1 : 2, i % 2 ? 9000 : 5000, hour_range(), 0, seek, &reanchor);
        ts.Audio(i % 2 ? 900000 : 5000, hour_range());
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The lines have to be on disk before the file is read, and the path has to be asked for
    // before reset gives the log file up.
    Infra::CLogFile::instance()->flush();
    const std::string log = qorv::test::read_file(Infra::CLogFile::instance()->currentPath());
    Infra::CLogFile::instance()->reset();
    EXPECT_GE(ts.Repairs(), 2 * (kFrames - 1));
    const size_t lines = qorv::test::count_in(log, "TimeStamp is discontinuous");
    // Video and audio each at most once per interval of the time this loop
    // took (the first of each at once).
    const size_t bound = 2 * (1 + (size_t)(spent.count() / qorv::LogLimiter::kDefaultIntervalMs));
    // A loop shorter than one interval makes the quotient 0 and the bound 2, so the two limits
    // then meet at exactly one line for video and one for audio.
    EXPECT_GE(lines, 2u) << log.substr(0, 2000);
    EXPECT_LE(lines, bound) << log.substr(0, 2000);
}

// Plays a steady run, puts the seek record by hand into the state that follows the device's
// answer, and checks which frames are refused with -1 until one is accepted as the new position.
TEST(BridgelinePlaybackTimestamps, SeekIdentificationTable)
{
    struct Case {
        const char *name;
        std::vector<VideoStep> after;  // frames after the seek answer
        bool clearAtEnd;
    };
    // A refused frame leaves the old offset of 200 standing; the accepted one restarts it at 0.
    // The jump from 2000 to 60000 marks the new position by itself, so that key frame needs no
    // second one. Non-key frames alone settle nothing, and the record stays busy.
    const Case cases[] = {
        // Frame 1: non-key, dropped; 2: first key frame, taken to be from
        // before the seek; 3: second key frame, at the new position.
        {"second key frame without a jump",
         {{2, 2040, 0, -1, 200, 0}, {1, 2080, 0, -1, 200, 0}, {2, 2120, 0, -1, 200, 0}, {1, 2160, 0, 0, 0, 0},
          {2, 2200, 0, 0, 40, 0}},
         true},
        {"key frame after a jump at once", {{1, 60000, 0, 0, 0, 0}, {2, 60040, 0, 0, 40, 0}}, true},
        {"non-key frames only", {{2, 2040, 0, -1, 200, 0}, {2, 2080, 0, -1, 200, 0}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackTimestamps ts;
        SeekRecord seek;
        int64_t reanchor;
        // Six frames from 1800 to 2000, 40 ms apart and starting with a key frame, bring the
        // offset to 200, a value that can be told from the 0 of a fresh start.
        for (uint64_t t = 1800; t <= 2000; t += 40) ts.Video(t == 1800 ? 1 : 2, t, hour_range(), 0, seek, &reanchor);
        ASSERT_EQ(ts.VideoOffset(), 200u);
        {
            std::lock_guard<std::mutex> g(seek.lock);
            // The three flags are set together under the record's lock, and the scope ends before
            // the frames go in, so the lock is free again when Video is handed the record.
            seek.pending = seek.inFlight = seek.identifying = true;
        }
        // Resetting the bases does not clear the offset: the rows still expect 200 after it, as
        // long as no frame has been accepted.
        ts.ResetBases();
        for (size_t i = 0; i < c.after.size(); ++i) {
            const VideoStep &s = c.after[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(ts.Video(s.type, s.t, hour_range(), 0, seek, &reanchor), s.result);
            EXPECT_EQ(ts.VideoOffset(), s.offset);
        }
        std::lock_guard<std::mutex> g(seek.lock);
        // True only when the record is entirely idle, with its count of key frames back at 0; a
        // single leftover makes it false.
        EXPECT_EQ(!seek.pending && !seek.identifying && !seek.inFlight && seek.keyFrames == 0, c.clearAtEnd);
    }
}

TEST(BridgelinePlaybackTimestamps, AudioFollowsVideoTable)
{
    struct Case {
        const char *name;
        // Must be a multiple of 40, because the loop below steps by 40 and the assertion after it
        // wants this exact value: 3000 is reached with the 76th frame.
        uint64_t videoOffset;  // made by video frames 0..videoOffset
        std::vector<uint64_t> audio;
        std::vector<uint64_t> offsets;
    };
    // The first audio stamp is mapped onto the video offset, and later ones add their difference:
    // 500, 520 gives 3000, 3020. Across the wrap, WA - 11 to 10 would be 21 ms, yet the result is
    // the video's 3000 and not 3021. Likewise 500 to 5500 gives 3000 and not 8000. A repeated
    // stamp adds nothing.
    const Case cases[] = {
        {"starts at the video position", 3000, {500, 520, 540}, {3000, 3020, 3040}},
        {"wrap of the 8 kHz clock falls back to video", 3000, {WA - 11, 10}, {3000, 3000}},
        {"forward jump beyond tolerance snaps to video", 3000, {500, 5500}, {3000, 3000}},
        {"repeat of a time stamp", 3000, {500, 500, 520}, {3000, 3000, 3020}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackTimestamps ts;
        SeekRecord seek;
        int64_t reanchor;
        for (uint64_t t = 0; t <= c.videoOffset; t += 40) ts.Video(t == 0 ? 1 : 2, t, hour_range(), 0, seek, &reanchor);
        ASSERT_EQ(ts.VideoOffset(), c.videoOffset);
        for (size_t i = 0; i < c.audio.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(ts.Audio(c.audio[i], hour_range()), 0);
            EXPECT_EQ(ts.AudioOffset(), c.offsets[i]);
        }
    }
    // Audio dropped for a speed other than 1 restarts from the video position.
    PlaybackTimestamps ts;
    SeekRecord seek;
    int64_t reanchor;
    // Audio reaches offset 20, then video alone runs on to 800. After the reset, the audio stamp
    // 5000 must give 800; counting on from the old audio stamp would give 20 + 4980 = 5000.
    ts.Video(1, 0, hour_range(), 0, seek, &reanchor);
    ts.Audio(0, hour_range());
    ts.Audio(20, hour_range());
    for (uint64_t t = 40; t <= 800; t += 40) ts.Video(2, t, hour_range(), 0, seek, &reanchor);
    ts.ResetAudio();
    ts.Audio(5000, hour_range());
    EXPECT_EQ(ts.AudioOffset(), 800u);
}

TEST(BridgelinePlaybackTimestamps, DateTextsTable)
{
    struct Case {
        const char *text;
        bool ok;
    };
    // The refused texts cover too few and too many digits, a letter among them, month 13, 31
    // February, the year 1900 and hour 25. Calendar validity is therefore checked as well as the
    // shape.
    const Case cases[] = {
        {"20240102030405", true},       {"2024-01-02 03:04:05", true}, {"2024-01-02T03:04:05+08:00", true},
        {"", false},                    {"0", false},                   {"2024010203040", false},
        {"2024x102030405", false},      {"20241302030405", false},     {"20240231030405", false},
        {"19000102030405", false},      {"20240102250405", false},     {"202401020304051", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A marker no valid text gives: if it is still there after a refusal, the function has
        // left its output alone.
        int64_t s = -7;
        EXPECT_EQ(playback_date_seconds(c.text, &s), c.ok);
        if (c.ok) {
            EXPECT_GT(s, 0);
            // Only the 14-digit form can be compared with local_date_14, which writes no
            // separators. Text and result are both local time, so the round trip does not depend
            // on the machine's time zone.
            if (strlen(c.text) == 14) {
                EXPECT_EQ(local_date_14(s), c.text);
            }
        } else {
            EXPECT_EQ(s, -7);
        }
    }
    int64_t s;
    ASSERT_TRUE(playback_date_seconds("20240102030405", &s));
    // The 17-digit form takes milliseconds, not seconds, and appends the last three digits of
    // them: 555 here.
    EXPECT_EQ(local_date_17((uint64_t)s * 1000 + 555), "20240102030405555");
}

TEST(BridgelinePlaybackControl, SpeedTextsTable)
{
    struct Case {
        const char *text;
        float value;
    };
    // Texts outside the supported set give 0, the same value as the pause text "0", so the number
    // alone does not tell a pause from an unknown speed. "32" and "64" belong to the unknown ones
    // in this direction.
    const Case fromText[] = {{"0", 0},      {"1/16", 0.0625f}, {"1/8", 0.125f}, {"1/4", 0.25f}, {"1/2", 0.5f},
                             {"1", 1},      {"2", 2},          {"4", 4},        {"8", 8},       {"16", 16},
                             {"32", 0},     {"64", 0},         {"100", 100},    {"3", 0},       {"", 0}};
    for (const Case &c : fromText) EXPECT_FLOAT_EQ(ConverSpeed(std::string(c.text)), c.value) << c.text;
    // The way back allows for rounding, so 0.000001 is still "0" and 1.000001 still "1". It does
    // know 32 and 64, and whatever matches no speed, such as 3 or -1, becomes "1".
    const Case fromValue[] = {{"0", 0.000001f}, {"1/16", 0.0625f}, {"1/2", 0.5f}, {"1", 1.000001f},
                              {"2", 2.0f},      {"16", 16.0f},     {"32", 32.0f}, {"64", 64.0f},
                              {"1", 3.0f},      {"1", 100.0f},     {"1", -1.0f}};
    for (const Case &c : fromValue) EXPECT_EQ(ConverSpeed(c.value), c.text) << c.value;
}

namespace {

// Shared by all control tests and only moved forwards, never set back. A test may therefore rely
// on differences of this clock but not on its absolute value.
std::atomic<uint64_t> g_steady{1000000};
uint64_t steady_clock() { return g_steady.load(); }

// Stands in for the sending side of the device. A command is recorded before its result is
// returned, so one that fails to go out appears in the list too. The result is that of sending;
// the device's answer comes separately, when a test calls HandleRtspCmdResp.
struct RecordingDevice : PlaybackDevice {
    bool open = true;
    int result = 0;
    std::vector<std::string> sent;  // "speed:2", "pause", "clock:..."
    bool Open() override { return open; }
    int Speed(const std::string &s) override
    {
        sent.push_back("speed:" + s);
        return result;
    }
    int Pause() override
    {
        sent.push_back("pause");
        return result;
    }
    int SkipByDateTime(const std::string &c) override
    {
        sent.push_back("clock:" + c);
        return result;
    }
};

// A control with its recorders. The hooks capture this, so a Fixture must stay where it was built.
// The control is declared last: it is built after the device and the lists its hooks write to, and
// destroyed before them.
struct Fixture {
    RecordingDevice dev;
    int restarts = 0;
    std::vector<std::string> starts;
    std::vector<std::pair<int, int>> refusals;
    PlaybackControl ctl;
    Fixture()
        : ctl("[t] ", dev,
              PlaybackControl::Hooks{[this] { ++restarts; }, [this](const std::string &s) { starts.push_back(s); },
                                     [this](int c, int r) { refusals.emplace_back(c, r); }},
              steady_clock)
    {
    }
    // The control gets a pointer to this function's own parameter, valid only during the call. A
    // nonzero result plays the device's refusal.
    void answerSpeed(float v, int result = 0) { ctl.HandleRtspCmdResp(RTSP_CMD_SPEED, result, &v); }
};

}  // namespace

TEST(BridgelinePlaybackControl, ViewerSpeedCommandsTable)
{
    struct Step {
        const char *op;     // "push X", "tick", "answer V", "refuse V", "pause-answer", "time +N"
        int pushResult;     // for push
        const char *sent;   // the device's commands so far, in order
        // The speed in force for the viewer, and below it the one the device is known to run at.
        // In this table both move when an answer arrives, not when a command is pushed or sent.
        const char *inForce;
        const char *device;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        int refusals;
    };
    // A push only records the wish, and the next tick sends it. Until it is answered or given up,
    // a further push returns -2, even before the first has gone out. An answer of 3 matches no
    // known speed and so counts as 1. After 5001 ms the tick drops the unanswered request without
    // sending, which leaves room for the push of 4.
    const Case cases[] = {
        {"same speed sends nothing", {{"push 1", 0, "", "1", "1"}, {"tick", 0, "", "1", "1"}}, 0},
        {"speed 2 confirmed",
         {{"push 2", 0, "", "1", "1"}, {"tick", 0, "speed:2", "1", "1"}, {"answer 2", 0, "speed:2", "2", "2"}},
         0},
        {"second change while the first is awaited",
         {{"push 4", 0, "", "1", "1"}, {"push 8", -2, "", "1", "1"}, {"tick", 0, "speed:4", "1", "1"}}, 0},
        {"fast mode asks for 4", {{"push 100", 0, "", "1", "1"}, {"tick", 0, "speed:4", "1", "1"}}, 0},
        {"pause and its answer",
         {{"push 0", 0, "", "1", "1"}, {"tick", 0, "pause", "1", "1"}, {"pause-answer", 0, "pause", "0", "0"}},
         0},
        {"answer of another value gives 1",
         {{"push 2", 0, "", "1", "1"}, {"tick", 0, "speed:2", "1", "1"}, {"answer 3", 0, "speed:2", "1", "1"}}, 0},
        // A refusal keeps the device where it was and a repeat goes out again.
        {"refused speed is reported and may be repeated",
         {{"push 2", 0, "", "1", "1"},
          {"tick", 0, "speed:2", "1", "1"},
          {"refuse 2", 0, "speed:2", "1", "1"},
          {"push 2", 0, "speed:2", "1", "1"},
          {"tick", 0, "speed:2,speed:2", "1", "1"},
          {"answer 2", 0, "speed:2,speed:2", "2", "2"}},
         1},
        {"unanswered speed times out",
         {{"push 2", 0, "", "1", "1"},
          {"tick", 0, "speed:2", "1", "1"},
          {"time +5001", 0, "speed:2", "1", "1"},
          {"tick", 0, "speed:2", "1", "1"},
          {"push 4", 0, "speed:2", "1", "1"},
          {"tick", 0, "speed:2,speed:4", "1", "1"}},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            SCOPED_TRACE(std::to_string(i) + " " + s.op);
            std::string op = s.op;
            // rfind with position 0 tests for a prefix, and the substr offsets below are the
            // lengths of these prefixes. An op that matches none of them does nothing, but its
            // expectations are still checked.
            if (op.rfind("push ", 0) == 0)
                EXPECT_EQ(f.ctl.PushCmdPlaySpeed(op.substr(5)), s.pushResult);
            else if (op == "tick")
                f.ctl.ProccessSpeed();
            else if (op.rfind("answer ", 0) == 0)
                f.answerSpeed(std::stof(op.substr(7)));
            else if (op.rfind("refuse ", 0) == 0)
                f.answerSpeed(std::stof(op.substr(7)), -1);
            else if (op == "pause-answer")
                f.ctl.HandleRtspCmdResp(RTSP_CMD_PAUSE, 0, nullptr);
            else if (op.rfind("time +", 0) == 0)
                g_steady += std::stoull(op.substr(6));
            // Joins all commands since the case began, so each row lists the whole history and not
            // just what its own step sent.
            std::string sent;
            for (const std::string &x : f.dev.sent) sent += (sent.empty() ? "" : ",") + x;
            EXPECT_EQ(sent, s.sent);
            EXPECT_EQ(f.ctl.SpeedInForce(), s.inForce);
            EXPECT_EQ(f.ctl.DeviceSpeed(), s.device);
        }
        EXPECT_EQ((int)f.refusals.size(), c.refusals);
    }
}

TEST(BridgelinePlaybackControl, FastModeAndPacingSpeed)
{
    Fixture f;
    EXPECT_EQ(f.ctl.PushCmdPlaySpeed("100"), 0);
    // Fast mode is on as soon as the push is taken, before anything is sent; the speed in force
    // follows only with the device's answer.
    EXPECT_TRUE(f.ctl.FastMode());
    f.ctl.ProccessSpeed();
    f.answerSpeed(4.0f);
    EXPECT_EQ(f.ctl.SpeedInForce(), "4");
    EXPECT_FLOAT_EQ(f.ctl.PacingSpeed(), 4.0f);
    // One confirmed speed change, one restart: push, tick and answer together run the hook a
    // single time.
    EXPECT_EQ(f.restarts, 1);
    EXPECT_EQ(f.ctl.PushCmdPlaySpeed("1"), 0);
    f.ctl.ProccessSpeed();
    f.answerSpeed(1.0f);
    EXPECT_TRUE(f.ctl.FastMode()) << "fast mode is never cleared";
}

TEST(BridgelinePlaybackControl, InnerPauseKeepsTheViewersSpeed)
{
    Fixture f;
    // An inner request works on the device alone. Once the pause is answered the device stands at
    // "0" while the viewer's speed in force is still "1", so the two must be asked for separately.
    f.ctl.RequestInnerSpeed("0");
    f.ctl.ProccessSpeed();
    ASSERT_EQ(f.dev.sent, std::vector<std::string>{"pause"});
    f.ctl.HandleRtspCmdResp(RTSP_CMD_PAUSE, 0, nullptr);
    EXPECT_EQ(f.ctl.DeviceSpeed(), "0");
    EXPECT_TRUE(f.ctl.DevicePaused());
    EXPECT_EQ(f.ctl.SpeedInForce(), "1");
    // The viewer's speed already in force: nothing to send.
    EXPECT_EQ(f.ctl.PushCmdPlaySpeed("1"), 0);
    // Resuming has to go through the inner request: pushing the viewer's "1" sends nothing,
    // because that speed is already in force even though the device is paused.
    f.ctl.RequestInnerSpeed(f.ctl.ClientSpeed());
    f.ctl.ProccessSpeed();
    EXPECT_EQ(f.dev.sent.back(), "speed:1");
    f.answerSpeed(1.0f);
    EXPECT_EQ(f.ctl.DeviceSpeed(), "1");
    EXPECT_FALSE(f.ctl.DevicePaused());
    EXPECT_FALSE(f.ctl.InnerSetting());
    // The library refuses to send: the record is idle again.
    f.dev.result = -12;
    // When sending itself fails no answer will come, so the request has to end within the same
    // tick instead of waiting for one.
    f.ctl.RequestInnerSpeed("0");
    f.ctl.ProccessSpeed();
    EXPECT_FALSE(f.ctl.InnerSetting());
}

TEST(BridgelinePlaybackControl, SeekCommandsTable)
{
    int64_t target;
    ASSERT_TRUE(playback_date_seconds("20240102030405", &target));
    char utc[64];
    {
        // The test's date is local time but the command carries UTC, so the expected text is
        // computed with gmtime_r and holds in any time zone. "clock:" is the recorder's own
        // prefix; the trailing "-" leaves the range open.
        time_t t = (time_t)target;
        struct tm tmv;
        gmtime_r(&t, &tmv);
        snprintf(utc, sizeof(utc), "clock:%04d%02d%02dT%02d%02d%02dZ-", tmv.tm_year + 1900, tmv.tm_mon + 1,
                 tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    }
    struct Case {
        const char *name;
        uint64_t seekTime, startDateTime;
        int push;
        bool playing;
        int answer;          // result of the device's answer; 1: no answer
        std::string sent;    // last command to the device
        std::string start;   // new playback start time ("" none)
        bool refused;
    };
    // When both values are given the date-time wins: the first row's seekTime of 1 leaves no trace
    // in the command. A seek before the first PLAY is accepted with 0 but not sent by the tick. A
    // bad date is refused with -3 at the push, so nothing reaches the device.
    const Case cases[] = {
        {"by date-time", 1, 20240102030405ULL, 0, true, 0, utc, "20240102030405", false},
        {"by second", (uint64_t)target, 0, 0, true, 0, utc, local_date_14(target), false},
        {"not before the first PLAY", (uint64_t)target, 0, 0, false, 1, "", "", false},
        {"unparsable date refused", 0, 20241302030405ULL, -3, true, 1, "", "", false},
        {"short date refused", 0, 2024010203ULL, -3, true, 1, "", "", false},
        {"device refuses", 1, 20240102030405ULL, 0, true, -1, utc, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.playing) f.ctl.SetPlaying();
        EXPECT_EQ(f.ctl.PushCmdPlayStartTime(c.seekTime, c.startDateTime), c.push);
        f.ctl.ProccessStartTime();
        EXPECT_EQ(f.dev.sent.empty() ? std::string() : f.dev.sent.back(), c.sent);
        // Skips the six characters of "clock:" to hand back the bare value. Rows that send nothing
        // must keep answer at 1, since adding 6 to their empty text would point past its end.
        if (c.answer != 1) f.ctl.HandleRtspCmdResp(RTSP_CMD_SEEK_CLOCK, c.answer, c.sent.c_str() + 6);
        EXPECT_EQ(f.starts.empty() ? std::string() : f.starts.back(), c.start);
        EXPECT_EQ(f.refusals.size(), c.refused ? 1u : 0u);
        std::lock_guard<std::mutex> g(f.ctl.Seek().lock);
        // The device's consent does not finish a seek: the record goes on identifying until frames
        // at the new position are found. A refusal ends it at once, so pending is gone.
        if (!c.start.empty()) {
            EXPECT_TRUE(f.ctl.Seek().identifying);
        }
        if (c.refused) {
            EXPECT_FALSE(f.ctl.Seek().pending);
        }
    }
}

TEST(BridgelinePlaybackControl, SeekWhileOneIsUnderWay)
{
    Fixture f;
    f.ctl.SetPlaying();
    EXPECT_EQ(f.ctl.PushCmdPlayStartTime(1704135845, 0), 0);
    EXPECT_EQ(f.ctl.PushCmdPlayStartTime(1704135900, 0), -2);
    f.ctl.ProccessStartTime();
    f.ctl.HandleRtspCmdResp(RTSP_CMD_SEEK_CLOCK, 0, "x");
    EXPECT_EQ(f.ctl.PushCmdPlayStartTime(1704135900, 0), -2) << "still identifying";
    // No frame found within 5 s of the request: given up, the next one goes out.
    g_steady += 5001;
    // This tick gives the old seek up and sends nothing itself. The count of 2 at the end is made
    // of the very first seek and the one pushed after this.
    f.ctl.ProccessStartTime();
    EXPECT_EQ(f.ctl.PushCmdPlayStartTime(1704135900, 0), 0);
    f.ctl.ProccessStartTime();
    EXPECT_EQ(f.dev.sent.size(), 2u);
    // No session: nothing recorded.
    Fixture g;
    g.dev.open = false;
    EXPECT_EQ(g.ctl.PushCmdPlayStartTime(1704135900, 0), -1);
    EXPECT_EQ(g.ctl.PushCmdPlaySpeed("2"), -1);
}

namespace {

// Starts at the same value as the frames' T but runs on from case to case, while the frames begin
// at T each time. Release must therefore depend on time passed, not on comparing stamps with the
// wall clock.
std::atomic<uint64_t> g_wall{1700000000000ULL};
uint64_t wall_clock() { return g_wall.load(); }

// The table looks at nothing but type and time stamp, so the payload is just 8 zero bytes.
StreamFramePtr paced(int type, uint64_t ts)
{
    char *b = new char[8]();
    return std::make_shared<StreamFrame>(b, 8, 0x0102, type, STREAM_FRAME_INDEX_MEDIA, ts);
}

}  // namespace

TEST(BridgelinePlaybackPacer, ReleaseTable)
{
    constexpr int K = FRAME_TYPE_I, P = FRAME_TYPE_P, A = FRAME_TYPE_A;
    struct Frame {
        int type;
        uint64_t ts;
    };
    struct Check {
        uint64_t wallAdvance;  // ms before this check
        std::string released;  // time stamps released so far, comma-separated
    };
    struct Case {
        const char *name;
        float speed;
        bool audio;
        std::vector<Frame> frames;
        std::vector<Check> checks;
        size_t left;
    };
    const uint64_t T = 1700000000000ULL;
    auto ts = [&](uint64_t d) { return std::to_string(T + d); };
    // The wait is the gap of the stamps divided by the speed: 40 ms at 2x take 20 ms, and at 4x
    // the key frames 2000 and 2500 ms apart take 500 and 625. Skipped frames leave the queue too,
    // hence 0 left at 4x. A gap of 60000 ms is not waited out: the frame is still held after 50 ms
    // and out after 90.
    const Case cases[] = {
        {"real time, 40 ms apart",
         1.0f,
         true,
         {{K, T}, {P, T + 40}, {P, T + 80}, {P, T + 120}},
         {{0, ""}, {1, ts(0)}, {39, ts(0)}, {1, ts(0) + "," + ts(40)}, {100, ts(0) + "," + ts(40) + "," + ts(80) + "," + ts(120)}},
         0},
        {"paused keeps every frame", 0.0f, true, {{K, T}, {P, T + 40}}, {{5000, ""}}, 2},
        {"2x twice as fast", 2.0f, true, {{K, T}, {P, T + 40}, {P, T + 80}}, {{1, ts(0)}, {20, ts(0) + "," + ts(40)}}, 1},
        {"4x shows key frames, a 2500 ms jump is continuous",
         4.0f,
         true,
         {{K, T}, {P, T + 40}, {K, T + 2000}, {K, T + 4500}},
         {{1, ts(0)}, {500, ts(0) + "," + ts(2000)}, {625, ts(0) + "," + ts(2000) + "," + ts(4500)}},
         0},
        {"audio discarded unless it passes", 2.0f, false, {{K, T}, {A, T + 10}, {P, T + 40}},
         {{1, ts(0)}, {20, ts(0) + "," + ts(40)}}, 0},
        // One step backwards: out 80 ms (scaled) after the previous frame, as a new run.
        {"step backwards",
         1.0f,
         true,
         {{K, T + 1000}, {P, T + 960}, {P, T + 1000}},
         {{1, ts(1000)}, {40, ts(1000)}, {41, ts(1000) + "," + ts(960)}, {41, ts(1000) + "," + ts(960) + "," + ts(1000)}},
         0},
        {"jump forward waits for the gap",
         1.0f,
         true,
         {{K, T}, {P, T + 60000}},
         {{1, ts(0)}, {50, ts(0)}, {40, ts(0) + "," + ts(60000)}},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackPacer pacer(wall_clock);
        std::string released;
        auto send = [&](const StreamFramePtr &f) {
            released += (released.empty() ? "" : ",") + std::to_string(f->timestamp());
        };
        // All frames are queued before the first check, so what comes out when is decided by the
        // clock and the speed alone.
        for (const Frame &f : c.frames) pacer.Push(paced(f.type, f.ts));
        for (size_t i = 0; i < c.checks.size(); ++i) {
            SCOPED_TRACE(i);
            g_wall += c.checks[i].wallAdvance;
            pacer.Check(c.speed, c.audio, send);
            EXPECT_EQ(released, c.checks[i].released);
        }
        EXPECT_EQ(pacer.Size(), c.left);
    }
}

namespace {

// The playback source without a device: frames handed in as the library's
// worker would.
struct VodProbe : RtspSourceVod {
    using RtspSourceVod::RtspSourceVod;
    using RtspSourceVod::HandleStream;
    using RtspSourceVod::IsPaused;
    using RtspSourceVod::HandleRtspEvent;
};

}  // namespace

// A device that sends far faster than real time: past 500 queued frames the
// source asks to pause it, past a count of 100 it drops what arrives, so the
// queue stays bounded; the paused state keeps the frame time-out away.
TEST(BridgelinePlaybackSource, FullQueuePausesTheDeviceAndStaysBounded)
{
    bltest::TestFeed stream("vod-key");
    VodProbe src(10001, stream, ACCESS_TYPE_NVX_PRO);
    SessionInfo info;
    info.accessType = ACCESS_TYPE_NVX_PRO;
    info.SetPlayMode("vod");
    info.deviceId = "rec9";
    info.startTime = "20240102030405";
    info.endTime = "20240102040405";
    // No stream manager: the request cannot go out, but the range is taken.
    EXPECT_EQ(src.Start(info), -1);
    RtspMediaMetaData meta{};
    meta.nVideoCodec = RTSP_CODEC_H264;
    meta.nVideoWidth = 320;
    meta.nVideoHeight = 240;
    meta.dbVideoFramerate = 25;
    const unsigned char pic[16] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    // The first call is the one that carries the stream's metadata, and the frames after it pass
    // null, so it has to come first.
    src.HandleStream(RTSP_FRAME_VIDEO_KEY, pic, sizeof pic, 0, &meta);
    size_t maxQueued = 0;
    bool pauseAsked = false;
    // With the first frame 901 are handed in, while the limit below is 500 + 100 + 2 = 602, so the
    // test can pass only if about 300 are dropped. Their 36 seconds of stamps stay well inside the
    // hour.
    for (uint64_t i = 1; i <= 900; ++i) {
        src.HandleStream(RTSP_FRAME_VIDEO, pic, sizeof pic, i * 40, nullptr);
        maxQueued = std::max(maxQueued, src.QueuedFrames());
        // Looked at after every frame, because the request need only be seen once while the queue
        // is over its limit.
        if (src.QueuedFrames() > RtspSourceVod::kPauseQueue && src.Control().InnerRequest() == "0") pauseAsked = true;
    }
    EXPECT_TRUE(pauseAsked);
    EXPECT_TRUE(src.IsPaused());
    EXPECT_GT(src.BufferFullCount(), RtspSourceVod::kDropCount);
    // Frames past a count of 100 are dropped: the queue stops near 600.
    EXPECT_LE(maxQueued, RtspSourceVod::kPauseQueue + RtspSourceVod::kDropCount + 2);
    EXPECT_GT(maxQueued, RtspSourceVod::kPauseQueue);
}

// The end of the recording sends every queued frame first, then ends the
// source; a source's end by disconnect does the same without the flush.
TEST(BridgelinePlaybackSource, EndOfStreamFlushesTheQueueAndEnds)
{
    struct Case {
        const char *name;
        int event;
        bool flushed;
    };
    const Case cases[] = {{"end of stream", RTSP_EVENT_END_OF_STREAM, true}, {"disconnected", RTSP_EVENT_CLOSED, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bltest::TestFeed stream("vod-key2");
        VodProbe src(10003, stream, ACCESS_TYPE_NVX_LITE);
        SessionInfo info;
        info.accessType = ACCESS_TYPE_NVX_LITE;
        info.SetPlayMode("vod");
        info.startTime = "20240102030405";
        info.endTime = "20240102040405";
        src.Start(info);
        RtspMediaMetaData meta{};
        meta.nVideoCodec = RTSP_CODEC_H264;
        meta.nVideoWidth = 320;
        meta.nVideoHeight = 240;
        meta.dbVideoFramerate = 25;
        const unsigned char pic[8] = {0, 0, 0, 1, 0x65, 1};
        src.HandleStream(RTSP_FRAME_VIDEO_KEY, pic, sizeof pic, 0, &meta);
        for (uint64_t i = 1; i <= 50; ++i) src.HandleStream(RTSP_FRAME_VIDEO, pic, sizeof pic, i * 40, nullptr);
        // Makes sure there is something to flush; with an empty queue the check after the event
        // would say nothing.
        ASSERT_GT(src.QueuedFrames(), 40u);
        src.HandleRtspEvent(c.event);
        // Compares both ways: the end of the stream must empty the queue, and a disconnect must
        // leave its frames unsent in it. The source counts as ended in either case.
        EXPECT_EQ(src.QueuedFrames() == 0, c.flushed);
        EXPECT_EQ(src.GetSourceStatus(), SOURCE_STATE_ENDED);
    }
}
