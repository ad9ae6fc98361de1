// The cascade driver driving a lower platform that sipp plays over real
// SIP: device settings and reads (answers paired through the rendezvous),
// record lists and preset lists collected over several MESSAGEs, PTZ and
// home position, live, playback and download calls with MANSRTSP control,
// the platform's own BYE and the session check.  Every body the platform
// receives is read back from sipp's message log and compared byte for byte
// (serial numbers aside).  Waits are on the driver's calls, its log lines
// and sipp; the session check runs on the test's clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "gb_manager.h"
#include "gb_registry_stand_in.h"
#include "log/log.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/log_watch.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/sipp_process.h"
#include "tests/support/test_env.h"

namespace {

using federator::gb::PlatformGB28181;
using federator::gb::PlatformGB28181Manager;
namespace fr = federator::fleetregclient;
namespace driver = federator::driver;

const std::string kScenarios = QORV_GB_SCENARIOS;
const std::string kServerID = "34020000002000000001";
const std::string kPlatform = "34020000002000000888";
const std::string kChan1 = "34020000001310000001";  // answers everything
const std::string kChan2 = "34020000001310000002";  // answers Error, a bad SDP, a partial record list
const std::string kChan3 = "34020000001310000003";  // never answers a read; ends its call itself
const std::string kChan4 = "34020000001310000004";  // every MESSAGE refused 403
// The audio sources of chan1 and chan2: type code 136.
const std::string kSrc1 = "34020000001360000001";
const std::string kSrc2 = "34020000001360000002";
const std::string kPassword = "cascade-secret-" + qorv::test::random_text(6);
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"GB2312\"?>";

qorv::test::LogWatch *g_log;
qorv::test::TempDir *g_tmp;
gbtest::RegistryStandIn *g_registry;
std::atomic<int64_t> g_clock{2000000};
std::unique_ptr<PlatformGB28181Manager> g_mgr;
std::unique_ptr<qorv::test::SippProcess> g_sipp;
std::shared_ptr<PlatformGB28181> g_pl;
std::string g_msgFile;
qorv::test::RedisServer *g_redis;
qorv::test::RabbitMqServer *g_mq;
qorv::test::AmqpTestClient *g_amqp;
std::shared_ptr<svc::database::RedisPool> g_pool;
const char *kQueues[][2] = {{"res", "platform.status.platform_resource_notice"},
                            {"dev", "platform.status.device_changed_notice"},
                            {"org", "platform.status.organization_changed_notice"},
                            {"state", "device.status.channel_state_notice"},
                            {"name", "device.status.channel_name_notice"}};

// What the alarm service was sent.
struct Alarms {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<federator::alertdeskclient::AlarmReportParam> got;
    bool waitCount(size_t n)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return got.size() >= n; });
    }
} *g_alarms;

void replace_all(std::string &s, const std::string &from, const std::string &to)
{
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// One message sipp received, as its message log holds it.
struct Received {
    std::string first, head, callID, body;
};

// Every message sipp received so far (its log is appended as it goes).
std::vector<Received> received()
{
    std::string text = qorv::test::read_file(g_msgFile);
    std::vector<Received> out;
    const std::string mark = "message received [";
    for (size_t p = text.find(mark); p != std::string::npos; p = text.find(mark, p + 1)) {
        size_t start = text.find("\n\n", p);
        if (start == std::string::npos) break;
        start += 2;
        size_t next = text.find("\n-----------------------------------------------", start);
        std::string m = text.substr(start, next == std::string::npos ? std::string::npos : next - start);
        Received r;
        r.first = m.substr(0, m.find("\r\n"));
        size_t c = m.find("\r\nCall-ID: ");
        if (c == std::string::npos) c = m.find("\r\ni: ");
        if (c != std::string::npos) {
            size_t v = m.find(": ", c) + 2;
            r.callID = m.substr(v, m.find("\r\n", v) - v);
        }
        size_t b = m.find("\r\n\r\n");
        if (b != std::string::npos) r.body = m.substr(b + 4);
        r.head = m.substr(0, b);
        while (!r.body.empty() && r.body.back() == '\n' && r.body.find('\r') == std::string::npos) r.body.pop_back();
        out.push_back(std::move(r));
    }
    return out;
}

std::string maskSN(std::string s) { return std::regex_replace(s, std::regex("<SN>[0-9]+</SN>"), "<SN>#</SN>"); }

// The bodies of the requests of one method sipp received, serial numbers
// masked.
std::vector<std::string> bodiesOf(const std::string &method)
{
    std::vector<std::string> out;
    for (auto &r : received())
        if (r.first.rfind(method + " ", 0) == 0) out.push_back(maskSN(r.body));
    return out;
}

std::vector<std::string> messageBodies() { return bodiesOf("MESSAGE"); }

bool sawBody(const std::string &body)
{
    for (auto &b : messageBodies())
        if (b == body) return true;
    return false;
}

// The requests of one call (by the Call-ID of its INVITE) sipp received.
std::vector<Received> callOf(const std::string &inviteBodyPart)
{
    auto all = received();
    std::string id;
    for (auto &r : all)
        if (r.first.rfind("INVITE ", 0) == 0 && r.body.find(inviteBodyPart) != std::string::npos) id = r.callID;
    std::vector<Received> out;
    if (id.empty()) return out;
    for (auto &r : all)
        if (r.callID == id) out.push_back(r);
    return out;
}

std::vector<std::string> methodsOf(const std::vector<Received> &call)
{
    std::vector<std::string> out;
    for (auto &r : call) out.push_back(r.first.substr(0, r.first.find(' ')));
    return out;
}

bool waitFor(const std::function<bool()> &f, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    // sipp writes its log as the messages come: looked at again until the
    // message is there or the limit passes.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_log->wait("\x01never\x01", std::chrono::milliseconds(50));
    }
    return true;
}

driver::MediaSessParam mediaParam(const std::string &dev, const std::string &sess, int64_t port)
{
    driver::MediaSessParam p;
    p.PlatformID = kPlatform;
    p.DeviceID = dev;
    p.SessID = sess;
    p.DUVAddr.IP = "127.0.0.1";
    p.DUVAddr.Port = port;
    return p;
}

class GbControlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        svc::log::SetLevel(0);
        g_log = new qorv::test::LogWatch();
        g_tmp = new qorv::test::TempDir("fedgb-control");
        g_registry = new gbtest::RegistryStandIn(kPassword);
        g_alarms = new Alarms();
        // The notices' broker and the device records' Redis, with the
        // queues bound before anything is published.
        g_redis = new qorv::test::RedisServer("redis-" + qorv::test::random_text(10));
        ASSERT_EQ(g_redis->start(), 0);
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
        g_amqp = new qorv::test::AmqpTestClient();
        ASSERT_TRUE(g_amqp->open(*g_mq));
        ASSERT_TRUE(g_amqp->exchange("device.status.exchange", "topic"));
        for (auto &q : kQueues) ASSERT_TRUE(g_amqp->queue(q[0], "device.status.exchange", q[1]));
        std::unique_ptr<gb28181::gateway::MqWorker> worker;
        ASSERT_TRUE(gb28181::gateway::CreateMqWorker(g_mq->amqp_uri(), worker).ok());
        g_pool = svc::database::ConnectRedis("127.0.0.1", g_redis->port(), g_redis->password());
        driver::SetServicesForTest(std::make_unique<driver::Sender>(std::move(worker)),
                                   std::make_unique<driver::RedisClient>(g_pool), nullptr);
        const int port = qorv::test::free_udp_tcp_port();
        federator::gb::ManagerDeps d;
        d.registerAuth = federator::gb::ManagerDeps::AnsweredAtOnce([](const std::string &id, const fr::RegisterAuthRequest &r, bool *) {
            return g_registry->check(id, r);
        });
        d.platformInfo = federator::gb::ManagerDeps::InfoAtOnce([](const std::string &, fr::PlatformInfoRes &) {
            return svc::Error::New("transportMode empty");
        });
        d.now = [] { return g_clock.load(); };
        d.inLan = [](const std::string &) { return true; };
        d.reportAlarm = [](const federator::alertdeskclient::AlarmReportRequest &r) {
            std::lock_guard<std::mutex> g(g_alarms->mu);
            g_alarms->got.push_back(r.param);
            g_alarms->cv.notify_all();
            return svc::Error();
        };
        federator::gb::ManagerSettings s;
        s.serverID = kServerID;
        s.lanIP = s.wanIP = "127.0.0.1";
        s.lanPort = s.wanPort = port;
        s.listenIPs = {"127.0.0.1"};
        s.requestTimeout = 3;     // s: the read nobody answers waits this long
        s.recordListTimeout = 3;  // s: the partial record list
        s.mediaSessionTimeout = 120;
        s.checkPlatformStatusInterval = 30;
        s.updateResourceTimeout = 300;
        g_mgr = std::make_unique<PlatformGB28181Manager>(d, s);
        ASSERT_TRUE(g_mgr->Start().ok());

        std::string answers = qorv::test::read_file(kScenarios + "/platform_answers.xml");
        replace_all(answers, "@CHAN1@", kChan1);
        replace_all(answers, "@CHAN2@", kChan2);
        replace_all(answers, "@CHAN3@", kChan3);
        replace_all(answers, "@CHAN4@", kChan4);
        replace_all(answers, "@SRC1@", kSrc1);
        replace_all(answers, "@SRC2@", kSrc2);
        const std::string path = g_tmp->file("platform_answers.xml");
        ASSERT_TRUE(qorv::test::write_file(path, answers));
        g_msgFile = g_tmp->file("platform.msg");
        qorv::test::SippOptions o;
        o.remote = "127.0.0.1:" + std::to_string(port);
        o.scenario = kScenarios + "/platform_register.xml";
        o.out_of_call = path;
        o.service = kServerID;
        o.keys = {{"dev", kPlatform}, {"chan1", kChan1}};
        o.auth_user = kPlatform;
        o.auth_password = kPassword;
        o.timeout = "600s";
        o.trace = true;
        o.dir = g_tmp->path();
        o.extra = {"-trace_msg", "-message_file", g_msgFile};
        g_sipp = std::make_unique<qorv::test::SippProcess>(o);
        ASSERT_TRUE(g_sipp->started());
        ASSERT_TRUE(g_log->wait("platform: " + kPlatform + " get ip:127.0.0.1", std::chrono::seconds(30)))
            << g_sipp->output();
        g_pl = g_mgr->findPlatform(kPlatform);
        ASSERT_TRUE(g_pl);
        // Its keepalive (sent after the 200) is in: the platform is at
        // sipp's port for good.
        ASSERT_TRUE(waitFor([] {
            for (auto &r : received())
                if (r.first.rfind("SIP/2.0 200", 0) == 0 && r.callID.size() > 0) return true;
            return false;
        }));
    }
    static void TearDownTestSuite()
    {
        g_pl.reset();
        g_mgr.reset();
        g_sipp.reset();
        driver::SetServicesForTest(nullptr, nullptr, nullptr);
        g_pool.reset();
        delete g_amqp;
        delete g_mq;
        delete g_redis;
        delete g_registry;
        delete g_alarms;
        delete g_log;
        if (!getenv("FEDGB_KEEP")) delete g_tmp;
    }
};

// The five settings go out as the platform expects them, a Chinese name in
// GBK; the three reads return the platform's answer MESSAGE; an answer
// saying Error, a platform that never answers and a 403 are failures.
TEST_F(GbControlTest, DeviceSettingsAndReads)
{
    EXPECT_TRUE(g_pl->RebootDevice(kChan1).ok());
    EXPECT_TRUE(g_pl->SetDeviceRecord(kChan1, "Record").ok());
    EXPECT_TRUE(g_pl->SetDeviceGuard(kChan1, "SetGuard").ok());
    EXPECT_TRUE(g_pl->SetDeviceAlarm(kChan1, "ResetAlarm").ok());
    driver::DeviceConfig set;
    set.DeviceID = kChan1;
    set.Basic.Name = "\xe5\xa4\xa7\xe9\x97\xa8";  // "大门" in UTF-8
    set.Basic.Expiration = "3600";
    set.Basic.HeartBeatInterval = 60;
    set.Basic.HeartBeatCount = 3;
    EXPECT_TRUE(g_pl->SetDeviceConfig(set).ok());

    const std::string c = "<Control><CmdType>DeviceControl</CmdType><SN>#</SN><DeviceID>" + kChan1 + "</DeviceID>";
    const std::string writes[] = {
        kDecl + c + "<TeleBoot>Boot</TeleBoot></Control>",
        kDecl + c + "<RecordCmd>Record</RecordCmd></Control>",
        kDecl + c + "<GuardCmd>SetGuard</GuardCmd></Control>",
        kDecl + c + "<AlarmCmd>ResetAlarm</AlarmCmd></Control>",
        // The name in its two-byte GBK form.
        kDecl + "<Control><CmdType>DeviceConfig</CmdType><SN>#</SN><DeviceID>" + kChan1 +
            "</DeviceID><BasicParam><Name>\xb4\xf3\xc3\xc5</Name><Expiration>3600</Expiration>"
            "<HeartBeatInterval>60</HeartBeatInterval><HeartBeatCount>3</HeartBeatCount></BasicParam></Control>",
    };
    for (const auto &w : writes) EXPECT_TRUE(waitFor([&] { return sawBody(w); })) << w;

    driver::DeviceInfo info;
    info.DeviceID = kChan1;
    ASSERT_TRUE(g_pl->GetDeviceInfo(info).ok());
    EXPECT_EQ("Gate Cam", info.Name);
    EXPECT_EQ("ACME", info.Manufacturer);
    EXPECT_EQ("P9", info.Model);
    EXPECT_EQ("V3.1", info.Firmware);
    driver::DeviceStatus st;
    st.DeviceID = kChan1;
    ASSERT_TRUE(g_pl->GetDeviceStatus(st).ok());
    EXPECT_EQ("ONLINE", st.Online);
    EXPECT_EQ("OK", st.Status);
    EXPECT_EQ("ON", st.Encode);
    EXPECT_EQ("OFF", st.Record);
    EXPECT_EQ("2024-01-05T10:00:00", st.DeviceTime);
    driver::DeviceConfig got;
    got.DeviceID = kChan1;
    got.ConfigType = "BasicParam";
    ASSERT_TRUE(g_pl->GetDeviceConfig(got).ok());
    EXPECT_EQ("Gate Cam", got.Basic.Name);
    EXPECT_EQ("3600", got.Basic.Expiration);
    EXPECT_EQ(60, got.Basic.HeartBeatInterval);
    EXPECT_EQ(3, got.Basic.HeartBeatCount);
    const std::string q = "<Query><CmdType>";
    for (const std::string &w :
         {kDecl + q + "DeviceInfo</CmdType><SN>#</SN><DeviceID>" + kChan1 + "</DeviceID></Query>",
          kDecl + q + "DeviceStatus</CmdType><SN>#</SN><DeviceID>" + kChan1 + "</DeviceID></Query>",
          kDecl + q + "ConfigDownload</CmdType><SN>#</SN><DeviceID>" + kChan1 +
              "</DeviceID><ConfigType>BasicParam</ConfigType></Query>"})
        EXPECT_TRUE(sawBody(w)) << w;

    struct Case {
        std::string dev, error;
    } cases[] = {
        {kChan2, "DeviceInfo failed: device answered Error"},
        {kChan3, "wait timeout"},
        {kChan4, "respond err:<nil> status:403"},
    };
    for (const Case &k : cases) {
        driver::DeviceInfo i;
        i.DeviceID = k.dev;
        EXPECT_EQ(k.error, g_pl->GetDeviceInfo(i).text()) << k.dev;
        EXPECT_TRUE(i.Name.empty()) << k.dev;
    }
    EXPECT_EQ("respond err:<nil> status:403", g_pl->RebootDevice(kChan4).text());
    EXPECT_EQ("respond err:<nil> status:403", g_pl->SetDeviceRecord(kChan4, "StopRecord").text());
}

