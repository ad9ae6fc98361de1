// Reading recordings from a KS3 store (npm's s3rver, reached by virtual
// host "<bucket>.s3.localhost:port", which resolves to loopback): the file
// reader that createFileReader makes for the provider "ks3" (whole objects,
// ranges across the read-ahead blocks, a missing object, an answer shorter
// than asked), and the recording reader walking a frame file of that store
// block by block.
#include <gtest/gtest.h>

#include <cstring>

#include "service/recording_reader/file_reader.h"
#include "service/recording_reader/recording_reader.h"
#include "storage/packager/index_file.h"
#include "storage/s3/object_store.h"
#include "tests/support/s3rver_server.h"
#include "tests/support/test_media.h"

using namespace vodserve::recording_reader;
namespace st = archivist::storage;

namespace {

const std::string kBucket = "ks3-rec";
const std::string kDir = "record/devK/1";
constexpr int64_t kSys0 = 1709597700000LL;  // 2024-03-05 08:15:00 +08:00

// The recordings a playback covers, as the recording service lists them.
class Rows : public RecordingSource {
public:
    explicit Rows(std::vector<Recording> r) : m_rows(std::move(r)) {}
    svc::Error ByTime(const std::string &, const std::string &, const std::string &, const std::string &,
                      const std::string &, std::vector<Recording> &out) override
    {
        out = m_rows;
        return svc::Error();
    }
    svc::Error ByFile(const std::string &, const std::string &, const std::string &, std::vector<Recording> &out) override
    {
        out = m_rows;
        return svc::Error();
    }
    svc::Error BySpliceTask(const std::string &, std::vector<Recording> &out) override
    {
        out.clear();
        return svc::Error();
    }

private:
    std::vector<Recording> m_rows;
};

std::vector<uint8_t> frame(bool key, bool audio, size_t len, uint64_t ts, uint8_t fill)
{
    qorv::test::MediaFrame f;
    f.kind = audio ? qorv::test::MediaKind::G711A : qorv::test::MediaKind::H264;
    f.key = key;
    f.timestamp_ms = ts;
    f.data.assign(len, fill);
    for (size_t i = 0; i < len; i += 97) f.data[i] = uint8_t(i * 31 + fill);
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = 1;
    return qorv::test::make_zuq_frame(f, info);
}

uint64_t tsOf(const uint8_t *b)
{
    uint64_t ts = 0;
    for (int i = 8; i < 16; ++i) ts = ts << 8 | b[i];
    return ts;
}

class vodserve_play_ks3 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        s_s3 = new qorv::test::S3rverServer({kBucket});
        ASSERT_EQ(s_s3->start(), 0);
        // What the service starts for `vosq.provider` "ks3".
        s_store = st::s3::NewKS3Client("us-east-1", "S3RVER", "S3RVER", "", s_s3->vhost_endpoint());
        s_set = std::make_shared<StorageSet>();
        s_set->provider = st::kProviderKS3;
        s_set->lanAddr = "10.0.0.5";
        s_set->objectStore = s_store;

