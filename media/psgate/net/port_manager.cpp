/*
 * Hands out even media ports from a free set and parks returned ones in a second set, which is
 * swapped in once the first runs dry. The process-wide pool reads its range from one atomic word
 * when it is first asked for, so configuring must come before that. The helper's borrowing repeats
 * until the pool yields a port the keeper does not hold; a skipped port stays out of the pool
 * until somebody returns it.
 */
#include "port_manager.h"

#include <atomic>

#include "base/tolm_log.h"
#include "gb_udp_conn_close_mgr.h"
#include "net/socket_utils.h"

namespace {
// Both bounds share one word, start in the high half, so a reader cannot see the start of one
// range with the end of another.
std::atomic<uint32_t> g_range{(uint32_t(PSGATE_DEFAULT_LISTEN_START) << 16) | PSGATE_DEFAULT_LISTEN_END};
}  // namespace

PortManager::PortManager(uint16_t listen_start, uint16_t listen_end)
{
    uint32_t first = listen_start;
    if (first % 2 != 0)
        ++first;
    // The 32-bit counter matters: with an end of 65535, a 16-bit one would step from 65534 to 0
    // and never finish. A range of 30001 to 30010 gives 30002, 30004, 30006 and 30008.
    for (uint32_t p = first; p < listen_end; p += 2) {
        if (p == 65535)
            continue;
        m_free.emplace(static_cast<uint16_t>(p), static_cast<uint16_t>(p + 1));
    }
}

void PortManager::configure(uint16_t listen_start, uint16_t listen_end)
{
    g_range.store((uint32_t(listen_start) << 16) | listen_end);
}

PortManager *PortManager::get_instance()
{
    // Never destroyed: the keeper's thread may return ports until exit.
    static PortManager *pool = [] {
        uint32_t range = g_range.load();
        return new PortManager(static_cast<uint16_t>(range >> 16), static_cast<uint16_t>(range & 0xffff));
    }();
    return pool;
}

uint16_t PortManager::borrow_tcp_port()
{
    TolmAutoLock lock(m_mutex);
    if (m_free.empty())
        m_free.swap(m_returned);
    if (m_free.empty())
        return 0;
    // Spread the pick over the set by the clock.
    size_t k = static_cast<size_t>(get_system_ms()) % m_free.size();
    // The map has no random access, so the pick is reached by walking, with the lock held.
    auto it = m_free.begin();
    for (size_t i = 0; i < k; ++i)
        ++it;
    uint16_t port = it->first;
    m_free.erase(it);
    TOLM_LOG_INFO(0, "borrow_tcp_port port:%u", (unsigned)port);
    return port;
}

void PortManager::return_tcp_port(uint16_t port)
{
    TolmAutoLock lock(m_mutex);
    m_returned.emplace(port, static_cast<uint16_t>(port + 1));
    TOLM_LOG_INFO(0, "return_tcp_port port:%u", (unsigned)port);
}

int PortManager::get_port_num()
{
    TolmAutoLock lock(m_mutex);
    return static_cast<int>(m_free.size() + m_returned.size());
}

uint16_t TolmConnectionHelper::borrow_tcp_port()
{
    return borrow_tcp_port(PortManager::get_instance(), GBUdpConnCloseMgr::get_instance());
}

uint16_t TolmConnectionHelper::borrow_tcp_port(PortManager *pool, GBUdpConnCloseMgr *keeper)
{
    uint16_t port = 0;
    for (;;) {
        port = pool->borrow_tcp_port();
        if (port == 0)
            break;
        // The pool's lock is released here; asking the keeper is safe.
        if (keeper == nullptr || !keeper->IsPortUsed(port))
            break;
    }
    TOLM_LOG_INFO(0, "TolmConnectionHelper::borrow_tcp_port port:%u,", (unsigned)port);
    return port;
}

void TolmConnectionHelper::return_tcp_port(uint16_t port)
{
    return_tcp_port(PortManager::get_instance(), port);
}

void TolmConnectionHelper::return_tcp_port(PortManager *pool, uint16_t port)
{
    // Zero is the borrower's answer for an empty pool, and the partner of 65535 would wrap to 0.
    if (port == 0 || port == 65535) {
        TOLM_LOG_ERROR(0, "TolmConnectionHelper::return_tcp_port port:%u,", (unsigned)port);
        return;
    }
    TOLM_LOG_INFO(0, "TolmConnectionHelper::return_tcp_port port:%u,", (unsigned)port);
    pool->return_tcp_port(port);
}

int TolmConnectionHelper::get_port_num()
{
    return PortManager::get_instance()->get_port_num();
}
