// Calls to another service's HTTP/JSON routes whose caller does not wait:
// the request is queued, and its answer (or failure) comes to a callback.
//
// Made for calls asked at a high rate of one server, a registry's digest
// check at every registration: one event-loop thread (epoll) keeps a few
// connections open to each server (host and port) and sends the queued
// requests over them, each connection carrying up to `pipeline` requests at
// once (1: one request, then its answer, then the next; more: requests
// written back to back and answered in order, as HTTP/1.1 lets a server
// that reads them so).  No thread is held while a server answers, so the
// callers' threads (SIP workers, say) never wait on a slow or stalled
// server, and what waits is only a queued request.
//
// Bounds: at most `connections` connections per server; at most
// `maxQueued` requests waiting or in flight in all (beyond it a request
// fails at once: "too many requests queued"); each request must be answered
// within `responseTimeoutMs` of its Send, queueing included (else it fails
// with status 0: "timed out", and the connection carrying it is closed,
// since the answers after it would come late or out of step); a connect
// must succeed within `connectTimeoutMs`; an answer's body is at most
// `maxReplyBody` bytes.  A connection idle `idleMs` is closed; so is one
// the server closes or marks "Connection: close".
//
// Sent twice: a request whose connection ends before any byte of its
// answer arrives (the server closed a kept connection under it, or took no
// more requests on it: a server's limit of requests per connection) is sent
// once more on another connection.  So only requests that may arrive twice
// (reads) belong here.  A time-out is never sent again.
//
// The answer is any status the server gave (callers judge it); `status` 0
// means no answer (connect failure, reset, time-out, malformed answer),
// with the error saying why.  An "https" URL is not spoken by the loop: such
// requests are sent by the blocking client (svc::utils::HTTPClient, the
// same time-outs) on the client's few helper threads, with the same
// callback, so callers see one behaviour either way.
//
// Threads: Send from any thread.  Callbacks run on the loop's thread (or a
// helper's for https; on the caller's own thread when refused at once) and
// must not block: hand blocking work to a pool of its own.  Stop (and the
// destructor) fails what is pending ("stopped") and joins the threads; a
// callback must not call Stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/error.h"

namespace svc::http_client {

struct AsyncOptions {
    size_t connections = 16;     // kept open per server at most
    size_t pipeline = 1;         // requests in flight per connection
    size_t maxQueued = 4096;     // requests waiting or in flight, in all
    int connectTimeoutMs = 3000;
    int responseTimeoutMs = 30000;  // from Send to the whole answer
    int idleMs = 4000;              // under the API server's 5 s keep-alive
    size_t maxReplyBody = 1u << 20;
    size_t helperThreads = 4;       // for https requests
    std::string name = "http-async";  // the loop thread's name (15 bytes kept)
};

struct AsyncResult {
    int status = 0;  // 0: no answer (see err)
    std::string body;
    Error err;
};

class AsyncClient {
public:
    using Done = std::function<void(AsyncResult &&)>;
    // Header lines as "Name: value" pairs, sent as given after Host,
    // Content-Type (application/json when there is a body) and
    // Content-Length.
    using Headers = std::vector<std::pair<std::string, std::string>>;

    explicit AsyncClient(AsyncOptions options = {});
    ~AsyncClient();
    AsyncClient(const AsyncClient &) = delete;
    AsyncClient &operator=(const AsyncClient &) = delete;

    // `url`: "http://host[:port]/path" (or "https://..."). `done` runs once.
    // `responseTimeoutMs`: this request's (0: the options').
    void Send(const std::string &method, const std::string &url, const Headers &headers, std::string body,
              Done done, int responseTimeoutMs = 0);
    void Stop();

    // Requests waiting or in flight.
    size_t Pending() const;
    // Connections opened so far (all servers): tells whether they are kept.
    uint64_t ConnectionsOpened() const;
    // Requests sent a second time after their connection ended unanswered.
    uint64_t Resent() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

}  // namespace svc::http_client
