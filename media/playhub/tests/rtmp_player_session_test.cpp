// The RTMP player connection's session, seen from a client on the wire:
// connect and its answers, play and the three publish sequences, generic
// calls, the token behind "?token=" (refused, expired, other device, the
// previous secret, a token for another play mode), and the commands a
// player may send while streaming.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "net/socket_utils.h"
#include "platform/redis_pool.h"
#include "platform/stream_token.h"
#include "rtmp_player_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/redis_server.h"
#include "tests/support/tolm_test_server.h"

using namespace rtmptest;
using namespace qorv::test;

namespace {

class RtmpSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(agent.start(), 0);
        ASSERT_TRUE(load_test_config(agent, dir));
        TolmTestServerOptions opt;
        transport = std::make_unique<TolmTestServer>(opt);
        ASSERT_EQ(transport->start(), 0);
        ASSERT_EQ(server.initialize(), 0);
        ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
        port = server.get_listener_port(TOLM_LISTENER_RTMP);
        ASSERT_GT(port, 0);
        loop = std::make_unique<ServerLoop>(server);
    }
    void TearDown() override { loop.reset(); }

    TokenClaims claims(const std::string &mode)
    {
        TokenClaims c;
        c.play_mode = mode;
        c.inner_addr = "127.0.0.1:" + std::to_string(transport->port());
        return c;
    }
    std::string tc_url(const std::string &app) { return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app; }

    // Handshake and connect; the connect answers are read.
    void open(RtmpTestClient &c, const std::string &app)
    {
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.handshake_simple());
        ASSERT_TRUE(c.connect_app(app, tc_url(app)));
        ASSERT_TRUE(c.read_until_amf("onBWDone", 5000)) << testing::PrintToString(c.descriptions());
    }

    FakeKeyAgent agent;
    TempDir dir{"qorv-rtmp-session"};
    std::unique_ptr<TolmTestServer> transport;
    TestRtmpServer server;
    uint16_t port = 0;
    std::unique_ptr<ServerLoop> loop;
};

std::vector<std::string> tail_from(const std::vector<std::string> &all, size_t from)
{
    return std::vector<std::string>(all.begin() + (long)std::min(from, all.size()), all.end());
}

}  // namespace

TEST_F(RtmpSession, ConnectAnswersCarryTheAnnouncedSizesAndTheServerProperties)
{
    RtmpTestClient c;
    open(c, "live");
    std::vector<std::string> want = {"WindowAck", "PeerBandwidth", "SetChunkSize",
                                     "_result(NetConnection.Connect.Success)", "onBWDone"};
    ASSERT_EQ(c.descriptions(), want);
    const std::vector<RtmpMsg> &m = c.received;
    EXPECT_EQ(be32_at(m[0].payload, 0), 2500000u);
    ASSERT_EQ(m[1].payload.size(), 5u);
    EXPECT_EQ(be32_at(m[1].payload, 0), 2500000u);
    EXPECT_EQ(m[1].payload[4], 2);  // dynamic
    EXPECT_EQ(be32_at(m[2].payload, 0), 60000u);
    for (const RtmpMsg &x : m) EXPECT_EQ(x.stream_id, 0);

    Amf0Message res;
    ASSERT_TRUE(decode_amf0(m[3].payload, &res));
    EXPECT_EQ(res.number(0), 1);  // the connect's transaction id
    ASSERT_GE(res.values.size(), 3u);
    ASSERT_TRUE(res.values[1]->is_object());
    vrx::VrxAmf0Object *props = res.values[1]->to_object();
    ASSERT_EQ(props->count(), 4);
    EXPECT_EQ(props->key_at(0), "fmsVer");
    EXPECT_EQ(props->value_at(0)->to_str(), "FMS/3,5,3,888");
    EXPECT_EQ(props->key_at(1), "capabilities");
    EXPECT_EQ(props->value_at(1)->to_number(), 127);
    EXPECT_EQ(props->key_at(2), "mode");
    EXPECT_EQ(props->value_at(2)->to_number(), 1);
    EXPECT_EQ(props->key_at(3), "extprotocol");
    EXPECT_EQ(props->value_at(3)->to_str(), "zmv1.0");
    ASSERT_TRUE(res.values[2]->is_object());
    vrx::VrxAmf0Object *info = res.values[2]->to_object();
    EXPECT_EQ(info->key_at(0), "level");
    EXPECT_EQ(info->key_at(1), "code");
    EXPECT_EQ(info->key_at(2), "description");
    EXPECT_EQ(info->key_at(3), "objectEncoding");
    EXPECT_EQ(info->key_at(4), "data");
    vrx::VrxAmf0Any *data = info->get_property("data");
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(data->is_ecma_array());
    EXPECT_EQ(data->to_ecma_array()->key_at(0), "version");
    EXPECT_EQ(data->to_ecma_array()->get_property("vrx_role")->to_str(), "origin/edge server");
    EXPECT_EQ(data->to_ecma_array()->get_property("vrx_server_ip")->to_str(), "");
}

