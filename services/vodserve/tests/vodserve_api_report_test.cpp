// What the playback service tells the rest of the platform: its registration
// and load record in a real Redis (key and stamped hash entry, the load
// counter, the pace after an outage), and the data-usage reports of a
// session's bandwidth collector through the real KeldAgent's HTTP route to
// the collection side (a stand-in of the IDC proxy, outside this system),
// with the bytes of a failed report carried into the next.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "database/redis_pool.h"
#include "http_client/http_client.h"
#include "service/bandwidth_collector/bandwidth_collector.h"
#include "service/common/play_token_check.h"
#include "service/common/work_pool.h"
#include "service/payload_reporter/payload_reporter.h"
#include "service/tolm_server/tolm_server.h"
#include "storage/local/local_client.h"
#include "storage/packager/index_file.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "utils/crypto.h"
#include "utils/time_format.h"

namespace {

using json = nlohmann::json;
using namespace vodserve;

const std::string kInterface = "report-test-interface-secret";

// Threads of this process, less those of the shared worker pools (which
// grow with the reads at once, up to their bounds, and never shrink).
int ownThreads()
{
    // The kernel's count covers the whole process: the servers, the test clients and the HTTP
    // threads as well as the pools subtracted below.
    std::string status = qorv::test::read_file("/proc/self/status");
    size_t at = status.find("Threads:");
    if (at == std::string::npos) return -1;
    // The 8 skips "Threads:", and atoi skips the blank after it. With 42 threads in all and 20 in
    // the four pools the result is 22.
    return std::atoi(status.c_str() + at + 8) - common::ReadPool().Threads() - common::ReportPool().Threads() -
           common::ControlPool().Threads() - common::HandshakePool().Threads();
}

// One recording on the local disk, five seconds of small frames, and the
// tokens "<user>" for it.
class OneRecording : public recording_reader::RecordingSource {
public:
    explicit OneRecording(recording_reader::Recording r) : m_r(std::move(r)) {}
    // Answers every query with the one recording, whatever device, channel or times are asked for;
    // the caller's list is replaced, not extended.
    svc::Error ByTime(const std::string &, const std::string &, const std::string &, const std::string &,
                      const std::string &, std::vector<recording_reader::Recording> &out) override
    {
        out = {m_r};
        return svc::Error();
    }
    svc::Error ByFile(const std::string &, const std::string &, const std::string &,
                      std::vector<recording_reader::Recording> &out) override
    {
        out = {m_r};
        return svc::Error();
    }
    // No splice task is known here, which is an empty list and not an error.
    svc::Error BySpliceTask(const std::string &, std::vector<recording_reader::Recording> &out) override
    {
        out.clear();
        return svc::Error();
    }

private:
    recording_reader::Recording m_r;
};

// Accepts every token and turns its text into the user ID. That ID comes back as "streamUuid" in
// the usage reports, which is how a report is matched to its player later. The claimed period of
// 45 minutes contains the whole recording.
class UserTokens : public common::PlayTokenCheck {
public:
    svc::Error Check(const std::string &, const std::string &token, common::PlayClaims &out) override
    {
        out = common::PlayClaims{};
        out.info.DeviceID = "devR";
        out.info.ChannelID = "3";
        out.info.StartTime = "2024-03-05 08:15:00";
        out.info.EndTime = "2024-03-05 09:00:00";
        out.info.UserID = token;
        out.info.TenantID = "tenant-r";
        return svc::Error();
    }
};

// Writes the media file and its index into `dir` and returns the description that points at them.
// The directory must outlive every server reading the recording.
recording_reader::Recording writeRecording(const qorv::test::TempDir &dir)
{
    // Read as Unix milliseconds this is 00:15:00 UTC, or 08:15:00 at UTC+8, the StartTime given
    // below.
    const int64_t sys0 = 1709597700000LL;
    std::string zuq, qdf;
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = 1;
    // 125 frames 40 ms apart make 5000 ms, the distance between StartTime and EndTime below.
    for (int i = 0; i < 125; ++i) {
        qorv::test::MediaFrame f;
        f.kind = qorv::test::MediaKind::H264;
        // Frames 0, 25, 50, 75 and 100 are key frames, one a second, so the index gets five lines.
        f.key = i % 25 == 0;
        f.timestamp_ms = (uint64_t)i * 40;
        // Key frames have 4000 bytes and the others 901 to 1024. No frame is below 900, which the
        // lower bound on received bytes in the session test rests on.
        f.data.assign(f.key ? 4000 : 900 + i, uint8_t(i));
        auto z = qorv::test::make_zuq_frame(f, info);
        // The index line is made before the frame is appended, while zuq.size() is still the
        // offset where this frame begins; the first line therefore has offset 0. Appending first
        // would point each line at the frame after.
        if (f.key)
            qdf += archivist::storage::FormatIndexLine({(int64_t)z.size(), (int64_t)zuq.size(), f.timestamp_ms,
                                                        sys0 + (int64_t)f.timestamp_ms}) +
                   "\n";
        zuq.append(z.begin(), z.end());
    }
    EXPECT_TRUE(qorv::test::write_file(dir.file("r.zuq"), zuq));
    EXPECT_TRUE(qorv::test::write_file(dir.file("20240305081500.qdf"), qdf));
    recording_reader::Recording r;
    r.RecordType = "normal";
    r.VosqProvider = "local";
    r.FilePath = dir.path();
    r.ZuqFileName = "r.zuq";
    r.QdfFileName = "20240305081500.qdf";
    r.StartTime = "2024-03-05 08:15:00";
    r.EndTime = "2024-03-05 08:15:05";
    r.FileSize = (int64_t)zuq.size();
    r.ArchivistIP = "10.0.0.5";
    return r;
}

// The IDC proxy the agent relays usage reports to.
class FakeCollection {
public:
    FakeCollection()
    {
        m_server.Post("/v1/event/upload/payload", [this](const httplib::Request &q, httplib::Response &r) {
            std::lock_guard<std::mutex> g(m_mu);
            // The body is kept whatever status is set, so reports answered with a failure count in
            // bodies() as well.
            m_bodies.push_back(json::parse(q.body, nullptr, false));
            r.status = m_status;
            r.set_content(R"({"code":0,"msg":"ok"})", "application/json");
        });
        // The port is bound before the thread starts, so port() is valid as soon as the
        // constructor returns and can go into the agent's configuration.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FakeCollection()
    {
        // stop() makes the listening call return; join() would otherwise wait for ever, and
        // destroying a joinable thread ends the process.
        m_server.stop();
        m_thread.join();
    }
    void status(int s)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_status = s;
    }
    std::vector<json> bodies()
    {
        std::lock_guard<std::mutex> g(m_mu);
        // Returns a copy, so a caller can go through the reports while the server thread adds
        // more.
        return m_bodies;
    }
    int port() const { return m_port; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    std::mutex m_mu;
    std::vector<json> m_bodies;
    int m_status = 200;
    int m_port = 0;
};

// One Redis, one collection side and one agent serve all tests of the suite. Reports pile up in
// `collection` from test to test, so a test either compares with a count taken at its start or has
// to run before the others that report.
class vodserve_api_reports : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Redis and the collection side come first because the agent's configuration below
        // contains their ports.
        redis = new qorv::test::RedisServer("report-redis-pw");
        ASSERT_EQ(redis->start(), 0);
        collection = new FakeCollection();
        agent = new qorv::test::KeldAgentProcess();
        agentPort = qorv::test::free_tcp_port();
        agent->set_configuration_center("local");
        agent->set_extra_config("api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " +
                                std::to_string(agentPort) + "\nidc_id: east\nidc_agent:\n  idc_agent_ip: 127.0.0.1\n" +
                                "  idc_agent_port: " + std::to_string(collection->port()) +
                                "\nredis:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis->port()) +
                                "\n  password: " + agent->encrypt_field("report-redis-pw") +
                                "\njwt:\n  secret: " + agent->encrypt_field(kInterface) + "\n");
        ASSERT_EQ(agent->start(), 0) << agent->output();
        // Any HTTP answer counts, whatever its status: the wait is only for the agent to listen.
        ASSERT_TRUE(qorv::test::wait_for(
            [] {
                httplib::Client c("127.0.0.1", agentPort);
                return static_cast<bool>(c.Get("/"));
            },
            20000))
            << agent->output();
        svc::database::RedisPoolOptions o;
        o.host = "127.0.0.1";
        o.port = redis->port();
        o.password = "report-redis-pw";
        // Short time-outs, so that a stopped server shows as failed writes soon.
        o.connect_timeout_ms = o.read_timeout_ms = o.write_timeout_ms = 300;
        pool = svc::database::RedisPool::New(o);

