// The vendor driver in the gateway's driver registry, over the core's
// shared services against real peers: the inner add_platform logs the
// platform in at the fake NvxPro platform (HTTPS) and announces it on
// RabbitMQ, update_platform hands the changed settings to the platform's
// new login, del_platform logs it out and announces that, and the service
// record in Redis counts the platforms.  The registry is a small stand-in
// serving the two calls the driver makes; time moves by a manual clock.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "database/redis_pool.h"
#include "federator/config/config.h"
#include "federator/service/driver/driver.h"
#include "federator/service/restful/api.h"
#include "federator/service/restful/common.h"
#include "federator/tests/nvxpro_device_ids.h"
#include "gateway/middleware.h"
#include "manual_scheduler.h"
#include "nvxpro_driver.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/fake_nvxpro.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

namespace {

namespace cfg = federator::config;
namespace driver = federator::driver;
namespace nvx = federator::nvxpro;
using nlohmann::json;

const char *kUser = "gateway";
const char *kPassword = "S3cret-Pa55-word";
const char *kKey = "interface-key";
constexpr int kReport = 30;

// The registry's two calls the driver makes: this gateway's vendor
// platforms, and a platform's media transport mode.
class RegistryStandIn {
public:
    int start()
    {
        m_server.Post("/v1/paas/fleetreg/third_device/get_device_list", [this](const httplib::Request &req,
                                                                                httplib::Response &res) {
            std::lock_guard<std::mutex> g(m_mu);
            m_listKeys.push_back(json::parse(req.body, nullptr, false).value("extgate_key", ""));
            res.set_content(json{{"code", 1000}, {"msg", "ok"}, {"data", {{"device_list", json::array()}}}}.dump(),
                            "application/json");
        });
        m_server.Post("/v1/paas/fleetreg/cascaded_platform/get_platform_info", [](const httplib::Request &,
                                                                                   httplib::Response &res) {
            json p{{"stream_transport_mode", "UDP"}, {"platform_ip", "127.0.0.1"}, {"platform_port", 443}};
            res.set_content(json{{"code", 1000}, {"msg", "ok"}, {"data", {{"platforms", json::array({p})}}}}.dump(),
                            "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) return -1;
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        for (int i = 0; i < 2000 && !m_server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    ~RegistryStandIn()
    {
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::vector<std::string> listKeys()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_listKeys;
    }

private:
    httplib::Server m_server;
    int m_port = -1;
    std::thread m_thread;
    std::mutex m_mu;
    std::vector<std::string> m_listKeys;
};

// The core's host, telling the test when a login has run to its end.
class SignallingHost : public nvx::CoreHost {
public:
    void AfterLogin(int64_t, nvx::PlatformNvxPro &) override
    {
        std::lock_guard<std::mutex> g(mu);
        ++logins;
        cv.notify_all();
    }
    bool waitLogins(int n)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return logins >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    int logins = 0;
};

using federator::test::md5Hex;

qorv::test::RedisServer *g_redis = nullptr;
qorv::test::RabbitMqServer *g_mq = nullptr;
qorv::test::FakeNvxPro *g_fake = nullptr;
RegistryStandIn *g_registry = nullptr;
// The driver lives for the program, as in the process (the re-login of an
// update runs in a task of its own that holds the platform).
std::shared_ptr<nvx::NvxProDriver> g_driver;
nvx::test::ManualScheduler *g_sched = nullptr;
SignallingHost *g_host = nullptr;

class NvxProDriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_redis = new qorv::test::RedisServer("redis-" + qorv::test::random_text(10));
        ASSERT_EQ(g_redis->start(), 0);
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
        g_fake = new qorv::test::FakeNvxPro(kUser, kPassword);
        ASSERT_EQ(g_fake->start(), 0);
        g_registry = new RegistryStandIn();
        ASSERT_EQ(g_registry->start(), 0);

        cfg::ServiceConfig &c = cfg::GetConfig();
        c.Reset();
        c.JWTKeyInterface.SetAll(kKey, kKey, kKey);
        {
            std::unique_lock<std::shared_mutex> g(c.lock);
            c.Fleetreg.Addr = g_registry->address();
            c.LocalHost.LanIP = "10.1.2.3";
            c.LocalHost.WanIP = "198.51.100.7";
            c.NvxPro.APIListeningIP = "10.8.8.8";
            c.NvxPro.APIListeningPort = 8071;
            c.NvxPro.UserKeepaliveInterval = 20;
            c.ServiceParam.ReportFederatorInfoInterval = kReport;
            c.ServiceParam.CheckPlatformStatusInterval = 3600;
            c.Rabbitmq.UserName = g_mq->user();
            c.Rabbitmq.Password = g_mq->password();
            c.Rabbitmq.Host = "127.0.0.1";
            c.Rabbitmq.Port = g_mq->port();
        }
        std::unique_ptr<gb28181::gateway::MqWorker> worker;
        ASSERT_TRUE(gb28181::gateway::CreateMqWorker(driver::BrokerURLFromConfig(), worker).ok());
        driver::SetServicesForTest(
            std::make_unique<driver::Sender>(std::move(worker)),
            std::make_unique<driver::RedisClient>(
                svc::database::ConnectRedis("127.0.0.1", g_redis->port(), g_redis->password())),
            nullptr);

        nvx::NvxProSettings s = nvx::SettingsFromConfig();
        s.wrapper.caCertFile = g_fake->ca_file();
        auto sched = std::make_unique<nvx::test::ManualScheduler>();
        auto host = std::make_unique<SignallingHost>();
        g_sched = sched.get();
        g_host = host.get();
        nvx::ResourceSettings rs;
        rs.paging.perQuery = 2;
        rs.batch = 2;
        g_driver = std::make_shared<nvx::NvxProDriver>(std::move(host), std::move(sched), s, rs);
        driver::ClearDriversForTest();
        driver::RegisterDriver(driver::kAccessNvxPro, g_driver);
    }
    static void TearDownTestSuite()
    {
        driver::ClearDriversForTest();
        driver::SetServicesForTest(nullptr, nullptr, nullptr);
        delete g_registry;
        delete g_fake;
        delete g_mq;
        delete g_redis;
    }

    static json inner(nlohmann::ordered_json (*method)(int64_t, const std::string &), const std::string &name, const json &param)
    {
        return json::parse(method(1, json{{"method", name}, {"param", param}}.dump()).dump());
    }
    static std::map<std::string, std::string> deviceHash(const std::string &id)
    {
        auto pool = svc::database::ConnectRedis("127.0.0.1", g_redis->port(), g_redis->password());
        svc::database::RedisReply r;
        EXPECT_TRUE(pool->Get().Do({"HGETALL", "QORV:" + id}, r).ok());
        std::map<std::string, std::string> h;
        for (size_t i = 0; i + 1 < r.elements.size(); i += 2) h[r.elements[i].str] = r.elements[i + 1].str;
        return h;
    }
    static json serviceRecord()
    {
        auto pool = svc::database::ConnectRedis("127.0.0.1", g_redis->port(), g_redis->password());
        svc::database::RedisReply r;
        EXPECT_TRUE(pool->Get().Do({"GET", "PAAS:FEDERATOR:QUANLONVXPRO:10.1.2.3"}, r).ok());
        return r.IsNil() ? json() : json::parse(r.str, nullptr, false);
    }
};

TEST_F(NvxProDriverTest, InnerMethodsLogThePlatformInAndOutThroughTheRegistry)
{
    // The key the service core names for the protocol is the one the
    // driver reports under and asks the registry with.
    EXPECT_EQ(driver::ServiceRecordKey(driver::kAccessNvxPro), g_driver->Manager().SvrKey());
    qorv::test::AmqpTestClient amqp;
    ASSERT_TRUE(amqp.open(*g_mq));
    ASSERT_TRUE(amqp.exchange("device.status.exchange", "topic"));
    ASSERT_TRUE(amqp.queue("nvx-login", "device.status.exchange", "platform.status.login"));
    ASSERT_TRUE(amqp.queue("nvx-logout", "device.status.exchange", "platform.status.logout"));

    std::shared_ptr<driver::Driver> d;
    ASSERT_TRUE(driver::FindDriver("QuanLoNvxPro", d).ok());
    ASSERT_TRUE(d->Start().ok());
    g_sched->RunTasks();  // the restore: nothing listed
    EXPECT_EQ(g_registry->listKeys(), std::vector<std::string>{"PAAS:FEDERATOR:QUANLONVXPRO:10.1.2.3"});

    const json add{{"platform_id", "nvx-1"},     {"username", kUser},
                   {"password", kPassword},      {"platform_ip", "127.0.0.1"},
                   {"platform_port", g_fake->port()}, {"version", nvx::kSoftwareV810},
                   {"access_protocol", "QuanLoNvxPro"}};
    json r = inner(federator::restful::addPlatform, "add_platform", add);
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();
    g_sched->RunTasks();  // the login
    ASSERT_TRUE(g_host->waitLogins(1));
    EXPECT_EQ(g_fake->count("/loginInfo/login/v1.0"), 1u);
    auto got = amqp.get("nvx-login", std::chrono::seconds(20));
    ASSERT_TRUE(got);
    EXPECT_EQ(json::parse(got->body)["data"],
              json::parse(R"({"method":"login","param":{"device_id":"nvx-1","device_name":"",)"
                          R"("access_protocol":"QuanLoNvxPro","ip":"127.0.0.1","port":")" +
                          std::to_string(g_fake->port()) + "\"}}"));
    // A second add of the same id is refused by the API, not logged in again.
    EXPECT_EQ(inner(federator::restful::addPlatform, "add_platform", add)["error"]["errorcode"], 1005);

    // Found through the registry, with its settings and the registry's mode.
    std::shared_ptr<driver::Platform> pl;
    ASSERT_TRUE(d->FindPlatform("nvx-1", pl).ok());
    ASSERT_NE(pl, nullptr);
    EXPECT_EQ(pl->GetPlatformInfo()->Read().PlatformPort, g_fake->port());
    std::shared_ptr<nvx::PlatformNvxPro> vendor;
    ASSERT_TRUE(g_driver->Manager().FindPlatform("nvx-1", vendor).ok());
    EXPECT_TRUE(vendor->Logined());
    EXPECT_EQ(vendor->StreamTransportMode(), "UDP");
    EXPECT_EQ(vendor->UserID(), 4711);
    // A camera the platform did not list has no URL.
    driver::MediaSessParam m;
    m.DeviceID = "0123456789abcdef0123456789abcdef";
    m.PlayMode = "live";
    EXPECT_EQ(pl->GetRtspAddr(m).text(), "device index not exist");

    // The service record counts it.
    g_sched->Advance(kReport);
    json rec = serviceRecord();
    EXPECT_EQ(rec["accesss_protocol"], "QuanLoNvxPro");
    EXPECT_EQ(rec["local_http_ip"], "10.8.8.8");
    EXPECT_EQ(rec["local_http_port"], "8071");
    EXPECT_EQ(rec["payload_device"], "1");

    // A new password through update_platform reaches the platform's next
    // login (the API changes the looked-up record in place).
    g_fake->set_password("N3w-Pa55");
    r = inner(federator::restful::updatePlatform, "update_platform",
              {{"platform_id", "nvx-1"}, {"password", "N3w-Pa55"}, {"access_protocol", "QuanLoNvxPro"}});
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();
    ASSERT_TRUE(g_host->waitLogins(2));
    auto logins = g_fake->requests();
    std::string lastLogin;
    for (const auto &q : logins)
        if (q.path == "/loginInfo/login/v1.0") lastLogin = q.body;
    EXPECT_EQ(json::parse(lastLogin)["password"], "N3w-Pa55");
    EXPECT_EQ(vendor->Info().Password, "N3w-Pa55");
    ASSERT_TRUE(amqp.get("nvx-login", std::chrono::seconds(20)));

    // Removal logs out at the platform and announces it.
    size_t logoutsBefore = g_fake->count("/users/logout");
    r = inner(federator::restful::deletePlatform, "del_platform",
              {{"platform_id", "nvx-1"}, {"access_protocol", "QuanLoNvxPro"}});
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(g_fake->count("/users/logout"), logoutsBefore + 1);
    got = amqp.get("nvx-logout", std::chrono::seconds(20));
    ASSERT_TRUE(got);
    EXPECT_EQ(json::parse(got->body)["data"],
              json::parse(R"({"method":"logout","param":{"device_id":"nvx-1","device_name":"",)"
                          R"("access_protocol":"QuanLoNvxPro"}})"));
    EXPECT_TRUE(d->FindPlatform("nvx-1", pl).failed());
    EXPECT_EQ(pl, nullptr);
    // An unknown id is removed already.
    r = inner(federator::restful::deletePlatform, "del_platform",
              {{"platform_id", "nvx-404"}, {"access_protocol", "QuanLoNvxPro"}});
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();

    g_sched->Advance(kReport);
    EXPECT_EQ(serviceRecord()["payload_device"], "0");
    // No keepalive after the removal.
    size_t keepalives = g_fake->count("/common/keepAlive");
    g_sched->Advance(60);
    EXPECT_EQ(g_fake->count("/common/keepAlive"), keepalives);
}

// Domains, groups and cameras read page by page (pages of 2) become
// organisation and device notices in batches of 2, then the finish notice,
// and device records in Redis; a second request while one runs is told
// apart from a repeat; removal takes the cameras offline.
TEST_F(NvxProDriverTest, ResourcesAreMirroredPageByPageToNoticesAndDeviceRecords)
{
    qorv::test::AmqpTestClient amqp;
    ASSERT_TRUE(amqp.open(*g_mq));
    ASSERT_TRUE(amqp.exchange("device.status.exchange", "topic"));
    ASSERT_TRUE(amqp.queue("nvx-resource", "device.status.exchange", "platform.status.platform_resource_notice"));
    ASSERT_TRUE(amqp.queue("nvx-login2", "device.status.exchange", "platform.status.login"));

    auto cam = [](const std::string &code, const std::string &group, const std::string &domain, int type) {
        return json{{"code", code}, {"name", "cam " + code}, {"deviceGroupCode", group}, {"parentCode", ""},
                    {"domainCode", domain}, {"type", type}, {"status", 1}, {"deviceIP", "10.0.0.9"}};
    };
    json domains = json::array({json{{"domainCode", "D1"}, {"domainName", "north"}, {"domainPort", 9900},
                                     {"domainIPInfo", {{"ipType", 0}, {"ip", "10.0.0.1"}}}},
                                json{{"domainCode", "D 2"}, {"domainName", "south"}}});
    std::map<std::string, json> groups{
        {"D1", json::array({json{{"groupCode", "G1"}, {"groupName", "hall"}, {"parentGroupCode", "0"},
                                 {"domainCode", "D1"}},
                            json{{"GROUPCODE", "G2"}, {"groupName", "gate"}, {"parentGroupCode", "G1"},
                                 {"domainCode", "D1"}}})}};
    json cameras = json::array({cam("C1#D1", "0#D1", "D1", 2), cam("C2#D1", "G1#D1", "D1", 3),
                                cam("C3#D1", "G7#D1", "D1", 1), cam("C4#D1", "G2#D1", "D1", 2),
                                cam("C5#D 2", "0#D 2", "D 2", 3)});
    g_fake->set_password(kPassword);
    g_fake->set_resources(domains, groups, cameras);

    json add{{"platform_id", "nvx-2"},         {"username", kUser},           {"password", kPassword},
             {"platform_ip", "127.0.0.1"},     {"platform_port", g_fake->port()}, {"version", nvx::kSoftwareV810},
             {"access_protocol", "QuanLoNvxPro"}};
    ASSERT_EQ(inner(federator::restful::addPlatform, "add_platform", add)["error"]["errorcode"], 0);
    g_sched->RunTasks();
    ASSERT_TRUE(amqp.get("nvx-login2", std::chrono::seconds(20)));
    // The login read the resources once and entered every camera (its
    // Redis record and the platform's table), publishing nothing.
    std::shared_ptr<driver::Platform> pl;
    ASSERT_TRUE(g_driver->FindPlatform("nvx-2", pl).ok());
    auto &res = static_cast<nvx::NvxProPlatform &>(*pl).Resources();
    EXPECT_EQ(res.CameraCodeOf(md5Hex("C4#D1")), "C4#D1");
    EXPECT_EQ(res.DeviceCount(), 5u);
    for (const char *code : {"C1#D1", "C2#D1", "C3#D1", "C4#D1", "C5#D 2"}) {
        SCOPED_TRACE(code);
        auto h = deviceHash("nvx-2_" + md5Hex(code));
        EXPECT_EQ(h["device_status"], "1");
        EXPECT_EQ(h["access_protocol"], "QuanLoNvxPro");
    }
    EXPECT_FALSE(amqp.get("nvx-resource", std::chrono::milliseconds(200)));

    g_fake->clear_requests();
    g_fake->fail_page(3, 1);  // the second page fails once and is asked again

    auto get = [&](const std::string &task) {
        return inner(federator::restful::getPlatformResource, "get_resource",
                     {{"platform_id", "nvx-2"}, {"task_id", task}, {"access_protocol", "QuanLoNvxPro"}});
    };
    EXPECT_EQ(get("T-1")["error"]["errorcode"], 0);
    EXPECT_EQ(get("T-1")["error"]["errorcode"], 0);  // the running task again: nothing new
    json busy = get("U-1");
    EXPECT_NE(busy["error"]["errorcode"], 0);
    EXPECT_EQ(busy["error"]["message"], "task busy") << busy.dump();
    g_sched->RunTasks();  // the one mirroring

    std::vector<json> notices;
    while (auto got = amqp.get("nvx-resource", std::chrono::seconds(notices.size() < 6 ? 20 : 1)))
        notices.push_back(json::parse(got->body)["data"]);
    ASSERT_EQ(notices.size(), 6u);
    const std::string pre = "nvx-2_";
    EXPECT_EQ(notices[0]["method"], "org_resource_notice");
    EXPECT_EQ(notices[0]["param"]["orgs"],
              json::parse(R"([{"org_id":"nvx-2_D1","org_name":"north","parent_id":"nvx-2"},)"
                          R"({"org_id":"nvx-2_G1","org_name":"hall","parent_id":"nvx-2_D1"}])"));
    EXPECT_EQ(notices[1]["param"]["orgs"],
              json::parse(R"([{"org_id":"nvx-2_G2","org_name":"gate","parent_id":"nvx-2_G1"}])"));
    json devices = json::array();
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(notices[i]["method"], "device_resource_notice");
        EXPECT_LE(notices[i]["param"]["devices"].size(), 2u);
        for (const auto &d : notices[i]["param"]["devices"]) devices.push_back(d);
    }
    for (const auto &n : notices) {
        EXPECT_EQ(n["param"]["task_id"], "T-1");
        EXPECT_EQ(n["param"]["platform_id"], "nvx-2");
        EXPECT_EQ(n["param"]["access_protocol"], "QuanLoNvxPro");
        EXPECT_EQ(n["param"]["total_resource_count"], 0);
    }
    EXPECT_EQ(notices[5]["method"], "platform_resource_finish");
    ASSERT_EQ(devices.size(), 5u);
    // code, parent, type, abilities
    const std::vector<std::tuple<std::string, std::string, int, json>> want{
        {"C1#D1", pre + "D1", 1, json::array({"talk", "ptz"})},
        {"C2#D1", pre + "G1", 2, json::array({"talk"})},
        {"C3#D1", "nvx-2", 0, json::array({"talk"})},          // G7 is no organisation
        {"C4#D1", pre + "G2", 1, json::array({"talk", "ptz"})},
        {"C5#D 2", "nvx-2", 2, json::array({"talk"})},          // its domain's groups failed
    };
    for (size_t i = 0; i < want.size(); ++i) {
        const auto &[code, parent, type, ability] = want[i];
        SCOPED_TRACE(code);
        EXPECT_EQ(devices[i]["device_id"], pre + md5Hex(code));
        EXPECT_EQ(devices[i]["real_sn"], code);
        EXPECT_EQ(devices[i]["parent_id"], parent);
        EXPECT_EQ(devices[i]["type"], type);
        EXPECT_EQ(devices[i]["ability"], ability);
        EXPECT_EQ(devices[i]["status"], 1);
        auto h = deviceHash(pre + md5Hex(code));
        EXPECT_EQ(h["device_status"], "1");
        EXPECT_EQ(h["access_protocol"], "QuanLoNvxPro");
        EXPECT_EQ(h["das_ip"], "10.8.8.8");
    }
    EXPECT_EQ(res.DeviceCount(), 5u);
    // Pages 1-2, 3-4 (twice), 5-6; the escaped domain code reached the platform.
    EXPECT_EQ(g_fake->count("/device/deviceList/v1.0"), 4u);
    EXPECT_EQ(g_fake->count("/device/devicegroup/0/D%202"), 1u);

    // Idle again: the next request starts.
    EXPECT_EQ(get("U-1")["error"]["errorcode"], 0);
    g_sched->RunTasks();
    size_t more = 0;
    while (amqp.get("nvx-resource", std::chrono::seconds(more < 6 ? 20 : 1))) ++more;
    EXPECT_EQ(more, 6u);

    // Three failed keepalives: the cameras go offline and leave the table.
    g_fake->set_keepalive_code(42);
    g_sched->Advance(60);
    EXPECT_EQ(res.DeviceCount(), 0u);
    for (const auto &w : want) EXPECT_EQ(deviceHash(pre + md5Hex(std::get<0>(w)))["device_status"], "0");
    // Logged in again by the status check and mirrored again: online.
    g_fake->set_keepalive_code(std::nullopt);
    g_sched->Advance(3600);
    ASSERT_TRUE(amqp.get("nvx-login2", std::chrono::seconds(20)));
    EXPECT_EQ(get("V-1")["error"]["errorcode"], 0);
    g_sched->RunTasks();
    more = 0;
    while (amqp.get("nvx-resource", std::chrono::seconds(more < 6 ? 20 : 1))) ++more;
    EXPECT_EQ(more, 6u);
    EXPECT_EQ(deviceHash(pre + md5Hex("C1#D1"))["device_status"], "1");

    // Removal: the cameras go offline in Redis.
    ASSERT_EQ(inner(federator::restful::deletePlatform, "del_platform",
                    {{"platform_id", "nvx-2"}, {"access_protocol", "QuanLoNvxPro"}})["error"]["errorcode"],
              0);
    for (const auto &w : want) EXPECT_EQ(deviceHash(pre + md5Hex(std::get<0>(w)))["device_status"], "0");
}

// Without a cryptographic random source no platform's events could be
// told from forged ones: the driver refuses to start, asking nothing of
// the registry; a source that answers short counts as none.
TEST_F(NvxProDriverTest, StartIsRefusedWithoutARandomSourceForTheCallbackTokens)
{
    for (const nvx::RandomBytes &source : std::vector<nvx::RandomBytes>{
             [](size_t, std::string &) { return svc::Error::New("entropy pool not ready"); },
             [](size_t n, std::string &out) {
                 out.assign(n - 1, 'x');
                 return svc::Error();
             }}) {
        nvx::NvxProSettings s = nvx::SettingsFromConfig();
        s.randomBytes = source;
        auto d = std::make_shared<nvx::NvxProDriver>(std::make_unique<SignallingHost>(),
                                                     std::make_unique<nvx::test::ManualScheduler>(), s);
        const size_t asked = g_registry->listKeys().size();
        svc::Error err = d->Start();
        ASSERT_TRUE(err.failed());
        EXPECT_NE(err.text().find("no cryptographic random source for the event callback tokens"), std::string::npos)
            << err.text();
        EXPECT_EQ(g_registry->listKeys().size(), asked);
    }
    // The system's source makes tokens of 32 hexadecimal digits, each new.
    std::string a, b;
    ASSERT_TRUE(nvx::MakeCallbackToken(nullptr, a).ok());
    ASSERT_TRUE(nvx::MakeCallbackToken(nullptr, b).ok());
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

// Posts to the gateway's event route over HTTP from two platforms behind one
// address: a post is taken only with the token of the callback address its
// platform was given, from that platform's address, and is handled as that
// platform's event alone; the rest is refused or dropped and publishes
// nothing.
TEST_F(NvxProDriverTest, EventsPostedToTheCallbackRouteBecomeNoticesOnlyOfTheTokensPlatform)
{
    qorv::test::AmqpTestClient amqp;
    ASSERT_TRUE(amqp.open(*g_mq));
    ASSERT_TRUE(amqp.exchange("device.status.exchange", "topic"));
    ASSERT_TRUE(amqp.queue("nvx-devchg", "device.status.exchange", "platform.status.device_changed_notice"));
    ASSERT_TRUE(amqp.queue("nvx-orgchg", "device.status.exchange", "platform.status.organization_changed_notice"));
    ASSERT_TRUE(amqp.queue("nvx-login3", "device.status.exchange", "platform.status.login"));
    g_fake->set_password(kPassword);
    // Two platforms on one host (the same fake platform): east lists the
    // domain DE, west the domain DW.  Each registers its own callback.
    g_fake->clear_requests();
    auto addPlatform = [&](const std::string &id, const std::string &domain) {
        g_fake->set_resources(json::array({json{{"domainCode", domain}, {"domainName", id}}}), {}, json::array());
        json add{{"platform_id", id},          {"username", kUser},               {"password", kPassword},
                 {"platform_ip", "127.0.0.1"}, {"platform_port", g_fake->port()}, {"version", nvx::kSoftwareV810},
                 {"access_protocol", "QuanLoNvxPro"}};
        ASSERT_EQ(inner(federator::restful::addPlatform, "add_platform", add)["error"]["errorcode"], 0);
        g_sched->RunTasks();
        ASSERT_TRUE(amqp.get("nvx-login3", std::chrono::seconds(20)));
        g_sched->RunTasks();
    };
    addPlatform("nvx-3", "DE");
    addPlatform("nvx-4", "DW");
    std::vector<std::string> callbacks;
    for (const auto &q : g_fake->requests())
        if (q.path == "/users/regeditcallback") callbacks.push_back(json::parse(q.body)["wsUri"].get<std::string>());
    ASSERT_EQ(callbacks.size(), 2u);
    // The query each platform posts with: its own token, drawn at random.
    auto queryOf = [](const std::string &url) {
        const size_t q = url.find('?');
        return q == std::string::npos ? std::string() : url.substr(q);
    };
    const std::string east = queryOf(callbacks[0]), west = queryOf(callbacks[1]);
    ASSERT_EQ(east.rfind("?token=", 0), 0u) << callbacks[0];
    ASSERT_EQ(east.size(), 7u + 32u) << callbacks[0];
    EXPECT_EQ(east.find_first_not_of("0123456789abcdef", 7), std::string::npos) << callbacks[0];
    ASSERT_EQ(west.rfind("?token=", 0), 0u) << callbacks[1];
    EXPECT_NE(east, west);
    EXPECT_EQ(callbacks[0].substr(0, callbacks[0].find('?')),
              "http://198.51.100.7:0/paas/federator/incoming_event/callback");

    federator::restful::Restful api;
    ASSERT_TRUE(api.StartListener(federator::restful::RouteTable::kEvent, "127.0.0.1", 0, false).ok());
    qorv::test::TempDir tmp("nvxevt");
    const std::string dir = tmp.path();
    auto postEvent = [&](const std::string &from, const std::string &query, const std::string &type,
                         const std::string &xml) {
        const std::string file = dir + "/body.json";
        FILE *f = fopen(file.c_str(), "wb");
        const std::string body = json{{"eventType", type}, {"eventData", xml}}.dump();
        fwrite(body.data(), 1, body.size(), f);
        fclose(f);
        std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --interface " + from + " --data-binary @" + file +
                          " 'http://127.0.0.1:" + std::to_string(api.Port(federator::restful::RouteTable::kEvent)) +
                          "/paas/federator/incoming_event/callback" + query + "'";
        FILE *p = popen(cmd.c_str(), "r");
        char buf[16] = {0};
        size_t n = fread(buf, 1, sizeof buf - 1, p);
        pclose(p);
        return std::string(buf, n);
    };
    auto camera = [](const std::string &domain, int oper, const std::string &code) {
        return "<Content><UserCameraInfoChange><NotifyType>2</NotifyType><OperType>" + std::to_string(oper) +
               "</OperType><DomainCode>" + domain + "</DomainCode><CameraBriefInfoAll><Code>" + code +
               "</Code><Name>n</Name><Type>2</Type><Status>1</Status></CameraBriefInfoAll>"
               "</UserCameraInfoChange></Content>";
    };
    std::string wrongToken = east;
    wrongToken.back() = wrongToken.back() == '0' ? '1' : '0';
    // Refused (403): the platforms' own address without a token, with a
    // token that is none of theirs, with an empty or a doubled one; the
    // east token from another address.
    for (const std::string &query : {std::string(), wrongToken, std::string("?token="), east + "&token=x",
                                     std::string("?token=") + std::string(32, 'a')}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(postEvent("127.0.0.1", query, "10310", camera("DE", 1, "FORGED1")), "403");
    }
    EXPECT_EQ(postEvent("127.0.0.9", east, "10310", camera("DE", 1, "FORGED2")), "403");
    // Hostile XML from the platform is taken by the route and dropped.
    EXPECT_EQ(postEvent("127.0.0.1", east, "10310",
                        "<!DOCTYPE Content [<!ENTITY a \"x\"><!ENTITY b \"&a;&a;&a;\">]><Content>&b;</Content>"),
              "200");
    // The east platform's camera and group, with the east token.
    EXPECT_EQ(postEvent("127.0.0.1", east, "10310", camera("DE", 1, "REAL1")), "200");
    auto dev = amqp.get("nvx-devchg", std::chrono::seconds(20));
    ASSERT_TRUE(dev);
    json d = json::parse(dev->body);
    EXPECT_EQ(d["data"]["method"], "device_add") << dev->body;
    EXPECT_EQ(d["data"]["param"]["platform_id"], "nvx-3");
    EXPECT_EQ(d["data"]["param"]["devices"][0]["real_sn"], "REAL1");
    EXPECT_EQ(d["data"]["param"]["devices"][0]["device_id"], "nvx-3_" + md5Hex("REAL1"));
    EXPECT_EQ(deviceHash("nvx-3_" + md5Hex("REAL1"))["device_status"], "1");
    EXPECT_EQ(postEvent("127.0.0.1", east, "10310",
                        "<Content><UserCameraInfoChange><NotifyType>4</NotifyType><OperType>1</OperType>"
                        "<DomainCode>DE</DomainCode><DeviceGroup><GroupCode>GE</GroupCode><GroupName>g</GroupName>"
                        "<ParentGroupCode>0</ParentGroupCode></DeviceGroup></UserCameraInfoChange></Content>"),
              "200");
    auto org = amqp.get("nvx-orgchg", std::chrono::seconds(20));
    ASSERT_TRUE(org);
    json o = json::parse(org->body);
    EXPECT_EQ(o["data"]["method"], "org_add") << org->body;
    EXPECT_EQ(o["data"]["param"]["orgs"][0]["org_id"], "nvx-3_GE");
    EXPECT_EQ(o["data"]["param"]["orgs"][0]["parent_id"], "nvx-3_DE");
    // The west platform's token with a body naming the east domain (a
    // delete of the east camera), and an event of a domain no platform
    // lists: dropped, the camera stays.
    EXPECT_EQ(postEvent("127.0.0.1", west, "10310", camera("DE", 2, "REAL1")), "200");
    EXPECT_EQ(postEvent("127.0.0.1", west, "10310", camera("DX", 1, "OTHER")), "200");
    // A west camera, with the west token, marks the end of what was posted.
    EXPECT_EQ(postEvent("127.0.0.1", west, "10310", camera("DW", 1, "WEST1")), "200");
    dev = amqp.get("nvx-devchg", std::chrono::seconds(20));
    ASSERT_TRUE(dev);
    d = json::parse(dev->body);
    EXPECT_EQ(d["data"]["method"], "device_add") << dev->body;
    EXPECT_EQ(d["data"]["param"]["platform_id"], "nvx-4");
    EXPECT_EQ(d["data"]["param"]["devices"][0]["device_id"], "nvx-4_" + md5Hex("WEST1"));
    EXPECT_EQ(deviceHash("nvx-3_" + md5Hex("REAL1"))["device_status"], "1");
    EXPECT_FALSE(amqp.get("nvx-devchg", std::chrono::milliseconds(300)));
    EXPECT_FALSE(amqp.get("nvx-orgchg", std::chrono::milliseconds(100)));

    // An alarm of the east camera reaches the alarm service (a stand-in on
    // the client's route) as its report, only with the east token.
    httplib::Server desk;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<json> reports;
    desk.Post("/v1/paas/alertdesk/alarm/report", [&](const httplib::Request &r, httplib::Response &w) {
        {
            std::lock_guard<std::mutex> g(mu);
            reports.push_back(json::parse(r.body, nullptr, false));
        }
        cv.notify_all();
        w.set_content(R"({"errorcode":{"errorcode":0}})", "application/json");
    });
    const int deskPort = desk.bind_to_any_port("127.0.0.1");
    std::thread deskThread([&] { desk.listen_after_bind(); });
    {
        cfg::ServiceConfig &c = cfg::GetConfig();
        std::unique_lock<std::shared_mutex> g(c.lock);
        c.ConfigurationCenter = "local";
        c.PaasELBAddr = "127.0.0.1:" + std::to_string(deskPort);
    }
    auto alarm = [](const std::string &type) {
        return "<Content><AlarmEventId>9</AlarmEventId><AlarmInCode>REAL1</AlarmInCode><DevDomainCode>DE"
               "</DevDomainCode><AlarmType>" +
               type + "</AlarmType><OccurTime>20240102030405</OccurTime></Content>";
    };
    EXPECT_EQ(postEvent("127.0.0.1", "", "10013", alarm("ALARM_SHIELD")), "403");
    EXPECT_EQ(postEvent("127.0.0.1", west, "10013", alarm("ALARM_SHIELD")), "200");
    EXPECT_EQ(postEvent("127.0.0.1", east, "10013", alarm("ALARM_NOT_MAPPED")), "200");
    EXPECT_EQ(postEvent("127.0.0.1", east, "10013", alarm("ALARM_TRIP_LINE")), "200");
    {
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return !reports.empty(); }));
        ASSERT_EQ(reports.size(), 1u);  // the refused, the west and the unmapped alarm sent nothing before it
        const json &r = reports[0];
        EXPECT_EQ(r["method"], "alarm_report") << r.dump();
        EXPECT_EQ(r["param"]["alarm_type"], "over_line_alarm");
        EXPECT_EQ(r["param"]["device_id"], "nvx-3_" + md5Hex("REAL1"));
        EXPECT_EQ(r["param"]["alarm_time"], "2024-01-02T03:04:05+08:00");
        EXPECT_EQ(r["param"]["alarm_uuid"], "nvx-3_nvx-3_" + md5Hex("REAL1") + "_1704164645");
    }
    desk.stop();
    deskThread.join();

