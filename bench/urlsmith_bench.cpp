// urlsmith live-URL load (run by hand): "/v1/paas/urlsmith/device/get_live_streaming"
// requests urlsmith answers on one core at an offered rate, with p50/p99
// latency, end to end over loopback HTTP with keep-alive clients.
//
//   urlsmith_bench <mode> [seconds=10] [clients=8] [server_core=1] [load_cores=2-7] [rate=5000] [p99_ms=20]
//
// The clients keep a schedule (open loop): together they start `rate`
// requests a second, each client its share at fixed times, and a request's
// latency counts from its scheduled time, so a server that falls behind
// delays every later request and shows it in the p99 (a closed-loop client
// would just send less).  Failed requests count in the latency figures too.
// The verdict (bench/verdicts.h, url_request_verdict): every request
// answered with success, at least 99 % of the offered rate answered, the
// offered rate at least the target of 5,000 a second, p99 within `p99_ms`,
// and in centre mode every answered stream remembered in Redis once the
// cache's writer has drained (inside the CPU window: the writer's work is
// urlsmith's).
//
// Modes:
//   jwt     local mode, media JWTs made here: no call leaves urlsmith;
//   short   local mode, short tokens announced to the player-facing
//           server's control API (a loopback stand-in that accepts every
//           token) before the URL is handed out: one HTTP call per request;
//   centre  centre mode: the device's tenant asked of an extunitdesk
//           stand-in for every token, and every stream remembered in the
//           stream cache of a real Redis (started here).
//
// urlsmith's API server and its pool threads are pinned to `server_core`;
// the clients and the stand-ins run on `load_cores`.  Registrations are a
// fixed set (one psgate, four playhubs) held by a stand-in register client,
// so the figure is urlsmith's own work.  The log is written as deployed:
// info level, to a file in a temporary folder.  The stand-ins answer each
// call in one write and never drop a connection attempt.
//
// Beside requests per second and latency the line gives the CPU time of
// urlsmith's threads (those pinned to `server_core`) over the window, per
// request and as requests per CPU second, how busy that core was with
// everything running on it, and the load average at the window's start.
// The machine is shared: repeat runs and read the spread.
#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "log/log.h"
#include "tests/support/test_env.h"
#include "tests/support/redis_server.h"
#include "urlsmith/api/api.h"
#include "urlsmith/api/routes.h"
#include "urlsmith/config/config.h"
#include "urlsmith/register_center/monitors.h"
#include "urlsmith/selector/selector.h"
#include "urlsmith/stream_cache/stream_cache.h"
#include "urlsmith/tests/urlsmith_test_util.h"
#include "utils/jwt.h"
#include "utils/time_format.h"
#include "verdicts.h"

using namespace std::chrono;
using nlohmann::json;

