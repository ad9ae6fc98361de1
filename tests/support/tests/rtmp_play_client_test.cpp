// The RTMP play client refuses what it cannot play and reports why; its
// playing is exercised against the real playhub by the road tests.
#include <gtest/gtest.h>

#include "tests/support/rtmp_play_client.h"
#include "tests/support/test_env.h"

TEST(RtmpPlayClient, RefusesBadUrlsAndUnreachableServers)
{
    struct Case {
        std::string url;
        std::string error;  // the start of the reported error
    } cases[] = {
        {"http://127.0.0.1:1935/vod/s", "bad url"},
        {"rtmp://127.0.0.1:1935/vod", "bad url"},
        {"rtmp://127.0.0.1:1935/vod/", "bad url"},
        {"rtmp://camera.example:1935/vod/s", "bad url"},
        {"rtmp://127.0.0.1:" + std::to_string(qorv::test::free_tcp_port()) + "/vod/s?token=t", "connect:"},
    };
    for (const Case &c : cases) {
        qorv::test::RtmpPlayClient p;
        EXPECT_FALSE(p.open(c.url, 2000)) << c.url;
        EXPECT_EQ(p.error().rfind(c.error, 0), 0u) << c.url << ": " << p.error();
        EXPECT_TRUE(p.closed());
        // Nothing to pause or seek before a stream exists.
        EXPECT_FALSE(p.pause(true));
        EXPECT_FALSE(p.seek(1000));
    }
}
