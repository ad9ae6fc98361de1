#include "service/recorder/payload_reporter.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace archivist::recorder {

namespace {
const char *kReportTag = "[recorderPayloadReporterWrapper]report";
const char *kUpdateTag = "[recorderPayloadReporterWrapper]updatePayload";
}  // namespace

recorderPayloadReporterWrapper::recorderPayloadReporterWrapper(std::shared_ptr<const RecorderContext> ctx,
                                                               std::function<int64_t()> payload,
                                                               std::function<void(bool)> onAccepting)
    : m_ctx(std::move(ctx)), m_payload(std::move(payload)), m_onAccepting(std::move(onAccepting))
{
}

recorderPayloadReporterWrapper::~recorderPayloadReporterWrapper() { Stop(); }

std::string recorderPayloadReporterWrapper::MakeKeyName(const std::string &wanAddr,
                                                        std::chrono::system_clock::time_point startTime)
{
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(startTime.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    char buf[8];
    snprintf(buf, sizeof(buf), "%03lld", (long long)ms);
    return std::string(kRecorderKeyPrefix) + wanAddr + "-" + LocalFourteen(startTime) + buf;
}

void recorderPayloadReporterWrapper::start()
{
    m_keyName = MakeKeyName(m_ctx->settings.wanAddr, m_ctx->Now());
    // Readers split the key at its one "-" into the node and the stamp.
    if (m_ctx->settings.wanAddr.find('-') != std::string::npos)
        svc::log::Warnf("%s %s, api_service.wan_addr holds \"-\": readers cannot split the key",
                        "[recorderPayloadReporterWrapper]start", m_keyName.c_str());
    m_thread = std::thread([this] { run(); });
}

void recorderPayloadReporterWrapper::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
        m_cv.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
}

Error recorderPayloadReporterWrapper::report(int64_t payload)
{
    if (!m_ctx->payloadRedis) return Error::New("no redis pool");
    svc::database::RedisConn conn = m_ctx->payloadRedis->Get();
    Error err = conn.Do({"SELECT", "0"});
    if (err.failed()) {
        svc::log::Errorf("%s SELECT failed, key: %s, %s", kReportTag, m_keyName.c_str(), err.c_str());
        return err;
    }
    const RecorderSettings &s = m_ctx->settings;
    nlohmann::ordered_json j;
    j["internal_addr"] = s.lanAddr;
    j["internal_port"] = s.listeningPort;
    j["external_addr"] = s.wanAddr;
    j["external_port"] = s.listeningPort;
    j["idc_id"] = s.idcID;
    j["payload"] = payload;
    j["max"] = s.recordMax;
    std::string value;
    try {
        value = j.dump();
    } catch (const std::exception &e) {
        svc::log::Warnf("%s failed, key: %s, %s", kReportTag, m_keyName.c_str(), e.what());
        return svc::Errorf("json: %s", e.what());
    }
    err = conn.Do({"SET", m_keyName, value, "EX", "60"});
    if (err.failed()) {
        svc::log::Errorf("%s failed, key: %s, %s", kReportTag, m_keyName.c_str(), err.c_str());
        return err;
    }
    m_reports.fetch_add(1);
    return Error();
}

void recorderPayloadReporterWrapper::run()
{
    svc::log::Info("[recorderPayloadReporterWrapper]start", m_keyName, "start to report payload");
    auto lastSuccess = std::chrono::steady_clock::now();
    bool accepting = true;
    for (;;) {
        Error err = report(m_payload ? m_payload() : 0);
        std::chrono::milliseconds pause = m_ctx->timing.payloadInterval;
        if (err.ok()) {
            lastSuccess = std::chrono::steady_clock::now();
            if (!accepting) {
                accepting = true;
                svc::log::Info(kUpdateTag, "load record written again, taking new tasks");
                if (m_onAccepting) m_onAccepting(true);
            }
        } else {
            svc::log::Errorf("%s failed, %s", kUpdateTag, err.c_str());
            // The record has expired: rotaplan no longer sees this node, so
            // it takes no new tasks, but what it records goes on.
            if (accepting && std::chrono::steady_clock::now() - lastSuccess > m_ctx->timing.payloadGiveUp) {
                accepting = false;
                svc::log::Errorf("%s, stop taking new tasks because refresh status failed", kUpdateTag);
                if (m_onAccepting) m_onAccepting(false);
            }
            pause = m_ctx->timing.payloadRetry;
        }
        std::unique_lock<std::mutex> g(m_mu);
        if (m_cv.wait_for(g, pause, [this] { return m_stop; })) return;
    }
}

}  // namespace archivist::recorder