namespace {

const std::string kKey = "bench-interface-and-stream-key";

void pinTo(const std::string &cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t dash = cores.find('-');
    int lo = atoi(cores.c_str()), hi = dash == std::string::npos ? lo : atoi(cores.c_str() + dash + 1);
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// A control API that accepts every token, and extunitdesk's device details:
// each answer written at once, and the connection kept for the caller's
// next request as the media servers' control API keeps it (the caller
// keeps a few connections; one that sends "Connection: close" is answered
// and closed).  A thread per connection, more threads than urlsmith's
// callers, a deep accept queue, so that the stand-in never drops a
// connection attempt (a dropped SYN costs the caller a 1 s retransmission,
// which would be measured as urlsmith's latency).
struct StandIns {
    int fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit StandIns(int nthreads)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4096) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            perror("stand-in");
            exit(1);
        }
        port = ntohs(a.sin_port);
        for (int i = 0; i < nthreads; ++i) threads.emplace_back([this] { serve(); });
    }
    ~StandIns()
    {
        stop = true;
        shutdown(fd, SHUT_RDWR);  // wakes the accepting threads
        for (auto &t : threads) t.join();
        close(fd);
    }
    void serve()
    {
        static const std::string media_body = R"({"code":1000,"msg":"success","data":{"url":"","inner_url":""}})";
        static const std::string tenant_body = R"({"tenantId":"tenant-bench"})";
        auto reply = [](const std::string &body, bool close) {
            return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                   (close ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n") + body;
        };
        const std::string media[2] = {reply(media_body, false), reply(media_body, true)};
        const std::string tenant[2] = {reply(tenant_body, false), reply(tenant_body, true)};
        std::string req;
        char buf[8192];
        while (!stop.load()) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Woken once a second to see whether the run is over (a kept
            // connection may stay idle to the end).
            timeval tv{1, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            req.clear();
            // Requests on this connection until the caller closes it.
            for (bool open = true; open && !stop.load();) {
                size_t want = std::string::npos, end = std::string::npos;
                while (req.size() < want) {
                    if (want == std::string::npos && (end = req.find("\r\n\r\n")) != std::string::npos) {
                        size_t cl = 0, pos = req.find("Content-Length: ");
                        if (pos != std::string::npos && pos < end) cl = strtoul(req.c_str() + pos + 16, nullptr, 10);
                        want = end + 4 + cl;
                        continue;
                    }
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n < 0 && (errno == EAGAIN || errno == EINTR) && !stop.load()) continue;
                    if (n <= 0) break;
                    req.append(buf, static_cast<size_t>(n));
                }
                if (want == std::string::npos || req.size() < want) break;
                const std::string head = req.substr(0, end);
                const bool close = head.find("Connection: close") != std::string::npos;
                const std::string *answers = req.compare(0, 27, "POST /v1/paas/media/device/") == 0 ? media : tenant;
                const std::string &a = answers[close ? 1 : 0];
                if (send(c, a.data(), a.size(), MSG_NOSIGNAL) < 0) perror("stand-in send");
                req.erase(0, want);
                open = !close;
            }
            close(c);
        }
    }
};

// CPU time (user + system, clock ticks) of this process's threads that may
// run only on `core`: urlsmith's own threads in this program.
long long coreThreadsTicks(int core)
{
    long long total = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        const int tid = atoi(e->d_name);
        if (tid <= 0) continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(tid, sizeof set, &set) != 0 || CPU_COUNT(&set) != 1 || !CPU_ISSET(core, &set)) continue;
        FILE *f = fopen(("/proc/self/task/" + std::string(e->d_name) + "/stat").c_str(), "r");
        if (!f) continue;
        char line[1024];
        const size_t n = fread(line, 1, sizeof line - 1, f);
        fclose(f);
        line[n] = 0;
        const char *p = strrchr(line, ')');
        unsigned long long ut = 0, st = 0;
        // After the name: state and 10 more fields, then utime and stime.
        if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
            total += static_cast<long long>(ut + st);
    }
    closedir(d);
    return total;
}

// Busy and total ticks of one CPU from /proc/stat (every process on it).
std::pair<long long, long long> cpuTicks(int core)
{
    FILE *f = fopen("/proc/stat", "r");
    if (!f) return {0, 0};
    char line[512];
    const std::string want = "cpu" + std::to_string(core) + " ";
    std::pair<long long, long long> r{0, 0};
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, want.c_str(), want.size()) != 0) continue;
        long long v[8] = {0};
        sscanf(line + want.size(), "%lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
               &v[6], &v[7]);
        for (long long x : v) r.second += x;
        r.first = r.second - v[3] - v[4];  // less idle and iowait
    }
    fclose(f);
    return r;
}

