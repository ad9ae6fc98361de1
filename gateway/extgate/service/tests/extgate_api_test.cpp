// extgate's HTTP API over real HTTP: the bearer check, the das and inner
// send_cmd routes, the device search and the play-URL routes, with the
// device layer and the token store played by recording fakes.  One API
// server serves the whole program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kirnet/http/HttpClient.h"
#include "platform/jwt_helper.h"
#include "service/api_service.h"
#include "service/gateway_utils.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace extgate;

namespace {

// The secrets as they stand once opened; the configuration file holds only the placeholders "c"
// and "o", which ApiEnv's opener replaces with these. Tokens signed with either must pass the
// bearer check.
const char kIfaceCurrent[] = "iface-current";
const char kIfaceOld[] = "iface-old";

// The server's threads call this while the test thread waits for its answer, so calls is guarded
// by m. result and reply are set without the lock, and so only between requests, when no handler
// is running.
struct FakeCommands : DeviceCommandPort {
    std::mutex m;
    std::vector<std::string> calls;  // device|method
    int result = 0;
    std::string reply;
    int sendCmd(const std::string &device_id, const std::string &method, const std::string &, std::string &out) override
    {
        std::lock_guard<std::mutex> l(m);
        calls.push_back(device_id + "|" + method);
        out = reply;
        return result;
    }
    int sendTalkAudioFrame(const std::string &, const std::string &, const uint8_t *, uint32_t, uint64_t) override
    {
        return 0;
    }
};

struct FakeAdmin : DeviceAdminPort {
    std::mutex m;
    std::vector<std::string> calls;
    // What the next call of each kind returns. The inner route turns 200 from an add into code
    // 1007 and 202 from a delete or update into 1008; -1 from an add or 1 from a delete becomes
    // 1050, and 1 from a search becomes 1040.
    int add_result = 0, del_result = 0, update_result = 0, search_result = 0;
    ApiDeviceDescription last;
    bool hasDriver(const std::string &p) override { return p == "Onvif" || p == "QuanLoXDQIPDirect"; }
    int addDevice(const ApiDeviceDescription &d) override
    {
        std::lock_guard<std::mutex> l(m);
        calls.push_back("add|" + d.device_id);
        last = d;
        return add_result;
    }
    int deleteDevice(const std::string &id) override
    {
        std::lock_guard<std::mutex> l(m);
        calls.push_back("del|" + id);
        return del_result;
    }
    int updateDevice(const ApiDeviceDescription &d) override
    {
        std::lock_guard<std::mutex> l(m);
        calls.push_back("update|" + d.device_id);
        last = d;
        return update_result;
    }
    int searchDevices(DeviceCmdSearch &o) override
    {
        std::lock_guard<std::mutex> l(m);
        calls.push_back("search|" + o.start_ip + "-" + o.end_ip);
        // Filled in even when search_result reports a failure, so a test can tell that the service
        // drops the results of a failed search.
        o.results.push_back({"10.0.0.7", 80, "cam", "hw1"});
        return search_result;
    }
};

// Accepts a token only under the secret named in the body's url_token.
struct FakeIssuer : PlayUrlIssuer {
    std::mutex m;
    std::vector<std::string> calls;  // secret|mode
    bool need_url = true;
    bool AddUrlToken(const std::string &body, const std::string &secret, const std::string &mode,
                     PlayUrlGrant &grant) override
    {
        std::lock_guard<std::mutex> l(m);
        // Recorded before the secret is checked, so refused attempts count too; PlayUrlRoutes
        // relies on this to see both secrets tried in order.
        calls.push_back(secret + "|" + mode);
        Json::Value b = reader_string_to_json(body);
        if (!b.isObject() || b["url_token"].asString() != secret) return false;
        grant.need_create_url = need_url;
        grant.device_id = b["device_id"].asString();
        grant.token = "tok-" + secret;
        return true;
    }
};

// Signs a token whose expire_time lies expire_in seconds from now: 60 gives one good for a minute,
// -10 one that ran out ten seconds ago. A token that could not be made gives "Bearer " with
// nothing after it.
std::string bearer(const std::string &key, long long expire_in)
{
    std::string claims = "{\"expire_time\":" + std::to_string((long long)time(nullptr) + expire_in) + "}";
    char *t = ::generate_jwt_token(0, claims.c_str(), key.c_str(), (int)key.size());
    std::string s = t ? t : "";
    ::jwt_token_free(t);
    return "Bearer " + s;
}

FakeCommands g_commands;
FakeAdmin g_admin;
FakeIssuer g_issuer;
CConfigManager *g_cfg = nullptr;
CApiService *g_api = nullptr;
int g_port = 0;

// Runs once around the whole program: SetUp before the first test, TearDown after the last. The
// tests therefore share one server and the global fakes, and each must set what it needs first or
// put back what it changes.
class ApiEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_port = qorv::test::free_tcp_port();
        m_dir = std::make_unique<qorv::test::TempDir>("extgate-api");
        std::string path = m_dir->file("api.yaml");
        std::ofstream(path) << "configuration_center: local\napi_service:\n  listening_ip: 127.0.0.1\n"
                               "  listening_port: "
                            << g_port
                            << "\njwt_interface:\n  cur_passwd: c\n  old_passwd: o\njwt_stream:\n  cur_passwd: sc\n"
                               "  old_passwd: so\ntolm:\n  wan_addr: 203.0.113.5\n  listening_ip: 10.0.0.5\n"
                               "  tolm_port: 9500\n";
        m_cfg = std::make_unique<CConfigManager>();
        // Installed before the load, so that the placeholders in the file come out as the secrets
        // the tests sign with. The opener changes the fields in place and leaves a value it does
        // not know as it is.
        m_cfg->setSecretOpener([](const std::string &, std::vector<ApolloProperty> &fields) {
            for (ApolloProperty &f : fields) {
                if (f.value == "c") f.value = kIfaceCurrent;
                else if (f.value == "o") f.value = kIfaceOld;
                else if (f.value == "sc") f.value = "stream-current";
                else if (f.value == "so") f.value = "stream-old";
            }
            return 0;
        });
        ASSERT_EQ(m_cfg->loadLocalConfig(path), 0);
        m_api = std::make_unique<CApiService>(*m_cfg, ApiServiceDeps{&g_commands, &g_admin, &g_issuer});
        m_api->setSearchInterval(std::chrono::milliseconds(0));
        ASSERT_EQ(m_api->start(), 0);
        // Published only after the start has succeeded; a failed ASSERT above leaves SetUp early
        // with both pointers still null.
        g_cfg = m_cfg.get();
        g_api = m_api.get();
    }
    void TearDown() override
    {
        // Taken down in the reverse order of SetUp: the service was built on the configuration and
        // must go before it, and the directory holding the file goes last.
        g_api = nullptr;
        m_api.reset();
        m_cfg.reset();
        m_dir.reset();
    }

