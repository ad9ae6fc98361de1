#include "service/bandwidth_collector/bandwidth_collector.h"

#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "log/log.h"
#include "utils/time_format.h"

namespace vodserve::bandwidth_collector {

using svc::Error;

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
    m_clock = [] { return time(nullptr); };
}

BandwidthCollector::~BandwidthCollector()
{
    Stop();
    if (m_task.joinable()) m_task.join();
}

void BandwidthCollector::Begin()
{
    std::lock_guard<std::mutex> g(m_mu);
    m_lastReportTime = m_clock();
}

void BandwidthCollector::Tick()
{
    const uint64_t total = m_total.load();
    double kbps = 0;
    Error err = calcCurrentBandwidth(m_prevTick, total, kTickSeconds, kbps);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[BandwidthCollector]Start", m_name.c_str(), err.c_str());
        return;
    }
    if (kbps > m_highest) m_highest = kbps;
    ++m_ticks;
    if (m_ticks % kTicksPerReport == 0) {
        doReportDataUsage(total - m_lastReportTotal);
        if (m_highest > 0) svc::log::Info("[BandwidthCollector]doSendMsg", m_name, m_highest, "kbps");
        m_highest = 0;
        m_lastReportTotal = total;
    }
    m_prevTick = total;
}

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
    m_task = std::thread([this] {
        Begin();
        auto next = std::chrono::steady_clock::now();
        while (true) {
            next += std::chrono::seconds(kTickSeconds);
            std::unique_lock<std::mutex> g(m_stopMu);
            if (m_stopCond.wait_until(g, next, [this] { return m_stop; })) break;
            g.unlock();
            Tick();
        }
        Finish();
    });
}

void BandwidthCollector::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_stopMu);
        m_stop = true;
    }
    m_stopCond.notify_all();
}

void BandwidthCollector::doReportDataUsage(uint64_t bytes)
{
    if (!config::Snapshot().EnableReportBandwidth) return;
    // Runs on the collector's own task, so the sending task never waits
    // for the agent; the ticks after a slow report catch up by their totals.
    report(bytes);
}

void BandwidthCollector::report(uint64_t bytes)
{
    const time_t now = m_clock();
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
    m_lastReportTime = now;
}

}  // namespace vodserve::bandwidth_collector
