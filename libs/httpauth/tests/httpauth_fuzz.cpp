// Randomized WWW-Authenticate values for the challenge parser, the choice
// between challenges and the Authorization value built from them.
//
// The value is handed over in an exactly sized buffer so that a read past
// its end is caught; every challenge read must be answerable or refused
// without a crash, and no answer may carry a line break.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpauth/http_auth.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    if (size) memcpy(copy.get(), data, size);
    std::string_view value(copy.get(), size);

    std::vector<httpauth::AuthChallenge> all;
    size_t n = httpauth::parse_www_authenticate(value, &all);
    check(n == all.size());
    check(n <= httpauth::kMaxChallengesPerValue);
    int chosen = httpauth::choose_challenge(all);
    check(chosen >= -1 && chosen < (int)all.size());

    httpauth::DigestRequest r;
    r.username = "user";
    r.password = "secret";
    r.method = "DESCRIBE";
    r.uri = "rtsp://127.0.0.1/live";
    r.cnonce = "0a4f113b";
    for (const httpauth::AuthChallenge &c : all) {
        std::string v = httpauth::authorization_value(c, r);
        check(v.find('\r') == std::string::npos && v.find('\n') == std::string::npos);
        if (!v.empty()) check(c.scheme != httpauth::AuthScheme::Unknown);
    }
    // The same value split in two headers.
    httpauth::AuthState state;
    std::vector<std::string_view> headers{value.substr(0, size / 2), value.substr(size / 2)};
    if (state.on_challenges(headers)) {
        check(state.active());
        std::string v = state.authorization("user", "secret", "PLAY", "rtsp://127.0.0.1/live/");
        check(v.find('\n') == std::string::npos);
    }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        ("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
         "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""),
        "Digest realm=\"IP Camera(12345)\", nonce=\"abcdef0123456789\", stale=\"FALSE\"",
        "Basic realm=\"r\", Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess, qop=auth",
        "Negotiate abc==, Basic realm=\"a\\\"b\"",
        "Digest realm=r,nonce=n,qop=auth-int,algorithm=sha-256-sess,domain=\"/a /b\"",
    };
    for (const char *s : seeds) out->emplace_back(s, s + strlen(s));
    return out->size();
}
