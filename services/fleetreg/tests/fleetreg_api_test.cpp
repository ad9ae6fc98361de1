// The registry's GB28181 routes end to end: the in-process API over a real
// MariaDB (tables created by the registry), a real Redis holding gateway
// records, the real key agent's master key, and a small stand-in for the
// gbsignal send_cmd route that records the notices it gets.
#include <gtest/gtest.h>
#include <map>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/keld_agent_client.h"
#include "database/mysql.h"
#include "database/redis_pool.h"
#include "fleetreg/core/api.h"
#include "fleetreg/core/digest.h"
#include "fleetreg/core/registry.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "fleetreg/tests/fake_send_cmd_gateway.h"
#include "tests/support/log_lines.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_env.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
using qorv::test::KeldAgentProcess;
using qorv::test::MariaDbServer;
using qorv::test::RedisServer;
using fleetreg::test::FakeGateway;

// Call signs its requests with this key unless a test passes another token. SetUpTestSuite gives
// the API the same text, so these tokens verify.
const char *kSecret = "interface-key-for-tests-0123456789";

// The servers and the registry are made once for the whole suite, so rows, gateway records and
// notices outlive the test that made them. That is why tests use ids of their own, drain the
// notice queue, count requests from a mark and not from zero, and put back the switches and
// records they change. A test that skips this can break one that runs after it.
class FleetregApi : public ::testing::Test {
protected:
    // The order matters: master keys are loaded before the registry can seal a password, the fake
    // gateway exists before records with its port are written, and the records are in Redis before
    // the monitor makes its first pass. A failed ASSERT leaves this function at once, and the
    // pointers not yet set stay null.
    static void SetUpTestSuite()
    {
        agent = new KeldAgentProcess();
        // The id given here is what the tests expect to find in the master_key_id column of sealed
        // rows.
        ASSERT_EQ(agent->set_master_key("mk-1", "0123456789abcdef0123456789abcdef"), 0);
        ASSERT_EQ(agent->start(), 0);
        svc::config::GetKeldAgentClient().SetSocketFileName(agent->socket_path());
        ASSERT_TRUE(svc::config::loadMasterKeyListFromAgentOnce("config", true).ok());

        db = new MariaDbServer("fleetreg_test", "fleetreg");
        ASSERT_EQ(db->start(), 0);
        redis = new RedisServer();
        ASSERT_EQ(redis->start(), 0);
        // Made before the first PutGateway, which writes this server's port into each record.
        gw = new FakeGateway();

        reg = new fleetreg::Registry();
        std::shared_ptr<svc::database::MysqlDB> handle;
        ASSERT_TRUE(svc::database::OpenMysql(db->user(), db->password(), db->host(), db->port(), db->database(), 20,
                                             handle)
                        .ok());
        reg->store = std::make_shared<fleetreg::store::Store>(handle);
        ASSERT_TRUE(reg->store->CreateTables().ok());
        ASSERT_TRUE(reg->store->CreateTables().ok());  // a second start finds them
        ASSERT_TRUE(svc::database::OpenRedisPool(redis->host(), redis->port(), "", reg->redis).ok());
        reg->notices = std::make_shared<fleetreg::gateway::NoticeQueue>();
        // All four kinds are switched on. Tests that turn one off set it back before they end.
        reg->options.Ability = {true, true, true, true};
        reg->monitor = std::make_shared<fleetreg::ServiceMonitor>();
        // These records decide what later tests may expect. There is one T28181 gateway, one ONVIF
        // instance tied to IDC-1 and one QuanLoNvxPro federator, but none for access controllers
        // or grid devices; the tests for those two count on that absence.
        PutGateway("PAAS:GBSIGNAL:T28181:10.0.0.1:5060", 5);
        PutGateway("PAAS:FEDERATOR:GBCASCADEPLATFORM:10.0.0.9:5061", 2);
        PutGateway("PAAS:GBSIGNAL:ONVIF:10.0.0.3", 1, "IDC-1");
        PutGateway("PAAS:FEDERATOR:QUANLONVXPRO:10.0.0.11:5062", 1);
        PutGateway("PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:10.0.0.4:9000", 1);
        // With an hour between passes the monitor does not refresh during a normal run. A test
        // that changes a gateway record therefore calls RefreshOnce itself.
        reg->monitor->Start(reg->redis, reg->store, false, std::chrono::hours(1));
        // The first pass has to be over before any add, or the registry would know no gateway and
        // refuse with 1011.
        WaitCycles(1);

        keys = new svc::config::JWTKeyConfig();
        // The third key is the old one: tokens signed with it are still accepted, which the token
        // test checks.
        keys->SetAll(kSecret, kSecret, "old-interface-key-0123456789");
        keys->Expire.store(60);
        // Stands where the migration worker hooks in when the service runs. It runs on the HTTP
        // server's threads, hence the lock.
        reg->onDeleted = [](const std::vector<std::string> &ids) {
            std::lock_guard<std::mutex> g(deletedMu);
            deleted.insert(deleted.end(), ids.begin(), ids.end());
        };
        api = new fleetreg::api::FleetregAPI(*reg, keys);
        server = new svc::api::HTTPServer(fleetreg::api::FleetregAPI::ServerOptions());
        api->Register(*server);
        // Port 0 lets the system pick a free port; Call asks the server for the one it got.
        ASSERT_TRUE(server->Start("127.0.0.1", 0).ok());
    }
    // Goes from the callers to what they use. The HTTP server stops first so that no handler
    // touches the registry, then the monitor and the notice queue, and after that the registry can
    // be deleted. The fake gateway outlives the queue, whose last notices are sent to it, and the
    // agent goes after the key reload has stopped.
    static void TearDownTestSuite()
    {
        server->Stop();
        delete server;
        delete api;
        reg->monitor->Stop();
        reg->notices->Stop();
        delete reg;
        delete keys;
        delete gw;
        delete redis;
        delete db;
        svc::config::StopMasterKeyReload();
        delete agent;
    }

    // Returns once at least n passes are complete, so a pass that finished before the call counts
    // too.
    static void WaitCycles(uint64_t n)
    {
        while (reg->monitor->Cycles() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Whatever kind the key names, the local HTTP address leads to the one fake gateway, so
    // notices for all kinds arrive in the same list. The protocol member says T28181 even for the
    // ONVIF and federator records, and the tests still find those by their own kind; it is the key
    // that tells the kind. Port and load are written as texts.
    static void PutGateway(const std::string &key, int load, const std::string &idc = "")
    {
        json v{{"addr", "203.0.113.7"},
               {"inner_online_ip", "10.0.0.1"},
               {"online_port", "5060"},
               {"idc_id", idc},
               {"accesss_protocol", "T28181"},
               {"local_http_ip", "127.0.0.1"},
               {"local_http_port", std::to_string(gw->port())},
               {"sip_server_id", "34020000002000000001"},
               {"sip_server_domain", "3402000000"},
               {"payload_device", std::to_string(load)},
               {"update_time", "2024-05-31 10:00:00"}};
        ASSERT_TRUE(redis->set(key, v.dump()));
    }

    // A token as the services' HTTP client makes it.
    static std::string Bearer(const std::string &key)
    {
        // A key set of its own, apart from the API's, so that a test can sign with a key the API
        // does not know.
        svc::config::JWTKeyConfig k;
        k.SetAll(key, key, key);
        k.Expire.store(60);
        svc::http_client::HTTPClient c;
        c.keys = &k;
        svc::utils::HeaderMap h;
        EXPECT_TRUE(c.addAuthrization(h).ok());
        return h["Authorization"];
    }

    // Status 0 means that no HTTP answer came at all.
    struct Reply {
        int status = 0;
        json body;
    };
    // The default token is made anew for each call, because a default argument is evaluated at
    // every call. An empty auth sends no Authorization header, which is not the same as sending an
    // empty one.
    static Reply Call(const std::string &method, const std::string &path, const std::string &body,
                      const std::string &auth = Bearer(kSecret))
    {
        httplib::Client c("127.0.0.1", server->Port());
        c.set_read_timeout(30, 0);
        httplib::Headers h;
        if (!auth.empty()) h.emplace("Authorization", auth);
        // A method other than the four named falls through to GET, and a GET sends no body even if
        // the caller gave one.
        httplib::Result res = method == "POST"   ? c.Post(path, h, body, "application/json")
                              : method == "PUT"  ? c.Put(path, h, body, "application/json")
                              : method == "DELETE" ? c.Delete(path, h, body, "application/json")
                              : method == "PATCH"  ? c.Patch(path, h, body, "application/json")
                                                   : c.Get(path, h);
        Reply r;
        if (!res) return r;
        r.status = res->status;
        // Parsing without exceptions turns a body that is not JSON into a discarded value. Code
        // then yields -1, so the test fails on its expectation and not with an exception.
        r.body = json::parse(res->body, nullptr, false);
        if (res->status != 413 && res->status != 405 && res->status != 404) {  // the server's own refusals
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json;charset=UTF-8") << path;
        }
        // Each answer that has a body must end with a newline.
        EXPECT_TRUE(res->body.empty() || res->body.back() == '\n');
        return r;
    }
    // -1 stands for "no envelope" and equals none of the codes the tests expect.
    static int Code(const Reply &r) { return r.body.is_object() ? r.body.value("code", -1) : -1; }

    // The client prints the columns parted by tabs and ends each row with a newline, which is why
    // expected texts look like "0\n" or "a\tb\n".
    static std::string Sql(const std::string &q)
    {
        std::string out;
        EXPECT_EQ(db->sql(q, &out), 0) << q;
        return out;
    }
    // Compared before and after a refused request to show that it changed nothing. It covers the
    // GB device and channel tables alone, and the ORDER BY makes two dumps comparable as text.
    static std::string TableDump()
    {
        return Sql("SELECT * FROM fleetreg_gb_device ORDER BY device_id; SELECT * FROM fleetreg_gb_channel ORDER BY "
                   "device_id, channel_index;");
    }
    static std::string AddBody(const std::string &password, const json &channels = json::array())
    {
        return json{{"sip_auth_password", password}, {"channel_total", 16}, {"stream_transport_mode", "TCP_ACTIVE"},
                    {"channels", channels}}
            .dump();
    }
    // Works out the response a device would send. User, realm, method and URI are fixed and have
    // to match what AuthBody sends; if one of them differs, the right password is refused as well.
    static std::string Digest(const std::string &alg, const std::string &password, const std::string &nonce)
    {
        using namespace fleetreg::digest;
        std::string ha1 = HA1(alg, "dev", "3402000000", password, nonce, "");
        std::string ha2 = HA2(alg, "", "REGISTER", "sip:34020000002000000001@3402000000", "");
        return GetResponse(alg, "", nonce, "", "", ha1, ha2);
    }
    // The user name is "dev" and not the device id. The registry picks the row by the id in the
    // path and the digest uses the user name sent, so the two need not be equal.
    static std::string AuthBody(const std::string &alg, const std::string &response, const std::string &proto = "T28181")
    {
        return json{{"algorithm", alg},      {"user_name", "dev"}, {"realm", "3402000000"},
                    {"uri", "sip:34020000002000000001@3402000000"}, {"nonce", "n0nce"},
                    {"response", response}, {"access_protocol", proto}}
            .dump();
    }

    static KeldAgentProcess *agent;
    static MariaDbServer *db;
    static RedisServer *redis;
    static FakeGateway *gw;
    static fleetreg::Registry *reg;
    static svc::config::JWTKeyConfig *keys;
    static fleetreg::api::FleetregAPI *api;
    static svc::api::HTTPServer *server;
    // Guards deleted, which handler threads fill while a test thread reads or clears it.
    static std::mutex deletedMu;
    static std::vector<std::string> deleted;
};
std::mutex FleetregApi::deletedMu;
std::vector<std::string> FleetregApi::deleted;
KeldAgentProcess *FleetregApi::agent = nullptr;
MariaDbServer *FleetregApi::db = nullptr;
RedisServer *FleetregApi::redis = nullptr;
FakeGateway *FleetregApi::gw = nullptr;
fleetreg::Registry *FleetregApi::reg = nullptr;
svc::config::JWTKeyConfig *FleetregApi::keys = nullptr;
fleetreg::api::FleetregAPI *FleetregApi::api = nullptr;
svc::api::HTTPServer *FleetregApi::server = nullptr;

// Holds the full list, so a table added or renamed in the store makes this test fail until the
// text here is changed too. The query sorts by name to keep the order fixed.
TEST_F(FleetregApi, TheServiceCreatesItsSevenTables)
{
    std::string out = Sql("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() "
                          "ORDER BY table_name;");
    EXPECT_EQ(out,
              "fleetreg_access_controller\nfleetreg_cascaded_platform\nfleetreg_data_migration_service\n"
              "fleetreg_gb_channel\nfleetreg_gb_device\nfleetreg_third_device\nfleetreg_third_platform\n");
}

TEST_F(FleetregApi, EveryRouteWantsTheInterfaceToken)
{
    // The device has to exist; otherwise a request that slipped past the token check would find
    // nothing to change and go unnoticed.
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000101", AddBody("pw"))), 1000);
    const std::string before = TableDump();
    const std::string paths[] = {"/v1/paas/fleetreg/auth/34020000001320000101",
                                 "/v1/paas/fleetreg/device/add/34020000001320000102",
                                 "/v1/paas/fleetreg/device/delete",
                                 "/v1/paas/fleetreg/device/update/34020000001320000101",
                                 "/v1/paas/fleetreg/device/get_device_info/34020000001320000101",
                                 "/v1/paas/fleetreg/channel/update/34020000001320000101",
                                 "/v1/paas/fleetreg/channel/add/34020000001320000101"};
    // One body that means something to each writing route: ids for the delete, a password and
    // enable_auth for the update, a channel for the channel add. If any of the 28 requests (7
    // paths with 4 tokens each) reached its handler, the table dump could show it.
    const std::string body =
        R"({"devices":["34020000001320000101"],"sip_auth_password":"x","enable_auth":false,"channels":[{"channel_index":9,"channel_id":"c9"}]})";
    const std::pair<const char *, std::string> tokens[] = {
        {"none", ""},
        {"not bearer", "Basic abc"},
        {"foreign key", Bearer("some-other-key-0123456789")},
        {"garbage", "Bearer a.b.c"},
    };
    for (const auto &p : paths) {
        for (const auto &[name, auth] : tokens) {
            SCOPED_TRACE(p + " " + name);
            Reply r = Call("POST", p, body, auth);
            EXPECT_EQ(r.status, 200);
            // A bad token is answered with HTTP status 200; the refusal is in the envelope's code.
            EXPECT_EQ(r.body, json::parse(R"({"code":1006,"msg":"Token overdue"})"));
        }
    }
    EXPECT_EQ(TableDump(), before);
    // The old key is still accepted.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/get_device_info/34020000001320000101", "",
                        Bearer("old-interface-key-0123456789"))),
              1000);
}

