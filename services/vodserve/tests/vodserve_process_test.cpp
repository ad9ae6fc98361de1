// The vodserve program: its command line, a local-mode start from its YAML
// file with the secrets opened by the real key agent against a real Redis
// (the API answers under the opened interface key, short tokens land in
// Redis, the registration record appears), start-up failures, a host with
// loopback only, and the end on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/tolm_test_client.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

#if !defined(VODSERVE_BINARY)
#error "the program vodserve must be named"
#endif

namespace {

using nlohmann::json;
using qorv::test::ChildProcess;

// Runs the built program as a child process and judges it from outside: exit code, output, log
// files, HTTP replies, open ports and Redis keys. The fixture keeps one Redis and one key agent
// for the suite, and conf() writes a YAML file whose secrets that agent has encrypted. Each conf()
// call also picks new ports and stores them in the fixture, so a test with several instances must
// copy them before the next call. This secret goes encrypted into the file and signs the bearer
// tokens, so an accepted request proves that the program opened it.
const std::string kSecret = "vodserve-process-jwt-secret";

// A TCP connection to 127.0.0.1:port, or -1.
int connectLocal(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The callers poll with this function, so a failed attempt has to release its descriptor. On
    // success the caller owns the descriptor and closes it.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
// Used three ways: the Redis server demands it, the config file carries it encrypted, and the
// tests search the program's output for it.
const std::string kRedisPassword = "vodserve-redis-pw";

// Everything the program wrote into its log folder (its files, not the
// "vodserve.log" link to the current one).
std::string logsOf(const std::string &folder)
{
    // The errors of find are discarded, so a folder that does not exist yet reads as empty text
    // and callers can poll before the first log line is written.
    return qorv::test::run_capture(
        {"sh", "-c", "find " + qorv::test::shell_quote(folder) + " -type f -exec cat {} + 2>/dev/null"}, nullptr);
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}


TEST(vodserve_process, CommandLine)
{
    // The version is printed and the exit code is 0 although the named file does not exist, so -v
    // is dealt with before the configuration is read.
    ChildProcess v({VODSERVE_BINARY, "-v", "-c", "/nonexistent"});
    EXPECT_EQ(v.wait_exit(20000), 0);
    // The full version text is matched, so a new version number has to be entered here as well.
    EXPECT_NE(v.out().find("version: 1.0.13.20240315-1.0.1.20240612"), std::string::npos) << v.out();
    ChildProcess bare({VODSERVE_BINARY});
    EXPECT_EQ(bare.wait_exit(20000), 1);
    EXPECT_NE(bare.out().find("check args failed, invalid params"), std::string::npos) << bare.out();
    ChildProcess missing({VODSERVE_BINARY, "-c", "/nonexistent/vodserve.yaml"});
    EXPECT_EQ(missing.wait_exit(20000), 1);
    // Matched literally, with the spelling the program prints.
    EXPECT_NE(missing.out().find("LoadConfigFromLocal faild, "), std::string::npos) << missing.out();
}

class vodserve_process_local : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Started with a password, so the program can reach it only after its encrypted field has
        // been opened.
        redis = new qorv::test::RedisServer(kRedisPassword);
        ASSERT_EQ(redis->start(), 0);
        agent = new qorv::test::KeldAgentProcess();
        ASSERT_EQ(agent->start(), 0) << agent->output();
    }
    static void TearDownTestSuite()
    {
        delete agent;
        delete redis;
    }
    // The server outlives the single test. Without the flush, a registration key left by an
    // earlier test could satisfy a later one.
    void SetUp() override { redis->command({"FLUSHALL"}); }

