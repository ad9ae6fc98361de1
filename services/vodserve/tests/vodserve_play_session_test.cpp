// Playback over Tolm against the real packager's recordings on a local disk:
// every frame in order across two recordings (decrypted with the media
// password the player opens with its RSA key, compared with the source),
// pacing at normal and high speed, pause, seeks, backward play, the
// notices, download mode, and hostile players.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "service/common/work_pool.h"
#include "service/recording_reader/date_time.h"
#include "service/recording_reader/key_frame_reader.h"
#include "storage/packager/index_file.h"
#include "tests/vodserve_play_fixture.h"
#include "tolm/tolm_message.h"

namespace vodplay {
World &world()
{
    static World *w = new World();
    return *w;
}
}  // namespace vodplay

using namespace vodplay;
using qorv::test::TolmTestClient;
using qorv::test::TolmTestFrame;
using qorv::test::TolmTestMessage;

namespace {

constexpr uint16_t kFrameMsg = 0x0102, kStop = 0x0306, kResp = 0x0002, kDuration = 0x0207, kProgress = 0x0210,
                   kPassword = 0x0103;

class vodserve_play_session : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setUpWorld(); }
    World &w = world();

    void SetUp() override
    {
        w.tokens->Add("all", "devA", "2024-03-05 08:14:00", "2024-03-05 09:00:00");
        w.tokens->Add("first", "devA", "2024-03-05 08:15:00", "2024-03-05 08:15:02");
    }

    std::unique_ptr<TolmTestClient> connect()
    {
        auto c = std::make_unique<TolmTestClient>();
        EXPECT_EQ(c->connect("127.0.0.1", (uint16_t)w.port), 0);
        return c;
    }

    static std::vector<uint8_t> message(uint16_t type, const std::string &body)
    {
        std::vector<uint8_t> m(6 + body.size());
        m[0] = uint8_t(type >> 8);
        m[1] = uint8_t(type);
        uint32_t n = (uint32_t)body.size();
        m[2] = uint8_t(n >> 24);
        m[3] = uint8_t(n >> 16);
        m[4] = uint8_t(n >> 8);
        m[5] = uint8_t(n);
        std::copy(body.begin(), body.end(), m.begin() + 6);
        return m;
    }

    // Frames of all recordings in order.
    std::vector<MediaFrame> allRecorded() const
    {
        std::vector<MediaFrame> v;
        for (const auto &r : w.recorded) v.insert(v.end(), r.begin(), r.end());
        return v;
    }

    static bool waitStop(TolmTestClient &c, int ms = 30000)
    {
        return c.wait_until([&] { return c.count(kStop) > 0; }, ms);
    }
};

TEST_F(vodserve_play_session, DownloadModeSendsEveryFrameInOrderAcrossRecordingsDecrypted)
{
    auto c = connect();
    ASSERT_EQ(c->handshake("down", "devA", "all"), 0);
    ASSERT_TRUE(waitStop(*c));
    EXPECT_TRUE(c->has_cipher());
    EXPECT_GE(c->count(kPassword), 1u);
    auto frames = c->frames();
    auto expect = allRecorded();
    ASSERT_EQ(frames.size(), expect.size());
    uint64_t last = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].frame_type, (uint32_t)qorv::test::zuq_frame_type(expect[i])) << i;
        ASSERT_EQ(frames[i].data, expect[i].data) << "frame " << i;
        EXPECT_GE(frames[i].timestamp, last) << i;
        last = frames[i].timestamp;
    }
    // Timestamps are Unix milliseconds of the recording: the first key frame
    // at the recording's start, the second recording five seconds later.
    EXPECT_NEAR((double)frames.front().timestamp, (double)kStartMs, 1000.0);
    EXPECT_NEAR((double)frames.back().timestamp, (double)(kStartMs + 7000), 1000.0);
    // The media password went out once, before the first frame.
    auto msgs = c->messages();
    size_t pw = 0, firstFrame = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (msgs[i].type == kPassword && !pw) pw = i;
        if (msgs[i].type == kFrameMsg && !firstFrame) firstFrame = i;
    }
    EXPECT_LT(pw, firstFrame);
    // The server closes the connection after the stream-stop notice.
    EXPECT_TRUE(c->wait_until([&] { return c->peer_closed(); }, 10000));
}

TEST_F(vodserve_play_session, NormalSpeedKeepsTheRecordedSpacingAndSendsProgressOnceASecond)
{
    auto c = connect();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(c->handshake("vod", "devA", "first"), 0);
    ASSERT_TRUE(waitStop(*c));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    auto frames = c->frames();
    ASSERT_FALSE(frames.empty());
    uint64_t span = frames.back().timestamp - frames.front().timestamp;
    EXPECT_GT(span, 1500u);
    // Never faster than the recording (less the 100 ms catch-up allowance).
    EXPECT_GE(elapsed + 150, (int64_t)span);
    // A period token: progress notices carry duration and cur_time 0.
    EXPECT_GE(c->count(kProgress), 1u);
    EXPECT_EQ(c->count(kDuration), 0u);
    for (const auto &m : c->messages()) {
        if (m.type != kProgress) continue;
        auto j = nlohmann::json::parse(m.payload());
        EXPECT_EQ(j["duration"], 0);
        EXPECT_EQ(j["cur_time"], 0);
        EXPECT_EQ(j["cur_date_clock"].get<std::string>().size(), 14u);
    }
    // The token's end time ends the playback: nothing dated after 08:15:02.
    EXPECT_LE(frames.back().timestamp, (uint64_t)kStartMs + 3000);
}

TEST_F(vodserve_play_session, HighSpeedDropsNonKeyVideoFramesAndPauseHolds)
{
    auto c = connect();
    ASSERT_EQ(c->handshake("vod", "devA", "all"), 0);
    ASSERT_EQ(c->send_bytes(message(0x0201, "{\"speed\":\"0\"}")), 0);
    // The pause is in force once the heartbeat behind it is answered; then no
    // more than the frame already being sent arrives.
    ASSERT_EQ(c->send_bytes(message(0x0401, "{\"timeout\":30}")), 0);
    ASSERT_TRUE(c->wait_for(0x0402, 1, 5000));
    size_t before = c->frames().size();
    EXPECT_FALSE(c->wait_until([&] { return c->frames().size() > before + 1; }, 1000));
    before = c->frames().size();
    ASSERT_EQ(c->send_bytes(message(0x0201, "{\"speed\":\"8\"}")), 0);
    ASSERT_TRUE(waitStop(*c));
    auto frames = c->frames();
    size_t pAfter = 0;
    for (size_t i = before; i < frames.size(); ++i) pAfter += frames[i].frame_type == 251;
    EXPECT_EQ(pAfter, 0u);
    size_t keys = 0;
    for (const auto &f : frames) keys += f.frame_type == 250;
    EXPECT_GE(keys, 4u);
}

