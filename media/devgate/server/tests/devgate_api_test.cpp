// devgate's HTTP API served by a real DevgateServer loop on 127.0.0.1, with
// its secrets opened by the real key agent: the route table, the bearer
// checks (good, wrong key, expired, integer expire_time and qorvExp), play
// URLs, and disconnect orders reaching the connections held by the workers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "devgate_config.h"
#include "devgate_server.h"
#include "devgate_test_util.h"
#include "platform/jwt_helper.h"
#include "platform/stream_token.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"

using namespace dgtest;
using qorv::test::KeldAgentProcess;
using qorv::test::TempDir;

namespace {

// SetUpTestSuite writes kIface and kOldIface into the file as the current and old jwt_interface
// secrets, which sign bearer tokens, and kStream as the jwt_stream secret, which signs URL tokens.
// The three must differ, because BearerChecks expects a bearer token signed with kStream to be
// refused.
const char *kIface = "api-interface-secret";
const char *kOldIface = "api-old-interface-secret";
const char *kStream = "api-stream-secret";

std::string make_jwt(const std::string &claims, const std::string &key)
{
    // The token comes back as a C string that has to be released with jwt_token_free, so it is
    // copied first. A null result becomes an empty string.
    char *t = generate_jwt_token(0, claims.c_str(), key.data(), (int)key.size());
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

// Writes the expiry as a bare JSON number of seconds, for example {"expire_time":1700000060}. The
// quoted date form goes through rfc3339 and the qorvExp claim instead.
std::string bearer_int(const std::string &key, long long exp)
{
    return make_jwt("{\"expire_time\":" + std::to_string(exp) + "}", key);
}

std::string rfc3339(time_t t)
{
    struct tm tm;
    // gmtime_r breaks the time down in UTC, which the literal Z in the format promises. Time 0
    // gives 1970-01-01T00:00:00Z.
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// What request() could read. The status stays -1 when the connection failed or no byte came back,
// and code stays 0 with an empty msg when the body is not JSON. closed_without_answer is set only
// when the peer ended the connection before sending anything, which tells that apart from a
// time-out.
struct Answer {
    int status = -1;
    int code = 0;
    std::string msg, url, inner_url, raw;
    bool has_data = false;
    bool closed_without_answer = false;
};

// One request on a fresh connection; the answer read by its Content-Length.
Answer request(int port, const std::string &text)
{
    Answer a;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    // A refused connection returns the defaults, with closed_without_answer still false, so a
    // server that is not listening cannot pass for one that closed on purpose.
    if (connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return a;
    }
    size_t off = 0;
    // send may take only part of the text, so the loop goes on from off. The server may close
    // while the request is still being sent, and MSG_NOSIGNAL turns the resulting SIGPIPE, which
    // would end the test process, into an error. A failed send only stops the sending: the answer
    // or the close is still read below.
    while (off < text.size()) {
        ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += (size_t)n;
    }
    std::string in;
    // The whole read has 15 seconds. Polling in steps of 100 ms lets the loop look at the deadline
    // even when the peer stays silent.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool closed = false;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // Zero is an orderly close and a negative value an error such as a reset. Both count as
        // closed, since a server that closes with request bytes still unread may cause a reset.
        if (n <= 0) {
            closed = true;
            break;
        }
        in.append(buf, (size_t)n);
        size_t h = in.find("\r\n\r\n");
        if (h != std::string::npos) {
            size_t cl = in.find("Content-Length: ");
            // The header counts only if it lies before the blank line, so the same text inside a
            // body is not taken for it. The 16 is the length of the searched text with its blank.
            // With the head ending at offset 80 and a length of 35, the answer is complete at 80 +
            // 4 + 35 = 119 bytes. Without the header, reading goes on until close or deadline.
            if (cl != std::string::npos && cl < h) {
                size_t len = (size_t)atol(in.c_str() + cl + 16);
                if (in.size() >= h + 4 + len) break;
            }
        }
    }
    close(fd);
    a.raw = in;
    if (in.empty()) {
        a.closed_without_answer = closed;
        return a;
    }
    // The status line starts with "HTTP/1.1 ", nine characters, so the number is read from offset
    // 9.
    a.status = atoi(in.c_str() + 9);
    size_t h = in.find("\r\n\r\n");
    std::string body = h == std::string::npos ? std::string() : in.substr(h + 4);
    cJSON *j = cJSON_Parse(body.c_str());
    // A field is taken only if it has the expected type. A missing or mistyped one keeps its
    // default and shows up in the caller's comparison. The strings are copied into the Answer
    // before cJSON_Delete frees the tree they point into.
    if (j) {
        cJSON *c = cJSON_GetObjectItem(j, "code");
        cJSON *m = cJSON_GetObjectItem(j, "msg");
        cJSON *d = cJSON_GetObjectItem(j, "data");
        if (cJSON_IsNumber(c)) a.code = c->valueint;
        if (cJSON_IsString(m)) a.msg = m->valuestring;
        if (cJSON_IsObject(d)) {
            a.has_data = true;
            cJSON *u = cJSON_GetObjectItem(d, "url");
            cJSON *i = cJSON_GetObjectItem(d, "inner_url");
            if (cJSON_IsString(u)) a.url = u->valuestring;
            if (cJSON_IsString(i)) a.inner_url = i->valuestring;
        }
        cJSON_Delete(j);
    }
    return a;
}

std::string post(const std::string &path, const std::string &body, const std::string &auth_header)
{
    std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // An empty auth_header leaves the whole header out, which is how the "no header" case is made.
    if (!auth_header.empty()) r += "Authorization: " + auth_header + "\r\n";
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}

// The arguments are pasted in without escaping, so a caller can pass JSON escapes: the CR/LF case
// in RouteTable sends a backslash and a letter, and only the JSON parser turns them into control
// characters. The default device with channel 2 belongs to the key DEVAPI_002 under which the Tolm
// session waits, and user u-1 is the one that session must end up with.
std::string description(const std::string &token, const std::string &proto, bool need_url,
                        const std::string &device = "DEVAPI")
{
    return "{\"device_id\":\"" + device + "\",\"channel_id\":2,\"url_token\":\"" + token +
           "\",\"url_expire_seconds\":600,\"url_once\":false,\"need_create_url\":" + (need_url ? "true" : "false") +
           ",\"protocol_type\":\"" + proto + "\",\"user_id\":\"u-1\"}";
}

// Makes a URL token signed with the stream secret and valid for 600 seconds. Tests take a new one
// for each description that should succeed, because a token already registered is refused.
std::string short_token()
{
    std::string t;
    StreamToken::GenerateToken(t, kStream, 600);
    return t;
}

}  // namespace

// One key agent, configuration and running server serve the whole suite, so registered tokens and
// held connections outlive the test that made them. Each test therefore needs device ids, worker
// keys and tokens that do not collide with those of the others.
class DevgateApi : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent = new KeldAgentProcess();
        // The agent has to run before the file is composed, because the file holds its socket path
        // and fields encrypted by it.
        ASSERT_EQ(agent->start(), 0);
        dir = new TempDir("qorv-dgapi");
        // This port is chosen before the file is written, since it goes into the file and the play
        // URLs are expected to carry it. The HTTP port is not in the file and can be chosen later.
        // The lan and wan addresses differ so that url and inner_url can be told apart.
        tolm_port = qorv::test::free_tcp_port();
        std::string y = "configuration_center: local\n"
                        "unix:\n  addr: " + agent->socket_path() + "\n"
                        "log:\n  level: error\n  mode: console\n"
                        "devgate:\n  jwt_timeout: 60\n"
                        "jwt_stream:\n  cur_passwd: \"" + agent->encrypt_field(kStream) + "\"\n"
                        "jwt_interface:\n  cur_passwd: \"" + agent->encrypt_field(kIface) +
                        "\"\n  old_passwd: \"" + agent->encrypt_field(kOldIface) + "\"\n"
                        "modules:\n  tolm:\n    lan_ip: 127.0.0.1\n    wan_ip: 198.51.100.7\n    listen: " +
                        std::to_string(tolm_port) + "\n";
        qorv::test::write_file(dir->file("devgate.yaml"), y);
        config = new DevgateConfig();
        ASSERT_EQ(config->load_config(dir->file("devgate.yaml")), 0);
        // Needed in local mode too: a stream secret that is empty or that the agent refuses makes
        // this call fail, not load_config.
        ASSERT_EQ(config->load_config_from_apollo(), 0);
        server = new DevgateServer(*config);
        // Sessions on the Tolm listener wait for the token the test names
        // (their handshake is the session library's business).
        server->set_connection_factory(DEVGATE_LISTENER_TOLM, [](int fd, int handle, DevgateServer *s, int) {
            auto *c = new FakeSession(fd, s, waiting_probe);
            c->wait_with(waiting_token, "DEVAPI", "DEVAPI_002");
            s->TolmConnectionVerifyWait("tolm", "DEVAPI_002", c);
            // Published last. A test that sees this pointer set knows that the session already has
            // its token and is registered as waiting.
            waiting_session = c;
            return c;
        });
        ASSERT_EQ(server->initialize_devgate(), 0);
        ASSERT_EQ(server->listen_tolm_stream("127.0.0.1", (uint16_t)tolm_port), 0);
        http_port = qorv::test::free_tcp_port();
        ASSERT_EQ(server->listen_http("127.0.0.1", (uint16_t)http_port), 0);
        // The thread starts only after the factory is installed and both listeners are open, so
        // tests can connect as soon as set-up returns.
        loop = new std::thread([] { server->run(); });
    }
    static void TearDownTestSuite()
    {
        // A failed ASSERT in the set-up returns early and leaves later pointers null, hence the
        // two checks; deleting null does nothing. The stop has to come before the join, which
        // waits for run() to return, and the join before the delete, because the thread still uses
        // the server. The configuration goes after the server built from it.
        if (server) server->set_stop();
        if (loop) loop->join();
        delete loop;
        delete server;
        delete config;
        delete agent;
        delete dir;
        loop = nullptr;
        server = nullptr;
        config = nullptr;
        agent = nullptr;
        dir = nullptr;
    }

    // A connection held by the worker of `key`, with the facts orders look at.
    struct Held {
        std::unique_ptr<Pair> pair;
        // Shared with the fake connection, so the test can still read destroyed once the
        // connection object itself is gone.
        std::shared_ptr<Probe> probe;
    };
    // The key selects the worker. In the tests below, role 0 stands for the device's own session
    // and role 1 for a client's.
    static Held hold(const std::string &key, const std::string &dev, int ch, const std::string &mode, int role)
    {
        Held h{std::make_unique<Pair>(), std::make_shared<Probe>()};
        auto *c = new FakeConn(h.pair->a, server, h.probe);
        c->set_facts(dev, ch, "u-1", mode, role);
        // The raw pointer passes to the worker, so the test must not delete or use it afterwards
        // and watches the probe instead. Waiting for started makes sure that a disconnect order
        // sent next finds the connection already held.
        server->get_worker(key)->add_new_conn(c);
        EXPECT_TRUE(wait_for([&] { return h.probe->started.load(); }, 3000));
        return h;
    }

    // Built anew at each call, so the 60 seconds of validity count from the request and not from
    // the start of the suite.
    static std::string good() { return "Bearer " + bearer_int(kIface, (long long)time(nullptr) + 60); }

    static std::string waiting_token;
    static std::shared_ptr<Probe> waiting_probe;
    // Atomic because the factory sets it while the server runs and the test thread reads it. These
    // members are static because the factory lambda captures nothing.
    static std::atomic<FakeSession *> waiting_session;
    static KeldAgentProcess *agent;
    static TempDir *dir;
    static DevgateConfig *config;
    static DevgateServer *server;
    static std::thread *loop;
    static int http_port;
    static int tolm_port;
};

