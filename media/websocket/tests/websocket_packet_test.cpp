// The websocket frame codec: the exact bytes of encoded frames, decoding of
// masked and unmasked frames in pieces, the judgement of client frames
// (RFC 6455 5.1, 5.2, 5.5) and the handshake's accept key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websocket/websocket_packet.h"

namespace {

// Encodes len patterned bytes and returns the frame as a vector, freeing the array that encode
// allocated. A failed encode is recorded by EXPECT_TRUE without stopping the helper.
std::vector<uint8_t> encode(int type, size_t len, uint8_t fin = 1)
{
    WebSocketHeader h;
    h.m_type = type;
    h.m_fin = fin;
    std::vector<uint8_t> payload(len);
    // The pattern wraps at 256 (index 37 gives 259, stored as 3), so shifted or dropped payload
    // bytes show up in a comparison.
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    unsigned char *out = nullptr;
    size_t out_len = 0;
    EXPECT_TRUE(WebSocketPacket::encode(h, payload.data(), len, &out, &out_len));
    std::vector<uint8_t> v(out, out + out_len);
    delete[] out;
    return v;
}

// A client frame: masked with the key 37 FA 21 3D unless told otherwise.
std::vector<uint8_t> client_frame(uint8_t b0, const std::string &payload, bool masked = true)
{
    std::vector<uint8_t> f;
    f.push_back(b0);
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    size_t n = payload.size();
    uint8_t m = masked ? 0x80 : 0;
    // Chooses between the 7-bit and the 16-bit length form only, so a payload here must stay
    // within 65535 bytes.
    if (n <= 125) {
        f.push_back(static_cast<uint8_t>(m | n));
    } else {
        f.push_back(m | 126);
        // The length goes high byte first: 300 becomes 01 2C.
        f.push_back(static_cast<uint8_t>(n >> 8));
        f.push_back(static_cast<uint8_t>(n));
    }
    if (masked) f.insert(f.end(), key, key + 4);
    // Masking is an XOR with the key byte at i mod 4, so decode restores the text by applying the
    // same XOR again.
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(payload[i] ^ (masked ? key[i & 3] : 0)));
    return f;
}

TEST(WebSocketPacket, EncodesHeadersOfEachLengthForm)
{
    // The lengths sit on both sides of each switch of form: 125 is the last to fit the second
    // byte, 126 the first to need two more, 65535 the last to fit those. 70000 is 0x11170, written
    // as eight bytes.
    struct Case {
        int type;
        size_t len;
        std::vector<uint8_t> head;
    } cases[] = {
        {WebSocketHeader::BINARY, 3, {0x82, 0x03}},
        {WebSocketHeader::BINARY, 125, {0x82, 0x7D}},
        {WebSocketHeader::BINARY, 126, {0x82, 0x7E, 0x00, 0x7E}},
        {WebSocketHeader::BINARY, 200, {0x82, 0x7E, 0x00, 0xC8}},
        {WebSocketHeader::BINARY, 65535, {0x82, 0x7E, 0xFF, 0xFF}},
        {WebSocketHeader::BINARY, 70000, {0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x70}},
        {WebSocketHeader::CLOSE, 0, {0x88, 0x00}},
        {WebSocketHeader::PONG, 0, {0x8A, 0x00}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> f = encode(c.type, c.len);
        // Asserted before the header is sliced out, because begin() + head.size() would run past
        // the end of a shorter frame.
        ASSERT_EQ(f.size(), c.head.size() + c.len) << c.len;
        EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + c.head.size()), c.head) << c.len;
        for (size_t i = 0; i < c.len; ++i) ASSERT_EQ(f[c.head.size() + i], static_cast<uint8_t>(i * 7));
    }
}

