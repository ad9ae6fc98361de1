/*
 * Runs MediaUrlTokenManager against a Redis server started for the tests. A description posted
 * through AddUrlToken becomes a map entry plus a Redis value. VerifyToken then answers 1 for
 * admitted, 0 for wait and -1 for refused, from memory first and from Redis for tokens it does not
 * hold. A once-only token is claimed by replacing its Redis value with a used marker, and that is
 * how separate instances agree on a single use. The later tests move the Redis work to the
 * manager's own thread, where results reach the waiting players only when the test thread calls
 * RunRedisResults. The fixture's tests share one server, emptied before each of them, so keys do
 * not carry over.
 */
#include "platform/media_url_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/tolm_config.h"
#include "platform/jwt_helper.h"
#include "platform/redis_pool.h"
#include "platform/stream_token.h"
#include "tests/httpapi_test_util.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/token_test_util.h"

using qorv::test::RedisServer;
using namespace token_test;

namespace {

// The comma expression calls use_shanghai_time() for its effect and yields true, so the zone
// changes while the globals are initialised. The expiry tests depend on a zone that is not UTC:
// only there does a clock that mixes up local time and UTC give a visibly wrong answer.
const bool kZoneSet = (use_shanghai_time(), true);

const std::string kSecret = "current-stream-secret";
const std::string kOldSecret = "previous-stream-secret";
const std::string kDevice = "dev-001";

// Stands in for the server: remembers what it was told and answers as set.
class FakeHandler : public MediaUrlTokenHandler {
public:
    // Stores copies of both arguments, so a test can still look at what was passed after the
    // manager has changed or dropped its record. The answer steers AddUrlToken: on 1 the token
    // counts as used while it is being posted, on 0 it stays unused.
    int OnNewToken(const std::string &token, const TokenParam &param) override
    {
        calls.emplace_back(token, param);
        return result;
    }
    int result = 0;
    std::vector<std::pair<std::string, TokenParam>> calls;
};

// Counts requests for a connection, including those the base pool cannot fulfil, because the
// counter moves before the call is passed on. Comparing the count before and after a verification
// shows whether Redis was asked at all.
class CountingPool : public RedisConnectPool {
public:
    RedisConnection *get_connection() override
    {
        loans++;
        return RedisConnectPool::get_connection();
    }
    std::atomic<int> loans{0};
};

// The shared rules with a clock `offset` seconds ahead of the UTC clock.
UrlTokenStoreRules clock_ahead(const std::atomic<uint64_t> *offset)
{
    // The lambda keeps the pointer and reads the offset at each call, so a test can move time
    // forward after the manager was built. The atomic must therefore outlive every manager that
    // holds these rules.
    UrlTokenStoreRules rules;
    rules.clock = [offset] { return jwt_unix_now() + offset->load(); };
    return rules;
}

// One playhub instance of the cluster: its own pool, handler and manager.
struct Instance {
    // The manager receives addresses of handler and offset, so both have to be declared before it.
    // The tag keeps instances in one test apart: with 2001 the manager gets 2001 and its pool
    // 2002, well clear of an instance tagged 3001. A null redis leaves the pool uninitialised,
    // which is how tests get a manager that cannot obtain a connection.
    explicit Instance(RedisServer *redis, int tag = 1003) : mgr(tag, &handler, clock_ahead(&offset))
    {
        if (redis)
            pool.init(tag + 1, redis->host(), (uint16_t)redis->port(), redis->password(), 0, 2, 4);
        // Set even when the pool was not initialised, so the manager goes through its normal
        // request for a connection and meets the failure there.
        mgr.set_redis_pool(&pool);
        // Forced on because the configuration's default is off, and with it off the tokens made by
        // new_token() would be taken as JWTs and refused.
        mgr.set_short_token_mode(1);
    }
    CountingPool pool;
    FakeHandler handler;
    std::atomic<uint64_t> offset{0};
    // Declared last so that it is destroyed first, while the pool, the handler and the clock
    // offset it points to still exist.
    MediaUrlTokenManager mgr;
};

std::string new_token(const std::string &secret = kSecret, int64_t lifetime = 600)
{
    // EXPECT is used because gtest's ASSERT macros need a function returning void. A failed
    // generation is reported, and the caller goes on with whatever the string holds.
    std::string t;
    EXPECT_EQ(StreamToken::GenerateToken(t, secret, lifetime), 0);
    return t;
}

std::string description(const std::string &token, bool once = false, const std::string &extra = "",
                        int expire_s = 600, const std::string &device = kDevice)
{
    // Text is joined without JSON escaping, so device, token and extra must already be valid
    // inside JSON. Tests compare the value stored in Redis with this exact string, so member order
    // and spacing matter. Members in extra come last and therefore lose against a member of the
    // same name written here.
    std::string d = "{\"device_id\":\"" + device + "\",\"channel_id\":2,\"url_token\":\"" + token +
                    "\",\"url_expire_seconds\":" + std::to_string(expire_s) +
                    ",\"url_once\":" + (once ? "true" : "false") + ",\"need_create_url\":false";
    if (!extra.empty())
        d += "," + extra;
    return d + "}";
}

std::string redis_key(const std::string &token)
{
    // The prefix is spelled out instead of taken from URL_TOKEN_REDIS_PREFIX, so changing only
    // that constant shows up here as keys that are not found.
    return std::string("PAAS:URL:PLAYHUB:") + token;
}

// Holds the one Redis server of the suite. It is static because gtest creates a new fixture object
// for each test, while starting a server is done once.
class TokenManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_redis = new RedisServer();
        ASSERT_EQ(s_redis->start(), 0);
    }
    static void TearDownTestSuite()
    {
        delete s_redis;
        s_redis = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(kZoneSet);
        ASSERT_NE(s_redis, nullptr);
        // RefusedDescriptionsStoreNothing expects the whole key space to be empty at its end, so
        // keys left by an earlier test would make it fail.
        ASSERT_TRUE(s_redis->command({"FLUSHALL"}).ok);
    }
    static RedisServer *s_redis;
};

RedisServer *TokenManagerTest::s_redis = nullptr;

}  // namespace

TEST_F(TokenManagerTest, AddedTokenIsStoredInMemoryAndRedisAndVerifies)
{
    Instance a(s_redis);
    std::string token = new_token();
    // The token lives 600 seconds but its description says 300. A TTL between 291 and 300 thus
    // shows that the key takes url_expire_seconds and not the token's own end, while leaving some
    // seconds for a slow run.
    std::string desc = description(token, false, "\"user_id\":\"u1\",\"tenant_id\":\"t1\"", 300);
    TokenParam *rec = a.mgr.AddUrlToken(desc, kSecret);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->url_token, token);
    EXPECT_EQ(rec->link_key, token);  // no link key given
    EXPECT_EQ(rec->expire_unix_time, StreamToken::GetTokenExpireTime(token));
    EXPECT_EQ(a.mgr.get_token_count(), 1u);

    // The description as received, under the agreed key, with its lifetime.
    EXPECT_EQ(s_redis->get(redis_key(token)), desc);
    long long ttl = s_redis->ttl(redis_key(token));
    EXPECT_GT(ttl, 290);
    EXPECT_LE(ttl, 300);

    for (int i = 0; i < 3; ++i) {
        TokenParam out;
        EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), 1) << i;
        EXPECT_EQ(out.device_id, kDevice);
        EXPECT_EQ(out.channel_id, 2);
        EXPECT_EQ(out.user_id, "u1");
        EXPECT_EQ(out.tenant_id, "t1");
        EXPECT_EQ(out.used, i);  // the copy is taken before the use is counted
    }
    EXPECT_EQ(a.mgr.find_token(token)->used, 3);
    // Verifications from memory do not touch Redis.
    int loans = a.pool.loans.load();
    // The count is taken after three uses, so a further accepted verification with an unchanged
    // count shows that a reusable token already in memory needs no claim.
    TokenParam out;
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), 1);
    EXPECT_EQ(a.pool.loans.load(), loans);
}

