/*
 * Carries an accepted TCP connection to a media stream. A listener accepts on the framework's
 * worker and hands the socket through TcpServer to TolmServer::sockCallback, which wraps it in a
 * TolmSession and parks it with the session manager as unidentified. The add handler leads to
 * MediaServer::AddSink, which finds or creates the stream and gives the session three callbacks,
 * so that its frames, events and commands come back through SinkFrame, SinkEvent and SinkCmd.
 * Start-up builds the session manager, then the services, then the listeners, because a socket may
 * arrive as soon as a listener is open; Stop undoes this in reverse.
 */
#include "media_session/media_server.h"

#include <mutex>
#include <new>

#include "infra/Logging/Logger.h"
#include "media_session/media_stream.h"
#include "media_session/session_manager.h"
#include "media_session/stream_manager.h"

namespace Brakmont {

// ------------------------------------------------------------- TcpListener

TcpListener::TcpListener(int logId, int index, TcpServer *server, const Infra::CSockAddr &addr,
                         Kirnet::CNetFramework *fw)
    : Kirnet::CNetTcpServer(fw, addr.getIp().c_str(), addr.getPort()), m_logId(logId), m_index(index), m_server(server)
{
    INFRA_LOG_INFO << "[" << m_logId << "] TcpListener obj create [" << m_index << "] ok...";
}

TcpListener::~TcpListener() { INFRA_LOG_INFO << "[" << m_logId << "] TcpListener obj free ok..."; }

// Runs when a descriptor of this listener is readable. Only the listening socket itself is
// expected, so any other descriptor is logged and left alone.
void TcpListener::onRead(int sockfd)
{
    if (sockfd != m_acceptor.getHandle()) {
        INFRA_LOG_ERROR << "[" << m_logId << "] TcpListener accept a invalid sockfd: " << sockfd;
        return;
    }
    INFRA_LOG_INFO << "[" << m_logId << "] sockfd:" << sockfd << " start accept";
    Infra::CSockStream *s = m_acceptor.accept(nullptr);
    if (s == nullptr) {
        INFRA_LOG_ERROR << "[" << m_logId << "] TcpListener accept error.";
        return;
    }
    // The handle is logged before the hand-over because OnAccepted takes ownership of the socket,
    // and `s` may already be deleted when it returns.
    INFRA_LOG_INFO << "[" << m_logId << "] onRead accept success, new sockfd:" << s->getHandle();
    m_server->OnAccepted(s);
}

// --------------------------------------------------------------- TcpServer

TcpServer::TcpServer(int logId) : m_logId(logId)
{
    INFRA_LOG_INFO << "[" << m_logId << "] TcpServer construct, this:" << (const void *)this;
}

TcpServer::~TcpServer()
{
    Stop();
    INFRA_LOG_INFO << "[" << m_logId << "] TcpServer deconstruct, this:" << (const void *)this;
}

// Ownership of `sock` passes to the handler; with none registered the socket is deleted here,
// since the listener keeps no reference to it.
void TcpServer::OnAccepted(Infra::CSockStream *sock)
{
    if (m_handler) {
        m_handler(sock);
    } else {
        delete sock;
    }
}

// Starts the framework first, as each listener is built on it, then one listener per address. A
// failure returns -1 and leaves the framework and the listeners started so far in the members,
// where Stop (also called by the destructor) releases them. A repeated call after success changes
// nothing and returns 0.
int TcpServer::InitServer(int index, const std::vector<Infra::CSockAddr> &addrs)
{
    if (m_inited) {
        INFRA_LOG_WARN << "[" << m_logId << "] InitServer already init.";
        return 0;
    }
    m_index = index;
    m_framework = new (std::nothrow) Kirnet::CNetFramework;
    if (m_framework == nullptr) {
        INFRA_LOG_ERROR << "[" << m_logId << "] InitServer new CNetFramework error.";
        return -1;
    }
    int r = m_framework->start(1, 8192);
    if (r < 0) {
        INFRA_LOG_ERROR << "[" << m_logId << "] InitServer  CNetFramework start error:" << r;
        return -1;
    }
    INFRA_LOG_INFO << "[" << m_logId << "] TcpServer InitServer CNetFramework start...";
    for (const auto &a : addrs) {
        TcpListener *l = new (std::nothrow) TcpListener(m_logId, m_index, this, a, m_framework);
        if (l == nullptr) {
            INFRA_LOG_ERROR << "[" << m_logId << "] InitServer new listener error.";
            return -1;
        }
        r = l->start();
        if (r < 0) {
            INFRA_LOG_ERROR << "[" << m_logId << "] InitServer listener start error:" << r;
            // This listener is not in m_listeners yet, so Stop would not find it; it has to be
            // deleted here.
            delete l;
            return -1;
        }
        m_listeners.push_back(l);
    }
    m_inited = true;
    return 0;
}

// Listeners go before the framework, because they were constructed with a pointer to it. With the
// list emptied and the pointer nulled a second call finds nothing to do, which the destructor
// relies on after an explicit Stop.
int TcpServer::Stop()
{
    for (TcpListener *l : m_listeners) {
        l->close();
        delete l;
    }
    m_listeners.clear();
    if (m_framework) {
        m_framework->stop();
        delete m_framework;
        m_framework = nullptr;
    }
    m_inited = false;
    return 0;
}

// -------------------------------------------------------------- TolmServer

TolmServer::TolmServer(int logId, SessionWorkers *workers, TolmServerSettings settings)
    : m_logId(logId), m_settings(std::move(settings))
{
    m_ctx.workers = workers;
    m_ctx.stream_secrets = m_settings.stream_secrets;
}

TolmServer::~TolmServer() { Stop(); }

// Must be called before Start: the handlers are stored in m_ctx, whose address every new session
// receives, and sessions can appear as soon as the listeners open.
void TolmServer::RegisterHandler(AddHandler add, RemoveHandler remove)
{
    m_ctx.add_handler = std::move(add);
    m_ctx.remove_handler = std::move(remove);
}

// Address i is paired with port i, so two addresses need exactly two ports; empty or unequal lists
// are refused before anything is built. A later failure returns -1 with the parts built so far
// still in the members and m_started false, and Stop then frees them.
int TolmServer::Start(int limit, const std::vector<std::string> &addrs, const std::vector<unsigned short> &ports)
{
    if (m_started) {
        INFRA_LOG_WARN << "[" << m_logId << "] TolmServer Start already.";
        return 0;
    }
    if (addrs.empty() || ports.empty() || addrs.size() != ports.size()) {
        INFRA_LOG_ERROR << "[" << m_logId << "] TolmServer Start Param invalid.";
        return -1;
    }
    m_sessionManager = new (std::nothrow) MediaSessionManager(101);
    if (m_sessionManager == nullptr) {
        INFRA_LOG_ERROR << "[" << m_logId << "] TolmServer Start new error.";
        return -1;
    }
    // Set before the listeners open, so that no session is given a context without its manager.
    m_ctx.manager = m_sessionManager;
    std::unique_ptr<MediaUrlTokenManager> store;
    if (m_settings.make_token_store) store = m_settings.make_token_store(*m_sessionManager);
    // A positive `limit` wins over the settings: 50 gives 50, while the 0 that TolmServerStart
    // passes gives max_unidentified. The store stays null when the settings have no maker.
    int r = m_sessionManager->Init(limit > 0 ? limit : m_settings.max_unidentified, std::move(store));
    if (r < 0) {
        INFRA_LOG_ERROR << "[" << m_logId << "] TolmServer Start m_sessionManager Init error:" << r;
        return -1;
    }
    if (m_settings.start_services) {
        if (m_settings.start_services(*m_sessionManager) != 0) {
            INFRA_LOG_ERROR << "m_httpServer Init error";
            return -1;
        }
        // Set only after start_services succeeded, so Stop does not call stop_services for
        // services that reported a failed start.
        m_servicesStarted = true;
    }
    m_server = new (std::nothrow) TcpServer(m_logId);
    if (m_server == nullptr) {
        INFRA_LOG_ERROR << "[" << m_logId << "] new tcpServer error.";
        return -1;
    }
    m_server->RegisterSessionHandler([this](Infra::CSockStream *s) { sockCallback(s); });
    std::vector<Infra::CSockAddr> list;
    for (size_t i = 0; i < addrs.size(); ++i) list.emplace_back(addrs[i].c_str(), ports[i]);
    r = m_server->InitServer(0, list);
    if (r < 0) {
        INFRA_LOG_ERROR << "[" << m_logId << "] TolmServer Start m_server InitServer error:" << r;
        return -1;
    }
    m_started = true;
    return 0;
}

// The TCP server is deleted before the session manager because its accept path ends in
// sockCallback, which adds to that manager. Pointers and flag are reset, so the destructor can run
// this again after an explicit call.
void TolmServer::Stop()
{
    if (m_servicesStarted && m_settings.stop_services) m_settings.stop_services();
    m_servicesStarted = false;
    delete m_server;
    m_server = nullptr;
    delete m_sessionManager;
    m_sessionManager = nullptr;
    m_ctx.manager = nullptr;
}

// Runs on the framework's worker for each accepted socket. The new session goes to the manager's
// unidentified list; no stream is involved until its handshake leads to AddSink.
void TolmServer::sockCallback(Infra::CSockStream *sock)
{
    int logId = MediaServer::GetLogId();
    // Wrapped before the session is built, so the raw pointer already has an owner if the
    // construction throws.
    SockPtr owned(sock);
    MediaSessionPtr session;
    try {
        session = std::make_shared<TolmSession>(logId, owned, &m_ctx);
    } catch (...) {
        INFRA_LOG_ERROR << "[" << m_logId << "] new TolmSession failed";
        return;
    }
    if (m_sessionManager) m_sessionManager->AddUnidentifySession(session);
}

// ------------------------------------------------------------- MediaServer

MediaServer::MediaServer(int logId, SessionWorkers *workers, MediaStreamManger *streams)
    : m_logId(logId), m_transWorkerManager(workers), m_streams(streams)
{
}

// Only m_server is owned here; the worker manager and the stream manager belong to whoever passed
// them in and are not deleted.
MediaServer::~MediaServer()
{
    if (m_server) {
        m_server->Stop();
        delete m_server;
        m_server = nullptr;
    }
}

int MediaServer::InitSessionServer(int serverType, const std::vector<std::string> &addrs,
                                   const std::vector<unsigned short> &ports, TolmServerSettings settings)
{
    if (serverType != 0) {
        INFRA_LOG_ERROR << "[" << m_logId << "] server type is not support, serverType: " << serverType;
        return 0;
    }
    return TolmServerStart(addrs, ports, std::move(settings)) == 0 ? 0 : -1;
}

int MediaServer::TolmServerStart(const std::vector<std::string> &addrs, const std::vector<unsigned short> &ports,
                                 TolmServerSettings settings)
{
    // A second start replaces a session server that failed to start (a
    // started one answers "already" through its own Start).
    if (m_server) {
        if (m_server->Started()) return m_server->Start(0, addrs, ports);
        m_server->Stop();
        delete m_server;
        m_server = nullptr;
    }
    // m_server is assigned before Start is called, because a session accepted during the start can
    // already reach AddSink, which asks m_server for the session manager.
    m_server = new (std::nothrow) TolmServer(m_logId + 1, m_transWorkerManager, std::move(settings));
    if (m_server == nullptr) {
        INFRA_LOG_ERROR << "[" << m_logId << "] TolmServer new failed";
        return -1;
    }
    m_server->RegisterHandler(
        [this](const std::string &k, const SessionInfo &i, const MediaSessionPtr &s) { return AddSink(k, i, s); },
        [this](const std::string &k, const SessionInfo &i, const MediaSessionPtr &s) { DelSink(k, i, s); });
    if (m_server->Start(0, addrs, ports) < 0) {
        INFRA_LOG_ERROR << "[" << m_logId << "] TolmServer start failed";
        return -1;
    }
    return 0;
}

// Binds an identified session to its stream. Every path returns 0, so the result does not tell
// whether a stream was found; a session left without one learns it through DetachMediaStream.
int MediaServer::AddSink(const std::string &key, const SessionInfo &info, const MediaSessionPtr &session)
{
    if (!session) {
        INFRA_LOG_ERROR << "[" << m_logId << "]arg mediaSession is null, sinkId:" << key;
        return 0;
    }
    INFRA_LOG_INFO << "[" << m_logId << "][" << session->GetLogId() << "] new sink: " << key;
    if (!m_streams) return 0;
    std::shared_ptr<MediaStream> stream =
        m_streams->FindOrCreateStream(session->GetLogId(), info.streamKey, info,
                                      m_server ? m_server->SessionManager() : nullptr, session);
    if (!stream) {
        session->DetachMediaStream();
        return 0;
    }
    // The callbacks capture this MediaServer, so it must outlive any call a session makes through
    // them. They receive the stream as an argument instead of capturing it.
    session->RegisterSinkHandle(
        [this](const MediaSession::StreamPtr &st, int t, const unsigned char *d, unsigned int l, uint64_t ts) {
            return SinkFrame(st, t, d, l, ts);
        },
        [this](const MediaSession::StreamPtr &st, const unsigned char *d, unsigned int l) { return SinkEvent(st, d, l); },
        [this](const MediaSession::StreamPtr &st, sessionCmd &c) { return SinkCmd(st, c); }, stream);
    // A stream that stopped between the two steps detached the session
    // already or will; a session registered to it is cleared with it.
    if (stream->Stopped()) session->DetachMediaStream();
    return 0;
}

void MediaServer::DelSink(const std::string &key, const SessionInfo &info, const MediaSessionPtr &session)
{
    // The stream comes from the session's own binding, not from a search by key; the key only
    // serves the log. A null session and an unbound one both end in the warning.
    std::shared_ptr<MediaStream> stream = session ? session->BoundStream() : nullptr;
    if (!stream) {
        INFRA_LOG_WARN << "[" << m_logId << "] never found sink:" << key;
        return;
    }
    stream->UnregisterSink(0, info.streamKey, session);
}

int MediaServer::SinkFrame(const std::shared_ptr<MediaStream> &stream, int type, const unsigned char *data,
                           unsigned int len, uint64_t ts)
{
    INFRA_LOG_DEBUG << "[" << m_logId << "] recv a frame.";
    if (!stream) {
        INFRA_LOG_ERROR << "[" << m_logId << "] param is null";
        return -1;
    }
    // Whatever the stream does with the frame is not reported back: the result is 0 once a stream
    // is given.
    stream->OnFrameFromSink(type, data, (int)len, ts);
    return 0;
}

int MediaServer::SinkEvent(const std::shared_ptr<MediaStream> &stream, const unsigned char *data, unsigned int len)
{
    (void)data;
    (void)len;
    INFRA_LOG_DEBUG << "[" << m_logId << "] recv a event.";
    if (!stream) {
        INFRA_LOG_ERROR << "[" << m_logId << "] param is null";
        return -1;
    }
    return 0;
}

// Translates a command record into the matching stream call and folds any non-zero result into -1.
// For example, type 3 with speed "2" and extra 1 calls OnCmdPlaySpeedFromSink("2", 1); if that
// returns 5, a warning is logged and the caller gets -1. An unknown type gives -1 without a log
// line.
int MediaServer::SinkCmd(const std::shared_ptr<MediaStream> &stream, sessionCmd &cmd)
{
    INFRA_LOG_DEBUG << "[" << m_logId << "] recv a cmd.";
    if (!stream) {
        INFRA_LOG_ERROR << "[" << m_logId << "] param is null";
        return -1;
    }
    int r;
    const char *text;
    switch (cmd.type) {
    case SESSION_CMD_SEEK:
        r = stream->OnCmdPlayStartTimeFromSink(cmd.startTime, cmd.startDateTime);
        // Each text starts with "]" because it closes the bracket that the shared warning below
        // opens before the log id.
        text = "] playback seek failed";
        break;
    case SESSION_CMD_TALK_START:
        r = stream->OnCmdTalkStartFromSink(cmd.deviceId);
        text = "] Notify talk_start failed";
        break;
    case SESSION_CMD_TALK_STOP:
        r = stream->OnCmdTalkStopFromSink(cmd.deviceId);
        text = "] Notify talk_stop failed";
        break;
    case SESSION_CMD_SPEED:
        // A null speed is turned into an empty text, so the stream never receives a null pointer
        // from here.
        r = stream->OnCmdPlaySpeedFromSink(cmd.speed ? cmd.speed : "", cmd.extra);
        text = "] set playback speed failed";
        break;
    case SESSION_CMD_SKIP:
        r = stream->OnCmdPlaySkipFromSink(cmd.skipPos);
        text = "] set playback skip failed";
        break;
    case SESSION_CMD_KEY_FRAME:
        r = stream->OnCmdReqIframeFromSink(cmd.deviceId);
        text = "] request i frame failed";
        break;
    default:
        return -1;
    }
    if (r != 0) {
        INFRA_LOG_WARN << "[" << m_logId << text;
        return -1;
    }
    return 0;
}

int MediaServer::GetLogId()
{
    // The counter is shared by the whole process, and the lock keeps two threads from drawing the
    // same id. Successive calls give 10000, 10002, 10004; the odd numbers between are not handed
    // out.
    static std::mutex m;
    static int next = 10000;
    std::lock_guard<std::mutex> g(m);
    int id = next;
    next += 2;
    if (next < 10000) next = 10000;
    return id;
}

}  // namespace Brakmont
