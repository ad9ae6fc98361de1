// The RTMP publish side end to end with real peers: the devgate program, a
// real Redis holding the push record, the real key agent, Debian's ffmpeg as
// the publishing device and fakes of the two outside services (unitdesk and
// mix_business).  A Tolm client asks for a live stream; devgate sends
// set_realtime_addr to unitdesk with the rtmp_url of a one-time token; the
// fake's callback starts ffmpeg pushing H.264 and AAC to that URL; the client
// receives the stream as Zuq frames, and mix_business gets the stream-status
// report.  Refused pushes (no record, a spent token, a forged token) are
// told why and never reach the client.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <iostream>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/tolm_time.h"
#include "playtoken/jwt.h"
#include "rtmp_publish_test_util.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/ffprobe_streams.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/local_playhub.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/tolm_message.h"
#include "tolm/zuq_frame.h"

using namespace qorv::test;

namespace {

// The test side uses plain values, to sign play tokens and to start Redis. The configuration
// carries only the forms the key agent encrypted, so devgate has to work with the agent before it
// can check a token or log in to Redis.
const std::string kStreamSecret = "rtmp-e2e-stream-secret";
const std::string kIfaceSecret = "rtmp-e2e-iface-secret";
const std::string kRedisPassword = "rtmp-e2e-redis";

// Signs a play token that expires 600 s from now. A link_key adds the claims of a device recording
// with a fixed time span; inner_addr is added only when given, for a player server that must be
// told where to pull from.
std::string media_jwt(const std::string &device_id, const std::string &inner_addr = "",
                      const std::string &play_mode = "live", const std::string &link_key = "")
{
    nlohmann::json jwt = nlohmann::json::object();
    jwt["device_id"] = device_id;
    jwt["access_mode"] = "PublicCloud";
    if (!inner_addr.empty()) jwt["inner_addr"] = inner_addr;
    jwt["channel_id"] = 0;
    jwt["stream_type"] = 0;
    jwt["play_mode"] = play_mode;
    if (!link_key.empty()) {
        jwt["link_key"] = link_key;
        jwt["vod_type"] = "device";
        jwt["start_time"] = "20240102030405";
        jwt["end_time"] = "20240102040405";
    }
    jwt["user_id"] = "u1";
    jwt["expire_time"] = (long long)(time(nullptr) + 600);
    std::string out;
    playtoken::jwt_sign_hs256(kStreamSecret, jwt, out);
    return out;
}

// Polls cond every 20 ms on the calling thread, so cond runs many times and must bear repetition.
// The steady clock keeps the limit unaffected by changes of the system time.
bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the deadline, so a condition that came true during the final sleep still
    // counts. It also means a timeout of 0 tests once.
    return cond();
}

