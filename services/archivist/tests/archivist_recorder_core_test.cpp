// The recording core with real MariaDB, Redis and RabbitMQ, a Tolm test
// server as the first-level transport and the node's local disks in a test
// folder: live recording tasks (all day and by weekly sections on a test
// clock), the recordings read back and decoded by ffprobe, the load record
// in Redis and what a node does when it cannot write it, the collector's
// election and batches, splice tasks pulled in vod mode and reported on
// RabbitMQ, and the repair of a recording that a process end cut off.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "archivist_recorder_fixture.h"
#include "archivist_recorder_test_util.h"
#include "config/service_config.h"
#include "log/log.h"
#include "mq/archivist_mq.h"
#include "service/recorder/recorder.h"
#include "service/recorder/splice_query.h"
#include "storage/local/diskmanager/disk_manager.h"
#include "storage/local/local_client.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/s3rver_server.h"
#include "storage/s3/object_store.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"

namespace fs = std::filesystem;
using namespace archivist_test;
using namespace archivist::recorder;
using archivist::storage::IFrameRecord;
using qorv::test::MediaFrame;
using svc::database::SqlArg;

namespace {

qorv::test::MariaDbServer *g_db = nullptr;
qorv::test::RedisServer *g_redis = nullptr;
qorv::test::RabbitMqServer *g_mq = nullptr;

class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_db = new qorv::test::MariaDbServer();
        ASSERT_EQ(g_db->start(), 0);
        ASSERT_EQ(createRecorderTables(*g_db), 0);
        g_redis = new qorv::test::RedisServer();
        ASSERT_EQ(g_redis->start(), 0);
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
        ASSERT_TRUE(svc::mq::SpliceTaskSender().Start(g_mq->amqp_uri()).ok());
        // Bearer tokens towards unitdesk are signed under the interface key.
        svc::config::GetConfig().JWTKeyInterface.SetAll("interface-key", "interface-key", "interface-key");
        svc::config::GetConfig().JWTKeyInterface.Expire.store(60);
    }
    void TearDown() override
    {
        svc::mq::SpliceTaskSender().Stop();
        delete g_mq;
        delete g_redis;
        delete g_db;
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Servers);

std::vector<MediaFrame> testStream(int ms = 3000)
{
    qorv::test::H264Params vp;
    vp.duration_ms = ms;
    qorv::test::G711Params ap;
    ap.duration_ms = ms;
    return qorv::test::interleave(qorv::test::h264_frames(vp), qorv::test::g711a_frames(ap));
}

// The frames a recording can hold: from the first key frame on.
size_t recordable(const std::vector<MediaFrame> &frames, size_t *video = nullptr)
{
    size_t n = 0, v = 0;
    bool seen = false;
    for (const auto &f : frames) {
        if (f.kind != qorv::test::MediaKind::G711A && f.key) seen = true;
        if (!seen) continue;
        n++;
        if (f.kind == qorv::test::MediaKind::H264) v++;
    }
    if (video) *video = v;
    return n;
}

// A local store that can be full: while `full` is set every frame write and
// flush fails as a full disk fails them ("No space left on device").  With
// `tellsRoom` its free space says so too (no room while full).  It counts
// the frame files it was asked to open, and the readers that are reading
// at once.
class FillableStore : public archivist::storage::Client {
public:
    explicit FillableStore(std::shared_ptr<archivist::storage::Client> inner) : m_inner(std::move(inner)) {}
    std::atomic<bool> full{false};
    std::atomic<bool> tellsRoom{false};
    std::optional<bool> HasRoomFor(int64_t) const override
    {
        if (!tellsRoom) return std::nullopt;
        return !full;
    }
    std::atomic<int> frameFilesOpened{0};
    // Readers: the first `gate` wait (up to `holdMs`) until `gate` readers
    // read at once, so that readers run side by side whenever they can.
    std::atomic<int> reading{0}, mostReading{0}, started{0};
    int gate = 1 << 30;
    int holdMs = 0;
    std::mutex mu;
    std::condition_variable cv;

    std::atomic<int> deletes{0};  // DeleteFiles calls that returned

    Error DeleteFiles(const std::vector<std::string> &p, const archivist::storage::Options &o) override
    {
        Error err = m_inner->DeleteFiles(p, o);
        deletes++;
        return err;
    }
    std::string GetEndpoint() const override { return m_inner->GetEndpoint(); }
    std::string GetProvider() const override { return m_inner->GetProvider(); }
    Error CalcRecordingDir(const std::string &d, const std::string &c, const std::string &t, std::string &out) override
    {
        return m_inner->CalcRecordingDir(d, c, t, out);
    }
    Error NewFileReader(const std::string &p, const archivist::storage::Options &o,
                        std::unique_ptr<archivist::storage::FileReader> &out) override;
    Error NewFileWriter(const std::string &n, const std::string &p, const archivist::storage::Options &o,
                        std::unique_ptr<archivist::storage::FileWriter> &out) override;

private:
    std::shared_ptr<archivist::storage::Client> m_inner;
};

class FillableWriter : public archivist::storage::FileWriter {
public:
    FillableWriter(std::unique_ptr<archivist::storage::FileWriter> w, FillableStore *s) : m_w(std::move(w)), m_s(s) {}
    int64_t GetCreateTimestamp() const override { return m_w->GetCreateTimestamp(); }
    std::string GetFileName() const override { return m_w->GetFileName(); }
    int64_t GetOffset() const override { return m_w->GetOffset(); }
    int64_t GetSavedSize() const override { return m_w->GetSavedSize(); }
    Error Write(const uint8_t *d, size_t n) override
    {
        if (m_s->full) return Error::New("write failed, No space left on device");
        return m_w->Write(d, n);
    }
    Error Flush() override
    {
        if (m_s->full) return Error::New("write failed, No space left on device");
        return m_w->Flush();
    }
    Error WriteDone() override { return m_w->WriteDone(); }
    void Abort() override { m_w->Abort(); }
    int64_t GetStoredSize() const override { return m_w->GetStoredSize(); }
    Error FinishSaved() override { return m_w->FinishSaved(); }
    Error Truncate(int64_t size) override { return m_w->Truncate(size); }

private:
    std::unique_ptr<archivist::storage::FileWriter> m_w;
    FillableStore *m_s;
};

class GatedReader : public archivist::storage::FileReader {
public:
    GatedReader(std::unique_ptr<archivist::storage::FileReader> r, FillableStore *s) : m_r(std::move(r)), m_s(s) {}
    void Close() override { m_r->Close(); }
    std::string GetFilePath() const override { return m_r->GetFilePath(); }
    Error GetObjectMetadata(std::map<std::string, std::string> &out) override { return m_r->GetObjectMetadata(out); }
    archivist::storage::ReadResult Read(uint8_t *buf, int64_t limit) override
    {
        {
            std::unique_lock<std::mutex> g(m_s->mu);
            int now = ++m_s->reading;
            if (now > m_s->mostReading) m_s->mostReading = now;
            m_s->cv.notify_all();
            if (++m_s->started <= m_s->gate)
                m_s->cv.wait_for(g, std::chrono::milliseconds(m_s->holdMs),
                                 [&] { return m_s->reading >= m_s->gate; });
        }
        auto r = m_r->Read(buf, limit);
        std::lock_guard<std::mutex> g(m_s->mu);
        --m_s->reading;
        return r;
    }
    archivist::storage::ReadResult ReadRange(int64_t o, int64_t n, uint8_t *buf, int64_t limit) override
    {
        return m_r->ReadRange(o, n, buf, limit);
    }

private:
    std::unique_ptr<archivist::storage::FileReader> m_r;
    FillableStore *m_s;
};

Error FillableStore::NewFileReader(const std::string &p, const archivist::storage::Options &o,
                                   std::unique_ptr<archivist::storage::FileReader> &out)
{
    std::unique_ptr<archivist::storage::FileReader> r;
    Error err = m_inner->NewFileReader(p, o, r);
    if (err.ok()) out = std::make_unique<GatedReader>(std::move(r), this);
    return err;
}

Error FillableStore::NewFileWriter(const std::string &n, const std::string &p, const archivist::storage::Options &o,
                                   std::unique_ptr<archivist::storage::FileWriter> &out)
{
    std::unique_ptr<archivist::storage::FileWriter> w;
    Error err = m_inner->NewFileWriter(n, p, o, w);
    if (err.failed()) return err;
    if (p.size() > 4 && p.compare(p.size() - 4, 4, ".zuq") == 0) {
        frameFilesOpened++;
        out = std::make_unique<FillableWriter>(std::move(w), this);
    } else {
        out = std::move(w);
    }
    return Error();
}

// The regular files below a folder.
std::vector<std::string> filesBelow(const std::string &dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path().string());
    return out;
}

