// The alarm service against a real MariaDB and a real RabbitMQ: settings
// routes, the alarm report in centre and local mode (published messages read
// back from the broker), the calls to the picture service (a fake of that
// outside service) and the recording service's replies that a real node
// never gives (a fake too; the real node is in alertdesk_archivist_test),
// the bearer checks and hostile bodies.
#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>

#include "alertdesk/config/config.h"
#include "alertdesk/mq/alarm_publisher.h"
#include "alertdesk/service/api.h"
#include "alertdesk/service/caches.h"
#include "alertdesk/service/metrics.h"
#include "alertdesk/service/store.h"
#include "fake_peers.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
namespace svcs = alertdesk::service;
namespace cfgns = alertdesk::config;

const std::string kIface = "interface-key-for-alertdesk-tests-0123";
const std::string kCloud = "cloud-storage-key-for-alertdesk-tests";
// These paths both set the fake's replies and look up the requests it saw, so they must match what
// the service calls.
const char *kAksk = "/v1/paas/archivist/recordings/get_temporary_aksk";
const char *kPic = "/v1/paas/orvane/get_pic_upload_url";

// The defaults give a valid token. Another key gives a wrong signature, and a negative lifetime
// gives a token that has already run out.
std::string bearer(const std::string &key = kIface, int64_t lifetime = 60)
{
    json c;
    c["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + lifetime);
    c["qorvIat"] = svc::utils::FormatRFC3339Local(time(nullptr));
    c["qorvIss"] = "gbsignal";
    std::string t;
    EXPECT_TRUE(svc::utils::JwtCreateToken(key, c, t).ok());
    return t;
}

// The servers, the API and the reader are built once for the suite, and only the fake peers are
// reset before each test. Rows and queued messages outlive a test, so tests use their own device
// ids or clear a table first, and they read what they published.
class AlertdeskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Sets the issuer that the service puts into its own tokens.
        // StartReportGetsPictureMaterialAndIsPublished checks for it at the picture service.
        svc::http_client::SetIssuer("alertdesk");
        db_server = new qorv::test::MariaDbServer("alertdesk_test", "alertdesk");
        ASSERT_EQ(db_server->start(), 0);
        mq_server = new qorv::test::RabbitMqServer();
        ASSERT_EQ(mq_server->start(), 0);
        peers = new alertdesk_test::FakePeers();
        cfgns::ServiceConfig &c = cfgns::GetConfig();
        c.Reset();
        c.ConfigurationCenter = "apollo";
        // The third slot holds an older key that is still accepted from callers, which the first
        // test relies on.
        c.JWTKeyInterface.SetAll(kIface, kIface, "old-interface-key-xyz");
        c.JWTKeyInterface.Expire = 60;
        c.JWTKeyCloudstorage.SetAll(kCloud, kCloud, kCloud);
        // Both outside services are played by one fake at one address, which tells them apart by
        // path.
        c.ArchivistInner = peers->addr();
        c.OrvaneInner = peers->addr();
        c.ArchivistAddr = "archivist.example:8080";
        c.AlarmExpiredHours = 2;
        ASSERT_TRUE(svc::database::OpenMysql(db_server->user(), db_server->password(), db_server->host(),
                                             db_server->port(), db_server->database(), 10, db)
                        .ok());
        store = new svcs::Store(db);
        ASSERT_TRUE(store->CreateTables().ok());
        publisher = new alertdesk::mq::AlarmPublisher();
        ASSERT_TRUE(publisher->Start(mq_server->amqp_uri()).ok());
        reader = new qorv::test::AmqpTestClient();
        ASSERT_TRUE(reader->open(*mq_server));
        // The exchange is declared before the queue that binds to it, and both before the API
        // starts, so the first report already has a queue to land in.
        ASSERT_TRUE(reader->exchange("device.alarm.exchange", "topic"));
        ASSERT_TRUE(reader->queue("alertdesk_test_q", "device.alarm.exchange", "device.alarm.device"));
        // This instance runs in centre mode without caches. The tests of local mode build an Api
        // of their own on the same store.
        api = new svcs::Api(store, publisher, nullptr, false);
        ASSERT_TRUE(api->Start("127.0.0.1", 0).ok());
    }
    static void TearDownTestSuite()
    {
        // The API goes first because it uses the store and the publisher. The pool is released
        // after the store and before its database server stops.
        delete api;
        delete reader;
        publisher->Stop();
        delete publisher;
        delete store;
        db.reset();
        delete peers;
        delete mq_server;
        delete db_server;
    }
    void SetUp() override
    {
        // Forgets the requests seen so far but keeps the replies, so both are set again below in
        // case a test replaced one.
        peers->clear();
        // The values differ from field to field, so a check on one of them also shows which field
        // it was copied from.
        peers->reply(kPic, 200,
                     R"({"code":1000,"msg":"ok","data":{"pic_upload_url":"http://pic/up","pic_download_url":"http://pic/down",)"
                     R"("encrypt_iv":"iv1","working_key":"wk","encrypted_working_key":"ewk",)"
                     R"("encrypt_key_ciphertext_metakey":"mk1","encrypt_iv_metakey":"mk2"}})");
        peers->reply(kAksk, 200,
                     R"({"code":1000,"msg":"ok","data":{"security_token":"st","ak":"AK","sk":"SK","file_path":"recording/D",)"
                     R"("endpoint":"ep","bucket_name":"bk","vosq_provider":"vosq","expire_time":1234,)"
                     R"("encrypt":{"iv":"0123456789abcdef","key":"k32","encrypted_key":"ek",)"
                     R"("metadata_key_name_encrypted_key":"x-vosq-meta-encryptedworkingkey","metadata_key_name_iv":"x-vosq-meta-iv"}}})");
    }

    // The default token is made anew on each call, so it cannot run out during a long suite. An
    // empty token sends no Authorization header at all.
    static httplib::Result post(const std::string &path, const std::string &body, const std::string &token = bearer(),
                                const char *method = "POST")
    {
        httplib::Client cli("127.0.0.1", api->Port());
        httplib::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        if (std::string(method) == "GET") {
            // A GET with a body is built by hand as a raw request.
            httplib::Request req;
            req.method = "GET";
            req.path = path;
            req.headers = h;
            req.body = body;
            return cli.send(req);
        }
        return cli.Post(path, h, body, "application/json");
    }
    static json call(const std::string &path, const json &body)
    {
        auto r = post(path, body.dump());
        EXPECT_TRUE(r);
        if (!r) return json();
        // The service reports its own failures in the body's code and still answers HTTP 200.
        // Requests that get a 422 must go through post() instead.
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json;charset=UTF-8");
        return json::parse(r->body, nullptr, false);
    }
    // The device name holds characters that some JSON writers escape. It is compared again in the
    // published message. The uuid is derived from the device id, so "D" reports "uuid-D".
    static json alarm(const std::string &dev, const std::string &status, json extra = json::object())
    {
        json p = {{"device_id", dev},          {"device_name", "cam & <gate>"}, {"channel_type", "ipc"},
                  {"channel_id", 1},           {"channel_name", "front"},        {"alarm_type", "motion"},
                  {"alarm_status", status},    {"alarm_time", "2024-05-31 10:00:00"},
                  {"alarm_uuid", "uuid-" + dev}, {"user_param", "up"},           {"classification", "cls"},
                  {"file_path", "p/a.jpg"},    {"item_identifier", "item"},      {"extends", "ext"}};
        for (auto &[k, v] : extra.items()) p[k] = v;
        return {{"method", "ALARM_REPORT"}, {"param", p}};
    }
    // Switches the device on, then sets storage for channel 1, the channel alarm() uses. The order
    // matters because a device without a switch gets no upload material. Pictures are kept 7 days
    // and recordings 30, so a mix-up of the two would show.
    static void enable(const std::string &dev, bool pic, bool rec)
    {
        ASSERT_EQ(call("/v1/paas/alertdesk/alarm/enable", {{"device_id", dev}, {"enable", true}})["code"], 1000);
        json s = {{"channels", {{{"device_id", dev}, {"channel_id", 1}}}},
                  {"enable_pic", pic},
                  {"pic_storage_days", 7},
                  {"enable_record", rec},
                  {"record_storage_days", 30}};
        ASSERT_EQ(call("/v1/paas/alertdesk/alarm/set_cloudstorage", s)["code"], 1000);
    }
    // The next published alarm, or null after `ms`.
    static json published(int ms = 5000)
    {
        auto g = reader->get("alertdesk_test_q", std::chrono::milliseconds(ms));
        if (!g) return json();
        // Delivery mode 2 marks a message as persistent in AMQP, so each alarm read here is also
        // checked for that.
        EXPECT_EQ(g->delivery_mode, 2);
        EXPECT_EQ(g->content_type, "application/json");
        return json::parse(g->body, nullptr, false);
    }
    // Nothing was published: a marker alarm sent afterwards is the next one.
    static void expectNothingPublished()
    {
        // When the check fails, the stray alarm has been read and the marker is still queued, so
        // later checks in the run may fail as well. Look at the first failure.
        alertdesk::mq::mqDeviceAlarmMessageData marker;
        marker.alarm_uuid = "marker";
        ASSERT_TRUE(publisher->SendDeviceAlarm(marker).ok());
        json m = published();
        ASSERT_TRUE(m.is_object());
        EXPECT_EQ(m["data"]["alarm_uuid"], "marker");
    }

    // Static because SetUpTestSuite runs before any test object exists. Plain pointers let
    // TearDownTestSuite choose the order of destruction.
    static qorv::test::MariaDbServer *db_server;
    static qorv::test::RabbitMqServer *mq_server;
    static alertdesk_test::FakePeers *peers;
    static std::shared_ptr<svc::database::MysqlDB> db;
    static svcs::Store *store;
    static alertdesk::mq::AlarmPublisher *publisher;
    static qorv::test::AmqpTestClient *reader;
    static svcs::Api *api;
};