TEST(WebSocketPacket, MaskedEncodeLeavesCallerPayloadAndRoundTrips)
{
    WebSocketHeader h;
    h.m_type = WebSocketHeader::TEXT;
    // Encode masks only when this flag is set and the key has at least four bytes.
    h.m_mask = 1;
    h.m_masking_key = {1, 2, 3, 4};
    std::string text = "Hello";
    unsigned char *out = nullptr;
    size_t n = 0;
    ASSERT_TRUE(WebSocketPacket::encode(h, reinterpret_cast<const unsigned char *>(text.data()), text.size(), &out, &n));
    // The mask is applied while copying into the new buffer, so the source text stays readable.
    EXPECT_EQ(text, "Hello");
    // Two header bytes, four key bytes and five payload bytes.
    ASSERT_EQ(n, 11u);
    // 0x80 is the mask bit and 5 the length.
    EXPECT_EQ(out[1], 0x85);
    WebSocketPacket p;
    // Decode unmasks inside out and leaves m_payload pointing there, so the array is released
    // after the payload has been read.
    EXPECT_EQ(p.decode(out, n), 11);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.m_payload), p.m_payload_len), "Hello");
    delete[] out;
}

TEST(WebSocketPacket, DecodesTheRfcMaskedTextFrame)
{
    // RFC 6455 5.7: a single-frame masked text message "Hello".
    std::vector<uint8_t> f = {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
    WebSocketPacket p;
    // The return value is the bytes consumed: 2 + 4 + 5. A reader advances by it to find the next
    // frame.
    ASSERT_EQ(p.decode(f.data(), f.size()), 11);
    EXPECT_EQ(p.m_type, WebSocketHeader::TEXT);
    EXPECT_EQ(p.m_fin, 1);
    EXPECT_EQ(p.m_payload_len, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.m_payload), 5), "Hello");
    EXPECT_EQ(p.check_client_frame(), WS_FRAME_OK);
}

TEST(WebSocketPacket, EveryShortPrefixNeedsMoreAndStaysUntouched)
{
    // 300 bytes take the 16-bit length form, so the frame is 4 + 4 + 300 = 308 bytes. The cuts
    // then stop inside the first two bytes, the extended length, the key and the payload in turn.
    std::vector<uint8_t> f = client_frame(0x82, std::string(300, 'x'));
    for (size_t cut = 0; cut < f.size(); ++cut) {
        std::vector<uint8_t> part(f.begin(), f.begin() + cut);
        std::vector<uint8_t> before = part;
        WebSocketPacket p;
        ASSERT_EQ(p.decode(part.data(), part.size()), WS_NEED_MORE_DATA) << cut;
        // A caller retries with the same buffer once more bytes arrive. Had a short attempt
        // already unmasked some bytes, the retry would XOR them a second time and garble them.
        ASSERT_EQ(part, before) << cut;
    }
    WebSocketPacket p;
    EXPECT_EQ(p.decode(f.data(), f.size()), static_cast<int>(f.size()));
}

TEST(WebSocketPacket, UnmaskedFramePayloadFollowsHeader)
{
    std::vector<uint8_t> f = {0x82, 0x02, 0xAA, 0xBB};
    WebSocketPacket p;
    ASSERT_EQ(p.decode(f.data(), f.size()), 4);
    // The payload is a pointer into the input, not a copy, so it is valid only as long as that
    // buffer.
    EXPECT_EQ(p.m_payload, f.data() + 2);
    EXPECT_EQ(p.m_mask, 0);
}

