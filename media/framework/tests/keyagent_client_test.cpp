// The key-agent client against the real key agent (KeldAgent, fields made
// by KeldTools) for what it opens and refuses, and against the fake agent on
// a real unix socket for the requests it reads and the failures it stages
// (raw replies, hangs, closes without a reply, an unknown namespace).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "config/key_agent_client.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"

using qorv::test::FakeKeyAgent;
using qorv::test::KeldAgentProcess;
using qorv::test::TempDir;

namespace {

// gtest builds a new fixture for each test, so the fake agent's request count, behaviour and
// namespace setting start fresh. If the agent does not start, the fatal assertion in SetUp keeps
// the test body from running.
class KeyAgentClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, agent.start()); }

    std::vector<ApolloProperty> two_fields()
    {
        // The two fields use different values of encrypt_field's flag, so a test that opens both
        // covers both in one request.
        return {{"jwt_stream.cur_passwd", agent.encrypt_field("stream-secret", true)},
                {"paas_redis.passwd", agent.encrypt_field("redis-pass", false)}};
    }

    FakeKeyAgent agent;
};

class KeyAgentClientReal : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, agent.start()); }

    std::string field(const std::string &clear)
    {
        std::string f = agent.encrypt_field(clear);
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and
        // cannot be used in a function that returns a string.
        EXPECT_FALSE(f.empty()) << "KeldTools made no field";
        return f;
    }

    KeldAgentProcess agent;
};

TEST_F(KeyAgentClientReal, OpensEveryFieldInOneExchangeWithoutLoggingThem)
{
    // The second key and value hold quotes and line breaks, which would break the JSON or split
    // the request if they went out unescaped.
    std::vector<ApolloProperty> fields = {{"jwt_stream.cur_passwd", field("stream-secret")},
                                          {"we\"ird\nkey\\", field("redis \"pass\"\n")},
                                          {"http.key_passwd", field(std::string(200, 'k'))}};
    // g_tolm_log is shared by the whole process, so level and mode are saved here and put back for
    // the tests that follow. The console is chosen because the capture reads standard output.
    int old_level = g_tolm_log->get_log_level();
    int old_mode = g_tolm_log->get_log_mode();
    g_tolm_log->set_log_mode(TOLM_LOG_MODE_CONSOLE);
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_DEBUG);
    ::testing::internal::CaptureStdout();
    int ret;
    {
        // The inner block ends the client's life before the capture is read, so anything logged
        // while it is destroyed is searched too.
        KeyManagerment km(55, agent.socket_path());
        ret = km.get_decrypt(fields);
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    g_tolm_log->set_log_level(old_level);
    g_tolm_log->set_log_mode(old_mode);
    // Checked only after the log settings are restored; a fatal assertion further up could leave
    // later tests with debug logging on.
    ASSERT_EQ(0, ret) << out << agent.output();
    ASSERT_EQ(3u, fields.size());
    EXPECT_EQ("jwt_stream.cur_passwd", fields[0].key);
    EXPECT_EQ("stream-secret", fields[0].value);
    EXPECT_EQ("we\"ird\nkey\\", fields[1].key);
    EXPECT_EQ("redis \"pass\"\n", fields[1].value);
    EXPECT_EQ(std::string(200, 'k'), fields[2].value);
    EXPECT_EQ(std::string::npos, out.find("stream-secret")) << out;
    EXPECT_EQ(std::string::npos, out.find("redis \"pass")) << out;
}

