// The transports' unitdesk client: where commands go, the request head and
// query, the bearer claims and the reading of unitdesk's answers.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "platform/jwt_helper.h"
#include "tests/support/log_capture.h"
#include "transport/unitdesk_client.h"

namespace {

// Walks a unitdesk command through its stages as plain values, with no request sent. It covers the
// choice of a direct target, the JSON body, the bearer claims and their signed token, the request
// that carries body and token, and last the reading of an answer. Most of the checks are tables
// whose rows are a rule and its edges, so a changed rule shows as the row that fails. The JSON
// trees made here are owned by hand: a parsed tree is deleted by the test, while one given to the
// body builder is not.
TEST(UnitdeskClient, TargetFollowsTheCentreRuleOfEachTransport)
{
    // Either text can make a target direct: IDC1 alone does not, but IDC1 with centre LOCAL does.
    // Under PREFIX the row's text must be the beginning of the word, not the reverse, so CEN
    // passes and CENTER-2 does not. Under EQUAL the whole word is needed, so CEN and the empty idc
    // turn to false. Letter case does not count under either rule.
    const struct {
        const char *idc;
        const char *centre;
        UnitdeskCentreRule rule;
        bool direct;
    } cases[] = {
        {"CENTER", "apollo", UnitdeskCentreRule::PREFIX, true},
        {"center", "apollo", UnitdeskCentreRule::PREFIX, true},
        {"CEN", "apollo", UnitdeskCentreRule::PREFIX, true},       // a shorter prefix
        {"", "apollo", UnitdeskCentreRule::PREFIX, true},          // empty is a prefix too
        {"CENTER-2", "apollo", UnitdeskCentreRule::PREFIX, false}, // longer than the word
        {"IDC1", "apollo", UnitdeskCentreRule::PREFIX, false},
        {"IDC1", "LOCAL", UnitdeskCentreRule::PREFIX, true},
        {"IDC1", "", UnitdeskCentreRule::PREFIX, true},
        {"CENTER", "apollo", UnitdeskCentreRule::EQUAL, true},
        {"Center", "apollo", UnitdeskCentreRule::EQUAL, true},
        {"CEN", "apollo", UnitdeskCentreRule::EQUAL, false},
        {"", "apollo", UnitdeskCentreRule::EQUAL, false},
        {"IDC1", "Local", UnitdeskCentreRule::EQUAL, true},
        {"IDC1", "loc", UnitdeskCentreRule::EQUAL, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(unitdesk_direct(c.idc, c.centre, c.rule), c.direct)
            << c.idc << " / " << c.centre << " / " << (c.rule == UnitdeskCentreRule::EQUAL ? "equal" : "prefix");
}

TEST(UnitdeskClient, BodyHeadAndParamObject)
{
    // A fixed id makes the result predictable. This one does not fit 32 bits, so a narrowed id
    // would show in the text compared below.
    std::string body = unitdesk_cmd_body("play_start", "{\"stream_type\":1}", 1700000000123ULL);
    cJSON *j = cJSON_Parse(body.c_str());
    // An assertion that stops the test, because the lines below dereference what they find in the
    // tree.
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(j, "method")->valuestring, "play_start");
    EXPECT_STREQ(cJSON_GetObjectItem(j, "request_id")->valuestring, "1700000000123");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(j, "param"), "stream_type")->valueint, 1);
    // Deleting the root frees the members too; the items looked up above are borrowed from it and
    // must not be deleted themselves.
    cJSON_Delete(j);
    // A param that is no object becomes {} rather than breaking the head.
    for (const char *bad : {"", "[1,2]", "\"x\"", "{broken"}) {
        // The rows fail in two ways: the empty text and {broken do not parse, while [1,2] and "x"
        // are valid JSON of another kind. Both ways must end in an empty object.
        std::string b = unitdesk_cmd_body("realtime_stop", bad, 1);
        cJSON *k = cJSON_Parse(b.c_str());
        ASSERT_NE(k, nullptr) << bad;
        EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(k, "param"))) << bad;
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(k, "param")), 0) << bad;
        cJSON_Delete(k);
    }
    // The object form takes the param over, members in order.
    cJSON *p = cJSON_CreateObject();
    cJSON_AddStringToObject(p, "session_id", "s1");
    cJSON_AddNumberToObject(p, "channel_index", 2);
    // No cJSON_Delete(p) may follow, since p now belongs to the callee and would be freed twice.
    // The whole text is compared here, so member order, the absence of spaces and the id written
    // as a string are all fixed.
    EXPECT_EQ(unitdesk_cmd_body("talk_stop", p, 5),
              "{\"method\":\"talk_stop\",\"request_id\":\"5\",\"param\":{\"session_id\":\"s1\",\"channel_index\":2}}");
    // Without a request id the wall clock in milliseconds is used.
    cJSON *w = cJSON_Parse(unitdesk_cmd_body("m", nullptr).c_str());
    ASSERT_NE(w, nullptr);
    // The lower bound also checks the unit: a clock in seconds would give about 1700000000, a
    // thousand times too small.
    EXPECT_GT(std::stoull(cJSON_GetObjectItem(w, "request_id")->valuestring), 1600000000000ULL);
    cJSON_Delete(w);
}

