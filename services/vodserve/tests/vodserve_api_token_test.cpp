// Play tokens and the URL token cache: the JWT play token's claims and its
// refusals, the short token's form, and short tokens shared by two cache
// instances over a real Redis (memory, Redis, the wait queue, once-only
// accepted by exactly one instance), and the handshake check on both kinds.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "database/redis_pool.h"
#include "playtoken/golden.h"
#include "service/common/play_token_check.h"
#include "service/common/play_token/play_token.h"
#include "service/url_token_cache/url_token_cache.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "utils/encoding.h"
#include "utils/jwt.h"
#include "utils/short_token.h"
#include "utils/time_format.h"
#include "utils/vod_time.h"

namespace {

using namespace vodserve;
using url_token_cache::urlTokenCache;

const std::string kStream = "stream-key-current";
const std::string kStreamOld = "stream-key-previous";

// Fills only the time parameters and leaves tenant and record type unset, so the tests can check
// that empty fields do not become claims.
params::URLRequestParams byTime(const std::string &device, int64_t channel, bool once = false)
{
    params::URLRequestParamsByTime t;
    t.DeviceID = device;
    t.ChannelID = channel;
    t.StartTime = "2024-01-02 03:04:05";
    t.EndTime = "2024-01-02 04:04:05";
    t.UserID = "u1";
    t.URLOnce = once;
    params::URLRequestParams p;
    p.PlayType = "time";
    p.TimeParams = t;
    return p;
}

// The channel is fixed at 3, which is why tests that use these parameters ask for "dev1_3" or
// expect the text "3". Unlike the time variant it sets a tenant.
params::URLRequestParams byFile(const std::string &device, const std::string &file, bool once = false)
{
    params::URLRequestParamsByFile f;
    f.DeviceID = device;
    f.ChannelID = 3;
    f.FileName = file;
    f.UserID = "u2";
    f.TenantID = "t2";
    f.URLOnce = once;
    params::URLRequestParams p;
    p.PlayType = "file";
    p.FileParams = f;
    return p;
}

// One Redis with a password serves the suite. Most tests build their own cache objects on the
// shared pool, and two such objects behave like two service instances because they have nothing
// but Redis in common.
class vodserve_api_tokens : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        redis = new qorv::test::RedisServer("vod-token-pw");
        ASSERT_EQ(redis->start(), 0);
        ASSERT_TRUE(svc::database::OpenRedisPool("127.0.0.1", redis->port(), "vod-token-pw", pool).ok());
        config::ServiceConfig &c = config::GetConfig();
        c.VodTokenExpireTime = 60;
        // The last value is the previous stream key. Tokens signed with it must still be accepted.
        c.JWTKeyPaasStream.SetAll(kStream, kStream, kStreamOld);
    }
    static void TearDownTestSuite()
    {
        pool.reset();
        delete redis;
    }
    // Empties Redis between tests. What a cache object holds in memory is not touched by this.
    void SetUp() override { redis->command({"FLUSHALL"}); }

    // Builds a token by hand as uuid, expiry and signature joined by underscores. The signature
    // covers the text before it, including the last underscore, and is cut to 20 characters. A
    // negative shift gives a token that is already expired but correctly signed, and another key
    // gives one with a wrong signature.
    static std::string shortToken(const std::string &key = kStream, int64_t expireShift = 60)
    {
        int64_t exp = 0;
        EXPECT_TRUE(utils::ConvertTimeToUTCTimestamp(time(nullptr) + expireShift, exp).ok());
        const std::string prefix = svc::utils::GenUUID() + "_" + std::to_string(exp) + "_";
        return prefix + svc::utils::GenSignatureStr(prefix, key).substr(0, 20);
    }

    static qorv::test::RedisServer *redis;
    static std::shared_ptr<svc::database::RedisPool> pool;
};
qorv::test::RedisServer *vodserve_api_tokens::redis = nullptr;
std::shared_ptr<svc::database::RedisPool> vodserve_api_tokens::pool;

