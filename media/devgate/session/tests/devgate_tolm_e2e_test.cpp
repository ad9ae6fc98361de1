// devgate's Tolm side end to end with the real programs: the devgate
// program (secrets opened by the real key agent), a device simulator that
// connects back when the fake unitdesk passes it the one-time token and
// streams ffmpeg-made media (optionally encrypted), a Tolm client that pulls
// the stream with a media JWT, and the real playhub pulling it from devgate
// while Debian's ffprobe plays it over RTMP.  Bad peers close only their own
// connection, and a device that goes away closes its clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devgate_messages.h"
#include "playtoken/jwt.h"
#include "session_test_util.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/local_playhub.h"
#include "tests/support/ready_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tests/support/tolm_test_server.h"
#include "tolm/media_cipher.h"
#include "tolm/tolm_message.h"

using qorv::test::ChildProcess;
using qorv::test::FakeUnitdesk;
using qorv::test::KeldAgentProcess;
using qorv::test::TempDir;
using qorv::test::TolmTestClient;
using qorv::test::TolmTestMessage;

namespace {

// Two separate secrets: this one signs the media tokens of viewers, the next one is what the fake
// unitdesk checks devgate's bearer against.
const std::string kStreamSecret = "e2e-stream-secret-0123456789abcdef";
const std::string kIfaceSecret = "e2e-interface-secret-0123456789ab";
const std::string kDevice = "DEVE2E";

using qorv::test::text_tail;

// Takes everything after "token=" to the end, so it relies on the token being the last parameter.
// A URL ending in ?token=abc gives abc, and one without a token gives an empty string.
std::string token_of_url(const std::string &url)
{
    size_t p = url.find("token=");
    return p == std::string::npos ? std::string() : url.substr(p + 6);
}

// A bare header whose declared payload never follows. Type 0x0102 with length 0x400001 gives 01 02
// 00 40 00 01.
std::vector<uint8_t> header_bytes(uint16_t type, uint32_t len)
{
    return {(uint8_t)(type >> 8), (uint8_t)type, (uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8),
            (uint8_t)len};
}

// The maker's device: connects back with the one-time token it was given,
// sends its media password under devgate's public key and streams paced
// media in a loop until stopped, pinging every 5 s.
class DeviceSim {
public:
    DeviceSim(bool encrypted, bool h265) : m_encrypted(encrypted), m_h265(h265) {}
    // The thread uses this object's members, so it must be joined before they go. Destroying a
    // std::thread that is still joinable would end the program.
    ~DeviceSim() { stop(); }

