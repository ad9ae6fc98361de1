// The connections to RabbitMQ and Redis of the two GB28181 gateways (the
// device gateway gbsignal and the platform gateway federator), and the
// status envelope both publish their notices in.
//
// MqWorker is the framework's confirm-mode publisher (svc::mq::MqSender)
// with the gateways' sizing: room for 5000 queued messages and a pause of
// 10 s between connect attempts.  Like the framework it keeps retrying a
// message the broker refused or did not confirm, and publishes persistent
// messages, so a notice queued here is not lost to a broker restart.
// The status notices are classed for the queue's room (see
// ClassifyStatusNotice): a flood of one platform's catalogue changes cannot
// push out another's login.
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
#include <string_view>

#include "database/redis_pool.h"
#include <nlohmann/json.hpp>

#include "mq/mq_sender.h"
#include "utils/error.h"

namespace gb28181::gateway {

inline constexpr size_t kMqQueueSize = 5000;
inline constexpr std::chrono::milliseconds kMqReconnectInterval{10000};

// One message and the tag of the operation that sent it (for log lines).
// `Class` and `Key` are its room in the queue (svc::mq::Message).
struct Message {
    std::string ExchangeName;
    std::string ExchangeType;
    std::string RoutingKey;
    std::string Body;
    uint64_t TagID = 0;
    svc::mq::MessageClass Class = svc::mq::MessageClass::kNotice;
    std::string Key;
};

class MqWorker {
public:
    MqWorker();
    // Another sizing (tests).
    explicit MqWorker(const svc::mq::SenderOptions &options);
    ~MqWorker();
    // Connects; a failed connect is returned and the worker stays unusable.
    svc::Error Start(const std::string &uri);
    // Queued without waiting; "mq: message buffer queue is full" when 5000
    // messages wait already (see svc::mq::MqSender for which give way).  A
    // refusal is logged through a count-and-summarise limit.
    svc::Error Publish(const Message &m);
    void Stop();
    svc::mq::MqSender &Sender() { return *m_sender; }

private:
    std::unique_ptr<svc::mq::MqSender> m_sender;
    qorv::LogLimiter m_failLog;
};

// A started worker, or the connect error.
svc::Error CreateMqWorker(const std::string &uri, std::unique_ptr<MqWorker> &out);

// The 32 lower-case hexadecimal digits of MD5(exchange ":" type): the name
// under which the worker's log lines know a channel.
std::string ChannelID(const std::string &exchangeName, const std::string &exchangeType);

inline std::shared_ptr<svc::database::RedisPool> ConnectRedis(const std::string &host, int64_t port,
                                                              const std::string &password,
                                                              size_t max_idle = svc::database::RedisPoolOptions{}.max_idle)
{
    return svc::database::ConnectRedis(host, port, password, max_idle);
}

// The room a status notice takes in the queue: a login or logout (a routing
// key ending in ".login" or ".logout") is a notice; every other (names,
// channel states, catalogue and resource changes) is churn about the
// body's param.platform_id, else its param.device_id (`body` null: no key).
// The builders below call it; a caller that knows better what a notice is
// about may set Key afterwards.
void ClassifyStatusNotice(const std::string &routingKey, const nlohmann::ordered_json *body, Message &m);

// ---- the status envelope ----
//
// Every notice is a body {"method", "param"} wrapped in the envelope
// {"message_id", "message_type" (the routing key), "message_source" (the
// gateway's word), "push_time" (RFC 3339 in Asia/Shanghai), "data"},
// written as compact JSON without HTML escaping (&, <, > and = stand as
// themselves).

// The envelope's message id: the process-wide counter after its increment,
// modulo 2000000000 (the first message has 1).
int32_t NextMessageID();
// Tests only: the counter's value.
void SetMessageCounterForTest(uint64_t value);
// RFC 3339 to the second in Asia/Shanghai ("2024-05-31T10:00:00+08:00"),
// or the error when the zone is not installed.
svc::Error ShanghaiPushTime(std::string &out);
// `body` in the envelope of `source`, as the message to queue.
svc::Error BuildStatusMessage(uint64_t tag, const std::string &source, const std::string &exchangeName,
                              const std::string &exchangeType, const std::string &routingKey,
                              const nlohmann::ordered_json &body, Message &out);
// The same message with the body already written (a JSON value's compact
// text in strict UTF-8, put in as it stands).
svc::Error BuildStatusMessageText(uint64_t tag, const std::string &source, const std::string &exchangeName,
                                  const std::string &exchangeType, const std::string &routingKey,
                                  std::string_view bodyText, Message &out);

}  // namespace gb28181::gateway
