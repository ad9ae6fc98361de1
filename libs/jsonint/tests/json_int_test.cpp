#include "jsonint/json_int.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using nlohmann::json;
using qorv::IntegralFloats;

// What JsonToInt<T> gives for `text` parsed as JSON: the integer, or
// "refused"; `out` must stay untouched when refused.
template <class T> std::string Read(const std::string &text, IntegralFloats floats)
{
    const json v = json::parse(text);
    T out = static_cast<T>(42);
    if (!qorv::JsonToInt(v, out, floats)) {
        EXPECT_EQ(out, static_cast<T>(42)) << text << ": refused, yet written";
        return "refused";
    }
    return std::to_string(out);
}

struct Case {
    const char *text;
    const char *int64;     // as int64_t
    const char *uint64;    // as uint64_t
    const char *int32;     // as int32_t
    const char *uint32;    // as uint32_t
    const char *int16;     // as int16_t
    const char *uint8;     // as uint8_t
};

constexpr const char *R = "refused";

TEST(JsonToInt, IntegersOnlyByDefault)
{
    const Case cases[] = {
        {"0", "0", "0", "0", "0", "0", "0"},
        {"-1", "-1", R, "-1", R, "-1", R},
        {"1e54", R, R, R, R, R, R},
        {"-1e54", R, R, R, R, R, R},
        {"9223372036854775807", "9223372036854775807", "9223372036854775807", R, R, R, R},
        {"9223372036854775808", R, "9223372036854775808", R, R, R, R},  // 2^63
        {"-9223372036854775808", "-9223372036854775808", R, R, R, R, R},
        {"-9223372036854775809", R, R, R, R, R, R},  // -2^63-1: read as a float
        {"18446744073709551615", R, "18446744073709551615", R, R, R, R},
        {"18446744073709551616", R, R, R, R, R, R},  // 2^64: read as a float
        {"2147483647", "2147483647", "2147483647", "2147483647", "2147483647", R, R},
        {"2147483648", "2147483648", "2147483648", R, "2147483648", R, R},
        {"-2147483648", "-2147483648", R, "-2147483648", R, R, R},
        {"-2147483649", "-2147483649", R, R, R, R, R},
        {"4294967295", "4294967295", "4294967295", R, "4294967295", R, R},
        {"4294967296", "4294967296", "4294967296", R, R, R, R},
        {"32767", "32767", "32767", "32767", "32767", "32767", R},
        {"-32768", "-32768", R, "-32768", R, "-32768", R},
        {"32768", "32768", "32768", "32768", "32768", R, R},
        {"255", "255", "255", "255", "255", "255", "255"},
        {"256", "256", "256", "256", "256", "256", R},
        {"1.5", R, R, R, R, R, R},
        {"5.0", R, R, R, R, R, R},
        {"1e3", R, R, R, R, R, R},
        {"true", R, R, R, R, R, R},
        {"false", R, R, R, R, R, R},
        {"\"5\"", R, R, R, R, R, R},
        {"null", R, R, R, R, R, R},
        {"[5]", R, R, R, R, R, R},
        {"{\"a\":5}", R, R, R, R, R, R},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Read<int64_t>(c.text, IntegralFloats::Refused), c.int64) << c.text;
        EXPECT_EQ(Read<uint64_t>(c.text, IntegralFloats::Refused), c.uint64) << c.text;
        EXPECT_EQ(Read<int32_t>(c.text, IntegralFloats::Refused), c.int32) << c.text;
        EXPECT_EQ(Read<uint32_t>(c.text, IntegralFloats::Refused), c.uint32) << c.text;
        EXPECT_EQ(Read<int16_t>(c.text, IntegralFloats::Refused), c.int16) << c.text;
        EXPECT_EQ(Read<uint8_t>(c.text, IntegralFloats::Refused), c.uint8) << c.text;
    }
}

