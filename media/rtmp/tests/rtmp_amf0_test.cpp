// AMF0 values and codec against hand-built wire bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>

#include "rtmp/rtmp_metadata.h"
#include "rtmp/rtmp_protocol_amf0.h"
#include "tests/support/rtmp_test_bytes.h"

using namespace vrx;
namespace t = rtmp_test;

namespace {

// A stream over a private copy of the bytes, so that reads past the end are
// caught by the sanitizer.
class Bytes {
public:
    explicit Bytes(const std::string &s) : m_buf(new char[s.size() + 1])
    {
        memcpy(m_buf.get(), s.data(), s.size());
        m_size = (int)s.size();
        // A stream cannot be initialized without bytes, so for an empty string it stays as
        // constructed, which readers treat as having nothing left.
        if (m_size > 0) m_stream.initialize(m_buf.get(), m_size);
    }
    // The pointer is lent: it is valid only as long as this object lives.
    VrxStream *stream() { return &m_stream; }

private:
    std::unique_ptr<char[]> m_buf;
    int m_size = 0;
    VrxStream m_stream;
};

// Writes v into a string of exactly total_size bytes. Disagreement between size and writer is
// reported but does not end the test, and v stays with the caller.
std::string encode(VrxAmf0Any *v)
{
    int n = v->total_size();
    std::string out((size_t)n, '\0');
    VrxStream s;
    EXPECT_EQ(s.initialize(out.data(), n), 0);
    EXPECT_EQ(v->write(&s), 0);
    EXPECT_EQ(s.pos(), n) << "total_size and write disagree";
    return out;
}

// Reads the first value of bytes and hands it over, null on failure, with the return code in ret.
// The copy of the bytes is gone on return, so tests that go on using the value also rely on it
// holding its own data.
std::unique_ptr<VrxAmf0Any> read_any(const std::string &bytes, int *ret)
{
    Bytes b(bytes);
    VrxAmf0Any *v = nullptr;
    *ret = vrx_amf0_read_any(b.stream(), &v);
    return std::unique_ptr<VrxAmf0Any>(v);
}

}  // namespace

TEST(RtmpAmf0, ScalarsEncodeToTheirLayouts)
{
    // Each value is paired with its bytes written out by hand. Expected strings containing zero
    // bytes carry an explicit length, because a plain literal would end at the first zero.
    struct Case {
        VrxAmf0Any *value;
        std::string expected;
    } cases[] = {
        {VrxAmf0Any::number(1.0), t::num(1.0)},
        {VrxAmf0Any::number(-2.5), t::num(-2.5)},
        {VrxAmf0Any::boolean(true), std::string("\x01\x01", 2)},
        {VrxAmf0Any::boolean(false), std::string("\x01\x00", 2)},
        {VrxAmf0Any::str("connect"), std::string("\x02\x00\x07", 3) + "connect"},
        {VrxAmf0Any::str(nullptr), std::string("\x02\x00\x00", 3)},
        {VrxAmf0Any::long_str("ab"), std::string("\x0C\x00\x00\x00\x02", 5) + "ab"},
        {VrxAmf0Any::null(), std::string("\x05", 1)},
        {VrxAmf0Any::undefined(), std::string("\x06", 1)},
        {VrxAmf0Any::object_eof(), std::string("\x00\x00\x09", 3)},
    };
    for (auto &c : cases) {
        // The table holds raw pointers, and ownership is taken here, one case at a time.
        std::unique_ptr<VrxAmf0Any> v(c.value);
        EXPECT_EQ(encode(v.get()), c.expected);
        // And back.
        int ret = 0;
        // Decoding the expected bytes and encoding the result closes the circle. The end marker 00
        // 00 09 is the special case: it begins with the byte that otherwise marks a number, so the
        // reader has to look at all three bytes.
        auto back = read_any(c.expected, &ret);
        ASSERT_EQ(ret, 0);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->marker, v->marker);
        EXPECT_EQ(encode(back.get()), c.expected);
    }
}

// The sign bit is 0, the biased exponent is 1023 (0x3FF) and the fraction is 0, which puts 3F F0
// and six zero bytes behind the marker. Writing the host's byte order on a little-endian machine
// would reverse them.
TEST(RtmpAmf0, NumberIsBigEndianIeee754)
{
    std::unique_ptr<VrxAmf0Any> v(VrxAmf0Any::number(1.0));
    // 1.0 is 0x3FF0000000000000.
    EXPECT_EQ(encode(v.get()), std::string("\x00\x3F\xF0\x00\x00\x00\x00\x00\x00", 9));
}

// Reading an empty string succeeds without touching the destination. A caller that reuses a
// variable has to clear it first, or an old value looks like the one just read.
TEST(RtmpAmf0, EmptyStringKeepsDestination)
{
    Bytes b(std::string("\x02\x00\x00", 3));
    std::string value = "preset";
    EXPECT_EQ(vrx_amf0_read_string(b.stream(), value), 0);
    EXPECT_EQ(value, "preset");
}

