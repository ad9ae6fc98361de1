// The Xdq driver in the device manager against the test SDK: login and
// the login notice, a refused password, alarms mapped to their names,
// device-state events, logout on removal and re-login on the timer,
// callbacks that arrive after the logout, live frames of the channel
// asked (real H.264 and AAC, audio on its own clock), talk both ways,
// PTZ and presets, hardware information and reboot, and the driver's
// refusal to start without the SDK.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_manager.h"
#include "tests/support/fake_qlpusdk/fake_qlpusdk.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "xdq_device.h"
#include "xdq_driver.h"

using namespace extgate;
using namespace std::chrono_literals;

namespace {

// An address from a range reserved for documentation, so it belongs to no real host.
const char *kIp = "192.0.2.20";
const int kPort = 8000;
const char *kDev = "xdq-0001";

// What the media server would receive.
struct Item {
    // The kind decides which fields count: META fills `meta`, FRAME fills `frameType`, `size` and
    // `ts`, EVENT fills `event`, and the rest keep their defaults. The sink builds items as
    // Item{kind, mode, session}, so these three members must stay first and in this order.
    enum Kind { META, FRAME, EVENT } kind;
    std::string mode;
    std::string session;
    int32_t frameType = 0;
    int32_t size = 0;
    uint64_t ts = 0;
    TOLMMediaMetaData meta;
    int32_t event = 0;
};

// Turns each call of the media sink into an Item in one list, in order of arrival. The mutex is
// needed because frames are pushed while the test thread reads or waits. Nothing empties the list,
// so a case that opens several streams gives each its own session name.
class RecordingSink : public KeyedMediaSessionSink {
public:
    int SendMetaData(const std::string &mode, const std::string &session, const TOLMMediaMetaData &m, int) override
    {
        Item i{Item::META, mode, session};
        i.meta = m;
        return push(i);
    }
    int SendMediaData(const std::string &mode, const std::string &session, int32_t, int32_t frame_type,
                      const uint8_t *, int32_t size, uint64_t ts, const FrameTime *) override
    {
        Item i{Item::FRAME, mode, session};
        i.frameType = frame_type;
        i.size = size;
        i.ts = ts;
        return push(i);
    }
    int MediaTransFormEvent(const std::string &mode, const std::string &session, int32_t event) override
    {
        Item i{Item::EVENT, mode, session};
        i.event = event;
        return push(i);
    }
    uint64_t GetAllSendBytes() override { return 0; }

    int push(const Item &i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(i);
        // Wakes waitFor() after each item, which then tests its predicate on the whole list again.
        m_cv.notify_all();
        return 0;
    }
    // Returns a copy, so a case can loop over it without the lock while more frames arrive.
    std::vector<Item> items()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }
    // Waits until `pred` holds for the items (10 s at most).
    bool waitFor(const std::function<bool(const std::vector<Item> &)> &pred)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate runs with m_mutex held. It must use the vector it is given: a call to
        // items() from inside it would lock the same mutex twice and hang.
        return m_cv.wait_for(lock, 10s, [&] { return pred(m_items); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Item> m_items;
};

// A negative `frameType` matches every type. Counts of META or EVENT items leave it at -1, since
// their frameType stays 0 and says nothing.
size_t count(const std::vector<Item> &items, Item::Kind kind, const std::string &session, int frameType = -1)
{
    size_t n = 0;
    for (const auto &i : items)
        if (i.kind == kind && i.session == session && (frameType < 0 || i.frameType == frameType)) ++n;
    return n;
}

// What the manager's callbacks reported, in order of arrival. `mutex` guards all members,
// `onLogin` included, because the callbacks may run on threads of the SDK side while the case
// reads.
struct Events {
    std::mutex mutex;
    std::vector<Json::Value> online, offline, alarm;
    std::vector<std::string> onlineProtocols;
    // Run by the login notice's callback, on the notifying thread, after
    // the notice is recorded (a case's own reader of the notice).
    std::function<void(const EventDeviceOnline &)> onLogin;
};

// Neither this nor the sink below is emptied by SetUp(), while the cases compare absolute counts
// (one login notice in the first case, two in the wrong-password case). Those counts hold in a
// process where no other case has run before.
Events g_events;
RecordingSink g_sink;
std::mutex g_authMutex;
// Stands in for the registry: device id to user and password. Cases change an entry through
// setAuth() to make the next login attempt fail or succeed.
std::map<std::string, std::pair<std::string, std::string>> g_auth;

// Gives each case a driver running on the test SDK, with one two-channel camera known to that SDK
// but not yet added to the manager. Cases call addCamera() to log it in, send commands through
// cmd(), and read the outcome from fake_qlpu (what reached the camera), g_events (notices) and
// g_sink (media).
class XdqDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before any other use of the test SDK, so that counters, cameras and planned
        // failures start fresh.
        fake_qlpu::reset();
        fake_qlpu::Camera cam;
        cam.ip = kIp;
        cam.port = kPort;
        cam.user = "admin";
        cam.password = "cam-pass-1";
        cam.name = "gate-cam";
        cam.channels = 2;
        // Type 8 is G.711 A-law in the SDK's numbering. TalkBothWays depends on it: the
        // description must show audio codec 1, and each voice frame fed to the camera must carry
        // mode 8.
        cam.audio_encode_mode = 8;
        cam.audio_rate_code = 2;  // 16 kHz talk
        fake_qlpu::add_camera(cam);
        setAuth(kDev, "admin", "cam-pass-1");

        const auto &video = qorv::test::h264_frames();
        const auto &audio = qorv::test::aac_frames();
        // Without media files the live cases would only run into their 10 s waits; this fails at
        // once instead.
        ASSERT_FALSE(video.empty());
        ASSERT_FALSE(audio.empty());
        // Video and audio are merged into one sequence, so a single play delivers both and the
        // live case can check that each keeps its own timestamps.
        fake_qlpu::set_media(fake_qlpu::frames_of(qorv::test::interleave(video, audio)), 4000);

        dir = std::make_unique<qorv::test::TempDir>("extgate-xdq");
        xdq::XdqDriverOptions o;
        o.sdk_library = FAKE_QLPUSDK_PATH;
        o.listen_ip = "127.0.0.1";
        o.listen_port = 18080;
        o.ca_path = "/etc/xdq/ca.pem";
        o.key_passphrase = "pp";
        // The gateway's level 3 must reach the SDK as level 1; the first case checks that mapping.
        o.log_level = 3;
        o.log_path = dir->path();
        o.talk_wan_addr = "198.51.100.7";
        o.stream_dump = true;
        o.stream_dump_dir = dir->path();
        o.get_auth_info = [](const std::string &id, std::string &user, std::string &password) {
            std::lock_guard<std::mutex> lock(g_authMutex);
            auto it = g_auth.find(id);
            // An unknown id and an empty password get the same answer, 1, and leave the output
            // strings untouched. RegistryWithoutPasswordContactsNoCamera relies on the driver
            // giving up here before it calls the SDK.
            if (it == g_auth.end() || it->second.second.empty()) return 1;
            user = it->second.first;
            password = it->second.second;
            return 0;
        };
        // Must come before the manager's init() below, which starts the driver with the options
        // set here. It is the hook through which derived fixtures change them.
        configure(o);
        DeviceManagerSettings s;
        s.enable_quanlo_xdq = true;
        // No manager thread: the cases call checkDevices() and onTimer() themselves, so each
        // login, removal and retry happens at a known point and can be checked right after the
        // call.
        s.start_thread = false;
        s.init_pause_ms = 0;
        DeviceEventCallbacks cb;
        cb.online = [](const EventDeviceOnline &e) {
            // The reader is copied under the lock but called after it is released. It sends a
            // command, and a notice raised by that command would need g_events.mutex again on the
            // same thread.
            std::function<void(const EventDeviceOnline &)> reader;
            {
                std::lock_guard<std::mutex> lock(g_events.mutex);
                g_events.online.push_back(*e.body);
                g_events.onlineProtocols.push_back(e.access_protocol);
                reader = g_events.onLogin;
            }
            if (reader) reader(e);
            return 0;
        };
        cb.offline = [](const EventDeviceOffline &e) {
            std::lock_guard<std::mutex> lock(g_events.mutex);
            g_events.offline.push_back(*e.body);
            return 0;
        };
        cb.alarm = [](const EventDeviceAlarm &e) {
            std::lock_guard<std::mutex> lock(g_events.mutex);
            g_events.alarm.push_back(*e.body);
            return 0;
        };
        ASSERT_EQ(CDeviceManager::instance()->init(s, cb, &g_sink), 0);
    }

