// The HTTP-FLV load client of the fan-out benchmark: N players of one
// HTTP-FLV URL (GET, then the chunked FLV body), `-r` of them a second,
// each reading the FLV tags and identifying every video frame by the number
// bench/tag_frames.py put into it.  What is measured and the RESULT line are
// rtmp_load's (bench/fanout_measure.h), so the figures of flowcast's
// HTTP-FLV and playhub's RTMP fan-out of the same stream compare directly.
//
//   flowcast_load -u http://HOST:PORT/PATH[?QUERY] -n N [-d SECONDS] [-t THREADS]
//                 [-r JOINS_PER_SECOND] [-w WARMUP_SECONDS] [-i FRAME_MS] [-L LOOP_FRAMES]
//                 [-l MAX_LAG_GROWTH_MS] [-P SERVER_PID]
//
// Threads: each of THREADS threads owns its own epoll set and the
// connections given to it; the main thread only starts, joins and sums.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fanout_measure.h"

namespace {

using namespace fanout;

struct Target {
    sockaddr_in addr{};
    std::string host;  // Host header
    std::string path;  // path with its query
};

bool parse_url(const std::string &url, Target *t)
{
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    size_t host_end = url.find('/', scheme.size());
    if (host_end == std::string::npos) return false;
    t->host = url.substr(scheme.size(), host_end - scheme.size());
    size_t colon = t->host.find(':');
    std::string host = t->host.substr(0, colon);
    int port = colon == std::string::npos ? 80 : atoi(t->host.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return false;
    t->path = url.substr(host_end);
    t->addr.sin_family = AF_INET;
    t->addr.sin_port = htons((uint16_t)port);
    return inet_pton(AF_INET, host.c_str(), &t->addr.sin_addr) == 1;
}

enum class State { Waiting, Connecting, Head, Body, Failed };

struct Player : FanoutPlayer {
    int fd = -1;
    State state = State::Waiting;
    std::string out;   // request bytes still to send
    std::string in;    // received bytes not yet unframed
    std::string flv;   // FLV bytes not yet parsed
    bool chunked = false;
    size_t chunk_left = 0;   // body bytes left of the current chunk
    bool chunk_crlf = false; // the CRLF after a chunk is due
    bool flv_header = false; // the 13-byte FLV header was taken
};

struct Options : FanoutOptions {
    Target target;
};

void fail(Player &p, const char *why)
{
    if (p.state == State::Failed) return;
    p.state = State::Failed;
    p.failed = true;
    p.error = why;
}

// FLV tags out of p.flv.
void parse_flv(const Options &o, const Schedule &sch, Player &p)
{
    size_t off = 0;
    if (!p.flv_header) {
        if (p.flv.size() < 13) return;
        if (p.flv.compare(0, 3, "FLV") != 0) {
            fail(p, "not FLV");
            return;
        }
        p.flv_header = true;
        off = 13;
    }
    const uint8_t *b = reinterpret_cast<const uint8_t *>(p.flv.data());
    while (p.flv.size() - off >= 11) {
        const uint8_t *h = b + off;
        size_t len = (size_t)h[1] << 16 | (size_t)h[2] << 8 | h[3];
        if (len > (64u << 20)) {
            fail(p, "oversized FLV tag");
            return;
        }
        if (p.flv.size() - off < 11 + len + 4) break;
        const uint8_t *body = h + 11;
        // AVC sequence headers (packet type 0) are not frames.
        if ((h[0] & 0x1F) == 9 && len >= 2 && !((body[0] & 0x0F) == 7 && body[1] == 0))
            on_video(o, sch, p, body, (int)len);
        off += 11 + len + 4;
    }
    p.flv.erase(0, off);
}

// Unframes the chunked body (or takes the plain one) into p.flv.
void take_body(Player &p)
{
    if (!p.chunked) {
        p.flv += p.in;
        p.in.clear();
        return;
    }
    size_t off = 0;
    for (;;) {
        if (p.chunk_left > 0) {
            size_t n = std::min(p.chunk_left, p.in.size() - off);
            if (n == 0) break;
            p.flv.append(p.in, off, n);
            off += n;
            p.chunk_left -= n;
            if (p.chunk_left == 0) p.chunk_crlf = true;
            continue;
        }
        if (p.chunk_crlf) {
            if (p.in.size() - off < 2) break;
            off += 2;
            p.chunk_crlf = false;
        }
        size_t eol = p.in.find("\r\n", off);
        if (eol == std::string::npos) {
            if (p.in.size() - off > 32) fail(p, "bad chunk size line");
            break;
        }
        size_t size = strtoul(p.in.c_str() + off, nullptr, 16);
        off = eol + 2;
        if (size == 0) {
            fail(p, "stream ended");
            break;
        }
        p.chunk_left = size;
    }
    p.in.erase(0, off);
}

void on_readable(const Options &o, const Schedule &sch, Player &p)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(p.fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            fail(p, n == 0 ? "closed by server" : "recv failed");
            return;
        }
        on_bytes(sch, p, (size_t)n);
        p.in.append(buf, (size_t)n);
        if (p.state == State::Head) {
            size_t end = p.in.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (p.in.size() > 16384) fail(p, "oversized response head");
                continue;
            }
            std::string head = p.in.substr(0, end);
            if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0) {
                fail(p, "not 200");
                return;
            }
            std::string lower = head;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return (char)tolower(c); });
            p.chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
            p.in.erase(0, end + 4);
            p.state = State::Body;
        }
        if (p.state == State::Body) {
            take_body(p);
            if (p.state == State::Body) parse_flv(o, sch, p);
        }
        if (p.state == State::Failed) return;
    }
}

