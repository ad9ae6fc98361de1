/*
 * Turns a running byte count into logged peak bandwidth and periodic usage reports. The pacing
 * timer calls PaceStep, which runs Tick on a 5 s grid and Finish once Stop has been called; both
 * hand the bytes since the last report to doReportDataUsage. That queues them for drainReports on
 * the report pool, or calls report directly when the collector was never started. The period's
 * start and the carried bytes are shared between these threads under m_mu, while m_reportMu guards
 * the queue alone.
 */
#include "service/bandwidth_collector/bandwidth_collector.h"

#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "log/log.h"
#include "service/common/work_pool.h"
#include "utils/time_format.h"

namespace vodserve::bandwidth_collector {

using svc::Error;

// `current` must not be below `previous`, as the subtraction is unsigned. The bits per second are
// cut to a whole number before the division by 1000: 1,000,000 bytes in 5 s give 1,600,000 bits
// per second, so 1600.000.
Error calcCurrentBandwidth(uint64_t previous, uint64_t current, uint64_t seconds, double &kbps)
{
    if (seconds == 0) return Error::New("zero seconds");
    const uint64_t bits = (current - previous) * 8 / seconds;
    char text[64];
    snprintf(text, sizeof text, "%.3f", static_cast<double>(bits) / 1000.0);
    char *end = nullptr;
    kbps = strtod(text, &end);
    if (!end || *end != '\0') return svc::Errorf("strconv.ParseFloat: parsing \"%s\": invalid syntax", text);
    return Error();
}

BandwidthCollector::BandwidthCollector(std::string name, std::string deviceID, int64_t channelID, std::string userID)
    : m_name(std::move(name)), m_deviceID(std::move(deviceID)), m_userID(std::move(userID)), m_channelID(channelID)
{
    // Report periods use wall-clock seconds, as their start and end are sent as dates; the ticks
    // run on the pacer's monotonic clock instead.
    m_clock = [] { return time(nullptr); };
}

BandwidthCollector::~BandwidthCollector() = default;

common::FramePacer &CollectorTimer()
{
    // One thread: a tick is a few additions, a report is only queued.
    static common::FramePacer *timer = new common::FramePacer(1);
    return *timer;
}

void BandwidthCollector::Begin()
{
    std::lock_guard<std::mutex> g(m_mu);
    m_lastReportTime = m_clock();
}

void BandwidthCollector::Tick()
{
    // Read once, so that the bandwidth, the report and the new baselines agree; bytes added during
    // this tick count in the next one.
    const uint64_t total = m_total.load();
    double kbps = 0;
    Error err = calcCurrentBandwidth(m_prevTick, total, kTickSeconds, kbps);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[BandwidthCollector]Start", m_name.c_str(), err.c_str());
        return;
    }
    if (kbps > m_highest) m_highest = kbps;
    ++m_ticks;
    // Twelve ticks of 5 s make one 60 s period. The peak restarts with each period, and an idle
    // period logs nothing.
    if (m_ticks % kTicksPerReport == 0) {
        doReportDataUsage(total - m_lastReportTotal);
        if (m_highest > 0) svc::log::Info("[BandwidthCollector]doSendMsg", m_name, m_highest, "kbps");
        m_highest = 0;
        m_lastReportTotal = total;
    }
    m_prevTick = total;
}

// Reports what was sent since the last full period. The peak logged here comes from completed
// ticks, so bytes after the last tick are in the report but not in the peak.
void BandwidthCollector::Finish()
{
    if (m_highest > 0) svc::log::Info("[BandwidthCollector]doSendMsg", m_name, m_highest, "kbps");
    const uint64_t total = m_total.load();
    doReportDataUsage(total - m_lastReportTotal);
    m_lastReportTotal = total;
    svc::log::Warnf("%s exit, %s", "[BandwidthCollector]Start", m_name.c_str());
}

uint64_t BandwidthCollector::Carried() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_carried;
}

void BandwidthCollector::Start()
{
    // Everything is set before Add, because the timer thread may run the first PaceStep before Add
    // returns. That step comes ahead of m_nextTickMs, so normally it only returns the time of the
    // first tick.
    m_self = shared_from_this();
    m_started = true;
    Begin();
    m_nextTickMs = common::FramePacer::NowMs() + kTickSeconds * 1000;
    CollectorTimer().Add(this);
}

