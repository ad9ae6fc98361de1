// The play-token store as bridgeline's server builds it, against a real
// Redis: descriptions posted with their play mode, kept in memory and under
// bridgeline's own Redis prefix, found again by a second store (another
// instance) that shares the Redis, once-only tokens admitted by exactly one
// instance, media JWTs that must carry an expiry, and the sweep.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "bridgeline_token_store.h"
#include "platform/jwt_helper.h"
#include "platform/redis_pool.h"
#include "platform/stream_token.h"
#include "tests/support/redis_server.h"

using Brakmont::MediaSessionInfo;

namespace {

const std::string kSecret = "stream-secret-for-tests";
const std::string kPrefix = "PAAS:URL:BRIDGELINE_MEDIA:";

// What a server is told; hands each new token to one waiting session
// (answers 1 once per wait it was given).  Called on the store's thread.
class Handler : public MediaUrlTokenHandler {
public:
    int OnNewToken(const std::string &token, const TokenParam &param) override
    {
        if (waiting <= 0) return 0;
        waiting--;
        given.push_back(token);
        modes.push_back(param.play_mode);
        return 1;
    }
    void OnTokenRefused(const std::string &token, const char *) override { refused.push_back(token); }
    void wait_for_one() { waiting++; }

    int waiting = 0;
    std::vector<std::string> given, modes, refused;
};

// The store as bridgeline's server builds it, driven as the server loop
// drives it: every call on this thread, the Redis thread's results applied
// here when it wakes this thread, the clock the test's.
class ServerStore {
public:
    ServerStore(MediaUrlTokenHandler *handler, bool short_tokens, RedisConnectPool *pool)
        : m_store(Brakmont::MakeUrlTokenManager(103, handler, short_tokens, pool, [this] { return now; }))
    {
        if (short_tokens)
            m_store->StartRedisWorker([this] {
                std::lock_guard<std::mutex> l(m_lock);
                m_woken = true;
                m_cond.notify_all();
            });
    }
    ~ServerStore() { m_store->StopRedisWorker(); }

    // A description posted on a route of `play_mode`: 0 and the stored
    // record in `stored`, or -1.
    int AddUrlToken(const std::string &description, const std::string &play_mode, const std::string &secret,
                    MediaSessionInfo &stored)
    {
        std::string with_mode = url_token_description_with_play_mode(description, play_mode);
        if (with_mode.empty()) return -1;
        TokenParam *record = m_store->AddUrlToken(with_mode, secret);
        if (!record) return -1;
        static_cast<TokenParam &>(stored) = *record;
        return 0;
    }
    int VerifyToken(const std::string &device, const std::string &token, const std::string &secret,
                    MediaSessionInfo &out)
    {
        return m_store->VerifyToken(device, token, secret, out);
    }
    size_t TokenCount() const { return m_store->get_token_count(); }
    void Sweep() { m_store->ClearExpireTokenPerSecond(); }

    // Applies the Redis results as they come until `done` holds; false
    // when nothing more came for `ms`.
    bool run_until(const std::function<bool()> &done, int ms = 15000)
    {
        for (;;) {
            m_store->RunRedisResults();
            if (done()) return true;
            std::unique_lock<std::mutex> l(m_lock);
            if (!m_cond.wait_for(l, std::chrono::milliseconds(ms), [this] { return m_woken; })) return done();
            m_woken = false;
        }
    }
    bool redis_idle()
    {
        return run_until([this] { return m_store->redis_work_in_flight() == 0; });
    }

    uint64_t now = (uint64_t)time(nullptr);

private:
    std::unique_ptr<MediaUrlTokenManager> m_store;
    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_woken = false;
};

qorv::test::RedisServer *g_redis = nullptr;
RedisConnectPool *g_pool = nullptr;

class BridgelineTokenStore : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_redis = new qorv::test::RedisServer();
        ASSERT_EQ(g_redis->start(), 0);
        g_pool = new RedisConnectPool();
        ASSERT_EQ(g_pool->init(115, g_redis->host(), (uint16_t)g_redis->port(), "", 0, 2, 4), 0);
    }
    static void TearDownTestSuite()
    {
        delete g_pool;
        delete g_redis;
    }

    static std::string short_token(int64_t lifetime = 300)
    {
        std::string t;
        EXPECT_EQ(StreamToken::GenerateToken(t, kSecret, lifetime), 0);
        return t;
    }
    static std::string description(const std::string &token, const std::string &device, bool once,
                                   int expire_seconds = 120, bool need_url = true)
    {
        std::string d = "{\"url_token\":\"" + token + "\",\"device_id\":\"" + device + "\",\"channel_id\":1";
        if (once) d += ",\"url_once\":true";
        if (expire_seconds > 0) d += ",\"url_expire_seconds\":" + std::to_string(expire_seconds);
        if (need_url) d += ",\"need_create_url\":true";
        return d + ",\"play_mode\":\"talk\"}";
    }
    static bool wait_redis_idle(ServerStore &s) { return s.redis_idle(); }
};

