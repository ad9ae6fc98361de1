// The PTZ and device-settings handlers against a recording device: which
// parameter record each method builds from its request, the reply heads
// (method and request_id echoed), and the failures kept inside the reply.
#include <gtest/gtest.h>

#include "fake_driver.h"
#include "gbsignal/service/restful/api.h"
#include "gbsignal/service/restful/handlers.h"

namespace {

using nlohmann::json;
namespace fw = gbsignal::framework;
using gbtest::Error;

// Calls the send_cmd handlers straight from the Methods() table, with no HTTP server between. A
// test builds a request, the handler turns it into a parameter record for the device, and
// PtzDevice keeps that record for the test to inspect. PTZ and reboot calls land in the overrides
// below, while name settings go through the base fake's DeviceConfigure and are read from calls().
// Driver and device are made anew for each test, so records and injected errors do not carry over.
const std::string kDev = "34020000001320000001";

// Records the PTZ and control parameters it is given.
class PtzDevice : public gbtest::FakeDevice {
public:
    using FakeDevice::FakeDevice;
    std::vector<std::string> ops;
    fw::PTZMoveFICtrlParam move;
    fw::PTZPresetCtrlParam preset;
    fw::PTZGuardParam guard;
    fw::PTZZoomZoneParam zone;
    fw::PTZPatrolCtrlParam patrol;
    fw::DeviceCtrlParam ctrl;
    fw::PTZPresetList presets;
    std::string error;  // every operation fails with it when set

    // The overrides store their parameters before calling this, so a record is kept even when the
    // operation is made to fail. An empty error string returns a default Error, which the handlers
    // report as success.
    Error done(const char *op)
    {
        ops.push_back(op);
        return error.empty() ? Error() : Error::New(error);
    }
    Error PTZMoveFICtrl(uint64_t, const fw::PTZMoveFICtrlParam &p) override { move = p; return done("move"); }
    Error PTZPresetCtrl(uint64_t, const fw::PTZPresetCtrlParam &p) override { preset = p; return done("preset"); }
    Error PTZGuardCtrl(uint64_t, const fw::PTZGuardParam &p) override { guard = p; return done("guard"); }
    Error PTZZoomZoneCtrl(uint64_t, const fw::PTZZoomZoneParam &p) override { zone = p; return done("zone"); }
    // The parameter is a non-const reference, but this fake leaves it unchanged, so a patrolid in
    // the reply is the one from the request.
    Error PTZPatrolCtrl(uint64_t, fw::PTZPatrolCtrlParam &p) override { patrol = p; return done("patrol"); }
    // The list is handed out before the error is decided, so a failing query still fills out.
    Error PTZQueryPresets(uint64_t, int64_t, fw::PTZPresetList &out) override
    {
        out = presets;
        return done("presets");
    }
    Error DeviceControl(uint64_t, const fw::DeviceCtrlParam &p) override { ctrl = p; return done("control"); }
};

class PtzSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver = std::make_shared<gbtest::FakeDriver>();
        dev = std::make_shared<PtzDevice>(kDev);
        // The driver finds the device under this id, and the test keeps its own pointer to the
        // same object to read the records.
        driver->devices[kDev] = dev;
    }
    // Wraps param in the usual request head and passes it on as text, as a handler expects. The
    // reply is dumped and parsed again, so the tests compare the JSON a client would read. Passing
    // another device id reaches the unknown-device path.
    json call(const std::string &method, const json &param, const std::string &device = kDev)
    {
        json body = {{"method", method}, {"request_id", "rq-9"}, {"param", param}};
        return json::parse(gbsignal::restful::Methods().at(method).handler(driver, device, body.dump()).dump());
    }
    std::shared_ptr<gbtest::FakeDriver> driver;
    std::shared_ptr<PtzDevice> dev;
};

TEST_F(PtzSettingsTest, MoveAndFocusParameters)
{
    // The numbers are the expected record. A start passes signed values through (panLeft -5 gives
    // Pan -5), and a stop gives zeros whatever was sent (panLeft 5 gives Pan 0). Keys of the other
    // family are dropped: focusFar 8 in a move gives Focus 0, and panLeft 1 in a focus request
    // gives Pan 0.
    struct Case {
        const char *method;
        json param;
        int64_t type, pan, tilt, zoom, focus, iris;
    } cases[] = {
        {"ptz_move_start", {{"channelid", 2}}, 0, 0, 0, 0, 0, 0},
        {"ptz_move_start", {{"channelid", 2}, {"panLeft", -5}, {"tiltUp", 6}, {"zoomIn", 7}, {"focusFar", 8}}, 0, -5, 6,
         7, 0, 0},
        {"ptz_move_stop", {{"channelid", 2}, {"panLeft", 5}, {"tiltUp", 6}, {"zoomIn", 7}}, 1, 0, 0, 0, 0, 0},
        {"ptz_fi_start", {{"channelid", 2}, {"focusFar", -3}, {"irisOpen", 4}, {"panLeft", 1}}, 2, 0, 0, 0, -3, 4},
        {"ptz_fi_stop", {{"channelid", 2}, {"focusFar", 3}}, 3, 0, 0, 0, 0, 0},
        // Keys match without regard to case.
        {"ptz_move_start", {{"CHANNELID", 2}, {"panleft", 9}}, 0, 9, 0, 0, 0, 0},
    };
    // The device is shared by the rows, but a call replaces the whole move record. A stale value
    // would show: the second row leaves Pan at -5 and the third expects 0.
    for (auto &c : cases) {
        SCOPED_TRACE(c.param.dump());
        json r = call(c.method, c.param);
        EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();
        EXPECT_EQ(r["error"]["message"], "Success");
        EXPECT_EQ(r["method"], c.method);
        EXPECT_EQ(r["request_id"], "rq-9");
        EXPECT_EQ(dev->move.ChannelID, 2);
        EXPECT_EQ(dev->move.Type, c.type);
        EXPECT_EQ(dev->move.Pan, c.pan);
        EXPECT_EQ(dev->move.Tilt, c.tilt);
        EXPECT_EQ(dev->move.Zoom, c.zoom);
        EXPECT_EQ(dev->move.Focus, c.focus);
        EXPECT_EQ(dev->move.Iris, c.iris);
    }
}

