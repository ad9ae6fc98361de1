// One player's playback on one Tolm connection: the handshake (token, the
// recording reader, the answer with the service's public key), heartbeats,
// speed and skip requests, the media password before the first frame of an
// encrypted recording, and the sending task that paces the frames.
//
// Skips: each one (by position 0x0203, by time 0x0205, carried out or not)
// is answered (0x0204, 0x0206, no payload) in the frame stream, just ahead
// of the first frame read after it: a player tells by the answer which
// frames still were of the position it left.
//
// Refused outright (the connection closes without an answer): a handshake
// whose token does not resolve or whose period holds no recording, a second
// handshake, a speed or skip request before the handshake.  A player without
// a public key asking for an encrypted recording gets the answer 0x0002 with
// result -1 and the reason, then the connection closes: its media password
// never travels in clear.
//
// Handshake waits: the token check (up to 10 s for a short token's request)
// and the recording list (the recording service's query) run on the
// handshake pool, not on the control turn that read the handshake.  That
// turn ends at once (HandOffTurn), the messages read behind the handshake
// wait in order, and once the answer is out the connection is handed back
// (`resume`), which replays them and reads on.  A playback that ends for any reason (end of the
// recordings, the token's end time, a read or send failure) sends the
// stream-stop notice 0x0306 and closes the connection after `closeDelay`.
//
// Modes: "down" (download) sends every frame at once, without pacing; any
// other mode paces by the frames' own timestamps at the current speed.
//
// Reading: a frame that needs the store (the first block, a seek, the next
// recording, a backward group, a block the read-ahead has not brought) is
// read on the shared read pool, never on the pacing thread, so a slow store
// holds up only the session that waits for it.
//
// Sending: there is no thread per session.  After the handshake the session
// is a task of the shared pacing loop (frame_pacer.h): each step sends what
// is due (the audio frames up to the next video frame at once, the video
// frame at its time, and with it the frames due within `sendAheadMs`) and
// hands back the time of its next frame.  The
// frames of one step go out in one write; any other message of the step
// goes behind the frames gathered before it.  Sends do not block: what the
// socket does not take stays with the connection (`flush`), and the session
// sends nothing more until it has gone, within the connection's write
// deadline.
//
// Threads: HandleClientRead and the handlers run on one task at a time
// (the connection's turn on the control pool); the pacing steps are the
// only writers of the pacing state and never run at once; `paused` and
// `stopped` are atomic; the speed is under its own lock; the recording
// reader serialises seeks against frame reads.  Stop may be called from any
// task and brings the next step forward.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "service/common/frame_pacer.h"
#include "service/common/play_token_check.h"
#include "service/recording_reader/recording_reader.h"
#include "tolm/tolm_messages.h"
#include "tolm/zuq_codec.h"
#include "utils/error.h"
#include "utils/play_mode.h"

namespace svc::utils {
class RSAHelper;
}

namespace vodserve::bandwidth_collector {
class BandwidthCollector;
}

namespace vodserve::common {

inline constexpr int64_t kSpeedBackward = 12000;
inline constexpr size_t kMediaDataBufSize = 1048582;
// A session's frame buffer: room for the frames one step sends in one
// write, each where the reader put it (6 header bytes in front of it).
// Only the front of it is touched while frames are small.
inline constexpr size_t kFrameBatchBufSize = 2 * kMediaDataBufSize;
// A held video frame lying further back is moved to the front.
inline constexpr size_t kFrameBatchRewind = 65536;

// How far ahead of its time a frame may go out with the frame before it:
// one frame interval at 25 fps.
inline constexpr int64_t kDefaultSendAheadMs = 40;

struct SessionOptions {
    const svc::utils::RSAHelper *keyPair = nullptr;
    std::shared_ptr<recording_reader::RecordingSource> source;
    std::shared_ptr<recording_reader::StorageSet> storage;  // null: the process's
    bool enableFullFrameOnHighSpeed = false;
    std::chrono::milliseconds closeDelay = std::chrono::seconds(15);
    // A step that sends a frame at its time also sends the frames due
    // within this much after it (never a frame later than its time), so
    // that a session writes about half as often at 25 fps.
    int64_t sendAheadMs = kDefaultSendAheadMs;
    bool reportPayload = true;
    bool reportBandwidth = false;
    // Shared counters of the server (may be null).
    std::atomic<int64_t> *sessions = nullptr;
    std::atomic<uint64_t> *bytesSent = nullptr;
    // The pacing loop (null: the process's).
    FramePacer *pacer = nullptr;
};

struct SessionCallbacks {
    // Resolves the token (and names the connection) or refuses it.
    std::function<svc::Error(const std::string &streamName, const std::string &token, PlayClaims &out)> parseToken;
    // Writes one whole message, or keeps what the socket does not take yet
    // behind what it already keeps; it never blocks.
    std::function<svc::Error(std::span<const uint8_t>)> sendData;
    // Writes what is kept; `pending` tells whether some is still kept.  An
    // error when the write deadline passed or the socket failed.
    std::function<svc::Error(bool &pending)> flush;
    // The playback is over: close the connection.
    std::function<void()> notifyStop;
    // The pacing loop is done with the session (after its last step): the
    // session may be destroyed from now on.  Runs on a pacing thread, and
    // only for a session that started pacing (Paced()).  May be empty.
    std::function<void()> finished;
    // A handshake whose waits ran on the handshake pool is over: the
    // connection takes its turns again (an error: it closes).  Runs on the
    // pool's thread, as the last use of the session by that thread.  Empty:
    // the handshake waits on the turn that read it.
    std::function<void(svc::Error)> resume;
};

// The speed a speed text asks for: 0 for "0" (pause), -1 for a text outside
// the table (ignored), else thousandths of normal speed (12000 backward).
int64_t SpeedOfText(const std::string &text);
// How fast a backward speed text runs the media time back, in thousandths
// of normal speed ("-2" 2000, "-1/2" 500); 0 for a text that is not one.
int64_t BackwardRateOfText(const std::string &text);

// Backward play waits at most this long for the next key frame, however
// long the group it steps back over (a slow rate over long groups).
inline constexpr int64_t kBackwardMaxWaitMs = 10000;

class TolmSession : private PacedTask {
public:
    TolmSession(std::string protocolType, SessionOptions options, SessionCallbacks callbacks);
    ~TolmSession();
    TolmSession(const TolmSession &) = delete;
    TolmSession &operator=(const TolmSession &) = delete;

