// The device manager with a fake driver: adding, updating and deleting
// devices, the life-cycle schedule on an injected clock, the commands and
// talk audio it routes, the driver table and the event time text.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "device/device_driver.h"
#include "device/device_manager.h"
#include "fake_device.h"
#include "service/gateway_utils.h"

using namespace extgate;
using namespace extgate::test;

namespace {

// The fake ONVIF driver is the one registered under "Onvif" in this
// program; the bare record (no init, no createDevice) under
// "QuanLoXDQIPDirect".
FakeFactory s_onvifFactory("Onvif", &g_fakeOnvifDriver);
FakeFactory s_bareFactory("QuanLoXDQIPDirect", &g_fakeBareDriver);

struct ExtgateDeviceManager : ::testing::Test {
    void SetUp() override
    {
        g_driverInitResult = 0;
        std::lock_guard<std::mutex> l(g_madeMutex);
        g_made.clear();
    }
    void TearDown() override
    {
        std::lock_guard<std::mutex> l(g_madeMutex);
        g_made.clear();
        g_lastEndpoint.reset();
    }
    void start(bool onvif = true, bool xdq = false)
    {
        mgr.setClock([this] { return clock; });
        DeviceManagerSettings s;
        s.enable_onvif = onvif;
        s.enable_quanlo_xdq = xdq;
        s.init_pause_ms = 0;
        s.start_thread = false;
        ASSERT_EQ(mgr.init(s, callbacks, &sink), 0);
    }
    std::shared_ptr<FakeDevice> made(const std::string &id)
    {
        std::lock_guard<std::mutex> l(g_madeMutex);
        auto it = g_made.find(id);
        return it == g_made.end() ? nullptr : it->second;
    }

    uint64_t clock = 1000000;
    FakeSink sink;
    DeviceEventCallbacks callbacks;
    CDeviceManager mgr;
};

}  // namespace

TEST_F(ExtgateDeviceManager, DriversComeFromTheTableByTheirExactName)
{
    EXPECT_EQ(DeviceDriverFactory::GetDeviceDriver("Onvif"), &g_fakeOnvifDriver);
    EXPECT_EQ(DeviceDriverFactory::GetDeviceDriver("onvif"), nullptr);
    EXPECT_EQ(DeviceDriverFactory::GetDeviceDriver(nullptr), nullptr);
    // A second factory under a taken name changes nothing.
    DeviceDriver other = g_fakeOnvifDriver;
    {
        FakeFactory again("Onvif", &other);
        EXPECT_EQ(DeviceDriverFactory::GetDeviceDriver("Onvif"), &g_fakeOnvifDriver);
    }
    // ... and its end does not take the first one's entry away.
    EXPECT_EQ(DeviceDriverFactory::GetDeviceDriver("Onvif"), &g_fakeOnvifDriver);
}

TEST_F(ExtgateDeviceManager, InitStartsTheEnabledDriversAndFailsOnAFailingOne)
{
    g_driverInits = 0;
    start(true, true);  // the bare driver has no init entry: it is skipped
    EXPECT_EQ(g_driverInits, 1);

    CDeviceManager second;
    g_driverInitResult = 3;
    DeviceManagerSettings s;
    s.enable_onvif = true;
    s.start_thread = false;
    EXPECT_EQ(second.init(s, {}, nullptr), -1);
}

TEST_F(ExtgateDeviceManager, AddWithoutDriverAnswers201AndLeavesTheManagerUsable)
{
    start(false, false);
    EXPECT_EQ(mgr.addDevice(makeInfo("d1")), DEVICE_MGR_NO_DRIVER);
    EXPECT_EQ(mgr.addDevice(makeInfo("d1")), DEVICE_MGR_NO_DRIVER);
    EXPECT_EQ(mgr.getDevicesTotal(), 0);
}

TEST_F(ExtgateDeviceManager, DriverWithoutCreateEntryAnswers1)
{
    start(false, true);
    EXPECT_EQ(mgr.addDevice(makeInfo("d1", "QuanLoXDQIPDirect")), DEVICE_MGR_FAILED);
    EXPECT_EQ(mgr.addDevice(makeInfo("d2", "Unknown")), DEVICE_MGR_NO_DRIVER);
}

