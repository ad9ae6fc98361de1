#include "config/config_monitor.h"

#include "log/log.h"

namespace svc::config {

void configMonitorWrapper::Start(const std::string &config_path)
{
    std::unique_lock<std::mutex> g(m_mu);
    if (m_thread.joinable()) {
        m_stop = true;
        m_cv.notify_all();
        std::thread t = std::move(m_thread);
        g.unlock();
        t.join();
        g.lock();
    }
    m_stop = false;
    path = config_path;
    m_thread = std::thread([this] { run(); });
    g.unlock();
    log::Info("[configMonitorWrapper]Start", "started");
}

void configMonitorWrapper::run()
{
    std::unique_lock<std::mutex> g(m_mu);
    for (;;) {
        m_cv.wait_for(g, std::chrono::milliseconds(m_interval_ms), [this] { return m_stop; });
        if (m_stop) return;
        g.unlock();
        Error err = doCheck();
        if (!err.ok()) log::Warn("[configMonitorWrapper]Start", "doCheck fail,", err);
        g.lock();
        if (m_stop) return;
    }
}

Error configMonitorWrapper::doCheck()
{
    std::string text;
    Error err = ReadWholeFile(path, text);
    if (!err.ok()) {
        log::Warn("[configMonitorWrapper]doCheck", "doCheck fail,", err);
        return err;
    }
    int64_t level = 0;
    if (parseLevel) {
        err = parseLevel(text, level);
    } else {
        auto fresh = std::make_unique<ServiceConfig>();
        err = UnmarshalServiceConfig(text, *fresh);
        level = fresh->Log.Level;
    }
    if (!err.ok()) {
        log::Warn("[configMonitorWrapper]doCheck", "Unmarshal fail,", err);
        return err;
    }
    doCheckLogLevel(level);
    return Error();
}

void configMonitorWrapper::doCheckLogLevel(const ServiceConfig &cfg) { doCheckLogLevel(cfg.Log.Level); }

void configMonitorWrapper::doCheckLogLevel(int64_t level)
{
    int64_t old = currentLevel ? currentLevel() : GetConfig().ReadLocked([](const ServiceConfig &c) { return c.Log.Level; });
    if (level == old || level < 0 || level > 4) return;
    log::SetLevel((int)level);
    log::Infof(" %s log level change, old:%lld, new:%lld", "[configMonitorWrapper]doCheckLogLevel", (long long)old,
               (long long)level);
    if (storeLevel) {
        storeLevel(level);
    } else {
        GetConfig().WriteLocked([level](ServiceConfig &c) { c.Log.Level = level; });
    }
}

void configMonitorWrapper::Stop()
{
    std::unique_lock<std::mutex> g(m_mu);
    if (!m_thread.joinable()) return;
    m_stop = true;
    m_cv.notify_all();
    std::thread t = std::move(m_thread);
    g.unlock();
    t.join();
}

void configMonitorWrapper::SetIntervalForTest(int ms)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_interval_ms = ms > 0 ? ms : 1;
}

configMonitorWrapper::~configMonitorWrapper() { Stop(); }

configMonitorWrapper &GetConfigMonitor()
{
    static configMonitorWrapper *m = new configMonitorWrapper();  // runs until the process ends
    return *m;
}

}  // namespace svc::config
