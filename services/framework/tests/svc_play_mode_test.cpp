// The play mode read from its wire text and written back.
#include <gtest/gtest.h>

#include <string>

#include "utils/play_mode.h"

TEST(SvcPlayMode, WireTextsReadAndWriteBack)
{
    struct Case {
        const char *text;
        svc::PlayMode want;
        const char *back;
        bool recording;
    };
    const Case cases[] = {
        {"live", svc::PlayMode::live, "live", false},  {"vod", svc::PlayMode::vod, "vod", true},
        {"down", svc::PlayMode::down, "down", true},   {"talk", svc::PlayMode::talk, "talk", false},
        // Not the services' words: a client's "download", other cases,
        // padding, nothing.
        {"download", svc::PlayMode::other, "", false}, {"Live", svc::PlayMode::other, "", false},
        {"vod ", svc::PlayMode::other, "", false},     {"", svc::PlayMode::other, "", false},
    };
    for (const Case &c : cases) {
        const svc::PlayMode m = svc::ParsePlayMode(c.text);
        EXPECT_EQ(m, c.want) << c.text;
        EXPECT_STREQ(svc::PlayModeText(m), c.back) << c.text;
        EXPECT_EQ(svc::IsRecording(m), c.recording) << c.text;
    }
    EXPECT_EQ(svc::ParsePlayMode(std::string("vod\0x", 5)), svc::PlayMode::other);
}
