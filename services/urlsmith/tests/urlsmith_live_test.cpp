// The live-streaming route end to end inside the service: validation, the
// servers chosen, the URL forms, the tokens (claims, Unix-second expiry,
// short tokens) and the media server's verdict on an announced token.  The
// registry is a stand-in register client; the player-facing server's
// control API is a small HTTP server that accepts or refuses tokens.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <set>
#include <tuple>
#include <nlohmann/json.hpp>
#include <thread>

#include "urlsmith/api/api.h"
#include "urlsmith/api/routes.h"
#include "urlsmith/config/config.h"
#include "urlsmith/register_center/monitors.h"
#include "urlsmith/selector/selector.h"
#include "urlsmith_test_util.h"
#include "tests/support/log_watch.h"
#include "utils/encoding.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
using urlsmith::register_center::ServiceInstance;

// The interface key signs the callers' bearer tokens and the stream key the media tokens. They
// differ so that a token signed with the wrong one fails its check.
const std::string kInterface = "live-test-interface-key";
const std::string kStream = "live-test-stream-key";

using urlsmith_test::StandInRegistry;

// The control API of a media server: answers URL requests as told.
struct FakeMediaServer {
    // The handler runs on the server's own threads while the tests read from theirs, so `requests`
    // is touched only under `mu`.
    httplib::Server svr;
    std::thread t;
    int port = 0;
    std::mutex mu;
    std::vector<json> requests;
    // The HTTP status and the reply code of the answers to come. 200 with 1000 is success; a test
    // changes either to play a refusal, and SetUp puts both back.
    int status = 200;
    int code = 1000;
    FakeMediaServer()
    {
        // The last path segment is captured and stored as "route", so a test can tell a
        // get_live_url call from a get_talk_url one.
        svr.Post(R"(/v1/paas/media/device/(\w+))", [this](const httplib::Request &r, httplib::Response &w) {
            std::lock_guard<std::mutex> g(mu);
            json body = json::parse(r.body);
            body["route"] = r.matches[1].str();
            body["auth"] = r.get_header_value("Authorization");
            // The caller's TCP port stays the same as long as its connection does, which lets a
            // test count connections.
            body["from_port"] = r.remote_port;
            requests.push_back(body);
            w.status = status;
            // The made URL repeats the token received, so a test can tie a URL to the request it
            // came from. A request without url_token gives an empty one.
            w.set_content(json{{"code", code},
                               {"msg", code == 1000 ? "success" : "server internal error"},
                               {"data", {{"url", "rtmp://made.by.server/live/x?token=" + body.value("url_token", "")},
                                         {"inner_url", "rtmp://10.0.0.1/live/x"}}}}
                              .dump(),
                          "application/json");
        });
        // Kept connections as long as a caller wants them (httplib's
        // default ends one after 5 requests).
        svr.set_keep_alive_max_count(1000);
        // Binding comes before the thread starts, so the port is known when the constructor
        // returns and can go into the registry records.
        port = svr.bind_to_any_port("127.0.0.1");
        t = std::thread([this] { svr.listen_after_bind(); });
    }
    ~FakeMediaServer()
    {
        // stop() makes listen_after_bind return, and without it join() would wait forever.
        // Destroying the thread unjoined would end the process.
        svr.stop();
        t.join();
    }
    // Gives a copy taken under the lock, or a null value when nothing has arrived; members read
    // from that are null and fail the expectations.
    json last()
    {
        std::lock_guard<std::mutex> g(mu);
        return requests.empty() ? json() : requests.back();
    }
    // Counts over the whole suite, since no test clears the list. A test that expects a number of
    // new requests notes the count beforehand.
    size_t count()
    {
        std::lock_guard<std::mutex> g(mu);
        return requests.size();
    }
};

