#include "service/tolm_server/tolm_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "config/config.h"
#include "log/log.h"
#include "service/api/api.h"
#include "service/common/tolm_session.h"
#include "service/common/work_pool.h"
#include "service/recording_reader/key_frame_reader.h"
#include "service/recording_reader/file_reader.h"
#include "service/service.h"
#include "utils/crypto.h"

namespace vodserve::tolm_server {

using svc::Error;

std::string ConvertIPAddrToAnonymousIPAddr(const std::string &addr)
{
    auto split = [](const std::string &s, char sep) {
        std::vector<std::string> parts;
        size_t a = 0;
        while (true) {
            size_t b = s.find(sep, a);
            parts.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
            if (b == std::string::npos) break;
            a = b + 1;
        }
        return parts;
    };
    auto dots = split(addr, '.');
    if (dots.size() == 4) return "*.*." + dots[2] + "." + dots[3];
    auto colons = split(addr, ':');
    if (colons.size() < 3) return addr;
    std::string out;
    for (size_t i = 0; i + 2 < colons.size(); ++i) out += "*:";
    return out + colons[colons.size() - 2] + ":" + colons.back();
}

namespace {

// Bytes a connection keeps at most for a player that does not read.  A
// session sends nothing more once bytes are kept, except the rest of the
// step under way: at most two steps' frames and the small answers behind.
constexpr size_t kMaxPendingBytes = 2 * common::kFrameBatchBufSize + 65536;

std::string peerText(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return "";
    char host[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (ss.ss_family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
        port = ntohs(a->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

void setTimeout(int fd, int opt, std::chrono::milliseconds d)
{
    timeval tv{};
    tv.tv_sec = d.count() / 1000;
    tv.tv_usec = (d.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv));
}

std::string connectionName(const std::string &device, const std::string &channel)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &tm);
    return std::string(buf) + std::to_string(ts.tv_nsec / 1000000) + "-tolm-" + device + "-" + channel;
}

}  // namespace

// One accepted socket: its turns on the control pool when it has bytes to
// read, whole-message sends, the token resolution for the session and the
// orderly close.
//
// Life: the connection is registered with the server's receiver (one-shot
// readiness), each readiness runs one turn on the control pool, and a turn
// that does not close re-arms it, so turns never overlap.  The close is a
// turn's last act; the connection is over once both its receiving has
// closed and its session has left the pacing loop, and only then may the
// server destroy it.
class TolmConnection {
public:
    TolmConnection(TolmServer *server, int fd, const TolmServerOptions &opt, common::SessionOptions sopt,
                   std::shared_ptr<common::PlayTokenCheck> check, TolmServerCounters &counters)
        : m_server(server), m_fd(fd), m_opt(opt), m_check(std::move(check)), m_counters(counters)
    {
        m_realAddr = peerText(fd);
        m_remoteAddr = ConvertIPAddrToAnonymousIPAddr(m_realAddr);
        setTimeout(fd, SO_SNDTIMEO, opt.writeTimeout);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        m_lastReadMs.store(common::FramePacer::NowMs());
        m_session = std::make_unique<common::TolmSession>(
            "tolm", std::move(sopt),
            common::SessionCallbacks{
                [this](const std::string &s, const std::string &t, common::PlayClaims &out) {
                    return parseToken(s, t, out);
                },
                [this](std::span<const uint8_t> b) { return SyncSend(b); },
                [this](bool &pending) { return Flush(pending); },
                [this] { handleTolmSessionNotifyStop(); },
                [this] { ended(false); },
                [this](Error err) { resumeAfterHandshake(err); },
            });
    }

    ~TolmConnection()
    {
        m_session.reset();
        if (m_fd >= 0) ::close(m_fd);
    }

    // Registers the socket with the receiver's epoll descriptor; a failure
    // closes the connection at once.
    void StartReceiving(int epollFd)
    {
        m_epollFd = epollFd;
        svc::log::Debugf("%s %s", "[TCPConnection] startReceiving", m_remoteAddr.c_str());
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.ptr = this;
        if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_fd, &ev) != 0) {
            closeReceiving(svc::Errorf("read tcp %s: %s", m_remoteAddr.c_str(), strerror(errno)));
            return;
        }
    }
    bool Finished() const { return m_finished.load(); }
    // Ends the connection from outside (server stop).
    void Shutdown() { ::shutdown(m_fd, SHUT_RDWR); }

