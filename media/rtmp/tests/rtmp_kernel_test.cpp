// The RTMP stack's kernel: byte cursor, AMF serializer over raw arrays, FLV
// tag tests, growable buffer, file classes and the cached clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtmp/rtmp_kernel_buffer.h"
#include "rtmp/rtmp_kernel_stream.h"
#include "tests/support/test_env.h"

using namespace vrx;

// An uninitialised stream counts as empty, and a refused initialize leaves it usable, so the same
// object takes three bad calls and then a good one.
TEST(RtmpStream, InitializeRefusesNullAndEmpty)
{
    VrxStream s;
    char buf[4] = {0};
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.initialize(nullptr, 4), -1);
    EXPECT_EQ(s.initialize(buf, 0), -1);
    EXPECT_EQ(s.initialize(buf, -1), -1);
    EXPECT_EQ(s.initialize(buf, 4), 0);
    // The stream hands back the caller's own pointer: it works on that memory directly, so the
    // buffer must outlive every read and write.
    EXPECT_EQ(s.data(), buf);
    EXPECT_EQ(s.size(), 4);
    EXPECT_EQ(s.pos(), 0);
}

TEST(RtmpStream, RequireAndEmpty)
{
    char buf[4] = {1, 2, 3, 4};
    VrxStream s;
    ASSERT_EQ(s.initialize(buf, 4), 0);
    // Zero and negative amounts are refused even with four bytes left. A caller with a length that
    // may be zero has to handle that case before asking.
    EXPECT_FALSE(s.require(0));
    EXPECT_FALSE(s.require(-1));
    EXPECT_TRUE(s.require(4));
    EXPECT_FALSE(s.require(5));
    // The read consumes exactly the four bytes that require(4) approved, which is why both later
    // checks see nothing left.
    EXPECT_EQ(s.read_4bytes(), 0x01020304);
    EXPECT_TRUE(s.empty());
    EXPECT_FALSE(s.require(1));
}

TEST(RtmpStream, BigEndianReaders)
{
    // The rows fix the sign rules. Widths 1, 2, 4 and 8 come back signed (FF FE gives -2), but
    // three bytes are unsigned, so FF FF FF gives 16777215 and not -1.
    struct Case {
        std::vector<uint8_t> bytes;
        int width;
        int64_t expected;
    } cases[] = {
        {{0xFF}, 1, -1},
        {{0x7F}, 1, 127},
        {{0xFF, 0xFE}, 2, -2},
        {{0x01, 0x02}, 2, 0x0102},
        {{0xFF, 0xFF, 0xFF}, 3, 16777215},
        {{0x01, 0x02, 0x03}, 3, 0x010203},
        {{0x80, 0x00, 0x00, 0x00}, 4, INT32_MIN},
        {{0x12, 0x34, 0x56, 0x78}, 4, 0x12345678},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 8, 0x0102030405060708LL},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 8, -2},
    };
    for (auto &c : cases) {
        VrxStream s;
        // The cast drops no protection that matters here, since the loop only reads. The vector
        // belongs to the table and so outlives the stream.
        ASSERT_EQ(s.initialize((char *)c.bytes.data(), (int)c.bytes.size()), 0);
        // Collecting into 64 bits keeps the sign of the narrower results, so one comparison serves
        // all widths.
        int64_t got = 0;
        switch (c.width) {
        case 1: got = s.read_1bytes(); break;
        case 2: got = s.read_2bytes(); break;
        case 3: got = s.read_3bytes(); break;
        case 4: got = s.read_4bytes(); break;
        default: got = s.read_8bytes(); break;
        }
        EXPECT_EQ(got, c.expected) << "width " << c.width;
        EXPECT_EQ(s.pos(), c.width);
    }
}