private:
    std::unique_ptr<qorv::test::TempDir> m_dir;
    std::unique_ptr<CConfigManager> m_cfg;
    std::unique_ptr<CApiService> m_api;
};

// Registered while the program's globals are initialised, since the environment must be known
// before the tests run; the variable exists only for that call. The test library owns and deletes
// the object.
const ::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new ApiEnv);

struct Answer {
    // Stays 0 when no HTTP answer arrived, so a lost connection fails a status check instead of
    // passing for a reply.
    int status = 0;
    Json::Value body;
    std::string text;
};

Answer post(const std::string &path, const std::string &body, const std::string &auth)
{
    httplib::Client c("127.0.0.1", g_port);
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    httplib::Headers h;
    if (!auth.empty()) h.emplace("Authorization", auth);
    auto r = c.Post(path, h, body, "application/json");
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.text = r->body;
    a.body = reader_string_to_json(r->body);
    return a;
}

Answer post(const std::string &path, const std::string &body) { return post(path, body, bearer(kIfaceCurrent, 60)); }

// A missing member reads as 0, which is also the code for success, so a caller that expects 0
// looks at the message or the result as well.
int inner_code(const Answer &a) { return a.body["error"]["errorcode"].asInt(); }

}  // namespace

TEST(ExtgateApi, EveryRouteWantsAValidBearerToken)
{
    struct Case {
        const char *what;
        std::string auth;
        int status;
    } cases[] = {
        {"none", "", 401},
        {"not bearer", "Basic abc", 401},
        {"wrong key", bearer("other", 60), 401},
        {"expired", bearer(kIfaceCurrent, -10), 401},
        {"current", bearer(kIfaceCurrent, 60), 200},
        {"previous", bearer(kIfaceOld, 60), 200},
    };
    const char *paths[] = {"/v1/paas/das/devices/send_cmd/dev1/", "/v1/paas/inner/access_service/send_cmd/dev1",
                           "/v1/paas/extgate/device/get_live_url"};
    for (const char *p : paths) {
        for (const Case &c : cases) {
            // Each route gets a body it answers with 200, so that the status depends on the bearer
            // token alone. The live URL needs a url_token that FakeIssuer accepts; the other two
            // routes report their outcome in the body and answer 200 for a method "x".
            std::string body = std::string(p).find("get_live") != std::string::npos
                                   ? "{\"device_id\":\"d\",\"url_token\":\"stream-current\"}"
                                   : "{\"method\":\"x\",\"param\":{}}";
            Answer a = post(p, body, c.auth);
            EXPECT_EQ(a.status, c.status) << p << " " << c.what;
            if (c.status == 401) {
                EXPECT_EQ(a.body["code"].asInt(), 21016) << p;
            }
        }
    }
}

