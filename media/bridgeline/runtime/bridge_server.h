// bridgeline's media server on the framework's runtime: the TolmServer with
// one Tolm listener per configured (address, port), bridgeline's workers
// (bridge_worker.h) and hubs (bridge_source.h), its play-token store
// (bridgeline_token_store.h's rules) and the late-token path: a session
// parked for its short token is completed on the server thread when the
// inner HTTP API adds the token, which the API's thread hands to the server
// thread (the token store and the unidentified sessions are the server
// thread's alone).  Replaces the Kirnet listener, the session server, the
// session manager and the polling workers.
//
// Threads: start and stop on the main thread; the loop on a thread of its
// own; add_url_token from any thread; the rest the server thread's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "media_source/media_source.h"
#include "net/tolm_server.h"

class RedisConnectPool;

namespace Brakmont {

class MediaStreamManger;

struct BridgeServerSettings {
    std::vector<std::string> addrs;
    std::vector<uint16_t> ports;
    int workers = 1;
    // The current and the old stream secret (they may change while running).
    std::function<std::pair<std::string, std::string>()> stream_secrets;
    bool short_tokens = false;
    // Where short tokens are kept (null: the process-wide pool).
    RedisConnectPool *token_pool = nullptr;
    int max_unidentified = 1024;
    // The sources of new streams (null: make_default_source) and the task
    // threads that carry their unitdesk requests.
    SourceFactory sources;
    MediaStreamManger *tasks = nullptr;
};

class BridgeMediaServer : public ::TolmServer {
public:
    BridgeMediaServer(TolmConfig &config, BridgeServerSettings settings);
    ~BridgeMediaServer() override;

    int start();
    void stop();
    // Any thread: stores a play-URL description on the server thread and
    // waits for the outcome.
    bool add_url_token(const std::string &description, const std::string &secret);
    // The current and the old stream secret (the sessions' handshakes).
    std::pair<std::string, std::string> stream_secrets() const
    {
        return m_settings.stream_secrets ? m_settings.stream_secrets() : std::pair<std::string, std::string>();
    }

    // Streams whose source runs, over every worker (any thread).
    size_t stream_count() const;

    TolmConnection *create_connection(int type, int fd, int log_handle) override;
    int OnNewToken(const std::string &token, const TokenParam &param) override;

protected:
    TolmWorker *create_worker(int log_handle) override;
    MediaUrlTokenManager *create_token_manager(int log_tag) override;
    void on_loop_pass(uint64_t now_ms) override;

private:
    BridgeServerSettings m_settings;
};

}  // namespace Brakmont
