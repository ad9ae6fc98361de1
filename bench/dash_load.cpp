// HLS players per core (run by hand, see README.md): N players of one live
// 2 Mbit/s stream served by the real dash program, every thread of it on
// one core, side by side in the same run with nginx serving the very same
// segments as static files from a tmpfs folder (one worker, on the same
// core, loaded in turn).
//
//   dash_load [--steps "100 200 400 800 1600 3200"] [--repeats 2] [--seconds 20] [--warmup 4]
//             [--join-rate 500] [--server-core 1] [--load-cores 4-7] [--threads 4]
//             [--servers "dash nginx"] [--res 10] [--minutes 0] [--log-level info]
//             [--dash-binary <path>] [--congestion cubic]
//
// The stream: real frames of a clip ffmpeg makes for the run in a private
// temporary folder (the clip of bench/dash_package: testsrc2 1280x720
// 25 fps, libx264 at a constant 2 Mbit/s, a key frame every 2 s, AAC LC 44.1
// kHz mono), looped with timestamps running on and sent over Tolm by a test
// transport that releases each frame when its timestamp is due.  dash pulls
// it (one worker, its configuration's defaults: 2 s segments, a 6 s window)
// with its log written at --log-level to a file, as deployed.  nginx
// (worker_processes 1, sendfile, access log to a file) serves a copy: a
// mirror in this process fetches every new segment from dash as it appears
// and writes it with the playlist (segment tokens taken out) into the tmpfs
// folder, so both servers hand out the same bytes at the same moments.
//
// A player does what hls.js does with a live playlist: it loads the
// playlist, fetches each segment it has not had yet, once and in order, on
// one keep-alive connection, then reloads the playlist one target duration
// after the last load began (half of one when nothing was new).  It starts
// at the newest segment.  Players connect from 200 loopback addresses
// (127.0.0.2 to 127.0.0.201), as real ones come from many.  It is in real
// time when every segment it fetched in the window was received whole
// within two target durations of the segment's appearance on that server
// (bench/verdicts.h: dash holds a reload until the segment is there, nginx
// answers at once, so a count from the playlist's answer would start the
// held server's clock later), no playlist load took over two target
// durations, no segment went by unfetched, and no request failed.
//
// --congestion NAME sets the TCP congestion control of the load client's
// sockets (TCP_CONGESTION), not the machine's.  It governs what the client
// sends; the servers' sending follows their own sockets, which neither
// dash nor nginx sets per socket, so that stays the machine's (named on
// the machine line).
//
// One line per run: players in real time, late and missed segments, request
// errors, the time from a segment's listing to its last byte (p50, p99,
// max) and from its appearance on the server to the player's last byte
// (p50, p99), the server's CPU over the window (% of one core, and
// microseconds per player per second), its resident memory growth over N
// (KiB per player; kib_fresh=yes only in the first step of a server
// process, the only one whose growth is its players' alone: both servers
// stay up for the whole run and keep what earlier steps took), what the players received (Mbit/s in all), the load
// client's CPU, how busy the server core was (by everything) and the failed
// requests of the whole run, the ramp included.  For each
// server the coarse steps run until one fails in some repeat; then N is
// bisected down to --res; the largest N that passed every repeat ends the
// output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/jwt_helper.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "dash_clip.h"
#include "proc_stats.h"
#include "verdicts.h"
#include "tests/support/tolm_test_server.h"

namespace fs = std::filesystem;
using namespace qorv::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMirrorPollMs = 100;
constexpr int kMirrorKept = 20;  // segments kept in the tmpfs folder, as dash keeps 20

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// CPU cores of a list such as "4-7" or "2,5,9-11".
bool parse_cores(const std::string &text, cpu_set_t *set)
{
    CPU_ZERO(set);
    std::stringstream in(text);
    std::string part;
    bool any = false;
    while (std::getline(in, part, ',')) {
        int a = -1, b = -1;
        if (sscanf(part.c_str(), "%d-%d", &a, &b) == 2) {
        } else if (sscanf(part.c_str(), "%d", &a) == 1) {
            b = a;
        } else {
            return false;
        }
        for (int c = a; c <= b && c >= 0 && c < CPU_SETSIZE; ++c) {
            CPU_SET(c, set);
            any = true;
        }
    }
    return any;
}

void pin_self(const cpu_set_t &set) { pthread_setaffinity_np(pthread_self(), sizeof(set), &set); }

// utime + stime of a process (all its threads), in seconds.
double process_cpu_seconds(pid_t pid)
{
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = s.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    double ut = 0, st = 0;
    for (int i = 3; in >> field; ++i) {
        if (i == 14) ut = atof(field.c_str());
        if (i == 15) {
            st = atof(field.c_str());
            break;
        }
    }
    return (ut + st) / (double)sysconf(_SC_CLK_TCK);
}

double self_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec +
           ((double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_usec) / 1e6;
}

// The load client's sockets' congestion control ("": the machine's).
std::string g_congestion;

// Sets it on a socket of the load client (players, mirror).
void set_congestion(int fd)
{
    if (g_congestion.empty() || fd < 0) return;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, g_congestion.data(), (socklen_t)g_congestion.size());
}

// ---- media ----

