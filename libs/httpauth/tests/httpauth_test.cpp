// Client authentication of RTSP and HTTP: challenges read from real-world shapes, the
// Digest answers checked against the published examples of RFC 7616 and
// RFC 2617 (and, for the forms those do not show, against digests worked
// out by hand with an independent tool), Basic against RFC 7617, and the
// choices a client makes between challenges.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "httpauth/http_auth.h"

namespace {

using httpauth::AuthChallenge;
using httpauth::AuthScheme;
using httpauth::AuthState;
using httpauth::DigestRequest;

// RFC 7616 section 3.9.1: the two challenges of the server, SHA-256 first.
const char kRfc7616Sha256[] =
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
// Differs from the SHA-256 challenge in the algorithm alone. The "-sess" cases are made from these
// two by replacing the algorithm name.
const char kRfc7616Md5[] =
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
// A fixed cnonce, because the response depends on it and a random one could not be compared with a
// published digest.
const char kRfc7616Cnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

// For values that hold exactly one challenge. EXPECT_EQ lets the function go on after a mismatch,
// so an empty result gives a default challenge of scheme Unknown instead of an index into an empty
// vector.
AuthChallenge parse_one(const std::string &value)
{
    std::vector<AuthChallenge> v;
    EXPECT_EQ(httpauth::parse_www_authenticate(value, &v), 1u) << value;
    return v.empty() ? AuthChallenge{} : v[0];
}

// The request fields are views: the literals last for the whole run, but password and cnonce must
// outlive the returned request. The body stays empty, which the auth-int case relies on.
DigestRequest mufasa(const char *password, const char *cnonce, uint32_t nc = 1)
{
    DigestRequest r;
    r.username = "Mufasa";
    r.password = password;
    r.method = "GET";
    r.uri = "/dir/index.html";
    r.cnonce = cnonce;
    r.nc = nc;
    return r;
}

// Each challenge goes through the parser before its digest is taken, so a case fails when either
// half is wrong. The case without algorithm expects the same response as the first MD5 one: the
// default is MD5, and only the chosen qop is hashed, not the offered list.
TEST(RtspAuthDigest, PublishedExamplesAndOtherForms)
{
    struct Case {
        const char *name;
        std::string challenge;
        const char *password;
        // Empty in the cases without qop, which digest_response allows as long as the algorithm is
        // no "-sess" form.
        const char *cnonce;
        // The "-sess" cases use 2, hashed as 00000002, so a count stuck at 1 would show up as a
        // wrong response.
        uint32_t nc;
        const char *response;
        const char *qop;
    } cases[] = {
        // The RFC 7616 examples.
        {"rfc7616 md5", kRfc7616Md5, "Circle of Life", kRfc7616Cnonce, 1, "8ca523f5e9506fed4657c9700eebdbec", "auth"},
        {"rfc7616 sha-256", kRfc7616Sha256, "Circle of Life", kRfc7616Cnonce, 1,
         "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1", "auth"},
        // The RFC 2617 example (its password is written "Circle Of Life").
        {"rfc2617", "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
         "Circle Of Life", "0a4f113b", 1, "6629fae49393a05397450978507c4ef1", "auth"},
        // The same RFC 7616 challenge in the forms the RFCs show no example of.
        {"md5-sess", std::string(kRfc7616Md5).replace(std::string(kRfc7616Md5).find("MD5"), 3, "MD5-sess"),
         "Circle of Life", kRfc7616Cnonce, 2, "6914b51e16f9459d9abc967ad41c4599", "auth"},
        {"sha-256-sess",
         std::string(kRfc7616Sha256).replace(std::string(kRfc7616Sha256).find("SHA-256"), 7, "SHA-256-sess"),
         "Circle of Life", kRfc7616Cnonce, 2, "6bb0010aa4bdf46422a798c509ea32e256f27bd37de5cc3bdf8ed51e1d77d650", "auth"},
        {"md5 without qop (RFC 2069 form)",
         "Digest realm=\"http-auth@example.org\", algorithm=MD5, nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\"",
         "Circle of Life", "", 1, "7b2cc3b30e75b4777ea31027084363fd", ""},
        {"sha-256 without qop",
         "Digest realm=\"http-auth@example.org\", algorithm=SHA-256, "
         "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\"",
         "Circle of Life", "", 1, "a1306b0595a6c7fe96c448631fb5cfbd5107bd1fe1da729d978dd7446b812363", ""},
        {"no algorithm means md5",
         "Digest realm=\"http-auth@example.org\", qop=\"auth\", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\"",
         "Circle of Life", kRfc7616Cnonce, 1, "8ca523f5e9506fed4657c9700eebdbec", "auth"},
        {"auth-int only, empty body",
         "Digest realm=\"http-auth@example.org\", qop=auth-int, algorithm=sha-256, "
         "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\"",
         "Circle of Life", kRfc7616Cnonce, 1, "8bdf6f15638e260831e905028de5450562816d093c9bfc5c13d3a46adcdde940",
         "auth-int"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AuthChallenge ch = parse_one(c.challenge);
        // Stops the test here, because digest_response refuses any scheme but Digest and the
        // checks below would have nothing to compare.
        ASSERT_EQ(ch.scheme, AuthScheme::Digest);
        std::string response, qop;
        ASSERT_TRUE(httpauth::digest_response(ch, mufasa(c.password, c.cnonce, c.nc), &response, &qop));
        EXPECT_EQ(response, c.response);
        EXPECT_EQ(qop, c.qop);
    }
}

// Compares the whole value as one string, which pins the order of the parameters and which of them
// are quoted: algorithm, qop and nc are not.
TEST(RtspAuthDigest, AuthorizationValueOfTheRfc7616Example)
{
    AuthChallenge ch = parse_one(kRfc7616Sha256);
    EXPECT_EQ(ch.realm, "http-auth@example.org");
    // The offered list is kept as sent, while the answer below names just the one qop that was
    // picked.
    EXPECT_EQ(ch.qop, "auth, auth-int");
    EXPECT_EQ(ch.opaque, "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
    EXPECT_EQ(httpauth::authorization_value(ch, mufasa("Circle of Life", kRfc7616Cnonce)),
              "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
              "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", algorithm=SHA-256, "
              "qop=auth, nc=00000001, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
              "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", "
              "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
    // Without algorithm in the challenge none is echoed; without qop no
    // cnonce or nc is sent.
    AuthChallenge plain = parse_one("Digest realm=\"r\", nonce=\"n\"");
    // The empty cnonce is accepted here, since the challenge has neither qop nor a "-sess"
    // algorithm.
    std::string v = httpauth::authorization_value(plain, mufasa("p", ""));
    EXPECT_EQ(v.find("algorithm="), std::string::npos) << v;
    EXPECT_EQ(v.find("cnonce="), std::string::npos) << v;
    EXPECT_EQ(v.find("nc="), std::string::npos) << v;
}

TEST(RtspAuthBasic, Rfc7617ExampleAndRefusals)
{
    AuthChallenge ch = parse_one("Basic realm=\"WallyWorld\"");
    ASSERT_EQ(ch.scheme, AuthScheme::Basic);
    EXPECT_EQ(ch.realm, "WallyWorld");
    // Just the user name and password are set, because a Basic answer is built from nothing else.
    DigestRequest r;
    r.username = "Aladdin";
    r.password = "open sesame";
    // The Base64 of "Aladdin:open sesame": 19 bytes leave one over after six groups of three,
    // hence the two "=" at the end.
    EXPECT_EQ(httpauth::authorization_value(ch, r), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    r.username = "Alad:din";  // a user-id cannot hold the colon that ends it
    EXPECT_EQ(httpauth::authorization_value(ch, r), "");
}

// Runs each set of headers twice, once through parse_www_authenticate and choose_challenge and
// once through AuthState, and expects both to agree.
TEST(RtspAuthChoice, DigestPreferredEveryChallengeRead)
{
    struct Case {
        const char *name;
        std::vector<std::string> headers;
        int chosen;  // index into every challenge read, -1 for none
        AuthScheme scheme;
        const char *algorithm;
    } cases[] = {
        {"basic first, digest second header", {"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\""}, 1,
         AuthScheme::Digest, ""},
        {"both in one header value", {"Basic realm=\"r\", Digest realm=\"r\", nonce=\"n\", algorithm=MD5"}, 1,
         AuthScheme::Digest, "MD5"},
        {"rfc7616: the first digest the client computes", {kRfc7616Sha256, kRfc7616Md5}, 0, AuthScheme::Digest,
         "SHA-256"},
        {"unknown algorithm passed over",
         {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5"}, 1,
         AuthScheme::Digest, "MD5"},
        {"digest we cannot answer, basic offered",
         {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", "Basic realm=\"r\""}, 1, AuthScheme::Basic, ""},
        {"digest without nonce, basic offered", {"Digest realm=\"r\"", "Basic realm=\"r\""}, 1, AuthScheme::Basic, ""},
        {"qop offering nothing known", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-conf\""}, -1,
         AuthScheme::Unknown, ""},
        {"only unknown schemes", {"Negotiate abc==", "NTLM"}, -1, AuthScheme::Unknown, ""},
        {"basic alone", {"Basic realm=\"r\""}, 0, AuthScheme::Basic, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AuthChallenge> all;
        // Each call appends to the same vector, so the index runs on across headers: with Basic in
        // the first header and Digest in the second, the Digest challenge is 1, just as when both
        // stand in one header.
        for (const std::string &h : c.headers) httpauth::parse_www_authenticate(h, &all);
        int i = httpauth::choose_challenge(all);
        // Has to stop the test on a mismatch, because the index is used right below.
        ASSERT_EQ(i, c.chosen);
        // In the rows that expect -1 the scheme and algorithm columns are not looked at.
        if (i >= 0) {
            EXPECT_EQ(all[(size_t)i].scheme, c.scheme);
            EXPECT_EQ(all[(size_t)i].algorithm, c.algorithm);
        }
        // The session state takes the same choice.
        AuthState state;
        // Views into the strings of the case, which live longer than the call that reads them.
        std::vector<std::string_view> views(c.headers.begin(), c.headers.end());
        EXPECT_EQ(state.on_challenges(views), c.chosen >= 0);
        // A refused set of challenges must leave a new state inactive, so that no later request
        // carries an Authorization value.
        EXPECT_EQ(state.active(), c.chosen >= 0);
        if (c.chosen >= 0) {
            EXPECT_EQ(state.challenge().scheme, c.scheme);
        }
    }
}

TEST(RtspAuthParse, ShapesOfChallenges)
{
    std::vector<AuthChallenge> v;
    // Names without case, blanks around "=", bare values, quoted pairs.
    ASSERT_EQ(httpauth::parse_www_authenticate(
                  "  digest  REALM = \"a\\\"b\" ,NONCE=xyz,stale=TRUE, Opaque=\"\", domain=\"/ /x\"", &v),
              1u);
    EXPECT_EQ(v[0].scheme, AuthScheme::Digest);
    // The backslash is gone and the escaped quote is part of the realm.
    EXPECT_EQ(v[0].realm, "a\"b");
    EXPECT_EQ(v[0].nonce, "xyz");
    EXPECT_EQ(v[0].stale, 1);
    // Blanks inside quotes belong to the value; in a bare value the first blank would end it.
    EXPECT_EQ(v[0].domain, "/ /x");
    struct Stale {
        const char *text;
        int stale;
    } stales[] = {{"Digest stale=false", 0}, {"Digest stale=maybe", -1}, {"Digest nonce=n", 0}};
    // An absent stale reads as 0, the same as "false"; an unknown word gives -1 and does not break
    // the challenge.
    for (const Stale &s : stales) EXPECT_EQ(parse_one(s.text).stale, s.stale) << s.text;

    // A value that breaks off keeps the challenges before the break.
    v.clear();
    // The Digest challenge lacks its closing quote and is dropped whole, so the count is 1 and not
    // 2.
    EXPECT_EQ(httpauth::parse_www_authenticate("Basic realm=\"r\", Digest realm=\"unterminated", &v), 1u);
    EXPECT_EQ(v[0].scheme, AuthScheme::Basic);
    // Hostile sizes are not read at all, and the count of challenges is bounded.
    v.clear();
    // 14 characters before the filler, 8192 of filler and the closing quote make 8207, over the
    // limit of 8192.
    EXPECT_EQ(httpauth::parse_www_authenticate("Digest realm=\"" + std::string(httpauth::kMaxChallengeText, 'x') + "\"", &v),
              0u);
    // 100 repeats of 15 characters are 1500, well below the size limit, so it is the bound on the
    // number of challenges that ends the reading at 16.
    std::string many;
    for (int i = 0; i < 100; ++i) many += "Basic realm=r, ";
    EXPECT_EQ(httpauth::parse_www_authenticate(many, &v), httpauth::kMaxChallengesPerValue);
    // Nothing to read.
    for (const char *t : {"", "   ", ",,,", "=x", "\"quoted\""}) {
        v.clear();
        // "=x" and the quoted word give an empty scheme token, which ends the reading before
        // anything is added.
        EXPECT_EQ(httpauth::parse_www_authenticate(t, &v), 0u) << t;
    }
}

// Follows one session through its life: nothing before a challenge, two requests under one nonce,
// then a new nonce.
TEST(RtspAuthState, EachRequestItsOwnUriAndCount)
{
    AuthState state;
    EXPECT_EQ(state.authorization("u", "p", "OPTIONS", "rtsp://h/s"), "");  // nothing is sent unasked
    ASSERT_TRUE(state.on_challenges({"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\""}));
    // The order of these two calls matters, since each one counts nc up: SETUP gets 1 and PLAY
    // gets 2.
    std::string setup = state.authorization("u", "p", "SETUP", "rtsp://h/s/trackID=1");
    std::string play = state.authorization("u", "p", "PLAY", "rtsp://h/s/");
    EXPECT_NE(setup.find("uri=\"rtsp://h/s/trackID=1\""), std::string::npos) << setup;
    EXPECT_NE(play.find("uri=\"rtsp://h/s/\""), std::string::npos) << play;
    EXPECT_NE(setup.find("nc=00000001"), std::string::npos) << setup;
    EXPECT_NE(play.find("nc=00000002"), std::string::npos) << play;

    auto cnonce_of = [](const std::string &v) {
        size_t at = v.find("cnonce=\"");
        // The 8 is the length of cnonce=" including the quote, so the result is the text between
        // the quotes.
        return at == std::string::npos ? std::string() : v.substr(at + 8, v.find('"', at + 8) - at - 8);
    };
    std::string c1 = cnonce_of(setup);
    // 16 random bytes at two digits each.
    EXPECT_EQ(c1.size(), 32u);
    EXPECT_EQ(c1.find_first_not_of("0123456789abcdef"), std::string::npos) << c1;
    EXPECT_EQ(cnonce_of(play), c1);  // the same cnonce under one nonce

    // Each request's response is its own digest, recomputable from its parts.
    DigestRequest r;
    r.username = "u";
    r.password = "p";
    r.method = "SETUP";
    r.uri = "rtsp://h/s/trackID=1";
    r.cnonce = c1;
    r.nc = 1;
    // Built from the state's challenge and the cnonce read back from the header. It matches only
    // with nc 1, the count SETUP was sent with.
    EXPECT_EQ(httpauth::authorization_value(state.challenge(), r), setup);

    // A fresh nonce (the old one went stale) starts over at nc 1 with a new cnonce.
    ASSERT_TRUE(state.on_challenges({"Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", stale=true"}));
    std::string again = state.authorization("u", "p", "PLAY", "rtsp://h/s/");
    EXPECT_NE(again.find("nc=00000001"), std::string::npos) << again;
    EXPECT_NE(cnonce_of(again), c1);

    // cnonces from the random source do not repeat.
    std::set<std::string> seen;
    // The set drops duplicates, so a repeated cnonce would leave it with fewer than 64 entries.
    for (int i = 0; i < 64; ++i) seen.insert(httpauth::make_cnonce());
    EXPECT_EQ(seen.size(), 64u);
}

// Each row puts a line break into one field only, so every field is shown to be refused by itself.
// The password row is refused for Digest as well, where the password would only have been hashed.
TEST(RtspAuthState, NoHeaderInjection)
{
    AuthChallenge digest = parse_one("Digest realm=\"r\", nonce=\"n\"");
    AuthChallenge basic = parse_one("Basic realm=\"r\"");
    struct Case {
        const char *user;
        const char *password;
        const char *uri;
    } cases[] = {
        {"u\r\nX-Evil: 1", "p", "rtsp://h/"},
        {"u", "p\n", "rtsp://h/"},
        {"u", "p", "rtsp://h/\r\nX: y"},
    };
    for (const Case &c : cases) {
        DigestRequest r;
        r.username = c.user;
        r.password = c.password;
        r.method = "DESCRIBE";
        r.uri = c.uri;
        EXPECT_EQ(httpauth::authorization_value(digest, r), "") << c.user << c.uri;
        EXPECT_EQ(httpauth::authorization_value(basic, r), "") << c.user << c.uri;
    }
    // A server text with a line break is not echoed into our header.
    AuthChallenge evil = digest;
    // Set on a copy, so that digest stays usable for the last check. The opaque value is not part
    // of the hash, so the refusal comes from the check on the server's texts.
    evil.opaque = "x\r\nY: z";
    DigestRequest r;
    r.username = "u";
    r.password = "p";
    r.method = "DESCRIBE";
    r.uri = "rtsp://h/";
    EXPECT_EQ(httpauth::authorization_value(evil, r), "");
    // Quotes in a user name are escaped, not ending the quoted string.
    r.username = "a\"b";
    // Unlike a line break, a quote does not lead to a refusal: the value is built, with a
    // backslash before the quote.
    EXPECT_NE(httpauth::authorization_value(digest, r).find("username=\"a\\\"b\""), std::string::npos);
}

}  // namespace
