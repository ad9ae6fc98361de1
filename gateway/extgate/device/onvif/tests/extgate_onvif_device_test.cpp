// The ONVIF device and its media endpoint against the fake ONVIF camera
// (its RTSP URIs on GStreamer's RTSP server): login and the login notice,
// refused credentials, motion alarms over the pull point and its renewal,
// liveness with a camera that stops answering, reboot, hardware
// information, channel renames, PTZ, and live and talk channels through the
// device's media channel table into a recording media sink.  One camera and
// one GStreamer server for the program; the liveness case has a camera of
// its own that it can freeze.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ns_api.h"
#include "infra/Logging/Logger.h"
#include "onvif_device.h"
#include "onvif_driver.h"
#include "rtsp_api.h"
#include "soap/soap_core.h"
#include "soap/tev.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_onvif_camera.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace qorv::test;
using namespace extgate;

namespace {

const char *kUser = "admin";
std::string g_password;
std::unique_ptr<GstRtspServer> g_gst;
std::unique_ptr<FakeOnvifCamera> g_cam;

class CameraEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        g_password = random_text(12);
        GstRtspOptions go;
        go.talk_codec = "pcmu";
        g_gst = std::make_unique<GstRtspServer>(go);
        ASSERT_TRUE(g_gst->ready()) << g_gst->error();
        FakeOnvifOptions o;
        o.user = kUser;
        o.password = g_password;
        o.channels = 2;
        o.rtsp_base = "rtsp://127.0.0.1:" + std::to_string(g_gst->port());
        g_cam = std::make_unique<FakeOnvifCamera>(o);
        ASSERT_TRUE(g_cam->ready()) << g_cam->error();
        ASSERT_EQ(RTSP_Init(2, "", ""), 0);
        NVCSDK_Init_Ex(nullptr, "lo");
        ASSERT_EQ(Brakmont::Kirnet::CAsyncHttpClient::initSessionManager(), 0);
    }
    void TearDown() override
    {
        g_cam.reset();
        RTSP_UnInit();
        g_gst.reset();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new CameraEnv);

// The notices a device sent, by method.
struct Notices {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Json::Value> all;

    DeviceEventCallbacks callbacks()
    {
        DeviceEventCallbacks c;
        c.online = [this](const EventDeviceOnline &e) { return add(*e.body); };
        c.offline = [this](const EventDeviceOffline &e) { return add(*e.body); };
        c.channelStateChanged = [this](const EventDeviceChannelStateChanged &e) { return add(*e.body); };
        c.channelNameChanged = [this](const EventDeviceChannelNameChanged &e) { return add(*e.body); };
        c.alarm = [this](const EventDeviceAlarm &e) { return add(*e.body); };
        return c;
    }
    int add(const Json::Value &v)
    {
        std::lock_guard<std::mutex> l(mu);
        all.push_back(v);
        cv.notify_all();
        return 0;
    }
    std::vector<Json::Value> of(const std::string &method)
    {
        std::lock_guard<std::mutex> l(mu);
        std::vector<Json::Value> out;
        for (const auto &v : all)
            if (v["method"].asString() == method) out.push_back(v);
        return out;
    }
    bool waitFor(const std::string &method, size_t n, int ms)
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&]() {
            size_t k = 0;
            for (const auto &v : all) k += v["method"].asString() == method;
            return k >= n;
        });
    }
};

// What the media server would be handed.
class RecordingMediaSink : public KeyedMediaSessionSink {
public:
    int SendMetaData(const std::string &mode, const std::string &sid, const TOLMMediaMetaData &m, int) override
    {
        std::lock_guard<std::mutex> l(mu);
        metas.push_back(m);
        modes.push_back(mode + "/" + sid);
        cv.notify_all();
        return 0;
    }
    int SendMediaData(const std::string &mode, const std::string &sid, int32_t data_type, int32_t frame_type,
                      const uint8_t *, int32_t size, uint64_t, const FrameTime *) override
    {
        std::lock_guard<std::mutex> l(mu);
        if (data_type == MEDIA_DATA_ES_FRAME && size > 0) frames.push_back(frame_type);
        modes.push_back(mode + "/" + sid);
        cv.notify_all();
        return 0;
    }
    int MediaTransFormEvent(const std::string &, const std::string &, int32_t event) override
    {
        std::lock_guard<std::mutex> l(mu);
        events.push_back(event);
        cv.notify_all();
        return 0;
    }
    uint64_t GetAllSendBytes() override { return 0; }
    template <class P>
    bool wait(P pred, int ms)
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&]() { return pred(); });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<TOLMMediaMetaData> metas;
    std::vector<int> frames, events;
    std::vector<std::string> modes;
};

DeviceInfoPtr record(const std::string &id, int port, const std::string &password)
{
    auto r = std::make_shared<DeviceInfo>();
    r->device_kind = DEVICE_KIND_ONVIF;
    r->access_protocol = "Onvif";
    r->device_id = id;
    r->device_ip = "127.0.0.1";
    r->device_port = (uint32_t)port;
    r->username = kUser;
    r->password = password;
    return r;
}

// A camera of a case's own: the program's credentials, the arguments given.
FakeOnvifOptions camera_options(std::vector<std::string> extra)
{
    FakeOnvifOptions o;
    o.user = kUser;
    o.password = g_password;
    o.extra = std::move(extra);
    return o;
}

std::shared_ptr<COnvifDevice> makeDevice(const std::string &id, Notices &n, int port = 0,
                                         const std::string &password = "")
{
    auto d = std::dynamic_pointer_cast<COnvifDevice>(
        onvifCreate(record(id, port ? port : g_cam->port(), password.empty() ? g_password : password)));
    d->setEventCallbacks(n.callbacks());
    d->setDriver(onvifDriverRecord());
    return d;
}

// Opens the live channel `session` of stream `stream_id` of the device
// `dev`; fails the case unless `frames` frames reached the sink.
void start_live(COnvifDevice &d, RecordingMediaSink &sink, const std::string &dev, const std::string &session,
                int32_t stream_id, size_t frames)
{
    DeviceCmdSetRealtimeAddr cmd;
    cmd.device_id = dev;
    cmd.session_id = session;
    cmd.channel_index = 0;
    cmd.stream_id = stream_id;
    ASSERT_EQ(d.requestLive(&cmd), 0);
    ASSERT_TRUE(sink.wait([&]() { return sink.frames.size() >= frames; }, 30000));
}

