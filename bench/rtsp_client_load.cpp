// rtsp_client_load: the client side of the RTSP client benchmark (run by
// hand, see README.md).  Pulls N live streams over RTSP/TCP with the RTSP
// client library, the whole process pinned to one core, until each stream
// has delivered --frames pictures; and, side by side in the same run, M
// ffmpeg processes (-rtsp_transport tcp -i URL -c copy -frames:v K -f null -)
// pinned to other cores on the same streams.
//
//   rtsp_client_load --url U [--url U2 ...] --clients N --frames K --h264 F --aac F
//                    [--core C] [--ffmpeg M] [--ffmpeg-cores A-B] [--limit S]
//                    [--workers W] [--max-lag-ms L] [--full-check-every E]
//
// Every frame is checked against the files the feeders serve (--h264,
// --aac): each picture and audio frame must be the next one of its file
// (one lost, repeated or spoilt is "content_bad"); the bytes are compared
// whole on every E-th stream and by their ends on the others, so that the
// check costs the measured core little.  Each picture's lag is its arrival
// time behind its media time, counted from the stream's first picture: a
// client that falls behind while the sockets' buffers hold the backlog is
// late by that much at the end.
//
// CPU is measured on both sides over the same steady window: from the
// moment every stream has played a second (and at least 3 s after the
// start, past ffmpeg's start-up) to the moment the first stream is a
// second from its end; the library's is its threads' (the process's less
// the main thread's, which only watches).  RSS: what the library's start
// added ("library_base"), its growth per stream, and both together per
// stream ("total"), against each ffmpeg's own.
//
// Prints a "LIB ..." line, a "FFMPEG ..." line (with M > 0), "RATIO ..."
// and "VERDICT PASS" or "VERDICT FAIL <the first bound broken>"; the exit
// status is 0 for a pass, 1 for a failure.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/tolm_log.h"
#include "bench_options.h"
#include "core/rtsp_core.h"
#include "media_files.h"
#include "proc_stats.h"
#include "rtsp_api.h"
#include "verdicts.h"

namespace {

using bench::Bytes;

// Frames of one kind must follow one another as in their file (looped):
// the places in the file the stream may be at, narrowed by each frame.
// A frame that fits none counts once as bad and the stream is looked for
// again from there.
struct FileSequence {
    const std::vector<Bytes> *file = nullptr;
    bool whole = false;     // compare every byte, else the first 16 and last 32
    std::vector<size_t> at;  // candidate places of the next frame
    int64_t bad = 0;
    int64_t seen = 0;

    // A frame is the file's one with up to `max_prefix` bytes in front (at
    // least `min_prefix`): the library puts an ADTS header before AAC and
    // the SDP's parameter sets before a key picture that lacks them.
    bool fits(const uint8_t *d, size_t n, const Bytes &e, size_t min_prefix, size_t max_prefix) const
    {
        if (n < e.size() + min_prefix || n > e.size() + max_prefix) return false;
        const uint8_t *s = d + (n - e.size());
        if (whole) return memcmp(s, e.data(), e.size()) == 0;
        const size_t head = std::min<size_t>(16, e.size()), tail = std::min<size_t>(32, e.size());
        return memcmp(s, e.data(), head) == 0 && memcmp(s + e.size() - tail, e.data() + e.size() - tail, tail) == 0;
    }
    void take(const uint8_t *d, size_t n, size_t min_prefix, size_t max_prefix)
    {
        const size_t m = file->size();
        std::vector<size_t> next;
        for (size_t c : at)
            if (fits(d, n, (*file)[c], min_prefix, max_prefix)) next.push_back((c + 1) % m);
        if (next.empty()) {
            if (seen > 0) ++bad;
            // Where in the file this frame is (a few places at most).
            for (size_t k = 0; k < m && next.size() < 16; ++k)
                if (fits(d, n, (*file)[k], min_prefix, max_prefix)) next.push_back((k + 1) % m);
            if (next.empty() && seen == 0) ++bad;
        }
        at.swap(next);
        ++seen;
    }
};

struct Stream {
    std::atomic<long> pictures{0};
    std::atomic<long> audio{0};
    std::atomic<int> final_event{0};
    // The worker's own while it plays; read once the stream is closed.
    FileSequence video, sound;
    bool started = false;
    double first_arrival_ms = 0;
    unsigned long first_pts = 0;
    double lag_ms = 0;  // the latest picture's
    double lag_max_ms = 0;
};

std::atomic<long> g_done{0};
long g_frames = 0;
std::chrono::steady_clock::time_point g_t0;

double now_ms() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_t0).count(); }

