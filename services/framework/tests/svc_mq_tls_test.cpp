// The publisher and the receiver over TLS to a real broker whose
// certificate (made here) names 127.0.0.1 as an IP address only: dialled by
// that address both connect and a message goes through; dialled by an
// address or a name the certificate does not carry, both are refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "amqp/amqp_tls.h"
#include "mq/mq_consumer.h"
#include "mq/mq_sender.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/test_env.h"

namespace {

using svc::Error;
using namespace svc::mq;
using qorv::amqp::IsIPLiteral;

qorv::test::RabbitMqServer *g_mq = nullptr;
qorv::test::TempDir *g_dir = nullptr;

class MqTLSTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_dir = new qorv::test::TempDir("svcmqtls");
        ASSERT_EQ(qorv::test::run_command("cd " + g_dir->path() +
                                          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -subj /CN=broker"
                                          " -addext subjectAltName=IP:127.0.0.1 -days 2 -out cert.pem >/dev/null 2>&1"),
                  0);
        // The broker reads its key as another user may: readable by all.
        chmod(g_dir->file("key.pem").c_str(), 0644);
        // The services trust the system's certificates; here that is ours.
        setenv("SSL_CERT_FILE", g_dir->file("cert.pem").c_str(), 1);
        g_mq = new qorv::test::RabbitMqServer();
        g_mq->use_tls(g_dir->file("cert.pem"), g_dir->file("key.pem"), {"127.0.0.1", "127.0.0.2"});
        ASSERT_EQ(g_mq->start(), 0);
    }
    static void TearDownTestSuite()
    {
        delete g_mq;
        delete g_dir;
    }
};

TEST(AmqpTLS, IPLiterals)
{
    for (const char *ip : {"127.0.0.1", "10.1.2.3", "::1", "fe80::1"}) EXPECT_TRUE(IsIPLiteral(ip)) << ip;
    for (const char *name : {"localhost", "broker.example", "[::1]", "127.0.0.1.nip.io", "", "1.2.3"})
        EXPECT_FALSE(IsIPLiteral(name)) << name;
}

TEST_F(MqTLSTest, TheAddressDialledIsCheckedAgainstTheCertificate)
{
    struct Case {
        const char *host;
        bool accepted;
    } cases[] = {
        {"127.0.0.1", true},   // the certificate's IP address
        {"127.0.0.2", false},  // an address it does not name
        {"localhost", false},  // a name: it has no DNS names
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string uri = g_mq->amqps_uri(c.host);
        const std::string tag = "tls" + std::to_string(++n);
        std::mutex mu;
        std::condition_variable cv;
        std::string got;
        MqConsumer consumer;
        ConsumerOptions o;
        o.exchange = tag + ".exchange";
        o.queue = tag + ".queue";
        o.routingKeys = {"k"};
        Error err = consumer.Start(uri, o, [&](const std::string &body) {
            std::lock_guard<std::mutex> g(mu);
            got = body;
            cv.notify_all();
            return Error();
        });
        EXPECT_EQ(err.ok(), c.accepted) << c.host << ": " << err.text();
        MqSender sender;
        Error sent = sender.Start(uri);
        EXPECT_EQ(sent.ok(), c.accepted) << c.host << ": " << sent.text();
        if (!c.accepted) {
            EXPECT_NE(sent.text().find("verif"), std::string::npos) << sent.text();
            continue;
        }
        Message m{o.exchange, "topic", "k", "over tls to " + std::string(c.host)};
        ASSERT_TRUE(sender.Publish(m).ok());
        std::unique_lock<std::mutex> g(mu);
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return !got.empty(); })) << c.host;
        EXPECT_EQ(got, m.Body);
        g.unlock();
        sender.Stop();
        consumer.Stop();
    }
}

}  // namespace