    // The token is captured by value because the caller's string may be gone before the thread
    // reads it.
    void start(uint16_t port, const std::string &token)
    {
        m_thread = std::thread([this, port, token] { run(port, token); });
    }
    void stop()
    {
        // The flag has to be set before join, since run loops until it sees it. The client is
        // closed only after the thread has finished with it, and the joinable check allows a
        // second call.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        m_client.close();
    }
    // Drops the connection as a device that loses power.
    void vanish()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        m_client.close();
    }
    // -100 means no answer yet, and it stays so if the connection fails. 0 means that devgate
    // accepted the device. It is atomic because the test thread polls it.
    std::atomic<int> handshake_result{-100};
    std::atomic<int> frames_sent{0};

private:
    void run(uint16_t port, const std::string &token)
    {
        if (m_client.connect("127.0.0.1", port, 5000) != 0) return;
        handshake_result = m_client.handshake("live", kDevice, token, 0, 5000);
        if (handshake_result != 0) return;
        CipherInfo_t cipher = qorv::test::test_cipher();
        // The password goes out before the first frame, so devgate can pass it on to clients that
        // would otherwise receive frames they can't open.
        if (m_encrypted && !send_password(cipher)) return;
        qorv::test::H264Params vp;
        vp.duration_ms = 10000;
        qorv::test::AacParams ap;
        ap.duration_ms = 10000;
        const auto &video = m_h265 ? qorv::test::h265_frames(vp) : qorv::test::h264_frames(vp);
        auto all = qorv::test::interleave(video, qorv::test::aac_frames(ap));
        qorv::test::ZuqStreamInfo info;
        info.video_codec = m_h265 ? 2 : 1;
        // Frames are timed against this fixed start rather than against the previous frame, so
        // small delays don't add up.
        auto t0 = std::chrono::steady_clock::now();
        auto last_ping = t0;
        uint64_t base_ms = 0;
        while (!m_stop) {
            for (const auto &f : all) {
                if (m_stop) return;
                auto due = t0 + std::chrono::milliseconds(base_ms + f.timestamp_ms);
                // Waits in 5 ms steps instead of one long sleep, so stop() is noticed quickly.
                while (!m_stop && std::chrono::steady_clock::now() < due)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // Works on a copy, because the timestamp is shifted and the data encrypted in
                // place, while the original is sent again in the next round.
                qorv::test::MediaFrame g = f;
                g.timestamp_ms += base_ms;
                int type = qorv::test::zuq_frame_type(g);
                int enc_len = -1;
                if (m_encrypted) {
                    // The cipher states how much of this frame type is encrypted: 0 leaves it
                    // clear, and a negative value or one beyond the frame means the whole frame.
                    int configured = qlmedia_cipher_length(&cipher, (uint32_t)type);
                    int len = (int)g.data.size();
                    if (configured != 0) {
                        // Encryption covers full 16-byte blocks, so the length is rounded down. A
                        // 1000-byte frame encrypted whole gives 992, and a configured 100 gives
                        // 96. The value goes into the frame message so that the receiver knows
                        // where clear bytes begin.
                        enc_len = (configured < 0 || configured > len) ? (len / 16) * 16 : (configured / 16) * 16;
                        qlmedia_encrypt_frame(&cipher, (uint32_t)type, g.data.data(), len);
                    }
                }
                if (m_client.send_bytes(qorv::test::make_tolm_frame_message(g, info, enc_len)) != 0) return;
                frames_sent++;
                // Checked after each frame sent, so the interval is at least five seconds and no
                // second thread writes to the connection.
                if (std::chrono::steady_clock::now() - last_ping > std::chrono::seconds(5)) {
                    TolmMessageHeartBeatPing ping;
                    ping.set_heart_beat(30);
                    m_client.send_message(ping);
                    last_ping = std::chrono::steady_clock::now();
                }
            }
            // Moves the next round behind this one by one frame at 25 per second. If the last
            // timestamp is 9960, the next round starts at 10000, so time never runs backwards for
            // the viewers.
            base_ms += all.empty() ? 1000 : all.back().timestamp_ms + 40;
        }
    }
    // Finds devgate's public key in the handshake reply the client has already stored, encrypts
    // the media password with it and sends the result as user data. It can work only after the
    // handshake has succeeded.
    bool send_password(const CipherInfo_t &cipher)
    {
        std::string key;
        for (const TolmTestMessage &m : m_client.messages()) {
            if (m.type != TOLM_MESSAGE_TYPE_HANDSHAKE_RES) continue;
            TolmMessagePayloadRes res;
            if (res.decoder((const char *)m.bytes.data(), (int)m.bytes.size())) key = res.get_public_key();
        }
        // Without a key the password can't be protected, so run ends here and no media is sent.
        if (key.empty()) return false;
        std::string record = qorv::test::media_password_record(cipher);
        RsaVerify rsa;
        unsigned char wrapped[512];
        // Goes in as the room in the buffer and comes back as the length of the encrypted record.
        int wrapped_len = sizeof(wrapped);
        if (rsa.crypt_by_3rd_public_key(key.c_str(), (const unsigned char *)record.data(), (int)record.size(), wrapped,
                                        wrapped_len) != 0)
            return false;
        TolmUserData ud(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
        ud.set_user_data((const char *)wrapped, wrapped_len);
        return m_client.send_message(ud) == 0;
    }

    bool m_encrypted;
    bool m_h265;
    // Written by the test thread and read by the streaming thread, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    TolmTestClient m_client;
};

// One key agent serves the whole suite, while each test gets its own fake unitdesk, ports,
// directory and devgate. A viewer's handshake makes devgate ask unitdesk for the stream, and the
// callback set in SetUp answers by starting the device with the token from that request.
class DevgateTolmE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent = new KeldAgentProcess();
        ASSERT_EQ(agent->start(), 0);
        // The agent must be running before it can encrypt. The resulting fields go into the
        // configuration files, so the programs have to ask the agent to open them.
        stream_field = agent->encrypt_field(kStreamSecret);
        iface_field = agent->encrypt_field(kIfaceSecret);
    }
    static void TearDownTestSuite()
    {
        delete agent;
        agent = nullptr;
    }

    void SetUp() override
    {
        sesstest::use_shanghai_time();
        ASSERT_EQ(unitdesk.start(), 0);
        unitdesk.set_bearer_secret(kIfaceSecret);
        // Registered before devgate starts, so the first request can't be missed. The callback
        // shares tokens and device with the test body, which is why both sides take mu.
        unitdesk.on("set_realtime_addr", [this](const qorv::test::UnitdeskRequest &r) {
            std::lock_guard<std::mutex> l(mu);
            tokens.push_back(token_of_url(r.param.value("url", std::string())));
            // Only the first request creates a device. The encrypted and h265 switches are read at
            // this moment, so a test has to set them before a viewer connects.
            if (auto_device && !device) {
                device = std::make_unique<DeviceSim>(encrypted, h265);
                device->start((uint16_t)tolm_port, tokens.back());
            }
        });
    }
    void TearDown() override
    {
        {
            // The lock is held only for this block. A callback waiting for mu can then finish
            // before unitdesk is stopped below.
            std::lock_guard<std::mutex> l(mu);
            if (device) device->stop();
        }
        for (auto &c : clients) c->close();
        // playhub goes before devgate because it pulls from it, and unitdesk goes last because
        // devgate talks to it.
        playhub.reset();
        devgate.reset();
        unitdesk.stop();
    }

    // Writes the configuration, starts the program and returns once it has reported ready and its
    // Tolm port accepts connections. An ASSERT leaves only this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void start_devgate()
    {
        std::string y = "configuration_center: local\n"
                        "unix:\n  addr: " + agent->socket_path() + "\n"
                        "log:\n  path: " + dir.path() + "/\n  level: info\n  mode: console\n"
                        "devgate:\n  jwt_timeout: 60\n  idc_id: CENTER\n  service_name: DEVGATE\n  threadpoolsize: 2\n"
                        "jwt_stream:\n  cur_passwd: \"" + stream_field + "\"\n"
                        "jwt_interface:\n  cur_passwd: \"" + iface_field + "\"\n"
                        "http:\n  local_http_ip: 127.0.0.1\n  local_http_port: " + std::to_string(http_port) + "\n"
                        "unitdesk:\n  ip: 127.0.0.1\n  port: " + std::to_string(unitdesk.port()) + "\n"
                        "modules:\n  tolm:\n    lan_ip: 127.0.0.1\n    wan_ip: 127.0.0.1\n    listen: " +
                        std::to_string(tolm_port) + "\n";
        ASSERT_TRUE(qorv::test::write_file(dir.file("devgate.yaml"), y));
        qorv::test::ReadySignal ready;
        qorv::test::ChildOptions o;
        o.cwd = dir.path();
        // The child learns through its environment how to report that it is ready.
        o.env.push_back(ready.env());
        devgate = std::make_unique<ChildProcess>(std::vector<std::string>{DEVGATE_BINARY, "-c", dir.file("devgate.yaml")},
                                                 o);
        ASSERT_EQ(ready.wait(*devgate), qorv::test::StartWait::Ready) << devgate->out();
        ASSERT_TRUE(qorv::test::accepts_tcp(tolm_port));
    }

    void start_playhub()
    {
        qorv::test::LocalPlayhubOptions o;
        o.http_port = ph_http_port;
        o.rtmp_port = ph_rtmp_port;
        o.rtsp_port = ph_rtsp_port;
        // playhub uses the same agent and the same encrypted fields as devgate, so a token signed
        // with the stream secret is valid for both.
        o.agent_socket = agent->socket_path();
        o.stream_field = stream_field;
        o.iface_field = iface_field;
        o.log_dir = dir.file("phlogs");
        qorv::test::start_local_playhub(playhub, dir, o);
    }

    void pump()
    {
        // Either program may not be running yet, so both pointers are checked.
        if (devgate) devgate->pump(0);
        if (playhub) playhub->pump(0);
    }
    // Waits for a condition while both programs' output is drained.
    bool wait(const std::function<bool()> &cond, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pump();
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One more look after the deadline, so a condition that came true during the last sleep
        // still counts and is tested at least once even with 0 ms.
        pump();
        return cond();
    }

    // Connects a viewer (role 1) and reports the handshake through result, so a test can expect a
    // refusal too. The fixture keeps ownership, and the returned pointer stays valid as clients
    // grows.
    TolmTestClient *tolm_client(const std::string &jwt, int *result)
    {
        clients.emplace_back(new TolmTestClient());
        TolmTestClient *c = clients.back().get();
        EXPECT_EQ(c->connect("127.0.0.1", (uint16_t)tolm_port), 0);
        *result = c->handshake("live", kDevice, jwt, 1, 5000);
        return c;
    }

    static KeldAgentProcess *agent;
    static std::string stream_field;
    static std::string iface_field;
    TempDir dir{"qorv-dg-tolm-e2e"};
    FakeUnitdesk unitdesk;
    int http_port = qorv::test::free_tcp_port();
    int tolm_port = qorv::test::free_tcp_port();
    int ph_http_port = qorv::test::free_tcp_port();
    int ph_rtmp_port = qorv::test::free_tcp_port();
    int ph_rtsp_port = qorv::test::free_tcp_port();
    std::unique_ptr<ChildProcess> devgate;
    std::unique_ptr<ChildProcess> playhub;
    // Guards tokens and device, which the unitdesk callback changes while the test body reads
    // them.
    std::mutex mu;
    std::vector<std::string> tokens;
    std::unique_ptr<DeviceSim> device;
    bool auto_device = true;
    bool encrypted = true;
    bool h265 = false;
    std::vector<std::unique_ptr<TolmTestClient>> clients;
};