// mix_business: records the stream-status reports.
class FakeMixBusiness {
public:
    int start()
    {
        m_server.Post("/v3/inner/rtmp/stream_status_report", [this](const httplib::Request &req, httplib::Response &res) {
            {
                // The handler runs on the server's threads while the test reads from its own. Both
                // vectors grow under one lock, so entry i of each belongs to the same request.
                std::lock_guard<std::mutex> g(m_lock);
                m_bodies.push_back(req.body);
                m_types.push_back(req.get_header_value("Content-Type"));
            }
            res.set_content("{\"code\":0}", "application/json");
        });
        // The system picks the port, and binding happens before the thread starts, so port() is
        // final once start() returns and can be written into devgate's configuration.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) return -1;
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Waits for the accept loop, so that start() reports success only when the server is
        // serving, and gives up after 5 s.
        return wait_until([this] { return m_server.is_running(); }, 5000) ? 0 : -1;
    }
    ~FakeMixBusiness()
    {
        // stop() makes listen_after_bind return; joining first would wait for ever. The thread is
        // not joinable if start() failed to bind or was not called.
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    int port() const { return m_port; }
    std::vector<std::string> bodies()
    {
        // Hands out a copy, so the caller can look through it without the lock while new reports
        // arrive.
        std::lock_guard<std::mutex> g(m_lock);
        return m_bodies;
    }
    std::vector<std::string> types()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_types;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = -1;
    std::mutex m_lock;
    std::vector<std::string> m_bodies;
    std::vector<std::string> m_types;
};

// A device written out byte by byte: simple handshake, connect (with the
// maker's extension protocol), createStream, publish, then whatever the test
// sends; everything devgate answers is collected.
class ScriptedDevice {
public:
    ~ScriptedDevice()
    {
        // The order matters: the reader uses m_fd until it ends, so it is stopped and joined
        // before the descriptor is closed. Its receive does not block, so it notices the flag
        // after a sleep of about 5 ms.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    bool publish(int port, const std::string &url_path)
    {
        using namespace rtmp_pub_test;
        // True from this method means that the bytes were written, not that devgate accepted the
        // push. Callers wait for an onStatus answer to learn that.
        m_fd = tolm_test_connect("127.0.0.1", (uint16_t)port, 2000);
        if (m_fd < 0) return false;
        // Reading runs on its own thread from the start, so answers are collected while the test
        // is writing or waiting for something else.
        m_thread = std::thread([this] {
            char buf[65536];
            while (!m_stop) {
                ssize_t n = ::recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 0) {
                    std::lock_guard<std::mutex> g(m_lock);
                    m_in.append(buf, (size_t)n);
                } else if (n == 0) {
                    m_closed = true;
                    break;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
        // url_path: "/app/stream?token=..."
        size_t slash = url_path.find('/', 1);
        // For "/live/name?token=x" the app is "live" and the stream is "name?token=x". The token
        // therefore travels in the publish command's stream name and not in the connect URL.
        std::string app = url_path.substr(1, slash - 1);
        std::string stream = url_path.substr(slash + 1);
        if (!send(simple_c0c1())) return false;
        // 3073 is 1 + 1536 + 1536 bytes, the server's whole half of the simple handshake. The
        // device's last handshake part may only follow once the server's has come.
        if (!wait_until([&] { return received().size() >= 3073; }, 5000)) return false;
        std::string args = object(prop("extprotocol", str("zmv1.0")));
        // The closing 1536 bytes are plain filler, not an echo of what the server sent. The three
        // commands follow without waiting for their answers, and the chain ends at the first write
        // that fails.
        return send(std::string(1536, '\x22')) &&
               send(cmd_msg(connect_cmd("rtmp://127.0.0.1:" + std::to_string(port) + "/" + app, args))) &&
               send(cmd_msg(command("createStream", 2, null()))) &&
               send(cmd_msg(command("publish", 3, null() + str(stream) + str("live")), 1));
    }
    bool send(const std::string &bytes)
    {
        // A short write counts as a failure, since the rest of the message would be missing from
        // the stream.
        return ::write(m_fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    }
    std::string received()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_in;
    }
    // Skips the 3073 handshake bytes and parses everything received so far on each call. The count
    // is a running total, so a test looking for a new message compares it with an earlier count.
    int count(const std::string &name) { return rtmp_pub_test::count_named(rtmp_pub_test::read_out(received(), 3073), name); }
    bool closed() const { return m_closed; }

private:
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false};
    std::mutex m_lock;
    std::string m_in;
};

// A publishing device: Debian's ffmpeg sending test video and a tone.
std::unique_ptr<ChildProcess> start_ffmpeg(const std::string &url)
{
    // The -re option sends at real-time speed. A key frame every 25 pictures at 25 pictures a
    // second makes one key frame a second, and the push ends by itself after 60 s if nothing stops
    // it sooner.
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
        "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100", "-t", "60",
        // One thread: one slice per picture, as the devices send them.
        "-c:v", "libx264", "-threads", "1", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
        "-pix_fmt", "yuv420p",
        // ffmpeg's native AAC encoder, 44.1 kHz mono.
        "-c:a", "aac", "-ar", "44100", "-ac", "1", "-b:a", "64k", "-f", "flv", url});
}

// Each test gets its own Redis, fakes, configuration and devgate process, while the key agent is
// shared by the suite. Requests come from devgate to the fake unitdesk, whose handler starts the
// device or keeps the URL for it; pushed_urls carries that URL to the test body under m_lock.
class DevgateRtmpEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent = new KeldAgentProcess();
        ASSERT_EQ(agent->start(), 0);
        // The fields are encrypted once, while the agent runs, and are reused in the configuration
        // of each test.
        stream_field = agent->encrypt_field(kStreamSecret);
        iface_field = agent->encrypt_field(kIfaceSecret);
        redis_field = agent->encrypt_field(kRedisPassword);
    }
    static void TearDownTestSuite()
    {
        delete agent;
        agent = nullptr;
    }

    void SetUp() override
    {
        // A machine without ffmpeg fails the test here instead of running into a long wait for
        // frames.
        ASSERT_EQ(run_command("test -x /usr/bin/ffmpeg"), 0);
        redis = std::make_unique<RedisServer>(kRedisPassword);
        ASSERT_EQ(redis->start(), 0);
        ASSERT_EQ(unitdesk.start(), 0);
        ASSERT_EQ(mix.start(), 0);
        // Redis and the fakes are already up, so their ports can go into the configuration.
        // devgate's own three ports are chosen here, because the tests must know them as well.
        http_port = free_tcp_port();
        tolm_port = free_tcp_port();
        rtmp_port = free_tcp_port();
        std::string y =
            "configuration_center: local\n"
            // Short play tokens off, as in the sample configuration: the push
            // records must still be read from Redis.
            "enable_url_short_token: false\n"
            "unix:\n  addr: " + agent->socket_path() + "\n"
            "log:\n  path: " + dir.path() + "/\n  level: debug\n  mode: file\n"
            "devgate:\n  jwt_timeout: 60\n  service_name: DEVGATE\n  idc_id: CENTER\n"
            "jwt_stream:\n  cur_passwd: \"" + stream_field + "\"\n"
            "jwt_interface:\n  cur_passwd: \"" + iface_field + "\"\n"
            "http:\n  local_http_ip: 127.0.0.1\n  local_http_port: " + std::to_string(http_port) + "\n"
            "modules:\n  tolm:\n    lan_ip: 127.0.0.1\n    wan_ip: 127.0.0.1\n    listen: " +
            std::to_string(tolm_port) + "\n  rtmp:\n    lan_ip: 127.0.0.1\n    wan_ip: 127.0.0.1\n    listen: " +
            std::to_string(rtmp_port) + "\n"
            "unitdesk:\n  ip: 127.0.0.1\n  port: " + std::to_string(unitdesk.port()) + "\n"
            "mix_business:\n  http_server_ip: 127.0.0.1\n  http_server_port: " + std::to_string(mix.port()) + "\n"
            "redis_address:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis->port()) + "\n  passwd: \"" +
            redis_field + "\"\n";
        ASSERT_TRUE(write_file(dir.file("devgate.yaml"), y));
        devgate = std::make_unique<ChildProcess>(std::vector<std::string>{DEVGATE_BINARY, "-c", dir.file("devgate.yaml")},
                                                 dir.path());
        // devgate counts as ready once its RTMP port accepts a connection. Pumping on each try
        // keeps gathering its output, which is printed if the 20 s run out.
        ASSERT_TRUE(wait_until([&] {
            devgate->pump(0);
            int fd = tolm_test_connect("127.0.0.1", (uint16_t)rtmp_port, 200);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }, 20000)) << devgate->out();
    }

