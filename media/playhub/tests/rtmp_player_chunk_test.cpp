// The RTMP player connection at byte level: both handshakes (split reads,
// the simple fallback, complex C1 in schema 0 and 1, malformed C0C1), the
// chunk stream (the first chunk's format, reads split at every byte, the
// peer's chunk size, acknowledgements, pings) and hostile bytes, which close
// the connection that sent them and nothing else.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <random>
#include <string>
#include <vector>

#include "rtmp_player_test_util.h"
#include "tests/support/tolm_test_server.h"

using namespace rtmptest;
using namespace qorv::test;

namespace {

// A connection driven directly by the test thread (as the server thread
// would), on a socket pair whose other end the test reads.
class DirectConn {
public:
    DirectConn()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        peer = sv[1];
        conn = new ProbedRtmpConnection(sv[0], 1000, &server, std::make_shared<ConnProbe>());
    }
    ~DirectConn()
    {
        conn->destroy();
        ::close(peer);
    }
    // Hands bytes to the connection the way a read on the server thread
    // does: in the server's read area; the parse result.
    int feed(const std::string &bytes)
    {
        int size = 0;
        char *area = server.get_comm_read_buf(&size);
        EXPECT_LE(bytes.size(), (size_t)size);
        memcpy(area, bytes.data(), bytes.size());
        return conn->parse_message(area, (int)bytes.size());
    }
    // Writes what is queued and returns what the peer got.
    std::string flush()
    {
        conn->send_timer();
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, (size_t)n);
        }
        return out;
    }

    TolmConfig config;
    PlayhubServer server{config};
    ProbedRtmpConnection *conn = nullptr;
    int peer = -1;
};

std::string simple_c0c1(uint32_t time_field)
{
    std::string c0c1(1537, '\0');
    c0c1[0] = 3;
    for (int i = 0; i < 4; ++i) c0c1[1 + i] = (char)(time_field >> (24 - 8 * i));
    for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = (char)(i * 31 + 7);
    return c0c1;
}

std::string connect_message(const std::string &app, double txid = 1, int chunk = 128)
{
    Amf0 body;
    body.str("connect").num(txid).object(
        {{"app", S(app)}, {"tcUrl", S("rtmp://127.0.0.1:1935/" + app)}, {"objectEncoding", N(0)}});
    return chunk_message(3, 20, 0, 0, body.bytes(), chunk);
}

std::string ping_request(uint32_t ts, int fmt1_cid = 0)
{
    std::string p;
    put_be(p, 6, 2);
    put_be(p, ts, 4);
    if (fmt1_cid == 0) return chunk_message(2, 4, 0, 0, p, 128);
    std::string out;
    out.push_back((char)(0x40 | fmt1_cid));
    put_be(out, 0, 3);
    put_be(out, p.size(), 3);
    out.push_back(4);
    return out + p;
}

// The messages in a byte string the server sent (after its handshake).
std::vector<RtmpMsg> parse_server_bytes(const std::string &bytes)
{
    vrx::VrxChunkReader r(0);
    std::vector<RtmpMsg> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        int consumed = 0;
        vrx::VrxCommonMessage *msg = nullptr;
        if (r.read_chunk(bytes.data() + pos, (int)(bytes.size() - pos), &consumed, &msg) != 0) break;
        pos += (size_t)consumed;
        if (!msg) continue;
        RtmpMsg m;
        m.type = msg->header.message_type;
        m.stream_id = msg->header.stream_id;
        m.timestamp = msg->header.timestamp;
        m.payload.assign(msg->payload, (size_t)msg->size);
        if (m.type == 1) r.set_in_chunk_size((int)be32_at(m.payload, 0));
        out.push_back(m);
        delete msg;
    }
    return out;
}

std::vector<std::string> describe_all(const std::vector<RtmpMsg> &ms)
{
    std::vector<std::string> out;
    for (const auto &m : ms) out.push_back(describe(m));
    return out;
}

}  // namespace

// ---- handshake, on a connection driven directly ----

