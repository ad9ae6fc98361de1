// The gateway's configuration-centre client against the project's fake
// centre: the first fetch, changes followed by long polling, a centre in
// trouble retried within seconds, and configuration bodies kept out of the
// log.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "infra/Logging/Logger.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "thirdmiddleware/ApolloClient.h"
#include "thirdmiddleware/JsonUtils.h"

using namespace Brakmont::ThirdMiddleware;
using qorv::test::read_file;
using qorv::test::wait_for;

namespace {

// Gathers what the client delivers through its callback. The callback captures this object, so it
// must outlive the client's use of it; the tests declare it before the client, which is therefore
// destroyed first.
struct Received {
    std::mutex m;
    std::condition_variable cv;
    std::vector<apolloNamespaceT> records;

    CApolloClient::Callback fn()
    {
        return [this](std::vector<apolloNamespaceT> r) {
            std::lock_guard<std::mutex> g(m);
            records.insert(records.end(), r.begin(), r.end());
            cv.notify_all();
        };
    }
    // The value of `key` in the last record of `ns` holding it equals `value`.
    bool waitValue(const std::string &ns, const std::string &key, const std::string &value, int seconds = 30)
    {
        // The predicate runs with m held, and each delivery wakes it through cv. A false result
        // means the value did not show up within the given seconds.
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return lastValue(ns, key) == value; });
    }
    // Searches from the newest record and stops at the first one of ns; a key absent there gives
    // "" even if an older record had it. It takes no lock, because waitValue() calls it with m
    // already held.
    std::string lastValue(const std::string &ns, const std::string &key)
    {
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (it->namespaceName != ns) continue;
            Json::Value v = readerStringToJson(it->properties);
            return v[key].asString();
        }
        return "";
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return records.size();
    }
};

class ThirdMiddlewareApolloTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::make_unique<qorv::test::TempDir>("tm-apollo");
        Brakmont::Infra::setLogPath(dir->path().c_str(), "apollo.log");
        centre = std::make_unique<qorv::test::FakeConfigCenter>("extgate", "default");
        // An unchanged long poll ends after half a second, which keeps the tests short.
        centre->set_poll_timeout_ms(500);
        centre->set_namespace("application", {{"redis.password", "s3cr3t-redis"}, {"log.level", "2"}});
        centre->set_namespace("mq", {{"mq.host", "127.0.0.1"}});
        ASSERT_EQ(centre->start(), 0);
    }
    // Runs before the fixture's members are destroyed, so the log is reset while its directory
    // still exists.
    void TearDown() override { Brakmont::Infra::CLogFile::instance()->reset(); }
    std::string logText()
    {
        // Without the flush, lines still buffered could be missing from the file that is read
        // next.
        Brakmont::Infra::CLogFile::instance()->flush();
        return read_file(Brakmont::Infra::CLogFile::instance()->currentPath());
    }
    int start(CApolloClient &c, Received &r)
    {
        return c.getApolloNamespaceCfg("extgate", "default", {"application", "mq"}, "127.0.0.1",
                                       static_cast<unsigned int>(centre->port()), r.fn());
    }

    std::unique_ptr<qorv::test::TempDir> dir;
    // Declared after dir and so destroyed before it.
    std::unique_ptr<qorv::test::FakeConfigCenter> centre;
};

TEST_F(ThirdMiddlewareApolloTest, FirstFetchThenChangesByLongPolling)
{
    Received r;
    CApolloClient c;
    c.setPauses(50, 50);
    ASSERT_EQ(start(c, r), 0);
    // Both namespaces arrived before the call returned.
    EXPECT_EQ(r.lastValue("application", "log.level"), "2");
    EXPECT_EQ(r.lastValue("mq", "mq.host"), "127.0.0.1");
    EXPECT_EQ(r.records[0].appId, "extgate");
    EXPECT_EQ(r.records[0].releaseKey, "");
    // Taken before the change is made; otherwise a quick delivery could already be counted.
    size_t before = r.count();
    centre->set_property("mq", "mq.host", "10.0.0.9");
    ASSERT_TRUE(r.waitValue("mq", "mq.host", "10.0.0.9"));
    EXPECT_EQ(r.count(), before + 1);  // only the changed namespace
    // The password is part of the "application" properties delivered above, so this shows that
    // handling them did not log it.
    EXPECT_EQ(logText().find("s3cr3t-redis"), std::string::npos);
}