TEST_F(vodserve_api_tokens, JwtClaimsByTimeAndByFile)
{
    std::string token;
    ASSERT_TRUE(play_token::JWTPlayTokenCreator().CreateToken(byTime("dev1", 7), kStream, token).ok());
    nlohmann::json claims;
    ASSERT_TRUE(svc::utils::JwtParseHMAC(token, kStream, claims).ok());
    EXPECT_EQ(claims["channel_id"], "7");
    EXPECT_EQ(claims["start_time"], "2024-01-02 03:04:05");
    // Unset fields are left out of the claims altogether, and url_once is absent rather than
    // "false" when the URL may be used again.
    EXPECT_FALSE(claims.contains("tenant_id"));
    EXPECT_FALSE(claims.contains("record_type"));
    EXPECT_FALSE(claims.contains("url_once"));
    svc::utils::TimePoint exp;
    ASSERT_TRUE(svc::utils::ParseRFC3339(claims["expire_time"].get<std::string>(), exp));
    // The lifetime is the 60 seconds set in the configuration. The tolerance of 3 covers the time
    // the test itself takes.
    EXPECT_NEAR(std::chrono::system_clock::to_time_t(exp) - time(nullptr), 60, 3);

    ASSERT_TRUE(play_token::JWTPlayTokenCreator().CreateToken(byFile("dev1", "a.zuq", true), kStream, token).ok());
    ASSERT_TRUE(svc::utils::JwtParseHMAC(token, kStream, claims).ok());
    EXPECT_EQ(claims["file_name"], "a.zuq");
    EXPECT_EQ(claims["tenant_id"], "t2");
    EXPECT_EQ(claims["url_once"], "true");
    EXPECT_FALSE(claims.contains("start_time"));
    EXPECT_FALSE(claims.contains("end_time"));
    play_token::PlayTokenInfo info;
    ASSERT_TRUE(play_token::JWTPlayTokenParser().ParseToken(token, kStream, info).ok());
    EXPECT_EQ(info.DeviceID, "dev1");
    EXPECT_EQ(info.ChannelID, "3");
    EXPECT_EQ(info.FileName, "a.zuq");
    EXPECT_TRUE(info.URLOnce);
}

TEST_F(vodserve_api_tokens, JwtRefusals)
{
    const std::string future = svc::utils::FormatRFC3339Local(time(nullptr) + 60);
    const std::string past = svc::utils::FormatRFC3339Local(time(nullptr) - 5);
    struct Case {
        const char *name;
        nlohmann::json claims;
        std::string key;
        // The exact text is compared because a bare failure would not show which check refused the
        // token. Each row is correctly signed, so the signature cannot be the reason.
        std::string error;
    } cases[] = {
        {"no expire_time", {{"device_id", "d"}}, kStream, "invalid token: no expire_time"},
        {"expired", {{"expire_time", past}}, kStream, "invalid token: expired"},
        {"expire_time a number", {{"expire_time", 5}}, kStream, "invalid expire_time in jwt token"},
        {"expire_time not RFC 3339", {{"expire_time", "tomorrow"}}, kStream, "invalid token: invalid expire_time"},
        {"channel_id a number", {{"expire_time", future}, {"channel_id", 7}}, kStream, "invalid channel_id in jwt token"},
        {"device_id a list", {{"expire_time", future}, {"device_id", {1}}}, kStream, "invalid device_id in jwt token"},
        {"file_name a number", {{"expire_time", future}, {"file_name", 1}}, kStream, "invalid file_name in jwt token"},
    };
    for (const Case &c : cases) {
        std::string token;
        ASSERT_TRUE(svc::utils::JwtCreateToken(c.key, c.claims, token).ok());
        play_token::PlayTokenInfo info;
        svc::Error err = play_token::JWTPlayTokenParser().ParseToken(token, kStream, info);
        EXPECT_EQ(err.text(), c.error) << c.name;
    }
    // The claims are fine and only the key is wrong. The token after it has two parts where a JWT
    // needs three. For both the failure counts, not its text.
    std::string other;
    ASSERT_TRUE(svc::utils::JwtCreateToken("another-key", {{"expire_time", future}}, other).ok());
    play_token::PlayTokenInfo info;
    EXPECT_TRUE(play_token::JWTPlayTokenParser().ParseToken(other, kStream, info).failed());
    EXPECT_TRUE(play_token::JWTPlayTokenParser().ParseToken("a.b", kStream, info).failed());
}

