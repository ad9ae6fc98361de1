// The command level of the RTMP publish engine: connect, the plain and FMLE
// publish sequences, admission by one-time token (devgate's own or the
// scheduler's push-URL token, with the push record), the stream names of
// each play mode, keep-alive, unpublish and republish, custom data,
// aggregate messages and timestamps, and the call results the device sends
// back.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "rtmp_call_result_packet.h"
#include "rtmp_publish_session.h"
#include "rtmp_publish_test_util.h"

using namespace rtmp_pub_test;
using namespace devgate;

namespace {

// S0 is a single version byte and S1 and S2 are 1536 bytes each, so 1 + 2 * 1536 = 3073 bytes
// precede the first chunk the server sends.
constexpr size_t kS0S1S2 = 3073;

// What a publisher was told: a refused one an error status with the reason
// (NetStream.Publish.BadName) and never NetStream.Publish.Start; any other
// NetStream.Publish.Start.  `out` is everything sent, the handshake first
// when it holds one.
void expect_publish_answer(const std::string &out, bool refused, const std::string &name)
{
    // The handshake is recognised by its length and the version byte 3. Output that does not start
    // that way is read from its first byte, since skipping 3073 bytes there would swallow real
    // messages.
    const size_t skip = out.size() >= kS0S1S2 && out[0] == '\x03' ? kS0S1S2 : 0;
    int start = 0, bad_name = 0;
    for (const OutMessage &m : read_out(out, skip)) {
        if (m.name != "onStatus") continue;
        // The comparison adds 0 or 1, so this counts messages that hold the code, not how often it
        // occurs inside one.
        start += m.payload.find("NetStream.Publish.Start") != std::string::npos;
        if (m.payload.find("NetStream.Publish.BadName") != std::string::npos) {
            ++bad_name;
            EXPECT_NE(m.payload.find("error"), std::string::npos) << name;
            EXPECT_NE(m.payload.find("publish refused: "), std::string::npos) << name;
        }
    }
    // The counts are exact: a second answer to one publish fails here just like a missing one, and
    // so does a refused publisher that is also told Start.
    EXPECT_EQ(start, refused ? 0 : 1) << name;
    EXPECT_EQ(bad_name, refused ? 1 : 0) << name;
}

// Leaves a session that has finished its handshake and waits for connect. Members are initialised
// in declaration order and f is built from host, so host has to stay declared above f.
class DevgateRtmpPublishTest : public ::testing::Test {
protected:
    DevgateRtmpPublishTest() : f(host) {}

    void SetUp() override
    {
        // C0 and C1 go first, then 1536 filler bytes in the place of C2. A fatal failure here
        // keeps the test body from running on a half-open session.
        ASSERT_EQ(f.feed(simple_c0c1()), 0);
        ASSERT_EQ(f.feed(std::string(1536, '\x11')), 0);
    }
    int connect(const std::string &tc_url = "rtmp://127.0.0.1:1935/live", const std::string &args = "")
    {
        return f.feed(cmd_msg(connect_cmd(tc_url, args)));
    }
    // Runs createStream and publish with the fixed transaction ids 2 and 3, which tests match
    // against the answers. The first non-zero result is returned at once, so a caller that expects
    // -2 does not learn which of the two commands gave it.
    int plain_publish(const std::string &name)
    {
        int ret = f.feed(cmd_msg(command("createStream", 2, null())));
        if (ret != 0) return ret;
        return f.feed(cmd_msg(command("publish", 3, null() + str(name) + str("live")), 1));
    }
    // Reads everything sent since the start of the connection, so it holds only while host.out
    // still begins with the handshake.
    std::vector<OutMessage> out() { return read_out(host.out, kS0S1S2); }