// Record lists: a list in two MESSAGEs (one from the channel's own id, one
// time with a blank for the "T") comes back whole and sorted and its first
// start is remembered; a list that stops short returns what came when the
// time is up; a range without recordings is empty.
TEST_F(GbControlTest, RecordListsAreCollectedAcrossMessages)
{
    driver::RecordsList l;
    ASSERT_TRUE(g_pl->GetRecordList(kChan1, "20240105100000", "20240105110000", l).ok());
    EXPECT_EQ(3, l.SumNum);
    ASSERT_EQ(3u, l.Files.size());
    const char *names[] = {"rec-05", "rec-20", "rec-40"};
    const char *starts[] = {"20240105100500", "20240105102000", "20240105104000"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(names[i], l.Files[i].FileName);
        EXPECT_EQ(starts[i], l.Files[i].StartTime);
    }
    EXPECT_EQ("20240105103000", l.Files[1].EndTime);
    EXPECT_EQ(2048, l.Files[1].FileSize);
    EXPECT_EQ("alarm", l.Files[0].RecordType);
    EXPECT_EQ("20240105100500", g_pl->findRecordStartTime(kChan1 + "_20240105100000"));
    EXPECT_TRUE(sawBody(kDecl + "<Query><CmdType>RecordInfo</CmdType><SN>#</SN><DeviceID>" + kChan1 +
                        "</DeviceID><Type>all</Type><StartTime>2024-01-05T10:00:00</StartTime>"
                        "<EndTime>2024-01-05T11:00:00</EndTime></Query>"));

    driver::RecordsList part;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(g_pl->GetRecordList(kChan2, "20240105100000", "20240105130000", part).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(4, part.SumNum);
    ASSERT_EQ(2u, part.Files.size());
    EXPECT_EQ("yard-a", part.Files[0].FileName);

    driver::RecordsList none;
    ASSERT_TRUE(g_pl->GetRecordList(kChan1, "20230105100000", "20230105110000", none).ok());
    EXPECT_EQ(0, none.SumNum);
    EXPECT_TRUE(none.Files.empty());
    EXPECT_EQ("", g_pl->findRecordStartTime(kChan1 + "_20230105100000"));

    driver::RecordsList refused;
    EXPECT_EQ("respond err:<nil> status:403", g_pl->GetRecordList(kChan4, "20240105100000", "20240105110000", refused).text());
    // A device that never answers a record query: nothing at all is a failure.
    EXPECT_EQ(0u, g_mgr->Env().records.Size());
}

// With record_source "platform" the record query and the replay INVITE
// are addressed to the platform id; the query and the Subject still name
// the channel.
TEST_F(GbControlTest, RecordSourcePlatformAddressesThePlatform)
{
    g_mgr->Env().recordSource = "platform";
    struct Reset {
        ~Reset() { g_mgr->Env().recordSource.clear(); }
    } reset;
    driver::RecordsList l;
    ASSERT_TRUE(g_pl->GetRecordList(kChan1, "20240106100000", "20240106110000", l).ok());
    EXPECT_EQ(3u, l.Files.size());
    auto vod = mediaParam(kChan1, "vod-platform", 30070);
    vod.PlayMode = "vod";
    vod.StartTime = "20240106100000";
    vod.EndTime = "20240106110000";
    ASSERT_TRUE(g_pl->SetPlaybackAddr(vod).ok());
    ASSERT_TRUE(g_pl->PlaybackStop("vod-platform").ok());
    bool query = false;
    for (auto &r : received())
        if (r.body.find("<StartTime>2024-01-06T10:00:00</StartTime>") != std::string::npos) {
            query = true;
            EXPECT_EQ(0u, r.first.rfind("MESSAGE sip:" + kPlatform + "@", 0)) << r.first;
            EXPECT_NE(r.body.find("<DeviceID>" + kChan1 + "</DeviceID>"), std::string::npos);
        }
    EXPECT_TRUE(query);
    auto call = callOf("m=video 30070 ");
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(0u, call[0].first.rfind("INVITE sip:" + kPlatform + "@", 0)) << call[0].first;
    EXPECT_NE(call[0].head.find("\r\nSubject: " + kChan1 + ":1"), std::string::npos) << call[0].head;
}

// Answers that join a record or preset query only from the queried
// platform's address, whatever SIP id they name.
TEST(GbCollector, AnswersJoinOnlyFromThePlatformsAddress)
{
    federator::gb::Collector<driver::RecordFile> c(2, 3, false);
    federator::gb::Collector<driver::RecordFile>::EntryPtr a, b, x;
    ASSERT_TRUE(c.Enter(7, "p1", "10.0.0.1", "d", 1, a).ok());
    ASSERT_TRUE(c.Enter(7, "p2", "10.0.0.2", "d", 2, b).ok());  // same SN, another platform
    EXPECT_EQ("id already exist", c.Enter(7, "p1", "10.0.0.1", "d", 3, x).text());
    EXPECT_EQ("too many waiters", c.Enter(8, "p3", "10.0.0.3", "d", 3, x).text());
    std::vector<driver::RecordFile> one(1);
    EXPECT_EQ("not found", c.Add(7, "10.9.9.9", 1, one).text());
    EXPECT_EQ("not found", c.Add(9, "10.0.0.1", 1, one).text());
    ASSERT_TRUE(c.Add(7, "10.0.0.2", 2, one).ok());
    ASSERT_TRUE(c.Add(7, "10.0.0.2", 0, one).ok());  // the first total stays
    EXPECT_EQ("over", c.Add(7, "10.0.0.2", 2, one).text());
    federator::gb::Collector<driver::RecordFile>::Entry got;
    EXPECT_TRUE(c.WaitAndTake(b, std::chrono::milliseconds(0), got));
    EXPECT_EQ(2u, got.items.size());
    EXPECT_EQ(2, got.sumNum);
    EXPECT_FALSE(c.WaitAndTake(a, std::chrono::milliseconds(0), got));
    EXPECT_FALSE(got.answered);
    EXPECT_EQ(0u, c.Size());
    // Items beyond the bound end the collection instead of growing it.
    ASSERT_TRUE(c.Enter(9, "p1", "10.0.0.1", "d", 1, a).ok());
    ASSERT_TRUE(c.Add(9, "10.0.0.1", 100, std::vector<driver::RecordFile>(5)).ok());
    EXPECT_TRUE(c.WaitAndTake(a, std::chrono::milliseconds(0), got));
    EXPECT_EQ(3u, got.items.size());
    // A preset list without a total is complete at once.
    federator::gb::Collector<gb28181::manscdp::PresetItem> p(2, 10, true);
    federator::gb::Collector<gb28181::manscdp::PresetItem>::EntryPtr e;
    ASSERT_TRUE(p.Enter(1, "p1", "10.0.0.1", "d", 1, e).ok());
    ASSERT_TRUE(p.Add(1, "10.0.0.1", 0, std::vector<gb28181::manscdp::PresetItem>(2)).ok());
    federator::gb::Collector<gb28181::manscdp::PresetItem>::Entry pe;
    EXPECT_TRUE(p.WaitAndTake(e, std::chrono::milliseconds(0), pe));
}

// PTZ commands, the zoom rectangle, presets and the home position as the
// platform receives them; types a lower platform has no command for send
// nothing.
TEST_F(GbControlTest, PtzPresetsAndHomePosition)
{
    const std::string c = kDecl + "<Control><CmdType>DeviceControl</CmdType><SN>#</SN><DeviceID>" + kChan1 + "</DeviceID>";
    struct Case {
        int64_t type, pan, tilt, zoom, focus, iris, preset;
        std::string cmd;
    } cases[] = {
        {driver::kPTZMove, 100, 0, 0, 0, 0, 0, "A50F01026400001B"},
        {driver::kPTZStop, 100, 50, 3, 0, 0, 0, "A50F0100000000B5"},
        {driver::kPTZPresetLocate, 0, 0, 0, 0, 0, 3, "A50F01820003003A"},
        {driver::kPTZPresetSet, 0, 0, 0, 0, 0, 3, "A50F018100030039"},
        {driver::kPTZPresetDelete, 0, 0, 0, 0, 0, 3, "A50F01830003003B"},
    };
    for (const Case &k : cases) {
        driver::PTZControl p;
        p.Type = k.type;
        p.Pan = k.pan;
        p.Tilt = k.tilt;
        p.Zoom = k.zoom;
        p.PresetNo = k.preset;
        ASSERT_TRUE(g_pl->PTZControl(1, kChan1, p).ok()) << k.cmd;
        const std::string body = c + "<PTZCmd>" + k.cmd + "</PTZCmd></Control>";
        EXPECT_TRUE(waitFor([&] { return sawBody(body); })) << body;
    }
    const size_t before = messageBodies().size();
    for (int64_t t : {int64_t(driver::kPTZPatrolStart), int64_t(driver::kPTZPatrolStop), int64_t(-1)}) {
        driver::PTZControl p;
        p.Type = t;
        EXPECT_EQ("[1] " + kPlatform + " " + kChan1 + " invalid type: " + std::to_string(t),
                  g_pl->PTZControl(1, kChan1, p).text());
    }
    driver::PTZControl big;
    big.Type = driver::kPTZPresetLocate;
    big.PresetNo = 256;
    EXPECT_FALSE(g_pl->PTZControl(1, kChan1, big).ok());

    driver::PTZControl z;
    z.Type = driver::kPTZZoomZone;
    z.ZoomZoneCmd = driver::kPTZDragZoomIn;
    z.W = z.H = 2047;
    z.VideoWidth = 1920;
    z.VideoHeight = 1080;
    ASSERT_TRUE(g_pl->PTZControl(1, kChan1, z).ok());
    z.ZoomZoneCmd = driver::kPTZDragZoomOut;
    z.X = -2047;
    z.Y = 2047;
    z.W = 1000;
    z.H = -500;
    ASSERT_TRUE(g_pl->PTZControl(1, kChan1, z).ok());
    z.VideoWidth = 0;
    ASSERT_TRUE(g_pl->PTZControl(1, kChan1, z).ok());
    for (const std::string &b : {
             c + "<DragZoomIn><Length>1920</Length><Width>1080</Width><MidPointX>960</MidPointX><MidPointY>540</MidPointY>"
                 "<LengthX>960</LengthX><LengthY>540</LengthY></DragZoomIn></Control>",
             c + "<DragZoomOut><Length>1920</Length><Width>1080</Width><MidPointX>0</MidPointX><MidPointY>0</MidPointY>"
                 "<LengthX>468</LengthX><LengthY>131</LengthY></DragZoomOut></Control>",
             c + "<DragZoomOut><Length>0</Length><Width>1080</Width><MidPointX>0</MidPointX><MidPointY>0</MidPointY>"
                 "<LengthX>0</LengthX><LengthY>131</LengthY></DragZoomOut></Control>"})
        EXPECT_TRUE(waitFor([&] { return sawBody(b); })) << b;
    // Only the three zoom commands went out since the refused types.
    EXPECT_TRUE(waitFor([&] { return messageBodies().size() == before + 3; }));
    // A zone past what 64-bit pixels hold is refused, nothing sent.
    for (auto edit : std::initializer_list<void (*)(driver::PTZControl &)>{
             [](driver::PTZControl &p) { p.X = INT64_MAX; },
             [](driver::PTZControl &p) { p.Y = INT64_MIN; },
             [](driver::PTZControl &p) { p.W = INT64_MIN; },
             [](driver::PTZControl &p) { p.H = INT64_MAX / 2; }}) {
        driver::PTZControl huge = z;
        huge.VideoWidth = huge.VideoHeight = INT64_MAX;
        edit(huge);
        EXPECT_TRUE(g_pl->PTZControl(1, kChan1, huge).failed());
    }
    EXPECT_EQ(messageBodies().size(), before + 3);

    driver::PresetList presets;
    ASSERT_TRUE(g_pl->QueryPresetList(1, kChan1, presets).ok());
    ASSERT_EQ(3u, presets.PresetInfos.size());
    EXPECT_EQ(1, presets.PresetInfos[0].Index);
    EXPECT_EQ("Gate", presets.PresetInfos[0].Name);
    EXPECT_EQ(7, presets.PresetInfos[2].Index);
    EXPECT_TRUE(sawBody(kDecl + "<Query><CmdType>PresetQuery</CmdType><SN>#</SN><DeviceID>" + kChan1 +
                        "</DeviceID></Query>"));
    driver::PresetList none;
    EXPECT_EQ("respond err:<nil> status:403", g_pl->QueryPresetList(1, kChan4, none).text());

    // The saved setting wins over the action's own numbers; nothing is sent
    // by the save.
    driver::HomePositionCtl save;
    save.PresetIndex = 2;
    save.ResetTime = 30;
    const size_t beforeSave = messageBodies().size();
    ASSERT_TRUE(g_pl->HomePositionSave(1, kChan1, save).ok());
    driver::HomePositionCtl act;
    act.ActionType = 1;
    act.PresetIndex = 5;
    act.ResetTime = 10;
    ASSERT_TRUE(g_pl->HomePosition(1, kChan1, act).ok());
    const std::string home = c + "<HomePosition><Enabled>1</Enabled><ResetTime>30</ResetTime><PresetIndex>2</PresetIndex>"
                                 "</HomePosition></Control>";
    EXPECT_TRUE(waitFor([&] { return sawBody(home); }));
    EXPECT_EQ(beforeSave + 1, messageBodies().size());

    driver::PtzGuardInfo guard;
    EXPECT_EQ("not support", g_pl->GetGuardInfo(1, kChan1, guard).text());
    driver::PatrolList patrols;
    EXPECT_TRUE(g_pl->QueryPatrolList(1, kChan1, 1, patrols).ok());
    EXPECT_TRUE(patrols.PatrolInfos.empty());
    int64_t index = 0;
    EXPECT_EQ("not support", g_pl->AddPatrol(1, kChan1, 1, index).text());
}

// Live: our offer, the platform's TCP-passive answer read as "tcp", ACK
// on play start, keepalive, BYE on stop.  Playback: the first recording's
// start, "TCP_PASSIVE", MANSRTSP pause, seek and speed in INFO.  Download:
// its own offer.  An answer that cannot be read: the call is acknowledged
// and ended.  The platform's own BYE ends the session; the session check
// ends a silent one after the time-out, not at it.
TEST_F(GbControlTest, LiveAndPlaybackSessions)
{
    auto live = mediaParam(kChan1, "live-1", 30000);
    ASSERT_TRUE(g_pl->SetRealtimeAddr(live).ok());
    EXPECT_EQ("tcp", live.StreamTransportMode);
    EXPECT_EQ("0000012345", live.SSRC);
    EXPECT_EQ("live", live.PlayMode);
    EXPECT_NE(0, live.Did);
    auto call = callOf("m=video 30000 ");
    ASSERT_FALSE(call.empty());
    const std::string &offer = call[0].body;
    EXPECT_NE(offer.find("s=Play\r\nu=" + kChan1 + "\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 30000 RTP/AVP 96 97 98 99\r\n"),
              std::string::npos)
        << offer;
    std::smatch y;
    ASSERT_TRUE(std::regex_search(offer, y, std::regex("\r\ny=(0[0-9]{9})\r\n"))) << offer;
    EXPECT_EQ("00000", y[1].str().substr(0, 5));  // live, then the server id's 5th to 8th characters
    // Subject: the channel with the sender's stream number, our id with the
    // receiver's, drawn in this order after the SSRC's.
    std::smatch subj;
    ASSERT_TRUE(std::regex_search(call[0].head, subj,
                                  std::regex("\r\nSubject: " + kChan1 + ":0([0-9]{9})," + kServerID + ":2([0-9]{9})\r\n")))
        << call[0].head;
    EXPECT_EQ(std::stoll(subj[1]) + 1, std::stoll(subj[2]));
    EXPECT_EQ(std::stoll(y[1].str().substr(5)) % 100000 + 1, std::stoll(subj[1]) % 100000);
    EXPECT_EQ(std::vector<std::string>{"INVITE"}, methodsOf(call));  // not acknowledged before play start

    // The same session id again: refused after the platform's 200, whose
    // call is then acknowledged and ended.
    auto dup = mediaParam(kChan1, "live-1", 30010);
    EXPECT_EQ("SessionID already exist", g_pl->SetRealtimeAddr(dup).text());
    EXPECT_TRUE(waitFor([] { return methodsOf(callOf("m=video 30010 ")) == std::vector<std::string>{"INVITE", "ACK", "BYE"}; }));

    ASSERT_TRUE(g_pl->PlayStart("live-1").ok());
    EXPECT_TRUE(g_pl->Keepalive("live-1").ok());
    EXPECT_TRUE(waitFor([] { return methodsOf(callOf("m=video 30000 ")).size() == 2; }));
    ASSERT_TRUE(g_pl->RealtimeStop("live-1").ok());
    EXPECT_TRUE(waitFor([] { return methodsOf(callOf("m=video 30000 ")) == std::vector<std::string>{"INVITE", "ACK", "BYE"}; }));
    EXPECT_EQ("session not exist", g_pl->Keepalive("live-1").text());
    EXPECT_EQ(kPlatform + " sess: live-1 not found", g_pl->RealtimeStop("live-1").text());
    EXPECT_EQ(kPlatform + " sess: live-1 not found", g_pl->PlayStart("live-1").text());

    // An answer without media: no session, and no call left open.
    auto bad = mediaParam(kChan2, "bad-1", 30020);
    EXPECT_FALSE(g_pl->SetRealtimeAddr(bad).ok());
    EXPECT_FALSE(g_pl->findSession("bad-1"));
    EXPECT_TRUE(waitFor([] { return methodsOf(callOf("m=video 30020 ")) == std::vector<std::string>{"INVITE", "ACK", "BYE"}; }));
    // A device the platform refuses.
    auto refused = mediaParam("34020000001310000999", "ref-1", 30030);
    EXPECT_EQ("respond err:<nil> status:488", g_pl->SetRealtimeAddr(refused).text());

    // Playback from 10:00, whose first recording starts 10:05: offered and
    // answered from 10:05 (UTC+8).
    auto vod = mediaParam(kChan1, "vod-1", 30040);
    vod.PlayMode = "vod";
    vod.StartTime = "20240105100000";
    vod.EndTime = "20240105110000";
    ASSERT_TRUE(g_pl->SetPlaybackAddr(vod).ok());
    EXPECT_EQ("TCP_PASSIVE", vod.StreamTransportMode);
    EXPECT_EQ("20240105100500", vod.StartTime);
    EXPECT_EQ("vod", vod.PlayMode);
    call = callOf("m=video 30040 ");
    ASSERT_FALSE(call.empty());
    EXPECT_NE(call[0].body.find("s=Playback\r\nu=" + kChan1 + "\r\nc=IN IP4 127.0.0.1\r\nt=1704420300 1704423600\r\n"),
              std::string::npos)
        << call[0].body;
    ASSERT_TRUE(std::regex_search(call[0].body, y, std::regex("\r\ny=(1[0-9]{9})\r\n"))) << call[0].body;
    EXPECT_TRUE(std::regex_search(call[0].head, std::regex("\r\nSubject: " + kChan1 + ":1[0-9]{9}," + kServerID + ":2[0-9]{9}\r\n")))
        << call[0].head;
    ASSERT_TRUE(g_pl->PlayStart("vod-1").ok());
    ASSERT_TRUE(g_pl->PlaybackPause("vod-1").ok());
    ASSERT_TRUE(g_pl->PlaybackSkip("vod-1", 30).ok());
    EXPECT_EQ("invalid param", g_pl->PlaybackSkip("vod-1", -1).text());
    for (const char *speed : {"1/2", "100", "3"}) ASSERT_TRUE(g_pl->PlaybackSpeed("vod-1", speed).ok()) << speed;
    ASSERT_TRUE(g_pl->PlaybackStop("vod-1").ok());
    EXPECT_TRUE(waitFor([] { return methodsOf(callOf("m=video 30040 ")).size() == 8; }));
    call = callOf("m=video 30040 ");
    EXPECT_EQ((std::vector<std::string>{"INVITE", "ACK", "INFO", "INFO", "INFO", "INFO", "INFO", "BYE"}),
              methodsOf(call));
    const char *rtsp[] = {"PAUSE RTSP/1.0\r\nCSeq: #\r\nPauseTime: now\r\n", "PLAY RTSP/1.0\r\nCSeq: #\r\nRange: npt=30-\r\n",
                          "PLAY RTSP/1.0\r\nCSeq: #\r\nScale: 0.5\r\n", "PLAY RTSP/1.0\r\nCSeq: #\r\nScale: 2\r\n",
                          "PLAY RTSP/1.0\r\nCSeq: #\r\nScale: 1\r\n"};
    for (size_t i = 0; i < 5 && i + 2 < call.size(); ++i)
        EXPECT_EQ(rtsp[i], std::regex_replace(call[i + 2].body, std::regex("CSeq: [0-9]+"), "CSeq: #"));
    EXPECT_EQ("platform: " + kPlatform + " sess: vod-1 not found", g_pl->PlaybackPause("vod-1").text());

    // Download: its own offer.
    auto down = mediaParam(kChan1, "down-1", 30050);
    down.PlayMode = "down";
    down.StartTime = "20240105100000";
    down.EndTime = "20240105110000";
    ASSERT_TRUE(g_pl->SetPlaybackAddr(down).ok());
    call = callOf("m=video 30050 ");
    ASSERT_FALSE(call.empty());
    EXPECT_NE(call[0].body.find("s=Download\r\n"), std::string::npos);
    EXPECT_NE(call[0].body.find("RTP/AVP 96 97 98 99\r\na=downloadspeed:8\r\n"), std::string::npos) << call[0].body;

    // The platform ends a call itself: the session goes, nothing more is sent.
    auto byeSess = mediaParam(kChan3, "bye-1", 30060);
    ASSERT_TRUE(g_pl->SetRealtimeAddr(byeSess).ok());
    const size_t mark = g_log->mark();
    ASSERT_TRUE(g_pl->PlayStart("bye-1").ok());
    ASSERT_TRUE(g_log->wait("sess:bye-1 recv bye", std::chrono::seconds(20), mark));
    EXPECT_FALSE(g_pl->findSession("bye-1"));

    // The session check: "down-1" was added at the test's clock; silent
    // for exactly the time-out it stays, one second more and it is ended.
    const int64_t t = g_clock.load();
    EXPECT_TRUE(g_pl->checkMediaSessionStatus(1, t + 120).empty());
    EXPECT_TRUE(g_pl->findSession("down-1"));
    // Run as the platform's timer does: due after the check interval.
    g_mgr->CheckSessions(t + 20);
    EXPECT_TRUE(g_pl->findSession("down-1"));
    g_pl->nextSessionCheck.store(t + 121);
    g_mgr->CheckSessions(t + 121);
    EXPECT_FALSE(g_pl->findSession("down-1"));
    EXPECT_TRUE(waitFor([] { return methodsOf(callOf("m=video 30050 ")) == std::vector<std::string>{"INVITE", "ACK", "BYE"}; }));
    EXPECT_EQ(0u, g_pl->SessionCount());
}

// The year's alarm subscription of the registration, and the platform's
// Alarm NOTIFYs as reports (one per readable notice, the type from the
// first Info by method); a subscription of the API is renewed before it
// lapses and cancelled on request.
TEST_F(GbControlTest, AlarmSubscriptionAndReports)
{
    const std::string sub = kDecl + "<Query><CmdType>Alarm</CmdType><SN>#</SN><DeviceID>" + kPlatform +
                            "</DeviceID><StartAlarmPriority>1</StartAlarmPriority><EndAlarmPriority>4</EndAlarmPriority>"
                            "<AlarmMethod>0</AlarmMethod><StartTime></StartTime><EndTime></EndTime></Query>";
    EXPECT_TRUE(waitFor([&] {
        for (auto &b : bodiesOf("SUBSCRIBE"))
            if (b == sub) return true;
        return false;
    }));
    ASSERT_TRUE(g_alarms->waitCount(7));
    ASSERT_TRUE(g_log->wait(kPlatform + " unmarshal failed"));
    struct Want {
        std::string time, type, channel;
        int64_t unix;
    } want[] = {
        {"2024-01-02T03:04:05+08:00", "motion_detection", "video_input", 1704135845},
        {"2024-01-02T03:04:06+08:00", "video_lost", "device", 1704135846},   // fraction dropped
        {"2024-01-02T03:04:07+08:00", "unknown_alarm", "video_input", 1704135847},  // no Info
        {"2024-01-02T03:04:08+08:00", "unknown_alarm", "video_input", 1704135848},  // method 1
        {"2024-01-02T03:04:09+08:00", "unknown_alarm", "video_input", 1704135849},  // method 6, type 3
        {"2024-01-02T03:04:10+08:00", "region_invasion_alarm", "video_input", 1704135850},  // first Info decides
        // A zone suffix does not read: the time it came (the test's clock).
        {"1970-01-24T11:33:20+08:00", "fan_exception", "video_input", 2000000},
    };
    std::lock_guard<std::mutex> g(g_alarms->mu);
    EXPECT_EQ(7u, g_alarms->got.size());
    for (const Want &w : want) {
        const federator::alertdeskclient::AlarmReportParam *r = nullptr;
        for (auto &a : g_alarms->got)
            if (a.alarm_time == w.time) r = &a;
        ASSERT_TRUE(r) << w.time;
        EXPECT_EQ(kPlatform + "_" + kChan1, r->device_id);
        EXPECT_EQ(w.type, r->alarm_type) << w.time;
        EXPECT_EQ(w.channel, r->channel_type) << w.time;
        EXPECT_EQ(kPlatform + "_" + kChan1 + "_" + std::to_string(w.unix), r->alarm_uuid);
        EXPECT_EQ("pulse", r->alarm_status);
        EXPECT_EQ(0, r->channel_id);
        EXPECT_FALSE(r->support_snap_image);
        EXPECT_EQ("GBCascadePlatform", r->access_protocol);
    }
    EXPECT_TRUE(g_log->any("unknown alarm method: 1"));
    EXPECT_TRUE(g_log->any("unknown alarm type: 3"));
}

TEST_F(GbControlTest, ApiSubscriptionsAreRenewedAndCancelled)
{
    auto subscribes = [] {
        size_t n = 0;
        for (auto &r : received())
            if (r.first.rfind("SUBSCRIBE ", 0) == 0 && r.body.find("<DeviceID>" + kChan1 + "<") != std::string::npos) ++n;
        return n;
    };
    auto due = [](int64_t at) {
        for (auto &s : g_pl->dueSubscriptions(at))
            if (s.device == kChan1) return true;
        return false;
    };
    const int64_t t = g_clock.load();
    ASSERT_TRUE(g_pl->SubscribeDeviceEvent(kChan1, 3600).ok());
    EXPECT_TRUE(waitFor([&] { return subscribes() == 1; }));
    EXPECT_FALSE(due(t + 2879));
    EXPECT_TRUE(due(t + 2880));
    g_pl->RefreshSubscriptions(t + 2880);
    EXPECT_TRUE(waitFor([&] { return subscribes() == 2; }));
    ASSERT_TRUE(g_pl->SubscribeDeviceEvent(kChan1, 0).ok());
    EXPECT_TRUE(waitFor([&] { return subscribes() == 3; }));
    EXPECT_FALSE(due(t + 100000000));
    std::vector<std::string> expires;
    for (auto &r : received())
        if (r.first.rfind("SUBSCRIBE ", 0) == 0 && r.body.find("<DeviceID>" + kChan1 + "<") != std::string::npos) {
            size_t e = r.head.find("\r\nExpires: ");
            expires.push_back(e == std::string::npos ? "" : r.head.substr(e + 11, r.head.find("\r\n", e + 2) - e - 11));
        }
    EXPECT_EQ((std::vector<std::string>{"3600", "3600", "0"}), expires);
}

// The next notice on one of the test's queues: its payload.
nlohmann::json notice(const char *queue)
{
    auto got = g_amqp->get(queue, std::chrono::seconds(20));
    if (!got) return nlohmann::json();
    auto env = nlohmann::json::parse(got->body, nullptr, false);
    return env.is_object() && env.contains("data") ? env["data"] : nlohmann::json();
}

std::string redisStatus(const std::string &item)
{
    svc::database::RedisReply r;
    if (g_pool->Get().Do({"HGET", "QORV:" + kPlatform + "_" + item, "device_status"}, r).failed()) return "?";
    return r.str;
}

// The change NOTIFY that followed the catalogue subscription of the
// registration, then the upload of the whole catalogue in three answers:
// nodes (civil codes under their higher levels, the virtual organisation)
// and devices (status from the item, parents from the parent id or the
// civil code) with the counts of what was left out; the device records in
// Redis; a second start while one runs is refused.
TEST_F(GbControlTest, CatalogueChangesAndUpload)
{
    using nlohmann::json;
    const std::string P = kPlatform + "_";
    const std::string V = "34020000002160000001";
    json n = notice("dev");
    EXPECT_EQ("device_add", n["method"]);
    EXPECT_EQ(kPlatform, n["param"]["platform_id"]);
    EXPECT_EQ("GBCascadePlatform", n["param"]["access_protocol"]);
    EXPECT_EQ(json::parse(R"([{"device_id":")" + P + R"(34020000001310000005","device_name":"New cam","status":0,"type":1,)"
                          R"("ability":["talk","ptz"],"parent_id":")" + kPlatform + R"(","real_sn":"","DomainCode":""}])"),
              n["param"]["devices"]);
    n = notice("dev");
    EXPECT_EQ("device_delete", n["method"]);
    EXPECT_EQ(P + kChan2, n["param"]["devices"][0]["device_id"]);
    n = notice("dev");
    EXPECT_EQ("device_status_notice", n["method"]);
    EXPECT_EQ((json{{"device_id", P + kChan1}, {"status", 1}}), n["param"]["devices"][0]);
    n = notice("dev");
    EXPECT_EQ("device_status_notice", n["method"]);
    EXPECT_EQ((json{{"device_id", P + kChan3}, {"status", 1}}), n["param"]["devices"][0]);  // "ONLINE" is online
    n = notice("dev");
    EXPECT_EQ("device_name_notice", n["method"]);
    EXPECT_EQ((json{{"device_id", P + kChan3}, {"device_name", "Hall 3"}}), n["param"]["devices"][0]);
    n = notice("org");
    EXPECT_EQ("org_add", n["method"]);
    EXPECT_EQ((json{{"org_id", P + "340105"}, {"org_name", "Baohe"}, {"parent_id", kPlatform}}), n["param"]["orgs"][0]);
    n = notice("org");
    EXPECT_EQ("org_name_changed", n["method"]);
    EXPECT_EQ((json{{"org_id", P + V}, {"org_name", "Virtual 2"}, {"parent_id", ""}}), n["param"]["orgs"][0]);
    n = notice("org");
    EXPECT_EQ("org_delete", n["method"]);  // a civil code: a node, not a device
    EXPECT_EQ(P + "340104", n["param"]["orgs"][0]["org_id"]);
    n = notice("state");
    EXPECT_EQ("channel_state_notice", n["method"]);
    EXPECT_EQ(P + kChan1, n["param"]["device_id"]);
    EXPECT_EQ(1, n["param"]["video_channel"][0]["channel_state"]);
    EXPECT_EQ("Gate", n["param"]["video_channel"][0]["channel_name"]);
    EXPECT_EQ(0, n["param"]["video_channel"][0]["channel_id"]);
    n = notice("state");
    EXPECT_EQ(P + kChan3, n["param"]["device_id"]);
    n = notice("name");
    EXPECT_EQ("channel_name_notice", n["method"]);
    EXPECT_EQ("Hall 3", n["param"]["video_channel"][0]["channel_name"]);
    // Nothing for the VLOST event, nothing more for the deleted node.
    EXPECT_FALSE(g_amqp->get("dev", std::chrono::milliseconds(300)));
    EXPECT_FALSE(g_amqp->get("org", std::chrono::milliseconds(300)));
    EXPECT_EQ("0", redisStatus("34020000001310000005"));
    EXPECT_EQ("0", redisStatus(kChan2));
    EXPECT_EQ("1", redisStatus(kChan1));

    // The upload.
    ASSERT_TRUE(g_pl->UpdatePlatformResource(1, "task-1").ok());
    EXPECT_EQ("task already run", g_pl->UpdatePlatformResource(1, "task-2").text());
    EXPECT_TRUE(sawBody(kDecl + "<Query><CmdType>Catalog</CmdType><SN>#</SN><DeviceID>" + kPlatform +
                        "</DeviceID></Query>"));
    auto orgsOf = [](const json &n) {
        std::vector<std::string> out;
        for (auto &o : n["param"]["orgs"]) out.push_back(o["org_id"].get<std::string>() + "<" + o["parent_id"].get<std::string>());
        return out;
    };
    n = notice("res");
    EXPECT_EQ("org_resource_notice", n["method"]);
    EXPECT_EQ("task-1", n["param"]["task_id"]);
    EXPECT_EQ(10, n["param"]["total_resource_count"]);  // the platform itself left out
    EXPECT_EQ((std::vector<std::string>{P + "34<" + kPlatform, P + "3401<" + P + "34", P + "340104<" + P + "3401"}),
              orgsOf(n));
    n = notice("res");
    EXPECT_EQ("org_resource_notice", n["method"]);
    EXPECT_EQ(9, n["param"]["total_resource_count"]);  // and the audio channel
    EXPECT_EQ((std::vector<std::string>{P + V + "<" + P + "340104"}), orgsOf(n));
    n = notice("res");
    EXPECT_EQ("device_resource_notice", n["method"]);
    ASSERT_EQ(2u, n["param"]["devices"].size());
    EXPECT_EQ(json::parse(R"({"device_id":")" + P + kChan1 + R"(","device_name":"Gate","status":0,"type":1,)"
                          R"("ability":["talk","ptz"],"parent_id":")" + P + R"(3401","real_sn":"","DomainCode":""})"),
              n["param"]["devices"][0]);
    EXPECT_EQ(json::parse(R"({"device_id":")" + P + kChan2 + R"(","device_name":"Yard","status":1,"type":2,)"
                          R"("ability":["talk"],"parent_id":")" + P + R"(340104","real_sn":"","DomainCode":""})"),
              n["param"]["devices"][1]);
    n = notice("res");
    EXPECT_EQ("device_resource_notice", n["method"]);
    EXPECT_EQ(8, n["param"]["total_resource_count"]);  // and 3401 a second time
    ASSERT_EQ(2u, n["param"]["devices"].size());
    EXPECT_EQ(P + kChan3, n["param"]["devices"][0]["device_id"]);
    EXPECT_EQ(0, n["param"]["devices"][0]["status"]);  // a camera listed without status: a device, offline
    EXPECT_EQ(P + V, n["param"]["devices"][0]["parent_id"]);
    EXPECT_EQ(P + "CAM9", n["param"]["devices"][1]["device_id"]);
    EXPECT_EQ(0, n["param"]["devices"][1]["type"]);
    n = notice("res");
    EXPECT_EQ("platform_resource_finish", n["method"]);
    EXPECT_EQ(8, n["param"]["total_resource_count"]);
    EXPECT_EQ("task-1", n["param"]["task_id"]);
    EXPECT_FALSE(g_pl->catalogTaskRunning());
    EXPECT_EQ("0", redisStatus(kChan1));
    EXPECT_EQ("1", redisStatus(kChan2));
    EXPECT_EQ("0", redisStatus(kChan3));
    EXPECT_EQ("1", redisStatus("CAM9"));
}

// A platform whose catalogue never comes: the task ends by silence, after
// the resource-update time-out and not at it, with what was counted.
TEST_F(GbControlTest, SilentCatalogueEndsByTimeOut)
{
    driver::PlatformFields f;
    f.PlatformID = "34020000002000000444";
    f.PlatformIP = "127.0.0.9";
    ASSERT_TRUE(g_mgr->AddPlatform(1, &f).ok());
    auto p = g_mgr->findPlatform(f.PlatformID);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->UpdatePlatformResource(1, "task-silent").ok());  // the query cannot even be sent
    const int64_t t = g_clock.load();
    p->checkCatalogTask(1, t + 300);
    EXPECT_TRUE(p->catalogTaskRunning());
    p->checkCatalogTask(1, t + 301);
    EXPECT_FALSE(p->catalogTaskRunning());
    auto n = notice("res");
    EXPECT_EQ("platform_resource_finish", n["method"]);
    EXPECT_EQ("task-silent", n["param"]["task_id"]);
    EXPECT_EQ(0, n["param"]["total_resource_count"]);
    EXPECT_TRUE(g_mgr->DeletePlatform(1, f.PlatformID).ok());
}

