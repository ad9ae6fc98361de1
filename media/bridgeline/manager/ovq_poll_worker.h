// The polling I/O workers of bridgeline's sessions.  A session puts the
// reader of its socket on one receiver worker and its writer on one sender
// worker; a receiver calls OnEvent of each of its readers every 20 ms, a
// sender of each of its writers every 10 ms.  OvqTransWorkers makes the
// workers at start-up and hands out one picked at random.
//
// The workers are written for any polled type T with `int OnEvent()`: the
// sessions' IOReader and IOWriter (manager/ovq_session_workers.h joins them
// to the sessions' worker interfaces).
//
// Threads: Add and Del may be called from any thread; each pass copies the
// set under the lock and polls the copy without it, so an object added or
// removed meanwhile is polled, or no longer polled, from the next pass on
// (an object removed during a pass may still get that pass's OnEvent; the
// copy keeps it alive).  An object sits on one worker, so its OnEvent never
// runs on two threads at once.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tolm_log.h"

namespace Brakmont {

template <class T>
class OvqPollWorker {
public:
    // `name`: the thread's system name ("ovqreceiver", "ovqsender").
    OvqPollWorker(int log_id, std::string name, int interval_ms)
        : m_log_id(log_id), m_name(std::move(name)), m_interval_ms(interval_ms)
    {
    }
    ~OvqPollWorker()
    {
        {
            std::lock_guard<std::mutex> lock(m_wait_lock);
            m_stop = true;
        }
        m_wait.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    OvqPollWorker(const OvqPollWorker &) = delete;
    OvqPollWorker &operator=(const OvqPollWorker &) = delete;

    // 0 (also when already started), -1 when the thread cannot start.
    int Start()
    {
        if (m_started) return 0;
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::exception &) {
            TOLM_LOG_ERROR(m_log_id, "[%d] %s start thread error", m_log_id, m_name.c_str());
            return -1;
        }
        pthread_setname_np(m_thread.native_handle(), m_name.substr(0, 15).c_str());
        m_started = true;
        TOLM_LOG_INFO(m_log_id, "[%d] %s start ok", m_log_id, m_name.c_str());
        return 0;
    }

    void Add(const std::shared_ptr<T> &obj)
    {
        if (!obj) return;
        std::lock_guard<std::mutex> lock(m_lock);
        m_set.insert(obj);
        m_count++;
    }
    void Del(const std::shared_ptr<T> &obj)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_count -= (int)m_set.erase(obj);
    }

    int LogId() const { return m_log_id; }
    // Adds minus removals (informative).
    int Count() const { return m_count.load(); }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_set.size();
    }
    // Passes made so far (tests wait on it).
    uint64_t Passes() const { return m_passes.load(); }

private:
    void Run()
    {
        std::unique_lock<std::mutex> wait(m_wait_lock);
        while (!m_stop) {
            m_wait.wait_for(wait, std::chrono::milliseconds(m_interval_ms));
            if (m_stop) break;
            wait.unlock();
            std::vector<std::shared_ptr<T>> snapshot;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                snapshot.assign(m_set.begin(), m_set.end());
            }
            for (const std::shared_ptr<T> &obj : snapshot)
                if (obj->OnEvent() < 0) TOLM_LOG_DEBUG(m_log_id, "[%d] %s OnEvent error", m_log_id, m_name.c_str());
            snapshot.clear();
            m_passes.fetch_add(1);
            wait.lock();
        }
    }

    int m_log_id;
    std::string m_name;
    int m_interval_ms;
    bool m_started = false;
    std::thread m_thread;
    std::mutex m_wait_lock;
    std::condition_variable m_wait;
    bool m_stop = false;
    std::mutex m_lock;
    std::set<std::shared_ptr<T>> m_set;
    std::atomic<int> m_count{0};
    std::atomic<uint64_t> m_passes{0};
};

constexpr int OVQ_RECEIVER_INTERVAL_MS = 20;
constexpr int OVQ_SENDER_INTERVAL_MS = 10;

// The senders (polling W) and receivers (polling R) of the process.
template <class R, class W>
class OvqTransWorkers {
public:
    explicit OvqTransWorkers(int log_id) : m_log_id(log_id) {}

    // Senders get the log ids log_id, log_id + 1, ..., the receivers the
    // ones after them.  0, or -1 when a thread cannot start (the workers
    // made so far stay until destruction).
    int Init(int senders, int receivers)
    {
        if (senders < 1) senders = 1;
        if (receivers < 1) receivers = 1;
        int id = m_log_id;
        for (int i = 0; i < senders; i++) {
            m_senders.push_back(std::make_unique<OvqPollWorker<W>>(id++, "ovqsender", OVQ_SENDER_INTERVAL_MS));
            if (int r = m_senders.back()->Start(); r != 0) {
                TOLM_LOG_ERROR(m_log_id, "[%d] InitServer OvqSndWorker start error:%d", m_log_id, r);
                return -1;
            }
        }
        for (int i = 0; i < receivers; i++) {
            m_receivers.push_back(std::make_unique<OvqPollWorker<R>>(id++, "ovqreceiver", OVQ_RECEIVER_INTERVAL_MS));
            if (int r = m_receivers.back()->Start(); r != 0) {
                TOLM_LOG_ERROR(m_log_id, "[%d] InitServer OvqRcvWorker start error:%d", m_log_id, r);
                return -1;
            }
        }
        TOLM_LOG_INFO(m_log_id, "[%d] OvqTransWorkerManager start Run", m_log_id);
        return 0;
    }

    // A worker picked at random; null before Init.
    OvqPollWorker<W> *GetOvqSender() { return Pick(m_senders); }
    OvqPollWorker<R> *GetOvqReceiver() { return Pick(m_receivers); }
    size_t SenderCount() const { return m_senders.size(); }
    size_t ReceiverCount() const { return m_receivers.size(); }
    OvqPollWorker<W> *Sender(size_t i) { return m_senders.at(i).get(); }
    OvqPollWorker<R> *Receiver(size_t i) { return m_receivers.at(i).get(); }

private:
    template <class X>
    X *PickImpl(std::vector<std::unique_ptr<X>> &v)
    {
        if (v.empty()) return nullptr;
        size_t m;
        {
            std::lock_guard<std::mutex> lock(m_rand_lock);
            m = std::uniform_int_distribution<size_t>(0, v.size() - 1)(m_rand);
        }
        TOLM_LOG_DEBUG(m_log_id, "[%d] GetOvqWorker rand m: %zu", m_log_id, m);
        return v[m].get();
    }
    template <class X>
    X *Pick(std::vector<std::unique_ptr<X>> &v)
    {
        return PickImpl(v);
    }

    int m_log_id;
    // Destroyed in reverse: receivers first, then senders.
    std::vector<std::unique_ptr<OvqPollWorker<W>>> m_senders;
    std::vector<std::unique_ptr<OvqPollWorker<R>>> m_receivers;
    std::mutex m_rand_lock;
    std::minstd_rand m_rand{std::random_device{}()};
};

}  // namespace Brakmont
