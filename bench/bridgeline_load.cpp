// bridgeline_load: the bridgeline benchmark's load side (run by hand, see
// README.md, bench/bridgeline_bench.sh).  Starts the real key agent, the
// test support's unitdesk (naming the feeders' RTSP URLs round robin, one
// camera per device id) and the real bridgeline pinned to one core; then N
// Tolm viewers, each of its own device, join at --rate a second and read
// their stream until the feeder's K pictures arrived (or --limit seconds).
// (The ffmpeg relays it is compared with are run by the script.)
//
//   bridgeline_load --bridgeline PATH --url rtsp://... [--url ...] --clients N
//       [--frames K] [--core C] [--rate R] [--limit S] [--workers W] [--rtsp-workers RW]
//       [--threads T]
//
// --core is a taskset CPU list (one core or several); --workers sets
// bridgeline's Tolm sender, receiver and stream-task threads (default 1);
// --rtsp-workers its RTSP client's workers (io_service.rtsp_worker_num;
// default 0: the library's own count, twice the cores it may run on);
// --threads the viewers' reading threads (default 1): at a few thousand
// 4 Mbit/s streams one thread reading them all is the limit itself.
//
// Prints
//   BL clients=N complete=X lost=L realtime=R first_ms_p50=A first_ms_p99=B
//      first_ms_max=C cpu_s=U cpu_per_stream_pct=P rss_base_kib=B0
//      rss_peak_kib=B1 rss_per_stream_kib=D wall_s=W load_cpu_s=L steady_s=T
//      steady_cpu_per_stream_pct=Q cores=C steady_cores_busy=B
//      steady_own_busy=O peak_cores_busy=PB peak_own_busy=PO
//      steady_runq_wait_s_per_s=RW
// where a stream is complete when all K pictures arrived, lost counts the
// pictures missing from all streams, realtime counts the streams whose
// lateness (arrival less first arrival less n x 40 ms) never grew past
// 500 ms, first_ms is the time from sending the handshake to the first
// picture, and cpu_s is bridgeline's user + system time from the first
// join to the last stream's end; per stream it is a percentage of one core
// over the stream's K pictures of media (K / 25 s).  steady_cpu_per_stream_pct
// is the same figure over the steady window only (steady_s long: every
// stream flowing, from the last first picture to the first stream's end),
// without the set-ups.  cores is the number bridgeline may run on; in the
// steady window steady_cores_busy is their average busy time (in cores, any
// program's), steady_own_busy bridgeline's share of it, peak_* the same in
// the cores' busiest second, and steady_runq_wait_s_per_s the time
// bridgeline's threads, summed, spent runnable but waiting for a core.
// Then "BL_VERDICT PASS" or "BL_VERDICT FAIL: why" (exit status 1): every
// stream complete and in real time; a failure says whether the cores were
// full in their busiest second (95 % or more) and whether other programs
// took part of them (a tenth of the cores or more: the machine fell short,
// not bridgeline), or not full (the CPU is not the limit).
//
// Threads: T epoll loops read the viewers (viewer i on loop i mod T, which
// alone touches it once it is handed over, heartbeats included); main joins
// them, watches bridgeline's memory and opens the steady window.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "proc_stats.h"
#include "verdicts.h"
#include "platform/jwt_helper.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/ready_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/tolm_message.h"

