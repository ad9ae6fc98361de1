// What the gateway sends with each registry call: the bearer header, signed
// once, used again while its token has at least half of its minute left,
// signed afresh after that, under a new signing key at once, and when the
// clock goes back (on an injected wall clock); and the digest check's body,
// byte for byte the JSON writer's text of the same record.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "config/jwt_key_config.h"
#include "federator/service/fleetregclient/fleetreg_client.h"
#include "federator/utils/utils.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using federator::utils::BearerCache;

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

TEST(FederatorRegistryCalls, BearerSignedOnceAndRenewedBeforeItRunsOut)
{
    const time_t t0 = 1'800'000'000;
    time_t now = t0;
    BearerCache cache([&now] { return now; });
    svc::config::JWTKeyConfig keys;
    keys.SetAll("key-a", "key-a", "key-a");

    struct Step {
        const char *what;
        time_t at;           // seconds after t0
        const char *key;     // the signing key from this step on
        bool sameAsBefore;   // the header of the step before used again
        time_t signedAt;     // seconds after t0 in the token's qorvIat
    };
    const Step steps[] = {
        {"first call signs", 0, "key-a", false, 0},
        {"reused at once", 0, "key-a", true, 0},
        {"reused with half its minute left but one second", BearerCache::kReuseSeconds - 1, "key-a", true, 0},
        {"renewed with half its minute left", BearerCache::kReuseSeconds, "key-a", false, BearerCache::kReuseSeconds},
        {"the renewed one reused", BearerCache::kReuseSeconds + 5, "key-a", true, BearerCache::kReuseSeconds},
        {"a new signing key signs at once", BearerCache::kReuseSeconds + 6, "key-b", false,
         BearerCache::kReuseSeconds + 6},
        {"the clock went back", 10, "key-b", false, 10},
        {"reused after the step back", 11, "key-b", true, 10},
    };
    std::string before;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        now = t0 + s.at;
        keys.SetAll(s.key, s.key, s.key);
        std::string header;
        ASSERT_TRUE(cache.Header(keys, header).ok());
        EXPECT_EQ(header == before, s.sameAsBefore);
        const nlohmann::json c = claimsOf(header, s.key);
        const time_t signedAt = t0 + s.signedAt;
        EXPECT_EQ(c.value("qorvIat", ""), svc::utils::FormatRFC3339Local(signedAt));
        EXPECT_EQ(c.value("qorvExp", ""), svc::utils::FormatRFC3339Local(signedAt + 60));
        EXPECT_EQ(c.value("qorvIss", ""), "federator");
        EXPECT_EQ(c.value("expire_time", int64_t(0)), static_cast<int64_t>(signedAt) + 180);
        // Whenever it is sent, the token still has at least half its minute.
        EXPECT_GE(signedAt + 60 - now, 60 - BearerCache::kReuseSeconds);
        before = header;
    }
}

TEST(FederatorRegistryCalls, BearerNeedsAKey)
{
    time_t now = 1'800'000'000;
    BearerCache cache([&now] { return now; });
    svc::config::JWTKeyConfig keys;
    keys.SetAll("key-a", "key-a", "key-a");
    std::string header;
    ASSERT_TRUE(cache.Header(keys, header).ok());
    // A key taken away is not signed around with the token made before.
    keys.SetAll("", "", "");
    std::string none = "untouched";
    EXPECT_TRUE(cache.Header(keys, none).failed());
    EXPECT_EQ(none, "untouched");
    // Back with a key: signed under it.
    keys.SetAll("key-c", "key-c", "key-c");
    ASSERT_TRUE(cache.Header(keys, header).ok());
    claimsOf(header, "key-c");
}

// The body as a JSON tree of the nine keys, then cnonce, qop and nc when
// present, would write it.
std::string treeText(const federator::fleetregclient::RegisterAuthRequest &r)
{
    nlohmann::ordered_json j{{"sip_server_ip", r.sip_server_ip}, {"sip_server_port", r.sip_server_port},
                             {"algorithm", r.algorithm},         {"user_name", r.user_name},
                             {"realm", r.realm},                 {"uri", r.uri},
                             {"nonce", r.nonce},                 {"response", r.response},
                             {"access_protocol", r.access_protocol}};
    if (!r.cnonce.empty()) j["cnonce"] = r.cnonce;
    if (!r.qop.empty()) j["qop"] = r.qop;
    if (!r.nc.empty()) j["nc"] = r.nc;
    return j.dump();
}

TEST(FederatorRegistryCalls, DigestCheckBodyIsTheJsonWritersText)
{
    using federator::fleetregclient::RegisterAuthRequest;
    RegisterAuthRequest plain;
    plain.sip_server_ip = "203.0.113.7";
    plain.sip_server_port = 5060;
    plain.algorithm = "MD5";
    plain.user_name = "34020000002000000001";
    plain.realm = "34020000002000000001";
    plain.uri = "sip:34020000002000000009@3402000000";
    plain.nonce = "0123456789abcdef";
    plain.response = "9e107d9d372bb6826bd81d3542a419d6";
    plain.access_protocol = "GBCascadePlatform";
    RegisterAuthRequest empty;  // a REGISTER without credentials
    empty.sip_server_ip = plain.sip_server_ip;
    empty.sip_server_port = plain.sip_server_port;
    empty.access_protocol = plain.access_protocol;
    RegisterAuthRequest counted = plain;
    counted.cnonce = "c0ffee";
    counted.qop = "auth";
    counted.nc = "00000001";
    RegisterAuthRequest partly = plain;  // only the count of the three
    partly.nc = "00000002";
    RegisterAuthRequest awkward = plain;  // quotes, backslashes, control bytes, non-ASCII, a negative port
    awkward.user_name = "a\"b\\c/d";
    awkward.realm = std::string("tab\tnl\ncr\r\x01\x1f") + '\0' + "end";
    awkward.uri = "sip:\xe4\xb8\xad\xe6\x96\x87@\xf0\x9f\x93\xb7";
    awkward.response = "<&>\x7f";
    awkward.sip_server_port = -1;
    for (const RegisterAuthRequest &r : {plain, empty, counted, partly, awkward}) {
        std::string body;
        ASSERT_TRUE(federator::fleetregclient::AuthRequestBody(r, body).ok());
        EXPECT_EQ(body, treeText(r));
    }
}

TEST(FederatorRegistryCalls, DigestCheckBodyRefusesTextThatIsNotUtf8AsTheJsonWriterDoes)
{
    using federator::fleetregclient::RegisterAuthRequest;
    RegisterAuthRequest good;
    good.sip_server_ip = "203.0.113.7";
    good.nonce = "n";
    std::vector<RegisterAuthRequest> cases;
    for (std::string RegisterAuthRequest::*field :
         {&RegisterAuthRequest::sip_server_ip, &RegisterAuthRequest::user_name, &RegisterAuthRequest::nonce,
          &RegisterAuthRequest::cnonce, &RegisterAuthRequest::nc}) {
        RegisterAuthRequest r = good;
        r.*field = "ok\xff\xfe";
        cases.push_back(r);
    }
    for (const RegisterAuthRequest &r : cases) {
        std::string want;
        try {
            treeText(r);
            ADD_FAILURE() << "the JSON writer took text that is not UTF-8";
        } catch (const std::exception &e) {
            want = std::string("json: ") + e.what();
        }
        std::string body = "untouched";
        svc::Error err = federator::fleetregclient::AuthRequestBody(r, body);
        ASSERT_TRUE(err.failed());
        EXPECT_EQ(err.text(), want);
        EXPECT_EQ(body, "untouched");
    }
}

}  // namespace