TEST(WebSocketPacket, JudgesClientFrames)
{
    // The first byte carries FIN in 0x80, the three reserved bits in 0x70 and the opcode in the
    // low four. Thus 0xC2 is a binary frame with 0x40 set, 0x92 one with 0x10 set, and 0x09 a ping
    // without FIN. The 125 and 126 byte pings lie on either side of the control payload limit.
    struct Case {
        const char *what;
        std::vector<uint8_t> frame;
        WebSocketFrameError want;
    } cases[] = {
        {"masked binary", client_frame(0x82, "abc"), WS_FRAME_OK},
        {"masked ping", client_frame(0x89, "hi"), WS_FRAME_OK},
        {"fragment start", client_frame(0x02, "abc"), WS_FRAME_OK},
        {"unmasked binary", client_frame(0x82, "abc", false), WS_FRAME_UNMASKED},
        {"unmasked close", client_frame(0x88, "", false), WS_FRAME_UNMASKED},
        {"rsv1", client_frame(0xC2, "abc"), WS_FRAME_RSV_SET},
        {"rsv3", client_frame(0x92, "abc"), WS_FRAME_RSV_SET},
        {"opcode 3", client_frame(0x83, "abc"), WS_FRAME_BAD_OPCODE},
        {"opcode 11", client_frame(0x8B, ""), WS_FRAME_BAD_OPCODE},
        {"fragmented ping", client_frame(0x09, "x"), WS_FRAME_BAD_CONTROL},
        {"fragmented close", client_frame(0x08, ""), WS_FRAME_BAD_CONTROL},
        {"ping of 126 bytes", client_frame(0x89, std::string(126, 'p')), WS_FRAME_BAD_CONTROL},
        {"ping of 125 bytes", client_frame(0x89, std::string(125, 'p')), WS_FRAME_OK},
    };
    for (Case &c : cases) {
        WebSocketPacket p;
        // Decode must accept even the frames that break the client rules: it only parses, and
        // check_client_frame judges afterwards.
        ASSERT_GT(p.decode(c.frame.data(), c.frame.size()), 0) << c.what;
        EXPECT_EQ(p.check_client_frame(), c.want) << c.what;
    }
}

TEST(WebSocketPacket, OversizedLengthsAreRefusedFromTheHeader)
{
    // Only the header is present: the size is known and refused at once.
    std::vector<uint8_t> top_bit = {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1};
    // The eight length bytes give 2^32, above the 0x7FFFFFF0 ceiling that applies whatever bound
    // the caller passes.
    std::vector<uint8_t> huge = {0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0};
    // States a payload of 0x1000 = 4096 bytes, with neither key nor payload present.
    std::vector<uint8_t> over_bound = {0x82, 0xFE, 0x10, 0x00};
    WebSocketPacket p;
    EXPECT_EQ(p.decode(top_bit.data(), top_bit.size()), WS_FRAME_TOO_LARGE);
    EXPECT_EQ(p.decode(huge.data(), huge.size()), WS_FRAME_TOO_LARGE);
    EXPECT_EQ(p.decode(over_bound.data(), over_bound.size(), 4095), WS_FRAME_TOO_LARGE);
    // The bound is inclusive: 4096 bytes are allowed under a bound of 4096, so decode goes on to
    // ask for the key. With 4095 the same header is refused.
    EXPECT_EQ(p.decode(over_bound.data(), over_bound.size(), 4096), WS_NEED_MORE_DATA);
}

TEST(WebSocketPacket, JudgesClosePayloads)
{
    // Each string is built with an explicit length where it holds a code, since a zero byte would
    // otherwise end it early. The first two bytes are the code, high byte first: 03 E8 is 1000.
    // The codes lie at the edges of the accepted ranges, such as 2999 and 3000 or 4999 and 5000.
    struct Case {
        const char *what;
        std::string payload;
        WebSocketFrameError want;
        uint16_t answer;  // the close code a refusal is answered with
    } cases[] = {
        {"empty", "", WS_FRAME_OK, 0},
        {"1000", std::string("\x03\xE8", 2), WS_FRAME_OK, 0},
        {"1001 with reason", std::string("\x03\xE9going away", 12), WS_FRAME_OK, 0},
        {"1011", std::string("\x03\xF3", 2), WS_FRAME_OK, 0},
        {"1014", std::string("\x03\xF6", 2), WS_FRAME_OK, 0},
        {"3000", std::string("\x0B\xB8", 2), WS_FRAME_OK, 0},
        {"4999", std::string("\x13\x87", 2), WS_FRAME_OK, 0},
        {"UTF-8 reason", std::string("\x03\xE8\xC3\xA9t\xC3\xA9", 7), WS_FRAME_OK, 0},
        {"one byte", std::string("\x03", 1), WS_FRAME_BAD_CLOSE, 1002},
        {"999", std::string("\x03\xE7", 2), WS_FRAME_BAD_CLOSE, 1002},
        {"0", std::string("\x00\x00", 2), WS_FRAME_BAD_CLOSE, 1002},
        {"1004", std::string("\x03\xEC", 2), WS_FRAME_BAD_CLOSE, 1002},
        {"1005", std::string("\x03\xED", 2), WS_FRAME_BAD_CLOSE, 1002},
        {"1006", std::string("\x03\xEE", 2), WS_FRAME_BAD_CLOSE, 1002},
        {"1015", std::string("\x03\xF7", 2), WS_FRAME_BAD_CLOSE, 1002},
        {"2999", std::string("\x0B\xB7", 2), WS_FRAME_BAD_CLOSE, 1002},
        {"5000", std::string("\x13\x88", 2), WS_FRAME_BAD_CLOSE, 1002},
        {"65535", std::string("\xFF\xFF", 2), WS_FRAME_BAD_CLOSE, 1002},
        {"reason cut in a character", std::string("\x03\xE8\xC3", 3), WS_FRAME_BAD_CLOSE_REASON, 1007},
        {"over-long form", std::string("\x03\xE8\xC0\xAF", 4), WS_FRAME_BAD_CLOSE_REASON, 1007},
        {"surrogate", std::string("\x03\xE8\xED\xA0\x80", 5), WS_FRAME_BAD_CLOSE_REASON, 1007},
    };
    for (const Case &c : cases) {
        WebSocketFrameError e =
            ws_check_close_payload(reinterpret_cast<const unsigned char *>(c.payload.data()), c.payload.size());
        EXPECT_EQ(e, c.want) << c.what;
        // The close code has meaning only for a refusal, as ws_frame_error_close_code gives 1002
        // for WS_FRAME_OK too.
        if (e != WS_FRAME_OK) {
            EXPECT_EQ(ws_frame_error_close_code(e), c.answer) << c.what;
        }
    }
}