TEST_F(vodserve_play_session, ByFileTokenGetsTheDurationBeforeTheFirstFrame)
{
    auto rows = rowsOf(w, "devA");
    ASSERT_EQ(rows.size(), 2u);
    w.tokens->Add("file", "devA", "", "", rows[0].ZuqFileName);
    auto c = connect();
    ASSERT_EQ(c->handshake("down", "devA", "file"), 0);
    ASSERT_TRUE(waitStop(*c));
    auto msgs = c->messages();
    size_t dur = msgs.size(), frame = msgs.size();
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (msgs[i].type == kDuration && dur == msgs.size()) dur = i;
        if (msgs[i].type == kFrameMsg && frame == msgs.size()) frame = i;
    }
    ASSERT_LT(dur, frame);
    auto j = nlohmann::json::parse(msgs[dur].payload());
    int64_t a = 0, b = 0;
    ASSERT_TRUE(vodserve::recording_reader::ParseDateTime(rows[0].StartTime, a));
    ASSERT_TRUE(vodserve::recording_reader::ParseDateTime(rows[0].EndTime, b));
    EXPECT_EQ(j["duration"].get<int64_t>(), (b - a) * 1000);
    EXPECT_EQ(c->frames().size(), w.recorded[0].size());
}

// A splice task's parts play back as one file: the duration notice from
// the first part's start to the last part's end, then every frame of the
// parts in order, decrypted, and stamped on the splice's own timeline (each
// part from its splice start time, not from when it was recorded).
TEST_F(vodserve_play_session, SpliceTaskPlaysItsPartsInOrderOnItsOwnTimeline)
{
    auto rows = rowsOf(w, "devA");
    ASSERT_EQ(rows.size(), 2u);
    const int64_t spliceMs = kStartMs + 86400000;  // a day after the recording
    rows[0].StartTimeMs = spliceMs;
    rows[1].StartTimeMs = spliceMs + 3000;
    w.source->SetSplice("task7", rows);
    w.tokens->Add("splice", "task7", "", "", "splice");
    auto c = connect();
    ASSERT_EQ(c->handshake("down", "task7", "splice"), 0);
    ASSERT_TRUE(waitStop(*c));
    EXPECT_TRUE(c->has_cipher());
    auto msgs = c->messages();
    size_t dur = msgs.size(), frame = msgs.size();
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (msgs[i].type == kDuration && dur == msgs.size()) dur = i;
        if (msgs[i].type == kFrameMsg && frame == msgs.size()) frame = i;
    }
    ASSERT_LT(dur, frame);
    int64_t a = 0, b = 0;
    ASSERT_TRUE(vodserve::recording_reader::ParseDateTime(rows[0].StartTime, a));
    ASSERT_TRUE(vodserve::recording_reader::ParseDateTime(rows[1].EndTime, b));
    EXPECT_EQ(nlohmann::json::parse(msgs[dur].payload())["duration"].get<int64_t>(), (b - a) * 1000);

    auto frames = c->frames();
    auto expect = allRecorded();
    ASSERT_EQ(frames.size(), expect.size());
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].data, expect[i].data) << "frame " << i;
    // The first key frame of each part carries the part's splice start.
    for (size_t part = 0, base = 0; part < 2; base += w.recorded[part].size(), ++part) {
        size_t k = base;
        while (k < frames.size() && frames[k].frame_type != 250) ++k;
        ASSERT_LT(k, frames.size());
        EXPECT_EQ(frames[k].timestamp, (uint64_t)rows[part].StartTimeMs) << "part " << part;
    }
    EXPECT_GE(frames.back().timestamp, (uint64_t)spliceMs + 3000);
    EXPECT_LT(frames.back().timestamp, (uint64_t)spliceMs + 6000);
}

TEST_F(vodserve_play_session, SkipByTimeAndByPositionMoveToTheSecondRecording)
{
    struct Case {
        std::string body;
        uint16_t type;
    } cases[] = {
        {"{\"start_time\":\"0\",\"start_date\":\"20240305081505000\"}", 0x0205},
        {"{\"start_time\":\"" + std::to_string(kStartMs + 5000) + "\",\"start_date\":\"\"}", 0x0205},
        {"{\"start_pos\":5000}", 0x0203},
    };
    for (const auto &cs : cases) {
        auto c = connect();
        ASSERT_EQ(c->handshake("vod", "devA", "all"), 0);
        ASSERT_EQ(c->send_bytes(message(0x0201, "{\"speed\":\"0\"}")), 0);
        ASSERT_EQ(c->send_bytes(message(cs.type, cs.body)), 0);
        ASSERT_EQ(c->send_bytes(message(0x0201, "{\"speed\":\"16\"}")), 0);
        ASSERT_TRUE(waitStop(*c)) << cs.body;
        auto frames = c->frames();
        ASSERT_FALSE(frames.empty());
        // The frames end with the whole second recording, from its first key frame.
        size_t n = w.recorded[1].size();
        size_t keysB = 0;
        for (const auto &f : w.recorded[1]) keysB += f.key;
        size_t keysTail = 0;
        bool jumped = false;
        for (const auto &f : frames) {
            if (f.timestamp >= (uint64_t)kStartMs + 5000) jumped = true;
            if (jumped && f.frame_type == 250) ++keysTail;
        }
        EXPECT_TRUE(jumped) << cs.body;
        EXPECT_EQ(keysTail, keysB) << cs.body;
        (void)n;
    }
}