TEST(RtmpStream, WritersAreBigEndianAndMovePosition)
{
    // The writes need 1+2+3+4+8+2+1 = 21 bytes, so one byte of the 22 stays unused and the final
    // position is 21, not the end.
    char buf[22];
    memset(buf, 0, sizeof(buf));
    VrxStream s;
    ASSERT_EQ(s.initialize(buf, sizeof(buf)), 0);
    s.write_1bytes(0x11);
    s.write_2bytes(0x2233);
    s.write_3bytes(0x445566);
    s.write_4bytes(0x778899AA);
    s.write_8bytes(0x0102030405060708LL);
    // Strings go out as bare characters with no length prefix or terminator: "xy" moves the
    // position by two, and 'z' follows directly.
    s.write_string("xy");
    s.write_bytes("z", 1);
    EXPECT_EQ(s.pos(), 21);
    const uint8_t expected[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0x01,
                                0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 'x',  'y',  'z'};
    EXPECT_EQ(memcmp(buf, expected, sizeof(expected)), 0);
}

// An access that does not fit is dropped whole: it neither moves the position nor touches the
// stream's memory, so one stream can go through several failures and still read "abc" from the
// start.
TEST(RtmpStream, ShortReadsAndWritesStayInside)
{
    char buf[3] = {'a', 'b', 'c'};
    VrxStream s;
    ASSERT_EQ(s.initialize(buf, 3), 0);
    // The zero returned for a short read looks the same as a stored zero. Only require, or an
    // unchanged position, tells them apart.
    EXPECT_EQ(s.read_4bytes(), 0);
    EXPECT_EQ(s.pos(), 0);
    EXPECT_EQ(s.read_string(4), "");
    // The destination starts as 'x' so that the check can see a short read_bytes clearing it to
    // zeros rather than leaving old content behind.
    char dest[4] = {'x', 'x', 'x', 'x'};
    s.read_bytes(dest, 4);
    EXPECT_EQ(std::string(dest, 4), std::string(4, '\0'));
    s.write_8bytes(-1);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(s.read_string(3), "abc");
    // Skips are clamped to the buffer at both ends: from 3, going back 10 stops at 0, and going
    // forward 10 stops at 3.
    s.skip(-10);
    EXPECT_EQ(s.pos(), 0);
    s.skip(10);
    EXPECT_EQ(s.pos(), 3);
}

// Each call takes the room available and returns the bytes used, or -1 when the value does not
// fit. The caller advances its own pointer by the result, as there is no cursor here.
TEST(RtmpSerializer, IntegersRoundTripBigEndian)
{
    uint8_t buf[8];
    EXPECT_EQ(AmfSerializer::WriteWord(buf, 2, 0xABCD), 2);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(AmfSerializer::Write3Byte(buf, 3, 0x123456), 3);
    EXPECT_EQ(buf[2], 0x56);
    EXPECT_EQ(AmfSerializer::WriteDWord(buf, 4, 0xDEADBEEF), 4);
    uint32_t v32 = 0;
    EXPECT_EQ(AmfSerializer::ReadDWord(buf, 4, &v32), 4);
    EXPECT_EQ(v32, 0xDEADBEEFu);
    EXPECT_EQ(AmfSerializer::WriteQWord(buf, 8, 0x0102030405060708ULL), 8);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[7], 0x08);
    uint16_t v16 = 0;
    // A word needs two bytes and a double word four, so rooms of one and three are refused.
    EXPECT_EQ(AmfSerializer::ReadWord(buf, 1, &v16), -1);
    EXPECT_EQ(AmfSerializer::WriteDWord(buf, 3, 1), -1);
    double d = 0;
    EXPECT_EQ(AmfSerializer::WriteDouble(buf, 8, 1.5), 8);
    // 1.5 = 0x3FF8000000000000
    EXPECT_EQ(buf[0], 0x3F);
    EXPECT_EQ(buf[1], 0xF8);
    EXPECT_EQ(AmfSerializer::ReadDouble(buf, 8, &d), 8);
    EXPECT_EQ(d, 1.5);
}

