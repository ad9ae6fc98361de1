// The stream hub and a running client session without a worker: fan-out,
// device comings and goings, the media password, the queue policy, the
// playback pause and resume, the time-out notices and the client's
// commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "session_test_util.h"
#include "tests/support/log_capture.h"

using pstest::FakeDeviceConn;
using pstest::make_frame;
using psgate::TolmConnTolm;

namespace {

// Runs client sessions against a stream hub, with each session on one end of a socket pair and the
// test on the other. Frames and notices wait in the session's queue until flush has them sent and
// cuts the received bytes into messages. Commands go the other way: they are encoded, given
// straight to the session's parser, and show up at a fake device side. Time is the server's clock,
// which tests set by hand, so no time-out is waited for. Each hub is declared before its clients
// and device sides and so outlives them.
struct Msg {
    uint16_t type;
    std::string payload;
};

// One client session on a socket pair; the test reads the far end.
struct Client {
    // The far end's descriptor, owned by this struct; below zero there is nothing to close.
    int peer = -1;
    std::unique_ptr<TolmConnTolm> s;
    // Bytes read but not yet forming a whole message; they wait here for the next flush.
    std::string pending;

    Client(::TolmServer *server, const std::string &mode, psgate::PsgateSource *src, int handle)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Both ends must not block: flush reads until nothing is left, and on a blocking socket
        // that last read would hang the test.
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        peer = sv[1];
        s = std::make_unique<TolmConnTolm>(sv[0], handle, server);
        // Puts the session directly into the running state with role 1, so tests can send frames
        // and commands without a handshake.
        s->set_running_for_test(mode, 1, src);
    }
    ~Client()
    {
        // The session is destroyed while the far end is still open; only then is that end closed.
        s.reset();
        if (peer >= 0) close(peer);
    }
    // Sends what is queued and reads every whole message that arrived.
    std::vector<Msg> flush()
    {
        // Has to come before the reads, because queued messages reach the socket only when the
        // session sends them.
        s->send_timer();
        char buf[65536];
        for (;;) {
            ssize_t n = read(peer, buf, sizeof(buf));
            // An empty socket gives -1 and a closed one gives 0; either ends the loop, and what
            // was read before still gets parsed.
            if (n <= 0) break;
            pending.append(buf, (size_t)n);
        }
        std::vector<Msg> out;
        size_t pos = 0;
        while (pending.size() - pos >= 6) {
            TolmMessageHeader h;
            TolmMessage::decode_header(pending.data() + pos, 6, &h);
            // The header is here but its payload is not complete, so both stay for later. A
            // payload of 10 bytes, for example, needs 16 in pending before it is taken out.
            if (pending.size() - pos < 6 + h.nPayloadLength) break;
            out.push_back({h.nMsgType, pending.substr(pos + 6, h.nPayloadLength)});
            pos += 6 + h.nPayloadLength;
        }
        // Drops the whole messages only. With 20 bytes pending and a first message of 16, the last
        // 4 are kept as the start of the next header.
        pending.erase(0, pos);
        return out;
    }
    // Feeds bytes as if the client had sent them.
    int feed(TolmMessage &m)
    {
        char *buf = nullptr;
        int len = 0;
        // -99 marks a message that could not be encoded, in which case the parser was not called
        // at all.
        if (!m.encoder(buf, len)) return -99;
        int r = s->parse_message(buf, len);
        delete[] buf;
        return r;
    }
};

size_t count_type(const std::vector<Msg> &v, uint16_t t)
{
    size_t n = 0;
    for (auto &m : v) n += m.type == t;
    return n;
}

// The caller owns the returned device side. Tests hold it in a unique_ptr and lend the hub a plain
// pointer, so they take it off the hub before it is freed.
FakeDeviceConn *fake_device(::TolmServer *server, const std::string &mode, const std::string &name)
{
    psgate::DeviceConnParams p;
    p.play_mode = mode;
    p.stream_name = name;
    p.device_id = "DEV";
    return new FakeDeviceConn(p, server);
}

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fixed starting time; tests move the clock on from here themselves.
        server.set_current_ms(1000000);
        ASSERT_EQ(server.get_rsa().generate_rsa_key(), 0);
    }
    // Must stay above server, which is built from it, since members are constructed in the order
    // they are declared.
    TolmConfig config;
    ::TolmServer server{config};
};

}  // namespace

