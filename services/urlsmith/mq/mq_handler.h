// The two MQ receivers of centre mode and their handlers.
//
//   usage events  "media.payload.exchange" (fanout) -> "media.payload.urlsmith.queue":
//                 each refreshes the viewer's stream record;
//   unbind notices "device.bind.exchange" (topic, "device.unbind")
//                 -> "device.unbind.urlsmith.queue": every channel of the
//                 device is cut.
// Each queue is shared by all instances and handled one message at a time.
// A message whose handling failed on our side (the stream cache could not
// be written) goes back to the queue, after the receiver's growing pause;
// a message that does not decode or lacks a required member is logged and
// dropped, since no redelivery can make it good and, handled one at a
// time, it would hold up every message behind it.  The queues are durable,
// so notices sent while no instance runs wait for one.
//
// Threads: the hooks are set before the receivers start and only read
// afterwards; handlers run on the receivers' handler tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "utils/error.h"

namespace urlsmith::mq {

inline constexpr const char *kUsageExchange = "media.payload.exchange";
inline constexpr const char *kUsageQueue = "media.payload.urlsmith.queue";
inline constexpr const char *kBindExchange = "device.bind.exchange";
inline constexpr const char *kUnbindKey = "device.unbind";
inline constexpr const char *kUnbindQueue = "device.unbind.urlsmith.queue";
// Channels one unbind notice cuts at most (a notice is outside input).
inline constexpr int64_t kMaxUnbindChannels = 512;

using UsageHook = std::function<svc::Error(const std::string &streamKey)>;
using UnbindHook = std::function<void(const std::string &streamUUID, const std::string &deviceID, int64_t channel)>;
void SetHooks(UsageHook usage, UnbindHook unbind);

// The handlers: an error means the message was not handled; `retry` (when
// given) says whether a redelivery could succeed.
svc::Error HandleEventUploadMsg(const std::string &body, bool *retry = nullptr);
svc::Error HandleDeviceUnbindMsg(const std::string &body, bool *retry = nullptr);

struct ReceiverStats {
    uint64_t usageAcked = 0, usageRequeued = 0, unbindAcked = 0, unbindRequeued = 0;
};
ReceiverStats Stats();

// Both receivers on `uri`; the first failure is returned (nothing runs then).
svc::Error StartReceivers(const std::string &uri);
void StopReceivers();

// Hooks to the stream cache and the disconnector, receivers on the
// configured broker; a broker that cannot be reached ends the process.
void startMq();

}  // namespace urlsmith::mq