namespace {

const std::string kStream = "bench-stream-secret-0123456789";
const std::string kIface = "bench-interface-secret-0123456";

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// user + system seconds and resident KiB of a process.
bool proc_usage(pid_t pid, double *cpu_s, long *rss_kib)
{
    const double cpu = bench::cpu_seconds_of(pid);
    if (cpu < 0) return false;
    *cpu_s = cpu;
    if (rss_kib) *rss_kib = bench::rss_kib(pid);
    return true;
}

std::string play_token(const std::string &device)
{
    std::string claims = "{\"device_id\":\"" + device +
                         "\",\"channel_id\":1,\"stream_type\":0,\"play_mode\":\"live\",\"access_mode\":\"QuanLoNvxPro\","
                         "\"expire_time\":" + std::to_string((long)time(nullptr) + 3600) + "}";
    char *t = generate_jwt_token(0, claims.c_str(), kStream.c_str(), (int)kStream.size());
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

struct Viewer {
    int fd = -1;
    std::string device;
    std::vector<uint8_t> buf;
    double sent_ms = 0, first_ms = -1, last_ms = 0, ping_ms = 0;
    std::atomic<int> pictures{0};  // summed by main for the steady window
    std::atomic<bool> handed{false};  // set by main once its loop owns it
    double lateness_min = 1e18, lateness_max = -1e18;
    bool done = false, failed = false;
};

// Reads what arrived; false when the connection ended.
bool read_viewer(Viewer &v, int frames)
{
    uint8_t chunk[256 * 1024];
    for (;;) {
        ssize_t n = ::recv(v.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        v.buf.insert(v.buf.end(), chunk, chunk + n);
        size_t at = 0;
        while (v.buf.size() - at >= TOLM_HEADER_SIZE) {
            TolmMessageHeader h;
            if (!TolmMessage::decode_header((const char *)v.buf.data() + at, (int)(v.buf.size() - at), &h)) return false;
            const size_t whole = TOLM_HEADER_SIZE + (size_t)h.nPayloadLength;
            if (v.buf.size() - at < whole) break;
            if (h.nMsgType == TOLM_MESSAGE_TYPE_HANDSHAKE_RES) {
                TolmMessagePayloadRes res;
                if (!res.decoder((const char *)v.buf.data() + at, (int)whole) || res.get_response_result() != 0)
                    v.failed = true;
            } else if (h.nMsgType == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) {
                TolmFrameData fd;
                if (fd.decoder((const char *)v.buf.data() + at, (int)whole)) {
                    const uint32_t t = fd.get_frame_info().frameType;
                    if (t == FRAME_TYPE_I || t == FRAME_TYPE_P) {
                        const double now = now_ms();
                        if (v.first_ms < 0) v.first_ms = now;
                        const int count = v.pictures.load(std::memory_order_relaxed);
                        const double late = now - v.first_ms - count * 40.0;
                        v.lateness_min = std::min(v.lateness_min, late);
                        v.lateness_max = std::max(v.lateness_max, late);
                        v.last_ms = now;
                        v.pictures.store(count + 1, std::memory_order_relaxed);
                        if (count + 1 >= frames) v.done = true;
                    }
                }
            } else if (h.nMsgType >= 0x0300 && h.nMsgType <= 0x03FF) {
                v.failed = true;  // an end notice
            }
            at += whole;
        }
        v.buf.erase(v.buf.begin(), v.buf.begin() + (long)at);
    }
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string bridgeline, core = "2";
    std::vector<std::string> urls;
    int clients = 10, frames = 500, rate = 50, limit = 0, workers = 1, rtsp_workers = 0,
        threads = 1;
    const bool parsed = bench::parse_option_pairs(argc, argv, [&](const std::string &k, const char *v) {
        if (k == "--bridgeline") bridgeline = v;
        else if (k == "--url") urls.push_back(v);
        else if (k == "--clients") clients = atoi(v);
        else if (k == "--frames") frames = atoi(v);
        else if (k == "--core") core = v;
        else if (k == "--rate") rate = std::max(1, atoi(v));
        else if (k == "--limit") limit = atoi(v);
        else if (k == "--workers") workers = std::max(1, atoi(v));
        else if (k == "--rtsp-workers") rtsp_workers = std::max(0, atoi(v));
        else if (k == "--threads") threads = std::clamp(atoi(v), 1, 64);
        else return false;
        return true;
    });
    if (!parsed || bridgeline.empty() || urls.empty() || clients <= 0) {
        fprintf(stderr, "usage: %s --bridgeline PATH --url URL... --clients N [--frames K] [--core C] [--rate R] "
                        "[--limit S] [--workers W] [--rtsp-workers RW] [--threads T]\n",
                argv[0]);
        return 2;
    }
    if (limit <= 0) limit = frames / 25 + clients / rate + 60;

    qorv::test::KeldAgentProcess agent;
    if (agent.start() != 0) {
        fprintf(stderr, "key agent: %s\n", agent.output().c_str());
        return 1;
    }
    qorv::test::FakeUnitdesk unitdesk;
    if (unitdesk.start() != 0) return 1;
    unitdesk.set_bearer_secret(kIface);
    qorv::test::UnitdeskSourceAnswer src;
    src.rtsp_url = urls[0];
    unitdesk.set_source(src);
    // Each device its own camera: the feeders' URLs in turn.
    auto next = std::make_shared<std::atomic<unsigned>>(0);
    unitdesk.script("get_rtsp_addr", [&unitdesk, &urls, next](const qorv::test::UnitdeskRequest &r) {
        qorv::test::UnitdeskAnswer a = unitdesk.standard_answer(r);
        a.result["rtsp_url"] = urls[next->fetch_add(1) % urls.size()];
        return a;
    });

    qorv::test::TempDir dir{"qorv-blbench"};
    const int tolmPort = qorv::test::free_tcp_port();
    auto enc = [&](const std::string &s) { return "\"" + agent.encrypt_field(s) + "\""; };
    // Without the key tools' program the secrets come out empty and every
    // token would be refused: say so instead of measuring refusals.
    if (agent.encrypt_field(kStream).empty()) {
        fprintf(stderr, "bridgeline_load: the secrets cannot be sealed (is KeldTools built?)\n");
        return 1;
    }
    std::string y = "configuration_center: local\nenable_url_short_token: \"false\"\n";
    y += "unix:\n  addr: " + agent.socket_path() + "\n";
    y += "log:\n  level: warn\n  path: " + dir.file("logs") + "\n  filename: bridgeline\n";
    y += "host:\n  service_name: bridgeline\n  idc_id: CENTER\n  jwt_timeout: 60\n";
    y += "paas_elb_addr: http://127.0.0.1:" + std::to_string(unitdesk.port()) + "\n";
    y += "jwt_stream:\n  cur_passwd: " + enc(kStream) + "\n";
    y += "jwt_interface:\n  cur_passwd: " + enc(kIface) + "\n";
    y += "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " +
         std::to_string(qorv::test::free_tcp_port()) + "\n";
    y += "http_server:\n  addr: 127.0.0.1\n  port: " + std::to_string(qorv::test::free_tcp_port()) + "\n";
    y += "tolm_server:\n  - listen_addr: 127.0.0.1\n    wan_addr: 127.0.0.1\n    lan_addr: 127.0.0.1\n    port: " +
         std::to_string(tolmPort) + "\n";
    // The Tolm side's sender and receiver threads and the stream tasks, and
    // the RTSP client's workers (0: the library makes its own from the
    // cores it may run on; a bridgeline that does not know the key does so
    // too).
    const std::string w = std::to_string(workers);
    y += "io_service:\n  sender_num: " + w + "\n  receiver_num: " + w + "\n  asyntask_num: " + w +
         "\n  rtsp_worker_num: " + std::to_string(rtsp_workers) + "\n";
    y += "access_service:\n  - nvxpro_access:\n      listen_start: 33000\n      listen_end: 33100\n";
    if (!qorv::test::write_file(dir.file("bl.yaml"), y)) return 1;
    qorv::test::ChildOptions o;
    o.output = qorv::test::ChildOptions::Output::File;
    o.output_file = dir.file("bridgeline.out");
    o.cwd = dir.path();
    o.search_path = true;
    qorv::test::ReadySignal ready;
    o.env.push_back(ready.env());
    qorv::test::ChildProcess bl({"taskset", "-c", core, bridgeline, "-c", dir.file("bl.yaml")}, o);
    if (ready.wait(bl, 60000) != qorv::test::StartWait::Ready) {
        fprintf(stderr, "bridgeline did not start:\n%s\n", qorv::test::read_file(dir.file("bridgeline.out")).c_str());
        return 1;
    }
    const pid_t blPid = bl.pid();

    RsaVerify rsa;
    const std::string publicKey = rsa.get_public_key();
    std::vector<Viewer> viewers((size_t)clients);
    double cpu0 = 0, cpuEnd = 0;
    long rss0 = 0, rssPeak = 0, rss = 0;
    proc_usage(blPid, &cpu0, &rss0);

    const double start = now_ms();
    std::atomic<int> ended{0}, flowing{0};
    // The steady state: from the moment every viewer has its first picture
    // to the moment the first one ends (joins, set-ups and the streams' ends
    // fall outside it).  Opened by main, closed by the loop whose viewer
    // ends first.
    std::mutex steadyLock;
    bool steadyOn = false, steadyOff = false;
    double steadyCpu0 = 0, steadyCpu1 = 0, steadyT0 = 0, steadyT1 = 0;
    long steadyPics0 = 0, steadyPics1 = 0;
    // Whether bridgeline's cores were full in the window, and by whom: its
    // threads' time waiting for a core, the cores' busy time (any program's)
    // and bridgeline's own, and their busiest second (main samples it).
    const std::vector<int> cores = bench::allowed_cores_of(blPid);
    const double ncores = (double)cores.size();
    long long steadyQueued0 = 0, steadyQueued1 = 0;
    std::pair<long long, long long> steadyJiffies0, steadyJiffies1, secondJiffies0;
    double secondCpu0 = 0, peakCoresBusy = 0, peakOwnBusy = 0, secondT0 = 0;
    auto busy_cores = [&](const std::pair<long long, long long> &a, const std::pair<long long, long long> &b) {
        return b.second > a.second ? ncores * (double)(b.first - a.first) / (double)(b.second - a.second) : 0.0;
    };
    auto pictures_now = [&] {
        long sum = 0;
        for (const auto &v : viewers) sum += v.pictures.load(std::memory_order_relaxed);
        return sum;
    };
    std::atomic<bool> stopLoops{false};
    std::vector<int> loops((size_t)threads);
    for (int &ep : loops) ep = epoll_create1(EPOLL_CLOEXEC);
    // One reading loop: its viewers (handed over by main through its epoll
    // set) and their heartbeats, as a player server sends them: a viewer
    // that says nothing for 30 s is closed.
    auto read_loop = [&](int t) {
        const int ep = loops[(size_t)t];
        while (!stopLoops.load()) {
            epoll_event evs[256];
            const int n = epoll_wait(ep, evs, 256, 10);
            for (int i = 0; i < n; ++i) {
                Viewer &v = viewers[evs[i].data.u32];
                if (!v.handed.load(std::memory_order_acquire) || v.done) continue;
                const bool hadFirst = v.first_ms >= 0;
                const bool alive = read_viewer(v, frames);
                if (!hadFirst && v.first_ms >= 0) flowing.fetch_add(1);
                if (!alive || v.done || v.failed) {
                    v.done = true;
                    epoll_ctl(ep, EPOLL_CTL_DEL, v.fd, nullptr);
                    ::close(v.fd);
                    v.fd = -1;
                    ended.fetch_add(1);
                    std::lock_guard<std::mutex> g(steadyLock);
                    if (steadyOn && !steadyOff) {
                        steadyOff = true;
                        steadyT1 = now_ms();
                        steadyPics1 = pictures_now();
                        proc_usage(blPid, &steadyCpu1, nullptr);
                        steadyQueued1 = bench::queued_ns_of(blPid);
                        steadyJiffies1 = bench::cores_jiffies(cores);
                    }
                }
            }
            const double now = now_ms();
            for (size_t i = (size_t)t; i < viewers.size(); i += (size_t)threads) {
                Viewer &v = viewers[i];
                if (!v.handed.load(std::memory_order_acquire) || v.done || now - v.ping_ms < 10000) continue;
                v.ping_ms = now;
                std::vector<uint8_t> ping;
                std::atomic<bool> stop{false};
                TolmMessageHeartBeatPing msg;
                msg.set_heart_beat(30);
                if (qorv::test::tolm_test_encode(msg, &ping) == 0)
                    qorv::test::tolm_test_write_all(v.fd, ping.data(), ping.size(), stop);
            }
        }
    };
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) readers.emplace_back(read_loop, t);

    int joined = 0;
    while (ended.load() < clients && now_ms() - start < limit * 1000.0) {
        // Joins due by now.
        const int due = std::min(clients, (int)((now_ms() - start) * rate / 1000.0) + 1);
        for (; joined < due; ++joined) {
            Viewer &v = viewers[(size_t)joined];
            v.device = "blbench" + std::to_string(joined);
            v.fd = qorv::test::tolm_test_connect("127.0.0.1", (uint16_t)tolmPort, 5000);
            if (v.fd < 0) {
                if (joined == 0) fprintf(stderr, "viewer 0: no Tolm connection to port %d\n", tolmPort);
                v.failed = v.done = true;
                ended.fetch_add(1);
                continue;
            }
            int one = 1;
            setsockopt(v.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            TolmMessagePayloadHandshakeReq req;
            const std::string mode = "live", token = play_token(v.device);
            req.set_paly_mode(mode.c_str(), (int)mode.size());
            req.set_stream_name(v.device.c_str(), (int)v.device.size());
            req.set_jwt_token(token.c_str(), (int)token.size());
            req.set_role(1);
            req.set_public_key(publicKey.c_str(), (int)publicKey.size());
            std::vector<uint8_t> bytes;
            std::atomic<bool> stop{false};
            v.sent_ms = v.ping_ms = now_ms();
            if (qorv::test::tolm_test_encode(req, &bytes) != 0 ||
                qorv::test::tolm_test_write_all(v.fd, bytes.data(), bytes.size(), stop) != 0) {
                ::close(v.fd);
                v.fd = -1;
                v.failed = v.done = true;
                ended.fetch_add(1);
                continue;
            }
            // From here on the viewer is its loop's.
            v.handed.store(true, std::memory_order_release);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = (uint32_t)joined;
            epoll_ctl(loops[(size_t)joined % loops.size()], EPOLL_CTL_ADD, v.fd, &e);
        }
        {
            std::lock_guard<std::mutex> g(steadyLock);
            if (!steadyOn && ended.load() == 0 && flowing.load() == clients) {
                steadyOn = true;
                steadyT0 = now_ms();
                steadyPics0 = pictures_now();
                proc_usage(blPid, &steadyCpu0, nullptr);
                steadyQueued0 = bench::queued_ns_of(blPid);
                steadyJiffies0 = secondJiffies0 = bench::cores_jiffies(cores);
                secondT0 = steadyT0;
                secondCpu0 = steadyCpu0;
            }
            const double t = now_ms();
            double c = 0;
            if (steadyOn && !steadyOff && t - secondT0 >= 1000 && proc_usage(blPid, &c, nullptr)) {
                const auto j = bench::cores_jiffies(cores);
                const double busy = busy_cores(secondJiffies0, j);
                if (busy >= peakCoresBusy) {
                    peakCoresBusy = busy;
                    peakOwnBusy = (c - secondCpu0) / ((t - secondT0) / 1000.0);
                }
                secondT0 = t;
                secondCpu0 = c;
                secondJiffies0 = j;
            }
        }
        if (proc_usage(blPid, &cpuEnd, &rss)) rssPeak = std::max(rssPeak, rss);
        std::this_thread::sleep_for(std::chrono::milliseconds(joined < clients ? 2 : 10));
    }
    stopLoops.store(true);
    for (auto &r : readers) r.join();
    for (int ep : loops) ::close(ep);
    const double wall = (now_ms() - start) / 1000.0;
    proc_usage(blPid, &cpuEnd, &rss);
    for (auto &v : viewers)
        if (v.fd >= 0) ::close(v.fd);

    int complete = 0, realtime = 0;
    long lost = 0;
    std::vector<double> first;
    for (const auto &v : viewers) {
        complete += v.pictures >= frames;
        lost += std::max(0, frames - v.pictures);
        if (v.pictures >= frames && v.lateness_max - v.lateness_min <= 500) ++realtime;
        if (v.first_ms >= 0) first.push_back(v.first_ms - v.sent_ms);
    }
    const double cpu = cpuEnd - cpu0;
    // Per stream, a percentage of one core over the media the window
    // delivered (pictures / 25 s); -1 when no window formed.
    const double steadyMedia = steadyOff ? (double)(steadyPics1 - steadyPics0) / 25.0 : 0;
    const double steadyPct = steadyMedia > 0 ? 100.0 * (steadyCpu1 - steadyCpu0) / steadyMedia : -1;
    const double steadyS = steadyOff ? (steadyT1 - steadyT0) / 1000.0 : 0.0;
    const double steadyBusy = steadyS > 0 ? (steadyCpu1 - steadyCpu0) / steadyS : 0;
    const double steadyWait = steadyS > 0 && steadyQueued0 >= 0 && steadyQueued1 >= 0
                                  ? (double)(steadyQueued1 - steadyQueued0) / 1e9 / steadyS
                                  : 0;
    const double coresBusy = steadyS > 0 ? busy_cores(steadyJiffies0, steadyJiffies1) : 0;
    // The load side's own time: near wall_s it would be the limit itself.
    double selfCpu = 0;
    proc_usage(getpid(), &selfCpu, nullptr);
    printf("BL clients=%d complete=%d lost=%ld realtime=%d first_ms_p50=%.0f first_ms_p99=%.0f first_ms_max=%.0f "
           "cpu_s=%.2f cpu_per_stream_pct=%.3f rss_base_kib=%ld rss_peak_kib=%ld rss_per_stream_kib=%.0f wall_s=%.1f "
           "load_cpu_s=%.2f steady_s=%.1f steady_cpu_per_stream_pct=%.3f cores=%zu steady_cores_busy=%.2f "
           "steady_own_busy=%.2f peak_cores_busy=%.2f peak_own_busy=%.2f steady_runq_wait_s_per_s=%.2f\n",
           clients, complete, lost, realtime, percentile(first, 0.5), percentile(first, 0.99), percentile(first, 1.0),
           cpu, 100.0 * cpu / (clients * (frames / 25.0)), rss0, rssPeak, (double)(rssPeak - rss0) / clients, wall, selfCpu,
           steadyS, steadyPct, cores.size(), coresBusy, steadyBusy, peakCoresBusy, peakOwnBusy, steadyWait);
    bench::Verdict verdict;
    verdict.require(complete == clients, bench::fmt("%.0f of %.0f streams incomplete", clients - complete, clients));
    verdict.require(realtime == clients, bench::fmt("%.0f of %.0f streams fell behind", clients - realtime, clients));
    verdict.require(steadyPct >= 0, "no steady window (a stream ended before every stream had its first picture)");
    if (verdict.ok) {
        printf("BL_VERDICT PASS\n");
    } else {
        // Whether bridgeline fell short of its cores, and whether it had them
        // to itself.
        bench::CoreUse use;
        use.cores = ncores;
        use.busy = peakCoresBusy;
        use.own = peakOwnBusy;
        if (steadyS > 0)
            printf("BL_VERDICT FAIL: %s (bridgeline's cores %s: in the busiest second %.2f of %.0f busy, %.2f of "
                   "them bridgeline's; on average %.2f busy, %.2f bridgeline's; its threads waited %.2f s a second "
                   "for a core)\n",
                   verdict.why.c_str(), bench::core_use_text(use), peakCoresBusy, ncores, peakOwnBusy, coresBusy,
                   steadyBusy, steadyWait);
        else
            printf("BL_VERDICT FAIL: %s\n", verdict.why.c_str());
        fprintf(stderr, "bridgeline's output:\n%s\n", qorv::test::read_file(dir.file("bridgeline.out")).c_str());
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir.file("logs"), ec))
            fprintf(stderr, "%s:\n%s\n", e.path().c_str(), qorv::test::read_file(e.path().string()).c_str());
    }
    fflush(stdout);
    bl.stop(10000);
    return verdict.ok ? 0 : 1;
}
