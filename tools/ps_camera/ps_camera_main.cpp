// ps_camera: a simulated GB28181 camera.  Makes H.264 or H.265 video and
// G.711 A-law audio with ffmpeg, packs them as MPEG-PS over RTP and sends
// them to host:port over UDP, or over TCP with the 2-byte length framing.
//
//   ps_camera -host 127.0.0.1 -port 30000 [-tcp] [-h265] [-ssrc N] [-pt 96]
//             [-loss 0.01] [-reorder 0.02] [-split] [-loop] [-seconds 10]
//             [-width 640 -height 480 -fps 25] [-fast] [-hold] [-seek-file F]
//
// -hold: a replay the camera holds while it is paused (the process stopped
// with SIGSTOP) goes on where it stopped once continued, without a burst.
// -seek-file F: on SIGUSR1 the replay moves to the position written in F
// (seconds from the replay's start, as in a MANSRTSP "Range: npt=N-"): the
// frames go on from there, stamped from N seconds, as a camera replaying
// its recording does after a seek.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/test_media.h"
#include "tools/ps_camera/ps_camera.h"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_seek = 0;
void on_signal(int) { g_stop = 1; }
void on_seek(int) { g_seek = 1; }

// The position in F, in milliseconds; -1 when it holds no number of seconds.
long long read_seek_ms(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char buf[64] = {0};
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    char *end = nullptr;
    double s = strtod(buf, &end);
    if (end == buf || s < 0 || s > 1e9) return -1;
    return (long long)(s * 1000.0 + 0.5);
}

void usage()
{
    fprintf(stderr,
            "usage: ps_camera -host H -port P [-tcp] [-h265] [-ssrc N] [-pt N] [-loss R] [-reorder R]\n"
            "                 [-split] [-loop] [-seconds S] [-width W] [-height H] [-fps F] [-fast] [-hold]\n"
            "                 [-seek-file F]\n");
}

}  // namespace

int main(int argc, char **argv)
{
    qorv::test::PsCameraOptions cam;
    qorv::test::PsSenderOptions snd;
    qorv::test::H264Params vp;
    bool h265 = false;
    std::string seek_file;
    vp.duration_ms = 10000;
    // Before anything slow: whoever starts the camera may seek it at once.
    signal(SIGUSR1, on_seek);
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() -> const char * {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "-host") snd.host = val();
        else if (a == "-port") snd.port = atoi(val());
        else if (a == "-tcp") snd.tcp = true;
        else if (a == "-h265") h265 = true;
        else if (a == "-ssrc") cam.ssrc = (uint32_t)strtoul(val(), nullptr, 10);
        else if (a == "-pt") cam.payload_type = atoi(val());
        else if (a == "-loss") snd.loss = atof(val());
        else if (a == "-reorder") snd.reorder = atof(val());
        else if (a == "-split") snd.tcp_random_split = true;
        else if (a == "-loop") snd.loop = true;
        else if (a == "-seconds") vp.duration_ms = atoi(val()) * 1000;
        else if (a == "-width") vp.width = atoi(val());
        else if (a == "-height") vp.height = atoi(val());
        else if (a == "-fps") vp.fps = atoi(val());
        else if (a == "-fast") snd.speed = 0;
        else if (a == "-hold") snd.hold_on_stall = true;
        else if (a == "-seek-file") seek_file = val();
        else {
            usage();
            return 2;
        }
    }
    if (snd.port <= 0 || snd.port > 65535 || vp.duration_ms <= 0 || vp.fps <= 0) {
        usage();
        return 2;
    }
    cam.video_stream_type = h265 ? 0x24 : 0x1B;
    vp.gop = vp.fps;
    const auto &video = h265 ? qorv::test::h265_frames(vp) : qorv::test::h264_frames(vp);
    qorv::test::G711Params ap;
    ap.duration_ms = vp.duration_ms;
    const auto &audio = qorv::test::g711a_frames(ap);
    if (video.empty() || audio.empty()) {
        fprintf(stderr, "ps_camera: ffmpeg could not make the media\n");
        return 1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    qorv::test::PsCameraSender sender(cam, snd, qorv::test::interleave(video, audio));
    if (sender.start() != 0) {
        fprintf(stderr, "ps_camera: cannot reach %s:%d over %s\n", snd.host.c_str(), snd.port, snd.tcp ? "tcp" : "udp");
        return 1;
    }
    fprintf(stderr, "ps_camera: sending %s from local port %d to %s:%d over %s\n", h265 ? "H.265" : "H.264",
            sender.local_port(), snd.host.c_str(), snd.port, snd.tcp ? "tcp" : "udp");
    while (!g_stop && !sender.done() && !sender.failed()) {
        if (g_seek) {
            g_seek = 0;
            long long ms = seek_file.empty() ? -1 : read_seek_ms(seek_file);
            if (ms >= 0) {
                fprintf(stderr, "ps_camera: seek to %lld ms\n", ms);
                sender.seek((uint64_t)ms);
            } else {
                fprintf(stderr, "ps_camera: seek without a position, ignored\n");
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool failed = sender.failed();
    sender.stop();
    fprintf(stderr, "ps_camera: %llu frames, %llu packets (%llu dropped), %llu bytes%s\n",
            (unsigned long long)sender.frames_sent(), (unsigned long long)sender.packets_sent(),
            (unsigned long long)sender.packets_dropped(), (unsigned long long)sender.bytes_sent(),
            failed ? ", send failed" : "");
    return failed ? 1 : 0;
}