KeldAgentProcess *DevgateTolmE2E::agent = nullptr;
std::string DevgateTolmE2E::stream_field;
std::string DevgateTolmE2E::iface_field;

TEST_F(DevgateTolmE2E, DeviceStreamReachesTolmClientAndPlayhubPlayer)
{
    // The test needs ffprobe and fails here if it is missing, rather than later with an unclear
    // playback error.
    ASSERT_EQ(qorv::test::run_command("command -v ffprobe >/dev/null"), 0);
    ASSERT_FALSE(qorv::test::h264_frames().empty());
    ASSERT_FALSE(qorv::test::aac_frames().empty());
    ASSERT_NO_FATAL_FAILURE(start_devgate());

    // A Tolm client pulls with a media JWT; devgate asks unitdesk, the
    // device connects back and streams encrypted media.
    int hs = -2;
    TolmTestClient *cli = tolm_client(sesstest::media_jwt(kStreamSecret, kDevice, 1, 0, "live"), &hs);
    ASSERT_EQ(hs, 0);
    ASSERT_TRUE(wait([&] { return unitdesk.count("set_realtime_addr") >= 1; }, 10000)) << devgate->out();
    // No rejected request means that devgate signed its bearer with the interface secret it got
    // through the agent.
    EXPECT_EQ(unitdesk.rejected_auth(), 0);
    // The callback may be creating the device at this moment, so the pointer is read under the
    // lock.
    ASSERT_TRUE(wait([&] {
        std::lock_guard<std::mutex> l(mu);
        return device && device->handshake_result == 0;
    }, 10000)) << devgate->out();
    ASSERT_TRUE(wait([&] { return cli->has_cipher() && cli->frames().size() >= 50; }, 20000)) << devgate->out();
    auto frames = cli->frames();
    EXPECT_EQ(frames[0].frame_type, 250u);
    // Decrypted, the first key frame is the device's first access unit.
    EXPECT_EQ(frames[0].data, qorv::test::h264_frames(qorv::test::H264Params{320, 240, 25, 25, 10000})[0].data);

    // playhub pulls the same stream from devgate; ffprobe plays it.
    ASSERT_NO_FATAL_FAILURE(start_playhub());
    sesstest::LogCapture quiet;   // keep the test's own output small
    std::string jwt;
    {
        // playhub's player token names devgate as the stream's address.
        nlohmann::json t = nlohmann::json::object();
        t["device_id"] = kDevice;
        // Channel 1 and stream type 0 are the same as in the Tolm client's token. Both pullers
        // therefore end up on one stream, which the request count at the end relies on.
        t["channel_id"] = 1;
        t["stream_type"] = 0;
        t["play_mode"] = "live";
        t["access_mode"] = "PublicCloud";
        std::string inner = "127.0.0.1:" + std::to_string(tolm_port);
        t["inner_addr"] = inner;
        t["user_id"] = "u1";
        t["link_key"] = "lk-e2e";
        // Five minutes of validity, well beyond the 70 seconds the probe may take.
        t["expire_time"] = (long long)(time(nullptr) + 300);
        playtoken::jwt_sign_hs256(kStreamSecret, t, jwt);
    }
    std::string url = "rtmp://127.0.0.1:" + std::to_string(ph_rtmp_port) + "/live/" + kDevice + "?token=" + jwt;
    std::string out = dir.file("probe.json");
    std::atomic<int> probe_rc{-100};
    // ffprobe blocks until it is done, so it runs in its own thread while the test thread goes on
    // draining both programs' output.
    std::thread probe([&] {
        probe_rc = qorv::test::run_command("timeout 60 ffprobe -v error -show_streams -of json \"" + url + "\" > " +
                                           out + " 2>" + dir.file("probe.err"));
    });
    // Ten seconds longer than the command's own 60-second limit, so the probe has normally ended
    // by itself before join is called.
    wait([&] { return probe_rc != -100; }, 70000);
    // Joined before the assertion below, because a failed ASSERT returns from the test and must
    // not leave a running thread behind.
    probe.join();
    ASSERT_EQ(probe_rc, 0) << qorv::test::read_file(dir.file("probe.err")) << "\n--- playhub (end) ---\n"
                           << text_tail(playhub->out(), 8000) << "\n--- devgate (end) ---\n" << text_tail(devgate->out(), 8000);
    std::string json = qorv::test::read_file(out);
    EXPECT_NE(json.find("\"codec_name\": \"h264\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"width\": 320"), std::string::npos) << json;
    EXPECT_NE(json.find("\"height\": 240"), std::string::npos) << json;
    EXPECT_NE(json.find("\"codec_type\": \"audio\""), std::string::npos) << json;
    // One device request for both pullers.
    EXPECT_EQ(unitdesk.count("set_realtime_addr"), 1);
    EXPECT_FALSE(cli->peer_closed());
}