TEST(RtmpChunkDirect, C0C1InSeveralReadsIsAnsweredOnceComplete)
{
    DirectConn d;
    std::string c0c1 = simple_c0c1(0x0A0B0C0D);
    EXPECT_EQ(d.feed(c0c1.substr(0, 1)), 0);
    EXPECT_EQ(d.flush(), "");
    EXPECT_EQ(d.feed(c0c1.substr(1, 699)), 0);
    EXPECT_EQ(d.flush(), "");
    EXPECT_EQ(d.feed(c0c1.substr(700, 836)), 0);
    EXPECT_EQ(d.flush(), "");
    EXPECT_EQ(d.conn->get_status(), RTMP_CONN_HANDHSARK_C0C1);
    EXPECT_EQ(d.feed(c0c1.substr(1536)), 0);
    std::string s = d.flush();
    ASSERT_EQ(s.size(), 3073u);
    EXPECT_EQ(d.conn->get_status(), RTMP_CONN_HANDHSARK_C2);
    // No digest in C1: the simple answer.  S2 echoes C1, S1 carries C1's time.
    EXPECT_FALSE(d.conn->is_try_complex_handshake());
    EXPECT_EQ(s[0], 3);
    EXPECT_EQ(s.substr(1537), c0c1.substr(1));
    EXPECT_EQ(s.substr(5, 4), c0c1.substr(1, 4));
    uint32_t t = be32_at(s, 1);
    EXPECT_LE(std::llabs((long long)t - (long long)time(nullptr)), 5);
}

TEST(RtmpChunkDirect, C2TogetherWithConnectIsHandledInTheSameRead)
{
    DirectConn d;
    ASSERT_EQ(d.feed(simple_c0c1(1)), 0);
    std::string s = d.flush();
    ASSERT_EQ(s.size(), 3073u);
    ASSERT_EQ(d.feed(s.substr(1, 1536) + connect_message("live")), 0);
    EXPECT_EQ(d.conn->get_status(), RTMP_CONN_IDENTIFY);
    EXPECT_EQ(describe_all(parse_server_bytes(d.flush())),
              (std::vector<std::string>{"WindowAck", "PeerBandwidth", "SetChunkSize",
                                        "_result(NetConnection.Connect.Success)", "onBWDone"}));
    EXPECT_EQ(d.conn->get_out_chunk_size(), 60000);
}

struct BadC0C1 {
    const char *name;
    std::string bytes;
};

class RtmpBadHandshake : public ::testing::TestWithParam<BadC0C1> {};

