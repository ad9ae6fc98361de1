// Base64, hexadecimal digits, URL percent-encoding and the MAC address.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>

#include "base/tolm_utils.h"
#include "tests/support/test_env.h"

// The inputs cover the three possible tail lengths: none left over gives no fill, two bytes give
// one "=" and one byte gives two.
TEST(BaseUtils, Base64KnownVectors)
{
    // RFC 4648 section 10, plus the three bytes "abc".
    const struct {
        const char *clear;
        const char *coded;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}};
    for (const auto &c : cases) {
        EXPECT_EQ(base64_encode(std::string(c.clear)), c.coded) << c.clear;
        EXPECT_EQ(base64_decode(c.coded), c.clear) << c.coded;
    }
    // These bits split into the six-bit values 62, 63, 62, 63, so the output consists of the
    // alphabet's two non-alphanumeric characters. It also exercises the overload taking a pointer
    // and a length with bytes above 0x7f.
    const unsigned char high[] = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(high, sizeof(high)), "+/+/");
    EXPECT_EQ(base64_decode("+/+/"), std::string(reinterpret_cast<const char *>(high), 3));
}

// Bad input is not reported: the decoder returns what it had up to the point where it stopped. In
// "YW*Jj" the characters "YW" carry 12 bits, enough for the one byte "a", and the rest is ignored.
TEST(BaseUtils, Base64DecodeStops)
{
    const struct {
        const char *coded;
        std::string clear;
    } cases[] = {
        {"YWJj=", "abc"},         // fill after a full group
        {"YWJjYQ==ZZZZ", "abca"},  // nothing after the first "="
        {"YW*Jj", "a"},           // a character outside the alphabet ends the data
        {"Zm9vY", "foo"},         // one leftover character gives no byte
        {"Zm9vYm", "foob"},       // two give one
        {"Zm9vYmF", "fooba"},     // three give two
        {"=", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(base64_decode(c.coded), c.clear) << c.coded;
}

TEST(BaseUtils, Base64RoundTrips)
{
    // A fixed seed gives the same bytes on every run, so a failure at some length can be repeated.
    std::mt19937 rng(12345);
    for (size_t len = 0; len < 300; ++len) {
        std::string data(len, '\0');
        for (auto &ch : data) ch = (char)(rng() & 0xff);
        std::string coded = base64_encode(data);
        // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8.
        EXPECT_EQ(coded.size(), (len + 2) / 3 * 4);
        EXPECT_EQ(base64_decode(coded), data) << len;
    }
}

// FromHex() does not limit letters to F: "z" gives 10 + 25 = 35, and the punctuation tested gives
// 0, the same as the digit 0. A caller that must refuse bad digits has to check them itself.
TEST(BaseUtils, HexDigits)
{
    const char *upper = "0123456789ABCDEF";
    for (unsigned n = 0; n < 16; ++n) {
        EXPECT_EQ(ToHex((unsigned char)n), upper[n]);
        EXPECT_EQ(FromHex((unsigned char)upper[n]), n);
    }
    const struct {
        char c;
        unsigned value;
    } cases[] = {{'a', 10}, {'f', 15}, {'F', 15}, {'G', 16}, {'g', 16}, {'z', 35}, {'!', 0}, {' ', 0}, {'\0', 0}};
    for (const auto &c : cases) EXPECT_EQ(FromHex((unsigned char)c.c), c.value) << c.c;
}

TEST(BaseUtils, UrlEncodeKnownTexts)
{
    // std::string rather than a C string, because one input is a single zero byte and needs an
    // explicit length.
    const struct {
        std::string clear;
        std::string coded;
    } cases[] = {
        {" ", "+"},
        {"/", "%2F"},
        {"~", "~"},
        {"aZ09-._~", "aZ09-._~"},
        {"a b&c=d", "a+b%26c%3Dd"},
        {"\xff\x01", "%FF%01"},
        {std::string("\0", 1), "%00"},
    };
    for (const auto &c : cases) EXPECT_EQ(http_url_encode(c.clear), c.coded) << c.coded;
}

// Either case of hexadecimal digit is taken. A "%" with fewer than two characters behind it is
// copied as it stands, so "x%4" comes back unchanged.
TEST(BaseUtils, UrlDecodeKnownTexts)
{
    const struct {
        std::string coded;
        std::string clear;
    } cases[] = {
        {"%2f", "/"},
        {"%2F", "/"},
        {"a+b", "a b"},
        {"%41%42c", "ABc"},
        {"100%", "100%"},  // too short: copied
        {"%2", "%2"},
        {"x%4", "x%4"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(http_url_decode(c.coded), c.clear) << c.coded;
}

TEST(BaseUtils, UrlRoundTripOfEveryByte)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back((char)i);
    std::string coded = http_url_encode(all);
    // Nothing outside the unreserved characters, "%" and "+" may appear in the output, whatever
    // the input byte.
    EXPECT_EQ(coded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%+"),
              std::string::npos);
    EXPECT_EQ(http_url_decode(coded), all);
}

// A refused call must leave the buffer alone. The text form takes 17 characters and a final zero,
// so 8 bytes are too few even for an interface that exists.
TEST(BaseUtils, MacOfLoopbackAndUnknownInterface)
{
    char buf[30] = "unchanged";
    EXPECT_EQ(getMac(buf, sizeof(buf), "lo"), 0);
    EXPECT_STREQ(buf, "00:00:00:00:00:00");

    char keep[30] = "unchanged";
    EXPECT_NE(getMac(keep, sizeof(keep), "no-such-if0"), 0);
    EXPECT_STREQ(keep, "unchanged");
    // A name longer than an interface name can be is refused, not cut.
    EXPECT_NE(getMac(keep, sizeof(keep), "a-very-long-interface-name-x"), 0);
    EXPECT_STREQ(keep, "unchanged");
    char tiny[8] = "same";
    EXPECT_NE(getMac(tiny, sizeof(tiny), "lo"), 0);
    EXPECT_STREQ(tiny, "same");
}

TEST(BaseUtils, FirstEthernetMacIsARealInterface)
{
    std::string mac = getFirstETHMac();
    if (mac.empty()) GTEST_SKIP() << "no interface with IPv4 besides lo";
    EXPECT_TRUE(std::regex_match(mac, std::regex("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$"))) << mac;
    // It is the address the kernel shows for one of the interfaces.
    std::set<std::string> known;
    // With the error code the iterator's constructor does not throw when the directory is missing;
    // the loop then has nothing to visit.
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
        if (e.path().filename() == "lo") continue;
        std::string a = qorv::test::read_file(e.path().string() + "/address");
        // The kernel ends the address with a newline, which would keep it from matching the text
        // in mac.
        if (!a.empty() && a.back() == '\n') a.pop_back();
        if (!a.empty()) known.insert(a);
    }
    if (!known.empty()) {
        EXPECT_EQ(known.count(mac), 1u) << mac;
    }
}