TEST_F(FleetregApi, AddThenAuthAndReadBack)
{
    // The id "disable" counts as a channel like any other, so channel_num becomes 2 although
    // channel_total says 16.
    json channels = json::array({{{"channel_index", 1}, {"channel_id", "34020000001310000001"}},
                                 {{"channel_index", 2}, {"channel_id", "disable"}}});
    Reply add = Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000103", AddBody("12345678", channels));
    ASSERT_EQ(Code(add), 1000) << add.body;
    // These values are the ones PutGateway stored for the T28181 gateway: addr is the public
    // address, inner_online_ip the LAN one.
    EXPECT_EQ(add.body["data"], json::parse(R"({"sip_server_id":"34020000002000000001","sip_server_domain":"3402000000",
        "sip_server_ip":"203.0.113.7","sip_server_port":5060,"sip_server_lan_ip":"10.0.0.1"})"));
    // Stored encrypted under the agent's master key, never in clear.
    std::string row = Sql("SELECT sip_auth_password, master_key_id, channel_num, stream_transport_mode, "
                          "sip_server_ip, gbsignal_port FROM fleetreg_gb_device WHERE device_id = '34020000001320000103';");
    EXPECT_EQ(row.find("12345678"), std::string::npos);
    // sip_server_ip holds both addresses in one column, LAN first, then a comma and the public
    // one. gbsignal_port is the gateway's local HTTP port, where notices go, not its SIP port.
    EXPECT_NE(row.find("\tmk-1\t2\tTCP_ACTIVE\t10.0.0.1,203.0.113.7\t" + std::to_string(gw->port())),
              std::string::npos)
        << row;

    // Each pair is a request and the code it must get. An empty algorithm is accepted. A digest
    // from a wrong password and an empty response both give 1009. The protocol must be named at
    // this route: an empty one, or one the route does not serve, gives 1010 even with the right
    // digest.
    const std::pair<std::string, int> auths[] = {
        {AuthBody("MD5", Digest("MD5", "12345678", "n0nce")), 1000},
        {AuthBody("", Digest("", "12345678", "n0nce")), 1000},
        {AuthBody("SHA-256", Digest("SHA-256", "12345678", "n0nce")), 1000},
        {AuthBody("MD5", Digest("MD5", "1234567", "n0nce")), 1009},
        {AuthBody("MD5", ""), 1009},
        {AuthBody("MD5", Digest("MD5", "12345678", "n0nce"), ""), 1010},
        {AuthBody("MD5", Digest("MD5", "12345678", "n0nce"), "Onvif"), 1010},
    };
    for (const auto &[body, code] : auths) EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/34020000001320000103", body)), code) << body;
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/nobody", AuthBody("MD5", "x"))), 1002);

    // The body is no JSON and the call still succeeds, so for this device the route goes by the id
    // in the path.
    Reply get = Call("POST", "/v1/paas/fleetreg/device/get_device_info/34020000001320000103", "not json at all");
    ASSERT_EQ(Code(get), 1000);
    EXPECT_EQ(get.body["data"], json::parse(R"({"sip_server_id":"34020000002000000001","sip_server_domain":"3402000000",
        "sip_server_ip":"203.0.113.7","sip_server_port":5060,"sip_server_lan_ip":"10.0.0.1",
        "stream_transport_mode":"TCP_ACTIVE","enable_auth":true,
        "channels":[{"channel_index":1,"channel_id":"34020000001310000001"},{"channel_index":2,"channel_id":"disable"}]})"));
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/get_device_info/nobody", "")), 1002);
}

TEST_F(FleetregApi, AddRefusalsChangeNothing)
{
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000104", AddBody("pw"))), 1000);
    // Rows put straight into two other tables, to show that an id counts as taken whichever kind
    // of device holds it.
    Sql("INSERT INTO fleetreg_access_controller (device_id, password, auth_password_work_key) VALUES ('34020000001320000117','','');");
    Sql("INSERT INTO fleetreg_cascaded_platform (device_id, sip_auth_password, sip_auth_password_work_key) "
        "VALUES ('34020000002000000118','','');");
    // Taken after the setup, so from here on any difference comes from a request that should have
    // been refused.
    const std::string before = TableDump();
    // The status tells two refusals apart: 422 for a body that cannot be read as the record
    // (broken JSON, an array, a member of the wrong type) and 200 for one that was read but holds
    // a value the registry refuses. Duplicate channel indexes are noticed at the database, hence
    // 1004, and the dump shows that the device row is not left behind either.
    struct Case {
        const char *name, *path;
        std::string body;
        int status, code;
        // What the warn line says of the member to blame (its name and its
        // value as given; the answer names none), where one is.
        const char *refused = nullptr;
    } cases[] = {
        {"id already a device", "/v1/paas/fleetreg/device/add/34020000001320000104", AddBody("pw"), 200, 1001},
        {"id already an access controller", "/v1/paas/fleetreg/device/add/34020000001320000117", AddBody("pw"), 200, 1001},
        {"id already a lower platform", "/v1/paas/fleetreg/device/add/34020000002000000118", AddBody("pw"), 200, 1001},
        {"empty password, auth absent", "/v1/paas/fleetreg/device/add/34020000001320000105", AddBody(""), 200, 1005,
         R"(refused sip_auth_password "")"},
        {"empty password, auth on", "/v1/paas/fleetreg/device/add/34020000001320000105",
         R"({"sip_auth_password":"","enable_auth":true})", 200, 1005, R"(refused sip_auth_password "")"},
        {"T28181 named explicitly", "/v1/paas/fleetreg/device/add/34020000001320000105",
         R"({"sip_auth_password":"x","access_protocol":"T28181"})", 200, 1010, R"(refused access_protocol "T28181")"},
        {"unknown protocol", "/v1/paas/fleetreg/device/add/34020000001320000105",
         R"({"sip_auth_password":"x","access_protocol":"Nope"})", 200, 1010, R"(refused access_protocol "Nope")"},
        {"id not 20 digits", "/v1/paas/fleetreg/device/add/cam-1", AddBody("pw"), 200, 1005, R"(refused device_id "cam-1")"},
        {"id of 19 digits", "/v1/paas/fleetreg/device/add/3402000000132000010", AddBody("pw"), 200, 1005},
        {"id of 21 digits", "/v1/paas/fleetreg/device/add/340200000013200001051", AddBody("pw"), 200, 1005},
        {"id with a query", "/v1/paas/fleetreg/device/add/34020000001320000105%3Fx%3D1", AddBody("pw"), 200, 1005},
        {"id with CRLF", "/v1/paas/fleetreg/device/add/34020000001320000105%0D%0A", AddBody("pw"), 200, 1005,
         R"(refused device_id "34020000001320000105\r\n")"},
        {"empty body", "/v1/paas/fleetreg/device/add/34020000001320000105", "", 422, 1005},
        {"truncated JSON", "/v1/paas/fleetreg/device/add/34020000001320000105", R"({"sip_auth_password":"x)", 422, 1005},
        {"array body", "/v1/paas/fleetreg/device/add/34020000001320000105", "[1,2]", 422, 1005},
        {"password a number", "/v1/paas/fleetreg/device/add/34020000001320000105", R"({"sip_auth_password":5})", 422, 1005},
        {"enable_auth a text", "/v1/paas/fleetreg/device/add/34020000001320000105",
         R"({"sip_auth_password":"x","enable_auth":"yes"})", 422, 1005},
        {"channel index a text", "/v1/paas/fleetreg/device/add/34020000001320000105",
         R"({"sip_auth_password":"x","channels":[{"channel_index":"1"}]})", 422, 1005},
        {"duplicate channel indexes", "/v1/paas/fleetreg/device/add/34020000001320000105",
         R"({"sip_auth_password":"x","channels":[{"channel_index":1,"channel_id":"a"},{"channel_index":1,"channel_id":"b"}]})",
         200, 1004},
        {"delete of T28181 by name", "/v1/paas/fleetreg/device/delete",
         R"({"devices":["34020000001320000104"],"access_protocol":"T28181"})", 200, 1010},
        {"delete of access controllers", "/v1/paas/fleetreg/device/delete",
         R"({"devices":["34020000001320000104"],"access_protocol":"AccessCtrl"})", 200, 1010},
        {"delete body not an object", "/v1/paas/fleetreg/device/delete", R"("34020000001320000104")", 422, 1005},
        {"delete ids not texts", "/v1/paas/fleetreg/device/delete", R"({"devices":[1]})", 422, 1005},
        {"update of unknown id", "/v1/paas/fleetreg/device/update/34020000001320000199", R"({"enable_auth":false})", 200, 1002},
        {"update with wrong kind", "/v1/paas/fleetreg/device/update/34020000001320000104", R"({"enable_auth":1})", 422, 1005},
        {"channel add to unknown id", "/v1/paas/fleetreg/channel/add/34020000001320000199", R"({"channels":[]})", 200, 1002},
        {"channel update bad body", "/v1/paas/fleetreg/channel/update/34020000001320000104", "{", 422, 1005},
        {"third device of a GB28181 protocol", "/v1/paas/fleetreg/third_device/add/fd-9",
         R"({"username":"a","access_protocol":"T28181"})", 200, 1010, R"(refused access_protocol "T28181")"},
        {"third device without a user", "/v1/paas/fleetreg/third_device/add/fd-9", R"({"access_protocol":"Onvif"})", 200,
         1005, R"(refused username "")"},
        {"vendor platform without a port", "/v1/paas/fleetreg/third_device/add/nvx-9",
         R"({"username":"a","access_protocol":"QuanLoNvxPro","device_ip":"192.0.2.1"})", 200, 1005,
         R"(refused device_port "0")"},
        {"lower platform without its password", "/v1/paas/fleetreg/cascaded_platform/add/34020000002000000120",
         R"({"enable_auth":true})", 200, 1005, R"(refused sip_auth_password "")"},
        {"resources of a GB28181 protocol", "/v1/paas/fleetreg/platform/update_resource/34020000002000000118",
         R"({"task_id":"t","access_protocol":"T28181"})", 200, 1010, R"(refused access_protocol "T28181")"},
    };
    qorv::test::LogWatch logs;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Marked for each case, so a matching line from an earlier case does not satisfy this one.
        const size_t from = logs.mark();
        Reply r = Call("POST", c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(Code(r), c.code) << r.body;
        if (c.code != 1000) {
            EXPECT_FALSE(r.body.contains("data")) << r.body;
        }
        if (c.refused) {
            EXPECT_FALSE(logs.matching(c.refused, from).empty()) << "the warn line names " << c.refused;
            // The reason is for the log; the caller gets just the code and its text.
            EXPECT_FALSE(r.body.contains("refused")) << r.body;
        }
    }
    EXPECT_EQ(TableDump(), before);
    // Oversized bodies are refused before any handler.
    Reply big = Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000106", AddBody(std::string(2 << 20, 'a')));
    // 2 << 20 is 2097152 characters in the password alone. The server itself refuses the request,
    // so there is no envelope to look at, just the status.
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(TableDump(), before);
    // Unknown keys are ignored and "null" is an empty record.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/update/34020000001320000104", R"({"whatever":[1,{}]})")), 1000);
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/update/34020000001320000104", "null")), 1000);
    // Both updates above succeed and store nothing, as neither gave a member the registry knows.
    EXPECT_EQ(TableDump(), before);
}

