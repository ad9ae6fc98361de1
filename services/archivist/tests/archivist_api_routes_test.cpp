// The recording API against a real MariaDB: every route's refusals in
// tables, the task, splice, upload, query, calendar, deletion and download
// routes, two nodes (a configuration-centre node on 127.0.0.1 and a
// "local" node on 127.0.0.2, same port) for forwarded splice deletions,
// mixed alarm queries and the repair of unfinished rows from index files.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <thread>

#include "database/mysql.h"
#include "log/log.h"
#include "service/api/api_internal.h"
#include "service/api/task_control.h"
#include "service/alarm_recording/unfinished_checker.h"
#include "service/recorder/recording_calendar.h"
#include "service/recorder/recording_times.h"
#include "services/archivist/tests/archivist_api_support.h"
#include "storage/remote/remote_client.h"
#include "storage/ql/iam_client.h"
#include "tests/support/fake_vosq_iam.h"
#include "tests/support/log_capture.h"
#include "tests/support/socket_wait.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/s3rver_server.h"
#include "storage/s3/object_store.h"
#include "utils/encoding.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using namespace archivist;
using namespace archivist::apitest;
using nlohmann::json;

// Signs the upload tokens carried in report bodies. It differs from the interface key, so neither
// kind of token can pass for the other.
constexpr const char *kCloudKey = "cloud-storage-key-for-tests";
// 32 bytes, the key length of AES-256, which aesDecrypt relies on.
const std::string kMasterKey(32, 'm');

qorv::test::MariaDbServer *g_db = nullptr;
// One pool for both nodes: they share the tables, and a row's archivist_ip says which of them
// holds the files.
std::shared_ptr<svc::database::MysqlDB> g_mysql;
// Shared by both nodes, which differ by address alone. A node's remote client knows a single port,
// so it could not reach a peer on another one.
int g_port = 0;

// Everything a node needs to run. The api is declared after cfg, control, tree and remote and is
// therefore destroyed before them, while what it points to still exists.
struct Node {
    svc::config::ServiceConfig cfg;
    FakeControl control;
    std::unique_ptr<LocalTree> tree;
    std::unique_ptr<storage::remote::RemoteClient> remote;
    std::unique_ptr<api::RecordingApi> api;
    std::string host;
};
Node *g_a = nullptr;  // configuration-centre node
Node *g_b = nullptr;  // "local" node

// Used to prepare a configuration and, in the credentials test, to restore one that a running node
// is reading. The third argument of SetAll is an older interface key that still has to open the
// routes.
void setKeys(svc::config::ServiceConfig &c)
{
    c.JWTKeyInterface.SetAll("iface-key", "iface-key", "iface-old");
    c.JWTKeyInterface.Expire = 120;
    c.JWTKeyPaasCloudstorage.SetAll(kCloudKey, kCloudKey, "");
    // Exclusive, because handlers of a running node may be reading the table. The map is replaced
    // as a whole through a shared pointer to const, so a reader that copied the old pointer keeps
    // a complete map.
    std::unique_lock<std::shared_mutex> g(c.MasterKeyLookupTable.lock);
    c.MasterKeyLookupTable.keyTable =
        std::make_shared<const svc::config::MasterKeyMap>(svc::config::MasterKeyMap{{"mk1", kMasterKey}});
    c.MasterKeyLookupTable.lastestKeyId = "mk1";
}

// Builds a node on the heap, where it stays: the remote client and the API hold on to addresses
// inside it. The caller owns the result and has to call start() on its api.
Node *makeNode(const std::string &host, const std::string &center, std::map<std::string, std::string> buckets)
{
    auto *n = new Node;
    n->host = host;
    n->cfg.ConfigurationCenter = center;
    n->cfg.APIService.ListeningIP = host;
    n->cfg.APIService.LanAddr = host;
    n->cfg.APIService.ListeningPort = g_port;
    n->cfg.Vosq.VosqProvider = "local";
    n->cfg.Vosq.BucketName = "b0";
    n->cfg.Vosq.Buckets = std::move(buckets);
    setKeys(n->cfg);
    n->tree = std::make_unique<LocalTree>("api-" + host);
    storage::remote::RemoteSettings rs;
    // Points forwarded requests at the port both nodes listen on, signed with this node's keys,
    // which are the same as its peer's because setKeys filled both.
    rs.port = g_port;
    rs.keys = &n->cfg.JWTKeyInterface;
    n->remote = std::make_unique<storage::remote::RemoteClient>(rs);
    // Raw pointers lent to the control; the unique_ptrs of the node keep the ownership.
    n->control.storage = n->tree->client.get();
    n->control.remote = n->remote.get();
    n->control.disks = n->tree->disks.get();
    // Made last, when the configuration is filled and the control already knows its storage,
    // remote client and disks.
    n->api = std::make_unique<api::RecordingApi>(n->cfg, g_mysql, nullptr, nullptr, n->control);
    return n;
}

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Set before any time is formatted or compared: the expected texts and millisecond values
        // below hold for this time zone.
        qorv::test::use_shanghai_time();
        svc::log::SetLevel(1);
        g_db = new qorv::test::MariaDbServer();
        ASSERT_EQ(g_db->start(), 0);
        // Both schemas are loaded before a node starts, and a failure names the file that did not
        // load.
        for (const char *f : {"/archivist_recording.sql", "/archivist_api.sql"})
            ASSERT_EQ(g_db->sql(qorv::test::read_file(std::string(ARCHIVIST_STORAGE_SQL_DIR) + f)), 0) << f;
        ASSERT_TRUE(svc::database::OpenMysql(g_db->user(), g_db->password(), g_db->host(), g_db->port(), g_db->database(),
                                             20, g_mysql)
                        .ok());
        // Chosen before makeNode, which copies it into both the configuration and the remote
        // client.
        g_port = qorv::test::free_tcp_port();
        g_a = makeNode("127.0.0.1", "apollo", {{"7days", "b7"}, {"30days", "b30"}});
        g_b = makeNode("127.0.0.2", "local", {});
        ASSERT_TRUE(g_a->tree->ok && g_b->tree->ok);
        ASSERT_TRUE(g_a->api->start().ok());
        ASSERT_TRUE(g_b->api->start().ok());
        // The centre node has its lan address equal to its listening address and opens one
        // listener.
        ASSERT_EQ(g_a->api->ports(), std::vector<int>{g_port});
    }
    void TearDown() override
    {
        // Both nodes stop before either is deleted, since a request on one can be forwarded to, or
        // read a file from, the other.
        for (Node *n : {g_a, g_b})
            if (n) n->api->stop();
        delete g_a;
        delete g_b;
        // Drops this reference to the pool before the database server behind it is taken down.
        g_mysql.reset();
        delete g_db;
    }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// A and B post to one node each, signed with that node's interface key; tests that need another
// key or none call Post directly.
Reply A(const std::string &path, const json &body) { return Post(g_a->host, g_port, path, body.dump(), &g_a->cfg.JWTKeyInterface); }
Reply B(const std::string &path, const json &body) { return Post(g_b->host, g_port, path, body.dump(), &g_b->cfg.JWTKeyInterface); }

// Runs one statement and strips the line ends at the tail. Line ends between rows stay, so three
// rows of zero read "0\n0\n0".
std::string sqlOne(const std::string &q)
{
    std::string out;
    EXPECT_EQ(g_db->sql(q, &out), 0) << q;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// ---------------------------------------------------------------- shared rules

const char *kJWTRoutes[] = {"recordings/start", "recordings/stop", "recordings/check_tasks_exists",
                            "recordings/get_temporary_aksk", "recordings/get_upload_url",
                            "recordings/query_record_files", "recordings/query_calendar_mask",
                            "recordings/query_record_files_all", "recordings/query_record_files_by_file",
                            "recordings/delete_record_files", "recordings/download_record_file",
                            "recordings/alarm/start", "splice/device_record/start", "splice/query", "splice/delete",
                            "splice/query_record_files_all_by_task", "splice/query_one_task_status"};
// No bearer token is asked for here. The two report routes carry a token of their own inside the
// body.
const char *kOpenRoutes[] = {"health/get_register_status", "recordings/report_start", "recordings/report_end"};

// A refusal is still HTTP 200; the code 21016 in the envelope tells, and data is null where a
// success has an object.
TEST(archivist_api_routes, JWTRoutesRefuseMissingAndForgedTokens)
{
    svc::config::JWTKeyConfig forged;
    forged.SetAll("not-the-key", "not-the-key", "");
    forged.Expire = 60;
    for (const char *route : kJWTRoutes) {
        // The cast gives both list entries one type, without which the loop's initializer list
        // could not be deduced.
        for (svc::config::JWTKeyConfig *keys : {(svc::config::JWTKeyConfig *)nullptr, &forged}) {
            Reply r = Post(g_a->host, g_port, route, "{}", keys);
            EXPECT_EQ(r.status, 200) << route;
            EXPECT_EQ(r.code(), 21016) << route;
            EXPECT_EQ(r.j["msg"], "token overdue") << route;
            EXPECT_TRUE(r.j["data"].is_null()) << route;
        }
    }
    // The old interface key still opens the routes.
    svc::config::JWTKeyConfig old;
    old.SetAll("iface-old", "iface-old", "");
    old.Expire = 60;
    // 1009 is the handler's own answer for a task it does not find, so getting it shows that the
    // token was let through.
    EXPECT_EQ(Post(g_a->host, g_port, "splice/query_one_task_status", "{}", &old).code(), 1009);
}

TEST(archivist_api_routes, BadBodiesAre422WithoutBodyAndOtherMethodsAreNotServed)
{
    std::vector<std::string> routes(std::begin(kJWTRoutes), std::end(kJWTRoutes));
    routes.insert(routes.end(), std::begin(kOpenRoutes), std::end(kOpenRoutes));
    // Covers text cut short, no text, a bare word, and valid JSON that is not an object. The last
    // one is 2 MiB long and is treated apart below.
    const std::vector<std::string> bodies = {"{", "", "[1,2]", "\"text\"", "nul", std::string(2 << 20, '{')};
    for (const auto &route : routes) {
        for (const auto &b : bodies) {
            Reply r = Post(g_a->host, g_port, route, b, &g_a->cfg.JWTKeyInterface);
            // Beyond 1 MiB the test asks only that the status is not 200, because no handler has
            // shaped that answer.
            if (b.size() > (1u << 20)) {
                EXPECT_NE(r.status, 200) << route;  // refused before any handler
                continue;
            }
            EXPECT_EQ(r.status, 422) << route << " " << b;
            EXPECT_TRUE(r.body.empty()) << route << " " << b;
        }
        Reply g = Post(g_a->host, g_port, route, "", &g_a->cfg.JWTKeyInterface, "GET");
        EXPECT_NE(g.status, 200) << route;
    }
}

// The route needs no token and no field, yet the body must still be a JSON object: "{}" is
// answered, an empty body gets 422.
TEST(archivist_api_routes, RegisterStatusNamesTheLoadKey)
{
    Reply r = Post(g_a->host, g_port, "health/get_register_status", "{}", nullptr);
    EXPECT_EQ(r.code(), 1000);
    EXPECT_EQ(r.data()["service_key_name"], "PAAS:ARCHIVIST:RECORDER:test-node");
    EXPECT_EQ(r.contentType, "application/json;charset=UTF-8");
    EXPECT_EQ(Post(g_a->host, g_port, "health/get_register_status", "", nullptr).status, 422);
}

// Bodies of the report routes hold tokens and must stay out of the log, while other routes do log
// theirs. Both halves are checked on one captured stretch of stderr.
TEST(archivist_api_routes, ReportBodiesNeverReachTheLog)
{
    testing::internal::CaptureStderr();
    Post(g_a->host, g_port, "recordings/report_start", R"({"device_id":"D1","token":"secret-token-1"})", nullptr);
    Post(g_a->host, g_port, "recordings/report_end", R"({"device_id":"D1","token":"secret-token-2"})", nullptr);
    A("recordings/query_calendar_mask", {{"device_id", "logged-body-marker"}});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
    // Guards against an empty capture: had nothing been logged at all, the check above would pass
    // without proving anything.
    EXPECT_NE(log.find("logged-body-marker"), std::string::npos);
}

// ---------------------------------------------------------------- tasks

TEST(archivist_api_routes, RecordingTaskRoutesRefuse)
{
    const json sec = json::array({{{"day_of_week", 1}, {"start_seconds", 0}, {"end_seconds", 100}}});
    struct Case {
        const char *name;
        json body;
    } cases[] = {
        {"no channels", json::object()},
        {"empty channels", {{"channels", json::array()}}},
        {"null channel", {{"channels", json::array({nullptr})}}},
        {"path in device id", {{"channels", {{{"device_id", "../etc"}, {"channel_id", 1}, {"storage_days", 7}}}}}},
        {"empty device id", {{"channels", {{{"device_id", ""}, {"channel_id", 1}, {"storage_days", 7}}}}}},
        {"negative days", {{"channels", {{{"device_id", "D1"}, {"channel_id", 1}, {"storage_days", -1}}}}}},
        {"no bucket for 15 days",
         {{"channels", {{{"device_id", "D1"}, {"channel_id", 1}, {"storage_days", 30}, {"time_sections", sec}},
                        {{"device_id", "D2"}, {"channel_id", 1}, {"storage_days", 15}}}}}},
    };
    // Calls left by earlier tests would otherwise be counted at the end, where exactly one start
    // is expected.
    g_a->control.clear();
    for (const auto &c : cases) {
        EXPECT_EQ(A("recordings/start", c.body).code(), 1004) << c.name;
        // The words in a case's name choose the routes it is sent to. Names with "days" or
        // "device" skip the stop route, and names with "channel" also go to the existence check,
        // so renaming a case changes what is tested.
        if (std::string(c.name).find("days") == std::string::npos && std::string(c.name).find("device") == std::string::npos) {
            EXPECT_EQ(A("recordings/stop", c.body).code(), 1004) << c.name;
        }
        if (std::string(c.name).find("channel") != std::string::npos) {
            EXPECT_EQ(A("recordings/check_tasks_exists", c.body).code(), 1004) << c.name;
        }
    }
    // A valid start afterwards is the only one that reaches the core.
    EXPECT_EQ(A("recordings/start", {{"channels", {{{"device_id", "OK1"}, {"channel_id", 3}, {"storage_days", 7}}}}}).code(), 1000);
    // Exactly one start after the whole table also covers the case with two channels: the first
    // has a bucket for its 30 days, but the second has none for 15, and so neither may be started.
    auto starts = g_a->control.waitCalls("start", 1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].device, "OK1");
    EXPECT_TRUE(g_a->control.callsOf("stop").empty());
}

