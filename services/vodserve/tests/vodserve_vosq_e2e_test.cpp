// Recording and playback end to end with the Vosq store (npm's s3rver,
// path-style addressing): the camera simulator feeds psgate, the archivist
// program records it into the store, the vodserve program reads it back
// for the playhub program's RTMP player or for a Tolm client.
//
// A recording cut off by SIGKILL: the store then holds only the parts that
// went up (the multipart upload never completed, no index object) and the
// row is still open; the restarted archivist finishes the upload with the
// parts the row noted, rebuilds and stores the index, and closes the row,
// so that everything but the part in flight plays.
//
// A clip a device encrypted itself and uploaded with the metadata names and
// values archivist's credential route handed it: vodserve finds its working
// key there and the player gets every frame back.
#include "vodserve_e2e_rig.h"

#include "storage/packager/media_encryption.h"
#include "tests/support/s3rver_server.h"
#include "tests/support/tolm_test_client.h"
#include "utils/encoding.h"

using namespace vod_e2e;

namespace {

const std::string kBucket = "qorv-vosq";
const std::string kRegion = "us-east-1";

class VodserveVosqE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s3 = new qorv::test::S3rverServer({kBucket});
        ASSERT_EQ(s3->start(), 0);
        s = new Stack();
        // Pictures large enough for a 1.1 MB part every few seconds.
        s->video = qorv::test::H264Params{1280, 720, 25, 25, 4000};
        s->useObjectStore("quanlo", "http://" + s3->endpoint(), kRegion, kBucket);
        s->setUp();
    }
    static void TearDownTestSuite()
    {
        delete s;
        s = nullptr;
        delete s3;
        s3 = nullptr;
    }

    static bool getObject(const std::string &key, std::string &body, int &status)
    {
        return getStoredObject(s3->port(), kBucket, key, body, status);
    }

    static std::vector<std::map<std::string, std::string>> rows(const std::string &device)
    {
        return archivist_test::rowsOf(*s->mysql,
                                      "select id,file_path,zuq_file_name,qdf_file_name,file_size,qdf_file_size,"
                                      "media_password_cipher,start_time,end_time,device_report_end,upload_state,"
                                      "upload_index "
                                      "from archivist_recording where device_id = ? order by id",
                                      {SqlArg(device)});
    }

    static qorv::test::S3rverServer *s3;
    static Stack *s;
};
qorv::test::S3rverServer *VodserveVosqE2E::s3 = nullptr;
Stack *VodserveVosqE2E::s = nullptr;

}  // namespace

