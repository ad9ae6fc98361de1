// devgate's message forms, the session header check and the names and
// bearer claims a session derives.
#include <gtest/gtest.h>

#include <cJSON.h>

#include <string>
#include <vector>

#include "devgate_connection.h"
#include "devgate_messages.h"
#include "session_test_util.h"
#include "transport/unitdesk_client.h"

using HandshakeReq = devgate::TolmMessagePayloadHandshakeReq;
using ProgressInfo = devgate::TolmMessagePayloadPlaybackProgressInfo;
using devgate::check_message;
using devgate::progress_date_to_unix_ms;

namespace {

// Runs the message's own encoder and copies the result by length, so zero bytes survive. The
// encoder hands over a new[] buffer, which is released here.
std::string encode(::TolmMessage &m)
{
    char *buf = nullptr;
    int len = 0;
    EXPECT_TRUE(m.encoder(buf, len));
    std::string s(buf, (size_t)len);
    delete[] buf;
    return s;
}

// Builds a wire message by hand, independent of the encoders under test: two type bytes, four
// length bytes, both big-endian, then the JSON. Type 0x0401 with {"timeout":30} gives 04 01 00 00
// 00 0E and 14 payload bytes.
std::string json_message(uint16_t type, const std::string &json)
{
    std::string s(6, '\0');
    s[0] = (char)(type >> 8);
    s[1] = (char)(type & 0xFF);
    uint32_t n = (uint32_t)json.size();
    s[2] = (char)(n >> 24);
    s[3] = (char)(n >> 16);
    s[4] = (char)(n >> 8);
    s[5] = (char)n;
    return s + json;
}

// A header that declares len payload bytes without carrying them, which lets the size limits be
// tested with six bytes. The zero length written by json_message is overwritten.
std::string header(uint16_t type, uint32_t len)
{
    std::string s = json_message(type, "");
    s[2] = (char)(len >> 24);
    s[3] = (char)(len >> 16);
    s[4] = (char)(len >> 8);
    s[5] = (char)len;
    return s;
}

}  // namespace

TEST(DevgateHandshake, FieldWidthsAsRead)
{
    struct Case {
        std::string mode;
        std::string token;
        std::string want_mode;
        std::string want_token;
    };
    // These two sit on either side of the token limit: 2047 characters are kept, 2048 come out
    // empty rather than cut. The mode has no such spare place, since 8 characters still fit in its
    // 8 bytes.
    const std::string long_token(2048, 'a');
    const std::string max_token(2047, 'b');
    const Case cases[] = {
        {"live", "t.k.n", "live", "t.k.n"},
        {"download", "t1", "download", "t1"},      // fills all 8 bytes
        {"downloads", "t2", "", "t2"},             // longer than 8: empty
        {"vod", long_token, "vod", ""},            // 2048 characters: empty token
        {"vod", max_token, "vod", max_token},
    };
    for (const Case &c : cases) {
        std::string json = "{\"mode\":\"" + c.mode + "\",\"token\":\"" + c.token +
                           "\",\"role\":1,\"stream_name\":\"DEV1\",\"public_key\":\"PK\"}";
        std::string msg = json_message(0x0001, json);
        HandshakeReq req;
        // An over-long field doesn't fail the message: decoding succeeds, that one field is empty
        // and the others keep their values.
        ASSERT_TRUE(req.decoder(msg.data(), (int)msg.size())) << c.mode;
        EXPECT_EQ(req.get_play_mode(), c.want_mode) << c.mode;
        EXPECT_EQ(std::string(req.get_token()), c.want_token) << c.mode;
        EXPECT_EQ(req.get_role(), 1);
        EXPECT_STREQ(req.get_stream_name(), "DEV1");
        EXPECT_STREQ(req.get_public_key(), "PK");
    }
}

TEST(DevgateHandshake, RoundTripAndBadJson)
{
    HandshakeReq a;
    a.set_play_mode("download");
    a.set_token("ABCDEF");
    a.set_role(0);
    a.set_stream_name("D9");
    std::string wire = encode(a);
    HandshakeReq b;
    ASSERT_TRUE(b.decoder(wire.data(), (int)wire.size()));
    EXPECT_EQ(b.get_play_mode(), "download");
    EXPECT_STREQ(b.get_token(), "ABCDEF");
    EXPECT_EQ(b.get_role(), 0);

    // Three ways to fail: JSON that ends early, an array where an object is expected, and a role
    // far beyond the range of an int.
    for (const std::string &bad : {std::string("{\"mode\":"), std::string("[1,2]"), std::string("{\"role\":1e20}")}) {
        std::string msg = json_message(0x0001, bad);
        HandshakeReq r;
        EXPECT_FALSE(r.decoder(msg.data(), (int)msg.size())) << bad;
    }
}

TEST(DevgateProgress, ClockOnlyWhenSetAndWidths)
{
    ProgressInfo p;
    p.set_playback_file_duration(100);
    p.set_playback_cur_time(7);
    p.set_playback_cur_date_time("1704135845000");
    std::string wire = encode(p);
    // substr(6) skips the header. The exact comparison also proves that cur_date_clock is left out
    // while it is unset.
    EXPECT_EQ(wire.substr(6), "{\"duration\":100,\"cur_time\":7,\"cur_date_time\":\"1704135845000\"}");

    p.set_playback_cur_date_clock("20240102030405");
    wire = encode(p);
    EXPECT_NE(wire.find("\"cur_date_clock\":\"20240102030405\""), std::string::npos);

    // Empty or over 15 characters changes nothing.
    p.set_playback_cur_date_clock("");
    p.set_playback_cur_date_clock("0123456789abcdef");
    EXPECT_EQ(p.get_playback_cur_date_clock(), "20240102030405");

    // A date text of 17 or more characters decodes as empty; 16 too (no
    // room for the terminating zero); 15 fits.
    const std::pair<std::string, std::string> cases[] = {
        {"20240102030405123", ""}, {"2024010203040512", ""}, {"202401020304051", "202401020304051"}};
    for (const auto &c : cases) {
        std::string msg = json_message(0x0210, "{\"duration\":1,\"cur_time\":2,\"cur_date_time\":\"" + c.first + "\"}");
        ProgressInfo q;
        // The over-long date is no decoding error, and the numbers beside it must still arrive.
        ASSERT_TRUE(q.decoder(msg.data(), (int)msg.size()));
        EXPECT_EQ(q.get_playback_cur_date_time(), c.second) << c.first;
        EXPECT_EQ(q.get_playback_file_duration(), 1);
        EXPECT_EQ(q.get_playback_cur_time(), 2);
    }
}

