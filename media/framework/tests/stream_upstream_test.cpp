// The stream hub's upstream: made by the factory the hub or its server was
// given, opened for the first subscriber only, told when the last one left,
// commanded on the subscribers' behalf; and the public key each kind of
// player has its upstream announce.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "stream/source.h"
#include "stream/tolm_upstream.h"
#include "stream/upstream.h"
#include "tests/stream_hub_fakes.h"
#include "tolm/ostnet_message.h"

namespace {

using streamtest::make_fd;

// What the upstreams of one factory were asked.
struct UpstreamLog {
    int made = 0;
    int starts = 0;
    int stops = 0;
    bool fail_start = false;
    std::vector<UpstreamRequest> requests;
    std::vector<UpstreamCommand::Type> commands;
    std::vector<std::string> texts;
    std::vector<uint64_t> numbers;
};

class CountingUpstream : public Upstream {
public:
    explicit CountingUpstream(UpstreamLog *log) : m_log(log) {}
    int start(Source &) override
    {
        ++m_log->starts;
        return m_log->fail_start ? -1 : 0;
    }
    void stop() override { ++m_log->stops; }
    int command(const UpstreamCommand &cmd) override
    {
        m_log->commands.push_back(cmd.type);
        m_log->texts.push_back(cmd.text);
        m_log->numbers.push_back(cmd.number);
        return 9;
    }

private:
    UpstreamLog *m_log;
};

UpstreamFactory counting_factory(UpstreamLog *log)
{
    return [log](const UpstreamRequest &r) -> std::unique_ptr<Upstream> {
        ++log->made;
        log->requests.push_back(r);
        return std::make_unique<CountingUpstream>(log);
    };
}

// A device side entering the hub as an upstream's connection does: a live
// one, which stays when the last player leaves.
class FakeDevice : public streamtest::FakeDevice {
public:
    FakeDevice(TolmServer *server, Source *source) : streamtest::FakeDevice(server, source, "live") {}
};

class FakePlayer : public TolmPlayerConnection {
public:
    FakePlayer(TolmServer *server, Source *source, bool rtmp)
        : TolmPlayerConnection(make_fd(), 3001, rtmp ? CONN_RTMP : CONN_RTSP, server, true), m_rtmp(rtmp)
    {
        m_source = source;
        m_role = TOLM_ROLE_CLIENT;
        m_identity.pull_url = "tolm://127.0.0.1:1/live/DEV1?token=t";
        m_identity.stream_name = "DEV1_0_01";
        m_identity.device_id = "DEV1";
        m_identity.channel_id = "0";
        m_identity.stream_type = 1;
        m_identity.public_key = "player key";
    }
    const PlayerRules &player_rules() const override
    {
        return m_rtmp ? streamtest::PACKAGED_PLAYER : streamtest::DIRECT_PLAYER;
    }
    void join() { m_source->add_player(this); }
    void leave() { m_source->del_player(this); }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    int parse_message(char *, int) override { return 0; }
    int notify_client_device_offline() override { return 0; }
    void conn_close() override { clear_fd(); }

    bool m_rtmp;
};

class StreamUpstream : public ::testing::Test {
protected:
    UpstreamLog log;
    TolmConfig config;
    TolmServer server{config};
    Source source{"live", "DEV1_0_01", nullptr};
    void SetUp() override { source.set_upstream_factory(counting_factory(&log)); }
};

}  // namespace