// One API server, one registry and one fake media server serve all tests of the suite. A request
// goes over real HTTP into the routes, which pick servers from the records put here; the tests
// then read the choice back from the addresses in the URL and in the token's claims.
class LiveRouteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto &c = urlsmith::config::GetConfig();
        c.ConfigurationCenter = "local";
        c.JWTKeyInterface.SetAll(kInterface, kInterface, kInterface);
        c.JWTKeyInterface.Expire = 60;
        c.JWTKeyPaasStream.SetAll(kStream, kStream, kStream);
        c.URL.ExpireSeconds = 300;
        // The media server has to exist before the records are made, as two of them carry its
        // port.
        media = new FakeMediaServer();
        registry = std::make_shared<StandInRegistry>();
        auto put = [](const std::string &kind, const std::string &addr, json reg) {
            registry->kinds[kind].push_back({"PAAS:" + kind + ":" + addr, reg.dump()});
        };
        // Each server has its own public 198.51.100.x and its own LAN 10.x address, so an address
        // in a result tells both which server was chosen and which side of it. The control address
        // points at the fake server.
        put("PSGATE", "10.1.0.1",
            {{"addr", "198.51.100.1"}, {"lan_addr", "10.1.0.1"}, {"tcp_port", "7261"}, {"local_http_ip", "127.0.0.1"},
             {"local_http_port", std::to_string(media->port)}});
        put("DEVGATE", "10.2.0.1", {{"addr", "198.51.100.2"}, {"lan_addr", "10.2.0.1"}, {"tcp_port", "7262"}});
        put("PLAYHUB", "10.4.0.1",
            {{"addr", "198.51.100.4"}, {"lan_addr", "10.4.0.1"}, {"rtmp_tcp_port", "1935"}, {"rtsp_tcp_port", "554"},
             {"local_http_ip", "127.0.0.1"}, {"local_http_port", std::to_string(media->port)}});
        // Two records under one service_id, one per carrier: P2PRoutes expects them back as a
        // single list entry with two addresses.
        for (auto [key, addr, carrier] : {std::tuple{"p1", "192.0.2.1", "telecom"}, std::tuple{"p2", "192.0.2.2", "unicom"}})
            put("DUV", key,
                {{"service_id", "duv-1"}, {"addr", addr}, {"lan_addr", addr}, {"operator", carrier},
                 {"udp_port", "7100"}, {"addr_type", "2"}, {"node_type", "1"}});
        auto &rc = urlsmith::register_center::GetRegisterCenter();
        rc.SetClient(registry);
        // No periodic reload falls into the suite. The records are loaded once, by
        // LoadAllNowForTest below, after both selectors have started.
        rc.SetLoadPeriodForTest(std::chrono::hours(1));
        auto policy = std::make_shared<urlsmith::selector::mixSelectPolicy>(rc);
        // The first-level map is empty, and the tests still expect T28181 to land on PSGATE and
        // PublicCloud on DEVGATE.
        urlsmith::selector::FirstLevelSelector().Start(policy, {});
        // TOLM is left out on purpose of the second level: P2PRoutes counts on finding no server
        // for it.
        urlsmith::selector::SecondLevelSelector().Start(policy, {{"RTMP", "PLAYHUB"}, {"RTSP", "PLAYHUB"}});
        rc.LoadAllNowForTest();
        server = new urlsmith::api::APIServer();
        urlsmith::api::InstallRoutes(*server);
        // Port 0 lets the system pick a free port; the tests ask Port() for it.
        ASSERT_TRUE(server->Start("127.0.0.1", 0).ok());
    }
    static void TearDownTestSuite()
    {
        // The API server goes first, so that no request is still being served when the register
        // center stops and the media server disappears.
        delete server;
        urlsmith::register_center::GetRegisterCenter().Stop();
        delete media;
    }
    // Puts back the switches and the answers that tests change, so that none inherits them from
    // the one before. DUVMaxAssigned is not among them; P2PRoutes sets it itself.
    void SetUp() override
    {
        auto &c = urlsmith::config::GetConfig();
        std::unique_lock<std::shared_mutex> g(c.lock);
        c.URL.EnableLocalCreateURL = true;
        c.URL.EnableShortToken = false;
        c.EnableTolmUseFirstLevelDUV = false;
        media->status = 200;
        media->code = 1000;
    }
    // `local` chooses whether the service builds the URL itself or has the media server make it.
    // The write lock is needed because the running server shares this configuration.
    static void settings(bool local, bool shortToken)
    {
        auto &c = urlsmith::config::GetConfig();
        std::unique_lock<std::shared_mutex> g(c.lock);
        c.URL.EnableLocalCreateURL = local;
        c.URL.EnableShortToken = shortToken;
    }
    // Signs a bearer token good for 60 seconds and posts the body. The HTTP status is expected to
    // be 200 for refusals too; the verdict is in the reply's "code". A failed connection gives a
    // null value.
    json live(const json &body)
    {
        std::string token;
        EXPECT_TRUE(svc::utils::JwtCreateToken(
                        kInterface, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 60)}}, token)
                        .ok());
        httplib::Client c("127.0.0.1", server->Port());
        auto res = c.Post("/v1/paas/urlsmith/device/get_live_streaming", {{"Authorization", "Bearer " + token}},
                          body.dump(), "application/json");
        EXPECT_TRUE(res);
        if (!res) return json();
        EXPECT_EQ(res->status, 200);
        return json::parse(res->body);
    }
    static json claimsOf(const std::string &url)
    {
        // "?token=" is 7 characters long, and all that follows is taken as the token, so it must
        // be the URL's last parameter. Parsing with the stream key checks the signature as well.
        const std::string token = url.substr(url.find("?token=") + 7);
        json claims;
        EXPECT_TRUE(svc::utils::JwtParseHMAC(token, kStream, claims).ok()) << url;
        return claims;
    }
    // Static because gtest makes a new fixture object for each test, while these live from
    // SetUpTestSuite to TearDownTestSuite.
    static FakeMediaServer *media;
    static std::shared_ptr<StandInRegistry> registry;
    static urlsmith::api::APIServer *server;
};
FakeMediaServer *LiveRouteTest::media = nullptr;
std::shared_ptr<StandInRegistry> LiveRouteTest::registry;
urlsmith::api::APIServer *LiveRouteTest::server = nullptr;

