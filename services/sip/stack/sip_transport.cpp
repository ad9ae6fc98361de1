/*
 * Moves SIP messages between sockets and the stack over UDP or TCP. Bind comes first, then Start,
 * whose epoll loop reads, hands messages to the stack and runs its timers; with UDP, further
 * reader threads can share the socket. TCP connections live in a map by id, with side indexes by
 * peer address, by source host and, while still empty, by age; these change together under m_mtx.
 * Send takes the same mutex and finds a connection by id, then by peer address, or opens one. Stop
 * wakes and joins the threads before their descriptors are closed.
 */
#include "stack/sip_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace sip::stack {

namespace {
// Tags for the epoll data field, where connections store their own id. A connection id must
// therefore never be 1 or 2, or its events would be taken for the socket's or a wake-up.
constexpr uint64_t kSocketId = 1;
constexpr uint64_t kWakeId = 2;

std::string peer_key(const Endpoint &e) { return e.host + ":" + std::to_string(e.port); }

// Takes a numeric IPv4 address only, since inet_pton looks up no names. The port is cut to 16 bits
// before it is checked, so `sa` may be used only when the result is true.
bool to_addr(const Endpoint &e, sockaddr_in &sa)
{
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)e.port);
    return e.port > 0 && e.port < 65536 && inet_pton(AF_INET, e.host.c_str(), &sa.sin_addr) == 1;
}

Endpoint from_addr(const sockaddr_in &sa) { return Endpoint{IPv4Text(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }
}  // namespace

// Counts the CPUs the calling thread may run on, not those of the machine: pinned to 2 of 16, it
// gives 2. A failed query gives 1, so the result is at least 1.
int UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

std::string IPv4Text(uint32_t network_order)
{
    const uint32_t a = ntohl(network_order);
    char buf[INET_ADDRSTRLEN];
    char *p = buf;
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned v = (a >> shift) & 0xffu;
        if (v >= 100) *p++ = char('0' + v / 100);
        // The test is on the whole value, not on the tens digit, so 105 keeps its inner zero while
        // 7 stays a single digit.
        if (v >= 10) *p++ = char('0' + v / 10 % 10);
        *p++ = char('0' + v % 10);
        if (shift) *p++ = '.';
    }
    return std::string(buf, (size_t)(p - buf));
}

// A clock given in the options drives the idle, deadline and notice times; how late a datagram is
// gets measured on the real-time clock instead.
SocketTransport::SocketTransport(Transport transport, Options options)
    : m_transport(transport), m_opt(options), m_clock(options.clock ? *options.clock : SteadyClock::Instance())
{
}

SocketTransport::~SocketTransport()
{
    // The threads must be gone before the descriptors and connections they use are closed.
    Stop();
    std::lock_guard<std::mutex> g(m_mtx);
    for (auto &kv : m_conns)
        if (kv.second.fd >= 0) close(kv.second.fd);
    m_conns.clear();
    if (m_fd >= 0) close(m_fd);
    if (m_epoll >= 0) close(m_epoll);
    if (m_wake >= 0) close(m_wake);
}

int SocketTransport::Bind(const std::string &ip, int port)
{
    sockaddr_in sa;
    // Port 0 lets the kernel choose, but to_addr refuses it, so 1 stands in for the check and the
    // real value is put back on the next line. getsockname later reads the port that was given.
    if (!to_addr(Endpoint{ip, port == 0 ? 1 : port}, sa)) return -EINVAL;
    sa.sin_port = htons((uint16_t)port);
    bool tcp = m_transport == Transport::Tcp;
    m_fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return -errno;
    int one = 1;
    if (tcp) setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!tcp) {
        int sz = 4 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
        // Each datagram's arrival time, to see when reading falls behind.
        if (m_opt.shed_after_ms >= 0) setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    }
    if (bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || (tcp && listen(m_fd, 1024) != 0)) {
        // Saved first because close may change errno.
        int e = errno;
        close(m_fd);
        m_fd = -1;
        return -e;
    }
    socklen_t len = sizeof sa;
    getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    // Several readers of one datagram socket: a datagram wakes one of them,
    // not all.
    ev.events = EPOLLIN | (!tcp && m_opt.udp_readers > 1 ? (uint32_t)EPOLLEXCLUSIVE : 0u);
    ev.data.u64 = kSocketId;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_fd, &ev);
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
    return 0;
}