TEST(JsonToInt, IntegralFloatsWhenAsked)
{
    const Case cases[] = {
        {"5.0", "5", "5", "5", "5", "5", "5"},
        {"1e3", "1000", "1000", "1000", "1000", "1000", R},
        {"-0.0", "0", "0", "0", "0", "0", "0"},
        {"-5.0", "-5", R, "-5", R, "-5", R},
        {"1.5", R, R, R, R, R, R},
        {"-0.5", R, R, R, R, R, R},
        {"1e54", R, R, R, R, R, R},
        {"-1e54", R, R, R, R, R, R},
        // 2^63 and -2^63-1 (which rounds to -2^63) written as floats.
        {"9223372036854775808.0", R, "9223372036854775808", R, R, R, R},
        {"-9223372036854775808.0", "-9223372036854775808", R, R, R, R, R},
        {"18446744073709551616.0", R, R, R, R, R, R},
        {"2147483647.0", "2147483647", "2147483647", "2147483647", "2147483647", R, R},
        {"2147483648.0", "2147483648", "2147483648", R, "2147483648", R, R},
        {"-2147483648.0", "-2147483648", R, "-2147483648", R, R, R},
        {"-2147483649.0", "-2147483649", R, R, R, R, R},
        {"4294967295.0", "4294967295", "4294967295", R, "4294967295", R, R},
        {"4294967296.0", "4294967296", "4294967296", R, R, R, R},
        {"255.0", "255", "255", "255", "255", "255", "255"},
        {"256.0", "256", "256", "256", "256", "256", R},
        {"true", R, R, R, R, R, R},
        {"\"5\"", R, R, R, R, R, R},
        {"null", R, R, R, R, R, R},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Read<int64_t>(c.text, IntegralFloats::Accepted), c.int64) << c.text;
        EXPECT_EQ(Read<uint64_t>(c.text, IntegralFloats::Accepted), c.uint64) << c.text;
        EXPECT_EQ(Read<int32_t>(c.text, IntegralFloats::Accepted), c.int32) << c.text;
        EXPECT_EQ(Read<uint32_t>(c.text, IntegralFloats::Accepted), c.uint32) << c.text;
        EXPECT_EQ(Read<int16_t>(c.text, IntegralFloats::Accepted), c.int16) << c.text;
        EXPECT_EQ(Read<uint8_t>(c.text, IntegralFloats::Accepted), c.uint8) << c.text;
    }
}

TEST(JsonToInt, OrderedJsonAndTheOptionalForm)
{
    EXPECT_EQ(qorv::JsonInt<int64_t>(nlohmann::ordered_json::parse("-7")), -7);
    EXPECT_EQ(qorv::JsonInt<int64_t>(nlohmann::ordered_json::parse("1e54"), IntegralFloats::Accepted), std::nullopt);
    EXPECT_EQ(qorv::JsonInt<uint16_t>(json(-1)), std::nullopt);
    EXPECT_EQ(qorv::JsonInt<uint16_t>(json(65535u)), 65535);
    EXPECT_EQ(qorv::JsonInt<int>(json(json::value_t::discarded)), std::nullopt);
    // Values a program may build itself (the parser takes neither).
    EXPECT_EQ(qorv::JsonInt<int64_t>(json(HUGE_VAL), IntegralFloats::Accepted), std::nullopt);
    EXPECT_EQ(qorv::JsonInt<int64_t>(json(std::nan("")), IntegralFloats::Accepted), std::nullopt);
}

TEST(DoubleToInt, BoundsOfEachWidthAndWhatIsNoNumber)
{
    int64_t i64 = 0;
    EXPECT_TRUE(qorv::DoubleToInt(-9223372036854775808.0, i64));
    EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
    EXPECT_FALSE(qorv::DoubleToInt(9223372036854775808.0, i64));
    EXPECT_TRUE(qorv::DoubleToInt(9223372036854774784.0, i64));  // the highest double below 2^63
    EXPECT_EQ(i64, INT64_C(9223372036854774784));
    uint64_t u64 = 0;
    EXPECT_TRUE(qorv::DoubleToInt(18446744073709549568.0, u64));
    EXPECT_FALSE(qorv::DoubleToInt(18446744073709551616.0, u64));
    EXPECT_FALSE(qorv::DoubleToInt(-1.0, u64));
    int v = 3;
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 0.25, 2147483648.0, -2147483649.0}) {
        EXPECT_FALSE(qorv::DoubleToInt(bad, v)) << bad;
        EXPECT_EQ(v, 3);
    }
    EXPECT_TRUE(qorv::DoubleToInt(-2147483648.0, v));
    EXPECT_EQ(v, std::numeric_limits<int>::min());
    uint8_t b = 0;
    EXPECT_TRUE(qorv::IntToInt(255, b));
    EXPECT_FALSE(qorv::IntToInt(256, b));
    EXPECT_FALSE(qorv::IntToInt(-1, b));
    EXPECT_EQ(b, 255);
}

}  // namespace