struct PlayCase {
    const char *app;
    bool create_stream;
    bool recorded;
};

class RtmpPlay : public RtmpSession, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(RtmpPlay, PlayIsAnsweredInOrderAndHandedToTheStreamsWorker)
{
    const PlayCase &pc = GetParam();
    RtmpTestClient c;
    open(c, pc.app);
    size_t base = c.received.size();
    if (pc.create_stream) {
        ASSERT_TRUE(c.create_stream(2));
    }
    ASSERT_TRUE(c.play("DEVRTMP?token=" + mint_token(claims(pc.app))));
    ASSERT_TRUE(c.read_until_amf("NetStream.Data.Start", 5000)) << testing::PrintToString(c.descriptions());
    std::vector<std::string> want;
    if (pc.create_stream) want.push_back("_result");
    want.insert(want.end(), {"UserControl0", "onStatus(NetStream.Play.Reset)", "onStatus(NetStream.Play.Start)"});
    if (pc.recorded) want.push_back("UserControl4");
    want.insert(want.end(), {"|RtmpSampleAccess", "onStatus(NetStream.Data.Start)"});
    EXPECT_EQ(tail_from(c.descriptions(), base), want);

    size_t i = base;
    if (pc.create_stream) {
        Amf0Message r;
        ASSERT_TRUE(decode_amf0(c.received[i].payload, &r));
        EXPECT_EQ(r.number(0), 2);
        ASSERT_EQ(r.values.size(), 3u);
        EXPECT_TRUE(r.values[1]->is_null());
        EXPECT_EQ(r.number(2), 1);  // stream id 1
        ++i;
    }
    // StreamBegin names stream 1 and goes on message stream 0; the status
    // messages go on stream 1.
    EXPECT_EQ(c.received[i].stream_id, 0);
    EXPECT_EQ(be32_at(c.received[i].payload, 2), 1u);
    Amf0Message reset;
    ASSERT_TRUE(decode_amf0(c.received[i + 1].payload, &reset));
    EXPECT_EQ(c.received[i + 1].stream_id, 1);
    EXPECT_EQ(reset.keys(), (std::vector<std::string>{"level", "code", "description", "details", "clientid"}));
    EXPECT_EQ(reset.prop("clientid"), "ASAICiss");
    EXPECT_EQ(reset.prop("description"), "Playing and resetting stream.");

    // Handed over: the stream's device side comes up with the token's claims.
    ASSERT_TRUE(transport->wait_connected(5000));
    ASSERT_TRUE(wait_for([&]() { return !transport->handshakes().empty(); }, 5000));
    TolmTestHandshake hs = transport->handshakes()[0];
    EXPECT_EQ(hs.mode, pc.app);
    EXPECT_EQ(hs.stream_name, "DEVRTMP");
    EXPECT_TRUE(
        verify_token_by_passwd(0, kStreamSecret, hs.token.c_str(), static_cast<int>(hs.token.size())));
}

INSTANTIATE_TEST_SUITE_P(Apps, RtmpPlay,
                         ::testing::Values(PlayCase{"live", true, false}, PlayCase{"live", false, false},
                                           PlayCase{"vod", true, true}, PlayCase{"down", true, false}));

struct PublishCase {
    const char *name;
    std::vector<std::string> steps;  // commands in order
    std::vector<std::string> want;   // answers after connect
};

class RtmpPublish : public RtmpSession, public ::testing::WithParamInterface<PublishCase> {};

