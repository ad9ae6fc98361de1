// The recorder's pure parts: play URLs from unitdesk, the playback
// puller's frame times, splice task ids and time-line texts, the load key
// and the bucket by storage days.
#include <gtest/gtest.h>

#include <set>

#include "archivist_recorder_test_util.h"
#include "service/recorder/payload_reporter.h"
#include "service/recorder/time_sections.h"
#include "service/recorder/unfinished_recording.h"
#include "service/recorder/recording_tasks.h"
#include "service/recorder/splice_tasks.h"
#include "service/recorder/tolm_puller.h"
#include "service/recorder/vod_puller.h"

using namespace archivist::recorder;
using archivist::storage::IFrameRecord;

// The place of the cut depends on the mode, not on the path's text: live passes over six
// characters, as many as /live/ has, and vod five. So /live/cam7_1 read as vod gives /cam7_1,
// while /vod/pb gives pb.
TEST(RecorderURL, PlayURLsAreCutByPosition)
{
    // An empty err marks a row that must parse; rows with an error leave the later members at zero
    // or empty, and these are not compared.
    struct Case {
        std::string url, mode;
        std::string err, host;
        int64_t port;
        std::string stream, token;
    } cases[] = {
        {"tolm://10.0.0.5:9000/live/cam7_1?token=abc", "live", "", "10.0.0.5", 9000, "cam7_1", "abc"},
        {"tolm://10.0.0.5:9000/live/cam7_1?token=abc", "vod", "", "10.0.0.5", 9000, "/cam7_1", "abc"},
        {"tolm://10.0.0.5:9000/vod/pb?token=", "vod", "", "10.0.0.5", 9000, "pb", ""},
        {"tolm://10.0.0.5/live/x?token=a", "live", "url no ip"},
        {"tolm://h:1", "live", "url no port"},
        {"tolm://10.0.0.5:90a/live/x?token=a", "live", "url has invalid port 90a"},
        {"tolm://10.0.0.5:9000/live/x", "live", "url no stream name"},
        {"tolm://10.0.0.5:9000/live/x?tok", "live", "url no stream name"},
        {"tolm://10.0.0.5:9000/li", "live", "url no stream name"},
        {"tolm://10.0.0.5:9000/live/x?token=a", "rtmp", "not support rtmp"},
        {"tolm:/", "live", "invalid url"},
        {"tolm://10.0.0.5:99999/live/x?token=a", "live", "url has invalid port 99999"},
    };
    for (const auto &c : cases) {
        TolmPlayURL u;
        svc::Error err = parseTOLMPlayURL(c.url, c.mode, u);
        if (!c.err.empty()) {
            EXPECT_EQ(err.text(), c.err) << c.url;
            continue;
        }
        ASSERT_TRUE(err.ok()) << c.url << " " << err.text();
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.streamName, c.stream);
        EXPECT_EQ(u.token, c.token);
    }
}

TEST(RecorderVod, FrameTimesAreRepairedAndMovedToTheSpan)
{
    auto ctx = std::make_shared<RecorderContext>();
    tolmVodPullerRecordParams p;
    p.deviceID = "d";
    p.channelID = "1";
    p.startTime = "20240305080000";
    p.endTime = "20240305081000";
    auto v = tolmVodPuller::newTOLMVodPuller("t-1-d-1", "t", 1, p, ctx, nullptr, nullptr);
    // The span's start, as start() reads it, comes from the times given;
    // here the moves are checked relative to the first frame.
    struct Step {
        uint32_t type;
        int64_t in, out;
    } steps[] = {
        {249, 500, 500},    // audio first: fixes the first frame time
        {250, 1000, 1000},  // first video keeps its own time
        {251, 1040, 1040},
        {251, 1080, 1080},
        {251, 1020, 1120},  // backwards: the last step continues
        {251, 1060, 1160},  // step 1060 - 1020 = 40
        {249, 900, 900},    // audio keeps its time
        {251, 1100, 1200},
    };
    // The rows are one running sequence, as retime goes by the frames before. Results count from
    // the first frame at 500, so 1000 is expected as 500. 1020 after 1080 repeats the last step of
    // 40 and gives 1120; from then on video carries the shift of 100, so 1100 becomes 1200 even
    // with an audio frame in between.
    for (const auto &s : steps) EXPECT_EQ(v->retime(s.type, s.in), s.out - 500) << s.in;
}

