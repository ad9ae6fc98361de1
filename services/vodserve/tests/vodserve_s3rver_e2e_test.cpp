// Playback end to end from an S3-protocol object store: the camera
// simulator feeds psgate, the archivist program records it with its KS3
// backend into npm's s3rver (a multipart upload per frame file, one PUT per
// index file, virtual-host addressing under "s3.localhost", which resolves
// to loopback), and the vodserve program, configured for the same store,
// reads the recording back from there when the playhub program pulls the
// URL from "get_url_by_time" for an RTMP player.  ffprobe reads the RTMP
// stream to its end: every recorded video frame, in order, with the
// recording's duration.
#include "vodserve_e2e_rig.h"

#include "tests/support/s3rver_server.h"

using namespace vod_e2e;

namespace {

const std::string kBucket = "qorv-vod";
const std::string kRegion = "us-east-1";

class VodserveS3rverE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s3 = new qorv::test::S3rverServer({kBucket});
        ASSERT_EQ(s3->start(), 0);
        s = new Stack();
        s->useObjectStore("ks3", s3->vhost_endpoint(), kRegion, kBucket);
        s->setUp();
    }
    static void TearDownTestSuite()
    {
        delete s;
        s = nullptr;
        delete s3;
        s3 = nullptr;
    }

    static bool getObject(const std::string &bucket, const std::string &key, std::string &body, int &status)
    {
        return getStoredObject(s3->port(), bucket, key, body, status);
    }

    static uint64_t framesSent()
    {
        std::lock_guard<std::mutex> g(s->rig.cam_lock);
        uint64_t n = 0;
        for (const auto &c : s->rig.cameras) n += c->frames_sent();
        return n;
    }

    static qorv::test::S3rverServer *s3;
    static Stack *s;
};
qorv::test::S3rverServer *VodserveS3rverE2E::s3 = nullptr;
Stack *VodserveS3rverE2E::s = nullptr;

}  // namespace

TEST_F(VodserveS3rverE2E, RecordingInTheObjectStorePlaysBackThroughPlayhub)
{
    ASSERT_TRUE(s && s->playhub);
    json ch = {{"device_id", psgate_e2e::kDevice}, {"channel_id", 1}, {"stream_type", 0}, {"storage_days", 7},
               {"all_day", true}, {"time_sections", json::array()}};
    json r = post(s->archivistPort, "/v1/paas/archivist/recordings/start", {{"channels", {ch}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    // The object store's recording is written as it goes but readable only
    // once it is complete, so the camera's own count tells how much was
    // recorded: about eight seconds of its media after the recording began.
    ASSERT_TRUE(psgate_e2e::poll_until(
        [&] {
            return !archivist_test::rowsOf(*s->mysql, "select id from archivist_recording where device_id = ?",
                                           {SqlArg(psgate_e2e::kDevice)})
                        .empty();
        },
        60000, s->rig.psgate.get()))
        << s->diagnostics();
    const uint64_t begun = framesSent();
    ASSERT_TRUE(psgate_e2e::poll_until([&] { return framesSent() >= begun + 2 * s->rig.frames.size(); }, 60000,
                                       s->rig.psgate.get()));
    r = post(s->archivistPort, "/v1/paas/archivist/recordings/stop",
             {{"channels", {{{"device_id", psgate_e2e::kDevice}, {"channel_id", 1}}}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    std::vector<std::map<std::string, std::string>> rows;
    ASSERT_TRUE(archivist_test::waitFor(
        [&] {
            rows = archivist_test::rowsOf(
                *s->mysql,
                "select vosq_provider,vosq_endpoint,bucket_name,file_path,zuq_file_name,qdf_file_name,file_size,"
                "media_password_cipher,start_time,end_time,device_report_end from archivist_recording "
                "where device_id = ?",
                {SqlArg(psgate_e2e::kDevice)});
            return rows.size() == 1 && rows[0]["device_report_end"] == "1";
        },
        30000))
        << s->diagnostics();
    s->rig.stop_cameras();
    const auto &row = rows[0];
    EXPECT_EQ(row.at("vosq_provider"), "ks3");
    EXPECT_EQ(row.at("vosq_endpoint"), s3->vhost_endpoint());
    ASSERT_EQ(row.at("bucket_name"), kBucket);
    // Both files are objects of the store, none is on a disk.
    const std::string dirKey = row.at("file_path");
    EXPECT_EQ(dirKey.rfind("recording/" + std::string(psgate_e2e::kDevice) + "/1/", 0), 0u) << dirKey;
    std::string zuq, qdf;
    int status = 0;
    ASSERT_TRUE(getObject(kBucket, dirKey + "/" + row.at("zuq_file_name"), zuq, status)) << status;
    ASSERT_TRUE(getObject(kBucket, dirKey + "/" + row.at("qdf_file_name"), qdf, status)) << status;
    ASSERT_EQ(std::to_string(zuq.size()), row.at("file_size"));
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(s->dir.file("disk1"), ec) || !fs::exists(s->dir.file("disk1")));
    EXPECT_FALSE(fs::exists(s->archivist->recordRoot() + "/" + dirKey));

    std::string cipher = row.at("media_password_cipher") == "NULL" ? "" : row.at("media_password_cipher");
    auto frames = archivist_test::readFrames(zuq, cipher);
    std::vector<archivist_test::StoredFrame> video;
    for (const auto &f : frames)
        if (f.type == 250 || f.type == 251) video.push_back(f);
    ASSERT_GT(video.size(), 100u);
    ASSERT_EQ(video.front().type, 250u);
    auto index = archivist::storage::ParseIndexFile(qdf);
    ASSERT_GE(index.size(), 2u);
    // The index names every key frame at its place in the frame object,
    // each read back whole at its offset.
    size_t keys = 0;
    for (const auto &f : video) keys += f.type == 250u;
    EXPECT_EQ(index.size(), keys);
    for (const auto &l : index)
        EXPECT_LE((size_t)(l.Offset + l.Size), zuq.size()) << l.Offset;

    const std::string start = digits(row.at("start_time"), -1);
    const std::string end = digits(row.at("end_time"), 1);
    ASSERT_FALSE(start.empty());
    ASSERT_FALSE(end.empty());
    r = urlByTime(*s, psgate_e2e::kDevice, start, end);
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump() << s->diagnostics();
    EXPECT_EQ(r["data"].value("total", 0), 1) << r.dump();
    const std::string tolmURL = r["data"].value("url", "");
    EXPECT_EQ(tolmURL.rfind(tolmURLPrefix(*s, psgate_e2e::kDevice), 0), 0u) << tolmURL;

    checkPlayhubPlayback(*s, start, end, video, index);
    // vodserve read the recording from the store, not from a disk.
    EXPECT_EQ(logsOf(s->dir.file("vodserve-logs")).find("not same with config"), std::string::npos);
}
