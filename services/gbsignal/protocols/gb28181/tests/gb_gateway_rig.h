// The in-process gateway of the GB28181 driver tests: its settings on the
// test's own peers (RabbitMQ, Redis, a registry), the driver started on a
// free SIP port, and calls of the registry's API with a bearer token.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "config/jwt_key_config.h"
#include "device_manager.h"
#include "gbsignal/config/config.h"
#include "http_client/http_client.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

namespace gbtest {

// The gateway's own SIP id.
inline constexpr const char *kGatewayId = "34020000002000000001";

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

}  // namespace gbtest
