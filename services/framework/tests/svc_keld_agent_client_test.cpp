// The control services' key-agent client and master-key table: the success
// paths against the real key agent (KeldAgent, fields made by KeldTools);
// the requests sent, the agent's table changes and the transport failures
// against the test key agent (real AES fields over the real unix-socket
// exchange), which can stage them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "config/keld_agent_client.h"
#include "config/service_config.h"
#include "log/log.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/keld_agent_process.h"

using namespace svc;
using namespace svc::config;
using qorv::test::FakeKeyAgent;
using qorv::test::KeldAgentProcess;

namespace {

// Every line logged while it lives.
struct LogCapture {
    // Guards lines, since the observer may be called from another thread, such as the reload task,
    // while the test thread searches the list.
    std::mutex mu;
    std::vector<std::string> lines;
    int id;
    LogCapture()
    {
        // The callback holds this, so the object must stay where it was built until its destructor
        // has run. The int argument is ignored: a line of any level is kept.
        id = log::AddObserver([this](int, const std::string &m) {
            std::lock_guard<std::mutex> g(mu);
            lines.push_back(m);
        });
    }
    // The body runs before lines and mu are destroyed, so the observer is taken off while both
    // still exist.
    ~LogCapture() { log::RemoveObserver(id); }
    // Looks for s inside single lines; a text spread over two log calls would not be found.
    bool contains(const std::string &s)
    {
        std::lock_guard<std::mutex> g(mu);
        for (auto &l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

// Fixture over the test key agent. Both the local client and the process-wide one point at its
// socket: tests call the first directly, while the master-key loaders go through the second, so
// its state must be set again for each test.
class KeldAgentClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reload task is process-wide and can outlive the test that started it, so it is
        // stopped before the configuration is reset and the socket changes.
        StopMasterKeyReload();
        GetConfig().Reset();
        ASSERT_EQ(agent.start(), 0);
        client.SetSocketFileName(agent.socket_path());
        GetKeldAgentClient().SetSocketFileName(agent.socket_path());
        // Only the process-wide client gets these values; the local one keeps its defaults unless
        // a test sets its own.
        GetKeldAgentClient().SetTimeouts(3000, 3000, 10000);
    }
    void TearDown() override
    {
        // Stopped before the agent, or the task would go on asking a socket that nobody serves.
        StopMasterKeyReload();
        // Puts the interval back after the test that lowers it to 100; the setting is process-wide
        // and would otherwise reach later tests.
        SetMasterKeyReloadIntervalForTest(3000);
        agent.stop();
    }
    FakeKeyAgent agent;
    KeldAgentClient client;
};

// Fixture over the real agent process. Only the local client is pointed at it, so a test that uses
// the process-wide table must first redirect the process-wide client itself.
class KeldAgentClientRealTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StopMasterKeyReload();
        GetConfig().Reset();
        // The master key is handed over before the agent starts. A failed assertion here skips the
        // test body, but TearDown still runs.
        ASSERT_EQ(agent.set_master_key("mk1", "master-key-data-1"), 0);
        ASSERT_EQ(agent.start(), 0);
        client.SetSocketFileName(agent.socket_path());
        client.SetTimeouts(3000, 3000, 10000);
    }
    void TearDown() override
    {
        StopMasterKeyReload();
        agent.stop();
    }
    KeldAgentProcess agent;
    KeldAgentClient client;
};

TEST_F(KeldAgentClientRealTest, TheAgentOpensFieldsInOrderWithoutTheClearTextInALog)
{
    // Built before the fields are made, so the log check at the end also covers what encrypt_field
    // may log in this process.
    LogCapture logs;
    // The three texts cover a plain value, one with quotes and a non-ASCII letter that JSON must
    // carry intact, and one of 305 bytes.
    const std::vector<std::string> clear = {"db-Secret-1", "jwt \"quoted\" \u00fc", std::string(300, 'x') + "-long"};
    std::vector<ApolloProperty> in = {{"mysql.password", agent.encrypt_field(clear[0])},
                                      {"jwt.secret", agent.encrypt_field(clear[1])},
                                      {"redis.password", agent.encrypt_field(clear[2])}};
    // An empty value means no field was made; stopping here keeps that apart from a failure of the
    // client.
    for (const auto &p : in) ASSERT_FALSE(p.Value.empty());
    std::vector<ApolloProperty> out;
    Error err = client.DecryptApolloProperties(in, out);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i].Key, in[i].Key);
        EXPECT_EQ(out[i].Value, clear[i]);
        EXPECT_FALSE(logs.contains(clear[i])) << clear[i];
    }
}

