// Play tokens: JWTs and short tokens in a real Redis, once-only across two
// instances, waiting sessions, the clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "base/tolm_time.h"
#include "platform/redis_pool.h"
#include "platform/stream_token.h"
#include "psgate_url_token.h"
#include "session_test_util.h"
#include "tests/support/redis_server.h"

using pstest::STREAM_SECRET;

namespace {

// Records OnNewToken; answers as a server with (or without) a waiting session.
class Handler : public MediaUrlTokenHandler {
public:
    // The call is recorded before the answer is given, so a test can see the notice even when no
    // session takes the token. The result 1 means a waiting session took it, which the store
    // counts as a use.
    int OnNewToken(const std::string &token, const TokenParam &param) override
    {
        calls[token] = param;
        return admit ? 1 : 0;
    }
    bool admit = false;
    std::map<std::string, TokenParam> calls;
};

// EXPECT rather than ASSERT is needed here, because a fatal assertion can only be used in a
// function returning void. A failed generation therefore marks the test failed and still returns
// whatever is in t.
std::string new_short_token(int64_t lifetime = 600)
{
    std::string t;
    EXPECT_EQ(StreamToken::GenerateToken(t, STREAM_SECRET, lifetime), 0);
    return t;
}

// The JSON is put together by plain concatenation without escaping, so token and device must not
// contain quotes or backslashes. Leaving with_expire false omits the lifetime member altogether,
// which is a different input from a lifetime of 0. The start position is written as the string
// "12", and the once-only test expects it back as the number 12.
std::string description(const std::string &token, const std::string &device, bool once, int expire_s = 600,
                        bool with_expire = true)
{
    std::string d = "{\"device_id\":\"" + device + "\",\"channel_id\":2,\"stream_type\":1,\"url_token\":\"" + token +
                    "\",\"link_key\":\"sess-" + token.substr(0, 6) + "\",\"user_id\":\"u1\",\"start_pos\":\"12\"";
    if (once) d += ",\"url_once\":true";
    if (with_expire) d += ",\"url_expire_seconds\":" + std::to_string(expire_s);
    return d + "}";
}

// Two managers, each with its own pool and handler, stand for two running instances. They share
// nothing but the Redis server, so whatever b knows of a token given to a has come through Redis.
class TokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs. That is why TearDown
        // has to cope with managers that were never made.
        ASSERT_EQ(redis.start(), 0);
        ASSERT_EQ(pool_a.init(0, redis.host(), (uint16_t)redis.port(), redis.password(), 0, 1, 2), 0);
        ASSERT_EQ(pool_b.init(0, redis.host(), (uint16_t)redis.port(), redis.password(), 0, 1, 2), 0);
        a = std::make_unique<MediaUrlTokenManager>(0, &ha, psgate_url_token_rules());
        b = std::make_unique<MediaUrlTokenManager>(0, &hb, psgate_url_token_rules());
        a->set_redis_pool(&pool_a);
        b->set_redis_pool(&pool_b);
    }
    void TearDown() override
    {
        // The managers hold plain pointers to the pools, so they are destroyed before the pools
        // are closed.
        a.reset();
        b.reset();
        pool_a.close_pool();
        pool_b.close_pool();
    }
    // Members are destroyed in reverse order, so the server declared first outlives the pools, the
    // handlers and the managers that use it.
    qorv::test::RedisServer redis;
    RedisConnectPool pool_a, pool_b;
    Handler ha, hb;
    std::unique_ptr<MediaUrlTokenManager> a, b;
};

}  // namespace

