// The benchmarks' verdicts, each a function of the figures a run measured,
// so that what makes a run pass is written once and checked by
// bench/tests/bench_verdicts_test.cpp: a run passes only when every bound
// holds, and the verdict names the first bound that did not.
//
// Also the content tag the benchmarks put into the frames they feed, so
// that the far end (a player, the files written) can tell every frame by
// its contents, not by its headers: which stream, which frame, and whether
// its bytes are still the ones sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace bench {

// A run's verdict: ok, or the first bound it broke (`why`).
struct Verdict {
    bool ok = true;
    std::string why;
    // Records a broken bound (the first one is kept as the reason).
    void require(bool holds, const std::string &what)
    {
        if (holds || !ok) return;
        ok = false;
        why = what;
    }
    const char *text() const { return ok ? "pass" : "fail"; }
};

inline std::string fmt(const char *format, double a, double b)
{
    char buf[160];
    snprintf(buf, sizeof(buf), format, a, b);
    return buf;
}

// ---- registrations (gb_load) ----

struct RegisterFigures {
    uint64_t started = 0;          // registrations begun (first REGISTER sent)
    uint64_t answered = 0;         // ended with 200 OK
    uint64_t failed = 0;           // refused or given up (no answer to any send)
    double p99_ms = 0;             // first REGISTER to 200, 99th percentile of the answered
    uint64_t sends = 0;            // REGISTER datagrams sent, retransmissions included
    uint64_t retransmissions = 0;  // of them, sent again for want of an answer
    double per_s = 0;              // registrations answered per second
};

struct RegisterBounds {
    double p99_ms = 200;
    double retransmission_pct = 1;
    double min_per_s = 0;  // the rate to keep (0: none bounded)
};

inline double retransmission_pct(const RegisterFigures &f)
{
    return f.sends ? 100.0 * (double)f.retransmissions / (double)f.sends : 0;
}

// A gateway keeps the offered rate only when every registration ends in
// 200 OK, the 99th percentile stays within its bound and the cameras hardly
// had to send again: an overloaded gateway that answers the seventh
// retransmission is not keeping up, even though no camera gave up.
inline Verdict register_verdict(const RegisterFigures &f, const RegisterBounds &b = {})
{
    Verdict v;
    v.require(f.started > 0, "no registration started");
    v.require(f.failed == 0, fmt("%.0f registrations failed", (double)f.failed, 0));
    v.require(f.answered == f.started,
              fmt("%.0f of %.0f registrations unanswered", (double)(f.started - f.answered), (double)f.started));
    v.require(f.p99_ms <= b.p99_ms, fmt("p99 %.0f ms over %.0f ms", f.p99_ms, b.p99_ms));
    v.require(retransmission_pct(f) <= b.retransmission_pct,
              fmt("retransmissions %.2f %% over %.2f %%", retransmission_pct(f), b.retransmission_pct));
    v.require(b.min_per_s <= 0 || f.per_s >= b.min_per_s,
              fmt("%.0f registrations/s under %.0f/s", f.per_s, b.min_per_s));
    return v;
}

// ---- URL requests (urlsmith_bench) ----

struct UrlRequestFigures {
    double offered_per_s = 0;   // the clients' schedule
    double achieved_per_s = 0;  // answered with success per second of the window
    uint64_t answered = 0;      // with success
    uint64_t failed = 0;        // no answer, another status or another code
    double p99_ms = 0;          // from each request's scheduled time, failed ones included
    bool remembers = false;     // every answered request's stream must be in the stream cache
    uint64_t remembered = 0;    // stream records stored once the writer was drained
};

struct UrlRequestBounds {
    double min_per_s = 5000;          // the rate one core must answer
    double p99_ms = 20;
    double min_share_of_offered = 0.99;
};

