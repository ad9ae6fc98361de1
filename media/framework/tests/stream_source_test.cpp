// The stream hub on its own: who is told what when the device side and the
// players come and go, and where each kind of message goes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "stream/decoded_frame.h"
#include "stream/source.h"
#include "stream/tolm_connection_zuq.h"
#include "tests/stream_hub_fakes.h"
#include "tests/support/log_capture.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

namespace {

using streamtest::FakeDevice;
using streamtest::FakePlayer;
using streamtest::Kind;

// A server's variant with a stand-in of an RTMP packager (it packages for
// the RTMP players), to see what the hub hands to it.
class CountingSource : public Source {
public:
    CountingSource(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker)
        : Source(play_mode, stream_name, worker)
    {
        add_packager(std::make_unique<Counter>(*this));
    }
    int mux_calls = 0;
    int clock_resets = 0;
    int clears = 0;
    int duration = -1;

private:
    class Counter : public StreamPackager {
    public:
        explicit Counter(CountingSource &s) : m_s(s) {}
        bool wanted() const override { return m_s.get_player_count(streamtest::PACKAGED_PLAYER) > 0; }
        int package(OstnetSharedPtrMessage &, const TolmFrameData *, bool) override
        {
            ++m_s.mux_calls;
            return 0;
        }
        void device_appeared() override { ++m_s.clock_resets; }
        void device_gone() override { ++m_s.clears; }
        void set_vod_file_duration(int d) override { m_s.duration = d; }

    private:
        CountingSource &m_s;
    };
};

using streamtest::message_of;
using streamtest::raw_message;

class StreamSource : public ::testing::Test {
protected:
    TolmConfig config;
    TolmServer server{config};
    CountingSource source{"live", "DEV1_0_01", nullptr};
};

}  // namespace

TEST_F(StreamSource, SecondDeviceSideIsRefused)
{
    FakeDevice first(&server, &source, "live");
    FakeDevice second(&server, &source, "live");
    EXPECT_EQ(source.add_device_conn(&first), 0);
    EXPECT_TRUE(source.is_device_has_stream());
    EXPECT_EQ(source.clock_resets, 1);
    EXPECT_EQ(source.add_device_conn(&second), -1);
    EXPECT_EQ(second.closes, 1);
    EXPECT_LT(second.get_fd(), 0);
    EXPECT_EQ(first.closes, 0);
    EXPECT_GE(first.get_fd(), 0);
    EXPECT_EQ(source.get_device_conn(), &first);
    EXPECT_EQ(source.clock_resets, 1);
}

TEST_F(StreamSource, DeviceGoingAwayTellsEveryPlayer)
{
    FakeDevice dev(&server, &source, "live");
    source.add_device_conn(&dev);
    std::vector<std::unique_ptr<FakePlayer>> players;
    for (Kind k : {Kind::Rtmp, Kind::Rtmp, Kind::Rtsp, Kind::Rtsp, Kind::Http}) {
        players.push_back(std::make_unique<FakePlayer>(&server, &source, k));
        players.back()->join();
    }
    EXPECT_EQ(source.get_client_count(), 5u);
    source.inc_connecting();
    dev.conn_close();
    EXPECT_FALSE(source.is_device_has_stream());
    EXPECT_EQ(source.get_connecting(), 0);
    EXPECT_EQ(source.clears, 1);
    // Every player was told and, ending itself from inside the notice, left
    // the hub; none was told twice.
    for (auto &p : players) {
        EXPECT_EQ(p->offline, 1);
        EXPECT_EQ(p->closes, 1);
    }
    EXPECT_EQ(source.get_client_count(), 0u);
    // The players' leaving no longer reaches the departed device side.
    EXPECT_EQ(dev.offline_calls, 0);
    EXPECT_TRUE(source.is_idle());
}

