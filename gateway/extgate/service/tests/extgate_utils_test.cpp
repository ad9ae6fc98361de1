// The gateway's error table and utilities: time texts and clocks, JSON,
// tokens, text conversion, MAC lookup and the XML reader.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "service/err_code.h"
#include "service/gateway_utils.h"

using namespace extgate;

namespace {

void set_zone(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

class ZoneGuard {
public:
    explicit ZoneGuard(const char *tz)
    {
        const char *old = getenv("TZ");
        m_had = old != nullptr;
        if (old) m_old = old;
        set_zone(tz);
    }
    ~ZoneGuard()
    {
        if (m_had) set_zone(m_old.c_str());
        else {
            unsetenv("TZ");
            tzset();
        }
    }

private:
    bool m_had = false;
    std::string m_old;
};

std::string token_for(const std::string &claims, const std::string &key)
{
    char *t = generate_jwt_token(claims.c_str(), key.c_str(), (int)key.size());
    std::string s = t ? t : "";
    jwt_token_free(t);
    return s;
}

}  // namespace

TEST(ExtgateErrCode, TableHoldsEveryCodeOnceWithItsText)
{
    EXPECT_EQ(ErrCode::table().size(), 45u);
    struct Case {
        int code;
        const char *text;
    } cases[] = {{0, "success"},          {2, "invalid param"},  {1000, "invalid param"},
                 {200, "device already exist"}, {1007, "device already exist"}, {202, "device not exist"},
                 {1008, "device not exist"}, {1040, "search failed"}, {1050, "inner error"},
                 {1302, "mq error"}};
    for (const Case &c : cases) {
        ErrCode::Ptr e = ErrCode::find(c.code);
        ASSERT_TRUE(e) << c.code;
        EXPECT_EQ(e->code(), c.code);
        EXPECT_EQ(e->message(), c.text) << c.code;
    }
    // 2 and 1000 share a text but are distinct entries.
    EXPECT_NE(ErrCode::find(2), ErrCode::find(1000));
    EXPECT_FALSE(ErrCode::find(303));
    EXPECT_EQ(ErrCode::message_of(303), "");
}

TEST(ExtgateTime, LayoutsOfOneInstant)
{
    CTime t("2024-03-05 07:08:09", STR_TIME_ISO_BLANK);
    EXPECT_FALSE(t.local());
    EXPECT_EQ(t.ToSince1970(), 1709622489);
    EXPECT_EQ(t.ToStringTime(STR_TIME_DIGITS), "20240305070809");
    EXPECT_EQ(t.ToStringTime(STR_TIME_ISO_T), "2024-03-05T07:08:09");
    EXPECT_EQ(t.ToStringTime(STR_TIME_ISO_BLANK), "2024-03-05 07:08:09");
    EXPECT_EQ(t.ToStringTime(3), "");
    CTime u("20240305070909", STR_TIME_DIGITS);
    EXPECT_EQ(u - t, 60);
    EXPECT_EQ(t - u, -60);
    EXPECT_TRUE(t < u);
    EXPECT_FALSE(u < t);
}

TEST(ExtgateTime, LocalTextIsHeldInTheOtherZone)
{
    ZoneGuard z("Asia/Shanghai");
    // 15:08:09 in Shanghai is 07:08:09 UTC.
    CTime t("2024-03-05T15:08:09", STR_TIME_ISO_T, true);
    EXPECT_EQ(t.ToStringTime(STR_TIME_ISO_T), "2024-03-05T07:08:09");
    CTime back(1709622489, true);
    EXPECT_EQ(back.ToStringTime(STR_TIME_ISO_BLANK), "2024-03-05 15:08:09");
    CTime utc(1709622489, false);
    EXPECT_EQ(utc.ToStringTime(STR_TIME_ISO_BLANK), "2024-03-05 07:08:09");
    EXPECT_EQ(CTime::GetLocalTimeWithMs().size(), 17u);
}

// Time texts and the token clock follow the host's real zone: a fixed
// "+08:00" or a clock shifted by the zone's offset would fail here in two
// of the three zones.
TEST(ExtgateTime, TextsCarryTheRealOffsetAndTheClockIsUnixTime)
{
    struct Case {
        const char *tz;
        const char *offset;
    } cases[] = {{"UTC", "+00:00"}, {"Asia/Shanghai", "+08:00"}, {"America/Sao_Paulo", "-03:00"}};
    for (const Case &c : cases) {
        ZoneGuard z(c.tz);
        std::string s = getUtcTime(1709622489);
        ASSERT_EQ(s.size(), 25u) << s;
        EXPECT_EQ(s.substr(19), c.offset) << c.tz;
        time_t before = time(nullptr);
        uint64_t now = GetCurrentUtcSec();
        time_t after = time(nullptr);
        EXPECT_GE(now, (uint64_t)before) << c.tz;
        EXPECT_LE(now, (uint64_t)after) << c.tz;
        EXPECT_EQ(getCurrentUtcTime().substr(19), c.offset) << c.tz;
    }
}

TEST(ExtgateJson, CompactTextAndNullForBadText)
{
    Json::Value v;
    v["a"] = 1;
    EXPECT_EQ(writer_json_to_string(v), "{\"a\":1}");
    EXPECT_TRUE(reader_string_to_json("{bad").isNull());
    EXPECT_TRUE(reader_string_to_json("").isNull());
    EXPECT_EQ(reader_string_to_json("{\"x\":[1,2]}")["x"][1].asInt(), 2);
}

// Text nested deeper than the JSON reader's limit is bad text like any
// other: a null value, not an exception that would end the thread (the
// configuration centre's, the HTTP server's) that read it.
TEST(ExtgateJson, TooDeepTextIsNullNotAnException)
{
    for (const std::string &t : {std::string(100000, '['), std::string(5000, '{') + "\"a\":1",
                                 "{\"method\":" + std::string(2000, '[') + "}"}) {
        Json::Value v;
        EXPECT_NO_THROW(v = reader_string_to_json(t)) << t.substr(0, 20);
        EXPECT_TRUE(v.isNull());
    }
}

TEST(ExtgateJwt, SignAndVerify)
{
    ZoneGuard z("Asia/Shanghai");
    const std::string key = "stream-secret";
    long long now = (long long)time(nullptr);
    std::string live = "{\"expire_time\":" + std::to_string(now + 120) + ",\"stream_name\":\"dev1\"}";
    std::string past = "{\"expire_time\":" + std::to_string(now - 5) + ",\"stream_name\":\"dev1\"}";
    std::string good = token_for(live, key);
    std::string old = token_for(past, key);
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(old.empty());

    struct Case {
        const char *what;
        std::string key;
        std::string token;
        int key_len;
        const char *stream;
        int plain;   // verify_token_by_passwd
        int stream_ok;  // verify_jwt_stream_token_by_passwd
    } cases[] = {
        {"valid", key, good, (int)key.size(), "dev1", 1, 1},
        {"other stream", key, good, (int)key.size(), "dev2", 1, 0},
        {"expired", key, old, (int)key.size(), "dev1", 0, 0},
        {"wrong key", "other", good, 5, "dev1", 0, 0},
        {"key length 0", key, good, 0, "dev1", 0, 0},
        {"empty token", key, "", (int)key.size(), "dev1", 0, 0},
        {"garbage", key, "a.b.c", (int)key.size(), "dev1", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(verify_token_by_passwd(c.key.c_str(), c.token.c_str(), c.key_len), c.plain) << c.what;
        EXPECT_EQ(verify_jwt_stream_token_by_passwd(c.key.c_str(), c.token.c_str(), c.key_len, c.stream), c.stream_ok)
            << c.what;
    }
    EXPECT_EQ(generate_jwt_token("[1,2]", key.c_str(), (int)key.size()), nullptr);
    EXPECT_EQ(generate_jwt_token("not json", key.c_str(), (int)key.size()), nullptr);
}

TEST(ExtgateText, Gb2312RoundTripOfAnyLength)
{
    const std::string utf8 = "\xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba";  // three Chinese characters
    std::string gb, back;
    ASSERT_EQ(u2g_string(utf8, gb), 0);
    EXPECT_EQ(gb.size(), 6u);
    ASSERT_EQ(g2u_string(gb, back), 0);
    EXPECT_EQ(back, utf8);
    // Longer than any fixed buffer the device names used to pass through.
    std::string long_text;
    for (int i = 0; i < 200; i++) long_text += utf8;
    ASSERT_EQ(u2g_string(long_text, gb), 0);
    ASSERT_EQ(g2u_string(gb, back), 0);
    EXPECT_EQ(back, long_text);

    std::string out = "kept";
    EXPECT_EQ(u2g_string("\xff\xfe bad", out), -1);
    EXPECT_EQ(out, "kept");
    char small[4];
    EXPECT_EQ(g2u(gb.data(), gb.size(), small, sizeof(small)), -1);
    EXPECT_EQ(code_convert("no-such-charset", "utf-8", "a", 1, small, sizeof(small)), -1);
}

TEST(ExtgateMac, LoopbackAndMissingInterface)
{
    char buf[18] = "unchanged";
    getMac(buf, "no-such-if0");
    EXPECT_STREQ(buf, "unchanged");
    getMac(buf, "lo");
    EXPECT_STREQ(buf, "00:00:00:00:00:00");
    std::string first = getFirstETHMac();
    EXPECT_TRUE(first.empty() || first.size() == 17u) << first;
}

TEST(ExtgateXml, LoadAndChildText)
{
    TiXmlDocument bad, empty, good;
    EXPECT_EQ(CXmlParser::load(nullptr, 3, bad), -1);
    EXPECT_EQ(CXmlParser::load("<a>", 0, bad), -1);
    EXPECT_EQ(CXmlParser::load("<a><b></a>", 10, bad), -1);
    const std::string decl = "<?xml version=\"1.0\"?>";
    EXPECT_EQ(CXmlParser::load(decl.c_str(), (int)decl.size(), empty), -2);
    const std::string doc = "<r><name>cam</name><blank/></r>";
    ASSERT_EQ(CXmlParser::load(doc.c_str(), (int)doc.size(), good), 0);
    const TiXmlElement *root = good.RootElement();
    std::string out;
    EXPECT_EQ(CXmlParser::parseEleStr(root, "name", out, true), 0);
    EXPECT_EQ(out, "cam");
    struct Case {
        const char *name;
        bool required;
        int result;
    } cases[] = {{"blank", false, 0}, {"blank", true, -1}, {"absent", false, 0}, {"absent", true, -1}};
    for (const Case &c : cases) {
        std::string o = "x";
        EXPECT_EQ(CXmlParser::parseEleStr(root, c.name, o, c.required), c.result) << c.name << c.required;
        EXPECT_EQ(o, "x");
    }
}
