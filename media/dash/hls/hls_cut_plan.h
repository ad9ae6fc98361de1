// Where a live HLS segmenter cuts, so that the playlist's target duration
// can be chosen once and hold for every segment (RFC 8216 6.2.1: it must
// not change, and no segment's duration, rounded to the nearest second,
// may exceed it).
//
// The target is chosen when the first segment ends: the configured fragment
// size or the longest key-frame interval seen until then, whichever is
// longer, in whole seconds up (so one early extra key frame, a scene cut,
// does not make it too short for the stream's own interval).  A segment ends
// - at a key frame at least one fragment after its start (the usual cut);
// - at an earlier key frame when the next one, a key-frame interval later,
//   would fall beyond the target (the last key frame before the limit);
// - once the target is chosen, at any frame when the segment would pass it
//   with no key frame in reach (a stream whose key frames came later).
//
// Thread ownership: the owning segmenter's; no locks.
#pragma once

#include <cstdint>
#include <limits>

class HlsCutPlan {
public:
    static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();

    explicit HlsCutPlan(int fragment_ms);

    // A video key frame at `dts` (ms); `start` is the start of the segment
    // in progress (kUnset when none is).  True when that segment ends
    // before this frame.  Also measures the key-frame interval and, at the
    // first cut, chooses the target.
    bool key_frame_cuts(int64_t start, int64_t dts);
    // A frame that is not a key frame, ending at `frame_end` (ms): true
    // when the segment that began at `start` would pass the target with it.
    bool over_limit(int64_t start, int64_t frame_end) const;

    // The chosen target in seconds; 0 until chosen.
    int target_s() const { return m_target_s; }
    // The longest duration a segment may have (ms), once chosen: a segment
    // of the target plus just under half a second still rounds to it.
    int64_t limit_ms() const { return m_target_s > 0 ? limit_of(m_target_s) : 0; }
    // The key-frame interval last measured (ms, 0 before two key frames).
    int64_t key_interval_ms() const { return m_key_interval; }

private:
    static int64_t limit_of(int target_s) { return (int64_t)target_s * 1000 + 499; }

    int m_fragment_ms;
    int64_t m_longest_interval = 0;  // until the target is chosen
    int64_t m_last_key = kUnset;
    int64_t m_key_interval = 0;
    int m_target_s = 0;
};
