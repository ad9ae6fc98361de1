// Playback end to end with the real programs (the rig of
// vodserve_e2e_rig.h): the camera simulator feeds psgate over GB28181
// PS/RTP, the archivist program records it to a local disk (rows in
// MariaDB, the media password under the key agent's master key), the
// vodserve program finds the recording through archivist's query route, and
// the playhub program, asked by an RTMP player for the period, gets the
// tolm:// URL from vodserve's "get_url_by_time" and pulls it.  ffprobe reads
// the RTMP stream to its end: every recorded video frame arrives, in the
// recorded order (key frames where the recording has them), with the
// recording's duration.
#include "vodserve_e2e_rig.h"

using namespace vod_e2e;

namespace {

class VodserveE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s = new Stack();
        s->setUp();
    }
    static void TearDownTestSuite()
    {
        delete s;
        s = nullptr;
    }
    static Stack *s;
};
Stack *VodserveE2E::s = nullptr;

}  // namespace

TEST_F(VodserveE2E, RecordedCameraPlaysBackThroughPlayhub)
{
    ASSERT_TRUE(s);
    // archivist records the camera for a few seconds.
    std::map<std::string, std::string> row;
    s->recordCamera(6000, row);
    ASSERT_FALSE(HasFatalFailure());
    const std::string qdfName = row.at("qdf_file_name");
    std::string zuq = qorv::test::read_file(row.at("file_path") + "/" + row.at("zuq_file_name"));
    ASSERT_EQ(std::to_string(zuq.size()), row.at("file_size"));
    std::string cipher = row.at("media_password_cipher") == "NULL" ? "" : row.at("media_password_cipher");
    auto frames = archivist_test::readFrames(zuq, cipher);
    std::vector<archivist_test::StoredFrame> video;
    for (const auto &f : frames)
        if (f.type == 250 || f.type == 251) video.push_back(f);
    ASSERT_GT(video.size(), 100u);
    ASSERT_EQ(video.front().type, 250u);

    const std::string start = digits(row.at("start_time"), -1);
    const std::string end = digits(row.at("end_time"), 1);
    ASSERT_FALSE(start.empty());
    ASSERT_FALSE(end.empty());

    // vodserve finds the recording through archivist and names its own
    // Tolm server.
    json r = urlByTime(*s, psgate_e2e::kDevice, start, end);
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump() << s->diagnostics();
    EXPECT_EQ(r["data"].value("total", 0), 1) << r.dump();
    const std::string tolmURL = r["data"].value("url", "");
    EXPECT_EQ(tolmURL.rfind(tolmURLPrefix(*s, psgate_e2e::kDevice), 0), 0u) << tolmURL;

    // The player asks playhub; playhub asks vodserve and pulls the recording.
    auto index = archivist::storage::ParseIndexFile(qorv::test::read_file(row.at("file_path") + "/" + qdfName));
    checkPlayhubPlayback(*s, start, end, video, index);
    // The recording's frames come stamped in Unix milliseconds; playhub
    // times a vod stream by its own clock, so that is not an error.
    EXPECT_EQ(qorv::test::read_file(s->dir.file("playhub.console")).find("tm more than uint32"), std::string::npos)
        << s->diagnostics();
}
