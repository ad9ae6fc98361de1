// The data-usage and ops reporter against real HTTP peers on 127.0.0.1: a
// scripted key agent and collector, the configuration loaded from the sample
// file, the secrets opened by a key agent stand-in.  Covers the start rules,
// the queue limit, retries, the backup file at stop and its resending.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "net/tolm_conn_httpd.h"
#include "net/tolm_server.h"
#include "platform/ops_reporter.h"
#include "httpapi_test_util.h"
#include "httpc_test_util.h"
#include "token_test_util.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"

using httpctest::Reply;
using httpctest::TestHttpServer;
using qorv::test::FakeKeyAgent;
using qorv::test::TempDir;

namespace {

// The comma expression runs the helper during static initialisation, ahead of the tests, and then
// yields true as the stored value.
const bool kZoneSet = (token_test::use_shanghai_time(), true);
// load() stores this secret encrypted, and the tests check each bearer against the plain text, so
// a match shows that the reporter decrypted and used it.
const char *kIface = "report-iface-secret";

// The values load() writes into the configuration text. The defaults turn flow reporting on with
// port 0, which start() rejects, so a test that wants it running must set agent_port.
struct Settings {
    std::string bandwidth_enable = "on";
    int agent_port = 0;
    std::string ops_enable = "off";
    int ops_port = 0;
    int queue_max = 1000;
    // Counts the sends after the first one: a value of 2 gives up to three sends for a record.
    int retry_max = 3;
    int file_max_mib = 4;
    int upload_interval = 60;
};

// gtest builds a new fixture for each test, so backup files never pass from one test to another,
// while reporters inside one test share them through the same directory.
class ReportTest : public ::testing::Test {
protected:
    // The agent must be running before load() refers to its socket and has it encrypt the secrets.
    // A fatal failure here makes gtest skip the test body.
    void SetUp() override { ASSERT_EQ(agent.start(), 0); }

    // Into `into` (by default the process's configuration).
    int load(const Settings &st, TolmConfig &into = httpapitest::program_config())
    {
        // Keyed by section name; each value is the whole text of that section, put into the sample
        // configuration below.
        std::map<std::string, std::string> sec;
        sec["unix"] = "unix:\n  addr: " + agent.socket_path() + "\n";
        // The log path also decides where the reporters keep their backup files, as the path
        // checks in the tests show.
        sec["log"] = "log:\n  path: " + dir.path() + "\n  level: debug\n  mode: console\n  size: 10\n";
        sec["agent_api_service"] = "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " +
                                   std::to_string(st.agent_port) + "\n";
        // The enable value is quoted because YAML 1.1 reads a bare on or off as a boolean rather
        // than as text.
        sec["bandwidth"] = "bandwidth:\n  enable: \"" + st.bandwidth_enable +
                           "\"\n  report_interval: 60\n  queue_maxsize: " + std::to_string(st.queue_max) +
                           "\n  stat_file_maxsize: " + std::to_string(st.file_max_mib) +
                           "\n  retry_maxcount: " + std::to_string(st.retry_max) + "\n  collection_interval: 5\n";
        sec["ops"] = "ops:\n  enable: \"" + st.ops_enable + "\"\n  addr: \"127.0.0.1:" + std::to_string(st.ops_port) +
                     "\"\n  monitor_addr: \"127.0.0.1:" + std::to_string(st.ops_port) +
                     "\"\n  tags: \"t\"\n  upload_interval: " +
                     std::to_string(st.upload_interval) + "\n";
        // The old password gets a different value, so a record signed with it would fail the check
        // against kIface.
        sec["jwt_interface"] = "jwt_interface:\n  cur_passwd: \"" + agent.encrypt_field(kIface) +
                               "\"\n  old_passwd: \"" + agent.encrypt_field("old-" + std::string(kIface)) + "\"\n";
        // Set ahead of the load, so that errors from this very load already go to the temporary
        // directory.
        into.set_load_error_log(dir.file("load-config-error.log"));
        // The file name is chosen by the object's address, so loading a second configuration does
        // not overwrite the file of the process's one.
        return httpapitest::load_config_text(dir.file(&into == &httpapitest::program_config() ? "report.yaml" : "own.yaml"),
                                             httpapitest::sample_config_with(sec), into);
    }

