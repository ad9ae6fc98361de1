// bridgeline's worker thread on the framework's Tolm runtime: the
// TolmWorker (its epoll, the hand-over queue of identified sessions, the
// stream hubs and the send pass) with the inbox (transport/transport_inbox.h)
// of what the sources deliver for the streams it owns.  A source runs on its
// client library's thread (the RTSP library's worker, an RTMP stream's own
// thread): it packs each frame once into a shared message there and posts
// it here; the worker's next pass hands it to the stream's hub, which queues
// it on every session and writes it out.  That is the one hand-off between
// the camera's socket and the player's, and no thread polls.
//
// Threads: post from any thread; everything else is the worker thread's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "media_source/media_source.h"
#include "net/tolm_worker.h"
#include "tolm/ostnet_message.h"
#include "transport/transport_inbox.h"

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
    // The hub the source belongs to (never reused): a stream made again
    // under the same key does not take what its predecessor's source still
    // delivers.
    uint64_t hub_id = 0;
    // An answer or event, encoded on the source's thread.
    std::unique_ptr<OstnetSharedPtrMessage> msg;
    // A frame, as the source packed it (its encoding already in the shared
    // form the sessions' queues take).
    StreamFramePtr frame;
    bool key_frame = false;
    std::string text;
};

class BridgeWorker : public ::TolmWorker {
public:
    // `sources` makes the sources of new streams (null: make_default_source);
    // `tasks` carries their unitdesk requests.
    BridgeWorker(int log_handle, SourceCreator source_creator, SourceFactory sources, MediaStreamManger *tasks,
                 const TolmWorkerPolicy &policy = TolmWorkerPolicy());
    ~BridgeWorker() override;

    // Any thread: queues the entry and wakes the worker when the inbox was
    // taken and the worker is not due to pass before its next send pass
    // anyway; false when the inbox is full for its kind (dropped).
    bool post(BridgeEntry &&entry);
    // Hands the inbox to the hubs now (the worker's pass does it).
    void dispatch_inbox();

    // Worker thread: the hub of a stream key, or null (never creates one).
    BridgeSource *find_hub(const std::string &stream_key) const;
    // Worker thread: a hub's present id is the one its source's posts carry
    // (a hub gets a new id when its stream is made again under the key).
    void register_hub(uint64_t hub_id, BridgeSource *hub) { m_hubs_by_id[hub_id] = hub; }
    void unregister_hub(uint64_t hub_id) { m_hubs_by_id.erase(hub_id); }

    uint64_t get_dropped() const { return m_inbox.dropped(); }
    // Streams whose source runs (started and not stopped); any thread reads.
    size_t streams_in_service() const { return m_in_service.load(); }
    // Worker thread: a source started (+1) or stopped (-1); the inbox's
    // allowance follows.
    void count_in_service(int delta);
    const SourceFactory &sources() const { return m_sources; }
    MediaStreamManger *tasks() const { return m_tasks; }

protected:
    void on_loop_pass(uint64_t now) override;
    bool has_pending_work() const override { return m_inbox.pending(); }
    // Each hub's stop and release rules.
    void on_check_pass() override;

private:
    SourceFactory m_sources;
    MediaStreamManger *m_tasks;
    TransportInbox<BridgeEntry> m_inbox{{BRIDGE_INBOX_MAX_ENTRIES, BRIDGE_INBOX_MAX_FRAMES, BRIDGE_INBOX_MAX_BYTES,
                                         BRIDGE_INBOX_STREAM_FRAMES, BRIDGE_INBOX_STREAM_BYTES}};
    std::atomic<size_t> m_in_service{0};
    // The hubs by id: what the inbox hands over finds its hub by it.
    std::unordered_map<uint64_t, BridgeSource *> m_hubs_by_id;
    // The taken inbox, kept between passes so that its room is reused.
    std::vector<BridgeEntry> m_taken;
};

}  // namespace Brakmont
