// The socket-free RTMP server session: the simple handshake with split and
// malformed C0C1, messages handed on after the protocol control hook, the
// peer's chunk size under both policies, pings and acknowledgements, the
// answer to connect, and how a pass ends (need more, -2, a closed
// connection, hostile bytes).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rtmp/rtmp_protocol_amf0.h"
#include "rtmp/rtmp_protocol_chunk.h"
#include "rtmp/rtmp_server_session.h"
#include "tests/support/rtmp_test_bytes.h"

using namespace rtmp_test;

namespace {

// Plays the peer of a server session without a socket: bytes go in through parse(), and a subclass
// records what the session sends and which messages it hands to its owner. Most tests first run
// the handshake helper, which clears the recorded sends, then feed hand-built chunks and compare
// the two records. Sent chunks are decoded again with the library's own chunk reader, so answers
// are compared as whole messages. The fixture does not keep bytes a pass left unconsumed; a test
// must feed them again itself.
struct Sent {
    std::string bytes;
    vrx::RtmpSendKind kind;
};

// One whole message, used for both directions: decoded from the session's sends, or handed to
// on_message. The payload is a copy, so it outlives the message it came from.
struct Seen {
    int type;
    std::string payload;
};

// A session whose peer is the test: what it sends is kept, what it is handed
// is recorded, and each hook's answer is the test's to choose.
class TestSession : public vrx::RtmpServerSession {
public:
    explicit TestSession(bool strict = false) : RtmpServerSession(0, limits(strict)) {}
    explicit TestSession(const vrx::RtmpServerSessionLimits &l) : RtmpServerSession(0, l) {}

    static vrx::RtmpServerSessionLimits limits(bool strict)
    {
        // The bounds are small so that short inputs can cross them: a 5000-byte message exceeds
        // max_message_size, and a fifth unfinished chunk stream exceeds max_chunk_streams. The
        // 2000-byte message of the acknowledgement test must still fit.
        vrx::RtmpServerSessionLimits l;
        l.max_chunk_streams = 4;
        l.max_message_size = 4096;
        l.max_pending_bytes = 8192;
        l.strict_chunk_size = strict;
        return l;
    }

    // Feeds bytes as one receive pass over exactly their size (any read past
    // them shows under the address sanitizer).
    int feed(const std::string &bytes, int *consumed = nullptr)
    {
        std::vector<char> area(bytes.begin(), bytes.end());
        // Counts every byte fed, including those a test feeds a second time. The session reads
        // this total through peer_received_bytes() for its acknowledgements.
        received += bytes.size();
        // Starts at 0 so that a pass which fails without reporting a count reads as nothing
        // consumed.
        int used = 0;
        int ret = parse(area.empty() ? nullptr : area.data(), (int)area.size(), &used);
        if (consumed != nullptr) *consumed = used;
        return ret;
    }
    // The messages the session sent after its handshake.
    std::vector<Seen> sent_messages() const
    {
        // Each call decodes all recorded sends from the beginning with a fresh reader, so calling
        // it repeatedly gives the same messages and does not disturb the session.
        vrx::VrxChunkReader r(0);
        std::vector<Seen> out;
        for (const Sent &s : sent) {
            // Handshake bytes have no chunk headers and would be misread here.
            if (s.kind != vrx::RTMP_SEND_CHUNKS) continue;
            size_t pos = 0;
            while (pos < s.bytes.size()) {
                int used = 0;
                vrx::VrxCommonMessage *msg = nullptr;
                if (r.read_chunk(s.bytes.data() + pos, (int)(s.bytes.size() - pos), &used, &msg) != 0) break;
                pos += (size_t)used;
                // A null message with a good result means the chunk was taken but its message is
                // not complete yet.
                if (msg == nullptr) continue;
                Seen m{msg->header.message_type, std::string(msg->payload, (size_t)msg->size)};
                // Type 1 is the session's own Set Chunk Size. The reader must switch before the
                // next chunk, as a real client does, or a later message in larger chunks would be
                // cut at the old size.
                if (m.type == 1) {
                    const uint8_t *p = (const uint8_t *)m.payload.data();
                    // The size is big-endian: 00 00 EA 60 gives 60000. The first byte is widened
                    // to unsigned before the shift so that it cannot run into the sign bit of an
                    // int.
                    r.set_in_chunk_size((int)(((uint32_t)p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]));
                }
                out.push_back(m);
                // The reader passes ownership of a finished message to its caller, so it is freed
                // once its payload has been copied.
                delete msg;
            }
        }
        return out;
    }

