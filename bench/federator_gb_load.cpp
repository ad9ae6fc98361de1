// federator's GB28181 cascade driver under registration, keepalive and
// catalogue load (run by hand, see README.md).
//
// One process holds the driver (SIP services, loop, notice workers, the
// Redis pool and the MQ sender) with every thread of it on one core
// (-gw-cpu), and, on the other cores (-load-cpus), a registry route that
// checks each REGISTER's MD5 digest (the driver asks it over HTTP with its
// signed token, as it asks fleetreg), a real Redis and RabbitMQ, and a load
// client of N simulated lower platforms over UDP (many per socket, each
// computing its own digest).  The platforms register (REGISTER, 401,
// REGISTER with the digest), answer the driver's SUBSCRIBEs and queries
// with 200, then send a keepalive MESSAGE each during the hold.  Finally
// -cat-platforms platforms are asked at once for their catalogues (the
// driver's resource upload) and each answers -channels channels in
// MESSAGEs of -per-answer items; the mirroring is timed from the first
// answer sent to the last device's Redis record of every platform and to
// the last finish notice taken from the broker.
//
// RESULT lines: phase=register (registrations answered 200 per second, p50
// and p99 from the first REGISTER to the 200, failures, driver CPU; the
// driver's also to the last of its SUBSCRIBEs answered, per registration,
// and the platforms whose login notice the broker received: a lost one
// fails the verdict),
// phase=hold (keepalives answered, driver CPU per platform, memory per
// platform), phase=catalogue (ms to the last Redis record and to the last
// finish notice, driver CPU and memory per channel).
#include <httplib.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <functional>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_server.h"
#include "database/redis_pool.h"
#include "federator/config/config.h"
#include "federator/service/driver/driver.h"
#include "gb_manager.h"
#include "federator/utils/utils.h"
#include "log/log.h"
#include "kamailio_registrar.h"
#include "tests/support/amqp_test_client.h"
#include "verdicts.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/sipp_process.h"
#include "tests/support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

const std::string kServer = "34020000002000000001";
const std::string kPassword = "bench-" + qorv::test::random_text(8);
const std::string kKey = "bench-key-" + qorv::test::random_text(12);

int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

std::string platformId(size_t i)
{
    char b[40];
    snprintf(b, sizeof b, "340200000020%08zu", 10000000 + i % 10000000);
    return b;
}

std::string channelId(size_t i)
{
    char b[40];
    snprintf(b, sizeof b, "3402000000132%07zu", i % 10000000);
    return b;
}

std::string md5hex(const std::string &in)
{
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), d, &n, EVP_md5(), nullptr);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

cpu_set_t cpus(const std::string &spec)
{
    cpu_set_t s;
    CPU_ZERO(&s);
    std::stringstream ss(spec);
    std::string part;
    while (std::getline(ss, part, ',')) {
        size_t dash = part.find('-');
        int a = std::stoi(part.substr(0, dash));
        int b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
        for (int c = a; c <= b; ++c) CPU_SET(c, &s);
    }
    return s;
}

void pin(const cpu_set_t &s) { sched_setaffinity(0, sizeof s, &s); }

// CPU seconds of this process's threads allowed only on `gw` (the driver's).
double driverCpu(const cpu_set_t &gw)
{
    double total = 0;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR *d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        pid_t tid = atoi(e->d_name);
        cpu_set_t s;
        if (sched_getaffinity(tid, sizeof s, &s) != 0 || !CPU_EQUAL(&s, &gw)) continue;
        // The time on the CPU in nanoseconds: the clock ticks of stat are
        // whole per thread, so a pool of many threads each under a tick
        // would count as nothing.
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/schedstat");
        double ns = -1;
        if (in >> ns && ns >= 0) {
            total += ns / 1e9;
            continue;
        }
        std::ifstream st(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(st)), {});
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream f(text.substr(close + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) f >> skip;  // fields 3..13
        double ut = 0, sy = 0;
        f >> ut >> sy;
        total += (ut + sy) / hz;
    }
    closedir(d);
    return total;
}

long rssKib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

// UDP datagrams this host dropped for a full receive buffer (every socket
// of the network namespace, so other programs' too), from /proc/net/snmp.
long long udpRcvbufErrors()
{
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names)) {
        if (names.rfind("Udp:", 0) != 0 || !std::getline(in, values)) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RcvbufErrors") return atoll(value.c_str());
    }
    return -1;
}

std::string header(const std::string &m, const char *name)
{
    std::string key = std::string("\r\n") + name + ":";
    size_t at = m.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = m.find("\r\n", at);
    std::string v = m.substr(at, end - at);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    return v;
}

std::string param(const std::string &h, const char *name)
{
    std::string key = std::string(name) + "=\"";
    size_t at = h.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return h.substr(at, h.find('"', at) - at);
}

struct Platform {
    std::string id;
    int64_t firstSent = 0;  // µs; 0: not started
    int64_t lastSent = 0;
    int step = 0;           // 0 idle, 1 waiting 401, 2 waiting 200, 3 registered, 4 failed
    int64_t regUs = 0;
    std::string auth;  // the digest answer, kept for a retransmission
};

