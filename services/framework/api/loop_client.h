// What a back-end connection needs of an event loop that is not its own
// (the HTTP server's) to be driven by it: see HTTPServer::AttachLoopClient.
#pragma once

#include <chrono>
#include <cstdint>

namespace svc::api {

// The event loop's side, as a LoopClient sees it: valid on the loop's
// thread, from OnStart to the end of OnStop.
class LoopControl {
public:
    virtual ~LoopControl() = default;
    // Watches `fd` (level-triggered) for `events` (EPOLLIN, EPOLLOUT; 0
    // stops watching it).  Its events go to the client's OnEvents.
    virtual void Watch(int fd, uint32_t events) = 0;
};

// A back-end connection that deferred handlers drive on the server's own
// event loop (a non-blocking Redis connection, say), so that their work
// costs no thread hand-off: the loop watches the client's descriptors
// beside its connections, and gives it a turn after each round of requests,
// in which it writes what the handlers of that round queued (a busy round
// gives it turns within it too, after some of its requests).  Every call
// comes on the loop's thread.
class LoopClient {
public:
    virtual ~LoopClient() = default;
    virtual void OnStart(LoopControl &loop) = 0;
    virtual void OnEvents(int fd, uint32_t events) = 0;
    // After each round of events and answers, within a busy round after
    // some of its deferred requests, and at least once a second: true when
    // it ran completions (which may have answered requests).
    virtual bool OnTurn(std::chrono::steady_clock::time_point now) = 0;
    // As the loop ends: what is pending fails; nothing is watched after.
    virtual void OnStop() = 0;
};

}  // namespace svc::api