// Talk: the Broadcast to the platform id, the platform's INVITE of the
// audio source (one naming another platform refused first), the offer's
// side of the audio handed to the media transport, our answer with the
// transport's address and the turned-round setup and direction on talk
// start, the ACK awaited, the BYE on stop.
TEST_F(GbControlTest, TalkByBroadcast)
{
    auto byes = [] {
        size_t n = 0;
        for (auto &r : received()) n += r.first.rfind("BYE ", 0) == 0;
        return n;
    };
    const size_t byesBefore = byes();
    EXPECT_EQ("invalid DeviceID", g_pl->SetTalkAddr(*std::make_unique<driver::MediaSessParam>(
                                      mediaParam("3402000000131000001", "talk-0", 40000))).text());
    EXPECT_EQ("session not found", g_pl->TalkStart("talk-0").text());

    auto tcp = mediaParam(kChan1, "talk-1", 40000);
    ASSERT_TRUE(g_pl->SetTalkAddr(tcp).ok());
    EXPECT_TRUE(sawBody(kDecl + "<Notify><CmdType>Broadcast</CmdType><SN>#</SN><DeviceID>" + kChan1 +
                        "</DeviceID><SourceID>" + kSrc1 + "</SourceID><TargetID>" + kChan1 + "</TargetID></Notify>"));
    EXPECT_EQ("talk", tcp.PlayMode);
    EXPECT_EQ("127.0.0.1", tcp.ClientIP);  // the offer's c= line, not its o= line (10.0.0.5)
    EXPECT_EQ(41000, tcp.ClientPort);
    EXPECT_EQ("tcp", tcp.StreamTransportMode);
    EXPECT_EQ("active", tcp.SetupType);
    EXPECT_EQ("recvonly", tcp.FlowDirection);
    EXPECT_EQ("0100000042", tcp.SSRC);
    EXPECT_EQ("PCMA", tcp.AudioCode);
    EXPECT_EQ(8, tcp.RtpPayload);
    bool refused = false;
    for (auto &r : received()) refused = refused || r.first.rfind("SIP/2.0 403", 0) == 0;
    EXPECT_TRUE(refused);  // the INVITE that named another platform
    ASSERT_TRUE(g_pl->TalkStart("talk-1").ok());
    auto answerTo = [](const std::string &port) {
        for (auto &r : received())
            if (r.first.rfind("SIP/2.0 200", 0) == 0 && r.body.find("m=audio " + port + " ") != std::string::npos)
                return r.body;
        return std::string();
    };
    std::string a = answerTo("40000");
    EXPECT_NE(a.find("o=" + kServerID + " 0 0 IN IP4 127.0.0.1\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find("c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 TCP/RTP/AVP 8\r\na=sendonly\r\n"
                     "a=rtpmap:8 PCMA/8000\r\na=setup:passive\r\na=connection:new\r\ny=0100000042\r\nf=v/////a/1/8/1\r\n"),
              std::string::npos)
        << a;
    ASSERT_TRUE(g_pl->TalkStop("talk-1").ok());
    EXPECT_FALSE(g_pl->findSession("talk-1"));
    EXPECT_EQ(kPlatform + " sess: talk-1 not found", g_pl->TalkStop("talk-1").text());

    auto udp = mediaParam(kChan2, "talk-2", 40002);
    ASSERT_TRUE(g_pl->SetTalkAddr(udp).ok());
    EXPECT_EQ("udp", udp.StreamTransportMode);
    EXPECT_EQ("", udp.SetupType);
    EXPECT_EQ("0100000043", udp.SSRC);
    ASSERT_TRUE(g_pl->TalkStart("talk-2").ok());
    a = answerTo("40002");
    EXPECT_NE(a.find("m=audio 40002 RTP/AVP 8\r\na=sendonly\r\na=rtpmap:8 PCMA/8000\r\ny=0100000043\r\n"),
              std::string::npos)
        << a;
    EXPECT_EQ(std::string::npos, a.find("a=setup"));
    ASSERT_TRUE(g_pl->TalkStop("talk-2").ok());

    // Forced TCP passive: the same UDP offer gets a TCP answer, passive and
    // sendonly, and the media transport is told so.
    g_mgr->Env().talkTcpPassive = true;
    struct Reset {
        ~Reset() { g_mgr->Env().talkTcpPassive = false; }
    } reset;
    auto forced = mediaParam(kChan2, "talk-3", 40004);
    ASSERT_TRUE(g_pl->SetTalkAddr(forced).ok());
    EXPECT_EQ("tcp", forced.StreamTransportMode);
    EXPECT_EQ("passive", forced.SetupType);
    EXPECT_EQ("sendonly", forced.FlowDirection);
    ASSERT_TRUE(g_pl->TalkStart("talk-3").ok());
    a = answerTo("40004");
    EXPECT_NE(a.find("m=audio 40004 TCP/RTP/AVP 8\r\na=sendonly\r\na=rtpmap:8 PCMA/8000\r\na=setup:passive\r\n"),
              std::string::npos)
        << a;
    ASSERT_TRUE(g_pl->TalkStop("talk-3").ok());
    // The three calls ended by our BYE, answered by the platform.
    EXPECT_TRUE(waitFor([&] { return byes() == byesBefore + 3; }));
}

// What leaves for a platform is GBK where the text is UTF-8 and refused
// where it cannot be sent; a platform without a SIP service fails at once.
TEST(GbSend, PlatformWithoutServiceFails)
{
    driver::PlatformFields f;
    f.PlatformID = "34020000002000000999";
    f.PlatformIP = "127.0.0.1";
    f.PlatformPort = 5060;
    PlatformGB28181 p(f, kServerID, "127.0.0.1", 1);
    auto r = p.sendMESSAGE(1, kDecl + "<Control/>");
    EXPECT_EQ("platform has no sip service", r.err.text());
    EXPECT_EQ("respond err:platform has no sip service status:0", p.RebootDevice(kChan1).text());
    EXPECT_EQ("send sip failed", p.SubscribeDeviceEvent(kChan1, 3600).text());
    auto m = mediaParam(kChan1, "s", 1);
    EXPECT_EQ("platform has no sip service", p.SetRealtimeAddr(m).text());
    EXPECT_EQ("2", PlatformGB28181::convertSpeed("100"));
    EXPECT_EQ("0.0625", PlatformGB28181::convertSpeed("1/16"));
    EXPECT_EQ("1", PlatformGB28181::convertSpeed("2x"));
}

}  // namespace
