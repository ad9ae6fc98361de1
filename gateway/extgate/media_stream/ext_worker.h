// extgate's worker thread: the framework's TolmWorker (its epoll, hand-over
// queue, stream hubs and send pass) with the inbox (transport/
// transport_inbox.h) of what the device drivers deliver for the streams it
// owns.  The drivers call in on their own threads; each entry is handed to
// the stream's hub on the worker's next pass, so that a stream's sessions,
// its hub and its device data are touched by one thread only.  Stream
// descriptions and events have room of their own beyond the frames, so that
// a flood of frames does not hide an offline notice.
//
// Threads: the inbox is locked; everything else is the worker thread's.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "extgate_seams.h"
#include "net/tolm_worker.h"
#include "transport/transport_inbox.h"

namespace extmedia {

class ExtSource;
class ExtSessionHost;

// Bounds of a worker's inbox: frame bytes and frame entries waiting, and
// entries of any kind.
constexpr uint64_t EXT_INBOX_MAX_BYTES = 64ull * 1024 * 1024;
constexpr size_t EXT_INBOX_MAX_FRAMES = 8192;
constexpr size_t EXT_INBOX_MAX_ENTRIES = 16384;

// One thing a driver delivered for a stream.
struct DeviceEntry {
    enum Kind { METADATA = 0, MEDIA = 1, EVENT = 2 } kind = MEDIA;
    std::string stream_key;
    int32_t data_type = 0;
    int32_t frame_kind = 0;
    std::vector<uint8_t> data;
    uint64_t timestamp_ms = 0;
    extgate::FrameTime frame_time{};
    bool has_frame_time = false;
    int32_t event = -1;
    extgate::TOLMMediaMetaData metadata{};
    std::string session_id;  // metadata and events of a talk stream
    int32_t value = 0;
};

class ExtWorker : public ::TolmWorker {
public:
    ExtWorker(int log_handle, SourceCreator source_creator, ExtSessionHost *host);
    ~ExtWorker() override;

    // Any thread: queues the entry (moved from) and wakes the worker when
    // the inbox was empty -- entries that arrive before the worker took the
    // inbox ride on that one wake-up.  false when the inbox is full for its
    // kind (the entry is dropped).
    bool post(DeviceEntry &&entry);

    // Worker thread: the hub of a stream key, or null (never creates one).
    ExtSource *find_source(const std::string &stream_key) const;

    ExtSessionHost *host() const { return m_host; }
    // Entries dropped because the inbox was full (any thread).
    uint64_t get_dropped() const { return m_inbox.dropped(); }
    // Wake-ups post() has sent the worker (any thread).
    uint64_t get_wakeups_sent() const { return m_wakeups_sent.load(); }
    // Hands the inbox to the hubs now (the worker thread's pass does it;
    // tests of a worker whose thread does not run call it by hand).
    void dispatch_inbox();

protected:
    void on_loop_pass(uint64_t now) override;
    bool has_pending_work() const override { return m_inbox.pending(); }

private:
    ExtSessionHost *m_host;
    TransportInbox<DeviceEntry> m_inbox{{EXT_INBOX_MAX_ENTRIES, EXT_INBOX_MAX_FRAMES, EXT_INBOX_MAX_BYTES}};
    std::atomic<uint64_t> m_wakeups_sent{0};
};

}  // namespace extmedia
