// The inner HTTP API over real HTTP, with the configuration loaded from a
// file whose secrets a key agent opens and the media server's own token
// store on a real Redis: bearer checks (current, old, wrong key, expiry and issuer), the
// answer's HTTP status and code, the minted tolm:// URLs with escaped ids.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <memory>
#include <string>

#include "bridgeline_api_rig.h"
#include "bridgeline_config.h"
#include "manager/inner_http_server.h"
#include "platform/http_cluster_manager.h"
#include "platform/jwt_helper.h"
#include "platform/stream_token.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using Brakmont::OvqConfig;
using nlohmann::json;

namespace {

// Brings up one Redis, key agent, configuration and API rig for the whole suite, then posts to
// them over loopback on g_port. A request needs two separate signatures: bearer() signs the
// Authorization header with an interface secret, and description() signs the url_token inside the
// body with a stream secret; post() sends the two together. The fixture tests share one token
// store, so a token accepted once stays known to it for later posts. The last two tests skip the
// fixture and call InnerHttpServer directly.
const std::string kStreamCur = "stream-current";
const std::string kStreamOld = "stream-old";
const std::string kIfaceCur = "iface-current";
const std::string kIfaceOld = "iface-old";

// Owned by the fixture: filled in SetUpTestSuite, deleted in TearDownTestSuite. Static storage
// starts them as null and deleting null does nothing, so teardown also copes with a setup that
// stopped halfway at a failed ASSERT.
qorv::test::RedisServer *g_redis;
qorv::test::FakeKeyAgent *g_agent;
qorv::test::TempDir *g_dir;
OvqConfig *g_blconfig;
bltest::ApiRig *g_rig;
int g_port = 0;

class BridgelineInnerApi : public ::testing::Test {
protected:
    // The order matters: the YAML needs the Redis port, the agent's socket path and secrets
    // encrypted by that agent, so both must run before the text is built, and the file must exist
    // before LoadConfig.
    static void SetUpTestSuite()
    {
        g_redis = new qorv::test::RedisServer();
        ASSERT_EQ(g_redis->start(), 0);
        g_agent = new qorv::test::FakeKeyAgent();
        ASSERT_EQ(g_agent->start(), 0);
        g_dir = new qorv::test::TempDir("qorv-blapi");
        // Picked before the YAML is written, because the server's configuration and post() must
        // use the same number.
        g_port = qorv::test::free_tcp_port();
        auto enc = [](const std::string &s) { return "\"" + g_agent->encrypt_field(s) + "\""; };
        std::string y = "configuration_center: local\nenable_url_short_token: true\n";
        y += "unix:\n  addr: " + g_agent->socket_path() + "\n";
        y += "http_server:\n  addr: 127.0.0.1\n  port: " + std::to_string(g_port) + "\n";
        // Two listeners that differ in every address and in the port, so a minted URL shows which
        // one it came from.
        y += "tolm_server:\n  - listen_addr: 0.0.0.0\n    wan_addr: 203.0.113.5\n    lan_addr: 10.0.0.5\n    port: 9100\n";
        y += "  - listen_addr: 0.0.0.0\n    wan_addr: 198.51.100.1\n    lan_addr: 10.9.9.9\n    port: 9200\n";
        y += "jwt_stream:\n  cur_passwd: " + enc(kStreamCur) + "\n  old_passwd: " + enc(kStreamOld) + "\n";
        y += "jwt_interface:\n  cur_passwd: " + enc(kIfaceCur) + "\n  old_passwd: " + enc(kIfaceOld) + "\n";
        y += "paas_redis:\n  ip: 127.0.0.1\n  port: " + std::to_string(g_redis->port()) + "\n";
        qorv::test::write_file(g_dir->file("bl.yaml"), y);
        g_blconfig = new OvqConfig();
        ASSERT_EQ(g_blconfig->LoadConfig(g_dir->file("bl.yaml")), 0);
        g_rig = new bltest::ApiRig(*g_blconfig);
        ASSERT_EQ(g_rig->start(), 0);
    }
    // The rig goes first, before the configuration it was built from and the Redis it was set up
    // to use.
    static void TearDownTestSuite()
    {
        delete g_rig;
        delete g_blconfig;
        delete g_agent;
        delete g_redis;
        delete g_dir;
    }

