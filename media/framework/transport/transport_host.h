// The seam between a first-level transport's sessions and the server that
// owns them.  A transport declares what its sessions need of their server
// (settings, one-time tokens, media connectors, ...) as an interface derived
// from TransportHost; the program builds the object that implements it and
// hands it to its server (TolmServer::set_transport_host) before the
// listeners open; a session reaches it through the server it was made by.
// Tests hand their server a host of their own.  Nothing about it is
// process-wide.
//
// Threads: the host is set once on the main thread before the workers and
// listeners run; what a transport's interface may be called from is said
// there.
#pragma once

class TransportHost {
public:
    virtual ~TransportHost() = default;
};
