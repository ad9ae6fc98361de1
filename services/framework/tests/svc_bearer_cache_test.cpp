// The bearer header of calls to other services: signed once, used again
// while its token has at least half of its lifetime left, signed afresh
// after that, at once under a new signing key or lifetime, and when the
// clock goes back (on an injected wall clock).
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "config/jwt_key_config.h"
#include "utils/bearer_cache.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using svc::utils::BearerCache;

// The claims of a "Bearer <JWT>" header, verified under `key`.
nlohmann::json claimsOf(const std::string &header, const std::string &key)
{
    const std::string prefix = "Bearer ";
    EXPECT_EQ(header.compare(0, prefix.size(), prefix), 0) << header;
    nlohmann::json claims;
    svc::Error err = svc::utils::JwtParseHMAC(header.substr(prefix.size()), key, claims);
    EXPECT_TRUE(err.ok()) << err.text();
    return claims;
}

TEST(BearerCache, SignedOnceAndRenewedBeforeItRunsOut)
{
    for (const int64_t lifetime : {int64_t(60), int64_t(90)}) {
        SCOPED_TRACE(lifetime);
        const time_t reuse = BearerCache::ReuseSeconds(lifetime);
        ASSERT_EQ(reuse, lifetime / 2);
        const time_t t0 = 1'800'000'000;
        time_t now = t0;
        BearerCache cache("federator", [&now] { return now; });
        svc::config::JWTKeyConfig keys;
        keys.SetAll("key-a", "key-a", "key-a");

        struct Step {
            const char *what;
            time_t at;          // seconds after t0
            const char *key;    // the signing key from this step on
            int64_t lifetime;   // the lifetime asked for from this step on
            bool sameAsBefore;  // the header of the step before used again
            time_t signedAt;    // seconds after t0 in the token's qorvIat
        };
        const int64_t other = lifetime + 30;
        const Step steps[] = {
            {"first call signs", 0, "key-a", lifetime, false, 0},
            {"reused at once", 0, "key-a", lifetime, true, 0},
            {"reused with half its lifetime left but one second", reuse - 1, "key-a", lifetime, true, 0},
            {"renewed with half its lifetime left", reuse, "key-a", lifetime, false, reuse},
            {"the renewed one reused", reuse + 5, "key-a", lifetime, true, reuse},
            {"a new signing key signs at once", reuse + 6, "key-b", lifetime, false, reuse + 6},
            {"another lifetime signs at once", reuse + 7, "key-b", other, false, reuse + 7},
            {"the clock went back", 10, "key-b", other, false, 10},
            {"reused after the step back", 11, "key-b", other, true, 10},
        };
        std::string before;
        for (const Step &s : steps) {
            SCOPED_TRACE(s.what);
            now = t0 + s.at;
            keys.SetAll(s.key, s.key, s.key);
            std::string header;
            ASSERT_TRUE(cache.Header(keys, s.lifetime, header).ok());
            EXPECT_EQ(header == before, s.sameAsBefore);
            const nlohmann::json c = claimsOf(header, s.key);
            const time_t signedAt = t0 + s.signedAt;
            EXPECT_EQ(c.value("qorvIat", ""), svc::utils::FormatRFC3339Local(signedAt));
            EXPECT_EQ(c.value("qorvExp", ""), svc::utils::FormatRFC3339Local(signedAt + s.lifetime));
            EXPECT_EQ(c.value("qorvIss", ""), "federator");
            EXPECT_EQ(c.value("expire_time", int64_t(0)), static_cast<int64_t>(signedAt) + 180);
            // Whenever it is sent, the token still has at least half its lifetime.
            EXPECT_GE(signedAt + s.lifetime - now, s.lifetime - BearerCache::ReuseSeconds(s.lifetime));
            before = header;
        }
    }
}

TEST(BearerCache, CarriesItsIssuerAndSignsEveryCallWithoutALifetime)
{
    time_t now = 1'800'000'000;
    BearerCache cache("gbsignal", [&now] { return now; });
    svc::config::JWTKeyConfig keys;
    keys.SetAll("key-a", "key-a", "key-a");
    std::string first, second;
    ASSERT_TRUE(cache.Header(keys, 0, first).ok());
    EXPECT_EQ(claimsOf(first, "key-a").value("qorvIss", ""), "gbsignal");
    // No half lifetime to reuse the token in: each call is signed (the
    // same claims at the same second give the same token).
    now += 1;
    ASSERT_TRUE(cache.Header(keys, 0, second).ok());
    EXPECT_NE(first, second);
}

TEST(BearerCache, NeedsAKey)
{
    time_t now = 1'800'000'000;
    BearerCache cache("federator", [&now] { return now; });
    svc::config::JWTKeyConfig keys;
    keys.SetAll("key-a", "key-a", "key-a");
    std::string header;
    ASSERT_TRUE(cache.Header(keys, 60, header).ok());
    // A key taken away is not signed around with the token made before.
    keys.SetAll("", "", "");
    std::string none = "untouched";
    EXPECT_TRUE(cache.Header(keys, 60, none).failed());
    EXPECT_EQ(none, "untouched");
    // Back with a key: signed under it.
    keys.SetAll("key-c", "key-c", "key-c");
    ASSERT_TRUE(cache.Header(keys, 60, header).ok());
    claimsOf(header, "key-c");
}

}  // namespace
