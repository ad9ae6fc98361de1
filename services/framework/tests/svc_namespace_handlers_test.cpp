// The namespace handlers and the delayed token-key switch, with secrets
// opened by the test key agent, and the whole centre-mode start-up against
// the fake configuration centre.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "config/apollo_client.h"
#include "config/keld_agent_client.h"
#include "config/namespace_handlers.h"
#include "config/service_config.h"
#include "log/log.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"

using namespace svc;
using namespace svc::config;
using namespace std::chrono_literals;
using qorv::test::FakeConfigCenter;
using qorv::test::FakeKeyAgent;

namespace {

// Shared fixture for the handler tests. The configuration, agent client, handler table, token
// clock and log observers it sets are process-wide, so SetUp puts each in a known state and
// TearDown detaches what points back into this object.
class NamespaceHandlersTest : public ::testing::Test {
protected:
    // Token switch tasks are stopped before the clock is replaced, so a task started by an earlier
    // test does not go on running under this test's clock. The handler table is installed again
    // each time because a test may have replaced it.
    void SetUp() override
    {
        ASSERT_EQ(agent.start(), 0);
        GetConfig().Reset();
        GetKeldAgentClient().SetSocketFileName(agent.socket_path());
        StopTokenKeySwitchTasksForTest();
        // The lambda holds `this`, so it must be taken out again before the fixture is destroyed;
        // TearDown does that. With it a test moves 600 seconds forward by assigning to `now`
        // instead of waiting.
        SetTokenKeyClockForTest([this] { return now.load(); });
        SetNamespaceHandlerTable(ArchivistNamespaceHandlers());
        log::SetLevel(log::kDebug);
        // The observer can be called from whichever thread logs, for example a key switch task,
        // hence the lock around `lines`. Its number is kept because removal needs it.
        observer = log::AddObserver([this](int level, const std::string &line) {
            std::lock_guard<std::mutex> g(mu);
            lines.emplace_back(level, line);
        });
    }
    // The order matters: the observer goes first so `lines` stops growing, then the tasks stop,
    // and only then is the clock they use cleared. gtest runs this even when an ASSERT in SetUp
    // failed.
    void TearDown() override
    {
        log::RemoveObserver(observer);
        StopTokenKeySwitchTasksForTest();
        SetTokenKeyClockForTest(nullptr);
        // No clear secret ever reaches a log line.
        std::lock_guard<std::mutex> g(mu);
        // A plain substring search over every pair, so the clear texts should be distinctive. An
        // empty one would be found at position 0 of each line and fail the test, and one as short
        // as "a1" also matches unrelated text containing it.
        for (const auto &l : lines) {
            for (const auto &s : secrets)
                EXPECT_EQ(l.second.find(s), std::string::npos) << "secret in log line: " << l.second;
        }
        GetConfig().Reset();
    }

