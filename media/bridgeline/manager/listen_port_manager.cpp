/*
 * Lends even port numbers from two independent halves, UDP and TCP, each with its own lock. Init
 * fills the free sets, Borrow takes from them and Return parks ports in the returned set, which
 * Borrow swaps in once free is empty.
 */
#include "manager/listen_port_manager.h"

#include <chrono>
#include <iterator>

namespace Brakmont {

ListenPortManager &ListenPortManager::Instance()
{
    static ListenPortManager pool;
    return pool;
}

int ListenPortManager::Init(uint16_t first, uint16_t end)
{
    std::lock_guard<std::mutex> u(m_udp.lock);
    std::lock_guard<std::mutex> t(m_tcp.lock);
    // The int counter cannot wrap as a uint16_t would, and the bound keeps the neighbour p + 1
    // within 65535. A range from 10001 to 10006 yields 10002 and 10004.
    for (int p = first; p < (int)end && p < 65535; p++) {
        if (p % 2 != 0 || p == 0) continue;
        m_udp.free[p] = p + 1;
        m_tcp.free[p] = p + 1;
    }
    return m_udp.free.empty() ? -1 : 0;
}

uint16_t ListenPortManager::Borrow(Half &h, bool spread)
{
    std::lock_guard<std::mutex> lock(h.lock);
    if (h.free.empty()) h.free.swap(h.returned);
    if (h.free.empty()) return 0;
    auto it = h.free.begin();
    if (spread) {
        auto ms = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        // The clock picks the entry: 1003 ms with 4 free ports advances by 3.
        std::advance(it, (long)(ms % h.free.size()));
    }
    uint16_t port = (uint16_t)it->first;
    h.free.erase(it);
    return port;
}

void ListenPortManager::Return(Half &h, uint16_t port)
{
    if (port == 0) return;
    std::lock_guard<std::mutex> lock(h.lock);
    h.returned[port] = port + 1;
}

uint16_t ListenPortManager::BorrowUdpPort() { return Borrow(m_udp, false); }
void ListenPortManager::ReturnUdpPort(uint16_t port) { Return(m_udp, port); }
uint16_t ListenPortManager::BorrowTcpPort() { return Borrow(m_tcp, true); }
void ListenPortManager::ReturnTcpPort(uint16_t port) { Return(m_tcp, port); }

size_t ListenPortManager::UdpAvailable()
{
    std::lock_guard<std::mutex> lock(m_udp.lock);
    return m_udp.free.size() + m_udp.returned.size();
}

}  // namespace Brakmont
