// The GB28181 device connections on a real psgate worker: the camera
// simulator sends real H.264/H.265 + G.711 as PS over RTP (UDP, or TCP with
// arbitrary splits), with reordering and loss; the frames that reach the
// stream hub have the right types, timestamps and stream description, video
// starts with a key frame, a foreign SSRC is dropped when so configured, and
// unitdesk (a fake) sees the keep-alive and stop requests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "config/tolm_config.h"
#include "gb28181_conn.h"
#include "net/tolm_server.h"
#include "gb_udp_conn_close_mgr.h"
#include "ps_session_settings.h"
#include "ps_source.h"
#include "tolm_conn_tolm.h"
#include "psgate_config.h"
#include "psgate_worker.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_media.h"
#include "tolm/ostnet_message.h"
#include "tolm/zuq_frame.h"
#include "tools/ps_camera/ps_camera.h"

using namespace qorv::test;

namespace {

struct Seen {
    int type = 0;
    bool key = false;
    uint64_t ts = 0;
    ZuqEncodeInfo info{};
    uint32_t len = 0;
};

std::mutex g_seen_lock;
std::vector<Seen> g_seen;
std::vector<uint16_t> g_notices;

// The stream hub with one recording "client".
class RecordingSource : public psgate::PsgateSource {
public:
    using psgate::PsgateSource::PsgateSource;
    int send_to_all_client(OstnetSharedPtrMessage *msg, bool key) override
    {
        if (msg == nullptr) return -1;
        const auto *d = (const unsigned char *)msg->data();
        int n = msg->data_len();
        std::lock_guard<std::mutex> g(g_seen_lock);
        if (n > 6 && d[0] == 0x01 && d[1] == 0x02) {
            Seen s;
            ZuqFrameInfo fi{};
            if (ZuqUnpackFrame(d + 6, (uint32_t)(n - 6), &fi, &s.info) >= 0) {
                s.type = (int)fi.frameType;
                s.ts = fi.timestamp;
                s.len = fi.frameLen;
                s.key = key;
                g_seen.push_back(s);
            }
        } else if (n >= 2) {
            g_notices.push_back((uint16_t)((d[0] << 8) | d[1]));
        }
        return 0;
    }
};

::Source *make_recording_source(const std::string &mode, const std::string &name, ::TolmWorker *w)
{
    return new RecordingSource(mode, name, w);
}

// A watching client that is only counted: it sits in the hub's client list
// (so that talk starts and no-client checks pass) and takes every notice
// without a worker of its own.
class IdleClient : public psgate::TolmConnTolm {
public:
    explicit IdleClient(int fd) : psgate::TolmConnTolm(fd, 5001, nullptr) {}
    int notify_client_device_offline() override { return 0; }
    int notify_client_device_online() override { return 0; }
};

std::vector<std::unique_ptr<IdleClient>> g_idle_clients;
std::vector<int> g_idle_fds;

::Source *make_watched_source(const std::string &mode, const std::string &name, ::TolmWorker *w)
{
    auto *s = new RecordingSource(mode, name, w);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
        g_idle_fds.push_back(sv[1]);
        g_idle_clients.push_back(std::make_unique<IdleClient>(sv[0]));
        s->add_tolm_client_conn(g_idle_clients.back().get());
    }
    return s;
}

void drop_idle_clients()
{
    g_idle_clients.clear();
    for (int fd : g_idle_fds) close(fd);
    g_idle_fds.clear();
}

std::vector<Seen> seen()
{
    std::lock_guard<std::mutex> g(g_seen_lock);
    return g_seen;
}

bool wait_until(const std::function<bool()> &pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

int udp_socket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&a, sizeof(a)) != 0) return -1;
    socklen_t l = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &l);
    *port = ntohs(a.sin_port);
    int sz = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
    return fd;
}

// The session host the connections reach through their server: the
// settings the test gives.
class DeviceHost : public psgate::SessionHost {
public:
    psgate::SessionSettings session_settings() const override
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_settings;
    }
    void set(const psgate::SessionSettings &st)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_settings = st;
    }

