// Debian's sipp as a GB28181 camera against the real driver: digest
// REGISTER checked by the real registry (fleetreg on MariaDB, with its
// master key from the real key agent), keepalive, DeviceInfo and a
// Catalog answer split over two MESSAGEs, channels stored in a real Redis,
// the login notice on a real RabbitMQ, a live view set up through the
// send_cmd handlers (INVITE with the GB28181 SDP, ACK, key frame, BYE), a
// refused digest, and the device dropped after its time-out on an injected
// clock.  Every wait is on a log line of the gateway or on sipp itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "device_manager.h"
#include "gb_gateway_rig.h"
#include "gb_log_watch.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "gbsignal/service/restful/api.h"
#include "log/log.h"
#include "tests/sip_register_peer.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fleetreg_config.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/sipp_process.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace client = gbsignal::client;

const std::string kScenarios = GB28181_SCENARIOS;
const char *kGateway = gbtest::kGatewayId;
const char *kCamera = "34020000001320000001";
const char *kChan1 = "34020000001310000001";
const char *kChan2 = "34020000001310000002";
const char *kIntruder = "34020000001320000009";
const char *kReplayer = "34020000001320000008";
const char *kForged = "34020000001320000007";
const char *kSess = "34020000001320000006";
const std::string kPassword = "cam-pass-" + qorv::test::random_text(6);
const std::string kKey = "sipp-interface-key-" + qorv::test::random_text(10);

qorv::test::KeldAgentProcess *g_agent;
qorv::test::MariaDbServer *g_db;
gbtest::RegistryProgram g_registry;
gbtest::GatewaySuite g_gw;

using sip::testutil::DigestHex;

// A device of our own over UDP, registering with the gateway.
struct UdpDevice : sip::testutil::RegisterPeer {
    explicit UdpDevice(int gatewayPort, const char *host = "127.0.0.1") : RegisterPeer(gatewayPort, kGateway, host) {}
};

class GbSippTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(g_gw.start_peers("gb-sipp"));
        g_agent = new qorv::test::KeldAgentProcess();
        ASSERT_EQ(g_agent->set_master_key("mk-sipp", "0123456789abcdef0123456789abcdef"), 0);
        ASSERT_EQ(g_agent->start(), 0);
        g_db = new qorv::test::MariaDbServer("gb_sipp", "fleetreg");
        ASSERT_EQ(g_db->start(), 0);
        qorv::test::FleetregFile f(*g_agent, *g_db, *g_gw.redis, *g_gw.mq, kKey, qorv::test::free_tcp_port(),
                                   g_gw.dir->file("fleetreg-logs"));
        ASSERT_NO_FATAL_FAILURE(g_registry.start(FLEETREG_BINARY, f, *g_gw.dir));
        g_gw.sip_port = qorv::test::free_tcp_port();
        gbtest::GatewaySettings gs;
        gs.mq = g_gw.mq;
        gs.redis = g_gw.redis;
        gs.fleetreg = "127.0.0.1:" + std::to_string(g_registry.port);
        gs.interface_key = kKey;
        gs.sip_port = g_gw.sip_port;
        gs.request_timeout_s = 2;
        gbtest::configure_gateway(gs);
        ASSERT_TRUE(client::Start().ok());
        gb28181::DriverOptions o;
        o.status_period = 200ms;
        o.media_period = 200ms;
        o.optimizer_period = 200ms;
        o.catalog_idle = 3000ms;
        o.sip.workers = 8;
        o.now = [] { return g_gw.now(); };
        g_gw.mgr = gbtest::start_driver(o, &g_gw.sip_port);
        ASSERT_TRUE(g_gw.mgr);
        ASSERT_TRUE(g_registry.sees_gateway(60000)) << g_registry.log();
        for (const char *id : {kCamera, kIntruder, kReplayer, kForged, kSess}) {
            json r = g_registry.call(std::string("/v1/paas/fleetreg/device/add/") + id,
                              {{"sip_auth_password", kPassword},
                               {"stream_transport_mode", "UDP"},
                               {"channels", {{{"channel_index", 1}, {"channel_id", kChan1}},
                                             {{"channel_index", 2}, {"channel_id", kChan2}}}}});
            ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
        }
    }
    static bool poll(const std::function<bool()> &pred, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    static void TearDownTestSuite()
    {
        g_gw.stop_gateway();
        if (g_registry.process) g_registry.process->stop(5000);
        g_registry.process.reset();
        delete g_db;
        delete g_agent;
        g_gw.stop_peers();
    }
    static std::unique_ptr<qorv::test::SippProcess> sipp(const std::string &scenario, const std::string &dev,
                                                         const std::string &password, bool answers)
    {
        qorv::test::SippOptions o;
        o.remote = "127.0.0.1:" + std::to_string(g_gw.sip_port);
        o.scenario = kScenarios + "/" + scenario;
        if (answers) o.out_of_call = kScenarios + "/camera_answers.xml";
        o.service = kGateway;
        o.keys = {{"dev", dev}, {"service", kGateway}, {"chan1", kChan1}, {"chan2", kChan2}};
        o.auth_user = dev;
        o.auth_password = password;
        o.timeout = "120s";
        o.dir = g_gw.dir->path();
        o.extra = {"-trace_msg", "-message_file", g_gw.dir->file(dev + "_" + scenario + ".msg")};
        return std::make_unique<qorv::test::SippProcess>(o);
    }
    static json sendCmd(const std::string &method, const json &param)
    {
        json body = {{"method", method}, {"param", param}};
        auto &m = gbsignal::restful::Methods().at(method);
        return json::parse(m.handler(g_gw.mgr->Driver(), kCamera, body.dump()).dump());
    }
};