TEST_P(RtmpBadHandshake, FailsTheReadWithoutAnAnswer)
{
    DirectConn d;
    EXPECT_LT(d.feed(GetParam().bytes), 0);
    EXPECT_EQ(d.flush(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RtmpBadHandshake,
                         ::testing::Values(BadC0C1{"version_6", std::string(1, '\x06') + simple_c0c1(1).substr(1)},
                                           BadC0C1{"too_long", simple_c0c1(1) + "x"},
                                           BadC0C1{"http_request", std::string("GET / HTTP/1.1\r\nHost: x\r\n") +
                                                                       std::string(2000, 'A')}),
                         [](const ::testing::TestParamInfo<BadC0C1> &i) { return std::string(i.param.name); });

TEST(RtmpChunkDirect, ComplexC1InEitherSchemaGetsAComplexAnswerThatValidates)
{
    using namespace vrx::_vrx_internal;
    for (vrx_schema_type schema : {vrx_schema0, vrx_schema1}) {
        SCOPED_TRACE(schema);
        DirectConn d;
        c1s1 c1;
        ASSERT_EQ(c1.c1_create(schema), 0);
        std::string c0c1(1537, '\0');
        c0c1[0] = 3;
        ASSERT_EQ(c1.dump(&c0c1[1]), 0);
        ASSERT_EQ(d.feed(c0c1), 0);
        std::string s = d.flush();
        ASSERT_EQ(s.size(), 3073u);
        EXPECT_TRUE(d.conn->is_try_complex_handshake());
        EXPECT_EQ(s[0], 3);
        c1s1 s1;
        ASSERT_EQ(s1.parse(s.data() + 1, schema), 0);
        bool valid = false;
        ASSERT_EQ(s1.s1_validate_digest(valid), 0);
        EXPECT_TRUE(valid);
        c2s2 s2;
        ASSERT_EQ(s2.parse(s.data() + 1537), 0);
        valid = false;
        ASSERT_EQ(s2.s2_validate(&c1, valid), 0);
        EXPECT_TRUE(valid);
        EXPECT_NE(s.substr(1537), c0c1.substr(1));
        // C2 is taken unchecked; then connect works.
        ASSERT_EQ(d.feed(std::string(1536, 'z') + connect_message("live")), 0);
        EXPECT_EQ(d.conn->get_status(), RTMP_CONN_IDENTIFY);
    }
}

// ---- chunks, on a connection driven directly ----

TEST(RtmpChunkDirect, EveryReadSplitGivesTheSameAnswers)
{
    // The same bytes delivered whole and cut into pieces at every byte give
    // the same answers: a connect, a ping whose timestamp must come back, a
    // call long enough to span several 128-byte chunks.
    Amf0 long_call;
    long_call.str("someCall").num(5).null().str(std::string(700, 'q'));
    std::string after = connect_message("live") + ping_request(0x11223344) +
                        chunk_message(3, 20, 0, 0, long_call.bytes(), 128) + ping_request(0x7FFFFFFE);
    std::string reference;
    {
        DirectConn d;
        ASSERT_EQ(d.feed(simple_c0c1(1)), 0);
        std::string s = d.flush();
        ASSERT_EQ(d.feed(s.substr(1, 1536)), 0);
        ASSERT_EQ(d.feed(after), 0);
        reference = d.flush();
    }
    std::vector<RtmpMsg> ref_msgs = parse_server_bytes(reference);
    ASSERT_EQ(describe_all(ref_msgs),
              (std::vector<std::string>{"WindowAck", "PeerBandwidth", "SetChunkSize",
                                        "_result(NetConnection.Connect.Success)", "onBWDone", "UserControl7",
                                        "_result", "UserControl7"}));
    EXPECT_EQ(be32_at(ref_msgs[5].payload, 2), 0x11223344u);
    EXPECT_EQ(be32_at(ref_msgs[7].payload, 2), 0x7FFFFFFEu);

    for (size_t step : {1u, 2u, 3u, 7u, 13u, 127u, 128u, 129u, 300u}) {
        SCOPED_TRACE(step);
        DirectConn d;
        ASSERT_EQ(d.feed(simple_c0c1(1)), 0);
        std::string s = d.flush();
        std::string c2 = s.substr(1, 1536);
        // The C2 split too.
        ASSERT_EQ(d.feed(c2.substr(0, 1000)), 0);
        ASSERT_EQ(d.feed(c2.substr(1000)), 0);
        for (size_t off = 0; off < after.size(); off += step) ASSERT_EQ(d.feed(after.substr(off, step)), 0) << off;
        EXPECT_EQ(d.flush(), reference);
    }
}

TEST(RtmpChunkDirect, FirstChunkOfAStreamMustBeFormatZeroExceptFormatOneOnStreamTwo)
{
    {
        DirectConn d;
        ASSERT_EQ(d.feed(simple_c0c1(1)), 0);
        ASSERT_EQ(d.feed(d.flush().substr(1, 1536)), 0);
        // fmt 1 on chunk stream 2 (librtmp does that): accepted, the ping is
        // answered.
        ASSERT_EQ(d.feed(ping_request(42, 2)), 0);
        std::vector<RtmpMsg> m = parse_server_bytes(d.flush());
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(describe(m[0]), "UserControl7");
        EXPECT_EQ(be32_at(m[0].payload, 2), 42u);
    }
    {
        DirectConn d;
        ASSERT_EQ(d.feed(simple_c0c1(1)), 0);
        ASSERT_EQ(d.feed(d.flush().substr(1, 1536)), 0);
        EXPECT_LT(d.feed(ping_request(42, 3)), 0);
    }
}

struct ChunkSizeCase {
    int size;
    bool accepted;
};

class RtmpInChunkSize : public ::testing::TestWithParam<ChunkSizeCase> {};

TEST_P(RtmpInChunkSize, PeerChunkSizeIsUsedForItsFollowingChunks)
{
    const ChunkSizeCase &c = GetParam();
    DirectConn d;
    ASSERT_EQ(d.feed(simple_c0c1(1)), 0);
    ASSERT_EQ(d.feed(d.flush().substr(1, 1536)), 0);
    std::string set;
    put_be(set, (uint32_t)c.size, 4);
    std::string bytes = chunk_message(2, 1, 0, 0, set, 128);
    if (!c.accepted) {
        EXPECT_LT(d.feed(bytes), 0);
        EXPECT_EQ(d.conn->get_in_chunk_size(), 128);
        return;
    }
    ASSERT_EQ(d.feed(bytes), 0);
    EXPECT_EQ(d.conn->get_in_chunk_size(), c.size);
    // A connect and a call of 5000 bytes cut at the new size are read.
    Amf0 call;
    call.str("bigCall").num(9).null().str(std::string(5000, 'w'));
    ASSERT_EQ(d.feed(connect_message("live", 1, c.size) + chunk_message(3, 20, 0, 0, call.bytes(), c.size)), 0);
    std::vector<RtmpMsg> m = parse_server_bytes(d.flush());
    ASSERT_EQ(m.size(), 6u);
    Amf0Message a;
    ASSERT_TRUE(decode_amf0(m[5].payload, &a));
    EXPECT_EQ(a.name, "_result");
    EXPECT_EQ(a.number(0), 9);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RtmpInChunkSize,
                         ::testing::Values(ChunkSizeCase{4096, true}, ChunkSizeCase{64, true},
                                           ChunkSizeCase{128, true}, ChunkSizeCase{70000, true},
                                           ChunkSizeCase{1, true}, ChunkSizeCase{0, false},
                                           ChunkSizeCase{(int)0x80000000u, false}));

TEST(RtmpChunkDirect, AcknowledgementAfterTheAnnouncedWindow)
{
    DirectConn d;
    ASSERT_EQ(d.feed(simple_c0c1(1)), 0);
    ASSERT_EQ(d.feed(d.flush().substr(1, 1536)), 0);
    ASSERT_EQ(d.feed(connect_message("live")), 0);
    d.flush();
    std::string win;
    put_be(win, 5000000, 4);
    ASSERT_EQ(d.feed(chunk_message(2, 5, 0, 0, win, 128)), 0);
    EXPECT_EQ(d.conn->get_in_ack_window(), 5000000);
    std::string set;
    put_be(set, 60000, 4);
    ASSERT_EQ(d.feed(chunk_message(2, 1, 0, 0, set, 128)), 0);
    // Video messages of 400000 bytes (dropped while identifying) until more
    // than 5000000 bytes came in; the read counter is the base's.
    std::string video(400000, '\x17');
    std::string msg = chunk_message(6, 9, 1, 0, video, 60000);
    int acks = 0;
    uint64_t total = 0;
    for (int i = 0; i < 20; ++i) {
        d.conn->add_recv_bytes(msg.size());
        total = d.conn->get_recv_bytes();
        ASSERT_EQ(d.feed(msg), 0);
        for (const RtmpMsg &m : parse_server_bytes(d.flush())) {
            if (m.type != 3) continue;
            ++acks;
            uint32_t seq = be32_at(m.payload, 0);
            EXPECT_EQ(seq, (uint32_t)total);
            EXPECT_GT(seq, 5000000u);
        }
    }
    // About 8 MB in: exactly one window passed.
    EXPECT_EQ(acks, 1);
    EXPECT_GT(d.conn->get_acked_bytes(), 5000000u);
}

TEST(RtmpChunkDirect, ChunkStreamsAndMessageSizeAreBounded)
{
    {
        DirectConn d;
        ASSERT_EQ(d.feed(simple_c0c1(1)), 0);
        ASSERT_EQ(d.feed(d.flush().substr(1, 1536)), 0);
        std::string bytes;
        // Unfinished messages on more chunk streams than allowed.
        for (int cid = 3; cid < 3 + RTMP_CONN_MAX_CHUNK_STREAMS + 2; ++cid) {
            std::string one;
            one.push_back(0);  // two-byte basic header: cid 64 + next byte
            one.push_back((char)(cid));
            put_be(one, 0, 3);
            put_be(one, 1000, 3);
            one.push_back(9);
            one.append(4, '\0');
            one.append(128, 'v');
            bytes += one;
        }
        EXPECT_LT(d.feed(bytes), 0);
        EXPECT_LE(d.conn->get_chunk_stream_count(), RTMP_CONN_MAX_CHUNK_STREAMS);
    }
    {
        DirectConn d;
        ASSERT_EQ(d.feed(simple_c0c1(1)), 0);
        ASSERT_EQ(d.feed(d.flush().substr(1, 1536)), 0);
        std::string big;
        big.push_back(6);
        put_be(big, 0, 3);
        put_be(big, 0xFFFFFF, 3);  // a 16 MiB message announced
        big.push_back(9);
        big.append(4, '\0');
        big.append(128, 'v');
        EXPECT_LT(d.feed(big), 0);
    }
}

TEST(RtmpChunkDirect, RandomBytesNeverCrashTheReader)
{
    // Hostile input after a good handshake and connect: whatever it is, the
    // read ends with a result and the connection stays consistent.
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 400; ++iter) {
        DirectConn d;
        ASSERT_EQ(d.feed(simple_c0c1(1)), 0);
        ASSERT_EQ(d.feed(d.flush().substr(1, 1536)), 0);
        if (iter % 2 == 0) {
            ASSERT_EQ(d.feed(connect_message("live")), 0);
        }
        std::string bytes;
        size_t n = rng() % 3000;
        for (size_t i = 0; i < n; ++i) bytes.push_back((char)(rng() & 0xFF));
        // Some inputs are mostly valid chunk headers with random fields.
        if (iter % 3 == 0 && n > 12) {
            bytes[0] = (char)(rng() % 2 ? 0x03 : 0x02);
            bytes[7] = (char)(rng() % 2 ? 20 : 4);
        }
        size_t off = 0;
        while (off < bytes.size()) {
            size_t part = 1 + rng() % 700;
            int ret = d.feed(bytes.substr(off, part));
            off += part;
            if (ret < 0) break;
        }
        d.flush();
    }
}

// ---- over TCP: hostile clients and a good one at the same time ----

TEST(RtmpChunkWire, GarbageClientsAreClosedAndAGoodPlayerIsServed)
{
    FakeKeyAgent agent;
    ASSERT_EQ(agent.start(), 0);
    TempDir dir("qorv-rtmp-garbage");
    ASSERT_TRUE(load_test_config(agent, dir, 2, "warn"));
    TolmTestServer transport;
    ASSERT_EQ(transport.start(), 0);
    TestRtmpServer server;
    ASSERT_EQ(server.initialize(), 0);
    ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
    uint16_t port = server.get_listener_port(TOLM_LISTENER_RTMP);
    ServerLoop loop(server);

    std::mt19937 rng(777);
    std::vector<std::unique_ptr<RtmpTestClient>> bad;
    for (int i = 0; i < 12; ++i) {
        auto c = std::make_unique<RtmpTestClient>();
        ASSERT_TRUE(c->connect(port));
        std::string junk;
        size_t n = 1600 + rng() % 4000;
        for (size_t k = 0; k < n; ++k) junk.push_back((char)(rng() & 0xFF));
        if (i % 3 == 1) {
            // A good handshake first, garbage in the chunk stream after it.
            ASSERT_TRUE(c->handshake_simple());
        } else if (i % 3 == 2) {
            ASSERT_TRUE(c->handshake_simple());
            ASSERT_TRUE(c->connect_app("live", "rtmp://127.0.0.1/live"));
        }
        c->send_raw(junk);
        bad.push_back(std::move(c));
    }

    RtmpTestClient good;
    ASSERT_TRUE(good.connect(port));
    ASSERT_TRUE(good.handshake_complex(1));
    ASSERT_TRUE(good.connect_app("live", "rtmp://127.0.0.1:" + std::to_string(port) + "/live"));
    ASSERT_TRUE(good.create_stream());
    TokenClaims cl;
    cl.inner_addr = "127.0.0.1:" + std::to_string(transport.port());
    ASSERT_TRUE(good.play("DEVRTMP?token=" + mint_token(cl)));
    ASSERT_TRUE(good.read_until_amf("NetStream.Data.Start", 5000)) << testing::PrintToString(good.descriptions());
    ASSERT_TRUE(transport.wait_connected(5000));

    // Every hostile connection is closed, at the latest by the server's
    // limit for connections that never identify.
    for (size_t i = 0; i < bad.size(); ++i) EXPECT_TRUE(bad[i]->wait_closed(12000)) << i;
    EXPECT_FALSE(good.wait_closed(100));
}