std::string DevgateApi::waiting_token;
// A single probe serves the Tolm listener for the whole suite, so its flags can describe one
// waiting session only.
std::shared_ptr<Probe> DevgateApi::waiting_probe = std::make_shared<Probe>();
std::atomic<FakeSession *> DevgateApi::waiting_session{nullptr};
KeldAgentProcess *DevgateApi::agent = nullptr;
TempDir *DevgateApi::dir = nullptr;
DevgateConfig *DevgateApi::config = nullptr;
DevgateServer *DevgateApi::server = nullptr;
std::thread *DevgateApi::loop = nullptr;
int DevgateApi::http_port = 0;
int DevgateApi::tolm_port = 0;

// An empty device list makes the request harmless, so the answer depends on the Authorization
// header alone. Code 21016 means a bearer token was found but did not verify; code 4000 means the
// header gave no bearer token at all, as with another scheme or a missing blank.
TEST_F(DevgateApi, BearerChecks)
{
    time_t now = time(nullptr);
    struct Case {
        const char *name;
        std::string auth;
        int status;
        int code;
        const char *msg;
    } cases[] = {
        {"current secret, integer expire_time", "Bearer " + bearer_int(kIface, now + 60), 200, 1000, "Success"},
        {"previous secret", "Bearer " + bearer_int(kOldIface, now + 60), 200, 1000, "Success"},
        {"qorvExp", "Bearer " + make_jwt("{\"qorvExp\":\"" + rfc3339(now + 60) + "\",\"qorvIss\":\"urlsmith\"}", kIface),
         200, 1000, "Success"},
        {"expired expire_time", "Bearer " + bearer_int(kIface, now - 5), 401, 21016, "Bear token verify failed"},
        {"expired qorvExp", "Bearer " + make_jwt("{\"qorvExp\":\"" + rfc3339(now - 5) + "\"}", kIface), 401, 21016,
         "Bear token verify failed"},
        {"no expiry claim", "Bearer " + make_jwt("{\"sub\":\"x\"}", kIface), 401, 21016, "Bear token verify failed"},
        {"other key", "Bearer " + bearer_int("someone-else", now + 60), 401, 21016, "Bear token verify failed"},
        {"stream secret is no service credential", "Bearer " + bearer_int(kStream, now + 60), 401, 21016,
         "Bear token verify failed"},
        {"garbage", "Bearer not.a.jwt", 401, 21016, "Bear token verify failed"},
        {"no blank", "BearerToken", 401, 4000, "No bear token"},
        {"basic scheme with a good token", "Basic " + bearer_int(kIface, now + 60), 401, 4000, "No bear token"},
        {"no header", "", 401, 4000, "No Authorization information"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = request(http_port, post("/v1/internal/media-servers/device-disconnect", "{\"devices\":[]}", c.auth));
        EXPECT_EQ(a.status, c.status) << a.raw;
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.msg, c.msg);
    }
}

