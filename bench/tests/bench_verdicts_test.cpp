// The benchmarks' verdicts: sets of figures a run could measure and the
// verdict each must get, the cases a reviewer found passing wrongly among
// them (an overloaded gateway with no failure, a packager 1.2 s behind, a
// player that froze and caught up, a held playlist answer), and the frame
// tags the far ends check.
#include <gtest/gtest.h>

#include <vector>

#include "bench/verdicts.h"

namespace {

using bench::FanoutFigures;
using bench::PackageFigures;
using bench::RecordFigures;
using bench::RegisterFigures;

struct RegisterCase {
    const char *what;
    RegisterFigures f;
    bool ok;
};

TEST(BenchVerdicts, Registrations)
{
    const RegisterCase cases[] = {
        {"every one answered quickly", {30000, 30000, 0, 40, 60000, 12}, true},
        // The overloaded gateway: nobody gave up, but p99 8.7 s and 65,000
        // retransmissions.
        {"answered only after retransmissions", {30000, 30000, 0, 8700, 125000, 65000}, false},
        {"p99 just over its bound", {1000, 1000, 0, 201, 2000, 0}, false},
        {"p99 at its bound", {1000, 1000, 0, 200, 2000, 0}, true},
        {"retransmissions over 1 %", {1000, 1000, 0, 50, 2000, 21}, false},
        {"retransmissions at 1 %", {1000, 1000, 0, 50, 2000, 20}, true},
        {"one failed", {1000, 999, 1, 50, 2000, 0}, false},
        {"one still unanswered", {1000, 999, 0, 50, 2000, 0}, false},
        {"nothing started", {0, 0, 0, 0, 0, 0}, false},
    };
    for (const RegisterCase &c : cases) {
        bench::Verdict v = bench::register_verdict(c.f);
        EXPECT_EQ(v.ok, c.ok) << c.what << ": " << v.why;
        EXPECT_EQ(v.why.empty(), c.ok) << c.what;
    }
    // With a rate to keep and no retransmission allowed (federator_gb_load).
    bench::RegisterBounds strict;
    strict.retransmission_pct = 0;
    strict.min_per_s = 2000;
    const RegisterCase rated[] = {
        {"2,986/s, p99 130 ms, none sent again", {20000, 20000, 0, 130, 40000, 0, 2986}, true},
        {"at the rate", {20000, 20000, 0, 130, 40000, 0, 2000}, true},
        {"948/s", {20000, 20000, 0, 130, 40000, 0, 948}, false},
        {"fast, but one REGISTER sent again", {20000, 20000, 0, 130, 40001, 1, 2986}, false},
        {"fast, but p99 2.4 s", {20000, 20000, 0, 2357, 40000, 0, 2986}, false},
    };
    for (const RegisterCase &c : rated) {
        bench::Verdict v = bench::register_verdict(c.f, strict);
        EXPECT_EQ(v.ok, c.ok) << c.what << ": " << v.why;
    }
    EXPECT_EQ("948 registrations/s under 2000/s", bench::register_verdict(rated[2].f, strict).why);
}

TEST(BenchVerdicts, UrlRequests)
{
    struct Case {
        const char *what;
        bench::UrlRequestFigures f;
        bool ok;
    };
    const Case cases[] = {
        {"the offered rate answered in time", {5000, 4990, 49900, 0, 1.6, false, 0}, true},
        {"centre mode, every stream remembered", {5000, 4990, 49900, 0, 1.6, true, 49900}, true},
        // Answered 1000 and counted as served, while the full write queue
        // dropped the record.
        {"a stream record dropped", {5000, 4990, 49900, 0, 1.6, true, 49899}, false},
        {"one request failed", {5000, 4990, 49900, 1, 1.6, false, 0}, false},
        {"fell behind the schedule", {5000, 4200, 42000, 0, 15, false, 0}, false},
        {"p99 over its bound", {5000, 4990, 49900, 0, 20.5, false, 0}, false},
        {"p99 at its bound", {5000, 4990, 49900, 0, 20, false, 0}, true},
        {"offered under the target", {3000, 3000, 30000, 0, 1.0, false, 0}, false},
        {"nothing answered", {5000, 0, 0, 0, 0, false, 0}, false},
    };
    for (const Case &c : cases) {
        bench::Verdict v = bench::url_request_verdict(c.f);
        EXPECT_EQ(v.ok, c.ok) << c.what << ": " << v.why;
    }
}

struct PackageCase {
    const char *what;
    PackageFigures f;
    bool ok;
};

TEST(BenchVerdicts, Packager)
{
    const double bound = 500;
    const PackageCase cases[] = {
        {"every frame in the files, on time", {true, 30, 1000, 0, 0, 1000, 0, true}, true},
        {"1,186 ms behind its clock", {true, 1186, 1000, 0, 0, 1000, 0, true}, false},
        {"flat out: no clock to keep", {false, 1186, 1000, 0, 0, 1000, 0, true}, true},
        {"a frame missing from the files", {true, 30, 1000, 0, 0, 999, 0, true}, false},
        {"a frame too many in the files", {true, 30, 1000, 0, 0, 1001, 0, true}, false},
        {"the frames before the first key frame not kept", {true, 30, 1000, 0, 12, 988, 0, true}, true},
        {"one more than those missing", {true, 30, 1000, 0, 12, 987, 0, true}, false},
        {"refused frames", {true, 30, 1000, 2, 0, 998, 0, true}, false},
        {"a frame with other contents", {true, 30, 1000, 0, 0, 1000, 1, true}, false},
        {"an index off its file", {true, 30, 1000, 0, 0, 1000, 0, false}, false},
        // Every frame fed on time, the recordings finished long after.
        {"finished 6 s after the last frame", {true, 30, 1000, 0, 0, 1000, 0, true, 6000}, false},
        {"finished within its bound", {true, 30, 1000, 0, 0, 1000, 0, true, 2000}, true},
        {"flat out: finishing is in the measured part", {false, 30, 1000, 0, 0, 1000, 0, true, 6000}, true},
    };
    for (const PackageCase &c : cases) {
        bench::Verdict v = bench::package_verdict(c.f, bound);
        EXPECT_EQ(v.ok, c.ok) << c.what << ": " << v.why;
    }
}

TEST(BenchVerdicts, DiskLimitOfAFlatOutPackagingRun)
{
    struct Case {
        const char *what;
        bench::DiskLimitFigures f;
        bool disk;
        const char *why;  // the start of the reason given when not
    };
    const Case cases[] = {
        {"long, held by the disk, core its own, disk its own", {24, 38, 1.2, 11000, 40, 11000, 30}, true, ""},
        {"at every bound", {15, 20, 10, 10000, 1000, 10000, 1000}, true, ""},
        // What the host's write cache takes in a few seconds says nothing of
        // the disk.
        {"a 5 s run", {5.2, 60, 0.5, 2400, 10}, false, "short"},
        {"measured part just under its bound", {14.9, 40, 1, 10000, 0}, false, "short"},
        {"the thread's times not read", {24, -1, 1, 11000, 0}, false, "unknown"},
        // The disk filled up under dd's second run: its rate is of fewer bytes.
        {"a dd run cut short", {24, 40, 1, 12500, 0, 12500, 0, false}, false, "dd"},
        // Other programs' dirty data flushed in the measured part.
        {"a build wrote beside it", {24, 40, 1, 10000, 1001}, false, "shared-disk"},
        // ... or in one of dd's runs: its figure is then not the disk's.
        {"2 GB of others' data beside dd's 12.5 GB", {24, 40, 1, 12500, 0, 12500, 2049}, false, "shared-disk"},
        // The packager given 69 % of its core: the disk waited for it.
        {"core given to others", {24, 30, 30.7, 10000, 0}, false, "core"},
        {"core given to others just over its bound", {24, 40, 10.1, 10000, 0}, false, "core"},
        // A disk that keeps up: the run measured the packager's own work.
        {"the thread hardly waited for the disk", {16, 7.3, 9, 12600, 20}, false, "packager"},
        {"waited just under its bound", {24, 19.9, 2, 10000, 0}, false, "packager"},
        // The page cache took the whole run and the final sync wrote it:
        // 87 % of the measured part.
        {"the sync most of the measured part", {24, 90, 1, 11000, 40, 11000, 30, true, 20.9}, false, "cache"},
        {"the sync just under its bound", {24, 38, 1.2, 11000, 40, 11000, 30, true, 4.7}, true, ""},
        {"the sync just over it", {24, 38, 1.2, 11000, 40, 11000, 30, true, 4.9}, false, "cache"},
    };
    for (const Case &c : cases) {
        bench::Verdict v = bench::disk_limit_verdict(c.f);
        EXPECT_EQ(v.ok, c.disk) << c.what << ": " << v.why;
        EXPECT_EQ(v.why.rfind(c.why, 0), 0u) << c.what << ": " << v.why;
    }
}

// A flat-out run's PASS says the packager wrote at 80 % of dd's rate with
// the disk the limit: the share alone, or the packaging alone, is not it.
TEST(BenchVerdicts, FlatOutRunsFollowTheDiskShare)
{
    bench::Verdict good, bad, notDisk;
    bad.require(false, "3 frames refused");
    notDisk.require(false, "cache: the final sync took 87.0 % of the measured part (over 20 %)");
    struct Case {
        const char *what;
        const bench::Verdict *package, *limit;
        double pct;
        bool ok;
    };
    const Case cases[] = {
        {"the disk the limit, 93 % of dd", &good, &good, 93, true},
        {"at 80 %", &good, &good, 80, true},
        {"at 79.9 %", &good, &good, 79.9, false},
        {"112 % of dd, but the page cache held the run", &good, &notDisk, 112, false},
        {"93 % with frames refused", &bad, &good, 93, false},
    };
    for (const Case &c : cases) {
        bench::Verdict v = bench::flat_out_verdict(*c.package, *c.limit, c.pct);
        EXPECT_EQ(v.ok, c.ok) << c.what << ": " << v.why;
    }
}

TEST(BenchVerdicts, Recorder)
{
    struct Case {
        const char *what;
        RecordFigures f;
        bool ok;
    };
    const Case cases[] = {
        {"whole", {500, 500, 500, 0, 0, 20}, true},
        {"contents changed on the way", {500, 500, 500, 3, 0, 20}, false},
        {"a frame not in the files", {500, 500, 499, 0, 0, 20}, false},
        {"a frame not received", {500, 499, 500, 0, 0, 20}, false},
        {"a connection ended", {500, 500, 500, 0, 1, 20}, false},
        {"feeder a second late", {500, 500, 500, 0, 0, 1000}, false},
    };
    for (const Case &c : cases) EXPECT_EQ(bench::record_verdict(c.f).ok, c.ok) << c.what;
}

TEST(BenchVerdicts, RtspPulls)
{
    bench::RtspPullFigures whole;
    whole.streams = 100;
    whole.complete = 100;
    whole.lag_max_ms = 120;
    whole.window_s = 6;
    whole.lib_cpu_pct = 0.2;
    whole.ffmpegs = 10;
    whole.ffmpeg_complete = 10;
    whole.ffmpeg_cpu_pct = 1.5;
    struct Case {
        const char *what;
        void (*change)(bench::RtspPullFigures &);
        bool ok;
    };
    const Case cases[] = {
        {"whole", [](bench::RtspPullFigures &) {}, true},
        // Its pictures all came, 10 s late: the buffers held them.
        {"a client that read nothing until the end", [](bench::RtspPullFigures &f) { f.lag_max_ms = 10000; }, false},
        {"a picture lost on one stream", [](bench::RtspPullFigures &f) { f.complete = 99, f.content_bad = 1; }, false},
        {"all pictures counted, one with other bytes", [](bench::RtspPullFigures &f) { f.content_bad = 1; }, false},
        {"a stream ended", [](bench::RtspPullFigures &f) { f.failed = 1; }, false},
        {"no steady window", [](bench::RtspPullFigures &f) { f.window_s = 0.5; }, false},
        {"dearer than ffmpeg", [](bench::RtspPullFigures &f) { f.lib_cpu_pct = 1.6; }, false},
        {"an ffmpeg pull failed", [](bench::RtspPullFigures &f) { f.ffmpeg_complete = 9; }, false},
        {"no ffmpeg beside it: no ratio", [](bench::RtspPullFigures &f) { f.ffmpegs = 0, f.ffmpeg_cpu_pct = 0; }, true},
    };
    for (const Case &c : cases) {
        bench::RtspPullFigures f = whole;
        c.change(f);
        const bench::Verdict v = bench::rtsp_pull_verdict(f);
        EXPECT_EQ(v.ok, c.ok) << c.what << ": " << v.why;
    }
}

TEST(BenchVerdicts, ServerCoresTellCpuBoundFromAShortMachine)
{
    struct Case {
        const char *what;
        bench::CoreUse u;
        const char *text;
    };
    const Case cases[] = {
        {"the server filled its 4 cores", {4, 3.95, 3.9}, "full, CPU-bound"},
        {"just past 95 %, all the server's own", {4, 3.82, 3.82}, "full, CPU-bound"},
        // The failing run's shape: bridgeline 3.37 of 4 cores, the rest
        // others' (the machine's test suite on the same cores).
        {"full, 0.6 of it other programs'", {4, 4.0, 3.37},
         "full, partly with other programs (the machine fell short)"},
        {"a core half idle", {4, 3.5, 3.5}, "not full"},
        {"one core, others' just under a tenth", {1, 1.0, 0.91}, "full, CPU-bound"},
        {"unknown cores", {0, 0, 0}, "not full"},
    };
    for (const Case &c : cases) EXPECT_STREQ(bench::core_use_text(c.u), c.text) << c.what;
}

TEST(BenchVerdicts, Players)
{
    struct Case {
        const char *what;
        bench::PlayerFigures p;
        bool realtime;
    };
    const Case cases[] = {
        {"every frame, steady lag", {false, 1.0, 20, 0}, true},
        {"99 % of the frames", {false, 0.99, 20, 0}, true},
        {"98 % of the frames", {false, 0.98, 20, 0}, false},
        {"lag grew 501 ms", {false, 1.0, 501, 0}, false},
        {"connection failed", {true, 1.0, 0, 0}, false},
        {"one frame with other contents", {false, 1.0, 0, 1}, false},
    };
    for (const Case &c : cases) EXPECT_EQ(bench::player_keeps_real_time(c.p), c.realtime) << c.what;
}

TEST(BenchVerdicts, FanoutBoundsTheLongestGap)
{
    struct Case {
        const char *what;
        FanoutFigures f;
        bool ok;
    };
    const Case cases[] = {
        {"all in real time, short gaps", {5000, 5000, 120, 180}, true},
        // The whole audience froze for 0.3-2 s and caught up: frame share
        // and lag recovered, the gaps did not.
        {"froze and caught up", {5000, 5000, 288, 2000}, false},
        {"froze for 2 s", {6000, 6000, 2040, 2040}, false},
        {"gap p99 at 200 ms", {5000, 5000, 200, 200}, false},
        {"gap p99 just under", {5000, 5000, 199, 199}, true},
        // Under 1 % of the players froze: the p99 does not see them.
        {"49 of 5,000 players froze for 8 s", {5000, 5000, 120, 8000}, false},
        {"the longest gap at one key-frame interval", {5000, 5000, 120, 1000}, false},
        {"the longest gap just under it", {5000, 5000, 120, 999}, true},
        {"one player late", {5000, 4999, 120, 180}, false},
        {"no gap measured (no frames)", {10, 10, -1, -1}, false},
        {"no players", {0, 0, 0, 0}, false},
    };
    for (const Case &c : cases) {
        bench::Verdict v = bench::fanout_verdict(c.f);
        EXPECT_EQ(v.ok, c.ok) << c.what << ": " << v.why;
    }
}

TEST(BenchVerdicts, PlaybackFromTheSessionsStart)
{
    struct Case {
        const char *what;
        bench::PlaybackFigures f;
        bool ok;
    };
    const Case cases[] = {
        {"every session in time", {1000, 1000, 0, 90, 240, 60, 400, false, 0, 0}, true},
        // realtime == n was the whole verdict: each of these passed it.
        {"a player skipped its opening", {1000, 1000, 1, 90, 240, 60, 400, false, 0, 0}, false},
        {"a player froze for 3 s", {1000, 1000, 0, 90, 3000, 60, 400, false, 0, 0}, false},
        {"frames 900 ms off their pace", {1000, 1000, 0, 90, 240, 900, 400, false, 0, 0}, false},
        {"2.5 s behind from the start", {1000, 1000, 0, 90, 240, 60, 2500, false, 0, 0}, false},
        {"cold, from the disk", {1000, 1000, 0, 90, 240, 60, 400, true, 15000, 14800}, true},
        // 8 recordings shared by 1,000 players: the page cache served them.
        {"cold in name only", {1000, 1000, 0, 90, 240, 60, 400, true, 15000, 120}, false},
        {"cold, nothing read", {1000, 1000, 0, 90, 240, 60, 400, true, 0, 0}, false},
        {"one player late", {1000, 999, 0, 90, 240, 60, 400, false, 0, 0}, false},
        {"no players", {0, 0, 0, 0, 0, 0, 0, false, 0, 0}, false},
    };
    for (const Case &c : cases) {
        bench::Verdict v = bench::playback_verdict(c.f);
        EXPECT_EQ(v.ok, c.ok) << c.what << ": " << v.why;
    }
}

TEST(BenchVerdicts, HlsSegmentsCountFromTheirAppearance)
{
    // A 2 s target duration: two of them from the segment's appearance.
    // The first late case is the held answer that came 3.5 s after the
    // segment appeared: 0.5 s from listing to last byte passed the old
    // count from the listing, yet the player had it 4.2 s after it was
    // there.
    const double bound = bench::hls_appearance_bound_ms(2000);
    EXPECT_EQ(bound, 4000);
    struct Case {
        const char *what;
        bench::HlsSegmentFigures s;
        bool in_time;
    };
    const Case cases[] = {
        {"fetched at once", {1000, 1600}, true},
        {"found a reload later, fetched quickly", {1000, 3600}, true},
        {"at the bound", {1000, 5000}, true},
        {"listed late, fetched quickly", {1000, 5200}, false},
    };
    for (const Case &c : cases) EXPECT_EQ(bench::hls_segment_in_time(c.s, bound), c.in_time) << c.what;
}

TEST(BenchVerdicts, FrameTagsTellFramesApart)
{
    std::vector<uint8_t> a(18333, 0), b(18333, 0);
    ASSERT_TRUE(bench::tag_frame(a.data(), a.size(), 7, 41));
    ASSERT_TRUE(bench::tag_frame(b.data(), b.size(), 7, 42));
    bench::FrameTag t;
    ASSERT_TRUE(bench::read_frame_tag(a.data(), a.size(), &t));
    EXPECT_EQ(t.stream, 7u);
    EXPECT_EQ(t.number, 41u);
    ASSERT_TRUE(bench::read_frame_tag(b.data(), b.size(), &t));
    EXPECT_EQ(t.number, 42u);
    // A feeder fills once and stamps every copy: the same tags.
    std::vector<uint8_t> c(18333, 0);
    const uint64_t body = bench::fill_frame_body(c.data(), c.size());
    bench::stamp_frame(c.data(), c.size(), body, 7, 42);
    EXPECT_EQ(c, b);
    bench::stamp_frame(c.data(), c.size(), body, 8, 42);
    ASSERT_TRUE(bench::read_frame_tag(c.data(), c.size(), &t));
    EXPECT_EQ(t.stream, 8u);
    // The head is left to the frame's header and to encryption.
    a[0] ^= 0xff;
    a[bench::kFrameTagCheckedFrom - 1] ^= 0xff;
    EXPECT_TRUE(bench::read_frame_tag(a.data(), a.size(), &t));
    // Any changed byte behind it, or a cut frame, is found.
    for (size_t at : {bench::kFrameTagCheckedFrom, a.size() / 2, a.size() - bench::kFrameTagBytes + 4,
                      a.size() - 1}) {
        std::vector<uint8_t> c = a;
        c[at] ^= 0x01;
        EXPECT_FALSE(bench::read_frame_tag(c.data(), c.size(), &t)) << "byte " << at;
    }
    EXPECT_FALSE(bench::read_frame_tag(a.data(), a.size() - 1, &t));
    std::vector<uint8_t> small(bench::kFrameTagMinFrame - 1);
    EXPECT_FALSE(bench::tag_frame(small.data(), small.size(), 1, 1));
}

TEST(BenchVerdicts, FrameSequenceCountsEveryFrameOutOfTurn)
{
    auto frame = [](uint32_t stream, uint64_t n) {
        std::vector<uint8_t> f(400);
        bench::tag_frame(f.data(), f.size(), stream, n);
        return f;
    };
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, uint64_t>> frames;  // stream 0 stands for a changed byte
        int64_t good, bad;
    };
    const Case cases[] = {
        {"in turn from a late join", {{3, 10}, {3, 11}, {3, 12}}, 3, 0},
        {"one lost", {{3, 10}, {3, 12}, {3, 13}}, 2, 1},
        {"one twice", {{3, 10}, {3, 11}, {3, 11}, {3, 12}}, 3, 1},
        {"another stream's frame in its place", {{3, 10}, {4, 11}, {3, 12}}, 2, 1},
        {"changed bytes", {{3, 10}, {0, 11}, {3, 12}}, 2, 1},
    };
    for (const Case &c : cases) {
        bench::FrameSequence seq;
        seq.stream = 3;
        for (auto [stream, n] : c.frames) {
            std::vector<uint8_t> f = frame(stream == 0 ? 3 : stream, n);
            if (stream == 0) f[300] ^= 1;
            seq.take(f.data(), f.size());
        }
        EXPECT_EQ(seq.good, c.good) << c.what;
        EXPECT_EQ(seq.bad, c.bad) << c.what;
    }
}

}  // namespace

