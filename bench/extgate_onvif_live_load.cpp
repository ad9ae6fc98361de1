// extgate's ONVIF live road under load (run by hand, see README.md and
// bench/extgate_vs_bridgeline.sh): N ONVIF cameras (the test support's fake
// camera, one process per GStreamer RTSP server, its stream URIs pointing at
// that server's /h264 mount) are added to the real extgate on its inner
// route; one Tolm reader each plays the camera's live stream from extgate's
// media server.  extgate is pinned to one core with taskset; the fakes, the
// GStreamer servers and the readers run with this process's own CPUs (pin
// it with taskset to other cores).
//
// Real time is judged per reader over a measured window after a warm-up:
// at least 97 % of the 25 video frames a second the servers send.  One line
// "RESULT key=value ..." sums the run up, with extgate's CPU share of its
// core, per stream, and its resident memory (before the streams and at the
// end, and per stream).
//
//   extgate_onvif_live_load --streams 50 --servers 4 --seconds 20 --core 3
//       [--idle-seconds 10] [--then PROGRAM ARG...]
//
// idle_cpu_pct is extgate's CPU with every camera online and no stream
// (over --idle-seconds before the readers join), media_cpu_per_stream_pct
// the rest per stream.
//
// With --then, once extgate has stopped, PROGRAM runs with its ARGs
// followed by "--url <server>/h264" for every server, on the same GStreamer
// servers (extgate_vs_bridgeline.sh gives bridgeline_load there, so both
// gateways pull the same cameras in one run); its status is returned.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/jwt_helper.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_onvif_camera.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/test_env.h"
#include "gateway/extgate/tests/extgate_program_rig.h"

using namespace qorv::test;

namespace {

const char kInterfaceSecret[] = "onvif-live-load-interface-secret";
const char kStreamSecret[] = "onvif-live-load-stream-secret";

struct Options {
    std::vector<std::string> then;
    int streams = 20;
    int servers = 2;
    int seconds = 20;
    int warmup = 5;
    int idle_seconds = 10;
    int core = 3;
};

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--then") {
            o.then.assign(argv + i + 1, argv + argc);
            break;
        }
        const int v = std::atoi(argv[i + 1]);
        if (k == "--streams") o.streams = v;
        else if (k == "--servers") o.servers = v;
        else if (k == "--seconds") o.seconds = v;
        else if (k == "--warmup") o.warmup = v;
        else if (k == "--idle-seconds") o.idle_seconds = v > 0 ? v : 1;
        else if (k == "--core") o.core = v;
    }
    if (o.servers < 1) o.servers = 1;
    if (o.servers > o.streams) o.servers = o.streams;
    return o;
}

std::string devId(int i) { return "onvif-live-" + std::to_string(i); }

std::string media_jwt(const std::string &device, const std::string &link_key)
{
    return extgate_test::media_jwt(device, link_key, kStreamSecret, 3600);
}


}  // namespace