// Connections that trickle their heads from one address, past what one
// address may hold: the oldest of them are let go, and a whole request is
// still answered.
TEST(ExtgateApi, TricklingConnectionsFromOneAddressStayBounded)
{
    const size_t perAddress = 1024;  // the server's default bound
    std::vector<int> slow;
    // 1124 connections, 100 over the bound. Both ends are in this process, so its open-file limit
    // needs room for these and for up to 1024 on the server's side.
    for (size_t i = 0; i < perAddress + 100; ++i) {
        int fd = qorv::test::tcp_connect_from("127.0.0.2", g_port);
        ASSERT_GE(fd, 0) << i;
        const char part[] = "POST /v1/paas/das/devices/send_cmd/dev1/ HTTP/1.1\r\nX-Slow: a";
        // The head stops inside a header line, so the server keeps waiting for the rest.
        // MSG_NOSIGNAL turns a send on a connection the server has already closed into an error
        // instead of a fatal SIGPIPE.
        ASSERT_EQ(send(fd, part, sizeof part - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof part - 1));
        slow.push_back(fd);
    }
    Answer a = post("/v1/paas/das/devices/send_cmd/dev1/", "{\"method\":\"x\",\"param\":{}}");
    EXPECT_EQ(a.status, 200) << a.text;
    // The server's closes as they arrive: at least the 100 beyond the bound.
    EXPECT_GE(qorv::test::wait_peer_closes(slow, 100, 20000), 100u);
    for (int fd : slow)
        if (fd >= 0) close(fd);
}

