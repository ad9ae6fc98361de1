// The chunk layer: reading chunks into messages against hand-built chunk
// bytes, the limits on what one peer can make us hold, writing chunk headers,
// and decoding complete messages into packets.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "rtmp/rtmp_protocol_chunk.h"
#include "tests/support/rtmp_test_bytes.h"

using namespace vrx;
namespace t = rtmp_test;

namespace {

// An owned copy of one message. It keeps the announced length beside the payload, so a test can
// tell a wrong header from wrong bytes.
struct Got {
    uint8_t type;
    int32_t length;
    int32_t sid;
    int64_t timestamp;
    int32_t cid;
    std::string payload;
    bool operator==(const Got &o) const
    {
        return type == o.type && length == o.length && sid == o.sid && timestamp == o.timestamp && cid == o.cid &&
               payload == o.payload;
    }
};

// Takes ownership of the message: the fields are copied out first, then it is freed. The payload
// pointer may be null for an empty message, which becomes an empty string.
Got take(VrxCommonMessage *m)
{
    Got g{m->header.message_type, m->header.payload_length, m->header.stream_id, m->header.timestamp,
          m->header.perfer_cid, std::string(m->payload ? m->payload : "", (size_t)m->size)};
    delete m;
    return g;
}

// Feeds the bytes in pieces of the given sizes (0 = everything at once),
// keeping what a read leaves over like a connection does.  Returns -1 on a
// reader failure.
int read_all(VrxChunkReader &reader, const std::string &bytes, size_t piece, std::vector<Got> &out)
{
    std::string pending;
    size_t pos = 0;
    while (pos < bytes.size()) {
        // The last piece is cut down to what is left, so with 10 bytes and a piece size of 4 the
        // pieces are 4, 4 and 2.
        size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - pos);
        pending.append(bytes, pos, n);
        pos += n;
        while (true) {
            // A private exact copy, so reads past the bytes in hand are caught.
            std::unique_ptr<char[]> copy(new char[pending.size() + 1]);
            memcpy(copy.get(), pending.data(), pending.size());
            int used = 0;
            VrxCommonMessage *m = nullptr;
            // Also called when nothing is pending. The reader must then ask for more data, which
            // is how this loop normally ends.
            int ret = reader.read_chunk(copy.get(), (int)pending.size(), &used, &m);
            if (ret == VRX_CHUNK_NEED_MORE_DATA) {
                EXPECT_EQ(used, 0);
                EXPECT_EQ(m, nullptr);
                break;
            }
            // Messages completed before the failure stay in out.
            if (ret != 0) return ret;
            EXPECT_GT(used, 0);
            pending.erase(0, (size_t)used);
            if (m != nullptr) out.push_back(take(m));
        }
    }
    // The result 1 means that part of a chunk is left over. A message that still lacks whole
    // chunks gives 0, because the chunks it did get were consumed.
    return pending.empty() ? 0 : 1;
}

// Makes payload bytes whose position can be recognised. As 31 is odd, the values repeat only after
// 256 bytes, and bytes 128 apart differ, so two neighbouring 128-byte chunks put in the wrong
// order do not compare equal. Seed 1 starts 1, 32, 63.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)((i * 31 + seed) & 0xFF);
    return s;
}

}  // namespace