// Where a wrong value gives 1004 in an envelope, a wrong JSON type gives a bare 422. That holds
// for fields nested in channels and time sections too, and nothing of such a request reaches the
// core.
TEST(archivist_api_routes, TaskRoutePrologueRefusesFieldsOfTheWrongType)
{
    const json badSection = json::array({{{"day_of_week", "monday"}}});
    const struct {
        const char *route;
        json body;
    } cases[] = {
        {"recordings/start", {{"channels", "D1"}}},
        {"recordings/stop", {{"channels", {{{"device_id", 5}, {"channel_id", 1}}}}}},
        {"recordings/check_tasks_exists", {{"channels", {"not an object"}}}},
        {"recordings/start", {{"channels", {{{"device_id", "D1"}, {"channel_id", "1"}}}}}},
        {"recordings/start", {{"channels", {{{"device_id", "D1"}, {"time_sections", badSection}}}}}},
        {"recordings/stop", {{"channels", {{{"device_id", "D1"}, {"time_sections", {7}}}}}}},
        {"splice/delete", {{"task_id", 7}}},
        {"splice/query_record_files_all_by_task", {{"task_id", json::array()}}},
        {"splice/query_one_task_status", {{"task_id", true}}},
    };
    g_a->control.clear();
    for (const auto &c : cases) {
        Reply r = A(c.route, c.body);
        EXPECT_EQ(r.status, 422) << c.route << " " << c.body.dump();
        EXPECT_TRUE(r.body.empty()) << c.route << " " << c.body.dump();
    }
    EXPECT_TRUE(g_a->control.callsOf("start").empty());
    EXPECT_TRUE(g_a->control.callsOf("stop").empty());
}

TEST(archivist_api_routes, RecordingTaskRoutesReachTheCore)
{
    g_a->control.clear();
    // One channel is recorded by sections, with a null among them, and the other all day on
    // channel 0, which is a valid number and not a missing one.
    json body = {{"idc_id", "idc1"},
                 {"channels",
                  {{{"device_id", "T1"}, {"channel_id", 2}, {"stream_type", 1}, {"storage_days", 30}, {"all_day", false},
                    {"time_sections", {{{"day_of_week", 7}, {"start_seconds", 10}, {"end_seconds", 20}}, nullptr}}},
                   {{"device_id", "T2"}, {"channel_id", 0}, {"storage_days", 7}, {"all_day", true}}}}};
    Reply r = A("recordings/start", body);
    EXPECT_EQ(r.code(), 1000);
    EXPECT_EQ(r.data(), json::object());
    auto starts = g_a->control.waitCalls("start", 2);
    ASSERT_EQ(starts.size(), 2u);
    // Keyed by device so that the starts may arrive in either order; the stops further down are
    // compared by position.
    std::map<std::string, Call> byDev;
    for (auto &c : starts) byDev[c.device] = c;
    EXPECT_EQ(byDev["T1"].channel, "2");
    EXPECT_EQ(byDev["T1"].streamType, 1);
    EXPECT_EQ(byDev["T1"].storageDays, 30);
    ASSERT_EQ(byDev["T1"].sections.size(), 1u);  // the null section is dropped
    EXPECT_EQ(byDev["T1"].sections[0].Weekday, 7);
    EXPECT_EQ(byDev["T1"].sections[0].End, 20);
    EXPECT_TRUE(byDev["T2"].allDay);

    // A channel without a task is passed on like any other and does not turn the reply into an
    // error.
    r = A("recordings/stop", {{"channels", {{{"device_id", "T1"}, {"channel_id", 2}}, {{"device_id", "none"}, {"channel_id", 9}}}}});
    EXPECT_EQ(r.code(), 1000);
    auto stops = g_a->control.waitCalls("stop", 2);
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0].device, "T1");  // in request order
    EXPECT_EQ(stops[1].channel, "9");

    {
        std::lock_guard<std::mutex> g(g_a->control.mu);
        // Replaces the whole set, so channel 1 of device B is the single task the fake knows of.
        g_a->control.existing = {"B-1"};
    }
    // Asks for B twice: the reply has one entry per entry asked, in the same order, without
    // merging the repeats.
    r = A("recordings/check_tasks_exists",
          {{"channels", {{{"device_id", "A"}, {"channel_id", 1}}, {{"device_id", "B"}, {"channel_id", 1}}, {{"device_id", "B"}, {"channel_id", 1}}}}});
    ASSERT_EQ(r.code(), 1000);
    json expect = json::array({{{"device_id", "A"}, {"channel_id", 1}, {"exists", false}},
                               {{"device_id", "B"}, {"channel_id", 1}, {"exists", true}},
                               {{"device_id", "B"}, {"channel_id", 1}, {"exists", true}}});
    EXPECT_EQ(r.data()["channels"], expect);
}

// ---------------------------------------------------------------- uploads

std::string startToken(const json &claims)
{
    // Signs the given claims with the cloud storage key, however incomplete they are, so a test
    // can remove a claim and still have a correct signature.
    std::string t;
    EXPECT_TRUE(svc::utils::JwtCreateToken(kCloudKey, claims, t).ok());
    return t;
}

// Claims that pass as they are: file_path is the folder the reported files have to lie under, and
// the token lasts another hour. Tests erase or change one claim to get one reason for refusal.
json validStartClaims(const std::string &device, int64_t days = 7)
{
    return {{"alarm_uuid", "u1"}, {"storage_days", days}, {"file_path", "recording/" + device},
            {"expire_time", svc::utils::FormatRFC3339Local(time(nullptr) + 3600)}};
}

// The record_type says "normal" while both paths lead through an alarm folder. The stored row is
// expected to be of type alarm, so the two must stay different here.
json reportStartBody(const std::string &device, const std::string &token)
{
    return {{"device_id", device},
            {"channel_id", 3},
            {"record_type", "normal"},
            {"stream_id", 1},
            {"start_time", "2024-05-06 07:08:09"},
            {"vosq_provider", "quanlo"},
            {"vosq_endpoint", "vosq.example"},
            {"vosq_bucket_name", "bkt"},
            {"zuq_file_path", "recording/" + device + "/3/alarm/20240506070809.zuq"},
            {"qdf_file_path", "recording/" + device + "/3/alarm/20240506070809.qdf"},
            {"token", token},
            {"encrypt_enable", 1},
            {"iframe_len", 128},
            {"aframe_len", 16},
            {"pframe_len", 0}};
}

// Both arguments become SQL text as they are, so they are meant for literals. If the query fails,
// sqlOne has no number and stoll throws.
int64_t rowCount(const std::string &table, const std::string &where)
{
    return std::stoll(sqlOne("select count(*) from " + table + " where " + where));
}

// Each case spoils one thing in an otherwise good report. Whatever is wrong with the token or with
// the paths it covers gives 21016; an unusable device id gives 1004 even with a good token.
TEST(archivist_api_routes, ReportStartRefusalsStoreNothing)
{
    const std::string good = startToken(validStartClaims("U1"));
    // Five seconds past its time but correctly signed, which separates the expiry check from the
    // signature check.
    json expired = validStartClaims("U1");
    expired["expire_time"] = svc::utils::FormatRFC3339Local(time(nullptr) - 5);
    json noExpire = validStartClaims("U1");
    noExpire.erase("expire_time");
    json noDays = validStartClaims("U1");
    noDays.erase("storage_days");
    json noPath = validStartClaims("U1");
    noPath.erase("file_path");
    std::string forged;
    ASSERT_TRUE(svc::utils::JwtCreateToken("another-key", validStartClaims("U1"), forged).ok());
    struct Case {
        const char *name;
        json body;
        int code;
    } cases[] = {
        {"no token", reportStartBody("U1", ""), 21016},
        {"forged", reportStartBody("U1", forged), 21016},
        {"expired", reportStartBody("U1", startToken(expired)), 21016},
        {"no expire_time", reportStartBody("U1", startToken(noExpire)), 21016},
        {"no storage_days", reportStartBody("U1", startToken(noDays)), 21016},
        {"no file_path", reportStartBody("U1", startToken(noPath)), 21016},
        {"token of another device", reportStartBody("U1", startToken(validStartClaims("U2"))), 21016},
        {"garbage token", reportStartBody("U1", "a.b.c"), 21016},
        {"empty device", reportStartBody("", good), 1004},
        {"device with path", reportStartBody("U1/../U2", good), 1004},
    };
    // This path begins with the folder the token allows and then climbs out of it, so comparing
    // beginnings would not be enough.
    json escape = reportStartBody("U1", good);
    escape["zuq_file_path"] = "recording/U1/../U2/3/alarm/x.zuq";
    // Here the recording lies where it should and just the index file strays, which shows that
    // both paths are checked.
    json otherQdf = reportStartBody("U1", good);
    otherQdf["qdf_file_path"] = "recording/U2/3/alarm/x.qdf";
    json noSlash = reportStartBody("U1", good);
    noSlash["zuq_file_path"] = "x.zuq";
    // Compared with the count at the end and not with zero, so rows left by other tests do no
    // harm.
    const int64_t before = rowCount("archivist_recording", "device_id like 'U%'");
    for (const auto &c : cases)
        EXPECT_EQ(Post(g_a->host, g_port, "recordings/report_start", c.body.dump(), nullptr).code(), c.code) << c.name;
    for (const json *b : {&escape, &otherQdf, &noSlash})
        EXPECT_EQ(Post(g_a->host, g_port, "recordings/report_start", b->dump(), nullptr).code(), 21016) << b->dump();
    json wrongType = reportStartBody("U1", good);
    wrongType["channel_id"] = "3";
    EXPECT_EQ(Post(g_a->host, g_port, "recordings/report_start", wrongType.dump(), nullptr).status, 422);
    EXPECT_EQ(rowCount("archivist_recording", "device_id like 'U%'"), before);
    EXPECT_TRUE(g_a->control.callsOf("check_start").empty() || before > 0);
}

