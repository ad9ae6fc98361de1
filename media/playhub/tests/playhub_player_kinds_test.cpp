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
#include "tests/support/log_capture.h"
#include "tests/support/socket_wait.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

namespace {

// A device side of a recording: it counts starts and the "nobody watches"
// notice, and stays (so that every case sees the same hub).
class Device : public TolmConnection {
public:
    Device(TolmServer *server, Source *source) : TolmConnection(qorv::test::lone_socket(), 2001, CONN_TOLM, server, false)
    {
        m_source = source;
        m_role = TOLM_ROLE_CLIENT;
        set_play_mode("vod");
    }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override
    {
        if (m_source != nullptr) {
            Source *s = m_source;
            m_source = nullptr;
            s->del_device_conn(this);
        }
        clear_fd();
    }
    int parse_message(char *, int) override { return 0; }
    int notify_device_client_offline() override
    {
        ++nobody_watches;
        return 0;
    }
    int set_vod_start() override
    {
        ++vod_starts;
        return 0;
    }
    int nobody_watches = 0;
    int vod_starts = 0;
};

// A player of the kind under test that writes down what the hub gives it.
class Player : public TolmPlayerConnection {
public:
    Player(TolmServer *server, Source *source, const PlayerRules &rules)
        : TolmPlayerConnection(qorv::test::lone_socket(), 3001, CONN_RTSP, server, true), m_rules(rules)
    {
        m_source = source;
        m_role = TOLM_ROLE_CLIENT;
    }
    ~Player() override { leave(); }
    const PlayerRules &player_rules() const override { return m_rules; }
    void join()
    {
        m_source->add_player(this);
        m_joined = true;
    }
    void leave()
    {
        if (m_joined) m_source->del_player(this);
        m_joined = false;
    }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override
    {
        leave();
        clear_fd();
    }
    int parse_message(char *, int) override { return 0; }
    using TolmPlayerConnection::on_message;
    int on_message(OstnetSharedPtrMessage *, bool) override
    {
        ++frames;
        return 0;
    }
    int notify_client_device_online() override
    {
        ++online;
        return 0;
    }
    int notify_client_device_offline() override
    {
        ++offline;
        return 0;
    }
    int sent_vod_over() override
    {
        ++vod_over;
        return 0;
    }
    int notify_client_talk_format(const DeviceTalkFormat &) override
    {
        ++talk_formats;
        return 0;
    }

    int frames = 0;
    int online = 0;
    int offline = 0;
    int vod_over = 0;
    int talk_formats = 0;

private:
    const PlayerRules &m_rules;
    bool m_joined = false;
};

std::unique_ptr<OstnetSharedPtrMessage> message_of(TolmMessage &m)
{
    char *buf = nullptr;
    int len = 0;
    m.encoder(buf, len);
    auto msg = std::make_unique<OstnetSharedPtrMessage>();
    msg->create(buf, len);
    msg->set_data_type(m.get_msg_type());
    return msg;
}

std::unique_ptr<OstnetSharedPtrMessage> frame_message()
{
    const std::string wire("\x01\x02\x00\x00\x00\x01z", 7);
    char *buf = new char[wire.size()];
    std::copy(wire.begin(), wire.end(), buf);
    auto msg = std::make_unique<OstnetSharedPtrMessage>();
    msg->create(buf, static_cast<int>(wire.size()));
    msg->set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    return msg;
}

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
        Device dev(&server, &hub);
        ASSERT_EQ(hub.add_device_conn(&dev), 0);
        Player p(&server, &hub, *c.rules);
        p.join();
        EXPECT_EQ(hub.get_player_count(*c.rules), 1u);

        auto frame = frame_message();
        hub.send_to_all_client(frame.get(), true);
        EXPECT_EQ(p.frames, c.frames_themselves ? 1 : 0);
        hub.notify_talk_format(DeviceTalkFormat{1, 8000, 1, 16});
        EXPECT_EQ(p.talk_formats, c.talk_format ? 1 : 0);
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

        p.leave();
        EXPECT_EQ(dev.nobody_watches, c.last_tells_device ? 1 : 0);
        EXPECT_TRUE(hub.is_device_has_stream());
        p.join();
        dev.conn_close();
        EXPECT_EQ(p.offline, 1);
        EXPECT_EQ(log.count(c.offline_line), 1u);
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
    Player a(&server, &hub, RTMP_PLAYER_RULES);
    Player b(&server, &hub, RTSP_PLAYER_RULES);
    Player c(&server, &hub, RTSP_PLAYER_RULES);
    for (Player *p : {&a, &b, &c}) p->join();
    EXPECT_EQ(hub.get_player_count(RTMP_PLAYER_RULES), 1u);
    EXPECT_EQ(hub.get_player_count(RTSP_PLAYER_RULES), 2u);
    EXPECT_EQ(hub.get_client_count(), 3u);
    b.leave();
    EXPECT_EQ(hub.get_player_count(RTSP_PLAYER_RULES), 1u);
    EXPECT_TRUE(hub.has_player(&c));
    EXPECT_FALSE(hub.has_player(&b));
}
