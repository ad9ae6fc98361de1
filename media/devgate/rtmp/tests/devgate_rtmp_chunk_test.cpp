// The byte level of the RTMP publish engine: the handshake (complex with the
// fall-back to simple), the reassembly of interleaved chunks across reads,
// the protocol control messages and the cutting of sent packets into chunks.
#include <gtest/gtest.h>

#include "rtmp/rtmp_protocol_handshake.h"
#include "rtmp_publish_session.h"
#include "rtmp_publish_test_util.h"

using namespace rtmp_pub_test;
using namespace devgate;

namespace {

// Tests feed bytes to an RtmpPublishSession through a Feeder and judge it by the return code, the
// session status and what FakeHost::out collected. handshaken() takes a new session past the
// handshake, so the chunk tests that look at answers start reading at offset kS0S1S2, which is 1 +
// 1536 + 1536 = 3073 bytes. A feed below 0 means the connection would be closed. The last test
// skips the handshake and calls the sending side directly, with SizedPacket as its payload.
constexpr size_t kS0S1S2 = 3073;

// Returns void because the ASSERT macros leave the function with a plain return. The C2 is 1536
// bytes of filler, since the session only counts them.
void handshaken(Feeder &f)
{
    ASSERT_EQ(f.feed(simple_c0c1()), 0);
    ASSERT_EQ(f.feed(std::string(1536, '\x11')), 0);
    ASSERT_EQ(f.session.status(), RTMP_CONN_WAIT_CONNECT);
}

TEST(DevgateRtmpPublishHandshake, SimpleClientIsAnsweredWithItsC1Echoed)
{
    FakeHost host;
    Feeder f(host);
    std::string c0c1 = simple_c0c1();
    // C0C1 split over two reads is accepted.
    ASSERT_EQ(f.feed(c0c1.substr(0, 1000)), 0);
    // 1000 of the 1537 bytes are in, so no answer may leave yet.
    EXPECT_TRUE(host.out.empty());
    ASSERT_EQ(f.feed(c0c1.substr(1000)), 0);
    ASSERT_EQ(host.out.size(), kS0S1S2);
    EXPECT_EQ(host.out[0], '\x03');
    // Output bytes 5 to 8 are the second four bytes of S1 (1 byte of S0, then 4 of S1 time); they
    // repeat the time the client put first in C1.
    EXPECT_EQ(host.out.substr(5, 4), c0c1.substr(1, 4));
    // S2 starts at 1 + 1536 = 1537 and is the whole C1 again, without the version byte C0.
    EXPECT_EQ(host.out.substr(1537), c0c1.substr(1));
    EXPECT_FALSE(f.session.use_complex_handshake());
    EXPECT_EQ(f.session.status(), RTMP_CONN_HANDHSARK_C2);
    // C2 is taken without a check, also in two reads.
    ASSERT_EQ(f.feed(std::string(700, '\x01')), 0);
    EXPECT_EQ(f.session.status(), RTMP_CONN_HANDHSARK_C2);
    // 700 + 836 = 1536: the status moves on with the last byte of C2, and nothing of it may stay
    // pending, or the chunk reader would take it for a header.
    ASSERT_EQ(f.feed(std::string(836, '\x02')), 0);
    EXPECT_EQ(f.session.status(), RTMP_CONN_WAIT_CONNECT);
    EXPECT_EQ(f.pending(), 0u);
}

TEST(DevgateRtmpPublishHandshake, ComplexClientGetsValidS1)
{
    FakeHost host;
    Feeder f(host);
    vrx::_vrx_internal::c1s1 c1;
    ASSERT_EQ(c1.c1_create(vrx::_vrx_internal::vrx_schema1), 0);
    std::string c0c1(1537, '\0');
    c0c1[0] = 3;
    // The digest C1 fills the 1536 bytes behind the version byte; a C1 without a valid digest
    // would get the simple answer of the test above.
    ASSERT_EQ(c1.dump(&c0c1[1]), 0);
    ASSERT_EQ(f.feed(c0c1), 0);
    ASSERT_EQ(host.out.size(), kS0S1S2);
    EXPECT_TRUE(f.session.use_complex_handshake());
    vrx::_vrx_internal::c1s1 s1;
    ASSERT_EQ(s1.parse(host.out.data() + 1, vrx::_vrx_internal::vrx_schema1), 0);
    bool valid = false;
    // The return code only says that the check ran; the verdict comes back in the bool, so both
    // are tested.
    ASSERT_EQ(s1.s1_validate_digest(valid), 0);
    EXPECT_TRUE(valid);
    vrx::_vrx_internal::c2s2 s2;
    ASSERT_EQ(s2.parse(host.out.data() + 1537), 0);
    // S2 is checked against the client's C1 because its digest is keyed from the digest in C1.
    ASSERT_EQ(s2.s2_validate(&c1, valid), 0);
    EXPECT_TRUE(valid);
    ASSERT_EQ(f.feed(std::string(1536, '\x05')), 0);
    EXPECT_EQ(f.session.status(), RTMP_CONN_WAIT_CONNECT);
}

TEST(DevgateRtmpPublishHandshake, MalformedStartsClose)
{
    struct Case {
        const char *name;
        std::string bytes;
    };
    std::string wrong_version = simple_c0c1();
    wrong_version[0] = 6;
    const Case cases[] = {
        {"C0C1 followed by more bytes", simple_c0c1() + "x"},
        {"version other than 3", wrong_version},
    };
    for (const auto &c : cases) {
        FakeHost host;
        Feeder f(host);
        EXPECT_LT(f.feed(c.bytes), 0) << c.name;
        // The refusal comes before S0S1S2 is queued, so the peer gets no byte back.
        EXPECT_TRUE(host.out.empty()) << c.name;
    }
}

TEST(DevgateRtmpPublishChunks, MessageFedByteByByteIsReassembledOnce)
{
    FakeHost host;
    Feeder f(host);
    handshaken(f);
    // A connect long enough for three chunks, each cut in its header and
    // payload by one-byte reads.
    std::string page(300, 'p');
    std::string payload = command("connect", 1,
                                  object(prop("tcUrl", str("rtmp://127.0.0.1:1935/live")) +
                                         prop("pageUrl", str(page))));
    std::string bytes = cmd_msg(payload);
    for (char c : bytes) ASSERT_EQ(f.feed(std::string(1, c)), 0);
    auto out = read_out(host.out, kS0S1S2);
    int results = 0;
    // Partial input is offered again on later passes, so exactly one _result shows that the
    // finished message ran once and not once per pass.
    for (const auto &m : out) results += m.name == "_result" && m.tid == 1;
    EXPECT_EQ(results, 1);
    EXPECT_EQ(f.session.request().pageUrl, page);
    EXPECT_EQ(f.session.status(), RTMP_CONN_IDENTIFY);
}

TEST(DevgateRtmpPublishChunks, EmptyMessageIsDroppedAndReadingGoesOn)
{
    FakeHost host;
    Feeder f(host);
    handshaken(f);
    // The header announces length 0, so the next chunk begins right behind it; the connect in the
    // same read proves that the reader found that place.
    ASSERT_EQ(f.feed(fmt0(3, 0, 0, 20, 0) + cmd_msg(connect_cmd())), 0);
    EXPECT_EQ(f.session.status(), RTMP_CONN_IDENTIFY);
}

TEST(DevgateRtmpPublishChunks, ChunkSizeOutsideTheRangeCloses)
{
    // 0 and 100 lie below RTMP_MIN_CHUNK_SIZE (128), the other two above RTMP_MAX_CHUNK_SIZE
    // (65536).
    for (uint32_t size : {0u, 100u, 100000u, 0x7FFFFFFFu}) {
        FakeHost host;
        Feeder f(host);
        handshaken(f);
        EXPECT_LT(f.feed(message(2, 1, 0, 0, be(size, 4))), 0) << size;
    }
    // Inside the range the size is used for the following chunks.
    FakeHost host;
    Feeder f(host);
    handshaken(f);
    ASSERT_EQ(f.feed(message(2, 1, 0, 0, be(4096, 4))), 0);
    EXPECT_EQ(f.session.in_chunk_size(), 4096);
    std::string page(3000, 'q');
    std::string payload =
        command("connect", 1, object(prop("tcUrl", str("rtmp://h/live")) + prop("pageUrl", str(page))));
    // The sender now cuts at 4096, so the message of a little over 3000 bytes is one chunk; a
    // reader still at 128 would take payload byte 129 for a chunk header.
    ASSERT_EQ(f.feed(cmd_msg(payload, 0, 4096)), 0);
    EXPECT_EQ(f.session.request().pageUrl, page);
}

TEST(DevgateRtmpPublishChunks, BadChunkHeadersClose)
{
    struct Case {
        const char *name;
        std::string bytes;
    };
    // Formats 1 and 3 inherit fields from the previous chunk of their stream, so a fresh stream
    // has nothing to give them. The two middle cases break a 200-byte message after 128 bytes,
    // with 72 still due. The last announces 16777215 bytes against the bound of 8388608.
    const Case cases[] = {
        {"fresh chunk stream with format 1", fmt1(5, 0, 10, 20) + std::string(10, 'x')},
        {"fresh chunk stream with format 3", fmt3(5) + "x"},
        {"format 0 over a partial message",
         fmt0(5, 0, 200, 20, 0) + std::string(128, 'x') + fmt0(5, 0, 200, 20, 0) + std::string(72, 'x')},
        {"length changed inside a message",
         fmt0(5, 0, 200, 20, 0) + std::string(128, 'x') + fmt1(5, 0, 300, 20) + std::string(72, 'x')},
        {"message beyond the size bound", fmt0(5, 0, 0xFFFFFF, 9, 1) + std::string(128, 'x')},
    };
    for (const auto &c : cases) {
        FakeHost host;
        Feeder f(host);
        handshaken(f);
        EXPECT_LT(f.feed(c.bytes), 0) << c.name;
    }
}

TEST(DevgateRtmpPublishChunks, TooManyChunkStreamsClose)
{
    FakeHost host;
    Feeder f(host);
    handshaken(f);
    // Each chunk stream (2-byte basic header, ids 64 and up) opens a message
    // it never completes.
    std::string bytes;
    // One stream more than allowed. The 33 messages of 200 bytes announce only 6600 bytes
    // together, so the stream count is what trips, not the bound on pending bytes.
    for (int i = 0; i < RTMP_PUBLISH_MAX_CHUNK_STREAMS + 1; ++i) {
        int cid = 64 + i;
        // A first byte of 0 selects the 2-byte basic header, whose second byte is the id minus 64.
        // Then follow timestamp, length 200, type 9 and the little-endian stream id; 128 payload
        // bytes leave 72 missing.
        bytes += std::string(1, '\x00') + std::string(1, (char)(cid - 64)) + be(0, 3) + be(200, 3) +
                 std::string(1, '\x09') + le32(1) + std::string(128, 'v');
    }
    EXPECT_LT(f.feed(bytes), 0);
}

TEST(DevgateRtmpPublishChunks, AcknowledgementAfterTheWindowAndPingAnswered)
{
    FakeHost host;
    Feeder f(host);
    handshaken(f);
    ASSERT_EQ(f.feed(message(2, 5, 0, 0, be(2500000, 4))), 0);
    EXPECT_EQ(f.session.in_ack_window(), 2500000);
    // User control event 6 is a ping request; the answer is event 7 with the same four bytes.
    ASSERT_EQ(f.feed(message(2, 4, 0, 0, be(6, 2) + be(1234, 4))), 0);
    auto out = read_out(host.out, kS0S1S2);
    // The ping answer is the only output: setting the window sends nothing by itself.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, 4);
    EXPECT_EQ(out[0].payload, be(7, 2) + be(1234, 4));
    EXPECT_EQ(out[0].cid, 2);
    // More than the window since the last acknowledgement: one Acknowledgement
    // on the next complete message, carrying the received count.
    host.received = 2600000;
    ASSERT_EQ(f.feed(message(2, 4, 0, 0, be(3, 2) + be(1, 4) + be(100, 4))), 0);
    // The second message shows that the first acknowledgement moved the mark, since no new window
    // has passed.
    ASSERT_EQ(f.feed(message(2, 4, 0, 0, be(3, 2) + be(1, 4) + be(100, 4))), 0);
    out = read_out(host.out, kS0S1S2);
    int acks = 0;
    for (const auto &m : out) {
        if (m.type == 3) {
            ++acks;
            ASSERT_EQ(m.payload.size(), 4u);
            uint32_t seq = ((uint8_t)m.payload[0] << 24) | ((uint8_t)m.payload[1] << 16) |
                           ((uint8_t)m.payload[2] << 8) | (uint8_t)m.payload[3];
            EXPECT_GE(seq, 2600000u);
        }
    }
    EXPECT_EQ(acks, 1);
}

// A packet of any size with predictable content. The announced size and the bytes written both
// come from m_n and so agree.
class SizedPacket : public vrx::VrxPacket {
public:
    explicit SizedPacket(int n) : m_n(n) {}
    int get_perfer_cid() override { return 5; }
    int get_message_type() override { return 18; }
    int get_size() override { return m_n; }
    int encode_packet(vrx::VrxStream *stream) override
    {
        for (int i = 0; i < m_n; ++i) stream->write_1bytes((char)(i & 0x7F));
        return 0;
    }

private:
    int m_n;
};

TEST(DevgateRtmpPublishChunks, SentPacketIsCutByTheOutChunkSize)
{
    FakeHost host;
    RtmpPublishSession s(&host, 1);
    ASSERT_EQ(s.set_chunk_size(60000), 0);
    EXPECT_EQ(s.out_chunk_size(), 60000);
    // Drops whatever set_chunk_size queued, so the sizes below count the packet alone.
    host.out.clear();
    SizedPacket p(60001);
    ASSERT_EQ(s.send_packet(&p, 1), 0);
    // 60001 bytes are one more than a chunk: a 12-byte format 0 header, 60000 bytes, a 1-byte
    // format 3 header and the last byte.
    ASSERT_EQ(host.out.size(), 12u + 60000u + 1u + 1u);
    EXPECT_EQ(host.out.substr(0, 12), fmt0(5, 0, 60001, 18, 1));
    // 0xC5 is format 3 in the top two bits and chunk stream 5 below.
    EXPECT_EQ((uint8_t)host.out[12 + 60000], 0xC5);
    EXPECT_EQ(host.out.back(), (char)(60000 & 0x7F));
}

}  // namespace
