/*
 * Runs each task on a detached thread and counts the unfinished ones under one mutex; the last to
 * finish wakes the waiters.
 */
#include "urlsmith/service/background.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace urlsmith::service {

namespace {
std::mutex g_mu;
std::condition_variable g_cv;
int g_running = 0;
}  // namespace

void RunBackground(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Counted before the thread exists, so a wait that follows at once cannot see zero too
        // early.
        ++g_running;
    }
    std::thread([t = std::move(task)] {
        t();
        std::lock_guard<std::mutex> g(g_mu);
        if (--g_running == 0) g_cv.notify_all();
    }).detach();
}

bool WaitBackgroundIdle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> g(g_mu);
    return g_cv.wait_for(g, limit, [] { return g_running == 0; });
}

}  // namespace urlsmith::service
