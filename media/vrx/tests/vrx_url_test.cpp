// RTMP URLs into host, port, application, stream and tcUrl.
#include <gtest/gtest.h>

#include "vrx_player_stream.h"

namespace {

TEST(VrxUrl, Table)
{
    // A row that must fail gives only url and ok; aggregate initialization sets its other members
    // to null or 0, so they must not be compared.
    struct Case {
        const char *url;
        bool ok;
        // Without the brackets of an IPv6 address, which tc_url keeps.
        const char *host;
        int port;
        const char *app;
        const char *stream;
        // Carries a port only where the URL writes one; the default 1935 is not added.
        const char *tc_url;
    } cases[] = {
        {"rtmp://10.0.0.1/live/cam1", true, "10.0.0.1", 1935, "live", "cam1", "rtmp://10.0.0.1/live"},
        {"rtmp://cam.example:1936/live/cam1?token=abc", true, "cam.example", 1936, "live", "cam1?token=abc",
         "rtmp://cam.example:1936/live"},
        {"rtmp://h/app/a/b", true, "h", 1935, "app", "a/b", "rtmp://h/app"},
        {"rtmp://[::1]:1940/live/s", true, "::1", 1940, "live", "s", "rtmp://[::1]:1940/live"},
        {"rtmp://[::1]/live/s", true, "::1", 1935, "live", "s", "rtmp://[::1]/live"},
        {"rtmp://[::1/live/s", false},
        {"rtmp://h/app/", false},
        {"rtmp://h/app", false},
        {"rtmp://h", false},
        {"rtmp:///app/s", false},
        {"rtmp://h:0/app/s", false},
        {"rtmp://h:65536/app/s", false},
        {"rtmp://h:x1/app/s", false},
        {"rtmp://h:/app/s", false},
        {"http://h/app/s", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        vrx::RtmpUrl u;
        // ASSERT_EQ leaves the test at the first wrong verdict, so a row whose URL is refused
        // unexpectedly never reaches the field checks with an unfilled u.
        ASSERT_EQ(vrx::parse_rtmp_url(c.url, &u), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.app, c.app);
        EXPECT_EQ(u.stream, c.stream);
        EXPECT_EQ(u.tc_url, c.tc_url);
    }
}

}  // namespace
