// What the fan-out load clients (rtmp_load for RTMP, flowcast_load for
// HTTP-FLV) measure, whatever protocol brings the frames: every video frame
// is identified by the number bench/tag_frames.py put into it (an SEI
// message), so real time is judged by the source's frames themselves, not
// by the timestamps a server wrote.
//
// Joins (connect to first video frame) are reported apart.  Once every
// player has joined and the warm-up has passed, a window is measured: per
// player the share of the source's frames that arrived in it, how much the
// player's lag (arrival time minus frame number times FRAME_MS) grew between
// the window's first and last 5 seconds, and the longest gap between two
// frames.  A player keeps real time when it got at least 99 % of the frames
// and its lag grew by at most MAX_LAG_GROWTH_MS; a run passes (ok=yes) when
// every player kept real time and the 99th percentile of the players'
// longest gaps stays under MAX_GAP_P99_MS (200): a player that freezes and
// then catches up gets its frames and its lag back, only the gap shows the
// freeze (bench/verdicts.h).  With a server pid, the
// server's CPU time and resident memory are read at the window's start and
// end.  One line "RESULT key=value ..." sums it up.
//
// The clients' connection handling is shared too: the address of the URL,
// the connect, the epoll loop of each load thread, sending and receiving,
// and the main program (options, players spread over the threads, the
// server probe, the RESULT line).  A client gives only what its protocol
// says once connected and what it does with received bytes.
//
// Threads: a FanoutPlayer belongs to the load thread that owns its
// connection; result_line runs once every thread has ended.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "verdicts.h"

