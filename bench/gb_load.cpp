// gbsignal registration and keepalive load (run by hand, see README.md).
//
// One process holds the gateway's real GB28181 driver (SIP stack, worker
// pool, registry, Redis and MQ clients, production timings) with every
// thread of it pinned to one core, and, on other cores, a registry route
// that checks the digest for real, a real Redis and RabbitMQ, and a load
// client of N simulated cameras over UDP (many cameras per socket, each
// computing its own MD5 digest).  The cameras register (REGISTER, 401,
// REGISTER with the digest), answer the gateway's DeviceInfo and Catalog
// queries, subscriptions and INVITEs, and then send a keepalive MESSAGE
// every -keepalive seconds, spread evenly.  Finally -invites live views are
// set up through the send_cmd handler ("set_realtime_addr", timed to the
// camera's 200) and stopped.
//
// Prints RESULT lines: the registration phase (the offered rate, and the
// achieved rate: registrations answered with 200 OK per second of the
// measuring window, the time over which the registrations were offered; the
// p99 they were answered at, the share of REGISTER sends that were
// retransmissions, failures, gateway CPU, the set-ups still pending when
// the last registration was answered, and the verdict: ok=yes only when
// every registration was answered, p99 within -p99-bound-ms and
// retransmissions within -retrans-bound-pct, bench/verdicts.h), the
// set-up phase (how long the backlog took), the hold phase (devices
// online, keepalives answered, gateway CPU and memory per device, the load
// client's own CPU) and the INVITE setup times.
//
// Threads: main sets up and measures; each load thread owns its sockets and
// its cameras; the registry route answers on httplib's pool; the gateway's
// threads are its own.
#include <httplib.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_server.h"
#include "gb_load_calls.h"
#include "kamailio_registrar.h"
#include "device_manager.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "gbsignal/service/restful/api.h"
#include "gbsignal/utils/utils.h"
#include "log/log.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "verdicts.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

const char *kGateway = "34020000002000000001";
const char *kDomain = "3402000000";
std::string g_password = "bench-" + qorv::test::random_text(8);

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string dev_id(size_t i)
{
    char b[48];  // room for any size_t: an optimised build warns of less
    snprintf(b, sizeof b, "3402000000132%07zu", i);
    return b;
}
std::string chan_id(size_t i)
{
    char b[48];
    snprintf(b, sizeof b, "3402000000131%07zu", i);
    return b;
}
// The index in a device or channel id, or -1.
long id_index(const std::string &id)
{
    if (id.size() != 20 || id.compare(0, 10, kDomain) != 0) return -1;
    return strtol(id.c_str() + 13, nullptr, 10);
}

std::string md5hex(const std::string &in)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out, &n, EVP_md5(), nullptr);
    static const char *d = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s.push_back(d[out[i] >> 4]);
        s.push_back(d[out[i] & 15]);
    }
    return s;
}

cpu_set_t parse_cpus(const std::string &spec)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream ss(spec);
    std::string part;
    while (std::getline(ss, part, ',')) {
        int a = 0, b = 0;
        if (sscanf(part.c_str(), "%d-%d", &a, &b) == 2)
            for (int c = a; c <= b; ++c) CPU_SET(c, &set);
        else if (sscanf(part.c_str(), "%d", &a) == 1)
            CPU_SET(a, &set);
    }
    return set;
}

void pin_self(const cpu_set_t &set) { sched_setaffinity(0, sizeof set, &set); }

// Context switches of the gateway's threads (those whose affinity is
// `set`), voluntary (a wait: each hand-off to a sleeping thread costs one)
// and forced, summed by thread name.
struct Switches {
    std::map<std::string, std::pair<uint64_t, uint64_t>> by_name;  // voluntary, forced
    uint64_t total() const
    {
        uint64_t t = 0;
        for (const auto &[name, v] : by_name) t += v.first + v.second;
        return t;
    }
};
Switches gateway_switches(const cpu_set_t &set)
{
    Switches sw;
    DIR *d = opendir("/proc/self/task");
    if (!d) return sw;
    while (dirent *e = readdir(d)) {
        int tid = atoi(e->d_name);
        if (tid <= 0) continue;
        cpu_set_t a;
        CPU_ZERO(&a);
        if (sched_getaffinity(tid, sizeof a, &a) != 0 || !CPU_EQUAL(&a, &set)) continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line, name;
        uint64_t vol = 0, forced = 0;
        while (std::getline(f, line)) {
            if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
            else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) vol = strtoull(line.c_str() + 24, nullptr, 10);
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) forced = strtoull(line.c_str() + 27, nullptr, 10);
        }
        auto &v = sw.by_name[name];
        v.first += vol;
        v.second += forced;
    }
    closedir(d);
    return sw;
}

// CPU seconds of the gateway (`in`: its live threads, those whose affinity
// is `set`) and of the rest of the process (`out`: the other live threads).
// With `top`, the busiest live threads go to standard error, and how many
// threads ended since the last call (their time is in neither figure).
void thread_cpu(const cpu_set_t &set, double *in, double *out, bool top = false)
{
    *in = *out = 0;
    double gw_live = 0;
    std::vector<std::pair<double, std::string>> busy;
    static std::set<int> seen;
    std::set<int> now_seen;
    static const double tick = (double)sysconf(_SC_CLK_TCK);
    DIR *d = opendir("/proc/self/task");
    if (!d) return;
    while (dirent *e = readdir(d)) {
        int tid = atoi(e->d_name);
        if (tid <= 0) continue;
        now_seen.insert(tid);
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        size_t p = s.rfind(')');
        if (p == std::string::npos) continue;
        std::istringstream is(s.substr(p + 2));
        std::string tok;
        double ut = 0, st = 0;
        for (int field = 3; is >> tok; ++field) {
            if (field == 14) ut = atof(tok.c_str());
            if (field == 15) {
                st = atof(tok.c_str());
                break;
            }
        }
        cpu_set_t a;
        CPU_ZERO(&a);
        sched_getaffinity(tid, sizeof a, &a);
        bool gw = CPU_EQUAL(&a, &set);
        // The exact run time (ns, schedstat): the ticks of stat are cut to
        // 10 ms per thread, which over hundreds of threads is seconds.
        double run = (ut + st) / tick;
        {
            std::ifstream sf(std::string("/proc/self/task/") + e->d_name + "/schedstat");
            unsigned long long ns = 0;
            if (sf >> ns) run = (double)ns / 1e9;
        }
        if (!gw) *out += run;
        else gw_live += run;
        if (top) busy.emplace_back((ut + st) / tick, std::string(e->d_name) + (gw ? " gateway " : " other ") + s.substr(0, p + 1));
    }
    closedir(d);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double all = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    // The gateway's threads all live to the end (pools started once), so
    // their sum is its CPU; threads of others that ended are left out.
    *in = gw_live;
    if (top) {
        std::sort(busy.rbegin(), busy.rend());
        for (size_t i = 0; i < busy.size() && i < 8; ++i) fprintf(stderr, "BUSY %.2fs tid %s\n", busy[i].first, busy[i].second.c_str());
        size_t ended = 0;
        for (int t : seen) ended += !now_seen.count(t);
        fprintf(stderr, "BUSY threads alive %zu (%zu ended since the phase began), gateway's live threads %.2fs, "
                "process %.2fs, others live %.2fs\n", busy.size(), ended, gw_live, all, *out);
    }
    seen = std::move(now_seen);
}