TEST_F(GbSippTest, CameraRegistersIsQueriedStreamsAndTimesOut)
{
    qorv::test::AmqpTestClient amqp;
    ASSERT_TRUE(amqp.open(*g_gw.mq));
    ASSERT_TRUE(amqp.exchange(client::kDeviceStatusExchange, "topic"));
    ASSERT_TRUE(amqp.queue("gb-login", client::kDeviceStatusExchange, "device.status.login"));

    auto cam = sipp("camera_register.xml", kCamera, kPassword, true);
    ASSERT_TRUE(cam->started());
    ASSERT_TRUE(g_gw.log->wait(std::string("dev:") + kCamera + " register success"));
    // sipp answered the challenge with an MD5 digest over the gateway's
    // nonce (the registry checked it).
    std::string sent = qorv::test::read_file(g_gw.dir->file(std::string(kCamera) + "_camera_register.xml.msg"));
    size_t at = sent.find("response=\"");
    ASSERT_NE(at, std::string::npos) << sent.substr(0, 4000);
    std::string digest = sent.substr(at + 10, sent.find('"', at + 10) - at - 10);
    EXPECT_EQ(digest.size(), 32u);
    size_t n = sent.find("nonce=\"");
    ASSERT_NE(n, std::string::npos);
    // The challenge's nonce: 16 letters and digits 1 to 9.
    std::string nonce = sent.substr(n + 7, sent.find('"', n + 7) - n - 7);
    EXPECT_EQ(nonce.size(), 16u) << nonce;
    EXPECT_EQ(nonce.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ123456789"),
              std::string::npos)
        << nonce;
    ASSERT_TRUE(g_gw.log->wait(std::string("dev:") + kCamera + " send login ok"));
    EXPECT_TRUE(g_gw.log->wait("catalog sum:2 received finished"));
    EXPECT_TRUE(g_gw.log->wait(std::string("dev:") + kCamera + ",name:Gate Cam,vendor:ACME"));

    // Login notice with both channels; chan 1 online, chan 2 offline (the
    // split answer was gathered whole).
    auto got = amqp.get("gb-login", 20000ms);
    ASSERT_TRUE(got.has_value());
    json login = json::parse(got->body)["data"]["param"];
    EXPECT_EQ(login["device_id"], kCamera);
    EXPECT_EQ(login["device_name"], "Gate Cam");
    ASSERT_EQ(login["video_channel"].size(), 2u);
    EXPECT_EQ(login["video_channel"][0]["channel_name"], "Door");
    EXPECT_EQ(login["video_channel"][0]["channel_state"], 1);
    EXPECT_EQ(login["video_channel"][1]["channel_state"], 0);

    client::RedisChannelInfo stored;
    ASSERT_TRUE(client::GetRedisClient()->GetChannelInfo(kCamera, stored).ok());
    ASSERT_EQ(stored.Channels.size(), 2u);
    EXPECT_EQ(stored.Channels[0].channel_state, 1);
    EXPECT_EQ(stored.Channels[1].channel_state, 0);
    client::RedisDeviceInfo rec;
    ASSERT_TRUE(client::GetRedisClient()->GetDeviceInfo(kCamera, rec).ok());
    EXPECT_EQ(rec.DeviceStatus, 1);
    ASSERT_TRUE(g_gw.log->wait("send MESSAGE ok"));  // keepalive, DeviceInfo answered
    // The keepalive was counted for the service's read batch.
    EXPECT_TRUE(g_gw.log->wait("Statistics[SipOptimizer]=>[1]"));

    // Live view: INVITE with our SDP, the camera's SSRC read back.
    json r = sendCmd("set_realtime_addr", {{"session_id", "s-1"}, {"channel_index", 1}, {"stream_id", 1},
                                           {"play_mode", "live"}, {"inner_server_ip", "127.0.0.1"},
                                           {"server_ip", "127.0.0.1"}, {"server_port", 30000}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["result"]["ssrc"], "0200000077");
    EXPECT_EQ(r["result"]["trans_proto"], "udp");
    // The same session id is refused before another INVITE leaves.
    size_t before = g_gw.log->mark();
    r = sendCmd("set_realtime_addr", {{"session_id", "s-1"}, {"channel_index", 1}, {"server_ip", "127.0.0.1"},
                                      {"server_port", 30000}});
    EXPECT_NE(r["error"]["errorcode"], 0);
    EXPECT_FALSE(g_gw.log->wait("invite ok", 200ms, before));
    r = sendCmd("play_start", {{"session_id", "s-1"}});
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();
    r = sendCmd("realtime_stop", {{"session_id", "s-1"}});
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_TRUE(g_gw.log->wait("send BYE ok and delete the session"));
    r = sendCmd("realtime_stop", {{"session_id", "s-1"}});
    EXPECT_EQ(r["error"]["message"], "Session not exist");

    // An accepted call whose answer cannot be read is acknowledged and
    // ended at once (sipp's scenario only ends well on ACK and BYE).
    before = g_gw.log->mark();
    r = sendCmd("set_realtime_addr", {{"session_id", "s-2"}, {"channel_index", 2}, {"server_ip", "127.0.0.1"},
                                      {"server_port", 30002}});
    EXPECT_NE(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_TRUE(g_gw.log->wait("sess:s-2,did:", 10s, before));
    EXPECT_TRUE(g_gw.log->wait("send BYE ok", 10s, before));

    // Channels added through the inner method: a new index is taken, a
    // known one refused, and the stored list follows.
    r = sendCmd("add_gb_channel", {{"device_id", kCamera},
                                   {"channels", {{{"channel_index", 3}, {"channel_id", "34020000001310000003"}},
                                                 {{"channel_index", 1}, {"channel_id", kChan1}}}}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    ASSERT_EQ(r["result"]["channels"].size(), 2u) << r.dump();
    EXPECT_EQ(r["result"]["channels"][0]["result"], 1);
    EXPECT_EQ(r["result"]["channels"][1]["result"], 0);
    EXPECT_EQ(r["result"]["channels"][1]["msg"], "ChannelIndex already exist");
    ASSERT_TRUE(client::GetRedisClient()->GetChannelInfo(kCamera, stored).ok());
    EXPECT_EQ(stored.Channels.size(), 3u);

    // Another host naming the device: answered, ignored.
    {
        before = g_gw.log->mark();
        auto other = sipp("intruder_keepalive.xml", kCamera, kPassword, false);
        EXPECT_EQ(other->wait_exit(60000), 0);
        EXPECT_TRUE(g_gw.log->wait("not the registered address, ignored", 10s, before));
    }
    // Another host calling in the device's name: declined (603), not taken
    // as the device's call.
    {
        before = g_gw.log->mark();
        qorv::test::SippOptions o;
        o.remote = "127.0.0.1:" + std::to_string(g_gw.sip_port);
        o.scenario = kScenarios + "/intruder_invite.xml";
        o.service = kGateway;
        o.keys = {{"dev", kCamera}, {"service", kGateway}};
        o.timeout = "60s";
        o.dir = g_gw.dir->path();
        o.extra = {"-i", "127.0.0.2"};
        qorv::test::SippProcess other(o);
        EXPECT_EQ(other.wait_exit(60000), 0);
        EXPECT_TRUE(g_gw.log->wait("is not the device's address, declined", 10s, before));
    }

    // The catalogue subscription is renewed at two thirds of its hour.
    before = g_gw.log->mark();
    g_gw.clock_offset += 2400;
    EXPECT_TRUE(g_gw.log->wait("subscribe success", 10s, before));
    EXPECT_EQ(g_gw.mgr->DeviceCount(), 1u);

    // Silent past timeout_device_status on the driver's clock: dropped.
    before = g_gw.log->mark();
    g_gw.clock_offset += 601;
    ASSERT_TRUE(g_gw.log->wait(std::string("delete offline dev:") + kCamera, 10s, before));
    EXPECT_EQ(g_gw.mgr->DeviceCount(), 0u);
    ASSERT_TRUE(client::GetRedisClient()->GetDeviceInfo(kCamera, rec).ok());
    EXPECT_EQ(rec.DeviceStatus, 0);
    g_gw.clock_offset = 0;

    // No password or digest reached a log line.
    EXPECT_FALSE(g_gw.log->any(kPassword));
    ASSERT_FALSE(digest.empty());
    EXPECT_FALSE(g_gw.log->any(digest));
}

TEST_F(GbSippTest, ReplayedRegisterIsChallengedAgain)
{
    auto cam = sipp("camera_replay.xml", kReplayer, kPassword, false);
    ASSERT_TRUE(cam->started());
    EXPECT_EQ(cam->wait_exit(60000), 0);
    EXPECT_TRUE(g_gw.log->wait(std::string("dev:") + kReplayer + ",stale or unknown nonce, challenge again"));
    // The first REGISTER was taken; the replay was challenged before any
    // registry call (the scenario ends on that 401).
    EXPECT_TRUE(g_gw.log->wait(std::string("dev:") + kReplayer + " register success"));
    EXPECT_TRUE(g_gw.mgr->Driver()->DeleteDevice(1, kReplayer).ok());
}

TEST_F(GbSippTest, WrongDigestIsRefusedAndCreatesNothing)
{
    auto cam = sipp("camera_bad_auth.xml", kIntruder, "not-the-password", false);
    ASSERT_TRUE(cam->started());
    EXPECT_EQ(cam->wait_exit(60000), 0);
    EXPECT_TRUE(g_gw.log->wait(std::string("dev:") + kIntruder + ",statusCode:400 register auth fail"));
    // It was the registry that refused the digest.
    EXPECT_TRUE(poll([] {
        return g_registry.log().find(std::string("dev:") + kIntruder + " password mismatch") != std::string::npos;
    }, 10000));
    std::shared_ptr<gbsignal::framework::Device> d;
    EXPECT_TRUE(g_gw.mgr->Driver()->FindDevice(kIntruder, d).failed());
}

// A response computed without the password: HA1 as the digest of the
// empty text, which anyone can compute.  Under an algorithm the registry
// does not know, such a response once registered the device, logged it out
// and moved it; it must be refused, while the device's own answer (in upper-
// or lower-case hex) is taken.
TEST_F(GbSippTest, ForgedDigestsAreRefusedOverUdp)
{
    const std::string id = kForged;
    auto forged = [](const char *hash) {
        return [hash](const std::string &, const std::string &nonce, const std::string &uri) {
            return DigestHex(hash, DigestHex(hash, "") + ":" + nonce + ":" + DigestHex(hash, "REGISTER:" + uri));
        };
    };
    auto right = [&](bool upper) {
        return [id, upper](const std::string &realm, const std::string &nonce, const std::string &uri) {
            std::string r = DigestHex("MD5", DigestHex("MD5", id + ":" + realm + ":" + kPassword) + ":" + nonce + ":" +
                                                 DigestHex("MD5", "REGISTER:" + uri));
            if (upper)
                for (char &ch : r) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return r;
        };
    };
    std::shared_ptr<gbsignal::framework::Device> d;
    struct Attack {
        const char *algorithm;
        const char *hash;
    } attacks[] = {{"Sha-256", "SHA-256"}, {"Sha-256", "MD5"}, {"X", "MD5"},           {"md5-sess", "MD5"},
                   {"AKAv1-MD5", "MD5"},   {"SHA-512", "SHA-256"}, {"\"MD5 \"", "MD5"}};
    // The registry's own route refuses them too (the gateway does not
    // forward them, but another gateway or a caller of the route might).
    const std::string realm = id, nonce = "n0nce", uri = std::string("sip:") + kGateway + "@3402000000";
    auto authBody = [&](const std::string &algorithm, const std::string &response) {
        return json{{"DeviceID", id}, {"sip_server_ip", "127.0.0.1"}, {"sip_server_port", g_gw.sip_port},
                    {"algorithm", algorithm}, {"user_name", id}, {"realm", realm}, {"uri", uri},
                    {"nonce", nonce}, {"response", response}, {"access_protocol", "T28181"}};
    };
    for (const Attack &a : attacks) {
        SCOPED_TRACE(std::string("registry ") + a.algorithm + " " + a.hash);
        json reply =
            g_registry.call("/v1/paas/fleetreg/auth/" + id, authBody(a.algorithm, forged(a.hash)(realm, nonce, uri)));
        EXPECT_EQ(reply.value("code", 0), 1009) << reply.dump();
    }
    json reply = g_registry.call("/v1/paas/fleetreg/auth/" + id, authBody("MD5", right(true)(realm, nonce, uri)));
    EXPECT_EQ(reply.value("code", 0), 1000) << reply.dump();

    UdpDevice dev(g_gw.sip_port);
    for (const Attack &a : attacks) {
        SCOPED_TRACE(std::string(a.algorithm) + " " + a.hash);
        UdpDevice::Answer r = dev.registerWith(id, a.algorithm, 3600, forged(a.hash));
        EXPECT_GE(r.status, 400) << r.text;
        EXPECT_TRUE(g_gw.mgr->Driver()->FindDevice(id, d).failed());
    }
    // The device's own answer in upper-case hex (and an algorithm named in
    // the header's usual way) registers it.
    UdpDevice::Answer r = dev.registerWith(id, "MD5", 3600, right(true));
    ASSERT_EQ(r.status, 200) << r.text;
    ASSERT_TRUE(g_gw.mgr->Driver()->FindDevice(id, d).ok());
    // A forged logout and a forged move from elsewhere change nothing.
    for (const Attack &a : attacks) {
        SCOPED_TRACE(std::string("logout ") + a.algorithm);
        r = dev.registerWith(id, a.algorithm, 0, forged(a.hash));
        EXPECT_GE(r.status, 400) << r.text;
        UdpDevice other(g_gw.sip_port);
        r = other.registerWith(id, a.algorithm, 3600, forged(a.hash));
        EXPECT_GE(r.status, 400) << r.text;
    }
    ASSERT_TRUE(g_gw.mgr->Driver()->FindDevice(id, d).ok());
    // The device's own logout (lower-case hex, no algorithm named) works
    // (the device is dropped just after its 200 leaves).
    size_t before = g_gw.log->mark();
    r = dev.registerWith(id, "", 0, right(false));
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_TRUE(g_gw.log->wait("dev:" + id + " handle unregister,err:<nil>", 10s, before));
    EXPECT_TRUE(g_gw.mgr->Driver()->FindDevice(id, d).failed());
}

// Answers made as RFC 2617 allows beyond the plain MD5: MD5-sess with a
// client nonce and no qop (HA1 = MD5(MD5(user:realm:password):nonce:
// cnonce)), and qop "auth" with a nonce count, whose count must rise from
// one answer to the next: the same answer sent again, from elsewhere, is
// challenged afresh.  The real registry checks each.
TEST_F(GbSippTest, Md5SessAndQopAnswersRegister)
{
    const std::string id = kSess, cnonce = "0a4f113b";
    auto ha1 = [&](const std::string &realm) { return DigestHex("MD5", id + ":" + realm + ":" + kPassword); };
    auto sess = [&](const std::string &realm, const std::string &nonce, const std::string &uri) {
        const std::string h1 = DigestHex("MD5", ha1(realm) + ":" + nonce + ":" + cnonce);
        return DigestHex("MD5", h1 + ":" + nonce + ":" + DigestHex("MD5", "REGISTER:" + uri));
    };
    auto qop = [&](const std::string &nc) {
        return [&, nc](const std::string &realm, const std::string &nonce, const std::string &uri) {
            return DigestHex("MD5", ha1(realm) + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" +
                                        DigestHex("MD5", "REGISTER:" + uri));
        };
    };
    std::shared_ptr<gbsignal::framework::Device> d;
    UdpDevice dev(g_gw.sip_port);
    UdpDevice::Answer c = dev.registerOnce(id, "", 3600);
    ASSERT_EQ(c.status, 401) << c.text;
    UdpDevice::Answer r =
        dev.registerOnce(id, dev.authorization(id, c.text, "MD5-sess", sess, ",cnonce=\"" + cnonce + "\""), 3600);
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_TRUE(g_gw.mgr->Driver()->FindDevice(id, d).ok());

    c = dev.registerOnce(id, "", 3600);
    ASSERT_EQ(c.status, 401) << c.text;
    const std::string first =
        dev.authorization(id, c.text, "MD5", qop("00000001"), ",qop=auth,nc=00000001,cnonce=\"" + cnonce + "\"");
    r = dev.registerOnce(id, first, 3600);
    EXPECT_EQ(r.status, 200) << r.text;
    UdpDevice elsewhere(g_gw.sip_port, "127.0.0.2");
    r = elsewhere.registerOnce(id, first, 3600);
    EXPECT_EQ(r.status, 401) << r.text;
    r = dev.registerOnce(
        id, dev.authorization(id, c.text, "MD5", qop("00000002"), ",qop=auth,nc=00000002,cnonce=\"" + cnonce + "\""),
        3600);
    EXPECT_EQ(r.status, 200) << r.text;
    ASSERT_TRUE(g_gw.mgr->Driver()->FindDevice(id, d).ok());
    EXPECT_TRUE(g_gw.mgr->Driver()->DeleteDevice(1, id).ok());
}

// Ids that are not GB28181 ids (20 digits) are refused before they reach
// the registry, Redis or a log line whole: one set of credentials cannot
// register ghosts under longer ids.
TEST_F(GbSippTest, IdsThatAreNoGb28181IdsAreRefused)
{
    const std::string id = kForged;
    UdpDevice dev(g_gw.sip_port);
    const std::string forgedAuth = "Digest username=\"" + id + "\",realm=\"" + id +
                                   "\",nonce=\"n\",uri=\"sip:x\",response=\"" + std::string(32, '0') + "\"";
    for (const std::string &ghost : std::vector<std::string>{id + "1", id.substr(0, 19), id.substr(0, 19) + "a",
                                                             id + "?x=1#frag", id + "%3Fx%3D1"}) {
        SCOPED_TRACE(ghost);
        for (const std::string &auth : {std::string(), forgedAuth}) {
            size_t before = g_gw.log->mark();
            UdpDevice::Answer r = dev.registerOnce(ghost, auth, 3600);
            EXPECT_EQ(r.status, 400) << r.text;
            EXPECT_TRUE(g_gw.log->wait("is not a GB28181 id, respond 400", 5s, before));
        }
        size_t before = g_gw.log->mark();
        UdpDevice::Answer r = dev.message(ghost, "<?xml version=\"1.0\"?><Notify><CmdType>Keepalive</CmdType><SN>1"
                                                 "</SN><DeviceID>" + ghost + "</DeviceID></Notify>");
        EXPECT_EQ(r.status, 400) << r.text;
        EXPECT_TRUE(g_gw.log->wait("is not a GB28181 id, respond 400", 5s, before));
        std::shared_ptr<gbsignal::framework::Device> d;
        EXPECT_TRUE(g_gw.mgr->Driver()->FindDevice(ghost, d).failed());
    }
    std::shared_ptr<gbsignal::framework::Device> d;
    EXPECT_TRUE(g_gw.mgr->Driver()->FindDevice(id, d).failed());
    // A log line shows an id that is no id escaped: no forged line.
    {
        size_t before = g_gw.log->mark();
        UdpDevice::Answer r = dev.message(id + "\x01\x1b[2J", "<x/>");
        EXPECT_EQ(r.status, 400) << r.text;
        EXPECT_TRUE(g_gw.log->wait("\\x01\\x1b[2J] is not a GB28181 id", 5s, before));
    }
}

// A device that never answers the catalogue query has said nothing about
// its channels: the login notice announces them as the table knows them
// (offline), not online.
TEST_F(GbSippTest, ChannelsOfADeviceSilentOnTheCatalogueAreNotAnnouncedOnline)
{
    qorv::test::AmqpTestClient amqp;
    ASSERT_TRUE(amqp.open(*g_gw.mq));
    ASSERT_TRUE(amqp.exchange(client::kDeviceStatusExchange, "topic"));
    ASSERT_TRUE(amqp.queue("gb-login-silent", client::kDeviceStatusExchange, "device.status.login"));
    const std::string id = kForged;
    auto right = [id](const std::string &realm, const std::string &nonce, const std::string &uri) {
        return DigestHex("MD5", DigestHex("MD5", id + ":" + realm + ":" + kPassword) + ":" + nonce + ":" +
                                    DigestHex("MD5", "REGISTER:" + uri));
    };
    UdpDevice dev(g_gw.sip_port);  // answers nothing the gateway asks
    size_t before = g_gw.log->mark();
    ASSERT_EQ(dev.registerWith(id, "MD5", 3600, right).status, 200);
    ASSERT_TRUE(g_gw.log->wait("dev:" + id + " send login ok", 60s, before));
    json login;
    for (;;) {
        auto got = amqp.get("gb-login-silent", 20000ms);
        ASSERT_TRUE(got.has_value());
        login = json::parse(got->body)["data"]["param"];
        if (login["device_id"] == id) break;
    }
    ASSERT_EQ(login["video_channel"].size(), 2u) << login.dump();
    EXPECT_EQ(login["video_channel"][0]["channel_state"], 0);
    EXPECT_EQ(login["video_channel"][1]["channel_state"], 0);
    client::RedisChannelInfo stored;
    ASSERT_TRUE(client::GetRedisClient()->GetChannelInfo(id, stored).ok());
    ASSERT_EQ(stored.Channels.size(), 2u);
    EXPECT_EQ(stored.Channels[0].channel_state, 0);
    before = g_gw.log->mark();
    EXPECT_EQ(dev.registerWith(id, "MD5", 0, right).status, 200);
    EXPECT_TRUE(g_gw.log->wait("dev:" + id + " handle unregister,err:<nil>", 10s, before));
}

// A device that unregisters while its set-up still waits on it (here on the
// catalogue it never answers) has had its logout: the set-up ends without a
// login notice or a Redis record after it.  The catalogue wait ends on the
// gateway's own idle time; on a loaded machine the logout's round trips (the
// registry checks its digest) can take longer, and the device is then
// logged in before it leaves, which is no case of interest: that attempt is
// counted out and the device registers again.
TEST_F(GbSippTest, DeviceGoneDuringItsSetUpGetsNoLoginAfterItsLogout)
{
    const std::string id = kForged;
    auto right = [id](const std::string &realm, const std::string &nonce, const std::string &uri) {
        return DigestHex("MD5", DigestHex("MD5", id + ":" + realm + ":" + kPassword) + ":" + nonce + ":" +
                                    DigestHex("MD5", "REGISTER:" + uri));
    };
    UdpDevice dev(g_gw.sip_port);  // answers nothing the gateway asks
    bool checked = false;
    for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const size_t before = g_gw.log->mark();
        ASSERT_EQ(dev.registerWith(id, "MD5", 3600, right).status, 200);
        // The registration's line names the set-up's tag.
        ASSERT_TRUE(g_gw.log->wait("dev:" + id + " register success", 10s, before));
        const std::string line = g_gw.log->matching("dev:" + id + " register success", before).back();
        const size_t at = line.find("tag:");
        ASSERT_NE(at, std::string::npos) << line;
        const std::string tag = line.substr(at, line.find(',', at) + 1 - at);
        const std::string loginLine = tag + "dev:" + id + " send login ok";
        ASSERT_TRUE(g_gw.log->wait(tag + "megsn:", 60s, before));  // the catalogue query is out
        const size_t gone = g_gw.log->mark();
        ASSERT_EQ(dev.registerWith(id, "MD5", 0, right).status, 200);
        ASSERT_TRUE(g_gw.log->wait("dev:" + id + " handle unregister,err:<nil>", 10s, gone));
        const size_t logout = g_gw.log->first("dev:" + id + " handle unregister,err:<nil>", gone);
        if (g_gw.log->first(loginLine, before) < logout) continue;  // the set-up won the race
        // The gateway's catalogue idle time ends the wait; the set-up ends.
        EXPECT_TRUE(g_gw.log->wait("dev:" + id + " gone before its login", 30s, gone));
        EXPECT_TRUE(g_gw.log->matching(loginLine, before).empty());
        // The logout marked the record offline; no login wrote it online again.
        EXPECT_EQ(g_gw.redis->command({"HGET", std::string(client::kDeviceKeyPrefix) + id, "device_status"}).str, "0");
        checked = true;
    }
    EXPECT_TRUE(checked) << "every logout came after the set-up's login";
}

// Bodies that do not read come from anyone, unauthenticated: each is
// answered, but the log shows only a bounded prefix of it, and only so many
// such lines a second.
TEST_F(GbSippTest, BadBodiesAreLoggedAsABoundedPrefixAtALimitedRate)
{
    UdpDevice dev(g_gw.sip_port);
    const std::string body = "<Notify><CmdType>Keepalive</CmdType>" + std::string(6000, 'A') + "\r\nforged\xff";
    const size_t before = g_gw.log->mark();
    const int sent = 200;
    // The limit counts lines per second of the steady clock: the seconds
    // the sends spanned bound how many lines may have been written.
    auto second = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const int64_t first = second();
    for (int i = 0; i < sent; ++i) ASSERT_EQ(dev.message(kForged, body).status, 400) << i;
    const int64_t last = second();
    const std::vector<std::string> lines = g_gw.log->matching("[sipHandleMessageReq]", before);
    size_t bad = 0;
    for (const std::string &l : lines) {
        if (l.find("invalid msg:") == std::string::npos) continue;
        ++bad;
        EXPECT_LT(l.size(), 600u) << l.substr(0, 200);
        EXPECT_EQ(l.find('\n'), std::string::npos);
    }
    EXPECT_GE(bad, 1u);
    // 20 a second.
    EXPECT_LE(bad, static_cast<size_t>(20 * (last - first + 1))) << "of " << sent << " in " << last - first + 1 << " s";
}

}  // namespace
