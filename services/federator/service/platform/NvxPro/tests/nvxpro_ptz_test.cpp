// Steering a vendor platform's cameras without a network: the control code
// and parameters of each PTZ command (directions, speed, focus and iris,
// the zoom rectangle), presets stored under the platform's own number,
// patrols read, created and written back with their names and speeds kept,
// the guard position switched as asked, and the reboot.  The platform is
// the stub client of stub_platform.h.
#include <gtest/gtest.h>

#include <array>

#include "ptz.h"
#include "stub_platform.h"

using namespace federator::nvxpro;
using namespace federator::nvxpro::test;
using nlohmann::json;
namespace driver = federator::driver;

namespace {

// One request carries a single control code, so the table also fixes which value wins. Pan and
// tilt together give a diagonal code (1 and 1 give 5), a nonzero zoom beats pan, and a nonzero
// iris beats focus. With every value at zero the code is 0, which the rows of types 1 and 3, with
// code 1, keep apart from a plain stop.
TEST(NvxProPTZRequest, CodesAndParameters)
{
    // The second parameter fits the speed: value times 10 over 255, sign dropped and fraction cut.
    // 127 gives 4.98 and so "4", 128 gives 5.02 and so "5", and 20 gives 0.78, so "0" although the
    // camera still moves. In the row with pan 50 and zoom -1 the code is the zoom's but the speed
    // "1" comes from the pan, as 1 alone would give "0". With nothing set, type 0 sends "0" and
    // type 2 an empty text.
    struct Case {
        int64_t type, pan, tilt, zoom, focus, iris;
        int64_t code;
        const char *p1, *p2;
    } cases[] = {
        {0, 255, 0, 0, 0, 0, 4, "2", "10"},
        {0, -100, 100, 0, 0, 0, 8, "2", "3"},
        {0, 20, 0, 0, 0, 0, 4, "2", "0"},
        {0, 0, 0, 0, 0, 0, 0, "2", "0"},
        {0, 50, 0, -1, 0, 0, 24, "2", "1"},
        {0, 0, 0, 128, 0, 0, 23, "2", "5"},
        {0, 0, 127, 0, 0, 0, 2, "2", "4"},
        {0, 0, -1, 0, 0, 0, 3, "2", "0"},
        {0, -1, 0, 0, 0, 0, 7, "2", "0"},
        {0, 1, 1, 0, 0, 0, 5, "2", "0"},
        {0, 1, -1, 0, 0, 0, 6, "2", "0"},
        {0, -1, -1, 0, 0, 0, 9, "2", "0"},
        {0, 9999, 0, 0, 0, 0, 4, "2", "10"},  // out of range: the top speed
        {1, 9, 9, 9, 0, 0, 1, "", ""},
        {2, 0, 0, 0, 255, -255, 22, "2", "10"},
        {2, 0, 0, 0, 255, 0, 26, "2", "10"},
        {2, 0, 0, 0, -128, 0, 25, "2", "5"},
        {2, 0, 0, 0, 0, 60, 21, "2", "2"},
        {2, 0, 0, 0, 0, 0, 0, "2", ""},
        {3, 0, 0, 0, 0, 0, 1, "", ""},
    };
    for (const Case &k : cases) {
        driver::PTZControl c;
        c.Type = k.type;
        c.Pan = k.pan;
        c.Tilt = k.tilt;
        c.Zoom = k.zoom;
        c.Focus = k.focus;
        c.Iris = k.iris;
        PTZRequest r;
        ASSERT_TRUE(BuildPTZRequest(c, r).ok());
        SCOPED_TRACE(testing::Message() << "type " << k.type << " pan " << k.pan << " tilt " << k.tilt << " zoom "
                                        << k.zoom << " focus " << k.focus << " iris " << k.iris);
        EXPECT_EQ(r.controlCode, k.code);
        EXPECT_EQ(r.controlPara1, k.p1);
        EXPECT_EQ(r.controlPara2, k.p2);
    }
}

TEST(NvxProPTZRequest, ZoomRectanglePresetsPatrolsAndUnknownTypes)
{
    // x and y are the centre of the rectangle on axes from -2047 to 2047 with y pointing up, and
    // the answer is two corners on a 352 by 288 picture with y pointing down. For 1000,-500 sized
    // 200 by 100 the left edge is (1000 - 100 + 2047) * 352 / 4094 = 253 and the top (2047 + 500 -
    // 50) * 288 / 4094 = 175. Corners past the edge are not clamped: -50 * 352 / 4094 is cut
    // toward zero to -4. Command 19 swaps the two corners.
    struct Zone {
        int64_t x, y, w, h, cmd;
        const char *p1, *p2;
    } zones[] = {
        {0, 0, 4094, 4094, 18, "0,0", "352,288"},
        {0, 0, 4094, 4094, 19, "352,288", "0,0"},
        {1000, -500, 200, 100, 18, "253,175", "270,182"},
        {-2047, 2047, 100, 100, 18, "-4,-3", "4,3"},
        {0, 0, 4094, 4094, 0, "0,0", "352,288"},  // any other command zooms in
    };
    for (const Zone &z : zones) {
        driver::PTZControl c;
        c.Type = driver::kPTZZoomZone;
        c.X = z.x, c.Y = z.y, c.W = z.w, c.H = z.h, c.ZoomZoneCmd = z.cmd;
        PTZRequest r;
        ASSERT_TRUE(BuildPTZRequest(c, r).ok());
        EXPECT_EQ(r.controlCode, 31);
        EXPECT_EQ(r.controlPara1, z.p1) << z.x << "," << z.y << " cmd " << z.cmd;
        EXPECT_EQ(r.controlPara2, z.p2) << z.x << "," << z.y << " cmd " << z.cmd;
    }
    driver::PTZControl c;
    PTZRequest r;
    c.Type = driver::kPTZPresetLocate;
    c.PresetNo = 5;
    // The speed is set to show that it does not travel: the request for a preset has the number as
    // its first parameter and an empty second one.
    c.PresetMoveSpeed = 200;
    ASSERT_TRUE(BuildPTZRequest(c, r).ok());
    EXPECT_EQ(r.controlCode, 11);
    EXPECT_EQ(r.controlPara1, "5");
    EXPECT_EQ(r.controlPara2, "");
    // Start from an empty control, so that the preset number and speed above cannot leak into the
    // patrol requests.
    c = {};
    c.Type = driver::kPTZPatrolStart;
    c.PatrolIndex = 3;
    ASSERT_TRUE(BuildPTZRequest(c, r).ok());
    EXPECT_EQ(r.controlCode, 12);
    EXPECT_EQ(r.controlPara1, "3");
    // PatrolIndex is still 3 and r still holds "3" from the start request. The empty first
    // parameter below shows that a stop names no patrol and that the builder overwrites what an
    // earlier call left in r.
    c.Type = driver::kPTZPatrolStop;
    ASSERT_TRUE(BuildPTZRequest(c, r).ok());
    EXPECT_EQ(r.controlCode, 13);
    EXPECT_EQ(r.controlPara1, "");
    c.Type = 8;
    EXPECT_EQ(BuildPTZRequest(c, r).text(), "unknown ptz type:8");
}

// Each test gets its own stub and control, so queued answers, recorded requests and the relogin
// count start fresh. Cameras are named to the control by digest, and the tests check which
// platform code comes out in the request.
class NvxProPTZ : public ::testing::Test {
protected:
    void SetUp() override
    {
        MirrorStubListing(stub, sink, res);
        // A fatal assertion inside the helper returns from the helper alone, so SetUp has to stop
        // here itself before it uses res.
        if (HasFatalFailure()) return;
        auto view = std::make_shared<View>();
        view->info.PlatformID = kStubPlatformID;
        control = std::make_unique<PlatformControl>(stub, res, view);
        c1 = digestOf("C1#D1");
    }
    // num stands in for the platform's own count. Left at -1 it follows the list; given, it may
    // disagree with it, as in presets({}, 3), which claims three presets and lists none.
    json presets(std::vector<std::pair<int64_t, std::string>> list, int64_t num = -1)
    {
        json items = json::array();
        for (auto &[i, n] : list) items.push_back({{"presetIndex", i}, {"presetName", n}});
        return {{"resultCode", 0},
                {"ptzPresetNum", num < 0 ? (int64_t)list.size() : num},
                {"ptzPresetInfoList", {{"ptzPresetInfo", items}}}};
    }
    // Each entry is number, type, status. The number is text, as the platform sends it, which lets
    // a test list a track such as "x" that is no number.
    json tracks(std::vector<std::tuple<std::string, int64_t, int64_t>> list)
    {
        json items = json::array();
        for (auto &[no, type, status] : list)
            items.push_back({{"cruiseNo", no}, {"name", "track " + no}, {"cruiseType", type}, {"cruiseStatus", status}});
        return {{"resultCode", 0}, {"cruiseTrackList", {{"cameraCode", "C1"}, {"cruiseTracks", items}}}};
    }
    // Each point is preset index, dwell time, speed, in that order; the type is fixed at 1, the
    // one the patrol reader keeps.
    json detail(const std::string &no, const std::string &name, std::vector<std::array<int64_t, 3>> points)
    {
        json pts = json::array();
        for (auto &p : points) pts.push_back({{"presetIndex", p[0]}, {"dwellTime", p[1]}, {"speed", p[2]}});
        return {{"resultCode", 0},
                {"cruiseInfo", {{"cameraCode", "C1"}, {"cruiseNo", no}, {"name", name}, {"cruiseType", 1}, {"cruisePoints", pts}}}};
    }