// Busy and total jiffies of the CPUs in `set` (from /proc/stat): what ran
// there at all, the kernel's interrupt and softirq work included (which a
// thread's own CPU time leaves out: on loopback a send delivers the datagram
// to its receiver in the sender's softirq).
void core_jiffies(const cpu_set_t &set, double *busy, double *total)
{
    *busy = *total = 0;
    std::ifstream f("/proc/stat");
    std::string line;
    while (std::getline(f, line)) {
        int cpu = -1;
        if (sscanf(line.c_str(), "cpu%d", &cpu) != 1 || cpu < 0 || !CPU_ISSET(cpu, &set)) continue;
        std::istringstream is(line.substr(line.find(' ')));
        double v[10] = {0};
        for (int i = 0; i < 10 && is >> v[i]; ++i) {
        }
        double all = 0;
        for (int i = 0; i < 8; ++i) all += v[i];
        *total += all;
        *busy += all - v[3] - v[4];
    }
}

std::string loadavg()
{
    std::ifstream f("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    f >> a >> b >> c;
    char buf[64];
    snprintf(buf, sizeof buf, "%.1f/%.1f/%.1f", a, b, c);
    return buf;
}

long rss_kib()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

// A header's value ("" when absent); `name` with its colon, matched at a
// line start without regard to case.
std::string header(const std::string &m, const char *name)
{
    size_t n = strlen(name);
    for (size_t p = 0; p < m.size();) {
        size_t e = m.find("\r\n", p);
        if (e == std::string::npos || e == p) break;
        if (e - p > n && strncasecmp(m.c_str() + p, name, n) == 0) {
            size_t v = p + n;
            while (v < e && m[v] == ' ') ++v;
            return m.substr(v, e - v);
        }
        p = e + 2;
    }
    return "";
}
std::string param(const std::string &h, const char *name)
{
    std::string key = std::string(name) + "=\"";
    size_t p = h.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    size_t e = h.find('"', p);
    return e == std::string::npos ? "" : h.substr(p, e - p);
}

struct Options {
    size_t n = 1000;
    double rate = 500;           // registrations started per second
    int keepalive_s = 60;
    int hold_s = 120;            // measured window with keepalives after all registered
    int invites = 200;
    size_t per_socket = 50;      // cameras per UDP socket
    // The cameras' sockets are bound to this many loopback addresses in
    // turn (127.0.0.1, 127.0.0.2, ...): the gateway bounds the requests in
    // work per source address, which a whole fleet on one address meets
    // long before anything else.
    int source_addresses = 1;
    int threads = 2;
    std::string server_cpus = "1", load_cpus = "4-7";
    std::string peer_cpus;       // registry, Redis, RabbitMQ ("": the load cores)
    int log_level = 1;
    // The gateway's log file, written as in production (buffered, flushed
    // by the logger's own thread); "-": standard error, a line at a time.
    std::string log_file;
    bool answer_queries = true;
    // The load threads poll their sockets instead of sleeping in epoll_wait:
    // the gateway's sends then no longer wake a sleeping thread on another
    // core (on a VM an inter-processor interrupt per datagram, charged to
    // the sender), which a camera on the network never costs the gateway.
    bool poll = false;
    bool timeline = false;  // -timeline: registrations answered per second, with their p50, p99 and max
    // The registration verdict's bounds.
    double p99_bound_ms = 200;
    double retrans_bound_pct = 1;
    // The peer registrar run first on the same core with the same load
    // ("": none), its configuration template and worker processes.
    std::string kamailio;
    std::string kamailio_cfg = QORV_SOURCE_DIR "/bench/kamailio_registrar.cfg";
    int kamailio_children = 4;
    // The registry stand-in's threads: httplib gives each kept-alive
    // connection a thread of its own for as long as it is kept, so fewer
    // threads than the gateway's pooled connections (up to one per SIP
    // worker) make calls queue behind idle connections.
    int registry_threads = 128;
    // Registrations only: the gateway answers and keeps the devices but
    // sets none up (its bench-only switch, DriverOptions::set_up_devices),
    // and the cameras send no keepalives, so the phase's CPU is what the
    // registrations cost (the REGISTER without credentials, its 401, the
    // REGISTER with the digest, the registry's check, the 200), for the
    // gateway as for the peer registrar.  The later phases are skipped.
    bool register_only = false;
    // Registration phases against the peer registrar and the gateway, in
    // pairs whose order alternates (kamailio first in odd pairs, the
    // gateway first in even ones), each with cameras of its own; more than
    // one pair needs -register-only (set-ups left running would share the
    // core with the next phase).
    int pairs = 1;
    // The comparison's bound: the gateway's registrations per CPU-second
    // (the registry's digest checks counted in) at least this share of
    // kamailio's (its own digest checks) in the median of the pairs.
    double min_ratio = 0.8;
};

enum class St : uint8_t { Idle, WaitChallenge, WaitOk, Online, Failed };

struct Camera {
    St st = St::Idle;
    uint8_t tries = 0;
    uint32_t cseq = 1;
    uint32_t sock = 0;           // index into the thread's sockets
    int64_t due_ms = 0;          // next retransmission or keepalive
    int64_t started_ms = 0;
    uint64_t call = 0;           // REGISTER Call-ID number (gbload::call_number)
    std::string pending;         // last request, for retransmission
};

struct Stats {
    std::atomic<uint64_t> reg_ok{0}, reg_fail{0}, reg_timeout{0}, reg_tx{0}, ka_sent{0}, ka_ok{0}, ka_fail{0},
        ka_timeout{0}, requests_in{0}, retrans{0}, reg_retrans{0};
    std::mutex mu;
    std::vector<int> reg_ms;     // registration time, first REGISTER to 200
    std::vector<int64_t> reg_ok_at;  // when each 200 came (ms, the clock of now_ms)
    std::map<int, uint64_t> fail_codes;  // the answers that failed a registration, by status
};

class LoadThread {
public:
    LoadThread(const Options &o, Stats &s, int server_port, size_t first, size_t count)
        : m_o(o), m_s(s), m_first(first), m_cams(count)
    {
        m_server.sin_family = AF_INET;
        m_server.sin_port = htons(server_port);
        m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ep = epoll_create1(0);
        size_t socks = (count + o.per_socket - 1) / o.per_socket;
        for (size_t i = 0; i < socks; ++i) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                // Cameras without a socket would only time out, and the run
                // would read as the gateway's failure.
                fprintf(stderr, "gb_load: camera socket %zu of %zu: %s (fewer sockets: a larger -per-socket)\n",
                        i + 1, socks, strerror(errno));
                exit(1);
            }
            int buf = 1 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            const size_t global = first / o.per_socket + i;
            const uint32_t host = INADDR_LOOPBACK + (uint32_t)(global % (size_t)std::max(1, o.source_addresses));
            a.sin_addr.s_addr = htonl(host);
            if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
                fprintf(stderr, "gb_load: camera socket %zu of %zu: bind: %s\n", i + 1, socks, strerror(errno));
                exit(1);
            }
            socklen_t l = sizeof a;
            getsockname(fd, (sockaddr *)&a, &l);
            m_fds.push_back(fd);
            m_ports.push_back(ntohs(a.sin_port));
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            m_hosts.push_back(text);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = (uint32_t)i;
            epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
        }
        for (size_t i = 0; i < count; ++i) {
            m_cams[i].sock = (uint32_t)(i / o.per_socket);
            m_cams[i].call = gbload::call_number(first + i);
        }
    }
    ~LoadThread()
    {
        for (int fd : m_fds) close(fd);
        close(m_ep);
    }
    void start(int64_t t0)
    {
        m_thread = std::thread([this, t0] { run(t0); });
        pthread_setname_np(m_thread.native_handle(), "gb_load_client");
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    double cpu_s() const { return m_cpu.load(); }

private:
    void send(Camera &c, const std::string &bytes)
    {
        sendto(m_fds[c.sock], bytes.data(), bytes.size(), 0, (sockaddr *)&m_server, sizeof m_server);
    }
    void send_fd(uint32_t sock, const std::string &bytes)
    {
        sendto(m_fds[sock], bytes.data(), bytes.size(), 0, (sockaddr *)&m_server, sizeof m_server);
    }
    std::string via(Camera &c)
    {
        char b[160];
        snprintf(b, sizeof b, "Via: SIP/2.0/UDP %s:%d;rport;branch=z9hG4bK%zx.%08x%08x\r\n", m_hosts[c.sock].c_str(),
                 m_ports[c.sock], m_first,
                 (unsigned)rand(), (unsigned)++m_branch);
        return b;
    }
    std::string ruri() const { return std::string("sip:") + kGateway + "@127.0.0.1:" + std::to_string(ntohs(m_server.sin_port)); }

    std::string register_msg(size_t i, Camera &c, const std::string &auth)
    {
        std::string id = dev_id(m_first + i);
        std::ostringstream m;
        m << "REGISTER " << ruri() << " SIP/2.0\r\n" << via(c) << "From: <sip:" << id << "@" << kDomain
          << ">;tag=r" << c.call << "\r\nTo: <sip:" << id << "@" << kDomain << ">\r\nCall-ID: reg" << c.call
          << "@" << m_hosts[c.sock] << "\r\nCSeq: " << c.cseq++ << " REGISTER\r\nContact: <sip:" << id << "@"
          << m_hosts[c.sock] << ":" << m_ports[c.sock] << ">\r\n" << auth << "Max-Forwards: 70\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
        return m.str();
    }
    // Keepalives take the camera's CSeq; answers to queries a number of
    // their own, so they never disturb the request in flight.
    std::string message(size_t i, Camera &c, const std::string &body, const char *callprefix, bool own_cseq = true)
    {
        uint32_t seq = own_cseq ? c.cseq++ : 1000000 + ++m_branch;
        std::string id = dev_id(m_first + i);
        std::ostringstream m;
        m << "MESSAGE " << ruri() << " SIP/2.0\r\n" << via(c) << "From: <sip:" << id << "@" << kDomain << ">;tag=m"
          << c.call << "\r\nTo: <sip:" << kGateway << "@" << kDomain << ">\r\nCall-ID: " << callprefix << c.call
          << "." << seq << "@" << m_hosts[c.sock] << "\r\nCSeq: " << seq
          << " MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\nMax-Forwards: 70\r\nContent-Length: "
          << body.size() << "\r\n\r\n" << body;
        return m.str();
    }
    std::string keepalive(size_t i, Camera &c)
    {
        std::string body = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>" +
                           std::to_string(c.cseq) + "</SN>\r\n<DeviceID>" + dev_id(m_first + i) +
                           "</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n";
        return message(i, c, body, "ka");
    }

    void begin_register(size_t i, Camera &c, int64_t now)
    {
        c.st = St::WaitChallenge;
        c.tries = 0;
        c.started_ms = now;
        c.pending = register_msg(i, c, "");
        c.due_ms = now + 500;
        m_s.reg_tx++;
        send(c, c.pending);
    }
    void fail(Camera &c, bool timeout, int code = 0)
    {
        if (!timeout) {
            std::lock_guard lk(m_s.mu);
            m_s.fail_codes[code]++;
        }
        c.st = St::Failed;
        c.pending.clear();
        (timeout ? m_s.reg_timeout : m_s.reg_fail)++;
    }

    // The gateway's requests: 200 to all (with SDP to INVITE, a dialog tag
    // to SUBSCRIBE), and the answers a camera sends to its queries.
    void on_request(uint32_t sock, const std::string &m)
    {
        m_s.requests_in++;
        size_t sp = m.find(' ');
        std::string method = m.substr(0, sp);
        if (method == "ACK") return;
        size_t u = m.find("sip:", sp);
        std::string user = u == std::string::npos ? "" : m.substr(u + 4, 20);
        long idx = id_index(user);
        std::string to = header(m, "To:");
        std::ostringstream r;
        r << "SIP/2.0 200 OK\r\nVia: " << header(m, "Via:") << "\r\nFrom: " << header(m, "From:") << "\r\nTo: " << to
          << (to.find("tag=") == std::string::npos ? ";tag=b" + std::to_string(m_branch++) : "") << "\r\nCall-ID: "
          << header(m, "Call-ID:") << "\r\nCSeq: " << header(m, "CSeq:") << "\r\n";
        if (method == "INVITE") {
            std::string sdp = "v=0\r\no=" + user + " 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=video 15060 RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\ny=0" +
                              std::to_string(100000000 + (idx < 0 ? 0 : idx % 100000000)).substr(0, 9) + "\r\n";
            r << "Contact: <sip:" << user << "@" << m_hosts[sock] << ":" << m_ports[sock]
              << ">\r\nContent-Type: APPLICATION/SDP\r\nContent-Length: " << sdp.size() << "\r\n\r\n" << sdp;
        } else if (method == "SUBSCRIBE") {
            r << "Contact: <sip:" << user << "@" << m_hosts[sock] << ":" << m_ports[sock] << ">\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
        } else {
            r << "Content-Length: 0\r\n\r\n";
        }
        send_fd(sock, r.str());
        if (method != "MESSAGE" || !m_o.answer_queries || idx < 0) return;
        size_t local = (size_t)idx - m_first;
        if ((size_t)idx < m_first || local >= m_cams.size()) return;
        Camera &c = m_cams[local];
        std::string sn = "1";
        size_t a = m.find("<SN>"), b = m.find("</SN>");
        if (a != std::string::npos && b != std::string::npos && b > a) sn = m.substr(a + 4, b - a - 4);
        std::string id = dev_id(idx);
        std::string body;
        if (m.find("<CmdType>DeviceInfo") != std::string::npos)
            body = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Response>\r\n<CmdType>DeviceInfo</CmdType>\r\n<SN>" + sn +
                   "</SN>\r\n<DeviceID>" + id + "</DeviceID>\r\n<Result>OK</Result>\r\n<DeviceName>Bench</DeviceName>\r\n"
                   "<Manufacturer>ACME</Manufacturer>\r\n<Model>C1</Model>\r\n<Firmware>V1</Firmware>\r\n<Channel>1</Channel>\r\n</Response>\r\n";
        else if (m.find("<CmdType>Catalog") != std::string::npos)
            body = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Response>\r\n<CmdType>Catalog</CmdType>\r\n<SN>" + sn +
                   "</SN>\r\n<DeviceID>" + id + "</DeviceID>\r\n<SumNum>1</SumNum>\r\n<DeviceList Num=\"1\">\r\n<Item><DeviceID>" +
                   chan_id(idx) + "</DeviceID><Name>Door</Name><Status>ON</Status></Item>\r\n</DeviceList>\r\n</Response>\r\n";
        if (!body.empty()) send(c, message(local, c, body, "ans", false));
    }

    void on_response(const std::string &m, int64_t now)
    {
        int code = atoi(m.c_str() + 8);
        std::string callid = header(m, "Call-ID:");
        std::string cseq = header(m, "CSeq:");
        if (code < 200) return;
        bool reg = cseq.find("REGISTER") != std::string::npos;
        bool ka = callid.rfind("ka", 0) == 0;
        if (!reg && !ka) return;  // answers to our query answers
        const size_t prefix = reg ? 3 : 2;  // "reg" or "ka"
        if (callid.size() <= prefix) return;
        const long camera = gbload::camera_of_call(callid.c_str() + prefix);
        if (camera < 0) return;
        size_t g = (size_t)camera;
        if (g < m_first || g - m_first >= m_cams.size()) return;
        size_t i = g - m_first;
        Camera &c = m_cams[i];
        // Only the answer to the request in flight (a retransmission's
        // late answer to an earlier one is dropped).
        if (strtoul(cseq.c_str(), nullptr, 10) + 1 != c.cseq) return;
        if (reg && c.st == St::WaitChallenge) {
            if (code != 401) return fail(c, false, code);
            std::string www = header(m, "WWW-Authenticate:");
            std::string realm = param(www, "realm"), nonce = param(www, "nonce");
            std::string id = dev_id(g), uri = ruri();
            std::string resp = md5hex(md5hex(id + ":" + realm + ":" + g_password) + ":" + nonce + ":" +
                                      md5hex("REGISTER:" + uri));
            std::string auth = "Authorization: Digest username=\"" + id + "\", realm=\"" + realm + "\", nonce=\"" +
                               nonce + "\", uri=\"" + uri + "\", response=\"" + resp + "\", algorithm=MD5\r\n";
            c.st = St::WaitOk;
            c.tries = 0;
            c.pending = register_msg(i, c, auth);
            c.due_ms = now + 500;
            m_s.reg_tx++;
            send(c, c.pending);
        } else if (reg && c.st == St::WaitOk) {
            if (code != 200) return fail(c, false, code);
            c.st = St::Online;
            c.pending.clear();
            m_s.reg_ok++;
            {
                std::lock_guard lk(m_s.mu);
                m_s.reg_ms.push_back((int)(now - c.started_ms));
                m_s.reg_ok_at.push_back(now);
            }
            // The first keepalive at this camera's place in the period.
            int64_t period = (int64_t)m_o.keepalive_s * 1000;
            c.due_ms = m_o.register_only ? INT64_MAX
                                         : now + (int64_t)((double)g / (double)m_o.n * (double)period) % period + 1000;
        } else if (ka && c.st == St::Online && !c.pending.empty()) {
            c.pending.clear();
            (code == 200 ? m_s.ka_ok : m_s.ka_fail)++;
            c.due_ms = c.started_ms + (int64_t)m_o.keepalive_s * 1000;
        }
    }

    void timers(int64_t now, size_t &next_start, double starts_per_ms, int64_t t0)
    {
        // Registrations started at the set rate.
        size_t want = std::min(m_cams.size(), (size_t)((double)(now - t0) * starts_per_ms));
        for (; next_start < want; ++next_start) begin_register(next_start, m_cams[next_start], now);
        for (size_t i = 0; i < m_cams.size(); ++i) {
            Camera &c = m_cams[i];
            if (c.due_ms > now || c.st == St::Idle || c.st == St::Failed) continue;
            if (c.st == St::Online && c.pending.empty()) {
                c.started_ms = now;  // the keepalive's send time
                c.pending = keepalive(i, c);
                c.tries = 0;
                c.due_ms = now + 500;
                m_s.ka_sent++;
                send(c, c.pending);
                continue;
            }
            // Retransmission (T1 doubling to T2) until timer F.
            if (++c.tries >= 7) {
                if (c.st == St::Online) {
                    m_s.ka_timeout++;
                    c.pending.clear();
                    c.due_ms = c.started_ms + (int64_t)m_o.keepalive_s * 1000;
                } else {
                    fail(c, true);
                }
                continue;
            }
            m_s.retrans++;
            if (c.st != St::Online) m_s.reg_retrans++;
            c.due_ms = now + std::min<int64_t>(500LL << c.tries, 4000);
            send(c, c.pending);
        }
    }

    void run(int64_t t0)
    {
        double starts_per_ms = m_o.rate / 1000.0 * ((double)m_cams.size() / (double)m_o.n);
        size_t next_start = 0;
        std::vector<char> buf(65536);
        epoll_event evs[64];
        int64_t last_scan = 0;
        while (!m_stop) {
            int k = epoll_wait(m_ep, evs, 64, m_o.poll ? 0 : 5);
            int64_t now = now_ms();
            for (int e = 0; e < k; ++e) {
                uint32_t s = evs[e].data.u32;
                for (int burst = 0; burst < 64; ++burst) {
                    ssize_t r = recv(m_fds[s], buf.data(), buf.size(), 0);
                    if (r <= 0) break;
                    std::string m(buf.data(), (size_t)r);
                    if (m.rfind("SIP/2.0 ", 0) == 0)
                        on_response(m, now);
                    else
                        on_request(s, m);
                }
            }
            if (now - last_scan >= 10) {
                last_scan = now;
                timers(now, next_start, starts_per_ms, t0);
            }
            timespec ts;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            m_cpu = (double)ts.tv_sec + ts.tv_nsec / 1e9;
        }
    }

    const Options &m_o;
    Stats &m_s;
    size_t m_first;
    std::vector<Camera> m_cams;
    std::vector<int> m_fds;
    std::vector<int> m_ports;
    std::vector<std::string> m_hosts;  // each socket's address
    sockaddr_in m_server{};
    int m_ep = -1;
    uint32_t m_branch = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<double> m_cpu{0};
    std::thread m_thread;
};

