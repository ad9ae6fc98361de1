// psgate receive-side load: N simulated GB28181 cameras, each sending about
// 4 Mbit/s of H.264 + G.711 as PS over RTP/UDP on loopback, received by
// psgate's own device path, with one counting consumer per stream.
//
//   psgate_load -mode recv   -n 300 -seconds 20   one UDP receive thread demuxes every stream
//   (start it under `taskset -c RECV_CORE` and give -sender-cpus LIST: the
//   senders move to those cores, everything else stays on RECV_CORE)
//   psgate_load -mode worker -n 300 -seconds 20   one psgate worker with GB28181UdpConn per
//                                                 camera (receive threads as the worker assigns
//                                                 them) and a counting stream hub
//
// Prints one line: RESULT mode n seconds frames_sent frames_got loss_pct
// cpu_pct (of one core, the receiving threads only) cpu_pct_per_camera
// rss_kb_per_camera mbps_per_camera (the media's rate), mbps_sent_per_camera
// (what the senders really sent over the window), sender_late_ms_max (how
// far behind its schedule a sender ever got), udp_drops (datagrams the
// kernel dropped at our receive sockets), udp_rcvbuf_errors (the host's
// counter over the run), lag_ms_p50/p99/max (a frame's arrival at the
// consumer less its due time at the sender) and lag_growth_ms (mean lag in
// the window's last 2 s less that of its first 2 s), cameras_with_loss and
// lost_max_per_camera (a few frames on every camera, or many on a few: a
// stream that stalled or ended).  Run by hand
// (bench/README.md).
#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tolm_log.h"
#include "bench_options.h"
#include "config/tolm_config.h"
#include "gb28181_conn.h"
#include "ps_session_settings.h"
#include "ps_source.h"
#include "net/tolm_server.h"
#include "psgate_config.h"
#include "psgate_worker.h"
#include "rtp_ps_demuxer.h"
#include "stream/source.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tools/ps_camera/ps_camera.h"
#include "udp_recv_manager.h"

using namespace qorv::test;

