#include "tolm/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "log/log.h"

namespace svc::utils {

using Clock = std::chrono::steady_clock;

namespace {

const char *const kTagConnect = "[TCPClient]Connect";
const char *const kTagSending = "[TCPClient]startSending";
const char *const kTagReceiving = "[TCPClient]startReceiving";
const char *const kTagHeartbeat = "[TCPClient]startHearbeat";
const char *const kTagClose = "[TCPClient]Close";
const char *const kClosedText = "use of closed network connection";

// "connection refused", in the lower case of the other error texts.
std::string ErrnoText(int err)
{
    std::string t = strerror(err);
    if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && (t.size() < 2 || !(t[1] >= 'A' && t[1] <= 'Z'))) t[0] = char(t[0] + 32);
    return t;
}

int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    if (left > 0x7fffffff) return 0x7fffffff;
    return static_cast<int>(left);
}

// Splits "host:port"; an IPv6 host stands in brackets.
bool SplitHostPort(const std::string &address, std::string *host, std::string *port, std::string *err)
{
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        *err = "address " + address + ": missing port in address";
        return false;
    }
    std::string h = address.substr(0, colon);
    std::string p = address.substr(colon + 1);
    if (!h.empty() && h.front() == '[') {
        if (h.back() != ']') {
            *err = "address " + address + ": missing ']' in address";
            return false;
        }
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        *err = "address " + address + ": too many colons in address";
        return false;
    }
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5 || std::stoi(p) > 65535) {
        *err = "address " + address + ": invalid port";
        return false;
    }
    *host = h.empty() ? "127.0.0.1" : h;
    *port = p;
    return true;
}

// One non-blocking connect attempt bounded by the deadline: the socket or -1.
int DialOne(const struct addrinfo *ai, Clock::time_point deadline, std::string *err)
{
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        *err = "socket: " + ErrnoText(errno);
        return -1;
    }
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
        *err = "connect: " + ErrnoText(errno);
        close(fd);
        return -1;
    }
    if (r != 0) {
        for (;;) {
            pollfd p{fd, POLLOUT, 0};
            int n = poll(&p, 1, RemainingMs(deadline));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *err = n == 0 ? "i/o timeout" : "poll: " + ErrnoText(errno);
                close(fd);
                return -1;
            }
            break;
        }
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
            *err = "connect: " + ErrnoText(soerr != 0 ? soerr : errno);
            close(fd);
            return -1;
        }
    }
    // Blocking again; every read and write below is bounded by poll.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

}  // namespace

struct TCPClient::State : std::enable_shared_from_this<TCPClient::State> {
    // Set before Connect, read-only afterwards.
    std::string name;
    std::string address;
    std::chrono::milliseconds connectTimeout{3000};
    std::chrono::milliseconds readTimeout{120000};
    std::chrono::milliseconds writeTimeout{30000};
    std::chrono::milliseconds heartbeatInterval{15000};
    HeartbeatCallback callbackOnCreateHeartbeart;
    ReceiveCallback callbackOnReceiveData;
    DisconnectedCallback callbackOnDisconnected;

    // The connection: -1 before Connect and after the connection task closed it.
    std::mutex connMutex;
    int conn = -1;
    bool used = false;
    bool closed = false;  // shut down by Close or by a failed write

    // The send queue and the sending task's stop signal share one lock, so
    // the sending task can wait for either.
    std::mutex queueMutex;
    std::condition_variable queueNotEmpty;
    std::condition_variable queueNotFull;
    std::deque<std::vector<uint8_t>> sendChannel;
    bool senderStop = false;

    std::mutex heartbeatMutex;
    std::condition_variable heartbeatCond;
    bool heartbeatStop = false;

    std::thread connectionTask;

    Error Send(std::vector<uint8_t> data);
    // Shuts the socket down so that blocked reads and writes return.
    bool ShutdownConn(std::string *err);
    void RunConnection(int fd);
    void ReceiveLoop(int fd);
    void SendLoop(int fd);
    void HeartbeatLoop();
    std::string WriteAll(int fd, const std::vector<uint8_t> &block);
    Error sendHeartbeat();
};

TCPClient::TCPClient() : s(std::make_shared<State>()) {}

std::unique_ptr<TCPClient> NewTCPClient() { return std::make_unique<TCPClient>(); }

TCPClient::~TCPClient()
{
    bool connected = false;
    {
        std::lock_guard<std::mutex> g(s->connMutex);
        connected = s->conn >= 0 && !s->closed;
    }
    if (connected) {
        std::string err;
        s->ShutdownConn(&err);
    }
    if (s->connectionTask.joinable()) {
        if (s->connectionTask.get_id() == std::this_thread::get_id()) {
            s->connectionTask.detach();
        } else {
            s->connectionTask.join();
        }
    }
}

