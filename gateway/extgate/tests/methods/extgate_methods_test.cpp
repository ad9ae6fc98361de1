// The device methods of the HTTP API through the whole extgate program: a
// PTZ, preset or maintenance method posted on the das route reaches the
// ONVIF camera (the fake camera, which prints what it read out of every
// SOAP request) as the SOAP request the ONVIF driver is meant to send, field
// by field; methods the driver answers itself ask the camera nothing; and
// the device search route finds cameras answering WS-Discovery probes, one
// /24 at most and one search per interval.  One program and one camera
// serve every case.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/extgate/tests/extgate_program_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_onvif_camera.h"
#include "tests/support/ready_wait.h"

using extgate_test::post_json;
using qorv::test::ChildOptions;
using qorv::test::ChildProcess;
using qorv::test::FakeOnvifCamera;
using qorv::test::FakeOnvifOptions;
using qorv::test::ReadySignal;
using qorv::test::StartWait;
using qorv::test::TempDir;

namespace {

const std::string kBinary = EXTGATE_BINARY;
const std::string kDevice = "cam-methods-1";
const std::string kDas = "/v1/paas/das/devices/send_cmd/" + kDevice;

struct World {
    extgate_test::Peers peers;
    std::unique_ptr<FakeOnvifCamera> cam;
    TempDir dir{"extgate-methods"};
    extgate_test::ProgramConfig config;
    std::unique_ptr<ChildProcess> program;
    std::unique_ptr<httplib::Client> http;
};
World *g = nullptr;

class WorldEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_world = std::make_unique<World>();
        World &w = *m_world;
        ASSERT_EQ(w.peers.start(), 0) << w.peers.agent.output();
        FakeOnvifOptions co;
        co.password = "cam-secret";
        w.cam = std::make_unique<FakeOnvifCamera>(co);
        ASSERT_TRUE(w.cam->ready()) << w.cam->error();

        ReadySignal ready;
        ChildOptions o;
        o.env.push_back(ready.env());
        w.program = std::make_unique<ChildProcess>(
            std::vector<std::string>{kBinary, "-c", w.config.write(w.dir, w.peers)}, o);
        ASSERT_EQ(ready.wait(*w.program), StartWait::Ready) << w.program->out();
        w.http = std::make_unique<httplib::Client>("127.0.0.1", w.config.api_port);
        w.http->set_connection_timeout(5);
        w.http->set_read_timeout(30);
        Json::Value v = post_json(*w.http, "/v1/paas/inner/access_service/send_cmd/" + kDevice,
                                  extgate_test::add_device_body("Onvif", w.cam->port(), "cam-secret"));
        ASSERT_EQ(v["error"]["errorcode"].asInt(), 0) << extgate::writer_json_to_string(v);
        ASSERT_TRUE(extgate_test::wait_status(w.peers.redis, kDevice, "1", 60000)) << w.program->out();
        g = &w;
    }
    void TearDown() override
    {
        g = nullptr;
        if (m_world && m_world->program) {
            m_world->program->signal(SIGTERM);
            EXPECT_EQ(m_world->program->wait_exit(30000), 0) << m_world->program->out();
            // The camera's password never reaches the program's output.
            EXPECT_EQ(m_world->program->out().find("cam-secret"), std::string::npos);
        }
        m_world.reset();
    }

private:
    std::unique_ptr<World> m_world;
};

const ::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new WorldEnv);

// The das route's order for `method` with `param` members (the device id
// and a request id are added).
Json::Value send(const std::string &method, const std::string &param_members)
{
    static int seq = 0;
    std::string body = "{\"method\":\"" + method + "\",\"request_id\":\"m-" + std::to_string(++seq) +
                       "\",\"param\":{\"device_id\":\"" + kDevice + "\"" +
                       (param_members.empty() ? "" : "," + param_members) + "}}";
    return post_json(*g->http, kDas, body);
}

std::string text(const Json::Value &v) { return extgate::writer_json_to_string(v); }

// The REQ lines of `service op` the camera printed from `from` on.
std::vector<std::string> requests(const std::string &service_op, size_t from)
{
    std::vector<std::string> lines;
    const std::string &out = g->cam->output();
    const std::string needle = "REQ " + service_op + " ";
    for (size_t at = out.find(needle, from); at != std::string::npos; at = out.find(needle, at + 1)) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) break;  // not whole yet
        lines.push_back(out.substr(at, end - at));
    }
    return lines;
}

// key=value fields of a REQ line (or of an expectation written the same way).
std::map<std::string, std::string> fields(const std::string &line)
{
    std::map<std::string, std::string> m;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) m[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return m;
}

