// Digest computations against published answers (RFC 2617 section 3.5,
// RFC 7616 section 3.9.1) and answers computed independently with another
// hash implementation, plus the IPv4 helper.
#include <gtest/gtest.h>

#include "fleetreg/core/digest.h"

namespace {

using namespace fleetreg::digest;

struct Case {
    const char *name;
    const char *algorithm, *user, *realm, *password, *nonce, *cnonce, *qop, *nc, *method, *uri, *body;
    const char *response;
};

TEST(FleetregDigest, KnownAnswers)
{
    const char *n7616 = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    const char *c7616 = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    const Case cases[] = {
        {"rfc2617 md5 auth", "MD5", "Mufasa", "testrealm@host.com", "Circle Of Life",
         "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "auth", "00000001", "GET", "/dir/index.html", "",
         "6629fae49393a05397450978507c4ef1"},
        {"rfc7616 md5 auth", "MD5", "Mufasa", "http-auth@example.org", "Circle of Life", n7616, c7616, "auth",
         "00000001", "GET", "/dir/index.html", "", "8ca523f5e9506fed4657c9700eebdbec"},
        {"rfc7616 sha-256 auth", "SHA-256", "Mufasa", "http-auth@example.org", "Circle of Life", n7616, c7616,
         "auth", "00000001", "GET", "/dir/index.html", "",
         "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
        {"register md5 no qop", "MD5", "34020000001320000001", "3402000000", "12345678", "abcdef0123", "", "", "",
         "REGISTER", "sip:34020000002000000001@3402000000", "", "6d4891c157ca33feb5ed6ab1ebeec7b2"},
        {"register empty algorithm is md5", "", "34020000001320000001", "3402000000", "12345678", "abcdef0123", "",
         "", "", "REGISTER", "sip:34020000002000000001@3402000000", "", "6d4891c157ca33feb5ed6ab1ebeec7b2"},
        {"register sha256 no qop", "sha256", "34020000001320000001", "3402000000", "12345678", "abcdef0123", "", "",
         "", "REGISTER", "sip:34020000002000000001@3402000000", "",
         "1574d909ef62fc0ccb085cb79b78a84cfe9341fe9a9dc1fc0bc004cb66a71cd3"},
        {"md5-sess auth", "MD5-sess", "u", "r", "p", "n", "cn", "auth", "00000001", "REGISTER", "sip:x", "",
         "44c83959ff49ad6ea206b73323b01d81"},
        {"sha-256-sess auth", "SHA-256-sess", "u", "r", "p", "n", "cn", "auth", "00000001", "REGISTER", "sip:x", "",
         "8a49b75023e0784dbb80e4b5d66d8e34a76d52d7c7da905022c469b9f7bf494d"},
        {"md5 auth-int", "MD5", "u", "r", "p", "n", "cn", "auth-int", "00000001", "REGISTER", "sip:x", "body",
         "01379d4bf6bfe798bdbda67fbc0e628e"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ha1 = HA1(c.algorithm, c.user, c.realm, c.password, c.nonce, c.cnonce);
        const std::string ha2 = HA2(c.algorithm, c.qop, c.method, c.uri, c.body);
        EXPECT_EQ(GetResponse(c.algorithm, c.qop, c.nonce, c.nc, c.cnonce, ha1, ha2), c.response);
    }
}

TEST(FleetregDigest, VerifyRegisterAcceptsOnlyTheExactAnswer)
{
    const std::string user = "34020000001320000001", realm = "3402000000", nonce = "abcdef0123",
                      uri = "sip:34020000002000000001@3402000000";
    EXPECT_TRUE(VerifyRegister("MD5", user, realm, "12345678", nonce, uri, "6d4891c157ca33feb5ed6ab1ebeec7b2"));
    // Hex case does not matter (devices write either); a wrong password or a
    // truncated answer fails.
    EXPECT_TRUE(VerifyRegister("MD5", user, realm, "12345678", nonce, uri, "6D4891C157CA33FEB5ED6AB1EBEEC7B2"));
    EXPECT_TRUE(VerifyRegister("MD5", user, realm, "12345678", nonce, uri, "6d4891C157ca33FEB5ed6ab1ebeec7b2"));
    EXPECT_FALSE(VerifyRegister("MD5", user, realm, "12345678", nonce, uri, "6d4891c157ca33feb5ed6ab1ebeec7bG"));
    EXPECT_FALSE(VerifyRegister("MD5", user, realm, "12345679", nonce, uri, "6d4891c157ca33feb5ed6ab1ebeec7b2"));
    EXPECT_FALSE(VerifyRegister("MD5", user, realm, "12345678", nonce, uri, "6d4891c157ca33feb5ed6ab1ebeec7b"));
    EXPECT_FALSE(VerifyRegister("MD5", user, realm, "12345678", nonce, uri, ""));
    // A mixed-case algorithm name hashes the empty text as HA1: the device's
    // correct answer no longer matches.
    EXPECT_FALSE(VerifyRegister("Sha-256", user, realm, "12345678", nonce, uri,
                                "1574d909ef62fc0ccb085cb79b78a84cfe9341fe9a9dc1fc0bc004cb66a71cd3"));
}

// The client nonce and the quality of protection a device's answer carries
// are part of the check: MD5-sess with a cnonce and no qop (RFC 2617
// 3.2.2.2: HA1 = MD5(MD5(user:realm:password):nonce:cnonce)) is taken with
// the right password, and so are answers with qop; each field the answer
// was made with must be the one checked.  Expected values recomputed with
// Python's hashlib.
TEST(FleetregDigest, VerifyRegisterTakesTheClientNonceAndQop)
{
    const std::string u = "Mufasa", r = "testrealm@host.com", pw = "Circle Of Life",
                      n = "dcd98b7102dd2f0e8b11d0f600bfb0c093", c = "0a4f113b",
                      uri = "sip:34020000002000000001@3402000000";
    EXPECT_EQ(HA1("MD5-sess", u, r, pw, n, c), "5edb191b66dce1584c16cb7e7346fcee");
    struct V {
        const char *name, *algorithm, *password, *cnonce, *qop, *nc, *response;
        bool ok;
    } cases[] = {
        {"md5-sess, cnonce, no qop", "MD5-sess", "Circle Of Life", "0a4f113b", "", "",
         "792c0d075c2a1646d68a0f1b0aa2a682", true},
        {"the same in upper-case hex", "MD5-sess", "Circle Of Life", "0a4f113b", "", "",
         "792C0D075C2A1646D68A0F1B0AA2A682", true},
        {"md5-sess, wrong password", "MD5-sess", "Circle of Life", "0a4f113b", "", "",
         "792c0d075c2a1646d68a0f1b0aa2a682", false},
        {"md5-sess, another cnonce", "MD5-sess", "Circle Of Life", "0a4f113c", "", "",
         "792c0d075c2a1646d68a0f1b0aa2a682", false},
        {"md5-sess, auth", "MD5-sess", "Circle Of Life", "0a4f113b", "auth", "00000001",
         "189631c5d55fa8891c467fffca10c5d0", true},
        {"md5-sess, auth, another count", "MD5-sess", "Circle Of Life", "0a4f113b", "auth", "00000002",
         "189631c5d55fa8891c467fffca10c5d0", false},
        {"md5, auth", "MD5", "Circle Of Life", "0a4f113b", "auth", "00000001", "f447a339b131e0bc47f9905dcb4d5401",
         true},
        {"md5, auth-int (empty body)", "MD5", "Circle Of Life", "0a4f113b", "auth-int", "00000001",
         "8b0893e04819bc8a6cdb6b102331e84f", true},
        {"md5, the auth answer checked without qop", "MD5", "Circle Of Life", "0a4f113b", "", "",
         "f447a339b131e0bc47f9905dcb4d5401", false},
        {"md5, unknown qop", "MD5", "Circle Of Life", "0a4f113b", "auth-conf", "00000001",
         "f447a339b131e0bc47f9905dcb4d5401", false},
    };
    for (const V &v : cases)
        EXPECT_EQ(v.ok, VerifyRegister(v.algorithm, u, r, v.password, n, uri, v.response, v.cnonce, v.qop, v.nc))
            << v.name;
}

// An algorithm outside the registry's list has no HA1: a response made
// from the public digest of the empty text (what anyone can compute without
// the password) is refused, whatever hash the name suggests, and so is the
// device's right answer under a name the registry does not know.
TEST(FleetregDigest, UnknownAlgorithmsNeverMatch)
{
    const std::string user = "34020000001320000001", realm = "3402000000", nonce = "abcdef0123",
                      uri = "sip:34020000002000000001@3402000000";
    for (const char *algorithm : {"Sha-256", "X", "md5-sess", "AKAv1-MD5", "MD5 ", "sha-256-sess", "SHA-512"}) {
        SCOPED_TRACE(algorithm);
        EXPECT_FALSE(KnownAlgorithm(algorithm));
        EXPECT_EQ(HA1(algorithm, user, realm, "12345678", nonce, ""), "");
        for (const char *hash : {"MD5", "SHA-256"}) {
            const std::string emptyHa1 = digestAlgorithm(hash, "");
            const std::string forged = GetResponse(hash, "", nonce, "", "", emptyHa1,
                                                   HA2(hash, "", "REGISTER", uri, ""));
            EXPECT_FALSE(VerifyRegister(algorithm, user, realm, "12345678", nonce, uri, forged));
            EXPECT_FALSE(VerifyRegister(algorithm, user, realm, "", nonce, uri, forged));
        }
        const std::string right = GetResponse("MD5", "", nonce, "", "", HA1("MD5", user, realm, "12345678", nonce, ""),
                                              HA2("MD5", "", "REGISTER", uri, ""));
        EXPECT_FALSE(VerifyRegister(algorithm, user, realm, "12345678", nonce, uri, right));
    }
    for (const char *algorithm : {"MD5", "md5", "", "SHA-256", "SHA256", "sha-256", "sha256", "MD5-sess",
                                  "SHA-256-sess"}) {
        SCOPED_TRACE(algorithm);
        EXPECT_TRUE(KnownAlgorithm(algorithm));
        const std::string right = GetResponse(algorithm, "", nonce, "", "",
                                              HA1(algorithm, user, realm, "12345678", nonce, ""),
                                              HA2(algorithm, "", "REGISTER", uri, ""));
        EXPECT_TRUE(VerifyRegister(algorithm, user, realm, "12345678", nonce, uri, right));
    }
}

TEST(FleetregDigest, LengthsAndUnknownQop)
{
    EXPECT_EQ(digestAlgorithm("MD5", "x").size(), 32u);
    EXPECT_EQ(digestAlgorithm("sha256", "x").size(), 64u);
    EXPECT_EQ(digestAlgorithm("SHA-256-sess", "x"), digestAlgorithm("SHA-256", "x"));
    EXPECT_EQ(HA1("Sha-256", "u", "r", "p", "n", ""), "");
    EXPECT_EQ(GetResponse("MD5", "auth-conf", "n", "1", "c", "a", "b"), "");
    EXPECT_EQ(HA2("MD5", "auth-conf", "REGISTER", "sip:x", ""), digestAlgorithm("MD5", ""));
}

TEST(FleetregDigest, Ip2Int)
{
    const std::pair<const char *, int64_t> cases[] = {
        {"192.168.1.10", 3232235786LL}, {"10.0.0", 0},        {"a.b.c.d", 0},      {"1.2.3.4.5", 16909060},
        {"1.2.3.999", 16910055},        {"", 0},              {"0.0.0.0", 0},      {"1..3.4", 16777988},
        {"99999999999999999999.1.1.1", 65793}};
    for (auto &[text, want] : cases) EXPECT_EQ(Ip2Int(text), want) << text;
}

}  // namespace