    // What a test may vary in the file; the defaults give a configuration that starts. The
    // initialisers run each time a Conf is built and ask the agent to encrypt, so a Conf can be
    // made only once SetUpTestSuite has started the agent.
    struct Conf {
        std::string logDir;  // "" : dir/logs
        std::string wanAddr = "198.51.100.7";
        std::string redisPassword = agent->encrypt_field(kRedisPassword);
        std::string sock = agent->socket_path();
        std::string tolmIPs = "127.0.0.1";
        std::string websocketIPs = "0.0.0.0";
        bool shortTokens = true;
    };
    std::string conf(const Conf &c)
    {
        // Stored in the fixture for the test to connect to, and overwritten by the next call.
        apiPort = qorv::test::free_tcp_port();
        // The Tolm port is chosen and stored in the middle of this expression, so tolmPort is
        // valid once conf() has returned.
        std::string y = "configuration_center: local\n"
                        "log: {level: 1, path: " + (c.logDir.empty() ? dir.file("logs") : c.logDir) + "}\n"
                        "enable_url_short_token: " + std::string(c.shortTokens ? "true" : "false") + "\n"
                        "keld_agent: {sock: " + c.sock + "}\n"
                        "api_service: {listening_ip: 127.0.0.1, listening_port: " + std::to_string(apiPort) +
                        ", lan_addr: 127.0.0.1}\n"
                        "tolm_service: {listening_ip: '" + c.tolmIPs + "', listening_port: " +
                        std::to_string(tolmPort = qorv::test::free_tcp_port()) +
                        ", external_ip: 203.0.113.9, lan_addr: 127.0.0.1, wan_addr: " + c.wanAddr + "}\n"
                        "websocket_service: {listening_ip: '" + c.websocketIPs + "', listening_port: 9443}\n"
                        "archivist: {listening_ip: 127.0.0.1, listening_port: 1}\n"
                        "redis: {ip: 127.0.0.1, port: " + std::to_string(redis->port()) +
                        ", password: '" + c.redisPassword + "'}\n"
                        "jwt: {secret: '" + agent->encrypt_field(kSecret) + "'}\n";
        // The counter gives each call its own file, so a second instance does not overwrite the
        // configuration of the first.
        std::string path = dir.file("vodserve-" + std::to_string(++files) + ".yaml");
        qorv::test::write_file(path, y);
        return path;
    }
    static std::string bearer()
    {
        std::string t;
        // Valid for 60 seconds from now, so a token is made for each request. The check is an
        // EXPECT because gtest's fatal ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(svc::utils::JwtCreateToken(kSecret, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 60)}}, t).ok());
        return "Bearer " + t;
    }

    static qorv::test::RedisServer *redis;
    static qorv::test::KeldAgentProcess *agent;
    qorv::test::TempDir dir;
    // This and tolmPort hold the ports of the latest conf() call; 0 means that none was made yet.
    int apiPort = 0;
    int tolmPort = 0;
    int files = 0;
};
qorv::test::RedisServer *vodserve_process_local::redis = nullptr;
qorv::test::KeldAgentProcess *vodserve_process_local::agent = nullptr;

TEST_F(vodserve_process_local, ServesRegistersAndStopsOnSignal)
{
    ChildProcess p({VODSERVE_BINARY, "-c", conf(Conf())});
    // Requests are sent only after this line appears, since before it the port may still refuse
    // them.
    ASSERT_TRUE(p.wait_output("API service started successfully", 30000)) << p.out();
    EXPECT_NE(p.out().find("LoadConfigFromLocal success"), std::string::npos);

    httplib::Client c("127.0.0.1", apiPort);
    const json body = {{"device_id", "dev1"}, {"channel_id", 2}, {"file_name", "a.zuq"}, {"network_type", "wan"}};
    auto r = c.Post("/v1/paas/vodserve/vod/get_url_by_file", {{"Authorization", bearer()}}, body.dump(),
                    "application/json");
    ASSERT_TRUE(r) << p.out();
    json reply = json::parse(r->body, nullptr, false);
    ASSERT_EQ(reply["code"], 1000) << r->body;
    const std::string url = reply["data"]["url"];
    EXPECT_EQ(url.rfind("tolm://203.0.113.9:", 0), 0u) << url;
    // Skips the 7 characters of "?token=" and takes the rest of the URL as the token.
    const std::string token = url.substr(url.find("?token=") + 7);
    bool found = false;
    redis->get("PAAS:URL:VODSERVE:" + token, &found);
    EXPECT_TRUE(found) << "the short token's request is in the shared Redis";

    // Ties the URL to the port conf() chose and to the requested device.
    EXPECT_NE(url.find(":" + std::to_string(tolmPort) + "/vod/dev1?token="), std::string::npos) << url;
    // The Tolm listener the URL names is there.
    EXPECT_TRUE(qorv::test::wait_for([&] {
        int fd = connectLocal(tolmPort);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }, 20000)) << p.out();

    // The same body without the Authorization header. Here the refusal is the HTTP status itself,
    // whereas the accepted request was judged by the code in its JSON.
    r = c.Post("/v1/paas/vodserve/vod/get_url_by_file", body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);

    // The key ends in the configured wan_addr, which identifies the instance. It is polled because
    // the record may be written some time after the API is up.
    EXPECT_TRUE(qorv::test::wait_for([&] {
        bool f = false;
        redis->get("PAAS:VODSERVE:198.51.100.7", &f);
        return f;
    }, 20000));
    const qorv::test::RedisTestReply h = redis->command({"HGET", "PAAS:SERVICE:VODSERVE", "198.51.100.7"});
    EXPECT_NE(h.str.find("redis_timestamp"), std::string::npos) << h.str;

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(20000), 0);
    EXPECT_NE(p.out().find("Got signal:"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("Exit..."), std::string::npos);
    // Read after the program has ended, so what it wrote while shutting down is searched for the
    // secrets too.
    const std::string logs = p.out() + logsOf(dir.file("logs"));
    EXPECT_EQ(logs.find(kSecret), std::string::npos) << "no secret in the output";
    EXPECT_EQ(logs.find(kRedisPassword), std::string::npos) << "no secret in the output";
}

