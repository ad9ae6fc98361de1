// The bandwidth collector of one playback session: counts the bytes sent to
// the player, logs the period's highest bandwidth, and (with
// `enable_report_bandwidth`) reports each 60 s period's bytes to KeldAgent,
// once more when the session ends.  A report that fails, or a period too
// short to report, keeps its bytes for the next report, so that no byte sent
// goes unreported while the agent answers again.
//
// Threads: Add is one atomic addition from the sending task.  There is no
// thread per collector: a started collector ticks every 5 s on the one
// timer of all collectors (a single-thread pacing loop), and its reports go
// to the report pool, one at a time per collector and in order, so neither
// the timer nor the sending task waits for the agent.  A started collector
// keeps itself alive until its final report is made.  Tests drive
// Begin/Tick/Finish with their own clock; those report at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "service/common/frame_pacer.h"
#include "service/common/keldagent_client/keldagent_client.h"
#include "utils/error.h"

namespace vodserve::bandwidth_collector {

inline constexpr int kTickSeconds = 5;
inline constexpr int kTicksPerReport = 12;

// Kilobits per second over `seconds`, rounded to three decimals.
svc::Error calcCurrentBandwidth(uint64_t previous, uint64_t current, uint64_t seconds, double &kbps);

using Sender = std::function<svc::Error(const keldagent_client::MediaReportDataUsageReq &)>;
using Clock = std::function<time_t()>;

// The timer that ticks every started collector.
common::FramePacer &CollectorTimer();

class BandwidthCollector : public std::enable_shared_from_this<BandwidthCollector>, private common::PacedTask {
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

    // Starts ticking every 5 s; the collector must be held by a shared_ptr.
    void Start();
    // The session's sending ended: the final report follows and the
    // collector lets itself go.
    void Stop();

    // The task's steps, callable directly by tests that drive the clock.
    void Begin();
    void Tick();
    void Finish();
    // Bytes waiting for a report that succeeds.
    uint64_t Carried() const;

private:
    int64_t PaceStep(int64_t nowMs) override;
    void PaceFinished() override;
    void doReportDataUsage(uint64_t bytes);
    void drainReports();
    void report(uint64_t bytes, time_t now);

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
    // Started: ticks on the timer, reports on the report pool.
    bool m_started = false;
    std::atomic<bool> m_stop{false};
    int64_t m_nextTickMs = 0;
    std::shared_ptr<BandwidthCollector> m_self;  // while on the timer
    std::mutex m_reportMu;
    std::deque<std::pair<uint64_t, time_t>> m_reports;  // bytes, end of period
    bool m_reporting = false;
};

}  // namespace vodserve::bandwidth_collector