void TCPClient::SetName(const std::string &name) { s->name = name; }
void TCPClient::SetConnectTimeout(std::chrono::milliseconds timeout) { s->connectTimeout = timeout; }
void TCPClient::SetReadTimeout(std::chrono::milliseconds timeout) { s->readTimeout = timeout; }
void TCPClient::SetWriteTimeout(std::chrono::milliseconds timeout) { s->writeTimeout = timeout; }
void TCPClient::SetHeartbeatInterval(std::chrono::milliseconds interval) { s->heartbeatInterval = interval; }
void TCPClient::SetCallbackOnReceive(ReceiveCallback cb) { s->callbackOnReceiveData = std::move(cb); }
void TCPClient::SetCallbackOnSendHeartbeat(HeartbeatCallback cb) { s->callbackOnCreateHeartbeart = std::move(cb); }
void TCPClient::SetCallbackOnDisconnected(DisconnectedCallback cb) { s->callbackOnDisconnected = std::move(cb); }
const std::string &TCPClient::Name() const { return s->name; }
const std::string &TCPClient::Address() const { return s->address; }

Error TCPClient::Connect(const std::string &address)
{
    State &st = *s;
    {
        std::lock_guard<std::mutex> g(st.connMutex);
        if (st.used) {
            std::string err = "tcp client already used, make a new one";
            log::Warnf("%s %s failed, %s, %s", kTagConnect, st.name.c_str(), address.c_str(), err.c_str());
            return Error::New(err);
        }
        st.used = true;
    }
    st.address = address;
    log::Infof("%s %s try to connect %s", kTagConnect, st.name.c_str(), address.c_str());

    std::string err;
    if (!st.callbackOnReceiveData || !st.callbackOnCreateHeartbeart) {
        err = "receive and heartbeat callbacks must be set before Connect";
        log::Warnf("%s %s failed, %s, %s", kTagConnect, st.name.c_str(), address.c_str(), err.c_str());
        return Error::New(err);
    }
    std::string host, port;
    int fd = -1;
    if (SplitHostPort(address, &host, &port, &err)) {
        const Clock::time_point deadline = Clock::now() + st.connectTimeout;
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
        if (gai != 0) {
            err = "dial tcp " + address + ": lookup " + host + ": " + gai_strerror(gai);
        } else {
            std::string cause = "no address";
            for (struct addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
                if (RemainingMs(deadline) <= 0) {
                    cause = "i/o timeout";
                    break;
                }
                fd = DialOne(ai, deadline, &cause);
            }
            freeaddrinfo(res);
            if (fd < 0) err = "dial tcp " + address + ": " + cause;
        }
    }
    if (fd < 0) {
        log::Warnf("%s %s failed, %s, %s", kTagConnect, st.name.c_str(), address.c_str(), err.c_str());
        return Error::New(err);
    }
    {
        std::lock_guard<std::mutex> g(st.connMutex);
        st.conn = fd;
    }
    log::Infof("%s %s connect %s successfully", kTagConnect, st.name.c_str(), address.c_str());
    std::shared_ptr<State> self = s;
    st.connectionTask = std::thread([self, fd]() { self->RunConnection(fd); });
    return Error();
}

Error TCPClient::Send(std::vector<uint8_t> data) { return s->Send(std::move(data)); }

Error TCPClient::State::Send(std::vector<uint8_t> data)
{
    std::unique_lock<std::mutex> lk(queueMutex);
    if (!queueNotFull.wait_for(lk, std::chrono::seconds(1), [this]() { return sendChannel.size() < kSendQueueCapacity; })) {
        return Error::New("timeout when add data to send queue of tcp client");
    }
    sendChannel.push_back(std::move(data));
    queueNotEmpty.notify_one();
    return Error();
}

bool TCPClient::State::ShutdownConn(std::string *err)
{
    std::lock_guard<std::mutex> g(connMutex);
    if (conn < 0) {
        *err = used ? kClosedText : "not connected";
        return false;
    }
    if (closed) {
        *err = kClosedText;
        return false;
    }
    closed = true;
    if (shutdown(conn, SHUT_RDWR) != 0 && errno != ENOTCONN) {
        *err = "shutdown: " + ErrnoText(errno);
        return false;
    }
    return true;
}

void TCPClient::Close()
{
    std::string err;
    if (!s->ShutdownConn(&err)) {
        log::Warnf("%s %s failed, %s, %s", kTagClose, s->name.c_str(), s->address.c_str(), err.c_str());
    }
}

void TCPClient::State::RunConnection(int fd)
{
    {
        std::lock_guard<std::mutex> g(queueMutex);
        senderStop = false;
    }
    {
        std::lock_guard<std::mutex> g(heartbeatMutex);
        heartbeatStop = false;
    }
    std::thread sender([this, fd]() { SendLoop(fd); });
    std::thread heartbeat([this]() { HeartbeatLoop(); });

    ReceiveLoop(fd);

    {
        std::lock_guard<std::mutex> g(queueMutex);
        senderStop = true;
        queueNotEmpty.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(heartbeatMutex);
        heartbeatStop = true;
        heartbeatCond.notify_all();
    }
    // Closing: shut the socket down first so that a write still blocked in
    // the sending task returns, then release it once both tasks are gone.
    std::string err;
    if (!ShutdownConn(&err)) {
        log::Warnf("%s %s failed, %s, %s", kTagConnect, name.c_str(), address.c_str(), err.c_str());
    }
    sender.join();
    heartbeat.join();
    {
        std::lock_guard<std::mutex> g(connMutex);
        close(conn);
        conn = -1;
    }
    if (callbackOnDisconnected) callbackOnDisconnected();
}

