// Live packaging load of the HLS server (run by hand, see README.md): N live
// streams of 2 Mbit/s H.264 with AAC, each packaged by both of dash's
// packagers (the MPEG-TS one and the fMP4 one, as every dash stream is), all
// on one thread pinned to one core, fed in real time.
//
//   dash_package --streams 500 --seconds 30 [--core 3] [--kept 20]
//   dash_package --find [--from 100] [--seconds 20] [--core 3] [--kept 4]
//
// The media are real frames: a clip made here once by ffmpeg (testsrc2 at
// 1280x720, 25 fps, libx264 at a constant 2 Mbit/s with filler, a key frame
// every 2 s, no B frames; AAC LC 44.1 kHz mono at 64 kbit/s in ADTS), cut
// into access units and ADTS frames and played in a loop with timestamps
// running on.  The streams' starts are spread evenly over the first two
// seconds (one GOP), so that their key frames and segment cuts spread as
// real cameras' do.  Segments are 2 s, the playlist window 6 s, and each packager keeps
// --kept finished segments in memory (dash keeps 20).
//
// Every 5 ms the thread hands each stream the frames that are due.  A run is
// in real time when, after the first 4 s (the start stagger and the first
// segments), no frame was handed over more than 500 ms (a quarter of a
// segment) after it was due and no frame was refused: a thread that cannot
// keep up falls further behind with every second and passes that within the
// run, while a core shared with other programs only delays single passes.
//
// Prints (to standard error) one line per run: streams, frames fed, refusals, segments made
// (TS and fMP4), worst and 99th-percentile lateness in ms, CPU % of the one
// core over the measured part (and, with --core, how busy that core was with
// everything that ran on it: above our CPU by what other programs took), CPU ms per stream per second, the heap in use
// per stream at the end (segments, playlists, packager state) in KiB and the
// process's RSS in MiB.
// --find doubles N from --from until a run fails, then bisects to the
// largest N that passes (to within 5 %), and prints that N at the end.
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fmp4/hls_fmp4_manager.h"
#include "hls/hls_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "dash_clip.h"
#include "proc_stats.h"

namespace fs = std::filesystem;
using qorv::test::MediaFrame;
using qorv::test::MediaKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFragmentMs = 2000;
constexpr int kWindowMs = 6000;
constexpr int kTickMs = 5;
constexpr int kWarmUpMs = 4000;
constexpr int kLateLimitMs = 500;

// Heap bytes in use: unlike RSS it falls again when a run's packagers go,
// so that every run of --find measures its own streams.
size_t heap_in_use() { return mallinfo2().uordblks; }

double thread_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec +
           ((double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_usec) / 1e6;
}

// The clip's frames merged by time, and its length in ms.
struct Clip {
    std::vector<MediaFrame> frames;
    int64_t length_ms = 0;
    double video_kbps = 0;
};

bool make_clip(Clip *clip)
{
    const std::string dir = qorv::test::binary_dir() + "/test_media";
    std::string video, audio;
    if (!dash_bench::make_clip_files(dir, video, audio)) return false;
    const std::vector<uint8_t> es = dash_bench::read_all(video);
    std::vector<MediaFrame> v = qorv::test::split_h264_access_units(es, 25);
    std::vector<MediaFrame> a = qorv::test::split_adts_frames(dash_bench::read_all(audio));
    if (v.empty() || a.empty() || !v[0].key) {
        fprintf(stderr, "the clip could not be cut into frames\n");
        return false;
    }
    clip->length_ms = (int64_t)v.size() * 40;
    // Audio past the video's end would overlap the next loop.
    while (!a.empty() && (int64_t)a.back().timestamp_ms >= clip->length_ms) a.pop_back();
    clip->video_kbps = (double)es.size() * 8.0 / (double)clip->length_ms;
    clip->frames = qorv::test::interleave(v, a);
    return true;
}

struct Stream {
    std::unique_ptr<HlsManager> ts;
    std::unique_ptr<HlsFmp4Manager> fmp4;
    int64_t start_ms = 0;  // wall time of its first frame, from the run's start
    size_t next = 0;       // next frame of the clip
    int64_t loop = 0;      // clip loops done
};