TEST(UnitdeskClient, ClaimsInTheHostZoneAndSignedUnderTheSecret)
{
    // Must come before the claims are made, as the expected texts carry +08:00. 19:04:05Z plus
    // eight hours is 03:04:05 on the next day, and 120 seconds of lifetime make the expiry
    // 03:06:05.
    qorv::test::use_shanghai_time();
    // 2024-01-01T19:04:05Z
    std::string c = unitdesk_bearer_claims(1704135845, 120, "devgate");
    EXPECT_EQ(c, "{\"qorvExp\":\"2024-01-02T03:06:05+08:00\",\"qorvIat\":\"2024-01-02T03:04:05+08:00\","
                 "\"qorvIss\": \"devgate\"}");
    // A negative lifetime counts as none; a word that would break the text is refused.
    EXPECT_NE(unitdesk_bearer_claims(1704135845, -5, "psgate").find("\"qorvExp\":\"2024-01-02T03:04:05+08:00\""),
              std::string::npos);
    // The quote would end the JSON string early, so the result is an empty text instead of claims
    // that cannot be parsed.
    EXPECT_EQ(unitdesk_bearer_claims(1704135845, 1, "a\"b"), "");

    EXPECT_EQ(unitdesk_sign_bearer(0, c, ""), "") << "no secret, no token";
    std::string token = unitdesk_sign_bearer(0, c, "interface-secret");
    ASSERT_FALSE(token.empty());
    JwtClaims jwt;
    // Decoding with the same secret shows that the claims text went in as the token's payload; the
    // other secret below must fail on the signature alone. The claim is read before jwt is passed
    // to that second decode.
    ASSERT_EQ(jwt_decode_verified(token, "interface-secret", jwt), 0);
    EXPECT_STREQ(jwt_grant_text(jwt, "qorvIss"), "devgate");
    EXPECT_NE(jwt_decode_verified(token, "another-secret", jwt), 0);
}

TEST(UnitdeskClient, RequestEncodesTheDeviceIdInTheQuery)
{
    // The gb flag appends access_protocol after the device id. In the last row CR LF becomes
    // %0D%0A, the colon %3A and the space a plus sign, so the one bare & is the builder's own
    // separator.
    const struct {
        const char *device;
        bool gb;
        const char *query;
    } cases[] = {
        {"34020000001320000001", true, "?device_id=34020000001320000001&access_protocol=gb28181"},
        {"dev0001", false, "?device_id=dev0001"},
        // Outside text cannot add parameters or split the request line.
        {"d&access_protocol=x", false, "?device_id=d%26access_protocol%3Dx"},
        {"d\r\nX: y", true, "?device_id=d%0D%0AX%3A+y&access_protocol=gb28181"},
    };
    for (const auto &c : cases) {
        UnitdeskRequest r;
        r.host = "10.0.0.9";
        r.port = 8080;
        r.device_id = c.device;
        r.gb28181 = c.gb;
        r.bearer_token = "tok";
        r.body = "{}";
        r.api_method = "set_realtime_addr";
        r.extra = "1/2";
        r.log_id = 7;
        // The builder returns a raw pointer that the caller owns; holding it here frees the
        // message at the end of each row, also when an assertion leaves early.
        std::unique_ptr<HttpClientMsg> m(make_unitdesk_request(r));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->m_query, c.query) << c.device;
        EXPECT_EQ(m->m_method, "POST");
        EXPECT_EQ(m->m_path, UNITDESK_SEND_CMD_PATH);
        EXPECT_EQ(m->m_host, "10.0.0.9");
        EXPECT_EQ(m->m_port, 8080);
        EXPECT_EQ(m->m_headers["Authorization"], "Bearer tok");
        EXPECT_EQ(m->m_headers["Content-Type"], "application/json");
        EXPECT_EQ(m->m_body, "{}");
        EXPECT_EQ(m->m_api_method, "set_realtime_addr");
        EXPECT_EQ(m->m_extra, "1/2");
        // The message keeps the device id as it was given, while the query above holds the encoded
        // form.
        EXPECT_EQ(m->m_req_device_id, c.device);
        // The request has no field for the start time set here, so the stamp must come from making
        // the message.
        EXPECT_GT(m->m_start_ms, 1600000000000ULL);
    }
}