TEST_F(StreamSource, LastPlayerLeavingTellsTheDeviceSide)
{
    struct Case {
        const char *mode;
        bool device_stays;
    };
    for (Case c : {Case{"live", true}, Case{"vod", false}, Case{"down", false}, Case{"talk", false}}) {
        CountingSource s(c.mode, "DEV1_0_01", nullptr);
        FakeDevice dev(&server, &s, c.mode);
        s.add_device_conn(&dev);
        FakePlayer a(&server, &s, Kind::Rtmp, false);
        FakePlayer b(&server, &s, Kind::Rtsp, false);
        a.join();
        b.join();
        a.conn_close();
        EXPECT_EQ(dev.offline_calls, 0) << c.mode;
        b.conn_close();
        EXPECT_EQ(dev.offline_calls, 1) << c.mode;
        EXPECT_EQ(s.is_device_has_stream(), c.device_stays) << c.mode;
        EXPECT_EQ(dev.closes, c.device_stays ? 0 : 1) << c.mode;
        // The players that already left are not told about the device again.
        EXPECT_EQ(a.offline + b.offline, 0) << c.mode;
        if (c.device_stays) {
            // A new player within the time-out gets the running stream.
            FakePlayer late(&server, &s, Kind::Rtmp, false);
            late.join();
            EXPECT_EQ(s.notify_device_client_online(), 7);
            EXPECT_EQ(dev.online_calls, 1);
            late.conn_close();
            EXPECT_EQ(dev.offline_calls, 2);
        }
    }
}

TEST_F(StreamSource, HttpConnectionsCountButNeverTellTheDevice)
{
    FakeDevice dev(&server, &source, "vod");
    source.add_device_conn(&dev);
    FakePlayer p(&server, &source, Kind::Rtsp, false);
    FakePlayer h(&server, &source, Kind::Http, false);
    p.join();
    h.join();
    p.conn_close();
    EXPECT_EQ(dev.offline_calls, 0);  // an HTTP API connection is still there
    h.conn_close();
    EXPECT_EQ(dev.offline_calls, 0);
    EXPECT_TRUE(source.is_device_has_stream());
}

TEST_F(StreamSource, FramesGoToRtspPlayersAndOnceToTheMuxer)
{
    auto frame = raw_message(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, std::string("\x01\x02\x00\x00\x00\x01z", 7));

    // Nobody watching: dropped without muxing.
    EXPECT_EQ(source.send_to_all_client(frame.get(), true), 0);
    EXPECT_EQ(source.mux_calls, 0);

    FakePlayer r1(&server, &source, Kind::Rtmp);
    FakePlayer r2(&server, &source, Kind::Rtmp);
    FakePlayer s1(&server, &source, Kind::Rtsp);
    FakePlayer s2(&server, &source, Kind::Rtsp);
    FakePlayer h(&server, &source, Kind::Http);
    for (FakePlayer *p : {&r1, &r2, &s1, &s2, &h}) p->join();

    EXPECT_EQ(source.send_to_all_client(frame.get(), true), 0);
    EXPECT_EQ(source.send_to_all_client(frame.get(), false), 0);
    EXPECT_EQ(source.mux_calls, 2);  // once per frame for all RTMP players
    for (FakePlayer *p : {&s1, &s2}) {
        EXPECT_EQ(p->types, (std::vector<int>{TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME}));
        EXPECT_EQ(p->keys, (std::vector<bool>{true, false}));
    }
    for (FakePlayer *p : {&r1, &r2, &h}) EXPECT_TRUE(p->types.empty());
    // The hub keeps no reference: the caller's message is the only one.
    EXPECT_EQ(frame->ref_count(), 1);
}

