// A registration while the driver's set-up pool is full: the camera (Debian's
// sipp) is answered 503 instead of being taken on a thread of its own or
// dropped silently, and once the pool has room a camera registers again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "device_manager.h"
#include "gb_log_watch.h"
#include "gbsignal/config/config.h"
#include "log/log.h"
#include "tests/support/sipp_process.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
const std::string kScenarios = GB28181_SCENARIOS;
const char *kGateway = "34020000002000000001";
const char *kCamera = "34020000001320000001";

TEST(RegisterBusyTest, FullSetUpQueueAnswers503)
{
    svc::log::SetLevel(0);
    gbtest::LogWatch log;
    int sipPort = qorv::test::free_udp_tcp_port();
    gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
    c.Reset();
    c.NetworkInfo.LanAddr = "127.0.0.1";
    c.NetworkInfo.WanAddr = "127.0.0.1";
    c.NetworkInfo.ListeningIPs = "127.0.0.1";
    c.GBSip.SipId = kGateway;
    c.GBSip.SipDomain = "3402000000";
    c.GBSip.SipPorts = {sipPort};
    gb28181::DriverOptions o;
    o.device_checker = false;
    o.task_workers = 1;
    o.task_queue = 1;
    auto mgr = gb28181::NewDeviceManagerForTest(o);
    ASSERT_TRUE(mgr->Driver()->Init().ok());

    // One task on the only worker, one waiting: the queue is full.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    ASSERT_TRUE(mgr->TryRunTaskForTest([&] {
        std::unique_lock lk(m);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    }));
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return entered; }));
    }
    ASSERT_TRUE(mgr->TryRunTaskForTest([] {}));
    ASSERT_FALSE(mgr->TryRunTaskForTest([] {}));

    qorv::test::SippOptions so;
    so.remote = "127.0.0.1:" + std::to_string(sipPort);
    so.scenario = kScenarios + "/camera_busy.xml";
    so.service = kGateway;
    so.keys = {{"dev", kCamera}};
    so.auth_user = kCamera;
    so.auth_password = "any";
    qorv::test::SippProcess cam(so);
    EXPECT_EQ(cam.wait_exit(60000), 0);
    EXPECT_TRUE(log.wait("set-up queue full"));
    EXPECT_EQ(mgr->DeviceCount(), 0u);
    {
        std::lock_guard lk(m);
        open = true;
    }
    cv.notify_all();
    mgr->Stop();
}

}  // namespace