TEST_F(RelayTest, SecondDeviceSideIsRefusedAndFirstKeepsServing)
{
    psgate::PsgateSource src("live", "DEV_1_00", nullptr);
    Client c(&server, "live", &src, 2001);
    std::unique_ptr<FakeDeviceConn> d1(fake_device(&server, "live", "DEV_1_00"));
    std::unique_ptr<FakeDeviceConn> d2(fake_device(&server, "live", "DEV_1_00"));
    EXPECT_EQ(src.add_device_conn(d1.get()), 0);
    // The newcomer is turned away with -1 and one offline notice, while the first device side
    // stays the hub's current one.
    EXPECT_EQ(src.add_device_conn(d2.get()), -1);
    EXPECT_EQ(d2->offline_notices.load(), 1);
    EXPECT_EQ(src.get_device_conn(), d1.get());
    // Removing a device side that is not the current one changes nothing.
    EXPECT_EQ(src.del_device_conn(d2.get(), 0), -1);
    EXPECT_TRUE(src.is_device_online());

    // A key frame goes first because a new live session drops other frames until it has seen one.
    std::unique_ptr<OstnetSharedPtrMessage> key(make_frame(FRAME_TYPE_I, 200, 40));
    src.send_to_all_client(key.get(), true);
    auto msgs = c.flush();
    EXPECT_EQ(count_type(msgs, TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME), 1u);
    // The hub shares one payload among queues instead of copying it.
    std::unique_ptr<OstnetSharedPtrMessage> p(make_frame(FRAME_TYPE_P, 200, 80));
    src.send_to_all_client(p.get(), false);
    // One reference is the test's own p and the other is the entry in the client's queue. A copied
    // payload would leave the count at 1.
    EXPECT_EQ(p->ref_count(), 2);
    c.flush();
    // d1 was declared after src and is freed before it, so the hub has to let go of the pointer
    // first.
    src.del_device_conn(d1.get(), 0);
}

TEST_F(RelayTest, DeviceLeavingTellsClientsOnce)
{
    psgate::PsgateSource src("vod", "DEV_1_s", nullptr);
    Client a(&server, "vod", &src, 2001), b(&server, "vod", &src, 2002);
    std::unique_ptr<FakeDeviceConn> d(fake_device(&server, "vod", "DEV_1_s"));
    ASSERT_EQ(src.add_device_conn(d.get()), 0);
    // Leaving with the playback-over reason sends the clients 0x0208 in place of the abort notice
    // 0x030F, which reason 0 brings below.
    ASSERT_EQ(src.del_device_conn(d.get(), psgate::PS_DEVICE_LEFT_PLAYBACK_OVER), 0);
    auto ma = a.flush(), mb = b.flush();
    EXPECT_EQ(count_type(ma, 0x0208), 1u);
    EXPECT_EQ(count_type(mb, 0x0208), 1u);
    EXPECT_EQ(count_type(ma, 0x030F), 0u);

    // The device returns and leaves twice with reason 0. The abort notice is spent per session, so
    // the second leave adds none, and the earlier 0x0208 did not use it up.
    ASSERT_EQ(src.add_device_conn(d.get()), 0);
    ASSERT_EQ(src.del_device_conn(d.get(), 0), 0);
    ASSERT_EQ(src.add_device_conn(d.get()), 0);
    ASSERT_EQ(src.del_device_conn(d.get(), 0), 0);
    ma = a.flush();
    ASSERT_EQ(count_type(ma, 0x030F), 1u);  // at most one abort notice
    // The payload repeats the message type in decimal: 0x030F is 3 * 256 + 15 = 783.
    for (auto &m : ma)
        if (m.type == 0x030F) { EXPECT_EQ(m.payload, "{\"event\":783}"); }
    EXPECT_TRUE(src.should_destroy() == false);  // clients remain
}