// A fake camera (the options given, behind a launcher that writes its pid)
// whose process a case can stop and continue to make it stop answering.
struct FreezableCamera {
    TempDir dir;
    std::unique_ptr<FakeOnvifCamera> cam;
    pid_t pid = 0;

    explicit FreezableCamera(const std::string &name) : dir(name) {}
    // Fails the case unless the camera is up and its pid known.
    void start(FakeOnvifOptions o)
    {
        const std::string pidfile = dir.file("pid");
        o.launcher = {"/bin/sh", "-c", "echo $$ > " + shell_quote(pidfile) + "; exec \"$0\" \"$@\""};
        cam = std::make_unique<FakeOnvifCamera>(o);
        ASSERT_TRUE(cam->ready()) << cam->error();
        pid = (pid_t)atoi(read_file(pidfile).c_str());
        ASSERT_GT(pid, 0);
    }
};

}  // namespace

TEST(OnvifDevice, LoginReadsIdentityChannelsAndSendsTheLoginNotice)
{
    Notices n;
    auto d = makeDevice("cam-login", n);
    ASSERT_EQ(d->init(), 0);
    EXPECT_TRUE(d->online());
    auto logins = n.of("login");
    ASSERT_EQ(logins.size(), 1u);
    const Json::Value &b = logins[0];
    EXPECT_EQ(b["code"].asInt(), 1000);
    EXPECT_EQ(b["msg"].asString(), "");
    const Json::Value &p = b["param"];
    EXPECT_EQ(p["device_id"].asString(), "cam-login");
    EXPECT_EQ(p["device_name"].asString(), "Fake Camera");
    EXPECT_EQ(p["device_type"].asString(), "NVR");  // two channels
    EXPECT_EQ(p["channel_cnt"].asUInt(), 2u);
    EXPECT_EQ(p["stream_cnt"].asUInt(), 2u);
    EXPECT_EQ(p["access_protocol"].asString(), "Onvif");
    EXPECT_EQ(p["port"].asString(), std::to_string(g_cam->port()));
    ASSERT_EQ(p["video_channel"].size(), 2u);
    EXPECT_EQ(p["video_channel"][0]["channel_id"].asUInt(), 0u);
    EXPECT_EQ(p["video_channel"][0]["channel_name"].asString(), "Cam1");
    EXPECT_EQ(p["video_channel"][1]["channel_name"].asString(), "Cam2");
    EXPECT_EQ(p["video_channel"][1]["channel_state"].asUInt(), 1u);
    DeviceInfoPtr info = d->getDeviceInfo();
    EXPECT_EQ(info->device_type, DEVICE_TYPE_RECORDER);
    EXPECT_NE(info->onvif_handle, nullptr);
    EXPECT_EQ(info->channels.at("1").index, 1);

    DeviceCmdGetHWInfo hw;
    ASSERT_EQ(d->getHWInfo(&hw), 0);
    EXPECT_EQ(hw.type, "Fake Camera");
    EXPECT_EQ(hw.sn, "cam-login");
    EXPECT_EQ(hw.uiVersion, hw.firmware);
    EXPECT_FALSE(hw.manufacture.empty());
    EXPECT_EQ(hw.ovqID, info->serial_number);
}

TEST(OnvifDevice, RefusedCredentialsSendTheNoticeWithCode1001EachTime)
{
    Notices n;
    auto d = makeDevice("cam-badpw", n, 0, g_password + "x");
    EXPECT_EQ(d->init(), 1001);
    EXPECT_FALSE(d->online());
    d->onTimer();  // not online: tries again
    auto logins = n.of("login");
    ASSERT_EQ(logins.size(), 2u);
    for (const auto &b : logins) {
        EXPECT_EQ(b["code"].asInt(), 1001);
        EXPECT_EQ(b["msg"].asString(), "用户名密码错误");
    }
    EXPECT_FALSE(d->online());
}

// Motion starts over the pull point started at login: each pull of the fake
// camera holds a motion start and its end, so every answer is one alarm;
// the camera answers at once, so the chain is paced.
TEST(OnvifDevice, MotionStartsBecomeAlarmReports)
{
    Notices n;
    const size_t from = g_cam->mark();
    auto d = makeDevice("cam-alarm", n);
    ASSERT_EQ(d->init(), 0);
    EXPECT_TRUE(d->alarmSubscribed());
    ASSERT_TRUE(n.waitFor("alarm_report", 2, 20000));
    auto alarms = n.of("alarm_report");
    const Json::Value &p = alarms[0]["param"];
    EXPECT_EQ(p["device_id"].asString(), "cam-alarm");
    EXPECT_EQ(p["device_type"].asString(), "nvr");
    EXPECT_EQ(p["channel_type"].asString(), "video_input");
    EXPECT_EQ(p["channel_id"].asInt(), 0);
    EXPECT_EQ(p["alarm_type"].asString(), "motion_detection");
    EXPECT_EQ(p["alarm_status"].asString(), "pulse");
    EXPECT_FALSE(p["support_snap_image"].asBool());
    const std::string uuid = p["alarm_uuid"].asString();
    EXPECT_EQ(uuid.rfind("cam-alarm_0_motion_detection_", 0), 0u) << uuid;
    EXPECT_EQ(uuid.size(), std::string("cam-alarm_0_motion_detection_").size() + 14) << uuid;
    // The zone of the host (the tests run at UTC+8), never a fixed text.
    EXPECT_NE(p["alarm_time"].asString().find("+08:00"), std::string::npos);
    EXPECT_NE(g_cam->request_line("CreatePullPointSubscription", from), "");
    EXPECT_NE(g_cam->request_line("PullMessages", from).find("timeout=PT60S limit=1"), std::string::npos);
    d.reset();  // pulls end with the device
}