TEST_F(ExtgateDeviceManager, SameIdTwiceAnswers200AndKeepsTheFirstDescription)
{
    start();
    auto first = makeInfo("d1");
    first->device_ip = "10.0.0.1";
    EXPECT_EQ(mgr.addDevice(first), 0);
    auto second = makeInfo("d1");
    second->device_ip = "10.0.0.2";
    EXPECT_EQ(mgr.addDevice(second), DEVICE_MGR_ALREADY_EXISTS);
    auto dev = mgr.getDeviceByDevID("d1");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->getDeviceInfo()->device_ip, "10.0.0.1");
    // The manager handed the device its driver, media server and callbacks.
    EXPECT_EQ(dev->getDriver(), &g_fakeOnvifDriver);
    EXPECT_EQ(dev->mediaSessionSink(), &sink);
}

TEST_F(ExtgateDeviceManager, UpdateAndDeleteOfUnknownIdsAnswer202)
{
    start();
    EXPECT_EQ(mgr.updateDevice(makeInfo("nope")), DEVICE_MGR_NOT_FOUND);
    EXPECT_EQ(mgr.deleteDeviceByDevID("nope"), DEVICE_MGR_NOT_FOUND);
    EXPECT_FALSE(mgr.getDeviceByDevID("nope"));
    ASSERT_EQ(mgr.addDevice(makeInfo("d1")), 0);
    auto changed = makeInfo("d1");
    changed->username = "other";
    EXPECT_EQ(mgr.updateDevice(changed), 0);
    EXPECT_EQ(mgr.getDeviceByDevID("d1")->getDeviceInfo()->username, "other");
}

TEST_F(ExtgateDeviceManager, FailedInitIsRetriedAfterItsIntervalNotInEveryScan)
{
    start();
    ASSERT_EQ(mgr.addDevice(makeInfo("d1")), 0);
    auto dev = made("d1");
    dev->initResult = 1;
    mgr.checkDevices();
    EXPECT_EQ(dev->inits, 1);
    clock += 59999;
    mgr.checkDevices();
    mgr.checkDevices();
    EXPECT_EQ(dev->inits, 1);
    clock += 1;
    dev->initResult = 0;
    mgr.checkDevices();
    EXPECT_EQ(dev->inits, 2);
    EXPECT_EQ(mgr.getDevicesOnline(), 1);
    mgr.checkDevices();
    EXPECT_EQ(dev->inits, 2);
}

TEST_F(ExtgateDeviceManager, TimerRunsEveryIntervalAfterTheEntryWasMade)
{
    start();
    ASSERT_EQ(mgr.addDevice(makeInfo("d1")), 0);
    auto dev = made("d1");
    dev->timer = true;
    mgr.checkDevices();
    EXPECT_EQ(dev->timers, 0);
    clock += 30000;
    mgr.checkDevices();
    EXPECT_EQ(dev->timers, 1);
    clock += 29999;
    mgr.checkDevices();
    EXPECT_EQ(dev->timers, 1);
    clock += 1;
    mgr.checkDevices();
    EXPECT_EQ(dev->timers, 2);
}

TEST_F(ExtgateDeviceManager, DeletedDeviceIsReleasedAndForgotten)
{
    start();
    ASSERT_EQ(mgr.addDevice(makeInfo("d1")), 0);
    auto dev = made("d1");
    mgr.checkDevices();  // init
    ASSERT_EQ(mgr.deleteDeviceByDevID("d1"), 0);
    EXPECT_EQ(mgr.getDevicesTotal(), 1);  // counted until erased
    dev->releaseResult = 1;
    mgr.checkDevices();
    EXPECT_EQ(dev->releases, 1);
    EXPECT_EQ(mgr.getDevicesTotal(), 1);
    mgr.checkDevices();  // the retry is not due yet
    EXPECT_EQ(dev->releases, 1);
    clock += 60000;
    dev->releaseResult = 0;
    mgr.checkDevices();
    EXPECT_EQ(dev->releases, 2);
    EXPECT_EQ(mgr.getDevicesTotal(), 0);
    std::string reply;
    EXPECT_EQ(mgr.sendCmd("d1", "ptz_move_stop", R"({"param":{"channelid":1}})", reply), 1);
}