    svc::Error HandleClientRead(std::span<const uint8_t> data);
    // Called by the turn after each HandleClientRead: true when a
    // handshake is under way, and the turn must end without reading on or
    // closing; the handshake then hands the connection back through
    // `resume`, with `turnErr` if that is a failure.  False: the turn goes
    // on; `turnErr` then also holds the failure of a handshake that ended
    // meanwhile, or of the messages that waited for it.
    bool HandOffTurn(svc::Error &turnErr);
    // A handshake's waits are running (the read deadline does not count).
    bool HandshakeUnderWay() const { return m_hsUnderWay.load(); }
    void SetName(const std::string &name) { m_name = name; }
    const std::string &Name() const { return m_name; }
    // The connection closed: the sending ends at its next step, at once.
    void Stop();
    // Waits for the end of the sending (after Stop, it ends at once).
    void Join();

    int64_t getPlaySpeed() const;
    bool Paused() const { return m_paused.load(); }
    bool Handshaken() const { return m_handshaken; }
    // The handshake handed the session to the pacing loop: it ends with
    // `finished`, not at Stop.  Set by HandleClientRead only.
    bool Paced() const { return m_paced.load(); }

private:
    svc::Error handleHandshakeReq(const tolm::TolmMessageHandshakeReq &req);
    // The handshake's token check, recording list and answer.
    svc::Error completeHandshake(const std::string &token);
    void finishAsyncHandshake(const svc::Error &err);
    // A message read while a handshake is under way waits for its end.
    svc::Error deferOrRun(std::function<svc::Error()> handle);
    svc::Error runDeferred();
    svc::Error handleHeartbeatPing(const tolm::TolmMessageHeartbeatPing &req);
    svc::Error handleChangePlaySpeedReq(const tolm::TolmMessageChangePlaySpeedReq &req);
    svc::Error handleSkipTimeReq(const tolm::TolmMessageSkipTimeReq &req);
    svc::Error handleSkipPosReq(const tolm::TolmMessageSkipPosReq &req);
    void queueSeekAnswer(uint16_t type);
    // Sends the answers of `seeks` seeks (pacing steps only).
    svc::Error sendSeekAnswers(int seeks);
    // `backwardRate`: BackwardRateOfText of the text, for kSpeedBackward.
    void updatePlaySpeed(int64_t speed, int64_t backwardRate = 0);
    svc::Error handleMediaPassword(const std::string &text);
    svc::Error doSendTolmEvent(int64_t event);
    svc::Error sendStreamStop();