TEST_F(RelayTest, AbortNoticesAreDeliveredAtMostOnce)
{
    psgate::PsgateSource src("live", "DEV_1_00", nullptr);
    Client c(&server, "live", &src, 2001);
    EXPECT_EQ(c.s->send_notify_event(0x0305, 0x0305), 0);
    // The first abort notice, 0x0305, uses up the session's single one. This call and the next
    // still return 0, so the result does not tell whether anything was queued.
    EXPECT_EQ(c.s->notify_client_device_offline(), 0);
    EXPECT_EQ(c.s->send_notify_event(0x030E, 782), 0);
    // Not an abort notice: always delivered.
    EXPECT_EQ(c.s->send_notify_event(0x030A, 778), 0);
    auto m = c.flush();
    EXPECT_EQ(count_type(m, 0x0305), 1u);
    EXPECT_EQ(count_type(m, 0x030F), 0u);
    EXPECT_EQ(count_type(m, 0x030E), 0u);
    EXPECT_EQ(count_type(m, 0x030A), 1u);
}

TEST_F(RelayTest, PendingCountNeverBelowZero)
{
    psgate::PsgateSource src("live", "X_1_00", nullptr);
    src.dec_pending();
    EXPECT_EQ(src.get_pending(), 0);
    src.inc_pending();
    src.inc_pending();
    // Two increments and five decrements end at 0, not at -3. A count below zero would swallow
    // later increments and hide work that is still pending.
    for (int i = 0; i < 5; ++i) src.dec_pending();
    EXPECT_EQ(src.get_pending(), 0);
    // With no client, no device side and nothing pending, the hub may be destroyed.
    EXPECT_TRUE(src.should_destroy());
}

TEST_F(RelayTest, MediaPasswordReachesOnlyClientsWithAKey)
{
    psgate::PsgateSource src("live", "DEV_1_00", nullptr);
    RsaVerify client_key;
    ASSERT_EQ(client_key.generate_rsa_key(), 0);
    Client a(&server, "live", &src, 2001), b(&server, "live", &src, 2002);
    // Only a gets a public key. The password travels encrypted with the client's key, so for b
    // there is nothing to send, and the call below still returns 0.
    a.s->set_client_public_key(client_key.get_public_key());
    // Has to be a writable array, because the call overwrites the 16 bytes it is given.
    char pw[] = "0123456789abcdef";
    ASSERT_EQ(src.send_passwd_to_all_client(pw, 16), 0);
    EXPECT_EQ(std::string(pw, 16), std::string(16, '\0'));  // caller's copy wiped
    auto ma = a.flush(), mb = b.flush();
    ASSERT_EQ(count_type(ma, 0x0103), 1u);
    EXPECT_EQ(count_type(mb, 0x0103), 0u);
    for (auto &m : ma) {
        if (m.type != 0x0103) continue;
        unsigned char out[512];
        // Goes in as the room in out and comes back as the number of decrypted bytes, which the
        // string below relies on.
        int out_len = sizeof(out);
        ASSERT_EQ(client_key.decrypt_by_rsa_private_key((const unsigned char *)m.payload.data(), (int)m.payload.size(),
                                                        out, out_len),
                  0);
        EXPECT_EQ(std::string((char *)out, (size_t)out_len), "0123456789abcdef");
    }
    // A client joining later gets it from its own start.
    Client late(&server, "live", &src, 2003);
    late.s->set_client_public_key(client_key.get_public_key());
    // The message is made on request from the password the hub kept, though the caller's copy is
    // wiped, and the caller owns it.
    std::unique_ptr<OstnetSharedPtrMessage> pm(late.s->get_client_media_passwd_msg());
    EXPECT_NE(pm, nullptr);
}

