// The stack's AMF0 values and media/flv's bounded codec must stay one wire
// format: what one writes, the other reads back, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "flv/flv_amf.h"
#include "rtmp/rtmp_protocol_amf0.h"
#include "tests/support/rtmp_test_bytes.h"

using namespace vrx;
using vrx::_vrx_internal::VrxAmf0ObjectEOF;

namespace {

// One value to write in two ways. stack_write works on a stream, returns 0 or -1 and moves the
// position; codec_write takes the start and end of a buffer and returns the byte after its last
// one, or nullptr when the value does not fit.
struct ScalarCase {
    const char *name;
    std::function<int(VrxStream *)> stack_write;
    std::function<uint8_t *(uint8_t *, const uint8_t *)> codec_write;
};

// Runs the stack's writer with exactly room bytes to write in and returns what it produced. The
// writer's return code and the final stream position go out through ret and pos, so that a caller
// can look at a refusal as well as at the bytes.
std::vector<uint8_t> by_stack(const ScalarCase &c, size_t room, int *ret, int *pos)
{
    // The extra byte keeps the vector non-empty when room is 0 and is never offered to the stream.
    // The 0xEE fill makes a byte that the writer skipped show up as a difference in the
    // comparison.
    std::vector<uint8_t> buf(room + 1, 0xEE);
    VrxStream s;  // an empty stream cannot be initialized: left without bytes
    if (room > 0) {
        EXPECT_EQ(s.initialize(reinterpret_cast<char *>(buf.data()), static_cast<int>(room)), 0);
    }
    *ret = c.stack_write(&s);
    *pos = s.pos();
    // Cut to the position the writer reached, so a value that came out too short differs in size
    // from the codec's output and the comparison fails.
    buf.resize(static_cast<size_t>(*pos));
    return buf;
}

TEST(RtmpAmf0Codec, StackWritersAndTheBoundedCodecWriteTheSameBytes)
{
    // 300 is 0x012C, so both bytes of a 16-bit length are in use (01 2C) and a swapped byte order
    // would show.
    const std::string mid(300, 'm');
    // 65535 is the largest length that 16 bits hold. The lambdas below capture both strings by
    // reference, so the strings have to outlive the table.
    const std::string max16(65535, 'x');
    // The property name and text body cases write a length and the text with no marker in front,
    // which is why they call the lower-level writers on both sides.
    const std::vector<ScalarCase> cases = {
        {"number 0", [](VrxStream *s) { return vrx_amf0_write_number(s, 0.0); },
         [](uint8_t *p, const uint8_t *e) { return flv::AMFWriteDouble(p, e, 0.0); }},
        {"number -1.5e300", [](VrxStream *s) { return vrx_amf0_write_number(s, -1.5e300); },
         [](uint8_t *p, const uint8_t *e) { return flv::AMFWriteDouble(p, e, -1.5e300); }},
        {"true", [](VrxStream *s) { return vrx_amf0_write_boolean(s, true); },
         [](uint8_t *p, const uint8_t *e) { return flv::AMFWriteBoolean(p, e, 1); }},
        {"false", [](VrxStream *s) { return vrx_amf0_write_boolean(s, false); },
         [](uint8_t *p, const uint8_t *e) { return flv::AMFWriteBoolean(p, e, 0); }},
        {"null", [](VrxStream *s) { return vrx_amf0_write_null(s); },
         [](uint8_t *p, const uint8_t *e) { return flv::AMFWriteNull(p, e); }},
        {"undefined", [](VrxStream *s) { return vrx_amf0_write_undefined(s); },
         [](uint8_t *p, const uint8_t *e) { return flv::AMFWriteUndefined(p, e); }},
        {"empty string", [](VrxStream *s) { return vrx_amf0_write_string(s, ""); },
         [](uint8_t *p, const uint8_t *e) { return flv::AMFWriteString(p, e, "", 0); }},
        {"300-byte string", [&mid](VrxStream *s) { return vrx_amf0_write_string(s, mid); },
         [&mid](uint8_t *p, const uint8_t *e) { return flv::AMFWriteString(p, e, mid.data(), mid.size()); }},
        {"65535-byte string", [&max16](VrxStream *s) { return vrx_amf0_write_string(s, max16); },
         [&max16](uint8_t *p, const uint8_t *e) { return flv::AMFWriteString(p, e, max16.data(), max16.size()); }},
        {"property name", [](VrxStream *s) { return vrx::_vrx_internal::vrx_amf0_write_utf8(s, "width"); },
         [](uint8_t *p, const uint8_t *e) { return flv::AMFWriteName(p, e, "width", 5); }},
        {"empty property name", [](VrxStream *s) { return vrx::_vrx_internal::vrx_amf0_write_utf8(s, ""); },
         [](uint8_t *p, const uint8_t *e) { return flv::AMFWriteName(p, e, "", 0); }},
        {"65535-byte name", [&max16](VrxStream *s) { return vrx::_vrx_internal::vrx_amf0_write_utf8(s, max16); },
         [&max16](uint8_t *p, const uint8_t *e) { return flv::AMFWriteName(p, e, max16.data(), max16.size()); }},
        {"long text body", [&mid](VrxStream *s) { return vrx::_vrx_internal::vrx_amf0_write_long_utf8(s, mid); },
         [&mid](uint8_t *p, const uint8_t *e) { return flv::AMFWriteText(p, e, 1, mid.data(), mid.size()); }},
        {"short text as a long string", [&mid](VrxStream *s) { return vrx_amf0_write_long_string(s, mid); },
         [&mid](uint8_t *p, const uint8_t *e) {
             *p = flv::AMF_LONG_STRING;
             // The marker is put down by hand because the long form is wanted for a text that
             // would also fit the short one. The argument 1 selects the 32-bit length, so the
             // whole value takes 1 + 4 + 300 = 305 bytes.
             return p < e ? flv::AMFWriteText(p + 1, e, 1, mid.data(), mid.size()) : nullptr;
         }},
        {"object end",
         [](VrxStream *s) {
             VrxAmf0ObjectEOF eof;
             return eof.write(s);
         },
         [](uint8_t *p, const uint8_t *e) { return flv::AMFWriteObjectEnd(p, e); }},
    };
    for (const ScalarCase &c : cases) {
        SCOPED_TRACE(c.name);
        // More than the largest case needs, which is a marker, two length bytes and 65535
        // characters: 65538 bytes. The codec's result is trimmed to its real size below and then
        // serves as the reference.
        std::vector<uint8_t> want(70000);
        uint8_t *after = c.codec_write(want.data(), want.data() + want.size());
        ASSERT_NE(after, nullptr);
        want.resize(static_cast<size_t>(after - want.data()));

        int ret = 0;
        int pos = 0;
        // The stack gets just as many bytes as the codec used. A writer that asks for more room
        // than it fills would fail here even if its bytes were right.
        EXPECT_EQ(by_stack(c, want.size(), &ret, &pos), want);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(pos, static_cast<int>(want.size()));

        // One byte short: both refuse.
        EXPECT_EQ(c.codec_write(want.data(), want.data() + want.size() - 1), nullptr);
        (void)by_stack(c, want.size() - 1, &ret, &pos);
        // For the one-byte values, null and undefined, the room is now 0, so the stream was never
        // initialized and must still refuse. The position after a refusal is not compared.
        EXPECT_EQ(ret, -1);
    }
}

// 65536 is 0x10000, whose low 16 bits are zero. A writer that merely cut the length down would
// announce an empty name and leave 65536 stray bytes behind it.
TEST(RtmpAmf0Codec, TextsTooLongForTheirLengthAreRefusedByBoth)
{
    const std::string over16(65536, 'n');
    // Large enough for two length bytes and the whole text, so a refusal can only come from the
    // length and not from missing room.
    std::vector<uint8_t> buf(70000);
    EXPECT_EQ(flv::AMFWriteName(buf.data(), buf.data() + buf.size(), over16.data(), over16.size()), nullptr);
    VrxStream s;
    ASSERT_EQ(s.initialize(reinterpret_cast<char *>(buf.data()), static_cast<int>(buf.size())), 0);
    EXPECT_EQ(vrx::_vrx_internal::vrx_amf0_write_utf8(&s, over16), -1);
    EXPECT_EQ(s.pos(), 0);  // nothing written, not the low 16 bits of the length
    // The 32-bit form takes it, and the stack reads it back.
    ASSERT_EQ(vrx::_vrx_internal::vrx_amf0_write_long_utf8(&s, over16), 0);
    // The refused write left the position at 0, so the long form starts at the front of buf. This
    // stream ends where that form ends, after 4 + 65536 bytes, and the reader cannot lean on what
    // lies behind.
    VrxStream r;
    ASSERT_EQ(r.initialize(reinterpret_cast<char *>(buf.data()), s.pos()), 0);
    std::string back;
    EXPECT_EQ(vrx::_vrx_internal::vrx_amf0_read_long_utf8(&r, back), 0);
    EXPECT_EQ(back, over16);
}

TEST(RtmpAmf0Codec, StackReadersReadWhatTheBoundedCodecWrote)
{
    const std::string long_text(70000, 'L');
    // The five values take 9 + 2 + 6 + 1 + 70005 = 70023 bytes. Each write starts at the pointer
    // the one before it returned.
    std::vector<uint8_t> buf(80000);
    uint8_t *p = buf.data();
    const uint8_t *end = buf.data() + buf.size();
    p = flv::AMFWriteDouble(p, end, 1234.5);
    p = flv::AMFWriteBoolean(p, end, 1);
    p = flv::AMFWriteString(p, end, "abc", 3);
    p = flv::AMFWriteNull(p, end);
    p = flv::AMFWriteString(p, end, long_text.data(), long_text.size());
    ASSERT_NE(p, nullptr);
    // Stepping back over the 70000 characters, four length bytes and the marker lands on the
    // marker. The codec chose the long form by itself, because the length does not fit 16 bits.
    ASSERT_EQ(*(p - long_text.size() - 5), flv::AMF_LONG_STRING);  // written as a long string

    VrxStream s;
    ASSERT_EQ(s.initialize(reinterpret_cast<char *>(buf.data()), static_cast<int>(p - buf.data())), 0);
    double d = 0;
    bool b = false;
    std::string text;
    std::string long_read;
    // The reads have to follow the order of the writes, since each typed reader checks the marker
    // at the current position. The last text needs the long string reader for the same reason.
    EXPECT_EQ(vrx_amf0_read_number(&s, d), 0);
    EXPECT_EQ(d, 1234.5);
    EXPECT_EQ(vrx_amf0_read_boolean(&s, b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(vrx_amf0_read_string(&s, text), 0);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(vrx_amf0_read_null(&s), 0);
    EXPECT_EQ(vrx_amf0_read_long_string(&s, long_read), 0);
    EXPECT_EQ(long_read, long_text);
    // Nothing is left over, so the readers together consumed exactly the bytes the codec wrote.
    EXPECT_TRUE(s.empty());
}

// Both readers of containers walk with the codec's walkers: on any bytes
// they take or refuse the same, and nest to the same depth.
TEST(RtmpAmf0Codec, StackAndCodecReadersAgreeOnContainers)
{
    namespace t = rtmp_test;
    // Builds depth objects inside one another, each the only property "o" of the one around it,
    // with a number in the innermost. For depth 1 this is an object holding o = 1.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += std::string("\x03", 1) + t::utf8("o");
        s += t::num(1);
        for (int i = 0; i < depth; ++i) s += t::object_end();
        return s;
    };
    // Builds depth strict arrays of one element each around a null. The explicit length 5 is
    // needed because the header contains zero bytes, at which a plain C string would end.
    auto arrays = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += std::string("\x0A\x00\x00\x00\x01", 5);
        return s + t::null();
    };
    // An object with one whole property and no end marker. Used alone it stops between two
    // properties, which both readers accept; the cases that append part of another property must
    // be refused.
    const std::string one = std::string("\x03", 1) + t::prop("a", t::num(1));
    struct Case {
        const char *what;
        std::string bytes;
        bool taken;
    } cases[] = {
        {"object", t::object(t::prop("a", t::num(1)) + t::prop("b", t::str("x"))), true},
        {"ecma array", t::ecma(2, t::prop("w", t::num(1280)) + t::prop("h", t::num(720))), true},
        {"strict array", t::strict(2, t::num(1) + t::null()), true},
        {"strict array counting more than it holds", t::strict(1000, t::num(1)), true},
        {"object cut between properties", one, true},
        {"object cut inside a name", one + std::string("\x00", 1), false},
        {"object cut inside a name's bytes", one + std::string("\x00\x05", 2) + "ab", false},
        {"object cut after a name", one + t::utf8("b"), false},
        {"property with an empty name", t::object(t::prop("", t::num(2))), true},
        {"unknown marker inside", t::object(t::prop("a", std::string("\x07\x00\x00", 3))), false},
        {"ecma count cut", std::string("\x08\x00\x00", 3), false},
        {"strict count cut", std::string("\x0A\x00", 2), false},
        {"objects 64 deep", nested(VRX_AMF0_MAX_NESTING_DEPTH), true},
        {"objects 65 deep", nested(VRX_AMF0_MAX_NESTING_DEPTH + 1), false},
        {"arrays 64 deep", arrays(64), true},
        {"arrays 65 deep", arrays(65), false},
        {"arrays 100000 deep", arrays(100000), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A buffer of exactly the input's size, so a read beyond the input leaves the allocation.
        // The stream also wants writable memory, which the const case cannot give.
        std::vector<char> buf(c.bytes.begin(), c.bytes.end());
        VrxStream s;
        ASSERT_EQ(s.initialize(buf.data(), (int)buf.size()), 0);
        VrxAmf0Any *value = nullptr;
        const int ret = vrx_amf0_read_any(&s, &value);
        // A refused input leaves the pointer null, and deleting null does nothing, so both
        // outcomes share this line.
        delete value;
        EXPECT_EQ(ret == 0, c.taken);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(c.bytes.data());
        // The codec has to be told which kind of container to expect. Only a strict array is asked
        // for by its own type; the ECMA array cases go in as AMF_OBJECT like the plain objects.
        const int type = p[0] == flv::AMF_STRICT_ARRAY ? flv::AMF_STRICT_ARRAY : flv::AMF_OBJECT;
        flv::amf_object_item_t items[] = {{type, "", nullptr, 0}};
        EXPECT_EQ(flv::amf_read_items(p, p + c.bytes.size(), items, 1) != nullptr, c.taken);
    }
}

}  // namespace