    FakeHost host;
    Feeder f;
};

TEST_F(DevgateRtmpPublishTest, ConnectIsAnsweredWithControlMessagesAndResult)
{
    // The extra connect argument is expected back from ext_protocol() below, while the application
    // name comes from the path of the tcUrl.
    ASSERT_EQ(connect("rtmp://127.0.0.1:1935/live", object(prop("extprotocol", str("zmv1.0")))), 0);
    auto o = out();
    // Fatal on purpose: the checks below index o[0] to o[4]. They also fix the order, with the
    // window acknowledgement size (5), peer bandwidth (6) and chunk size (1) ahead of the connect
    // result.
    ASSERT_GE(o.size(), 5u);
    EXPECT_EQ(o[0].type, 5);
    EXPECT_EQ(o[0].payload, be(2500000, 4));
    EXPECT_EQ(o[1].type, 6);
    EXPECT_EQ(o[1].payload, be(2500000, 4) + std::string(1, '\x02'));
    EXPECT_EQ(o[2].type, 1);
    EXPECT_EQ(o[2].payload, be(60000, 4));
    EXPECT_EQ(o[3].name, "_result");
    EXPECT_EQ(o[3].tid, 1);
    EXPECT_NE(o[3].payload.find("NetConnection.Connect.Success"), std::string::npos);
    EXPECT_EQ(o[4].name, "onBWDone");
    // The session must itself cut its chunks at the size it has just announced in o[2], or the
    // peer would misread whatever follows.
    EXPECT_EQ(f.session.out_chunk_size(), 60000);
    EXPECT_EQ(f.session.ext_protocol(), "zmv1.0");
    EXPECT_EQ(f.session.request().app, "live");
    EXPECT_EQ(f.session.status(), RTMP_CONN_IDENTIFY);
}

TEST_F(DevgateRtmpPublishTest, ConnectWithoutTcUrlOrBeforeConnectIsNotAnswered)
{
    // Another command while waiting for connect: nothing.
    ASSERT_EQ(f.feed(cmd_msg(command("createStream", 2, null()))), 0);
    EXPECT_TRUE(out().empty());
    // No tcUrl: refused softly (the connection stays until its time-out).
    ASSERT_EQ(f.feed(cmd_msg(command("connect", 1, object(prop("app", str("live")))))), 0);
    EXPECT_TRUE(out().empty());
    EXPECT_EQ(f.session.status(), RTMP_CONN_WAIT_CONNECT);
}

TEST_F(DevgateRtmpPublishTest, PlainSequenceAdmitsTheDeviceWithItsToken)
{
    // The fake store maps a token to the device it was issued for, and the push record is kept
    // under the stream name without its query part.
    host.tokens["0123456789ABCDEF0123456789ABCDEF"] = "dev1";
    host.records.insert("dev1_2_0");
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(plain_publish("dev1_2_0?token=0123456789ABCDEF0123456789ABCDEF"), 0);
    auto o = out();
    bool create_result = false;
    // The connect result carries transaction id 1, so only the answer to the createStream of
    // plain_publish, with id 2, can set this.
    for (const auto &m : o) create_result |= m.name == "_result" && m.tid == 2;
    EXPECT_TRUE(create_result) << "createStream result carries its own transaction id";
    int on_status = 0;
    for (const auto &m : o) {
        if (m.name == "onStatus" && m.payload.find("NetStream.Publish.Start") != std::string::npos) {
            ++on_status;
            EXPECT_EQ(m.stream_id, 1);
        }
    }
    EXPECT_EQ(on_status, 1);
    ASSERT_EQ(host.identified.size(), 1u);
    // The name splits at its underscores: dev1_2_0 gives device dev1, channel 2 and stream type 0.
    // The stream key drops the last part and becomes dev1_2, and the token query appears in none
    // of them.
    const RtmpPublishIdentity &id = host.identified[0];
    EXPECT_EQ(id.play_mode, "live");
    EXPECT_EQ(id.device_id, "dev1");
    EXPECT_EQ(id.channel_id, 2);
    EXPECT_EQ(id.stream_type, 0);
    EXPECT_EQ(id.stream_name, "dev1_2_0");
    EXPECT_EQ(id.stream_key, "dev1_2");
    EXPECT_EQ(host.record_queries, std::vector<std::string>{"dev1_2_0"});
    EXPECT_EQ(f.session.status(), RTMP_CONN_PUBLISHING);
    EXPECT_TRUE(host.tokens.empty()) << "the one-time token is used up";
}

TEST_F(DevgateRtmpPublishTest, FmleSequenceAnswersEachStep)
{
    host.tokens["TOK"] = "dev1";
    // The record is stored under the bare name dev1, although the stream is later handed over as
    // dev1_000_00. The lookup therefore goes by the name the device pushed, not by the completed
    // one.
    host.records.insert("dev1");
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(f.feed(cmd_msg(command("releaseStream", 2, null() + str("dev1?token=TOK")))), 0);
    ASSERT_EQ(f.feed(cmd_msg(command("FCPublish", 3, null() + str("dev1?token=TOK")))), 0);
    ASSERT_EQ(f.feed(cmd_msg(command("createStream", 4, null()))), 0);
    // The same name and token arrive for the third time here, after releaseStream and FCPublish.
    // The one-time token must still admit this session, and the host must be handed one identity,
    // not three.
    ASSERT_EQ(f.feed(cmd_msg(command("publish", 5, null() + str("dev1?token=TOK") + str("live")), 1)), 0);
    auto o = out();
    // Counting by transaction id shows that each of steps 2, 3 and 4 got exactly one result, so
    // neither a missing nor a doubled answer can hide in a total.
    std::map<double, int> results;
    for (const auto &m : o) {
        if (m.name == "_result") ++results[m.tid];
    }
    EXPECT_EQ(results[2], 1);
    EXPECT_EQ(results[3], 1);
    EXPECT_EQ(results[4], 1);
    EXPECT_EQ(count_named(o, "onFCPublish"), 1);
    EXPECT_EQ(count_named(o, "onStatus"), 1);
    ASSERT_EQ(host.identified.size(), 1u);
    // A live name without "_" is served under the device's default names.
    EXPECT_EQ(host.identified[0].stream_name, "dev1_000_00");
    EXPECT_EQ(host.identified[0].stream_key, "dev1_000");
    EXPECT_EQ(host.identified[0].device_id, "dev1");
}

// One row of the admission table. The published stream is the same in every row, dev9_1_0, so a
// token admits it only when the store holds that token for dev9.
struct AdmitCase {
    const char *name;
    bool record;
    bool redis_down;
    const char *token;           // in the URL ("" none)
    const char *issued_for;      // device the store holds the token for ("" none)
    // Uses the engine's own codes: 0 admitted, -2 refused and closed, -1 a Redis failure. The last
    // does not come out of feed, so the test maps it to 0.
    int expect;                  // result of the publish pass
    bool admitted;
};

TEST(DevgateRtmpPublishAdmission, PushRecordAndAValidOneTimeTokenMakeTheDeviceSide)
{
    const AdmitCase cases[] = {
        {"record and valid token", true, false, "T1", "dev9", 0, true},
        {"no record, valid token", false, false, "T1", "dev9", -2, false},
        {"no record, no token", false, false, "", "", -2, false},
        {"record without token", true, false, "", "", -2, false},
        {"record, unknown token", true, false, "T2", "", -2, false},
        {"record, token of another device", true, false, "T1", "dev8", -2, false},
        {"redis unavailable", true, true, "T1", "dev9", -1, false},
    };
    for (const auto &c : cases) {
        // A new host and session for every row, so that no token, record or output leaks from one
        // case into the next.
        FakeHost host;
        Feeder f(host);
        ASSERT_EQ(f.feed(simple_c0c1()), 0);
        ASSERT_EQ(f.feed(std::string(1536, '\x11')), 0);
        if (c.record) host.records.insert("dev9_1_0");
        host.redis_down = c.redis_down;
        // The store only ever holds T1. The unknown-token row sends T2 with an empty store, and
        // the other-device row sends T1 while the store has it for dev8.
        if (*c.issued_for) host.tokens["T1"] = c.issued_for;
        ASSERT_EQ(f.feed(cmd_msg(connect_cmd())), 0);
        ASSERT_EQ(f.feed(cmd_msg(command("createStream", 2, null()))), 0);
        std::string name = std::string("dev9_1_0") + (*c.token ? std::string("?token=") + c.token : "");
        // A pass ends in -2 (close); -1 is only logged, the pass goes on.
        int ret = f.feed(cmd_msg(command("publish", 3, null() + str(name) + str("live")), 1));
        EXPECT_EQ(ret, c.expect == -2 ? -2 : 0) << c.name;
        EXPECT_EQ(host.identified.size(), c.admitted ? 1u : 0u) << c.name;
        // A Redis failure lies between the two outcomes: the connection stays and Start is sent,
        // yet no identity reaches the host and the session remains in the identify state.
        EXPECT_EQ(f.session.status(), c.admitted ? RTMP_CONN_PUBLISHING : RTMP_CONN_IDENTIFY) << c.name;
        expect_publish_answer(host.out, c.expect == -2, c.name);
        // This pins the order of the checks: the record comes before the token. A publish that
        // fails on a missing record or an unreachable store must leave the one-time token usable
        // for a later attempt.
        if (c.redis_down || !c.record) {
            EXPECT_TRUE(host.consumed.empty()) << c.name << ": no token spent";
        }
    }
}

// The scheduler's push URLs carry a token of their own, recorded beside the
// push record for the stream the URL names; devgate deletes that key to
// admit the device, so the token opens one publish of that stream only.
TEST(DevgateRtmpPublishAdmission, SchedulerPushTokenOpensOnePublishOfItsStream)
{
    const std::string tok = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    // One row of the push-token table. Only the last row sets redis_lost; the others leave it out
    // and get the default false.
    struct Case {
        const char *name;
        bool record;          // "PAAS:RTMP_PUSH:pushcam"
        // Goes into the fake store as it stands, so a row can record a key for another stream,
        // such as othercam, while the URL still names pushcam.
        std::string key;      // the recorded push token ("stream:token"), "" none
        std::string token;    // in the URL
        bool replay;          // the same URL was published once before
        int expect;           // result of the publish pass
        bool admitted;
        // Tells a refusal that leaves the key alone from a publish that spent it. In the
        // used-token row the key is gone because the first, accepted publish removed it.
        bool key_left;        // the recorded key is still there afterwards
        bool redis_lost = false;  // Redis fails at the token check
    } cases[] = {
        {"right token", true, "pushcam:" + tok, tok, false, 0, true, false},
        {"wrong token", true, "pushcam:" + tok, "0123456789abcdef0123456789abcdef", false, -2, false, true},
        {"other stream's token", true, "othercam:" + tok, tok, false, -2, false, true},
        {"used token", true, "pushcam:" + tok, tok, true, -2, false, false},
        {"no record", false, "pushcam:" + tok, tok, false, -2, false, true},
        {"token that could shift the key", true, "pushcam:a:" + tok, "a:" + tok, false, -2, false, true},
        {"redis lost at the token check", true, "pushcam:" + tok, tok, false, -1, false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        if (c.record) host.records.insert("pushcam");
        if (!c.key.empty()) host.push_tokens.insert(c.key);
        host.push_token_redis_down = c.redis_lost;
        // Runs one whole connection against the shared host, so a second call meets the store as
        // the first left it. The checks inside are EXPECT because ASSERT returns without a value
        // and cannot be used in a lambda that returns one.
        auto publish = [&]() {
            host.out.clear();  // what this session is sent, from its handshake
            // Held by pointer so the session outlives the lambda and its status can be checked
            // afterwards; moving the pointer leaves the Feeder itself where it is.
            auto f = std::make_unique<Feeder>(host);
            EXPECT_EQ(f->feed(simple_c0c1()), 0);
            EXPECT_EQ(f->feed(std::string(1536, '\x11')), 0);
            EXPECT_EQ(f->feed(cmd_msg(connect_cmd())), 0);
            EXPECT_EQ(f->feed(cmd_msg(command("createStream", 2, null()))), 0);
            const std::string name = "pushcam?token=" + c.token;
            int ret = f->feed(cmd_msg(command("publish", 3, null() + str(name) + str("live")), 1));
            return std::make_pair(ret, std::move(f));
        };
        // The first session is destroyed at the end of this block, before the URL is used again,
        // so the second refusal comes from the spent token and not from a stream still being
        // published.
        if (c.replay) {
            auto first = publish();
            EXPECT_EQ(first.first, 0);
            ASSERT_EQ(host.identified.size(), 1u) << "the first publish of the URL gets in";
            // Without this the identity of the first publish would be counted as an admission of
            // the second.
            host.identified.clear();
        }
        auto [ret, f] = publish();
        EXPECT_EQ(ret, c.expect == -2 ? -2 : 0);
        expect_publish_answer(host.out, c.expect == -2, c.name);
        EXPECT_EQ(host.identified.size(), c.admitted ? 1u : 0u);
        EXPECT_EQ(f->session.status(), c.admitted ? RTMP_CONN_PUBLISHING : RTMP_CONN_IDENTIFY);
        if (!c.key.empty()) {
            EXPECT_EQ(host.push_tokens.count(c.key), c.key_left ? 1u : 0u);
        }
        if (c.admitted) {
            EXPECT_EQ(host.identified[0].device_id, "pushcam");
            EXPECT_EQ(host.identified[0].stream_name, "pushcam_000_00");
        }
        // Stream and token are joined with a colon, so pushcam with token "a:" + tok would build
        // the recorded key "pushcam:a:" + tok, the same key a stream called pushcam:a would have.
        // Such a token is refused before any lookup, and so is a publish without a record.
        if (!c.record || c.token.find(':') != std::string::npos) {
            EXPECT_TRUE(host.push_token_queries.empty()) << "no key is looked up";
        }
    }
}

TEST_F(DevgateRtmpPublishTest, TokenIsRefusedTheSecondTime)
{
    host.tokens["ONCE"] = "dev1";
    host.records.insert("dev1_1_0");
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(plain_publish("dev1_1_0?token=ONCE"), 0);
    FakeHost host2;
    // The record is carried over together with the remaining tokens, so the spent token is the
    // only thing that differs from the accepted publish and must be what causes the refusal.
    host2.records = host.records;
    host2.tokens = host.tokens;  // what is left in the store: nothing
    Feeder f2(host2);
    ASSERT_EQ(f2.feed(simple_c0c1()), 0);
    ASSERT_EQ(f2.feed(std::string(1536, '\x11')), 0);
    ASSERT_EQ(f2.feed(cmd_msg(connect_cmd())), 0);
    ASSERT_EQ(f2.feed(cmd_msg(command("createStream", 2, null()))), 0);
    EXPECT_EQ(f2.feed(cmd_msg(command("publish", 3, null() + str("dev1_1_0?token=ONCE") + str("live")), 1)), -2);
    expect_publish_answer(host2.out, true, "second use");
    EXPECT_TRUE(host2.identified.empty());
    EXPECT_EQ(f2.session.status(), RTMP_CONN_IDENTIFY);
}

TEST(DevgateRtmpPublishNames, PlayModesNameTheirStreams)
{
    // Fields in table order: application, pushed name, then the expected device, stream name, key,
    // session, channel and type, whether parsing succeeds, and the play mode.
    struct Case {
        const char *mode, *name, *device, *stream, *key, *session;
        int channel, type;
        bool ok;
        PlayMode want;
    };
    // A live key is the name up to its last underscore: dev1_007_01 gives dev1_007, with channel 7
    // and type 1 as numbers while the strings keep their zeros. With a single underscore, dev1_5
    // gives key dev1 and the 5 is not taken as a channel. For vod and download the third part is a
    // session and the key is the whole name; talk leaves the device empty.
    const Case cases[] = {
        {"live", "dev1_2_0", "dev1", "dev1_2_0", "dev1_2", "", 2, 0, true, PlayMode::live},
        {"live", "dev1", "dev1", "dev1_000_00", "dev1_000", "", 0, 0, true, PlayMode::live},
        {"live", "dev1_007_01", "dev1", "dev1_007_01", "dev1_007", "", 7, 1, true, PlayMode::live},
        {"live", "dev1_5", "dev1", "dev1_5", "dev1", "", 0, 0, true, PlayMode::live},
        {"vod", "dev2_003_sess42", "dev2", "dev2_003_sess42", "dev2_003_sess42", "sess42", 3, 0, true, PlayMode::vod},
        {"download", "dev2_1_k", "dev2", "dev2_1_k", "dev2_1_k", "k", 1, 0, true, PlayMode::down},
        {"talk", "dev3", "", "dev3", "dev3", "", 0, 0, true, PlayMode::talk},
        {"foo", "dev1_2_0", "", "", "", "", 0, 0, false, PlayMode::other},
        // The tokens' word for a download is no RTMP application.
        {"down", "dev2_1_k", "", "", "", "", 0, 0, false, PlayMode::other},
    };
    for (const auto &c : cases) {
        RtmpPublishIdentity id;
        EXPECT_EQ(rtmp_parse_publish_name(c.mode, c.name, id), c.ok) << c.mode << " " << c.name;
        // Checked for failing names too: an unknown application must set the mode to other. The
        // remaining fields are compared only after a successful parse.
        EXPECT_EQ(id.mode, c.want) << c.mode;
        if (!c.ok) continue;
        EXPECT_EQ(id.device_id, c.device) << c.name;
        EXPECT_EQ(id.stream_name, c.stream) << c.name;
        EXPECT_EQ(id.stream_key, c.key) << c.name;
        EXPECT_EQ(id.session_id, c.session) << c.name;
        EXPECT_EQ(id.channel_id, c.channel) << c.name;
        EXPECT_EQ(id.stream_type, c.type) << c.name;
    }
}

TEST_F(DevgateRtmpPublishTest, UnknownApplicationIsNotHandedOver)
{
    host.tokens["TOK"] = "dev1";
    host.records.insert("dev1_2_0");
    // The application in the tcUrl selects the play mode. Token and record are both valid here, so
    // foo alone causes the refusal, and it must do so before the token is consumed.
    ASSERT_EQ(connect("rtmp://127.0.0.1:1935/foo"), 0);
    EXPECT_EQ(plain_publish("dev1_2_0?token=TOK"), -2);
    expect_publish_answer(host.out, true, "unknown application");
    EXPECT_TRUE(host.identified.empty());
    EXPECT_EQ(f.session.status(), RTMP_CONN_IDENTIFY);
    EXPECT_EQ(host.tokens.size(), 1u) << "the token is not spent";
}

TEST_F(DevgateRtmpPublishTest, PlayIsRefusedSoftly)
{
    ASSERT_EQ(connect(), 0);
    // play is tried both before and after createStream. Either way feed returns 0, so the
    // connection is kept, and no identity is handed over.
    ASSERT_EQ(f.feed(cmd_msg(command("play", 2, null() + str("dev1")))), 0);
    ASSERT_EQ(f.feed(cmd_msg(command("createStream", 3, null()))), 0);
    ASSERT_EQ(f.feed(cmd_msg(command("play", 4, null() + str("dev1")))), 0);
    EXPECT_TRUE(host.identified.empty());
}

// Starts each test with dev1_1_0 already being published, its token spent and one identity in
// host.identified.
class DevgateRtmpPublishingTest : public DevgateRtmpPublishTest {
protected:
    void SetUp() override
    {
        DevgateRtmpPublishTest::SetUp();
        host.tokens["TOK"] = "dev1";
        host.records.insert("dev1_1_0");
        // This stream has a record but never a token, so the later refusal of dev2_1_0 can only be
        // put down to the token.
        host.records.insert("dev2_1_0");
        ASSERT_EQ(connect(), 0);
        ASSERT_EQ(plain_publish("dev1_1_0?token=TOK"), 0);
        ASSERT_EQ(f.session.status(), RTMP_CONN_PUBLISHING);
        // Drops the handshake and the answers to connect and publish, so reading starts at offset
        // 0. The Set Chunk Size message goes with them, which is why out_big has to be told the
        // size.
        host.out.clear();
        skip = 0;
    }
    // Hides the out() of the base fixture, which would skip 3073 bytes of a buffer that no longer
    // holds a handshake.
    std::vector<OutMessage> out() { return read_out(host.out, skip); }
    // Messages the server sends now use chunks of 60000 bytes.
    std::vector<OutMessage> out_big()
    {
        std::vector<OutMessage> msgs;
        // Each call reads host.out again from the start with a new reader, so the result is
        // everything sent since SetUp and not just what is new.
        vrx::VrxChunkReader reader;
        reader.set_in_chunk_size(60000);
        size_t pos = 0;
        while (pos < host.out.size()) {
            int used = 0;
            vrx::VrxCommonMessage *m = nullptr;
            if (reader.read_chunk(host.out.data() + pos, (int)(host.out.size() - pos), &used, &m) != 0) break;
            pos += (size_t)used;
            // A chunk that does not complete its message is consumed without yielding one; only a
            // finished message is recorded, and the caller then owns it.
            if (m == nullptr) continue;
            std::unique_ptr<vrx::VrxCommonMessage> owner(m);
            OutMessage o;
            o.type = m->header.message_type;
            o.stream_id = m->header.stream_id;
            o.payload.assign(m->payload, (size_t)m->size);
            vrx::VrxStream s;
            s.initialize(m->payload, m->size);
            // Name and transaction id are read on a best-effort basis, with the results ignored,
            // so a message that is no command still appears in the list with its type and payload.
            vrx::vrx_amf0_read_string(&s, o.name);
            vrx::vrx_amf0_read_number(&s, o.tid);
            msgs.push_back(o);
        }
        return msgs;
    }
    size_t skip = 0;
};

TEST_F(DevgateRtmpPublishingTest, KeepAliveIsAnsweredWithItsArguments)
{
    ASSERT_EQ(f.feed(cmd_msg(command("ZMV.KeepAlive", 7, null() + object(prop("seq", num(5)))))), 0);
    ASSERT_EQ(f.feed(cmd_msg(command("ZMV.KeepAlive", 8, null()))), 0);
    auto o = out_big();
    ASSERT_EQ(o.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        RtmpCallResultPacket res;
        vrx::VrxStream s;
        s.initialize(o[i].payload.data(), (int)o[i].payload.size());
        ASSERT_EQ(res.decode(&s), 0);
        EXPECT_EQ(res.command_name, "_result");
        EXPECT_EQ(res.transaction_id, 7 + i);
        ASSERT_NE(res.response, nullptr);
        // The argument comes back as the response: an object with seq 5 for id 7, an explicit null
        // for id 8. That null is a decoded value, unlike the nullptr of an answer that ends after
        // its command object.
        if (i == 0) {
            ASSERT_TRUE(res.response->is_object());
            auto *seq = res.response->to_object()->get_property("seq");
            ASSERT_NE(seq, nullptr);
            EXPECT_EQ(seq->to_number(), 5);
        } else {
            EXPECT_TRUE(res.response->is_null());
        }
    }
    EXPECT_GE(host.publishing_messages, 2);
}

TEST_F(DevgateRtmpPublishingTest, KeyFrameRequestAndItsAnswer)
{
    ASSERT_EQ(f.session.send_insert_key_frame_req(), 0);
    auto o = out_big();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].name, "ZMV.InsertKeyframe");
    EXPECT_EQ(o[0].tid, 10001);
    EXPECT_EQ(o[0].stream_id, 0);
    // The request is remembered by its transaction id. An answer carries only the id, so this
    // entry is what lets the decoder name the request it belongs to.
    EXPECT_EQ(f.session.requests().at(10001), "ZMV.InsertKeyframe");
    // The device's answer decodes as a call result of that request.
    vrx::VrxCommonMessage msg;
    std::string payload = command("_result", 10001, null());
    // Type 20 is an AMF0 command. The payload buffer has to be created before the copy, and size
    // tells the decoder how much of it is valid.
    msg.header.message_type = 20;
    msg.create_payload((int)payload.size());
    memcpy(msg.payload, payload.data(), payload.size());
    msg.size = (int)payload.size();
    vrx::VrxPacket *packet = nullptr;
    ASSERT_EQ(decode_publish_message(1, &msg, f.session.requests(), &packet), 0);
    std::unique_ptr<vrx::VrxPacket> owner(packet);
    auto *res = dynamic_cast<RtmpCallResultPacket *>(packet);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->request_name, "ZMV.InsertKeyframe");
    EXPECT_EQ(res->response, nullptr) << "name, id and null only: no response";
    // The same answer also goes through the session itself, which must accept it without closing
    // the connection.
    EXPECT_EQ(f.feed(cmd_msg(payload)), 0);
}

