// What the set-up writes as text instead of through a JSON tree (the login
// notice, the device record Redis keeps), against the tree's text of the
// same thing: byte for byte wherever the text is written, left to the tree
// where the tree must decide (refusal, replacement, escapes), and the same
// envelope around the notice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/middleware.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "gbsignal/service/framework/event_notifier.h"

namespace {

namespace client = gbsignal::client;
namespace fw = gbsignal::framework;
using J = nlohmann::ordered_json;

// The tree's strict text, or false where it throws.
bool treeText(const J &j, std::string &out)
{
    try {
        out = j.dump(-1, ' ', false, J::error_handler_t::strict);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::vector<std::vector<client::LoginChannel>> channelSets(const std::string &text)
{
    return {
        {},
        {{1, "Cam 1", 1, {"ptz", "localstorage", "talk"}}},
        {{1, text, 0, {}}, {-2, "", -1, {text}}, {9223372036854775807LL, "x", 1, {"a", "b"}}},
    };
}

// Field values that JSON writers treat differently: plain, empty, escapes,
// HTML characters, several-byte UTF-8, U+2028/U+2029, not UTF-8 (stray,
// overlong, surrogate, cut, too high), and random bytes (a fixed seed).
std::vector<std::string> hostileValues(unsigned seed)
{
    std::vector<std::string> values = {
        "34020000001320000001",
        "",
        "a\"b\\c\"\\",
        "\b\f\n\r\t",
        std::string("\x01\x1f\x00\x7f", 4),
        "Gate <east> & west",
        "\xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba \xf0\x9f\x93\xb7",
        "\xe2\x80\xa8\xe2\x80\xa9",
        "ab\x80",
        "\xc0\xaf",
        "\xed\xa0\x80",
        "\xe4\xb8",
        "\xf4\x90\x80\x80",
    };
    for (int i = 0; i < 300; ++i) {
        std::string v(static_cast<size_t>(rand_r(&seed) % 10), '\0');
        for (char &c : v) c = static_cast<char>(rand_r(&seed) % 256);
        values.push_back(v);
    }
    return values;
}

TEST(LoginNoticeText, IsTheTreesText)
{
    const std::vector<std::string> values = hostileValues(3601);
    size_t written = 0, refused = 0;
    for (const std::string &v : values) {
        // The value in each text field in turn (the others plain), and in all.
        for (int field = 0; field <= 6; ++field) {
            fw::DeviceInfo i;
            i.DeviceID = "34020000001320000001";
            i.DeviceName = "Cam";
            i.DevType = "IPC";
            i.Firmware = "V5.5";
            i.AccessProtocol = "T28181";
            i.DeviceIP = "192.168.1.64";
            i.DevicePort = field == 6 ? -1 : 5060;
            std::string *fields[] = {&i.DeviceID, &i.DeviceName,     &i.DevType, &i.Firmware,
                                     &i.DeviceIP, &i.AccessProtocol, nullptr};
            for (int k = 0; k < 6; ++k)
                if (k == field || field == 6) *fields[k] = v;
            for (const auto &channels : channelSets(field == 6 ? v : "plain")) {
                SCOPED_TRACE(testing::Message() << "field " << field << " value " << testing::PrintToString(v)
                                                << " channels " << channels.size());
                std::string want, got;
                const bool ok = treeText(fw::LoginNotice(i, channels), want);
                EXPECT_EQ(ok, fw::LoginNoticeText(i, channels, got));
                if (ok) {
                    EXPECT_EQ(want, got);
                    ++written;
                } else {
                    ++refused;
                }
            }
        }
    }
    EXPECT_GT(written, 1000u);
    EXPECT_GT(refused, 100u);
}

// The message queued for a body written as text is the one queued for its
// tree: the same envelope, id and routing.
TEST(LoginNoticeText, QueuedAsTheTreesMessage)
{
    fw::DeviceInfo i;
    i.DeviceID = "34020000001320000001";
    i.DeviceName = "Gate <east> & \"west\"";
    i.AccessProtocol = "T28181";
    i.DeviceIP = "192.168.1.64";
    i.DevicePort = 5060;
    const auto channels = channelSets("Cam")[2];
    std::string text;
    ASSERT_TRUE(fw::LoginNoticeText(i, channels, text));
    gb28181::gateway::Message tree, written;
    // Both in the same second (the push time is the second's): a pair that
    // straddles one is made again.
    for (;;) {
        client::SetMessageCounterForTest(41);
        ASSERT_TRUE(gb28181::gateway::BuildStatusMessage(7, "gbsignal", client::kDeviceStatusExchange, "topic",
                                                         client::kKeyLogin, fw::LoginNotice(i, channels), tree)
                        .ok());
        client::SetMessageCounterForTest(41);
        ASSERT_TRUE(gb28181::gateway::BuildStatusMessageText(7, "gbsignal", client::kDeviceStatusExchange, "topic",
                                                             client::kKeyLogin, text, written)
                        .ok());
        if (tree.Body.substr(0, tree.Body.find("\"data\":")) ==
            written.Body.substr(0, written.Body.find("\"data\":")))
            break;
    }
    client::SetMessageCounterForTest(0);
    EXPECT_EQ(tree.Body, written.Body);
    EXPECT_EQ(tree.ExchangeName, written.ExchangeName);
    EXPECT_EQ(tree.ExchangeType, written.ExchangeType);
    EXPECT_EQ(tree.RoutingKey, written.RoutingKey);
    EXPECT_EQ(tree.TagID, written.TagID);
    EXPECT_EQ(written.Body.rfind(R"({"message_id":42,"message_type":"device.status.login","message_source":"gbsignal")",
                                 0),
              0u)
        << written.Body;
}

// The device record's JSON (the "channels_info" field of its Redis hash).
TEST(DeviceRecordText, IsTheRecordWritersText)
{
    const std::vector<std::string> values = hostileValues(3602);
    const std::vector<std::vector<gbsignal::global::ChannelIDStatusPair>> channelSets = {
        {}, {{1, 1}}, {{1, 0}, {-2, -1}, {9223372036854775807LL, 1}, {3, 42}}};
    size_t written = 0, left = 0;
    for (const std::string &v : values) {
        for (int field = 0; field <= 5; ++field) {
            for (const auto &channels : channelSets) {
                client::RedisDeviceInfo r;
                r.DasIP = "10.0.0.5";
                r.DasPort = field == 5 ? -8080 : 8080;
                r.LoginTime = "2026-12-28 13:00:00";
                r.DeviceID = "34020000001320000001";
                r.DeviceIP = "192.168.1.64";
                r.AccessProtocol = "T28181";
                r.UpdateTime = field == 5 ? -1 : 1798434000;
                r.DeviceStatus = 1;
                r.Channels = channels;
                std::string *fields[] = {&r.DasIP,    &r.LoginTime,      &r.LogoutTime,
                                         &r.DeviceIP, &r.AccessProtocol, &r.DeviceID};
                *fields[field] = v;
                SCOPED_TRACE(testing::Message() << "field " << field << " value " << testing::PrintToString(v)
                                                << " channels " << channels.size());
                std::string got;
                if (client::DeviceRecordText(r, got)) {
                    EXPECT_EQ(client::DeviceRecordJSON(r), got);
                    ++written;
                } else {
                    ++left;
                }
            }
        }
    }
    EXPECT_GT(written, 1000u);
    EXPECT_GT(left, 100u);
    // The usual record is written, not left.
    client::RedisDeviceInfo usual;
    usual.DeviceID = "34020000001320000001";
    usual.DeviceIP = "192.168.1.64";
    usual.AccessProtocol = "T28181";
    usual.DeviceStatus = 1;
    usual.Channels = {{1, 1}};
    std::string got;
    ASSERT_TRUE(client::DeviceRecordText(usual, got));
    EXPECT_EQ(got, client::DeviceRecordJSON(usual));
}

}  // namespace
