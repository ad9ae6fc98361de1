// What a bridgeline source feeds its stream with (SourceFeed), on the
// framework's runtime: each answer, event and frame the source hands over is
// encoded on the source's thread into one shared message for the worker
// that owns the stream's hub: handed to the hub at once when that thread is
// the worker's own (the RTSP client runs there, DeviceHost), else posted.
// The feed is shared by the hub and the source's callbacks; once the hub lets it go (the stream stops) whatever
// the source still delivers is dropped.
//
// Threads: the SourceFeed calls from the source's threads; detach and
// client_joined from the worker thread; the rest are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "media_source/media_source.h"
#include "transport/transport_feed.h"

namespace Brakmont {

class BridgeWorker;
class MediaStreamManger;
struct BridgeEntry;

class BridgeFeed : public SourceFeed {
public:
    // `tasks` carries the unitdesk requests (may be null: none are sent).
    BridgeFeed(BridgeWorker *worker, std::string stream_key, uint64_t hub_id, MediaStreamManger *tasks);
    ~BridgeFeed() override = default;
    BridgeFeed(const BridgeFeed &) = delete;
    BridgeFeed &operator=(const BridgeFeed &) = delete;

    // The hub stops: nothing more is posted (a post under way is waited
    // for).
    void detach() { m_gate.close(); }
    // A client joined: the next key frame opens its picture (and its trace).
    void client_joined() { m_first_key_pending.store(true); }
    // The talk codec the last talk-start answer named (1 or 2; 0 none yet).
    uint32_t talk_codec() const { return m_talk_codec.load(); }
    uint64_t posted() const { return m_posted.load(); }

    int OnCmdDeviceReadyFromSource() override;
    int OnCmdPlayProgressFromSource(int duration, int curTime, uint64_t curDateTime) override;
    int OnCmdPlayOverFromSource(int duration) override;
    int OnCmdNoDropFramesFromSource() override;
    int OnCmdTalkStartRespFromSource(int sampleRate, int channels, int codec) override;
    int OnCmdTalkStopRespFromSource() override;
    int OnEventFromSource(int msgType, int event) override;
    int OnFrameFromSource(const StreamFramePtr &frame) override;
    void SendTraceInfo(const std::string &text) override;
    int SendToUnitdesk(unsigned int id, const std::string &deviceId, const std::string &streamKey,
                       const std::string &userAgent, const std::string &method, const std::string &uri,
                       const std::string &body, const std::map<std::string, std::string> &headers,
                       const std::map<std::string, std::string> &query, bool needCallback,
                       unsigned int timeout) override;
    qorv::rtsplib::RtspHost *DeviceHost() override;

private:
    // Through the gate to the worker: false when closed or refused.
    bool post(BridgeEntry &&e);
    // Encodes `msg` and posts it as an answer or event; 0 or -1.
    int post_message(TolmMessage &msg);

    BridgeWorker *m_worker;
    const std::string m_stream_key;
    const uint64_t m_hub_id;
    MediaStreamManger *m_tasks;
    TransportFeedGate m_gate;
    std::atomic<bool> m_first_key_pending{false};
    std::atomic<uint32_t> m_talk_codec{0};
    std::atomic<uint64_t> m_posted{0};
};

}  // namespace Brakmont