// The registry's two routes the gateway calls, with the digest checked
// (the test stand-in records every request, which a long run cannot keep).
class Registry {
public:
    int start(int threads)
    {
        m_srv.new_task_queue = [threads] { return new httplib::ThreadPool((size_t)threads); };
        // A kept connection serves as many requests as the real registry's
        // server lets it (1,000, idle 5 s): httplib's own default of 5 would
        // make the gateway open a new connection every fifth call.
        m_srv.set_keep_alive_max_count(svc::api::HTTPServer::kKeepAliveMax);
        m_srv.set_keep_alive_timeout(svc::api::HTTPServer::kKeepAliveSeconds);
        // And an answer leaves at once, as the real server's (written whole):
        // httplib writes the head and the body apart, and on a kept
        // connection the body would wait for the gateway's delayed ACK.
        m_srv.set_tcp_nodelay(true);
        m_srv.Post(R"(/v1/paas/fleetreg/auth/([^/]*))", [this](const httplib::Request &q, httplib::Response &r) {
            m_auth++;
            note_connection(q);
            json j = json::parse(q.body, nullptr, false);
            std::string id = q.matches[1];
            auto s = [&](const char *k) { return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
            // The digest check is the gateway's work done here (kamailio
            // does its own in its processes): its CPU time is counted for
            // the gateway's side of the comparison.
            const uint64_t c0 = thread_cpu_ns();
            std::string want = qorv::test::sip_digest_response(s("algorithm"), s("user_name"), s("realm"), g_password,
                                                               "REGISTER", s("uri"), s("nonce"));
            std::string got = s("response");
            std::transform(got.begin(), got.end(), got.begin(), ::tolower);
            bool ok = id_index(id) >= 0 && got == want;
            m_digest_ns += thread_cpu_ns() - c0;
            if (!ok) m_bad++;
            // Members in the registry's own order (code, msg, data), as it
            // writes them, so the gateway reads what it reads in service.
            r.set_content(nlohmann::ordered_json{{"code", ok ? 1000 : 1009},
                                                 {"msg", ok ? "success" : "Device password error"},
                                                 {"data", nullptr}}
                                  .dump() + "\n",
                          "application/json");
        });
        m_srv.Post(R"(/v1/paas/fleetreg/device/get_device_info/([^/]*))", [this](const httplib::Request &q, httplib::Response &r) {
            note_connection(q);
            std::string id = q.matches[1];
            long idx = id_index(id);
            using ordered = nlohmann::ordered_json;
            ordered data = {{"sip_server_id", kGateway},
                            {"sip_server_domain", kDomain},
                            {"sip_server_ip", "127.0.0.1"},
                            {"sip_server_port", 5060},
                            {"sip_server_lan_ip", "127.0.0.1"},
                            {"stream_transport_mode", "UDP"},
                            {"enable_auth", true},
                            {"channels", ordered::array({{{"channel_index", 1}, {"channel_id", chan_id(idx < 0 ? 0 : idx)}}})}};
            r.set_content(ordered{{"code", idx < 0 ? 1002 : 1000}, {"msg", idx < 0 ? "Device not exist" : "success"}, {"data", data}}
                                  .dump() + "\n",
                          "application/json");
        });
        // httplib listens with a queue of 5: the gateway's registry calls,
        // each on a new connection, from up to one per SIP worker at once,
        // would overflow it, and every dropped connection attempt costs the
        // registration a 1 s SYN retransmission (which the gateway's own
        // registry would not).  The listening socket is taken as it is
        // made, and listen() again only deepens its queue.
        int listen_fd = -1;
        m_srv.set_socket_options([&listen_fd](int fd) {
            httplib::default_socket_options(fd);
            listen_fd = fd;
        });
        m_port = m_srv.bind_to_any_port("127.0.0.1");
        if (m_port <= 0 || listen_fd < 0 || ::listen(listen_fd, 4096) != 0) return -1;
        m_thread = std::thread([this] { m_srv.listen_after_bind(); });
        while (!m_srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 0;
    }
    void stop()
    {
        m_srv.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    int port() const { return m_port; }
    // Connections the gateway opened so far (told apart by their source
    // port; a port the system gives out again after its connection closed
    // counts once, so a churning gateway is shown a little better than it is).
    size_t connections()
    {
        std::lock_guard<std::mutex> g(m_connMu);
        return m_ports.size();
    }
    std::atomic<uint64_t> m_auth{0}, m_bad{0};
    // CPU time of the digest checks so far.
    double digest_cpu_s() const { return (double)m_digest_ns.load() / 1e9; }

private:
    static uint64_t thread_cpu_ns()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    }
    std::atomic<uint64_t> m_digest_ns{0};
    void note_connection(const httplib::Request &q)
    {
        std::lock_guard<std::mutex> g(m_connMu);
        m_ports.insert(q.remote_port);
    }
    std::mutex m_connMu;
    std::set<int> m_ports;
    httplib::Server m_srv;
    std::thread m_thread;
    int m_port = -1;
};

int pct(std::vector<int> v, double p)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}


// What the registration phase measured (the later phases go on from it).
struct RegisterPhase {
    int64_t t0 = 0, t1 = 0;  // first start, phase end (now_ms)
    double cpu0 = 0, cpu1 = 0;  // the server's CPU seconds at t0 and t1
    long rss0 = 0;              // resident KiB before the first REGISTER (cameras allocated)
    size_t setup_backlog = 0;
    double reg_per_cpu_s = 0;   // registrations answered per CPU-second of the server
    bench::Verdict verdict;
};

// The registration phase against one server (the gateway or the peer
// registrar, on the same core): o.n cameras of fresh load threads register
// at o.rate; ends when every camera has finished (or after 60 s without
// progress).  `cpu` gives the server's CPU seconds (`end`: the phase's end),
// `backlog` its set-ups pending, `auths`/`bad` the registry's counts (0 for
// a server without one).  Prints the RESULT line.
RegisterPhase register_phase(const Options &o, const char *server_name, int port, Stats &st,
                             std::vector<std::unique_ptr<LoadThread>> &lt, const cpu_set_t &server,
                             const std::function<double(bool end)> &cpu, const std::function<size_t()> &backlog,
                             const std::function<uint64_t()> &auths, const std::function<uint64_t()> &bad,
                             size_t id_base = 0, const std::function<double()> &digest_cpu = nullptr)
{
    size_t per = (o.n + o.threads - 1) / o.threads;
    for (int t = 0; t < o.threads; ++t) {
        size_t first = (size_t)t * per;
        if (first >= o.n) break;
        lt.push_back(std::make_unique<LoadThread>(o, st, port, id_base + first, std::min(per, o.n - first)));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    RegisterPhase ph;
    ph.rss0 = rss_kib();
    double cb0, ct0, cb1, ct1;
    ph.cpu0 = cpu(false);
    const double digest0 = digest_cpu ? digest_cpu() : 0;
    core_jiffies(server, &cb0, &ct0);
    std::string load0 = loadavg();
    const int64_t t0 = now_ms();
    ph.t0 = t0;
    fprintf(stderr, "LOAD start %s\n", server_name);
    for (auto &l : lt) l->start(t0);

    // Until every camera has finished (or 60 s idle).
    uint64_t last = 0;
    int64_t last_change = now_ms();
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        uint64_t done = st.reg_ok + st.reg_fail + st.reg_timeout;
        if (done >= o.n) break;
        if (done != last) last = done, last_change = now_ms();
        if (now_ms() - last_change > 60000) break;
    }
    const int64_t t1 = now_ms();
    ph.t1 = t1;
    ph.cpu1 = cpu(true);
    const double digest_s = digest_cpu ? digest_cpu() - digest0 : 0;
    core_jiffies(server, &cb1, &ct1);
    ph.setup_backlog = backlog();
    const double secs = (double)(t1 - t0) / 1000.0;
    uint64_t failed = st.reg_fail + st.reg_timeout;
    // The offered rate holds for n / rate seconds; what the server answered
    // in that window, per second, is the rate it achieved (at most the
    // offered one: a server that falls behind answers the rest later, and
    // that tail is not its rate).
    const double window_s = o.rate > 0 ? (double)o.n / o.rate : secs;
    uint64_t in_window = 0;
    int64_t last_ok = t0;
    {
        std::lock_guard lk(st.mu);
        for (int64_t at : st.reg_ok_at) {
            if (at - t0 <= (int64_t)(window_s * 1000)) ++in_window;
            last_ok = std::max(last_ok, at);
        }
    }
    bench::RegisterFigures rf;
    rf.started = o.n;
    rf.answered = st.reg_ok;
    rf.failed = failed;
    rf.p99_ms = pct(st.reg_ms, 0.99);
    rf.sends = st.reg_tx + st.reg_retrans;
    rf.retransmissions = st.reg_retrans;
    bench::RegisterBounds rb;
    rb.p99_ms = o.p99_bound_ms;
    rb.retransmission_pct = o.retrans_bound_pct;
    ph.verdict = bench::register_verdict(rf, rb);
    std::string why = ph.verdict.why;
    std::replace(why.begin(), why.end(), ' ', '_');
    if (o.timeline) {
        // A stall shows as a second with few answers and a high maximum,
        // followed by seconds that answer more than the offered rate.
        std::lock_guard lk(st.mu);
        std::map<int64_t, std::vector<int>> per;
        for (size_t i = 0; i < st.reg_ok_at.size() && i < st.reg_ms.size(); ++i)
            per[(st.reg_ok_at[i] - t0) / 1000].push_back(st.reg_ms[i]);
        for (auto &[sec, v] : per) {
            std::sort(v.begin(), v.end());
            fprintf(stderr, "TIMELINE s=%lld ok=%zu p50=%d p99=%d max=%d\n", (long long)sec, v.size(), v[v.size() / 2],
                    v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back());
        }
    }
    int late = 0;
    for (int ms : st.reg_ms) late += ms > o.p99_bound_ms;
    std::string codes;
    {
        std::lock_guard lk(st.mu);
        for (auto &[code, count] : st.fail_codes)
            codes += (codes.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(count);
    }
    if (codes.empty()) codes = "none";
    const double cpu_s = ph.cpu1 - ph.cpu0;
    // Registrations per CPU-second with the digest checks counted on
    // either side: the registry's for the gateway, kamailio's own in its CPU.
    ph.reg_per_cpu_s = cpu_s + digest_s > 0 ? (double)st.reg_ok / (cpu_s + digest_s) : 0.0;
    printf("RESULT phase=register server=%s n=%zu offered_per_s=%.0f window_s=%.2f achieved_per_s=%.1f reg_ms_p50=%d "
           "reg_ms_p99=%d p99_bound_ms=%.0f late=%d register_sends=%llu retrans=%llu retrans_pct=%.3f "
           "retrans_bound_pct=%.2f registered=%llu failed=%llu timeouts=%llu fail_pct=%.3f seconds=%.2f "
           "answered_per_s_to_last=%.1f register_tx_per_s=%.1f gw_cpu_pct=%.1f gw_cpu_ms_per_reg=%.3f "
           "digest_cpu_ms=%.1f reg_per_cpu_s=%.0f core_busy_pct=%.1f registry_auth=%llu registry_bad=%llu setup_backlog=%zu "
           "all_retrans=%llu fail_codes=%s load=%s..%s ok=%s%s%s\n",
           server_name, o.n, o.rate, window_s, window_s > 0 ? (double)in_window / window_s : 0.0, pct(st.reg_ms, 0.5),
           pct(st.reg_ms, 0.99), o.p99_bound_ms, late, (unsigned long long)rf.sends,
           (unsigned long long)rf.retransmissions, bench::retransmission_pct(rf), o.retrans_bound_pct,
           (unsigned long long)st.reg_ok.load(), (unsigned long long)failed, (unsigned long long)st.reg_timeout.load(),
           100.0 * (double)failed / (double)o.n, secs,
           last_ok > t0 ? (double)st.reg_ok / ((double)(last_ok - t0) / 1000.0) : 0.0, (double)st.reg_tx / secs,
           100.0 * cpu_s / secs, st.reg_ok ? 1000.0 * cpu_s / (double)st.reg_ok : 0.0,
           1000.0 * digest_s, ph.reg_per_cpu_s,
           ct1 > ct0 ? 100.0 * CPU_COUNT(&server) * (cb1 - cb0) / (ct1 - ct0) : 0.0,
           (unsigned long long)auths(), (unsigned long long)bad(), ph.setup_backlog,
           (unsigned long long)st.retrans.load(), codes.c_str(), load0.c_str(), loadavg().c_str(), ph.verdict.ok ? "yes" : "no",
           ph.verdict.ok ? "" : " why=", why.c_str());
    fflush(stdout);
    return ph;
}

void usage()
{
    fprintf(stderr,
            "gb_load [-n N] [-rate REGISTRATIONS_PER_S] [-keepalive S] [-hold S] [-invites K] [-per-socket D] [-source-addresses K]\n"
            "        [-threads T] [-server-cpus 1] [-load-cpus 4-7] [-peer-cpus CPUS] [-log-level 1] [-no-answers] [-poll] [-timeline]\n"
            "        [-p99-bound-ms 200] [-retrans-bound-pct 1] [-kamailio /usr/sbin/kamailio] [-kamailio-cfg FILE]\n"
            "        [-kamailio-children 4] [-registry-threads 128] [-register-only] [-pairs 1] [-min-ratio 0.8]\n");
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "-n") o.n = std::stoul(next());
        else if (a == "-rate") o.rate = std::stod(next());
        else if (a == "-keepalive") o.keepalive_s = std::stoi(next());
        else if (a == "-hold") o.hold_s = std::stoi(next());
        else if (a == "-invites") o.invites = std::stoi(next());
        else if (a == "-per-socket") o.per_socket = std::stoul(next());
        else if (a == "-source-addresses") o.source_addresses = std::stoi(next());
        else if (a == "-threads") o.threads = std::stoi(next());
        else if (a == "-server-cpus") o.server_cpus = next();
        else if (a == "-load-cpus") o.load_cpus = next();
        else if (a == "-peer-cpus") o.peer_cpus = next();
        else if (a == "-log-level") o.log_level = std::stoi(next());
        else if (a == "-log-file") o.log_file = next();
        else if (a == "-no-answers") o.answer_queries = false;
        else if (a == "-poll") o.poll = true;
        else if (a == "-timeline") o.timeline = true;
        else if (a == "-p99-bound-ms") o.p99_bound_ms = std::stod(next());
        else if (a == "-retrans-bound-pct") o.retrans_bound_pct = std::stod(next());
        else if (a == "-kamailio") o.kamailio = next();
        else if (a == "-kamailio-cfg") o.kamailio_cfg = next();
        else if (a == "-kamailio-children") o.kamailio_children = std::stoi(next());
        else if (a == "-registry-threads") o.registry_threads = std::stoi(next());
        else if (a == "-register-only") o.register_only = true;
        else if (a == "-pairs") o.pairs = std::stoi(next());
        else if (a == "-min-ratio") o.min_ratio = std::stod(next());
        else {
            usage();
            return 2;
        }
    }
    if (o.pairs < 1 || (o.pairs > 1 && (!o.register_only || o.kamailio.empty()))) {
        fprintf(stderr, "-pairs above 1 needs -register-only and -kamailio\n");
        return 2;
    }
    gbsignal::utils::TuneAllocator();  // as the gateway's own main does
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    svc::log::SetLevel(o.log_level);
    cpu_set_t server = parse_cpus(o.server_cpus), load = parse_cpus(o.load_cpus);
    cpu_set_t peers = o.peer_cpus.empty() ? load : parse_cpus(o.peer_cpus);