// Follows one recording through its life: the start report creates the row and hands out a token,
// a series of wrong end reports changes nothing, and the right one fills in end time and sizes.
TEST(archivist_api_routes, ReportStartAndEndWriteTheRowOnce)
{
    g_a->control.clear();
    Reply r = Post(g_a->host, g_port, "recordings/report_start",
                   reportStartBody("R1", startToken(validStartClaims("R1", 7))).dump(), nullptr);
    ASSERT_EQ(r.code(), 1000) << r.body;
    const std::string id = r.data()["id"];
    const std::string endToken = r.data()["token"];
    ASSERT_FALSE(id.empty());
    // The reported path is split at its last slash into folder and file name. The type comes out
    // as alarm although the body said normal, and archivist_ip is the address of the node that
    // took the report.
    EXPECT_EQ(sqlOne("select concat_ws('|',record_type,file_path,zuq_file_name,qdf_file_name,channel_id,stream_type,"
                     "bucket_name,archivist_ip,encrypt_iframe_len,device_report_end) from archivist_recording where id=" + id),
              "alarm|recording/R1/3/alarm|20240506070809.zuq|20240506070809.qdf|3|1|bkt|127.0.0.1|128|0");
    // Expiry 7 days from now (within a minute).
    EXPECT_LE(std::abs(std::stoll(sqlOne("select timestampdiff(second, now() + interval 7 day, expire_time) from "
                                         "archivist_recording where id=" + id))),
              60);
    // The checker is told of the new row under its channel and id, so that it can watch for a
    // recording whose end is not reported.
    auto checks = g_a->control.callsOf("check_start");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].channel, "3/" + id);

    // Storage days 0 never expire.
    Reply r0 = Post(g_a->host, g_port, "recordings/report_start",
                    reportStartBody("R1", startToken(validStartClaims("R1", 0))).dump(), nullptr);
    ASSERT_EQ(r0.code(), 1000);
    EXPECT_EQ(sqlOne("select expire_time from archivist_recording where id=" + r0.data()["id"].get<std::string>()),
              "2099-12-31 00:00:00");

    // The start_time "x" is no time at all, and the report is still accepted at the end: this
    // route does not judge that field.
    json end = {{"id", id}, {"device_id", "R1"}, {"channel_id", 3}, {"start_time", "x"}, {"end_time", "2024-05-06 07:18:09"},
                {"zuq_file_size", 1000}, {"qdf_file_size", 70}, {"token", endToken}};
    // Refusals: the token of another row, device or channel, a start token.
    json otherRow = end;
    otherRow["token"] = r0.data()["token"];
    json otherDevice = end;
    otherDevice["device_id"] = "R2";
    json otherChannel = end;
    otherChannel["channel_id"] = 4;
    json startTok = end;
    startTok["token"] = startToken(validStartClaims("R1"));
    // Its claims all fit the row, and only the signing key is wrong.
    std::string forged;
    ASSERT_TRUE(svc::utils::JwtCreateToken("bad", {{"id", id}, {"device_id", "R1"}, {"channel_id", "3"},
                                                   {"expire_time", svc::utils::FormatRFC3339Local(time(nullptr) + 60)}},
                                           forged)
                    .ok());
    json forgedTok = end;
    forgedTok["token"] = forged;
    // Signed with the right key and naming the right row, but with the channel as a number. The
    // claim has to be the text "3", so this token is refused as well.
    std::string numChannel;
    ASSERT_TRUE(svc::utils::JwtCreateToken(kCloudKey, {{"id", id}, {"device_id", "R1"}, {"channel_id", 3},
                                                       {"expire_time", svc::utils::FormatRFC3339Local(time(nullptr) + 60)}},
                                           numChannel)
                    .ok());
    json numTok = end;
    numTok["token"] = numChannel;
    // The end token is tied to row, device and channel together, and a start token cannot take its
    // place although the same key signed it.
    for (const json *b : {&otherRow, &otherDevice, &otherChannel, &startTok, &forgedTok, &numTok})
        EXPECT_EQ(Post(g_a->host, g_port, "recordings/report_end", b->dump(), nullptr).code(), 21016) << b->dump();
    json noDevice = end;
    noDevice["device_id"] = "";
    EXPECT_EQ(Post(g_a->host, g_port, "recordings/report_end", noDevice.dump(), nullptr).code(), 1004);
    // The row still has its placeholder end time and zero sizes, the marks of an unfinished
    // recording, so none of the refusals wrote part of a report.
    EXPECT_EQ(sqlOne("select concat_ws('|',end_time,file_size,device_report_end) from archivist_recording where id=" + id),
              "1900-01-01 00:00:00|0|0");
    EXPECT_TRUE(g_a->control.callsOf("check_stop").empty());

    Reply ok = Post(g_a->host, g_port, "recordings/report_end", end.dump(), nullptr);
    ASSERT_EQ(ok.code(), 1000);
    EXPECT_EQ(ok.data(), json::object());
    EXPECT_EQ(sqlOne("select concat_ws('|',end_time,file_size,qdf_file_size,device_report_end) from archivist_recording "
                     "where id=" + id),
              "2024-05-06 07:18:09|1000|70|1");
    auto stops = g_a->control.callsOf("check_stop");
    // One stop for the same channel and id as the start above, so the checker lets go of the row
    // that was closed.
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].channel, "3/" + id);
}

// Undoes AES-256 in CBC mode. The lengths of key and iv are not checked: the cipher reads 32 and
// 16 bytes, so the caller has to supply at least that many.
std::string aesDecrypt(const std::string &cipher, const std::string &key, const std::string &iv)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Leaves room for a further block, since decryption may touch more bytes than it finally
    // reports; the true length is n1 + n2.
    std::string out(cipher.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, (const unsigned char *)key.data(), (const unsigned char *)iv.data());
    EVP_DecryptUpdate(ctx, (unsigned char *)out.data(), &n1, (const unsigned char *)cipher.data(), (int)cipher.size());
    int ok = EVP_DecryptFinal_ex(ctx, (unsigned char *)out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    // A wrong key or iv normally shows as broken padding at the last step. The empty result then
    // fails the caller's comparison.
    if (ok != 1) return "";
    out.resize((size_t)(n1 + n2));
    return out;
}

