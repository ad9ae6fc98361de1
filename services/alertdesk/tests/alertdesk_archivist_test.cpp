// The alarm service with a real archivist node for its recording upload
// material: the node (provider Vosq over s3rver, its temporary credentials
// from an HTTPS stand-in of the Vosq IAM, its media keys under the key
// agent's master key) answers the credential route, the alarm report
// carries what it answered and is published on the real RabbitMQ; what the
// node refuses, and a node that does not answer, make the report fail and
// nothing is published.
#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>

#include "alertdesk/config/config.h"
#include "alertdesk/mq/alarm_publisher.h"
#include "alertdesk/service/api.h"
#include "alertdesk/service/store.h"
#include "http_client/http_client.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/archivist_node.h"
#include "tests/support/fake_vosq_iam.h"
#include "tests/support/s3rver_server.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
namespace svcs = alertdesk::service;
namespace cfgns = alertdesk::config;

// The node's options, the service's interface key slots and bearer() all take this one value, so
// tokens signed on one side verify on the other. The random tail changes the key from run to run.
const std::string kIface = "alertdesk-archivist-interface-key-" + qorv::test::random_text(8);
// Kept different from kIface so that parsing the recording token with it also shows which key
// signed the token.
const std::string kCloud = "alertdesk-archivist-cloud-key-0123456789";
const std::string kIamPass = "iam-pass-" + qorv::test::random_text(6);

// These stay null until SetUp fills them in order of dependency. An ASSERT that fails there
// returns early and leaves the later ones null, which TearDown has to cope with.
qorv::test::KeldAgentProcess *g_agent;
qorv::test::MariaDbServer *g_db;
qorv::test::RedisServer *g_redis;
qorv::test::RabbitMqServer *g_mq;
qorv::test::S3rverServer *g_s3;
qorv::test::FakeVosqIam *g_iam;
qorv::test::ArchivistNode *g_node;
std::shared_ptr<svc::database::MysqlDB> g_mysql;
svcs::Store *g_store;
alertdesk::mq::AlarmPublisher *g_publisher;
qorv::test::AmqpTestClient *g_reader;
svcs::Api *g_api;