    // An override receives the options SetUp() has filled, may change them, and must itself hand
    // them to configureXdqDriver(); SetUp() does not do so again.
    virtual void configure(xdq::XdqDriverOptions &o) { xdq::configureXdqDriver(o); }

    static void setAuth(const std::string &id, const std::string &user, const std::string &password)
    {
        std::lock_guard<std::mutex> lock(g_authMutex);
        g_auth[id] = {user, password};
    }

    // Adds the camera and runs the manager's first pass (its init).
    std::shared_ptr<CQuanloXdqDevice> addCamera(const std::string &id = kDev)
    {
        auto info = std::make_shared<DeviceInfo>();
        info->access_protocol = xdq::kAccessProtocol;
        info->device_id = id;
        info->device_ip = kIp;
        info->device_port = kPort;
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(CDeviceManager::instance()->addDevice(info), 0);
        // The login runs inside this call, so its notice is already recorded when addCamera()
        // returns.
        CDeviceManager::instance()->checkDevices();
        // Null when the manager has no such device or holds one of another class, hence the
        // ASSERT_TRUE(dev) that follows in the cases. The result does not tell whether the login
        // worked; isOnline() does.
        return std::dynamic_pointer_cast<CQuanloXdqDevice>(CDeviceManager::instance()->getDeviceByDevID(id));
    }

    static size_t onlineCount()
    {
        std::lock_guard<std::mutex> lock(g_events.mutex);
        return g_events.online.size();
    }
    static size_t offlineCount()
    {
        std::lock_guard<std::mutex> lock(g_events.mutex);
        return g_events.offline.size();
    }
    static std::vector<Json::Value> alarms()
    {
        std::lock_guard<std::mutex> lock(g_events.mutex);
        return g_events.alarm;
    }

    // Sends one JSON command to kDev the way a client's request travels through the manager. It is
    // static so that the login reader, a lambda that captures no fixture, can call it too.
    static int cmd(const std::string &method, const Json::Value &param, std::string *replyOut = nullptr)
    {
        Json::Value req(Json::objectValue);
        req["method"] = method;
        req["request_id"] = "r-1";
        req["param"] = param;
        std::string reply;
        int r = CDeviceManager::instance()->sendCmd(kDev, method, Json::FastWriter().write(req), reply);
        // Copied on failure as well, so that a failing assertion can print the reply and cases can
        // check the error text.
        if (replyOut) *replyOut = reply;
        return r;
    }

    // `channel` counts from 0, while the SDK numbers channels otherwise: index 0 must reach it as
    // 101 and index 1 as 201. `stream` is 0 for main and 1 for sub.
    static Json::Value liveParam(const std::string &session, int channel, int stream)
    {
        Json::Value p(Json::objectValue);
        p["session_id"] = session;
        p["channel_index"] = channel;
        p["stream_id"] = stream;
        return p;
    }

    // Receives the SDK log and the stream dumps; the dump cases build their file names from its
    // path.
    std::unique_ptr<qorv::test::TempDir> dir;
};

// SetUp() gives the camera two channels, yet the notice must announce one, with index 0 and the
// device name plus "_0" as its name. The second channel can still be asked for by index, as the
// live case does.
TEST_F(XdqDevice, LoginReportsTheCameraWithOneChannel)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    EXPECT_TRUE(dev->isOnline());
    EXPECT_GT(dev->loginId(), 0);
    ASSERT_EQ(onlineCount(), 1u);
    Json::Value msg;
    {
        // The message is copied out under the lock, and the checks below work on the copy.
        std::lock_guard<std::mutex> lock(g_events.mutex);
        msg = g_events.online[0];
        EXPECT_EQ(g_events.onlineProtocols[0], "QuanLoXDQIPDirect");
    }
    EXPECT_EQ(msg["method"].asString(), "login");
    // 1000 marks a successful login; a refused password gives 1001.
    EXPECT_EQ(msg["code"].asInt(), 1000);
    const Json::Value &p = msg["param"];
    EXPECT_EQ(p["device_name"].asString(), "gate-cam");
    EXPECT_EQ(p["stream_cnt"].asUInt(), 1u);
    EXPECT_EQ(p["channel_cnt"].asUInt(), 1u);
    // The port travels as text in the notice although the device record holds a number.
    EXPECT_EQ(p["port"].asString(), "8000");
    ASSERT_EQ(p["video_channel"].size(), 1u);
    EXPECT_EQ(p["video_channel"][0]["channel_id"].asInt(), 0);
    EXPECT_EQ(p["video_channel"][0]["channel_name"].asString(), "gate-cam_0");
    // The SDK was started once with the listener and certificates given.
    auto calls = fake_qlpu::calls();
    EXPECT_EQ(calls.init_ex, 1);
    EXPECT_EQ(calls.listen_ip, "127.0.0.1");
    EXPECT_EQ(calls.listen_port, 18080);
    EXPECT_STREQ(calls.cert.ca_path, "/etc/xdq/ca.pem");
    // Options hold level 3, the SDK gets 1.
    EXPECT_EQ(calls.log_level, 1);  // gateway WARN
    EXPECT_EQ(calls.log_path, dir->path());
    EXPECT_EQ(fake_qlpu::logins().size(), 1u);
}

// Whoever reads the login notice (or the Redis state written with it) may
// send a command at once: the camera takes it although the manager's init
// of the device has not returned yet.
TEST_F(XdqDevice, CommandSentOnTheLoginNoticeIsAnswered)
{
    // Filled by the reader during addCamera() and read here without a lock, which relies on the
    // notice being delivered before addCamera() returns.
    std::vector<std::pair<int, std::string>> answers;
    {
        std::lock_guard<std::mutex> lock(g_events.mutex);
        g_events.onLogin = [&answers](const EventDeviceOnline &e) {
            // A refused login raises the same callback with another code, and only a success
            // promises that commands are taken.
            if ((*e.body)["code"].asInt() != 1000) return;
            Json::Value p(Json::objectValue);
            p["device_id"] = e.device_id;
            std::string reply;
            int r = cmd("dev_get_hwinfo", p, &reply);
            answers.emplace_back(r, reply);
        };
    }
    auto dev = addCamera();
    {
        std::lock_guard<std::mutex> lock(g_events.mutex);
        // The reader refers to the local `answers`, so it has to be removed before this case ends.
        g_events.onLogin = nullptr;
    }
    ASSERT_TRUE(dev);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, 0) << answers[0].second;
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(answers[0].second, v)) << answers[0].second;
    EXPECT_EQ(v["code"].asInt(), 0) << answers[0].second;
    // The serial number answered is the gateway's own device id, not the identity string the
    // camera reports.
    EXPECT_EQ(v["result"]["sn"].asString(), kDev) << answers[0].second;
}