// The clip's frames, looped to `minutes` with timestamps running on.  The
// clip is made in `dir` (the run's temporary folder: a benchmark writes
// nothing into the build tree it runs from).
bool make_frames(const std::string &dir, int minutes, std::vector<MediaFrame> *out, AdtsHeader *adts)
{
    std::string video, audio;
    if (!dash_bench::make_clip_files(dir, video, audio)) return false;
    std::vector<uint8_t> aac = dash_bench::read_all(audio);
    std::vector<MediaFrame> v = split_h264_access_units(dash_bench::read_all(video), 25);
    std::vector<MediaFrame> a = split_adts_frames(aac);
    if (v.empty() || a.empty() || !v[0].key || !parse_adts_header(aac.data(), aac.size(), adts)) {
        fprintf(stderr, "the clip could not be cut into frames\n");
        return false;
    }
    const uint64_t length_ms = (uint64_t)v.size() * 40;
    while (!a.empty() && a.back().timestamp_ms >= length_ms) a.pop_back();
    std::vector<MediaFrame> clip = interleave(v, a);
    const uint64_t loops = ((uint64_t)minutes * 60000 + length_ms - 1) / length_ms;
    out->reserve(clip.size() * loops);
    for (uint64_t l = 0; l < loops; ++l)
        for (const MediaFrame &f : clip) {
            out->push_back(f);
            out->back().timestamp_ms += l * length_ms;
        }
    return true;
}

// ---- HTTP bits shared by the mirror and the players ----

sockaddr_in local_addr(int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

bool wait_port(int port, int ms)
{
    for (int i = 0; i < ms / 50; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = local_addr(port);
        bool ok = connect(fd, (sockaddr *)&sa, sizeof(sa)) == 0;
        close(fd);
        if (ok) return true;
        sleep_ms(50);
    }
    return false;
}

std::string request(const std::string &path, int port)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUser-Agent: dash_load\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n";
}

// Status and Content-Length of a head ending in CRLF CRLF; false when the
// head is not an HTTP/1.x answer with a length.
bool parse_head(const char *h, size_t n, int *status, size_t *length, bool *close_after)
{
    std::string head(h, n);
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return false;
    *status = atoi(head.c_str() + 9);
    for (char &c : head) c = (char)tolower((unsigned char)c);
    size_t cl = head.find("\r\ncontent-length:");
    if (cl == std::string::npos) return false;
    *length = (size_t)strtoull(head.c_str() + cl + 17, nullptr, 10);
    *close_after = head.find("\r\nconnection: close") != std::string::npos;
    return true;
}

struct Playlist {
    int target_ms = 0;
    int64_t first_seq = -1;
    std::vector<std::string> uris;  // in order, first_seq first
};

bool parse_playlist(const std::string &text, Playlist *p)
{
    *p = Playlist();
    std::istringstream in(text);
    std::string line;
    int64_t seq = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) p->target_ms = atoi(line.c_str() + 22) * 1000;
        else if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) seq = atoll(line.c_str() + 22);
        else if (!line.empty() && line[0] != '#') p->uris.push_back(line);
    }
    p->first_seq = seq;
    return p->target_ms > 0 && !p->uris.empty();
}

// A blocking keep-alive HTTP client (the mirror's).
class BlockingClient {
public:
    explicit BlockingClient(int port) : m_port(port) {}
    ~BlockingClient() { drop(); }
    // GET `path`; the body, or false with the connection dropped.
    bool get(const std::string &path, std::string *body, int *status)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (m_fd < 0 && !connect_now()) return false;
            if (exchange(path, body, status)) return true;
            drop();
        }
        return false;
    }