TEST_F(LiveRouteTest, Refusals)
{
    // Refusals with 1004 or 1005 still carry the full set of members with empty values; only 1003
    // comes with null data.
    const json empty = {{"device_id", ""}, {"channel_id", 0}, {"url", ""}};
    // `refused`: what the warn line says of the member to blame (its name
    // and its value as given); the answer names none.
    struct Case {
        const char *name;
        json body;
        int code;
        // Null means that no line may contain "refused". These are raw strings, so the \n in the
        // line-break case is a backslash and an n: the log has to show the break escaped, not as a
        // real one.
        const char *refused;
    } cases[] = {
        {"no device", {{"channel_id", 1}, {"access_protocol", "T28181"}}, 1004, R"(refused device_id "")"},
        {"negative channel", {{"device_id", "d"}, {"channel_id", -1}, {"access_protocol", "T28181"}}, 1004,
         R"(refused channel_id "-1")"},
        {"negative stream", {{"device_id", "d"}, {"stream_type", -1}, {"access_protocol", "T28181"}}, 1004,
         R"(refused stream_type "-1")"},
        {"no access protocol", {{"device_id", "d"}, {"channel_id", 1}}, 1004, R"(refused access_protocol "")"},
        {"unknown access protocol", {{"device_id", "d"}, {"access_protocol", "Martian"}, {"protocol_type", "rtmp"}}, 1005,
         R"(no server kind serves this access protocol, refused access_protocol "Martian")"},
        // A player protocol no server kind serves: the caller's mistake.
        {"unknown player protocol", {{"device_id", "d"}, {"access_protocol", "T28181"}, {"protocol_type", "xyz"}}, 1004,
         R"(no server kind serves this player protocol, refused protocol_type "xyz")"},
        {"flv for HTTP-FLV", {{"device_id", "d"}, {"access_protocol", "T28181"}, {"protocol_type", "flv"}}, 1004,
         R"(refused protocol_type "flv")"},
        {"a line break in the protocol", {{"device_id", "d"}, {"access_protocol", "T28181"}, {"protocol_type", "rt\nmp"}},
         1004, R"(refused protocol_type "rt\nmp")"},
        {"second level for LAN", {{"device_id", "d"}, {"access_protocol", "T28181"}, {"protocol_type", "rtmp"}, {"network_type", "lan"}}, 1005,
         nullptr},
        {"channel as text", {{"device_id", "d"}, {"channel_id", "1"}, {"access_protocol", "T28181"}}, 1003, nullptr},
    };
    qorv::test::LogWatch logs;
    for (const auto &c : cases) {
        // The mark limits the search to lines written from here on, so that earlier cases with the
        // same text, such as the two blaming access_protocol, don't count.
        const size_t from = logs.mark();
        json r = live(c.body);
        EXPECT_EQ(r["code"], c.code) << c.name;
        // 1003 is the answer to a member of the wrong JSON type, here channel_id given as "1".
        if (c.code == 1003) EXPECT_TRUE(r["data"].is_null()) << c.name;
        else EXPECT_EQ(r["data"], empty) << c.name << ": nothing is handed out";
        EXPECT_EQ(r.dump().find("refused"), std::string::npos) << c.name << ": the answer is unchanged";
        if (c.refused)
            EXPECT_EQ(logs.matching(c.refused, from).size(), 1u) << c.name << ": the warn line names " << c.refused;
        else
            EXPECT_TRUE(logs.matching("refused", from).empty()) << c.name;
    }
}

