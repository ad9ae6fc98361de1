// The device side of a media stream: a source obtains the device's media
// address from unitdesk (through the stream manager's HTTP task threads),
// pulls the media, packs every frame as a Tolm frame message and hands it to
// its stream; the stream passes its sessions' playback and talk commands and
// talk audio on to it.  TolmTraceInfo collects the times of a source's
// set-up, which the first client of a stream receives as its trace text.
//
// Thread: a source is called by the stream on the session threads
// (commands), the stream manager's release thread (status, destroy) and its
// HTTP task threads (answers), and runs its own library's threads.  Each
// source guards its own state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kirnet/http/HttpTypes.h"
#include "media_session/bridge_types.h"

struct ZuqEncodeInfo;

namespace qorv::rtsplib {
class RtspHost;
}

namespace Brakmont {

// The unitdesk routes the sources use.
constexpr const char *UNITDESK_DEVICE_SEND_CMD = "/v1/paas/unitdesk/device/send_cmd";
constexpr const char *UNITDESK_VIDEO_SOURCE_QUERY = "/v1/paas/unitdesk/video_source/query_one";

// What a source hands its stream, from the source's own threads (the
// stream's worker for the RTSP client, an RTMP stream's thread, the HTTP
// task threads):
// the device's frames, answers and events for the stream's sessions, the
// trace text for its first client, and the requests to unitdesk whose
// answers come back through MediaSource::HandleHttpResponse.  The stream
// implements it; a source knows its stream through this alone, so that the
// sources do not depend on how the stream reaches its sessions.
class SourceFeed {
public:
    virtual ~SourceFeed() = default;
    virtual int OnCmdDeviceReadyFromSource() = 0;
    virtual int OnCmdPlayProgressFromSource(int duration, int curTime, uint64_t curDateTime) = 0;
    virtual int OnCmdPlayOverFromSource(int duration) = 0;
    // Playback flow control off: the source paces itself.
    virtual int OnCmdNoDropFramesFromSource() = 0;
    virtual int OnCmdTalkStartRespFromSource(int sampleRate, int channels, int codec) = 0;
    virtual int OnCmdTalkStopRespFromSource() = 0;
    virtual int OnEventFromSource(int msgType, int event) = 0;
    // 1 when this frame is the first key frame since a session joined (the
    // source then sends its trace text).
    virtual int OnFrameFromSource(const StreamFramePtr &frame) = 0;
    virtual void SendTraceInfo(const std::string &text) = 0;
    // Queues one request to unitdesk; its answer reaches the source under
    // `method`.  0, or -1 when the stream has no way to unitdesk.
    virtual int SendToUnitdesk(unsigned int id, const std::string &deviceId, const std::string &streamKey,
                               const std::string &userAgent, const std::string &method, const std::string &uri,
                               const std::string &body, const std::map<std::string, std::string> &headers,
                               const std::map<std::string, std::string> &query, bool needCallback,
                               unsigned int timeout) = 0;
    // The worker that owns the stream, on which a source runs its RTSP
    // client (the camera's sockets and every callback): what the client
    // delivers then reaches the stream on its own thread.  Null: the RTSP
    // library's own workers.
    virtual qorv::rtsplib::RtspHost *DeviceHost() { return nullptr; }
};

struct TolmTraceInfo {
    // 0 the source pulls the media, 1 the device pushes it.
    int kind = 0;
    // The access protocol of the source ("" sends no trace).
    std::string node;
    std::string conn_req_recv_time;
    std::string first_i_frame_recv_time;
    std::string first_i_frame_send_time;
    std::string inner_set_addr_req_time;
    std::string inner_set_addr_resp_time;
    std::string inner_play_start_req_time;
    std::string inner_play_start_resp_time;
    std::string inner_pull_url_got_time;
    std::string inner_pull_conn_create_time;
    std::string device_push_port_create_time;
    std::string device_push_conn_create_time;

    // One line of JSON and CRLF: {"node":..,"trace":{...}}; "" without a node.
    std::string GetTolmTraceInfo() const;
};

// Source states.
enum : int { SOURCE_STATE_WAIT_ADDR = 0, SOURCE_STATE_RUNNING = 2, SOURCE_STATE_ENDED = 3 };

class MediaSource {
public:
    static constexpr int kDelayReleaseMs = 5000;