TEST_F(ThirdMiddlewareApolloTest, ACentreInTroubleIsRetriedWithinSeconds)
{
    Received r;
    CApolloClient c;
    c.setPauses(50, 5000);  // the default retry pause
    ASSERT_EQ(start(c, r), 0);
    centre->set_failing(true);
    int polls = centre->notification_requests();
    // Two more requests show that the client goes on polling after a failure. Two pauses of 5000
    // ms come to 10 s, well inside the 20 s limit.
    ASSERT_TRUE(wait_for([&] { return centre->notification_requests() >= polls + 2; }, 20000));
    // Changed while the centre is still failing, so the client can learn of it only after the
    // recovery.
    centre->set_property("application", "log.level", "4");
    centre->set_failing(false);
    ASSERT_TRUE(r.waitValue("application", "log.level", "4", 20));
    EXPECT_NE(logText().find("processApolloReq failed"), std::string::npos);
}

TEST_F(ThirdMiddlewareApolloTest, AFailedFetchIsFetchedAgainOnTheNextPoll)
{
    Received r;
    CApolloClient c;
    c.setPauses(50, 50);
    ASSERT_EQ(start(c, r), 0);
    // The change is announced by the long poll, but its configuration
    // cannot be fetched: the change must not be lost.
    int configs = centre->config_requests("mq");
    // Set before the property changes, so that the fetch triggered by the announcement is sure to
    // fail.
    centre->set_configs_failing(true);
    centre->set_property("mq", "mq.host", "10.0.0.10");
    // Waits until a fetch of "mq" was really attempted during the failure; restoring the centre
    // earlier could let the first fetch succeed and test nothing.
    ASSERT_TRUE(wait_for([&] { return centre->config_requests("mq") > configs; }, 10000));
    centre->set_configs_failing(false);
    ASSERT_TRUE(r.waitValue("mq", "mq.host", "10.0.0.10"));
}

TEST_F(ThirdMiddlewareApolloTest, AnUnreachableCentreFailsTheStart)
{
    Received r;
    CApolloClient c;
    // The port comes from free_tcp_port() and no centre is started on it, so the first fetch fails
    // and the callback is never run.
    EXPECT_EQ(c.getApolloNamespaceCfg("extgate", "default", {"application"}, "127.0.0.1",
                                      static_cast<unsigned int>(qorv::test::free_tcp_port()), r.fn()),
              -1);
    EXPECT_EQ(r.count(), 0u);
    EXPECT_EQ(c.polls(), 1u);  // no thread polls on
}

TEST(ThirdMiddlewareJsonTest, EncodingHelpers)
{
    struct Case {
        std::string plain, encoded;
    } cases[] = {
        {"a b", "a+b"}, {"/x", "%2Fx"}, {"-_.~Az9", "-_.~Az9"}, {"[{\"n\":1}]", "%5B%7B%22n%22%3A1%7D%5D"},
        {std::string("\xff", 1), "%FF"},
    };
    // Each case goes both ways: a space becomes "+", unreserved characters stay as they are, and
    // the byte 0xFF must give "%FF", which a sign-extended char would break.
    for (const Case &c : cases) {
        std::string out;
        urlEncode(c.plain, out);
        EXPECT_EQ(out, c.encoded) << c.plain;
        std::string back;
        urlDecode(out, back);
        EXPECT_EQ(back, c.plain) << c.plain;
    }
    std::string tail;
    // The single digit 4 counts as the high half of the byte: 4 * 16 = 64, or 0x40, so the result
    // is "ab@".
    urlDecode("ab%4", tail);  // a "%" near the end uses what exists
    EXPECT_EQ(tail, std::string("ab\x40", 3));
    // Letters are counted on from A = 10 without stopping at F, so G gives 16, while "#" gives 0.
    EXPECT_EQ(fromHex('G'), 16);
    EXPECT_EQ(fromHex('#'), 0);
    EXPECT_EQ(fromHex('f'), 15);
    EXPECT_EQ(toHex(11), "B");
    Json::Value v;
    v["k"] = "v";
    EXPECT_EQ(writerJsonToString(v), "{\"k\":\"v\"}");
    // Malformed text gives a null value and no exception.
    EXPECT_TRUE(readerStringToJson("{not json").isNull());
}

}  // namespace