namespace {

constexpr int kMaxCams = 4096;
// The device side's keep-alive period (microseconds): the streams' starts are spread
// over it in "worker" mode.
constexpr int64_t kKeepAliveSpreadUs = 5000000;
std::atomic<uint64_t> g_got[kMaxCams];

// ---- receive lag: each frame's arrival against its due time ----

struct LagClock {
    uint64_t t0_us = 0;
    uint64_t span_ms = 0;
    std::vector<uint64_t> offset_ms;     // per camera
    std::vector<uint64_t> due_ms;        // per counted frame of one loop
    uint64_t window_start_us = 0, window_end_us = 0;
};
LagClock g_lag;
constexpr int kLagBuckets = 10001;  // 1 ms each; the last holds 10 s and more
std::atomic<uint32_t> g_lag_hist[kLagBuckets];
std::atomic<uint64_t> g_lag_early_sum{0}, g_lag_early_n{0}, g_lag_late_sum{0}, g_lag_late_n{0};

// Frame number `k` of camera `cam` (counted the way the consumer counts)
// has arrived now.
void note_arrival(int cam, uint64_t k, uint64_t now)
{
    if (now < g_lag.window_start_us || now >= g_lag.window_end_us || g_lag.due_ms.empty()) return;
    const uint64_t per_loop = g_lag.due_ms.size();
    const uint64_t due = g_lag.t0_us +
                         (g_lag.offset_ms[(size_t)cam] + (k / per_loop) * g_lag.span_ms + g_lag.due_ms[k % per_loop]) * 1000;
    const int64_t lag_ms = now > due ? (int64_t)((now - due) / 1000) : 0;
    g_lag_hist[std::min<int64_t>(lag_ms, kLagBuckets - 1)]++;
    if (now < g_lag.window_start_us + 2000000) {
        g_lag_early_sum += (uint64_t)lag_ms;
        g_lag_early_n++;
    } else if (now >= g_lag.window_end_us - 2000000) {
        g_lag_late_sum += (uint64_t)lag_ms;
        g_lag_late_n++;
    }
}

double lag_percentile(double q)
{
    uint64_t total = 0;
    for (auto &b : g_lag_hist) total += b.load();
    if (total == 0) return -1;
    uint64_t want = (uint64_t)(q * (double)(total - 1)), seen = 0;
    for (int i = 0; i < kLagBuckets; ++i) {
        seen += g_lag_hist[i].load();
        if (seen > want) return i;
    }
    return kLagBuckets - 1;
}

// Datagrams the kernel dropped at the receive sockets bound to `ports`
// (the "drops" column of /proc/net/udp).
uint64_t socket_drops(const std::set<uint16_t> &ports)
{
    std::string t = read_file("/proc/net/udp");
    uint64_t drops = 0;
    size_t pos = t.find('\n');
    while (pos != std::string::npos && pos + 1 < t.size()) {
        size_t end = t.find('\n', pos + 1);
        std::string line = t.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        pos = end;
        unsigned sl, lport = 0;
        char laddr[64];
        if (sscanf(line.c_str(), " %u: %63[0-9A-Fa-f]:%x", &sl, laddr, &lport) != 3) continue;
        if (!ports.count((uint16_t)lport)) continue;
        // The drops count is the last field.
        size_t last = line.find_last_not_of(' ');
        size_t sp = line.find_last_of(' ', last);
        drops += strtoull(line.c_str() + sp + 1, nullptr, 10);
    }
    return drops;
}

// The host's UDP RcvbufErrors (from /proc/net/snmp).
uint64_t udp_rcvbuf_errors()
{
    std::string t = read_file("/proc/net/snmp");
    size_t h = t.find("Udp: ");
    if (h == std::string::npos) return 0;
    size_t v = t.find("Udp: ", h + 5);
    if (v == std::string::npos) return 0;
    auto words = [](const std::string &line) {
        std::vector<std::string> w;
        size_t i = 0;
        while (i < line.size()) {
            size_t j = line.find_first_of(" \n", i);
            if (j == std::string::npos) j = line.size();
            if (j > i) w.push_back(line.substr(i, j - i));
            if (j < line.size() && line[j] == '\n') break;
            i = j + 1;
        }
        return w;
    };
    std::vector<std::string> names = words(t.substr(h)), values = words(t.substr(v));
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        if (names[i] == "RcvbufErrors") return strtoull(values[i].c_str(), nullptr, 10);
    return 0;
}
std::mutex g_tid_lock;
std::set<long> g_sender_tids;

long gettid_() { return (long)syscall(SYS_gettid); }

uint64_t now_us()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU seconds of every thread of this process except the listed ones.
double cpu_seconds_except(const std::set<long> &skip)
{
    double total = 0;
    long hz = sysconf(_SC_CLK_TCK);
    DIR *d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        long tid = atol(e->d_name);
        if (skip.count(tid)) continue;
        std::string p = std::string("/proc/self/task/") + e->d_name + "/stat";
        std::string s = read_file(p);
        size_t rp = s.rfind(')');
        if (rp == std::string::npos) continue;
        // Fields after the name: state(3) ... utime(14) stime(15).
        const char *q = s.c_str() + rp + 2;
        unsigned long ut = 0, st = 0;
        int field = 3;
        while (*q && field < 14) {
            if (*q == ' ') field++;
            q++;
        }
        sscanf(q, "%lu %lu", &ut, &st);
        total += (double)(ut + st) / (double)hz;
    }
    closedir(d);
    return total;
}