// Each skip is answered (0x0204 by position, 0x0206 by time, refused ones
// too) in the frame stream, just ahead of the first frame read after it:
// what came before the answer is of the position left, what follows starts
// at the key frame of the new one and goes on from it.
TEST_F(vodserve_play_session, SkipIsAnsweredAheadOfTheNewPositionsFirstFrame)
{
    struct Case {
        const char *name;
        uint16_t type;
        std::string body;
        uint16_t answer;
        int64_t keyMs;  // after kStartMs; -1: refused, the play goes on
    } cases[] = {
        {"back by position", 0x0203, "{\"start_pos\":1000}", 0x0204, 1000},
        {"ahead by time", 0x0205, "{\"start_time\":\"" + std::to_string(kStartMs + 5000) + "\",\"start_date\":\"\"}",
         0x0206, 5000},
        {"refused position", 0x0203, "{\"start_pos\":9999999}", 0x0204, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto c = connect();
        ASSERT_EQ(c->handshake("vod", "devA", "all"), 0);
        // At the recorded pace until the play is 1.5 s into the first
        // recording: the seek comes while frames are on their way.
        ASSERT_TRUE(c->wait_until(
            [&] {
                auto f = c->frames();
                return !f.empty() && f.back().timestamp >= (uint64_t)kStartMs + 1500;
            },
            15000));
        ASSERT_EQ(c->send_bytes(message(k.type, k.body)), 0);
        // Twice the pace: every picture still goes.
        ASSERT_EQ(c->send_bytes(message(0x0201, "{\"speed\":\"2\"}")), 0);
        ASSERT_TRUE(waitStop(*c));
        const std::vector<TolmTestMessage> got = c->messages();
        size_t answers = 0, at = got.size();
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i].type == 0x0204 || got[i].type == 0x0206) {
                ++answers;
                at = i;
                EXPECT_EQ(got[i].type, k.answer);
            }
        }
        ASSERT_EQ(answers, 1u);
        // The frames on both sides of the answer.
        auto frame_at = [&](size_t i, TolmTestFrame &f) {
            if (got[i].type != kFrameMsg) return false;
            TolmFrameData fd;
            if (!fd.decoder(reinterpret_cast<const char *>(got[i].bytes.data()), (int)got[i].bytes.size())) return false;
            f.frame_type = fd.get_frame_info().frameType;
            f.timestamp = fd.get_frame_info().timestamp;
            return true;
        };
        uint64_t lastBefore = 0;
        for (size_t i = 0; i < at; ++i) {
            TolmTestFrame f;
            if (frame_at(i, f) && f.frame_type != 249) lastBefore = std::max<uint64_t>(lastBefore, f.timestamp);
        }
        ASSERT_GE(lastBefore, (uint64_t)kStartMs + 1500);
        TolmTestFrame first;
        size_t j = at + 1;
        while (j < got.size() && !(frame_at(j, first) && first.frame_type != 249)) ++j;
        ASSERT_LT(j, got.size());
        if (k.keyMs >= 0) {
            EXPECT_EQ(first.frame_type, 250u);
            EXPECT_EQ(first.timestamp, (uint64_t)(kStartMs + k.keyMs));
        } else {
            EXPECT_GE(first.timestamp + 100, lastBefore);
            EXPECT_LT(first.timestamp, lastBefore + 1000);
        }
        // After the answer nothing of the position left: the video frames
        // rise from the first one by the recorded steps (a gap only where
        // the recordings have one).
        uint64_t prev = first.timestamp;
        for (size_t i = j + 1; i < got.size(); ++i) {
            TolmTestFrame f;
            if (!frame_at(i, f) || f.frame_type == 249) continue;
            EXPECT_GT(f.timestamp, prev) << "frame " << i;
            EXPECT_LE(f.timestamp, prev + 2100) << "frame " << i;
            prev = f.timestamp;
        }
    }
}

TEST_F(vodserve_play_session, BackwardPlayHandsOutKeyFramesFromLaterToEarlierDownToThePeriodsStart)
{
    // The period's start ends backward play as its end ends forward play:
    // a period from before the recordings plays back to the first one's
    // first key frame; one from 08:15:01 stops short of the key frame at
    // 08:15:00.
    w.tokens->Add("from1", "devA", "2024-03-05 08:15:01", "2024-03-05 09:00:00");
    struct {
        const char *token;
        int64_t earliestMs;  // after kStartMs
    } cases[] = {{"all", 0}, {"from1", 1000}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.token);
        auto c = connect();
        ASSERT_EQ(c->handshake("vod", "devA", k.token), 0);
        ASSERT_EQ(c->send_bytes(message(0x0201, "{\"speed\":\"0\"}")), 0);
        // Into the second recording first: turned backward at the start of the
        // range, the play would end at once (nothing lies before it), before a
        // seek sent after the turn could be handled.
        ASSERT_EQ(c->send_bytes(message(0x0205, "{\"start_time\":\"0\",\"start_date\":\"20240305081505000\"}")), 0);
        // Backward, then a seek into the second recording: its key frames come
        // out from the sought second down, then the first recording's.
        ASSERT_EQ(c->send_bytes(message(0x0201, "{\"speed\":\"-1\"}")), 0);
        ASSERT_EQ(c->send_bytes(message(0x0205, "{\"start_time\":\"0\",\"start_date\":\"20240305081506000\"}")), 0);
        ASSERT_TRUE(waitStop(*c));
        // Paused before the turn: everything sent is of the backward play,
        // key frames only (the frames of a group after its key frame would
        // run forward, and sound backward is none).
        auto frames = c->frames();
        std::vector<uint64_t> keys;
        for (const auto &f : frames) {
            EXPECT_EQ(f.frame_type, 250u) << f.timestamp;
            keys.push_back(f.timestamp);
        }
        // Whatever went before the seek was handled, the play ends with every
        // key frame at or before the sought second, latest first, down to the
        // period's start.
        const uint64_t sought = (uint64_t)kStartMs + 6000;
        const int64_t bases[2] = {kStartMs, kStartMs + 5000};
        std::vector<uint64_t> expected;
        for (int r = 1; r >= 0; --r) {
            std::vector<uint64_t> group;
            for (const auto &f : w.recorded[r]) {
                const uint64_t t = (uint64_t)bases[r] + f.timestamp_ms;
                if (f.kind == qorv::test::MediaKind::H264 && f.key && t <= sought &&
                    t >= (uint64_t)(kStartMs + k.earliestMs))
                    group.push_back(t);
            }
            expected.insert(expected.end(), group.rbegin(), group.rend());
        }
        ASSERT_EQ(expected.size(), k.earliestMs == 0 ? 5u : 4u);
        ASSERT_GE(keys.size(), expected.size());
        const std::vector<uint64_t> tail(keys.end() - (long)expected.size(), keys.end());
        EXPECT_EQ(tail, expected);
    }
}