    // The read deadline: nothing has come for `readTimeout` by `nowMs`.
    // The socket's receive side is shut so that the next turn ends the
    // connection as a timed-out read would; sending goes on until then.
    void CheckReadDeadline(int64_t nowMs, int64_t &nextCheckMs)
    {
        if (m_timedOut.load() || m_closing.load()) return;
        // A handshake's waits are bounded on their own; the player may have
        // sent more meanwhile that is read once the answer is out.
        if (m_session->HandshakeUnderWay()) {
            nextCheckMs = std::min(nextCheckMs, nowMs + 1000);
            return;
        }
        const int64_t due = m_lastReadMs.load(std::memory_order_relaxed) + m_opt.readTimeout.count();
        if (due > nowMs) {
            nextCheckMs = std::min(nextCheckMs, due);
            return;
        }
        m_timedOut.store(true);
        ::shutdown(m_fd, SHUT_RD);
    }

    // One turn on the control pool: reads what the socket holds and hands
    // it to the session, then waits for more (re-armed) or closes.  A turn
    // takes a bounded amount, so that one busy player does not keep a pool
    // thread to itself.
    void Serve()
    {
        constexpr size_t kBufSize = 16384, kMaxPerTurn = 65536;
        thread_local std::vector<uint8_t> buf(kBufSize);
        size_t taken = 0;
        Error err;
        while (true) {
            ssize_t n = ::recv(m_fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                rearm();
                return;
            }
            if (n <= 0 && m_timedOut.load()) {
                err = svc::Errorf("read tcp %s: i/o timeout", m_remoteAddr.c_str());
                break;
            }
            if (n < 0) {
                err = svc::Errorf("read tcp %s: %s", m_remoteAddr.c_str(), strerror(errno));
                break;
            }
            if (n == 0) {
                err = Error::New("EOF");
                break;
            }
            m_lastReadMs.store(common::FramePacer::NowMs(), std::memory_order_relaxed);
            err = m_session->HandleClientRead(std::span<const uint8_t>(buf.data(), (size_t)n));
            // A handshake under way has the connection now: it reads on or
            // closes it once its answer is out.
            if (m_session->HandOffTurn(err)) return;
            if (err.failed()) {
                svc::log::Warnf("%s %s failed, %s", "[TolmConnection]handleRead", m_name.c_str(), err.c_str());
                break;
            }
            taken += (size_t)n;
            if (taken >= kMaxPerTurn) {
                rearm();
                return;
            }
        }
        closeReceiving(err);
    }

    // Writes a whole message without blocking: what the socket does not
    // take now is kept, behind anything kept before, for Flush.  The
    // session sends nothing more while bytes are kept (beyond the step under
    // way), so little more than a step's frames waits here.
    Error SyncSend(std::span<const uint8_t> bytes)
    {
        if (bytes.empty()) return Error();
        std::lock_guard<std::mutex> l(m_sendMu);
        if (m_sendErr.failed()) return m_sendErr;
        if (m_pendingOff < m_pending.size()) {
            if (m_pending.size() - m_pendingOff + bytes.size() > kMaxPendingBytes) {
                m_sendErr = svc::Errorf("write tcp %s: i/o timeout", m_remoteAddr.c_str());
                return m_sendErr;
            }
            m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
            return Error();
        }
        size_t off = 0;
        Error err = writeSome(bytes.data(), bytes.size(), off);
        if (err.failed()) return err;
        if (off < bytes.size()) {
            m_pending.assign(bytes.begin() + (ptrdiff_t)off, bytes.end());
            m_pendingOff = 0;
            m_pendingSince = std::chrono::steady_clock::now();
        }
        return Error();
    }

