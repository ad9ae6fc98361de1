// Segment tokens (bound to their stream, refused once expired or under
// another key), the per-worker records of playlist tokens and addresses,
// the request URI split, stream names and the ADTS header of transcoded
// audio.
#include <gtest/gtest.h>


#include <ctime>
#include <string>

#include "config/tolm_config.h"
#include "dash_source.h"
#include "hls_player_connection.h"
#include "net/tolm_server.h"
#include "platform/jwt_helper.h"
#include "tests/support/test_media.h"
#include "token_ipcheck.h"

using namespace qorv::test;

namespace {

const char kKey[] = "segment-token-test-key";
const int64_t kNow = 1800000000;

std::string sign(const std::string &claims, const std::string &key = kKey)
{
    char *t = generate_jwt_token(0, claims.c_str(), key.data(), (int)key.size());
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

// A configuration whose stream secret is set outright (no file, no key
// agent).
class StreamSecretConfig : public TolmConfig {
public:
    explicit StreamSecretConfig(const std::string &secret) { set_stream_secrets(secret, ""); }
};

}  // namespace

// Two servers in one process, each built with its own configuration: each
// verifies play tokens with the stream secret of its own configuration
// only, whatever the other's says.
TEST(DashPlayToken, EachServerVerifiesWithTheConfigurationItWasBuiltWith)
{
    StreamSecretConfig first_config("first-server-stream-secret");
    StreamSecretConfig second_config("second-server-stream-secret");
    TolmServer first{first_config};
    TolmServer second{second_config};
    ASSERT_EQ(first.initialize(), 0);
    ASSERT_EQ(second.initialize(), 0);
    ASSERT_EQ(&first.config(), &first_config);
    ASSERT_EQ(&second.config(), &second_config);

    const std::string claims = "{\"device_id\":\"DEVTWO\",\"expire_time\":" +
                               std::to_string((long long)time(nullptr) + 600) + "}";
    const std::string by_first = sign(claims, "first-server-stream-secret");
    const std::string by_second = sign(claims, "second-server-stream-secret");
    ASSERT_FALSE(by_first.empty());
    ASSERT_FALSE(by_second.empty());
    struct Case {
        const char *name;
        TolmServer *server;
        const std::string *token;
        int result;
    } cases[] = {
        {"first server, its own secret", &first, &by_first, 1},
        {"first server, the other's secret", &first, &by_second, -1},
        {"second server, its own secret", &second, &by_second, 1},
        {"second server, the other's secret", &second, &by_first, -1},
    };
    for (const Case &c : cases) {
        TokenParam out;
        EXPECT_EQ(dash_verify_play_token(c.server, "DEVTWO", *c.token, out), c.result) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(out.device_id, "DEVTWO") << c.name;
        }
    }
}

TEST(DashSegmentToken, BoundToItsStreamAndItsExpiry)
{
    std::string good = generate_ts_token(1, kKey, "tenant-1", "user-1", "D1_2_01", kNow + 180);
    ASSERT_FALSE(good.empty());
    struct Case {
        const char *name;
        std::string token, key, stream;
        int64_t now;
        bool ok;
    } cases[] = {
        {"valid", good, kKey, "D1_2_01", kNow, true},
        {"another stream", good, kKey, "D2_2_01", kNow, false},
        {"prefix of the stream", good, kKey, "D1_2_0", kNow, false},
        {"expired", good, kKey, "D1_2_01", kNow + 181, false},
        {"expiring now", good, kKey, "D1_2_01", kNow + 180, false},
        {"another key", good, "other-key", "D1_2_01", kNow, false},
        {"empty token", "", kKey, "D1_2_01", kNow, false},
        {"empty key", good, "", "D1_2_01", kNow, false},
        // A play JWT for the device names no stream: it opens no segment.
        {"play token", sign("{\"device_id\":\"D1\",\"expire_time\":" + std::to_string(kNow + 100) + "}"), kKey,
         "D1_2_01", kNow, false},
        {"no expiry", sign("{\"stream\":\"D1_2_01\",\"user_id\":\"u\"}"), kKey, "D1_2_01", kNow, false},
        {"tampered", good.substr(0, good.size() - 2) + (good.back() == 'A' ? "BB" : "AA"), kKey, "D1_2_01", kNow,
         false},
    };
    for (const Case &k : cases) {
        SegmentTokenClaims c;
        EXPECT_EQ(verify_ts_token(1, k.key, k.token, k.stream, k.now, &c), k.ok) << k.name;
        if (k.ok) {
            EXPECT_EQ(c.tenant_id, "tenant-1");
            EXPECT_EQ(c.user_id, "user-1");
            EXPECT_EQ(c.stream, "D1_2_01");
            EXPECT_EQ(c.expire_time, kNow + 180);
        }
    }
    // Ids that would break a hand-written JSON text stay inside their claim.
    std::string odd = generate_ts_token(1, kKey, "t\",\"stream\":\"X", "u", "D1_2_01", kNow + 10);
    SegmentTokenClaims c;
    ASSERT_TRUE(verify_ts_token(1, kKey, odd, "D1_2_01", kNow, &c));
    EXPECT_EQ(c.tenant_id, "t\",\"stream\":\"X");
    EXPECT_TRUE(generate_ts_token(1, "", "t", "u", "s", kNow).empty());
}