TEST_F(FleetregApi, IdsWithSqlMetacharactersAreData)
{
    const std::string ids[] = {"x' OR '1'='1", "a\\'; DROP TABLE fleetreg_gb_device; --", "%", "_", "b\"c"};
    // The bait: a "%" or "_" taken as a pattern, or a quote that ended the text early, would reach
    // this row.
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000107", AddBody("pw"))), 1000);
    const std::string before = TableDump();
    for (const std::string &id : ids) {
        SCOPED_TRACE(id);
        std::string seg;  // percent-encoded: the id stays one path segment
        // Unsigned, so that a byte above 0x7F prints as two hex digits and not as a sign-extended
        // number. "%" becomes "%25": three characters and the ending zero fill buf exactly.
        for (unsigned char c : id) {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            seg += buf;
        }
        EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/get_device_info/" + seg, "")), 1002);
        // Not a GB28181 id: refused before anything is stored.
        EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/" + seg, AddBody("pw"))), 1005);
        // Asked again after the refused add, to show that the id is still unknown.
        EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/get_device_info/" + seg, "")), 1002);
        EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/" + seg, AuthBody("MD5", Digest("MD5", "pw", "n0nce")))),
                  1002);
    }
    EXPECT_EQ(TableDump(), before);
    // Rows a registry stored before ids were checked are still found by
    // their exact id, never as a pattern.
    Sql("INSERT INTO fleetreg_gb_device (device_id, sip_auth_password, sip_auth_password_work_key, enable_auth) "
        "VALUES ('_', '', '', 0), ('%', '', '', 0);");
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/get_device_info/%5F", "")), 1000);
    // The row has enable_auth 0, so a response that is no digest at all passes.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/%5F", AuthBody("MD5", "x"))), 1000);  // auth off
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_gb_device WHERE device_id = '34020000001320000107';"), "1\n");
    Reply del = Call("POST", "/v1/paas/fleetreg/device/delete", json{{"devices", {"%"}}}.dump());
    EXPECT_EQ(Code(del), 1000);
    // Deleting the id "%" must take that one row; the device from the start and the row named "_"
    // both stay.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_gb_device WHERE device_id = '34020000001320000107';"), "1\n");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_gb_device WHERE device_id = '_';"), "1\n");
}

TEST_F(FleetregApi, RowWithoutItsMasterKeyNeverAuthenticates)
{
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000108", AddBody("pw"))), 1000);
    // The right password has to pass first, or the refusals below could have another cause than
    // the missing key.
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/34020000001320000108", AuthBody("MD5", Digest("MD5", "pw", "n0nce")))),
              1000);
    // Names a master key the agent does not have. The row is otherwise intact, but its password
    // can no longer be opened.
    Sql("UPDATE fleetreg_gb_device SET master_key_id = 'retired' WHERE device_id = '34020000001320000108';");
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/34020000001320000108", AuthBody("MD5", Digest("MD5", "pw", "n0nce")))),
              1009);
    // Not even as the empty password.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/34020000001320000108", AuthBody("MD5", Digest("MD5", "", "n0nce")))),
              1009);
    // With auth off the digest is not looked at.
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/update/34020000001320000108", R"({"enable_auth":false})")), 1000);
    // The same row passes once enable_auth is off, because the password is then not needed.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/34020000001320000108", AuthBody("MD5", "anything"))), 1000);
}

TEST_F(FleetregApi, UpdatesAndTheirNotices)
{
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000109", AddBody("old-pw"))), 1000);
    reg->notices->Drain();  // notices of earlier tests are in
    // The pattern used throughout: drain the queue, take the count, act, then wait for request
    // number before + 1. Without the drain a late notice of an earlier test could take that place.
    const size_t before = gw->Count();
    // The password alone: stored anew, nobody told.
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/update/34020000001320000109", R"({"sip_auth_password":"new-pw"})")), 1000);
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/34020000001320000109", AuthBody("MD5", Digest("MD5", "new-pw", "n0nce")))),
              1000);
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/34020000001320000109", AuthBody("MD5", Digest("MD5", "old-pw", "n0nce")))),
              1009);
    // The transport mode is stored as written and pushed to the gateway.
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/update/34020000001320000109", R"({"stream_transport_mode":"tcp_active"})")),
              1000);
    FakeGateway::Got got;
    // Also shows that the password update sent nothing: had it done so, its notice would be number
    // before + 1 and carry no transport mode.
    ASSERT_TRUE(gw->WaitFor(before + 1, got));
    EXPECT_EQ(got.id, "34020000001320000109");
    EXPECT_EQ(got.body["method"], "update_device");
    // Lower case is kept as given; this route does not bring the mode into one spelling.
    EXPECT_EQ(got.body["param"]["stream_transport_mode"], "tcp_active");
    // A member the update did not give goes out as null, so the gateway can tell "not changed"
    // from false.
    EXPECT_TRUE(got.body["param"]["enable_auth"].is_null());
    // rfind with position 0 tests whether the text starts with "Bearer ": notices carry a token as
    // well.
    EXPECT_EQ(got.authorization.rfind("Bearer ", 0), 0u);
    Reply get = Call("POST", "/v1/paas/fleetreg/device/get_device_info/34020000001320000109", "");
    EXPECT_EQ(get.body["data"]["stream_transport_mode"], "tcp_active");
}

TEST_F(FleetregApi, ChannelRules)
{
    // Index 1 with id "A" is the channel the clashes below run into.
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000110",
                        AddBody("pw", json::array({{{"channel_index", 1}, {"channel_id", "A"}}})))),
              1000);
    reg->notices->Drain();  // notices of earlier tests are in
    const size_t before = gw->Count();
    Reply add = Call("POST", "/v1/paas/fleetreg/channel/add/34020000001320000110", R"({"channels":[
        {"channel_index":2,"channel_id":"disable"},{"channel_index":3,"channel_id":"disable"},
        {"channel_index":4,"channel_id":"A"},{"channel_index":1,"channel_id":"Z"},
        {"channel_index":5,"channel_id":"B"},{"channel_index":5,"channel_id":"C"}]})");
    ASSERT_EQ(Code(add), 1000);
    // The items are taken in order, each against what is stored by then. "disable" may be used
    // more than once, so indexes 2 and 3 both pass. Index 4 wants "A", which index 1 holds; index
    // 1 is taken; the first item for 5 passes and the second then finds the index in use. The
    // answer keeps the order of the request.
    EXPECT_EQ(add.body["data"]["channels"], json::parse(R"([
        {"channel_index":2,"status":0,"result":1,"msg":"Success"},
        {"channel_index":3,"status":0,"result":1,"msg":"Success"},
        {"channel_index":4,"status":0,"result":0,"msg":"GB:channel ID already exist"},
        {"channel_index":1,"status":0,"result":0,"msg":"GB:channel INDEX already exist"},
        {"channel_index":5,"status":0,"result":1,"msg":"Success"},
        {"channel_index":5,"status":0,"result":0,"msg":"GB:channel INDEX already exist"}])"));
    FakeGateway::Got got;
    ASSERT_TRUE(gw->WaitFor(before + 1, got));
    EXPECT_EQ(got.body["method"], "add_gb_channel");
    // Three of the six items were stored (indexes 2, 3 and 5), and the gateway hears of those
    // alone.
    EXPECT_EQ(got.body["param"]["channels"].size(), 3u);

    Reply upd = Call("POST", "/v1/paas/fleetreg/channel/update/34020000001320000110", R"({"channels":[
        {"channel_index":1,"channel_id":"A"},{"channel_index":9,"channel_id":"Q"},
        {"channel_index":2,"channel_id":"B"},{"channel_index":3,"channel_id":"disable"},
        {"channel_index":2,"channel_id":"D"}]})");
    ASSERT_EQ(Code(upd), 1000);
    // The rows are now 1 "A", 2 and 3 "disable", 5 "B". Giving index 1 the id it already has is
    // refused as existing, and index 9 has no row. Index 2 cannot take "B" from index 5, yet its
    // later item with "D" passes: a refused item does not spoil the ones after it.
    EXPECT_EQ(upd.body["data"]["channels"], json::parse(R"([
        {"channel_index":1,"status":0,"result":0,"msg":"GB:channel ID already exist"},
        {"channel_index":9,"status":0,"result":0,"msg":"GB:channel INDEX not exist"},
        {"channel_index":2,"status":0,"result":0,"msg":"GB:channel ID already exist"},
        {"channel_index":3,"status":0,"result":1,"msg":"Success"},
        {"channel_index":2,"status":0,"result":1,"msg":"Success"}])"));
    Reply empty = Call("POST", "/v1/paas/fleetreg/channel/add/34020000001320000110", R"({"channels":[]})");
    // An empty list succeeds with null for the channels, not with an empty array.
    EXPECT_EQ(empty.body, json::parse(R"({"code":1000,"msg":"Success","data":{"channels":null}})"));
}

TEST_F(FleetregApi, DeleteReportsWhatDidNotExistAndTellsTheGateway)
{
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000111",
                        AddBody("pw", json::array({{{"channel_index", 1}, {"channel_id", "A"}}})))),
              1000);
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000112", AddBody("pw"))), 1000);
    // 34020000001320000111 is online at the gateway; 34020000001320000112 has no Redis record.
    ASSERT_TRUE(redis->command({"HSET", "QORV:34020000001320000111", "das_ip", "127.0.0.1", "das_port", std::to_string(gw->port()),
                                "device_status", "1"})
                    .ok);
    reg->notices->Drain();  // notices of earlier tests are in
    // Taken after the Redis record is written and the queue is empty. Device 111 has a record that
    // leads to the fake gateway, device 112 has none.
    const size_t before = gw->Count();
    Reply r = Call("POST", "/v1/paas/fleetreg/device/delete", R"({"devices":["34020000001320000111","missing","34020000001320000112"]})");
    ASSERT_EQ(Code(r), 1000);
    // Each id has its own result in the order asked, and the unknown one in the middle does not
    // stop the delete of the last.
    EXPECT_EQ(r.body["data"], json::parse(R"({"devices":[{"device_id":"34020000001320000111","result":1,"msg":"Success"},
        {"device_id":"missing","result":0,"msg":"Fail"},{"device_id":"34020000001320000112","result":1,"msg":"Success"}]})"));
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_gb_device WHERE device_id IN ('34020000001320000111','34020000001320000112');"), "0\n");
    // The channels of a deleted device go with it.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_gb_channel WHERE device_id = '34020000001320000111';"), "0\n");
    FakeGateway::Got got;
    ASSERT_TRUE(gw->WaitFor(before + 1, got));
    EXPECT_EQ(got.id, "34020000001320000111");
    EXPECT_EQ(got.body, json::parse(R"({"method":"del_device","param":{"access_protocol":"T28181","device_id":"34020000001320000111"}})"));
    reg->notices->Drain();
    // A notice that is not sent can be checked only after the drain. The count then shows that
    // neither 112 nor "missing" caused one.
    EXPECT_EQ(gw->Count(), before + 1);
    EXPECT_EQ(Call("POST", "/v1/paas/fleetreg/device/delete", R"({"devices":[]})").body,
              json::parse(R"({"code":1000,"msg":"Success","data":null})"));
}

