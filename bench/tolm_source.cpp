// The benchmark's upstream: it plays a device's first-level Tolm transport
// for playhub, sending one H.264 + AAC stream in real time (frames are
// released by their timestamps, from the start again on every new pull) for
// each of STREAMS cameras (one by default),
// and it stands in for the host's key agent so that a generated playhub
// configuration and the players' token can be made without any site
// secret.
//
//   tolm_source -d DIR -v VIDEO.h264 -a AUDIO.aac -p RTMP_PORT [-f FPS] [-W WIDTH -H HEIGHT]
//               [-s STREAMS]
//
// It writes DIR/playhub.yaml (one worker thread, RTMP on RTMP_PORT, the
// stream secrets encrypted under a random root key that only this process
// holds) and DIR/url.txt (the RTMP play URL with a fresh media token, a line
// per camera), then serves until SIGINT or SIGTERM.  DIR/pulls.txt holds the
// number of cameras pulled now (written when it changes), so that the
// benchmark can wait for playhub to let go of every stream before the next
// step starts afresh.  Each camera is a device of its own (its own Tolm
// server, hence its own stream in playhub) playing the same media; one
// camera is the device "DEVBENCH", several are "DEVBENCH0000", ...
//
// Threads: each camera's Tolm server and the key agent run their own
// threads; the main thread paces the frames of every camera.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "platform/jwt_helper.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"

using namespace qorv::test;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

