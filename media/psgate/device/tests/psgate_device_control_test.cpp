// The playback control of the device side without sockets: speed, key-frame
// wait, high-speed drop, span and backward jumps, seeks, progress notices,
// the answer handling and the close reason.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "gb28181_conn.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

namespace {

struct Out {
    int type;  // Tolm message type
    bool key;
};

template <class Base>
class Recording : public Base {
public:
    explicit Recording(const psgate::DeviceConnParams &p) : Base(p, nullptr) {}
    std::vector<Out> out;
    void frame(int frame_type, uint64_t ts)
    {
        OstnetSharedPtrMessage m;
        char *b = new char[8];
        memset(b, 0, 8);
        b[0] = 0x01;
        b[1] = 0x02;
        m.create(b, 8);
        this->on_tolm_frame_callback(m, frame_type == 250, frame_type, ts);
    }
    size_t frames() const
    {
        size_t n = 0;
        for (auto &o : out) n += o.type == 0x0102;
        return n;
    }
    size_t notices() const
    {
        size_t n = 0;
        for (auto &o : out) n += o.type == 0x0210;
        return n;
    }

protected:
    void deliver(OstnetSharedPtrMessage *msg, bool key) override
    {
        const auto *d = (const uint8_t *)msg->data();
        out.push_back({(d[0] << 8) | d[1], key});
        delete msg;
    }
};

psgate::DeviceConnParams vod_params(const std::string &mode)
{
    psgate::DeviceConnParams p;
    p.fd = -1;
    p.play_mode = mode;
    p.stream_name = "s";
    p.session_id = "sid";
    p.device_id = "dev";
    p.check_info = std::make_shared<GbCkeckInfo>();
    return p;
}

using Tcp = Recording<psgate::GB28181TcpConn>;
using Udp = Recording<psgate::GB28181UdpConn>;

}  // namespace

TEST(PsgateDeviceControl, SpeedCodes)
{
    struct {
        const char *t;
        int c;
    } cases[] = {{"0", 0},     {"1/16", 109}, {"1/8", 108}, {"1/4", 107}, {"1/2", 106}, {"1", 100},
                 {"2", 101},   {"4", 102},    {"8", 103},   {"16", 104},  {"100", 105}, {"3", 0},
                 {"", 0},      {"1 ", 0}};
    for (auto &c : cases) EXPECT_EQ(psgate::get_vod_speed(c.t), c.c) << c.t;
}

