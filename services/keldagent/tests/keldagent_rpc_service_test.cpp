// The RPC service inside the test process: the socket is bound when
// StartListening returns, its start failures, unknown allowed users, and an
// orderly stop that ends every serving thread.
#include <gtest/gtest.h>

#include "keldagent/service/rpc/rpc_service.h"
#include "keldagent/tests/keldagent_test_util.h"

using keld::rpc::keyManager;
using keld::rpc::socketRPCService;

namespace {

// Members are built before SetUp runs, so both managers are given cfg while it still has its
// defaults. cfg must stay declared ahead of them.
class KeldAgentRPCService : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg.StartupMode = "offline";
        cfg.RootKey.Component1 = keys.component1;
        cfg.RootKey.Salt = keys.salt;
        // The components are handed over directly, so these tests need no components file.
        for (keyManager *m : {&online, &offline}) m->SetDeploymentComponents(keys.component2, keys.component3);
    }
    keldtest::RootKeyMaterial keys;
    keld::config::ServiceConfig cfg;
    keyManager online{false, cfg};
    keyManager offline{true, cfg};
    qorv::test::TempDir dir{"keldagent-rpcsvc"};
};

}  // namespace

TEST_F(KeldAgentRPCService, BoundWhenStartReturnsAndStopsInOrder)
{
    socketRPCService s(online, offline);
    keld::rpc::RPCServiceOptions o;
    o.maxConnections = 4;
    o.readTimeoutMs = 2000;
    s.SetOptions(o);
    const std::string path = dir.file("a.sock");
    ASSERT_TRUE(s.StartListening(path).ok());
    // No wait: the socket takes connections at once.
    int fd = keldtest::ConnectUnix(path);
    ASSERT_GE(fd, 0);
    const std::string line = R"({"method":"/v1/keld_agent/decpryt_configuration_fields","id":"1","params":{"fields":[{"key":"k","value":")" +
                             keldtest::RootField(keys, "v") + "\"}]}}\n";
    send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    // The value comes back in clear, so the request passed through the whole service, and reading
    // up to the close shows that the answer arrives without a second request.
    EXPECT_NE(keldtest::ReadToClose(fd, 5000).find("\"value\":\"v\""), std::string::npos);
    close(fd);
    // Idle clients do not hold up the stop beyond their read time-out.
    int idle = keldtest::ConnectUnix(path);
    auto t0 = std::chrono::steady_clock::now();
    s.Stop();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 4000);
    close(idle);
    EXPECT_LT(keldtest::ConnectUnix(path), 0) << "still accepting after Stop";
}

TEST_F(KeldAgentRPCService, StartFailures)
{
    struct Case {
        const char *what;
        std::string path;
        std::vector<std::string> users, groups;
    };
    // On Linux a unix socket address holds 108 bytes of path, so 120 letters after the directory
    // cannot fit. The last two cases have a usable path and fail only through the name lookup.
    const Case cases[] = {
        {"directory missing", dir.file("no/such/dir/a.sock"), {}, {}},
        {"path too long", dir.path() + "/" + std::string(120, 'x'), {}, {}},
        {"empty path", "", {}, {}},
        {"unknown user", dir.file("b.sock"), {"no-such-user-qorv"}, {}},
        {"unknown group", dir.file("c.sock"), {}, {"no-such-group-qorv"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new service for each case, so that nothing from one failed start carries over to the
        // next.
        socketRPCService s(online, offline);
        keld::rpc::RPCServiceOptions o;
        o.allowedUsers = c.users;
        o.allowedGroups = c.groups;
        s.SetOptions(o);
        EXPECT_TRUE(s.StartListening(c.path).failed());
    }
    // Numeric ids need no lookup.
    socketRPCService s(online, offline);
    // The ids 4242 and 4343 need not exist on the machine, yet the start succeeds.
    keld::rpc::RPCServiceOptions o;
    o.allowedUsers = {"4242"};
    o.allowedGroups = {"4343"};
    s.SetOptions(o);
    EXPECT_TRUE(s.StartListening(dir.file("d.sock")).ok());
    s.Stop();
}

// The two settings treat large values differently: 5000 connections are cut to 1024, while a
// time-out of 7200000 ms is dropped for the default of 5000. Zero and negative values give the
// defaults, 5000 ms and 32 connections.
TEST(KeldAgentRPCOptions, FromTheConfiguration)
{
    keld::config::ServiceConfig cfg;
    struct Case {
        int64_t timeout, max;
        int wantTimeout, wantMax;
    };
    const Case cases[] = {
        {5000, 32, 5000, 32}, {0, 0, 5000, 32}, {-1, -5, 5000, 32}, {250, 5000, 250, 1024}, {7200000, 1, 5000, 1},
    };
    for (const Case &c : cases) {
        cfg.RPCService.ReadTimeoutMs = c.timeout;
        cfg.RPCService.MaxConnections = c.max;
        keld::rpc::RPCServiceOptions o = keld::rpc::OptionsFromConfig(cfg);
        EXPECT_EQ(o.readTimeoutMs, c.wantTimeout);
        EXPECT_EQ(o.maxConnections, c.wantMax);
    }
}