namespace fanout {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The settings both clients share (-n -d -t -r -w -i -L -l -g -G -P).
struct FanoutOptions {
    int players = 1;
    int seconds = 20;
    int threads = 1;
    double joins_per_second = 0;  // 0: all at once
    int warmup_seconds = 5;
    double frame_ms = 40;
    int64_t loop_frames = 0;
    double max_lag_growth_ms = 500;
    double max_gap_p99_ms = 200;
    double max_gap_ms = 1000;
    int server_pid = 0;
    int streams = 1;  // the URLs the players are spread over (-U)
};

// Takes one of the shared flags; false for a flag it does not know.
inline bool parse_option(FanoutOptions &o, const std::string &k, const char *v)
{
    if (k == "-n") o.players = atoi(v);
    else if (k == "-d") o.seconds = atoi(v);
    else if (k == "-t") o.threads = atoi(v);
    else if (k == "-r") o.joins_per_second = atof(v);
    else if (k == "-w") o.warmup_seconds = atoi(v);
    else if (k == "-i") o.frame_ms = atof(v);
    else if (k == "-L") o.loop_frames = atoll(v);
    else if (k == "-l") o.max_lag_growth_ms = atof(v);
    else if (k == "-g") o.max_gap_p99_ms = atof(v);
    else if (k == "-G") o.max_gap_ms = atof(v);
    else if (k == "-P") o.server_pid = atoi(v);
    else return false;
    return true;
}

inline bool options_valid(const FanoutOptions &o)
{
    return o.players >= 1 && o.players <= 100000 && o.seconds >= 10 && o.threads >= 1 && o.threads <= 256 &&
           o.frame_ms > 0 && o.warmup_seconds >= 0 && o.joins_per_second >= 0;
}

struct Schedule {
    Clock::time_point start;
    Clock::time_point window_start;
    Clock::time_point window_end;
    double ramp_ms = 0;
};

// Joins spread evenly at the given rate; the window opens once the last
// one has had the warm-up to settle.
inline Schedule make_schedule(const FanoutOptions &o)
{
    Schedule s;
    s.ramp_ms = o.joins_per_second > 0 ? 1000.0 * (o.players - 1) / o.joins_per_second : 0;
    s.start = Clock::now();
    s.window_start = s.start + std::chrono::milliseconds((long long)s.ramp_ms + 1000LL * o.warmup_seconds);
    s.window_end = s.window_start + std::chrono::seconds(o.seconds);
    return s;
}

// When (after the start) player i of n connects.
inline double join_offset_ms(const Schedule &s, int i, int n) { return n > 1 ? s.ramp_ms * i / (n - 1) : 0; }

struct Arrival {
    double at_ms;   // since the run's start
    int64_t frame;  // the source frame's number (loops unwrapped)
};

// What each player records, whatever its protocol.
struct FanoutPlayer {
    size_t stream = 0;  // which of the client's URLs it plays
    uint64_t window_bytes = 0;
    Clock::time_point join_at;  // when its connect was started
    bool got_video = false;
    double join_ms = 0;  // connect to first video frame
    int64_t last_raw = -1;
    int64_t loops = 0;
    bool untagged = false;
    int64_t untagged_count = 0;
    std::vector<Arrival> arrivals;  // video frames inside the measuring window
    bool failed = false;
    std::string error;
};

// Bytes received now (counted when inside the window).
inline void on_bytes(const Schedule &sch, FanoutPlayer &p, size_t n)
{
    Clock::time_point now = Clock::now();
    if (now >= sch.window_start && now < sch.window_end) p.window_bytes += n;
}

// The frame number tag_frames.py put into an FLV AVC tag body's SEI, or -1.
inline int64_t tagged_frame_number(const uint8_t *b, int n)
{
    static const uint8_t kUuid[16] = {'Q', 'O', 'R', 'V', 'B', 'E', 'N', 'C', 'H', 'F', 'R', 'A', 'M', 'E', 'I', 'D'};
    // FLV video tag: frame type/codec, AVC packet type, composition time,
    // then NAL units behind 4-byte lengths.
    int off = 5;
    while (off + 4 <= n) {
        uint32_t len = (uint32_t)b[off] << 24 | (uint32_t)b[off + 1] << 16 | (uint32_t)b[off + 2] << 8 | b[off + 3];
        off += 4;
        if (len == 0 || len > (uint32_t)(n - off)) return -1;
        const uint8_t *nal = b + off;
        if ((nal[0] & 0x1F) == 6 && len >= 3) {
            // Undo the emulation prevention of the SEI body (it is short).
            uint8_t body[64];
            int m = 0, zeros = 0;
            for (uint32_t k = 1; k < len && m < (int)sizeof(body); ++k) {
                if (zeros >= 2 && nal[k] == 3) {
                    zeros = 0;
                    continue;
                }
                body[m++] = nal[k];
                zeros = nal[k] == 0 ? zeros + 1 : 0;
            }
            if (m >= 22 && body[0] == 5 && body[1] == 20 && memcmp(body + 2, kUuid, 16) == 0)
                return (int64_t)((uint32_t)body[18] << 24 | (uint32_t)body[19] << 16 | (uint32_t)body[20] << 8 |
                                 body[21]);
        }
        off += (int)len;
    }
    return -1;
}

// One FLV video tag body (AVC sequence headers excluded by the caller).
inline void on_video(const FanoutOptions &o, const Schedule &sch, FanoutPlayer &p, const uint8_t *b, int n)
{
    Clock::time_point now = Clock::now();
    if (!p.got_video) {
        p.got_video = true;
        p.join_ms = ms_since(p.join_at, now);
    }
    if (now < sch.window_start || now >= sch.window_end) return;
    int64_t raw = tagged_frame_number(b, n);
    if (raw < 0) {
        // An untagged stream (a camera simulator, say): frames are counted
        // as they come, so a lost frame shows as a missing share, not as lag.
        p.untagged = true;
        raw = p.untagged_count++;
    }
    // The feeder may loop its file: numbers start again from 0.
    if (o.loop_frames > 0 && p.last_raw >= 0 && raw + o.loop_frames / 2 < p.last_raw) ++p.loops;
    p.last_raw = raw;
    p.arrivals.push_back({ms_since(sch.start, now), raw + p.loops * o.loop_frames});
}

inline double percentile(std::vector<double> v, double q)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(q * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

inline double median_of(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// CPU time (user + system, in clock ticks) and resident KiB of a process.
inline bool read_proc(int pid, long long *ticks, long long *rss_kib)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (!f) return false;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *q = strrchr(buf, ')');
    if (!q) return false;
    // Fields after the command name: state is field 3; utime 14, stime 15.
    long long utime = 0, stime = 0;
    int field = 2;
    for (const char *c = q + 1; *c; ++c) {
        if (*c == ' ') {
            ++field;
            if (field == 14) utime = atoll(c + 1);
            if (field == 15) {
                stime = atoll(c + 1);
                break;
            }
        }
    }
    *ticks = utime + stime;
    snprintf(path, sizeof(path), "/proc/%d/status", pid);
    f = fopen(path, "r");
    if (!f) return false;
    *rss_kib = 0;
    char line[256];
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, "VmRSS:", 6) == 0) *rss_kib = atoll(line + 6);
    fclose(f);
    return true;
}