private:
    mutable std::mutex m_lock;
    psgate::SessionSettings m_settings;
};

class DeviceConnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(g_seen_lock);
            g_seen.clear();
            g_notices.clear();
        }
        ASSERT_EQ(unitdesk.start(), 0);
        server.set_transport_host(&host);
        psgate::SessionTimeouts live;
        live.client_timeout = 600000;
        psgate::SessionSettings st = install_settings({{"live", live}});
        unitdesk.set_bearer_secret(st.interface_secret);
        watched.store(false);
        // The hub of each new stream records what it is given; a watched
        // one has a client from the start.
        worker = new PsgateWorker(77, psgate_config, [this](const std::string &mode, const std::string &name, ::TolmWorker *w) {
            return watched.load() ? make_watched_source(mode, name, w) : make_recording_source(mode, name, w);
        });
        ASSERT_EQ(worker->init(), 0);
    }
    void TearDown() override
    {
        worker->stop();
        // The worker's thread is detached and leaves at the top of its next
        // pass (a few ms); nothing tells when, so allow it generously.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        delete worker;
        drop_idle_clients();
    }

    // The settings the connections read at start, with these time-outs by
    // play mode.
    psgate::SessionSettings install_settings(const std::map<std::string, psgate::SessionTimeouts> &timeouts)
    {
        psgate::SessionSettings st;
        st.unitdesk_host = "127.0.0.1";
        st.unitdesk_port = (uint16_t)unitdesk.port();
        st.interface_secret = "device-test-interface-secret";
        st.check_ssrc = true;
        st.timeouts = timeouts;
        host.set(st);
        return st;
    }

    psgate::DeviceConnParams params(const std::string &transport, int fd, uint16_t port, const std::string &name)
    {
        psgate::DeviceConnParams p;
        p.transport = transport;
        p.fd = fd;
        p.log_handle = 5000;
        p.stream_name = name;
        p.device_id = "34020000001320000001";
        p.channel_index = 1;
        p.stream_id = 0;
        p.session_id = "sess-" + name;
        p.play_mode = "live";
        p.check_info = std::make_shared<GbCkeckInfo>();
        p.port = port;
        return p;
    }

    DeviceHost host;
    TolmConfig config;
    ::TolmServer server{config};
    PsgateConfig psgate_config;  // psgate's defaults, for the worker
    FakeUnitdesk unitdesk;
    PsgateWorker *worker = nullptr;
    std::atomic<bool> watched{false};
};

// Frames as the hub saw them: video starts with a key frame, types and
// timestamps follow the source media, the description matches it.
void expect_stream(const std::vector<Seen> &got, const std::vector<MediaFrame> &sent, uint32_t video_codec,
                   bool lossless)
{
    ASSERT_FALSE(got.empty());
    std::vector<const Seen *> v;
    size_t audio = 0;
    for (const auto &s : got) {
        if (s.type == 249) {
            audio++;
            EXPECT_FALSE(s.key);
            EXPECT_EQ(s.len, 320u);  // 40 ms of 8 kHz A-law
            continue;
        }
        v.push_back(&s);
    }
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[0]->type, 250) << "video must begin with a key frame";
    EXPECT_TRUE(v[0]->key);
    for (size_t i = 1; i < v.size(); i++) EXPECT_GT(v[i]->ts, v[i - 1]->ts);
    for (const Seen *s : v) {
        EXPECT_EQ(s->key, s->type == 250);
        EXPECT_EQ(s->ts % 40, 0u);
        if (s->type != 250) continue;  // only key frames carry the description
        EXPECT_EQ(s->info.VideoInfo.codecType, video_codec);
        EXPECT_EQ(s->info.VideoInfo.width, 320);
        EXPECT_EQ(s->info.VideoInfo.height, 240);
        EXPECT_EQ(s->info.VideoInfo.frameRateNum / (s->info.VideoInfo.frameRateDen ? s->info.VideoInfo.frameRateDen : 1), 25u);
    }
    size_t sent_video = 0, sent_audio = 0;
    for (const auto &f : sent) (f.kind == MediaKind::G711A ? sent_audio : sent_video)++;
    if (lossless) {
        // The last video frame ends only with the next one.
        EXPECT_GE(v.size() + 1, sent_video);
        EXPECT_GE(audio + 1, sent_audio);
    } else {
        EXPECT_GT(v.size(), sent_video / 3);
        EXPECT_GT(audio, sent_audio / 2);
    }
}

}  // namespace