TEST_F(VodserveVosqE2E, ADeviceEncryptedClipUploadedUnderTheRouteNamesPlays)
{
    ASSERT_TRUE(s);
    const std::string device = "devUpload01";
    // What the device is told: its working key and IV, the key sealed under
    // archivist's master key, and the metadata names to store them under.
    json r = post(s->archivistPort, "/v1/paas/archivist/recordings/get_temporary_aksk",
                  {{"device_id", device}, {"need_aksk", false}, {"need_encrypt", true}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    const json enc = r["data"]["encrypt"];
    const std::string key = enc.value("key", ""), iv = enc.value("iv", ""), sealed = enc.value("encrypted_key", "");
    const std::string keyName = enc.value("metadata_key_name_encrypted_key", "");
    const std::string ivName = enc.value("metadata_key_name_iv", "");
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(iv.size(), 16u);
    ASSERT_FALSE(keyName.empty());
    ASSERT_FALSE(ivName.empty());

    // The device's clip: two seconds of pictures, the first 128 data bytes
    // of each key frame encrypted with its working key, and its index.
    qorv::test::H264Params hp;
    hp.duration_ms = 2000;
    const auto &frames = qorv::test::h264_frames(hp);
    archivist::storage::MediaEncryptPassword pwd;
    pwd.encryptKeyBytes = key;
    pwd.encryptIVBytes = iv;
    pwd.EncryptKey = svc::utils::HexEncode(key);
    pwd.EncryptIV = svc::utils::HexEncode(iv);
    const int64_t startMs = (int64_t)time(nullptr) * 1000 - 3600 * 1000;
    std::string zuq, qdf;
    qorv::test::ZuqStreamInfo info;
    for (const auto &f : frames) {
        auto z = qorv::test::make_zuq_frame(f, info);
        if (f.key) {
            size_t data = 17 + z[16];
            size_t m = std::min<size_t>(f.data.size(), 128);
            std::vector<uint8_t> out(m);
            ASSERT_TRUE(archivist::storage::MediaAESEncrypt(pwd, z.data() + data, m, out.data(), m).ok());
            std::copy(out.begin(), out.end(), z.begin() + (long)data);
            archivist::storage::IFrameRecord l{(int64_t)z.size(), (int64_t)zuq.size(),
                                               (uint64_t)(startMs + (int64_t)f.timestamp_ms),
                                               startMs + (int64_t)f.timestamp_ms};
            qdf += archivist::storage::FormatIndexLine(l) + "\n";
        }
        zuq.append(z.begin(), z.end());
    }
    const std::string dir = "recording/" + device + "/1/alarm";
    const std::string name = "20240305081500";
    // Uploaded with exactly the names and values the route answered.
    httplib::Client cli("127.0.0.1", s3->port());
    auto put = cli.Put(("/" + kBucket + "/" + dir + "/" + name + ".zuq").c_str(),
                       {{keyName, sealed}, {ivName, iv}}, zuq, "application/octet-stream");
    ASSERT_TRUE(put && put->status == 200) << (put ? put->status : -1);
    put = cli.Put(("/" + kBucket + "/" + dir + "/" + name + ".qdf").c_str(), qdf, "application/octet-stream");
    ASSERT_TRUE(put && put->status == 200);
    // Its row as the start and end reports leave it: encrypted by the
    // device, no media password of ours.
    char start[32], end[32];
    time_t t0 = (time_t)(startMs / 1000), t1 = t0 + 2;
    struct tm tm {};
    strftime(start, sizeof start, "%Y-%m-%d %H:%M:%S", localtime_r(&t0, &tm));
    strftime(end, sizeof end, "%Y-%m-%d %H:%M:%S", localtime_r(&t1, &tm));
    ASSERT_TRUE(s->mysql
                    ->Exec("insert into archivist_recording (device_id,channel_id,stream_type,record_type,vosq_provider,"
                           "vosq_endpoint,bucket_name,file_path,zuq_file_name,qdf_file_name,start_time,end_time,"
                           "file_size,qdf_file_size,expire_time,media_password_cipher,archivist_ip,encrypt_enable,"
                           "encrypt_iframe_len,encrypt_aframe_len,encrypt_pframe_len,device_report_end) values "
                           "(?,'1','0','normal','quanlo',?,?,?,?,?,?,?,?,?,'2099-12-31 23:59:59','','127.0.0.1',1,"
                           "128,-1,0,1)",
                           {SqlArg(device), SqlArg("http://" + s3->endpoint()), SqlArg(kBucket), SqlArg(dir),
                            SqlArg(name + ".zuq"), SqlArg(name + ".qdf"), SqlArg(std::string(start)),
                            SqlArg(std::string(end)), SqlArg((int64_t)zuq.size()), SqlArg((int64_t)qdf.size())})
                    .ok());
    // Played through vodserve: the working key found in the metadata.
    r = urlByTime(*s, device, digits(start, -1), digits(end, 1));
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump() << s->diagnostics();
    const std::string url = r["data"].value("url", "");
    const std::string prefix = "tolm://127.0.0.1:" + std::to_string(s->vodTolmPort) + "/vod/";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    const std::string stream = url.substr(prefix.size(), url.find('?') - prefix.size());
    const std::string token = url.substr(url.find("token=") + 6);
    qorv::test::TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", (uint16_t)s->vodTolmPort), 0);
    ASSERT_EQ(c.handshake("vod", stream, token), 0) << s->diagnostics();
    ASSERT_TRUE(c.wait_until([&] { return c.frames().size() >= frames.size(); }, 60000))
        << c.frames().size() << " of " << frames.size() << "\n"
        << s->diagnostics();
    EXPECT_TRUE(c.has_cipher());
    auto got = c.frames();
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(got[i].data, frames[i].data) << "frame " << i;
    EXPECT_EQ(logsOf(s->dir.file("vodserve-logs")).find("in metadata"), std::string::npos);
}

TEST_F(VodserveVosqE2E, ARecordingCutOffByAKillIsRepairedAtRestartAndPlaysUpToItsLastPart)
{
    ASSERT_TRUE(s && s->playhub);
    json ch = {{"device_id", psgate_e2e::kDevice}, {"channel_id", 1}, {"stream_type", 0}, {"storage_days", 7},
               {"all_day", true}, {"time_sections", json::array()}};
    json r = post(s->archivistPort, "/v1/paas/archivist/recordings/start", {{"channels", {ch}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    // The row notes each part the store took; kill the node once three are in.
    int64_t noted = 0;
    ASSERT_TRUE(psgate_e2e::poll_until(
        [&] {
            auto rs = rows(psgate_e2e::kDevice);
            if (rs.size() != 1 || rs[0]["upload_state"] == "NULL") return false;
            json st = json::parse(rs[0]["upload_state"], nullptr, false);
            if (!st.is_object() || st["parts"].size() < 3) return false;
            noted = st.value("size", (int64_t)0);
            return true;
        },
        120000, s->rig.psgate.get()))
        << s->diagnostics();
    ASSERT_EQ(s->archivist->kill(), 128 + SIGKILL);
    auto before = rows(psgate_e2e::kDevice);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]["end_time"], "1900-01-01 00:00:00");
    EXPECT_EQ(before[0]["file_size"], "0");
    EXPECT_EQ(before[0]["device_report_end"], "0");
    const auto noted_index = archivist::storage::ParseIndexFile(before[0]["upload_index"]);
    EXPECT_FALSE(noted_index.empty());
    const std::string dirKey = before[0]["file_path"];
    std::string zuq, qdf;
    int status = 0;
    // As the kill left it: no frame object (its upload never completed), no index.
    EXPECT_FALSE(getObject(dirKey + "/" + before[0]["zuq_file_name"], zuq, status));
    EXPECT_FALSE(getObject(dirKey + "/" + before[0]["qdf_file_name"], qdf, status));

    // The next start repairs it before its API answers.
    s->startArchivist();
    ASSERT_FALSE(HasFatalFailure());
    auto after = rows(psgate_e2e::kDevice);
    ASSERT_EQ(after.size(), 1u);
    const auto &row = after[0];
    EXPECT_EQ(row.at("device_report_end"), "2");
    EXPECT_EQ(row.at("upload_state"), "NULL");
    EXPECT_EQ(row.at("upload_index"), "NULL");
    EXPECT_NE(row.at("end_time"), "1900-01-01 00:00:00");
    ASSERT_TRUE(getObject(dirKey + "/" + row.at("zuq_file_name"), zuq, status)) << status;
    ASSERT_TRUE(getObject(dirKey + "/" + row.at("qdf_file_name"), qdf, status)) << status;
    const int64_t size = std::stoll(row.at("file_size"));
    EXPECT_LE(size, (int64_t)zuq.size());
    EXPECT_EQ(std::to_string(qdf.size()), row.at("qdf_file_size"));
    std::string cipher = row.at("media_password_cipher") == "NULL" ? "" : row.at("media_password_cipher");
    auto frames = archivist_test::readFrames(zuq, cipher, size);
    ASSERT_FALSE(frames.empty());
    // Everything the parts noted before the kill is there, but for the
    // frame the last of them cut.
    EXPECT_EQ((int64_t)(frames.back().offset + frames.back().total), size);
    size_t biggest = 0;
    for (const auto &f : frames) biggest = std::max(biggest, f.total);
    EXPECT_GE(size + (int64_t)biggest, noted);
    RecordProperty("noted_before_kill", std::to_string(noted));
    RecordProperty("repaired_size", std::to_string(size));
    RecordProperty("object_size", std::to_string(zuq.size()));
    RecordProperty("frames", std::to_string(frames.size()));
    std::vector<archivist_test::StoredFrame> video;
    for (const auto &f : frames)
        if (f.type == 250 || f.type == 251) video.push_back(f);
    ASSERT_GT(video.size(), 50u);
    ASSERT_EQ(video.front().type, 250u);
    auto index = archivist::storage::ParseIndexFile(qdf);
    size_t keys = 0;
    for (const auto &f : video) keys += f.type == 250u;
    EXPECT_EQ(index.size(), keys);
    for (const auto &l : index) EXPECT_LE(l.Offset + l.Size, size);
    // The index is the one noted with the parts, and matches the frames.
    EXPECT_EQ(index, noted_index);
    archivist::storage::FrameFileScanner scan(0);
    scan.Feed(reinterpret_cast<const uint8_t *>(zuq.data()), (size_t)size);
    ASSERT_EQ(scan.Index().size(), index.size());
    for (size_t i = 0; i < index.size(); ++i) {
        EXPECT_EQ(scan.Index()[i].Offset, index[i].Offset);
        EXPECT_EQ(scan.Index()[i].Size, index[i].Size);
    }

    // It plays: a query lists it and playhub's player sees every frame.
    const std::string start = digits(row.at("start_time"), -1);
    const std::string end = digits(row.at("end_time"), 1);
    r = urlByTime(*s, psgate_e2e::kDevice, start, end);
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump() << s->diagnostics();
    EXPECT_EQ(r["data"].value("total", 0), 1) << r.dump();
    checkPlayhubPlayback(*s, start, end, video, index);

    // Recording the channel again starts a new recording in a later second.
    r = post(s->archivistPort, "/v1/paas/archivist/recordings/start", {{"channels", {ch}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    ASSERT_TRUE(psgate_e2e::poll_until([&] { return rows(psgate_e2e::kDevice).size() == 2; }, 60000,
                                       s->rig.psgate.get()))
        << s->diagnostics();
    auto both = rows(psgate_e2e::kDevice);
    EXPECT_GT(both[1]["start_time"], both[0]["start_time"]);
    EXPECT_NE(both[1]["zuq_file_name"], both[0]["zuq_file_name"]);
    r = post(s->archivistPort, "/v1/paas/archivist/recordings/stop",
             {{"channels", {{{"device_id", psgate_e2e::kDevice}, {"channel_id", 1}}}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
}