TEST_F(LiveRouteTest, LocallyMadeURLsWithMediaTokens)
{
    // Taken before the request: the expiry must then lie between this moment plus 5 and the time
    // after the reply plus 5, however slow the run is.
    const time_t before = time(nullptr);
    json r = live({{"device_id", "34020000001320000001"}, {"channel_id", 3}, {"stream_type", 1},
                   {"access_protocol", "T28181"}, {"protocol_type", "rtmp"}, {"url_expire_seconds", 5}});
    ASSERT_EQ(r["code"], 1000) << r;
    const std::string url = r["data"]["url"];
    // rfind with position 0 tests for a prefix; the token behind it differs from run to run.
    EXPECT_EQ(url.rfind("rtmp://198.51.100.4:1935/live/34020000001320000001?token=", 0), 0u) << url;
    json claims = claimsOf(url);
    EXPECT_EQ(claims["device_id"], "34020000001320000001");
    EXPECT_EQ(claims["channel_id"], 3);
    EXPECT_EQ(claims["stream_type"], 1);
    EXPECT_EQ(claims["inner_addr"], "10.1.0.1:7261") << "the first level's LAN play address";
    EXPECT_EQ(claims["access_mode"], "T28181");
    EXPECT_TRUE(claims.contains("link_key"));
    EXPECT_FALSE(claims.contains("tenant_id")) << "no tenant in local mode";
    // Unix seconds, whatever the zone (the test runs at UTC+8), and a short
    // lifetime is honoured.
    EXPECT_GE(claims["expire_time"].get<int64_t>(), before + 5);
    EXPECT_LE(claims["expire_time"].get<int64_t>(), time(nullptr) + 5);

    // RTSP in capitals is taken just as rtmp in small letters was above, and leads to port 554 of
    // the same server.
    r = live({{"device_id", "own-1"}, {"access_protocol", "PublicCloud"}, {"protocol_type", "RTSP"}});
    ASSERT_EQ(r["code"], 1000) << r;
    EXPECT_EQ(r["data"]["url"].get<std::string>().rfind("rtsp://198.51.100.4:554/live/own-1?token=", 0), 0u);
    claims = claimsOf(r["data"]["url"]);
    EXPECT_FALSE(claims.contains("link_key")) << "own devices get no link key";
    EXPECT_EQ(claims["inner_addr"], "10.2.0.1:7262");
    EXPECT_GE(claims["expire_time"].get<int64_t>(), before + 300) << "no lifetime asked: the configured one";

    // With no protocol_type the URL comes out as tolm, and for LAN it carries the first level's
    // lan_addr.
    r = live({{"device_id", "own-1"}, {"access_protocol", "PublicCloud"}, {"network_type", "LAN"}});
    ASSERT_EQ(r["code"], 1000) << r;
    EXPECT_EQ(r["data"]["url"].get<std::string>().rfind("tolm://10.2.0.1:7262/live/own-1?token=", 0), 0u)
        << "internal consumers get the first level";
    // The count covers the whole suite, so this also relies on the tests run earlier having
    // announced nothing.
    EXPECT_EQ(media->count(), 0u) << "media tokens need no announcement";
}

