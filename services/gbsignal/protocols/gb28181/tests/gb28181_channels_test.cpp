#include <gtest/gtest.h>

#include "gb_device.h"

using gbsignal::global::ChannelIDStatusPair;

TEST(GbChannels, DeviceTypeFromId)
{
    struct Case {
        const char *id, *type;
    } cases[] = {
        {"34020000001180000001", "NVR"}, {"34020000001110000001", "DVR"}, {"34020000001320000001", "IPC"},
        {"340200000011", "IPC"},         {"", "IPC"},                     {"3402000000111", "DVR"},
    };
    for (auto &c : cases) EXPECT_EQ(gb28181::DevTypeFromId(c.id), c.type) << c.id;
}

TEST(GbChannels, NewChannelStates)
{
    auto c = gb28181::NewChannel(3, "34020000001310000003", "DEV");
    EXPECT_EQ(c.status, gb28181::kChannelOffline);
    EXPECT_EQ(c.name, "34020000001310000003");
    EXPECT_EQ(c.audioID, "DEV");
    EXPECT_EQ(gb28181::NewChannel(4, "disable", "DEV").status, gb28181::kChannelDisabled);
}

TEST(GbChannels, ConfiguredSetChangesOnlyWithMembershipOrDisabledState)
{
    std::vector<ChannelIDStatusPair> stored = {{1, 1}, {2, 0}};
    EXPECT_FALSE(gb28181::ConfiguredSetChanged(stored, {{1, 0}, {2, 1}}));  // online/offline alone
    EXPECT_TRUE(gb28181::ConfiguredSetChanged(stored, {{1, 2}, {2, 1}}));   // entered disabled
    EXPECT_TRUE(gb28181::ConfiguredSetChanged(stored, {{1, 1}, {2, 0}, {3, 0}}));
    EXPECT_TRUE(gb28181::ConfiguredSetChanged(stored, {{1, 1}, {5, 0}}));
    EXPECT_FALSE(gb28181::ConfiguredSetChanged({{1, 2}}, {{1, 2}}));
}

TEST(GbChannels, CidrDetector)
{
    gb28181::CIDRDetector d;
    ASSERT_TRUE(d.Init("", "10.1.2.3").ok());
    EXPECT_FALSE(d.CheckContains("10.1.2.4"));
    ASSERT_TRUE(d.Init("10.0.0.0/8,192.168.0.0/16", "10.1.2.3").ok());
    EXPECT_FALSE(d.CheckContains("10.1.2.3"));
    EXPECT_TRUE(d.CheckContains("10.1.2.4"));
    EXPECT_TRUE(d.CheckContains("192.168.7.7"));
    EXPECT_FALSE(d.CheckContains("172.16.0.1"));
    EXPECT_FALSE(d.CheckContains("not-an-address"));
    EXPECT_TRUE(d.Init("10.0.0.0/8, 192.168.0.0/16", "").failed());  // a blank after the comma
    EXPECT_TRUE(d.Init("10.0.0.0/33", "").failed());
    EXPECT_TRUE(d.Init("10.0.0.0", "").failed());
}