TEST(RtmpChunk, SingleChunkMessage)
{
    std::string body = t::str("createStream") + t::num(2) + t::null();
    std::string bytes = t::fmt0(3, 0, (uint32_t)body.size(), 20, 0) + body;
    VrxChunkReader reader;
    std::vector<Got> got;
    ASSERT_EQ(read_all(reader, bytes, 0, got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 20);
    EXPECT_EQ(got[0].length, (int32_t)body.size());
    EXPECT_EQ(got[0].cid, 3);
    EXPECT_EQ(got[0].payload, body);
    VrxChunkStream *cs = reader.find_chunk_stream(3);
    ASSERT_NE(cs, nullptr);
    // This counts chunks, not messages: the interleaved test below expects 3 for one message that
    // came in three chunks.
    EXPECT_EQ(cs->msg_count, 1);
    // The finished message now belongs to the caller, so the chunk stream must no longer point to
    // it.
    EXPECT_EQ(cs->msg, nullptr);
}

// The message stream id is sent low byte first, unlike the other header numbers. The four bytes of
// the value differ, so reading it the wrong way round would give 0x04030201.
TEST(RtmpChunk, StreamIdIsLittleEndian)
{
    std::string bytes = t::fmt0(5, 0, 1, 20, 0x01020304) + "x";
    VrxChunkReader reader;
    std::vector<Got> got;
    ASSERT_EQ(read_all(reader, bytes, 0, got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sid, 0x01020304);
}

// Chunk streams are reassembled independently. The 200 audio bytes come as 128 + 72 and end with
// the fourth chunk, while the 300 video bytes come as 128 + 128 + 44 and end with the fifth. Audio
// is therefore handed on first although video started first.
TEST(RtmpChunk, MessageCutAtChunkSizeAndInterleaved)
{
    std::string video = pattern(300, 1);
    std::string audio = pattern(200, 2);
    // Video chunks on 6 and audio chunks on 7, interleaved.
    std::string bytes = t::fmt0(6, 40, 300, 9, 1) + video.substr(0, 128) + t::fmt0(7, 41, 200, 8, 1) +
                        audio.substr(0, 128) + t::fmt3(6) + video.substr(128, 128) + t::fmt3(7) +
                        audio.substr(128) + t::fmt3(6) + video.substr(256);
    // Sizes 128 and 129 make the cuts drift through headers and payloads, and 1 offers the reader
    // each possible incomplete state.
    for (size_t piece : {0, 1, 7, 128, 129}) {
        VrxChunkReader reader;
        std::vector<Got> got;
        ASSERT_EQ(read_all(reader, bytes, piece, got), 0) << piece;
        ASSERT_EQ(got.size(), 2u) << piece;
        EXPECT_EQ(got[0].type, 8);
        EXPECT_EQ(got[0].timestamp, 41);
        EXPECT_EQ(got[0].payload, audio);
        EXPECT_EQ(got[1].type, 9);
        // The two fmt 3 chunks continue the message, so they must not add anything to its time.
        EXPECT_EQ(got[1].timestamp, 40);
        EXPECT_EQ(got[1].payload, video);
        EXPECT_EQ(got[1].cid, 6);
        // One for each of the three video chunks. The audio chunks in between must not be counted
        // here.
        EXPECT_EQ(reader.find_chunk_stream(6)->msg_count, 3);
    }
}

TEST(RtmpChunk, TimestampsOfEachFormat)
{
    std::string bytes = t::fmt0(8, 1000, 2, 8, 1) + "a0" +  // absolute 1000
                        t::fmt1(8, 40, 3, 8) + "a11" +       // +40 with a new length
                        t::fmt2(8, 20) + "a22" +             // +20, same length
                        t::fmt3(8) + "a33" +                 // new message: + the stored delta
                        t::fmt0(8, 5, 1, 9, 2) + "v";        // absolute again, new type and stream
    VrxChunkReader reader;
    std::vector<Got> got;
    // Read a byte at a time, an incomplete header is parsed again and again. A delta added on a
    // failed attempt would be added more than once and show up in the times below.
    ASSERT_EQ(read_all(reader, bytes, 1, got), 0);
    ASSERT_EQ(got.size(), 5u);
    // The sums are 1000 + 40, then + 20, then + 20 again from the stored delta. The fmt 0 chunk at
    // the end sets 5 outright, so time may also go backwards.
    int64_t expected_ts[] = {1000, 1040, 1060, 1080, 5};
    int32_t expected_len[] = {2, 3, 3, 3, 1};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].timestamp, expected_ts[i]) << i;
        EXPECT_EQ(got[i].length, expected_len[i]) << i;
    }
    EXPECT_EQ(got[4].type, 9);
    EXPECT_EQ(got[4].sid, 2);
    EXPECT_EQ(got[3].payload, "a33");
}

// The value 0xFFFFFF in the three-byte time field says that the real timestamp follows in four
// more bytes. Senders differ on whether a continuation chunk repeats those bytes, and the reader
// has to accept both forms.
TEST(RtmpChunk, ExtendedTimestamps)
{
    std::string body = pattern(200, 3);
    // An extended timestamp on the first chunk, repeated on the continuation.
    std::string bytes = t::fmt0(6, 0xFFFFFF, 200, 9, 1) + t::be(0x01000000, 4) + body.substr(0, 128) + t::fmt3(6) +
                        t::be(0x01000000, 4) + body.substr(128);
    VrxChunkReader reader;
    std::vector<Got> got;
    ASSERT_EQ(read_all(reader, bytes, 0, got), 0);
    ASSERT_EQ(got.size(), 1u);
    // The four repeated bytes must be skipped as header. Taken as payload, they would shift the
    // second part of the body.
    EXPECT_EQ(got[0].timestamp, 0x01000000);
    EXPECT_EQ(got[0].payload, body);

    // A continuation without the repeated field: the four bytes are payload.
    std::string body2 = std::string("\x00\x00\x00\x07", 4) + pattern(196, 4);
    body2.replace(0, 0, "");
    // The second chunk carries 72 bytes that start with 00 00 00 07. That differs from the
    // timestamp 0x02000000, which is how the reader can tell that the field was not repeated.
    std::string payload2 = pattern(128, 5) + body2.substr(0, 72);
    std::string bytes2 = t::fmt0(6, 0xFFFFFF, 200, 9, 1) + t::be(0x02000000, 4) + payload2.substr(0, 128) +
                         t::fmt3(6) + payload2.substr(128);
    VrxChunkReader reader2;
    // read_all appends to the list, so it has to be emptied before it is used again.
    got.clear();
    ASSERT_EQ(read_all(reader2, bytes2, 1, got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].timestamp, 0x02000000);
    EXPECT_EQ(got[0].payload, payload2);

    // The top bit of the extended field is dropped.
    std::string bytes3 = t::fmt0(4, 0xFFFFFF, 1, 18, 1) + t::be(0x80000010, 4) + "d";
    VrxChunkReader reader3;
    got.clear();
    ASSERT_EQ(read_all(reader3, bytes3, 0, got), 0);
    ASSERT_EQ(got.size(), 1u);
    // 0x80000010 without its top bit is 0x10, so the time stays positive.
    EXPECT_EQ(got[0].timestamp, 0x10);
}

