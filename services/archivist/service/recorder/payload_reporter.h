// The node's load record in Redis, which rotaplan reads to place record
// plans: under "PAAS:ARCHIVIST:RECORDER:" + wan address + "-" + start stamp
// (fourteen local digits and the milliseconds as three digits, so that the
// newest key of a node is also the greatest text), the JSON record with the
// node's addresses, IDC, load and configured maximum, kept 60 s and
// rewritten every 5 s.
//
// A node whose record could not be written for more than 60 s stops taking
// new tasks (the callback) and keeps recording; once a write succeeds again
// it takes them again.
//
// Threads: start() once; the loop is the reporter's own thread until Stop
// (or the process ends).  GetPayload reads the two task tables through
// their locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/recorder/recorder_context.h"

namespace archivist::recorder {

inline constexpr const char *kRecorderKeyPrefix = "PAAS:ARCHIVIST:RECORDER:";

class recorderPayloadReporterWrapper {
public:
    recorderPayloadReporterWrapper(std::shared_ptr<const RecorderContext> ctx, std::function<int64_t()> payload,
                                   std::function<void(bool accepting)> onAccepting);
    ~recorderPayloadReporterWrapper();

    void start();
    void Stop();
    Error report(int64_t payload);
    const std::string &KeyName() const { return m_keyName; }
    uint64_t Reports() const { return m_reports.load(); }

    static std::string MakeKeyName(const std::string &wanAddr, std::chrono::system_clock::time_point startTime);

private:
    void run();

    std::shared_ptr<const RecorderContext> m_ctx;
    std::function<int64_t()> m_payload;
    std::function<void(bool)> m_onAccepting;
    std::string m_keyName;
    std::atomic<uint64_t> m_reports{0};
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace archivist::recorder
