// The server object of playhub: the framework's server with playhub's own
// connection classes behind its listeners.
//
// Threads: like TolmServer, created by main and used by the main thread (the
// server loop); create_connection runs there for every accepted socket.
#pragma once

#include "net/tolm_server.h"

class PlayhubServer : public TolmServer {
public:
    // Installs playhub's Source variant (with the RTMP muxer) as the
    // framework's Source maker.
    // `config` is the server's own (not owned; it outlives the server).
    explicit PlayhubServer(TolmConfig &config);
    ~PlayhubServer() override = default;

    // RTMP and RTSP players and the HTTP API connection plug in here as they
    // are built; a type without a class yet gives null (the socket is closed).
    TolmConnection *create_connection(int type, int fd, int log_handle) override;

protected:
    // playhub's own worker (PlayhubWorker).
    TolmWorker *create_worker(int log_handle) override;
};