    static std::string bearer(const std::string &secret, const std::string &issuer = "urlsmith", int lifetime = 60)
    {
        return tolm_make_interface_token_with(0, secret, lifetime, issuer);
    }
    // Signs any grants text, so a test can leave out or falsify a claim while the signature itself
    // stays good. The C string is copied before it is released with jwt_token_free; a null result
    // becomes an empty token.
    static std::string signed_grants(const std::string &grants, const std::string &secret)
    {
        char *t = generate_jwt_token(0, grants.c_str(), secret.data(), (int)secret.size());
        std::string out = t ? t : "";
        jwt_token_free(t);
        return out;
    }
    // Generates a token on each call, so a test that needs the same token twice must keep the
    // returned text. EXPECT is used because ASSERT cannot be used in a function that returns a
    // value.
    static std::string description(const std::string &secret, const std::string &device, bool need_url = true)
    {
        std::string token;
        EXPECT_EQ(StreamToken::GenerateToken(token, secret, 300), 0);
        json d = {{"url_token", token}, {"device_id", device}, {"channel_id", 0}, {"url_expire_seconds", 300},
                  {"need_create_url", need_url}};
        return d.dump();
    }
    // An empty auth leaves the header out altogether instead of sending it blank. The result is
    // false when no answer arrived, so callers test it before reading the status.
    static httplib::Result post(const std::string &path, const std::string &auth, const std::string &body)
    {
        httplib::Client c("127.0.0.1", g_port);
        c.set_read_timeout(10, 0);
        httplib::Headers h;
        if (!auth.empty()) h.emplace("Authorization", auth);
        return c.Post(path.c_str(), h, body, "application/json");
    }
};

TEST_F(BridgelineInnerApi, BearerChecks)
{
    const std::string path = "/v1/paas/media/device/get_live_url";
    long long now = (long long)time(nullptr);
    // Code 4000 stands for a header that yields no token, 21016 for a token that was found but did
    // not verify. The expiry and issuer cases are signed with the current key, so only their
    // claims can cause the refusal. The integer case expires at now + 100, still in the future,
    // and is refused all the same.
    struct Case {
        const char *name;
        std::string auth;
        int status;
        int code;
        const char *msg;
    } cases[] = {
        {"no header", "", 401, 4000, "No Authorization information"},
        {"no blank", "Bearer", 401, 4000, "No bear token"},
        {"another scheme", "Basic " + bearer(kIfaceCur), 401, 4000, "No bear token"},
        {"wrong key", "Bearer " + bearer("not-a-key"), 401, 21016, "Bear token verify failed"},
        {"expired", "Bearer " + signed_grants("{\"qorvExp\":\"2001-01-01T00:00:00+08:00\",\"qorvIss\":\"x\"}", kIfaceCur),
         401, 21016, "Bear token verify failed"},
        {"no issuer", "Bearer " + signed_grants("{\"qorvExp\":\"2099-01-01T00:00:00+08:00\"}", kIfaceCur), 401, 21016,
         "Bear token verify failed"},
        {"integer expiry only",
         "Bearer " + signed_grants("{\"expire_time\":" + std::to_string(now + 100) + "}", kIfaceCur), 401, 21016,
         "Bear token verify failed"},
        {"current key", "Bearer " + bearer(kIfaceCur), 200, 1000, "Success"},
        {"old key", "Bearer " + bearer(kIfaceOld), 200, 1000, "Success"},
        {"scheme in any case", "bearer " + bearer(kIfaceCur), 200, 1000, "Success"},
    };
    for (const Case &c : cases) {
        // The description is valid and made anew for each case, so the outcome depends on the
        // header alone; reposting one token would turn the later accepted cases into 500.
        auto r = post(path, c.auth, description(kStreamCur, "dev-auth"));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        json j = json::parse(r->body);
        EXPECT_EQ(j["code"], c.code) << c.name;
        EXPECT_EQ(j["msg"], c.msg) << c.name;
        EXPECT_EQ(j.contains("data"), c.status == 200) << c.name;
    }
}

// A request whose body could be read two ways is refused (400) and its
// connection closed before any handler runs: the request hidden in its
// body is never served.
TEST_F(BridgelineInnerApi, AmbiguousFramingIsRefusedBeforeAnyHandler)
{
    // The hidden request is complete and carries a good bearer and description, so a server that
    // did parse it would answer it, and the second answer would show up below.
    const std::string body = description(kStreamCur, "dev-hidden");
    const std::string hidden = "POST /v1/paas/media/device/get_live_url HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                               bearer(kIfaceCur) + "\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body;
    const std::string n = std::to_string(hidden.size());
    // In turn: two lengths that disagree, a length with a sign, a blank before the colon, and
    // chunked together with a length. With the first, a reader that trusts 0 takes the hidden
    // bytes for the next request, while one that trusts n takes them for the body.
    const std::string heads[] = {
        "Content-Length: 0\r\nContent-Length: " + n + "\r\n",
        "Content-Length: +" + n + "\r\n",
        "Transfer-Encoding : chunked\r\n",
        "Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n",
    };
    for (const std::string &h : heads) {
        // A raw socket is needed because an HTTP client would write its own framing headers.
        int fd = qorv::test::tcp_connect_from("127.0.0.1", g_port);
        ASSERT_GE(fd, 0);
        // The chunked forms get the final zero-size chunk first, so that for a chunk reader the
        // body ends exactly where the hidden request begins.
        std::string req = "POST /v1/paas/media/device/get_live_url HTTP/1.1\r\nHost: x\r\n" + h + "\r\n" +
                          (h.find("chunked") != std::string::npos ? "0\r\n\r\n" : "") + hidden;
        // MSG_NOSIGNAL turns a connection closed early by the server into a send error instead of
        // a SIGPIPE that would end the test program.
        ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        std::string got;
        EXPECT_TRUE(qorv::test::read_until_closed(fd, got, 10000)) << h;
        close(fd);
        EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << h << got;
        // The search starts at offset 1 to step over the status line already matched at offset 0.
        EXPECT_EQ(got.find("HTTP/1.", 1), std::string::npos) << "a second answer: " << h << got;
    }
}

TEST_F(BridgelineInnerApi, UrlsFromTheFirstListenerWithEscapedIds)
{
    struct Case {
        const char *path;
        const char *mode;
        const char *device;
        const char *escaped;
    } cases[] = {
        {"/v1/paas/media/device/get_live_url", "live", "dev-1", "dev-1"},
        {"/v1/paas/media/device/get_vod_url", "vod", "cam/1?x=1&y", "cam%2F1%3Fx%3D1%26y"},
        {"/v1/paas/bridgeline/device/get_talk_url", "talk", "a b#c", "a%20b%23c"},
        {"/v1/paas/bridgeline/device/get_download_url", "down", "d.e_f~g", "d.e_f~g"},
    };
    for (const Case &c : cases) {
        std::string body = description(kStreamCur, c.device);
        std::string token = json::parse(body)["url_token"];
        auto r = post(c.path, "Bearer " + bearer(kIfaceCur), body);
        ASSERT_TRUE(r) << c.path;
        ASSERT_EQ(r->status, 200) << c.path << " " << r->body;
        json j = json::parse(r->body);
        std::string tail = std::string(":9100/") + c.mode + "/" + c.escaped + "?token=" + token;
        EXPECT_EQ(j["data"]["url"], "tolm://203.0.113.5" + tail) << c.path;
        EXPECT_EQ(j["data"]["inner_url"], "tolm://10.0.0.5" + tail) << c.path;
        // The server's store holds the route's mode.
        TokenParam out;
        // Looked up by the raw device id: escaping applies to the URL, not to what is stored. The
        // posted body names no play_mode, so the mode found here can only come from the route.
        EXPECT_EQ(g_rig->verify(c.device, token, kStreamCur, out), 1) << c.path;
        EXPECT_EQ(out.play_mode, c.mode) << c.path;
    }
}

TEST_F(BridgelineInnerApi, DescriptionsAndTheirStatus)
{
    // The same call as in the bearer test under the bridgeline prefix instead of media; both are
    // routed.
    const std::string path = "/v1/paas/bridgeline/device/get_live_url";
    const std::string auth = "Bearer " + bearer(kIfaceCur);
    // Old stream secret: accepted on the second attempt.
    auto r = post(path, auth, description(kStreamOld, "dev-old"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // No URLs asked for: success without data.
    r = post(path, auth, description(kStreamCur, "dev-nourl", false));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Comparing the whole text also proves that there is no data member, not even an empty one.
    EXPECT_EQ(r->body, "{\"code\":1000,\"msg\":\"Success\"}");
    // Refused descriptions (a token already held, one that verifies under
    // neither stream secret, no JSON, no token): 500 with 1006.
    std::string twice = description(kStreamCur, "dev-twice");
    // This first post has to succeed, otherwise the repeat in the loop would not be a duplicate.
    ASSERT_EQ(post(path, auth, twice)->status, 200);
    for (const std::string &bad : {twice, description("unknown-secret", "dev-x"), std::string("{oops"),
                                   std::string("{\"device_id\":\"d\"}")}) {
        r = post(path, auth, bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500) << bad;
        EXPECT_EQ(r->body, "{\"code\":1006,\"msg\":\"Server internal error\"}") << bad;
    }
    // A path the API does not have is the HTTP server's own answer.
    r = post("/v1/paas/bridgeline/device/get_other_url", auth, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

TEST(BridgelineInnerApiForms, UnreadableKeyFailsTheStart)
{
    qorv::test::TempDir dir("qorv-blapitls");
    qorv::test::write_file(dir.file("cert.pem"), "not a certificate");
    OvqConfig cfg;
    Brakmont::InnerHttpServer api(120, cfg, "127.0.0.1", (uint16_t)qorv::test::free_tcp_port(), nullptr);
    api.SetTlsConfig(dir.file("cert.pem"), dir.file("missing-key.pem"), "pw");
    EXPECT_EQ(api.Start(), -1);
}

TEST(BridgelineInnerApiForms, ReplyAndEscape)
{
    using Brakmont::InnerHttpServer;
    EXPECT_EQ(InnerHttpServer::GenerateCommonResp(1006, "Server internal error", "", ""),
              "{\"code\":1006,\"msg\":\"Server internal error\"}");
    // One non-empty URL is enough for data to appear, and the empty one is still written; with
    // both empty, as above, data is left out.
    EXPECT_EQ(InnerHttpServer::GenerateCommonResp(1000, "Success", "u", ""),
              "{\"code\":1000,\"msg\":\"Success\",\"data\":{\"url\":\"u\",\"inner_url\":\"\"}}");
    // The bytes 0x01 and 0xFF check that a control character keeps its leading zero and that a
    // byte above 0x7F gives two hex digits even where char is signed.
    EXPECT_EQ(InnerHttpServer::EscapeUrlPart(std::string("a\x01/\xff", 4)), "a%01%2F%FF");
}

}  // namespace