// The playback service's golden play tokens read back to their request.
TEST_F(vodserve_api_tokens, GoldenPlayTokens)
{
    namespace g = playtoken::golden;
    const g::Golden *jwt = nullptr;
    for (const g::Golden &t : g::kGolden)
        if (std::string(t.origin) == "playback service JWT play token") jwt = &t;
    // The token is looked up by its origin text, so a changed text in the table stops the test
    // here instead of leading to a null pointer below.
    ASSERT_NE(jwt, nullptr);
    play_token::PlayTokenInfo info;
    svc::utils::TimePoint expire;
    ASSERT_TRUE(svc::utils::ParseRFC3339("2030-01-02T03:04:05+08:00", expire));
    // The fixed token names a fixed expiry, so the parser is handed the time to check against
    // instead of using the clock. One second before the expiry it is accepted, and two seconds
    // later, one past the expiry, it is refused.
    const time_t before = std::chrono::system_clock::to_time_t(expire) - 1;
    svc::Error err = play_token::JWTPlayTokenParser().ParseToken(jwt->token, jwt->key, info, before);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(info.DeviceID, "DEV/01 \u00e9\u4e2d");
    EXPECT_EQ(info.ChannelID, "3");
    // The start comes back as the token wrote it, in 14 digits. The parser does not bring it into
    // the dashed form.
    EXPECT_EQ(info.StartTime, "20300101000000");
    EXPECT_EQ(info.RecordType, "all");
    EXPECT_TRUE(info.URLOnce);
    EXPECT_EQ(play_token::JWTPlayTokenParser().ParseToken(jwt->token, jwt->key, info, before + 2).text(),
              "invalid token: expired");

    play_token::ShortPlayTokenInfo s;
    ASSERT_TRUE(play_token::ShortPlayTokenParser().ParseToken(g::kMediaShort, s).ok());
    EXPECT_EQ(s.URLExpireTimestamp, 1893456000);
    // Putting the parsed parts together again must give exactly the text that was signed, so no
    // part may be altered while parsing.
    EXPECT_EQ(s.UUID + "_" + std::to_string(s.URLExpireTimestamp) + "_", g::kSignedPart);
    EXPECT_EQ(s.SignatureStr, std::string(g::kServicesHex, 20));
}

TEST_F(vodserve_api_tokens, ShortTokenForm)
{
    std::string a, b;
    ASSERT_TRUE(play_token::ShortPlayTokenCreator().CreateToken(kStream, a).ok());
    ASSERT_TRUE(play_token::ShortPlayTokenCreator().CreateToken(kStream, b).ok());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find('.'), std::string::npos);
    play_token::ShortPlayTokenInfo info;
    ASSERT_TRUE(play_token::ShortPlayTokenParser().ParseToken(a, info).ok());
    // A UUID of 32 characters is written without dashes.
    EXPECT_EQ(info.UUID.size(), 32u);
    EXPECT_EQ(info.SignatureStr.size(), 20u);
    // A token needs exactly three parts, so one, two, four or none are refused as a wrong format.
    // "a__b" does have three, but its expiry is empty, so only the failure is checked and not the
    // text.
    for (const char *bad : {"abc", "a_1", "a_1_b_c", "", "a__b"}) {
        svc::Error err = play_token::ShortPlayTokenParser().ParseToken(bad, info);
        EXPECT_TRUE(err.failed()) << bad;
        if (std::string(bad).find("__") == std::string::npos) {
            EXPECT_EQ(err.text(), "invalid token format") << bad;
        }
    }
    EXPECT_TRUE(play_token::ShortPlayTokenParser().ParseToken("a_x1_b", info).failed());
}