        svc::http_client::SetIssuer("vodserve");
        config::ServiceConfig &c = config::GetConfig();
        // Held to the end of the function, so the shared configuration changes as one step for
        // anyone reading it under its lock.
        std::unique_lock<std::shared_mutex> g(c.lock);
        // The same key as the agent's jwt secret above; the agent has to accept the requests
        // signed with it.
        c.JWTKeyInterface.SetAll(kInterface, kInterface, kInterface);
        c.JWTKeyInterface.Expire = 120;
        c.AgentAPIService.ListeningIP = "127.0.0.1";
        c.AgentAPIService.ListeningPort = agentPort;
        c.EnableReportBandwidth = true;
        c.IDCID = "east";
        // Two addresses, of which the reports must carry the first as "serviceId".
        c.HardwareAddrList = {"02:42:ac:11:00:02", "02:42:ac:11:00:03"};
        // The third and fifth values return as "addr" and "service_ip" in the registration record,
        // and the fifth also ends its Redis key. They differ, so a mix-up of the two shows.
        c.TolmService = {"0.0.0.0", 19554, "203.0.113.9", "10.0.0.5", "198.51.100.7", {}};
        c.APIService.LanAddr = "10.0.0.5";
        c.APIService.ListeningPort = 19080;
        c.WebsocketService.ListeningPort = 19443;
    }
    static void TearDownTestSuite()
    {
        // Clients go before what they connect to: the pool and the agent before Redis, the agent
        // before the collection side.
        pool.reset();
        delete agent;
        delete collection;
        delete redis;
    }