// The timer renews the pull point; a renewal the camera refuses (the
// subscription is gone) makes a new subscription and the chain goes on.
TEST(OnvifDevice, PullPointRenewedAndRemadeWhenRefused)
{
    Notices n;
    auto d = makeDevice("cam-renew", n);
    ASSERT_EQ(d->init(), 0);
    const std::string first = d->pullPoint();
    ASSERT_FALSE(first.empty());
    size_t from = g_cam->mark();
    d->onTimer();
    ASSERT_TRUE(g_cam->wait_output("Renew", 5000, from));
    EXPECT_EQ(d->pullPoint(), first);

    // The camera drops the subscription.
    NvcDevice *other = NSDev_NewOnvif("127.0.0.1", g_cam->device_url().c_str());
    ASSERT_EQ(NSDev_Connect(other, kUser, g_password.c_str(), 0), 0);
    ASSERT_EQ(NSEvent_Unsubscribe(other, first.c_str()), 0);
    NSDev_Destroy(other);
    from = g_cam->mark();
    d->onTimer();
    ASSERT_TRUE(g_cam->wait_output("CreatePullPointSubscription", 5000, from));
    EXPECT_NE(d->pullPoint(), first);
    EXPECT_TRUE(d->alarmSubscribed());
    const size_t before = n.of("alarm_report").size();
    EXPECT_TRUE(n.waitFor("alarm_report", before + 1, 20000));
}

TEST(OnvifDevice, RebootSendsLogoutAndTheNextTickLogsIn)
{
    Notices n;
    auto d = makeDevice("cam-reboot", n);
    ASSERT_EQ(d->init(), 0);
    const size_t from = g_cam->mark();
    DeviceCmdRebootDevice cmd;
    ASSERT_EQ(d->rebootDevice(&cmd), 0);
    EXPECT_NE(g_cam->request_line("SystemReboot", from), "");
    EXPECT_FALSE(d->online());
    ASSERT_EQ(n.of("logout").size(), 1u);
    EXPECT_EQ(n.of("logout")[0]["param"]["device_id"].asString(), "cam-reboot");
    d->onTimer();
    EXPECT_TRUE(d->online());
    EXPECT_EQ(n.of("login").size(), 2u);
}

// A channel renamed on the device (its OSD text) is announced in one
// channel_name_notice and kept in the table.
TEST(OnvifDevice, RenamedChannelAnnounced)
{
    Notices n;
    auto d = makeDevice("cam-rename", n);
    ASSERT_EQ(d->init(), 0);
    NvcDevice *other = NSDev_NewOnvif("127.0.0.1", g_cam->device_url().c_str());
    ASSERT_EQ(NSDev_Connect(other, kUser, g_password.c_str(), 0), 0);
    NvcOsd_t *osd = nullptr;
    ASSERT_EQ(NSOsd_GetParam(other, 1, 0, &osd), 0);
    NvcOsd_t changed = *osd;
    snprintf(changed.osdText, sizeof changed.osdText, "%s", "Gate");
    ASSERT_EQ(NSOsd_SetParam(other, 1, 0, &changed), 0);
    EXPECT_EQ(d->handleChannelsChanged(), 0);
    auto names = n.of("channel_name_notice");
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(names[0]["param"]["video_channel"].size(), 1u);
    EXPECT_EQ(names[0]["param"]["video_channel"][0]["channel_id"].asUInt(), 1u);
    EXPECT_EQ(names[0]["param"]["video_channel"][0]["channel_name"].asString(), "Gate");
    EXPECT_EQ(d->getDeviceInfo()->channels.at("1").name, "Gate");
    EXPECT_TRUE(n.of("channel_state_notice").empty());
    // Nothing changed since: no notice.
    EXPECT_EQ(d->handleChannelsChanged(), 0);
    EXPECT_EQ(n.of("channel_name_notice").size(), 1u);
    // Put the name back for the other cases.
    snprintf(changed.osdText, sizeof changed.osdText, "%s", "Cam2");
    NSOsd_SetParam(other, 1, 0, &changed);
    NSDev_Destroy(other);
}

TEST(OnvifDevice, MoveStateAndFocusParametersAnsweredWithoutTheDevice)
{
    Notices n;
    auto d = makeDevice("cam-ptzq", n);
    DeviceCmdPtzMoveStateGet ms;
    EXPECT_EQ(d->requestPtzMoveStateGet(&ms), 0);
    EXPECT_EQ(ms.movespeed, 128);
    DeviceCmdPtzFocusParamGet fp;
    EXPECT_EQ(d->requestPtzFocusParamGet(&fp), 0);
    DeviceCmdPtzMoveStart none;
    EXPECT_EQ(d->requestPtzMoveStart(&none), 0);  // nothing to move
}

// Live: the device's media channel pulls the camera's stream URI and hands
// one stream description and the frames to the media server under "live"
// and the session id; closing ends the pull.
TEST(OnvifEndpoint, LiveChannelThroughTheDevice)
{
    Notices n;
    RecordingMediaSink sink;
    auto d = makeDevice("cam-live", n);
    d->setMediaSessionSink(&sink);
    ASSERT_EQ(d->init(), 0);
    // Stream 1: the fake camera's sub-stream.
    ASSERT_NO_FATAL_FAILURE(start_live(*d, sink, "cam-live", "sess-live-1", 1, 30));
    DeviceCmdGetTalkURL tu;
    tu.session_id = "sess-live-1";
    EXPECT_EQ(d->requestGetTalkURL(&tu), g_gst->url("/h264"));
    DeviceCmdRealtimeStop stop;
    stop.session_id = "sess-live-1";
    EXPECT_EQ(d->requestLiveStop(&stop), 0);
    std::lock_guard<std::mutex> l(sink.mu);
    ASSERT_EQ(sink.metas.size(), 1u);
    EXPECT_EQ(sink.metas[0].video_codec, 1);
    EXPECT_EQ(sink.metas[0].audio_codec, 3);
    for (const auto &m : sink.modes) EXPECT_EQ(m, "live/sess-live-1");
}