TEST_P(RtmpPublish, EachPublishSequenceGetsItsAnswers)
{
    const PublishCase &pc = GetParam();
    RtmpTestClient c;
    open(c, "talk");
    size_t base = c.received.size();
    std::string name = "DEVRTMP?token=" + mint_token(claims("talk"));
    double txid = 2;
    for (const std::string &step : pc.steps) {
        if (step == "createStream") ASSERT_TRUE(c.create_stream(txid));
        else if (step == "publish") ASSERT_TRUE(c.publish(name, txid));
        else ASSERT_TRUE(c.fmle(step, name, txid));
        txid += 1;
    }
    ASSERT_TRUE(c.read_until(
        [](const RtmpMsg &m) {
            Amf0Message a;
            return is_amf0(m) && decode_amf0(m.payload, &a) && a.name == "onStatus" &&
                   a.prop("code") == "NetStream.Publish.Start";
        },
        5000))
        << testing::PrintToString(c.descriptions());
    EXPECT_EQ(tail_from(c.descriptions(), base), pc.want);
    // Answers carry the transaction ids of the commands they answer, in order.
    std::vector<double> txids, want_txids;
    for (size_t i = base; i < c.received.size(); ++i) {
        Amf0Message a;
        ASSERT_TRUE(decode_amf0(c.received[i].payload, &a));
        if (a.name == "_result") {
            txids.push_back(a.number(0));
            want_txids.push_back(2.0 + (double)want_txids.size());
        }
    }
    EXPECT_EQ(txids, want_txids);
    // The talk session brings up its device side in talk mode.
    ASSERT_TRUE(wait_for([&]() { return !transport->handshakes().empty(); }, 5000));
    EXPECT_EQ(transport->handshakes()[0].mode, "talk");
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RtmpPublish,
    ::testing::Values(
        PublishCase{"encoder",
                    {"releaseStream", "FCPublish", "createStream", "publish"},
                    {"_result", "_result", "_result", "onFCPublish(NetStream.Publish.Start)",
                     "onStatus(NetStream.Publish.Start)"}},
        PublishCase{"player", {"createStream", "publish"}, {"_result", "onStatus(NetStream.Publish.Start)"}},
        PublishCase{"haivision",
                    {"createStream", "FCPublish", "publish"},
                    {"_result", "_result", "onFCPublish(NetStream.Publish.Start)",
                     "onStatus(NetStream.Publish.Start)"}}),
    [](const ::testing::TestParamInfo<PublishCase> &i) { return std::string(i.param.name); });

// A call this server does not serve is answered with nulls; a player's
// getStreamLength with the length it reads as a number (0: live), which
// ffmpeg otherwise warns of as an unexpected reply on every connect.
TEST_F(RtmpSession, CallOfAnyOtherNameBeforePlayIsAnswered)
{
    struct Case {
        const char *call;
        bool number;  // the answer's value: the number 0, else null
    } cases[] = {{"getStreamLength", true}, {"someCallOfNoServer", false}};
    for (const Case &k : cases) {
        RtmpTestClient c;
        open(c, "live");
        ASSERT_TRUE(c.create_stream(2));
        ASSERT_TRUE(c.call(k.call, 3));
        ASSERT_TRUE(c.read_until(
            [](const RtmpMsg &m) {
                Amf0Message a;
                return is_amf0(m) && decode_amf0(m.payload, &a) && a.name == "_result" && a.number(0) == 3;
            },
            5000))
            << k.call;
        Amf0Message a;
        ASSERT_TRUE(decode_amf0(c.received.back().payload, &a));
        ASSERT_EQ(a.values.size(), 3u) << k.call;
        EXPECT_TRUE(a.values[1]->is_null()) << k.call;
        if (k.number) {
            EXPECT_EQ(a.number(2), 0) << k.call;
        } else {
            EXPECT_TRUE(a.values[2]->is_null()) << k.call;
        }
        EXPECT_FALSE(c.eof());
    }
}

TEST_F(RtmpSession, ConnectWhoseTcUrlIsANumberIsNotAnsweredAndAGoodOneStillIs)
{
    RtmpTestClient c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.handshake_simple());
    Amf0 bad;
    bad.str("connect").num(7).object({{"app", S("live")}, {"tcUrl", N(12)}});
    ASSERT_TRUE(c.send_command(bad));
    ASSERT_TRUE(c.connect_app("live", tc_url("live"), 8));
    ASSERT_TRUE(c.read_until_amf("onBWDone", 5000));
    for (const RtmpMsg &m : c.received) {
        Amf0Message a;
        if (is_amf0(m) && decode_amf0(m.payload, &a) && a.name == "_result") {
            EXPECT_EQ(a.number(0), 8);
        }
    }
    EXPECT_EQ(c.received.size(), 5u);
}

