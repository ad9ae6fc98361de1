// The polled read and write sides of a session's socket and the worker
// threads that poll them.  A receiver worker calls each reader's OnEvent in a
// fixed rhythm (every 20 ms), a sender worker each writer's (every 10 ms);
// the service shell makes the workers and hands them out through
// SessionWorkers.
//
// Thread: a reader runs on its receiver worker only, a writer on its sender
// worker only, except IOWriter::InputMsgSafety (any thread).  Add and Del of
// the workers may be called from any thread, also from inside an OnEvent of
// the same worker (a session that closes on its own read thread), so a
// worker must not hold its list lock while it calls OnEvent.  A pass under
// way may still call an object once after Del: the objects keep what they
// use (the socket) alive themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media_session/bridge_types.h"

namespace Brakmont {

class IOReader {
public:
    explicit IOReader(int logId) : m_logId(logId), m_lastReadTime(steady_ms()) {}
    virtual ~IOReader() = default;
    virtual int StartRead() { return 0; }
    // Reads what the socket holds and passes it to the data handler: 0 or
    // more, negative on failure.
    virtual int OnRead() = 0;
    uint64_t GetLastReadTime() const { return m_lastReadTime; }
    // OnRead, then the error handler with a negative result; the poll
    // handler runs after every pass on the same thread.
    virtual int OnEvent()
    {
        int r = OnRead();
        if (r < 0 && m_errorHandler) m_errorHandler(r);
        if (m_pollHandler) m_pollHandler();
        return r;
    }
    virtual int StopReader() { return 0; }

    std::function<void(unsigned char *, int)> m_dataHandler;
    std::function<void(int)> m_errorHandler;
    // Work the session does on its own read thread between reads (a token
    // that arrived for a waiting session).
    std::function<void()> m_pollHandler;

protected:
    int m_logId;
    uint64_t m_lastReadTime;
};

class IOWriter {
public:
    explicit IOWriter(int logId) : m_logId(logId) {}
    virtual ~IOWriter() = default;
    virtual void SetDropFrameMode(PlayMode mode) = 0;
    virtual int InputMsgSafety(const StreamFramePtr &msg) = 0;
    virtual int OnWrite() = 0;
    virtual int OnEvent()
    {
        int r = OnWrite();
        if (r < 0 && m_errorHandler) m_errorHandler(r);
        return r;
    }
    virtual int StopWrite() { return 0; }

    // Switches the playback flow control off (set by the stream for a
    // playback source that paces itself).
    std::atomic<bool> m_noDropFrames{false};
    std::function<void(int)> m_errorHandler;
    // 1 pauses the source, 0 resumes it at the client's speed.
    std::function<int(int)> m_playbackCtrl;

protected:
    int m_logId;
};

class ReadWorker {
public:
    virtual ~ReadWorker() = default;
    virtual void AddReadSessionConn(const std::shared_ptr<IOReader> &reader) = 0;
    virtual void DelReadSessionConn(const std::shared_ptr<IOReader> &reader) = 0;
    virtual int LogId() const = 0;
};

class WriteWorker {
public:
    virtual ~WriteWorker() = default;
    virtual void AddWriteSessionConn(const std::shared_ptr<IOWriter> &writer) = 0;
    virtual void DelWriteSessionConn(const std::shared_ptr<IOWriter> &writer) = 0;
    virtual int LogId() const = 0;
};

// The service shell's worker manager as the sessions use it.
class SessionWorkers {
public:
    virtual ~SessionWorkers() = default;
    virtual WriteWorker *GetOvqSender() = 0;
    virtual ReadWorker *GetOvqReceiver() = 0;
};

}  // namespace Brakmont
