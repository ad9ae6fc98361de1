// A session's reader and writer on its TCP socket.
//
// The reader takes whatever bytes arrived (one 1 MiB buffer per session)
// and hands them to the session.  The writer queues the encoded messages of
// the stream and the session, sends them with gathered writes of up to 50
// messages (a partial write resumes where it stopped, before anything new),
// and keeps a slow client's queue bounded: a live client drops its queued
// frames and restarts at a key frame; a playback or download client has its
// source paused, and resumed at its own speed once the queue has drained.
// The queue numbers are those every first-level transport uses
// (transport/session_policy.h).
//
// The socket is shared by the session, its reader and its writer, so that a
// close on one thread never frees it under a read or write on another: the
// session shuts the connection down and drops its reference; the socket
// goes with the last holder.
//
// Thread: the reader on its receiver worker, the writer on its sender
// worker; InputMsgSafety and SetDropFrameMode from any thread.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/Network/Sock.h"
#include "loglimit/log_limiter.h"
#include "media_session/io_workers.h"

namespace Brakmont {

using SockPtr = std::shared_ptr<Infra::CSockStream>;

class MediaStreamReader : public IOReader {
public:
    static constexpr int kBufferSize = 1048576;
    MediaStreamReader(int logId, SockPtr sock);
    ~MediaStreamReader() override;
    int StartRead() override;
    int OnRead() override;

private:
    std::unique_ptr<unsigned char[]> m_data;
    int m_size = kBufferSize;
    SockPtr m_sock;
};

class MediaStreamWriter : public IOWriter {
public:
    static constexpr int kMaxIov = 50;
    // Playback: a repeated pause request needs this much time since the last
    // request, a resume this much, and past this many queued messages the
    // queued frames are dropped even while paused.
    static constexpr uint64_t kRepauseMs = 1000;
    static constexpr uint64_t kResumeMs = 2000;
    static constexpr size_t kVodDropQueued = 1000;

    MediaStreamWriter(int logId, SockPtr sock);
    ~MediaStreamWriter() override;

    void SetDropFrameMode(PlayMode mode) override;
    int InputMsgSafety(const StreamFramePtr &msg) override;
    int OnWrite() override;

    // Takes what was handed in into the send queue under the queue policy
    // (the first step of every OnWrite).
    void processDropFrame();
    // What waits to be written.
    size_t QueuedForSend() const { return m_sendFrames.size(); }
    int PauseCount() const { return m_pauseCount; }
    // Test clock (steady milliseconds); null takes the real one.
    void SetClock(uint64_t (*clock)()) { m_clock = clock; }

private:
    int dropFrames();
    int doSendFrame();
    int preSendFrame();
    int sendFrame(const struct iovec *iov, int cnt);
    void freeSavedMsg() { m_savedMsg.clear(); }
    uint64_t now() const { return m_clock ? m_clock() : steady_ms(); }

    std::mutex m_mutex;
    std::vector<StreamFramePtr> m_inputFrames;
    PlayMode m_dropFrameMode = PlayMode::other;
    bool m_startDropFlag = false;
    int m_pauseCount = 0;
    uint64_t m_lastCtrlTime = 0;
    std::vector<StreamFramePtr> m_sendFrames;
    SockPtr m_sock;
    struct iovec m_iov[kMaxIov];
    int m_iovCnt = 0;
    int m_iovBytes = 0;
    int m_iovOffset = 0;
    std::vector<StreamFramePtr> m_savedMsg;
    uint64_t (*m_clock)() = nullptr;
    // A source that floods a slow client drops on every message: these
    // lines are written once per interval with the count left out.
    qorv::LogLimiter m_dropLog, m_vodFullLog;
};

}  // namespace Brakmont