    // Writes what SyncSend kept.  Kept bytes older than the write deadline
    // fail the connection, as a blocked write would.
    Error Flush(bool &pending)
    {
        std::lock_guard<std::mutex> l(m_sendMu);
        pending = false;
        if (m_sendErr.failed()) return m_sendErr;
        if (m_pendingOff >= m_pending.size()) return Error();
        size_t off = 0;
        Error err = writeSome(m_pending.data() + m_pendingOff, m_pending.size() - m_pendingOff, off);
        if (err.failed()) return err;
        m_pendingOff += off;
        if (m_pendingOff >= m_pending.size()) {
            // A slow player's kept bytes are not held on to once they have
            // gone.
            std::vector<uint8_t>().swap(m_pending);
            m_pendingOff = 0;
            return Error();
        }
        if (off > 0) m_pendingSince = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - m_pendingSince > m_opt.writeTimeout) {
            m_sendErr = svc::Errorf("write tcp %s: i/o timeout", m_remoteAddr.c_str());
            return m_sendErr;
        }
        pending = true;
        return Error();
    }

private:
    Error parseToken(const std::string &stream, const std::string &token, common::PlayClaims &out)
    {
        static const char *kTag = "[TolmConnection]parseToken";
        if (!m_check) return Error::New("no token check");
        Error err = m_check->Check(stream, token, out);
        if (err.failed()) {
            svc::log::Warnf("%s %s failed, %s", kTag, m_name.c_str(), err.c_str());
            return err;
        }
        m_tokenInfo = out.info;
        m_registered = true;
        m_name = connectionName(out.info.DeviceID, out.info.ChannelID);
        m_session->SetName(m_name);
        m_server->AddConn(out.info.DeviceID, out.info.ChannelID, this);
        if (out.shortToken) svc::log::Info(kTag, m_name);
        svc::log::Debug(kTag, m_name, "starttime", out.info.StartTime, "endtime", out.info.EndTime, "recordtype",
                        out.info.RecordType, "filename", out.info.FileName);
        return Error();
    }

    // Writes from `data` until done or the socket is full; `off` is what
    // went.  A failure is kept: nothing is written after it.
    Error writeSome(const uint8_t *data, size_t size, size_t &off)
    {
        while (off < size) {
            ssize_t n = ::send(m_fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Error();
            if (n < 0) {
                m_sendErr = svc::Errorf("write tcp %s: %s", m_remoteAddr.c_str(), strerror(errno));
                return m_sendErr;
            }
            if (n == 0) {
                m_sendErr = Error::New("write error");
                return m_sendErr;
            }
            off += (size_t)n;
        }
        return Error();
    }

    // The handshake's waits are over (on the handshake pool): the
    // connection goes on reading, or closes after a refusal.
    void resumeAfterHandshake(const Error &err)
    {
        if (err.failed()) {
            svc::log::Warnf("%s %s failed, %s", "[TolmConnection]handleRead", m_name.c_str(), err.c_str());
            closeReceiving(err);
            return;
        }
        m_lastReadMs.store(common::FramePacer::NowMs(), std::memory_order_relaxed);
        rearm();
    }

    void handleTolmSessionNotifyStop()
    {
        svc::log::Info("[TolmConnection]handleTolmSessionNotifyStop", m_name);
        ::shutdown(m_fd, SHUT_RDWR);
    }

    void handleClose()
    {
        svc::log::Info("[TolmConnection]handleClose", m_name);
        if (m_registered) m_server->DelConn(m_tokenInfo.DeviceID, m_tokenInfo.ChannelID, this);
        m_session->Stop();
    }

    // Waits for the next bytes.  The last use of the connection in a turn:
    // once armed, another turn may run and end it.
    void rearm()
    {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.ptr = this;
        const int ep = m_epollFd, fd = m_fd;
        if (epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) != 0)
            closeReceiving(svc::Errorf("read tcp %s: %s", m_remoteAddr.c_str(), strerror(errno)));
    }

    // The receiving is over: the session stops, the socket closes both ways.
    void closeReceiving(const Error &err)
    {
        m_closing.store(true);
        svc::log::Debugf("%s, %s, %s exit, error: %s", "[TCPConnection] startReceiving", m_name.c_str(),
                         m_remoteAddr.c_str(), err.c_str());
        handleClose();
        if (m_epollFd >= 0) (void)epoll_ctl(m_epollFd, EPOLL_CTL_DEL, m_fd, nullptr);
        ::shutdown(m_fd, SHUT_RDWR);
        // A session never handed to the pacing loop is over with its Stop;
        // one that was ends with its last step (`finished`).
        if (!m_session->Paced()) ended(false);
        ended(true);
    }

    // One of the two ends (receiving, session); the second one finishes the
    // connection, after which it is not touched here any more.
    void ended(bool receiving)
    {
        bool last;
        {
            std::lock_guard<std::mutex> l(m_endMu);
            (receiving ? m_receiveEnded : m_sessionEnded) = true;
            last = m_receiveEnded && m_sessionEnded && !m_ended;
            if (last) m_ended = true;
        }
        if (!last) return;
        m_counters.connections.fetch_sub(1);
        m_server->ConnectionEnded(this);
    }