TEST_F(BridgelineTokenStore, PostedDescriptionCarriesTheRoutesPlayModeIntoRedis)
{
    Handler h;
    ServerStore store(&h, true, g_pool);
    std::string token = short_token();
    MediaSessionInfo stored;
    ASSERT_EQ(store.AddUrlToken(description(token, "dev-1", false), "vod", kSecret, stored), 0);
    EXPECT_EQ(stored.play_mode, "vod");
    EXPECT_EQ(stored.device_id, "dev-1");
    ASSERT_TRUE(wait_redis_idle(store));
    bool found = false;
    std::string value = g_redis->get(kPrefix + token, &found);
    ASSERT_TRUE(found);
    EXPECT_NE(value.find("\"play_mode\":\"vod\""), std::string::npos) << value;
    EXPECT_FALSE(g_redis->get("PAAS:URL:EXTGATE_MEDIA:" + token, &found).size() > 0 || found);

    MediaSessionInfo out;
    EXPECT_EQ(store.VerifyToken("dev-1", token, kSecret, out), 1);
    EXPECT_EQ(out.play_mode, "vod");
    EXPECT_EQ(store.VerifyToken("dev-1", token, kSecret, out), 1);  // reusable
    EXPECT_EQ(store.VerifyToken("dev-2", token, kSecret, out), -1);
    EXPECT_EQ(store.VerifyToken("dev-1", token, "other-secret", out), -1);
    // The same token again while it is held.
    EXPECT_EQ(store.AddUrlToken(description(token, "dev-1", false), "live", kSecret, stored), -1);
}

TEST_F(BridgelineTokenStore, RefusedDescriptions)
{
    ServerStore store(nullptr, true, g_pool);
    MediaSessionInfo stored;
    std::string token = short_token();
    const std::string cases[] = {
        "",
        "not json",
        "[1,2]",
        "{\"url_token\":\"" + token + "\",\"channel_id\":1}",                          // no device
        "{\"url_token\":\"" + token + "\",\"device_id\":\"d\",\"channel_id\":-1}",     // bad channel
        "{\"device_id\":\"d\",\"channel_id\":1}",                                      // no token
        "{\"url_token\":\"abc_1_2\",\"device_id\":\"d\",\"channel_id\":1}",            // bad signature
        "{\"url_token\":\"" + short_token(-10) + "\",\"device_id\":\"d\",\"channel_id\":1}",  // expired
        "{\"url_token\":\"" + token + "\",\"device_id\":\"d\",\"channel_id\":1,\"url_expire_seconds\":-1}",
        "{\"url_token\":\"" + token + "\",\"device_id\":\"" + std::string(70000, 'd') + "\",\"channel_id\":1}",
    };
    for (const std::string &c : cases) EXPECT_EQ(store.AddUrlToken(c, "live", kSecret, stored), -1) << c.substr(0, 80);
    EXPECT_EQ(store.TokenCount(), 0u);
}

TEST_F(BridgelineTokenStore, WithoutLifetimeTheDescriptionLivesAsLongAsItsToken)
{
    ServerStore store(nullptr, true, g_pool);
    std::string token = short_token(200);
    MediaSessionInfo stored;
    ASSERT_EQ(store.AddUrlToken(description(token, "dev-ttl", false, 0), "live", kSecret, stored), 0);
    ASSERT_TRUE(wait_redis_idle(store));
    long long ttl = g_redis->ttl(kPrefix + token);
    EXPECT_GT(ttl, 150);
    EXPECT_LE(ttl, 201);
}

TEST_F(BridgelineTokenStore, SecondInstanceReloadsFromRedisAndHandsItToTheWaitingSession)
{
    Handler ha, hb;
    ServerStore a(&ha, true, g_pool);
    ServerStore b(&hb, true, g_pool);
    std::string token = short_token();
    MediaSessionInfo stored, out;
    ASSERT_EQ(a.AddUrlToken(description(token, "dev-share", false), "vod", kSecret, stored), 0);
    ASSERT_TRUE(wait_redis_idle(a));
    hb.wait_for_one();
    EXPECT_EQ(b.VerifyToken("dev-share", token, kSecret, out), 0);  // asked of Redis
    ASSERT_TRUE(b.run_until([&] { return hb.given.size() == 1; }));
    EXPECT_EQ(hb.modes[0], "vod");
    EXPECT_EQ(b.VerifyToken("dev-share", token, kSecret, out), 1);  // held now
    // A token nobody posted: wait, and nothing is handed over.
    std::string unknown = short_token();
    EXPECT_EQ(b.VerifyToken("dev-share", unknown, kSecret, out), 0);
    ASSERT_TRUE(wait_redis_idle(b));
    EXPECT_EQ(hb.given.size(), 1u);
}

