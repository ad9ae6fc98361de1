// The device-status notices the gateway publishes on RabbitMQ, and their
// envelope.
//
// Every notice is a body {"method", "param"} wrapped in the envelope
// {"message_id", "message_type" (the routing key), "message_source"
// "gbsignal", "push_time" (RFC 3339 in Asia/Shanghai), "data"}, written as
// compact JSON without HTML escaping, and handed to the MQ worker, which
// publishes it on its own task.  Notices are fire-and-forget: success means
// queued.
//
// Exchanges and routing keys:
//   "device.status.exchange": "device.status.login", "device.status.logout",
//       "device.status.device_name_notice", "device.status.channel_name_notice",
//       "device.status.channel_state_notice";
//   "device.channel_configured_state_notice.exchange":
//       "device.channel_configured_state_notice.channel_state_notice".
//
// Threads: SendMessageSpecifyExchange may be called from any thread; the
// message counter changes by atomic increment only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gbsignal/global/errors.h"
#include "gateway/middleware.h"
#include "utils/error.h"

namespace gbsignal::client {

inline constexpr const char *kDeviceStatusExchange = "device.status.exchange";
inline constexpr const char *kConfiguredStateExchange = "device.channel_configured_state_notice.exchange";
inline constexpr const char *kKeyLogin = "device.status.login";
inline constexpr const char *kKeyLogout = "device.status.logout";
inline constexpr const char *kKeyDeviceName = "device.status.device_name_notice";
inline constexpr const char *kKeyChannelName = "device.status.channel_name_notice";
inline constexpr const char *kKeyChannelState = "device.status.channel_state_notice";
inline constexpr const char *kKeyConfiguredState = "device.channel_configured_state_notice.channel_state_notice";

struct LoginChannel {
    int64_t channel_id = 0;
    std::string channel_name;
    int64_t channel_state = 0;
    std::vector<std::string> channel_ability;
};
struct ChannelNameNoticeItem {
    int64_t channel_id = 0;
    std::string channel_name;
};
struct ChannelStatelItem {
    int64_t channel_id = 0;
    int64_t channel_state = 0;
    std::string channel_name;
    std::vector<std::string> channel_ability;
};

nlohmann::ordered_json ToJSON(const LoginChannel &c);
nlohmann::ordered_json ToJSON(const ChannelNameNoticeItem &c);
nlohmann::ordered_json ToJSON(const ChannelStatelItem &c);

class mqSender {
public:
    explicit mqSender(std::unique_ptr<gb28181::gateway::MqWorker> worker);
    // Wraps `body` in the envelope and queues it.
    svc::Error SendMessageSpecifyExchange(uint64_t tag, const std::string &exchangeName,
                                          const std::string &exchangeType, const std::string &routingKey,
                                          const nlohmann::ordered_json &body);
    // The same with the body already written: a JSON value's compact text in
    // strict UTF-8, as dump() writes it.
    svc::Error SendMessageTextSpecifyExchange(uint64_t tag, const std::string &exchangeName,
                                              const std::string &exchangeType, const std::string &routingKey,
                                              std::string_view bodyText);
    // The configured-state notice of a device (sent by the protocol layer
    // when its channel states differ from those stored).
    svc::Error SendConfiguredStateNotice(uint64_t tag, const std::string &deviceId,
                                         const std::vector<global::ChannelIDStatusPair> &channels);
    gb28181::gateway::MqWorker &Worker() { return *m_worker; }

private:
    std::unique_ptr<gb28181::gateway::MqWorker> m_worker;
};

// "amqp[s]://user:password@host:port/" of the rabbitmq section ("amqps" for
// port 5671; user and password percent-encoded).
std::string MqURIFromConfig();
// Creates the worker on that URI: "createMqWorker failed:%v" on failure.
svc::Error NewMqSender(std::unique_ptr<mqSender> &out);

// The envelope's message id: the process-wide counter after its increment,
// modulo 2000000000 (the first message has 1).
int32_t NextMessageID();
// Tests only: the counter's value.
void SetMessageCounterForTest(uint64_t value);
// RFC 3339 to the second in Asia/Shanghai ("2024-05-31T10:00:00+08:00"),
// or the error when the zone is not installed.
svc::Error ShanghaiPushTime(std::string &out);

// The process-wide sender (set by client::Start; nullptr before).
mqSender *GetMqSender();
void SetMqSender(std::unique_ptr<mqSender> sender);

}  // namespace gbsignal::client