TEST_F(FleetregApi, ConcurrentAddsOfOneIdStoreOneRow)
{
    // Eight adds of one id start together. One must win and seven must hear "exists"; anything
    // else, such as a database error from the clash, lands in other and fails the test.
    std::atomic<int> ok{0}, exists{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            int c = Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000113",
                              AddBody("pw", json::array({{{"channel_index", 1}, {"channel_id", "A"}}}))));
            (c == 1000 ? ok : c == 1001 ? exists : other)++;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(exists.load(), 7);
    EXPECT_EQ(other.load(), 0);
    // Every thread sent the same channel, so more than one row would mean that a losing add stored
    // a part of its data.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_gb_channel WHERE device_id = '34020000001320000113';"), "1\n");
}

TEST_F(FleetregApi, NoLivingGatewayMeansUnavailable)
{
    const uint64_t n = reg->monitor->Cycles();
    // The gateway's record in Redis is what keeps it alive for the registry, so deleting the
    // record and refreshing is enough to make it vanish.
    ASSERT_TRUE(redis->command({"DEL", "PAAS:GBSIGNAL:T28181:10.0.0.1:5060"}).ok);
    reg->monitor->RefreshOnce();
    ASSERT_GT(reg->monitor->Cycles(), n);
    const std::string before = TableDump();
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000114", AddBody("pw"))), 1011);
    EXPECT_EQ(TableDump(), before);
    // Put back with the same load as in the suite's setup, because other tests need this gateway.
    PutGateway("PAAS:GBSIGNAL:T28181:10.0.0.1:5060", 5);
    reg->monitor->RefreshOnce();
    // The same id as in the refused add: passing now shows that the refusal left nothing behind
    // under it.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000114", AddBody("pw"))), 1000);
}

TEST_F(FleetregApi, LowerPlatforms)
{
    // A complete record, so that the read-back further down can check each member.
    const std::string add = json{{"sip_auth_password", "plat-pw"}, {"platform_ip", "192.0.2.5"}, {"platform_port", 5060},
                                 {"enable_auth", true}, {"platform_type", "t"}, {"stream_transport_mode", "UDP"},
                                 {"platform_owner_ip", "192.0.2.6"}}
                                .dump();
    Reply r = Call("POST", "/v1/paas/fleetreg/cascaded_platform/add/34020000002000000119", add);
    ASSERT_EQ(Code(r), 1000) << r.body;
    EXPECT_EQ(r.body["data"]["sip_server_lan_ip"], "10.0.0.1");
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/cascaded_platform/add/34020000002000000119", add)), 1001);
    // The id is in use by the platform, so a device cannot take it. The reverse, a platform asking
    // for a device's id, follows below.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000002000000119", AddBody("pw"))), 1001);
    // Outside the ids other kinds share, an add still looks in its own table.
    reg->options.Ability.GbCascadedPlatform = false;
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/cascaded_platform/add/34020000002000000119", add)), 1001);
    reg->options.Ability.GbCascadedPlatform = true;
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000115", AddBody("pw"))), 1000);
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/cascaded_platform/add/34020000001320000115", add)), 1001);
    // With auth on, a password is required. "lp-2" is not the reason for the refusal, as "lp-open"
    // further down is accepted without being 20 digits either.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/cascaded_platform/add/lp-2", R"({"enable_auth":true})")), 1005);
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/cascaded_platform/add/lp-2", R"({"platform_port":"x"})")), 1005);

    // Checks a digest as a lower platform sends it: SHA-256, and the platform protocol in place of
    // T28181.
    const auto auth = [&](const std::string &id, const std::string &response) {
        return Code(Call("POST", "/v1/paas/fleetreg/auth/" + id, AuthBody("SHA-256", response, "GBCascadePlatform")));
    };
    EXPECT_EQ(auth("34020000002000000119", Digest("SHA-256", "plat-pw", "n0nce")), 1000);
    EXPECT_EQ(auth("34020000002000000119", Digest("SHA-256", "other", "n0nce")), 1009);
    EXPECT_EQ(auth("lp-none", "x"), 1002);
    // Without auth: an empty password is stored (encrypted) and any answer passes.
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/cascaded_platform/add/lp-open", R"({"platform_ip":"192.0.2.9"})")),
              1000);
    // An empty column would print as a bare newline. The key id is there, so even the empty
    // password went through sealing.
    EXPECT_NE(Sql("SELECT master_key_id FROM fleetreg_cascaded_platform WHERE device_id = 'lp-open';"), "\n");
    EXPECT_EQ(auth("lp-open", "whatever"), 1000);

    // Updates: the same password alone changes nothing and tells nobody.
    const std::string before = Sql("SELECT * FROM fleetreg_cascaded_platform ORDER BY device_id;");
    reg->notices->Drain();  // notices of earlier tests are in
    const size_t sent = gw->Count();
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/cascaded_platform/update/34020000002000000119", R"({"sip_auth_password":"plat-pw"})")),
              1000);
    // The mode is refused here in lower case, while the device update accepts it. enable_auth came
    // in the same body and must not be stored alone, which the dump below proves.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/cascaded_platform/update/34020000002000000119",
                        R"({"stream_transport_mode":"tcp_active","enable_auth":false})")),
              1005);
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/cascaded_platform/update/lp-none", R"({"enable_auth":false})")),
              1002);
    EXPECT_EQ(Sql("SELECT * FROM fleetreg_cascaded_platform ORDER BY device_id;"), before);
    reg->notices->Drain();
    // None of the three updates may tell the gateway: the first changed nothing, the other two
    // were refused.
    EXPECT_EQ(gw->Count(), sent);
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/cascaded_platform/update/34020000002000000119", R"({"enable_auth":false})")), 1000);
    FakeGateway::Got got;
    ASSERT_TRUE(gw->WaitFor(sent + 1, got));
    // The notice names the platform and says whether the password changed; enable_auth itself is
    // not in it.
    EXPECT_EQ(got.body, json::parse(R"({"method":"update_platform","param":{"platform_id":"34020000002000000119",
        "access_protocol":"GBCascadePlatform","password_changed":false}})"));
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/cascaded_platform/update/34020000002000000119", R"({"sip_auth_password":"pw2"})")),
              1000);
    ASSERT_TRUE(gw->WaitFor(sent + 2, got));
    EXPECT_EQ(got.body["param"]["password_changed"], true);

    // An unknown id is left out of the list and causes no error, so the answer has one entry for
    // the two ids asked.
    Reply list = Call("POST", "/v1/paas/fleetreg/cascaded_platform/get_platform_info", R"({"platforms":["nope","34020000002000000119"]})");
    ASSERT_EQ(Code(list), 1000);
    EXPECT_EQ(list.body["data"], json::parse(R"({"platforms":[{"platform_id":"34020000002000000119","sip_server_id":"34020000002000000001",
        "sip_server_domain":"3402000000","sip_server_ip":"203.0.113.7","sip_server_port":5060,"platform_ip":"192.0.2.5",
        "platform_port":5060,"sip_server_lan_ip":"10.0.0.1","enable_auth":false,"platform_type":"t",
        "stream_transport_mode":"UDP","platform_owner_ip":"192.0.2.6"}]})"));

    // The resource re-read waits for federator's answer.
    const std::string res = R"({"task_id":"t1","access_protocol":"GBCascadePlatform"})";
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/platform/update_resource/34020000002000000119", res)), 1000);
    // Makes the fake gateway refuse. 1153 means the gateway answered with an error of its own, and
    // 1151 below that the platform is unknown here.
    gw->answer = 1006;
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/platform/update_resource/34020000002000000119", res)), 1153);
    gw->answer = 0;
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/platform/update_resource/lp-none", res)), 1151);
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/platform/update_resource/34020000002000000119", R"({"access_protocol":"T28181"})")),
              1010);

    // Delete: both rows go; only the platform with a federator record is told.
    ASSERT_TRUE(redis->command({"HSET", "QORV:34020000002000000119_34020000002000000119", "das_ip", "127.0.0.1", "das_port", std::to_string(gw->port())}).ok);
    reg->notices->Drain();
    // The record written above is keyed by the platform's id twice, joined by "_". "lp-open" has
    // no such record.
    const size_t sentBefore = gw->Count();
    Reply del = Call("POST", "/v1/paas/fleetreg/device/delete",
                     R"({"devices":["34020000002000000119","lp-open"],"access_protocol":"GBCascadePlatform"})");
    ASSERT_EQ(Code(del), 1000);
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_cascaded_platform WHERE device_id IN ('34020000002000000119','lp-open');"), "0\n");
    ASSERT_TRUE(gw->WaitFor(sentBefore + 1, got));
    EXPECT_EQ(got.body, json::parse(R"({"method":"del_platform","param":{"platform_id":"34020000002000000119",
        "access_protocol":"GBCascadePlatform"}})"));
    reg->notices->Drain();
    // Both rows were deleted, but one notice went out, for the platform with the record.
    EXPECT_EQ(gw->Count(), sentBefore + 1);
}

TEST_F(FleetregApi, AccessControllers)
{
    const std::string path = "/v1/paas/fleetreg/accessctrl";
    // Later checks compare the whole table and the whole list, so rows from other tests would
    // spoil them.
    Sql("DELETE FROM fleetreg_access_controller;");  // rows other tests left
    const std::string add = R"({"access_protocol":"AccessCtrl","device_id":"ac-1","username":"admin",
        "password":"door-pw","device_ip":"192.0.2.20","device_port":4370})";
    // Succeeds although no gateway serves this kind. A GB28181 device would be refused with 1011
    // in the same position.
    ASSERT_EQ(Code(Call("POST", path, add)), 1000);
    // No "AccessCtrl" gateway lives here: stored for the migration.
    EXPECT_EQ(Sql("SELECT extgate_ip, extgate_port, extgate_key, migrate_status, master_key_id FROM "
                  "fleetreg_access_controller WHERE device_id = 'ac-1';"),
              "\t0\t\tneed_migrate\tmk-1\n");
    // The pattern looks inside the stored text too, so a password kept in clear with something
    // around it would also be found.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_access_controller WHERE password LIKE '%door-pw%';"), "0\n");
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000116", AddBody("pw"))), 1000);
    const std::string before = Sql("SELECT * FROM fleetreg_access_controller ORDER BY device_id;");
    // Run in order against the one row "ac-1". In "update nothing" port 0 counts as not given and
    // the protocol is not stored, so the call succeeds and the table must stay as it was.
    struct Case {
        const char *name, *method;
        std::string body;
        int status, code;
    } cases[] = {
        {"add twice", "POST", add, 200, 1001},
        {"add over a GB28181 device", "POST", R"({"device_id":"34020000001320000116"})", 200, 1001},
        {"add without id", "POST", R"({"username":"x"})", 200, 1005},
        {"add bad body", "POST", "{", 422, 1005},
        {"add port as text", "POST", R"({"device_id":"ac-9","device_port":"80"})", 422, 1005},
        {"update unknown", "PUT", R"({"device_id":"ac-9","username":"x"})", 200, 1002},
        {"update nothing", "PUT", R"({"device_id":"ac-1","access_protocol":"Other","device_port":0})", 200, 1000},
        {"update bad body", "PUT", "[]", 422, 1005},
        {"delete nothing", "DELETE", R"({"devices":[]})", 200, 1000},
        {"delete bad body", "DELETE", R"({"devices":"ac-1"})", 422, 1005},
        {"search without instance", "GET", "", 200, 1007},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The search case is the one with a path of its own; the others differ by method on the
        // same path.
        Reply r = Call(c.method, std::string(c.name) == "search without instance" ? path + "/search" : path, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(Code(r), c.code) << r.body;
    }
    EXPECT_EQ(Sql("SELECT * FROM fleetreg_access_controller ORDER BY device_id;"), before);
    // The server knows the path but not this method, so it answers before any handler runs.
    EXPECT_EQ(Call("PATCH", path, "{}").status, 405);

    // A new password replaces all five sealed columns, none of them in clear.
    const std::string sealed = "SELECT password, auth_password_iv, auth_password_work_key, auth_password_work_key_iv, "
                               "master_key_id FROM fleetreg_access_controller WHERE device_id = 'ac-1';";
    const std::string sealedBefore = Sql(sealed);
    ASSERT_EQ(Code(Call("PUT", path, R"({"device_id":"ac-1","password":"door-pw2"})")), 1000);
    const std::string sealedAfter = Sql(sealed);
    // Compares the five columns as one text. The checks below add that the password is not in
    // clear and that none of the other four columns is empty.
    EXPECT_NE(sealedAfter, sealedBefore);
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_access_controller WHERE password LIKE '%door-pw%';"), "0\n");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_access_controller WHERE auth_password_iv = '' OR "
                  "auth_password_work_key = '' OR auth_password_work_key_iv = '' OR master_key_id = '';"),
              "0\n");
    ASSERT_EQ(Code(Call("PUT", path, R"({"device_id":"ac-1","device_ip":"192.0.2.21"})")), 1000);
    // Lists no password, and shows that changing the address left the port and the user as they
    // were.
    Reply list = Call("GET", path, "");
    ASSERT_EQ(Code(list), 1000);
    EXPECT_EQ(list.body["data"], json::parse(R"({"devices":[{"access_protocol":"AccessCtrl","device_id":"ac-1",
        "username":"admin","device_ip":"192.0.2.21","device_port":4370}]})"));
    // A read that fails is a failure, not an empty list.
    Sql("RENAME TABLE fleetreg_access_controller TO fleetreg_access_controller_away;");
    // The table is renamed back before the answer is checked, so it is in place again whatever the
    // check finds.
    Reply failed = Call("GET", path, "");
    Sql("RENAME TABLE fleetreg_access_controller_away TO fleetreg_access_controller;");
    EXPECT_EQ(failed.body, json::parse(R"({"code":1004,"msg":"Operate database failed"})"));

    {
        std::lock_guard<std::mutex> g(deletedMu);
        // Cleared because the hook has collected ids from every earlier delete of the suite.
        deleted.clear();
    }
    ASSERT_EQ(Code(Call("DELETE", path, R"({"access_protocol":"AccessCtrl","devices":["ac-1","never"]})")), 1000);
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_access_controller;"), "0\n");
    std::lock_guard<std::mutex> g(deletedMu);
    // The hook gets the ids as they were sent, "never" included, and not just those that had a
    // row.
    EXPECT_EQ(deleted, (std::vector<std::string>{"ac-1", "never"}));
}