void TCPClient::State::ReceiveLoop(int fd)
{
    log::Infof("%s %s from %s", kTagReceiving, name.c_str(), address.c_str());
    std::vector<uint8_t> buf(kReadBufferSize);
    for (;;) {
        std::string err;
        const bool limited = readTimeout.count() > 0;
        const Clock::time_point deadline = Clock::now() + readTimeout;
        ssize_t n = -1;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, limited ? RemainingMs(deadline) : -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                err = "read tcp " + address + ": poll: " + ErrnoText(errno);
                break;
            }
            if (r == 0) {
                err = "read tcp " + address + ": i/o timeout";
                break;
            }
            n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 0) {
                err = "read tcp " + address + ": " + ErrnoText(errno);
            } else if (n == 0) {
                std::lock_guard<std::mutex> g(connMutex);
                err = closed ? std::string("read tcp ") + address + ": " + kClosedText : "EOF";
            }
            break;
        }
        if (err.empty()) {
            Error cbErr = callbackOnReceiveData(buf.data(), static_cast<size_t>(n));
            if (cbErr.failed()) err = cbErr.text().empty() ? "receive callback failed" : cbErr.text();
        }
        if (!err.empty()) {
            log::Warnf("%s %s failed, %s, %s", kTagReceiving, name.c_str(), address.c_str(), err.c_str());
            break;
        }
    }
    log::Warnf("%s %s failed, %s exit", kTagReceiving, name.c_str(), address.c_str());
}

std::string TCPClient::State::WriteAll(int fd, const std::vector<uint8_t> &block)
{
    const Clock::time_point deadline = Clock::now() + writeTimeout;
    size_t done = 0;
    while (done < block.size()) {
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, RemainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return "write tcp " + address + ": poll: " + ErrnoText(errno);
        if (r == 0) return "write tcp " + address + ": i/o timeout";
        ssize_t n = send(fd, block.data() + done, block.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return "write tcp " + address + ": " + ErrnoText(errno);
        done += static_cast<size_t>(n);
    }
    return "";
}

void TCPClient::State::SendLoop(int fd)
{
    log::Infof("%s %s to %s", kTagSending, name.c_str(), address.c_str());
    for (;;) {
        std::vector<uint8_t> block;
        {
            std::unique_lock<std::mutex> lk(queueMutex);
            queueNotEmpty.wait(lk, [this]() { return senderStop || !sendChannel.empty(); });
            if (senderStop) break;
            block = std::move(sendChannel.front());
            sendChannel.pop_front();
            queueNotFull.notify_one();
        }
        if (block.empty()) continue;
        std::string err = WriteAll(fd, block);
        if (!err.empty()) {
            log::Warnf("%s %s failed, %s, %s", kTagSending, name.c_str(), address.c_str(), err.c_str());
            // A connection that cannot send is of no use: end it, so that the
            // owner learns of it through the disconnect callback.
            std::string ignored;
            ShutdownConn(&ignored);
            break;
        }
    }
    log::Warnf("%s %s failed, %s exit", kTagSending, name.c_str(), address.c_str());
}

Error TCPClient::State::sendHeartbeat()
{
    std::vector<uint8_t> message;
    Error err = callbackOnCreateHeartbeart(&message);
    if (err.failed()) return err;
    if (message.empty()) return Error();
    return Send(std::move(message));
}

void TCPClient::State::HeartbeatLoop()
{
    log::Infof("%s %s to %s", kTagHeartbeat, name.c_str(), address.c_str());
    // Without a positive interval no heartbeat is sent; the task only waits for its stop.
    const bool ticking = heartbeatInterval.count() > 0;
    Clock::time_point next = Clock::now() + heartbeatInterval;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(heartbeatMutex);
            if (!ticking) {
                heartbeatCond.wait(lk, [this]() { return heartbeatStop; });
                break;
            }
            if (heartbeatCond.wait_until(lk, next, [this]() { return heartbeatStop; })) break;
        }
        next += heartbeatInterval;
        // A slow tick does not pile up: the next one is at least an interval away.
        if (next < Clock::now()) next = Clock::now() + heartbeatInterval;
        Error err = sendHeartbeat();
        if (err.failed()) {
            log::Warnf("%s %s failed, %s, %s", kTagHeartbeat, name.c_str(), address.c_str(), err.c_str());
        }
    }
    log::Warnf("%s %s failed, %s exit", kTagHeartbeat, name.c_str(), address.c_str());
}

}  // namespace svc::utils