std::string loadAverage()
{
    FILE *f = fopen("/proc/loadavg", "r");
    char a[16] = "?", b[16] = "?", c[16] = "?";
    if (f) {
        if (fscanf(f, "%15s %15s %15s", a, b, c) != 3) a[0] = 0;
        fclose(f);
    }
    return std::string(a) + "/" + b + "/" + c;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "jwt";
    const int seconds = argc > 2 ? atoi(argv[2]) : 10;
    const int clients = argc > 3 ? atoi(argv[3]) : 8;
    const std::string serverCore = argc > 4 ? argv[4] : "1";
    const std::string loadCores = argc > 5 ? argv[5] : "2-7";
    const double rate = argc > 6 ? atof(argv[6]) : 5000;
    bench::UrlRequestBounds bounds;
    if (argc > 7) bounds.p99_ms = atof(argv[7]);
    if ((mode != "jwt" && mode != "short" && mode != "centre") || seconds < 1 || clients < 1 || rate <= 0) {
        fprintf(stderr, "usage: urlsmith_bench jwt|short|centre [seconds] [clients] [server_core] [load_cores] [rate] "
                        "[p99_ms]\n");
        return 2;
    }
    pinTo(loadCores);
    // The service's own log set-up: info level, to a file (as deployed).
    qorv::test::TempDir logs("urlsmith-bench");
    if (svc::log::Init(1, logs.path(), true, svc::log::kDefaultMaxFileSize, "urlsmith").failed()) return 1;
    StandIns standIns(4 * clients + 2);
    qorv::test::RedisServer redis;
    if (mode == "centre" && redis.start() != 0) return 1;

    auto &c = urlsmith::config::GetConfig();
    c.ConfigurationCenter = mode == "centre" ? "apollo" : "local";
    c.JWTKeyInterface.SetAll(kKey, kKey, kKey);
    c.JWTKeyInterface.Expire = 600;
    c.JWTKeyPaasStream.SetAll(kKey, kKey, kKey);
    c.URL.ExpireSeconds = 600;
    c.URL.EnableLocalCreateURL = true;
    c.URL.EnableShortToken = mode == "short";
    c.EXTUNITDESK.FullAddr = "127.0.0.1:" + std::to_string(standIns.port);

    auto registry = std::make_shared<urlsmith_test::StandInRegistry>();
    const std::string http = std::to_string(standIns.port);
    registry->put("PSGATE", "10.1.0.1",
                  {{"addr", "198.51.100.1"}, {"lan_addr", "10.1.0.1"}, {"tcp_port", "7261"},
                   {"local_http_ip", "127.0.0.1"}, {"local_http_port", http}});
    for (int i = 1; i <= 4; ++i)
        registry->put("PLAYHUB", "10.4.0." + std::to_string(i),
                      {{"service_name", "playhub"}, {"addr", "198.51.100.4" + std::to_string(i)},
                       {"lan_addr", "10.4.0." + std::to_string(i)}, {"rtmp_tcp_port", "1935"},
                       {"rtsp_tcp_port", "554"}, {"local_http_ip", "127.0.0.1"}, {"local_http_port", http}});
    auto &rc = urlsmith::register_center::GetRegisterCenter();
    rc.SetClient(registry);
    rc.SetLoadPeriodForTest(std::chrono::hours(1));
    std::shared_ptr<urlsmith::selector::duvSelectPolicyInterface> policy;
    if (mode == "centre") policy = std::make_shared<urlsmith::selector::publicCloudSelectPolicy>(rc, nullptr);
    else policy = std::make_shared<urlsmith::selector::mixSelectPolicy>(rc);
    urlsmith::selector::FirstLevelSelector().Start(policy, {});
    urlsmith::selector::SecondLevelSelector().Start(policy, {{"RTMP", "PLAYHUB"}, {"RTSP", "PLAYHUB"}});
    rc.LoadAllNowForTest();

    // The server's threads (and the stream cache's writer, urlsmith's work
    // too) are made here and keep this affinity.
    pinTo(serverCore);
    std::shared_ptr<urlsmith::stream_cache::StreamCacheWrapper> cache;
    if (mode == "centre") {
        cache = std::make_shared<urlsmith::stream_cache::StreamCacheWrapper>(
            svc::database::ConnectRedis("127.0.0.1", redis.port(), ""));
        urlsmith::stream_cache::SetStreamCache(cache);
    }
    urlsmith::api::APIServer server;
    urlsmith::api::InstallRoutes(server);
    if (server.Start("127.0.0.1", 0).failed()) return 1;
    pinTo(loadCores);

    std::string token;
    svc::utils::JwtCreateToken(kKey, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 3600)}}, token);
    const std::string bearer = "Bearer " + token;
    std::atomic<uint64_t> failures{0}, answered{0};
    std::vector<std::vector<double>> lat(clients);
    std::vector<std::thread> threads;
    // Every client's k-th request is due at start + (k * clients + t) / rate:
    // the clients together keep the offered rate, evenly spread.
    const auto start = steady_clock::now() + 200ms;
    const auto end = start + seconds * 1s;
    const auto gap = duration_cast<steady_clock::duration>(duration<double>(1.0 / rate));
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
            httplib::Client cl("127.0.0.1", server.Port());
            cl.set_keep_alive(true);
            cl.set_tcp_nodelay(true);
            for (uint64_t n = 0;; ++n) {
                const auto due = start + gap * (int64_t)(n * clients + t);
                if (due >= end) break;
                std::this_thread::sleep_until(due);
                const json body = {{"device_id", "3402000000132" + std::to_string(t * 1000000 + n % 5000)},
                                   {"channel_id", n % 4},
                                   {"access_protocol", "T28181"},
                                   {"protocol_type", n % 2 ? "RTMP" : "RTSP"},
                                   {"stream_uuid", "viewer-" + std::to_string(t) + "-" + std::to_string(n)}};
                auto res = cl.Post("/v1/paas/urlsmith/device/get_live_streaming", {{"Authorization", bearer}},
                                   body.dump(), "application/json");
                lat[t].push_back(duration<double, std::micro>(steady_clock::now() - due).count());
                if (!res || res->status != 200 || res->body.find("\"code\":1000") == std::string::npos) failures++;
                else answered++;
            }
        });
    const int core = atoi(serverCore.c_str());
    std::this_thread::sleep_until(start);
    const std::string loadAtStart = loadAverage();
    const long long ticks0 = coreThreadsTicks(core);
    const auto busy0 = cpuTicks(core);
    for (auto &th : threads) th.join();
    const double window = duration<double>(steady_clock::now() - start).count();
    // The stream records still queued are urlsmith's work of the window.
    if (cache) cache->Drain();
    const double elapsed = duration<double>(steady_clock::now() - start).count();
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double cpuSeconds = (coreThreadsTicks(core) - ticks0) / tick;
    const auto busy1 = cpuTicks(core);
    const double coreBusy =
        busy1.second > busy0.second ? 100.0 * (busy1.first - busy0.first) / (busy1.second - busy0.second) : 0;
    std::vector<double> all;
    for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, (size_t)(p * all.size()))]; };
    const uint64_t ok = answered.load();
    bench::UrlRequestFigures f;
    f.offered_per_s = rate;
    f.achieved_per_s = ok / std::max(window, (double)seconds);
    f.answered = ok;
    f.failed = failures.load();
    f.p99_ms = pct(0.99) / 1000;
    f.remembers = mode == "centre";
    f.remembered = f.remembers ? static_cast<uint64_t>(redis.command({"DBSIZE"}).integer) : 0;
    const bench::Verdict verdict = bench::url_request_verdict(f, bounds);
    printf("RESULT mode=%s seconds=%.1f clients=%d server_core=%s offered_rps=%.0f ok=%llu failed=%llu rps=%.0f "
           "p50_ms=%.3f p99_ms=%.3f max_ms=%.3f server_cpu_pct=%.0f us_per_req=%.0f req_per_cpu_s=%.0f "
           "core_busy_pct=%.0f remembered=%s load=%s\n",
           mode.c_str(), window, clients, serverCore.c_str(), rate, static_cast<unsigned long long>(ok),
           static_cast<unsigned long long>(f.failed), f.achieved_per_s, pct(0.50) / 1000, f.p99_ms,
           all.empty() ? 0.0 : all.back() / 1000, 100.0 * cpuSeconds / elapsed, ok ? 1e6 * cpuSeconds / ok : 0.0,
           cpuSeconds > 0 ? ok / cpuSeconds : 0.0, coreBusy,
           f.remembers ? std::to_string(f.remembered).c_str() : "-", loadAtStart.c_str());
    printf("%s %s: offered %.0f/s (target >= %.0f/s), answered %.0f/s (>= %.0f %% of offered), p99 %.2f ms from the "
           "schedule (bound %.0f ms), %llu failed (bound 0)%s%s%s\n",
           verdict.ok ? "PASS" : "FAIL", mode.c_str(), rate, bounds.min_per_s, f.achieved_per_s,
           100 * bounds.min_share_of_offered, f.p99_ms, bounds.p99_ms, static_cast<unsigned long long>(f.failed),
           f.remembers ? (", " + std::to_string(f.remembered) + " of " + std::to_string(ok) + " streams remembered").c_str()
                       : "",
           verdict.ok ? "" : ": ", verdict.why.c_str());
    server.Stop();
    rc.Stop();
    urlsmith::stream_cache::SetStreamCache(nullptr);
    return verdict.ok ? 0 : 1;
}
