// A small blocking AMQP 0-9-1 client for RabbitMQ (rabbitmq-c): one
// connection, one channel number; every operation opens the channel, does
// its work and closes it again.
//
// Publishing, its confirms and the heartbeat servicing are libs/amqp's
// publisher (amqp/publisher.h); this class keeps the gateway's results,
// lock and log lines.  publish asks for publisher confirms: 0 means the
// broker confirmed the message (routed and, for durable queues, stored),
// -4 that it refused it (nack) or did not confirm within the confirm
// time-out (5 s unless set).
// The heartbeat negotiated at connect (5 s unless set) is serviced by a
// background pass every half interval while the connection is idle, so an
// idle connection survives; a connection the broker or the network closed
// shows as a failure of the next operation (the owner disconnects and
// connects again).  The password never goes to the log.
//
// Results: 0 success, negative codes per operation (see below).
//
// Threads: every operation takes the client's lock (the heartbeat pass
// too), so operations from several threads are serialised.
#pragma once

#include <sys/time.h>

#include <string>
#include <vector>

namespace Brakmont {
namespace ThirdMiddleware {

class CRabbitMqClientImpl;

class CRabbitMqClient {
public:
    static CRabbitMqClient *instance();

    CRabbitMqClient();
    ~CRabbitMqClient();
    CRabbitMqClient(const CRabbitMqClient &) = delete;
    CRabbitMqClient &operator=(const CRabbitMqClient &) = delete;

    // Before connect.  heartbeat 0 switches heartbeats off.
    void setHeartbeat(int seconds);
    void setConfirmTimeout(int ms);
    // false: no background heartbeat pass (for tests of what it prevents).
    void setHeartbeatService(bool on);

    // 0; -1 no connection state; -2 no TCP socket; -3 socket open failed;
    // -4 login failed.
    int connect(const std::string &host, int port, const std::string &user, const std::string &password);
    // 0 (also when not connected); -1 the close handshake failed; -2
    // releasing the connection failed.
    int disconnect();
    bool connected();

    // 0; -1 not connected or refused.
    int exchangeDeclare(const std::string &exchange, const std::string &type, const int &passive);
    int queueDeclare(const std::string &queue);
    int queueBind(const std::string &queue, const std::string &exchange, const std::string &bindingKey);
    int queueUnbind(const std::string &queue, const std::string &exchange, const std::string &bindingKey);
    // 0; -1 not connected; -2 channel open failed; -3 delete failed.
    int queueDelete(const std::string &queue, int ifUnused);
    // 0 confirmed; -1 not connected; -2 channel open or confirm mode
    // failed; -3 publish failed; -4 refused or not confirmed in time.
    int publish(const std::string &message, const std::string &exchange, const std::string &routingKey);
    // Fetches up to `count` messages, waiting at most `timeout` for each
    // (null: no limit).  0 (at least one received, or none wanted); -1 not
    // connected; -2 channel open failed or nothing arrived; -3 subscribe
    // failed or a server exception; -4 acknowledgement failed.
    int consumer(const std::string &queue, std::vector<std::string> &messages, int count, struct timeval *timeout);

    // Background heartbeat passes made on a connected client.
    unsigned long heartbeatPasses();

private:
    CRabbitMqClientImpl *m_impl;
};

}  // namespace ThirdMiddleware
}  // namespace Brakmont