TEST_F(StreamSource, NoticesFromTheDeviceSide)
{
    FakeDevice dev(&server, &source, "vod");
    source.add_device_conn(&dev);

    TolmMessageVodDownReady ready;
    auto ready_msg = message_of(ready);
    // Nobody watching: the transfer is not started.
    source.send_to_all_client(ready_msg.get(), false);
    EXPECT_EQ(dev.vod_starts, 0);

    FakePlayer rtmp(&server, &source, Kind::Rtmp);
    FakePlayer rtsp(&server, &source, Kind::Rtsp);
    rtmp.join();
    rtsp.join();
    // Both kinds of players watching: the transfer still starts once.
    source.send_to_all_client(ready_msg.get(), false);
    EXPECT_EQ(dev.vod_starts, 1);

    TolmMessagePayloadPlaybackFileDuration duration;
    duration.set_playback_file_duration(3600);
    auto duration_msg = message_of(duration);
    EXPECT_EQ(source.send_to_all_client(duration_msg.get(), false), 0);
    EXPECT_EQ(source.duration, 3600);
    auto broken = raw_message(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION, std::string("\x02\x07\x00\x00\x00\x03{{{", 9));
    EXPECT_EQ(source.send_to_all_client(broken.get(), false), -1);
    EXPECT_EQ(source.duration, 3600);

    TolmMessagePayloadPlaybackFileOver over;
    auto over_msg = message_of(over);
    source.send_to_all_client(over_msg.get(), false);
    EXPECT_EQ(rtmp.vod_over, 1);
    EXPECT_EQ(rtsp.vod_over, 0);

    // Neither notices nor frames go to the RTSP player's frame path.
    EXPECT_TRUE(rtsp.types.empty());
    EXPECT_EQ(source.mux_calls, 0);

    source.notify_talk_format(DeviceTalkFormat{1, 8000, 1, 16});
    EXPECT_EQ(rtmp.talk, (std::vector<int>{1, 8000, 1, 16}));
    EXPECT_TRUE(rtsp.talk.empty());
    EXPECT_EQ(source.send_to_all_client(nullptr, false), -1);
}

TEST_F(StreamSource, RequestsTowardsTheDeviceSide)
{
    auto talk = raw_message(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, "x");
    EXPECT_EQ(source.notify_device_vod_speed("2"), -1);
    EXPECT_EQ(source.notify_device_vod_file_skip(10), -1);
    EXPECT_EQ(source.notify_device_vod_time_skip(1700000000000ull), -1);
    EXPECT_EQ(source.send_to_device(talk.get(), 0, nullptr), -1);

    FakeDevice dev(&server, &source, "vod");
    source.add_device_conn(&dev);
    EXPECT_EQ(source.notify_device_vod_speed("2"), 3);
    EXPECT_EQ(source.notify_device_vod_file_skip(10), 4);
    EXPECT_EQ(source.notify_device_vod_time_skip(1700000000000ull), 5);
    EXPECT_EQ(dev.speeds, (std::vector<std::string>{"2"}));
    EXPECT_EQ(dev.seeks, (std::vector<int>{10}));
    EXPECT_EQ(dev.time_seeks, (std::vector<uint64_t>{1700000000000ull}));
    // Talk audio only goes to a Tolm device side.
    EXPECT_EQ(source.send_to_device(talk.get(), 0, nullptr), -1);
}

TEST_F(StreamSource, PlayersByKindAndSocket)
{
    FakePlayer p(&server, &source, Kind::Rtsp);
    p.join();
    source.add_player(&p);  // the same player again changes nothing
    EXPECT_EQ(source.get_player_count(streamtest::DIRECT_PLAYER), 1u);
    EXPECT_EQ(source.get_player_count(streamtest::PACKAGED_PLAYER), 0u);
    FakeDevice dev(&server, &source, "live");
    source.add_device_conn(&dev);
    FakePlayer q(&server, &source, Kind::Rtmp);
    q.join();
    source.notify_client_device_online();
    EXPECT_EQ(p.online, 1);
    EXPECT_EQ(q.online, 1);
    p.conn_close();
    q.conn_close();
    EXPECT_EQ(source.get_client_count(), 0u);
}

