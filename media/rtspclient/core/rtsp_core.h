// The process-wide core of the RTSP client library: the table of live
// clients, the pool of worker threads on which the network work and the
// callbacks of every client run whose caller gave no worker of its own
// (core/rtsp_host.h), and the manager thread that drops finished clients.
//
// Threads: every operation may be called from any thread.  The table lock
// is held only to find, insert or erase a client (never while a client
// operation or a callback runs), so a callback may call back into the API.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tolm_thread.h"
#include "core/rtsp_client.h"

namespace qorv::rtsplib {

class RtspHost;
class RtspWorker;

// How the core runs, as data.
struct CoreOptions {
    // Workers: twice the usable processors, 4 when unknown, at most max_workers;
    // `workers` > 0 overrides.
    int workers = 0;
    int max_workers = 40;
    std::string worker_thread_name = "rtsp worker";
    std::string manager_thread_name = "rtsp client manager";
    int loop_wait_ms = 100;        // longest epoll wait of a worker
    uint64_t send_pass_ms = 30;    // send pass: writes, keep-alives, time-outs
    // Every client's session is visited at least this often even when
    // nothing of it is due (TolmWorkerPolicy::quiet_walk_ms).
    uint64_t quiet_walk_ms = 1000;
    int release_pass_ms = 50;      // manager: drops released clients
    int uninit_wait_ms = 2000;     // RTSP_UnInit waits at most this long for the clients to end
    ClientLimits client;
};

// Workers for a processor count as the core picks them.
int core_worker_count(long processors, int max_workers);
// The processors the calling thread may run on (its affinity mask, which a
// process started under taskset or a cpuset shares with all its threads);
// the processors online when the mask cannot be read.  A process confined
// to one core gains nothing from a worker per configured processor, and
// each worker costs a thread, its wake-ups and its read buffer.
long usable_processors();

class RtspCore {
public:
    static RtspCore &instance();

    // 0; 0 when already initialised; -1 a worker failed; -9 the manager
    // thread could not start.
    int init(const CoreOptions &options);
    int uninit();
    bool initialised() const { return m_initialised.load(); }

    // A new client (started), or null: empty or unparsable URL, the core
    // not started, no workers.  It runs on `host` (the caller's worker)
    // when given, else on the least loaded of the core's own.
    void *connect(const ClientStart &start, RtspHost *host = nullptr);
    // The client of a handle, or null.
    std::shared_ptr<RtspClient> find(void *handle) const;
    // Closes and forgets nothing yet: the manager drops the client once it
    // is released.  0, or -4.
    int close(void *handle);

    // Tests: clients in the table, workers and their load.
    size_t client_count() const;
    size_t worker_count() const { return m_workers.size(); }
    std::vector<int> worker_loads() const;
    // The worker a new client would get: the least loaded, the first among
    // equals (null without workers).
    RtspWorker *dispatch_worker() const;
    // One release pass now (the manager runs it every release_pass_ms).
    void release_pass();

private:
    RtspCore() = default;
    void manager_loop();

    mutable std::mutex m_api_mutex;  // init / uninit
    mutable std::mutex m_table_mutex;
    std::map<uintptr_t, std::shared_ptr<RtspClient>> m_clients;
    std::atomic<uint32_t> m_next_id{10000};
    std::atomic<bool> m_initialised{false};
    std::atomic<bool> m_stop{false};
    CoreOptions m_options;
    TolmWakeup m_manager_wakeup;
    std::thread m_manager;
    std::vector<RtspWorker *> m_workers;
};

}  // namespace qorv::rtsplib