qorv::test::MariaDbServer *AlertdeskTest::db_server = nullptr;
qorv::test::RabbitMqServer *AlertdeskTest::mq_server = nullptr;
alertdesk_test::FakePeers *AlertdeskTest::peers = nullptr;
std::shared_ptr<svc::database::MysqlDB> AlertdeskTest::db;
svcs::Store *AlertdeskTest::store = nullptr;
alertdesk::mq::AlarmPublisher *AlertdeskTest::publisher = nullptr;
qorv::test::AmqpTestClient *AlertdeskTest::reader = nullptr;
svcs::Api *AlertdeskTest::api = nullptr;

TEST_F(AlertdeskTest, CallersWithoutAValidTokenGetTokenOverdue)
{
    json expired = json::object();
    // The cases are no header at all, a key the service does not know, and a good key with a token
    // that ran out five seconds ago. The caller gets the same answer for each and cannot tell them
    // apart.
    for (const std::string &token : {std::string(), bearer("another-key"), bearer(kIface, -5)}) {
        auto r = post("/v1/paas/alertdesk/alarm/interval/query", R"({"page_index":0,"page_size":1})", token);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        json j = json::parse(r->body);
        EXPECT_EQ(j["code"], 21016);
        EXPECT_EQ(j["msg"], "token overdue");
        EXPECT_TRUE(j["data"].is_null());
    }
    // The old key still opens the door.
    auto r = post("/v1/paas/alertdesk/alarm/interval/query", R"({"page_index":0,"page_size":1})",
                  bearer("old-interface-key-xyz"));
    EXPECT_EQ(json::parse(r->body)["code"], 1000);
}