// With gateways of their own kinds living, an access controller is assigned
// to the least-loaded one and told of it, the LAN search reaches it, and a
// grid device is placed on a grid gateway, never on a GB28181 one.
TEST_F(FleetregApi, AccessControllersAndGridDevicesGoToTheirGateways)
{
    // Like PutGateway's value but with another address and SIP id, so an answer shows which
    // gateway was chosen. The protocol member holds a meaningless "x", as the kind is told by the
    // key.
    auto record = [](const std::string &sipId, int load) {
        return json{{"addr", "203.0.113.40"},        {"inner_online_ip", "10.0.4.1"},
                    {"online_port", "7100"},         {"idc_id", ""},
                    {"accesss_protocol", "x"},       {"local_http_ip", "127.0.0.1"},
                    {"local_http_port", std::to_string(gw->port())},
                    {"sip_server_id", sipId},        {"sip_server_domain", "4401000000"},
                    {"payload_device", std::to_string(load)}, {"update_time", "2024-05-31 10:00:00"}}
            .dump();
    };
    // Two gateways for access controllers with loads 9 and 2, and one for grid devices. The second
    // is the one to expect for the controller.
    const std::vector<std::string> keys = {"PAAS:GBSIGNAL:ACCESSCTRL:10.0.4.1:9100", "PAAS:GBSIGNAL:ACCESSCTRL:10.0.4.2:9100",
                                           "PAAS:GBSIGNAL:GDW517GRID:10.0.4.3:5060"};
    ASSERT_TRUE(redis->set(keys[0], record("", 9)));
    ASSERT_TRUE(redis->set(keys[1], record("", 2)));
    ASSERT_TRUE(redis->set(keys[2], record("44010000002000000517", 0)));
    reg->monitor->RefreshOnce();
    Sql("DELETE FROM fleetreg_access_controller WHERE device_id = 'ac-live';");

    reg->notices->Drain();
    const size_t sent = gw->Count();
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/accessctrl", R"({"access_protocol":"AccessCtrl","device_id":"ac-live",
        "username":"admin","password":"door-pw","device_ip":"192.0.2.44","device_port":4370})")),
              1000);
    // The row carries the full Redis key of the less loaded gateway and is marked as needing no
    // migration, unlike a controller added while no gateway lived.
    EXPECT_EQ(Sql("SELECT extgate_ip, extgate_port, extgate_key, migrate_status FROM fleetreg_access_controller "
                  "WHERE device_id = 'ac-live';"),
              "203.0.113.40\t7100\t" + keys[1] + "\tnot_need_migrate\n");
    FakeGateway::Got got;
    ASSERT_TRUE(gw->WaitFor(sent + 1, got));
    EXPECT_EQ(got.id, "ac-live");
    EXPECT_EQ(got.body["method"], "add_device");
    // The row keeps the password sealed; the gateway gets it readable, as it has to log in to the
    // controller with it.
    EXPECT_EQ(got.body["param"]["password"], "door-pw");
    EXPECT_EQ(got.body["param"]["access_protocol"], "AccessCtrl");

    Reply search = Call("GET", "/v1/paas/fleetreg/accessctrl/search", "");
    EXPECT_EQ(Code(search), 1000) << search.body;
    // The search sends to the gateway within the route, and it arrives as the second request after
    // the mark.
    ASSERT_TRUE(gw->WaitFor(sent + 2, got));
    EXPECT_EQ(got.body["method"], "search_accessctrls");

    // "grid-live" is accepted, so the rule of 20 digits does not hold for this protocol.
    Reply grid = Call("POST", "/v1/paas/fleetreg/device/add/grid-live",
                      R"({"sip_auth_password":"grid-pw","access_protocol":"GDW517Grid"})");
    ASSERT_EQ(Code(grid), 1000) << grid.body;
    // This SIP id exists in the grid gateway's record alone; the T28181 gateway would have given
    // another id and port.
    EXPECT_EQ(grid.body["data"]["sip_server_id"], "44010000002000000517");
    EXPECT_EQ(grid.body["data"]["sip_server_port"], 7100);

    // Cleanup for the tests that expect no such gateway.
    Call("DELETE", "/v1/paas/fleetreg/accessctrl", R"({"access_protocol":"AccessCtrl","devices":["ac-live"]})");
    Call("POST", "/v1/paas/fleetreg/device/delete", R"({"devices":["grid-live"],"access_protocol":"GDW517Grid"})");
    for (const auto &k : keys) ASSERT_TRUE(redis->command({"DEL", k}).ok);
    reg->monitor->RefreshOnce();
    // The deletes above may have queued notices. They are sent now, so that they do not count in a
    // later test.
    reg->notices->Drain();
}

// The client nonce an answer carries reaches the check: MD5-sess with a
// cnonce and no qop, and qop "auth" with its count, are taken with the
// right password.  Wrong digests, which anyone can send as fast as he
// likes, leave a bounded summary in the log, not a line each.
TEST_F(FleetregApi, ClientNonceCountsAndWrongDigestsAreLoggedBounded)
{
    const std::string id = "34020000001320000131";
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/" + id, AddBody("sess-pw"))), 1000);
    using namespace fleetreg::digest;
    const std::string uri = "sip:34020000002000000001@3402000000", nonce = "n0nce", cnonce = "0a4f113b";
    // Builds a request whose response really is computed from cnonce, qop and nc. If the registry
    // dropped one of them on the way, it would get another digest and refuse the right password.
    auto body = [&](const std::string &alg, const std::string &qop, const std::string &nc, const std::string &pw) {
        std::string ha1 = HA1(alg, "dev", "3402000000", pw, nonce, cnonce);
        std::string ha2 = HA2(alg, qop, "REGISTER", uri, "");
        json j = json::parse(AuthBody(alg, GetResponse(alg, qop, nonce, nc, cnonce, ha1, ha2)));
        // Sent in each request; qop and nc are added just where the answer used them, as in the
        // MD5-sess case without qop.
        j["cnonce"] = cnonce;
        if (!qop.empty()) {
            j["qop"] = qop;
            j["nc"] = nc;
        }
        return j.dump();
    };
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/" + id, body("MD5-sess", "", "", "sess-pw"))), 1000);
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/" + id, body("MD5", "auth", "00000001", "sess-pw"))), 1000);
    // The counterpart: the longer calculation must still refuse a wrong password.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/" + id, body("MD5-sess", "", "", "other-pw"))), 1009);

    std::atomic<int> lines{0};
    // Counts the lines for a mismatch, the summaries of those held back, and the grid device's own
    // line. It captures lines by reference and so has to be removed before lines goes out of
    // scope.
    int observer = svc::log::AddObserver([&](int, const std::string &m) {
        if (m.find("password mismatch") != std::string::npos || m.find("refused digests held back") != std::string::npos ||
            m.find("[grid]OnlineAuth") != std::string::npos)
            ++lines;
    });
    // Odd rounds ask as T28181 and even ones as a grid device. A grid check passes through the
    // GB28181 check and then has its own line, so without a limit 30 rounds would give one line
    // and 30 would give two: 90 in all.
    for (int i = 0; i < 60; ++i) {
        const char *proto = i % 2 ? "T28181" : "GDW517Grid";
        EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/" + id,
                            AuthBody("MD5", Digest("MD5", "guess-" + std::to_string(i), "n0nce"), proto))),
                  1009);
    }
    svc::log::RemoveObserver(observer);
    // 10 lines per 10 s and a count; a line per guess would be 90.
    EXPECT_GE(lines.load(), 1);
    EXPECT_LT(lines.load(), 40);
    // Sixty wrong digests do not lock the device out.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/" + id, AuthBody("MD5", Digest("MD5", "sess-pw", "n0nce")))),
              1000);
}

// A check the registry refuses or cannot take (wrong password, unknown
// device or platform, unknown access protocol, a body that is not JSON)
// is logged by the id and the outcome: no line, at any level, holds the
// digest's response or the request body that carries it.
TEST_F(FleetregApi, RefusedChecksLeaveNoDigestInTheLog)
{
    const std::string id = "34020000001320000132";
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/" + id, AddBody("right-pw"))), 1000);
    const int level = svc::log::GetLevel();
    // The lowest level, so that debug lines are looked at as well. The old level is put back
    // below.
    svc::log::SetLevel(0);
    std::mutex mu;
    std::vector<std::string> seen;
    int observer = svc::log::AddObserver([&](int, const std::string &m) {
        // The API runs in this process and logs from its server threads, while this test appends
        // and reads the same vector.
        std::lock_guard lk(mu);
        seen.push_back(m);
    });
    // One response text is used in all the cases, so a single search covers every line.
    const std::string response = Digest("MD5", "wrong-pw", "n0nce");
    struct Case {
        std::string path, body;
        int code;
    } cases[] = {
        {"/v1/paas/fleetreg/auth/" + id, AuthBody("MD5", response), 1009},
        {"/v1/paas/fleetreg/auth/34020000001320000199", AuthBody("MD5", response), 1002},
        {"/v1/paas/fleetreg/auth/34020000002000000199", AuthBody("MD5", response, "GBCascadePlatform"), 1002},
        {"/v1/paas/fleetreg/auth/" + id, AuthBody("MD5", response, "Elsewhere"), 1010},
        {"/v1/paas/fleetreg/auth/" + id, AuthBody("MD5", response) + "}", 1005},
    };
    // The last case adds a stray brace to an otherwise good body. It cannot be parsed, which is
    // where a log line might be tempted to show the raw text.
    for (const Case &c : cases) EXPECT_EQ(Code(Call("POST", c.path, c.body)), c.code) << c.body;
    svc::log::RemoveObserver(observer);
    svc::log::SetLevel(level);
    std::lock_guard lk(mu);
    for (const std::string &line : seen) {
        // Two checks: the digest itself, and the member's name, which would betray a logged body
        // even if the digest had been cut off.
        EXPECT_EQ(line.find(response), std::string::npos) << line;
        EXPECT_EQ(line.find("\"response\""), std::string::npos) << line;
    }
}