long rss_kb()
{
    std::string s = read_file("/proc/self/statm");
    long pages = 0, rss = 0;
    sscanf(s.c_str(), "%ld %ld", &pages, &rss);
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---- media ----

std::vector<MediaFrame> make_media(const std::string &dir, int seconds, int kbps)
{
    std::string out = dir + "/load.h264";
    std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t " +
                      std::to_string(seconds) + " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 25 -b:v " +
                      std::to_string(kbps) + "k -maxrate " + std::to_string(kbps) + "k -bufsize " +
                      std::to_string(kbps * 2) + "k -x264-params aud=1 -f h264 " + shell_quote(out);
    if (run_command(cmd) != 0) return {};
    std::string es = read_file(out);
    auto video = split_h264_access_units(std::vector<uint8_t>(es.begin(), es.end()), 25);
    G711Params gp;
    gp.duration_ms = seconds * 1000;
    return interleave(video, g711a_frames(gp));
}

// One camera's packets, per frame, built once; each camera rewrites seq
// and SSRC as it sends.
struct Template {
    std::vector<std::vector<std::vector<uint8_t>>> frames;  // packets per frame
    std::vector<uint64_t> ts;
    uint64_t span_ms = 0;
    uint64_t bytes = 0;
};

Template make_template(const std::vector<MediaFrame> &media)
{
    Template t;
    PsCamera cam;
    for (const auto &f : media) {
        t.frames.push_back(cam.rtp_packets(f));
        t.ts.push_back(f.timestamp_ms);
        for (auto &p : t.frames.back()) t.bytes += p.size();
    }
    t.span_ms = media.back().timestamp_ms + 40;
    return t;
}

struct Cam {
    int fd = -1;
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    uint64_t offset_ms = 0;  // stagger
    uint64_t frames_sent = 0;
};

std::atomic<uint64_t> g_window_bytes_sent{0};
cpu_set_t g_sender_cpus;
bool g_pin_senders = false;

// "2-3,6" -> a CPU set; false on a malformed list.
bool parse_cpus(const std::string &text, cpu_set_t *set)
{
    CPU_ZERO(set);
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(',', i);
        std::string part = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
        int a = -1, b = -1;
        if (sscanf(part.c_str(), "%d-%d", &a, &b) == 2 || (sscanf(part.c_str(), "%d", &a) == 1 && (b = a) >= 0)) {
            if (a < 0 || b < a || b >= CPU_SETSIZE) return false;
            for (int c = a; c <= b; ++c) CPU_SET(c, set);
        } else {
            return false;
        }
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return CPU_COUNT(set) > 0;
}
std::atomic<uint64_t> g_sender_late_us{0};

void sender(const Template &t, std::vector<Cam> *cams, size_t from, size_t to, uint64_t t0, uint64_t end_us,
            std::atomic<bool> *stop)
{
    {
        std::lock_guard<std::mutex> g(g_tid_lock);
        g_sender_tids.insert(gettid_());
    }
    // The senders stand for the cameras: off the receiving side's cores.
    if (g_pin_senders) sched_setaffinity(0, sizeof(g_sender_cpus), &g_sender_cpus);
    size_t nf = t.frames.size();
    uint64_t window_bytes = 0, late_max = 0;
    std::vector<size_t> next(to - from, 0);
    std::vector<uint64_t> loop(to - from, 0);
    uint8_t buf[2048];
    while (!stop->load()) {
        uint64_t now = now_us();
        if (now >= end_us) break;
        uint64_t min_due = UINT64_MAX;
        for (size_t i = from; i < to; i++) {
            Cam &c = (*cams)[i];
            size_t k = i - from;
            for (;;) {
                uint64_t due = t0 + (c.offset_ms + loop[k] * t.span_ms + t.ts[next[k]]) * 1000;
                if (due > now) {
                    min_due = std::min(min_due, due);
                    break;
                }
                late_max = std::max(late_max, now - due);
                uint32_t ts90 = (uint32_t)((loop[k] * t.span_ms + t.ts[next[k]]) * 90);
                for (const auto &p : t.frames[next[k]]) {
                    memcpy(buf, p.data(), p.size());
                    buf[2] = (uint8_t)(c.seq >> 8);
                    buf[3] = (uint8_t)c.seq;
                    c.seq++;
                    buf[4] = (uint8_t)(ts90 >> 24);
                    buf[5] = (uint8_t)(ts90 >> 16);
                    buf[6] = (uint8_t)(ts90 >> 8);
                    buf[7] = (uint8_t)ts90;
                    buf[8] = (uint8_t)(c.ssrc >> 24);
                    buf[9] = (uint8_t)(c.ssrc >> 16);
                    buf[10] = (uint8_t)(c.ssrc >> 8);
                    buf[11] = (uint8_t)c.ssrc;
                    while (send(c.fd, buf, p.size(), 0) < 0 && errno == EAGAIN) std::this_thread::yield();
                    if (now >= g_lag.window_start_us && now < g_lag.window_end_us) window_bytes += p.size();
                }
                c.frames_sent++;
                if (++next[k] == nf) {
                    next[k] = 0;
                    loop[k]++;
                }
            }
        }
        uint64_t n2 = now_us();
        if (min_due > n2) {
            uint64_t w = min_due - n2;
            std::this_thread::sleep_for(std::chrono::microseconds(w > 5000 ? 5000 : w));
        }
    }
    g_window_bytes_sent += window_bytes;
    uint64_t prev = g_sender_late_us.load();
    while (late_max > prev && !g_sender_late_us.compare_exchange_weak(prev, late_max)) {
    }
}

int udp_bound(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof(a)) != 0) return -1;
    socklen_t l = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &l);
    *port = ntohs(a.sin_port);
    int sz = 2 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
    return fd;
}

