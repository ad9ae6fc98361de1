// The configuration-centre client against the fake Apollo centre of the test
// support (the routes a real centre serves), and the fake's own protocol.
#include <httplib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/apollo_client.h"
#include "log/log.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/test_env.h"

using namespace svc;
using namespace svc::config;
using namespace std::chrono_literals;
using qorv::test::FakeConfigCenter;
using qorv::test::TempDir;

namespace {

// Percent-encodes a query value: letters, digits, hyphen, dot and underscore pass, any other byte
// becomes a percent sign and two hex digits, so a double quote turns into %22. The notification
// lists are JSON and need this to travel in a URL.
std::string enc(const std::string &s)
{
    std::string out;
    // Room for the percent sign, two hex digits and the closing zero.
    char buf[4];
    // Taken as unsigned char because isalnum is undefined for most negative values, and a negative
    // byte would print as more than two hex digits.
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_') {
            out.push_back((char)c);
        } else {
            snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// ---- the fake centre speaks the centre's protocol ----

TEST(FakeConfigCenter, ConfigsAndNotifications)
{
    // The client tests rest on this fake, so its answers are checked here over plain HTTP, without
    // the client.
    FakeConfigCenter centre("app-1", "c1");
    ASSERT_EQ(centre.start(), 0);
    // A poll with nothing new is held this long; the check below asks for at least 250 ms, which
    // leaves some slack for the timer.
    centre.set_poll_timeout_ms(300);
    centre.set_namespace("ns.a", {{"z", "1"}, {"a", "2"}});
    httplib::Client cli("127.0.0.1", centre.port());
    cli.set_read_timeout(5, 0);

    auto res = cli.Get("/configs/app-1/c1/ns.a");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    auto j = nlohmann::ordered_json::parse(res->body);
    EXPECT_EQ(j["appId"], "app-1");
    EXPECT_EQ(j["cluster"], "c1");
    EXPECT_EQ(j["namespaceName"], "ns.a");
    EXPECT_EQ(j["configurations"].dump(), R"({"z":"1","a":"2"})");  // the given order
    // Names the release just read. Sent back while nothing has changed it gives 304; sent back
    // after the change further down it gives 200 and the new content.
    const std::string release = j["releaseKey"];

    struct Case {
        std::string path;
        int status;
    };
    // A wrong app, cluster or namespace is 404 in each case, and the .properties suffix still
    // finds the namespace. A poll is 400 when its notifications list is absent or is not JSON.
    for (const Case &c : {Case{"/configs/app-1/c1/ns.a?releaseKey=" + release, 304},
                          Case{"/configs/app-1/c1/ns.a.properties", 200}, Case{"/configs/app-1/c1/ns.none", 404},
                          Case{"/configs/app-2/c1/ns.a", 404}, Case{"/configs/app-1/c2/ns.a", 404},
                          Case{"/configfiles/json/app-1/c1/ns.a", 200}, Case{"/notifications/v2?appId=app-1", 400},
                          Case{"/notifications/v2?appId=app-1&cluster=c1&notifications=" + enc("not json"), 400}}) {
        auto r = cli.Get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
    }

    // A client that has not seen the current id learns it at once.
    std::string list = enc(R"([{"namespaceName":"ns.a","notificationId":-1},{"namespaceName":"ns.b","notificationId":-1}])");
    res = cli.Get("/notifications/v2?appId=app-1&cluster=c1&notifications=" + list);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    auto n = nlohmann::json::parse(res->body);
    ASSERT_EQ(n.size(), 1u);  // ns.b is not held by the centre
    EXPECT_EQ(n[0]["namespaceName"], "ns.a");
    const int64_t id = n[0]["notificationId"];
    EXPECT_EQ(id, centre.notification_id("ns.a"));

    // Up to date: held for the poll time, then 304.
    list = enc(R"([{"namespaceName":"ns.a","notificationId":)" + std::to_string(id) + "}]");
    auto t0 = std::chrono::steady_clock::now();
    res = cli.Get("/notifications/v2?appId=app-1&cluster=c1&notifications=" + list);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 304);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);

