// The in-process gateway of the GB28181 driver tests: the peers a test
// program starts once for its suite (its log watch, folder, RabbitMQ and
// Redis), the gateway's settings on them and a registry, the driver
// started on a free SIP port, calls of the registry's API with a bearer
// token, and the real registry program.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "config/jwt_key_config.h"
#include "device_manager.h"
#include "gb_log_watch.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "tests/support/child_process.h"
#include "tests/support/fleetreg_config.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

namespace gbtest {

// The gateway's own SIP id.
inline constexpr const char *kGatewayId = "34020000002000000001";

// What a test program of the driver starts once for its suite and stops
// at its end; the test's own peers start and stop between the two.
struct GatewaySuite {
    LogWatch *log = nullptr;
    qorv::test::TempDir *dir = nullptr;
    qorv::test::RabbitMqServer *mq = nullptr;
    qorv::test::RedisServer *redis = nullptr;
    std::unique_ptr<gb28181::DeviceManagerForTest> mgr;
    std::atomic<int64_t> clock_offset{0};  // seconds the driver's clock is ahead
    int sip_port = 0;

    // Shanghai time, every log line watched, the folder, RabbitMQ and
    // Redis.  Fatal failures stop the caller's set-up (ASSERT_NO_FATAL_FAILURE).
    void start_peers(const std::string &dir_prefix)
    {
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        svc::log::SetLevel(0);
        log = new LogWatch();
        dir = new qorv::test::TempDir(dir_prefix);
        mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(mq->start(), 0);
        redis = new qorv::test::RedisServer("redis-pass-" + qorv::test::random_text(8));
        ASSERT_EQ(redis->start(), 0);
    }
    // The driver's clock: the wall clock plus clock_offset.
    int64_t now() const { return static_cast<int64_t>(time(nullptr)) + clock_offset.load(); }
    // The driver and the gateway's clients of the broker and Redis.
    void stop_gateway()
    {
        mgr.reset();
        gbsignal::client::SetMqSender(nullptr);
        gbsignal::client::SetRedisClient(nullptr);
    }
    // What start_peers started; the folder stays when `keep_dir`.
    void stop_peers(bool keep_dir = false)
    {
        delete redis;
        redis = nullptr;
        delete mq;
        mq = nullptr;
        if (!keep_dir) delete dir;
        dir = nullptr;
        delete log;
        log = nullptr;
    }
};

struct GatewaySettings {
    const qorv::test::RabbitMqServer *mq = nullptr;
    const qorv::test::RedisServer *redis = nullptr;
    std::string fleetreg;       // the registry's host:port
    std::string interface_key;  // the key of the gateway's bearer tokens
    int api_port = 8060;
    int sip_port = 0;
    int request_timeout_s = 10;  // how long a request to a device waits for its answer
};

// The gateway's settings from scratch: local mode on 127.0.0.1, gateway
// kGatewayId of domain 3402000000.  The caller may set more.
inline gbsignal::config::ServiceConfig &configure_gateway(const GatewaySettings &s)
{
    gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
    c.Reset();
    c.ConfigurationCenter = "local";
    c.Mq.UserName = s.mq->user();
    c.Mq.Password = s.mq->password();
    c.Mq.Host = s.mq->host();
    c.Mq.Port = s.mq->port();
    c.RedisGBSIGNAL.Host = s.redis->host();
    c.RedisGBSIGNAL.Port = s.redis->port();
    c.RedisGBSIGNAL.Password = s.redis->password();
    c.FLEETREGAddr = s.fleetreg;
    c.JWTKeyInterface.SetAll(s.interface_key, s.interface_key, s.interface_key);
    c.JWTKeyInterface.Expire = 60;
    c.NetworkInfo.LanAddr = "127.0.0.1";
    c.NetworkInfo.WanAddr = "127.0.0.1";
    c.NetworkInfo.ListeningIPs = "127.0.0.1";
    c.APIService.ListeningPort = s.api_port;
    c.GBSip.SipId = kGatewayId;
    c.GBSip.SipDomain = "3402000000";
    c.GBSip.SipPorts = {s.sip_port};
    c.GBOptionParam.ReportPayloadInterval = 30;
    c.GBOptionParam.DeviceStatusTimeout = 3000;
    c.GBOptionParam.RequestTimeout = s.request_timeout_s;
    c.GBOptionParam.MediaSessionTimeout = 120;
    return c;
}

// The driver on the configured SIP port.  A port another test took
// meanwhile fails the start: then another one from `pick` (written to
// `*sip_port` and the settings).  Null when no start succeeded.
inline std::unique_ptr<gb28181::DeviceManagerForTest> start_driver(const gb28181::DriverOptions &o, int *sip_port,
                                                                   int (*pick)() = qorv::test::free_tcp_port)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) {
            *sip_port = pick();
            std::unique_lock lk(gbsignal::config::GetConfig().lock);
            gbsignal::config::GetConfig().GBSip.SipPorts = {*sip_port};
        }
        std::unique_ptr<gb28181::DeviceManagerForTest> mgr = gb28181::NewDeviceManagerForTest(o);
        if (mgr->Driver()->Init().ok()) return mgr;
    }
    return nullptr;
}

