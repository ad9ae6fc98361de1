// The recording reader over hand-made frame and index files on local disk:
// the two timing rules, the frame size bound, the first-frame rule and the
// error for bytes that are not a frame.
#include <gtest/gtest.h>

#include <cstring>

#include "service/recording_reader/recording_reader.h"
#include "storage/local/local_client.h"
#include "storage/packager/index_file.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"

using namespace vodserve::recording_reader;

namespace {

class OneRecording : public RecordingSource {
public:
    explicit OneRecording(Recording r) : m_r(std::move(r)) {}
    svc::Error ByTime(const std::string &, const std::string &, const std::string &, const std::string &,
                      const std::string &, std::vector<Recording> &out) override
    {
        out = {m_r};
        return svc::Error();
    }
    svc::Error ByFile(const std::string &, const std::string &, const std::string &, std::vector<Recording> &out) override
    {
        out = {m_r};
        return svc::Error();
    }
    svc::Error BySpliceTask(const std::string &, std::vector<Recording> &out) override
    {
        out.clear();
        return svc::Error();
    }

private:
    Recording m_r;
};

struct Built {
    std::string zuq, qdf;
};

// A frame of the given kind with `len` payload bytes and own timestamp.
std::vector<uint8_t> frame(bool key, bool audio, size_t len, uint64_t ts)
{
    qorv::test::MediaFrame f;
    f.kind = audio ? qorv::test::MediaKind::G711A : qorv::test::MediaKind::H264;
    f.key = key;
    f.timestamp_ms = ts;
    f.data.assign(len, 0x11);
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = 1;
    return qorv::test::make_zuq_frame(f, info);
}

class vodserve_play_reader : public ::testing::Test {
protected:
    qorv::test::TempDir tmp{"vodreader"};

    // Writes the frames and an index of their key frames (system time
    // `sys0` + own timestamp), and returns a reader of them.
    std::unique_ptr<RecordingReader> reader(const std::vector<std::vector<uint8_t>> &frames, int64_t sys0,
                                            const std::string &channel = "1", bool index = true,
                                            const std::vector<int64_t> &keySys = {})
    {
        std::string zuq, qdf;
        size_t keys = 0;
        for (const auto &f : frames) {
            uint64_t ts = 0;
            for (int i = 8; i < 16; ++i) ts = ts << 8 | f[i];
            if (f[3] == 250 && index) {
                // The recorder's time of the key frame: its own timestamp
                // after `sys0`, or the one given.
                const int64_t sys = keys < keySys.size() ? keySys[keys] : sys0 + (int64_t)ts;
                ++keys;
                qdf += archivist::storage::FormatIndexLine({(int64_t)f.size(), (int64_t)zuq.size(), ts, sys}) + "\n";
            }
            zuq.append(f.begin(), f.end());
        }
        EXPECT_TRUE(qorv::test::write_file(tmp.file("a.zuq"), zuq));
        EXPECT_TRUE(qorv::test::write_file(tmp.file("20240305081500.qdf"), qdf));
        Recording r;
        r.RecordType = "normal";
        r.VosqProvider = "local";
        r.FilePath = tmp.path();
        r.ZuqFileName = "a.zuq";
        r.QdfFileName = "20240305081500.qdf";
        r.StartTime = "2024-03-05 08:15:00";
        r.EndTime = "2024-03-05 08:16:00";
        r.FileSize = (int64_t)zuq.size();
        r.ArchivistIP = "10.0.0.5";
        auto storage = std::make_shared<StorageSet>();
        storage->lanAddr = "10.0.0.5";
        storage->local = std::make_shared<archivist::storage::local::LocalClient>(nullptr);
        ReaderParams p{"dev", channel, "2024-03-05 08:15:00", "2024-03-05 08:16:00", "", "",
                       std::make_shared<OneRecording>(r), storage};
        return std::make_unique<RecordingReader>(p);
    }

    std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxFrameSize);

    static uint64_t tsOf(const uint8_t *b)
    {
        uint64_t ts = 0;
        for (int i = 8; i < 16; ++i) ts = ts << 8 | b[i];
        return ts;
    }
};

// Every frame goes out at its recorded time, rebased on the key frame the
// reading starts at (timed by the recorder's note of it): the pictures 40 ms
// apart, the audio between them at its own time; the dates count from the
// key frame's.
TEST_F(vodserve_play_reader, FramesGoOutAtTheirRecordedTimesFromTheKeyFrame)
{
    const int64_t sys0 = 1709597700000LL;
    auto r = reader({frame(true, false, 100, 5000), frame(false, false, 50, 5040), frame(false, true, 20, 5050),
                     frame(false, false, 50, 5080), frame(false, false, 50, 5120)},
                    sys0 - 5000);
    ASSERT_TRUE(r->Init().ok());
    std::vector<uint64_t> want = {(uint64_t)sys0, (uint64_t)sys0 + 40, (uint64_t)sys0 + 50, (uint64_t)sys0 + 80,
                                  (uint64_t)sys0 + 120};
    for (size_t i = 0; i < want.size(); ++i) {
        FrameResult fr;
        ASSERT_TRUE(r->GetFrame(buf.data(), fr).ok()) << i;
        ASSERT_GT(fr.size, 0) << i;
        EXPECT_EQ(tsOf(buf.data()), want[i]) << i;
        EXPECT_EQ(fr.date, "2024-03-05 08:15:00");
    }
    FrameResult fr;
    ASSERT_TRUE(r->GetFrame(buf.data(), fr).ok());
    EXPECT_EQ(fr.size, 0);
    EXPECT_TRUE(fr.skipped);
}