TEST_F(XdqDevice, WrongPasswordIsReportedAtEveryAttempt)
{
    // Replaces the entry SetUp() made, while the camera keeps its real password.
    setAuth(kDev, "admin", "not-it");
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    EXPECT_FALSE(dev->isOnline());
    // A second attempt by hand. With the one inside addCamera() it makes the two notices expected
    // below: a refused password is told each time, not just the first.
    EXPECT_NE(dev->init(), 0);
    ASSERT_EQ(onlineCount(), 2u);
    {
        std::lock_guard<std::mutex> lock(g_events.mutex);
        for (const auto &m : g_events.online) {
            EXPECT_EQ(m["code"].asInt(), 1001);
            EXPECT_EQ(m["msg"].asString(), "用户名密码错误");
        }
    }
    EXPECT_TRUE(fake_qlpu::logins().empty());
    // A refused login's notice does not make the camera take commands.
    {
        Json::Value p(Json::objectValue);
        p["device_id"] = kDev;
        std::string reply;
        // The manager answers for a device that is present but not logged in: return value 1 and
        // exactly this text, in which the blank after the opening quote of the message counts.
        EXPECT_EQ(cmd("dev_get_hwinfo", p, &reply), 1);
        EXPECT_EQ(reply, R"({"code":205,"msg":" device offline."})");
    }
    // The right password on the next timer tick logs it in.
    setAuth(kDev, "admin", "cam-pass-1");
    // The new password works without adding the device again, so the driver has to ask the
    // registry at each attempt and not keep what it read first.
    EXPECT_EQ(dev->onTimer(), 0);
    EXPECT_TRUE(dev->isOnline());
}

// With an empty password the credentials callback answers 1, so the driver must stop before the
// SDK's login: zero login calls, and no notice, since no camera refused anything.
TEST_F(XdqDevice, RegistryWithoutPasswordContactsNoCamera)
{
    setAuth(kDev, "admin", "");
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    EXPECT_FALSE(dev->isOnline());
    EXPECT_EQ(fake_qlpu::calls().logins, 0);
    EXPECT_EQ(onlineCount(), 0u);
}

TEST_F(XdqDevice, OtherLoginErrorsSendNoNotice)
{
    // Built by hand because addCamera() always uses the address where the test SDK has a camera.
    auto info = std::make_shared<DeviceInfo>();
    info->access_protocol = xdq::kAccessProtocol;
    info->device_id = kDev;
    info->device_ip = "192.0.2.99";  // no camera there
    info->device_port = kPort;
    ASSERT_EQ(CDeviceManager::instance()->addDevice(info), 0);
    CDeviceManager::instance()->checkDevices();
    // The count covers attempts and not successes: one login was tried and failed. Only a wrong
    // user or password is worth a notice; an unreachable camera stays silent.
    EXPECT_EQ(fake_qlpu::calls().logins, 1);
    EXPECT_EQ(onlineCount(), 0u);
}

// Alarm numbers become names: 4 gives motion_detection and 404 gives retrograde_detect. Number 5
// has no name and is dropped, so three alarms make two reports, and the second report is the third
// alarm.
TEST_F(XdqDevice, AlarmsAreReportedByTheirNames)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    ASSERT_TRUE(fake_qlpu::fire_alarm(dev->loginId(), 4));
    ASSERT_TRUE(fake_qlpu::fire_alarm(dev->loginId(), 5));  // no name: not reported
    ASSERT_TRUE(fake_qlpu::fire_alarm(dev->loginId(), 404));
    // Read without waiting: the report has to be made on the thread that fired the alarm, before
    // fire_alarm() returns.
    auto a = alarms();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]["method"].asString(), "alarm_report");
    EXPECT_EQ(a[0]["param"]["alarm_type"].asString(), "motion_detection");
    EXPECT_EQ(a[0]["param"]["device_type"].asString(), "ipc");
    EXPECT_EQ(a[0]["param"]["alarm_status"].asString(), "pulse");
    // rfind(prefix, 0) == 0 is a "starts with" test. The rest of the id differs from one alarm to
    // the next, so only device, channel index and alarm name are compared.
    EXPECT_EQ(a[0]["param"]["alarm_uuid"].asString().rfind(std::string(kDev) + "_0_motion_detection_", 0), 0u);
    EXPECT_FALSE(a[0]["param"]["support_snap_image"].asBool());
    EXPECT_EQ(a[1]["param"]["alarm_type"].asString(), "retrograde_detect");
}

TEST_F(XdqDevice, DeviceGoneEventLogsOutAndTheTimerLogsBackIn)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    // Kept because loginId() falls to 0 at the logout, and the stray events below need the old
    // number.
    const int32_t first = dev->loginId();
    ASSERT_TRUE(fake_qlpu::fire_event(6, static_cast<uint64_t>(first), 101));
    EXPECT_EQ(dev->loginId(), 0);
    EXPECT_FALSE(dev->isOnline());
    EXPECT_EQ(offlineCount(), 1u);
    EXPECT_TRUE(fake_qlpu::logins().empty());
    // Other events and events of unknown logins change nothing.
    ASSERT_TRUE(fake_qlpu::fire_event(2, static_cast<uint64_t>(first), 101));
    ASSERT_TRUE(fake_qlpu::fire_event(6, 999999, 101));
    ASSERT_TRUE(fake_qlpu::fire_event(0, static_cast<uint64_t>(first), 101));
    EXPECT_EQ(offlineCount(), 1u);
    EXPECT_EQ(dev->onTimer(), 0);
    EXPECT_TRUE(dev->isOnline());
    // The new login has a higher number than the old one, so a late event that carries the old
    // number cannot be taken for the new session.
    EXPECT_GT(dev->loginId(), first);
    EXPECT_EQ(onlineCount(), 2u);
    EXPECT_EQ(fake_qlpu::logins().size(), 1u);
}

TEST_F(XdqDevice, CallbacksAfterLogoutAreHarmless)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    // Must be read before the removal; the late callbacks are fired with this number.
    const int32_t old = dev->loginId();
    ASSERT_EQ(CDeviceManager::instance()->deleteDeviceByDevID(kDev), 0);
    // The removal is carried out by this pass of the manager; the logout and the offline notice
    // are checked after it.
    CDeviceManager::instance()->checkDevices();
    EXPECT_EQ(fake_qlpu::calls().logouts, 1);
    EXPECT_EQ(offlineCount(), 1u);
    // Gives up the case's own reference. While it was held, the object would live on and the late
    // callbacks below would prove nothing.
    dev.reset();
    // The device object may be gone; the SDK still calls with what it had.
    EXPECT_TRUE(fake_qlpu::fire_stale_alarm(old, 4));
    EXPECT_TRUE(fake_qlpu::fire_event(6, static_cast<uint64_t>(old), 101));
    EXPECT_TRUE(alarms().empty());
    EXPECT_EQ(offlineCount(), 1u);
}