// A device deleted while it waits for its login retry is gone for good:
// released in the next scan, never logged in again, a second delete finds
// no device, and a later add makes a new one.
TEST_F(ExtgateDeviceManager, DeleteIsFinalForADeviceWaitingForItsLoginRetry)
{
    start();
    ASSERT_EQ(mgr.addDevice(makeInfo("d1")), 0);
    auto dev = made("d1");
    dev->initResult = 1;
    mgr.checkDevices();
    ASSERT_EQ(dev->inits, 1);
    ASSERT_EQ(mgr.deleteDeviceByDevID("d1"), 0);
    EXPECT_EQ(mgr.deleteDeviceByDevID("d1"), DEVICE_MGR_NOT_FOUND);
    std::string reply;
    EXPECT_EQ(mgr.sendCmd("d1", "ptz_move_stop", R"({"param":{"channelid":1}})", reply), 1);
    EXPECT_EQ(reader_string_to_json(reply)["code"].asInt(), 1008);

    clock += 1000;  // well before its retry would be due
    mgr.checkDevices();
    EXPECT_EQ(dev->releases, 1);
    EXPECT_EQ(dev->inits, 1);
    EXPECT_EQ(mgr.getDevicesTotal(), 0);
    clock += 60000;
    mgr.checkDevices();
    EXPECT_EQ(dev->inits, 1);

    EXPECT_EQ(mgr.addDevice(makeInfo("d1")), 0);
    auto fresh = made("d1");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, dev);
    mgr.checkDevices();
    EXPECT_EQ(fresh->inits, 1);
    EXPECT_EQ(mgr.getDevicesOnline(), 1);
}

// A deleted device's timer no longer runs: neither in the scan that
// releases it nor between failed release attempts.
TEST_F(ExtgateDeviceManager, DeletedDeviceRunsNoTimerJob)
{
    start();
    ASSERT_EQ(mgr.addDevice(makeInfo("d1")), 0);
    auto dev = made("d1");
    dev->timer = true;
    mgr.checkDevices();  // init
    ASSERT_EQ(mgr.deleteDeviceByDevID("d1"), 0);
    dev->releaseResult = 1;
    clock += 30000;  // the timer is due in the scan of the first release
    mgr.checkDevices();
    EXPECT_EQ(dev->releases, 1);
    EXPECT_EQ(dev->timers, 0);
    clock += 30000;  // due again, the release retry is not
    mgr.checkDevices();
    EXPECT_EQ(dev->releases, 1);
    EXPECT_EQ(dev->timers, 0);
    clock += 30000;
    dev->releaseResult = 0;
    mgr.checkDevices();
    EXPECT_EQ(dev->releases, 2);
    EXPECT_EQ(dev->timers, 0);
    EXPECT_EQ(dev->inits, 1);
    EXPECT_EQ(mgr.getDevicesTotal(), 0);
}

TEST_F(ExtgateDeviceManager, DeleteThenAddBeforeReleaseRevivesTheSameObject)
{
    start();
    ASSERT_EQ(mgr.addDevice(makeInfo("d1")), 0);
    auto dev = made("d1");
    mgr.checkDevices();
    ASSERT_EQ(mgr.deleteDeviceByDevID("d1"), 0);
    auto again = makeInfo("d1");
    again->password = "new-pass";
    EXPECT_EQ(mgr.addDevice(again), 0);
    EXPECT_EQ(mgr.getDeviceByDevID("d1"), dev);
    EXPECT_EQ(dev->getDeviceInfo()->password, "new-pass");
    EXPECT_EQ(mgr.getDevicesOnline(), 0);
    clock += 60000;
    mgr.checkDevices();
    EXPECT_EQ(dev->inits, 2);
    EXPECT_EQ(dev->releases, 0);
    EXPECT_EQ(mgr.getDevicesTotal(), 1);
}