// The last argument says whether the one-byte type marker is part of the data. It changes the size
// needed: a number takes 9 bytes with it and 8 without.
TEST(RtmpSerializer, NumberBoolWithAndWithoutMarker)
{
    uint8_t buf[9];
    EXPECT_EQ(AmfSerializer::WriteNumber(buf, 9, 2.0, true), 9);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x40);  // 2.0 = 0x4000...
    double d = 0;
    EXPECT_EQ(AmfSerializer::ReadNumber(buf, 9, &d, true), 9);
    EXPECT_EQ(d, 2.0);
    // Starting one byte in skips the marker, so the same bytes also parse as a bare number.
    EXPECT_EQ(AmfSerializer::ReadNumber(buf + 1, 8, &d, false), 8);
    EXPECT_EQ(AmfSerializer::ReadNumber(buf, 8, &d, true), -1);
    // With the boolean marker in place the size is still right, so only the marker check can cause
    // the refusal.
    buf[0] = 0x01;
    EXPECT_EQ(AmfSerializer::ReadNumber(buf, 9, &d, true), -1);

    bool b = false;
    // The value byte is 7, not 1, and must still read as true.
    const uint8_t t[] = {0x01, 0x07};
    EXPECT_EQ(AmfSerializer::ReadBool(t, 2, &b, true), 2);
    EXPECT_TRUE(b);
    EXPECT_EQ(AmfSerializer::WriteBool(buf, 1, false, false), 1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(AmfSerializer::WriteBool(buf, 1, true, true), -1);
}

