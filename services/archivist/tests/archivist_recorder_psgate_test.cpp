// A live recording task against the real psgate, fed by the camera
// simulator over GB28181 PS/RTP: unitdesk names psgate's Tolm URL, the
// puller pulls the camera's H.264 and G.711 and the packager records it,
// once to the node's local disks and once to an S3-protocol store
// (s3rver).  Every frame psgate sent from the first key frame on is in the
// recording, the index names each key frame whole, the rows are in MariaDB
// and ffprobe decodes as many pictures as the recording holds.
#include <gtest/gtest.h>

#include "archivist_recorder_fixture.h"
#include "archivist_recorder_test_util.h"
#include "media/psgate/tests/psgate_e2e_util.h"
#include "service/recorder/recorder.h"
#include "storage/local/diskmanager/disk_manager.h"
#include "storage/local/local_client.h"
#include "storage/s3/object_store.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/s3rver_server.h"

using namespace archivist_test;
using namespace archivist::recorder;
using svc::database::SqlArg;

namespace {

qorv::test::MariaDbServer *g_db = nullptr;
qorv::test::RedisServer *g_redis = nullptr;
qorv::test::S3rverServer *g_s3 = nullptr;
psgate_e2e::PsgateRig *g_rig = nullptr;

// Brings up the database, Redis, the S3 store and the psgate rig once, and both tests share them.
// As the rows of one test stay visible to the other, the queries below also select by storage
// provider.
class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_db = new qorv::test::MariaDbServer();
        ASSERT_EQ(g_db->start(), 0);
        ASSERT_EQ(createRecorderTables(*g_db), 0);
        g_redis = new qorv::test::RedisServer();
        ASSERT_EQ(g_redis->start(), 0);
        // The store is created with the bucket that context() puts in the settings, so the two
        // names must stay equal.
        g_s3 = new qorv::test::S3rverServer({"rec-vosq"});
        ASSERT_EQ(g_s3->start(), 0);
        g_rig = new psgate_e2e::PsgateRig();
        qorv::test::H264Params vp;
        // The clip lasts 4 seconds and is sent in a loop, since a test needs more material than
        // one pass gives.
        vp.duration_ms = 4000;
        g_rig->frames = qorv::test::interleave(qorv::test::h264_frames(vp), qorv::test::g711a_frames());
        g_rig->cam_opt.ssrc = 0;
        g_rig->send_opt.loop = true;
        g_rig->unitdesk.set_media("udp", 0);
        // The rig may fail before it has a psgate process, so the pointer is checked before its
        // output is read.
        ASSERT_EQ(g_rig->start(), 0) << (g_rig->psgate ? g_rig->psgate->out() : "");
        svc::config::GetConfig().JWTKeyInterface.SetAll("interface-key", "interface-key", "interface-key");
        svc::config::GetConfig().JWTKeyInterface.Expire.store(60);
    }
    void TearDown() override
    {
        // The rig goes first, while the servers started before it are still there.
        delete g_rig;
        delete g_s3;
        delete g_redis;
        delete g_db;
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Servers);

