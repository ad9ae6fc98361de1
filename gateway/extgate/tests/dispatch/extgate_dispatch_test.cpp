// The das and inner routes of the whole extgate program against fake ONVIF
// cameras: a camera that stops answering (SIGSTOP) holds no other camera's
// command; a camera that refuses the password is offline in Redis, in its
// login notice and on the API; and ids and methods carrying CR, LF or ESC
// stand escaped in the program's log file, never as lines of their own.
// One program and its cameras serve every case.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/extgate/tests/extgate_program_rig.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_onvif_camera.h"
#include "tests/support/ready_wait.h"

using extgate_test::post_json;
using qorv::test::AmqpTestClient;
using qorv::test::ChildOptions;
using qorv::test::ChildProcess;
using qorv::test::FakeOnvifCamera;
using qorv::test::FakeOnvifOptions;
using qorv::test::ReadySignal;
using qorv::test::StartWait;
using qorv::test::TempDir;

namespace {

const std::string kBinary = EXTGATE_BINARY;
const std::string kFrozen = "cam-dispatch-frozen";
const std::string kOther = "cam-dispatch-other";
const std::string kRefused = "cam-dispatch-refused";
const char kDasRoute[] = "/v1/paas/das/devices/send_cmd/";
const char kInnerRoute[] = "/v1/paas/inner/access_service/send_cmd/";

struct World {
    extgate_test::Peers peers;
    std::unique_ptr<FakeOnvifCamera> frozen, other, refused;
    TempDir dir{"extgate-dispatch"};
    extgate_test::ProgramConfig config;
    std::unique_ptr<ChildProcess> program;
    std::unique_ptr<httplib::Client> http;
    AmqpTestClient logins;  // the login notices, bound before any camera came
};
World *g = nullptr;

std::unique_ptr<FakeOnvifCamera> camera(const std::string &password)
{
    FakeOnvifOptions o;
    o.password = password;
    return std::make_unique<FakeOnvifCamera>(o);
}

class WorldEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_world = std::make_unique<World>();
        World &w = *m_world;
        ASSERT_EQ(w.peers.start(), 0) << w.peers.agent.output();
        w.frozen = camera("frozen-secret");
        w.other = camera("other-secret");
        w.refused = camera("refused-secret");
        for (auto *c : {w.frozen.get(), w.other.get(), w.refused.get()}) ASSERT_TRUE(c->ready()) << c->error();
        ASSERT_TRUE(w.logins.open(w.peers.mq) && w.logins.exchange("device.status.exchange", "topic") &&
                    w.logins.queue("dispatch_logins", "device.status.exchange", "device.status.login"));

        // The log goes to files of the run's folder too.
        std::string text = w.config.text(w.peers);
        const std::string level = "log:\n  level: " + std::to_string(w.config.log_level) + "\n";
        ASSERT_NE(text.find(level), std::string::npos);
        text.replace(text.find(level), level.size(), level + "  path: " + w.dir.file("logs") + "\n  name: extgate\n");
        ReadySignal ready;
        ChildOptions o;
        o.env.push_back(ready.env());
        // Its standard output in a file: nothing waits for a pipe to be read.
        o.output = ChildOptions::Output::File;
        o.output_file = w.dir.file("stdout.log");
        w.program = std::make_unique<ChildProcess>(
            std::vector<std::string>{kBinary, "-c", extgate_test::write_config(w.dir, text)}, o);
        ASSERT_EQ(ready.wait(*w.program), StartWait::Ready)  << "see " << w.dir.file("stdout.log");
        w.http = std::make_unique<httplib::Client>("127.0.0.1", w.config.api_port);
        w.http->set_connection_timeout(5);
        w.http->set_read_timeout(120);
        w.http->set_url_encode(false);  // the tests' paths are encoded already

        struct Add {
            const std::string &id;
            FakeOnvifCamera &cam;
            const char *password;
        } adds[] = {{kFrozen, *w.frozen, "frozen-secret"},
                    {kOther, *w.other, "other-secret"},
                    {kRefused, *w.refused, "not-the-password"}};
        for (const Add &a : adds) {
            Json::Value v = post_json(*w.http, kInnerRoute + a.id,
                                      extgate_test::add_device_body("Onvif", a.cam.port(), a.password));
            ASSERT_EQ(v["error"]["errorcode"].asInt(), 0) << extgate::writer_json_to_string(v);
        }
        ASSERT_TRUE(extgate_test::wait_status(w.peers.redis, kFrozen, "1", 60000))  << "see " << w.dir.file("stdout.log");
        ASSERT_TRUE(extgate_test::wait_status(w.peers.redis, kOther, "1", 60000))  << "see " << w.dir.file("stdout.log");
        g = &w;
    }
    void TearDown() override
    {
        g = nullptr;
        if (m_world && m_world->frozen) m_world->frozen->signal(SIGCONT);
        if (m_world && m_world->program) {
            m_world->program->signal(SIGTERM);
            EXPECT_EQ(m_world->program->wait_exit(30000), 0)  << "see " << m_world->dir.file("stdout.log");
        }
        m_world.reset();
    }

private:
    std::unique_ptr<World> m_world;
};

const ::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new WorldEnv);

Json::Value das(const std::string &device, const std::string &method, const std::string &param = R"("channelid":0)")
{
    return post_json(*g->http, kDasRoute + device,
                     "{\"method\":\"" + method + "\",\"param\":{" + param + "}}");
}

