// The two outside helpers of bridgeline's configuration, in one place: the
// key agent that opens encrypted fields and the configuration-centre client.
// Both are the media framework's; this file is the only one of bridgeline
// that reaches them, so a change of the framework's configuration classes is
// taken in here alone.
//
// Threads: OpenSecrets runs on the calling thread (a fresh connection per
// call, every wait bounded); a CentreClient is started on the main thread
// and then polls on a thread of its own until Stop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config_center.h"

namespace Brakmont {

// Longest wait on the key agent for one request (connect, send, answer).
constexpr int BRIDGELINE_KEY_AGENT_TIMEOUT_MS = 3000;

// Opens every field of `fields` (value: the encrypted text; replaced by the
// clear text) through the key agent on the unix socket `socket_path`.
// 0 when every field was opened; -1 otherwise, the list then unchanged.
// Nothing is sent for an empty list.
int OpenSecrets(int log_id, const std::string &socket_path, std::vector<ApolloProperty> &fields);

// The namespaces bridgeline reads and the properties taken from each:
//   "paas.jwt.stream"        paas.jwt.stream.secret.current / .old
//   "global.jwt.interface"   global.jwt.interface.secret.current / .old
//   "global.elb.inside"      global.elb.inside.unitdesk / .selvane
//   "paas.redis"             paas.redis.addr / .port / .auth
//   "global.register.center" global.register.center.addr / .port / .auth
//   "global.rabbitmq.device" (followed, not used)
// Any other name is followed and handed over without properties.
class CentreClient {
public:
    virtual ~CentreClient() = default;
    // Loads the namespaces once (each reaches the handler on this thread),
    // then follows them on the client's own thread.  0, or non-zero when
    // the first load failed (nothing is started then).
    virtual int Start(const std::string &user_agent, const std::string &app_id, const std::string &cluster,
                      const std::vector<std::string> &namespaces, const std::string &cache_dir,
                      const std::string &meta_addr) = 0;
    // Ends the polling thread after its current request.
    virtual void Stop() = 0;
};

// The framework's client over plain HTTP, delivering to `handler`.
std::unique_ptr<CentreClient> MakeCentreClient(int log_id, ConfigCenterClient::OnLoadNamesapce *handler);

}  // namespace Brakmont
