/*
 * Runs an in-process HTTP server that plays a configuration centre whose contents a test edits
 * while clients fetch and poll it. The test's setters and the request handlers meet in the
 * namespace map under m_lock: a setter changes a namespace, stamps it through bump_locked() and
 * signals m_changed, which wakes the long polls asleep in the notifications route. A woken client
 * learns the new id there and can then fetch the values from a configs route. Namespaces, counters
 * and failure flags belong to the object, not to the server, so they survive stop() and a later
 * start().
 */
#include "tests/support/fake_config_center.h"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace qorv::test {

namespace {

using ordered_json = nlohmann::ordered_json;

// Apollo treats "name.properties" as "name".
std::string plain_name(const std::string &name)
{
    static const std::string suffix = ".properties";
    // The strict size comparison keeps a name that is nothing but the suffix, so a non-empty name
    // never becomes empty; "application.properties" gives "application".
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return name.substr(0, name.size() - suffix.size());
    return name;
}

}  // namespace

FakeConfigCenter::FakeConfigCenter(const std::string &app_id, const std::string &cluster)
    : m_app_id(app_id), m_cluster(cluster)
{
}

FakeConfigCenter::~FakeConfigCenter()
{
    stop();
}

std::string FakeConfigCenter::address() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

int FakeConfigCenter::start()
{
    if (m_server)
        return 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stopping = false;
    }
    m_server = std::make_unique<httplib::Server>();
    install_routes();
    // Binding on the caller's thread fixes m_port before any request can be served; the discovery
    // route reads it through address().
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        m_server.reset();
        return -1;
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // listen_after_bind flips the running flag from its own thread.
    for (int i = 0; i < 500 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
}

void FakeConfigCenter::stop()
{
    if (!m_server)
        return;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Set before the server is told to stop: a long poll sleeping on a pool thread would
        // otherwise keep the join below waiting until its poll time ran out.
        m_stopping = true;
    }
    m_changed.notify_all();
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
}

// The caller holds m_lock. One counter serves all namespaces, so an id is not given twice: if the
// first change makes "a" 1 with "release-1", a following change to "b" makes it 2 with
// "release-2". Ids start at 1 and so differ from the -1 of a client that has seen nothing.
void FakeConfigCenter::bump_locked(Namespace &ns)
{
    int64_t id = m_next_id++;
    ns.notification_id = id;
    ns.release_key = "release-" + std::to_string(id);
}

void FakeConfigCenter::set_namespace(const std::string &name, const Properties &properties)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Stored under the name as given, while the routes look names up without ".properties"; a
        // test must therefore pass the plain name. The id moves even when the properties are the
        // same as before.
        Namespace &ns = m_namespaces[name];
        ns.properties = properties;
        bump_locked(ns);
    }
    m_changed.notify_all();
}

void FakeConfigCenter::set_property(const std::string &name, const std::string &key, const std::string &value)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        Namespace &ns = m_namespaces[name];
        bool found = false;
        for (auto &kv : ns.properties) {
            if (kv.first == key) {
                kv.second = value;
                found = true;
            }
        }
        if (!found)
            ns.properties.emplace_back(key, value);
        bump_locked(ns);
    }
    m_changed.notify_all();
}

void FakeConfigCenter::remove_property(const std::string &name, const std::string &key)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_namespaces.find(name);
        if (it == m_namespaces.end())
            return;
        Properties kept;
        for (auto &kv : it->second.properties) {
            if (kv.first != key)
                kept.push_back(kv);
        }
        it->second.properties = std::move(kept);
        // An unknown namespace returned above without waking anyone; a known one gets a new id
        // even when it did not hold the key.
        bump_locked(it->second);
    }
    m_changed.notify_all();
}

void FakeConfigCenter::set_poll_timeout_ms(int ms)
{
    std::lock_guard<std::mutex> g(m_lock);
    // A poll already waiting keeps the deadline it computed on arrival; the new time counts for
    // later polls.
    m_poll_timeout_ms = ms;
}

void FakeConfigCenter::set_failing(bool failing)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_failing = failing;
    }
    m_changed.notify_all();
}

void FakeConfigCenter::set_configs_failing(bool failing)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_configs_failing = failing;
}

int64_t FakeConfigCenter::notification_id(const std::string &name) const
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_namespaces.find(name);
    return it == m_namespaces.end() ? -1 : it->second.notification_id;
}

int FakeConfigCenter::config_requests(const std::string &name) const
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_config_requests.find(name);
    return it == m_config_requests.end() ? 0 : it->second;
}

int FakeConfigCenter::notification_requests() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_notification_requests;
}

int FakeConfigCenter::waiting_polls() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_waiting;
}