private:
    bool connect_now()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        set_congestion(m_fd);
        sockaddr_in sa = local_addr(m_port);
        if (connect(m_fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
            drop();
            return false;
        }
        return true;
    }
    void drop()
    {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        m_buf.clear();
    }
    bool exchange(const std::string &path, std::string *body, int *status)
    {
        std::string req = request(path, m_port);
        if (send(m_fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) return false;
        size_t need = std::string::npos, head_len = 0;
        bool close_after = false;
        for (;;) {
            if (need == std::string::npos) {
                size_t end = m_buf.find("\r\n\r\n");
                if (end != std::string::npos) {
                    size_t len = 0;
                    head_len = end + 4;
                    if (!parse_head(m_buf.data(), head_len, status, &len, &close_after)) return false;
                    need = head_len + len;
                }
            }
            if (need != std::string::npos && m_buf.size() >= need) {
                body->assign(m_buf, head_len, need - head_len);
                m_buf.erase(0, need);
                if (close_after) drop();
                return true;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            char tmp[65536];
            ssize_t n = recv(m_fd, tmp, sizeof(tmp), 0);
            if (n <= 0) return false;
            m_buf.append(tmp, (size_t)n);
        }
    }

    int m_port;
    int m_fd = -1;
    std::string m_buf;
};

// When each segment (by sequence number) appeared on each server.
class Availability {
public:
    void note(int server, int64_t seq, int64_t at_us)
    {
        std::lock_guard<std::mutex> l(m_mu);
        m_at[server].emplace(seq, at_us);
    }
    int64_t at(int server, int64_t seq)
    {
        std::lock_guard<std::mutex> l(m_mu);
        auto it = m_at[server].find(seq);
        return it == m_at[server].end() ? -1 : it->second;
    }

private:
    std::mutex m_mu;
    std::map<int64_t, int64_t> m_at[2];
};

// Polls dash's playlist, records when each segment appears there, copies it
// into the tmpfs folder and then publishes nginx's playlist (tokens taken
// out) that lists it.
class Mirror {
public:
    Mirror(int dash_port, std::string playlist_path, std::string out_dir, std::string playlist_name,
           Availability *avail)
        : m_client(dash_port), m_path(std::move(playlist_path)), m_dir(std::move(out_dir)),
          m_name(std::move(playlist_name)), m_avail(avail)
    {
    }
    void start(const cpu_set_t &cores)
    {
        m_cores = cores;
        m_thread = std::thread([this]() { run(); });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    int64_t segments() const { return m_copied.load(); }
    int target_ms() const { return m_target_ms.load(); }
    long errors() const { return m_errors.load(); }

private:
    void run()
    {
        pin_self(m_cores);
        int64_t last = -1;
        std::deque<std::string> kept;
        while (!m_stop) {
            const int64_t t0 = now_us();
            std::string text;
            int status = 0;
            Playlist pl;
            if (!m_client.get(m_path, &text, &status) || status != 200 || !parse_playlist(text, &pl)) {
                ++m_errors;
                sleep_ms(kMirrorPollMs);
                continue;
            }
            const int64_t answered = now_us();
            m_target_ms = pl.target_ms;
            const int64_t newest = pl.first_seq + (int64_t)pl.uris.size() - 1;
            bool changed = false;
            for (size_t i = 0; i < pl.uris.size(); ++i) {
                const int64_t seq = pl.first_seq + (int64_t)i;
                if (seq <= last) continue;
                if (last < 0 && seq != newest) continue;  // from the live edge on
                // dash answers a reload when a segment is finished: that
                // answer is the segment's appearance.
                m_avail->note(0, seq, answered);
                const std::string &uri = pl.uris[i];
                const std::string file = uri.substr(0, uri.find('?'));
                std::string body;
                if (!m_client.get(m_path.substr(0, m_path.rfind('/') + 1) + uri, &body, &status) || status != 200) {
                    ++m_errors;
                    break;
                }
                write_file(m_dir + "/" + file + ".tmp", body);
                fs::rename(m_dir + "/" + file + ".tmp", m_dir + "/" + file);
                kept.push_back(file);
                while (kept.size() > (size_t)kMirrorKept) {
                    fs::remove(m_dir + "/" + kept.front());
                    kept.pop_front();
                }
                last = seq;
                changed = true;
                ++m_copied;
            }
            if (changed) {
                // nginx lists only what the folder holds: the part of dash's
                // playlist up to the last segment copied.
                std::string out;
                std::istringstream in(text);
                std::string line;
                int64_t seq = pl.first_seq;
                std::string pending;  // tags before the next URI
                while (std::getline(in, line)) {
                    if (!line.empty() && line[0] != '#') {
                        if (seq > last) break;
                        out += pending + line.substr(0, line.find('?')) + "\n";
                        pending.clear();
                        ++seq;
                    } else {
                        pending += line + "\n";
                    }
                }
                write_file(m_dir + "/" + m_name + ".tmp", out);
                fs::rename(m_dir + "/" + m_name + ".tmp", m_dir + "/" + m_name);
                m_avail->note(1, last, now_us());
            }
            const int64_t wait = kMirrorPollMs * 1000 - (now_us() - t0);
            if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
        }
    }

    BlockingClient m_client;
    std::string m_path, m_dir, m_name;
    Availability *m_avail;
    cpu_set_t m_cores{};
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_copied{0};
    std::atomic<int> m_target_ms{0};
    std::atomic<long> m_errors{0};
};

// ---- the players ----

struct Target {
    int server = 0;  // 0 dash, 1 nginx
    int port = 0;
    std::string playlist;  // path with its query
    std::string dir;       // path prefix of relative segment URIs
};

enum class Phase { Waiting, Connecting, Sending, Head, Body };

struct Player {
    int fd = -1;
    Phase phase = Phase::Waiting;
    bool joined = false;
    int64_t wake_us = 0;
    std::string out;
    size_t out_off = 0;
    std::string in;  // head bytes (and a playlist's body)
    size_t body_left = 0;
    bool body_kept = false;  // playlist: keep the body
    bool close_after = false;
    int status = 0;
    // The current request: a playlist (seq -1) or a segment.
    int64_t req_seq = -1;
    int64_t playlist_start_us = 0;   // start of the load that listed the pending segments
    int64_t playlist_answer_us = 0;  // its answer
    bool listed_in_window = false;
    int target_ms = 2000;
    int64_t last_seq = -1;
    int64_t seq_before_load = -1;  // last_seq when the current playlist load began
    std::deque<std::pair<int64_t, std::string>> todo;  // segments still to fetch from the last listing
    // Figures of the window.
    long got = 0, late = 0, missed = 0, errors = 0, unknown_appearance = 0;
    std::vector<int32_t> delay_ms, avail_ms, wait_ms;
    uint64_t bytes = 0;
};

struct Window {
    int64_t start_us = 0, end_us = 0;
    bool in(int64_t t) const { return t >= start_us && t < end_us; }
};

class LoadThread {
public:
    LoadThread(const Target &t, const Window &w, Availability *a, std::vector<int64_t> joins)
        : m_t(t), m_w(w), m_avail(a), m_players(joins.size())
    {
        for (size_t i = 0; i < joins.size(); ++i) {
            m_players[i].wake_us = joins[i];
            m_timers.push({joins[i], i});
        }
    }
    void start(const cpu_set_t &cores, int64_t until_us)
    {
        m_thread = std::thread([this, cores, until_us]() {
            pin_self(cores);
            run(until_us);
        });
    }
    void join() { m_thread.join(); }
    std::vector<Player> &players() { return m_players; }

private:
    using Timer = std::pair<int64_t, size_t>;

    void run(int64_t until_us)
    {
        m_ep = epoll_create1(0);
        std::vector<epoll_event> evs(1024);
        std::vector<char> buf(256 * 1024);
        while (now_us() < until_us) {
            int64_t now = now_us();
            while (!m_timers.empty() && m_timers.top().first <= now) {
                Timer t = m_timers.top();
                m_timers.pop();
                Player &p = m_players[t.second];
                if (p.phase == Phase::Waiting && p.wake_us == t.first) load_playlist(t.second);
            }
            int timeout = 50;
            if (!m_timers.empty()) timeout = (int)std::clamp<int64_t>((m_timers.top().first - now) / 1000, 0, 50);
            int n = epoll_wait(m_ep, evs.data(), (int)evs.size(), timeout);
            for (int i = 0; i < n; ++i) on_event(evs[i].data.u64, evs[i].events, buf);
        }
        // Segments listed in the window and not had by now are late.
        for (Player &p : m_players) {
            if (p.req_seq >= 0 && p.listed_in_window) ++p.late;
            if (p.listed_in_window) p.late += (long)p.todo.size();
            if (p.fd >= 0) close(p.fd);
        }
        close(m_ep);
    }

    void fail(size_t i, const char *why)
    {
        Player &p = m_players[i];
        if (m_w.in(now_us())) ++p.errors;
        ++m_all_errors;
        if (m_first_error.empty()) m_first_error = why;
        if (p.fd >= 0) close(p.fd);
        p.fd = -1;
        p.todo.clear();
        p.req_seq = -1;
        schedule(i, now_us() + 200000);
    }

    void schedule(size_t i, int64_t at)
    {
        Player &p = m_players[i];
        p.phase = Phase::Waiting;
        p.wake_us = at;
        m_timers.push({at, i});
    }

    void send_request(size_t i, const std::string &path)
    {
        Player &p = m_players[i];
        p.out = request(path, m_t.port);
        p.out_off = 0;
        p.in.clear();
        p.body_left = 0;
        if (p.fd < 0) {
            p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            int one = 1;
            setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            set_congestion(p.fd);
            // Players come from many addresses, as real ones do (a server
            // limits the unanswered connections of one address): 127.0.0.2
            // to 127.0.0.201.
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + (uint32_t)(i % 200));
            bind(p.fd, (sockaddr *)&from, sizeof(from));
            sockaddr_in sa = local_addr(m_t.port);
            int rc = connect(p.fd, (sockaddr *)&sa, sizeof(sa));
            if (rc != 0 && errno != EINPROGRESS) {
                fail(i, "connect");
                return;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
            ev.data.u64 = i;
            epoll_ctl(m_ep, EPOLL_CTL_ADD, p.fd, &ev);
            p.phase = Phase::Connecting;
            return;
        }
        p.phase = Phase::Sending;
        flush(i);
    }

    void load_playlist(size_t i)
    {
        Player &p = m_players[i];
        p.joined = true;
        p.req_seq = -1;
        p.body_kept = true;
        p.playlist_start_us = now_us();
        p.seq_before_load = p.last_seq;
        send_request(i, m_t.playlist);
    }

    void next_segment(size_t i)
    {
        Player &p = m_players[i];
        if (p.todo.empty()) return;
        p.req_seq = p.todo.front().first;
        std::string uri = p.todo.front().second;
        p.todo.pop_front();
        p.body_kept = false;
        send_request(i, uri[0] == '/' ? uri : m_t.dir + uri);
    }

    void flush(size_t i)
    {
        Player &p = m_players[i];
        while (p.out_off < p.out.size()) {
            ssize_t n = send(p.fd, p.out.data() + p.out_off, p.out.size() - p.out_off, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                fail(i, "send");
                return;
            }
            p.out_off += (size_t)n;
        }
        p.phase = Phase::Head;
    }

    void on_event(size_t i, uint32_t events, std::vector<char> &buf)
    {
        Player &p = m_players[i];
        if (p.fd < 0) return;
        if (p.phase == Phase::Connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                fail(i, "connect");
                return;
            }
            p.phase = Phase::Sending;
        }
        if (p.phase == Phase::Sending) flush(i);
        if (p.fd < 0) return;
        if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
        for (;;) {
            ssize_t n = recv(p.fd, buf.data(), buf.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                // A close between requests (no answer owed) is a reconnect.
                if (p.phase == Phase::Waiting) {
                    close(p.fd);
                    p.fd = -1;
                    return;
                }
                fail(i, n == 0 ? "closed by the server" : "recv");
                return;
            }
            if (!take(i, buf.data(), (size_t)n)) return;
            if (p.fd < 0) return;
        }
    }

    // Bytes of an answer; false when the player failed.
    bool take(size_t i, const char *data, size_t n)
    {
        Player &p = m_players[i];
        if (p.phase != Phase::Head && p.phase != Phase::Body) {
            fail(i, "bytes nobody asked for");
            return false;
        }
        p.bytes += n;
        size_t off = 0;
        if (p.phase == Phase::Head) {
            size_t before = p.in.size();
            p.in.append(data, n);
            size_t end = p.in.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
            if (end == std::string::npos) {
                if (p.in.size() > 16384) fail(i, "head too long");
                return p.fd >= 0;
            }
            size_t len = 0;
            if (!parse_head(p.in.data(), end + 4, &p.status, &len, &p.close_after)) {
                fail(i, "bad head");
                return false;
            }
            off = n - (p.in.size() - (end + 4));
            p.in.erase(0, end + 4);
            p.in.clear();
            p.body_left = len;
            p.phase = Phase::Body;
        }
        size_t chunk = std::min(n - off, p.body_left);
        if (p.body_kept) p.in.append(data + off, chunk);
        p.body_left -= chunk;
        if (off + chunk < n) {
            fail(i, "bytes behind the answer");
            return false;
        }
        if (p.body_left == 0) answered(i);
        return p.fd >= 0;
    }

    void answered(size_t i)
    {
        Player &p = m_players[i];
        const int64_t now = now_us();
        if (p.close_after) {
            close(p.fd);
            p.fd = -1;
        }
        if (p.status != 200) {
            fail(i, p.req_seq < 0 ? "playlist refused" : "segment refused");
            return;
        }
        if (p.req_seq >= 0) {
            const int64_t delay = now - p.playlist_answer_us;
            if (p.listed_in_window) {
                ++p.got;
                p.delay_ms.push_back((int32_t)(delay / 1000));
                // Judged from the segment's appearance on this server; one
                // the mirror has not noted yet counts from the listing.
                int64_t at = m_avail->at(m_t.server, p.req_seq);
                if (at > 0) p.avail_ms.push_back((int32_t)((now - at) / 1000));
                else ++p.unknown_appearance;
                bench::HlsSegmentFigures seg;
                seg.appeared_ms = (double)(at > 0 ? at : p.playlist_answer_us) / 1000.0;
                seg.done_ms = (double)now / 1000.0;
                if (!bench::hls_segment_in_time(seg, bench::hls_appearance_bound_ms(p.target_ms))) ++p.late;
            }
            p.last_seq = p.req_seq;
            p.req_seq = -1;
        } else {
            Playlist pl;
            if (!parse_playlist(p.in, &pl)) {
                fail(i, "bad playlist");
                return;
            }
            p.target_ms = pl.target_ms;
            p.playlist_answer_us = now;
            p.listed_in_window = m_w.in(p.playlist_start_us);
            if (p.listed_in_window) {
                // dash holds a reload until its next segment is finished (up
                // to one target duration); a static server answers at once.
                const int64_t wait = now - p.playlist_start_us;
                p.wait_ms.push_back((int32_t)(wait / 1000));
                if (wait > 2 * (int64_t)p.target_ms * 1000) ++p.late;
            }
            const int64_t newest = pl.first_seq + (int64_t)pl.uris.size() - 1;
            if (p.last_seq < 0) p.last_seq = newest - 1;  // joins at the live edge
            if (pl.first_seq > p.last_seq + 1 && p.listed_in_window) p.missed += pl.first_seq - (p.last_seq + 1);
            for (size_t k = 0; k < pl.uris.size(); ++k) {
                int64_t seq = pl.first_seq + (int64_t)k;
                if (seq > p.last_seq) p.todo.emplace_back(seq, pl.uris[k]);
            }
            p.in.clear();
        }
        if (!p.todo.empty()) {
            next_segment(i);
            return;
        }
        // hls.js: the next load one target duration after this one began,
        // half of one when it brought nothing new.
        int64_t next = p.playlist_start_us + (int64_t)p.target_ms * (p.last_seq == p.seq_before_load ? 500 : 1000);
        schedule(i, std::max(next, now));
    }

    Target m_t;
    Window m_w;
    Availability *m_avail;
    std::vector<Player> m_players;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> m_timers;
    int m_ep = -1;
    std::thread m_thread;

public:
    // Failures of the whole run (the ramp included; a player retries after
    // 200 ms) and what the first one was.
    long m_all_errors = 0;
    std::string m_first_error;
};

}  // namespace

