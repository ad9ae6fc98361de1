#include "core/rtsp_core.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/tolm_log.h"
#include "core/rtsp_worker.h"

namespace qorv::rtsplib {

int core_worker_count(long processors, int max_workers)
{
    long n = processors > 0 ? processors * 2 : 4;
    if (max_workers > 0 && n > max_workers) n = max_workers;
    return (int)n;
}

long usable_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    return sysconf(_SC_NPROCESSORS_ONLN);
}

RtspCore &RtspCore::instance()
{
    // Never destroyed: clients and workers may outlive static destruction
    // of a caller that forgot RTSP_UnInit.
    static RtspCore *core = new RtspCore();
    return *core;
}

int RtspCore::init(const CoreOptions &options)
{
    std::lock_guard<std::mutex> api(m_api_mutex);
    if (m_initialised.load()) return 0;
    m_options = options;
    const int n = options.workers > 0 ? options.workers
                                      : core_worker_count(usable_processors(), options.max_workers);
    TolmWorkerPolicy policy;
    policy.send_pass_ms = options.send_pass_ms;
    policy.busy_wait_ms = options.loop_wait_ms;
    // A pass costs what is due on it, not a visit of every session: a
    // camera's session has a keep-alive or a report due every few seconds,
    // and between them its media arrive by its reads.
    policy.send_pass_skips_quiet = true;
    policy.visit_due_alone = true;
    policy.quiet_walk_ms = options.quiet_walk_ms;
    std::vector<RtspWorker *> workers;
    for (int i = 0; i < n; i++) {
        auto *w = new RtspWorker(0, options.worker_thread_name, policy);
        if (w->init() != 0) {
            delete w;
            for (RtspWorker *x : workers) delete x;
            TOLM_LOG_ERROR(0, "[rtsp] worker thread init error");
            return -1;
        }
        workers.push_back(w);
    }
    m_workers = std::move(workers);
    m_stop.store(false);
    try {
        m_manager = std::thread([this]() { manager_loop(); });
    } catch (...) {
        for (RtspWorker *x : m_workers) delete x;
        m_workers.clear();
        return -9;
    }
    m_initialised.store(true);
    TOLM_LOG_INFO(0, "[rtsp] client library started, %d workers", n);
    return 0;
}

int RtspCore::uninit()
{
    std::lock_guard<std::mutex> api(m_api_mutex);
    if (!m_initialised.load()) return 0;
    std::vector<std::shared_ptr<RtspClient>> all;
    {
        std::lock_guard<std::mutex> lock(m_table_mutex);
        for (auto &kv : m_clients) all.push_back(kv.second);
    }
    for (auto &c : all) c->close();
    // The workers still run: give each client a bounded moment to end its
    // connect or connection on its own worker (TEARDOWN written, sockets
    // and connectors released there, not after the engines are gone).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.uninit_wait_ms);
    for (auto &c : all)
        while (!c->releasable() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    all.clear();
    m_stop.store(true);
    m_manager_wakeup.notify();
    if (m_manager.joinable()) m_manager.join();
    // Workers end their threads and delete their connections (which let
    // go of their clients); then nothing refers to a client but the table.
    for (RtspWorker *w : m_workers) delete w;
    m_workers.clear();
    {
        std::lock_guard<std::mutex> lock(m_table_mutex);
        m_clients.clear();
    }
    m_initialised.store(false);
    return 0;
}

RtspWorker *RtspCore::dispatch_worker() const
{
    RtspWorker *best = nullptr;
    for (RtspWorker *w : m_workers)
        if (!best || w->load() < best->load()) best = w;
    return best;
}

std::vector<int> RtspCore::worker_loads() const
{
    std::vector<int> out;
    for (RtspWorker *w : m_workers) out.push_back(w->load());
    return out;
}

void *RtspCore::connect(const ClientStart &start, RtspHost *host)
{
    if (start.url.empty()) return nullptr;
    if (!m_initialised.load()) return nullptr;
    if (!host) {
        RtspWorker *w = dispatch_worker();
        if (!w) return nullptr;
        host = &w->host();
    }
    const uint32_t id = m_next_id.fetch_add(1);
    // Handles are the client ids: never reused, so a stale handle cannot
    // name a later client.
    void *handle = reinterpret_cast<void *>((uintptr_t)id);
    auto client = std::make_shared<RtspClient>(id, handle, start, m_options.client, 0);
    if (!client->valid()) {
        TOLM_LOG_ERROR(0, "[rtsp][%u] RtspClientStart failed: not an rtsp URL", id);
        return nullptr;
    }
    // Started before it is in the table: no other thread can reach a
    // client without its worker.
    client->start(host);
    {
        std::lock_guard<std::mutex> lock(m_table_mutex);
        m_clients[(uintptr_t)id] = client;
    }
    return handle;
}

std::shared_ptr<RtspClient> RtspCore::find(void *handle) const
{
    std::lock_guard<std::mutex> lock(m_table_mutex);
    auto it = m_clients.find((uintptr_t)handle);
    return it == m_clients.end() ? nullptr : it->second;
}

int RtspCore::close(void *handle)
{
    std::shared_ptr<RtspClient> c = find(handle);
    if (!c) return -4;
    c->close();
    m_manager_wakeup.notify();
    return 0;
}

size_t RtspCore::client_count() const
{
    std::lock_guard<std::mutex> lock(m_table_mutex);
    return m_clients.size();
}

void RtspCore::release_pass()
{
    std::vector<std::shared_ptr<RtspClient>> gone;
    {
        std::lock_guard<std::mutex> lock(m_table_mutex);
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            if (it->second->releasable()) {
                gone.push_back(std::move(it->second));
                it = m_clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Whatever still refers to a client (a queued task) keeps it until it
    // is done; the last reference deletes it, outside the table lock.
}

void RtspCore::manager_loop()
{
    pthread_setname_np(pthread_self(), m_options.manager_thread_name.substr(0, 15).c_str());
    while (!m_stop.load()) {
        release_pass();
        m_manager_wakeup.wait_ms((unsigned)m_options.release_pass_ms);
    }
}

}  // namespace qorv::rtsplib