// A server keeps the offered rate when it answers (nearly) all of the
// schedule, none fails, the p99 from the scheduled times stays within its
// bound (a server that falls behind delays every later request), and in
// centre mode every answered stream was remembered: a record the write
// queue dropped is a viewer the disconnector cannot find.
inline Verdict url_request_verdict(const UrlRequestFigures &f, const UrlRequestBounds &b = {})
{
    Verdict v;
    v.require(f.answered > 0, "nothing answered");
    v.require(f.failed == 0, fmt("%.0f requests failed", (double)f.failed, 0));
    v.require(f.offered_per_s >= b.min_per_s,
              fmt("offered %.0f a second, under the target %.0f", f.offered_per_s, b.min_per_s));
    v.require(f.achieved_per_s >= f.offered_per_s * b.min_share_of_offered,
              fmt("answered %.0f a second of %.0f offered", f.achieved_per_s, f.offered_per_s));
    v.require(f.p99_ms <= b.p99_ms, fmt("p99 %.2f ms over %.0f ms", f.p99_ms, b.p99_ms));
    v.require(!f.remembers || f.remembered == f.answered,
              fmt("%.0f of %.0f answered streams remembered", (double)f.remembered, (double)f.answered));
    return v;
}

// ---- the recording packager (archivist_package) ----

struct PackageFigures {
    bool paced = true;             // fed in real time (flat-out runs have no clock to keep)
    double lag_ms_max = 0;         // how far the feeding fell behind its clock
    int64_t fed = 0;               // frames handed to the packagers
    int64_t refused = 0;           // of them, refused
    int64_t before_first_key = 0;  // of them, fed before their channel's first key frame (a
                                   // recording starts at a key frame: these are not kept)
    int64_t in_files = 0;          // frames read back from the files written
    int64_t content_bad = 0;       // frames read back whose contents are not the ones fed
    bool index_consistent = true;  // every index line points at a whole frame
    double done_ms = 0;            // finishing every recording after the last frame was fed
};

// A paced recorder must also finish its recordings promptly after the last
// frame (their files closed, their rows written): `max_done_ms`.
inline Verdict package_verdict(const PackageFigures &f, double max_lag_ms, double max_done_ms = 2000)
{
    Verdict v;
    v.require(f.fed > 0, "nothing fed");
    v.require(f.refused == 0, fmt("%.0f frames refused", (double)f.refused, 0));
    v.require(!f.paced || f.lag_ms_max <= max_lag_ms,
              fmt("feeding lag %.0f ms over %.0f ms", f.lag_ms_max, max_lag_ms));
    const int64_t kept = f.fed - f.refused - f.before_first_key;
    v.require(f.in_files == kept, fmt("%.0f frames in the files of %.0f fed to be kept", (double)f.in_files, (double)kept));
    v.require(f.content_bad == 0, fmt("%.0f frames read back with other contents", (double)f.content_bad, 0));
    v.require(f.index_consistent, "an index does not match its frame file");
    v.require(!f.paced || f.done_ms <= max_done_ms,
              fmt("finishing after the last frame took %.0f ms, bound %.0f ms", f.done_ms, max_done_ms));
    return v;
}

// Whether a flat-out packaging run measured the disk's limit, so that its
// share of dd's rate says something of the packager's writing.  On a
// shared virtual disk a run can instead measure the host's write cache (a
// short run), other programs' writes, a packaging thread whose core was
// given to others, or the packaging thread's own work (a disk that keeps
// up with it: the thread hardly ever waits for it).
struct DiskLimitFigures {
    double measured_s = 0;      // feeding, finishing and syncing the recordings
    double disk_wait_pct = -1;  // share of that time in which the packaging thread neither ran nor
                                // waited for its core: held by the page cache's dirty limit, or
                                // waiting for the last sync (-1: unknown)
    double queued_pct = 0;      // share of the feeding in which it waited for its core
    double own_MB = 0;          // what the recordings stored in the measured part
    double others_MB = 0;       // what else the disk wrote meanwhile
    double dd_MB = 0;           // what each of dd's runs wrote
    double dd_others_MB = 0;    // what else the disk wrote in the busier of them
    bool dd_ran = true;         // both dd runs wrote all their bytes
    double sync_s = 0;          // of the measured part, the final sync of the recordings' files
};