    // A platform logged in again registers the same address; a removed
    // platform's token is taken no more.
    ASSERT_EQ(inner(federator::restful::deletePlatform, "del_platform",
                    json{{"platform_id", "nvx-3"}, {"access_protocol", "QuanLoNvxPro"}})["error"]["errorcode"],
              0);
    EXPECT_EQ(postEvent("127.0.0.1", east, "10310", camera("DE", 1, "LATE1")), "403");
    g_fake->clear_requests();
    g_fake->set_keepalive_code(42);
    g_sched->Advance(60);  // three failed keepalives: logged out
    g_fake->set_keepalive_code(std::nullopt);
    g_sched->Advance(3600);  // the status check logs in again
    ASSERT_TRUE(amqp.get("nvx-login3", std::chrono::seconds(20)));
    g_sched->RunTasks();
    callbacks.clear();
    for (const auto &q : g_fake->requests())
        if (q.path == "/users/regeditcallback") callbacks.push_back(json::parse(q.body)["wsUri"].get<std::string>());
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(queryOf(callbacks[0]), west);
    EXPECT_FALSE(amqp.get("nvx-devchg", std::chrono::milliseconds(100)));

    api.Stop();
    ASSERT_EQ(inner(federator::restful::deletePlatform, "del_platform",
                    json{{"platform_id", "nvx-4"}, {"access_protocol", "QuanLoNvxPro"}})["error"]["errorcode"],
              0);
    g_sched->RunTasks();
}

}  // namespace