TEST_F(AlertdeskTest, HostileBodiesGet422AndNothingChanges)
{
    // Pictures are on for channel 1. Two of the bodies below try to change this device, so the
    // query at the end would show it if one had been applied in part.
    enable("HOSTILE1", true, false);
    json big = json::array();
    // Each of the 1001 entries is well formed, so only the length of the list is wrong. Channel 1
    // is among them, the one read back at the end.
    for (int i = 0; i < 1001; ++i) big.push_back({{"device_id", "HOSTILE1"}, {"channel_id", i}});
    // The bodies cover JSON that breaks off, wrong types, an array in place of an object, a list
    // that is too long, and numbers outside the range of int64: 9223372036854775808 is 2^63, one
    // more than the largest value. The last body starts with bytes that are not valid UTF-8.
    struct Case {
        const char *path;
        std::string body;
    } cases[] = {
        {"/v1/paas/alertdesk/alarm/report", "{\"method\":\"ALARM_REPORT\",\"param\":{\"device_id\":"},
        {"/v1/paas/alertdesk/alarm/report", R"({"method":"ALARM_REPORT","param":{"channel_id":"1"}})"},
        {"/v1/paas/alertdesk/alarm/report", R"({"method":"ALARM_REPORT","param":[1]})"},
        {"/v1/paas/alertdesk/alarm/report", "[]"},
        {"/v1/paas/alertdesk/alarm/enable", R"({"device_id":"HOSTILE1","enable":"no"})"},
        {"/v1/paas/alertdesk/alarm/set_cloudstorage", json{{"channels", big}, {"enable_pic", false}}.dump()},
        {"/v1/paas/alertdesk/alarm/interval/delete", R"({"id":["1 or 1=1"]})"},
        // Ids past 64 bits are no ids (2^64-1 would otherwise wrap to -1).
        {"/v1/paas/alertdesk/alarm/interval/delete", R"({"id":[18446744073709551615]})"},
        {"/v1/paas/alertdesk/alarm/interval/delete", R"({"id":[1e54]})"},
        {"/v1/paas/alertdesk/alarm/interval/delete", R"({"id":[9223372036854775808]})"},
        {"/v1/paas/alertdesk/alarm/interval/add", R"({"event_type":"t","alarm_interval":1e54})"},
        {"/v1/paas/alertdesk/alarm/interval/query", R"({"page_index":1e400})"},
        {"/v1/paas/alertdesk/alarm/get_cloudstorage", std::string("\xff\xfe{", 3)},
    };
    for (const auto &c : cases) {
        auto r = post(c.path, c.body);
        ASSERT_TRUE(r) << c.path;
        // Uses post() because call() expects a 200. The body is cut to 60 characters to keep the
        // message for the long list readable.
        EXPECT_EQ(r->status, 422) << c.path << " " << c.body.substr(0, 60);
        EXPECT_TRUE(r->body.empty());
    }
    json q = call("/v1/paas/alertdesk/alarm/get_cloudstorage", {{"device_id", "HOSTILE1"}, {"channel_id", 1}});
    EXPECT_EQ(q["data"]["enable_pic"], true);
}