TEST_F(TokenManagerTest, DescriptionFieldsAreReadByTheirRules)
{
    // Each row adds raw JSON members to an otherwise valid description and checks the record
    // parsed from it, so a new parsing rule needs only a new row.
    struct Case {
        const char *name;
        std::string extra;
        std::function<void(const TokenParam &)> check;
    };
    // The integer members do not share one rule. A missing stream_type gives -1 while one given as
    // text gives 0, so the two cases stay distinct. start_pos also reads a number out of text, as
    // with "42", and falls back to 0 for a boolean.
    std::vector<Case> cases = {
        {"texts",
         "\"access_mode\":\"T28181\",\"protocol_type\":\"rtmp\",\"user_type\":\"x\",\"record_type\":\"r\","
         "\"start_time\":\"20240101000000\",\"end_time\":\"20240101010000\",\"file\":\"f.mp4\","
         "\"inner_addr\":\"10.0.0.1:9000\",\"link_key\":\"lk\"",
         [](const TokenParam &p) {
             EXPECT_EQ(p.access_mode, "T28181");
             EXPECT_EQ(p.protocol_type, "rtmp");
             EXPECT_EQ(p.user_type, "x");
             EXPECT_EQ(p.record_type, "r");
             EXPECT_EQ(p.start_time, "20240101000000");
             EXPECT_EQ(p.end_time, "20240101010000");
             EXPECT_EQ(p.file, "f.mp4");
             EXPECT_EQ(p.inner_addr, "10.0.0.1:9000");
             EXPECT_EQ(p.link_key, "lk");
         }},
        {"text member of another type is empty", "\"user_id\":5,\"tenant_id\":null",
         [](const TokenParam &p) {
             EXPECT_EQ(p.user_id, "");
             EXPECT_EQ(p.tenant_id, "");
         }},
        {"vod_type falls back to type", "\"type\":\"cloud\"", [](const TokenParam &p) { EXPECT_EQ(p.vod_type, "cloud"); }},
        {"vod_type wins", "\"type\":\"cloud\",\"vod_type\":\"local\"",
         [](const TokenParam &p) { EXPECT_EQ(p.vod_type, "local"); }},
        {"stream_type missing", "", [](const TokenParam &p) { EXPECT_EQ(p.stream_type, -1); }},
        {"stream_type truncated", "\"stream_type\":1.9", [](const TokenParam &p) { EXPECT_EQ(p.stream_type, 1); }},
        {"stream_type text", "\"stream_type\":\"1\"", [](const TokenParam &p) { EXPECT_EQ(p.stream_type, 0); }},
        {"start_pos number", "\"start_pos\":17", [](const TokenParam &p) { EXPECT_EQ(p.start_pos, 17); }},
        {"start_pos text", "\"start_pos\":\"42\"", [](const TokenParam &p) { EXPECT_EQ(p.start_pos, 42); }},
        {"start_pos other", "\"start_pos\":true", [](const TokenParam &p) { EXPECT_EQ(p.start_pos, 0); }},
        {"max_play_duration", "\"max_play_duration\":7200", [](const TokenParam &p) { EXPECT_EQ(p.max_play_duration, 7200); }},
        {"huge numbers are clamped", "\"stream_type\":1e300,\"start_pos\":-1e300,\"max_play_duration\":1e300",
         [](const TokenParam &p) {
             EXPECT_EQ(p.stream_type, INT_MAX);
             EXPECT_EQ(p.start_pos, INT_MIN);
             // The largest int64_t is about 9.22e18, so this accepts a clamp near that limit
             // without fixing the exact value, and it would catch a wrap to a negative number.
             EXPECT_GT(p.max_play_duration, (int64_t)9e18);
         }},
        {"need_create_url any value but false", "\"need_create_url\":0",
         [](const TokenParam &p) { EXPECT_TRUE(p.need_create_url); }},
    };
    for (const auto &c : cases) {
        // No Redis is needed, since AddUrlToken returns the parsed record from memory even when
        // the description could not be stored.
        Instance a(nullptr);
        std::string token = new_token();
        std::string desc = description(token, false, "");
        // Members given in extra replace the builder's ones (cJSON takes the
        // first of duplicates, so put them first).
        std::string d = "{" + c.extra + (c.extra.empty() ? "" : ",") + desc.substr(1);
        // This row gets a shorter description that names need_create_url only once, so the value
        // under test does not compete with the false written by the builder.
        if (c.extra.find("need_create_url") != std::string::npos)
            d = "{" + c.extra + ",\"device_id\":\"" + kDevice + "\",\"channel_id\":2,\"url_token\":\"" + token +
                "\",\"url_expire_seconds\":600}";
        TokenParam *rec = a.mgr.AddUrlToken(d, kSecret);
        ASSERT_NE(rec, nullptr) << c.name;
        c.check(*rec);
    }

    // Only a literal false makes the token reusable; 0, null and text all give a once-only token.
    // need_create_url is left out of these descriptions, and the check below shows that absence
    // counts as false, although a present 0 counts as true.
    struct Flag {
        std::string json;
        bool once;
    } flags[] = {{"true", true}, {"false", false}, {"1", true}, {"0", true}, {"null", true}, {"\"no\"", true}};
    for (const auto &f : flags) {
        Instance a(nullptr);
        std::string token = new_token();
        std::string d = "{\"url_once\":" + f.json + ",\"device_id\":\"" + kDevice + "\",\"channel_id\":0,\"url_token\":\"" +
                        token + "\",\"url_expire_seconds\":60}";
        TokenParam *rec = a.mgr.AddUrlToken(d, kSecret);
        ASSERT_NE(rec, nullptr) << f.json;
        EXPECT_EQ(rec->url_once, f.once) << f.json;
        EXPECT_FALSE(rec->need_create_url);
    }
}

TEST_F(TokenManagerTest, RefusedDescriptionsStoreNothing)
{
    std::string token = new_token();
    std::string other_secret = new_token("other-secret");
    // Signed with the right secret and well formed, with an end five seconds in the past, so
    // expiry is the only reason left to refuse it.
    std::string expired = make_short_token(StreamToken::GenUuid(), std::to_string(unix_now() - 5), kSecret);
    // An empty line means that no log text is checked for the row. The overlong row is well-formed
    // JSON of URL_TOKEN_MAX_DESCRIPTION + 10 characters. It also lacks the required members, yet
    // the expected line is the parse failure and not the invalid parameter one, so the length has
    // to be checked first.
    struct Case {
        const char *name;
        std::string desc, secret, line;
    } cases[] = {
        {"not JSON", "{device_id:", kSecret, "[token]cJSON parse failed"},
        {"empty", "", kSecret, ""},
        {"empty secret", description(token), "", ""},
        {"no device", "{\"channel_id\":1,\"url_token\":\"" + token + "\",\"url_expire_seconds\":5}", kSecret,
         "[token]cJSON parse success, but param invalid"},
        {"no channel", "{\"device_id\":\"d\",\"url_token\":\"" + token + "\",\"url_expire_seconds\":5}", kSecret,
         "[token]cJSON parse success, but param invalid"},
        {"negative lifetime", description(token, false, "", -1), kSecret,
         "[token]cJSON parse success, but param invalid"},
        {"no token", "{\"device_id\":\"d\",\"channel_id\":1,\"url_expire_seconds\":5}", kSecret,
         "[token]cJSON parse success, but param invalid"},
        {"token under another secret", description(other_secret), kSecret, "[token]token verify failed"},
        {"expired token", description(expired), kSecret, "[token]token verify failed"},
        {"not a short token", description("abc"), kSecret, "[token]token verify failed"},
        {"JSON array", "[1,2]", kSecret, "[token]cJSON parse success, but param invalid"},
        {"overlong", "{\"pad\":\"" + std::string(URL_TOKEN_MAX_DESCRIPTION, 'x') + "\"}", kSecret,
         "[token]cJSON parse failed"},
    };
    for (const auto &c : cases) {
        // A new manager per row ties a wrong count to that row. Redis is shared by all rows and is
        // checked once after the loop.
        Instance a(s_redis);
        LogCapture log;
        EXPECT_EQ(a.mgr.AddUrlToken(c.desc, c.secret), nullptr) << c.name;
        EXPECT_EQ(a.mgr.get_token_count(), 0u) << c.name;
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.text();
        }
    }
    EXPECT_TRUE(s_redis->command({"KEYS", "*"}).elements.empty());
}