uint64_t now_ms()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int usage()
{
    fprintf(stderr,
            "usage: tolm_source -d DIR -v VIDEO.h264 -a AUDIO.aac -p RTMP_PORT [-f FPS] [-W W -H H] [-s STREAMS]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir, video_path, audio_path;
    int rtmp_port = 0, fps = 25, width = 1280, height = 720, streams = 1;
    const bool parsed = bench::parse_option_pairs(argc, argv, [&](const std::string &k, const char *v) {
        if (k == "-d") dir = v;
        else if (k == "-v") video_path = v;
        else if (k == "-a") audio_path = v;
        else if (k == "-p") rtmp_port = atoi(v);
        else if (k == "-f") fps = atoi(v);
        else if (k == "-W") width = atoi(v);
        else if (k == "-H") height = atoi(v);
        else if (k == "-s") streams = atoi(v);
        else return false;
        return true;
    });
    if (!parsed || dir.empty() || video_path.empty() || audio_path.empty() || rtmp_port <= 0 || rtmp_port > 65535 ||
        fps <= 0 || streams < 1 || streams > 2000)
        return usage();

    std::vector<MediaFrame> video = split_h264_access_units(read_bytes(video_path), fps);
    std::vector<uint8_t> aac = read_bytes(audio_path);
    std::vector<MediaFrame> audio = split_adts_frames(aac);
    AdtsHeader adts;
    if (video.empty() || audio.empty() || !parse_adts_header(aac.data(), aac.size(), &adts)) {
        fprintf(stderr, "tolm_source: cannot cut %s or %s\n", video_path.c_str(), audio_path.c_str());
        return 1;
    }

    TolmTestServerOptions opt;
    opt.frames = interleave(video, audio);
    opt.stream_info.width = width;
    opt.stream_info.height = height;
    opt.stream_info.fps = fps;
    opt.stream_info.audio_codec = 4;
    opt.stream_info.channels = adts.channels;
    opt.stream_info.sample_rate = adts.sample_rate;
    opt.frame_interval_ms = 0;  // paced below by timestamp
    opt.send_media_password = true;
    opt.cipher = test_cipher(128, 64, -1);
    std::vector<uint64_t> due;
    for (const MediaFrame &f : opt.frames) due.push_back(f.timestamp_ms);
    uint64_t media_ms = opt.frames.back().timestamp_ms;

    FakeKeyAgent agent(random_text(32));
    if (agent.start() != 0) {
        fprintf(stderr, "tolm_source: cannot start the key agent\n");
        return 1;
    }
    // Every camera sends the same media from a server of its own (the last
    // one takes the frames, the others a copy).
    std::vector<std::unique_ptr<TolmTestServer>> servers;
    for (int i = 0; i < streams; ++i) {
        servers.push_back(std::make_unique<TolmTestServer>(i + 1 < streams ? opt : std::move(opt)));
        servers.back()->pause_frames(true);
        if (servers.back()->start() != 0) {
            fprintf(stderr, "tolm_source: cannot listen\n");
            return 1;
        }
    }

    const std::string stream_secret = random_text(32);
    const std::string yaml =
        std::string("configuration_center: local\nenable_url_short_token: false\n") +
        "playhub:\n  region: bench\n  jwt_timeout: 120\n  thread_pool_size: 1\n" +
        "log:\n  path: " + dir + "/logs\n  level: warn\n  mode: console\n" +
        "server:\n  live:\n    device_timeout: 30\n    client_timeout: 30\n    data_timeout: 30\n" +
        "modules:\n  rtmp:\n    listen: " + std::to_string(rtmp_port) +
        "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: 127.0.0.1\n" +
        "  rtsp:\n    listen: " + std::to_string(free_tcp_port()) +
        "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: 127.0.0.1\n" +
        "unix:\n  addr: " + agent.socket_path() + "\n" +
        "http:\n  addr: 127.0.0.1\n  listen: " + std::to_string(free_tcp_port()) + "\n" +
        "jwt_stream:\n  cur_passwd: \"" + agent.encrypt_field(stream_secret) + "\"\n  old_passwd: \"" +
        agent.encrypt_field(random_text(32)) + "\"\n" + "jwt_interface:\n  cur_passwd: \"" +
        agent.encrypt_field(random_text(32)) + "\"\n";

    std::string urls;
    for (int i = 0; i < streams; ++i) {
        char device[32];
        if (streams == 1) snprintf(device, sizeof(device), "DEVBENCH");
        else snprintf(device, sizeof(device), "DEVBENCH%04d", i);
        std::string grants = std::string("{\"device_id\":\"") + device +
                             "\",\"channel_id\":1,\"stream_type\":1,\"play_mode\":\"live\",\"access_mode\":"
                             "\"PublicCloud\",\"inner_addr\":\"127.0.0.1:" +
                             std::to_string(servers[(size_t)i]->port()) +
                             "\",\"user_id\":\"bench\",\"tenant_id\":\"bench\",\"link_key\":\"bench\",\"expire_time\":" +
                             std::to_string((long long)time(nullptr) + 4 * 3600) + "}";
        char *token = generate_jwt_token(0, grants.c_str(), stream_secret.data(), (int)stream_secret.size());
        if (token == nullptr) {
            fprintf(stderr, "tolm_source: cannot mint the token\n");
            return 1;
        }
        urls += "rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/live/" + device + "?token=" + token + "\n";
        jwt_token_free(token);
    }
    if (!write_file(dir + "/playhub.yaml", yaml) || !write_file(dir + "/url.txt", urls)) {
        fprintf(stderr, "tolm_source: cannot write into %s\n", dir.c_str());
        return 1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    printf("tolm_source: %d camera(s), Tolm from 127.0.0.1:%u, %zu frames (%llu ms of media)\n", streams,
           servers[0]->port(), due.size(), (unsigned long long)media_ms);
    fflush(stdout);

    // Release each frame when its timestamp is due, counted from the pull's
    // connection; a new pull starts the stream again.  The server is given a
    // frame budget (the number of frames due so far) instead of being paused
    // and resumed: a resume lets it send back to back until the pacer gets
    // the CPU again to pause it, and one late wake-up of the pacer (a busy
    // machine) turned into a burst of several seconds of media followed by
    // as long a silence, which playhub, stamping live frames on arrival,
    // handed on to every player.
    struct Pacing {
        int seen_connections = 0;
        size_t base = 0;
        size_t due_count = 0;
        uint64_t t0 = 0;
    };
    std::vector<Pacing> pacing((size_t)streams);
    for (auto &server : servers) {
        server->set_frame_budget(0);
        server->pause_frames(false);
    }
    write_file(dir + "/pulls.txt", "0\n");
    int pulls = 0;
    while (!g_stop) {
        const uint64_t now = now_ms();
        int pulled_now = 0;
        for (size_t i = 0; i < servers.size(); ++i) {
            TolmTestServer &server = *servers[i];
            Pacing &p = pacing[i];
            int c = server.connection_count();
            if (c != p.seen_connections) {
                p.seen_connections = c;
                p.base = server.frames_sent();
                p.due_count = 0;
                p.t0 = now;
                server.set_frame_budget(p.base);
            }
            if (server.client_connected()) ++pulled_now;
            if (p.seen_connections > 0) {
                uint64_t elapsed = now - p.t0;
                size_t before = p.due_count;
                while (p.due_count < due.size() && due[p.due_count] <= elapsed) ++p.due_count;
                if (p.due_count != before) server.set_frame_budget(p.base + p.due_count);
            }
        }
        if (pulled_now != pulls) {
            pulls = pulled_now;
            write_file(dir + "/pulls.txt", std::to_string(pulls) + "\n");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    for (auto &server : servers) server->stop();
    agent.stop();
    return 0;
}