TEST_F(AlertdeskTest, SwitchingADeviceOffForgetsItsStorageSettings)
{
    enable("SW1", true, true);
    json q = call("/v1/paas/alertdesk/alarm/get_cloudstorage", {{"device_id", "SW1"}, {"channel_id", 1}});
    EXPECT_EQ(q["code"], 1000);
    // Compares the whole object, so a missing or an additional field fails as well.
    EXPECT_EQ(q["data"], json({{"enable_pic", true}, {"pic_storage_days", 7}, {"enable_record", true}, {"record_storage_days", 30}}));
    EXPECT_EQ(call("/v1/paas/alertdesk/alarm/enable", {{"device_id", "SW1"}, {"enable", false}})["code"], 1000);
    q = call("/v1/paas/alertdesk/alarm/get_cloudstorage", {{"device_id", "SW1"}, {"channel_id", 1}});
    EXPECT_EQ(q["code"], 1000);
    // After the switch is turned off the query still succeeds and answers false and 0, the same as
    // for settings that were never made.
    EXPECT_EQ(q["data"], json({{"enable_pic", false}, {"pic_storage_days", 0}, {"enable_record", false}, {"record_storage_days", 0}}));
    EXPECT_FALSE(store->queryAlarmSwitchConfig("SW1"));
    // An empty list writes nothing and succeeds.
    EXPECT_EQ(call("/v1/paas/alertdesk/alarm/set_cloudstorage", {{"channels", json::array()}})["code"], 1000);
    // A GET reaches the same handler (its token check answers).
    auto r = post("/v1/paas/alertdesk/alarm/set_cloudstorage", "", "", "GET");
    // Sent without a token, so the 21016 shows that the GET reached the token check and was not
    // turned away as an unknown route.
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["code"], 21016);
}

TEST_F(AlertdeskTest, IntervalRoutesPageUpsertAndDelete)
{
    // The checks below count all rows of the table, so rows left by other tests must go first.
    ASSERT_EQ(db_server->sql("delete from alertdesk_alarm_interval"), 0);
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(call("/v1/paas/alertdesk/alarm/interval/add", {{"event_type", "t" + std::to_string(i)}, {"alarm_interval", i}})["code"], 1000);
    // Pages count from 0: index 1 with size 10 skips the first ten rows and returns t10 to t19 in
    // the order they were added.
    json page = call("/v1/paas/alertdesk/alarm/interval/query", {{"page_index", 1}, {"page_size", 10}});
    ASSERT_EQ(page["code"], 1000);
    EXPECT_EQ(page["data"]["total_count"], 25);
    ASSERT_EQ(page["data"]["event_source_list"].size(), 10u);
    EXPECT_EQ(page["data"]["event_source_list"][0]["event_type"], "t10");
    EXPECT_EQ(page["data"]["event_source_list"][9]["event_type"], "t19");
    const int64_t id = page["data"]["event_source_list"][0]["id"];
    // Adding an existing type changes its interval and keeps its id.
    EXPECT_EQ(call("/v1/paas/alertdesk/alarm/interval/add", {{"event_type", "t10"}, {"alarm_interval", 99}})["code"], 1000);
    // A page size of 1 makes the index a row number, so index 10 is the row of t10 again. The same
    // id with the new interval 99 shows an update in place, not a second row.
    page = call("/v1/paas/alertdesk/alarm/interval/query", {{"page_index", 10}, {"page_size", 1}});
    EXPECT_EQ(page["data"]["event_source_list"][0], json({{"id", id}, {"event_type", "t10"}, {"alarm_interval", 99}}));
    EXPECT_EQ(call("/v1/paas/alertdesk/alarm/interval/update", {{"id", id}, {"alarm_interval", 5}})["code"], 1000);
    // An empty id list is an error here, unlike the empty channel list of set_cloudstorage, which
    // succeeds.
    EXPECT_EQ(call("/v1/paas/alertdesk/alarm/interval/delete", {{"id", json::array()}})["code"], 1003);
    // The row after t10 is t11, which got the next id when it was added, so two rows go and 23 of
    // 25 remain.
    EXPECT_EQ(call("/v1/paas/alertdesk/alarm/interval/delete", {{"id", {id, id + 1}}})["code"], 1000);
    page = call("/v1/paas/alertdesk/alarm/interval/query", {{"page_index", 0}, {"page_size", 100}});
    EXPECT_EQ(page["data"]["total_count"], 23);
    EXPECT_EQ(call("/v1/paas/alertdesk/alarm/interval/query", {{"page_index", -1}, {"page_size", 10}})["code"], 1004);
}