    // A change during the poll answers it at once with the new id.
    centre.set_poll_timeout_ms(10000);
    // Waits until the poll is being held before it changes the property. A change made earlier
    // would be answered as an id not yet seen, and the waking of a held poll would go untested.
    std::thread changer([&] {
        while (centre.waiting_polls() == 0)
            std::this_thread::sleep_for(5ms);
        centre.set_property("ns.a", "a", "3");
    });
    t0 = std::chrono::steady_clock::now();
    res = cli.Get("/notifications/v2?appId=app-1&cluster=c1&notifications=" + list);
    changer.join();
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // Half of the 10 second hold, so an answer within it has to come from the change and not from
    // the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    n = nlohmann::json::parse(res->body);
    EXPECT_GT(n[0]["notificationId"].get<int64_t>(), id);
    res = cli.Get("/configs/app-1/c1/ns.a?releaseKey=" + release);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(nlohmann::json::parse(res->body)["configurations"]["a"], "3");

    centre.set_failing(true);
    res = cli.Get("/configs/app-1/c1/ns.a");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    centre.stop();
}

// ---- the client ----

class ApolloClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running against a centre that did not
        // start.
        ASSERT_EQ(centre.start(), 0);
        centre.set_poll_timeout_ms(2000);
    }
    void TearDown() override
    {
        // The client has to be stopped here and not left to its destructor: calls is declared
        // after client and so is destroyed before it, while the client's callback may still point
        // into calls. Stopping the client ahead of the centre also ends its polling while there is
        // still someone to answer.
        client.Stop();
        centre.stop();
    }

    // Records every call of the callback: the namespaces, in order.
    struct Calls {
        // Guards calls and fail once a client is running, since the callback may be entered from
        // another thread than the test's.
        std::mutex mu;
        std::vector<std::vector<ApolloNamespace>> calls;
        // Raised after the list is stored and under the same lock, so whoever sees count n and
        // then takes the lock finds at least n lists.
        std::atomic<int> count{0};
        // What the callback returns. A default Error is success; a test sets another to make the
        // handler refuse a load.
        Error fail;
        // The returned function captures this object by pointer, so the object must outlive the
        // client's use of it.
        NamespacesCallback callback()
        {
            return [this](const std::vector<ApolloNamespace> &list) {
                std::lock_guard<std::mutex> g(mu);
                calls.push_back(list);
                count++;
                return fail;
            };
        }
        // Returns a copy, so the caller can look at it without the lock while further calls come
        // in.
        std::vector<ApolloNamespace> last()
        {
            std::lock_guard<std::mutex> g(mu);
            return calls.empty() ? std::vector<ApolloNamespace>{} : calls.back();
        }
        // Looks every 10 ms until the limit. The condition is at least n and not exactly n, so an
        // extra call does not make it miss its mark; a test that minds extra calls compares count
        // itself.
        bool wait_for(int n, std::chrono::milliseconds limit)
        {
            auto deadline = std::chrono::steady_clock::now() + limit;
            while (count.load() < n && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            return count.load() >= n;
        }
    };

    // A missing key yields a marker text, so that it reads differently from a key with an empty
    // value.
    static std::string value_of(const ApolloNamespace &ns, const std::string &key)
    {
        for (const auto &p : ns.Properties) {
            if (p.Key == key)
                return p.Value;
        }
        return "<absent>";
    }

    // The app and cluster names here are the ones the tests pass to the client; the fake answers
    // 404 for others.
    FakeConfigCenter centre{"qorv-test", "default"};
    TempDir dir{"qorv-apollo"};
    ApolloClient client;
    Calls calls;
};