    void TearDown() override
    {
        // The device goes first and devgate second. The output has to be read before devgate is
        // reset, since the text belongs to that object.
        ffmpeg.reset();
        if (HasFailure() && devgate) {
            devgate->pump(100);
            const std::string &o = devgate->out();
            // Only the last 6000 characters are printed, where the reason for a failure is most
            // likely to stand; a shorter output is printed whole.
            std::cerr << "devgate output:\n" << o.substr(o.size() > 6000 ? o.size() - 6000 : 0) << "\n";
        }
        devgate.reset();
        if (HasFailure()) {
            // devgate's log, for the failure's reader.
            run_command("grep -h -v -E \"check uuid|recv data len|basic header|partial RTMP|create message|empty payload|send timer|epoll\" " + dir.path() + "/*.log | tail -n 120 1>&2");
        }
    }

    // Pushes to the rtmp_url of every set_realtime_addr (a device told by
    // unitdesk where to publish); url_edit may change the URL first.
    void push_on_request(std::function<std::string(const std::string &)> url_edit = nullptr)
    {
        // The handler stays registered after this function returns, so url_edit is captured by
        // value.
        unitdesk.on("set_realtime_addr", [this, url_edit](const UnitdeskRequest &req) {
            std::string url = req.param.value("rtmp_url", "");
            std::lock_guard<std::mutex> g(m_lock);
            // The URL is stored before url_edit changes it, so a test can check what devgate
            // really sent even when the device uses another one.
            pushed_urls.push_back(url);
            if (url_edit) url = url_edit(url);
            // Only the first request starts a device. A repeated request is recorded but does not
            // start a second push to the same stream.
            if (!ffmpeg) ffmpeg = start_ffmpeg(url);
        });
    }

    // Whether devgate's log holds the text (the log is written as it goes).
    bool log_has(const std::string &text)
    {
        // The text is matched literally but sits inside double quotes in a shell command, so it
        // must not hold quotes, dollar signs or backticks. A log that does not exist yet also
        // gives false.
        return run_command("grep -q -F \"" + text + "\" " + dir.path() + "/*.log") == 0;
    }

    static KeldAgentProcess *agent;
    static std::string stream_field, iface_field, redis_field;
    TempDir dir{"qorv-dgrtmp"};
    std::unique_ptr<RedisServer> redis;
    FakeUnitdesk unitdesk;
    FakeMixBusiness mix;
    std::unique_ptr<ChildProcess> devgate;
    std::unique_ptr<ChildProcess> ffmpeg;
    std::mutex m_lock;
    std::vector<std::string> pushed_urls;
    int http_port = 0, tolm_port = 0, rtmp_port = 0;
};

KeldAgentProcess *DevgateRtmpEndToEnd::agent = nullptr;
std::string DevgateRtmpEndToEnd::stream_field;
std::string DevgateRtmpEndToEnd::iface_field;
std::string DevgateRtmpEndToEnd::redis_field;