struct DiskLimitBounds {
    double min_measured_s = 15;  // several times what the host's write cache takes in
    // A final sync that takes much of the measured part means the page
    // cache held the run, and the rate is the cache's and the sync's.
    double max_sync_pct = 20;
    double min_disk_wait_pct = 20;
    double max_queued_pct = 10;
    double max_others_pct = 10;  // of the recordings' bytes
};

// ok when the disk was the limit; else `why` names, first word first, the
// first thing that was.
inline Verdict disk_limit_verdict(const DiskLimitFigures &f, const DiskLimitBounds &b = {})
{
    Verdict v;
    v.require(f.measured_s >= b.min_measured_s,
              fmt("short: measured part %.2f s under %.0f s", f.measured_s, b.min_measured_s));
    v.require(f.measured_s > 0 && 100 * f.sync_s <= b.max_sync_pct * f.measured_s,
              fmt("cache: the final sync took %.1f %% of the measured part (over %.0f %%)",
                  f.measured_s > 0 ? 100 * f.sync_s / f.measured_s : 100.0, b.max_sync_pct));
    v.require(f.disk_wait_pct >= 0, "unknown: the packaging thread's times not read");
    v.require(f.dd_ran, "dd: a dd run did not write all its bytes");
    v.require(f.others_MB <= f.own_MB * b.max_others_pct / 100,
              fmt("shared-disk: others wrote %.0f MB beside the recordings' %.0f MB", f.others_MB, f.own_MB));
    v.require(f.dd_others_MB <= f.dd_MB * b.max_others_pct / 100,
              fmt("shared-disk: others wrote %.0f MB beside dd's %.0f MB", f.dd_others_MB, f.dd_MB));
    v.require(f.queued_pct <= b.max_queued_pct,
              fmt("core: the packaging thread waited for its core %.1f %% of the feeding (over %.0f %%)",
                  f.queued_pct, b.max_queued_pct));
    v.require(f.disk_wait_pct >= b.min_disk_wait_pct,
              fmt("packager: the packaging thread waited for the disk %.1f %% of the measured part (under %.0f %%)",
                  f.disk_wait_pct, b.min_disk_wait_pct));
    return v;
}

// A flat-out run to local disk claims the packager's on-disk rate against
// dd's on the same disk: it passes only when the disk was the limit
// (disk_limit_verdict), the packaging itself passed, and the rate is at
// least `min_pct_of_dd` of dd's.
inline Verdict flat_out_verdict(const Verdict &package, const Verdict &limit, double pct_of_dd,
                                double min_pct_of_dd = 80)
{
    Verdict v = package;
    v.require(limit.ok, "not judged: " + limit.why);
    v.require(pct_of_dd >= min_pct_of_dd, fmt("on disk at %.1f %% of dd's rate, target %.0f %%", pct_of_dd, min_pct_of_dd));
    return v;
}

// ---- the live recorder (archivist_record) ----

struct RecordFigures {
    uint64_t sent = 0, received = 0, in_files = 0;
    int64_t content_bad = 0;  // video frames in the files whose contents are not the ones sent
    int disconnects = 0;
    double feeder_lag_ms_max = 0;
};

inline Verdict record_verdict(const RecordFigures &f, double max_lag_ms = 1000)
{
    Verdict v;
    v.require(f.sent > 0, "nothing sent");
    v.require(f.received == f.sent, fmt("%.0f frames received of %.0f sent", (double)f.received, (double)f.sent));
    v.require(f.in_files == f.sent, fmt("%.0f frames in the files of %.0f sent", (double)f.in_files, (double)f.sent));
    v.require(f.content_bad == 0, fmt("%.0f frames in the files with other contents", (double)f.content_bad, 0));
    v.require(f.disconnects == 0, fmt("%.0f connections ended", (double)f.disconnects, 0));
    v.require(f.feeder_lag_ms_max < max_lag_ms, fmt("feeder lag %.0f ms, bound %.0f ms", f.feeder_lag_ms_max, max_lag_ms));
    return v;
}

// ---- RTSP pulls (rtsp_client_load) ----