TEST(RtmpSerializer, WriteStringLengths)
{
    uint8_t buf[16];
    memset(buf, 0xEE, sizeof(buf));
    // A length of -1 has the serializer measure the text itself. The total is 1 marker + 2 length
    // + 5 characters = 8.
    EXPECT_EQ(AmfSerializer::WriteString(buf, 8, "hello", -1, true), 8);
    const uint8_t expected[] = {0x02, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(memcmp(buf, expected, 8), 0);

    // One byte too small: nothing written.
    memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(AmfSerializer::WriteString(buf, 7, "hello", -1, true), -1);
    // The 0xEE fill shows that the size is checked before the first byte goes out, so a refusal
    // never leaves half a string.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(buf[i], 0xEE);

    EXPECT_EQ(AmfSerializer::WriteString(buf, 7, "hello", 5, false), 7);
    // The long form has a four-byte length, hence 1+4+3 = 8. That length sits in buf[1] to buf[4],
    // with the low byte last.
    EXPECT_EQ(AmfSerializer::WriteLongString(buf, 16, "abc", 3, true), 8);
    EXPECT_EQ(buf[0], 0x0C);
    EXPECT_EQ(buf[4], 0x03);

    const char *text = nullptr;
    int len = 0;
    EXPECT_EQ(AmfSerializer::ReadLongString(buf, 8, &text, &len, true), 8);
    // The text comes back as pointer plus length, and the two must be used together rather than
    // relying on a terminator.
    EXPECT_EQ(std::string(text, (size_t)len), "abc");
    EXPECT_EQ(AmfSerializer::ReadLongString(buf, 7, &text, &len, true), -1);
    // 70000 exceeds both the 16-byte room and 65535, the largest value a two-byte length can hold.
    std::string big(70000, 'x');
    EXPECT_EQ(AmfSerializer::WriteString(buf, 16, big.c_str(), (int)big.size(), true), -1);
}

TEST(RtmpSerializer, ReadStringChecksLength)
{
    const uint8_t ok[] = {0x02, 0x00, 0x02, 'h', 'i'};
    const uint8_t zero[] = {0x02, 0x00, 0x00};
    // The claimed length is 0xFFFFFFFF. Adding the 5 header bytes in 32 bits would wrap to 4 and
    // seem to fit in 6, so the length has to be checked without such a sum.
    const uint8_t long_len[] = {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 'a'};
    const char *text = nullptr;
    int len = -1;
    EXPECT_EQ(AmfSerializer::ReadString(ok, 5, &text, &len, true), 5);
    EXPECT_EQ(std::string(text, (size_t)len), "hi");
    EXPECT_EQ(AmfSerializer::ReadString(ok, 4, &text, &len, true), -1);
    EXPECT_EQ(AmfSerializer::ReadString(ok + 1, 4, &text, &len, false), 4);
    EXPECT_EQ(AmfSerializer::ReadString(zero, 3, &text, &len, true), 3);
    EXPECT_EQ(len, 0);
    // A zero-length string is a success and yields a real empty string. EXPECT_STREQ would fail on
    // a null pointer.
    EXPECT_STREQ(text, "");
    EXPECT_EQ(AmfSerializer::ReadLongString(long_len, 6, &text, &len, true), -1);
}

// SkeepValue returns the full encoded length of the value at the front, marker included, or -1
// when it is cut short or its marker is not accepted.
TEST(RtmpSerializer, SkeepValueTable)
{
    // The explicit length 3 keeps the embedded zero byte. The digits are a separate literal
    // because a hex escape would otherwise absorb them.
    std::string str10 = std::string("\x02\x00\x0A", 3) + "0123456789";
    struct Case {
        std::string bytes;
        // The size passed in is separate from the string's own length. The row with size 20 holds
        // only 13 bytes, so the function must stop at the end of the value.
        int size;
        int expected;
    } cases[] = {
        {str10, 13, 13},
        {str10, 20, 13},
        {str10, 12, -1},
        {std::string("\x00", 1) + std::string(8, 'a'), 9, 9},
        {std::string("\x00", 1) + std::string(7, 'a'), 8, -1},
        {std::string("\x01\x01", 2), 2, 2},
        {std::string("\x05", 1), 1, 1},
        {std::string("\x06", 1), 1, 1},
        {std::string("\x0D", 1), 1, 1},
        {std::string("\x0C\x00\x00\x00\x02xy", 7), 7, 7},
        {std::string("\x0C\x00\x00", 3), 3, -1},
        {std::string("\x02\x00", 2), 2, -1},
        {std::string("\x03", 1), 1, -1},
        {std::string("\x04", 1), 1, -1},
        {std::string("\x08", 1), 1, -1},
        {std::string("\x09", 1), 1, -1},
        {std::string("\x0A", 1), 1, -1},
        {std::string("\x0E", 1), 1, -1},
        {std::string("\x07\x00\x01", 3), 3, 3},
        {std::string("\x0B", 1) + std::string(10, '\0'), 11, 11},
        {std::string("\x05", 1), 0, -1},
    };
    for (auto &c : cases) {
        // The row with size 0 still holds one byte, so reading bytes[0] for the message is valid
        // in each row.
        EXPECT_EQ(AmfSerializer::SkeepValue((const uint8_t *)c.bytes.data(), c.size), c.expected)
            << "marker " << (int)(uint8_t)c.bytes[0] << " size " << c.size;
    }
}

// For video the low four bits of the first byte give the codec and the high four the frame type,
// so 0x17 is codec 7, key frame. For audio the codec is in the high four bits: 0xAF is codec 10,
// 0x72 is codec 7.
TEST(RtmpFlvCodec, TagHeaderTests)
{
    const char avc_key[] = {0x17, 0x00};
    const char avc_inter[] = {0x27, 0x01};
    const char hevc_seq[] = {0x1D, 10};
    const char hevc_key[] = {0x1D, 12};
    const char aac_seq[] = {(char)0xAF, 0x00};
    const char aac_raw[] = {(char)0xAF, 0x01};
    const char g711[] = {0x72, 0x00};

    EXPECT_TRUE(VrxFlvCodec::video_is_h264(avc_key, 1));
    // H.264 key frames show in the first byte alone. Sequence headers need the second byte too, so
    // a size of 1 gives false.
    EXPECT_TRUE(VrxFlvCodec::video_h264_is_keyframe(avc_key, 1));
    EXPECT_TRUE(VrxFlvCodec::video_h264_is_sequence_header_and_key_frame(avc_key, 2));
    EXPECT_FALSE(VrxFlvCodec::video_h264_is_sequence_header_and_key_frame(avc_key, 1));
    EXPECT_TRUE(VrxFlvCodec::video_h264_is_spspps(avc_key, 2));
    EXPECT_FALSE(VrxFlvCodec::video_h264_is_keyframe(avc_inter, 2));
    EXPECT_FALSE(VrxFlvCodec::video_h264_is_spspps(avc_inter, 2));
    EXPECT_FALSE(VrxFlvCodec::video_is_h265(avc_key, 2));
    EXPECT_TRUE(VrxFlvCodec::video_is_h265(hevc_seq, 1));
    EXPECT_FALSE(VrxFlvCodec::video_h265_is_sequence_header(hevc_seq, 1));
    EXPECT_TRUE(VrxFlvCodec::video_h265_is_sequence_header(hevc_seq, 2));
    // For H.265 the key-frame test also depends on the second byte, unlike H.264, which is why
    // size 1 fails.
    EXPECT_TRUE(VrxFlvCodec::video_h265_is_keyframe(hevc_key, 2));
    EXPECT_FALSE(VrxFlvCodec::video_h265_is_keyframe(hevc_key, 1));
    EXPECT_TRUE(VrxFlvCodec::audio_is_aac(aac_seq, 1));
    EXPECT_TRUE(VrxFlvCodec::audio_is_sequence_header(aac_seq, 2));
    EXPECT_FALSE(VrxFlvCodec::audio_is_sequence_header(aac_raw, 2));
    EXPECT_FALSE(VrxFlvCodec::audio_is_aac(g711, 2));
    // Null data and a size of zero give a plain false, so callers can test a tag without checking
    // it first.
    EXPECT_FALSE(VrxFlvCodec::video_is_h264(nullptr, 4));
    EXPECT_FALSE(VrxFlvCodec::audio_is_aac(aac_seq, 0));
}

namespace {

// Hands out the data at most 1000 bytes per call, so that grow has to loop. It returns -7 on the
// zero-based call fail_after and -5 once the data has run out.
class ChunkedReader : public IVrxBufferReader {
public:
    ChunkedReader(std::string data, int fail_after) : m_data(std::move(data)), m_fail_after(fail_after) {}
    int read(void *buf, size_t size, ssize_t *nread) override
    {
        // The counter goes up before the comparison result is used, so calls() includes failed
        // reads.
        if (m_calls++ == m_fail_after) return -7;
        size_t n = std::min(size, std::min<size_t>(1000, m_data.size() - m_pos));
        if (n == 0) return -5;
        memcpy(buf, m_data.data() + m_pos, n);
        m_pos += n;
        *nread = (ssize_t)n;
        return 0;
    }
    int calls() const { return m_calls; }

private:
    std::string m_data;
    size_t m_pos = 0;
    int m_fail_after;
    int m_calls = 0;
};

}  // namespace

TEST(RtmpBuffer, AppendEraseGrow)
{
    VrxBuffer b;
    EXPECT_EQ(b.length(), 0);
    // An empty buffer yields a null pointer, so length has to be checked before the bytes are
    // used.
    EXPECT_EQ(b.bytes(), nullptr);
    b.append("abcdef", 6);
    // Zero and negative counts do nothing, while a count above the length, such as 100 below, just
    // empties the buffer.
    b.erase(0);
    b.erase(-3);
    EXPECT_EQ(b.length(), 6);
    b.erase(2);
    EXPECT_EQ(std::string(b.bytes(), (size_t)b.length()), "cdef");
    b.erase(100);
    EXPECT_EQ(b.length(), 0);

    std::string data(5000, 'q');
    ChunkedReader reader(data, 100);
    // The negative size is rejected without a read, as the total of three calls further down
    // confirms.
    EXPECT_EQ(b.grow(&reader, -1), -1);
    EXPECT_EQ(b.grow(&reader, 2500), 0);
    // The size given to grow is a minimum. Reads of 1000 reach 2500 only on the third, and the
    // surplus 500 bytes stay in the buffer.
    EXPECT_EQ(b.length(), 3000);
    EXPECT_EQ(reader.calls(), 3);

    ChunkedReader failing(data, 1);
    VrxBuffer b2;
    EXPECT_EQ(b2.grow(&failing, 4000), -7);
    // The reader's own code comes back unchanged, and the 1000 bytes from the first read are kept.
    EXPECT_EQ(b2.length(), 1000);
}

TEST(RtmpFile, WriteReadSeekAndEof)
{
    qorv::test::TempDir dir("rtmpfile");
    std::string path = dir.file("data.bin");
    {
        // The inner scope ends the writer's life before the reader opens the same path.
        VrxFileWriter w;
        EXPECT_FALSE(w.is_open());
        ASSERT_EQ(w.open(path), 0);
        EXPECT_TRUE(w.is_open());
        // A writer that is already open refuses a second open and keeps its file, since the writes
        // below still succeed.
        EXPECT_EQ(w.open(path), -1);
        ssize_t n = 0;
        EXPECT_EQ(w.write("0123456789", 10, &n), 0);
        EXPECT_EQ(n, 10);
        // The count of written bytes is optional, so null is accepted.
        EXPECT_EQ(w.write("ab", 2, nullptr), 0);
        EXPECT_EQ(w.tellg(), 12);
        w.close();
        EXPECT_FALSE(w.is_open());
    }
    VrxFileReader r;
    EXPECT_EQ(r.open(dir.file("missing")), -1);
    ASSERT_EQ(r.open(path), 0);
    EXPECT_EQ(r.filesize(), 12);
    EXPECT_EQ(r.tellg(), 0);
    // skip is relative to the current position, while lseek below takes an absolute offset and
    // returns it.
    r.skip(3);
    char buf[32];
    ssize_t n = -1;
    ASSERT_EQ(r.read(buf, 4, &n), 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "3456");
    EXPECT_EQ(r.lseek(10), 10);
    // Only two bytes remain after offset 10. A short read is a success, so callers must go by n
    // and not by the size they asked for.
    ASSERT_EQ(r.read(buf, sizeof(buf), &n), 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "ab");
    // End of file is an error return, not a count of zero. The preset 77 shows that the count is
    // left alone, so it must not be read after a failure.
    n = 77;
    EXPECT_EQ(r.read(buf, sizeof(buf), &n), -1);
    EXPECT_EQ(n, 77);
}

TEST(RtmpClock, JumpsMoveStartupTimeOnlyBeyondFiveMinutes)
{
    // The cached time is global to the process, so it has to be cleared before the first reading
    // can count as the start-up time.
    _vrx_internal::vrx_reset_system_time();
    const int64_t t0 = 1700000000LL * 1000000LL;
    _vrx_internal::vrx_apply_system_time_us(t0);
    EXPECT_EQ(vrx_get_system_time_ms(), t0 / 1000);
    EXPECT_EQ(vrx_get_system_startup_time_ms(), t0 / 1000);

    // Two minutes: an ordinary advance.
    const int64_t t1 = t0 + 120LL * 1000000LL;
    _vrx_internal::vrx_apply_system_time_us(t1);
    EXPECT_EQ(vrx_get_system_time_ms(), t1 / 1000);
    EXPECT_EQ(vrx_get_system_startup_time_ms(), t0 / 1000);

    // Ten minutes: the start-up time follows the jump.
    const int64_t t2 = t1 + 600LL * 1000000LL;
    _vrx_internal::vrx_apply_system_time_us(t2);
    EXPECT_EQ(vrx_get_system_time_ms(), t2 / 1000);
    EXPECT_EQ(vrx_get_system_startup_time_ms(), (t0 + 600LL * 1000000LL) / 1000);

    // A failed reading changes nothing.
    _vrx_internal::vrx_apply_system_time_us(0);
    EXPECT_EQ(vrx_get_system_time_ms(), t2 / 1000);

    // After a reset the getter takes a real reading by itself, and the first reading sets both
    // times, hence the equality. It also leaves later tests with a real clock.
    _vrx_internal::vrx_reset_system_time();
    int64_t now = vrx_get_system_time_ms();
    EXPECT_GT(now, 1600000000000LL);
    EXPECT_EQ(vrx_get_system_startup_time_ms(), now);
}

TEST(RtmpClock, EndiannessMatchesHost)
{
    uint32_t probe = 1;
    uint8_t first = 0;
    // The lowest-addressed byte of the integer 1 is 1 only on a little-endian host.
    memcpy(&first, &probe, 1);
    EXPECT_EQ(vrx_is_little_endian(), first == 1);
}