    // An encrypted field the agent opens; the clear text is remembered so
    // that the log lines can be checked for it.
    std::string secret(const std::string &clear)
    {
        // Only clear texts that pass through here are looked for in TearDown. A test that encrypts
        // a field in another way gets no leak check for it.
        secrets.push_back(clear);
        return agent.encrypt_field(clear);
    }
    // The level must match exactly while the text may be any part of the line. Lines are never
    // cleared during a test, so a match can come from an earlier step or loop round, and a true
    // result does not prove that the last call logged it.
    bool logged(int level, const std::string &text)
    {
        std::lock_guard<std::mutex> g(mu);
        for (const auto &l : lines) {
            if (l.first == level && l.second.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    // Keeps the properties in the order given. Several tests depend on that, since a handler works
    // through the keys in order and stops at the first bad number.
    static ApolloNamespace ns(const std::string &name, std::vector<ApolloProperty> props)
    {
        ApolloNamespace n;
        n.NamespaceName = name;
        n.Properties = std::move(props);
        return n;
    }
    // Loads a single namespace. A name without a handler is skipped and still returns success, so
    // a mistyped name shows up only in the field checks that follow.
    static Error load(const ApolloNamespace &n) { return handleLoadNamespaces({n}); }

    FakeKeyAgent agent;
    // Fake time in seconds, read by the token-key code through the clock set in SetUp. It is
    // atomic because the test changes it while a switch task may be reading it.
    std::atomic<int64_t> now{1'700'000'000};
    // Guards `lines` only. It is not recursive, so logged() must not be called while it is held.
    std::mutex mu;
    std::vector<std::pair<int, std::string>> lines;
    std::vector<std::string> secrets;
    // Stays -1 if SetUp stops at its first ASSERT, and TearDown then passes that value on.
    int observer = -1;
};

// Pins down what the parser stores as well as what it returns. Text that is no number stores 0,
// while a number out of range stores the nearest limit, and both report failure. A caller that
// must keep its old value therefore cannot parse straight into the field.
TEST(NamespaceNumbers, DecimalSixtyFourBitIntegers)
{
    struct Case {
        const char *text;
        int64_t value;
        bool ok;
    };
    // The limits are tested on both sides: 9223372036854775807 is accepted, and one more fails
    // with INT64_MAX stored. Leading blanks, trailing letters and a lone sign are refused, whereas
    // a leading plus is allowed.
    const Case cases[] = {
        {"3306", 3306, true},
        {"-5", -5, true},
        {"+7", 7, true},
        {"0", 0, true},
        {"9223372036854775807", INT64_MAX, true},
        {"-9223372036854775808", INT64_MIN, true},
        {"9223372036854775808", INT64_MAX, false},
        {"-99999999999999999999", INT64_MIN, false},
        {"abc", 0, false},
        {"", 0, false},
        {"12a", 0, false},
        {" 1", 0, false},
        {"1.5", 0, false},
        {"-", 0, false},
    };
    for (const auto &c : cases) {
        // No case expects 42, so a call that left its output untouched would be noticed, even on
        // failure.
        int64_t v = 42;
        Error err = ParseInt64(c.text, v);
        EXPECT_EQ(err.ok(), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    int64_t v;
    EXPECT_EQ(ParseInt64("abc", v).text(), "strconv.ParseInt: parsing \"abc\": invalid syntax");
}

TEST_F(NamespaceHandlersTest, CredentialNamespacesFillTheirSections)
{
    // `read` gathers one section into user, password, host and port, so that sections of different
    // types share the same checks.
    struct Case {
        const char *name;
        const char *prefix;
        bool has_user;  // redis sections have only an "auth"
        std::function<std::tuple<std::string, std::string, std::string, int64_t>(const ServiceConfig &)> read;
    };
    const Case cases[] = {
        {"paas.mysql", "paas.mysql", true,
         [](const ServiceConfig &c) {
             return std::make_tuple(c.Database.UserName, c.Database.Password, c.Database.Host, c.Database.Port);
         }},
        {"global.rabbitmq.device", "global.rabbitmq.device", true,
         [](const ServiceConfig &c) {
             return std::make_tuple(c.Rabbitmq.UserName, c.Rabbitmq.Password, c.Rabbitmq.Host, c.Rabbitmq.Port);
         }},
        {"billing.rabbitmq", "billing.rabbitmq", true,
         [](const ServiceConfig &c) {
             return std::make_tuple(c.RabbitmqBilling.UserName, c.RabbitmqBilling.Password, c.RabbitmqBilling.Host,
                                    c.RabbitmqBilling.Port);
         }},
        {"global.register.center", "global.register.center", false,
         [](const ServiceConfig &c) {
             // This section has no user to read, so a fixed "-" stands in its place and the check
             // below expects the same "-".
             return std::make_tuple(std::string("-"), c.GlobalRegisterCenter.Password, c.GlobalRegisterCenter.Host,
                                    c.GlobalRegisterCenter.Port);
         }},
        {"paas.redis", "paas.redis", false,
         [](const ServiceConfig &c) {
             return std::make_tuple(std::string("-"), c.RedisDevice.Password, c.RedisDevice.Host, c.RedisDevice.Port);
         }},
    };
    for (const auto &c : cases) {
        // Without the reset, values left by the previous case could hide a handler that writes
        // nothing, as host and port are the same in all cases.
        GetConfig().Reset();
        const std::string p = c.prefix;
        // The clear text contains the namespace name, so a password that ended up in the section
        // from another case would not compare equal.
        const std::string clear = std::string("pw-of-") + c.name;
        std::vector<ApolloProperty> props;
        if (c.has_user)
            props.push_back({p + ".user", "svc-user"});
        // The key of the secret depends on the kind of section: "paas.mysql.password" for a login,
        // "paas.redis.auth" for a section without a user.
        props.push_back({p + (c.has_user ? ".password" : ".auth"), secret(clear)});
        props.push_back({p + ".addr", "10.1.2.3"});
        props.push_back({p + ".port", "4321"});
        // A key the handler does not know must not make the load fail.
        props.push_back({p + ".unknown", "ignored"});
        ASSERT_TRUE(load(ns(c.name, props)).ok()) << c.name;
        auto [user, password, host, port] = c.read(GetConfig());
        EXPECT_EQ(user, c.has_user ? "svc-user" : "-") << c.name;
        EXPECT_EQ(password, clear) << c.name;
        EXPECT_EQ(host, "10.1.2.3") << c.name;
        EXPECT_EQ(port, 4321) << c.name;
    }
}

// A service's own record, guarded by its own lock.
struct OwnRecord {
    struct Endpoint {
        std::string UserName, Password, Host;
        int64_t Port = 0;
    };
    Endpoint Db, Cache, Broker;
    mutable std::shared_mutex lock;
};
// One record for the whole process, created at the first call and never deleted, so it cannot be
// destroyed while a handler still refers to it. The function itself, not a reference, is handed to
// the setters.
OwnRecord &own()
{
    static OwnRecord *r = new OwnRecord();
    return *r;
}

TEST_F(NamespaceHandlersTest, LoginAndAuthKeysFillAServicesOwnRecord)
{
    // Captured by value in each handler below, because the handler table keeps the lambdas beyond
    // the statement that builds them.
    const RecordSetters<OwnRecord> set{&own};
    SetNamespaceHandlerTable({
        {"paas.mysql",
         [set](const ApolloNamespace &n) { return ApplyNamespace("[t] mysql", n, set.login_keys("paas.mysql", &OwnRecord::Db)); }},
        {"paas.redis",
         [set](const ApolloNamespace &n) { return ApplyNamespace("[t] redis", n, set.auth_keys("paas.redis", &OwnRecord::Cache)); }},
        {"paas.rabbitmq",
         [set](const ApolloNamespace &n) {
             // The namespace is passed as a third argument here and not for the other two. With
             // it, a load that lacks the password key sends no request to the agent, which the
             // request counts at the end of the test check.
             return ApplyNamespace("[t] broker", n, set.login_keys("paas.rabbitmq", &OwnRecord::Broker, &n));
         }},
    });
    // The keys come in mixed order, so no handler may rely on the port or user being first. The
    // ".auth" key belongs to the other kind of section and must neither fail the load nor change
    // the password.
    ASSERT_TRUE(load(ns("paas.mysql", {{"paas.mysql.port", "3307"},
                                       {"paas.mysql.user", "u"},
                                       {"paas.mysql.password", secret("db-pw")},
                                       {"paas.mysql.addr", "10.0.0.5"},
                                       {"paas.mysql.auth", "not-a-mysql-key"}}))
                    .ok());
    ASSERT_TRUE(load(ns("paas.redis", {{"paas.redis.auth", secret("redis-pw")},
                                       {"paas.redis.addr", "10.0.0.6"},
                                       {"paas.redis.port", "6380"},
                                       {"paas.redis.user", "not-a-redis-key"}}))
                    .ok());
    // A reference to the live record, so the later loads in this test are visible through it as
    // well.
    const OwnRecord &r = own();
    EXPECT_EQ(r.Db.UserName, "u");
    EXPECT_EQ(r.Db.Password, "db-pw");
    EXPECT_EQ(r.Db.Host, "10.0.0.5");
    EXPECT_EQ(r.Db.Port, 3307);
    // The ".user" key was sent, but an auth section does not take it, so the name stays empty.
    EXPECT_EQ(r.Cache.UserName, "");
    EXPECT_EQ(r.Cache.Password, "redis-pw");
    EXPECT_EQ(r.Cache.Host, "10.0.0.6");
    EXPECT_EQ(r.Cache.Port, 6380);
    // The framework's own record is not touched.
    EXPECT_EQ(GetConfig().Database.Host, "");
    // A port that does not parse fails the namespace.
    EXPECT_FALSE(load(ns("paas.redis", {{"paas.redis.port", "x"}})).ok());

    // A broker namespace without its password asks the key agent nothing
    // (which would refuse the empty list); with it, the password is opened.
    const int asked = agent.request_count();
    ASSERT_TRUE(load(ns("paas.rabbitmq", {{"paas.rabbitmq.user", "mq"}, {"paas.rabbitmq.addr", "10.0.0.7"}})).ok());
    EXPECT_EQ(agent.request_count(), asked);
    EXPECT_EQ(r.Broker.UserName, "mq");
    EXPECT_EQ(r.Broker.Host, "10.0.0.7");
    ASSERT_TRUE(load(ns("paas.rabbitmq", {{"paas.rabbitmq.password", secret("mq-pw")}})).ok());
    // One load with one secret costs exactly one request.
    EXPECT_EQ(agent.request_count(), asked + 1);
    EXPECT_EQ(r.Broker.Password, "mq-pw");
    // TearDown does not touch the handler table, so the default one is put back here.
    SetNamespaceHandlerTable(ArchivistNamespaceHandlers());
}

TEST_F(NamespaceHandlersTest, PlainNamespacesMakeNoDecryptionCall)
{
    const int before = agent.request_count();
    // Five namespaces go through in a single call, which also shows that the list continues after
    // each success. In the last one the two keys fill two different sections.
    ASSERT_TRUE(handleLoadNamespaces({ns("api_service", {{"listening_port", "8080"}, {"other", "x"}}),
                                      ns("common", {{"jwt_interface_expire", "120"}}),
                                      ns("mysql", {{"dbname", "archivist_db"}}),
                                      ns("device_stream_gateway", {{"listening_port", "9000"}}),
                                      ns("global.elb.inside", {{"global.elb.inside.urlsmith", "elb:1"},
                                                               {"global.elb.inside.unitdesk", "elb:2"}})})
                    .ok());
    const ServiceConfig &c = GetConfig();
    EXPECT_EQ(c.APIService.ListeningPort, 8080);
    EXPECT_EQ(c.JWTKeyInterface.Expire.load(), 120);
    EXPECT_EQ(c.Database.Name, "archivist_db");
    EXPECT_EQ(c.DeviceStreamGateway.ListeningPort, 9000);
    EXPECT_EQ(c.Urlsmith.FullAddr, "elb:1");
    EXPECT_EQ(c.Unitdesk.FullAddr, "elb:2");
    // None of these namespaces carries a secret, so the agent must not have been contacted, not
    // even with an empty list.
    EXPECT_EQ(agent.request_count(), before);

    // "common" without the key leaves the lifetime as it was (0 here).
    GetConfig().Reset();
    ASSERT_TRUE(load(ns("common", {{"other", "1"}})).ok());
    EXPECT_EQ(GetConfig().JWTKeyInterface.Expire.load(), 0);
}

// A number key whose text does not parse fails the handler at once and
// leaves the field as it was (neither 0 nor a limit is stored).
TEST_F(NamespaceHandlersTest, NumberThatDoesNotParseFailsAtOnce)
{
    struct Case {
        const char *port;
    };
    // Both out-of-range texts matter most here. For "99999999999999999999" the parser yields
    // INT64_MAX along with its error, and the field must still read 3306 afterwards.
    for (const Case &c : {Case{"abc"}, Case{"99999999999999999999"}, Case{"-99999999999999999999"}, Case{""},
                          Case{"12x"}, Case{" 12"}, Case{"+"}, Case{"0x10"}, Case{"3.5"}}) {
        GetConfig().Reset();
        // A preset other than 0 tells "left alone" apart from "overwritten with 0".
        GetConfig().WriteLocked([](ServiceConfig &w) {
            w.Database.Port = 3306;
            return 0;
        });
        const int before = agent.request_count();
        // The position of each key is part of the test: the user comes before the bad port, the
        // address and password after it. Moving them changes which fields the checks below should
        // find set.
        Error err = load(ns("paas.mysql", {{"paas.mysql.user", "u1"},
                                           {"paas.mysql.port", c.port},
                                           {"paas.mysql.addr", "after-the-port"},
                                           {"paas.mysql.password", secret("never-opened")}}));
        ASSERT_TRUE(err.failed()) << c.port;
        EXPECT_NE(err.text().find("strconv.ParseInt"), std::string::npos) << err.text();
        const ServiceConfig &cfg = GetConfig();
        EXPECT_EQ(cfg.Database.UserName, "u1");  // set before the failure stays set
        EXPECT_EQ(cfg.Database.Port, 3306) << c.port;
        EXPECT_EQ(cfg.Database.Host, "");        // after it: not reached
        EXPECT_EQ(cfg.Database.Password, "");
        EXPECT_EQ(agent.request_count(), before);  // no decryption call
    }
    // Checked after the loop, which works because recorded lines accumulate; the line from the
    // "abc" round is still there. The failure is logged twice, once by the handler and once by the
    // loop over the namespaces.
    EXPECT_TRUE(logged(log::kWarn, "[config] handleNamespacePaasMysql failed, paas.mysql, strconv.ParseInt: parsing "
                                   "\"abc\": invalid syntax"));
    EXPECT_TRUE(logged(log::kWarn, "[config] handleLoadNamespaces failed, paas.mysql, strconv.ParseInt"));
}

TEST_F(NamespaceHandlersTest, FailedDecryptionKeepsTheSecretButNotThePlainKeys)
{
    GetConfig().WriteLocked([](ServiceConfig &c) {
        c.Database.Password = "previous";
        return 0;
    });
    // Encrypted under a key the agent does not use, so the field is well formed but the agent
    // refuses it.
    const std::string foreign = FakeKeyAgent::encrypt_field_with_key(std::string(32, 'z'), "x", true);
    Error err = load(ns("paas.mysql", {{"paas.mysql.user", "u2"}, {"paas.mysql.password", foreign}}));
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text(), "1001: request failed");
    EXPECT_EQ(GetConfig().Database.UserName, "u2");
    // The password is replaced only after a successful decryption, so a refused request leaves the
    // working one in place.
    EXPECT_EQ(GetConfig().Database.Password, "previous");

    // A namespace without its secret key still asks the agent, which
    // refuses an empty list.
    err = load(ns("global.register.center", {{"global.register.center.addr", "r1"}}));
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text(), "1001: request failed");
    EXPECT_EQ(GetConfig().GlobalRegisterCenter.Host, "r1");
}

// The list runs in order: the unknown name is passed over, the first "api_service" stores 1, the
// second fails on "x", and "mysql" behind it is never reached.
TEST_F(NamespaceHandlersTest, UnknownNamespacesAreSkippedAndTheFirstFailureStopsTheList)
{
    Error err = handleLoadNamespaces({ns("unknown.ns", {{"a", "b"}}), ns("api_service", {{"listening_port", "1"}}),
                                      ns("api_service", {{"listening_port", "x"}}), ns("mysql", {{"dbname", "d"}})});
    ASSERT_TRUE(err.failed());
    EXPECT_TRUE(logged(log::kDebug, "[config] handleLoadNamespaces unknown.ns handler does not exists"));
    EXPECT_EQ(GetConfig().APIService.ListeningPort, 1);  // the failing one kept the value before it
    EXPECT_EQ(GetConfig().Database.Name, "");           // never handled
    EXPECT_TRUE(logged(log::kDebug, "[config] handleNamespaceAPIService ok"));

    // A service's own table replaces the default one.
    std::atomic<int> mine{0};
    // The handler refers to the local counter, so this table may be used only while the test runs;
    // the next SetUp installs the default one. With it in place, "mysql" counts as unknown and is
    // skipped without an error.
    SetNamespaceHandlerTable({{"own.ns", [&](const ApolloNamespace &) {
                                   mine++;
                                   return Error();
                               }}});
    ASSERT_TRUE(handleLoadNamespaces({ns("own.ns", {}), ns("mysql", {{"dbname", "d"}})}).ok());
    EXPECT_EQ(mine.load(), 1);
    EXPECT_EQ(GetConfig().Database.Name, "");
}

TEST_F(NamespaceHandlersTest, ObjectStorageNamespace)
{
    // Three of these fields are encrypted: ak, sk and iam_password. Keys are matched by their
    // exact text, so "iam_endpint" has to be written this way to reach IAMEndpoint, and "buckets"
    // is a JSON object inside a text value.
    ASSERT_TRUE(load(ns("vosq", {{"endpoint", "https://vosq"},
                                 {"bucketName", "main"},
                                 {"ak", secret("ak-clear")},
                                 {"sk", secret("sk-clear")},
                                 {"iam_account", "acct"},
                                 {"iam_username", "iamu"},
                                 {"iam_password", secret("iam-clear")},
                                 {"iam_endpint", "https://iam"},
                                 {"vosq_provider", "quanlo"},
                                 {"vosq_region", "cn-1"},
                                 {"buckets", R"({"30days":"b30","7days":"b7"})"}}))
                    .ok());
    const ServiceConfig &c = GetConfig();
    EXPECT_EQ(c.Vosq.Endpoint, "https://vosq");
    EXPECT_EQ(c.Vosq.BucketName, "main");
    EXPECT_EQ(c.Vosq.Ak, "ak-clear");
    EXPECT_EQ(c.Vosq.Sk, "sk-clear");
    EXPECT_EQ(c.Vosq.IAMPassword, "iam-clear");
    EXPECT_EQ(c.Vosq.IAMAccount, "acct");
    EXPECT_EQ(c.Vosq.IAMUserName, "iamu");
    EXPECT_EQ(c.Vosq.IAMEndpoint, "https://iam");
    EXPECT_EQ(c.Vosq.VosqProvider, "quanlo");
    EXPECT_EQ(c.Vosq.VosqRegion, "cn-1");
    EXPECT_EQ(c.Vosq.Buckets, (std::map<std::string, std::string>{{"30days", "b30"}, {"7days", "b7"}}));
    EXPECT_TRUE(logged(log::kInfo, "[config] handleNamespaceVosq buckets 30days b30"));

    // A later load that drops an entry does not remove it; a new one is added.
    ASSERT_TRUE(load(ns("vosq", {{"buckets", R"({"90days":"b90"})"}, {"ak", secret("ak-2")}})).ok());
    // Entries are merged into the map: 30days and 7days from the first load plus 90days from this
    // one make three.
    EXPECT_EQ(c.Vosq.Buckets.size(), 3u);
    EXPECT_EQ(c.Vosq.Buckets.at("7days"), "b7");
    EXPECT_EQ(c.Vosq.Ak, "ak-2");

    // "buckets" that is not an object of texts fails, at error level.
    for (const char *bad : {"[1,2]", "{\"a\":1}", "not json"}) {
        Error err = load(ns("vosq", {{"buckets", bad}}));
        EXPECT_TRUE(err.failed()) << bad;
    }
    EXPECT_TRUE(logged(log::kError, "[config] handleNamespaceVosq failed, vosq,"));
}

TEST_F(NamespaceHandlersTest, LocalObjectStorageHasNoSecretsToOpen)
{
    const int before = agent.request_count();
    // "ak" is listed before the provider, so the handler can decide about decryption only after it
    // has seen all keys. The field would be refused by the agent, and it is not copied into Ak as
    // it stands either.
    ASSERT_TRUE(load(ns("vosq", {{"ak", "not-an-encrypted-field"}, {"vosq_provider", "local"}, {"endpoint", "/data"}}))
                    .ok());
    EXPECT_EQ(agent.request_count(), before);
    EXPECT_EQ(GetConfig().Vosq.Ak, "");
    EXPECT_EQ(GetConfig().Vosq.Endpoint, "/data");
}

// The three token-key namespaces, each on its own record and task.
struct TokenCase {
    const char *ns;
    const char *prefix;
    JWTKeyConfig &(*record)();
    const char *task;
};
const TokenCase kTokenCases[] = {
    {"global.jwt.interface", "global.jwt.interface", [] () -> JWTKeyConfig & { return GetConfig().JWTKeyInterface; },
     "[config] updateJWTKeyInterfaceByEffectiveTimestamp"},
    {"paas.jwt.stream", "paas.jwt.stream", [] () -> JWTKeyConfig & { return GetConfig().JWTKeyPaasStream; },
     "[config] updateJWTKeyPaasStreamByEffectiveTimestamp"},
    {"paas.jwt.cloudstorage", "paas.jwt.cloudstorage",
     [] () -> JWTKeyConfig & { return GetConfig().JWTKeyPaasCloudstorage; },
     "[config] updateJWTKeyPaasCloudstorageByEffectiveTimestamp"},
};

// Measures real time, not the fake clock. The condition is tested before the deadline, so one that
// has come true during the last pause still counts; a call can overrun `limit` by about one pause.
// The predicate does its own locking, as Snapshot() and logged() do.
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Follows one key through its life for each record: accepted for checking as soon as it is loaded,
// used for signing only once the delay has passed.
TEST_F(NamespaceHandlersTest, NewTokenKeySignsOnlySixHundredSecondsAfterLoading)
{
    for (const auto &c : kTokenCases) {
        StopTokenKeySwitchTasksForTest();
        GetConfig().Reset();
        const int64_t t0 = 1'700'000'000;
        now = t0;
        const std::string p = c.prefix;
        JWTKeyConfig &rec = c.record();
        // Takes a new snapshot on every use, because the switch task changes the record from its
        // own thread.
        auto keys = [&] { return rec.Snapshot(); };

        // First load: usable at once, for signing too.
        ASSERT_TRUE(load(ns(c.ns, {{p + ".secret.current", secret(std::string("k1-") + c.ns)},
                                   {p + ".secret.old", secret(std::string("k0-") + c.ns)}}))
                        .ok());
        EXPECT_EQ(keys().Key, std::string("k1-") + c.ns);
        EXPECT_EQ(keys().KeyCurrent, std::string("k1-") + c.ns);
        EXPECT_EQ(keys().KeyOld, std::string("k0-") + c.ns);
        // With no earlier key to protect, the first load sets no switch time, yet the task is
        // already running.
        EXPECT_EQ(keys().effectiveTimestamp, 0);
        EXPECT_TRUE(TokenKeySwitchTaskRunning(rec));

        // A new key 10 s later: accepted at once, signing waits.
        now = t0 + 10;
        ASSERT_TRUE(load(ns(c.ns, {{p + ".secret.current", secret(std::string("k2-") + c.ns)},
                                   {p + ".secret.old", secret(std::string("k1-") + c.ns)}}))
                        .ok());
        EXPECT_EQ(keys().KeyCurrent, std::string("k2-") + c.ns);
        EXPECT_EQ(keys().KeyOld, std::string("k1-") + c.ns);
        EXPECT_EQ(keys().Key, std::string("k1-") + c.ns);
        // The delay counts from the load: 1700000010 plus 600 gives 1700000610.
        EXPECT_EQ(keys().effectiveTimestamp, t0 + 10 + 600);

        // Not before the second of the load plus 600 has passed.
        now = t0 + 10 + 600;
        // Real time for the task to look at the clock. Checking at once would pass even if the
        // task switched too early.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(keys().Key, std::string("k1-") + c.ns);
        now = t0 + 10 + 601;
        ASSERT_TRUE(wait_until([&] { return keys().Key == std::string("k2-") + c.ns; }, 2500ms)) << c.ns;
        // The time is moved far ahead, to 2564000611, so the task does not switch again. An exact
        // value can be expected because the fake clock has stood still since the switch.
        EXPECT_EQ(keys().effectiveTimestamp, t0 + 10 + 601 + 864000000);  // parked
        EXPECT_TRUE(logged(log::kDebug, std::string(c.task) + " lastest key takes effect"));
    }
}

// Two new keys within one delay: a2 at t0 would switch after t0 + 600, then a3 at t0 + 300 moves
// that to t0 + 900.
TEST_F(NamespaceHandlersTest, SecondPublicationBeforeTheSwitchRestartsTheDelay)
{
    const int64_t t0 = 1'800'000'000;
    now = t0;
    const std::string p = "global.jwt.interface";
    JWTKeyConfig &rec = GetConfig().JWTKeyInterface;
    ASSERT_TRUE(load(ns(p, {{p + ".secret.current", secret("a1")}})).ok());
    ASSERT_TRUE(load(ns(p, {{p + ".secret.current", secret("a2")}, {p + ".secret.old", secret("a1")}})).ok());
    now = t0 + 300;
    ASSERT_TRUE(load(ns(p, {{p + ".secret.current", secret("a3")}, {p + ".secret.old", secret("a2")}})).ok());
    EXPECT_EQ(rec.Snapshot().effectiveTimestamp, t0 + 900);
    now = t0 + 601;  // the first publication's time has passed
    std::this_thread::sleep_for(1500ms);
    // Had the first schedule survived, signing would have changed by now. It goes from a1 straight
    // to a3, and a2 is never used to sign.
    EXPECT_EQ(rec.Snapshot().Key, "a1");
    now = t0 + 901;
    ASSERT_TRUE(wait_until([&] { return rec.Snapshot().Key == "a3"; }, 2500ms));
    EXPECT_EQ(rec.Snapshot().KeyOld, "a2");

    // A reply without the old key leaves it as it was.
    ASSERT_TRUE(load(ns(p, {{p + ".secret.current", secret("a4")}})).ok());
    EXPECT_EQ(rec.Snapshot().KeyOld, "a2");
    EXPECT_EQ(rec.Snapshot().KeyCurrent, "a4");

    // A failed decryption schedules nothing.
    const int64_t before = rec.Snapshot().effectiveTimestamp;
    now = t0 + 2000;
    const std::string foreign = FakeKeyAgent::encrypt_field_with_key(std::string(32, 'q'), "x", true);
    EXPECT_TRUE(load(ns(p, {{p + ".secret.current", foreign}})).failed());
    EXPECT_EQ(rec.Snapshot().effectiveTimestamp, before);
    EXPECT_EQ(rec.Snapshot().KeyCurrent, "a4");
}

// ---- the whole centre-mode start-up ----

class CentreModeTest : public NamespaceHandlersTest {
protected:
    // The base part runs first because it resets the configuration, which would wipe the settings
    // written below. It also starts the agent whose socket path is copied here.
    void SetUp() override
    {
        NamespaceHandlersTest::SetUp();
        ASSERT_EQ(centre.start(), 0);
        centre.set_poll_timeout_ms(2000);
        // Start-up loads the master keys too and fails without them, so they must exist before
        // LoadConfigFromApollo is called.
        agent.set_master_keys("orvane", {{"mk-1", "master-data", true, 0}});
        GetConfig().WriteLocked([&](ServiceConfig &c) {
            c.KeldAgent.Sock = agent.socket_path();
            c.Apollo.AppID = centre.app_id();
            c.Apollo.Cluster = centre.cluster();
            c.Apollo.CacheDir = dir.path();
            c.Apollo.MetaAddr = centre.address();
            // The last name has no handler; start-up must still succeed with it in the list.
            c.Apollo.Namespaces = {"paas.mysql", "global.jwt.interface", "not.handled"};
            return 0;
        });
    }
    // The client and the key reload are stopped while the centre and agent still exist. The base
    // part comes last, since it resets the configuration and checks the log lines gathered up to
    // then.
    void TearDown() override
    {
        GetApolloClient().Stop();
        StopMasterKeyReload();
        centre.stop();
        NamespaceHandlersTest::TearDown();
    }
    FakeConfigCenter centre{"archivist", "default"};
    qorv::test::TempDir dir{"qorv-centre"};
};

TEST_F(CentreModeTest, LoadConfigFromApolloAppliesAndFollowsTheNamespaces)
{
    const std::string p = "global.jwt.interface";
    centre.set_namespace("paas.mysql", {{"paas.mysql.user", "db-user"},
                                        {"paas.mysql.password", secret("db-pass")},
                                        {"paas.mysql.addr", "10.0.0.9"},
                                        {"paas.mysql.port", "3307"}});
    centre.set_namespace(p, {{p + ".secret.current", secret("jwt-1")}, {p + ".secret.old", secret("jwt-0")}});
    centre.set_namespace("not.handled", {{"x", "y"}});
    testing::internal::CaptureStdout();
    Error err = LoadConfigFromApollo();
    // Ends the capture before the ASSERT, which would otherwise leave the test early with standard
    // output still redirected.
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err.ok()) << err.text();
    const ServiceConfig &c = GetConfig();
    EXPECT_EQ(c.Database.UserName, "db-user");
    EXPECT_EQ(c.Database.Password, "db-pass");
    EXPECT_EQ(c.Database.Host, "10.0.0.9");
    EXPECT_EQ(c.Database.Port, 3307);
    EXPECT_EQ(c.JWTKeyInterface.Snapshot().Key, "jwt-1");
    auto [table, latest] = GetMasterKeyList();
    EXPECT_EQ(latest, "mk-1");
    EXPECT_TRUE(logged(log::kDebug, "[config] handleLoadNamespaces not.handled handler does not exists"));

    // A change of one namespace re-runs only its handler, at run time.
    const int64_t loaded_at = now.load();
    centre.set_namespace(p, {{p + ".secret.current", secret("jwt-2")}, {p + ".secret.old", secret("jwt-1")}});
    // The change reaches the handler through the client's own thread, so the test has to wait for
    // it in real time.
    ASSERT_TRUE(wait_until([&] { return c.JWTKeyInterface.Snapshot().KeyCurrent == "jwt-2"; }, 10s));
    EXPECT_EQ(c.JWTKeyInterface.Snapshot().Key, "jwt-1");
    EXPECT_EQ(c.JWTKeyInterface.Snapshot().effectiveTimestamp, loaded_at + 600);
    now = loaded_at + 601;
    ASSERT_TRUE(wait_until([&] { return c.JWTKeyInterface.Snapshot().Key == "jwt-2"; }, 2500ms));

    // A failing namespace at run time is logged; what it set before stays.
    centre.set_namespace("paas.mysql", {{"paas.mysql.user", "db-user-2"}, {"paas.mysql.port", "abc"}});
    // Waits for the log line rather than for the new user name, because the line appears only
    // after the handler has failed and its writes are done.
    ASSERT_TRUE(wait_until([&] { return logged(log::kWarn, "[ApolloClient] handleEvent failed,"); }, 10s));
    EXPECT_EQ(c.Database.UserName, "db-user-2");
    EXPECT_EQ(c.Database.Password, "db-pass");
}

// Each case starts from a set-up that would succeed and then breaks one thing, so the failure can
// come only from that change.
TEST_F(CentreModeTest, StartFailures)
{
    struct Case {
        const char *name;
        // Runs after the good state has been restored; what it breaks is repaired at the start of
        // the next round.
        std::function<void()> arrange;
        const char *printed;  // what the plain logger shows
    };
    const std::string p = "global.jwt.interface";
    const Case cases[] = {
        {"unknown master-key namespace", [&] { agent.remove_master_keys("orvane"); },
         "LoadConfigFromApollo loadMasterKeyListFromAgent"},
        {"a handler fails", [&] { centre.set_namespace("paas.mysql", {{"paas.mysql.port", "abc"}}); },
         "LoadConfigFromApollo apolloClient.Init"},
        {"centre unreachable", [&] { centre.set_failing(true); }, "LoadConfigFromApollo apolloClient.Init"},
    };
    for (const auto &c : cases) {
        // Ends what the previous round may have left running before the centre and agent are set
        // up again.
        GetApolloClient().Stop();
        StopMasterKeyReload();
        agent.set_master_keys("orvane", {{"mk-1", "master-data", true, 0}});
        centre.set_failing(false);
        centre.set_namespace("paas.mysql",
                             {{"paas.mysql.user", "u"}, {"paas.mysql.password", secret("start-pass-secret")}});
        centre.set_namespace(p, {{p + ".secret.current", secret("start-jwt-secret")}});
        qorv::test::TempDir fresh("qorv-centre");  // no cache to fall back on
        GetConfig().WriteLocked([&](ServiceConfig &cfg) {
            cfg.Apollo.CacheDir = fresh.path();
            return 0;
        });
        // Must stay after the lines that restore the good state, which would otherwise undo it.
        c.arrange();
        // The expected message goes to standard error, so that stream is captured to be searched,
        // while standard output is captured and dropped.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        Error err = LoadConfigFromApollo();
        testing::internal::GetCapturedStdout();
        std::string err_out = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.failed()) << c.name;
        EXPECT_NE(err_out.find(c.printed), std::string::npos) << c.name << ": " << err_out;
    }
}

}  // namespace