TEST_F(ApolloClientTest, InitLoadsEveryNamespaceOnceInOrder)
{
    centre.set_namespace("b.second", {{"k2", "v2"}, {"k1", "v1"}});
    centre.set_namespace("a.first", {{"x", "1"}});
    client.SetCallback(calls.callback());
    Error err = client.Init("qorv-test", "default", {"b.second", "a.first", "c.unpublished"}, dir.path(),
                            centre.address());
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_EQ(calls.count.load(), 1);
    auto list = calls.last();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].NamespaceName, "b.second");
    ASSERT_EQ(list[0].Properties.size(), 2u);
    EXPECT_EQ(list[0].Properties[0].Key, "k2");  // the centre's order
    EXPECT_EQ(list[0].Properties[0].Value, "v2");
    EXPECT_EQ(list[1].NamespaceName, "a.first");
    EXPECT_EQ(value_of(list[1], "x"), "1");
    EXPECT_EQ(list[2].NamespaceName, "c.unpublished");
    EXPECT_TRUE(list[2].Properties.empty());
    EXPECT_EQ(client.Center().GetString("a.first", "missing"), "");

    // The cache file exists, is private, and holds what was read.
    const std::string cache = ApolloCenter::CacheFile(dir.path(), "qorv-test", "default");
    struct stat st;
    ASSERT_EQ(stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto j = nlohmann::json::parse(qorv::test::read_file(cache));
    EXPECT_EQ(j["namespaces"][0]["namespaceName"], "b.second");
}

TEST_F(ApolloClientTest, ACacheDirectoryThatCannotBeUsedFailsBeforeTheCentreIsAsked)
{
    client.SetCallback(calls.callback());
    std::string printed;
    // The failure is printed to standard output, so the capture is put closely round Init.
    testing::internal::CaptureStdout();
    Error err = client.Init("qorv-test", "default", {"a"}, dir.file("missing/dir"), centre.address());
    printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err.failed());
    EXPECT_NE(printed.find("[ApolloClient] Init"), std::string::npos) << printed;
    // No request counted shows that the directory was tried before anything was sent.
    EXPECT_EQ(centre.config_requests("a"), 0);
    EXPECT_EQ(calls.count.load(), 0);
}

TEST_F(ApolloClientTest, ChangeEventReloadsOnlyThatNamespace)
{
    centre.set_namespace("one", {{"k", "1"}});
    centre.set_namespace("two", {{"k", "a"}});
    client.SetCallback(calls.callback());
    ASSERT_TRUE(client.Init("qorv-test", "default", {"one", "two"}, dir.path(), centre.address()).ok());
    // The start loads both namespaces in a single call; after that a change brings a call with
    // just the namespace concerned.
    ASSERT_EQ(calls.count.load(), 1);

    centre.set_property("two", "k", "b");
    ASSERT_TRUE(calls.wait_for(2, 10s));
    auto list = calls.last();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].NamespaceName, "two");
    EXPECT_EQ(value_of(list[0], "k"), "b");

    // Republishing the same content is no change.
    centre.set_namespace("one", {{"k", "1"}});
    // With no call expected there is nothing to wait for, so a wrong one is given 1.5 seconds to
    // turn up.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(calls.count.load(), 2);

    // A removed key is a change too.
    centre.remove_property("one", "k");
    ASSERT_TRUE(calls.wait_for(3, 10s));
    list = calls.last();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].NamespaceName, "one");
    EXPECT_TRUE(list[0].Properties.empty());
}

