// The urlsmith program: its command line, a local-mode start against a real
// Redis and the real key agent (the API answers, the registrations the agent
// holds are followed), start-up failures and the stop on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

#if !defined(URLSMITH_BINARY)
#error "the program urlsmith must be named"
#endif

namespace {

using nlohmann::json;
using qorv::test::ChildProcess;

// Used in two places that have to agree: conf() encrypts it into jwt.secret, and
// ServesAndStopsOnSignal signs its token with it.
const std::string kSecret = "process-test-jwt-secret";

// Runs outside the LocalStart fixture because none of the three calls gets as far as needing Redis
// or the key agent. The first passes -v together with a configuration path that does not exist, so
// exit code 0 also shows that the version is answered without loading that file.
TEST(UrlsmithProcess, CommandLine)
{
    ChildProcess v({URLSMITH_BINARY, "-v", "-c", "/nonexistent"});
    EXPECT_EQ(v.wait_exit(20000), 0);
    EXPECT_NE(v.out().find("version: 2.0.3.20240531(baseline-2.0.3.20240110)"), std::string::npos) << v.out();
    ChildProcess bare({URLSMITH_BINARY});
    EXPECT_EQ(bare.wait_exit(20000), 1);
    EXPECT_NE(bare.out().find("check args failed, invalid params"), std::string::npos) << bare.out();
    // Here the arguments are well formed and only the file is absent, so the message expected is
    // the one from loading, not the one about invalid parameters.
    ChildProcess missing({URLSMITH_BINARY, "-c", "/nonexistent/urlsmith.yaml"});
    EXPECT_EQ(missing.wait_exit(20000), 1);
    EXPECT_NE(missing.out().find("load local config faild"), std::string::npos) << missing.out();
}

// Gives each test its own Redis, key agent, scratch directory and API port. The program under test
// is started by the tests themselves, because each needs a different configuration.
class LocalStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(redis.start(), 0);
        ASSERT_EQ(agent.start(), 0) << agent.output();
        port = qorv::test::free_tcp_port();
    }
    // Writes a complete local-mode configuration and returns its path. The two parameters are what
    // the failure cases vary; the rest comes from the fixture, so call it after SetUp has chosen
    // the ports. redisPassword is placed in the file as given, so the caller encrypts it first,
    // while the JWT secret is encrypted here.
    std::string conf(const std::string &redisPassword, const std::string &sock)
    {
        std::string y = "configuration_center: local\n"
                        "log: {level: 1, path: " + dir.file("logs") + "}\n"
                        "keld_agent: {sock: " + sock + "}\n"
                        "api_service: {listening_ip: 127.0.0.1, listening_port: " + std::to_string(port) + "}\n"
                        "redis: {ip: 127.0.0.1, port: " + std::to_string(redis.port()) +
                        ", password: '" + redisPassword + "'}\n"
                        "jwt: {secret: '" + agent.encrypt_field(kSecret) + "'}\n"
                        "assign_second_level_protocols: [{protocol: RTMP, duv: PLAYHUB}]\n";
        // The counter keeps the names apart: StartFailures builds its three configurations before
        // it runs the first, and a shared name would leave all three cases reading the last one
        // written.
        std::string path = dir.file("urlsmith-" + std::to_string(++files) + ".yaml");
        qorv::test::write_file(path, y);
        return path;
    }
    qorv::test::RedisServer redis{"urlsmith-redis-pw"};
    qorv::test::KeldAgentProcess agent;
    qorv::test::TempDir dir;
    int port = 0;
    int files = 0;
};

TEST_F(LocalStart, ServesAndStopsOnSignal)
{
    ChildProcess p({URLSMITH_BINARY, "-c", conf(agent.encrypt_field("urlsmith-redis-pw"), agent.socket_path())});
    ASSERT_TRUE(p.wait_output("API service started successfully", 20000)) << p.out();
    httplib::Client c("127.0.0.1", port);
    // The listener is bound before the line is written.
    auto res = c.Post("/v1/paas/urlsmith/stat/get_realtime_streamuuids", "", "application/json");
    // The result is empty when no HTTP response came back, so this has to stop the test before res
    // is dereferenced.
    ASSERT_TRUE(res) << p.out();
    EXPECT_EQ(res->body, "{\"code\":1000,\"msg\":\"success\",\"data\":null}\n");
    // The interface key is the opened jwt.secret.
    std::string token;
    // The expiry lies 60 seconds ahead, which leaves the token valid for the request that follows.
    ASSERT_TRUE(svc::utils::JwtCreateToken(kSecret, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 60)}}, token).ok());
    // A good token with a broken body gives 1003, and the next request, a well-formed body with no
    // token, gives 1002. The two codes together show that the token signed with kSecret was
    // accepted and that only the body was refused.
    res = c.Post("/v1/paas/urlsmith/device/get_live_streaming", {{"Authorization", "Bearer " + token}}, "[",
                 "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["code"], 1003);
    res = c.Post("/v1/paas/urlsmith/device/get_live_streaming", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["code"], 1002);
    p.signal(SIGTERM);
    // Exit code 0 means the program handled the signal and left by its normal path; the default
    // action of SIGTERM would have killed it.
    EXPECT_EQ(p.wait_exit(20000), 0);
    EXPECT_NE(p.out().find("Exit..."), std::string::npos);
}

TEST_F(LocalStart, StartFailures)
{
    // One way for a start to fail: name labels the assertion output, path is the configuration to
    // run, and line is the text the program must print before it exits with 1.
    struct Case {
        const char *name;
        std::string path;
        std::string line;
    } cases[] = {
        {"redis refuses the password", conf(agent.encrypt_field("wrong"), agent.socket_path()), "ping redis failed"},
        {"no key agent", conf(agent.encrypt_field("urlsmith-redis-pw"), dir.file("none.sock")), "load local config faild"},
        {"field of another site", conf(agent.encrypt_foreign_field("urlsmith-redis-pw"), agent.socket_path()),
         "load local config faild"},
    };
    for (const auto &c : cases) {
        ChildProcess p({URLSMITH_BINARY, "-c", c.path});
        EXPECT_EQ(p.wait_exit(20000), 1) << c.name << "\n" << p.out();
        EXPECT_NE(p.out().find(c.line), std::string::npos) << c.name << "\n" << p.out();
        // The second and third configurations hold this password in encrypted form, so neither a
        // failed decryption nor the error report may print it in the clear.
        EXPECT_EQ(p.out().find("urlsmith-redis-pw"), std::string::npos) << c.name << ": no secret in the output";
    }
}

}  // namespace
