// A worker thread of the RTSP client library: the media framework's worker
// (its epoll engine, connection set, send pass and send queues) with a
// locked queue of tasks that other threads hand it, and the clients whose
// TCP connect is still in progress on it (their connect time-out).
//
// Threads: post() from any thread; everything else on the worker's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/tolm_worker.h"

namespace qorv::rtsplib {

class RtspClient;

class RtspWorker : public TolmWorker {
public:
    RtspWorker(int log_handle, const std::string &thread_name, const TolmWorkerPolicy &policy);
    ~RtspWorker() override;

    // Runs `task` on the worker thread at its next loop pass (any thread).
    void post(std::function<void()> task);
    // A client connecting on this worker, checked for its connect time-out
    // at every loop pass (worker thread).
    void watch_connect(const std::shared_ptr<RtspClient> &client);
    // Clients handed to this worker and not yet gone (the load the core
    // balances on, with the connections of the framework's count).
    int load() const { return get_conn_count() + m_connecting_count.load(std::memory_order_relaxed); }

protected:
    void on_loop_pass(uint64_t now) override;
    bool has_pending_work() const override;

private:
    std::string m_thread_name;
    bool m_named = false;
    mutable std::mutex m_mutex;
    std::vector<std::function<void()>> m_tasks;
    bool m_has_tasks = false;
    std::vector<std::weak_ptr<RtspClient>> m_connecting;
    std::atomic<int> m_connecting_count{0};
};

}  // namespace qorv::rtsplib
