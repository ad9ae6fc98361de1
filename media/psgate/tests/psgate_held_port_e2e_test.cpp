// Held UDP ports with the real psgate and a real Redis: the media socket of
// a live stream is on record in Redis while it is used; when the last
// client leaves psgate asks unitdesk to stop and keeps the socket open; a
// new live session of the same stream takes the kept socket over without
// asking unitdesk again (once the socket was held 30 s and the camera still
// sends); after a restart psgate does not hand out a port
// that Redis says is held, and after 30 s of silence the record goes.
#include "psgate_e2e_util.h"
#include "tests/support/redis_server.h"
#include "tests/support/tolm_test_client.h"

using namespace psgate_e2e;

namespace {

// Members of the held-port set(s), whatever the host part of the key.
std::vector<std::string> held_members(RedisServer &redis)
{
    std::vector<std::string> out;
    RedisTestReply keys = redis.command({"KEYS", "PAAS_PSGATE_USED_PORT_SET:*"});
    for (const auto &k : keys.elements) {
        RedisTestReply m = redis.command({"SMEMBERS", k});
        out.insert(out.end(), m.elements.begin(), m.elements.end());
    }
    return out;
}

bool holds_port(RedisServer &redis, int port)
{
    std::string prefix = std::to_string(port) + ":";
    for (const auto &m : held_members(redis))
        if (m.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

}  // namespace

TEST(PsgateHeldPortE2E, KeptSocketIsResumedRecordedAndHonouredAfterRestart)
{
    RedisServer redis("held-port-redis-pw");
    ASSERT_EQ(redis.start(), 0);
    PsgateRig rig;
    H264Params vp;
    vp.duration_ms = 3000;
    rig.frames = interleave(h264_frames(vp), g711a_frames());
    rig.send_opt.loop = true;
    // The agent encrypts the Redis password once it runs: start it first.
    ASSERT_EQ(rig.start_agent(), 0);
    rig.extra_yaml = "paas_redis:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis.port()) + "\n  passwd: " +
                     rig.agent->encrypt_field("held-port-redis-pw") + "\n";
    ASSERT_EQ(rig.start(), 0) << (rig.psgate ? rig.psgate->out() : "");

    TolmTestClient c1;
    ASSERT_EQ(c1.connect("127.0.0.1", (uint16_t)rig.tolm_port), 0);
    ASSERT_EQ(c1.handshake("live", kDevice, play_token("live")), 0);
    ASSERT_TRUE(rig.unitdesk.wait_for("play_start", 1, 10000));
    int port = rig.unitdesk.last("set_realtime_addr").param.value("server_port", 0);
    std::string session = rig.unitdesk.last("set_realtime_addr").param.value("session_id", "");
    ASSERT_TRUE(poll_until([&] { return c1.frames().size() > 50; }, 15000, rig.psgate.get()));
    EXPECT_TRUE(poll_until([&] { return holds_port(redis, port); }, 10000, rig.psgate.get()))
        << "the media port is on record while used";

    // Last client gone: stop requested, the socket kept.
    c1.close();
    ASSERT_TRUE(poll_until([&] { return rig.unitdesk.count("realtime_stop") >= 1; }, 10000, rig.psgate.get()));

    // A held socket is offered again once it has been held for more than
    // 30 s while its camera still sends; then a new live session of the
    // stream takes it over: no second address request, frames from the
    // same camera.
    poll_until([&] { return false; }, 32000, rig.psgate.get());
    ASSERT_TRUE(holds_port(redis, port)) << "a fed socket stays held";
    TolmTestClient c2;
    ASSERT_EQ(c2.connect("127.0.0.1", (uint16_t)rig.tolm_port), 0);
    ASSERT_EQ(c2.handshake("live", kDevice, play_token("live", 1, "link-2")), 0);
    EXPECT_TRUE(poll_until([&] { return c2.frames().size() > 50; }, 15000, rig.psgate.get())) << rig.psgate->out();
    EXPECT_EQ(rig.unitdesk.count("set_realtime_addr"), 1);
    EXPECT_EQ(rig.camera_count(), 1u);
    c2.close();
    ASSERT_TRUE(poll_until([&] { return rig.unitdesk.count("realtime_stop") >= 2; }, 10000, rig.psgate.get()));
    auto stop2 = rig.unitdesk.last("realtime_stop");
    EXPECT_EQ(stop2.param.value("session_id", ""), session) << "the resumed session keeps the kept session id";

    // The camera goes quiet and psgate is restarted: the port Redis holds
    // is not handed out again.
    rig.stop_cameras();
    ASSERT_TRUE(holds_port(redis, port));
    ASSERT_EQ(rig.launch(), 0) << rig.psgate->out();
    TolmTestClient c3;
    ASSERT_EQ(c3.connect("127.0.0.1", (uint16_t)rig.tolm_port), 0);
    ASSERT_EQ(c3.handshake("live", kDevice, play_token("live", 3, "link-3")), 0);
    ASSERT_TRUE(rig.unitdesk.wait_for("set_realtime_addr", 2, 10000));
    EXPECT_NE(rig.unitdesk.last("set_realtime_addr").param.value("server_port", 0), port);
    c3.close();

    // More than 30 s of silence: the held port's record goes.
    EXPECT_TRUE(poll_until([&] { return !holds_port(redis, port); }, 60000, rig.psgate.get()))
        << "held port still on record";
}
