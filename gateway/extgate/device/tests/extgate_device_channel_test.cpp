// The device object's media channels: live and talk channels opened per
// player session, what reaches the media server, talk audio down to the
// device endpoint, closing and the delayed release.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "device/device.h"
#include "device/device_media_channel.h"
#include "fake_device_fixture.h"

using namespace extgate;
using namespace extgate::test;

namespace {

// Opens sessions on the fixture's device with everything but the session id (and the talk URL)
// fixed, and hands back the device's own answer: 0 for an opened channel, 1 for a refusal.
struct ExtgateDeviceChannel : FakeDeviceFixture {
    int openLive(const std::string &session)
    {
        DeviceCmdSetRealtimeAddr cmd;
        cmd.session_id = session;
        cmd.device_id = "dev-1";
        cmd.channel_index = 2;
        cmd.stream_id = 1;
        return device->requestLive(&cmd);
    }
    int openTalk(const std::string &session, const std::string &url = "")
    {
        DeviceCmdSetTalkAddr cmd;
        cmd.session_id = session;
        cmd.device_id = "dev-1";
        cmd.channel_index = 2;
        cmd.talk_url = url;
        return device->requestTalkAddr(&cmd);
    }
};

// The frame only points into `bytes`, so the string must live until the push returns. A temporary
// built inside the SendFrame call does, as it lasts to the end of the full expression.
DeviceMediaFrame frameOf(const std::string &bytes, int32_t type, uint64_t ts)
{
    DeviceMediaFrame f;
    f.dataType = MEDIA_DATA_ES_FRAME;
    f.frameType = type;
    f.data = reinterpret_cast<const uint8_t *>(bytes.data());
    f.length = static_cast<int32_t>(bytes.size());
    f.timestamp = ts;
    return f;
}

}  // namespace

TEST_F(ExtgateDeviceChannel, LiveChannelCarriesFramesMetadataAndEventsToTheMediaServer)
{
    ASSERT_EQ(openLive("sess-a"), 0);
    // The fake driver leaves the endpoint it made last in this global, which lets the test play
    // the driver and push upward through it.
    auto ep = g_lastEndpoint;
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->opens, 1);
    EXPECT_EQ(ep->GetParameters().sessionId, "sess-a");
    EXPECT_EQ(ep->GetParameters().channelID, 2);
    EXPECT_EQ(ep->GetParameters().mediaType, DEVICE_MEDIA_CHANNEL_LIVE);

    DeviceMediaMetadata m;
    m.videoCodec = 2, m.audioCodec = 3, m.width = 1280, m.height = 720, m.channels = 2, m.sampleRate = 48000;
    // A frame rate with a fraction would show up any rounding to an integer on the way to the
    // media server.
    m.bitsPerSample = 16, m.frameRate = 12.5, m.duration = 7, m.extValue = 0x1234;
    EXPECT_EQ(ep->NotifyMediaMetadataUpdated(m), 0);
    // The length is given because the text starts with NUL bytes; without it the string would end
    // at the first one and be empty.
    std::string key = std::string("\x00\x00\x00\x01\x65\x88", 6);
    EXPECT_EQ(ep->SendFrame(frameOf(key, DEVICE_FRAME_VIDEO_KEY, 40)), 0);
    EXPECT_EQ(ep->NotifyEvent(STREAM_EVENT_DEVICE_ONLINE), 0);

    auto calls = sink.all();
    // An ASSERT, since the indexing below would run past the end if a push were missing. The three
    // pushes must also arrive in the order they were made.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].what, "meta");
    EXPECT_EQ(calls[0].mode, "live");
    EXPECT_EQ(calls[0].session, "sess-a");
    EXPECT_EQ(calls[0].meta.video_codec, 2);
    EXPECT_EQ(calls[0].meta.audio_codec, 3);
    EXPECT_EQ(calls[0].meta.width, 1280);
    EXPECT_EQ(calls[0].meta.height, 720);
    EXPECT_EQ(calls[0].meta.audio_channels, 2);
    EXPECT_EQ(calls[0].meta.audio_sample_rate, 48000);
    EXPECT_EQ(calls[0].meta.audio_bits_per_sample, 16);
    EXPECT_DOUBLE_EQ(calls[0].meta.frame_rate, 12.5);
    EXPECT_EQ(calls[0].meta.duration, 7);
    EXPECT_EQ(calls[0].meta.ext_value, 0x1234);
    EXPECT_EQ(calls[1].what, "data");
    EXPECT_EQ(calls[1].a, MEDIA_DATA_ES_FRAME);
    EXPECT_EQ(calls[1].b, DEVICE_FRAME_VIDEO_KEY);
    EXPECT_EQ(calls[1].bytes, key);
    EXPECT_EQ(calls[1].ts, 40u);
    EXPECT_EQ(calls[2].what, "event");
    EXPECT_EQ(calls[2].a, STREAM_EVENT_DEVICE_ONLINE);
}