// Formats 1 to 3 leave out fields and take them from the previous header of the chunk stream, so a
// fresh one has nothing to offer them. Chunk stream 2 with fmt 1 is the accepted exception. Inside
// a message, a header may neither start over with fmt 0 nor change the length.
TEST(RtmpChunk, FormatRulesOfFreshAndBusyStreams)
{
    struct Case {
        const char *name;
        std::string bytes;
        int expected;  // 0 taken, -1 refused
    } cases[] = {
        {"fresh stream 3 with fmt 1", t::fmt1(3, 0, 4, 20) + "abcd", -1},
        {"fresh stream 3 with fmt 2", t::fmt2(3, 0) + "abcd", -1},
        {"fresh stream 3 with fmt 3", t::fmt3(3) + "abcd", -1},
        {"fresh stream 2 with fmt 1", t::fmt1(2, 0, 4, 1) + t::be(4096, 4), 0},
        {"fmt 0 inside a message", t::fmt0(6, 0, 300, 9, 1) + pattern(128, 0) + t::fmt0(6, 0, 300, 9, 1), -1},
        {"length change inside a message", t::fmt0(6, 0, 300, 9, 1) + pattern(128, 0) + t::fmt1(6, 0, 301, 9), -1},
        {"same length inside a message", t::fmt0(6, 0, 300, 9, 1) + pattern(128, 0) + t::fmt1(6, 0, 300, 9), 0},
    };
    for (auto &c : cases) {
        VrxChunkReader reader;
        std::vector<Got> got;
        int ret = read_all(reader, c.bytes, 0, got);
        // The result may be 0 or 1. In the case with the same length the last header has no
        // payload behind it, so its bytes are left over and read_all returns 1.
        if (c.expected == 0) {
            EXPECT_GE(ret, 0) << c.name;
        } else {
            // A header that breaks a rule inside a message is refused by itself, as no payload
            // follows it in those two cases.
            EXPECT_EQ(ret, -1) << c.name;
        }
    }
}

TEST(RtmpChunk, SplitAtEveryByteGivesTheSameMessages)
{
    VrxMessageHeader cmd;
    cmd.initialize_amf0_command(0, 0);
    VrxMessageHeader video;
    // Lies above 0xFFFFFF, so the extended field is written. 1000 bytes at 128 make eight chunks,
    // which gives the cuts below many places to fall inside that field.
    video.initialize_video(0, 0xFFFFFF + 10, 1);
    VrxMessageHeader audio;
    audio.initialize_audio(0, 77, 1);
    VrxMessageHeader control;
    control.message_type = 1;
    control.perfer_cid = 2;
    std::string bytes;
    std::string body = t::str("connect") + t::num(1) + t::object(t::prop("app", t::str("live")));
    ASSERT_EQ(vrx_chunk_message(&cmd, body.data(), (int)body.size(), 128, bytes), 0);
    // The temporary string lives until the end of the full expression, so its data pointer is
    // valid throughout the call.
    ASSERT_EQ(vrx_chunk_message(&video, pattern(1000, 9).data(), 1000, 128, bytes), 0);
    ASSERT_EQ(vrx_chunk_message(&audio, pattern(300, 8).data(), 300, 128, bytes), 0);
    // The payload stands for 4096, but read_all does not apply Set Chunk Size. The message comes
    // last, so no later chunk depends on the size.
    ASSERT_EQ(vrx_chunk_message(&control, "\x00\x00\x10\x00", 4, 128, bytes), 0);

    VrxChunkReader whole_reader;
    std::vector<Got> whole;
    ASSERT_EQ(read_all(whole_reader, bytes, 0, whole), 0);
    ASSERT_EQ(whole.size(), 4u);
    EXPECT_EQ(whole[0].payload, body);
    EXPECT_EQ(whole[1].timestamp, 0xFFFFFF + 10);
    EXPECT_EQ(whole[1].payload, pattern(1000, 9));
    EXPECT_EQ(whole[2].timestamp, 77);
    EXPECT_EQ(whole[3].type, 1);
    // The longest header in these bytes is 16 long: 12 for fmt 0 and 4 for the extended time.
    // Pieces of 1 to 16 bytes cut it at many different places.
    for (size_t piece = 1; piece <= 16; ++piece) {
        VrxChunkReader reader;
        std::vector<Got> got;
        ASSERT_EQ(read_all(reader, bytes, piece, got), 0) << piece;
        ASSERT_EQ(got.size(), whole.size()) << piece;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == whole[i]) << piece << " " << i;
    }
}

