// The RTMP client library's load (run by hand, bench/vrx_bench.sh): N player
// streams of one URL in this process, each on the worker thread the library
// gives it, pinned with the process to one core.  After a warm-up it counts
// for a measured span the video frames each stream received; a stream is
// in real time when it got at least 95 % of the frames the span holds at the
// stream's rate.  Prints the streams in real time, the process's CPU time
// per stream and second, and its memory per stream.
//
//   vrx_load --url URL --streams N [--seconds S] [--warmup S] [--fps F] [--core C]
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vrx.h"

namespace {

struct Stream {
    std::atomic<long> frames{0};
    std::atomic<int> ended{0};
};

void on_event(void *, void *user, int type, const char *)
{
    if (type == VRX_EVENTTYPE_DISCONNECTED || type == VRX_EVENTTYPE_CONNECTFAILED)
        static_cast<Stream *>(user)->ended.store(1);
}

void on_data(void *, void *user, int type, void *, int, int, int)
{
    if (type == VRX_DATATYPE_H264_I || type == VRX_DATATYPE_H264_P) ++static_cast<Stream *>(user)->frames;
}

double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long rss_kb()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string url;
    int n = 100, seconds = 20, warmup = 5, core = -1;
    double fps = 25;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--url") url = argv[i + 1];
        else if (a == "--streams") n = atoi(argv[i + 1]);
        else if (a == "--seconds") seconds = atoi(argv[i + 1]);
        else if (a == "--warmup") warmup = atoi(argv[i + 1]);
        else if (a == "--fps") fps = atof(argv[i + 1]);
        else if (a == "--core") core = atoi(argv[i + 1]);
    }
    if (url.empty() || n <= 0) {
        fprintf(stderr, "usage: vrx_load --url URL --streams N [--seconds S] [--warmup S] [--fps F] [--core C]\n");
        return 2;
    }
    if (core >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        sched_setaffinity(0, sizeof(set), &set);  // the workers inherit it
    }
    const long rss_before = rss_kb();
    VRX_RegisterCallback(on_event, on_data);
    std::vector<Stream> streams((size_t)n);
    std::vector<void *> handles;
    for (int i = 0; i < n; ++i) handles.push_back(VRX_Connect(url.c_str(), 0, 0, &streams[(size_t)i]));
    std::this_thread::sleep_for(std::chrono::seconds(warmup));
    std::vector<long> start((size_t)n);
    for (int i = 0; i < n; ++i) start[(size_t)i] = streams[(size_t)i].frames.load();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    const long rss = rss_kb();
    int realtime = 0, ended = 0;
    long min_frames = -1;
    for (int i = 0; i < n; ++i) {
        const long got = streams[(size_t)i].frames.load() - start[(size_t)i];
        if (got >= (long)(0.95 * fps * wall)) ++realtime;
        if (min_frames < 0 || got < min_frames) min_frames = got;
        ended += streams[(size_t)i].ended.load();
    }
    printf("VRX streams=%d realtime=%d ended=%d min_frames=%ld expected=%.0f cpu_s=%.2f wall_s=%.2f "
           "cpu_pct_per_stream=%.3f rss_kb=%ld rss_kb_per_stream=%.1f\n",
           n, realtime, ended, min_frames, fps * wall, cpu, wall, 100.0 * cpu / wall / n, rss,
           (double)(rss - rss_before) / n);
    fflush(stdout);
    for (void *h : handles) VRX_Close(h);
    return 0;
}