// Each request carries a valid bearer token, so the answers come from path, method and body. The
// query string takes no part in routing, and a missing devices or channels list counts as success
// with nothing to do, while a body that is not JSON is a server error.
TEST_F(DevgateApi, RouteTable)
{
    struct Case {
        const char *name;
        std::string method;
        std::string path;
        std::string body;
        int status;
        int code;
        const char *msg;
    } cases[] = {
        {"unknown path", "POST", "/v1/paas/devgate/device/get_sky_url", "{}", 404, 4000, "Can not find path."},
        {"route only in the query", "POST", "/nothing?x=/v1/paas/media/device/get_live_url", "{}", 404, 4000,
         "Can not find path."},
        {"method", "PUT", "/v1/paas/media/device/get_live_url", "{}", 405, 1002, "request method invalid"},
        {"device disconnect, not JSON", "POST", "/v1/internal/media-servers/device-disconnect", "devices", 500, 1006,
         "Server internal error"},
        {"channel disconnect, not JSON", "POST", "/v1/internal/media-servers/channel-disconnect", "[", 500, 1006,
         "Server internal error"},
        {"device disconnect without devices", "POST", "/v1/internal/media-servers/device-disconnect", "{}", 200, 1000,
         "Success"},
        {"channel disconnect without channels", "POST", "/v1/internal/media-servers/channel-disconnect", "{}", 200,
         1000, "Success"},
        {"token the stream secret did not sign", "POST", "/v1/paas/devgate/device/get_live_url",
         description("0123456789abcdef0123456789abcdef_9999999999_00000000000000000000", "tolm", true), 500, 1006,
         "Add token failed, verify token failed or token repeat!"},
        {"not tolm", "POST", "/v1/paas/media/device/get_vod_url", description(short_token(), "rtmp", true), 500,
         1006, "Request param invaild"},
        {"no URLs asked", "POST", "/v1/paas/media/device/get_talk_url", description(short_token(), "tolm", false),
         200, 1000, "Success"},
        {"device id with CR/LF", "POST", "/v1/paas/media/device/get_live_url",
         description(short_token(), "tolm", true, "DEVAPI\\r\\nX-Injected: 1"), 500, 1006,
         "Add token failed, verify token failed or token repeat!"},
        {"device disconnect of an id with CR/LF", "POST", "/v1/internal/media-servers/device-disconnect",
         "{\"devices\":[\"DEV\\r\\nX\"]}", 500, 1006, "Server internal error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand because post() has a fixed method and this table also needs PUT.
        std::string r = c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + good() +
                        "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
        Answer a = request(http_port, r);
        EXPECT_EQ(a.status, c.status) << a.raw;
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.msg, c.msg);
        // Holds for the successful rows too: a description that asks for no URLs is registered but
        // answered without a data object.
        EXPECT_FALSE(a.has_data);
    }
}

