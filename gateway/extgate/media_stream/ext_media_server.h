// extgate's media server object: the framework's TolmServer with one Tolm
// listener, extgate's workers (each with its device inbox), its token store
// and the late-token path keyed by the channel's worker.  Play-URL requests
// of the HTTP API arrive on the API's threads; they are handed to the server
// thread, which alone owns the token store and the unidentified sessions, so
// that a session waiting for its short token is completed there and a
// once-only token is claimed once.
//
// Threads: created by the media session manager, which runs the server
// loop on a thread of its own.  add_play_token and ext_worker_of may be
// called from any thread; the rest is the server thread's.  The drivers
// reach a worker through their streams' feeds only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "extgate_seams.h"
#include "net/tolm_server.h"

namespace extmedia {

class ExtSessionHost;
class ExtWorker;

struct ExtMediaSettings {
    std::string listen_addr = "0.0.0.0";
    uint16_t listen_port = 0;  // 0: the kernel picks one (tests)
    int workers = 4;
    // "apollo" turns short tokens off (and needs no Redis); anything else
    // keeps them in Redis.
    std::string configuration_center = "local";
    std::string redis_host = "127.0.0.1";
    uint16_t redis_port = 6379;
    std::string redis_password;
    // Connections that have not named their stream yet, in all and per peer
    // address.  The gateway's peers are the platform's own media servers and
    // recorders: a few addresses, each opening many streams at once (a
    // recorder that starts every camera's channel), so one address may have
    // many handshakes in flight.
    int unidentified_max = 1024;
    int unidentified_per_addr = 512;
};

// Longest an API thread waits for the server thread to store its token.
constexpr int EXT_ADD_TOKEN_WAIT_MS = 5000;

class ExtMediaServer : public ::TolmServer {
public:
    // `config` is the framework configuration the server runs with (not
    // owned; it outlives the server).
    ExtMediaServer(const ExtMediaSettings &settings, TolmConfig &config, ExtSessionHost *host);
    ~ExtMediaServer() override;

    // RSA key pair, token store, Redis pool (unless "apollo"), epoll and
    // max(workers, 2) workers, then the Tolm listener.  0, or -1 (logged).
    int start();
    uint16_t tolm_port() const { return get_listener_port(TOLM_LISTENER_TOLM); }

    // Any thread: stores a play-URL description under the route's play mode
    // on the server thread and waits for the outcome.  False when it was
    // refused (bad body, bad signature, a token already known, the server
    // not running) or the server did not answer in time.
    bool add_play_token(const std::string &body, const std::string &secret, const std::string &play_mode,
                        extgate::PlayUrlGrant &grant);

    // Any thread: the worker of a worker key.
    ExtWorker *ext_worker_of(const std::string &worker_key);
    uint64_t sent_bytes() const;

    TolmConnection *create_connection(int type, int fd, int log_handle) override;
    // The first session waiting for this token (parked by its handshake)
    // with the token's device takes it and goes to its channel's worker: 1,
    // else 0.
    int OnNewToken(const std::string &token, const TokenParam &param) override;

protected:
    TolmWorker *create_worker(int log_handle) override;
    MediaUrlTokenManager *create_token_manager(int log_tag) override;

private:
    ExtMediaSettings m_settings;
    ExtSessionHost *m_host;
};

}  // namespace extmedia