// An unknown device gives 202 from the endpoint, which the device turns
// into a failed open.
TEST(OnvifEndpoint, UnknownDeviceRefused)
{
    auto ep = onvifCreateDeviceMediaChannelEndpointDevice();
    DeviceCmdSetRealtimeAddr cmd;
    cmd.device_id = "no-such-camera";
    EXPECT_EQ(ep->OnOpenMediaChannel(&cmd), 202);
    DeviceCmdSetTalkAddr talk;
    talk.device_id = "no-such-camera";
    EXPECT_EQ(ep->OnOpenMediaChannel(&talk), 202);
    EXPECT_EQ(ep->OnCloseMediaChannel(), -1);
}

// Talk: the back channel opens on the talk URL, talk ready reaches the media
// server once with the back channel's format, talk start announces it again,
// and the viewer's audio is what the camera's back channel received.
TEST(OnvifEndpoint, TalkChannelCarriesAudioToTheBackChannel)
{
    Notices n;
    RecordingMediaSink sink;
    auto d = makeDevice("cam-talk", n);
    d->setMediaSessionSink(&sink);
    ASSERT_EQ(d->init(), 0);
    DeviceCmdSetTalkAddr cmd;
    cmd.device_id = "cam-talk";
    cmd.session_id = "sess-talk-1";
    cmd.talk_url = g_gst->url("/talk") + "?channel=1&proto=Onvif";
    ASSERT_EQ(d->requestTalkAddr(&cmd), 0);
    ASSERT_TRUE(sink.wait([&]() { return !sink.events.empty(); }, 30000));
    DeviceCmdTalkStart ts;
    ts.session_id = "sess-talk-1";
    ASSERT_EQ(d->requestTalkStart(&ts), 0);
    std::string sent;
    for (int i = 0; i < 25; ++i) {
        std::string frame(160, '\0');
        for (int k = 0; k < 160; ++k) frame[(size_t)k] = (char)((i * 5 + k * 7) & 0xff);
        DeviceCmdStreamSend s;
        s.session_id = "sess-talk-1";
        s.device_id = "cam-talk";
        s.data = (const uint8_t *)frame.data();
        s.length = (int32_t)frame.size();
        s.timestamp = (uint64_t)i * 20;
        ASSERT_EQ(d->requestSendTalkAudio(&s), 0);
        sent += frame;
    }
    ASSERT_TRUE(wait_for([&]() { return read_file(g_gst->talk_file()) == sent; }, 30000))
        << read_file(g_gst->talk_file()).size() << " of " << sent.size();
    DeviceCmdTalkStop stop;
    stop.session_id = "sess-talk-1";
    EXPECT_EQ(d->requestTalkStop(&stop), 0);
    std::lock_guard<std::mutex> l(sink.mu);
    int ready = 0;
    for (int e : sink.events) ready += e == STREAM_EVENT_TALK_READY;
    EXPECT_EQ(ready, 1);
    // The back channel's format: with talk ready, and again on talk start.
    ASSERT_EQ(sink.metas.size(), 2u);
    for (const auto &m : sink.metas) {
        EXPECT_EQ(m.audio_codec, 2);
        EXPECT_EQ(m.audio_sample_rate, 8000);
    }
    EXPECT_TRUE(sink.frames.empty());
}

// Liveness with a camera that stops answering (its process frozen): three
// missed probes, an answered one, three more missed probes keep the device
// online (only misses in a row count); the fourth miss in a row sends
// "logout"; once the camera answers again the next tick logs in.
TEST(OnvifDevice, OnlyMissedProbesInARowTakeTheDeviceOffline)
{
    FakeOnvifOptions o;
    o.user = kUser;
    o.password = g_password;
    FreezableCamera fc("onvifstop");
    ASSERT_NO_FATAL_FAILURE(fc.start(o));
    const pid_t pid = fc.pid;
    Notices n;
    auto d = makeDevice("cam-frozen", n, fc.cam->port());
    ASSERT_EQ(d->init(), 0);
    auto freeze = [&](bool on) {
        if (on) ASSERT_TRUE(stop_process(pid));
        else ASSERT_EQ(kill(pid, SIGCONT), 0);
    };
    freeze(true);
    for (int i = 0; i < 3; ++i) d->onTimer();
    EXPECT_EQ(d->offlineChecks(), 3);
    freeze(false);
    d->onTimer();
    EXPECT_EQ(d->offlineChecks(), 0);
    freeze(true);
    for (int i = 0; i < 3; ++i) d->onTimer();
    EXPECT_TRUE(d->online());
    EXPECT_TRUE(n.of("logout").empty());
    d->onTimer();
    EXPECT_FALSE(d->online());
    ASSERT_EQ(n.of("logout").size(), 1u);
    freeze(false);
    d->onTimer();
    EXPECT_TRUE(d->online());
    EXPECT_EQ(n.of("login").size(), 2u);
}

// A camera that goes offline while it stays added (four probes unanswered,
// or a reboot): its open live stream ends at the media server with the
// device-offline event at once, as at its removal, so that its players do
// not wait for their data time-out.
TEST(OnvifEndpoint, CameraGoneOfflineMidStreamEndsItsStream)
{
    FakeOnvifOptions o;
    o.user = kUser;
    o.password = g_password;
    o.rtsp_base = "rtsp://127.0.0.1:" + std::to_string(g_gst->port());
    FreezableCamera fc("onvifgone");
    ASSERT_NO_FATAL_FAILURE(fc.start(o));
    const pid_t pid = fc.pid;
    Notices n;
    RecordingMediaSink sink;
    auto d = makeDevice("cam-gone", n, fc.cam->port());
    d->setMediaSessionSink(&sink);
    ASSERT_EQ(d->init(), 0);
    const struct {
        const char *cause;
        std::function<void()> goAway;
    } rows[] = {
        {"four probes unanswered",
         [&] {
             ASSERT_TRUE(stop_process(pid));
             for (int i = 0; i < 4; ++i) d->onTimer();
             ASSERT_EQ(kill(pid, SIGCONT), 0);
         }},
        {"a reboot",
         [&] {
             DeviceCmdRebootDevice reboot;
             ASSERT_EQ(d->rebootDevice(&reboot), 0);
         }},
    };
    size_t row = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cause);
        if (!d->online()) d->onTimer();
        ASSERT_TRUE(d->online());
        ASSERT_NO_FATAL_FAILURE(start_live(*d, sink, "cam-gone", "sess-gone-" + std::to_string(row), 0, 10));
        {
            std::lock_guard<std::mutex> l(sink.mu);
            EXPECT_TRUE(sink.events.empty());
        }
        const size_t logouts = n.of("logout").size();
        r.goAway();
        EXPECT_FALSE(d->online());
        EXPECT_EQ(n.of("logout").size(), logouts + 1);
        EXPECT_EQ(d->mediaChannelCount(), 0u);
        {
            std::lock_guard<std::mutex> l(sink.mu);
            EXPECT_EQ(sink.events, std::vector<int>{STREAM_EVENT_DEVICE_OFFLINE});
            sink.events.clear();
            sink.frames.clear();
        }
        ++row;
    }
}