    // The gateway's peers on their cores (the load cores unless named).
    pin_self(peers);
    qorv::test::RabbitMqServer mq;
    qorv::test::RedisServer redis("redis-" + qorv::test::random_text(8));
    if (mq.start() != 0 || redis.start() != 0) {
        fprintf(stderr, "cannot start RabbitMQ or Redis\n");
        return 1;
    }
    Registry registry;
    if (registry.start(o.registry_threads) != 0) return 1;
    int sip_port = qorv::test::free_tcp_port();

    // The gateway, every thread of it on the server core.
    pin_self(server);
    // Its log lines go to a file as in production (the logger's flushing
    // thread starts on this core with the first line).
    qorv::test::TempDir log_dir{"gb-load-log"};
    if (o.log_file.empty()) o.log_file = log_dir.path() + "/gbsignal.log";
    if (o.log_file != "-") {
        svc::Error lerr = svc::log::Init(o.log_level, o.log_file, false);
        if (lerr.failed()) {
            fprintf(stderr, "cannot open the log file %s: %s\n", o.log_file.c_str(), lerr.c_str());
            return 1;
        }
    }
    auto &c = gbsignal::config::GetConfig();
    c.Reset();
    c.Mq.UserName = mq.user();
    c.Mq.Password = mq.password();
    c.Mq.Host = mq.host();
    c.Mq.Port = mq.port();
    c.RedisGBSIGNAL.Host = redis.host();
    c.RedisGBSIGNAL.Port = redis.port();
    c.RedisGBSIGNAL.Password = redis.password();
    c.FLEETREGAddr = "127.0.0.1:" + std::to_string(registry.port());
    c.JWTKeyInterface.SetAll("k", "k", "k");
    c.JWTKeyInterface.Expire = 60;
    c.NetworkInfo.LanAddr = "127.0.0.1";
    c.NetworkInfo.WanAddr = "127.0.0.1";
    c.NetworkInfo.ListeningIPs = "127.0.0.1";
    c.GBSip.SipId = kGateway;
    c.GBSip.SipDomain = kDomain;
    c.GBSip.SipPorts = {sip_port};
    c.GBOptionParam.ReportPayloadInterval = 30;
    c.GBOptionParam.DeviceStatusTimeout = 180;
    c.GBOptionParam.RequestTimeout = 10;
    c.GBOptionParam.MediaSessionTimeout = 120;
    if (!gbsignal::client::Start().ok()) {
        fprintf(stderr, "cannot start the gateway's clients\n");
        return 1;
    }
    gb28181::DriverOptions dopt;
    dopt.set_up_devices = !o.register_only;
    auto mgr = gb28181::NewDeviceManagerForTest(dopt);
    if (!mgr->Driver()->Init().ok()) {
        fprintf(stderr, "gateway Init failed\n");
        return 1;
    }
    pin_self(load);