TEST_F(RelayTest, LiveQueueDropsFramesToTheNextKeyFrame)
{
    psgate::PsgateSource src("live", "DEV_1_00", nullptr);
    Client c(&server, "live", &src, 2001);
    std::unique_ptr<OstnetSharedPtrMessage> key(make_frame(FRAME_TYPE_I, 64, 0));
    std::unique_ptr<OstnetSharedPtrMessage> p(make_frame(FRAME_TYPE_P, 64, 0));
    // An event message that is not a frame; it shows that cleaning the queue removes frames only.
    std::unique_ptr<OstnetSharedPtrMessage> note(tolm_make_event_message(0x0210, 1));
    // A new session waits for a key frame.
    c.s->on_message(p.get(), false);
    EXPECT_EQ(c.s->get_send_queue_size(), 0u);
    c.s->on_message(key.get(), true);
    c.s->on_message(note.get(), false);
    for (int i = 0; i < 249; ++i) c.s->on_message(p.get(), false);
    // One key frame, the notice and 249 other frames make 251. The key frame that follows clears
    // the 250 frames, leaving the notice and itself, hence 2.
    ASSERT_EQ(c.s->get_send_queue_size(), 251u);
    // 251 queued and a key frame: frames go, the notice stays, the key
    // frame is queued.
    c.s->on_message(key.get(), true);
    EXPECT_EQ(c.s->get_send_queue_size(), 2u);
    EXPECT_FALSE(c.s->is_waiting_key_frame());

    // 720 queued: a non-key frame empties the frames and is dropped itself,
    // as are later non-key frames until a key frame.
    while (c.s->get_send_queue_size() < 720) c.s->on_message(p.get(), false);
    c.s->on_message(p.get(), false);
    EXPECT_EQ(c.s->get_send_queue_size(), 1u);  // the notice
    EXPECT_TRUE(c.s->is_waiting_key_frame());
    // A P frame builds on the frames before it. With those thrown away it could not be decoded, so
    // it is dropped until a key frame starts afresh.
    c.s->on_message(p.get(), false);
    EXPECT_EQ(c.s->get_send_queue_size(), 1u);
    c.s->on_message(key.get(), true);
    EXPECT_EQ(c.s->get_send_queue_size(), 2u);
}

TEST_F(RelayTest, LiveQueueAt719DoesNotClean)
{
    psgate::PsgateSource src("live", "DEV_1_00", nullptr);
    Client c(&server, "live", &src, 2001);
    std::unique_ptr<OstnetSharedPtrMessage> key(make_frame(FRAME_TYPE_I, 64, 0));
    std::unique_ptr<OstnetSharedPtrMessage> p(make_frame(FRAME_TYPE_P, 64, 0));
    c.s->on_message(key.get(), true);
    while (c.s->get_send_queue_size() < 719) c.s->on_message(p.get(), false);
    // The limit is tested against the size before the frame is added: at 719 the frame is queued
    // and makes 720, and only the next non-key frame would clean.
    c.s->on_message(p.get(), false);
    EXPECT_EQ(c.s->get_send_queue_size(), 720u);
}

TEST_F(RelayTest, PlaybackPausesDeviceOnceAndResumesAtClientSpeed)
{
    psgate::PsgateSource src("vod", "DEV_1_s", nullptr);
    Client c(&server, "vod", &src, 2001);
    std::unique_ptr<FakeDeviceConn> d(fake_device(&server, "vod", "DEV_1_s"));
    ASSERT_EQ(src.add_device_conn(d.get()), 0);
    TolmMessagePayloadPlaybackSpeedReq sp;
    // The client's own choice of speed. It is not recorded in the fake device's speeds, which
    // stays empty until the queue itself causes a change.
    sp.set_plaback_speed("2", 1);
    ASSERT_EQ(c.feed(sp), 0);
    EXPECT_EQ(c.s->get_vod_speed(), "2");
    std::unique_ptr<OstnetSharedPtrMessage> f(make_frame(FRAME_TYPE_P, 64, 0));
    // 101 frames do not pause the device yet. The pause falls somewhere within the next 50 and is
    // sent once, although more frames keep arriving.
    for (int i = 0; i < 101; ++i) c.s->on_message(f.get(), false);
    EXPECT_TRUE(d->speeds.empty());
    for (int i = 0; i < 50; ++i) c.s->on_message(f.get(), false);
    ASSERT_EQ(d->speeds.size(), 1u);
    EXPECT_EQ(d->speeds[0], "0");
    // The speed imposed by the queue is kept apart from the one the client asked for; if "0"
    // overwrote the client's "2", the resume would not know what to return to.
    EXPECT_EQ(c.s->get_vod_control_speed(), "0");
    // Drained: the client's own speed again.
    c.flush();
    // Resuming needs the emptied queue from the flush above. The second call finds the device
    // already running and sends nothing.
    c.s->check_and_enable_vod_down_talk_readable();
    ASSERT_EQ(d->speeds.size(), 2u);
    EXPECT_EQ(d->speeds[1], "2");
    c.s->check_and_enable_vod_down_talk_readable();
    EXPECT_EQ(d->speeds.size(), 2u);
    // A client that asked for "0" stays paused, and never times out.
    sp.set_plaback_speed("0", 1);
    ASSERT_EQ(c.feed(sp), 0);
    src.del_device_conn(d.get(), 0);
    // 1000 seconds go by without data, and still no 0x030E follows, because a client that paused
    // itself expects no frames.
    server.set_current_ms(server.get_current_ms() + 1000000);
    c.s->check_timeout();
    EXPECT_EQ(count_type(c.flush(), 0x030E), 0u);
}

