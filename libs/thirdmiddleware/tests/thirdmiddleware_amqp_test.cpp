// The gateway's AMQP client against a real RabbitMQ node: publishes are
// confirmed, a refused publish is reported, and an idle connection lives
// past its heartbeat interval only because the client services it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/Logging/Logger.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "thirdmiddleware/RabbitMqClient.h"

using namespace Brakmont::ThirdMiddleware;
using qorv::test::read_file;
using qorv::test::wait_for;

namespace {

class ThirdMiddlewareAmqpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new qorv::test::TempDir("tm-amqp");
        Brakmont::Infra::setLogPath(dir->path().c_str(), "amqp.log");
        mq = new qorv::test::RabbitMqServer;
        ASSERT_EQ(mq->start(), 0);
    }
    static void TearDownTestSuite()
    {
        delete mq;
        Brakmont::Infra::CLogFile::instance()->reset();
        delete dir;
    }
    static std::string logText()
    {
        Brakmont::Infra::CLogFile::instance()->flush();
        return read_file(Brakmont::Infra::CLogFile::instance()->currentPath());
    }
    static int connectionCount()
    {
        std::string out;
        // One line per connection: its channel count.
        if (mq->ctl("list_connections -q channels", &out) != 0) return -1;
        int n = 0;
        bool lineStart = true;
        for (char ch : out) {
            if (lineStart && ch >= '0' && ch <= '9') ++n;
            lineStart = ch == '\n';
        }
        return n;
    }
    static int connect(CRabbitMqClient &c) { return c.connect(mq->host(), mq->port(), mq->user(), mq->password()); }

    static qorv::test::TempDir *dir;
    static qorv::test::RabbitMqServer *mq;
};

qorv::test::TempDir *ThirdMiddlewareAmqpTest::dir;
qorv::test::RabbitMqServer *ThirdMiddlewareAmqpTest::mq;

TEST_F(ThirdMiddlewareAmqpTest, PublishedMessagesAreConfirmedAndConsumed)
{
    CRabbitMqClient c;
    EXPECT_EQ(c.publish("{}", "device.status.exchange", "x"), -1);  // not connected
    ASSERT_EQ(connect(c), 0);
    int passive = 0;
    ASSERT_EQ(c.exchangeDeclare("device.status.exchange", "topic", passive), 0);
    ASSERT_EQ(c.queueDeclare("tm-status"), 0);
    ASSERT_EQ(c.queueBind("tm-status", "device.status.exchange", "device.#"), 0);
    for (const char *body : {"{\"sn\":\"a\"}", "{\"sn\":\"b\"}"})
        EXPECT_EQ(c.publish(body, "device.status.exchange", "device.online"), 0);
    std::vector<std::string> got;
    struct timeval wait = {2, 0};
    EXPECT_EQ(c.consumer("tm-status", got, 3, &wait), 0);  // two of three arrive
    EXPECT_EQ(got, (std::vector<std::string>{"{\"sn\":\"a\"}", "{\"sn\":\"b\"}"}));
    // Queues are auto-deleted once their consumer leaves: a fresh one.
    ASSERT_EQ(c.queueDeclare("tm-empty"), 0);
    got.clear();
    wait = {0, 300000};
    EXPECT_EQ(c.consumer("tm-empty", got, 1, &wait), -2);  // nothing arrives
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(c.queueDeclare("tm-other"), 0);
    EXPECT_EQ(c.consumer("tm-other", got, 0, &wait), 0);
    ASSERT_EQ(c.queueDeclare("tm-bound"), 0);
    EXPECT_EQ(c.queueBind("tm-bound", "device.status.exchange", "x.#"), 0);
    EXPECT_EQ(c.queueUnbind("tm-bound", "device.status.exchange", "x.#"), 0);
    EXPECT_EQ(c.queueDelete("tm-bound", 0), 0);
    EXPECT_EQ(c.disconnect(), 0);
    EXPECT_EQ(c.disconnect(), 0);
}

TEST_F(ThirdMiddlewareAmqpTest, RefusalsAreReported)
{
    CRabbitMqClient c;
    ASSERT_EQ(connect(c), 0);
    int passive = 1;
    EXPECT_EQ(c.exchangeDeclare("no.such.exchange", "topic", passive), -1);
    EXPECT_NE(logText().find("server channel error :404"), std::string::npos);
    // A publish to an exchange that does not exist is not confirmed.
    EXPECT_EQ(c.publish("lost?", "no.such.exchange", "k"), -4);
    // The client keeps working afterwards.
    passive = 0;
    EXPECT_EQ(c.exchangeDeclare("tm.ok", "topic", passive), 0);
    EXPECT_EQ(c.publish("kept", "tm.ok", "k"), 0);
    CRabbitMqClient wrong;
    EXPECT_EQ(wrong.connect(mq->host(), mq->port(), mq->user(), "not-the-password"), -4);
    EXPECT_NE(logText().find("Logging in"), std::string::npos);
    EXPECT_EQ(logText().find("not-the-password"), std::string::npos);
    EXPECT_EQ(logText().find(mq->password()), std::string::npos);
    CRabbitMqClient dead;
    EXPECT_EQ(dead.connect("127.0.0.1", qorv::test::free_tcp_port(), "u", "p"), -3);
    EXPECT_FALSE(dead.connected());
}

TEST_F(ThirdMiddlewareAmqpTest, AnIdleConnectionSurvivesItsHeartbeat)
{
    // Heartbeat 1 s: the broker drops a peer that stays silent for two
    // intervals.  The serviced client is still there after many intervals
    // and publishes; the unserviced one is dropped by the broker.
    CRabbitMqClient serviced, silent;
    serviced.setHeartbeat(1);
    silent.setHeartbeat(1);
    silent.setHeartbeatService(false);
    ASSERT_EQ(connect(serviced), 0);
    ASSERT_EQ(connect(silent), 0);
    int passive = 0;
    ASSERT_EQ(serviced.exchangeDeclare("tm.idle", "topic", passive), 0);
    // The broker closes the silent connection (its own event; listing the
    // connections takes about a second, so the two are not waited for).
    ASSERT_TRUE(wait_for([] { return connectionCount() == 1; }, 60000));
    // Six more intervals on the serviced one.
    unsigned long passes = serviced.heartbeatPasses();
    ASSERT_TRUE(wait_for([&] { return serviced.heartbeatPasses() >= passes + 12; }, 60000));
    EXPECT_EQ(connectionCount(), 1);
    EXPECT_EQ(serviced.publish("after idle", "tm.idle", "k"), 0);
    EXPECT_LT(silent.publish("after idle", "tm.idle", "k"), 0);
}

TEST_F(ThirdMiddlewareAmqpTest, ABrokerThatWentAwayIsReconnected)
{
    CRabbitMqClient c;
    ASSERT_EQ(connect(c), 0);
    int passive = 0;
    ASSERT_EQ(c.exchangeDeclare("tm.restart", "topic", passive), 0);
    ASSERT_EQ(mq->stop_app(), 0);  // every connection dropped
    EXPECT_LT(c.publish("while away", "tm.restart", "k"), 0);
    ASSERT_EQ(mq->start_app(), 0);
    // The owner's recovery: disconnect, connect, publish again.
    c.disconnect();
    ASSERT_EQ(connect(c), 0);
    EXPECT_EQ(c.publish("after", "tm.restart", "k"), 0);
}

}  // namespace