// The server's CPU and memory over the window, read from this (the main)
// thread while the load threads run: "" without a pid.
struct ServerProbe {
    long long cpu0 = 0, cpu1 = 0, rss0 = 0, rss1 = 0;
    bool ok = false;
    void run(const FanoutOptions &o, const Schedule &sch)
    {
        if (o.server_pid <= 0) return;
        std::this_thread::sleep_until(sch.window_start);
        ok = read_proc(o.server_pid, &cpu0, &rss0);
        // Resident memory late in the window (before players leave).
        std::this_thread::sleep_until(sch.window_end - std::chrono::seconds(1));
        ok = ok && read_proc(o.server_pid, &cpu1, &rss1);
    }
};

// The RESULT line of a run.
inline std::string result_line(const FanoutOptions &o, const Schedule &sch, const std::vector<const FanoutPlayer *> &all,
                               const ServerProbe &probe)
{
    const double window_ms = 1000.0 * o.seconds;
    // Frames the source made in the window, less one at each end for the
    // phase between the window and the frame clock.
    const double expected = std::max(1.0, window_ms / o.frame_ms - 2);
    int joined = 0, realtime = 0, failed = 0, untagged = 0;
    uint64_t window_bytes = 0;
    std::vector<double> joins, shares, growths, gaps;
    std::string first_error;
    for (const FanoutPlayer *pp : all) {
        const FanoutPlayer &p = *pp;
        window_bytes += p.window_bytes;
        if (p.failed) {
            ++failed;
            if (first_error.empty()) first_error = p.error;
        }
        if (!p.got_video) continue;
        ++joined;
        joins.push_back(p.join_ms);
        untagged += p.untagged ? 1 : 0;
        // Distinct source frames that arrived in the window.
        std::vector<int64_t> numbers;
        for (const Arrival &a : p.arrivals) numbers.push_back(a.frame);
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        double share = std::min(1.0, (double)numbers.size() / expected);
        // Lag: arrival time less the frame's place on the source clock.
        // Its growth from the first 5 s of the window to the last 5 s.
        const double edge_ms = 5000;
        const double w0 = ms_since(sch.start, sch.window_start);
        std::vector<double> early, late;
        double gap = p.arrivals.empty() ? window_ms : 0;
        for (size_t k = 0; k < p.arrivals.size(); ++k) {
            const Arrival &a = p.arrivals[k];
            double lag = a.at_ms - (double)a.frame * o.frame_ms;
            if (a.at_ms < w0 + edge_ms) early.push_back(lag);
            if (a.at_ms >= w0 + window_ms - edge_ms) late.push_back(lag);
            double prev = k == 0 ? w0 : p.arrivals[k - 1].at_ms;
            gap = std::max(gap, a.at_ms - prev);
        }
        if (!p.arrivals.empty()) gap = std::max(gap, w0 + window_ms - p.arrivals.back().at_ms);
        double growth = early.empty() || late.empty() ? window_ms : median_of(late) - median_of(early);
        shares.push_back(share);
        growths.push_back(growth);
        gaps.push_back(gap);
        bench::PlayerFigures figures;
        figures.failed = p.failed;
        figures.share = share;
        figures.growth_ms = growth;
        bench::PlayerBounds bounds;
        bounds.max_growth_ms = o.max_lag_growth_ms;
        if (bench::player_keeps_real_time(figures, bounds)) ++realtime;
    }
    std::string proc;
    if (probe.ok) {
        const double hz = (double)sysconf(_SC_CLK_TCK);
        const double cpu_secs = (double)(probe.cpu1 - probe.cpu0) / hz;
        const double span_s = o.seconds - 1.0;
        char b[256];
        snprintf(b, sizeof(b), " server_cpu_pct=%.1f server_rss_kib=%lld server_rss_kib_at_window=%lld",
                 100.0 * cpu_secs / span_s, probe.rss1, probe.rss0);
        proc = b;
    }
    bench::FanoutFigures run;
    run.players = o.players;
    run.realtime = realtime;
    run.gap_p99_ms = percentile(gaps, 0.99);
    run.gap_max_ms = percentile(gaps, 1.0);
    const bench::Verdict verdict = bench::fanout_verdict(run, {o.max_gap_p99_ms, o.max_gap_ms});
    std::string why = verdict.why;
    std::replace(why.begin(), why.end(), ' ', '_');
    char line[2048];
    snprintf(line, sizeof(line),
             "RESULT players=%d streams=%d joined=%d realtime=%d failed=%d untagged=%d all_realtime=%s "
             "mbps_per_player=%.3f frames_share_min=%.4f frames_share_p50=%.4f lag_growth_ms_p50=%.0f "
             "lag_growth_ms_max=%.0f gap_ms_p50=%.0f gap_ms_p99=%.0f gap_ms_max=%.0f join_ms_p50=%.0f "
             "join_ms_p99=%.0f join_ms_max=%.0f gap_bound_ms=%.0f gap_max_bound_ms=%.0f ok=%s%s%s%s%s%s",
             o.players, o.streams, joined, realtime, failed, untagged, realtime == o.players ? "yes" : "no",
             (double)window_bytes * 8 / 1e6 / o.seconds / o.players, percentile(shares, 0.0), percentile(shares, 0.5),
             percentile(growths, 0.5), percentile(growths, 1.0), percentile(gaps, 0.5), percentile(gaps, 0.99),
             percentile(gaps, 1.0), percentile(joins, 0.5), percentile(joins, 0.99), percentile(joins, 1.0),
             o.max_gap_p99_ms, o.max_gap_ms, verdict.ok ? "yes" : "no", why.empty() ? "" : " why=", why.c_str(), proc.c_str(), first_error.empty() ? "" : " first_error=", first_error.c_str());
    return line;
}