TEST_F(AlertdeskTest, StartReportGetsPictureMaterialAndIsPublished)
{
    // Recording material comes from a real archivist node in
    // alertdesk_archivist_test; here pictures only.
    enable("DEVSTART", true, false);
    // Both flags are set, but recording is off for this device, so the recording service must not
    // be asked. The check on kAksk below confirms it.
    json r = call("/v1/paas/alertdesk/alarm/report",
                  alarm("DEVSTART", "START", {{"need_encrypt", true}, {"need_vosq_authinfo", true}}));
    ASSERT_EQ(r["errorcode"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["method"], "ALARM_REPORT");
    const json &res = r["result"];
    EXPECT_EQ(res["alarm_uuid"], "uuid-DEVSTART");
    EXPECT_EQ(res["user_param"], "up");
    EXPECT_EQ(res["snap"]["enable"], true);
    EXPECT_EQ(res["snap"]["addr"], "http://pic/up");
    // The fake's working_key reaches the device under this name, and its encrypt_iv_metakey keeps
    // its own.
    EXPECT_EQ(res["snap"]["encrypt_key_plaintext"], "wk");
    EXPECT_EQ(res["snap"]["encrypt_iv_metakey"], "mk2");
    EXPECT_TRUE(peers->seen(kAksk).empty());
    // The picture service saw our token: issuer alertdesk, a lifetime that
    // has not run out.
    {
        auto seen = peers->seen(kPic);
        ASSERT_EQ(seen.size(), 1u);
        ASSERT_EQ(seen[0].authorization.rfind("Bearer ", 0), 0u);
        json c;
        // Skips the seven characters of "Bearer ", then verifies the token with the interface key.
        ASSERT_TRUE(svc::utils::JwtParseHMAC(seen[0].authorization.substr(7), kIface, c).ok());
        EXPECT_EQ(c["qorvIss"], "alertdesk");
        svc::utils::TimePoint exp, iat;
        ASSERT_TRUE(svc::utils::ParseRFC3339(c["qorvExp"], exp));
        ASSERT_TRUE(svc::utils::ParseRFC3339(c["qorvIat"], iat));
        // Expiry minus issue time equals the 60 seconds configured as JWTKeyInterface.Expire,
        // whatever the clock shows.
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(exp - iat).count(), 60);
    }
    // The picture is stored under the alarm's uuid, with the 7 days given in enable().
    EXPECT_EQ(json::parse(peers->seen(kPic)[0].body), json({{"file_name", "uuid-DEVSTART"}, {"storage_days", 7}, {"need_encrypt", true}}));
    json m = published();
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["message_type"], "device_alarm");
    EXPECT_EQ(m["message_source"], "alertdesk");
    // The trailing Z says that the push time is in UTC.
    EXPECT_EQ(m["push_time"].get<std::string>().back(), 'Z');
    EXPECT_EQ(m["data"]["device_name"], "cam & <gate>");
    EXPECT_EQ(m["data"]["file_path"], "p/a.jpg");
    EXPECT_EQ(m["data"]["alarm_status"], "START");
    std::string expire = m["data"]["expire_time_utc"];
    // "YYYY-MM-DD HH:MM:SS" has 19 characters, so the text carries no zone and no fraction.
    ASSERT_EQ(expire.size(), 19u);
    // Starts out zeroed because strptime fills only the fields that its format names.
    struct tm tm = {};
    ASSERT_TRUE(strptime(expire.c_str(), "%Y-%m-%d %H:%M:%S", &tm));
    // timegm reads the fields as UTC. mktime would take them as local time and be off by the
    // zone's offset.
    const int64_t delta = (int64_t)timegm(&tm) - (int64_t)time(nullptr);
    // AlarmExpiredHours is 2, so the expiry lies 7200 seconds ahead. The tolerance covers the time
    // that passed since the report.
    EXPECT_NEAR(delta, 2 * 3600, 5);
}

