// Each request thread remembers the bearer tokens it verified: a remembered
// token still expires on time, is never taken under another key, a changed
// token is checked in full, failures are not remembered and the table keeps
// its size.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/response.h"
#include "config/jwt_key_config.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

using namespace svc;
using namespace svc::api;

namespace {

// The time the token check sees in these tests. It needs no lock, because on_fresh_thread waits
// for its thread to end and so the two never use it at once.
utils::TimePoint g_now;
// Reads g_now at each call, so a case moves time by plain assignment.
utils::TimePoint fixed_now() { return g_now; }

utils::TimePoint at(const std::string &rfc3339)
{
    utils::TimePoint t;
    EXPECT_TRUE(utils::ParseRFC3339(rfc3339, t)) << rfc3339;
    return t;
}

std::string token(const std::string &key, const nlohmann::json &claims)
{
    std::string t;
    EXPECT_TRUE(utils::JwtCreateToken(key, claims, t).ok());
    return t;
}

httplib::Request with_bearer(const std::string &t)
{
    httplib::Request r;
    r.set_header("Authorization", "Bearer " + t);
    r.body = "{}";
    return r;
}

// The table belongs to the calling thread: each case starts on a new thread
// with an empty one.
void on_fresh_thread(const std::function<void()> &body)
{
    // Joined at once, so the body runs alone and may capture locals by reference. A failed ASSERT
    // inside it leaves only the lambda; the test function itself goes on.
    std::thread t(body);
    t.join();
}

// Stops the token clock one minute before the start of 2030, the expiry that the accepted tokens
// carry. The clock hook is not tied to one test, so it is taken off again afterwards; otherwise
// later tests would judge tokens by g_now.
class TokenCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = at("2029-12-31T23:59:00Z");
        SetTokenClockForTest(fixed_now);
    }
    void TearDown() override { SetTokenClockForTest(nullptr); }
};

// The first pass checks the token in full and stores it; the later ones must hold the stored
// expiry against the moving clock. 2030-01-01T08:00:00+08:00 is midnight UTC, so 00:00:00Z still
// passes and one millisecond later is refused.
TEST_F(TokenCacheTest, ARememberedTokenStillExpiresOnTime)
{
    on_fresh_thread([] {
        const std::string key = "cache-key";
        httplib::Request r = with_bearer(token(key, {{"qorvExp", "2030-01-01T08:00:00+08:00"}}));
        struct Case {
            const char *now;
            const char *want;
        } cases[] = {
            {"2029-12-31T23:59:59Z", ""},
            {"2030-01-01T00:00:00Z", ""},  // the expiry itself still passes
            {"2030-01-01T00:00:00.001Z", "invalid token: expired"},
            {"2030-06-01T00:00:00Z", "invalid token: expired"},
            {"2029-12-31T23:00:00Z", ""},  // a clock set back: as the full check would answer
        };
        for (const auto &c : cases) {
            g_now = at(c.now);
            EXPECT_EQ(doVerifyAuthrization(r, key).text(), c.want) << c.now;
            // The count stays 1 through the expired answers too: the entry is kept, and the token
            // passes again once the clock is set back.
            EXPECT_EQ(VerifiedTokensForTest(), 1u) << c.now;
        }
    });
}

// Only a token that passes every check is stored. The first here expired at 23:58:59, one second
// before the stopped clock; the others lack a usable qorvExp or carry another key's signature.
TEST_F(TokenCacheTest, ATokenFirstSeenExpiredOrMalformedIsNotRemembered)
{
    on_fresh_thread([] {
        const std::string key = "cache-key";
        struct Case {
            std::string token;
            const char *want;
        } cases[] = {
            {token(key, {{"qorvExp", "2029-12-31T23:58:59Z"}}), "invalid token: expired"},
            {token(key, {{"qorvIat", "2029-12-31T23:58:59Z"}}), "invalid token: no qorvExp"},
            {token(key, {{"qorvExp", 1893456000}}), "invalid token: invalid qorvExp type"},
            {token(key, {{"qorvExp", "tomorrow"}}), "invalid token: invalid qorvExp"},
            {token("another-key", {{"qorvExp", "2030-01-01T00:00:00Z"}}), "invalid token"},
        };
        // The second round would show up a token wrongly remembered in the first: each must get
        // the same text again.
        for (int round = 0; round < 2; ++round) {
            for (const auto &c : cases) EXPECT_EQ(doVerifyAuthrization(with_bearer(c.token), key).text(), c.want);
        }
        EXPECT_EQ(VerifiedTokensForTest(), 0u);
    });
}