TEST_F(DeviceConnTest, UdpLiveFramesReorderLossAndStop)
{
    struct Case {
        const char *name;
        bool h265;
        double loss, reorder;
    } cases[] = {{"h264-clean", false, 0, 0}, {"h265-reorder", true, 0, 0.05}, {"h264-loss", false, 0.01, 0.03}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(g_seen_lock);
            g_seen.clear();
        }
        uint16_t port = 0;
        int fd = udp_socket(&port);
        ASSERT_GE(fd, 0);
        std::string name = std::string("dev_") + c.name;
        auto *conn = new psgate::GB28181UdpConn(params("udp", fd, port, name), &server);
        worker->add_new_conn(conn);

        H264Params vp;
        vp.duration_ms = 3000;
        auto frames = interleave(c.h265 ? h265_frames(vp) : h264_frames(vp), g711a_frames());
        ASSERT_FALSE(frames.empty());
        PsCameraOptions co;
        co.video_stream_type = c.h265 ? 0x24 : 0x1B;
        PsSenderOptions so;
        so.port = port;
        so.loss = c.loss;
        so.reorder = c.reorder;
        so.speed = 4;
        so.seed = 7;
        PsCameraSender cam(co, so, frames);
        ASSERT_EQ(cam.start(), 0);
        ASSERT_TRUE(wait_until([&] { return cam.done(); }, 20000));
        // Receive threads deliver every 60 ms, the worker hands over every 45 ms.
        size_t last = 0;
        wait_until(
            [&] {
                size_t n = seen().size();
                bool still = n != last;
                last = n;
                return !still && n > 0;
            },
            3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        expect_stream(seen(), frames, c.h265 ? 2u : 1u, c.loss == 0);

        // A BYE of the camera ends the stream: the stop goes to unitdesk and
        // the socket is handed to the held-port keeper.
        int before = unitdesk.count("realtime_stop");
        std::vector<uint8_t> bye = {0x82, 203, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(s, bye.data(), bye.size(), 0, (sockaddr *)&a, sizeof(a));
        close(s);
        EXPECT_TRUE(unitdesk.wait_for("realtime_stop", before + 1, 5000));
        auto stop = unitdesk.last("realtime_stop");
        EXPECT_EQ(stop.param.value("session_id", ""), "sess-" + name);
        EXPECT_EQ(stop.param.value("stream_id", -1), 0);
        EXPECT_EQ(stop.device_id, "34020000001320000001");
        EXPECT_EQ(unitdesk.rejected_auth(), 0);
        cam.stop();
    }
}

TEST_F(DeviceConnTest, UdpKeepAliveAndGarbageFlood)
{
    uint16_t port = 0;
    int fd = udp_socket(&port);
    ASSERT_GE(fd, 0);
    auto *conn = new psgate::GB28181UdpConn(params("udp", fd, port, "dev_flood"), &server);
    worker->add_new_conn(conn);
    // Garbage first: the stream must still come up afterwards.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint32_t x = 12345;
    for (int i = 0; i < 3000; i++) {
        uint8_t buf[600];
        int n = 1 + (int)(x % sizeof(buf));
        for (int k = 0; k < n; k++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            buf[k] = (uint8_t)x;
        }
        // Keep away from RTCP BYE, which would end the stream by design.
        if (n > 1 && buf[1] == 203) buf[1] = 0;
        sendto(s, buf, (size_t)n, 0, (sockaddr *)&a, sizeof(a));
    }
    close(s);
    H264Params vp;
    vp.duration_ms = 2000;
    auto frames = interleave(h264_frames(vp), g711a_frames());
    PsSenderOptions so;
    so.port = port;
    so.speed = 4;
    PsCameraSender cam(PsCameraOptions(), so, frames);
    ASSERT_EQ(cam.start(), 0);
    EXPECT_TRUE(wait_until([&] { return seen().size() > 20; }, 15000));
    std::vector<Seen> got = seen();
    ASSERT_FALSE(got.empty());
    for (const auto &f : got) {
        if (f.type != 249) {
            EXPECT_EQ(f.type, 250);
            break;
        }
    }
    // Keep-alive every 5 s with the stream's fields.
    EXPECT_TRUE(unitdesk.wait_for("keep_alive", 1, 12000));
    auto ka = unitdesk.last("keep_alive");
    EXPECT_EQ(ka.param.value("session_id", ""), "sess-dev_flood");
    EXPECT_EQ(ka.param.value("channel_index", -1), 1);
    EXPECT_TRUE(ka.param.contains("start_time"));
    EXPECT_TRUE(ka.authorization.rfind("Bearer ", 0) == 0);
    cam.stop();
}

TEST_F(DeviceConnTest, TcpFramingSplitsAndSsrcCheck)
{
    struct Case {
        const char *name;
        bool start_check;
        uint32_t expected;
        uint32_t camera;
        bool frames;
    } cases[] = {
        {"no-check", false, 1234, 5678, true},
        {"match", true, 5678, 5678, true},
        {"mismatch", true, 1234, 5678, false},
        {"any", true, 0, 5678, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(g_seen_lock);
            g_seen.clear();
        }
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(ls, (sockaddr *)&a, sizeof(a)), 0);
        socklen_t l = sizeof(a);
        getsockname(ls, (sockaddr *)&a, &l);
        listen(ls, 1);
        H264Params vp;
        vp.duration_ms = 2000;
        auto frames = interleave(h264_frames(vp), g711a_frames());
        PsCameraOptions co;
        co.ssrc = c.camera;
        PsSenderOptions so;
        so.port = ntohs(a.sin_port);
        so.tcp = true;
        so.tcp_random_split = true;
        so.speed = 0;
        PsCameraSender cam(co, so, frames);
        ASSERT_EQ(cam.start(), 0);
        int fd = accept(ls, nullptr, nullptr);
        close(ls);
        ASSERT_GE(fd, 0);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        auto p = params("tcp", fd, 0, std::string("dev_tcp_") + c.name);
        p.check_info->startCheck = c.start_check;
        p.check_info->ssrc = c.expected;
        worker->add_new_conn(new psgate::GB28181TcpConn(p, &server));
        ASSERT_TRUE(wait_until([&] { return cam.done(); }, 20000));
        if (c.frames) {
            // The last video and audio frames end only with a later unit.
            EXPECT_TRUE(wait_until([&] { return seen().size() + 2 >= frames.size(); }, 10000));
            expect_stream(seen(), frames, 1u, true);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(seen().empty());
        }
        // The camera closing its connection ends the stream with the stop.
        int before = unitdesk.count("realtime_stop");
        cam.stop();
        EXPECT_TRUE(unitdesk.wait_for("realtime_stop", before + 1, 5000));
    }
}

