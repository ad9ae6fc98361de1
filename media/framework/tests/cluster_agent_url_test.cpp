// The key agent's service URL that every server's registration posts to.
#include <gtest/gtest.h>

#include <string>

#include "platform/http_cluster_manager.h"

namespace {

// Compares the URL builder's result with literal text: scheme, host and port, then /v1/service/,
// the service and the action. The port is written even for https on 443.
TEST(AgentServiceUrl, NamesSchemeHostPortServiceAndAction)
{
    // The ports include both ends of uint16_t, 0 and 65535, and 0 is printed like the others.
    const struct {
        const char *scheme;
        const char *host;
        uint16_t port;
        const char *service;
        const char *action;
        const char *url;
    } cases[] = {
        {"http", "127.0.0.1", 12000, "playhub", "register", "http://127.0.0.1:12000/v1/service/playhub/register"},
        {"https", "agent.example", 443, "dash", "heartbeat", "https://agent.example:443/v1/service/dash/heartbeat"},
        {"http", "10.0.0.7", 0, "psgate", "register", "http://10.0.0.7:0/v1/service/psgate/register"},
        {"http", "h", 65535, "flowcast", "heartbeat", "http://h:65535/v1/service/flowcast/heartbeat"},
    };
    // The expected URL doubles as the failure message, so a mismatch names its row.
    for (const auto &c : cases)
        EXPECT_EQ(tolm_agent_service_url(c.scheme, c.host, c.port, c.service, c.action), c.url) << c.url;
}

}  // namespace
