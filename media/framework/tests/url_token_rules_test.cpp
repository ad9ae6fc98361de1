// The servers' play-URL token rules side by side: one store class, each
// server's rules (as the server builds its store from them) against the same
// descriptions and JWTs, each row giving every server's verdict.  A server's
// own token tests pin its behaviour through its whole road; this table pins
// that the rules alone make the difference.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/tolm_time.h"
#include "dash_url_token.h"
#include "devgate_url_token.h"
#include "platform/jwt_helper.h"
#include "platform/media_url_token.h"
#include "platform/redis_pool.h"
#include "platform/stream_token.h"
#include "psgate_url_token.h"
#include "tests/token_test_util.h"

using namespace token_test;

namespace {

// Gives one description or one JWT to four token stores that differ in their rules, and compares
// what each made of it with a row of expected verdicts. rules_of picks the rules, Stores builds
// the managers from them, made_of reduces a token record to a Verdict, and verdict_text turns both
// sides into text for comparison. Enum Server is the index shared by stores, names and verdict
// columns, so their order must agree. Descriptions leave a record that is then verified by its
// short token, while JWTs are verified directly and must leave none.
const std::string kSecret = "rules-stream-secret";
const std::string kDevice = "dev-rules";

// SERVERS is the count and sizes the arrays, so it must stay last. A new server also needs its
// name, its rules and a column in each table; a column left out is zero-initialised and reads as
// refused.
enum Server { SHARED, DEVGATE, PSGATE, DASH, SERVERS };
const char *const kNames[SERVERS] = {"shared", "devgate", "psgate", "dash"};

// The default branch serves SHARED with plain default rules. A server added to the enum without a
// case here would quietly be tested with those too.
UrlTokenStoreRules rules_of(Server s)
{
    switch (s) {
    case DEVGATE: return devgate_url_token_rules();
    case PSGATE: return psgate_url_token_rules();
    case DASH: return dash_url_token_rules();
    default: return UrlTokenStoreRules();
    }
}

// One store per server, short tokens on, no Redis at all (descriptions are
// kept in memory; nothing here needs another instance).
struct Stores {
    Stores()
    {
        for (int s = 0; s < SERVERS; ++s) {
            UrlTokenStoreRules r = rules_of((Server)s);
            // Set on top of the server's own rules, and before r is moved into the manager below;
            // a later change to r would not reach the store.
            r.short_token_mode = 1;
            store[s] = std::make_unique<MediaUrlTokenManager>(100 + s, nullptr, std::move(r));
            store[s]->set_redis_pool(&no_redis);
        }
    }
    // Declared before the stores, which are given its address: members are destroyed in reverse
    // order, so the pool outlives them.
    RedisConnectPool no_redis;  // never initialised
    std::unique_ptr<MediaUrlTokenManager> store[SERVERS];
};

std::string short_token()
{
    std::string t;
    // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(StreamToken::GenerateToken(t, kSecret, 600), 0);
    return t;
}

// What a store made of a description or a JWT: refused, or the fields the
// rules read differently.
struct Verdict {
    // Has no default of its own, so each row begins with it; the fields after it have defaults,
    // which lets {true, 2} stand for channel 2 and nothing else set. Rows are positional, so
    // reordering these fields changes their meaning.
    bool accepted;
    int channel_id = 0;
    std::string vod_type;
    std::string play_mode;
    int start_pos = 0;
    std::string file;
};

// Comparing texts makes a failure print all the fields at once. A refused verdict shows none of
// its fields, so they cannot cause a mismatch.
std::string verdict_text(const Verdict &v)
{
    if (!v.accepted) return "refused";
    return "channel " + std::to_string(v.channel_id) + ", vod_type '" + v.vod_type + "', play_mode '" + v.play_mode +
           "', start_pos " + std::to_string(v.start_pos) + ", file '" + v.file + "'";
}

// A null record is how a refusal arrives. The fields are copied, so the verdict stays valid
// whatever later happens to the record.
Verdict made_of(const TokenParam *p)
{
    if (!p) return Verdict{false};
    return Verdict{true, p->channel_id, p->vod_type, p->play_mode, p->start_pos, p->file};
}

}  // namespace