// A device added again while its release runs (the HTTP API and the
// drivers' loops add on their own threads) must survive the end of that
// release.
namespace {
struct ReAddingDevice : FakeDevice {
    CDeviceManager *mgr = nullptr;
    DeviceInfoPtr readd;
    int release() override
    {
        int r = FakeDevice::release();
        if (mgr && readd) {
            EXPECT_EQ(mgr->addDevice(readd), 0);
        }
        return r;
    }
};
std::shared_ptr<IDevice> createReAdding(const DeviceInfoPtr &) { return std::make_shared<ReAddingDevice>(); }
}  // namespace

TEST_F(ExtgateDeviceManager, DeviceAddedAgainDuringItsReleaseIsKept)
{
    start();
    // The fake driver makes this one device of the re-adding kind.
    auto info = makeInfo("d1", "Onvif");
    DeviceDriver *onvif = DeviceDriverFactory::GetDeviceDriver("Onvif");
    auto saved = onvif->createDevice;
    onvif->createDevice = createReAdding;
    ASSERT_EQ(mgr.addDevice(info), 0);
    onvif->createDevice = saved;
    auto dev = std::dynamic_pointer_cast<ReAddingDevice>(mgr.getDeviceByDevID("d1"));
    ASSERT_TRUE(dev);
    mgr.checkDevices();
    dev->mgr = &mgr;
    dev->readd = makeInfo("d1", "Onvif");
    ASSERT_EQ(mgr.deleteDeviceByDevID("d1"), 0);
    mgr.checkDevices();
    EXPECT_EQ(dev->releases, 1);
    EXPECT_EQ(mgr.getDevicesTotal(), 1);
    EXPECT_EQ(mgr.getDeviceByDevID("d1"), dev);
    dev->mgr = nullptr;
    clock += 60000;
    mgr.checkDevices();
    EXPECT_EQ(dev->inits, 2);
    EXPECT_EQ(mgr.getDevicesOnline(), 1);
}

TEST_F(ExtgateDeviceManager, CommandsAnswerForUnknownMethodsDevicesAndOfflineDevices)
{
    start();
    std::string reply;
    EXPECT_EQ(mgr.sendCmd("d1", "ptz_move_state_get", "{}", reply), 1);
    Json::Value r = reader_string_to_json(reply);
    EXPECT_EQ(r["code"].asInt(), 1003);
    EXPECT_EQ(r["msg"].asString(), "method: ptz_move_state_get not support");
    EXPECT_EQ(mgr.sendCmd("d1", "set_playback_addr", "{}", reply), 1);

    reply.clear();
    EXPECT_EQ(mgr.sendCmd("nope", "ptz_move_stop", R"({"param":{"channelid":1}})", reply), 1);
    r = reader_string_to_json(reply);
    EXPECT_EQ(r["code"].asInt(), 1008);
    EXPECT_EQ(r["msg"].asString(), "device not exist");

    ASSERT_EQ(mgr.addDevice(makeInfo("d1")), 0);
    reply.clear();
    EXPECT_EQ(mgr.sendCmd("d1", "ptz_move_stop", R"({"param":{"channelid":1}})", reply), 1);
    EXPECT_EQ(reply, R"({"code":205,"msg":" device offline."})");

    mgr.checkDevices();
    reply.clear();
    EXPECT_EQ(mgr.sendCmd("d1", "ptz_move_stop", R"({"param":{"channelid":1}})", reply), 0);
    EXPECT_EQ(reader_string_to_json(reply)["code"].asInt(), 0);
    // A request the handler refuses still gets an answer.
    reply.clear();
    EXPECT_NE(mgr.sendCmd("d1", "ptz_move_stop", R"({"param":{}})", reply), 0);
    EXPECT_EQ(reader_string_to_json(reply)["code"].asInt(), 1000);
}