// The same refusal has two outcomes. During Init it becomes Init's own error; after a successful
// start it is a warning, and the client goes on following the namespace.
TEST_F(ApolloClientTest, FailingCallbackFailsTheStartAndIsOnlyLoggedLater)
{
    centre.set_namespace("one", {{"k", "1"}});
    calls.fail = Error::New("handler refused");
    client.SetCallback(calls.callback());
    testing::internal::CaptureStdout();
    Error err = client.Init("qorv-test", "default", {"one"}, dir.path(), centre.address());
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text(), "handler refused");
    EXPECT_NE(printed.find("[ApolloClient] loadNamespaceProperties callbackOnLoadNamespaces [one] handler refused"),
              std::string::npos)
        << printed;
    client.Stop();

    // At run time: logged, and the namespace is read again at its next change.
    ApolloClient later;
    Calls later_calls;
    later.SetCallback(later_calls.callback());
    ASSERT_TRUE(later.Init("qorv-test", "default", {"one"}, dir.path(), centre.address()).ok());
    std::vector<std::string> warnings;
    std::mutex mu;
    // The observer refers to warnings and mu on this stack, so it is removed before the function
    // ends.
    int obs = log::AddObserver([&](int level, const std::string &line) {
        std::lock_guard<std::mutex> g(mu);
        if (level == log::kWarn)
            warnings.push_back(line);
    });
    {
        // The running client's callback reads fail under this mutex, so it is changed under it
        // too.
        std::lock_guard<std::mutex> g(later_calls.mu);
        later_calls.fail = Error::New("bad value");
    }
    centre.set_property("one", "k", "2");
    ASSERT_TRUE(later_calls.wait_for(2, 10s));
    // count rises inside the callback, before the client has received the error and logged it. The
    // pause leaves time for that warning.
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard<std::mutex> g(later_calls.mu);
        later_calls.fail = Error();
    }
    centre.set_property("one", "k", "3");
    ASSERT_TRUE(later_calls.wait_for(3, 10s));
    EXPECT_EQ(value_of(later_calls.last()[0], "k"), "3");
    log::RemoveObserver(obs);
    later.Stop();
    std::lock_guard<std::mutex> g(mu);
    bool found = false;
    for (const auto &w : warnings)
        found = found || w.find("[ApolloClient] handleEvent failed, bad value") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_F(ApolloClientTest, CentreUnreachableAtStartUsesTheCacheOrFails)
{
    centre.set_namespace("one", {{"k", "cached"}});
    client.SetCallback(calls.callback());
    ASSERT_TRUE(client.Init("qorv-test", "default", {"one"}, dir.path(), centre.address()).ok());
    // Stopped before the value changes, so the cache file keeps "cached" and "fresh" can only come
    // from the centre.
    client.Stop();

    centre.set_property("one", "k", "fresh");
    centre.set_failing(true);
    // Known from the cache: starts with the cached values...
    ApolloClient second;
    // A recorder of its own, so that the count starts from zero: call 1 is the load from the
    // cache, call 2 the catching up.
    Calls second_calls;
    second.SetCallback(second_calls.callback());
    ASSERT_TRUE(second.Init("qorv-test", "default", {"one"}, dir.path(), centre.address()).ok());
    EXPECT_EQ(value_of(second_calls.last()[0], "k"), "cached");
    // ...and catches up once the centre answers again.
    centre.set_failing(false);
    // Leaves room for the pauses between failed polls, which start at 1 second and double.
    ASSERT_TRUE(second_calls.wait_for(2, 15s));
    EXPECT_EQ(value_of(second_calls.last()[0], "k"), "fresh");
    second.Stop();

    // Not in the cache: the start fails.
    centre.set_failing(true);
    ApolloClient third;
    third.SetCallback(calls.callback());
    // one is in the cache and never.cached is not: a single namespace that can be read from
    // neither place is enough to fail the start.
    Error err = third.Init("qorv-test", "default", {"one", "never.cached"}, dir.path(), centre.address());
    EXPECT_TRUE(err.failed());
    third.Stop();
}