    // The peer registrar and the gateway on the same core with the same
    // load, in pairs whose order alternates; every phase has cameras of its
    // own (ids after the previous phases'), so that no gateway phase meets
    // devices it already holds.
    auto kamailio_phase = [&](size_t id_base) {
        bench::Kamailio k;
        if (!k.start(o.kamailio, o.kamailio_cfg, o.kamailio_children, server, g_password)) exit(1);
        pin_self(load);
        Stats kst;
        std::vector<std::unique_ptr<LoadThread>> klt;
        const pid_t kpid = k.pid();
        RegisterPhase kph = register_phase(
            o, "kamailio", k.port(), kst, klt, server, [kpid](bool) { return bench::process_tree_cpu(kpid); },
            [] { return (size_t)0; }, [] { return (uint64_t)0; }, [] { return (uint64_t)0; }, id_base);
        for (auto &l : klt) l->stop();
        k.stop();
        return kph;
    };
    std::vector<std::unique_ptr<Stats>> gb_stats;
    std::vector<std::unique_ptr<LoadThread>> lt;
    const Switches sw0 = gateway_switches(server);
    double s_cpu0, o_cpu0, cb0, ct0, cb1, ct1;
    double s_cpu1, o_cpu1;
    auto gateway_phase = [&](size_t id_base) {
        // The cameras of an earlier gateway phase stop (their devices stay
        // registered and idle: -register-only sends no keepalives).
        for (auto &l : lt) l->stop();
        lt.clear();
        gb_stats.push_back(std::make_unique<Stats>());
        return register_phase(
            o, "gbsignal", sip_port, *gb_stats.back(), lt, server,
            [&server](bool end) {
                double in, out;
                thread_cpu(server, &in, &out, end);
                return in;
            },
            [&mgr] { return mgr->SetUpsPending(); }, [&registry] { return registry.m_auth.load(); },
            [&registry] { return registry.m_bad.load(); }, id_base, [&registry] { return registry.digest_cpu_s(); });
    };
    RegisterPhase ph;
    std::vector<double> ratios;
    bool all_ok = true;
    size_t id_base = 0;
    for (int pair = 0; pair < o.pairs; ++pair) {
        const bool kamailio_first = pair % 2 == 0;
        RegisterPhase kph;
        if (!o.kamailio.empty() && kamailio_first) kph = kamailio_phase(id_base), id_base += o.n;
        ph = gateway_phase(id_base);
        id_base += o.n;
        if (!o.kamailio.empty() && !kamailio_first) kph = kamailio_phase(id_base), id_base += o.n;
        if (o.kamailio.empty()) continue;
        all_ok = all_ok && ph.verdict.ok && kph.verdict.ok;
        ratios.push_back(kph.reg_per_cpu_s > 0 ? ph.reg_per_cpu_s / kph.reg_per_cpu_s : 0.0);
        printf("PAIR %d order=%s gbsignal_reg_per_cpu_s=%.0f kamailio_reg_per_cpu_s=%.0f ratio=%.2f gbsignal_ok=%s "
               "kamailio_ok=%s load=%s\n",
               pair + 1, kamailio_first ? "kamailio,gbsignal" : "gbsignal,kamailio", ph.reg_per_cpu_s,
               kph.reg_per_cpu_s, ratios.back(), ph.verdict.ok ? "yes" : "no", kph.verdict.ok ? "yes" : "no",
               loadavg().c_str());
        fflush(stdout);
    }
    bool compare_ok = true;
    if (!ratios.empty()) {
        std::vector<double> sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        const size_t m = sorted.size();
        const double median = m % 2 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2;
        std::string list;
        for (double r : ratios) {
            char b[32];
            snprintf(b, sizeof b, "%s%.2f", list.empty() ? "" : " ", r);
            list += b;
        }
        compare_ok = all_ok && median >= o.min_ratio;
        std::string why;
        if (!all_ok) why = ": a registration phase broke its bounds (its RESULT line names the bound)";
        else if (median < o.min_ratio) why = ": median ratio under the target";
        printf("%s compare: gbsignal/kamailio registrations per CPU-second (digest checks counted on both sides) "
               "median %.2f over %zu alternating pairs (%s), target >= %.2f, each phase p99 <= %.0f ms and "
               "retransmissions <= %.2f %%%s\n",
               compare_ok ? "PASS" : "FAIL", median, ratios.size(), list.c_str(), o.min_ratio, o.p99_bound_ms,
               o.retrans_bound_pct, why.c_str());
        fflush(stdout);
    }
    Stats &st = *gb_stats.back();
    const int64_t t0 = ph.t0, t1 = ph.t1;
    s_cpu0 = ph.cpu0;
    s_cpu1 = ph.cpu1;
    const size_t setup_backlog = ph.setup_backlog;
    const long rss0 = ph.rss0;
    const bench::Verdict verdict = ph.verdict;
    auto finish = [&] {
        for (auto &l : lt) l->stop();
        mgr->Stop();
        mgr.reset();
        gbsignal::client::SetMqSender(nullptr);
        gbsignal::client::SetRedisClient(nullptr);
        registry.stop();
        return verdict.ok && compare_ok ? 0 : 1;
    };
    if (o.register_only) return finish();

