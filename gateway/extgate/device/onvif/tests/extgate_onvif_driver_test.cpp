// The ONVIF driver inside the device manager: found through its factory
// under "Onvif", started by the manager, restoring the registry's devices
// (after the registry failed once), the device logged in by the manager's
// schedule, commands through the manager's command port answered by the
// camera, and the device gone with its pulls after deletion.  One fake
// camera for the program.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/device_manager.h"
#include "onvif_device.h"
#include "onvif_driver.h"
#include "rtsp_api.h"
#include "tests/support/fake_onvif_camera.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace qorv::test;
using namespace extgate;

namespace {

std::string g_password;
std::unique_ptr<FakeOnvifCamera> g_cam;

class CameraEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_password = random_text(12);
        FakeOnvifOptions o;
        o.password = g_password;
        g_cam = std::make_unique<FakeOnvifCamera>(o);
        ASSERT_TRUE(g_cam->ready()) << g_cam->error();
    }
    void TearDown() override
    {
        onvif::stopOnvifRestore();
        CDeviceManager::instance()->stop();
        g_cam.reset();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new CameraEnv);

Json::Value parse(const std::string &text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string err;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text.data(), text.data() + text.size(), &v, &err);
    return v;
}

}  // namespace

TEST(OnvifDriver, RestoredThroughTheManagerAndAnsweringCommands)
{
    onvif::linkOnvifDriver();
    ASSERT_EQ(DeviceDriverFactory::GetDeviceDriver("Onvif"), onvifDriverRecord());

    std::mutex mu;
    std::vector<std::string> logins;
    // Whoever reads the login notice may send a command at once: the device
    // is then logged in whole (its event subscription made) and takes it,
    // although the manager's init of the device has not returned yet.
    std::string loginReply;
    int loginResult = -1;
    bool subscribedBeforeNotice = false;
    DeviceEventCallbacks cb;
    cb.online = [&](const EventDeviceOnline &e) {
        {
            std::lock_guard<std::mutex> l(mu);
            logins.push_back(e.device_id + ":" + (*e.body)["code"].asString() + ":" + e.access_protocol);
        }
        if ((*e.body)["code"].asInt() == 1000 && logins.size() == 1) {
            subscribedBeforeNotice = g_cam->wait_output("REQ tev CreatePullPointSubscription", 5000);
            loginResult = CDeviceManager::instance()->sendCmd(
                e.device_id, "dev_get_hwinfo",
                R"({"method":"dev_get_hwinfo","request_id":"1-0","param":{"device_id":"cam-restored"}})", loginReply);
        }
        return 0;
    };
    std::atomic<int> asked{0};
    onvif::OnvifDriverOptions opt;
    opt.net_card = "lo";
    opt.registry_retry_ms = 100;
    opt.get_device_list = [&](std::vector<onvif::RegistryDevice> &list) {
        // The registry is down at the first attempt.
        if (asked++ == 0) return 1;
        list.push_back({"cam-restored", "admin", g_password, "127.0.0.1", g_cam->port()});
        return 0;
    };
    onvif::configureOnvifDriver(opt);

    CDeviceManager *m = CDeviceManager::instance();
    DeviceManagerSettings s;
    s.enable_onvif = true;
    s.start_thread = false;
    s.init_pause_ms = 0;
    ASSERT_EQ(m->init(s, cb, nullptr), 0);
    ASSERT_TRUE(wait_for([&]() { return m->getDevicesTotal() == 1; }, 20000));
    EXPECT_EQ(asked.load(), 2);
    m->checkDevices();
    ASSERT_EQ(m->getDevicesOnline(), 1);
    {
        std::lock_guard<std::mutex> l(mu);
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(logins[0], "cam-restored:1000:Onvif");
    }
    EXPECT_TRUE(subscribedBeforeNotice) << "the login notice went out before the event subscription";
    EXPECT_EQ(loginResult, 0) << loginReply;
    EXPECT_EQ(parse(loginReply)["code"].asInt(), 0) << loginReply;
    EXPECT_EQ(parse(loginReply)["result"]["sn"].asString(), "cam-restored") << loginReply;
    DeviceInfoPtr info = m->getDeviceByDevID("cam-restored")->getDeviceInfo();
    EXPECT_EQ(info->device_kind, DEVICE_KIND_ONVIF);
    EXPECT_EQ(info->device_type, DEVICE_TYPE_CAMERA);

    std::string reply;
    ASSERT_EQ(m->sendCmd("cam-restored", "dev_get_hwinfo",
                         R"({"method":"dev_get_hwinfo","request_id":"1-1","param":{"device_id":"cam-restored"}})",
                         reply),
              0)
        << reply;
    Json::Value v = parse(reply);
    EXPECT_EQ(v["code"].asInt(), 0) << reply;
    EXPECT_EQ(v["result"]["sn"].asString(), "cam-restored") << reply;
    EXPECT_EQ(v["result"]["type"].asString(), "Fake Camera") << reply;

    reply.clear();
    ASSERT_EQ(m->sendCmd("cam-restored", "ptz_move_stat_get",
                         R"({"method":"ptz_move_stat_get","request_id":"1-2","param":{"device_id":"cam-restored","channelid":0}})",
                         reply),
              0)
        << reply;
    EXPECT_EQ(parse(reply)["result"]["movespeed"].asInt(), 128) << reply;

    // Device commands through the command port reach the camera as the
    // requests the fake logs.
    const struct {
        const char *method;
        const char *param;  // inside "param", besides device_id
        const char *op;     // the camera's operation
        const char *seen;   // in its REQ line
    } cmds[] = {
        {"ptz_move_start", R"("channelid":0,"panLeft":50,"tiltUp":-25,"zoomIn":0)", "ContinuousMove",
         "x=-0.200000 y=-0.100000"},
        {"ptz_move_stop", R"("channelid":0)", "tptz Stop", "ch=0"},
        {"ptz_fi_start", R"("channelid":0,"focusFar":-3,"irisOpen":0)", "timg Move", "continuous=-0.01"},
        {"ptz_fi_stop", R"("channelid":0)", "timg Stop", "auth=wsse"},
        {"ptz_position_call", R"("channelid":0,"p":900,"t":-900,"z":32)", "AbsoluteMove",
         "x=-0.500000 y=-0.500000 zoom=0.250000"},
        {"ptz_position_get", R"("channelid":0)", "GetStatus", "auth=wsse"},
        {"ptz_preset_set", R"("channelid":0,"presetno":1,"name":"gate")", "SetPreset", "name=1_gate"},
        {"ptz_presets_get", R"("channelid":0)", "GetPresets", "auth=wsse"},
        {"ptz_preset_locate", R"("channelid":0,"presetno":1,"movespeed":5)", "GotoPreset", "auth=wsse"},
        {"ptz_preset_delete", R"("channelid":0,"presetno":1)", "RemovePreset", "auth=wsse"},
        {"dev_reboot", R"("channelid":0)", "SystemReboot", "auth=wsse"},
    };
    int n = 10;
    for (const auto &c : cmds) {
        SCOPED_TRACE(c.method);
        const size_t from = g_cam->mark();
        const std::string request = std::string(R"({"method":")") + c.method + R"(","request_id":"1-)" +
                                    std::to_string(++n) + R"(","param":{"device_id":"cam-restored",)" + c.param + "}}";
        reply.clear();
        EXPECT_EQ(m->sendCmd("cam-restored", c.method, request, reply), 0) << reply;
        EXPECT_EQ(parse(reply)["code"].asInt(), 0) << reply;
        ASSERT_TRUE(g_cam->wait_output(c.op, 5000, from)) << g_cam->output().substr(from);
        const std::string line = g_cam->request_line(std::string(c.op).substr(std::string(c.op).find(' ') + 1), from);
        EXPECT_NE(line.find(c.seen), std::string::npos) << line;
    }
    // The position read answered from the camera's status: where the
    // absolute move put it.
    reply.clear();
    ASSERT_EQ(m->sendCmd("cam-restored", "ptz_position_get",
                         R"({"method":"ptz_position_get","request_id":"1-99","param":{"device_id":"cam-restored","channelid":0}})",
                         reply),
              0);
    v = parse(reply);
    EXPECT_EQ(v["result"]["p"].asInt(), 900) << reply;
    EXPECT_EQ(v["result"]["t"].asInt(), -900) << reply;
    EXPECT_EQ(v["result"]["z"].asInt(), 32) << reply;

    // Deleted: released by the manager's next scan and gone from the
    // driver's table once the last holder lets go.
    ASSERT_EQ(m->deleteDeviceByDevID("cam-restored"), 0);
    info.reset();
    m->checkDevices();
    EXPECT_EQ(m->getDevicesTotal(), 0);
    EXPECT_EQ(onvif::findOnvifDevice("cam-restored"), nullptr);
}