TEST_F(vodserve_api_tokens, VerifyShortToken)
{
    urlTokenCache cache;
    // A cache that was not started has no pool and refuses both calls before it looks at the
    // token.
    EXPECT_EQ(cache.VerifyToken(shortToken()).text(), "redis unavaliable");
    params::URLRequestParams out;
    EXPECT_EQ(cache.GetTokenWithTimeout("dev1", shortToken(), std::chrono::milliseconds(1), out).text(),
              "redis unavaliable");
    cache.Start(pool);
    const std::string good = shortToken();
    EXPECT_TRUE(cache.VerifyToken(good).ok());
    EXPECT_TRUE(cache.VerifyToken(shortToken(kStreamOld)).ok()) << "the previous stream key";
    play_token::ShortPlayTokenInfo info;
    struct Case {
        const char *name;
        std::string token;
        std::string cause;
    } cases[] = {
        {"other key", shortToken("other"), "token invalid signature"},
        {"expired", shortToken(kStream, -5), "token expired"},
        {"19 signature characters", good.substr(0, good.size() - 1), "token invalid signature"},
        {"not a token", "nothing", "invalid token"},
    };
    for (const Case &c : cases) {
        // A caller learns no more than "invalid token", whatever the cause. The inner check tells
        // the causes apart.
        EXPECT_EQ(cache.VerifyToken(c.token).text(), "invalid token") << c.name;
        EXPECT_EQ(cache.doVerifyToken(c.token, true, info).text(), c.cause) << c.name;
    }
    // A prefix of 20 to 64 characters of the whole signature is accepted.
    const std::string prefix = good.substr(0, good.rfind('_') + 1);
    EXPECT_TRUE(cache.VerifyToken(prefix + svc::utils::GenSignatureStr(prefix, kStream)).ok());
    EXPECT_TRUE(cache.VerifyToken(prefix + svc::utils::GenSignatureStr(prefix, kStream) + "0").failed());
}

TEST_F(vodserve_api_tokens, AddedOnOneInstanceFoundOnTheOther)
{
    urlTokenCache a, b;
    a.Start(pool);
    b.Start(pool);
    const std::string token = shortToken();
    ASSERT_TRUE(a.AddToken("dev1", 2, token, byTime("dev1", 2)).ok());
    // The first record stands: adding the same token again is refused even though the parameters
    // name another device.
    EXPECT_EQ(a.AddToken("dev1", 2, token, byTime("dev9", 2)).text(), "token already added");
    EXPECT_TRUE(redis->get(std::string(url_token_cache::kRedisPrefix) + token).find("\"used\":false") !=
                std::string::npos);
    params::URLRequestParams out;
    // This instance has not seen the token before, so it can only come from Redis.
    ASSERT_TRUE(b.GetTokenWithTimeout("dev1_2", token, std::chrono::milliseconds(100), out).ok());
    EXPECT_EQ(out.TimeParams->DeviceID, "dev1");
    EXPECT_EQ(b.MemoryCount(), 1u) << "kept in memory after the Redis read";
    // Served from memory now: gone from Redis, still found.
    redis->command({"DEL", std::string(url_token_cache::kRedisPrefix) + token});
    EXPECT_TRUE(b.GetTokenWithTimeout("dev1", token, std::chrono::milliseconds(100), out).ok());
    // The token belongs to dev1, channel 2, so "dev1" and "dev1_2" are accepted. Refused are
    // another device, another channel, an empty channel and a mere beginning of the device name.
    for (const char *stream : {"dev2", "dev1_3", "dev1_", "dev"}) {
        EXPECT_EQ(b.GetTokenWithTimeout(stream, token, std::chrono::milliseconds(100), out).text(),
                  "illegal use of other device token")
            << stream;
    }
}