// No Redis pool is set on this manager: a JWT has to be judged from its own grants and signature.
// The table covers which of the two expiry grants decides, and that having neither is a refusal.
TEST(PsgateToken, JwtExpiryForms)
{
    Handler h;
    MediaUrlTokenManager c(0, &h, psgate_url_token_rules());
    const long long now = (long long)jwt_unix_now();
    // An hour either way keeps the outcome the same however slowly the test runs. The integer
    // cases use now + 60 and now - 1, which also stay on their side of the clock.
    TolmTime future = TolmTime::seconds((uint64_t)now + 3600);
    TolmTime past = TolmTime::seconds((uint64_t)now - 3600);
    std::string fut = future.to_rfc3339();
    std::string pas = past.to_rfc3339();
    struct Case {
        const char *name;
        std::string grants;
        std::string device;
        int expected;
    } cases[] = {
        {"expire_date_time ahead, no expire_time", "\"device_id\":\"D1\",\"expire_date_time\":\"" + fut + "\"", "D1", 1},
        {"expire_date_time passed wins over expire_time",
         "\"device_id\":\"D1\",\"expire_date_time\":\"" + pas + "\",\"expire_time\":" + std::to_string(now + 600), "D1",
         -1},
        {"integer expire_time ahead", "\"device_id\":\"D1\",\"expire_time\":" + std::to_string(now + 60), "D1", 1},
        {"integer expire_time passed", "\"device_id\":\"D1\",\"expire_time\":" + std::to_string(now - 1), "D1", -1},
        {"neither grant", "\"device_id\":\"D1\"", "D1", -1},
        {"other device", "\"device_id\":\"D2\",\"expire_time\":" + std::to_string(now + 60), "D1", -1},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        TokenParam out;
        std::string jwt = pstest::make_jwt(STREAM_SECRET, cs.grants);
        EXPECT_EQ(c.VerifyToken(cs.device, jwt, STREAM_SECRET, out), cs.expected);
        if (cs.expected == 1) {
            EXPECT_EQ(out.device_id, cs.device);
            EXPECT_EQ(out.channel_id, -1);  // absent grants keep their defaults
            EXPECT_EQ(out.stream_type, -1);
        }
    }
    // Wrong secret, empty token, no separator.
    TokenParam out;
    // This token is good in itself, so the refusals that use it below can come only from the wrong
    // or the empty secret.
    std::string jwt = pstest::make_jwt(STREAM_SECRET, "\"device_id\":\"D1\",\"expire_time\":" + std::to_string(now + 60));
    EXPECT_EQ(c.VerifyToken("D1", jwt, "other-secret", out), -1);
    EXPECT_EQ(c.VerifyToken("D1", "", STREAM_SECRET, out), -1);
    EXPECT_EQ(c.VerifyToken("D1", "plain", STREAM_SECRET, out), -1);
    EXPECT_EQ(c.VerifyToken("D1", jwt, "", out), -1);
    EXPECT_EQ(c.get_token_count(), 0u);  // JWTs are never stored
}

TEST_F(TokenTest, OnceOnlyTokenAdmittedOnceAcrossInstances)
{
    std::string tok = new_short_token();
    // The token is published with its description word for word, under the fixed prefix followed
    // by the token. The lifetime is 600 seconds, and the check for more than 500 leaves room for a
    // slow run.
    ASSERT_NE(a->AddUrlToken(description(tok, "D9", true), STREAM_SECRET), nullptr);
    EXPECT_EQ(redis.get(std::string("PAAS:URL:GB28181:") + tok), description(tok, "D9", true));
    EXPECT_GT(redis.ttl(std::string("PAAS:URL:GB28181:") + tok), 500);

    TokenParam out;
    EXPECT_EQ(a->VerifyToken("D9", tok, STREAM_SECRET, out), 1);
    EXPECT_EQ(out.channel_id, 2);
    EXPECT_EQ(out.start_pos, 12);
    // The first use replaces the description under the same key with this marker, compared here as
    // exact text.
    EXPECT_EQ(redis.get(std::string("PAAS:URL:GB28181:") + tok), "{used : 1}");
    // Same instance again: its own record says used.
    EXPECT_EQ(a->VerifyToken("D9", tok, STREAM_SECRET, out), -1);
    // Another instance: the marker in Redis says used.
    EXPECT_EQ(b->VerifyToken("D9", tok, STREAM_SECRET, out), -1);
}

// The same description posted again to an instance that has not seen it
// (the URL scheduler retrying elsewhere) must not put the description back
// over the used marker: the token would be usable a second time.
TEST_F(TokenTest, RepostedOnceOnlyDescriptionKeepsTheUsedMarker)
{
    std::string tok = new_short_token();
    const std::string key = std::string("PAAS:URL:GB28181:") + tok;
    ASSERT_NE(a->AddUrlToken(description(tok, "D8", true), STREAM_SECRET), nullptr);
    TokenParam out;
    ASSERT_EQ(a->VerifyToken("D8", tok, STREAM_SECRET, out), 1);
    ASSERT_EQ(redis.get(key), "{used : 1}");

    // For b this is a first sight of the token, so it gets a record and not null. A repeat on the
    // instance that already holds the description returns null, as the reusable token test shows.
    const TokenParam *rec = b->AddUrlToken(description(tok, "D8", true), STREAM_SECRET);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(redis.get(key), "{used : 1}");
    EXPECT_EQ(b->VerifyToken("D8", tok, STREAM_SECRET, out), -1);
    // A third manager without any record can learn of the use only from the marker. It borrows
    // pool_a and is gone before TearDown closes that pool.
    MediaUrlTokenManager c(0, &ha, psgate_url_token_rules());
    c.set_redis_pool(&pool_a);
    EXPECT_EQ(c.VerifyToken("D8", tok, STREAM_SECRET, out), -1);
}

