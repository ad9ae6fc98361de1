// The feed of one extgate stream (transport/transport_feed.h): what the
// device layer holds for the stream from its set-up on and calls on the
// driver's thread (the RTSP client's, the vendor SDK's callback thread).
// Each elementary frame is packed there, once, into the Tolm frame message
// every client of the stream shares, with the stream description the
// driver gave last; RTP/PS and bare PS data go through the shared RTP
// demuxer there too (reorder queue, PS demultiplexer, key frames and
// picture size), and each whole frame it gives is packed the same way.  The
// message is posted with the feed's id to the worker that owns the stream,
// whose hub (ExtSource) hands it to every client; descriptions, events and
// the hub's notices travel the same way.
//
// The hub opens the feed when its device session is entered, and closes it
// when the stream ends (or the server stops): whatever the driver delivers
// after that is dropped, and the close waits for a post under way, so that
// a driver's thread never reaches a worker that is gone.
//
// Threads: any thread, but a stream's RTP/PS or bare PS data from one
// thread at a time (the demuxer is theirs); close from any thread but a
// poster's inside its post.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "extgate_seams.h"
#include "rtp/demux/rtp-es-demuxer.h"
#include "tolm/ostnet_message.h"
#include "tolm/zuq_frame.h"
#include "transport/transport_feed.h"

namespace extmedia {

class ExtWorker;

// One thing a feed posted to its stream's hub.
struct ExtEntry {
    enum Kind : uint8_t {
        FRAME = 0,     // a packed frame, to every client under its queue policy
        NOTICE = 1,    // a notice (type, event) to every client
        METADATA = 2,  // a stream description (a talk stream's: its answer)
        EVENT = 3,     // a driver's stream event
    };
    Kind kind = FRAME;
    uint64_t feed_id = 0;
    std::unique_ptr<OstnetSharedPtrMessage> msg;
    bool key_frame = false;
    uint16_t notice = 0;
    // NOTICE: its event; EVENT: the code; METADATA: the talk result.
    int32_t value = 0;
    std::unique_ptr<extgate::TOLMMediaMetaData> metadata;

    bool is_frame() const { return kind == FRAME; }
    uint64_t frame_bytes() const;
};

// A small value written now and then (under a lock of its writers) and read
// for every frame without one: a reader copies it again when a write came
// in between (a sequence count, odd while a write is under way).
template <class T>
class SeqValue {
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr size_t kWords = (sizeof(T) + 7) / 8;

public:
    explicit SeqValue(const T &v) { store(v); }
    void store(const T &v)
    {
        uint64_t w[kWords] = {};
        memcpy(w, &v, sizeof(T));
        std::lock_guard<std::mutex> l(m_write);
        const uint64_t s = m_seq.load(std::memory_order_relaxed);
        m_seq.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (size_t i = 0; i < kWords; i++) m_words[i].store(w[i], std::memory_order_relaxed);
        m_seq.store(s + 2, std::memory_order_release);
    }
    T load() const
    {
        uint64_t w[kWords];
        for (;;) {
            const uint64_t s = m_seq.load(std::memory_order_acquire);
            if (s & 1) continue;
            for (size_t i = 0; i < kWords; i++) w[i] = m_words[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (m_seq.load(std::memory_order_relaxed) == s) break;
        }
        T v;
        memcpy(&v, w, sizeof(T));
        return v;
    }

private:
    std::mutex m_write;
    std::atomic<uint64_t> m_seq{0};
    std::atomic<uint64_t> m_words[kWords];
};

class ExtFeed : public extgate::MediaStreamFeed, private EsFrameSink {
public:
    // `worker` may be null (nothing is posted: a feed without a server);
    // `stream_log_form` names the stream in its log lines.
    ExtFeed(ExtWorker *worker, uint64_t id, bool talk, int log_handle, std::string stream_log_form);
    ~ExtFeed() override;
    ExtFeed(const ExtFeed &) = delete;
    ExtFeed &operator=(const ExtFeed &) = delete;

    uint64_t id() const { return m_id; }
    // Nothing more is posted; a post under way is waited for.
    void close() { m_gate.close(); }
    bool closed() const { return m_gate.closed(); }
    // Frames posted (any thread).
    uint64_t posted() const { return m_posted.load(); }

    // ---- extgate::MediaStreamFeed ----
    int Metadata(const extgate::TOLMMediaMetaData &md, int value) override;
    int Frame(int32_t data_type, int32_t frame_kind, const uint8_t *data, int32_t len, uint64_t timestamp_ms,
              const extgate::FrameTime *frame_time) override;
    int Event(int32_t event) override;

private:
    // What a frame is packed with: the description's encode information.
    struct Packing {
        ZuqEncodeInfo info;
        uint16_t ext_value;
        // The description names a codec (else its frames do not pack).
        bool valid;
    };
    static Packing packing_of(const extgate::TOLMMediaMetaData &md);

    void on_es_frame(const EsFrameInfo &frame) override;
    void on_bye() override;
    // The demuxer of the stream's RTP/PS or bare PS data, made on first use
    // (null when it cannot be made: the clients were told).
    RtpEsDemuxer *ps_demuxer();
    int post_frame(OstnetSharedPtrMessage *msg, bool key_frame);
    void post_notice(uint16_t type, int32_t event);
    bool post(ExtEntry &&e);

    ExtWorker *const m_worker;
    const uint64_t m_id;
    const std::string m_stream;
    const bool m_talk;
    const int m_log_handle;
    TransportFeedGate m_gate;
    // The last description, as given (its writers' copy, under m_md_lock),
    // and what frames are packed with.
    std::mutex m_md_lock;
    extgate::TOLMMediaMetaData m_metadata;
    SeqValue<Packing> m_packing;
    std::unique_ptr<RtpEsDemuxer> m_rtp;
    bool m_rtp_failed = false;
    std::atomic<uint64_t> m_posted{0};
};

}  // namespace extmedia
