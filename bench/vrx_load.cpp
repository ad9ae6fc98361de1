// The RTMP client library's load (run by hand, bench/vrx_bench.sh): N player
// streams of one URL in this process, each on the worker thread the library
// gives it, pinned with the process to one core.  After a warm-up it
// measures a span in which every stream must get every frame of the live
// source, in turn and with its own contents, with no long wait and no
// growing backlog:
//
//  - content and order: --source names the FLV file the publisher loops;
//    each received video frame is known by its last 48 bytes (the tail of
//    its last slice) and must be the source's frame after the one before (a
//    frame skipped counts as missing, a repeated, older or unknown one as
//    bad); one frame a second of each stream (in turn across the streams)
//    has all of its slices' bytes compared with the source's, so that the
//    check costs the measured core little;
//  - gaps: the longest wait for a stream's next frame, from the span's
//    start to its end;
//  - lag: wall-clock arrival less the frame's timestamp, over the least
//    the stream had since it started (its backlog), at worst in the span.
//
// Prints the figures, then "VERDICT PASS" or "VERDICT FAIL: <reason>" (exit
// status 1) with bench/verdicts.h's bounds.
//
//   vrx_load --url URL --source FILE.flv --streams N [--seconds S]
//            [--warmup S] [--fps F] [--core C] [--max-gap-ms G] [--max-lag-ms L]
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "verdicts.h"
#include "vrx.h"
#include "vrx_flv.h"

namespace {

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// FNV-1a over the slice NAL units (types 1 and 5) of a frame, each behind
// its length: the picture's bytes, whatever the parameter sets and
// delimiters around them and however the units are framed.
struct SliceHash {
    uint64_t h = 14695981039346656037ull;
    int slices = 0;
    void add(const uint8_t *p, size_t n)
    {
        if (n == 0) return;
        const int type = p[0] & 0x1f;
        if (type != 1 && type != 5) return;
        uint8_t len[4];
        bench::put_be(len, n, 4);
        h = bench::fnv1a(len, 4, h);
        h = bench::fnv1a(p, n, h);
        ++slices;
    }
};

// Annex B: units between start codes.
uint64_t annexb_hash(const uint8_t *p, size_t n, bool *ok)
{
    SliceHash s;
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && p[end - 1] == 0) --end;  // the zero of a 4-byte start code
                s.add(p + start, end - start);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX) s.add(p + start, n - start);
    *ok = s.slices > 0;
    return s.h;
}

// The FLV video tag body of AVC: 5 bytes of header, then 4-byte lengths.
bool avcc_hash(const uint8_t *p, size_t n, uint64_t *out)
{
    if (n < 5 || (p[0] & 0x0f) != 7 || p[1] != 1) return false;
    SliceHash s;
    size_t i = 5;
    while (i + 4 <= n) {
        const size_t len = (size_t)bench::get_be(p + i, 4);
        i += 4;
        if (len > n - i) return false;
        s.add(p + i, len);
        i += len;
    }
    *out = s.h;
    return s.slices > 0;
}

constexpr size_t kTailBytes = 48;

uint64_t tail_hash(const uint8_t *p, size_t n)
{
    return n < kTailBytes ? 0 : bench::fnv1a(p + n - kTailBytes, kTailBytes, (uint64_t)0);
}

// The source's video frames in file order: tail hash -> indexes (a few
// frames share a tail), and each frame's hash of all its slices.
struct Source {
    std::unordered_map<uint64_t, std::vector<int64_t>> index;
    std::vector<uint64_t> full;
    int64_t frames = 0;
    int64_t duplicates = 0;  // frames whose slices are another's

    // The frame of that tail that comes soonest after `last` (any, when
    // there is no last), or -1 for a tail the source does not have.
    int64_t find(uint64_t tail, bool have_last, int64_t last) const
    {
        auto it = index.find(tail);
        if (it == index.end()) return -1;
        int64_t best = -1, best_step = 0;
        for (int64_t i : it->second) {
            const int64_t step = have_last ? ((i - last - 1) % frames + frames) % frames : 0;
            if (best < 0 || step < best_step) best = i, best_step = step;
        }
        return best;
    }
};

