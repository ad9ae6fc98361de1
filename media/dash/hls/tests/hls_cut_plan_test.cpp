// Where live segments are cut: the target duration is chosen at the first
// cut from the fragment size and the key-frame interval, and every segment
// keeps within it (RFC 8216 6.2.1), cut at a key frame where one comes in
// time.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "hls/hls_cut_plan.h"

namespace {

struct CutRun {
    int target_s = 0;
    std::vector<int64_t> cuts;       // where segments ended (ms)
    std::vector<int64_t> durations;  // ms
};

// Frames every `step` ms up to `end`; key frames at `keys`.  A segment ends
// before the frame the plan says it ends at.
CutRun simulate(int fragment_ms, const std::set<int64_t> &keys, int64_t end, int64_t step = 40)
{
    HlsCutPlan plan(fragment_ms);
    CutRun r;
    int64_t start = HlsCutPlan::kUnset;
    for (int64_t t = 0; t < end; t += step) {
        const bool key = keys.count(t) != 0;
        if (start == HlsCutPlan::kUnset && !key) continue;  // a stream starts at a key frame
        bool cut = key ? plan.key_frame_cuts(start, t) : plan.over_limit(start, t + step);
        if (cut) {
            r.cuts.push_back(t);
            r.durations.push_back(t - start);
        }
        if (cut || start == HlsCutPlan::kUnset) start = t;
    }
    r.target_s = plan.target_s();
    return r;
}

std::set<int64_t> every(int64_t interval, int64_t end, int64_t from = 0)
{
    std::set<int64_t> s;
    for (int64_t t = from; t < end; t += interval) s.insert(t);
    return s;
}

TEST(HlsCutPlan, EverySegmentKeepsWithinTheTargetChosenAtTheStart)
{
    std::set<int64_t> late = every(2000, 6000);  // 0, 2000, 4000, then a key frame 3 s later
    for (int64_t t = 7000; t < 16000; t += 3000) late.insert(t);
    std::set<int64_t> missing = every(1000, 12000);
    missing.erase(4000);
    struct Case {
        const char *what;
        int fragment_ms;
        std::set<int64_t> keys;
        int target_s;
        std::vector<int64_t> first_cuts;
    } cases[] = {
        {"1 s key frames, 2 s fragments", 2000, every(1000, 12000), 2, {2000, 4000, 6000}},
        {"2 s key frames", 2000, every(2000, 12000), 2, {2000, 4000, 6000}},
        // The key frame after the fragment would be 3 s in: cut at the one before.
        {"1.52 s key frames", 2000, every(1520, 12000), 2, {1520, 3040, 4560}},
        {"3 s key frames", 2000, every(3000, 12000), 3, {3000, 6000, 9000}},
        {"2.2 s key frames", 2000, every(2200, 12000), 3, {2200, 4400, 6600}},
        {"key frames later than the target", 2000, late, 2, {2000, 4000, 6480, 7000}},
        {"one key frame missing", 2000, missing, 2, {2000, 4480, 5000, 7000}},
        {"fragment longer than the key-frame interval", 4000, every(1000, 12000), 4, {4000, 8000}},
        // An extra key frame early (a scene cut) does not set a target
        // shorter than the stream's own interval.
        {"scene cut before the first 4 s interval", 2000, {0, 320, 4320, 8320}, 4, {4320, 8320}},
    };
    for (const Case &c : cases) {
        const CutRun r = simulate(c.fragment_ms, c.keys, 12000);
        EXPECT_EQ(r.target_s, c.target_s) << c.what;
        ASSERT_GE(r.cuts.size(), c.first_cuts.size()) << c.what;
        for (size_t i = 0; i < c.first_cuts.size(); ++i) EXPECT_EQ(r.cuts[i], c.first_cuts[i]) << c.what << " cut " << i;
        for (int64_t d : r.durations) {
            EXPECT_GT(d, 0) << c.what;
            EXPECT_LE(std::lround(d / 1000.0), c.target_s) << c.what << " segment of " << d << " ms";
        }
    }
}

TEST(HlsCutPlan, TheTargetIsChosenAtTheFirstCut)
{
    HlsCutPlan plan(2000);
    EXPECT_FALSE(plan.key_frame_cuts(HlsCutPlan::kUnset, 0));
    EXPECT_EQ(plan.target_s(), 0);
    // No target yet: a long first group of pictures is not cut.
    EXPECT_FALSE(plan.over_limit(0, 9000));
    EXPECT_TRUE(plan.key_frame_cuts(0, 5000));
    EXPECT_EQ(plan.target_s(), 5);
    EXPECT_EQ(plan.limit_ms(), 5499);
    EXPECT_EQ(plan.key_interval_ms(), 5000);
}

}  // namespace
