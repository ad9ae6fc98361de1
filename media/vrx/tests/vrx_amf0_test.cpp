// AMF0 through the library's flat handle functions: the onMetaData that
// ffmpeg writes into an FLV file parsed, read and written back byte for
// byte; the format's edge cases as byte tables; values built, changed,
// serialized and printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/rtmp_test_bytes.h"
#include "tests/support/test_env.h"
#include "vrx_amf0.h"
#include "vrx_flv.h"

namespace {

using namespace qorv::test;
using namespace vrx;
namespace rb = rtmp_test;

// The payload of the first script-data tag of an FLV file.
std::string first_script_tag(const std::string &path)
{
    // An empty result covers every failure: the file does not open, its header is not read, or no
    // tag of type 18 turns up before a read fails. The caller therefore has to check for empty
    // before it parses.
    vrx_flv_t f = vrx_flv_open_read(path.c_str());
    if (f == nullptr) return "";
    char header[9];
    std::string out;
    if (vrx_flv_read_header(f, header) == 0) {
        // Only a break leaves this loop, so the end of the file shows up as a tag header that
        // cannot be read.
        for (;;) {
            char type;
            int32_t size;
            uint32_t time;
            if (vrx_flv_read_tag_header(f, &type, &size, &time) != 0) break;
            // The body of an unwanted audio or video tag is read as well, so that the next header
            // read starts at the next tag.
            std::string body((size_t)size, '\0');
            if (vrx_flv_read_tag_data(f, body.data(), size) != 0) break;
            if (type == 18) {
                out = body;
                break;
            }
        }
    }
    // Each break and a failed header read end up here, so an opened file is closed once on all
    // paths.
    vrx_flv_close(f);
    return out;
}

// The buffer is sized by vrx_amf0_size alone, so a non-zero result here means that size and
// serialize disagree about the value. EXPECT is used because gtest's ASSERT macros cannot return
// from a function that gives back a string. The handle stays with the caller.
std::string serialized(vrx_amf0_t v)
{
    std::string out((size_t)vrx_amf0_size(v), '\0');
    EXPECT_EQ(vrx_amf0_serialize(v, out.data(), (int)out.size()), 0);
    return out;
}

TEST(VrxAmf0, FfmpegsMetadataReadAndWrittenBackIdentical)
{
    TempDir dir("vrx_amf0");
    const std::string file = dir.file("meta.flv");
    int status = 0;
    // The options fix what is checked below: 320x240 at 25 frames per second, H.264 video, AAC
    // audio and the title. An ffmpeg without libx264 makes the test fail at the status check.
    run_capture({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t",
                 "1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-metadata", "title=qorv amf0",
                 "-f", "flv", file},
                &status);
    ASSERT_EQ(status, 0);
    std::string payload = first_script_tag(file);
    ASSERT_FALSE(payload.empty());

    int used = 0;
    vrx_amf0_t name = vrx_amf0_parse(payload.data(), (int)payload.size(), &used);
    ASSERT_NE(name, nullptr);
    ASSERT_TRUE(vrx_amf0_is_string(name));
    EXPECT_STREQ(vrx_amf0_to_string(name), "onMetaData");
    // One marker byte, two length bytes and the ten letters of the name: 1 + 2 + 10 = 13.
    EXPECT_EQ(used, 13);
    int used2 = 0;
    // The second value starts where the first one stopped; nothing but the used count tells where
    // that is.
    vrx_amf0_t meta = vrx_amf0_parse(payload.data() + used, (int)payload.size() - used, &used2);
    ASSERT_NE(meta, nullptr);
    ASSERT_TRUE(vrx_amf0_is_ecma_array(meta));
    EXPECT_EQ(used + used2, (int)payload.size()) << "the two values are the whole tag";

    EXPECT_EQ(vrx_amf0_to_number(vrx_amf0_ecma_array_property(meta, "width")), 320.0);
    EXPECT_EQ(vrx_amf0_to_number(vrx_amf0_ecma_array_property(meta, "height")), 240.0);
    EXPECT_EQ(vrx_amf0_to_number(vrx_amf0_ecma_array_property(meta, "framerate")), 25.0);
    // In FLV, video codec 7 is AVC and audio codec 10 is AAC, matching the encoders asked for
    // above.
    EXPECT_EQ(vrx_amf0_to_number(vrx_amf0_ecma_array_property(meta, "videocodecid")), 7.0);
    EXPECT_EQ(vrx_amf0_to_number(vrx_amf0_ecma_array_property(meta, "audiocodecid")), 10.0);
    EXPECT_STREQ(vrx_amf0_to_string(vrx_amf0_ecma_array_property(meta, "title")), "qorv amf0");
    EXPECT_TRUE(vrx_amf0_is_boolean(vrx_amf0_ecma_array_property(meta, "stereo")));
    // An absent name gives a null handle, not a value of some empty kind.
    EXPECT_EQ(vrx_amf0_ecma_array_property(meta, "no such"), nullptr);
    // Every property by index, in ffmpeg's order.
    const int n = vrx_amf0_ecma_array_property_count(meta);
    // Eight names are looked up in this test, so a larger count shows that others were read too,
    // and the loop below cannot pass by having nothing to go through.
    ASSERT_GT(n, 8);
    EXPECT_STREQ(vrx_amf0_ecma_array_property_name_at(meta, 0), "duration");
    // This compares handles, not contents: index and name must lead to the same value, which also
    // requires that no name occurs twice.
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(vrx_amf0_ecma_array_property_value_at(meta, i),
                  vrx_amf0_ecma_array_property(meta, vrx_amf0_ecma_array_property_name_at(meta, i)));

    // Written back, the two values are ffmpeg's bytes (its count included).
    EXPECT_EQ(serialized(name) + serialized(meta), payload);

    char *text = nullptr;
    int size = 0;
    char *dump = vrx_amf0_human_print(meta, &text, &size);
    ASSERT_NE(dump, nullptr);
    // The out parameter and the result are one buffer, so it is freed once, through dump.
    EXPECT_EQ(text, dump);
    const std::string d(dump, (size_t)size);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(d.rfind("EcmaArray (" + std::to_string(n) + " items)\n", 0), 0u) << d;
    EXPECT_NE(d.find("    Elem 'width' Number 320.0\n"), std::string::npos) << d;
    EXPECT_NE(d.find("    Elem 'title' String qorv amf0\n"), std::string::npos) << d;
    vrx_amf0_free_bytes(dump);
    // Only the two parsed values are freed; the property handles read from meta belong to it.
    vrx_amf0_free(name);
    vrx_amf0_free(meta);
}

TEST(VrxAmf0, BytesOfTheFormatsEdges)
{
    // 0x8000 is the first length with the top bit of its two bytes set, so reading it as a signed
    // number would make it negative.
    const std::string big(0x8000, 'x');
    struct Case {
        const char *name;
        // Literals with zero bytes carry an explicit length, since they would otherwise end at the
        // first zero. The cut string is written as two literals because "abc" would be taken as
        // more hex digits of the escape before it.
        std::string bytes;
        // Input that runs out between the entries of a container ends the container, as in the
        // rows for the cut object and the short strict array. A string or number cut inside its
        // own bytes is refused.
        bool parses;
        // Bytes consumed, not bytes given. For the ECMA row: 1 marker + 4 count + 2 properties of
        // 3 + 9 + 3 for the object end = 32. For the strict row: 1 + 4 + 9 + 1 = 15.
        int used;
        const char *kind;  // "object", "ecma", "strict", "string", "number", "bool", "null", "eof"
        int count;         // properties or elements
    } cases[] = {
        {"empty object", std::string("\x03\x00\x00\x09", 4), true, 4, "object", 0},
        {"object cut after its marker", "\x03", true, 1, "object", 0},
        {"empty string", std::string("\x02\x00\x00", 3), true, 3, "string", 0},
        {"long short string", std::string("\x02\x80\x00", 3) + big, true, 3 + 0x8000, "string", 0},
        {"string cut short", std::string("\x02\x00\x05" "abc", 6), false, 0, "", 0},
        {"object end at the top", std::string("\x00\x00\x09", 3), true, 3, "eof", 0},
        {"number 2.5", rb::num(2.5), true, 9, "number", 0},
        {"number cut short", rb::num(2.5).substr(0, 5), false, 0, "", 0},
        {"boolean from any non-zero byte", std::string("\x01\x07", 2), true, 2, "bool", 0},
        {"null and what follows left", std::string("\x05\x05", 2), true, 1, "null", 0},
        {"long string refused", rb::long_str("abc"), false, 0, "", 0},
        {"long string inside an object refused", "\x03" + rb::utf8("a") + rb::long_str("abc") + rb::object_end(),
         false, 0, "", 0},
        {"date refused", std::string("\x0B", 1) + std::string(10, '\0'), false, 0, "", 0},
        {"ecma count 5, two properties",
         std::string("\x08", 1) + rb::be(5, 4) + rb::utf8("a") + rb::num(1) + rb::utf8("b") + rb::num(2) +
             rb::object_end(),
         true, 32, "ecma", 2},
        {"strict count 3, two values left", std::string("\x0A", 1) + rb::be(3, 4) + rb::num(1) + rb::null(), true, 15,
         "strict", 2},
        {"duplicate name keeps the second value",
         "\x03" + rb::utf8("a") + rb::num(1) + rb::utf8("b") + rb::num(2) + rb::utf8("a") + rb::num(3) +
             rb::object_end(),
         true, 1 + 3 * (3 + 9) + 3, "object", 2},
        {"nothing", "", false, 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.bytes;
        // Starting at -1 keeps a parse that succeeds without setting the count from matching a row
        // by chance.
        int used = -1;
        // The row without bytes passes a null pointer with size 0, which must be refused like
        // other bad input.
        vrx_amf0_t v = vrx_amf0_parse(bytes.empty() ? nullptr : bytes.data(), (int)bytes.size(), &used);
        ASSERT_EQ(v != nullptr, c.parses);
        if (!v) continue;
        EXPECT_EQ(used, c.used);
        const std::string kind = c.kind;
        if (kind == "object") {
            ASSERT_TRUE(vrx_amf0_is_object(v));
            EXPECT_EQ(vrx_amf0_object_property_count(v), c.count);
        } else if (kind == "ecma") {
            ASSERT_TRUE(vrx_amf0_is_ecma_array(v));
            EXPECT_EQ(vrx_amf0_ecma_array_property_count(v), c.count);
            // The header says 5 while two properties are held. Writing must keep the 5, so the
            // count cannot be worked out anew from the properties.
            EXPECT_EQ(serialized(v), bytes) << "the count read is written again";
        } else if (kind == "strict") {
            ASSERT_TRUE(vrx_amf0_is_strict_array(v));
            EXPECT_EQ(vrx_amf0_strict_array_property_count(v), c.count);
        } else if (kind == "string") {
            ASSERT_TRUE(vrx_amf0_is_string(v));
            // The text starts after the marker and the two length bytes. It is compared as C text,
            // so rows of this kind cannot hold a zero byte.
            EXPECT_EQ(std::string(vrx_amf0_to_string(v)), bytes.substr(3));
        } else if (kind == "number") {
            EXPECT_EQ(vrx_amf0_to_number(v), 2.5);
        } else if (kind == "bool") {
            EXPECT_TRUE(vrx_amf0_to_boolean(v));
            // The byte 7 reads as true but is written as 1, so a boolean does not always come back
            // byte for byte.
            EXPECT_EQ(serialized(v), std::string("\x01\x01", 2));
        } else if (kind == "null") {
            EXPECT_TRUE(vrx_amf0_is_null(v));
        }
        if (std::string(c.name).rfind("duplicate", 0) == 0) {
            // The names arrive as a, b, a. The second a drops the first and goes to the end,
            // leaving b at 0 and a at 1.
            EXPECT_STREQ(vrx_amf0_object_property_name_at(v, 1), "a") << "moved to the last place";
            EXPECT_EQ(vrx_amf0_to_number(vrx_amf0_object_property(v, "a")), 3.0);
        }
        vrx_amf0_free(v);
    }
}

TEST(VrxAmf0, ValuesBuiltChangedSerializedAndPrinted)
{
    vrx_amf0_t obj = vrx_amf0_create_object();
    // The object takes over the number, which is why it is never freed on its own here.
    vrx_amf0_object_property_set(obj, "a", vrx_amf0_create_number(2));
    char *text = nullptr;
    int size = 0;
    char *dump = vrx_amf0_human_print(obj, &text, &size);
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(std::string(dump, (size_t)size), "Object (1 items)\n    Property 'a' Number 2.0\n");
    vrx_amf0_free_bytes(dump);

    const std::string expect = "\x03" + rb::utf8("a") + rb::num(2) + rb::object_end();
    EXPECT_EQ(vrx_amf0_size(obj), (int)expect.size());
    EXPECT_EQ(serialized(obj), expect);
    // The object takes 1 + 3 + 9 + 3 = 16 bytes, so this buffer is exactly one byte short.
    std::string short_buf(expect.size() - 1, '\0');
    EXPECT_EQ(vrx_amf0_serialize(obj, short_buf.data(), (int)short_buf.size()), 2009);
    // A null buffer or a size of zero gets a different code from a buffer that is merely too
    // small.
    EXPECT_EQ(vrx_amf0_serialize(obj, nullptr, 10), 3038);
    EXPECT_EQ(vrx_amf0_serialize(obj, short_buf.data(), 0), 3038);

    // The lookup returns the held value itself, not a copy, so the change shows when it is read by
    // index.
    vrx_amf0_set_number(vrx_amf0_object_property(obj, "a"), 7.5);
    EXPECT_EQ(vrx_amf0_to_number(vrx_amf0_object_property_value_at(obj, 0)), 7.5);

    // Nested: an ECMA array (count 0 when built) in a strict array in the object.
    vrx_amf0_t ecma = vrx_amf0_create_ecma_array();
    vrx_amf0_ecma_array_property_set(ecma, "n", vrx_amf0_create_number(1));
    vrx_amf0_t list = vrx_amf0_create_strict_array();
    vrx_amf0_strict_array_append(list, ecma);
    // Ownership now runs from obj to list to ecma, and freeing obj is enough. The two inner
    // handles can still be read, as the next checks do.
    vrx_amf0_object_property_set(obj, "list", list);
    EXPECT_EQ(vrx_amf0_strict_array_property_count(list), 1);
    EXPECT_EQ(vrx_amf0_strict_array_property_at(list, 0), ecma);
    dump = vrx_amf0_human_print(obj, nullptr, nullptr);
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(std::string(dump),
              "Object (2 items)\n"
              "    Property 'a' Number 7.5\n"
              "    Property 'list' StrictArray (1 items)\n"
              "        Elem EcmaArray (1 items)\n"
              "            Elem 'n' Number 1.0\n");
    vrx_amf0_free_bytes(dump);
    // The strict array writes its real count, 1. The built ECMA array writes 0 although it holds a
    // property, and its end is marked by the object end instead.
    const std::string nested = "\x03" + rb::utf8("a") + rb::num(7.5) + rb::utf8("list") + "\x0A" + rb::be(1, 4) +
                               "\x08" + rb::be(0, 4) + rb::utf8("n") + rb::num(1) + rb::object_end() +
                               rb::object_end();
    EXPECT_EQ(serialized(obj), nested);
    // And parsed back to the same bytes.
    std::string bytes = nested;
    int used = 0;
    vrx_amf0_t back = vrx_amf0_parse(bytes.data(), (int)bytes.size(), &used);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(used, (int)nested.size());
    // The property behind the count of 0 must survive the reading, or these bytes would come out
    // shorter.
    EXPECT_EQ(serialized(back), nested);
    vrx_amf0_free(back);

    // Clearing empties the object but leaves its handle valid, so it still needs the free below.
    vrx_amf0_object_clear(obj);
    EXPECT_EQ(vrx_amf0_object_property_count(obj), 0);
    vrx_amf0_free(obj);
    vrx_amf0_free(nullptr);
    vrx_amf0_free_bytes(nullptr);
    EXPECT_EQ(vrx_amf0_human_print(nullptr, nullptr, nullptr), nullptr);

    // Container reads of a value of another type answer as for an empty one.
    vrx_amf0_t num = vrx_amf0_create_number(1);
    EXPECT_EQ(vrx_amf0_object_property_count(num), 0);
    EXPECT_EQ(vrx_amf0_ecma_array_property(num, "a"), nullptr);
    EXPECT_EQ(vrx_amf0_strict_array_property_at(num, 0), nullptr);
    // Text asked of a number is an empty string, not null, so callers can compare it directly.
    EXPECT_STREQ(vrx_amf0_to_string(num), "");
    vrx_amf0_free(num);
}

}  // namespace