bool load_source(const std::string &path, Source *src)
{
    vrx::vrx_flv_t f = vrx::vrx_flv_open_read(path.c_str());
    if (f == nullptr) return false;
    char header[9];
    bool ok = vrx::vrx_flv_read_header(f, header) == 0;
    std::vector<char> body;
    while (ok) {
        char type;
        int32_t size;
        uint32_t time;
        if (vrx::vrx_flv_read_tag_header(f, &type, &size, &time) != 0) break;
        body.resize((size_t)size);
        if (vrx::vrx_flv_read_tag_data(f, body.data(), size) != 0) break;
        uint64_t h;
        if (type != 9 || !avcc_hash((const uint8_t *)body.data(), body.size(), &h)) continue;
        src->index[tail_hash((const uint8_t *)body.data(), body.size())].push_back(src->frames);
        if (std::find(src->full.begin(), src->full.end(), h) != src->full.end()) ++src->duplicates;
        src->full.push_back(h);
        ++src->frames;
    }
    vrx::vrx_flv_close(f);
    return ok && src->frames > 0;
}

const Source *g_source = nullptr;
std::atomic<bool> g_measuring{false};
std::atomic<bool> g_done{false};

struct Stream {
    std::mutex lock;  // the stream's worker writes, main reads at the end
    bool ended = false;
    bool have_last = false;
    int64_t last_index = 0;
    double last_arrival = 0;
    double min_offset = 1e300;  // arrival less timestamp
    double span_start = 0;
    uint64_t id = 0;       // staggers the full checks across the streams
    uint64_t checked = 0;  // frames known so far
    bench::PullStreamFigures f;
};

void on_event(void *, void *user, int type, const char *)
{
    if (type != VRX_EVENTTYPE_DISCONNECTED && type != VRX_EVENTTYPE_CONNECTFAILED) return;
    auto *s = static_cast<Stream *>(user);
    std::lock_guard<std::mutex> g(s->lock);
    s->ended = true;
    if (g_measuring.load() && !g_done.load()) s->f.ended = true;
}

