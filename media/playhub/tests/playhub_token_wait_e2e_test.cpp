// The real playhub program and players whose short token must be looked up:
// - a short token whose record never comes is answered, once the wait for
//   unidentified connections runs out, with the error status of a refused
//   play (NetStream.Play.Failed) instead of a bare close;
// - while Redis stalls (the server process stopped with SIGSTOP), a token
//   lookup does not hold the thread that accepts: another player is
//   answered before the stalled lookup has ended, and the stalled player is
//   refused when its lookup fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/media_url_token.h"
#include "platform/stream_token.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/local_playhub.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/rtmp_play_client.h"
#include "tests/support/test_env.h"

#ifndef PLAYHUB_BINARY
#error "PLAYHUB_BINARY must name the playhub program"
#endif

using namespace qorv::test;

namespace {

const char kStreamSecret[] = "token-wait-stream-secret";
const char kInterfaceSecret[] = "token-wait-interface-secret";
const char kDevice[] = "DEVWAIT01";
// What the token store logs when a Redis read fails.
const char kRedisFailed[] = "Get token from redis failed";

class PlayhubTokenWait : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s = new Shared();
        ASSERT_EQ(s->agent.start(), 0);
        ASSERT_EQ(s->redis.start(), 0);
        LocalPlayhubOptions o;
        o.agent_socket = s->agent.socket_path();
        o.stream_field = s->agent.encrypt_field(kStreamSecret);
        o.iface_field = s->agent.encrypt_field(kInterfaceSecret);
        o.short_tokens = true;
        o.log_dir = s->dir.file("logs");
        o.sections =
            "redis_address:\n  ip: 127.0.0.1\n  port: " + std::to_string(s->redis.port()) + "\n  passwd: \"\"\n";
        start_local_playhub(s->proc, s->dir, o, &s->ready);
        if (HasFatalFailure()) return;
        s->rtmp_port = o.rtmp_port;
        // The server's readiness signal names the RTMP port it listens on.
        EXPECT_EQ(s->ready.port("rtmp"), s->rtmp_port) << s->ready.message();
    }
    static void TearDownTestSuite()
    {
        delete s;
        s = nullptr;
    }
    void SetUp() override { ASSERT_NE(s, nullptr); }

    static std::string url(const std::string &token)
    {
        return "rtmp://127.0.0.1:" + std::to_string(s->rtmp_port) + "/live/" + kDevice + "?token=" + token;
    }
    static std::string short_token()
    {
        std::string t;
        EXPECT_EQ(StreamToken::GenerateToken(t, kStreamSecret, 600), 0);
        return t;
    }
    // A reusable play-URL record of another instance, as it lies in Redis.
    static std::string record(const std::string &token)
    {
        return std::string("{\"device_id\":\"") + kDevice + "\",\"channel_id\":1,\"stream_type\":1," +
               "\"access_mode\":\"PublicCloud\",\"protocol_type\":\"rtmp\",\"inner_addr\":\"127.0.0.1:9\"," +
               "\"user_id\":\"user-1\",\"tenant_id\":\"tenant-1\",\"url_token\":\"" + token +
               "\",\"url_expire_seconds\":600,\"url_once\":false,\"need_create_url\":false}";
    }

    struct Shared {
        FakeKeyAgent agent;
        RedisServer redis;
        TempDir dir{"qorv-playhub-token-wait"};
        ReadySignal ready;
        std::unique_ptr<ChildProcess> proc;
        int rtmp_port = 0;
    };
    static Shared *s;
};

PlayhubTokenWait::Shared *PlayhubTokenWait::s = nullptr;

bool refused_or_closed(const RtmpPlayClient &c) { return c.has_status("NetStream.Play.Failed") || c.closed(); }

}  // namespace

TEST_F(PlayhubTokenWait, ShortTokenWhoseRecordNeverComesIsRefusedWithAStatus)
{
    RtmpPlayClient player;
    ASSERT_TRUE(player.open(url(short_token()))) << player.error();
    // The server's own limit for unidentified connections ends the wait.
    player.pump([&] { return refused_or_closed(player); }, 60000);
    ASSERT_TRUE(player.has_status("NetStream.Play.Failed")) << s->proc->out();
    EXPECT_EQ(player.statuses().back(), "NetStream.Play.Failed");
}

TEST_F(PlayhubTokenWait, AcceptsGoOnWhileRedisStalls)
{
    const std::string token = short_token();
    ASSERT_TRUE(s->redis.command({"SET", std::string(URL_TOKEN_REDIS_PREFIX) + token, record(token)}).ok);
    s->proc->pump(0);
    const size_t from = s->proc->out().size();
    s->redis.suspend();
    RtmpPlayClient stalled;
    ASSERT_TRUE(stalled.open(url(token))) << stalled.error();
    // The play command has been read: its token is being looked up.
    ASSERT_TRUE(s->proc->wait_output("m_stream_name:", 30000, from)) << s->proc->out().substr(from);

    // Another player is answered (a bad token needs no Redis) while the
    // lookup of the first is still waiting on the stopped Redis.
    RtmpPlayClient other;
    ASSERT_TRUE(other.open(url("bad"))) << other.error();
    other.pump([&] { return refused_or_closed(other); }, 30000);
    EXPECT_TRUE(other.has_status("NetStream.Play.Failed"));
    s->proc->pump(0);
    EXPECT_EQ(s->proc->out().find(kRedisFailed, from), std::string::npos)
        << "the answer waited for the stalled lookup:\n" << s->proc->out().substr(from);

    // The stalled lookup fails on Redis's command time-out: that player is
    // refused with a status too.
    stalled.pump([&] { return refused_or_closed(stalled); }, 30000);
    s->redis.resume();
    EXPECT_TRUE(stalled.has_status("NetStream.Play.Failed")) << s->proc->out().substr(from);
    EXPECT_NE(s->proc->out().find(kRedisFailed, from), std::string::npos);
}

TEST_F(PlayhubTokenWait, RecordOfAnotherInstanceIsFetchedAndPlays)
{
    // Redis answers: the looked-up record admits the player (it then waits
    // for its upstream, which does not exist, but the play was accepted).
    const std::string token = short_token();
    ASSERT_TRUE(s->redis.command({"SET", std::string(URL_TOKEN_REDIS_PREFIX) + token, record(token)}).ok);
    s->proc->pump(0);
    const size_t from = s->proc->out().size();
    RtmpPlayClient player;
    ASSERT_TRUE(player.open(url(token))) << player.error();
    // Handed to the worker of its stream, right away or once looked up.
    bool handed = false;
    for (int i = 0; i < 600 && !handed; ++i) {
        s->proc->pump(50);
        const std::string &out = s->proc->out();
        handed = out.find("tolm connection complete", from) != std::string::npos ||
                 out.find("select work by stream name", from) != std::string::npos;
    }
    EXPECT_TRUE(handed) << s->proc->out().substr(from);
    EXPECT_FALSE(player.has_status("NetStream.Play.Failed"));
}
