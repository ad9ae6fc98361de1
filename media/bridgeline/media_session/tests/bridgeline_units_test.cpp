// bridgeline's session pieces one by one: a session's queue policy and
// time-outs, the trace record and message, talk re-chunking and the
// stream's checks, the stream keys, the request targets to unitdesk, the
// play-mode grants.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <memory>
#include <string>

#include "bl_test_util.h"
#include "media_session/bridge_messages.h"
#include "media_session/stream_manager.h"
#include "bridge_session.h"
#include "bridge_source.h"
#include "bridge_worker.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_shared_message.h"
#include "transport/session_policy.h"
#include "media_source/rtsp_source.h"
#include "platform/media_url_token.h"
#include "base/tolm_log.h"
#include "infra/Logging/Logger.h"
#include "base/tolm_log.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_env.h"

using namespace Brakmont;

namespace {

// A session admitted for `mode` on a socket pair, started on a worker whose
// clock and passes the test drives, its stream's source the test's.
struct SessionRig {
    std::shared_ptr<bltest::SourceLog> log = std::make_shared<bltest::SourceLog>();
    BridgeWorker worker{7, BridgeSource::create, bltest::fake_sources(log), nullptr};
    int peer = -1;
    std::unique_ptr<BridgeTolmSession> session;

    explicit SessionRig(const std::string &mode, uint64_t now = 100000)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        worker.set_current_ms(now);
        session = std::make_unique<BridgeTolmSession>(sv[0], 10000, nullptr);
        TokenParam p;
        p.device_id = "d1";
        p.play_mode = mode;
        p.access_mode = "QuanLoNvxPro";
        p.link_key = mode == "live" ? "" : "lk";
        session->set_asked_mode(mode);
        EXPECT_TRUE(session->accept_token(p));
        EXPECT_EQ(session->start(&worker), 0);
        drain();
    }
    ~SessionRig()
    {
        session.reset();
        if (peer >= 0) ::close(peer);
    }
    void at(uint64_t now) { worker.set_current_ms(now); }
    // Writes out what the session queued and reads it on the peer's side.
    void drain()
    {
        char buf[65536];
        for (int i = 0; i < 1000 && session->get_send_queue_size() > 0; ++i) {
            session->send_timer();
            while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
        }
    }
    int push(bool key)
    {
        std::unique_ptr<OstnetSharedPtrMessage> m(frame_message());
        return session->on_message(m.get(), key);
    }
    int push_control()
    {
        const char header[TOLM_HEADER_SIZE] = {0x03, 0x0F, 0, 0, 0, 0};
        std::unique_ptr<OstnetSharedPtrMessage> m(tolm_make_bytes_message(header, TOLM_HEADER_SIZE, 0x030F));
        return session->on_message(m.get(), false);
    }
    static OstnetSharedPtrMessage *frame_message()
    {
        const char header[TOLM_HEADER_SIZE] = {0x01, 0x02, 0, 0, 0, 0};
        return tolm_make_bytes_message(header, TOLM_HEADER_SIZE, TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    }
    size_t queued() const { return session->get_send_queue_size(); }
};

}  // namespace

// A live client that falls behind: past the queue limit the queued frames
// go, and the frames up to the next key frame too; the control message
// stays.
TEST(BridgelineWriter, LiveQueuePastItsLimitRestartsAtAKeyFrame)
{
    SessionRig r("live");
    ASSERT_EQ(r.push(true), 0);
    ASSERT_EQ(r.push_control(), 0);
    while (r.queued() < TRANSPORT_LIVE_MAX_QUEUED) ASSERT_EQ(r.push(false), 0);
    ASSERT_EQ(r.push(false), 0);
    EXPECT_EQ(r.queued(), 1u);
    ASSERT_EQ(r.push(false), 0);
    EXPECT_EQ(r.queued(), 1u) << "frames wait for the next key frame";
    ASSERT_EQ(r.push(true), 0);
    ASSERT_EQ(r.push(false), 0);
    EXPECT_EQ(r.queued(), 3u);
}