// Runs once around all tests of the program, so the tests share the servers, the tables and the
// one queue. Each test therefore uses device ids of its own and reads every message it caused.
class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        svc::http_client::SetIssuer("alertdesk");
        g_agent = new qorv::test::KeldAgentProcess();
        // The id given here comes back as the prefix "mk1." of the wrapped media key checked
        // below.
        ASSERT_EQ(g_agent->set_master_key("mk1", std::string(32, 'm')), 0);
        ASSERT_EQ(g_agent->start(), 0);
        g_db = new qorv::test::MariaDbServer("alertdesk_nodes", "alertdesk");
        ASSERT_EQ(g_db->start(), 0);
        // The node's tables live in the same database as the alarm service's and must exist before
        // the node starts.
        ASSERT_EQ(qorv::test::create_archivist_tables(*g_db), 0);
        g_redis = new qorv::test::RedisServer("redis-" + qorv::test::random_text(10));
        ASSERT_EQ(g_redis->start(), 0);
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
        // The bucket name must match vosq.bucket in the node's YAML below.
        g_s3 = new qorv::test::S3rverServer({"recording"});
        ASSERT_EQ(g_s3->start(), 0);
        // Account, user, password and region are repeated in the node's YAML below and must stay
        // equal to it.
        g_iam = new qorv::test::FakeVosqIam("acct", "svc-user", kIamPass, "us-east-1");
        ASSERT_EQ(g_iam->start(), 0);

        qorv::test::ArchivistNodeOptions o;
        o.binary = ARCHIVIST_BINARY;
        o.agent = g_agent;
        o.db = g_db;
        o.redis = g_redis;
        o.mq = g_mq;
        o.interfaceKey = kIface;
        // Edits the node's YAML. It captures nothing because it reads only globals, and g_s3 and
        // g_iam must already be running, since their endpoints are asked for here. Secrets go in
        // encrypted by the agent, the rest in plain text.
        o.configure = [](YAML::Node &y, qorv::test::KeldAgentProcess &agent) {
            y["vosq"]["provider"] = "quanlo";
            y["vosq"]["ak"] = agent.encrypt_field("S3RVER");
            y["vosq"]["sk"] = agent.encrypt_field("S3RVER");
            y["vosq"]["endpoint"] = "http://" + g_s3->endpoint();
            y["vosq"]["region"] = "us-east-1";
            y["vosq"]["bucket"] = "recording";
            y["vosq"]["iam_endpint"] = g_iam->endpoint();
            y["vosq"]["iam_account"] = "acct";
            y["vosq"]["iam_username"] = "svc-user";
            y["vosq"]["iam_password"] = agent.encrypt_field(kIamPass);
        };
        // The node verifies the IAM's certificate against the system's
        // trust, which here is the stand-in's own certificate.
        o.env = {{"SSL_CERT_FILE", g_iam->ca_file()}};
        g_node = new qorv::test::ArchivistNode(o, "alarm");
        ASSERT_EQ(g_node->start(), 0) << g_node->output();

        // The configuration is one object for the whole process, so it is reset and then filled by
        // hand instead of through the centre's handlers.
        cfgns::ServiceConfig &c = cfgns::GetConfig();
        c.Reset();
        c.ConfigurationCenter = "apollo";
        c.JWTKeyInterface.SetAll(kIface, kIface, kIface);
        c.JWTKeyInterface.Expire = 60;
        c.JWTKeyCloudstorage.SetAll(kCloud, kCloud, kCloud);
        c.ArchivistInner = g_node->wanAddr();
        c.OrvaneInner = "127.0.0.1:1";  // pictures are off in these tests
        c.ArchivistAddr = "archivist.example:8080";
        c.AlarmExpiredHours = 2;
        ASSERT_TRUE(svc::database::OpenMysql(g_db->user(), g_db->password(), g_db->host(), g_db->port(),
                                             g_db->database(), 10, g_mysql)
                        .ok());
        g_store = new svcs::Store(g_mysql);
        ASSERT_TRUE(g_store->CreateTables().ok());
        g_publisher = new alertdesk::mq::AlarmPublisher();
        ASSERT_TRUE(g_publisher->Start(g_mq->amqp_uri()).ok());
        g_reader = new qorv::test::AmqpTestClient();
        ASSERT_TRUE(g_reader->open(*g_mq));
        ASSERT_TRUE(g_reader->exchange("device.alarm.exchange", "topic"));
        // Bound before any report is sent: a topic exchange drops a message that no queue is bound
        // for, and published() would then wait in vain.
        ASSERT_TRUE(g_reader->queue("alertdesk_nodes_q", "device.alarm.exchange", "device.alarm.device"));
        // No caches and false for local mode: reports take the centre path with its device
        // switches and upload material. Port 0 lets the system pick a free port, which call()
        // reads back through Port().
        g_api = new svcs::Api(g_store, g_publisher, nullptr, false);
        ASSERT_TRUE(g_api->Start("127.0.0.1", 0).ok());
    }
    // Takes things down roughly in reverse. The API goes first so that no request reaches a
    // deleted store or publisher, and the servers go after their clients. Deleting a null pointer
    // does nothing, but Stop() needs the check when SetUp broke off early.
    void TearDown() override
    {
        delete g_api;
        delete g_reader;
        if (g_publisher) g_publisher->Stop();
        delete g_publisher;
        delete g_store;
        g_mysql.reset();
        delete g_node;
        delete g_iam;
        delete g_s3;
        delete g_mq;
        delete g_redis;
        delete g_db;
        delete g_agent;
    }
};
// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, so nothing here may delete it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Servers);