    explicit MediaSource(int logId, SourceFeed &stream) : m_logId(logId), m_stream(stream) {}
    virtual ~MediaSource() = default;
    MediaSource(const MediaSource &) = delete;
    MediaSource &operator=(const MediaSource &) = delete;

    // Begins obtaining the media: 0 when under way, -1 when it cannot begin.
    virtual int Start(const SessionInfo &info) = 0;
    // The state; 3 (ended) makes the stream stop.
    virtual int GetSourceStatus() = 0;
    virtual int PushCmdPlaySpeed(const std::string &speed, int extra)
    {
        (void)speed;
        (void)extra;
        return -1;
    }
    virtual int PushCmdPlaySkip(int pos)
    {
        (void)pos;
        return -1;
    }
    virtual int PushCmdPlayStartTime(uint64_t start, uint64_t startDate)
    {
        (void)start;
        (void)startDate;
        return -1;
    }
    virtual int PushCmdTalkStart(const std::string &req)
    {
        (void)req;
        return -1;
    }
    virtual int PushCmdTalkStop(const std::string &req)
    {
        (void)req;
        return -1;
    }
    virtual int PushCmdReqIframe(const std::string &req)
    {
        (void)req;
        return 0;
    }
    virtual int PushEvent(int event, int code)
    {
        (void)event;
        (void)code;
        return 0;
    }
    // Raw talk audio of a session (cut into 160-byte pieces by the stream).
    virtual int PushFrame(int type, const unsigned char *data, int len, uint64_t timestamp)
    {
        (void)type;
        (void)data;
        (void)len;
        (void)timestamp;
        return -1;
    }
    // The stream is stopping: end the device side, tell unitdesk.
    virtual void NotifyDestroy() = 0;
    // The answer to a request the source queued, under the method it was
    // queued with.
    virtual void HandleHttpResponse(unsigned int id, const Kirnet::HttpResponsePtr &resp, const std::string &method)
    {
        (void)id;
        (void)resp;
        (void)method;
    }
    virtual int GetDelayReleaseMillisecond() { return kDelayReleaseMs; }

    // The trace record is stamped from several threads (the stream's
    // registration, the library's, the HTTP answers): under its own lock.
    void SetTrace(std::string TolmTraceInfo::*field, const std::string &value)
    {
        std::lock_guard<std::mutex> g(m_traceMutex);
        m_traceInfo.*field = value;
    }
    std::string TraceText()
    {
        std::lock_guard<std::mutex> g(m_traceMutex);
        return m_traceInfo.GetTolmTraceInfo();
    }
    int NextRequestId() { return ++m_requestCounter; }

    // Running, unless the source has ended meanwhile: the device library's
    // thread may end it (a refused connection) while the starting thread is
    // still on its way, and an end is never undone.  False when it had
    // ended.
    bool MarkRunning()
    {
        int s = m_state.load();
        while (s != SOURCE_STATE_ENDED)
            if (m_state.compare_exchange_weak(s, SOURCE_STATE_RUNNING)) return true;
        return false;
    }

protected:
    int m_logId;
    std::atomic<int> m_state{SOURCE_STATE_WAIT_ADDR};
    uint32_t m_keepAliveIntervalMs = 10000;
    uint32_t m_keepAliveTimeoutMs = 30000;
    uint32_t m_frameTimeoutMs = 15000;
    SessionInfo m_sessionInfo;
    SourceFeed &m_stream;
    std::string m_sourceName;
    std::string m_logPrefix;
    std::mutex m_traceMutex;
    TolmTraceInfo m_traceInfo;
    std::atomic<int> m_requestCounter{0};
    int m_accessType = 0;
};

// Makes the source of a new stream from its first session's information,
// or null when no source serves that play mode and access type.
using SourceFactory =
    std::function<std::shared_ptr<MediaSource>(int logId, const SessionInfo &info, SourceFeed &stream)>;

// The source classes this build has, by play mode and access type.
std::shared_ptr<MediaSource> make_default_source(int logId, const SessionInfo &info, SourceFeed &stream);

}  // namespace Brakmont