void on_data(void *, void *user, int type, void *data, int length, int timestamp, int)
{
    if (type != VRX_DATATYPE_H264_I && type != VRX_DATATYPE_H264_P) return;
    const double t = now_ms();
    auto *s = static_cast<Stream *>(user);
    const auto *bytes = static_cast<const uint8_t *>(data);
    const uint64_t tail = tail_hash(bytes, (size_t)length);
    std::lock_guard<std::mutex> g(s->lock);
    int64_t index = g_source->find(tail, s->have_last, s->last_index);
    if (index >= 0 && (s->checked++ + s->id) % 25 == 0) {
        bool ok = false;
        if (annexb_hash(bytes, (size_t)length, &ok) != g_source->full[(size_t)index] || !ok)
            index = -1;  // other bytes than the source's
    }
    const double offset = t - timestamp;
    s->min_offset = std::min(s->min_offset, offset);
    const bool measuring = g_measuring.load() && !g_done.load();
    if (measuring) {
        bench::PullStreamFigures &f = s->f;
        ++f.frames;
        f.gap_ms_max = std::max(f.gap_ms_max, t - std::max(s->last_arrival, s->span_start));
        f.lag_ms_max = std::max(f.lag_ms_max, offset - s->min_offset);
        if (index < 0) {
            ++f.bad;
        } else if (s->have_last) {
            const int64_t step = ((index - s->last_index) % g_source->frames + g_source->frames) % g_source->frames;
            if (step == 0) ++f.bad;                   // repeated (or a whole loop skipped)
            else if (step > g_source->frames / 2) ++f.bad;  // older than the one before
            else f.missing += step - 1;
        }
    }
    if (index >= 0) {
        s->last_index = index;
        s->have_last = true;
    }
    s->last_arrival = t;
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
    std::string url, source;
    int n = 100, seconds = 20, warmup = 5, core = -1;
    double fps = 25;
    bench::PullBounds bounds;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--url") url = argv[i + 1];
        else if (a == "--source") source = argv[i + 1];
        else if (a == "--streams") n = atoi(argv[i + 1]);
        else if (a == "--seconds") seconds = atoi(argv[i + 1]);
        else if (a == "--warmup") warmup = atoi(argv[i + 1]);
        else if (a == "--fps") fps = atof(argv[i + 1]);
        else if (a == "--core") core = atoi(argv[i + 1]);
        else if (a == "--max-gap-ms") bounds.max_gap_ms = atof(argv[i + 1]);
        else if (a == "--max-lag-ms") bounds.max_lag_ms = atof(argv[i + 1]);
    }
    if (url.empty() || source.empty() || n <= 0) {
        fprintf(stderr, "usage: vrx_load --url URL --source FILE.flv --streams N [--seconds S] [--warmup S] [--fps F] "
                        "[--core C] [--max-gap-ms G] [--max-lag-ms L]\n");
        return 2;
    }
    Source src;
    if (!load_source(source, &src)) {
        fprintf(stderr, "vrx_load: no H.264 frames in %s\n", source.c_str());
        return 2;
    }
    if (src.duplicates > 0) {
        // Frames that look alike cannot be told apart: order and loss checks
        // would be wrong.
        fprintf(stderr, "vrx_load: %lld of the source's frames repeat another's contents\n",
                (long long)src.duplicates);
        return 2;
    }
    g_source = &src;
    if (core >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        sched_setaffinity(0, sizeof(set), &set);  // the workers inherit it
    }
    const long rss_before = rss_kb();
    VRX_RegisterCallback(on_event, on_data);
    std::vector<Stream> streams((size_t)n);
    for (int i = 0; i < n; ++i) streams[(size_t)i].id = (uint64_t)i;
    std::vector<void *> handles;
    for (int i = 0; i < n; ++i) handles.push_back(VRX_Connect(url.c_str(), 0, 0, &streams[(size_t)i]));
    std::this_thread::sleep_for(std::chrono::seconds(warmup));
    const double t0 = now_ms();
    for (Stream &s : streams) {
        std::lock_guard<std::mutex> g(s.lock);
        s.span_start = t0;
    }
    const double cpu0 = cpu_seconds();
    g_measuring.store(true);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    g_done.store(true);
    const double t1 = now_ms();
    const double wall = (t1 - t0) / 1000;
    const double cpu = cpu_seconds() - cpu0;
    const long rss = rss_kb();
    int realtime = 0, ended = 0;
    int64_t min_frames = -1, missing = 0, bad = 0;
    double gap_max = 0, lag_max = 0;
    std::string first_fault;
    for (Stream &s : streams) {
        std::lock_guard<std::mutex> g(s.lock);
        bench::PullStreamFigures f = s.f;
        // The wait for a frame that had not come when the span ended.
        f.gap_ms_max = std::max(f.gap_ms_max, t1 - std::max(s.last_arrival, t0));
        const std::string fault = bench::pull_stream_fault(f, bounds);
        if (fault.empty()) ++realtime;
        else if (first_fault.empty()) first_fault = fault;
        ended += f.ended ? 1 : 0;
        if (min_frames < 0 || f.frames < min_frames) min_frames = f.frames;
        missing += f.missing;
        bad += f.bad;
        gap_max = std::max(gap_max, f.gap_ms_max);
        lag_max = std::max(lag_max, f.lag_ms_max);
    }
    printf("VRX streams=%d realtime=%d ended=%d min_frames=%lld expected=%.0f missing=%lld bad=%lld gap_ms_max=%.0f "
           "lag_ms_max=%.0f cpu_s=%.2f wall_s=%.2f cpu_pct_per_stream=%.3f rss_kb=%ld rss_kb_per_stream=%.1f\n",
           n, realtime, ended, (long long)min_frames, fps * wall, (long long)missing, (long long)bad, gap_max, lag_max,
           cpu, wall, 100.0 * cpu / wall / n, rss, (double)(rss - rss_before) / n);
    const bench::Verdict v = bench::pull_verdict(n, realtime, first_fault);
    if (v.ok) printf("VERDICT PASS\n");
    else printf("VERDICT FAIL: %s\n", v.why.c_str());
    fflush(stdout);
    for (void *h : handles) VRX_Close(h);
    return v.ok ? 0 : 1;
}