// One UDP socket, a share of the platforms; answers every request of the
// driver with 200 and plays the platforms' part.
class LoadThread {
public:
    LoadThread(size_t first, size_t count, int gwPort) : m_gw(gwPort), m_first(first)
    {
        for (size_t i = 0; i < count; ++i) m_p.push_back(Platform{platformId(first + i)});
        for (size_t i = 0; i < m_p.size(); ++i) m_byId[m_p[i].id] = i;
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &n);
        m_port = ntohs(a.sin_port);
        int big = 8 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    ~LoadThread()
    {
        stop();
        close(m_fd);
    }
    // At most `window` registrations in flight, and (with `perSecond` > 0)
    // no more begun than that many per second since the start: an offered
    // rate, so that the time to the 200 is the registrar's and not the
    // queue of a client that sends as fast as it is answered.
    void start(size_t window, double perSecond = 0)
    {
        m_thread = std::thread([this, window, perSecond] { run(window, perSecond); });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    size_t registered() const { return m_done.load(); }
    size_t failed() const { return m_failed.load(); }
    size_t failed401() const { return m_failed401.load(); }
    int64_t registersResent() const { return m_resent.load(); }
    // The driver's SUBSCRIBEs answered (a copy of one counts once).
    size_t subscribesAnswered() const { return m_subscribed.load(); }
    const std::vector<Platform> &platforms() const { return m_p; }
    std::atomic<int64_t> keepalivesOk{0};
    // Keepalives: one per platform within `seconds`, spread evenly.
    void keepalives(double seconds) { m_kaSeconds = seconds, m_kaStart = nowUs(), m_kaPhase = true; }
    // The catalogue each of this thread's platforms answers when the driver
    // asks for it: `channels` channels of its own (those of platform k are
    // channelId(k * channels + i)), one platform's after the other's.
    // `loss`: the share of answers whose first sending is dropped, as a
    // lossy path would (their copies go out as for any unanswered one).
    void catalogue(size_t channels, size_t perAnswer, double loss)
    {
        m_perAnswer = perAnswer;
        m_catLoss = loss;
        m_channels = channels;
    }
    std::atomic<int64_t> catalogueFirstSent{0};
    std::atomic<int64_t> catalogueLastSent{0};
    // Catalogue answers sent again for want of their 200, and given up.
    std::atomic<int64_t> catalogueResent{0}, catalogueLost{0};

private:
    void send(const std::string &m)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(m_gw));
        sendto(m_fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    std::string reg(const Platform &p, int cseq, const std::string &auth)
    {
        std::string uri = "sip:" + kServer + "@127.0.0.1:" + std::to_string(m_gw);
        std::string m = "REGISTER " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(m_port) +
                        ";rport;branch=z9hG4bK" + p.id + "r" + std::to_string(cseq) +
                        "\r\nFrom: <sip:" + p.id + "@3402000000>;tag=t" + p.id + "\r\nTo: <sip:" + p.id +
                        "@3402000000>\r\nCall-ID: reg" + p.id + "\r\nCSeq: " + std::to_string(cseq) +
                        " REGISTER\r\nContact: <sip:" + p.id + "@127.0.0.1:" + std::to_string(m_port) +
                        ">\r\nMax-Forwards: 70\r\nExpires: 3600\r\n";
        if (!auth.empty()) m += "Authorization: " + auth + "\r\n";
        return m + "Content-Length: 0\r\n\r\n";
    }
    std::string message(const std::string &from, const std::string &body, const std::string &tag)
    {
        ++m_seq;
        return "MESSAGE sip:" + kServer + "@127.0.0.1:" + std::to_string(m_gw) +
               " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(m_port) + ";rport;branch=z9hG4bKm" + tag +
               std::to_string(m_seq) + "\r\nFrom: <sip:" + from + "@3402000000>;tag=m" + std::to_string(m_seq) +
               "\r\nTo: <sip:" + kServer + "@3402000000>\r\nCall-ID: msg" + tag + std::to_string(m_seq) +
               "\r\nCSeq: 1 MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\nMax-Forwards: 70\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    void answer(const std::string &req)
    {
        std::string to = header(req, "To");
        if (to.find(";tag=") == std::string::npos) to += ";tag=ans" + std::to_string(++m_seq);
        std::string m = "SIP/2.0 200 OK\r\nVia: " + header(req, "Via") + "\r\nFrom: " + header(req, "From") +
                        "\r\nTo: " + to + "\r\nCall-ID: " + header(req, "Call-ID") + "\r\nCSeq: " + header(req, "CSeq") +
                        "\r\nContact: <sip:p@127.0.0.1:" + std::to_string(m_port) + ">\r\nExpires: 3600\r\n" +
                        "Content-Length: 0\r\n\r\n";
        send(m);
        if (req.rfind("SUBSCRIBE", 0) == 0 && m_subSeen.insert(header(req, "Call-ID")).second) ++m_subscribed;
        if (m_channels && req.find("<CmdType>Catalog</CmdType>") != std::string::npos &&
            req.rfind("MESSAGE", 0) == 0) {
            // Queued for the thread's loop (not sent from within the wait
            // of another catalogue), once per query (a copy is not a query).
            size_t a = req.find("<SN>"), b = req.find("</SN>");
            const std::string user = uriUser(req.substr(0, req.find("\r\n")));
            auto it = m_byId.find(user);
            if (a != std::string::npos && b != std::string::npos && it != m_byId.end()) {
                const std::string sn = req.substr(a + 4, b - a - 4);
                if (m_catAsked.insert(user + "/" + sn).second) m_catQueue.push_back({it->second, sn});
            }
        }
    }
    // The user part of the request line's URI ("MESSAGE sip:<user>@...").
    static std::string uriUser(const std::string &line)
    {
        size_t a = line.find("sip:");
        if (a == std::string::npos) return "";
        a += 4;
        size_t b = line.find('@', a);
        return b == std::string::npos ? "" : line.substr(a, b - a);
    }
    void sendCatalogue(size_t index, const std::string &sn)
    {
        const std::string &pid = m_p[index].id;
        const size_t base = (m_first + index) * m_channels;
        const int64_t started = nowUs();
        for (size_t first = 0; first < m_channels; first += m_perAnswer) {
            size_t n = std::min(m_perAnswer, m_channels - first);
            std::string body = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Response>\r\n<CmdType>Catalog</CmdType>\r\n<SN>" +
                               sn + "</SN>\r\n<DeviceID>" + pid + "</DeviceID>\r\n<SumNum>" + std::to_string(m_channels) +
                               "</SumNum>\r\n<DeviceList Num=\"" + std::to_string(n) + "\">\r\n";
            for (size_t i = first; i < first + n; ++i)
                body += "<Item>\r\n<DeviceID>" + channelId(base + i) + "</DeviceID>\r\n<Name>cam " + std::to_string(i) +
                        "</Name>\r\n<Manufacturer>ACME</Manufacturer>\r\n<ParentID>" + pid +
                        "</ParentID>\r\n<Status>ON</Status>\r\n</Item>\r\n";
            body += "</DeviceList>\r\n</Response>\r\n";
            if (first == 0 && catalogueFirstSent == 0) catalogueFirstSent = started;
            // At most kCatalogueWindow answers unacknowledged, as a platform
            // waiting for its MESSAGEs' 200s sends them: a burst of hundreds
            // overflows the gateway's socket buffer and is lost over UDP.
            while (m_catOut >= kCatalogueWindow) {
                drain(5);
                resendCatalogue();
            }
            ++m_catOut;
            const std::string m = message(pid, body, "cat");
            const int64_t now = nowUs();
            m_catPending["msgcat" + std::to_string(m_seq)] = Pending{m, now, kT1Us, now};
            if (m_catLoss <= 0 || std::uniform_real_distribution<double>(0, 1)(m_rng) >= m_catLoss) send(m);
        }
        catalogueLastSent = nowUs();
    }
    void onMessage(const std::string &m)
    {
        if (m.rfind("SIP/2.0 ", 0) != 0) {
            answer(m);
            return;
        }
        const int status = atoi(m.c_str() + 8);
        std::string cid = header(m, "Call-ID");
        if (cid.rfind("msg", 0) == 0) {
            if (status == 200 && cid.rfind("msgka", 0) == 0) ++keepalivesOk;
            // A final answer ends the transaction: no more copies.
            if (cid.rfind("msgcat", 0) == 0 && status >= 200 && m_catPending.erase(cid) > 0 && m_catOut > 0)
                --m_catOut;
            return;
        }
        if (cid.rfind("reg", 0) != 0) return;
        auto it = m_byId.find(cid.substr(3));
        if (it == m_byId.end()) return;
        Platform &p = m_p[it->second];
        // The answer belongs to the step its CSeq names: the copy of a
        // first REGISTER sent for want of its 401 brings that 401 again,
        // maybe after the digest REGISTER went out.
        const int cseq = atoi(header(m, "CSeq").c_str());
        if (cseq != p.step) return;
        if (status == 401 && p.step == 1) {
            std::string w = header(m, "WWW-Authenticate");
            std::string realm = param(w, "realm"), nonce = param(w, "nonce");
            std::string uri = "sip:" + kServer + "@127.0.0.1:" + std::to_string(m_gw);
            std::string ha1 = md5hex(p.id + ":" + realm + ":" + kPassword);
            std::string resp = md5hex(ha1 + ":" + nonce + ":" + md5hex("REGISTER:" + uri));
            std::string auth = "Digest username=\"" + p.id + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                               "\", uri=\"" + uri + "\", response=\"" + resp + "\", algorithm=MD5";
            p.step = 2;
            p.lastSent = nowUs();
            p.auth = auth;
            send(reg(p, 2, auth));
        } else if (status == 200 && p.step == 2) {
            p.step = 3;
            p.regUs = nowUs() - p.firstSent;
            --m_inflight;
            ++m_done;
        } else if (status >= 300 && p.step == 2) {
            p.step = 4;
            --m_inflight;
            ++m_failed;
            if (status == 401) ++m_failed401;
        }
    }
    // A platform sends a MESSAGE again until its answer comes (timer E of
    // a non-INVITE client transaction over UDP: T1 doubling up to T2), and
    // gives it up after 64*T1 (timer F).
    void resendCatalogue()
    {
        const int64_t now = nowUs();
        for (auto it = m_catPending.begin(); it != m_catPending.end();) {
            Pending &q = it->second;
            if (now - q.firstSent > 64 * kT1Us) {
                ++catalogueLost;
                if (m_catOut > 0) --m_catOut;
                it = m_catPending.erase(it);
                continue;
            }
            if (now - q.lastSent >= q.interval) {
                send(q.text);
                ++catalogueResent;
                q.lastSent = now;
                q.interval = std::min<int64_t>(2 * q.interval, kT2Us);
            }
            ++it;
        }
    }
    void drain(int timeoutMs)
    {
        pollfd pf{m_fd, POLLIN, 0};
        if (poll(&pf, 1, timeoutMs) <= 0) return;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            onMessage(std::string(buf, static_cast<size_t>(n)));
        }
    }
    void run(size_t window, double perSecond)
    {
        const int64_t begun = nowUs();
        size_t next = 0;
        size_t kaNext = 0;
        while (!m_stop) {
            const int64_t now = nowUs();
            const size_t due = perSecond > 0 ? static_cast<size_t>(static_cast<double>(now - begun) * perSecond / 1e6) + 1
                                             : m_p.size();
            while (m_inflight < window && next < m_p.size() && next < due) {
                Platform &p = m_p[next++];
                p.step = 1;
                p.firstSent = p.lastSent = now;
                ++m_inflight;
                send(reg(p, 1, ""));
            }
            // A step unanswered for 2 s is sent again as it was (same
            // branch: a copy of the request, which the driver's transaction
            // answers again; a new branch would be a new REGISTER reusing a
            // nonce already spent).
            if (now - m_lastScan > 500000) {
                m_lastScan = now;
                for (Platform &p : m_p) {
                    if ((p.step == 1 || p.step == 2) && now - p.lastSent > 2000000) {
                        p.lastSent = now;
                        ++m_resent;
                        send(reg(p, p.step, p.step == 2 ? p.auth : ""));
                    }
                }
            }
            if (m_kaPhase) {
                const size_t due = std::min(
                    m_p.size(), static_cast<size_t>(static_cast<double>(now - m_kaStart) / (m_kaSeconds * 1e6) *
                                                    static_cast<double>(m_p.size())));
                for (; kaNext < due; ++kaNext) {
                    const std::string &id = m_p[kaNext].id;
                    send(message(id,
                                 "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>1</SN>\r\n<DeviceID>" +
                                     id + "</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n",
                                 "ka"));
                }
                if (kaNext >= m_p.size()) m_kaPhase = false;
            }
            drain(2);
            resendCatalogue();
            if (!m_catQueue.empty()) {
                auto [index, sn] = m_catQueue.front();
                m_catQueue.pop_front();
                sendCatalogue(index, sn);
            }
        }
    }
    struct Pending {
        std::string text;
        int64_t firstSent = 0;
        int64_t interval = 0;
        int64_t lastSent = 0;
    };

    int m_gw;
    size_t m_first = 0;  // the global index of m_p[0]
    std::set<std::string> m_catAsked;                        // "<platform>/<SN>" answered
    std::deque<std::pair<size_t, std::string>> m_catQueue;   // (platform index, SN) to answer
    int m_fd = -1;
    int m_port = 0;
    std::vector<Platform> m_p;
    std::map<std::string, size_t> m_byId;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_done{0}, m_failed{0}, m_failed401{0};
    size_t m_inflight = 0;
    int64_t m_lastScan = 0;
    std::atomic<int64_t> m_resent{0};
    std::set<std::string> m_subSeen;  // Call-IDs of SUBSCRIBEs answered (this thread's loop only)
    std::atomic<size_t> m_subscribed{0};
    int64_t m_seq = 0;
    std::atomic<bool> m_kaPhase{false};
    double m_kaSeconds = 30;
    int64_t m_kaStart = 0;
    std::atomic<size_t> m_channels{0};
    size_t m_perAnswer = 20;
    static constexpr int kCatalogueWindow = 16;
    static constexpr int64_t kT1Us = 500000, kT2Us = 4000000;
    int m_catOut = 0;
    std::map<std::string, Pending> m_catPending;  // by Call-ID
    double m_catLoss = 0;
    std::mt19937 m_rng{43};
};

int pct(std::vector<int64_t> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<int>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]);
}