    std::vector<Sent> sent;
    std::vector<Seen> handed;
    uint64_t received = 0;
    // The result on_message returns: -2 ends the pass, while -1 lets the session go on with the
    // next message.
    int answer = 0;
    bool is_closed = false;
    // Set to false, it plays a peer that does not read its answers, and may_answer_peer() then
    // refuses a ping reply.
    bool answers_read = true;

protected:
    int send_to_peer(const char *data, int len, vrx::RtmpSendKind kind) override
    {
        sent.push_back({std::string(data, (size_t)len), kind});
        return 0;
    }
    uint64_t peer_received_bytes() override { return received; }
    int on_message(vrx::VrxCommonMessage *msg) override
    {
        handed.push_back({msg->header.message_type, std::string(msg->payload, (size_t)msg->size)});
        return answer;
    }
    bool closed() const override { return is_closed; }
    bool may_answer_peer() override { return answers_read; }
};

std::string simple_c0c1()
{
    // One version byte (C0, value 3) and 1536 bytes of C1. The first eight bytes of C1, its time
    // and zero fields, stay 0; the rest is a fixed pattern, so that the echo in S2 can be
    // compared.
    std::string c0c1(1537, '\0');
    c0c1[0] = 3;
    for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = (char)(i * 31 + 7);
    return c0c1;
}

// One message in a single chunk on chunk stream 3.
std::string message(uint8_t type, const std::string &payload, uint32_t sid = 0)
{
    // The payload goes out behind one header, so it must not exceed the chunk size in force, 128
    // until the peer announces another. Longer ones need chunked().
    return fmt0(3, 0, (uint32_t)payload.size(), type, sid) + payload;
}

// One message on chunk stream 3 in chunks of the default 128 bytes.
std::string chunked(uint8_t type, const std::string &payload, uint32_t sid)
{
    // The header states the length of the whole message, not of its first chunk. Each further
    // chunk has a one-byte format 3 header: 2000 bytes make 16 chunks, 12 + 15 + 2000 = 2027 bytes
    // on the wire.
    std::string out = fmt0(3, 0, (uint32_t)payload.size(), type, sid);
    for (size_t at = 0; at < payload.size(); at += 128) {
        if (at > 0) out += fmt3(3);
        out += payload.substr(at, 128);
    }
    return out;
}

// Protocol control messages belong on chunk stream 2 and message stream 0.
std::string control(uint8_t type, const std::string &payload) { return fmt0(2, 0, (uint32_t)payload.size(), type, 0) + payload; }

// A session past its handshake.
void handshake(TestSession &s)
{
    ASSERT_EQ(s.feed(simple_c0c1()), 0);
    // This C2 does not echo S1; the session takes any 1536 bytes here.
    ASSERT_EQ(s.feed(std::string(1536, '\x11')), 0);
    ASSERT_EQ(s.status(), vrx::RTMP_SESSION_WAIT_CONNECT);
    // Drops the handshake answer, so the tests can expect sent to be empty until the session
    // answers a message.
    s.sent.clear();
}

TEST(RtmpServerSession, SimpleHandshakeInSplitReadsThenMessagesInTheSamePass)
{
    TestSession s;
    const std::string c0c1 = simple_c0c1();
    int consumed = -1;
    ASSERT_EQ(s.feed(c0c1.substr(0, 1000), &consumed), 0);
    EXPECT_EQ(consumed, 0) << "an incomplete C0C1 is kept whole";
    EXPECT_TRUE(s.sent.empty());
    // Nothing was consumed before, so the C0C1 is fed again from its first byte.
    ASSERT_EQ(s.feed(c0c1, &consumed), 0);
    EXPECT_EQ(consumed, 1537);
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0].kind, vrx::RTMP_SEND_SIMPLE_HANDSHAKE) << "a C1 without a valid digest falls back";
    // S0, S1 and S2 in one send: 1 + 1536 + 1536. S2 therefore starts at offset 1537.
    ASSERT_EQ(s.sent[0].bytes.size(), 3073u);
    EXPECT_EQ(s.sent[0].bytes[0], 3);
    EXPECT_EQ(s.sent[0].bytes.substr(1537), c0c1.substr(1)) << "S2 echoes C1";
    EXPECT_FALSE(s.use_complex_handshake());
    EXPECT_EQ(s.status(), vrx::RTMP_SESSION_WAIT_C2);

    // C2 and the first message arrive together.
    ASSERT_EQ(s.feed(std::string(1536, '\x22') + message(20, "abc"), &consumed), 0);
    EXPECT_EQ(consumed, 1536 + 12 + 3);
    EXPECT_EQ(s.status(), vrx::RTMP_SESSION_WAIT_CONNECT);
    ASSERT_EQ(s.handed.size(), 1u);
    EXPECT_EQ(s.handed[0].type, 20);
    EXPECT_EQ(s.handed[0].payload, "abc");
}