// One run of N library streams beside M ffmpeg pulls of the same feeders.
// CPU per stream is measured on both sides over the same steady window
// (every stream playing, none finished), so that neither side's start-up
// counts and both are divided by the same wall time.
struct RtspPullFigures {
    int streams = 0;
    int complete = 0;         // exactly the pictures asked for
    int failed = 0;           // ended by a final event
    int64_t content_bad = 0;  // pictures and audio frames not the next ones of the files, or other bytes
    double lag_max_ms = 0;    // the latest picture's lag behind its media time, over every stream
    double window_s = 0;      // the steady window's length
    double lib_cpu_pct = 0;   // CPU per stream in % of a core, in the window
    int ffmpegs = 0;
    int ffmpeg_complete = 0;  // ffmpeg processes that ended by themselves with status 0
    double ffmpeg_cpu_pct = 0;  // CPU per ffmpeg process in % of a core, in the same window
};

struct RtspPullBounds {
    // A live pull is a second at most behind its media: a client that
    // reads late, its lag hidden by the sockets' buffers, is caught here.
    double max_lag_ms = 1000;
    double min_window_s = 2;
    // The library costs less per stream than ffmpeg doing the same.
    double max_cpu_ratio = 1.0;
};

inline Verdict rtsp_pull_verdict(const RtspPullFigures &f, const RtspPullBounds &b = {})
{
    Verdict v;
    v.require(f.streams > 0, "no streams");
    v.require(f.complete == f.streams,
              fmt("%.0f of %.0f streams got exactly their pictures", (double)f.complete, (double)f.streams));
    v.require(f.failed == 0, fmt("%.0f streams ended by an event", (double)f.failed, 0));
    v.require(f.content_bad == 0, fmt("%.0f frames out of turn or with other bytes", (double)f.content_bad, 0));
    v.require(f.lag_max_ms <= b.max_lag_ms, fmt("lag %.0f ms, bound %.0f ms", f.lag_max_ms, b.max_lag_ms));
    v.require(f.window_s >= b.min_window_s,
              fmt("steady window %.1f s, at least %.1f s (more pictures per stream)", f.window_s, b.min_window_s));
    if (f.ffmpegs > 0) {
        v.require(f.ffmpeg_complete == f.ffmpegs,
                  fmt("%.0f of %.0f ffmpeg pulls complete", (double)f.ffmpeg_complete, (double)f.ffmpegs));
        v.require(f.ffmpeg_cpu_pct > 0 && f.lib_cpu_pct < b.max_cpu_ratio * f.ffmpeg_cpu_pct,
                  fmt("CPU per stream %.3f %% of a core against ffmpeg's %.3f %%", f.lib_cpu_pct, f.ffmpeg_cpu_pct));
    }
    return v;
}

// ---- players (fan-out and playback) ----

struct PlayerFigures {
    bool failed = false;     // its connection failed or ended
    double share = 0;        // share of the source's frames that arrived in the window
    double growth_ms = 0;    // lag growth between the window's first and last 5 s
    int64_t content_bad = 0; // frames whose contents are not the source's
};

struct PlayerBounds {
    double min_share = 0.99;
    double max_growth_ms = 500;
};

inline bool player_keeps_real_time(const PlayerFigures &p, const PlayerBounds &b = {})
{
    return !p.failed && p.content_bad == 0 && p.share >= b.min_share && p.growth_ms <= b.max_growth_ms;
}

struct FanoutFigures {
    int players = 0;       // players opened
    int realtime = 0;      // of them, in real time (player_keeps_real_time)
    double gap_p99_ms = 0; // the longest gap between two video frames of a player, 99th percentile
    double gap_max_ms = 0; // the longest gap of any player
};

struct FanoutBounds {
    double gap_p99_ms = 200;
    // No player may freeze for longer than one key-frame interval: the p99
    // alone lets 1 % of the players stop for any time.
    double gap_max_ms = 1000;
};

