// The pool of local ports that bridgeline's talk sources open their UDP
// sockets on.  Every port lent is even (its odd neighbour goes with it for
// RTCP); a returned port is lent again only after the free set has run empty,
// so that a port is not reused while a late packet may still arrive for it.
//
// 0 is never a port: a borrow that answers 0 found the pool exhausted, and
// the caller must fail its request rather than use it.
//
// Threads: the UDP and the TCP half have one lock each; any thread may
// borrow and return.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace Brakmont {

class ListenPortManager {
public:
    ListenPortManager() = default;
    static ListenPortManager &Instance();

    // Fills both halves with the even ports p, first <= p < end, p < 65535
    // (0 is skipped): 0 when at least one port was added, else -1.
    int Init(uint16_t first, uint16_t end);
    // A port, or 0 when none is left.
    uint16_t BorrowUdpPort();
    void ReturnUdpPort(uint16_t port);
    uint16_t BorrowTcpPort();
    void ReturnTcpPort(uint16_t port);
    // Ports that can be lent now or after the next refill.
    size_t UdpAvailable();

private:
    struct Half {
        std::mutex lock;
        std::unordered_map<int, int> free;
        std::unordered_map<int, int> returned;
    };
    static uint16_t Borrow(Half &h, bool spread);
    static void Return(Half &h, uint16_t port);

    Half m_udp;
    Half m_tcp;
};

}  // namespace Brakmont