int udp_to(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sz = 2 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
    if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) return -1;
    return fd;
}

// ---- "recv" mode: one receive thread, demux on it ----

struct Sink : RtpPsDemuxerHandler {
    int idx = 0;
    RtpPsDemuxer demux{1, this};
    void on_tolm_frame_callback(OstnetSharedPtrMessage &, bool, int, uint64_t) override
    {
        note_arrival(idx, g_got[idx]++, now_us());
    }
    void on_bye_callback() override {}
    static void cb(const char *data, int len, void *arg)
    {
        auto *s = (Sink *)arg;
        ForEachUdpDatagram(data, len, [s](const char *d, int n) { s->demux.rtp_demuxer_input((const uint8_t *)d, n); });
    }
};

// ---- "worker" mode: the counting stream hub ----

// The device connections' session host: fixed settings.
class BenchHost : public psgate::SessionHost {
public:
    psgate::SessionSettings settings;
    psgate::SessionSettings session_settings() const override { return settings; }
};

class CountingSource : public psgate::PsgateSource {
public:
    using psgate::PsgateSource::PsgateSource;
    int idx = -1;
    int send_to_all_client(OstnetSharedPtrMessage *msg, bool) override
    {
        if (idx < 0) idx = atoi(m_stream_name.c_str() + 4);
        const auto *d = (const uint8_t *)msg->data();
        if (msg->data_len() > 2 && d[0] == 1 && d[1] == 2 && idx >= 0 && idx < kMaxCams)
            note_arrival(idx, g_got[idx]++, now_us());
        return 0;
    }
};

::Source *make_counting(const std::string &mode, const std::string &name, ::TolmWorker *w)
{
    return new CountingSource(mode, name, w);
}

