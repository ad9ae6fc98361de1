// The driver layer's own rules without peers: the eight-direction PTZ code,
// the ordering of record files, the access-protocol choice of the service
// record, the status envelope's numbering and its unescaped texts, the
// registry's lookups, and the checks of ids from outside.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "federator/config/config.h"
#include "federator/service/driver/driver.h"
#include "federator/service/restful/api.h"
#include "federator/tests/test_driver.h"
#include "federator/utils/utils.h"

namespace {

namespace driver = federator::driver;
namespace utils = federator::utils;

// Calls the driver layer's functions directly and compares what they return, with no listener
// started and no peer connected. Most tests are pure input and output, but the configuration, the
// message counter and the driver registry belong to the whole process. A test that uses one of
// them therefore puts it into a known state first, and the registry test also empties it again at
// the end.
TEST(FederatorDriver, EightDirectionsFromTheSignsOfPanAndTilt)
{
    struct Case {
        int64_t pan, tilt, want;
    };
    // Only the signs count, not the sizes: {9, -9} gives 5 just as {1, -1} would. Moves along one
    // axis take 0 to 3, diagonals 4 to 7, and 8 means that neither axis moves.
    for (const Case &c : std::vector<Case>{{0, 5, 0}, {0, -1, 1}, {3, 0, 2}, {-3, 0, 3}, {1, 1, 4}, {9, -9, 5},
                                           {-1, -1, 6}, {-2, 7, 7}, {0, 0, 8}}) {
        driver::PTZControl p;
        p.Pan = c.pan;
        p.Tilt = c.tilt;
        EXPECT_EQ(p.ParseEightDirectionPTZCmd(), c.want) << c.pan << "," << c.tilt;
    }
}

TEST(FederatorDriver, RecordFilesSortByStartTimeUnreadableLast)
{
    // "2024010110000" has 13 digits where a full time has 14, so y counts as unreadable just like
    // x. The files a and b share a start time and must come out in that order.
    std::vector<driver::RecordFile> f = {{"c", "20240101100001", "", "", 0},
                                         {"x", "not a time", "", "", 0},
                                         {"a", "20240101100000", "", "", 0},
                                         {"y", "2024010110000", "", "", 0},
                                         {"b", "20240101100000", "", "", 0}};
    driver::SortRecordFiles(f);
    std::vector<std::string> names;
    for (const auto &r : f) names.push_back(r.FileName);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "x", "y"}));
    // After the sort f[0] is a and f[3] is x. A comparison with an unreadable time is false both
    // ways, so RecordFileLess alone does not put such files last; SortRecordFiles has to see to
    // that.
    EXPECT_FALSE(driver::RecordFileLess(f[0], f[3]));
    EXPECT_FALSE(driver::RecordFileLess(f[3], f[0]));
}

TEST(FederatorDriver, ExternalIdsAndPathSplit)
{
    for (const char *ok : {"P1", "34020000002000000001", "a.b-c"}) EXPECT_TRUE(utils::ValidExternalID(ok)) << ok;
    // The last string is built with its length of 3, because a plain literal would end at the NUL
    // and test only "a".
    for (const std::string &bad : {std::string(""), std::string("a_b"), std::string("a b"), std::string("a\r\nb"),
                                  std::string("a/b"), std::string("a%0d"), std::string(65, '1'), std::string("a\0b", 3)})
        EXPECT_FALSE(utils::ValidExternalID(bad)) << bad;
    std::string p, d;
    // The underscore separates the two ids, which is why neither id may contain one. An empty
    // second half is accepted and comes back as "", while an empty first half is refused.
    EXPECT_TRUE(federator::restful::SplitPathID("P1_D1", p, d));
    EXPECT_EQ(p + "|" + d, "P1|D1");
    EXPECT_TRUE(federator::restful::SplitPathID("P1_", p, d));
    EXPECT_EQ(d, "");
    for (const char *bad : {"P1", "_D1", "P1_D_1", "P1__", "P 1_D1"}) EXPECT_FALSE(federator::restful::SplitPathID(bad, p, d)) << bad;
}