TEST_F(vodserve_play_session, HostilePlayersAreClosedWithoutAnAnswerAndOthersPlayOn)
{
    std::string big(2043, ' ');
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"speed before handshake", message(0x0201, "{\"speed\":\"2\"}")},
        {"skip before handshake", message(0x0203, "{\"start_pos\":10}")},
        {"oversized", message(0x0001, big)},
        {"garbage json", message(0x0001, "{not json")},
        {"wrong type", message(0x0001, "{\"token\":5}")},
    };
    for (const auto &cs : cases) {
        auto c = connect();
        ASSERT_EQ(c->send_bytes(cs.bytes), 0) << cs.name;
        EXPECT_TRUE(c->wait_until([&] { return c->peer_closed(); }, 10000)) << cs.name;
        EXPECT_EQ(c->count(kResp), 0u) << cs.name;
    }
    // No public key for an encrypted recording: the answer refuses with a
    // reason, the refusal is logged, the connection closes, and no password
    // goes out in clear.
    {
        std::mutex mu;
        std::vector<std::string> warned;
        int id = svc::log::AddObserver([&](int level, const std::string &line) {
            std::lock_guard<std::mutex> l(mu);
            if (level >= svc::log::kWarn && line.find("no public key of the player") != std::string::npos)
                warned.push_back(line);
        });
        auto c = connect();
        ASSERT_EQ(c->send_bytes(message(0x0001, "{\"mode\":\"vod\",\"stream_name\":\"devA\",\"token\":\"all\"}")), 0);
        EXPECT_TRUE(c->wait_until([&] { return c->peer_closed(); }, 10000));
        svc::log::RemoveObserver(id);
        EXPECT_EQ(c->count(kPassword), 0u);
        ASSERT_EQ(c->count(kResp), 1u);
        for (const auto &m : c->messages()) {
            if (m.type != kResp) continue;
            auto j = nlohmann::json::parse(m.payload(), nullptr, false);
            ASSERT_TRUE(j.is_object()) << m.payload();
            EXPECT_EQ(j.value("result", 0), -1) << m.payload();
            EXPECT_NE(j.value("reason", "").find("no public key of the player"), std::string::npos) << m.payload();
        }
        std::lock_guard<std::mutex> l(mu);
        EXPECT_FALSE(warned.empty());
    }
    // A second handshake ends the connection.
    {
        auto c = connect();
        ASSERT_EQ(c->handshake("vod", "devA", "all"), 0);
        std::string key = c->rsa().get_public_key();
        nlohmann::json j{{"mode", "vod"}, {"stream_name", "devA"}, {"token", "all"}, {"public_key", key}};
        ASSERT_EQ(c->send_bytes(message(0x0001, j.dump())), 0);
        EXPECT_TRUE(c->wait_until([&] { return c->peer_closed(); }, 10000));
        EXPECT_EQ(c->count(kResp), 1u);
    }
    // Unknown types are skipped; heartbeats are answered.
    {
        auto c = connect();
        std::vector<uint8_t> b = message(0x0202, "{}");
        auto hb = message(0x0401, "{\"timeout\":30}");
        b.insert(b.end(), hb.begin(), hb.end());
        ASSERT_EQ(c->send_bytes(b), 0);
        EXPECT_TRUE(c->wait_for(0x0402, 1, 5000));
        EXPECT_FALSE(c->peer_closed());
    }
    // Messages sent in one write with the handshake wait for its answer
    // (its waits run off the connection's turn) and are taken in order.
    {
        auto c = connect();
        nlohmann::json j{{"mode", "vod"}, {"stream_name", "devA"}, {"token", "all"},
                         {"public_key", c->rsa().get_public_key()}};
        std::vector<uint8_t> b = message(0x0001, j.dump());
        for (const char *m : {"{\"timeout\":30}", "{\"timeout\":31}"}) {
            auto hb = message(0x0401, m);
            b.insert(b.end(), hb.begin(), hb.end());
        }
        ASSERT_EQ(c->send_bytes(b), 0);
        ASSERT_TRUE(c->wait_for(0x0402, 2, 10000));
        std::vector<uint16_t> order;
        std::vector<std::string> pongs;
        for (const auto &m : c->messages()) {
            if (m.type == kResp || m.type == 0x0402) order.push_back(m.type);
            if (m.type == 0x0402) pongs.push_back(nlohmann::json::parse(m.payload()).dump());
        }
        EXPECT_EQ(order, (std::vector<uint16_t>{kResp, 0x0402, 0x0402}));
        EXPECT_EQ(pongs, (std::vector<std::string>{"{\"timeout\":30}", "{\"timeout\":31}"}));
        EXPECT_FALSE(c->peer_closed());
    }
    auto c = connect();
    ASSERT_EQ(c->handshake("down", "devA", "first"), 0);
    EXPECT_TRUE(waitStop(*c));
    EXPECT_FALSE(c->frames().empty());
}

TEST_F(vodserve_play_session, DamagedFilesAreReadAsFarAsTheyAreWhole)
{
    auto rows = rowsOf(w, "devA");
    ASSERT_EQ(rows.size(), 2u);
    const auto &r = rows[0];
    std::string zuq = qorv::test::read_file(r.FilePath + "/" + r.ZuqFileName);
    std::string qdf = qorv::test::read_file(r.FilePath + "/" + r.QdfFileName);
    ASSERT_FALSE(zuq.empty());
    ASSERT_FALSE(qdf.empty());
    std::string dir = w.tmp->file("damaged");
    std::filesystem::create_directories(dir);
    // Frame file cut inside a frame, index cut inside its second line: the
    // whole frames before the cut are played, then the playback ends.
    size_t cut = zuq.size() * 2 / 3 + 7;
    ASSERT_TRUE(qorv::test::write_file(dir + "/cut.zuq", zuq.substr(0, cut)));
    size_t nl = qdf.find('\n');
    ASSERT_TRUE(qorv::test::write_file(dir + "/20240305081500.qdf", qdf.substr(0, nl + 10)));
    // Bytes that are not a frame where the third key frame begins.
    auto lines = archivist::storage::ParseIndexFile(qdf);
    ASSERT_GE(lines.size(), 3u);
    std::string bad = zuq;
    bad.replace((size_t)lines[2].Offset, 3, "abc");
    ASSERT_TRUE(qorv::test::write_file(dir + "/bad.zuq", bad));

    struct Case {
        std::string device, zuqName;
    } cases[] = {{"cutdev", "cut.zuq"}, {"baddev", "bad.zuq"}};
    for (const auto &cs : cases) {
        Recording d = r;
        d.FilePath = dir;
        d.ZuqFileName = cs.zuqName;
        d.QdfFileName = "20240305081500.qdf";
        w.source->Override(cs.device, {d});
        w.tokens->Add(cs.device, cs.device, "2024-03-05 08:14:00", "2024-03-05 09:00:00");
        auto c = connect();
        ASSERT_EQ(c->handshake("down", cs.device, cs.device), 0) << cs.device;
        ASSERT_TRUE(waitStop(*c)) << cs.device;
        auto frames = c->frames();
        ASSERT_FALSE(frames.empty());
        EXPECT_LT(frames.size(), w.recorded[0].size());
        for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].data, w.recorded[0][i].data) << cs.device << i;
        EXPECT_TRUE(c->wait_until([&] { return c->peer_closed(); }, 10000));
    }
}

