// Records and interfaces shared by the configuration object and the
// configuration-centre client.
//
// A configuration centre delivers its settings in namespaces, each a list of
// key and value pairs.  The client that talks to the centre turns its replies
// into ApolloNamespace records and hands them to a listener
// (ConfigCenterClient::OnLoadNamesapce); TolmConfig is that listener.  The
// client itself plugs into TolmConfig through ConfigCenterClient, so the
// configuration object does not depend on how the centre is reached.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// One key and value of a namespace.  Also the unit that the key agent opens:
// `value` holds the encrypted field before and the clear text after.
struct ApolloProperty {
    std::string key;
    std::string value;
};

// One namespace as loaded from the configuration centre.
struct ApolloNamespace {
    std::string app_id;
    std::string namespace_name;
    std::string release_key;
    std::vector<ApolloProperty> properties;
};

// A configuration-centre client as TolmConfig uses it.  Implementations load
// the namespaces once inside init_apollo (handing them to the listener on the
// calling thread) and then follow their changes on a thread of their own,
// handing every changed namespace to the listener again.
class ConfigCenterClient {
public:
    // Receives every namespace that the client loads.  A negative result
    // tells the client that the namespaces could not be taken in.
    class OnLoadNamesapce {
    public:
        virtual int callbackOnLoadNamespaces(std::vector<ApolloNamespace> namespaces) = 0;
        // The scheme of the client's requests when the client was given
        // none: a listener that is the client's own configuration answers
        // it from its settings.
        virtual std::string centre_scheme() const { return "http"; }

    protected:
        ~OnLoadNamesapce() = default;
    };

    virtual ~ConfigCenterClient() = default;

    // Loads every listed namespace, hands them to the listener and starts
    // following them.  0 when all were loaded and taken in, else non-zero.
    virtual int init_apollo(const std::string &app_id, const std::string &cluster,
                            const std::vector<std::string> &namespaces, const std::string &cache_dir,
                            const std::string &meta_addr) = 0;

    // The last value that the centre delivered for `key` in the namespace
    // `namespace_name`: 0 and the value, or -1 when none was delivered.
    virtual int get_property(const std::string &namespace_name, const std::string &key,
                             std::string &value) = 0;
};

// What a server does with one namespace it follows: the handler of that
// name, 0 when the namespace was taken in.
struct NamespaceHandler {
    std::string name;
    std::function<int(const ApolloNamespace &)> handle;
};

// The lines a server writes around its namespaces, where its operators
// expect them.  Both may be left empty.
struct NamespaceDispatchReport {
    // Before each namespace, whatever its name.
    std::function<void(size_t index, const ApolloNamespace &ns)> begin;
    // After the handler of `ns` failed with `ret`: what the whole call then
    // returns (empty: `ret`).
    std::function<int(size_t index, const ApolloNamespace &ns, int ret)> failed;
};

// The listener's side of a load: hands each namespace, in order, to the
// handler of its name (a name without one is passed over) and stops at the
// first that fails.  0 when every handled namespace was taken in.
int dispatch_namespaces(const std::vector<ApolloNamespace> &namespaces, const std::vector<NamespaceHandler> &handlers,
                        const NamespaceDispatchReport &report = {});