// Two threads end the same login at once: the SDK's event and the manager's own call. Whichever
// comes first must take the login number, so that the other finds nothing left to do. Either order
// has to give one offline notice and one SDK logout.
TEST_F(XdqDevice, RacingLogoutsReportOfflineOnce)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    const int32_t login = dev->loginId();
    std::thread sdkSide([&] { fake_qlpu::fire_event(5, static_cast<uint64_t>(login), 101); });
    std::thread managerSide([&] { dev->LogoutOnDeviceException(); });
    sdkSide.join();
    managerSide.join();
    EXPECT_EQ(offlineCount(), 1u);
    EXPECT_EQ(fake_qlpu::calls().logouts, 1);
    EXPECT_EQ(dev->loginId(), 0);
}

TEST_F(XdqDevice, LiveFramesOfTheChannelAsked)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    std::string reply;
    // Channel index 1 and stream 1 are chosen because neither is a default: they must arrive as
    // channel 201 and the sub stream, both in the play request and in the query for stream
    // information.
    ASSERT_EQ(cmd("set_realtime_addr", liveParam("s-live", 1, 1), &reply), 0) << reply;
    auto plays = fake_qlpu::plays();
    ASSERT_EQ(plays.size(), 1u);
    // The request is a packed record, and EXPECT_EQ takes its arguments by reference, which cannot
    // bind to a packed field. The unary plus makes a plain copy to bind to.
    EXPECT_EQ(+plays[0].request.channel, 201u);
    EXPECT_EQ(+plays[0].request.stream_type, 1);
    EXPECT_EQ(+plays[0].request.link_mode, 2);
    EXPECT_EQ(+plays[0].request.blocked, 1);
    EXPECT_EQ(+plays[0].request.transport, 2);
    EXPECT_EQ(+plays[0].request.want_audio, 1);
    ASSERT_FALSE(fake_qlpu::calls().stream_info_channels.empty());
    EXPECT_EQ(fake_qlpu::calls().stream_info_channels.back(), 201u);

    // Waits for enough frames of each type for the timestamp checks below to compare several
    // neighbours. With too few frames their loops would pass without checking anything.
    ASSERT_TRUE(g_sink.waitFor([](const std::vector<Item> &items) {
        return count(items, Item::FRAME, "s-live", DEVICE_FRAME_VIDEO_KEY) >= 1 &&
               count(items, Item::FRAME, "s-live", DEVICE_FRAME_AUDIO) >= 8 &&
               count(items, Item::FRAME, "s-live", DEVICE_FRAME_VIDEO) >= 10;
    }));
    auto items = g_sink.items();
    // The first thing is the description, with the codecs and the rate the
    // camera reports for the sub stream.
    ASSERT_EQ(items.front().kind, Item::META);
    EXPECT_EQ(items.front().mode, "live");
    // Ends up as the latest description, which has to hold both codecs, while `metas` counts how
    // many were sent.
    TOLMMediaMetaData last{};
    std::vector<uint64_t> audioTs, videoTs;
    size_t metas = 0;
    for (const auto &i : items) {
        if (i.session != "s-live") continue;
        if (i.kind == Item::META) {
            last = i.meta;
            ++metas;
        }
        // Audio and video times are collected apart, since each runs on its own clock. An AAC
        // frame holds 1024 samples, and 1024 / 16000 Hz is 64 ms.
        if (i.kind == Item::FRAME && i.frameType == DEVICE_FRAME_AUDIO) audioTs.push_back(i.ts);
        if (i.kind == Item::FRAME && i.frameType != DEVICE_FRAME_AUDIO) videoTs.push_back(i.ts);
    }
    // Codec 1 is H.264 for video; for audio, 3 is AAC, and 1 in the talk case is A-law.
    EXPECT_EQ(last.video_codec, 1);
    EXPECT_EQ(last.width, 320);
    EXPECT_EQ(last.height, 240);
    EXPECT_EQ(last.frame_rate, 25.0);
    EXPECT_EQ(last.audio_codec, 3);
    EXPECT_EQ(last.audio_sample_rate, 16000);
    // Video first, then the audio codec: two descriptions, no more.
    EXPECT_EQ(metas, 2u);
    // AAC at 16 kHz: 64 ms a frame on the codec's clock.
    for (size_t k = 1; k < audioTs.size(); ++k) EXPECT_EQ(audioTs[k] - audioTs[k - 1], 64u) << k;
    // 25 frames a second give 1000 / 25 = 40 ms between video frames, whatever audio lies between
    // them.
    for (size_t k = 1; k < videoTs.size(); ++k) EXPECT_EQ(videoTs[k] - videoTs[k - 1], 40u) << k;

    ASSERT_EQ(cmd("realtime_stop", liveParam("s-live", 1, 1), &reply), 0) << reply;
    plays = fake_qlpu::plays();
    EXPECT_FALSE(plays[0].active);
    // Counted after the stop, so that any growth can only come from the stale frame delivered
    // next.
    const size_t frames = count(g_sink.items(), Item::FRAME, "s-live");
    // A frame the SDK delivers after the stop finds no endpoint.
    EXPECT_TRUE(fake_qlpu::deliver_stale_frame(plays[0].handle));
    EXPECT_EQ(count(g_sink.items(), Item::FRAME, "s-live"), frames);

    // The dump is named by camera, channel and stream, never by session.
    std::ifstream dump(dir->path() + "/video_recv_" + kDev + "_1_1.h264", std::ios::binary);
    ASSERT_TRUE(dump.good());
    char head[4] = {};
    dump.read(head, 4);
    // An H.264 byte stream opens with a start code of zero bytes followed by 1, and the first
    // three bytes are compared here. The length is passed explicitly because a plain literal would
    // end at its first NUL.
    EXPECT_EQ(std::string(head, 3), std::string("\0\0\0", 3));
}

// Removes the camera without a realtime_stop first, so the removal itself has to stop the play,
// log out and report offline once. A frame the SDK still delivers for the old play must not reach
// the session.
TEST_F(XdqDevice, RemovalMidStreamStopsThePlayThenLogsOut)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    ASSERT_EQ(cmd("set_realtime_addr", liveParam("s-rm", 0, 0)), 0);
    // Makes sure that frames are really flowing when the removal starts.
    ASSERT_TRUE(g_sink.waitFor([](const std::vector<Item> &items) {
        return count(items, Item::FRAME, "s-rm") >= 5;
    }));
    ASSERT_EQ(CDeviceManager::instance()->deleteDeviceByDevID(kDev), 0);
    CDeviceManager::instance()->checkDevices();
    auto plays = fake_qlpu::plays();
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_FALSE(plays[0].active);
    EXPECT_TRUE(fake_qlpu::logins().empty());
    EXPECT_EQ(offlineCount(), 1u);
    const size_t frames = count(g_sink.items(), Item::FRAME, "s-rm");
    EXPECT_TRUE(fake_qlpu::deliver_stale_frame(plays[0].handle));
    EXPECT_EQ(count(g_sink.items(), Item::FRAME, "s-rm"), frames);
}

