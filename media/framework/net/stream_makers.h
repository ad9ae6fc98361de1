// What the runtime (server, workers) is handed to make and keep the streams
// it serves.  The stream hubs and their upstreams stand on the runtime
// (stream/source.h, stream/upstream.h); the runtime knows them only as
// declared here, and a server hands in the makers of its own classes when it
// is built.
#pragma once

#include <functional>
#include <memory>
#include <string>

class Source;
class TolmWorker;
class Upstream;
struct UpstreamRequest;

// What a worker asks of a stream hub it keeps (Source is one): whether it
// may go, and its name for a log line; the worker deletes it when it goes.
class WorkerStream {
public:
    virtual ~WorkerStream() = default;
    // No device side, no player and no connect in progress.
    virtual bool is_idle() const = 0;
    virtual std::string stream_name_log_form() const = 0;
};

// Makes the hub of a stream for a worker (TolmWorker::find): a server's own
// variant of Source (stream/source.h has the framework's,
// framework_source_creator).  Each worker is given one when it is built; a
// worker given none keeps no hubs.
using SourceCreator =
    std::function<WorkerStream *(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker)>;

// Makes the upstream a hub opens for its first subscriber (stream/upstream.h).
using UpstreamFactory = std::function<std::unique_ptr<Upstream>(const UpstreamRequest &request)>;