void FakeConfigCenter::install_routes()
{
    httplib::Server &srv = *m_server;

    srv.Get("/services/config", [this](const httplib::Request &, httplib::Response &res) {
        ordered_json list = ordered_json::array();
        // address() runs per request, because the port is not yet bound when the routes are
        // installed.
        list.push_back({{"appName", "APOLLO-CONFIGSERVICE"},
                        {"instanceId", "fake-config-center"},
                        {"homepageUrl", "http://" + address() + "/"}});
        res.set_content(list.dump(), "application/json;charset=UTF-8");
    });

    auto serve_config = [this](const httplib::Request &req, httplib::Response &res, bool files_form) {
        const std::string app = req.matches[1];
        const std::string cluster = req.matches[2];
        const std::string name = plain_name(req.matches[3]);
        std::lock_guard<std::mutex> g(m_lock);
        // Counted before any check, so requests answered 500, 304 or 404 count as well, under the
        // name without its suffix.
        m_config_requests[name]++;
        if (m_failing || m_configs_failing) {
            res.status = 500;
            return;
        }
        auto it = m_namespaces.find(name);
        if (app != m_app_id || cluster != m_cluster || it == m_namespaces.end()) {
            res.status = 404;
            return;
        }
        const Namespace &ns = it->second;
        ordered_json configurations = ordered_json::object();
        for (const auto &kv : ns.properties)
            configurations[kv.first] = kv.second;
        // This form leaves before the release key comparison, so it never answers 304.
        if (files_form) {
            res.set_content(configurations.dump(), "application/json;charset=UTF-8");
            return;
        }
        if (req.has_param("releaseKey") && req.get_param_value("releaseKey") == ns.release_key) {
            res.status = 304;
            return;
        }
        ordered_json body = {{"appId", m_app_id},
                             {"cluster", m_cluster},
                             {"namespaceName", name},
                             {"configurations", configurations},
                             {"releaseKey", ns.release_key}};
        res.set_content(body.dump(), "application/json;charset=UTF-8");
    };
    srv.Get(R"(/configs/([^/]+)/([^/]+)/([^/]+))",
            [serve_config](const httplib::Request &req, httplib::Response &res) { serve_config(req, res, false); });
    srv.Get(R"(/configfiles/json/([^/]+)/([^/]+)/([^/]+))",
            [serve_config](const httplib::Request &req, httplib::Response &res) { serve_config(req, res, true); });

    srv.Get("/notifications/v2", [this](const httplib::Request &req, httplib::Response &res) {
        std::unique_lock<std::mutex> g(m_lock);
        m_notification_requests++;
        if (m_failing) {
            res.status = 500;
            return;
        }
        if (!req.has_param("appId") || !req.has_param("cluster") || !req.has_param("notifications")) {
            res.status = 400;
            return;
        }
        if (req.get_param_value("appId") != m_app_id || req.get_param_value("cluster") != m_cluster) {
            res.status = 404;
            return;
        }
        // The client's view: namespace -> the notification id it last saw.
        std::vector<std::pair<std::string, int64_t>> seen;
        try {
            auto list = nlohmann::json::parse(req.get_param_value("notifications"));
            if (!list.is_array()) {
                res.status = 400;
                return;
            }
            for (const auto &item : list) {
                // A missing name or a value of the wrong type throws and ends as 400 below; a
                // missing id counts as -1, from which the id of every held namespace differs.
                seen.emplace_back(plain_name(item.at("namespaceName").get<std::string>()),
                                  item.value("notificationId", (int64_t)-1));
            }
        } catch (const std::exception &) {
            res.status = 400;
            return;
        }
        auto changed = [&]() {
            ordered_json out = ordered_json::array();
            for (const auto &s : seen) {
                auto it = m_namespaces.find(s.first);
                // Any difference counts, not just a newer id, so a client holding a higher id from
                // elsewhere is also told the current one.
                if (it == m_namespaces.end() || it->second.notification_id == s.second)
                    continue;
                const int64_t id = it->second.notification_id;
                ordered_json details = ordered_json::object();
                details[m_app_id + "+" + m_cluster + "+" + s.first] = id;
                out.push_back({{"namespaceName", s.first},
                               {"notificationId", id},
                               {"messages", {{"details", details}}}});
            }
            return out;
        };
        // Computed once, so wake-ups for namespaces this client did not list do not lengthen the
        // poll.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_poll_timeout_ms);
        // The lock is held from here until the wait gives it up, so a test that sees
        // waiting_polls() at 1 knows the poll has compared its ids and will be woken by the next
        // change. A poll answered at once never shows in the count.
        m_waiting++;
        ordered_json out = changed();
        while (out.empty() && !m_stopping && !m_failing) {
            // On a timeout the list is built once more, because a change may have landed before
            // the lock was taken back.
            if (m_changed.wait_until(g, deadline) == std::cv_status::timeout) {
                out = changed();
                break;
            }
            out = changed();
        }
        m_waiting--;
        if (m_failing) {
            res.status = 500;
            return;
        }
        if (out.empty()) {
            res.status = 304;
            return;
        }
        res.set_content(out.dump(), "application/json;charset=UTF-8");
    });
}

}  // namespace qorv::test