// A camera that goes away while it stays added (the SDK reports it gone,
// or it reboots): each of its open streams is stopped at the camera and
// ends at the media server with the device-offline event at once, as at
// its removal, so that its players do not wait for their data time-out.
TEST_F(XdqDevice, CameraGoneMidStreamEndsItsStreamsAtTheMediaServer)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    // Both causes run in turn on the same camera object, so the second row also shows that a
    // camera can stream again after it was gone. The lambdas refer to `dev` and read its login id
    // when they run, not when the table is built.
    const struct {
        const char *cause;
        std::function<void()> goAway;
    } rows[] = {
        {"the SDK reports the camera gone",
         [&] { ASSERT_TRUE(fake_qlpu::fire_event(6, static_cast<uint64_t>(dev->loginId()), 101)); }},
        {"the camera reboots",
         [&] {
             Json::Value p(Json::objectValue);
             p["channelid"] = 0;
             std::string reply;
             ASSERT_EQ(cmd("dev_reboot", p, &reply), 0) << reply;
         }},
    };
    size_t row = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cause);
        // The first row leaves the camera logged out; the timer logs it in again for the second.
        if (!dev->isOnline()) {
            ASSERT_EQ(dev->onTimer(), 0);
        }
        ASSERT_TRUE(dev->isOnline());
        // The sink still holds the first row's items, so each row counts under its own name.
        const std::string session = "s-gone-" + std::to_string(row);
        ASSERT_EQ(cmd("set_realtime_addr", liveParam(session, 0, 0)), 0);
        ASSERT_TRUE(g_sink.waitFor([&](const std::vector<Item> &items) {
            return count(items, Item::FRAME, session) >= 5;
        }));
        EXPECT_EQ(count(g_sink.items(), Item::EVENT, session), 0u);
        // Offline notices add up over the rows, hence the comparison with the number before.
        const size_t offlineBefore = offlineCount();
        r.goAway();
        // Checked without waiting, here and below: the logout, the notice and the end of the
        // streams have to be finished when goAway() returns.
        EXPECT_FALSE(dev->isOnline());
        EXPECT_EQ(offlineCount(), offlineBefore + 1);
        // Still added: only its streams ended.
        EXPECT_EQ(CDeviceManager::instance()->getDeviceByDevID(kDev), dev);
        EXPECT_EQ(dev->mediaChannelCount(), 0u);
        std::vector<Item> events;
        for (const auto &i : g_sink.items())
            if (i.kind == Item::EVENT && i.session == session) events.push_back(i);
        // Exactly one event, so that a player is not told twice when the stream's stop and the
        // logout both pass through the same session.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, STREAM_EVENT_DEVICE_OFFLINE);
        EXPECT_EQ(events[0].mode, "live");
        auto plays = fake_qlpu::plays();
        // The test SDK keeps ended plays in its list, so play number `row` is the one this row
        // opened.
        ASSERT_EQ(plays.size(), row + 1);
        EXPECT_FALSE(plays[row].active);
        // Nothing of the camera follows the event.
        const size_t frames = count(g_sink.items(), Item::FRAME, session);
        EXPECT_TRUE(fake_qlpu::deliver_stale_frame(plays[row].handle));
        EXPECT_EQ(count(g_sink.items(), Item::FRAME, session), frames);
        ++row;
    }
}

// The camera has two channels, so index 5 does not exist. The command fails and the session gets
// event 0x10001, the same one that SDK error 10015 gives when a play is refused.
TEST_F(XdqDevice, AChannelTheCameraLacksIsRefused)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    EXPECT_NE(cmd("set_realtime_addr", liveParam("s-x", 5, 0)), 0);
    ASSERT_TRUE(g_sink.waitFor(
        [](const std::vector<Item> &items) { return count(items, Item::EVENT, "s-x") >= 1; }));
    for (const auto &i : g_sink.items())
        if (i.kind == Item::EVENT && i.session == "s-x") {
            EXPECT_EQ(i.event, 0x10001);
        }
}

// `reported` is the rate the camera gives for its main stream; `failInfo` makes the query for it
// fail.
struct RateCase {
    const char *name;
    uint64_t reported;
    bool failInfo;
};

class XdqFrameRate : public XdqDevice, public ::testing::WithParamInterface<RateCase> {};