TEST_F(vodserve_play_session, ConnectionsAreCountedAndTabledPerChannel)
{
    auto a = connect();
    auto b = connect();
    ASSERT_EQ(a->handshake("vod", "devA", "all"), 0);
    ASSERT_EQ(b->handshake("vod", "devA", "all"), 0);
    EXPECT_EQ(w.server->ConnectionsOf("devA", "1"), 2u);
    a->close();
    EXPECT_TRUE(b->wait_until([&] { return w.server->ConnectionsOf("devA", "1") == 1; }, 10000));
    b->close();
    EXPECT_TRUE(b->wait_until([&] { return w.server->ConnectionsOf("devA", "1") == 0; }, 10000));
}

TEST_F(vodserve_play_session, KeyFrameAtASecondIsTheStoredFrameOfItsGroup)
{
    auto rows = rowsOf(w, "devA");
    ASSERT_EQ(rows.size(), 2u);
    std::string zuq = qorv::test::read_file(rows[0].FilePath + "/" + rows[0].ZuqFileName);
    auto lines = archivist::storage::ParseIndexFile(qorv::test::read_file(rows[0].FilePath + "/" + rows[0].QdfFileName));
    ASSERT_GE(lines.size(), 2u);
    struct Case {
        std::string time;
        bool found;
        size_t line;
    } cases[] = {{"2024-03-05 08:15:01", true, 1}, {"2024-03-05 08:15:00", true, 0}, {"2024-03-05 07:00:00", false, 0}};
    for (const auto &cs : cases) {
        vodserve::recording_reader::RecordingKeyFrameReader r("devA", "1", cs.time, w.source, w.storage);
        vodserve::recording_reader::KeyFrameResult kf;
        ASSERT_TRUE(r.GetKeyFrame(kf).ok()) << cs.time;
        ASSERT_EQ(kf.found, cs.found) << cs.time;
        if (!cs.found) continue;
        EXPECT_EQ(kf.bytes, zuq.substr((size_t)lines[cs.line].Offset, (size_t)lines[cs.line].Size)) << cs.time;
        ASSERT_TRUE(kf.password.has_value());
        EXPECT_EQ(kf.password->EncryptKey.size(), 64u);
    }
}

TEST(vodserve_play_bound, ConnectionsBeyondTheBoundAreClosedAtOnce)
{
    World &w = setUpWorld();
    vodserve::tolm_server::TolmServerOptions so;
    so.listeningIPs = {"127.0.0.1"};
    so.maxConnections = 2;
    so.reportPayload = false;
    so.storage = w.storage;
    vodserve::tolm_server::TolmServer s(so, w.tokens, w.source, w.keyPair);
    ASSERT_TRUE(s.Start().ok());
    TolmTestClient a, b, c;
    ASSERT_EQ(a.connect("127.0.0.1", (uint16_t)s.Ports()[0]), 0);
    ASSERT_EQ(b.connect("127.0.0.1", (uint16_t)s.Ports()[0]), 0);
    ASSERT_TRUE(a.wait_until([&] { return s.Counters().connections.load() == 2; }, 5000));
    ASSERT_EQ(c.connect("127.0.0.1", (uint16_t)s.Ports()[0]), 0);
    EXPECT_TRUE(c.wait_until([&] { return c.peer_closed(); }, 5000));
    EXPECT_EQ(s.Counters().refused.load(), 1u);
    EXPECT_FALSE(a.peer_closed());
    a.close();
    ASSERT_TRUE(b.wait_until([&] { return s.Counters().connections.load() == 1; }, 5000));
    TolmTestClient d;
    ASSERT_EQ(d.connect("127.0.0.1", (uint16_t)s.Ports()[0]), 0);
    auto hb = std::vector<uint8_t>{0x04, 0x01, 0, 0, 0, 14};
    std::string body = "{\"timeout\":30}";
    hb.insert(hb.end(), body.begin(), body.end());
    ASSERT_EQ(d.send_bytes(hb), 0);
    EXPECT_TRUE(d.wait_for(0x0402, 1, 5000));
    s.Stop();
}

}  // namespace

namespace {

TEST(vodserve_play_bound, ASilentPlayerIsClosedByTheReadDeadlineAHeartbeatingOneIsNot)
{
    World &w = setUpWorld();
    vodserve::tolm_server::TolmServerOptions so;
    so.listeningIPs = {"127.0.0.1"};
    so.readTimeout = std::chrono::milliseconds(700);
    so.reportPayload = false;
    so.storage = w.storage;
    vodserve::tolm_server::TolmServer s(so, w.tokens, w.source, w.keyPair);
    ASSERT_TRUE(s.Start().ok());
    TolmTestClient silent, beating;
    ASSERT_EQ(silent.connect("127.0.0.1", (uint16_t)s.Ports()[0]), 0);
    ASSERT_EQ(beating.connect("127.0.0.1", (uint16_t)s.Ports()[0]), 0);
    std::string body = "{\"timeout\":1}";
    std::vector<uint8_t> hb = {0x04, 0x01, 0, 0, 0, (uint8_t)body.size()};
    hb.insert(hb.end(), body.begin(), body.end());
    // The heartbeating player sends each ping once the last pong is back; the
    // silent one is closed meanwhile.
    size_t pongs = 0;
    while (!silent.peer_closed() && pongs < 200) {
        ASSERT_EQ(beating.send_bytes(hb), 0);
        ASSERT_TRUE(beating.wait_for(0x0402, ++pongs, 5000));
        silent.wait_until([&] { return silent.peer_closed(); }, 100);
    }
    EXPECT_TRUE(silent.peer_closed());
    EXPECT_FALSE(beating.peer_closed());
    s.Stop();
}

}  // namespace

