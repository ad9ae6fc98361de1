// The Apollo configuration-centre client of the control services: loads
// namespaces over HTTP(S), follows them with the centre's long-polling
// notifications and keeps a local cache file.
//
// Protocol (the centre's own): the meta server at `meta_addr` names the
// configuration service ("GET /services/config"; when that fails the meta
// address itself is used); a namespace is read with
// "GET /configs/{appId}/{cluster}/{namespace}?releaseKey=..." (200 with its
// "configurations", 304 when the release key is still current, 404 for a
// namespace that is not published); changes are awaited with
// "GET /notifications/v2?appId=..&cluster=..&notifications=[{"namespaceName":
// ..,"notificationId":..}]", which the centre holds open until one of the
// namespaces changes (200 with the new ids) or about 60 s pass (304).  An
// "https" address is reached with the server's certificate and host name
// verified.
//
// Every namespace is read once by StartWithConf; after that a poll thread
// re-reads a namespace whenever the centre announces a new notification id
// for it, and when its keys or values really changed puts a change event
// naming it on the event queue (room for 32; the poll thread waits when it
// is full, so no change is lost).  Failures of the centre are retried with a
// growing pause (1 s up to 60 s).  The cache file (".{appId}_{cluster}" in
// the cache directory, mode 0600) holds the last namespaces read; when the
// centre cannot be reached at start, a namespace found there is taken from
// it (a warning says so) and refreshed once the centre answers.
//
// Threads: the public methods may be called from any thread; the poll
// thread is the object's own.  Values are swapped whole under a read/write
// lock, so a reader sees a namespace either before or after a change.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"

namespace httplib {
class Client;
}

namespace svc::config {

// A namespace changed: the keys that were added, modified or deleted
// ("ADD", "MODIFY", "DELETE").  Values are deliberately not carried: they
// may be secrets.
struct ApolloChangeEvent {
    std::string Namespace;
    std::map<std::string, std::string> Changes;
    // "{Namespace:name Changes:map[key:MODIFY ...]}"
    std::string Describe() const;
};

class ApolloCenter {
public:
    struct Timing {
        int connect_ms = 5000;
        int config_read_ms = 10000;
        int poll_read_ms = 90000;  // the centre holds a poll about 60 s
        int retry_min_ms = 1000;
        int retry_max_ms = 60000;
    };
    static constexpr size_t kEventQueueSize = 32;

    ApolloCenter() = default;
    ~ApolloCenter();
    ApolloCenter(const ApolloCenter &) = delete;
    ApolloCenter &operator=(const ApolloCenter &) = delete;

    // Reads every namespace (in order) and starts following them.  Fails when
    // a namespace can neither be read from the centre nor from the cache.
    Error StartWithConf(const std::string &appId, const std::string &cluster,
                        const std::vector<std::string> &namespaces, const std::string &cacheDir,
                        const std::string &metaAddr);
    // Adds namespaces to those followed, reading the new ones at once.
    Error SubscribeToNamespaces(const std::vector<std::string> &namespaces);

    // The keys of a namespace in the centre's order (empty when unknown).
    std::vector<std::string> GetAllKeys(const std::string &ns) const;
    // The value of a key; empty when absent.
    std::string GetString(const std::string &ns, const std::string &key) const;

    // The next change event: false when the client was stopped (the event
    // stream is closed) or, with a limit, when none came in time.
    bool WaitEvent(ApolloChangeEvent &out);
    bool WaitEventFor(ApolloChangeEvent &out, std::chrono::milliseconds limit);

    // Ends the poll thread and closes the event stream.
    void Stop();
    bool Running() const { return m_running.load(); }

    // The cache file of these settings.
    static std::string CacheFile(const std::string &cacheDir, const std::string &appId, const std::string &cluster);
    void SetTimingForTest(const Timing &timing);
    // The clock of the waits between failed polls (the steady clock unless
    // set); before StartWithConf.
    void SetClock(std::shared_ptr<utils::Clock> clock);
    // Waits between failed polls begun so far, and the length of the last.
    uint64_t RetryWaits() const { return m_retry_waits.load(); }
    int LastRetryWaitMs() const { return m_last_retry_ms.load(); }

private:
    struct Namespace {
        std::vector<std::pair<std::string, std::string>> properties;
        std::string releaseKey;
        int64_t notificationId = -1;
        bool loaded = false;
    };
    enum class Fetch { kChanged, kNotModified, kMissing, kFailed };

    Fetch fetchConfig(const std::string &ns, const std::string &releaseKey, Namespace &out, Error &err);
    Error loadInitial(const std::string &ns);
    void resolveServer();
    void pollLoop();
    Error longPoll(std::vector<std::pair<std::string, int64_t>> &changed);
    void applyChange(const std::string &ns, int64_t id, bool &ok);
    void pushEvent(ApolloChangeEvent event);
    void readCache();
    void writeCache();
    // Waits until the clock reaches `until` or a stop or restart comes;
    // false on a stop.
    bool sleepUntil(utils::Clock::time_point until);
    std::unique_ptr<httplib::Client> newClient(const std::string &base, int read_ms) const;

    std::string m_app_id;
    std::string m_cluster;
    std::string m_cache_dir;
    std::string m_meta;    // base URL of the meta server
    std::string m_server;  // base URL of the configuration service
    Timing m_timing;
    std::shared_ptr<utils::Clock> m_clock = utils::SteadyClockInstance();
    std::atomic<uint64_t> m_retry_waits{0};
    std::atomic<int> m_last_retry_ms{0};

    mutable std::shared_mutex m_data_mu;
    std::map<std::string, Namespace> m_namespaces;
    std::vector<std::string> m_order;
    std::map<std::string, Namespace> m_cached;  // read from the cache file

    std::mutex m_mu;  // events, stop flag, the client of the running poll
    std::condition_variable m_cv;
    std::deque<ApolloChangeEvent> m_events;
    bool m_stopping = false;
    bool m_closed = false;
    httplib::Client *m_poll_client = nullptr;
    bool m_restart_poll = false;

    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

}  // namespace svc::config