class RecorderCore : public RecorderFixture {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpRecorder("arc_core", *g_db)); }

    std::shared_ptr<RecorderContext> context(bool testClock = false)
    {
        auto ctx = nodeContext(*g_redis);
        ctx->settings.recordMax = 300;
        ctx->settings.vosqProvider = "local";
        ctx->settings.bucket = "default-bucket";
        ctx->settings.buckets = {{"7days", "week-bucket"}};
        ctx->settings.deviceRecordMaxConcurrentConnections = 1;
        ctx->settings.gcInterval = 30;
        ctx->timing.timeSectionCheck = std::chrono::milliseconds(100);
        ctx->timing.timeSectionCheckSlow = std::chrono::milliseconds(400);
        ctx->timing.restartPause = std::chrono::milliseconds(50);
        ctx->timing.packageDonePoll = std::chrono::milliseconds(20);
        ctx->timing.spliceNextPause = std::chrono::milliseconds(100);
        ctx->timing.payloadInterval = std::chrono::milliseconds(200);
        ctx->timing.payloadRetry = std::chrono::milliseconds(100);
        ctx->timing.payloadGiveUp = std::chrono::milliseconds(1000);
        ctx->timing.masterRetry = std::chrono::milliseconds(100);
        if (testClock) ctx->clock = [this] { return m_clock.now(); };
        ctx->storageClient =
            std::make_shared<archivist::storage::local::LocalClient>(m_disks.get(), ctx->clock ? ctx->clock : archivist::storage::Clock(archivist::storage::SystemNow), m_tmp->file("record"));
        return ctx;
    }

    void startRecorder(std::shared_ptr<RecorderContext> ctx)
    {
        m_recorder = std::make_unique<Recorder>();
        ASSERT_TRUE(m_recorder->StartWith(ctx).ok());
    }

    // The URL answers outlive the test body (the recorder stops in
    // TearDown): they hold the port, not the server.
    static std::function<std::string(const nlohmann::json &)> liveURLOf(const qorv::test::TolmTestServer &s)
    {
        std::string url = "tolm://127.0.0.1:" + std::to_string(s.port()) + "/live/cam_1?token=tok-live";
        return [url](const nlohmann::json &) { return url; };
    }
    static std::function<std::string(const nlohmann::json &)> vodURLOf(const qorv::test::TolmTestServer &s)
    {
        std::string url = "tolm://127.0.0.1:" + std::to_string(s.port()) + "/vod/playback_1?token=tok-vod";
        return [url](const nlohmann::json &) { return url; };
    }

    std::vector<std::map<std::string, std::string>> recordings(const std::string &device,
                                                               const std::string &table = "archivist_recording")
    {
        return rowsOf(*m_mysql,
                      "select id,device_id,channel_id,bucket_name,file_path,zuq_file_name,qdf_file_name,start_time,"
                      "end_time,file_size,qdf_file_size,media_password_cipher,device_report_end,archivist_ip from " +
                          table + " where device_id = ? order by id",
                      {SqlArg(device)});
    }

    // A live task of `device` recording to a store that starts full, the
    // packagers' back-off (200 ms doubling to 800 ms) on the test clock,
    // which moves only when the test moves it.  The stream flows only while
    // the test waits on it, so that a slow machine does not use it up
    // between the steps.
    struct FullDisk {
        std::unique_ptr<qorv::test::TolmTestServer> live;
        std::shared_ptr<FillableStore> store;
        std::shared_ptr<recordingTaskWrapper> task;
        size_t perKey = 0;
        bool flowing(const std::function<bool()> &pred)
        {
            live->pause_frames(false);
            bool ok = waitFor(pred, 30000);
            live->pause_frames(true);
            return ok;
        }
        bool keyFramesLater(size_t n)
        {
            size_t from = task->Puller()->FramesReceived();
            return flowing([&] { return task->Puller()->FramesReceived() >= from + n * perKey; });
        }
    };
    void startOnFullDisk(const std::string &device, bool tellsRoom, FullDisk &d)
    {
        qorv::test::TolmTestServerOptions so;
        so.frames = testStream(120000);
        so.frame_interval_ms = 5;
        so.stream_info.audio_codec = 1;
        so.stream_info.sample_rate = 8000;
        d.live = std::make_unique<qorv::test::TolmTestServer>(so);
        ASSERT_EQ(d.live->start(), 0);
        m_unitdesk.liveURL = liveURLOf(*d.live);
        m_clock.set_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
        auto ctx = context(true);
        ctx->timing.storeRetryMin = std::chrono::milliseconds(200);
        ctx->timing.storeRetryMax = std::chrono::milliseconds(800);
        d.store = std::make_shared<FillableStore>(ctx->storageClient);
        d.store->full = true;
        d.store->tellsRoom = tellsRoom;
        ctx->storageClient = d.store;
        startRecorder(ctx);
        ASSERT_TRUE(m_recorder->Tasks().StartRecording(device, "1", 0, true, {}, 7).ok());
        d.task = m_recorder->Tasks().Find(device + "-1");
        ASSERT_TRUE(d.task);
        d.perKey = recordable(testStream(1000));
        d.live->pause_frames(true);
    }

    TestClock m_clock;
};

// A recording read back: every frame whole, one index line per key frame
// pointing at it, and the video decodes to as many pictures as were sent.
void checkRecording(const std::map<std::string, std::string> &row, size_t wantFrames, size_t wantVideo,
                    const std::string &tmp)
{
    std::string zuq = qorv::test::read_file(row.at("file_path") + "/" + row.at("zuq_file_name"));
    std::string qdf = qorv::test::read_file(row.at("file_path") + "/" + row.at("qdf_file_name"));
    ASSERT_FALSE(zuq.empty());
    EXPECT_EQ(row.at("file_size"), std::to_string(zuq.size()));
    EXPECT_EQ(row.at("qdf_file_size"), std::to_string(qdf.size()));
    EXPECT_EQ(row.at("device_report_end"), "1");
    auto frames = readFrames(zuq, row.at("media_password_cipher") == "NULL" ? "" : row.at("media_password_cipher"));
    EXPECT_EQ(frames.size(), wantFrames);
    size_t consumed = 0;
    auto lines = archivist::storage::ParseIndexFile(qdf, &consumed);
    EXPECT_EQ(consumed, qdf.size());
    size_t line = 0;
    for (const auto &f : frames) {
        if (f.type != 250) continue;
        ASSERT_LT(line, lines.size());
        EXPECT_EQ(lines[line].Offset, (int64_t)f.offset);
        EXPECT_EQ(lines[line].Size, (int64_t)f.total);
        line++;
    }
    EXPECT_EQ(line, lines.size());
    std::string es = elementaryStream(frames);
    std::string path = tmp + "/rec.h264";
    ASSERT_TRUE(qorv::test::write_file(path, es));
    EXPECT_EQ(ffprobeFrames(path), (int)wantVideo);
}

}  // namespace

TEST_F(RecorderCore, AllDayTaskRecordsEveryFrameToLocalDisk)
{
    auto frames = testStream();
    qorv::test::TolmTestServerOptions so;
    so.frames = frames;
    so.stream_info.audio_codec = 1;
    so.stream_info.sample_rate = 8000;
    so.check_token = [](const qorv::test::TolmTestHandshake &h) { return h.token == "tok-live" && h.mode == "live"; };
    qorv::test::TolmTestServer src(so);
    ASSERT_EQ(src.start(), 0);
    m_unitdesk.liveURL = liveURLOf(src);
    startRecorder(context());

    ASSERT_TRUE(m_recorder->Tasks().StartRecording("devA01", "1", 0, true, {}, 7).ok());
    EXPECT_TRUE(m_recorder->CheckOneRecordingTaskExists("devA01", "1"));
    ASSERT_TRUE(src.wait_all_frames_sent(30000));
    auto task = m_recorder->Tasks().Find("devA01-1");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->BucketName(), "week-bucket");
    ASSERT_TRUE(waitFor([&] { return task->Puller()->FramesReceived() == frames.size(); }, 20000))
        << task->Puller()->FramesReceived() << " of " << frames.size();

    // What unitdesk was asked, and the handshake the transport saw.
    auto reqs = m_unitdesk.requests(true);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0]["device_id"], "devA01");
    EXPECT_EQ(reqs[0]["channel_id"], 1);
    EXPECT_EQ(reqs[0]["protocol_type"], "TOLM");
    EXPECT_EQ(reqs[0]["network_type"], "LAN");
    EXPECT_EQ(reqs[0]["idc_id"], "idc-7");
    EXPECT_EQ(m_unitdesk.auths()[0].rfind("Bearer ", 0), 0u);
    auto hs = src.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].stream_name, "cam_1");
    EXPECT_EQ(hs[0].role, 1);
    EXPECT_NE(hs[0].public_key.find("BEGIN RSA PUBLIC KEY"), std::string::npos);

    m_recorder->StopRecording("devA01", "1");
    EXPECT_FALSE(m_recorder->CheckOneRecordingTaskExists("devA01", "1"));
    ASSERT_TRUE(src.wait_client_gone(10000));
    ASSERT_TRUE(waitFor([&] { auto r = recordings("devA01"); return r.size() == 1 && r[0]["device_report_end"] == "1"; },
                        10000));
    auto rows = recordings("devA01");
    EXPECT_EQ(rows[0]["archivist_ip"], "10.9.8.7");
    EXPECT_EQ(rows[0]["bucket_name"], "week-bucket");
    size_t video = 0;
    size_t want = recordable(frames, &video);
    checkRecording(rows[0], want, video, m_tmp->path());
}

TEST_F(RecorderCore, WeeklySectionsStartAndStopOnTheClock)
{
    auto frames = testStream(20000);
    qorv::test::TolmTestServerOptions so;
    so.frames = frames;
    so.frame_interval_ms = 5;
    so.stream_info.audio_codec = 1;
    so.stream_info.sample_rate = 8000;
    qorv::test::TolmTestServer src(so);
    ASSERT_EQ(src.start(), 0);
    m_unitdesk.liveURL = liveURLOf(src);
    // Monday 2024-03-04 10:00:00 local.
    const int64_t monday10 = 1709517600000LL;
    m_clock.set_ms(monday10 - 5000);
    startRecorder(context(true));
    TimeSection s{1, 10 * 3600, 10 * 3600 + 59};
    ASSERT_TRUE(m_recorder->Tasks().StartRecording("devW01", "2", 0, false, {s}, 30).ok());
    auto task = m_recorder->Tasks().Find("devW01-2");
    ASSERT_TRUE(task);
    auto &timer = task->Puller()->Timer();
    // Before the window: checks run, nothing connects.
    uint64_t c0 = timer.Checks();
    ASSERT_TRUE(waitFor([&] { return timer.Checks() >= c0 + 3; }, 5000));
    EXPECT_EQ(src.connection_count(), 0);
    EXPECT_FALSE(task->Puller()->Recording());
    // At the first second of the window it records.
    m_clock.set_ms(monday10);
    ASSERT_TRUE(src.wait_connected(5000));
    ASSERT_TRUE(waitFor([&] { return task->Puller()->FramesReceived() > 20; }, 10000));
    // Past the end second: the next check stops it and the recording is closed.
    m_clock.set_ms(monday10 + 60000);
    ASSERT_TRUE(src.wait_client_gone(5000));
    ASSERT_TRUE(waitFor([&] { auto r = recordings("devW01"); return r.size() == 1 && r[0]["device_report_end"] == "1"; },
                        10000));
    EXPECT_FALSE(task->Puller()->Recording());
    // Named by the first key frame's time on the test clock.
    EXPECT_EQ(recordings("devW01")[0]["zuq_file_name"], "20240304100000.zuq");
    EXPECT_EQ(recordings("devW01")[0]["bucket_name"], "default-bucket");
    // Sunday is 7, and a task without sections never records but counts.
    m_clock.set_ms(monday10 - 24 * 3600 * 1000LL);  // Sunday 10:00
    ASSERT_TRUE(m_recorder->Tasks().StartRecording("devW02", "1", 0, false, {TimeSection{0, 0, 86399}}, 30).ok());
    ASSERT_TRUE(m_recorder->Tasks().StartRecording("devW03", "1", 0, false, {}, 30).ok());
    auto t2 = m_recorder->Tasks().Find("devW02-1");
    ASSERT_TRUE(waitFor([&] { return t2->Puller()->Timer().Checks() >= 3; }, 5000));
    EXPECT_EQ(src.connection_count(), 1);
    EXPECT_EQ(m_recorder->GetPayload(), 3);
}