TEST_F(LiveRouteTest, ShortTokensAreHandedOutOnlyOnceAccepted)
{
    settings(true, true);
    json r = live({{"device_id", "d1"}, {"channel_id", 2}, {"access_protocol", "T28181"}, {"protocol_type", "RTMP"},
                   {"stream_uuid", "viewer-1"}});
    ASSERT_EQ(r["code"], 1000) << r;
    const std::string url = r["data"]["url"];
    // Short tokens carry no claims to parse, so the text itself is cut out and compared with what
    // the media server was told.
    const std::string token = url.substr(url.find("?token=") + 7);
    json sent = media->last();
    EXPECT_EQ(sent["route"], "get_live_url");
    EXPECT_EQ(sent["url_token"], token) << "the server learnt the very token handed out";
    EXPECT_EQ(sent["need_create_url"], false);
    EXPECT_EQ(sent["inner_addr"], "10.1.0.1:7261");
    EXPECT_EQ(sent["user_id"], "viewer-1");
    EXPECT_EQ(sent["device_id"], "d1");
    EXPECT_EQ(sent["channel_id"], 2);
    EXPECT_EQ(sent["auth"].get<std::string>().rfind("Bearer ", 0), 0u);
    // The form: uuid _ expiry _ 20 hex digits of the signature.
    const size_t a = token.find('_'), b = token.find('_', a + 1);
    ASSERT_NE(b, std::string::npos);
    EXPECT_EQ(a, 32u);
    EXPECT_EQ(token.size() - b - 1, 20u);
    // The configured lifetime is 300 seconds; 290 leaves ten for a slow run.
    EXPECT_GE(std::stoll(token.substr(a + 1, b - a - 1)), time(nullptr) + 290);

    // A refusal in the reply code, or an HTTP error: no URL.
    for (auto [status, code] : {std::pair{200, 1006}, std::pair{500, 1000}}) {
        media->status = status;
        media->code = code;
        r = live({{"device_id", "d1"}, {"access_protocol", "T28181"}, {"protocol_type", "RTMP"}});
        EXPECT_EQ(r["code"], 1005) << status << " " << code;
        EXPECT_EQ(r["data"]["url"], "");
    }
}

// The token announcements of successive URLs share one kept connection
// instead of a new TCP connection each (the caller's port tells).
TEST_F(LiveRouteTest, TokenAnnouncementsShareAKeptConnection)
{
    settings(true, true);
    media->status = 200;
    media->code = 1000;
    std::set<int> ports;
    // Earlier tests have announced too, so only the increase is compared.
    const size_t before = media->count();
    for (int i = 0; i < 4; ++i) {
        json r = live({{"device_id", "d1"}, {"channel_id", 1}, {"access_protocol", "T28181"}, {"protocol_type", "RTMP"},
                       {"stream_uuid", "viewer-" + std::to_string(i)}});
        ASSERT_EQ(r["code"], 1000) << r;
        json sent = media->last();
        EXPECT_EQ(sent["user_id"], "viewer-" + std::to_string(i));
        // A set keeps equal ports once: four announcements over one connection leave one entry, a
        // reconnect would add another.
        ports.insert(sent["from_port"].get<int>());
    }
    EXPECT_EQ(media->count(), before + 4) << "each URL announced once";
    EXPECT_EQ(ports.size(), 1u) << "one connection for the four announcements";
}

TEST_F(LiveRouteTest, RemoteCreation)
{
    // The service now only picks the server and passes the token on; the media server makes the
    // URL.
    settings(false, true);
    json r = live({{"device_id", "d2"}, {"access_protocol", "T28181"}, {"protocol_type", "RTMP"}});
    ASSERT_EQ(r["code"], 1000) << r;
    json sent = media->last();
    EXPECT_EQ(sent["need_create_url"], true);
    // The fake server builds this URL from the token it received, so equality shows its answer
    // handed on unchanged.
    EXPECT_EQ(r["data"]["url"], "rtmp://made.by.server/live/x?token=" + sent["url_token"].get<std::string>());
    // For network_type "clan" the caller gets the server's inner_url instead of its url.
    r = live({{"device_id", "d2"}, {"access_protocol", "T28181"}, {"protocol_type", "RTMP"}, {"network_type", "clan"}});
    EXPECT_EQ(r["data"]["url"], "rtmp://10.0.0.1/live/x");
    media->code = 1006;
    r = live({{"device_id", "d2"}, {"access_protocol", "T28181"}, {"protocol_type", "RTMP"}});
    EXPECT_EQ(r["code"], 1005);
    settings(false, false);
    // Success again from the media server, so the refusal below can only come from the settings.
    media->code = 1000;
    r = live({{"device_id", "d2"}, {"access_protocol", "T28181"}, {"protocol_type", "RTMP"}});
    EXPECT_EQ(r["code"], 1005) << "remote creation needs short tokens";
}

}  // namespace