TEST(BridgelineWriter, LiveKeyFrameCleansALongQueue)
{
    SessionRig r("live");
    ASSERT_EQ(r.push(true), 0);
    while (r.queued() <= TRANSPORT_LIVE_KEY_FRAME_CLEAN) ASSERT_EQ(r.push(false), 0);
    ASSERT_EQ(r.push(true), 0);
    EXPECT_EQ(r.queued(), 1u);
}

// A playback client that reads slowly pauses its source, and resumes it
// once its queue has drained and the resume time after the pause passed,
// even though the paused source sends nothing that would pass the queue.
TEST(BridgelineWriter, PlaybackPausesAndResumesWhenDrained)
{
    uint64_t now = 100000;
    SessionRig r("vod", now);
    for (size_t i = 0; i <= TRANSPORT_VOD_PAUSE_QUEUED + 1; ++i) ASSERT_EQ(r.push(i == 0), 0);
    EXPECT_EQ(r.log->speeds, std::vector<std::string>{"0"});
    r.drain();
    ASSERT_EQ(r.queued(), 0u);
    EXPECT_FALSE(r.session->check_timeout());
    EXPECT_EQ(r.log->speeds, std::vector<std::string>{"0"}) << "not within the resume time";
    r.at(now + 2001);
    EXPECT_FALSE(r.session->check_timeout());
    EXPECT_EQ(r.log->speeds, (std::vector<std::string>{"0", "1"}));
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A source that floods a slow client drops frames on every message: each
// drop line is written once per interval of the worker's clock, the later
// one with the count of those left out, not once per frame.
TEST(BridgelineWriter, FloodOfDroppedFramesWritesOneLinePerIntervalWithTheCount)
{
    ASSERT_NE(g_tolm_log, nullptr);
    const int old_level = g_tolm_log->get_log_level();
    const int old_mode = g_tolm_log->get_log_mode();
    g_tolm_log->set_log_mode(TOLM_LOG_MODE_CONSOLE);
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_INFO);
    struct Case {
        const char *mode;
        bool key;          // what the flood sends
        const char *line;  // the drop line it drives
    } cases[] = {
        // live: every key frame past the clean mark drops the queue before it
        {"live", true, "store too much frames, here need clean"},
        // playback past its drop mark: the queue goes on every message
        {"vod", false, "buffer full, need drop frames!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // Far from any other case's clock, so that each limit starts open.
        uint64_t now = c.key ? 10000000 : 20000000;
        SessionRig r(c.mode, now);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            testing::internal::CaptureStdout();
            for (int i = 0; i < 5000; ++i) ASSERT_EQ(r.push(i == 0 || c.key), 0);
            const std::string out = testing::internal::GetCapturedStdout();
            // One line an interval, however many frames went.
            ASSERT_EQ(count_of(out, c.line), 1u) << out.substr(0, 2000);
            const size_t at = out.find(c.line);
            const std::string line = out.substr(at, out.find('\n', at) - at);
            if (round == 1) {
                // The next interval's line says how many were left out.
                const size_t n = line.rfind(" (");
                ASSERT_NE(n, std::string::npos) << line;
                EXPECT_NE(line.find(" like it not logged)", n), std::string::npos) << line;
                EXPECT_GE(std::stoll(line.substr(n + 2)), 2) << line;
            }
            now += 10000;
            r.at(now);
        }
    }
    g_tolm_log->set_log_level(old_level);
    g_tolm_log->set_log_mode(old_mode);
}

