// The sockets under one SIP stack: one UDP socket, or one TCP listener with
// its connections (accepted and opened by us), driven by one thread that
// also runs the stack's timers.
//
// TCP: messages are framed by Content-Length (StreamFramer); answers go
// back on the connection the request came in on; requests reuse any open
// connection to the peer's address and port, else a new one is opened
// without blocking.  The number of connections (in all and per source
// address), the bytes waiting to be written per connection and the size of
// one message are capped; at a cap the oldest connection that has not yet
// brought a message is closed to make room, and only when there is none is
// the new one refused.  A connection a peer opened must bring a whole
// message within Options::request_deadline_ms of opening, and each message
// begun must be whole within that time of the one before it: empty or
// trickling connections cannot hold the table.  Connections that have
// carried messages and hold no partial one are closed when idle
// (Options::idle_close_ms).  UDP: a datagram over the size cap is dropped.
//
// Threads: the transport thread owns the sockets' reading side and calls
// Stack::Receive, Stack::RunTimers and Stack::DrainEvents.  A UDP socket
// may be read by more threads beside it (Options::udp_readers): each reads,
// parses and hands out what it read (Receive and DrainEvents) in passes of
// its own; the timers stay on the transport thread.  Send may be
// called from any thread (the stack calls it with or without its own lock
// held; the transport never calls into the stack while holding its own
// mutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "stack/sip_stack.h"
#include "stack/stream_framer.h"

namespace sip::stack {

class SocketTransport : public Wire {
public:
    struct Options {
        size_t max_message_bytes = 65535;
        size_t max_tcp_connections = 10000;
        // Connections that peers at one address opened to us.
        size_t max_tcp_connections_per_source = 256;
        size_t max_pending_write = 4u << 20;
        int64_t idle_close_ms = 600000;
        int64_t request_deadline_ms = 30000;
        Clock *clock = nullptr;  // null: the steady clock
        // UDP overload: once more than `shed_after_late` datagrams in a row have
        // waited in the socket longer than `shed_after_ms` (the receiving
        // side is behind), requests other than those that keep devices
        // online or end calls are dropped unread (SheddableUnderOverload)
        // until a datagram comes on time again.  A flood then cannot delay
        // registrations behind it in the socket; its senders retransmit.
        // A negative `shed_after_ms` never sheds.
        int64_t shed_after_ms = 30;
        int shed_after_late = 64;
        // Told (on the reading thread) when shedding begins (at most once
        // in 10 s), with the number dropped so far, and after every 10,000.
        std::function<void(uint64_t shed_so_far)> on_shedding;
        // UDP: the threads that read the socket, the transport thread
        // included (below 1: one).  Receiving and parsing then spread over
        // that many cores; the stack's own work stays under its one lock.
        int udp_readers = 1;
    };

    SocketTransport(Transport transport, Options options);
    ~SocketTransport() override;

    // Binds (and for TCP listens) on the IPv4 address and port (0: any free
    // port).  0 on success, else a negative code (-errno).
    int Bind(const std::string &ip, int port);
    int bound_port() const { return m_port; }
    // Starts the transport thread for this stack; Stop (or the destructor)
    // ends it.
    void Start(Stack *stack);
    void Stop();

    bool Send(const Endpoint &to, uint64_t conn, const std::string &bytes) override;
    // UDP: the datagrams with sendmmsg, 64 at a time.
    void SendMany(const Datagram *msgs, size_t n) override;
    size_t ConnectionCount();
    uint64_t shed_datagrams() const { return m_shed.load(); }

private:
    struct Conn {
        int fd = -1;
        uint64_t id = 0;
        Endpoint peer;
        std::string key;
        bool connecting = false;
        std::string out;
        std::unique_ptr<StreamFramer> framer;
        int64_t last_active = 0;
        bool inbound = false;    // opened by the peer
        bool carried = false;    // a whole message came on it
        int64_t awaiting_since = 0;  // opened, or its last whole message came
        // Inbound and yet to carry a message: its places in m_empty and in
        // its source's list there.
        bool listed = false;
        std::list<uint64_t>::iterator empty_it, source_empty_it;
    };

    // What one thread reading the UDP socket keeps of its own.
    struct UdpReader {
        std::unique_ptr<char[]> buf;  // kUdpSlots slots of slot_bytes each
        size_t slot_bytes = 0;
        int late_run = 0;
        bool shedding = false;
    };

    void loop();
    // A thread beside the transport thread that only reads the UDP socket.
    void reader_loop(UdpReader &r, int epoll_fd);
    // Reads up to `budget` datagrams (recvmmsg, kUdpSlots at a time) and
    // hands each batch to the stack at once (ReceiveMany).
    void read_udp(UdpReader &r, int budget);
    int read_budget() const;
    void accept_all();
    void read_conn(uint64_t id);
    void flush_conn(uint64_t id);
    void close_conn_locked(uint64_t id);
    bool write_locked(Conn &c);
    void sweep_idle();
    void unlist_locked(Conn &c);
    // Makes room for a new connection from `host` by closing the oldest
    // connection (of that host when `same_source`) that has not yet
    // brought a message; false when there is none.
    bool evict_empty_locked(const std::string &host, bool same_source);

    Transport m_transport;
    Options m_opt;
    int m_fd = -1;     // UDP socket or TCP listener
    int m_epoll = -1;
    int m_wake = -1;
    int m_port = 0;
    Stack *m_stack = nullptr;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    // The other readers of the UDP socket: their threads and epoll sets, and
    // an eventfd that tells them to end (written once, never read).
    std::vector<std::thread> m_readerThreads;
    std::vector<int> m_readerEpolls;
    std::vector<std::unique_ptr<UdpReader>> m_readers;
    int m_stopFd = -1;

    std::mutex m_mtx;
    uint64_t m_nextConn = 16;
    std::unordered_map<uint64_t, Conn> m_conns;
    std::unordered_map<std::string, uint64_t> m_byPeer;
    std::unordered_map<std::string, size_t> m_inboundBySource;  // by peer address
    // Inbound connections that have not yet brought a message, oldest
    // first: at a cap, one of these makes room for a new connection, so
    // empty connections cannot keep devices out.
    std::list<uint64_t> m_empty;
    std::unordered_map<std::string, std::list<uint64_t>> m_emptyBySource;
    Clock &m_clock;
    int64_t m_lastSweep = 0;
    static constexpr size_t kUdpSlots = 32;
    UdpReader m_mainReader;  // the transport thread's
    std::atomic<int64_t> m_lastShedNote{0};
    std::atomic<uint64_t> m_shed{0};
};

// What may be dropped unread while the receiving side is behind: any
// request but REGISTER, a keepalive MESSAGE, ACK, BYE and CANCEL, and
// anything that is not a SIP message at all.  Answers to our own requests
// are always kept.
bool SheddableUnderOverload(const char *data, size_t len);

// The cores this process may run on (its CPU affinity; 1 when unknown).
int UsableCores();

// The dotted-decimal text of an IPv4 address held in network byte order, as
// inet_ntop writes it.  Every datagram's source is written so: inet_ntop
// goes through sprintf, which cost more than reading a small request.
std::string IPv4Text(uint32_t network_order);

}  // namespace sip::stack