TEST_F(RelayTest, ClientCommandsReachTheDeviceByMode)
{
    // In down mode "100" is neither forwarded nor stored, so the speed stays at its initial "1".
    // In live mode the speed is stored but not forwarded, since only down and vod pass it on here.
    struct Case {
        const char *mode;
        const char *speed;
        bool forwarded;
        const char *vod_speed_after;
    } cases[] = {
        {"down", "100", false, "1"},
        {"down", "2", true, "2"},
        {"vod", "1/4", true, "1/4"},
        {"live", "2", false, "2"},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(std::string(cs.mode) + " " + cs.speed);
        psgate::PsgateSource src(cs.mode, "DEV_1_x", nullptr);
        Client c(&server, cs.mode, &src, 2001);
        std::unique_ptr<FakeDeviceConn> d(fake_device(&server, cs.mode, "DEV_1_x"));
        ASSERT_EQ(src.add_device_conn(d.get()), 0);
        TolmMessagePayloadPlaybackSpeedReq sp;
        sp.set_plaback_speed(cs.speed, (int)strlen(cs.speed));
        ASSERT_EQ(c.feed(sp), 0);
        // The fake device records one entry for each message sent towards it, so the size tells
        // whether the command was forwarded.
        EXPECT_EQ(d->to_device_types.size(), cs.forwarded ? 1u : 0u);
        EXPECT_EQ(c.s->get_vod_speed(), cs.vod_speed_after);
        src.del_device_conn(d.get(), 0);
    }
}

TEST_F(RelayTest, TalkAudioOnlyFromTalkSessions)
{
    for (const char *mode : {"talk", "live"}) {
        SCOPED_TRACE(mode);
        psgate::PsgateSource src(mode, "DEV_1_t", nullptr);
        Client c(&server, mode, &src, 2001);
        std::unique_ptr<FakeDeviceConn> d(fake_device(&server, mode, "DEV_1_t"));
        ASSERT_EQ(src.add_device_conn(d.get()), 0);
        std::unique_ptr<OstnetSharedPtrMessage> a(make_frame(FRAME_TYPE_A, 160, 0));
        // The frame is already in wire form with its header, so it goes to the parser as it is. A
        // live session returns 0 as well: the audio is dropped without ending the session.
        ASSERT_EQ(c.s->parse_message(a->data(), a->data_len()), 0);
        EXPECT_EQ(d->to_device_types.size(), std::string(mode) == "talk" ? 1u : 0u);
        src.del_device_conn(d.get(), 0);
    }
}