namespace {

// The counterpart of live() for any path. It leaves the HTTP status unchecked and gives a null
// value when no reply came.
json post(int port, const std::string &path, const json &body)
{
    std::string token;
    EXPECT_TRUE(svc::utils::JwtCreateToken(kInterface, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 60)}},
                                           token)
                    .ok());
    httplib::Client c("127.0.0.1", port);
    auto res = c.Post(path.c_str(), {{"Authorization", "Bearer " + token}}, body.dump(), "application/json");
    EXPECT_TRUE(res);
    return res ? json::parse(res->body) : json();
}

// Each of these routes leaves its mark in the URL path: /vod/ for playback, /down/ for downloads
// and /talk/ for intercom.
const std::string kByTime = "/v1/paas/urlsmith/device/get_playback_streaming_by_time";
const std::string kByFile = "/v1/paas/urlsmith/device/get_playback_streaming_by_file";
const std::string kDownTime = "/v1/paas/urlsmith/device/get_video_download_by_time";
const std::string kDownFile = "/v1/paas/urlsmith/device/get_video_download_by_file";
const std::string kTalk = "/v1/paas/urlsmith/device/get_intercom_streaming";

TEST_F(LiveRouteTest, RecordingAndTalkRefusals)
{
    const json base = {{"device_id", "d"}, {"channel_id", 0}, {"access_protocol", "T28181"}, {"protocol_type", "RTMP"}};
    // Lays `extra` over the valid base. A null value removes the member instead of sending null:
    // {"device_id", nullptr} gives a body without device_id.
    auto with = [&](json extra) {
        json b = base;
        for (auto &[k, v] : extra.items()) {
            if (v.is_null()) b.erase(k);
            else b[k] = v;
        }
        return b;
    };
    // The case "file: no path" also has a start_pos of -1 and expects file_path to be blamed, so
    // the path has to be checked before the position.
    struct Case {
        const char *name;
        std::string path;
        json body;
        int code;
        const char *refused;  // the member the warn line names, as given
    } cases[] = {
        {"time: no start", kByTime, with({{"end_time", "20240101000000"}}), 1004, R"(refused start_time "")"},
        {"time: no end", kByTime, with({{"start_time", "20240101000000"}}), 1004, R"(refused end_time "")"},
        {"time: no device", kDownTime, with({{"device_id", nullptr}, {"start_time", "a"}, {"end_time", "b"}}), 1004,
         R"(refused device_id "")"},
        {"file: no path", kByFile, with({{"start_pos", -1}}), 1004, R"(refused file_path "")"},
        {"file: negative position", kDownFile, with({{"file_path", "/r/1.zuq"}, {"start_pos", -1}}), 1004,
         R"(refused start_pos "-1")"},
        {"talk: negative channel", kTalk, with({{"channel_id", -1}}), 1004, R"(refused channel_id "-1")"},
        {"talk: no access protocol", kTalk, with({{"access_protocol", nullptr}}), 1004, R"(refused access_protocol "")"},
        {"time: flv for HTTP-FLV", kByTime, with({{"start_time", "a"}, {"end_time", "b"}, {"protocol_type", "flv"}}), 1004,
         R"(no server kind serves this player protocol, refused protocol_type "flv")"},
        {"file: position as text", kByFile, with({{"file_path", "/r"}, {"start_pos", "0"}}), 1003, nullptr},
    };
    qorv::test::LogWatch logs;
    for (const auto &c : cases) {
        const size_t from = logs.mark();
        json r = post(server->Port(), c.path, c.body);
        EXPECT_EQ(r["code"], c.code) << c.name;
        if (c.code == 1004) {
            // Unlike the live route, these answer a refusal with an empty url alone.
            EXPECT_EQ(r["data"], json({{"url", ""}})) << c.name;
        }
        if (c.refused)
            EXPECT_EQ(logs.matching(c.refused, from).size(), 1u) << c.name << ": the warn line names " << c.refused;
        else
            EXPECT_TRUE(logs.matching("refused", from).empty()) << c.name;
    }
    // Disconnect orders are checked; in local mode nothing is there to cut,
    // and a valid order says so instead of reporting a cut.
    EXPECT_EQ(post(server->Port(), "/v1/paas/urlsmith/device/disconnect", {{"channelId", 1}})["code"], 1004);
    EXPECT_EQ(post(server->Port(), "/v1/paas/urlsmith/device/disconnect", {{"deviceSn", "d"}, {"channelId", -1}})["code"], 1004);
    // The channel and the viewer may be left out: an order naming just the device passes the
    // checks and gets the same answer as the full one.
    for (const json &order : {json{{"deviceSn", "d"}}, json{{"deviceSn", "d"}, {"channelId", 2}, {"streamUuid", "viewer"}}}) {
        json r = post(server->Port(), "/v1/paas/urlsmith/device/disconnect", order);
        EXPECT_EQ(r["code"], 1005) << order;
        EXPECT_EQ(r["msg"], "server internal error") << order;
        EXPECT_TRUE(r["data"].is_null()) << order;
    }
}