// A packager that writes down what the hub hands it.
class RecordingPackager : public StreamPackager {
public:
    RecordingPackager(const char *name, bool wanted, std::vector<std::string> &events)
        : m_name(name), m_wanted(wanted), m_events(events)
    {
    }
    bool wanted() const override { return m_wanted; }
    int package(OstnetSharedPtrMessage &msg, const TolmFrameData *decoded, bool key) override
    {
        frames.push_back({&msg, decoded, key});
        m_events.push_back(m_name + " frame");
        return 0;
    }
    void device_appeared() override { m_events.push_back(m_name + " appeared"); }
    void device_gone() override { m_events.push_back(m_name + " gone"); }
    void set_vod_file_duration(int d) override { m_events.push_back(m_name + " duration " + std::to_string(d)); }
    struct Frame {
        const OstnetSharedPtrMessage *msg;
        const TolmFrameData *decoded;
        bool key;
    };
    std::vector<Frame> frames;

private:
    std::string m_name;
    bool m_wanted;
    std::vector<std::string> &m_events;
};

TEST_F(StreamSource, PackagersWithPlayersGetEachFrameOnceWithItsDecoding)
{
    Source hub("vod", "DEV1_0_02", nullptr);
    std::vector<std::string> events;
    auto &a = static_cast<RecordingPackager &>(
        hub.add_packager(std::make_unique<RecordingPackager>("a", true, events)));
    auto &b = static_cast<RecordingPackager &>(
        hub.add_packager(std::make_unique<RecordingPackager>("b", false, events)));
    auto &c = static_cast<RecordingPackager &>(
        hub.add_packager(std::make_unique<RecordingPackager>("c", true, events)));
    EXPECT_EQ(hub.get_packager_count(), 3u);

    FakeDevice dev(&server, &hub, "vod");
    ASSERT_EQ(hub.add_device_conn(&dev), 0);

    // A frame the device side decoded: each packager with players gets the
    // message and its decoding, once; the one without players gets nothing.
    const std::string wire("\x01\x02\x00\x00\x00\x01k", 7);
    char *bytes = new char[wire.size()];
    memcpy(bytes, wire.data(), wire.size());
    DecodedFrame frame(bytes, static_cast<int>(wire.size()), wire.data(), TolmFrameData(), true);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(hub.send_frame(frame), 0);
    // A bare frame message comes without a decoding.
    auto bare = raw_message(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, wire);
    EXPECT_EQ(hub.send_to_all_client(bare.get(), false), 0);
    for (RecordingPackager *p : {&a, &c}) {
        ASSERT_EQ(p->frames.size(), 2u);
        EXPECT_EQ(p->frames[0].msg, &frame.message());
        EXPECT_EQ(p->frames[0].decoded, &frame.frame());
        EXPECT_TRUE(p->frames[0].key);
        EXPECT_EQ(p->frames[1].msg, bare.get());
        EXPECT_EQ(p->frames[1].decoded, nullptr);
        EXPECT_FALSE(p->frames[1].key);
    }
    EXPECT_TRUE(b.frames.empty());
    // The hub keeps no reference to what it handed out.
    EXPECT_EQ(bare->ref_count(), 1);
    EXPECT_EQ(frame.message().ref_count(), 1);

    // The duration and the device side's end reach every packager, in order.
    TolmMessagePayloadPlaybackFileDuration duration;
    duration.set_playback_file_duration(90);
    auto duration_msg = message_of(duration);
    EXPECT_EQ(hub.send_to_all_client(duration_msg.get(), false), 0);
    dev.conn_close();
    EXPECT_EQ(events, (std::vector<std::string>{"a appeared", "b appeared", "c appeared", "a frame", "c frame", "a frame",
                                                "c frame", "a duration 90", "b duration 90", "c duration 90", "a gone",
                                                "b gone", "c gone"}));
}

