// One player's playback on one Tolm connection: the handshake (token, the
// recording reader, the answer with the service's public key), heartbeats,
// speed and skip requests, the media password before the first frame of an
// encrypted recording, and the sending task that paces the frames.
//
// Refused outright (the connection closes without an answer): a handshake
// whose token does not resolve or whose period holds no recording, a second
// handshake, a speed or skip request before the handshake, and a player
// without a public key asking for an encrypted recording (its media password
// never travels in clear).  A playback that ends for any reason (end of the
// recordings, the token's end time, a read or send failure) sends the
// stream-stop notice 0x0306 and closes the connection after `closeDelay`.
//
// Modes: "down" (download) sends every frame at once, without pacing; any
// other mode paces by the frames' own timestamps at the current speed.
//
// Threads: HandleClientRead and the handlers run on the connection's
// receiving task; the sending task is the only writer of the pacing state;
// `paused` and `stopped` are atomic; the speed is under its own lock; the
// recording reader serialises seeks against frame reads.  Stop may be
// called from any task and wakes every wait of the sending task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "service/common/play_token_check.h"
#include "service/recording_reader/recording_reader.h"
#include "tolm/tolm_messages.h"
#include "tolm/zuq_codec.h"
#include "utils/error.h"

namespace svc::utils {
class RSAHelper;
}

namespace vodserve::common {

inline constexpr int64_t kSpeedBackward = 12000;
inline constexpr size_t kMediaDataBufSize = 1048582;

struct SessionOptions {
    const svc::utils::RSAHelper *keyPair = nullptr;
    std::shared_ptr<recording_reader::RecordingSource> source;
    std::shared_ptr<recording_reader::StorageSet> storage;  // null: the process's
    bool enableFullFrameOnHighSpeed = false;
    std::chrono::milliseconds closeDelay = std::chrono::seconds(15);
    bool reportPayload = true;
    bool reportBandwidth = false;
    // Shared counters of the server (may be null).
    std::atomic<int64_t> *sessions = nullptr;
    std::atomic<uint64_t> *bytesSent = nullptr;
};

struct SessionCallbacks {
    // Resolves the token (and names the connection) or refuses it.
    std::function<svc::Error(const std::string &streamName, const std::string &token, PlayClaims &out)> parseToken;
    // Writes one whole message.
    std::function<svc::Error(std::span<const uint8_t>)> sendData;
    // The playback is over: close the connection.
    std::function<void()> notifyStop;
};

// The speed a speed text asks for: 0 for "0" (pause), -1 for a text outside
// the table (ignored), else thousandths of normal speed (12000 backward).
int64_t SpeedOfText(const std::string &text);

class TolmSession {
public:
    TolmSession(std::string protocolType, SessionOptions options, SessionCallbacks callbacks);
    ~TolmSession();
    TolmSession(const TolmSession &) = delete;
    TolmSession &operator=(const TolmSession &) = delete;

    svc::Error HandleClientRead(std::span<const uint8_t> data);
    void SetName(const std::string &name) { m_name = name; }
    const std::string &Name() const { return m_name; }
    // The connection closed: the sending task ends at its next look.
    void Stop();
    // Waits for the sending task (after Stop, it ends at once).
    void Join();

    int64_t getPlaySpeed() const;
    bool Paused() const { return m_paused.load(); }
    bool Handshaken() const { return m_handshaken; }

private:
    svc::Error handleHandshakeReq(const tolm::TolmMessageHandshakeReq &req);
    svc::Error handleHeartbeatPing(const tolm::TolmMessageHeartbeatPing &req);
    svc::Error handleChangePlaySpeedReq(const tolm::TolmMessageChangePlaySpeedReq &req);
    svc::Error handleSkipTimeReq(const tolm::TolmMessageSkipTimeReq &req);
    svc::Error handleSkipPosReq(const tolm::TolmMessageSkipPosReq &req);
    void updatePlaySpeed(int64_t speed);
    svc::Error handleMediaPassword(const std::string &text);
    svc::Error doSendTolmEvent(int64_t event);
    svc::Error sendStreamStop();

    void startSendingFrame();
    svc::Error doSendOneFrame(bool first);
    svc::Error doGetFrame(svc::tolm::ZuqFrameInfo &info, int64_t &size, std::string &date, bool &none);
    void updateFrameInterval(const svc::tolm::ZuqEncodeInfo &enc, int64_t speed);
    void waitToSendNextFrameByFrameTimestamp(bool first, const svc::tolm::ZuqFrameInfo &info, int64_t speed);
    svc::Error sendPlaybackDuration();
    svc::Error sendPlaybackProcessInfo(uint64_t frameTs, int64_t duration, int64_t curTime, const std::string &date);
    svc::Error send(std::span<const uint8_t> bytes);
    // Sleeps up to `d`; false when the session was stopped meanwhile.
    bool sleepFor(std::chrono::milliseconds d);

    std::string m_name;
    std::string m_protocolType;
    SessionOptions m_opt;
    SessionCallbacks m_cb;
    tolm::TolmServerMessageReader m_msgReader;

    // Set by the handshake (receiving task) before the sending task starts.
    bool m_handshaken = false;
    std::string m_playMode, m_streamName, m_clientPublicKey;
    PlayClaims m_claims;
    std::unique_ptr<recording_reader::RecordingReader> m_reader;
    int64_t m_lastPingTimeout = 0;
    std::vector<uint8_t> m_lastPong;

    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_stopped{false};
    mutable std::shared_mutex m_speedLock;
    int64_t m_currentSpeed = 1000;

    // Sending task only.
    std::vector<uint8_t> m_mediaDataBuf;
    int64_t m_fileDuration = 0, m_firstIFrameTimestamp = 0;
    int64_t m_frameInterval = 40, m_timeToSendNextFrame = 0;
    uint64_t m_lastFrameTimestamp = 0;
    int64_t m_lastProgressSecond = 0;
    std::string m_pwdVersion;
    uint64_t m_iFrames = 0, m_pFrames = 0, m_aFrames = 0;
    svc::tolm::ZuqCodec m_codec;
    svc::tolm::ZuqEncodeInfo m_encode;
    std::function<void(uint64_t)> m_countBytes;

    std::mutex m_waitMu;
    std::condition_variable m_waitCv;
    std::thread m_sender;
};

}  // namespace vodserve::common