// A remembered segment token opens its stream until it expires, and only
// while the secret that verified it is still the current or the old one.
TEST(DashSegmentTokenCache, RemembersUntilExpiryOrItsSecretRetires)
{
    const uint64_t cur = dash_text_digest("current"), old = dash_text_digest("old"), next = dash_text_digest("next");
    EXPECT_NE(cur, old);
    SegmentTokenClaims claims;
    claims.tenant_id = "t";
    claims.user_id = "u";
    claims.stream = "D1_2_01";
    claims.expire_time = kNow + 10;

    DashSegmentTokenCache cache;
    EXPECT_TRUE(cache.need_secrets(kNow));
    cache.set_secrets(cur, old, kNow);
    EXPECT_FALSE(cache.need_secrets(kNow));
    EXPECT_TRUE(cache.need_secrets(kNow + 1));
    cache.remember("tok-cur", claims, cur, kNow);
    cache.remember("tok-old", claims, old, kNow);
    SegmentTokenClaims expired = claims;
    expired.expire_time = kNow;
    cache.remember("tok-expired", expired, cur, kNow);  // never kept
    EXPECT_EQ(cache.size(), 2u);

    struct Case {
        const char *name;
        const char *token;
        const char *stream;
        int64_t now;
        bool found;
    } cases[] = {
        {"remembered", "tok-cur", "D1_2_01", kNow, true},
        {"under the old secret", "tok-old", "D1_2_01", kNow + 5, true},
        {"another stream", "tok-cur", "D2_2_01", kNow, false},
        {"never checked", "tok-other", "D1_2_01", kNow, false},
        {"expired", "tok-expired", "D1_2_01", kNow, false},
    };
    for (const Case &k : cases) {
        SegmentTokenClaims c;
        EXPECT_EQ(cache.find(k.token, k.stream, k.now, &c), k.found) << k.name;
        if (k.found) {
            EXPECT_EQ(c.user_id, "u") << k.name;
            EXPECT_EQ(c.expire_time, kNow + 10) << k.name;
        }
    }
    // Rotation: the old secret goes, the current one becomes the old.
    cache.set_secrets(next, cur, kNow + 1);
    EXPECT_TRUE(cache.find("tok-cur", "D1_2_01", kNow + 1, nullptr));
    EXPECT_FALSE(cache.find("tok-old", "D1_2_01", kNow + 1, nullptr));
    // At its expiry the token is gone.
    EXPECT_FALSE(cache.find("tok-cur", "D1_2_01", kNow + 10, nullptr));
    EXPECT_EQ(cache.size(), 0u);
}