TEST_F(DevgateRtmpEndToEnd, PushedStreamReachesTheTolmClientAndIsReported)
{
    // The record's key ends in the name that also appears as the stream in the rtmp_url. It must
    // be stored before the client connects, because the push is checked against it.
    ASSERT_TRUE(redis->set("PAAS:RTMP_PUSH:dev1_000_00", "{\"devgate_key\":\"127.0.0.1\"}"));
    push_on_request();
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)tolm_port), 0);
    ASSERT_EQ(client.handshake("live", "dev1", media_jwt("dev1"), 1, 5000), 0);
    ASSERT_TRUE(unitdesk.wait_for("set_realtime_addr", 1, 10000));
    {
        std::lock_guard<std::mutex> g(m_lock);
        ASSERT_EQ(pushed_urls.size(), 1u);
        // rfind with position 0 is a prefix test. The token after the prefix differs from run to
        // run, so it is left out of the comparison.
        EXPECT_EQ(pushed_urls[0].rfind("rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/live/dev1_000_00?token=", 0),
                  0u)
            << pushed_urls[0];
    }
    // Key frames with the parameter sets, inter frames and AAC.
    ASSERT_TRUE(client.wait_until(
        [&] {
            // With a key frame every 25 pictures, a second key frame means a full group went
            // through, about 24 inter frames. At 44100 / 1024, about 43 AAC frames a second, the
            // audio count is reached in about half a second.
            int key = 0, inter = 0, audio = 0;
            for (const auto &f : client.frames()) {
                key += f.frame_type == FRAME_TYPE_I;
                inter += f.frame_type == FRAME_TYPE_P;
                audio += f.frame_type == FRAME_TYPE_A;
            }
            return key >= 2 && inter >= 20 && audio >= 20;
        },
        30000))
        << "frames: " << client.frames().size();
    // A copy, since more frames arrive meanwhile; key below points into it and stays valid.
    auto frames = client.frames();
    const TolmTestFrame *key = nullptr;
    for (const auto &f : frames) {
        if (f.frame_type == FRAME_TYPE_I) {
            key = &f;
            break;
        }
    }
    ASSERT_NE(key, nullptr);
    ASSERT_GT(key->data.size(), 8u);
    // The first four bytes are the start code. The low five bits of 0x67 are 7, the H.264 type of
    // a sequence parameter set, without which a decoder cannot start.
    EXPECT_EQ(std::vector<uint8_t>(key->data.begin(), key->data.begin() + 5),
              (std::vector<uint8_t>{0, 0, 0, 1, 0x67}))
        << "a key frame starts with its SPS";
    {
        // libx264 writes its version and settings as user-data SEI in the
        // first picture: that SEI reaches the client inside the picture's
        // frame, in front of its slice.
        int sei_at = -1, slice_at = -1, at = 0;
        // Type 6 is SEI and type 5 a slice of a key picture. Only the first of each is kept; were
        // there no slice, slice_at would stay -1 and the order check below would fail.
        for (const auto &u : h264_nal_units(key->data.data(), key->data.size())) {
            if (u.type == 6 && sei_at < 0) sei_at = at;
            if (u.type == 5 && slice_at < 0) slice_at = at;
            ++at;
        }
        const std::string text(key->data.begin(), key->data.end());
        ASSERT_GE(sei_at, 0) << "the first key frame came without the encoder's SEI";
        EXPECT_LT(sei_at, slice_at);
        EXPECT_NE(text.find("x264 - core"), std::string::npos);
    }
    // One slice per picture: one Zuq frame per video tag, audio in between.
    ASSERT_GE(frames.size(), 6u);
    // The client must start on a key frame to decode anything. A second key frame right behind it
    // would mean that the picture's parameter sets, SEI and slice had been split into several
    // frames.
    EXPECT_EQ(frames[0].frame_type, (uint32_t)FRAME_TYPE_I);
    EXPECT_NE(frames[1].frame_type, (uint32_t)FRAME_TYPE_I);
    // Timestamps run forward.
    uint64_t last = 0;
    int backwards = 0;
    for (const auto &f : frames) {
        // Only inter frames are compared with each other, so the way audio is mixed in between
        // does not matter. Equal timestamps pass; only a step back counts.
        if (f.frame_type != FRAME_TYPE_P) continue;
        backwards += f.timestamp < last;
        last = f.timestamp;
    }
    EXPECT_EQ(backwards, 0);
    // The stream-status report, with the device's facts.
    ASSERT_TRUE(wait_until([&] { return !mix.bodies().empty(); }, 10000));
    nlohmann::json report = nlohmann::json::parse(mix.bodies()[0]);
    EXPECT_EQ(report["service_name"], "devgate");
    EXPECT_EQ(report["device_id"], "dev1");
    EXPECT_EQ(report["channel_id"], 0);
    EXPECT_EQ(report["service_port"], rtmp_port);
    EXPECT_EQ(report["status"], "stream_pushing");
    EXPECT_EQ(report["idc_id"], "CENTER");
    EXPECT_EQ(mix.types()[0], "application/json");
    // One report per 15 s while the device pushes, measured by the reports'
    // own times (whole seconds), not by when this test saw them.
    ASSERT_TRUE(wait_until([&] { return mix.bodies().size() >= 2; }, 25000));
    // Checked within one 20 ms poll of the second report's arrival, so a third would mean that
    // reports come in bursts.
    EXPECT_EQ(mix.bodies().size(), 2u);
    nlohmann::json second = nlohmann::json::parse(mix.bodies()[1]);
    int64_t t1 = TolmTime::rfc3339_2_utc_timestamp(report["status_time"].get<std::string>().c_str());
    int64_t t2 = TolmTime::rfc3339_2_utc_timestamp(second["status_time"].get<std::string>().c_str());
    // Times cut to whole seconds can shift the difference by almost one second, so 13 s is asked
    // for, not 15. Two reports sent together would give 0 or 1 s and fail.
    EXPECT_GE((t2 - t1) * 1000, 13000) << "two reports within 15 s: " << report["status_time"] << " "
                                       << second["status_time"];

    // A peer sending garbage to the RTMP port is closed; the stream goes on.
    {
        int fd = tolm_test_connect("127.0.0.1", (uint16_t)rtmp_port, 2000);
        ASSERT_GE(fd, 0);
        // 1537 bytes is the length of the version byte plus the first handshake block, so devgate
        // has a full opening to judge. The version byte is 6, where a plain RTMP handshake starts
        // with 3.
        std::string junk(1537, '\x06');
        ASSERT_EQ(::write(fd, junk.data(), junk.size()), (ssize_t)junk.size());
        bool closed = wait_until([&] {
            char b[4096];
            ssize_t n = ::recv(fd, b, sizeof(b), MSG_DONTWAIT);
            // An orderly close returns 0 and a reset returns an error; both count as closed. Only
            // "nothing to read yet" keeps the wait going.
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }, 15000);
        ::close(fd);
        EXPECT_TRUE(closed);
        // The count is taken after the garbage peer has been dealt with, so the ten further frames
        // must have arrived since then.
        size_t before = client.frames().size();
        EXPECT_TRUE(client.wait_until([&] { return client.frames().size() > before + 10; }, 10000));
    }

    // The device goes away: the client is told and closed.
    ffmpeg.reset();
    // Either sign is accepted, as the connection may end before or after the notice is seen.
    EXPECT_TRUE(client.wait_until([&] { return client.peer_closed() || client.count(0x030F) > 0; }, 20000));
}