// PTZ requests as the camera receives them: the direction from the sign of
// each speed, the library's 0..250 scale, zoom and pan as two moves that
// both have to succeed, focus at half speed, stop.
TEST(OnvifDevicePtz, MovesReachTheCameraAsContinuousMoves)
{
    Notices n;
    auto d = makeDevice("cam-ptz", n);
    ASSERT_EQ(d->init(), 0);
    const struct {
        int pan, tilt, zoom;
        std::vector<std::string> lines;  // what the camera logged, in order
    } rows[] = {
        {3, 0, 0, {"x=-0.012000 y=0.000000 zoom=None"}},
        {-3, 0, 0, {"x=0.012000 y=0.000000 zoom=None"}},
        {0, 25, 0, {"x=0.000000 y=0.100000"}},
        {0, -25, 0, {"x=0.000000 y=-0.100000"}},
        {50, 25, 0, {"x=-0.200000 y=0.100000"}},
        {50, -25, 0, {"x=-0.200000 y=-0.100000"}},
        {-50, 25, 0, {"x=0.200000 y=0.100000"}},
        {-50, -25, 0, {"x=0.200000 y=-0.100000"}},
        {-3, 0, 5, {"zoom=0.100000", "x=0.012000 y=0.000000 zoom=None"}},
        {0, 0, -125, {"zoom=-0.500000"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.pan) + "," + std::to_string(r.tilt) + "," + std::to_string(r.zoom));
        const size_t from = g_cam->mark();
        DeviceCmdPtzMoveStart cmd;
        cmd.channelid = 1;
        cmd.panLeft = r.pan;
        cmd.tiltUp = r.tilt;
        cmd.zoomIn = r.zoom;
        ASSERT_EQ(d->requestPtzMoveStart(&cmd), 0);
        size_t at = from;
        for (const auto &want : r.lines) {
            ASSERT_TRUE(g_cam->wait_output("ContinuousMove", 5000, at));
            const std::string line = g_cam->request_line("ContinuousMove", at);
            EXPECT_NE(line.find("ch=1"), std::string::npos) << line;
            EXPECT_NE(line.find(want), std::string::npos) << line;
            at = g_cam->output().find(line, at) + line.size();
        }
    }
    size_t from = g_cam->mark();
    DeviceCmdPtzMoveStop stop;
    stop.channelid = 1;
    EXPECT_EQ(d->requestPtzMoveStop(&stop), 0);
    EXPECT_NE(g_cam->request_line("Stop", from), "");

    const struct {
        int far;
        bool sent;
        const char *speed;
        int after;
    } focus[] = {{1, false, "", 0}, {-1, false, "", 0}, {3, true, "continuous=0.01", 1}, {-3, true, "continuous=-0.01", -1}};
    for (const auto &f : focus) {
        SCOPED_TRACE(f.far);
        from = g_cam->mark();
        DeviceCmdPtzFiStart fi;
        fi.channelid = 0;
        fi.focusFar = f.far;
        ASSERT_EQ(d->requestPtzFiStart(&fi), 0);
        EXPECT_EQ(fi.focusFar, f.after);
        if (f.sent) {
            ASSERT_TRUE(g_cam->wait_output("timg Move", 5000, from));
            EXPECT_NE(g_cam->request_line("Move", from).find(f.speed), std::string::npos)
                << g_cam->request_line("Move", from);
        } else {
            EXPECT_EQ(g_cam->request_line("timg Move", from), "");
        }
    }
    // A channel without a PTZ object is a failure.
    DeviceCmdPtzMoveStart none;
    none.channelid = 7;
    none.panLeft = 10;
    EXPECT_EQ(d->requestPtzMoveStart(&none), -1);
}

// A camera without presets names the first one itself ("preset_1"); the
// number the user gave it still sets, lists, locates and deletes it.  The
// camera takes no token but its own.
TEST(OnvifDevicePtz, PresetKeepsTheUsersNumberOnACameraWithoutPresets)
{
    FakeOnvifCamera cam(camera_options({"--preset-tokens", "own"}));
    ASSERT_TRUE(cam.ready()) << cam.error();
    Notices n;
    auto d = makeDevice("cam-preset-no", n, cam.port());
    ASSERT_EQ(d->init(), 0);
    for (int number : {5, 17, 255, 1}) {
        SCOPED_TRACE(number);
        DeviceCmdPtzPresetSet set;
        set.channelid = 0;
        set.presetno = number;
        set.name = "spot " + std::to_string(number);
        size_t from = cam.mark();
        ASSERT_EQ(d->requestPtzPresetSet(&set), 0);
        ASSERT_TRUE(cam.wait_output("SetPreset auth=wsse", 5000, from));
        EXPECT_NE(cam.request_line("SetPreset", from).find("token=preset_1 "), std::string::npos)
            << cam.request_line("SetPreset", from);
        DeviceCmdPtzPresetsGet list;
        list.channelid = 0;
        ASSERT_EQ(d->requestPtzPresetsGet(&list), 0);
        ASSERT_EQ(list.presets.size(), 1u);
        EXPECT_EQ(list.presets[0].presetno, number);
        EXPECT_EQ(list.presets[0].name, set.name);
        DeviceCmdPtzPresetLocate go;
        go.channelid = 0;
        go.presetno = number;
        from = cam.mark();
        ASSERT_EQ(d->requestPtzPresetLocate(&go), 0);
        EXPECT_TRUE(cam.wait_output("GotoPreset auth=wsse ch=0 token=preset_1 ", 5000, from));
        DeviceCmdPtzPresetDel del;
        del.channelid = 0;
        del.presetno = number;
        ASSERT_EQ(d->requestPtzPresetDel(&del), 0);
        EXPECT_EQ(d->requestPtzPresetDel(&del), -1);  // gone
    }
    d->release();
}