// Two instances share one Redis, and a token made for a single use is tried twice on each.
// Whichever handshake comes first must win across both processes, so a check kept in the memory of
// one instance would let a second player in.
TEST_F(vodserve_process_local, OnceOnlyShortTokenPlaysOnOneInstanceOnly)
{
    // Holds each instance's own copy of the ports and log folder, because the second conf() call
    // replaces apiPort and tolmPort.
    struct Instance {
        std::string logs;
        int api = 0, tolm = 0;
        std::unique_ptr<ChildProcess> proc;
    } inst[2];
    for (int i = 0; i < 2; ++i) {
        Conf c;
        // Separate log folders keep the two programs' files apart, and separate WAN addresses,
        // ending in 10 and 11, give them separate registration keys.
        c.logDir = dir.file("logs-" + std::to_string(i));
        c.wanAddr = "198.51.100." + std::to_string(10 + i);
        const std::string path = conf(c);
        inst[i].logs = c.logDir;
        inst[i].api = apiPort;
        inst[i].tolm = tolmPort;
        inst[i].proc = std::make_unique<ChildProcess>(std::vector<std::string>{VODSERVE_BINARY, "-c", path});
    }
    for (auto &in : inst) {
        ASSERT_TRUE(in.proc->wait_output("API service started successfully", 30000)) << in.proc->out();
        // Both Tolm ports must accept before the players connect, or a refused connection would
        // fail the test for the wrong reason.
        ASSERT_TRUE(qorv::test::wait_for([&] {
            int fd = connectLocal(in.tolm);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }, 20000));
    }
    // The URL comes from the first instance; players try it on both.
    httplib::Client api("127.0.0.1", inst[0].api);
    const json body = {{"device_id", "dev1"}, {"channel_id", 2}, {"file_name", "a.zuq"}, {"network_type", "wan"},
                       {"url_once", true}};
    auto r = api.Post("/v1/paas/vodserve/vod/get_url_by_file", {{"Authorization", bearer()}}, body.dump(),
                      "application/json");
    ASSERT_TRUE(r);
    const std::string url = json::parse(r->body)["data"]["url"];
    const std::string token = url.substr(url.find("?token=") + 7);

    std::vector<std::unique_ptr<qorv::test::TolmTestClient>> players;
    // Two rounds over two instances make four players. All of them are connected first, so that
    // the handshakes can then start close together.
    for (int round = 0; round < 2; ++round) {
        for (auto &in : inst) {
            auto c = std::make_unique<qorv::test::TolmTestClient>();
            ASSERT_EQ(c->connect("127.0.0.1", static_cast<uint16_t>(in.tolm)), 0);
            players.push_back(std::move(c));
        }
    }
    std::vector<std::thread> hs;
    // Capturing c by reference is sound because players no longer changes and the threads are
    // joined before it goes away. The handshake's own result is dropped; the instances' logs
    // decide.
    for (auto &c : players) hs.emplace_back([&c, &token] { c->handshake("vod", "dev1_2", token, 1, 15000); });
    for (auto &t : hs) t.join();
    // Each instance logs how it ended every handshake's token check.
    const std::string okLine = "[urlTokenCache]GetTokenWithTimeout bkt";
    // Adds up both instances' logs. A success is a line that holds okLine and this token and ends
    // in "success"; a refusal is counted by its message, which starts with the token.
    auto outcomes = [&] {
        size_t ok = 0, used = 0;
        for (auto &in : inst) {
            const std::string l = logsOf(in.logs);
            for (size_t p = l.find(okLine); p != std::string::npos; p = l.find(okLine, p + 1)) {
                // The last line may still be in the middle of being written. Without its closing
                // "success" it is not counted now, and a later poll finds it complete.
                const size_t e = l.find('\n', p);
                const std::string line = l.substr(p, e == std::string::npos ? std::string::npos : e - p);
                if (line.find(token) != std::string::npos && line.size() >= 7 &&
                    line.compare(line.size() - 7, 7, "success") == 0)
                    ++ok;
            }
            used += occurrences(l, token + " failed, token already used");
        }
        return std::make_pair(ok, used);
    };
    // Waits for four or more, not exactly four, so that a surplus outcome ends the wait and fails
    // the exact counts below instead of running into the timeout.
    ASSERT_TRUE(qorv::test::wait_for([&] { auto o = outcomes(); return o.first + o.second >= 4; }, 20000))
        << logsOf(inst[0].logs) << logsOf(inst[1].logs);
    const auto o = outcomes();
    EXPECT_EQ(o.first, 1u) << "exactly one handshake got the token";
    // Four handshakes less the one that won.
    EXPECT_EQ(o.second, 3u);
    for (auto &in : inst) {
        in.proc->signal(SIGTERM);
        EXPECT_EQ(in.proc->wait_exit(20000), 0);
    }
}

