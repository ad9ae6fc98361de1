// Token checks under many keys at once: each thread keeps the HMAC set-up of
// the keys it met, and a key it no longer keeps, a key met again or a key
// that differs in one byte must give the same verdicts as a fresh HMAC.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "utils/encoding.h"
#include "utils/jwt.h"

using namespace svc::utils;

namespace {

// A token signed the long way (one-shot HMAC), for any of the three sizes.
std::string handMade(const std::string &alg, const EVP_MD *md, const std::string &key, const std::string &payload)
{
    std::string signing = Base64URLEncode("{\"alg\":\"" + alg + "\",\"typ\":\"JWT\"}") + "." + Base64URLEncode(payload);
    unsigned char sig[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(signing.data()),
         signing.size(), sig, &len);
    return signing + "." + Base64URLEncode(std::string(reinterpret_cast<char *>(sig), len));
}

TEST(JwtKeys, ManyKeysOnManyThreadsGiveFreshVerdicts)
{
    // More keys than a thread keeps, one of them empty-looking and a long
    // one (hashed by HMAC first), two differing in their last byte only.
    std::vector<std::string> keys = {"k0", "k1", "key-2", std::string(200, 'L'), "k4", "k5", "k6x", "k6y", "k8", "k9"};
    struct Made {
        std::string token;
        size_t key;
    };
    std::vector<Made> tokens;
    const struct {
        const char *alg;
        const EVP_MD *md;
    } algs[] = {{"HS256", EVP_sha256()}, {"HS384", EVP_sha384()}, {"HS512", EVP_sha512()}};
    for (size_t k = 0; k < keys.size(); ++k) {
        std::string t;
        ASSERT_TRUE(JwtCreateToken(keys[k], {{"n", k}}, t).ok());
        EXPECT_EQ(t, handMade("HS256", EVP_sha256(), keys[k], "{\"n\":" + std::to_string(k) + "}"));
        tokens.push_back({t, k});
        for (const auto &a : algs) tokens.push_back({handMade(a.alg, a.md, keys[k], "{\"n\":" + std::to_string(k) + "}"), k});
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (size_t i = 0; i < tokens.size(); ++i) {
                    const Made &m = tokens[(i * 7 + t) % tokens.size()];
                    for (size_t k = 0; k < keys.size(); ++k) {
                        nlohmann::json claims;
                        const bool ok = JwtParseHMAC(m.token, keys[k], claims).ok();
                        if (ok != (k == m.key) || (ok && claims.value("n", -1) != static_cast<int>(m.key))) ++wrong;
                    }
                }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
