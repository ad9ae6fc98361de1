// A live recording task against the real devgate, fed by Debian's ffmpeg
// pushing H.264 and AAC over RTMP (the push admitted by its record in Redis
// and a one-time token): unitdesk names devgate's Tolm URL, devgate asks
// the device (through the unitdesk stand-in) to push, and every frame
// devgate sent from the first key frame on lands in the recording on the
// node's local disk, which ffprobe decodes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "archivist_recorder_fixture.h"
#include "archivist_recorder_test_util.h"
#include "service/recorder/recorder.h"
#include "storage/local/local_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"
#include "utils/jwt.h"

using namespace archivist_test;
using namespace archivist::recorder;
using qorv::test::ChildProcess;

namespace {

// The same secret signs the test's play tokens and goes, encrypted, into devgate's jwt_stream
// setting, so both sides must take it from here. The random tail gives each run its own value.
const std::string kStreamSecret = "archivist-devgate-stream-" + qorv::test::random_text(8);
const std::string kIfaceSecret = "archivist-devgate-iface-" + qorv::test::random_text(8);
const std::string kRedisPassword = "archivist-devgate-redis";

// devgate's play token for a device's live stream.
std::string mediaToken(const std::string &device)
{
    // expire_time is an absolute time in seconds, ten minutes ahead: a token made at 1000000
    // expires at 1000600. device_id has to name the same device as the URL that carries the token.
    nlohmann::json c = {{"device_id", device}, {"access_mode", "PublicCloud"}, {"channel_id", 0},
                        {"stream_type", 0},    {"play_mode", "live"},          {"user_id", "archivist"},
                        {"expire_time", (long long)time(nullptr) + 600}};
    std::string t;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string.
    EXPECT_TRUE(svc::utils::JwtCreateToken(kStreamSecret, c, t).ok());
    return t;
}

// mix_business: takes the stream-status reports.
class MixBusiness {
public:
    int start()
    {
        // The route is registered before the listening thread exists, so no report can arrive
        // ahead of its handler.
        m_srv.Post("/v3/inner/rtmp/stream_status_report", [](const httplib::Request &, httplib::Response &w) {
            w.set_content("{\"code\":0}", "application/json");
        });
        // Binding apart from listening makes the port known, and a failed bind visible, before
        // start() returns. On failure no thread is started, which the destructor allows for.
        m_port = m_srv.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) return -1;
        // listen_after_bind blocks until stop() is called, so it needs a thread of its own.
        m_thread = std::thread([this] { m_srv.listen_after_bind(); });
        return 0;
    }
    ~MixBusiness()
    {
        // stop() has to come before join(), since it is what makes the listening thread return.
        // Destroying a std::thread that is still joinable would end the program.
        m_srv.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    int port() const { return m_port; }

private:
    httplib::Server m_srv;
    int m_port = 0;
    std::thread m_thread;
};

// The servers of the program: the key agent, MariaDB, Redis, devgate with
// its unitdesk stand-in and mix_business, and the device (ffmpeg pushing
// over RTMP once devgate asks for the stream).
qorv::test::KeldAgentProcess *g_agent = nullptr;
qorv::test::MariaDbServer *g_db = nullptr;
qorv::test::RedisServer *g_redis = nullptr;
qorv::test::TempDir *g_dir = nullptr;
qorv::test::FakeUnitdesk *g_devices = nullptr;
MixBusiness *g_mix = nullptr;
ChildProcess *g_devgate = nullptr;
// Chosen in Servers::SetUp before devgate's configuration is written, and read later when the test
// builds the play URL.
int g_tolmPort = 0;
// The set_realtime_addr handler and stopDevice both take this lock, so a push cannot be started
// while another thread is dropping it.
std::mutex g_ffLock;
std::unique_ptr<ChildProcess> g_ffmpeg;  // under g_ffLock

// May be called repeatedly: resetting an empty pointer does nothing. Once the pointer is empty,
// the next set_realtime_addr request starts a new push.
void stopDevice()
{
    std::lock_guard<std::mutex> g(g_ffLock);
    g_ffmpeg.reset();
}

// Starts the servers once for the whole program. The order matters, because devgate's
// configuration needs the ports of the servers started before it and the agent's encryption. A
// failed ASSERT leaves the later pointers null, and deleting those in TearDown does nothing.
class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(qorv::test::run_command("test -x /usr/bin/ffmpeg"), 0);
        g_agent = new qorv::test::KeldAgentProcess();
        ASSERT_EQ(g_agent->start(), 0);
        g_db = new qorv::test::MariaDbServer();
        ASSERT_EQ(g_db->start(), 0);
        ASSERT_EQ(createRecorderTables(*g_db), 0);
        g_redis = new qorv::test::RedisServer(kRedisPassword);
        ASSERT_EQ(g_redis->start(), 0);
        g_dir = new qorv::test::TempDir("arc_devgate_srv");
        g_devices = new qorv::test::FakeUnitdesk();
        ASSERT_EQ(g_devices->start(), 0);
        g_mix = new MixBusiness();
        ASSERT_EQ(g_mix->start(), 0);