namespace {

// A player that stops reading holds up nobody: its session waits for its
// socket without blocking the pacing thread it shares with a second player,
// which plays on in time, and is closed once nothing could be written for
// the write deadline.
TEST(vodserve_play_bound, APlayerThatStopsReadingIsClosedByTheWriteDeadlineAndHoldsUpNoOne)
{
    World &w = setUpWorld();
    // A recording larger than what the sockets' buffers hold.
    qorv::test::H264Params hp;
    hp.width = 1280;
    hp.height = 720;
    hp.duration_ms = 8000;
    hp.gop = 50;
    const auto big = qorv::test::h264_frames(hp);
    int64_t bigBytes = 0;
    for (int k = 0; k < 5; ++k) record(w, "devBig", big, kStartMs + 600000 + k * 10000);
    for (const auto &r : rowsOf(w, "devBig")) bigBytes += r.FileSize;
    ASSERT_GT(bigBytes, 10000000);
    w.tokens->Add("big", "devBig", "2024-03-05 08:24:00", "2024-03-05 09:00:00");
    w.tokens->Add("first", "devA", "2024-03-05 08:15:00", "2024-03-05 08:15:02");
    std::mutex mu;
    bool timedOut = false;
    int obs = svc::log::AddObserver([&](int, const std::string &line) {
        if (line.find("i/o timeout") == std::string::npos) return;
        std::lock_guard<std::mutex> l(mu);
        timedOut = true;
    });
    vodserve::tolm_server::TolmServerOptions so;
    so.listeningIPs = {"127.0.0.1"};
    so.writeTimeout = std::chrono::milliseconds(2000);
    so.closeDelay = std::chrono::milliseconds(100);
    so.pacingThreads = 1;
    so.reportPayload = false;
    so.storage = w.storage;
    vodserve::tolm_server::TolmServer s(so, w.tokens, w.source, w.keyPair);
    ASSERT_TRUE(s.Start().ok());

    // The stuck player: a small receive buffer, a download asked for, and
    // then not a byte read.
    TolmTestClient keyHolder;
    int stuck = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stuck, 0);
    int small = 4096;
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)s.Ports()[0]);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    std::string body = nlohmann::json{{"mode", "down"}, {"stream_name", "devBig"}, {"token", "big"},
                                      {"public_key", keyHolder.rsa().get_public_key()}}
                           .dump();
    std::vector<uint8_t> hs = {0x00, 0x01, uint8_t(body.size() >> 24), uint8_t(body.size() >> 16),
                               uint8_t(body.size() >> 8), uint8_t(body.size())};
    hs.insert(hs.end(), body.begin(), body.end());
    ASSERT_EQ(::send(stuck, hs.data(), hs.size(), MSG_NOSIGNAL), (ssize_t)hs.size());
    ASSERT_TRUE(keyHolder.wait_until([&] { return s.Counters().sessions.load() == 1; }, 10000));

    // The second player gets its two seconds, paced, in full.
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", (uint16_t)s.Ports()[0]), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(c.handshake("vod", "devA", "first"), 0);
    ASSERT_TRUE(c.wait_until([&] { return c.count(0x0306) > 0; }, 30000));
    const auto took = std::chrono::steady_clock::now() - start;
    auto frames = c.frames();
    ASSERT_FALSE(frames.empty());
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].data, w.recorded[0][i].data) << "frame " << i;
    EXPECT_GE(frames.back().timestamp - frames.front().timestamp, 1500u);
    EXPECT_GE(took, std::chrono::milliseconds(1500));

    // The stuck one is closed: after what the buffers hold, the end.
    ASSERT_TRUE(c.wait_until([&] {
        std::lock_guard<std::mutex> l(mu);
        return timedOut;
    }, 30000));
    std::vector<uint8_t> buf(65536);
    bool eof = false;
    for (int i = 0; i < 10000 && !eof; ++i) {
        pollfd p{stuck, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::recv(stuck, buf.data(), buf.size(), 0);
        eof = n <= 0;
    }
    EXPECT_TRUE(eof);
    ::close(stuck);
    svc::log::RemoveObserver(obs);
    s.Stop();
}

// A store that answers the frame-file reads of one device only when the
// test lets it: the reads wait at a gate (a stand-in for a slow object
// store), everything else is the local disk.
struct StoreGate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void pass()
    {
        std::unique_lock<std::mutex> l(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(l, [&] { return open; });
        --waiting;
    }
    bool waitWaiting(int ms)
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return waiting > 0; });
    }
    int nowWaiting()
    {
        std::lock_guard<std::mutex> l(mu);
        return waiting;
    }
    void release()
    {
        std::lock_guard<std::mutex> l(mu);
        open = true;
        cv.notify_all();
    }
};

class GatedReader : public st::FileReader {
public:
    GatedReader(std::unique_ptr<st::FileReader> inner, std::shared_ptr<StoreGate> gate)
        : m_inner(std::move(inner)), m_gate(std::move(gate))
    {
    }
    void Close() override { m_inner->Close(); }
    std::string GetFilePath() const override { return m_inner->GetFilePath(); }
    svc::Error GetObjectMetadata(std::map<std::string, std::string> &out) override
    {
        return m_inner->GetObjectMetadata(out);
    }
    st::ReadResult Read(uint8_t *buf, int64_t limit) override
    {
        m_gate->pass();
        return m_inner->Read(buf, limit);
    }
    st::ReadResult ReadRange(int64_t offset, int64_t size, uint8_t *buf, int64_t limit) override
    {
        m_gate->pass();
        return m_inner->ReadRange(offset, size, buf, limit);
    }

private:
    std::unique_ptr<st::FileReader> m_inner;
    std::shared_ptr<StoreGate> m_gate;
};

class GatedStore : public st::Client {
public:
    GatedStore(std::shared_ptr<st::Client> inner, std::shared_ptr<StoreGate> gate, std::string device)
        : m_inner(std::move(inner)), m_gate(std::move(gate)), m_device(std::move(device))
    {
    }
    svc::Error DeleteFiles(const std::vector<std::string> &p, const st::Options &o) override
    {
        return m_inner->DeleteFiles(p, o);
    }
    std::string GetEndpoint() const override { return m_inner->GetEndpoint(); }
    std::string GetProvider() const override { return m_inner->GetProvider(); }
    svc::Error NewFileReader(const std::string &path, const st::Options &o, std::unique_ptr<st::FileReader> &out) override
    {
        svc::Error err = m_inner->NewFileReader(path, o, out);
        const bool frames = path.size() > 4 && path.compare(path.size() - 4, 4, ".zuq") == 0;
        if (err.ok() && frames && path.find(m_device) != std::string::npos)
            out = std::make_unique<GatedReader>(std::move(out), m_gate);
        return err;
    }
    svc::Error NewFileWriter(const std::string &n, const std::string &f, const st::Options &o,
                             std::unique_ptr<st::FileWriter> &out) override
    {
        return m_inner->NewFileWriter(n, f, o, out);
    }
    svc::Error CalcRecordingDir(const std::string &d, const std::string &c, const std::string &t,
                                std::string &out) override
    {
        return m_inner->CalcRecordingDir(d, c, t, out);
    }
    svc::Error Upload(const std::string &b, const std::string &n, const std::string &f, const std::string &d) override
    {
        return m_inner->Upload(b, n, f, d);
    }

private:
    std::shared_ptr<st::Client> m_inner;
    std::shared_ptr<StoreGate> m_gate;
    std::string m_device;
};