    // Set-up phase: from the end of the registrations until every device's
    // set-up (registry settings, DeviceInfo, subscriptions, catalogue, login
    // notice) has run, which the gateway does in the background behind the
    // registrations.  The CPU per device is over both phases.
    {
        uint64_t q0 = st.requests_in;
        size_t left = setup_backlog;
        while (mgr->SetUpsPending() > 0 && now_ms() - t1 < 600000)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int64_t t2 = now_ms();
        double s_cpu2, o_cpu2, cb2, ct2;
        thread_cpu(server, &s_cpu2, &o_cpu2);
        const Switches sw2 = gateway_switches(server);
        for (const auto &[name, v] : sw2.by_name) {
            auto b = sw0.by_name.find(name);
            const uint64_t v0 = b == sw0.by_name.end() ? 0 : b->second.first, f0 = b == sw0.by_name.end() ? 0 : b->second.second;
            fprintf(stderr, "SWITCHES thread=%s voluntary=%llu forced=%llu\n", name.c_str(),
                    (unsigned long long)(v.first - v0), (unsigned long long)(v.second - f0));
        }
        core_jiffies(server, &cb2, &ct2);
        double ss = (double)(t2 - t1) / 1000.0;
        // Onboarding: registration and set-up of every device, from the
        // first REGISTER to the last set-up done.
        printf("RESULT phase=setup seconds=%.2f pending_at_start=%zu pending=%zu onboarded_per_s=%.1f gw_cpu_pct=%.1f "
               "gw_cpu_ms_per_reg_with_setup=%.3f requests_from_gw=%llu requests_in_setup_phase=%llu registry_conns=%zu "
               "redis_dials=%llu gw_switches_per_dev=%.2f load=%s\n",
               ss, left, mgr->SetUpsPending(),
               t2 > t0 ? (double)(st.reg_ok - std::min<uint64_t>(st.reg_ok, mgr->SetUpsPending())) /
                             ((double)(t2 - t0) / 1000.0)
                       : 0.0, ss > 0 ? 100.0 * (s_cpu2 - s_cpu1) / ss : 0.0,
               st.reg_ok ? 1000.0 * (s_cpu2 - s_cpu0) / (double)st.reg_ok : 0.0,
               (unsigned long long)st.requests_in.load(), (unsigned long long)(st.requests_in - q0), registry.connections(),
               (unsigned long long)(gbsignal::client::GetRedisClient()
                                        ? gbsignal::client::GetRedisClient()->Pool().DialCount()
                                        : 0),
               st.reg_ok ? (double)(sw2.total() - sw0.total()) / (double)st.reg_ok : 0.0, loadavg().c_str());
        fflush(stdout);
    }

