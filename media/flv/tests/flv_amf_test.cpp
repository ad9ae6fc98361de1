// The AMF0 writers byte for byte and their room rule, the AMF0 item reader
// over valid, truncated and hostile script data (objects, ECMA arrays,
// strict arrays, type mismatches), and the AMF3 scalar readers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "flv/flv_amf.h"

namespace {

using namespace flv;
using Bytes = std::vector<uint8_t>;
using Writer = std::function<uint8_t *(uint8_t *, const uint8_t *)>;

// Joins byte groups in order, so expected data reads as header bytes beside their text. A group
// such as {0, 5} picks the initializer-list constructor and means the two bytes 0 and 5, not a
// count and a fill value.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Gives the characters alone, without a length or a closing zero; the byte group in front of it
// has to carry the matching length.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One writer call with its complete output. The size of expected also sets the room the writer is
// given, so a missing byte there makes the writer refuse.
struct WriterCase {
    const char *what;
    Writer write;
    Bytes expected;
};

std::vector<WriterCase> writer_cases()
{
    // Static, so the lambdas can use it without a capture and it outlives the returned vector.
    // 65536 is one more than a 16-bit length can hold, which forces the long string form: marker
    // 0x0C and the four-byte length 00 01 00 00.
    static const std::string big(65536, 'x');
    // Numbers are big-endian IEEE doubles: 1280 is 1.25 * 2^10, so the exponent field is 1023 + 10
    // = 0x409 and the fraction starts with 4, giving 40 94. The date's zone is a signed 16-bit
    // value, -60 = 0xFFC4. A boolean of 7 must come out as 1, and an object end is an empty name
    // (0, 0) followed by 0x09.
    return {
        {"null", [](uint8_t *p, const uint8_t *e) { return AMFWriteNull(p, e); }, {0x05}},
        {"undefined", [](uint8_t *p, const uint8_t *e) { return AMFWriteUndefined(p, e); }, {0x06}},
        {"object", [](uint8_t *p, const uint8_t *e) { return AMFWriteObject(p, e); }, {0x03}},
        {"typed object", [](uint8_t *p, const uint8_t *e) { return AMFWriteTypedObject(p, e); }, {0x10}},
        {"ecma array", [](uint8_t *p, const uint8_t *e) { return AMFWriteECMAArarry(p, e); }, {0x08, 0, 0, 0, 0}},
        {"object end", [](uint8_t *p, const uint8_t *e) { return AMFWriteObjectEnd(p, e); }, {0, 0, 0x09}},
        {"boolean true", [](uint8_t *p, const uint8_t *e) { return AMFWriteBoolean(p, e, 7); }, {0x01, 0x01}},
        {"boolean false", [](uint8_t *p, const uint8_t *e) { return AMFWriteBoolean(p, e, 0); }, {0x01, 0x00}},
        {"double", [](uint8_t *p, const uint8_t *e) { return AMFWriteDouble(p, e, 1280); },
         {0x00, 0x40, 0x94, 0, 0, 0, 0, 0, 0}},
        {"date", [](uint8_t *p, const uint8_t *e) { return AMFWriteDate(p, e, 1.0, -60); },
         {0x0B, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xFF, 0xC4}},
        {"string", [](uint8_t *p, const uint8_t *e) { return AMFWriteString(p, e, "onMetaData", 10); },
         cat({{0x02, 0x00, 0x0A}, text("onMetaData")})},
        {"empty string", [](uint8_t *p, const uint8_t *e) { return AMFWriteString(p, e, "", 0); }, {0x02, 0, 0}},
        {"long string", [](uint8_t *p, const uint8_t *e) { return AMFWriteString(p, e, big.data(), big.size()); },
         cat({{0x0C, 0x00, 0x01, 0x00, 0x00}, text(big)})},
        {"named boolean", [](uint8_t *p, const uint8_t *e) { return AMFWriteNamedBoolean(p, e, "stereo", 6, 1); },
         cat({{0x00, 0x06}, text("stereo"), {0x01, 0x01}})},
        {"named double", [](uint8_t *p, const uint8_t *e) { return AMFWriteNamedDouble(p, e, "width", 5, 1280); },
         cat({{0x00, 0x05}, text("width"), {0x00, 0x40, 0x94, 0, 0, 0, 0, 0, 0}})},
        {"named string",
         [](uint8_t *p, const uint8_t *e) { return AMFWriteNamedString(p, e, "encoder", 7, "libflv", 6); },
         cat({{0x00, 0x07}, text("encoder"), {0x02, 0x00, 0x06}, text("libflv")})},
        {"named long string",
         [](uint8_t *p, const uint8_t *e) { return AMFWriteNamedString(p, e, "k", 1, big.data(), big.size()); },
         cat({{0x00, 0x01}, text("k"), {0x0C, 0x00, 0x01, 0x00, 0x00}, text(big)})},
    };
}

TEST(FlvAmfWriters, WriteExactBytesAndRefuseARangeOneByteShort)
{
    for (const WriterCase &c : writer_cases()) {
        SCOPED_TRACE(c.what);
        // Four filler bytes lie behind the allowed end, so a write past it changes memory the test
        // owns and can look at.
        Bytes buf(c.expected.size() + 4, 0xEE);
        uint8_t *end = buf.data() + c.expected.size();
        uint8_t *next = c.write(buf.data(), end);
        ASSERT_EQ(next, end);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.expected.size()), c.expected);
        EXPECT_EQ(buf[c.expected.size()], 0xEE);  // nothing behind the end