TEST(DevgateRtmpPublishCallResult, EmptyCommandNameFails)
{
    std::string payload = str("") + num(3) + null();
    RtmpCallResultPacket res;
    vrx::VrxStream s;
    s.initialize(payload.data(), (int)payload.size());
    EXPECT_EQ(res.decode(&s), -1);
    // Name and id are present but the command object is missing. The test asks only for a failure
    // here, not for a particular code.
    std::string cut = str("_result") + num(3);
    RtmpCallResultPacket res2;
    vrx::VrxStream s2;
    s2.initialize(cut.data(), (int)cut.size());
    EXPECT_NE(res2.decode(&s2), 0);
}

TEST_F(DevgateRtmpPublishingTest, UnpublishThenRepublishTheSameStream)
{
    // Unpublishing yields exactly three messages in this order. It returns the session to the
    // identify state and resets the publish step, so a new createStream and publish can follow on
    // the same connection.
    ASSERT_EQ(f.feed(cmd_msg(command("FCUnpublish", 9, null() + str("dev1_1_0")))), 0);
    auto o = out_big();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].name, "onFCUnpublish");
    EXPECT_EQ(o[1].name, "_result");
    EXPECT_EQ(o[1].tid, 9);
    EXPECT_EQ(o[2].name, "onStatus");
    EXPECT_NE(o[2].payload.find("NetStream.Unpublish.Success"), std::string::npos);
    EXPECT_EQ(f.session.status(), RTMP_CONN_IDENTIFY);
    EXPECT_EQ(f.session.publish_step(), RTMP_STEP_NONE);
    // The same stream again needs no new token and is not handed over again.
    ASSERT_EQ(plain_publish("dev1_1_0"), 0);
    EXPECT_EQ(f.session.status(), RTMP_CONN_PUBLISHING);
    // Still the one identity from SetUp: republishing restarts the stream without a second
    // hand-over to the host.
    EXPECT_EQ(host.identified.size(), 1u);
    // Another stream on the spent token is refused.
    ASSERT_EQ(f.feed(cmd_msg(command("FCUnpublish", 10, null() + str("dev1_1_0")))), 0);
    EXPECT_EQ(plain_publish("dev2_1_0"), -2);
}