// Ids nobody added, at the digest routes: a gateway asks for every
// REGISTER any device or platform sends, so the "not exist" lines come as
// fast as a stranger sends.  A flood leaves a line or two per statement, the
// later one with the count of those left out: the lines and their counts
// hold every request of the flood.
TEST_F(FleetregApi, UnknownIdsAtTheDigestRoutesAreLoggedBounded)
{
    const std::string digest = Digest("MD5", "any", "n0nce");
    struct Kind {
        const char *route;
        std::string body;
    };
    // Four requests make up a round. The first two both run through the GB28181 lookup, so that
    // statement is reached twice a round and the others once.
    const Kind kinds[] = {
        {"/v1/paas/fleetreg/auth/", AuthBody("MD5", digest, "T28181")},
        {"/v1/paas/fleetreg/auth/", AuthBody("MD5", digest, "GDW517Grid")},
        {"/v1/paas/fleetreg/auth/", AuthBody("MD5", digest, "GBCascadePlatform")},
        {"/v1/paas/fleetreg/third_device/auth/", R"({"access_protocol":"Onvif"})"},
    };
    // The statements, and how many requests of the flood reach each: a grid
    // device is looked up as a GB28181 device and then has a line of its own.
    struct Statement {
        const char *text;
        int per_round;
    };
    const Statement statements[] = {
        {"[gb]OnlineAuth dev:", 2}, {"[grid]OnlineAuth dev:", 1}, {"[gbdown]OnlineAuth platform:", 1},
        {"[third]OnlineAuth dev:", 1}};
    std::mutex mu;
    std::vector<std::string> seen;
    // Keeps the "not exist" lines alone. Lines are added from the server's threads, hence the
    // lock.
    int observer = svc::log::AddObserver([&](int, const std::string &m) {
        if (m.find("not exist") == std::string::npos) return;
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(m);
    });
    // Reads seen without locking; each caller below already holds mu, and locking again here would
    // hang.
    auto of = [&](const Statement &st) {
        std::vector<std::string> out;
        for (const std::string &l : seen)
            if (l.find(st.text) != std::string::npos) out.push_back(l);
        return out;
    };
    int rounds = 0;
    auto round = [&] {
        // 13 fixed digits and a 7-digit number give the 20 digits of a GB28181 id. The first round
        // asks for 34020000001321000000 and each round takes the next, so no id comes twice.
        const std::string id = "3402000000132" + std::to_string(1000000 + rounds++);
        for (const Kind &k : kinds) EXPECT_EQ(Code(Call("POST", k.route + id, k.body)), 1002) << k.body;
    };
    constexpr int kFlood = 600;
    const auto start = std::chrono::steady_clock::now();
    // 600 rounds of 4 requests each, which is 2400 requests.
    for (int i = 0; i < kFlood; ++i) round();
    // One more round at a time until every statement has written a line
    // with the count after the flood (the limit's interval after its
    // previous line): every request of the flood is in the lines then.
    std::map<const char *, size_t> mark;
    {
        std::lock_guard<std::mutex> g(mu);
        // The number of lines each statement had when the flood ended. A count found past this
        // mark was written after the flood. The map compares pointers, which works because each
        // key comes from the same array.
        for (const Statement &st : statements) mark[st.text] = of(st).size();
    }
    auto summarised = [&] {
        std::lock_guard<std::mutex> g(mu);
        // True once each statement has a line past its mark that tells how many were left out.
        for (const Statement &st : statements)
            if (!qorv::test::any_left_out(of(st), mark[st.text])) return false;
        return true;
    };
    // At most 300 extra rounds with 100 ms between them, so about 30 seconds and the time of the
    // requests. The rounds are needed because a count is written with a later line, not by itself.
    for (int i = 0; i < 300 && !summarised(); ++i) {
        round();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // From here on no line is added, and the observer's references to mu and seen are no longer
    // used.
    svc::log::RemoveObserver(observer);
    // The limit allows lines per stretch of time, so the bound grows with how long the test took;
    // a slow machine does not fail it.
    const size_t bound = qorv::test::limited_lines_bound(std::chrono::steady_clock::now() - start);
    std::lock_guard<std::mutex> g(mu);
    for (const Statement &st : statements) {
        SCOPED_TRACE(st.text);
        const std::vector<std::string> lines = of(st);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(qorv::test::any_left_out(lines, mark[st.text])) << lines.back();
        // A line per request would be 600 and more.
        EXPECT_LE(lines.size(), bound) << lines.back();
        // Every request of the flood is in a line or its count (earlier
        // cases of this program may have left some out too).
        EXPECT_GE(qorv::test::occurrences(lines), uint64_t(kFlood * st.per_round)) << lines.back();
    }
}


TEST_F(FleetregApi, GridDevicesShareTheGB28181Rows)
{
    // Added without naming a protocol, as a GB28181 device, and then checked and deleted under the
    // grid protocol: both look at the same row.
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/34020000001320000120", AddBody("grid-pw"))), 1000);
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/34020000001320000120",
                        AuthBody("MD5", Digest("MD5", "grid-pw", "n0nce"), "GDW517Grid"))),
              1000);
    // A device that may pass as a grid device still needs the right digest.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/auth/34020000001320000120", AuthBody("MD5", "bad", "GDW517Grid"))), 1009);
    // No grid gateway lives here: no add finds one.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/grid-2",
                        R"({"sip_auth_password":"x","access_protocol":"GDW517Grid"})")),
              1011);
    Reply del = Call("POST", "/v1/paas/fleetreg/device/delete", R"({"devices":["34020000001320000120"],"access_protocol":"GDW517Grid"})");
    ASSERT_EQ(Code(del), 1000);
    EXPECT_EQ(del.body["data"]["devices"][0]["result"], 1);
}

TEST_F(FleetregApi, ForeignDevices)
{
    // The stored key differs from the Redis key of the same instance: the protocol is spelled as
    // the API spells it, without the colon before it, and the local HTTP port is appended. The
    // list call below has to bridge the two forms.
    const std::string onvifKey = "PAAS:GBSIGNALOnvif:10.0.0.3:" + std::to_string(gw->port());
    const std::string add = R"({"username":"admin","password":"cam-pw","device_ip":"192.0.2.30","device_port":80,
        "access_protocol":"Onvif","idc_id":"IDC-1","stream_transport_mode":"TCP"})";
    reg->notices->Drain();  // notices of earlier tests are in
    const size_t sent = gw->Count();
    Reply r = Call("POST", "/v1/paas/fleetreg/third_device/add/fd-1", add);
    ASSERT_EQ(Code(r), 1000) << r.body;
    // The caller gets the instance's public address and port at once, unlike for a vendor
    // platform, where these members come back empty.
    EXPECT_EQ(r.body["data"], json::parse(R"({"online_ip":"203.0.113.7","online_port":5060,"server_id":""})"));
    EXPECT_EQ(Sql("SELECT extgate_key, idc_id, migrate_status FROM fleetreg_third_device WHERE device_id = 'fd-1';"),
              onvifKey + "\tIDC-1\tnot_need_migrate\n");
    FakeGateway::Got got;
    ASSERT_TRUE(gw->WaitFor(sent + 1, got));
    EXPECT_EQ(got.body["method"], "add_device");
    // The instance needs the password to log in to the device, so it goes out readable in the
    // notice.
    EXPECT_EQ(got.body["param"]["password"], "cam-pw");

    // One dump covers all the cases below, none of which may change a row.
    const std::string before = Sql("SELECT * FROM fleetreg_third_device ORDER BY device_id;");
    // The searches show how ranges are judged: an end below the start gives 1051, a start without
    // an end 1005. The IDC case shows that an IDC without an instance is refused with 1011, not
    // served from another IDC.
    struct Case {
        const char *name, *path;
        std::string body;
        int code;
    } cases[] = {
        {"twice", "/v1/paas/fleetreg/third_device/add/fd-1", add, 1001},
        {"unknown code", "/v1/paas/fleetreg/third_device/add/fd-2", R"({"username":"a","access_protocol":"T28181"})",
         1010},
        {"no user name", "/v1/paas/fleetreg/third_device/add/fd-2",
         R"({"access_protocol":"Onvif","device_ip":"1.2.3.4","device_port":80})", 1005},
        {"no address", "/v1/paas/fleetreg/third_device/add/fd-2", R"({"username":"a","access_protocol":"Onvif"})",
         1005},
        {"no instance in the IDC", "/v1/paas/fleetreg/third_device/add/fd-2",
         R"({"username":"a","access_protocol":"Onvif","device_ip":"1.2.3.4","device_port":80,"idc_id":"IDC-9"})",
         1011},
        {"auth of unknown", "/v1/paas/fleetreg/third_device/auth/fd-9", "{}", 1002},
        {"info of unknown", "/v1/paas/fleetreg/third_device/get_device_info/fd-9", "{}", 1002},
        {"update of unknown", "/v1/paas/fleetreg/third_device/update/fd-9", R"({"username":"b"})", 1002},
        {"search bad range", "/v1/paas/fleetreg/third_device/search_third_device",
         R"({"access_protocol":"Onvif","start_ip":"10.0.0.9","end_ip":"10.0.0.1"})", 1051},
        {"search half range", "/v1/paas/fleetreg/third_device/search_third_device",
         R"({"access_protocol":"Onvif","start_ip":"10.0.0.9"})", 1005},
        {"search no instance", "/v1/paas/fleetreg/third_device/search_third_device",
         R"({"access_protocol":"HikIPDirect"})", 1011},
        {"list of unknown code", "/v1/paas/fleetreg/third_device/get_device_list", R"({"access_protocol":"X"})", 1010},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Code(Call("POST", c.path, c.body)), c.code);
    }
    reg->options.Ability.ThirdDevice = false;  // its own table is looked in all the same
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/add/fd-1", add)), 1001);
    reg->options.Ability.ThirdDevice = true;
    EXPECT_EQ(Sql("SELECT * FROM fleetreg_third_device ORDER BY device_id;"), before);

    Reply auth = Call("POST", "/v1/paas/fleetreg/third_device/auth/fd-1", R"({"access_protocol":"Onvif"})");
    // This route exists to hand the login to the instance, so it opens the sealed password and
    // returns it.
    EXPECT_EQ(auth.body["data"], json::parse(R"({"username":"admin","password":"cam-pw"})"));
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/update/fd-1", R"({"device_port":8080})")), 1000);
    // A new password is sealed into its columns and opens again; the old one is put back.
    for (const char *pw : {"cam-pw2", "cam-pw"}) {
        // Two changes in a row show that the sealed columns are replaced together each time. The
        // second puts the first password back, which the list check below expects.
        SCOPED_TRACE(pw);
        ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/update/fd-1", json{{"password", pw}}.dump())), 1000);
        EXPECT_EQ(Call("POST", "/v1/paas/fleetreg/third_device/auth/fd-1", R"({"access_protocol":"Onvif"})")
                      .body["data"]["password"],
                  pw);
    }
    Reply info = Call("POST", "/v1/paas/fleetreg/third_device/get_device_info/fd-1", "{}");
    EXPECT_EQ(info.body["data"]["device_port"], 8080);
    // Given at the add and not in the update of the port, so it must still be there.
    EXPECT_EQ(info.body["data"]["stream_transport_mode"], "TCP");

    // The instance's list: by its own key (prefix of the stored name) or IDC.
    Reply list = Call("POST", "/v1/paas/fleetreg/third_device/get_device_list",
                      R"({"access_protocol":"Onvif","extgate_key":"PAAS:GBSIGNAL:ONVIF:10.0.0.3","idc_id":"none"})");
    // The IDC "none" matches no row, so the device can be listed through its key alone, although
    // the key in the request has the Redis form and not the stored one.
    ASSERT_EQ(Code(list), 1000);
    ASSERT_TRUE(list.body["data"]["device_list"].is_array());
    EXPECT_EQ(list.body["data"]["device_list"][0]["password"], "cam-pw");
    // A LIKE pattern from the caller matches nothing.
    Reply none = Call("POST", "/v1/paas/fleetreg/third_device/get_device_list",
                      R"({"access_protocol":"Onvif","extgate_key":"%","extgate_key_wan":"PAAS:GBSIGNAL:ONVIF:%","idc_id":"none"})");
    // Neither the bare "%" nor a key that ends in one may act as a wildcard. If it did, the answer
    // would list the device with its password.
    EXPECT_TRUE(none.body["data"]["device_list"].is_null()) << none.body;

    Reply search = Call("POST", "/v1/paas/fleetreg/third_device/search_third_device", R"({"access_protocol":"Onvif"})");
    EXPECT_EQ(Code(search), 1000);

    // OrliskV2 is stored as LumavueV2 (no instance lives for it here: 1011).
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/add/fd-l",
                        R"({"username":"a","access_protocol":"OrliskV2","device_ip":"1.2.3.4","device_port":80})")),
              1011);

    {
        std::lock_guard<std::mutex> g(deletedMu);
        deleted.clear();
    }
    Reply del = Call("POST", "/v1/paas/fleetreg/device/delete", R"({"devices":["fd-1","fd-none"],"access_protocol":"Onvif"})");
    ASSERT_EQ(Code(del), 1000);
    // "fd-none" has no row, so it is reported as failed while "fd-1" before it is deleted.
    EXPECT_EQ(del.body["data"]["devices"][1]["msg"], "Fail");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_third_device WHERE device_id = 'fd-1';"), "0\n");
    std::lock_guard<std::mutex> g(deletedMu);
    // The hook hears of both ids, whether they had a row or not.
    EXPECT_EQ(deleted, (std::vector<std::string>{"fd-1", "fd-none"}));
}