        // With one byte less than the output needs, the writer must return null. For the one-byte
        // markers this means an empty range.
        Bytes shortbuf(c.expected.size(), 0xEE);
        EXPECT_EQ(c.write(shortbuf.data(), shortbuf.data() + c.expected.size() - 1), nullptr);
        // A null start stands for an earlier writer's failure and must come back as null, although
        // the end pointer is valid.
        EXPECT_EQ(c.write(nullptr, end), nullptr);
    }
}

TEST(FlvAmfWriters, ChainPassesTheFirstFailureOn)
{
    // The string takes 1 + 2 + 10 = 13 of the 20 bytes and leaves 7, while the named double needs
    // 2 + 5 + 9 = 16.
    Bytes buf(20);
    const uint8_t *end = buf.data() + buf.size();
    uint8_t *p = AMFWriteString(buf.data(), end, "onMetaData", 10);  // 13 bytes
    ASSERT_NE(p, nullptr);
    p = AMFWriteNamedDouble(p, end, "width", 5, 1);  // 16 more: does not fit
    EXPECT_EQ(p, nullptr);
    // An object end needs three bytes and would have fitted in the 7 left, so this null comes from
    // the pointer passed in and not from lack of room. Callers may therefore chain writers and
    // test just the last result.
    EXPECT_EQ(AMFWriteObjectEnd(p, end), nullptr);
}

TEST(FlvAmfWriters, NameLongerThanSixteenBitsIsRefused)
{
    // A property name has a 16-bit length and no long form, unlike a string value. The 64 spare
    // bytes are more than the length field and the boolean need, so the refusal cannot be due to
    // room.
    std::string n(65536, 'n');
    Bytes buf(n.size() + 64);
    EXPECT_EQ(AMFWriteNamedBoolean(buf.data(), buf.data() + buf.size(), n.data(), n.size(), 1), nullptr);
}

TEST(FlvAmfReaders, Scalars)
{
    // The scalar readers start behind the type marker, so these inputs hold the value bytes alone.
    const Bytes b = {0x07};
    uint8_t flag = 0;
    EXPECT_EQ(AMFReadBoolean(b.data(), b.data() + 1, &flag), b.data() + 1);
    EXPECT_EQ(flag, 7);  // stored unchanged
    EXPECT_EQ(AMFReadBoolean(b.data(), b.data(), &flag), nullptr);
    // Null has no value bytes, so the reader returns the position it was given.
    EXPECT_EQ(AMFReadNull(b.data(), b.data() + 1), b.data());
    // Readers pass a null position on as the writers do, which lets reads be chained as well.
    EXPECT_EQ(AMFReadUndefined(nullptr, b.data()), nullptr);

    const Bytes d = {0x40, 0x94, 0, 0, 0, 0, 0, 0};
    double v = 0;
    EXPECT_EQ(AMFReadDouble(d.data(), d.data() + 8, &v), d.data() + 8);
    EXPECT_EQ(v, 1280.0);
    EXPECT_EQ(AMFReadDouble(d.data(), d.data() + 7, &v), nullptr);
    // A null destination skips the value but still moves over its eight bytes.
    EXPECT_EQ(AMFReadDouble(d.data(), d.data() + 8, nullptr), d.data() + 8);

    const Bytes date = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xFF, 0xC4};
    int16_t zone = 5;
    EXPECT_EQ(AMFReadDate(date.data(), date.data() + 10, &v, &zone), date.data() + 10);
    EXPECT_EQ(v, 1.0);
    EXPECT_EQ(zone, -60);
    // Set back to 5 so that the 0 below proves a write. Nine bytes hold the double but half of the
    // zone: the read fails, and yet the zone is cleared, so a caller cannot count on its old value
    // surviving a failure.
    zone = 5;
    EXPECT_EQ(AMFReadDate(date.data(), date.data() + 9, &v, &zone), nullptr);
    EXPECT_EQ(zone, 0);
}