void SocketTransport::Start(Stack *stack)
{
    if (m_running || m_fd < 0) return;
    m_stack = stack;
    // Set, like the stack pointer, before the thread exists: loop tests the flag at once and would
    // return if it were still false.
    m_running = true;
    m_thread = std::thread([this] { loop(); });
    pthread_setname_np(m_thread.native_handle(), "sip-transport");
    if (m_transport != Transport::Udp || m_opt.udp_readers <= 1) return;
    m_stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Counts from 1 because the transport thread reads too: udp_readers = 4 starts three threads
    // here.
    for (int i = 1; i < m_opt.udp_readers; ++i) {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0 || m_stopFd < 0) {
            if (ep >= 0) close(ep);
            break;  // the readers started so far (the transport thread at least) go on
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.u64 = kSocketId;
        epoll_ctl(ep, EPOLL_CTL_ADD, m_fd, &ev);
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeId;
        // Added without EPOLLEXCLUSIVE, so a single write to m_stopFd wakes all the readers.
        epoll_ctl(ep, EPOLL_CTL_ADD, m_stopFd, &ev);
        m_readerEpolls.push_back(ep);
        // Held by pointer, so the reference a thread keeps stays valid when the vector grows.
        m_readers.push_back(std::make_unique<UdpReader>());
        UdpReader *r = m_readers.back().get();
        m_readerThreads.emplace_back([this, r, ep] { reader_loop(*r, ep); });
        pthread_setname_np(m_readerThreads.back().native_handle(), "sip-receive");
    }
}

void SocketTransport::Stop()
{
    // The exchange lets one caller through; a second Stop, or one without Start, returns at once.
    // Stop must not run on the transport or a reader thread, which would then join itself.
    if (!m_running.exchange(false)) return;
    uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) < 0) {
    }
    if (m_stopFd >= 0 && write(m_stopFd, &one, sizeof one) < 0) {
    }
    if (m_thread.joinable()) m_thread.join();
    for (auto &th : m_readerThreads)
        if (th.joinable()) th.join();
    m_readerThreads.clear();
    for (int ep : m_readerEpolls) close(ep);
    m_readerEpolls.clear();
    if (m_stopFd >= 0) close(m_stopFd);
    m_stopFd = -1;
}

void SocketTransport::reader_loop(UdpReader &r, int epoll_fd)
{
    epoll_event evs[2];
    while (m_running) {
        int n = epoll_wait(epoll_fd, evs, 2, -1);
        bool readable = false;
        for (int i = 0; i < n; ++i) {
            // The stop counter is left unread, so epoll goes on reporting it and the other readers
            // see it too.
            if (evs[i].data.u64 == kWakeId) return;  // Stop
            readable = true;
        }
        if (!readable || !m_running) continue;
        // What this pass's reading and handlers send leaves together at its
        // end, as on the transport thread.
        HeldSends hold;
        read_udp(r, read_budget());
        m_stack->DrainEvents();
    }
}

size_t SocketTransport::ConnectionCount()
{
    std::lock_guard<std::mutex> g(m_mtx);
    return m_conns.size();
}

void SocketTransport::loop()
{
    std::vector<epoll_event> evs(128);
    while (m_running) {
        int timeout = (int)m_stack->MsToNextTimer(50);
        // A wait interrupted by a signal gives n = -1: no events are handled, but the timers below
        // still run.
        int n = epoll_wait(m_epoll, evs.data(), (int)evs.size(), timeout);
        // What this pass's reading, handlers and timers send leaves together
        // at its end.
        HeldSends hold;
        for (int i = 0; i < n; ++i) {
            uint64_t id = evs[i].data.u64;
            if (id == kWakeId) {
                uint64_t v;
                while (read(m_wake, &v, sizeof v) > 0) {
                }
                continue;
            }
            if (id == kSocketId) {
                if (m_transport == Transport::Udp)
                    read_udp(m_mainReader, read_budget());
                else
                    accept_all();
                m_stack->DrainEvents();
                continue;
            }
            // Writing goes first because flush_conn completes a pending connect, and read_conn
            // ignores a connection still connecting. If flush_conn closes it, read_conn finds no
            // such id and returns.
            if (evs[i].events & EPOLLOUT) flush_conn(id);
            if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_conn(id);
            m_stack->DrainEvents();
        }
        m_stack->RunTimers();
        m_stack->DrainEvents();
        if (m_transport == Transport::Tcp) sweep_idle();
    }
}

