// The media session manager's life: a second start changes nothing, the
// drivers' and the API's threads may keep calling while the server stops
// (they are refused afterwards, nothing is used after it went), and a
// server that cannot listen fails its start.  Media JWTs only ("apollo"):
// no Redis.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ext_test_devices.h"
#include "ext_feed.h"
#include "ext_media_server.h"
#include "media_session_manager.h"
#include "tests/support/test_env.h"

namespace {

extmedia::ExtMediaSettings apollo_settings(uint16_t port = 0)
{
    extmedia::ExtMediaSettings s;
    s.listen_addr = "127.0.0.1";
    s.listen_port = port;
    s.configuration_center = "apollo";
    return s;
}

TEST(ExtMediaLifecycle, SecondStartKeepsTheServer)
{
    exttest::FakeDevices devices;
    extmedia::MediaSessionManager m(&devices);
    ASSERT_EQ(m.start(apollo_settings()), 0);
    const uint16_t port = m.tolm_port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(m.start(apollo_settings()), 0);
    EXPECT_EQ(m.tolm_port(), port);
    m.stop();
    EXPECT_FALSE(m.running());
    EXPECT_EQ(m.tolm_port(), 0);
}

TEST(ExtMediaLifecycle, CallersDuringAndAfterStop)
{
    exttest::FakeDevices devices;
    extmedia::MediaSessionManager m(&devices);
    ASSERT_EQ(m.start(apollo_settings()), 0);
    // A session the drivers feed (as a started stream enters it, with the
    // feed of its worker), and that feed as a driver's channel opens it.
    auto feed = std::make_shared<extmedia::ExtFeed>(m.server()->ext_worker_of("LIFECAM_1"), transport_next_feed_id(),
                                                    false, 1, "LIFECAM_1_00");
    ASSERT_EQ(m.add_media_session("life-1", "LIFECAM_1_00", feed), 0);
    std::shared_ptr<extgate::MediaStreamFeed> opened = m.OpenFeed("live", "life-1");
    ASSERT_EQ(opened.get(), feed.get());
    std::atomic<bool> done{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> drivers;
    const std::vector<uint8_t> frame(4000, 0x11);
    for (int t = 0; t < 4; t++) {
        drivers.emplace_back([&] {
            extgate::TOLMMediaMetaData md;
            while (!done) {
                m.SendMetaData("live", "life-1", md, 0);
                m.SendMediaData("live", "life-1", extgate::MEDIA_DATA_ES_FRAME, 2, frame.data(), (int32_t)frame.size(),
                                0, nullptr);
                m.MediaTransFormEvent("live", "life-1", extgate::STREAM_EVENT_DEVICE_ONLINE);
                opened->Frame(extgate::MEDIA_DATA_ES_FRAME, 1, frame.data(), (int32_t)frame.size(), 0, nullptr);
                m.GetAllSendBytes();
                extgate::PlayUrlGrant g;
                m.AddUrlToken("{\"device_id\":\"LIFECAM\"}", "secret", "live", g);
                calls++;
            }
        });
    }
    while (calls < 200) std::this_thread::yield();
    m.stop();
    long at_stop = calls.load();
    while (calls < at_stop + 200) std::this_thread::yield();
    done = true;
    for (auto &t : drivers) t.join();
    uint8_t b[4] = {0, 0, 0, 1};
    EXPECT_EQ(m.SendMediaData("live", "life-1", extgate::MEDIA_DATA_ES_FRAME, 1, b, 4, 0, nullptr), -1);
    EXPECT_EQ(opened->Frame(extgate::MEDIA_DATA_ES_FRAME, 1, b, 4, 0, nullptr), -1);
    extgate::PlayUrlGrant g;
    EXPECT_FALSE(m.AddUrlToken("{}", "secret", "live", g));
    EXPECT_EQ(g.refusal, "the media server is not running");
}

TEST(ExtMediaLifecycle, StartFailsWhenThePortIsTaken)
{
    exttest::FakeDevices devices;
    extmedia::MediaSessionManager a(&devices);
    ASSERT_EQ(a.start(apollo_settings()), 0);
    extmedia::MediaSessionManager b(&devices);
    EXPECT_EQ(b.start(apollo_settings(a.tolm_port())), -1);
    EXPECT_FALSE(b.running());
    // Without a device layer nothing starts.
    extmedia::MediaSessionManager c(nullptr);
    EXPECT_EQ(c.start(apollo_settings()), -1);
}

}  // namespace