// A session whose frames wait for a slow store holds up no other session
// of its pacing thread: while its first read waits at the store, a second
// player on the same (only) pacing thread gets its two seconds in time and
// in full; once the store answers, the first player gets every frame of its
// two recordings (the next recording's reads go the same way).
TEST(vodserve_play_bound, AReadWaitingForASlowStoreHoldsUpNoOtherSession)
{
    World &w = setUpWorld();
    const auto slowA = h264g711(1500), slowB = h264g711(1000);
    record(w, "devSlow", slowA, kStartMs + 1200000);
    record(w, "devSlow", slowB, kStartMs + 1210000);
    for (const auto &r : rowsOf(w, "devSlow")) ASSERT_NE(r.FilePath.find("devSlow"), std::string::npos);
    w.tokens->Add("slow", "devSlow", "2024-03-05 08:34:00", "2024-03-05 09:00:00");
    w.tokens->Add("first", "devA", "2024-03-05 08:15:00", "2024-03-05 08:15:02");
    auto gate = std::make_shared<StoreGate>();
    // Whatever happens, the store answers before the test ends.
    std::shared_ptr<void> opens(nullptr, [gate](void *) { gate->release(); });
    auto storage = std::make_shared<vodserve::recording_reader::StorageSet>(*w.storage);
    storage->local = std::make_shared<GatedStore>(w.storage->local, gate, "devSlow");
    vodserve::tolm_server::TolmServerOptions so;
    so.listeningIPs = {"127.0.0.1"};
    so.closeDelay = std::chrono::milliseconds(100);
    so.pacingThreads = 1;
    so.reportPayload = false;
    so.storage = storage;
    vodserve::tolm_server::TolmServer s(so, w.tokens, w.source, w.keyPair);
    ASSERT_TRUE(s.Start().ok());

    TolmTestClient slow;
    ASSERT_EQ(slow.connect("127.0.0.1", (uint16_t)s.Ports()[0]), 0);
    ASSERT_EQ(slow.handshake("down", "devSlow", "slow"), 0);
    ASSERT_TRUE(gate->waitWaiting(10000)) << "the first block is read from the store";

    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", (uint16_t)s.Ports()[0]), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(c.handshake("vod", "devA", "first"), 0);
    ASSERT_TRUE(c.wait_until([&] { return c.count(kStop) > 0; }, 10000))
        << "the other session's read holds up the pacing thread";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(gate->nowWaiting(), 1) << "the slow read was waiting all along";
    EXPECT_EQ(slow.frames().size(), 0u);
    auto frames = c.frames();
    ASSERT_FALSE(frames.empty());
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].data, w.recorded[0][i].data) << "frame " << i;
    EXPECT_GE(frames.back().timestamp - frames.front().timestamp, 1500u);
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::milliseconds(4000));

    gate->release();
    ASSERT_TRUE(slow.wait_until([&] { return slow.count(kStop) > 0; }, 30000));
    auto got = slow.frames();
    std::vector<MediaFrame> want = slowA;
    want.insert(want.end(), slowB.begin(), slowB.end());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].data, want[i].data) << "frame " << i;
    s.Stop();
}

}  // namespace

namespace {

// Threads of this process less those of the shared pools (bounded, made on
// demand and shared by every server of the process).
int ownThreads()
{
    int tasks = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++tasks;
    }
    return tasks - vodserve::common::ReadPool().Threads() - vodserve::common::ControlPool().Threads() -
           vodserve::common::ReportPool().Threads() - vodserve::common::HandshakePool().Threads();
}