// An AMF0 string and a long string differ in their marker and in the width of the length field (16
// or 32 bits). The same JSON sent as a plain string is dropped without an error, so the connection
// stays but the host sees nothing.
TEST_F(DevgateRtmpPublishingTest, CustomDataNeedsALongString)
{
    std::string long_data = str("onCustomData") + object(prop("data", long_str("{\"playover\":1}")));
    std::string short_data = str("onCustomData") + object(prop("data", str("{\"playover\":1}")));
    ASSERT_EQ(f.feed(message(5, 18, 1, 0, short_data)), 0);
    EXPECT_TRUE(host.custom.empty());
    ASSERT_EQ(f.feed(message(5, 18, 1, 0, long_data)), 0);
    ASSERT_EQ(host.custom.size(), 1u);
    EXPECT_EQ(host.custom[0], "{\"playover\":1}");
}

std::string metadata_msg()
{
    // The count 4 given to the array matches its four properties; keep the two in step when adding
    // one. Codec id 7 is AVC in FLV.
    std::string md = str("@setDataFrame") + str("onMetaData") +
                     ecma(4, prop("width", num(320)) + prop("height", num(240)) + prop("framerate", num(25)) +
                                 prop("videocodecid", num(7)));
    return message(5, 18, 1, 0, md);
}