TEST(RecorderSplice, TaskIDsAndTimeLineTexts)
{
    std::set<std::string> ids;
    for (int i = 0; i < 50; i++) {
        std::string id = createSpliceTaskID();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        // In the 8-4-4-4-12 layout of a UUID the version digit opens the third group, which is
        // index 12 once the dashes are gone.
        EXPECT_EQ(id[12], '4');  // version 4
        ids.insert(id);
    }
    // The set drops duplicates, so 50 entries mean that no two ids were alike.
    EXPECT_EQ(ids.size(), 50u);
    // Midnight in the tests' zone is 16:00 UTC of the day before, hence 946656000 and not
    // 946684800 seconds.
    EXPECT_EQ(convertUnixMsToDateTime(946656000000LL), "2000-01-01 00:00:00");
    EXPECT_EQ(convertUnixMsToDateTime(946656000000LL + 10040), "2000-01-01 00:00:10");
    // Milliseconds are cut off, not rounded: 15.999 s stays at second 15.
    EXPECT_EQ(convertUnixMsToDateTime(946656000000LL + 15999), "2000-01-01 00:00:15");
    SpliceTaskParams p;
    p.TaskName = "n";
    p.StorageDays = 3650;
    p.RecordList.push_back({"dev", 2, "20240305080000", "20240305080100"});
    // Compared as text, so the order of the members and their kinds count too: channel_id is a
    // number, and storage_threshold is written even though the test did not set it.
    EXPECT_EQ(SpliceTaskParamsJSON(p).dump(),
              "{\"task_name\":\"n\",\"record_list\":[{\"device_id\":\"dev\",\"channel_id\":2,\"start_time\":"
              "\"20240305080000\",\"end_time\":\"20240305080100\"}],\"storage_days\":3650,\"storage_threshold\":0}");
}

TEST(RecorderPayload, KeyNamesSortByStartTime)
{
    using tp = std::chrono::system_clock::time_point;
    // 2024-03-05 08:15:00.005 and .045 local: the later stamp is the greater text.
    std::string a = recorderPayloadReporterWrapper::MakeKeyName("1.2.3.4", tp(std::chrono::milliseconds(1709597700005LL)));
    std::string b = recorderPayloadReporterWrapper::MakeKeyName("1.2.3.4", tp(std::chrono::milliseconds(1709597700045LL)));
    EXPECT_EQ(a, "PAAS:ARCHIVIST:RECORDER:1.2.3.4-20240305081500005");
    // The milliseconds are padded to three digits, which keeps text order and time order the same:
    // 005 sorts before 045, whereas 5 would sort after 45.
    EXPECT_LT(a, b);
}

TEST(RecorderTasks, BucketByStorageDays)
{
    RecorderSettings s;
    s.bucket = "default";
    // A key is the number of days followed by "days". An exact match is needed, so 90 falls to the
    // default bucket and not to that of 30.
    s.buckets = {{"7days", "week"}, {"30days", "month"}};
    EXPECT_EQ(ChooseBucket(s, 7), "week");
    EXPECT_EQ(ChooseBucket(s, 30), "month");
    EXPECT_EQ(ChooseBucket(s, 90), "default");
    EXPECT_EQ(ChooseBucket(s, 0), "default");
}

TEST(RecorderTimes, LocalTextsReadBack)
{
    int64_t t = 0;
    ASSERT_TRUE(ParseFourteen("20240305081500", t));
    // 08:15 local is 00:15 UTC, so the expected value holds in the zone set by g_zone and not in
    // others.
    EXPECT_EQ(t, 1709597700);
    ASSERT_TRUE(ParseLocalDateTime("2024-03-05 08:15:00", t));
    EXPECT_EQ(t, 1709597700);
    for (const char *bad : {"2024030508150", "2024-03-05T08:15:00", "20241305081500", "abcdefghijklmn", ""})
        EXPECT_FALSE(ParseFourteen(bad, t) && ParseLocalDateTime(bad, t)) << bad;
    EXPECT_EQ(LocalFourteen(std::chrono::system_clock::time_point(std::chrono::seconds(1709597700))), "20240305081500");
}

