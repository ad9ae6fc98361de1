#include "ext_worker.h"

#include <utility>

#include "ext_source.h"

namespace extmedia {

ExtWorker::ExtWorker(int log_handle, SourceCreator source_creator, ExtSessionHost *host)
    : ::TransportFeedWorker<ExtEntry, ExtSource>(
          log_handle, std::move(source_creator),
          {EXT_INBOX_MAX_ENTRIES, EXT_INBOX_MAX_FRAMES, EXT_INBOX_MAX_BYTES}, "device"),
      m_host(host)
{
}

ExtWorker::~ExtWorker()
{
    // The hubs close their feeds while this worker's inbox and its table of
    // hubs still stand; nothing of the inbox is handed out any more.
    stop();
    destroy_conns();
    destroy_sources();
    clear_inbox();
}

ExtSource *ExtWorker::find_source(const std::string &stream_key) const
{
    return dynamic_cast<ExtSource *>(find_existing(stream_key));
}

}  // namespace extmedia