struct Result {
    int streams = 0;
    long frames = 0;
    long refused = 0;
    long ts_segments = 0;
    long fmp4_segments = 0;
    double worst_late_ms = 0;
    double p99_late_ms = 0;
    double cpu_percent = 0;
    double core_busy_percent = -1;  // the pinned core, by everything that ran there
    double cpu_ms_per_stream_s = 0;
    long heap_kib_per_stream = 0;
    long rss_kib = 0;
    bool real_time = false;
};

Result run(const Clip &clip, int n, int seconds, int kept, int core)
{
    Result r;
    r.streams = n;
    const size_t heap_before = heap_in_use();
    std::vector<Stream> streams((size_t)n);
    long ts_done = 0, fmp4_done = 0;
    for (int i = 0; i < n; ++i) {
        Stream &s = streams[(size_t)i];
        const std::string name = "DEV_" + std::to_string(i) + "_01";
        s.ts = std::make_unique<HlsManager>(
            i, kFragmentMs, kWindowMs, name, [&ts_done](const char *, const std::string &) { ++ts_done; }, kept);
        s.fmp4 = std::make_unique<HlsFmp4Manager>(
            i, kFragmentMs, kWindowMs, name, [&fmp4_done](const char *, const std::string &) { ++fmp4_done; }, kept);
        s.ts->hls_manager_int(27);
        s.fmp4->hls_fmp4_manager_init(1280, 720, 25);
        s.start_ms = (int64_t)i * 2000 / n;
    }
    // Lateness histogram in ms (the last bucket takes everything beyond).
    std::vector<long> late(1001, 0);
    double worst = 0;
    const Clock::time_point t0 = Clock::now();
    const int64_t end_ms = (int64_t)seconds * 1000;
    double cpu_at_warm = -1;
    Clock::time_point warm_at;
    std::pair<long long, long long> jiffies_at_warm{0, 0};
    for (;;) {
        const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (now_ms >= end_ms) break;
        if (cpu_at_warm < 0 && now_ms >= kWarmUpMs) {
            cpu_at_warm = thread_cpu_seconds();
            warm_at = Clock::now();
            if (core >= 0) jiffies_at_warm = bench::core_jiffies(core);
        }
        for (Stream &s : streams) {
            const int64_t local = now_ms - s.start_ms;
            if (local < 0) continue;
            for (;;) {
                const MediaFrame &f = clip.frames[s.next];
                const int64_t t = s.loop * clip.length_ms + (int64_t)f.timestamp_ms;
                if (t > local) break;
                int rc_ts, rc_fmp4;
                if (f.kind == MediaKind::H264) {
                    rc_ts = s.ts->hls_input_media(27, f.data.data(), (int)f.data.size(), t, t, f.key, false);
                    rc_fmp4 = s.fmp4->hls_fmp4_manager_input_media(HlsFmp4Manager::kH264, f.data.data(),
                                                                   (int)f.data.size(), t, t, f.key, false);
                } else {
                    rc_ts = s.ts->hls_input_media(15, f.data.data(), (int)f.data.size(), t, t, false, false);
                    rc_fmp4 = s.fmp4->hls_fmp4_manager_input_media(HlsFmp4Manager::kAac, f.data.data(),
                                                                   (int)f.data.size(), t, t, false, false);
                }
                ++r.frames;
                r.refused += (rc_ts != 0) + (rc_fmp4 != 0);
                if (now_ms >= kWarmUpMs) {
                    // Lateness against the wall clock now, not the tick's
                    // start: the time spent on the other streams counts.
                    const double l =
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - (double)(s.start_ms + t);
                    worst = std::max(worst, l);
                    ++late[(size_t)std::clamp(l, 0.0, 1000.0)];
                }
                if (++s.next == clip.frames.size()) {
                    s.next = 0;
                    ++s.loop;
                }
            }
        }
        const int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        const int64_t next_tick = (now_ms / kTickMs + 1) * kTickMs;
        if (after < next_tick) std::this_thread::sleep_for(std::chrono::milliseconds(next_tick - after));
    }
    const double cpu = thread_cpu_seconds() - cpu_at_warm;
    const double wall = std::chrono::duration<double>(Clock::now() - warm_at).count();
    long counted = 0, total = 0;
    for (long c : late) total += c;
    for (size_t i = 0; i < late.size(); ++i) {
        counted += late[i];
        if (total > 0 && counted * 100 >= total * 99) {
            r.p99_late_ms = (double)i;
            break;
        }
    }
    r.worst_late_ms = worst;
    r.cpu_percent = wall > 0 ? cpu / wall * 100.0 : 0;
    r.cpu_ms_per_stream_s = wall > 0 && n > 0 ? cpu * 1000.0 / wall / n : 0;
    r.heap_kib_per_stream = n > 0 ? (long)((heap_in_use() - heap_before) / 1024 / (size_t)n) : 0;
    r.rss_kib = bench::rss_kib();
    r.ts_segments = ts_done;
    r.fmp4_segments = fmp4_done;
    if (core >= 0) {
        const std::pair<long long, long long> j = bench::core_jiffies(core);
        if (j.second > jiffies_at_warm.second)
            r.core_busy_percent =
                (double)(j.first - jiffies_at_warm.first) * 100.0 / (double)(j.second - jiffies_at_warm.second);
    }
    r.real_time = worst <= kLateLimitMs && r.refused == 0;
    return r;
}

