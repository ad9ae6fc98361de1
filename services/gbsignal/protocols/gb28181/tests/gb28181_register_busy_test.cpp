// A registration while the driver's set-up pool is full: the camera (Debian's
// sipp) is answered 503 instead of being taken on a thread of its own or
// dropped silently, and once the pool has room a camera registers again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <future>

#include "device_manager.h"
#include "gb_loopback_gateway.h"
#include "gb_log_watch.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "log/log.h"
#include "tests/sip_peer.h"
#include "tests/sip_test_util.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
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
    gbtest::LoopbackGateway(sipPort, kGateway);
    gb28181::DriverOptions o;
    o.device_checker = false;
    o.setup_workers = 1;
    o.setup_queue = 1;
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

// Set-ups wait behind registrations: a camera that registers and is gone
// again (unregistered) before its set-up's turn is not set up after its
// logout (no registry settings asked, no queries, no login notice).
TEST(RegisterBusyTest, SetUpOfADeviceGoneBeforeItsTurnIsSkipped)
{
    svc::log::SetLevel(0);
    gbtest::LogWatch log;
    qorv::test::RabbitMqServer mq;
    ASSERT_EQ(mq.start(), 0);
    qorv::test::RedisServer redis("redis-" + qorv::test::random_text(8));
    ASSERT_EQ(redis.start(), 0);
    qorv::test::FakeFleetreg fleet;
    ASSERT_EQ(fleet.start(), 0);
    const std::string password = "pw-" + qorv::test::random_text(8);
    qorv::test::FleetregDevice d;
    d.password = password;
    d.channels = {{1, "34020000001310000001"}};
    fleet.add_device(kCamera, d);
    const std::string secret = qorv::test::random_text(16);

    int sipPort = qorv::test::free_udp_tcp_port();
    gbsignal::config::ServiceConfig &c = gbtest::LoopbackGateway(sipPort, kGateway);
    c.Mq.UserName = mq.user();
    c.Mq.Password = mq.password();
    c.Mq.Host = mq.host();
    c.Mq.Port = mq.port();
    c.RedisGBSIGNAL.Host = redis.host();
    c.RedisGBSIGNAL.Port = redis.port();
    c.RedisGBSIGNAL.Password = redis.password();
    c.FLEETREGAddr = fleet.address();
    c.JWTKeyInterface.SetAll(secret, secret, secret);
    c.JWTKeyInterface.Expire = 60;
    ASSERT_TRUE(gbsignal::client::Start().ok());
    gb28181::DriverOptions o;
    o.device_checker = false;
    o.setup_workers = 1;
    o.setup_queue = 8;
    auto mgr = gb28181::NewDeviceManagerForTest(o);
    ASSERT_TRUE(mgr->Driver()->Init().ok());

    // The only set-up worker is held: the camera's set-up waits its turn.
    std::promise<void> entered, open;
    std::shared_future<void> opened = open.get_future().share();
    ASSERT_TRUE(mgr->TryRunTaskForTest([&] {
        entered.set_value();
        opened.wait();
    }));
    entered.get_future().wait();

    qorv::test::SippOptions so;
    so.remote = "127.0.0.1:" + std::to_string(sipPort);
    so.scenario = kScenarios + "/camera_register_unregister.xml";
    so.service = kGateway;
    so.keys = {{"dev", kCamera}};
    so.auth_user = kCamera;
    so.auth_password = password;
    qorv::test::SippProcess cam(so);
    EXPECT_EQ(cam.wait_exit(60000), 0);
    EXPECT_TRUE(log.wait(std::string("dev:") + kCamera + " register success"));
    EXPECT_TRUE(log.wait(std::string("dev:") + kCamera + " handle unregister"));
    EXPECT_EQ(mgr->DeviceCount(), 0u);
    EXPECT_EQ(mgr->SetUpsPending(), 2u);  // the held task and the camera's

    // Released: the camera's set-up comes up and is skipped; a task queued
    // behind it on the one worker marks its end.
    std::promise<void> after;
    ASSERT_TRUE(mgr->TryRunTaskForTest([&] { after.set_value(); }));
    open.set_value();
    ASSERT_EQ(std::future_status::ready, after.get_future().wait_for(std::chrono::seconds(30)));
    size_t settings = 0;
    for (const auto &r : fleet.requests())
        if (r.path.find("get_device_info") != std::string::npos) ++settings;
    EXPECT_EQ(settings, 0u);
    EXPECT_FALSE(log.any(std::string("dev:") + kCamera + " send login ok"));
    mgr->Stop();
    gbsignal::client::SetMqSender(nullptr);
    gbsignal::client::SetRedisClient(nullptr);
}

// One MESSAGE from a device that never registered; the final answer's
// status (0: none came).
int MessageStatus(int gatewayPort, const std::string &body)
{
    static int n = 0;
    const std::string k = std::to_string(++n);
    sip::testutil::UdpPeer dev;
    dev.SendTo(gatewayPort, sip::testutil::Request("MESSAGE", "z9hG4bK-busy" + k, "busy-" + k + "@x", 1, "b" + k, "", body));
    int status = 0;
    for (std::string a = dev.Recv(20000); !a.empty() && status < 200; a = dev.Recv(20000))
        status = sip::testutil::StatusOf(a);
    return status;
}

// The SIP transport thread takes the answers to our own queries by their
// tags; a MESSAGE of another kind that merely holds those tags is handed on
// to the task pool as any peer's work (it may wait on Redis or MQ there), so
// with that pool's bound reached it is refused, while a real answer is
// still handled on the transport.
TEST(RegisterBusyTest, MessageHoldingAnAnswersTagsIsNotHandledOnTheTransport)
{
    svc::log::SetLevel(0);
    int sipPort = qorv::test::free_udp_tcp_port();
    gbtest::LoopbackGateway(sipPort, kGateway);
    gb28181::DriverOptions o;
    o.device_checker = false;
    o.task_workers = 1;
    auto mgr = gb28181::NewDeviceManagerForTest(o);
    ASSERT_TRUE(mgr->Driver()->Init().ok());
    const std::string disguised =
        "<Notify><CmdType>Keepalive</CmdType><SN>7</SN><Info><Response></Response><CmdType>Catalog</CmdType></Info></Notify>";
    const std::string answer = "<Response><CmdType>Catalog</CmdType><SN>8</SN></Response>";
    // With room, each is handled (the device never registered: 401).
    EXPECT_EQ(MessageStatus(sipPort, disguised), 401);
    EXPECT_EQ(MessageStatus(sipPort, answer), 401);

    // The only task worker held and the peers' bound reached.
    std::promise<void> entered, open;
    std::shared_future<void> opened = open.get_future().share();
    ASSERT_TRUE(mgr->RunPeerTaskForTest([&] {
        entered.set_value();
        opened.wait();
    }));
    entered.get_future().wait();
    size_t queued = 1;
    while (mgr->RunPeerTaskForTest([] {})) ASSERT_LT(++queued, 10000u);
    EXPECT_EQ(MessageStatus(sipPort, disguised), 503);
    EXPECT_EQ(MessageStatus(sipPort, answer), 401);
    open.set_value();
    mgr->Stop();
}

}  // namespace