    // Declared before control and therefore destroyed after it, since control works on this very
    // object: the tests read stub.sent after calling control.
    StubPlatform stub;
    NullSink sink;
    std::shared_ptr<PlatformResources> res;
    std::unique_ptr<PlatformControl> control;
    std::string c1;
};

TEST_F(NvxProPTZ, MovesGoWithTheWholeCameraCode)
{
    driver::PTZControl c;
    c.Type = driver::kPTZMove;
    c.Pan = 255;
    ASSERT_TRUE(control->PTZControl(1, c1, c).ok());
    ASSERT_EQ(stub.sent.size(), 1u);
    EXPECT_EQ(stub.sent[0].method, "POST");
    EXPECT_EQ(stub.sent[0].path, "/device/ptzcontrol");
    EXPECT_EQ(stub.sent[0].body,
              json({{"cameraCode", "C1#D1"}, {"controlCode", 4}, {"controlPara1", "2"}, {"controlPara2", "10"}}));
    // Refusals send nothing; the platform's refusal comes back as its text.
    c.Type = 8;
    EXPECT_EQ(control->PTZControl(1, c1, c).text(), "unknown ptz type:8");
    c.Type = driver::kPTZMove;
    EXPECT_EQ(control->PTZControl(1, "unknown", c).text(), "devIdx not exist");
    // Still the one request of the successful move: the unknown type and the unknown camera were
    // both refused before anything was sent.
    EXPECT_EQ(stub.sent.size(), 1u);
    // Answers under one key are used up in order, one per request, so the first call below meets
    // the offline camera and the second the ended session.
    stub.answers["/device/ptzcontrol"] = {{{"resultCode", 129108001}}, {{"resultCode", kCodeSessionTimeout}}};
    EXPECT_EQ(control->PTZControl(1, c1, c).text(), "device offline");
    EXPECT_EQ(control->PTZControl(1, c1, c).text(), "session timeout");
    // The session timeout causes the one new login; the offline camera must not cause any.
    EXPECT_EQ(stub.relogins, 1);
}

TEST_F(NvxProPTZ, PresetsAreStoredUnderThePlatformsNumber)
{
    // One answer for each reading of the list, in the order of the calls below: the first
    // AddPreset finds 4 taken, the second finds it free, then come the two queries. A further
    // reading of the list in between would shift the rest.
    stub.answers["/device/ptzpresetlist/"] = {presets({{1, "gate"}, {4, "yard"}}), presets({{1, "gate"}}),
                                              presets({}, 3), presets({{1, "gate"}, {4, "yard"}})};
    stub.answers["/ptz/presetposition/v1.0"] = {{{"resultCode", 0}, {"presetIndex", 9}}};
    driver::PTZControl c;
    c.Type = driver::kPTZPresetSet;
    c.PresetNo = 4;
    c.PresetName = "door";
    int64_t stored = 0;
    // The number is listed already: nothing written.
    EXPECT_EQ(control->AddPreset(1, c1, c, stored).text(), "index exist");
    EXPECT_TRUE(stub.sentTo("/ptz/presetposition").empty());
    // A new one: stored, the platform's number answered.
    ASSERT_TRUE(control->AddPreset(1, c1, c, stored).ok());
    // The request asked for 4, but the answer's presetIndex 9 is what the caller gets and must use
    // from then on. The posted body therefore carries no number at all.
    EXPECT_EQ(stored, 9);
    auto posts = stub.sentTo("/ptz/presetposition");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, json({{"cameraCode", "C1#D1"}, {"presetName", "door"}}));
    EXPECT_EQ(stub.sentTo("/device/ptzpresetlist/")[0].path, "/device/ptzpresetlist/C1/D1");