// A server may ask that a posted description which cannot be written to
// Redis be refused and dropped; by default it is kept in memory only.  A
// once-only token taken at posting time was used here already: its marker
// write failing does not undo that.
TEST_F(TokenManagerTest, UnstoredDescriptionIsRefusedWhenTheServerAsks)
{
    // A row with lifetime 0 gets its failing write while Redis is up, because a set with an expiry
    // of 0 seconds is rejected. The other failing rows keep 600 seconds and take the server away
    // instead.
    struct Case {
        const char *name;
        bool refuse;
        bool redis_down;
        int lifetime;
        bool taken_at_posting;
        bool accepted;
    } cases[] = {
        {"kept by default, Redis down", false, true, 600, false, true},
        {"kept by default, write refused", false, false, 0, false, true},
        {"refused, Redis down", true, true, 600, false, false},
        {"refused, write refused", true, false, 0, false, false},
        {"stored", true, false, 600, false, true},
        {"taken at posting, Redis down", true, true, 600, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Instance a(s_redis);
        a.mgr.set_refuse_unstored(c.refuse);
        // Answering 1 stands for a connection already waiting, so the token is used inside
        // AddUrlToken and the Redis write is that of the used marker.
        a.handler.result = c.taken_at_posting ? 1 : 0;
        const std::string token = new_token();
        const std::string desc = description(token, c.taken_at_posting, "", c.lifetime);
        TokenParam *rec = nullptr;
        // The callback given to restart() does the add while the server is away, and the server is
        // back when restart() returns. That lets the checks below ask the same server what was
        // stored.
        if (c.redis_down)
            ASSERT_EQ(s_redis->restart([&] { rec = a.mgr.AddUrlToken(desc, kSecret); }), 0);
        else
            rec = a.mgr.AddUrlToken(desc, kSecret);
        EXPECT_EQ(rec != nullptr, c.accepted);
        EXPECT_EQ(a.mgr.get_token_count(), c.accepted ? 1u : 0u);
        bool found = false;
        s_redis->get(redis_key(token), &found);
        // The key can exist only if the server was up and the lifetime was above 0. The last row
        // is accepted and still leaves no key, since its marker could not be written.
        EXPECT_EQ(found, !c.redis_down && c.lifetime > 0);
        // The retry uses the same manager and token. Had the refused add left its map entry
        // behind, this second add would be turned down as a repeat.
        if (!c.accepted && c.lifetime > 0) {
            // Nothing held back: the same description is taken once Redis
            // answers again.
            ASSERT_NE(a.mgr.AddUrlToken(desc, kSecret), nullptr);
            EXPECT_EQ(s_redis->get(redis_key(token)), desc);
        }
    }
}

// A store whose posters wait for the write tells them what it could not
// store even when its verifications run on a Redis thread of their own.
TEST_F(TokenManagerTest, PostsThatWaitForRedisAreRefusedWhenUnstoredWithARedisThread)
{
    Instance a(s_redis);
    a.mgr.set_refuse_unstored(true);
    a.mgr.set_posts_wait_for_redis(true);
    // The wake callback can be empty because this test has no waiting players and does not apply
    // worker results: the outcome of each post comes back as the return value of AddUrlToken.
    a.mgr.StartRedisWorker([] {});
    const std::string token = new_token();
    const std::string desc = description(token, false, "", 600);
    TokenParam *rec = nullptr;
    ASSERT_EQ(s_redis->restart([&] { rec = a.mgr.AddUrlToken(desc, kSecret); }), 0);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(a.mgr.get_token_count(), 0u);
    ASSERT_NE(a.mgr.AddUrlToken(desc, kSecret), nullptr);
    EXPECT_EQ(s_redis->get(redis_key(token)), desc) << "written before the add returned";
    // Instance has no destructor that stops the worker, unlike AsyncInstance, so the test stops it
    // itself before the pool goes away.
    a.mgr.StopRedisWorker();
}

TEST_F(TokenManagerTest, RepeatedAddIsRefusedAndLeavesTheEntry)
{
    Instance a(s_redis);
    std::string token = new_token();
    TokenParam *first = a.mgr.AddUrlToken(description(token), kSecret);
    ASSERT_NE(first, nullptr);
    // The returned pointer leads to the live map entry, so this write marks the entry. If the
    // repeated add replaced or rebuilt it, the mark would be gone.
    first->play_mode = "live";
    LogCapture log;
    // The second description differs in url_once, so even an update of the existing entry in place
    // would show in the check of that flag below.
    EXPECT_EQ(a.mgr.AddUrlToken(description(token, true), kSecret), nullptr);
    EXPECT_TRUE(log.contains("[token]Find repeat url token"));
    EXPECT_EQ(a.mgr.find_token(token), first);
    EXPECT_FALSE(first->url_once);
    EXPECT_EQ(first->play_mode, "live");
}

TEST_F(TokenManagerTest, OtherInstanceLoadsFromRedisAndOnceOnlyHoldsAcrossTheCluster)
{
    // Three managers with separate pools and maps share only the Redis server, which makes it the
    // one way a use on B can become known to A and C.
    Instance a(s_redis, 2001), b(s_redis, 3001), c(s_redis, 4001);
    std::string token = new_token();
    ASSERT_NE(a.mgr.AddUrlToken(description(token, true), kSecret), nullptr);

    TokenParam out;
    // B was not given the description, so it loads the record from Redis, keeps it, and claims the
    // use by putting the marker in place of the description.
    EXPECT_EQ(b.mgr.VerifyToken(kDevice, token, kSecret, out), 1);
    EXPECT_EQ(out.device_id, kDevice);
    EXPECT_TRUE(out.url_once);
    ASSERT_NE(b.mgr.find_token(token), nullptr);  // B keeps the loaded record
    EXPECT_EQ(b.mgr.find_token(token)->used, 1);
    EXPECT_EQ(s_redis->get(redis_key(token)), URL_TOKEN_USED_MARK);
    long long ttl = s_redis->ttl(redis_key(token));
    EXPECT_GE(ttl, 180);
    EXPECT_LE(ttl, 601 + 1);  // the marker outlives the token itself

    {
        LogCapture log;
        EXPECT_EQ(c.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
        EXPECT_TRUE(log.contains("[token]token has userd")) << log.text();
    }
    // A holds the description in memory since the add, but the use on B
    // is seen through the atomic claim.
    {
        LogCapture log;
        EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
        EXPECT_TRUE(log.contains("[token]token has userd")) << log.text();
    }
    // ...and B itself refuses a second use.
    {
        // The expected text differs from the one above: B decides from its own record, where
        // url_once is set and used is already 1, while A and C learn of the use from Redis.
        LogCapture log;
        EXPECT_EQ(b.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
        EXPECT_TRUE(log.contains("sessionInfo.urlOnce:1, sessionInfo.used:1")) << log.text();
    }
}

TEST_F(TokenManagerTest, ReusableTokenWorksOnEveryInstance)
{
    Instance a(s_redis, 2001), b(s_redis, 3001);
    std::string token = new_token();
    std::string desc = description(token, false);
    ASSERT_NE(a.mgr.AddUrlToken(desc, kSecret), nullptr);
    TokenParam out;
    // The first call on B loads the record from Redis and the second finds it in memory.
    // Afterwards Redis still holds the unchanged description, because uses of a reusable token
    // leave no marker.
    EXPECT_EQ(b.mgr.VerifyToken(kDevice, token, kSecret, out), 1);
    EXPECT_EQ(b.mgr.VerifyToken(kDevice, token, kSecret, out), 1);
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), 1);
    EXPECT_EQ(s_redis->get(redis_key(token)), desc);
}

TEST_F(TokenManagerTest, OnceOnlyTokenPostedToTwoInstancesIsAcceptedOnce)
{
    // Which thread wins depends on timing, so the race is run 20 times, each with empty Redis and
    // new managers. Both instances hold the description in memory, so only the claim in Redis can
    // decide between them.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(s_redis->command({"FLUSHALL"}).ok);
        Instance a(s_redis, 2001), b(s_redis, 3001);
        std::string token = new_token();
        ASSERT_NE(a.mgr.AddUrlToken(description(token, true), kSecret), nullptr);
        ASSERT_NE(b.mgr.AddUrlToken(description(token, true), kSecret), nullptr);
        // Both threads spin on this flag, so their verifications start close together instead of
        // one after the other. ra and rb can be plain integers: each is written by one thread and
        // read only after the join.
        std::atomic<int> go{0};
        int ra = 0, rb = 0;
        std::thread ta([&] {
            while (!go.load()) {
            }
            TokenParam out;
            ra = a.mgr.VerifyToken(kDevice, token, kSecret, out);
        });
        std::thread tb([&] {
            while (!go.load()) {
            }
            TokenParam out;
            rb = b.mgr.VerifyToken(kDevice, token, kSecret, out);
        });
        go = 1;
        ta.join();
        tb.join();
        EXPECT_EQ((ra == 1) + (rb == 1), 1) << "round " << round << ": " << ra << " " << rb;
        // Together with the check above this rules out 0, the wait answer, for the loser: 1 + (-1)
        // is 0, whereas 1 + 0 would be 1.
        EXPECT_EQ(ra + rb, 0) << "one accepted, one refused";
    }
}