struct TokenCase {
    const char *name;
    const char *app;
    std::function<std::string(TokenClaims)> token;  // from claims for the app
    bool accepted;
};

class RtmpToken : public RtmpSession, public ::testing::WithParamInterface<TokenCase> {};

// An accepted token gets the play answers; a refused one is told why (an
// error status NetStream.Play.Failed with a description), is never told
// its stream started, and is closed.
TEST_P(RtmpToken, RefusedTokensAreToldWhyBeforeTheClose)
{
    const TokenCase &tc = GetParam();
    RtmpTestClient c;
    open(c, tc.app);
    ASSERT_TRUE(c.create_stream(2));
    ASSERT_TRUE(c.play("DEVRTMP?token=" + tc.token(claims(tc.app))));
    if (tc.accepted) {
        ASSERT_TRUE(c.read_until_amf("NetStream.Data.Start", 5000)) << testing::PrintToString(c.descriptions());
        ASSERT_TRUE(wait_for([&]() { return !transport->handshakes().empty(); }, 5000));
        EXPECT_FALSE(c.wait_closed(300));
    } else {
        ASSERT_TRUE(c.read_until_amf("NetStream.Play.Failed", 5000)) << testing::PrintToString(c.descriptions());
        EXPECT_TRUE(c.wait_closed(5000));
        EXPECT_EQ(transport->connection_count(), 0);
        // The refusal is the last word, and no start came before it.
        EXPECT_EQ(describe(c.received.back()), "onStatus(NetStream.Play.Failed)");
        for (const std::string &d : c.descriptions()) EXPECT_EQ(d.find("NetStream.Play.Start"), std::string::npos) << d;
        Amf0Message a;
        ASSERT_TRUE(decode_amf0(c.received.back().payload, &a));
        EXPECT_EQ(a.prop("level"), "error");
        EXPECT_EQ(a.prop("description").rfind("play refused: ", 0), 0u) << a.prop("description");
        EXPECT_GT(a.prop("description").size(), strlen("play refused: ") + 5) << a.prop("description");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, RtmpToken,
    ::testing::Values(
        TokenCase{"valid", "live", [](TokenClaims c) { return mint_token(c); }, true},
        TokenCase{"previous_secret", "live", [](TokenClaims c) { return mint_token(c, kOldStreamSecret); }, true},
        TokenCase{"other_secret", "live", [](TokenClaims c) { return mint_token(c, "not-the-secret"); }, false},
        TokenCase{"expired", "live",
                  [](TokenClaims c) {
                      c.expire_offset_s = -5;
                      return mint_token(c);
                  },
                  false},
        TokenCase{"other_device", "live",
                  [](TokenClaims c) {
                      c.device_id = "OTHERDEV";
                      return mint_token(c);
                  },
                  false},
        TokenCase{"garbage", "live", [](TokenClaims) { return std::string("abc.def.ghi"); }, false},
        TokenCase{"empty", "live", [](TokenClaims) { return std::string(); }, false},
        TokenCase{"live_token_on_talk", "talk",
                  [](TokenClaims c) {
                      c.play_mode = "live";
                      return mint_token(c);
                  },
                  false},
        TokenCase{"talk_token_on_live", "live",
                  [](TokenClaims c) {
                      c.play_mode = "talk";
                      return mint_token(c);
                  },
                  false},
        TokenCase{"no_mode_token_on_talk", "talk",
                  [](TokenClaims c) {
                      c.play_mode = "";
                      return mint_token(c);
                  },
                  false},
        TokenCase{"no_mode_token_on_live", "live",
                  [](TokenClaims c) {
                      c.play_mode = "";
                      return mint_token(c);
                  },
                  true},
        TokenCase{"vod_token_on_down", "down",
                  [](TokenClaims c) {
                      c.play_mode = "vod";
                      return mint_token(c);
                  },
                  false}),
    [](const ::testing::TestParamInfo<TokenCase> &i) { return std::string(i.param.name); });

TEST_F(RtmpSession, PauseOnALiveStreamGetsNoAnswerAndSeekIsRejected)
{
    RtmpTestClient c;
    open(c, "live");
    ASSERT_TRUE(c.create_stream(2));
    ASSERT_TRUE(c.play("DEVRTMP?token=" + mint_token(claims("live"))));
    ASSERT_TRUE(c.read_until_amf("NetStream.Data.Start", 5000));
    ASSERT_TRUE(wait_for([&]() { return !transport->handshakes().empty(); }, 5000));
    size_t base = c.received.size();
    // A marker call after the pause: its answer comes first when the pause
    // got none.
    ASSERT_TRUE(c.pause(true, 1000));
    ASSERT_TRUE(c.call("marker", 11));
    ASSERT_TRUE(c.read_until(
        [](const RtmpMsg &m) {
            Amf0Message a;
            return is_amf0(m) && decode_amf0(m.payload, &a) && a.name == "_result" && a.number(0) == 11;
        },
        5000));
    for (size_t i = base; i + 1 < c.received.size(); ++i) {
        std::string d = describe(c.received[i]);
        EXPECT_TRUE(d.rfind("onStatus", 0) != 0) << d;
    }
    ASSERT_TRUE(c.seek(5000));
    ASSERT_TRUE(c.read_until_amf("NetConnection.Control.Rejected", 5000));
    Amf0Message a;
    ASSERT_TRUE(decode_amf0(c.received.back().payload, &a));
    EXPECT_EQ(a.prop("level"), "error");
    EXPECT_EQ(a.keys(), (std::vector<std::string>{"level", "code", "details", "clientid"}));
    EXPECT_EQ(c.received.back().stream_id, 0);
    // Nothing of this reached the device side.
    EXPECT_EQ(transport->received_count(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED), 0u);
    EXPECT_EQ(transport->received_count(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP), 0u);
    EXPECT_FALSE(c.eof());
}

TEST_F(RtmpSession, UnpublishWhileStreamingIsAnsweredAndTheConnectionStays)
{
    RtmpTestClient c;
    open(c, "talk");
    std::string name = "DEVRTMP?token=" + mint_token(claims("talk"));
    ASSERT_TRUE(c.create_stream(2));
    ASSERT_TRUE(c.publish(name, 3));
    ASSERT_TRUE(c.read_until_amf("NetStream.Publish.Start", 5000));
    size_t base = c.received.size();
    ASSERT_TRUE(c.fmle("FCUnpublish", name, 4));
    ASSERT_TRUE(c.read_until_amf("NetStream.Unpublish.Success", 5000));
    ASSERT_TRUE(c.read_until_amf("NetStream.Unpublish.Success", 5000));
    EXPECT_EQ(tail_from(c.descriptions(), base),
              (std::vector<std::string>{"onFCUnpublish(NetStream.Unpublish.Success)", "_result",
                                        "onStatus(NetStream.Unpublish.Success)"}));
    Amf0Message r;
    ASSERT_TRUE(decode_amf0(c.received[base + 1].payload, &r));
    EXPECT_EQ(r.number(0), 4);
    EXPECT_FALSE(c.wait_closed(200));
}

TEST_F(RtmpSession, PlayModeInsideTheStreamNameIsTheSegmentBeforeTheLast)
{
    // "x/vod/DEVRTMP/extra": the name is cut at the last "/" and the play
    // mode is the segment before it, whatever the application says.
    RtmpTestClient c;
    open(c, "live");
    ASSERT_TRUE(c.create_stream(2));
    TokenClaims cl = claims("vod");
    cl.device_id = "x/vod";
    ASSERT_TRUE(c.play("x/vod/extra?token=" + mint_token(cl)));
    ASSERT_TRUE(c.read_until_amf("NetStream.Data.Start", 5000));
    ASSERT_TRUE(wait_for([&]() { return !transport->handshakes().empty(); }, 5000));
    EXPECT_EQ(transport->handshakes()[0].mode, "vod");
}

// ---- a token whose description arrives after the play ----

namespace {

// The server's engine pumped by a thread of the test (in place of the
// server loop), so that the test can run code on the server thread between
// two waits, as the control API does when a token's description arrives.
class ServerPump {
public:
    explicit ServerPump(TolmServer &s) : m_server(s), m_thread([this]() { run(); }) {}
    ~ServerPump()
    {
        m_stop.store(true);
        m_thread.join();
    }
    bool post(const std::function<void()> &fn)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard<std::mutex> l(m_mu);
            m_tasks.push_back([fn, done]() {
                fn();
                done->store(true);
            });
        }
        return wait_for([&]() { return done->load(); }, 5000);
    }

private:
    void run()
    {
        while (!m_stop.load()) {
            m_server.get_engine()->epoll_wait_with_timeout(10);
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> l(m_mu);
                tasks.swap(m_tasks);
            }
            for (auto &t : tasks) t();
            m_server.set_current_ms((uint64_t)get_system_ms());
        }
    }
    TolmServer &m_server;
    std::atomic<bool> m_stop{false};
    std::mutex m_mu;
    std::vector<std::function<void()>> m_tasks;
    std::thread m_thread;
};