TEST_F(PtzSettingsTest, PresetGuardZoneAndPatrolParameters)
{
    // The three preset methods share one record and differ in Type: 7 for delete, 5 for set and 8
    // for locate.
    json r = call("ptz_preset_delete", {{"channelid", 1}, {"presetno", 4}, {"name", "Gate"}, {"movespeed", 3}});
    EXPECT_EQ(r["error"]["errorcode"], 0);
    EXPECT_EQ(dev->preset.Type, 7);
    EXPECT_EQ(dev->preset.PresetNo, 4);
    EXPECT_EQ(dev->preset.PresetName, "Gate");
    EXPECT_EQ(dev->preset.MoveSpeed, 3);
    // There is no channelid here, and the request must still reach the device.
    call("ptz_preset_set", {{"presetno", 4}});
    EXPECT_EQ(dev->preset.Type, 5);
    call("ptz_preset_locate", {{"presetno", 4}});
    EXPECT_EQ(dev->preset.Type, 8);

    // The reading method goes through the same PTZGuardCtrl call as the other three, so Type is
    // what tells them apart.
    struct Guard {
        const char *method;
        int64_t type;
    } guards[] = {{"ptz_guard_set", 10}, {"ptz_guard_action", 11}, {"ptz_guard_pause", 12}, {"ptz_guard_get", 9}};
    for (auto &g : guards) {
        // The request names differ from the record's: preset fills PresetNo, staySeconds fills
        // StaySecond and bstart fills Enable.
        r = call(g.method, {{"channelid", 1}, {"preset", 2}, {"staySeconds", 40}, {"bstart", true}});
        EXPECT_EQ(r["error"]["errorcode"], 0);
        EXPECT_EQ(dev->guard.Type, g.type) << g.method;
        EXPECT_EQ(dev->guard.StaySecond, 40);
        EXPECT_EQ(dev->guard.PresetNo, 2);
        EXPECT_TRUE(dev->guard.Enable);
    }

    // The picture's width stays its width.
    r = call("ptz_zoom_zone", {{"channelid", 1},
                               {"cmd", 193},
                               {"zoneinfo", {{"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}, {"videoWidth", 1920}, {"videoHeight", 1080}}}});
    EXPECT_EQ(r["error"]["errorcode"], 0);
    EXPECT_EQ(dev->zone.Cmd, 193);
    // The six zone values all differ, so two swapped fields would fail the checks.
    EXPECT_EQ(dev->zone.X, 1);
    EXPECT_EQ(dev->zone.Y, 2);
    EXPECT_EQ(dev->zone.W, 3);
    EXPECT_EQ(dev->zone.H, 4);
    EXPECT_EQ(dev->zone.VideoWidth, 1920);
    EXPECT_EQ(dev->zone.VideoHeight, 1080);

    r = call("ptz_patrol_set_speed", {{"channelid", 1}, {"patrolid", 6}, {"presetno", 2}, {"staySeconds", 9},
                                      {"presetindex", 3}, {"speed", 5}});
    EXPECT_EQ(r["error"]["errorcode"], 0);
    EXPECT_EQ(r["result"]["patrolid"], 6);
    EXPECT_EQ(dev->patrol.Type, 20);
    EXPECT_EQ(dev->patrol.StaySecond, 9);
    EXPECT_EQ(dev->patrol.PresetIndex, 3);
    EXPECT_EQ(dev->patrol.Speed, 5);

    // The numbers are out of order on purpose: the reply must keep the device's order, 3 before 1,
    // and not sort.
    dev->presets.Presets = {{3, "Gate"}, {1, "Yard"}};
    r = call("ptz_presets_get", {{"channelid", 1}});
    EXPECT_EQ(r["result"]["presetsList"], json::parse(R"([{"presetno":3,"name":"Gate"},{"presetno":1,"name":"Yard"}])"));
    // A successful query with no presets must answer an empty array, unlike the null expected
    // after a failure.
    dev->presets.Presets.clear();
    r = call("ptz_presets_get", {{"channelid", 1}});
    EXPECT_EQ(r["result"]["presetsList"], json::array());
}

TEST_F(PtzSettingsTest, RebootFollowsTheChannel)
{
    // Channel 0 means the device as a whole, and channel 3 turns the same method into a channel
    // reboot.
    json r = call("dev_reboot", {{"channelid", 0}});
    EXPECT_EQ(r["error"]["errorcode"], 0);
    EXPECT_EQ(r["request_id"], "rq-9");
    EXPECT_EQ(dev->ctrl.Cmd, fw::kRebootDevice);
    r = call("dev_reboot", {{"channelid", 3}});
    EXPECT_EQ(dev->ctrl.Cmd, fw::kRebootChannel);
    EXPECT_EQ(dev->ctrl.ChannelID, 3);
}

TEST_F(PtzSettingsTest, SettingsBuildTheirConfigureRecords)
{
    json r = call("dev_set_info", {{"name", "Front"}});
    EXPECT_EQ(r["error"]["errorcode"], 0);
    EXPECT_EQ(r["request_id"], "rq-9");
    r = call("chnosd_set_param", {{"channelid", 2}, {"attr", {{"channelName", "Yard"}}}});
    EXPECT_EQ(r["error"]["errorcode"], 0);
    // The nullptr becomes a JSON null param, which this method must accept.
    r = call("dev_get_info", nullptr);
    EXPECT_EQ(r["error"]["errorcode"], 0);
    EXPECT_EQ(r["request_id"], "rq-9");
    // Read after all three requests: the get must produce a DeviceConfigure call of its own, which
    // makes the count 3.
    auto calls = dev->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].config.Type, fw::kSetDeviceName);
    EXPECT_EQ(calls[0].config.DeviceName, "Front");
    EXPECT_EQ(calls[1].config.Type, fw::kSetChannelName);
    EXPECT_EQ(calls[1].config.ChannelID, 2);
    EXPECT_EQ(calls[1].config.ChannelName, "Yard");
    EXPECT_EQ(calls[2].config.Type, fw::kGetDeviceName);
}

TEST_F(PtzSettingsTest, FailuresStayInTheReply)
{
    // Every method of both families: unreadable body, unknown device, a
    // failing device.
    const char *methods[] = {"ptz_move_start", "ptz_preset_set", "ptz_presets_get", "ptz_zoom_zone",
                             "ptz_guard_action", "ptz_patrol_create", "ptz_patrols_get", "dev_reboot",
                             "dev_set_info", "dev_get_info", "chnosd_set_param", "chnosd_get_param"};
    for (const char *m : methods) {
        SCOPED_TRACE(m);
        // The handler is called directly because call() can build only well-formed JSON.
        auto &h = gbsignal::restful::Methods().at(m).handler;
        json r = json::parse(h(driver, kDev, "{not json").dump());
        EXPECT_EQ(r["error"]["errorcode"], -1);
        EXPECT_EQ(r["error"]["message"], "Parse request body failed");
        // Nothing could be read from the body, so there is no method or request_id to echo.
        EXPECT_EQ(r["method"], "");
        EXPECT_EQ(r["request_id"], "");
        // A text where a number belongs must count as an unreadable body, not as channel 0.
        r = json::parse(h(driver, kDev, json{{"method", m}, {"param", {{"channelid", "one"}}}}.dump()).dump());
        if (std::string(m) != "dev_set_info" && std::string(m) != "dev_get_info") {
            EXPECT_EQ(r["error"]["message"], "Parse request body failed") << r.dump();
        }
        // This body is well formed, so the reply carries its method and request_id along with the
        // error.
        r = call(m, {{"channelid", 1}}, "34020000001320000099");
        EXPECT_EQ(r["error"]["errorcode"], -1);
        EXPECT_EQ(r["error"]["message"], "Device not exist");
        EXPECT_EQ(r["method"], m);
        EXPECT_EQ(r["request_id"], "rq-9");
    }
    // Two switches are needed: error covers the operations PtzDevice overrides, and the fail entry
    // covers DeviceConfigure, which it inherits.
    dev->error = "Request Timeout";
    dev->fail["DeviceConfigure"] = "Request Timeout";
    for (const char *m : methods) {
        SCOPED_TRACE(m);
        json r = call(m, {{"channelid", 1}});
        if (std::string(m) == "ptz_patrols_get") continue;  // the fake has no patrol list
        EXPECT_EQ(r["error"]["errorcode"], -1);
        EXPECT_EQ(r["error"]["message"], "Request Timeout");
    }
    // After a failed query the list is null, so a client can tell it from a device that has no
    // presets.
    json r = call("ptz_presets_get", {{"channelid", 1}});
    EXPECT_TRUE(r["result"]["presetsList"].is_null());
    r = call("ptz_patrol_create", {{"channelid", 1}, {"patrolid", 5}});
    // The request asked for patrol 5, but a failed create must answer 0 and not echo that id.
    EXPECT_EQ(r["result"]["patrolid"], 0);
}

}  // namespace