    // Hold phase: keepalives only.  Measured after one keepalive period.
    if (o.hold_s > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(o.keepalive_s));
    double lc0 = 0;
    for (auto &l : lt) lc0 += l->cpu_s();
    thread_cpu(server, &s_cpu0, &o_cpu0);
    core_jiffies(server, &cb0, &ct0);
    std::string hload0 = loadavg();
    uint64_t ka0 = st.ka_ok, kaf0 = st.ka_fail + st.ka_timeout;
    int64_t h0 = now_ms();
    std::this_thread::sleep_for(std::chrono::seconds(o.hold_s));
    int64_t h1 = now_ms();
    thread_cpu(server, &s_cpu1, &o_cpu1);
    core_jiffies(server, &cb1, &ct1);
    double lc1 = 0;
    for (auto &l : lt) lc1 += l->cpu_s();
    long rss1 = rss_kib();
    size_t online = mgr->DeviceCount();
    double hs = (double)(h1 - h0) / 1000.0;
    printf("RESULT phase=hold n=%zu seconds=%.1f online=%zu keepalives_ok=%llu keepalives_failed=%llu "
           "ka_per_s=%.1f gw_cpu_pct=%.2f gw_cpu_us_per_device_s=%.3f rss_kib_per_device=%.2f load_cpu_pct=%.1f "
           "others_cpu_pct=%.1f core_busy_pct=%.1f load=%s..%s\n",
           o.n, hs, online, (unsigned long long)(st.ka_ok - ka0), (unsigned long long)(st.ka_fail + st.ka_timeout - kaf0),
           (double)(st.ka_ok - ka0) / hs, 100.0 * (s_cpu1 - s_cpu0) / hs,
           online ? 1e6 * (s_cpu1 - s_cpu0) / hs / (double)online : 0.0,
           online ? (double)(rss1 - rss0) / (double)online : 0.0, 100.0 * (lc1 - lc0) / hs,
           100.0 * (o_cpu1 - o_cpu0) / hs, ct1 > ct0 ? 100.0 * CPU_COUNT(&server) * (cb1 - cb0) / (ct1 - ct0) : 0.0,
           hload0.c_str(), loadavg().c_str());
    fflush(stdout);
    }

    // INVITE setup through send_cmd, one at a time, on distinct cameras.
    std::vector<int> inv;
    int inv_fail = 0;
    auto &methods = gbsignal::restful::Methods();
    for (int k = 0; k < o.invites && (size_t)k < o.n; ++k) {
        size_t idx = (size_t)k * (o.n / (size_t)std::max(1, o.invites));
        std::string sid = "bench-" + std::to_string(k);
        json body = {{"method", "set_realtime_addr"},
                     {"param", {{"session_id", sid}, {"channel_index", 1}, {"stream_id", 1}, {"play_mode", "live"},
                                {"inner_server_ip", "127.0.0.1"}, {"server_ip", "127.0.0.1"}, {"server_port", 30000 + 2 * k}}}};
        auto a = Clock::now();
        json r = json::parse(methods.at("set_realtime_addr").handler(mgr->Driver(), dev_id(idx), body.dump()).dump());
        int us = (int)std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - a).count();
        if (r["error"]["errorcode"] != 0) {
            if (inv_fail++ < 3) fprintf(stderr, "set_realtime_addr: %s\n", r.dump().c_str());
            continue;
        }
        inv.push_back(us);
        json stop = {{"method", "realtime_stop"}, {"param", {{"session_id", sid}}}};
        methods.at("realtime_stop").handler(mgr->Driver(), dev_id(idx), stop.dump());
    }
    printf("RESULT phase=invite count=%zu failed=%d setup_us_p50=%d setup_us_p99=%d setup_us_max=%d\n", inv.size(),
           inv_fail, pct(inv, 0.5), pct(inv, 0.99), pct(inv, 1.0));
    fflush(stdout);
    return finish();
}
