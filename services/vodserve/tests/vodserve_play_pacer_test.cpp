// The pacing loop on its own: steps run when they are due and in that
// order, a wake brings a far step forward (also one asked for while the
// step runs), and a task is let go only after its last step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "service/common/frame_pacer.h"

namespace {

using vodserve::common::FramePacer;
using vodserve::common::kPaceDone;

struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> steps;
    int finished = 0;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> l(mu);
        steps.push_back(s);
        cv.notify_all();
    }
    bool waitFor(const std::string &s, int ms = 30000)
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(ms),
                           [&] { return std::find(steps.begin(), steps.end(), s) != steps.end(); });
    }
    bool waitFinished(int n, int ms = 30000)
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return finished >= n; });
    }
    size_t index(const std::string &s)
    {
        std::lock_guard<std::mutex> l(mu);
        return (size_t)(std::find(steps.begin(), steps.end(), s) - steps.begin());
    }
};

// Steps named name + number; after the first the task wants `laterMs` more,
// and it is done after `steps` steps.
class Task : public vodserve::common::PacedTask {
public:
    Task(Log &log, std::string name, int64_t laterMs, int steps, std::function<void()> inStep = nullptr)
        : m_log(log), m_name(std::move(name)), m_later(laterMs), m_steps(steps), m_inStep(std::move(inStep))
    {
    }
    int64_t PaceStep(int64_t now) override
    {
        ++m_done;
        m_log.add(m_name + std::to_string(m_done));
        if (m_done == 1 && m_inStep) m_inStep();
        if (m_done >= m_steps) return kPaceDone;
        lastNow = now;
        return now + m_later;
    }
    void PaceFinished() override
    {
        std::lock_guard<std::mutex> l(m_log.mu);
        ++m_log.finished;
        m_log.cv.notify_all();
    }
    int64_t lastNow = 0;

private:
    Log &m_log;
    std::string m_name;
    int64_t m_later;
    int m_steps, m_done = 0;
    std::function<void()> m_inStep;
};

TEST(vodserve_play_Pacer, StepsRunByTheirDueTimeAndWakesBringThemForward)
{
    Log log;
    FramePacer pacer(1);
    const int64_t hour = 3600 * 1000;
    Task a(log, "a", 300, 2), b(log, "b", 50, 2), far(log, "far", hour, 2);
    // Woken while its first step runs: the second follows at once.
    Task self(log, "self", hour, 2, [&] { pacer.Wake(&self); });
    const int64_t t0 = FramePacer::NowMs();
    pacer.Add(&a);
    pacer.Add(&b);
    pacer.Add(&far);
    pacer.Add(&self);
    ASSERT_TRUE(log.waitFor("a2"));
    // b wanted 50 ms more, a 300: b went first, and a not before its time.
    EXPECT_LT(log.index("b2"), log.index("a2"));
    EXPECT_GE(FramePacer::NowMs() - t0, 300);
    ASSERT_TRUE(log.waitFor("self2"));
    // a, b and self are let go; only "far" waits, an hour ahead.
    ASSERT_TRUE(log.waitFinished(3));
    EXPECT_EQ(pacer.Tasks(), 1u);
    EXPECT_EQ(log.index("far2"), log.steps.size());
    pacer.Wake(&far);
    ASSERT_TRUE(log.waitFor("far2"));
    ASSERT_TRUE(log.waitFinished(4));
    EXPECT_EQ(pacer.Tasks(), 0u);
    // A task that is finished is not woken again.
    pacer.Wake(&far);
    EXPECT_EQ(pacer.Tasks(), 0u);
}

// Tasks spread over several threads each run on one of them only, all
// their steps in order.
TEST(vodserve_play_Pacer, ManyTasksOnSeveralThreadsAllFinish)
{
    Log log;
    FramePacer pacer(3);
    std::vector<std::unique_ptr<Task>> tasks;
    for (int i = 0; i < 60; ++i) tasks.push_back(std::make_unique<Task>(log, "t" + std::to_string(i) + "-", 1 + i % 7, 5));
    for (auto &t : tasks) pacer.Add(t.get());
    ASSERT_TRUE(log.waitFinished(60));
    EXPECT_EQ(pacer.Tasks(), 0u);
    for (int i = 0; i < 60; ++i) {
        std::string n = "t" + std::to_string(i) + "-";
        for (int k = 1; k < 5; ++k) EXPECT_LT(log.index(n + std::to_string(k)), log.index(n + std::to_string(k + 1))) << n << k;
    }
}

}  // namespace