TEST(FlvAmfReaders, StringsCopyOnlyWhenTheyFitWithTheirZero)
{
    // is_long selects a four-byte length instead of a two-byte one, and consumed counts that
    // length too. room includes the closing zero: "abcd" fits in 5, while "abcde" would need 6 and
    // is stepped over (2 + 5 = 7 bytes) without an error.
    struct Case {
        Bytes in;
        int is_long;
        size_t room;
        long consumed;  // -1: null
        const char *copied;  // nullptr: destination untouched
    } cases[] = {
        {cat({{0, 4}, text("abcd")}), 0, 5, 6, "abcd"},
        {cat({{0, 5}, text("abcde")}), 0, 5, 7, nullptr},  // no room for the zero: skipped
        {cat({{0, 0, 0, 3}, text("xyz")}), 1, 8, 7, "xyz"},
        {cat({{0, 6}, text("abcde")}), 0, 16, -1, nullptr},  // length past the end
        {{0}, 0, 16, -1, nullptr},                            // length itself cut
        {{0, 0, 0}, 1, 16, -1, nullptr},
        {{0, 0}, 0, 16, 2, ""},
    };
    for (const Case &c : cases) {
        char dest[16];
        // The filler tells an untouched destination from an empty string, which writes a zero into
        // the first byte.
        memset(dest, '#', sizeof dest);
        const uint8_t *r = AMFReadString(c.in.data(), c.in.data() + c.in.size(), c.is_long, dest, c.room);
        if (c.consumed < 0) {
            EXPECT_EQ(r, nullptr);
        } else {
            EXPECT_EQ(r, c.in.data() + c.consumed);
        }
        if (c.copied != nullptr)
            EXPECT_STREQ(dest, c.copied);
        else
            EXPECT_EQ(dest[0], '#');
    }
    const Bytes s = cat({{0, 2}, text("ab")});
    // Without a destination the string is skipped, and the result still points behind it.
    EXPECT_EQ(AMFReadString(s.data(), s.data() + s.size(), 0, nullptr, 0), s.data() + s.size());
}

// onMetaData as a publisher sends it: a string then an ECMA array.
Bytes metadata_script()
{
    // The array announces 3 properties but holds five. The count is no more than a hint: reading
    // has to go on to the end marker, or "when" would be missed.
    return cat({{0x02, 0x00, 0x0A}, text("onMetaData"), {0x08, 0, 0, 0, 3},
                {0, 5}, text("width"), {0x00, 0x40, 0x94, 0, 0, 0, 0, 0, 0},
                {0, 6}, text("stereo"), {0x01, 0x02},
                {0, 7}, text("encoder"), {0x02, 0, 3}, text("obs"),
                {0, 4}, text("when"), {0x0B, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x00, 0x3C},
                {0, 5}, text("extra"), {0x03, 0, 1}, text("z"), {0x05, 0, 0, 0x09},
                {0, 0, 0x09}});
}

// Destination of a date item, which has one pointer for two values. The zone is expected right
// behind the double, so the order and types of these fields must stay as they are.
struct DateValue {
    double ms;
    int16_t zone;
};