TEST(RtmpServerSession, MalformedC0C1Closes)
{
    // A client has to wait for S1 before it may send more, so a single byte behind the C0C1 is an
    // error and is not kept for the next pass.
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"C0C1 with more bytes behind it", simple_c0c1() + "x"},
        {"version 6", std::string(1, '\x06') + simple_c0c1().substr(1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestSession s;
        EXPECT_EQ(s.feed(c.bytes), -1);
        EXPECT_TRUE(s.sent.empty());
    }
    TestSession s;
    EXPECT_EQ(s.feed(""), -1) << "no bytes at all is a caller's error";
}

TEST(RtmpServerSession, PeerChunkSizeUnderBothPolicies)
{
    // The lenient policy takes any positive size, the strict one only 128 to 65536 with both ends
    // included. The last row has the top bit set, which is negative as a signed size, and both
    // refuse it.
    struct Case {
        int32_t size;
        bool lenient_ok, strict_ok;
    } cases[] = {
        {4096, true, true}, {128, true, true}, {65536, true, true}, {64, true, false},
        {70000, true, false}, {1, true, false}, {0, false, false}, {(int32_t)0x80000000u, false, false},
    };
    for (const Case &c : cases) {
        for (bool strict : {false, true}) {
            SCOPED_TRACE(std::to_string(c.size) + (strict ? " strict" : " lenient"));
            TestSession s(strict);
            handshake(s);
            const bool ok = strict ? c.strict_ok : c.lenient_ok;
            EXPECT_EQ(s.feed(control(1, be((uint32_t)c.size, 4))), ok ? 0 : -1);
            // A refused size must leave the default of 128 in force.
            EXPECT_EQ(s.in_chunk_size(), ok ? c.size : 128);
            EXPECT_EQ(s.handed.size(), ok ? 1u : 0u) << "control messages are handed on once taken";
        }
    }
}

TEST(RtmpServerSession, FollowingChunksUseThePeerChunkSize)
{
    TestSession s;
    handshake(s);
    // 300 bytes travel as 200 and 100. If the new size took effect only in the next pass, the
    // reader would look for a header after 128 bytes and find body bytes.
    const std::string body(300, 'b');
    // Chunks of 200: the message's second chunk is a format-3 header.
    std::string bytes = control(1, be(200, 4)) + fmt0(3, 0, 300, 9, 1) + body.substr(0, 200) + fmt3(3) + body.substr(200);
    ASSERT_EQ(s.feed(bytes), 0);
    ASSERT_EQ(s.handed.size(), 2u);
    EXPECT_EQ(s.handed[1].payload, body);
}