// A POST to the registry's API on 127.0.0.1:`port` with a bearer under
// `key`: its answer, or {"error": why} when there was none.
inline nlohmann::json registry_call(int port, const std::string &key, const std::string &route,
                                    const nlohmann::json &body)
{
    svc::config::JWTKeyConfig keys;
    keys.SetAll(key, key, key);
    keys.Expire.store(60);
    svc::http_client::HTTPClient cli;
    cli.keys = &keys;
    nlohmann::json reply;
    auto r = cli.DoRequest("POST", "http://127.0.0.1:" + std::to_string(port) + route, nullptr,
                           nlohmann::ordered_json::parse(body.dump()), &reply);
    if (r.err.failed()) return nlohmann::json{{"error", r.err.text()}};
    return reply;
}

// The real registry program: its file `dir`/fleetreg.yaml from `f`, its
// output in `dir`/fleetreg.out, its log under f.log_dir.
struct RegistryProgram {
    std::unique_ptr<qorv::test::ChildProcess> process;
    int port = 0;
    std::string key;
    std::string log_file;
    std::string output;

    // Started once its readiness signal came and its API answers; fatal
    // failures stop the caller (ASSERT_NO_FATAL_FAILURE).
    void start(const std::string &binary, const qorv::test::FleetregFile &f, const qorv::test::TempDir &dir)
    {
        port = f.port;
        key = f.interface_key;
        log_file = f.log_dir + "/fleetreg.log";
        output = dir.file("fleetreg.out");
        const std::string path = dir.file("fleetreg.yaml");
        ASSERT_TRUE(qorv::test::write_file(path, qorv::test::fleetreg_yaml(f)));
        qorv::test::ReadySignal ready;
        qorv::test::ChildOptions o;
        o.output = qorv::test::ChildOptions::Output::File;
        o.output_file = output;
        o.env.push_back(ready.env());
        process = std::make_unique<qorv::test::ChildProcess>(std::vector<std::string>{binary, "-c", path}, o);
        ASSERT_EQ(ready.wait(*process, 60000), qorv::test::StartWait::Ready) << qorv::test::read_file(output);
        // An unknown device is "not found" (1002).
        const nlohmann::json r = call("/v1/paas/fleetreg/device/get_device_info/none", nlohmann::json::object());
        ASSERT_EQ(r.value("code", 0), 1002) << r.dump() << qorv::test::read_file(output);
    }
    nlohmann::json call(const std::string &route, const nlohmann::json &body) const
    {
        return registry_call(port, key, route, body);
    }
    std::string log() const { return qorv::test::read_file(log_file); }
    // The registry places devices only on gateways its monitor has read
    // from Redis (the driver writes its record on its status pass): true
    // once the monitor counted this one.
    bool sees_gateway(int limit_ms) const
    {
        return qorv::test::wait_for(
            [&] { return log().find("[ServiceMonitor]Start AccessServer Total:1") != std::string::npos; }, limit_ms,
            50);
    }
};

}  // namespace gbtest