    static qorv::test::RedisServer *redis;
    static FakeCollection *collection;
    static qorv::test::KeldAgentProcess *agent;
    static int agentPort;
    static std::shared_ptr<svc::database::RedisPool> pool;
};
qorv::test::RedisServer *vodserve_api_reports::redis = nullptr;
FakeCollection *vodserve_api_reports::collection = nullptr;
qorv::test::KeldAgentProcess *vodserve_api_reports::agent = nullptr;
int vodserve_api_reports::agentPort = 0;
std::shared_ptr<svc::database::RedisPool> vodserve_api_reports::pool;

TEST_F(vodserve_api_reports, Bandwidth)
{
    // The rate is bytes * 8 / 1000 / 5 s: 1000000 bytes give 1600 kbps and 625 give 1. Seven bytes
    // give 0.0112, which is expected as 0.011, three decimals.
    struct Case {
        uint64_t bytes;
        double kbps;
    } cases[] = {{1000000, 1600}, {7, 0.011}, {0, 0}, {625, 1}};
    for (const Case &c : cases) {
        // Starts at -1 so that the case of zero bytes passes only if the function really writes
        // its result.
        double kbps = -1;
        ASSERT_TRUE(bandwidth_collector::calcCurrentBandwidth(100, 100 + c.bytes, 5, kbps).ok());
        EXPECT_DOUBLE_EQ(kbps, c.kbps) << c.bytes;
    }
}