// A player that freezes and then catches up gets its frames and its lag
// back: only the longest gap shows the freeze, so it is bounded too, for
// most players (p99) and for every one (max).
inline Verdict fanout_verdict(const FanoutFigures &f, const FanoutBounds &b = {})
{
    Verdict v;
    v.require(f.players > 0, "no players");
    v.require(f.realtime == f.players, fmt("%.0f of %.0f players in real time", (double)f.realtime, (double)f.players));
    v.require(f.gap_p99_ms >= 0 && f.gap_p99_ms < b.gap_p99_ms,
              fmt("longest-gap p99 %.0f ms, bound %.0f ms", f.gap_p99_ms, b.gap_p99_ms));
    v.require(f.gap_max_ms >= 0 && f.gap_max_ms < b.gap_max_ms,
              fmt("longest gap of a player %.0f ms, bound %.0f ms", f.gap_max_ms, b.gap_max_ms));
    return v;
}

// ---- pulled live streams (vrx_load) ----

// One pulled stream over the measured span.  Its frames are known by their
// contents (the source's frames, in their order, the source looping), so a
// frame dropped, repeated or spoilt shows whatever the count says.
struct PullStreamFigures {
    bool ended = false;     // its connection failed or ended
    int64_t frames = 0;     // video frames received in the span
    int64_t missing = 0;    // frames of the source skipped between two received
    int64_t bad = 0;        // frames not of the source, or out of turn (repeated, older)
    double gap_ms_max = 0;  // longest wait for the next frame, span start and end included
    double lag_ms_max = 0;  // how far arrival fell behind the frames' timestamps, over
                            // the best the stream had (its backlog)
};

struct PullBounds {
    double max_gap_ms = 500;
    double max_lag_ms = 1000;
};

// Why one stream does not keep real time, or "" when it does.
inline std::string pull_stream_fault(const PullStreamFigures &p, const PullBounds &b = {})
{
    if (p.ended) return "connection ended";
    if (p.frames <= 0) return "no frame";
    if (p.missing > 0) return fmt("%.0f frames missing of %.0f", (double)p.missing, (double)(p.frames + p.missing));
    if (p.bad > 0) return fmt("%.0f frames with other contents or out of turn", (double)p.bad, 0);
    if (p.gap_ms_max > b.max_gap_ms) return fmt("gap %.0f ms over %.0f ms", p.gap_ms_max, b.max_gap_ms);
    if (p.lag_ms_max > b.max_lag_ms) return fmt("lag %.0f ms over %.0f ms", p.lag_ms_max, b.max_lag_ms);
    return "";
}

// Every stream in real time; the reason names how many were not and the
// first one's fault.
inline Verdict pull_verdict(int streams, int realtime, const std::string &first_fault)
{
    Verdict v;
    v.require(streams > 0, "no streams");
    v.require(realtime == streams,
              fmt("%.0f of %.0f streams not in real time", (double)(streams - realtime), (double)streams) +
                  (first_fault.empty() ? "" : " (first: " + first_fault + ")"));
    return v;
}

// ---- playback sessions (vodserve_play) ----

struct PlaybackFigures {
    int players = 0;
    int realtime = 0;          // player_keeps_real_time
    int skipped_opening = 0;   // players whose first video or audio frame was not the recording's first
    double gap_p99_ms = 0;     // the longest gap between two video frames of a player, 99th percentile
    double gap_max_ms = 0;     // and of any player
    double frame_err_max_ms = 0;  // the largest frame-time error of any video frame
    double lag_max_ms = 0;     // a video frame's arrival after its due time counted from its session's start
    bool cold = false;         // the recordings were dropped from the page cache before the run
    double read_MB = 0;        // what the server read in the window
    double disk_read_MB = 0;   // of it, what reached the disk
};

struct PlaybackBounds {
    double gap_p99_ms = 200;
    double gap_max_ms = 1000;       // one key-frame interval
    double frame_err_max_ms = 500;  // the lag growth a player in real time may show
    double lag_max_ms = 1000;       // from the session's start: the opening may take one key-frame interval
    double min_disk_share = 0.9;    // of a cold run's reads
};