TEST_F(AlertdeskTest, ReportOutcomesByStatusSwitchAndPeers)
{
    enable("DEVCASE", true, true);
    // STOP: no upload material, published without expiry or path.
    json r = call("/v1/paas/alertdesk/alarm/report", alarm("DEVCASE", "STOP", {{"need_encrypt", true}}));
    EXPECT_EQ(r["errorcode"]["errorcode"], 0);
    EXPECT_EQ(r["result"]["snap"]["enable"], false);
    EXPECT_EQ(r["result"]["record"]["token"], "");
    // With pictures enabled and need_encrypt set, only the STOP status can be the reason that no
    // material was fetched.
    EXPECT_TRUE(peers->seen(kPic).empty());
    json m = published();
    EXPECT_EQ(m["data"]["expire_time_utc"], "");
    // The report did carry "p/a.jpg", so the path was emptied on purpose for this status.
    EXPECT_EQ(m["data"]["file_path"], "");
    // "pulse" in lower case is a pulse, published as sent.
    r = call("/v1/paas/alertdesk/alarm/report", alarm("DEVCASE", "pulse"));
    EXPECT_EQ(r["errorcode"]["errorcode"], 0);
    // The status is matched without regard to case but passed on as the device wrote it.
    EXPECT_EQ(published()["data"]["alarm_status"], "pulse");
    // Recording without either flag: archivist is not asked.
    peers->clear();
    r = call("/v1/paas/alertdesk/alarm/report", alarm("DEVCASE", "START"));
    EXPECT_TRUE(peers->seen(kAksk).empty());
    EXPECT_EQ(r["result"]["record"]["file_path"], "");
    // The service signs the recording token itself, so it is there even though archivist was not
    // asked and the file path is empty.
    EXPECT_NE(r["result"]["record"]["token"], "");
    // Takes the START alarm off the queue, otherwise the next expectNothingPublished would find it
    // in place of the marker.
    published();
    // Another status: code 5, upload data stays, nothing published.
    r = call("/v1/paas/alertdesk/alarm/report", alarm("DEVCASE", "RESET"));
    EXPECT_EQ(r["errorcode"]["errorcode"], 5);
    EXPECT_EQ(r["result"]["snap"]["addr"], "http://pic/up");
    expectNothingPublished();
    // A device without a switch: handled, nothing filled, nothing published.
    r = call("/v1/paas/alertdesk/alarm/report", alarm("NOSWITCH", "START"));
    EXPECT_EQ(r["errorcode"]["errorcode"], 0);
    EXPECT_EQ(r["result"]["snap"]["enable"], false);
    expectNothingPublished();
    // Method and param checks.
    json lower = alarm("DEVCASE", "START");
    // The method is matched without regard to case and echoed in the spelling of the request.
    lower["method"] = "alarm_report";
    r = call("/v1/paas/alertdesk/alarm/report", lower);
    EXPECT_EQ(r["method"], "alarm_report");
    EXPECT_EQ(r["errorcode"]["errorcode"], 0);
    published();
    // A known method without a param gives code 1, and an unknown method gives code 3 even with a
    // param.
    EXPECT_EQ(call("/v1/paas/alertdesk/alarm/report", {{"method", "ALARM_REPORT"}})["errorcode"]["errorcode"], 1);
    EXPECT_EQ(call("/v1/paas/alertdesk/alarm/report", {{"method", "X"}, {"param", json::object()}})["errorcode"]["errorcode"], 3);
}

TEST_F(AlertdeskTest, AFailedPeerCallIsAnsweredAsAFailureAndNotPublished)
{
    enable("DEVFAIL", true, true);
    // A peer can fail by its HTTP status, by a body that is empty or not JSON, or by a code other
    // than 1000 inside a 200 reply. All of these must end in the same error code.
    struct Case {
        const char *path;
        int status;
        std::string body;
    } cases[] = {
        {kPic, 500, "{}"},
        {kPic, 200, ""},
        {kPic, 200, R"({"code":1006,"msg":"server internal error"})"},
        {kAksk, 500, "{}"},
        {kAksk, 200, "not json"},
    };
    for (const auto &c : cases) {
        // Brings back both good replies, so only the peer named in this case fails. Without it the
        // failures of earlier rounds would pile up and hide which one was tested.
        SetUp();
        peers->reply(c.path, c.status, c.body);
        // Without need_vosq_authinfo or need_encrypt the recording service is not asked, and the
        // two kAksk cases would succeed.
        json r = call("/v1/paas/alertdesk/alarm/report", alarm("DEVFAIL", "START", {{"need_vosq_authinfo", true}}));
        EXPECT_EQ(r["errorcode"]["errorcode"], svcs::kCodeUploadMaterial) << c.path << " " << c.status << " " << c.body;
        EXPECT_EQ(r["result"]["record"]["token"], "");
        expectNothingPublished();
    }
}

TEST_F(AlertdeskTest, AFullPublisherQueueIsAnsweredAsAFailure)
{
    alertdesk::mq::AlarmPublisher idle;  // never started: nothing leaves its queue
    // Never started: the test calls handleReport directly, without HTTP or a token. Local mode
    // needs no device switch and no peers, and without caches the repeated alarm is not held back,
    // so each report takes a place in the queue.
    svcs::Api local(store, &idle, nullptr, true);
    svcs::alarmReportReq req;
    req.method = "ALARM_REPORT";
    req.has_param = true;
    req.param.device_id = "Q";
    // Exactly kQueueSize reports are accepted. The next one finds the queue full, and the device
    // is told so instead of the alarm being dropped silently.
    for (size_t i = 0; i < svc::mq::MqSender::kQueueSize; ++i)
        ASSERT_EQ(local.handleReport(req)["errorcode"]["errorcode"], 0);
    EXPECT_EQ(local.handleReport(req)["errorcode"]["errorcode"], svcs::kCodeNotQueued);
}