TEST_F(KeyAgentClientReal, FieldsTheAgentCannotOpenFailAll)
{
    struct Case {
        const char *name;
        std::string value;
    };
    std::string good = field("x");
    // The bad check row keeps the field up to its last dot and replaces what follows; the last two
    // rows have no dot at all.
    const Case cases[] = {
        {"another site's root key", agent.encrypt_foreign_field("x")},
        {"bad check", good.substr(0, good.rfind('.')) + ".AAAA"},
        {"one part", "bm90LWEtZmllbGQ"},
        {"clear text", "plain-secret"},
    };
    for (const auto &c : cases) {
        ASSERT_FALSE(c.value.empty()) << c.name;
        // The good field goes first: if values were written back as they were opened, it would
        // already hold clear text when the second one fails.
        std::vector<ApolloProperty> fields = {{"ok", field("fine")}, {"bad", c.value}};
        std::vector<ApolloProperty> before = fields;
        KeyManagerment km(55, agent.socket_path());
        EXPECT_EQ(-1, km.get_decrypt(fields)) << c.name;
        ASSERT_EQ(2u, fields.size());
        EXPECT_EQ(before[0].value, fields[0].value) << c.name;  // all or nothing
        EXPECT_EQ(before[1].value, fields[1].value) << c.name;
    }
    // An empty list is refused too, and the agent keeps serving.
    std::vector<ApolloProperty> none;
    KeyManagerment km(55, agent.socket_path());
    EXPECT_EQ(-1, km.get_decrypt(none));
    EXPECT_TRUE(none.empty());
    std::vector<ApolloProperty> fields = {{"a", field("still-served")}};
    // The client object that was just refused is used again, so a failed call must not spoil the
    // next one.
    EXPECT_EQ(0, km.get_decrypt(fields));
    EXPECT_EQ("still-served", fields[0].value);
    EXPECT_TRUE(agent.running());
}

TEST_F(KeyAgentClient, OpensEveryFieldInOneExchange)
{
    std::vector<ApolloProperty> fields = two_fields();
    KeyManagerment km(55, agent.socket_path());
    ASSERT_EQ(0, km.get_decrypt(fields));
    ASSERT_EQ(2u, fields.size());
    EXPECT_EQ("jwt_stream.cur_passwd", fields[0].key);
    EXPECT_EQ("stream-secret", fields[0].value);
    EXPECT_EQ("paas_redis.passwd", fields[1].key);
    EXPECT_EQ("redis-pass", fields[1].value);
    EXPECT_EQ(1, agent.request_count());
}

TEST_F(KeyAgentClient, RequestIsOneCompactJsonLine)
{
    std::vector<ApolloProperty> fields = {{"a", "v1"}, {"b", "v2"}};
    std::string request;
    ASSERT_EQ(0, KeyManagerment::build_request(fields, 1700000000, request));
    // The text is compared exactly: id is a string, the order of members is fixed, there are no
    // blanks, one newline ends the request, and the method name counts letter by letter as spelled
    // here.
    EXPECT_EQ("{\"method\":\"/v1/keld_agent/decpryt_configuration_fields\",\"id\":\"1700000000\","
              "\"params\":{\"fields\":[{\"key\":\"a\",\"value\":\"v1\"},{\"key\":\"b\",\"value\":\"v2\"}]}}\n",
              request);

    // What the agent receives: the id is the time of the call in seconds.
    std::vector<ApolloProperty> real = two_fields();
    // The id has whole seconds and the clock may tick during the call, so it is checked to lie
    // between two readings and not against one.
    time_t before = time(nullptr);
    KeyManagerment km(55, agent.socket_path());
    ASSERT_EQ(0, km.get_decrypt(real));
    time_t after = time(nullptr);
    cJSON *root = cJSON_Parse(agent.last_request().c_str());
    ASSERT_NE(nullptr, root);
    const cJSON *id = cJSON_GetObjectItem(root, "id");
    ASSERT_TRUE(cJSON_IsString(id));
    long long id_value = atoll(id->valuestring);
    EXPECT_GE(id_value, (long long)before);
    EXPECT_LE(id_value, (long long)after);
    const cJSON *list = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "params"), "fields");
    ASSERT_EQ(2, cJSON_GetArraySize(list));
    EXPECT_STREQ("jwt_stream.cur_passwd", cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "key")->valuestring);
    EXPECT_STREQ("paas_redis.passwd", cJSON_GetObjectItem(cJSON_GetArrayItem(list, 1), "key")->valuestring);
    cJSON_Delete(root);
}