// The device has to be compared before the use is counted or claimed. In the other order, anybody
// presenting the token under a wrong device name would use up the owner's single admission.
TEST_F(TokenManagerTest, WrongDeviceDoesNotBurnAOnceOnlyToken)
{
    Instance a(s_redis, 2001), b(s_redis, 3001);
    std::string token = new_token();
    std::string desc = description(token, true);
    ASSERT_NE(a.mgr.AddUrlToken(desc, kSecret), nullptr);
    TokenParam out;
    // Locally...
    EXPECT_EQ(a.mgr.VerifyToken("someone-else", token, kSecret, out), -1);
    EXPECT_EQ(a.mgr.find_token(token)->used, 0);
    // ...and on another instance.
    EXPECT_EQ(b.mgr.VerifyToken("someone-else", token, kSecret, out), -1);
    EXPECT_EQ(s_redis->get(redis_key(token)), desc);
    // The owner still gets the one use.
    EXPECT_EQ(b.mgr.VerifyToken(kDevice, token, kSecret, out), 1);
    // A's own record still shows no use, so this refusal comes from the marker that B's claim left
    // in Redis.
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
}

TEST_F(TokenManagerTest, PresentationBeforeTheDescriptionWaitsForOnNewToken)
{
    Instance a(s_redis);
    a.handler.result = 1;  // a connection is waiting for this token
    std::string token = new_token();
    TokenParam out;
    {
        LogCapture log;
        EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), 0);
        EXPECT_TRUE(log.contains("[token]Get token failed, wait for token"));
    }
    // A wait answer leaves nothing in the map. An entry here would make the add below fail as a
    // repeat.
    EXPECT_EQ(a.mgr.get_token_count(), 0u);

    TokenParam *rec = a.mgr.AddUrlToken(description(token, true), kSecret);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(a.handler.calls.size(), 1u);
    EXPECT_EQ(a.handler.calls[0].first, token);
    EXPECT_EQ(a.handler.calls[0].second.device_id, kDevice);
    EXPECT_EQ(rec->used, 1);
    // Used right away: other instances must not get it, the description is
    // not published.
    EXPECT_EQ(s_redis->get(redis_key(token)), URL_TOKEN_USED_MARK);
    Instance b(s_redis, 3001);
    EXPECT_EQ(b.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
    // A refuses from its own record, which is once-only and was counted as used during the add.
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
}

TEST_F(TokenManagerTest, HandlerIsNotAskedWhenUrlsMustBeCreatedOrNoConnectionWaits)
{
    Instance a(s_redis);
    std::string t1 = new_token();
    // The builder also writes need_create_url as false, but further on. cJSON finds the first
    // member of that name, so true applies.
    std::string d1 = "{\"need_create_url\":true," + description(t1, true).substr(1);
    // The handler would take the token if it were asked, so the empty call list and the unused
    // record together show that it was not consulted.
    a.handler.result = 1;
    TokenParam *r1 = a.mgr.AddUrlToken(d1, kSecret);
    ASSERT_NE(r1, nullptr);
    EXPECT_TRUE(r1->need_create_url);
    EXPECT_TRUE(a.handler.calls.empty());
    EXPECT_EQ(r1->used, 0);

    a.handler.result = 0;
    std::string t2 = new_token();
    TokenParam *r2 = a.mgr.AddUrlToken(description(t2, true), kSecret);
    ASSERT_NE(r2, nullptr);
    // The list covers both adds of this test, so one call means that only the second add reached
    // the handler.
    EXPECT_EQ(a.handler.calls.size(), 1u);
    EXPECT_EQ(r2->used, 0);
    EXPECT_EQ(s_redis->get(redis_key(t2)), description(t2, true));
}

TEST_F(TokenManagerTest, MissingLifetimeKeepsTheTokenUsableOnThisInstance)
{
    Instance a(s_redis);
    std::string token = new_token();
    std::string d = "{\"device_id\":\"" + kDevice + "\",\"channel_id\":1,\"url_token\":\"" + token + "\"}";
    LogCapture log;
    TokenParam *rec = a.mgr.AddUrlToken(d, kSecret);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->url_expire_seconds, 0);
    EXPECT_TRUE(log.contains("[token]Set token with ex failed, ignore")) << log.text();
    // Starts as true so that the check below holds only if get() reports the key as absent.
    bool found = true;
    s_redis->get(redis_key(token), &found);
    EXPECT_FALSE(found);
    TokenParam out;
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), 1);
}

TEST_F(TokenManagerTest, WithoutRedisAddsStayLocalAndUnknownTokensFail)
{
    Instance a(nullptr);  // pool never initialised: no connection at all
    std::string token = new_token();
    {
        LogCapture log;
        ASSERT_NE(a.mgr.AddUrlToken(description(token, true), kSecret), nullptr);
        EXPECT_TRUE(log.contains("[token]Get redis connection failed, ignore"));
    }
    TokenParam out;
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), 1);  // the claim cannot be made; allowed
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), -1);  // but only once here
    LogCapture log;
    // An unknown token gives -1 here and not 0. The wait answer is for a Redis that replied and
    // had no record; with no connection the manager cannot tell whether the token is merely early.
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, new_token(), kSecret, out), -1);
    EXPECT_TRUE(log.contains("[token]Get redis connection failed, verify failed"));
}