TEST_F(ExtgateDeviceChannel, MediaServerRefusalComesBackUnchanged)
{
    // -1 is the media server's own answer here; a closed channel answers 1, so the two cases stay
    // apart for the driver.
    sink.result = -1;
    ASSERT_EQ(openLive("sess-a"), 0);
    EXPECT_EQ(g_lastEndpoint->SendFrame(frameOf("abc", DEVICE_FRAME_AUDIO, 1)), -1);
}

TEST_F(ExtgateDeviceChannel, WithoutMediaServerEveryPushAnswersMinusOne)
{
    // Opening still succeeds without a media server; only the pushes fail, with -1 and not the 1
    // of a closed channel.
    device->setMediaSessionSink(nullptr);
    ASSERT_EQ(openLive("sess-a"), 0);
    EXPECT_EQ(g_lastEndpoint->SendFrame(frameOf("abc", DEVICE_FRAME_AUDIO, 1)), -1);
    EXPECT_EQ(g_lastEndpoint->NotifyEvent(1), -1);
}

TEST_F(ExtgateDeviceChannel, SecondOpenOfOneSessionFailsAndKeepsTheFirst)
{
    ASSERT_EQ(openLive("sess-a"), 0);
    auto first = device->getMediaChannel("sess-a");
    auto firstEp = g_lastEndpoint;
    EXPECT_EQ(openLive("sess-a"), 1);
    // No second driver endpoint was made for the session.
    EXPECT_EQ(g_lastEndpoint, firstEp);
    EXPECT_EQ(device->getMediaChannel("sess-a"), first);
    EXPECT_EQ(device->mediaChannelCount(), 1u);
    // The first channel still carries frames.
    EXPECT_EQ(first->GetDeviceEndpoint()->SendFrame(frameOf("x", DEVICE_FRAME_AUDIO, 1)), 0);
}

TEST_F(ExtgateDeviceChannel, FailedOpenLeavesNoChannelAndFreesTheEndpoint)
{
    // The endpoint's own code 5 is not passed on: a failed open is reported by the device as 1.
    g_nextOpenResult = 5;
    EXPECT_EQ(openLive("sess-a"), 1);
    EXPECT_EQ(device->mediaChannelCount(), 0u);
    // The test watches through a weak handle and clears the global, because that strong reference
    // would otherwise keep the endpoint alive and hide a leak.
    std::weak_ptr<FakeEndpoint> ep = g_lastEndpoint;
    g_lastEndpoint.reset();
    // Nothing holds the endpoint any more: the channel <-> endpoint cycle
    // was broken when the open failed.
    EXPECT_TRUE(ep.expired());
}

TEST_F(ExtgateDeviceChannel, DriverWithoutEndpointEntryOpensNothing)
{
    // Both kinds of channel need an endpoint from the driver, so both opens fail and nothing may
    // stay behind in the device's table.
    device->setDriver(&g_fakeBareDriver);
    EXPECT_EQ(openLive("sess-a"), 1);
    EXPECT_EQ(openTalk("sess-t"), 1);
    EXPECT_EQ(device->mediaChannelCount(), 0u);
}

TEST_F(ExtgateDeviceChannel, AfterCloseThePushesReachNoMediaServer)
{
    ASSERT_EQ(openLive("sess-a"), 0);
    // Keeps the endpoint alive past the stop, as a driver thread would that still has a frame to
    // deliver.
    auto ep = g_lastEndpoint;
    DeviceCmdRealtimeStop stop;
    stop.session_id = "sess-a";
    stop.device_id = "dev-1";
    EXPECT_EQ(device->requestLiveStop(&stop), 0);
    EXPECT_EQ(ep->closes, 1);
    EXPECT_EQ(ep->SendFrame(frameOf("abc", DEVICE_FRAME_AUDIO, 1)), 1);
    EXPECT_EQ(ep->NotifyMediaMetadataUpdated(DeviceMediaMetadata()), 1);
    // Also shows that a stop asked for by the session itself sends no event.
    EXPECT_EQ(sink.count(), 0u);
    // A second stop finds nothing.
    EXPECT_EQ(device->requestLiveStop(&stop), 1);
}