TEST(RtmpServerSession, PingIsAnsweredUnlessThePeerLeavesItsAnswersUnread)
{
    TestSession s;
    handshake(s);
    // A user control message holds a two-byte event type and its data. Type 6 is a ping request;
    // the answer is type 7 with the same four bytes.
    ASSERT_EQ(s.feed(control(4, be(6, 2) + be(0x01020304, 4))), 0);
    auto out = s.sent_messages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, 4);
    EXPECT_EQ(out[0].payload, be(7, 2) + be(0x01020304, 4));

    s.answers_read = false;
    // The refusal ends the pass with an error, and the count below stays at 1 because no second
    // answer was sent.
    EXPECT_EQ(s.feed(control(4, be(6, 2) + be(5, 4))), -1);
    EXPECT_EQ(s.sent_messages().size(), 1u);
}

TEST(RtmpServerSession, AcknowledgementOnceTheWindowIsPassed)
{
    TestSession s;
    handshake(s);
    ASSERT_EQ(s.feed(control(5, be(5000, 4))), 0);
    EXPECT_EQ(s.in_ack_window(), 5000);
    EXPECT_TRUE(s.sent.empty()) << "the handshake's 3073 bytes are below the window";
    // Received so far: 3073 for the handshake and 16 for the window message, 3089 in all. The 2027
    // bytes of this message bring it to 5116, past the window of 5000, which is due exactly one
    // acknowledgement carrying that total.
    ASSERT_EQ(s.feed(chunked(9, std::string(2000, 'v'), 1)), 0);
    ASSERT_EQ(s.handed.back().payload.size(), 2000u);
    ASSERT_EQ(s.sent_messages().size(), 1u);
    EXPECT_EQ(s.sent_messages()[0].type, 3);
    EXPECT_EQ(s.sent_messages()[0].payload, be((uint32_t)s.received, 4));
    EXPECT_EQ(s.acked_bytes(), s.received);
    // A window of 0 is ignored.
    ASSERT_EQ(s.feed(control(5, be(0, 4))), 0);
    EXPECT_EQ(s.in_ack_window(), 5000);
}

TEST(RtmpServerSession, HowAPassEnds)
{
    // An incomplete message stays unconsumed and completes in the next pass.
    {
        TestSession s;
        handshake(s);
        const std::string m = message(8, "audio!");
        int consumed = -1;
        // The full 12-byte header and 2 of the 6 payload bytes. The header is not consumed on its
        // own, so the next pass has to start with it again.
        ASSERT_EQ(s.feed(m.substr(0, 14), &consumed), 0);
        EXPECT_EQ(consumed, 0);
        EXPECT_TRUE(s.handed.empty());
        ASSERT_EQ(s.feed(m + message(8, "more"), &consumed), 0);
        EXPECT_EQ(s.handed.size(), 2u);
    }
    // -2 from the owner ends the pass behind the refused message; other
    // failures go on with the next message.
    {
        TestSession s;
        handshake(s);
        s.answer = -1;
        ASSERT_EQ(s.feed(message(20, "a") + message(20, "b")), 0);
        EXPECT_EQ(s.handed.size(), 2u);
        s.answer = -2;
        int consumed = -1;
        const std::string first = message(20, "c");
        // Only the refused message's 13 bytes count as consumed, so the second one is still there
        // for a later pass.
        EXPECT_EQ(s.feed(first + message(20, "d"), &consumed), -2);
        EXPECT_EQ(consumed, (int)first.size());
        EXPECT_EQ(s.handed.size(), 3u);
    }
    // A connection closed on the way ends the pass.
    {
        TestSession s;
        handshake(s);
        s.is_closed = true;
        EXPECT_EQ(s.feed(message(20, "a")), -1);
        EXPECT_TRUE(s.handed.empty());
    }
    // An empty message is dropped, not handed on.
    {
        TestSession s;
        handshake(s);
        // The message behind the empty one must still arrive, so dropping it may not end the pass.
        ASSERT_EQ(s.feed(fmt0(3, 0, 0, 20, 0) + message(20, "x")), 0);
        ASSERT_EQ(s.handed.size(), 1u);
        EXPECT_EQ(s.handed[0].payload, "x");
    }
}

