/*
 * Keeps an in-memory copy of an Apollo centre's namespaces and follows their changes.
 * StartWithConf reads the cache file, picks the server and loads each namespace, then starts one
 * thread that long-polls for notifications, fetches what changed, stores it, rewrites the cache
 * file and queues an event for WaitEvent. m_data_mu guards the namespaces and their order; m_mu
 * guards the stop and restart flags, the event queue and the pointer to the running poll's client,
 * and m_cv signals changes of these. Network calls are made with neither lock held, so getters do
 * not wait for the server.
 */
#include "config/apollo_center.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "centrewire/centre.h"
#include "log/log.h"

namespace svc::config {

namespace {

using ordered_json = nlohmann::ordered_json;

const char *kTag = "[ApolloCenter]";

// The control services' forms: every part percent-encoded, blanks as %20.
const centrewire::RequestStyle kStyle{centrewire::Blank::Percent, true, true};

// "host:port", "http://host:port/" or "https://host" -> base URL without the
// trailing "/"; the first of a comma-separated list.
std::string base_url(std::string addr)
{
    size_t comma = addr.find(',');
    if (comma != std::string::npos)
        addr = addr.substr(0, comma);
    while (!addr.empty() && (addr.back() == '/' || addr.back() == ' '))
        addr.pop_back();
    while (!addr.empty() && addr.front() == ' ')
        addr.erase(addr.begin());
    if (addr.rfind("http://", 0) != 0 && addr.rfind("https://", 0) != 0)
        addr = "http://" + addr;
    return addr;
}

std::string value_text(const ordered_json &v)
{
    // A string is taken without its quotes; any other kind becomes its compact JSON text, so the
    // number 5 gives "5". Bytes that are not valid UTF-8 are replaced, where the default handler
    // would throw.
    return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string ApolloChangeEvent::Describe() const
{
    // Gives, for example, "{Namespace:app Changes:map[a:ADD b:DELETE]}": the kinds of change are
    // listed, not the values.
    std::string out = "{Namespace:" + Namespace + " Changes:map[";
    bool first = true;
    for (const auto &kv : Changes) {
        if (!first)
            out += " ";
        out += kv.first + ":" + kv.second;
        first = false;
    }
    out += "]}";
    return out;
}

ApolloCenter::~ApolloCenter()
{
    // The poll thread uses this object's members and must be joined before they go; destroying a
    // std::thread that is still joinable would end the process.
    Stop();
}

std::string ApolloCenter::CacheFile(const std::string &cacheDir, const std::string &appId, const std::string &cluster)
{
    // The name starts with a dot, which hides the file in plain listings: "/data", "app" and
    // "default" give "/data/.app_default".
    return cacheDir + "/" + "." + appId + "_" + cluster;
}

void ApolloCenter::SetTimingForTest(const Timing &timing)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_timing = timing;
}

std::unique_ptr<httplib::Client> ApolloCenter::newClient(const std::string &base, int read_ms) const
{
    auto cli = std::make_unique<httplib::Client>(base);
    // httplib takes seconds and microseconds apart: 1500 ms becomes 1 and 500000.
    cli->set_connection_timeout(m_timing.connect_ms / 1000, (m_timing.connect_ms % 1000) * 1000);
    cli->set_read_timeout(read_ms / 1000, (read_ms % 1000) * 1000);
    cli->set_write_timeout(m_timing.config_read_ms / 1000, (m_timing.config_read_ms % 1000) * 1000);
    cli->set_keep_alive(false);
    cli->enable_server_certificate_verification(true);
    return cli;
}

bool ApolloCenter::sleepUntil(utils::Clock::time_point until)
{
    std::unique_lock<std::mutex> g(m_mu);
    // A new subscription ends the wait early as well, and that still returns true, so the poll
    // loop goes on at once. The restart flag is left set here; longPoll clears it.
    m_clock->WaitUntil(m_cv, g, until, [this] { return m_stopping || m_restart_poll; });
    return !m_stopping;
}

void ApolloCenter::SetClock(std::shared_ptr<utils::Clock> clock)
{
    if (clock) m_clock = std::move(clock);
}

void ApolloCenter::resolveServer()
{
    // Set first, so that every early return and the catch below leave a usable address. Discovery
    // only replaces it, with the first non-empty homepageUrl of the list, and since StartWithConf
    // alone calls this, the choice holds for the whole run.
    m_server = m_meta;
    try {
        auto cli = newClient(m_meta, m_timing.config_read_ms);
        auto res = cli->Get("/services/config?appId=" + centrewire::url_encode(m_app_id, kStyle.blank));
        if (!res || res->status != 200)
            return;
        auto list = nlohmann::json::parse(res->body);
        if (!list.is_array())
            return;
        for (const auto &item : list) {
            if (item.is_object() && item.contains("homepageUrl") && item["homepageUrl"].is_string()) {
                std::string url = item["homepageUrl"].get<std::string>();
                if (!url.empty()) {
                    m_server = base_url(url);
                    return;
                }
            }
        }
    } catch (const std::exception &) {
        // Not a meta server that answers discovery: talk to it directly.
    }
}

// `out` is written only on kChanged and `err` only on kFailed, so callers must branch on the
// result before using either. The releaseKey names the release the caller already holds;
// loadInitial passes an empty one because it holds none.
ApolloCenter::Fetch ApolloCenter::fetchConfig(const std::string &ns, const std::string &releaseKey, Namespace &out,
                                              Error &err)
{
    const std::string path = centrewire::configs_path(kStyle, m_app_id, m_cluster, ns, releaseKey);
    auto cli = newClient(m_server, m_timing.config_read_ms);
    auto res = cli->Get(path);
    if (!res) {
        err = Errorf("get config of %s: %s", ns.c_str(), httplib::to_string(res.error()).c_str());
        return Fetch::kFailed;
    }
    switch (centrewire::config_status(res->status)) {
    case centrewire::ConfigStatus::Unchanged:
        return Fetch::kNotModified;
    case centrewire::ConfigStatus::Missing:
        return Fetch::kMissing;
    case centrewire::ConfigStatus::Failed:
        err = Errorf("get config of %s: status %d", ns.c_str(), res->status);
        return Fetch::kFailed;
    case centrewire::ConfigStatus::Changed:
        break;
    }
    // The reader's own words would quote the reply, which may hold values.
    const centrewire::ConfigReply reply = centrewire::parse_config(res->body);
    if (!reply.parsed) {
        err = Errorf("get config of %s: reply is not a JSON object", ns.c_str());
        return Fetch::kFailed;
    }
    // A reply that names another app id or cluster counts as a failure, so its values reach
    // neither the namespaces nor the cache file.
    if (!reply.belongs_to(m_app_id, m_cluster)) {
        err = Errorf("get config of %s: reply for another app id or cluster", ns.c_str());
        return Fetch::kFailed;
    }
    // Built aside and moved into `out` once complete. Its notificationId keeps the default, so
    // callers that replace a stored namespace must carry the old id over themselves.
    Namespace fresh;
    for (const centrewire::Property &p : reply.configurations) fresh.properties.emplace_back(p.key, p.value);
    fresh.releaseKey = reply.release_key.value;
    fresh.loaded = true;
    out = std::move(fresh);
    return Fetch::kChanged;
}

// Fetches one namespace in full and stores it. An unpublished namespace is no error but counts as
// loaded and empty; a failed fetch falls back to what readCache found and returns the error only
// when the cache has no such namespace.
Error ApolloCenter::loadInitial(const std::string &ns)
{
    Namespace got;
    Error err;
    switch (fetchConfig(ns, "", got, err)) {
    case Fetch::kChanged:
        break;
    case Fetch::kMissing:
        log::Warnf("%s namespace %s is not published, taken as empty", kTag, ns.c_str());
        got = Namespace{};
        got.loaded = true;
        break;
    case Fetch::kNotModified:
        got = Namespace{};
        got.loaded = true;
        break;
    case Fetch::kFailed: {
        auto cached = m_cached.find(ns);
        if (cached == m_cached.end())
            return err;
        log::Warnf("%s %s, namespace %s taken from the cache file", kTag, err.c_str(), ns.c_str());
        got = cached->second;
        got.loaded = true;
        break;
    }
    }
    // Taken only after the fetch, so readers are not held up by the network. m_order and
    // m_namespaces grow under the same lock because writeCache and longPoll look up every name of
    // m_order with at(), which throws for a missing one.
    std::unique_lock<std::shared_mutex> g(m_data_mu);
    auto it = m_namespaces.find(ns);
    if (it == m_namespaces.end()) {
        m_order.push_back(ns);
        m_namespaces[ns] = got;
    } else {
        // The name can have appeared while the fetch ran without the lock. The id already recorded
        // for it is kept, as the fetched record carries none.
        int64_t id = it->second.notificationId;
        it->second = got;
        it->second.notificationId = id;
    }
    return Error();
}

// Fills m_cached, which loadInitial uses only when a fetch fails. A missing or empty file, or one
// for another app id or cluster, leaves it empty.
void ApolloCenter::readCache()
{
    m_cached.clear();
    std::string text;
    {
        int fd = open(CacheFile(m_cache_dir, m_app_id, m_cluster).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        char buf[8192];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            text.append(buf, (size_t)n);
        close(fd);
    }
    if (text.empty())
        return;
    try {
        auto j = ordered_json::parse(text);
        if (j.value("appId", std::string()) != m_app_id || j.value("cluster", std::string()) != m_cluster)
            return;
        for (const auto &item : j.at("namespaces")) {
            Namespace ns;
            ns.releaseKey = item.value("releaseKey", std::string());
            for (auto it = item.at("configurations").begin(); it != item.at("configurations").end(); ++it)
                ns.properties.emplace_back(it.key(), value_text(it.value()));
            m_cached[item.at("namespaceName").get<std::string>()] = std::move(ns);
        }
    } catch (const std::exception &) {
        log::Warnf("%s cache file %s does not parse, ignored", kTag,
                   CacheFile(m_cache_dir, m_app_id, m_cluster).c_str());
        // Entries read before the bad one are dropped too, so the cache is used whole or not at
        // all.
        m_cached.clear();
    }
}

// Saves every namespace so that a later start can do without the server. The text is built under
// the read lock and the file written after its release; a failure is at most logged, since the
// values in memory do not depend on it.
void ApolloCenter::writeCache()
{
    ordered_json j = ordered_json::object();
    j["appId"] = m_app_id;
    j["cluster"] = m_cluster;
    j["namespaces"] = ordered_json::array();
    {
        std::shared_lock<std::shared_mutex> g(m_data_mu);
        for (const auto &name : m_order) {
            const Namespace &ns = m_namespaces.at(name);
            ordered_json conf = ordered_json::object();
            for (const auto &kv : ns.properties)
                conf[kv.first] = kv.second;
            j["namespaces"].push_back(
                ordered_json{{"namespaceName", name}, {"releaseKey", ns.releaseKey}, {"configurations", conf}});
        }
    }
    std::string text;
    try {
        text = j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    } catch (const std::exception &) {
        return;
    }
    const std::string path = CacheFile(m_cache_dir, m_app_id, m_cluster);
    // Written beside the target and then renamed over it: a rename within one directory swaps the
    // file in one step, so a reader finds the old text or the new one, never a half-written one.
    // Mode 0600 keeps the values readable by the owner only.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        log::Warnf("%s write cache file %s failed, %s", kTag, path.c_str(), strerror(errno));
        return;
    }
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // The close stands first in the condition so that it runs even after a failed or short write;
    // the other way round, the descriptor would leak.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        log::Warnf("%s write cache file %s failed, %s", kTag, path.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
}

Error ApolloCenter::StartWithConf(const std::string &appId, const std::string &cluster,
                                  const std::vector<std::string> &namespaces, const std::string &cacheDir,
                                  const std::string &metaAddr)
{
    // An error from here on leaves no poll thread running, but namespaces loaded before the
    // failing one stay in place.
    if (m_running.load())
        return Error::New("apollo: client already started");
    if (appId.empty())
        return Error::New("apollo: empty app id");
    if (cluster.empty())
        return Error::New("apollo: empty cluster");
    if (metaAddr.empty())
        return Error::New("apollo: empty meta server address");
    m_app_id = appId;
    m_cluster = cluster;
    m_cache_dir = cacheDir;
    m_meta = base_url(metaAddr);
    {
        // Undoes what an earlier Stop left behind. Without it the new poll thread would end at its
        // first check and WaitEvent would return false at once.
        std::lock_guard<std::mutex> g(m_mu);
        m_stopping = false;
        m_closed = false;
        m_events.clear();
    }
    // The order matters: loadInitial needs the cached copies to fall back on and the resolved
    // server to ask.
    readCache();
    resolveServer();
    for (const auto &ns : namespaces) {
        {
            std::shared_lock<std::shared_mutex> g(m_data_mu);
            if (m_namespaces.count(ns))
                continue;
        }
        Error err = loadInitial(ns);
        if (err.failed())
            return err;
    }
    writeCache();
    // Set before the thread starts, because pollLoop clears it as it ends; set afterwards, it
    // could overwrite that and report a finished loop as running.
    m_running = true;
    m_thread = std::thread([this] { pollLoop(); });
    return Error();
}

Error ApolloCenter::SubscribeToNamespaces(const std::vector<std::string> &namespaces)
{
    // Names already held are skipped, so a call that adds nothing neither rewrites the cache file
    // nor disturbs the running poll.
    bool added = false;
    for (const auto &ns : namespaces) {
        {
            std::shared_lock<std::shared_mutex> g(m_data_mu);
            if (m_namespaces.count(ns))
                continue;
        }
        Error err = loadInitial(ns);
        if (err.failed())
            return err;
        added = true;
    }
    if (added) {
        writeCache();
        // The running poll does not name the new namespaces: start another.
        std::lock_guard<std::mutex> g(m_mu);
        // The flag tells longPoll that the broken-off request was intended and is no failure.
        // stop() is called under m_mu because longPoll clears the pointer under that lock before
        // its client is destroyed. The notify ends a retry wait, where there is no request to
        // stop.
        m_restart_poll = true;
        if (m_poll_client)
            m_poll_client->stop();
        m_cv.notify_all();
    }
    return Error();
}

std::vector<std::string> ApolloCenter::GetAllKeys(const std::string &ns) const
{
    std::shared_lock<std::shared_mutex> g(m_data_mu);
    std::vector<std::string> keys;
    auto it = m_namespaces.find(ns);
    if (it == m_namespaces.end())
        return keys;
    for (const auto &kv : it->second.properties)
        keys.push_back(kv.first);
    return keys;
}

// An unknown namespace, an unknown key and an empty value all give "", so callers cannot tell them
// apart here. The properties are a list searched from the front, so the first entry of a repeated
// key counts.
std::string ApolloCenter::GetString(const std::string &ns, const std::string &key) const
{
    std::shared_lock<std::shared_mutex> g(m_data_mu);
    auto it = m_namespaces.find(ns);
    if (it == m_namespaces.end())
        return "";
    for (const auto &kv : it->second.properties) {
        if (kv.first == key)
            return kv.second;
    }
    return "";
}

// Asks once which namespaces have news and gives their names with the new ids. The ids are not
// stored here: applyChange does that after its fetch, so a change that could not be fetched is
// asked for again.
Error ApolloCenter::longPoll(std::vector<std::pair<std::string, int64_t>> &changed)
{
    changed.clear();
    std::vector<centrewire::Notification> list;
    {
        std::shared_lock<std::shared_mutex> g(m_data_mu);
        for (const auto &name : m_order) list.push_back({name, m_namespaces.at(name).notificationId});
    }
    const std::string path =
        centrewire::notifications_path(kStyle, m_app_id, m_cluster, centrewire::notifications_text(list));
    auto cli = newClient(m_server, m_timing.poll_read_ms);
    {
        std::lock_guard<std::mutex> g(m_mu);
        // The check and the publishing of the client share one hold of the lock, so a Stop either
        // has set the flag by now or finds the client to break off.
        if (m_stopping)
            return Error::New("stopped");
        m_restart_poll = false;
        m_poll_client = cli.get();
    }
    auto res = cli->Get(path);
    {
        std::lock_guard<std::mutex> g(m_mu);
        // Cleared before `cli` leaves scope, so that neither Stop nor SubscribeToNamespaces can
        // reach a destroyed client.
        m_poll_client = nullptr;
        if (m_stopping)
            return Error::New("stopped");
        // This comes before the look at `res`, since the interrupted request normally shows up
        // there as an error. A reply that did arrive is dropped; its ids were not recorded, so the
        // next poll asks with the old ones.
        if (m_restart_poll) {
            m_restart_poll = false;
            return Error();  // interrupted on purpose: poll again at once
        }
    }
    if (!res)
        return Errorf("notifications: %s", httplib::to_string(res.error()).c_str());
    switch (centrewire::poll_status(res->status)) {
    case centrewire::PollStatus::Unchanged:
        return Error();
    case centrewire::PollStatus::Failed:
        return Errorf("notifications: status %d", res->status);
    case centrewire::PollStatus::Changed:
        break;
    }
    const centrewire::NotificationsReply reply = centrewire::parse_notifications(res->body);
    if (!reply.parsed)
        return Error::New("notifications: reply is not a JSON array");
    if (reply.malformed)
        return Error::New("notifications: reply does not parse");
    std::shared_lock<std::shared_mutex> g(m_data_mu);
    for (const centrewire::Notification &n : reply.entries) {
        // Names not held are left out, and applyChange relies on that: it looks its name up with
        // at(), which would throw on the poll thread.
        if (m_namespaces.count(n.namespace_name))
            changed.emplace_back(n.namespace_name, n.notification_id);
    }
    return Error();
}

void ApolloCenter::applyChange(const std::string &name, int64_t id, bool &ok)
{
    ok = true;
    std::string release;
    {
        std::shared_lock<std::shared_mutex> g(m_data_mu);
        // Copied out so that the lock is free during the fetch.
        release = m_namespaces.at(name).releaseKey;
    }
    Namespace got;
    Error err;
    Fetch f = fetchConfig(name, release, got, err);
    if (f == Fetch::kFailed) {
        // The notification id stays old, so the next poll reports it again.
        log::Warnf("%s %s", kTag, err.c_str());
        ok = false;
        return;
    }
    ApolloChangeEvent event;
    event.Namespace = name;
    {
        std::unique_lock<std::shared_mutex> g(m_data_mu);
        Namespace &cur = m_namespaces.at(name);
        // Recorded even when the content is unchanged, or the next poll would ask with the old id
        // and get the same notification again.
        cur.notificationId = id;
        if (f == Fetch::kNotModified)
            return;
        // A namespace no longer published becomes empty, so each key it had is reported as DELETE.
        if (f == Fetch::kMissing)
            got = Namespace{};
        // Compared as maps, so a new order of the same pairs is no change. With a=1, b=2 before
        // and b=3, c=4 after, the event says b MODIFY, c ADD and a DELETE.
        std::map<std::string, std::string> before(cur.properties.begin(), cur.properties.end());
        std::map<std::string, std::string> after(got.properties.begin(), got.properties.end());
        for (const auto &kv : after) {
            auto it = before.find(kv.first);
            if (it == before.end())
                event.Changes[kv.first] = "ADD";
            else if (it->second != kv.second)
                event.Changes[kv.first] = "MODIFY";
        }
        for (const auto &kv : before) {
            if (!after.count(kv.first))
                event.Changes[kv.first] = "DELETE";
        }
        cur.properties = std::move(got.properties);
        cur.releaseKey = got.releaseKey;
        cur.loaded = true;
    }
    // Must stay outside the block above: writeCache locks m_data_mu itself, and the same thread
    // may not lock a shared_mutex it already holds.
    writeCache();
    // Queued after the new values are in place, so a consumer woken by the event reads them, or
    // later ones, through GetString.
    if (!event.Changes.empty())
        pushEvent(std::move(event));
}

void ApolloCenter::pushEvent(ApolloChangeEvent event)
{
    std::unique_lock<std::mutex> g(m_mu);
    // A full queue holds up the poll thread, and with it all further polling, until a consumer
    // takes an event or Stop is called; in the latter case the event is dropped.
    m_cv.wait(g, [this] { return m_stopping || m_events.size() < kEventQueueSize; });
    if (m_stopping)
        return;
    m_events.push_back(std::move(event));
    m_cv.notify_all();
}

bool ApolloCenter::WaitEvent(ApolloChangeEvent &out)
{
    std::unique_lock<std::mutex> g(m_mu);
    m_cv.wait(g, [this] { return m_closed || !m_events.empty(); });
    // Closing wins over waiting events: after Stop, those still queued are not handed out.
    if (m_closed)
        return false;
    out = std::move(m_events.front());
    m_events.pop_front();
    // Producers wait on the same condition variable, so this wakes a pushEvent held up by a full
    // queue.
    m_cv.notify_all();
    return true;
}

bool ApolloCenter::WaitEventFor(ApolloChangeEvent &out, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> g(m_mu);
    // False stands for both a timeout and a stopped centre; the caller cannot tell which from the
    // result.
    if (!m_cv.wait_for(g, limit, [this] { return m_closed || !m_events.empty(); }) || m_closed)
        return false;
    out = std::move(m_events.front());
    m_events.pop_front();
    m_cv.notify_all();
    return true;
}

void ApolloCenter::pollLoop()
{
    int backoff = m_timing.retry_min_ms;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_mu);
            if (m_stopping)
                break;
        }
        std::vector<std::pair<std::string, int64_t>> changed;
        Error err = longPoll(changed);
        {
            std::lock_guard<std::mutex> g(m_mu);
            if (m_stopping)
                break;
        }
        bool all_ok = err.ok();
        if (err.failed())
            log::Warnf("%s long poll failed, %s", kTag, err.c_str());
        // One failed namespace does not keep the others from being applied; it only makes the loop
        // wait before the next poll.
        for (const auto &c : changed) {
            bool ok = true;
            applyChange(c.first, c.second, ok);
            all_ok = all_ok && ok;
        }
        if (all_ok) {
            backoff = m_timing.retry_min_ms;
            continue;
        }
        // The wait's end is fixed before it is counted, so that whoever
        // watches the count and then moves the clock moves it past that end.
        const auto until = m_clock->Now() + std::chrono::milliseconds(backoff);
        m_last_retry_ms = backoff;
        m_retry_waits.fetch_add(1);
        if (!sleepUntil(until))
            break;
        // The wait doubles up to the limit: a minimum of 1000 and a maximum of 5000 give 1000,
        // 2000, 4000, 5000, 5000. A round without failure sets it back to the minimum.
        backoff = std::min(backoff * 2, m_timing.retry_max_ms);
    }
    m_running = false;
}

void ApolloCenter::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stopping = true;
        m_closed = true;
        if (m_poll_client)
            m_poll_client->stop();
        m_cv.notify_all();
    }
    // Joined after m_mu is released, because the poll thread needs that lock to see the flag and
    // finish. The joinable test lets Stop run again, or without a start, as the destructor may do.
    // It must not be called on the poll thread, which cannot join itself.
    if (m_thread.joinable())
        m_thread.join();
    m_running = false;
}

}  // namespace svc::config