bool number(const std::string &s, double &d)
{
    if (s.empty()) return false;
    char *end = nullptr;
    d = strtod(s.c_str(), &end);
    return end && *end == 0;
}

// Every field of `want` is in the request with that value ("None" for an
// element the request lacks); numbers compare as numbers.
void expect_fields(const std::string &line, const std::string &want, const std::string &what)
{
    const auto got = fields(line);
    for (const auto &[k, v] : fields(want)) {
        auto it = got.find(k);
        if (it == got.end()) {
            ADD_FAILURE() << what << ": no field " << k << " in: " << line;
            continue;
        }
        double a = 0, b = 0;
        if (number(v, a) && number(it->second, b)) {
            EXPECT_NEAR(a, b, 1e-6) << what << ": field " << k << " in: " << line;
        } else {
            EXPECT_EQ(it->second, v) << what << ": field " << k << " in: " << line;
        }
    }
}

// The PTZ and imaging requests the camera saw from `from` on, up to and
// including the first `REQ tptz Stop` (the marker order sent last).
std::vector<std::string> ptz_requests_until_stop(size_t from)
{
    EXPECT_TRUE(g->cam->wait_output("REQ tptz Stop ", 10000, from));
    std::vector<std::string> lines;
    const std::string &out = g->cam->output();
    for (size_t at = out.find("REQ ", from); at != std::string::npos; at = out.find("REQ ", at + 1)) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) break;
        std::string line = out.substr(at, end - at);
        if (line.rfind("REQ tptz ", 0) == 0 || line.rfind("REQ timg ", 0) == 0) lines.push_back(line);
        if (line.rfind("REQ tptz Stop ", 0) == 0) break;
    }
    return lines;
}

}  // namespace

// Each PTZ order on the das route reaches the camera as one request, the
// speeds and positions mapped onto ONVIF's normalised ranges: speed / 250
// for pan, tilt and zoom (left and down negative, clamped to 1, a zoom at
// least 0.1), speed / 100 for focus after the order's halving, pan
// p / 1800 - 1, tilt t / 1800, zoom z / 128 for absolute positions.
TEST(ExtgateMethods, PtzOrdersReachTheCameraAsTheirSoapRequests)
{
    ASSERT_TRUE(g);
    struct Case {
        const char *method;
        const char *param;
        const char *request;  // "<service> <Operation>"
        std::vector<const char *> want;  // the fields of each request, in order
    } cases[] = {
        {"ptz_move_start", R"("channelid":0,"panLeft":50,"tiltUp":0,"zoomIn":0)", "tptz ContinuousMove",
         {"ch=0 x=-0.2 y=0 zoom=None"}},
        {"ptz_move_start", R"("channelid":0,"panLeft":-100,"tiltUp":0,"zoomIn":0)", "tptz ContinuousMove",
         {"ch=0 x=0.4 y=0 zoom=None"}},
        {"ptz_move_start", R"("channelid":0,"panLeft":0,"tiltUp":75,"zoomIn":0)", "tptz ContinuousMove",
         {"ch=0 x=0 y=0.3 zoom=None"}},
        {"ptz_move_start", R"("channelid":0,"panLeft":0,"tiltUp":-125,"zoomIn":0)", "tptz ContinuousMove",
         {"ch=0 x=0 y=-0.5 zoom=None"}},
        {"ptz_move_start", R"("channelid":0,"panLeft":50,"tiltUp":25,"zoomIn":0)", "tptz ContinuousMove",
         {"ch=0 x=-0.2 y=0.1 zoom=None"}},
        {"ptz_move_start", R"("channelid":0,"panLeft":50,"tiltUp":-25,"zoomIn":0)", "tptz ContinuousMove",
         {"ch=0 x=-0.2 y=-0.1 zoom=None"}},
        {"ptz_move_start", R"("channelid":0,"panLeft":-50,"tiltUp":50,"zoomIn":0)", "tptz ContinuousMove",
         {"ch=0 x=0.2 y=0.2 zoom=None"}},
        {"ptz_move_start", R"("channelid":0,"panLeft":-50,"tiltUp":-50,"zoomIn":0)", "tptz ContinuousMove",
         {"ch=0 x=0.2 y=-0.2 zoom=None"}},
        // Past the range: clamped.
        {"ptz_move_start", R"("channelid":0,"panLeft":500,"tiltUp":0,"zoomIn":0)", "tptz ContinuousMove",
         {"ch=0 x=-1 y=0 zoom=None"}},
        {"ptz_move_start", R"("channelid":0,"panLeft":0,"tiltUp":0,"zoomIn":100)", "tptz ContinuousMove",
         {"ch=0 x=None y=None zoom=0.4"}},
        // A slow zoom is raised to 0.1.
        {"ptz_move_start", R"("channelid":0,"panLeft":0,"tiltUp":0,"zoomIn":-10)", "tptz ContinuousMove",
         {"ch=0 x=None y=None zoom=-0.1"}},
        // Zoom and pan: two moves, the zoom first.
        {"ptz_move_start", R"("channelid":0,"panLeft":-3,"tiltUp":0,"zoomIn":5)", "tptz ContinuousMove",
         {"ch=0 x=None y=None zoom=0.1", "ch=0 x=0.012 y=0 zoom=None"}},
        {"ptz_fi_start", R"("channelid":0,"focusFar":3,"irisOpen":0)", "timg Move", {"continuous=0.01"}},
        {"ptz_fi_start", R"("channelid":0,"focusFar":-40,"irisOpen":4)", "timg Move", {"continuous=-0.2"}},
        {"ptz_fi_stop", R"("channelid":0)", "timg Stop", {"auth=wsse"}},
        {"ptz_position_call", R"("channelid":0,"p":900,"t":-900,"z":32)", "tptz AbsoluteMove",
         {"ch=0 x=-0.5 y=-0.5 zoom=0.25"}},
        {"ptz_position_call", R"("channelid":0,"p":3600,"t":1800,"z":128)", "tptz AbsoluteMove",
         {"ch=0 x=1 y=1 zoom=1"}},
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.method) + " " + c.param;
        const size_t from = g->cam->mark();
        Json::Value v = send(c.method, c.param);
        EXPECT_EQ(v["code"].asInt(), 0) << what << ": " << text(v);
        // The stop that follows marks the end of what this order sent.
        send("ptz_move_stop", R"("channelid":0)");
        const std::vector<std::string> seen = ptz_requests_until_stop(from);
        ASSERT_EQ(seen.size(), c.want.size() + 1) << what;
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(seen[i].rfind("REQ " + std::string(c.request) + " ", 0), 0u) << what << ": " << seen[i];
            expect_fields(seen[i], c.want[i], what);
        }
        // The stop stops both axes of the channel's profile.
        expect_fields(seen.back(), "ch=0 pantilt=true zoom=true", "ptz_move_stop");
    }
}