TEST_P(XdqFrameRate, VideoGoesOnWithoutAUsableRate)
{
    const RateCase &c = GetParam();
    // Set up again at the address SetUp() used, and before addCamera(), so that the login meets a
    // camera with this case's frame rate. The credentials stay those in g_auth.
    fake_qlpu::Camera cam;
    cam.ip = kIp;
    cam.port = kPort;
    cam.user = "admin";
    cam.password = "cam-pass-1";
    cam.frame_rate[0] = c.reported;
    fake_qlpu::add_camera(cam);
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    // Planned after the login and just before the play that asks for the stream information. The
    // failure is tied to that function's name, so the play itself still goes through.
    if (c.failInfo) fake_qlpu::fail_next("NVX_PU_GetVideoStreamInfo", 17);
    ASSERT_EQ(cmd("set_realtime_addr", liveParam("s-rate", 0, 0)), 0);
    ASSERT_TRUE(g_sink.waitFor([](const std::vector<Item> &items) {
        return count(items, Item::FRAME, "s-rate", DEVICE_FRAME_VIDEO) >= 2;
    }));
    // Starts at a value no description can hold, so a session without any description fails the
    // check.
    double rate = -1;
    for (const auto &i : g_sink.items())
        if (i.kind == Item::META && i.session == "s-rate") rate = i.meta.frame_rate;
    // Without a usable rate the description falls back to 25: a reported 0 gives 25, a failed
    // query gives 25 although the camera has 30, and a reported 15 stays 15.
    EXPECT_EQ(rate, c.reported > 0 && !c.failInfo ? static_cast<double>(c.reported) : 25.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, XdqFrameRate,
                         ::testing::Values(RateCase{"zero", 0, false}, RateCase{"failed", 30, true},
                                           RateCase{"reported", 15, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Pairs the error of a refused play with the event its players get: 10015 gives 0x10001, 10109
// gives 0x10005, 10114 gives 0x10007 and 3 gives 0x10004.
struct PlayErrorCase {
    int sdkError;
    int32_t event;
};

class XdqPlayError : public XdqDevice, public ::testing::WithParamInterface<PlayErrorCase> {};

TEST_P(XdqPlayError, RefusedPlayTellsThePlayersWhy)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    fake_qlpu::fail_next("NVX_PU_RealPlay_V30", GetParam().sdkError);
    EXPECT_NE(cmd("set_realtime_addr", liveParam("s-err", 0, 0)), 0);
    ASSERT_TRUE(g_sink.waitFor(
        [](const std::vector<Item> &items) { return count(items, Item::EVENT, "s-err") >= 1; }));
    // Looks at every event of the session, so an extra event with another number fails the case
    // too.
    for (const auto &i : g_sink.items())
        if (i.kind == Item::EVENT && i.session == "s-err") {
            EXPECT_EQ(i.event, GetParam().event);
        }
    // A refused play must leave no media channel behind on the device.
    EXPECT_EQ(dev->mediaChannelCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Errors, XdqPlayError,
                         ::testing::Values(PlayErrorCase{10015, 0x10001}, PlayErrorCase{10109, 0x10005},
                                           PlayErrorCase{10114, 0x10007}, PlayErrorCase{3, 0x10004}));

TEST_F(XdqDevice, TalkBothWays)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    Json::Value p(Json::objectValue);
    p["session_id"] = "s-talk";
    p["channel_index"] = 0;
    std::string reply;
    ASSERT_EQ(cmd("set_talk_addr", p, &reply), 0) << reply;
    auto talks = fake_qlpu::talks();
    ASSERT_EQ(talks.size(), 1u);
    // Channel index 0 must reach the talk request as 101, as it does for live streams.
    EXPECT_EQ(static_cast<uint64_t>(talks[0].request.channel), 101u);
    // The address comes from the driver's option talk_wan_addr and not from the listener's
    // address.
    EXPECT_STREQ(talks[0].request.wan_ip, "198.51.100.7");
    EXPECT_EQ(static_cast<int32_t>(talks[0].request.mode), 1);
    // Event 3 in mode "talk" tells the player that the camera is ready for its voice. It comes
    // after set_talk_addr, before talk_start is sent.
    ASSERT_TRUE(g_sink.waitFor([](const std::vector<Item> &items) {
        for (const auto &i : items)
            if (i.kind == Item::EVENT && i.session == "s-talk" && i.mode == "talk" && i.event == 3) return true;
        return false;
    }));
    ASSERT_EQ(cmd("talk_start", p, &reply), 0) << reply;
    TOLMMediaMetaData meta{};
    for (const auto &i : g_sink.items())
        if (i.kind == Item::META && i.session == "s-talk") meta = i.meta;
    // The description follows the camera's own settings from SetUp(): encode mode 8 is A-law and
    // rate code 2 is 16000 Hz. The player has to know both before it sends voice.
    EXPECT_EQ(meta.audio_codec, 1);           // the camera talks A-law
    EXPECT_EQ(meta.audio_sample_rate, 16000);  // at the rate it reports

    const auto &g711 = qorv::test::g711a_frames();
    ASSERT_GE(g711.size(), 3u);
    // Collects what is sent, to compare it with what the camera got: the three frames must arrive
    // byte for byte and in order, each in a feed of its own.
    std::vector<uint8_t> sent;
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(CDeviceManager::instance()->sendTalkAudioFrame(kDev, "s-talk", g711[k].data.data(),
                                                                 static_cast<uint32_t>(g711[k].data.size()),
                                                                 g711[k].timestamp_ms),
                  0);
        sent.insert(sent.end(), g711[k].data.begin(), g711[k].data.end());
    }
    talks = fake_qlpu::talks();
    EXPECT_EQ(talks[0].voice, sent);
    ASSERT_EQ(talks[0].encode_modes.size(), 3u);
    EXPECT_EQ(talks[0].encode_modes[0], 8);
    // The camera's audio comes back to the player.
    ASSERT_TRUE(g_sink.waitFor([](const std::vector<Item> &items) {
        return count(items, Item::FRAME, "s-talk", DEVICE_FRAME_AUDIO) >= 3;
    }));

    ASSERT_EQ(cmd("talk_stop", p, &reply), 0) << reply;
    EXPECT_FALSE(fake_qlpu::talks()[0].active);
    // Once the talk is stopped, a late frame from the player must be refused and not reported as
    // delivered.
    EXPECT_NE(CDeviceManager::instance()->sendTalkAudioFrame(kDev, "s-talk", g711[0].data.data(),
                                                             static_cast<uint32_t>(g711[0].data.size()), 0),
              0);
}

// Error 10109 gives event 0x10005, as it does for a refused play. Every event of the session is
// checked, so a "ready" event 3 sent before or after the refusal would fail the case.
TEST_F(XdqDevice, RefusedTalkIsNotReportedReady)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    fake_qlpu::fail_next("NVX_PU_StartVoiceTB", 10109);
    Json::Value p(Json::objectValue);
    p["session_id"] = "s-talk2";
    p["channel_index"] = 0;
    EXPECT_NE(cmd("set_talk_addr", p), 0);
    ASSERT_TRUE(g_sink.waitFor(
        [](const std::vector<Item> &items) { return count(items, Item::EVENT, "s-talk2") >= 1; }));
    for (const auto &i : g_sink.items())
        if (i.kind == Item::EVENT && i.session == "s-talk2") {
            EXPECT_EQ(i.event, 0x10005);
        }
}

TEST_F(XdqDevice, PtzMovesReachTheCamera)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    // Its channel is left at the default, which must reach the camera as 101. The record is used
    // again below for the failed move and for the missing channel.
    DeviceCmdPtzMoveStart mv;
    mv.panLeft = 255;
    EXPECT_EQ(dev->requestPtzMoveStart(&mv), 0);
    DeviceCmdPtzMoveStop stop;
    EXPECT_EQ(dev->requestPtzMoveStop(&stop), 0);
    DeviceCmdPtzFiStart fi;
    fi.focusFar = 255;
    fi.irisOpen = -10;
    EXPECT_EQ(dev->requestPtzFiStart(&fi), 0);
    DeviceCmdPtzFiStop fiStop;
    EXPECT_EQ(dev->requestPtzFiStop(&fiStop), 0);
    DeviceCmdPtzZoomZone zone;
    zone.cmd = 192;
    zone.w = 4094;
    zone.h = 4094;
    EXPECT_EQ(dev->requestPtzZoomZone(&zone), 0);
    auto ptz = fake_qlpu::calls().ptz;
    // Five requests were made but six commands arrive, so one request may take more than one SDK
    // command, and their order counts.
    ASSERT_EQ(ptz.size(), 6u);
    const uint64_t codes[] = {4, 1, 23, 20, 26, 33};
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(ptz[k].code, codes[k]) << k;
        EXPECT_EQ(ptz[k].channel, 101u) << k;
    }
    // The gateway's full speed of 255 arrives at the camera as 11.
    EXPECT_EQ(ptz[0].param2, 11u);
    EXPECT_EQ(ptz[3].param2, 11u);
    // The zone's size is packed into one number: 4094 by 4094 gives 288 in the low 16 bits and 352
    // above them, which is 352 * 65536 + 288 = 23068960.
    EXPECT_EQ(ptz[5].param2, (288u | (352u << 16)));
    auto focus = fake_qlpu::calls().focus_set;
    // The focus mode goes through a call of its own, so it is recorded apart from the six
    // commands; only one of the five requests sets it.
    ASSERT_EQ(focus.size(), 1u);
    EXPECT_EQ(focus[0].mode, 1);

    // A failed move is a failure, and so is a channel the camera lacks.
    fake_qlpu::fail_next("NVX_PU_PTZControl", 17);
    EXPECT_NE(dev->requestPtzMoveStart(&mv), 0);
    // The camera has channels 0 and 1 only, so the driver can refuse index 3 without asking the
    // SDK.
    mv.channelid = 3;
    EXPECT_NE(dev->requestPtzMoveStart(&mv), 0);
    // Neither reached the camera's record: the SDK refused the first, the
    // driver the second.
    EXPECT_EQ(fake_qlpu::calls().ptz.size(), 6u);

    DeviceCmdPtzFocusParamGet fp;
    EXPECT_EQ(dev->requestPtzFocusParamGet(&fp), 0);
    EXPECT_EQ(fp.mode, 1);
    ASSERT_EQ(fake_qlpu::calls().focus_get.size(), 1u);
    EXPECT_EQ(fake_qlpu::calls().focus_get[0].channel, 101u);
    DeviceCmdPtzMoveStateGet ms;
    EXPECT_EQ(dev->requestPtzMoveStateGet(&ms), 0);
    EXPECT_EQ(ms.movespeed, 125);
    DeviceCmdPtzAbilityGet ab;
    EXPECT_EQ(dev->requestPtzAbilityGet(&ab), 0);
    EXPECT_EQ(ab.max_preset, 255);
}

