// The Tolm pull, the upstream of the player media servers' stream hubs: an
// outgoing Tolm connect to the pull URL's first-level media transport (or
// to the recording playback service) whose connection becomes the hub's
// device side.  A server whose players pull over Tolm is built with
// tolm_upstream_factory() (stream/upstream.h says how hubs use it).
//
// Thread: like every upstream, the stream's worker.
#pragma once

#include "stream/upstream.h"

// The Tolm pull: connects to the pull URL's media transport and enters the
// resulting TolmConnectionZuq into the hub as its device side.
class TolmUpstream : public Upstream {
public:
    explicit TolmUpstream(const UpstreamRequest &request);
    int start(Source &hub) override;
    void stop() override;
    int command(const UpstreamCommand &cmd) override;

    const UpstreamRequest &get_request() const { return m_request; }

private:
    UpstreamRequest m_request;
    Source *m_hub = nullptr;
};

// The factory of Tolm pulls: what a server whose players pull over Tolm is
// built with.
UpstreamFactory tolm_upstream_factory();
