// A periodic timer: runs f every d, measured from the end of one run to the
// start of the next, on a thread of its own, until Stop.
//
// Threads: one run at a time, on the timer's thread.  Stop may be called
// from any thread, the timer's own function included (it then returns
// without waiting for itself); once Stop returned on another thread nothing
// runs any more.  A second Stop is harmless.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace svc::utils {

class Timer {
public:
    Timer(std::chrono::milliseconds d, std::function<void()> f);
    ~Timer();
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;
    void Start();
    void Stop();

private:
    std::chrono::milliseconds m_d;
    std::function<void()> m_f;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace svc::utils