// ---- the connections ----

// "HOST[:PORT]" (an IPv4 address) into addr; false when it is not one.
inline bool parse_host_port(const std::string &hostport, int default_port, sockaddr_in *addr)
{
    size_t colon = hostport.find(':');
    std::string host = hostport.substr(0, colon);
    int port = colon == std::string::npos ? default_port : atoi(hostport.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return false;
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_port = htons((uint16_t)port);
    return inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1;
}

// A player's connection, whatever its protocol.
struct FanoutConn : FanoutPlayer {
    int fd = -1;
    bool connecting = false;  // connect started, not yet done
    bool connected = false;
    uint32_t armed = 0;       // the epoll events asked for
    std::string out;          // bytes still to send
    std::string in;           // bytes received and not yet taken
};

// The first failure of a player is its error; it is not served any more.
inline void fail(FanoutPlayer &p, const char *why)
{
    if (p.failed) return;
    p.failed = true;
    p.error = why;
}

// Sends what is queued until the socket would block.
inline void flush_out(FanoutConn &p)
{
    while (!p.out.empty() && !p.failed) {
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

// What one protocol does on a connection: on_connected queues its first
// bytes (p.out); on_data takes what arrived (p.in) after every read, told
// how many bytes that read added.
template <class P>
struct FanoutProtocol {
    std::function<void(P &)> on_connected;
    std::function<void(P &, size_t)> on_data;
};

// The loop of one load thread: connects its players at their join times
// (offsets after the run's start), each to the address of its stream, then
// serves them until the window ends.
template <class P>
void run_players(const Schedule &sch, const std::vector<sockaddr_in> &addrs, std::vector<P> *players,
                 const std::vector<double> &join_offsets_ms, const FanoutProtocol<P> &proto)
{
    int ep = epoll_create1(0);
    if (ep < 0) {
        for (P &p : *players) fail(p, "epoll_create1 failed");
        return;
    }
    auto begin_connect = [&](size_t i) {
        P &p = (*players)[i];
        p.join_at = Clock::now();
        p.connecting = true;
        p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (p.fd < 0) {
            fail(p, "socket failed");
            return;
        }
        int one = 1;
        setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const sockaddr_in &addr = addrs[p.stream];
        if (connect(p.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0 && errno != EINPROGRESS) {
            fail(p, "connect failed");
            return;
        }
        epoll_event ev{};
        ev.events = p.armed = EPOLLIN | EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
    };
    auto on_readable = [&](P &p) {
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
            proto.on_data(p, (size_t)n);
            if (p.failed) return;
        }
    };
    size_t next = 0;
    std::vector<epoll_event> events(256);
    while (Clock::now() < sch.window_end) {
        double now_ms = ms_since(sch.start, Clock::now());
        while (next < players->size() && join_offsets_ms[next] <= now_ms) begin_connect(next++);
        int wait_ms = 50;
        if (next < players->size()) wait_ms = std::clamp((int)(join_offsets_ms[next] - now_ms), 0, 50);
        int n = epoll_wait(ep, events.data(), (int)events.size(), wait_ms);
        for (int k = 0; k < n; ++k) {
            P &p = (*players)[events[k].data.u64];
            if (p.failed) continue;
            if (p.connecting && (events[k].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                int err = 0;
                socklen_t len = sizeof(err);
                getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                p.connecting = false;
                if (err != 0) {
                    fail(p, "connect refused");
                } else {
                    p.connected = true;
                    proto.on_connected(p);
                }
            }
            if (!p.failed && p.connected && (events[k].events & EPOLLIN)) on_readable(p);
            if (p.connected) flush_out(p);
            if (p.failed) {
                epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
                continue;
            }
            // Write readiness only while something waits to be sent.
            const uint32_t want = EPOLLIN | (p.out.empty() ? 0u : (uint32_t)EPOLLOUT);
            if (want == p.armed) continue;
            epoll_event ev{};
            ev.events = p.armed = want;
            ev.data.u64 = events[k].data.u64;
            epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
        }
    }
    close(ep);
}

// The URLs of `-U FILE`: one a line, empty lines left out.
inline std::vector<std::string> read_url_lines(const std::string &path)
{
    std::vector<std::string> urls;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return urls;
    char line[8192];
    while (fgets(line, sizeof(line), f)) {
        std::string u(line);
        while (!u.empty() && (u.back() == '\n' || u.back() == '\r' || u.back() == ' ')) u.pop_back();
        if (!u.empty()) urls.push_back(u);
    }
    fclose(f);
    return urls;
}

// The main program of a client: `-u URL` (one stream) or `-U FILE` (a URL
// a line: player i plays line i modulo their number) and the shared flags,
// the players spread over the threads, the probe of the server and the
// RESULT line.  parse_url adds the target of one URL to the client's
// options (the k-th call the target of stream k); address gives stream k's
// address; 2 (usage) when anything is wrong.
template <class P, class Options>
int fanout_main(int argc, char **argv, Options &o, const char *usage_text,
                const std::function<bool(const std::string &, Options &)> &parse_url,
                const std::function<const sockaddr_in &(const Options &, size_t)> &address,
                const std::function<FanoutProtocol<P>(const Options &, const Schedule &)> &make_protocol)
{
    std::vector<std::string> urls;
    bool ok = bench::parse_option_pairs(argc, argv, [&](const std::string &k, const char *v) {
        if (k == "-u") {
            urls.push_back(v);
        } else if (k == "-U") {
            std::vector<std::string> more = read_url_lines(v);
            if (more.empty()) fprintf(stderr, "%s: no URL in %s\n", argv[0], v);
            urls.insert(urls.end(), more.begin(), more.end());
            return !more.empty();
        } else {
            return parse_option(o, k, v);
        }
        return true;
    });
    for (const std::string &url : urls) ok = ok && parse_url(url, o);
    o.streams = (int)urls.size();
    if (!ok || urls.empty() || !options_valid(o)) {
        fputs(usage_text, stderr);
        return 2;
    }
    std::vector<sockaddr_in> addrs;
    for (size_t k = 0; k < urls.size(); ++k) addrs.push_back(address(o, k));
    const Schedule sch = make_schedule(o);
    const FanoutProtocol<P> proto = make_protocol(o, sch);
    std::vector<std::vector<P>> groups((size_t)o.threads);
    std::vector<std::vector<double>> offsets((size_t)o.threads);
    for (int i = 0; i < o.players; ++i) {
        groups[(size_t)(i % o.threads)].emplace_back();
        groups[(size_t)(i % o.threads)].back().stream = (size_t)i % urls.size();
        offsets[(size_t)(i % o.threads)].push_back(join_offset_ms(sch, i, o.players));
    }
    std::vector<std::thread> threads;
    for (size_t g = 0; g < groups.size(); ++g)
        threads.emplace_back([&, g] { run_players<P>(sch, addrs, &groups[g], offsets[g], proto); });
    ServerProbe probe;
    probe.run(o, sch);
    for (auto &t : threads) t.join();

    std::vector<const FanoutPlayer *> all;
    for (auto &g : groups) {
        for (P &p : g) {
            if (p.fd >= 0) close(p.fd);
            all.push_back(&p);
        }
    }
    printf("%s\n", result_line(o, sch, all, probe).c_str());
    return 0;
}

}  // namespace fanout
