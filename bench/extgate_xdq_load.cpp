// extgate's live road under load (run by hand, see README.md): N Xdq
// cameras of the test SDK (inside the extgate process, as the vendor's SDK
// would be) each stream H.264 padded to a chosen bit rate plus AAC through
// extgate's media server to one Tolm reader each.  extgate is pinned to one
// core with taskset; the readers run in this process on the other cores.
//
// Real time is judged per reader over a measured window after a warm-up:
// it received at least 97 % of the 25 video frames a second the cameras
// send.  One line "RESULT key=value ..." sums the run up, with extgate's CPU
// share of its core and its resident memory.
//
//   extgate_xdq_load --streams 100 --seconds 20 --core 3 --kbps 4000
//
// Peers (the key agent, Redis, RabbitMQ, a scripted registry) are started
// here on free ports, as the tests start them.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/gateway_utils.h"
#include "platform/jwt_helper.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_qlpusdk/fake_qlpusdk.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "gateway/extgate/tests/extgate_program_rig.h"

using namespace qorv::test;

namespace {

const char kInterfaceSecret[] = "xdq-load-interface-secret";
const char kStreamSecret[] = "xdq-load-stream-secret";

struct Options {
    int streams = 50;
    int seconds = 20;
    int warmup = 3;
    int core = 0;
    int kbps = 4000;
};

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (k == "--streams") o.streams = v;
        else if (k == "--seconds") o.seconds = v;
        else if (k == "--warmup") o.warmup = v;
        else if (k == "--core") o.core = v;
        else if (k == "--kbps") o.kbps = v;
    }
    return o;
}

std::string camIp(int i)
{
    return "10.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::string devId(int i)
{
    return "xdq-load-" + std::to_string(i);
}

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
    httplib::Server registry;
    registry.Post(R"(/v1/paas/fleetreg/third_device/auth/(.*))", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("{\"code\":1000,\"msg\":\"\",\"data\":{\"username\":\"admin\",\"password\":\"load-pw\"}}",
                        "application/json");
    });
    registry.Post("/v1/paas/fleetreg/third_device/get_device_list", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("{\"code\":1000,\"msg\":\"\",\"data\":{\"device_list\":[]}}", "application/json");
    });
    const int registry_port = registry.bind_to_any_port("127.0.0.1");
    std::thread registry_thread([&] { registry.listen_after_bind(); });

    // Media: H.264 filled with filler NAL units up to the bit rate, and AAC.
    H264Params hp;
    hp.width = 1280;
    hp.height = 720;
    const size_t target = size_t(opt.kbps) * 1000 / 8 / 25;
    std::vector<fake_qlpu::Frame> frames = fake_qlpu::frames_of(interleave(h264_frames(hp), aac_frames()), hp.width, hp.height);
    for (fake_qlpu::Frame &f : frames) {
        if (f.media_kind != QLPU_MEDIA_VIDEO || f.data.size() + 6 >= target) continue;
        const uint8_t head[] = {0, 0, 0, 1, 12};
        f.data.insert(f.data.end(), head, head + 5);
        f.data.insert(f.data.end(), target - f.data.size() - 1, 0xFF);
        f.data.push_back(0x80);
    }
    std::vector<fake_qlpu::Camera> cameras;
    for (int i = 0; i < opt.streams; ++i) {
        fake_qlpu::Camera c;
        c.ip = camIp(i);
        c.port = 8000;
        c.user = "admin";
        c.password = "load-pw";
        cameras.push_back(c);
    }
    TempDir dir("extgate-xdq-load");
    const std::string script = dir.file("sdk-script");
    if (fake_qlpu::write_script(script, cameras, frames, 4000) != 0) return 2;

    extgate_test::ProgramConfig pc;
    pc.log_level = 3;
    pc.interface_secret = kInterfaceSecret;
    pc.stream_secret = kStreamSecret;
    pc.onvif = false;
    pc.xdq = true;
    pc.alertdesk_addr = pc.fleetreg_addr = "127.0.0.1:" + std::to_string(registry_port);
    const int api_port = pc.api_port;
    const int tolm_port = pc.tolm_port;
    const std::string cfg = pc.write(dir, peers);

    std::string sdk_dir = FAKE_QLPUSDK_PATH;
    sdk_dir = sdk_dir.substr(0, sdk_dir.rfind('/'));
    extgate_test::PinnedProgram gw;
    if (!gw.start(EXTGATE_BINARY, dir, cfg, opt.core, {{"LD_LIBRARY_PATH", sdk_dir}, {"FAKE_QLPUSDK_SCRIPT", script}}))
        return 2;

    httplib::Client http("127.0.0.1", api_port);
    http.set_read_timeout(30);
    const int offline = extgate_test::add_cameras_online(http, kInterfaceSecret, redis, opt.streams, devId, [](int i) {
        return extgate_test::add_device_body("QuanLoXDQIPDirect", 8000, "load-pw", camIp(i));
    });
    if (offline >= 0) {
        std::fprintf(stderr, "camera %d not online\n", offline);
        return 2;
    }

    extgate_test::PlayerFleet readers(opt.streams);
    int joined = 0;
    for (int i = 0; i < opt.streams; ++i)
        if (readers.join(i, tolm_port, devId(i), media_jwt(devId(i), "link-" + std::to_string(i)))) ++joined;
    std::this_thread::sleep_for(std::chrono::seconds(opt.warmup));  // the measurement's warm-up, not a wait

    const extgate_test::PlayerFleet::Counts start = readers.counts();
    const extgate_test::ProcessWindow w = extgate_test::measure_window(gw.pid(), opt.seconds);
    const double window = w.seconds;
    const extgate_test::PlayerFleet::Rates rates = readers.rates_since(start, window);
    const int realtime = rates.realtime;
    std::printf("RESULT streams=%d joined=%d realtime=%d kbps=%d min_fps=%.2f median_fps=%.2f "
                "mbit_out=%.1f extgate_cpu=%.1f%% extgate_rss_mb=%.1f ok=%s\n",
                opt.streams, joined, realtime, opt.kbps, rates.min_fps(), rates.median_fps(), rates.bytes * 8.0 / window / 1e6,
                w.cpu_pct, w.rss_end_kib / 1024.0, realtime == opt.streams ? "yes" : "no");
    readers.stop();
    gw.stop("/tmp/extgate_xdq_load.log");
    registry.stop();
    registry_thread.join();
    return realtime == opt.streams ? 0 : 1;
}