TEST_F(FleetregApi, VendorPlatforms)
{
    // For this kind the stored key is the Redis key unchanged, so the list call below can compare
    // it as it is.
    const std::string key = "PAAS:FEDERATOR:QUANLONVXPRO:10.0.0.11:5062";
    const std::string add = R"({"username":"api","password":"nvx-pw","device_ip":"192.0.2.40","device_port":443,
        "software_version":"3.1","access_protocol":"QuanLoNvxPro"})";
    // Leaves out the address and the port, both of which a vendor platform needs.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/add/vp-1",
                        R"({"username":"api","access_protocol":"QuanLoNvxPro"})")),
              1005);
    reg->notices->Drain();  // notices of earlier tests are in
    // The waits below count from here. Each notice or resource request adds one, so a new call in
    // this test moves the numbers after it.
    const size_t sent = gw->Count();
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/add/vp-1", add)), 1000);
    FakeGateway::Got got;
    ASSERT_TRUE(gw->WaitFor(sent + 1, got));
    EXPECT_EQ(got.body["method"], "add_platform");
    EXPECT_EQ(got.body["param"]["version"], "3.1");
    // The refused add sends nothing, which is why the next notice is still number sent + 2.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/add/vp-1", add)), 1001);
    reg->options.Ability.ThirdPlatform = false;  // its own table is looked in all the same
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/add/vp-1", add)), 1001);
    reg->options.Ability.ThirdPlatform = true;
    // An unknown vendor platform gives 1151, where an unknown device of another maker gives 1002.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/get_device_info/vp-9",
                        R"({"access_protocol":"QuanLoNvxPro"})")),
              1151);
    Reply info = Call("POST", "/v1/paas/fleetreg/third_device/get_device_info/vp-1", R"({"access_protocol":"QuanLoNvxPro"})");
    EXPECT_EQ(info.body["data"]["device_port"], 443);

    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/update/vp-1",
                        R"({"access_protocol":"QuanLoNvxPro","software_version":"3.2"})")),
              1000);
    ASSERT_TRUE(gw->WaitFor(sent + 2, got));
    // Holds the members the update gave and no nulls for the rest. password_changed is there in
    // any case, false here since no password came.
    EXPECT_EQ(got.body, json::parse(R"({"method":"update_platform","param":{"platform_id":"vp-1",
        "access_protocol":"QuanLoNvxPro","version":"3.2","password_changed":false}})"));

    Reply list = Call("POST", "/v1/paas/fleetreg/third_device/get_device_list",
                      json{{"access_protocol", "QuanLoNvxPro"}, {"extgate_key", key}, {"idc_id", "none"}}.dump());
    // Found by its key, as no row has the IDC "none".
    ASSERT_EQ(list.body["data"]["device_list"].size(), 1u);
    EXPECT_EQ(list.body["data"]["device_list"][0]["password"], "nvx-pw");
    EXPECT_EQ(list.body["data"]["device_list"][0]["software_version"], "3.2");
    // A new password is sealed into its columns and opens again.
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/update/vp-1",
                        R"({"access_protocol":"QuanLoNvxPro","password":"nvx-pw2"})")),
              1000);
    ASSERT_TRUE(gw->WaitFor(sent + 3, got));
    EXPECT_EQ(got.body["param"]["password"], "nvx-pw2");
    EXPECT_EQ(got.body["param"]["password_changed"], true);
    list = Call("POST", "/v1/paas/fleetreg/third_device/get_device_list",
                json{{"access_protocol", "QuanLoNvxPro"}, {"extgate_key", key}, {"idc_id", "none"}}.dump());
    ASSERT_EQ(list.body["data"]["device_list"].size(), 1u);
    EXPECT_EQ(list.body["data"]["device_list"][0]["password"], "nvx-pw2");
    // The pattern fits both the first password and the new one, as the second starts with the
    // first.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_third_platform WHERE password LIKE '%nvx-pw%';"), "0\n");

    const std::string res = R"({"task_id":"t9","access_protocol":"QuanLoNvxPro"})";
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/platform/update_resource/vp-1", res)), 1000);
    // Any code but 0 counts as a refusal by the federator and is answered with 1153. It is set
    // back right after, because the answer applies to all later requests.
    gw->answer = 1;
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/platform/update_resource/vp-1", res)), 1153);
    gw->answer = 0;

    Reply del = Call("POST", "/v1/paas/fleetreg/device/delete", R"({"devices":["vp-1"],"access_protocol":"QuanLoNvxPro"})");
    ASSERT_EQ(Code(del), 1000);
    // Number 6 from the mark: the add, two updates and two resource requests took 1 to 5. The
    // delete sends one notice, to the assigned instance.
    ASSERT_TRUE(gw->WaitFor(sent + 6, got));
    EXPECT_EQ(got.body["method"], "del_platform");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM fleetreg_third_platform;"), "0\n");
}

// The table has to be kept in step with the routes the API registers, and the count in the name
// with it. The earlier token test tries more kinds of bad token, but on 7 routes.
TEST_F(FleetregApi, AllTwentySixRoutesRefuseAMissingToken)
{
    const std::pair<const char *, const char *> routes[] = {
        {"POST", "/v1/paas/fleetreg/auth/x"},
        {"POST", "/v1/paas/fleetreg/device/add/x"},
        {"POST", "/v1/paas/fleetreg/device/delete"},
        {"POST", "/v1/paas/fleetreg/device/update/x"},
        {"POST", "/v1/paas/fleetreg/device/get_device_info/x"},
        {"POST", "/v1/paas/fleetreg/channel/update/x"},
        {"POST", "/v1/paas/fleetreg/channel/add/x"},
        {"POST", "/v1/paas/fleetreg/third_device/add/x"},
        {"POST", "/v1/paas/fleetreg/third_device/auth/x"},
        {"POST", "/v1/paas/fleetreg/third_device/get_device_info/x"},
        {"POST", "/v1/paas/fleetreg/third_device/update/x"},
        {"POST", "/v1/paas/fleetreg/third_device/get_device_list"},
        {"POST", "/v1/paas/fleetreg/third_device/search_third_device"},
        {"POST", "/v1/paas/fleetreg/third_device/reassign"},
        {"POST", "/v1/paas/fleetreg/platform/update_resource/x"},
        {"POST", "/v1/paas/fleetreg/nvxlite/update/x"},
        {"POST", "/v1/paas/fleetreg/cascaded_platform/add/x"},
        {"POST", "/v1/paas/fleetreg/cascaded_platform/update/x"},
        {"POST", "/v1/paas/fleetreg/cascaded_platform/get_platform_info"},
        {"POST", "/v1/paas/fleetreg/superior_cascaded/get_platform_info"},
        {"POST", "/v1/paas/fleetreg/superior_cascaded/update/x"},
        {"POST", "/v1/paas/fleetreg/accessctrl"},
        {"PUT", "/v1/paas/fleetreg/accessctrl"},
        {"DELETE", "/v1/paas/fleetreg/accessctrl"},
        {"GET", "/v1/paas/fleetreg/accessctrl"},
        {"GET", "/v1/paas/fleetreg/accessctrl/search"},
    };
    for (const auto &[method, path] : routes) {
        // The empty last argument leaves the header out altogether.
        Reply r = Call(method, path, "{}", "");
        EXPECT_EQ(r.body, json::parse(R"({"code":1006,"msg":"Token overdue"})")) << method << " " << path;
        // With a token every route answers an envelope of its own.
        Reply ok = Call(method, path, "{}");
        // What the code is does not matter here, as "{}" is not a complete request for many
        // routes. An envelope shows that the path and the method reached a handler.
        EXPECT_TRUE(ok.body.is_object() && ok.body.contains("code")) << method << " " << path << " " << ok.body;
    }
    // A trailing slash makes another path, which no route serves.
    EXPECT_EQ(Call("POST", "/v1/paas/fleetreg/device/delete/", "{}").status, 404);
}