TEST_F(KeldAgentClientRealTest, RefusalsOfTheAgentBecomeErrors)
{
    std::vector<ApolloProperty> out;
    // A field of another site's root key, and a text that is no field.
    for (const std::string &field : {agent.encrypt_foreign_field("other-site"), std::string("not-a-field")}) {
        ASSERT_FALSE(field.empty());
        // Emptied each round, so the check for an empty list below speaks of this call and not of
        // the one before.
        out.clear();
        Error err = client.DecryptApolloProperties({{"redis.password", field}}, out);
        EXPECT_FALSE(err.ok()) << field;
        EXPECT_NE(err.text().find("request failed"), std::string::npos) << err.text();
        // The text given to encrypt_foreign_field must not come back in the error, which is likely
        // to be logged.
        EXPECT_EQ(err.text().find("other-site"), std::string::npos) << err.text();
        EXPECT_TRUE(out.empty());
    }
    // The refusal also holds for lists: this agent answers for the namespace "config", as the next
    // test shows, and not for "orvane".
    std::vector<MasterKey> keys;
    Error err = client.GetMasterKeyList("orvane", keys);
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.text().find("request failed"), std::string::npos) << err.text();
}

TEST_F(KeldAgentClientRealTest, MasterKeyListOfTheAgentsConfigNamespace)
{
    std::vector<MasterKey> keys;
    Error err = client.GetMasterKeyList("config", keys);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].Id, "mk1");
    EXPECT_EQ(keys[0].PlainData, "master-key-data-1");
    EXPECT_TRUE(keys[0].Latest);

    // The process-wide table loads the same list.
    GetKeldAgentClient().SetSocketFileName(agent.socket_path());
    // loadMasterKeyListFromAgentOnce takes no client and uses the process-wide one, which may
    // still hold the socket of an earlier test.
    GetKeldAgentClient().SetTimeouts(3000, 3000, 10000);
    ASSERT_TRUE(loadMasterKeyListFromAgentOnce("config", true).ok());
    EXPECT_EQ(GetMasterKeyList().second, "mk1");
}

TEST_F(KeldAgentClientTest, DecryptsFieldsInReplyOrderAndSendsTheRequestItExpects)
{
    std::vector<ApolloProperty> in = {{"mysql.password", agent.encrypt_field("db-Secret-1")},
                                      {"jwt.secret", agent.encrypt_field("jwt \"quoted\" ü", false)}};
    std::vector<ApolloProperty> out;
    Error err = client.DecryptApolloProperties(in, out);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].Key, "mysql.password");
    EXPECT_EQ(out[0].Value, "db-Secret-1");
    EXPECT_EQ(out[1].Key, "jwt.secret");
    EXPECT_EQ(out[1].Value, "jwt \"quoted\" ü");

    // The test agent keeps the last request as raw text, so what is checked from here on is what
    // really went over the socket.
    auto req = nlohmann::json::parse(agent.last_request());
    EXPECT_EQ(req["method"], "/v1/keld_agent/decpryt_configuration_fields");
    ASSERT_TRUE(req["id"].is_string());
    std::string id = req["id"];
    ASSERT_FALSE(id.empty());
    // Digits are checked first because stoll throws on a text that starts with none and quietly
    // stops at the first stray character.
    for (char c : id) EXPECT_TRUE(c >= '0' && c <= '9') << id;
    long long ns = std::stoll(id);
    long long now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    // The id is the wall-clock time in nanoseconds and must lie within a minute of now. The bound
    // is 60,000,000,000, more than a 32-bit int holds, hence the LL on the first factor.
    EXPECT_LT(std::llabs(now_ns - ns), 60LL * 1000 * 1000 * 1000);
    EXPECT_EQ(req["params"]["fields"][0]["key"], "mysql.password");
    // The value leaves the client still encrypted; opening it is the agent's work.
    EXPECT_EQ(req["params"]["fields"][0]["value"], in[0].Value);
}

