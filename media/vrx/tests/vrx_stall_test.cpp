// A server that takes the connection and then says nothing: the player ends
// on its own data time-out (short here, injected) with a connect-failed
// event naming it, and is closed cleanly afterwards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "vrx_player_stream.h"

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
int g_event = 0;
std::string g_text;

void on_event(void *, void *, int type, const char *text)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_event = type;
    g_text = text ? text : "";
    g_changed.notify_all();
}

TEST(VrxStall, SilentServerEndsOnTheDataTimeout)
{
    // Listening, never accepting: the kernel completes the connect, no byte
    // ever comes back.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &len);

    vrx::g_event_callback.store(&on_event);
    vrx::RtmpUrl url;
    ASSERT_TRUE(vrx::parse_rtmp_url("rtmp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live/s", &url));
    vrx::PlayerTimeouts t;
    t.data_ms = 300;
    auto stream = std::make_shared<vrx::PlayerStream>(url, nullptr, t);
    ASSERT_TRUE(stream->start());
    EXPECT_EQ(stream->write_frame(VRX_DATATYPE_CUSTOM, nullptr, 4), 0);  // still connecting
    {
        std::unique_lock<std::mutex> l(g_lock);
        ASSERT_TRUE(g_changed.wait_for(l, std::chrono::seconds(30), [] { return g_event != 0; }));
        EXPECT_EQ(g_event, VRX_EVENTTYPE_CONNECTFAILED);
        EXPECT_EQ(g_text, "data timeout");
    }
    EXPECT_EQ(stream->write_frame(VRX_DATATYPE_CUSTOM, nullptr, 4), -1);
    stream->stop();
    stream.reset();
    close(fd);
}

}  // namespace
