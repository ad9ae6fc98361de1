// The device-status publisher: extgate's notices of devices logging in and
// out and of name and channel changes, published on the RabbitMQ topic
// exchange "device.status.exchange" for consumers outside the system.
//
// Callers only queue a message (sendMessage never waits for the broker);
// one job on the publisher's own thread publishes the queue in arrival
// order, up to kDeviceStatusBatch messages per pass (a pass about every
// 10 ms), each with a publisher confirm, so that a burst of logins (a
// thousand devices added at once) leaves within seconds.  A publish that fails puts the message back at the head of the
// queue and reconnects; while the broker stays away a new connect is tried
// at most once per reconnect pause (1 s), so the thread neither spins nor
// floods the log.
//
// The queue is bounded (kDeviceStatusQueueMax messages unless set): when it
// is full the oldest message is dropped to make room, since a newer notice
// of a device supersedes an older one; every drop is counted and logged.
//
// Envelope, compact JSON: {"data": <the body>, "message_id": Unix
// microseconds, "message_source": "extgate", "message_type": <the routing
// key>, "push_time": RFC 3339 local time with the host's real offset}.
//
// Threads: sendMessage, queued and dropped from any thread (one mutex,
// held only to queue and take a message); the AMQP client is the job
// thread's alone.  init and start are the owner's, at start-up.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "infra/SingleThread.h"
#include "thirdmiddleware/RabbitMqClient.h"

namespace extgate {

constexpr const char *kDeviceStatusExchange = "device.status.exchange";
constexpr size_t kDeviceStatusQueueMax = 10000;
constexpr int kDeviceStatusBatch = 100;

class MQClient {
public:
    MQClient(const std::string &exchange, const std::string &type, size_t max_queue = kDeviceStatusQueueMax);
    ~MQClient();
    MQClient(const MQClient &) = delete;
    MQClient &operator=(const MQClient &) = delete;

    // Stores the broker settings; 0.
    int init(const std::string &host, int port, const std::string &user, const std::string &password);
    // 0 when connected and the publishing job runs; 1 when the connection
    // failed (logged; nothing is published then).
    int start();
    // Queues `body` in its envelope under the routing key `message_type`;
    // always 0 (a full queue drops its oldest message).
    int sendMessage(const std::string &message_type, const Json::Value &body);
    // One pass of the publishing job; 0 (the job stays attached).
    int threadPoolProc();

    // Before start: the pause between connect attempts while the broker
    // is away.
    void setReconnectPause(int ms) { m_reconnectPauseMs = ms; }
    size_t queued();
    uint64_t dropped() const { return m_dropped.load(); }
    uint64_t published() const { return m_published.load(); }

    // The envelope text of one message (for tests and the log).
    static std::string Envelope(const std::string &message_type, const Json::Value &body);

private:
    struct Message {
        std::string type;
        std::string text;
    };

    std::string m_exchange, m_type;
    size_t m_max;
    std::string m_host;
    int m_port = 0;
    std::string m_user, m_password;

    std::mutex m_mutex;
    std::deque<std::shared_ptr<const Message>> m_queue;
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_published{0};

    // The job thread's own.
    Brakmont::ThirdMiddleware::CRabbitMqClient m_client;
    bool m_connected = false;
    int m_reconnectPauseMs = 1000;
    uint64_t m_nextConnectMs = 0;
    std::atomic<bool> m_started{false};

    // Last member: its thread stops first when the publisher ends.
    std::unique_ptr<Brakmont::Infra::CSingleThread> m_thread;
};

}  // namespace extgate