// Signs a new token that lasts 60 seconds on each call. It uses EXPECT because ASSERT cannot be
// used in a function that returns a value.
std::string bearer()
{
    json c;
    c["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + 60);
    c["qorvIat"] = svc::utils::FormatRFC3339Local(time(nullptr));
    c["qorvIss"] = "gbsignal";
    std::string t;
    EXPECT_TRUE(svc::utils::JwtCreateToken(kIface, c, t).ok());
    return t;
}

json call(const std::string &path, const json &body)
{
    httplib::Client cli("127.0.0.1", g_api->Port());
    // A report is answered only after the node has been asked, and the node in turn asks the IAM,
    // so the wait is generous.
    cli.set_read_timeout(30, 0);
    auto r = cli.Post(path, {{"Authorization", "Bearer " + bearer()}}, body.dump(), "application/json");
    EXPECT_TRUE(r);
    // Without a reply the caller gets a null json, whose "code" equals no number, so its own check
    // fails too instead of crashing.
    if (!r) return json();
    return json::parse(r->body, nullptr, false);
}

// The device switch comes first, then the storage settings of channel 1, the channel alarm()
// reports on. The 30 days come back as storage_days in the recording token. A failed ASSERT leaves
// only this helper, not the test.
void enableRecording(const std::string &dev)
{
    ASSERT_EQ(call("/v1/paas/alertdesk/alarm/enable", {{"device_id", dev}, {"enable", true}})["code"], 1000);
    json s = {{"channels", {{{"device_id", dev}, {"channel_id", 1}}}}, {"enable_pic", false}, {"pic_storage_days", 7},
              {"enable_record", true}, {"record_storage_days", 30}};
    ASSERT_EQ(call("/v1/paas/alertdesk/alarm/set_cloudstorage", s)["code"], 1000);
}

json alarm(const std::string &dev, json extra = json::object())
{
    json p = {{"device_id", dev},       {"device_name", "gate"},        {"channel_type", "ipc"},
              {"channel_id", 1},        {"channel_name", "front"},      {"alarm_type", "motion"},
              {"alarm_status", "START"}, {"alarm_time", "2024-05-31 10:00:00"},
              {"alarm_uuid", "uuid-" + dev}};
    // Extras are laid over the defaults, so a caller can add flags or replace a field.
    for (auto &[k, v] : extra.items()) p[k] = v;
    return {{"method", "ALARM_REPORT"}, {"param", p}};
}

// Takes the message off the queue, or gives a null json when none arrives within ms. A message
// left unread would turn up in a later check.
json published(int ms = 10000)
{
    auto g = g_reader->get("alertdesk_nodes_q", std::chrono::milliseconds(ms));
    if (!g) return json();
    return json::parse(g->body, nullptr, false);
}

// The queue keeps its order, so a wrongly published alarm would arrive before the marker and its
// uuid would not match. This needs no waiting for a timeout, but it does need an empty queue at
// the start.
void expectNothingPublished()
{
    alertdesk::mq::mqDeviceAlarmMessageData marker;
    marker.alarm_uuid = "marker";
    ASSERT_TRUE(g_publisher->SendDeviceAlarm(marker).ok());
    json m = published();
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["data"]["alarm_uuid"], "marker");
}

