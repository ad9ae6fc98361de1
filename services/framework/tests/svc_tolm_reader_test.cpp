// The control services' Tolm reader and packager: cutting a byte stream
// into pieces with their flags, the size limit, and decoding message bodies
// into records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tolm/tolm_message_reader.h"
#include "tolm/tolm_packager.h"

namespace {

using svc::Error;
using svc::tolm::TolmMessagePackager;
using svc::tolm::TolmMessageReader;

using Bytes = std::vector<uint8_t>;

// A message written by hand: big-endian type and body length, then the body.
Bytes Message(uint16_t type, const Bytes &body)
{
    // Built without the packager, so a mistake there cannot hide one in the reader. Type 0x0102
    // with 300 bytes of body starts 01 02 00 00 01 2c.
    Bytes m = {uint8_t(type >> 8), uint8_t(type), uint8_t(body.size() >> 24), uint8_t(body.size() >> 16),
               uint8_t(body.size() >> 8), uint8_t(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Bytes that show misplaced data. The factor 31 alone would repeat every 256 bytes, so i >> 8
// moves each further block on by one: with seed 7, byte 0 is 7 and byte 256 is 8.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31 + (i >> 8));
    return b;
}

// Holds the type with its flag bits, so comparing two pieces also compares whether they are first
// or last.
struct Piece {
    uint32_t type;
    Bytes bytes;
    bool operator==(const Piece &o) const { return type == o.type && bytes == o.bytes; }
};

// Collects every piece the reader hands on.
struct Recorder {
    std::vector<Piece> pieces;
    // The callback keeps a pointer to this object, so the recorder must stay in place while the
    // reader is fed. Bytes are copied because the span is handed over for the call.
    void Attach(TolmMessageReader &r)
    {
        r.SetCallbackOnHandleMessage([this](uint32_t type, std::span<const uint8_t> piece) {
            pieces.push_back(Piece{type, Bytes(piece.begin(), piece.end())});
            return Error();
        });
    }
};

// Reads the half-open range from..to; equal offsets make an empty read.
Error Feed(TolmMessageReader &r, const Bytes &data, size_t from, size_t to)
{
    return r.Read(std::span<const uint8_t>(data.data() + from, to - from), to - from);
}

TEST(SvcTolmReader, SplitAtEveryOffsetGivesTheSamePieces)
{
    const Bytes ping = Message(0x0401, Text("{\"timeout\":30}"));
    const Bytes frame = Message(0x0102, Pattern(300, 7));
    const Bytes empty = Message(0x0209, {});
    Bytes stream = ping;
    stream.insert(stream.end(), frame.begin(), frame.end());
    stream.insert(stream.end(), empty.begin(), empty.end());

    // Bit 0x10000 marks a first piece and 0x20000 a last one, so a message handed on whole has
    // both.
    const uint32_t both = 0x30000;
    const std::vector<Piece> expected = {
        {0x0401 | both, ping},
        {0x0102 | both, frame},
        {0x0209 | both, empty},
    };

    // The stream has 20 + 306 + 6 = 332 bytes. Cuts at 0 and 332 are included, where one of the
    // two reads is empty and must change nothing.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        TolmMessageReader r;
        Recorder rec;
        rec.Attach(r);
        ASSERT_TRUE(Feed(r, stream, 0, cut).ok());
        ASSERT_TRUE(Feed(r, stream, cut, stream.size()).ok());
        ASSERT_EQ(rec.pieces, expected) << "cut at " << cut;
        // With the stream ending on a message border, no byte may remain counted or buffered.
        EXPECT_EQ(r.ReceivedSize(), 0u);
        EXPECT_EQ(r.FreeSize(), r.BufferSize());
    }

    // One byte at a time.
    TolmMessageReader r;
    Recorder rec;
    rec.Attach(r);
    // Even the header is spread over six reads here, so type and length have to be kept together
    // across calls.
    for (size_t i = 0; i < stream.size(); ++i) ASSERT_TRUE(Feed(r, stream, i, i + 1).ok());
    EXPECT_EQ(rec.pieces, expected);
}

TEST(SvcTolmReader, TwoMessagesInOneBlockInOrder)
{
    Bytes a = Message(0x0002, Text("{\"result\":0}"));
    Bytes b = Message(0x0402, Text("{\"timeout\":5}"));
    Bytes block = a;
    block.insert(block.end(), b.begin(), b.end());
    TolmMessageReader r;
    Recorder rec;
    rec.Attach(r);
    ASSERT_TRUE(Feed(r, block, 0, block.size()).ok());
    ASSERT_EQ(rec.pieces.size(), 2u);
    // 0x30002 is type 0x0002 with both flags, and the piece includes its header.
    EXPECT_EQ(rec.pieces[0], (Piece{0x30002, a}));
    EXPECT_EQ(rec.pieces[1], (Piece{0x30402, b}));
}

TEST(SvcTolmReader, LargeMessageArrivesInBufferSizedPieces)
{
    // 5000 bytes with the header, through the default 2048-byte buffer.
    const Bytes msg = Message(0x0102, Pattern(5000 - 6, 3));
    TolmMessageReader r;
    Recorder rec;
    rec.Attach(r);
    // The offsets below rest on this default, so it is asserted before anything is fed.
    ASSERT_EQ(r.BufferSize(), 2048u);
    ASSERT_TRUE(Feed(r, msg, 0, msg.size()).ok());
    ASSERT_EQ(rec.pieces.size(), 3u);
    // The three types show the flags at work: 0x10000 on the first piece, none on the middle one
    // and 0x20000 on the last. The header counts towards the first 2048 bytes, and 5000 - 4096
    // leaves 904.
    EXPECT_EQ(rec.pieces[0].type, 0x10102u);
    EXPECT_EQ(rec.pieces[0].bytes, Bytes(msg.begin(), msg.begin() + 2048));
    EXPECT_EQ(rec.pieces[1].type, 0x0102u);
    EXPECT_EQ(rec.pieces[1].bytes, Bytes(msg.begin() + 2048, msg.begin() + 4096));
    EXPECT_EQ(rec.pieces[2].type, 0x20102u);
    EXPECT_EQ(rec.pieces[2].bytes.size(), 904u);
    EXPECT_EQ(rec.pieces[2].bytes, Bytes(msg.begin() + 4096, msg.end()));
}

TEST(SvcTolmReader, MessageAsLargeAsTheBufferIsOnePiece)
{
    // Header and body fill the buffer exactly. The message must come as one piece with both flags,
    // without an empty last piece behind it.
    const Bytes msg = Message(0x0102, Pattern(2048 - 6, 9));
    TolmMessageReader r;
    Recorder rec;
    rec.Attach(r);
    ASSERT_TRUE(Feed(r, msg, 0, msg.size()).ok());
    ASSERT_EQ(rec.pieces.size(), 1u);
    EXPECT_EQ(rec.pieces[0], (Piece{0x30102, msg}));
}

TEST(SvcTolmReader, EmptyBodyEndingABlockIsHandedOnAtOnce)
{
    const Bytes msg = Message(0x0209, {});
    TolmMessageReader r;
    Recorder rec;
    rec.Attach(r);
    // No further byte follows, so the reader must notice the finished message as soon as the
    // header is complete instead of waiting for the next read.
    ASSERT_TRUE(Feed(r, msg, 0, 6).ok());
    ASSERT_EQ(rec.pieces.size(), 1u);
    EXPECT_EQ(rec.pieces[0], (Piece{0x30209, msg}));
}

TEST(SvcTolmReader, SizeLimit)
{
    // A body of 1 MiB passes (in pieces); one byte more is refused.
    {
        const Bytes msg = Message(0x0102, Pattern(1048576, 1));
        TolmMessageReader r;
        size_t total = 0;
        int last = 0;
        // Counts instead of recording: the pieces must add up to the whole message, header
        // included, and exactly one may have the last flag.
        r.SetCallbackOnHandleMessage([&](uint32_t type, std::span<const uint8_t> piece) {
            total += piece.size();
            if (type & 0x20000) ++last;
            return Error();
        });
        ASSERT_TRUE(Feed(r, msg, 0, msg.size()).ok());
        EXPECT_EQ(total, msg.size());
        EXPECT_EQ(last, 1);
    }
    {
        const Bytes header = {0x01, 0x02, 0x00, 0x10, 0x00, 0x01};  // body 1048577
        TolmMessageReader r;
        Recorder rec;
        rec.Attach(r);
        // The header alone is enough for the refusal; no body byte is sent. The size in the text
        // includes the header, 1048577 + 6 = 1048583.
        Error err = Feed(r, header, 0, header.size());
        ASSERT_TRUE(err.failed());
        EXPECT_EQ(err.text(), "readMessage error message is too big, size is 1048583 bytes");
        EXPECT_TRUE(rec.pieces.empty());
    }
    {
        // A body length near 2^32 must not wrap around the limit.
        const Bytes header = {0x01, 0x02, 0xff, 0xff, 0xff, 0xff};
        TolmMessageReader r;
        // 4294967295 + 6 is 4294967301, which needs more than 32 bits. In 32-bit arithmetic the
        // sum would become 5 and pass the limit.
        Error err = Feed(r, header, 0, header.size());
        ASSERT_TRUE(err.failed());
        EXPECT_EQ(err.text(), "readMessage error message is too big, size is 4294967301 bytes");
    }
    {
        // A server reading only small control messages lowers the limit.
        TolmMessageReader r;
        // The limit covers the header too: 2042 + 6 = 2048 is accepted and 2043 + 6 = 2049 is
        // refused.
        r.SetMaxMessageSize(2048);
        Bytes ok = Message(0x0401, Pattern(2042, 0));
        Bytes big = Message(0x0401, Pattern(2043, 0));
        // The body is no JSON, which does not matter here as no callback is set to decode it.
        EXPECT_TRUE(Feed(r, ok, 0, ok.size()).ok());
        EXPECT_EQ(Feed(r, big, 0, big.size()).text(), "readMessage error message is too big, size is 2049 bytes");
    }
}

TEST(SvcTolmReader, CallbackErrorStopsReadingAndKeepsState)
{
    const Bytes a = Message(0x0402, Text("{\"timeout\":1}"));
    const Bytes b = Message(0x0402, Text("{\"timeout\":2}"));
    Bytes block = a;
    block.insert(block.end(), b.begin(), b.end());
    TolmMessageReader r;
    int calls = 0;
    // Refuses the first message, so the second one in the same block must not be handed on. The
    // count below shows that reading stopped there.
    r.SetCallbackOnHandleMessage([&](uint32_t, std::span<const uint8_t>) {
        ++calls;
        return Error::New("stream gone");
    });
    Error err = Feed(r, block, 0, block.size());
    // The reader puts its own prefix in front of the callback's text.
    EXPECT_EQ(err.text(), "readMessage error stream gone");
    EXPECT_EQ(calls, 1);
    // The refused message stays in the buffer and stays counted: 6 + 13 = 19 bytes received, and
    // 19 fewer free.
    EXPECT_EQ(r.ReceivedSize(), a.size());
    EXPECT_EQ(r.FreeSize(), r.BufferSize() - a.size());

    // After Reset the reader starts over with a fresh header.
    r.Reset();
    Recorder rec;
    // Replaces the failing callback. Only the second message is fed, so anything left of the first
    // would spoil the comparison.
    rec.Attach(r);
    ASSERT_TRUE(Feed(r, b, 0, b.size()).ok());
    ASSERT_EQ(rec.pieces.size(), 1u);
    EXPECT_EQ(rec.pieces[0].bytes, b);
}

TEST(SvcTolmReader, ResetDropsAPartialMessage)
{
    const Bytes half = Message(0x0102, Pattern(100, 5));
    const Bytes next = Message(0x0401, Text("{\"timeout\":3}"));
    TolmMessageReader r;
    Recorder rec;
    rec.Attach(r);
    // That is the header and 44 of 100 body bytes. The message is unfinished and the buffer not
    // full, so nothing is handed on yet.
    ASSERT_TRUE(Feed(r, half, 0, 50).ok());
    EXPECT_TRUE(rec.pieces.empty());
    // Without the reset, the 19 bytes of the next message would be taken for part of the 56 body
    // bytes still missing, and no piece would come out.
    r.Reset();
    ASSERT_TRUE(Feed(r, next, 0, next.size()).ok());
    ASSERT_EQ(rec.pieces.size(), 1u);
    EXPECT_EQ(rec.pieces[0], (Piece{0x30401, next}));
}

TEST(SvcTolmReader, ReceiveBuffer)
{
    TolmMessageReader r;
    // One byte less than a header is refused, and the refusal leaves the former buffer in use.
    EXPECT_TRUE(r.SetReceiveBuf(Bytes(5)).failed());
    EXPECT_EQ(r.BufferSize(), 2048u);

    // The smallest buffer holds just a header: each piece is at most 6 bytes.
    ASSERT_TRUE(r.SetReceiveBuf(Bytes(6)).ok());
    const Bytes msg = Message(0x0102, Pattern(10, 2));
    Recorder rec;
    rec.Attach(r);
    ASSERT_TRUE(Feed(r, msg, 0, msg.size()).ok());
    // 16 bytes come as 6, 6 and 4, so the first piece is the header with no body at all. Code that
    // strips the header must cope with an empty rest.
    ASSERT_EQ(rec.pieces.size(), 3u);
    EXPECT_EQ(rec.pieces[0], (Piece{0x10102, Bytes(msg.begin(), msg.begin() + 6)}));
    EXPECT_EQ(rec.pieces[1], (Piece{0x0102, Bytes(msg.begin() + 6, msg.begin() + 12)}));
    EXPECT_EQ(rec.pieces[2], (Piece{0x20102, Bytes(msg.begin() + 12, msg.end())}));

    // A larger buffer takes a whole frame message in one piece.
    ASSERT_TRUE(r.SetReceiveBuf(Bytes(65536)).ok());
    const Bytes big = Message(0x0102, Pattern(60000, 4));
    // The recorder stays attached across the change of buffer, so just its old pieces are cleared.
    rec.pieces.clear();
    ASSERT_TRUE(Feed(r, big, 0, big.size()).ok());
    ASSERT_EQ(rec.pieces.size(), 1u);
    EXPECT_EQ(rec.pieces[0], (Piece{0x30102, big}));
}

TEST(SvcTolmReader, NoCallbackStillConsumesMessages)
{
    // Longer than the buffer, so the reader must free it in the middle of the message even though
    // nobody takes the pieces.
    const Bytes msg = Message(0x0102, Pattern(3000, 1));
    TolmMessageReader r;
    ASSERT_TRUE(Feed(r, msg, 0, msg.size()).ok());
    EXPECT_EQ(r.ReceivedSize(), 0u);
    EXPECT_EQ(r.FreeSize(), 2048u);
}

// ---- packager ----

TEST(SvcTolmPackager, Headers)
{
    // Type and length are both big-endian, so 14 ends the header as 0x0e.
    EXPECT_EQ(TolmMessagePackager::PackageMessageHeader(0x0401, 14), (Bytes{0x04, 0x01, 0x00, 0x00, 0x00, 0x0e}));
    EXPECT_EQ(TolmMessagePackager::PackageMessageHeader(0x0102, 0x01020304), (Bytes{0x01, 0x02, 1, 2, 3, 4}));
    uint16_t type = 0;
    uint32_t len = 0;
    // The seventh byte belongs to a body and must not disturb the result. The length has its top
    // bit set, which would come out wrong if it were handled as a signed number.
    const Bytes h = {0xab, 0xcd, 0x80, 0x00, 0x00, 0x01, 0xff};
    ASSERT_TRUE(TolmMessagePackager::ParseMessageHeader(h, &type, &len));
    EXPECT_EQ(type, 0xabcd);
    EXPECT_EQ(len, 0x80000001u);
    // Five bytes are one short of a header, and the answer is false instead of a guess at the
    // length.
    EXPECT_FALSE(TolmMessagePackager::ParseMessageHeader(std::span<const uint8_t>(h.data(), 5), &type, &len));
    EXPECT_EQ(TolmMessagePackager::PackageMessage(0x0401, Text("{}")), (Bytes{0x04, 0x01, 0, 0, 0, 2, '{', '}'}));
}

TEST(SvcTolmPackager, BuildsTheClientsBodies)
{
    TolmMessagePackager p;
    Bytes out;
    // The bodies are compared as text, so key order and escaping are fixed: the line break becomes
    // a backslash and an n, while + and / stay as they are.
    ASSERT_TRUE(p.PackageHandshakeReq("live", "dev1_0", "tok.en", 1, "-----BEGIN RSA PUBLIC KEY-----\nAB+/=\n", &out).ok());
    EXPECT_EQ(std::string(out.begin(), out.end()),
              "{\"mode\":\"live\",\"stream_name\":\"dev1_0\",\"token\":\"tok.en\",\"role\":1,"
              "\"public_key\":\"-----BEGIN RSA PUBLIC KEY-----\\nAB+/=\\n\"}");
    // Writes into the buffer that still holds the handshake; the old content must be gone
    // afterwards.
    ASSERT_TRUE(p.PackageHeartbeatPing(30, &out).ok());
    EXPECT_EQ(std::string(out.begin(), out.end()), "{\"timeout\":30}");
}

TEST(SvcTolmPackager, DecodesTheJsonMessages)
{
    TolmMessagePackager p;
    svc::tolm::TolmMessageHandshakeReq req;
    svc::tolm::TolmMessageHandshakeResp resp;
    svc::tolm::TolmMessageHeartbeatPing ping;
    svc::tolm::TolmMessageHeartbeatPong pong;
    svc::tolm::TolmMessageChangePlaySpeedReq speed;
    svc::tolm::TolmMessageSkipTimeReq skip;
    // Each handler copies its record out, so the values can be looked at after ParseMessageBody
    // has returned.
    p.HandleHandshakeReq = [&](auto *r) { req = *r; return Error(); };
    p.HandleHandshakeResp = [&](auto *r) { resp = *r; return Error(); };
    p.HandleHeartbeatPing = [&](auto *r) { ping = *r; return Error(); };
    p.HandleHeartbeatPong = [&](auto *r) { pong = *r; return Error(); };
    p.HandleChangePlaySpeed = [&](auto *r) { speed = *r; return Error(); };
    p.HandleSkipTime = [&](auto *r) { skip = *r; return Error(); };

    // The type is passed with its flags, as the reader delivers it; decoding goes by the low 16
    // bits.
    ASSERT_TRUE(p.ParseMessageBody(0x30001, Text("{\"mode\":\"vod\",\"stream_name\":\"s\",\"token\":\"t\",\"role\":3,"
                                                 "\"public_key\":\"pk\"}"))
                    .ok());
    EXPECT_EQ(req.Mode, "vod");
    EXPECT_EQ(req.StreamName, "s");
    EXPECT_EQ(req.Token, "t");
    EXPECT_EQ(req.Role, 3);
    EXPECT_EQ(req.PublicKey, "pk");

    // Stray bytes behind the last "}" are dropped.
    ASSERT_TRUE(p.ParseMessageBody(0x30002, Text(std::string("{\"result\":-1,\"public_key\":\"x\"}") + std::string(2, '\0') + "garbage")).ok());
    EXPECT_EQ(resp.Result, -1);
    EXPECT_EQ(resp.PublicKey, "x");

    // White space in front is left to the JSON decoder, while the line end behind the last "}"
    // falls away with the other stray bytes.
    ASSERT_TRUE(p.ParseMessageBody(0x30401, Text(" {\"timeout\":15}\r\n")).ok());
    EXPECT_EQ(ping.Timeout, 15);
    // Unknown keys are skipped whatever their value, so a peer may send more than the client
    // knows.
    ASSERT_TRUE(p.ParseMessageBody(0x30402, Text("{\"timeout\":20,\"other\":[1,2]}")).ok());
    EXPECT_EQ(pong.Timeout, 20);
    ASSERT_TRUE(p.ParseMessageBody(0x30201, Text("{\"speed\":\"2.0\"}")).ok());
    EXPECT_EQ(speed.Speed, "2.0");
    ASSERT_TRUE(p.ParseMessageBody(0x30205, Text("{\"start_time\":\"20240101120000\"}")).ok());
    EXPECT_EQ(skip.StartTime, "20240101120000");

    // Missing keys leave zero values; keys match without regard to case, an
    // exact match winning.
    ASSERT_TRUE(p.ParseMessageBody(0x30002, Text("{\"PUBLIC_KEY\":\"upper\"}")).ok());
    EXPECT_EQ(resp.Result, 0);
    EXPECT_EQ(resp.PublicKey, "upper");
    ASSERT_TRUE(p.ParseMessageBody(0x30002, Text("{\"Result\":7,\"result\":8}")).ok());
    EXPECT_EQ(resp.Result, 8);
}

TEST(SvcTolmPackager, RefusesBadBodies)
{
    struct Case {
        uint32_t type;
        std::string body;
        std::string error;  // exact text, or "" for any failure
    };
    // Covers bodies without a "}", broken JSON, wrong value types, a fraction and an integer too
    // large for 64 signed bits (18446744073709551615 is 2^64 - 1).
    const std::vector<Case> cases = {
        {0x30401, "no brace here", "body error (invalid json)"},
        {0x30301, "neither", "body error (invalid json)"},  // unknown types need a "}" too
        {0x30401, "", ""},                                  // empty JSON body: the decoder's error
        {0x30002, "[1,2]}", ""},
        {0x30002, "{\"result\":\"0\"}", ""},   // a text where an integer belongs
        {0x30002, "{\"result\":1.5}", ""},     // a fraction
        {0x30001, "{\"token\":5}", ""},        // a number where a text belongs
        {0x30001, "{\"role\":18446744073709551615}", ""},
        {0x30205, "{\"start_time\":}", ""},
    };
    for (const Case &c : cases) {
        TolmMessagePackager p;
        // Must stay false: a body that fails to decode may not reach its handler half filled.
        bool called = false;
        p.HandleHeartbeatPing = [&](auto *) { called = true; return Error(); };
        p.HandleHandshakeResp = [&](auto *) { called = true; return Error(); };
        p.HandleHandshakeReq = [&](auto *) { called = true; return Error(); };
        p.HandleSkipTime = [&](auto *) { called = true; return Error(); };
        Error err = p.ParseMessageBody(c.type, Text(c.body));
        ASSERT_TRUE(err.failed()) << c.body;
        EXPECT_FALSE(err.text().empty()) << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(err.text(), c.error) << c.body;
        } else {
            // The fixed text is reserved for bodies lacking a "}", and an empty body does not
            // count as one of those.
            EXPECT_NE(err.text(), "body error (invalid json)") << "only bodies without } give that: " << c.body;
        }
        EXPECT_FALSE(called) << c.body;
    }
}

TEST(SvcTolmPackager, UnknownTypesAreIgnored)
{
    TolmMessagePackager p;
    int calls = 0;
    // Fails and counts, so a wrong call would show up in the returned error as well as in the
    // number.
    auto fail = [&](auto *) { ++calls; return Error::New("must not be called"); };
    p.HandleHandshakeReq = fail;
    p.HandleHandshakeResp = fail;
    p.HandleHeartbeatPing = fail;
    p.HandleHeartbeatPong = fail;
    p.HandleChangePlaySpeed = fail;
    p.HandleSkipTime = fail;
    p.HandleFrameData = fail;
    p.HandleMediaPassword = fail;
    // The body has its "}" and so passes the check that unknown types share with the JSON ones.
    EXPECT_TRUE(p.ParseMessageBody(0x30301, Text("{}")).ok());
    // An empty body is fine for an unknown type, while for 0x0401 it is an error because the JSON
    // decoder runs.
    EXPECT_TRUE(p.ParseMessageBody(0x30209, Text("")).ok());
    EXPECT_EQ(calls, 0);
}

TEST(SvcTolmPackager, RawBodiesReachTheirCallbacks)
{
    TolmMessagePackager p;
    uint32_t frameType = 0;
    Bytes frame;
    Bytes password;
    p.HandleFrameData = [&](svc::tolm::TolmMessageFrameData *d) {
        // The handler gets the type with its flags, which it needs to tell where a frame begins
        // and ends.
        frameType = d->MessageType;
        frame.assign(d->Frame.begin(), d->Frame.end());
        return Error();
    };
    p.HandleMediaPassword = [&](svc::tolm::TolmMessageMediaPassword *m) {
        password.assign(m->Password.begin(), m->Password.end());
        return Error();
    };
    const Bytes piece = Pattern(40, 11);
    ASSERT_TRUE(p.ParseMessageBody(0x10102, piece).ok());
    EXPECT_EQ(frameType, 0x10102u);
    EXPECT_EQ(frame, piece);
    // A piece without body bytes still reaches the handler. This happens when the buffer holds
    // just the header, and the first or last flag must not be lost then.
    ASSERT_TRUE(p.ParseMessageBody(0x0102, Bytes{}).ok());
    EXPECT_EQ(frameType, 0x0102u);
    EXPECT_TRUE(frame.empty());

    // Raw bytes are never cut at a "}".
    const Bytes wrapped = {0x7d, 0x00, 0x01, 0x7d, 0xff};
    // 0x7d is the "}" character. Cutting behind the last one, as for JSON, would lose the final
    // 0xff of the password.
    ASSERT_TRUE(p.ParseMessageBody(0x30103, wrapped).ok());
    EXPECT_EQ(password, wrapped);
}

TEST(SvcTolmPackager, CallbackErrorsArePassedOn)
{
    TolmMessagePackager p;
    p.HandleFrameData = [](auto *) { return Error::New("frame refused"); };
    p.HandleHeartbeatPong = [](auto *) { return Error::New("pong refused"); };
    // A media password that cannot be taken leaves every frame unreadable:
    // the failure reaches the caller, which drops the connection.
    p.HandleMediaPassword = [](auto *) { return Error::New("password refused"); };
    // The packager passes the handler's text on unchanged; the "readMessage error" prefix is added
    // by the reader.
    EXPECT_EQ(p.ParseMessageBody(0x30102, Text("x")).text(), "frame refused");
    // The body has to be valid here, as a decoding error would come back before the handler is
    // called.
    EXPECT_EQ(p.ParseMessageBody(0x30402, Text("{\"timeout\":1}")).text(), "pong refused");
    EXPECT_EQ(p.ParseMessageBody(0x30103, Text("abc")).text(), "password refused");
}

}  // namespace