// Replies, REGISTER, ACK, BYE, CANCEL and keepalive MESSAGEs are kept; other input, such as an
// INVITE, may be dropped. The trailing space in each prefix makes the whole method name match, and
// the length test is needed because the data has no terminator.
bool SheddableUnderOverload(const char *data, size_t len)
{
    auto starts = [&](const char *p) {
        size_t n = strlen(p);
        return len >= n && memcmp(data, p, n) == 0;
    };
    if (starts("SIP/2.0 ") || starts("REGISTER ") || starts("ACK ") || starts("BYE ") || starts("CANCEL "))
        return false;
    if (starts("MESSAGE ")) return !IsKeepaliveBody(std::string_view(data, len));
    return true;
}

int SocketTransport::read_budget() const
{
    // A setting below 8, even 0, still gives 8, so a pass always tries to read something.
    return m_stack->max_messages_per_pass() < 8 ? 8 : m_stack->max_messages_per_pass();
}

void SocketTransport::read_udp(UdpReader &rd, int budget)
{
    // With a cap of 1000 a slot has 1001 bytes: a 1500-byte datagram is cut to 1001, which is
    // above the cap, so it is recognised and dropped rather than parsed truncated.
    const size_t slot_bytes = m_opt.max_message_bytes + 1;  // one more: a datagram over the cap shows
    if (!rd.buf || rd.slot_bytes != slot_bytes) {
        // Left uninitialised: only the pages datagrams land in are touched.
        rd.buf.reset(new char[kUdpSlots * slot_bytes]);
        rd.slot_bytes = slot_bytes;
    }
    const bool shedding_on = m_opt.shed_after_ms >= 0;
    // Milliseconds to nanoseconds: 200 ms becomes 200,000,000.
    const int64_t late_ns = m_opt.shed_after_ms * 1000000;
    sockaddr_in sa[kUdpSlots];
    iovec iov[kUdpSlots];
    alignas(cmsghdr) char control[kUdpSlots][CMSG_SPACE(sizeof(timespec))];
    mmsghdr hdr[kUdpSlots];
    // What a batch brought, handed to the stack together (one turn at its
    // lock for the batch).
    Stack::Incoming in[kUdpSlots];
    while (budget > 0) {
        // As many datagrams as wait (up to the budget) in one system call.
        const int want = budget < (int)kUdpSlots ? budget : (int)kUdpSlots;
        for (int k = 0; k < want; ++k) {
            iov[k] = iovec{rd.buf.get() + (size_t)k * slot_bytes, slot_bytes};
            hdr[k] = mmsghdr{};
            hdr[k].msg_hdr.msg_name = &sa[k];
            hdr[k].msg_hdr.msg_namelen = sizeof sa[k];
            hdr[k].msg_hdr.msg_iov = &iov[k];
            hdr[k].msg_hdr.msg_iovlen = 1;
            hdr[k].msg_hdr.msg_control = control[k];
            hdr[k].msg_hdr.msg_controllen = sizeof control[k];
        }
        int got = recvmmsg(m_fd, hdr, (unsigned)want, MSG_DONTWAIT, nullptr);
        // An empty socket and a failed call both end the pass. The epoll registration is
        // level-triggered, so datagrams still waiting are reported again.
        if (got <= 0) return;
        budget -= got;
        size_t taken = 0;
        for (int k = 0; k < got; ++k) {
            const char *data = rd.buf.get() + (size_t)k * slot_bytes;
            const size_t r = hdr[k].msg_len;
            if (r > m_opt.max_message_bytes) continue;  // over the cap: dropped
            if (shedding_on) {
                // How long the datagram waited before we came to it (the
                // kernel's receive time against now, both on the real-time
                // clock).
                msghdr &mh = hdr[k].msg_hdr;
                // A datagram without a timestamp counts as on time.
                bool late = false;
                for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
                    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec at, now;
                        memcpy(&at, CMSG_DATA(cm), sizeof at);
                        clock_gettime(CLOCK_REALTIME, &now);
                        // From 10 s 999,000,000 ns to 11 s 1,000,000 ns this gives 1,000,000,000 -
                        // 998,000,000 = 2,000,000 ns; the negative nanosecond part corrects the
                        // whole second.
                        int64_t waited =
                            (int64_t)(now.tv_sec - at.tv_sec) * 1000000000 + (now.tv_nsec - at.tv_nsec);
                        late = waited > late_ns;
                    }
                }
                // Counts late datagrams in a row, and one on time resets it. With shed_after_late
                // = 3 the fourth late one is the first that can be dropped, so a brief delay costs
                // nothing.
                rd.late_run = late ? rd.late_run + 1 : 0;
                if (rd.late_run > m_opt.shed_after_late && SheddableUnderOverload(data, r)) {
                    uint64_t n = ++m_shed;
                    // Told when it begins (at most once in 10 s over all
                    // readers: the delay may hover at the limit) and after
                    // every 10,000 dropped.
                    int64_t now = m_clock.NowMs();
                    int64_t last = m_lastShedNote.load();
                    // Several readers may begin shedding together; the exchange succeeds for the
                    // one that still finds `last` in place, so the others stay quiet.
                    bool began = !rd.shedding && (last == 0 || now - last >= 10000) &&
                                 m_lastShedNote.compare_exchange_strong(last, now);
                    rd.shedding = true;
                    if (m_opt.on_shedding && (began || n % 10000 == 0)) {
                        m_lastShedNote.store(now);
                        m_opt.on_shedding(n);
                    }
                    continue;
                }
                if (rd.late_run <= m_opt.shed_after_late) rd.shedding = false;
            }
            // Skipped datagrams leave no gap: if the first of three is dropped, slots 1 and 2 fill
            // in[0] and in[1].
            Stack::Incoming &one = in[taken++];
            one.data = data;
            one.len = r;
            one.src.host = IPv4Text(sa[k].sin_addr.s_addr);
            one.src.port = ntohs(sa[k].sin_port);
        }
        // Before the next read: the data are in this reader's slots.
        if (taken > 0) m_stack->ReceiveMany(in, taken);
        if (got < want) return;  // the socket is empty
    }
}

