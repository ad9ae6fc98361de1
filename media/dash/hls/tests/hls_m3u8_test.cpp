// The playlist window and its text: RFC 8216 rules for live playlists
// (real EXTINF durations, a window of at least three target durations,
// discontinuity tags and their sequence, EXT-X-MAP per initialisation
// segment), per-viewer URIs with the expiry fixed when an entry was added.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_time.h"
#include "hls/hls_m3u8.h"
#include "hls/tests/hls_test_util.h"

namespace {

using dash_test::parse_playlist;

std::string render(const HlsM3u8 &m, const HlsM3u8::UriHook &hook = nullptr)
{
    std::string out;
    EXPECT_EQ(m.hls_m3u8_playlist(hook, out), 0);
    return out;
}

TEST(HlsM3u8, NewPlaylistIsTheHeaderAlone)
{
    HlsM3u8 ts(2000, 6000, 1, false);
    EXPECT_EQ(render(ts), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:0\n#EXT-X-MEDIA-SEQUENCE:0\n"
                          "#EXT-X-DISCONTINUITY-SEQUENCE:0\n#EXT-X-ALLOW-CACHE:NO\n");
    HlsM3u8 mp4(2000, 6000, 1, true);
    EXPECT_EQ(render(mp4), "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:0\n#EXT-X-MEDIA-SEQUENCE:0\n"
                           "#EXT-X-DISCONTINUITY-SEQUENCE:0\n");
}

// Rendered playlists are kept by their stamp: every change of what a
// render shows gives a new stamp, rendering gives none, and no two
// playlists (not even one made where another was) share a stamp.
TEST(HlsM3u8, EveryChangeAndNothingElseGivesANewStamp)
{
    std::vector<uint64_t> seen;
    auto fresh = [&](uint64_t s) {
        for (uint64_t x : seen)
            if (x == s) return false;
        seen.push_back(s);
        return true;
    };
    HlsM3u8 a(2000, 6000, 1, true);
    EXPECT_TRUE(fresh(a.stamp()));
    const struct {
        const char *name;
        std::function<void()> change;
    } changes[] = {
        {"map", [&] { a.hls_m3u8_set_x_map("S-init-1.mp4"); }},
        {"add", [&] { a.hls_m3u8_add("S-1.m4s", 0, 2000, 0); }},
        {"add that slides", [&] {
             for (int i = 2; i < 9; ++i) a.hls_m3u8_add("S-" + std::to_string(i) + ".m4s", 0, 2000, 0);
         }},
        {"end", [&] { a.hls_m3u8_set_end_list(); }},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.name);
        const uint64_t before = a.stamp();
        render(a);
        EXPECT_EQ(a.stamp(), before) << "a render changed the stamp";
        c.change();
        EXPECT_TRUE(fresh(a.stamp()));
    }
    for (int i = 0; i < 3; ++i) {
        auto b = std::make_unique<HlsM3u8>(2000, 6000, 1, false);
        EXPECT_TRUE(fresh(b->stamp()));
    }
}

TEST(HlsM3u8, EntryCountFollowsWindowOverFragment)
{
    struct Case {
        int fragment, window, count;
    };
    for (const Case &c : std::vector<Case>{{2000, 6000, 3}, {2000, 7000, 4}, {2000, 0, 0}, {3000, 1000, 1}}) {
        HlsM3u8 m(c.fragment, c.window, 1, false);
        EXPECT_EQ(m.max_entry_count(), c.count) << c.fragment << "/" << c.window;
    }
}

TEST(HlsM3u8, TargetDurationRoundsUpAndNeverShrinks)
{
    struct Case {
        int64_t duration;
        int64_t target;
        const char *extinf;
    };
    for (const Case &c : std::vector<Case>{{2000, 2, "#EXTINF:2.000,"}, {2001, 3, "#EXTINF:2.001,"},
                                           {1999, 2, "#EXTINF:1.999,"}, {40, 1, "#EXTINF:0.040,"}}) {
        HlsM3u8 m(2000, 6000, 1, false);
        m.hls_m3u8_add("s-0.ts", 0, c.duration, 0);
        EXPECT_EQ(m.target_duration(), c.target) << c.duration;
        EXPECT_NE(render(m).find(std::string(c.extinf) + "\ns-0.ts\n"), std::string::npos) << c.duration;
    }
    // A long segment leaving the window does not lower the target duration:
    // RFC 8216 does not allow it to change.
    HlsM3u8 m(2000, 6000, 1, false);
    m.hls_m3u8_add("s-0.ts", 0, 5000, 0);
    for (int i = 1; i <= 10; ++i) m.hls_m3u8_add("s-" + std::to_string(i) + ".ts", i * 2000, 2000, 0);
    EXPECT_EQ(m.target_duration(), 5);
    EXPECT_EQ(m.entries().front().name, "s-3.ts");
}