struct PendingCase {
    const char *name;
    const char *app;
    bool accepted;
};

class RtmpPendingToken : public ::testing::TestWithParam<PendingCase> {};

}  // namespace

TEST_P(RtmpPendingToken, ConnectionWaitsForTheTokensDescription)
{
    const PendingCase &pc = GetParam();
    FakeKeyAgent agent;
    ASSERT_EQ(agent.start(), 0);
    TempDir dir("qorv-rtmp-pending");
    ASSERT_TRUE(load_test_config(agent, dir));
    RedisServer redis;
    ASSERT_EQ(redis.start(), 0);
    RedisConnectPool pool;
    ASSERT_EQ(pool.init(77, redis.host(), (uint16_t)redis.port(), redis.password(), 0, 1, 2), 0);
    TolmTestServer transport;
    ASSERT_EQ(transport.start(), 0);
    TestRtmpServer server;
    ASSERT_EQ(server.initialize(), 0);
    server.get_token_manager()->set_redis_pool(&pool);
    server.get_token_manager()->set_short_token_mode(1);
    ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
    uint16_t port = server.get_listener_port(TOLM_LISTENER_RTMP);
    ServerPump pump(server);

    std::string token;
    ASSERT_EQ(StreamToken::GenerateToken(token, kStreamSecret, 300), 0);
    RtmpTestClient c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.handshake_simple());
    ASSERT_TRUE(c.connect_app(pc.app, std::string("rtmp://127.0.0.1/") + pc.app));
    ASSERT_TRUE(c.create_stream());
    ASSERT_TRUE(c.play("DEVRTMP?token=" + token));
    // The play is answered; the token is not known yet.
    ASSERT_TRUE(c.read_until_amf("NetStream.Data.Start", 5000));
    EXPECT_FALSE(c.wait_closed(300));
    EXPECT_EQ(transport.connection_count(), 0);

    // The description arrives on the server thread (the play mode is set by
    // the API only after the waiting connections were served).
    std::string desc = "{\"device_id\":\"DEVRTMP\",\"channel_id\":1,\"stream_type\":1,\"access_mode\":\"PublicCloud\","
                       "\"user_id\":\"u1\",\"tenant_id\":\"t1\",\"link_key\":\"lk-9\",\"inner_addr\":\"127.0.0.1:" +
                       std::to_string(transport.port()) + "\",\"url_token\":\"" + token +
                       "\",\"url_expire_seconds\":300,\"url_once\":false,\"need_create_url\":false}";
    bool added = false;
    ASSERT_TRUE(pump.post([&]() { added = server.get_token_manager()->AddUrlToken(desc, kStreamSecret) != nullptr; }));
    ASSERT_TRUE(added);
    if (pc.accepted) {
        ASSERT_TRUE(wait_for([&]() { return !transport.handshakes().empty(); }, 5000));
        EXPECT_EQ(transport.handshakes()[0].mode, pc.app);
        EXPECT_EQ(transport.handshakes()[0].stream_name, "DEVRTMP");
        EXPECT_FALSE(c.wait_closed(300));
    } else {
        // A token that names no play mode never opens a talk session.
        EXPECT_TRUE(c.wait_closed(3000));
        EXPECT_EQ(transport.connection_count(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RtmpPendingToken,
                         ::testing::Values(PendingCase{"live", "live", true}, PendingCase{"talk", "talk", false}),
                         [](const ::testing::TestParamInfo<PendingCase> &i) { return std::string(i.param.name); });

TEST(RtmpSecrets, TokensAreNeverLoggedWhole)
{
    // Everything the process logs (console mode: standard output) while a
    // player plays with its token in the stream name and in the tcUrl.
    FakeKeyAgent agent;
    ASSERT_EQ(agent.start(), 0);
    TempDir dir("qorv-rtmp-secrets");
    ASSERT_TRUE(load_test_config(agent, dir, 2, "debug"));
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_DEBUG);
    TolmTestServer transport;
    ASSERT_EQ(transport.start(), 0);
    std::string log_path = dir.file("stdout.log");
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    std::string token;
    {
        TestRtmpServer server;
        ASSERT_EQ(server.initialize(), 0);
        ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
        uint16_t port = server.get_listener_port(TOLM_LISTENER_RTMP);
        ServerLoop loop(server);
        TokenClaims cl;
        cl.inner_addr = "127.0.0.1:" + std::to_string(transport.port());
        token = mint_token(cl);
        RtmpTestClient c;
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.handshake_complex(0));
        ASSERT_TRUE(c.connect_app("live?token=" + token, "rtmp://127.0.0.1/live?token=" + token));
        ASSERT_TRUE(c.read_until_amf("onBWDone", 5000));
        RtmpTestClient p;
        ASSERT_TRUE(p.connect(port));
        ASSERT_TRUE(p.handshake_simple());
        ASSERT_TRUE(p.connect_app("live", "rtmp://127.0.0.1/live"));
        ASSERT_TRUE(p.create_stream());
        ASSERT_TRUE(p.play("DEVRTMP?token=" + token));
        ASSERT_TRUE(p.read_until_amf("NetStream.Data.Start", 5000));
        ASSERT_TRUE(wait_for([&]() { return !transport.handshakes().empty(); }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fd);
    std::string log = read_file(log_path);
    ASSERT_NE(log.find("handshake success"), std::string::npos);
    // Anything beyond a short prefix of the token (its signature above all)
    // is a leak.
    std::string signature = token.substr(token.rfind('.') + 1);
    EXPECT_EQ(log.find(signature), std::string::npos);
    EXPECT_EQ(log.find(token.substr(0, 40)), std::string::npos);
}

// A player that keeps sending commands after play without reading what it
// is answered (FCSubscribe in a loop) is closed once its unread answers
// reach the bound; a player that reads its answers may ask as often as it
// likes.
TEST_F(RtmpSession, CommandsSentWithoutReadingTheAnswersCloseThePeer)
{
    auto burst = [](int n, double first_txid) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += chunk_message(3, 20, 0, 0,
                                 Amf0().str("FCSubscribe").num(first_txid + i).null().str("DEVRTMP").bytes(), 128);
        }
        return out;
    };
    auto answered = [](double txid) {
        return [txid](const RtmpMsg &m) {
            Amf0Message a;
            return is_amf0(m) && decode_amf0(m.payload, &a) && a.name == "_result" && a.number(0) == txid;
        };
    };

    RtmpTestClient good;
    open(good, "live");
    ASSERT_TRUE(good.create_stream(2));
    ASSERT_TRUE(good.play("DEVRTMP?token=" + mint_token(claims("live"))));
    ASSERT_TRUE(good.read_until_amf("NetStream.Data.Start", 5000));
    // Ten times the bound, in bursts of half of it, each read before the next.
    double txid = 100;
    for (size_t sent = 0; sent < 10 * RTMP_MAX_UNREAD_ANSWERS; sent += RTMP_MAX_UNREAD_ANSWERS / 2) {
        ASSERT_TRUE(good.send_raw(burst((int)RTMP_MAX_UNREAD_ANSWERS / 2, txid)));
        txid += RTMP_MAX_UNREAD_ANSWERS / 2;
        ASSERT_TRUE(good.read_until(answered(txid - 1), 5000)) << "after " << sent;
    }
    EXPECT_FALSE(good.eof());

    LogCapture log;
    RtmpTestClient bad;
    open(bad, "live");
    bad.set_rcvbuf(4096);
    ASSERT_TRUE(bad.create_stream(2));
    ASSERT_TRUE(bad.play("DEVRTMP?token=" + mint_token(claims("live"))));
    ASSERT_TRUE(bad.read_until_amf("NetStream.Data.Start", 5000));
    // Commands only, never a read: the kernel's buffers take the first
    // answers, the send queue the next ones, then the peer is closed and
    // sending fails.  Bounded in time and in commands.
    const std::string block = burst(1000, 1000);
    size_t blocks = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && blocks < 2000) {
        if (!bad.send_raw(block)) break;
        ++blocks;
        if (log.count("answers unread, close") > 0) break;
    }
    ASSERT_TRUE(wait_for([&]() { return log.count("answers unread, close") > 0; }, 10000))
        << "sent " << blocks << " blocks of 1000 commands";
    EXPECT_TRUE(bad.wait_closed(10000));
    // The reading player is still served.
    ASSERT_TRUE(good.call("marker", 7));
    EXPECT_TRUE(good.read_until(answered(7), 5000));
}
