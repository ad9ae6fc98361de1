// The control services' client of the host's key agent, and the master-key
// table it keeps loaded.
//
// One exchange per connection over the agent's unix stream socket: the
// request as one JSON object and a newline; the agent answers one JSON object
// and closes the connection, so the reply is everything read up to the end
// of the stream, however the agent splits it.  Connecting, writing and
// reading each have a time-out.  Clear values that the agent returns are
// never logged and never part of an error text.
//
// Threads: the process-wide client (GetKeldAgentClient) may be used from any
// task at once; each call opens its own connection.  The master-key table is
// swapped whole under its lock (see master_key_table.h); the reload task is
// one process-wide background thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/master_key_table.h"
#include "tolmwire/forms.h"
#include "utils/error.h"

namespace svc::config {

// One configuration key and its value (encrypted or clear, by direction).
struct ApolloProperty {
    std::string Key;    // "key"
    std::string Value;  // "value"
};

// One master key as the agent hands it out.
struct MasterKey {
    std::string Id;             // "mk_id"
    std::string PlainData;      // "mk_data"
    bool Latest = false;        // "latest"
    int64_t EffectiveTime = 0;  // "effective_time", Unix seconds
};

inline constexpr const char *kMethodGetMasterKeyList = tolmwire::kKeyAgentMasterKeyListMethod.data();
inline constexpr const char *kMethodDecryptConfigurationFields = tolmwire::kKeyAgentDecryptMethod.data();

class KeldAgentClient {
public:
    KeldAgentClient() = default;

    void SetSocketFileName(const std::string &path);
    std::string socketFileName() const;

    // Limits in milliseconds (defaults: connect 3000, write 3000, read 10000);
    // the read limit bounds the whole wait for the reply.
    void SetTimeouts(int connect_ms, int write_ms, int read_ms);

    // One exchange: `request` as JSON and "\n", then the whole reply.
    Error doRequestToAgent(const nlohmann::ordered_json &request, std::string &reply) const;

    Error GetMasterKeyList(const std::string &ns, std::vector<MasterKey> &out) const;
    // The clear values under the same keys, in the reply's order.
    Error DecryptApolloProperties(const std::vector<ApolloProperty> &properties,
                                  std::vector<ApolloProperty> &out) const;

    // The largest reply accepted (bytes).
    static constexpr size_t kMaxReply = 1 << 20;

private:
    // Sends one request text (newline included) and reads the whole reply.
    Error sendToAgent(const std::string &text, std::string &reply) const;
    // A request in the wire library's form: refused when it could not be
    // formed, else sent.
    Error requestForm(bool formed, const std::string &request, std::string &reply) const;

    mutable std::mutex m_mu;
    std::string m_socket;
    int m_connect_ms = 3000;
    int m_write_ms = 3000;
    int m_read_ms = 10000;
};

// The process-wide client; its path is set from `keld_agent.sock`.
KeldAgentClient &GetKeldAgentClient();

// One encrypted field of a service's file: the name the key agent knows it
// by and the text that holds it, replaced by its clear text; or, with
// `clear` set, the field kept and the clear text stored there instead.
struct SecretField {
    std::string key;
    std::string *field = nullptr;
    std::string *clear = nullptr;
};
// Has the agent open every field in one call, then stores each clear text
// the agent returned (a field it leaves out keeps what it held); on an
// error nothing is stored.
Error DecryptFields(const KeldAgentClient &agent, const std::vector<SecretField> &fields);

// The request id: the current Unix time in nanoseconds, in decimal.
std::string NewRequestId();

// One load of the master keys of `ns` into the process-wide table.  On the
// first load a key flagged latest becomes the latest at once; on later loads
// only once its effective time has passed.
Error loadMasterKeyListFromAgentOnce(const std::string &ns, bool first);
// Empties the table, loads it once (an error is returned) and starts the
// reload task (every MasterKeyReloadInterval(); failures are logged and the
// table kept).  A second call replaces the running reload task.
Error loadMasterKeyListFromAgent(const std::string &ns);

// The reload period: 3 s unless the service sets its own before it loads
// its configuration (a running task takes a new period at its next wait).
void SetMasterKeyReloadInterval(std::chrono::milliseconds period);
std::chrono::milliseconds MasterKeyReloadInterval();

// The current map and the id of the latest master key.
std::pair<std::shared_ptr<const MasterKeyMap>, std::string> GetMasterKeyList();

// Stops the reload task (tests, and an orderly stop).
void StopMasterKeyReload();
// Tests only: the reload period in milliseconds (3000 by default).
void SetMasterKeyReloadIntervalForTest(int ms);

}  // namespace svc::config