    static std::string body_of(const std::string &req)
    {
        // The first blank line ends the headers; 4 is the length of that separator. A request
        // without one gives an empty body.
        size_t p = req.find("\r\n\r\n");
        return p == std::string::npos ? std::string() : req.substr(p + 4);
    }
    static std::string bearer_of(const std::string &req)
    {
        size_t p = req.find("Authorization: Bearer ");
        if (p == std::string::npos) return std::string();
        p += strlen("Authorization: Bearer ");
        // The count runs from the token to the end of its header line. Without a line end, npos
        // minus p is still larger than what remains, and substr stops at the end of the string.
        return req.substr(p, req.find("\r\n", p) - p);
    }

    // The answer the reporters count as sent. It carries two codes, 1000 outside and 0 inside
    // data, next to the HTTP status 200.
    static std::string ok_answer()
    {
        return TestHttpServer::answer(200, "{\"code\":1000,\"msg\":\"success\",\"data\":{\"code\":0,\"msg\":\"ok\"}}");
    }

    FakeKeyAgent agent;
    TempDir dir{"qorv-report"};
};

// Having everything switched off is not an error: start() returns 0, yet the reporter does not
// run. A module that is on but has no port makes start() return -1.
TEST_F(ReportTest, StartRules)
{
    token_test::LogCapture log;
    struct Case {
        const char *name;
        Settings st;
        int result;
        const char *line;
    };
    Settings flow_no_port;
    flow_no_port.agent_port = 0;
    Settings ops_no_port;
    // Flow reporting defaults to on with port 0 and would fail as well, so it is switched off to
    // leave the monitor port as the only cause.
    ops_no_port.bandwidth_enable = "off";
    ops_no_port.ops_enable = "on";
    Settings all_off;
    all_off.bandwidth_enable = "off";
    const Case cases[] = {
        {"flow without agent port", flow_no_port, -1, "[ops][flow] init flow report module config error! addr:127.0.0.1, port:0"},
        {"monitor without port", ops_no_port, -1, "[ops][monitor] init flow report module config error!"},
        {"all off", all_off, 0, "[ops] disable all upload modules"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(load(c.st), 0) << c.name;
        // Drops what load() and the previous case logged, so the expected line can only come from
        // this start().
        log.clear();
        OpsPlatformReporter r;
        EXPECT_EQ(r.start(httpapitest::program_config()), c.result) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.text();
        EXPECT_FALSE(r.is_running()) << c.name;
        r.report(OPS_PLATFORM_FLOW, std::string("{\"x\":1}"));
        EXPECT_EQ(r.queued(), 0u) << c.name;  // ignored while not running
    }
}

// The first answer is held back for 1.5 seconds. That keeps the sending thread busy while the test
// fills the queue, which makes the overflow predictable.
TEST_F(ReportTest, FlowRecordsCarryTheBearerAndTheQueueIsBounded)
{
    TestHttpServer agent_http;
    Reply slow;
    slow.delay_before_ms = 1500;
    slow.pieces = {ok_answer()};
    // Atomic because the responder runs on the peer's side while the test thread goes on by
    // itself.
    std::atomic<int> seen{0};
    agent_http.set_responder([&](const std::string &) {
        Reply r;
        r.pieces = {ok_answer()};
        // The post-increment makes just the first request slow; the later ones are answered at
        // once.
        return seen++ == 0 ? slow : r;
    });
    ASSERT_TRUE(agent_http.start());
    Settings st;
    st.agent_port = agent_http.port();
    st.queue_max = 5;
    ASSERT_EQ(load(st), 0);
    token_test::LogCapture log;
    OpsPlatformReporter r;
    ASSERT_EQ(r.start(httpapitest::program_config()), 0);
    EXPECT_EQ(r.flow_url(), "http://127.0.0.1:" + std::to_string(agent_http.port()) + "/v1/media/data_usage/report");
    r.report(OPS_PLATFORM_FLOW, std::string("{\"seq\":0}"));
    // A record being sent no longer counts as queued. Without this wait, record 0 could still hold
    // one of the five places and a second record would be dropped.
    ASSERT_TRUE(httpctest::wait_until([&] { return r.queued() == 0; }, 3000));  // taken by the thread
    // With a limit of 5, records 1 to 5 fill the queue and record 6 finds it full. The newest
    // record is lost, not the oldest.
    for (int i = 1; i <= 6; i++) r.report(OPS_PLATFORM_FLOW, "{\"seq\":" + std::to_string(i) + "}");
    EXPECT_EQ(r.queued(), 5u);  // the 6th was dropped
    EXPECT_TRUE(log.contains("[ops] report max queue!"));
    // Six successes are record 0, which was already being sent, plus the five that were queued.
    ASSERT_TRUE(httpctest::wait_until([&] { return r.sent_ok() == 6; }, 10000)) << r.sent_ok();
    r.stop();
    auto reqs = agent_http.requests();
    ASSERT_EQ(reqs.size(), 6u);
    for (size_t i = 0; i < reqs.size(); i++) {
        EXPECT_EQ(reqs[i].rfind("POST /v1/media/data_usage/report HTTP/1.1\r\n", 0), 0u);
        // Request i carries record i, so the order of reporting is kept and the dropped record 6
        // never appears.
        EXPECT_EQ(body_of(reqs[i]), "{\"seq\":" + std::to_string(i) + "}");
        EXPECT_NE(reqs[i].find("Content-Type: application/json\r\n"), std::string::npos);
        // The bearer is the system-wide interface form, checked independently.
        EXPECT_TRUE(tolm_verify_bearer_token(0, kIface, bearer_of(reqs[i]), (uint64_t)time(nullptr)));
        // The counter-check: a wrong secret must be refused, otherwise the check above would prove
        // nothing.
        EXPECT_FALSE(tolm_verify_bearer_token(0, "other", bearer_of(reqs[i]), (uint64_t)time(nullptr)));
    }
    // Nothing was left: no backup file.
    EXPECT_EQ(qorv::test::read_file(r.backup_path()), "");
}

// Both reporters take the settings of the configuration object they are
// handed (the server's), not the process's, and sign their records with its
// interface secret.
TEST_F(ReportTest, ReportersReadTheConfigurationTheyAreHanded)
{
    TestHttpServer agent_http;
    agent_http.set_responder([&](const std::string &) {
        Reply r;
        r.pieces = {ok_answer()};
        return r;
    });
    ASSERT_TRUE(agent_http.start());
    Settings off;
    off.bandwidth_enable = "off";
    // A reporter that wrongly read this configuration would find all modules off, and the
    // is_running() check below would fail.
    ASSERT_EQ(load(off), 0);  // the process's configuration reports nothing
    Settings on;
    on.agent_port = agent_http.port();
    TolmConfig own;
    // Only this object has flow reporting on and the peer's port.
    ASSERT_EQ(load(on, own), 0);

    OpsPlatformReporter r;
    ASSERT_EQ(r.start(own), 0);
    EXPECT_TRUE(r.is_running());
    EXPECT_EQ(r.flow_url(), "http://127.0.0.1:" + std::to_string(agent_http.port()) + "/v1/media/data_usage/report");
    r.report(OPS_PLATFORM_FLOW, std::string("{\"seq\":1}"));
    ASSERT_TRUE(httpctest::wait_until([&] { return r.sent_ok() == 1; }, 10000));
    r.stop();

    {
        Settings dead = off;
        dead.agent_port = 9;
        // Flow reporting is off here and the port is not the peer's, so the record below can reach
        // the peer only through the settings in own.
        ASSERT_EQ(load(dead), 0);  // the process's configuration names another agent
        FlowStatReport f(own);
        ASSERT_EQ(f.start(), 0);
        EXPECT_EQ(f.push_flow_stat("{\"f\":1}"), 0);
        ASSERT_TRUE(httpctest::wait_until([&] { return f.sent_ok() == 1; }, 10000));
    }
    auto reqs = agent_http.requests();
    // One request from each of the two reporters.
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto &q : reqs) EXPECT_TRUE(tolm_verify_bearer_token(0, kIface, bearer_of(q), (uint64_t)time(nullptr)));
}

TEST_F(ReportTest, FailedFlowRecordsAreRetriedThenKeptAndSentWhenTheAgentIsBack)
{
    TestHttpServer agent_http;
    // The test thread flips this while the responder reads it, hence the atomic.
    std::atomic<bool> agent_ok{false};
    agent_http.set_responder([&](const std::string &) {
        Reply r;
        r.pieces = {agent_ok ? ok_answer() : TestHttpServer::answer(503, "busy")};
        return r;
    });
    ASSERT_TRUE(agent_http.start());
    Settings st;
    st.agent_port = agent_http.port();
    st.retry_max = 2;
    ASSERT_EQ(load(st), 0);
    OpsPlatformReporter r;
    ASSERT_EQ(r.start(httpapitest::program_config()), 0);
    r.report(OPS_PLATFORM_FLOW, std::string("{\"kept\":1}"));
    // One send and two retries, then into the backup file.
    ASSERT_TRUE(httpctest::wait_until([&] { return r.send_failures() == 3 && r.queued() == 0; }, 10000));
    // The third failure may be counted before the file is written, so the file is polled
    // separately.
    ASSERT_TRUE(httpctest::wait_until(
        [&] {
            std::deque<OpsPlatformReporter::ReportTask> recs;
            // The reader returns the number of records it found, or -1 for a damaged file.
            return OpsPlatformReporter::read_backup_file(r.backup_path(), recs) == 1;
        },
        3000));
    EXPECT_EQ(agent_http.requests().size(), 3u);
    // The agent is back: the next record goes out and the kept one follows.
    agent_ok = true;
    r.report(OPS_PLATFORM_FLOW, std::string("{\"new\":1}"));
    ASSERT_TRUE(httpctest::wait_until([&] { return r.sent_ok() == 2; }, 10000)) << r.sent_ok();
    r.stop();
    auto reqs = agent_http.requests();
    // Three failed sends of the kept record, then one good send for each of the two records.
    ASSERT_EQ(reqs.size(), 5u);
    // The new record goes first and the kept one after it, so the kept record loses its place in
    // the order.
    EXPECT_EQ(body_of(reqs[3]), "{\"new\":1}");
    EXPECT_EQ(body_of(reqs[4]), "{\"kept\":1}");
    std::deque<OpsPlatformReporter::ReportTask> recs;
    // Once the kept record is delivered the file yields nothing, so a later start would not send
    // it twice.
    EXPECT_EQ(OpsPlatformReporter::read_backup_file(r.backup_path(), recs), 0);
}

TEST_F(ReportTest, StoppingWithQueuedRecordsWritesThemAndTheNextStartSendsThem)
{
    TestHttpServer agent_http;
    std::atomic<int> seen{0};
    agent_http.set_responder([&](const std::string &) {
        Reply r;
        // Only the first request waits a second, which leaves time to queue three records behind
        // it before stop().
        r.delay_before_ms = seen++ == 0 ? 1000 : 0;
        r.pieces = {ok_answer()};
        return r;
    });
    ASSERT_TRUE(agent_http.start());
    Settings st;
    st.agent_port = agent_http.port();
    ASSERT_EQ(load(st), 0);
    std::string path;
    {
        OpsPlatformReporter r;
        ASSERT_EQ(r.start(httpapitest::program_config()), 0);
        // Copied now because the reporter is gone when the file is read below.
        path = r.backup_path();
        EXPECT_EQ(path, dir.path() + "/PLAYHUB_ops_report.data");
        r.report(OPS_PLATFORM_FLOW, std::string("{\"first\":1}"));
        // The first record must have left the queue. Otherwise stop() could save it too, and the
        // file would hold four records instead of three.
        ASSERT_TRUE(httpctest::wait_until([&] { return r.queued() == 0; }, 3000));
        const std::string recs[] = {"{\"a\":1}", "{\"bb\":2}", "{\"ccc\":3}"};
        for (const auto &x : recs) r.report(OPS_PLATFORM_FLOW, x);
        r.stop();  // waits for the slow first send, then saves the three
    }
    std::deque<OpsPlatformReporter::ReportTask> recs;
    ASSERT_EQ(OpsPlatformReporter::read_backup_file(path, recs), 3);
    // The file stores the platform as a number; records reported as OPS_PLATFORM_FLOW carry 1.
    EXPECT_EQ(recs[0].platform, 1);
    EXPECT_EQ(recs[0].bytes, "{\"a\":1}");
    EXPECT_EQ(recs[2].bytes, "{\"ccc\":3}");
    // The file layout: platform (4 bytes), length (8 bytes), bytes.
    std::string raw = qorv::test::read_file(path);
    // Three headers of 4 + 8 = 12 bytes and bodies of 7, 8 and 9 bytes make 60 bytes, with no file
    // header, padding or separators.
    ASSERT_EQ(raw.size(), 3u * 12u + 7u + 8u + 9u);
    int32_t p0;
    uint64_t l0;
    // memcpy reads the fields in the machine's own byte order and works at offset 4, where an
    // 8-byte load through a cast pointer might be misaligned.
    memcpy(&p0, raw.data(), 4);
    memcpy(&l0, raw.data() + 4, 8);
    EXPECT_EQ(p0, 1);
    EXPECT_EQ(l0, 7u);

    // A new run sends what was saved.
    OpsPlatformReporter again;
    ASSERT_EQ(again.start(httpapitest::program_config()), 0);
    ASSERT_TRUE(httpctest::wait_until([&] { return again.sent_ok() == 3; }, 10000));
    again.stop();
    auto reqs = agent_http.requests();
    // The first record from the earlier run plus the three saved ones. Request 0 is the slow one,
    // so the saved records start at index 1 and keep their order.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(body_of(reqs[1]), "{\"a\":1}");
    EXPECT_EQ(body_of(reqs[3]), "{\"ccc\":3}");
}

TEST_F(ReportTest, BackupFileIsBoundedAndDamagedFilesAreRefused)
{
    // A damaged file: a length far beyond what is present.
    std::string path = dir.file("damaged.data");
    // Exactly one record header, with no body bytes behind it.
    std::string bad(12, '\0');
    int32_t p = 1;
    // 2 to the power of 40 is 1 TiB, so a reader that allocated the claimed length before
    // comparing it with the file size would fail here.
    uint64_t len = 1ull << 40;
    memcpy(&bad[0], &p, 4);
    memcpy(&bad[4], &len, 8);
    ASSERT_TRUE(qorv::test::write_file(path, bad));
    std::deque<OpsPlatformReporter::ReportTask> recs;
    EXPECT_EQ(OpsPlatformReporter::read_backup_file(path, recs), -1);
    EXPECT_TRUE(recs.empty());
    bad.resize(12);
    // The header now claims 5 bytes while only the 2 bytes of "ab" follow, so even a small
    // shortfall must be refused.
    len = 5;
    memcpy(&bad[4], &len, 8);
    ASSERT_TRUE(qorv::test::write_file(path, bad + "ab"));  // shorter than it says
    EXPECT_EQ(OpsPlatformReporter::read_backup_file(path, recs), -1);

    // With a 1 MiB limit, records beyond it are dropped when stopping.
    httpctest::RefusingPort refusing;
    Settings st;
    st.agent_port = refusing.port();
    st.file_max_mib = 1;
    // Without retries, each record fails once and is then a candidate for the backup file.
    st.retry_max = 0;
    ASSERT_EQ(load(st), 0);
    OpsPlatformReporter r;
    ASSERT_EQ(r.start(httpapitest::program_config()), 0);
    // Each record takes 409600 + 12 bytes in the file. Two need 819224 bytes and fit in the
    // 1048576 of 1 MiB; a third would bring it to 1228836.
    std::string big(400 * 1024, 'x');
    for (int i = 0; i < 4; i++) r.report(OPS_PLATFORM_FLOW, big);
    // Four records with no retries give four failures, so each of them has been tried before
    // stop() is called.
    ASSERT_TRUE(httpctest::wait_until([&] { return r.send_failures() >= 4; }, 10000));
    r.stop();
    recs.clear();
    EXPECT_EQ(OpsPlatformReporter::read_backup_file(r.backup_path(), recs), 2);
}

TEST_F(ReportTest, MonitorReportReachesItsCallbackAlsoWhenTheCollectorIsDown)
{
    httpctest::RefusingPort refusing;
    Settings st;
    st.bandwidth_enable = "off";
    st.ops_enable = "on";
    st.ops_port = refusing.port();
    ASSERT_EQ(load(st), 0);
    OpsPlatformReporter r;
    // The callback runs on the reporter's thread while the test thread polls the vector, so both
    // take this lock.
    std::mutex mu;
    std::vector<std::pair<int, std::string>> got;
    r.set_report_callback(OPS_PLATFORM_MONITOR, [&](const OpsPlatformReporter::CallbackData &d) {
        std::lock_guard<std::mutex> l(mu);
        // resp can be null when no answer came, and a std::string must not be built from a null
        // pointer; the empty literal stands in for it.
        got.emplace_back(d.result, std::string(d.resp ? d.resp : "", (size_t)d.resp_len));
    });
    ASSERT_EQ(r.start(httpapitest::program_config()), 0);
    EXPECT_EQ(r.monitor_url(), "http://127.0.0.1:" + std::to_string(refusing.port()) + "/api/collector/push");
    r.report(OPS_PLATFORM_MONITOR, std::string("[{\"metric\":\"m\"}]"));
    ASSERT_TRUE(httpctest::wait_until(
        [&] {
            std::lock_guard<std::mutex> l(mu);
            return !got.empty();
        },
        10000));
    r.stop();
    std::lock_guard<std::mutex> l(mu);
    // A single entry shows that the failed report is announced once.
    ASSERT_EQ(got.size(), 1u);
    // A refused connection gives a negative result, which a caller can tell from an HTTP status.
    EXPECT_LT(got[0].first, 0);
    EXPECT_EQ(got[0].second, "");
}

// The separate flow reporter follows the same rules, but with its own backup file and record
// layout. Its queue also takes records before start().
TEST_F(ReportTest, FlowStatReportQueuesRetriesKeepsAndResends)
{
    TestHttpServer agent_http;
    std::atomic<bool> agent_ok{false};
    agent_http.set_responder([&](const std::string &) {
        Reply r;
        r.pieces = {agent_ok ? ok_answer() : TestHttpServer::answer(500, "down")};
        return r;
    });
    ASSERT_TRUE(agent_http.start());
    Settings st;
    st.agent_port = agent_http.port();
    st.retry_max = 1;
    st.queue_max = 2;
    ASSERT_EQ(load(st), 0);
    std::string path;
    {
        FlowStatReport r{httpapitest::program_config()};
        path = r.backup_path();
        EXPECT_EQ(path, dir.path() + "/flow_stat_backup.data");
        EXPECT_EQ(r.push_flow_stat("{\"f\":1}"), 0);
        EXPECT_EQ(r.push_flow_stat("{\"f\":2}"), 0);
        // Nothing drains the queue before start(), so with a limit of 2 the third push is certain
        // to find it full and is refused with -1.
        EXPECT_EQ(r.push_flow_stat("{\"f\":3}"), -1);  // queue full
        ASSERT_EQ(r.start(), 0);
        // A second start() on a running reporter succeeds and starts no second round of sends; the
        // exact request count further down would show one.
        EXPECT_EQ(r.start(), 0);
        // Each record: one send and one retry, then into the backup file.
        ASSERT_TRUE(httpctest::wait_until([&] { return r.send_failures() == 4 && r.queued() == 0; }, 10000));
        r.stop();
    }
    std::deque<std::string> kept;
    ASSERT_EQ(FlowStatReport::read_backup_file(path, kept), 2);
    EXPECT_EQ(kept[0], "{\"f\":1}");
    EXPECT_EQ(kept[1], "{\"f\":2}");
    std::string raw = qorv::test::read_file(path);
    // Each record is an 8-byte length and 7 bytes of text, 30 bytes in all. Unlike the other
    // reporter's file, there is no platform field.
    ASSERT_EQ(raw.size(), 2u * (8u + 7u));
    uint64_t l0;
    memcpy(&l0, raw.data(), 8);
    EXPECT_EQ(l0, 7u);

    // The agent is back: a new run sends what was kept.
    agent_ok = true;
    FlowStatReport again{httpapitest::program_config()};
    ASSERT_EQ(again.start(), 0);
    ASSERT_TRUE(httpctest::wait_until([&] { return again.sent_ok() == 2; }, 10000));
    again.stop();
    auto reqs = agent_http.requests();
    // Four refused requests from the first run and two accepted ones from the second, so the
    // resent records are at indexes 4 and 5.
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(body_of(reqs[4]), "{\"f\":1}");
    EXPECT_EQ(body_of(reqs[5]), "{\"f\":2}");
    EXPECT_TRUE(tolm_verify_bearer_token(0, kIface, bearer_of(reqs[5]), (uint64_t)time(nullptr)));
    kept.clear();
    EXPECT_EQ(FlowStatReport::read_backup_file(path, kept), 0);
}

// An owner removes only the callback it installed: a server that goes away
// after a newer one took the callback leaves the newer one in place.
TEST_F(ReportTest, RemovingACallbackLeavesTheOneInstalledAfterIt)
{
    httpctest::RefusingPort refusing;
    Settings st;
    st.bandwidth_enable = "off";
    st.ops_enable = "on";
    st.ops_port = refusing.port();
    ASSERT_EQ(load(st), 0);
    OpsPlatformReporter r;
    std::atomic<int> first{0}, second{0};
    uint64_t a = r.install_report_callback(OPS_PLATFORM_MONITOR, [&](const OpsPlatformReporter::CallbackData &) { first++; });
    // Takes the place of the first callback for the same platform and returns a different handle,
    // by which its owner can later be told apart.
    uint64_t b = r.install_report_callback(OPS_PLATFORM_MONITOR, [&](const OpsPlatformReporter::CallbackData &) { second++; });
    EXPECT_NE(a, b);
    // If removal went by platform alone, this would take out the second callback and the wait for
    // second below would time out.
    r.remove_report_callback(OPS_PLATFORM_MONITOR, a);  // no longer installed: nothing changes
    ASSERT_EQ(r.start(httpapitest::program_config()), 0);
    r.report(OPS_PLATFORM_MONITOR, std::string("[{\"metric\":\"m\"}]"));
    // The collector refuses connections, but a failed send reaches the callback too, so no working
    // peer is needed.
    ASSERT_TRUE(httpctest::wait_until([&] { return second.load() == 1; }, 10000));
    r.remove_report_callback(OPS_PLATFORM_MONITOR, b);
    r.report(OPS_PLATFORM_MONITOR, std::string("[{\"metric\":\"n\"}]"));
    // An empty queue only means that the thread has taken the record. The stop() below waits for
    // its send, after which a late callback can no longer change the counters.
    ASSERT_TRUE(httpctest::wait_until([&] { return r.queued() == 0; }, 10000));
    r.stop();  // the thread has finished the second send
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);
}