TEST(BridgelineTrace, TraceTextByKindAndPlaybackTimes)
{
    TolmTraceInfo t;
    EXPECT_EQ(t.GetTolmTraceInfo(), "");
    t.node = "rtsp";
    t.conn_req_recv_time = "20240101000000001";
    std::string s = t.GetTolmTraceInfo();
    EXPECT_EQ(s.rfind("{\"node\":\"rtsp\",\"trace\":{\"conn_req_recv_time\": \"20240101000000001\",", 0), 0u) << s;
    EXPECT_EQ(s.substr(s.size() - 4), "}}\r\n");
    auto count = [](const std::string &x) {
        size_t n = 0;
        for (size_t p = x.find("_time\": "); p != std::string::npos; p = x.find("_time\": ", p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(s), 7u);
    t.inner_play_start_resp_time = "1";
    EXPECT_EQ(count(t.GetTolmTraceInfo()), 8u);
    t.inner_play_start_req_time = "1";
    EXPECT_EQ(count(t.GetTolmTraceInfo()), 9u);
    t.kind = 1;
    EXPECT_NE(t.GetTolmTraceInfo().find("device_push_conn_create_time"), std::string::npos);
}

TEST(BridgelineTrace, TraceMessageCarriesTheTextAndAZero)
{
    TolmMessageStreamTraceInfo m;
    m.append_trace_info("0123", 4);
    m.append_trace_info("456789", 6);
    m.append_trace_info(nullptr, 3);
    char *buf = nullptr;
    int len = 0;
    ASSERT_TRUE(m.encoder(buf, len));
    ASSERT_EQ(len, 17);
    EXPECT_EQ(std::string(buf, 6), std::string("\x00\x03\x00\x00\x00\x0b", 6));
    EXPECT_EQ(std::string(buf + 6, 10), "0123456789");
    EXPECT_EQ(buf[16], 0);
    TolmMessageStreamTraceInfo d;
    ASSERT_TRUE(d.decoder(buf, len));
    EXPECT_EQ(d.get_trace_info(), "0123456789");
    EXPECT_FALSE(d.decoder(buf, 5));
    EXPECT_FALSE(d.decoder(buf, 10));
    delete[] buf;
}

TEST(BridgelineMessages, TalkStartParamText)
{
    EXPECT_EQ(talk_start_param(1, 16000, 16, 1), "{\"audio_codec\": 1, \"sample\": 16000, \"bitwidth\": 16, \"channel\": 1}");
}

TEST(BridgelineMessages, StartDateIsOptionalAndRoundTrips)
{
    struct Case {
        const char *json;
        bool ok;
        uint64_t start, date;
    } cases[] = {
        {"{\"start_time\":\"5000\",\"start_date\":\"20240305081505123\"}", true, 5000, 20240305081505123ULL},
        {"{\"start_time\":\"5000\"}", true, 5000, 0},
        {"{\"start_time\":\"5000\",\"start_date\":\"\"}", true, 5000, 0},
        {"{\"start_time\":\"5000\",\"start_date\":\"2024-03-05\"}", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        std::string payload = c.json;
        TolmMessageHeader h{TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME, (uint32_t)payload.size()};
        TolmMessagePayloadPlaybackStartTimeReq r;
        ASSERT_EQ(r.decoder(payload.data(), (int)payload.size(), &h), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r.get_playback_start_pos(), c.start);
        EXPECT_EQ(r.get_playback_start_date_pos(), c.date);
    }
    TolmMessagePayloadPlaybackStartTimeReq w;
    w.set_playback_start_pos(7);
    char *buf = nullptr;
    int len = 0;
    ASSERT_TRUE(w.encoder(buf, len));
    EXPECT_EQ(std::string(buf + 6, len - 6), "{\"start_time\":\"7\"}");
    w.set_playback_start_date_pos(20240305081505000ULL);
    ASSERT_TRUE(w.encoder(buf, len));
    EXPECT_EQ(std::string(buf + 6, len - 6), "{\"start_time\":\"7\",\"start_date\":\"20240305081505000\"}");
    delete[] buf;
}

namespace {

// A stream hub on a worker that does not run (the test drives its clock and
// passes), its sources the test's (or none), with a session to join it.
struct HubFixture {
    std::shared_ptr<bltest::SourceLog> log = std::make_shared<bltest::SourceLog>();
    BridgeWorker worker;
    BridgeSource *hub = nullptr;
    BridgeTolmSession session{-1, 10000, nullptr};

    explicit HubFixture(const std::string &mode, bool withSource = true)
        : worker(7, BridgeSource::create, bltest::fake_sources(withSource ? log : nullptr), nullptr)
    {
        worker.set_current_ms(100000);
        hub = dynamic_cast<BridgeSource *>(worker.find(mode, "key"));
    }
    ~HubFixture()
    {
        if (hub) hub->leave(&session);
    }
    bool join(SessionInfo info)
    {
        info.streamKey = "key";
        return hub && hub->join(&session, info);
    }
};

}  // namespace

// One worker serving a thousand 4 Mbit/s cameras (about 70 frames a second
// each, 7 KB on average) holds what they deliver while one of its passes
// runs 200 ms long -- a send pass on a busy core -- and still refuses what
// passes its bounds once its streams are gone.
TEST(BridgelineWorker, InboxHoldsABurstOfEveryStreamInService)
{
    constexpr int kStreams = 1000, kBurstFrames = kStreams * 70 / 5;
    BridgeWorker worker(7, BridgeSource::create, bltest::fake_sources(nullptr), nullptr);
    TolmFrameData msg;
    msg.set_encoder_info(bltest::encode_info());
    const std::string bytes(7 * 1024, 'v');
    msg.set_frame_info(FRAME_TYPE_P, reinterpret_cast<const unsigned char *>(bytes.data()), (uint32_t)bytes.size(), 0,
                       40);
    StreamFramePtr frame = StreamFrame::FromMessage(msg, STREAM_FRAME_INDEX_MEDIA, FRAME_TYPE_P, 40);
    ASSERT_TRUE(frame);
    auto burst = [&] {
        int queued = 0;
        for (int i = 0; i < kBurstFrames; i++) {
            BridgeEntry e;
            e.kind = BridgeEntry::FRAME;
            e.feed_id = 1;
            e.frame = frame;
            queued += worker.post(std::move(e));
        }
        worker.dispatch_inbox();
        return queued;
    };
    for (int i = 0; i < kStreams; i++) worker.count_in_service(1);
    EXPECT_EQ(worker.streams_in_service(), (size_t)kStreams);
    EXPECT_EQ(burst(), kBurstFrames);
    EXPECT_EQ(worker.get_dropped(), 0u);
    for (int i = 0; i < kStreams; i++) worker.count_in_service(-1);
    EXPECT_LT(burst(), kBurstFrames);
    EXPECT_GT(worker.get_dropped(), 0u);
}


TEST(BridgelineStream, TalkAudioIsCutInto20msPieces)
{
    HubFixture fx("talk");
    SessionInfo info;
    info.SetPlayMode("talk");
    ASSERT_TRUE(fx.join(info));
    std::string a(100, 'x'), b(100, 'y'), c(300, 'z');
    fx.hub->talk_audio(0, reinterpret_cast<const unsigned char *>(a.data()), 100, 0);
    fx.hub->talk_audio(0, reinterpret_cast<const unsigned char *>(b.data()), 100, 0);
    fx.hub->talk_audio(0, reinterpret_cast<const unsigned char *>(c.data()), 300, 0);
    ASSERT_EQ(fx.log->talk.size(), 3u);
    std::string all = a + b + c;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::string(fx.log->talk[i].begin(), fx.log->talk[i].end()), all.substr(i * 160, 160));
        EXPECT_EQ(fx.log->talk_ts[i], i * 20);
    }
    // With a time stamp the audio passes as it is, after the 20 bytes held
    // (which come before it; none is lost).
    fx.hub->talk_audio(0, reinterpret_cast<const unsigned char *>(c.data()), 300, 77);
    ASSERT_EQ(fx.log->talk.size(), 5u);
    EXPECT_EQ(std::string(fx.log->talk[3].begin(), fx.log->talk[3].end()), all.substr(480));
    EXPECT_EQ(fx.log->talk_ts[3], 60u);
    EXPECT_EQ(fx.log->talk[4].size(), 300u);
    EXPECT_EQ(fx.log->talk_ts[4], 77u);
    // What is held at the talk stop goes to the source before the stop.
    fx.hub->talk_audio(0, reinterpret_cast<const unsigned char *>(a.data()), 100, 0);
    ASSERT_EQ(fx.log->talk.size(), 5u);
    fx.hub->talk_stop("{}");
    ASSERT_EQ(fx.log->talk.size(), 6u);
    EXPECT_EQ(std::string(fx.log->talk[5].begin(), fx.log->talk[5].end()), a);
}

TEST(BridgelineStream, StartWithoutSourceFailsAndSecondStartKeepsTheFirst)
{
    HubFixture none("vod", false);
    SessionInfo info;
    info.SetPlayMode("vod");
    EXPECT_FALSE(none.join(info));
    EXPECT_EQ(none.hub->play_speed("2", 1), -1);
    EXPECT_EQ(none.hub->client_count(), 0u);

    HubFixture fx("vod");
    info.deviceId = "first";
    ASSERT_TRUE(fx.join(info));
    info.deviceId = "second";
    BridgeTolmSession second(-1, 10002, nullptr);
    info.streamKey = "key";
    EXPECT_TRUE(fx.hub->join(&second, info));
    ASSERT_EQ(fx.log->started.size(), 1u);
    EXPECT_EQ(fx.log->started[0].deviceId, "first");
    EXPECT_EQ(fx.log->created, 1);
    fx.hub->leave(&second);
}

// A stream without sessions: playback stops at the next check, live after
// its reserve.
TEST(BridgelineStream, SessionTimeoutByPlayMode)
{
    const uint64_t t0 = 100000;
    const struct Case {
        const char *mode;
        uint64_t stops_after;  // ms after the last session left
    } cases[] = {{"vod", 0}, {"live", BridgeSource::kLiveReserveMs + 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        HubFixture fx(c.mode);
        SessionInfo info;
        info.SetPlayMode(c.mode);
        ASSERT_TRUE(fx.join(info));
        fx.hub->leave(&fx.session);
        if (c.stops_after > 0) {
            fx.hub->check(t0 + c.stops_after - 1);
            EXPECT_EQ(fx.log->notified, 0);
        }
        fx.hub->check(t0 + c.stops_after);
        EXPECT_EQ(fx.log->notified, 1);
    }
}

TEST(BridgelineStream, TalkStartAnswerCodecIsOneOrTwo)
{
    bltest::TestFeed feed;
    EXPECT_EQ(feed.feed.talk_codec(), 0u);
    EXPECT_EQ(feed.feed.OnCmdTalkStartRespFromSource(8000, 1, 3), 0);
    EXPECT_EQ(feed.feed.OnEventFromSource(0x030F, 783), 0);
}

TEST(BridgelineSessionInfo, StreamKeysAndSessionIds)
{
    struct Case {
        const char *mode;
        const char *link;
        const char *key;
        const char *session;
    } cases[] = {
        {"live", "L1", "dev_002_01", "L1"},
        {"live", "", "dev_002_01", "dev_002_011700000000000_42"},
        {"vod", "L1", "dev_002_01_L1", "L1"},
        {"vod", "", "dev_002_01_1700000000000_42", "dev_002_011700000000000_42"},
        {"talk", "", "dev_002_01_1700000000000_42", "dev_002_011700000000000_42"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + "/" + c.link);
        SessionInfo i;
        i.deviceId = "dev";
        i.channelId = 2;
        i.streamType = 1;
        i.SetPlayMode(c.mode);
        i.linkKey = c.link;
        i.sessionId = c.link;
        fill_session_keys(i, 42, 1700000000000ULL);
        EXPECT_EQ(i.streamKey, c.key);
        EXPECT_EQ(i.sessionId, c.session);
    }
}

// Ids that carry the play token are logged by their first characters; a
// stream key keeps its device, channel and stream part.
TEST(BridgelineSessionInfo, LogFormsOfIdsKeepNoToken)
{
    const std::string token = "19febf474c544cea90f003311710238f_1798527031_b19393eedef038e009ea";
    struct Case {
        std::string key;
        std::string log;
    } cases[] = {
        {"dev_002_01", "dev_002_01"},
        {"dev_002_01_" + token, "dev_002_01_19febf47..."},
        {"dev_002_01_1700000000000_42", "dev_002_01_17000000..."},
        {"my_dev_001_02_" + token, "my_dev_001_02_19febf47..."},
        {"cam_12_003_04", "cam_12_003_04"},
        {token, "19febf47..."},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stream_key_log_form(c.key), c.log) << c.key;
        EXPECT_EQ(stream_key_log_form(c.key).find(token.substr(8)), std::string::npos) << c.key;
    }
    EXPECT_EQ(session_id_log_form(token), "19febf47...");
    EXPECT_EQ(session_id_log_form("L1"), "L...");
    // The keys themselves, which the stream table and the peers use, stay whole.
    SessionInfo i;
    i.deviceId = "dev";
    i.channelId = 2;
    i.streamType = 1;
    i.SetPlayMode("vod");
    i.linkKey = token;
    i.sessionId = token;
    fill_session_keys(i, 42, 1700000000000ULL);
    EXPECT_EQ(i.streamKey, "dev_002_01_" + token);
    EXPECT_EQ(i.sessionId, token);
}

TEST(BridgelineUnitdesk, RequestTargetEscapesQueryValuesInKeyOrder)
{
    EXPECT_EQ(unitdesk_request_target("/p", {}), "/p");
    EXPECT_EQ(unitdesk_request_target("/p", {{"b", "2"}, {"a", "1"}}), "/p?a=1&b=2");
    EXPECT_EQ(unitdesk_request_target("/p", {{"device_id", "x&y=z\r\n"}}), "/p?device_id=x%26y%3Dz%0D%0A");
}

TEST(BridgelineGrants, PlayModeComesFromTheToken)
{
    struct Case {
        const char *granted, *asked;
        bool ok;
    } cases[] = {
        {"", "live", true}, {"", "vod", false}, {"", "talk", false}, {"", "down", false},
        {"vod", "vod", true}, {"vod", "live", false}, {"talk", "talk", true}, {"live", "talk", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(transport_token_grants(bridge_client_policy(), c.granted, c.asked), c.ok) << c.granted << "/" << c.asked;
}

TEST(BridgelineAccess, AccessModesAndWhichAreServed)
{
    struct Case {
        const char *mode;
        int type;
        bool served;
    } cases[] = {
        {"VIDEO_SOURCE:RTSP", 4, true}, {"VIDEO_SOURCE:RTMP", 5, true}, {"HikEhome", 10, false},
        {"Onvif", 11, true},            {"QuanLoNvxLite", 12, true},   {"QuanLoNvxPro", 13, true},
        {"", 3, false},                 {"rtsp", 3, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(access_type_of(c.mode), c.type) << c.mode;
        EXPECT_EQ(access_type_served(access_type_of(c.mode)), c.served) << c.mode;
    }
}

TEST(BridgelineRtspUrl, CredentialsSplitAtTheLastAtAndLogForm)
{
    std::string plain, user, pass;
    ASSERT_TRUE(split_url_credentials("rtsp://u%3Ax:p@ss@10.0.0.1:554/a?b=c", &plain, &user, &pass));
    EXPECT_EQ(plain, "rtsp://10.0.0.1:554/a?b=c");
    EXPECT_EQ(user, "u:x");
    EXPECT_EQ(pass, "p@ss");
    ASSERT_TRUE(split_url_credentials("rtsp://admin:a+b%2@h/x", &plain, &user, &pass));
    EXPECT_EQ(pass, "a+b%2");
    EXPECT_FALSE(split_url_credentials("rtsp://10.0.0.1/a@b", &plain, &user, &pass));
    EXPECT_EQ(source_url_log_form("rtsp://u:p@10.0.0.1:554/a?Token=x"), "rtsp://10.0.0.1:554/a");
    EXPECT_EQ(source_url_log_form("rtsp://10.0.0.1/a/b@c"), "rtsp://10.0.0.1/a/b@c");
}

TEST(BridgelineRtspSource, MetadataBecomesEncodingInformation)
{
    bltest::TestFeed feed;
    RtspSourceLive src(10001, feed, ACCESS_TYPE_NVX_LITE);
    struct Case {
        int acodec, rate, bits, channels;
        uint32_t rate_index, bit_index, channel_value;
    } cases[] = {
        {1, 12000, 16, 1, 2, 2, 1}, {4, 12000, 16, 2, 9, 2, 2}, {1, 44100, 8, 1, 9, 1, 1},
        {2, 8000, 12, 6, 2, 2, 1},  {4, 48000, 32, 2, 10, 4, 2},
    };
    for (const auto &c : cases) {
        RtspMediaMetaData m{};
        m.nAudioCodec = c.acodec;
        m.nAudioSampleRate = c.rate;
        m.nAudioSampleBits = c.bits;
        m.nAudioChannels = c.channels;
        src.ParseMetaData(&m);
        EXPECT_EQ(src.EncodeInfo().AudioInfo.codecType, (uint32_t)c.acodec);
        EXPECT_EQ(src.EncodeInfo().AudioInfo.sampleRate, c.rate_index) << c.rate;
        EXPECT_EQ(src.EncodeInfo().AudioInfo.bitWidth, c.bit_index) << c.bits;
        EXPECT_EQ(src.EncodeInfo().AudioInfo.channelNum, c.channel_value);
    }
    RtspMediaMetaData v{};
    v.nVideoCodec = 2;
    v.nVideoWidth = 1920;
    v.nVideoHeight = 1080;
    v.dbVideoFramerate = 29.97;
    src.ParseMetaData(&v);
    v.nVideoCodec = 3;
    v.nVideoWidth = 1;
    src.ParseMetaData(&v);
    EXPECT_EQ(src.EncodeInfo().VideoInfo.codecType, 2u);
    EXPECT_EQ(src.EncodeInfo().VideoInfo.width, 1920);
    EXPECT_EQ(src.EncodeInfo().VideoInfo.frameRateNum, 29u);
    const unsigned char data[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    EXPECT_EQ(src.PackTOLM(5, data, sizeof data, 1), nullptr);
    StreamFramePtr key = src.PackTOLM(RTSP_FRAME_VIDEO_KEY, data, sizeof data, 40);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->frameType(), FRAME_TYPE_I);
    EXPECT_TRUE(key->isMedia());
    StreamFramePtr audio = src.PackTOLM(RTSP_FRAME_AUDIO, data, sizeof data, 41);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->frameType(), FRAME_TYPE_A);
}

// A source whose description names H.264 but no picture size (as a hostile
// camera may): every picture it sends is refused by the packer.  5,000 of
// them leave a line or two of each statement on the way in the log file,
// the later one with the count of those left out, not a line each.
TEST(BridgelineRtspSource, FramesThatCannotBePackedAreLoggedBounded)
{
    qorv::test::TempDir logs("bl-pack-log");
    ASSERT_EQ(Brakmont::Infra::CLogFile::instance()->setLogPath(logs.path().c_str(), "bridgeline.log"), 0);
    const int mode = g_tolm_log->get_log_mode();
    const int level = g_tolm_log->get_log_level();
    g_tolm_log->set_log_mode(TOLM_LOG_MODE_FILE);
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_INFO);
    struct Restore {
        int mode, level;
        ~Restore()
        {
            Brakmont::Infra::CLogFile::instance()->reset();
            g_tolm_log->set_log_mode(mode);
            g_tolm_log->set_log_level(level);
        }
    } restore{mode, level};

    bltest::TestFeed feed;
    RtspSourceLive src(10002, feed, ACCESS_TYPE_RTSP);
    RtspMediaMetaData v{};
    v.nVideoCodec = 2;  // H.264, 0 x 0
    src.ParseMetaData(&v);
    const unsigned char data[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    uint64_t frames = 0;
    auto frame = [&] {
        EXPECT_EQ(src.PackTOLM(RTSP_FRAME_VIDEO_KEY, data, sizeof data, 40 * frames), nullptr);
        ++frames;
    };
    constexpr uint64_t kFlood = 5000;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < kFlood; ++i) frame();

    auto text = [&] {
        Brakmont::Infra::CLogFile::instance()->flush();
        return qorv::test::files_under(logs.path());
    };
    const char *statements[] = {"ZuqCheckParam(len:", "TolmFrameData encoder error, frame header cannot be packed",
                                "frameData encode failed"};
    // One more picture at a time until every statement has written a line
    // with the count after the flood (the limit's interval after its
    // previous line): every picture of the flood is in the lines then.
    std::map<std::string, size_t> mark;
    for (const char *st : statements) mark[st] = qorv::test::lines_with(text(), st).size();
    auto summarised = [&] {
        const std::string t = text();
        for (const char *st : statements)
            if (!qorv::test::any_left_out(qorv::test::lines_with(t, st), mark[st])) return false;
        return true;
    };
    for (int i = 0; i < 300 && !summarised(); ++i) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const size_t bound = qorv::test::limited_lines_bound(std::chrono::steady_clock::now() - start);
    const std::string t = text();
    for (const char *st : statements) {
        SCOPED_TRACE(st);
        const std::vector<std::string> lines = qorv::test::lines_with(t, st);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(qorv::test::any_left_out(lines, mark[st])) << lines.back();
        EXPECT_LE(lines.size(), bound) << lines.back();
        // Every picture of the flood is in a line or its count (earlier
        // cases of this program may have left some out too).
        EXPECT_GE(qorv::test::occurrences(lines), kFlood) << lines.back();
    }
}

namespace {

// The client's ping, as the session reads it from its socket.
void ping(SessionRig &r)
{
    TolmMessageHeartBeatPing p;
    p.set_heart_beat(30);
    char *buf = nullptr;
    int len = 0;
    ASSERT_TRUE(p.encoder(buf, len));
    std::vector<char> bytes(buf, buf + len);
    delete[] buf;
    ASSERT_EQ(r.session->parse_message(bytes.data(), (int)bytes.size()), 0);
}

}  // namespace

// A playback paused by its slow client is not timed out for want of data,
// but a pause longer than the paused limit closes it; a session that gets
// no data is closed by the data time-out.
TEST(BridgelineTolmSession, PausedPlaybackIsTimedOut)
{
    const uint64_t t0 = 100000;
    {
        SessionRig r("vod", t0);
        for (size_t i = 0; i <= TRANSPORT_VOD_PAUSE_QUEUED + 1; ++i) ASSERT_EQ(r.push(i == 0), 0);
        ASSERT_EQ(r.log->speeds, std::vector<std::string>{"0"});
        // The worker's next pass sees the pause.
        EXPECT_FALSE(r.session->check_timeout());
        // Paused: no data is expected up to the paused limit, then it closes.
        r.at(t0 + BridgeTolmSession::kPausedLimitMs - 1000);
        ping(r);
        EXPECT_FALSE(r.session->check_timeout());
        r.at(t0 + BridgeTolmSession::kPausedLimitMs + 1000);
        ping(r);
        EXPECT_TRUE(r.session->check_timeout());
    }
    {
        // Resumed and fed: the data clock counts again.
        SessionRig r("vod", t0);
        for (size_t i = 0; i <= TRANSPORT_VOD_PAUSE_QUEUED + 1; ++i) ASSERT_EQ(r.push(i == 0), 0);
        r.drain();
        r.at(t0 + 2001);
        EXPECT_FALSE(r.session->check_timeout());
        ASSERT_EQ(r.log->speeds, (std::vector<std::string>{"0", "1"}));
        const uint64_t t1 = t0 + 3000;
        r.at(t1);
        ASSERT_EQ(r.push(true), 0);
        r.at(t1 + BridgeTolmSession::kTimeoutS * 1000 - 1000);
        ping(r);
        EXPECT_FALSE(r.session->check_timeout());
        r.at(t1 + BridgeTolmSession::kTimeoutS * 1000 + 1000);
        ping(r);
        EXPECT_TRUE(r.session->check_timeout());
    }
}
