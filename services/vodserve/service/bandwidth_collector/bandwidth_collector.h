// The bandwidth collector of one playback session: counts the bytes sent to
// the player, logs the period's highest bandwidth, and (with
// `enable_report_bandwidth`) reports each 60 s period's bytes to KeldAgent,
// once more when the session ends.  A report that fails, or a period too
// short to report, keeps its bytes for the next report, so that no byte sent
// goes unreported while the agent answers again.
//
// Threads: Add is one atomic addition from the sending task; the collector's
// own task ticks every 5 s and makes the reports, so the sending task never
// waits for the agent.  Tests drive Begin/Tick/Finish with their own clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/common/keldagent_client/keldagent_client.h"
#include "utils/error.h"

namespace vodserve::bandwidth_collector {

inline constexpr int kTickSeconds = 5;
inline constexpr int kTicksPerReport = 12;

// Kilobits per second over `seconds`, rounded to three decimals.
svc::Error calcCurrentBandwidth(uint64_t previous, uint64_t current, uint64_t seconds, double &kbps);

using Sender = std::function<svc::Error(const keldagent_client::MediaReportDataUsageReq &)>;
using Clock = std::function<time_t()>;

class BandwidthCollector {
public:
    BandwidthCollector(std::string name, std::string deviceID, int64_t channelID, std::string userID);
    ~BandwidthCollector();
    void SetTenantID(const std::string &v) { m_tenantID = v; }
    void SetProtocolType(const std::string &v) { m_protocolType = v; }
    void SetStreamType(int64_t v) { m_streamType = v; }
    // Tests: the clock and the sender (default: KeldAgent).
    void SetClock(Clock c) { m_clock = std::move(c); }
    void SetSender(Sender s) { m_sender = std::move(s); }

    void Add(uint64_t bytes) { m_total.fetch_add(bytes, std::memory_order_relaxed); }
    uint64_t Total() const { return m_total.load(); }

    // Starts the 5 s ticker task.
    void Start();
    // The session's sending ended: the task makes its final report and ends.
    void Stop();

    // The task's steps, callable directly by tests that drive the clock.
    void Begin();
    void Tick();
    void Finish();
    // Bytes waiting for a report that succeeds.
    uint64_t Carried() const;

private:
    void doReportDataUsage(uint64_t bytes);
    void report(uint64_t bytes);

    std::string m_name, m_deviceID, m_userID, m_tenantID, m_protocolType = "tolm";
    int64_t m_channelID = 0, m_streamType = 0;
    std::atomic<uint64_t> m_total{0};
    mutable std::mutex m_mu;  // period start and carried bytes
    time_t m_lastReportTime = 0;
    uint64_t m_carried = 0;
    // Task state.
    uint64_t m_prevTick = 0, m_lastReportTotal = 0, m_ticks = 0;
    double m_highest = 0;
    Clock m_clock;
    Sender m_sender;
    std::mutex m_stopMu;
    std::condition_variable m_stopCond;
    bool m_stop = false;
    std::thread m_task;
};

}  // namespace vodserve::bandwidth_collector
