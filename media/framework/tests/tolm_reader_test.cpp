// Splitting a Tolm byte stream into messages, whatever the read boundaries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tolm/tolm_message.h"
#include "tolm/tolm_reader.h"

namespace {

std::string encode(TolmMessage &m)
{
    char *buf = nullptr;
    int len = 0;
    EXPECT_TRUE(m.encoder(buf, len));
    std::string s(buf, (size_t)len);
    delete[] buf;
    return s;
}

// Builds the six header bytes by hand, high byte first: type 0x0401 with length 14 becomes 04 01
// 00 00 00 0e. The length is not checked against any payload, which lets tests announce more bytes
// than they send.
std::string header(uint16_t type, uint32_t len)
{
    std::string s;
    s.push_back((char)(type >> 8));
    s.push_back((char)type);
    s.push_back((char)(len >> 24));
    s.push_back((char)(len >> 16));
    s.push_back((char)(len >> 8));
    s.push_back((char)len);
    return s;
}

// A few messages of the handshake and media flow, encoded by the classes.
std::vector<std::string> sample_messages()
{
    std::vector<std::string> out;
    TolmMessagePayloadRes res;
    res.set_response_result(0);
    out.push_back(encode(res));

    TolmUserData pw(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
    // The content is arbitrary binary; the reader must pass it through without looking at it.
    std::string cipher(256, '\xC3');
    pw.set_user_data(cipher.data(), (int)cipher.size());
    out.push_back(encode(pw));

    static unsigned char frame[300];
    for (size_t i = 0; i < sizeof(frame); ++i) frame[i] = (unsigned char)i;
    frame[0] = 0, frame[1] = 0, frame[2] = 0, frame[3] = 1, frame[4] = 0x67;
    TolmFrameData key;
    key.set_frame_info(250, frame, sizeof(frame), 0, 40);
    ZuqEncodeInfo info{};
    info.infoType = 3;
    info.VideoInfo.codecType = 1;
    info.VideoInfo.frameRateNum = 25;
    info.VideoInfo.frameRateDen = 1;
    info.VideoInfo.width = 1280;
    info.VideoInfo.height = 720;
    key.set_encoder_info(info);
    out.push_back(encode(key));

    TolmMessagePayloadLiveReqIFrame iframe;
    out.push_back(encode(iframe));  // header only

    // create_by_type has no class for this type, but the reader must still deliver the message,
    // since it cuts by the length in the header.
    out.push_back(header(0x0299, 3) + "abc");  // a type nobody handles

    TolmMessageHeartBeatPong pong;
    pong.set_heart_beat(30);
    out.push_back(encode(pong));
    return out;
}

std::string join(const std::vector<std::string> &v)
{
    // Nothing separates the messages, so their header lengths are the only way to find the
    // boundaries again.
    std::string s;
    for (const auto &m : v) s += m;
    return s;
}

// Feeds the stream cut at the given points and returns the messages read.
std::vector<std::string> read_split(const std::string &stream, const std::vector<size_t> &cuts)
{
    TolmMessageReader reader;
    std::vector<std::string> got;
    size_t from = 0;
    std::vector<size_t> points = cuts;
    // The end of the stream is the last point, so n cuts give n + 1 pieces: a 20-byte stream cut
    // at 5 and 12 is fed as 5, 7 and 8 bytes. Cuts must be ascending and within the stream,
    // because to - from is unsigned.
    points.push_back(stream.size());
    for (size_t to : points) {
        // Each piece in its own exactly sized heap array, as a read would give.
        size_t n = to - from;
        // A cut at 0, at the end or at the previous cut gives an empty piece, which feed must
        // accept. The array is freed at the end of each round, so the reader has to hold its own
        // copy of an unfinished message.
        std::unique_ptr<char[]> piece(new char[n ? n : 1]);
        memcpy(piece.get(), stream.data() + from, n);
        EXPECT_EQ(reader.feed(piece.get(), (int)n), 0);
        from = to;
        TolmMessageHeader h;
        const char *msg = nullptr;
        int len = 0;
        int rc;
        while ((rc = reader.next(&h, &msg, &len)) == 1) {
            EXPECT_EQ((uint32_t)len, 6 + h.nPayloadLength);
            got.emplace_back(msg, (size_t)len);
        }
        // Tells a reader that waits for more bytes (0) from one that has given up on the stream
        // (-1).
        EXPECT_EQ(rc, 0);
    }
    // The stream holds whole messages, so any byte left over means that a boundary was misplaced.
    EXPECT_EQ(reader.buffered(), 0);
    return got;
}

}  // namespace

// The result is the full message length with its header, 0 while bytes are missing, or -1 when the
// announced payload exceeds the cap. The cap itself is allowed, and the refusal needs no payload
// bytes. The case near 4 GiB matters because 6 + 0xffffffff wraps to 5 in 32 bits and would pass
// for a tiny message.
TEST(TolmReader, PeekTable)
{
    // The JSON text is 14 bytes long, so the whole message takes 20, and a cap of 13 is one too
    // small for it.
    const std::string ping = header(0x0401, 14) + "{\"timeout\":30}";
    struct {
        const char *name;
        std::string bytes;
        uint32_t cap;
        int result;
    } cases[] = {
        {"nothing", "", TOLM_MAX_PAYLOAD_LEN, 0},
        {"five header bytes", ping.substr(0, 5), TOLM_MAX_PAYLOAD_LEN, 0},
        {"header only", ping.substr(0, 6), TOLM_MAX_PAYLOAD_LEN, 0},
        {"one byte short", ping.substr(0, ping.size() - 1), TOLM_MAX_PAYLOAD_LEN, 0},
        {"whole", ping, TOLM_MAX_PAYLOAD_LEN, 20},
        {"whole and more", ping + "\x02\x09", TOLM_MAX_PAYLOAD_LEN, 20},
        {"empty payload", header(0x0209, 0), TOLM_MAX_PAYLOAD_LEN, 6},
        {"payload at the cap", header(0x0102, 0x400000), TOLM_MAX_PAYLOAD_LEN, 0},
        {"payload over the cap", header(0x0102, 0x400001), TOLM_MAX_PAYLOAD_LEN, -1},
        {"payload near 4 GiB", header(0x0102, 0xffffffffu), TOLM_MAX_PAYLOAD_LEN, -1},
        {"smaller cap", ping, 13, -1},
    };
    for (const auto &c : cases) {
        TolmMessageHeader h{0, 0};
        EXPECT_EQ(tolm_peek_message(c.bytes.data(), (int)c.bytes.size(), &h, c.cap), c.result) << c.name;
        // With six bytes present the header is filled in whatever the result, also for incomplete
        // and refused messages.
        if (c.bytes.size() >= 6) {
            EXPECT_EQ(h.nMsgType, (uint16_t)((uint8_t)c.bytes[0] << 8 | (uint8_t)c.bytes[1])) << c.name;
        }
    }
    // A null buffer counts as no data even with a positive length, and the header pointer may be
    // null as well.
    EXPECT_EQ(tolm_peek_message(nullptr, 10, nullptr), 0);
}

TEST(TolmReader, EverySplitPointOfTwoReads)
{
    const auto messages = sample_messages();
    const std::string stream = join(messages);
    // Both ends are included, so the stream also arrives whole after or before an empty read; the
    // other cuts fall inside headers, inside payloads and between messages.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        auto got = read_split(stream, {cut});
        ASSERT_EQ(got, messages) << "cut at " << cut;
    }
}