// A session plays in real time from its start: every frame from the
// recording's first, none late by more than the lag bound counted from the
// moment the player connected, no long gap, no frame far off its player's
// pace; and a cold run must have read from the disk what it claims to (players
// sharing a recording read the page cache the first one filled).
inline Verdict playback_verdict(const PlaybackFigures &f, const PlaybackBounds &b = {})
{
    Verdict v;
    v.require(f.players > 0, "no players");
    v.require(f.realtime == f.players, fmt("%.0f of %.0f players in real time", (double)f.realtime, (double)f.players));
    v.require(f.skipped_opening == 0, fmt("%.0f players did not start at the recording's first frame",
                                          (double)f.skipped_opening, 0));
    v.require(f.gap_p99_ms >= 0 && f.gap_p99_ms < b.gap_p99_ms,
              fmt("longest-gap p99 %.0f ms, bound %.0f ms", f.gap_p99_ms, b.gap_p99_ms));
    v.require(f.gap_max_ms >= 0 && f.gap_max_ms < b.gap_max_ms,
              fmt("longest gap of a player %.0f ms, bound %.0f ms", f.gap_max_ms, b.gap_max_ms));
    v.require(f.frame_err_max_ms <= b.frame_err_max_ms,
              fmt("frame-time error %.0f ms, bound %.0f ms", f.frame_err_max_ms, b.frame_err_max_ms));
    v.require(f.lag_max_ms <= b.lag_max_ms,
              fmt("lag from the session's start %.0f ms, bound %.0f ms", f.lag_max_ms, b.lag_max_ms));
    v.require(!f.cold || (f.read_MB > 0 && f.disk_read_MB >= b.min_disk_share * f.read_MB),
              fmt("cold run read %.0f of %.0f MB from the disk", f.disk_read_MB, f.read_MB));
    return v;
}

// ---- HLS players (dash_load) ----

// Where a segment's time to the player counts from.  A held playlist
// answer (dash's) comes at the segment's appearance, an unheld one
// (nginx's) up to a reload interval later: counted from the listing, the
// held server's players would start their clock later than the other's,
// so both are judged from the segment's appearance on the server.
struct HlsSegmentFigures {
    double appeared_ms = 0;  // the segment appeared on the server (its playlist first listed it)
    double done_ms = 0;      // the player had its last byte
};

// A player reloads its playlist once a target duration, so it may learn of
// a segment up to one target duration after it appeared, and then has one
// to fetch it: two in all, whichever server, held answer or not.
inline double hls_appearance_bound_ms(double target_duration_ms) { return 2 * target_duration_ms; }

// A segment is in time when its last byte reached the player within the
// bound of its appearance.
inline bool hls_segment_in_time(const HlsSegmentFigures &s, double bound_ms)
{
    return s.done_ms - s.appeared_ms <= bound_ms;
}

// ---- a server's cores (bridgeline_load) ----

// What a failed run's server cores were doing in their busiest second: all
// programs' busy time on them and the server's own, in cores.
struct CoreUse {
    double cores = 0;  // the cores the server may run on
    double busy = 0;   // their busy time, any program's
    double own = 0;    // the server's share of it
};
// "not full" (the CPU is not what the server fell short of), "full,
// CPU-bound" (the server filled them: the load is past what they hold) or
// "full, partly with other programs" (a tenth of the cores or more went to
// other programs: the machine, not the server, fell short).  Full is 95 %
// of the cores or more.
inline const char *core_use_text(const CoreUse &u)
{
    if (u.cores <= 0 || u.busy < 0.95 * u.cores) return "not full";
    if (u.busy - u.own >= 0.1 * u.cores) return "full, partly with other programs (the machine fell short)";
    return "full, CPU-bound";
}

// ---- content tags ----

// The tag sits in a frame's last kFrameTagBytes: "QVT1", the stream (4
// bytes), the frame's number (8 bytes) and a checksum (8 bytes, FNV-1a) of
// the bytes from kFrameTagCheckedFrom up to the checksum.  The bytes before
// kFrameTagCheckedFrom are left to the frame's own header (a start code, a
// NAL header) and to media encryption, which covers at most the first
// bytes of a video frame.  The filler between is a pattern of the frame's
// size: a feeder fills a frame once (fill_frame_body, which hashes it) and
// then only stamps each copy it sends with its stream and number
// (stamp_frame), so that tagging costs a feeder 24 bytes a frame, not a
// pass over every byte; the far end checks every byte (read_frame_tag).
constexpr size_t kFrameTagBytes = 24;
constexpr size_t kFrameTagCheckedFrom = 256;
constexpr size_t kFrameTagMinFrame = kFrameTagCheckedFrom + kFrameTagBytes;

