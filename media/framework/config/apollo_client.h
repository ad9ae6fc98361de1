// The Apollo configuration-centre client of the media servers.  It loads the
// configured namespaces once at start and then follows them with Apollo's
// long-polling notification protocol ("notifications/v2", then "configs" for
// each changed namespace), handing every namespace it loads to the listener
// (TolmConfig, which opens the secrets through the key agent and stores
// them).  The client keeps no configuration of its own apart from the last
// values delivered, for get_property.
//
// Thread ownership: init_apollo runs on the main thread during start-up and
// finishes its first cycle before the polling thread starts; from then on
// only the polling thread runs cycles.  get_property may be called from any
// thread (the delivered values are guarded by a mutex).  The destructor
// stops the thread (waiting for the current request to end).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/tolm_thread.h"
#include "centrewire/centre.h"
#include "config/centre_namespaces.h"
#include "config/config_center.h"

constexpr int APOLLO_LOG_TAG = 55;
constexpr int APOLLO_POLL_CONNECT_MS = 5000;
constexpr int APOLLO_POLL_RECV_MS = 70000;
constexpr int APOLLO_POLL_SEND_MS = 10000;
constexpr int APOLLO_CONFIG_RECV_MS = 10000;
constexpr int APOLLO_RETRY_WAIT_MS = 3000;

// How one namespace's reply becomes properties: the parser of that name
// (each appends the keys it knows).  `configurations` is the reply's
// "configurations" object as the centre core read it (a
// std::vector<centrewire::Property>), null when the reply has none.  It
// returns 0 when the record is handed over, anything else to leave the
// namespace out of the poll.
struct NamespaceParser {
    std::string name;
    std::function<int(const void *configurations, ApolloNamespace &rec)> parse;
};

// The parsers of a server's list: each namespace's keys become properties.
std::vector<NamespaceParser> centre_parsers(const CentreProfile &profile);

class ApolloClient : public ConfigCenterClient {
public:
    using OnLoadNamesapce = ConfigCenterClient::OnLoadNamesapce;

    // The framework's namespaces (framework_parsers()), over scheme().
    // A listener that is a configuration object is the client's own
    // configuration: it answers the scheme.
    ApolloClient(int log_tag, OnLoadNamesapce *callback);
    // A server's own build: exactly the namespaces of `parsers` become
    // properties (any other is followed but handed on without them), and
    // every request uses `request_scheme` ("" for scheme()).
    ApolloClient(int log_tag, OnLoadNamesapce *callback, std::vector<NamespaceParser> parsers,
                 std::string request_scheme = std::string());
    // The one build every media server uses: its namespace list and scheme
    // (CentreProfile); `scheme_source` answers the scheme when the profile
    // names none (empty: scheme()).
    ApolloClient(int log_tag, OnLoadNamesapce *callback, const CentreProfile &profile,
                 std::function<std::string()> scheme_source = nullptr);
    ~ApolloClient() override;
    ApolloClient(const ApolloClient &) = delete;
    ApolloClient &operator=(const ApolloClient &) = delete;

    int init_apollo(const std::string &app_id, const std::string &cluster, const std::vector<std::string> &namespaces,
                    const std::string &cache_dir, const std::string &meta_addr) override;
    int get_property(const std::string &namespace_name, const std::string &key, std::string &value) override;

    // One polling cycle: 0 on success.
    int process_apollo_req();
    // Stops the polling thread (after its current request).
    void stop();

    int parse_notifications(const std::string &body, std::vector<std::string> &names);
    int load_namespace_from_apoll(const std::vector<std::string> &names);
    int parse_configs(const std::string &body, std::vector<ApolloNamespace> &out);
    std::string get_release_key(const std::string &name) const;
    int get_namespace_name_index(const std::string &name) const;

    static int parse_apollo_config_redis(const void *configurations, ApolloNamespace &ns);
    // "global.register.center": the Redis of the register centre (auth,
    // port, addr), for the servers that follow that namespace.
    static int parse_apollo_config_register_center(const void *configurations, ApolloNamespace &ns);
    static int parse_apollo_config_jwt_stream(const void *configurations, ApolloNamespace &ns);
    static int parse_apollo_config_jwt_interface(const void *configurations, ApolloNamespace &ns);
    static int parse_apollo_config_elb_inside(const void *configurations, ApolloNamespace &ns);
    static int parse_apollo_config_billing_rabbitmq(const void *configurations, ApolloNamespace &ns);
    // "https": the certificate, key and pass phrase of a server's players'
    // TLS front end ("pemPath", "keyPath", "keyPasswd", each when present,
    // in that order).  0, or -1 (logged) when the answer has none.
    static int parse_apollo_config_https(const void *configurations, ApolloNamespace &ns);

    // The scheme of the client's requests: the one it was built with, else
    // its scheme source's, else its configuration's ("https" when the HTTP
    // API of the listener that is a configuration object has its
    // certificate, key and pass phrase), else "http".  Never the process's
    // configuration.
    std::string scheme() const;
    int notification_id(const std::string &name) const;
    // "saas.redis", the two JWT namespaces, "global.elb.inside" and
    // "global.rabbitmq.device".
    static const std::vector<NamespaceParser> &framework_parsers();

protected:
    std::string request_scheme() const { return scheme(); }
    // The parser of `name` fills the record; a name without one is handed
    // over without properties (0).
    int parse_namespace(const std::string &name, const void *configurations, ApolloNamespace &rec);
    // Appends the listed keys of a "configurations" object that are present.
    static void add_properties(const void *configurations, ApolloNamespace &ns, const char *const *keys,
                               size_t count);
    static void add_properties(const void *configurations, ApolloNamespace &ns, const std::vector<std::string> &keys);

private:
    static void *apollo_thread_func(void *arg);
    void run();
    // Reads a long-poll answer (logging each announced namespace): the
    // namespaces to load, or false when the body is no such answer.
    bool announced(const std::string &body, std::vector<centrewire::Notification> &out);

    int m_log_tag;
    TolmThread m_thread;
    bool m_thread_started = false;
    std::atomic<bool> m_stop{false};
    // Namespaces followed with their notification ids, and release keys.
    centrewire::FollowState m_follow;
    std::string m_app_id;
    std::string m_cluster;
    std::string m_cache_dir;
    std::string m_meta_addr;
    OnLoadNamesapce *m_callback;
    std::vector<NamespaceParser> m_parsers;
    std::string m_scheme;
    std::function<std::string()> m_scheme_source;

    mutable TolmMutex m_values_lock;
    std::map<std::string, std::map<std::string, std::string>> m_values;
};