TEST_F(FleetregApi, ReassignAndLocalIdentity)
{
    // A second ONVIF instance, in IDC-2, gives the device somewhere to move to. Without the
    // refresh the registry would not know of it for up to an hour.
    PutGateway("PAAS:GBSIGNAL:ONVIF:10.0.0.12", 3, "IDC-2");
    reg->monitor->RefreshOnce();
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/add/ra-1",
                        R"({"username":"u","password":"ra-pw","device_ip":"192.0.2.50","device_port":80,
                            "access_protocol":"Onvif","idc_id":"IDC-1"})")),
              1000);
    reg->notices->Drain();
    reg->notices->Drain();  // notices of earlier tests are in
    // Counted after the add's own notice is in, so that the move's notice is the next one.
    const size_t sent = gw->Count();
    // The list is judged as a whole: in the third body the first device could be moved, but the
    // bad protocol of the second refuses both.
    const struct {
        const char *body;
        int code;
    } refusals[] = {
        {R"({"devices":[{"device_id":"ra-1","access_protocol":"Onvif"}]})", 1005},
        {R"({"devices":[{"device_id":"ra-1","access_protocol":"T28181","new_idc_id":"IDC-2"}]})", 1010},
        {R"({"devices":[{"device_id":"ra-1","access_protocol":"Onvif","new_idc_id":"IDC-2"},
                        {"device_id":"ra-2","access_protocol":"Bad","new_idc_id":"IDC-2"}]})", 1010},
        {R"({"devices":{}})", 1005},
    };
    for (const auto &c : refusals) EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/reassign", c.body)), c.code) << c.body;
    reg->notices->Drain();
    // No notice went out, so the good device of that mixed list was not moved either.
    EXPECT_EQ(gw->Count(), sent);
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/third_device/reassign",
                        R"({"devices":[{"device_id":"ra-1","access_protocol":"Onvif","new_idc_id":"IDC-2"}]})")),
              1000);
    // Drained before the row is read, so that any work the move has queued is finished.
    reg->notices->Drain();
    // Both the IDC and the key now name the new instance; with the old key, later notices would go
    // to the wrong one.
    EXPECT_EQ(Sql("SELECT idc_id, extgate_key FROM fleetreg_third_device WHERE device_id = 'ra-1';"),
              "IDC-2\tPAAS:GBSIGNALOnvif:10.0.0.12:" + std::to_string(gw->port()) + "\n");
    FakeGateway::Got got;
    ASSERT_TRUE(gw->WaitFor(sent + 1, got));
    EXPECT_EQ(got.body["method"], "add_device");
    // The request named no password. The registry opened the stored one, as the new instance has
    // never seen this login.
    EXPECT_EQ(got.body["param"]["password"], "ra-pw");

    // The identity lower platforms see, and its rename.
    Reply local = Call("POST", "/v1/paas/fleetreg/superior_cascaded/get_platform_info", "");
    EXPECT_EQ(local.body["data"], json::parse(R"({"platforms":[{"platform_ip":"203.0.113.7","platform_lan_ip":"10.0.0.1",
        "platform_port":5060,"platform_id":"34020000002000000001","platform_domain":"3402000000"}]})"));
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/cascaded_platform/add/lp-ren", R"({"platform_ip":"192.0.2.9"})")),
              1000);
    // The id in the path has to be the identity in use now; any other is unknown.
    EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/superior_cascaded/update/nobody", R"({"platform_id":"new"})")), 1151);
    // A rename the gateway does not take leaves the identity and the rows as
    // they were.
    const std::string rowsBefore = Sql("SELECT device_id, sip_server_id, sip_server_domain FROM fleetreg_cascaded_platform "
                                       "ORDER BY device_id;");
    // Two ways the gateway can fail: it answers with an error code (1153), or its reply cannot be
    // read (1152).
    const struct {
        const char *name;
        int answer;
        bool garbled;
        int code;
    } refused[] = {
        {"gateway refuses", 1006, false, 1153},
        {"gateway answers no reply", 0, true, 1152},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        gw->answer = c.answer;
        gw->garbled = c.garbled;
        EXPECT_EQ(Code(Call("POST", "/v1/paas/fleetreg/superior_cascaded/update/34020000002000000001",
                            R"({"platform_id":"34020000002000000098","platform_domain":"4401000000"})")),
                  c.code);
        // Set back before the checks, since both switches stay on for every later request.
        gw->answer = 0;
        gw->garbled = false;
        EXPECT_EQ(Sql("SELECT device_id, sip_server_id, sip_server_domain FROM fleetreg_cascaded_platform ORDER BY "
                      "device_id;"),
                  rowsBefore);
        // The refused request asked for a new id and a new domain. The rows were checked above;
        // this looks at the identity the registry serves, which must not have moved ahead of the
        // gateway.
        Reply now = Call("POST", "/v1/paas/fleetreg/superior_cascaded/get_platform_info", "");
        EXPECT_EQ(now.body["data"]["platforms"][0]["platform_id"], "34020000002000000001");
        EXPECT_EQ(now.body["data"]["platforms"][0]["platform_domain"], "3402000000");
    }
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/superior_cascaded/update/34020000002000000001",
                        R"({"platform_id":"34020000002000000099"})")),
              1000);
    // Gave an id but no domain, so the domain stays. The rows of the lower platforms follow the
    // rename, as they hold the identity too.
    EXPECT_EQ(Sql("SELECT sip_server_id, sip_server_domain FROM fleetreg_cascaded_platform WHERE device_id = 'lp-ren';"),
              "34020000002000000099\t3402000000\n");
    local = Call("POST", "/v1/paas/fleetreg/superior_cascaded/get_platform_info", "");
    EXPECT_EQ(local.body["data"]["platforms"][0]["platform_id"], "34020000002000000099");
    // The rename lives in the monitor's copy and in the rows, while the record in Redis still has
    // the old id. This pass reads it again, so later tests see the identity they expect.
    reg->monitor->RefreshOnce();  // the gateway's own record again
}

// A minimal SIP registrar for sipp: it challenges the first REGISTER and
// hands the digest of the second to the registry's auth route, answering
// 200 when the registry accepts and 403 otherwise.
class DigestRegistrar {
public:
    // check gets the parameters of the Authorization header and returns the registry's code. It
    // runs on the registrar's thread, so what it captures must outlive this object.
    explicit DigestRegistrar(std::function<int(const std::map<std::string, std::string> &)> check)
        : m_check(std::move(check))
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, so the system picks a free one; getsockname reads
        // back which.
        bind(m_fd, (sockaddr *)&a, sizeof a);
        socklen_t n = sizeof a;
        getsockname(m_fd, (sockaddr *)&a, &n);
        m_port = ntohs(a.sin_port);
        // A receive gives up after 100000 microseconds, a tenth of a second. Without it the loop
        // would wait for a packet for ever and the destructor's join would not return.
        timeval tv{0, 100000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_thread = std::thread([this] { loop(); });
    }
    // The thread is joined before the socket is closed, so it never reads from a descriptor that
    // is gone.
    ~DigestRegistrar()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    int port() const { return m_port; }

private:
    // Returns the first header of that name, or an empty text if there is none. The name is
    // searched with the line break before it, so a match inside another header's value does not
    // count; upper and lower case matter.
    static std::string header(const std::string &msg, const std::string &name)
    {
        size_t p = msg.find("\r\n" + name + ":");
        if (p == std::string::npos) return "";
        // Skips the two characters of the line break, the name and the colon: for "Via" that is 3
        // + 3 = 6.
        p += name.size() + 3;
        size_t e = msg.find("\r\n", p);
        std::string v = msg.substr(p, e - p);
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        return v;
    }
    // Splits a header such as: Digest username="dev", algorithm=MD5 into {username: dev,
    // algorithm: MD5}. It starts at the first space, which skips the scheme's name.
    static std::map<std::string, std::string> params(const std::string &auth)
    {
        std::map<std::string, std::string> out;
        size_t i = auth.find(' ');
        while (i != std::string::npos && i < auth.size()) {
            while (i < auth.size() && (auth[i] == ' ' || auth[i] == ',')) ++i;
            size_t eq = auth.find('=', i);
            if (eq == std::string::npos) break;
            std::string k = auth.substr(i, eq - i), v;
            size_t j = eq + 1;
            // A quoted value ends at its closing quote, not at a comma, because it may hold commas
            // or "=" of its own.
            if (j < auth.size() && auth[j] == '"') {
                size_t q = auth.find('"', j + 1);
                v = auth.substr(j + 1, q - j - 1);
                i = q + 1;
            } else {
                size_t c = auth.find(',', j);
                v = auth.substr(j, c == std::string::npos ? std::string::npos : c - j);
                // At the last value there is no comma, so i becomes npos and ends the loop.
                i = c;
            }
            out[k] = v;
        }
        return out;
    }
    void loop()
    {
        char buf[8192];
        while (!m_stop) {
            sockaddr_in from{};
            socklen_t n = sizeof from;
            ssize_t got = recvfrom(m_fd, buf, sizeof buf, 0, (sockaddr *)&from, &n);
            // Mostly the receive timeout: go round again and look at m_stop.
            if (got <= 0) continue;
            std::string msg(buf, (size_t)got);
            if (msg.rfind("REGISTER ", 0) != 0) continue;
            std::string auth = header(msg, "Authorization");
            std::string status = "401 Unauthorized";
            // The nonce is the same for each challenge. That is enough here, since sipp takes it
            // from the 401 and the registry takes it from the request.
            std::string extra = "WWW-Authenticate: Digest realm=\"3402000000\", nonce=\"f00dcafe1234\", algorithm=MD5\r\n";
            if (!auth.empty()) {
                // 1000 is the code for an accepted digest; every other code, including -1 for no
                // envelope, refuses the registration.
                status = m_check(params(auth)) == 1000 ? "200 OK" : "403 Forbidden";
                extra.clear();
            }
            // Via, From, Call-ID and CSeq go back unchanged, because sipp matches a reply to its
            // request by them. The To header gets a tag, which the answering side has to add.
            std::string reply = "SIP/2.0 " + status + "\r\nVia: " + header(msg, "Via") + "\r\nFrom: " +
                                header(msg, "From") + "\r\nTo: " + header(msg, "To") + ";tag=reg1\r\nCall-ID: " +
                                header(msg, "Call-ID") + "\r\nCSeq: " + header(msg, "CSeq") + "\r\n" + extra +
                                "Content-Length: 0\r\n\r\n";
            // from and n are those the receive filled in, so the reply goes to the port sipp sent
            // from.
            sendto(m_fd, reply.data(), reply.size(), 0, (sockaddr *)&from, n);
        }
    }
    std::function<int(const std::map<std::string, std::string> &)> m_check;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(FleetregApi, SippRegistrationIsAuthorisedByTheRegistry)
{
    const std::string id = "34020000001320000001";
    ASSERT_EQ(Code(Call("POST", "/v1/paas/fleetreg/device/add/" + id, AddBody("12345678"))), 1000);
    // Written on the registrar's thread and read here. It is declared before the registrar, so it
    // still exists when the registrar's destructor joins that thread.
    std::atomic<int> lastCode{0};
    DigestRegistrar registrar([&](const std::map<std::string, std::string> &p) {
        // A parameter sipp did not send becomes an empty text, and the registry then judges it as
        // it would from a real gateway.
        auto get = [&](const char *k) { auto it = p.find(k); return it == p.end() ? std::string() : it->second; };
        json body{{"algorithm", get("algorithm")}, {"user_name", get("username")}, {"realm", get("realm")},
                  {"uri", get("uri")},             {"nonce", get("nonce")},       {"response", get("response")},
                  {"access_protocol", "T28181"}};
        // The device is looked up by the user name in the digest; the scenario sets it to the
        // device's id.
        lastCode = Code(Call("POST", "/v1/paas/fleetreg/auth/" + get("username"), body.dump()));
        return lastCode.load();
    });
    qorv::test::TempDir dir("fleetreg-sipp");
    // Writes a sipp scenario: REGISTER, wait for the 401, REGISTER again with the digest, wait for
    // the 200. A 403 is not what the last step waits for, so sipp ends with a failure, which is
    // how a wrong password shows.
    auto scenario = [&](const std::string &password) {
        // The text both requests share. The words in square brackets are sipp's own and are filled
        // in when it runs.
        std::string reg = "REGISTER sip:3402000000@[remote_ip]:[remote_port] SIP/2.0\n"
                          "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                          "From: <sip:" + id + "@3402000000>;tag=[call_number]\n"
                          "To: <sip:" + id + "@3402000000>\n"
                          "Call-ID: [call_id]\n"
                          "CSeq: [cseq] REGISTER\n"
                          "Contact: <sip:" + id + "@[local_ip]:[local_port]>\n"
                          "Max-Forwards: 70\nExpires: 3600\n";
        std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"register\">\n"
                          "<send retrans=\"500\"><![CDATA[\n" + reg + "Content-Length: 0\n\n]]></send>\n"
                          "<recv response=\"401\" auth=\"true\"/>\n"
                          "<send retrans=\"500\"><![CDATA[\n" + reg +
                          "[authentication username=" + id + " password=" + password + "]\n"
                          "Content-Length: 0\n\n]]></send>\n"
                          "<recv response=\"200\"/>\n</scenario>\n";
        // The password is part of the name, so the two runs do not overwrite each other's file.
        std::string path = dir.file("reg-" + password + ".xml");
        EXPECT_TRUE(qorv::test::write_file(path, xml));
        return path;
    };
    // Each pair is a password and the expected end of sipp: 0 for success, 1 for any failure.
    for (const auto &[password, want] : {std::pair<std::string, int>{"12345678", 0}, {"wrong-pw", 1}}) {
        SCOPED_TRACE(password);
        qorv::test::ChildOptions o;
        o.search_path = true;
        o.cwd = dir.path();
        const std::string path = scenario(password);
        int rc = -1;
        std::string out;
        // A sipp that cannot take its ports (parallel tests hold them) ends
        // before its answer reaches the registry: it is run again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // 0 is no code of the registry, so it marks a run whose digest never reached the auth
            // route. Such a run is tried again, up to three times in all.
            lastCode = 0;
            qorv::test::ChildProcess sipp({"sipp", "127.0.0.1:" + std::to_string(registrar.port()), "-sf", path, "-m",
                                           "1", "-i", "127.0.0.1", "-p", std::to_string(qorv::test::free_tcp_port()),
                                           "-cp", std::to_string(qorv::test::free_tcp_port()), "-timeout", "30",
                                           "-nostdin"},
                                          o);
            // 60 seconds, twice the timeout sipp is given, so that sipp ends by itself first and
            // its output explains why.
            rc = sipp.wait_exit(60000);
            out = sipp.out();
            if (lastCode.load() != 0) break;
        }
        // sipp has several exit codes for failures, so anything but 0 is folded into 1.
        EXPECT_EQ(rc == 0 ? 0 : 1, want) << out;
        // Looked at as well as the exit code: sipp would also fail if the registrar were
        // unreachable, and 1009 shows that the registry itself refused the digest.
        EXPECT_EQ(lastCode.load(), want == 0 ? 1000 : 1009);
    }
}

}  // namespace
