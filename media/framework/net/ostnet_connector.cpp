#include "net/ostnet_connector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/tolm_log.h"
#include "net/socket_utils.h"
#include "securec.h"

// ---- COstnetConnector ----

COstnetConnector::COstnetConnector(int log_handle) : m_log_handle(log_handle) {}

COstnetConnector::~COstnetConnector()
{
    if (m_fd >= 0) {
        // Still connecting when its owner goes away: release the socket.
        if (m_engine) m_engine->epoll_del_conn(this);
        ::close(m_fd);
        m_fd = -1;
    }
    TOLM_LOG_INFO(m_log_handle, "connector destroy");
}

int COstnetConnector::connect(EpollEngine *engine, const std::string &host, uint16_t port,
                              COstnetConnectHandler *handler)
{
    return connect(engine, host, port, handler, std::string());
}

int COstnetConnector::connect(EpollEngine *engine, const std::string &host, uint16_t port,
                              COstnetConnectHandler *handler, const std::string &local_addr)
{
    if (!engine || !handler || m_fd >= 0) return -1;
    // The peer is a dotted IPv4 address or an IPv6 address (no brackets).
    struct sockaddr_storage peer;
    memset_s(&peer, sizeof(peer), 0, sizeof(peer));
    socklen_t peer_len = 0;
    {
        struct sockaddr_in *a4 = (struct sockaddr_in *)&peer;
        struct sockaddr_in6 *a6 = (struct sockaddr_in6 *)&peer;
        if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
            a4->sin_family = AF_INET;
            a4->sin_port = htons(port);
            peer_len = sizeof(*a4);
        } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(port);
            peer_len = sizeof(*a6);
        } else {
            TOLM_LOG_ERROR(m_log_handle, "connect failed. errno=%d", EINVAL);
            return -1;
        }
    }
    int fd = ::socket(peer.ss_family, SOCK_STREAM, 0);
    if (fd < 0) {
        int err = errno;
        TOLM_LOG_ERROR(m_log_handle, "connector connect failed, create, errno=%d, %s", err, strerror(err));
        return -1;
    }
    TOLM_LOG_INFO(m_log_handle, "listen, create socket=%d", fd);
    if (!local_addr.empty()) {
        struct sockaddr_storage la;
        memset_s(&la, sizeof(la), 0, sizeof(la));
        socklen_t la_len = 0;
        la.ss_family = peer.ss_family;
        if (peer.ss_family == AF_INET &&
            inet_pton(AF_INET, local_addr.c_str(), &((struct sockaddr_in *)&la)->sin_addr) == 1) {
            la_len = sizeof(struct sockaddr_in);
        } else if (peer.ss_family == AF_INET6 &&
                   inet_pton(AF_INET6, local_addr.c_str(), &((struct sockaddr_in6 *)&la)->sin6_addr) == 1) {
            la_len = sizeof(struct sockaddr_in6);
        }
        if (la_len == 0 || ::bind(fd, (struct sockaddr *)&la, la_len) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "bind local socket error. errno=%d", errno);
            ::close(fd);
            return -1;
        }
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        TOLM_LOG_ERROR(m_log_handle, "fcntl get socket failed. errno=%d\n", errno);
        ::close(fd);
        return -1;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        TOLM_LOG_ERROR(m_log_handle, "fcntl set socket failed. errno=%d\n", errno);
        ::close(fd);
        return -1;
    }
    int result;
    int rc;
    do {
        rc = ::connect(fd, (struct sockaddr *)&peer, peer_len);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        TOLM_LOG_INFO(m_log_handle, "connect success quick");
        result = 0;
    } else if (errno == EINPROGRESS) {
        TOLM_LOG_INFO(m_log_handle, "wait connect result");
        result = 1;
    } else {
        TOLM_LOG_ERROR(m_log_handle, "connect failed. errno=%d", errno);
        ::close(fd);
        return -1;
    }
    m_fd = fd;
    m_engine = engine;
    m_handler = handler;
    if (engine->epoll_add_conn(this) != 0) {
        m_fd = -1;
        m_engine = nullptr;
        m_handler = nullptr;
        ::close(fd);
        return -1;
    }
    return result;
}