// A mirrored camera through the gateway's device methods against the fake
// platform over HTTPS: its live URL is handed out and released on stop, a
// talk opens the platform's intercom and closes it once, the record list
// pages through the platform's list on the caller's clock, and PTZ and
// presets reach the platform's routes.
TEST_F(NvxProDriverTest, CamerasPlayTalkAndMoveThroughTheDeviceMethods)
{
    // The platform keeps UTC; the gateway's callers the server's clock.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    json domains = json::array({json{{"domainCode", "D1"}, {"domainName", "north"},
                                     {"domainIPInfo", {{"ipType", 0}, {"ip", "127.0.0.1"}}}}});
    json cameras = json::array({json{{"code", "K1#D1"}, {"name", "gate"}, {"deviceGroupCode", "0#D1"},
                                     {"domainCode", "D1"}, {"type", 2}, {"status", 1}}});
    g_fake->set_password(kPassword);
    g_fake->set_resources(domains, {{"D1", json::array()}}, cameras);
    g_fake->set_stream_url("rtsp://127.0.0.1:8554/cam");
    json records = json::array();
    for (int i = 0; i < 3; ++i)
        records.push_back({{"recordFileName", "r" + std::to_string(i)},
                           {"recordType", i == 1 ? 1 : 0},
                           {"recordTime", {{"startTime", "2024010116" + std::to_string(i) + "000"},
                                           {"endTime", "2024010116" + std::to_string(i) + "500"}}}});
    g_fake->set_records(records);
    g_fake->set_presets("K1#D1", json::array({json{{"presetIndex", 1}, {"presetName", "door"}}}));

    json add{{"platform_id", "nvx-3"},         {"username", kUser},           {"password", kPassword},
             {"platform_ip", "127.0.0.1"},     {"platform_port", g_fake->port()}, {"version", nvx::kSoftwareV810},
             {"access_protocol", "QuanLoNvxPro"}};
    ASSERT_EQ(inner(federator::restful::addPlatform, "add_platform", add)["error"]["errorcode"], 0);
    g_sched->RunTasks();
    std::shared_ptr<nvx::PlatformNvxPro> vendor;
    ASSERT_TRUE(g_driver->Manager().FindPlatform("nvx-3", vendor).ok());
    ASSERT_TRUE(vendor->Logined());
    ASSERT_EQ(inner(federator::restful::getPlatformResource, "get_resource",
                    {{"platform_id", "nvx-3"}, {"task_id", "T-3"}, {"access_protocol", "QuanLoNvxPro"}})["error"]["errorcode"],
              0);
    g_sched->RunTasks();

    const std::string digest = md5Hex("K1#D1");
    auto call = [&](const std::string &method, const json &param) {
        const auto &methods = federator::restful::DeviceMethods();
        auto it = methods.find(method);
        EXPECT_NE(it, methods.end()) << method;
        if (it == methods.end()) return json();
        json body{{"method", method}, {"request_id", "r-" + method}, {"param", param}};
        return json::parse(it->second("QuanLoNvxPro", "nvx-3", digest, body.dump()).dump());
    };
    g_fake->clear_requests();

    json r = call("get_rtsp_addr", {{"session_id", "S1"}, {"play_mode", "live"}, {"stream_id", 1}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    const std::string url = r["result"]["rtsp_url"];
    EXPECT_EQ(url.rfind("rtsp://127.0.0.1:8554/cam?Token=", 0), 0u) << url;
    EXPECT_EQ(r["result"]["rtsp_transport"], "udp");  // the registry's mode for the platform
    EXPECT_EQ(g_fake->open_streams(), 1u);
    auto sent = g_fake->requests();
    ASSERT_FALSE(sent.empty());
    json ask = json::parse(sent.back().body);
    EXPECT_EQ(ask["cameraCode"], "K1#D1");
    EXPECT_EQ(ask["mediaURLParam"]["streamType"], 2);
    EXPECT_EQ(ask["mediaURLParam"]["dstIP"], "127.0.0.1");
    EXPECT_EQ(call("keep_alive", {{"session_id", "S1"}})["error"]["errorcode"], 0);
    EXPECT_EQ(call("realtime_stop", {{"session_id", "S1"}})["error"]["errorcode"], 0);
    EXPECT_EQ(g_fake->open_streams(), 0u);
    EXPECT_NE(call("realtime_stop", {{"session_id", "S1"}})["error"]["errorcode"], 0);

    g_fake->set_talk_port(6010);
    r = call("set_talk_addr", {{"session_id", "T1"}, {"server_ip", "203.0.113.9"}, {"server_port", 30002}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["result"]["client_addr"], "127.0.0.1");
    EXPECT_EQ(r["result"]["client_port"], 6010);
    EXPECT_EQ(g_fake->open_talks(), 1u);
    EXPECT_EQ(call("talk_stop", {{"session_id", "T1"}})["error"]["errorcode"], 0);
    EXPECT_EQ(g_fake->open_talks(), 0u);
    EXPECT_EQ(g_fake->count("/voice/intercom/stop/v1.0/1"), 1u);

    r = call("get_record_list", {{"starttime", "20240102000000"}, {"endtime", "20240102010000"}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_NE(r.dump().find("20240102000000"), std::string::npos) << r.dump();  // 16:00 UTC on the UTC+8 clock

    EXPECT_EQ(call("ptz_move_start", {{"panLeft", 255}})["error"]["errorcode"], 0);
    std::string ptzBody;
    for (const auto &q : g_fake->requests())
        if (q.path == "/device/ptzcontrol") ptzBody = q.body;
    EXPECT_EQ(json::parse(ptzBody),
              json({{"cameraCode", "K1#D1"}, {"controlCode", 4}, {"controlPara1", "2"}, {"controlPara2", "10"}}));
    // The platform numbers the new preset itself (1 is taken): 2 is answered.
    r = call("ptz_preset_set", {{"presetno", 1}, {"name", "yard"}});
    EXPECT_NE(r["error"]["errorcode"], 0);  // 1 is listed already
    r = call("ptz_preset_set", {{"presetno", 7}, {"name", "yard"}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["result"]["presetno"], 2);
    r = call("ptz_presets_get", json::object());
    EXPECT_EQ(r["result"]["presetsList"], json::parse(R"([{"presetno":1,"name":"door"},{"presetno":2,"name":"yard"}])"));

    // A URL still open when the platform is removed is handed back.
    ASSERT_EQ(call("get_rtsp_addr", {{"session_id", "S2"}, {"play_mode", "live"}})["error"]["errorcode"], 0);
    EXPECT_EQ(g_fake->open_streams(), 1u);
    ASSERT_EQ(inner(federator::restful::deletePlatform, "del_platform",
                    {{"platform_id", "nvx-3"}, {"access_protocol", "QuanLoNvxPro"}})["error"]["errorcode"],
              0);
    EXPECT_EQ(g_fake->open_streams(), 0u);
}