TEST_F(DevgateTolmE2E, BadPeersCloseOnlyThemselvesAndDeviceLossEndsClients)
{
    // Has to be set before the viewer connects, since the device is created during that handshake.
    encrypted = false;
    ASSERT_NO_FATAL_FAILURE(start_devgate());
    int hs = -2;
    TolmTestClient *cli = tolm_client(sesstest::media_jwt(kStreamSecret, kDevice, 1, 0, "live"), &hs);
    ASSERT_EQ(hs, 0);
    ASSERT_TRUE(wait([&] {
        std::lock_guard<std::mutex> l(mu);
        return device && device->handshake_result == 0;
    }, 15000)) << devgate->out();
    std::string used;
    {
        std::lock_guard<std::mutex> l(mu);
        // The device has already spent this token, so presenting it again must be refused.
        used = tokens.at(0);
    }

    // want is compared only when a token is given. When bytes are given, the peer sends them and
    // must then be closed by devgate.
    struct Bad {
        const char *name;
        std::string token;   // "" : no handshake
        int role;
        int want;
        std::vector<uint8_t> bytes;
    };
    // The rows fail at different points: the first three in the handshake, the next two before
    // one, and the last after a valid one. The 0x5A bytes read as type 0x5A5A, which is not known.
    // The viewer token has the right secret and is refused for its role.
    std::vector<Bad> bads = {
        {"reused one-time token", used, 0, -1, {}},
        {"wrong media token", sesstest::media_jwt("some-other-secret-0123456789abc", kDevice, 1, 0, "live"), 1, -1, {}},
        {"viewer token as device", sesstest::media_jwt(kStreamSecret, kDevice, 1, 0, "live"), 0, -1, {}},
        {"garbage", "", 1, 0, std::vector<uint8_t>(200, 0x5A)},
        {"payload 0x400001", "", 1, 0, header_bytes(0x0102, 0x400001)},
        {"payload 0x400001 after admission", sesstest::media_jwt(kStreamSecret, kDevice, 1, 0, "live"), 1, 0,
         header_bytes(0x0102, 0x400001)},
    };
    for (const Bad &b : bads) {
        SCOPED_TRACE(b.name);
        clients.emplace_back(new TolmTestClient());
        TolmTestClient *p = clients.back().get();
        ASSERT_EQ(p->connect("127.0.0.1", (uint16_t)tolm_port), 0);
        if (!b.token.empty()) {
            EXPECT_EQ(p->handshake("live", kDevice, b.token, b.role, 5000), b.want);
        }
        if (!b.bytes.empty()) {
            ASSERT_EQ(p->send_bytes(b.bytes), 0);
            EXPECT_TRUE(wait([&] { return p->peer_closed(); }, 15000));
        }
    }
    // The stream still flows to the good client.
    size_t before = cli->frames().size();
    // Frames received earlier don't count: 25 more than before must arrive, which shows that the
    // device and the good client kept their connections.
    EXPECT_TRUE(wait([&] { return cli->frames().size() > before + 25; }, 15000)) << devgate->out();
    EXPECT_TRUE(devgate->running());

    // The device goes away: the client hears it once and is closed.
    {
        std::lock_guard<std::mutex> l(mu);
        device->vanish();
    }
    // The notice comes before the close, so once the connection is closed the count of 0x030F is
    // final and can be compared exactly.
    EXPECT_TRUE(wait([&] { return cli->peer_closed(); }, 15000));
    EXPECT_EQ(cli->count(0x030F), 1u);
}