TEST_F(AlertdeskTest, LocalModeMapsTypesAndThinsByInterval)
{
    // Two device types map to one mixed type with a window of 30 seconds. The type "smoke", used
    // further down, is in neither table.
    ASSERT_EQ(db_server->sql("delete from alertdesk_alarm_interval; delete from alertdesk_alarm_type_mapping_table;"
                             "insert into alertdesk_alarm_interval (event_type, alarm_interval) values ('mixed_motion', 30);"
                             "insert into alertdesk_alarm_type_mapping_table values ('motion','mixed_motion'),('vmd','mixed_motion');"),
              0);
    // The caches do not fill themselves from the store on construction, so both loads must come
    // before the first report.
    svcs::AlarmCaches caches(store);
    ASSERT_TRUE(caches.loadAlarmIntervalConfigFromDatabase().ok());
    ASSERT_TRUE(caches.loadAlarmTypeMappingFromDatabase().ok());
    svcs::Api local(store, publisher, &caches, true);
    svcs::alarmReportReq req;
    req.method = "ALARM_REPORT";
    req.has_param = true;
    req.param.device_id = "LOCAL1";
    req.param.channel_id = 3;
    req.param.alarm_type = "motion";
    // Local mode passes on a status that centre mode would answer with code 5. The device has no
    // switch either, and its alarm is still published.
    req.param.alarm_status = "whatever";
    EXPECT_EQ(local.handleReport(req)["errorcode"]["errorcode"], 0);
    json m = published();
    EXPECT_EQ(m["data"]["alarm_type"], "mixed_motion");
    EXPECT_EQ(m["data"]["alarm_status"], "whatever");
    // vmd maps to the same mixed type: suppressed within the window.
    req.param.alarm_type = "vmd";
    // A suppressed alarm is still answered with 0, so only the queue shows that it was held back.
    // The window is found by the mapped type, otherwise vmd would have passed.
    EXPECT_EQ(local.handleReport(req)["errorcode"]["errorcode"], 0);
    expectNothingPublished();
    // A type without an interval is never suppressed.
    req.param.alarm_type = "smoke";
    // Sent twice in a row, so two messages must arrive. They keep the type "smoke" because it has
    // no mapping.
    local.handleReport(req);
    local.handleReport(req);
    EXPECT_EQ(published()["data"]["alarm_type"], "smoke");
    EXPECT_EQ(published()["data"]["alarm_type"], "smoke");
}

TEST_F(AlertdeskTest, SettingsFailuresCountTowardTheMetric)
{
    svcs::DatabaseFailures().doReport();  // whatever came before
    // Compared as a difference, so the test does not depend on the counter being exactly 0 at this
    // point.
    const uint32_t before = svcs::DatabaseFailures().pending();
    // With the table renamed its queries fail while the server and the connections stay up.
    ASSERT_EQ(db_server->sql("rename table alertdesk_alarm_cfg to alertdesk_alarm_cfg_away"), 0);
    json r = call("/v1/paas/alertdesk/alarm/get_cloudstorage", {{"device_id", "X"}, {"channel_id", 1}});
    EXPECT_EQ(r["code"], 1003);
    r = call("/v1/paas/alertdesk/alarm/set_cloudstorage", {{"channels", {{{"device_id", "X"}, {"channel_id", 1}}}}});
    EXPECT_EQ(r["code"], 1003);
    // Renamed back before the last check, because later tests in the suite need the table.
    ASSERT_EQ(db_server->sql("rename table alertdesk_alarm_cfg_away to alertdesk_alarm_cfg"), 0);
    // One failed read and one failed write add one each.
    EXPECT_EQ(svcs::DatabaseFailures().pending(), before + 2);
}

TEST(AlertdeskCollector, PushSendsTheCountSinceTheLastPushAndResets)
{
    alertdesk_test::FakePeers collector;
    collector.reply("/api/collector/push", 200, R"({"err":""})");
    // Points the push at the fake by its port. The setting is shared by the whole process.
    ASSERT_TRUE(svcs::GetCollectionConfig().UpdateConifg("listening_port", std::to_string(collector.port())).ok());
    // A value that is not a number is refused, while 0 on the next line is accepted.
    EXPECT_TRUE(svcs::GetCollectionConfig().UpdateConifg("Num_of_alarm_messages_received", "x").failed());
    ASSERT_TRUE(svcs::GetCollectionConfig().UpdateConifg("Num_of_alarm_messages_received", "0").ok());
    svcs::collectionItem item("Num_of_alarm_messages_received");
    // Counted before start(), so both are certain to be in the first push.
    item.add();
    item.add();
    item.start("10.0.0.9");
    // Interval 0 pushes every second; the first push carries 2, the next 0.
    ASSERT_TRUE(collector.wait("/api/collector/push", 2, 10000));
    // Stopped before the requests are read, and before the fake collector goes out of scope.
    item.Stop();
    auto seen = collector.seen("/api/collector/push");
    json first = json::parse(seen[0].body);
    ASSERT_TRUE(first.is_array());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["metric"], "Num_of_alarm_messages_received");
    EXPECT_EQ(first[0]["endpoint"], "ALERTDESK-10.0.0.9");
    EXPECT_EQ(first[0]["tags"], "project=dev");
    EXPECT_EQ(first[0]["value"], 2);
    // The step is reported as 1 although the interval is set to 0, in line with the push every
    // second.
    EXPECT_EQ(first[0]["step"], 1);
    // Unlike the calls to the peers, the push carries no bearer token.
    EXPECT_TRUE(seen[0].authorization.empty());
    EXPECT_EQ(json::parse(seen[1].body)[0]["value"], 0);
    collector.reply("/api/collector/push", 200, R"({"err":"bad"})");
    // The collector answers 200 here too. The text in "err" alone makes the push count as failed.
    EXPECT_TRUE(item.doReport().failed());
}