TEST_F(TokenManagerTest, RedisGoingAwayDuringAVerificationRefuses)
{
    // A server of its own, because stopping the shared one would break the tests that run after
    // this one.
    RedisServer own;
    ASSERT_EQ(own.start(), 0);
    Instance a(&own);
    // Stopped only after the pool was set up, so this covers Redis being lost during operation,
    // not the pool without setup of the previous test.
    own.stop();
    TokenParam out;
    LogCapture log;
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, new_token(), kSecret, out), -1);
    EXPECT_FALSE(log.contains("wait for token")) << log.text();
}

TEST_F(TokenManagerTest, StoredValuesThatDoNotFitAreRefused)
{
    Instance b(s_redis);
    std::string token = new_token();
    TokenParam out;
    ASSERT_TRUE(s_redis->set(redis_key(token), URL_TOKEN_USED_MARK));
    {
        LogCapture log;
        EXPECT_EQ(b.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
        EXPECT_TRUE(log.contains("[token]token has userd"));
    }
    std::string other = new_token();
    // The stored record is valid in itself but names a different token than its key. Accepting it
    // would let one token borrow the device and rights of another.
    ASSERT_TRUE(s_redis->set(redis_key(token), description(other)));
    {
        LogCapture log;
        EXPECT_EQ(b.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
        EXPECT_TRUE(log.contains("[token]cJSON parse success, but token mismatch"));
    }
    // A run of opening braces cannot be parsed as JSON. The count below then confirms that none of
    // the three bad values left a record in memory.
    ASSERT_TRUE(s_redis->set(redis_key(token), std::string(token.size() + 5, '{')));
    EXPECT_EQ(b.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
    EXPECT_EQ(b.mgr.get_token_count(), 0u);
}

TEST_F(TokenManagerTest, RepostAfterAUseElsewhereDoesNotRevive)
{
    Instance a(s_redis, 2001), b(s_redis, 3001);
    std::string token = new_token();
    ASSERT_NE(b.mgr.AddUrlToken(description(token, true), kSecret), nullptr);
    TokenParam out;
    ASSERT_EQ(b.mgr.VerifyToken(kDevice, token, kSecret, out), 1);
    // The scheduler posts the same description to A afterwards.
    TokenParam *rec = a.mgr.AddUrlToken(description(token, true), kSecret);
    // The add succeeds although the token is spent: the manager keeps its record, but the write
    // must give way to a marker already in Redis. The refusal comes later, when A tries to claim
    // the use.
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(s_redis->get(redis_key(token)), URL_TOKEN_USED_MARK);  // not overwritten
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
}

TEST_F(TokenManagerTest, PreviousSecretPath)
{
    Instance a(s_redis);
    std::string token = new_token(kOldSecret);
    std::string desc = description(token, true);
    // The control API tries the current secret, then the previous one.
    EXPECT_EQ(a.mgr.AddUrlToken(desc, kSecret), nullptr);
    ASSERT_NE(a.mgr.AddUrlToken(desc, kOldSecret), nullptr);
    // So do the players; the failed first try does not count as a use.
    TokenParam out;
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kOldSecret, out), 1);
    EXPECT_EQ(a.mgr.find_token(token)->used, 1);
}

TEST_F(TokenManagerTest, TokenKindsAndShortTokenSwitch)
{
    Instance a(s_redis);
    std::string token = new_token();
    ASSERT_NE(a.mgr.AddUrlToken(description(token), kSecret), nullptr);
    TokenParam out;
    // Neither "." nor "_": refused without asking Redis.
    int loans = a.pool.loans.load();
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, "plainword", kSecret, out), -1);
    EXPECT_EQ(a.pool.loans.load(), loans);
    // An empty token, an empty secret and a token one character over JWT_MAX_TOKEN_LEN are turned
    // away without a pool request. The long one consists of underscores, so it does not fall under
    // the plain word rule tested above.
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, "", kSecret, out), -1);
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, "", out), -1);
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, std::string(JWT_MAX_TOKEN_LEN + 1, '_'), kSecret, out), -1);
    EXPECT_EQ(a.pool.loans.load(), loans);

    // Short tokens off: every token is taken as a JWT.
    a.mgr.set_short_token_mode(0);
    {
        LogCapture log;
        EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
        EXPECT_TRUE(log.contains("[token]jwt_decode error cur_utc_time:")) << log.text();
    }
    // Following the configuration, whose default is off.
    a.mgr.set_short_token_mode(-1);
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
    a.mgr.set_short_token_mode(1);
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), 1);
    EXPECT_EQ(a.pool.loans.load(), loans);

    // Following the configuration object it is handed (its server's) rather
    // than the process's, read at each check.
    httpapitest::OwnConfig own("enable_url_short_token: true\n"
                               "playhub:\n  region: r\n"
                               "unix:\n  addr: /nonexistent/agent.sock\n"
                               "http:\n  addr: 127.0.0.1\n  listen: 18080\n");
    ASSERT_EQ(own.loaded, 0);
    // The process-wide configuration must have the switch off. Only then does the accepted token
    // at the end show that the manager reads the object it was given.
    ASSERT_FALSE(httpapitest::program_config().IsEnableUrlShortToken());
    a.mgr.follow_configuration(&own.config);
    a.mgr.set_short_token_mode(-1);
    EXPECT_TRUE(a.mgr.uses_redis());
    EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), 1);
}

TEST_F(TokenManagerTest, MediaJwtsAreCheckedAndNeverStored)
{
    Instance a(s_redis);
    long long now = unix_now();
    const std::string header = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";
    // Fills in each member that the test reads back, with only the expiry and the device variable,
    // so the refused cases below can change one thing at a time.
    auto claims = [&](long long expire, const std::string &device) {
        return "{\"expire_time\":" + std::to_string(expire) + ",\"device_id\":\"" + device +
               "\",\"channel_id\":3,\"stream_type\":1,\"play_mode\":\"vod\",\"access_mode\":\"VODSERVE\","
               "\"protocol_type\":\"rtsp\",\"inner_addr\":\"10.0.0.2:7000\",\"user_id\":\"u9\",\"user_type\":\"t\","
               "\"tenant_id\":\"tn\",\"type\":\"cloud\",\"record_type\":\"all\",\"start_time\":\"s\","
               "\"end_time\":\"e\",\"file\":\"f\",\"start_pos\":5,\"link_key\":\"lk\",\"max_play_duration\":99}";
    };
    TokenParam out;
    // A JWT carries neither of these two fields. Setting them beforehand shows that VerifyToken
    // fills the caller's object claim by claim and does not reset it.
    out.url_token = "kept";
    out.used = 7;
    ASSERT_EQ(a.mgr.VerifyToken(kDevice, make_jwt(header, claims(now + 60, kDevice), kSecret), kSecret, out), 1);
    EXPECT_EQ(out.device_id, kDevice);
    EXPECT_EQ(out.channel_id, 3);
    EXPECT_EQ(out.stream_type, 1);
    EXPECT_EQ(out.play_mode, "vod");
    EXPECT_EQ(out.access_mode, "VODSERVE");
    EXPECT_EQ(out.protocol_type, "rtsp");
    EXPECT_EQ(out.inner_addr, "10.0.0.2:7000");
    EXPECT_EQ(out.user_id, "u9");
    EXPECT_EQ(out.user_type, "t");
    EXPECT_EQ(out.tenant_id, "tn");
    EXPECT_EQ(out.vod_type, "cloud");
    EXPECT_EQ(out.record_type, "all");
    EXPECT_EQ(out.start_time, "s");
    EXPECT_EQ(out.end_time, "e");
    EXPECT_EQ(out.file, "f");
    EXPECT_EQ(out.start_pos, 5);
    EXPECT_EQ(out.link_key, "lk");
    EXPECT_EQ(out.max_play_duration, 99);
    EXPECT_EQ(out.url_token, "kept");  // left as the caller had it
    EXPECT_EQ(out.used, 7);
    EXPECT_EQ(a.mgr.get_token_count(), 0u);

    // Defaults differ between the two token kinds: a JWT without stream_type gives 0, while a
    // posted description without it gives -1.
    TokenParam minimal;
    ASSERT_EQ(a.mgr.VerifyToken(kDevice,
                                make_jwt(header, "{\"expire_time\":" + std::to_string(now + 60) +
                                                     ",\"device_id\":\"" + kDevice + "\"}",
                                         kSecret),
                                kSecret, minimal),
              1);
    EXPECT_EQ(minimal.channel_id, 0);  // a missing integer claim is 0
    EXPECT_EQ(minimal.stream_type, 0);

    // Each row breaks one condition of an otherwise acceptable JWT. A token without expire_time is
    // refused with the same log line as an expired one, so a missing end does not mean unlimited
    // life. The row with alg none ends in a dot with an empty signature after it, and has to fail
    // in decoding.
    struct Case {
        const char *name;
        std::string token;
        std::string line;
    } cases[] = {
        {"other device", make_jwt(header, claims(now + 60, "dev-other"), kSecret), ""},
        {"expired a minute ago", make_jwt(header, claims(now - 60, kDevice), kSecret), "[token]cur_utc_time:"},
        {"no expire_time", make_jwt(header, "{\"device_id\":\"" + kDevice + "\"}", kSecret), "[token]cur_utc_time:"},
        {"other secret", make_jwt(header, claims(now + 60, kDevice), kOldSecret), "[token]jwt_decode error"},
        {"alg none", b64url("{\"alg\":\"none\"}") + "." + b64url(claims(now + 60, kDevice)) + ".",
         "[token]jwt_decode error"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        TokenParam o;
        EXPECT_EQ(a.mgr.VerifyToken(kDevice, c.token, kSecret, o), -1) << c.name;
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line)) << c.name << log.text();
        }
    }
}