TEST(OnvifDevicePtz, PresetsAndAbsolutePositions)
{
    Notices n;
    auto d = makeDevice("cam-preset", n);
    ASSERT_EQ(d->init(), 0);
    // The camera numbers its slots; the library names a new preset in the
    // form of a stored one, so the first preset takes the first slot.
    DeviceCmdPtzPresetSet first;
    first.channelid = 0;
    first.presetno = 1;
    first.name = "home";
    ASSERT_EQ(d->requestPtzPresetSet(&first), 0);
    DeviceCmdPtzPresetSet set;
    set.channelid = 0;
    set.presetno = 7;
    set.name = "door";
    size_t from = g_cam->mark();
    ASSERT_EQ(d->requestPtzPresetSet(&set), 0);
    // The number goes with the name; the list shows the name alone.
    EXPECT_NE(g_cam->request_line("SetPreset", from).find("name=7_door"), std::string::npos);
    DeviceCmdPtzPresetsGet list;
    list.channelid = 0;
    ASSERT_EQ(d->requestPtzPresetsGet(&list), 0);
    bool found = false;
    std::string seen;
    for (const auto &p : list.presets) {
        found = found || (p.presetno == 7 && p.name == "door");
        seen += std::to_string(p.presetno) + ":" + p.name + " ";
    }
    EXPECT_TRUE(found) << seen;
    DeviceCmdPtzPresetLocate go;
    go.channelid = 0;
    go.presetno = 7;
    from = g_cam->mark();
    ASSERT_EQ(d->requestPtzPresetLocate(&go), 0);
    EXPECT_NE(g_cam->request_line("GotoPreset", from), "");
    DeviceCmdPtzPresetDel del;
    del.channelid = 0;
    del.presetno = 7;
    from = g_cam->mark();
    ASSERT_EQ(d->requestPtzPresetDel(&del), 0);
    EXPECT_NE(g_cam->request_line("RemovePreset", from), "");
    EXPECT_EQ(d->requestPtzPresetDel(&del), -1);  // no longer there

    DeviceCmdPtzPositionCall call;
    call.channelid = 0;
    call.p = 2700;
    call.t = 900;
    call.z = 64;
    from = g_cam->mark();
    ASSERT_EQ(d->requestPtzPositionCall(&call), 0);
    EXPECT_NE(g_cam->request_line("AbsoluteMove", from).find("x=0.500000 y=0.500000 zoom=0.500000"), std::string::npos)
        << g_cam->request_line("AbsoluteMove", from);
    DeviceCmdPtzPositionGet get;
    get.channelid = 0;
    ASSERT_EQ(d->requestPtzPositionGet(&get), 0);
    EXPECT_EQ(get.p, 2700);
    EXPECT_EQ(get.t, 900);
    EXPECT_EQ(get.z, 64);
    // A channel the device does not have: the move is refused, not
    // reported done.
    call.channelid = 9;
    EXPECT_EQ(d->requestPtzPositionCall(&call), -1);
}

// Only the start of a motion event is reported: answers (T) (T) (F) (T)
// give two starts; (F, T) in one answer re-arms and reports; items of other
// names change nothing.
TEST(OnvifMotion, OnlyStartsAreReported)
{
    auto item = [](const char *name, bool v) {
        AlarmInfo_t a{};
        snprintf(a.name, sizeof a.name, "%s", name);
        a.state = v ? 1 : 0;
        return a;
    };
    const struct {
        std::vector<std::vector<AlarmInfo_t>> answers;
        std::vector<int> starts;
    } rows[] = {
        {{{item("IsMotion", true)}, {item("IsMotion", true)}, {item("IsMotion", false)}, {item("IsMotion", true)}},
         {1, 0, 0, 1}},
        {{{item("IsMotion", true)}, {item("IsMotion", false), item("IsMotion", true)}}, {1, 1}},
        {{{item("IsTamper", true), item("IsMotion", true), item("IsTamper", false)}, {item("IsTamper", false)}},
         {1, 0}},
        {{{item("IsMotionX", true)}, {item("", true)}}, {0, 0}},
    };
    for (const auto &r : rows) {
        bool idle = true;
        for (size_t i = 0; i < r.answers.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(countMotionStarts(r.answers[i], idle), r.starts[i]);
        }
    }
}

// A device removed while a live channel plays: its release closes the
// channel, the pull ends, and the device object goes without waiting on
// the stream.
TEST(OnvifEndpoint, DeviceRemovedMidStream)
{
    Notices n;
    RecordingMediaSink sink;
    auto d = makeDevice("cam-removed", n);
    d->setMediaSessionSink(&sink);
    ASSERT_EQ(d->init(), 0);
    ASSERT_NO_FATAL_FAILURE(start_live(*d, sink, "cam-removed", "sess-removed", 0, 10));
    EXPECT_EQ(d->release(), 0);
    EXPECT_EQ(d->mediaChannelCount(), 0u);
    size_t after;
    {
        std::lock_guard<std::mutex> l(sink.mu);
        after = sink.frames.size();
    }
    d.reset();
    EXPECT_EQ(onvif::findOnvifDevice("cam-removed"), nullptr);
    std::lock_guard<std::mutex> l(sink.mu);
    EXPECT_EQ(sink.frames.size(), after);
}