class RecorderPsgate : public RecorderFixture {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpRecorder("arc_psgate", *g_db)); }
    void TearDown() override
    {
        // The recorder stops before the cameras do. The rig itself stays up for the next test.
        RecorderFixture::TearDown();
        g_rig->stop_cameras();
    }

    // Builds the recording context for one provider: "local" writes through the fixture's disk
    // manager, and any other name goes to the S3 store. Settings and clients have to be complete
    // before the context is handed to StartWith.
    std::shared_ptr<RecorderContext> context(const std::string &provider)
    {
        auto ctx = nodeContext(*g_redis);
        ctx->settings.vosqProvider = provider;
        ctx->settings.bucket = "rec-vosq";
        ctx->timing.timeSectionCheck = std::chrono::milliseconds(200);
        ctx->timing.packageDonePoll = std::chrono::milliseconds(20);
        if (provider == "local") {
            ctx->storageClient =
                std::make_shared<archivist::storage::local::LocalClient>(m_disks.get(), archivist::storage::SystemNow,
                                                                         m_tmp->file("record"));
        } else {
            // One client serves as both storage client and object store, so the two share its
            // connection settings. The local branch leaves objectStore unset.
            auto c = archivist::storage::s3::NewVosqClient("S3RVER", "S3RVER", "http://" + g_s3->endpoint(), "us-east-1");
            ctx->storageClient = c;
            ctx->objectStore = c;
        }
        return ctx;
    }

    // Records the camera for a few seconds through psgate and checks the
    // recording; `read` gives back a stored file.
    void recordAndCheck(const std::string &provider, const std::string &link,
                        const std::function<std::string(const std::map<std::string, std::string> &, const std::string &)> &read)
    {
        // The link is captured by value because the handler is kept in m_unitdesk, which outlives
        // this call and its reference parameters. The channel in the token comes from the request,
        // with 0 if the request names none.
        m_unitdesk.liveURL = [link](const nlohmann::json &req) {
            int channel = req.value("channel_id", 0);
            return "tolm://127.0.0.1:" + std::to_string(g_rig->tolm_port) + "/live/" + psgate_e2e::kDevice +
                   "?token=" + psgate_e2e::play_token("live", channel, link);
        };
        auto ctx = context(provider);
        m_recorder = std::make_unique<Recorder>();
        ASSERT_TRUE(m_recorder->StartWith(ctx).ok());
        ASSERT_TRUE(m_recorder->Tasks().StartRecording(psgate_e2e::kDevice, "1", 0, true, {}, 30).ok());
        // The key is the device and the channel, joined with a dash, that StartRecording was
        // given. The task is kept because its counters are read after the recording has stopped.
        auto task = m_recorder->Tasks().Find(std::string(psgate_e2e::kDevice) + "-1");
        ASSERT_TRUE(task);
        // About 8 s of the camera's 25 fps video and its audio.
        ASSERT_TRUE(psgate_e2e::poll_until([&] { return task->Puller()->FramesReceived() > 400; }, 40000,
                                           g_rig->psgate.get()))
            << task->Puller()->FramesReceived() << "\n" << g_rig->psgate->out();
        m_recorder->StopRecording(psgate_e2e::kDevice, "1");
        ASSERT_TRUE(waitFor(
            [&] {
                // Both tests record the same device into the same table, so without the provider a
                // finished row of the other test could end this wait too early.
                auto r = rowsOf(*m_mysql, "select device_report_end from archivist_recording where vosq_provider = ? "
                                          "and device_id = ?",
                                {SqlArg(provider), SqlArg(psgate_e2e::kDevice)});
                return !r.empty() && r.back()["device_report_end"] == "1" && !task->Puller()->Connected();
            },
            20000));
        // The counters are read only after the wait has seen the puller disconnected, so they are
        // final and can be compared exactly with the file.
        uint64_t received = task->Puller()->FramesReceived();
        uint64_t beforeKey = task->Puller()->FramesBeforeFirstKeyFrame();
        auto rows = rowsOf(*m_mysql,
                           "select id,file_path,zuq_file_name,qdf_file_name,file_size,qdf_file_size,bucket_name,"
                           "media_password_cipher,device_report_end,vosq_provider,archivist_ip from archivist_recording "
                           "where vosq_provider = ? and device_id = ? order by id",
                           {SqlArg(provider), SqlArg(psgate_e2e::kDevice)});
        // The recording must not be split over several rows, and rows[0] is used right below.
        ASSERT_EQ(rows.size(), 1u);
        const auto &row = rows[0];
        EXPECT_EQ(row.at("archivist_ip"), "10.9.8.7");
        EXPECT_EQ(row.at("bucket_name"), "rec-vosq");
        // The caller's `read` fetches the file from wherever the provider put it, so the checks
        // from here on are the same for disk and object store.
        std::string zuq = read(row, row.at("zuq_file_name"));
        std::string qdf = read(row, row.at("qdf_file_name"));
        EXPECT_EQ(row.at("file_size"), std::to_string(zuq.size()));
        EXPECT_EQ(row.at("qdf_file_size"), std::to_string(qdf.size()));
        auto frames = readFrames(zuq, row.at("media_password_cipher") == "NULL" ? "" : row.at("media_password_cipher"));
        // Every frame psgate sent on this connection, from its first key
        // frame on.
        EXPECT_EQ(frames.size(), received - beforeKey) << received << " " << beforeKey;
        size_t video = 0, audio = 0, keys = 0;
        for (const auto &f : frames) {
            // Type 250 counts as video and also as a key frame, 251 as video only. With 25
            // pictures a second for about 8 seconds, some 200 video frames are expected, so the
            // minimum of 150 leaves a margin.
            video += f.type == 250 || f.type == 251;
            audio += f.type == 249;
            keys += f.type == 250;
        }
        EXPECT_GT(video, 150u);
        EXPECT_GT(audio, 100u);
        size_t consumed = 0;
        auto lines = archivist::storage::ParseIndexFile(qdf, &consumed);
        // Every byte of the index must belong to a parsed line. A cut-off last line would leave
        // consumed below the file's size.
        EXPECT_EQ(consumed, qdf.size());
        // ASSERT, because the loop below indexes lines once for each key frame and would run past
        // the end if there were fewer lines.
        ASSERT_EQ(lines.size(), keys);
        size_t li = 0;
        for (const auto &f : frames) {
            if (f.type != 250) continue;
            // li moves on only at key frames, so the nth line is matched with the nth key frame. A
            // key frame that starts at byte 9000 and takes 5000 bytes in all needs a line with
            // offset 9000 and size 5000.
            EXPECT_EQ(lines[li].Offset, (int64_t)f.offset);
            EXPECT_EQ(lines[li].Size, (int64_t)f.total);
            li++;
        }
        std::string path = m_tmp->file("psgate.h264");
        ASSERT_TRUE(qorv::test::write_file(path, elementaryStream(frames)));
        // The decoder's count is compared with video, which includes the key frames, and audio is
        // left out.
        EXPECT_EQ(ffprobeFrames(path), (int)video);
    }

};

}  // namespace