    int64_t PaceStep(int64_t nowMs) override;
    void PaceFinished() override;
    svc::Error startSendingFrame();
    void finishSendingFrame(int64_t nowMs);
    // Goes on with the playback: sends what is due and gives the time of
    // the next step; an error ends the playback.
    svc::Error doSendFrames(int64_t nowMs, int64_t &nextMs);
    // Adds the fetched frame at `off` to what the step sends (or drops it).
    svc::Error sendFetchedFrame(size_t off, const svc::tolm::ZuqFrameInfo &info, int64_t size,
                                const std::string &date, int64_t speed);
    // Where the next frame is fetched to.
    size_t fetchOffset();
    svc::Error flushBatch();
    svc::Error endStep();
    // A message of the sending steps, behind the frames gathered so far.
    svc::Error sendStep(std::span<const uint8_t> bytes);
    // The next frame into the buffer at `off`: at hand, or fetched on the
    // read pool (`later`: the step ends, a wake follows the data).
    svc::Error fetchFrame(size_t &off, recording_reader::FrameResult &fr, bool &later);
    bool fetchRunning();
    // Takes up a fetched frame (or the fetch's error).
    svc::Error doGetFrame(size_t off, const recording_reader::FrameResult &fr, svc::Error err,
                          svc::tolm::ZuqFrameInfo &info, int64_t &size, std::string &date, bool &none);
    void updateFrameInterval(const svc::tolm::ZuqEncodeInfo &enc, int64_t speed);
    // The time the video frame is due (the pacing wait, without waiting).
    int64_t timeToSendFrame(bool first, const svc::tolm::ZuqFrameInfo &info, int64_t speed, int64_t backwardRate,
                            int64_t nowMs);
    svc::Error sendPlaybackDuration();
    svc::Error sendPlaybackProcessInfo(uint64_t frameTs, int64_t duration, int64_t curTime, const std::string &date);
    svc::Error send(std::span<const uint8_t> bytes);
    bool outputPending();

    std::string m_name;
    std::string m_protocolType;
    SessionOptions m_opt;
    SessionCallbacks m_cb;
    tolm::TolmServerMessageReader m_msgReader;

    // The handshake under way: Pending while its waits run, Parked once the
    // turn that read it has ended, Finished when it ended before that turn
    // did.  Under m_hsMu, with the messages that wait for it.
    enum class HsState { Idle, Pending, Parked, Finished };
    std::mutex m_hsMu;
    HsState m_hsState = HsState::Idle;
    svc::Error m_hsErr, m_parkErr;
    std::vector<std::function<svc::Error()>> m_deferred;
    std::atomic<bool> m_hsUnderWay{false};

    // Set by the handshake (a control turn or the handshake pool, never at
    // once with a turn) before the pacing starts.
    bool m_handshaken = false;
    svc::PlayMode m_playMode = svc::PlayMode::other;  // the handshake's mode
    std::string m_streamName, m_clientPublicKey;
    PlayClaims m_claims;
    std::unique_ptr<recording_reader::RecordingReader> m_reader;
    int64_t m_lastPingTimeout = 0;
    std::vector<uint8_t> m_lastPong;

    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_stopped{false};
    // The answers (0x0204, 0x0206) of the seeks taken, oldest first: each
    // goes out just ahead of the first frame read after its seek, which the
    // reader counts (FrameResult::seeks).  A handler queues its answer
    // before the reader moves, so a pacing step always finds it here.
    std::mutex m_seekAnswerLock;
    std::deque<uint16_t> m_seekAnswers;
    mutable std::shared_mutex m_speedLock;
    int64_t m_currentSpeed = 1000;
    // With m_currentSpeed kSpeedBackward: how fast (BackwardRateOfText).
    int64_t m_backwardRate = 1000;

    // Pacing steps only.
    enum class Phase { Start, Playing, Closing };
    Phase m_phase = Phase::Start;
    FramePacer *m_pacer = nullptr;
    std::atomic<bool> m_paced{false};  // added to the pacer (after m_pacer is set)
    bool m_first = true;
    // A pass (the frames up to and with the next video frame) under way:
    // its speed, and the fetched video frame waiting for its time.
    bool m_inPass = false, m_held = false;
    int64_t m_passSpeed = 1000, m_passBackwardRate = 1000;
    svc::tolm::ZuqFrameInfo m_heldInfo;
    int64_t m_heldSize = 0, m_heldDue = 0;
    size_t m_heldOff = 0;
    // Frames gathered for the step's write: [m_batchStart, m_batchEnd).
    size_t m_batchStart = 0, m_batchEnd = 0;
    std::string m_heldDate;
    int64_t m_closeAt = 0;
    bool m_counted = false;
    std::shared_ptr<bandwidth_collector::BandwidthCollector> m_collector;
    std::unique_ptr<uint8_t[]> m_mediaDataBuf;
    int64_t m_fileDuration = 0, m_firstIFrameTimestamp = 0;
    int64_t m_frameInterval = 40, m_timeToSendNextFrame = 0;
    uint64_t m_lastFrameTimestamp = 0;
    int64_t m_lastProgressSecond = 0;
    std::string m_pwdVersion;
    uint64_t m_iFrames = 0, m_pFrames = 0, m_aFrames = 0;
    svc::tolm::ZuqCodec m_codec;
    svc::tolm::ZuqEncodeInfo m_encode;
    std::function<void(uint64_t)> m_countBytes;

    // A frame read on the read pool because it needed the store: the step
    // that started it ends, the read's end wakes the session.  While it
    // runs the session does not finish.
    struct AsyncFetch {
        std::mutex mu;
        bool done = false;
        recording_reader::FrameResult result;
        svc::Error err;
    };
    std::shared_ptr<AsyncFetch> m_fetch;
    size_t m_fetchOff = 0;

    std::mutex m_doneMu;
    std::condition_variable m_doneCv;
    bool m_done = false;
};

}  // namespace vodserve::common
