// A lower platform that leaves and comes back, played over real SIP by the
// tests' own peer against the cascade driver, with a real Redis and a real
// broker: its cameras follow it offline and back online; a catalogue
// answer that no upload asked for is not mirrored; requests from its
// address on another port do not move where the driver sends.  The clock of
// the keepalive-silence check is the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "gb_manager.h"
#include "gb_registry_stand_in.h"
#include "stack/sip_clock.h"
#include "tests/sip_register_peer.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/sipp_process.h"
#include "tests/support/test_env.h"

namespace {

using federator::gb::PlatformGB28181Manager;
using Peer = sip::testutil::RegisterPeer;
namespace fr = federator::fleetregclient;
namespace driver = federator::driver;

const std::string kServerID = "34020000002000000001";
const std::string kPassword = "cascade-" + qorv::test::random_text(8);

struct Servers {
    qorv::test::RedisServer redis{"redis-" + qorv::test::random_text(10)};
    qorv::test::RabbitMqServer mq;
    qorv::test::AmqpTestClient amqp;
    std::shared_ptr<svc::database::RedisPool> pool;
    gbtest::RegistryStandIn registry{kPassword};
    std::atomic<int64_t> clock{3000000};
    sip::stack::ManualClock digestClock;
    int port = qorv::test::free_udp_tcp_port();
    std::unique_ptr<PlatformGB28181Manager> mgr;
};
Servers *g;

class GbPlatformReturnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g = new Servers();
        ASSERT_EQ(g->redis.start(), 0);
        ASSERT_EQ(g->mq.start(), 0);
        ASSERT_TRUE(g->amqp.open(g->mq));
        ASSERT_TRUE(g->amqp.exchange("device.status.exchange", "topic"));
        ASSERT_TRUE(g->amqp.queue("res", "device.status.exchange", "platform.status.platform_resource_notice"));
        ASSERT_TRUE(g->amqp.queue("login", "device.status.exchange", "platform.status.login"));
        ASSERT_TRUE(g->amqp.queue("logout", "device.status.exchange", "platform.status.logout"));
        std::unique_ptr<gb28181::gateway::MqWorker> worker;
        ASSERT_TRUE(gb28181::gateway::CreateMqWorker(g->mq.amqp_uri(), worker).ok());
        g->pool = svc::database::ConnectRedis("127.0.0.1", g->redis.port(), g->redis.password());
        driver::SetServicesForTest(std::make_unique<driver::Sender>(std::move(worker)),
                                   std::make_unique<driver::RedisClient>(g->pool), nullptr);
        federator::gb::ManagerDeps d;
        d.registerAuth = federator::gb::ManagerDeps::AnsweredAtOnce([](const std::string &id, const fr::RegisterAuthRequest &r, bool *unavailable) {
            return g->registry.check(id, r, unavailable);
        });
        d.platformInfo = federator::gb::ManagerDeps::InfoAtOnce([](const std::string &, fr::PlatformInfoRes &) {
            return svc::Error::New("transportMode empty");
        });
        d.now = [] { return g->clock.load(); };
        d.inLan = [](const std::string &) { return true; };
        d.digestClock = &g->digestClock;
        federator::gb::ManagerSettings s;
        s.serverID = kServerID;
        s.lanIP = s.wanIP = "127.0.0.1";
        s.lanPort = s.wanPort = g->port;
        s.listenIPs = {"127.0.0.1"};
        // The peers answer no SUBSCRIBE: the registration's subscriptions
        // end by this time-out.
        s.requestTimeout = 2;
        g->mgr = std::make_unique<PlatformGB28181Manager>(d, s);
        ASSERT_TRUE(g->mgr->Start().ok());
    }
    static void TearDownTestSuite()
    {
        if (g) g->mgr.reset();
        driver::SetServicesForTest(nullptr, nullptr, nullptr);
        delete g;
        g = nullptr;
    }
};

std::string status(const std::string &deviceID)
{
    svc::database::RedisReply r;
    if (g->pool->Get().Do({"HGET", "QORV:" + deviceID, "device_status"}, r).failed()) return "?";
    return r.str;
}

// Whether a notice naming `platform` comes on `queue` (those of other
// platforms before it are passed over).
bool noticeOf(const char *queue, const std::string &platform)
{
    for (;;) {
        auto got = g->amqp.get(queue, std::chrono::seconds(20));
        if (!got) return false;
        if (got->body.find("\"device_id\":\"" + platform + "\"") != std::string::npos) return true;
    }
}

// A REGISTER (expiry 0: an unregister) with the right digest; true once it
// is answered 200 and its effects are done (the login or logout notice,
// published after the Redis writes, has come).
bool registerAs(Peer &peer, const std::string &id, int expires)
{
    if (peer.registerWith(id, "MD5", expires, Peer::Md5(id, kPassword)).status != 200) return false;
    return noticeOf(expires > 0 ? "login" : "logout", id);
}