TEST(AlertdeskWithArchivist, AStartAlarmCarriesTheNodesCredentialsAndKeys)
{
    enableRecording("DEVREAL");
    json r = call("/v1/paas/alertdesk/alarm/report", alarm("DEVREAL", {{"need_encrypt", true}, {"need_vosq_authinfo", true}}));
    ASSERT_EQ(r["errorcode"]["errorcode"], 0) << r.dump() << "\n" << g_node->output();
    const json &res = r["result"];
    // The IAM's temporary credentials, as the node obtained them for this
    // device's folder, and the node's own store.
    EXPECT_EQ(res["vosq_info"]["auth"]["ak"], "TMPAK");
    EXPECT_EQ(res["vosq_info"]["auth"]["sk"], "TMPSK");
    EXPECT_EQ(res["vosq_info"]["auth"]["security_token"], "TMPTOKEN");
    // The credentials' lifetime in seconds, as the node states it.
    EXPECT_EQ(res["vosq_info"]["auth"]["expire_time"], 10800);
    EXPECT_EQ(res["vosq_info"]["provider"], "quanlo");
    EXPECT_EQ(res["vosq_info"]["endpoint"], "http://" + g_s3->endpoint());
    EXPECT_EQ(res["vosq_info"]["bucket_name"], "recording");
    const std::string folder = res["record"]["file_path"];
    EXPECT_NE(folder.find("DEVREAL"), std::string::npos) << folder;
    bool policySeen = false;
    // Only token requests count, and the last one decides. With none at all policySeen stays false
    // and the check fails.
    for (const auto &q : g_iam->requests())
        if (q.target.find("securitytokens") != std::string::npos) policySeen = q.body.find("DEVREAL") != std::string::npos;
    EXPECT_TRUE(policySeen);
    // A fresh media key, and the same key wrapped under the master key.
    const std::string iv = res["record"]["encrypt_iv"], key = res["record"]["encrypt_key_plaintext"];
    const std::string wrapped = res["record"]["encrypt_key_ciphertext"];
    // An empty text would pass this test too, which is why the lengths are checked separately.
    auto hex = [](const std::string &t) { return t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos; };
    EXPECT_EQ(iv.size(), 16u);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_TRUE(hex(iv) && hex(key)) << iv << " " << key;
    // rfind with position 0 looks only at the start, so this is a prefix test. The next line makes
    // sure the plain key is not contained in its wrapped form.
    EXPECT_EQ(wrapped.rfind("mk1.", 0), 0u) << wrapped;
    EXPECT_EQ(wrapped.find(key), std::string::npos);
    EXPECT_EQ(res["record"]["encrypt_iv_metakey"], "x-amz-meta-iv");
    EXPECT_EQ(res["record"]["encrypt_key_ciphertext_metakey"], "x-amz-meta-encryptedworkingkey");
    // Our recording token names that folder.
    json claims;
    ASSERT_TRUE(svc::utils::JwtParseHMAC(res["record"]["token"], kCloud, claims).ok());
    EXPECT_EQ(claims["file_path"], folder);
    EXPECT_EQ(claims["storage_days"], 30);
    json m = published();
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["message_type"], "device_alarm");
    EXPECT_EQ(m["data"]["alarm_uuid"], "uuid-DEVREAL");

    // Keys again: a second report gets a key of its own.
    r = call("/v1/paas/alertdesk/alarm/report", alarm("DEVREAL", {{"need_encrypt", true}}));
    ASSERT_EQ(r["errorcode"]["errorcode"], 0) << r.dump();
    EXPECT_NE(r["result"]["record"]["encrypt_key_plaintext"], key);
    // Also empties the queue for the next test.
    EXPECT_TRUE(published().is_object());
}

TEST(AlertdeskWithArchivist, WhatTheNodeRefusesOrANodeThatIsDownFailsTheReport)
{
    // A device id the node will not turn into an object prefix.
    enableRecording("DEV*BAD");
    json r = call("/v1/paas/alertdesk/alarm/report", alarm("DEV*BAD", {{"need_vosq_authinfo", true}}));
    EXPECT_EQ(r["errorcode"]["errorcode"], svcs::kCodeUploadMaterial) << r.dump();
    // A failed report hands out no recording token, although recording is enabled for the device.
    EXPECT_EQ(r["result"]["record"]["token"], "");
    expectNothingPublished();

    // The node is gone.
    enableRecording("DEVDOWN");
    // The address is read for each report, so changing it while the API runs takes effect. A port
    // nobody listens on refuses the connection.
    cfgns::GetConfig().ArchivistInner = "127.0.0.1:" + std::to_string(qorv::test::free_tcp_port());
    r = call("/v1/paas/alertdesk/alarm/report", alarm("DEVDOWN", {{"need_encrypt", true}}));
    // Put back before the checks, because the configuration is shared by the whole process.
    cfgns::GetConfig().ArchivistInner = g_node->wanAddr();
    EXPECT_EQ(r["errorcode"]["errorcode"], svcs::kCodeUploadMaterial) << r.dump();
    expectNothingPublished();
}

}  // namespace
