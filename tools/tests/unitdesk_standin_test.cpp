// The stand-in unitdesk as the demo runs it: a program reading its rules
// file, forwarding the media transports' send_cmd requests to the gateways
// the rules name.  Two gateways (HTTP servers of the test) serve the same
// access protocol; the rules send one device's requests to the first,
// under the gateway's own name of the device, and every other device's to
// the second.  Every wait is on the program's output or a gateway's arrival.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

#ifndef UNITDESK_STANDIN_BINARY
#error "the program unitdesk_standin must be named"
#endif

namespace {

using nlohmann::json;
using namespace qorv::test;

// A gateway's send_cmd route: answers errorcode 0 and keeps the device of
// each path.
struct Gateway {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> devices;

    Gateway()
    {
        server.Post(R"(/v1/paas/das/devices/send_cmd/(.+))", [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard<std::mutex> g(mu);
                devices.push_back(req.matches[1]);
            }
            cv.notify_all();
            res.set_content(R"({"error":{"errorcode":0,"message":"ok"},"result":{}})", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~Gateway()
    {
        server.stop();
        thread.join();
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> g(mu);
        return devices;
    }
};

struct StandinRun {
    TempDir dir{"unitdesk-standin"};
    std::unique_ptr<ChildProcess> proc;
    int port = 0;

    // Starts the program with `rules`; its exit status when it ended at
    // once, 0 while it listens.
    int start(const json &rules)
    {
        EXPECT_TRUE(write_file(dir.file("key"), "interface-key\n"));
        EXPECT_TRUE(write_file(dir.file("rules.json"), rules.dump(2)));
        port = free_tcp_port();
        proc = std::make_unique<ChildProcess>(std::vector<std::string>{UNITDESK_STANDIN_BINARY, "-port",
                                                                       std::to_string(port), "-rules",
                                                                       dir.file("rules.json")});
        for (;;) {
            if (proc->wait_output("unitdesk_standin: listening", 200)) return 0;
            const int rc = proc->wait_exit(0);
            if (rc != -1000) return rc;
        }
    }
    json send(const std::string &device, const std::string &method)
    {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(20, 0);
        auto r = c.Post("/v1/paas/unitdesk/device/send_cmd?device_id=" + device + "&access_protocol=gb28181",
                        json{{"method", method}, {"request_id", "r-" + device}, {"param", json::object()}}.dump(),
                        "application/json");
        return r ? json::parse(r->body, nullptr, false) : json();
    }
};

json forwardRule(const std::string &method, int port, const std::string &key, const json &extra)
{
    json r = {{"method", method}, {"forward", "http://127.0.0.1:" + std::to_string(port)}, {"protocol", "gb28181"},
              {"key_file", key}};
    for (auto &[k, v] : extra.items()) r[k] = v;
    return r;
}

// A lower platform's camera goes to the platform's gateway (named there
// "<platform>_<camera>"), a camera of the same access protocol to its own
// gateway: the rule naming a device applies to that device only.
TEST(UnitdeskStandin, ForwardRuleNamingADeviceAppliesToThatDeviceOnly)
{
    Gateway platforms, cameras;
    StandinRun run;
    const std::string key = run.dir.file("key");
    json rules = json::array();
    for (const char *m : {"set_realtime_addr", "play_start"}) {
        rules.push_back(forwardRule(m, platforms.port, key,
                                    {{"device", "34020000001310000077"},
                                     {"gateway_device", "34020000002000000777_{device_id}"}}));
        rules.push_back(forwardRule(m, cameras.port, key, json::object()));
    }
    ASSERT_EQ(run.start(rules), 0) << run.proc->out();

    struct Case {
        const char *device, *method;
        Gateway *to;
        const char *named;
    } cases[] = {
        {"34020000001310000077", "set_realtime_addr", &platforms, "34020000002000000777_34020000001310000077"},
        {"34020000001320000001", "set_realtime_addr", &cameras, "34020000001320000001"},
        {"34020000001320000001", "play_start", &cameras, "34020000001320000001"},
        {"34020000001310000077", "play_start", &platforms, "34020000002000000777_34020000001310000077"},
    };
    size_t toPlatforms = 0, toCameras = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.method);
        json a = run.send(c.device, c.method);
        ASSERT_TRUE(a.is_object()) << run.proc->out();
        EXPECT_EQ(a["error"]["errorcode"], 0) << a.dump();
        // The answer came from the gateway, so its arrival is recorded.
        (c.to == &platforms ? toPlatforms : toCameras)++;
        EXPECT_EQ(platforms.seen().size(), toPlatforms);
        EXPECT_EQ(cameras.seen().size(), toCameras);
        ASSERT_FALSE(c.to->seen().empty());
        EXPECT_EQ(c.to->seen().back(), c.named);
    }
}

// A rule whose device is not a text is refused with a clear line at start,
// not taken for a rule of every device.
TEST(UnitdeskStandin, RuleWithADeviceThatIsNoTextIsRefused)
{
    Gateway gw;
    struct Case {
        const char *what;
        json rule;
    } cases[] = {
        {"forward", forwardRule("play_start", gw.port, "KEY", {{"device", 34020000}})},
        {"answer", {{"method", "get_url"}, {"device", json::array({"a"})}, {"answer", {{"source_url", "rtsp://x"}}}}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        StandinRun run;
        if (c.rule.contains("key_file")) c.rule["key_file"] = run.dir.file("key");
        EXPECT_EQ(run.start(json::array({c.rule})), 2) << run.proc->out();
        EXPECT_NE(run.proc->out().find("device is not a string"), std::string::npos) << run.proc->out();
    }
}

}  // namespace