        // Two seconds at 25 frames per second, a key frame every second,
        // large frames so that the file spans several read-ahead blocks and
        // frames lie across their boundaries; an audio frame after every
        // video frame.
        std::string zuq, qdf;
        for (int i = 0; i < 50; ++i) {
            const uint64_t ts = 5000 + (uint64_t)i * 40;
            const bool key = i % 25 == 0;
            auto v = frame(key, false, key ? 300000 : 23000 + (size_t)i * 331, ts, uint8_t(i));
            if (key)
                qdf += st::FormatIndexLine({(int64_t)v.size(), (int64_t)zuq.size(), ts,
                                            kSys0 + (int64_t)ts - 5000}) +
                       "\n";
            s_frames.push_back(v);
            zuq.append(v.begin(), v.end());
            auto a = frame(false, true, 320, ts + 20, uint8_t(200 + i));
            s_frames.push_back(a);
            zuq.append(a.begin(), a.end());
        }
        s_object = zuq;
        ASSERT_GT(zuq.size(), 3 * (size_t)kPrefetchBlockSize);
        ASSERT_TRUE(s_store->s3().PutObject(kBucket, kDir + "/a.zuq", zuq, {}).ok());
        ASSERT_TRUE(s_store->s3().PutObject(kBucket, kDir + "/20240305081500.qdf", qdf, {}).ok());
    }
    static void TearDownTestSuite()
    {
        s_set.reset();
        s_store.reset();
        delete s_s3;
        s_s3 = nullptr;
    }

    static Recording row(const std::string &zuqName, int64_t size)
    {
        Recording r;
        r.RecordType = "normal";
        r.VosqProvider = st::kProviderKS3;
        r.BucketName = kBucket;
        r.FilePath = kDir;
        r.ZuqFileName = zuqName;
        r.QdfFileName = "20240305081500.qdf";
        r.StartTime = "2024-03-05 08:15:00";
        r.EndTime = "2024-03-05 08:15:02";
        r.FileSize = size;
        r.ArchivistIP = "10.0.0.9";
        return r;
    }

    static std::unique_ptr<RecordingReader> reader(const Recording &r)
    {
        ReaderParams p{"devK", "1", "2024-03-05 08:15:00", "2024-03-05 08:16:00", "", "",
                       std::make_shared<Rows>(std::vector<Recording>{r}), s_set};
        return std::make_unique<RecordingReader>(p);
    }

    static std::shared_ptr<FileReader> fileReader(const std::string &key)
    {
        std::shared_ptr<FileReader> out;
        EXPECT_TRUE(createFileReader(*s_set, st::kProviderKS3, kBucket, key, "10.0.0.9", out).ok());
        return out;
    }

    static inline qorv::test::S3rverServer *s_s3 = nullptr;
    static inline std::shared_ptr<st::s3::ObjectStoreClient> s_store;
    static inline std::shared_ptr<StorageSet> s_set;
    static inline std::vector<std::vector<uint8_t>> s_frames;
    static inline std::string s_object;
};

TEST_F(vodserve_play_ks3, WholeObjectAndItsMetadata)
{
    auto r = fileReader(kDir + "/a.zuq");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetFilePath(), kDir + "/a.zuq");
    std::vector<uint8_t> buf(s_object.size() + 100);
    st::ReadResult rr = r->Read(buf.data(), (int64_t)buf.size());
    ASSERT_TRUE(rr.err.ok()) << rr.err.text();
    ASSERT_EQ(rr.count, (int64_t)s_object.size());
    EXPECT_EQ(0, memcmp(buf.data(), s_object.data(), s_object.size()));

    // A buffer too small: the length needed, nothing read.
    std::vector<uint8_t> small(1000, 0xEE);
    rr = r->Read(small.data(), (int64_t)small.size());
    EXPECT_TRUE(st::IsDestBufferTooSmall(rr.err)) << rr.err.text();
    EXPECT_EQ(rr.count, (int64_t)s_object.size());

    // KS3 keeps no metadata this service reads.
    std::map<std::string, std::string> meta;
    EXPECT_EQ(r->GetObjectMetadata(meta).text(), st::kErrNotSupport);
}

TEST_F(vodserve_play_ks3, RangesAcrossTheReadAheadBlocks)
{
    auto r = fileReader(kDir + "/a.zuq");
    ASSERT_TRUE(r);
    const int64_t B = kPrefetchBlockSize, n = (int64_t)s_object.size();
    struct Case {
        int64_t offset, size;
    } cases[] = {
        {0, 17},              // one frame header
        {0, B},               // the first block
        {B - 5, 22},          // a header split by a block boundary
        {B, B},               // the second block
        {B / 2, 2 * B},       // two boundaries at once
        {n - B + 3, B - 3},   // the last bytes exactly
        {n - 1, 1},           // the very last byte
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> buf((size_t)c.size + 64, 0xEE);
        st::ReadResult rr = r->ReadRange(c.offset, c.size, buf.data(), (int64_t)buf.size());
        ASSERT_TRUE(rr.err.ok()) << c.offset << "+" << c.size << ": " << rr.err.text();
        ASSERT_EQ(rr.count, c.size) << c.offset;
        EXPECT_EQ(0, memcmp(buf.data(), s_object.data() + c.offset, (size_t)c.size)) << c.offset;
        EXPECT_EQ(buf[(size_t)c.size], 0xEE) << "nothing written past the range, " << c.offset;
    }
}