// Accepts until accept4 fails, normally because no connection is waiting. The mutex is taken anew
// for each connection, so senders on other threads can get in between.
void SocketTransport::accept_all()
{
    for (;;) {
        sockaddr_in sa;
        socklen_t len = sizeof sa;
        int fd = accept4(m_fd, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard<std::mutex> g(m_mtx);
        Endpoint peer = from_addr(sa);
        // At a limit, the oldest connection that has brought no message makes room: one from the
        // same host for the per-source limit, one from any host for the total. An eviction for the
        // first limit already lowers the count the second one tests. With nothing to evict, the
        // newcomer is closed.
        auto per = m_inboundBySource.find(peer.host);
        if ((per != m_inboundBySource.end() && per->second >= m_opt.max_tcp_connections_per_source &&
             !evict_empty_locked(peer.host, true)) ||
            (m_conns.size() >= m_opt.max_tcp_connections && !evict_empty_locked(peer.host, false))) {
            close(fd);
            continue;
        }
        uint64_t id = m_nextConn++;
        Conn &c = m_conns[id];
        c.fd = fd;
        c.id = id;
        c.peer = peer;
        c.key = peer_key(c.peer);
        c.framer = std::make_unique<StreamFramer>(m_opt.max_message_bytes);
        c.last_active = m_clock.NowMs();
        c.inbound = true;
        c.awaiting_since = c.last_active;
        ++m_inboundBySource[peer.host];
        // Appending keeps both lists in order of arrival, so their front is the oldest. The
        // iterators are stored to let unlist_locked remove the entry without a search.
        c.empty_it = m_empty.insert(m_empty.end(), id);
        auto &mine = m_emptyBySource[peer.host];
        c.source_empty_it = mine.insert(mine.end(), id);
        c.listed = true;
        // Lets Send reach this peer over the connection it opened instead of connecting back.
        m_byPeer[c.key] = id;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    }
}

void SocketTransport::read_conn(uint64_t id)
{
    std::vector<std::string> msgs;
    Endpoint peer;
    bool broken = false;
    {
        std::lock_guard<std::mutex> g(m_mtx);
        auto it = m_conns.find(id);
        if (it == m_conns.end()) return;
        Conn &c = it->second;
        if (c.connecting) return;
        char buf[16384];
        // At most 16 x 16,384 = 262,144 bytes a pass, so one busy peer cannot hold the loop; epoll
        // reports the rest again.
        for (int rounds = 0; rounds < 16; ++rounds) {
            ssize_t r = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r == 0) {
                broken = true;
                break;
            }
            if (r < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) broken = true;
                break;
            }
            c.last_active = m_clock.NowMs();
            size_t before = msgs.size();
            if (!c.framer->Feed(buf, (size_t)r, msgs)) {
                broken = true;
                break;
            }
            if (msgs.size() > before) {
                c.carried = true;
                c.awaiting_since = c.last_active;
                // A first whole message ends its time as an eviction candidate; later calls do
                // nothing.
                unlist_locked(c);
            }
        }
        peer = c.peer;
    }
    // Delivered with the mutex released, since Send takes it too and an answer sent from inside
    // Receive could deadlock. Messages completed before a break are still delivered, and the
    // connection is closed only afterwards.
    for (auto &m : msgs) m_stack->Receive(m.data(), m.size(), peer, id);
    if (broken) {
        std::lock_guard<std::mutex> g(m_mtx);
        close_conn_locked(id);
    }
}