TEST_F(DevgateRtmpEndToEnd, PushWithoutRecordIsRefused)
{
    // No record is stored for dev2, and that is the one difference from a push that succeeds: the
    // client, the request and the one-time token are all as usual.
    push_on_request();
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)tolm_port), 0);
    ASSERT_EQ(client.handshake("live", "dev2", media_jwt("dev2"), 1, 5000), 0);
    ASSERT_TRUE(unitdesk.wait_for("set_realtime_addr", 1, 10000));
    // devgate closes the push at once; ffmpeg gives up.
    ASSERT_TRUE(wait_until([&] { return ffmpeg && !ffmpeg->running(); }, 20000));
    EXPECT_TRUE(client.frames().empty());
    // The log is written in its own time, so the line is waited for. It proves that the missing
    // record was the cause of the refusal and not some other error.
    EXPECT_TRUE(wait_until([&] { return log_has("redis no exist m_device_id:dev2_000_00"); }, 5000));
}

TEST_F(DevgateRtmpEndToEnd, ForgedTokenNeverFeedsTheStream)
{
    // The record exists here, so a refusal can come only from the token.
    ASSERT_TRUE(redis->set("PAAS:RTMP_PUSH:dev3_000_00", "{}"));
    push_on_request([](const std::string &url) {
        // Everything up to the token is kept, so the push still names the right app and stream.
        // The replacement is 32 characters that devgate never issued.
        return url.substr(0, url.find("?token=")) + "?token=00000000000000000000000000000000";
    });
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)tolm_port), 0);
    ASSERT_EQ(client.handshake("live", "dev3", media_jwt("dev3"), 1, 5000), 0);
    ASSERT_TRUE(unitdesk.wait_for("set_realtime_addr", 1, 10000));
    ASSERT_TRUE(wait_until([&] { return ffmpeg != nullptr; }, 5000));
    // The pusher is told why (an error status ffmpeg reports) and closed.
    EXPECT_TRUE(wait_until([&] {
        // Output is collected while waiting, so the process cannot stall on a full pipe. The
        // longer pump after the loop picks up what it wrote just before it ended.
        ffmpeg->pump(0);
        return !ffmpeg->running();
    }, 30000));
    ffmpeg->pump(100);
    EXPECT_NE(ffmpeg->out().find("publish refused: the token is invalid, expired or already used"), std::string::npos)
        << ffmpeg->out();
    EXPECT_TRUE(client.frames().empty());
    EXPECT_TRUE(log_has("rtmp verify token failed, no find pull uuid, stream_name_:dev3_000_00"));
    // The search uses the full forged token, so a log line holding a shortened or masked form of
    // it does not fail the check.
    EXPECT_FALSE(log_has("00000000000000000000000000000000")) << "tokens are logged masked";
}