TEST_F(KeyAgentClient, QuotesAndLineBreaksInKeysStayInsideTheLine)
{
    // A raw newline in the key would end the request line early. It must travel escaped and come
    // back as the same bytes, since values are matched to fields by key.
    std::vector<ApolloProperty> fields = {{"we\"ird\nkey\\", agent.encrypt_field("v", true)}};
    KeyManagerment km(55, agent.socket_path());
    ASSERT_EQ(0, km.get_decrypt(fields));
    EXPECT_EQ("we\"ird\nkey\\", fields[0].key);
    EXPECT_EQ("v", fields[0].value);
}

TEST_F(KeyAgentClient, EmptyListIsRefusedByTheAgent)
{
    std::vector<ApolloProperty> fields;
    KeyManagerment km(55, agent.socket_path());
    EXPECT_EQ(-1, km.get_decrypt(fields));
    // A count of 1 shows that the empty list does reach the agent; the client does not refuse it
    // by itself, as it does an oversized request.
    EXPECT_EQ(1, agent.request_count());
    EXPECT_TRUE(fields.empty());
}

TEST_F(KeyAgentClient, FieldsTheAgentCannotOpenFailAll)
{
    struct Case {
        const char *name;
        std::string value;
    };
    std::string good = agent.encrypt_field("x", true);
    // Nearly the same table as for the real agent. A case added to one belongs in the other, or
    // the two agents may come to differ unnoticed.
    const Case cases[] = {
        {"foreign key", FakeKeyAgent::encrypt_field_with_key(std::string(32, 'q'), "x", true)},
        {"bad check", good.substr(0, good.rfind('.')) + ".AAAA"},
        {"one part", "bm90LWEtZmllbGQ"},
        {"clear text", "plain-secret"},
    };
    for (const auto &c : cases) {
        std::vector<ApolloProperty> fields = {{"ok", agent.encrypt_field("fine", true)}, {"bad", c.value}};
        std::vector<ApolloProperty> before = fields;
        KeyManagerment km(55, agent.socket_path());
        EXPECT_EQ(-1, km.get_decrypt(fields)) << c.name;
        ASSERT_EQ(2u, fields.size());
        EXPECT_EQ(before[0].value, fields[0].value) << c.name;  // all or nothing
        EXPECT_EQ(before[1].value, fields[1].value) << c.name;
    }
}

TEST_F(KeyAgentClient, UnknownConfigNamespaceIsAnError)
{
    // The fields are encrypted as usual, so the namespace is the only reason for the refusal.
    agent.set_config_namespace_known(false);
    std::vector<ApolloProperty> fields = two_fields();
    KeyManagerment km(55, agent.socket_path());
    EXPECT_EQ(-1, km.get_decrypt(fields));
}

// One scripted reply and its outcome. When ret is -1, values repeats the input texts ea and eb,
// which proves that nothing was overwritten.
struct ReplyCase {
    const char *name;
    std::string reply;
    bool split;
    int ret;
    std::vector<std::string> values;  // expected values of fields a, b
};

class KeyAgentReply : public KeyAgentClient, public ::testing::WithParamInterface<ReplyCase> {};

std::string ok_reply(const std::string &fields)
{
    // The id is always 1 here, while a real request carries the current time; the rows that
    // succeed therefore show that the client does not insist on equal ids.
    return "{\"method\":\"/v1/keld_agent/decpryt_configuration_fields\",\"id\":\"1\",\"result\":{\"fields\":[" + fields +
           "]}}";
}