    // A count without entries: an empty list.
    driver::PresetList list;
    ASSERT_TRUE(control->QueryPresetList(1, c1, list).ok());
    EXPECT_TRUE(list.PresetInfos.empty());
    ASSERT_TRUE(control->QueryPresetList(1, c1, list).ok());
    ASSERT_EQ(list.PresetInfos.size(), 2u);
    EXPECT_EQ(list.PresetInfos[1].Index, 4);
    EXPECT_EQ(list.PresetInfos[1].Name, "yard");

    c.Type = driver::kPTZPresetDelete;
    ASSERT_TRUE(control->PTZControl(1, c1, c).ok());
    // The longer key leaves out the earlier POST, whose path goes on with the version instead of
    // the camera.
    auto dels = stub.sentTo("/ptz/presetposition/C1");
    ASSERT_EQ(dels.size(), 1u);
    EXPECT_EQ(dels[0].method, "DELETE");
    EXPECT_EQ(dels[0].path, "/ptz/presetposition/C1/D1/4/v1.0");
    // A code without "#": empty codes all the same.
    stub.sent.clear();
    ASSERT_TRUE(control->QueryPresetList(1, digestOf("C3"), list).ok());
    // Neither half is filled when the "#" is absent: "C3" is not taken as the bare code, so both
    // path segments stay empty.
    EXPECT_EQ(stub.sent[0].path, "/device/ptzpresetlist//");
}