        // The device pushes where devgate tells it to.
        g_devices->on("set_realtime_addr", [](const qorv::test::UnitdeskRequest &req) {
            std::string url = req.param.value("rtmp_url", "");
            std::lock_guard<std::mutex> g(g_ffLock);
            // One push at a time: a repeated request from devgate leaves the process already held
            // in g_ffmpeg alone.
            if (g_ffmpeg) return;
            // "-re" paces the generated input at real time, and "-t 60" bounds the push. At 25
            // frames a second, "-g 25" gives at least one key frame a second, which the test's
            // minimum number of index lines relies on.
            g_ffmpeg = std::make_unique<ChildProcess>(std::vector<std::string>{
                "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100", "-t",
                "60", "-c:v", "libx264", "-threads", "1", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "44100", "-ac", "1", "-b:a", "64k", "-f", "flv", url});
        });

        // The ports are picked here rather than by devgate, since the configuration, the readiness
        // check and the play URL all need them.
        const int httpPort = qorv::test::free_tcp_port(), rtmpPort = qorv::test::free_tcp_port();
        g_tolmPort = qorv::test::free_tcp_port();
        qorv::test::KeldAgentProcess &agent = *g_agent;
        // The passwords are written only as encrypt_field returns them, beside the socket path of
        // the agent that encrypted them. The ports of unitdesk, mix_business and Redis are real by
        // now because those servers have already started.
        std::string y =
            "configuration_center: local\n"
            "enable_url_short_token: false\n"
            "unix:\n  addr: " + agent.socket_path() + "\n"
            "log:\n  path: " + g_dir->path() + "/\n  level: error\n  mode: file\n"
            "devgate:\n  jwt_timeout: 60\n  service_name: DEVGATE\n  idc_id: CENTER\n"
            "jwt_stream:\n  cur_passwd: \"" + agent.encrypt_field(kStreamSecret) + "\"\n"
            "jwt_interface:\n  cur_passwd: \"" + agent.encrypt_field(kIfaceSecret) + "\"\n"
            "http:\n  local_http_ip: 127.0.0.1\n  local_http_port: " + std::to_string(httpPort) + "\n"
            "modules:\n  tolm:\n    lan_ip: 127.0.0.1\n    wan_ip: 127.0.0.1\n    listen: " +
            std::to_string(g_tolmPort) +
            "\n  rtmp:\n    lan_ip: 127.0.0.1\n    wan_ip: 127.0.0.1\n    listen: " + std::to_string(rtmpPort) + "\n"
            "unitdesk:\n  ip: 127.0.0.1\n  port: " + std::to_string(g_devices->port()) + "\n"
            "mix_business:\n  http_server_ip: 127.0.0.1\n  http_server_port: " + std::to_string(g_mix->port()) + "\n"
            "redis_address:\n  ip: 127.0.0.1\n  port: " + std::to_string(g_redis->port()) + "\n  passwd: \"" +
            agent.encrypt_field(kRedisPassword) + "\"\n";
        ASSERT_TRUE(qorv::test::write_file(g_dir->file("devgate.yaml"), y));
        g_devgate = new ChildProcess({DEVGATE_BINARY, "-c", g_dir->file("devgate.yaml")}, g_dir->path());
        // devgate counts as ready once its RTMP port accepts a connection. Each attempt opens and
        // closes its own socket, because one whose connect failed should not be reused. If the
        // wait runs out, devgate's output becomes the failure message.
        ASSERT_TRUE(waitFor(
            [&] {
                g_devgate->pump(0);
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons((uint16_t)rtmpPort);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bool ok = connect(fd, (sockaddr *)&a, sizeof(a)) == 0;
                close(fd);
                return ok;
            },
            20000))
            << g_devgate->out();
        // The record has to be in Redis before a test makes devgate ask for the stream, because
        // the push is admitted by it. The device in the key is the "dev1" of the play URL.
        ASSERT_TRUE(g_redis->set("PAAS:RTMP_PUSH:dev1_000_00", "{\"devgate_key\":\"127.0.0.1\"}"));
        // This sets the configuration of the test's own process, where the recorder runs. devgate
        // is a separate process and reads its keys from the file written above.
        svc::config::GetConfig().JWTKeyInterface.SetAll("interface-key", "interface-key", "interface-key");
        svc::config::GetConfig().JWTKeyInterface.Expire.store(60);
    }
    void TearDown() override
    {
        stopDevice();
        // devgate goes before the servers it talks to and before the folder that holds its
        // configuration and log, and the key agent goes last.
        delete g_devgate;
        delete g_mix;
        delete g_devices;
        delete g_dir;
        delete g_redis;
        delete g_db;
        delete g_agent;
    }
};
// The variable exists only so that the environment is registered during static initialization,
// before the tests run. GoogleTest takes ownership of the object and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Servers);

