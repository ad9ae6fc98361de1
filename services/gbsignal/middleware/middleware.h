// The gateway's connections to RabbitMQ and Redis.
//
// MqWorker is the framework's confirm-mode publisher (svc::mq::MqSender)
// with the gateway's sizing: room for 5000 queued messages and a pause of
// 10 s between connect attempts.  Like the framework it keeps retrying a
// message the broker refused or did not confirm, and publishes persistent
// messages, so a notice queued here is not lost to a broker restart.
// ConnectRedis is the framework's pool set-up (a Redis that does not answer
// at start ends the process with "ping redis failed, error: ").
//
// Threads: Publish may be called from any thread; the worker's publishing
// task alone owns the AMQP connection.  The pool locks itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "database/redis_pool.h"
#include "mq/mq_sender.h"
#include "utils/error.h"

namespace gbsignal::middleware {

inline constexpr size_t kMqQueueSize = 5000;
inline constexpr std::chrono::milliseconds kMqReconnectInterval{10000};

// One message and the tag of the operation that sent it (for log lines).
struct Message {
    std::string ExchangeName;
    std::string ExchangeType;
    std::string RoutingKey;
    std::string Body;
    uint64_t TagID = 0;
};

class MqWorker {
public:
    MqWorker();
    ~MqWorker();
    // Connects; a failed connect is returned and the worker stays unusable.
    svc::Error Start(const std::string &uri);
    // Queued without waiting; "mq: message buffer queue is full" when 5000
    // messages wait already.
    svc::Error Publish(const Message &m);
    void Stop();
    svc::mq::MqSender &Sender() { return *m_sender; }

private:
    std::unique_ptr<svc::mq::MqSender> m_sender;
};

// A started worker, or the connect error.
svc::Error CreateMqWorker(const std::string &uri, std::unique_ptr<MqWorker> &out);

// The 32 lower-case hexadecimal digits of MD5(exchange ":" type): the name
// under which the worker's log lines know a channel.
std::string ChannelID(const std::string &exchangeName, const std::string &exchangeType);

inline std::shared_ptr<svc::database::RedisPool> ConnectRedis(const std::string &host, int64_t port,
                                                              const std::string &password)
{
    return svc::database::ConnectRedis(host, port, password);
}

}  // namespace gbsignal::middleware
