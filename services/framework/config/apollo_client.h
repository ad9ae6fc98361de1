// The configuration-centre side of a control service's start-up.
//
// Unless `configuration_center` is "local", LoadConfigFromApollo gives the
// key-agent client its socket, loads the service's master keys, and starts
// the process-wide ApolloClient: it reads every namespace of
// `apollo.namespaces` in order, hands them all at once to its callback (the
// namespace handlers, handleLoadNamespaces), and then follows them: every
// change event of the centre re-reads that one namespace and hands it to the
// callback again.  A failure at start is returned (the process then ends);
// a failure at run time is only logged, and the namespace is read again at
// its next change.
//
// Threads: Init and LoadConfigFromApollo run on the main thread during
// start-up; afterwards the callback runs only on the watch thread, one
// namespace at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/apollo_center.h"
#include "config/keld_agent_client.h"
#include "utils/error.h"

namespace svc::config {

// One namespace as the handlers receive it.  Only NamespaceName and
// Properties are filled.
struct ApolloNamespace {
    std::string AppId;                       // "appId"
    std::string NamespaceName;               // "namespace_name"
    std::vector<ApolloProperty> Properties;  // "properties", in the centre's order
};

using NamespacesCallback = std::function<Error(const std::vector<ApolloNamespace> &)>;

class ApolloClient {
public:
    ApolloClient() = default;
    ~ApolloClient();
    ApolloClient(const ApolloClient &) = delete;
    ApolloClient &operator=(const ApolloClient &) = delete;

    void SetCallback(NamespacesCallback callback) { callbackOnLoadNamespaces = std::move(callback); }

    // Probes the cache file (created when missing, contents untouched),
    // starts the centre client, subscribes the namespaces, loads them all
    // once through the callback and starts the watch thread.
    Error Init(const std::string &appId, const std::string &cluster, const std::vector<std::string> &namespaces,
               const std::string &cacheDir, const std::string &metaAddr);

    // Reads the listed namespaces from the centre client and hands them to
    // the callback in one call.
    Error loadNamespaceProperties(const std::vector<std::string> &namespaces);
    // One change event: re-reads its namespace.
    void handleEvent(const ApolloChangeEvent &event);
    // The watch task: every change event to handleEvent, until the event
    // stream closes.
    void watchUpdate();

    // Ends the watch thread and the centre client (orderly stop, tests).
    void Stop();

    ApolloCenter &Center() { return *m_center; }

private:
    NamespacesCallback callbackOnLoadNamespaces;
    std::unique_ptr<ApolloCenter> m_center = std::make_unique<ApolloCenter>();
    std::thread m_watch;
};

// The process-wide client.
ApolloClient &GetApolloClient();

// The centre-mode step of the start-up: socket path of the key agent, the
// master keys of `masterKeyNamespace` ("orvane" for the recording service)
// with their reload, the handlers as callback, and Init with the `apollo`
// section.  Every failure is printed through the plain logger and returned.
Error LoadConfigFromApollo(const std::string &masterKeyNamespace = "orvane");

// "[a b c]": a list of names as the log lines print it.
std::string NamesText(const std::vector<std::string> &names);

}  // namespace svc::config