int main(int argc, char **argv)
{
    const Options opt = parse(argc, argv);
    extgate_test::Peers peers;
    if (peers.start() != 0) {
        std::fprintf(stderr, "peers did not start\n");
        return 2;
    }
    RedisServer &redis = peers.redis;
    // The cameras: S GStreamer servers, each behind one fake ONVIF process
    // serving its share of the N cameras.
    std::vector<std::unique_ptr<GstRtspServer>> gst;
    std::vector<std::unique_ptr<FakeOnvifCamera>> fakes;
    std::vector<int> cam_port;
    std::vector<std::string> urls;
    for (int s = 0; s < opt.servers; ++s) {
        auto g = std::make_unique<GstRtspServer>(GstRtspOptions{});
        if (!g->ready()) {
            std::fprintf(stderr, "GStreamer server: %s\n", g->error().c_str());
            return 2;
        }
        FakeOnvifOptions fo;
        fo.password = "load-pw";
        fo.cameras = opt.streams / opt.servers + (s < opt.streams % opt.servers ? 1 : 0);
        fo.rtsp_base = "rtsp://127.0.0.1:" + std::to_string(g->port());
        // No motion messages: the alarm path is not what this measures (the
        // pulls themselves still run, answered at once, paced by extgate).
        fo.extra = {"--alarms-per-pull", "0"};
        auto f = std::make_unique<FakeOnvifCamera>(fo);
        if (!f->ready()) {
            std::fprintf(stderr, "fake camera: %s\n", f->error().c_str());
            return 2;
        }
        for (int p : f->ports()) cam_port.push_back(p);
        urls.push_back(fo.rtsp_base + "/h264");
        std::printf("SERVER %d rtsp=%s cameras=%d\n", s, (fo.rtsp_base + "/h264").c_str(), fo.cameras);
        gst.push_back(std::move(g));
        fakes.push_back(std::move(f));
    }
    std::fflush(stdout);

    TempDir dir("extgate-onvif-live-load");
    extgate_test::ProgramConfig pc;
    pc.log_level = 3;
    pc.interface_secret = kInterfaceSecret;
    pc.stream_secret = kStreamSecret;
    const int api_port = pc.api_port;
    const int tolm_port = pc.tolm_port;
    const std::string cfg = pc.write(dir, peers);

    extgate_test::PinnedProgram gw;
    if (!gw.start(EXTGATE_BINARY, dir, cfg, opt.core)) return 2;

    httplib::Client http("127.0.0.1", api_port);
    http.set_read_timeout(30);
    const int offline = extgate_test::add_cameras_online(http, kInterfaceSecret, redis, opt.streams, devId, [&](int i) {
        return extgate_test::add_device_body("Onvif", cam_port[i], "load-pw");
    });
    if (offline >= 0) {
        std::fprintf(stderr, "camera %d not online\n", offline);
        return 2;
    }
    // Resident memory with every camera online and no stream yet, and the
    // CPU the cameras cost without a stream (liveness probes, alarm pulls):
    // bridgeline has no such part, so it is also given apart.
    const extgate_test::ProcessWindow idle = extgate_test::measure_window(gw.pid(), opt.idle_seconds);
    const long rss_base = idle.rss_start_kib;
    const double idle_cpu_pct = idle.cpu_pct;

    extgate_test::PlayerFleet readers(opt.streams);
    int joined = 0;
    long rss_first = 0;
    for (int i = 0; i < opt.streams; ++i) {
        if (readers.join(i, tolm_port, devId(i), media_jwt(devId(i), "link-" + std::to_string(i)))) ++joined;
        if (i == 0) {
            // The first stream starts the RTSP client library (its workers
            // and their read buffers, once per process): memory measured
            // once its pictures flow, so that the per-stream figure below
            // compares with a gateway that starts the library at start-up.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (extgate_test::video_frames(readers[0]) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            double cpu_unused = 0;
            extgate_test::probe_process(gw.pid(), cpu_unused, rss_first);
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(opt.warmup));  // the measurement's warm-up, not a wait

    const extgate_test::PlayerFleet::Counts start = readers.counts();
    const extgate_test::ProcessWindow w = extgate_test::measure_window(gw.pid(), opt.seconds);
    const double window = w.seconds;
    const long rss1 = w.rss_end_kib;
    const extgate_test::PlayerFleet::Rates rates = readers.rates_since(start, window);
    const int realtime = rates.realtime;
    const double cpu_pct = w.cpu_pct;
    std::printf("RESULT gateway=extgate streams=%d joined=%d realtime=%d min_fps=%.2f median_fps=%.2f mbit_out=%.2f "
                "cpu_pct=%.2f cpu_per_stream_pct=%.4f idle_cpu_pct=%.2f media_cpu_per_stream_pct=%.4f "
                "rss_base_kib=%ld rss_kib=%ld rss_per_stream_kib=%.1f rss_first_stream_kib=%ld "
                "rss_per_further_stream_kib=%.1f window_s=%.1f\n",
                opt.streams, joined, realtime, rates.min_fps(), rates.median_fps(), rates.bytes * 8.0 / window / 1e6, cpu_pct, cpu_pct / opt.streams, idle_cpu_pct,
                (cpu_pct - idle_cpu_pct) / opt.streams, rss_base, rss1, double(rss1 - rss_base) / opt.streams, rss_first,
                opt.streams > 1 ? double(rss1 - rss_first) / (opt.streams - 1) : 0.0, window);
    std::fflush(stdout);
    readers.stop();
    gw.stop("/tmp/extgate_onvif_live_load.log");
    int status = realtime == opt.streams ? 0 : 1;
    if (!opt.then.empty()) {
        std::vector<std::string> args = opt.then;
        for (const std::string &u : urls) args.insert(args.end(), {"--url", u});
        ChildProcess then(args);
        const int r = then.wait_exit(3600 * 1000);
        std::fputs(then.out().c_str(), stdout);
        if (r != 0) status = r;
    }
    return status;
}