TEST_F(vodserve_process_local, StartFailures)
{
    // Each case spoils one setting of a working configuration. The wrong password is properly
    // encrypted, so it opens and fails only at the Redis ping, whereas the field of another site
    // holds the right password and already fails the load. The address ",," leaves an empty list,
    // just like an empty string.
    struct Case {
        const char *name;
        Conf conf;
        std::string line;
    } cases[] = {
        {"redis refuses the password", [] { Conf c; c.redisPassword = agent->encrypt_field("wrong"); return c; }(),
         "ping redis failed"},
        {"no key agent", [&] { Conf c; c.sock = dir.file("none.sock"); return c; }(), "LoadConfigFromLocal faild, "},
        {"field of another site", [] { Conf c; c.redisPassword = agent->encrypt_foreign_field(kRedisPassword); return c; }(),
         "LoadConfigFromLocal faild, "},
        {"no tolm address", [] { Conf c; c.tolmIPs = ",,"; return c; }(), "listening_ip is empty"},
        {"no websocket address", [] { Conf c; c.websocketIPs = ""; return c; }(), "listening_ip is empty"},
    };
    for (const auto &c : cases) {
        ChildProcess p({VODSERVE_BINARY, "-c", conf(c.conf)});
        // The program has to end by itself with code 1; the name in the message tells which case
        // failed.
        EXPECT_EQ(p.wait_exit(30000), 1) << c.name << "\n" << p.out();
        EXPECT_NE(p.out().find(c.line), std::string::npos) << c.name << "\n" << p.out();
        // Matters most for the case where the real password is in the file but cannot be opened:
        // the error must not show it.
        EXPECT_EQ(p.out().find(kRedisPassword), std::string::npos) << c.name << ": no secret in the output";
    }
}

TEST_F(vodserve_process_local, LoopbackOnlyHostStarts)
{
    int status = 0;
    // A trial run, since creating a network namespace may be forbidden to this user or the tool
    // may be absent; the test is then skipped, not failed.
    qorv::test::run_capture({"unshare", "-n", "true"}, &status);
    if (status != 0) GTEST_SKIP() << "no network namespaces here";
    // In a namespace of its own the host has a loopback interface only: no
    // hardware address.  The configuration still loads (with a warning);
    // the start then stops at the Redis of the outer namespace, which is out
    // of reach from there.
    ChildProcess p({"unshare", "-n", VODSERVE_BINARY, "-c", conf(Conf())}, [] {
        qorv::test::ChildOptions o;
        // The command is the bare name "unshare", which has to be looked up in PATH, unlike the
        // full path of the program under test.
        o.search_path = true;
        return o;
    }());
    EXPECT_EQ(p.wait_exit(30000), 1) << p.out();
    EXPECT_NE(p.out().find("no mac"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("LoadConfigFromLocal success"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("ping redis failed"), std::string::npos) << p.out();
}

}  // namespace
