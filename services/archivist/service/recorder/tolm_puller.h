// What the live and the playback puller share: the play URL they get from
// unitdesk, one Tolm client connection at a time (handshake with the
// process's RSA public key, a ping every heartbeat interval, the read
// time-out as the only liveness test), the receive path that cuts the bytes
// into messages and hands frame blocks to the subclass, and the media
// password, opened with the process's private key and stored under the
// latest master key before the packager gets it.
//
// A frame the packager refuses (an audio block too long to encrypt, a key
// frame whose media password has not come yet, a recording that cannot be
// stored) is dropped, with the frames of its group when it is a key frame,
// and the connection goes on: the camera's stream stays up for its other
// viewers and the next key frame may well be taken.  Refusals are logged at
// once for the first of a connection, then at most one line each
// kRefusalLogInterval with how many were dropped.  Only framing errors end
// a connection: bytes that do not cut into Tolm messages, an event
// message, a frame message that is not a Zuq frame.
//
// Each connection gets a packager of its own, made from the puller's
// packager settings, so that a new connection never touches a packager
// whose previous recording is still being finished.
//
// Threads: Connect runs on the caller's task (the checker or the splice
// slot); the receive path, onBlock and onDisconnected run on the client's
// receiving task; the heartbeat on its heartbeat task.  A puller is owned
// through shared_ptr; the client's callbacks hold it only while they run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "loglimit/log_limiter.h"
#include "service/recorder/recorder_context.h"
#include "storage/packager/recording_packager.h"
#include "tolm/tcp_client.h"
#include "tolm/tolm_message_reader.h"
#include "utils/error.h"

namespace archivist::recorder {

inline constexpr size_t kPullerBufferSize = 262144;
inline constexpr std::chrono::seconds kRefusalLogInterval{10};

struct TolmPlayURL {
    std::string host;
    int64_t port = 0;
    std::string streamName;
    std::string token;
};
// "tolm://host:port/<mode>/<stream>?token=<token>"; mode "live" or "vod".
// Errors: "invalid url", "url no ip", "url no port", "url has invalid port
// %s", "not support %s", "url no stream name" (also for a URL that ends
// before the bytes the mode and "?token=" take).
Error parseTOLMPlayURL(const std::string &url, const std::string &mode, TolmPlayURL &out);

class tolmPullerBase : public std::enable_shared_from_this<tolmPullerBase> {
public:
    tolmPullerBase(std::string tag, std::string name, std::shared_ptr<const RecorderContext> ctx,
                   storage::PackagerConfig packagerConfig);
    virtual ~tolmPullerBase();

    const std::string &Name() const { return m_name; }
    // Frame messages handed to the packager, over all connections.
    uint64_t FramesReceived() const { return m_frames.load(); }
    // Connections ended so far.
    uint64_t Disconnects() const { return m_disconnects.load(); }
    // Frames the packager refused (or dropped with a refused key frame),
    // over all connections.
    uint64_t FramesRefused() const { return m_refused.load(); }
    bool Connected() const { return m_connections.load() > 0; }

protected:
    // Dials, sends the handshake and marks a connection as running; fails
    // while the previous connection is still finishing.
    Error doConnectTOLMServer(const TolmPlayURL &url, const std::string &mode);
    // Closes the current connection (nothing when none).
    void closeConnection();
    // POST to unitdesk with the bearer token; the reply's code, msg and
    // data.tolm_url.
    Error askUnitdesk(const std::string &route, const nlohmann::ordered_json &body, int64_t &code, std::string &msg,
                      std::string &url);

    // One frame-message block (message header removed); an error ends the
    // connection, so only framing errors are returned.
    virtual Error onFrameBlock(uint32_t flaggedType, std::span<const uint8_t> block) = 0;
    // The first block of a frame message must begin a Zuq frame (its magic
    // and the 16 bytes up to the end of the frame time): else the framing
    // error "not zuq, but %02X%02X%02X" or "zuq header too short".
    static Error checkZuqHeader(std::span<const uint8_t> block);
    // Hands a block to the packager; what it refuses is dropped and logged
    // as above.  `timestampMs` as PackageFrame takes it.
    void packageBlock(uint32_t flaggedType, std::span<const uint8_t> block, std::optional<int64_t> timestampMs = {});
    // After the packager of the ended connection was finished (Done).
    virtual void onDisconnected(uint64_t generation, const Error &doneErr) = 0;

    storage::RecordingPackager *packager() { return m_packager.get(); }
    uint64_t generation() const { return m_generation.load(); }

    std::string m_tag;
    std::string m_name;
    std::shared_ptr<const RecorderContext> m_ctx;
    storage::PackagerConfig m_packagerConfig;
    std::atomic<uint64_t> m_frames{0};

private:
    Error handleRead(std::span<const uint8_t> data);
    Error parseMessageBody(uint32_t type, std::span<const uint8_t> piece);
    Error handleMediaPassword(std::span<const uint8_t> body);
    void handleDisconnected(uint64_t generation);
    void noteRefused(const Error &err);
    void logRefusals(bool atEnd);

    std::mutex m_clientLock;  // guards m_client
    std::unique_ptr<svc::utils::TCPClient> m_client;
    std::unique_ptr<svc::tolm::TolmMessageReader> m_reader;
    std::unique_ptr<storage::RecordingPackager> m_packager;
    std::atomic<int> m_connections{0};
    std::atomic<uint64_t> m_generation{0};
    std::atomic<uint64_t> m_disconnects{0};
    std::atomic<uint64_t> m_refused{0};
    // Receive task only (reset for each connection): the rest of the
    // current frame is dropped; a refused key frame's group is dropped up
    // to the next key frame; the refusals of this connection and the limit
    // of their lines (it counts those not logged yet).
    bool m_dropFrame = false, m_dropGroup = false;
    uint64_t m_refusedConn = 0;
    std::string m_lastRefusal;
    qorv::LogLimiter m_refusalLog{std::chrono::milliseconds(kRefusalLogInterval).count()};
};

}  // namespace archivist::recorder