TEST_F(NvxProPTZ, PatrolsAreReadByNumberAndType)
{
    // Queues the list and the details anew for each query, because answers are used up. The
    // expectation inside must be a non-fatal one, as a fatal assertion cannot return from a lambda
    // that gives back a value.
    auto answer = [&](int64_t number) {
        stub.answers["/video/gruiseTrackList/"] = {tracks({{"1", 1, 3}, {"2", 2, 0}, {"3", 1, 0}, {"x", 1, 0}})};
        stub.answers["/video/gruiseTrack/v1.0?domainCode=D1&cameraCode=C1&cruiseNo=1"] = {
            detail("1", "front", {{{2, 10, 5}, {1, 30, 10}}})};
        // A failed detail costs that one track and not the whole query, which still has to return
        // ok.
        stub.answers["/video/gruiseTrack/v1.0?domainCode=D1&cameraCode=C1&cruiseNo=3"] = {{{"resultCode", 42}}};
        stub.answers["/video/gruiseTrack/v1.0?domainCode=D1&cameraCode=C1&cruiseNo=x"] = {detail("x", "odd", {})};
        driver::PatrolList l;
        EXPECT_TRUE(control->QueryPatrolList(1, c1, number, l).ok());
        return l;
    };
    driver::PatrolList all = answer(-1);
    // Track 2 is of another type, track 3's details fail: 1 and "x" remain.
    ASSERT_EQ(all.PatrolInfos.size(), 2u);
    EXPECT_EQ(all.PatrolInfos[0].Index, 1);
    EXPECT_EQ(all.PatrolInfos[0].Status, "start");
    ASSERT_EQ(all.PatrolInfos[0].PresetList.size(), 2u);
    // Points keep the platform's order, 2 before 1; sorting them would change the route.
    EXPECT_EQ(all.PatrolInfos[0].PresetList[0].Index, 2);
    EXPECT_EQ(all.PatrolInfos[0].PresetList[0].StaySeconds, 10);
    EXPECT_EQ(all.PatrolInfos[1].Index, 0);
    EXPECT_EQ(all.PatrolInfos[1].Status, "stop");
    EXPECT_EQ(stub.relogins, 0);
    // Drops whatever the first query left queued, so that the second starts from its own answers.
    stub.answers.clear();
    driver::PatrolList zero = answer(0);
    ASSERT_EQ(zero.PatrolInfos.size(), 1u);  // "x" reads as 0
    EXPECT_EQ(stub.sentTo("/video/gruiseTrackList/")[0].path,
              "/video/gruiseTrackList/v1.0?domainCode=D1&cameraCode=C1");
}