TEST(RtmpAmf0, LongLengthsReadInFull)
{
    // 0x8000 is the first length with the top bit of 16 set. Held in a signed 16-bit integer it
    // would turn into -32768, and 65535 into -1.
    std::string s32k(0x8000, 'a');
    std::string s64k(65535, 'b');
    for (const std::string &s : {s32k, s64k}) {
        Bytes b(t::str(s));
        std::string value;
        ASSERT_EQ(vrx_amf0_read_string(b.stream(), value), 0);
        EXPECT_EQ(value.size(), s.size());
        EXPECT_TRUE(b.stream()->empty());
    }
    std::string s70k(70000, 'c');
    int ret = 0;
    auto v = read_any(t::long_str(s70k), &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_TRUE(v->is_long_string());
    EXPECT_EQ(v->to_long_str(), s70k);
    // Marker, four length bytes and the text: 1 + 4 + 70000.
    EXPECT_EQ(v->total_size(), 70005);
}

TEST(RtmpAmf0, TruncatedScalarsFail)
{
    // Besides values cut short, the list has markers for which no value class exists. The long
    // string with length FF FF FF FF is the overflow case: as a signed 32-bit number it is -1,
    // which a careless bounds test would let pass.
    struct Case {
        std::string bytes;
    } cases[] = {
        {std::string("\x00\x3F\xF0\x00\x00", 5)},  // number with 4 bytes
        {std::string("\x01", 1)},
        {std::string("\x02\x00", 2)},
        {std::string("\x02\x00\x05" "abc", 6)},
        {std::string("\x0C\x00\x00\x01", 4)},
        {std::string("\x0C\xFF\xFF\xFF\xFF" "a", 6)},
        {std::string("\x08\x00\x00", 3)},
        {std::string("\x0A\x00", 2)},
        {std::string("\x0B", 1)},  // date: no class
        {std::string("\x07\x00\x01", 3)},  // reference: no class
        {std::string("\x04", 1)},
        {std::string("\x11", 1)},
    };
    for (auto &c : cases) {
        Bytes b(c.bytes);
        // Preset to an address that is neither null nor valid, to prove that a failed read itself
        // sets the pointer to null. Callers can then delete it without looking at the return code.
        VrxAmf0Any *v = reinterpret_cast<VrxAmf0Any *>(0x1);
        EXPECT_EQ(vrx_amf0_read_any(b.stream(), &v), -1) << "first byte " << (int)(uint8_t)c.bytes[0];
        EXPECT_EQ(v, nullptr);
    }
}

// Each typed reader gets its own stream, so a refusal cannot influence the next check through the
// position it leaves behind.
TEST(RtmpAmf0, WrongMarkerFailsTypedReaders)
{
    Bytes b(t::num(3));
    std::string s;
    EXPECT_EQ(vrx_amf0_read_string(b.stream(), s), -1);
    Bytes b2(t::str("x"));
    double d = 0;
    EXPECT_EQ(vrx_amf0_read_number(b2.stream(), d), -1);
    Bytes b3(t::boolean(true));
    EXPECT_EQ(vrx_amf0_read_null(b3.stream()), -1);
    // The value byte is 2 and not 1, and it still reads as true.
    Bytes b4(std::string("\x01\x02", 2));
    bool flag = false;
    EXPECT_EQ(vrx_amf0_read_boolean(b4.stream(), flag), 0);
    EXPECT_TRUE(flag);
}

// Discovery looks at the bytes ahead and creates an empty value of the matching class, which the
// caller must delete. Since the position does not move, the value's own read can start at the
// marker afterwards.
TEST(RtmpAmf0, DiscoveryConsumesNothing)
{
    Bytes eof(t::object_end());
    VrxAmf0Any *v = nullptr;
    ASSERT_EQ(VrxAmf0Any::discovery(eof.stream(), &v), 0);
    EXPECT_TRUE(v->is_object_eof());
    EXPECT_EQ(eof.stream()->pos(), 0);
    delete v;

    // The ten bytes behind the marker are as many as a date has, so the refusal comes from the
    // marker and not from missing data.
    Bytes date(std::string("\x0B", 1) + std::string(10, '\0'));
    v = nullptr;
    EXPECT_EQ(VrxAmf0Any::discovery(date.stream(), &v), -1);
    EXPECT_EQ(v, nullptr);

    VrxStream empty;
    EXPECT_EQ(VrxAmf0Any::discovery(&empty, &v), -1);

    // Pairs a marker with the type test that must hold for the value created from it. The tests
    // are held as member function pointers and called on the new value below.
    struct Case {
        char marker;
        bool (VrxAmf0Any::*test)();
    } cases[] = {
        {0x00, &VrxAmf0Any::is_number},       {0x01, &VrxAmf0Any::is_boolean},
        {0x02, &VrxAmf0Any::is_string},       {0x03, &VrxAmf0Any::is_object},
        {0x05, &VrxAmf0Any::is_null},         {0x06, &VrxAmf0Any::is_undefined},
        {0x08, &VrxAmf0Any::is_ecma_array},   {0x0A, &VrxAmf0Any::is_strict_array},
        {0x0C, &VrxAmf0Any::is_long_string},
    };
    for (auto &c : cases) {
        // The marker byte alone is enough, since discovery does not need the body. A lone 00 comes
        // out as a number here, whereas 00 00 09 above was the object end.
        Bytes b(std::string(1, c.marker));
        VrxAmf0Any *d = nullptr;
        ASSERT_EQ(VrxAmf0Any::discovery(b.stream(), &d), 0) << (int)c.marker;
        EXPECT_TRUE((d->*c.test)());
        EXPECT_EQ(b.stream()->pos(), 0);
        delete d;
    }
}

TEST(RtmpAmf0, ObjectReadsPropertiesInOrder)
{
    std::string bytes = t::object(t::prop("app", t::str("live")) + t::prop("fpad", t::boolean(false)) +
                                  t::prop("audioCodecs", t::num(3575)) + t::prop("nothing", t::null()));
    int ret = 0;
    auto v = read_any(bytes, &ret);
    ASSERT_EQ(ret, 0);
    // The object is still owned by v; to_object merely gives a typed view of it.
    VrxAmf0Object *obj = v->to_object();
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(obj->count(), 4);
    EXPECT_EQ(obj->key_at(0), "app");
    EXPECT_EQ(obj->key_at(3), "nothing");
    EXPECT_STREQ(obj->key_raw_at(1), "fpad");
    EXPECT_EQ(obj->value_at(0)->to_str(), "live");
    EXPECT_EQ(obj->ensure_property_number("audioCodecs")->to_number(), 3575);
    // The typed lookups return null for a property of another type just as for a missing one, so a
    // caller cannot tell the two apart by the result.
    EXPECT_EQ(obj->ensure_property_string("audioCodecs"), nullptr);
    EXPECT_EQ(obj->ensure_property_string("app")->to_str(), "live");
    EXPECT_EQ(obj->get_property("missing"), nullptr);
    // An index outside the table is answered with null for a value and an empty name for a key, on
    // either side of the range.
    EXPECT_EQ(obj->value_at(4), nullptr);
    EXPECT_EQ(obj->key_at(-1), "");
    EXPECT_EQ(obj->total_size(), (int)bytes.size());
    // Four different properties come back in wire order, so encoding gives the input again byte
    // for byte.
    EXPECT_EQ(encode(obj), bytes);
}

// Input that ends between two properties counts as a complete object, even with no end marker.
// Input that ends inside a property is an error.
TEST(RtmpAmf0, ObjectWithoutEndKeepsWhatWasRead)
{
    std::string bytes = std::string("\x03", 1) + t::prop("a", t::num(1));
    int ret = 0;
    auto v = read_any(bytes, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_TRUE(v->is_object());
    EXPECT_EQ(v->to_object()->count(), 1);

    // Cut inside the second property: fails, the first is kept.
    Bytes b(bytes + t::utf8("b") + std::string("\x00\x01", 2));
    // Read directly instead of through read_any, which returns no object on failure. Here the
    // number marker of "b" is followed by one of its eight bytes, so "b" fails while "a" is
    // already stored.
    VrxAmf0Object obj;
    EXPECT_EQ(obj.read(b.stream()), -1);
    EXPECT_EQ(obj.count(), 1);
}

// Setting a name again drops the old pair and appends the new one: a=1, b=2, a=3 leaves b=2, a=3.
// A null value adds nothing. The object takes ownership of the values it is given.
TEST(RtmpAmf0, SetReplacesAndMovesToEnd)
{
    VrxAmf0Object obj;
    obj.set("a", VrxAmf0Any::number(1));
    obj.set("b", VrxAmf0Any::number(2));
    obj.set("a", VrxAmf0Any::number(3));
    obj.set("c", nullptr);
    ASSERT_EQ(obj.count(), 2);
    EXPECT_EQ(obj.key_at(0), "b");
    EXPECT_EQ(obj.key_at(1), "a");
    EXPECT_EQ(obj.value_at(1)->to_number(), 3);
    obj.clear();
    EXPECT_EQ(obj.count(), 0);
}

// Names repeated in any order: the table keeps one pair per name, in the
// order of each name's last setting, with the last value.
TEST(RtmpAmf0, RepeatedNamesKeepTheLastSettingsOrder)
{
    // sets is the sequence of settings, want the table that must remain. In the alternating case b
    // is last set in the sixth step and a in the seventh, so the table is b=6, a=7.
    const struct {
        const char *name;
        std::vector<std::pair<std::string, double>> sets;
        std::vector<std::pair<std::string, double>> want;
    } cases[] = {
        {"distinct", {{"a", 1}, {"b", 2}, {"c", 3}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
        {"last again", {{"a", 1}, {"b", 2}, {"b", 3}}, {{"a", 1}, {"b", 3}}},
        {"first again", {{"a", 1}, {"b", 2}, {"c", 3}, {"a", 4}}, {{"b", 2}, {"c", 3}, {"a", 4}}},
        {"alternating", {{"a", 1}, {"b", 2}, {"a", 3}, {"b", 4}, {"a", 5}, {"b", 6}, {"a", 7}},
         {{"b", 6}, {"a", 7}}},
        {"empty name", {{"", 1}, {"x", 2}, {"", 3}}, {{"x", 2}, {"", 3}}},
    };
    for (const auto &c : cases) {
        VrxAmf0Object obj;
        std::string props;
        for (const auto &p : c.sets) {
            obj.set(p.first, VrxAmf0Any::number(p.second));
            // The wire form keeps every setting, repeats included, so the reader has to reduce
            // them just as set does. The expected bytes further down are built from the surviving
            // pairs alone.
            props += t::prop(p.first, t::num(p.second));
        }
        std::string expect_bytes;
        for (const auto &p : c.want) expect_bytes += t::prop(p.first, t::num(p.second));
        expect_bytes = t::object(expect_bytes);
        // Built by hand, read from the wire and copied: the same table.
        int ret = 0;
        auto read = read_any(t::object(props), &ret);
        ASSERT_EQ(ret, 0) << c.name;
        std::unique_ptr<VrxAmf0Any> copied(obj.copy());
        // The three tables are checked both by index and by name, because replacing a pair shifts
        // the places of the pairs behind it and a stale lookup would find the wrong one.
        for (VrxAmf0Object *o : {&obj, read->to_object(), copied->to_object()}) {
            ASSERT_EQ(o->count(), (int)c.want.size()) << c.name;
            for (size_t i = 0; i < c.want.size(); ++i) {
                EXPECT_EQ(o->key_at((int)i), c.want[i].first) << c.name << " at " << i;
                EXPECT_STREQ(o->key_raw_at((int)i), c.want[i].first.c_str()) << c.name << " at " << i;
                EXPECT_EQ(o->value_at((int)i)->to_number(), c.want[i].second) << c.name << " at " << i;
                EXPECT_EQ(o->get_property(c.want[i].first)->to_number(), c.want[i].second) << c.name;
            }
            EXPECT_EQ(o->value_at((int)c.want.size()), nullptr) << c.name;
            // The size must follow the surviving pairs. If replaced ones were still counted, the
            // encoder would get a buffer of the wrong size.
            EXPECT_EQ(o->total_size(), (int)expect_bytes.size()) << c.name;
            EXPECT_EQ(encode(o), expect_bytes) << c.name;
        }
    }
}

namespace {

// An object of `n` properties named "p000000" ... with a number each, laid
// out as a peer sends it (18 bytes a property: 150,000 make 2.7 MB), names
// repeated every `distinct` properties when given.
std::string numbered_object(int n, int distinct = 0)
{
    std::string props;
    props.reserve((size_t)n * 18);
    char name[16];
    for (int i = 0; i < n; ++i) {
        // The zero padding gives every name seven characters for numbers below 1,000,000. A
        // property then takes 2 + 7 + 9 = 18 bytes: length, name and number.
        snprintf(name, sizeof(name), "p%06d", distinct > 0 ? i % distinct : i);
        // The value is the running number i even when names repeat, so the value found under a
        // name tells which of its settings survived.
        props += t::prop(name, t::num(i));
    }
    return t::object(props);
}

// Times one read and passes the value to the caller, who must delete it. The copy into Bytes is
// made before the clock starts, so only parsing is measured.
double read_seconds(const std::string &bytes, VrxAmf0Any **out)
{
    Bytes b(bytes);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vrx_amf0_read_any(b.stream(), out), 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// A connect object of 150,000 properties once took a hundred seconds to
// read (each name looked for among all before it).  It reads in linear
// time now: the whole within a few seconds even under the sanitizers, and
// not much slower per property than an object a tenth its size.
TEST(RtmpAmf0, AnObjectOfManyPropertiesReadsInLinearTime)
{
    const std::string big = numbered_object(150000);
    // One marker byte, 150,000 properties of 18 bytes and the three-byte end. This fixes the
    // input's layout before any time is taken.
    ASSERT_EQ(big.size(), 1u + 150000u * 18u + 3u);
    VrxAmf0Any *v = nullptr;
    const double big_s = read_seconds(big, &v);
    std::unique_ptr<VrxAmf0Any> holder(v);
    ASSERT_NE(v, nullptr);
    VrxAmf0Object *obj = v->to_object();
    ASSERT_EQ(obj->count(), 150000);
    EXPECT_EQ(obj->key_at(0), "p000000");
    EXPECT_EQ(obj->key_at(149999), "p149999");
    EXPECT_EQ(obj->get_property("p123456")->to_number(), 123456);
    EXPECT_LT(big_s, 20.0) << "150,000 properties";

    // The same number of settings over 1,000 names, each set 150 times.
    VrxAmf0Any *r = nullptr;
    const double repeated_s = read_seconds(numbered_object(150000, 1000), &r);
    std::unique_ptr<VrxAmf0Any> rholder(r);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->to_object()->count(), 1000);
    EXPECT_EQ(r->to_object()->key_at(0), "p000000");
    // The last round sets p000000 to p000999 to 149000 up to 149999. The names therefore end in
    // that order, with 149999 in the last place.
    EXPECT_EQ(r->to_object()->value_at(999)->to_number(), 149999);
    EXPECT_LT(repeated_s, 20.0) << "150,000 settings of 1,000 names";

    // Ten times the properties cost about ten times the time, not a
    // hundred: the best of three reads of each size, against a generous
    // factor.
    auto best = [](const std::string &bytes) {
        // The fastest of three runs is the one least disturbed by other load on the machine.
        // Deleting the value falls outside the timed part.
        double best_s = 1e9;
        for (int i = 0; i < 3; ++i) {
            VrxAmf0Any *x = nullptr;
            best_s = std::min(best_s, read_seconds(bytes, &x));
            delete x;
        }
        return best_s;
    };
    const double small_s = best(numbered_object(15000));
    const double large_s = best(numbered_object(150000));
    // Linear cost gives a ratio near 10 and quadratic cost one near 100, so 40 separates them with
    // a margin on both sides. The added 0.05 s matters when times are tiny: 0.01 s for the small
    // object allows 0.45 s for the large one.
    EXPECT_LT(large_s, 40.0 * small_s + 0.05) << "15,000: " << small_s << " s, 150,000: " << large_s << " s";
}

// The walk that bounds a peer's message before anything is built: every
// value counted (properties and elements too), the deepest container
// nesting, what does not parse left uncounted, and a strict array's count
// taken for no more than the values present.
TEST(RtmpAmf0, ShapeWalkCountsValuesAndNesting)
{
    const std::string connect_obj =
        t::object(t::prop("app", t::str("live")) + t::prop("tcUrl", t::str("rtmp://h/live")) +
                  t::prop("caps", t::num(15)) + t::prop("fpad", t::boolean(false)));
    // Four containers, each inside the one before: object, ECMA array, strict array, empty object.
    // That makes four values and a depth of four.
    const std::string deep = t::object(t::prop("a", t::ecma(1, t::prop("b", t::strict(1, t::object(""))))));
    // The value at which parsing stops is still counted, but nothing behind it: the unknown marker
    // case gives 2 and not 3. A container adds to the depth only once its header is whole, so the
    // ECMA array without its count has depth 0. The connect case is two scalars, one object and
    // four properties: 7.
    const struct {
        const char *name;
        std::string bytes;
        int64_t values;
        int depth;
    } cases[] = {
        {"nothing", "", 0, 0},
        {"scalars", t::str("connect") + t::num(1) + t::null() + t::undefined() + t::long_str("x") +
                        t::boolean(true), 6, 0},
        {"connect", t::str("connect") + t::num(1) + connect_obj, 7, 1},
        {"nested containers", deep, 4, 4},
        {"strict array counting more than it holds", t::strict(0xFFFFFFFFu, t::null() + t::null()), 3, 1},
        {"cut inside a value", t::str("connect") + t::num(1) + std::string("\x02\x00\x09" "ab", 5), 3, 0},
        {"marker no reader takes", t::num(1) + std::string("\x0B", 1) + t::num(2), 2, 0},
        {"ecma without its count", std::string("\x08\x00\x00", 3), 1, 0},
    };
    for (const auto &c : cases) {
        VrxAmf0Shape shape;
        // Without bounds the answer is true even for the malformed cases. The walk tells whether
        // the input stays within bounds, not whether it is valid.
        EXPECT_TRUE(vrx_amf0_within(c.bytes.data(), (int)c.bytes.size(), -1, -1, &shape)) << c.name;
        EXPECT_EQ(shape.values, c.values) << c.name;
        EXPECT_EQ(shape.depth, c.depth) << c.name;
        // Exactly at the bounds: within; one below either: not.
        EXPECT_TRUE(vrx_amf0_within(c.bytes.data(), (int)c.bytes.size(), c.values, c.depth, nullptr)) << c.name;
        if (c.values > 0)
            EXPECT_FALSE(vrx_amf0_within(c.bytes.data(), (int)c.bytes.size(), c.values - 1, -1, nullptr)) << c.name;
        if (c.depth > 0)
            EXPECT_FALSE(vrx_amf0_within(c.bytes.data(), (int)c.bytes.size(), -1, c.depth - 1, nullptr)) << c.name;
    }

    // The 150,000-property connect is refused by a bound of a few hundred
    // values at once: the walk stops there.
    const std::string big = t::str("connect") + t::num(1) + numbered_object(150000);
    VrxAmf0Shape shape;
    EXPECT_FALSE(vrx_amf0_within(big.data(), (int)big.size(), 512, 16, &shape));
    // 512 values are allowed and the walk stops at the first one beyond, so the shape holds what
    // was counted up to then and not the total of 150003.
    EXPECT_EQ(shape.values, 513);
    EXPECT_TRUE(vrx_amf0_within(big.data(), (int)big.size(), -1, -1, &shape));
    // The command name, the number behind it, the object itself and its 150,000 properties.
    EXPECT_EQ(shape.values, 150003);

    // Nesting far deeper than any bound: refused without exhausting the
    // stack, with or without a bound of its own.
    std::string hostile;
    // Each header opens an array of one element, which is the next header. Five bytes buy one
    // level, so half a megabyte asks for 100,000 levels.
    for (int i = 0; i < 100000; ++i) hostile += std::string("\x0A\x00\x00\x00\x01", 5);
    EXPECT_FALSE(vrx_amf0_within(hostile.data(), (int)hostile.size(), -1, 16, &shape));
    EXPECT_EQ(shape.depth, 17);
    // With no bound given the answer is still true, but the walk ends at its built-in limit. A
    // caller that wants deep input refused has to pass a depth bound.
    EXPECT_TRUE(vrx_amf0_within(hostile.data(), (int)hostile.size(), -1, -1, &shape));
    EXPECT_LE(shape.depth, VRX_AMF0_MAX_NESTING_DEPTH + 1);
}

TEST(RtmpAmf0, EcmaArrayKeepsWireCount)
{
    // Setting properties does not change the count that goes on the wire: the array built here
    // holds three and is written with 0.
    std::unique_ptr<VrxAmf0EcmaArray> arr(VrxAmf0Any::ecma_array());
    arr->set("width", VrxAmf0Any::number(640));
    arr->set("height", VrxAmf0Any::number(480));
    arr->set("codec", VrxAmf0Any::str("avc"));
    std::string expected = t::ecma(0, t::prop("width", t::num(640)) + t::prop("height", t::num(480)) +
                                          t::prop("codec", t::str("avc")));
    EXPECT_EQ(encode(arr.get()), expected);

    // The count 7 contradicts the single property present. It is kept apart from count(), and both
    // the encoding and a copy repeat it unchanged.
    std::string wire = t::ecma(7, t::prop("x", t::num(1)));
    int ret = 0;
    auto v = read_any(wire, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_TRUE(v->is_ecma_array());
    EXPECT_EQ(v->to_ecma_array()->stored_count(), 7);
    EXPECT_EQ(v->to_ecma_array()->count(), 1);
    EXPECT_EQ(encode(v.get()), wire);
    std::unique_ptr<VrxAmf0Any> cp(v->copy());
    EXPECT_EQ(encode(cp.get()), wire);
}

TEST(RtmpAmf0, StrictArrayCountsAndElements)
{
    std::string wire = t::strict(3, t::num(1) + t::str("two") + t::boolean(true));
    int ret = 0;
    auto v = read_any(wire, &ret);
    ASSERT_EQ(ret, 0);
    VrxAmf0StrictArray *arr = v->to_strict_array();
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(arr->count(), 3);
    EXPECT_EQ(arr->at(1)->to_str(), "two");
    EXPECT_EQ(arr->at(3), nullptr);
    EXPECT_EQ(encode(arr), wire);

    // A count larger than the elements present stops at the end.
    std::string short_wire = t::strict(1000000, t::num(5));
    // This assignment frees the first array, so arr points to nothing valid from here on.
    v = read_any(short_wire, &ret);
    ASSERT_EQ(ret, 0);
    // count() is what the array holds and stored_count() what the wire announced. They differ as
    // soon as a sender overstates the number.
    EXPECT_EQ(v->to_strict_array()->count(), 1);
    EXPECT_EQ(v->to_strict_array()->stored_count(), 1000000);
    // Written with the count of what it holds, so that a reader does not take
    // the bytes behind it as elements.
    EXPECT_EQ(encode(v.get()), t::strict(1, t::num(5)));

    // A failing element fails the array.
    v = read_any(t::strict(2, t::num(5) + std::string("\x0B", 1)), &ret);
    // Running out of input ends an array quietly, but an element that is present and cannot be
    // read fails the whole array, and the elements already read are dropped.
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(v, nullptr);

    std::unique_ptr<VrxAmf0StrictArray> local(VrxAmf0Any::strict_array());
    local->append(VrxAmf0Any::number(1));
    local->append(VrxAmf0Any::null());
    // Appending null is ignored: neither the elements nor the stored count grow.
    local->append(nullptr);
    EXPECT_EQ(local->stored_count(), 2);
    EXPECT_EQ(encode(local.get()), t::strict(2, t::num(1) + t::null()));
    local->clear();
    EXPECT_EQ(local->count(), 0);
    // clear() empties the array and leaves the stored count alone. The encoding is right all the
    // same, because the writer uses the number of elements and writes 0.
    EXPECT_EQ(local->stored_count(), 2);
    EXPECT_EQ(encode(local.get()), t::strict(0, ""));
}

TEST(RtmpAmf0, CopyIsDeep)
{
    std::unique_ptr<VrxAmf0Object> obj(VrxAmf0Any::object());
    VrxAmf0Object *inner = VrxAmf0Any::object();
    inner->set("k", VrxAmf0Any::str("v"));
    // From here the inner object belongs to obj and is freed with it.
    obj->set("inner", inner);
    obj->set("n", VrxAmf0Any::number(9));
    std::unique_ptr<VrxAmf0Any> cp(obj->copy());
    std::string before = encode(cp.get());
    // The source is destroyed before the copy is used again. A copy that shared the inner object
    // would now read freed memory, which the sanitizer reports.
    obj.reset();
    EXPECT_EQ(encode(cp.get()), before);
    EXPECT_EQ(cp->to_object()->get_property("inner")->to_object()->get_property("k")->to_str(), "v");
}

// The sizes are those the writers need: a bare name takes two length bytes, a string one marker
// more, a long string a marker and four length bytes. A null object or value counts as 0 bytes.
TEST(RtmpAmf0, SizesMatchTheirLayouts)
{
    EXPECT_EQ(VrxAmf0Size::utf8("abc"), 5);
    EXPECT_EQ(VrxAmf0Size::str("abc"), 6);
    EXPECT_EQ(VrxAmf0Size::long_str("abc"), 8);
    EXPECT_EQ(VrxAmf0Size::number(), 9);
    EXPECT_EQ(VrxAmf0Size::null(), 1);
    EXPECT_EQ(VrxAmf0Size::undefined(), 1);
    EXPECT_EQ(VrxAmf0Size::boolean(), 2);
    EXPECT_EQ(VrxAmf0Size::object_eof(), 3);
    EXPECT_EQ(VrxAmf0Size::object(nullptr), 0);
    EXPECT_EQ(VrxAmf0Size::any(nullptr), 0);
    std::unique_ptr<VrxAmf0Object> obj(VrxAmf0Any::object());
    // An empty object still has its marker and the three-byte end.
    EXPECT_EQ(VrxAmf0Size::object(obj.get()), 4);
    obj->set("ab", VrxAmf0Any::number(1));
    // Marker 1, name "ab" 2 + 2, number 9, end 3: 17 bytes in all.
    EXPECT_EQ(VrxAmf0Size::object(obj.get()), 1 + 4 + 9 + 3);
}

TEST(RtmpAmf0, NestingDepthIsBounded)
{
    // Each level is an object marker and the name "o", and the ends follow once the innermost
    // number is written. The input is well-formed at any depth, so only the depth limit can make a
    // read fail.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += std::string("\x03", 1) + t::utf8("o");
        s += t::num(1);
        for (int i = 0; i < depth; ++i) s += t::object_end();
        return s;
    };
    int ret = 0;
    auto ok = read_any(nested(VRX_AMF0_MAX_NESTING_DEPTH), &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_NE(ok, nullptr);
    auto deep = read_any(nested(VRX_AMF0_MAX_NESTING_DEPTH + 1), &ret);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(deep, nullptr);

    // A hostile run of strict-array and ECMA-array headers nested far deeper
    // than any stack allows fails cleanly.
    std::string hostile;
    // Even levels are ECMA arrays, whose element needs a name in front, and odd ones strict
    // arrays. Both kinds have to count towards one limit, or alternating them would get around it.
    for (int i = 0; i < 100000; ++i) hostile += (i % 2) ? std::string("\x0A\x00\x00\x00\x01", 5) : std::string("\x08\x00\x00\x00\x01", 5) + t::utf8("k");
    auto bad = read_any(hostile, &ret);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(bad, nullptr);

    // The guard is released after each read: a later read at full depth works.
    auto again = read_any(nested(VRX_AMF0_MAX_NESTING_DEPTH), &ret);
    EXPECT_EQ(ret, 0);
}

TEST(RtmpAmf0, WritersCheckRoom)
{
    char buf[4];
    VrxStream s;
    ASSERT_EQ(s.initialize(buf, sizeof(buf)), 0);
    EXPECT_EQ(vrx_amf0_write_number(&s, 1.0), -1);
    VrxStream s2;
    ASSERT_EQ(s2.initialize(buf, sizeof(buf)), 0);
    // The text alone would fit the four bytes, but marker and length bring it to seven.
    EXPECT_EQ(vrx_amf0_write_string(&s2, "abcd"), -1);
    VrxStream s3;
    ASSERT_EQ(s3.initialize(buf, sizeof(buf)), 0);
    // Two bytes for the boolean and one each for null and undefined fill the buffer exactly, so
    // the next single byte has to be refused.
    EXPECT_EQ(vrx_amf0_write_boolean(&s3, true), 0);
    EXPECT_EQ(vrx_amf0_write_null(&s3), 0);
    EXPECT_EQ(vrx_amf0_write_undefined(&s3), 0);
    EXPECT_EQ(vrx_amf0_write_null(&s3), -1);
    // The refused null changed nothing: the four bytes written before it are intact.
    EXPECT_EQ(std::string(buf, 4), std::string("\x01\x01\x05\x06", 4));
    EXPECT_EQ(_vrx_internal::vrx_amf0_write_any(&s3, nullptr), -1);

    // A property name longer than the 16-bit length can describe.
    std::string big(70000, 'n');
    std::string out(80000, '\0');
    VrxStream s4;
    // 80000 bytes leave ample room for the name, so it is the length that gets refused.
    ASSERT_EQ(s4.initialize(out.data(), (int)out.size()), 0);
    EXPECT_EQ(_vrx_internal::vrx_amf0_write_utf8(&s4, big), -1);
}

// Asking a value for a type it does not have gives a neutral answer, such as an empty string,
// false, 0 or null, and never fails. A caller that must tell an absent value from an empty one has
// to test the type first.
TEST(RtmpAmf0, TypedAccessorsOnOtherTypes)
{
    std::unique_ptr<VrxAmf0Any> n(VrxAmf0Any::number(4));
    EXPECT_EQ(n->to_str(), "");
    EXPECT_STREQ(n->to_str_raw(), "");
    EXPECT_FALSE(n->to_boolean());
    EXPECT_EQ(n->to_object(), nullptr);
    EXPECT_EQ(n->to_ecma_array(), nullptr);
    EXPECT_EQ(n->to_strict_array(), nullptr);
    n->set_number(8);
    EXPECT_EQ(n->to_number(), 8);
    std::unique_ptr<VrxAmf0Any> s(VrxAmf0Any::str("x"));
    // Setting a number on a string is ignored. The value keeps its type, and the number read back
    // is the neutral 0.
    s->set_number(3);
    EXPECT_EQ(s->to_number(), 0);
    EXPECT_TRUE(s->is_string());
    EXPECT_FALSE(s->is_complex_object());
    std::unique_ptr<VrxAmf0Any> e(VrxAmf0Any::object_eof());
    EXPECT_TRUE(e->is_complex_object());
}

TEST(RtmpAmf0, HumanPrint)
{
    std::unique_ptr<VrxAmf0Object> obj(VrxAmf0Any::object());
    obj->set("name", VrxAmf0Any::str("cam"));
    VrxAmf0Object *inner = VrxAmf0Any::object();
    inner->set("w", VrxAmf0Any::number(640));
    inner->set("on", VrxAmf0Any::boolean(true));
    obj->set("video", inner);
    obj->set("x", VrxAmf0Any::null());
    obj->set("u", VrxAmf0Any::undefined());
    char *data = nullptr;
    int size = 0;
    // The text is returned and also stored through data. It is one allocation, so it must be freed
    // once. size leaves out the terminating zero.
    char *text = obj->human_print(&data, &size);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, data);
    // Each nesting level indents by four spaces, and a container prints its own item count. An
    // undefined value appears as Unknown.
    std::string expected =
        "Object (4 items)\n"
        "    Property 'name' String cam\n"
        "    Property 'video' Object (2 items)\n"
        "        Property 'w' Number 640.000000\n"
        "        Property 'on' Boolean true\n"
        "    Property 'x' Null\n"
        "    Property 'u' Unknown\n";
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(size, (int)expected.size());
    delete[] text;

    std::unique_ptr<VrxAmf0EcmaArray> arr(VrxAmf0Any::ecma_array());
    arr->set("a", VrxAmf0Any::boolean(false));
    std::unique_ptr<VrxAmf0StrictArray> sa(VrxAmf0Any::strict_array());
    sa->append(VrxAmf0Any::number(1.5));
    text = arr->human_print(nullptr, nullptr);
    // Elements of an ECMA array are printed with their names, those of a strict array without,
    // since they have none.
    EXPECT_EQ(std::string(text), "EcmaArray (1 items)\n    Elem 'a' Boolean false\n");
    delete[] text;
    text = sa->human_print(nullptr, nullptr);
    EXPECT_EQ(std::string(text), "StrictArray (1 items)\n    Elem Number 1.500000\n");
    delete[] text;
}

// The onMetaData numbers: only properties that are AMF0 numbers count.
TEST(RtmpMetadata, PresentNumbersOnly)
{
    std::unique_ptr<VrxAmf0Object> md(VrxAmf0Any::object());
    md->set("width", VrxAmf0Any::number(640));
    md->set("height", VrxAmf0Any::str("480"));  // not a number: absent
    md->set("audiosamplerate", VrxAmf0Any::number(44100));
    const std::optional<flv::FlvMetadata> m = read_flv_metadata(md.get());
    // Checked with ASSERT because the lines below dereference the optional.
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(m->width.has_value());
    EXPECT_EQ(*m->width, 640);
    // The text "480" is not converted, so height is as absent as duration, which was never set.
    EXPECT_FALSE(m->height.has_value());
    EXPECT_FALSE(m->duration.has_value());
    EXPECT_EQ(*m->audiosamplerate, 44100);
    // No metadata object gives no result at all, which differs from a result whose fields are all
    // absent.
    EXPECT_FALSE(read_flv_metadata(nullptr).has_value());
}