// The player-facing server pulls the pushed stream from devgate and a real
// player decodes it over RTMP.
TEST_F(DevgateRtmpEndToEnd, PlayhubPullsThePushAndFfprobeDecodesIt)
{
    ASSERT_EQ(run_command("test -x /usr/bin/ffprobe"), 0);
    ASSERT_TRUE(redis->set("PAAS:RTMP_PUSH:dev4_000_00", "{}"));
    push_on_request();
    LocalPlayhubOptions o;
    o.agent_socket = agent->socket_path();
    o.stream_field = stream_field;
    o.iface_field = iface_field;
    o.log_level = "warn";
    o.log_mode = "file";
    o.log_dir = dir.file("playhub-logs");
    o.limit_ms = 20000;
    std::unique_ptr<ChildProcess> started;
    // A fatal failure inside a helper only leaves the helper. This wrapper ends the test as well,
    // before the null pointer in started would be used.
    ASSERT_NO_FATAL_FAILURE(start_local_playhub(started, dir, o));
    ChildProcess &playhub = *started;
    const int ph_rtmp = o.rtmp_port, ph_rtsp = o.rtsp_port;

    // The inner_addr claim names devgate's Tolm port, so the player server pulls from there.
    // Nothing is pushed until a player arrives: its pull makes devgate ask for the stream, and
    // that request starts ffmpeg.
    std::string token = media_jwt("dev4", "127.0.0.1:" + std::to_string(tolm_port));
    std::string url = "rtmp://127.0.0.1:" + std::to_string(ph_rtmp) + "/live/dev4?token=" + token;
    std::string out = dir.file("probe.json");
    // The time limit turns a stalled probe into a failing exit code. Errors go to a file of their
    // own, so the JSON stays parseable and the messages can be shown on failure.
    std::string cmd = "timeout 60 /usr/bin/ffprobe -v error -show_streams -of json \"" + url + "\" > " + out +
                      " 2>" + dir.file("probe.err");
    int rc = run_command(cmd);
    playhub.pump(0);
    ASSERT_EQ(rc, 0) << read_file(dir.file("probe.err")) << playhub.out();
    std::vector<ProbedStream> probe;
    std::string error;
    ASSERT_TRUE(parse_ffprobe_streams(read_file(out), &probe, &error)) << error << "\n" << read_file(out);
    const ProbedStream *video = find_probed_stream(probe, "video");
    ASSERT_NE(video, nullptr) << read_file(out);
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(video->width, 320);
    EXPECT_EQ(video->height, 240);
    const ProbedStream *audio = find_probed_stream(probe, "audio");
    ASSERT_NE(audio, nullptr) << read_file(out);
    EXPECT_EQ(audio->codec, "aac");
    // The pushed stream's own configuration: 44.1 kHz mono.
    EXPECT_EQ(audio->sample_rate, "44100");
    EXPECT_EQ(audio->channels, 1);

    // A player decodes three seconds of the audio without a complaint.
    std::string err = dir.file("decode.err");
    // With -xerror an error ends the run with a failing code, and at this log level anything
    // written is a complaint. That is why both the exit code and the empty error file are checked.
    rc = run_command("timeout 60 /usr/bin/ffmpeg -nostdin -v error -xerror -i \"" + url +
                     "\" -map 0:a -t 3 -f null - 2>" + err);
    EXPECT_EQ(rc, 0) << read_file(err);
    EXPECT_EQ(read_file(err), "");

    // An RTSP player of the same stream gets the audio track too.
    std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(ph_rtsp) + "/live/dev4?token=" + token;
    std::string rtsp_out = dir.file("probe-rtsp.json");
    rc = run_command("timeout 60 /usr/bin/ffprobe -v error -rtsp_transport tcp -show_streams -of json \"" + rtsp +
                     "\" > " + rtsp_out + " 2>" + dir.file("probe-rtsp.err"));
    ASSERT_EQ(rc, 0) << read_file(dir.file("probe-rtsp.err"));
    std::vector<ProbedStream> rprobe;
    ASSERT_TRUE(parse_ffprobe_streams(read_file(rtsp_out), &rprobe, &error)) << error << "\n" << read_file(rtsp_out);
    const ProbedStream *rtsp_audio = find_probed_stream(rprobe, "audio");
    ASSERT_NE(rtsp_audio, nullptr) << read_file(rtsp_out);
    EXPECT_EQ(rtsp_audio->codec, "aac");
    EXPECT_EQ(rtsp_audio->sample_rate, "44100");
    EXPECT_EQ(rtsp_audio->channels, 1);
}

// A device pushing a recording: the client's playback control reaches it
// as play_record commands through unitdesk, and the last client leaving
// stops it.
TEST_F(DevgateRtmpEndToEnd, PlaybackControlIsRelayedThroughUnitdesk)
{
    // For a recording the name ends in the link key of the play token, here lk1, where the live
    // tests have 00.
    ASSERT_TRUE(redis->set("PAAS:RTMP_PUSH:dev5_000_lk1", "{}"));
    unitdesk.on("play_record", [this](const UnitdeskRequest &req) {
        std::string url = req.param.value("rtmp_url", "");
        // play_record is used both to start the push, with a URL, and to control it, without one.
        // Only the first kind may start a device.
        if (url.empty()) return;
        std::lock_guard<std::mutex> g(m_lock);
        pushed_urls.push_back(url);
        if (!ffmpeg) ffmpeg = start_ffmpeg(url);
    });
    auto control = [&] {
        std::vector<nlohmann::json> out;
        for (const auto &r : unitdesk.requests("play_record")) {
            // Commands that control playback carry a status, which tells them apart from the
            // request that starts the push.
            if (r.param.contains("status")) out.push_back(r.param);
        }
        return out;
    };
    auto has = [&](int status, int speed, int frame) {
        for (const auto &p : control()) {
            // The fallbacks -9 and "x" match none of the expected values, so a field that is
            // missing can never pass as a match.
            if (p.value("status", -9) == status && p.value("speed", -9) == speed && p.value("frame", -9) == frame &&
                p.value("session", "") == "lk1" && p.value("endtime", "x").empty())
                return true;
        }
        return false;
    };
    // Held by pointer so that the test can make the client leave halfway through, by destroying
    // it.
    auto client = std::make_unique<TolmTestClient>();
    ASSERT_EQ(client->connect("127.0.0.1", (uint16_t)tolm_port), 0);
    ASSERT_EQ(client->handshake("vod", "dev5", media_jwt("dev5", "", "vod", "lk1"), 1, 5000), 0);
    ASSERT_TRUE(unitdesk.wait_for("play_record", 1, 10000));
    {
        std::lock_guard<std::mutex> g(m_lock);
        ASSERT_EQ(pushed_urls.size(), 1u);
        EXPECT_NE(pushed_urls[0].find("/vod/dev5_000_lk1?token="), std::string::npos) << pushed_urls[0];
    }
    // Control starts only once the recording is flowing, so devgate has a running push to apply
    // the commands to.
    ASSERT_TRUE(client->wait_until([&] { return client->frames().size() > 20; }, 30000));

    TolmMessagePayloadPlaybackSpeedReq quarter;
    quarter.set_plaback_speed("1/4", 3);
    ASSERT_EQ(client->send_message(quarter), 0);
    // Status 0 is play, and 1/4 is 2^-2, hence speed -2. Frame -1 means that the position stays as
    // it is.
    EXPECT_TRUE(wait_until([&] { return has(0, -2, -1); }, 10000)) << "speed 1/4 becomes speed -2";
    TolmMessagePayloadPlaybackSpeedReq pause;
    pause.set_plaback_speed("0", 1);
    ASSERT_EQ(client->send_message(pause), 0);
    // A pause is sent as status 1 with speed 0. The speed alone would not do, since 0 also stands
    // for normal play.
    EXPECT_TRUE(wait_until([&] { return has(1, 0, -1); }, 10000)) << "speed 0 becomes a pause";
    TolmMessagePayloadPlaybackSkipReq skip;
    skip.set_playback_skip_start_pos(2000);
    ASSERT_EQ(client->send_message(skip), 0);
    // The frame is 2000 * 25 / 1000 = 50. The command has status 0, so it also differs from the
    // pause sent just before it.
    EXPECT_TRUE(wait_until([&] { return has(0, 0, 50); }, 10000)) << "2000 ms at 25 fps is frame 50";
    // No stop has been sent so far, so the one found below must come from the client's leaving.
    EXPECT_FALSE(has(4, 0, -1));

    // The last client leaves: the device is told to stop.
    client.reset();
    EXPECT_TRUE(wait_until([&] { return has(4, 0, -1); }, 15000));
    // Looks at the starting request and the control commands alike: each must name the device and
    // carry a bearer token.
    for (const auto &r : unitdesk.requests("play_record")) {
        EXPECT_EQ(r.device_id, "dev5");
        EXPECT_EQ(r.authorization.rfind("Bearer ", 0), 0u);
    }
}