TEST_F(vodserve_play_reader, FrameTimestampRuleForLongChannelIds)
{
    const int64_t sys0 = 1709597700000LL;
    auto r = reader({frame(true, false, 100, 1000), frame(false, false, 50, 4000)}, sys0 - 1000, "340200000013");
    ASSERT_TRUE(r->Init().ok());
    FrameResult fr;
    ASSERT_TRUE(r->GetFrame(buf.data(), fr).ok());
    EXPECT_EQ(tsOf(buf.data()), (uint64_t)sys0);
    ASSERT_TRUE(r->GetFrame(buf.data(), fr).ok());
    EXPECT_EQ(tsOf(buf.data()), (uint64_t)sys0 + 3000);
    EXPECT_EQ(fr.date, "2024-03-05 08:15:03");
}

TEST_F(vodserve_play_reader, FramesUpTo1MiBPassOneByteMoreIsRefused)
{
    auto probe = frame(true, false, 1000, 0);
    size_t overhead = probe.size() - 1000;
    auto exact = frame(true, false, (size_t)kMaxFrameSize - overhead, 0);
    ASSERT_EQ(exact.size(), (size_t)kMaxFrameSize);
    size_t pOverhead = frame(false, false, 1000, 0).size() - 1000;
    auto over = frame(false, false, (size_t)kMaxFrameSize - pOverhead + 1, 40);
    ASSERT_EQ(over.size(), (size_t)kMaxFrameSize + 1);
    auto r = reader({exact, over}, 1709597700000LL);
    ASSERT_TRUE(r->Init().ok());
    FrameResult fr;
    ASSERT_TRUE(r->GetFrame(buf.data(), fr).ok());
    EXPECT_EQ(fr.size, kMaxFrameSize);
    svc::Error e = r->GetFrame(buf.data(), fr);
    EXPECT_EQ(e.text(), "frame is too big, size is " + std::to_string(kMaxFrameSize + 1));
}

TEST_F(vodserve_play_reader, AFileThatDoesNotBeginWithAKeyFrameCannotBeTimed)
{
    auto r = reader({frame(false, false, 50, 0), frame(true, false, 100, 40)}, 0, "1", false);
    ASSERT_TRUE(r->Init().ok());
    FrameResult fr;
    EXPECT_EQ(r->GetFrame(buf.data(), fr).text(), "first frame is not I frame");
}

TEST_F(vodserve_play_reader, BytesThatAreNotAFrame)
{
    auto good = frame(true, false, 100, 0);
    std::vector<uint8_t> junk(40, 0);
    memcpy(junk.data(), "abc", 3);
    auto r = reader({good, junk}, 0);
    ASSERT_TRUE(r->Init().ok());
    FrameResult fr;
    ASSERT_TRUE(r->GetFrame(buf.data(), fr).ok());
    EXPECT_EQ(r->GetFrame(buf.data(), fr).text(), "not zuq, but 616263 offset " + std::to_string(good.size()));
}

// The recorder notes a key frame when it arrives, a little early or late
// against the camera's 40 ms steps: the times handed out are the recorded
// ones all the same, the step into the key frame included.  A key frame a
// second or more away from the recorder's note (the recorder's clock set
// back) starts the count again from the note; a picture the camera stamped
// a little before the one before it goes out just after that one, so the
// times never fall.
TEST_F(vodserve_play_reader, FrameTimesAreTheRecordedOnesAcrossKeyFrames)
{
    const int64_t sys0 = 1709597700000LL;
    struct Case {
        int64_t key2;               // the recorder's note of the second key frame
        uint64_t lastOwn;           // the last picture's own time
        std::vector<int64_t> tail;  // audio, key frame, audio, P frame
    } cases[] = {
        {sys0 + 959, 1040, {sys0 + 970, sys0 + 1000, sys0 + 1010, sys0 + 1040}},
        {sys0 + 1000, 1040, {sys0 + 970, sys0 + 1000, sys0 + 1010, sys0 + 1040}},
        {sys0 + 1058, 1040, {sys0 + 970, sys0 + 1000, sys0 + 1010, sys0 + 1040}},
        {sys0 - 5000, 1040, {sys0 + 970, sys0 - 5000, sys0 - 4990, sys0 - 4960}},
        {sys0 + 1000, 990, {sys0 + 970, sys0 + 1000, sys0 + 1010, sys0 + 1001}},
    };
    for (const Case &c : cases) {
        std::vector<std::vector<uint8_t>> frames = {frame(true, false, 100, 0)};
        for (int i = 1; i < 25; ++i) frames.push_back(frame(false, false, 50, 40u * i));
        frames.push_back(frame(false, true, 20, 970));
        frames.push_back(frame(true, false, 100, 1000));
        frames.push_back(frame(false, true, 20, 1010));
        frames.push_back(frame(false, false, 50, c.lastOwn));
        auto r = reader(frames, sys0, "1", true, {sys0, c.key2});
        ASSERT_TRUE(r->Init().ok());
        std::vector<int64_t> got;
        for (size_t i = 0; i < frames.size(); ++i) {
            FrameResult fr;
            ASSERT_TRUE(r->GetFrame(buf.data(), fr).ok()) << i;
            ASSERT_GT(fr.size, 0) << i;
            got.push_back((int64_t)tsOf(buf.data()));
        }
        for (int i = 0; i < 25; ++i) EXPECT_EQ(got[i], sys0 + 40 * i) << c.key2 - sys0 << " frame " << i;
        EXPECT_EQ(std::vector<int64_t>(got.begin() + 25, got.end()), c.tail) << c.key2 - sys0;
    }
}

}  // namespace