TEST(FlvAmfItems, ReadsNamedPropertiesOfAnEcmaArrayIntoAnObjectItem)
{
    const Bytes in = metadata_script();
    char name[32] = {};
    double width = 0;
    uint8_t stereo = 0;
    char encoder[16] = {};
    DateValue when{};
    // Properties are matched by name. "absent" has no partner in the input and "extra" has none
    // here, so the nested object of "extra" must be skipped whole, with its own end marker, before
    // the outer one is looked for. The string item alone gives a size, as its length varies.
    amf_object_item_t props[] = {
        {AMF_NUMBER, "width", &width, 0},
        {AMF_BOOLEAN, "stereo", &stereo, 0},
        {AMF_STRING, "encoder", encoder, sizeof encoder},
        {AMF_DATE, "when", &when, 0},
        {AMF_NUMBER, "absent", nullptr, 0},
    };
    // The outer items are matched by position and have empty names. An object item also accepts
    // the ECMA array marker 0x08, and its last field is the number of sub-items rather than a size
    // in bytes.
    amf_object_item_t items[] = {
        {AMF_STRING, "", name, sizeof name},
        {AMF_OBJECT, "", props, 5},
    };
    EXPECT_EQ(amf_read_items(in.data(), in.data() + in.size(), items, 2), in.data() + in.size());
    EXPECT_STREQ(name, "onMetaData");
    EXPECT_EQ(width, 1280.0);
    // The input byte is 2 and is stored as it is, not turned into 1.
    EXPECT_EQ(stereo, 2);
    EXPECT_STREQ(encoder, "obs");
    EXPECT_EQ(when.ms, 1.0);
    EXPECT_EQ(when.zone, 60);
}

TEST(FlvAmfItems, ObjectItemAcceptsNullAndNestedObjects)
{
    // A null marker stands where an object is expected, followed by the number 3.0 (40 08).
    // Reading 3.0 correctly shows that the object item used up exactly one byte.
    const Bytes null_in = {0x05, 0x00, 0x40, 0x08, 0, 0, 0, 0, 0, 0};
    double after = 0;
    amf_object_item_t items[] = {{AMF_OBJECT, "", nullptr, 0}, {AMF_NUMBER, "", &after, 0}};
    EXPECT_EQ(amf_read_items(null_in.data(), null_in.data() + null_in.size(), items, 2), null_in.data() + null_in.size());
    EXPECT_EQ(after, 3.0);

    // {outer: {inner: 2.0}}: the number lands in the nested item.
    const Bytes nested = cat({{0x03, 0, 5}, text("outer"), {0x03, 0, 5}, text("inner"),
                              {0x00, 0x40, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 9}, {0, 0, 9}});
    // The items are built from the inside out, since each level points to the array below it.
    double inner = 0;
    amf_object_item_t in_items[] = {{AMF_NUMBER, "inner", &inner, 0}};
    amf_object_item_t out_items[] = {{AMF_OBJECT, "outer", in_items, 1}};
    amf_object_item_t top[] = {{AMF_OBJECT, "", out_items, 1}};
    EXPECT_EQ(amf_read_items(nested.data(), nested.data() + nested.size(), top, 1), nested.data() + nested.size());
    EXPECT_EQ(inner, 2.0);
}