// Each entry names a key, the field to read and, optionally, where the clear text goes. With no
// third member the clear text replaces the field itself.
TEST_F(KeldAgentClientTest, DecryptFieldsStoresEachClearTextWhereItBelongs)
{
    std::string db = agent.encrypt_field("db-Secret-1");
    std::string jwt_field = agent.encrypt_field("jwt-secret");
    // A copy, because DecryptFields gets a pointer to jwt_field and could overwrite it.
    const std::string jwt_encrypted = jwt_field;
    std::string jwt_clear = "untouched";
    // In place, and beside the field that keeps the file's text.
    Error err = DecryptFields(client, {{"mysql.password", &db}, {"jwt.secret", &jwt_field, &jwt_clear}});
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(db, "db-Secret-1");
    EXPECT_EQ(jwt_field, jwt_encrypted);
    EXPECT_EQ(jwt_clear, "jwt-secret");
    auto req = nlohmann::json::parse(agent.last_request());
    ASSERT_EQ(req["params"]["fields"].size(), 2u);
    EXPECT_EQ(req["params"]["fields"][1]["key"], "jwt.secret");
    EXPECT_EQ(req["params"]["fields"][1]["value"], jwt_encrypted);

    // Without the agent nothing is stored.
    std::string redis = agent.encrypt_field("redis-pw");
    const std::string redis_encrypted = redis;
    agent.stop();
    err = DecryptFields(client, {{"redis.password", &redis}});
    EXPECT_FALSE(err.ok());
    // The field still holds its encrypted text, so a failed call does not leave it empty or half
    // written.
    EXPECT_EQ(redis, redis_encrypted);
}

// An agent's error reply is turned into "code: message", here "1001: request failed", for both
// kinds of request.
TEST_F(KeldAgentClientTest, AgentErrorRepliesBecomeCodeAndMessage)
{
    std::vector<ApolloProperty> out;
    Error err = client.DecryptApolloProperties({}, out);
    EXPECT_EQ(err.text(), "1001: request failed");
    auto req = nlohmann::json::parse(agent.last_request());
    // With no fields the request is still sent, and it carries an empty array, not null or a
    // missing member.
    ASSERT_TRUE(req["params"]["fields"].is_array());
    EXPECT_TRUE(req["params"]["fields"].empty());

    // A field under another key does not open.
    err = client.DecryptApolloProperties(
        {{"redis.password", FakeKeyAgent::encrypt_field_with_key(std::string(32, 'k'), "x", true)}}, out);
    EXPECT_EQ(err.text(), "1001: request failed");

    std::vector<MasterKey> keys;
    err = client.GetMasterKeyList("orvane", keys);
    EXPECT_EQ(err.text(), "1001: request failed");
}

TEST_F(KeldAgentClientTest, MasterKeyListEntries)
{
    // Each entry gives the id, the key data, the latest flag and the effective time in seconds
    // since the epoch.
    agent.set_master_keys("config", {{"mk1", "data-one", false, 0}, {"mk2", "data-two", true, 1700000000}});
    std::vector<MasterKey> keys;
    ASSERT_TRUE(client.GetMasterKeyList("config", keys).ok());
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].Id, "mk1");
    EXPECT_EQ(keys[0].PlainData, "data-one");
    EXPECT_FALSE(keys[0].Latest);
    EXPECT_EQ(keys[1].Id, "mk2");
    EXPECT_TRUE(keys[1].Latest);
    EXPECT_EQ(keys[1].EffectiveTime, 1700000000);
    auto req = nlohmann::json::parse(agent.last_request());
    EXPECT_EQ(req["method"], "/v1/keld_agent/get_master_key_list");
    EXPECT_EQ(req["params"]["namespace"], "config");

    agent.set_master_keys("empty", {});
    // keys still holds the two entries of the call before, so this also shows that a list replaces
    // the old content and is not added to it.
    ASSERT_TRUE(client.GetMasterKeyList("empty", keys).ok());
    EXPECT_TRUE(keys.empty());
}

TEST_F(KeldAgentClientTest, ReadsTheWholeReplyHoweverSplitAndHoweverLong)
{
    struct Case {
        std::string name;
        std::string value;
        bool split;
    } cases[] = {{"short split", "v", true}, {"longer than one read", std::string(10000, 'a'), false},
                 {"long and split", std::string(9000, 'b'), true}};
    for (const auto &c : cases) {
        // The canned id "1" cannot match the time-based id the client sent, yet the reply is
        // accepted: the client does not compare ids.
        nlohmann::json reply = {{"method", "/v1/keld_agent/decpryt_configuration_fields"},
                                {"id", "1"},
                                {"result", {{"fields", {{{"key", "k"}, {"value", c.value}}}}}}};
        agent.set_raw_reply(reply.dump(), c.split);
        std::vector<ApolloProperty> out;
        Error err = client.DecryptApolloProperties({{"k", "x"}}, out);
        ASSERT_TRUE(err.ok()) << c.name << ": " << err.text();
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0].Value, c.value) << c.name;
    }
}