TEST(HlsM3u8, WindowKeepsThreeTargetDurations)
{
    // 6 s window, 2 s fragments: 3 entries when segments last 2 s.
    HlsM3u8 m(2000, 6000, 1, false);
    for (int i = 0; i < 3; ++i) m.hls_m3u8_add("a-" + std::to_string(i) + ".ts", i * 2000, 2000, 0);
    EXPECT_EQ(m.media_sequence(), 0);
    m.hls_m3u8_add("a-3.ts", 6000, 2000, 0);
    EXPECT_EQ(m.media_sequence(), 1);
    EXPECT_EQ(m.entries().size(), 3u);
    m.hls_m3u8_add("a-4.ts", 8000, 2000, 0);
    EXPECT_EQ(m.media_sequence(), 2);

    // Short segments (1 s GOPs) after a 3 s one: more entries stay until
    // the rest spans 3 x 3 s.
    HlsM3u8 s(2000, 6000, 1, false);
    s.hls_m3u8_add("b-0.ts", 0, 3000, 0);
    for (int i = 1; i <= 12; ++i) {
        s.hls_m3u8_add("b-" + std::to_string(i) + ".ts", 2000 + i * 1000, 1000, 0);
        int64_t total = 0;
        for (const HlsSegment &e : s.entries()) total += e.duration;
        EXPECT_GE(total, std::min<int64_t>(3 * s.target_duration() * 1000, 3000 + i * 1000)) << i;
    }
    EXPECT_EQ(s.target_duration(), 3);
    EXPECT_EQ(s.entries().size(), 9u);  // nine 1 s segments: exactly three target durations

    // The cap (segments the packager keeps) wins over the duration rule.
    HlsM3u8 capped(2000, 6000, 1, false, 4);
    capped.hls_m3u8_add("c-0.ts", 0, 10000, 0);
    for (int i = 1; i <= 6; ++i) capped.hls_m3u8_add("c-" + std::to_string(i) + ".ts", i * 1000, 1000, 0);
    EXPECT_EQ(capped.entries().size(), 4u);

    // An unbounded window never drops.
    HlsM3u8 all(2000, 0, 1, false, 0);
    for (int i = 0; i < 50; ++i) all.hls_m3u8_add("d-" + std::to_string(i) + ".ts", i * 2000, 2000, 0);
    EXPECT_EQ(all.entries().size(), 50u);
    EXPECT_EQ(all.media_sequence(), 0);
}

TEST(HlsM3u8, DiscontinuitiesAreTaggedAndCountedWhenTheyLeave)
{
    HlsM3u8 m(2000, 6000, 1, false);
    m.hls_m3u8_add("e-0.ts", 0, 2000, 1);  // the first segment after a change
    m.hls_m3u8_add("e-1.ts", 2000, 2000, 0);
    m.hls_m3u8_add("e-2.ts", 4000, 2000, 1);
    dash_test::ParsedPlaylist p = parse_playlist(render(m));
    ASSERT_EQ(p.entries.size(), 3u);
    EXPECT_TRUE(p.entries[0].discontinuity);
    EXPECT_FALSE(p.entries[1].discontinuity);
    EXPECT_TRUE(p.entries[2].discontinuity);
    EXPECT_EQ(p.discontinuity_sequence, 0);
    m.hls_m3u8_add("e-3.ts", 6000, 2000, 0);
    m.hls_m3u8_add("e-4.ts", 8000, 2000, 0);
    p = parse_playlist(render(m));
    EXPECT_EQ(p.media_sequence, 2);
    EXPECT_EQ(p.discontinuity_sequence, 1);  // e-0 left with its tag; e-1 had none
    m.hls_m3u8_add("e-5.ts", 10000, 2000, 0);
    p = parse_playlist(render(m));
    EXPECT_EQ(p.discontinuity_sequence, 2);
    EXPECT_FALSE(p.entries[0].discontinuity);
    dash_test::expect_rfc8216_media_playlist(p, 3, "ts");
}

TEST(HlsM3u8, MapLinesFollowTheInitialisationSegments)
{
    HlsM3u8 m(2000, 20000, 1, true);
    m.hls_m3u8_set_x_map("f-init.mp4");
    m.hls_m3u8_add("f-0.m4s", 0, 2000, 0);
    m.hls_m3u8_add("f-1.m4s", 2000, 2000, 0);
    m.hls_m3u8_set_x_map("f-init-1.mp4");  // codec change
    m.hls_m3u8_add("f-2.m4s", 4000, 2000, 1);
    const std::string text = render(m);
    EXPECT_NE(text.find("#EXT-X-MAP:URI=\"f-init.mp4\"\n#EXTINF:2.000,\nf-0.m4s\n#EXTINF:2.000,\nf-1.m4s\n"
                        "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"f-init-1.mp4\"\n#EXTINF:2.000,\nf-2.m4s\n"),
              std::string::npos)
        << text;
    const dash_test::ParsedPlaylist p = parse_playlist(text);
    EXPECT_EQ(p.maps, (std::vector<std::string>{"f-init.mp4", "f-init-1.mp4"}));
    dash_test::expect_rfc8216_media_playlist(p, 7, "fmp4");
    // A TS playlist never has a map line.
    HlsM3u8 ts(2000, 6000, 1, false);
    ts.hls_m3u8_set_x_map("x-init.mp4");
    ts.hls_m3u8_add("x-0.ts", 0, 2000, 0);
    EXPECT_EQ(render(ts).find("EXT-X-MAP"), std::string::npos);
}

