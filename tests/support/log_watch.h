// Waits on a control service's own log lines (the services' logger
// observers), so that tests follow the service's events rather than their
// own clocks.
//
// Thread: lines arrive on whatever thread logs; wait/mark/any on the test's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace qorv::test {

class LogWatch {
public:
    LogWatch()
    {
        m_id = svc::log::AddObserver([this](int, const std::string &line) {
            std::lock_guard lk(m_mtx);
            m_lines.push_back(line);
            m_cv.notify_all();
        });
    }
    ~LogWatch() { svc::log::RemoveObserver(m_id); }
    LogWatch(const LogWatch &) = delete;
    LogWatch &operator=(const LogWatch &) = delete;

    // True when a line holding `text` is logged (from line `from` on).
    bool wait(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(30), size_t from = 0)
    {
        std::unique_lock lk(m_mtx);
        return m_cv.wait_for(lk, limit, [&] {
            for (size_t i = from; i < m_lines.size(); ++i)
                if (m_lines[i].find(text) != std::string::npos) return true;
            return false;
        });
    }
    size_t mark()
    {
        std::lock_guard lk(m_mtx);
        return m_lines.size();
    }
    // The lines holding `text` from line `from` on.
    std::vector<std::string> matching(const std::string &text, size_t from = 0)
    {
        std::lock_guard lk(m_mtx);
        std::vector<std::string> out;
        for (size_t i = from; i < m_lines.size(); ++i)
            if (m_lines[i].find(text) != std::string::npos) out.push_back(m_lines[i]);
        return out;
    }
    // The index of the first line holding `text` from line `from` on, or
    // npos: lets a test tell in which order two events were logged.
    size_t first(const std::string &text, size_t from = 0)
    {
        std::lock_guard lk(m_mtx);
        for (size_t i = from; i < m_lines.size(); ++i)
            if (m_lines[i].find(text) != std::string::npos) return i;
        return std::string::npos;
    }
    bool any(const std::string &text)
    {
        std::lock_guard lk(m_mtx);
        for (auto &l : m_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    int m_id;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
};

}  // namespace qorv::test
