// The gateway's shared error values and the records several parts of the
// service exchange.
//
// Errors are compared by their text (svc::Error carries no identity), so a
// protocol driver that returns Errorf("Device not exist") is understood the
// same way as one that returns ErrDeviceNotExist.
//
// Threads: constants, created before main and never changed.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace gbsignal::global {

extern const svc::Error ErrDeviceNotExist;         // "Device not exist"
extern const svc::Error ErrChannelNotExist;        // "Channel not exist"
extern const svc::Error ErrSessionAlreadyExist;    // "Session already exist"
extern const svc::Error ErrSessionNotExist;        // "Session not exist"
extern const svc::Error ErrParamNil;               // "Param Nil"
extern const svc::Error ErrPlaybackExceedMaxLimit; // "Playback exceed max limit"
extern const svc::Error ErrUnsupportedMultiTalk;   // "Unsupported multi talk"
extern const svc::Error ErrUnsupportMethod;        // "Unsupport method"
extern const svc::Error ErrUnavailableDriver;      // "Unavailable driver"
extern const svc::Error ErrRequestTimeout;         // "Request Timeout"

// Same text (the way callers compare errors).
inline bool Is(const svc::Error &err, const svc::Error &value) { return err.failed() && err.text() == value.text(); }

// The reply error of every send_cmd method.
struct SemdCmdErrorCode {
    int64_t errorcode = 0;  // "errorcode"
    std::string message;    // "message"
};
nlohmann::ordered_json ToJSON(const SemdCmdErrorCode &e);

// A device channel as the registry names it.
struct ChannelIDIndexPair {
    int64_t channel_index = 0;  // "channel_index"
    std::string channel_id;     // "channel_id"
};

// What became of one channel of an add or update.
struct ChannelOperateResult {
    int64_t channel_index = 0;
    std::string channel_id;
    int64_t status = 0;  // always 0
    int64_t result = 0;  // 1 done, 0 refused
    std::string msg;
};
nlohmann::ordered_json ToJSON(const ChannelOperateResult &r);

// One channel of the device records in Redis.
struct ChannelIDStatusPair {
    int64_t channel_id = 0;     // "channel_id" (the channel index)
    int64_t channel_state = 0;  // "channel_state"
};
nlohmann::ordered_json ToJSON(const ChannelIDStatusPair &p);

// The inner methods' reply codes.
inline constexpr int64_t kInnerSuccess = 0;          // "success"
inline constexpr int64_t kInnerInvalidParam = 1000;  // "Invalid param"
inline constexpr int64_t kInnerDeviceNotExist = 1008;// "Device not exist"
inline constexpr int64_t kInnerError = 1014;         // "Inner error"

}  // namespace gbsignal::global
