// What the gateway sends with each registry call: the digest check's body,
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

// The body as a JSON tree of the nine keys, then cnonce, qop and nc when
// present, would write it.
std::string treeText(const federator::fleetregclient::RegisterAuthRequest &r)
{
    // The ordered variant keeps keys in the order they are inserted, where plain nlohmann::json
    // would sort them by name and break the byte-for-byte comparison. These nine are written even
    // when empty, and the port goes out as a bare number.
    nlohmann::ordered_json j{{"sip_server_ip", r.sip_server_ip}, {"sip_server_port", r.sip_server_port},
                             {"algorithm", r.algorithm},         {"user_name", r.user_name},
                             {"realm", r.realm},                 {"uri", r.uri},
                             {"nonce", r.nonce},                 {"response", r.response},
                             {"access_protocol", r.access_protocol}};
    // Each of the three is tested on its own, and a new key is appended at the end, so a record
    // with only nc set ends in "nc":"00000002" with no cnonce or qop before it.
    if (!r.cnonce.empty()) j["cnonce"] = r.cnonce;
    if (!r.qop.empty()) j["qop"] = r.qop;
    if (!r.nc.empty()) j["nc"] = r.nc;
    // dump() without arguments writes no whitespace, leaves non-ASCII unescaped and throws on
    // invalid UTF-8; the refusal test below relies on that throw.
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
    // Fields not set here stay empty strings, so the body must still hold entries such as
    // "algorithm":"".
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
    // The NUL is added as a separate char because the constructor from a literal stops at the
    // first one; the split also keeps the "e" of "end" out of a hex escape.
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
    // Pointers to members let one loop spoil a single field per record, covering the first key,
    // middle ones and two optional ones.
    for (std::string RegisterAuthRequest::*field :
         {&RegisterAuthRequest::sip_server_ip, &RegisterAuthRequest::user_name, &RegisterAuthRequest::nonce,
          &RegisterAuthRequest::cnonce, &RegisterAuthRequest::nc}) {
        RegisterAuthRequest r = good;
        // The byte 0xff never occurs in UTF-8, so the writer fails at index 2, just after "ok".
        r.*field = "ok\xff\xfe";
        cases.push_back(r);
    }
    for (const RegisterAuthRequest &r : cases) {
        std::string want;
        try {
            treeText(r);
            ADD_FAILURE() << "the JSON writer took text that is not UTF-8";
        } catch (const std::exception &e) {
            // The expected error is the writer's own message behind a "json: " prefix.
            want = std::string("json: ") + e.what();
        }
        // A marker value shows that a failed call leaves the output string as it was.
        std::string body = "untouched";
        svc::Error err = federator::fleetregclient::AuthRequestBody(r, body);
        ASSERT_TRUE(err.failed());
        EXPECT_EQ(err.text(), want);
        EXPECT_EQ(body, "untouched");
    }
}

}  // namespace