TEST_F(TokenManagerTest, ExpiredTokenIsRefusedWhileStoredAndSweptAfterwards)
{
    Instance a(nullptr);
    // The token ends after one second while its description still says 600, so the refusal and the
    // sweep below both follow the token's own end.
    std::string token = new_token(kSecret, 1);
    ASSERT_NE(a.mgr.AddUrlToken(description(token), kSecret), nullptr);
    a.mgr.ClearExpireTokenPerSecond();
    EXPECT_EQ(a.mgr.get_token_count(), 1u);
    // Real time, real zone (UTC+8): a local-time clock would keep it for
    // eight more hours.
    while ((uint64_t)unix_now() <= StreamToken::GetTokenExpireTime(token))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TokenParam out;
    {
        LogCapture log;
        EXPECT_EQ(a.mgr.VerifyToken(kDevice, token, kSecret, out), -1);
        EXPECT_TRUE(log.contains("[token]token verify failed"));
    }
    // The refusal does not remove the entry; that is left to the sweep. The sweep's log line shows
    // only the first eight characters of the token.
    EXPECT_EQ(a.mgr.get_token_count(), 1u);
    LogCapture log;
    a.mgr.ClearExpireTokenPerSecond();
    EXPECT_EQ(a.mgr.get_token_count(), 0u);
    EXPECT_TRUE(log.contains("[token]clear " + token.substr(0, 8) + "... curTime:")) << log.text();
}

TEST_F(TokenManagerTest, SweepDropsExpiredEntriesByTheClock)
{
    Instance a(nullptr);
    std::string near = new_token(kSecret, 100);
    std::string far = new_token(kSecret, 1000);
    ASSERT_NE(a.mgr.AddUrlToken(description(near), kSecret), nullptr);
    ASSERT_NE(a.mgr.AddUrlToken(description(far), kSecret), nullptr);
    a.mgr.ClearExpireTokenPerSecond();
    EXPECT_EQ(a.mgr.get_token_count(), 2u);
    // The clock now runs 102 seconds ahead: the first token, with 100 seconds, is past its end,
    // while the second has roughly 898 left. An offset of 1002 later ends that one too, with no
    // real waiting.
    a.offset = 102;
    a.mgr.ClearExpireTokenPerSecond();
    EXPECT_EQ(a.mgr.find_token(near), nullptr);
    EXPECT_NE(a.mgr.find_token(far), nullptr);
    a.offset = 1002;
    a.mgr.ClearExpireTokenPerSecond();
    EXPECT_EQ(a.mgr.get_token_count(), 0u);
}

TEST_F(TokenManagerTest, SweepBoundsTheMapToUnusedEntries)
{
    Instance a(nullptr);
    // The logger is shared by the process, so its level is saved here and put back after the
    // sweep. Otherwise later tests that look for log lines would miss them.
    int saved_level = g_tolm_log->get_log_level();
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_ERROR);
    std::vector<std::string> tokens;
    for (size_t i = 0; i < URL_TOKEN_MAP_LIMIT + 5; ++i) {
        tokens.push_back(new_token());
        ASSERT_NE(a.mgr.AddUrlToken(description(tokens.back()), kSecret), nullptr);
    }
    // Sorting reproduces the key order in which the sweep goes through the map, so the entries it
    // will drop can be named by index.
    std::sort(tokens.begin(), tokens.end());
    // The first three in key order were used: they stay.
    TokenParam out;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(a.mgr.VerifyToken(kDevice, tokens[i], kSecret, out), 1);
    // The map holds URL_TOKEN_MAP_LIMIT + 5 entries, so five must go. Indexes 0 to 2 are used and
    // are skipped, so 3 to 7 are dropped and 8 is the first unused one to stay. Adds beyond the
    // limit are accepted; the sweep is what brings the size down.
    a.mgr.ClearExpireTokenPerSecond();
    g_tolm_log->set_log_level(saved_level);
    EXPECT_EQ(a.mgr.get_token_count(), URL_TOKEN_MAP_LIMIT);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(a.mgr.find_token(tokens[i]), nullptr) << i;
    for (int i = 3; i < 8; ++i)
        EXPECT_EQ(a.mgr.find_token(tokens[i]), nullptr) << i;
    EXPECT_NE(a.mgr.find_token(tokens[8]), nullptr);
    EXPECT_NE(a.mgr.find_token(tokens.back()), nullptr);
}

TEST_F(TokenManagerTest, NoTokenOrSecretEverReachesTheLog)
{
    // Capturing starts before the instances exist, so lines written during their setup are
    // searched too.
    LogCapture log;
    Instance a(s_redis, 2001), b(s_redis, 3001);
    a.handler.result = 1;
    std::vector<std::string> tokens;
    // Two seconds of life let the sweep at the end, with the clock ten seconds ahead, log the
    // removal of entries as well.
    for (int i = 0; i < 4; ++i)
        tokens.push_back(new_token(kSecret, 2));
    TokenParam out;
    a.mgr.VerifyToken(kDevice, tokens[0], kSecret, out);              // wait
    a.mgr.AddUrlToken(description(tokens[0], true), kSecret);         // handler use
    a.mgr.AddUrlToken(description(tokens[1], true), kSecret);         // stored
    a.mgr.AddUrlToken(description(tokens[1], true), kSecret);         // repeat
    b.mgr.VerifyToken(kDevice, tokens[1], kSecret, out);              // from Redis, claimed
    b.mgr.VerifyToken(kDevice, tokens[1], kSecret, out);              // used
    a.mgr.VerifyToken("other", tokens[1], kSecret, out);              // wrong device
    a.mgr.VerifyToken(kDevice, tokens[1], kSecret, out);              // used elsewhere
    a.mgr.AddUrlToken(description(tokens[2]), kOldSecret);            // bad signature
    a.mgr.AddUrlToken("{\"url_token\":\"" + tokens[3] + "\"}", kSecret);  // invalid
    a.offset = 10;
    a.mgr.ClearExpireTokenPerSecond();
    std::string text = log.text();
    // An empty capture would pass all the searches below without proving anything.
    ASSERT_FALSE(text.empty());
    for (const auto &t : tokens) {
        EXPECT_EQ(text.find(t), std::string::npos) << t;
        EXPECT_EQ(text.find(t.substr(0, 32)), std::string::npos) << t;  // not even the identifier
    }
    EXPECT_EQ(text.find(kSecret), std::string::npos);
    EXPECT_EQ(text.find(kOldSecret), std::string::npos);
}