TEST(UrlTokenRules, EachServersRulesReadTheSameDescriptionTheirWay)
{
    const Verdict refused{false};
    struct Case {
        const char *name;
        std::string fields;  // besides device_id and url_token
        // Columns follow enum Server, and psgate, the third, is the one that departs. The channel
        // text "2" gives it 2 and the others 0, while "two" is refused by it alone. Start position
        // 99999999999 is past INT_MAX: the others hold it at INT_MAX, psgate reads 0.
        Verdict verdict[SERVERS];
    } cases[] = {
        {"plain numbers", "\"channel_id\":2,\"start_pos\":7",
         {{true, 2, "", "", 7}, {true, 2, "", "", 7}, {true, 2, "", "", 7}, {true, 2, "", "", 7}}},
        {"channel as a decimal text", "\"channel_id\":\"2\"",
         {{true, 0}, {true, 0}, {true, 2}, {true, 0}}},
        {"channel a text that is no number", "\"channel_id\":\"two\"", {{true, 0}, {true, 0}, refused, {true, 0}}},
        {"channel neither number nor text", "\"channel_id\":true", {{true, 0}, {true, 0}, refused, {true, 0}}},
        {"no channel", "\"stream_type\":1", {refused, refused, refused, refused}},
        {"lifetime a negative text", "\"channel_id\":1,\"url_expire_seconds\":\"-3\"",
         {{true, 1}, {true, 1}, refused, {true, 1}}},
        {"lifetime a negative number", "\"channel_id\":1,\"url_expire_seconds\":-3",
         {refused, refused, refused, refused}},
        {"start position past the int range", "\"channel_id\":1,\"start_pos\":\"99999999999\"",
         {{true, 1, "", "", INT_MAX}, {true, 1, "", "", INT_MAX}, {true, 1}, {true, 1, "", "", INT_MAX}}},
        {"recording kind in download_type", "\"channel_id\":1,\"download_type\":\"cloud\"",
         {{true, 1}, {true, 1}, {true, 1, "cloud"}, {true, 1}}},
        {"recording kind in type", "\"channel_id\":1,\"type\":\"local\"",
         {{true, 1, "local"}, {true, 1, "local"}, {true, 1}, {true, 1, "local"}}},
        {"vod_type wins over both", "\"channel_id\":1,\"vod_type\":\"v\",\"type\":\"t\",\"download_type\":\"d\"",
         {{true, 1, "v"}, {true, 1, "v"}, {true, 1, "v"}, {true, 1, "v"}}},
        {"play mode named", "\"channel_id\":1,\"play_mode\":\"vod\"",
         {{true, 1}, {true, 1}, {true, 1, "", "vod"}, {true, 1}}},
    };
    for (const Case &c : cases) {
        // New stores and a new token for each row, so a record left by an earlier description
        // cannot answer for this one.
        Stores stores;
        const std::string token = short_token();
        // The row's fields are spliced in as raw JSON members after a comma, so a row must hold at
        // least one complete member or the description would not parse.
        const std::string description =
            "{\"device_id\":\"" + kDevice + "\",\"url_token\":\"" + token + "\"," + c.fields + "}";
        for (int s = 0; s < SERVERS; ++s) {
            SCOPED_TRACE(std::string(c.name) + ", " + kNames[s]);
            // The returned record is turned into a verdict at once, before VerifyToken works on
            // the same store.
            const Verdict got = made_of(stores.store[s]->AddUrlToken(description, kSecret));
            EXPECT_EQ(verdict_text(got), verdict_text(c.verdict[s]));
            // A refused description returned no record, so there is nothing to look up by its
            // token.
            if (!got.accepted) continue;
            // The stored record is what a player presenting the token gets.
            TokenParam out;
            EXPECT_EQ(stores.store[s]->VerifyToken(kDevice, token, kSecret, out), 1);
            EXPECT_EQ(verdict_text(made_of(&out)), verdict_text(c.verdict[s]));
        }
    }
}

