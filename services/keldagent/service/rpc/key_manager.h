// KeldAgent's store of key namespaces.
//
// For each namespace name the manager holds one key generator, built from
// the namespace's properties:
//
//   "root_key.component1", "root_key.salt"   component 1 and the salt (128 bytes each)
//   "lastest_master_key_id"                  the id of the latest master key
//   "master_key." + id                       a master key in the root-key field form
//
// Components 2 and 3 of every root key are the deployment's own settings
// (SetDeploymentComponents).  The namespace "config" opens configuration
// fields; "nacos" is the namespace of encrypt and decrypt requests that name
// none.
//
// The agent has two managers.  The online one is filled, by start-up mode,
// from the configuration centre (whose namespaces it then follows) or once
// from the agent's file; the offline one holds only the root key of "config"
// from the file, whatever the mode.
//
// Threads: start runs on the main thread; addApolloNamespaces also runs on
// the configuration centre's watch task.  It builds every generator of a
// call outside the lock (the slow key derivation) and takes the write lock
// only to swap them in, so requests never wait for a derivation.  Request
// tasks of the RPC service look generators up under the read lock; a
// generator is never changed once stored, so a request holding one keeps a
// consistent view while a reload replaces it.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "keldagent/config/config.h"
#include "keldagent/service/rpc/apollo_client.h"
#include "keldagent/service/rpc/key_generator.h"
#include "keldagent/service/rpc/rpc_messages.h"
#include "utils/error.h"

namespace keld::rpc {

// Seconds between a reload of a namespace and the time from which clients
// are to use its (new) latest master key.
inline constexpr int64_t kMasterKeyEffectiveDelaySeconds = 600;

class keyManager {
public:
    keyManager(bool offline, config::ServiceConfig &cfg);
    ~keyManager();
    keyManager(const keyManager &) = delete;
    keyManager &operator=(const keyManager &) = delete;

    // Components 2 and 3 of the root keys (128 letters and digits each).
    void SetDeploymentComponents(const std::string &component2, const std::string &component3);

    // Fills the manager at process start (the offline manager: startOffline).
    svc::Error start();
    svc::Error startOffline();

    // Builds a generator for each namespace and installs them together; a
    // failure installs nothing.
    svc::Error addApolloNamespaces(const std::vector<ApolloNamespace> &namespaces);
    // Does nothing: a namespace once added stays.
    svc::Error deleteApolloNamespaces(const std::vector<std::string> &names);

    std::shared_ptr<const keyGenertor> getKeyGenerator(const std::string &name) const;

    svc::Error decprytConfigurationFields(const std::vector<ConfigurationField> &fields,
                                          std::vector<ConfigurationField> &out) const;
    svc::Error getMasterKeyList(const std::string &name, std::vector<masterKey> &out) const;
    svc::Error encrypt(const std::string &name, const std::vector<ConfigurationField> &fields,
                       std::vector<ConfigurationField> &out) const;
    svc::Error decrypt(const std::string &name, const std::vector<ConfigurationField> &fields,
                       std::vector<ConfigurationField> &out) const;

    bool isOffline() const { return m_isOffline; }
    ApolloClient &apolloClient() { return apolloC; }
    // Ends the configuration-centre client (tests, orderly stop).
    void Stop();

private:
    bool m_isOffline;
    config::ServiceConfig &m_cfg;
    std::string m_component2;
    std::string m_component3;
    mutable std::shared_mutex keyGeneratorsLock;
    std::map<std::string, std::shared_ptr<const keyGenertor>> keyGenerators;
    ApolloClient apolloC;
};

// The process-wide managers.
keyManager &GetOnlineKeyManager();
keyManager &GetOfflineKeyManager();

}  // namespace keld::rpc