// Orders the driver answers itself, and those whose speeds come to
// nothing, send the camera no PTZ or imaging request.
TEST(ExtgateMethods, OrdersAnsweredWithoutTheCamera)
{
    ASSERT_TRUE(g);
    struct Case {
        const char *method;
        const char *param;
        const char *result;  // members of the answer's result, checked when given
    } cases[] = {
        {"ptz_move_start", R"("channelid":0,"panLeft":0,"tiltUp":0,"zoomIn":0)", nullptr},
        {"ptz_fi_start", R"("channelid":0,"focusFar":1,"irisOpen":0)", nullptr},
        {"ptz_fi_start", R"("channelid":0,"focusFar":-1,"irisOpen":0)", nullptr},
        {"ptz_move_stat_get", R"("channelid":0)", "movespeed=128"},
        {"ptz_focus_param_get", R"("channelid":0)", nullptr},
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.method) + " " + c.param;
        const size_t from = g->cam->mark();
        Json::Value v = send(c.method, c.param);
        EXPECT_EQ(v["code"].asInt(), 0) << what << ": " << text(v);
        if (c.result) {
            for (const auto &[k, want] : fields(c.result))
                EXPECT_EQ(v["result"][k].asString(), want) << what << ": " << text(v);
        }
        send("ptz_move_stop", R"("channelid":0)");
        const std::vector<std::string> seen = ptz_requests_until_stop(from);
        ASSERT_EQ(seen.size(), 1u) << what << ": " << (seen.empty() ? "" : seen.front());
    }
}

