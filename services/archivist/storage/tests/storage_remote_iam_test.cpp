// Temporary upload credentials against an HTTPS stand-in of the Vosq IAM
// (certificate made by openssl, verified by the client), and reads of
// another node's recordings through a small stand-in of its download route.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "storage/ql/iam_client.h"
#include "storage/remote/remote_client.h"
#include "tests/support/fake_vosq_iam.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace archivist::storage;

namespace {

struct ManualClock {
    std::atomic<int64_t> s{1700000000};
    Clock clock()
    {
        return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(s.load())); };
    }
};

class IamTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_iam.start(), 0); }
    ql::IAMSettings settings()
    {
        ql::IAMSettings s;
        s.endpoint = m_iam.endpoint();
        s.account = "acct";
        s.username = "svc-user";
        s.password = "s3cret-pass";
        s.project = "cn-north-1";
        s.caCertFile = m_iam.ca_file();
        s.checkInterval = std::chrono::hours(1);  // the test runs the passes
        s.clock = m_clock.clock();
        return s;
    }
    qorv::test::FakeVosqIam m_iam{"acct", "svc-user", "s3cret-pass", "cn-north-1"};
    ManualClock m_clock;
};

TEST_F(IamTest, TokenThenCredentialsLimitedToTheDevicesFolder)
{
    ql::iamClientWrapper c;
    ql::TemporaryAKSK out;
    // Before the first token nothing is sent.
    EXPECT_EQ(c.GetTemporaryAKAndSK("b1", "D1", out).text(), "no token");
    EXPECT_TRUE(m_iam.requests().empty());
    ASSERT_TRUE(c.Start(settings()).ok());
    ASSERT_TRUE(qorv::test::wait_for([&] { return !c.getToken().empty(); }, 10000));
    EXPECT_EQ(c.getToken(), m_iam.issued_token());
    ASSERT_TRUE(c.GetTemporaryAKAndSK("b1", "D1", out).ok());
    EXPECT_EQ(out.accessKey, "TMPAK");
    EXPECT_EQ(out.secretKey, "TMPSK");
    EXPECT_EQ(out.securityToken, "TMPTOKEN");
    EXPECT_EQ(out.filePath, "recording/D1");
    EXPECT_EQ(c.GetAKSKExpireTime(), 10800);
    auto reqs = m_iam.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("content-type"), "application/json;charset=utf8");
    EXPECT_EQ(reqs[1].header("x-auth-token"), m_iam.issued_token());
    EXPECT_EQ(reqs[1].body,
              "{\"auth\":{\"identity\":{\"methods\":[\"token\"],\"token\":{\"duration-seconds\":43200},\"policy\":{"
              "\"Version\":\"1.1\",\"Statement\":[{\"Effect\":\"Allow\",\"Action\":[\"vosq:object:PutObject\"],"
              "\"Resource\":[\"vosq:*:*:object:b1/recording/D1/*\"]}]}}}}");
    auto j = nlohmann::json::parse(reqs[0].body);
    EXPECT_TRUE(j.contains("scope"));
    // Ids that would widen the grant never reach the IAM.
    for (std::string bad : {"*", "a/b", "..", "D1/*", "x\n", ""})
        EXPECT_TRUE(c.GetTemporaryAKAndSK("b1", bad, out).failed()) << bad;
    EXPECT_TRUE(c.GetTemporaryAKAndSK("b*", "D1", out).failed());
    EXPECT_EQ(m_iam.requests().size(), 2u);
    EXPECT_TRUE(out.accessKey.empty());
}

TEST_F(IamTest, RenewalAfter12HoursAndRefusals)
{
    ql::iamClientWrapper c;
    ASSERT_TRUE(c.Start(settings()).ok());
    ASSERT_TRUE(qorv::test::wait_for([&] { return !c.getToken().empty(); }, 10000));
    size_t n = m_iam.requests().size();
    m_clock.s += 43200;
    c.checkAndUpdateToken();
    EXPECT_EQ(m_iam.requests().size(), n);  // exactly 12 h old: not due
    m_clock.s += 1;
    m_iam.set_token_status(200);
    c.checkAndUpdateToken();  // due, but refused: the old token stays
    EXPECT_EQ(m_iam.requests().size(), n + 1);
    EXPECT_EQ(c.getToken(), m_iam.issued_token());
    m_iam.set_token_status(-1);
    c.checkAndUpdateToken();
    EXPECT_EQ(m_iam.requests().size(), n + 2);

    ql::TemporaryAKSK out;
    struct C { int status; std::string body; } refusals[] = {
        {200, "{}"}, {201, ""}, {201, "{\"error\":{\"code\":403,\"message\":\"denied\",\"title\":\"Forbidden\"}}"},
        {201, "not json"}};
    for (const auto &r : refusals) {
        m_iam.set_credential_reply(r.status, r.body);
        Error e = c.GetTemporaryAKAndSK("b1", "D1", out);
        EXPECT_TRUE(e.failed()) << r.body;
        EXPECT_TRUE(out.secretKey.empty());
    }
    m_iam.set_credential_reply(200, "{}");
    EXPECT_EQ(c.GetTemporaryAKAndSK("b1", "D1", out).text(), "200 != 201");
    m_iam.set_credential_reply(201, "");
    EXPECT_EQ(c.GetTemporaryAKAndSK("b1", "D1", out).text(), "no response");
}

