// The device gateway as a process, over real SIP from the test's own
// cameras on loopback addresses, the registry a stand-in on real HTTP and
// Redis, RabbitMQ and the key agent real:
//  - a camera whose REGISTER carries a second Contact naming another
//    address is recorded, and sent its next requests, where the datagram
//    came from;
//  - wrong digests for a camera's id from another address, naming the
//    camera's own address in their Contacts, do not make the camera's own
//    registrations wait.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "tests/sip_register_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/sipp_process.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

namespace {

using Peer = sip::testutil::RegisterPeer;

const std::string kGateway = "34020000002000000001";
const std::string kMoved = "34020000001320000301";    // registers naming another address
const std::string kTargeted = "34020000001320000302";  // whose password someone guesses
const std::string kProbe = "34020000001320000399";     // no such camera: only challenged
const std::string kPassword = "camera-" + qorv::test::random_text(10);
const std::string kSecret = "gbsignal-key-" + qorv::test::random_text(12);

struct Gateway {
    qorv::test::TempDir dir{"gbsignal-sip"};
    qorv::test::KeldAgentProcess agent;
    qorv::test::RedisServer redis{"redis-" + qorv::test::random_text(10)};
    qorv::test::RabbitMqServer mq;
    qorv::test::FakeFleetreg registry;
    int sipPort = qorv::test::free_udp_tcp_port();
    std::unique_ptr<qorv::test::ChildProcess> process;
};
Gateway *g;

class GbsignalProcessSip : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g = new Gateway();
        ASSERT_EQ(g->agent.start(), 0);
        ASSERT_EQ(g->redis.start(), 0);
        ASSERT_EQ(g->mq.start(), 0);
        ASSERT_EQ(g->registry.start(), 0);
        for (const std::string &id : {kMoved, kTargeted}) {
            qorv::test::FleetregDevice d;
            d.password = kPassword;
            g->registry.add_device(id, d);
        }
        YAML::Node y = YAML::LoadFile(qorv::test::source_dir() + "/services/gbsignal/conf/gbsignal.yaml");
        y["log"]["path"] = g->dir.file("logs");
        y["keld_agent"]["sock"] = g->agent.socket_path();
        y["api_service"]["listening_port"] = qorv::test::free_tcp_port();
        y["gb_sip"]["sip_listen_port"] = std::vector<int>{g->sipPort};
        y["gb_sip"]["sip_id"] = kGateway;
        y["paas_elb_addr"] = g->registry.address();
        y["rabbitmq"]["username"] = g->mq.user();
        y["rabbitmq"]["password"] = g->agent.encrypt_field(g->mq.password());
        y["rabbitmq"]["port"] = g->mq.port();
        y["redis"]["password"] = g->agent.encrypt_field(g->redis.password());
        y["redis"]["port"] = g->redis.port();
        y["jwt"]["secret"] = g->agent.encrypt_field(kSecret);
        YAML::Emitter out;
        out << y;
        const std::string path = g->dir.file("gbsignal.yaml");
        ASSERT_TRUE(qorv::test::write_file(path, std::string(out.c_str()) + "\n"));
        qorv::test::ReadySignal ready;
        qorv::test::ChildOptions o;
        o.env.push_back(ready.env());
        o.output = qorv::test::ChildOptions::Output::File;
        o.output_file = g->dir.file("gbsignal.out");
        g->process =
            std::make_unique<qorv::test::ChildProcess>(std::vector<std::string>{GBSIGNAL_BINARY, "-c", path}, o);
        ASSERT_EQ(ready.wait(*g->process), qorv::test::StartWait::Ready) << qorv::test::read_file(o.output_file);
        // A REGISTER answered is the sign that the SIP services listen.
        Peer probe(g->sipPort, kGateway, "127.0.0.9");
        ASSERT_TRUE(qorv::test::wait_for([&] { return probe.registerOnce(kProbe, "", 3600).status == 401; }, 30000))
            << qorv::test::read_file(o.output_file);
    }
    static void TearDownTestSuite()
    {
        if (g && g->process) g->process->stop(20000);
        delete g;
        g = nullptr;
    }
};

// A REGISTER with the camera's own Contact and a second one naming
// 127.0.0.77:5555: admitted, and the gateway's queries of the new device
// go to where the REGISTER came from, not to the address a Contact names.
TEST_F(GbsignalProcessSip, SecondContactDoesNotMoveTheCamera)
{
    Peer camera(g->sipPort, kGateway, "127.0.0.1");
    camera.setSecondContact("127.0.0.77:5555");
    Peer::Answer r = camera.registerWith(kMoved, "MD5", 3600, Peer::Md5(kMoved, kPassword));
    ASSERT_EQ(200, r.status) << r.text;
    const std::string query = camera.nextRequest("MESSAGE");
    EXPECT_FALSE(query.empty()) << "no MESSAGE reached the camera's own address";
}

// Rounds of six wrong guesses from 127.0.0.2 (more than the guard lets
// pass before it makes their sender wait), each naming the camera's own
// address in both its Contacts, then a registration of the camera from
// that address with its password: every one of the camera's thirty is
// admitted.
TEST_F(GbsignalProcessSip, GuessesNamingTheCamerasAddressDoNotHoldItBack)
{
    Peer camera(g->sipPort, kGateway, "127.0.0.1");
    ASSERT_EQ(200, camera.registerWith(kTargeted, "MD5", 3600, Peer::Md5(kTargeted, kPassword)).status);
    Peer guesser(g->sipPort, kGateway, "127.0.0.2");
    const std::string own = "127.0.0.1:" + std::to_string(camera.port());
    guesser.setContact(own);
    guesser.setSecondContact(own);
    int admitted = 0, guessesAnswered = 0;
    std::string refused;
    for (int i = 0; i < 30; ++i) {
        for (int k = 0; k < 6; ++k) {
            Peer::Answer guess = guesser.registerWith(kTargeted, "MD5", 3600,
                                                      Peer::Md5(kTargeted, "guess-" + std::to_string(i * 6 + k)));
            if (guess.status != 0) ++guessesAnswered;
            EXPECT_NE(200, guess.status) << guess.text;
        }
        Peer::Answer mine = camera.registerWith(kTargeted, "MD5", 3600, Peer::Md5(kTargeted, kPassword));
        if (mine.status == 200)
            ++admitted;
        else if (refused.empty())
            refused = mine.text;
    }
    EXPECT_EQ(180, guessesAnswered);
    EXPECT_EQ(30, admitted) << refused;
}

}  // namespace
