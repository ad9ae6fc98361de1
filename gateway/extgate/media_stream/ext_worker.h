// extgate's worker thread: the transports' feed worker (transport/
// transport_feed.h: the TolmWorker with the inbox its feeds post to and
// their hubs by feed id) for the streams it owns.  The drivers call in on
// their own threads through each stream's feed (ext_feed.h), which packs a
// frame there and posts the one message; the worker's next pass hands it to
// the stream's hub, so that a stream's sessions and its hub are touched by
// one thread only.  Stream descriptions and events have room of their own
// beyond the frames, so that a flood of frames does not hide an offline
// notice.
//
// Threads: post from any thread; everything else is the worker thread's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ext_feed.h"
#include "net/tolm_worker.h"
#include "transport/transport_feed.h"

namespace extmedia {

class ExtSource;
class ExtSessionHost;

// Bounds of a worker's inbox: frame bytes and frame entries waiting, and
// entries of any kind.
constexpr uint64_t EXT_INBOX_MAX_BYTES = 64ull * 1024 * 1024;
constexpr size_t EXT_INBOX_MAX_FRAMES = 8192;
constexpr size_t EXT_INBOX_MAX_ENTRIES = 16384;

class ExtWorker : public ::TransportFeedWorker<ExtEntry, ExtSource> {
public:
    ExtWorker(int log_handle, SourceCreator source_creator, ExtSessionHost *host);
    ~ExtWorker() override;

    // Worker thread: the hub of a stream key, or null (never creates one).
    ExtSource *find_source(const std::string &stream_key) const;

    ExtSessionHost *host() const { return m_host; }

private:
    ExtSessionHost *m_host;
};

}  // namespace extmedia
