// The "vod_disconnect" orders of the disconnect route, published on the
// exchange "paas.vodserve.exchange" (topic) with the routing key
// "vod_disconnect" through the framework's MQ publisher (a queue of 1000
// messages drained by its own task, reconnecting after a broker outage).
//
// Threads: Send may be called from any request task; Start once at start-up.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace vodserve::mq {

inline constexpr const char *kExchange = "paas.vodserve.exchange";
inline constexpr const char *kRoutingKey = "vod_disconnect";

// Connects the publisher to the broker at `uri`; the connect error, or none.
svc::Error StartVodDisconnectSender(const std::string &uri);
// Queues one order ({"channels": [...]}) without waiting.  Before a
// successful start: "mq: no broker connected".
svc::Error SendVodDiscnnect(const nlohmann::ordered_json &data);
// Tests: ends the publisher.
void StopVodDisconnectSender();

}  // namespace vodserve::mq