TEST(RtmpServerSession, HostileChunksClose)
{
    // A format 3 header takes its fields from an earlier header on the same chunk stream, and
    // stream 5 has none. The 5000-byte message is refused although only 128 bytes of it came. The
    // last row leaves a message unfinished on each of five streams, where four are allowed.
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"first chunk of a stream not format 0", fmt3(5) + "zz"},
        {"message above the limit", fmt0(3, 0, 5000, 9, 1) + std::string(128, 'x')},
        {"too many chunk streams", fmt0(3, 0, 200, 9, 1) + std::string(128, 'a') + fmt0(4, 0, 200, 9, 1) +
                                       std::string(128, 'a') + fmt0(5, 0, 200, 9, 1) + std::string(128, 'a') +
                                       fmt0(6, 0, 200, 9, 1) + std::string(128, 'a') + fmt0(7, 0, 200, 9, 1) +
                                       std::string(128, 'a')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestSession s;
        handshake(s);
        EXPECT_LT(s.feed(c.bytes), 0);
        EXPECT_TRUE(s.handed.empty());
    }
}

namespace {

// A connect command whose object holds `n` properties of 18 bytes each
// ("p000000" and a number).
std::string connect_of(int n)
{
    std::string props = prop("app", str("live")) + prop("tcUrl", str("rtmp://h/live"));
    char name[16];
    for (int i = 0; i < n; ++i) {
        // The padding keeps each property at 18 bytes, 2 for the name's length, 7 for the name and
        // 9 for the number, so the total grows evenly with n.
        snprintf(name, sizeof(name), "p%06d", i);
        props += prop(name, num(i));
    }
    return str("connect") + num(1) + object(props);
}

// `depth` objects one in another around a number.
std::string nested_objects(int depth)
{
    std::string s = num(1);
    // Wraps from the inside out; a depth of 0 gives the bare number.
    for (int i = 0; i < depth; ++i) s = object(prop("o", s));
    return s;
}

// The fixture's small limits would refuse the 9 KB connect at the values bound for its size,
// before its values mattered.
vrx::RtmpServerSessionLimits production_like()
{
    vrx::RtmpServerSessionLimits l;  // the defaults: 4 MB messages
    return l;
}

}  // namespace

