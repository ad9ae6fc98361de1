// The worker an RTSP client runs on: a media-framework worker (its epoll
// engine polls the client's sockets, its send pass writes them and checks
// their times) with the client's part added to its loop: a locked queue of
// tasks that other threads hand it, and the clients whose TCP connect is
// still in progress on it (their connect time-out).
//
// The library's own workers (RtspWorker) each hold one.  A caller whose
// worker already owns the stream a camera feeds holds one in that worker and
// connects its clients there (RTSP_ConnectOn): the camera's sockets are read
// by the stream's own thread and every callback of those clients runs on it,
// so a frame reaches the stream without crossing threads.  Such a worker
//  - calls run_pass(now) from its on_loop_pass and reports pending() from
//    its has_pending_work (a task queued, or a connect to time);
//  - when it ends: stops its thread, deletes its connections, then calls
//    end() (the destructor does it too), before its engine goes.  A client
//    still on it then ends at once (no TEARDOWN, no further callback), so
//    its caller must have closed it or must not mind.
// A client's sockets belong to its worker for their lifetime: the client
// never moves to another one, a redirect included.
//
// Threads: post() and load() from any thread; end() on the ending thread
// once the worker's thread has stopped; the rest on the worker's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TolmWorker;

namespace qorv::rtsplib {

class RtspClient;

class RtspHost {
public:
    // The queue of a host, shared with its clients so that a thread that
    // outlives the host (a name resolution of a redirect) posts to it safely.
    class Tasks {
    public:
        // False once the host ended (the task is dropped).
        bool post(std::function<void()> task);

    private:
        friend class RtspHost;
        explicit Tasks(TolmWorker &worker) : m_worker(worker) {}
        TolmWorker &m_worker;
        mutable std::mutex m_mutex;
        std::vector<std::function<void()>> m_queue;
        bool m_pending = false;
        bool m_ended = false;
    };

    explicit RtspHost(TolmWorker &worker);
    ~RtspHost();
    RtspHost(const RtspHost &) = delete;
    RtspHost &operator=(const RtspHost &) = delete;

    TolmWorker &worker() const { return m_worker; }
    const std::shared_ptr<Tasks> &tasks() const { return m_tasks; }
    // Runs `task` on the worker's thread at its next loop pass (any thread);
    // false once the host ended.
    bool post(std::function<void()> task) { return m_tasks->post(std::move(task)); }

    // A client placed on this host (any thread, before its first task).
    void adopt(const std::shared_ptr<RtspClient> &client);
    // A client connecting on this host, checked for its connect time-out at
    // every loop pass (worker thread).
    void watch_connect(const std::shared_ptr<RtspClient> &client);
    // Connections of the worker plus clients connecting on it (any thread):
    // what the library balances its own workers on.
    int load() const;

    // The worker's loop hooks: the tasks queued and the connect time-outs;
    // whether either waits.
    void run_pass(uint64_t now);
    bool pending() const;
    // The worker's thread has stopped (and its connections are deleted):
    // queued tasks are dropped, every client still on the host ends.
    void end();

private:
    TolmWorker &m_worker;
    std::shared_ptr<Tasks> m_tasks;
    std::vector<std::function<void()>> m_taken;  // a pass's tasks, the room kept between passes
    std::vector<std::weak_ptr<RtspClient>> m_connecting;
    std::atomic<int> m_connecting_count{0};
    // Every client placed here and maybe alive, for end(); pruned as it grows.
    std::mutex m_clients_mutex;
    std::vector<std::weak_ptr<RtspClient>> m_clients;
    size_t m_prune_at = 64;
};

}  // namespace qorv::rtsplib