TEST_F(DevgateRtmpPublishingTest, MediaTimestampsApplyEachDeltaOnce)
{
    ASSERT_EQ(f.feed(metadata_msg()), 0);
    EXPECT_TRUE(f.session.codec().metadata_seen());
    EXPECT_EQ(f.session.codec().width(), 320);
    // AAC on chunk stream 7: sequence header, then frames by formats 1, 2, 3.
    std::string sh("\xaf\x00\x12\x10", 4);
    // 2 + 200 = 202 bytes, more than the 128-byte chunk, so each frame travels as 128 and 74 bytes
    // with a format 3 header in between.
    std::string raw = std::string("\xaf\x01", 2) + std::string(200, '\x21');
    std::string bytes = fmt0(7, 1000, (uint32_t)sh.size(), 8, 1) + sh;
    bytes += fmt0(7, 1000, (uint32_t)raw.size(), 8, 1) + raw.substr(0, 128) + fmt3(7) + raw.substr(128);
    // Format 1 carries a delta of 40, giving 1040. The format 3 header in the middle only
    // continues the message; if it added the delta again, this frame would come out at 1080.
    bytes += fmt1(7, 40, (uint32_t)raw.size(), 8) + raw.substr(0, 128) + fmt3(7) + raw.substr(128);
    bytes += fmt2(7, 40) + raw.substr(0, 128) + fmt3(7) + raw.substr(128);
    // Here the first format 3 header starts a new message and reuses the last delta, 1080 + 40 =
    // 1120, while the second one is a continuation and adds nothing.
    bytes += fmt3(7) + raw.substr(0, 128) + fmt3(7) + raw.substr(128);
    // Fed 7 bytes at a time so chunks are cut in headers and payloads.
    for (size_t i = 0; i < bytes.size(); i += 7) ASSERT_EQ(f.feed(bytes.substr(i, 7)), 0);
    auto fr = frames(host);
    // Five messages give four frames, because the sequence header only configures the decoder side
    // and is not passed on as a frame.
    ASSERT_EQ(fr.size(), 4u);
    EXPECT_EQ(fr[0].ts, 1000u);
    EXPECT_EQ(fr[1].ts, 1040u);
    EXPECT_EQ(fr[2].ts, 1080u);
    EXPECT_EQ(fr[3].ts, 1120u);
    // The raw frame behind the ADTS header of its configuration (AAC LC,
    // 44100 Hz, stereo; 207 bytes in all).
    EXPECT_EQ(fr[0].data, std::string("\xff\xf1\x50\x80\x19\xff\xfc", 7) + raw.substr(2));
}