TEST(RecorderSections, WindowsByWeekdayAndSecond)
{
    // Wednesday 2024-03-06 in the tests' zone, at given seconds after midnight.
    const int64_t wedMidnight = 1709654400;
    // `at` counts seconds from Wednesday's midnight; a section is a weekday (Monday 1 to Sunday 7)
    // with its first and last second, both included. With 3600 to 7200, 3600 and 7200 match while
    // 3599 and 7201 do not.
    struct Case {
        std::vector<TimeSection> sections;
        int64_t at;
        bool want;
    } cases[] = {
        {{{3, 3600, 7200}}, 3600, true},          // first second
        {{{3, 3600, 7200}}, 7200, true},          // last second still records
        {{{3, 3600, 7200}}, 7201, false},
        {{{3, 3600, 7200}}, 3599, false},
        {{{2, 0, 86399}}, 5000, false},            // another day
        {{{3, 7200, 3600}}, 5000, false},          // start after end never matches
        {{{0, 0, 86399}, {8, 0, 86399}}, 5000, false},  // days outside 1..7
        {{{1, 0, 10}, {3, 100, 200}}, 150, true},
        {{}, 5000, false},
    };
    for (const auto &c : cases) {
        std::map<int64_t, std::vector<TimeSection>> byDay;
        // Grouped by weekday, as WithinAnyTimeSection takes them; days 0 and 8 get groups too,
        // which must not match.
        for (const auto &s : c.sections) byDay[s.Weekday].push_back(s);
        auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(wedMidnight + c.at));
        EXPECT_EQ(WithinAnyTimeSection(byDay, tp), c.want) << c.at;
    }
    // Sunday counts 7.
    std::map<int64_t, std::vector<TimeSection>> sunday{{7, {TimeSection{7, 0, 86399}}}};
    // Three days before Wednesday the 6th is Sunday the 3rd, here one minute past midnight. The C
    // library numbers Sunday 0, so a day taken from it has to become 7 before the lookup.
    EXPECT_TRUE(WithinAnyTimeSection(sunday, std::chrono::system_clock::time_point(
                                                 std::chrono::seconds(wedMidnight - 3 * 86400 + 60))));
}

TEST(RecorderRepair, IndexLinesGiveSizesAndEndTime)
{
    auto line = [](int64_t size, int64_t off, uint64_t ts) {
        return archivist::storage::FormatIndexLine(IFrameRecord{size, off, ts, 0}) + "\n";
    };
    std::string l1 = line(100, 0, 1000), l2 = line(200, 500, 3000), l3 = line(300, 900, 6500);
    // The figures come from the second last complete line, l2 in the first row: the frame file
    // ends at 500 + 200 = 700, the index file after l1 and l2, and the recording at start + (3000
    // - 1000) ms = 08:00:02. With two lines that line is l1, hence 100 and the start itself. An
    // unfinished line at the end is ignored, and one complete line is not enough.
    struct Case {
        std::string qdf;
        bool ok;
        std::string err;
        int64_t frame, index;
        std::string end;
    } cases[] = {
        {l1 + l2 + l3, true, "", 700, (int64_t)(l1 + l2).size(), "2024-03-05 08:00:02"},
        {l1 + l2 + l3 + "{\"size\":4", true, "", 700, (int64_t)(l1 + l2).size(), "2024-03-05 08:00:02"},
        {l1 + l2, true, "", 100, (int64_t)l1.size(), "2024-03-05 08:00:00"},
        {l1, false, "no second last line in qdf file", 0, 0, ""},
        {"garbage", false, "no first line in qdf file", 0, 0, ""},
        {"", false, "no first line in qdf file", 0, 0, ""},
        {line(100, 0, 5000) + line(1, 1, 1000) + line(1, 1, 1), false, "frame timestamps run backwards", 0, 0, ""},
        // Numbers that are not whole are refused, never cast (8e95 does not fit).
        {"{\"size\":8e95,\"offset\":0,\"frame_timestamp\":1}\n" + l2 + l3, false,
         "invalid qdf line, size is not an integer", 0, 0, ""},
        {l1 + "{\"size\":1,\"offset\":1.5,\"frame_timestamp\":1}\n" + l3, false,
         "invalid qdf line, offset is not an integer", 0, 0, ""},
        {l1 + "{\"size\":1,\"offset\":1,\"frame_timestamp\":-1e300}\n" + l3, false,
         "invalid qdf line, frame_timestamp is not an integer", 0, 0, ""},
    };
    for (const auto &c : cases) {
        QdfLatestInfo info;
        svc::Error err = getRecordingLatestInfoFromQDFfile(c.qdf, "2024-03-05 08:00:00", info);
        ASSERT_EQ(err.ok(), c.ok) << c.qdf << " " << err.text();
        if (!c.ok) {
            EXPECT_EQ(err.text(), c.err);
            continue;
        }
        EXPECT_EQ(info.firstIFrameSize, 100);
        EXPECT_EQ(info.frameFileSize, c.frame);
        EXPECT_EQ(info.indexFileSize, c.index);
        EXPECT_EQ(info.endTime, c.end);
    }
}