int usage()
{
    fprintf(stderr, "usage: psgate_load -mode recv|worker -n N -seconds S [-kbps K] [-senders T] "
                    "[-sender-cpus LIST]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string mode = "recv";
    int n = 100, seconds = 20, kbps = 3900, senders = 4;
    const bool parsed = bench::parse_option_pairs(argc, argv, [&](const std::string &a, const char *v) {
        if (a == "-mode") mode = v;
        else if (a == "-n") n = atoi(v);
        else if (a == "-seconds") seconds = atoi(v);
        else if (a == "-kbps") kbps = atoi(v);
        else if (a == "-senders") senders = atoi(v);
        else if (a == "-sender-cpus") {
            if (!parse_cpus(v, &g_sender_cpus)) n = -1;
            g_pin_senders = true;
        } else return false;
        return true;
    });
    if (!parsed || n < 1 || n > kMaxCams || seconds < 2 || senders < 1) return usage();
    if (g_tolm_log) g_tolm_log->set_log_level(1);
    TempDir dir("psgate_load");
    auto media = make_media(dir.path(), 10, kbps);
    if (media.empty()) {
        fprintf(stderr, "psgate_load: ffmpeg could not make the media\n");
        return 1;
    }
    Template tpl = make_template(media);
    double mbps = (double)tpl.bytes * 8 / ((double)tpl.span_ms / 1000.0) / 1e6;

    std::vector<Cam> cams((size_t)n);
    std::vector<int> rx_fds((size_t)n);
    std::vector<uint16_t> ports((size_t)n);
    for (int i = 0; i < n; i++) {
        rx_fds[i] = udp_bound(&ports[i]);
        cams[i].fd = udp_to(ports[i]);
        cams[i].ssrc = 0x10000000u + (uint32_t)i;
        cams[i].seq = (uint16_t)(i * 977);
        cams[i].offset_ms = (uint64_t)(i * 40) / (uint64_t)n;  // spread over one frame time
        if (rx_fds[i] < 0 || cams[i].fd < 0) {
            fprintf(stderr, "psgate_load: out of sockets at %d\n", i);
            return 1;
        }
    }
    long rss0 = rss_kb();

    std::vector<Sink *> sinks;
    std::vector<std::shared_ptr<UdpRecvChannel>> channels;
    UdpRecvManager *recv = nullptr;
    PsgateWorker *worker = nullptr;
    FakeUnitdesk unitdesk;
    if (mode == "recv") {
        recv = new UdpRecvManager(1, true);
        if (recv->Init() != 0) return 1;
        for (int i = 0; i < n; i++) {
            auto *s = new Sink();
            s->idx = i;
            s->demux.rtp_ps_demuxer_init(99, "MP2P");
            sinks.push_back(s);
            auto ch = std::make_shared<UdpRecvChannel>(rx_fds[i], &Sink::cb, s);
            channels.push_back(ch);
            if (recv->RegisterRecvInfo(i, ch, "dev" + std::to_string(i), "cam_" + std::to_string(i),
                                       cams[i].ssrc) != 0)
                return 1;
        }
    } else {
        // The unitdesk stand-in is a peer outside the system, like the
        // cameras: its threads (made by start, inheriting this thread's
        // mask) run on the senders' cores, so that its answers to the
        // keep-alives are not starved by the receiving side under test
        // (late answers end streams by their keep-alive timeout).
        cpu_set_t own;
        const bool moved = g_pin_senders && sched_getaffinity(0, sizeof(own), &own) == 0 &&
                           sched_setaffinity(0, sizeof(g_sender_cpus), &g_sender_cpus) == 0;
        const int started = unitdesk.start();
        if (moved) sched_setaffinity(0, sizeof(own), &own);
        if (started != 0) return 1;
        psgate::SessionSettings st;
        st.unitdesk_port = (uint16_t)unitdesk.port();
        st.interface_secret = "bench-interface-secret";
        psgate::SessionTimeouts live;
        live.client_timeout = 3600000;
        st.timeouts["live"] = live;
        static BenchHost host;
        static TolmConfig config;
        static ::TolmServer server{config};
        host.settings = st;
        server.set_transport_host(&host);
        static PsgateConfig psgate_config;
        worker = new PsgateWorker(2, psgate_config, &make_counting);
        if (worker->init() != 0) return 1;
        for (int i = 0; i < n; i++) {
            psgate::DeviceConnParams p;
            p.transport = "udp";
            p.fd = rx_fds[i];
            p.log_handle = 1000 + i;
            p.stream_name = "cam_" + std::to_string(i);
            p.device_id = "dev" + std::to_string(i);
            p.session_id = "s" + std::to_string(i);
            p.play_mode = "live";
            p.check_info = std::make_shared<GbCkeckInfo>();
            worker->add_new_conn(new psgate::GB28181UdpConn(p, &server));
            // Streams that start in the same instant keep their keep-alives
            // in step: hundreds of requests at once overflow the stand-in's
            // small listen queue, the late ones time out and their streams
            // end (a bench artifact, not the receive path's loss).  Cameras
            // come up spread over one keep-alive period instead.
            std::this_thread::sleep_for(std::chrono::microseconds(kKeepAliveSpreadUs / n));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::atomic<bool> stop{false};
    uint64_t t0 = now_us() + 200000;
    uint64_t end = t0 + (uint64_t)seconds * 1000000;
    // The window measured: after 2 s of warm-up to the end of sending.
    g_lag.t0_us = t0;
    g_lag.span_ms = tpl.span_ms;
    for (const Cam &c : cams) g_lag.offset_ms.push_back(c.offset_ms);
    // Both consumers count every frame, in the order sent.
    for (const MediaFrame &f : media) g_lag.due_ms.push_back(f.timestamp_ms);
    g_lag.window_start_us = t0 + 2000000;
    g_lag.window_end_us = end;
    std::set<uint16_t> rx_ports(ports.begin(), ports.end());
    const uint64_t drops0 = socket_drops(rx_ports);
    const uint64_t rcvbuf0 = udp_rcvbuf_errors();
    std::vector<std::thread> threads;
    for (int k = 0; k < senders; k++) {
        size_t from = (size_t)n * (size_t)k / (size_t)senders, to = (size_t)n * (size_t)(k + 1) / (size_t)senders;
        threads.emplace_back(sender, std::cref(tpl), &cams, from, to, t0, end, &stop);
    }
    std::set<long> skip;
    skip.insert(gettid_());
    // Measure over the middle of the run (after 2 s of warm-up).
    std::this_thread::sleep_for(std::chrono::microseconds(t0 - now_us() + 2000000));
    {
        std::lock_guard<std::mutex> g(g_tid_lock);
        skip.insert(g_sender_tids.begin(), g_sender_tids.end());
    }
    double c0 = cpu_seconds_except(skip);
    uint64_t w0 = now_us();
    long rss1 = rss_kb();
    for (auto &t : threads) t.join();
    double c1 = cpu_seconds_except(skip);
    uint64_t w1 = now_us();
    // Let the last frames drain through the receive batches and hand-overs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    uint64_t sent = 0, got = 0;
    for (int i = 0; i < n; i++) {
        sent += cams[i].frames_sent;
        // Every stream holds back its last video and audio frame.
        uint64_t g = g_got[i].load();
        got += g + 2 > cams[i].frames_sent ? cams[i].frames_sent : g + 2;
    }
    double loss = sent ? 100.0 * (double)(sent - got) / (double)sent : 100.0;
    // Where the frames went missing: a few on every camera (its start or
    // end) or many on a few (a stream that stalled).
    int cams_lossy = 0;
    uint64_t lost_max = 0;
    for (int i = 0; i < n; i++) {
        uint64_t g = g_got[i].load() + 2;
        uint64_t lost = g >= cams[i].frames_sent ? 0 : cams[i].frames_sent - g;
        if (lost > 0) ++cams_lossy;
        lost_max = std::max(lost_max, lost);
    }
    double cpu = 100.0 * (c1 - c0) / ((double)(w1 - w0) / 1e6);
    const double window_s = (double)(g_lag.window_end_us - g_lag.window_start_us) / 1e6;
    const double sent_mbps = (double)g_window_bytes_sent.load() * 8 / window_s / 1e6 / n;
    const uint64_t drops = socket_drops(rx_ports) - drops0;
    const uint64_t rcvbuf = udp_rcvbuf_errors() - rcvbuf0;
    const double early = g_lag_early_n ? (double)g_lag_early_sum / (double)g_lag_early_n : -1;
    const double late = g_lag_late_n ? (double)g_lag_late_sum / (double)g_lag_late_n : -1;
    printf("RESULT mode=%s n=%d seconds=%d frames_sent=%llu frames_got=%llu loss_pct=%.4f cpu_pct=%.1f "
           "cpu_pct_per_camera=%.3f rss_kb_per_camera=%.0f mbps_per_camera=%.2f mbps_sent_per_camera=%.2f "
           "sender_late_ms_max=%.0f udp_drops=%llu udp_rcvbuf_errors=%llu lag_ms_p50=%.0f lag_ms_p99=%.0f "
           "lag_ms_max=%.0f lag_growth_ms=%.0f cameras_with_loss=%d lost_max_per_camera=%llu\n",
           mode.c_str(), n, seconds, (unsigned long long)sent, (unsigned long long)got, loss, cpu, cpu / n,
           (double)(rss1 - rss0) / n, mbps, sent_mbps, (double)g_sender_late_us.load() / 1000.0,
           (unsigned long long)drops, (unsigned long long)rcvbuf, lag_percentile(0.5), lag_percentile(0.99),
           lag_percentile(1.0), early >= 0 && late >= 0 ? late - early : 0.0, cams_lossy,
           (unsigned long long)lost_max);
    fflush(stdout);
    if (recv) {
        for (auto &ch : channels) ch->Detach();
        recv->SetStop();
        delete recv;
        for (auto *s : sinks) delete s;
    }
    if (worker) {
        worker->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        delete worker;
    }
    for (auto &c : cams) close(c.fd);
    return 0;
}