// A presentation for another device is refused without using up somebody
// else's once-only token.
TEST_F(TokenTest, WrongDeviceDoesNotBurnAOnceOnlyToken)
{
    std::string tok = new_short_token();
    ASSERT_NE(a->AddUrlToken(description(tok, "D2", true), STREAM_SECRET), nullptr);
    TokenParam out;
    EXPECT_EQ(a->VerifyToken("OTHER", tok, STREAM_SECRET, out), -1);
    // The refused attempt leaves the record in place with a use count of 0, and so the right
    // device is still admitted afterwards.
    EXPECT_EQ(a->find_token(tok)->used, 0);
    EXPECT_EQ(a->VerifyToken("D2", tok, STREAM_SECRET, out), 1);
}

TEST_F(TokenTest, OnceOnlyLearnedFromRedisClaimsAtomically)
{
    // Both instances learn the description from Redis; only the first use
    // anywhere is admitted.
    std::string tok = new_short_token();
    // The description is written straight into Redis, so neither manager has a local record when
    // the first check comes.
    ASSERT_TRUE(redis.set(std::string("PAAS:URL:GB28181:") + tok, description(tok, "D3", true)));
    TokenParam out;
    EXPECT_EQ(a->VerifyToken("D3", tok, STREAM_SECRET, out), 1);
    EXPECT_EQ(out.device_id, "D3");
    EXPECT_EQ(b->VerifyToken("D3", tok, STREAM_SECRET, out), -1);
}

TEST_F(TokenTest, ReusableTokenFromRedisAndDeviceCheck)
{
    std::string tok = new_short_token();
    ASSERT_NE(a->AddUrlToken(description(tok, "D4", false), STREAM_SECRET), nullptr);
    TokenParam out;
    // Only a was given the description, so b has to fetch it from Redis on the first pass. Each
    // admitted pass raises the count on b's record, giving 3 after the loop.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b->VerifyToken("D4", tok, STREAM_SECRET, out), 1);
    EXPECT_EQ(b->find_token(tok)->used, 3);
    EXPECT_EQ(b->VerifyToken("OTHER", tok, STREAM_SECRET, out), -1);
    // The same description again is refused; a forged token never verifies.
    EXPECT_EQ(a->AddUrlToken(description(tok, "D4", false), STREAM_SECRET), nullptr);
    // Only the last character changes, and always to a different one: a token ending in "a" gets
    // "b", and one with another ending gets "a".
    std::string forged = tok.substr(0, tok.size() - 1) + (tok.back() == 'a' ? "b" : "a");
    EXPECT_EQ(b->VerifyToken("D4", forged, STREAM_SECRET, out), -1);
}

TEST_F(TokenTest, UnknownTokenWaitsThenParkedSessionIsAdmitted)
{
    std::string tok = new_short_token();
    TokenParam out;
    // The result 0 is neither admitted nor refused: the token is well formed, but no description
    // is known yet, so the session may wait for it.
    EXPECT_EQ(a->VerifyToken("D5", tok, STREAM_SECRET, out), 0);
    // The description arrives through the API; the parked session takes it.
    ha.admit = true;
    // The handler answers 1 from within this call, so the record comes back already used once.
    // Both instances must refuse the token from then on.
    TokenParam *rec = a->AddUrlToken(description(tok, "D5", true), STREAM_SECRET);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(ha.calls.count(tok), 1u);
    EXPECT_EQ(ha.calls[tok].device_id, "D5");
    EXPECT_EQ(rec->used, 1);
    // The once-only description is not published; the key holds the marker.
    EXPECT_EQ(redis.get(std::string("PAAS:URL:GB28181:") + tok), "{used : 1}");
    EXPECT_EQ(b->VerifyToken("D5", tok, STREAM_SECRET, out), -1);
    EXPECT_EQ(a->VerifyToken("D5", tok, STREAM_SECRET, out), -1);
}

