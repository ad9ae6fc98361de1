// The Tolm messages of the playback server: the control messages a player
// sends (decoded strictly: a key of the wrong JSON type fails the message,
// unknown keys are ignored, missing ones stay empty) and the replies,
// notices and frame headers the server writes.  Every message is a 6-byte
// header (type u16 BE, body length u32 BE) and its body, written whole.
//
// A player's messages are small: the server accepts at most 2048 bytes per
// message, header included.
//
// Threads: the decoder belongs to one connection (its turns never overlap); the
// packaging functions share no state.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tolm/tolm_packager.h"
#include "tolmwire/framer.h"
#include "tolmwire/header.h"
#include "utils/error.h"

namespace vodserve::tolm {

using svc::tolm::TolmMessageChangePlaySpeedReq;
using svc::tolm::TolmMessageHandshakeReq;
using svc::tolm::TolmMessageHeartbeatPing;

inline constexpr uint16_t kHandshakeReq = tolmwire::type::kHandshakeReq;
inline constexpr uint16_t kHandshakeResp = tolmwire::type::kHandshakeRes;
inline constexpr uint16_t kFrame = tolmwire::type::kFrame;
inline constexpr uint16_t kMediaPassword = tolmwire::type::kMediaPassword;
inline constexpr uint16_t kChangeSpeed = tolmwire::type::kPlaybackSpeed;
inline constexpr uint16_t kSkipPos = tolmwire::type::kPlaybackSkip;
inline constexpr uint16_t kSkipTime = tolmwire::type::kPlaybackStartTime;
// The answers of the skips, sent without a payload ahead of the new
// position's first frame.
inline constexpr uint16_t kSkipPosRes = tolmwire::type::kPlaybackSkipRes;
inline constexpr uint16_t kSkipTimeRes = tolmwire::type::kPlaybackStartTimeRes;
inline constexpr uint16_t kPlaybackDuration = tolmwire::type::kPlaybackFileDuration;
inline constexpr uint16_t kPlaybackProcessInfo = tolmwire::type::kPlaybackProgressInfo;
inline constexpr uint16_t kEventStreamStop = tolmwire::type::kEventStreamStop;
inline constexpr uint16_t kHeartbeatPing = tolmwire::type::kHeartbeatPing;
inline constexpr uint16_t kHeartbeatPong = tolmwire::type::kHeartbeatPong;

inline constexpr size_t kHeaderSize = tolmwire::kHeaderSize;
inline constexpr size_t kMaxClientMessageSize = 2048;

struct TolmMessageSkipPosReq {
    int64_t StartPos = 0;  // "start_pos", ms from the first recording's start
};
struct TolmMessageSkipTimeReq {
    std::string StartTime;  // "start_time": Unix ms in decimal
    std::string StartDate;  // "start_date": 17 characters, YYYYMMDDhhmmss...
};

// The five handlers of a session; an error ends the connection.
struct TolmHandlers {
    std::function<svc::Error(const TolmMessageHandshakeReq &)> handshake;
    std::function<svc::Error(const TolmMessageHeartbeatPing &)> heartbeat;
    std::function<svc::Error(const TolmMessageChangePlaySpeedReq &)> speed;
    std::function<svc::Error(const TolmMessageSkipPosReq &)> skipPos;
    std::function<svc::Error(const TolmMessageSkipTimeReq &)> skipTime;
};

// Cuts the received byte stream into messages (the wire library's framer,
// whole messages of at most kMaxClientMessageSize bytes, read in place when
// a read holds them whole) and hands each decoded body to its handler, in
// order.  Types without a handler are read and dropped.
class TolmServerMessageReader {
public:
    explicit TolmServerMessageReader(TolmHandlers handlers);
    // Consumes every byte; the first failure (message too big, a body that
    // does not decode, a handler's error) is returned and the reader must
    // not be used again.
    svc::Error Read(std::span<const uint8_t> data);

private:
    TolmHandlers m_handlers;
    tolmwire::Framer m_framer;
};

// Decodes one message body by type and calls the matching handler.
svc::Error ParseMessageBody(uint16_t type, std::span<const uint8_t> body, const TolmHandlers &handlers);

// The 6 header bytes written at `out`.
void PutHeader(uint8_t *out, uint16_t type, uint32_t bodyLength);
// Header and body in one block.
std::vector<uint8_t> PackageMessage(uint16_t type, std::span<const uint8_t> body);
std::vector<uint8_t> PackageMessage(uint16_t type, const std::string &body);

// A refusal (result -1) may say why in "reason"; an empty reason is left out.
std::string PackageHandshakeResp(int64_t result, const std::string &publicKey, const std::string &reason = "");
std::string PackageHeartbeatPong(int64_t timeout);
std::string PackagePlaybackDuration(int64_t duration);
// `dateTime` "2006-01-02 15:04:05" becomes "cur_date_clock" 20060102150405;
// a text of another form fails.
svc::Error PackagePlaybackProcessInfo(uint64_t frameTimestamp, int64_t duration, int64_t curTime,
                                      const std::string &dateTime, std::string &out);
std::string PackageEventNotify(int64_t event);

}  // namespace vodserve::tolm