// Writer and reader must use the same chunk size. The sizes cover 1, where 10000 payload bytes
// need 10000 chunks, and 60000, where one chunk holds the whole body.
TEST(RtmpChunk, ChunkSizeChanges)
{
    std::string body = pattern(10000, 7);
    for (int size : {4096, 64, 1, 60000}) {
        VrxChunkReader reader;
        ASSERT_EQ(reader.set_in_chunk_size(size), 0);
        EXPECT_EQ(reader.in_chunk_size(), size);
        VrxMessageHeader h;
        h.initialize_video(0, 0, 1);
        std::string bytes;
        ASSERT_EQ(vrx_chunk_message(&h, body.data(), (int)body.size(), size, bytes), 0);
        // The first chunk carries min(length, chunk size) payload bytes.
        std::unique_ptr<char[]> copy(new char[bytes.size()]);
        memcpy(copy.get(), bytes.data(), bytes.size());
        int used = 0;
        VrxCommonMessage *m = nullptr;
        // One call takes one chunk, even though the bytes of the whole message are in hand.
        ASSERT_EQ(reader.read_chunk(copy.get(), (int)bytes.size(), &used, &m), 0);
        // The fmt 0 header is 12 bytes: 1 for the chunk stream id and 11 for the message header.
        // With a chunk size of 64 the call uses 76 bytes, and with 60000 it uses 10012.
        EXPECT_EQ(used, 12 + std::min(size, 10000));
        // Not null only for size 60000, where the first chunk completes the message. Deleting null
        // does nothing.
        delete m;
        std::vector<Got> got;
        // The first reader has already consumed the opening chunk, so the full read needs a fresh
        // one.
        VrxChunkReader reader2;
        reader2.set_in_chunk_size(size);
        ASSERT_EQ(read_all(reader2, bytes, 0, got), 0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].payload, body);
    }
    VrxChunkReader reader;
    EXPECT_EQ(reader.set_in_chunk_size(0), -1);
    EXPECT_EQ(reader.set_in_chunk_size(-5), -1);
    // A refused size must leave the current one unchanged, here the default of 128.
    EXPECT_EQ(reader.in_chunk_size(), 128);
}

// Ids from 64 on do not fit the one-byte form and are stored minus 64. Up to 319 a first byte of 0
// is followed by one more byte, and 319 gives 255. From 320 a first byte of 1 is followed by two,
// and 65599 gives 65535.
TEST(RtmpChunk, LongBasicHeaders)
{
    for (int cid : {64, 65, 319, 320, 1000, 65599}) {
        VrxMessageHeader h;
        h.initialize_amf0_command(0, 1);
        h.perfer_cid = cid;
        std::string bytes;
        ASSERT_EQ(vrx_chunk_message(&h, pattern(300, 1).data(), 300, 128, bytes), 0);
        if (cid < 320) {
            // The format sits in the top two bits and is 0 on the first chunk, so the whole byte
            // equals the marker.
            EXPECT_EQ(bytes[0], 0);
            EXPECT_EQ((uint8_t)bytes[1], cid - 64);
        } else {
            EXPECT_EQ(bytes[0], 1);
            // The low byte comes first: 320 - 64 = 256 is stored as 00 01. The casts matter
            // because char may be signed.
            EXPECT_EQ((uint8_t)bytes[1] + 256 * (uint8_t)bytes[2], cid - 64);
        }
        VrxChunkReader reader;
        std::vector<Got> got;
        // The 300 bytes take three chunks, so the long id must be written and read on the fmt 3
        // continuations as well.
        ASSERT_EQ(read_all(reader, bytes, 3, got), 0) << cid;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].cid, cid);
        EXPECT_EQ(got[0].payload, pattern(300, 1));
    }
}

// A message of length 0 is complete as soon as its header is read. It must be handed on at once
// and must not swallow the chunk that follows directly.
TEST(RtmpChunk, EmptyMessageIsHandedOn)
{
    std::string bytes = t::fmt0(3, 9, 0, 20, 0) + t::fmt0(4, 0, 1, 18, 0) + "z";
    VrxChunkReader reader;
    std::vector<Got> got;
    ASSERT_EQ(read_all(reader, bytes, 0, got), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].length, 0);
    EXPECT_EQ(got[0].payload, "");
    EXPECT_EQ(got[1].payload, "z");
}

