// A control service's AMQP receiver: one durable queue bound to one topic
// exchange with a list of routing keys, messages handed to one callback by
// at most `handlers` tasks at once, each message acknowledged on its own.
//
// The queue is durable and stays when the service is down, so messages sent
// meanwhile wait for it.  A message whose callback fails goes back to the
// queue only after a pause that doubles with each consecutive failure (from
// `firstRetryPause` up to `maxRetryPause`), so a message that cannot be
// handled (for example while the database is down) does not loop hot.  An
// empty body is acknowledged without the callback.  A lost connection or
// channel is rebuilt every `reconnectPause` until it works.
//
// Threads: Start and Stop on the owner's thread.  The receiving task owns
// the connection (every acknowledgement is sent from it); callbacks run on
// handler threads and must be safe to run concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mq/mq_sender.h"
#include "utils/error.h"

namespace svc::mq {

struct ConsumerOptions {
    std::string exchange;
    std::string exchangeType = "topic";
    std::vector<std::string> routingKeys;
    std::string queue;
    int handlers = 2;  // below 1 becomes 1
    std::chrono::milliseconds reconnectPause{5000};
    std::chrono::milliseconds firstRetryPause{1000};
    std::chrono::milliseconds maxRetryPause{30000};
};

using ConsumerCallback = std::function<Error(const std::string &body)>;

class MqConsumer {
public:
    MqConsumer() = default;
    ~MqConsumer();
    MqConsumer(const MqConsumer &) = delete;
    MqConsumer &operator=(const MqConsumer &) = delete;

    // Connects and builds the consumer once (its error is returned), then
    // receives on a task of its own.
    Error Start(const std::string &uri, const ConsumerOptions &options, ConsumerCallback callback);
    void Stop();

    uint64_t Acked() const { return m_acked.load(); }
    uint64_t Requeued() const { return m_requeued.load(); }
    uint64_t Connects() const { return m_connects.load(); }

private:
    struct Conn;
    Error connectAndBuild();
    void receive();
    void closeConn();
    bool pause(std::chrono::milliseconds d);

    AmqpURI m_uri;
    ConsumerOptions m_opt;
    ConsumerCallback m_cb;
    Conn *m_conn = nullptr;
    std::thread m_task;
    std::atomic<bool> m_stop{false};
    std::mutex m_mu;
    std::condition_variable m_cv;
    // Finished deliveries: tag and outcome, acknowledged by the receiving task.
    std::deque<std::pair<uint64_t, bool>> m_done;
    int m_busy = 0;
    int m_failures = 0;  // consecutive callback failures
    std::vector<std::thread> m_workers;
    std::atomic<uint64_t> m_acked{0}, m_requeued{0}, m_connects{0};
};

}  // namespace svc::mq
