// playhub's worker: the framework's worker, paced by PLAYHUB_SEND_PASS_MS,
// whose send pass lets each RTMP player take the frames muxed since its last
// turn right before its write (see PlayhubSource).
//
// Threads: like TolmWorker; the hook runs on the worker's own thread.
#pragma once

#include <cstdint>

#include "net/tolm_worker.h"

// Period of the send pass of playhub's workers (ms).  Each pass writes what
// a player's queue holds in one scatter-gather write, so the period sets how
// many writes (and wake-ups of the player's socket) a frame rate costs: at
// the framework's 30 ms nearly every video and audio frame of a 25 fps
// stream was a write of its own, and with thousands of players the kernel's
// work per write was most of the core.  A player gets its frames a period
// apart at the most (plus the pass's own length), well within what a player
// buffers.
constexpr uint64_t PLAYHUB_SEND_PASS_MS = 100;

// A pass over thousands of players lasts tens of milliseconds; every this
// many players it starts the players handed over meanwhile and reads what
// the device sides sent (TolmWorkerPolicy::events_every_conns), so a join
// or a key frame does not wait for the end of the pass.
constexpr uint32_t PLAYHUB_EVENTS_EVERY_CONNS = 256;

class PlayhubWorker : public TolmWorker {
public:
    PlayhubWorker(int log_handle, bool flow_stat, SourceCreator source_creator);
    // The policy above on the framework's defaults.
    static TolmWorkerPolicy playhub_policy();

protected:
    void on_send_pass_conn(SocketConnection *conn) override;
};