void on_event(void *, int code, void *user)
{
    Stream *s = static_cast<Stream *>(user);
    if (code == RTSP_EVENT_CLOSED || code == RTSP_EVENT_REQUEST_FAILED || code == RTSP_EVENT_AUTH_FAILED ||
        code == RTSP_EVENT_DATA_TIMEOUT)
        s->final_event.store(code);
}

void on_frame(void *, int type, const unsigned char *data, int len, unsigned long ts, RtspMediaMetaData *, void *user)
{
    Stream *s = static_cast<Stream *>(user);
    if (type == RTSP_FRAME_AUDIO) {
        s->sound.take(data, (size_t)len, 7, 7);
        s->audio.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    s->video.take(data, (size_t)len, 0, type == RTSP_FRAME_VIDEO_KEY ? 1024 : 0);
    const double t = now_ms();
    if (!s->started) {
        s->started = true;
        s->first_arrival_ms = t;
        s->first_pts = ts;
    }
    s->lag_ms = (t - s->first_arrival_ms) - (double)(ts - s->first_pts);
    s->lag_max_ms = std::max(s->lag_max_ms, s->lag_ms);
    if (s->pictures.fetch_add(1, std::memory_order_relaxed) + 1 == g_frames) g_done.fetch_add(1);
}

double cpu_seconds(const struct rusage &r)
{
    return (double)r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + (double)r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// The library's CPU: the process's less the calling (main) thread's, which
// only watches the streams.
double library_cpu()
{
    struct rusage all, mine;
    getrusage(RUSAGE_SELF, &all);
    getrusage(RUSAGE_THREAD, &mine);
    return cpu_seconds(all) - cpu_seconds(mine);
}

void pin(int first, int last)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = first; c <= last; c++) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

// The pictures as the library hands them out: Annex-B with 4-byte start codes.
std::vector<Bytes> annexb_pictures(const std::vector<std::vector<Bytes>> &aus)
{
    std::vector<Bytes> out;
    for (const auto &au : aus) {
        Bytes p;
        for (const Bytes &n : au) {
            p.insert(p.end(), {0, 0, 0, 1});
            p.insert(p.end(), n.begin(), n.end());
        }
        out.push_back(std::move(p));
    }
    return out;
}

void usage()
{
    fprintf(stderr,
            "usage: rtsp_client_load --url U... --clients N --frames K --h264 F --aac F [--core C] [--ffmpeg M]\n"
            "       [--ffmpeg-cores A-B] [--limit S] [--workers W] [--max-lag-ms L] [--full-check-every E]\n");
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> urls;
    std::string h264_path, aac_path;
    int clients = 10, core = 0, ffmpegs = 0, ff_first = 1, ff_last = 1, workers = 1, full_every = 10;
    double limit = 120;
    bench::RtspPullBounds bounds;
    const bool parsed = bench::parse_option_pairs(argc, argv, [&](const std::string &a, const char *v) {
        if (a == "--url") urls.push_back(v);
        else if (a == "--clients") clients = atoi(v);
        else if (a == "--frames") g_frames = atol(v);
        else if (a == "--core") core = atoi(v);
        else if (a == "--ffmpeg") ffmpegs = atoi(v);
        else if (a == "--ffmpeg-cores") return sscanf(v, "%d-%d", &ff_first, &ff_last) == 2;
        else if (a == "--limit") limit = atof(v);
        else if (a == "--h264") h264_path = v;
        else if (a == "--aac") aac_path = v;
        else if (a == "--workers") workers = atoi(v);
        else if (a == "--max-lag-ms") bounds.max_lag_ms = atof(v);
        else if (a == "--full-check-every") full_every = std::max(1, atoi(v));
        else return false;
        return true;
    });
    if (!parsed || urls.empty() || g_frames <= 0 || clients <= 0 || h264_path.empty() || aac_path.empty()) {
        usage();
        return 2;
    }
    const std::vector<Bytes> pictures = annexb_pictures(bench::access_units(bench::read_all(h264_path)));
    int rate = 0, channels = 0;
    Bytes config;
    std::vector<Bytes> sounds = bench::adts_frames(bench::read_all(aac_path), &rate, &channels, &config);
    // The loop holds the audio due within its pictures.
    size_t looped = 0;
    while (!pictures.empty() && looped < sounds.size() && bench::audio_due_in_tick(looped, pictures.size() - 1, rate))
        looped++;
    sounds.resize(looped);
    if (pictures.empty() || sounds.empty()) {
        fprintf(stderr, "rtsp_client_load: no pictures in %s or no audio in %s\n", h264_path.c_str(), aac_path.c_str());
        return 2;
    }

    g_t0 = std::chrono::steady_clock::now();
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
    o.workers = workers;
    if (g_tolm_log) g_tolm_log->set_log_level(TOLM_LOG_LEVEL_ERROR);
    // What the library holds counts from here (the files' copies for the
    // checks are the benchmark's).
    const long rss_before = bench::rss_kib();
    if (qorv::rtsplib::RtspCore::instance().init(o) != 0) return 3;
    const long rss_base = bench::rss_kib();
    std::vector<Stream> streams((size_t)clients);
    std::vector<void *> handles;
    for (int i = 0; i < clients; i++) {
        Stream &s = streams[(size_t)i];
        s.video.file = &pictures;
        s.sound.file = &sounds;
        s.video.whole = s.sound.whole = i % full_every == 0;
        void *h = RTSP_Connect(urls[(size_t)i % urls.size()].c_str(), "", "", "tcp", 0, nullptr);
        if (h) RTSP_RegisteCallback(h, on_event, on_frame, &s);
        handles.push_back(h);
    }

    // The steady window.
    enum { BEFORE, IN, AFTER } window = BEFORE;
    double w_start_ms = 0, w_end_ms = 0, lib_cpu0 = 0, lib_cpu1 = 0;
    long rss_end = 0;
    std::vector<double> ff_cpu0(ff.size(), 0), ff_cpu1(ff.size(), 0);
    std::vector<long> ff_rss(ff.size(), 0);
    const long settled = std::min<long>(25, g_frames / 4), closing = g_frames - std::min<long>(25, g_frames / 4);
    while (g_done.load() < clients && now_ms() < limit * 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long least = g_frames, most = 0;
        for (auto &s : streams) {
            const long p = s.pictures.load(std::memory_order_relaxed);
            least = std::min(least, p);
            most = std::max(most, p);
        }
        if (window == BEFORE && least >= settled && now_ms() >= 3000 && most < closing) {
            window = IN;
            w_start_ms = now_ms();
            lib_cpu0 = library_cpu();
            for (size_t i = 0; i < ff.size(); i++) ff_cpu0[i] = bench::cpu_seconds_of(ff[i]);
        } else if (window == IN && most >= closing) {
            window = AFTER;
            w_end_ms = now_ms();
            lib_cpu1 = library_cpu();
            for (size_t i = 0; i < ff.size(); i++) {
                ff_cpu1[i] = bench::cpu_seconds_of(ff[i]);
                ff_rss[i] = bench::rss_kib(ff[i]);
            }
            rss_end = bench::rss_kib();
        }
    }
    for (void *h : handles)
        if (h) RTSP_Close(h);
    qorv::rtsplib::RtspCore::instance().uninit();

    bench::RtspPullFigures f;
    f.streams = clients;
    long pictures_got = 0, audio = 0, over = 0;
    double lag_sum = 0;
    for (auto &s : streams) {
        const long p = s.pictures.load();
        pictures_got += p;
        audio += s.audio.load();
        f.complete += p == g_frames ? 1 : 0;
        over += p > g_frames ? 1 : 0;
        f.failed += s.final_event.load() ? 1 : 0;
        f.content_bad += s.video.bad + s.sound.bad;
        // A stream that got nothing is as late as the run was long.
        const double lag = s.started ? std::max(s.lag_max_ms, s.lag_ms) : now_ms();
        f.lag_max_ms = std::max(f.lag_max_ms, lag);
        lag_sum += lag;
    }
    f.window_s = window == AFTER ? (w_end_ms - w_start_ms) / 1000.0 : 0;
    f.lib_cpu_pct = f.window_s > 0 ? 100.0 * (lib_cpu1 - lib_cpu0) / f.window_s / clients : 0;
    printf("LIB streams=%d workers=%d complete=%d pictures=%ld asked=%ld over=%ld failed=%d content_bad=%lld "
           "audio=%ld lag_max=%.0fms lag_mean=%.0fms window=%.1fs cpu_per_stream=%.3f%% rss_library_base=%ldKiB "
           "rss_per_stream=%.1fKiB rss_total_per_stream=%.1fKiB\n",
           clients, workers, f.complete, pictures_got, (long)clients * g_frames, over, f.failed,
           (long long)f.content_bad, audio, f.lag_max_ms, lag_sum / clients, f.window_s, f.lib_cpu_pct,
           rss_base - rss_before, rss_end > 0 ? (double)(rss_end - rss_base) / clients : 0.0,
           rss_end > 0 ? (double)(rss_end - rss_before) / clients : 0.0);
    fflush(stdout);

    if (!ff.empty()) {
        double cpu = 0;
        long rss = 0;
        // Each stops by itself after its pictures; stragglers are ended.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (size_t i = 0; i < ff.size(); i++) {
            int st = 0;
            pid_t w = 0;
            while ((w = waitpid(ff[i], &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (w == 0) {
                kill(ff[i], SIGKILL);
                waitpid(ff[i], &st, 0);
            }
            f.ffmpeg_complete += (WIFEXITED(st) && WEXITSTATUS(st) == 0) ? 1 : 0;
            if (ff_cpu0[i] >= 0 && ff_cpu1[i] >= 0) cpu += ff_cpu1[i] - ff_cpu0[i];
            rss += ff_rss[i];
        }
        f.ffmpegs = (int)ff.size();
        f.ffmpeg_cpu_pct = f.window_s > 0 ? 100.0 * cpu / f.window_s / (double)ff.size() : 0;
        const double ff_rss_per = (double)rss / (double)ff.size();
        printf("FFMPEG streams=%zu complete=%d window=%.1fs cpu_per_stream=%.3f%% rss_per_stream=%.1fKiB\n", ff.size(),
               f.ffmpeg_complete, f.window_s, f.ffmpeg_cpu_pct, ff_rss_per);
        printf("RATIO cpu_per_stream=%.3f rss_total_per_stream=%.3f (library / ffmpeg)\n",
               f.ffmpeg_cpu_pct > 0 ? f.lib_cpu_pct / f.ffmpeg_cpu_pct : 0.0,
               ff_rss_per > 0 && rss_end > 0 ? (double)(rss_end - rss_before) / clients / ff_rss_per : 0.0);
    }
    const bench::Verdict v = bench::rtsp_pull_verdict(f, bounds);
    printf("VERDICT %s%s%s\n", v.ok ? "PASS" : "FAIL", v.ok ? "" : " ", v.why.c_str());
    return v.ok ? 0 : 1;
}
