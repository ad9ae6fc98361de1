// One publisher stream.  The program hands it frames through VRX_SendFrame
// on its own thread: the VRX_METADATA record becomes an onMetaData message,
// H.264 access units in Annex B FLV video tag bodies (the sequence header
// whenever the parameter sets change, by the shared FLV muxer), G.711 and
// AAC audio FLV audio tag bodies; each goes into a send queue bounded in
// bytes.  The worker takes the queue out into the session as fast as the
// server reads, answers the server's extension commands and tells the
// program of them: the server may switch video off and on (events 18, 19;
// while off, nothing queued is sent and a keep-alive goes out every five
// seconds) and ask for a key frame (event 17, which the program answers by
// sending one).
//
// Until the first frame with SPS and PPS, and again after a frame that
// could not be queued, video and audio are dropped: a player can start
// decoding only at a key frame with its parameter sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "vrx_stream.h"

struct flv_muxer_t;

namespace vrx {

// The smallest send queue a publisher is opened with.
constexpr int kPublishQueueMin = 131072;

class PublishStream : public StreamBase {
public:
    // `queue_max`: the send queue's bound in bytes (at least
    // kPublishQueueMin; VRX_Connect refuses less).
    PublishStream(const RtmpUrl &url, void *user, int queue_max, const PlayerTimeouts &timeouts = {});
    ~PublishStream() override;

    int write_frame(int data_type, const void *data, int length, int timestamp) override;

    // What the queue holds, for tests.
    size_t queued_bytes() const;

protected:
    void on_session_event(const RtmpClientEvent &e) override;
    bool pump(RtmpClientSession &session, int64_t now_ms, size_t room) override;
    int64_t next_timer_ms(int64_t now_ms) const override;
    bool has_queued() const override;

private:
    struct Block {
        uint8_t type;
        uint32_t timestamp;
        std::string body;
    };
    static int muxed(void *param, int type, int format, const void *data, size_t bytes, uint32_t timestamp);
    int write_metadata(const void *data, int length);
    int write_video(const uint8_t *data, int length, uint32_t timestamp);
    int write_audio(int data_type, const uint8_t *data, int length, uint32_t timestamp);
    bool push(uint8_t type, uint32_t timestamp, const void *body, size_t size);

    const size_t m_queue_max;
    mutable std::mutex m_queue_lock;
    std::deque<Block> m_queue;
    size_t m_queue_bytes = 0;
    // The last onMetaData body queued, queued again when the server
    // switches video off and a key frame empties the queue.
    std::string m_metadata;

    // The encoding side: one program thread at a time.
    std::mutex m_write_lock;
    flv_muxer_t *m_muxer = nullptr;
    std::string m_sequence_header;  // the last AVC sequence header queued
    bool m_mux_failed = false;

    std::atomic<bool> m_video_enabled{true};
    std::atomic<bool> m_wait_key{true};
    int64_t m_keep_alive_at = 0;  // worker only
};

// The onMetaData body a publisher sends for a VRX_METADATA record: empty
// when it cannot be encoded in 4091 bytes.
std::string vrx_encode_metadata(const VRX_METADATA &md);

}  // namespace vrx