// A camera that answers every pull at once (the fake does) is not pulled in
// a busy loop: the chain waits the driver's shortest pull interval between
// two pulls of the same subscription.
TEST(OnvifDevice, PullsOfACameraAnsweringAtOncePaced)
{
    auto &pump = onvif::OnvifPullPump::instance();
    const uint64_t interval = 300;
    pump.setMinPullIntervalMs(interval);
    Notices n;
    const size_t from = g_cam->mark();
    auto d = makeDevice("cam-paced", n);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(d->init(), 0);
    ASSERT_TRUE(n.waitFor("alarm_report", 4, 30000));
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    d.reset();
    pump.setMinPullIntervalMs(onvif::OnvifPullPump::kMinPullIntervalMs);
    // The subscription this device made, then its pulls.
    const std::string out = g_cam->output().substr(from);
    const std::string created = g_cam->request_line("CreatePullPointSubscription", from);
    const size_t at = created.find(" sub=");
    ASSERT_NE(at, std::string::npos) << created;
    const std::string sub = "sub=" + created.substr(at + 5, created.find_first_of(" \n", at + 5) - at - 5);
    size_t pulls = 0;
    for (size_t p = out.find("PullMessages"); p != std::string::npos; p = out.find("PullMessages", p + 1)) {
        const std::string line = out.substr(p, out.find('\n', p) - p);
        if (line.find(sub + " ") != std::string::npos) ++pulls;
    }
    // Four motion starts take seven pulls at least (one message per pull,
    // true and false in turn); pacing allows one per interval, plus the
    // first.
    EXPECT_GE(pulls, 7u);
    EXPECT_LE((double)pulls, elapsed_ms / (double)interval + 2) << pulls << " pulls in " << elapsed_ms << " ms";
}

// The network search of the HTTP API through the driver: a range sweep
// finds a camera answering WS-Discovery probes on its address (a camera of
// its own, on 127.0.0.7 and the standard discovery port).
TEST(OnvifDriverSearch, RangeSweepFindsTheCamera)
{
    FakeOnvifOptions o;
    o.user = kUser;
    o.password = g_password;
    o.bind = "127.0.0.7";
    o.advertise_ip = "127.0.0.7";
    o.discovery = true;
    // The fake's last --discovery-port wins: the standard port the library
    // probes.
    o.launcher = {"/bin/sh", "-c", "exec \"$0\" \"$@\" --discovery-port 3702"};
    FakeOnvifCamera cam(o);
    if (!cam.ready()) GTEST_SKIP() << "discovery port 3702 on 127.0.0.7 not available: " << cam.error();
    ASSERT_EQ(cam.discovery_port(), 3702);
    DeviceCmdSearch order;
    order.access_protocol = "Onvif";
    order.start_ip = "127.0.0.7";
    order.end_ip = "127.0.0.7";
    ASSERT_EQ(onvifSearchDevices(order), 0);
    ASSERT_EQ(order.results.size(), 1u);
    EXPECT_EQ(order.results[0].device_ip, "127.0.0.7");
    EXPECT_EQ(order.results[0].device_port, cam.port());
    EXPECT_EQ(order.results[0].device_hardware, "FC-1");
    EXPECT_FALSE(order.results[0].device_name.empty());
}

// A description with another address (the device moved; the manager
// replaces the record) is logged in at the new address.
TEST(OnvifDevice, NewAddressGetsANewHandle)
{
    FakeOnvifOptions o;
    o.user = kUser;
    o.password = g_password;
    FakeOnvifCamera moved(o);
    ASSERT_TRUE(moved.ready()) << moved.error();
    Notices n;
    auto d = makeDevice("cam-moved", n);
    ASSERT_EQ(d->init(), 0);
    auto next = std::make_shared<DeviceInfo>(*d->getDeviceInfo());
    next->device_port = (uint32_t)moved.port();
    d->setDeviceInfo(next);
    const size_t from = moved.mark();
    ASSERT_EQ(d->init(), 0);
    EXPECT_NE(moved.request_line("GetScopes", from), "");
    EXPECT_EQ(n.of("login").back()["param"]["port"].asString(), std::to_string(moved.port()));
}

// A stalled pull chain is restarted only once more than 120 s have passed
// since the last handled answer (the device's clock is the test's).
TEST(OnvifDevice, StalledChainRestartedAfter120Seconds)
{
    auto &pump = onvif::OnvifPullPump::instance();
    pump.setMinPullIntervalMs(600000);  // no pull of its own after the first answer
    TempDir dir("onvifstall");
    auto *file = Brakmont::Infra::CLogFile::instance();
    ASSERT_EQ(file->setLogPath(dir.path().c_str(), "onvif.log"), 0);
    std::atomic<int64_t> clock{1000000};
    Notices n;
    auto d = makeDevice("cam-stall", n);
    d->setClock([&]() { return clock.load(); });
    ASSERT_EQ(d->init(), 0);
    ASSERT_TRUE(n.waitFor("alarm_report", 1, 20000));  // the first answer is handled
    const std::string restart = "dev sn:cam-stall current:";
    auto logged = [&]() {
        file->flush();
        return read_file(file->currentPath()).find(restart) != std::string::npos;
    };
    clock = 1000000 + 120;
    EXPECT_EQ(d->reSubscribeAlarmInfo(), 0);
    EXPECT_FALSE(logged());
    const size_t from = g_cam->mark();
    clock = 1000000 + 121;
    EXPECT_EQ(d->reSubscribeAlarmInfo(), 0);
    EXPECT_TRUE(logged());
    EXPECT_TRUE(g_cam->wait_output("PullMessages", 5000, from));
    d.reset();
    file->reset();
    pump.setMinPullIntervalMs(onvif::OnvifPullPump::kMinPullIntervalMs);
}