// The RTCP socket (port + 1) takes as its peer the first RTCP sender, not
// whoever sprays it first, and reports to it.  When that peer goes away the
// next report comes back as ICMP port unreachable (a socket error on the
// RTCP socket): it is read off and the stream goes on.
TEST_F(DeviceConnTest, RtcpSocketTakesAnRtcpSenderReportsAndSurvivesItsErrors)
{
    LogCapture log;
    uint16_t port = 0, rtcp_port = 0;
    int fd = udp_socket(&port);
    int rtcp = udp_socket(&rtcp_port);
    ASSERT_GE(fd, 0);
    ASSERT_GE(rtcp, 0);
    auto p = params("udp", fd, port, "dev_rtcp");
    p.fd2 = rtcp;
    worker->add_new_conn(new psgate::GB28181UdpConn(p, &server));
    H264Params vp;
    vp.duration_ms = 2000;
    PsSenderOptions so;
    so.port = port;
    so.loop = true;
    PsCameraSender cam(PsCameraOptions(), so, interleave(h264_frames(vp), g711a_frames()));
    ASSERT_EQ(cam.start(), 0);
    ASSERT_TRUE(wait_until([&] { return seen().size() > 10; }, 10000));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(rtcp_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // A sprayer's garbage reaches the RTCP port first ...
    int sprayer = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    for (int i = 0; i < 50; i++) {
        std::vector<uint8_t> junk(40, (uint8_t)(0x11 * (i % 11)));  // never an RTCP packet type
        junk[0] = (uint8_t)(i % 2 ? 0xff : 0x80);  // half of them with an RTP-like first byte
        sendto(sprayer, junk.data(), junk.size(), 0, (sockaddr *)&a, sizeof(a));
    }
    ASSERT_TRUE(wait_until([&] { return log.contains("rtcp datagram dropped (not rtcp"); }, 5000));

    // ... then the camera's RTCP socket sends a sender report ...
    int cs = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    std::vector<uint8_t> sr = {0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0x10, 0};
    ASSERT_EQ(sendto(cs, sr.data(), sr.size(), 0, (sockaddr *)&a, sizeof(a)), (ssize_t)sr.size());
    // ... and gets receiver reports back on it; the sprayer gets nothing.
    std::vector<uint8_t> rr;
    EXPECT_TRUE(wait_until(
        [&] {
            uint8_t buf[2048];
            ssize_t n = recv(cs, buf, sizeof(buf), 0);
            if (n >= 8) rr.assign(buf, buf + n);
            return !rr.empty();
        },
        15000));
    ASSERT_GE(rr.size(), 8u);
    EXPECT_EQ(rr[0] >> 6, 2);
    EXPECT_EQ(rr[1], 201) << "a receiver report";
    uint8_t buf[2048];
    EXPECT_LT(recv(sprayer, buf, sizeof(buf), 0), 0) << "a report went to the sprayer";
    close(sprayer);

    // The camera's RTCP socket goes away: the next report is refused.
    const int stops = unitdesk.count("realtime_stop");
    close(cs);
    ASSERT_TRUE(wait_until([&] { return log.contains("rtcp datagram dropped (socket error, errno:111"); }, 20000))
        << "no report was refused";
    const size_t frames = seen().size();
    EXPECT_TRUE(wait_until([&] { return seen().size() > frames + 10; }, 10000)) << "the stream ended";
    EXPECT_EQ(unitdesk.count("realtime_stop"), stops);
    EXPECT_FALSE(log.contains("tolm connection on error"));
    cam.stop();
}

// The device side watches its clients and, in talk, the clients' messages:
// a stream nobody watches for the client time-out, or a talk without a
// client message for the data time-out, is stopped towards unitdesk (not
// before its time-out, and the data time-out only in talk).
TEST_F(DeviceConnTest, NoClientAndTalkDataTimeoutsStopTheStream)
{
    struct Case {
        const char *name;
        const char *mode;
        const char *stop;
        int client_timeout;
        int data_timeout;
        bool watched;  // a client watches from the start (talk needs one)
        bool stops;
    } cases[] = {
        {"live-no-client", "live", "realtime_stop", 1500, 600000, false, true},
        {"live-watched", "live", "realtime_stop", 1500, 600000, true, false},
        {"talk-no-data", "talk", "talk_stop", 600000, 1500, true, true},
        {"live-ignores-data-timeout", "live", "realtime_stop", 600000, 1500, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        psgate::SessionTimeouts to;
        to.client_timeout = c.client_timeout;
        to.data_timeout = c.data_timeout;
        install_settings({{c.mode, to}});
        watched.store(c.watched);
        uint16_t port = 0;
        int fd = udp_socket(&port);
        ASSERT_GE(fd, 0);
        std::string name = std::string("dev_") + c.name;
        psgate::DeviceConnParams p = params("udp", fd, port, name);
        p.play_mode = c.mode;
        int before = unitdesk.count(c.stop);
        auto t0 = std::chrono::steady_clock::now();
        worker->add_new_conn(new psgate::GB28181UdpConn(p, &server));
        if (c.stops) {
            ASSERT_TRUE(unitdesk.wait_for(c.stop, before + 1, 15000));
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                          .count();
            EXPECT_GE(ms, 1400);
            auto stop = unitdesk.last(c.stop);
            EXPECT_EQ(stop.param.value("session_id", ""), "sess-" + name);
        } else {
            // Well past the 1.5 s time-out that does not apply.
            EXPECT_FALSE(unitdesk.wait_for(c.stop, before + 1, 4000));
        }
    }
}

// The loss counter of a camera stream exists and is fed when the setting
// is on (its first sequence number is logged), over UDP and TCP alike, and
// not when it is off.
TEST_F(DeviceConnTest, LossCounterIsFedWhenTheSettingIsOn)
{
    struct Case {
        const char *name;
        bool tcp;
        bool on;
    } cases[] = {{"udp-on", false, true}, {"tcp-on", true, true}, {"udp-off", false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(g_seen_lock);
            g_seen.clear();
        }
        psgate::SessionSettings st = install_settings({});
        st.calculate_lost_rate = c.on;
        host.set(st);
        LogCapture log;
        H264Params vp;
        vp.duration_ms = 1000;
        auto frames = interleave(h264_frames(vp), g711a_frames());
        PsCameraOptions co;
        PsSenderOptions so;
        so.speed = 4;
        std::unique_ptr<PsCameraSender> cam;
        std::string name = std::string("dev_loss_") + c.name;
        if (c.tcp) {
            int ls = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(ls, (sockaddr *)&a, sizeof(a)), 0);
            socklen_t l = sizeof(a);
            getsockname(ls, (sockaddr *)&a, &l);
            listen(ls, 1);
            so.port = ntohs(a.sin_port);
            so.tcp = true;
            cam = std::make_unique<PsCameraSender>(co, so, frames);
            ASSERT_EQ(cam->start(), 0);
            int fd = accept(ls, nullptr, nullptr);
            close(ls);
            ASSERT_GE(fd, 0);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            worker->add_new_conn(new psgate::GB28181TcpConn(params("tcp", fd, 0, name), &server));
        } else {
            uint16_t port = 0;
            int fd = udp_socket(&port);
            ASSERT_GE(fd, 0);
            worker->add_new_conn(new psgate::GB28181UdpConn(params("udp", fd, port, name), &server));
            so.port = port;
            cam = std::make_unique<PsCameraSender>(co, so, frames);
            ASSERT_EQ(cam->start(), 0);
        }
        ASSERT_TRUE(wait_until([&] { return cam->done(); }, 20000));
        ASSERT_TRUE(wait_until([&] { return seen().size() > 10; }, 10000));
        EXPECT_EQ(c.on, log.contains("first_rtp_seq:"));
        int before = unitdesk.count("realtime_stop");
        cam->stop();
        if (c.tcp) {
            EXPECT_TRUE(unitdesk.wait_for("realtime_stop", before + 1, 5000));
        }
    }
}

// The session id of a UDP device side is the link key, which may be the
// play token itself: the lines that hand its socket to the held-port keeper
// show it masked.
TEST_F(DeviceConnTest, HeldSocketLinesMaskTheSessionId)
{
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.cGxheS10b2tlbi1zdGlsbC12YWxpZA.c2lnbmF0dXJl";
    LogCapture log;
    uint16_t port = 0;
    int fd = udp_socket(&port);
    ASSERT_GE(fd, 0);
    auto p = params("udp", fd, port, "dev_masked");
    p.session_id = token;
    worker->add_new_conn(new psgate::GB28181UdpConn(p, &server));
    ASSERT_TRUE(wait_until([&] { return log.contains("GB28181UdpConn conn start success"); }, 5000));
    int before = unitdesk.count("realtime_stop");
    std::vector<uint8_t> bye = {0x82, 203, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, bye.data(), bye.size(), 0, (sockaddr *)&a, sizeof(a));
    close(s);
    ASSERT_TRUE(unitdesk.wait_for("realtime_stop", before + 1, 5000));
    EXPECT_EQ(unitdesk.last("realtime_stop").param.value("session_id", ""), token) << "unitdesk gets the whole id";
    ASSERT_TRUE(wait_until([&] { return log.contains("set_start_check,stream_uuid:"); }, 5000));
    std::string text = log.text();
    EXPECT_NE(text.find("GB28181UdpConn add,stream_uuid:" + token.substr(0, 8) + "..."), std::string::npos);
    EXPECT_NE(text.find("set_start_check,stream_uuid:" + token.substr(0, 8) + "..."), std::string::npos);
    EXPECT_EQ(text.find(token.substr(8, 16)), std::string::npos) << text;
}

// A set-up attempt that comes to nothing (its connector timed out: no
// socket) or late reaches the stream after another attempt's connection has
// begun to serve it. The hub refuses the newcomer; the newcomer's stop
// request ends its session at the device, so it must not be sent when that
// session is the one the serving connection carries — the live stream would
// stop under its viewers. A newcomer of another session still stops its own.
TEST_F(DeviceConnTest, RefusedLateAttemptStopsOnlyItsOwnSession)
{
    struct Case {
        const char *name;
        bool same_session;
    } cases[] = {{"same-session", true}, {"other-session", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        uint16_t port = 0;
        int fd = udp_socket(&port);
        ASSERT_GE(fd, 0);
        const std::string name = std::string("dev_late_") + c.name;
        auto live = params("udp", fd, port, name);
        worker->add_new_conn(new psgate::GB28181UdpConn(live, &server));
        H264Params vp;
        vp.duration_ms = 2000;
        PsSenderOptions so;
        so.port = port;
        so.loop = true;
        PsCameraSender cam(PsCameraOptions(), so, interleave(h264_frames(vp), g711a_frames()));
        ASSERT_EQ(cam.start(), 0);
        ASSERT_TRUE(wait_until([&] { return seen().size() > 10; }, 10000));

        const int stops = unitdesk.count("realtime_stop");
        auto late = params("tcp", -1, 0, name);
        if (!c.same_session) late.session_id = "sess-other-" + name;
        worker->add_new_conn(new psgate::GB28181TcpConn(late, &server));
        ASSERT_TRUE(wait_until([&] { return log.contains("conn start failed, close already"); }, 5000));
        EXPECT_TRUE(log.contains("maybe relogin"));
        if (!c.same_session) {
            ASSERT_TRUE(unitdesk.wait_for("realtime_stop", stops + 1, 5000));
            EXPECT_EQ(unitdesk.last("realtime_stop").param.value("session_id", ""), late.session_id);
        }
        // The serving connection goes on.
        const size_t frames = seen().size();
        EXPECT_TRUE(wait_until([&] { return seen().size() > frames + 10; }, 10000)) << "the stream ended";

        // Its own end sends the one stop of its session.
        const int before_bye = unitdesk.count("realtime_stop");
        std::vector<uint8_t> bye = {0x82, 203, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(s, bye.data(), bye.size(), 0, (sockaddr *)&a, sizeof(a));
        close(s);
        ASSERT_TRUE(unitdesk.wait_for("realtime_stop", before_bye + 1, 5000));
        int of_live = 0;
        for (const auto &r : unitdesk.requests("realtime_stop"))
            if (r.param.value("session_id", "") == live.session_id) of_live++;
        EXPECT_EQ(of_live, 1) << "stops sent for the serving session";
        EXPECT_EQ(unitdesk.count("realtime_stop"), stops + (c.same_session ? 1 : 2));
        cam.stop();
    }
}