TEST_F(RelayTest, TalkStartIsAnsweredOnlyWithADeviceSide)
{
    psgate::PsgateSource src("talk", "DEV_1_t", nullptr);
    Client c(&server, "talk", &src, 2001);
    TolmMessageTalkStart ts;
    // Without a device side the request is accepted with 0 but gets no answer, so the client
    // cannot take the silence for a failed session.
    ASSERT_EQ(c.feed(ts), 0);
    EXPECT_EQ(count_type(c.flush(), 0x020D), 0u);
    std::unique_ptr<FakeDeviceConn> d(fake_device(&server, "talk", "DEV_1_t"));
    ASSERT_EQ(src.add_device_conn(d.get()), 0);
    ASSERT_EQ(c.feed(ts), 0);
    auto m = c.flush();
    ASSERT_EQ(count_type(m, 0x020D), 1u);
    for (auto &x : m)
        if (x.type == 0x020D) {
            // The talk parameters are a JSON text inside a JSON string, which is why their quotes
            // carry a backslash in the payload.
            EXPECT_EQ(x.payload,
                      "{\"param\":\"{\\\"audio_codec\\\":1, \\\"sample\\\":8000,\\\"bitwidth\\\":16,\\\"channel\\\":1}"
                      "\",\"result\":0}");
        }
    src.del_device_conn(d.get(), 0);
}

TEST_F(RelayTest, TimeoutNoticesThenClose)
{
    struct Case {
        const char *mode;
        uint64_t first_after_ms;
        uint16_t notice;
    } cases[] = {
        {"live", 15001, 0x030E},  // the data check wins over the device check
        {"talk", 30001, 0x030A},  // talk has no data check
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.mode);
        // Set before the client is created, since its idle time counts from then. It also turns
        // the clock back for the second case.
        server.set_current_ms(5000000);
        psgate::PsgateSource src(cs.mode, "DEV_1_q", nullptr);
        Client c(&server, cs.mode, &src, 2001);
        // One millisecond short of the limit, 14999 for live and 29999 for talk, nothing may be
        // sent yet.
        server.set_current_ms(5000000 + cs.first_after_ms - 2);
        c.s->check_timeout();
        EXPECT_TRUE(c.flush().empty());
        server.set_current_ms(5000000 + cs.first_after_ms);
        c.s->check_timeout();
        auto m = c.flush();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].type, cs.notice);
        EXPECT_EQ(m[0].payload, "{\"event\":" + std::to_string(cs.notice) + "}");
        EXPECT_GE(c.s->get_fd(), 0);
        // The next firing, at least 10 s later, closes.
        server.set_current_ms(5000000 + 2 * cs.first_after_ms + 1);
        // For live the clock is now at 30003 ms, which is 15002 after the notice. This firing
        // closes the descriptor and takes the session off the hub, with no second notice.
        c.s->check_timeout();
        EXPECT_LT(c.s->get_fd(), 0);
        EXPECT_FALSE(src.has_client(c.s.get()));
    }
}

TEST_F(RelayTest, StreamTypeChangeOutOfRangeOrSameIsIgnored)
{
    psgate::PsgateSource src("live", "DEV_1_00", nullptr);
    Client c(&server, "live", &src, 2001);
    // 11 and -5 lie outside the range, and -1 equals the session's current stream id. Each is
    // answered with 0, and the client stays on its hub.
    for (int st : {11, -1, -5}) {
        TolmMessagePayloadLiveStreamTypeChange ch;
        ch.set_stream_type(st);
        EXPECT_EQ(c.feed(ch), 0);
        EXPECT_TRUE(src.has_client(c.s.get()));
        EXPECT_EQ(c.s->get_stream_id(), -1);
    }
}

TEST_F(RelayTest, MessagesSplitAtAnyByteAndHostileBytes)
{
    psgate::PsgateSource src("live", "DEV_1_00", nullptr);
    Client c(&server, "live", &src, 2001);
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(30);
    char *buf = nullptr;
    int len = 0;
    ASSERT_TRUE(ping.encoder(buf, len));
    std::string two(buf, (size_t)len);
    two += two;
    delete[] buf;
    // Each call brings a single byte, so the parser has to keep a partial header or payload
    // between calls. Two pongs at the end show that neither ping was lost or read twice.
    for (size_t i = 0; i < two.size(); ++i) ASSERT_EQ(c.s->parse_message(&two[i], 1), 0);
    EXPECT_EQ(count_type(c.flush(), 0x0402), 2u);
    // A header that announces more than 4 MiB fails the read.
    char big[6] = {0x01, 0x02, 0x00, 0x50, 0x00, 0x00};
    // The length bytes 00 50 00 00 mean 0x00500000, or 5 MiB. The refusal comes from the header
    // alone, before any payload arrives.
    EXPECT_LT(c.s->parse_message(big, 6), 0);
    // A frame that does not unpack fails too.
    Client d(&server, "live", &src, 2002);
    char bad[10] = {0x01, 0x02, 0, 0, 0, 4, 'x', 'y', 'z', 'w'};
    // The announced 4 bytes are all there, so the message is whole, and it is the unpacking of the
    // frame that fails.
    EXPECT_LT(d.s->parse_message(bad, 10), 0);
    // Unknown types are skipped.
    Client e(&server, "live", &src, 2003);
    char unk[6] = {0x7f, 0x7f, 0, 0, 0, 0};
    EXPECT_EQ(e.s->parse_message(unk, 6), 0);
}