TEST_F(NvxProPTZ, PatrolChangesWriteBackNameAndSpeeds)
{
    // The question mark in the second key confines the detail answer to reads, since a write goes
    // to the same path without a query.
    auto serve = [&](std::vector<std::array<int64_t, 3>> points) {
        stub.answers["/video/gruiseTrackList/"] = {tracks({{"5", 1, 0}})};
        stub.answers["/video/gruiseTrack/v1.0?"] = {detail("5", "front gate", points)};
    };
    // Gives the body of the latest PUT, or a null value if there was none. Reads share the path,
    // and earlier changes of the test stay recorded, hence the search from the back and the check
    // of the method.
    auto written = [&]() {
        auto puts = stub.sentTo("/video/gruiseTrack/v1.0");
        for (auto it = puts.rbegin(); it != puts.rend(); ++it)
            if (it->method == "PUT") return it->body;
        return json();
    };
    driver::PatrolInfo p;
    p.Index = 5;
    p.PresetList = {driver::PresetInfo{3, "", 15}};
    serve({{{1, 30, 7}, {2, 30, 10}}});
    // The change reads the whole track, appends the point and writes everything back, so a name or
    // speed lost in reading would be lost on the platform. Preset 3 gets the 15 seconds asked for
    // and speed 10, which the request does not give.
    ASSERT_TRUE(control->AddPresetToPatrol(1, c1, p).ok());
    EXPECT_EQ(written(), json::parse(R"({"domainCode":"D1","cameraCode":"C1","cruiseNo":"5","name":"front gate",)"
                                     R"("cruiseType":1,"cruisePoints":[{"presetIndex":1,"dwellTime":30,"speed":7},)"
                                     R"({"presetIndex":2,"dwellTime":30,"speed":10},)"
                                     R"({"presetIndex":3,"dwellTime":15,"speed":10}]})"));
    serve({{{2, 30, 4}, {1, 20, 6}, {2, 10, 4}}});
    // Removal goes by preset index and takes every point that has it: both visits to 2 go, and the
    // single visit to 1 keeps its 20 seconds and speed 6.
    p.PresetList = {driver::PresetInfo{2, "", 0}};
    ASSERT_TRUE(control->DelPresetToPatrol(1, c1, p).ok());
    EXPECT_EQ(written()["cruisePoints"], json::parse(R"([{"presetIndex":1,"dwellTime":20,"speed":6}])"));
    serve({{{2, 30, 4}, {1, 20, 6}, {9, 10, 4}}});
    // The stay applies to the whole patrol: dwell times 30, 20 and 10 all become 20, although the
    // request still lists preset 2 alone.
    p.StaySeconds = 20;
    ASSERT_TRUE(control->SetPatrolStaySeconds(1, c1, p).ok());
    // Kept in a variable because the loop would otherwise run over a part of a temporary that is
    // already gone (before C++23).
    const json back = written();
    for (const json &pt : back["cruisePoints"]) EXPECT_EQ(pt["dwellTime"], 20);
    EXPECT_EQ(back["cruisePoints"].size(), 3u);

    // Not listed: refused, nothing written or deleted.
    stub.sent.clear();
    stub.answers["/video/gruiseTrackList/"] = {tracks({})};
    p.Index = 8;
    EXPECT_EQ(control->DelPatrol(1, c1, p).text(), "patrolIndex:8 not exist");
    stub.answers["/video/gruiseTrackList/"] = {tracks({})};
    EXPECT_EQ(control->AddPresetToPatrol(1, c1, p).text(), "patrolList empty");
    for (const Sent &s : stub.sent) EXPECT_EQ(s.method, "GET") << s.path;

    // -1 changes the first patrol listed, and deletes that one by its number.
    serve({{{1, 30, 10}}});
    p.Index = -1;
    ASSERT_TRUE(control->DelPatrol(1, c1, p).ok());
    auto dels = stub.sentTo("/video/gruiseTrack/v1.0");
    ASSERT_FALSE(dels.empty());
    EXPECT_EQ(dels.back().method, "DELETE");
    // The number is the "5" found in the list; the -1 of the request must not reach the platform.
    EXPECT_EQ(dels.back().body, json({{"domainCode", "D1"}, {"cameraCode", "C1"}, {"cruiseType", 1}, {"cruiseNo", "5"}}));
}