TEST_F(DevgateRtmpPublishingTest, AggregateMessagesAreSplitAndCutOnesFail)
{
    ASSERT_EQ(f.feed(metadata_msg()), 0);
    // An AVC sequence header with one 4-byte SPS and one 2-byte PPS. The low bits of its 0xff byte
    // announce 4-byte NAL lengths, which is the width used in v1 and v2.
    std::string sh = std::string("\x17\x00\x00\x00\x00", 5) +
                     std::string("\x01\x42\x00\x1e\xff\xe1\x00\x04\x67\x42\x00\x1e\x01\x00\x02\x68\xce", 17);
    ASSERT_EQ(f.feed(message(6, 9, 1, 0, sh)), 0);
    // Builds one sub-message: type, 3-byte size, the low 24 bits of the time, its high 8 bits,
    // stream id, data, and a trailing size that includes the 11-byte header. Time 0x01000020 is
    // thus written as 00 00 20 followed by 01.
    auto sub = [](uint8_t type, uint32_t ts, const std::string &data) {
        return std::string(1, (char)type) + be(data.size(), 3) + be(ts & 0xFFFFFF, 3) +
               std::string(1, (char)(ts >> 24)) + be(1, 3) + data + be(data.size() + 11, 4);
    };
    std::string v1 = std::string("\x27\x01\x00\x00\x00", 5) + be(6, 4) + std::string("\x41\x9a\x01\x02\x03\x04", 6);
    std::string v2 = std::string("\x27\x01\x00\x00\x00", 5) + be(5, 4) + std::string("\x41\x9a\x05\x06\x07", 5);
    // The data message in the middle holds a single byte that is no valid AMF0 value. It must not
    // stop the split, so the video sub-message behind it still has to arrive.
    std::string agg = sub(9, 2000, v1) + sub(18, 2010, "x") + sub(9, 0x01000020, v2);
    ASSERT_EQ(f.feed(message(6, 22, 1, 0, agg)), 0);
    auto fr = frames(host);
    ASSERT_EQ(fr.size(), 2u);
    EXPECT_EQ(fr[0].ts, 2000u);
    EXPECT_EQ(fr[1].ts, 0x01000020u);
    // The 4-byte NAL length is replaced by a start code of the same size, so 4 + 5 = 9 bytes come
    // out. The time above also proves that the high byte was put back on top.
    EXPECT_EQ(fr[1].data, std::string("\x00\x00\x00\x01\x41\x9a\x05\x06\x07", 9));
    // Cut at every place: logged, never a crash, the connection stays.
    for (size_t cut = 1; cut < agg.size(); cut += 3) {
        EXPECT_EQ(f.feed(message(6, 22, 1, 0, agg.substr(0, cut))), 0) << cut;
    }
    EXPECT_EQ(f.session.status(), RTMP_CONN_PUBLISHING);
}

// Unlike a cut aggregate, which is tolerated, a frame that arrives before any parameter sets ends
// the pass with -2. No metadata or sequence header is sent beforehand.
TEST_F(DevgateRtmpPublishingTest, HevcDataBeforeParameterSetsCloses)
{
    std::string frame = std::string("\x1d\x0c\x00\x00\x00\x01\x26\x01", 8);
    EXPECT_EQ(f.feed(message(6, 9, 1, 0, frame)), -2);
}

}  // namespace