TEST_F(DevgateTolmE2E, PlaybackAndTalkRequestsAreRelayed)
{
    // No simulator here: the test plays the device itself, to see what it is sent and to choose
    // what it answers.
    auto_device = false;
    ASSERT_NO_FATAL_FAILURE(start_devgate());
    auto connect = [&](const std::string &mode, const std::string &token, int role) {
        clients.emplace_back(new TolmTestClient());
        TolmTestClient *c = clients.back().get();
        EXPECT_EQ(c->connect("127.0.0.1", (uint16_t)tolm_port), 0);
        EXPECT_EQ(c->handshake(mode, kDevice, token, role, 5000), 0) << mode << " role " << role;
        return c;
    };
    // Waits until devgate has made the given request and takes the one-time token from its URL.
    // The viewer must have connected first, since that is what causes the request.
    auto token_of = [&](const std::string &method) {
        EXPECT_TRUE(wait([&] { return unitdesk.count(method) >= 1; }, 10000)) << method;
        return token_of_url(unitdesk.last(method).param.value("url", std::string()));
    };

    // Playback: the client's speed reaches the device, the device's
    // progress and end reach the client, the client's leaving reaches the
    // device.
    TolmTestClient *vod = connect("vod", sesstest::media_jwt(kStreamSecret, kDevice, 2, 0, "vod", "vod-link"), 1);
    std::string vtoken = token_of("play_record");
    // The session name is made of the device, the channel in three digits and the link: channel 2
    // with vod-link gives DEVE2E_002_vod-link.
    EXPECT_EQ(unitdesk.last("play_record").param.value("vodsession", std::string()), kDevice + "_002_vod-link");
    TolmTestClient *vdev = connect("vod", vtoken, 0);
    TolmMessagePayloadPlaybackSpeedReq speed;
    speed.set_plaback_speed("4", 1);
    ASSERT_EQ(vod->send_message(speed), 0);
    EXPECT_TRUE(wait([&] { return vdev->count(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED) >= 1; }, 10000));
    devgate::TolmMessagePayloadPlaybackProgressInfo p;
    p.set_playback_file_duration(60);
    p.set_playback_cur_time(1);
    p.set_playback_cur_date_time("20240102030405");
    std::vector<uint8_t> pbytes;
    qorv::test::tolm_test_encode(p, &pbytes);
    ASSERT_EQ(vdev->send_bytes(pbytes), 0);
    TolmMessagePayloadPlaybackFileOver over;
    over.set_playback_file_duration(60);
    ASSERT_EQ(vdev->send_message(over), 0);
    // The end message was sent after the progress on the same connection, so once it has arrived
    // the progress has too and can be looked up without another wait.
    EXPECT_TRUE(wait([&] { return vod->count(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER) >= 1; }, 10000));
    bool converted = false;
    for (const auto &m : vod->messages())
        if (m.type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_PROGRESS_INFO)
            converted = m.payload().find("\"cur_date_time\":\"1704135845000\"") != std::string::npos &&
                        m.payload().find("\"cur_date_clock\":\"20240102030405\"") != std::string::npos;
    EXPECT_TRUE(converted);
    // The only viewer leaves, and the playback device must be told with 0x0303.
    vod->close();
    EXPECT_TRUE(wait([&] { return vdev->count(0x0303) >= 1; }, 10000));

    // Talk: the client's audio reaches the device.
    TolmTestClient *talk = connect("talk", sesstest::media_jwt(kStreamSecret, kDevice, 2, 0, "talk", "talk-link"), 1);
    std::string ttoken = token_of("start_chat");
    TolmTestClient *tdev = connect("talk", ttoken, 0);
    const auto &g711 = qorv::test::g711a_frames();
    ASSERT_GE(g711.size(), 10u);
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = 1;
    info.sample_rate = 8000;
    // In a talk the media runs the other way: the viewer side sends the frames and the device
    // receives them.
    for (size_t i = 0; i < 10; ++i) ASSERT_EQ(talk->send_bytes(qorv::test::make_tolm_frame_message(g711[i], info)), 0);
    EXPECT_TRUE(wait([&] { return tdev->frames().size() >= 10; }, 10000));
    auto got = tdev->frames();
    // Stops the test before the loop could read past the end of got.
    ASSERT_GE(got.size(), 10u);
    // Compared by position, so the audio must arrive in order as well as unchanged.
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(got[i].data, g711[i].data);
    EXPECT_TRUE(devgate->running());
}

}  // namespace