inline uint64_t fnv1a(const uint8_t *p, size_t n, uint64_t h = 14695981039346656037ull)
{
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

inline void put_be(uint8_t *p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = (uint8_t)v;
}
inline uint64_t get_be(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// Fills data[kFrameTagCheckedFrom..n - kFrameTagBytes) with the filler and
// returns its hash, to be given to stamp_frame; 0 (nothing written) for a
// frame shorter than kFrameTagMinFrame.
inline uint64_t fill_frame_body(uint8_t *data, size_t n)
{
    if (n < kFrameTagMinFrame) return 0;
    uint64_t x = (uint64_t)n * 0x9E3779B97F4A7C15ull | 1;
    for (size_t i = kFrameTagCheckedFrom; i < n - kFrameTagBytes; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        data[i] = (uint8_t)x;
    }
    return fnv1a(data + kFrameTagCheckedFrom, n - kFrameTagCheckedFrom - kFrameTagBytes);
}

// The hash of a body filled before (what fill_frame_body returned for it).
inline uint64_t frame_body_hash(const uint8_t *data, size_t n)
{
    return n < kFrameTagMinFrame ? 0 : fnv1a(data + kFrameTagCheckedFrom, n - kFrameTagCheckedFrom - kFrameTagBytes);
}

// Writes the tag of (stream, number) behind a filled body of hash `body`.
inline void stamp_frame(uint8_t *data, size_t n, uint64_t body, uint32_t stream, uint64_t number)
{
    if (n < kFrameTagMinFrame) return;
    uint8_t *t = data + n - kFrameTagBytes;
    memcpy(t, "QVT1", 4);
    put_be(t + 4, stream, 4);
    put_be(t + 8, number, 8);
    put_be(t + 16, fnv1a(t, 16, body), 8);
}

// Both at once; false (nothing written) for a frame shorter than
// kFrameTagMinFrame.
inline bool tag_frame(uint8_t *data, size_t n, uint32_t stream, uint64_t number)
{
    if (n < kFrameTagMinFrame) return false;
    stamp_frame(data, n, fill_frame_body(data, n), stream, number);
    return true;
}

struct FrameTag {
    uint32_t stream = 0;
    uint64_t number = 0;
};

// The tag of a frame whose checked bytes are whole; false for a frame
// without a tag or with other bytes than were tagged.
inline bool read_frame_tag(const uint8_t *data, size_t n, FrameTag *out)
{
    if (n < kFrameTagMinFrame) return false;
    const uint8_t *t = data + n - kFrameTagBytes;
    if (memcmp(t, "QVT1", 4) != 0) return false;
    if (get_be(t + 16, 8) != fnv1a(t, 16, frame_body_hash(data, n))) return false;
    out->stream = (uint32_t)get_be(t + 4, 4);
    out->number = get_be(t + 8, 8);
    return true;
}

// The frames of one stream and kind as they come at the far end: each must
// carry its stream's tag and the number after the one before (the first
// one seen may be any: a player joins where it joins).
struct FrameSequence {
    uint32_t stream = 0;
    bool started = false;
    uint64_t next = 0;
    int64_t good = 0;
    int64_t bad = 0;  // no tag, other bytes, another stream, or out of turn
    void take(const uint8_t *data, size_t n)
    {
        FrameTag t;
        if (!read_frame_tag(data, n, &t) || t.stream != stream || (started && t.number != next)) {
            ++bad;
            // Carry on from what came (a frame of other bytes stands in for
            // the one due), so that one lost or spoilt frame counts once.
            if (read_frame_tag(data, n, &t) && t.stream == stream) next = t.number + 1, started = true;
            else if (started) ++next;
            return;
        }
        started = true;
        next = t.number + 1;
        ++good;
    }
};

}  // namespace bench