TEST_F(RecorderCore, UnitdeskRefusalSlowsTheChecksAndRecoveryBringsThemBack)
{
    qorv::test::TolmTestServerOptions so;
    so.frames = testStream(1000);
    qorv::test::TolmTestServer src(so);
    ASSERT_EQ(src.start(), 0);
    m_unitdesk.liveURL = liveURLOf(src);
    m_unitdesk.liveCode = 4001;
    startRecorder(context());
    ASSERT_TRUE(m_recorder->Tasks().StartRecording("devU01", "1", 0, true, {}, 30).ok());
    auto task = m_recorder->Tasks().Find("devU01-1");
    ASSERT_TRUE(waitFor([&] { return m_unitdesk.requests(true).size() >= 1; }, 5000));
    ASSERT_TRUE(waitFor([&] { return task->Puller()->Timer().CheckInterval() == std::chrono::milliseconds(400); }, 5000));
    EXPECT_EQ(src.connection_count(), 0);
    m_unitdesk.liveCode = 1000;
    ASSERT_TRUE(src.wait_connected(5000));
    EXPECT_EQ(task->Puller()->Timer().CheckInterval(), std::chrono::milliseconds(100));
    // Ids that would reach a path are refused before anything is made.
    for (const char *bad : {"../etc", "a/b", "", "x*"})
        EXPECT_TRUE(m_recorder->Tasks().StartRecording(bad, "1", 0, true, {}, 30).failed()) << bad;
    EXPECT_TRUE(m_recorder->Tasks().StartRecording("devU02", "1/..", 0, true, {}, 30).failed());
    EXPECT_EQ(m_recorder->GetPayload(), 1);
}

TEST_F(RecorderCore, LoadRecordInRedisAndANodeThatCannotWriteIt)
{
    auto frames = testStream(40000);
    qorv::test::TolmTestServerOptions so;
    so.frames = frames;
    so.frame_interval_ms = 10;
    qorv::test::TolmTestServer src(so);
    ASSERT_EQ(src.start(), 0);
    m_unitdesk.liveURL = liveURLOf(src);
    startRecorder(context());
    std::string key = m_recorder->RegisterKeyName();
    ASSERT_EQ(key.rfind("PAAS:ARCHIVIST:RECORDER:203.0.113.7-", 0), 0u) << key;
    EXPECT_EQ(key.size(), std::string("PAAS:ARCHIVIST:RECORDER:203.0.113.7-").size() + 17);
    ASSERT_TRUE(waitFor([&] { return !g_redis->get(key).empty(); }, 5000));
    auto j = nlohmann::ordered_json::parse(g_redis->get(key));
    EXPECT_EQ(j.dump(), "{\"internal_addr\":\"10.9.8.7\",\"internal_port\":8090,\"external_addr\":\"203.0.113.7\","
                        "\"external_port\":8090,\"idc_id\":\"idc-7\",\"payload\":0,\"max\":300}");
    EXPECT_GT(g_redis->ttl(key), 50);

    ASSERT_TRUE(m_recorder->Tasks().StartRecording("devL01", "1", 0, true, {}, 30).ok());
    ASSERT_TRUE(waitFor([&] { return nlohmann::json::parse(g_redis->get(key))["payload"] == 1; }, 5000));
    auto task = m_recorder->Tasks().Find("devL01-1");
    ASSERT_TRUE(waitFor([&] { return task->Puller()->FramesReceived() > 10; }, 10000));

    // Redis stops answering: past the give-up time the node takes no new
    // task, and the running one keeps recording.
    g_redis->suspend();
    ASSERT_TRUE(waitFor([&] { return !m_recorder->Tasks().Accepting(); }, 20000));
    EXPECT_TRUE(m_recorder->Tasks().StartRecording("devL02", "1", 0, true, {}, 30).failed());
    uint64_t before = task->Puller()->FramesReceived();
    ASSERT_TRUE(waitFor([&] { return task->Puller()->FramesReceived() > before + 20; }, 10000));
    EXPECT_TRUE(task->Puller()->Recording());
    g_redis->resume();
    ASSERT_TRUE(waitFor([&] { return m_recorder->Tasks().Accepting(); }, 20000));
    EXPECT_TRUE(m_recorder->Tasks().StartRecording("devL02", "1", 0, true, {}, 30).ok());
    EXPECT_EQ(m_recorder->GetPayload(), 2);
}

TEST_F(RecorderCore, CollectorElectsOneMasterAndDeletesExpiredRowsInBatches)
{
    // 1234 expired rows, one frozen, one not yet expired, and alarm-mix rows.
    std::string sql = "insert into archivist_recording (device_id,channel_id,record_type,vosq_provider,file_path,"
                      "zuq_file_name,qdf_file_name,start_time,end_time,expire_time,frozen) values ";
    for (int i = 0; i < 1234; i++)
        sql += std::string(i ? "," : "") + "('gcdev','1','normal','local','/x','a.zuq','a.qdf','2020-01-01 00:00:00',"
                                           "'2020-01-01 00:10:00','2020-01-02 00:00:00',0)";
    sql += ",('gcdev','1','normal','local','/x','f.zuq','f.qdf','2020-01-01 00:00:00','2020-01-01 00:10:00',"
           "'2020-01-02 00:00:00',1)";
    sql += ",('gcdev','1','normal','local','/x','n.zuq','n.qdf','2020-01-01 00:00:00','2020-01-01 00:10:00',"
           "'2099-01-02 00:00:00',0)";
    ASSERT_EQ(g_db->sql(sql), 0);
    ASSERT_EQ(g_db->sql("insert into archivist_alarm_mix (start_time,expire_time) values "
                        "('2020-01-01 00:00:00','2020-01-02 00:00:00'),('2020-01-01 00:00:00','2099-01-02 00:00:00')"),
              0);
    auto ctxA = context();
    ctxA->settings.configurationCenter = "apollo";
    gc::garbageCollector a(ctxA);
    a.Start();
    ASSERT_TRUE(waitFor([&] { return a.IsMaster() && a.Passes() >= 1; }, 10000));
    EXPECT_EQ(g_redis->get(gc::kMasterLockKey), a.MasterValue());
    EXPECT_EQ(a.MasterValue().rfind("10.9.8.7-", 0), 0u);
    auto left = rowsOf(*m_mysql, "select zuq_file_name from archivist_recording where device_id = 'gcdev' order by id");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]["zuq_file_name"], "f.zuq");
    EXPECT_EQ(left[1]["zuq_file_name"], "n.zuq");
    // Not "local": alarm-mix rows stay.
    EXPECT_EQ(rowsOf(*m_mysql, "select id from archivist_alarm_mix").size(), 2u);

    // A second node competes while the first holds the lock.
    auto ctxB = context();
    ctxB->settings.lanAddr = "10.9.8.8";
    ctxB->settings.configurationCenter = "local";
    gc::garbageCollector b(ctxB);
    b.Start();
    ASSERT_TRUE(waitFor([&] { return b.Attempts() >= 3; }, 10000));
    EXPECT_FALSE(b.IsMaster());
    a.Stop();  // releases the lock
    ASSERT_TRUE(waitFor([&] { return b.IsMaster() && b.Passes() >= 1; }, 10000));
    EXPECT_EQ(rowsOf(*m_mysql, "select id from archivist_alarm_mix").size(), 1u);
    b.Stop();
}