// Many players at once cost the server no thread each: while every one of
// them is handshaken, has frames and has its heartbeat answered (held by a
// pause so that none ends meanwhile), the process has the threads it had
// before they came.  Then each resumes and gets every frame of both
// recordings, the stream-stop notice and the close.  The players are plain
// sockets driven by this thread alone, so every thread counted is the
// server's.
TEST(vodserve_play_bound, ManyPlayersAddNoThreadEachWhileTheyAllPlayAndAnswer)
{
    World &w = setUpWorld();
    w.tokens->Add("all", "devA", "2024-03-05 08:14:00", "2024-03-05 09:00:00");
    size_t expected = 0;
    for (const auto &r : w.recorded) expected += r.size();
    vodserve::tolm_server::TolmServerOptions so;
    so.listeningIPs = {"127.0.0.1"};
    so.closeDelay = std::chrono::milliseconds(100);
    so.pacingThreads = 2;
    so.reportPayload = false;
    so.storage = w.storage;
    vodserve::tolm_server::TolmServer s(so, w.tokens, w.source, w.keyPair);
    ASSERT_TRUE(s.Start().ok());
    TolmTestClient keyHolder;  // only its public key is used
    auto message = [](uint16_t type, const std::string &body) {
        std::vector<uint8_t> m = {uint8_t(type >> 8), uint8_t(type), uint8_t(body.size() >> 24),
                                  uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
        m.insert(m.end(), body.begin(), body.end());
        return m;
    };
    const auto hello = message(0x0001, nlohmann::json{{"mode", "vod"}, {"stream_name", "devA"}, {"token", "all"},
                                                      {"public_key", keyHolder.rsa().get_public_key()}}
                                           .dump());
    const auto pause = message(0x0201, "{\"speed\":\"0\"}"), resume = message(0x0201, "{\"speed\":\"1\"}");
    const auto ping = message(0x0401, "{\"timeout\":30}");

    constexpr int kPlayers = 48;
    struct Player {
        int fd = -1;
        std::vector<uint8_t> in;
        size_t answers = 0, frames = 0, pongs = 0, stops = 0;
        bool asked = false, eof = false;
    };
    std::vector<Player> ps(kPlayers);
    const int idle = ownThreads();
    auto sendAll = [](int fd, const std::vector<uint8_t> &m) {
        return ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == (ssize_t)m.size();
    };
    for (auto &p : ps) {
        p.fd = qorv::test::tolm_test_connect("127.0.0.1", (uint16_t)s.Ports()[0], 5000);
        ASSERT_GE(p.fd, 0);
        ASSERT_TRUE(sendAll(p.fd, hello));
        fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL) | O_NONBLOCK);
    }
    int during = -1;
    int64_t sessionsDuring = -1;
    bool resumed = false;
    std::vector<uint8_t> buf(65536);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> pfds;
        for (auto &p : ps)
            if (!p.eof) pfds.push_back(pollfd{p.fd, POLLIN, 0});
        if (pfds.empty()) break;
        ::poll(pfds.data(), pfds.size(), 1000);
        for (auto &p : ps) {
            if (p.eof) continue;
            while (true) {
                ssize_t n = ::recv(p.fd, buf.data(), buf.size(), 0);
                if (n > 0) {
                    p.in.insert(p.in.end(), buf.begin(), buf.begin() + n);
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) p.eof = true;
                break;
            }
            size_t at = 0;
            while (p.in.size() - at >= 6) {
                const uint8_t *h = p.in.data() + at;
                const uint16_t type = uint16_t(h[0] << 8 | h[1]);
                const size_t len = (size_t)h[2] << 24 | (size_t)h[3] << 16 | (size_t)h[4] << 8 | h[5];
                if (p.in.size() - at < 6 + len) break;
                at += 6 + len;
                if (type == kResp) ++p.answers;
                if (type == kFrameMsg) ++p.frames;
                if (type == 0x0402) ++p.pongs;
                if (type == kStop) ++p.stops;
            }
            p.in.erase(p.in.begin(), p.in.begin() + (ptrdiff_t)at);
            // Playing: hold it and ask for a heartbeat answer.
            if (p.answers == 1 && p.frames > 0 && !p.asked) {
                ASSERT_TRUE(sendAll(p.fd, pause));
                ASSERT_TRUE(sendAll(p.fd, ping));
                p.asked = true;
            }
        }
        if (!resumed && std::all_of(ps.begin(), ps.end(), [](const Player &p) { return p.pongs == 1; })) {
            during = ownThreads();
            sessionsDuring = s.Counters().sessions.load();
            for (auto &p : ps) ASSERT_TRUE(sendAll(p.fd, resume));
            resumed = true;
        }
    }
    ASSERT_TRUE(resumed) << "not every player was answered";
    EXPECT_EQ(sessionsDuring, kPlayers);
    EXPECT_LE(during - idle, 1) << "threads per session";
    EXPECT_LE(vodserve::common::ControlPool().Threads(), vodserve::common::kControlPoolThreads);
    for (size_t i = 0; i < ps.size(); ++i) {
        const Player &p = ps[i];
        EXPECT_TRUE(p.eof) << "player " << i;
        EXPECT_EQ(p.answers, 1u) << "player " << i;
        EXPECT_EQ(p.pongs, 1u) << "player " << i;
        EXPECT_EQ(p.frames, expected) << "player " << i;
        EXPECT_EQ(p.stops, 1u) << "player " << i;
        ::close(p.fd);
    }
    EXPECT_TRUE(keyHolder.wait_until([&] { return s.Counters().connections.load() == 0; }, 10000));
    s.Stop();
}

}  // namespace

namespace {

// A step that sends a frame at its time takes along those due within the
// send-ahead window, and no frame goes earlier than that: every video frame
// arrives no sooner than its place in the recording (after the first
// frame, counted from the handshake) less the window.  A busy machine makes
// frames late, never early.
TEST(vodserve_play_bound, FramesGoNoEarlierThanTheSendAheadWindow)
{
    World &w = setUpWorld();
    w.tokens->Add("first", "devA", "2024-03-05 08:15:00", "2024-03-05 08:15:02");
    constexpr int64_t kAhead = 200;
    vodserve::tolm_server::TolmServerOptions so;
    so.listeningIPs = {"127.0.0.1"};
    so.closeDelay = std::chrono::milliseconds(100);
    so.sendAheadMs = kAhead;
    so.reportPayload = false;
    so.storage = w.storage;
    vodserve::tolm_server::TolmServer s(so, w.tokens, w.source, w.keyPair);
    ASSERT_TRUE(s.Start().ok());
    TolmTestClient keyHolder;
    const std::string body = nlohmann::json{{"mode", "vod"}, {"stream_name", "devA"}, {"token", "first"},
                                            {"public_key", keyHolder.rsa().get_public_key()}}
                                 .dump();
    std::vector<uint8_t> hello = {0x00, 0x01, uint8_t(body.size() >> 24), uint8_t(body.size() >> 16),
                                  uint8_t(body.size() >> 8), uint8_t(body.size())};
    hello.insert(hello.end(), body.begin(), body.end());
    int fd = qorv::test::tolm_test_connect("127.0.0.1", (uint16_t)s.Ports()[0], 5000);
    ASSERT_GE(fd, 0);
    // Before the handshake goes, so before the first frame is sent.
    const int64_t t0 = (int64_t)qorv::test::tolm_test_now_ms();
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), (ssize_t)hello.size());
    // (arrival ms, frame time ms) of every video frame.
    std::vector<std::pair<int64_t, int64_t>> video;
    std::vector<uint8_t> in, buf(65536);
    bool stopped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopped && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        const int64_t now = (int64_t)qorv::test::tolm_test_now_ms();
        in.insert(in.end(), buf.begin(), buf.begin() + n);
        size_t at = 0;
        while (in.size() - at >= 6) {
            const uint8_t *h = in.data() + at;
            const uint16_t type = uint16_t(h[0] << 8 | h[1]);
            const size_t len = (size_t)h[2] << 24 | (size_t)h[3] << 16 | (size_t)h[4] << 8 | h[5];
            if (in.size() - at < 6 + len) break;
            if (type == kFrameMsg && len >= 17 && (h[6 + 3] == 250 || h[6 + 3] == 251)) {
                uint64_t ts = 0;
                for (int i = 0; i < 8; ++i) ts = ts << 8 | h[6 + 8 + i];
                video.emplace_back(now, (int64_t)ts);
            }
            stopped = stopped || type == kStop;
            at += 6 + len;
        }
        in.erase(in.begin(), in.begin() + (ptrdiff_t)at);
    }
    ::close(fd);
    ASSERT_TRUE(stopped);
    ASSERT_GT(video.size(), 40u);
    ASSERT_GT(video.back().second - video.front().second, 1500);
    for (const auto &[arrived, ts] : video) {
        EXPECT_GE(arrived - t0, ts - video.front().second - kAhead - 20)
            << "frame at " << ts - video.front().second << " ms";
    }
    s.Stop();
}

}  // namespace