struct Item {
    std::string id, status;
};

// One Catalog answer holding `items`, of a catalogue of `sumNum` items (0:
// just these).
std::string catalogAnswer(const std::string &platform, const std::vector<Item> &items, size_t sumNum = 0)
{
    std::string b = "<?xml version=\"1.0\"?><Response><CmdType>Catalog</CmdType><SN>7</SN><DeviceID>" + platform +
                    "</DeviceID><SumNum>" + std::to_string(sumNum ? sumNum : items.size()) +
                    "</SumNum><DeviceList Num=\"" + std::to_string(items.size()) + "\">";
    for (const Item &i : items)
        b += "<Item><DeviceID>" + i.id + "</DeviceID><Name>cam " + i.id.substr(16) + "</Name><ParentID>" + platform +
             "</ParentID><Status>" + i.status + "</Status></Item>";
    return b + "</DeviceList></Response>";
}

// The next resource notice's payload.
nlohmann::json notice()
{
    auto got = g->amqp.get("res", std::chrono::seconds(20));
    if (!got) return nlohmann::json();
    auto env = nlohmann::json::parse(got->body, nullptr, false);
    return env.is_object() && env.contains("data") ? env["data"] : nlohmann::json();
}

// An upload asked as the registry asks it: the Catalog query answered 200
// by the peer, then the catalogue in one answer; returns the notices up to
// the finish notice.
std::vector<nlohmann::json> upload(Peer &peer, const std::string &platform, const std::string &taskID,
                                   const std::vector<Item> &items)
{
    auto p = g->mgr->findPlatform(platform);
    EXPECT_TRUE(p);
    if (!p) return {};
    auto started = std::async(std::launch::async, [&] { return p->UpdatePlatformResource(1, taskID); });
    const std::string query = peer.nextRequest("MESSAGE", "<CmdType>Catalog</CmdType>");
    EXPECT_FALSE(query.empty());
    if (!query.empty()) peer.reply(query, 200);
    EXPECT_TRUE(started.get().ok());
    EXPECT_EQ(200, peer.message(platform, catalogAnswer(platform, items)).status);
    std::vector<nlohmann::json> out;
    for (;;) {
        nlohmann::json n = notice();
        if (n.is_null()) {
            ADD_FAILURE() << "no finish notice of " << taskID;
            return out;
        }
        out.push_back(n);
        if (n["method"] == "platform_resource_finish") return out;
    }
}

