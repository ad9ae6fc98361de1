// rtsp_client_load: the client side of the RTSP client benchmark (run by
// hand, see README.md).  Pulls N live streams over RTSP/TCP with the RTSP
// client library, the whole process pinned to one core, until each stream
// has delivered --frames pictures; and, side by side in the same run, M
// ffmpeg processes (-rtsp_transport tcp -i URL -c copy -frames:v K -f null -)
// pinned to other cores on the same streams.
//
//   rtsp_client_load --url U [--url U2 ...] --clients N --frames K
//                    [--core C] [--ffmpeg M] [--ffmpeg-cores A-B] [--limit S]
//
// Prints one line "LIB ..." for the library (streams complete, pictures
// received against asked, audio frames, wall time, CPU seconds and CPU per
// stream in % of a core, RSS growth per stream) and one line "FFMPEG ..."
// for the ffmpeg processes (complete, CPU per stream).
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tolm_log.h"
#include "core/rtsp_core.h"
#include "rtsp_api.h"

namespace {

struct Stream {
    std::atomic<long> pictures{0};
    std::atomic<long> audio{0};
    std::atomic<long> keys{0};
    std::atomic<int> final_event{0};
};

std::atomic<long> g_done{0};
long g_frames = 0;

void on_event(void *, int code, void *user)
{
    Stream *s = static_cast<Stream *>(user);
    if (code == RTSP_EVENT_CLOSED || code == RTSP_EVENT_REQUEST_FAILED || code == RTSP_EVENT_AUTH_FAILED ||
        code == RTSP_EVENT_DATA_TIMEOUT)
        s->final_event.store(code);
}

void on_frame(void *, int type, const unsigned char *, int, unsigned long, RtspMediaMetaData *, void *user)
{
    Stream *s = static_cast<Stream *>(user);
    if (type == RTSP_FRAME_AUDIO) {
        s->audio.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (type == RTSP_FRAME_VIDEO_KEY) s->keys.fetch_add(1, std::memory_order_relaxed);
    if (s->pictures.fetch_add(1, std::memory_order_relaxed) + 1 == g_frames) g_done.fetch_add(1);
}

long rss_kb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

double cpu_seconds(const struct rusage &r)
{
    return (double)r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + (double)r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

void pin(int first, int last)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = first; c <= last; c++) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> urls;
    int clients = 10, core = 0, ffmpegs = 0, ff_first = 1, ff_last = 1;
    double limit = 120;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--url") urls.push_back(argv[i + 1]);
        else if (a == "--clients") clients = atoi(argv[i + 1]);
        else if (a == "--frames") g_frames = atol(argv[i + 1]);
        else if (a == "--core") core = atoi(argv[i + 1]);
        else if (a == "--ffmpeg") ffmpegs = atoi(argv[i + 1]);
        else if (a == "--ffmpeg-cores") sscanf(argv[i + 1], "%d-%d", &ff_first, &ff_last);
        else if (a == "--limit") limit = atof(argv[i + 1]);
    }
    if (urls.empty() || g_frames <= 0) {
        fprintf(stderr, "usage: rtsp_client_load --url U... --clients N --frames K [--core C] [--ffmpeg M]\n");
        return 2;
    }
    // ffmpeg first, on its own cores, so that both start together.
    std::vector<pid_t> ff;
    for (int i = 0; i < ffmpegs; i++) {
        pid_t p = fork();
        if (p == 0) {
            pin(ff_first, ff_last);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            // ffmpeg writes a packet once the next one came (for its
            // duration): it can stop by itself only one picture early.
            std::string k = std::to_string(g_frames - 1);
            const std::string &u = urls[(size_t)i % urls.size()];
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", u.c_str(), "-map",
                   "0", "-c", "copy", "-frames:v", k.c_str(), "-f", "null", "-", (char *)nullptr);
            _exit(127);
        }
        ff.push_back(p);
    }

    pin(core, core);
    qorv::rtsplib::CoreOptions o;
    o.workers = 1;
    if (g_tolm_log) g_tolm_log->set_log_level(TOLM_LOG_LEVEL_ERROR);
    if (qorv::rtsplib::RtspCore::instance().init(o) != 0) return 3;
    const long rss0 = rss_kb();
    struct rusage r0;
    getrusage(RUSAGE_SELF, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Stream> streams((size_t)clients);
    std::vector<void *> handles;
    for (int i = 0; i < clients; i++) {
        void *h = RTSP_Connect(urls[(size_t)i % urls.size()].c_str(), "", "", "tcp", 0, nullptr);
        if (h) RTSP_RegisteCallback(h, on_event, on_frame, &streams[(size_t)i]);
        handles.push_back(h);
    }
    long rss_peak = rss_kb();
    while (g_done.load() < clients &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long r = rss_kb();
        if (r > rss_peak) rss_peak = r;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct rusage r1;
    getrusage(RUSAGE_SELF, &r1);
    long complete = 0, pictures = 0, audio = 0, over = 0, failed = 0;
    for (auto &s : streams) {
        const long p = s.pictures.load();
        pictures += p;
        audio += s.audio.load();
        complete += p == g_frames ? 1 : 0;
        over += p > g_frames ? 1 : 0;
        failed += s.final_event.load() ? 1 : 0;
    }
    const double cpu = cpu_seconds(r1) - cpu_seconds(r0);
    printf("LIB streams=%d complete=%ld pictures=%ld asked=%ld lost=%ld over=%ld failed=%ld audio=%ld wall=%.2fs "
           "cpu=%.2fs cpu_per_stream=%.3f%% rss_per_stream=%.1fKiB\n",
           clients, complete, pictures, (long)clients * g_frames, (long)clients * g_frames - pictures, over, failed,
           audio, wall, cpu, 100.0 * cpu / wall / clients, (double)(rss_peak - rss0) / clients);
    fflush(stdout);
    for (void *h : handles)
        if (h) RTSP_Close(h);

    if (!ff.empty()) {
        double ff_cpu = 0;
        long ff_ok = 0;
        // Each stops by itself after its pictures; stragglers are ended.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (pid_t p : ff) {
            int st = 0;
            struct rusage ru;
            pid_t w = 0;
            while ((w = wait4(p, &st, WNOHANG, &ru)) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (w == 0) {
                kill(p, SIGKILL);
                wait4(p, &st, 0, &ru);
            }
            ff_cpu += cpu_seconds(ru);
            ff_ok += (WIFEXITED(st) && WEXITSTATUS(st) == 0) ? 1 : 0;
        }
        const double ff_wall = (double)g_frames / 25.0;
        printf("FFMPEG streams=%zu complete=%ld cpu=%.2fs cpu_per_stream=%.3f%% (over %.1fs of media each)\n",
               ff.size(), ff_ok, ff_cpu, 100.0 * ff_cpu / ff_wall / (double)ff.size(), ff_wall);
    }
    qorv::rtsplib::RtspCore::instance().uninit();
    return 0;
}