// The clock moves only when told to, so the 183 seconds of waits in the table pass almost at once.
// The first client is there only to leave a cache file, without which the second could not start
// while the centre fails.
TEST_F(ApolloClientTest, FailedPollsWaitTwiceAsLongEachTimeUpToAMinute)
{
    centre.set_namespace("one", {{"k", "cached"}});
    client.SetCallback(calls.callback());
    ASSERT_TRUE(client.Init("qorv-test", "default", {"one"}, dir.path(), centre.address()).ok());
    client.Stop();

    // A centre in trouble, and a client on a clock the test moves: each
    // failed poll waits on that clock before the next goes out.
    centre.set_property("one", "k", "fresh");
    centre.set_failing(true);
    auto clock = std::make_shared<utils::ManualClock>();
    ApolloClient second;
    // Set before Init, so that the very first wait already runs on this clock.
    second.Center().SetClock(clock);
    Calls second_calls;
    second.SetCallback(second_calls.callback());
    ASSERT_TRUE(second.Init("qorv-test", "default", {"one"}, dir.path(), centre.address()).ok());
    // Gives the client's thread up to 10 seconds of real time to reach a state; the manual clock
    // stands still meanwhile.
    auto eventually = [](const std::function<bool()> &cond) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!cond() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        return cond();
    };
    // Doubles from 1 second to 32; the next doubling would be 64 seconds and is cut to 60, where
    // it stays.
    const int waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (size_t i = 0; i < sizeof(waits) / sizeof(waits[0]); ++i) {
        // RetryWaits reaches i + 1 once the client has come to that wait, and LastRetryWaitMs then
        // belongs to it. Moving the clock earlier could let the time pass before the client starts
        // to wait on it.
        ASSERT_TRUE(eventually([&] { return second.Center().RetryWaits() >= i + 1; })) << "wait " << i;
        EXPECT_EQ(second.Center().LastRetryWaitMs(), waits[i]) << "wait " << i;
        // Read before the clock moves. Read afterwards it might already include the poll just let
        // out, and the check would then wait for one that does not come.
        const int polls = centre.notification_requests();
        clock->Advance(std::chrono::milliseconds(waits[i]));
        ASSERT_TRUE(eventually([&] { return centre.notification_requests() > polls; })) << "wait " << i;
    }
    // The centre answers again: the next poll brings the change.
    centre.set_failing(false);
    // The poll let out by the last round is followed by a ninth wait, so the clock has to move
    // once more before the client asks again.
    ASSERT_TRUE(eventually([&] { return second.Center().RetryWaits() >= 9; }));
    clock->Advance(60000ms);
    ASSERT_TRUE(second_calls.wait_for(2, 15s));
    EXPECT_EQ(value_of(second_calls.last()[0], "k"), "fresh");
    second.Stop();
}

// Works on the centre object directly: no callback is set, and the test draws the change events
// itself.
TEST_F(ApolloClientTest, SubscribedNamespaceIsFollowedToo)
{
    centre.set_namespace("one", {{"k", "1"}});
    centre.set_namespace("late", {{"k", "x"}});
    ASSERT_TRUE(client.Center()
                    .StartWithConf("qorv-test", "default", {"one"}, dir.path(), centre.address())
                    .ok());
    ASSERT_TRUE(client.Center().SubscribeToNamespaces({"late"}).ok());
    // The values are there as soon as SubscribeToNamespaces returns, without waiting for an event.
    EXPECT_EQ(client.Center().GetString("late", "k"), "x");
    centre.set_property("late", "k", "y");
    ApolloChangeEvent ev;
    ASSERT_TRUE(client.Center().WaitEventFor(ev, 10s));
    EXPECT_EQ(ev.Namespace, "late");
    EXPECT_EQ(ev.Describe(), "{Namespace:late Changes:map[k:MODIFY]}");
    // By the time the event is handed out, GetString already answers with the new value.
    EXPECT_EQ(client.Center().GetString("late", "k"), "y");
}

TEST_F(ApolloClientTest, StopClosesTheEventStream)
{
    centre.set_namespace("one", {{"k", "1"}});
    ASSERT_TRUE(client.Center().StartWithConf("qorv-test", "default", {"one"}, dir.path(), centre.address()).ok());
    EXPECT_TRUE(client.Center().Running());
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        ApolloChangeEvent ev;
        // WaitEvent returns false once the stream is closed, and that ends the loop.
        while (client.Center().WaitEvent(ev)) {
        }
        ended = true;
    });
    // Gives the waiter time to block in WaitEvent, so that Stop has to wake it.
    std::this_thread::sleep_for(200ms);
    auto t0 = std::chrono::steady_clock::now();
    client.Center().Stop();  // also ends the long poll in progress
    // Would hang here if Stop left WaitEvent blocked.
    waiter.join();
    EXPECT_TRUE(ended.load());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(client.Center().Running());
}

TEST_F(ApolloClientTest, MetaServerNamesTheConfigService)
{
    // The meta server's discovery answer points at the service; a meta
    // address given with its scheme works the same.
    centre.set_namespace("one", {{"k", "1"}});
    // The scheme in front and the slash at the end must both be accepted; the other tests pass the
    // bare address.
    ASSERT_TRUE(client.Center()
                    .StartWithConf("qorv-test", "default", {"one"}, dir.path(), "http://" + centre.address() + "/")
                    .ok());
    EXPECT_EQ(client.Center().GetString("one", "k"), "1");
}

}  // namespace
