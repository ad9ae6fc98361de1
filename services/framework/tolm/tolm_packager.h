// The messages a Tolm client sends and the typed records of the messages it
// receives.
//
// A Tolm message on the wire is a 6-byte header (type, unsigned 16-bit
// big-endian; body length, unsigned 32-bit big-endian) followed by the body.
// Control bodies are JSON objects, a frame body is one packed Zuq frame and
// a media-password body is the RSA-wrapped password record.
//
// Received pieces come from TolmMessageReader with a flagged type: the
// message type, OR kMessageBlockFirst when the piece begins the message, OR
// kMessageBlockLast when it ends it.
//
// Operations return svc::Error (ok() on success); so do the callbacks.
//
// Thread: a packager belongs to one connection and is driven by that
// connection's receiving task (ParseMessageBody and the Parse* calls, with
// the callbacks run synchronously inside them).  The Package* calls touch no
// state and may run on any task at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tolmwire/header.h"
#include "utils/error.h"

namespace svc::tolm {

// Message types the packager knows.
constexpr uint16_t kMessageTypeHandshakeReq = tolmwire::type::kHandshakeReq;
constexpr uint16_t kMessageTypeHandshakeResp = tolmwire::type::kHandshakeRes;
constexpr uint16_t kMessageTypeFrameData = tolmwire::type::kFrame;
constexpr uint16_t kMessageTypeMediaPassword = tolmwire::type::kMediaPassword;
constexpr uint16_t kMessageTypeChangePlaySpeed = tolmwire::type::kPlaybackSpeed;
constexpr uint16_t kMessageTypeSkipTime = tolmwire::type::kPlaybackStartTime;
constexpr uint16_t kMessageTypeHeartbeatPing = tolmwire::type::kHeartbeatPing;
constexpr uint16_t kMessageTypeHeartbeatPong = tolmwire::type::kHeartbeatPong;

constexpr size_t kMessageHeaderSize = tolmwire::kHeaderSize;
// Body of 1 MiB plus the header.
constexpr uint32_t kMaxMessageSize = tolmwire::kMaxServiceMessage;

// Piece flags carried above the 16 bits of the type.
constexpr uint32_t kMessageBlockFirst = 0x10000;
constexpr uint32_t kMessageBlockLast = 0x20000;

inline uint32_t MessageBlockMarkAsFirst(uint32_t type) { return type | kMessageBlockFirst; }
inline uint32_t MessageBlockMarkAsLast(uint32_t type) { return type | kMessageBlockLast; }
inline bool MessageBlockIsFirst(uint32_t type) { return (type & kMessageBlockFirst) != 0; }
inline bool MessageBlockIsLast(uint32_t type) { return (type & kMessageBlockLast) != 0; }

// ---- JSON bodies ----
struct TolmMessageHandshakeReq {
    std::string Mode;        // "mode": the play mode, such as "live"
    std::string StreamName;  // "stream_name"
    std::string Token;       // "token"
    int64_t Role = 0;        // "role"
    std::string PublicKey;   // "public_key": the client's RSA public key (PEM)
};

struct TolmMessageHandshakeResp {
    int64_t Result = 0;     // "result": 0 on success
    std::string PublicKey;  // "public_key"
};

struct TolmMessageHeartbeatPing {
    int64_t Timeout = 0;  // "timeout"
};

struct TolmMessageHeartbeatPong {
    int64_t Timeout = 0;  // "timeout"
};

struct TolmMessageChangePlaySpeedReq {
    std::string Speed;  // "speed"
};

struct TolmMessageSkipTimeReq {
    std::string StartTime;  // "start_time"
};

// ---- raw bodies (views into the reader's buffer, valid during the callback) ----
struct TolmMessageMediaPassword {
    std::span<const uint8_t> Password;  // the whole body as received
};

struct TolmMessageFrameData {
    uint32_t MessageType = 0;        // the flagged type of the piece
    std::span<const uint8_t> Frame;  // the body bytes of the piece
};

class TolmMessagePackager {
public:
    template <typename T>
    using Handler = std::function<Error(T *)>;

    // Optional callbacks; each returns an error or ok.
    Handler<TolmMessageHandshakeReq> HandleHandshakeReq;
    Handler<TolmMessageHeartbeatPing> HandleHeartbeatPing;
    Handler<TolmMessageChangePlaySpeedReq> HandleChangePlaySpeed;
    Handler<TolmMessageSkipTimeReq> HandleSkipTime;
    Handler<TolmMessageHandshakeResp> HandleHandshakeResp;
    Handler<TolmMessageHeartbeatPong> HandleHeartbeatPong;
    Handler<TolmMessageFrameData> HandleFrameData;
    Handler<TolmMessageMediaPassword> HandleMediaPassword;

    // Type and body length of a header; false when fewer than 6 bytes.
    static bool ParseMessageHeader(std::span<const uint8_t> bytes, uint16_t *type, uint32_t *bodyLength);
    // The 6 header bytes; the user appends the body.
    static std::vector<uint8_t> PackageMessageHeader(uint16_t type, uint32_t bodyLength);
    // Header and body in one block, ready for the transport's Send.
    static std::vector<uint8_t> PackageMessage(uint16_t type, std::span<const uint8_t> body);

    // JSON bodies of the client's messages, keys in wire order.
    Error PackageHandshakeReq(const std::string &mode, const std::string &streamName, const std::string &token,
                                    int64_t role, const std::string &publicKey, std::vector<uint8_t> *out) const;
    Error PackageHeartbeatPing(int64_t timeout, std::vector<uint8_t> *out) const;

    // Decodes one received piece by the low 16 bits of its (flagged) type
    // and hands the record to the matching callback.  Types it does not
    // know are accepted and ignored (a non-empty body must still hold "}").
    Error ParseMessageBody(uint32_t type, std::span<const uint8_t> body);

    Error ParseHandshakeReq(std::span<const uint8_t> body);
    Error ParseHandshakeResp(std::span<const uint8_t> body);
    Error ParseHeartbeatPing(std::span<const uint8_t> body);
    Error ParseHeartbeatPong(std::span<const uint8_t> body);
    Error ParseChangeSpeedReq(std::span<const uint8_t> body);
    Error ParseSkipTimeReq(std::span<const uint8_t> body);
    // The callback's failure is passed on: a password that cannot be taken
    // leaves the stream unreadable, so the connection should end.
    Error ParseMediaPassword(std::span<const uint8_t> body);
    Error ParseFrameData(uint32_t type, std::span<const uint8_t> body);
};

std::unique_ptr<TolmMessagePackager> NewTolmMessagePackager();

}  // namespace svc::tolm