TEST_F(vodserve_api_reports, UsageReportsThroughTheAgentKeepFailedBytes)
{
    // The collector reads this variable through the clock set below, so the test moves time by
    // hand and no real minute passes. It is declared before the collector because the clock holds
    // a reference to it.
    time_t now = 1700000000;
    bandwidth_collector::BandwidthCollector bc("s1", "dev1", 2, "viewer-1");
    bc.SetTenantID("tenant-1");
    bc.SetClock([&] { return now; });
    bc.Begin();
    const time_t start = now;
    // Runs one report period of 12 ticks, 5 s each. Time moves before each Tick, so the report
    // made by the last one ends exactly 60 s after the period began.
    auto period = [&](uint64_t bytesPerTick) {
        for (int i = 0; i < bandwidth_collector::kTicksPerReport; ++i) {
            bc.Add(bytesPerTick);
            now += bandwidth_collector::kTickSeconds;
            bc.Tick();
        }
    };
    period(1000);
    // Read straight after the last Tick with no waiting, so the report must have been delivered by
    // the time Tick returns. The count of one also needs a collection side that has received
    // nothing before.
    std::vector<json> got = collection->bodies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["deviceSn"], "dev1");
    EXPECT_EQ(got[0]["channelId"], 2);
    EXPECT_EQ(got[0]["tenantId"], "tenant-1");
    EXPECT_EQ(got[0]["prototypeType"], "tolm");
    EXPECT_EQ(got[0]["playType"], "cloudVod");
    EXPECT_EQ(got[0]["idcId"], "east");
    EXPECT_EQ(got[0]["serviceId"], "02:42:ac:11:00:02");
    EXPECT_EQ(got[0]["serviceName"], "vodserve");
    EXPECT_EQ(got[0]["payload"], 12000);
    EXPECT_EQ(got[0]["interval"], 60);
    EXPECT_EQ(got[0]["streamUuid"], "viewer-1");
    EXPECT_EQ(got[0]["startTime"], svc::utils::FormatRFC3339Local(start));
    EXPECT_EQ(got[0]["endTime"], svc::utils::FormatRFC3339Local(start + 60));

    // The collection side fails: the agent says so, the bytes stay.
    collection->status(500);
    period(2000);
    // 12 ticks of 2000 bytes, all still held after the failed report.
    EXPECT_EQ(bc.Carried(), 24000u);
    collection->status(200);
    period(3000);
    got = collection->bodies();
    ASSERT_EQ(got.size(), 3u) << "the failed report reached the agent too";
    // The 24000 bytes carried over go out with this period's 12 * 3000, together 60000. The
    // interval and start time stretch back to the end of the last accepted report, so the 120 s
    // fit the bytes.
    EXPECT_EQ(got[2]["payload"], 24000 + 36000);
    EXPECT_EQ(got[2]["interval"], 120);
    EXPECT_EQ(got[2]["startTime"], svc::utils::FormatRFC3339Local(start + 60));
    EXPECT_EQ(bc.Carried(), 0u);

    // A final report in the second of the last one is kept, not sent; the
    // next good report would carry it.  A later end sends the rest.
    bc.Add(500);
    // The clock has not moved since the last report, so the interval would be zero seconds.
    bc.Finish();
    EXPECT_EQ(collection->bodies().size(), 3u);
    EXPECT_EQ(bc.Carried(), 500u);
    bc.Add(100);
    now += 30;
    bc.Finish();
    got = collection->bodies();
    ASSERT_EQ(got.size(), 4u);
    // The 500 bytes kept plus the 100 added since, over the 30 s the clock has moved.
    EXPECT_EQ(got[3]["payload"], 600);
    EXPECT_EQ(got[3]["interval"], 30);

    // Every byte sent was reported once.
    uint64_t sum = 0;
    // Report 1 is the failed one and its bytes are already inside report 2; counting both would
    // add 24000 twice. The sum is 12000 + 60000 + 600 = 72600.
    for (size_t i = 0; i < got.size(); ++i)
        if (i != 1) sum += got[i]["payload"].get<uint64_t>();
    EXPECT_EQ(sum, bc.Total());
}

TEST_F(vodserve_api_reports, NoReportsWhenSwitchedOff)
{
    {
        // The inner block releases the lock before the collector is used, so nothing below runs
        // with the configuration locked.
        std::unique_lock<std::shared_mutex> g(config::GetConfig().lock);
        config::GetConfig().EnableReportBandwidth = false;
    }
    const size_t before = collection->bodies().size();
    time_t now = 1700000000;
    bandwidth_collector::BandwidthCollector bc("s2", "dev2", 1, "v");
    bc.SetClock([&] { return now; });
    bc.Begin();
    bc.Add(100);
    now += 60;
    // With reporting on, 100 bytes over 60 s would be sent here, so an unchanged count comes from
    // the switch alone.
    bc.Finish();
    EXPECT_EQ(collection->bodies().size(), before);
    // Switched on again because the configuration is shared with the tests that follow.
    std::unique_lock<std::shared_mutex> g(config::GetConfig().lock);
    config::GetConfig().EnableReportBandwidth = true;
}

