// The RTSP sources of bridgeline's streams.  RtspSource holds what they
// share: reading unitdesk's answer that says where the device's RTSP stream
// lies (get_rtsp_addr, or get_url for a plain RTSP pull), opening the pull
// with the RTSP client library (media/rtspclient) and routing its callbacks, the
// device's metadata as Zuq encoding information, packing each frame into a
// Tolm frame message, the status check (keep-alives to unitdesk, the URL,
// keep-alive and frame time-outs) and the set-up trace.  RtspSourceLive is
// the live pull.
//
// Source URLs are logged without their user information and query; the
// device password is never logged.  Requests to unitdesk are built with a
// JSON writer.
//
// Threads: Start on the thread that starts the stream; answers on the
// stream manager's HTTP task threads; library callbacks on the worker the
// stream gives the client (SourceFeed::DeviceHost: the stream's own), or on
// the library's worker serving it; the status check and NotifyDestroy on
// the thread that stops the stream.  The state and the times are atomics;
// the handle and the URL data are under the source's own lock, which is
// never held while the library is called to connect or close.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "media_source/media_source.h"
#include "rtsp_api.h"
#include "tolm/zuq_frame.h"

namespace Brakmont {

// "rtsp://user:pass@host/x?q" -> "rtsp://host/x" for log lines.
std::string source_url_log_form(const std::string &url);
// Splits "scheme://user:password@rest" at the last "@" of the authority
// and percent-decodes both; false (nothing changed) when the URL carries no
// credentials.
bool split_url_credentials(const std::string &url, std::string *plain, std::string *user, std::string *password);

class RtspSource : public MediaSource {
public:
    static constexpr uint32_t kUrlTimeoutMs = 10000;

    RtspSource(int logId, SourceFeed &stream, int accessType);
    ~RtspSource() override;

    int GetSourceStatus() override;
    void NotifyDestroy() override;

    // The answer of get_rtsp_addr / get_url: 0 when the pull started.
    int GetRTSPURL(const Kirnet::HttpResponsePtr &resp);
    int GetRTSPURL2(const Kirnet::HttpResponsePtr &resp);
    // One frame of the library as a shared Tolm frame message (null for a
    // frame type it does not carry, or when it cannot be packed).
    StreamFramePtr PackTOLM(int frameType, const unsigned char *data, int len, uint64_t ts);
    const ZuqEncodeInfo &EncodeInfo() const { return m_encodeInfo; }
    void ParseMetaData(const RtspMediaMetaData *meta);
    std::string GenerateTraceInfo();
    const std::string &Transport() const { return m_transport; }

protected:
    virtual void NotifyStop() {}
    virtual bool IsPaused() { return false; }
    virtual void HandleRtspEvent(int event) { (void)event; }
    virtual void HandleRtspCmdResp(int command, int result, void *data)
    {
        (void)command;
        (void)result;
        (void)data;
    }
    virtual void HandleStream(int frameType, const unsigned char *data, int len, uint64_t ts,
                              const RtspMediaMetaData *meta);
    virtual void HandleRtspLoopTask() {}
    // Whether HandleRtspLoopTask does anything: the library calls a loop
    // task at every send pass of a playing client (about every 30 ms), so a
    // source without one registers none.
    virtual bool WantsLoopTask() const { return false; }
    void HandleKeepAliveHttpResponse(const std::string &body);
    int StartRTSP(const std::string &url);
    // Queues a request to unitdesk: route 0 send_cmd, 1 query_one.
    int SendMessageToPASS(int route, const std::string &method, const std::string &body, bool needCallback,
                          unsigned int timeout);
    // {"method", "request_id", "param": {session_id, device_id,
    // channel_index, stream_id, ...}} with the extra members given.
    std::string CmdBody(const std::string &method, bool withPlayMode, bool withTimes);
    void Report(int msgType, int event);
    void CloseRtspHandle();
    static uint64_t Now();

    // A camera's refusal (the library's final events 20 and 33, and 35
    // after the redirects it follows) ends the
    // stream at once with the device-abort notice and a reason the player
    // can read; `status` is the camera's last answer.  False for any other
    // event.
    bool EndOnRefusal(int event, int status);

    static void OnRtspEvent(void *handle, int event, void *user);
    static void OnRtspCmdResp(void *handle, int command, int result, void *data, void *user);
    static void OnRtspFrame(void *handle, int type, const unsigned char *data, int len, unsigned long ts,
                            RtspMediaMetaData *meta, void *user);
    static void OnRtspLoopTask(void *handle, void *user);

    std::string m_accessProtocol;
    std::string m_userAgent;
    std::mutex m_mutex;
    std::string m_user;
    std::string m_password;
    std::string m_transport = "tcp";
    std::string m_startTime;
    std::string m_endTime;
    void *m_handle = nullptr;
    ZuqEncodeInfo m_encodeInfo{};
    std::atomic<uint64_t> m_startMs{0};
    std::atomic<uint64_t> m_gotUrlMs{0};
    std::atomic<uint64_t> m_connectedMs{0};
    std::atomic<uint64_t> m_firstKeyMs{0};
    std::atomic<uint64_t> m_lastKeepAliveMs;
    std::atomic<uint64_t> m_lastKeepAliveRespMs;
    std::atomic<uint64_t> m_lastFrameMs;
};

class RtspSourceLive : public RtspSource {
public:
    RtspSourceLive(int logId, SourceFeed &stream, int accessType) : RtspSource(logId, stream, accessType) {}
    ~RtspSourceLive() override;
    int Start(const SessionInfo &info) override;
    void HandleHttpResponse(unsigned int id, const Kirnet::HttpResponsePtr &resp, const std::string &method) override;

protected:
    void NotifyStop() override;
    void HandleRtspEvent(int event) override;
    void HandleStream(int frameType, const unsigned char *data, int len, uint64_t ts,
                      const RtspMediaMetaData *meta) override;
};

}  // namespace Brakmont