TEST_F(BridgelineTokenStore, OnceOnlyTokenIsAdmittedByOneInstanceOnly)
{
    Handler ha, hb;
    ServerStore a(&ha, true, g_pool);
    ServerStore b(&hb, true, g_pool);
    std::string token = short_token();
    MediaSessionInfo stored, out;
    ASSERT_EQ(a.AddUrlToken(description(token, "dev-once", true), "live", kSecret, stored), 0);
    ASSERT_TRUE(wait_redis_idle(a));
    // Both instances are asked at the same moment.
    ha.wait_for_one();
    hb.wait_for_one();
    int ra = a.VerifyToken("dev-once", token, kSecret, out);
    int rb = b.VerifyToken("dev-once", token, kSecret, out);
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, 0);
    ASSERT_TRUE(a.run_until([&] { return ha.given.size() + ha.refused.size() > 0; }));
    ASSERT_TRUE(b.run_until([&] { return hb.given.size() + hb.refused.size() > 0; }));
    // One instance hands it to its session; the other refuses its own.
    EXPECT_EQ(ha.given.size() + hb.given.size(), 1u);
    Handler &loser = ha.given.empty() ? ha : hb;
    EXPECT_GE(loser.refused.size(), 1u);
    EXPECT_EQ(g_redis->get(kPrefix + token), "{used : 1}");
    // Later presentations on either instance are refused.
    EXPECT_EQ(a.VerifyToken("dev-once", token, kSecret, out), -1);
    ServerStore c(nullptr, true, g_pool);
    int rc = c.VerifyToken("dev-once", token, kSecret, out);
    EXPECT_NE(rc, 1);
}

TEST_F(BridgelineTokenStore, HungRedisBlocksNoCaller)
{
    Handler h;
    ServerStore store(&h, true, g_pool);
    std::string held = short_token();
    MediaSessionInfo stored, out;
    ASSERT_EQ(store.AddUrlToken(description(held, "dev-hang", false), "live", kSecret, stored), 0);
    ASSERT_TRUE(wait_redis_idle(store));
    g_redis->suspend();
    // Neither a post nor a verification waits for the hung server.
    auto t0 = std::chrono::steady_clock::now();
    std::string other = short_token();
    EXPECT_EQ(store.AddUrlToken(description(other, "dev-hang2", false), "live", kSecret, stored), 0);
    h.wait_for_one();
    EXPECT_EQ(store.VerifyToken("dev-hang", short_token(), kSecret, out), 0);
    EXPECT_EQ(store.VerifyToken("dev-hang", held, kSecret, out), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    // The waiting session is refused once Redis gave up, not left hanging.
    EXPECT_TRUE(store.run_until([&] { return !h.refused.empty(); }, 15000));
    g_redis->resume();
    ASSERT_TRUE(wait_redis_idle(store));
    EXPECT_EQ(store.VerifyToken("dev-hang2", other, kSecret, out), 1);
}

TEST_F(BridgelineTokenStore, MediaJwtNeedsItsExpiry)
{
    ServerStore store(nullptr, true, g_pool);
    long long now = (long long)time(nullptr);
    struct Case {
        std::string grants;
        std::string device;
        int result;
    } cases[] = {
        {"{\"device_id\":\"d1\",\"play_mode\":\"live\",\"expire_time\":" + std::to_string(now + 60) + "}", "d1", 1},
        {"{\"device_id\":\"d1\",\"expire_time\":" + std::to_string(now + 60) +
             ",\"push_net_type\":\"LAN\",\"port_type\":0}", "d1", 1},
        {"{\"device_id\":\"d1\"}", "d1", -1},  // no expiry: refused
        {"{\"device_id\":\"d1\",\"expire_time\":" + std::to_string(now - 5) + "}", "d1", -1},
        {"{\"device_id\":\"d1\",\"expire_time\":" + std::to_string(now + 60) + "}", "d2", -1},
    };
    for (const Case &c : cases) {
        char *tok = generate_jwt_token(0, c.grants.c_str(), kSecret.data(), (int)kSecret.size());
        ASSERT_NE(tok, nullptr);
        MediaSessionInfo out;
        EXPECT_EQ(store.VerifyToken(c.device, tok, kSecret, out), c.result) << c.grants;
        jwt_token_free(tok);
    }
    // Neither "." nor "_": refused.
    MediaSessionInfo out;
    EXPECT_EQ(store.VerifyToken("d1", "plainword", kSecret, out), -1);
}

TEST_F(BridgelineTokenStore, WithShortTokensOffEveryTokenIsAJwt)
{
    ServerStore store(nullptr, false, g_pool);
    std::string token = short_token();
    MediaSessionInfo out;
    EXPECT_EQ(store.VerifyToken("dev-1", token, kSecret, out), -1);
}

TEST_F(BridgelineTokenStore, ExpiredDescriptionsAreSwept)
{
    ServerStore store(nullptr, true, g_pool);
    std::string token = short_token(2);
    MediaSessionInfo stored;
    ASSERT_EQ(store.AddUrlToken(description(token, "dev-exp", false), "live", kSecret, stored), 0);
    // The server loop sweeps once a second: a live token stays, one past
    // its lifetime goes.
    store.Sweep();
    EXPECT_EQ(store.TokenCount(), 1u);
    store.now += 3;
    store.Sweep();
    EXPECT_EQ(store.TokenCount(), 0u);
}

}  // namespace