TEST_F(RecorderCore, SpliceTaskPullsSpansInVodModeAndReportsOnRabbitMQ)
{
    qorv::test::AmqpTestClient amqp;
    ASSERT_TRUE(amqp.open(*g_mq));
    ASSERT_TRUE(amqp.exchange("paas.archivist.exchange", "topic"));
    ASSERT_TRUE(amqp.queue("splice-test", "paas.archivist.exchange", "splice.recording"));

    auto frames = testStream(3000);
    qorv::test::TolmTestServerOptions so;
    so.frames = frames;
    so.stream_info.audio_codec = 1;
    so.stream_info.sample_rate = 8000;
    qorv::test::TolmTestServer src(so);
    ASSERT_EQ(src.start(), 0);
    // A device plays a span back and ends it: the transport closes once the
    // span's frames are out.
    struct Closer {
        std::atomic<bool> stop{false};
        std::thread t;
        ~Closer()
        {
            stop = true;
            if (t.joinable()) t.join();
        }
    } closer;
    closer.t = std::thread([&] {
        while (!closer.stop) {
            int c = src.connection_count();
            if (c > 0 && src.frames_sent() >= (size_t)c * frames.size() && src.client_connected()) src.close_client();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    m_unitdesk.playbackURL = vodURLOf(src);
    startRecorder(context());
    // The restart message of this node's start.
    auto restart = amqp.get("splice-test", std::chrono::milliseconds(10000));
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->routing_key, "splice.recording");
    auto rj = nlohmann::json::parse(restart->body);
    EXPECT_EQ(rj["message_type"], "splice_recording");
    EXPECT_EQ(rj["data"]["archivist_restarted"], true);
    EXPECT_EQ(rj["data"]["task_id"], "");
    EXPECT_EQ(rj["data"]["archivist_ip"], "10.9.8.7");

    archivist::api::SpliceTaskParams p;
    p.TaskName = "two spans";
    p.StorageDays = 0;
    // Spans as long as the device's recordings (3 s).
    p.RecordList.push_back({"devS01", 1, "20240305080000", "20240305080003"});
    p.RecordList.push_back({"devS01", 2, "20240305081000", "20240305081003"});
    std::string id;
    int64_t status = 0;
    ASSERT_TRUE(m_recorder->SpliceDeviceRecordStart(p, id, status).ok());
    EXPECT_EQ(status, 2);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto msg = amqp.get("splice-test", std::chrono::milliseconds(60000));
    ASSERT_TRUE(msg);
    auto mj = nlohmann::json::parse(msg->body);
    EXPECT_EQ(mj["data"]["task_id"], id);
    EXPECT_EQ(mj["data"]["task_status"], 3) << msg->body;
    EXPECT_EQ(mj["data"]["task_status_desc"], "success");
    EXPECT_EQ(mj["data"]["archivist_restarted"], false);

    auto task = rowsOf(*m_mysql, "select task_status,task_content,archivist_ip from archivist_splice_task where task_id = ?",
                       {SqlArg(id)});
    ASSERT_EQ(task.size(), 1u);
    EXPECT_EQ(task[0]["task_status"], "3");
    EXPECT_EQ(nlohmann::json::parse(task[0]["task_content"])["storage_days"], 3650);
    auto recs = rowsOf(*m_mysql,
                       "select splice_task_index,zuq_file_name,file_path,duration,splice_start_time_ms,splice_start_time,"
                       "record_type,bucket_name from archivist_splice_recording where splice_task_id = ? order by splice_task_index",
                       {SqlArg(id)});
    ASSERT_EQ(recs.size(), 2u);
    // Each span is stamped with its own start and laid on the time line.
    EXPECT_EQ(recs[0]["zuq_file_name"], "20240305080000.zuq");
    EXPECT_EQ(recs[1]["zuq_file_name"], "20240305081000.zuq");
    EXPECT_EQ(recs[0]["record_type"], "splice");
    EXPECT_EQ(recs[0]["bucket_name"], "default-bucket");
    EXPECT_NE(recs[0]["file_path"].find(id + "/1/devS01"), std::string::npos) << recs[0]["file_path"];
    int64_t d0 = std::stoll(recs[0]["duration"]);
    EXPECT_GT(d0, 2000);
    EXPECT_EQ(recs[0]["splice_start_time_ms"], "946656000000");
    EXPECT_EQ(recs[0]["splice_start_time"], "2000-01-01 00:00:00");
    EXPECT_EQ(std::stoll(recs[1]["splice_start_time_ms"]), 946656000000LL + d0 + 40);
    EXPECT_TRUE(m_recorder->Splices().WaitIdle(std::chrono::milliseconds(5000)));
    EXPECT_EQ(m_recorder->GetPayload(), 0);

    // A span the device cannot play fails the task with the device's name.
    m_unitdesk.playbackURL = [](const nlohmann::json &) { return std::string("tolm://bad"); };
    archivist::api::SpliceTaskParams bad;
    bad.TaskName = "bad";
    bad.RecordList.push_back({"devS02", 1, "20240305080000", "20240305080100"});
    ASSERT_TRUE(m_recorder->SpliceDeviceRecordStart(bad, id, status).ok());
    msg = amqp.get("splice-test", std::chrono::milliseconds(20000));
    ASSERT_TRUE(msg);
    mj = nlohmann::json::parse(msg->body);
    EXPECT_EQ(mj["data"]["task_status"], 4);
    EXPECT_EQ(mj["data"]["task_status_desc"], "error: device devS02, start error");
    archivist::api::SpliceTaskParams none;
    EXPECT_EQ(m_recorder->SpliceDeviceRecordStart(none, id, status).text(), "no record");
}

TEST_F(RecorderCore, RepairClosesARecordingCutOffByAProcessEnd)
{
    // A recording as a killed process leaves it: frames up to a cut inside
    // the last frame, an index whose last line is half written, the row
    // still open.
    auto frames = testStream(4000);
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = 1;
    info.sample_rate = 8000;
    std::string dir = m_tmp->file("record/SN1/normal/20240305/devR01/1");
    fs::create_directories(dir);
    std::string zuq, qdf;
    std::vector<IFrameRecord> keys;
    std::vector<size_t> lineEnds;
    const int64_t base = 1709597700000LL;
    for (const auto &f : frames) {
        auto z = qorv::test::make_zuq_frame(f, info);
        if (f.key && f.kind == qorv::test::MediaKind::H264) {
            IFrameRecord r{(int64_t)z.size(), (int64_t)zuq.size(), (uint64_t)(base + f.timestamp_ms),
                           base + (int64_t)f.timestamp_ms};
            keys.push_back(r);
            qdf += archivist::storage::FormatIndexLine(r) + "\n";
            lineEnds.push_back(qdf.size());
        }
        zuq.append(z.begin(), z.end());
    }
    ASSERT_GE(keys.size(), 3u);
    zuq.resize(zuq.size() - 100);
    qdf += "{\"size\":12,\"off";
    ASSERT_TRUE(qorv::test::write_file(dir + "/20240305081500.zuq", zuq));
    ASSERT_TRUE(qorv::test::write_file(dir + "/20240305081500.qdf", qdf));
    ASSERT_TRUE(m_mysql->Exec("insert into archivist_recording (device_id,channel_id,record_type,vosq_provider,file_path,"
                              "zuq_file_name,qdf_file_name,start_time,end_time,expire_time,archivist_ip,add_time,"
                              "update_time) values ('devR01','1','normal','local',?,'20240305081500.zuq',"
                              "'20240305081500.qdf','2024-03-05 08:15:00','1900-01-01 00:00:00','2099-12-31 23:59:59',"
                              "'10.9.8.7',now() - interval 2 hour,now() - interval 1 hour)",
                              {SqlArg(dir)})
                    .ok());
    // The next start of the node repairs it.
    startRecorder(context());
    auto rows = recordings("devR01");
    ASSERT_EQ(rows.size(), 1u);
    const IFrameRecord &last = keys[keys.size() - 2];  // the last line known whole
    EXPECT_EQ(rows[0]["file_size"], std::to_string(last.Offset + last.Size));
    EXPECT_EQ(rows[0]["qdf_file_size"], std::to_string(lineEnds[keys.size() - 2]));
    int64_t endMs = 1709597700000LL + (int64_t)(last.FrameTimestamp - keys[0].FrameTimestamp);
    EXPECT_EQ(rows[0]["end_time"], LocalDateTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(endMs))));
    EXPECT_EQ(rows[0]["device_report_end"], "2");
    // It plays up to that key frame: whole frames, and ffprobe decodes each
    // picture before it.
    auto got = readFrames(zuq, "", std::stoll(rows[0]["file_size"]));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().type, 250u);
    EXPECT_EQ(got.back().offset + got.back().total, (size_t)(last.Offset + last.Size));
    size_t video = 0;
    for (const auto &f : got) video += f.type == 250 || f.type == 251;
    std::string path = m_tmp->file("repaired.h264");
    ASSERT_TRUE(qorv::test::write_file(path, elementaryStream(got)));
    EXPECT_EQ(ffprobeFrames(path), (int)video);
}

TEST_F(RecorderCore, ShutdownFinishesRecordingsAndLeavesSpliceTasksForTheRestart)
{
    qorv::test::TolmTestServerOptions so;
    so.frames = testStream(60000);
    so.frame_interval_ms = 10;
    so.stream_info.audio_codec = 1;
    so.stream_info.sample_rate = 8000;
    qorv::test::TolmTestServer vod(so), live(so);
    ASSERT_EQ(vod.start(), 0);
    ASSERT_EQ(live.start(), 0);
    m_unitdesk.playbackURL = vodURLOf(vod);
    m_unitdesk.liveURL = liveURLOf(live);
    startRecorder(context());
    ASSERT_TRUE(m_recorder->Tasks().StartRecording("devX01", "1", 0, true, {}, 30).ok());
    archivist::api::SpliceTaskParams p;
    p.TaskName = "long";
    p.RecordList.push_back({"devX02", 1, "20240305080000", "20240305081000"});
    std::string id;
    int64_t status = 0;
    ASSERT_TRUE(m_recorder->SpliceDeviceRecordStart(p, id, status).ok());
    ASSERT_TRUE(vod.wait_until([&] { return vod.frames_sent() > 100; }, 20000));
    ASSERT_TRUE(live.wait_until([&] { return live.frames_sent() > 100; }, 20000));

    m_recorder->Stop();
    // Both pulls ended and both recordings are closed.
    EXPECT_TRUE(vod.wait_client_gone(5000));
    EXPECT_TRUE(live.wait_client_gone(5000));
    auto liveRows = recordings("devX01");
    ASSERT_EQ(liveRows.size(), 1u);
    EXPECT_EQ(liveRows[0]["device_report_end"], "1");
    auto spliceRows = recordings("devX02", "archivist_splice_recording");
    ASSERT_EQ(spliceRows.size(), 1u);
    EXPECT_EQ(spliceRows[0]["device_report_end"], "1");
    EXPECT_NE(spliceRows[0]["file_size"], "0");
    // The task is left in progress; the next start reports it cut off.
    auto task = rowsOf(*m_mysql, "select task_status from archivist_splice_task where task_id = ?", {SqlArg(id)});
    ASSERT_EQ(task.size(), 1u);
    EXPECT_EQ(task[0]["task_status"], "2");
    m_recorder.reset();
    startRecorder(context());
    task = rowsOf(*m_mysql, "select task_status,task_status_desc from archivist_splice_task where task_id = ?",
                  {SqlArg(id)});
    EXPECT_EQ(task[0]["task_status"], "4");
    EXPECT_EQ(task[0]["task_status_desc"], "error: service restarted");
}