TEST(ExtgateApi, DasRoute)
{
    const std::string base = "/v1/paas/das/devices/send_cmd/";
    // No device id in the path. Errors of this route travel in the body's code, while the HTTP
    // status stays 200.
    Answer a = post(base, "{\"method\":\"ptz\"}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.text, "{\"code\":1003,\"msg\":\"invalid request param\"}");
    a = post(base + "dev1", "not json");
    EXPECT_EQ(a.body["code"].asInt(), 1003);
    a = post(base + "dev1", "{\"method\":null}");
    EXPECT_EQ(a.body["code"].asInt(), 1003);

    g_commands.result = 0;
    // With an empty reply the service writes its own success text; a reply that is not empty goes
    // out byte for byte, as the request after this one checks.
    g_commands.reply = "";
    a = post(base + "dev1/", "{\"method\":\"req_i_frame\",\"param\":{}}");
    EXPECT_EQ(a.text, "{\"code\":1000,\"msg\":\"success\"}");
    g_commands.reply = "{\"code\":1000,\"data\":{\"x\":1}}";
    a = post(base + "dev1", "{\"method\":\"get_hw_info\"}");
    EXPECT_EQ(a.text, g_commands.reply);
    // A command that fails without a reply text is a failure.
    g_commands.result = 1;
    g_commands.reply = "";
    a = post(base + "nosuch", "{\"method\":\"ptz_move_start\"}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body["code"].asInt(), 1050);
    g_commands.result = 0;
    std::lock_guard<std::mutex> l(g_commands.m);
    EXPECT_EQ(g_commands.calls.back(), "nosuch|ptz_move_start");
}

TEST(ExtgateApi, InnerRoute)
{
    const std::string base = "/v1/paas/inner/access_service/send_cmd/";
    // A complete device. dev.substr(1) drops its opening brace so that a device_id can be put in
    // front: {"device_id":"d2", is followed by "access_protocol" and the rest up to the brace that
    // closes param, and the added brace closes the body.
    const std::string dev = "{\"access_protocol\":\"Onvif\",\"device_ip\":\"10.0.0.9\",\"device_port\":80,"
                            "\"username\":\"admin\",\"password\":\"pw\"}";
    struct Case {
        const char *what;
        std::string id;
        std::string body;
        // What FakeAdmin returns in this case. "update without id" leaves update at 0 and still
        // expects 1008, so the refusal comes from the service: the id in the path does not stand
        // in for the one in param.
        int add, del, update;
        int code;
        const char *message;
    } cases[] = {
        {"not json", "d1", "{{", 0, 0, 0, 1000, "method is null"},
        {"no param", "d1", "{\"method\":\"add_device\"}", 0, 0, 0, 1000, "param is null"},
        {"added", "d1", "{\"method\":\"add_device\",\"param\":" + dev + "}", 0, 0, 0, 0, "success"},
        {"known", "d1", "{\"method\":\"add_device\",\"param\":" + dev + "}", 200, 0, 0, 1007, "device already exist"},
        {"add failed", "d1", "{\"method\":\"add_device\",\"param\":" + dev + "}", -1, 0, 0, 1050, "inner error"},
        {"no password", "d1",
         "{\"method\":\"add_device\",\"param\":{\"access_protocol\":\"Onvif\",\"device_ip\":\"1\",\"device_port\":1,"
         "\"username\":\"u\"}}",
         0, 0, 0, 1000, "invalid param"},
        {"port a text", "d1",
         "{\"method\":\"add_device\",\"param\":{\"access_protocol\":\"Onvif\",\"device_ip\":\"1\",\"device_port\":\"80\","
         "\"username\":\"u\",\"password\":\"p\"}}",
         0, 0, 0, 1000, "invalid param"},
        {"no driver", "d1",
         "{\"method\":\"add_device\",\"param\":{\"access_protocol\":\"Hik\",\"device_ip\":\"1\",\"device_port\":1,"
         "\"username\":\"u\",\"password\":\"p\"}}",
         0, 0, 0, 1000, "invalid param"},
        {"deleted", "d1", "{\"method\":\"del_device\",\"param\":{}}", 0, 0, 0, 0, "success"},
        {"not held", "d1", "{\"method\":\"del_device\",\"param\":{}}", 0, 202, 0, 1008, "device not exist"},
        {"delete failed", "d1", "{\"method\":\"del_device\",\"param\":{}}", 0, 1, 0, 1050, "inner error"},
        {"update without id", "d1", "{\"method\":\"update_device\",\"param\":" + dev + "}", 0, 0, 0, 1008,
         "device not exist"},
        {"update not held", "d1",
         "{\"method\":\"update_device\",\"param\":{\"device_id\":\"d2\"," + dev.substr(1) + "}", 0, 0, 202, 1008,
         "device not exist"},
        {"updated", "d1", "{\"method\":\"update_device\",\"param\":{\"device_id\":\"d2\"," + dev.substr(1) + "}", 0, 0,
         0, 0, "success"},
        // An order the gateway does not know is refused, not answered as done.
        {"unknown method", "d1", "{\"method\":\"reboot\",\"param\":{}}", 0, 0, 0, 1003, "unsupported method"},
    };
    for (const Case &c : cases) {
        g_admin.add_result = c.add;
        g_admin.del_result = c.del;
        g_admin.update_result = c.update;
        Answer a = post(base + c.id, c.body);
        EXPECT_EQ(a.status, 200) << c.what;
        EXPECT_EQ(inner_code(a), c.code) << c.what << " " << a.text;
        EXPECT_EQ(a.body["error"]["message"].asString(), c.message) << c.what;
    }
    // The cases above left last holding an update's description, so one more add fills it with
    // known values before the fields are compared.
    Answer a = post(base + "d1", "{\"method\":\"add_device\",\"param\":" + dev + "}");
    EXPECT_EQ(a.body["method"].asString(), "add_device");
    std::lock_guard<std::mutex> l(g_admin.m);
    EXPECT_EQ(g_admin.last.device_id, "d1");
    EXPECT_EQ(g_admin.last.device_port, 80u);
    EXPECT_EQ(g_admin.last.password, "pw");
    EXPECT_EQ(g_admin.last.device_kind, 4);
    EXPECT_EQ(DeviceKindOf("QuanLoXDQIPDirect"), 6);
    EXPECT_EQ(DeviceKindOf("QuanLoNvxLite"), 11);
}

TEST(ExtgateApi, SearchIsBoundedToOneSlash24AndRateLimited)
{
    const std::string path = "/v1/paas/inner/access_service/send_cmd/x";
    auto search = [&](const std::string &param) {
        return post(path, "{\"method\":\"search_device\",\"param\":" + param + "}");
    };
    size_t before;
    {
        // The lock covers only the read: held across a request, it would stop the handler in
        // FakeAdmin while this thread waits for the answer. Growth is compared, not a fixed total,
        // because other tests add to the same calls.
        std::lock_guard<std::mutex> l(g_admin.m);
        before = g_admin.calls.size();
    }
    struct Case {
        const char *what;
        std::string param;
        int code;
        bool searched;
    } cases[] = {
        {"no protocol", "{}", 1000, false},
        {"no driver", "{\"access_protocol\":\"Hik\"}", 1000, false},
        {"two /24s", "{\"access_protocol\":\"Onvif\",\"start_ip\":\"10.0.0.1\",\"end_ip\":\"10.0.1.5\"}", 1000, false},
        {"reversed", "{\"access_protocol\":\"Onvif\",\"start_ip\":\"10.0.0.9\",\"end_ip\":\"10.0.0.1\"}", 1000, false},
        {"not addresses", "{\"access_protocol\":\"Onvif\",\"start_ip\":\"a\",\"end_ip\":\"b\"}", 1000, false},
        {"start only: no range", "{\"access_protocol\":\"Onvif\",\"start_ip\":\"10.0.0.1\"}", 0, true},
        // The registry's form of "no range".
        {"both empty: no range", "{\"access_protocol\":\"Onvif\",\"start_ip\":\"\",\"end_ip\":\"\"}", 0, true},
        {"end empty: no range", "{\"access_protocol\":\"Onvif\",\"start_ip\":\"10.0.0.1\",\"end_ip\":\"\"}", 0, true},
        {"one /24", "{\"access_protocol\":\"Onvif\",\"start_ip\":\"10.0.0.1\",\"end_ip\":\"10.0.0.254\"}", 0, true},
    };
    for (const Case &c : cases) {
        Answer a = search(c.param);
        EXPECT_EQ(inner_code(a), c.code) << c.what << " " << a.text;
        EXPECT_EQ(a.body.isMember("result"), c.code == 0) << c.what;
        std::lock_guard<std::mutex> l(g_admin.m);
        // A refused search must not reach the device layer: the count grows just for the cases
        // that pass the checks. It is taken again after each case, so one search is not credited
        // to the next.
        EXPECT_EQ(g_admin.calls.size() > before, c.searched) << c.what;
        before = g_admin.calls.size();
    }
    Answer a = search("{\"access_protocol\":\"Onvif\",\"start_ip\":\"10.0.0.1\",\"end_ip\":\"10.0.0.3\"}");
    ASSERT_EQ(a.body["result"].size(), 1u);
    EXPECT_EQ(a.body["result"][0]["device_ip"].asString(), "10.0.0.7");
    EXPECT_EQ(a.body["result"][0]["device_port"].asInt(), 80);
    {
        std::lock_guard<std::mutex> l(g_admin.m);
        EXPECT_EQ(g_admin.calls.back(), "search|10.0.0.1-10.0.0.3");
    }
    g_admin.search_result = 1;
    a = search("{\"access_protocol\":\"Onvif\"}");
    EXPECT_EQ(inner_code(a), 1040);
    EXPECT_FALSE(a.body.isMember("result"));
    g_admin.search_result = 0;

    // A second search within the interval is refused unrun.
    g_api->setSearchInterval(std::chrono::hours(1));
    // search_result is 0 again, so 1040 can only come from the interval: the searches made above,
    // a moment ago under a zero interval, already count against the new one of an hour.
    a = search("{\"access_protocol\":\"Onvif\"}");
    EXPECT_EQ(inner_code(a), 1040);
    {
        std::lock_guard<std::mutex> l(g_admin.m);
        before = g_admin.calls.size();
    }
    a = search("{\"access_protocol\":\"Onvif\"}");
    EXPECT_EQ(inner_code(a), 1040);
    {
        std::lock_guard<std::mutex> l(g_admin.m);
        EXPECT_EQ(g_admin.calls.size(), before);
    }
    g_api->setSearchInterval(std::chrono::milliseconds(0));
}

TEST(ExtgateApi, PlayUrlRoutes)
{
    struct Case {
        const char *path;
        // Serves as the url_token, which FakeIssuer compares with the secret the service offers;
        // "unknown" matches neither configured secret and gives 500.
        std::string token;
        // With false the grant stands but asks for no URL: the answer is still 200, with url and
        // inner_url empty.
        bool need_url;
        int status;
        std::string url;
    } cases[] = {
        {"/v1/paas/media/device/get_live_url", "stream-current", true, 200,
         "tolm://203.0.113.5:9500/live/cam1?token=tok-stream-current"},
        {"/v1/paas/extgate/device/get_talk_url", "stream-old", true, 200,
         "tolm://203.0.113.5:9500/talk/cam1?token=tok-stream-old"},
        {"/v1/paas/extgate/device/get_live_url", "stream-current", false, 200, ""},
        {"/v1/paas/media/device/get_live_url", "unknown", true, 500, ""},
        // Nothing serves playback or download: refused before a token is kept.
        {"/v1/paas/media/device/get_vod_url", "stream-current", true, 501, ""},
        {"/v1/paas/extgate/device/get_download_url", "stream-current", true, 501, ""},
    };
    for (const Case &c : cases) {
        g_issuer.need_url = c.need_url;
        size_t before;
        {
            std::lock_guard<std::mutex> l(g_issuer.m);
            before = g_issuer.calls.size();
        }
        Answer a = post(c.path, "{\"device_id\":\"cam1\",\"channel_id\":0,\"url_token\":\"" + c.token + "\"}");
        EXPECT_EQ(a.status, c.status) << c.path << " " << a.text;
        if (c.status == 200) {
            EXPECT_EQ(a.body["code"].asInt(), 1000);
            EXPECT_EQ(a.body["msg"].asString(), "Success");
            EXPECT_EQ(a.body["data"]["url"].asString(), c.url) << c.path;
            std::string inner =
                c.url.empty() ? "" : "tolm://10.0.0.5" + c.url.substr(std::string("tolm://203.0.113.5").size());
            EXPECT_EQ(a.body["data"]["inner_url"].asString(), inner) << c.path;
        } else if (c.status == 500) {
            EXPECT_EQ(a.text, "{\"code\":1006,\"msg\":\"Server internal error\"}");
        } else {
            EXPECT_EQ(a.body["code"].asInt(), 1003);
            std::lock_guard<std::mutex> l(g_issuer.m);
            EXPECT_EQ(g_issuer.calls.size(), before) << c.path;
        }
        if (c.token == "stream-old") {
            // The current secret first, then the previous one.
            std::lock_guard<std::mutex> l(g_issuer.m);
            ASSERT_EQ(g_issuer.calls.size(), before + 2);
            EXPECT_EQ(g_issuer.calls[before], "stream-current|talk");
            EXPECT_EQ(g_issuer.calls[before + 1], "stream-old|talk");
        }
    }
}

TEST(ExtgateApi, RequestTextsAreLoggedDefanged)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"ptz_move_start", "ptz_move_start"},
        {"x\n2026-01-01 INFO forged", "x\\n2026-01-01 INFO forged"},
        {std::string("a\0b\r\x7f", 5), "a\\x00b\\r\\x7f"},
        {std::string(200, 'm'), std::string(128, 'm') + "...(200 bytes)"},
    };
    // Control characters come out as visible escapes, so a request text cannot start a new log
    // line. The explicit length 5 keeps the zero byte inside its string; the 200-byte text is cut
    // to 128 and its full length appended.
    for (const Case &c : cases) EXPECT_EQ(ApiLogText(c.in), c.out);
}