TEST_F(vodserve_play_ks3, AMissingObjectAndAShortAnswerAreErrorsNotData)
{
    auto missing = fileReader(kDir + "/none.zuq");
    ASSERT_TRUE(missing);
    std::vector<uint8_t> buf(4096, 0xEE);
    st::ReadResult rr = missing->ReadRange(0, 1024, buf.data(), (int64_t)buf.size());
    EXPECT_TRUE(rr.err.failed());
    rr = missing->Read(buf.data(), (int64_t)buf.size());
    EXPECT_TRUE(rr.err.failed());

    // The store has fewer bytes than asked for: the bytes that came are not
    // handed on as if they were the range.
    auto r = fileReader(kDir + "/a.zuq");
    const int64_t n = (int64_t)s_object.size();
    rr = r->ReadRange(n - 100, 1000, buf.data(), (int64_t)buf.size());
    ASSERT_TRUE(rr.err.failed());
    EXPECT_NE(rr.err.text().find("short read"), std::string::npos) << rr.err.text();
    rr = r->ReadRange(n + 10, 100, buf.data(), (int64_t)buf.size());
    EXPECT_TRUE(rr.err.failed());
}

TEST_F(vodserve_play_ks3, TheRecordingReaderHandsOutEveryFrameOfTheObject)
{
    auto rd = reader(row("a.zuq", (int64_t)s_object.size()));
    ASSERT_TRUE(rd->Init().ok());
    std::vector<uint8_t> buf((size_t)kMaxFrameSize);
    uint32_t video = 0;
    for (size_t i = 0; i < s_frames.size(); ++i) {
        FrameResult fr;
        svc::Error err = rd->GetFrame(buf.data(), fr);
        ASSERT_TRUE(err.ok()) << i << ": " << err.text();
        const auto &want = s_frames[i];
        ASSERT_EQ(fr.size, (int64_t)want.size()) << i;
        // All but the timestamp as stored; every frame at its recorded
        // time from the key frame's system time: video at 40 ms steps, the
        // audio 20 ms after the picture before it.
        EXPECT_EQ(0, memcmp(buf.data(), want.data(), 8)) << i;
        EXPECT_EQ(0, memcmp(buf.data() + 16, want.data() + 16, want.size() - 16)) << i;
        const bool audio = want[3] == 249;
        EXPECT_EQ(tsOf(buf.data()), (uint64_t)kSys0 + (audio ? 40u * (video - 1) + 20u : 40u * video)) << i;
        if (!audio) ++video;
    }
    FrameResult fr;
    ASSERT_TRUE(rd->GetFrame(buf.data(), fr).ok());
    EXPECT_EQ(fr.size, 0);
    EXPECT_TRUE(fr.skipped);
}

TEST_F(vodserve_play_ks3, AnObjectShorterThanItsRowEndsThePlaybackWithAnError)
{
    // The row says 600 bytes more than the store holds: every whole frame
    // comes out, then the read of the missing tail fails.
    auto rd = reader(row("a.zuq", (int64_t)s_object.size() + 600));
    ASSERT_TRUE(rd->Init().ok());
    std::vector<uint8_t> buf((size_t)kMaxFrameSize);
    size_t got = 0;
    svc::Error err;
    while (got <= s_frames.size()) {
        FrameResult fr;
        err = rd->GetFrame(buf.data(), fr);
        if (err.failed() || fr.size == 0) break;
        ASSERT_EQ(fr.size, (int64_t)s_frames[got].size()) << got;
        EXPECT_EQ(0, memcmp(buf.data() + 16, s_frames[got].data() + 16, s_frames[got].size() - 16)) << got;
        ++got;
    }
    EXPECT_TRUE(err.failed());
    EXPECT_NE(err.text().find("short read"), std::string::npos) << err.text();
    EXPECT_LE(got, s_frames.size());

    // A frame file that is not in the store at all.
    auto gone = reader(row("none.zuq", (int64_t)s_object.size()));
    ASSERT_TRUE(gone->Init().ok());
    FrameResult fr;
    EXPECT_TRUE(gone->GetFrame(buf.data(), fr).failed());
    EXPECT_EQ(fr.size, 0);
}

}  // namespace