TEST(DashSegmentTokenCache, StaysBounded)
{
    DashSegmentTokenCache cache;
    cache.set_secrets(1, 2, kNow);
    SegmentTokenClaims c;
    c.stream = "S";
    for (size_t i = 0; i < DASH_SEGMENT_TOKEN_CACHE_LIMIT * 3; ++i) {
        c.expire_time = kNow + 1 + (int64_t)(i % 7);
        cache.remember("tok-" + std::to_string(i), c, 1, kNow);
        ASSERT_LE(cache.size(), DASH_SEGMENT_TOKEN_CACHE_LIMIT);
    }
    // The newest is kept.
    EXPECT_TRUE(cache.find("tok-" + std::to_string(DASH_SEGMENT_TOKEN_CACHE_LIMIT * 3 - 1), "S", kNow, nullptr));
    cache.sweep(kNow + 100);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(DashTokenIpcheck, RecordsSlideAndExpire)
{
    TokenIpcheckMgr m(1);
    m.set_now_for_test(1000);
    EXPECT_FALSE(m.check_ip("10.0.0.1"));
    EXPECT_FALSE(m.update_ip_expire_time("10.0.0.1"));
    EXPECT_FALSE(m.update_m3u8_token_expire_time("tok"));
    EXPECT_TRUE(m.add_ip("10.0.0.1"));
    EXPECT_TRUE(m.add_m3u8_token("tok"));
    EXPECT_TRUE(m.check_ip("10.0.0.1"));
    EXPECT_TRUE(m.check_m3u8_token("tok"));

    m.set_now_for_test(1100);
    EXPECT_TRUE(m.update_ip_expire_time("10.0.0.1"));  // now expires at 1280
    EXPECT_TRUE(m.update_m3u8_token_expire_time("tok"));
    m.set_now_for_test(1050);
    m.add_ip("10.0.0.1");  // 1230 is earlier than 1280: unchanged
    m.set_now_for_test(1270);
    EXPECT_TRUE(m.check_ip("10.0.0.1"));
    // An expired record admits nobody, even before the sweep removed it.
    m.set_now_for_test(1281);
    EXPECT_FALSE(m.check_ip("10.0.0.1"));
    EXPECT_FALSE(m.check_m3u8_token("tok"));
    EXPECT_EQ(m.ip_count(), 1u);

    m.add_ip("10.0.0.2");  // expires at 1461
    m.set_now_for_test(1461);
    m.clean_expired_info();
    EXPECT_EQ(m.ip_count(), 1u);  // expiring exactly now survives the sweep
    EXPECT_EQ(m.m3u8_count(), 0u);
    m.set_now_for_test(1462);
    m.clean_expired_info();
    EXPECT_EQ(m.ip_count(), 0u);
    m.add_ip("10.0.0.3");
    m.clean_all();
    EXPECT_EQ(m.ip_count(), 0u);
}

TEST(DashRequestUri, Split)
{
    struct Case {
        const char *uri;
        bool ok;
        const char *mode, *name, *format, *token;
    } cases[] = {
        {"/live/D1.m3u8?token=a.b.c", true, "live", "D1", "m3u8", "a.b.c"},
        {"/vod/D1_2_abc-7.ts?token=t&x=1", true, "vod", "D1_2_abc-7", "ts", "t"},
        {"/prefix/live/D1_2_01-init.mp4?token=t", true, "live", "D1_2_01-init", "mp4", "t"},
        {"/live/D1.m3u8", true, "live", "D1", "m3u8", ""},
        {"/live/D1.m3u8?other=1", true, "live", "D1", "m3u8", ""},
        {"/live/D1", false, "", "", "", ""},
        {"/live/.m3u8", false, "", "", "", ""},
        {"noslash.m3u8", false, "", "", "", ""},
        {"/live/D1.", false, "", "", "", ""},
    };
    for (const Case &k : cases) {
        DashRequestUri u;
        ASSERT_EQ(dash_split_uri(k.uri, u), k.ok) << k.uri;
        if (!k.ok) continue;
        EXPECT_EQ(u.mode, k.mode) << k.uri;
        EXPECT_EQ(u.name, k.name) << k.uri;
        EXPECT_EQ(u.format, k.format) << k.uri;
        EXPECT_EQ(u.token, k.token) << k.uri;
    }
}

TEST(DashStreamName, LiveAndRecordings)
{
    EXPECT_EQ(dash_stream_name(PlayMode::live, "D1", "2", 1, "lk"), "D1_2_01");
    EXPECT_EQ(dash_stream_name(PlayMode::live, "D1", "2", 12, "lk"), "D1_2_12");
    std::string a = dash_stream_name(PlayMode::vod, "D1", "2", -1, "session-token_with-dash");
    std::string b = dash_stream_name(PlayMode::vod, "D1", "2", -1, "another-session");
    EXPECT_EQ(a.rfind("D1_2_", 0), 0u);
    EXPECT_NE(a, b);
    // The session's link key (which may be the play token) never shows, and
    // the digest adds no "-" of its own.
    EXPECT_EQ(a.find("session"), std::string::npos);
    EXPECT_EQ(a.find('-'), std::string::npos);
    EXPECT_EQ(a, dash_stream_name(PlayMode::vod, "D1", "2", 5, "session-token_with-dash"));
}

// A segment names its stream up to its own suffix: a device id with "-"
// (other makers' sources are named freely) keeps it, so the segment token
// bound to that stream admits the segment.
TEST(DashSegmentStream, SuffixCutFromTheEnd)
{
    struct Case {
        const char *segment, *stream;
    } cases[] = {
        {"D1_2_01-7", "D1_2_01"},
        {"D1_2_01-init", "D1_2_01"},
        {"D1_2_01-init-3", "D1_2_01"},
        {"cam-7_1_00-12", "cam-7_1_00"},
        {"cam-7_1_00-init", "cam-7_1_00"},
        {"cam-7_1_00-init-2", "cam-7_1_00"},
        {"a-b-c_1_00-0", "a-b-c_1_00"},
        {"D1_2_01", "D1_2_01"},      // no suffix: the name itself
        {"cam-x_1_00", "cam-x_1_00"},  // "-x" is no segment number
        {"-5", "-5"},
        {"", ""},
    };
    for (const Case &k : cases) EXPECT_EQ(dash_segment_stream(k.segment), k.stream) << k.segment;
    // Built names go back to themselves for every mode.
    for (const char *mode : {"live", "vod"}) {
        std::string stream = dash_stream_name(play_mode_of(mode), "dev-9", "1", 0, "lk");
        EXPECT_EQ(dash_segment_stream(stream + "-41"), stream);
        EXPECT_EQ(dash_segment_stream(stream + "-init-1"), stream);
    }
}

TEST(DashAdts, HeaderDescribesTheFrame)
{
    struct Case {
        int rate, channels, payload;
        bool ok;
    } cases[] = {
        {44100, 1, 200, true}, {16000, 2, 1, true}, {8000, 1, 0, true}, {44100, 1, 8184, true},
        {44100, 1, 8185, false}, {12345, 1, 10, false}, {44100, 0, 10, false},
    };
    for (const Case &k : cases) {
        uint8_t h[7];
        ASSERT_EQ(dash_write_adts_header(h, k.rate, k.channels, k.payload), k.ok) << k.rate << "/" << k.payload;
        if (!k.ok) continue;
        std::vector<uint8_t> frame(h, h + 7);
        frame.resize(7 + (size_t)k.payload, 0);
        AdtsHeader a;
        ASSERT_TRUE(parse_adts_header(frame.data(), frame.size(), &a)) << k.rate;
        EXPECT_EQ(a.sample_rate, k.rate);
        EXPECT_EQ(a.channels, k.channels);
        EXPECT_EQ((int)a.frame_length, k.payload + 7);
        EXPECT_TRUE(dash_is_adts(frame.data(), (int)frame.size()));
    }
    const uint8_t raw[8] = {0x21, 0x10, 0x05, 0, 0, 0, 0, 0};
    EXPECT_FALSE(dash_is_adts(raw, 8));
}

TEST(DashLogForm, TokensAreHidden)
{
    EXPECT_EQ(dash_hide_tokens("/live/D1.m3u8?token=a.b.c"), "/live/D1.m3u8?token=***");
    EXPECT_EQ(dash_hide_tokens("http://h:1/live/D.m3u8?token=abc&x=1 token=zz"), "http://h:1/live/D.m3u8?token=***&x=1 token=***");
    EXPECT_EQ(dash_hide_tokens("no secrets"), "no secrets");
    EXPECT_EQ(dash_hide_tokens("token="), "token=***");
}