TEST_F(vodserve_api_tokens, WaitersAreWokenByTheAdding)
{
    urlTokenCache cache;
    cache.Start(pool);
    const std::string token = shortToken();
    // Each waiter has its own result, and the device in it proves that it was filled. The limit of
    // 20 seconds is far above what the test needs, so a missed wake-up shows as a failure and not
    // as a slow success.
    auto look = [&] {
        params::URLRequestParams out;
        svc::Error err = cache.GetTokenWithTimeout("dev1", token, std::chrono::seconds(20), out);
        return err.ok() && out.TimeParams && out.TimeParams->DeviceID == "dev1";
    };
    auto w1 = std::async(std::launch::async, look);
    auto w2 = std::async(std::launch::async, look);
    // Both waiters registered on one queue (the wait is the event here).
    ASSERT_TRUE(qorv::test::wait_for([&] { return cache.WaitingCount() == 2; }, 20000));
    EXPECT_EQ(cache.WaitQueueCount(), 1u) << "both waiters share one queue";
    ASSERT_TRUE(cache.AddToken("dev1", 0, token, byTime("dev1", 0)).ok());
    EXPECT_TRUE(w1.get());
    EXPECT_TRUE(w2.get());
    EXPECT_EQ(cache.WaitQueueCount(), 0u);

    // No adding: the wait ends with its limit and leaves no queue; a record
    // that reaches Redis through another instance does not end it early.
    const std::string late = shortToken();
    urlTokenCache other;
    other.Start(pool);
    params::URLRequestParams out;
    auto w3 = std::async(std::launch::async, [&] {
        return cache.GetTokenWithTimeout("dev1", late, std::chrono::milliseconds(1500), out).text();
    });
    // The other instance must not add the token before the lookup is waiting. Otherwise the first
    // read of Redis would find the record and there would be no wait to test.
    ASSERT_TRUE(qorv::test::wait_for([&] { return cache.WaitQueueCount() == 1; }, 20000));
    ASSERT_TRUE(other.AddToken("dev1", 0, late, byTime("dev1", 0)).ok());
    EXPECT_EQ(w3.get(), "wait token timeout");
    EXPECT_EQ(cache.WaitQueueCount(), 0u);
}

TEST_F(vodserve_api_tokens, OnceOnlyShortTokenIsAcceptedByExactlyOneInstance)
{
    urlTokenCache adder, a, b;
    adder.Start(pool);
    a.Start(pool);
    b.Start(pool);
    // Which player wins depends on timing, so one round proves little and the race is run 20 times
    // with a new token.
    for (int round = 0; round < 20; ++round) {
        const std::string token = shortToken();
        ASSERT_TRUE(adder.AddToken("dev1", 0, token, byFile("dev1", "f.zuq", true)).ok());
        std::atomic<int> accepted{0};
        std::atomic<int> used{0};
        std::vector<std::thread> players;
        // Five players share three instances. Two of them run on each of a and b, so the single
        // use must hold within one instance as well as between them, and the last plays on the
        // instance that added the token.
        for (urlTokenCache *c : {&a, &b, &a, &b, &adder}) {
            // The cache pointer is copied because the loop variable changes with each turn. The
            // rest is taken by reference and outlives the threads, which are joined in the same
            // round.
            players.emplace_back([&, c] {
                params::URLRequestParams out;
                svc::Error err = c->GetTokenWithTimeout("dev1_3", token, std::chrono::seconds(5), out);
                if (err.ok()) ++accepted;
                else if (err.text() == "token already used") ++used;
            });
        }
        for (auto &t : players) t.join();
        EXPECT_EQ(accepted.load(), 1) << "round " << round;
        // One accepted and four used make up all five players, so none ended with a timeout or
        // another error.
        EXPECT_EQ(used.load(), 4) << "round " << round;
    }
}

TEST_F(vodserve_api_tokens, OnceOnlyClaimThatCannotBeMadeRefuses)
{
    urlTokenCache cache;
    cache.Start(pool);
    const std::string token = shortToken();
    ASSERT_TRUE(cache.AddToken("dev1", 0, token, byFile("dev1", "f.zuq", true)).ok());
    params::URLRequestParams out;
    // Redis refuses writes: the single use cannot be claimed, so nobody gets it.
    redis->command({"ACL", "SETUSER", "default", "-set"});
    // A claim that Redis refuses is answered like a lost one, so the player cannot tell the two
    // cases apart.
    EXPECT_EQ(cache.GetTokenWithTimeout("dev1", token, std::chrono::seconds(1), out).text(), "token already used");
    redis->command({"ACL", "SETUSER", "default", "+set"});
    // Nobody played it: the first claim that can be made gets it, once.
    EXPECT_TRUE(cache.GetTokenWithTimeout("dev1", token, std::chrono::seconds(1), out).ok());
    // The claim just before succeeded, and from then on the token is spent as usual.
    EXPECT_EQ(cache.GetTokenWithTimeout("dev1", token, std::chrono::seconds(1), out).text(), "token already used");
}