TEST_F(StreamUpstream, OpenedForTheFirstSubscriberOnly)
{
    FakePlayer a(&server, &source, true);
    FakePlayer b(&server, &source, false);
    a.join();
    ASSERT_EQ(source.open_upstream(upstream_request_of(a, SubscriberKind::Rtmp)), 0);
    EXPECT_EQ(log.made, 1);
    EXPECT_EQ(log.starts, 1);
    EXPECT_EQ(source.get_connecting(), 1);
    EXPECT_FALSE(source.is_idle());
    // The request carries what the player knows.
    ASSERT_EQ(log.requests.size(), 1u);
    EXPECT_EQ(log.requests[0].kind, SubscriberKind::Rtmp);
    EXPECT_EQ(log.requests[0].pull_url, "tolm://127.0.0.1:1/live/DEV1?token=t");
    EXPECT_EQ(log.requests[0].log_handle, 3002);
    EXPECT_EQ(log.requests[0].stream_name, "DEV1_0_01");
    EXPECT_EQ(log.requests[0].device_id, "DEV1");
    EXPECT_EQ(log.requests[0].channel_id, "0");
    EXPECT_EQ(log.requests[0].stream_type, 1);
    EXPECT_EQ(log.requests[0].player_public_key, "player key");
    EXPECT_EQ(log.requests[0].server, &server);

    // A second subscriber while the connect is in progress, and after the
    // device side came: nothing more is opened.
    b.join();
    EXPECT_EQ(source.open_upstream(upstream_request_of(b, SubscriberKind::Rtsp)), 0);
    FakeDevice dev(&server, &source);
    source.add_device_conn(&dev);
    source.dec_connecting();
    EXPECT_EQ(source.open_upstream(upstream_request_of(b, SubscriberKind::Rtsp)), 0);
    EXPECT_EQ(log.made, 1);
    EXPECT_EQ(log.starts, 1);
    b.leave();
    a.leave();
    dev.conn_close();
}

TEST_F(StreamUpstream, StoppedAfterTheLastSubscriberLeaves)
{
    FakePlayer a(&server, &source, true);
    FakePlayer b(&server, &source, false);
    a.join();
    b.join();
    ASSERT_EQ(source.open_upstream(upstream_request_of(a, SubscriberKind::Rtmp)), 0);
    FakeDevice dev(&server, &source);
    source.add_device_conn(&dev);
    a.leave();
    EXPECT_EQ(log.stops, 0);
    b.leave();
    EXPECT_EQ(log.stops, 1);
    // The upstream decides what the device side is told, not the hub.
    EXPECT_EQ(dev.offline_calls, 0);
    dev.conn_close();

    // The device side gone, the next subscriber opens a new upstream.
    FakePlayer c(&server, &source, true);
    c.join();
    ASSERT_EQ(source.open_upstream(upstream_request_of(c, SubscriberKind::Rtmp)), 0);
    EXPECT_EQ(log.made, 2);
    EXPECT_EQ(log.starts, 2);
    c.leave();
    EXPECT_EQ(log.stops, 2);
}

TEST_F(StreamUpstream, AStartThatFailsLeavesNothingInProgress)
{
    log.fail_start = true;
    FakePlayer a(&server, &source, true);
    a.join();
    EXPECT_EQ(source.open_upstream(upstream_request_of(a, SubscriberKind::Rtmp)), -1);
    EXPECT_EQ(source.get_connecting(), 0);
    EXPECT_EQ(source.get_upstream(), nullptr);
    a.leave();
    EXPECT_EQ(log.stops, 0);
    // The next subscriber tries again.
    log.fail_start = false;
    a.join();
    EXPECT_EQ(source.open_upstream(upstream_request_of(a, SubscriberKind::Rtmp)), 0);
    EXPECT_EQ(log.starts, 2);
    a.leave();
}

TEST_F(StreamUpstream, SubscribersRequestsAreCommandsToTheUpstream)
{
    FakePlayer a(&server, &source, true);
    a.join();
    ASSERT_EQ(source.open_upstream(upstream_request_of(a, SubscriberKind::Rtmp)), 0);
    FakeDevice dev(&server, &source);
    source.add_device_conn(&dev);
    EXPECT_EQ(source.notify_device_client_online(), 9);
    EXPECT_EQ(source.notify_device_vod_speed("2"), 9);
    EXPECT_EQ(source.notify_device_vod_file_skip(10), 9);
    EXPECT_EQ(source.notify_device_vod_time_skip(1700000000000ull), 9);
    OstnetSharedPtrMessage talk;
    EXPECT_EQ(source.send_to_device(&talk, 0, nullptr), 9);
    using T = UpstreamCommand::Type;
    EXPECT_EQ(log.commands, (std::vector<T>{T::KeyFrame, T::Speed, T::FileSeek, T::TimeSeek, T::Talk}));
    EXPECT_EQ(log.texts[1], "2");
    EXPECT_EQ(log.numbers[2], 10u);
    EXPECT_EQ(log.numbers[3], 1700000000000ull);
    a.leave();
    dev.conn_close();
}