int64_t BandwidthCollector::PaceStep(int64_t nowMs)
{
    // Stop is looked at before the tick time, so no Tick follows Finish. Finish runs while m_self
    // still holds the collector, which lets it take shared_from_this for the final report.
    if (m_stop.load()) {
        Finish();
        return common::kPaceDone;
    }
    if (nowMs >= m_nextTickMs) {
        Tick();
        // Ticks keep their 5 s grid; a late timer does not shift them.
        m_nextTickMs += kTickSeconds * 1000;
    }
    return m_nextTickMs;
}

void BandwidthCollector::PaceFinished()
{
    // The timer holds nothing of the collector any more; its queued reports
    // hold their own references.
    std::shared_ptr<BandwidthCollector> self = std::move(m_self);
}

void BandwidthCollector::Stop()
{
    // Only the first call has an effect. The wake brings the final step at once instead of up to 5
    // s later.
    if (m_stop.exchange(true)) return;
    if (m_started) CollectorTimer().Wake(this);
}

void BandwidthCollector::doReportDataUsage(uint64_t bytes)
{
    if (!config::Snapshot().EnableReportBandwidth) return;
    // The end of the period is taken now, not when the pool gets to the report, so a slow agent
    // does not stretch the period.
    const time_t now = m_clock();
    if (!m_started) {
        report(bytes, now);
        return;
    }
    // One report at a time per collector, in order, on the report pool.
    std::lock_guard<std::mutex> g(m_reportMu);
    m_reports.emplace_back(bytes, now);
    // A drain already under way will pick up the new entry; a second one could send reports out of
    // order.
    if (m_reporting) return;
    m_reporting = true;
    common::ReportPool().Post([self = shared_from_this()] { self->drainReports(); });
}

void BandwidthCollector::drainReports()
{
    while (true) {
        std::pair<uint64_t, time_t> r;
        {
            std::lock_guard<std::mutex> g(m_reportMu);
            if (m_reports.empty()) {
                // Cleared under the same lock that saw the queue empty. A report queued just
                // afterwards therefore finds the flag down and posts a new drain, rather than
                // being left behind.
                m_reporting = false;
                return;
            }
            r = m_reports.front();
            m_reports.pop_front();
        }
        // Called without m_reportMu, so the timer can queue further reports while this one waits
        // for the agent.
        report(r.first, r.second);
    }
}

// Sends one period together with the bytes carried from failed ones. If 500 bytes fail at 60 s and
// 300 more follow by 120 s, the next request has payload 800 and interval 120.
void BandwidthCollector::report(uint64_t bytes, time_t now)
{
    keldagent_client::MediaReportDataUsageReq req;
    {
        std::lock_guard<std::mutex> g(m_mu);
        const int64_t interval = static_cast<int64_t>(now - m_lastReportTime);
        bytes += m_carried;
        if (interval <= 0) {
            // Kept for the next period rather than dropped.
            m_carried = bytes;
            return;
        }
        // The carried bytes now live in `bytes` alone; a failure below adds the sum back, so
        // nothing is counted twice. The lock ends with this block, before the request goes out.
        m_carried = 0;
        const config::Settings s = config::Snapshot();
        req.deviceSn = m_deviceID;
        req.channelId = m_channelID;
        req.tenantId = m_tenantID;
        req.prototypeType = m_protocolType;
        req.streamType = m_streamType;
        req.idcId = s.IDCID;
        req.serviceId = s.HardwareAddrList.empty() ? s.TolmService.WanAddr : s.HardwareAddrList.front();
        req.payload = bytes;
        req.interval = interval;
        req.streamUuid = m_userID;
        req.startTime = svc::utils::FormatRFC3339Local(m_lastReportTime);
        req.endTime = svc::utils::FormatRFC3339Local(now);
    }
    Error err;
    if (m_sender) {
        err = m_sender(req);
    } else {
        keldagent_client::MediaReportDataUsageResp resp;
        err = keldagent_client::KeldAgentClientWrapper().ReportDataUsage(req, resp);
        // The agent answers 200 also when it could not relay the report; only
        // its success code means the bytes were taken.
        if (err.ok() && resp.code != 1000)
            err = svc::Errorf("agent return %lld-%s", static_cast<long long>(resp.code), resp.msg.c_str());
    }
    std::lock_guard<std::mutex> g(m_mu);
    if (err.failed()) {
        svc::log::Warnf("%s ReportDataUsage failed, %s, %s", "[BandwidthCollector]doReportDataUsage", m_name.c_str(),
                        err.c_str());
        // The period stays open: its bytes and its start go into the next one.
        m_carried += bytes;
        return;
    }
    // Moves only on success, so the next period begins exactly where the reported one ended.
    m_lastReportTime = now;
}

}  // namespace vodserve::bandwidth_collector