// Channels that appear and disappear on the device between two
// enumerations (the camera replaced on the same port by one with more,
// then fewer channels): one channel_state_notice for the added channel
// (state 1), one for the removed one (state 2), and the table follows.
TEST(OnvifDevice, AddedAndRemovedChannelsAnnounced)
{
    auto start = [&](int port, int channels) {
        FakeOnvifOptions o;
        o.user = kUser;
        o.password = g_password;
        o.channels = channels;
        // The fake's last --port wins: the port the device knows.
        if (port) o.launcher = {"/bin/sh", "-c", "exec \"$0\" \"$@\" --port " + std::to_string(port)};
        return std::make_unique<FakeOnvifCamera>(o);
    };
    auto cam = start(0, 2);
    ASSERT_TRUE(cam->ready()) << cam->error();
    const int port = cam->port();
    Notices n;
    auto d = makeDevice("cam-grow", n, port);
    ASSERT_EQ(d->init(), 0);
    ASSERT_EQ(d->getDeviceInfo()->channels.size(), 2u);

    cam.reset();
    cam = start(port, 3);
    ASSERT_TRUE(cam->ready()) << cam->error();
    ASSERT_EQ(cam->port(), port);
    ASSERT_EQ(d->handleChannelsChanged(), 0);
    auto states = n.of("channel_state_notice");
    ASSERT_EQ(states.size(), 1u);
    ASSERT_EQ(states[0]["param"]["video_channel"].size(), 1u);
    EXPECT_EQ(states[0]["param"]["video_channel"][0]["channel_id"].asUInt(), 2u);
    EXPECT_EQ(states[0]["param"]["video_channel"][0]["channel_state"].asUInt(), 1u);
    EXPECT_EQ(states[0]["param"]["video_channel"][0]["channel_name"].asString(), "Cam3");
    EXPECT_EQ(d->getDeviceInfo()->channels.size(), 3u);

    cam.reset();
    cam = start(port, 1);
    ASSERT_TRUE(cam->ready()) << cam->error();
    ASSERT_EQ(d->handleChannelsChanged(), 0);
    states = n.of("channel_state_notice");
    ASSERT_EQ(states.size(), 2u);
    const Json::Value &removed = states[1]["param"]["video_channel"];
    ASSERT_EQ(removed.size(), 2u);  // channels 1 and 2
    for (const auto &c : removed) EXPECT_EQ(c["channel_state"].asUInt(), 2u);
    EXPECT_EQ(removed[0]["channel_id"].asUInt(), 1u);
    EXPECT_EQ(removed[1]["channel_id"].asUInt(), 2u);
    EXPECT_EQ(d->getDeviceInfo()->channels.size(), 1u);
    EXPECT_EQ(d->getDeviceInfo()->channels.count("0"), 1u);
    EXPECT_TRUE(n.of("logout").empty());
}

// The test camera's pull point as a camera's: with events to report
// (motion pending on every pull) a pull is answered at once with them;
// with nothing to report it is held until its Timeout and answered empty,
// or answered with a fault as soon as its subscription goes -- so that the
// gateway's pull chain costs what it costs against a camera, and the
// benchmarks that idle cameras measure are fair.
TEST(OnvifCameraPullPoint, IdleCameraHoldsAPullUntilItsTimeout)
{
    FakeOnvifCamera idle(camera_options({"--alarms-per-pull", "0"}));
    ASSERT_TRUE(idle.ready()) << idle.error();
    struct Row {
        FakeOnvifCamera *cam;
        int timeout_s;
        size_t alarms;
        bool held;
    };
    const Row rows[] = {{g_cam.get(), 5, 2, false}, {&idle, 1, 0, true}, {&idle, 2, 0, true}};
    auto session = [&](FakeOnvifCamera &cam, ovfTargetInfo_s &target) {
        target = ovfTargetInfo_s{};
        snprintf(target.service_url, sizeof target.service_url, "%s", cam.device_url().c_str());
        snprintf(target.ip, sizeof target.ip, "127.0.0.1");
        EXPECT_EQ(ovf_target_set_credentials(&target, kUser, g_password.c_str()), 0);
        return ONVIF_ENTER_SOAP(&target);
    };
    auto subscribe = [&](soap *s, FakeOnvifCamera &cam) {
        _tev__CreatePullPointSubscription c{};
        _tev__CreatePullPointSubscriptionResponse cr{};
        EXPECT_EQ(zksoap_call___tev__CreatePullPointSubscription(s, cam.service_url("event_service").c_str(), nullptr,
                                                                 &c, &cr),
                  0);
        return cr.SubscriptionReference ? std::string(cr.SubscriptionReference) : std::string();
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("timeout " + std::to_string(r.timeout_s) + " s, alarms " + std::to_string(r.alarms));
        ovfTargetInfo_s target;
        soap *s = session(*r.cam, target);
        ASSERT_NE(s, nullptr);
        const std::string pull = subscribe(s, *r.cam);
        ASSERT_FALSE(pull.empty());
        ASSERT_EQ(ONVIF_RE_DIGEST_SOAP(s, &target), 0);
        _tev__PullMessages pm{r.timeout_s, 10, nullptr, {}, ""};
        std::vector<AlarmInfo_t> alarms;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ovf_pull_messages(s, pull.c_str(), &pm, alarms), 0) << s->error_text;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(alarms.size(), r.alarms);
        if (r.held) {
            EXPECT_GE(took, r.timeout_s - 0.05) << "an idle camera answered its pull at once";
        }
        ONVIF_LEAVE_SOAP(&target, s);
    }
    // A held pull ends with a fault once its subscription is taken away.
    ovfTargetInfo_s pt, ut;
    soap *ps = session(idle, pt);
    soap *us = session(idle, ut);
    ASSERT_NE(ps, nullptr);
    ASSERT_NE(us, nullptr);
    const std::string pull = subscribe(ps, idle);
    ASSERT_FALSE(pull.empty());
    ASSERT_EQ(ONVIF_RE_DIGEST_SOAP(ps, &pt), 0);
    int pulled = 0;
    std::thread puller([&] {
        _tev__PullMessages pm{60, 10, nullptr, {}, ""};
        std::vector<AlarmInfo_t> alarms;
        pulled = ovf_pull_messages(ps, pull.c_str(), &pm, alarms);
    });
    _wsnt__Unsubscribe un{};
    _wsnt__UnsubscribeResponse ur{};
    EXPECT_EQ(zksoap_call___wsnt__Unsubscribe(us, pull.c_str(), nullptr, &un, &ur), 0);
    const auto t0 = std::chrono::steady_clock::now();
    puller.join();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 30.0);
    EXPECT_EQ(pulled, NVCERR_OPERATION_REFUSED);
    ONVIF_LEAVE_SOAP(&pt, ps);
    ONVIF_LEAVE_SOAP(&ut, us);
}