// Presets: stored, listed, recalled and deleted by number, the position set
// and read back, each as the camera's own request; a preset the camera
// does not hold is refused as a failure.
TEST(ExtgateMethods, PresetsAndPositionsReachTheCamera)
{
    ASSERT_TRUE(g);
    struct Case {
        const char *method;
        const char *param;
        int code;
        const char *request;  // "<service> <Operation>" that must come, or nullptr
        const char *want;     // its fields
        const char *never;    // a request that must not come
        const char *result;   // the answer's result, as compact JSON, when given
    } cases[] = {
        {"ptz_preset_set", R"("channelid":0,"presetno":1,"name":"gate")", 0, "tptz SetPreset",
         "ch=0 token=preset_1 name=1_gate", nullptr, nullptr},
        {"ptz_preset_set", R"("channelid":0,"presetno":2,"name":"yard")", 0, "tptz SetPreset",
         "ch=0 token=preset_2 name=2_yard", nullptr, nullptr},
        {"ptz_presets_get", R"("channelid":0)", 0, "tptz GetPresets", "auth=wsse", nullptr,
         R"({"presetsList":[{"name":"gate","presetno":1},{"name":"yard","presetno":2}]})"},
        {"ptz_preset_locate", R"("channelid":0,"presetno":2,"movespeed":5)", 0, "tptz GotoPreset",
         "ch=0 token=preset_2", nullptr, nullptr},
        {"ptz_preset_delete", R"("channelid":0,"presetno":1)", 0, "tptz RemovePreset", "ch=0 token=preset_1",
         nullptr, nullptr},
        // The list is read first; a number it lacks removes nothing.
        {"ptz_preset_delete", R"("channelid":0,"presetno":9)", 1001, "tptz GetPresets", "auth=wsse",
         "tptz RemovePreset", nullptr},
        {"ptz_presets_get", R"("channelid":0)", 0, "tptz GetPresets", "auth=wsse", nullptr,
         R"({"presetsList":[{"name":"yard","presetno":2}]})"},
        {"ptz_position_call", R"("channelid":0,"p":2700,"t":450,"z":64)", 0, "tptz AbsoluteMove",
         "ch=0 x=0.5 y=0.25 zoom=0.5", nullptr, nullptr},
        {"ptz_position_get", R"("channelid":0)", 0, "tptz GetStatus", "auth=wsse", nullptr,
         R"({"p":2700,"t":450,"z":64})"},
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.method) + " " + c.param;
        const size_t from = g->cam->mark();
        Json::Value v = send(c.method, c.param);
        EXPECT_EQ(v["code"].asInt(), c.code) << what << ": " << text(v);
        ASSERT_TRUE(g->cam->wait_output("REQ " + std::string(c.request) + " ", 10000, from)) << what;
        const std::vector<std::string> seen = requests(c.request, from);
        ASSERT_EQ(seen.size(), 1u) << what;
        expect_fields(seen[0], c.want, what);
        if (c.never) {
            send("ptz_move_stop", R"("channelid":0)");
            ptz_requests_until_stop(from);
            EXPECT_TRUE(requests(c.never, from).empty()) << what;
        }
        if (c.result) {
            Json::Value data = v["result"];
            Json::Value want = extgate::reader_string_to_json(c.result);
            for (const std::string &k : want.getMemberNames())
                EXPECT_EQ(text(data[k]), text(want[k])) << what << ": " << text(v);
        }
    }
}

// The maintenance methods: the hardware information read from the camera,
// and a reboot that reaches it as SystemReboot (last: the device logs out
// and back in afterwards).
TEST(ExtgateMethods, MaintenanceMethodsReachTheCamera)
{
    ASSERT_TRUE(g);
    Json::Value v = send("dev_get_hwinfo", "");
    EXPECT_EQ(v["code"].asInt(), 0) << text(v);
    const std::string hw = text(v);
    EXPECT_NE(hw.find(kDevice), std::string::npos) << hw;

    const size_t from = g->cam->mark();
    v = send("dev_reboot", R"("channelid":0)");
    EXPECT_EQ(v["code"].asInt(), 0) << text(v);
    ASSERT_TRUE(g->cam->wait_output("REQ tds SystemReboot ", 10000, from));
    EXPECT_EQ(requests("tds SystemReboot", from).size(), 1u);
    // The device goes offline at once and comes back at the next login.
    EXPECT_TRUE(extgate_test::wait_status(g->peers.redis, kDevice, "0", 15000)) << g->program->out();
    EXPECT_TRUE(extgate_test::wait_status(g->peers.redis, kDevice, "1", 60000)) << g->program->out();
}

namespace {

// A camera alone on `ip`, its WS-Discovery responder on the standard port
// the gateway's sweep probes (the fake's last --discovery-port wins).
std::unique_ptr<FakeOnvifCamera> discoverable_camera(const std::string &ip)
{
    FakeOnvifOptions o;
    o.password = "cam-secret";
    o.bind = ip;
    o.advertise_ip = ip;
    o.discovery = true;
    o.launcher = {"/bin/sh", "-c", "exec \"$0\" \"$@\" --discovery-port 3702"};
    return std::make_unique<FakeOnvifCamera>(o);
}

// The sweep sends two probes to each address (the prefixed and the
// default-namespace form of the probe).
const size_t kProbesPerAddress = 2;

size_t probes(FakeOnvifCamera &cam, size_t from)
{
    size_t n = 0;
    const std::string &out = cam.output();
    for (size_t at = out.find("PROBE from=", from); at != std::string::npos; at = out.find("PROBE from=", at + 1)) n++;
    return n;
}

Json::Value search(const std::string &start, const std::string &end)
{
    return post_json(*g->http, "/v1/paas/inner/access_service/send_cmd/search",
                     "{\"method\":\"search_device\",\"param\":{\"access_protocol\":\"Onvif\",\"start_ip\":\"" + start +
                         "\",\"end_ip\":\"" + end + "\"}}");
}

}  // namespace