// ---- Redis work on the manager's own thread ----

namespace {

// Stands in for the server with players waiting for their tokens: each
// verification that gave 0 adds a waiting player (token, device); the
// manager's results admit or refuse them.
class WaitingPlayers : public MediaUrlTokenHandler {
public:
    int OnNewToken(const std::string &token, const TokenParam &param) override
    {
        // Admits at most one player per call, the earliest whose token and device both match. Two
        // players with the same pair therefore need two calls, each counted as a use, and 0 tells
        // the manager that nobody suitable is left.
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->first != token || it->second != param.device_id) continue;
            waiting.erase(it);
            admitted.push_back(param);
            return 1;
        }
        return 0;
    }
    void OnTokenRefused(const std::string &token, const char *why) override
    {
        // Removes all players waiting for the token, whatever their device. The loop header has no
        // increment because erase() already returns the next position; stepping again would skip
        // an entry.
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->first != token) {
                ++it;
                continue;
            }
            refused.push_back(why ? why : "");
            it = waiting.erase(it);
        }
    }
    // Filled by present() and not by the manager, in order of arrival, which decides who gets a
    // once-only token.
    std::vector<std::pair<std::string, std::string>> waiting;
    std::vector<TokenParam> admitted;
    std::vector<std::string> refused;
};

// One instance whose Redis work runs on the manager's thread; the test
// thread plays the server thread.
struct AsyncInstance {
    explicit AsyncInstance(RedisServer *redis, int tag = 5001) : mgr(tag, &players)
    {
        // The server is used without a null check, unlike in Instance, so these tests must pass a
        // running one. Pool and token mode are set before the worker starts, so it does not run
        // with a half-configured manager.
        pool.init(tag + 1, redis->host(), (uint16_t)redis->port(), redis->password(), 0, 2, 4);
        mgr.set_redis_pool(&pool);
        mgr.set_short_token_mode(1);
        // The callback only counts and notifies under the lock. It does not apply results, since
        // the players are meant to be touched by the test thread alone.
        mgr.StartRedisWorker([this] {
            std::lock_guard<std::mutex> g(mu);
            ++wakes;
            cv.notify_all();
        });
    }
    // Stops the worker while the mutex, condition variable and counter used by the wake callback
    // still exist.
    ~AsyncInstance() { mgr.StopRedisWorker(); }
    // A player presents the token: the result, and a waiting player on 0.
    int present(const std::string &token, const std::string &device = kDevice)
    {
        TokenParam out;
        int r = mgr.VerifyToken(device, token, kSecret, out);
        // Adding the player after the answer loses nothing: results are applied in settle() on
        // this same thread, so none can arrive between the two steps.
        if (r == 0) players.waiting.emplace_back(token, device);
        return r;
    }
    // Applies the results as they come until no Redis work is left.
    bool settle()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (mgr.redis_work_in_flight() > 0) {
            {
                std::unique_lock<std::mutex> g(mu);
                // Waits on a counter and not on the bare notification, so a wake sent before this
                // thread began to wait is still noticed. If no wake comes, the wait ends at the
                // deadline and settle() returns false.
                cv.wait_until(g, end, [&] { return wakes > seen; });
                seen = wakes;
            }
            // Called after the lock is released, so the worker can signal further wakes while
            // results are applied and handler methods run.
            mgr.RunRedisResults();
            if (std::chrono::steady_clock::now() >= end) return false;
        }
        return true;
    }
    std::mutex mu;
    std::condition_variable cv;
    // wakes is changed by the callback and guarded by mu. seen belongs to the test thread and
    // holds the last count it acted on.
    int wakes = 0, seen = 0;
    RedisConnectPool pool;
    WaitingPlayers players;
    MediaUrlTokenManager mgr;
};

}  // namespace

TEST_F(TokenManagerTest, LookupsOnTheRedisThreadAdmitOrRefuseTheWaitingPlayers)
{
    struct Case {
        const char *name;
        // What Redis holds for the token ("" nothing); the token is put in.
        std::function<std::string(const std::string &)> stored;
        std::vector<std::string> devices;  // the players presenting it, in order
        size_t admitted;
        size_t refused;
        bool used_mark_after;  // Redis then holds the used marker
    };
    // In the first row the record names dev-001, so two players get in and dev-other is refused.
    // In the second, both devices fit but there is one use, so the later player is refused. In the
    // last row nobody is admitted or refused, because the player goes on waiting for a description
    // that may still be posted.
    const Case cases[] = {
        {"reusable record of another instance", [](const std::string &t) { return description(t, false); },
         {kDevice, kDevice, "dev-other"}, 2, 1, false},
        {"once-only record of another instance", [](const std::string &t) { return description(t, true); },
         {kDevice, kDevice}, 1, 1, true},
        {"used elsewhere", [](const std::string &) { return std::string(URL_TOKEN_USED_MARK); }, {kDevice}, 0, 1,
         true},
        {"not a record", [](const std::string &t) { return std::string(t.size() + 5, '{'); }, {kDevice}, 0, 1,
         false},
        {"no record yet", [](const std::string &) { return std::string(); }, {kDevice}, 0, 0, false},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(s_redis->command({"FLUSHALL"}).ok);
        AsyncInstance b(s_redis);
        const std::string token = new_token();
        const std::string stored = c.stored(token);
        if (!stored.empty()) {
            ASSERT_TRUE(s_redis->set(redis_key(token), stored)) << c.name;
        }
        // Even the wrong device gets 0 at first: the record that names the right one is still in
        // Redis, so the refusal can only come with the worker's result.
        for (const std::string &d : c.devices) EXPECT_EQ(b.present(token, d), 0) << c.name;
        ASSERT_TRUE(b.settle()) << c.name;
        EXPECT_EQ(b.players.admitted.size(), c.admitted) << c.name;
        EXPECT_EQ(b.players.refused.size(), c.refused) << c.name;
        for (const TokenParam &p : b.players.admitted) EXPECT_EQ(p.device_id, kDevice) << c.name;
        if (c.admitted > 0) {
            ASSERT_NE(b.mgr.find_token(token), nullptr) << c.name;
            EXPECT_EQ(b.mgr.find_token(token)->used, (int)c.admitted) << c.name;
        }
        bool found = false;
        std::string now = s_redis->get(redis_key(token), &found);
        EXPECT_EQ(found && now == URL_TOKEN_USED_MARK, c.used_mark_after) << c.name;
    }
}

