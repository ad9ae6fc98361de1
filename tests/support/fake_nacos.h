// A stand-in for the Nacos registry, for tests: the HTTP open-API routes
// the services use, over plain HTTP on a free port of 127.0.0.1.
//
//   POST /nacos/v1/auth/login           username, password (form)
//        200 {"accessToken","tokenTtl":18000} for the configured user,
//        403 otherwise.  With a user configured every other route wants
//        "accessToken" as a query parameter (403 without it).
//   POST /nacos/v1/ns/instance          register: serviceName, groupName,
//        ip, port, clusterName, namespaceId, metadata (JSON), healthy
//   PUT  /nacos/v1/ns/instance/beat     heartbeat: {"code":10200}, or
//        {"code":20404} for an instance it does not hold
//   PUT  /nacos/v1/ns/instance          metadata update
//   GET  /nacos/v1/ns/instance/list     serviceName, groupName,
//        namespaceId, healthyOnly -> {"name","hosts":[{"ip","port",
//        "healthy","clusterName","metadata"}]}
//
// Instances are kept per namespace, group and service; the test may add
// instances directly, mark them unhealthy or remove them.
//
// Threads: the server answers on its own thread pool; every public method
// may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qorv::test {

class FakeNacos {
public:
    // Empty user: no login wanted.
    explicit FakeNacos(const std::string &user = "", const std::string &password = "");
    ~FakeNacos();
    FakeNacos(const FakeNacos &) = delete;
    FakeNacos &operator=(const FakeNacos &) = delete;

    int start();  // 0, or -1
    void stop();
    int port() const { return m_port; }

    struct Instance {
        std::string ip;
        int port = 0;
        std::string cluster;
        bool healthy = true;
        std::string metadata = "{}";  // JSON object text
    };
    void add(const std::string &ns, const std::string &group, const std::string &service, const Instance &in);
    void set_healthy(const std::string &ns, const std::string &group, const std::string &service,
                     const std::string &ip, bool healthy);
    std::vector<Instance> instances(const std::string &ns, const std::string &group, const std::string &service);
    int list_calls() const;

private:
    std::string key(const std::string &ns, const std::string &group, const std::string &service) const;
    std::string m_user, m_password, m_token;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mu;
    std::map<std::string, std::vector<Instance>> m_instances;
    int m_list_calls = 0;
};

}  // namespace qorv::test