namespace {

struct Options {
    std::vector<int> steps{100, 200, 400, 800, 1600, 3200};
    int repeats = 2;
    int seconds = 20;
    int warmup = 4;
    int join_rate = 500;
    int server_core = 1;
    std::string load_cores = "4-7";
    int threads = 4;
    std::vector<std::string> servers{"dash", "nginx"};
    int res = 10;  // bisection resolution, % of the lower bound
    int minutes = 0;
    std::string log_level = "info";
    std::string dash_binary;  // another build of dash (compare two builds)
    std::string congestion;   // the load client's sockets' TCP congestion control
};

struct StepResult {
    bool ok = false;
    std::string line;
};

int percentile(std::vector<int32_t> &v, double q)
{
    if (v.empty()) return -1;
    size_t k = (size_t)(q * (double)(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + (long)k, v.end());
    return v[k];
}

pid_t nginx_worker(pid_t master)
{
    std::string c = read_file("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children");
    return (pid_t)atoi(c.c_str());
}

StepResult run_step(const Options &o, const Target &t, pid_t server_pid, Availability *avail, const cpu_set_t &load,
                    int n, int target_ms)
{
    const int64_t t0 = now_us() + 200000;
    std::vector<std::vector<int64_t>> joins((size_t)o.threads);
    int64_t last_join = t0;
    for (int k = 0; k < n; ++k) {
        last_join = t0 + (int64_t)k * 1000000 / o.join_rate;
        joins[(size_t)(k % o.threads)].push_back(last_join);
    }
    Window w;
    w.start_us = last_join + (int64_t)o.warmup * 1000000;
    w.end_us = w.start_us + (int64_t)o.seconds * 1000000;
    const int64_t until = w.end_us + (int64_t)target_ms * 1000 + 1000000;
    const long rss0 = bench::rss_kib(server_pid);
    std::vector<std::unique_ptr<LoadThread>> threads;
    for (auto &j : joins) threads.push_back(std::make_unique<LoadThread>(t, w, avail, j));
    for (auto &th : threads) th->start(load, until);

    std::this_thread::sleep_for(std::chrono::microseconds(std::max<int64_t>(0, w.start_us - now_us())));
    const double cpu0 = process_cpu_seconds(server_pid), self0 = self_cpu_seconds();
    auto j0 = bench::core_jiffies(o.server_core);
    std::this_thread::sleep_for(std::chrono::microseconds(std::max<int64_t>(0, w.end_us - now_us())));
    const double cpu1 = process_cpu_seconds(server_pid), self1 = self_cpu_seconds();
    auto j1 = bench::core_jiffies(o.server_core);
    const long rss1 = bench::rss_kib(server_pid);
    // The machine's one-minute load average at the window's end.
    std::string load_avg = read_file("/proc/loadavg");
    load_avg = load_avg.substr(0, load_avg.find(' '));
    for (auto &th : threads) th->join();

    long realtime = 0, late = 0, missed = 0, errors = 0, got = 0, unknown_appearance = 0;
    uint64_t bytes = 0;
    std::vector<int32_t> delays, avails, waits;
    const long expected = (long)o.seconds * 1000 / std::max(1, target_ms);
    std::string first_error;
    long all_errors = 0;
    for (auto &th : threads) {
        all_errors += th->m_all_errors;
        if (first_error.empty()) first_error = th->m_first_error;
        for (Player &p : th->players()) {
            if (p.errors == 0 && p.late == 0 && p.missed == 0 && p.got >= expected - 1) ++realtime;
            late += p.late;
            unknown_appearance += p.unknown_appearance;
            missed += p.missed;
            errors += p.errors;
            got += p.got;
            bytes += p.bytes;
            delays.insert(delays.end(), p.delay_ms.begin(), p.delay_ms.end());
            avails.insert(avails.end(), p.avail_ms.begin(), p.avail_ms.end());
            waits.insert(waits.end(), p.wait_ms.begin(), p.wait_ms.end());
        }
    }
    const double secs = (double)(w.end_us - w.start_us) / 1e6;
    const double cpu_pct = (cpu1 - cpu0) / secs * 100.0;
    const double busy = j1.second > j0.second ? 100.0 * (double)(j1.first - j0.first) / (double)(j1.second - j0.second)
                                              : -1;
    // Only a server process's first step measures its players' memory.
    static int steps_run[2] = {0, 0};
    const bool fresh = steps_run[t.server]++ == 0;
    char line[1280];
    snprintf(line, sizeof(line),
             "RESULT server=%s n=%d realtime=%ld/%d segments=%ld late=%ld missed=%ld errors=%ld "
             "playlist_ms_p50=%d p99=%d max=%d listed_to_done_ms_p50=%d p99=%d max=%d avail_to_done_ms_p50=%d p99=%d "
             "max=%d avail_bound_ms=%.0f unknown_appearance=%ld server_cpu_pct=%.1f "
             "us_per_player_s=%.1f kib_per_player=%.1f kib_fresh=%s server_rss_mib=%.1f recv_mbps=%.0f "
             "client_cpu_pct=%.0f core_busy_pct=%.0f load_avg=%s ok=%s errors_in_run=%ld%s%s",
             t.server == 0 ? "dash" : "nginx", n, realtime, n, got, late, missed, errors, percentile(waits, 0.5),
             percentile(waits, 0.99), percentile(waits, 1.0), percentile(delays, 0.5),
             percentile(delays, 0.99), percentile(delays, 1.0), percentile(avails, 0.5), percentile(avails, 0.99),
             percentile(avails, 1.0), bench::hls_appearance_bound_ms(target_ms), unknown_appearance, cpu_pct,
             (cpu1 - cpu0) / secs * 1e6 / n, (double)(rss1 - rss0) / n, fresh ? "yes" : "no", (double)rss1 / 1024.0,
             (double)bytes * 8 / 1e6 / ((double)(until - t0) / 1e6), (self1 - self0) / secs * 100.0, busy,
             load_avg.c_str(), realtime == n ? "yes" : "no", all_errors, first_error.empty() ? "" : " first_error=",
             first_error.empty() ? "" : first_error.c_str());
    StepResult r;
    r.ok = realtime == n;
    r.line = line;
    printf("%s\n", line);
    fflush(stdout);
    // Let the players' connections go before the next run.
    sleep_ms(2000);
    return r;
}

std::vector<int> split_ints(const std::string &s)
{
    std::vector<int> v;
    std::istringstream in(s);
    int x;
    while (in >> x) v.push_back(x);
    return v;
}

std::vector<std::string> split_words(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string x;
    while (in >> x) v.push_back(x);
    return v;
}

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i += 2) {
        std::string k = argv[i];
        if (i + 1 >= argc) {
            // A lone word (--help, a typo) must not start a full run with the defaults.
            fprintf(stderr, "dash_load: option %s without a value (see the head of bench/dash_load.cpp)\n", k.c_str());
            return 2;
        }
        std::string v = argv[i + 1];
        if (k == "--steps") o.steps = split_ints(v);
        else if (k == "--repeats") o.repeats = atoi(v.c_str());
        else if (k == "--seconds") o.seconds = atoi(v.c_str());
        else if (k == "--warmup") o.warmup = atoi(v.c_str());
        else if (k == "--join-rate") o.join_rate = atoi(v.c_str());
        else if (k == "--server-core") o.server_core = atoi(v.c_str());
        else if (k == "--load-cores") o.load_cores = v;
        else if (k == "--threads") o.threads = atoi(v.c_str());
        else if (k == "--servers") o.servers = split_words(v);
        else if (k == "--res") o.res = atoi(v.c_str());
        else if (k == "--minutes") o.minutes = atoi(v.c_str());
        else if (k == "--log-level") o.log_level = v;
        else if (k == "--dash-binary") o.dash_binary = v;
        else if (k == "--congestion") o.congestion = v;
        else {
            fprintf(stderr, "dash_load: unknown option %s (see the head of bench/dash_load.cpp)\n", k.c_str());
            return 2;
        }
    }
    cpu_set_t load;
    if (o.steps.empty() || o.repeats < 1 || o.seconds < 4 || o.join_rate < 1 || o.threads < 1 ||
        !parse_cores(o.load_cores, &load)) {
        fprintf(stderr, "dash_load: bad options\n");
        return 2;
    }
    bool want[2] = {false, false};
    for (const std::string &s : o.servers) {
        if (s == "dash") want[0] = true;
        else if (s == "nginx") want[1] = true;
        else {
            fprintf(stderr, "dash_load: unknown server %s\n", s.c_str());
            return 2;
        }
    }
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    pin_self(load);