// The device's custom data becomes the clients' playback notices.
TEST_F(DevgateRtmpEndToEnd, CustomDataBecomesPlaybackNotices)
{
    ASSERT_TRUE(redis->set("PAAS:RTMP_PUSH:dev6_000_lk6", "{}"));
    unitdesk.on("play_record", [this](const UnitdeskRequest &req) {
        std::string url = req.param.value("rtmp_url", "");
        if (url.empty()) return;
        std::lock_guard<std::mutex> g(m_lock);
        // Only the URL is kept and no ffmpeg is started, because this test plays the device
        // itself.
        pushed_urls.push_back(url);
    });
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)tolm_port), 0);
    ASSERT_EQ(client.handshake("vod", "dev6", media_jwt("dev6", "", "vod", "lk6"), 1, 5000), 0);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(m_lock);
        return !pushed_urls.empty();
    }, 10000));
    std::string url;
    {
        std::lock_guard<std::mutex> g(m_lock);
        url = pushed_urls[0];
    }
    ScriptedDevice device;
    // The search starts behind the seven characters of the scheme, so it finds the slash after
    // host and port. What remains, "/vod/dev6_000_lk6?token=...", is the form publish() takes
    // apart.
    ASSERT_TRUE(device.publish(rtmp_port, url.substr(url.find('/', strlen("rtmp://")))));
    // Custom data is sent only after devgate has answered the publish command, when the connection
    // counts as a publisher of this stream.
    ASSERT_TRUE(wait_until([&] { return device.count("onStatus") >= 1; }, 10000));
    using namespace rtmp_pub_test;
    auto custom = [](const std::string &text) {
        // Type 18 is RTMP's data message. It carries the name onCustomData and an object whose
        // data field holds the device's JSON as text.
        return message(5, 18, 1, 0, str("onCustomData") + object(prop("data", long_str(text))));
    };
    ASSERT_TRUE(device.send(custom("{\"curdatetime\":\"20240102030405\",\"totalframe\":250,\"curframe\":25}")));
    // Each notice is awaited before the next text is sent, which ties the three message types to
    // progress, device ready and play over in turn.
    ASSERT_TRUE(client.wait_for(0x0210, 1, 10000));
    ASSERT_TRUE(device.send(custom("{\"event\":\"deviceready\"}")));
    ASSERT_TRUE(client.wait_for(0x020A, 1, 10000));
    ASSERT_TRUE(device.send(custom("{\"event\":\"playover\"}")));
    ASSERT_TRUE(client.wait_for(0x0208, 1, 10000));
    for (const auto &m : client.messages()) {
        if (m.type != 0x0210) continue;
        // Exceptions are turned off, so a payload that is not JSON fails the next check and is
        // printed, instead of throwing out of the test.
        nlohmann::json j = nlohmann::json::parse(m.payload(), nullptr, false);
        ASSERT_TRUE(j.is_object()) << m.payload();
        // The device sent no video, so there is no measured rate and 25 is used: 250 frames make
        // 10000 ms, and frame 25 is at 1000 ms.
        EXPECT_EQ(j.value("duration", 0), 10000);
        EXPECT_EQ(j.value("cur_time", 0), 1000);
    }
    EXPECT_FALSE(device.closed());
}