// Before its connect is answered a peer's messages are held to a few
// kilobytes and a few hundred AMF0 values: the 2.7 MB connect of 150,000
// properties is refused on its first chunk's header, before its bytes are
// read, and so is any command past the values or nesting of the phase.
// After the answer the larger bounds hold.
TEST(RtmpServerSession, CommandsBeyondTheBoundsOfTheirPhaseClose)
{
    const std::string huge = connect_of(150000);
    ASSERT_GT(huge.size(), 2700000u);
    // The bound counts every AMF0 value, not only properties. Apart from the numbered ones,
    // connect_of() has five: the command name, the transaction id, the object, app and tcUrl. So
    // 507 properties make exactly 512 values and 508 go one past. The byte 0x05 is the AMF0 null
    // marker, which makes 70000 values in about 70 KB; in an audio message the same byte is plain
    // data.
    const struct {
        const char *name;
        bool answered;
        uint8_t type;
        std::string payload;
        bool handed;
    } cases[] = {
        {"an honest connect", false, 20, connect_of(10), true},
        {"a connect at the values bound", false, 20, connect_of(512 - 5), true},
        {"a connect past the values bound", false, 20, connect_of(512 - 4), false},
        {"data past the values bound", false, 18, connect_of(600), false},
        {"an AMF3 command past the values bound", false, 17, std::string(1, '\0') + connect_of(600), false},
        {"nesting at the bound", false, 20, str("connect") + num(1) + nested_objects(16), true},
        {"nesting past the bound", false, 20, str("connect") + num(1) + nested_objects(17), false},
        {"a message past 64 KB", false, 20, str("connect") + num(1) + long_str(std::string(70000, 'x')), false},
        {"600 values after the answer", true, 20, connect_of(600), true},
        {"a 70 KB message after the answer", true, 20, str("call") + num(1) + long_str(std::string(70000, 'x')),
         true},
        {"nesting 17 deep after the answer", true, 20, str("call") + num(1) + nested_objects(17), true},
        {"past the values after the answer", true, 20, str("call") + num(1) + strict(70000, std::string(70000, '\x05')),
         false},
        {"nesting past the bound after the answer", true, 20, str("call") + num(1) + nested_objects(33), false},
        {"audio is not counted", false, 8, std::string(600, '\x05'), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestSession s(production_like());
        handshake(s);
        // Moves the session to the state answer_connect() leaves it in, without sending the
        // answer.
        if (c.answered) s.set_status(vrx::RTMP_SESSION_WAIT_CONNECT + 1);
        const int ret = s.feed(chunked(c.type, c.payload, 0));
        if (c.handed) {
            EXPECT_EQ(ret, 0);
            ASSERT_EQ(s.handed.size(), 1u);
            // The check on values and nesting must leave the payload as it came, for the owner to
            // decode.
            EXPECT_EQ(s.handed[0].payload, c.payload);
        } else {
            EXPECT_EQ(ret, -1);
            EXPECT_TRUE(s.handed.empty());
        }
    }

    // The hostile connect: its header alone closes the connection, however
    // little of its body has come.
    TestSession s(production_like());
    handshake(s);
    const std::string bytes = chunked(20, huge, 0);
    int consumed = -1;
    // One header and one full chunk: the 2.7 MB length stated in the header is enough for the
    // refusal.
    EXPECT_EQ(s.feed(bytes.substr(0, 12 + 128), &consumed), -1);
    EXPECT_EQ(consumed, 0);
    EXPECT_TRUE(s.handed.empty());
}

TEST(RtmpServerSession, ConnectAnswerInOrder)
{
    TestSession s;
    handshake(s);
    const vrx::VrxServerSignature sig = {"sig", "server", "", "", "", ""};
    // The arguments show up again below: 7 as transaction id, 3 as objectEncoding, 2500000 as both
    // window and bandwidth, 60000 as chunk size. The chunk size message has to precede the
    // _result, so that the peer knows the size before larger chunks arrive.
    ASSERT_EQ(s.answer_connect(7, 3, sig, "", 2500000, 60000), 0);
    EXPECT_EQ(s.status(), vrx::RTMP_SESSION_WAIT_CONNECT + 1);
    EXPECT_EQ(s.out_chunk_size(), 60000);
    auto out = s.sent_messages();
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].type, 5);
    EXPECT_EQ(out[0].payload, be(2500000, 4));
    EXPECT_EQ(out[1].type, 6);
    // The bandwidth message has one byte more than the window message: the limit type, here 2 for
    // dynamic.
    EXPECT_EQ(out[1].payload, be(2500000, 4) + std::string(1, '\x02'));
    EXPECT_EQ(out[2].type, 1);
    EXPECT_EQ(out[2].payload, be(60000, 4));
    EXPECT_EQ(out[3].type, 20);
    // An AMF0 string is a marker, a two-byte length and its text, 10 bytes for "_result"; the
    // number behind it takes 9.
    EXPECT_EQ(out[3].payload.substr(0, 10), str("_result"));
    EXPECT_EQ(out[3].payload.substr(10, 9), num(7)) << "the client's transaction id";
    EXPECT_NE(out[3].payload.find(str("NetConnection.Connect.Success")), std::string::npos);
    EXPECT_NE(out[3].payload.find(prop("objectEncoding", num(3))), std::string::npos);
    EXPECT_EQ(out[4].type, 20);
    EXPECT_EQ(out[4].payload.substr(0, str("onBWDone").size()), str("onBWDone"));
}