public:
    // Under the server's connection lock (ConnectionEnded).
    void MarkFinished() { m_finished.store(true); }

private:

    TolmServer *m_server;
    int m_fd;
    int m_epollFd = -1;
    TolmServerOptions m_opt;
    std::shared_ptr<common::PlayTokenCheck> m_check;
    TolmServerCounters &m_counters;
    std::string m_realAddr, m_remoteAddr, m_name;
    play_token::PlayTokenInfo m_tokenInfo;
    bool m_registered = false;
    std::unique_ptr<common::TolmSession> m_session;
    // Under m_sendMu: bytes the socket has not taken yet, from m_pendingOff
    // on, since when nothing of them could be written, and the error that
    // ended sending.
    std::mutex m_sendMu;
    std::vector<uint8_t> m_pending;
    size_t m_pendingOff = 0;
    std::chrono::steady_clock::time_point m_pendingSince;
    Error m_sendErr;
    // The read deadline (receiver thread and turns).
    std::atomic<int64_t> m_lastReadMs{0};
    std::atomic<bool> m_timedOut{false}, m_closing{false};
    // Under m_endMu: which ends are over.
    std::mutex m_endMu;
    bool m_receiveEnded = false, m_sessionEnded = false, m_ended = false;
    std::atomic<bool> m_finished{false};
};

struct TolmServer::Gateway {
    std::string ip;
    int port = 0;
    int fd = -1;
    std::thread thread;
};

TolmServer::TolmServer(TolmServerOptions options, std::shared_ptr<common::PlayTokenCheck> check,
                       std::shared_ptr<recording_reader::RecordingSource> source, const svc::utils::RSAHelper &keyPair)
    : m_opt(std::move(options)), m_check(std::move(check)), m_source(std::move(source)), m_keyPair(keyPair)
{
    if (m_opt.maxConnections <= 0) m_opt.maxConnections = 4096;
    int threads = m_opt.pacingThreads;
    if (threads <= 0) threads = common::DefaultPacingThreads();
    m_pacer = std::make_unique<common::FramePacer>(threads);
}

TolmServer::~TolmServer()
{
    Stop();
    if (m_epollFd >= 0) ::close(m_epollFd);
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

Error TolmServer::Start()
{
    if (m_epollFd < 0) {
        m_epollFd = epoll_create1(EPOLL_CLOEXEC);
        if (m_epollFd < 0) return svc::Errorf("epoll_create1: %s", strerror(errno));
        m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wakeFd < 0) return svc::Errorf("eventfd: %s", strerror(errno));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;  // the wake-up, not a connection
        if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &ev) != 0)
            return svc::Errorf("epoll_ctl: %s", strerror(errno));
        m_receiver = std::thread([this] { receiveLoop(); });
    }
    for (const auto &ip : m_opt.listeningIPs) {
        auto gw = std::make_unique<Gateway>();
        gw->ip = ip;
        bool v6 = ip.find(':') != std::string::npos;
        int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return svc::Errorf("socket: %s", strerror(errno));
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (v6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons((uint16_t)m_opt.port);
            if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) {
                ::close(fd);
                return svc::Errorf("listen tcp %s:%d: invalid address", ip.c_str(), m_opt.port);
            }
            len = sizeof(sockaddr_in6);
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons((uint16_t)m_opt.port);
            if (ip.empty() || ip == "0.0.0.0") a->sin_addr.s_addr = INADDR_ANY;
            else if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) {
                ::close(fd);
                return svc::Errorf("listen tcp %s:%d: invalid address", ip.c_str(), m_opt.port);
            }
            len = sizeof(sockaddr_in);
        }
        if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(fd, 1024) != 0) {
            Error err = svc::Errorf("listen tcp %s:%d: %s", ip.c_str(), m_opt.port, strerror(errno));
            ::close(fd);
            return err;
        }
        socklen_t sl = sizeof(ss);
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl);
        gw->port = v6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        gw->fd = fd;
        svc::log::Infof("TCPGateway started on %s:%d successfully", ip.c_str(), gw->port);
        Gateway *g = gw.get();
        gw->thread = std::thread([this, g] { acceptLoop(g); });
        svc::log::Infof("%s success, started on %s:%d", "[TolmServer]start", ip.c_str(), gw->port);
        m_gateways.push_back(std::move(gw));
    }
    return Error();
}

