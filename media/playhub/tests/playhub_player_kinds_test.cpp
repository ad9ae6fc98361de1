// playhub's kinds of player and the rules by which a stream hub treats each:
// a table over the kinds, each case played through a plain hub (no
// packager), so that what the hub does follows from the kind alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "rtmp/rtmp_packager.h"
#include "rtmp/rtmp_player_connection.h"
#include "rtsp/rtsp_player_connection.h"
#include "stream/source.h"
#include "tests/stream_hub_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/socket_wait.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

namespace {

using streamtest::FakeDevice;
using streamtest::FakePlayer;
using streamtest::message_of;
using streamtest::raw_message;

struct KindCase {
    const char *name;
    const PlayerRules *rules;
    bool frames_themselves;  // handed frame messages by the hub
    bool talk_format;
    bool vod_over;
    bool starts_transfer;
    bool last_tells_device;
    const char *online_line;
    const char *offline_line;
};

const KindCase KIND_CASES[] = {
    {"rtmp", &RTMP_PLAYER_RULES, false, true, true, true, true, "notify_client_device_online RtmpPlayerConnection",
     "source delete tolm connection, notify rtmp player"},
    {"rtsp", &RTSP_PLAYER_RULES, true, false, false, true, true, "notify_client_device_online RtspPlayerConnection",
     "source delete rtmp connection, notify rtsp player"},
};

}  // namespace

TEST(PlayhubPlayerKinds, EachKindIsTreatedByItsRules)
{
    TolmConfig config;
    TolmServer server(config);
    for (const KindCase &c : KIND_CASES) {
        SCOPED_TRACE(c.name);
        qorv::test::LogCapture log;
        Source hub("vod", "DEV1_0_01", nullptr);
        // A device side that stays when nobody watches, so that it is told
        // again at the end.
        FakeDevice dev(&server, &hub, "live");
        ASSERT_EQ(hub.add_device_conn(&dev), 0);
        FakePlayer p(&server, &hub, *c.rules, false);
        p.join();
        EXPECT_EQ(hub.get_player_count(*c.rules), 1u);

        auto frame = raw_message(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, std::string("\x01\x02\x00\x00\x00\x01z", 7));
        hub.send_to_all_client(frame.get(), true);
        EXPECT_EQ(p.types.size(), c.frames_themselves ? 1u : 0u);
        hub.notify_talk_format(DeviceTalkFormat{1, 8000, 1, 16});
        EXPECT_EQ(p.talk.size(), c.talk_format ? 4u : 0u);
        TolmMessageVodDownReady ready;
        auto ready_msg = message_of(ready);
        hub.send_to_all_client(ready_msg.get(), false);
        EXPECT_EQ(dev.vod_starts, c.starts_transfer ? 1 : 0);
        TolmMessagePayloadPlaybackFileOver over;
        auto over_msg = message_of(over);
        hub.send_to_all_client(over_msg.get(), false);
        EXPECT_EQ(p.vod_over, c.vod_over ? 1 : 0);

        hub.notify_client_device_online();
        EXPECT_EQ(p.online, 1);
        EXPECT_EQ(log.count(c.online_line), 1u);

        p.conn_close();
        EXPECT_EQ(dev.offline_calls, c.last_tells_device ? 1 : 0);
        EXPECT_TRUE(hub.is_device_has_stream());
        FakePlayer q(&server, &hub, *c.rules, false);
        q.join();
        dev.conn_close();
        EXPECT_EQ(q.offline, 1);
        EXPECT_EQ(log.count(c.offline_line), 1u);
        q.conn_close();
    }
}

// playhub's player classes give their kinds' rules, and the kinds are told
// apart: a player of one kind never counts as one of the other.
TEST(PlayhubPlayerKinds, ThePlayerClassesGiveTheirKinds)
{
    TolmConfig config;
    TolmServer server(config);
    RtmpPlayerConnection rtmp(qorv::test::lone_socket(), 11, &server);
    RtspPlayerConnection rtsp(qorv::test::lone_socket(), 12, &server);
    EXPECT_EQ(&rtmp.player_rules(), &RTMP_PLAYER_RULES);
    EXPECT_EQ(&rtsp.player_rules(), &RTSP_PLAYER_RULES);

    Source hub("live", "DEV1_0_02", nullptr);
    FakePlayer a(&server, &hub, RTMP_PLAYER_RULES, false);
    FakePlayer b(&server, &hub, RTSP_PLAYER_RULES, false);
    FakePlayer c(&server, &hub, RTSP_PLAYER_RULES, false);
    for (FakePlayer *p : {&a, &b, &c}) p->join();
    EXPECT_EQ(hub.get_player_count(RTMP_PLAYER_RULES), 1u);
    EXPECT_EQ(hub.get_player_count(RTSP_PLAYER_RULES), 2u);
    EXPECT_EQ(hub.get_client_count(), 3u);
    b.conn_close();
    EXPECT_EQ(hub.get_player_count(RTSP_PLAYER_RULES), 1u);
    EXPECT_TRUE(hub.has_player(&c));
    EXPECT_FALSE(hub.has_player(&b));
}