// Three reads let one message span a piece that holds neither its start nor its end. The number of
// pairs grows with the square of the length (40 bytes would give 41 * 42 / 2 = 861), hence the
// short messages.
TEST(TolmReader, EveryPairOfSplitPointsInShortMessages)
{
    std::vector<std::string> messages;
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(30);
    messages.push_back(encode(ping));
    TolmMessagePayloadLiveReqIFrame iframe;
    messages.push_back(encode(iframe));
    TolmMessagePayloadPlaybackSpeedReq speed;
    speed.set_plaback_speed("1/8", 3);
    messages.push_back(encode(speed));
    const std::string stream = join(messages);
    for (size_t a = 0; a <= stream.size(); ++a) {
        // Starting at a includes equal cuts, where the middle read is empty.
        for (size_t b = a; b <= stream.size(); ++b) {
            auto got = read_split(stream, {a, b});
            ASSERT_EQ(got, messages) << "cuts at " << a << "," << b;
        }
    }
}

TEST(TolmReader, ByteByByte)
{
    const auto messages = sample_messages();
    const std::string stream = join(messages);
    std::vector<size_t> cuts;
    // read_split adds the final point itself, so the cuts stop one short of the size and each
    // piece is a single byte.
    for (size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
    EXPECT_EQ(read_split(stream, cuts), messages);
}

TEST(TolmReader, EachMessageDecodesAfterAnySplit)
{
    // Reassembled messages decode with their classes (and unknown types are
    // skipped by their length, keeping the stream in step).
    const auto messages = sample_messages();
    const std::string stream = join(messages);
    // Steps of 7 are enough here, as EverySplitPointOfTwoReads compares the bytes at every cut.
    for (size_t cut = 0; cut <= stream.size(); cut += 7) {
        auto got = read_split(stream, {cut});
        ASSERT_EQ(got.size(), messages.size());
        int decoded = 0, skipped = 0;
        for (const auto &m : got) {
            TolmMessageHeader h;
            ASSERT_TRUE(TolmMessage::decode_header(m.data(), (int)m.size(), &h));
            std::unique_ptr<TolmMessage> obj(TolmMessage::create_by_type(h.nMsgType));
            if (!obj) {
                ++skipped;
                continue;
            }
            EXPECT_TRUE(obj->decoder(m.data(), (int)m.size())) << std::hex << h.nMsgType;
            ++decoded;
        }
        // The unhandled type 0x0299 is the one skipped; the other five samples each have a class.
        EXPECT_EQ(decoded, 5);
        EXPECT_EQ(skipped, 1);
    }
}

TEST(TolmReader, KeepsATail)
{
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(30);
    std::string m = encode(ping);
    // The second message stops after three bytes, in the middle of its header, so not even its
    // length is known yet.
    std::string bytes = m + m.substr(0, 3);
    TolmMessageReader reader;
    ASSERT_EQ(reader.feed(bytes.data(), (int)bytes.size()), 0);
    TolmMessageHeader h;
    const char *msg;
    int len;
    ASSERT_EQ(reader.next(&h, &msg, &len), 1);
    EXPECT_EQ(std::string(msg, (size_t)len), m);
    EXPECT_EQ(reader.next(&h, &msg, &len), 0);
    // Bytes of a message already handed out no longer count, which leaves just the three of the
    // next one.
    EXPECT_EQ(reader.buffered(), 3);
    ASSERT_EQ(reader.feed(m.data() + 3, (int)m.size() - 3), 0);
    ASSERT_EQ(reader.next(&h, &msg, &len), 1);
    EXPECT_EQ(std::string(msg, (size_t)len), m);
    EXPECT_EQ(reader.buffered(), 0);
}

TEST(TolmReader, OverlongPayloadBreaksTheStream)
{
    TolmMessageReader reader(1024);
    // One byte over the cap, with two payload bytes sent: next must refuse on the header alone and
    // not wait for the rest. The feed before it still succeeds.
    std::string bad = header(0x0102, 1025) + "xx";
    ASSERT_EQ(reader.feed(bad.data(), (int)bad.size()), 0);
    TolmMessageHeader h;
    const char *msg;
    int len;
    EXPECT_EQ(reader.next(&h, &msg, &len), -1);
    EXPECT_TRUE(reader.broken());
    // The error lasts: with an unusable length there is no way to find the next message, so
    // reading and feeding both fail until reset.
    EXPECT_EQ(reader.next(&h, &msg, &len), -1);
    EXPECT_EQ(reader.feed("a", 1), -1);
    // Besides the broken state, reset must drop the unread bytes, or the bad header would still be
    // in front of the next message.
    reader.reset();
    EXPECT_FALSE(reader.broken());
    // A payload of exactly the cap passes: 1024 + 6 header bytes give 1030.
    std::string ok = header(0x0102, 1024) + std::string(1024, 'z');
    ASSERT_EQ(reader.feed(ok.data(), (int)ok.size()), 0);
    EXPECT_EQ(reader.next(&h, &msg, &len), 1);
    EXPECT_EQ(len, 1030);

    // The default cap is the largest message a connection keeps.
    TolmMessageReader def;
    std::string huge = header(0x0102, 0x400001);
    ASSERT_EQ(def.feed(huge.data(), (int)huge.size()), 0);
    EXPECT_EQ(def.next(&h, &msg, &len), -1);
}

TEST(TolmReader, RefusesToHoardUnreadBytes)
{
    // Nobody calls next: the reader does not grow without limit.
    TolmMessageReader reader(64);
    std::string chunk(100, '\0');
    int rc = 0;
    int fed = 0;
    // Stops at the first refusal; without one, 100 chunks would pile up 10000 bytes behind a cap
    // of 64.
    for (int i = 0; i < 100 && rc == 0; ++i) {
        rc = reader.feed(chunk.data(), (int)chunk.size());
        if (rc == 0) ++fed;
    }
    EXPECT_EQ(rc, -1);
    // Leaves the exact limit open and requires only that fewer than ten chunks, at most 900 bytes,
    // are taken.
    EXPECT_LT(fed, 10);
    // An empty feed succeeds even right after a refused one, and may pass a null pointer.
    EXPECT_EQ(reader.feed(nullptr, 0), 0);
}