TEST_F(ExtgateDeviceManager, LiveAndTalkThroughTheCommandPort)
{
    start();
    ASSERT_EQ(mgr.addDevice(makeInfo("d1")), 0);
    mgr.checkDevices();
    DeviceCommandPort &port = mgr;
    std::string reply;
    ASSERT_EQ(port.sendCmd("d1", "set_talk_addr", R"({"param":{"session_id":"t1","channel_index":1}})", reply), 0);
    auto ep = g_lastEndpoint;
    std::string pcm(160, 'q');
    EXPECT_EQ(port.sendTalkAudioFrame("d1", "t1", reinterpret_cast<const uint8_t *>(pcm.data()), 160, 9), 0);
    EXPECT_EQ(ep->voice, pcm);
    EXPECT_EQ(port.sendTalkAudioFrame("nope", "t1", reinterpret_cast<const uint8_t *>(pcm.data()), 160, 9), 1);
    EXPECT_EQ(port.sendTalkAudioFrame("d1", "t1", reinterpret_cast<const uint8_t *>(pcm.data()), 0, 9), 1);
    // The endpoint's pushes reach the media server the manager was given.
    EXPECT_EQ(ep->NotifyEvent(STREAM_EVENT_TALK_READY), 0);
    EXPECT_EQ(sink.count(), 1u);
}

TEST_F(ExtgateDeviceManager, FindDeviceReturnsTheFirstMatchInIdOrder)
{
    start();
    for (const char *id : {"c", "a", "b"}) ASSERT_EQ(mgr.addDevice(makeInfo(id)), 0);
    auto pred = [](void *ctx, const IDevicePtr &d) {
        return d->deviceId() >= *static_cast<std::string *>(ctx);
    };
    std::string from = "b";
    EXPECT_EQ(mgr.findDevice(&from, pred)->deviceId(), "b");
    std::string none = "z";
    EXPECT_FALSE(mgr.findDevice(&none, pred));
    EXPECT_FALSE(mgr.findDevice(&from, nullptr));
    EXPECT_EQ(mgr.findDeviceEx(&from, pred)->devId, "b");
}

TEST_F(ExtgateDeviceManager, AThousandDevicesAddedAtOnceAllComeOnline)
{
    start();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(mgr.addDevice(makeInfo("dev-" + std::to_string(i))), 0);
    mgr.checkDevices();
    EXPECT_EQ(mgr.getDevicesTotal(), 1000);
    EXPECT_EQ(mgr.getDevicesOnline(), 1000);
}

TEST_F(ExtgateDeviceManager, TheManagerThreadInitialisesAddedDevices)
{
    DeviceManagerSettings s;
    s.enable_onvif = true;
    s.init_pause_ms = 0;
    CDeviceManager threaded;
    ASSERT_EQ(threaded.init(s, {}, nullptr), 0);
    ASSERT_EQ(threaded.addDevice(makeInfo("t1")), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (threaded.getDevicesOnline() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(threaded.getDevicesOnline(), 1);
    threaded.stop();
}

// A device whose login, probe or command hangs until the test lets it go
// (a camera that stopped answering), telling the test when it hangs.
namespace {
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    void enter_and_wait()
    {
        std::unique_lock<std::mutex> l(m);
        ++entered;
        cv.notify_all();
        cv.wait(l, [this] { return open; });
    }
    // False when nothing entered within the bound (a failure bound only).
    bool wait_entered(int n = 1)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return entered >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
};
Latch *g_hang = nullptr;
struct HangingDevice : FakeDevice {
    std::atomic<bool> hangTimer{false}, hangCommand{false};
    int onTimer() override
    {
        if (hangTimer && g_hang) g_hang->enter_and_wait();
        return FakeDevice::onTimer();
    }
    int requestPtzMoveStop(DeviceCmdPtzMoveStop *c) override
    {
        if (hangCommand && g_hang) g_hang->enter_and_wait();
        return FakeDevice::requestPtzMoveStop(c);
    }
};
std::shared_ptr<IDevice> createHanging(const DeviceInfoPtr &info)
{
    auto d = std::make_shared<HangingDevice>();
    std::lock_guard<std::mutex> l(g_madeMutex);
    g_made[info->device_id] = d;
    return d;
}

// Answers of sendCmdAsync, in the order they came.
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> order;
    std::vector<std::string> replies;
    DeviceCommandPort::CommandDone done(const std::string &name)
    {
        return [this, name](int r, const std::string &reply) {
            std::lock_guard<std::mutex> l(m);
            order.push_back(name + "=" + std::to_string(r));
            replies.push_back(reply);
            cv.notify_all();
        };
    }
    bool wait_count(size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return order.size() >= n; });
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> l(m);
        return order;
    }
};