// Everything the program's log files hold now.
std::string log_files()
{
    std::string all;
    const std::string dir = g->dir.file("logs");
    DIR *d = opendir(dir.c_str());
    if (!d) return all;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("extgate", 0) != 0) continue;
        std::ifstream in(dir + "/" + name, std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    closedir(d);
    return all;
}

// Waits until the log files hold `text` (the logger writes them in its own
// time); false after the bound.
bool wait_log(const std::string &text, int ms = 30000)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (log_files().find(text) != std::string::npos) return true;
        usleep(50 * 1000);
    }
    return false;
}

std::string text(const Json::Value &v) { return extgate::writer_json_to_string(v); }

}  // namespace

// A camera that stopped answering holds its own command for its time-out;
// the other camera's command is answered meanwhile, as when it is alone.
TEST(ExtgateDispatch, AFrozenCameraHoldsNoOtherCamerasCommand)
{
    using clock = std::chrono::steady_clock;
    // Each on a connection of its own, as two callers would.
    auto timed = [](const std::string &device) {
        httplib::Client http("127.0.0.1", g->config.api_port);
        http.set_read_timeout(120);
        const auto t0 = clock::now();
        Json::Value v = post_json(http, kDasRoute + device, R"({"method":"ptz_move_stop","param":{"channelid":0}})");
        return std::make_pair(v, clock::now() - t0);
    };
    auto alone = timed(kOther);
    ASSERT_EQ(alone.first["code"].asInt(), 0) << text(alone.first);

    g->frozen->signal(SIGSTOP);
    auto frozen = std::async(std::launch::async, [&] { return timed(kFrozen); });
    // The program has taken the frozen camera's command (its first one).
    ASSERT_TRUE(wait_log("device " + kFrozen + " method:ptz_move_stop"));
    auto beside = timed(kOther);
    const bool frozen_pending = frozen.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    g->frozen->signal(SIGCONT);
    auto held = frozen.get();

    EXPECT_EQ(beside.first["code"].asInt(), 0) << text(beside.first);
    // Answered while the frozen camera's command was still waiting for it,
    // so in less than the time the frozen command took.
    EXPECT_TRUE(frozen_pending);
    EXPECT_LT(beside.second, held.second);
    std::printf("other camera alone %.3f s, beside the frozen one %.3f s; the frozen camera's command %.3f s\n",
                std::chrono::duration<double>(alone.second).count(),
                std::chrono::duration<double>(beside.second).count(),
                std::chrono::duration<double>(held.second).count());
    // Commands to the thawed camera are answered again.
    Json::Value again = das(kFrozen, "ptz_move_stop");
    EXPECT_EQ(again["code"].asInt(), 0) << text(again);
}

// A refused login is a failure everywhere: the notice says 1001, the device
// hash says offline, the das route says the device is offline.
TEST(ExtgateDispatch, ACameraThatRefusesThePasswordIsOffline)
{
    bool notice = false;
    for (int i = 0; i < 20 && !notice; ++i) {
        auto got = g->logins.get("dispatch_logins", std::chrono::seconds(30));
        ASSERT_TRUE(got) << "no login notice of " << kRefused;
        Json::Value env = extgate::reader_string_to_json(got->body);
        if (env["data"]["param"]["device_id"].asString() != kRefused) continue;
        EXPECT_EQ(env["data"]["code"].asInt(), 1001) << got->body;
        notice = true;
    }
    EXPECT_TRUE(notice);
    EXPECT_TRUE(extgate_test::wait_status(g->peers.redis, kRefused, "0", 60000));
    EXPECT_EQ(g->peers.redis.command({"HGET", "QORV:" + kRefused, "das_ip"}).str, "127.0.0.1");
    Json::Value v = das(kRefused, "ptz_move_stop");
    EXPECT_EQ(v["code"].asInt(), 205) << text(v);
}

// Ids and methods with CR, LF and ESC: every line about them stands on one
// line of the log file with the bytes escaped; no forged line starts.
TEST(ExtgateDispatch, ControlBytesInIdsAndMethodsAreEscapedInTheLog)
{
    struct Case {
        const char *what;
        std::function<Json::Value()> send;
        std::string escaped;  // as the log must show it
    } cases[] = {
        {"unknown device id",
         [] { return das("evil%0D%0AFORGED-1%1B%5B31m", "ptz_move_stop"); },
         "evil\\r\\nFORGED-1\\x1b[31m"},
        {"unknown method",
         [] {
             return post_json(*g->http, kDasRoute + kOther,
                              R"({"method":"ptz\r\nFORGED-2\u001b","param":{"channelid":0}})");
         },
         "ptz\\r\\nFORGED-2\\x1b"},
        {"added device id",
         [] {
             return post_json(*g->http, std::string(kInnerRoute) + "add%0AFORGED-3",
                              extgate_test::add_device_body("Onvif", g->other->port(), "other-secret"));
         },
         "add\\nFORGED-3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value v = c.send();
        EXPECT_FALSE(v.isNull());
        EXPECT_TRUE(wait_log(c.escaped)) << c.escaped;
    }
    // An id that cannot be logged as it is, is not taken as a device.
    Json::Value add = post_json(*g->http, std::string(kInnerRoute) + "add%0AFORGED-4",
                                extgate_test::add_device_body("Onvif", g->other->port(), "other-secret"));
    EXPECT_EQ(add["error"]["errorcode"].asInt(), 1000) << text(add);

    const std::string log = log_files();
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}