TEST(PsgateDeviceControl, HighSpeedAndKeyFrameWait)
{
    // Per case: the speed switch confirmed after "4", and whether a wait for
    // a key frame follows.
    struct Case {
        const char *to;
        bool wait;
        bool all_pass;
    } cases[] = {{"1", true, true}, {"8", false, false}, {"100", false, true}, {"16", false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        Tcp t(vod_params("vod"));
        t.set_gb28181_info(1, "tcp", "20260101100000", "20260101100500");
        ASSERT_EQ(t.handle_https_resp("playback_speed", 0, "", "4"), 0);
        EXPECT_EQ(t.get_cli_speed(), "4");
        // At "4" only key frames pass; each key frame more than 1 ms after the
        // last notice gets a notice ahead of it.
        uint64_t ts = 1000;
        t.frame(250, ts);  // starts the progress clock
        for (int i = 0; i < 6; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            t.frame(i % 3 == 0 ? 250 : 251, ts += 40);
            t.frame(249, ts);
        }
        EXPECT_EQ(t.frames(), 3u);  // the first key frame and two more
        ASSERT_GE(t.out.size(), 2u);
        EXPECT_EQ(t.notices(), 2u);
        for (size_t i = 0; i + 1 < t.out.size(); i++)
            if (t.out[i].type == 0x0210) { EXPECT_TRUE(t.out[i + 1].key); }
        t.out.clear();
        ASSERT_EQ(t.handle_https_resp("playback_speed", 0, "", c.to), 0);
        EXPECT_EQ(t.get_vod_wait_i_frame(), c.wait);
        t.frame(251, ts += 40);
        t.frame(249, ts);
        t.frame(250, ts += 40);
        t.frame(251, ts += 40);
        size_t f = t.frames();
        if (c.wait) EXPECT_EQ(f, 2u);  // the key frame and what follows
        else if (c.all_pass) EXPECT_EQ(f, 4u);
        else EXPECT_EQ(f, 1u);  // still a high speed: key frames only
    }
}

TEST(PsgateDeviceControl, DownloadAtHighSpeedDiffersByTransport)
{
    Tcp t(vod_params("down"));
    Udp u(vod_params("down"));
    for (psgate::Gb28181DeviceConn *c : {(psgate::Gb28181DeviceConn *)&t, (psgate::Gb28181DeviceConn *)&u})
        ASSERT_EQ(c->handle_https_resp("playback_speed", 0, "", "8"), 0);
    uint64_t ts = 0;
    for (int i = 0; i < 10; i++) {
        int type = i % 5 == 0 ? 250 : 251;
        t.frame(type, ts);
        u.frame(type, ts);
        ts += 40;
    }
    EXPECT_EQ(t.frames(), 10u);
    EXPECT_EQ(u.frames(), 2u);
}

TEST(PsgateDeviceControl, SpanBridgesBackwardJumps)
{
    Tcp t(vod_params("vod"));
    for (uint64_t ts = 1000; ts <= 10000; ts += 1000) t.frame(ts == 1000 ? 250 : 251, ts);
    EXPECT_EQ(t.get_first_frame_timestamp(), 1000u);
    EXPECT_EQ(t.get_last_frame_timestamp(), 10000u);
    t.frame(251, 3000);
    EXPECT_EQ(t.get_last_frame_timestamp(), 10000u);
    t.frame(251, 3040);
    EXPECT_EQ(t.get_last_frame_timestamp(), 10040u);
    // A drop of exactly 2000 ms is not a jump.
    Tcp u(vod_params("vod"));
    u.frame(250, 5000);
    u.frame(251, 3000);
    EXPECT_EQ(u.get_last_frame_timestamp(), 3000u);
    // Audio never moves the span.
    u.frame(249, 100000);
    EXPECT_EQ(u.get_last_frame_timestamp(), 3000u);
}

TEST(PsgateDeviceControl, SeekStatesAndAnswers)
{
    Tcp t(vod_params("vod"));
    t.set_gb28181_info(1, "tcp", "20260101100000", "20260101100500");
    t.frame(250, 1000);
    t.frame(251, 2000);
    EXPECT_EQ(t.get_skip_state(), -1);
    // A seek request: without a worker it cannot be sent, so the connection
    // closes, but the state is taken; a second seek is dropped.
    TolmMessagePayloadPlaybackStartTimeReq req;
    req.set_playback_start_pos(1767233100000ull);
    char *buf = nullptr;
    int len = 0;
    ASSERT_TRUE(req.encoder(buf, len));
    OstnetSharedPtrMessage m;
    m.create(buf, len);
    t.on_message(&m, false);
    EXPECT_EQ(t.get_skip_state(), 0);
    // Confirmed: wait for a key frame, then the span restarts there.
    EXPECT_EQ(t.handle_https_resp("playback_skip", 0, "", ""), 0);
    EXPECT_EQ(t.get_skip_state(), 1);
    EXPECT_TRUE(t.get_vod_wait_i_frame());
    t.out.clear();
    t.frame(251, 50000);
    t.frame(249, 50000);
    EXPECT_EQ(t.frames(), 0u);
    t.frame(250, 60000);
    EXPECT_EQ(t.frames(), 1u);
    EXPECT_EQ(t.get_skip_state(), -1);
    EXPECT_EQ(t.get_first_frame_timestamp(), 60000u);
    EXPECT_EQ(t.get_last_frame_timestamp(), 60000u);

    // Refused: back to idle at the next video frame; the connection stays.
    Tcp r(vod_params("vod"));
    EXPECT_EQ(r.handle_https_resp("playback_skip", 1001, "no", ""), 0);
    EXPECT_EQ(r.get_skip_state(), 2);
    r.frame(249, 10);
    EXPECT_EQ(r.get_skip_state(), 2);
    r.frame(250, 40);
    EXPECT_EQ(r.get_skip_state(), -1);
}

TEST(PsgateDeviceControl, AnswerErrorsAndPause)
{
    Udp u(vod_params("vod"));
    struct Case {
        const char *method;
        int result;
    } cases[] = {{"keep_alive", 0},          {"req_i_frame", 0},        {"playback_pause", 0},
                 {"playback_speed", 0},      {"playback_skip", 0},      {"playback_cache_pause", 0},
                 {"playback_cache_speed", 0}, {"playback_stop", -1},    {"realtime_stop", -1},
                 {"talk_stop", -1},          {"set_playback_addr", -1}, {"anything", -1}};
    for (auto &c : cases) EXPECT_EQ(u.handle_https_resp(c.method, 7, "x", "2"), c.result) << c.method;
    EXPECT_FALSE(u.is_close_requested());
    // A confirmed stop of UDP closes; of TCP it does not.
    EXPECT_EQ(u.handle_https_resp("playback_stop", 0, "", ""), 0);
    EXPECT_TRUE(u.is_close_requested());
    Tcp t(vod_params("vod"));
    EXPECT_EQ(t.handle_https_resp("playback_stop", 0, "", ""), 0);
    EXPECT_FALSE(t.is_close_requested());
    // Flow control: a confirmed cache pause moves only the requested speed.
    EXPECT_EQ(t.handle_https_resp("playback_cache_pause", 0, "", "0"), 0);
    EXPECT_EQ(t.get_req_speed(), "0");
    EXPECT_EQ(t.get_cli_speed(), "1");
    EXPECT_EQ(t.handle_https_resp("playback_cache_speed", 0, "", "2"), 0);
    EXPECT_EQ(t.get_req_speed(), "2");
    EXPECT_EQ(t.get_cli_speed(), "2");
    // An unknown speed text after a pause changes neither speed.
    EXPECT_EQ(t.handle_https_resp("playback_pause", 0, "", "0"), 0);
    EXPECT_EQ(t.get_cli_speed(), "0");
    EXPECT_EQ(t.handle_https_resp("playback_speed", 0, "", "3"), 0);
    EXPECT_EQ(t.get_cli_speed(), "0");
}

TEST(PsgateDeviceControl, CloseReasonByCoveredSpan)
{
    struct Case {
        uint64_t covered_ms;
        int reason;
    } cases[] = {{300000, 1}, {295000, 1}, {294000, 0}, {0, 0}};
    for (auto &c : cases) {
        Tcp t(vod_params("vod"));
        t.set_gb28181_info(1, "tcp", "20260101100000", "20260101100500");
        t.frame(250, 1000);
        t.frame(251, 1000 + c.covered_ms);
        EXPECT_EQ(t.close_reason(), c.reason) << c.covered_ms;
    }
    Tcp live(vod_params("live"));
    live.frame(250, 1000);
    EXPECT_EQ(live.close_reason(), 0);
}

TEST(PsgateDeviceControl, CommandsOnlyInTheirModes)
{
    // A command goes on (here: tries to reach unitdesk, which without a
    // worker fails and closes the connection) only in its own modes.
    auto speed = [] {
        TolmMessagePayloadPlaybackSpeedReq r;
        r.set_plaback_speed("2", 1);
        char *b = nullptr;
        int n = 0;
        EXPECT_TRUE(r.encoder(b, n));
        auto *m = new OstnetSharedPtrMessage();
        m->create(b, n);
        return m;
    };
    auto header_only = [](uint16_t type) {
        char *b = new char[6]{(char)(type >> 8), (char)type, 0, 0, 0, 0};
        auto *m = new OstnetSharedPtrMessage();
        m->create(b, 6);
        return m;
    };
    struct Case {
        const char *mode;
        int which;  // 0 speed, 1 talk stop
        bool reaches;
    } cases[] = {{"live", 0, false}, {"talk", 0, false}, {"vod", 0, true},  {"down", 0, true},
                 {"live", 1, false}, {"vod", 1, false},  {"talk", 1, true}};
    for (const Case &c : cases) {
        Tcp t(vod_params(c.mode));
        OstnetSharedPtrMessage *m = c.which == 0 ? speed() : header_only(TOLM_MESSAGE_TYPE_CMD_TALK_STOP);
        t.on_message(m, false);
        delete m;
        EXPECT_EQ(t.is_closed(), c.reaches) << c.mode << " " << c.which;
    }
}

TEST(PsgateDeviceControl, EndOfRecordingComesBeforeTheReceiveTimeout)
{
    Tcp t(vod_params("vod"));
    Udp u(vod_params("vod"));
    EXPECT_LT(t.get_device_data_timeout(), t.get_recv_timeout());
    EXPECT_LT(u.get_device_data_timeout(), u.get_recv_timeout());
    EXPECT_GT(t.get_device_data_timeout(), u.get_device_data_timeout());
}

TEST(PsgateDeviceControl, PlayerSeekByPositionIsASeekOfRecordingsOnly)
{
    // A player's seek (0x0203, milliseconds into the replay) is a seek like
    // one by time: in a recording it takes the seek state (the request then
    // fails without a worker); in a live view it is ignored.
    struct Case {
        const char *mode;
        int state;
    } cases[] = {{"vod", 0}, {"down", 0}, {"live", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Tcp t(vod_params(c.mode));
        t.set_gb28181_info(1, "tcp", "20260101100000", "20260101100500");
        TolmMessagePayloadPlaybackSkipReq req;
        req.set_playback_skip_start_pos(60000);
        char *buf = nullptr;
        int len = 0;
        ASSERT_TRUE(req.encoder(buf, len));
        OstnetSharedPtrMessage m;
        m.create(buf, len);
        t.on_message(&m, false);
        EXPECT_EQ(t.get_skip_state(), c.state);
    }
}
