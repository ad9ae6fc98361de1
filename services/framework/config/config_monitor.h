// The configuration monitor: re-reads the YAML file every 2 s and applies a
// changed log level without a restart.  No other key takes effect before a
// restart.  A file that cannot be read or parsed is logged as a warning and
// tried again 2 s later; the running level stays.
//
// By default the file is parsed as a `ServiceConfig` and the level in force
// is `Log.Level` of the process-wide record.  A service with a record of its
// own (the key agent) sets the three hooks before Start.
//
// Threads: Start is called once on the main thread; the check runs on the
// monitor's own thread for the life of the process (Stop ends it, for
// tests).  The hooks are called on the monitor's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "config/service_config.h"
#include "utils/error.h"

namespace svc::config {

class configMonitorWrapper {
public:
    std::string path;

    // Parses the file's text and gives its `log.level`.
    std::function<Error(const std::string &text, int64_t &level)> parseLevel;
    // The level in force, and storing a new one into the service's record.
    std::function<int64_t()> currentLevel;
    std::function<void(int64_t)> storeLevel;

    void Start(const std::string &config_path);
    Error doCheck();
    void doCheckLogLevel(const ServiceConfig &cfg);
    void doCheckLogLevel(int64_t level);

    void Stop();
    void SetIntervalForTest(int ms);
    ~configMonitorWrapper();

private:
    void run();
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::thread m_thread;
    bool m_stop = false;
    int m_interval_ms = 2000;
};

// The process-wide monitor.
configMonitorWrapper &GetConfigMonitor();

// The `log.level` of a file's text parsed as a service's own record type
// `Config` (which has `Log.Level`) by its `unmarshal`.
template <typename Config>
Error ParseLevelAs(const std::string &text, int64_t &level, Error (*unmarshal)(const std::string &, Config &))
{
    Config fresh;
    Error err = unmarshal(text, fresh);
    if (err.failed()) return err;
    level = fresh.Log.Level;
    return Error();
}

// Starts `m` on `path` for a service whose record is its own `Config`:
// the file is parsed by `unmarshal`, and the level in force is `Log.Level`
// of the record `get` returns, read and stored under the record's `lock`.
template <typename Config>
void StartLevelMonitor(configMonitorWrapper &m, const std::string &path, Config &(*get)(),
                       Error (*unmarshal)(const std::string &, Config &))
{
    m.parseLevel = [unmarshal](const std::string &text, int64_t &level) { return ParseLevelAs(text, level, unmarshal); };
    m.currentLevel = [get] {
        std::shared_lock<std::shared_mutex> g(get().lock);
        return get().Log.Level;
    };
    m.storeLevel = [get](int64_t v) {
        std::unique_lock<std::shared_mutex> g(get().lock);
        get().Log.Level = v;
    };
    m.Start(path);
}

}  // namespace svc::config