TEST_F(NvxProPTZ, PatrolCreationNeedsAPreset)
{
    // The first reading is empty and refuses the patrol, the second allows it. Its order 7, 3, 9
    // tells the first preset listed from the lowest one: the new patrol must start with 7.
    stub.answers["/device/ptzpresetlist/"] = {presets({}), presets({{7, "a"}, {3, "b"}, {9, "c"}})};
    stub.answers["/video/gruiseTrack/v1.0"] = {{{"resultCode", 0}, {"cruiseNo", "12"}}};
    int64_t number = 0;
    EXPECT_EQ(control->AddPatrol(1, c1, number).text(), "preset empty, can not create patrol");
    EXPECT_TRUE(stub.sentTo("/video/gruiseTrack/v1.0").empty());
    ASSERT_TRUE(control->AddPatrol(1, c1, number).ok());
    // The platform answers the number as the text "12", and the caller gets it as an integer.
    EXPECT_EQ(number, 12);
    auto posts = stub.sentTo("/video/gruiseTrack/v1.0");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body["cruisePoints"], json::parse(R"([{"presetIndex":7,"dwellTime":30,"speed":10}])"));
    EXPECT_EQ(posts[0].body["cameraCode"], "C1");
    EXPECT_EQ(posts[0].body["domainCode"], "D1");
}

