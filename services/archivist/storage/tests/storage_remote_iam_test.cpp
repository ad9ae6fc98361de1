// Temporary upload credentials against an HTTPS stand-in of the Vosq IAM
// (certificate made by openssl, verified by the client).  Reads of another
// node's recordings run against a real node in storage_remote_node_test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "storage/ql/iam_client.h"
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

// A Vosq store set up without an IAM service: no renewal task is started,
// no pass sends anything, and credential requests answer "no token".
TEST_F(IamTest, NoEndpointStartsNoRenewal)
{
    ql::iamClientWrapper c;
    ql::IAMSettings s = settings();
    s.endpoint = "";
    s.checkInterval = std::chrono::milliseconds(1);
    ASSERT_TRUE(c.Start(s).ok());
    EXPECT_FALSE(c.renewing());
    c.checkAndUpdateToken();
    EXPECT_TRUE(c.getToken().empty());
    ql::TemporaryAKSK out;
    EXPECT_EQ(c.GetTemporaryAKAndSK("b1", "D1", out).text(), "no token");
    EXPECT_TRUE(m_iam.requests().empty());
    // The same client set up with one renews.
    ASSERT_TRUE(c.Start(settings()).ok());
    EXPECT_TRUE(c.renewing());
    ASSERT_TRUE(qorv::test::wait_for([&] { return !c.getToken().empty(); }, 10000));
}

}  // namespace