TEST_F(TokenManagerTest, AStalledRedisNeverHoldsTheVerifyingThread)
{
    // A server of its own, since suspending the shared one would stall other tests.
    RedisServer own;
    ASSERT_EQ(own.start(), 0);
    AsyncInstance b(&own);
    const std::string token = new_token();
    ASSERT_TRUE(own.set(redis_key(token), description(token)));
    own.suspend();
    // The answer is "wait" at once, while the lookup itself still waits on
    // the stopped server.
    EXPECT_EQ(b.present(token), 0);
    EXPECT_GT(b.mgr.redis_work_in_flight(), 0u);
    EXPECT_TRUE(b.players.admitted.empty());
    // Its command time-out ends the lookup: the player is refused, not
    // left waiting.
    LogCapture log;
    // The server must still be suspended here, so resume() comes afterwards. The command time-out
    // has to fall within the 20 seconds that settle() allows.
    ASSERT_TRUE(b.settle());
    own.resume();
    EXPECT_TRUE(b.players.admitted.empty());
    ASSERT_EQ(b.players.refused.size(), 1u);
    EXPECT_TRUE(log.contains("[token]Get token from redis failed")) << log.text();
}

TEST_F(TokenManagerTest, OnceOnlyTokenOfThisInstanceIsClaimedOnTheRedisThread)
{
    AsyncInstance a(s_redis);
    const std::string token = new_token();
    ASSERT_NE(a.mgr.AddUrlToken(description(token, true), kSecret), nullptr);
    // With a worker and no request to wait for posts, the description is written in the
    // background, so Redis may be read only after settling.
    ASSERT_TRUE(a.settle());
    EXPECT_EQ(s_redis->get(redis_key(token)), description(token, true));  // published
    // The first use waits for its claim; a second one meanwhile is refused
    // here without Redis.
    EXPECT_EQ(a.present(token), 0);
    EXPECT_EQ(a.present(token), -1);
    ASSERT_TRUE(a.settle());
    ASSERT_EQ(a.players.admitted.size(), 1u);
    // The second attempt got -1 directly and was not put on the waiting list, so there is no
    // player left for OnTokenRefused to remove.
    EXPECT_TRUE(a.players.refused.empty());
    EXPECT_EQ(s_redis->get(redis_key(token)), URL_TOKEN_USED_MARK);
    // Another instance cannot use it any more.
    AsyncInstance b(s_redis, 6001);
    EXPECT_EQ(b.present(token), 0);
    ASSERT_TRUE(b.settle());
    EXPECT_TRUE(b.players.admitted.empty());
    EXPECT_EQ(b.players.refused.size(), 1u);
}

// A store's differences are data: the key prefix, whether a description
// names its play mode, whether one without a lifetime lives in Redis as long
// as its token, the log lines and the clock.  Each row is one server's way.
TEST_F(TokenManagerTest, StoreRulesAreData)
{
    struct Case {
        const char *name;
        const char *prefix;
        bool mode_in_description;
        bool lives_as_token;
        const char *added_text;  // null: the shared wording
    };
    const Case cases[] = {
        {"shared", nullptr, false, false, nullptr},
        {"mode and token lifetime", "PAAS:URL:BRIDGELINE_MEDIA:", true, true, nullptr},
        {"mode only, own wording", "PAAS:URL:EXTGATE:", true, false, "[token]New :%s add success!"},
        {"prefix only", "PAAS:URL:DASH:", false, false, "[token]add token success, link_key:***%.0s, used:%d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s_redis->command({"FLUSHALL"}).ok);
        // This clock stands still until the test sets it, so no token can expire during a row by
        // elapsed time. The rules refer to it by reference, hence its place before the manager.
        std::atomic<uint64_t> now{jwt_unix_now()};
        UrlTokenStoreRules rules;
        // A null prefix or text leaves the default of UrlTokenStoreRules in place, and this is how
        // the first row tests the shared behaviour.
        if (c.prefix)
            rules.redis_prefix = c.prefix;
        rules.short_token_mode = 1;
        rules.play_mode_in_description = c.mode_in_description;
        rules.description_lives_as_token = c.lives_as_token;
        if (c.added_text)
            rules.texts.added = c.added_text;
        rules.clock = [&now] { return now.load(); };
        CountingPool pool;
        pool.init(2001, s_redis->host(), (uint16_t)s_redis->port(), s_redis->password(), 0, 2, 4);
        FakeHandler handler;
        MediaUrlTokenManager mgr(2000, &handler, rules);
        mgr.set_redis_pool(&pool);
        const std::string key_prefix = c.prefix ? c.prefix : URL_TOKEN_REDIS_PREFIX;
        EXPECT_EQ(mgr.get_redis_prefix(), key_prefix);

        // No lifetime of its own, a play mode written by the route.
        const std::string token = new_token(kSecret, 600);
        const std::string d = url_token_description_with_play_mode(
            "{\"device_id\":\"" + kDevice + "\",\"channel_id\":1,\"url_token\":\"" + token + "\"}", "vod");
        ASSERT_NE(d.find("\"play_mode\":\"vod\""), std::string::npos);
        LogCapture log;
        TokenParam *rec = mgr.AddUrlToken(d, kSecret);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->play_mode, c.mode_in_description ? "vod" : "");
        bool found = false;
        const std::string stored = s_redis->get(key_prefix + token, &found);
        EXPECT_EQ(found, c.lives_as_token);
        // Without a lifetime in the description, this rule takes the time the token has left: 600
        // seconds less the moments since it was made, so 591 to 600. Without the rule the lifetime
        // stays 0, the write with expiry is rejected and the entry lives in memory only.
        if (c.lives_as_token) {
            EXPECT_EQ(stored, d);
            EXPECT_GT(rec->url_expire_seconds, 590);
            EXPECT_LE(rec->url_expire_seconds, 600);
            const long long ttl = s_redis->ttl(key_prefix + token);
            EXPECT_GT(ttl, 0);
            EXPECT_LE(ttl, 600);
        } else {
            EXPECT_EQ(rec->url_expire_seconds, 0);
        }
        // Only the text before the first format mark can be compared, as the rest is filled in at
        // run time. For the third row that is "[token]New :".
        const std::string added = c.added_text ? c.added_text : UrlTokenLogTexts().added;
        EXPECT_TRUE(log.contains(added.substr(0, added.find('%')))) << log.text();

        TokenParam out;
        ASSERT_EQ(mgr.VerifyToken(kDevice, token, kSecret, out), 1);
        EXPECT_EQ(out.play_mode, c.mode_in_description ? "vod" : "");

        // The injected clock decides expiry: the sweep keeps the entry until
        // the clock passes the token's end, then drops it.
        mgr.ClearExpireTokenPerSecond();
        EXPECT_EQ(mgr.get_token_count(), 1u);
        // One second past the token's end, because the entry is dropped when the clock has passed
        // the end.
        now = StreamToken::GetTokenExpireTime(token) + 1;
        mgr.ClearExpireTokenPerSecond();
        EXPECT_EQ(mgr.get_token_count(), 0u);
    }
}

TEST(UrlTokenDescription, PlayModeIsTheRoutesOwn)
{
    // The route's mode replaces whatever the caller wrote.
    const std::string d = url_token_description_with_play_mode("{\"device_id\":\"c\",\"play_mode\":\"talk\"}", "live");
    // The old value is gone and the name occurs once. A second play_mode would be risky, since
    // cJSON reads the first of two equal names and the caller's value could win.
    EXPECT_EQ(d, "{\"device_id\":\"c\",\"play_mode\":\"live\"}");
    // Input that is not a JSON object gives an empty string, whether it is empty, cut short, an
    // array or a plain value. AddUrlToken in turn refuses an empty description.
    for (const std::string bad : {"", "not json", "[1,2]", "\"text\"", "{\"a\":"})
        EXPECT_EQ(url_token_description_with_play_mode(bad, "live"), "") << bad;
    // This one is well-formed JSON but eight characters over URL_TOKEN_MAX_DESCRIPTION, so it is
    // refused for its length alone.
    EXPECT_EQ(url_token_description_with_play_mode(
                  "{\"a\":\"" + std::string(URL_TOKEN_MAX_DESCRIPTION, 'x') + "\"}", "live"),
              "");
}
