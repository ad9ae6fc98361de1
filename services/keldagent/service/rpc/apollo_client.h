// KeldAgent's configuration-centre client and its handlers of the global
// namespaces.
//
// In online mode the agent takes from the centre its key namespaces, the
// interface token keys, the Nacos registry settings and the collection
// service's address.  The namespace "namespaces" is a directory: each of its
// keys names a key namespace to follow.  Init reads the directory's
// namespaces first (they hold the key namespace "config", whose root key
// opens the encrypted values of the global namespaces), hands them all at
// once to the load callback (the online key manager), then reads
// "global.jwt.interface", "global.nacos" and "global.elb.inside" and applies
// them itself.  Afterwards every change event of the centre re-reads the
// changed namespace; a change of the directory subscribes and loads the
// names new to it (a name removed from it stays loaded).
//
// Interface token keys: a newly published current key verifies incoming
// tokens at once, but signs outgoing ones only 600 s after loading (the
// switch task checks once a second), so every receiver knows it first; the
// first load makes it the signing key at once.  Values are never logged.
//
// Threads: Init runs on the main thread during start-up; afterwards the
// watch task (one thread) handles the change events one at a time, and the
// switch task is a thread of its own.  The handlers write the configuration
// record under its locks (the token keys under their read/write lock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/apollo_center.h"
#include "config/apollo_client.h"
#include "keldagent/config/config.h"
#include "keldagent/service/rpc/rpc_messages.h"
#include "utils/error.h"

namespace keld::rpc {

using svc::config::ApolloNamespace;
using svc::config::ApolloProperty;

inline constexpr const char *kNamespaceDirectory = "namespaces";
inline constexpr const char *kNamespaceGlobalJWTInterface = "global.jwt.interface";
inline constexpr const char *kNamespaceGlobalNacos = "global.nacos";
inline constexpr const char *kNamespaceGlobalELBInside = "global.elb.inside";

class ApolloClient {
public:
    using LoadCallback = std::function<svc::Error(const std::vector<ApolloNamespace> &)>;
    using DeleteCallback = std::function<svc::Error(const std::vector<std::string> &)>;
    // Opens encrypted configuration fields (the online key manager's
    // decprytConfigurationFields).
    using Decrypter =
        std::function<svc::Error(const std::vector<ConfigurationField> &, std::vector<ConfigurationField> &)>;

    explicit ApolloClient(config::ServiceConfig &cfg);
    ~ApolloClient();
    ApolloClient(const ApolloClient &) = delete;
    ApolloClient &operator=(const ApolloClient &) = delete;

    LoadCallback callbackOnLoadNamespaces;
    // Set by the key manager; never called (a namespace once loaded stays).
    DeleteCallback callbackOnDeleteNamespaces;
    Decrypter decrypter;

    svc::Error Init(const std::string &appId, const std::string &cluster, const std::vector<std::string> &namespaces,
                    const std::string &cacheDir, const std::string &metaAddr);

    // Reads the named namespaces from the centre client's cache and
    // dispatches them: the three global ones to their handlers at once, all
    // others in one call of the load callback after the last name.
    svc::Error loadNamespaceProperties(const std::vector<std::string> &names);
    void handleEvent(const svc::config::ApolloChangeEvent &event);
    void handleNamepacesEvent(const svc::config::ApolloChangeEvent &event);
    // The watch task: every change event to handleEvent until the centre
    // client stops.
    void watchUpdate();

    svc::Error handleNamespaceGlobalJWTInterface(const ApolloNamespace &ns);
    svc::Error handleNamespaceGlobalNacos(const ApolloNamespace &ns);
    svc::Error handleNamespaceGlobalELBInside(const ApolloNamespace &ns);

    // Starts the token-key switch task (once; later calls do nothing).
    void updateJWTKeyInterfaceByEffectiveTimestamp();
    bool switchTaskRunning() const { return m_switchStarted.load(); }

    // Ends the watch and switch tasks and the centre client (tests).
    void Stop();

    svc::config::ApolloCenter &Center() { return *m_center; }
    // Tests only: the Unix clock of the token-key rules.
    void SetClockForTest(std::function<int64_t()> now);

private:
    int64_t now() const;
    void switchLoop();

    config::ServiceConfig &m_cfg;
    std::unique_ptr<svc::config::ApolloCenter> m_center;
    std::set<std::string> m_followed;  // namespaces of the directory, watch task only
    std::thread m_watch;

    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_switch;
    std::atomic<bool> m_switchStarted{false};
    std::function<int64_t()> m_clock;
};

}  // namespace keld::rpc