// Sessions that report their data usage start no thread each: N players at
// once add the same threads with reporting on as with it off (the test
// players' own reading threads), and each session's report through the
// agent carries exactly the frame bytes its player received.
TEST_F(vodserve_api_reports, ReportingSessionsStartNoThreadEachAndReportTheirBytes)
{
    qorv::test::TempDir dir("vodreport");
    auto source = std::make_shared<OneRecording>(writeRecording(dir));
    auto storage = std::make_shared<recording_reader::StorageSet>();
    // Equal to ArchivistIP in writeRecording, to go with the recording's "local" provider and the
    // local client set next.
    storage->lanAddr = "10.0.0.5";
    storage->local = std::make_shared<archivist::storage::local::LocalClient>(nullptr);
    svc::utils::RSAHelper keys;
    ASSERT_TRUE(keys.GenRSAKey().ok());
    // Both servers share recording, storage and keys and differ only in reportBandwidth, so a
    // difference in thread counts can be put down to reporting.
    auto server = [&](bool reporting) {
        tolm_server::TolmServerOptions so;
        so.listeningIPs = {"127.0.0.1"};
        so.closeDelay = std::chrono::milliseconds(100);
        so.pacingThreads = 1;
        so.reportPayload = false;
        so.reportBandwidth = reporting;
        so.storage = storage;
        auto s = std::make_unique<tolm_server::TolmServer>(so, std::make_shared<UserTokens>(), source, keys);
        EXPECT_TRUE(s->Start().ok());
        return s;
    };
    // Both servers run before any counting, so their fixed threads are part of every idle figure
    // and cancel out.
    auto silent = server(false), reporting = server(true);
    // The collectors' one timer, started by the first collector otherwise.
    (void)bandwidth_collector::CollectorTimer();
    constexpr int kPlayers = 12;

    // All players at once; the threads while every one of them receives.
    auto play = [&](tolm_server::TolmServer &s, const std::string &user, std::map<std::string, uint64_t> &bytes) {
        // Made first: each makes its own key pair, which takes a while.
        std::vector<std::unique_ptr<qorv::test::TolmTestClient>> cs;
        for (int i = 0; i < kPlayers; ++i) cs.push_back(std::make_unique<qorv::test::TolmTestClient>());
        // Taken after the clients exist but before they connect, so the difference returned holds
        // only what the connections add.
        const int idle = ownThreads();
        for (int i = 0; i < kPlayers; ++i) {
            EXPECT_EQ(cs[i]->connect("127.0.0.1", (uint16_t)s.Ports()[0]), 0);
            EXPECT_EQ(cs[i]->handshake("vod", "devR", user + std::to_string(i)), 0);
        }
        // Every player must have its first 0x0102 message before the threads are counted;
        // otherwise some sessions might not have begun.
        for (auto &c : cs) EXPECT_TRUE(c->wait_for(0x0102, 1, 20000));
        const int during = ownThreads();
        for (int i = 0; i < kPlayers; ++i) {
            auto &c = *cs[i];
            // The bytes are summed only after the 0x0306 message has come, because the report is
            // later compared with this sum to the byte.
            EXPECT_TRUE(c.wait_for(0x0306, 1, 30000));
            uint64_t n = 0;
            for (const auto &m : c.messages())
                if (m.type == 0x0102) n += m.bytes.size();
            bytes[user + std::to_string(i)] = n;
        }
        for (auto &c : cs) EXPECT_TRUE(c->wait_until([&] { return c->peer_closed(); }, 20000));
        cs.clear();
        // The players' reading threads end with their sockets.
        EXPECT_TRUE(qorv::test::wait_for([&] { return ownThreads() <= idle; }, 20000));
        return during - idle;
    };
    std::map<std::string, uint64_t> bytes;
    const size_t before = collection->bodies().size();
    const int withReports = play(*reporting, "rep-", bytes);
    const int without = play(*silent, "quiet-", bytes);
    // Each player's reading thread of this process; the server adds none
    // per connection.
    EXPECT_GE(without, kPlayers);
    // With 12 players this allows 12 to 14 threads. One more thread per session would give about
    // 24 and fail here; one per reporting session would fail on the next line.
    EXPECT_LE(without, kPlayers + 2) << "threads per session";
    EXPECT_LE(withReports, without + 1) << "threads per reporting session";

    // Every reporting session's final report, with the bytes its player got.
    std::map<std::string, json> reports;
    ASSERT_TRUE(qorv::test::wait_for(
        [&] {
            reports.clear();
            auto got = collection->bodies();
            // Keyed by user and rebuilt on each poll; should a user have several reports, the
            // latest one stands.
            for (size_t i = before; i < got.size(); ++i) reports[got[i]["streamUuid"].get<std::string>()] = got[i];
            return reports.size() >= (size_t)kPlayers;
        },
        30000));
    // A report from a "quiet-" player would appear as a thirteenth key.
    EXPECT_EQ(reports.size(), (size_t)kPlayers) << "only the reporting sessions report";
    for (int i = 0; i < kPlayers; ++i) {
        const std::string user = "rep-" + std::to_string(i);
        ASSERT_TRUE(reports.count(user)) << user;
        const json &r = reports[user];
        // 125 frames of at least 900 bytes are 112500, so a player that missed a large part of the
        // recording is noticed before the exact comparison.
        EXPECT_GT(bytes[user], 125u * 900) << user;
        EXPECT_EQ(r["payload"].get<uint64_t>(), bytes[user]) << user;
        EXPECT_EQ(r["deviceSn"], "devR");
        EXPECT_EQ(r["channelId"], 3);
        EXPECT_EQ(r["tenantId"], "tenant-r");
        // A report is not sent for an interval of zero seconds, so one that arrived covers at
        // least one.
        EXPECT_GE(r["interval"].get<int64_t>(), 1);
    }
}