TEST(ExtgateApi, NoMediaServerAnswers500)
{
    CConfigManager cfg;
    // Neither loaded nor started: the handler is called directly, with no issuer. The null pointer
    // must be answered like a refused token, not followed.
    CApiService api(cfg, ApiServiceDeps{&g_commands, &g_admin, nullptr});
    CApiService::Reply r = api.handleGetMediaUrl("live", "{\"device_id\":\"d\",\"url_token\":\"x\"}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"code\":1006,\"msg\":\"Server internal error\"}");
}

namespace {

// Holds for text without a single quote, which would end the quoting.
std::string shell_quote(const std::string &s) { return "'" + s + "'"; }

// A CA, a server certificate for 127.0.0.1 and its key encrypted under a
// pass phrase, made with openssl.
bool make_pki(const std::string &dir)
{
    std::string cmd = "cd " + shell_quote(dir) +
                      " && exec >openssl.log 2>&1 && "
                      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
                      "-days 2 -subj /CN=ExtgateTestCA && "
                      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
                      "-subj /CN=localhost && "
                      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
                      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
                      "-extfile ext.cnf && "
                      "openssl pkey -in srv.key -aes256 -passout pass:tls-pass -out srv-enc.key";
    return system(cmd.c_str()) == 0;
}

}  // namespace