TEST_F(ExtgateDeviceChannel, StopOfUnknownSessionFails)
{
    DeviceCmdRealtimeStop stop;
    stop.session_id = "nope";
    EXPECT_EQ(device->requestLiveStop(&stop), 1);
}

TEST_F(ExtgateDeviceChannel, TalkChannelTakesTalkStartAndVoice)
{
    // The talk URL has to travel from the command to the endpoint, while the media type must come
    // from the kind of command.
    ASSERT_EQ(openTalk("sess-t", "rtsp://cam/back"), 0);
    auto ep = g_lastEndpoint;
    EXPECT_EQ(ep->talkUrl, "rtsp://cam/back");
    EXPECT_EQ(ep->GetParameters().mediaType, DEVICE_MEDIA_CHANNEL_TALK);

    DeviceCmdTalkStart ts;
    ts.session_id = "sess-t";
    EXPECT_EQ(device->requestTalkStart(&ts), 0);
    EXPECT_EQ(ep->talkStarts, 1);

    std::string pcm(160, '\x55');
    DeviceCmdStreamSend send;
    send.session_id = "sess-t";
    send.device_id = "dev-1";
    send.data = reinterpret_cast<const uint8_t *>(pcm.data());
    send.length = 160;
    EXPECT_EQ(device->requestSendTalkAudio(&send), 0);
    // Compares the whole content, so lost, repeated or cut voice bytes would be noticed.
    EXPECT_EQ(ep->voice, pcm);

    // Upward, a talk channel speaks under the mode word "talk".
    EXPECT_EQ(ep->NotifyEvent(STREAM_EVENT_TALK_READY), 0);
    auto calls = sink.all();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mode, "talk");
    EXPECT_EQ(calls[0].session, "sess-t");
}

TEST_F(ExtgateDeviceChannel, TalkCommandsOnALiveSessionAreRefused)
{
    ASSERT_EQ(openLive("sess-a"), 0);
    DeviceCmdTalkStart ts;
    ts.session_id = "sess-a";
    EXPECT_EQ(device->requestTalkStart(&ts), 1);
    std::string pcm(4, 'x');
    DeviceCmdStreamSend send;
    send.session_id = "sess-a";
    send.data = reinterpret_cast<const uint8_t *>(pcm.data());
    send.length = 4;
    EXPECT_EQ(device->requestSendTalkAudio(&send), 1);
    // The refusal must come before the endpoint is touched: neither voice nor a talk start may
    // have reached the live session's driver side.
    EXPECT_TRUE(g_lastEndpoint->voice.empty());
    EXPECT_EQ(g_lastEndpoint->talkStarts, 0);
}

TEST_F(ExtgateDeviceChannel, TalkUrlOfLiveAndTalkChannelsAndOfNoChannel)
{
    ASSERT_EQ(openLive("sess-a"), 0);
    ASSERT_EQ(openTalk("sess-t"), 0);
    DeviceCmdGetTalkURL q;
    q.session_id = "sess-a";
    EXPECT_EQ(device->requestGetTalkURL(&q), "rtsp");  // the base endpoint's placeholder
    q.session_id = "sess-t";
    EXPECT_EQ(device->requestGetTalkURL(&q), "rtsp");
    q.session_id = "none";
    EXPECT_EQ(device->requestGetTalkURL(&q), "");
}

TEST_F(ExtgateDeviceChannel, ReleaseClosesEveryChannelEvenWhenClosesFail)
{
    // Makes the endpoints answer their close with 3. Release must carry on to the next channel
    // regardless and still answer 0.
    g_nextCloseResult = 3;
    ASSERT_EQ(openLive("s1"), 0);
    auto e1 = g_lastEndpoint;
    ASSERT_EQ(openTalk("s2"), 0);
    auto e2 = g_lastEndpoint;
    // The qualified name bypasses virtual dispatch, so the base class's release runs even where
    // the device type overrides it.
    EXPECT_EQ(device->IDevice::release(), 0);
    EXPECT_EQ(device->mediaChannelCount(), 0u);
    EXPECT_EQ(e1->closes, 1);
    EXPECT_EQ(e2->closes, 1);
    // e1 and e2 keep the endpoints alive, so an empty GetChannel shows that the link back to the
    // channel was really cut.
    EXPECT_FALSE(e1->GetChannel());
    EXPECT_FALSE(e2->GetChannel());
}