TEST_F(vodserve_api_reports, RegistrationAndLoad)
{
    payload_reporter::PayloadReporter rep;
    // Both periods are a tenth of a second or less, so the changes awaited below show up soon.
    rep.Start(pool, std::chrono::milliseconds(100), std::chrono::milliseconds(50));
    const std::string key = std::string(payload_reporter::kKeyPrefix) + "198.51.100.7";
    // Reads Redis afresh on each call. Text that is not JSON yields a value that is not an object,
    // so the wait below goes on instead of throwing.
    auto record = [&] { return json::parse(redis->get(key), nullptr, false); };
    ASSERT_TRUE(qorv::test::wait_for([&] { return record().is_object(); }, 20000));
    // Compared as text, so the sorted keys and the form of the values count too: ports and the
    // load are strings, not numbers.
    EXPECT_EQ(redis->get(key),
              R"({"addr":"203.0.113.9","addr_type":"2","idc_id":"east","lan_addr":"10.0.0.5",)"
              R"("local_http_ip":"10.0.0.5","local_http_port":"19080","node_type":"1","payload":"0",)"
              R"("service_ip":"198.51.100.7","service_name":"VODSERVE","tolm_tcp_port":"19554","wss_tcp_port":"19443"})");
    const qorv::test::RedisTestReply ttl = redis->command({"TTL", key});
    // Redis answers -1 for a key without expiry and -2 for a missing key; both fail here. The
    // record must lapse within 15 s unless it is written again.
    EXPECT_GT(ttl.integer, 0);
    EXPECT_LE(ttl.integer, 15);
    const qorv::test::RedisTestReply h = redis->command({"HGET", payload_reporter::kHashKey, "198.51.100.7"});
    json inst = json::parse(h.str, nullptr, false);
    ASSERT_TRUE(inst.is_object()) << h.str;
    // The hash entry holds the record as a string of JSON inside JSON, hence the second parse.
    EXPECT_EQ(json::parse(inst["value"].get<std::string>())["service_name"], "VODSERVE");
    const qorv::test::RedisTestReply t = redis->command({"TIME"});
    ASSERT_FALSE(t.elements.empty());
    // The stamp is compared with Redis's own clock, whose TIME reply starts with the Unix seconds,
    // with 5 s allowed for the time between the two commands.
    EXPECT_NEAR(inst["redis_timestamp"].get<long long>(), std::stoll(t.elements[0]), 5);

    rep.IncreasePayload(1);
    rep.IncreasePayload(1);
    EXPECT_TRUE(qorv::test::wait_for([&] { return record()["payload"] == "2"; }, 20000));
    rep.DecreasePayload(2);
    EXPECT_TRUE(qorv::test::wait_for([&] { return record()["payload"] == "0"; }, 20000));

    // An outage: writes fail and are retried; they resume when Redis answers.
    redis->suspend();
    const uint64_t w = rep.Writes();
    // Writes() has to grow while the server is suspended, so it counts failed attempts too. Two
    // more are awaited since the first may have begun before the outage.
    EXPECT_TRUE(qorv::test::wait_for([&] { return rep.Writes() >= w + 2; }, 20000));
    rep.IncreasePayload(5);
    redis->resume();
    // The load raised during the outage must appear once Redis answers, so what is written then is
    // the current count and not the 0 of the failed attempts.
    EXPECT_TRUE(qorv::test::wait_for([&] { return record()["payload"] == "5"; }, 20000));
    rep.Stop();
}

}  // namespace