// The route may stand anywhere in the path, with text before and after it, and both the media and
// the devgate spelling lead to it. The mode in the URL is not always the word in the route:
// get_download_url gives "down".
TEST_F(DevgateApi, PlayUrlRoutesBuildTolmUrlsAndRefuseARepeatedToken)
{
    struct Case {
        const char *path;
        const char *mode;
    } cases[] = {
        {"/v1/paas/media/device/get_live_url", "live"},
        {"/prefix/v1/paas/devgate/device/get_live_url/suffix", "live"},
        {"/v1/paas/devgate/device/get_vod_url", "vod"},
        {"/v1/paas/media/device/get_download_url", "down"},
        {"/v1/paas/devgate/device/get_talk_url?x=1", "talk"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string token = short_token();
        Answer a = request(http_port, post(c.path, description(token, "TOLM", true), good()));
        ASSERT_EQ(a.status, 200) << a.raw;
        EXPECT_EQ(a.code, 1000);
        // With port 9001 and the first row this is ":9001/live/DEVAPI?token=" and the token. The
        // scheme is lower case although the request says TOLM, the public URL uses wan_ip and the
        // inner one lan_ip.
        std::string tail = ":" + std::to_string(tolm_port) + "/" + c.mode + "/DEVAPI?token=" + token;
        EXPECT_EQ(a.url, "tolm://198.51.100.7" + tail);
        EXPECT_EQ(a.inner_url, "tolm://127.0.0.1" + tail);
        // The same token a second time is refused.
        Answer again = request(http_port, post(c.path, description(token, "tolm", true), good()));
        EXPECT_EQ(again.status, 500);
        EXPECT_EQ(again.msg, "Add token failed, verify token failed or token repeat!");
    }
}

// A short body that is not JSON gets a 500 answer, as RouteTable shows, so the missing answer here
// comes from the size.
TEST_F(DevgateApi, OversizedRequestClosesWithoutAnswer)
{
    std::string body(5000, 'x');
    Answer a = request(http_port, post("/v1/internal/media-servers/device-disconnect", body, good()));
    EXPECT_EQ(a.status, -1);
    // Status -1 alone would also fit a failed connection or a time-out; this flag shows that the
    // server ended the connection.
    EXPECT_TRUE(a.closed_without_answer);
}

// The ids are handled in list order, so an error in the middle leaves the earlier orders in force:
// DEV-A is disconnected although the answer is 500. A device order takes both held sessions of
// DEV-A, whatever their mode and role.
TEST_F(DevgateApi, DeviceDisconnectReachesEveryWorkerAndStopsAtAnEmptyId)
{
    Held a1 = hold("keyA1", "DEV-A", 1, "live", 0);
    Held a2 = hold("keyA2-other-worker", "DEV-A", 1, "vod", 1);
    Held b = hold("keyB", "DEV-B", 1, "live", 1);
    Held c = hold("keyC", "DEV-C", 1, "live", 1);
    Answer ans = request(http_port, post("/v1/internal/media-servers/device-disconnect",
                                         "{\"devices\":[\"DEV-A\",\"\",\"DEV-B\"]}", good()));
    EXPECT_EQ(ans.status, 500);
    EXPECT_EQ(ans.msg, "Server internal error");
    EXPECT_TRUE(wait_for([&] { return a1.probe->destroyed && a2.probe->destroyed; }, 3000));
    // Orders take effect after the answer, on the workers. The pause gives an order wrongly sent
    // to DEV-B time to show before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(b.probe->destroyed);  // after the empty id: never sent
    EXPECT_FALSE(c.probe->destroyed);

    // Shows that DEV-B can be reached, so its survival above was due to the empty id.
    Answer ok = request(http_port, post("/v1/internal/media-servers/device-disconnect",
                                        "{\"devices\":[\"DEV-B\"]}", good()));
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(wait_for([&] { return b.probe->destroyed.load(); }, 3000));
    EXPECT_FALSE(c.probe->destroyed);
}

// Unlike the device route, entries with an empty device id or a negative channel are passed over
// and the answer stays 200. In the third entry the empty user_id still matches connections held
// for u-1.
TEST_F(DevgateApi, ChannelDisconnectClosesTheNamedModes)
{
    // The four differ in one fact or two, so that each limit shows: a client's live session and
    // the device's vod session must close, the device's own live session must stay, and so must
    // channel 4.
    Held dev_live = hold("chan-k1", "DEV-CH", 3, "live", 0);
    Held cli_live = hold("chan-k2", "DEV-CH", 3, "live", 1);
    Held dev_vod = hold("chan-k3", "DEV-CH", 3, "vod", 0);
    Held other = hold("chan-k4", "DEV-CH", 4, "live", 1);
    std::string body = "{\"channels\":[{\"device_id\":\"\",\"channel_id\":3,\"disconnect_live\":1},"
                       "{\"device_id\":\"DEV-CH\",\"channel_id\":-1,\"disconnect_live\":1},"
                       "{\"device_id\":\"DEV-CH\",\"channel_id\":3,\"user_id\":\"\",\"disconnect_live\":1,"
                       "\"disconnect_vod\":1,\"disconnect_talk\":0}]}";
    Answer a = request(http_port, post("/v1/internal/media-servers/channel-disconnect", body, good()));
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_TRUE(wait_for([&] { return cli_live.probe->destroyed && dev_vod.probe->destroyed; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(dev_live.probe->destroyed);  // the device's live session stays
    EXPECT_FALSE(other.probe->destroyed);
    // Clean up what is still held.
    server->SendDisconnectInfoToAllWorks([] {
        DisconnectDeviceInfo o;
        o.disconnect_type = DisconnectDeviceInfo::DEVICE;
        o.device_id = "DEV-CH";
        return o;
    }());
    EXPECT_TRUE(wait_for([&] { return dev_live.probe->destroyed && other.probe->destroyed; }, 3000));
}

// The session comes first and the token second: the Tolm connection makes the factory register a
// waiting session, and the later HTTP request with the same token starts it. No URL is asked for,
// so registering alone must be enough.
TEST_F(DevgateApi, RegisteredTokenAdmitsTheSessionWaitingForIt)
{
    // Must be set before connecting, because the factory reads this plain string as soon as the
    // connection arrives.
    waiting_token = short_token();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)tolm_port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_TRUE(wait_for([] { return waiting_session.load() != nullptr; }, 3000));
    // The session exists and is registered, but must not start before its token is known.
    EXPECT_FALSE(waiting_probe->started);
    Answer a = request(http_port, post("/v1/paas/media/device/get_live_url",
                                       description(waiting_token, "tolm", false), good()));
    EXPECT_EQ(a.status, 200) << a.raw;
    ASSERT_TRUE(wait_for([] { return waiting_probe->started.load(); }, 3000));
    // The worker is the one for DEVAPI_002, device id and channel 2 in three digits, and the user
    // comes from the HTTP description.
    EXPECT_EQ(waiting_session.load()->started_on.load(), server->get_worker("DEVAPI_002"));
    EXPECT_EQ(waiting_session.load()->synced_user, "u-1");
    // The session object may be read only up to here. Closing the client end leads to its
    // destruction, after which only the probe is left to look at.
    close(fd);
    EXPECT_TRUE(wait_for([] { return waiting_probe->destroyed.load(); }, 5000));
}
