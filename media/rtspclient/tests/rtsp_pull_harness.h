// A caller of the RTSP client library for the end-to-end tests: connects
// one client, records its events, command results and frames, and lets the
// test wait on them.  The clients run where the test's placement puts them:
// on the library's own workers, or on a worker of the caller's (as a media
// server's stream worker runs them), each case once on both.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/rtsp_host.h"
#include "net/tolm_worker.h"
#include "rtsp_api.h"

namespace rtsptest {

// A caller's worker: the framework's worker, under the framework's default
// pacing (every connection visited by every send pass), with the RTSP host
// in its loop.  Records its thread.
class CallersWorker : public TolmWorker {
public:
    CallersWorker() : TolmWorker(0, false, nullptr, TolmWorkerPolicy()) {}
    ~CallersWorker() override
    {
        stop();
        destroy_conns();
        m_host.end();
    }
    qorv::rtsplib::RtspHost &host() { return m_host; }
    std::thread::id thread_id() const { return m_thread_id.load(); }

protected:
    void on_loop_pass(uint64_t now) override
    {
        if (m_thread_id.load() == std::thread::id()) m_thread_id.store(std::this_thread::get_id());
        m_host.run_pass(now);
    }
    bool has_pending_work() const override { return m_host.pending(); }

private:
    qorv::rtsplib::RtspHost m_host{*this};
    std::atomic<std::thread::id> m_thread_id{};
};

// The caller's worker the program's cases share (started on first use, kept
// to the end of the program).
inline CallersWorker &callers_worker()
{
    static CallersWorker *w = [] {
        auto *cw = new CallersWorker();
        if (cw->init() != 0) abort();
        return cw;
    }();
    return *w;
}

enum class Placement { LibraryWorkers, CallersWorker };

// Where Puller::open connects: null is the library's own workers.
inline qorv::rtsplib::RtspHost *&connect_host()
{
    static qorv::rtsplib::RtspHost *h = nullptr;
    return h;
}

// A suite whose cases run once on each placement.
class OnEachPlacement : public ::testing::TestWithParam<Placement> {
protected:
    void SetUp() override
    {
        connect_host() = GetParam() == Placement::CallersWorker ? &callers_worker().host() : nullptr;
    }
    void TearDown() override { connect_host() = nullptr; }
    bool on_callers_worker() const { return GetParam() == Placement::CallersWorker; }
};

inline std::string placement_name(const ::testing::TestParamInfo<Placement> &info)
{
    return info.param == Placement::CallersWorker ? "CallersWorker" : "LibraryWorkers";
}

// Declares the suite's fixture and runs its cases on both placements.
#define RTSP_ON_EACH_PLACEMENT(Suite)                                                                    \
    class Suite : public ::rtsptest::OnEachPlacement {};                                                 \
    INSTANTIATE_TEST_SUITE_P(, Suite,                                                                    \
                             ::testing::Values(::rtsptest::Placement::LibraryWorkers,                    \
                                               ::rtsptest::Placement::CallersWorker),                    \
                             ::rtsptest::placement_name)

// The pull program (a process of its own) runs on the library's workers:
// its cases run once, on that placement.
#define RTSP_PULL_PROGRAM_CASE()                                                                         \
    do {                                                                                                 \
        if (on_callers_worker()) GTEST_SKIP() << "the pull program runs on the library's workers";      \
    } while (0)

struct Frame {
    int type = 0;
    std::vector<uint8_t> data;
    unsigned long ts = 0;
    bool had_meta = false;
    RtspMediaMetaData meta{};
    std::chrono::steady_clock::time_point arrived;
};

struct Command {
    int code = 0;
    int result = 0;
    // The float the speed answers (129, 133) point to.
    bool has_value = false;
    float value = 0;
};

class Puller {
public:
    Puller() = default;
    ~Puller() { close(); }
    Puller(const Puller &) = delete;
    Puller &operator=(const Puller &) = delete;

    bool open(const std::string &url, const std::string &user = "", const std::string &password = "",
              bool udp = false, int mode = 0, const std::string &clock = "")
    {
        m_handle = RTSP_ConnectOn(connect_host(), url.c_str(), user.c_str(), password.c_str(), udp ? "udp" : "tcp",
                                  mode, clock.empty() ? nullptr : clock.c_str());
        if (!m_handle) return false;
        return RTSP_RegisteCallback_V2(m_handle, &Puller::on_event, &Puller::on_command, &Puller::on_frame,
                                       nullptr, this) == 0;
    }
    void close()
    {
        if (m_handle) RTSP_Close(m_handle);
        m_handle = nullptr;
    }
    void *handle() const { return m_handle; }
    // Registers again with a loop-task callback, which counts its calls.
    bool count_loop_tasks()
    {
        return RTSP_RegisteCallback_V2(m_handle, &Puller::on_event, &Puller::on_command, &Puller::on_frame,
                                       &Puller::on_loop, this) == 0;
    }
    std::atomic<int> loop_tasks{0};