TEST(RtmpChunk, LimitsBoundWhatOnePeerCanReserve)
{
    // Chunk stream count.
    {
        VrxChunkReader reader;
        // The arguments are the number of chunk streams, the longest message and the total
        // announced by unfinished messages.
        reader.set_limits(4, 1000, 100000);
        std::string bytes;
        for (int cid = 3; cid < 3 + 4; ++cid) bytes += t::fmt0(cid, 0, 1, 20, 0) + "x";
        std::vector<Got> got;
        ASSERT_EQ(read_all(reader, bytes, 0, got), 0);
        EXPECT_EQ(reader.chunk_stream_count(), 4);
        got.clear();
        // Chunk stream 9 would be the fifth. The refusal must not disturb the four known ones,
        // which the next read relies on.
        EXPECT_EQ(read_all(reader, t::fmt0(9, 0, 1, 20, 0) + "x", 0, got), -1);
        // Known chunk streams still work.
        EXPECT_EQ(read_all(reader, t::fmt0(3, 0, 1, 20, 0) + "y", 0, got), 0);
    }
    // Default count bound.
    {
        VrxChunkReader reader;
        std::string bytes;
        for (int cid = 64; cid < 64 + VRX_DEFAULT_MAX_CHUNK_STREAMS; ++cid) {
            // The two-byte id form: a 0, then the id minus 64. After it come the time, a length of
            // 1, type 0x14, which is 20, and the message stream id.
            bytes += std::string(1, '\0') + std::string(1, (char)(cid - 64)) + t::be(0, 3) + t::be(1, 3) + "\x14" +
                     t::le32(0) + "x";
        }
        std::vector<Got> got;
        ASSERT_EQ(read_all(reader, bytes, 0, got), 0);
        EXPECT_EQ(got.size(), (size_t)VRX_DEFAULT_MAX_CHUNK_STREAMS);
        // The id byte 200 means chunk stream 264. It is new to the reader only while
        // VRX_DEFAULT_MAX_CHUNK_STREAMS is at most 200, so raising the default past that breaks
        // this check.
        std::string one_more = std::string(1, '\0') + std::string(1, (char)200) + t::be(0, 3) + t::be(1, 3) + "\x14" +
                               t::le32(0) + "x";
        EXPECT_EQ(read_all(reader, one_more, 0, got), -1);
    }
    // Message length.
    {
        VrxChunkReader reader;
        std::vector<Got> got;
        // The header alone is enough for a refusal, as a single payload byte follows it.
        EXPECT_EQ(read_all(reader, t::fmt0(6, 0, VRX_DEFAULT_MAX_MESSAGE_SIZE + 1, 9, 1) + "x", 0, got), -1);
        VrxChunkReader small;
        // The limit is inclusive: with 100 allowed, a message of 101 bytes is refused and one of
        // exactly 100 passes.
        small.set_limits(8, 100, 1000);
        EXPECT_EQ(read_all(small, t::fmt0(6, 0, 101, 9, 1) + pattern(101, 0), 0, got), -1);
        VrxChunkReader fits;
        fits.set_limits(8, 100, 1000);
        EXPECT_EQ(read_all(fits, t::fmt0(6, 0, 100, 9, 1) + pattern(100, 0), 0, got), 0);
    }
    // Bytes announced by the messages being reassembled at once.
    {
        VrxChunkReader reader;
        reader.set_limits(16, 1000000, 1500000);
        std::string bytes = t::fmt0(6, 0, 1000000, 9, 1) + pattern(128, 0);
        std::vector<Got> got;
        ASSERT_EQ(read_all(reader, bytes, 0, got), 0);
        // The announced length counts in full although just 128 bytes have arrived.
        EXPECT_EQ(reader.pending_bytes(), 1000000);
        // 1000000 + 600000 is above 1500000, so this is refused, while the 500000 tried next
        // reaches the limit exactly.
        EXPECT_EQ(read_all(reader, t::fmt0(7, 0, 600000, 8, 1) + pattern(128, 0), 0, got), -1);
        EXPECT_EQ(read_all(reader, t::fmt0(7, 0, 500000, 8, 1) + pattern(128, 0), 0, got), 0);
        // Also shows that the refused message left nothing behind in the total.
        EXPECT_EQ(reader.pending_bytes(), 1500000);
    }
    // A header announcing 8 MiB reserves nothing until the bytes arrive, and
    // then only about what arrived.
    {
        VrxChunkReader reader;
        std::string bytes = t::fmt0(6, 0, VRX_DEFAULT_MAX_MESSAGE_SIZE, 9, 1);
        std::vector<Got> got;
        EXPECT_EQ(read_all(reader, bytes, 0, got), 1);
        // A chunk stream is created only once a whole chunk is in hand, so a lone header costs
        // nothing.
        EXPECT_EQ(reader.find_chunk_stream(6), nullptr);
        // The header is sent again because the first read consumed none of it, and read_all drops
        // its leftover bytes when it returns.
        ASSERT_EQ(read_all(reader, bytes + pattern(128, 0), 0, got), 0);
        VrxChunkStream *cs = reader.find_chunk_stream(6);
        ASSERT_NE(cs, nullptr);
        // The buffer may start at 64 KiB at most, whatever length the header announces.
        EXPECT_LE(cs->msg_capacity, 64 * 1024);
        EXPECT_EQ(cs->msg->size, 128);
    }
}