TEST_F(TokenTest, DescriptionWithoutLifetimeIsKeptLocally)
{
    std::string tok = new_short_token();
    ASSERT_NE(a->AddUrlToken(description(tok, "D6", false, 0, false), STREAM_SECRET), nullptr);
    // Starting from true proves that the lookup itself cleared the flag.
    bool found = true;
    redis.get(std::string("PAAS:URL:GB28181:") + tok, &found);
    EXPECT_FALSE(found);  // Redis refuses an expiry of 0; only logged
    TokenParam out;
    // The local record alone is enough to admit the token, although nothing was stored in Redis.
    EXPECT_EQ(a->VerifyToken("D6", tok, STREAM_SECRET, out), 1);
}

TEST_F(TokenTest, RedisDownMakesUnknownTokensInvalidButKeepsKnownOnes)
{
    std::string known = new_short_token(), unknown = new_short_token();
    ASSERT_NE(a->AddUrlToken(description(known, "D7", false), STREAM_SECRET), nullptr);
    // The server stops only after the first token has been added, so a holds a record of that one
    // and none of the other.
    redis.stop();
    TokenParam out;
    EXPECT_EQ(a->VerifyToken("D7", known, STREAM_SECRET, out), 1);
    // With Redis reachable an unknown token gives 0 and may wait. Here the lookup itself fails,
    // and the answer is -1.
    EXPECT_EQ(a->VerifyToken("D7", unknown, STREAM_SECRET, out), -1);
}

TEST(PsgateToken, BadDescriptionsAreRefused)
{
    Handler h;
    MediaUrlTokenManager c(0, &h, psgate_url_token_rules());
    RedisConnectPool none;  // never initialised: no Redis at all
    c.set_redis_pool(&none);
    std::string tok = new_short_token();
    // The inputs are, in order: empty text, text that is no JSON, an empty device, a negative
    // channel, a negative lifetime, no token, and a token not made by the generator.
    const std::string cases[] = {
        "",
        "not json",
        "{\"device_id\":\"\",\"channel_id\":1,\"url_token\":\"" + tok + "\"}",
        "{\"device_id\":\"D\",\"channel_id\":-1,\"url_token\":\"" + tok + "\"}",
        "{\"device_id\":\"D\",\"channel_id\":1,\"url_expire_seconds\":-3,\"url_token\":\"" + tok + "\"}",
        "{\"device_id\":\"D\",\"channel_id\":1}",
        "{\"device_id\":\"D\",\"channel_id\":1,\"url_token\":\"abc_1_def\"}",
    };
    for (const auto &d : cases) {
        SCOPED_TRACE(d);
        EXPECT_EQ(c.AddUrlToken(d, STREAM_SECRET), nullptr);
    }
    // The description is a good one here, so the empty secret alone causes the refusal.
    EXPECT_EQ(c.AddUrlToken(description(tok, "D", false), ""), nullptr);
    EXPECT_EQ(c.get_token_count(), 0u);
}

TEST(PsgateToken, CleanUpDropsExpiredThenUnusedOverTheLimit)
{
    Handler h;
    // The clock function below reads this variable by reference, so it is declared before the
    // manager and outlives it.
    std::atomic<uint64_t> now{0};  // 0: the UTC clock
    UrlTokenStoreRules rules = psgate_url_token_rules();
    rules.clock = [&now] { return now.load() ? now.load() : jwt_unix_now(); };
    MediaUrlTokenManager c(0, &h, rules);
    RedisConnectPool none;
    c.set_redis_pool(&none);
    std::string first;
    // The clean-up keeps 10000 records, so 10001 is the smallest number that makes it drop one.
    for (int i = 0; i < 10001; ++i) {
        std::string tok = new_short_token();
        ASSERT_NE(c.AddUrlToken(description(tok, "D", false), STREAM_SECRET), nullptr);
        // The smallest token is remembered because it comes first in key order. Using it once
        // below shows that a used record is passed over when one has to go.
        if (first.empty() || tok < first) first = tok;
    }
    // One used record is kept whatever its place in key order.
    TokenParam out;
    ASSERT_EQ(c.VerifyToken("D", first, STREAM_SECRET, out), 1);
    c.ClearExpireTokenPerSecond();
    EXPECT_EQ(c.get_token_count(), 10000u);
    EXPECT_NE(c.find_token(first), nullptr);
    // Past every expiry: all go.
    now = jwt_unix_now() + 100000;
    // The clock now stands 100000 seconds ahead while each token and description lasts 600, so the
    // used record goes as well.
    c.ClearExpireTokenPerSecond();
    EXPECT_EQ(c.get_token_count(), 0u);
}
