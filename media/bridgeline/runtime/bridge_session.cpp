#include "bridge_session.h"

namespace Brakmont {

namespace {

// bridgeline takes every handshake role as a client.
bool any_role_is_client(int) { return true; }

// Recording pacing of a slow client: paused again at most every second while
// its queue stays full, resumed 2 s after the last pause, its frames dropped
// past 1000 queued.
constexpr uint64_t BRIDGE_VOD_REPAUSE_MS = 1000;
constexpr uint64_t BRIDGE_VOD_RESUME_MS = 2000;
constexpr size_t BRIDGE_VOD_DROP_QUEUED = 1000;

TransportClientPolicy make_policy()
{
    TransportClientPolicy p;
    p.is_client_role = any_role_is_client;
    p.empty_grant_live_only = true;
    p.live_clean_waits_key_frame = true;
    p.timeout_close = TransportClientPolicy::TimeoutClose::close_silently;
    p.vod_repause_ms = BRIDGE_VOD_REPAUSE_MS;
    p.vod_resume_ms = BRIDGE_VOD_RESUME_MS;
    p.vod_drop_queued = BRIDGE_VOD_DROP_QUEUED;
    return p;
}

}  // namespace

const TransportClientPolicy &bridge_client_policy()
{
    static const TransportClientPolicy policy = make_policy();
    return policy;
}

// WORK IN PROGRESS: the session itself (handshake, hand-over, relay of the
// client's commands, time-outs) is not written yet.

}  // namespace Brakmont