TEST_F(IamTest, AnUntrustedCertificateIsRefused)
{
    ql::iamClientWrapper c;
    ql::IAMSettings s = settings();
    s.caCertFile = "";  // the system's roots do not know the fake's certificate
    ASSERT_TRUE(c.Start(s).ok());
    c.checkAndUpdateToken();
    EXPECT_TRUE(c.getToken().empty());
}

// A stand-in of an archivist node's download route.
class RemoteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_file = qorv::test::random_text(3000);
        m_server.Post("/v1/paas/archivist/recordings/download_record_file",
                      [this](const httplib::Request &req, httplib::Response &res) {
                          {
                              std::lock_guard<std::mutex> g(m_mu);
                              m_bodies.push_back(req.body);
                              m_auth = req.get_header_value("Authorization");
                          }
                          auto j = nlohmann::json::parse(req.body, nullptr, false);
                          if (j.is_discarded() || j.value("file_path", "") != "/record/SA/normal/x.zuq") {
                              res.status = 500;
                              return;
                          }
                          int64_t size = j.value("download_size", (int64_t)0);
                          if (size < 0) {
                              res.set_content(m_file, "application/octet-stream");
                          } else if (size > 4194304) {
                              res.status = 400;
                          } else {
                              int64_t off = j.value("offset", (int64_t)0);
                              res.set_content(off < (int64_t)m_file.size() ? m_file.substr(off, size) : "",
                                              "application/octet-stream");
                          }
                      });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        ASSERT_TRUE(qorv::test::wait_for([this] { return m_server.is_running(); }, 5000));
        m_keys.Key = "interface-key";
        m_keys.Expire = 60;
    }
    void TearDown() override
    {
        m_server.stop();
        m_thread.join();
    }
    remote::RemoteClient client()
    {
        remote::RemoteSettings s;
        s.port = m_port;
        s.keys = &m_keys;
        return remote::RemoteClient(s);
    }

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::string m_file;
    std::mutex m_mu;
    std::vector<std::string> m_bodies;
    std::string m_auth;
    svc::config::JWTKeyConfig m_keys;
};

TEST_F(RemoteTest, WholeAndRangeReadsThroughTheDownloadRoute)
{
    auto c = client();
    EXPECT_EQ(c.GetProvider(), "remote");
    EXPECT_EQ(c.GetEndpoint(), "");
    std::unique_ptr<FileReader> r;
    EXPECT_EQ(c.NewFileReader("/record/SA/normal/x.zuq", {}, r).text(), "options no archivist_ip");
    EXPECT_TRUE(c.NewFileReader("/record/SA/normal/x.zuq", {{kOptArchivistIP, "1.2.3.4/evil?"}}, r).failed());
    std::unique_ptr<FileWriter> w;
    EXPECT_EQ(c.NewFileWriter("a", "b", {}, w).text(), "not support");
    EXPECT_EQ(c.DeleteFiles({"a"}, {}).text(), "not support");
    ASSERT_TRUE(c.NewFileReader("/record/SA/normal/x.zuq", {{kOptArchivistIP, "127.0.0.1"}}, r).ok());
    std::vector<uint8_t> buf(4000);
    ReadResult rr = r->Read(buf.data(), 2999);
    EXPECT_TRUE(IsDestBufferTooSmall(rr.err));
    EXPECT_EQ(rr.count, 3000);
    rr = r->Read(buf.data(), 3000);
    ASSERT_TRUE(rr.err.ok()) << rr.err.text();
    EXPECT_EQ(std::string((char *)buf.data(), rr.count), m_file);
    rr = r->ReadRange(100, 50, buf.data(), 4000);
    ASSERT_TRUE(rr.err.ok());
    EXPECT_EQ(std::string((char *)buf.data(), rr.count), m_file.substr(100, 50));
    rr = r->ReadRange(100, 0, buf.data(), 4000);
    EXPECT_TRUE(rr.err.ok());
    EXPECT_EQ(rr.count, 0);
    rr = r->ReadRange(0, 5000000, buf.data(), 4000);
    EXPECT_EQ(rr.err.text(), "Error: status code 400");
    std::lock_guard<std::mutex> g(m_mu);
    ASSERT_GE(m_bodies.size(), 3u);
    EXPECT_EQ(m_bodies[0], "{\"file_path\":\"/record/SA/normal/x.zuq\",\"download_size\":-1}");
    EXPECT_EQ(m_bodies[2], "{\"file_path\":\"/record/SA/normal/x.zuq\",\"offset\":100,\"download_size\":50}");
    EXPECT_EQ(m_auth.rfind("Bearer ", 0), 0u);
}

TEST_F(RemoteTest, ANodeThatIsDownFails)
{
    remote::RemoteSettings s;
    s.port = qorv::test::free_tcp_port();
    s.keys = &m_keys;
    remote::RemoteClient c(s);
    std::unique_ptr<FileReader> r;
    ASSERT_TRUE(c.NewFileReader("/record/x", {{kOptArchivistIP, "127.0.0.1"}}, r).ok());
    std::vector<uint8_t> buf(10);
    ReadResult rr = r->Read(buf.data(), 10);
    EXPECT_TRUE(rr.err.failed());
    EXPECT_EQ(rr.count, 0);
}

}  // namespace