// Results go to standard error: the packagers' own log lines (one per
// segment and stream, as dash writes them) go to standard output.
void print(const Result &r)
{
    fprintf(stderr, "streams %d  frames %ld  refused %ld  segments ts %ld fmp4 %ld  late worst %.1f ms p99 %.0f ms  "
           "cpu %.1f %% (core busy %.0f %%)  cpu/stream %.3f ms/s  heap/stream %ld KiB  rss %ld MiB  %s\n",
           r.streams, r.frames, r.refused, r.ts_segments, r.fmp4_segments, r.worst_late_ms, r.p99_late_ms,
           r.cpu_percent, r.core_busy_percent, r.cpu_ms_per_stream_s, r.heap_kib_per_stream, r.rss_kib / 1024, r.real_time ? "REAL-TIME" : "BEHIND");
}

}  // namespace

int main(int argc, char **argv)
{
    int streams = 100, seconds = 30, core = -1, kept = HlsManager::kKeptSegments, from = 100;
    bool find = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (a == "--streams") streams = value();
        else if (a == "--seconds") seconds = value();
        else if (a == "--core") core = value();
        else if (a == "--kept") kept = value();
        else if (a == "--from") from = value();
        else if (a == "--find") find = true;
        else {
            fprintf(stderr,
                    "usage: dash_package [--streams N | --find [--from N]] [--seconds S] [--core C] [--kept K]\n");
            return 2;
        }
    }
    if (streams < 1 || seconds * 1000 <= kWarmUpMs + 1000 || kept < 1 || from < 1) {
        fprintf(stderr, "streams and kept must be positive, seconds above %d\n", kWarmUpMs / 1000 + 1);
        return 2;
    }
    if (core >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        if (sched_setaffinity(0, sizeof(set), &set) != 0) {
            perror("sched_setaffinity");
            return 1;
        }
    }
    Clip clip;
    if (!make_clip(&clip)) return 1;
    fprintf(stderr, "clip: %zu frames, %lld ms, video %.0f kbit/s; segments %d ms, window %d ms, kept %d, core %d\n",
           clip.frames.size(), (long long)clip.length_ms, clip.video_kbps, kFragmentMs, kWindowMs, kept, core);
    if (!find) {
        const Result r = run(clip, streams, seconds, kept, core);
        print(r);
        return r.real_time ? 0 : 3;
    }
    int good = 0, bad = 0;
    for (int n = from;; n *= 2) {
        const Result r = run(clip, n, seconds, kept, core);
        print(r);
        if (!r.real_time) {
            bad = n;
            break;
        }
        good = n;
    }
    while (bad - good > std::max(1, good / 20)) {
        const int n = (good + bad) / 2;
        const Result r = run(clip, n, seconds, kept, core);
        print(r);
        (r.real_time ? good : bad) = n;
    }
    fprintf(stderr, "largest in real time: %d streams\n", good);
    return 0;
}