    // Waits until `pred` holds over the recorded state (under its lock).
    bool wait(const std::function<bool()> &pred, int ms)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
    bool wait_event(int code, int ms)
    {
        return wait([&]() { return has_event_locked(code); }, ms);
    }
    // A final event, whichever.
    bool wait_final(int ms)
    {
        return wait([&]() { return final_event_locked() != 0; }, ms);
    }
    bool wait_command(int code, int ms, int *result)
    {
        bool ok = wait([&]() {
            for (const auto &c : commands)
                if (c.code == code) return true;
            return false;
        }, ms);
        std::lock_guard<std::mutex> l(m_mutex);
        for (const auto &c : commands)
            if (c.code == code && result) *result = c.result;
        return ok;
    }
    bool wait_frames(size_t n, int ms)
    {
        return wait([&]() { return frames.size() >= n; }, ms);
    }
    bool has_event(int code)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return has_event_locked(code);
    }
    int final_event()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return final_event_locked();
    }
    std::mutex &mutex() { return m_mutex; }
    // For the predicates of wait(), which run under the lock already.
    bool has_event_locked(int code) const
    {
        for (int e : events)
            if (e == code) return true;
        return false;
    }
    int final_event_locked() const
    {
        for (int e : events)
            if (e == RTSP_EVENT_CLOSED || e == RTSP_EVENT_REQUEST_FAILED || e == RTSP_EVENT_AUTH_FAILED ||
                e == RTSP_EVENT_DATA_TIMEOUT || e == RTSP_EVENT_REDIRECT)
                return e;
        return 0;
    }

    // Recorded (under mutex()).
    std::vector<int> events;
    // The threads the callbacks ran on, and their names.
    std::set<std::thread::id> callback_threads;
    std::set<std::string> callback_thread_names;
    std::vector<Command> commands;
    std::vector<Frame> frames;
    // When set, every frame callback runs it (on the library's thread,
    // outside the recorder's lock).
    std::function<void()> in_frame;
    bool keep_data = true;

private:
    static void on_loop(void *, void *user) { static_cast<Puller *>(user)->loop_tasks.fetch_add(1); }
    void note_thread_locked()
    {
        if (callback_threads.insert(std::this_thread::get_id()).second) {
            char name[32] = {0};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            callback_thread_names.insert(name);
        }
    }
    static void on_event(void *, int code, void *user)
    {
        Puller *p = static_cast<Puller *>(user);
        std::lock_guard<std::mutex> l(p->m_mutex);
        p->note_thread_locked();
        p->events.push_back(code);
        p->m_cv.notify_all();
    }
    static void on_command(void *, int code, int result, void *data, void *user)
    {
        Puller *p = static_cast<Puller *>(user);
        std::lock_guard<std::mutex> l(p->m_mutex);
        p->note_thread_locked();
        Command c{code, result};
        if ((code == RTSP_CMD_SPEED || code == RTSP_CMD_SPEED_HEADER) && data) {
            c.has_value = true;
            c.value = *static_cast<const float *>(data);
        }
        p->commands.push_back(c);
        p->m_cv.notify_all();
    }
    static void on_frame(void *, int type, const unsigned char *data, int len, unsigned long ts,
                         RtspMediaMetaData *meta, void *user)
    {
        Puller *p = static_cast<Puller *>(user);
        if (p->in_frame) p->in_frame();
        std::lock_guard<std::mutex> l(p->m_mutex);
        p->note_thread_locked();
        Frame f;
        f.type = type;
        if (p->keep_data) f.data.assign(data, data + len);
        f.ts = ts;
        if (meta) {
            f.had_meta = true;
            f.meta = *meta;
        }
        f.arrived = std::chrono::steady_clock::now();
        p->frames.push_back(std::move(f));
        p->m_cv.notify_all();
    }

    void *m_handle = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// Slices of an Annex-B access unit: (NAL type, first_mb_in_slice == 0).
inline std::vector<std::pair<int, bool>> h264_slices(const std::vector<uint8_t> &au)
{
    std::vector<std::pair<int, bool>> out;
    for (size_t i = 0; i + 4 < au.size(); i++) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            const int type = au[i + 3] & 0x1f;
            if (type >= 1 && type <= 5) out.push_back({type, (au[i + 4] & 0x80) != 0});
            i += 2;
        }
    }
    return out;
}

}  // namespace rtsptest