bool SocketTransport::write_locked(Conn &c)
{
    while (!c.out.empty()) {
        ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            return false;
        }
        c.out.erase(0, (size_t)w);
    }
    epoll_event ev{};
    // EPOLLOUT is asked for only while bytes remain. A socket is writable most of the time, so
    // leaving it on would wake the loop over and over.
    ev.events = EPOLLIN | (c.out.empty() ? 0u : (uint32_t)EPOLLOUT);
    ev.data.u64 = c.id;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &ev);
    return true;
}

void SocketTransport::flush_conn(uint64_t id)
{
    std::lock_guard<std::mutex> g(m_mtx);
    auto it = m_conns.find(id);
    if (it == m_conns.end()) return;
    Conn &c = it->second;
    if (c.connecting) {
        // Writability only says that the connect has ended; SO_ERROR tells whether it succeeded.
        // Bytes queued meanwhile are sent by write_locked below.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            close_conn_locked(id);
            return;
        }
        c.connecting = false;
    }
    if (!write_locked(c)) close_conn_locked(id);
}

// Needs m_mtx held. An unknown id is ignored, so closing twice does no harm; references to the
// connection are invalid afterwards.
void SocketTransport::close_conn_locked(uint64_t id)
{
    auto it = m_conns.find(id);
    if (it == m_conns.end()) return;
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
    close(it->second.fd);
    auto p = m_byPeer.find(it->second.key);
    // A newer connection may have taken over this peer key, and its entry must stay.
    if (p != m_byPeer.end() && p->second == id) m_byPeer.erase(p);
    if (it->second.inbound) {
        auto s = m_inboundBySource.find(it->second.peer.host);
        if (s != m_inboundBySource.end() && --s->second == 0) m_inboundBySource.erase(s);
    }
    // Must precede the erase, as it uses the connection's stored iterators and host.
    unlist_locked(it->second);
    m_conns.erase(it);
}

void SocketTransport::unlist_locked(Conn &c)
{
    // The stored iterators are valid only while listed, so this flag prevents a second erase.
    if (!c.listed) return;
    c.listed = false;
    m_empty.erase(c.empty_it);
    auto s = m_emptyBySource.find(c.peer.host);
    if (s == m_emptyBySource.end()) return;
    s->second.erase(c.source_empty_it);
    if (s->second.empty()) m_emptyBySource.erase(s);
}

bool SocketTransport::evict_empty_locked(const std::string &host, bool same_source)
{
    uint64_t victim = 0;
    if (same_source) {
        auto s = m_emptyBySource.find(host);
        if (s == m_emptyBySource.end() || s->second.empty()) return false;
        victim = s->second.front();
    } else {
        if (m_empty.empty()) return false;
        victim = m_empty.front();
    }
    // The id was copied out first, because closing removes the list entry it came from.
    close_conn_locked(victim);
    return true;
}

