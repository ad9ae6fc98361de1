// The stream cache over a real Redis: key forms, write/read/update with
// their lifetimes, absent records, and a stored text that does not decode.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/redis_server.h"
#include "urlsmith/stream_cache/stream_cache.h"
#include "urlsmith_test_util.h"
#include "utils/json_fields.h"

namespace {

using namespace urlsmith::stream_cache;
using nlohmann::json;

// One Redis server and one cache serve the whole suite, and nothing is flushed between tests, so
// each test must use stream keys of its own.
class StreamCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        redis = new qorv::test::RedisServer("sc-pw");
        ASSERT_EQ(redis->start(), 0);
        std::shared_ptr<svc::database::RedisPool> pool;
        ASSERT_TRUE(svc::database::OpenRedisPool("127.0.0.1", redis->port(), "sc-pw", pool).ok());
        cache = new StreamCacheWrapper(pool);
    }
    static void TearDownTestSuite()
    {
        // The cache goes first, while the server it talks to still exists.
        delete cache;
        delete redis;
    }
    static qorv::test::RedisServer *redis;
    static StreamCacheWrapper *cache;
};
// Both start as null, so the teardown's deletes do nothing if setup stopped at a failed assertion
// before creating them.
qorv::test::RedisServer *StreamCacheTest::redis = nullptr;
StreamCacheWrapper *StreamCacheTest::cache = nullptr;

urlsmith::register_center::DUVHostNode node()
{
    urlsmith::register_center::DUVHostNode n;
    n.ServiceName = "playhub";
    n.Region = "idc-1";
    n.Addr = "1.2.3.4";
    n.LanAddr = "10.0.0.4";
    n.HTTPAddr = "10.0.0.4";
    n.HTTPPort = 8080;
    return n;
}

TEST_F(StreamCacheTest, KeysAndLifetimes)
{
    // The last argument chooses the form: false keeps the channel number between device and
    // suffix, true drops it.
    EXPECT_EQ(StreamKey("dev1", 0, "ab12", false), "dev1_0_ab12");
    EXPECT_EQ(StreamKey("dev1", 0, "ab12", true), "dev1_ab12");
    const StreamMetadata rec = StreamRecord(node(), "dev1", 0,
                                            {{"stream_type", "abc"}, {"access_protocol", "T28181"},
                                             {"protocol_type", "RTMP"}, {"play_mode", "live"}});
    // The stream_type given was "abc", which is no number: it becomes 0 and the record is still
    // built.
    EXPECT_EQ(rec.Device.StreamType, 0);
    ASSERT_TRUE(cache->Write("dev1_0_ab12", rec).ok());
    // The cache puts this prefix before the stream key. Reading the raw key checks the stored form
    // without relying on Read.
    const std::string key = "PAAS:URLSMITH:STREAM_UUID:dev1_0_ab12";
    json stored = json::parse(redis->get(key));
    EXPECT_EQ(stored["service_name"], "playhub");
    EXPECT_EQ(stored["http_port"], 8080);
    EXPECT_EQ(stored["device"]["play_mode"], "live");
    long long ttl = redis->ttl(key);
    // A write lives 540 seconds. The lower bound leaves a few seconds for a slow run, and a key
    // without expiry (-1) fails it too.
    EXPECT_GT(ttl, 530);
    EXPECT_LE(ttl, 540);

    StreamMetadata back;
    bool found = false;
    ASSERT_TRUE(cache->Read("dev1_0_ab12", back, found).ok());
    ASSERT_TRUE(found);
    EXPECT_EQ(back.HTTPIP, "10.0.0.4");
    EXPECT_EQ(back.Device.AccessProtocol, "T28181");

    // Planting "old" makes the refresh visible without waiting for the clock to move. EX is
    // repeated because a plain SET would remove the expiry.
    redis->command({"SET", key, [&] {
                        json j = json::parse(redis->get(key));
                        j["update_time"] = "old";
                        return j.dump();
                    }(), "EX", "540"});
    ASSERT_TRUE(cache->Update("dev1_0_ab12").ok());
    stored = json::parse(redis->get(key));
    EXPECT_NE(stored["update_time"], "old");
    EXPECT_EQ(stored["add_time"], rec.AddTime) << "a refresh keeps the first add_time";
    // The key had at most 540 seconds left, so this passes only if Update sets a longer lifetime
    // of its own.
    EXPECT_GT(redis->ttl(key), 1790);
}

