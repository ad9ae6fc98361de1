// The RTMP source of bridgeline's live streams: a device that publishes
// over RTMP somewhere else (access type 5).  unitdesk names the stream's
// RTMP address (get_url on the video-source route), the source plays it
// with the RTMP client library (media/vrx), turns the library's metadata
// into the stream's Zuq encoding information and packs every H.264, G.711
// and AAC frame into a Tolm frame message for its stream.  While it plays
// it sends unitdesk a keep-alive every 10 s; it ends when unitdesk does not
// name the address in time, when the connection fails or drops, and when
// no data arrives for 15 s; on its end it tells unitdesk realtime_stop.
//
// AAC comes from the library as raw frames with the AudioSpecificConfig
// beside them; Zuq carries AAC as ADTS (what the players' muxers read), so
// each frame gets its ADTS header here.
//
// Source URLs are logged without their user information and query.
//
// Threads: Start on the thread that starts the stream; answers (and with
// them the connect) on the stream manager's HTTP task threads; the status
// check and NotifyDestroy on its release thread; the library's callbacks on
// the RTMP stream's own thread.  The state and the times are atomics; the
// handle is under the source's lock (held across the connect, which only
// starts the stream's thread, never across a close, which waits for it).  The metadata and encoding information are
// written once on the library's thread before the frames that read them,
// there too.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "codec/mpeg4_aac.h"
#include "media_source/media_source.h"
#include "tolm/zuq_frame.h"
#include "vrx.h"

namespace Brakmont {

// Prepares the RTMP client library once for the process (before any
// stream exists): its log under `logDir` and the process-wide callbacks.
int InitRTMP(const std::string &logDir = "");
int UninitRTMP();

// The Zuq sample-rate code of the table entry nearest to `rate` (4000 Hz
// 1 .. 48000 Hz 10); 0 for no rate.
uint32_t zuq_sample_rate_nearest(int rate);
// The Zuq encoding information of an RTMP stream's metadata: video H.264
// always, audio for G.711 A-law/µ-law and AAC (none for other codecs).
ZuqEncodeInfo rtmp_encode_info(const VRX_METADATA &md);

// How long the source waits; the defaults are the service's, tests shorten
// them.
struct RtmpSourceTimeouts {
    uint32_t urlMs = 10000;        // from Start to unitdesk's address
    uint32_t dataMs = 15000;       // from the connect attempt or the last data
    uint32_t keepAliveMs = 10000;  // between keep-alives to unitdesk
};

class RTMPSource : public MediaSource {
public:
    RTMPSource(int logId, const std::string &streamKey, SourceFeed &stream);
    ~RTMPSource() override;

    int Start(const SessionInfo &info) override;
    int GetSourceStatus() override;
    void NotifyDestroy() override;
    void HandleHttpResponse(unsigned int id, const Kirnet::HttpResponsePtr &resp, const std::string &method) override;

    void HandleKeepAliveHttpResponse(const std::string &body);
    // 1 when queued, 0 otherwise.
    int PassNotifyKeepAlive();
    int PassNotifyRealTimeStop();

    static void VRXRTMPEvent(void *handle, void *user, int event, const char *text);
    static void VRXRTMPData(void *handle, void *user, int type, void *data, int len, int ts, int extra);
    void VRXMetaDataHandle(int type, const void *data, int len, int ts, int extra);
    void VRXFrameDataHandle(int type, const void *data, int len, int ts, int extra);

    void SetTimeouts(const RtmpSourceTimeouts &t) { m_timeouts = t; }
    // The encoding information once the first metadata arrived.
    bool EncodeInfo(ZuqEncodeInfo *out) const;
    const std::string &SourceUrl() const { return m_sourceUrl; }

private:
    void HandleGetUrl(const std::string &body);
    void HandleEvent(int event);
    int Send(const std::string &method, const char *route, const std::string &body, bool notice);
    std::string NoticeBody(const std::string &method, bool keepAlive);
    void Report(int msgType, int event);
    void CloseHandle(bool tellUnitdesk);
    static uint64_t Now();

    std::string m_streamKey;
    RtmpSourceTimeouts m_timeouts;
    std::mutex m_mutex;
    void *m_handle = nullptr;
    std::string m_sourceUrl;
    // Written on the library's thread only.
    bool m_haveMeta = false;
    VRX_METADATA m_meta{};
    ZuqEncodeInfo m_encodeInfo{};
    std::atomic<bool> m_haveEncodeInfo{false};
    bool m_haveAacConfig = false;
    mpeg4_aac_t m_aac{};
    std::atomic<uint64_t> m_startMs{0};
    std::atomic<uint64_t> m_lastKeepAliveMs{0};
    std::atomic<uint64_t> m_lastDataMs{0};
};

std::shared_ptr<MediaSource> make_rtmp_source(int logId, const SessionInfo &info, SourceFeed &stream);

}  // namespace Brakmont
