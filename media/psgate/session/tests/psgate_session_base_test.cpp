// psgate's connection base: the stream names a token gives, the choice
// between unitdesk and the IDC agent, the send_cmd body.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "session_test_util.h"

namespace {

// A bare psgate connection.
class Conn : public psgate::TolmConnection {
public:
    // Sets only the play mode, which decides how names are built and which stop command is due.
    // The overrides do nothing, so the base class can be tested without a socket or a worker.
    explicit Conn(const std::string &mode) : psgate::TolmConnection(-1, 1, CONN_TOLM, nullptr, false)
    {
        m_identity.set_play_mode(mode);
    }
    int start(::TolmWorker *) override { return 0; }
    void conn_close() override {}
    int parse_message(char *, int) override { return 0; }
};

}  // namespace

TEST(PsgateBase, StreamNamesFromTheToken)
{
    // Live names end in the two-digit stream type and the key leaves it out: D, 3, 12 give D_3_12
    // and D_3. The other modes end in the link key, with name and key alike, so each session has a
    // stream of its own.
    struct Case {
        const char *mode;
        const char *device;
        int channel;
        int stream_type;
        const char *link;
        std::string name;
        std::string key;
    } cases[] = {
        {"live", "34020000001320000001", 1, 0, "s1", "34020000001320000001_1_00", "34020000001320000001_1"},
        {"live", "D", 3, 12, "s1", "D_3_12", "D_3"},
        {"vod", "D", 2, 1, "sess-9", "D_2_sess-9", "D_2_sess-9"},
        {"down", "D", 0, -1, "x", "D_0_x", "D_0_x"},
        {"talk", "D", 1, 0, "t", "D_1_t", "D_1_t"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Conn conn(c.mode);
        TokenParam p;
        p.device_id = c.device;
        p.channel_id = c.channel;
        p.stream_type = c.stream_type;
        p.link_key = c.link;
        p.user_id = "u";
        conn.MediaSessionInfoSync(&p);
        EXPECT_EQ(conn.identity().stream_name, c.name);
        EXPECT_EQ(conn.get_stream_key(), c.key);
        EXPECT_EQ(conn.get_session_id(), c.link);
        EXPECT_EQ(conn.get_channel_index(), c.channel);
    }
    // Names are cut at 128 characters.
    Conn conn("vod");
    TokenParam p;
    // 120 characters of device, "_1_" and 40 of link key would make 163; the cut leaves 5
    // characters of the link key.
    p.device_id = std::string(120, 'd');
    p.channel_id = 1;
    p.link_key = std::string(40, 's');
    conn.MediaSessionInfoSync(&p);
    EXPECT_EQ(conn.identity().stream_name.size(), 128u);
}

TEST(PsgateBase, UnitdeskOrIdcAgent)
{
    // Either value is enough for the direct way: an idc that is a beginning of "center", or a
    // center that is a beginning of "local", in upper or lower case. Empty counts as a match; one
    // character too many, as in CENTERX, does not.
    struct Case {
        const char *idc;
        const char *center;
        bool direct;
    } cases[] = {
        {"CENTER", "apollo", true}, {"center", "apollo", true},  {"Cen", "apollo", true},
        {"", "apollo", true},       {"CENTERX", "apollo", false}, {"idc-7", "apollo", false},
        {"idc-7", "local", true},   {"idc-7", "LO", true},        {"idc-7", "", true},
        {"idc-7", "localx", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.idc) + "/" + c.center);
        EXPECT_EQ(psgate::TolmConnection::use_unitdesk_directly(c.idc, c.center), c.direct);
    }
}

TEST(PsgateBase, CommandBody)
{
    cJSON *param = cJSON_CreateObject();
    cJSON_AddStringToObject(param, "session_id", "s");
    cJSON_AddNumberToObject(param, "channel_index", 2);
    std::string body = psgate::TolmConnection::make_cmd_body("play_start", param);
    cJSON *root = cJSON_Parse(body.c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(root, "method")->valuestring, "play_start");
    // Points into the parsed tree, so it must be used before cJSON_Delete.
    const char *rid = cJSON_GetObjectItem(root, "request_id")->valuestring;
    // Wall-clock milliseconds.
    EXPECT_GT(std::stoull(rid), 1600000000000ull);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "param"), "channel_index")->valueint, 2);
    cJSON_Delete(root);
    // Without a worker nothing can be sent; the stop stays due.
    Conn conn("live");
    EXPECT_EQ(conn.send_cmd_to_unitdesk(body, "play_start", ""), -1);
    EXPECT_EQ(conn.send_stream_stop(), -1);
    EXPECT_FALSE(conn.is_stop_sent());
    // A mode without a stop command has nothing to send, so the stop counts as done and returns 0.
    Conn other("nothing");
    EXPECT_EQ(other.send_stream_stop(), 0);
    EXPECT_TRUE(other.is_stop_sent());
}