TEST_F(StreamCacheTest, AbsentAndUndecodableRecords)
{
    StreamMetadata r;
    r.ServiceName = "untouched";
    // Starts as true so that Read has to clear it; a flag left alone would fail the next check.
    bool found = true;
    ASSERT_TRUE(cache->Read("never_0_x", r, found).ok());
    EXPECT_FALSE(found);
    EXPECT_EQ(r.ServiceName, "untouched");
    ASSERT_TRUE(cache->Update("never_0_x").ok());
    EXPECT_EQ(redis->command({"EXISTS", "PAAS:URLSMITH:STREAM_UUID:never_0_x"}).integer, 0) << "nothing created";

    // Only the first text is broken JSON. The others parse but have the wrong shape: a port given
    // as a string, a device that is an array, and an array in place of the record.
    for (const char *bad : {"{not json", R"({"http_port":"8080"})", R"({"device":[1]})", "[]"}) {
        redis->set("PAAS:URLSMITH:STREAM_UUID:bad_0_x", bad);
        found = true;
        EXPECT_TRUE(cache->Read("bad_0_x", r, found).ok()) << bad;
        EXPECT_FALSE(found) << bad << ": a bad record reads as absent";
        EXPECT_TRUE(cache->Update("bad_0_x").ok()) << bad << ": and does not send usage events back";
        // Update leaves the undecodable text exactly as it was.
        EXPECT_EQ(redis->get("PAAS:URLSMITH:STREAM_UUID:bad_0_x"), bad);
    }
    // A new write replaces it.
    ASSERT_TRUE(cache->Write("bad_0_x", StreamRecord(node(), "bad", 0, {})).ok());
    ASSERT_TRUE(cache->Read("bad_0_x", r, found).ok());
    EXPECT_TRUE(found);

    // The background writer.
    ASSERT_TRUE(cache->Enqueue("bg_1_u", StreamRecord(node(), "bg", 1, {})).ok());
    // Enqueue leaves the write to the background writer, so the key can be checked only after
    // Drain.
    cache->Drain();
    EXPECT_FALSE(redis->get("PAAS:URLSMITH:STREAM_UUID:bg_1_u").empty());
}

// The stored text is the record's JSON whatever its texts hold: plain
// ones are written directly, others through the JSON writer.
TEST(StreamMetadataText, SameBytesAsTheJSONWriter)
{
    const std::string odd[] = {"", "plain-1.2.3.4", "quote\"in", "back\\slash", "tab\tnew\nline", "\x01ctl",
                               "<&>", "caf\xc3\xa9", "bad\xff utf8", "line\xe2\x80\xa8sep", "~"};
    for (const std::string &t : odd) {
        StreamMetadata m;
        m.ServiceName = "playhub";
        // The same odd text goes into a top-level field and, below, one inside the device, so both
        // levels are tested for escaping.
        m.IDCID = t;
        m.Addr = "1.2.3.4";
        m.Device.DeviceID = t;
        m.Device.PlayMode = "live";
        m.HTTPPort = 65535;
        m.Device.ChannelID = -3;
        // This is 2^53 + 1, which a double cannot hold: passing through one would give
        // 9007199254740992 and fail the comparison below.
        m.Device.StreamType = 9007199254740993LL;
        EXPECT_EQ(m.ToJSONText(), svc::utils::MarshalJSON(m.ToJSON(), false)) << t;
        StreamMetadata back;
        // A text with the byte 0xFF is not valid UTF-8, so only its output bytes are compared, not
        // its way back.
        if (t.find('\xff') == std::string::npos) {
            ASSERT_TRUE(StreamMetadata::FromJSON(m.ToJSONText(), back)) << t;
            EXPECT_EQ(back.Device.DeviceID, t);
            EXPECT_EQ(back.Device.StreamType, m.Device.StreamType);
        }
    }
}

// Records queued faster than they are written go out in batches (each
// record with its own SELECT 0 and SET): every one is stored, with its
// write lifetime, none lost or mixed up.
TEST_F(StreamCacheTest, QueuedRecordsAreAllWrittenInBatches)
{
    // With a batch size above 7, the extra 7 records cannot fill a batch, so a partly filled one
    // must be written too.
    const int n = static_cast<int>(3 * kWriteBatch + 7);
    for (int i = 0; i < n; ++i) {
        StreamMetadata m = StreamRecord(node(), "batch" + std::to_string(i), i % 4, {{"play_mode", "live"}});
        ASSERT_TRUE(cache->Enqueue(StreamKey(m.Device.DeviceID, m.Device.ChannelID, "v" + std::to_string(i), false), m).ok());
    }
    cache->Drain();
    for (int i = 0; i < n; ++i) {
        // The key is spelled out rather than taken from StreamKey; record 5 gives batch5_1_v5.
        const std::string key = "PAAS:URLSMITH:STREAM_UUID:batch" + std::to_string(i) + "_" + std::to_string(i % 4) +
                                "_v" + std::to_string(i);
        const std::string text = redis->get(key);
        ASSERT_FALSE(text.empty()) << key;
        // The device id carries the record's number, so a text stored under another record's key
        // is caught.
        EXPECT_EQ(json::parse(text)["device"]["device_id"], "batch" + std::to_string(i));
        EXPECT_GT(redis->ttl(key), 500) << key;
    }
}

// With Redis gone every queued record fails and is logged, and the writer
// goes on with the next ones once Redis is back.
TEST_F(StreamCacheTest, WriterSurvivesAnUnreachableRedis)
{
    // A server of its own, so suspending it does not disturb the shared one.
    qorv::test::RedisServer other;
    ASSERT_EQ(other.start(), 0);
    // The 500 ms limit keeps the write to the suspended server short. Declared after the server,
    // this cache is also destroyed before it.
    StreamCacheWrapper local(urlsmith_test::redisPoolWithTimeout(other.port(), 500));
    other.suspend();
    EXPECT_TRUE(local.Write("gone_0_x", StreamRecord(node(), "gone", 0, {})).failed());
    other.resume();
    ASSERT_TRUE(local.Enqueue("back_0_x", StreamRecord(node(), "back", 0, {})).ok());
    local.Drain();
    EXPECT_FALSE(other.get("PAAS:URLSMITH:STREAM_UUID:back_0_x").empty());
}

}  // namespace