class RecorderDevgate : public RecorderFixture {
protected:
    // A fatal failure inside SetUpRecorder returns only from that function. The wrapper ends SetUp
    // as well, so the test body does not run on a half-built fixture.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpRecorder("arc_devgate", *g_db)); }
    void TearDown() override
    {
        // The recorder stops first, while its source is still there, and the push ends after it.
        RecorderFixture::TearDown();
        stopDevice();
    }
};

}  // namespace

TEST_F(RecorderDevgate, RecordsAnRtmpPushThroughDevgate)
{
    // The token is made when the URL is asked for, so each request gets the full ten minutes. The
    // request itself is ignored, as this program has a single device.
    m_unitdesk.liveURL = [](const nlohmann::json &) {
        return "tolm://127.0.0.1:" + std::to_string(g_tolmPort) + "/live/dev1?token=" + mediaToken("dev1");
    };
    // The node records to the fixture's local disk.
    auto ctx = nodeContext(*g_redis);
    ctx->settings.vosqProvider = "local";
    ctx->settings.bucket = "b";
    ctx->timing.timeSectionCheck = std::chrono::milliseconds(200);
    ctx->timing.packageDonePoll = std::chrono::milliseconds(20);
    // The client gets a bare pointer to the disk manager, which the fixture owns and destroys only
    // after the recorder. The root folder is the one the disk manager was given as storageRootDir.
    ctx->storageClient = std::make_shared<archivist::storage::local::LocalClient>(
        m_disks.get(), archivist::storage::SystemNow, m_tmp->file("record"));
    m_recorder = std::make_unique<Recorder>();
    ASSERT_TRUE(m_recorder->StartWith(ctx).ok());

    ASSERT_TRUE(m_recorder->Tasks().StartRecording("dev1", "0", 0, true, {}, 30).ok());
    // Tasks are found by device and channel joined with a dash. The task is held past
    // StopRecording because its puller's counters are compared with the file at the end.
    auto task = m_recorder->Tasks().Find("dev1-0");
    ASSERT_TRUE(task);
    // About 6 s of 25 fps video with its audio.
    ASSERT_TRUE(waitFor(
        [&] {
            // AAC at 44100 Hz has 1024 samples a frame, so about 43 audio frames join 25 video
            // frames each second. 300 frames then hold about 110 video and 190 audio, above the
            // minimum of 100 checked for each. The pump keeps devgate's output from piling up
            // meanwhile.
            g_devgate->pump(0);
            return task->Puller()->FramesReceived() > 300;
        },
        60000))
        << task->Puller()->FramesReceived() << "\n" << g_devgate->out();
    m_recorder->StopRecording("dev1", "0");
    ASSERT_TRUE(waitFor(
        [&] {
            auto r = rowsOf(*m_mysql, "select device_report_end from archivist_recording where device_id = 'dev1'");
            // Both conditions are needed: the row marked as ended, and the puller disconnected so
            // that its counters no longer move. The check for an empty result comes first because
            // back() needs at least one row.
            return !r.empty() && r.back()["device_report_end"] == "1" && !task->Puller()->Connected();
        },
        20000));
    auto rows = rowsOf(*m_mysql,
                       "select file_path,zuq_file_name,qdf_file_name,file_size,media_password_cipher from "
                       "archivist_recording where device_id = 'dev1'");
    // The whole run must give one recording. ASSERT, because the lines below index rows[0].
    ASSERT_EQ(rows.size(), 1u);
    std::string zuq = qorv::test::read_file(rows[0]["file_path"] + "/" + rows[0]["zuq_file_name"]);
    EXPECT_EQ(rows[0]["file_size"], std::to_string(zuq.size()));
    // A null cipher column arrives as the text "NULL" and is passed on as an empty string.
    auto frames = readFrames(zuq, rows[0]["media_password_cipher"] == "NULL" ? "" : rows[0]["media_password_cipher"]);
    // Frames ahead of the first key frame are counted as received but not recorded: with 310
    // received and 4 of them before the key frame, the file must hold 306.
    EXPECT_EQ(frames.size(), task->Puller()->FramesReceived() - task->Puller()->FramesBeforeFirstKeyFrame());
    size_t video = 0, audio = 0;
    for (const auto &f : frames) {
        // Each comparison adds 0 or 1. Types 250 and 251 both count as video, and 249 as audio.
        video += f.type == 250 || f.type == 251;
        audio += f.type == 249;
    }
    EXPECT_GT(video, 100u);
    EXPECT_GT(audio, 100u);
    auto lines = archivist::storage::ParseIndexFile(
        qorv::test::read_file(rows[0]["file_path"] + "/" + rows[0]["qdf_file_name"]));
    EXPECT_GE(lines.size(), 4u);
    std::string path = m_tmp->file("devgate.h264");
    ASSERT_TRUE(qorv::test::write_file(path, elementaryStream(frames)));
    // Matching counts alone would not show damaged data, so ffprobe has to find as many pictures
    // as there are video frames in the file.
    EXPECT_EQ(ffprobeFrames(path), (int)video);
    // TearDown makes both calls again, which covers a test that an ASSERT ended early.
    m_recorder->Stop();
    stopDevice();
}
