// The client side every first-level transport shares: the play mode read
// once, token grants under each transport's policy, the queue policy with
// the pause and resume of a recording whatever name a download goes by,
// counted answers, one abort notice per session, and the two closing rules
// of the time-outs, on an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "net/tolm_connection.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "tolm/tolm_shared_message.h"
#include "transport/transport_client_session.h"
#include "transport/transport_source.h"

namespace {

// A session without a socket whose send queue the tests read.
class Conn : public TolmConnection {
public:
    explicit Conn(const std::string &mode) : TolmConnection(-1, 4101, CONN_TOLM, nullptr, false)
    {
        m_identity.set_play_mode(mode);
        m_role = TOLM_ROLE_CLIENT;
    }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override {}
    int parse_message(char *, int) override { return 0; }
    void free_queue() { free_send_queue(); }
    std::vector<int> queued_types() const
    {
        std::vector<int> t;
        for (auto *m : m_send_queue) t.push_back(m->get_data_type());
        return t;
    }
    int count_queued(int type) const
    {
        int n = 0;
        for (auto *m : m_send_queue) n += m->get_data_type() == type;
        return n;
    }
    void drain_to(size_t n)
    {
        while (m_send_queue.size() > n) {
            delete m_send_queue.front();
            m_send_queue.pop_front();
        }
    }
};

// A hub that records what the sessions ask of its device side.
class Hub : public TransportSource {
public:
    explicit Hub(const std::string &mode) : TransportSource(mode, "D_001_x", nullptr) {}
    bool is_device_online() const override { return online; }
    int notify_device_play_or_pause(const std::string &speed) override
    {
        speeds.push_back(speed);
        return 0;
    }
    int client_passwd_msg(TolmConnection *, OstnetSharedPtrMessage **) override { return 0; }
    bool online = true;
    std::vector<std::string> speeds;
};

std::unique_ptr<OstnetSharedPtrMessage> message(uint16_t type)
{
    const char header[TOLM_HEADER_SIZE] = {(char)(type >> 8), (char)(type & 0xff), 0, 0, 0, 0};
    return std::unique_ptr<OstnetSharedPtrMessage>(tolm_make_bytes_message(header, TOLM_HEADER_SIZE, type));
}

bool client_roles_1_and_3(int role) { return role == 1 || role == 3; }

// The two transports' policies as they stand (psgate's, devgate's).
TransportClientPolicy grace_policy()
{
    TransportClientPolicy p;
    p.is_client_role = client_roles_1_and_3;
    p.live_clean_waits_key_frame = true;
    p.download_ignores_full_speed = true;
    p.timeout_close = TransportClientPolicy::TimeoutClose::close_after_grace;
    p.grace_ms = 10000;
    return p;
}

TransportClientPolicy notified_policy()
{
    TransportClientPolicy p;
    p.download_alias = true;
    p.empty_grant_admits_any = true;
    p.timeout_notice_is_abort = true;
    p.timeout_close = TransportClientPolicy::TimeoutClose::close_when_notified;
    return p;
}

TEST(PlayModeText, IsReadOnceIntoItsMode)
{
    struct Case {
        const char *text;
        bool alias;
        PlayMode want;
    } cases[] = {
        {"live", false, PlayMode::live},      {"vod", false, PlayMode::vod},
        {"down", false, PlayMode::down},      {"talk", false, PlayMode::talk},
        {"download", false, PlayMode::other}, {"download", true, PlayMode::down},
        {"down", true, PlayMode::down},       {"Live", true, PlayMode::other},
        {"", true, PlayMode::other},          {"downloads", true, PlayMode::other},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(play_mode_of(c.text, c.alias), c.want) << c.text << " alias " << c.alias;
        Conn conn(c.text);
        TransportClientPolicy p;
        p.download_alias = c.alias;
        TransportClientSession s(conn, p);
        s.set_play_mode(c.text);
        EXPECT_EQ(s.mode(), c.want) << c.text;
        EXPECT_EQ(s.is_recording(), c.want == PlayMode::vod || c.want == PlayMode::down);
    }
}

// A token without a play mode that grants live only.
TEST(TransportTokenGrants, AnEmptyGrantMayAdmitLiveOnly)
{
    TransportClientPolicy p;
    p.empty_grant_live_only = true;
    p.empty_grant_admits_any = true;  // the narrower rule wins
    struct Case {
        const char *granted;
        const char *asked;
        bool want;
    } cases[] = {
        {"", "live", true}, {"", "vod", false},     {"", "down", false},
        {"", "talk", false}, {"vod", "vod", true}, {"live", "vod", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(transport_token_grants(p, c.granted, c.asked), c.want) << c.granted << " / " << c.asked;
}

std::atomic<uint64_t> g_pace_clock{100000};
uint64_t pace_clock() { return g_pace_clock.load(); }

// A recording paced by the timed rules: paused again while the queue stays
// full (not sooner than the re-pause time), resumed only the resume time
// after the last pause, and past the drop mark the queued frames go.
TEST(TransportClientQueue, TimedRecordingPacingRepausesResumesLateAndDrops)
{
    TransportClientPolicy p;
    p.vod_repause_ms = 1000;
    p.vod_resume_ms = 2000;
    p.vod_drop_queued = 300;
    Conn conn("vod");
    Hub hub("vod");
    TransportClientSession s(conn, p);
    s.set_clock(pace_clock);
    s.set_play_mode("vod");
    auto frame = message(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    auto control = message(TRANSPORT_EVENT_NO_DEVICE);
    ASSERT_EQ(s.queue(control.get(), false, true, &hub), 0);
    for (size_t i = 0; i <= TRANSPORT_VOD_PAUSE_QUEUED + 1; ++i) ASSERT_EQ(s.queue(frame.get(), false, true, &hub), 0);
    EXPECT_EQ(hub.speeds, (std::vector<std::string>{"0"}));
    g_pace_clock += 1000;
    ASSERT_EQ(s.queue(frame.get(), false, true, &hub), 0);
    EXPECT_EQ(hub.speeds.size(), 1u) << "not again within the re-pause time";
    g_pace_clock += 1;
    ASSERT_EQ(s.queue(frame.get(), false, true, &hub), 0);
    EXPECT_EQ(hub.speeds, (std::vector<std::string>{"0", "0"}));

    // Past the drop mark the frames go; the control message stays.
    while (conn.get_send_queue_size() <= p.vod_drop_queued) ASSERT_EQ(s.queue(frame.get(), false, true, &hub), 0);
    ASSERT_EQ(s.queue(frame.get(), false, true, &hub), 0);
    EXPECT_EQ(conn.count_queued(TRANSPORT_EVENT_NO_DEVICE), 1);
    EXPECT_LE(conn.get_send_queue_size(), 2u);

    conn.drain_to(TRANSPORT_VOD_RESUME_QUEUED);
    g_pace_clock += 2000;
    s.resume_if_drained(true, &hub);
    EXPECT_EQ(hub.speeds.size(), 2u) << "not resumed within the resume time";
    g_pace_clock += 1;
    s.resume_if_drained(true, &hub);
    EXPECT_EQ(hub.speeds, (std::vector<std::string>{"0", "0", "1"}));
}

TEST(TransportTokenGrants, FollowEachPolicy)
{
    struct Case {
        bool grace;   // psgate's policy, else devgate's
        const char *granted;
        const char *asked;
        bool want;
    } cases[] = {
        {true, "", "live", true},           {true, "", "vod", true},
        {true, "", "down", true},           {true, "", "talk", false},
        {true, "", "download", false},      {true, "down", "download", false},
        {true, "talk", "talk", true},       {true, "live", "vod", false},
        {false, "", "talk", true},          {false, "", "anything", true},
        {false, "down", "download", true},  {false, "download", "down", true},
        {false, "live", "vod", false},      {false, "vod", "vod", true},
        {false, "down", "vod", false},
    };
    for (const Case &c : cases) {
        TransportClientPolicy p = c.grace ? grace_policy() : notified_policy();
        EXPECT_EQ(transport_token_grants(p, c.granted, c.asked), c.want)
            << (c.grace ? "psgate " : "devgate ") << c.granted << " / " << c.asked;
    }
    Conn conn("live");
    EXPECT_TRUE(TransportClientSession(conn, grace_policy()).is_client_role(3));
    TransportClientSession d(conn, notified_policy());
    EXPECT_TRUE(d.is_client_role(1));
    EXPECT_FALSE(d.is_client_role(3));
    EXPECT_FALSE(d.is_client_role(0));
}

TEST(TransportStreamTypeChange, OnlyToAnotherTypeThatExists)
{
    struct Case {
        int requested, current;
        bool applies;
    } cases[] = {{1, 0, true}, {0, 1, true}, {10, 0, true}, {11, 0, false}, {-1, 0, false}, {2, 2, false}};
    for (const Case &c : cases)
        EXPECT_EQ(transport_stream_type_change_applies(c.requested, c.current), c.applies)
            << c.requested << " from " << c.current;
}

// A recording client whose queue runs over the pause mark has its device
// side paused once and resumed at its own speed once drained, whatever the
// name of its download.
TEST(TransportClientQueue, RecordingPausesOnceAndResumesWhateverItsName)
{
    struct Case {
        const char *mode;
        bool grace;
    } cases[] = {{"vod", true}, {"down", true}, {"vod", false}, {"down", false}, {"download", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Conn conn(c.mode);
        Hub hub(c.mode);
        TransportClientSession s(conn, c.grace ? grace_policy() : notified_policy());
        s.set_play_mode(c.mode);
        auto frame = message(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
        for (size_t i = 0; i <= TRANSPORT_VOD_PAUSE_QUEUED; ++i) ASSERT_EQ(s.queue(frame.get(), false, true, &hub), 0);
        EXPECT_TRUE(hub.speeds.empty());
        for (int i = 0; i < 3; ++i) ASSERT_EQ(s.queue(frame.get(), false, true, &hub), 0);
        EXPECT_EQ(hub.speeds, (std::vector<std::string>{"0"}));
        EXPECT_EQ(s.vod_control_speed(), "0");

        s.resume_if_drained(true, &hub);   // still full
        EXPECT_EQ(hub.speeds.size(), 1u);
        conn.drain_to(TRANSPORT_VOD_RESUME_QUEUED);
        s.resume_if_drained(true, &hub);
        EXPECT_EQ(hub.speeds, (std::vector<std::string>{"0", "1"}));
        s.resume_if_drained(true, &hub);   // nothing more to do
        EXPECT_EQ(hub.speeds.size(), 2u);

        // The device side's ready message empties what waited.
        auto ready = message(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY);
        ASSERT_EQ(s.queue(ready.get(), false, true, &hub), 0);
        EXPECT_EQ(conn.queued_types(), (std::vector<int>{TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY}));
    }
}

TEST(TransportClientQueue, LiveCleanUpAndTheKeyFrameWait)
{
    for (bool waits : {true, false}) {
        SCOPED_TRACE(waits);
        Conn conn("live");
        TransportClientPolicy p;
        p.live_clean_waits_key_frame = waits;
        TransportClientSession s(conn, p);
        s.set_play_mode("live");
        auto key = message(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME), frame = message(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
        auto notice = message(TRANSPORT_EVENT_NO_DEVICE);
        EXPECT_EQ(s.queue(frame.get(), false, true, nullptr), 0);
        EXPECT_TRUE(conn.queued_types().empty()) << "a new session starts at a key frame";
        ASSERT_EQ(s.queue(key.get(), true, true, nullptr), 0);
        ASSERT_EQ(s.queue(notice.get(), false, true, nullptr), 0);
        while (conn.get_send_queue_size() < TRANSPORT_LIVE_MAX_QUEUED) ASSERT_EQ(s.queue(frame.get(), false, true, nullptr), 0);
        // The non-key frame that finds the queue full cleans it.
        ASSERT_EQ(s.queue(frame.get(), false, true, nullptr), 0);
        EXPECT_EQ(conn.count_queued(TRANSPORT_EVENT_NO_DEVICE), 1);
        EXPECT_EQ(conn.count_queued(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME), waits ? 0 : 1);
        EXPECT_EQ(s.waiting_key_frame(), waits);
    }
}

TEST(TransportClientSpeed, ADownloadAtFullSpeedIsConsumedByPolicy)
{
    struct Case {
        bool grace;
        const char *mode;
        const char *speed;
        bool forwarded;
    } cases[] = {{true, "down", "100", false}, {true, "down", "2", true}, {true, "vod", "100", true},
                 {false, "down", "100", true}, {false, "download", "100", true}};
    for (const Case &c : cases) {
        Conn conn(c.mode);
        TransportClientSession s(conn, c.grace ? grace_policy() : notified_policy());
        s.set_play_mode(c.mode);
        EXPECT_EQ(s.on_speed_request(c.speed), c.forwarded) << c.mode << " " << c.speed;
        EXPECT_EQ(s.vod_speed(), c.forwarded ? c.speed : "1");
    }
}

// What a peer that asks without reading can make the session hold stays
// bounded; answers count themselves out once the queue lets them go.
TEST(TransportClientAnswers, UnreadAnswersAreBounded)
{
    Conn conn("live");
    TransportClientSession s(conn, grace_policy());
    for (size_t i = 0; i < TRANSPORT_MAX_UNREAD_ANSWERS; ++i) ASSERT_EQ(s.answer_ping(), 0) << i;
    EXPECT_EQ(s.unread_answers(), (int)TRANSPORT_MAX_UNREAD_ANSWERS);
    EXPECT_LT(s.answer_ping(), 0);
    // The pongs on the wire are the framework's.
    TolmMessageHeartBeatPong back;
    std::vector<int> types = conn.queued_types();
    EXPECT_EQ(types.size(), TRANSPORT_MAX_UNREAD_ANSWERS);
    EXPECT_EQ(types.front(), TOLM_MESSAGE_TYPE_HEARTBEAT_PONG);
    conn.free_queue();
    EXPECT_EQ(s.unread_answers(), 0);
    EXPECT_EQ(s.answer_ping(), 0);
}

TEST(TransportClientNotices, OneAbortNoticePerSession)
{
    Conn conn("live");
    TransportClientSession s(conn, grace_policy());
    EXPECT_EQ(s.notice(TRANSPORT_EVENT_NO_DEVICE, TRANSPORT_EVENT_NO_DEVICE), 0);
    EXPECT_EQ(s.notice(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST), 0);
    EXPECT_TRUE(s.abort_sent());
    EXPECT_EQ(s.notice(TRANSPORT_EVENT_DEVICE_ABORT, 5), 0);
    EXPECT_EQ(s.notice(TRANSPORT_EVENT_NO_DATA, TRANSPORT_EVENT_NO_DATA), 0);
    EXPECT_EQ(conn.queued_types(),
              (std::vector<int>{TRANSPORT_EVENT_NO_DEVICE, TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST}));
}

// A paused recording never times out for silence, whichever its name; a
// live stream does.
TEST(TransportClientTimeouts, APausedRecordingIsNotSilence)
{
    struct Case {
        const char *mode;
        bool grace;
        bool fires;
    } cases[] = {{"vod", true, false},  {"down", true, false},     {"vod", false, false},
                 {"down", false, false}, {"download", false, false}, {"live", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Conn conn(c.mode);
        TransportClientSession s(conn, c.grace ? grace_policy() : notified_policy());
        s.set_play_mode(c.mode);
        s.reset_clocks(1000);
        ASSERT_TRUE(s.on_speed_request("0"));
        EXPECT_EQ(s.data_timed_out(1000 + 100000, 15000), c.fires);
    }
}

TEST(TransportClientTimeouts, EachPolicyClosesInItsOwnWay)
{
    const int device_ms = 30000, data_ms = 15000;
    using A = TransportClientSession::TimeoutAction;
    {
        // Every firing sends its notice; the first more than the grace
        // after the first notice closes.  Silence wins over no device.
        Conn conn("live");
        TransportClientSession s(conn, grace_policy());
        s.set_play_mode("live");
        s.reset_clocks(0);
        EXPECT_EQ(s.check_timeouts(15000, false, device_ms, data_ms, false), A::none);
        EXPECT_EQ(s.check_timeouts(15001, false, device_ms, data_ms, false), A::notified);
        EXPECT_EQ(s.check_timeouts(20000, false, device_ms, data_ms, false), A::none);
        EXPECT_EQ(s.check_timeouts(30002, false, device_ms, data_ms, false), A::close);
        EXPECT_EQ(conn.queued_types(), (std::vector<int>{TRANSPORT_EVENT_NO_DATA, TRANSPORT_EVENT_NO_DATA}));
        EXPECT_FALSE(s.abort_sent()) << "time-out notices are not abort notices here";
    }
    {
        // A talk client has no data check: the device check alone.
        Conn conn("talk");
        TransportClientSession s(conn, grace_policy());
        s.set_play_mode("talk");
        s.reset_clocks(0);
        EXPECT_EQ(s.check_timeouts(20000, false, device_ms, data_ms, false), A::none);
        EXPECT_EQ(s.check_timeouts(30001, false, device_ms, data_ms, false), A::notified);
        EXPECT_EQ(conn.queued_types(), (std::vector<int>{TRANSPORT_EVENT_NO_DEVICE}));
        EXPECT_EQ(s.check_timeouts(60002, false, device_ms, data_ms, false), A::close);
    }
    {
        // The first firing notifies; one after any failure notice closes.
        Conn conn("live");
        TransportClientSession s(conn, notified_policy());
        s.set_play_mode("live");
        s.reset_clocks(0);
        EXPECT_EQ(s.check_timeouts(30001, false, device_ms, 60000, false), A::notified);
        EXPECT_EQ(conn.queued_types(), (std::vector<int>{TRANSPORT_EVENT_NO_DEVICE}));
        EXPECT_EQ(s.check_timeouts(60002, false, device_ms, 60000, true), A::close);
        // The silence notice counts as the session's abort notice.
        Conn other("live");
        TransportClientSession t(other, notified_policy());
        t.set_play_mode("live");
        t.reset_clocks(0);
        EXPECT_EQ(t.check_timeouts(15001, true, device_ms, data_ms, false), A::notified);
        EXPECT_TRUE(t.abort_sent());
    }
    {
        // The first firing closes; nothing is sent.
        TransportClientPolicy p;
        p.timeout_close = TransportClientPolicy::TimeoutClose::close_silently;
        Conn conn("live");
        TransportClientSession s(conn, p);
        s.set_play_mode("live");
        s.reset_clocks(0);
        EXPECT_EQ(s.check_timeouts(15000, false, device_ms, data_ms, false), A::none);
        EXPECT_EQ(s.check_timeouts(15001, false, device_ms, data_ms, false), A::close);
        EXPECT_TRUE(conn.queued_types().empty());
    }
}

}  // namespace
