// The client-facing side of bridgeline: the media server joins identified
// sessions to their media streams, the session server (TolmServer) owns the
// session manager and the listeners and turns every accepted socket into a
// TolmSession, the TCP server runs the listeners on one event-loop worker
// of Brakmont::Kirnet.
//
// Settings reach these classes as records when they are built; the service
// shell fills them from its configuration.
//
// Threads: start-up and stop on the main thread; accepting on the TCP
// server's framework worker ("FrameworkWorker"); AddSink on the thread that
// completes a session's handshake (its receiver worker); DelSink on the
// thread that closes a session; SinkFrame / SinkCmd on a session's receiver
// (and, for the flow control of a playback, sender) worker.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infra/Network/Sock.h"
#include "kirnet/NetFramework.h"
#include "kirnet/NetTcpServer.h"
#include "media_session/bridge_types.h"
#include "media_session/tolm_session.h"

class MediaUrlTokenManager;

namespace Brakmont {

class MediaSessionManager;
class MediaStream;
class MediaStreamManger;
class TcpServer;

struct TolmServerSettings {
    // The current and the old stream secret (they may change while running).
    std::function<std::pair<std::string, std::string>()> stream_secrets;
    // Called once the session manager exists, before the listeners open:
    // the shell starts its inner HTTP API (which adds tokens through
    // MediaSessionManager::AddUrlToken) and, with short tokens, its Redis
    // pool.  Non-zero fails the start.  Null: none.
    std::function<int(MediaSessionManager &)> start_services;
    // Stops what start_services started (before the listeners close).
    std::function<void()> stop_services;
    // The token store (configured by the shell for its Redis and prefix);
    // null: the media framework's default store.
    std::function<std::unique_ptr<MediaUrlTokenManager>(MediaSessionManager &)> make_token_store;
    // Waiting sessions at most (0: 1024).
    int max_unidentified = 0;
};

class TcpListener : public Kirnet::CNetTcpServer {
public:
    TcpListener(int logId, int index, TcpServer *server, const Infra::CSockAddr &addr, Kirnet::CNetFramework *fw);
    ~TcpListener() override;
    void onRead(int sockfd) override;

private:
    int m_logId;
    int m_index;
    TcpServer *m_server;
};

class TcpServer {
public:
    using SessionHandler = std::function<void(Infra::CSockStream *)>;
    explicit TcpServer(int logId);
    ~TcpServer();
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;
    void RegisterSessionHandler(SessionHandler h) { m_handler = std::move(h); }
    int InitServer(int index, const std::vector<Infra::CSockAddr> &addrs);
    int Stop();
    void OnAccepted(Infra::CSockStream *sock);

private:
    SessionHandler m_handler;
    int m_logId;
    int m_index = 0;
    bool m_inited = false;
    Kirnet::CNetFramework *m_framework = nullptr;
    std::vector<TcpListener *> m_listeners;
};

class TolmServer {
public:
    using AddHandler = std::function<int(const std::string &, const SessionInfo &, const MediaSessionPtr &)>;
    using RemoveHandler = std::function<void(const std::string &, const SessionInfo &, const MediaSessionPtr &)>;

    TolmServer(int logId, SessionWorkers *workers, TolmServerSettings settings);
    ~TolmServer();
    TolmServer(const TolmServer &) = delete;
    TolmServer &operator=(const TolmServer &) = delete;

    void RegisterHandler(AddHandler add, RemoveHandler remove);
    int Start(int limit, const std::vector<std::string> &addrs, const std::vector<unsigned short> &ports);
    void Stop();
    void sockCallback(Infra::CSockStream *sock);
    MediaSessionManager *SessionManager() const { return m_sessionManager; }
    bool Started() const { return m_started; }

private:
    TolmSessionContext m_ctx;
    int m_logId;
    bool m_started = false;
    bool m_servicesStarted = false;
    TcpServer *m_server = nullptr;
    MediaSessionManager *m_sessionManager = nullptr;
    TolmServerSettings m_settings;
};

class MediaServer {
public:
    MediaServer(int logId, SessionWorkers *workers, MediaStreamManger *streams);
    ~MediaServer();
    MediaServer(const MediaServer &) = delete;
    MediaServer &operator=(const MediaServer &) = delete;

    // Type 0 starts the Tolm session server: 0 or -1; other types are not
    // served (logged, 0).
    int InitSessionServer(int serverType, const std::vector<std::string> &addrs,
                          const std::vector<unsigned short> &ports, TolmServerSettings settings);
    int TolmServerStart(const std::vector<std::string> &addrs, const std::vector<unsigned short> &ports,
                        TolmServerSettings settings);

    int AddSink(const std::string &key, const SessionInfo &info, const MediaSessionPtr &session);
    void DelSink(const std::string &key, const SessionInfo &info, const MediaSessionPtr &session);
    int SinkFrame(const std::shared_ptr<MediaStream> &stream, int type, const unsigned char *data, unsigned int len,
                  uint64_t ts);
    int SinkEvent(const std::shared_ptr<MediaStream> &stream, const unsigned char *data, unsigned int len);
    int SinkCmd(const std::shared_ptr<MediaStream> &stream, sessionCmd &cmd);

    // Session log ids: 10000, 10002, ...
    static int GetLogId();
    TolmServer *Server() const { return m_server; }

private:
    int m_logId;
    TolmServer *m_server = nullptr;
    SessionWorkers *m_transWorkerManager;
    MediaStreamManger *m_streams;
};

}  // namespace Brakmont