TEST(UrlTokenRules, EachServersRulesReadTheSameJwtTheirWay)
{
    // The clock is read once and all times derive from it. The margins of 600 and 3600 seconds are
    // far longer than the test runs, so no row changes its verdict on the way.
    const long long now = (long long)jwt_unix_now();
    const std::string ahead = std::to_string(now + 600);
    const std::string header = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";
    const std::string future = TolmTime::seconds((uint64_t)now + 3600).to_rfc3339();
    const std::string past = TolmTime::seconds((uint64_t)now - 3600).to_rfc3339();
    const Verdict refused{false};
    struct Case {
        const char *name;
        std::string claims;  // besides device_id
        // Two rows together show who reads expire_date_time: alone and ahead, it is accepted by
        // devgate and psgate and refused by the other two; passed, with expire_time ahead, the
        // verdicts swap. A missing channel claim gives -1 in psgate and 0 elsewhere, and devgate
        // takes file_path where the others take file.
        Verdict verdict[SERVERS];
        // Placed last and defaulted, so that rows can leave it out; the final row names another
        // device, which no store accepts.
        std::string device = kDevice;
    } cases[] = {
        {"expire_time ahead", "\"expire_time\":" + ahead + ",\"channel_id\":3",
         {{true, 3}, {true, 3}, {true, 3}, {true, 3}}},
        {"expire_date_time ahead, no expire_time", "\"expire_date_time\":\"" + future + "\",\"channel_id\":3",
         {refused, {true, 3}, {true, 3}, refused}},
        {"expire_date_time passed wins over expire_time ahead",
         "\"expire_date_time\":\"" + past + "\",\"expire_time\":" + ahead + ",\"channel_id\":3",
         {{true, 3}, refused, refused, {true, 3}}},
        {"no channel claim", "\"expire_time\":" + ahead, {{true, 0}, {true, 0}, {true, -1}, {true, 0}}},
        {"recording kind in type", "\"expire_time\":" + ahead + ",\"channel_id\":1,\"type\":\"cloud\"",
         {{true, 1, "cloud"}, {true, 1, "cloud"}, {true, 1}, {true, 1, "cloud"}}},
        {"recording file in file and file_path",
         "\"expire_time\":" + ahead + ",\"channel_id\":1,\"file\":\"/f\",\"file_path\":\"/p\"",
         {{true, 1, "", "", 0, "/f"}, {true, 1, "", "", 0, "/p"}, {true, 1, "", "", 0, "/f"},
          {true, 1, "", "", 0, "/f"}}},
        {"other device", "\"expire_time\":" + ahead, {refused, refused, refused, refused}, "dev-other"},
    };
    // One set of stores serves all the rows, which is sound as long as a JWT leaves no record; the
    // count after the loop checks that.
    Stores stores;
    for (const Case &c : cases) {
        // Signed with the secret that VerifyToken is given, so a refusal comes from the claims and
        // not from the signature.
        const std::string jwt = make_jwt(header, "{\"device_id\":\"" + c.device + "\"," + c.claims + "}", kSecret);
        for (int s = 0; s < SERVERS; ++s) {
            SCOPED_TRACE(std::string(c.name) + ", " + kNames[s]);
            TokenParam out;
            const int r = stores.store[s]->VerifyToken(kDevice, jwt, kSecret, out);
            // The output is read only when the result is 1. Any other result becomes refused here,
            // so 0 needs the separate check below to be told from a real refusal.
            EXPECT_EQ(verdict_text(r == 1 ? made_of(&out) : refused), verdict_text(c.verdict[s]));
            EXPECT_NE(r, 0);  // a JWT never waits
        }
    }
    for (int s = 0; s < SERVERS; ++s) EXPECT_EQ(stores.store[s]->get_token_count(), 0u) << kNames[s];
}

// Each server's line of a parsed description, from its rules' template: the
// token appears masked or not at all, never whole.
TEST(UrlTokenRules, EachServersDescriptionLine)
{
    Stores stores;
    const std::string token = short_token();
    const std::string description = "{\"device_id\":\"" + kDevice + "\",\"channel_id\":4,\"stream_type\":1,"
                                    "\"user_id\":\"u1\",\"url_once\":true,\"url_expire_seconds\":60,"
                                    "\"max_play_duration\":30,\"url_token\":\"" + token + "\"}";
    // Uses the project's own masking function, so the expected line follows its form instead of
    // repeating it here.
    const std::string masked = token_log_form(token);
    const std::string shared_line =
        "[token]param device_id:" + kDevice + ", channel_id:4, stream_type:1, vod_type:, record_type:, "
        "access_mode:, protocol_type:, user_id:u1, user_type:, tenant_id:, link_key:, start_time:, end_time:, "
        "file:, start_pos:0, inner_addr:, url_expire_seconds:60, url_once:1, url_token:" +
        masked + ", need_create_url:0, max_play_duration:30";
    // Matched character for character, spacing included. Fields absent from the description print
    // as nothing or 0, and url_once true prints as 1. The psgate line leaves the token out, and
    // the dash line has *** for link_key even though the description gives none.
    const std::string lines[SERVERS] = {
        shared_line,
        shared_line,
        "url_once:1, need_create_url:0, start_pos:0, device_id:" + kDevice + ", channel_id:4, stream_type:1, "
        "access_mode:,protocol_type:, user_id:u1, user_type:, vod_type or download_type:, tenant_id:, link:, "
        "start_time:, end_time:, file:,innner_addr:, url_expire_seconds:60",
        "[token]param device_id:" + kDevice + ", channel_id:4, stream_type:1, vod_type:, record_type:, "
        "access_mode:, protocol_type:, user_id:u1, tenant_id:, link_key:***, inner_addr:, url_expire_seconds:60, "
        "url_once:1, url_token:***, need_create_url:0",
    };
    for (int s = 0; s < SERVERS; ++s) {
        SCOPED_TRACE(kNames[s]);
        // A new capture for each server, started before the description is added. The shared and
        // devgate lines are identical, so with one capture for the whole loop the first could
        // satisfy the check of the second.
        LogCapture log;
        ASSERT_NE(stores.store[s]->AddUrlToken(description, kSecret), nullptr);
        EXPECT_TRUE(log.contains(lines[s])) << log.text();
        // Looks through the whole captured log and not just the expected line, so a token printed
        // by another message fails as well.
        EXPECT_FALSE(log.contains(token)) << log.text();
    }
}