// A removed device's streams end at once for their players: each open
// channel's session gets the offline event after its channel closed, so the
// media server sends the stream-end notice instead of letting the players
// wait out their data time-out.  A channel closed by its own session gets
// none (its player is the one leaving).
TEST_F(ExtgateDeviceChannel, ReleaseEndsEveryOpenStreamAtTheMediaServer)
{
    ASSERT_EQ(openLive("s1"), 0);
    auto e1 = g_lastEndpoint;
    ASSERT_EQ(openTalk("s2"), 0);
    ASSERT_EQ(openLive("s3"), 0);
    // s3 leaves before the release, so it must be missing from the sessions that are told of the
    // device going offline.
    EXPECT_EQ(device->CloseDeviceMediaChannel("s3"), 0);
    ASSERT_EQ(device->IDevice::release(), 0);
    // Nothing the device pushes after the release reaches the media server.
    EXPECT_EQ(e1->SendFrame(frameOf("late", DEVICE_FRAME_VIDEO, 9)), 1);
    std::map<std::string, std::string> ended;  // session -> mode
    for (const auto &c : sink.all()) {
        // A frame that slipped through would appear here as "data" and end the test.
        ASSERT_EQ(c.what, "event") << c.session;
        EXPECT_EQ(c.a, STREAM_EVENT_DEVICE_OFFLINE) << c.session;
        // emplace reports false for a session already in the map, so a second offline event for
        // one session fails here.
        EXPECT_TRUE(ended.emplace(c.session, c.mode).second) << "twice: " << c.session;
    }
    // Comparing the whole map checks three things at once: s1 and s2 were told, each under its own
    // mode word, and s3 was not.
    EXPECT_EQ(ended, (std::map<std::string, std::string>{{"s1", "live"}, {"s2", "talk"}}));
}

TEST_F(ExtgateDeviceChannel, FramesPushedWhileChannelsOpenAndCloseNeverReachAClosedSession)
{
    // A driver thread pushes all the time while the command side opens and
    // closes the session's channel; a push either reaches the media server
    // under the open session or is refused with 1.
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0}, delivered{0};
    std::mutex epMutex;
    std::shared_ptr<FakeEndpoint> ep;
    std::thread pusher([&] {
        std::string bytes(64, 'v');
        while (!stop) {
            std::shared_ptr<FakeEndpoint> e;
            {
                // The shared_ptr variable is written by the other thread, so it is copied under
                // the mutex. The push then runs on the copy without the mutex, otherwise it could
                // never overlap an open or a close.
                std::lock_guard<std::mutex> l(epMutex);
                e = ep;
            }
            // Nothing has been published before the first open, so the thread just tries again.
            if (!e) continue;
            int r = e->SendFrame(frameOf(bytes, DEVICE_FRAME_VIDEO, 1));
            (r == 0 ? delivered : refused)++;
        }
    });
    // The same session name is used in each round, so an open can succeed only if the stop before
    // it really removed the channel. `ep` is not cleared in between, which keeps the thread
    // pushing into the endpoint closed last.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(openLive("sess-a"), 0);
        {
            std::lock_guard<std::mutex> l(epMutex);
            ep = g_lastEndpoint;
        }
        DeviceCmdRealtimeStop s;
        s.session_id = "sess-a";
        ASSERT_EQ(device->requestLiveStop(&s), 0);
    }
    stop = true;
    // The recorded calls are read after the join, when no push can still be running.
    pusher.join();
    for (const auto &c : sink.all()) EXPECT_EQ(c.session, "sess-a");
    // How the pushes split between delivered and refused depends on timing, so only their sum is
    // checked, to prove that the thread pushed at all.
    EXPECT_GT(delivered + refused, 0);
}

TEST_F(ExtgateDeviceChannel, DroppingADeviceWithOpenChannelsFreesThem)
{
    ASSERT_EQ(openLive("sess-a"), 0);
    std::weak_ptr<FakeEndpoint> ep = g_lastEndpoint;
    g_lastEndpoint.reset();
    // No stop and no release comes first: destroying the device has to break the tie between
    // channel and endpoint by itself.
    device.reset();
    EXPECT_TRUE(ep.expired());
}

TEST(ExtgateDeviceChannelTable, AddExistingNameKeepsFirstAndRemoveUnknownIsFine)
{
    DeviceMediaChannelTable t;
    DeviceMediaChannelParamters p;
    // Table and channel are tried without a device, so the device and endpoint handles are null.
    auto a = std::make_shared<DeviceLiveMediaChannel>("n", p, nullptr, nullptr);
    auto b = std::make_shared<DeviceLiveMediaChannel>("n", p, nullptr, nullptr);
    EXPECT_EQ(t.AddMediaChannel("n", a), 0);
    EXPECT_EQ(t.AddMediaChannel("n", b), 1);
    EXPECT_EQ(t.GetMediaChannel("n"), a);
    // Removing an unknown name answers 0 here, whereas the device's requestLiveStop answers 1 for
    // an unknown session.
    EXPECT_EQ(t.RemoveMediaChannel("other"), 0);
    EXPECT_TRUE(t.CheckMediaChannelExists("n"));
    EXPECT_EQ(t.RemoveMediaChannel("n"), 0);
    EXPECT_FALSE(t.GetMediaChannel("n"));
}