TEST_F(XdqDevice, PresetsSetDeleteLocateAndList)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    std::vector<std::pair<uint64_t, std::string>> presets;
    // 25 presets do not fill whole pages. One list record has room for 10 entries, so the driver
    // has to ask three times: 1 to 10, 11 to 20 and 21 to 30.
    for (uint64_t n = 1; n <= 25; ++n) presets.push_back({n, "p" + std::to_string(n)});
    fake_qlpu::set_presets(kIp, kPort, presets);
    DeviceCmdPtzPresetsGet list;
    ASSERT_EQ(dev->requestPtzPresetsGet(&list), 0);
    ASSERT_EQ(list.presets.size(), 25u);
    EXPECT_EQ(list.presets[24].presetno, 25);
    EXPECT_EQ(list.presets[24].name, "p25");
    auto pages = fake_qlpu::calls().preset_list_requests;
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[2].first_index, 21u);
    // The last page is asked for in full, up to 30, although the list ends at 25.
    EXPECT_EQ(pages[2].last_index, 30u);

    DeviceCmdPtzPresetSet set;
    set.presetno = 30;
    // The name field of the preset record has 32 bytes including the closing NUL. 31 characters
    // just fit; 32 must be refused and not cut short.
    set.name = std::string(31, 'n');
    EXPECT_EQ(dev->requestPtzPresetSet(&set), 0);
    set.name = std::string(32, 'n');
    EXPECT_NE(dev->requestPtzPresetSet(&set), 0);
    EXPECT_EQ(fake_qlpu::calls().presets.size(), 1u);  // the long name never reached the camera
    EXPECT_EQ(fake_qlpu::presets(kIp, kPort).back().second, std::string(31, 'n'));

    DeviceCmdPtzPresetLocate go;
    go.presetno = 30;
    EXPECT_EQ(dev->requestPtzPresetLocate(&go), 0);
    go.presetno = 99;  // the camera has none
    EXPECT_NE(dev->requestPtzPresetLocate(&go), 0);

    // A failed delete tells its caller why: SDK error 10115 gives 7 and 10116 gives 10, while 17,
    // which has no entry of its own, gives 1.
    const std::pair<int, int> delErrors[] = {{10115, 7}, {10116, 10}, {17, 1}};
    DeviceCmdPtzPresetDel del;
    del.presetno = 30;
    for (const auto &e : delErrors) {
        // A planned failure covers one call. The preset is still there after all three rounds, and
        // the delete after the loop succeeds.
        fake_qlpu::fail_next("NVX_PU_PTZ_Preset", e.first);
        EXPECT_EQ(dev->requestPtzPresetDel(&del), e.second) << e.first;
    }
    EXPECT_EQ(dev->requestPtzPresetDel(&del), 0);
    // 25 listed at the start, plus number 30 set above, less the one just deleted.
    EXPECT_EQ(fake_qlpu::presets(kIp, kPort).size(), 25u);
    fake_qlpu::fail_next("NVX_PU_PTZ_GetPresetList", 17);
    DeviceCmdPtzPresetsGet failed;
    // An SDK failure must come back as an error and not as an empty list, which would look like a
    // camera without presets.
    EXPECT_NE(dev->requestPtzPresetsGet(&failed), 0);
}

TEST_F(XdqDevice, HardwareInformationAndReboot)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    DeviceCmdGetHWInfo hw;
    ASSERT_EQ(dev->getHWInfo(&hw), 0);
    EXPECT_EQ(hw.model, "XDQ-IPC-200");
    EXPECT_EQ(hw.firmware, "V5.6.1 build 201201");
    // The identity the camera reports goes to ovqID, while sn carries the gateway's device id.
    EXPECT_EQ(hw.ovqID, "XDQ0000001");
    EXPECT_EQ(hw.sn, kDev);
    // The SDK's device record has no field for this value, so a fixed text is answered.
    EXPECT_EQ(hw.uiVersion, "unknown");
    fake_qlpu::fail_next("NVX_PU_GetDeviceInfo", 17);
    DeviceCmdGetHWInfo failed;
    EXPECT_NE(dev->getHWInfo(&failed), 0);

    DeviceCmdRebootDevice rb;
    fake_qlpu::fail_next("NVX_PU_Reboot", 17);
    EXPECT_NE(dev->rebootDevice(&rb), 0);
    EXPECT_TRUE(dev->isOnline());  // refused: still up and logged in
    // An accepted reboot ends the login at once, without waiting for the SDK to report the camera
    // gone: the device is offline and the notice is out when the call returns.
    EXPECT_EQ(dev->rebootDevice(&rb), 0);
    EXPECT_FALSE(dev->isOnline());
    EXPECT_EQ(fake_qlpu::calls().reboots, 1);
    EXPECT_EQ(offlineCount(), 1u);
}

// A thousand cameras added at once all log in; removed while the SDK is
// still firing alarms and device-state events for their logins, every one
// is logged out once and reported offline once, and nothing fired after the
// logout reaches anyone.
TEST_F(XdqDevice, AThousandCamerasAddedAndRemovedUnderCallbacks)
{
    const int kCount = 1000;
    std::vector<std::string> ids;
    for (int i = 0; i < kCount; ++i) {
        fake_qlpu::Camera cam;
        // Spreads the cameras over four groups of 250, with last numbers from 1 to 250: camera 0
        // gets 0 and 1, camera 999 gets 3 and 250. No two share an address, so each login finds
        // its own password.
        cam.ip = "10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        cam.port = kPort;
        cam.user = "admin";
        cam.password = "pw" + std::to_string(i);
        fake_qlpu::add_camera(cam);
        const std::string id = "xdq-many-" + std::to_string(i);
        setAuth(id, "admin", cam.password);
        auto info = std::make_shared<DeviceInfo>();
        info->access_protocol = xdq::kAccessProtocol;
        info->device_id = id;
        info->device_ip = cam.ip;
        info->device_port = kPort;
        ASSERT_EQ(CDeviceManager::instance()->addDevice(info), 0);
        ids.push_back(id);
    }
    // One pass of the manager has to log in all thousand.
    CDeviceManager::instance()->checkDevices();
    EXPECT_EQ(CDeviceManager::instance()->getDevicesOnline(), kCount);
    EXPECT_EQ(onlineCount(), static_cast<size_t>(kCount));
    // A copy of the login numbers, which the firing thread goes on using after those logins have
    // ended.
    const std::vector<int32_t> logins = fake_qlpu::logins();
    ASSERT_EQ(logins.size(), static_cast<size_t>(kCount));

    std::atomic<bool> stop{false};
    std::thread firing([&] {
        for (size_t k = 0; !stop.load(); k = (k + 1) % logins.size()) {
            fake_qlpu::fire_alarm(logins[k], 4);
            fake_qlpu::fire_stale_alarm(logins[k], 3);
            // Odd positions get event 5, which ends the login, and even ones get event 2, which
            // changes nothing. So some cameras may be logged out by the event while the manager
            // removes them, and the others go through the removal alone.
            fake_qlpu::fire_event(k % 2 ? 5 : 2, static_cast<uint64_t>(logins[k]), 101);
        }
    });
    for (const auto &id : ids) ASSERT_EQ(CDeviceManager::instance()->deleteDeviceByDevID(id), 0);
    CDeviceManager::instance()->checkDevices();
    stop = true;
    // The firing has to be over before the totals are read, or late callbacks could still move
    // them.
    firing.join();
    EXPECT_TRUE(fake_qlpu::logins().empty());
    EXPECT_EQ(CDeviceManager::instance()->getDevicesTotal(), 0);
    // Each camera went offline once: by an event or by its removal.
    EXPECT_EQ(offlineCount(), static_cast<size_t>(kCount));
    EXPECT_EQ(fake_qlpu::calls().logouts, kCount);
    // Alarms during the removal may or may not have been reported, depending on timing, so the
    // number itself is not checked. It only must not grow after the last logout.
    const size_t alarmsAfter = alarms().size();
    for (size_t k = 0; k < 50; ++k) fake_qlpu::fire_stale_alarm(logins[k], 4);
    EXPECT_EQ(alarms().size(), alarmsAfter);
}

