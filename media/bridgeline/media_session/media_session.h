// The abstract client session of bridgeline and what every session holds:
// what it learnt from its handshake and token (SessionInfo), its binding to
// the stream it feeds from, its reader and writer, its clocks and its state.
// TolmSession (tolm_session.h) is the implementation for Tolm clients.
//
// Lifetime: a session is held by shared pointers (the session manager owns
// it; the stream it is bound to, and the callbacks of its reader and writer
// through weak references, share it); the manager deletes it only through
// its one deferred delete, at least 5000 ms after it was closed.
//
// Threads: the session's own receiver worker runs its reading, handshake
// and messages.  Other threads only ever reach it through the entry points
// said to be safe for them: Close (any thread, runs once), the stream's
// PushFrame / PushEvent / PushCmd / SendTraceInfo / DetachMediaStream (they
// queue to the writer or set atomics), PostToken (the inner HTTP API's
// thread: a mailbox that the receiver worker empties), the manager's checks
// (atomics) and the accessors that take the info lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "media_session/bridge_types.h"
#include "media_session/io_workers.h"

struct TokenParam;

namespace Brakmont {

class MediaStream;

// The stream key and, when it has none, the session id of a session's
// information: "<device>_<channel %03d>_<stream type %02d>" shared by every
// live viewer of a device channel; other modes add "_" and the link key, or
// without one the time and the session's number, a stream of its own.
void fill_session_keys(SessionInfo &s, unsigned long self, uint64_t nowMs);

// Session states.
enum : int { SESSION_CONNECTED = 0, SESSION_ANSWERED = 1, SESSION_WAIT_TOKEN = 2, SESSION_CLOSED = 4 };

class MediaSession : public std::enable_shared_from_this<MediaSession> {
public:
    using StreamPtr = std::shared_ptr<MediaStream>;
    using FrameHandle =
        std::function<int(const StreamPtr &, int type, const unsigned char *data, unsigned int len, uint64_t ts)>;
    using EventHandle = std::function<int(const StreamPtr &, const unsigned char *data, unsigned int len)>;
    using CmdHandle = std::function<int(const StreamPtr &, sessionCmd &cmd)>;

    static constexpr uint64_t kDestroyDelayMs = 5000;

    explicit MediaSession(int logId);
    virtual ~MediaSession();
    MediaSession(const MediaSession &) = delete;
    MediaSession &operator=(const MediaSession &) = delete;

    virtual int Start() = 0;
    virtual void Close() = 0;
    virtual bool IsClosed() const = 0;
    // Binds the session to its stream (the session server, while binding).
    void RegisterSinkHandle(FrameHandle frame, EventHandle event, CmdHandle cmd, const StreamPtr &stream);
    virtual bool CheckAuthTimeout() = 0;
    virtual bool CheckConnTimeout() = 0;
    virtual bool CheckStatus() = 0;
    virtual bool CheckDataTimeout() = 0;
    virtual void CheckStatusClose() = 0;
    virtual int PushEvent(int event, int value, const StreamFramePtr &frame) = 0;
    virtual int PushFrame(const StreamFramePtr &frame) = 0;
    virtual int PushCmd(const StreamFramePtr &frame) = 0;
    virtual int SendTraceInfo(const std::string &text)
    {
        (void)text;
        return 0;
    }
    // The reader's data callback.
    void ReaderProc(unsigned char *data, int len);
    virtual void ReaderErrorProc(int ec);
    virtual void WriterErrorProc(int ec);
    // The stream lets the session go (it stops).
    void DetachMediaStream();
    // Takes over a verified token's description.
    void MediaSessionInfoSync(const TokenParam &info);
    virtual int HandshakeResponse() = 0;
    virtual void HandshakeComplete() = 0;
    virtual bool ShouldBeDestroyed(uint64_t nowUnixMs);
    virtual int processData(unsigned char *data, int len) = 0;
    // A token this waiting session asked for was added (inner HTTP API
    // thread); the session takes it up on its own thread.
    virtual void PostToken(const TokenParam &info) = 0;

    void SetDelayDestroyTime();
    int GetLogId() const { return m_logId; }
    const std::string &ConnReqRecvTime() const { return m_connReqRecvTime; }
    // Under the info lock (other threads).
    SessionInfo InfoCopy() const;
    std::string SessionId() const;
    bool WaitsFor(const std::string &token, const std::string &deviceId) const;
    // The stream this session is bound to, or null.
    StreamPtr BoundStream() const;
    bool Detached() const { return m_detached.load(); }
    // Playback flow control off (the stream's no-drop request).
    void SetNoDropFrames();
    // The clock of the session's time limits (steady milliseconds); tests
    // give their own before the session runs.  Its clocks restart from it.
    void SetClock(uint64_t (*clock)());

protected:
    uint64_t Now() const
    {
        uint64_t (*c)() = m_clock.load();
        return c ? c() : steady_ms();
    }
    // Sends a command through the command handle, when bound and open.
    int SendCmd(sessionCmd &cmd);
    int SendFrameToStream(int type, const unsigned char *data, unsigned int len, uint64_t ts);
    bool Bound() const;

    mutable std::mutex m_infoMutex;  // guards the texts below, the handles and the stream
    FrameHandle m_sinkFrameHandle;
    EventHandle m_sinkEventHandle;
    CmdHandle m_sinkCmdHandle;
    std::weak_ptr<MediaStream> m_mediaStream;
    int m_logId;
    int m_role = 0;
    std::string m_connReqRecvTime;
    std::string m_streamName;
    std::string m_token;
    SessionInfo m_sessionInfo;
    std::atomic<int> m_status{SESSION_CONNECTED};
    std::shared_ptr<IOWriter> m_writer;
    std::shared_ptr<IOReader> m_reader;
    std::atomic<uint64_t> m_lastAuthTime;
    std::atomic<uint64_t> m_lastDataTime;
    std::atomic<uint64_t> m_lastSessionTime;
    std::atomic<uint64_t> m_delayDestroyTime{0};
    std::atomic<bool> m_detached{false};
    std::atomic<uint64_t (*)()> m_clock{nullptr};
};

using MediaSessionPtr = std::shared_ptr<MediaSession>;

}  // namespace Brakmont