TEST_F(KeldAgentClientTest, RepliesWithoutResultAreEmptyAndBadRepliesFail)
{
    // A missing result, an empty one and null fields all count as success with nothing in it, and
    // a null error is no error. A wrong type, a cut text or an empty reply fails and leaves the
    // output empty.
    struct Case {
        std::string reply;
        bool ok;
        size_t fields;
    } cases[] = {
        {R"({"method":"m","id":"1"})", true, 0},
        {R"({"method":"m","id":"1","result":{}})", true, 0},
        {R"({"method":"m","id":"1","result":{"fields":null}})", true, 0},
        {R"({"method":"m","id":"1","result":{"fields":[{"key":"a","value":"b"}]},"error":null})", true, 1},
        {R"({"method":"m","id":"1","result":{"fields":[{"key":1,"value":"b"}]}})", false, 0},
        {R"({"method":"m","id":"1","result":"text"})", false, 0},
        {R"([1,2])", false, 0},
        {R"({"method":"m","id":"1","result":{"fields":[{"key":"a","val)", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        agent.set_raw_reply(c.reply);
        std::vector<ApolloProperty> out;
        Error err = client.DecryptApolloProperties({{"k", "x"}}, out);
        EXPECT_EQ(err.ok(), c.ok) << c.reply << " -> " << err.text();
        EXPECT_EQ(out.size(), c.fields) << c.reply;
    }
}

TEST_F(KeldAgentClientTest, TimeOutsAndTransportFailures)
{
    // With a limit of 300 the hanging agent must produce a time-out; the bound of three seconds
    // below leaves room for a slow machine.
    client.SetTimeouts(1000, 1000, 300);
    agent.set_behaviour(FakeKeyAgent::Behaviour::Hang);
    std::vector<ApolloProperty> out;
    // The steady clock is used because a change of the system time must not alter the measured
    // wait.
    auto t0 = std::chrono::steady_clock::now();
    Error err = client.DecryptApolloProperties({{"k", "v"}}, out);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(err.text().find("timed out"), std::string::npos) << err.text();
    EXPECT_LT(took, std::chrono::seconds(3));

    agent.set_behaviour(FakeKeyAgent::Behaviour::CloseWithoutReply);
    err = client.DecryptApolloProperties({{"k", "v"}}, out);
    // A connection closed without a byte is reported as an invalid reply, not as a time-out.
    EXPECT_NE(err.text().find("invalid reply from key agent"), std::string::npos) << err.text();

    agent.stop();
    err = client.DecryptApolloProperties({{"k", "v"}}, out);
    // The error names the dial, so the client connects again for this call and does not count on
    // an earlier connection.
    EXPECT_NE(err.text().find("dial unix"), std::string::npos) << err.text();

    // A client that was never given a socket name must return an error too.
    KeldAgentClient none;
    err = none.DecryptApolloProperties({{"k", "v"}}, out);
    EXPECT_FALSE(err.ok());
}

TEST_F(KeldAgentClientTest, ClearValuesNeverReachLogsOrErrors)
{
    LogCapture cap;
    const std::string secret = "Pa55-very-secret-value";
    std::vector<ApolloProperty> out;
    ASSERT_TRUE(client.DecryptApolloProperties({{"redis.password", agent.encrypt_field(secret)}}, out).ok());
    // A cut reply holding the clear value: the error must not quote it.
    agent.set_raw_reply(R"({"method":"m","id":"1","result":{"fields":[{"key":"redis.password","value":")" + secret);
    Error err = client.DecryptApolloProperties({{"redis.password", "x"}}, out);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.text().find(secret), std::string::npos) << err.text();
    // This reply is valid JSON but has a number as key, so it fails while the fields are read,
    // after the clear value has already been parsed.
    agent.set_raw_reply(R"({"method":"m","id":"1","result":{"fields":[{"key":7,"value":")" + secret + R"("}]}})");
    err = client.DecryptApolloProperties({{"redis.password", "x"}}, out);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.text().find(secret), std::string::npos) << err.text();
    EXPECT_FALSE(cap.contains(secret));
    // Shows that the failures were logged and captured; without it the check above would also pass
    // on an empty capture.
    EXPECT_TRUE(cap.contains("[KeldAgentClient] DecryptApolloProperties failed"));
}