// A player kind asks the hub for its own packager: a hub that packages for
// no player of that kind answers none.
TEST_F(StreamSource, APackagerIsFoundByItsKindAndAHubWithoutOneAnswersNone)
{
    Source plain("live", "DEV1_0_03", nullptr);
    EXPECT_EQ(plain.find_packager<StreamPackager>(), nullptr);
    EXPECT_EQ(plain.find_packager<RecordingPackager>(), nullptr);

    std::vector<std::string> events;
    Source hub("live", "DEV1_0_04", nullptr);
    StreamPackager &first = hub.add_packager(std::make_unique<RecordingPackager>("a", true, events));
    hub.add_packager(std::make_unique<RecordingPackager>("b", true, events));
    EXPECT_EQ(hub.find_packager<RecordingPackager>(), &first);
    EXPECT_EQ(hub.find_packager<StreamPackager>(), &first);
    // The fixture's hub packages for RTMP players with a packager of its own.
    EXPECT_NE(source.find_packager<StreamPackager>(), nullptr);
    EXPECT_EQ(source.find_packager<RecordingPackager>(), nullptr);
}

TEST_F(StreamSource, IdleOnlyWithNothingAttached)
{
    EXPECT_TRUE(source.is_idle());
    source.inc_connecting();
    EXPECT_FALSE(source.is_idle());
    source.dec_connecting();
    source.dec_connecting();  // never below 0
    EXPECT_EQ(source.get_connecting(), 0);
    EXPECT_TRUE(source.is_idle());
    {
        FakePlayer p(&server, &source, Kind::Rtsp, false);
        p.join();
        EXPECT_FALSE(source.is_idle());
        p.conn_close();
    }
    EXPECT_TRUE(source.is_idle());
    FakeDevice dev(&server, &source, "live");
    source.add_device_conn(&dev);
    EXPECT_FALSE(source.is_idle());
    dev.conn_close();
    EXPECT_TRUE(source.is_idle());
}