// Values are applied by key, not by position: a key sent twice keeps the later value (A1, then A2,
// gives A2), an unknown key is ignored, and a missing key refuses the whole reply. An error with
// code 0 counts as success, one without a code as failure. The truncated row's 40 characters end
// inside the method text. zero_byte_first passes its length, 3, because the string would otherwise
// stop at the zero. Names become part of gtest's test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, KeyAgentReply,
    ::testing::Values(
        ReplyCase{"in_order", ok_reply("{\"key\":\"a\",\"value\":\"A\"},{\"key\":\"b\",\"value\":\"B\"}"), false, 0,
                  {"A", "B"}},
        ReplyCase{"other_order", ok_reply("{\"key\":\"b\",\"value\":\"B\"},{\"key\":\"a\",\"value\":\"A\"}"), false,
                  0, {"A", "B"}},
        ReplyCase{"key_twice",
                  ok_reply("{\"key\":\"a\",\"value\":\"A1\"},{\"key\":\"b\",\"value\":\"B\"},{\"key\":\"a\",\"value\":"
                           "\"A2\"}"),
                  false, 0, {"A2", "B"}},
        ReplyCase{"extra_key_ignored",
                  ok_reply("{\"key\":\"a\",\"value\":\"A\"},{\"key\":\"z\",\"value\":\"Z\"},{\"key\":\"b\",\"value\":"
                           "\"B\"}"),
                  false, 0, {"A", "B"}},
        ReplyCase{"in_two_pieces", ok_reply("{\"key\":\"a\",\"value\":\"A\"},{\"key\":\"b\",\"value\":\"B\"}"), true, 0,
                  {"A", "B"}},
        ReplyCase{"longer_than_1024",
                  ok_reply("{\"key\":\"a\",\"value\":\"" + std::string(3000, 'L') +
                           "\"},{\"key\":\"b\",\"value\":\"B\"}"),
                  false, 0, {std::string(3000, 'L'), "B"}},
        ReplyCase{"error_code_zero",
                  "{\"error\":{\"code\":0},\"result\":{\"fields\":[{\"key\":\"a\",\"value\":\"A\"},{\"key\":\"b\","
                  "\"value\":\"B\"}]}}",
                  false, 0, {"A", "B"}},
        ReplyCase{"error_1001", "{\"method\":\"m\",\"id\":\"1\",\"error\":{\"code\":1001,\"message\":\"request failed\"}}",
                  false, -1, {"ea", "eb"}},
        ReplyCase{"error_without_code", "{\"error\":{\"message\":\"x\"}}", false, -1, {"ea", "eb"}},
        ReplyCase{"neither_error_nor_result", "{\"method\":\"m\",\"id\":\"1\"}", false, -1, {"ea", "eb"}},
        ReplyCase{"misses_a_key", ok_reply("{\"key\":\"a\",\"value\":\"A\"}"), false, -1, {"ea", "eb"}},
        ReplyCase{"value_not_text", ok_reply("{\"key\":\"a\",\"value\":1},{\"key\":\"b\",\"value\":\"B\"}"), false, -1,
                  {"ea", "eb"}},
        ReplyCase{"fields_not_array", "{\"result\":{\"fields\":{}}}", false, -1, {"ea", "eb"}},
        ReplyCase{"not_json", "this is not json", false, -1, {"ea", "eb"}},
        ReplyCase{"truncated_json", ok_reply("{\"key\":\"a\",\"value\":\"A\"}").substr(0, 40), false, -1,
                  {"ea", "eb"}},
        ReplyCase{"json_array", "[1,2]", false, -1, {"ea", "eb"}},
        ReplyCase{"zero_byte_first", std::string("\0{}", 3), false, -1, {"ea", "eb"}}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

TEST_P(KeyAgentReply, IsAppliedOrRefusedWhole)
{
    agent.set_raw_reply(GetParam().reply, GetParam().split);
    std::vector<ApolloProperty> fields = {{"a", "ea"}, {"b", "eb"}};
    KeyManagerment km(55, agent.socket_path());
    // Caps a row at about a second should the client go on waiting for the rest of a cut-off
    // reply.
    km.set_timeout_ms(1000);
    EXPECT_EQ(GetParam().ret, km.get_decrypt(fields));
    ASSERT_EQ(2u, fields.size());
    EXPECT_EQ("a", fields[0].key);
    EXPECT_EQ("b", fields[1].key);
    EXPECT_EQ(GetParam().values[0], fields[0].value);
    EXPECT_EQ(GetParam().values[1], fields[1].value);
}

TEST_F(KeyAgentClient, ErrorReplyIsLoggedWithItsCodeAndMessage)
{
    agent.set_raw_reply("{\"method\":\"m\",\"id\":\"1\",\"error\":{\"code\":1001,\"message\":\"request failed\"}}");
    int old_level = g_tolm_log->get_log_level();
    int old_mode = g_tolm_log->get_log_mode();
    g_tolm_log->set_log_mode(TOLM_LOG_MODE_CONSOLE);
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_DEBUG);
    std::vector<ApolloProperty> fields = {{"a", "ea"}};
    ::testing::internal::CaptureStdout();
    int ret;
    {
        KeyManagerment km(55, agent.socket_path());
        ret = km.get_decrypt(fields);
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    g_tolm_log->set_log_level(old_level);
    g_tolm_log->set_log_mode(old_mode);
    EXPECT_EQ(-1, ret);
    EXPECT_NE(std::string::npos, out.find("unix server return error,code:1001, msg:request failed")) << out;
    // The first constructor argument, 55, has to appear in the log prefix, so that a line can be
    // traced to the client that wrote it.
    EXPECT_NE(std::string::npos, out.find("[55][")) << out;
}

TEST_F(KeyAgentClient, ClearValuesAreNeverLogged)
{
    int old_level = g_tolm_log->get_log_level();
    int old_mode = g_tolm_log->get_log_mode();
    g_tolm_log->set_log_mode(TOLM_LOG_MODE_CONSOLE);
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_DEBUG);
    std::vector<ApolloProperty> fields = two_fields();
    ::testing::internal::CaptureStdout();
    int ret;
    {
        KeyManagerment km(55, agent.socket_path());
        ret = km.get_decrypt(fields);
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    g_tolm_log->set_log_level(old_level);
    g_tolm_log->set_log_mode(old_mode);
    // Success is required first: after a failed call the clear texts could be missing from the log
    // simply because they were never obtained.
    ASSERT_EQ(0, ret);
    EXPECT_EQ(std::string::npos, out.find("stream-secret")) << out;
    EXPECT_EQ(std::string::npos, out.find("redis-pass")) << out;
}

TEST_F(KeyAgentClient, AgentClosingWithoutReplyFails)
{
    agent.set_behaviour(FakeKeyAgent::Behaviour::CloseWithoutReply);
    std::vector<ApolloProperty> fields = two_fields();
    std::vector<ApolloProperty> before = fields;
    KeyManagerment km(55, agent.socket_path());
    EXPECT_EQ(-1, km.get_decrypt(fields));
    EXPECT_EQ(before[0].value, fields[0].value);
    // One request means that the client does not try again after the agent closes.
    EXPECT_EQ(1, agent.request_count());
}

TEST_F(KeyAgentClient, HangingAgentIsGivenUpAfterTheTimeOut)
{
    agent.set_behaviour(FakeKeyAgent::Behaviour::Hang);
    std::vector<ApolloProperty> fields = two_fields();
    KeyManagerment km(55, agent.socket_path());
    km.set_timeout_ms(300);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, km.get_decrypt(fields));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The lower bound proves that the client waited and did not fail at once; it sits 50 ms under
    // the limit to allow for timer rounding. The upper bound leaves room for a slow machine.
    // steady_clock is used because changes to the wall clock do not affect it.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);

    // The agent serves the next caller once the first has given up.
    agent.set_behaviour(FakeKeyAgent::Behaviour::Normal);
    std::vector<ApolloProperty> again = two_fields();
    KeyManagerment km2(55, agent.socket_path());
    EXPECT_EQ(0, km2.get_decrypt(again));
}