TEST(archivist_api_routes, TemporaryCredentialsAndEncryption)
{
    Reply r = A("recordings/get_temporary_aksk", {{"device_id", "D9"}});
    ASSERT_EQ(r.code(), 1000);
    // With neither credentials nor encryption asked for, all fields are still there but empty or
    // zero, and only the device's folder is filled in. The whole object is compared, so an added
    // field shows too.
    json expect = {{"ak", ""}, {"sk", ""}, {"security_token", ""}, {"endpoint", ""}, {"bucket_name", ""},
                   {"file_path", "recording/D9"}, {"vosq_provider", ""}, {"expire_time", 0},
                   {"encrypt", {{"iv", ""}, {"key", ""}, {"encrypted_key", ""}, {"metadata_key_name_encrypted_key", ""},
                                {"metadata_key_name_iv", ""}}}};
    EXPECT_EQ(r.data(), expect);

    r = A("recordings/get_temporary_aksk", {{"device_id", "D9"}, {"need_encrypt", true}});
    ASSERT_EQ(r.code(), 1000);
    const json &e = r.data()["encrypt"];
    // The hex digits themselves serve as bytes: 16 characters make the iv and 32 characters the
    // AES-256 key, without decoding them first.
    const std::string iv = e["iv"], key = e["key"], enc = e["encrypted_key"];
    EXPECT_EQ(iv.size(), 16u);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(iv.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(e["metadata_key_name_encrypted_key"], "x-amz-meta-encryptedworkingkey");
    EXPECT_EQ(e["metadata_key_name_iv"], "x-amz-meta-iv");
    // The encrypted key has three parts joined by dots: the id of the master key, an iv of its
    // own, and the cipher text in base64.
    size_t d1 = enc.find('.'), d2 = enc.find('.', d1 + 1);
    ASSERT_NE(d2, std::string::npos);
    EXPECT_EQ(enc.substr(0, d1), "mk1");
    const std::string iv2 = enc.substr(d1 + 1, d2 - d1 - 1);
    EXPECT_EQ(iv2.size(), 16u);
    std::string b64 = enc.substr(d2 + 1);
    // The 32-byte key gains a full block of padding, which makes 48 bytes, and base64 turns these
    // into 48 / 3 * 4 = 64 characters with no filling at the end.
    EXPECT_EQ(b64.size(), 64u);
    // The text uses the URL alphabet, so '-' and '_' are changed back to '+' and '/' for the
    // standard decoder.
    for (auto &c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    std::string cipher;
    ASSERT_TRUE(svc::utils::Base64StdDecode(b64, cipher));
    EXPECT_EQ(cipher.size(), 48u);
    // Closes the circle: whoever holds the master key named in the first part gets back the
    // working key that was sent to the device.
    EXPECT_EQ(aesDecrypt(cipher, kMasterKey, iv2), key);

    // Credentials only for the Vosq provider; encryption only with a master key.
    EXPECT_EQ(A("recordings/get_temporary_aksk", {{"device_id", "D9"}, {"need_aksk", true}}).code(), 1006);
    {
        // Names a master key that is not in the table. The lock is needed because the node is
        // running and its handlers read this entry.
        std::unique_lock<std::shared_mutex> g(g_a->cfg.MasterKeyLookupTable.lock);
        g_a->cfg.MasterKeyLookupTable.lastestKeyId = "gone";
    }
    EXPECT_EQ(A("recordings/get_temporary_aksk", {{"device_id", "D9"}, {"need_encrypt", true}}).code(), 1006);
    // Puts the shared node back in order; without it the later tests would run with no usable
    // master key.
    setKeys(g_a->cfg);
    EXPECT_EQ(A("recordings/get_temporary_aksk", {{"device_id", ""}}).code(), 1004);
    EXPECT_EQ(A("recordings/get_temporary_aksk", {{"device_id", "*"}}).code(), 1004);
    EXPECT_EQ(A("recordings/get_temporary_aksk", {{"device_id", "a/b"}}).code(), 1004);
}

TEST(archivist_api_routes, UploadPaths)
{
    // The record type becomes a folder of the path just as the device does, so a slash in either
    // one is refused.
    struct Case {
        json body;
        int code;
    } cases[] = {{{{"device_id", "D1"}}, 1004},
                 {{{"record_type", "alarm"}}, 1004},
                 {{{"device_id", "../D1"}, {"record_type", "alarm"}}, 1004},
                 {{{"device_id", "D1"}, {"record_type", "al/arm"}}, 1004}};
    for (const auto &c : cases) EXPECT_EQ(A("recordings/get_upload_url", c.body).code(), c.code) << c.body.dump();
    Reply r = A("recordings/get_upload_url", {{"device_id", "D1"}, {"record_type", "alarm"}});
    ASSERT_EQ(r.code(), 1000);
    EXPECT_EQ(r.data()["url"], "");
    const std::string p = r.data()["file_path"];
    EXPECT_EQ(p.rfind(g_a->tree->root() + "/SN1/alarm/", 0), 0u) << p;
    EXPECT_NE(p.find("/D1/0/"), std::string::npos) << p;  // channel absent: 0
    EXPECT_EQ(p.substr(p.size() - 4), ".zuq");
    // Eighteen characters are the four of ".zuq" and fourteen before them, the length of a compact
    // time.
    EXPECT_EQ(p.size() - p.rfind('/') - 1, 18u);
}

// ---------------------------------------------------------------- queries

void insertRecording(const std::string &table, const std::string &dev, const std::string &ch, const std::string &type,
                     const std::string &start, const std::string &end, int64_t size, int64_t qdf, const std::string &name,
                     const std::string &extra = "", const std::string &extraValues = "")
{
    // Both extra texts begin with their own comma and must name as many columns as values. A
    // failing ASSERT leaves this helper only, and the calling test goes on. The row gets node A's
    // address and a far expiry.
    ASSERT_EQ(g_db->sql("insert into " + table +
                        " (device_id,channel_id,stream_type,record_type,vosq_provider,file_path,zuq_file_name,qdf_file_name,"
                        "start_time,end_time,file_size,qdf_file_size,expire_time,archivist_ip" + extra + ") values ('" + dev +
                        "','" + ch + "','1','" + type + "','local','/rec','" + name + ".zuq','" + name + ".qdf','" + start +
                        "','" + end + "'," + std::to_string(size) + "," + std::to_string(qdf) +
                        ",'2099-01-01 00:00:00','127.0.0.1'" + extraValues + ")"),
              0);
}

TEST(archivist_api_routes, PagedQueryRulesAndRefusals)
{
    // Six recordings around a window from 10:10 to 11:00, placed so that each rule of the query
    // decides about at least one of them.
    insertRecording("archivist_recording", "Q1", "1", "normal", "2024-05-01 10:00:00", "2024-05-01 10:10:00", 10, 5, "r1");
    insertRecording("archivist_recording", "Q1", "1", "normal", "2024-05-01 10:10:00", "2024-05-01 10:20:00", 10, 5, "r2");
    insertRecording("archivist_recording", "Q1", "1", "alarm", "2024-05-01 10:20:00", "2024-05-01 10:30:00", 10, 5, "r3");
    insertRecording("archivist_recording", "Q1", "1", "normal", "2024-05-01 10:30:00", "2024-05-01 10:40:00", 0, 5, "r4");
    insertRecording("archivist_recording", "Q1", "1", "normal", "2024-05-01 10:40:00", "2024-05-01 10:50:00", 10, 0, "r5");
    insertRecording("archivist_recording", "Q1", "1", "normal", "2024-05-01 11:00:00", "2024-05-01 11:10:00", 10, 5, "r6");
    json base = {{"device_id", "Q1"}, {"channel_id", 1}, {"start_time", "20240501101000"}, {"end_time", "20240501110000"},
                 {"page_index", 1}, {"page_size", 10}};
    auto names = [](const Reply &r) {
        std::vector<std::string> v;
        for (const auto &f : r.data()["record_files"]) v.push_back(f["file_name"]);
        return v;
    };
    // Earlier queries would otherwise add to the repair count checked further down.
    g_a->control.clear();
    Reply r = A("recordings/query_record_files", base);
    ASSERT_EQ(r.code(), 1000) << r.body;
    // r1 ends exactly at the window's start (in), r6 starts at its end (out),
    // r4 and r5 have an empty file.
    EXPECT_EQ(names(r), (std::vector<std::string>{"r1.zuq", "r2.zuq", "r3.zuq"}));
    EXPECT_EQ(r.data()["total"], 3);
    // The table holds dashed times, while this route answers in 14 digits, the same form the
    // request uses.
    EXPECT_EQ(r.data()["record_files"][0]["start_time"], "20240501100000");
    EXPECT_EQ(r.data()["record_files"][0]["end_time"], "20240501101000");
    EXPECT_EQ(r.data()["record_files"][0]["file_size"], 10);
    EXPECT_FALSE(r.data()["record_files"][0]["record_id"].get<std::string>().empty());
    // A paged query has the core repair the channel's latest unfinished recording once, without
    // being asked to by a field.
    EXPECT_EQ(g_a->control.callsOf("repair_latest").size(), 1u);

    // Changed step by step: the next request sorts backwards, and the one after it also asks for
    // normal recordings, which drops the alarm r3.
    json q = base;
    q["sort_by_time"] = "DESC";
    EXPECT_EQ(names(A("recordings/query_record_files", q)), (std::vector<std::string>{"r3.zuq", "r2.zuq", "r1.zuq"}));
    q["record_type"] = "normal";
    EXPECT_EQ(names(A("recordings/query_record_files", q)), (std::vector<std::string>{"r2.zuq", "r1.zuq"}));
    json widest = base;
    // 1000 is the largest page accepted; 1001 is among the refusals below.
    widest["page_size"] = 1000;
    EXPECT_EQ(names(A("recordings/query_record_files", widest)), (std::vector<std::string>{"r1.zuq", "r2.zuq", "r3.zuq"}));
    // Page 2 of size 2 skips (2 - 1) * 2 = 2 rows and has one left. The total still counts the
    // whole window, not the page.
    json page = base;
    page["page_index"] = 2;
    page["page_size"] = 2;
    Reply p2 = A("recordings/query_record_files", page);
    EXPECT_EQ(names(p2), (std::vector<std::string>{"r3.zuq"}));
    EXPECT_EQ(p2.data()["total"], 3);
    // No match gives an empty list and not null, which callers that loop over it rely on.
    json empty = base;
    empty["start_time"] = "20230101000000";
    empty["end_time"] = "20230102000000";
    Reply e = A("recordings/query_record_files", empty);
    EXPECT_EQ(e.data()["record_files"], json::array());
    EXPECT_EQ(e.data()["total"], 0);

    // One spoiled field per case. The huge page_index is refused because (page_index - 1) *
    // page_size would not fit into 64 bits; a month 13 and a 30th of February are refused though
    // their digits look right.
    struct Case {
        const char *key;
        json value;
    } bad[] = {{"sort_by_time", "up"},       {"page_index", 0},
               {"page_size", 0},             {"page_size", 1001},
               {"page_index", INT64_MAX},    {"start_time", "2024-05-01 10:10:00"},
               {"end_time", "20241301000000"}, {"start_time", "20240230000000"},
               {"device_id", ""},            {"end_time", ""}};
    for (const auto &c : bad) {
        // A fresh copy for each case, so that no earlier fault can be the reason for the refusal.
        json b = base;
        b[c.key] = c.value;
        EXPECT_EQ(A("recordings/query_record_files", b).code(), 1004) << c.key << " " << c.value.dump();
    }
}

TEST(archivist_api_routes, CalendarMasks)
{
    // The rows sit on the edges: the first and last day of a leap February, a run over midnight
    // between two months, a run over three days, one from a month's last second, and an empty
    // file.
    insertRecording("archivist_recording", "C1", "1", "normal", "2024-02-01 08:00:00", "2024-02-01 09:00:00", 10, 5, "c1");
    insertRecording("archivist_recording", "C1", "1", "alarm", "2024-02-29 08:00:00", "2024-02-29 08:10:00", 10, 5, "c2");
    insertRecording("archivist_recording", "C1", "1", "normal", "2024-01-31 23:50:00", "2024-02-01 00:20:00", 10, 5, "c3");
    insertRecording("archivist_recording", "C1", "1", "normal", "2024-03-03 10:00:00", "2024-03-05 10:00:00", 10, 5, "c4");
    insertRecording("archivist_recording", "C1", "1", "normal", "2024-04-30 23:59:59", "2024-05-01 00:10:00", 10, 5, "c5");
    insertRecording("archivist_recording", "C1", "1", "normal", "2024-04-10 10:00:00", "2024-04-10 11:00:00", 0, 5, "c6");
    // An empty type asks for all recordings. The mask has 31 characters whatever the month, with
    // day n at position n - 1.
    auto mask = [](int year, int month, const std::string &type = "") {
        Reply r = A("recordings/query_calendar_mask",
                    {{"device_id", "C1"}, {"channel_id", 1}, {"record_type", type}, {"year", year}, {"month", month}});
        EXPECT_EQ(r.code(), 1000) << r.body;
        return r.data()["mask"].get<std::string>();
    };
    // The 1st and the 29th are marked: 1 + 27 + 1 + 2 characters make 31, and the two days
    // February lacks stay 0.
    EXPECT_EQ(mask(2024, 2), "1" + std::string(27, '0') + "1" + "00");
    EXPECT_EQ(mask(2024, 2, "alarm"), std::string(28, '0') + "1" + "00");
    // The recording that begins ten minutes before midnight marks the month's last day here, and
    // its remaining twenty minutes fall on the 1st of February.
    EXPECT_EQ(mask(2024, 1), std::string(30, '0') + "1");
    // Every day a recording runs through is marked.
    EXPECT_EQ(mask(2024, 3), "00111" + std::string(26, '0'));
    // A recording from the month's very last second, or an empty one, marks nothing.
    EXPECT_EQ(mask(2024, 4), std::string(31, '0'));
    // The recording left out of April still marks the 1st of May, because it runs ten minutes into
    // that day.
    EXPECT_EQ(mask(2024, 5), "1" + std::string(30, '0'));
    // A year before the accepted range, months 0 and 13, and a missing device are each refused
    // with 1004.
    for (json b : {json{{"device_id", "C1"}, {"year", 1999}, {"month", 1}}, json{{"device_id", "C1"}, {"year", 2024}, {"month", 0}},
                   json{{"device_id", "C1"}, {"year", 2024}, {"month", 13}}, json{{"year", 2024}, {"month", 1}}})
        EXPECT_EQ(A("recordings/query_calendar_mask", b).code(), 1004) << b.dump();
}

TEST(archivist_api_routes, FullRecordsForPlaybackAndByFile)
{
    insertRecording("archivist_recording", "F1", "2", "normal", "2024-06-01 10:00:00", "2024-06-01 10:10:00", 100, 50, "f1",
                    ",media_password_cipher,encrypt_iframe_len", ",'cipher',128");
    insertRecording("archivist_recording", "F1", "2", "normal", "2024-06-01 10:10:00", "2024-06-01 10:20:00", 100, 50, "f2");
    // Stored as text, the stream type can hold letters. Such a row cannot be given as a number and
    // must drop out of the list without failing the query.
    ASSERT_EQ(g_db->sql("update archivist_recording set stream_type='x1' where zuq_file_name='f2.zuq'"), 0);
    insertRecording("archivist_recording", "F1", "2", "normal", "2024-06-01 10:20:00", "2024-06-01 10:30:00", 0, 0, "f3");
    // A null switch is taken like one that was not sent: the query is answered and no repair is
    // asked for.
    Reply r = A("recordings/query_record_files_all",
                {{"device_id", "F1"}, {"channel_id", 2}, {"start_time", "2024-06-01 09:00:00"}, {"end_time", "2024-06-01 11:00:00"},
                 {"enable_update_unfinished_recording", nullptr}});
    ASSERT_EQ(r.code(), 1000) << r.body;
    ASSERT_EQ(r.data()["record_files"].size(), 1u);  // f2 has letters as stream type, f3 is unfinished
    const json &f = r.data()["record_files"][0];
    EXPECT_EQ(f.size(), 19u);
    // Plain json sorts its keys, so the order in which the fields were really sent can be seen
    // only by parsing the body into the ordered variant.
    const auto ordered = nlohmann::ordered_json::parse(r.body)["data"]["record_files"][0];
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"record_type", "stream_type", "vosq_provider", "bucket_name", "file_path",
                                              "zuq_file_name", "qdf_file_name", "start_time", "end_time", "file_size",
                                              "media_password_cipher", "qdf_offset", "qdf_size", "encrypt_enable",
                                              "iframe_len", "aframe_len", "pframe_len", "archivist_ip", "start_time_ms"}));
    EXPECT_EQ(f["zuq_file_name"], "f1.zuq");
    // The column holds the text '1', while the reply carries a number.
    EXPECT_EQ(f["stream_type"], 1);
    EXPECT_EQ(f["media_password_cipher"], "cipher");
    EXPECT_EQ(f["iframe_len"], 128);
    EXPECT_EQ(f["start_time"], "2024-06-01 10:00:00");
    EXPECT_EQ(f["archivist_ip"], "127.0.0.1");
    EXPECT_EQ(f["start_time_ms"], 0);
    // One record is listed and the total is 0: on this route the total does not count the list but
    // comes from the repair, which was not asked for.
    EXPECT_EQ(r.data()["total"], 0);

    g_a->control.clear();
    r = A("recordings/query_record_files_all", {{"device_id", "F1"}, {"channel_id", 2}, {"start_time", "2024-06-01 09:00:00"},
                                                {"end_time", "2024-06-01 11:00:00"}, {"record_type", "alarm"},
                                                {"enable_update_unfinished_recording", true}});
    ASSERT_EQ(r.code(), 1000);
    // With no match this route answers null, unlike the paged query and the query by file, which
    // answer an empty list.
    EXPECT_TRUE(r.data()["record_files"].is_null());
    // The 42 is the fake's count from the repair, passed through although the list itself is
    // empty.
    EXPECT_EQ(r.data()["total"], 42);
    auto w = g_a->control.callsOf("repair_window");
    ASSERT_EQ(w.size(), 1u);
    // Window and type reach the repair unchanged, in the dashed form the request had.
    EXPECT_EQ(w[0].channel, "2|2024-06-01 09:00:00|2024-06-01 11:00:00|alarm");
    EXPECT_EQ(A("recordings/query_record_files_all", {{"device_id", "F1"}, {"start_time", "x"}}).code(), 1004);

    r = A("recordings/query_record_files_by_file", {{"device_id", "F1"}, {"channel_id", 2}, {"file_name", "f1.zuq"}});
    ASSERT_EQ(r.code(), 1000);
    ASSERT_EQ(r.data()["record_files"].size(), 1u);
    EXPECT_FALSE(r.data().contains("total")) << "a file's list counts nothing";
    // The third recording has empty files and stays hidden even when it is asked for by its exact
    // name.
    r = A("recordings/query_record_files_by_file", {{"device_id", "F1"}, {"channel_id", 2}, {"file_name", "f3.zuq"}});
    EXPECT_EQ(r.data()["record_files"], json::array());
    EXPECT_EQ(A("recordings/query_record_files_by_file", {{"device_id", "F1"}, {"file_name", ""}}).code(), 1004);
    // Hostile values only ever travel as bound arguments.
    r = A("recordings/query_record_files_by_file", {{"device_id", "F1' or '1'='1"}, {"channel_id", 2}, {"file_name", "x' or 1=1 -- "}});
    EXPECT_EQ(r.code(), 1000);
    EXPECT_EQ(r.data()["record_files"], json::array());
}

