// Playback of a camera's recording with the real psgate: the client in mode
// "vod" gets the ready notice (0x020A) once the device side is up and the
// recording's frames; its duration query (0x020B) is answered with the span
// (0x0207, 10:00:00 to 10:05:00 = 300000 ms); speed, pause and seek become
// "playback_speed", "playback_pause" and "playback_skip" requests to
// unitdesk with the recording's fields; the client leaving sends
// "playback_stop".
#include "psgate_e2e_util.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/tolm_message.h"

using namespace psgate_e2e;

TEST(PsgatePlaybackE2E, CommandsRelayBothWays)
{
    PsgateRig rig;
    H264Params vp;
    vp.duration_ms = 4000;
    rig.frames = interleave(h264_frames(vp), g711a_frames());
    rig.send_opt.loop = true;
    ASSERT_EQ(rig.start_agent(), 0);
    ASSERT_EQ(rig.start(), 0) << (rig.psgate ? rig.psgate->out() : "");
    // The camera of a recording starts on play_start too, towards the
    // address of the playback request (start() installed the live form).
    rig.unitdesk.on("play_start", [&rig](const UnitdeskRequest &) {
        auto addr = rig.unitdesk.last("set_playback_addr");
        std::lock_guard<std::mutex> g(rig.cam_lock);
        PsSenderOptions so = rig.send_opt;
        so.port = addr.param.value("server_port", 0);
        auto cam = std::make_unique<PsCameraSender>(rig.cam_opt, so, rig.frames);
        if (cam->start() == 0) rig.cameras.push_back(std::move(cam));
    });

    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)rig.tolm_port), 0);
    ASSERT_EQ(client.handshake("vod", kDevice, play_token("vod")), 0) << rig.psgate->out();
    ASSERT_TRUE(rig.unitdesk.wait_for("play_start", 1, 10000)) << rig.psgate->out();
    auto addr = rig.unitdesk.last("set_playback_addr");
    EXPECT_EQ(addr.param.value("start_time", ""), "20260101100000");
    EXPECT_EQ(addr.param.value("end_time", ""), "20260101100500");
    EXPECT_TRUE(client.wait_for(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY, 1, 15000)) << rig.psgate->out();
    ASSERT_TRUE(poll_until([&] { return client.frames().size() > 50; }, 15000, rig.psgate.get()))
        << rig.psgate->out();

    // Duration query: header only.
    ASSERT_EQ(client.send_bytes({0x02, 0x0B, 0, 0, 0, 0}), 0);
    ASSERT_TRUE(client.wait_for(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION, 1, 10000)) << rig.psgate->out();
    for (const auto &m : client.messages()) {
        if (m.type != TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION) continue;
        TolmMessagePayloadPlaybackFileDuration d;
        ASSERT_TRUE(d.decoder((const char *)m.bytes.data(), (int)m.bytes.size()));
        EXPECT_EQ(d.get_playback_file_duration(), 300000);
    }

    // Speed, pause and seek become unitdesk requests with the span.
    struct Case {
        const char *speed;
        const char *method;
    } speeds[] = {{"2", "playback_speed"}, {"0", "playback_pause"}};
    for (const Case &c : speeds) {
        TolmMessagePayloadPlaybackSpeedReq req;
        req.set_plaback_speed(c.speed, (int)strlen(c.speed));
        ASSERT_EQ(client.send_message(req), 0);
        ASSERT_TRUE(poll_until([&] { return rig.unitdesk.count(c.method) >= 1; }, 10000, rig.psgate.get()))
            << c.method << "\n" << rig.psgate->out();
        auto r = rig.unitdesk.last(c.method);
        EXPECT_EQ(r.param.value("start_time", ""), "20260101100000");
        EXPECT_EQ(r.param.value("end_time", ""), "20260101100500");
        EXPECT_EQ(r.param.value("session_id", ""), addr.param.value("session_id", "?"));
        if (std::string(c.method) == "playback_speed") { EXPECT_EQ(r.param.value("speed", ""), c.speed); }
    }
    TolmMessagePayloadPlaybackStartTimeReq seek;
    seek.set_playback_start_pos(1767233100000ull);  // 2026-01-01 10:05:00 +08:00 in ms
    ASSERT_EQ(client.send_message(seek), 0);
    ASSERT_TRUE(poll_until([&] { return rig.unitdesk.count("playback_skip") >= 1; }, 10000, rig.psgate.get()))
        << rig.psgate->out();
    EXPECT_EQ(rig.unitdesk.last("playback_skip").param.value("start_pos", ""), "1767233100");

    client.close();
    EXPECT_TRUE(poll_until([&] { return rig.unitdesk.count("playback_stop") >= 1; }, 15000, rig.psgate.get()))
        << rig.psgate->out();
}