TEST(FederatorDriver, ServiceRecordFollowsTheAccessProtocol)
{
    auto &c = federator::config::GetConfig();
    c.Reset();
    c.Sip.GBID = "340200000";  // shorter than 10: the whole id is the domain
    c.Sip.WanPort = 5061;
    c.Sip.OnlinePort = 15060;
    c.Sip.APIListeningIP = "10.0.0.1";
    c.Sip.APIListeningPort = 8070;
    c.NvxPro.APIListeningIP = "10.0.0.2";
    c.NvxPro.APIListeningPort = 8071;
    c.LocalHost.LanIP = "10.1.1.1";
    std::string text;
    ASSERT_TRUE(driver::BuildServiceRecord(5, driver::kAccessNvxPro, text).ok());
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["sip_server_domain"], "340200000");
    // The record's online_port is filled from WanPort (5061), not from OnlinePort (15060); the two
    // differ here so that a mix-up shows.
    EXPECT_EQ(j["online_port"], "5061");
    EXPECT_EQ(j["local_http_ip"], "10.0.0.2");
    EXPECT_EQ(j["local_http_port"], "8071");
    EXPECT_EQ(j["accesss_protocol"], "QuanLoNvxPro");
    EXPECT_EQ(driver::BuildServiceRecord(5, "T28181", text).text(), "invalid accessProto");
    // The key carries the protocol in capitals, so "QuanLoNvxPro" becomes "QUANLONVXPRO", followed
    // by the LAN address.
    EXPECT_EQ(driver::ServiceRecordKey(driver::kAccessNvxPro), "PAAS:FEDERATOR:QUANLONVXPRO:10.1.1.1");
}

TEST(FederatorDriver, EnvelopeNumbersAndKeepsItsCharacters)
{
    gb28181::gateway::Message m;
    // The next message takes 1999999999, the highest number, and the one after it starts again at
    // 0.
    gb28181::gateway::SetMessageCounterForTest(1999999998);
    nlohmann::ordered_json body{{"method", "login"}, {"param", {{"device_name", "a&b<c>d=e"}}}};
    ASSERT_TRUE(gb28181::gateway::BuildStatusMessage(0, "federator", "device.status.exchange", "topic",
                                                     "platform.status.login", body, m)
                    .ok());
    EXPECT_NE(m.Body.find("\"device_name\":\"a&b<c>d=e\""), std::string::npos) << m.Body;
    EXPECT_EQ(nlohmann::json::parse(m.Body)["message_id"], 1999999999);
    ASSERT_TRUE(gb28181::gateway::BuildStatusMessage(0, "federator", "x", "topic", "k", body, m).ok());
    EXPECT_EQ(nlohmann::json::parse(m.Body)["message_id"], 0);
    EXPECT_EQ(nlohmann::json::parse(m.Body)["message_source"], "federator");
    EXPECT_EQ(m.RoutingKey, "k");
}

TEST(FederatorDriver, RegistryFindsWhatWasRegistered)
{
    driver::ClearDriversForTest();
    std::shared_ptr<driver::Driver> d;
    EXPECT_TRUE(driver::FindDriver(driver::kAccessGB28181, d).failed());
    auto t = std::make_shared<federator::test::TestDriver>();
    driver::RegisterDriver(driver::kAccessGB28181, t);
    ASSERT_TRUE(driver::FindDriver(driver::kAccessGB28181, d).ok());
    EXPECT_EQ(d.get(), t.get());
    EXPECT_TRUE(driver::FindDriver(driver::kAccessNvxPro, d).failed());
    // The defaults of a driver that does not override them.
    struct Bare : federator::test::TestDriver {
        bool AcceptEventFrom(const std::string &a, const std::string &s, std::string &id) override
        {
            // The qualified name reaches the base class's version; an unqualified call would call
            // this override again without end.
            return driver::Driver::AcceptEventFrom(a, s, id);
        }
        driver::Error HandlePlatformEvent(const std::string &id, const std::string &body) override
        {
            return driver::Driver::HandlePlatformEvent(id, body);
        }
        driver::Error SetGB28181ServerID(int64_t task, const std::string &id) override
        {
            return driver::Driver::SetGB28181ServerID(task, id);
        }
    } bare;
    // Starts non-empty to show that a refusal also clears the id, so a caller cannot go on with an
    // old one.
    std::string id = "stale";
    EXPECT_FALSE(bare.AcceptEventFrom("127.0.0.1", "anything", id));
    EXPECT_EQ(id, "");
    EXPECT_EQ(bare.HandlePlatformEvent("P1", "{}").text(), "not support");
    EXPECT_EQ(bare.SetGB28181ServerID(1, "34020000002000000001").text(), "not support");
    driver::ClearDriversForTest();
}

}  // namespace