TEST_F(LiveRouteTest, RecordingAndTalkTokens)
{
    const json base = {{"device_id", "d3"}, {"channel_id", 4}, {"access_protocol", "PublicCloud"}, {"protocol_type", "rtmp"}};
    json b = base;
    b["start_time"] = "20240101000000";
    b["end_time"] = "20240101010000";
    json r = post(server->Port(), kByTime, b);
    ASSERT_EQ(r["code"], 1000) << r;
    EXPECT_EQ(r["data"]["url"].get<std::string>().rfind("rtmp://198.51.100.4:1935/vod/d3?token=", 0), 0u);
    json c = claimsOf(r["data"]["url"]);
    EXPECT_EQ(c["type"], "time");
    EXPECT_EQ(c["start_time"], "20240101000000");
    EXPECT_EQ(c["end_time"], "20240101010000");
    // Members the caller did not give are left out of the claims, not set to an empty value.
    EXPECT_FALSE(c.contains("record_type"));
    EXPECT_FALSE(c.contains("file"));
    EXPECT_TRUE(c.contains("link_key")) << "playback always carries a link key";
    EXPECT_FALSE(c.contains("stream_type"));

    b = base;
    // A recording is named either by file and position or by start and end time; the claim "type"
    // says which, and the other kind's members are absent.
    b["file_path"] = "/rec/a.zuq";
    b["start_pos"] = 7;
    r = post(server->Port(), kDownFile, b);
    ASSERT_EQ(r["code"], 1000) << r;
    EXPECT_EQ(r["data"]["url"].get<std::string>().rfind("rtmp://198.51.100.4:1935/down/d3?token=", 0), 0u);
    c = claimsOf(r["data"]["url"]);
    EXPECT_EQ(c["type"], "file");
    EXPECT_EQ(c["file"], "/rec/a.zuq");
    EXPECT_EQ(c["start_pos"], 7);
    EXPECT_FALSE(c.contains("start_time"));

    r = post(server->Port(), kTalk, base);
    ASSERT_EQ(r["code"], 1000) << r;
    c = claimsOf(r["data"]["url"]);
    EXPECT_EQ(r["data"]["url"].get<std::string>().rfind("rtmp://198.51.100.4:1935/talk/d3?token=", 0), 0u);
    // This is the same PublicCloud access that gets no link key on a live URL; talk carries one
    // all the same.
    EXPECT_TRUE(c.contains("link_key"));
    EXPECT_FALSE(c.contains("type"));
    EXPECT_EQ(c["inner_addr"], "10.2.0.1:7262");

    // Announced short tokens name the recording to the server.
    settings(true, true);
    b = base;
    b["start_time"] = "20240101000000";
    b["end_time"] = "20240101010000";
    ASSERT_EQ(post(server->Port(), kDownTime, b)["code"], 1000);
    json sent = media->last();
    EXPECT_EQ(sent["route"], "get_download_url");
    EXPECT_EQ(sent["download_type"], "time");
    EXPECT_EQ(sent["start_time"], "20240101000000");
    // In an announcement the members not given are sent as empty strings, where the claims above
    // omit them.
    EXPECT_EQ(sent["record_type"], "");
    EXPECT_EQ(sent["file"], "");
    EXPECT_EQ(sent["url_expire_seconds"], 300);
    ASSERT_EQ(post(server->Port(), kTalk, base)["code"], 1000);
    EXPECT_EQ(media->last()["route"], "get_talk_url");
    media->code = 1006;
    EXPECT_EQ(post(server->Port(), kByTime, b)["code"], 1005) << "a refused token gives no URL";
}

}  // namespace

