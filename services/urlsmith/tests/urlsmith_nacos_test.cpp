// Centre mode's registry: the media servers that the key agent's Nacos
// client registers in a Nacos stand-in, read back by urlsmith's Nacos
// client into the monitors; unhealthy instances are left out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keldagent/service/common/register_client/nacos_client.h"
#include "tests/support/fake_nacos.h"
#include "urlsmith/register_center/monitors.h"
#include "urlsmith/register_center/nacos_client.h"

namespace {

using nlohmann::json;

TEST(NacosRegistry, WhatTheAgentRegistersIsFound)
{
    qorv::test::FakeNacos nacos("nacos-user", "nacos-pw");
    ASSERT_EQ(nacos.start(), 0);
    const urlsmith::register_center::Options opts = {
        {"scheme", "http"},   {"ip", "127.0.0.1"},    {"port", std::to_string(nacos.port())},
        {"user_name", "nacos-user"}, {"password", "nacos-pw"}, {"namespace_id", "ns-1"},
        {"group_name", "G"},  {"log_path", "/tmp"}};
    keld::register_client::nacosClient agent;
    ASSERT_TRUE(agent.Init(opts).ok());
    // The lookups below check how these metadata strings are turned into a host: addr becomes
    // Addr, rtmp_tcp_port "1935" becomes the number 1935 in PLAYHUB.RTMPPort, and local_http_port
    // "8080" becomes HTTPPort 8080.
    ASSERT_TRUE(agent.RegisterInstance("idc-n", "PLAYHUB", "10.9.0.1", 8080,
                                       {{"service_name", "PLAYHUB"}, {"idc_id", "idc-n"}, {"addr", "203.0.113.9"},
                                        {"lan_addr", "10.9.0.1"}, {"rtmp_tcp_port", "1935"},
                                        {"local_http_ip", "10.9.0.1"}, {"local_http_port", "8080"}})
                    .ok());
    // Same service and region as the first instance. It is marked unhealthy after registering, so
    // of two registered instances one may be offered.
    ASSERT_TRUE(agent.RegisterInstance("idc-n", "PLAYHUB", "10.9.0.2", 8080, {{"idc_id", "idc-n"}}).ok());
    nacos.set_healthy("ns-1", "G", "PLAYHUB", "10.9.0.2", false);

    auto client = std::make_shared<urlsmith::register_center::nacosClient>();
    // The same client object goes into the wrapper below, so a refused Init has to leave it
    // usable.
    EXPECT_EQ(client->Init({}).text(), "invalid options");
    urlsmith::register_center::RegisterCenterWrapper rc;
    ASSERT_TRUE(rc.Init(false, nullptr, client, opts).ok());
    // An hour keeps periodic reloads out of the test. The lookups follow StartLoadDUV without a
    // wait, so they need the first load to be done by then.
    rc.SetLoadPeriodForTest(std::chrono::hours(1));
    rc.StartLoadDUV("PLAYHUB");
    urlsmith::register_center::HostTable t;
    ASSERT_TRUE(rc.GetRegionDUVList("idc-n", "PLAYHUB", t).ok());
    ASSERT_EQ(t.size(), 1u) << "unhealthy instances are not offered";
    const auto &h = t.at("PAAS:PLAYHUB:10.9.0.1");
    EXPECT_EQ(h->Addr, "203.0.113.9");
    EXPECT_EQ(h->PLAYHUB.RTMPPort, 1935);
    urlsmith::register_center::HostPtr byIP;
    ASSERT_TRUE(rc.GetDUV("10.9.0.1", "", "PLAYHUB", "T28181", byIP).ok());
    EXPECT_EQ(byIP->HTTPPort, 8080);
    EXPECT_EQ(rc.GetDUV("10.9.0.1", "", "", "ONVIF", byIP).text(), "not support")
        << "gateway lookups by address have no Nacos form";
    rc.Stop();

    // A wrong password fails the client's start.
    auto bad = std::make_shared<urlsmith::register_center::nacosClient>();
    // A copy that differs in the password alone, so nothing else can explain the failure.
    auto wrong = opts;
    wrong["password"] = "nope";
    EXPECT_TRUE(bad->Init(wrong).failed());
}

}  // namespace