void COstnetConnector::check_connect()
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (m_engine) m_engine->epoll_del_conn(this);
    COstnetConnectHandler *handler = m_handler;
    int fd = m_fd;
    m_fd = -1;
    if (err != 0) {
        TOLM_LOG_ERROR(m_log_handle, "check connect failed, err:%d", err);
        ::close(fd);
        if (handler) handler->connect_cb(OSTNET_CONNECT_FAILED, -1);
        return;
    }
    TOLM_LOG_INFO(m_log_handle, "check connect success");
    if (handler) handler->connect_cb(OSTNET_CONNECT_OK, fd);
    else ::close(fd);
}

void COstnetConnector::fail_connect()
{
    if (m_engine) m_engine->epoll_del_conn(this);
    ::close(m_fd);
    m_fd = -1;
    if (m_handler) m_handler->connect_cb(OSTNET_CONNECT_FAILED, -1);
}

void COstnetConnector::on_event_poll(uint32_t events, IEpollHandler *handler)
{
    (void)handler;
    // The callback may delete the object that owns this connector only by
    // handing it over (the device-side connection takes the help object);
    // nothing here is touched after the callback returns.
    if ((events & (TOLM_EPOLL_READ | TOLM_EPOLL_WRITE)) && m_fd >= 0) {
        check_connect();
        return;
    }
    if ((events & TOLM_EPOLL_ERROR) && m_fd >= 0) fail_connect();
}

// ---- URL helpers ----

int tolm_split_url(const std::string &url, uint16_t default_port, TolmUrlParts *out)
{
    if (!out) return -1;
    *out = TolmUrlParts();
    std::string rest = url;
    size_t p = rest.find("://");
    if (p != std::string::npos) {
        out->scheme = rest.substr(0, p);
        rest = rest.substr(p + 3);
    }
    p = rest.find('/');
    std::string hostport = rest.substr(0, p);
    out->app = p == std::string::npos ? std::string() : rest.substr(p + 1);
    // The app is the first path element.
    size_t q = out->app.find('/');
    if (q != std::string::npos) out->app = out->app.substr(0, q);
    out->port = default_port;
    p = hostport.find(':');
    if (p != std::string::npos) {
        std::string ps = hostport.substr(p + 1);
        hostport = hostport.substr(0, p);
        if (ps.empty() || ps.size() > 5) return -1;
        unsigned long v = 0;
        for (char c : ps) {
            if (c < '0' || c > '9') return -1;
            v = v * 10 + (unsigned long)(c - '0');
        }
        if (v == 0 || v > 65535) return -1;
        out->port = (uint16_t)v;
    }
    out->host = hostport;
    if (out->host.empty()) return -1;
    return 0;
}

std::string tolm_dns_resolve(const std::string &host)
{
    if (host.empty()) return std::string();
    struct in_addr a;
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return host;
    struct in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return host;
    struct addrinfo hints;
    memset_s(&hints, sizeof(hints), 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::string();
    // An IPv4 address when the name has one (as before), else its first
    // IPv6 address.
    std::string v4, v6;
    for (struct addrinfo *ai = res; ai && v4.empty(); ai = ai->ai_next) {
        if (!ai->ai_addr) continue;
        char buf[INET6_ADDRSTRLEN];
        if (ai->ai_family == AF_INET &&
            inet_ntop(AF_INET, &((const struct sockaddr_in *)ai->ai_addr)->sin_addr, buf, sizeof(buf))) {
            v4 = buf;
        } else if (ai->ai_family == AF_INET6 && v6.empty() &&
                   inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)ai->ai_addr)->sin6_addr, buf, sizeof(buf))) {
            v6 = buf;
        }
    }
    freeaddrinfo(res);
    return v4.empty() ? v6 : v4;
}
