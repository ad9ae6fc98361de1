// devgate's reading of media JWTs: an RFC 3339 "expire_date_time" decides
// the expiry when present (and "expire_time" is then not looked at), and the
// recording of a playback comes from "file_path".
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <string>

#include "devgate_url_token.h"
#include "playtoken/jwt.h"

namespace {

const std::string kSecret = "devgate-url-token-secret-0123456";

// Unix seconds as an RFC 3339 text in UTC with a numeric offset.
std::string rfc3339(time_t t)
{
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S+00:00", &tmv);
    return buf;
}

struct Claims {
    std::string expire_date_time;  // empty: absent
    long long expire_time = 0;     // 0: absent
    std::string file_path;
    std::string file;
};

std::string sign(const Claims &c)
{
    nlohmann::json jwt = nlohmann::json::object();
    jwt["device_id"] = "DEV1";
    jwt["channel_id"] = 1;
    jwt["play_mode"] = "vod";
    if (!c.expire_date_time.empty()) jwt["expire_date_time"] = c.expire_date_time;
    if (c.expire_time != 0) jwt["expire_time"] = (long long)c.expire_time;
    if (!c.file_path.empty()) jwt["file_path"] = c.file_path;
    if (!c.file.empty()) jwt["file"] = c.file;
    std::string out;
    playtoken::jwt_sign_hs256(kSecret, jwt, out);
    return out;
}

TEST(DevgateUrlToken, ExpireDateTimeDecidesAndFilePathNamesTheRecording)
{
    const time_t now = time(nullptr);
    struct Case {
        const char *what;
        Claims claims;
        int result;
        const char *file;
    };
    const Case cases[] = {
        {"date ahead, no expire_time", {rfc3339(now + 600), 0, "", ""}, 1, ""},
        {"date passed wins over a later expire_time", {rfc3339(now - 600), now + 600, "", ""}, -1, ""},
        {"date ahead wins over a passed expire_time", {rfc3339(now + 600), now - 600, "", ""}, 1, ""},
        {"date that does not parse", {"soon", now + 600, "", ""}, -1, ""},
        {"no date, expire_time ahead", {"", now + 600, "", ""}, 1, ""},
        {"no date, expire_time passed", {"", now - 600, "", ""}, -1, ""},
        {"neither", {"", 0, "", ""}, -1, ""},
        {"file_path is the recording", {"", now + 600, "rec/2026/a.zuq", ""}, 1, "rec/2026/a.zuq"},
        {"a file claim is not devgate's", {"", now + 600, "", "other.zuq"}, 1, ""},
    };
    MediaUrlTokenManager tokens(4, nullptr, devgate_url_token_rules());
    for (const Case &k : cases) {
        TokenParam p;
        EXPECT_EQ(tokens.VerifyToken("DEV1", sign(k.claims), kSecret, p), k.result) << k.what;
        if (k.result > 0) {
            EXPECT_EQ(p.file, k.file) << k.what;
            EXPECT_EQ(p.channel_id, 1) << k.what;
        }
    }
}

// The shared store keeps its own reading (playhub's tokens have no date
// claim and name the recording "file").
TEST(DevgateUrlToken, TheSharedStoreKeepsItsOwnReading)
{
    const time_t now = time(nullptr);
    MediaUrlTokenManager shared(4, nullptr);
    TokenParam p;
    EXPECT_EQ(shared.VerifyToken("DEV1", sign({rfc3339(now + 600), 0, "", ""}), kSecret, p), -1);
    EXPECT_EQ(shared.VerifyToken("DEV1", sign({rfc3339(now - 600), now + 600, "a", "b"}), kSecret, p), 1);
    EXPECT_EQ(p.file, "b");
}

}  // namespace
