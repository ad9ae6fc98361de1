// The key-agent RPC service: the unix stream socket over which the services
// of the host have their configuration fields opened, fetch the master keys
// of a namespace and encrypt or decrypt texts under them.
//
// One exchange per connection: the client writes one JSON request ended by
// a newline, the agent answers one JSON object and closes.  A request that
// cannot be read or dispatched (no newline before the end of the stream or
// the time-out, not a JSON object with text `method` and `id`, an unknown
// method) is answered by closing without a reply; every answered failure is
// the error reply 1001 "request failed", its reason only logged.
//
// The socket is reserved for local callers the agent trusts: its file gets
// the mode 0660 (owner and group), and every connecting peer's credentials
// (SO_PEERCRED) must name root, the agent's own user, an allowed user, or
// an allowed group (by default, when none is configured, the agent's own
// group); others are closed without a reply.  Each connection must deliver
// its request line within the read time-out, and at most `max_connections`
// are served at once (further clients wait in the listen queue).  Clear
// values and master keys are never logged.
//
// Threads: StartListening runs on the main thread and returns once the
// socket is bound and listening; then `max_connections` threads each accept
// and serve one connection at a time until Stop.  Handlers only read the key
// managers (through their read locks).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keldagent/config/config.h"
#include "keldagent/service/rpc/key_manager.h"
#include "utils/error.h"

namespace keld::rpc {

// The longest request line accepted (bytes, without the newline).
inline constexpr size_t kMaxRequestLine = 1 << 20;

struct RPCServiceOptions {
    std::vector<std::string> allowedUsers;   // names or numeric uids
    std::vector<std::string> allowedGroups;  // names or numeric gids
    int readTimeoutMs = 5000;
    int maxConnections = 32;
};

// The options of the configuration record (out-of-range numbers replaced by
// the defaults, at most 1024 connections).
RPCServiceOptions OptionsFromConfig(const config::ServiceConfig &cfg);

class socketRPCService {
public:
    socketRPCService(keyManager &online, keyManager &offline);
    ~socketRPCService();
    socketRPCService(const socketRPCService &) = delete;
    socketRPCService &operator=(const socketRPCService &) = delete;

    void SetOptions(const RPCServiceOptions &options) { m_options = options; }

    // Starts the online, then the offline key manager, then binds and
    // listens on the socket and starts serving.  Any failure is returned and
    // nothing keeps running.
    svc::Error StartListening(const std::string &socketPath);
    // Closes the listener and waits for the serving threads (tests).
    void Stop();

    // The reply bytes for one request line, or an error when the request
    // gets no reply.  `peer` is how the caller is named in log lines.
    svc::Error handleMessage(const std::string &peer, const std::string &request, std::string &reply) const;

    keyManager &keyMgr;
    keyManager &offlineKeyManager;

private:
    svc::Error resolvePeers();
    bool peerAllowed(uid_t uid, gid_t gid) const;
    void serveLoop();
    void handleUnixConn(int fd);

    RPCServiceOptions m_options;
    std::set<uid_t> m_uids;
    std::set<gid_t> m_gids;
    int m_listenFd = -1;
    std::atomic<bool> m_stopping{false};
    std::vector<std::thread> m_threads;
};

// The process-wide service over the process-wide key managers.
socketRPCService &GetRPCService();

}  // namespace keld::rpc