TEST(BenchVerdicts, PulledStreamsBoundMissingFramesGapsLagAndContent)
{
    struct Case {
        const char *what;
        bench::PullStreamFigures p;
        bool realtime;
    };
    const Case cases[] = {
        {"every frame in turn, short gaps, steady", {false, 500, 0, 0, 80, 120}, true},
        // The run of the issue: 97.6 % of the frames and a 1.9 s backlog.
        {"2.4 % of the frames missing", {false, 488, 12, 0, 80, 1900}, false},
        {"one frame missing", {false, 499, 1, 0, 80, 100}, false},
        {"one frame repeated", {false, 501, 0, 1, 80, 100}, false},
        {"froze 600 ms and caught up", {false, 500, 0, 0, 600, 100}, false},
        {"gap at the bound", {false, 500, 0, 0, 500, 100}, true},
        {"backlog of 1.9 s, no frame lost", {false, 500, 0, 0, 80, 1900}, false},
        {"connection ended", {true, 500, 0, 0, 80, 100}, false},
        {"no frame", {false, 0, 0, 0, 0, 0}, false},
    };
    for (const Case &c : cases) {
        const std::string fault = bench::pull_stream_fault(c.p);
        EXPECT_EQ(fault.empty(), c.realtime) << c.what << ": " << fault;
    }
    EXPECT_TRUE(bench::pull_verdict(1600, 1600, "").ok);
    const bench::Verdict v = bench::pull_verdict(1600, 1599, "lag 1900 ms over 1000 ms");
    EXPECT_FALSE(v.ok);
    EXPECT_NE(v.why.find("1 of 1600"), std::string::npos) << v.why;
    EXPECT_NE(v.why.find("lag 1900"), std::string::npos) << v.why;
    EXPECT_FALSE(bench::pull_verdict(0, 0, "").ok);
}
