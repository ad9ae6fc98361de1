// The device-status messages the registry publishes on the topic exchange
// "device.status.exchange", in the gateways' envelope (message_source
// "gbsignal"); today the logout notice of a device the migration moves.
// Publishing is the framework's confirm-mode AMQP publisher with a queue of
// 5000 messages and a reconnection every 10 s.
//
// Threads: Send may be called from any task; the publisher's own task owns
// the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "mq/mq_sender.h"
#include "utils/error.h"

namespace fleetreg::mq {

inline constexpr const char *kDeviceStatusExchange = "device.status.exchange";
inline constexpr const char *kLogoutRoutingKey = "device.status.logout";

// "amqp://user:password@host:port/" with the credentials percent-encoded;
// "amqps" when the port is 5671.
std::string BrokerURI(const std::string &user, const std::string &password, const std::string &host, int64_t port);

class DeviceStatusPublisher {
public:
    DeviceStatusPublisher();
    // Connects; a broker that cannot be reached is an error (the caller
    // ends the process at start).
    svc::Error Start(const std::string &uri);
    void Stop();

    // Wraps `payload` into the envelope and queues it.
    svc::Error SendMessageSpecifyExchange(uint64_t tag, const std::string &exchange, const std::string &type,
                                          const std::string &routingKey, const nlohmann::ordered_json &payload);
    // {"method":"logout","param":{"device_id","device_name","time"}}.
    svc::Error SendLogout(const std::string &deviceId, const std::string &deviceName, const std::string &time);

    svc::mq::MqSender &sender() { return *m_sender; }

private:
    std::unique_ptr<svc::mq::MqSender> m_sender;
    std::atomic<uint64_t> m_counter{0};
};

}  // namespace fleetreg::mq
