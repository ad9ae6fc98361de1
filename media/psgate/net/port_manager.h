// The pool of media ports of psgate and the class operations through which
// the rest of psgate borrows and returns them.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/tolm_thread.h"

class GBUdpConnCloseMgr;

// Default RTP port range of module "sip".
constexpr uint16_t PSGATE_DEFAULT_LISTEN_START = 30000;
constexpr uint16_t PSGATE_DEFAULT_LISTEN_END = 40000;

// The pool of even media ports (each with its odd RTCP partner).  Ports are
// handed out from the free set; returned ports rest in the returned set until
// the free set runs dry, so a port just given back is not reused at once.
//
// Threads: shared by every worker thread and the held-port keeper's thread;
// each operation holds m_mutex and takes no other lock.
class PortManager {
public:
    // A pool over every even port p with listen_start <= p < listen_end,
    // p != 65535.
    PortManager(uint16_t listen_start, uint16_t listen_end);
    PortManager(const PortManager &) = delete;
    PortManager &operator=(const PortManager &) = delete;

    // The process-wide pool, created on first use from the range given to
    // configure() (the defaults when it was not called); never destroyed.
    static PortManager *get_instance();
    // Sets the range the process-wide pool is filled from; has no effect
    // once the pool exists.
    static void configure(uint16_t listen_start, uint16_t listen_end);

    // A free port, or 0 when both sets are empty.
    uint16_t borrow_tcp_port();
    // Puts the port into the returned set (a second return changes nothing).
    void return_tcp_port(uint16_t port);
    // Free plus returned ports.
    int get_port_num();

private:
    TolmMutex m_mutex;
    // Even port -> its RTCP partner (port + 1).
    std::unordered_map<uint16_t, uint16_t> m_free;
    std::unordered_map<uint16_t, uint16_t> m_returned;
};

// Class operations of the media-socket helper that the sessions, the device
// connections and the held-port keeper use for ports.
//
// Threads: any thread; the pool and the keeper lock themselves.  Borrowing
// asks the keeper only after the pool's lock was released, so the keeper's
// lock is never taken inside the pool's.
class TolmConnectionHelper {
public:
    // A port from the process-wide pool that the process-wide keeper does not
    // hold, or 0 when the pool is empty.  Ports the keeper holds leave the
    // pool; the keeper returns them when it closes their sockets.
    static uint16_t borrow_tcp_port();
    static uint16_t borrow_tcp_port(PortManager *pool, GBUdpConnCloseMgr *keeper);
    // Ports 1 to 65534 go back to the pool; 0 and 65535 are refused.
    static void return_tcp_port(uint16_t port);
    static void return_tcp_port(PortManager *pool, uint16_t port);
    static int get_port_num();
};