// A peer that pings (or asks to talk) without reading the answers is
// closed once it has left PS_MAX_UNREAD_ANSWERS of them unread, whatever
// else is queued; one that reads may ping for ever.  The ping line is not
// written at INFO.
TEST_F(RelayTest, PingsWithoutReadingThePongsCloseTheSession)
{
    qorv::test::LogCapture log;
    // Capturing at INFO leaves out lines of lower levels, so the count further down finds the ping
    // line only if it was written at INFO or above.
    log.set_log_level(TOLM_LOG_LEVEL_INFO);
    psgate::PsgateSource src("live", "DEV_1_00", nullptr);
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(30);

    std::unique_ptr<OstnetSharedPtrMessage> key(make_frame(FRAME_TYPE_I, 100, 40));
    Client reader(&server, "live", &src, 2001);
    size_t pongs = 0;
    for (size_t i = 0; i < 4 * psgate::PS_MAX_UNREAD_ANSWERS; ++i) {
        // Something else waits in the queue, so the ping line is due.
        if (i % 8 == 0) {
            ASSERT_EQ(reader.s->on_message(key.get(), true), 0);
        }
        ASSERT_EQ(reader.feed(ping), 0) << i;
        // Every pong is read before the next ping, so the unread count does not build up even over
        // four times the limit.
        pongs += count_type(reader.flush(), TOLM_MESSAGE_TYPE_HEARTBEAT_PONG);
    }
    EXPECT_EQ(pongs, 4 * psgate::PS_MAX_UNREAD_ANSWERS);

    Client silent(&server, "live", &src, 2002);
    ASSERT_EQ(silent.s->on_message(key.get(), true), 0);
    // This client is never flushed, so its pongs pile up. Exactly PS_MAX_UNREAD_ANSWERS pings pass
    // and the one after fails.
    for (size_t i = 0; i < psgate::PS_MAX_UNREAD_ANSWERS; ++i) ASSERT_EQ(silent.feed(ping), 0) << i;
    EXPECT_LT(silent.feed(ping), 0) << "one ping past the unread limit ends the session";
    EXPECT_EQ(log.count("recv ping, message.size:"), 0u) << "a peer must not drive INFO lines";

    // Talk-start answers count the same way.
    psgate::PsgateSource talk("talk", "DEV_1_t", nullptr);
    std::unique_ptr<FakeDeviceConn> d(fake_device(&server, "talk", "DEV_1_t"));
    // Needed because a talk start is answered only when the hub has a device side, and without
    // answers nothing would count.
    ASSERT_EQ(talk.add_device_conn(d.get()), 0);
    Client talker(&server, "talk", &talk, 2003);
    TolmMessageTalkStart ts;
    // Two halves of different answers fill one common count. This needs an even limit: with 9, for
    // example, 4 + 4 makes 8, and the last request would still be accepted.
    for (size_t i = 0; i < psgate::PS_MAX_UNREAD_ANSWERS / 2; ++i) ASSERT_EQ(talker.feed(ts), 0) << i;
    for (size_t i = 0; i < psgate::PS_MAX_UNREAD_ANSWERS / 2; ++i) ASSERT_EQ(talker.feed(ping), 0) << i;
    EXPECT_LT(talker.feed(ts), 0);
    talk.del_device_conn(d.get(), 0);
}