// A threaded manager whose ONVIF devices are made hanging.
struct ThreadedManager {
    CDeviceManager mgr;
    DeviceDriver *onvif = DeviceDriverFactory::GetDeviceDriver("Onvif");
    decltype(DeviceDriver::createDevice) saved = onvif->createDevice;
    std::atomic<uint64_t> clock{1000000};
    ThreadedManager()
    {
        onvif->createDevice = createHanging;
        mgr.setClock([this] { return clock.load(); });
        DeviceManagerSettings s;
        s.enable_onvif = true;
        s.init_pause_ms = 0;
        s.work.workers = 4;
        s.work.per_device = 2;
        EXPECT_EQ(mgr.init(s, {}, nullptr), 0);
    }
    ~ThreadedManager()
    {
        mgr.stop();
        onvif->createDevice = saved;
    }
    std::shared_ptr<HangingDevice> add(const std::string &id)
    {
        auto info = makeInfo(id);
        EXPECT_EQ(mgr.addDevice(info), 0);
        std::lock_guard<std::mutex> l(g_madeMutex);
        auto d = std::dynamic_pointer_cast<HangingDevice>(g_made[id]);
        return d;
    }
    // The manager's scans log devices in on their own; their state is
    // looked at until it holds (a failure bound only).
    bool wait_online(int n) { return until([&] { return mgr.getDevicesOnline() >= n; }); }
    static bool until(const std::function<bool()> &cond)
    {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cond() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
        return cond();
    }
};
}  // namespace

// One camera whose probe does not come back holds neither another camera's
// probe nor a new camera's login: they run on other workers.
TEST_F(ExtgateDeviceManager, AHangingProbeHoldsNoOtherDevice)
{
    Latch latch;
    g_hang = &latch;
    {
        ThreadedManager t;
        auto frozen = t.add("a-frozen");
        ASSERT_TRUE(t.wait_online(1));
        frozen->timer = true;
        frozen->hangTimer = true;
        auto other = t.add("b-other");
        other->timer = true;
        ASSERT_TRUE(t.wait_online(2));
        t.clock += 30000;  // both timers due: the frozen one's probe hangs
        ASSERT_TRUE(latch.wait_entered());
        EXPECT_TRUE(ThreadedManager::until([&] { return other->timers == 1; }));
        // A camera added meanwhile logs in too.
        t.add("c-new");
        EXPECT_TRUE(t.wait_online(3));
        EXPECT_EQ(frozen->timers, 0);
        latch.release();
    }
    g_hang = nullptr;
}