// With certificate, key and pass phrase the API serves HTTPS only; a pass
// phrase that does not open the key fails the start.
TEST(ExtgateApi, HttpsWhenTheCertificateIsConfigured)
{
    qorv::test::TempDir dir("extgate-tls");
    ASSERT_TRUE(make_pki(dir.path()));
    int port = qorv::test::free_tcp_port();
    // Writes the same file anew on each call, so one configuration must be loaded before the next
    // is written. pass_field is a placeholder: the opener makes "tls-pass" of "good" and
    // "wrong-pass" of "bad".
    auto config_with = [&](const std::string &pass_field) {
        std::string path = dir.file("tls.yaml");
        std::ofstream(path) << "configuration_center: local\napi_service:\n  listening_ip: 127.0.0.1\n"
                               "  listening_port: "
                            << port << "\n  cert_path: " << dir.file("srv.pem") << "\n  key_path: "
                            << dir.file("srv-enc.key") << "\n  key_passwd: " << pass_field
                            << "\njwt_interface:\n  cur_passwd: c\n";
        return path;
    };
    auto opener = [](const std::string &, std::vector<ApolloProperty> &fields) {
        for (ApolloProperty &f : fields) {
            if (f.value == "c") f.value = kIfaceCurrent;
            else if (f.value == "good") f.value = "tls-pass";
            else f.value = "wrong-pass";
        }
        return 0;
    };
    {
        CConfigManager cfg;
        cfg.setSecretOpener(opener);
        ASSERT_EQ(cfg.loadLocalConfig(config_with("bad")), 0);
        CApiService api(cfg, ApiServiceDeps{&g_commands, &g_admin, &g_issuer});
        EXPECT_EQ(api.start(), 1);
    }
    CConfigManager cfg;
    cfg.setSecretOpener(opener);
    ASSERT_EQ(cfg.loadLocalConfig(config_with("good")), 0);
    EXPECT_TRUE(cfg.getApiServiceCfg().tls());
    CApiService api(cfg, ApiServiceDeps{&g_commands, &g_admin, &g_issuer});
    ASSERT_EQ(api.start(), 0);

    // OpenSSL takes its default trusted certificates from this variable, which lets the client
    // accept the test CA. It is set before the client is made and removed after the request, so
    // that no later test sees it.
    setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
    auto req = std::make_shared<Brakmont::Kirnet::httpRequestT>();
    req->host = "127.0.0.1";
    req->port = port;
    req->method = "POST";
    req->uri = "/v1/paas/inner/access_service/send_cmd/d1";
    // An unknown method is enough: its code 1003 in the answer shows that the request passed TLS,
    // the bearer check and the inner route's handler.
    req->body = "{\"method\":\"nothing\",\"param\":{}}";
    req->header->add("Authorization", bearer(kIfaceCurrent, 60));
    auto resp = std::make_shared<Brakmont::Kirnet::httpResponseT>();
    Brakmont::Kirnet::CHttpsClient tls;
    EXPECT_EQ(tls.doRequest(req, resp), 0);
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(resp->statusCode, 200);
    EXPECT_EQ(reader_string_to_json(resp->body)["error"]["errorcode"].asInt(), 1003) << resp->body;

    // Plain HTTP gets no answer from a TLS listener.
    httplib::Client plain("127.0.0.1", port);
    plain.set_connection_timeout(5);
    plain.set_read_timeout(5);
    auto r = plain.Post(req->uri, req->body, "application/json");
    // Either outcome will do: no answer at all, or a status other than 200. The timeouts keep a
    // silent connection from holding the test.
    EXPECT_TRUE(!r || r->status != 200);
}
