// bridgeline's worker thread on the framework's Tolm runtime: the
// transports' feed worker (transport/transport_feed.h: the TolmWorker with
// the inbox its feeds post to and their hubs by feed id) for the streams it
// owns, with the RTSP client's host (rtspclient's core/rtsp_host.h) in its
// loop.
//  - An RTSP source runs its client on this worker, the one that owns its
//    stream: the camera's sockets are polled here and the library's
//    callbacks run here, so the source packs each frame once into a shared
//    message and its feed (bridge_feed.h) hands it to the stream's hub at
//    once, which queues it on every session; the send pass writes it out.
//    No thread is crossed between the camera's socket and the player's.
//  - A source on a thread of its own (an RTMP stream's; the HTTP task
//    threads' answers) posts through its feed instead; the worker's next
//    pass hands the inbox to the hubs.
// No thread polls.
//
// Threads: post from any thread; everything else is the worker thread's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media_source/media_source.h"
#include "core/rtsp_host.h"
#include "net/tolm_worker.h"
#include "tolm/ostnet_message.h"
#include "transport/transport_feed.h"

namespace Brakmont {

class BridgeSource;
class MediaStreamManger;

// Bounds of a worker's inbox: frames and their bytes, and entries of any
// kind (answers, events and trace texts have room beyond the frames), and
// on top of them an allowance for each stream in service: about half a
// second of a 4 Mbit/s camera's video and audio (70 frames a second), so
// that a send pass that runs long while one worker serves a thousand
// cameras on a busy core does not drop their frames.
constexpr uint64_t BRIDGE_INBOX_MAX_BYTES = 64ull * 1024 * 1024;
constexpr size_t BRIDGE_INBOX_MAX_FRAMES = 8192;
constexpr size_t BRIDGE_INBOX_MAX_ENTRIES = 16384;
constexpr size_t BRIDGE_INBOX_STREAM_FRAMES = 36;
constexpr uint64_t BRIDGE_INBOX_STREAM_BYTES = 256ull * 1024;

// One thing a source delivered for its stream.
struct BridgeEntry {
    enum Kind : uint8_t {
        MESSAGE = 0,  // an answer or event, to every session of the stream
        FRAME = 1,    // a media frame, to every session under its queue policy
        NO_DROP = 2,  // playback flow control off (the source paces itself)
        TRACE = 3,    // the set-up trace text for the stream's first client
    };
    Kind kind = MESSAGE;
    // The feed the source posts through (never reused): a stream made again
    // under the same key does not take what its predecessor's source still
    // delivers.
    uint64_t feed_id = 0;
    // An answer or event, encoded on the source's thread.
    std::unique_ptr<OstnetSharedPtrMessage> msg;
    // A frame, as the source packed it (its encoding already in the shared
    // form the sessions' queues take).
    StreamFramePtr frame;
    bool key_frame = false;
    std::string text;

    bool is_frame() const { return kind == FRAME; }
    uint64_t frame_bytes() const { return frame ? (uint64_t)frame->data_len() : 0; }
};

class BridgeWorker : public ::TransportFeedWorker<BridgeEntry, BridgeSource> {
public:
    // `sources` makes the sources of new streams (null: make_default_source);
    // `tasks` carries their unitdesk requests.
    BridgeWorker(int log_handle, SourceCreator source_creator, SourceFactory sources, MediaStreamManger *tasks,
                 const TolmWorkerPolicy &policy = TolmWorkerPolicy());
    ~BridgeWorker() override;

    // Worker thread: the hub of a stream key, or null (never creates one).
    BridgeSource *find_hub(const std::string &stream_key) const;

    // Streams whose source runs (started and not stopped); any thread reads.
    size_t streams_in_service() const { return m_in_service.load(); }
    // Worker thread: a source started (+1) or stopped (-1); the inbox's
    // allowance follows.
    void count_in_service(int delta);
    const SourceFactory &sources() const { return m_sources; }
    MediaStreamManger *tasks() const { return m_tasks; }
    // Where the sources of its streams run their RTSP clients.
    qorv::rtsplib::RtspHost &rtsp_host() { return m_rtsp; }
    // Whether the calling thread is this worker's.
    bool on_own_thread() const;
    // Worker thread: the entry to its hub now (true; dropped when its feed
    // has no hub any more).
    bool deliver_now(BridgeEntry &entry);

protected:
    // Each hub's stop and release rules.
    void on_check_pass() override;
    void on_loop_pass(uint64_t now) override;
    bool has_pending_work() const override;

private:
    SourceFactory m_sources;
    MediaStreamManger *m_tasks;
    std::atomic<size_t> m_in_service{0};
    qorv::rtsplib::RtspHost m_rtsp{*this};
};

}  // namespace Brakmont