// The search route sweeps the asked addresses with WS-Discovery probes and
// answers the cameras that replied; a range past one /24 or backwards is
// refused before anything is probed, a second search within the interval
// is refused, and the sweep probes only the addresses asked.
TEST(ExtgateSearch, FindsCamerasByWsDiscoveryBoundedAndRateLimited)
{
    ASSERT_TRUE(g);
    auto a = discoverable_camera("127.0.42.11");
    auto b = discoverable_camera("127.0.42.12");
    ASSERT_TRUE(a->ready()) << a->error();
    ASSERT_TRUE(b->ready()) << b->error();
    ASSERT_EQ(a->discovery_port(), 3702);
    ASSERT_EQ(b->discovery_port(), 3702);

    // Refused before any probe (and without using up the interval).
    struct Bad {
        const char *start, *end;
    } bad[] = {{"127.0.41.250", "127.0.42.20"}, {"127.0.42.13", "127.0.42.10"}, {"127.0.42", "127.0.42.12"},
               {"127.0.42.10", "127.0.42.x"}, {"127.0.0.0", "127.0.255.255"}};
    size_t from_a = a->mark(), from_b = b->mark();
    for (const Bad &c : bad) {
        Json::Value v = search(c.start, c.end);
        EXPECT_EQ(v["error"]["errorcode"].asInt(), 1000) << c.start << "-" << c.end << ": " << text(v);
    }

    Json::Value v = search("127.0.42.10", "127.0.42.13");
    ASSERT_EQ(v["error"]["errorcode"].asInt(), 0) << text(v);
    std::map<std::string, Json::Value> found;
    for (const Json::Value &d : v["result"]) found[d["device_ip"].asString()] = d;
    ASSERT_EQ(found.size(), 2u) << text(v);
    for (FakeOnvifCamera *cam : {a.get(), b.get()}) {
        const std::string ip = cam == a.get() ? "127.0.42.11" : "127.0.42.12";
        ASSERT_EQ(found.count(ip), 1u) << text(v);
        EXPECT_EQ(found[ip]["device_port"].asInt(), cam->port()) << text(v);
        EXPECT_EQ(found[ip]["device_hardware"].asString(), "FC-1") << text(v);
        EXPECT_FALSE(found[ip]["device_name"].asString().empty()) << text(v);
    }
    // Each camera was probed by this sweep alone (the refused ranges held
    // both addresses but probed nothing).
    EXPECT_EQ(probes(*a, from_a), kProbesPerAddress) << a->output().substr(from_a);
    EXPECT_EQ(probes(*b, from_b), kProbesPerAddress) << b->output().substr(from_b);

    // At once again: refused, nothing probed.
    from_a = a->mark();
    from_b = b->mark();
    v = search("127.0.42.10", "127.0.42.13");
    EXPECT_EQ(v["error"]["errorcode"].asInt(), 1040) << text(v);
    EXPECT_FALSE(v.isMember("result") && v["result"].size() > 0) << text(v);

    // Once the interval has passed (the gateway says so by accepting), a
    // sweep of one address probes that address only.
    // (Asked again every half second: a refused search answers at once.
    // A probe seen meanwhile would be a refused search that probed.)
    for (int tries = 0; tries < 40; tries++) {
        v = search("127.0.42.12", "127.0.42.12");
        if (v["error"]["errorcode"].asInt() != 1040) break;
        if (b->wait_output("PROBE from=", 500, from_b)) break;
    }
    ASSERT_EQ(v["error"]["errorcode"].asInt(), 0) << text(v) << b->output().substr(from_b);
    ASSERT_EQ(v["result"].size(), 1u) << text(v);
    EXPECT_EQ(v["result"][0]["device_ip"].asString(), "127.0.42.12");
    a->mark();
    EXPECT_EQ(probes(*a, from_a), 0u) << a->output().substr(from_a);
    EXPECT_EQ(probes(*b, from_b), kProbesPerAddress) << b->output().substr(from_b);
}