namespace {

TEST_F(LiveRouteTest, P2PRoutes)
{
    // Sets how many servers may be assigned, under the write lock as the API server is running.
    auto limit = [](int64_t n) {
        std::unique_lock<std::shared_mutex> g(urlsmith::config::GetConfig().lock);
        urlsmith::config::GetConfig().DUVMaxAssigned = n;
    };
    // At 0 no server may be taken, which shows the empty answer before the limit is raised to 5.
    limit(0);
    json r = post(server->Port(), "/v1/paas/urlsmith/device/get_p2p", {{"device_id", "own-9"}, {"stream_uuid", "v9"}});
    ASSERT_EQ(r["code"], 1000) << r;
    EXPECT_TRUE(r["data"]["p2p"]["duv_list"].is_null()) << "no server taken: a null list, still an answer";
    EXPECT_EQ(r["data"]["url"], "") << "no second level serves TOLM here: the P2P part alone";

    limit(5);
    r = post(server->Port(), "/v1/paas/urlsmith/device/get_p2p", {{"device_id", "own-9"}, {"url_expire_seconds", 30}});
    ASSERT_EQ(r["code"], 1000) << r;
    const json p2p = r["data"]["p2p"];
    EXPECT_EQ(p2p["device_id"], "own-9");
    // The two registry records with service_id duv-1 arrive as one entry.
    ASSERT_EQ(p2p["duv_list"].size(), 1u);
    EXPECT_EQ(p2p["duv_list"][0]["addr"], json({"192.0.2.1", "192.0.2.2"}));
    // The registry holds the numbers as text, "7100", and the answer gives them as numbers; a
    // tcp_port the record lacks becomes 0.
    EXPECT_EQ(p2p["duv_list"][0]["udp_port"], 7100);
    EXPECT_EQ(p2p["duv_list"][0]["tcp_port"], 0);
    EXPECT_EQ(p2p["duv_list"][0]["addr_type"], 2);
    json claims;
    // This token stands in a member of its own and not in a URL, so claimsOf cannot be used; the
    // key is the same stream key.
    ASSERT_TRUE(svc::utils::JwtParseHMAC(p2p["token"], kStream, claims).ok());
    EXPECT_EQ(claims["device_id"], "own-9");
    EXPECT_EQ(claims["link_key"].get<std::string>().rfind("own-9", 0), 0u);
    EXPECT_LE(claims["expire_time"].get<int64_t>(), time(nullptr) + 30);

    EXPECT_EQ(post(server->Port(), "/v1/paas/urlsmith/device/get_p2p", {{"device_id", "d"}, {"stream_type", -1}})["code"],
              1004);
    // A public-cloud playback over TOLM on the WAN offers P2P beside the URL.
    r = post(server->Port(), kByTime,
             {{"device_id", "own-9"}, {"access_protocol", "PublicCloud"}, {"start_time", "a"}, {"end_time", "b"}});
    // The times "a" and "b" pass, so their format is not checked here. Without a protocol_type the
    // player protocol is TOLM, which no second level serves: the URL stays empty, yet the P2P part
    // makes it a success.
    ASSERT_EQ(r["code"], 1000) << r;
    EXPECT_TRUE(r["data"].contains("p2p"));
    EXPECT_EQ(r["data"]["url"], "");
    // Written in another case, the access protocol makes no P2P attempt.
    r = post(server->Port(), kByTime,
             {{"device_id", "own-9"}, {"access_protocol", "publiccloud"}, {"start_time", "a"}, {"end_time", "b"}});
    // With neither a URL nor a P2P part there is nothing to hand out, so the same request now
    // fails.
    EXPECT_EQ(r["code"], 1005);
    EXPECT_FALSE(r["data"].contains("p2p"));
}

}  // namespace