// The server counts the results of its metrics pushes: the reporter hands
// each one to the server's callback (installed by initialize), a refused
// push counts as a failure, and an interval of 0 or less sends nothing.
TEST_F(ReportTest, TheServerCountsItsMetricsPushesAndAZeroIntervalSendsNone)
{
    TestHttpServer collector;
    collector.set_responder([&](const std::string &) {
        Reply r;
        r.pieces = {TestHttpServer::answer(200, "{\"ok\":true}")};
        return r;
    });
    ASSERT_TRUE(collector.start());
    httpctest::RefusingPort refusing;
    struct Case {
        const char *name;
        int port, interval;
        bool upload_sends;  // whether ops_upload() sends its four metrics
        // ops_upload() gives four results and the marker one, so 5 in total, or 1 when the
        // interval switches the upload off.
        int64_t success, fail;  // counters after ops_upload() and one more metric
    };
    const Case cases[] = {
        {"collector answers", collector.port(), 60, true, 5, 0},
        {"interval 0 is off", collector.port(), 0, false, 1, 0},
        {"interval below 0 is off", collector.port(), -5, false, 1, 0},
        {"collector refuses", refusing.port(), 60, true, 0, 5},
    };
    for (const Case &c : cases) {
        Settings st;
        st.bandwidth_enable = "off";
        st.ops_enable = "on";
        st.ops_port = c.port;
        st.upload_interval = c.interval;
        ASSERT_EQ(load(st), 0) << c.name;
        // The collector serves every case and keeps its request list, so each case counts from the
        // length it finds here.
        size_t before = collector.requests().size();
        TolmServer server{httpapitest::program_config()};
        ASSERT_EQ(server.initialize(), 0) << c.name;
        // The reporter is one object for the whole process. Each case starts and stops it, so that
        // it picks up the settings just loaded.
        OpsPlatformReporter *r = OpsPlatformReporter::get_inst();
        ASSERT_EQ(r->start(httpapitest::program_config()), 0) << c.name;
        server.ops_upload();
        // A last metric behind whatever ops_upload queued: once its result
        // is counted, everything before it was sent.
        server.ops_upload_packdata("marker_metric", 7, 1);
        // Waits for the sum of both counters, so a wrong split between success and failure shows
        // up in the checks below rather than as a timeout.
        EXPECT_TRUE(httpctest::wait_until(
            [&] { return server.get_push_success() + server.get_push_fail() == c.success + c.fail; }, 15000))
            << c.name << ": " << server.get_push_success() << "/" << server.get_push_fail();
        r->stop();
        EXPECT_EQ(server.get_push_success(), c.success) << c.name;
        EXPECT_EQ(server.get_push_fail(), c.fail) << c.name;
        EXPECT_EQ(server.get_push_retry(), 0) << c.name;
        auto reqs = collector.requests();
        size_t sent = reqs.size() - before;
        // In the refused case the port is another one and nothing reaches the collector, so its
        // requests are not examined.
        if (c.port == collector.port()) {
            // Fatal on a wrong count, because the lines below index into the requests of this
            // case.
            ASSERT_EQ(sent, c.upload_sends ? 5u : 1u) << c.name;
            EXPECT_NE(body_of(reqs.back()).find("\"metric\":\"marker_metric\""), std::string::npos) << c.name;
            if (c.upload_sends) {
                // The first request of this case is the first metric queued by ops_upload(), and
                // the marker is the last.
                EXPECT_NE(body_of(reqs[before]).find("Current_total_number_of_successful_connections"),
                          std::string::npos);
            }
        }
    }
}

}  // namespace
