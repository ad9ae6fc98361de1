// The process logger's lines, taken while a LogCapture lives (tests look for
// the lines the system writes), and the time zone the tests run in.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <string>

#include "base/tolm_log.h"

namespace qorv::test {

// Token expiry and log times must not depend on the host's zone; the tests
// run in a zone far from UTC so that any local-time slip changes results by
// hours.
inline void use_shanghai_time()
{
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
}

// Takes every line of the process logger (at debug level) while it lives and
// gives the previous logger back afterwards.
class LogCapture : public TolmLoggerEx {
public:
    LogCapture()
    {
        set_log_mode(TOLM_LOG_MODE_CONSOLE);
        set_log_level(TOLM_LOG_LEVEL_DEBUG);
        m_previous = g_tolm_log;
        g_tolm_log = this;
    }
    ~LogCapture() override
    {
        g_tolm_log = m_previous;
        // A server thread that took this logger before the line above may
        // still be writing a line into it (the logger holds its mutex while
        // it writes): wait for that line before the text goes away.
        TolmAutoLock wait(m_mutex);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void write_log(int, const char *bytes, int len) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_text.append(bytes, (size_t)len);
        m_text.push_back('\n');
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_text;
    }
    // How often `s` stands in the lines taken so far.
    size_t count(const std::string &s)
    {
        std::string t = text();
        size_t n = 0;
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
        return n;
    }
    bool contains(const std::string &s) { return text().find(s) != std::string::npos; }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_text.clear();
    }

private:
    TolmLoggerEx *m_previous;
    std::mutex m_lock;
    std::string m_text;
};

}  // namespace qorv::test
