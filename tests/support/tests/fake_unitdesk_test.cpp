// The unitdesk stand-in's listening socket: a deep queue (a burst of media
// transports connecting at once is not dropped), on a free port and on a
// port asked for, and it still answers once the queue is deepened.
#include <gtest/gtest.h>

#include <httplib.h>

#include <sstream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/test_env.h"

namespace {

// The queue length of the socket listening on the port, as the kernel
// reports it (ss's Send-Q of a listening socket); -1 when none listens.
long listen_queue(int port)
{
    int status = -1;
    const std::string out =
        qorv::test::run_capture({"ss", "-Hltn", "sport = :" + std::to_string(port)}, &status);
    std::istringstream in(out);
    std::string state;
    long recv_q = -1, send_q = -1;
    if (status != 0 || !(in >> state >> recv_q >> send_q) || state != "LISTEN") return -1;
    return send_q;
}

TEST(FakeUnitdesk, ListensWithADeepQueueAndAnswers)
{
    for (bool fixed_port : {false, true}) {
        qorv::test::FakeUnitdesk desk;
        const int asked = fixed_port ? qorv::test::free_tcp_port() : 0;
        ASSERT_EQ(desk.start(asked), 0);
        if (fixed_port) {
            EXPECT_EQ(desk.port(), asked);
        }
        EXPECT_GE(listen_queue(desk.port()), 1024) << "port " << desk.port();

        httplib::Client c(desk.host(), desk.port());
        auto res = c.Post("/v1/paas/unitdesk/device/send_cmd?device_id=dev1",
                          R"({"method":"play_start","request_id":"r1","param":{}})", "application/json");
        ASSERT_TRUE(res) << "port " << desk.port();
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(desk.count("play_start"), 1);
    }
}

// The video-source route names the device in its body only (bridgeline's
// RTMP source sends no query): a script that answers per device sees it.
TEST(FakeUnitdesk, SourceRequestNamedInTheBodyCarriesItsDevice)
{
    qorv::test::FakeUnitdesk desk;
    ASSERT_EQ(desk.start(), 0);
    std::string seen = "(no request)";
    desk.script("get_url", [&](const qorv::test::UnitdeskRequest &req) {
        seen = req.device_id;
        return qorv::test::UnitdeskAnswer{};
    });
    httplib::Client c(desk.host(), desk.port());
    auto res = c.Post("/v1/paas/unitdesk/video_source/query_one", R"({"device_id":"cam9"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(seen, "cam9");
    EXPECT_EQ(desk.count("get_url"), 1);
}

}  // namespace
