/*
 * Sends a frame list over one connected socket from a thread of its own and gathers what comes
 * back. start() opens the socket and launches run(), which waits until each frame is due, has
 * m_cam packetize it, and passes the packets through loss and reordering to send_packet. Waiting
 * times are also used to read the socket through poll_receive. One random generator serves loss,
 * reordering and TCP splits, so switching one of them on changes the decisions of the others for
 * the same seed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/ps_camera/ps_camera.h"

namespace qorv::test {

namespace {

// Steady time, so a change of the wall clock cannot disturb the pacing.
uint64_t now_us()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A seed of 0 is replaced by 1, because xorshift would return 0 for ever from a zero state.
PsCameraSender::PsCameraSender(const PsCameraOptions &cam, const PsSenderOptions &opt, std::vector<MediaFrame> frames)
    : m_cam(cam), m_opt(opt), m_list(std::move(frames)), m_rand(opt.seed ? opt.seed : 1)
{
}

// The thread must be joined before its std::thread member is destroyed, or the process would be
// terminated.
PsCameraSender::~PsCameraSender()
{
    stop();
}

uint32_t PsCameraSender::rand_next()
{
    // xorshift32: reproducible runs for a given seed.
    m_rand ^= m_rand << 13;
    m_rand ^= m_rand >> 17;
    m_rand ^= m_rand << 5;
    return m_rand;
}

// Does nothing when the socket is already open. The host is tried as a dotted address first and
// looked up by name only if that does not parse.
int PsCameraSender::start()
{
    if (m_fd >= 0)
        return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)m_opt.port);
    if (inet_pton(AF_INET, m_opt.host.c_str(), &to.sin_addr) != 1) {
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_INET;
        if (getaddrinfo(m_opt.host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
            return -1;
        to.sin_addr = ((sockaddr_in *)res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    int fd = socket(AF_INET, m_opt.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (m_opt.local_port > 0) {
        sockaddr_in la{};
        la.sin_family = AF_INET;
        la.sin_port = htons((uint16_t)m_opt.local_port);
        if (bind(fd, (sockaddr *)&la, sizeof(la)) != 0) {
            close(fd);
            return -1;
        }
    }
    if (m_opt.tcp) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    } else {
        int sz = 4 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
    }
    // For UDP this sends nothing: it fixes the peer for send() and makes the kernel pass on only
    // datagrams from that peer.
    if (connect(fd, (sockaddr *)&to, sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in la{};
    socklen_t ll = sizeof(la);
    // Asked after connect, when the system has chosen the port if none was bound.
    getsockname(fd, (sockaddr *)&la, &ll);
    m_local_port = ntohs(la.sin_port);
    // Set before the thread starts, since run() uses the descriptor without a lock.
    m_fd = fd;
    m_stop = false;
    m_thread = std::thread([this] { run(); });
    return 0;
}

void PsCameraSender::stop()
{
    m_stop = true;
    // Joined before the close, so that the thread cannot touch a descriptor that is closed or
    // already reused.
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

// Returns a copy made under the lock, as the sending thread may be appending meanwhile.
std::vector<std::vector<uint8_t>> PsCameraSender::received() const
{
    std::lock_guard<std::mutex> g(m_rx_lock);
    return m_rx;
}

size_t PsCameraSender::received_count() const
{
    std::lock_guard<std::mutex> g(m_rx_lock);
    return m_rx.size();
}

// Goes on after partial writes until the whole buffer is out. A stop in the middle returns true,
// so that it does not count as a send failure.
bool PsCameraSender::send_tcp(const uint8_t *data, size_t len)
{
    size_t off = 0;
    while (off < len && !m_stop) {
        size_t n = len - off;
        if (m_opt.tcp_random_split && n > 1)
            n = 1 + rand_next() % n;
        // Without MSG_NOSIGNAL a connection closed by the peer would raise SIGPIPE and could end
        // the process.
        ssize_t w = ::send(m_fd, data + off, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                pollfd p{m_fd, POLLOUT, 0};
                poll(&p, 1, 50);
                continue;
            }
            return false;
        }
        off += (size_t)w;
    }
    return true;
}

// Counts the packet before trying to send it; the byte count leaves out the 2-byte TCP prefix.
bool PsCameraSender::send_packet(const std::vector<uint8_t> &pkt)
{
    m_packets++;
    m_bytes += pkt.size();
    if (m_opt.tcp) {
        uint8_t framed[2] = {(uint8_t)(pkt.size() >> 8), (uint8_t)pkt.size()};
        std::vector<uint8_t> buf;
        buf.reserve(pkt.size() + 2);
        buf.insert(buf.end(), framed, framed + 2);
        buf.insert(buf.end(), pkt.begin(), pkt.end());
        return send_tcp(buf.data(), buf.size());
    }
    for (;;) {
        ssize_t w = ::send(m_fd, pkt.data(), pkt.size(), 0);
        if (w >= 0)
            return true;
        // A port with nobody on it yet answers ICMP; the camera goes on.
        if (errno == ECONNREFUSED || errno == EINTR)
            return true;
        if (errno == EAGAIN) {
            pollfd p{m_fd, POLLOUT, 0};
            poll(&p, 1, 20);
            continue;
        }
        return false;
    }
}

// Drains the socket without blocking. A UDP datagram is one packet; TCP bytes gather in m_tcp_in
// until a whole packet is there.
void PsCameraSender::poll_receive()
{
    uint8_t buf[65536];
    for (;;) {
        ssize_t r = recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r <= 0)
            return;
        std::lock_guard<std::mutex> g(m_rx_lock);
        if (!m_opt.tcp) {
            m_rx.emplace_back(buf, buf + r);
            continue;
        }
        m_tcp_in.insert(m_tcp_in.end(), buf, buf + r);
        size_t off = 0;
        while (m_tcp_in.size() - off >= 2) {
            size_t n = ((size_t)m_tcp_in[off] << 8) | m_tcp_in[off + 1];
            // The body is not complete yet: its prefix stays in the buffer too, and the next read
            // goes on from there.
            if (m_tcp_in.size() - off - 2 < n)
                break;
            m_rx.emplace_back(m_tcp_in.begin() + (long)off + 2, m_tcp_in.begin() + (long)(off + 2 + n));
            off += 2 + n;
        }
        m_tcp_in.erase(m_tcp_in.begin(), m_tcp_in.begin() + (long)off);
    }
}

void PsCameraSender::run()
{
    if (m_list.empty()) {
        m_done = true;
        return;
    }
    // The last frame is given 40 ms, so a list ending at 3960 repeats every 4000 ms and stamps
    // keep rising across the loop.
    uint64_t span_ms = m_list.back().timestamp_ms + 40;
    uint64_t t0 = now_us();
    uint64_t offset = 0;
    size_t i = 0;
    std::vector<uint8_t> held;
    bool have_held = false;
    uint64_t sent_frames = 0;
    while (!m_stop) {
        // Takes the request and clears it in one step. Of several seeks made between two frames
        // the last one counts.
        int64_t seek = m_seek_ms.exchange(-1);
        if (seek >= 0) {
            uint64_t pos = (uint64_t)seek;
            if (!m_opt.loop && pos >= span_ms)
                break;  // past the end of a replay that does not loop
            uint64_t within = pos % span_ms;
            // Stays at the start of the list if no video key frame lies at or before the place.
            size_t k = 0;
            for (size_t j = 0; j < m_list.size(); ++j) {
                const MediaFrame &c = m_list[j];
                bool video = c.kind == MediaKind::H264 || c.kind == MediaKind::H265;
                if (video && c.key && c.timestamp_ms <= within)
                    k = j;
            }
            i = k;
            // The key frame gets the sought stamp itself. With a span of 4000, seeking to 10500
            // looks at 2500 and finds, say, the key frame at 2000; offset becomes 8500 and the
            // frame is stamped 10500.
            offset = pos - m_list[k].timestamp_ms;
            // Paced from now on: the sought frame is due at once.
            if (m_opt.speed > 0)
                t0 = now_us() - (uint64_t)((double)pos * 1000.0 / m_opt.speed);
        }
        if (i == m_list.size()) {
            if (!m_opt.loop)
                break;
            i = 0;
            offset += span_ms;
        }
        if (m_opt.max_frames >= 0 && sent_frames >= (uint64_t)m_opt.max_frames)
            break;
        const MediaFrame &f = m_list[i++];
        if (m_opt.speed > 0) {
            // Measured from t0 and not from the previous frame, so small delays do not add up. At
            // speed 2 a stamp of 4040 ms is due 2020 ms after t0.
            uint64_t due = t0 + (uint64_t)((double)(f.timestamp_ms + offset) * 1000.0 / m_opt.speed);
            uint64_t at = now_us();
            // More than half a second late counts as a stall: t0 moves by the lateness and later
            // frames keep their spacing. Shorter delays are caught up.
            if (m_opt.hold_on_stall && at > due + 500000) {
                t0 += at - due;
                due = at;
            }
            for (;;) {
                poll_receive();
                uint64_t now = now_us();
                if (now >= due || m_stop)
                    break;
                uint64_t wait = due - now;
                pollfd p{m_fd, POLLIN, 0};
                // Sleeps at most 20 ms at a time, so that a stop and incoming packets are noticed
                // during a long wait.
                poll(&p, 1, (int)(wait / 1000 > 20 ? 20 : wait / 1000));
            }
        } else {
            poll_receive();
        }
        for (auto &pkt : m_cam.rtp_packets(f, offset)) {
            // Comes after numbering, so the receiver sees a gap in the sequence. A loss of 0.01
            // drops draws from 0 to 9999.
            if (m_opt.loss > 0 && (double)(rand_next() % 1000000) < m_opt.loss * 1000000.0) {
                m_dropped++;
                continue;
            }
            // The packet after a held one goes first: 1, 2, 3 with 2 held leaves as 1, 3, 2. The
            // pair may span two frames.
            if (have_held) {
                if (!send_packet(pkt) || !send_packet(held)) {
                    m_failed = true;
                    return;
                }
                have_held = false;
                continue;
            }
            if (m_opt.reorder > 0 && (double)(rand_next() % 1000000) < m_opt.reorder * 1000000.0) {
                held = std::move(pkt);
                have_held = true;
                continue;
            }
            if (!send_packet(pkt)) {
                m_failed = true;
                return;
            }
        }
        sent_frames++;
        m_frames++;
    }
    // No later packet came to release it, so it goes out now instead of being lost.
    if (have_held && !send_packet(held))
        m_failed = true;
    if (!m_stop)
        m_done = true;
    // Keep collecting what the peer sends back until stopped.
    while (!m_stop) {
        poll_receive();
        pollfd p{m_fd, POLLIN, 0};
        poll(&p, 1, 20);
    }
}

}  // namespace qorv::test