TEST_F(RecorderPsgate, RecordsTheCameraToLocalDisk)
{
    // For the local provider the row's file_path is a folder on this machine, so the file can be
    // read directly.
    recordAndCheck("local", "link-a1", [](const std::map<std::string, std::string> &row, const std::string &name) {
        return qorv::test::read_file(row.at("file_path") + "/" + name);
    });
}

TEST_F(RecorderPsgate, RecordsTheCameraToAnObjectStore)
{
    // A second client, separate from the recorder's, reads the result back, so the check sees what
    // the store really holds.
    std::shared_ptr<archivist::storage::s3::ObjectStoreClient> store =
        archivist::storage::s3::NewVosqClient("S3RVER", "S3RVER", "http://" + g_s3->endpoint(), "us-east-1");
    recordAndCheck("quanlo", "link-a2", [&](const std::map<std::string, std::string> &row, const std::string &name) {
        std::string key = row.at("file_path") + "/" + name;
        // 16 << 20 is 16777216 bytes, and the stored object has to fit in that.
        std::vector<uint8_t> buf(16 << 20);
        auto r = store->Download(row.at("bucket_name"), key, buf.data(), (int64_t)buf.size());
        EXPECT_TRUE(r.err.ok()) << key << " " << r.err.text();
        // A negative count is raised to 0, so a failed download gives an empty string rather than
        // an end iterator before the beginning.
        return std::string(buf.begin(), buf.begin() + std::max<int64_t>(0, r.count));
    });
}