void TolmServer::acceptLoop(Gateway *gw)
{
    int backoffMs = 0;
    while (!m_stopping.load()) {
        pollfd p{gw->fd, POLLIN, 0};
        int pr = ::poll(&p, 1, 200);
        if (pr <= 0) {
            reap(false);
            continue;
        }
        int fd = ::accept4(gw->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            m_counters.acceptFailures.fetch_add(1);
            backoffMs = backoffMs ? std::min(backoffMs * 2, 1000) : 10;
            svc::log::Warnf("%s failed, %s, retrying in %d ms", "[TCPGateway]accept", strerror(errno), backoffMs);
            reap(false);
            for (int waited = 0; waited < backoffMs && !m_stopping.load(); waited += 10) usleep(10000);
            continue;
        }
        backoffMs = 0;
        m_counters.accepted.fetch_add(1);
        reap(false);
        if (m_counters.connections.load() >= m_opt.maxConnections) {
            m_counters.refused.fetch_add(1);
            svc::log::Warnf("%s %s refused, %lld connections already", "[TCPGateway]accept",
                            ConvertIPAddrToAnonymousIPAddr(peerText(fd)).c_str(), (long long)m_opt.maxConnections);
            ::close(fd);
            continue;
        }
        common::SessionOptions so;
        so.keyPair = &m_keyPair;
        so.source = m_source;
        so.storage = m_opt.storage;
        so.enableFullFrameOnHighSpeed = m_opt.enableFullFrameOnHighSpeed;
        so.closeDelay = m_opt.closeDelay;
        so.sendAheadMs = m_opt.sendAheadMs;
        so.reportPayload = m_opt.reportPayload;
        so.reportBandwidth = m_opt.reportBandwidth;
        so.sessions = &m_counters.sessions;
        so.bytesSent = &m_counters.bytesSent;
        so.pacer = m_pacer.get();
        m_counters.connections.fetch_add(1);
        auto conn = std::make_shared<TolmConnection>(this, fd, m_opt, so, m_check, m_counters);
        {
            std::lock_guard<std::mutex> l(m_connMu);
            m_conns.push_back(conn);
        }
        conn->StartReceiving(m_epollFd);
    }
}

// Hands each readable connection to the control pool (the connection is
// disarmed until its turn re-arms it) and enforces the read deadlines: at
// least every second, and by the earliest deadline when that is sooner.
void TolmServer::receiveLoop()
{
    constexpr int kEvents = 256;
    epoll_event evs[kEvents];
    int64_t nextCheck = common::FramePacer::NowMs();
    while (!m_receiverStopping.load()) {
        const int64_t now = common::FramePacer::NowMs();
        if (now >= nextCheck) {
            nextCheck = now + 1000;
            std::lock_guard<std::mutex> l(m_connMu);
            for (auto &c : m_conns) c->CheckReadDeadline(now, nextCheck);
        }
        int n = epoll_wait(m_epollFd, evs, kEvents, (int)std::max<int64_t>(1, nextCheck - now));
        if (n < 0 && errno != EINTR) {
            svc::log::Errorf("%s failed, %s", "[TolmServer]receive", strerror(errno));
            usleep(10000);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            auto *conn = static_cast<TolmConnection *>(evs[i].data.ptr);
            if (!conn) {
                uint64_t v;
                while (::read(m_wakeFd, &v, sizeof(v)) > 0) {
                }
                continue;
            }
            common::ControlPool().Post([conn] { conn->Serve(); });
        }
    }
}

