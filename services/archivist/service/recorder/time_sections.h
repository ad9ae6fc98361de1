// Weekly recording windows and the checker that turns a task's recording
// on and off by them.
//
// A TimeSection is one window of one weekday (1 Monday .. 7 Sunday) from
// `Start` to `End` seconds after local midnight, both ends included; a
// window never passes midnight.  The checker looks at once and then every
// check interval whether now (the context's clock, local time) lies in any
// window of today, or the task records all day, and calls doStart or doStop
// accordingly; when stopped it calls doStop once more and ends.
//
// Threads: Start and Stop from the task's owner; the loop is the checker's
// own thread, which runs the callbacks.  SetCheckInterval from any thread
// (the puller changes the pace after unitdesk's answers).  Stop never
// blocks and may be called any number of times; the destructor waits for
// the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/recorder/recorder_context.h"

namespace archivist::recorder {

struct TimeSection {
    int64_t Weekday = 0;  // "day_of_week"
    int64_t Start = 0;    // "start_seconds"
    int64_t End = 0;      // "end_seconds"
};

// Whether `now` lies in one of the sections (local time of this host).
bool WithinAnyTimeSection(const std::map<int64_t, std::vector<TimeSection>> &byDay,
                          std::chrono::system_clock::time_point now);

class timeSectionsTimerWrapper {
public:
    timeSectionsTimerWrapper(std::string name, bool allDay, std::vector<TimeSection> sections, Clock clock,
                             std::chrono::milliseconds checkInterval);
    ~timeSectionsTimerWrapper();
    timeSectionsTimerWrapper(const timeSectionsTimerWrapper &) = delete;
    timeSectionsTimerWrapper &operator=(const timeSectionsTimerWrapper &) = delete;

    // Set before Start.
    void SetCallbacks(std::function<void()> doStart, std::function<void()> doStop);
    void Start();
    void Stop();
    // Waits until the loop has ended (after Stop).
    void Join();
    void SetCheckInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds CheckInterval() const;
    bool checkNowIsWithinAnyTimeSections() const;
    // Checks completed so far (tests wait on it).
    uint64_t Checks() const;

    // The loop's state, shared with the loop's thread so that the last
    // owner may let the wrapper go from inside a callback.
    struct State {
        std::string name;
        bool allDay = false;
        std::map<int64_t, std::vector<TimeSection>> lookup;
        Clock clock;
        std::atomic<int64_t> intervalMs{10000};
        std::atomic<uint64_t> checks{0};
        std::function<void()> doStart, doStop;
        std::mutex mu;
        std::condition_variable cv;
        bool stop = false;
    };

private:
    static void doStartChecking(std::shared_ptr<State> st);

    std::vector<TimeSection> m_sections;
    std::shared_ptr<State> m_st;
    bool m_started = false;
    std::thread m_thread;
};

}  // namespace archivist::recorder