void SocketTransport::sweep_idle()
{
    int64_t now = m_clock.NowMs();
    if (now - m_lastSweep < 1000) return;
    m_lastSweep = now;
    std::lock_guard<std::mutex> g(m_mtx);
    // Ids are gathered first because closing erases from the map being walked.
    std::vector<uint64_t> idle;
    for (auto &kv : m_conns) {
        const Conn &c = kv.second;
        // A peer's connection that brings no whole message in time: empty
        // since it opened, or holding a message that never completes.
        bool waiting = c.inbound && (!c.carried || c.framer->buffered() > 0);
        if ((waiting && now - c.awaiting_since > m_opt.request_deadline_ms) || now - c.last_active > m_opt.idle_close_ms)
            idle.push_back(kv.first);
    }
    for (uint64_t id : idle) close_conn_locked(id);
}

void SocketTransport::SendMany(const Datagram *msgs, size_t n)
{
    // TCP and an unbound socket take the base class's way.
    if (m_transport != Transport::Udp || m_fd < 0) return Wire::SendMany(msgs, n);
    constexpr size_t kBatch = 64;
    mmsghdr hdr[kBatch];
    iovec iov[kBatch];
    sockaddr_in sa[kBatch];
    size_t i = 0;
    while (i < n) {
        size_t k = 0;
        for (; i < n && k < kBatch; ++i) {
            const Datagram &d = msgs[i];
            // A skipped message does not advance k, so the next one reuses its slot and the batch
            // has no holes. 150 usable messages go out as 64, 64 and 22.
            if (d.bytes.empty() || !to_addr(d.to, sa[k])) continue;  // as Send: not sent
            iov[k] = iovec{const_cast<char *>(d.bytes.data()), d.bytes.size()};
            hdr[k] = mmsghdr{};
            hdr[k].msg_hdr.msg_name = &sa[k];
            hdr[k].msg_hdr.msg_namelen = sizeof sa[k];
            hdr[k].msg_hdr.msg_iov = &iov[k];
            hdr[k].msg_hdr.msg_iovlen = 1;
            ++k;
        }
        // A datagram the kernel refuses is dropped, as a failed sendto drops
        // it; the ones after it still go.
        for (size_t done = 0; done < k;) {
            int r = sendmmsg(m_fd, hdr + done, (unsigned)(k - done), MSG_NOSIGNAL | MSG_DONTWAIT);
            done += r > 0 ? (size_t)r : 1;
        }
    }
}

bool SocketTransport::Send(const Endpoint &to, uint64_t conn, const std::string &bytes)
{
    if (bytes.empty() || m_fd < 0) return false;
    if (m_transport == Transport::Udp) {
        sockaddr_in sa;
        if (!to_addr(to, sa)) return false;
        return sendto(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&sa),
                      sizeof sa) == (ssize_t)bytes.size();
    }
    std::lock_guard<std::mutex> g(m_mtx);
    auto it = m_conns.find(conn);
    // The given connection may have closed since, so one to the same peer is used instead.
    if (it == m_conns.end()) {
        auto p = m_byPeer.find(peer_key(to));
        if (p != m_byPeer.end()) it = m_conns.find(p->second);
    }
    if (it == m_conns.end()) {
        sockaddr_in sa;
        // At the total limit a new outgoing connection is refused; unlike accept_all, this evicts
        // nothing.
        if (!to_addr(to, sa) || m_conns.size() >= m_opt.max_tcp_connections) return false;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        if (rc != 0 && errno != EINPROGRESS) {
            close(fd);
            return false;
        }
        uint64_t id = m_nextConn++;
        Conn &c = m_conns[id];
        c.fd = fd;
        c.id = id;
        c.peer = to;
        c.key = peer_key(to);
        c.connecting = rc != 0;
        c.framer = std::make_unique<StreamFramer>(m_opt.max_message_bytes);
        c.last_active = m_clock.NowMs();
        m_byPeer[c.key] = id;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = id;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
        it = m_conns.find(id);
    }
    Conn &c = it->second;
    // With a limit of 1000 and 900 bytes queued, a message of 200 closes the connection, and what
    // was queued is lost with it.
    if (c.out.size() + bytes.size() > m_opt.max_pending_write) {
        close_conn_locked(c.id);  // a peer that does not read is dropped, not buffered without end
        return false;
    }
    c.out += bytes;
    c.last_active = m_clock.NowMs();
    // True here means queued, not sent: flush_conn writes the bytes once the connect completes, or
    // drops them with the connection if it fails.
    if (c.connecting) return true;
    if (!write_locked(c)) {
        close_conn_locked(c.id);
        return false;
    }
    return true;
}

}  // namespace sip::stack
