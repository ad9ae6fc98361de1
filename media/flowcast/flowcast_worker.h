// flowcast's worker: the framework's worker loop, whose send pass first
// lets every stream hub of the worker close the FLV pieces it gathered since
// the last pass into a run, and again at each stop of a long pass where the
// worker serves the reads that came meanwhile; each player takes the runs it
// has not had yet at its own turn of the pass, right before its write.
//
// A hub frames each piece as it comes but keeps the framed bytes together
// until the pass (or until a video key frame begins a new run, so that a
// player that waits for a key frame starts exactly there).  Each player then
// takes one shared message per pass instead of one per piece: the pass
// writes a player's whole queue with one call anyway, and this way the
// per-player work of a pass (queue entry, message object, gate check) is
// paid once, not for every audio and video tag.
//
// Thread ownership: everything here runs on the worker's thread; hubs
// enter and leave the list on that thread (they are made by find and
// deleted by the worker).
#pragma once

#include <cstdint>
#include <vector>

#include "net/tolm_worker.h"

class FlowcastSource;

// Period of the send pass of flowcast's workers (ms).  Every pass costs each
// player one write and one wake-up of its socket whatever it carries; at the
// framework's 30 ms that was nearly every video and audio tag of a 25 fps
// stream on its own, and with thousands of players the kernel's work per
// write was most of the core.  A player gets its pieces a period apart at
// the most (plus the pass's own length), well within what a player buffers;
// playhub paces its RTMP players the same way.
constexpr uint64_t FLOWCAST_SEND_PASS_MS = 100;

// A pass over thousands of players lasts tens of milliseconds or more; every
// this many players it starts the players handed over meanwhile, reads what
// the device sides sent and lets the hubs hand it over
// (TolmWorkerPolicy::events_every_conns, on_pass_events_served), so that a
// join or a frame waits a slice of the pass rather than the whole of it and
// the players still ahead in the pass take the new pieces in this pass.
constexpr uint32_t FLOWCAST_EVENTS_EVERY_CONNS = 256;

class FlowcastWorker : public TolmWorker {
public:
    FlowcastWorker(int log_handle, bool flow_stat, SourceCreator source_creator, const TolmWorkerPolicy &policy);
    ~FlowcastWorker() override;
    // flowcast's pacing on the framework's defaults (FlowcastServer builds
    // its workers with it).
    static TolmWorkerPolicy flowcast_policy();

    // A hub of this worker comes and goes.
    void add_source(FlowcastSource *source);
    void remove_source(FlowcastSource *source);
    // Every hub hands what it gathered, and every run still waiting, to all
    // its players now.
    void flush_sources();
    // Every hub closes what it gathered into a run that waits for the
    // players' turns.
    void close_sources();
    size_t get_flowcast_source_count() const { return m_sources.size(); }

protected:
    // The pass and each of its stops close what the hubs gathered into
    // runs; each player takes them at its turn, right before its write.
    void on_send_pass_begin() override { close_sources(); }
    void on_pass_events_served() override { close_sources(); }
    void on_send_pass_conn(SocketConnection *conn) override;

private:
    std::vector<FlowcastSource *> m_sources;
};