TEST_F(NvxProPTZ, GuardPositionFollowsTheStartFlag)
{
    driver::HomePositionCtl h;
    h.PresetIndex = 2;
    h.ResetTime = 30;
    h.ActionType = 1;
    // Saving sends the request's own preset and wait time, with ActionType 1 becoming
    // enableGuardPosition 1.
    ASSERT_TRUE(control->HomePositionSave(1, c1, h).ok());
    auto posts = stub.sentTo("/ptz/guardposition/v1.0");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, json::parse(R"({"cameraCode":"C1#D1","guardPosInfo":{"presetIndex":2,)"
                                         R"("enableGuardPosition":1,"waitTime":30}})"));
    // Switching on uses what the platform stores, not the request's values.
    stub.answers["/ptz/guardposition/C1"] = {
        {{"resultCode", 0}, {"guardPosInfo", {{"presetIndex", 4}, {"enableGuardPosition", 0}, {"waitTime", 60}}}}};
    ASSERT_TRUE(control->HomePosition(1, c1, h).ok());
    posts = stub.sentTo("/ptz/guardposition/v1.0");
    ASSERT_EQ(posts.size(), 2u);
    // Preset 4 and 60 seconds are the stored values, where the request says 2 and 30; from the
    // request comes just the switch, 0 turned to 1.
    EXPECT_EQ(posts[1].body["guardPosInfo"], json({{"presetIndex", 4}, {"enableGuardPosition", 1}, {"waitTime", 60}}));
    EXPECT_EQ(stub.sentTo("/ptz/guardposition/C1")[0].path, "/ptz/guardposition/C1/D1/v1.0");
    // An unknown action sends nothing.
    stub.sent.clear();
    h.ActionType = 7;
    ASSERT_TRUE(control->HomePosition(1, c1, h).ok());
    // Not even the stored position is read, and the call still returns ok.
    EXPECT_TRUE(stub.sent.empty());
    // Reading it.
    stub.answers["/ptz/guardposition/C1"] = {
        {{"resultCode", 0}, {"guardPosInfo", {{"presetIndex", 4}, {"enableGuardPosition", 3}, {"waitTime", 60}}}}};
    driver::PtzGuardInfo g;
    ASSERT_TRUE(control->GetGuardInfo(1, c1, g).ok());
    EXPECT_EQ(g.PresetIndex, 4);
    EXPECT_EQ(g.WaitTime, 60);
    // The stored switch is 3 here, so the reader must not take 1 as the sole value for enabled.
    EXPECT_TRUE(g.Enable);
}

TEST_F(NvxProPTZ, RebootNamesTheCamera)
{
    ASSERT_TRUE(control->RebootDevice(c1).ok());
    auto posts = stub.sentTo("/device/deviceReboot/v1.0");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, json({{"deviceCode", "C1#D1"}, {"rebootType", 0}}));
    EXPECT_EQ(control->RebootDevice("unknown").text(), "devIdx not exist");
}

TEST(NvxProPTZText, CodesAreEscapedInPathsAndQueries)
{
    // The stub has no answers queued, and both calls still succeed; what counts here is the paths
    // they send.
    StubPlatform stub;
    CameraCodes c = SplitCameraCode("cam 1/x#dom?a&b");
    EXPECT_EQ(c.bare, "cam 1/x");
    EXPECT_EQ(c.domain, "dom?a&b");
    int64_t num = 0;
    std::vector<driver::PresetInfo> list;
    ASSERT_TRUE(RestGetPresetList(stub, 1, c, num, list).ok());
    std::vector<CruiseDetail> tracks;
    ASSERT_TRUE(RestGetPatrolList(stub, 1, c, -1, tracks).ok());
    ASSERT_EQ(stub.sent.size(), 2u);
    // The code is split first and each half escaped on its own. Unescaped, the "/" of the bare
    // code would add a path segment, and in the query below the "&" of the domain would begin
    // another parameter.
    EXPECT_EQ(stub.sent[0].path, "/device/ptzpresetlist/cam+1%2Fx/dom%3Fa%26b");
    EXPECT_EQ(stub.sent[1].path, "/video/gruiseTrackList/v1.0?domainCode=dom%3Fa%26b&cameraCode=cam+1%2Fx");
}

}  // namespace
