// A worker thread of the RTSP client library's own pool: the media
// framework's worker (its epoll engine, connection set, send pass and send
// queues) with the RTSP host (core/rtsp_host.h) in its loop: the tasks other
// threads hand it and the clients whose TCP connect is still in progress on
// it.  A caller that gives a worker of its own connects there instead.
//
// Threads: host().post() from any thread; everything else on the worker's
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/rtsp_host.h"
#include "net/tolm_worker.h"

namespace qorv::rtsplib {

class RtspWorker : public TolmWorker {
public:
    RtspWorker(int log_handle, const std::string &thread_name, const TolmWorkerPolicy &policy);
    ~RtspWorker() override;

    RtspHost &host() { return m_host; }
    // Clients handed to this worker and not yet gone (the load the core
    // balances on, with the connections of the framework's count).
    int load() const { return m_host.load(); }

protected:
    void on_loop_pass(uint64_t now) override;
    bool has_pending_work() const override { return m_host.pending(); }

private:
    std::string m_thread_name;
    bool m_named = false;
    RtspHost m_host{*this};
};

}  // namespace qorv::rtsplib