// Commands to one camera are answered in the order they came; a camera that
// does not answer holds no other camera's command.
TEST_F(ExtgateDeviceManager, AHangingCommandHoldsNoOtherDevicesCommand)
{
    Latch latch;
    g_hang = &latch;
    Answers answers;
    {
        ThreadedManager t;
        auto frozen = t.add("a-frozen");
        auto other = t.add("b-other");
        ASSERT_TRUE(t.wait_online(2));
        frozen->hangCommand = true;
        const std::string stop = R"({"param":{"channelid":1}})";
        t.mgr.sendCmdAsync("a-frozen", "ptz_move_stop", stop, answers.done("a1"));
        ASSERT_TRUE(latch.wait_entered());
        t.mgr.sendCmdAsync("a-frozen", "ptz_move_stop", stop, answers.done("a2"));
        t.mgr.sendCmdAsync("b-other", "ptz_move_stop", stop, answers.done("b1"));
        ASSERT_TRUE(answers.wait_count(1));
        EXPECT_EQ(answers.snapshot(), (std::vector<std::string>{"b1=0"}));
        // Answered at once, without the device: an unknown method, and a
        // command beyond the frozen device's full queue.
        t.mgr.sendCmdAsync("a-frozen", "no_such_method", stop, answers.done("a-unknown"));
        t.mgr.sendCmdAsync("a-frozen", "ptz_move_stop", stop, answers.done("a3"));
        t.mgr.sendCmdAsync("a-frozen", "ptz_move_stop", stop, answers.done("a4"));
        EXPECT_EQ(answers.snapshot(), (std::vector<std::string>{"b1=0", "a-unknown=1", "a4=1"}));
        EXPECT_EQ(reader_string_to_json(answers.replies.back())["code"].asInt(), 1050);
        latch.release();
        ASSERT_TRUE(answers.wait_count(6));
        EXPECT_EQ(answers.snapshot(),
                  (std::vector<std::string>{"b1=0", "a-unknown=1", "a4=1", "a1=0", "a2=0", "a3=0"}));
    }
    g_hang = nullptr;
}

TEST_F(ExtgateDeviceManager, DriverRecordsReachTheManagerThatStartedThem)
{
    // Not the process-wide manager: the one whose init took the driver.
    start();
    DeviceDriver *drv = DeviceDriverFactory::GetDeviceDriver("Onvif");
    ASSERT_TRUE(drv);
    const DeviceRegistry &reg = drv->devices;
    ASSERT_TRUE(reg.addDevice && reg.findDevice && reg.getDevice && reg.deleteDevice);
    EXPECT_EQ(reg.addDevice(makeInfo("p1")), 0);
    EXPECT_EQ(mgr.getDevicesTotal(), 1);
    EXPECT_EQ(CDeviceManager::instance()->getDevicesTotal(), 0);
    EXPECT_EQ(reg.addDevice(makeInfo("p1")), DEVICE_MGR_ALREADY_EXISTS);
    EXPECT_EQ(reg.addDevice(makeInfo("p3", "Unknown")), DEVICE_MGR_NO_DRIVER);
    EXPECT_EQ(reg.deleteDevice("p2"), DEVICE_MGR_NOT_FOUND);
    std::string id = "p1";
    auto pred = [](void *ctx, const IDevicePtr &d) { return d->deviceId() == *static_cast<std::string *>(ctx); };
    EXPECT_EQ(reg.findDevice(&id, pred), made("p1"));
    EXPECT_FALSE(reg.findDevice(nullptr, pred));
    EXPECT_FALSE(reg.findDevice(&id, nullptr));
    EXPECT_EQ(reg.getDevice("p1"), made("p1"));
    EXPECT_EQ(reg.deleteDevice("p1"), 0);
    EXPECT_EQ(reg.deleteDevice("p1"), DEVICE_MGR_NOT_FOUND);
    // A deleted device whose release has not run yet is still its own.
    EXPECT_EQ(reg.getDevice("p1"), made("p1"));
    mgr.checkDevices();
    EXPECT_FALSE(reg.getDevice("p1"));
    EXPECT_EQ(mgr.getDevicesTotal(), 0);
}

TEST(ExtgateDeviceEventTime, LocalTimeWithTheRealOffset)
{
    struct Case {
        const char *tz;
        time_t t;
        const char *text;
    };
    const Case cases[] = {{"Asia/Shanghai", 0, "1970-01-01T08:00:00+08:00"},
                          {"UTC", 0, "1970-01-01T00:00:00+00:00"},
                          {"America/St_Johns", 1715263387, "2024-05-09T11:33:07-02:30"},
                          {"Asia/Kolkata", 1715263387, "2024-05-09T19:33:07+05:30"}};
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    for (const Case &c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(formatEventTime(c.t), c.text) << c.tz;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