std::string loadavg()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + "," + b + "," + c;
}

// One registration phase: N platforms (ids 0..N-1) over `threads` sockets,
// `window` registrations in flight at most, begun at `rate` per second (0:
// as fast as the window lets), against the registrar on `port`; what it
// cost is `cpu` (CPU seconds so far of the registrar's threads).
struct RegisterRun {
    bench::RegisterFigures f;
    double seconds = 0, cpuSeconds = 0, p50Ms = 0;
    double cpu0 = 0;  // the CPU reading at the start
    Clock::time_point t0;
    size_t failed401 = 0;
    long long udpDrops = 0;
    std::string load0, load1;
};

RegisterRun registerAll(std::vector<std::unique_ptr<LoadThread>> &lt, int port, size_t n, size_t threads,
                        size_t window, double rate, const std::function<double()> &cpu)
{
    RegisterRun run;
    for (size_t t = 0; t < threads; ++t) {
        size_t first = n * t / threads, last = n * (t + 1) / threads;
        lt.push_back(std::make_unique<LoadThread>(first, last - first, port));
    }
    run.load0 = loadavg();
    const long long drops0 = udpRcvbufErrors();
    const double cpu0 = cpu();
    const auto t0 = Clock::now();
    run.cpu0 = cpu0;
    run.t0 = t0;
    for (auto &l : lt) l->start(std::max<size_t>(1, window / threads), rate / static_cast<double>(threads));
    auto doneAll = [&] {
        size_t done = 0;
        for (auto &l : lt) done += l->registered() + l->failed();
        return done;
    };
    const auto limit = t0 + std::chrono::seconds(600);
    while (doneAll() < n && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.cpuSeconds = cpu() - cpu0;
    std::vector<int64_t> lat;
    int64_t resent = 0;
    size_t ok = 0, failed = 0;
    for (auto &l : lt) {
        run.failed401 += l->failed401();
        ok += l->registered();
        failed += l->failed();
        resent += l->registersResent();
        for (const Platform &p : l->platforms())
            if (p.step == 3) lat.push_back(p.regUs);
    }
    run.udpDrops = udpRcvbufErrors() - drops0;
    run.load1 = loadavg();
    run.f.started = n;
    run.f.answered = ok;
    run.f.failed = failed;
    run.f.p99_ms = pct(lat, 0.99) / 1000.0;
    run.p50Ms = pct(lat, 0.5) / 1000.0;
    // Two REGISTERs per platform (the challenged one and the one with the
    // digest), and the copies sent for want of an answer.
    run.f.sends = 2 * n + static_cast<uint64_t>(resent);
    run.f.retransmissions = static_cast<uint64_t>(resent);
    run.f.per_s = static_cast<double>(ok) / run.seconds;
    return run;
}

void printRegister(const char *server, const RegisterRun &r, size_t window, double rate, const bench::RegisterBounds &b,
                   const bench::Verdict &v, const std::string &extra)
{
    std::string why = v.why;
    std::replace(why.begin(), why.end(), ' ', '_');
    printf("RESULT phase=register server=%s n=%llu window=%zu offered_per_s=%.0f registered=%llu failed=%llu failed_401=%zu seconds=%.2f "
           "per_s=%.1f min_per_s=%.0f reg_ms_p50=%.1f reg_ms_p99=%.1f p99_bound_ms=%.0f resent=%llu resent_bound_pct=%.2f "
           "udp_rcvbuf_drops=%lld cpu_s=%.2f cpu_pct=%.1f%s load=%s..%s verdict=%s%s%s\n",
           server, (unsigned long long)r.f.started, window, rate, (unsigned long long)r.f.answered,
           (unsigned long long)r.f.failed, r.failed401, r.seconds, r.f.per_s, b.min_per_s, r.p50Ms, r.f.p99_ms, b.p99_ms,
           (unsigned long long)r.f.retransmissions, b.retransmission_pct, r.udpDrops, r.cpuSeconds,
           100.0 * r.cpuSeconds / r.seconds, extra.c_str(), r.load0.c_str(), r.load1.c_str(), v.ok ? "PASS" : "FAIL",
           v.ok ? "" : " why=", why.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    size_t n = 1000, channels = 10000, perAnswer = 20, threads = 4, window = 512;
    double hold = 30, catLoss = 0, rate = 0;
    size_t catPlatforms = 1;
    std::string gwCpu = "0", loadCpus = "1-3";
    std::string kamailio, kamailioCfg = QORV_SOURCE_DIR "/bench/kamailio_registrar.cfg";
    int kamailioChildren = 4;
    bool kamailioFirst = false;
    // The registrations' target: the rate on the driver's core, the 99th
    // percentile, and no REGISTER sent again for want of an answer.
    bench::RegisterBounds bounds;
    bounds.min_per_s = 2000;
    bounds.p99_ms = 200;
    bounds.retransmission_pct = 0;
    bool registerPassed = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "-n") n = std::stoul(v);
        else if (a == "-channels") channels = std::stoul(v);
        else if (a == "-per-answer") perAnswer = std::stoul(v);
        else if (a == "-threads") threads = std::stoul(v);
        else if (a == "-window") window = std::stoul(v);
        else if (a == "-rate") rate = std::stod(v);
        else if (a == "-hold") hold = std::stod(v);
        else if (a == "-cat-loss") catLoss = std::stod(v);
        else if (a == "-cat-platforms") catPlatforms = std::stoul(v);
        else if (a == "-gw-cpu") gwCpu = v;
        else if (a == "-load-cpus") loadCpus = v;
        else if (a == "-kamailio") kamailio = v;
        else if (a == "-kamailio-cfg") kamailioCfg = v;
        else if (a == "-kamailio-children") kamailioChildren = std::stoi(v);
        else if (a == "-kamailio-first") kamailioFirst = v != "0";
        else if (a == "-min-per-s") bounds.min_per_s = std::stod(v);
        else if (a == "-p99-bound-ms") bounds.p99_ms = std::stod(v);
        else if (a == "-resent-bound-pct") bounds.retransmission_pct = std::stod(v);
        else {
            fprintf(stderr,
                    "usage: federator_gb_load [-n N] [-channels C] [-per-answer K] [-threads T] [-window W] [-rate R] "
                    "[-hold S] [-cat-loss F] [-cat-platforms K] [-gw-cpu C] [-load-cpus LIST]\n"
                    "        [-kamailio /usr/sbin/kamailio] [-kamailio-cfg FILE] [-kamailio-children 4] [-kamailio-first 0|1]\n"
                    "        [-min-per-s 2000] [-p99-bound-ms 200] [-resent-bound-pct 0]\n");
            return 2;
        }
    }
    svc::log::SetLevel(3);
    const cpu_set_t gw = cpus(gwCpu), load = cpus(loadCpus);
    pin(load);
    qorv::test::RedisServer redis("redis-" + qorv::test::random_text(10));
    qorv::test::RabbitMqServer mq;
    if (redis.start() != 0 || mq.start() != 0) {
        fprintf(stderr, "redis or rabbitmq did not start\n");
        return 1;
    }
    qorv::test::AmqpTestClient amqp;
    if (!amqp.open(mq) || !amqp.exchange("device.status.exchange", "topic") ||
        !amqp.queue("bench-resource", "device.status.exchange", "platform.status.platform_resource_notice") ||
        !amqp.queue("bench-login", "device.status.exchange", "platform.status.login")) {
        fprintf(stderr, "amqp set-up failed\n");
        return 1;
    }

    // The registry route: the digest judged, the platform's transport read.
    // Served as the real registry's server serves (a thread per kept
    // connection, 1,000 requests per connection, idle 5 s, answers sent at
    // once), so that the driver's kept connections are kept.
    httplib::Server registry;
    registry.new_task_queue = [] { return new httplib::ThreadPool(128); };
    registry.set_keep_alive_max_count(svc::api::HTTPServer::kKeepAliveMax);
    registry.set_keep_alive_timeout(svc::api::HTTPServer::kKeepAliveSeconds);
    registry.set_tcp_nodelay(true);
    registry.Post(R"(/v1/paas/fleetreg/auth/(\d+))", [](const httplib::Request &r, httplib::Response &w) {
        json j = json::parse(r.body, nullptr, false);
        bool ok = j.is_object() && j.value("algorithm", "") == "MD5" &&
                  md5hex(md5hex(j.value("user_name", "") + ":" + j.value("realm", "") + ":" + kPassword) + ":" +
                         j.value("nonce", "") + ":" + md5hex("REGISTER:" + j.value("uri", ""))) ==
                      j.value("response", "");
        w.set_content(ok ? R"({"code":1000,"msg":"ok"})" : R"({"code":1009,"msg":"Device password error"})",
                      "application/json");
    });
    registry.Post("/v1/paas/fleetreg/cascaded_platform/get_platform_info", [](const httplib::Request &, httplib::Response &w) {
        w.set_content(R"({"code":1000,"msg":"ok","data":{"platforms":[{"stream_transport_mode":"UDP","platform_ip":"127.0.0.1","platform_port":5060}]}})",
                      "application/json");
    });
    const int regPort = registry.bind_to_any_port("127.0.0.1");
    std::thread regThread([&] { registry.listen_after_bind(); });

    namespace cfg = federator::config;
    cfg::ServiceConfig &c = cfg::GetConfig();
    c.Reset();
    c.ConfigurationCenter = "local";
    const int sipPort = qorv::test::free_udp_tcp_port();
    c.Sip.GBID = kServer;
    c.Sip.LanPort = sipPort;
    c.Sip.WanPort = qorv::test::free_udp_tcp_port();
    c.Sip.APIListeningIP = "127.0.0.1";
    c.Sip.APIListeningPort = 8070;
    c.LocalHost.LanIP = c.LocalHost.WanIP = "127.0.0.1";
    c.Fleetreg.Addr = "127.0.0.1:" + std::to_string(regPort);
    c.JWTKeyInterface.SetAll(kKey, kKey, kKey);
    c.JWTKeyInterface.Expire = 60;

    // The driver and its clients, on the driver's core.
    pin(gw);
    std::unique_ptr<gb28181::gateway::MqWorker> worker;
    if (gb28181::gateway::CreateMqWorker(mq.amqp_uri(), worker).failed()) {
        fprintf(stderr, "mq worker failed\n");
        return 1;
    }
    auto pool = svc::database::ConnectRedis("127.0.0.1", redis.port(), redis.password());
    federator::driver::SetServicesForTest(std::make_unique<federator::driver::Sender>(std::move(worker)),
                                          std::make_unique<federator::driver::RedisClient>(pool), nullptr);
    federator::gb::ManagerDeps d = federator::gb::DefaultDeps();
    d.inLan = [](const std::string &) { return true; };
    d.reportAlarm = nullptr;
    federator::gb::ManagerSettings s;
    s.serverID = kServer;
    s.lanIP = s.wanIP = "127.0.0.1";
    s.lanPort = sipPort;
    s.wanPort = c.Sip.WanPort;
    s.listenIPs = {"127.0.0.1"};
    s.requestTimeout = 10;
    auto mgr = std::make_unique<federator::gb::PlatformGB28181Manager>(d, s);
    if (mgr->Start().failed()) {
        fprintf(stderr, "driver start failed\n");
        return 1;
    }
    pin(load);
    const long rss0 = rssKib();

    // kamailio's registrar, the peer: the same platforms, window and load
    // client, every process of it on the driver's core; before or after
    // the driver (-kamailio-first), so that neither side always has the
    // machine first.
    std::optional<RegisterRun> kam;
    auto runKamailio = [&]() -> bool {
        if (kamailio.empty()) return true;
        bench::Kamailio k;
        if (!k.start(kamailio, kamailioCfg, kamailioChildren, gw, kPassword)) return false;
        const pid_t pid = k.pid();
        std::vector<std::unique_ptr<LoadThread>> klt;
        kam = registerAll(klt, k.port(), n, threads, window, rate, [pid] { return bench::process_tree_cpu(pid); });
        for (auto &l : klt) l->stop();
        k.stop();
        printRegister("kamailio", *kam, window, rate, bounds, bench::register_verdict(kam->f, bounds),
                      " children=" + std::to_string(kamailioChildren));
        return true;
    };
    if (kamailioFirst && !runKamailio()) return 1;
    std::vector<std::unique_ptr<LoadThread>> lt;
    const RegisterRun reg = registerAll(lt, sipPort, n, threads, window, rate, [&] { return driverCpu(gw); });
    // A registration's whole cost includes its two SUBSCRIBEs, which may
    // still be on their way when the last 200 arrives: the driver's CPU up
    // to the last of them answered (before kamailio takes the core).
    auto subscribed = [&] {
        size_t k = 0;
        for (auto &l : lt) k += l->subscribesAnswered();
        return k;
    };
    const auto subLimit = Clock::now() + std::chrono::seconds(60);
    while (subscribed() < 2 * reg.f.answered && Clock::now() < subLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double cpuWithSubs = driverCpu(gw) - reg.cpu0;
    const double subSeconds = std::chrono::duration<double>(Clock::now() - reg.t0).count();
    const size_t subscribedAll = subscribed();
    // The login notices the broker received: one per platform registered,
    // each taken from the queue bound to their routing key.  The sender
    // delivers what it queued within its time to the broker, so the count is
    // read until every registered platform has one, or until the queue has
    // stayed empty for 10 s.
    std::set<std::string> loggedIn;
    size_t loginNotices = 0;
    {
        auto quietSince = Clock::now();
        while (loggedIn.size() < reg.f.answered && Clock::now() - quietSince < std::chrono::seconds(10)) {
            auto got = amqp.get("bench-login", std::chrono::milliseconds(100));
            if (!got) continue;
            quietSince = Clock::now();
            ++loginNotices;
            json env = json::parse(got->body, nullptr, false);
            if (env.is_object() && env["data"].is_object() && env["data"]["param"].is_object() &&
                env["data"]["param"]["device_id"].is_string())
                loggedIn.insert(env["data"]["param"]["device_id"].get<std::string>());
        }
    }
    if (!kamailioFirst && !runKamailio()) return 1;
    {
        // Beside the bounds, the driver's rate and p99 against kamailio's
        // in this run.
        std::string extra = " platforms_in_driver=" + std::to_string(mgr->Count());
        {
            char b[200];
            snprintf(b, sizeof b,
                     " subscribed=%zu subscribed_s=%.2f cpu_s_with_subscriptions=%.2f cpu_us_per_registration=%.1f",
                     subscribedAll, subSeconds, cpuWithSubs,
                     1e6 * cpuWithSubs / static_cast<double>(std::max<size_t>(1, reg.f.answered)));
            extra += b;
        }
        if (kam) {
            char b[160];
            snprintf(b, sizeof b, " vs_kamailio_per_s=%.2f vs_kamailio_p99=%.2f", reg.f.per_s / std::max(1.0, kam->f.per_s),
                     reg.f.p99_ms / std::max(0.1, kam->f.p99_ms));
            extra += b;
        }
        {
            char b[96];
            snprintf(b, sizeof b, " notices=%zu/%llu login_notices_taken=%zu", loggedIn.size(),
                     (unsigned long long)reg.f.answered, loginNotices);
            extra += b;
        }
        bench::Verdict v = bench::register_verdict(reg.f, bounds);
        v.require(loggedIn.size() >= reg.f.answered,
                  "login notices lost: " + std::to_string(reg.f.answered - std::min<uint64_t>(reg.f.answered, loggedIn.size())) +
                      " of " + std::to_string(reg.f.answered));
        printRegister("federator", reg, window, rate, bounds, v, extra);
        registerPassed = v.ok;
    }

    // Hold: the subscriptions after each registration settle, then one
    // keepalive per platform within the hold.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpuH0 = driverCpu(gw);
    const auto h0 = Clock::now();
    for (auto &l : lt) l->keepalives(hold);
    std::this_thread::sleep_for(std::chrono::duration<double>(hold + 2));
    const double holdSeconds = std::chrono::duration<double>(Clock::now() - h0).count();
    const double cpuHold = driverCpu(gw) - cpuH0;
    int64_t kaOk = 0;
    for (auto &l : lt) kaOk += l->keepalivesOk.load();
    const long rss1 = rssKib();
    printf("RESULT phase=hold n=%zu seconds=%.1f keepalives_ok=%lld driver_cpu_pct=%.2f cpu_us_per_platform_s=%.2f "
           "rss_kib_before=%ld rss_kib_after=%ld kib_per_platform=%.2f\n",
           n, holdSeconds, static_cast<long long>(kaOk), 100.0 * cpuHold / holdSeconds,
           1e6 * cpuHold / holdSeconds / static_cast<double>(std::max<size_t>(1, n)), rss0, rss1,
           static_cast<double>(rss1 - rss0) / static_cast<double>(std::max<size_t>(1, n)));
    fflush(stdout);

    // Catalogues of K platforms spread over the load threads (platform 0
    // first), all asked at once through the driver's resource upload.
    if (channels > 0) {
        catPlatforms = std::max<size_t>(1, std::min(catPlatforms, n));
        std::vector<size_t> asked;
        for (size_t k = 0; k < catPlatforms; ++k) asked.push_back(k * (n / catPlatforms));
        for (auto &l : lt) l->catalogue(channels, perAnswer, catLoss);
        const long long drops0 = udpRcvbufErrors();
        const double cpuC0 = driverCpu(gw);
        const long rssC0 = rssKib();
        const int64_t askedUs = nowUs();
        for (size_t k : asked) {
            auto p = mgr->findPlatform(platformId(k));
            if (!p) {
                fprintf(stderr, "platform %zu not registered\n", k);
                return 1;
            }
            if (p->UpdatePlatformResource(federator::utils::GetTaskid(), "bench-task-" + std::to_string(k)).failed()) {
                fprintf(stderr, "resource upload of platform %zu refused\n", k);
                return 1;
            }
        }
        int64_t finishUs = 0, redisUs = 0;
        size_t notices = 0, finished = 0;
        std::set<size_t> inRedis;
        const auto cl = Clock::now() + std::chrono::seconds(60 + 10 * static_cast<long>(catPlatforms));
        while ((finishUs == 0 || redisUs == 0) && Clock::now() < cl) {
            if (finishUs == 0) {
                while (auto got = amqp.get("bench-resource", std::chrono::milliseconds(5))) {
                    ++notices;
                    if (got->body.find("platform_resource_finish") != std::string::npos && ++finished == asked.size()) {
                        finishUs = nowUs();
                        break;
                    }
                }
            }
            for (size_t k : asked) {
                if (inRedis.count(k)) continue;
                svc::database::RedisReply r;
                const std::string key = "QORV:" + platformId(k) + "_" + channelId(k * channels + channels - 1);
                if (pool->Get().Do({"HGET", key, "device_status"}, r).ok() && r.str == "1") inRedis.insert(k);
            }
            if (redisUs == 0 && inRedis.size() == asked.size()) redisUs = nowUs();
        }
        int64_t first = 0, last = 0, resent = 0, lost = 0;
        for (auto &l : lt) {
            const int64_t f = l->catalogueFirstSent.load();
            if (f != 0 && (first == 0 || f < first)) first = f;
            last = std::max<int64_t>(last, l->catalogueLastSent.load());
            resent += l->catalogueResent.load();
            lost += l->catalogueLost.load();
        }
        if (first == 0) first = askedUs;
        const double cpu = driverCpu(gw) - cpuC0;
        const long rss = rssKib() - rssC0;
        const double all = static_cast<double>(channels * asked.size());
        printf("RESULT phase=catalogue platforms=%zu channels=%zu per_answer=%zu notices=%zu finished=%zu "
               "sent_ms=%.1f last_redis_ms=%.1f finish_notice_ms=%.1f resent=%lld lost=%lld udp_rcvbuf_drops=%lld "
               "driver_cpu_s=%.2f cpu_us_per_channel=%.1f rss_kib_delta=%ld kib_per_channel=%.3f\n",
               asked.size(), channels, perAnswer, notices, finished, (last - first) / 1000.0,
               redisUs ? (redisUs - first) / 1000.0 : -1.0, finishUs ? (finishUs - first) / 1000.0 : -1.0,
               static_cast<long long>(resent), static_cast<long long>(lost), udpRcvbufErrors() - drops0, cpu,
               1e6 * cpu / all, rss, static_cast<double>(rss) / all);
        fflush(stdout);
    }

    for (auto &l : lt) l->stop();
    mgr->Stop();
    mgr.reset();
    federator::driver::SetServicesForTest(nullptr, nullptr, nullptr);
    registry.stop();
    regThread.join();
    // The exit status is the registrations' verdict.
    return registerPassed ? 0 : 1;
}