TEST(HlsM3u8, UrisCarryTheExpiryFixedWhenTheEntryWasAdded)
{
    HlsM3u8 m(2000, 6000, 1, true);
    m.hls_m3u8_set_x_map("g-init.mp4");
    const int64_t before = TolmTime::now().to_utc_second();
    m.hls_m3u8_add("g-0.m4s", 0, 2000, 0);
    m.hls_m3u8_add("g-1.m4s", 2000, 2000, 0);
    const int64_t after = TolmTime::now().to_utc_second();
    std::vector<std::pair<std::string, int64_t>> seen;
    auto hook = [&seen](const std::string &name, int64_t expire) {
        seen.emplace_back(name, expire);
        return name + "?token=T" + std::to_string(expire);
    };
    const std::string first = render(m, hook);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "g-init.mp4");
    // The map token lives as long as the newest segment that needs it.
    EXPECT_EQ(seen[0].second, seen[2].second);
    for (const auto &s : seen) {
        EXPECT_GE(s.second, before + HlsM3u8::kTokenLifetime);
        EXPECT_LE(s.second, after + HlsM3u8::kTokenLifetime);
    }
    EXPECT_NE(first.find("#EXT-X-MAP:URI=\"g-init.mp4?token=T"), std::string::npos);
    // A second render gives every entry the same expiry.
    auto first_seen = seen;
    seen.clear();
    EXPECT_EQ(render(m, hook), first);
    EXPECT_EQ(seen, first_seen);
}

TEST(HlsM3u8, FinishedPlaylistEndsAndStopsSliding)
{
    HlsM3u8 m(2000, 4000, 1, false);
    for (int i = 0; i < 3; ++i) m.hls_m3u8_add("h-" + std::to_string(i) + ".ts", i * 2000, 2000, 0);
    m.hls_m3u8_set_end_list();
    m.hls_m3u8_add("h-3.ts", 6000, 1500, 0);
    const dash_test::ParsedPlaylist p = parse_playlist(render(m));
    EXPECT_TRUE(p.end_list);
    EXPECT_EQ(p.entries.size(), 3u);  // three target durations kept; nothing added after the end
    EXPECT_EQ(render(m).substr(render(m).size() - 15), "#EXT-X-ENDLIST\n");
}

TEST(HlsM3u8, TooLongATextFails)
{
    HlsM3u8 m(2000, 0, 1, false, 0);
    const std::string name(400, 'n');
    for (int i = 0; i < 1400; ++i) m.hls_m3u8_add(name, i * 2000, 2000, 0);
    std::string out = "untouched";
    EXPECT_EQ(m.hls_m3u8_playlist(nullptr, out), -1);
    EXPECT_EQ(out, "untouched");
}

TEST(HlsM3u8, StrictParserAcceptsOurPlaylists)
{
    if (!dash_test::have_node_module("hls-parser")) GTEST_SKIP() << "npm hls-parser is not installed";
    HlsM3u8 ts(2000, 6000, 1, false);
    HlsM3u8 mp4(2000, 6000, 1, true);
    mp4.hls_m3u8_set_x_map("i-init.mp4");
    for (int i = 0; i < 6; ++i) {
        const int d = i == 4 ? 1 : 0;
        ts.hls_m3u8_add("i-" + std::to_string(i) + ".ts", i * 2000, 1960 + i, d);
        if (i == 4) mp4.hls_m3u8_set_x_map("i-init-1.mp4");
        mp4.hls_m3u8_add("i-" + std::to_string(i) + ".m4s", i * 2000, 1960 + i, d);
    }
    auto hook = [](const std::string &name, int64_t expire) { return name + "?token=abc." + std::to_string(expire); };
    EXPECT_EQ(dash_test::hls_parser_strict(render(ts, hook)), "ok");
    EXPECT_EQ(dash_test::hls_parser_strict(render(mp4, hook)), "ok");
    EXPECT_EQ(dash_test::hls_parser_strict(render(HlsM3u8(2000, 6000, 1, true))), "ok");
}

}  // namespace