TEST_F(vodserve_api_tokens, CollectorDropsExpiredEntries)
{
    urlTokenCache cache;
    cache.Start(pool);
    const std::string token = shortToken();
    ASSERT_TRUE(cache.AddToken("dev1", 0, token, byTime("dev1", 0)).ok());
    play_token::ShortPlayTokenInfo info;
    // Called here for the expiry it reads out of the token, which the collector is tested against.
    ASSERT_TRUE(cache.doVerifyToken(token, false, info).ok());
    EXPECT_EQ(cache.CollectOnce(info.URLExpireTimestamp), 0u) << "alive during the second its expiry names";
    EXPECT_EQ(cache.MemoryCount(), 1u);
    // The collector is handed the time, so nothing has to wait for the token to expire. It returns
    // how many entries it dropped: none at the expiry second, one a second later.
    EXPECT_EQ(cache.CollectOnce(info.URLExpireTimestamp + 1), 1u);
    EXPECT_EQ(cache.MemoryCount(), 0u);
}

TEST_F(vodserve_api_tokens, HandshakeCheckOfBothKinds)
{
    url_token_cache::GetURLTokenCache().Start(pool);
    // The second argument limits how long a check waits for a short token that nobody has added.
    // It is kept at 200 milliseconds because a later check runs into it.
    common::PlayTokenChecker check(pool, std::chrono::milliseconds(200));
    common::PlayClaims claims;

    // JWT by time, reusable; JWT once-only, accepted once.
    std::string jwt;
    // Signed with the previous stream key, so the check must try more than the current one.
    ASSERT_TRUE(play_token::JWTPlayTokenCreator().CreateToken(byTime("dev1", 4), kStreamOld, jwt).ok());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(check.Check("anything", jwt, claims).ok());
        EXPECT_TRUE(claims.ByTime());
        EXPECT_EQ(claims.info.ChannelID, "4");
        EXPECT_FALSE(claims.once);
    }
    ASSERT_TRUE(play_token::JWTPlayTokenCreator().CreateToken(byFile("task-1", "splice", true), kStream, jwt).ok());
    // A second checker on the same pool plays another instance. It must see that the first one has
    // used up the token, which it can only learn through Redis.
    common::PlayTokenChecker other(pool);
    ASSERT_TRUE(check.Check("task-1", jwt, claims).ok());
    EXPECT_TRUE(claims.Splice());
    EXPECT_TRUE(claims.once);
    EXPECT_EQ(other.Check("task-1", jwt, claims).text(), "token already used");

    // Short token through the process-wide cache.
    const std::string token = shortToken();
    ASSERT_TRUE(url_token_cache::GetURLTokenCache().AddToken("dev5", 3, token, byFile("dev5", "x.zuq")).ok());
    ASSERT_TRUE(check.Check("dev5_3", token, claims).ok());
    EXPECT_TRUE(claims.shortToken);
    EXPECT_TRUE(claims.ByFile());
    EXPECT_EQ(claims.info.FileName, "x.zuq");
    EXPECT_EQ(check.Check("dev6", token, claims).text(), "illegal use of other device token");
    // This token is correctly signed but was not added anywhere, so the check waits its 200
    // milliseconds and then gives up. The empty token below is refused as invalid.
    EXPECT_EQ(check.Check("dev5", shortToken(), claims).text(), "wait token timeout");
    EXPECT_EQ(check.Check("dev5", "", claims).text(), "invalid token");
}

}  // namespace