TEST_F(TokenCacheTest, AKeyChangeRefusesATokenCheckedWithTheOldKey)
{
    on_fresh_thread([] {
        std::string t = token("key-one", {{"qorvExp", "2030-01-01T00:00:00Z"}});
        httplib::Request r = with_bearer(t);
        ASSERT_TRUE(doVerifyAuthrization(r, "key-one").ok());
        EXPECT_EQ(doVerifyAuthrization(r, "key-two").text(), "invalid token");
        // A key that merely begins with the right one must not match either, so the whole key has
        // to count in the lookup.
        EXPECT_EQ(doVerifyAuthrization(r, "key-one-").text(), "invalid token");
        EXPECT_EQ(doVerifyAuthrization(r, "").text(), "invalid token");
        // The refusals neither added an entry nor removed the one stored under key-one.
        EXPECT_EQ(VerifiedTokensForTest(), 1u);

        // Through the key record: accepted under the old key after one
        // rotation, refused once the key it was signed with is gone.
        config::JWTKeyConfig keys;
        // key-one is now the old key: the try with key-two fails and the one with key-one
        // succeeds.
        keys.SetAll("key-two", "key-two", "key-one");
        httplib::Response res;
        std::string body;
        EXPECT_TRUE(getBodyFromRequest(res, r, true, body, &keys).ok());
        EXPECT_EQ(body, "{}");
        keys.SetAll("key-three", "key-three", "key-two");
        httplib::Response refused;
        EXPECT_EQ(getBodyFromRequest(refused, r, true, body, &keys).text(), "invalid token");
        // body still held {} from the accepted call, so this shows that a refusal clears it.
        EXPECT_EQ(body, "");
        EXPECT_EQ(refused.body, "{\"code\":21016,\"msg\":\"token overdue\",\"data\":null}\n");
    });
}

// The good token is stored first on purpose: a lookup that compared only part of the text would
// accept some of the variants.
TEST_F(TokenCacheTest, ATamperedTokenIsRefusedAfterTheGoodOneWasRemembered)
{
    on_fresh_thread([] {
        const std::string key = "cache-key";
        std::string good = token(key, {{"qorvExp", "2030-01-01T00:00:00Z"}, {"qorvIss", "urlsmith"}});
        ASSERT_TRUE(doVerifyAuthrization(with_bearer(good), key).ok());
        size_t dot1 = good.find('.');
        size_t dot2 = good.find('.', dot1 + 1);
        // Puts B where there was an A and A anywhere else, so the result always differs from the
        // input.
        auto flip = [](std::string t, size_t pos) {
            t[pos] = t[pos] == 'A' ? 'B' : 'A';
            return t;
        };
        // The signature flip leaves the last character alone. A 32-byte signature takes 43
        // base64url characters, and the last of them carries only 4 bits that count, so a change
        // there might decode to the same bytes.
        std::string tampered[] = {
            flip(good, good.size() - 2),  // signature
            flip(good, dot1 + 3),         // claims
            flip(good, 2),                // header
            good.substr(0, dot2 + 1),     // signature cut off
            good + "A",
        };
        for (const auto &t : tampered) {
            EXPECT_FALSE(doVerifyAuthrization(with_bearer(t), key).ok()) << t;
        }
        // The failed tries must not have pushed out or altered the good entry.
        EXPECT_TRUE(doVerifyAuthrization(with_bearer(good), key).ok());
        EXPECT_EQ(VerifiedTokensForTest(), 1u);
    });
}

TEST_F(TokenCacheTest, TheTableKeepsItsSize)
{
    on_fresh_thread([] {
        const std::string key = "cache-key";
        std::vector<std::string> tokens;
        // The claim n makes the 1000 tokens differ, so none can be answered from another's entry.
        for (int i = 0; i < 1000; ++i) tokens.push_back(token(key, {{"qorvExp", "2030-01-01T00:00:00Z"}, {"n", i}}));
        for (int round = 0; round < 2; ++round) {
            for (const auto &t : tokens) EXPECT_TRUE(doVerifyAuthrization(with_bearer(t), key).ok());
            // However many tokens come, each still verifies and the table stays within its slots.
            // The lower bound catches a table that keeps emptying itself or leaves most slots
            // unused.
            EXPECT_LE(VerifiedTokensForTest(), kVerifiedTokenSlots);
            EXPECT_GT(VerifiedTokensForTest(), kVerifiedTokenSlots / 2);
        }
    });
    on_fresh_thread([] {
        const std::string key = "cache-key";
        // The padding alone is kVerifiedTokenMaxBytes long, so the token is over that size. It is
        // accepted but not stored, and its expiry must hold all the same.
        std::string big =
            token(key, {{"qorvExp", "2030-01-01T00:00:00Z"}, {"pad", std::string(kVerifiedTokenMaxBytes, 'p')}});
        EXPECT_TRUE(doVerifyAuthrization(with_bearer(big), key).ok());
        EXPECT_EQ(VerifiedTokensForTest(), 0u);
        g_now = at("2030-01-01T00:00:01Z");
        EXPECT_EQ(doVerifyAuthrization(with_bearer(big), key).text(), "invalid token: expired");
    });
}

}  // namespace