    if (o.minutes <= 0) {
        // Enough media for the coarse steps and a bisection of each server.
        int per_rep = 0;
        for (int n : o.steps) per_rep += n / o.join_rate + o.warmup + o.seconds + 6;
        int biggest = *std::max_element(o.steps.begin(), o.steps.end());
        int bisect = 6 * o.repeats * (biggest / o.join_rate + o.warmup + o.seconds + 6);
        o.minutes = ((int)o.servers.size() * (o.repeats * per_rep + bisect)) / 60 + 3;
    }
    g_congestion = o.congestion;
    if (!g_congestion.empty()) {
        // A name the kernel does not offer (or may not load) is refused now,
        // not found in the figures.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        const bool taken = setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, g_congestion.data(),
                                      (socklen_t)g_congestion.size()) == 0;
        close(fd);
        if (!taken) {
            fprintf(stderr, "dash_load: congestion control %s not available: %s\n", g_congestion.c_str(),
                    strerror(errno));
            return 2;
        }
    }
    std::vector<MediaFrame> frames;
    AdtsHeader adts;
    TempDir media_dir("qorv-dash-load-media");
    if (!make_frames(media_dir.path(), o.minutes, &frames, &adts)) return 1;
    std::vector<uint64_t> due;
    due.reserve(frames.size());
    for (const MediaFrame &f : frames) due.push_back(f.timestamp_ms);
    fprintf(stderr, "dash_load: %d min of media, %zu frames\n", o.minutes, frames.size());

    FakeKeyAgent agent(random_text(32));
    if (agent.start() != 0) {
        fprintf(stderr, "dash_load: cannot start the key agent\n");
        return 1;
    }
    TolmTestServerOptions topt;
    topt.frames = std::move(frames);
    topt.stream_info.width = 1280;
    topt.stream_info.height = 720;
    topt.stream_info.fps = 25;
    topt.stream_info.audio_codec = 4;
    topt.stream_info.channels = adts.channels;
    topt.stream_info.sample_rate = adts.sample_rate;
    topt.frame_interval_ms = 0;  // paced below by timestamp
    TolmTestServer transport(std::move(topt));
    transport.set_frame_budget(0);
    if (transport.start() != 0) {
        fprintf(stderr, "dash_load: the transport cannot listen\n");
        return 1;
    }
    // Frames are released by their timestamps from the pull's start, as a
    // frame budget (a late pacer releases what is due, no more).
    std::atomic<bool> pacing{true};
    std::thread pacer([&]() {
        pin_self(load);
        int seen = 0;
        size_t base = 0, count = 0;
        int64_t start = 0;
        while (pacing) {
            int c = transport.connection_count();
            if (c != seen) {
                seen = c;
                base = transport.frames_sent();
                count = 0;
                start = now_us();
                transport.set_frame_budget(base);
            }
            if (seen > 0) {
                const uint64_t elapsed = (uint64_t)(now_us() - start) / 1000;
                size_t before = count;
                while (count < due.size() && due[count] <= elapsed) ++count;
                if (count != before) transport.set_frame_budget(base + count);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    TempDir dir("qorv-dash-load");
    const std::string stream_secret = random_text(32);
    const int hls_port = free_tcp_port(), http_port = free_tcp_port(), nginx_port = free_tcp_port();
    fs::create_directories(dir.file("logs"));
    std::string y = "configuration_center: local\nenable_url_short_token: false\n"
                    "dash:\n  region: bench\n  jwt_timeout: 120\n  thread_pool_size: 1\n";
    y += "unix:\n  addr: " + agent.socket_path() + "\n";
    y += "log:\n  path: " + dir.file("logs") + "/\n  level: " + o.log_level + "\n  mode: file\n";
    y += "http:\n  addr: 127.0.0.1\n  listen: " + std::to_string(http_port) + "\n";
    y += "modules:\n  hls:\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listen_ip: \"127.0.0.1\"\n"
         "    listen: " + std::to_string(hls_port) + "\n    listen_tls: 0\n    hls_window_size: 6\n"
         "    hls_fragment_size: 2\n";
    y += "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " +
         std::to_string(free_tcp_port()) + "\n";
    y += "redis_address:\n  ip: 127.0.0.1\n  port: " + std::to_string(free_tcp_port()) + "\n";
    y += "jwt_stream:\n  cur_passwd: \"" + agent.encrypt_field(stream_secret) + "\"\n  old_passwd: \"" +
         agent.encrypt_field(random_text(32)) + "\"\n";
    y += "jwt_interface:\n  cur_passwd: \"" + agent.encrypt_field(random_text(32)) + "\"\n";
    y += "server:\n  live:\n    device_timeout: 30\n    client_timeout: 30\n    data_timeout: 15\n";
    if (!write_file(dir.file("dash.yaml"), y)) return 1;

    const std::string dash_binary = o.dash_binary.empty() ? binary_dir() + "/media/dash/dash" : o.dash_binary;
    ChildOptions copt;
    copt.output = ChildOptions::Output::File;
    copt.output_file = dir.file("dash.out");
    copt.cwd = dir.path();
    copt.search_path = true;
    ChildProcess dash({"taskset", "-c", std::to_string(o.server_core), dash_binary, "-c", dir.file("dash.yaml")},
                      copt);
    if (!dash.started() || !wait_port(hls_port, 20000)) {
        fprintf(stderr, "dash_load: dash did not start:\n%s\n", read_file(dir.file("dash.out")).c_str());
        return 1;
    }

    const std::string device = "DEVLOAD1";
    std::string claims = "{\"device_id\":\"" + device +
                         "\",\"channel_id\":1,\"stream_type\":1,\"play_mode\":\"live\",\"access_mode\":\"PublicCloud\","
                         "\"inner_addr\":\"127.0.0.1:" + std::to_string(transport.port()) +
                         "\",\"user_id\":\"bench\",\"tenant_id\":\"bench\",\"link_key\":\"bench\",\"expire_time\":" +
                         std::to_string((long long)time(nullptr) + 12 * 3600) + "}";
    char *jwt = generate_jwt_token(0, claims.c_str(), stream_secret.data(), (int)stream_secret.size());
    if (jwt == nullptr) return 1;
    const std::string dash_playlist = "/live/" + device + ".m3u8?token=" + jwt;
    jwt_token_free(jwt);

    // The static copy on tmpfs.
    std::string shm = "/dev/shm/qorv-dash-load-XXXXXX";
    if (mkdtemp(shm.data()) == nullptr) {
        fprintf(stderr, "dash_load: no folder in /dev/shm\n");
        return 1;
    }
    fs::create_directories(shm + "/live");
    Availability avail;
    Mirror mirror(hls_port, dash_playlist, shm + "/live", device + ".m3u8", &avail);
    mirror.start(load);

    const std::string ng = dir.file("nginx");
    fs::create_directories(ng + "/logs");
    const std::string nconf =
        "worker_processes 1;\nworker_rlimit_nofile 200000;\ndaemon off;\nmaster_process on;\nuser root;\n"
        "pid " + ng + "/nginx.pid;\nerror_log " + ng + "/logs/error.log warn;\n"
        "events { worker_connections 65536; multi_accept on; }\n"
        "http {\n  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n"
        "  default_type application/octet-stream;\n  access_log " + ng + "/logs/access.log;\n"
        "  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n  keepalive_timeout 65;\n"
        "  keepalive_requests 1000000;\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(nginx_port) + ";\n    root " + shm +
        ";\n    location / { }\n  }\n}\n";
    write_file(ng + "/nginx.conf", nconf);
    std::unique_ptr<ChildProcess> nginx;
    pid_t nginx_pid = 0;
    if (want[1]) {
        ChildOptions nopt;
        nopt.output = ChildOptions::Output::File;
        nopt.output_file = ng + "/nginx.out";
        nopt.search_path = true;
        nginx = std::make_unique<ChildProcess>(
            std::vector<std::string>{"taskset", "-c", std::to_string(o.server_core), "nginx", "-p", ng, "-e",
                                     ng + "/logs/error.log", "-c", ng + "/nginx.conf"},
            nopt);
        if (!nginx->started() || !wait_port(nginx_port, 20000)) {
            fprintf(stderr, "dash_load: nginx did not start:\n%s\n", read_file(ng + "/nginx.out").c_str());
            return 1;
        }
        for (int i = 0; i < 100 && nginx_pid == 0; ++i) {
            nginx_pid = nginx_worker(nginx->pid());
            if (nginx_pid == 0) sleep_ms(50);
        }
    }

    // dash keeps its last segments in memory: the first step begins once
    // that store is full, so that its growth is not counted as players'.
    for (int i = 0; i < 2400 && mirror.segments() < kMirrorKept + 2 && !g_stop; ++i) sleep_ms(50);
    if (mirror.segments() < kMirrorKept + 2) {
        fprintf(stderr, "dash_load: no segments from dash (mirror errors %ld)\n%s\n", mirror.errors(),
                read_file(dir.file("dash.out")).c_str());
        return 1;
    }
    const int target_ms = mirror.target_ms();
    fprintf(stderr, "dash_load: live, target duration %d ms; dash pid %d, nginx worker %d, server core %d\n",
            target_ms, (int)dash.pid(), (int)nginx_pid, o.server_core);

    Target targets[2];
    targets[0] = {0, hls_port, dash_playlist, "/live/"};
    targets[1] = {1, nginx_port, "/live/" + device + ".m3u8", "/live/"};
    const pid_t pids[2] = {dash.pid(), nginx_pid};
    std::vector<std::string> lines;
    // Passes of each server at each N.
    std::map<std::pair<int, int>, int> passes;
    auto run_n = [&](int s, int n) {
        for (int r = 0; r < o.repeats && !g_stop; ++r) {
            StepResult res = run_step(o, targets[s], pids[s], &avail, load, n, target_ms);
            lines.push_back(res.line);
            if (res.ok) ++passes[{s, n}];
        }
    };
    int lo[2] = {0, 0}, hi[2] = {0, 0};
    for (int n : o.steps) {
        if (g_stop) break;
        bool any = false;
        // The servers' repeats at one N alternate.
        for (int r = 0; r < o.repeats && !g_stop; ++r)
            for (int s = 0; s < 2; ++s) {
                if (!want[s] || hi[s] != 0) continue;
                any = true;
                StepResult res = run_step(o, targets[s], pids[s], &avail, load, n, target_ms);
                lines.push_back(res.line);
                if (res.ok) ++passes[{s, n}];
            }
        for (int s = 0; s < 2; ++s) {
            if (!want[s] || hi[s] != 0) continue;
            if (passes[{s, n}] == o.repeats) lo[s] = n;
            else hi[s] = n;
        }
        if (!any) break;
        if ((!want[0] || hi[0]) && (!want[1] || hi[1])) break;
    }
    for (int s = 0; s < 2; ++s) {
        while (want[s] && hi[s] != 0 && !g_stop && (hi[s] - lo[s]) * 100 > o.res * std::max(lo[s], 1)) {
            int mid = (lo[s] + hi[s]) / 2;
            run_n(s, mid);
            if (passes[{s, mid}] == o.repeats) lo[s] = mid;
            else hi[s] = mid;
        }
    }
    const char *names[2] = {"dash", "nginx"};
    // The congestion control decides how much pacing the kernel does for
    // both servers, and the two differ in how their players' fetches are
    // spread over a segment: the figures hold for the one named here.
    std::string cc = read_file("/proc/sys/net/ipv4/tcp_congestion_control");
    while (!cc.empty() && (cc.back() == '\n' || cc.back() == ' ')) cc.pop_back();
    printf("\nmachine: %d cores, TCP congestion control %s (the servers' sockets), load client's sockets %s, "
           "load average %s",
           (int)sysconf(_SC_NPROCESSORS_ONLN), cc.empty() ? "unknown" : cc.c_str(),
           g_congestion.empty() ? "the same" : g_congestion.c_str(), read_file("/proc/loadavg").c_str());
    for (int s = 0; s < 2; ++s)
        if (want[s])
            printf("largest N with every player in real time in every repeat: %s %d (first failing: %d)\n", names[s],
                   lo[s], hi[s]);
    fflush(stdout);

    mirror.stop();
    if (nginx) nginx->stop(3000);
    dash.stop(5000);
    pacing = false;
    pacer.join();
    transport.stop();
    agent.stop();
    fs::remove_all(shm);
    return 0;
}