TEST(archivist_api_routes, DeleteRecordFilesByDeviceOrChannel)
{
    // Two devices with two channels each give four rows, enough to tell the deletion of one
    // channel from that of a whole device.
    for (const char *d : {"X1", "X2"})
        for (const char *c : {"1", "2"})
            insertRecording("archivist_recording", d, c, "normal", "2024-07-01 10:00:00", "2024-07-01 10:10:00", 1, 1, "x");
    // A deletion that names nothing is refused, whether the lists are missing or empty, so it
    // cannot be taken to mean everything.
    EXPECT_EQ(A("recordings/delete_record_files", json::object()).code(), 1004);
    EXPECT_EQ(A("recordings/delete_record_files", {{"device_id_list", json::array()}, {"channels", json::array()}}).code(), 1004);
    EXPECT_EQ(A("recordings/delete_record_files", {{"device_id_list", {1}}}).status, 422);
    EXPECT_EQ(rowCount("archivist_recording", "device_id in ('X1','X2')"), 4);
    // The number 2 from the request has to match the text '2' in the table; the device's other
    // channel stays.
    EXPECT_EQ(A("recordings/delete_record_files", {{"channels", {{{"device_id", "X2"}, {"channel_id", 2}}}}}).code(), 1000);
    EXPECT_EQ(rowCount("archivist_recording", "device_id in ('X1','X2')"), 3);
    EXPECT_EQ(rowCount("archivist_recording", "device_id='X2' and channel_id='2'"), 0);
    // Both lists work in one request: the first device loses its two rows and the second its last
    // one.
    EXPECT_EQ(A("recordings/delete_record_files", {{"device_id_list", {"X1"}}, {"channels", {{{"device_id", "X2"}, {"channel_id", 1}}}}}).code(), 1000);
    EXPECT_EQ(rowCount("archivist_recording", "device_id in ('X1','X2')"), 0);
}

// ---------------------------------------------------------------- splice

TEST(archivist_api_routes, SpliceStartChecks)
{
    // A request with one recording, whose times and device the cases vary. Its storage_days of 0
    // is accepted.
    auto body = [](const std::string &s, const std::string &e, const std::string &dev = "S1") {
        return json{{"task_name", "t"}, {"idc_id", "x"}, {"storage_days", 0},
                    {"record_list", {{{"device_id", dev}, {"channel_id", 1}, {"start_time", s}, {"end_time", e}}}}};
    };
    struct Case {
        const char *name;
        json body;
        int code;
    } cases[] = {
        {"exactly 900 s", body("20240501100000", "20240501101500"), 1000},
        {"equal", body("20240501100000", "20240501100000"), 1000},
        {"901 s", body("20240501100000", "20240501101501"), 1008},
        {"end before start", body("20240501100000", "20240501095959"), 1007},
        {"dashes", body("2024-05-01 10:00:00", "20240501100100"), 1007},
        {"bad date", body("20240231100000", "20240231100100"), 1007},
        {"path in device", body("20240501100000", "20240501100100", "../S1"), 1004},
        {"empty list", {{"task_name", "t"}, {"record_list", json::array()}}, 1006},
        {"disk threshold never exceeded", {{"task_name", "t"}, {"storage_threshold", 100},
                                           {"record_list", body("20240501100000", "20240501100100")["record_list"]}}, 1011},
    };
    // 900 s is the longest span allowed, both ends counted as given: 10:00:00 to 10:15:00 passes,
    // one second more gives 1008. Times that cannot be read or run backwards give 1007.
    for (const auto &c : cases) {
        // Emptied before each case, so the one splice expected after a success belongs to this
        // case.
        g_a->control.clear();
        Reply r = A("splice/device_record/start", c.body);
        EXPECT_EQ(r.code(), c.code) << c.name << " " << r.body;
        if (c.code == 1000) {
            EXPECT_EQ(r.data()["task_id"], "0123456789abcdef0123456789abcdef");
            // 2 is the running status that the fake returned, handed on to the caller.
            EXPECT_EQ(r.data()["task_status"], 2);
            ASSERT_EQ(g_a->control.splices.size(), 1u);
            EXPECT_EQ(g_a->control.splices[0].RecordList[0].DeviceID, "S1");
        } else if (c.code != 1006) {
            EXPECT_TRUE(g_a->control.splices.empty()) << c.name;
        }
    }
    // The first failing span decides.
    json two = body("20240501100000", "20240501101600");
    // The first span is 960 s and would give 1008, the second is unreadable and would give 1007.
    // Getting 1008 shows that the list is judged in order.
    two["record_list"].push_back({{"device_id", "S1"}, {"channel_id", 1}, {"start_time", "bad"}, {"end_time", "bad"}});
    EXPECT_EQ(A("splice/device_record/start", two).code(), 1008);
    json many = body("20240501100000", "20240501100100");
    // Brings the list to 1002 entries. A list this long is refused with a bare 422, not with one
    // of the codes above.
    for (int i = 0; i < 1001; ++i) many["record_list"].push_back(many["record_list"][0]);
    EXPECT_EQ(A("splice/device_record/start", many).status, 422);
}

TEST(archivist_api_routes, SpliceQueriesPageAndStatus)
{
    // Tasks one minute apart from 10:00 to 10:24, with the statuses 2, 3 and 4 in turn.
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(g_db->sql(svc::Sprintf("insert into archivist_splice_task (task_id,task_name,task_status,archivist_ip,add_time) "
                                         "values ('pq%02d','n%d',%d,'127.0.0.1','2024-08-01 10:%02d:00')",
                                         i, i, 2 + i % 3, i)),
                  0);
    // The window runs exactly from the first to the last task, and the total of 25 shows that both
    // ends count. Page 3 skips 20 tasks and so holds five, the first being pq20.
    json q = {{"start_time", "20240801100000"}, {"end_time", "20240801102400"}, {"page_index", 3}, {"page_size", 10}};
    Reply r = A("splice/query", q);
    ASSERT_EQ(r.code(), 1000) << r.body;
    EXPECT_EQ(r.data()["total"], 25);
    ASSERT_EQ(r.data()["tasks"].size(), 5u);
    EXPECT_EQ(r.data()["tasks"][0]["task_id"], "pq20");
    EXPECT_EQ(r.data()["tasks"][0]["create_time"], "20240801102000");
    q["sort_by_time"] = "DESC";
    q["page_index"] = 1;
    r = A("splice/query", q);
    EXPECT_EQ(r.data()["tasks"][0]["task_id"], "pq24");
    // A page beyond the end is an empty list and no error.
    q["page_index"] = 9;
    EXPECT_EQ(A("splice/query", q).data()["tasks"], json::array());
    // q still asks for page 9 in descending order, which is valid, so the changed field alone
    // causes the 1004.
    for (auto [k, v] : std::vector<std::pair<std::string, json>>{{"sort_by_time", "up"}, {"page_index", 0}, {"page_size", 0},
                                                                 {"page_size", 1001}, {"page_index", INT64_MAX},
                                                                 {"start_time", ""}, {"end_time", "2024-08-01 10:00:00"}}) {
        json b = q;
        b[k] = v;
        EXPECT_EQ(A("splice/query", b).code(), 1004) << k;
    }
    // Task 4 was stored with status 2 + 4 % 3 = 3.
    r = A("splice/query_one_task_status", {{"task_id", "pq04"}});
    EXPECT_EQ(r.code(), 1000);
    EXPECT_EQ(r.data(), (json{{"task_status", 3}}));
    // An unknown task gives 1009 and still carries a status, 0, which none of the stored tasks
    // has.
    r = A("splice/query_one_task_status", {{"task_id", "nothing"}});
    EXPECT_EQ(r.code(), 1009);
    EXPECT_EQ(r.j["msg"], "task not exists");
    EXPECT_EQ(r.data(), (json{{"task_status", 0}}));
}

// Writes a row with two pairs of times: those of the file and those of the splice, which differ so
// that a test can tell which pair a reply shows. The node argument decides who may delete the
// files.
void insertSpliceRecording(const std::string &task, int index, const std::string &dir, const std::string &name,
                           const std::string &node, int64_t startMs)
{
    ASSERT_EQ(g_db->sql(svc::Sprintf(
                  "insert into archivist_splice_recording (device_id,channel_id,record_type,vosq_provider,bucket_name,file_path,"
                  "zuq_file_name,qdf_file_name,start_time,end_time,file_size,expire_time,archivist_ip,splice_task_id,"
                  "splice_task_index,splice_start_time,splice_end_time,splice_start_time_ms) values ('D','1','splice','local',"
                  "'bk','%s','%s.zuq','%s.qdf','2024-01-01 00:00:00','2024-01-01 00:01:00',9,'2099-01-01 00:00:00','%s','%s',%d,"
                  "'2000-01-01 00:00:00','2000-01-01 00:00:10',%lld)",
                  dir.c_str(), name.c_str(), name.c_str(), node.c_str(), task.c_str(), index, (long long)startMs)),
              0);
}

TEST(archivist_api_routes, SpliceRecordingsInTaskOrder)
{
    // Inserted with the second part first, so that the order of the answer can come only from
    // splice_task_index and not from the order of insertion.
    insertSpliceRecording("ord1", 2, "/x", "second", "127.0.0.1", 946656010040);
    insertSpliceRecording("ord1", 1, "/x", "first", "127.0.0.1", 946656000000);
    Reply r = A("splice/query_record_files_all_by_task", {{"task_id", "ord1"}});
    ASSERT_EQ(r.code(), 1000) << r.body;
    ASSERT_EQ(r.data()["record_files"].size(), 2u);
    EXPECT_FALSE(r.data().contains("total")) << "a task's list is whole: it counts nothing";
    EXPECT_EQ(r.data()["record_files"][0]["zuq_file_name"], "first.zuq");
    // 946656000000 ms is midnight in the test's time zone, the same moment as the start_time below
    // it. The other part begins 10040 ms later.
    EXPECT_EQ(r.data()["record_files"][0]["start_time_ms"], 946656000000LL);
    // This is the splice's start; the file's own start time in the same row lies years later and
    // does not appear.
    EXPECT_EQ(r.data()["record_files"][0]["start_time"], "2000-01-01 00:00:00");
    EXPECT_EQ(r.data()["record_files"][0]["qdf_offset"], 0);
    // Nothing belongs to an empty task id, and here that is an empty list and not a refusal.
    EXPECT_EQ(A("splice/query_record_files_all_by_task", {{"task_id", ""}}).data()["record_files"], json::array());
}

// Goes through who may delete a splice task: the node that its recordings or its row name. Any
// other node forwards the request once, and a deletion that cannot be completed leaves the rows as
// they were.
TEST(archivist_api_routes, SpliceDeleteHereForwardedAndRefused)
{
    // Recordings on node B, the deletion posted to node A: forwarded once.
    const std::string f1 = g_b->tree->put("splice/20240101/del1/1/a.zuq", "zuq");
    g_b->tree->put("splice/20240101/del1/1/a.qdf", "qdf");
    // The row stores the folder, so node B finds the file by joining it with the names in the row.
    const std::string dir = fs::path(f1).parent_path().string();
    insertSpliceRecording("del1", 1, dir, "a", "127.0.0.2", 0);
    ASSERT_EQ(g_db->sql("insert into archivist_splice_task (task_id,task_name,task_status) values ('del1','n',3)"), 0);
    // Confirms that node B sees the task before the deletion, so its absence later is the work of
    // the request to A.
    Reply direct = B("splice/query_one_task_status", {{"task_id", "del1"}});
    ASSERT_EQ(direct.code(), 1000);
    Reply r = A("splice/delete", {{"task_id", "del1"}});
    EXPECT_EQ(r.code(), 1000) << r.body;
    // Compared byte by byte, line end included, since A hands on the answer without parsing and
    // writing it anew.
    EXPECT_EQ(r.body, "{\"code\":1000,\"msg\":\"success\",\"data\":{}}\n");  // B's reply as it came
    EXPECT_FALSE(fs::exists(f1));
    EXPECT_EQ(rowCount("archivist_splice_recording", "splice_task_id='del1'"), 0);
    EXPECT_EQ(rowCount("archivist_splice_task", "task_id='del1'"), 0);

    // Recordings of a node nobody serves: 1006, everything stays.
    insertSpliceRecording("del2", 1, "/nowhere", "b", "127.0.0.3", 0);
    EXPECT_EQ(A("splice/delete", {{"task_id", "del2"}}).code(), 1006);
    EXPECT_EQ(rowCount("archivist_splice_recording", "splice_task_id='del2'"), 1);

    // A forwarded deletion is never forwarded again: B holds rows naming A.
    insertSpliceRecording("del3", 1, "/x", "c", "127.0.0.1", 0);
    // The header marks a request that has already been passed on once. Without that rule two nodes
    // that each hold the other for the owner could send it back and forth.
    Reply loop = Post(g_b->host, g_port, "splice/delete", R"({"task_id":"del3"})", &g_b->cfg.JWTKeyInterface, "POST",
                      {{"X-Archivist-Forwarded", "1"}});
    EXPECT_EQ(loop.code(), 1006);
    EXPECT_EQ(rowCount("archivist_splice_recording", "splice_task_id='del3'"), 1);

    // A task without recordings is deleted wherever it is asked.
    ASSERT_EQ(g_db->sql("insert into archivist_splice_task (task_id,task_name,task_status) values ('del4','n',4)"), 0);
    EXPECT_EQ(A("splice/delete", {{"task_id", "del4"}}).code(), 1000);
    EXPECT_EQ(rowCount("archivist_splice_task", "task_id='del4'"), 0);

    // A task without recordings yet whose row names node B may still run
    // there: the deletion goes to B, which stops it before the rows go.
    ASSERT_EQ(g_db->sql("insert into archivist_splice_task (task_id,task_name,task_status,archivist_ip) values "
                        "('del5','n',2,'127.0.0.2')"),
              0);
    // Both are emptied, because the stops are counted on either node below.
    g_a->control.clear();
    g_b->control.clear();
    EXPECT_EQ(A("splice/delete", {{"task_id", "del5"}}).code(), 1000);
    EXPECT_EQ(rowCount("archivist_splice_task", "task_id='del5'"), 0);
    ASSERT_EQ(g_b->control.callsOf("stop_splice").size(), 1u);
    EXPECT_EQ(g_b->control.callsOf("stop_splice")[0].device, "del5");
    // Every deletion stops its task first; one that does not end in time
    // keeps its rows and files.
    ASSERT_EQ(g_a->control.callsOf("stop_splice").size(), 1u);
    EXPECT_EQ(g_a->control.callsOf("stop_splice")[0].device, "del5");
    ASSERT_EQ(g_db->sql("insert into archivist_splice_task (task_id,task_name,task_status) values ('del6','n',2)"), 0);
    {
        // Makes the fake answer that the task is still stopping. The lock is needed as the node's
        // threads read the same set.
        std::lock_guard<std::mutex> l(g_a->control.mu);
        g_a->control.stillRunning.insert("del6");
    }
    EXPECT_EQ(A("splice/delete", {{"task_id", "del6"}}).code(), 1006);
    EXPECT_EQ(rowCount("archivist_splice_task", "task_id='del6'"), 1);

    // The id names a folder in the splice tree, so it must be a single plain path part; an empty
    // one is refused too.
    for (const char *bad : {"", "../del3", "a/b"})
        EXPECT_EQ(A("splice/delete", {{"task_id", bad}}).code(), 1004) << bad;
}

