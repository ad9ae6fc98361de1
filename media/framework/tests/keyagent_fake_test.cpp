// The fake key agent answers as the real agent does, so that tests built on
// it exercise the client's real paths.  Spoken to here with raw sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/support/fake_key_agent.h"

using qorv::test::FakeKeyAgent;

namespace {

// Sends `line` and returns everything the agent writes until it closes
// (or "<timeout>" after 3 s).
std::string talk_to_agent(const std::string &path, const std::string &line)
{
    // Every failure comes back as a text in angle brackets, so a caller's comparison with a reply
    // or with "" fails visibly instead of passing by accident.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The zeroed address supplies the terminating NUL, so `path` must be shorter than sun_path.
    memcpy(addr.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return "<connect failed>";
    }
    // A short send counts as a failure. MSG_NOSIGNAL turns a peer that has already closed into an
    // error result; without it SIGPIPE would end the whole test binary.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) {
        close(fd);
        return "<send failed>";
    }
    std::string out;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // The limit holds for each wait, not for the whole reply. On a time-out the bytes
        // collected so far are replaced by the marker.
        if (poll(&p, 1, 3000) <= 0) {
            out = "<timeout>";
            break;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // Zero is the agent's close, which marks the end of a reply. A close without an answer
        // therefore gives "", distinct from "<timeout>".
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    close(fd);
    return out;
}

const char kMethod[] = "/v1/keld_agent/decpryt_configuration_fields";

// `fields_json` goes in unescaped and must already be valid JSON. The closing newline ends the
// request line, and the fixed id "42" is what the expected replies carry back.
std::string request(const std::string &fields_json, const std::string &method = kMethod)
{
    return "{\"method\":\"" + method + "\",\"id\":\"42\",\"params\":{\"fields\":" + fields_json + "}}\n";
}

class FakeAgent : public ::testing::Test {
protected:
    // Each test gets its own started agent, so request counts begin anew. A failed start is fatal
    // here and the test body is skipped.
    void SetUp() override { ASSERT_EQ(0, agent.start()); }
    FakeKeyAgent agent;
};

TEST_F(FakeAgent, SuccessEchoesMethodAndIdWithoutLineEnd)
{
    std::string field = agent.encrypt_field("hello", true);
    std::string reply = talk_to_agent(agent.socket_path(), request("[{\"key\":\"k\",\"value\":\"" + field + "\"}]"));
    // Comparing the whole string also fixes the member order and shows that no newline follows the
    // last brace.
    EXPECT_EQ(std::string("{\"method\":\"") + kMethod +
                  "\",\"id\":\"42\",\"result\":{\"fields\":[{\"key\":\"k\",\"value\":\"hello\"}]}}",
              reply);
    EXPECT_EQ(1, agent.request_count());
}

TEST_F(FakeAgent, FieldWithoutCheckOpens)
{
    std::string field = agent.encrypt_field("no-check", false);
    // One dot means two parts. The check is a further part after the last dot, which the refusal
    // cases below cut off.
    EXPECT_EQ(1, std::count(field.begin(), field.end(), '.'));
    std::string reply = talk_to_agent(agent.socket_path(), request("[{\"key\":\"k\",\"value\":\"" + field + "\"}]"));
    EXPECT_NE(std::string::npos, reply.find("\"value\":\"no-check\"")) << reply;
}

TEST_F(FakeAgent, RefusalsAnswerRequestFailed)
{
    const std::string error = std::string("{\"method\":\"") + kMethod +
                              "\",\"id\":\"42\",\"error\":{\"code\":1001,\"message\":\"request failed\"}}";
    std::string good = agent.encrypt_field("x", true);
    // The third case pairs a good field with a bad one: a single bad field refuses the whole
    // request, with no partial result. The last turns "A.B.C" into "A.B.", which must be refused
    // and not taken for a field made without a check.
    const std::string cases[] = {
        request("[]"),
        "{\"method\":\"" + std::string(kMethod) + "\",\"id\":\"42\"}\n",
        request("[{\"key\":\"k\",\"value\":\"" + good + "\"},{\"key\":\"bad\",\"value\":\"x.y\"}]"),
        request("[{\"key\":\"k\",\"value\":\"" + good.substr(0, good.rfind('.')) + ".\"}]"),  // empty check
    };
    for (const auto &c : cases) EXPECT_EQ(error, talk_to_agent(agent.socket_path(), c)) << c;

    // This setting stays with the agent, so it comes after the other cases. The field `good` is
    // unchanged, which leaves the namespace as the reason for the refusal.
    agent.set_config_namespace_known(false);
    EXPECT_EQ(error, talk_to_agent(agent.socket_path(), request("[{\"key\":\"k\",\"value\":\"" + good + "\"}]")));
}

TEST_F(FakeAgent, GarbageAndUnknownMethodsCloseWithoutReply)
{
    EXPECT_EQ("", talk_to_agent(agent.socket_path(), "not json at all\n"));
    EXPECT_EQ("", talk_to_agent(agent.socket_path(), request("[]", "/v1/keld_agent/unknown")));
    // The agent keeps serving.
    std::string field = agent.encrypt_field("still", true);
    EXPECT_NE(std::string::npos,
              talk_to_agent(agent.socket_path(), request("[{\"key\":\"k\",\"value\":\"" + field + "\"}]")).find("still"));
    // The count covers the garbage line and the unknown method as well, although neither was
    // answered: 2 + 1 = 3.
    EXPECT_EQ(3, agent.request_count());
}

TEST_F(FakeAgent, SameFieldUnderAnotherKeyDoesNotOpen)
{
    // Made without a check, so the refusal has to come from opening the field under a different
    // key.
    std::string foreign = FakeKeyAgent::encrypt_field_with_key(std::string(32, 'z'), "x", false);
    std::string reply = talk_to_agent(agent.socket_path(), request("[{\"key\":\"k\",\"value\":\"" + foreign + "\"}]"));
    EXPECT_NE(std::string::npos, reply.find("1001")) << reply;
}

TEST(FakeAgentKey, FixedRootKeyOpensFieldsMadeWithIt)
{
    std::string key(32, '\x07');
    FakeKeyAgent agent(key);
    ASSERT_EQ(0, agent.start());
    std::string field = FakeKeyAgent::encrypt_field_with_key(key, "shared", true);
    std::string reply = talk_to_agent(agent.socket_path(), request("[{\"key\":\"k\",\"value\":\"" + field + "\"}]"));
    EXPECT_NE(std::string::npos, reply.find("\"value\":\"shared\"")) << reply;
    agent.stop();
    agent.stop();  // idempotent
}

}  // namespace