TEST(FlvAmfItems, StrictArrayFillsTheSubItemsItHasAndDropsTheRest)
{
    // [1.0, true, "ab", 4.0]
    const Bytes in = cat({{0x0A, 0, 0, 0, 4}, {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, {0x01, 0x01},
                          {0x02, 0, 2}, text("ab"), {0x00, 0x40, 0x10, 0, 0, 0, 0, 0, 0}});
    {
        // Two sub-items meet four elements. The string and the last number have no sub-item but
        // must still be parsed, because the result has to lie behind the whole array.
        double first = 0;
        uint8_t second = 0;
        amf_object_item_t subs[] = {{AMF_NUMBER, "", &first, 0}, {AMF_BOOLEAN, "", &second, 0}};
        amf_object_item_t items[] = {{AMF_STRICT_ARRAY, "", subs, 2}};
        EXPECT_EQ(amf_read_items(in.data(), in.data() + in.size(), items, 1), in.data() + in.size());
        EXPECT_EQ(first, 1.0);
        EXPECT_EQ(second, 1);
    }
    {
        // More sub-items than elements, and a type mismatch on element 0.
        double fourth = 0;
        // Element 4 does not exist, so this start value must survive.
        double fifth = -1;
        // Sub-item 0 expects a boolean and meets the number 1.0. Inside an array this drops the
        // element and is no failure, and the index stays in step: 4.0 still reaches sub-item 3.
        amf_object_item_t subs[] = {{AMF_BOOLEAN, "", nullptr, 0}, {AMF_BOOLEAN, "", nullptr, 0},
                                    {AMF_STRING, "", nullptr, 0},  {AMF_NUMBER, "", &fourth, 0},
                                    {AMF_NUMBER, "", &fifth, 0}};
        amf_object_item_t items[] = {{AMF_STRICT_ARRAY, "", subs, 5}};
        EXPECT_EQ(amf_read_items(in.data(), in.data() + in.size(), items, 1), in.data() + in.size());
        EXPECT_EQ(fourth, 4.0);
        EXPECT_EQ(fifth, -1.0);
    }
}

TEST(FlvAmfItems, MalformedOrMismatchedInputGivesNull)
{
    // The items have no destination, so the failure comes from the structure alone. Elements and
    // properties nobody asked for are checked too: 0x0D fails in an array without sub-items. A
    // marker mismatch on an outer item is an error, unlike one inside a strict array.
    struct Case {
        const char *what;
        Bytes in;
        int type;
    } cases[] = {
        {"marker mismatch", {0x00, 0, 0, 0, 0, 0, 0, 0, 0}, AMF_STRING},
        {"object without end marker", cat({{0x03, 0, 1}, text("a"), {0x05}, {0, 0, 0x07}}), AMF_OBJECT},
        {"property name past the end", cat({{0x03, 0, 9}, text("ab")}), AMF_OBJECT},
        {"ecma count cut", {0x08, 0, 0}, AMF_OBJECT},
        {"unsupported marker inside", cat({{0x03, 0, 1}, text("a"), {0x07, 0, 0}, {0, 0, 9}}), AMF_OBJECT},
        {"typed object inside", cat({{0x03, 0, 1}, text("a"), {0x10}, {0, 0, 9}}), AMF_OBJECT},
        {"number cut", {0x00, 0x40, 0x00}, AMF_NUMBER},
        {"strict array count cut", {0x0A, 0, 0}, AMF_STRICT_ARRAY},
        {"strict array element bad", {0x0A, 0, 0, 0, 2, 0x0D}, AMF_STRICT_ARRAY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        amf_object_item_t items[] = {{c.type, "", nullptr, 0}};
        EXPECT_EQ(amf_read_items(c.in.data(), c.in.data() + c.in.size(), items, 1), nullptr);
    }
}

TEST(FlvAmfItems, RangeEndingBeforeAllItemsIsNotAFailure)
{
    // The range ends cleanly between two items, which gives the end position and leaves the number
    // unread. A non-null result therefore does not prove that all items were filled; a value cut
    // in its middle gives null.
    const Bytes in = {0x05};
    amf_object_item_t items[] = {{AMF_NULL, "", nullptr, 0}, {AMF_NUMBER, "", nullptr, 0}};
    EXPECT_EQ(amf_read_items(in.data(), in.data() + 1, items, 2), in.data() + 1);
    // An object whose properties stop at the end of the range.
    const Bytes obj = cat({{0x03, 0, 1}, text("a"), {0x05}});
    // The end marker may be missing if the data stops after a whole property. A wrong byte in the
    // marker's place is still refused, as the malformed cases show.
    amf_object_item_t o[] = {{AMF_OBJECT, "", nullptr, 0}};
    EXPECT_EQ(amf_read_items(obj.data(), obj.data() + obj.size(), o, 1), obj.data() + obj.size());
}

TEST(FlvAmfItems, DeepNestingIsRefusedNotRecursedWithoutBound)
{
    // Five bytes open a strict array whose single element is the next array, so 500000 bytes ask
    // for 100000 levels. One call per level without a bound could use up the stack.
    Bytes in;
    for (int i = 0; i < 100000; ++i) in.insert(in.end(), {0x0A, 0, 0, 0, 1});
    amf_object_item_t items[] = {{AMF_STRICT_ARRAY, "", nullptr, 0}};
    EXPECT_EQ(amf_read_items(in.data(), in.data() + in.size(), items, 1), nullptr);
    // Eight levels around a null must still be read, so the depth bound may not be lowered beneath
    // that.
    Bytes shallow;
    for (int i = 0; i < 8; ++i) shallow.insert(shallow.end(), {0x0A, 0, 0, 0, 1});
    shallow.push_back(0x05);
    EXPECT_EQ(amf_read_items(shallow.data(), shallow.data() + shallow.size(), items, 1),
              shallow.data() + shallow.size());
}

TEST(FlvAmf3, Integers)
{
    // The first three bytes give seven bits each and use the top bit to say that more follow; a
    // fourth gives all eight, 29 bits in total. So 81 00 is 1 * 128 + 0 = 128. Bit 28 is the sign:
    // C0 80 80 00 gives 2^28, less 2^29, which is -2^28.
    struct Case {
        Bytes in;
        long consumed;  // -1: null
        int32_t value;
    } cases[] = {
        {{0x00}, 1, 0},
        {{0x7F}, 1, 127},
        {{0x81, 0x00}, 2, 128},
        {{0xFF, 0x7F}, 2, 16383},
        {{0x81, 0x80, 0x00}, 3, 16384},
        {{0xBF, 0xFF, 0xFF, 0xFF}, 4, 0x0FFFFFFF},
        {{0xC0, 0x80, 0x80, 0x00}, 4, -(1 << 28)},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 4, -1},
        {{0x80, 0x80, 0x80, 0x80, 0x55}, 4, 0x80},  // the fourth byte is whole
        {{0x81}, -1, 0},
        {{0xFF, 0xFF, 0xFF}, -1, 0},
        {{}, -1, 0},
    };
    for (const Case &c : cases) {
        // A start value no case expects, so a failed read can be seen to leave the destination
        // alone.
        int32_t v = 12345;
        const uint8_t *r = AMF3ReadInteger(c.in.data(), c.in.data() + c.in.size(), &v);
        if (c.consumed < 0) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(v, 12345);
        } else {
            EXPECT_EQ(r, c.in.data() + c.consumed);
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(FlvAmf3, StringsDoublesAndMarkers)
{
    // The low bit of the header marks an inline string and the bits above it give the length: 0x07
    // is 3 * 2 + 1, three bytes.
    const Bytes inline_s = cat({{0x07}, text("abc")});
    char dest[8] = {};
    uint32_t len = 0;
    EXPECT_EQ(AMF3ReadString(inline_s.data(), inline_s.data() + inline_s.size(), dest, &len),
              inline_s.data() + inline_s.size());
    EXPECT_STREQ(dest, "abc");
    EXPECT_EQ(len, 3u);

    // 0x02 has a clear low bit and refers to an earlier string. The reader steps over this header
    // alone and leaves text and length untouched, so success does not mean that a string was
    // delivered.
    const Bytes ref = {0x02, 'z'};
    memset(dest, '#', sizeof dest);
    len = 99;
    EXPECT_EQ(AMF3ReadString(ref.data(), ref.data() + ref.size(), dest, &len), ref.data() + 1);
    EXPECT_EQ(dest[0], '#');
    EXPECT_EQ(len, 99u);

    // 0x09 is 4 * 2 + 1 but three bytes follow. The length is checked before copying, so no part
    // of the text reaches the destination.
    const Bytes past = cat({{0x09}, text("abc")});  // four bytes announced
    EXPECT_EQ(AMF3ReadString(past.data(), past.data() + past.size(), dest, &len), nullptr);
    EXPECT_EQ(dest[0], '#');
    EXPECT_EQ(AMF3ReadString(ref.data(), ref.data(), dest, &len), nullptr);

    const Bytes d = {0x40, 0x94, 0, 0, 0, 0, 0, 0};
    double v = 0;
    EXPECT_EQ(AMF3ReadDouble(d.data(), d.data() + 8, &v), d.data() + 8);
    EXPECT_EQ(v, 1280.0);
    EXPECT_EQ(AMF3ReadDouble(d.data(), d.data() + 8, nullptr), d.data() + 8);
    EXPECT_EQ(AMF3ReadDouble(d.data(), d.data() + 7, &v), nullptr);
    // In AMF3 null, false and true are markers of their own with no value bytes, so both readers
    // return their start.
    EXPECT_EQ(AMF3ReadNull(d.data(), d.data() + 8), d.data());
    EXPECT_EQ(AMF3ReadBoolean(d.data(), d.data() + 8), d.data());
}

}  // namespace
