// The SDK loader: a missing library and a library without one of the
// functions are refused with a text that names them, and nothing of them
// is used; the test SDK loads and answers like a camera (login with the
// right and the wrong password, device information, a real play whose
// frames stop with the stop).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <chrono>
#include <thread>

#include "qlpu_sdk.h"
#include "tests/support/fake_qlpusdk/fake_qlpusdk.h"

using namespace extgate::xdq;

namespace {

TEST(XdqSdk, MissingLibraryIsAClearError)
{
    QlpuSdk sdk;
    EXPECT_FALSE(sdk.load("libqlpusdk-not-installed.so"));
    EXPECT_FALSE(sdk.loaded());
    EXPECT_NE(sdk.error().find("libqlpusdk-not-installed.so"), std::string::npos) << sdk.error();
    EXPECT_EQ(sdk.Login, nullptr);
    // Asking for the last error of an SDK that is not there does not crash.
    EXPECT_EQ(sdk.lastError().code, -1);
}

TEST(XdqSdk, LibraryWithoutAFunctionIsRefused)
{
    QlpuSdk sdk;
    EXPECT_FALSE(sdk.load(FAKE_QLPUSDK_PARTIAL_PATH));
    EXPECT_FALSE(sdk.loaded());
    EXPECT_NE(sdk.error().find("NVX_PU_Cleanup"), std::string::npos) << sdk.error();
    // What was found before the missing one is not kept either.
    EXPECT_EQ(sdk.InitEx, nullptr);
    EXPECT_EQ(sdk.Init, nullptr);
}

TEST(XdqSdk, TestSdkPlaysACamera)
{
    fake_qlpu::reset();
    fake_qlpu::Camera cam;
    cam.ip = "192.0.2.10";
    cam.port = 8000;
    cam.user = "admin";
    cam.password = "cam-pass-1";
    cam.name = "gate-cam";
    fake_qlpu::add_camera(cam);
    fake_qlpu::Frame f;
    f.data = {0, 0, 0, 1, 0x65, 0x88};
    f.key = true;
    fake_qlpu::set_media({f}, 40);

    QlpuSdk sdk;
    ASSERT_TRUE(sdk.load(FAKE_QLPUSDK_PATH)) << sdk.error();
    ASSERT_TRUE(sdk.load(FAKE_QLPUSDK_PATH));  // a second load changes nothing
    EXPECT_EQ(sdk.Login("192.0.2.10", 8000, "admin", "wrong"), 0);
    EXPECT_EQ(sdk.lastError().code, 2);
    EXPECT_FALSE(sdk.lastError().message.empty());
    const int32_t id = sdk.Login("192.0.2.10", 8000, "admin", "cam-pass-1");
    ASSERT_GT(id, 0);
    QlpuDeviceInfo info{};
    ASSERT_TRUE(sdk.GetDeviceInfo(id, &info));
    EXPECT_STREQ(info.name, "gate-cam");

    struct Counter {
        std::atomic<int> frames{0};
    } counter;
    auto cb = [](const uint8_t *, long len, QlpuFrameInfo *fi, void *user) {
        QlpuFrameFields ff = QlpuReadFrameInfo(*fi);
        if (ff.media_kind == QLPU_MEDIA_VIDEO && ff.frame_kind == 0 && len == 6)
            static_cast<Counter *>(user)->frames++;
    };
    QlpuRealPlayRequest req{};
    req.channel = 101;
    QlpuRealPlayExtra extra{};
    const int32_t handle = sdk.RealPlay_V30(id, &req, &extra, cb, &counter);
    ASSERT_GT(handle, 0);
    for (int i = 0; i < 1000 && counter.frames.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(counter.frames.load(), 3);
    ASSERT_TRUE(sdk.StopRealPlay(id, handle));
    const int after = counter.frames.load();
    // The stop waited for the play thread: the count does not move.
    auto plays = fake_qlpu::plays();
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_FALSE(plays[0].active);
    EXPECT_EQ(counter.frames.load(), after);
    EXPECT_EQ(sdk.Logout(id), 1);
    EXPECT_EQ(sdk.Logout(id), 0);
}

}  // namespace

namespace {

// What a test hands a fake in another process: a script loaded at the
// SDK's start, and control lines on a socket that fire alarms and events.
TEST(XdqSdk, ScriptAndControlSocket)
{
    fake_qlpu::reset();
    char tmpl[] = "/tmp/xdq-script-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    fake_qlpu::Camera cam;
    cam.ip = "192.0.2.40";
    cam.port = 8001;
    cam.user = "u";
    cam.password = "p";
    cam.name = "scripted";
    fake_qlpu::Frame f;
    f.data = {0, 0, 1, 0x65, 1, 2, 3};
    f.key = true;
    ASSERT_EQ(fake_qlpu::write_script(dir + "/script", {cam}, {f, f}, 80), 0);
    setenv("FAKE_QLPUSDK_SCRIPT", (dir + "/script").c_str(), 1);
    setenv("FAKE_QLPUSDK_CONTROL", (dir + "/control").c_str(), 1);

    QlpuSdk sdk;
    ASSERT_TRUE(sdk.load(FAKE_QLPUSDK_PATH)) << sdk.error();
    ASSERT_TRUE(sdk.Init(1, "127.0.0.1", 0));
    const int32_t id = sdk.Login("192.0.2.40", 8001, "u", "p");
    ASSERT_GT(id, 0);
    QlpuDeviceInfo info{};
    ASSERT_TRUE(sdk.GetDeviceInfo(id, &info));
    EXPECT_STREQ(info.name, "scripted");

    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        int alarm = 0;
        int event = 0;
    };
    static Seen seen;
    auto alarm = [](QlpuAlarmReport *r, void *) {
        std::lock_guard<std::mutex> l(seen.m);
        seen.alarm = r->alarm_type;
        seen.cv.notify_all();
        return 0;
    };
    auto event = [](QlpuEventRecord *e) {
        std::lock_guard<std::mutex> l(seen.m);
        seen.event = e->event_type;
        seen.cv.notify_all();
        return 0;
    };
    ASSERT_TRUE(sdk.AlarmInfoStatesCallBack(id, alarm, nullptr));
    ASSERT_TRUE(sdk.EventStatesCallBack(event));
    ASSERT_EQ(fake_qlpu::send_control(dir + "/control", "alarm 192.0.2.40:8001 4"), 0);
    ASSERT_EQ(fake_qlpu::send_control(dir + "/control", "event 192.0.2.40:8001 6"), 0);
    std::unique_lock<std::mutex> l(seen.m);
    EXPECT_TRUE(seen.cv.wait_for(l, std::chrono::seconds(10), [] { return seen.alarm == 4 && seen.event == 6; }));
    EXPECT_EQ(fake_qlpu::load_script(dir + "/control-not-a-script"), -1);
}

}  // namespace
