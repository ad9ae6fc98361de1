// The key-agent RPC records: what the agent reads from a request line and
// the exact bytes of its replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldagent/service/rpc/rpc_messages.h"

namespace {

using namespace keld::rpc;

TEST(KeldRpcMessages, RequestHeader)
{
    struct Case {
        std::string line;
        bool ok;
        std::string method;
        std::string id;
    };
    // Member names match in any case, but the exact name wins over a folded one even when the
    // folded one comes later. Absent and null members both read as empty strings and still count
    // as success. A member of another type, a top level that is not an object, or text after the
    // object makes the whole line unreadable.
    const std::vector<Case> cases = {
        {R"({"method":"/v1/keld_agent/get_master_key_list","id":"1718000000123456789"})", true,
         "/v1/keld_agent/get_master_key_list", "1718000000123456789"},
        {"{\"method\":\"m\",\"id\":\"7\"}\r", true, "m", "7"},  // CR before the newline is white space
        {R"({"METHOD":"m","Id":"8","extra":[1,{"x":null}]})", true, "m", "8"},
        {R"({"method":"exact","Method":"folded","id":"1"})", true, "exact", "1"},
        {R"({"id":"9"})", true, "", "9"},
        {R"({"method":null,"id":null})", true, "", ""},
        {R"({"method":"m","id":1718000000})", false, "", ""},  // a number for id: unreadable
        {R"({"method":5,"id":"1"})", false, "", ""},
        {R"(["method","id"])", false, "", ""},
        {"null", false, "", ""},
        {"not json", false, "", ""},
        {R"({"method":"m","id":"1"} trailing)", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case &c : cases) {
        rpcRequestHeader h;
        svc::Error err = DecodeRequestHeader(c.line, h);
        EXPECT_EQ(err.ok(), c.ok) << c.line << ": " << err.text();
        // After a failed decode the test makes no claim about what the header holds.
        if (c.ok) {
            EXPECT_EQ(h.Method, c.method) << c.line;
            EXPECT_EQ(h.Id, c.id) << c.line;
        }
    }
}

// Each method has its own decoder, which takes the whole line again and fills the header members
// along with the params; that is why Id is checked here as well.
TEST(KeldRpcMessages, FieldRequests)
{
    decprytConfigurationFieldsReq req;
    ASSERT_TRUE(DecodeDecprytConfigurationFieldsReq(
                    R"({"method":"/v1/keld_agent/decpryt_configuration_fields","id":"5","params":{"fields":[)"
                    R"({"key":"mysql.password","value":"AAA.BBB.CCC"},{"key":"jwt.secret"},{"VALUE":"v"}]}})",
                    req)
                    .ok());
    EXPECT_EQ(req.Id, "5");
    ASSERT_TRUE(req.Params.has_value());
    ASSERT_EQ(req.Params->Fields.size(), 3u);
    // Missing members of a field become empty strings, and "VALUE" below matches in spite of its
    // case, as in the header.
    EXPECT_EQ(req.Params->Fields[0], (ConfigurationField{"mysql.password", "AAA.BBB.CCC"}));
    EXPECT_EQ(req.Params->Fields[1], (ConfigurationField{"jwt.secret", ""}));
    EXPECT_EQ(req.Params->Fields[2], (ConfigurationField{"", "v"}));

    // Absent and null params stay unset; an empty list is an empty list.
    ASSERT_TRUE(DecodeDecprytConfigurationFieldsReq(R"({"method":"m","id":"1"})", req).ok());
    // req still held the three fields of the request above, so this also shows that the decoder
    // drops what an earlier call left behind.
    EXPECT_FALSE(req.Params.has_value());
    ASSERT_TRUE(DecodeDecprytConfigurationFieldsReq(R"({"method":"m","id":"1","params":null})", req).ok());
    EXPECT_FALSE(req.Params.has_value());
    ASSERT_TRUE(DecodeDecprytConfigurationFieldsReq(R"({"method":"m","id":"1","params":{"fields":[]}})", req).ok());
    ASSERT_TRUE(req.Params.has_value());
    EXPECT_TRUE(req.Params->Fields.empty());

    // One bad part fails the whole request: a null entry, a number as key, an object in place of
    // the list, or a string in place of the params. Nothing is skipped or converted.
    for (const char *bad : {R"({"method":"m","id":"1","params":{"fields":[null]}})",
                            R"({"method":"m","id":"1","params":{"fields":[{"key":1}]}})",
                            R"({"method":"m","id":"1","params":{"fields":{"key":"a"}}})",
                            R"({"method":"m","id":"1","params":"x"})"}) {
        EXPECT_TRUE(DecodeDecprytConfigurationFieldsReq(bad, req).failed()) << bad;
    }

    encryptReq enc;
    ASSERT_TRUE(DecodeEncryptReq(R"({"method":"/v1/keld_agent/encrypt","id":"2","namespace":"paas",)"
                                 R"("params":{"fields":[{"key":"k","value":"plain"}],"namespace":"inner"}})",
                                 enc)
                    .ok());
    EXPECT_EQ(enc.Namespace, "paas");  // the member beside params, not inside it
    ASSERT_TRUE(enc.Params.has_value());
    EXPECT_EQ(enc.Params->Fields[0].Value, "plain");

    decprytReq dec;
    ASSERT_TRUE(DecodeDecprytReq(R"({"method":"/v1/keld_agent/decrypt","id":"3","params":{"fields":[{"key":"k"}]}})",
                                 dec)
                    .ok());
    // A missing namespace is not a decoding error; it reads as empty.
    EXPECT_EQ(dec.Namespace, "");
    ASSERT_EQ(dec.Params->Fields.size(), 1u);

    getMasterKeyListReq list;
    // This request has its namespace inside params, where encryptReq has it beside them. An empty
    // params object counts as set, with an empty namespace.
    ASSERT_TRUE(DecodeGetMasterKeyListReq(R"({"method":"m","id":"4","params":{}})", list).ok());
    ASSERT_TRUE(list.Params.has_value());
    EXPECT_EQ(list.Params->Namespace, "");
    ASSERT_TRUE(DecodeGetMasterKeyListReq(R"({"method":"m","id":"4","params":{"namespace":"config"}})", list).ok());
    EXPECT_EQ(list.Params->Namespace, "config");
    EXPECT_TRUE(DecodeGetMasterKeyListReq(R"({"method":"m","id":"4","params":{"namespace":3}})", list).failed());
}

TEST(KeldRpcMessages, Replies)
{
    std::string out;
    // ErrorResponse() takes just the method and the id, so the reply carries the general code 1001
    // and no cause.
    ASSERT_TRUE(EncodeResponse(ErrorResponse("/v1/keld_agent/encrypt", "12"), out).ok());
    EXPECT_EQ(out, R"({"method":"/v1/keld_agent/encrypt","id":"12","error":{"code":1001,"message":"request failed"}})");

    ASSERT_TRUE(EncodeResponse(SuccessResponse("m", "1", FieldsResult({{"a.b", "x"}, {"c", ""}})), out).ok());
    EXPECT_EQ(out, R"({"method":"m","id":"1","result":{"fields":[{"key":"a.b","value":"x"},{"key":"c","value":""}]}})");
    // An empty field list leaves the member out.
    ASSERT_TRUE(EncodeResponse(SuccessResponse("m", "1", FieldsResult({})), out).ok());
    EXPECT_EQ(out, R"({"method":"m","id":"1","result":{}})");

    std::vector<masterKey> keys(2);
    keys[0].Id = "mk1";
    keys[0].PlainData = "k1";
    // These three values must stay inside the agent. The reply is compared as a whole below, so
    // one of them turning up in it would fail the test.
    keys[0].cipherData = "SECRET-CIPHER";
    keys[0].iv = "SECRET-IV";
    keys[0].verificationCode = "SECRET-CHECK";
    keys[1].Id = "mk2";
    keys[1].PlainData = "k2";
    keys[1].Latest = true;
    keys[1].EffectiveTime = 1718000600;
    ASSERT_TRUE(EncodeResponse(SuccessResponse("l", "9", MasterKeyListResult(keys)), out).ok());
    // The comparison fixes the member names letter by letter, their order, and that latest and
    // effective_time are written even when they are false and 0.
    EXPECT_EQ(out, R"({"method":"l","id":"9","result":{"master_key_llst":[)"
                   R"({"mk_id":"mk1","mk_data":"k1","latest":false,"effective_time":0},)"
                   R"({"mk_id":"mk2","mk_data":"k2","latest":true,"effective_time":1718000600}]}})");
    ASSERT_TRUE(EncodeResponse(SuccessResponse("l", "9", MasterKeyListResult({})), out).ok());
    // An empty key list is written as [], unlike an empty field list, whose member is dropped.
    EXPECT_EQ(out, R"({"method":"l","id":"9","result":{"master_key_llst":[]}})");

    // Bytes that are not UTF-8 reach the client as U+FFFD; escapes stay JSON.
    ASSERT_TRUE(EncodeResponse(SuccessResponse("m", "1", FieldsResult({{"k", std::string("a\xff\"b\n", 5)}})), out).ok());
    // Five bytes went in: a, 0xff, a quote, b and a newline. 0xff becomes the three bytes ef bf
    // bd, while the quote and the newline become escapes of two characters each.
    EXPECT_EQ(out, "{\"method\":\"m\",\"id\":\"1\",\"result\":{\"fields\":[{\"key\":\"k\",\"value\":\"a\xef\xbf\xbd\\\"b\\n\"}]}}");
    // A reply is one line, so a raw newline inside a value would end it early for the reader.
    EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST(KeldRpcMessages, ClientSideRoundTrip)
{
    decprytConfigurationFieldsReq req;
    req.Method = kMethodDecprytConfigurationFields;
    req.Id = "100";
    // The braces nest from outside in: the params record, its list of fields, and one field with
    // key and value.
    req.Params = decprytConfigurationFieldsReqParams{{{"redis.password", "x.y.z"}}};
    const std::string line = EncodeDecprytConfigurationFieldsReq(req);
    EXPECT_EQ(line, R"({"method":"/v1/keld_agent/decpryt_configuration_fields","id":"100",)"
                    R"("params":{"fields":[{"key":"redis.password","value":"x.y.z"}]}})");
    decprytConfigurationFieldsReq back;
    ASSERT_TRUE(DecodeDecprytConfigurationFieldsReq(line, back).ok());
    EXPECT_EQ(back.Params->Fields, req.Params->Fields);

    encryptReq e;
    e.Method = kMethodEncrypt;
    e.Id = "1";
    e.Namespace = "nacos";
    e.Params = encryptReqParams{{{"a", "b"}}};
    // The encoder puts namespace between id and params, the place from which DecodeEncryptReq()
    // reads it.
    EXPECT_EQ(EncodeEncryptReq(e),
              R"({"method":"/v1/keld_agent/encrypt","id":"1","namespace":"nacos","params":{"fields":[{"key":"a","value":"b"}]}})");
    getMasterKeyListReq g;
    g.Method = kMethodGetMasterKeyList;
    g.Id = "2";
    g.Params = getMasterKeyListReqParams{"config"};
    EXPECT_EQ(EncodeGetMasterKeyListReq(g), R"({"method":"/v1/keld_agent/get_master_key_list","id":"2","params":{"namespace":"config"}})");

    rpcResponse r;
    // Replies are read in two steps. DecodeResponse() separates result from error, and the caller
    // then picks the decoder for the result, DecodeMasterKeyListResult() or DecodeFieldsResult(),
    // because the reply's form depends on the method asked for.
    ASSERT_TRUE(DecodeResponse(R"({"method":"l","id":"9","result":{"master_key_llst":[)"
                               R"({"mk_id":"mk2","mk_data":"k2","latest":true,"effective_time":1718000600}]}})",
                               r)
                    .ok());
    ASSERT_TRUE(r.Result.has_value());
    EXPECT_FALSE(r.Error.has_value());
    std::vector<masterKey> keys;
    ASSERT_TRUE(DecodeMasterKeyListResult(*r.Result, keys).ok());
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].Id, "mk2");
    EXPECT_TRUE(keys[0].Latest);
    EXPECT_EQ(keys[0].EffectiveTime, 1718000600);

    ASSERT_TRUE(DecodeResponse(R"({"method":"m","id":"1","error":{"code":1001,"message":"request failed"}})", r).ok());
    // r held a result before this call. Error is an optional and must be known to be set before it
    // is dereferenced.
    ASSERT_TRUE(r.Error.has_value());
    EXPECT_EQ(r.Error->Code, 1001);
    EXPECT_EQ(r.Error->Message, "request failed");
    std::vector<ConfigurationField> fields;
    ASSERT_TRUE(DecodeResponse(R"({"method":"m","id":"1","result":{}})", r).ok());
    ASSERT_TRUE(DecodeFieldsResult(*r.Result, fields).ok());
    // The counterpart of FieldsResult({}): the encoder drops the member for an empty list, so its
    // absence has to read as an empty list.
    EXPECT_TRUE(fields.empty());
}

TEST(KeldRpcMessages, ErrorTable)
{
    // Ties each constant to its number and its text, letter for letter, so renumbering or
    // rewording one needs the same change here.
    const std::vector<std::pair<ErrorCode, std::pair<int64_t, std::string>>> table = {
        {ErrorCodeSuccess, {1000, "success"}},
        {ErrorCodeRequestFailed, {1001, "request failed"}},
        {ErrorCodeNamespaceNotExist, {1002, "namespace does not exits"}},
        {ErrorCodeSessionExpired, {1100, "sesssion is expired"}},
        {ErrorCodeRequestParamsFormatError, {1101, "request parameters formatting error"}},
        {ErrorCodeDatabaseError, {1102, "database error"}},
        {ErrorCodeIllegalParameters, {1103, "illegal parameters"}},
        {ErrorCodeInvalidHandle, {1104, "invalid handle"}},
        {ErrorCodeServerInternalError, {1105, "server internal error"}},
        {ErrorCodeInvalidToken, {1106, "invalid token"}},
    };
    for (const auto &e : table) {
        EXPECT_EQ(e.first.Code, e.second.first);
        EXPECT_EQ(std::string(e.first.Msg), e.second.second);
    }
}

}  // namespace