TEST(StreamUpstreamFactory, TheServersFactoryMakesTheHubsUpstream)
{
    UpstreamLog log;
    TolmConfig config;
    TolmServer server(config, framework_source_creator(), counting_factory(&log));
    Source source("live", "DEV1_0_01", nullptr);
    FakePlayer a(&server, &source, true);
    a.join();
    ASSERT_EQ(source.open_upstream(upstream_request_of(a, SubscriberKind::Flv)), 0);
    EXPECT_EQ(log.made, 1);
    EXPECT_EQ(log.requests[0].kind, SubscriberKind::Flv);
    a.leave();
    EXPECT_EQ(log.stops, 1);
}

TEST(StreamUpstreamFactory, ATolmPullThatCannotStartIsRefused)
{
    // Without a worker (and with no URL) the Tolm pull has nothing to
    // connect with.
    TolmConfig config;
    TolmServer server(config, framework_source_creator(), tolm_upstream_factory());
    Source source("live", "DEV1_0_01", nullptr);
    UpstreamRequest r;
    r.server = &server;
    EXPECT_TRUE(static_cast<bool>(server.get_upstream_factory()));
    EXPECT_EQ(source.open_upstream(r), -1);
    EXPECT_EQ(source.get_connecting(), 0);
}

TEST(StreamUpstreamFactory, NoFactoryOpensNothing)
{
    // Neither the hub nor its server (nor a missing server) names a
    // factory: the hub opens nothing and counts no connect.
    TolmConfig config;
    TolmServer server{config};
    EXPECT_FALSE(static_cast<bool>(server.get_upstream_factory()));
    Source source("live", "DEV1_0_01", nullptr);
    UpstreamRequest with_server;
    with_server.server = &server;
    EXPECT_EQ(source.open_upstream(with_server), -1);
    EXPECT_EQ(source.open_upstream(UpstreamRequest()), -1);
    EXPECT_EQ(source.get_connecting(), 0);
    EXPECT_EQ(source.get_upstream(), nullptr);
}

TEST(StreamUpstreamKey, EachKindOfPlayerAnnouncesItsKey)
{
    TolmConfig config;
    TolmServer server{config};
    ASSERT_EQ(server.get_rsa().generate_rsa_key(), 0);
    const std::string own = server.get_rsa_public_key();
    ASSERT_FALSE(own.empty());
    struct Case {
        SubscriberKind kind;
        std::string player_key;
        bool with_server;
        std::string expected;
    } cases[] = {
        // RTMP and HTTP-FLV players announce this process's key.
        {SubscriberKind::Rtmp, "", true, own},
        {SubscriberKind::Rtmp, "theirs", true, own},
        {SubscriberKind::Flv, "theirs", true, own},
        {SubscriberKind::Rtmp, "theirs", false, ""},
        // RTSP players the key they hold, else this process's.
        {SubscriberKind::Rtsp, "theirs", true, "theirs"},
        {SubscriberKind::Rtsp, "", true, own},
        {SubscriberKind::Rtsp, "", false, ""},
        // HLS players the key they hold (their token check filled it in).
        {SubscriberKind::Hls, "theirs", true, "theirs"},
        {SubscriberKind::Hls, "", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        SCOPED_TRACE(c.player_key);
        EXPECT_EQ(upstream_public_key(c.kind, c.player_key, c.with_server ? &server : nullptr), c.expected);
    }
}
