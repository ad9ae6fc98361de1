// The simple client interface's connect against playhub, a server that
// tells who it is in its connect answer (the "data" array of the answer's
// information object): vrx_connect_app2 hands that identity out.  One
// playhub (with its key agent) for the program.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/local_playhub.h"
#include "tests/support/test_env.h"
#include "vrx_simple.h"

namespace {

using namespace qorv::test;

struct Playhub {
    KeldAgentProcess agent;
    TempDir dir{"vrxplayhub"};
    LocalPlayhubOptions opts;
    std::unique_ptr<ChildProcess> proc;
    std::string error;

    Playhub()
    {
        if (agent.start() != 0) {
            error = "the key agent did not start";
            return;
        }
        opts.agent_socket = agent.socket_path();
        opts.stream_field = agent.encrypt_field("vrx-stream-secret");
        opts.log_level = "error";
        error = start_local_playhub_error(proc, dir, opts);
    }
};

Playhub &playhub()
{
    static auto *p = new Playhub();
    return *p;
}

TEST(VrxPlayhub, ConnectApp2ReturnsTheServersIdentity)
{
    Playhub &p = playhub();
    ASSERT_TRUE(p.error.empty()) << p.error;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(p.opts.rtmp_port) + "/live/nothing";
    vrx::vrx_rtmp_t r = vrx::vrx_rtmp_create(url.c_str(), "zmv1.0");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(vrx::vrx_simple_handshake(r), 0);
    char ip[128], server[128], authors[128], version[32];
    memset(ip, 'x', sizeof ip);
    memset(server, 'x', sizeof server);
    memset(authors, 'x', sizeof authors);
    memset(version, 'x', sizeof version);
    int id = 7, pid = 7;
    ASSERT_EQ(vrx::vrx_connect_app2(r, ip, server, authors, version, &id, &pid), 0);
    // playhub names itself and its version, with an empty address; it
    // sends no authors' list, id or process id under the names read.
    EXPECT_STREQ(server, "playhub");
    EXPECT_STREQ(version, "1.0.32");
    EXPECT_STREQ(ip, "");
    EXPECT_STREQ(authors, "");
    EXPECT_EQ(id, 0);
    EXPECT_EQ(pid, 0);
    // The connection goes on as after vrx_connect_app.
    EXPECT_STREQ(vrx::vrx_get_peer_extprotocol(r), "zmv1.0");
    vrx::vrx_rtmp_destroy(r);
}

}  // namespace