// At 128 bytes a chunk the message takes 1562 full chunks and one of 64 bytes. It is far longer
// than the 64 KiB a buffer may start with, so the buffer has to grow on the way and keep what it
// already holds.
TEST(RtmpChunk, LargeMessageGrowsToItsLength)
{
    std::string body = pattern(200000, 11);
    VrxMessageHeader h;
    h.initialize_video(0, 123, 1);
    std::string bytes;
    ASSERT_EQ(vrx_chunk_message(&h, body.data(), (int)body.size(), 128, bytes), 0);
    VrxChunkReader reader;
    std::vector<Got> got;
    ASSERT_EQ(read_all(reader, bytes, 4096, got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, body);
    EXPECT_EQ(got[0].timestamp, 123);
}

TEST(RtmpChunk, GenerateChunkHeaderLayouts)
{
    struct Case {
        const char *name;
        int cid;
        int64_t ts;
        int32_t len;
        uint8_t type;
        int32_t sid;
        bool first;
        // Built with an explicit length, because the bytes contain zeros that would otherwise end
        // the string.
        std::string expected;
    } cases[] = {
        {"fmt0 on 3", 3, 0, 0x123, 20, 1, true, std::string("\x03\x00\x00\x00\x00\x01\x23\x14\x01\x00\x00\x00", 12)},
        {"fmt0 with time", 6, 0x0A0B0C, 5, 9, 0x04030201, true,
         std::string("\x06\x0A\x0B\x0C\x00\x00\x05\x09\x01\x02\x03\x04", 12)},
        {"fmt0 extended", 7, 0x01020304, 5, 8, 1, true,
         std::string("\x07\xFF\xFF\xFF\x00\x00\x05\x08\x01\x00\x00\x00\x01\x02\x03\x04", 16)},
        {"fmt0 at the boundary", 7, 0xFFFFFF, 5, 8, 1, true,
         std::string("\x07\xFF\xFF\xFF\x00\x00\x05\x08\x01\x00\x00\x00\x00\xFF\xFF\xFF", 16)},
        {"fmt3", 6, 100, 5, 9, 1, false, std::string("\xC6", 1)},
        {"fmt3 extended", 6, 0x01000000, 5, 9, 1, false, std::string("\xC6\x01\x00\x00\x00", 5)},
        {"fmt0 2-byte id", 100, 0, 1, 20, 0, true, std::string("\x00\x24\x00\x00\x00\x00\x00\x01\x14\x00\x00\x00\x00", 13)},
    };
    // For fmt 3 the single byte is 0xC6, that is 3 in the top two bits and id 6 below. A time of
    // exactly 0xFFFFFF already needs the extended field, since that value is the marker itself. Id
    // 100 is written as 0 and 100 - 64 = 0x24.
    for (auto &c : cases) {
        VrxMessageHeader h;
        h.perfer_cid = c.cid;
        h.timestamp = c.ts;
        h.payload_length = c.len;
        h.message_type = c.type;
        h.stream_id = c.sid;
        char out[VRX_MAX_CHUNK_HEADER_SIZE];
        int n = vrx_generate_chunk_header(out, sizeof(out), &h, c.first);
        ASSERT_EQ(n, (int)c.expected.size()) << c.name;
        EXPECT_EQ(std::string(out, (size_t)n), c.expected) << c.name;
        // With one byte less room the header does not fit, and the function must return -1 rather
        // than a shortened header.
        EXPECT_EQ(vrx_generate_chunk_header(out, n - 1, &h, c.first), -1) << c.name;
    }
    VrxMessageHeader bad;
    // The values 0 and 1 in the id bits announce the longer id forms, so 1 cannot be used as a
    // chunk stream id.
    bad.perfer_cid = 1;
    char out[VRX_MAX_CHUNK_HEADER_SIZE];
    EXPECT_EQ(vrx_generate_chunk_header(out, sizeof(out), &bad, true), -1);
    std::string s;
    EXPECT_EQ(vrx_chunk_message(&bad, "x", 1, 128, s), -1);
    VrxMessageHeader ok;
    // A chunk size of 0 must be refused, as cutting by it would never get through the payload.
    EXPECT_EQ(vrx_chunk_message(&ok, "x", 1, 0, s), -1);
}

namespace {

// Builds a complete message as the decoder gets it from the reader, without going through chunks.
// The header length is set to match the payload, and the caller owns the result.
std::unique_ptr<VrxCommonMessage> message(uint8_t type, const std::string &payload)
{
    std::unique_ptr<VrxCommonMessage> m(new VrxCommonMessage());
    m->create_payload((int)payload.size());
    // An empty payload is not copied, because the pointer may then be null.
    if (!payload.empty()) memcpy(m->payload, payload.data(), payload.size());
    m->header.message_type = type;
    m->header.payload_length = (int32_t)payload.size();
    return m;
}

}  // namespace

// The message type is looked at first, and for commands and data the name at the start of the
// payload picks the packet. An AMF3 command, type 17, has one extra byte before that name which
// must be skipped. Commands with an unknown name become a VrxCallPacket, while unknown data names
// give a plain VrxPacket.
TEST(RtmpChunk, DecodeMessageChoosesThePacket)
{
    const std::string obj = t::object(t::prop("app", t::str("live")));
    struct Case {
        const char *name;
        uint8_t type;
        std::string payload;
        // Gets the decoded packet, which is null for types that have none. dynamic_cast also
        // accepts derived classes, so the case for other data compares typeid to insist on the
        // base class itself.
        std::function<bool(VrxPacket *)> is_expected;
    } cases[] = {
        {"connect", 20, t::str("connect") + t::num(1) + obj,
         [](VrxPacket *p) { return dynamic_cast<VrxConnectAppPacket *>(p) != nullptr; }},
        {"createStream", 20, t::str("createStream") + t::num(2) + t::null(),
         [](VrxPacket *p) { return dynamic_cast<VrxCreateStreamPacket *>(p) != nullptr; }},
        {"play", 20, t::str("play") + t::num(0) + t::null() + t::str("s"),
         [](VrxPacket *p) { return dynamic_cast<VrxPlayPacket *>(p) != nullptr; }},
        {"pause", 20, t::str("pause") + t::num(0) + t::null() + t::boolean(true) + t::num(5),
         [](VrxPacket *p) { return dynamic_cast<VrxPausePacket *>(p) != nullptr; }},
        {"seek", 20, t::str("seek") + t::num(0) + t::null() + t::num(5),
         [](VrxPacket *p) { return dynamic_cast<VrxSeekPacket *>(p) != nullptr; }},
        {"FCUnpublish", 20, t::str("FCUnpublish") + t::num(0) + t::null() + t::str("s"),
         [](VrxPacket *p) { return dynamic_cast<VrxFMLEStartPacket *>(p) != nullptr; }},
        {"publish", 20, t::str("publish") + t::num(0) + t::null() + t::str("s"),
         [](VrxPacket *p) { return dynamic_cast<VrxPublishPacket *>(p) != nullptr; }},
        {"@setDataFrame", 18, t::str("@setDataFrame") + t::str("onMetaData") + t::ecma(0, ""),
         [](VrxPacket *p) { return dynamic_cast<VrxOnMetaDataPacket *>(p) != nullptr; }},
        {"onMetaData", 18, t::str("onMetaData") + obj,
         [](VrxPacket *p) { return dynamic_cast<VrxOnMetaDataPacket *>(p) != nullptr; }},
        {"onCustomData", 18, t::str("onCustomData") + obj,
         [](VrxPacket *p) { return dynamic_cast<VrxOnCustomDataPacket *>(p) != nullptr; }},
        {"bandwidth", 20, t::str("onVrxBandCheckPlaying") + t::num(0) + t::null(),
         [](VrxPacket *p) { return dynamic_cast<VrxBandwidthPacket *>(p) != nullptr; }},
        {"closeStream", 20, t::str("closeStream") + t::num(0) + t::null(),
         [](VrxPacket *p) { return dynamic_cast<VrxCloseStreamPacket *>(p) != nullptr; }},
        {"other command", 20, t::str("getStreamLength") + t::num(3) + t::null(),
         [](VrxPacket *p) { return dynamic_cast<VrxCallPacket *>(p) != nullptr; }},
        {"amf3 command", 17, std::string("\x00", 1) + t::str("createStream") + t::num(2) + t::null(),
         [](VrxPacket *p) { return dynamic_cast<VrxCreateStreamPacket *>(p) != nullptr; }},
        {"other data", 18, t::str("onTextData") + obj,
         [](VrxPacket *p) { return p != nullptr && typeid(*p) == typeid(VrxPacket); }},
        {"set chunk size", 1, t::be(4096, 4),
         [](VrxPacket *p) {
             auto *s = dynamic_cast<VrxSetChunkSizePacket *>(p);
             return s != nullptr && s->chunk_size == 4096;
         }},
        {"user control", 4, std::string("\x00\x06\x00\x00\x00\x09", 6),
         [](VrxPacket *p) { return dynamic_cast<VrxUserControlPacket *>(p) != nullptr; }},
        {"window ack", 5, t::be(2500000, 4),
         [](VrxPacket *p) { return dynamic_cast<VrxSetWindowAckSizePacket *>(p) != nullptr; }},
        {"peer bandwidth", 6, t::be(2500000, 4) + "\x02", [](VrxPacket *p) { return p == nullptr; }},
        {"acknowledgement", 3, t::be(1, 4), [](VrxPacket *p) { return p == nullptr; }},
        {"video", 9, "\x17\x00", [](VrxPacket *p) { return p == nullptr; }},
    };
    // May stay empty, as none of these messages is an answer to a request.
    std::map<double, std::string> requests;
    for (auto &c : cases) {
        auto m = message(c.type, c.payload);
        VrxPacket *p = nullptr;
        // Success does not imply a packet: types 3, 6 and 9 return 0 and leave p null.
        ASSERT_EQ(vrx_decode_message(0, m.get(), requests, &p), 0) << c.name;
        std::unique_ptr<VrxPacket> holder(p);
        EXPECT_TRUE(c.is_expected(p)) << c.name;
    }
}

// An answer says only "_result" and a transaction id. The id is looked up in the table, and the
// request name found there picks the packet.
TEST(RtmpChunk, DecodeAnswersByTransaction)
{
    // Id 4 is in the table, but its request has no answer packet, so decoding fails. Id 9 is
    // missing from the table and fails as well.
    std::map<double, std::string> requests = {
        {1, "connect"}, {2, "createStream"}, {3, "FCPublish"}, {4, "getStreamLength"}};
    struct Case {
        std::string payload;
        int ret;
        // Null for the failing cases, so it may be called only after a successful decode.
        std::function<bool(VrxPacket *)> is_expected;
    } cases[] = {
        {t::str("_result") + t::num(1) + t::object("") + t::object(""), 0,
         [](VrxPacket *p) { return dynamic_cast<VrxConnectAppResPacket *>(p) != nullptr; }},
        {t::str("_result") + t::num(2) + t::null() + t::num(1), 0,
         [](VrxPacket *p) {
             auto *r = dynamic_cast<VrxCreateStreamResPacket *>(p);
             return r != nullptr && r->stream_id == 1;
         }},
        {t::str("_result") + t::num(3) + t::null() + t::undefined(), 0,
         [](VrxPacket *p) { return dynamic_cast<VrxFMLEStartResPacket *>(p) != nullptr; }},
        {t::str("_result") + t::num(4) + t::null(), -1, nullptr},
        {t::str("_result") + t::num(9) + t::null(), -1, nullptr},
        {t::str("_result") + t::str("x"), -1, nullptr},
        // _error answers decode through the answer packet, which wants _result.
        {t::str("_error") + t::num(1) + t::object("") + t::object(""), -1, nullptr},
    };
    for (auto &c : cases) {
        auto m = message(20, c.payload);
        // Starts as a non-null dummy, so the null check below proves that the decoder itself
        // clears the pointer on failure.
        VrxPacket *p = reinterpret_cast<VrxPacket *>(0x1);
        EXPECT_EQ(vrx_decode_message(0, m.get(), requests, &p), c.ret);
        // Takes the pointer only on success. After a failure it could still be the dummy, and
        // deleting that would crash the test.
        std::unique_ptr<VrxPacket> holder(c.ret == 0 ? p : nullptr);
        if (c.ret == 0) {
            EXPECT_TRUE(c.is_expected(p));
        } else {
            EXPECT_EQ(p, nullptr);
        }
    }
}

// Whatever stage the decoder fails at, the caller must get an error and a null pointer, so it has
// nothing to free.
TEST(RtmpChunk, DecodeFailuresFreeThePacket)
{
    std::map<double, std::string> none;
    const std::string bad[] = {
        t::num(1),                                     // no name
        t::str("play") + t::num(0) + t::str("s"),      // no null
        t::str("connect") + t::num(1) + t::str("x"),   // no object
    };
    // These fail at different depths: the first before a packet can be chosen, the others while
    // the chosen packet reads its fields.
    for (auto &b : bad) {
        auto m = message(20, b);
        VrxPacket *p = reinterpret_cast<VrxPacket *>(0x1);
        EXPECT_NE(vrx_decode_message(0, m.get(), none, &p), 0);
        EXPECT_EQ(p, nullptr);
    }
    // A chunk size of 64 is refused by the packet although the reader itself accepts it in
    // ChunkSizeChanges. The lower bound for sizes sent by a peer is thus kept in the decoder.
    auto set_chunk = message(1, t::be(64, 4));
    VrxPacket *p = nullptr;
    EXPECT_EQ(vrx_decode_message(0, set_chunk.get(), none, &p), -1);
    EXPECT_EQ(p, nullptr);
    // An empty command has no name to read and must give an error, not a null packet with a zero
    // return.
    auto empty = message(20, "");
    EXPECT_EQ(vrx_decode_message(0, empty.get(), none, &p), -1);
    // Holds just the extra leading byte of an AMF3 command. Once that is skipped nothing is left,
    // so the name is missing here too.
    auto amf3_only = message(17, std::string("\x00", 1));
    EXPECT_EQ(vrx_decode_message(0, amf3_only.get(), none, &p), -1);
}