// However a platform leaves (silent, logged out, removed), its cameras are
// offline in Redis with it; when it registers again, those that were online
// are online again and the one that was offline stays so.
TEST_F(GbPlatformReturnTest, CamerasFollowTheirPlatformOfflineAndBack)
{
    struct Case {
        const char *how;
        std::string platform;
    } cases[] = {
        {"silence", "34020000002000000501"},
        {"unregister", "34020000002000000502"},
        {"del_platform", "34020000002000000503"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        const std::string P = c.platform;
        const std::vector<Item> cams = {
            {"34020000001310000011", "ON"}, {"34020000001310000012", "ON"}, {"34020000001310000013", "OFF"}};
        Peer peer(g->port, kServerID);
        ASSERT_TRUE(registerAs(peer, P, 3600));
        upload(peer, P, std::string("task-") + c.how, cams);
        const std::string own = P + "_" + P;
        EXPECT_EQ("1", status(own));
        for (const Item &i : cams) EXPECT_EQ(i.status == "ON" ? "1" : "0", status(P + "_" + i.id)) << i.id;

        if (std::string(c.how) == "silence") {
            auto rec = g->mgr->findPlatform(P);
            ASSERT_TRUE(rec);
            ASSERT_EQ(std::vector<std::string>{P}, g->mgr->CheckSilence(rec->KeepaliveTime() + 90));
            ASSERT_TRUE(noticeOf("logout", P));
        } else if (std::string(c.how) == "unregister") {
            ASSERT_TRUE(registerAs(peer, P, 0));
            EXPECT_TRUE(g->mgr->findPlatform(P));  // logged out, still in the table
        } else {
            ASSERT_TRUE(g->mgr->DeletePlatform(1, P).ok());
            ASSERT_TRUE(noticeOf("logout", P));
        }
        EXPECT_EQ("0", status(own));
        for (const Item &i : cams) EXPECT_EQ("0", status(P + "_" + i.id)) << i.id;

        ASSERT_TRUE(registerAs(peer, P, 3600));
        EXPECT_EQ("1", status(own));
        for (const Item &i : cams) EXPECT_EQ(i.status == "ON" ? "1" : "0", status(P + "_" + i.id)) << i.id;
        ASSERT_TRUE(g->mgr->DeletePlatform(1, P).ok());
    }
}

// A Catalog answer that comes after the upload has finished (no query
// running) is answered but neither published under the finished task's id
// nor written to Redis; the next upload's notices are its own.
TEST_F(GbPlatformReturnTest, CatalogueAnswerWithNoQueryRunningIsDropped)
{
    const std::string P = "34020000002000000511";
    const std::string first = "34020000001310000021", stray = "34020000001310000022", next = "34020000001310000023";
    Peer peer(g->port, kServerID);
    ASSERT_TRUE(registerAs(peer, P, 3600));
    auto notices = upload(peer, P, "task-A", {{first, "ON"}});
    ASSERT_EQ(2u, notices.size());
    EXPECT_EQ("task-A", notices[0]["param"]["task_id"]);
    ASSERT_FALSE(g->mgr->findPlatform(P)->catalogTaskRunning());

    // (Of a larger catalogue, so that it is not past the catalogue's bound.)
    EXPECT_EQ(200, peer.message(P, catalogAnswer(P, {{stray, "ON"}}, 5)).status);
    ASSERT_TRUE(g->mgr->WaitCatalogueIdle(std::chrono::seconds(20)));
    EXPECT_EQ("", status(P + "_" + stray));

    // Published in order on one channel: anything of the stray answer would
    // come before the next task's notices.
    notices = upload(peer, P, "task-B", {{next, "ON"}});
    ASSERT_FALSE(notices.empty());
    for (const auto &n : notices) {
        EXPECT_EQ("task-B", n["param"]["task_id"]) << n.dump();
        EXPECT_EQ(std::string::npos, n.dump().find(stray)) << n.dump();
    }
    EXPECT_EQ("1", status(P + "_" + next));
    ASSERT_TRUE(g->mgr->DeletePlatform(1, P).ok());
}

// A MESSAGE or NOTIFY from the platform's address but another port is
// answered (and a MESSAGE keeps the platform alive), but the driver's next
// request still goes to the port the platform registered from; a REGISTER
// from the new port moves it.
TEST_F(GbPlatformReturnTest, RequestsFromAnotherPortKeepTheRegisteredPort)
{
    const std::string P = "34020000002000000521";
    const std::string cam = "34020000001310000031";
    Peer registered(g->port, kServerID);
    ASSERT_TRUE(registerAs(registered, P, 3600));
    auto rec = g->mgr->findPlatform(P);
    ASSERT_TRUE(rec);
    Peer other(g->port, kServerID);
    ASSERT_NE(registered.port(), other.port());

    // The driver's request reaches `to` (which answers it), and nothing
    // reaches `notTo`.
    auto rebootGoesTo = [&](Peer &to, Peer &notTo) {
        auto sent = std::async(std::launch::async, [&] { return rec->RebootDevice(cam); });
        const std::string req = to.nextRequest("MESSAGE", "<TeleBoot>Boot</TeleBoot>", 10000);
        if (!req.empty()) to.reply(req, 200);
        const bool ok = sent.get().ok();
        EXPECT_EQ("", notTo.nextRequest("MESSAGE", "<TeleBoot>Boot</TeleBoot>", 0));
        return !req.empty() && ok;
    };

    const std::string keepalive = "<?xml version=\"1.0\"?><Notify><CmdType>Keepalive</CmdType><SN>3</SN><DeviceID>" +
                                  P + "</DeviceID><Status>OK</Status></Notify>";
    g->clock += 10;
    EXPECT_EQ(200, other.message(P, keepalive).status);
    EXPECT_EQ(g->clock.load(), rec->KeepaliveTime());
    EXPECT_EQ(registered.port(), rec->GetEndpointPort());
    EXPECT_TRUE(rebootGoesTo(registered, other));

    const std::string alarm = "<?xml version=\"1.0\"?><Notify><CmdType>Status</CmdType><SN>4</SN><DeviceID>" + P +
                              "</DeviceID></Notify>";
    EXPECT_EQ(200, other.request("NOTIFY", P, "Event: presence\r\nContent-Type: Application/MANSCDP+xml\r\n", alarm)
                       .status);
    EXPECT_EQ(registered.port(), rec->GetEndpointPort());
    EXPECT_TRUE(rebootGoesTo(registered, other));

    ASSERT_TRUE(registerAs(other, P, 3600));
    EXPECT_EQ(other.port(), rec->GetEndpointPort());
    EXPECT_TRUE(rebootGoesTo(other, registered));
    ASSERT_TRUE(g->mgr->DeletePlatform(1, P).ok());
}

}  // namespace