TEST(UnitdeskClient, AnswersAcceptedOnlyWhenTheyAre)
{
    // Accepted takes three things together: status 200, a JSON object as the body and an error
    // code of 0. A missing error or a null errorcode counts as 0, but the text "0" and 1e300 read
    // as -1, as does a body that is no object. The 500 row has code 0 and is still refused.
    const struct {
        int status;
        const char *body;
        bool accepted;
        bool object;
        int code;
        const char *ssrc;
        const char *method;
        const char *message;
    } cases[] = {
        {200, "{\"method\":\"set_realtime_addr\",\"error\":{\"errorcode\":0},\"result\":{\"ssrc\":\"123\"}}",
         true, true, 0, "123", "set_realtime_addr", ""},
        {200, "{\"method\":\"m\",\"result\":{\"ssrc\":\"9\"}}", true, true, 0, "9", "m", ""},
        {200, "{\"error\":{\"errorcode\":-32005,\"message\":\"offline\"}}", false, true, -32005, "", "", "offline"},
        {200, "{\"error\":{\"errorcode\":null}}", true, true, 0, "", "", ""},
        {500, "{\"error\":{\"errorcode\":0}}", false, true, 0, "", "", ""},
        {200, "not json", false, false, -1, "", "", ""},
        {200, "[]", false, false, -1, "", "", ""},
        {200, "{\"error\":{\"errorcode\":\"0\"}}", false, true, -1, "", "", ""},
        {200, "{\"error\":{\"errorcode\":1e300}}", false, true, -1, "", "", ""},
        {200, "{\"result\":{\"ssrc\":5}}", true, true, 0, "", "", ""},
        {200, "{\"result\":[\"ssrc\"]}", true, true, 0, "", "", ""},
        {-1, "{\"error\":{\"errorcode\":-1,\"message\":\"request connect failed\"}}", false, true, -1, "", "",
         "request connect failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        UnitdeskAnswer a(c.status, c.body, strlen(c.body));
        EXPECT_EQ(a.accepted(), c.accepted);
        EXPECT_EQ(a.is_object(), c.object);
        EXPECT_EQ(a.errorcode(), c.code);
        // A result of the wrong kind gives an empty text without spoiling acceptance: ssrc 5 is
        // accepted yet reads as "". A caller that needs the value has to check for empty itself.
        EXPECT_EQ(a.result_string("ssrc"), c.ssrc);
        EXPECT_EQ(a.method(), c.method);
        EXPECT_EQ(a.message(), c.message);
        EXPECT_EQ(a.http_status(), c.status);
    }
    UnitdeskAnswer none(200, nullptr, 0);
    EXPECT_FALSE(none.accepted());
    EXPECT_EQ(none.result(), nullptr);
    // The reader stops at the length it is given.
    const char padded[] = "{\"result\":{\"ssrc\":\"1\"}}GARBAGE";
    // Taking off 7 removes exactly the letters of GARBAGE, so the length ends on the closing
    // brace, where no terminator stands.
    UnitdeskAnswer cut(200, padded, strlen(padded) - 7);
    EXPECT_TRUE(cut.accepted());
    EXPECT_EQ(cut.result_string("ssrc"), "1");
}

}  // namespace