TEST(AlertdeskCaches, IntervalWindowsRunFromTheLastAcceptedAlarm)
{
    // No store is needed because the intervals are handed in directly.
    svcs::AlarmCaches caches(nullptr);
    caches.ReplaceIntervals({{"m", 30}});
    // checkValid takes the time as an argument, so windows of 30 seconds are tested without
    // waiting.
    const auto t0 = svcs::Clock::now();
    // Refused alarms do not extend the window: the one at 29 is refused, yet 30 passes because it
    // is counted from 0. The accepted alarm at 30 opens a new window, so 31 is refused and 60
    // passes. The end of a window is already outside it.
    struct Step {
        int at;
        bool pass;
    } steps[] = {{0, true}, {10, false}, {29, false}, {30, true}, {31, false}, {60, true}};
    for (const auto &s : steps)
        EXPECT_EQ(caches.checkValid("D", 1, "m", t0 + std::chrono::seconds(s.at)), s.pass) << s.at;
    // Other channels and types keep windows of their own; a type without an
    // interval leaves no history.
    EXPECT_TRUE(caches.checkValid("D", 2, "m", t0 + std::chrono::seconds(61)));
    EXPECT_TRUE(caches.checkValid("D", 1, "none", t0));
    // The two entries are channels 1 and 2 with type "m". The type "none" was let through without
    // being recorded.
    EXPECT_EQ(caches.HistorySize(), 2u);
}

TEST(AlertdeskCaches, HistoryIsBoundedAndLongIntervalsSurviveTheCleaner)
{
    // The history holds at most three entries here, so three devices fill it.
    svcs::AlarmCaches caches(nullptr, 3);
    caches.ReplaceIntervals({{"m", 30}, {"long", 2 * 86400}});
    const auto t0 = svcs::Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(caches.checkValid("D" + std::to_string(i), 1, "m", t0));
    // Full: a new key passes unrecorded while the others still suppress.
    EXPECT_TRUE(caches.checkValid("X", 1, "m", t0 + std::chrono::seconds(1)));
    // X passes again one second later, which shows that its first alarm was not recorded. A full
    // history lets alarms through rather than losing them.
    EXPECT_TRUE(caches.checkValid("X", 1, "m", t0 + std::chrono::seconds(2)));
    EXPECT_EQ(caches.HistorySize(), 3u);
    EXPECT_FALSE(caches.checkValid("D0", 1, "m", t0 + std::chrono::seconds(3)));
    // Once their windows ran out, the stale entries make room.
    EXPECT_TRUE(caches.checkValid("L", 1, "long", t0 + std::chrono::seconds(40)));
    // At 40 seconds the three windows of 30 seconds have run out, so D0 to D2 are removed and only
    // L remains.
    EXPECT_EQ(caches.HistorySize(), 1u);
    // The cleaner keeps an entry whose interval outlasts 24 h.
    EXPECT_EQ(caches.deleteExpierdAlarmHistory(t0 + std::chrono::seconds(86400 + 100)), 0u);
    // L was accepted at 40 seconds with an interval of 172800, so its window lasts until 172840.
    // At 86600 it must still be suppressed, which works only if the cleaner kept the entry.
    EXPECT_FALSE(caches.checkValid("L", 1, "long", t0 + std::chrono::seconds(86400 + 200)));
    // 172841 is one second past the end of L's window, so now the cleaner removes it.
    EXPECT_EQ(caches.deleteExpierdAlarmHistory(t0 + std::chrono::seconds(2 * 86400 + 41)), 1u);
}

TEST(AlertdeskReport, ExpiryHoursOutOfRangeFail)
{
    std::string out;
    // Zero hours is valid and gives the current time.
    EXPECT_TRUE(svcs::ExpireTimeUTC(0, out));
    EXPECT_EQ(out.size(), 19u);
    // INT64_MAX hours cannot be turned into seconds without overflow, so the function must refuse
    // it before calculating.
    EXPECT_FALSE(svcs::ExpireTimeUTC(INT64_MAX, out));
    // 3000000 hours are about 342 years. The seconds would still fit into 64 bits, but the value
    // is refused as well.
    EXPECT_FALSE(svcs::ExpireTimeUTC(3000000, out));
}

}  // namespace