// ---------------------------------------------------------------- download

TEST(archivist_api_routes, DownloadWholeAndByRange)
{
    std::string small(3000, '\0');
    // The pattern repeats after 256 bytes, so data from a wrong place differs from the expected
    // piece unless the error is a multiple of 256.
    for (size_t i = 0; i < small.size(); ++i) small[i] = (char)(i * 7);
    // Over 5 MiB and not a round number of blocks: too large for one ranged read, and with a short
    // piece at the end.
    std::string big(5 * 1024 * 1024 + 123, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 13 + 1);
    const std::string ps = g_a->tree->put("normal/20240101/D/1/small.qdf", small);
    const std::string pb = g_a->tree->put("normal/20240101/D/1/big.zuq", big);
    auto dl = [](const std::string &path, int64_t offset, int64_t size) {
        return A("recordings/download_record_file", {{"file_path", path}, {"offset", offset}, {"download_size", size}});
    };
    // A size of -1 asks for the whole file, and the offset of 777 is then ignored: the reply
    // starts at byte 0.
    Reply r = dl(ps, 777, -1);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/octet-stream");
    EXPECT_EQ(r.body, small);
    EXPECT_EQ(dl(pb, 0, -1).body, big);
    r = dl(ps, 0, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    // Asks for 5000 bytes where 2000 are left. The reply is cut at the end of the file and is no
    // error.
    EXPECT_EQ(dl(ps, 1000, 5000).body, small.substr(1000));
    // An offset exactly at the end is still valid and gives an empty reply with status 200.
    r = dl(ps, 3000, 10);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    // 3 MiB is more than the 2097152 bytes a cached buffer holds, so this read has to work without
    // one.
    EXPECT_EQ(dl(pb, 100, 3 * 1024 * 1024).body, big.substr(100, 3 * 1024 * 1024));
    EXPECT_EQ(dl(pb, 5, 4194304).body.size(), 4194304u);
    // 4 MiB, or 4194304 bytes, is the most a ranged read may ask for; one byte more is refused
    // with 400.
    EXPECT_EQ(dl(pb, 5, 4194305).status, 400);
    EXPECT_EQ(dl(ps, -5, 10).status, 500);

    // Only files of the node's recording tree, whatever the size says.
    fs::create_symlink("/etc", g_a->tree->root() + "/SN1/normal/escape");
    const std::string root = g_a->tree->root();
    // Paths that lead out of the tree in different ways: directly, by climbing up, through the
    // symlink, by a relative name, the root folder itself, and a file lying next to the tree.
    for (const std::string &p : {std::string("/etc/passwd"), root + "/../hdisk.yaml", root + "/SN1/../../hdisk.yaml",
                                 root + "/SN1/normal/escape/passwd", std::string("relative/path"), root,
                                 g_a->tree->tmp.file("hdisk.yaml")}) {
        // Whole and ranged reads are both tried, so the path check has to hold for either way of
        // reading.
        for (int64_t size : {-1, 10}) {
            Reply d = dl(p, 0, size);
            EXPECT_EQ(d.status, 403) << p << " " << size;
            EXPECT_TRUE(d.body.empty()) << p;
        }
    }
    // Inside the tree a missing file is a failure to read, 500, and not a refusal, 403.
    EXPECT_EQ(dl(root + "/SN1/normal/none.qdf", 0, -1).status, 500);
    EXPECT_EQ(dl(root + "/SN1/normal/none.qdf", 0, 10).status, 500);
    // Many ranged reads at once: some without a cached buffer, all correct.
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    // 60 requests against the 50 buffers the cache can lend. The loop variable is captured by
    // value, since the threads outlive the round that started them.
    for (int i = 0; i < 60; ++i)
        ts.emplace_back([&, i] {
            // Offsets 1000 bytes apart make every reply different, so a buffer shared by two
            // requests would show as wrong content.
            if (dl(pb, i * 1000, 100000).body == big.substr((size_t)i * 1000, 100000)) good++;
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(good.load(), 60);
}

// ---------------------------------------------------------------- local node

TEST(archivist_api_routes, LocalNodeMixesAlarmRecordings)
{
    // Five rows in two tables, with starts from 10:00 to 10:20. The recording n0 and the alarm a1
    // both have size 0, but they are treated differently below.
    insertRecording("archivist_recording", "M1", "1", "normal", "2024-09-01 10:00:00", "2024-09-01 10:10:00", 10, 5, "n1");
    insertRecording("archivist_recording", "M1", "1", "splice", "2024-09-01 10:05:00", "2024-09-01 10:15:00", 10, 5, "s1");
    insertRecording("archivist_recording", "M1", "1", "normal", "2024-09-01 10:20:00", "2024-09-01 10:30:00", 0, 5, "n0");
    insertRecording("archivist_alarm_mix", "M1", "1", "alarm", "2024-09-01 10:02:00", "2024-09-01 10:03:00", 0, 0, "a1");
    insertRecording("archivist_alarm_mix", "M1", "1", "alarm", "2024-09-01 10:12:00", "2024-09-01 10:13:00", 7, 1, "a2");
    json q = {{"device_id", "M1"}, {"channel_id", 1}, {"start_time", "20240901090000"}, {"end_time", "20240901110000"},
              {"page_index", 1}, {"page_size", 10}, {"sort_by_time", "desc"}};
    auto names = [](const Reply &r) {
        std::vector<std::string> v;
        for (const auto &f : r.data()["record_files"]) v.push_back(f["file_name"]);
        return v;
    };
    Reply r = B("recordings/query_record_files", q);
    ASSERT_EQ(r.code(), 1000) << r.body;
    // Both tables are merged and sorted by start time, latest first: 10:12, 10:05, 10:02, 10:00.
    // The empty recording is left out, while the empty row of the alarm table is listed.
    EXPECT_EQ(names(r), (std::vector<std::string>{"a2.zuq", "s1.zuq", "a1.zuq", "n1.zuq"}));
    EXPECT_EQ(r.data()["total"], 4);
    q["record_type"] = "alarm";
    r = B("recordings/query_record_files", q);
    EXPECT_EQ(names(r), (std::vector<std::string>{"a2.zuq", "a1.zuq"}));
    // "normal" leaves out the splice recording as well as the alarms.
    q["record_type"] = "normal";
    r = B("recordings/query_record_files", q);
    EXPECT_EQ(names(r), (std::vector<std::string>{"n1.zuq"}));
    q["record_type"] = "";
    // Page 2 of size 3 skips three of the four merged rows. Paging each table by itself would give
    // another result.
    q["page_index"] = 2;
    q["page_size"] = 3;
    r = B("recordings/query_record_files", q);
    EXPECT_EQ(names(r), (std::vector<std::string>{"n1.zuq"}));
    EXPECT_EQ(r.data()["total"], 4);
    // Full records: "alarm" reads the alarm table, anything else only normal rows.
    json all = {{"device_id", "M1"}, {"channel_id", 1}, {"start_time", "2024-09-01 09:00:00"}, {"end_time", "2024-09-01 11:00:00"}};
    // One row is left of the three in the recording table: the splice and the empty recording do
    // not count here.
    EXPECT_EQ(B("recordings/query_record_files_all", all).data()["record_files"].size(), 1u);
    all["record_type"] = "alarm";
    EXPECT_EQ(B("recordings/query_record_files_all", all).data()["record_files"].size(), 2u);
}

// One index line for a frame of `size` bytes at `offset`, with its time in milliseconds. The line
// end belongs to it and is counted in the index sizes expected below.
std::string indexLine(int64_t size, int64_t offset, uint64_t ts)
{
    return svc::Sprintf("{\"size\":%lld,\"offset\":%lld,\"frame_timestamp\":%llu,\"system_framestamp\":1}\n", (long long)size,
                        (long long)offset, (unsigned long long)ts);
}

TEST(archivist_api_routes, LocalNodeRepairsUnfinishedRowsFromIndexFiles)
{
    // Row 1: index on node B itself; row 2: index on node A, read through
    // A's download route; row 3: finished meanwhile (never overwritten).
    const std::string idx = indexLine(100, 0, 1000) + indexLine(200, 5000, 61000) + indexLine(300, 9000, 121000);
    // The repair trusts the last line but one: the frame at 61000 ms is 60 s after the first, so
    // the recording ends at 10:01:00 and holds 5000 + 200 = 5200 bytes.
    const std::string pB = g_b->tree->put("alarm/20240101/U9/1/u9r1.qdf", idx);
    // Ends in a fragment, which is dropped. Of the three whole lines the second counts: 30500 ms
    // give 30 s, the half second being cut, and 700 + 60 = 760 bytes.
    const std::string pA = g_a->tree->put("alarm/20240101/U9/1/u9r2.qdf", indexLine(50, 0, 0) + indexLine(60, 700, 30500) + indexLine(70, 900, 40000) + "{\"size\":");
    // Adds an unfinished alarm row, marked by its placeholder end time. The update time is set
    // back ten seconds because rows updated just now are passed over.
    auto add = [](const std::string &dir, const std::string &name, const std::string &node, int reported) {
        ASSERT_EQ(g_db->sql("insert into archivist_recording (device_id,channel_id,record_type,vosq_provider,file_path,zuq_file_name,"
                            "qdf_file_name,start_time,end_time,expire_time,archivist_ip,device_report_end,update_time) values "
                            "('U9','1','alarm','local','" + dir + "','" + name + ".zuq','" + name + ".qdf',"
                            "'2024-01-01 10:00:00','1900-01-01 00:00:00','2099-01-01 00:00:00','" + node + "'," +
                            std::to_string(reported) + ", now() - interval 10 second)"),
                  0);
    };
    add(fs::path(pB).parent_path().string(), "u9r1", "127.0.0.2", 0);
    // The row names node A, so node B cannot open the file in its own tree and has to ask A for
    // it.
    add(fs::path(pA).parent_path().string(), "u9r2", "127.0.0.1", 0);
    add(fs::path(pB).parent_path().string(), "u9r1", "127.0.0.2", 1);
    json all = {{"device_id", "U9"}, {"channel_id", 1}, {"start_time", "2024-01-01 09:00:00"}, {"end_time", "2024-01-01 11:00:00"},
                {"record_type", "alarm"}, {"enable_update_unfinished_recording", true}};
    Reply r = B("recordings/query_record_files_all", all);
    ASSERT_EQ(r.code(), 1000) << r.body;
    EXPECT_EQ(r.data()["total"], 0);  // the alarm table has none
    // The index size covers the two lines that were used and not the third, so that both sizes
    // describe the same state of the recording.
    EXPECT_EQ(sqlOne("select concat_ws('|',end_time,file_size,qdf_file_size) from archivist_recording where "
                     "zuq_file_name='u9r1.zuq' and device_report_end=0"),
              svc::Sprintf("2024-01-01 10:01:00|5200|%zu", (indexLine(100, 0, 1000) + indexLine(200, 5000, 61000)).size()));
    EXPECT_EQ(sqlOne("select concat_ws('|',end_time,file_size,qdf_file_size) from archivist_recording where "
                     "zuq_file_name='u9r2.zuq'"),
              svc::Sprintf("2024-01-01 10:00:30|760|%zu", (indexLine(50, 0, 0) + indexLine(60, 700, 30500)).size()));
    // Same files as the first row, but the device has reported its end. The row keeps even its
    // placeholder values, since a report outranks the repair.
    EXPECT_EQ(sqlOne("select concat_ws('|',end_time,file_size) from archivist_recording where zuq_file_name='u9r1.zuq' and "
                     "device_report_end=1"),
              "1900-01-01 00:00:00|0");
}

}  // namespace

namespace {

// Feeds index texts straight to the parser that the repair uses, so each rule and each error text
// can be checked without a database or a node.
TEST(archivist_api_routes, IndexFileLines)
{
    // Three frames at 1000, 3500 and 9000 ms. With all three, the second is the last but one: 300
    // + 200 = 500 bytes, and 2500 ms give two whole seconds.
    const std::string l1 = indexLine(100, 0, 1000), l2 = indexLine(200, 300, 3500), l3 = indexLine(5, 600, 9000);
    struct Case {
        const char *name;
        std::string data;
        const char *error;  // nullptr: success
        int64_t zuq, qdf;
        const char *end;
    } cases[] = {
        {"three lines", l1 + l2 + l3, nullptr, 500, (int64_t)(l1 + l2).size(), "2024-01-01 10:00:02"},
        {"two lines", l1 + l2, nullptr, 100, (int64_t)l1.size(), "2024-01-01 10:00:00"},
        {"cut last line", l1 + l2 + "{\"size\":3", nullptr, 100, (int64_t)l1.size(), "2024-01-01 10:00:00"},
        {"one line", l1, "no second last line in qdf file", 0, 0, ""},
        {"empty", "", "no first line in qdf file", 0, 0, ""},
        {"no json", "}}\n}\n", "invalid character in qdf line", 0, 0, ""},
        {"time going back", l2 + l1 + l1, "time: invalid duration", 0, 0, ""},
        {"negative size", indexLine(-1, 0, 0) + l1 + l1, "json: negative size or offset in qdf line", 0, 0, ""},
    };
    for (const auto &c : cases) {
        alarm_recording::QdfLatestInfo info;
        svc::Error e = alarm_recording::getRecordingLatestInfoFromQdffile("t", "2024-01-01 10:00:00", c.data, info);
        // On an error the exact text is compared and info is not looked at; the numbers in those
        // rows merely fill the table.
        if (c.error) {
            EXPECT_EQ(e.text(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(e.ok()) << c.name << " " << e.text();
        EXPECT_EQ(info.zuqFileSize, c.zuq) << c.name;
        EXPECT_EQ(info.qdfFileSize, c.qdf) << c.name;
        EXPECT_EQ(info.endTime, c.end) << c.name;
        // The successful cases all begin with the same line of size 100, and the first frame's
        // size is taken from there.
        EXPECT_EQ(info.firstIFrameSize, 100) << c.name;
    }
}

TEST(archivist_api_routes, RepairSelectsRecentRowsOnlyAndReadsLargeIndexes)
{
    // An index a little over the first 200 KiB read: read a second time.
    std::string big;
    // Serves as both offset and time of a line and grows by 40. When the loop ends it is one step
    // beyond the last line, so that line has ts - 40 and the one before it ts - 80.
    uint64_t ts = 0;
    while (big.size() <= 204800) big += indexLine(10, (int64_t)ts, ts), ts += 40;
    const std::string pBig = g_b->tree->put("alarm/20240101/V9/1/big.qdf", big);
    // A single line has no last but one, so nothing can be derived from this index.
    const std::string pOne = g_b->tree->put("alarm/20240101/V9/1/one.qdf", indexLine(9, 0, 0));
    // The two times are SQL expressions put in without quotes, so they are worked out by the
    // database's own clock, whatever the clock of the test says.
    auto add = [](const std::string &path, const std::string &name, const std::string &updated, const std::string &added) {
        ASSERT_EQ(g_db->sql("insert into archivist_recording (device_id,channel_id,record_type,vosq_provider,file_path,zuq_file_name,"
                            "qdf_file_name,start_time,end_time,expire_time,archivist_ip,update_time,add_time) values ('V9','1',"
                            "'alarm','local','" + fs::path(path).parent_path().string() + "','" + name + ".zuq','" +
                            fs::path(path).filename().string() + "','2024-01-01 10:00:00','1900-01-01 00:00:00',"
                            "'2099-01-01 00:00:00','127.0.0.2'," + updated + "," + added + ")"),
                  0);
    };
    add(pBig, "vbig", "now() - interval 5 second", "now()");
    add(pBig, "vfresh", "now() + interval 1 hour", "now()");  // updated just now: passed over
    // Added 61 minutes ago, one more than the hour within which rows are still repaired. Its index
    // would be good, so age is the only thing that keeps it out.
    add(pBig, "vold", "now() - interval 5 second", "now() - interval 61 minute");
    add(pOne, "vone", "now() - interval 5 second", "now()");
    json all = {{"device_id", "V9"}, {"channel_id", 1}, {"start_time", "2024-01-01 09:00:00"}, {"end_time", "2024-01-01 11:00:00"},
                {"enable_update_unfinished_recording", true}};
    ASSERT_EQ(B("recordings/query_record_files_all", all).code(), 1000);
    // Cuts off the last line: the inner search finds its closing brace, the outer one the brace of
    // the line before, and the 2 takes in that brace and its line end.
    const std::string cut = big.substr(0, big.rfind('}', big.rfind('}') - 1) + 2);
    // Offset ts - 80 of the last line but one plus its 10 bytes. A value worked out from the first
    // 200 KiB alone would be smaller.
    EXPECT_EQ(sqlOne("select file_size from archivist_recording where zuq_file_name='vbig.zuq'"),
              std::to_string((int64_t)((ts - 80)) + 10));
    EXPECT_EQ(sqlOne("select qdf_file_size from archivist_recording where zuq_file_name='vbig.zuq'"), std::to_string(cut.size()));
    // The rows passed over for being too fresh or too old, and the one whose index is too short,
    // all keep their size of 0.
    EXPECT_EQ(sqlOne("select file_size from archivist_recording where zuq_file_name in ('vfresh.zuq','vold.zuq','vone.zuq') "
                     "order by zuq_file_name"),
              "0\n0\n0");
    // The one-line index kept its values but got a fresh update stamp.
    EXPECT_EQ(sqlOne("select timestampdiff(second, update_time, now()) < 5 from archivist_recording where zuq_file_name='vone.zuq'"),
              "1");
    // The count answers "normal" rows unless "alarm" is asked for.
    Reply r = B("recordings/query_record_files_all", all);
    EXPECT_EQ(r.data()["total"], 0);
}

TEST(archivist_api_routes, UnfinishedRowsOnAnObjectStoreAreReadFromTheirBucket)
{
    // A device-uploaded alarm recording of a node that records to an
    // object store: its index lies in the row's bucket.
    qorv::test::S3rverServer s3({"rec-idx"});
    ASSERT_EQ(s3.start(), 0);
    auto store = storage::s3::NewVosqClient("S3RVER", "S3RVER", "http://" + s3.endpoint(), "us-east-1");
    const std::string idx = indexLine(100, 0, 1000) + indexLine(200, 5000, 61000) + indexLine(300, 9000, 121000);
    ASSERT_TRUE(store->Upload("rec-idx", "w9.qdf", "recording/W9/1/alarm/w9.qdf", idx).ok());
    // The provider and bucket in the row lead to the index; the file_path is the key's folder in
    // the bucket and not a path on a disk.
    ASSERT_EQ(g_db->sql("insert into archivist_recording (device_id,channel_id,record_type,vosq_provider,bucket_name,"
                        "file_path,zuq_file_name,qdf_file_name,start_time,end_time,expire_time,archivist_ip,update_time) "
                        "values ('W9','1','alarm','quanlo','rec-idx','recording/W9/1/alarm','w9.zuq','w9.qdf',"
                        "'2024-01-01 10:00:00','1900-01-01 00:00:00','2099-01-01 00:00:00','127.0.0.9',"
                        "now() - interval 10 second)"),
              0);
    // The checker is used by itself, without an API node around it, and is called directly for one
    // device and channel.
    alarm_recording::alarmUnfinishedRecordingCheckerWrapper::Options co;
    co.db = g_mysql;
    co.storage = store.get();
    // Equal to the archivist_ip of the row, so that the row belongs to this checker's own node.
    co.lanAddr = "127.0.0.9";
    alarm_recording::alarmUnfinishedRecordingCheckerWrapper checker(std::move(co));
    std::vector<alarm_recording::unfinishedRecordingInfo> rows;
    ASSERT_TRUE(checker.CheckAndUpdateUnfinishedRecording("W9", "1", nullptr, nullptr, rows).ok());
    ASSERT_EQ(rows.size(), 1u);
    // The index has the same lines as in the test with local files, so the result is the same: 60
    // s and 5200 bytes, whatever place it was read from.
    EXPECT_EQ(sqlOne("select concat_ws('|',end_time,file_size,qdf_file_size) from archivist_recording where "
                     "zuq_file_name='w9.zuq'"),
              svc::Sprintf("2024-01-01 10:01:00|5200|%zu", (indexLine(100, 0, 1000) + indexLine(200, 5000, 61000)).size()));
}

// On loopback a configured certificate is left aside, so that calls within the machine work
// without TLS.
TEST(archivist_api_routes, LoopbackListenerIsPlainHTTPEvenWithACertificate)
{
    svc::config::ServiceConfig cfg;
    cfg.ConfigurationCenter = "local";
    cfg.APIService.ListeningIP = "127.0.0.1";
    cfg.APIService.LanAddr = "127.0.0.1";
    cfg.APIService.ListeningPort = 0;
    // Neither file exists. A listener that tried to load them could not start, so a successful
    // start shows that they were not needed.
    cfg.APIService.CertPath = "/nonexistent/cert.pem";
    cfg.APIService.KeyPath = "/nonexistent/key.pem";
    FakeControl control;
    api::RecordingApi a(cfg, g_mysql, nullptr, nullptr, control);
    ASSERT_TRUE(a.start().ok());
    ASSERT_EQ(a.ports().size(), 1u);  // lan_addr equal to listening_ip: one listener
    // The port was given as 0 and picked by the system, so it has to be asked for after the start.
    EXPECT_EQ(Post("127.0.0.1", a.ports()[0], "health/get_register_status", "{}", nullptr).code(), 1000);
    a.stop();
}

TEST(archivist_api_routes, DiskCleaningOfADayDeletesTheSpliceRowsOfItsFolder)
{
    // Splice recordings are re-timed, so only their folder names the day
    // they lie in: root/S/splice/<day>/<task id>/<index>/<device>/<channel>.
    struct Row {
        const char *task, *day, *node;
    } rows[] = {
        {"SPT1", "20240303", "10.9.9.9"}, {"SPT1", "20240303", "10.9.9.9"},  // all in the day: rows and task go
        {"SPT2", "20240303", "10.9.9.9"}, {"SPT2", "20240304", "10.9.9.9"},  // one left on the next day: task stays
        {"SPT3", "20240303", "10.9.9.9"},                                    // still running: task stays
        {"SPT4", "20240303", "10.9.9.8"},                                    // another node's
        {"SPT5", "20240302", "10.9.9.9"},                                    // another day
    };
    // Numbers the files, so that the update below finds just the row inserted in the same round.
    int i = 0;
    for (const Row &r : rows) {
        std::string name = "sp" + std::to_string(i++);
        // All rows get the same start time, years away from the day to be cleaned. A deletion that
        // went by start time would find none of them.
        insertRecording("archivist_splice_recording", "SPD", "1", "splice", "2000-01-01 00:00:00", "2000-01-01 00:00:10",
                        1, 1, name, ",splice_task_id", std::string(",'") + r.task + "'");
        // insertRecording writes a fixed node and folder, so both are put right here to what the
        // case needs.
        ASSERT_EQ(g_db->sql(std::string("update archivist_splice_recording set archivist_ip='") + r.node +
                            "', file_path='/rec/SN1/splice/" + r.day + "/" + r.task + "/1/SPD/1' where zuq_file_name='" +
                            name + ".zuq'"),
                  0);
    }
    // Statuses are 2 for the running task and 3 for the others, and one task belongs to the other
    // node, matching its recording.
    for (const char *t : {"SPT1", "SPT2", "SPT3", "SPT4", "SPT5"})
        ASSERT_EQ(g_db->sql(std::string("insert into archivist_splice_task (task_id,task_status,archivist_ip) values ('") +
                            t + "'," + (std::string(t) == "SPT3" ? "2" : "3") + ",'" +
                            (std::string(t) == "SPT4" ? "10.9.9.8" : "10.9.9.9") + "')"),
                  0);
    ASSERT_TRUE(recorder::deleteLocalRecordFilesFromDatabaseByDate(*g_mysql, "10.9.9.9", "20240303").ok());
    // "/rec/SN1/splice/" has 16 characters, and SQL counts from 1, so the eight digits of the day
    // begin at 17. What is left are the next day's row, the other node's and the earlier day's.
    EXPECT_EQ(sqlOne("select group_concat(concat(splice_task_id,' ',substring(file_path,17,8)) order by splice_task_id, "
                     "file_path separator '|') from archivist_splice_recording where device_id='SPD'"),
              "SPT2 20240304|SPT4 20240303|SPT5 20240302");
    // Only the first task is gone, the one that lost its last recording and was not running. The
    // third has no rows left either but stays because it still runs.
    EXPECT_EQ(sqlOne("select group_concat(task_id order by task_id separator '|') from archivist_splice_task "
                     "where task_id like 'SPT%'"),
              "SPT2|SPT3|SPT4|SPT5");
}

TEST(archivist_api_routes, CalendarDeletionHelpersAndDiskCheck)
{
    // One second decides: the row from 23:59:58 belongs to the day, and the one from 23:59:59 does
    // not, just as the calendar leaves out a month's last second.
    insertRecording("archivist_recording", "L1", "1", "normal", "2024-03-03 23:59:58", "2024-03-04 00:10:00", 1, 1, "l1");
    insertRecording("archivist_recording", "L1", "1", "normal", "2024-03-03 23:59:59", "2024-03-04 00:10:00", 1, 1, "l2");
    // This alarm starts two days before the day that is cleaned, and it is expected to go with it.
    insertRecording("archivist_alarm_mix", "L1", "1", "alarm", "2024-03-01 00:00:00", "2024-03-01 00:10:00", 1, 1, "l3");
    // insertRecording writes node A's address. The rows move to an address of their own, so the
    // cleaning cannot touch rows of other tests.
    ASSERT_EQ(g_db->sql("update archivist_recording set archivist_ip='10.9.9.9' where device_id='L1'"), 0);
    ASSERT_EQ(g_db->sql("update archivist_alarm_mix set archivist_ip='10.9.9.9' where device_id='L1'"), 0);
    // Seven digits, and then a day that does not exist. Both must fail before anything is deleted,
    // which the count of 2 confirms.
    EXPECT_TRUE(recorder::deleteLocalRecordFilesFromDatabaseByDate(*g_mysql, "10.9.9.9", "2024033").failed());
    EXPECT_TRUE(recorder::deleteLocalRecordFilesFromDatabaseByDate(*g_mysql, "10.9.9.9", "20240230").failed());
    EXPECT_EQ(rowCount("archivist_recording", "device_id='L1'"), 2);
    ASSERT_TRUE(recorder::deleteLocalRecordFilesFromDatabaseByDate(*g_mysql, "10.9.9.8", "20240303").ok());
    EXPECT_EQ(rowCount("archivist_recording", "device_id='L1'"), 2);  // another node's rows
    ASSERT_TRUE(recorder::deleteLocalRecordFilesFromDatabaseByDate(*g_mysql, "10.9.9.9", "20240303").ok());
    EXPECT_EQ(sqlOne("select zuq_file_name from archivist_recording where device_id='L1'"), "l2.zuq");
    EXPECT_EQ(rowCount("archivist_alarm_mix", "device_id='L1'"), 0);

    // Starts as false, and each check below expects the opposite of the value before it, so a call
    // that left the variable alone would be noticed.
    bool enough = false;
    // With an object store as provider there is no local disk to measure, so the answer is yes
    // even without a disk manager.
    ASSERT_TRUE(recorder::CheckHdiskHasSufficientDiskSpace("quanlo", nullptr, 100, enough).ok());
    EXPECT_TRUE(enough);
    ASSERT_TRUE(recorder::CheckHdiskHasSufficientDiskSpace("local", g_a->tree->disks.get(), 100, enough).ok());
    EXPECT_FALSE(enough);  // no share exceeds 100 %
    // Any share from 0 up exceeds -1, so this threshold is met even on an empty disk.
    ASSERT_TRUE(recorder::CheckHdiskHasSufficientDiskSpace("local", g_a->tree->disks.get(), -1, enough).ok());
    EXPECT_TRUE(enough);
}

}  // namespace

namespace {

// A storage client that opens nothing: the object stores without a bucket.
class RefusingClient : public storage::Client {
public:
    svc::Error DeleteFiles(const std::vector<std::string> &, const storage::Options &) override { return svc::Error(); }
    std::string GetEndpoint() const override { return ""; }
    std::string GetProvider() const override { return "quanlo"; }
    svc::Error NewFileReader(const std::string &, const storage::Options &, std::unique_ptr<storage::FileReader> &) override
    {
        // Gives the error of a store without a bucket, which lets a test see whether a request
        // went to the store at all.
        return svc::Error::New(storage::kErrNoBucketName);
    }
    svc::Error NewFileWriter(const std::string &, const std::string &, const storage::Options &,
                             std::unique_ptr<storage::FileWriter> &) override
    {
        return storage::ErrNotSupport();
    }
    // Builds the folder from device, channel and type, in the layout that the upload path is
    // compared with below.
    svc::Error CalcRecordingDir(const std::string &d, const std::string &c, const std::string &t, std::string &out) override
    {
        out = "recording/" + d + "/" + c + "/" + t;
        return svc::Error();
    }
};

// A node set up for an object store, with a fake identity service behind it: temporary credentials
// come from that service, upload paths from the storage client, and ranged reads go to the store.
TEST(archivist_api_routes, ObjectStoreNodeCredentialsPathsAndRangedReads)
{
    qorv::test::FakeVosqIam iam{"acct", "svc-user", "s3cret-pass", "cn-north-1"};
    ASSERT_EQ(iam.start(), 0);
    storage::ql::iamClientWrapper wrapper;
    storage::ql::IAMSettings s;
    s.endpoint = iam.endpoint();
    s.account = "acct";
    s.username = "svc-user";
    s.password = "s3cret-pass";
    s.project = "cn-north-1";
    s.caCertFile = iam.ca_file();
    ASSERT_TRUE(wrapper.Start(s).ok());
    // The token is fetched in the background after Start, so requests have to wait for it; ten
    // seconds are allowed.
    ASSERT_TRUE(qorv::test::wait_for([&] { return !wrapper.getToken().empty(); }, 10000));

    svc::config::ServiceConfig cfg;
    cfg.ConfigurationCenter = "apollo";
    cfg.APIService.ListeningIP = "127.0.0.1";
    cfg.APIService.ListeningPort = 0;
    cfg.Vosq.VosqProvider = "quanlo";
    cfg.Vosq.Endpoint = "vosq.example:9000";
    cfg.Vosq.BucketName = "alarms";
    setKeys(cfg);
    // Store and control are declared before the node, and so they are still alive when it is
    // destroyed.
    RefusingClient store;
    FakeControl control;
    control.iam = &wrapper;
    control.storage = &store;
    control.disks = g_a->tree->disks.get();  // a tree, so that the ranged read reaches the store
    api::RecordingApi node(cfg, g_mysql, nullptr, nullptr, control);
    ASSERT_TRUE(node.start().ok());
    const int port = node.ports()[0];
    // Signs with this node's own configuration; the helpers A and B would go to the shared nodes.
    auto post = [&](const std::string &path, const json &b) { return Post("127.0.0.1", port, path, b.dump(), &cfg.JWTKeyInterface); };

    Reply r = post("recordings/get_temporary_aksk", {{"device_id", "D5"}, {"need_aksk", true}});
    ASSERT_EQ(r.code(), 1000) << r.body;
    EXPECT_EQ(r.data()["ak"], "TMPAK");
    EXPECT_FALSE(r.data()["sk"].get<std::string>().empty());
    EXPECT_EQ(r.data()["endpoint"], "vosq.example:9000");
    EXPECT_EQ(r.data()["bucket_name"], "alarms");
    EXPECT_EQ(r.data()["vosq_provider"], "quanlo");
    EXPECT_EQ(r.data()["file_path"], "recording/D5");
    // 10800 s are three hours.
    EXPECT_EQ(r.data()["expire_time"], 10800);
    // From here on the service fails. The same request now gives 1006, so the credentials of the
    // earlier success are not handed out again.
    iam.set_credential_reply(500, "{}");
    EXPECT_EQ(post("recordings/get_temporary_aksk", {{"device_id", "D5"}, {"need_aksk", true}}).code(), 1006);

    r = post("recordings/get_upload_url", {{"device_id", "D5"}, {"channel_id", 2}, {"record_type", "alarm"}});
    ASSERT_EQ(r.code(), 1000);
    const std::string p = r.data()["file_path"];
    EXPECT_EQ(p.rfind("recording/D5/2/alarm/", 0), 0u) << p;
    // The folder is followed by a name of 18 characters, as long as the one the local node gives
    // out.
    EXPECT_EQ(p.size(), std::string("recording/D5/2/alarm/").size() + 18);

    // The file does exist in the local tree. The ranged read fails all the same, since it goes to
    // the refusing store, while the whole file is read from the disk.
    const std::string f = g_a->tree->put("normal/20240101/OS/1/f.qdf", "0123456789");
    r = post("recordings/download_record_file", {{"file_path", f}, {"offset", 0}, {"download_size", 5}});
    EXPECT_EQ(r.status, 500);
    r = post("recordings/download_record_file", {{"file_path", f}, {"download_size", -1}});
    EXPECT_EQ(r.body, "0123456789");
    // The node stops before the wrapper, because its handlers ask the wrapper for credentials.
    node.stop();
    wrapper.Stop();
}

}  // namespace

namespace {

// The cache has 50 buffers of 2 MiB and hands out the free one with the lowest index. If the
// request is too large or none is free it returns null, and the caller has to do without.
TEST(archivist_api_routes, DownloadBufferCacheLendsFiftyBuffers)
{
    api::downloadCacheWrapper cache;
    EXPECT_EQ(cache.malloc(2097153), nullptr);
    std::vector<api::downloadBufNode *> lent;
    for (int i = 0; i < 50; ++i) {
        // A request for 10 bytes gets a full buffer of 2097152 bytes like the largest one does, so
        // callers must go by the length they asked for and not by the size of the buffer.
        api::downloadBufNode *n = cache.malloc(i == 0 ? 2097152 : 10);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->index, i);
        EXPECT_EQ(n->buf.size(), 2097152u);
        lent.push_back(n);
    }
    EXPECT_EQ(cache.malloc(1), nullptr);
    // Giving back null is allowed and frees nothing: the next request still comes away empty.
    cache.free(nullptr);
    EXPECT_EQ(cache.malloc(1), nullptr);
    // Two buffers come back, and the next two requests get 7 before 9.
    cache.free(lent[7]);
    cache.free(lent[9]);
    EXPECT_EQ(cache.malloc(1)->index, 7);
    EXPECT_EQ(cache.malloc(1)->index, 9);
}

}  // namespace

namespace {

// In local mode a lan address that differs from the listening address gets a listener too, on the
// same port; with a configuration centre the listening address is the only one served.
TEST(archivist_api_routes, LocalModeServesTheLanAddressToo)
{
    svc::config::ServiceConfig cfg;
    cfg.ConfigurationCenter = "local";
    cfg.APIService.ListeningIP = "127.0.0.1";
    cfg.APIService.LanAddr = "127.0.0.4";
    // A definite port and not 0, as the loop below uses this one number for both addresses.
    cfg.APIService.ListeningPort = qorv::test::free_tcp_port();
    FakeControl control;
    api::RecordingApi a(cfg, g_mysql, nullptr, nullptr, control);
    ASSERT_TRUE(a.start().ok());
    ASSERT_EQ(a.ports().size(), 2u);
    for (const char *host : {"127.0.0.1", "127.0.0.4"})
        EXPECT_EQ(Post(host, (int)cfg.APIService.ListeningPort, "health/get_register_status", "{}", nullptr).code(), 1000) << host;
    // Has to come before the second API starts, which listens on the same address and port.
    a.stop();
    // Changed after the first API has stopped. The two addresses still differ, so the mode alone
    // brings the listeners down to one.
    cfg.ConfigurationCenter = "apollo";
    api::RecordingApi b(cfg, g_mysql, nullptr, nullptr, control);
    ASSERT_TRUE(b.start().ok());
    EXPECT_EQ(b.ports().size(), 1u);
    b.stop();
}

}  // namespace