// Marked under the lock, and the lock is the caller's last use of the
// server: neither the reaper nor Stop can see the end before it is done.
void TolmServer::ConnectionEnded(TolmConnection *conn)
{
    std::lock_guard<std::mutex> l(m_connMu);
    conn->MarkFinished();
    m_endCv.notify_all();
}

void TolmServer::reap(bool all)
{
    std::vector<std::shared_ptr<TolmConnection>> done;
    {
        std::lock_guard<std::mutex> l(m_connMu);
        for (auto it = m_conns.begin(); it != m_conns.end();) {
            if (all || (*it)->Finished()) {
                done.push_back(*it);
                it = m_conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    done.clear();  // joins outside the lock
}

void TolmServer::Stop()
{
    if (m_stopping.exchange(true)) return;
    for (auto &gw : m_gateways) {
        if (gw->thread.joinable()) gw->thread.join();
        if (gw->fd >= 0) ::close(gw->fd);
        gw->fd = -1;
    }
    {
        // Every connection's next turn ends it; its session stops with it.
        std::unique_lock<std::mutex> l(m_connMu);
        for (auto &c : m_conns) c->Shutdown();
        m_endCv.wait(l, [this] {
            return std::all_of(m_conns.begin(), m_conns.end(), [](const auto &c) { return c->Finished(); });
        });
    }
    if (m_receiver.joinable()) {
        m_receiverStopping.store(true);
        uint64_t one = 1;
        (void)!::write(m_wakeFd, &one, sizeof(one));
        m_receiver.join();
    }
    reap(true);
}

std::vector<int> TolmServer::Ports() const
{
    std::vector<int> v;
    for (const auto &gw : m_gateways) v.push_back(gw->port);
    return v;
}

size_t TolmServer::ConnectionsOf(const std::string &d, const std::string &c) const
{
    std::lock_guard<std::mutex> l(m_connMu);
    auto it = m_connTable.find(d + "-" + c);
    return it == m_connTable.end() ? 0 : it->second.size();
}

void TolmServer::AddConn(const std::string &d, const std::string &c, TolmConnection *conn)
{
    std::lock_guard<std::mutex> l(m_connMu);
    m_connTable[d + "-" + c].push_back(conn);
}

void TolmServer::DelConn(const std::string &d, const std::string &c, TolmConnection *conn)
{
    std::lock_guard<std::mutex> l(m_connMu);
    auto it = m_connTable.find(d + "-" + c);
    if (it == m_connTable.end()) return;
    auto &v = it->second;
    for (auto i = v.begin(); i != v.end(); ++i) {
        if (*i == conn) {
            v.erase(i);
            break;
        }
    }
    if (v.empty()) m_connTable.erase(it);
}

namespace {
TolmServer *g_server = nullptr;
}

void Start()
{
    const config::Settings s = config::Snapshot();
    recording_reader::InitStorageClient();
    TolmServerOptions o;
    o.listeningIPs = s.TolmService.ListeningIPList;
    o.port = (int)s.TolmService.ListeningPort;
    o.maxConnections = s.MaxTolmConnections;
    o.enableFullFrameOnHighSpeed = s.EnableFullFrameOnHighSpeed;
    o.reportBandwidth = s.EnableReportBandwidth;
    g_server = new TolmServer(o, common::GetPlayTokenCheck(), recording_reader::QueryerSource(),
                              service::ServiceKeyPair());
    Error err = g_server->Start();
    if (err.failed()) svc::log::PlainFatal("[TolmServer]start failed, ", err);
    // The key-frame download route reads recordings the way sessions do.
    api::SetKeyFrameSource([](const std::string &, const std::string &device, const std::string &channel,
                              const std::string &frameTime, api::KeyFrame &out) {
        recording_reader::RecordingKeyFrameReader r(device, channel, frameTime, recording_reader::QueryerSource());
        recording_reader::KeyFrameResult kf;
        Error e = r.GetKeyFrame(kf);
        if (e.failed()) return e;
        out.found = kf.found;
        out.bytes = std::move(kf.bytes);
        if (kf.password) out.password = nlohmann::json::parse(recording_reader::MediaEncryptPasswordJSON(*kf.password));
        return Error();
    });
}

TolmServer *Get() { return g_server; }

}  // namespace vodserve::tolm_server