// A live client's key-frame request reaches an RTMP device as its own call.
TEST_F(DevgateRtmpEndToEnd, KeyFrameRequestsReachTheDevice)
{
    ASSERT_TRUE(redis->set("PAAS:RTMP_PUSH:dev7_000_00", "{}"));
    unitdesk.on("set_realtime_addr", [this](const UnitdeskRequest &req) {
        std::lock_guard<std::mutex> g(m_lock);
        // The URL is stored for the scripted device below, which can count the calls devgate makes
        // to it; ffmpeg could not show them.
        pushed_urls.push_back(req.param.value("rtmp_url", ""));
    });
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)tolm_port), 0);
    ASSERT_EQ(client.handshake("live", "dev7", media_jwt("dev7"), 1, 5000), 0);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(m_lock);
        return !pushed_urls.empty();
    }, 10000));
    std::string url;
    {
        std::lock_guard<std::mutex> g(m_lock);
        url = pushed_urls[0];
    }
    ScriptedDevice device;
    ASSERT_TRUE(device.publish(rtmp_port, url.substr(url.find('/', strlen("rtmp://")))));
    // A client was waiting: the device is asked for a key frame at once.
    ASSERT_TRUE(wait_until([&] { return device.count("ZMV.InsertKeyframe") >= 1; }, 10000));
    // At least one request has already come, so the client's own request is proved by growth past
    // this count and not by a fixed number.
    int before = device.count("ZMV.InsertKeyframe");
    TolmMessagePayloadLiveReqIFrame req;
    ASSERT_EQ(client.send_message(req), 0);
    EXPECT_TRUE(wait_until([&] { return device.count("ZMV.InsertKeyframe") > before; }, 10000));
    // The device answers; the connection stays.
    ASSERT_TRUE(device.send(rtmp_pub_test::cmd_msg(rtmp_pub_test::command("_result", 10001, rtmp_pub_test::null()))));
    // Nothing is expected to happen, so there is no event to wait for. The pause gives devgate
    // time to react to the answer before the connection is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(device.closed());
}

// The in-house RTMP client library publishing as the device (rtmp_pull
// over a vrx publisher): devgate's key-frame request reaches it as an event
// and is answered with a key frame at once; the client receives the stream.
TEST_F(DevgateRtmpEndToEnd, VrxPublisherAnswersKeyFrameRequestsAndFeedsTheClient)
{
    const std::string src = dir.file("device.flv");
    // The file is encoded before the client connects, so the publisher can start at once when the
    // URL arrives. It has the same picture size, key-frame distance and audio form as the live
    // device in the other tests.
    ASSERT_EQ(run_command("/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
                          "-f lavfi -i sine=frequency=1000:sample_rate=44100 -t 8 -c:v libx264 -threads 1 "
                          "-preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -ar 44100 -ac 1 "
                          "-f flv " + src),
              0);
    ASSERT_TRUE(redis->set("PAAS:RTMP_PUSH:dev8_000_00", "{}"));
    unitdesk.on("set_realtime_addr", [this](const UnitdeskRequest &req) {
        std::lock_guard<std::mutex> g(m_lock);
        pushed_urls.push_back(req.param.value("rtmp_url", ""));
    });
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)tolm_port), 0);
    ASSERT_EQ(client.handshake("live", "dev8", media_jwt("dev8"), 1, 5000), 0);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(m_lock);
        return !pushed_urls.empty();
    }, 10000));
    std::string url;
    {
        std::lock_guard<std::mutex> g(m_lock);
        url = pushed_urls[0];
    }
    // The publisher is started from the test body and not in the handler, so the request to
    // unitdesk has already been taken when the push begins.
    ChildProcess pub({RTMP_PULL_BINARY, "--publish", src, "--seconds", "60", url});
    // A client was waiting: devgate asks at once, the publisher answers.
    ASSERT_TRUE(pub.wait_output("key frame sent on request", 15000)) << pub.out();
    ASSERT_TRUE(client.wait_until(
        [&] {
            int key = 0, inter = 0, audio = 0;
            for (const auto &f : client.frames()) {
                key += f.frame_type == FRAME_TYPE_I;
                inter += f.frame_type == FRAME_TYPE_P;
                audio += f.frame_type == FRAME_TYPE_A;
            }
            return key >= 2 && inter >= 20 && audio >= 20;
        },
        30000))
        << "frames: " << client.frames().size() << "\n" << pub.out();
    const auto frames = client.frames();
    ASSERT_FALSE(frames.empty());
    // Devgate's first request was answered with a key frame, and the client's stream has to open
    // with one that carries its parameter sets.
    EXPECT_EQ(frames[0].frame_type, (uint32_t)FRAME_TYPE_I);
    ASSERT_GT(frames[0].data.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(frames[0].data.begin(), frames[0].data.begin() + 5),
              (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
    // The client's own request is answered the same way.
    const size_t seen = pub.out().size();
    TolmMessagePayloadLiveReqIFrame req;
    ASSERT_EQ(client.send_message(req), 0);
    EXPECT_TRUE(pub.wait_output("key frame sent on request", 15000, seen)) << pub.out();
    // The publisher is left to end by itself; an exit code other than 0, or no exit within 60 s,
    // fails the test.
    EXPECT_EQ(pub.wait_exit(60000), 0) << pub.out();
}

}  // namespace