TEST(WebSocketPacket, TracksFragmentedMessages)
{
    // The tracker reads just the type and the FIN bit, so a bare header stands for a frame.
    auto frame = [](int type, uint8_t fin) {
        WebSocketHeader h;
        h.m_type = type;
        h.m_fin = fin;
        return h;
    };
    struct Step {
        int type;
        uint8_t fin;
        WebSocketFrameError want;
    };
    // Steps run in order against one tracker. In the ping case the unfinished binary frame opens a
    // message, the ping leaves it open, the first continuation keeps it open and the second ends
    // it, so the third has nothing to continue.
    struct Case {
        const char *what;
        std::vector<Step> steps;
    } cases[] = {
        {"whole messages", {{WebSocketHeader::BINARY, 1, WS_FRAME_OK}, {WebSocketHeader::TEXT, 1, WS_FRAME_OK}}},
        {"continuation first", {{WebSocketHeader::CONTINUATION, 1, WS_FRAME_NO_MESSAGE}}},
        {"continuation after a whole message",
         {{WebSocketHeader::BINARY, 1, WS_FRAME_OK}, {WebSocketHeader::CONTINUATION, 0, WS_FRAME_NO_MESSAGE}}},
        {"fragments with a ping between",
         {{WebSocketHeader::BINARY, 0, WS_FRAME_OK},
          {WebSocketHeader::PING, 1, WS_FRAME_OK},
          {WebSocketHeader::CONTINUATION, 0, WS_FRAME_OK},
          {WebSocketHeader::CONTINUATION, 1, WS_FRAME_OK},
          {WebSocketHeader::CONTINUATION, 1, WS_FRAME_NO_MESSAGE}}},
        {"new message inside one",
         {{WebSocketHeader::TEXT, 0, WS_FRAME_OK}, {WebSocketHeader::BINARY, 1, WS_FRAME_MESSAGE_OPEN}}},
    };
    for (const Case &c : cases) {
        // A new tracker per case, so a message left open by one case cannot change the verdicts of
        // the next.
        WebSocketMessageTracker t;
        for (size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(t.take(frame(c.steps[i].type, c.steps[i].fin)), c.steps[i].want) << c.what << " step " << i;
    }
}

TEST(WebSocketPacket, CloseReasonAndAcceptKey)
{
    // 1000 is 0x03E8, sent high byte first. The length 10 counts the two code bytes and the eight
    // of the text.
    EXPECT_EQ(pack_ws_close_reason(1000, "vod over"), std::string("\x03\xE8vod over", 10));
    // RFC 6455 1.3.
    EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