void flush(Player &p)
{
    while (!p.out.empty() && p.state != State::Failed) {
        ssize_t n = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            p.out.erase(0, (size_t)n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            fail(p, "send failed");
        }
    }
}

void begin_connect(const Options &o, int ep, std::vector<Player> &players, size_t i)
{
    Player &p = players[i];
    p.join_at = Clock::now();
    p.state = State::Connecting;
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (p.fd < 0) {
        fail(p, "socket failed");
        return;
    }
    int one = 1;
    setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(p.fd, reinterpret_cast<const sockaddr *>(&o.target.addr), sizeof(o.target.addr)) != 0 &&
        errno != EINPROGRESS) {
        fail(p, "connect failed");
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
}

void run_thread(const Options &o, const Schedule &sch, std::vector<Player> *players,
                std::vector<double> join_offsets_ms)
{
    int ep = epoll_create1(0);
    if (ep < 0) {
        for (Player &p : *players) fail(p, "epoll_create1 failed");
        return;
    }
    const std::string request = "GET " + o.target.path + " HTTP/1.1\r\nHost: " + o.target.host +
                                "\r\nUser-Agent: flowcast_load\r\nAccept: */*\r\n\r\n";
    size_t next = 0;
    std::vector<epoll_event> events(256);
    while (Clock::now() < sch.window_end) {
        double now_ms = ms_since(sch.start, Clock::now());
        while (next < players->size() && join_offsets_ms[next] <= now_ms) begin_connect(o, ep, *players, next++);
        int wait_ms = 50;
        if (next < players->size()) wait_ms = std::clamp((int)(join_offsets_ms[next] - now_ms), 0, 50);
        int n = epoll_wait(ep, events.data(), (int)events.size(), wait_ms);
        for (int k = 0; k < n; ++k) {
            Player &p = (*players)[events[k].data.u64];
            if (p.state == State::Failed) continue;
            if (p.state == State::Connecting && (events[k].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                int err = 0;
                socklen_t len = sizeof(err);
                getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    fail(p, "connect refused");
                } else {
                    p.out = request;
                    p.state = State::Head;
                }
            }
            if (p.state != State::Failed && (events[k].events & EPOLLIN)) on_readable(o, sch, p);
            flush(p);
            if (p.state == State::Failed) {
                epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | (p.out.empty() ? 0u : (uint32_t)EPOLLOUT);
            ev.data.u64 = events[k].data.u64;
            epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
        }
    }
    close(ep);
}

int usage()
{
    fprintf(stderr, "usage: flowcast_load -u http://HOST:PORT/PATH[?QUERY] -n N [-d SECONDS] [-t THREADS]\n"
                    "                     [-r JOINS_PER_SECOND] [-w WARMUP_SECONDS] [-i FRAME_MS] [-L LOOP_FRAMES]\n"
                    "                     [-l MAX_LAG_GROWTH_MS] [-P SERVER_PID]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    std::string url;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char *v = argv[i + 1];
        if (k == "-u") url = v;
        else if (!parse_option(o, k, v)) return usage();
    }
    if (url.empty() || !parse_url(url, &o.target) || !options_valid(o)) return usage();

    const Schedule sch = make_schedule(o);
    std::vector<std::vector<Player>> groups((size_t)o.threads);
    std::vector<std::vector<double>> offsets((size_t)o.threads);
    for (int i = 0; i < o.players; ++i) {
        groups[(size_t)(i % o.threads)].emplace_back();
        offsets[(size_t)(i % o.threads)].push_back(join_offset_ms(sch, i, o.players));
    }
    std::vector<std::thread> threads;
    for (size_t g = 0; g < groups.size(); ++g)
        threads.emplace_back(run_thread, std::cref(o), std::cref(sch), &groups[g], offsets[g]);
    ServerProbe probe;
    probe.run(o, sch);
    for (auto &t : threads) t.join();

    std::vector<const FanoutPlayer *> all;
    for (auto &g : groups) {
        for (Player &p : g) {
            if (p.fd >= 0) close(p.fd);
            all.push_back(&p);
        }
    }
    printf("%s\n", result_line(o, sch, all, probe).c_str());
    return 0;
}
