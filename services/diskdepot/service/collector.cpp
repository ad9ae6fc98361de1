/*
 * Removes day-named directories under a root once their day is past, from a background thread that
 * repeats the pass until told to stop. A pass lists the root, sorts the names and deletes the
 * directories that dayOf accepts and that lie before the local date. Start launches the thread;
 * Stop raises m_stop under m_mutex, wakes the thread and joins it.
 */
#include "diskdepot/service/collector.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "diskdepot/service/paths.h"
#include "log/log.h"

namespace diskdepot::collector {

using svc::Error;
namespace fs = std::filesystem;
namespace log = svc::log;

namespace {

const char *kTag = "[garbageCollector]doDeleteExpiredDir";

bool dayOf(const std::string &name, int &y, int &m, int &d, std::string &why)
{
    // With eight digits certain, the std::stoi calls below can neither throw nor overflow.
    if (name.size() != 8 || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        why = "not eight digits";
        return false;
    }
    y = std::stoi(name.substr(0, 4));
    m = std::stoi(name.substr(4, 2));
    d = std::stoi(name.substr(6, 2));
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m < 1 || m > 12) {
        why = "month out of range";
        return false;
    }
    // For 20240229 leap is true and last is 29, so it passes; for 20230229 last is 28 and the name
    // is refused.
    const int last = days[m - 1] + (m == 2 && leap ? 1 : 0);
    if (d < 1 || d > last) {
        why = "day out of range";
        return false;
    }
    return true;
}

}  // namespace

Error CheckAndDeleteExpiredDirs(const std::string &root, time_t now)
{
    struct tm lt {};
    if (localtime_r(&now, &lt) == nullptr) {
        Error err = Error::New("local time zone not available");
        log::Warnf("%s %s", kTag, err.c_str());
        return err;
    }
    if (lt.tm_hour == 0) return Error();
    char today[40];
    snprintf(today, sizeof today, "%04d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    // The listing is finished before anything is deleted, so removals cannot disturb the
    // iteration.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) {
        log::Warnf("%s failed: %s", kTag, ec.message().c_str());
        return Error::New(ec.message());
    }
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry &a, const fs::directory_entry &b) {
        return a.path().filename().string() < b.path().filename().string();
    });
    for (const fs::directory_entry &e : entries) {
        std::error_code sec;
        // is_directory follows links, so the second test is what leaves a symlink to a directory
        // alone.
        if (!e.is_directory(sec) || e.is_symlink(sec)) continue;
        const std::string name = e.path().filename().string();
        // Eight-digit names sort by date as text, so nothing after today's can be due.
        if (name == today) break;
        log::Debugf("%s check %s", kTag, name.c_str());
        int y, m, d;
        std::string why;
        if (!dayOf(name, y, m, d, why)) {
            log::Warnf("%s found illegal directory %s, %s", kTag, name.c_str(), why.c_str());
            continue;
        }
        const int ty = lt.tm_year + 1900, tm = lt.tm_mon + 1, td = lt.tm_mday;
        // Needed when today's directory does not exist: the break above then never fires and later
        // days reach this point.
        const bool before = y < ty || (y == ty && (m < tm || (m == tm && d < td)));
        if (!before) continue;
        const std::string path = paths::Join({root, name});
        log::Debugf("%s delete %s %s", kTag, name.c_str(), path.c_str());
        std::error_code rec;
        // The error_code overload reports a failure instead of throwing; it is logged, and the
        // pass goes on to the next directory.
        fs::remove_all(path, rec);
        if (rec) {
            log::Warnf("%s failed, %s, %s, %s", kTag, name.c_str(), path.c_str(), rec.message().c_str());
        } else {
            log::Infof("%s %s %s deleted successfully", kTag, name.c_str(), path.c_str());
        }
    }
    return Error();
}

Error Collector::Start(const std::string &root, std::function<time_t()> clock, int periodSeconds)
{
    Error err = paths::CreatePathIfNotExist(root);
    if (err.failed()) return err;
    if (!clock) clock = [] { return time(nullptr); };
    m_thread = std::thread([this, root, clock, periodSeconds] {
        std::unique_lock<std::mutex> g(m_mutex);
        while (!m_stop) {
            // The pass runs unlocked, so Stop can set m_stop meanwhile; it still waits in join for
            // the pass to end.
            g.unlock();
            (void)CheckAndDeleteExpiredDirs(root, clock());
            m_passes.fetch_add(1);
            g.lock();
            // The predicate is tested before sleeping, so a stop raised during the pass ends the
            // loop without waiting out the period.
            m_wake.wait_for(g, std::chrono::seconds(periodSeconds), [this] { return m_stop; });
        }
    });
    return Error();
}

void Collector::Stop()
{
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the thread's
        // test of m_stop and its sleep.
        std::lock_guard<std::mutex> g(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace diskdepot::collector
