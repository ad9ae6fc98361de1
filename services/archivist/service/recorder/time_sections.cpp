#include "service/recorder/time_sections.h"

#include <ctime>

#include "log/log.h"

namespace archivist::recorder {

bool WithinAnyTimeSection(const std::map<int64_t, std::vector<TimeSection>> &byDay,
                          std::chrono::system_clock::time_point now)
{
    time_t t = std::chrono::system_clock::to_time_t(now);
    struct tm tmv;
    localtime_r(&t, &tmv);
    int64_t weekday = tmv.tm_wday == 0 ? 7 : tmv.tm_wday;
    auto it = byDay.find(weekday);
    if (it == byDay.end()) return false;
    // Midnight read back in the local zone: seconds since then are real
    // elapsed seconds, also on a day the clock changes.
    struct tm mid = tmv;
    mid.tm_hour = 0;
    mid.tm_min = 0;
    mid.tm_sec = 0;
    mid.tm_isdst = -1;
    time_t midnight = mktime(&mid);
    if (midnight == (time_t)-1) {
        svc::log::Warnf("%s failed, %s %s", "[timeSectionsTimerWrapper]checkNowIsWithinAnyTimeSections", "",
                        "cannot read local midnight");
        return false;
    }
    int64_t since = (int64_t)t - (int64_t)midnight;
    for (const TimeSection &s : it->second)
        if (s.Start <= since && since <= s.End) return true;
    return false;
}

timeSectionsTimerWrapper::timeSectionsTimerWrapper(std::string name, bool allDay, std::vector<TimeSection> sections,
                                                   Clock clock, std::chrono::milliseconds checkInterval)
    : m_sections(std::move(sections)), m_st(std::make_shared<State>())
{
    m_st->name = std::move(name);
    m_st->allDay = allDay;
    m_st->clock = clock ? std::move(clock) : Clock(storage::SystemNow);
    m_st->intervalMs = checkInterval.count();
}

timeSectionsTimerWrapper::~timeSectionsTimerWrapper()
{
    Stop();
    Join();
}

void timeSectionsTimerWrapper::SetCallbacks(std::function<void()> doStart, std::function<void()> doStop)
{
    m_st->doStart = std::move(doStart);
    m_st->doStop = std::move(doStop);
}

void timeSectionsTimerWrapper::Start()
{
    if (m_started) return;
    m_started = true;
    for (const TimeSection &s : m_sections) m_st->lookup[s.Weekday].push_back(s);
    m_thread = std::thread(doStartChecking, m_st);
    svc::log::Info("[timeSectionsTimerWrapper]Start", m_st->name);
}

void timeSectionsTimerWrapper::Stop()
{
    std::lock_guard<std::mutex> g(m_st->mu);
    m_st->stop = true;
    m_st->cv.notify_all();
}

void timeSectionsTimerWrapper::Join()
{
    if (!m_thread.joinable()) return;
    // The last owner may let go from the loop's own callbacks.
    if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
    else m_thread.join();
}

void timeSectionsTimerWrapper::SetCheckInterval(std::chrono::milliseconds interval)
{
    m_st->intervalMs.store(interval.count());
}

std::chrono::milliseconds timeSectionsTimerWrapper::CheckInterval() const
{
    return std::chrono::milliseconds(m_st->intervalMs.load());
}

uint64_t timeSectionsTimerWrapper::Checks() const { return m_st->checks.load(); }

bool timeSectionsTimerWrapper::checkNowIsWithinAnyTimeSections() const
{
    return WithinAnyTimeSection(m_st->lookup, m_st->clock());
}

void timeSectionsTimerWrapper::doStartChecking(std::shared_ptr<State> st)
{
    for (;;) {
        bool record = st->allDay || WithinAnyTimeSection(st->lookup, st->clock());
        if (record) {
            if (st->doStart) st->doStart();
        } else {
            if (st->doStop) st->doStop();
        }
        st->checks.fetch_add(1);
        std::unique_lock<std::mutex> g(st->mu);
        if (st->cv.wait_for(g, std::chrono::milliseconds(st->intervalMs.load()), [&] { return st->stop; })) break;
    }
    if (st->doStop) st->doStop();
    svc::log::Info("[timeSectionsTimerWrapper]doStartChecking", st->name, "exit");
    // The callbacks may hold the wrapper's owner: let it go last.
    std::function<void()> a = std::move(st->doStart), b = std::move(st->doStop);
}

}  // namespace archivist::recorder