// A kind the hub has never heard of joins by the rules it brings: here one
// that watches the frames themselves and the end of a recording but does not
// subscribe to the stream, beside one that is packaged for and subscribes.
TEST_F(StreamSource, ANewKindJoinsByItsOwnRules)
{
    static constexpr PlayerRules WATCHER{
        .name = "watchers",
        .frames_direct = true,
        .takes_vod_over = true,
        .online_line = "watcher told device up",
        .offline_line = "watcher told device gone",
    };
    static constexpr PlayerRules TALKER{
        .name = "talkers",
        .takes_talk_format = true,
        .starts_vod_transfer = true,
        .subscriber = true,
        .offline_line = "talker told device gone",
    };
    qorv::test::LogCapture log;
    CountingSource hub("vod", "DEV9_0_01", nullptr);
    FakeDevice dev(&server, &hub, "vod");
    ASSERT_EQ(hub.add_device_conn(&dev), 0);

    FakePlayer watcher(&server, &hub, WATCHER, false);
    watcher.join();
    EXPECT_EQ(hub.get_player_count(WATCHER), 1u);
    EXPECT_EQ(hub.get_client_count(), 1u);
    EXPECT_FALSE(hub.is_idle());

    // Frames reach the watcher themselves; nobody is packaged for.
    auto frame = raw_message(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, std::string("\x01\x02\x00\x00\x00\x01z", 7));
    EXPECT_EQ(hub.send_to_all_client(frame.get(), true), 0);
    EXPECT_EQ(watcher.types, (std::vector<int>{TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME}));
    EXPECT_EQ(hub.mux_calls, 0);
    // A watcher alone does not start the recording's transfer, is not told
    // the talk format, and learns that the recording is over.
    TolmMessageVodDownReady ready;
    auto ready_msg = message_of(ready);
    hub.send_to_all_client(ready_msg.get(), false);
    EXPECT_EQ(dev.vod_starts, 0);
    hub.notify_talk_format(DeviceTalkFormat{1, 8000, 1, 16});
    EXPECT_TRUE(watcher.talk.empty());
    TolmMessagePayloadPlaybackFileOver over;
    auto over_msg = message_of(over);
    hub.send_to_all_client(over_msg.get(), false);
    EXPECT_EQ(watcher.vod_over, 1);

    hub.notify_client_device_online();
    EXPECT_EQ(watcher.online, 1);
    EXPECT_EQ(log.count("watcher told device up"), 1u);

    // The talker joins: it takes no frame from the hub itself (its kind's
    // packager would serve it), starts the transfer and is told the talk
    // format; the watcher still takes each frame once.
    FakePlayer talker(&server, &hub, TALKER, false);
    talker.join();
    EXPECT_EQ(hub.send_to_all_client(frame.get(), false), 0);
    EXPECT_EQ(watcher.types.size(), 2u);
    EXPECT_TRUE(talker.types.empty());
    hub.send_to_all_client(ready_msg.get(), false);
    EXPECT_EQ(dev.vod_starts, 1);
    hub.notify_talk_format(DeviceTalkFormat{1, 8000, 1, 16});
    EXPECT_EQ(talker.talk, (std::vector<int>{1, 8000, 1, 16}));
    EXPECT_TRUE(watcher.talk.empty());

    // The last-subscriber rule: the subscriber leaving while the watcher
    // stays tells nobody, and the watcher leaving last tells nobody either.
    talker.conn_close();
    watcher.conn_close();
    EXPECT_EQ(dev.offline_calls, 0);
    EXPECT_TRUE(hub.is_device_has_stream());
    EXPECT_EQ(hub.get_player_count(WATCHER), 0u);
    EXPECT_EQ(hub.get_player_count(TALKER), 0u);

    // Both watch when the device side goes: each is told with its own line.
    FakePlayer w2(&server, &hub, WATCHER);
    FakePlayer t2(&server, &hub, TALKER);
    w2.join();
    t2.join();
    dev.conn_close();
    EXPECT_EQ(w2.offline + t2.offline, 2);
    EXPECT_EQ(log.count("watcher told device gone"), 1u);
    EXPECT_EQ(log.count("talker told device gone"), 1u);
    EXPECT_TRUE(hub.is_idle());

    // A subscriber leaving last tells the device side (which, playing a
    // recording, goes at once).
    FakeDevice dev2(&server, &hub, "vod");
    ASSERT_EQ(hub.add_device_conn(&dev2), 0);
    FakePlayer t3(&server, &hub, TALKER, false);
    t3.join();
    t3.conn_close();
    EXPECT_EQ(dev2.offline_calls, 1);
    EXPECT_FALSE(hub.is_device_has_stream());
}

TEST_F(StreamSource, LeavingPlayerThatWasNeverThereStopsTheProcess)
{
    FakePlayer p(&server, &source, Kind::Rtmp);
    EXPECT_DEATH(source.del_player(&p), "packaged players");
}

namespace {
Source *make_counting(const std::string &mode, const std::string &name, TolmWorker *w)
{
    return new CountingSource(mode, name, w);
}
}  // namespace

// Each worker makes the Source class it was built with, and only that one:
// two servers' workers side by side in one process keep their own.
TEST(StreamSourceCreator, AWorkerMakesTheSourceItWasBuiltWith)
{
    TolmWorker plain_worker(4700, false, framework_source_creator());
    Source *plain = plain_worker.find("live", "A");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(dynamic_cast<CountingSource *>(plain), nullptr);

    TolmConfig config;

    TolmServer server(config, make_counting);
    TolmWorker variant_worker(4701, false, server.get_source_creator());
    Source *variant = variant_worker.find("vod", "B");
    ASSERT_NE(dynamic_cast<CountingSource *>(variant), nullptr);
    EXPECT_EQ(variant->get_play_mode(), "vod");
    EXPECT_EQ(variant->get_stream_name(), "B");
    EXPECT_EQ(variant_worker.find("vod", "B"), variant) << "one Source per stream name";
    // The plain worker still makes the framework's.
    EXPECT_EQ(dynamic_cast<CountingSource *>(plain_worker.find("live", "C")), nullptr);
}
