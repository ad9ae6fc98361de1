/*
 * Runs a small in-memory Nacos registry on cpp-httplib. start() installs the routes, binds a port
 * and gives the serving loop to a thread; stop() undoes this. Route handlers and test calls meet
 * in one instance map under m_mu. add() and instances() take that lock themselves, so a handler
 * must not hold it when it calls them.
 */
#include "tests/support/fake_nacos.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "tests/support/test_env.h"

namespace qorv::test {

FakeNacos::FakeNacos(const std::string &user, const std::string &password)
    : m_user(user), m_password(password), m_token("nacos-token-" + random_text(16))
{
}

FakeNacos::~FakeNacos() { stop(); }

// An empty group and the literal DEFAULT_GROUP share one entry: ("", "", "cam") gives
// "|DEFAULT_GROUP|cam". No shared state is read, so it can run with or without m_mu held.
std::string FakeNacos::key(const std::string &ns, const std::string &group, const std::string &service) const
{
    return ns + "|" + (group.empty() ? "DEFAULT_GROUP" : group) + "|" + service;
}

// An instance is identified by ip and port. A second registration or a metadata update replaces
// the old entry and moves it to the end. The upsert route leaves healthy at its default, so
// registering again also turns an unhealthy instance healthy.
void FakeNacos::add(const std::string &ns, const std::string &group, const std::string &service, const Instance &in)
{
    std::lock_guard<std::mutex> g(m_mu);
    auto &v = m_instances[key(ns, group, service)];
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Instance &i) { return i.ip == in.ip && i.port == in.port; }),
            v.end());
    v.push_back(in);
}

// Matches by ip alone, so instances on several ports of one ip change together. An unknown service
// gains an empty entry, which reads the same as none.
void FakeNacos::set_healthy(const std::string &ns, const std::string &group, const std::string &service,
                            const std::string &ip, bool healthy)
{
    std::lock_guard<std::mutex> g(m_mu);
    for (auto &i : m_instances[key(ns, group, service)])
        if (i.ip == ip) i.healthy = healthy;
}

// Returns a copy taken under the lock, so handlers can walk it while other threads change the map.
std::vector<FakeNacos::Instance> FakeNacos::instances(const std::string &ns, const std::string &group,
                                                      const std::string &service)
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_instances[key(ns, group, service)];
}

int FakeNacos::list_calls() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_list_calls;
}

int FakeNacos::start()
{
    m_server = std::make_unique<httplib::Server>();
    // Writes the 403 answer itself; a handler just returns on false. The handlers capture it by
    // value because it is a local of start() and they outlive that call.
    auto authorised = [this](const httplib::Request &r, httplib::Response &w) {
        if (m_user.empty() || r.get_param_value("accessToken") == m_token) return true;
        w.status = 403;
        w.set_content("unknown user!", "text/plain");
        return false;
    };
    m_server->Post("/nacos/v1/auth/login", [this](const httplib::Request &r, httplib::Response &w) {
        if (r.get_param_value("username") != m_user || r.get_param_value("password") != m_password) {
            w.status = 403;
            w.set_content("unknown user!", "text/plain");
            return;
        }
        w.set_content(nlohmann::json{{"accessToken", m_token}, {"tokenTtl", 18000}, {"globalAdmin", false}}.dump(),
                      "application/json");
    });
    auto upsert = [this, authorised](const httplib::Request &r, httplib::Response &w) {
        if (!authorised(r, w)) return;
        Instance in;
        in.ip = r.get_param_value("ip");
        in.port = std::atoi(r.get_param_value("port").c_str());
        in.cluster = r.get_param_value("clusterName");
        in.metadata = r.has_param("metadata") ? r.get_param_value("metadata") : "{}";
        // With exceptions off, bad text parses to a discarded value, which is not an object. The
        // list route parses the stored text again without such a check, so metadata given straight
        // to add() must be valid JSON too.
        if (!nlohmann::json::parse(in.metadata, nullptr, false).is_object()) {
            w.status = 400;
            w.set_content("metadata is not a JSON object", "text/plain");
            return;
        }
        add(r.get_param_value("namespaceId"), r.get_param_value("groupName"), r.get_param_value("serviceName"), in);
        w.set_content("ok", "text/plain");
    };
    m_server->Post("/nacos/v1/ns/instance", upsert);
    m_server->Put("/nacos/v1/ns/instance", upsert);
    m_server->Put("/nacos/v1/ns/instance/beat", [this, authorised](const httplib::Request &r, httplib::Response &w) {
        if (!authorised(r, w)) return;
        nlohmann::json beat = nlohmann::json::parse(r.get_param_value("beat"), nullptr, false);
        const std::string ip = beat.is_object() ? beat.value("ip", "") : "";
        bool known = false;
        // A heartbeat is matched by ip within the service; its port is not compared.
        for (const auto &i : instances(r.get_param_value("namespaceId"), r.get_param_value("groupName"),
                                       r.get_param_value("serviceName")))
            known = known || i.ip == ip;
        w.set_content(nlohmann::json{{"code", known ? 10200 : 20404}, {"clientBeatInterval", 5000}}.dump(),
                      "application/json");
    });
    m_server->Get("/nacos/v1/ns/instance/list", [this, authorised](const httplib::Request &r, httplib::Response &w) {
        if (!authorised(r, w)) return;
        {
            // The inner block frees m_mu before instances() locks it again below; std::mutex is
            // not recursive. Refused requests have returned by now and are not counted.
            std::lock_guard<std::mutex> g(m_mu);
            ++m_list_calls;
        }
        const bool healthyOnly = r.get_param_value("healthyOnly") == "true";
        nlohmann::json hosts = nlohmann::json::array();
        for (const auto &i : instances(r.get_param_value("namespaceId"), r.get_param_value("groupName"),
                                       r.get_param_value("serviceName"))) {
            if (healthyOnly && !i.healthy) continue;
            hosts.push_back({{"ip", i.ip},
                             {"port", i.port},
                             {"healthy", i.healthy},
                             {"clusterName", i.cluster},
                             {"metadata", nlohmann::json::parse(i.metadata)}});
        }
        w.set_content(nlohmann::json{{"name", r.get_param_value("serviceName")}, {"hosts", hosts}}.dump(),
                      "application/json");
    });
    // Bound before the thread starts, so port() is right as soon as start() returns 0.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) return -1;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    return 0;
}

// The thread runs inside m_server, so it is joined before the server is destroyed. A second call
// returns at once, and the instances are kept.
void FakeNacos::stop()
{
    if (!m_server) return;
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
    m_server.reset();
}

}  // namespace qorv::test
