// A stand-in for the Apollo configuration centre, for tests.
//
// It serves, over plain HTTP on a free port of 127.0.0.1, the routes that
// the configuration-centre clients of both service families use:
//
//   GET /configs/{appId}/{cluster}/{namespace}?releaseKey=...
//       200 {"appId","cluster","namespaceName","configurations":{...},
//            "releaseKey"} with the keys in the order the test gave them;
//       304 when the request's release key is the namespace's current one;
//       404 for another app id or cluster, or an unknown namespace.
//   GET /notifications/v2?appId=..&cluster=..&notifications=[{"namespaceName":
//       "..","notificationId":N},...]
//       the long poll: 200 with [{"namespaceName","notificationId",
//       "messages":{"details":{...}}}] for every listed namespace whose
//       current notification id differs from the one sent (a namespace the
//       centre does not hold is never reported), at once or as soon as a
//       namespace changes; 304 when nothing changed within the poll time
//       (60 s as the real centre, set_poll_timeout_ms for tests); 400 when
//       a parameter is missing or the list does not parse.
//   GET /configfiles/json/{appId}/{cluster}/{namespace}
//       200 with the configurations object alone (the centre's cached form).
//   GET /services/config
//       the meta-server's discovery answer, naming this server itself.
//
// Every change the test makes (set_namespace, set_property, remove_property)
// gives the namespace a new release key and a new notification id and wakes
// the waiting long polls.
//
// Threads: the server answers on its own pool threads; every public method
// may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace qorv::test {

class FakeConfigCenter {
public:
    using Properties = std::vector<std::pair<std::string, std::string>>;

    explicit FakeConfigCenter(const std::string &app_id = "qorv-test", const std::string &cluster = "default");
    ~FakeConfigCenter();
    FakeConfigCenter(const FakeConfigCenter &) = delete;
    FakeConfigCenter &operator=(const FakeConfigCenter &) = delete;

    // Binds a free port and starts serving: 0, or -1.
    int start();
    void stop();

    int port() const { return m_port; }
    // "127.0.0.1:<port>", the form of a meta-server address.
    std::string address() const;
    const std::string &app_id() const { return m_app_id; }
    const std::string &cluster() const { return m_cluster; }

    // Adds or replaces a whole namespace (keys in this order).
    void set_namespace(const std::string &name, const Properties &properties);
    // Replaces the value of one key of a namespace, or appends the key;
    // creates the namespace when missing.
    void set_property(const std::string &name, const std::string &key, const std::string &value);
    void remove_property(const std::string &name, const std::string &key);

    // How long a long poll waits for a change before answering 304.
    void set_poll_timeout_ms(int ms);
    // true: every request is answered with status 500 (a centre in trouble).
    void set_failing(bool failing);
    // true: only the configs requests are answered with status 500 (the
    // long polls go on), so a change is announced but cannot be fetched.
    void set_configs_failing(bool failing);

    // The current notification id of a namespace (-1 when unknown).
    int64_t notification_id(const std::string &name) const;
    // Number of configs requests for a namespace (any answer), and of long
    // polls received.
    int config_requests(const std::string &name) const;
    int notification_requests() const;
    // Long polls waiting right now.
    int waiting_polls() const;

private:
    struct Namespace {
        Properties properties;
        std::string release_key;
        int64_t notification_id = -1;
    };

    void bump_locked(Namespace &ns);
    void install_routes();

    std::string m_app_id;
    std::string m_cluster;
    int m_port = -1;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::map<std::string, Namespace> m_namespaces;
    int64_t m_next_id = 1;
    int m_poll_timeout_ms = 60000;
    bool m_failing = false;
    bool m_configs_failing = false;
    std::map<std::string, int> m_config_requests;
    int m_notification_requests = 0;
    int m_waiting = 0;
};

}  // namespace qorv::test