TEST(DevgateProgress, DateTextAsLocalTime)
{
    // The date text carries no zone, so the result depends on the process time zone, which has to
    // be set before the first conversion.
    sesstest::use_shanghai_time();
    // 2024-01-02 03:04:05 in Shanghai (UTC+8) is 2024-01-01T19:04:05Z.
    EXPECT_EQ(progress_date_to_unix_ms("20240102030405"), "1704135845000");
    EXPECT_EQ(progress_date_to_unix_ms("2024-01-02 03:04:05"), "1704135845000");
    // Text that is no date gives an empty string, not "0", so it can't be taken for a time in
    // 1970.
    EXPECT_EQ(progress_date_to_unix_ms("garbage-date"), "");
}

TEST(DevgateWire, CheckMessage)
{
    // want is the return value: 0 asks for more bytes, -1 rejects the stream, and a positive
    // number is the size of the complete message including its header. A message without payload
    // is therefore complete at 6.
    struct Case {
        std::string bytes;
        int want;
    };
    std::string ping = json_message(0x0401, "{\"timeout\":30}");
    // The limit is 0x100000 (1048576) payload bytes. One byte more is refused from the header
    // alone, without waiting for the payload.
    const Case cases[] = {
        {"", 0},
        {std::string("\x04\x01\x00", 3), 0},                      // short header
        {ping, (int)ping.size()},                                 // whole message
        {ping.substr(0, ping.size() - 1), 0},                     // payload incomplete
        {header(0x0102, 0x100000), 0},                            // largest payload: wait for it
        {header(0x0102, 0x100001), -1},                           // over the limit
        {header(0x0102, 0x400001), -1},
        {header(0x0102, 0xFFFFFFFF), -1},
        {header(0x0000, 0), -1},                                  // unknown types
        {header(0x0003, 0), -1},
        {header(0x0213, 0), -1},
        {header(0x0312, 0), -1},
        {header(0x0501, 0), -1},                                  // HTTP reply tag: never on the wire
        {header(0x0311, 0), 6},
        {header(0x0209, 0), 6},
    };
    for (const Case &c : cases) {
        TolmMessageHeader h{};
        EXPECT_EQ(check_message((const unsigned char *)c.bytes.data(), c.bytes.size(), &h), c.want)
            << "case of " << c.bytes.size() << " bytes";
    }
}

TEST(DevgateNames, StreamNamesFromTokenFacts)
{
    // For live, name ends in the stream type and key leaves it out, so both stream types of a
    // channel share a key. The other accepted modes put the link in both. Channels are padded to
    // three digits, and longer ones are not cut.
    struct Case {
        std::string mode;
        std::string dev;
        int ch;
        int st;
        std::string link;
        std::string name;
        std::string key;
    };
    const Case cases[] = {
        {"live", "D", 7, 1, "k", "D_007_01", "D_007"},
        {"live", "CAM", 1234, 0, "k", "CAM_1234_00", "CAM_1234"},
        {"vod", "D", 7, 1, "k", "D_007_k", "D_007_k"},
        {"down", "D", 7, 1, "k", "D_007_k", "D_007_k"},
        {"talk", "D", 7, 1, "k", "D_007_k", "D_007_k"},
        {"download", "D", 7, 1, "k", "", ""},
    };
    for (const Case &c : cases) {
        // Starting from non-empty strings shows that an unknown mode such as "download" clears
        // both outputs instead of leaving old values.
        std::string name = "x", key = "y";
        devgate::DevgateConnection::make_stream_names(c.mode, c.dev, c.ch, c.st, c.link, name, key);
        EXPECT_EQ(name, c.name) << c.mode;
        EXPECT_EQ(key, c.key) << c.mode;
    }
    // At most 128 characters.
    std::string name, key;
    devgate::DevgateConnection::make_stream_names("vod", std::string(200, 'd'), 1, 0, "k", name, key);
    EXPECT_EQ(name.size(), 128u);
}

// The claims are compared as text, including the one space after qorvIss. Issue time 03:04:05 plus
// 120 seconds gives expiry 03:06:05, both written with the +08:00 offset.
TEST(DevgateBearer, ClaimsForUnitdesk)
{
    sesstest::use_shanghai_time();
    // 2024-01-01T19:04:05Z
    std::string c = unitdesk_bearer_claims(1704135845, 120, "devgate");
    EXPECT_EQ(c, "{\"qorvExp\":\"2024-01-02T03:06:05+08:00\",\"qorvIat\":\"2024-01-02T03:04:05+08:00\","
                 "\"qorvIss\": \"devgate\"}");
    // Parsing shows that the text is valid JSON. The parsed tree belongs to the test and has to be
    // deleted.
    cJSON *j = cJSON_Parse(c.c_str());
    ASSERT_NE(j, nullptr);
    cJSON_Delete(j);
}
