// bridgeline's stream hub on the framework's runtime: the transports' shared
// hub (TransportSource: the Tolm client sessions of one stream key in join
// order) on the worker that owns the stream, with the stream's device side,
// the MediaSource that pulls the device (RTSP live, playback or talk, RTMP)
// and the feed (bridge_feed.h) through which that source delivers.
//
//  - The first session that joins makes the source, by its play mode and
//    access type (SourceFactory), and starts it.
//  - What the source delivers arrives through the worker's inbox: frames go
//    to every session under its queue policy (send_to_all_client), answers
//    and events to every session, the trace text to the first client once,
//    the no-drop request to every session.
//  - The sessions' commands (speed, skip, seek, talk start and stop, key
//    frame, events) go to the source, which takes them on any thread; talk
//    audio without a time stamp is cut here into 160-byte pieces of 20 ms
//    (no lock: one thread).
//  - A live stream outlives its last session by 10 s, every other stream
//    stops with its last session; a source that ended stops its stream; a
//    stopped stream's source is deleted 5000 ms after the stop (the
//    source's release delay), which the worker's housekeeping pass sees to.
//
// Thread: the worker's; the source runs its own threads behind the feed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media_session/bridge_types.h"
#include "media_source/media_source.h"
#include "transport/talk_chunker.h"
#include "transport/transport_source.h"

namespace Brakmont {

class BridgeFeed;
class BridgeTolmSession;
class BridgeWorker;
struct BridgeEntry;

class BridgeSource : public ::TransportSource {
public:
    static constexpr uint64_t kLiveReserveMs = 10000;

    BridgeSource(const std::string &play_mode, const std::string &stream_key, ::TolmWorker *worker);
    ~BridgeSource() override;

    // Never reused, so that a stream made again under its key is told apart.
    uint64_t hub_id() const { return m_hub_id; }

    // ---- sessions ----
    // Joins; the first one makes and starts the source from `info`.  False
    // when no source serves it or it cannot start.
    bool join(BridgeTolmSession *session, const SessionInfo &info);
    void leave(BridgeTolmSession *session);

    // ---- from the source (through the worker's inbox) ----
    void on_feed(BridgeEntry &entry);

    // ---- from the sessions ----
    int play_speed(const std::string &speed, int extra);
    int play_skip(int pos);
    int play_start_time(uint64_t start, uint64_t start_date);
    int talk_start(const std::string &req);
    int talk_stop(const std::string &req);
    int req_iframe(const std::string &req);
    int event_to_source(int event, int code);
    int talk_audio(int type, const unsigned char *data, int len, uint64_t ts);

    // ---- lifetime (the worker's passes) ----
    // Stops the stream when its source ended or its sessions are gone
    // (kLiveReserveMs for live); deletes the source once its release delay
    // has passed.  True when the hub may go.
    bool check(uint64_t now_ms);

    // The queue pacing of a slow recording client ("0" pauses).
    int notify_device_play_or_pause(const std::string &speed) override { return play_speed(speed, 1); }
    // The talk codec the device answered (0: none yet).
    uint32_t talk_codec() const;

    bool is_device_online() const override;
    bool is_idle() const override;

    static ::Source *create(const std::string &play_mode, const std::string &stream_key, ::TolmWorker *worker);

protected:
    int client_passwd_msg(::TolmConnection *client, OstnetSharedPtrMessage **out) override;

private:
    // A stopped source waiting for its release delay.
    struct Retired {
        uint64_t release_at_ms;
        std::shared_ptr<MediaSource> source;
    };

    void flush_talk(int type);
    // Counted on the worker while its source runs (started, not stopped).
    void set_in_service(bool on);
    // The stopped stream's source goes aside to wait for its release; the
    // hub begins the key's next stream.
    void restart();
    // Deletes the set-aside sources whose release time has come.
    void release_retired(uint64_t now_ms);
    // The stream manager no longer hands this source the answers.
    void drop_responder();

    uint64_t m_hub_id;
    SessionInfo m_info;
    std::shared_ptr<BridgeFeed> m_feed;
    std::shared_ptr<MediaSource> m_source;
    uint64_t m_last_client_ms = 0;
    uint64_t m_release_at_ms = 0;
    bool m_trace_sent = false;
    bool m_in_service = false;
    std::vector<Retired> m_retired;
    TalkChunker m_talk;
};

}  // namespace Brakmont