TEST(ExtgateDeviceChannelTypes, ModeWordsAndBaseAnswers)
{
    EXPECT_EQ(MediaChannelModeWord(1), "live");
    EXPECT_EQ(MediaChannelModeWord(2), "vod");
    EXPECT_EQ(MediaChannelModeWord(3), "talk");
    EXPECT_EQ(MediaChannelModeWord(9), "unknown");
    DeviceMediaChannelParamters p;
    auto ep = std::make_shared<DeviceMediaChannelEndpointDevice>();
    DeviceMediaChannel base("b", p, nullptr, ep);
    DeviceLiveMediaChannel live("l", p, nullptr, ep);
    DeviceTalkMediaChannel talk("t", p, nullptr, ep);
    // One endpoint serves all three objects, so the type can only come from the channel's class.
    EXPECT_EQ(base.GetMediaChannelType(), DEVICE_MEDIA_CHANNEL_NONE);
    EXPECT_EQ(live.GetMediaChannelType(), DEVICE_MEDIA_CHANNEL_LIVE);
    EXPECT_EQ(talk.GetMediaChannelType(), DEVICE_MEDIA_CHANNEL_TALK);
    // Voice on a live channel is taken and goes nowhere.
    DeviceCmdStreamSend send;
    EXPECT_EQ(live.ClientSendVoiceToDevice(&send), 0);
}

TEST(ExtgateDeviceReleaser, KeepsAChannelTwentySecondsAndReleasesOnTheFirstLaterPass)
{
    int64_t now = 1000;
    // The clock reads `now` by reference, so the test sets the time at which a channel is queued;
    // the time of a pass is handed to ReleaseDue directly.
    DeviceMediaChannelDelayedReleaser r([&] { return now; });
    DeviceMediaChannelParamters p;
    std::weak_ptr<DeviceMediaChannel> weak;
    {
        auto ch = std::make_shared<DeviceLiveMediaChannel>("n", p, nullptr, nullptr);
        weak = ch;
        r.AddDeviceMediaChannel(ch);
    }
    // The caller's last handle is gone, the releaser keeps the channel.
    EXPECT_FALSE(weak.expired());
    // Queued at 1000, the channel is 19 s old here and 20 s old in the next pass; only at 1021,
    // with 21 s, is it past the limit.
    EXPECT_EQ(r.ReleaseDue(1019), 0u);
    EXPECT_EQ(r.ReleaseDue(1020), 0u);  // exactly t + 20 keeps it
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(r.ReleaseDue(1021), 1u);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(r.Pending(), 0u);
}

TEST(ExtgateDeviceReleaser, StopsAtTheFirstEntryNotYetDue)
{
    int64_t now = 0;
    DeviceMediaChannelDelayedReleaser r([&] { return now; });
    DeviceMediaChannelParamters p;
    r.AddDeviceMediaChannel(std::make_shared<DeviceLiveMediaChannel>("a", p, nullptr, nullptr));
    now = 5;
    r.AddDeviceMediaChannel(std::make_shared<DeviceLiveMediaChannel>("b", p, nullptr, nullptr));
    // At 21 entry "a", queued at 0, is 21 s old and goes, while "b", queued at 5, is only 16 s old
    // and stays. At 26 "b" has reached 21 s as well.
    EXPECT_EQ(r.ReleaseDue(21), 1u);
    EXPECT_EQ(r.Pending(), 1u);
    EXPECT_EQ(r.ReleaseDue(26), 1u);
}

TEST(ExtgateDeviceReleaser, DestructionDropsWhatIsQueued)
{
    std::weak_ptr<DeviceMediaChannel> weak;
    {
        DeviceMediaChannelDelayedReleaser r;
        // Started as in real use, so the destructor is also tried on a running releaser.
        r.Start();
        auto ch = std::make_shared<DeviceLiveMediaChannel>("n", DeviceMediaChannelParamters(), nullptr, nullptr);
        weak = ch;
        // `ch` is destroyed before `r`, in reverse order of declaration, so the releaser holds the
        // last reference and its destructor must drop it without waiting out the 20 s.
        r.AddDeviceMediaChannel(ch);
    }
    EXPECT_TRUE(weak.expired());
}
