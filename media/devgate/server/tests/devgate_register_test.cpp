// devgate's registration with the real KeldAgent (its HTTP routes
// "/v1/service/devgate/register|heartbeat", registrations kept in a real
// Redis with a 15 s life): the record devgate writes, heartbeats keeping it
// alive, and a refused registration (wrong interface key) retried without
// ever counting as registered.  Also the record's bandwidth figure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "devgate_cluster_manager.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/registration_agent.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using qorv::test::ChildProcess;
using qorv::test::RedisServer;
using qorv::test::TempDir;

namespace {

const std::string kBinary = DEVGATE_BINARY;
const char *kIface = "register-interface-key";

class DevgateRegister : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(reg.start(kIface), 0) << reg.agent.output(); }

    std::string devgate_config(const std::string &iface_clear)
    {
        std::string y = "configuration_center: local\n"
                        "unix:\n  addr: " + reg.agent.socket_path() + "\n"
                        "log:\n  level: info\n  mode: console\n"
                        "devgate:\n  jwt_timeout: 60\n  service_name: DEVGATE\n  idc_id: idc-r\n"
                        "  operator: cmcc\n  addr_type: 1\n  node_type: 2\n"
                        "jwt_stream:\n  cur_passwd: \"" + reg.agent.encrypt_field("reg-stream") + "\"\n"
                        "jwt_interface:\n  cur_passwd: \"" + reg.agent.encrypt_field(iface_clear) + "\"\n"
                        "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " +
                        std::to_string(reg.api_port) + "\n"
                        "http:\n  local_http_ip: 127.0.0.1\n  local_http_port: " + std::to_string(http_port) + "\n"
                        "modules:\n  tolm:\n    lan_ip: 127.0.0.1\n    wan_ip: 127.0.0.3\n    listen: " +
                        std::to_string(tolm_port) + "\n  rtmp:\n    lan_ip: 127.0.0.1\n    listen: " +
                        std::to_string(rtmp_port) + "\n";
        qorv::test::write_file(dir.file("devgate.yaml"), y);
        return dir.file("devgate.yaml");
    }

    // The real key agent with its API on a free port and the
    // registrations in a real Redis.
    qorv::test::RegistrationAgent reg{"dg-reg-redis-pass"};
    TempDir dir{"qorv-dgreg"};
    int http_port = qorv::test::free_tcp_port();
    int tolm_port = qorv::test::free_tcp_port();
    int rtmp_port = qorv::test::free_tcp_port();
};

}  // namespace

TEST_F(DevgateRegister, RecordReachesTheAgentAndHeartbeatsKeepItAlive)
{
    ChildProcess dg({kBinary, "-c", devgate_config(kIface)});
    const std::string key = "PAAS:DEVGATE:127.0.0.3";
    nlohmann::json rec = reg.wait_record(dg, key, 30000);
    ASSERT_FALSE(rec.is_null()) << dg.out() << reg.agent.output();
    ASSERT_TRUE(rec.is_object()) << rec.dump();
    EXPECT_EQ(rec.value("service_name", ""), "DEVGATE");
    EXPECT_EQ(rec.value("idc_id", ""), "idc-r");
    EXPECT_EQ(rec.value("operator", ""), "cmcc");
    EXPECT_EQ(rec.value("addr", ""), "127.0.0.3");
    EXPECT_EQ(rec.value("lan_addr", ""), "127.0.0.1");
    EXPECT_EQ(rec.value("tcp_port", ""), std::to_string(tolm_port));
    EXPECT_EQ(rec.value("rtmp_port", ""), std::to_string(rtmp_port));
    EXPECT_EQ(rec.value("local_http_port", ""), std::to_string(http_port));
    EXPECT_EQ(rec.value("addr_type", ""), "1");
    EXPECT_EQ(rec.value("node_type", ""), "2");
    // The record lapses 15 s after the last post: 20 s later it is still
    // there only because heartbeats refreshed it.
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
        dg.pump(200);
        ASSERT_GE(reg.redis.ttl(key), 5) << "heartbeats stopped";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(dg.running());
    dg.signal(SIGKILL);
}

TEST_F(DevgateRegister, RefusedRegistrationIsRetriedAndNeverCounted)
{
    // devgate signs with a key the agent does not hold: every post is
    // answered with an error, which is not a registration.
    ChildProcess dg({kBinary, "-c", devgate_config("not-the-agents-key")});
    ASSERT_TRUE(dg.wait_output("devgate serving", 30000)) << dg.out();
    auto count = [&](const std::string &text) {
        size_t n = 0, at = 0;
        while ((at = dg.out().find(text, at)) != std::string::npos) {
            n++;
            at += text.size();
        }
        return n;
    };
    ASSERT_TRUE(qorv::test::wait_for(
        [&] {
            dg.pump(0);
            return count("cluster register failed") >= 3;
        },
        20000, 100))
        << dg.out();
    bool found = true;
    reg.redis.get("PAAS:DEVGATE:127.0.0.3", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(dg.out().find("cluster_work_thread cluster_report heartbeat"), std::string::npos);
    // Secrets never reach the log.
    EXPECT_EQ(dg.out().find("not-the-agents-key"), std::string::npos);
    dg.signal(SIGKILL);
}

TEST(DevgateRegisterRecord, BandwidthOverTheFiveSecondPeriod)
{
    EXPECT_EQ(DevgateClusterManager::payload_text(6400000), "10000.00");
    EXPECT_EQ(DevgateClusterManager::payload_text(0), "0.00");
    EXPECT_EQ(DevgateClusterManager::payload_text(640), "1.00");
}