TEST(RtmpServerSession, ConnectRequestIsRead)
{
    // No handshake is needed, as the request is read from the packet alone.
    TestSession s;
    vrx::VrxConnectAppPacket pkt;
    pkt.command_object->set("tcUrl", vrx::VrxAmf0Any::str("rtmp://10.0.0.1:1935/live"));
    pkt.command_object->set("pageUrl", vrx::VrxAmf0Any::str("http://page"));
    pkt.command_object->set("swfUrl", vrx::VrxAmf0Any::number(5));  // not a string: left empty
    pkt.command_object->set("objectEncoding", vrx::VrxAmf0Any::number(3));
    pkt.args->set("extprotocol", vrx::VrxAmf0Any::str("zmv1.0"));
    vrx::VrxRequest req;
    ASSERT_EQ(s.read_connect_request(&pkt, &req), 0);
    EXPECT_EQ(req.tcUrl, "rtmp://10.0.0.1:1935/live");
    EXPECT_EQ(req.pageUrl, "http://page");
    EXPECT_EQ(req.swfUrl, "");
    EXPECT_EQ(req.objectEncoding, 3);
    EXPECT_EQ(req.str_ext_protocal, "zmv1.0");
    // These four are not in the packet; they are split from its tcUrl.
    EXPECT_EQ(req.schema, "rtmp");
    EXPECT_EQ(req.host, "10.0.0.1");
    EXPECT_EQ(req.port, "1935");
    EXPECT_EQ(req.app, "live");
    ASSERT_NE(req.args, nullptr);
    EXPECT_NE(req.args, pkt.args) << "the request keeps a copy of its own";

    struct Case {
        const char *name;
        vrx::VrxAmf0Any *tc_url;  // null: none
    } cases[] = {{"no tcUrl", nullptr}, {"tcUrl not a string", vrx::VrxAmf0Any::number(1)}};
    // tcUrl is the one property that must be there as a string. A swfUrl of the wrong type, as
    // above, is merely left empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vrx::VrxConnectAppPacket bad;
        if (c.tc_url != nullptr) bad.command_object->set("tcUrl", c.tc_url);
        vrx::VrxRequest r;
        EXPECT_EQ(s.read_connect_request(&bad, &r), -1);
    }
    vrx::VrxRequest r;
    EXPECT_EQ(s.read_connect_request(nullptr, &r), -1);
}

TEST(RtmpServerSession, CreateStreamPublishAndUnpublishAnswers)
{
    TestSession s;
    handshake(s);
    ASSERT_EQ(s.answer_create_stream(4, 1), 0);
    ASSERT_EQ(s.send_fc_publish_start(1), 0);
    ASSERT_EQ(s.send_publish_start(1), 0);
    ASSERT_EQ(s.send_fmle_unpublish(1, 9), 0);
    ASSERT_EQ(s.answer_call(12), 0);
    auto out = s.sent_messages();
    // Five calls make seven messages, because send_fmle_unpublish() sends three: onFCUnpublish,
    // the _result for transaction 9, and a status. They are out[3] to out[5], which puts the
    // answer to call 12 last.
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[6].payload, str("_result") + num(12) + null() + null());
    for (const auto &m : out) EXPECT_EQ(m.type, 20);
    // The two numbers are the transaction id and the new stream id, with a null command object
    // between them. answer_call() has no value to return and sends a second null in that place.
    EXPECT_EQ(out[0].payload, str("_result") + num(4) + null() + num(1));
    EXPECT_EQ(out[1].payload.substr(0, str("onFCPublish").size()), str("onFCPublish"));
    EXPECT_NE(out[1].payload.find(str("NetStream.Publish.Start")), std::string::npos);
    EXPECT_EQ(out[2].payload.substr(0, str("onStatus").size()), str("onStatus"));
    EXPECT_NE(out[2].payload.find(prop("clientid", str("ASAICiss"))), std::string::npos);
    EXPECT_EQ(out[3].payload.substr(0, str("onFCUnpublish").size()), str("onFCUnpublish"));
    EXPECT_EQ(out[4].payload.substr(0, str("_result").size() + 9), str("_result") + num(9));
    EXPECT_NE(out[5].payload.find(str("Stream is now unpublished")), std::string::npos);
}

}  // namespace