TEST_F(KeldAgentClientTest, FirstLoadTakesTheLatestAtOnceLaterLoadsWaitForItsTime)
{
    long long now = (long long)time(nullptr);
    agent.set_master_keys("orvane", {{"mk1", "d1", false, 0}, {"mk2", "d2", true, now + 3600}});
    // The flag marks a first load: mk2 becomes the latest at once although its time is an hour
    // away, since there is no earlier id to go on using.
    ASSERT_TRUE(loadMasterKeyListFromAgentOnce("orvane", true).ok());
    auto [table, latest] = GetMasterKeyList();
    EXPECT_EQ(latest, "mk2");
    EXPECT_EQ(table->size(), 2u);
    EXPECT_EQ(table->at("mk1"), "d1");

    // A later load: a new latest with a future time does not take over.
    agent.set_master_keys("orvane", {{"mk2", "d2", false, 0}, {"mk3", "d3", true, now + 3600}});
    ASSERT_TRUE(loadMasterKeyListFromAgentOnce("orvane", false).ok());
    std::tie(table, latest) = GetMasterKeyList();
    EXPECT_EQ(latest, "mk2");
    // mk3 is in the table before it takes over, so data under it can already be opened, while mk1
    // is gone because each good load replaces the whole table.
    EXPECT_EQ(table->count("mk3"), 1u);
    EXPECT_EQ(table->count("mk1"), 0u);

    // Once its time has passed, it does.  Of two effective latest keys the
    // later in the list wins.
    agent.set_master_keys("orvane", {{"mk3", "d3", true, now - 10}, {"mk4", "d4", true, now - 5}});
    ASSERT_TRUE(loadMasterKeyListFromAgentOnce("orvane", false).ok());
    EXPECT_EQ(GetMasterKeyList().second, "mk4");

    // A list without an effective latest keeps the id even if its key left.
    agent.set_master_keys("orvane", {{"mk5", "d5", false, 0}});
    ASSERT_TRUE(loadMasterKeyListFromAgentOnce("orvane", false).ok());
    std::tie(table, latest) = GetMasterKeyList();
    EXPECT_EQ(latest, "mk4");
    // The latest id may thus name a key that the table lacks; code that looks it up must allow for
    // a miss.
    EXPECT_EQ(table->count("mk4"), 0u);

    // A failed load keeps the table and the id.
    agent.remove_master_keys("orvane");
    // The agent refuses the removed namespace, and the mk5 table of the load before stays in
    // place.
    EXPECT_EQ(loadMasterKeyListFromAgentOnce("orvane", false).text(), "1001: request failed");
    std::tie(table, latest) = GetMasterKeyList();
    EXPECT_EQ(latest, "mk4");
    EXPECT_EQ(table->count("mk5"), 1u);
}

TEST_F(KeldAgentClientTest, ReloadTaskFollowsTheAgentAndSurvivesItsAbsence)
{
    // Set before the load below, which starts the task, so that the task runs at the short
    // interval.
    SetMasterKeyReloadIntervalForTest(100);
    long long now = (long long)time(nullptr);
    agent.set_master_keys("config", {{"a", "A", true, 0}});
    ASSERT_TRUE(loadMasterKeyListFromAgent("config").ok());
    EXPECT_EQ(GetMasterKeyList().second, "a");
    auto held = GetMasterKeyList().first;  // a published map never changes

    agent.set_master_keys("config", {{"a", "A", false, 0}, {"b", "B", true, now - 1}});
    bool switched = false;
    // Polls for up to 50 times 50 ms, 2.5 seconds in all, and ends as soon as the switch is seen,
    // so the test need not guess when the task runs.
    for (int i = 0; i < 50 && !switched; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        switched = GetMasterKeyList().second == "b";
    }
    EXPECT_TRUE(switched);
    // The reload published a new map with two keys; the one held since before still has its single
    // key, so a reader may keep using it without a lock.
    EXPECT_EQ(held->size(), 1u);
    EXPECT_EQ(GetMasterKeyList().first->at("b"), "B");

    // Built before the agent stops, so the first failed reload cannot be missed.
    LogCapture cap;
    agent.stop();
    // About four intervals of 100 ms, enough for a reload to fail and be logged.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(cap.contains("[config] loadMasterKeyListFromAgent failed"));
    EXPECT_EQ(GetMasterKeyList().second, "b");
    EXPECT_EQ(GetMasterKeyList().first->at("b"), "B");
}

TEST_F(KeldAgentClientTest, FirstLoadFailureIsReturnedAndNoTaskRuns)
{
    // The first failure is also printed to stderr, so the stream is captured around this one call
    // and released before the checks.
    testing::internal::CaptureStderr();
    Error err = loadMasterKeyListFromAgent("unknown-namespace");
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.text(), "1001: request failed");
    EXPECT_NE(printed.find("[config] loadMasterKeyListFromAgent 1001: request failed"), std::string::npos) << printed;
    // Read after the failed load, so the request of that load itself is not counted as one of a
    // task.
    int before = agent.request_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(agent.request_count(), before);
}

}  // namespace