TEST_F(RecorderCore, UploadedAlarmRecordingsAreWatchedAndRepairedWhenDue)
{
    // A device-uploaded alarm recording on this node's disk whose end was
    // never reported.
    std::string dir = m_tmp->file("record/SN1/alarm/20240305/devAl1/1");
    fs::create_directories(dir);
    auto line = [](int64_t size, int64_t off, uint64_t ts) {
        return archivist::storage::FormatIndexLine(IFrameRecord{size, off, ts, 0}) + "\n";
    };
    std::string qdf = line(100, 0, 1000) + line(200, 100, 4000) + line(300, 300, 9000);
    ASSERT_TRUE(qorv::test::write_file(dir + "/a.qdf", qdf));
    ASSERT_TRUE(qorv::test::write_file(dir + "/a.zuq", std::string(600, 'z')));
    auto insert = [&](const std::string &device) {
        svc::database::SqlResult res;
        EXPECT_TRUE(m_mysql->Exec("insert into archivist_recording (device_id,channel_id,record_type,vosq_provider,"
                                  "file_path,zuq_file_name,qdf_file_name,start_time,end_time,expire_time,update_time) "
                                  "values (?,'1','alarm','local',?,'a.zuq','a.qdf','2024-03-05 08:00:00',"
                                  "'1900-01-01 00:00:00','2099-12-31 23:59:59',now() - interval 1 hour)",
                                  {SqlArg(device), SqlArg(dir)}, &res)
                        .ok());
        return std::to_string(res.LastInsertId);
    };
    std::string id = insert("devAl1");
    std::string other = insert("devAl2");
    m_clock.set_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
    startRecorder(context(true));
    auto &u = m_recorder->Unfinished();
    u.StartChecking("devAl1", "1", id);
    u.StartChecking("devAl2", "1", other);
    u.StopChecking("devAl2", "1", other);  // its end came: no repair
    EXPECT_EQ(u.Watched(), 1u);
    m_clock.set_ms(m_clock.ms() + 2399 * 1000LL);
    EXPECT_EQ(u.checkDue(), 0u);
    EXPECT_EQ(u.Watched(), 1u);
    m_clock.set_ms(m_clock.ms() + 1000);
    EXPECT_EQ(u.checkDue(), 1u);
    EXPECT_EQ(u.Watched(), 0u);
    auto rows = rowsOf(*m_mysql, "select id,end_time,file_size,qdf_file_size,device_report_end from "
                                 "archivist_recording where device_id in ('devAl1','devAl2') order by id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["end_time"], "2024-03-05 08:00:03");
    EXPECT_EQ(rows[0]["file_size"], "300");
    EXPECT_EQ(rows[0]["qdf_file_size"], std::to_string(qdf.find('\n', qdf.find('\n') + 1) + 1));
    // Added just now: repaired, but not closed before 40 minutes.
    EXPECT_EQ(rows[0]["device_report_end"], "0");
    EXPECT_EQ(rows[1]["end_time"], "1900-01-01 00:00:00");

    // Before a query: the channel's latest unfinished alarm recording of the
    // last hour; a row stamped less than 2 s ago is another repair's.
    m_clock.set_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
    EXPECT_TRUE(m_recorder->CheckAndUpdateUnfinishedRecoringEndTime("devAl2", "1").ok());
    rows = rowsOf(*m_mysql, "select end_time from archivist_recording where id = ?", {SqlArg(other)});
    EXPECT_EQ(rows[0]["end_time"], "2024-03-05 08:00:03");
    std::vector<unfinishedRecordingInfo> list;
    ASSERT_TRUE(u.CheckAndUpdateUnfinishedRecoringEndTime("devAl2", "1", std::nullopt, std::nullopt, list).ok());
    EXPECT_TRUE(list.empty());
}

TEST_F(RecorderCore, RefusedHandshakeEndsTheConnectionAndTheNextCheckTriesAgain)
{
    qorv::test::TolmTestServerOptions so;
    so.frames = testStream(1000);
    so.check_token = [](const qorv::test::TolmTestHandshake &) { return false; };
    qorv::test::TolmTestServer src(so);
    ASSERT_EQ(src.start(), 0);
    m_unitdesk.liveURL = liveURLOf(src);
    startRecorder(context());
    ASSERT_TRUE(m_recorder->Tasks().StartRecording("devH01", "1", 0, true, {}, 30).ok());
    auto task = m_recorder->Tasks().Find("devH01-1");
    // Each refusal ends the connection at once (not after the read time-out)
    // and the next check asks unitdesk for a fresh URL.
    ASSERT_TRUE(src.wait_until([&] { return src.connection_count() >= 3; }, 10000)) << src.connection_count();
    EXPECT_GE(m_unitdesk.requests(true).size(), 3u);
    EXPECT_EQ(task->Puller()->FramesReceived(), 0u);
    EXPECT_TRUE(recordings("devH01").empty());
}

// A frame the packager refuses is dropped and the pull goes on, for the
// live and the playback puller alike: an audio block too long to encrypt in
// a stream the packager encrypts itself, and a device-encrypted key frame
// whose media password comes after it (its group goes with it; the
// recording starts at the next key frame).  One connection carries the
// whole stream, the recording holds every other frame, and the refusals
// take a bounded number of log lines.
TEST_F(RecorderCore, RefusedFramesAreDroppedAndThePullGoesOn)
{
    struct RefusalLines {
        std::mutex mu;
        size_t n = 0;
        int id = 0;
        RefusalLines()
        {
            id = svc::log::AddObserver([this](int, const std::string &line) {
                if (line.find("refused and dropped") == std::string::npos) return;
                std::lock_guard<std::mutex> l(mu);
                n++;
            });
        }
        ~RefusalLines() { svc::log::RemoveObserver(id); }
        size_t count()
        {
            std::lock_guard<std::mutex> l(mu);
            return n;
        }
    };
    // Every fourth audio block after the first key frame too long to encrypt.
    auto withBigAudio = [](std::vector<MediaFrame> frames, size_t &big) {
        big = 0;
        bool seen = false;
        size_t audio = 0;
        for (auto &f : frames) {
            if (f.kind == qorv::test::MediaKind::H264 && f.key) seen = true;
            if (!seen || f.kind != qorv::test::MediaKind::G711A) continue;
            if (audio++ % 4 == 0) {
                f.data.assign(3000, 0xd5);
                big++;
            }
        }
        return frames;
    };
    auto recordableWithout = [](const std::vector<MediaFrame> &frames, size_t fromKey, size_t &video) {
        size_t n = 0, keys = 0;
        video = 0;
        bool on = false;
        for (const auto &f : frames) {
            if (f.kind == qorv::test::MediaKind::H264 && f.key && ++keys > fromKey) on = true;
            if (!on || (f.kind == qorv::test::MediaKind::G711A && f.data.size() > 2048)) continue;
            n++;
            if (f.kind == qorv::test::MediaKind::H264) video++;
        }
        return n;
    };
    startRecorder(context());

    struct Case {
        const char *name;
        bool bigAudio;
        bool latePassword;
        bool splice;
    } cases[] = {
        {"live, audio too long to encrypt", true, false, false},
        {"live, password after the first key frame", false, true, false},
        {"playback, audio too long to encrypt", true, false, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string device = "devRF" + std::to_string(++n);
        size_t big = 0;
        std::vector<MediaFrame> frames = testStream(3000);
        if (c.bigAudio) frames = withBigAudio(frames, big);
        qorv::test::TolmTestServerOptions so;
        so.frames = frames;
        so.stream_info.audio_codec = 1;
        so.stream_info.sample_rate = 8000;
        if (c.latePassword) {
            so.send_media_password = true;
            so.cipher = qorv::test::test_cipher();
            size_t firstKey = 0;
            while (!(frames[firstKey].kind == qorv::test::MediaKind::H264 && frames[firstKey].key)) firstKey++;
            so.password_after_frames = (int)firstKey + 3;
        }
        qorv::test::TolmTestServer src(so);
        ASSERT_EQ(src.start(), 0);
        RefusalLines lines;
        std::string table = c.splice ? "archivist_splice_recording" : "archivist_recording";
        std::string taskID;
        if (c.splice) {
            // The transport ends the span once its frames are out.
            std::atomic<bool> stop{false};
            std::thread closer([&] {
                while (!stop) {
                    if (src.all_frames_sent() && src.client_connected()) src.close_client();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
            m_unitdesk.playbackURL = vodURLOf(src);
            archivist::api::SpliceTaskParams p;
            p.TaskName = device;
            p.RecordList.push_back({device, 1, "20240305090000", "20240305090003"});
            int64_t status = 0;
            ASSERT_TRUE(m_recorder->SpliceDeviceRecordStart(p, taskID, status).ok());
            bool ended = waitFor([&] {
                auto t = rowsOf(*m_mysql, "select task_status from archivist_splice_task where task_id = ?", {SqlArg(taskID)});
                return t.size() == 1 && t[0]["task_status"] != "2";
            }, 30000);
            stop = true;
            closer.join();
            ASSERT_TRUE(ended);
            auto t = rowsOf(*m_mysql, "select task_status,task_status_desc from archivist_splice_task where task_id = ?",
                            {SqlArg(taskID)});
            EXPECT_EQ(t[0]["task_status"], "3") << t[0]["task_status_desc"];
        } else {
            m_unitdesk.liveURL = liveURLOf(src);
            ASSERT_TRUE(m_recorder->Tasks().StartRecording(device, "1", 0, true, {}, 30).ok());
            auto task = m_recorder->Tasks().Find(device + "-1");
            ASSERT_TRUE(task);
            ASSERT_TRUE(src.wait_all_frames_sent(30000));
            ASSERT_TRUE(waitFor([&] { return task->Puller()->FramesReceived() >= frames.size(); }, 20000))
                << task->Puller()->FramesReceived() << " of " << frames.size();
            if (c.bigAudio) EXPECT_EQ(task->Puller()->FramesRefused(), big);
            else EXPECT_GT(task->Puller()->FramesRefused(), 0u);
            m_recorder->StopRecording(device, "1");
            ASSERT_TRUE(src.wait_client_gone(10000));
        }
        // One connection carried the whole stream.
        EXPECT_EQ(src.connection_count(), 1);
        ASSERT_TRUE(waitFor([&] { auto r = recordings(device, table); return r.size() == 1 && r[0]["device_report_end"] == "1"; },
                            10000));
        auto rows = recordings(device, table);
        size_t video = 0;
        size_t want = recordableWithout(frames, c.latePassword ? 1 : 0, video);
        checkRecording(rows[0], want, video, m_tmp->path());
        // The first refusal at once, then at most one line each 10 s (the
        // stream lasts 3 s) and one at the end of the connection.
        EXPECT_GE(lines.count(), 1u);
        EXPECT_LE(lines.count(), 3u);
    }
}

namespace {

// The device closes a span's pull once its frames are out (any number of
// servers, each its own device).
class SpanCloser {
public:
    explicit SpanCloser(std::vector<qorv::test::TolmTestServer *> servers) : m_servers(std::move(servers))
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                for (auto *s : m_servers)
                    if (s->all_frames_sent() && s->client_connected()) s->close_client();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~SpanCloser()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::vector<qorv::test::TolmTestServer *> m_servers;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

// A pull counts as done only when it brought its span, and each recording
// of a span stores its own duration: a pull that ends 7 s into a 10 s span
// fails the task; a span that a password message split into two
// recordings gets each recording's own length, laid once on the time line.
TEST_F(RecorderCore, SplicePullsMustBringTheirSpanAndRecordingsKeepTheirOwnDurations)
{
    startRecorder(context());
    auto waitEnd = [&](const std::string &id) {
        std::map<std::string, std::string> row;
        EXPECT_TRUE(waitFor([&] {
            auto t = rowsOf(*m_mysql, "select task_status,task_status_desc from archivist_splice_task where task_id = ?",
                            {SqlArg(id)});
            if (t.size() == 1 && t[0]["task_status"] != "2") row = t[0];
            return !row.empty();
        }, 30000));
        return row;
    };
    auto videoTimes = [](const std::vector<MediaFrame> &frames) {
        std::vector<std::pair<size_t, int64_t>> v;  // index, time (key frames marked by index in keys)
        for (size_t i = 0; i < frames.size(); i++)
            if (frames[i].kind == qorv::test::MediaKind::H264) v.push_back({i, (int64_t)frames[i].timestamp_ms});
        return v;
    };
    {
        SCOPED_TRACE("a pull that ends before its span");
        qorv::test::TolmTestServerOptions so;
        so.frames = testStream(3000);
        so.stream_info.audio_codec = 1;
        so.stream_info.sample_rate = 8000;
        qorv::test::TolmTestServer src(so);
        ASSERT_EQ(src.start(), 0);
        SpanCloser closer({&src});
        m_unitdesk.playbackURL = vodURLOf(src);
        archivist::api::SpliceTaskParams p;
        p.TaskName = "short";
        p.RecordList.push_back({"devSS1", 1, "20240305080000", "20240305080010"});
        std::string id;
        int64_t status = 0;
        ASSERT_TRUE(m_recorder->SpliceDeviceRecordStart(p, id, status).ok());
        auto row = waitEnd(id);
        EXPECT_EQ(row["task_status"], "4");
        EXPECT_EQ(row["task_status_desc"].rfind("error: device devSS1, unfinished", 0), 0u) << row["task_status_desc"];
    }
    {
        SCOPED_TRACE("a span of two recordings");
        auto frames = testStream(3000);
        qorv::test::TolmTestServerOptions so;
        so.frames = frames;
        so.stream_info.audio_codec = 1;
        so.stream_info.sample_rate = 8000;
        qorv::test::TolmTestServer src(so);
        const size_t cut = frames.size() / 2;
        src.set_frame_budget(cut);
        ASSERT_EQ(src.start(), 0);
        SpanCloser closer({&src});
        m_unitdesk.playbackURL = vodURLOf(src);
        archivist::api::SpliceTaskParams p;
        p.TaskName = "split";
        p.RecordList.push_back({"devSS2", 1, "20240305090000", "20240305090003"});
        std::string id;
        int64_t status = 0;
        ASSERT_TRUE(m_recorder->SpliceDeviceRecordStart(p, id, status).ok());
        // Half way an empty password message: the recording so far ends and
        // the next key frame starts one the packager encrypts itself.
        ASSERT_TRUE(src.wait_until([&] { return src.frames_sent() >= cut; }, 20000));
        src.send_raw({0x01, 0x03, 0, 0, 0, 0});
        src.set_frame_budget(SIZE_MAX);
        auto row = waitEnd(id);
        EXPECT_EQ(row["task_status"], "3") << row["task_status_desc"];
        auto recs = rowsOf(*m_mysql,
                           "select id,duration,splice_start_time_ms,file_path,zuq_file_name from archivist_splice_recording "
                           "where splice_task_id = ? order by id",
                           {SqlArg(id)});
        ASSERT_EQ(recs.size(), 2u);
        // Each recording's duration is that of the frames it holds: from
        // its first key frame to its last video frame.
        std::vector<int64_t> held;
        for (const auto &r : recs) {
            auto stored = readFrames(qorv::test::read_file(r.at("file_path") + "/" + r.at("zuq_file_name")), "");
            int64_t a = -1, b = -1;
            for (const auto &f : stored) {
                if (f.type != 250 && f.type != 251) continue;
                if (a < 0) a = (int64_t)f.timestamp;
                b = (int64_t)f.timestamp;
            }
            ASSERT_GE(a, 0);
            held.push_back(b - a);
        }
        const int64_t d1 = held[0], d2 = held[1];
        EXPECT_EQ(recs[0]["duration"], std::to_string(d1));
        EXPECT_EQ(recs[1]["duration"], std::to_string(d2));
        EXPECT_EQ(recs[0]["splice_start_time_ms"], "946656000000");
        EXPECT_EQ(recs[1]["splice_start_time_ms"], std::to_string(946656000000LL + d1 + 40));
        auto video = videoTimes(frames);
        int64_t firstKey = -1, last = video.back().second;
        for (const auto &v : video)
            if (frames[v.first].key) {
                firstKey = v.second;
                break;
            }
        // Together no longer than the pull.
        EXPECT_LT(d1 + d2, last - firstKey);
    }
}

// Deleting a running task stops it first: its pulls end, a slot still
// waiting for a permit gives up its wait, and it reports nothing more.  A
// node runs at most its cap of pulls at once; the others wait their turn
// and run when permits come back.
TEST_F(RecorderCore, SpliceDeletionStopsTheTaskAndTheNodeCapsItsPulls)
{
    auto ctx = context();
    ctx->settings.spliceMaxConcurrentPulls = 2;
    startRecorder(ctx);
    qorv::test::TolmTestServerOptions so;
    so.frames = testStream(3000);
    so.stream_info.audio_codec = 1;
    so.stream_info.sample_rate = 8000;
    so.coalesce_after_answer = false;
    std::vector<std::unique_ptr<qorv::test::TolmTestServer>> servers;
    std::map<std::string, std::string> urls;
    for (int i = 0; i < 3; i++) {
        servers.push_back(std::make_unique<qorv::test::TolmTestServer>(so));
        servers.back()->pause_frames(true);
        ASSERT_EQ(servers.back()->start(), 0);
        urls["devCap" + std::to_string(i)] =
            "tolm://127.0.0.1:" + std::to_string(servers.back()->port()) + "/vod/playback_1?token=tok-vod";
    }
    m_unitdesk.playbackURL = [urls](const nlohmann::json &req) {
        auto it = urls.find(req.value("device_id", ""));
        return it == urls.end() ? std::string() : it->second;
    };
    auto connected = [&] {
        int n = 0;
        for (auto &s : servers) n += s->client_connected();
        return n;
    };
    auto task = [&](const std::string &name) {
        archivist::api::SpliceTaskParams p;
        p.TaskName = name;
        for (int i = 0; i < 3; i++) p.RecordList.push_back({"devCap" + std::to_string(i), 1, "20240305100000", "20240305100003"});
        std::string id;
        int64_t status = 0;
        EXPECT_TRUE(m_recorder->SpliceDeviceRecordStart(p, id, status).ok());
        return id;
    };
    auto &limiter = *m_recorder->Splices().Limiter();

    // Three pulls, two permits: two run, the third waits.
    std::string first = task("capped");
    ASSERT_TRUE(waitFor([&] { return connected() == 2 && limiter.Waiting() == 1; }, 20000))
        << connected() << " connected, " << limiter.Waiting() << " waiting";
    EXPECT_EQ(limiter.InUse(), 2);
    // Its deletion stops it: both pulls end, the wait is given up, and the
    // task writes no status of its own.
    ASSERT_TRUE(m_recorder->StopSpliceTask(first).ok());
    EXPECT_EQ(m_recorder->Splices().getSize(), 0);
    EXPECT_EQ(limiter.InUse(), 0);
    EXPECT_EQ(limiter.Waiting(), 0u);
    for (auto &s : servers) EXPECT_TRUE(s->wait_until([&] { return !s->client_connected(); }, 10000));
    auto row = rowsOf(*m_mysql, "select task_status from archivist_splice_task where task_id = ?", {SqlArg(first)});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0]["task_status"], "2");
    SpliceDeleteContext dc;
    dc.db = m_mysql.get();
    dc.storage = ctx->storageClient.get();
    dc.lanAddr = ctx->settings.lanAddr;
    std::optional<std::string> forwarded;
    ASSERT_TRUE(SpliceDelete(dc, first, forwarded).ok());
    EXPECT_FALSE(forwarded);
    EXPECT_TRUE(rowsOf(*m_mysql, "select id from archivist_splice_recording where splice_task_id = ?", {SqlArg(first)}).empty());
    EXPECT_TRUE(rowsOf(*m_mysql, "select task_id from archivist_splice_task where task_id = ?", {SqlArg(first)}).empty());
    int before = 0;
    for (auto &s : servers) before += s->connection_count();
    EXPECT_EQ(before, 2);  // the waiting one never started

    // The same three pulls with the devices playing: the third runs once
    // a permit comes back, and the task succeeds.
    for (auto &s : servers) s->pause_frames(false);
    std::vector<qorv::test::TolmTestServer *> raw;
    for (auto &s : servers) raw.push_back(s.get());
    SpanCloser closer(raw);
    std::string second = task("queued");
    ASSERT_TRUE(waitFor([&] {
        auto t = rowsOf(*m_mysql, "select task_status from archivist_splice_task where task_id = ?", {SqlArg(second)});
        return t.size() == 1 && t[0]["task_status"] != "2";
    }, 60000));
    row = rowsOf(*m_mysql, "select task_status,task_status_desc from archivist_splice_task where task_id = ?",
                 {SqlArg(second)});
    EXPECT_EQ(row[0]["task_status"], "3") << row[0]["task_status_desc"];
    EXPECT_EQ(rowsOf(*m_mysql, "select id from archivist_splice_recording where splice_task_id = ?", {SqlArg(second)}).size(),
              3u);
    int after = 0;
    for (auto &s : servers) after += s->connection_count();
    EXPECT_EQ(after, 2 + 3);
}

TEST_F(RecorderCore, AFullDiskBacksOffWritesNoRowsKeepsThePullAndRecordingResumesWithSpace)
{
    FullDisk d;
    ASSERT_NO_FATAL_FAILURE(startOnFullDisk("devFull", false, d));
    auto &live = *d.live;
    auto &store = d.store;
    auto &task = d.task;
    const size_t perKey = d.perKey;
    auto flowing = [&](const std::function<bool()> &pred) { return d.flowing(pred); };
    auto keyFramesLater = [&](size_t n) { return d.keyFramesLater(n); };
    // Twenty key frames while the disk is full: the second failure in a row
    // starts the back-off, the rest wait for it.
    ASSERT_TRUE(keyFramesLater(20)) << task->Puller()->FramesReceived();
    EXPECT_EQ(store->frameFilesOpened.load(), 2);
    // (A start that failed is over once its files are deleted.)
    ASSERT_TRUE(waitFor([&] { return store->deletes.load() == 2; }, 10000));
    // Each time the back-off ends one more start is tried, and the next
    // wait doubles up to its bound: 200, 400, 800, 800 ms.
    for (int64_t wait : {200, 400, 800, 800}) {
        const int before = store->frameFilesOpened.load();
        m_clock.set_ms(m_clock.ms() + wait - 1);
        ASSERT_TRUE(keyFramesLater(3));
        EXPECT_EQ(store->frameFilesOpened.load(), before) << "before " << wait << " ms";
        m_clock.set_ms(m_clock.ms() + 1);
        ASSERT_TRUE(flowing([&] { return store->frameFilesOpened.load() == before + 1 && store->deletes == before + 1; }))
            << wait << " ms, frames received " << task->Puller()->FramesReceived() << ", sent " << live.frames_sent();
    }
    // No row and no file for recordings that could not start, and the same
    // pull all along.
    EXPECT_TRUE(recordings("devFull").empty());
    EXPECT_EQ(filesBelow(m_tmp->file("record/SN1/normal")), std::vector<std::string>());
    EXPECT_EQ(live.connection_count(), 1);
    // Space comes back: once the back-off ends, a recording starts by
    // itself and holds frames.
    store->full = false;
    m_clock.set_ms(m_clock.ms() + 800);
    ASSERT_TRUE(flowing([&] { return recordings("devFull").size() == 1; }));
    ASSERT_TRUE(keyFramesLater(5));
    live.pause_frames(false);
    m_recorder->StopRecording("devFull", "1");
    ASSERT_TRUE(live.wait_client_gone(10000));
    ASSERT_TRUE(waitFor([&] { auto r = recordings("devFull"); return r.size() == 1 && r[0]["device_report_end"] == "1"; },
                        10000));
    auto rows = recordings("devFull");
    EXPECT_GT(std::stoll(rows[0]["file_size"]), 0);
    EXPECT_EQ(live.connection_count(), 1);
    std::string zuq = qorv::test::read_file(rows[0]["file_path"] + "/" + rows[0]["zuq_file_name"]);
    auto frames = readFrames(zuq, rows[0]["media_password_cipher"] == "NULL" ? "" : rows[0]["media_password_cipher"]);
    ASSERT_GT(frames.size(), 4 * perKey);
    EXPECT_EQ(frames.front().type, 250u);
    EXPECT_EQ(std::to_string(zuq.size()), rows[0]["file_size"]);
}

TEST_F(RecorderCore, RepairOfManyUnfinishedRecordingsRunsOnASmallPoolAndAPageOfRows)
{
    // 300 device-uploaded alarm recordings of one channel, never ended.
    std::string dir = m_tmp->file("record/SN1/alarm/20240305/devPool/1");
    fs::create_directories(dir);
    auto line = [](int64_t size, int64_t off, uint64_t ts) {
        return archivist::storage::FormatIndexLine(IFrameRecord{size, off, ts, 0}) + "\n";
    };
    ASSERT_TRUE(qorv::test::write_file(dir + "/a.qdf", line(100, 0, 1000) + line(200, 100, 4000) + line(300, 300, 9000)));
    ASSERT_TRUE(qorv::test::write_file(dir + "/a.zuq", std::string(600, 'z')));
    std::string values;
    for (int i = 0; i < 300; ++i)
        values += std::string(i ? "," : "") +
                  "('devPool','1','alarm','local','" + dir + "','a.zuq','a.qdf','2024-03-05 08:00:00',"
                  "'1900-01-01 00:00:00','2099-12-31 23:59:59',now() - interval 1 hour)";
    ASSERT_TRUE(m_mysql->Exec("insert into archivist_recording (device_id,channel_id,record_type,vosq_provider,"
                              "file_path,zuq_file_name,qdf_file_name,start_time,end_time,expire_time,update_time) "
                              "values " + values,
                              {})
                    .ok());
    auto ctx = context();
    auto store = std::make_shared<FillableStore>(ctx->storageClient);
    // The first readers wait for one more than the pool to read at once
    // (or 2 s, time for a slow machine to start them all): a pool of
    // kRepairWorkers never gets there.
    store->gate = (int)kRepairWorkers + 1;
    store->holdMs = 2000;
    ctx->storageClient = store;
    startRecorder(ctx);
    std::vector<unfinishedRecordingInfo> list;
    ASSERT_TRUE(m_recorder->Unfinished()
                    .CheckAndUpdateUnfinishedRecoringEndTime("devPool", "1", std::string("2024-03-05 00:00:00"),
                                                             std::string("2024-03-06 00:00:00"), list)
                    .ok());
    EXPECT_EQ(list.size(), kRepairRowLimit);
    EXPECT_EQ(store->mostReading.load(), (int)kRepairWorkers);
    auto rows = rowsOf(*m_mysql, "select count(*) n from archivist_recording where device_id = 'devPool' and "
                                 "end_time = '2024-03-05 08:00:03'");
    EXPECT_EQ(rows[0]["n"], std::to_string(kRepairRowLimit));
}

TEST_F(RecorderCore, RepairFinishesACutOffObjectStoreUploadFromTheNotedPartsOrDropsTheRowOfNone)
{
    // An upload as a killed process leaves it: two parts stored (the
    // second ending inside a frame), the rest never sent, no object, no
    // index, the row open with what the packager noted.
    qorv::test::S3rverServer s3({"rec-cut"});
    ASSERT_EQ(s3.start(), 0);
    auto store = archivist::storage::s3::NewVosqClient("S3RVER", "S3RVER", "http://" + s3.endpoint(), "us-east-1");
    qorv::test::ZuqStreamInfo info;
    std::string file;
    std::vector<IFrameRecord> keys;
    // Frame ends with the frame's own time (its header's) and its receive
    // time (the row's start, 08:15:00, plus the frame time since the first).
    struct End {
        size_t end;
        uint64_t ts;
        int64_t receivedMs;
    };
    std::vector<End> ends;
    const int64_t t0 = 1709597700000LL;
    uint64_t firstTs = 0;
    for (const auto &f : testStream(6000)) {
        auto z = qorv::test::make_zuq_frame(f, info);
        uint64_t ts = 0;
        for (int i = 8; i < 16; ++i) ts = ts << 8 | z[i];
        if (ends.empty()) firstTs = ts;
        const int64_t received = t0 + (int64_t)(ts - firstTs);
        if (z[3] == 250) keys.push_back({(int64_t)z.size(), (int64_t)file.size(), ts, received});
        file.append(z.begin(), z.end());
        ends.push_back({file.size(), ts, received});
    }
    const size_t cut1 = file.size() * 5 / 10, cut2 = file.size() * 8 / 10 + 3;
    size_t whole = 0;
    int64_t wholeMs = 0;
    for (const auto &e : ends)
        if (e.end <= cut2) whole = e.end, wholeMs = e.receivedMs;
    std::string notedIndex;
    size_t wantKeys = 0;
    for (const auto &k : keys)
        if ((size_t)(k.Offset + k.Size) <= whole) notedIndex += archivist::storage::FormatIndexLine(k) + "\n", wantKeys++;
    ASSERT_GE(wantKeys, 3u);

    struct Case {
        const char *device;
        int parts;       // parts stored
        bool noted;      // the last whole frame and the index lines noted
        bool deleted;    // the row goes
    } cases[] = {{"devCutN", 2, true, false}, {"devCutR", 2, false, false}, {"devCut0", 0, false, true}};
    for (const Case &c : cases) {
        const std::string dir = std::string("recording/") + c.device + "/1/normal";
        const std::string key = dir + "/20240305081500.zuq";
        std::string upload;
        ASSERT_TRUE(store->s3().CreateMultipartUpload("rec-cut", key, {}, upload).ok());
        nlohmann::json parts = nlohmann::json::array();
        size_t from = 0;
        for (int n = 1; n <= c.parts; ++n) {
            size_t to = n == 1 ? cut1 : cut2;
            std::string etag;
            ASSERT_TRUE(store->s3()
                            .UploadPart("rec-cut", key, upload, n, reinterpret_cast<const uint8_t *>(file.data()) + from,
                                        to - from, etag)
                            .ok());
            parts.push_back({n, etag});
            from = to;
        }
        nlohmann::json state = {{"upload_id", upload}, {"parts", parts}, {"size", (int64_t)from}};
        if (c.noted) state["whole"] = (int64_t)whole, state["whole_ms"] = wholeMs;
        ASSERT_TRUE(m_mysql
                        ->Exec("insert into archivist_recording (device_id,channel_id,record_type,vosq_provider,"
                               "bucket_name,file_path,zuq_file_name,qdf_file_name,start_time,end_time,expire_time,"
                               "archivist_ip,upload_state,upload_index) values (?,'1','normal','quanlo','rec-cut',?,"
                               "'20240305081500.zuq','20240305081500.qdf','2024-03-05 08:15:00','1900-01-01 00:00:00',"
                               "'2099-12-31 23:59:59','10.9.8.7',?,?)",
                               {SqlArg(c.device), SqlArg(dir), SqlArg(state.dump()),
                                c.noted ? SqlArg(notedIndex) : SqlArg()})
                        .ok());
    }
    auto ctx = context();
    ctx->settings.vosqProvider = "quanlo";
    ctx->objectStore = store;
    ctx->storageClient = store;
    startRecorder(ctx);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        auto rows = rowsOf(*m_mysql, "select file_size,qdf_file_size,end_time,device_report_end,upload_state from "
                                     "archivist_recording where device_id = ?",
                           {SqlArg(c.device)});
        if (c.deleted) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["device_report_end"], "2");
        EXPECT_EQ(rows[0]["upload_state"], "NULL");
        EXPECT_EQ(rows[0]["file_size"], std::to_string(whole));
        const std::string dir = std::string("recording/") + c.device + "/1/normal";
        std::vector<uint8_t> zuq(file.size() + 16), qdf(1 << 20);
        auto zr = store->Download("rec-cut", dir + "/20240305081500.zuq", zuq.data(), (int64_t)zuq.size());
        auto qr = store->Download("rec-cut", dir + "/20240305081500.qdf", qdf.data(), (int64_t)qdf.size());
        ASSERT_TRUE(zr.err.ok()) << zr.err.text();
        ASSERT_TRUE(qr.err.ok()) << qr.err.text();
        EXPECT_EQ((size_t)zr.count, cut2);
        EXPECT_EQ(memcmp(zuq.data(), file.data(), cut2), 0);
        EXPECT_EQ(rows[0]["qdf_file_size"], std::to_string(qr.count));
        auto index = archivist::storage::ParseIndexFile(std::string((char *)qdf.data(), (size_t)qr.count));
        ASSERT_EQ(index.size(), wantKeys);
        for (size_t i = 0; i < wantKeys; ++i) {
            EXPECT_EQ(index[i].Offset, keys[i].Offset);
            EXPECT_EQ(index[i].Size, keys[i].Size);
            EXPECT_EQ(index[i].FrameTimestamp, keys[i].FrameTimestamp);
        }
        // The end: the last whole frame's receive time, as noted or as the
        // row's start plus its frame time.
        EXPECT_EQ(rows[0]["end_time"],
                  LocalDateTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(wholeMs))));
    }
}

TEST_F(RecorderCore, ACutOffUploadWhoseStoreIsAwayAtTheStartIsRepairedOnceTheStoreReturns)
{
    // An upload as a killed process leaves it: one part stored, ending
    // inside a frame, no object, no index, the row open.
    qorv::test::S3rverServer s3({"rec-away"});
    ASSERT_EQ(s3.start(), 0);
    auto store = archivist::storage::s3::NewVosqClient("S3RVER", "S3RVER", "http://" + s3.endpoint(), "us-east-1");
    qorv::test::ZuqStreamInfo info;
    std::string file;
    std::vector<size_t> ends;
    for (const auto &f : testStream(4000)) {
        auto z = qorv::test::make_zuq_frame(f, info);
        file.append(z.begin(), z.end());
        ends.push_back(file.size());
    }
    const size_t cut = file.size() * 6 / 10 + 3;
    size_t whole = 0;
    for (size_t e : ends)
        if (e <= cut) whole = e;
    const std::string dir = "recording/devAway/1/normal", key = dir + "/20240305081500.zuq";
    std::string upload, etag;
    ASSERT_TRUE(store->s3().CreateMultipartUpload("rec-away", key, {}, upload).ok());
    ASSERT_TRUE(store->s3().UploadPart("rec-away", key, upload, 1, reinterpret_cast<const uint8_t *>(file.data()), cut, etag)
                    .ok());
    nlohmann::json state = {{"upload_id", upload}, {"parts", {{1, etag}}}, {"size", (int64_t)cut}};
    ASSERT_TRUE(m_mysql
                    ->Exec("insert into archivist_recording (device_id,channel_id,record_type,vosq_provider,bucket_name,"
                           "file_path,zuq_file_name,qdf_file_name,start_time,end_time,expire_time,archivist_ip,"
                           "upload_state) values ('devAway','1','normal','quanlo','rec-away',?,'20240305081500.zuq',"
                           "'20240305081500.qdf','2024-03-05 08:15:00','1900-01-01 00:00:00','2099-12-31 23:59:59',"
                           "'10.9.8.7',?)",
                           {SqlArg(dir), SqlArg(state.dump())})
                    .ok());
    auto row = [&] {
        auto r = rowsOf(*m_mysql, "select file_size,end_time,device_report_end,upload_state from archivist_recording "
                                  "where device_id = 'devAway'");
        return r.empty() ? std::map<std::string, std::string>() : r[0];
    };

    // The node starts while the store is away: the repair cannot reach it.
    s3.stop();
    m_clock.set_ms(1709597700000LL + 3600000);
    auto ctx = context(true);
    ctx->settings.vosqProvider = "quanlo";
    ctx->objectStore = store;
    ctx->storageClient = store;
    ctx->timing.cutOffRepairRetryMin = std::chrono::milliseconds(200);
    ctx->timing.cutOffRepairRetryMax = std::chrono::milliseconds(800);
    startRecorder(ctx);
    auto &unfinished = m_recorder->Unfinished();
    EXPECT_EQ(row()["device_report_end"], "0");
    EXPECT_EQ(row()["file_size"], "0");
    EXPECT_EQ(unfinished.CutOffPending(), 1u);

    // The store is back, but the back-off (on the test's clock) has not
    // passed: the loop's passes leave the row alone.
    ASSERT_EQ(s3.start(), 0);
    const uint64_t passes = unfinished.CutOffRetryPasses();
    ASSERT_TRUE(waitFor([&] { return unfinished.CutOffRetryPasses() >= passes + 3; }, 20000));
    EXPECT_EQ(row()["device_report_end"], "0");
    EXPECT_EQ(unfinished.CutOffPending(), 1u);

    // Once it has, the loop repairs the row by itself: closed at its last
    // whole frame, its parts the object, an index beside it.
    m_clock.set_ms(m_clock.ms() + 200);
    ASSERT_TRUE(waitFor([&] { return row()["device_report_end"] == "2"; }, 30000)) << row()["device_report_end"];
    EXPECT_EQ(unfinished.CutOffPending(), 0u);
    EXPECT_EQ(row()["file_size"], std::to_string(whole));
    EXPECT_EQ(row()["upload_state"], "NULL");
    std::vector<uint8_t> zuq(file.size() + 16), qdf(1 << 20);
    auto zr = store->Download("rec-away", key, zuq.data(), (int64_t)zuq.size());
    auto qr = store->Download("rec-away", dir + "/20240305081500.qdf", qdf.data(), (int64_t)qdf.size());
    ASSERT_TRUE(zr.err.ok()) << zr.err.text();
    ASSERT_TRUE(qr.err.ok()) << qr.err.text();
    EXPECT_EQ((size_t)zr.count, cut);
    EXPECT_FALSE(archivist::storage::ParseIndexFile(std::string((char *)qdf.data(), (size_t)qr.count)).empty());
}

TEST_F(RecorderCore, AFullDiskIsTriedAgainAsSoonAsAWriteFitsNotWhenTheBackOffEnds)
{
    // The test clock stands still: the back-off never ends in this test.
    FullDisk d;
    ASSERT_NO_FATAL_FAILURE(startOnFullDisk("devRoom", true, d));
    auto &live = *d.live;
    auto &store = d.store;
    auto &task = d.task;
    const size_t perKey = d.perKey;
    auto flowing = [&](const std::function<bool()> &pred) { return d.flowing(pred); };
    // While the disk has no room, the key frames during the back-off try
    // nothing: two starts failed, the second began the back-off.
    const size_t from = task->Puller()->FramesReceived();
    ASSERT_TRUE(flowing([&] { return task->Puller()->FramesReceived() >= from + 10 * perKey; }));
    EXPECT_EQ(store->frameFilesOpened.load(), 2);
    EXPECT_TRUE(recordings("devRoom").empty());
    // Room comes back: the next key frame starts a recording, the back-off
    // still running.
    store->full = false;
    ASSERT_TRUE(flowing([&] { return recordings("devRoom").size() == 1; }));
    EXPECT_EQ(store->frameFilesOpened.load(), 3);
    const size_t at = task->Puller()->FramesReceived();
    ASSERT_TRUE(flowing([&] { return task->Puller()->FramesReceived() >= at + 3 * perKey; }));
    live.pause_frames(false);
    m_recorder->StopRecording("devRoom", "1");
    ASSERT_TRUE(live.wait_client_gone(10000));
    ASSERT_TRUE(waitFor([&] { auto r = recordings("devRoom"); return r.size() == 1 && r[0]["device_report_end"] == "1"; },
                        10000));
    auto rows = recordings("devRoom");
    std::string zuq = qorv::test::read_file(rows[0]["file_path"] + "/" + rows[0]["zuq_file_name"]);
    auto frames = readFrames(zuq, rows[0]["media_password_cipher"] == "NULL" ? "" : rows[0]["media_password_cipher"]);
    ASSERT_GT(frames.size(), 2 * perKey);
    EXPECT_EQ(frames.front().type, 250u);
    EXPECT_EQ(std::to_string(zuq.size()), rows[0]["file_size"]);
    EXPECT_EQ(live.connection_count(), 1);
}