TEST(KeyAgentSocket, DefaultTimeOutIsBounded)
{
    // A range and not a fixed number, so the default may be tuned as long as it stays above zero
    // and within ten seconds.
    EXPECT_GT(KEY_AGENT_TIMEOUT_MS, 0);
    EXPECT_LE(KEY_AGENT_TIMEOUT_MS, 10000);
}

TEST(KeyAgentSocket, AgentNotRunningFails)
{
    TempDir dir("qorv-keyagent-none");
    std::vector<ApolloProperty> fields = {{"a", "b"}};
    // The folder exists but holds no socket, so there is nothing to connect to; the input value
    // has to survive that.
    KeyManagerment km(55, dir.file("no-agent.sock"));
    EXPECT_EQ(-1, km.get_decrypt(fields));
    EXPECT_EQ("b", fields[0].value);
    KeyManagerment empty(55, "");
    EXPECT_EQ(-1, empty.get_decrypt(fields));
}

TEST(KeyAgentSocket, PathsThatDoNotFitTheAddressFailBeforeConnecting)
{
    // On Linux sun_path holds 108 bytes including the closing zero, so the longest path is 107
    // characters and 108 is the first that does not fit. Cutting a path short could name a
    // different socket.
    for (size_t len : {108u, 109u, 300u}) {
        std::string path = "/" + std::string(len - 1, 'p');
        ASSERT_EQ(len, path.size());
        UnixSocket s(55);
        EXPECT_EQ(-1, s.unix_socket_init(path)) << len;
    }
    // The length 8 keeps the zero byte and the b after it. Copied as a C string the path would end
    // at /tmp/a, and the call could reach a socket other than the one named.
    std::string with_zero("/tmp/a\0b", 8);
    UnixSocket s(55);
    EXPECT_EQ(-1, s.unix_socket_init(with_zero));
}

