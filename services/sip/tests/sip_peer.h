// A device's end of SIP in the service tests: a UDP socket or a TCP
// connection on loopback that sends texts and waits (poll) for what comes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "stack/stream_framer.h"

namespace sip::testutil {

class UdpPeer {
public:
    // Bound to a loopback address of its own choosing (127.0.0.2 is another
    // source address to the service).
    explicit UdpPeer(const char *host = "127.0.0.1")
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, host, &sa.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~UdpPeer() { close(fd); }
    void SendTo(int to_port, const std::string &text)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)to_port);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    // The next datagram, or "" when none came within the limit.
    std::string Recv(int timeout_ms = 10000)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return "";
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    int fd = -1;
    int port = 0;
};

class TcpPeer {
public:
    explicit TcpPeer(int to_port, const char *from = "127.0.0.1") : framer(65535)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, from, &sa.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)to_port);
        ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~TcpPeer() { close(fd); }
    void Send(const std::string &text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    std::string Recv(int timeout_ms = 10000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (pending.empty()) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0) return "";
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left) != 1) return "";
            char buf[16384];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return "";
            framer.Feed(buf, (size_t)n, pending);
        }
        std::string out = pending.front();
        pending.erase(pending.begin());
        return out;
    }
    // True when the service closed the connection within the limit.
    bool ClosedByPeer(int timeout_ms = 10000)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        char buf[256];
        return recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0;
    }
    // Still open with nothing to read, now.
    bool OpenNow()
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    int fd = -1;
    int port = 0;
    bool ok = false;
    stack::StreamFramer framer;
    std::vector<std::string> pending;
};

}  // namespace sip::testutil