// The restore of the registry's cameras at start: a failed ask is tried
// again, then every listed camera is added with its record.
std::mutex g_restoreMutex;
std::condition_variable g_restoreCv;
std::vector<DeviceInfoPtr> g_restored;
// Atomic because the restore's own thread counts it up while the case reads it.
std::atomic<int> g_listCalls{0};

class XdqRestore : public XdqDevice {
protected:
    void configure(xdq::XdqDriverOptions &o) override
    {
        // Keeps the pause before the second ask too short to slow the case down.
        o.registry_retry_ms = 1;
        o.get_device_list = [](std::vector<xdq::XdqRegistryDevice> &out) {
            // The counter is raised after the comparison, so the first call sees 0 and fails, and
            // the second sees 1 and returns the list.
            if (g_listCalls++ == 0) return 1;  // the registry is not up yet
            out.push_back({"xdq-a", "admin", "pa", "192.0.2.31", 8000});
            out.push_back({"xdq-b", "admin", "pb", "192.0.2.32", 0});
            return 0;
        };
        o.add_device = [](const DeviceInfoPtr &info) {
            std::lock_guard<std::mutex> lock(g_restoreMutex);
            g_restored.push_back(info);
            g_restoreCv.notify_all();
            // The answer 200 for a camera that is already known must not make the restore ask or
            // add again.
            return info->device_id == "xdq-b" ? 200 : 0;  // the second is known already
        };
        xdq::configureXdqDriver(o);
    }
    // Ends the restore before the process goes on, since its callbacks use the globals above.
    void TearDown() override { xdq::stopXdqRestore(); }
};

TEST_F(XdqRestore, RegistryCamerasAreAddedAfterARetry)
{
    // Held to the end of the case, so g_restored cannot change while it is read. It is released
    // when the body returns, before TearDown() stops the restore, which might otherwise wait for a
    // callback blocked on this mutex.
    std::unique_lock<std::mutex> lock(g_restoreMutex);
    ASSERT_TRUE(g_restoreCv.wait_for(lock, 10s, [] { return g_restored.size() == 2; }));
    // One failed ask and one good one; a third would mean that the restore went on after its
    // success.
    EXPECT_EQ(g_listCalls.load(), 2);
    const DeviceInfoPtr &a = g_restored[0];
    EXPECT_EQ(a->device_id, "xdq-a");
    EXPECT_EQ(a->device_kind, DEVICE_KIND_XDQ);
    EXPECT_EQ(a->access_protocol, "QuanLoXDQIPDirect");
    EXPECT_EQ(a->username, "admin");
    EXPECT_EQ(a->password, "pa");
    EXPECT_EQ(a->device_ip, "192.0.2.31");
    EXPECT_EQ(a->device_port, 8000u);
    // A record without a port is handed on with 0 as it stands.
    EXPECT_EQ(g_restored[1]->device_port, 0u);
}

// The stream dump: off writes nothing; on, it stops at its size limit.
struct DumpCase {
    const char *name;
    bool on;
    uint64_t limit;
};

class XdqDump : public XdqDevice, public ::testing::WithParamInterface<DumpCase> {
protected:
    void configure(xdq::XdqDriverOptions &o) override
    {
        // The folder stays the one SetUp() chose, so both cases look for the file in the same
        // place.
        o.stream_dump = GetParam().on;
        o.stream_dump_max_bytes = GetParam().limit;
        xdq::configureXdqDriver(o);
    }
};

TEST_P(XdqDump, DumpFollowsItsSwitchAndLimit)
{
    auto dev = addCamera();
    ASSERT_TRUE(dev);
    ASSERT_EQ(cmd("set_realtime_addr", liveParam("s-dump", 0, 0)), 0);
    // Thirty video frames give the dump time to write and, in the capped case, to run into its
    // limit while the stream goes on.
    ASSERT_TRUE(g_sink.waitFor([](const std::vector<Item> &items) {
        return count(items, Item::FRAME, "s-dump", DEVICE_FRAME_VIDEO) >= 30;
    }));
    // The stream is stopped before the file is measured, so that nothing is added to it meanwhile.
    ASSERT_EQ(cmd("realtime_stop", liveParam("s-dump", 0, 0)), 0);
    // The name is made of the camera id, the channel index and the stream number, here 0 and 0.
    const std::string path = dir->path() + "/video_recv_" + kDev + "_0_0.h264";
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!GetParam().on) {
        // The limit of this case is a full gibibyte, so only the switch can be the reason why
        // there is no file.
        EXPECT_EQ(f, nullptr);
        if (f) std::fclose(f);
        return;
    }
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    EXPECT_GT(size, 0);
    // Writing must stop at or below the limit: a dump of 20000 bytes passes and one of 20001 does
    // not.
    EXPECT_LE(static_cast<uint64_t>(size), GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(Dumps, XdqDump,
                         ::testing::Values(DumpCase{"off", false, 1ull << 30}, DumpCase{"capped", true, 20000}),
                         [](const auto &info) { return std::string(info.param.name); });

// The driver without its SDK.
class XdqWithoutSdk : public XdqDevice {
protected:
    // Leaves out the whole setup of the base fixture. It would load the test SDK, and once an SDK
    // is loaded, load() answers true for any other path as well, so the refusal could not be seen.
    void SetUp() override {}
};

TEST_F(XdqWithoutSdk, DriverRefusesToStart)
{
    xdq::XdqDriverOptions o;
    o.sdk_library = "/nonexistent/libqlpusdk.so";
    xdq::configureXdqDriver(o);
    DeviceManagerSettings s;
    s.enable_quanlo_xdq = true;
    s.start_thread = false;
    // The missing library has to show as a failed init() of the manager, not as a crash or as a
    // driver without functions.
    EXPECT_NE(CDeviceManager::instance()->init(s, DeviceEventCallbacks(), &g_sink), 0);
    EXPECT_FALSE(xdq::qlpuSdk().loaded());
    // The error text must name the library that was tried, so that the operator can tell which
    // path is wrong.
    EXPECT_NE(xdq::qlpuSdk().error().find("/nonexistent/libqlpusdk.so"), std::string::npos);
}

}  // namespace