TEST_F(KeyAgentClient, OversizedRequestIsRefusedBeforeSending)
{
    // The value alone is as long as the limit, so the JSON around it always takes the request
    // over.
    std::vector<ApolloProperty> fields = {{"big", std::string(KEY_AGENT_MAX_REQUEST, 'x')}};
    std::string request;
    EXPECT_EQ(-1, KeyManagerment::build_request(fields, 1, request));
    KeyManagerment km(55, agent.socket_path());
    EXPECT_EQ(-1, km.get_decrypt(fields));
    EXPECT_EQ(0, agent.request_count());
}

TEST_F(KeyAgentClient, ManyFieldsBeyondOneKilobyte)
{
    std::vector<ApolloProperty> fields;
    for (int i = 0; i < 40; ++i)
        fields.push_back({"field." + std::to_string(i), agent.encrypt_field("clear-" + std::to_string(i), true)});
    std::string request;
    ASSERT_EQ(0, KeyManagerment::build_request(fields, 1, request));
    // Guards the test itself: with shorter fields the request could fit in 1024 bytes, and the
    // loop below would prove nothing about longer ones.
    ASSERT_GT(request.size(), 1024u);
    KeyManagerment km(55, agent.socket_path());
    ASSERT_EQ(0, km.get_decrypt(fields));
    for (int i = 0; i < 40; ++i) EXPECT_EQ("clear-" + std::to_string(i), fields[i].value);
}

TEST_F(KeyAgentClient, SocketPathComesFromTheKeyAgentSection)
{
    // The section names the agent: it is asked and opens the fields.
    {
        std::vector<ApolloProperty> fields = two_fields();
        sections::KeyAgentSection key_agent;
        key_agent.unix_addr = agent.socket_path();
        KeyManagerment km(55, key_agent);
        ASSERT_EQ(0, km.get_decrypt(fields));
        EXPECT_EQ("stream-secret", fields[0].value);
        EXPECT_EQ(1, agent.request_count());
    }
    // A section with no path (a file without `unix`): no path, no agent.
    std::vector<ApolloProperty> fields = two_fields();
    KeyManagerment km(55, sections::KeyAgentSection{});
    EXPECT_EQ(-1, km.get_decrypt(fields));
    // The count is still 1 from the block above, so the second client never reached the agent.
    EXPECT_EQ(1, agent.request_count());
}

}  // namespace
