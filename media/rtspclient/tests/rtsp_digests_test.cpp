// The library's plain-name digests and encodings against the published
// vectors: RFC 1321 (MD5), FIPS 180-4 and RFC 3874 (SHA-256, SHA-224) and
// RFC 4648 (Base64, Base32, Base16), and the edges of their buffer
// conventions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtsp_digests.h"

namespace {

// High nibble first, two lower-case digits a byte, so 0xba becomes "ba" and the result compares
// directly with the digests written below. A length of 0 gives an empty string, which the refused
// case of the digest-length test relies on.
std::string hex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

// 56 characters, 448 bits: with the 0x80 byte and the 8-byte length the message needs 65 bytes,
// one more than a block, so the padding has to spill into a second block.
const char kAbc448[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(RtspDigests, Md5Rfc1321Suite)
{
    struct Case {
        std::string text;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        MD5_CTX ctx;
        MD5Init(&ctx);
        // Fed in two pieces with an empty update between.
        const size_t half = c.text.size() / 2;
        // For "abc" the pieces are "a" and "bc"; for the empty text all three updates have length
        // 0. The 80-character text splits 40 and 40, so its second piece crosses the 64-byte block
        // boundary with bytes already buffered.
        MD5Update(&ctx, c.text.data(), (uint32_t)half);
        MD5Update(&ctx, "", 0);
        MD5Update(&ctx, c.text.data() + half, (uint32_t)(c.text.size() - half));
        unsigned char digest[16];
        MD5Final(digest, &ctx);
        EXPECT_EQ(hex(digest, 16), c.digest);
        // The comparison covers the whole structure, so no part of the state or of the buffered
        // message may remain after MD5Final. The digest has to be copied out before that wipe.
        const MD5_CTX zero{};
        EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0) << "the context is cleared";
    }
}

TEST(RtspDigests, Sha224AndSha256Fips180Vectors)
{
    // 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding fills a block of its own,
    // and the bit count of 8,000,000 needs three bytes of the length field.
    const std::string million(1000000, 'a');
    struct Case {
        std::string text;
        bool is224;
        const char *digest;
    } cases[] = {
        {"abc", true, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {kAbc448, true, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {million, true, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
        {"abc", false, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {kAbc448, false, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, false, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases) {
        // Cut to 16 characters, or a failure would print the million-character message.
        SCOPED_TRACE(c.text.substr(0, 16) + (c.is224 ? " 224" : " 256"));
        const size_t n = c.is224 ? 28 : 32;
        unsigned char one[32] = {0};
        // Given a buffer, the one-call form returns that same pointer. The buffer is sized for the
        // longer digest; for SHA-224 only its first 28 bytes are compared.
        EXPECT_EQ(c.is224 ? SHA224_RTSP(c.text.data(), c.text.size(), one) : SHA256_RTSP(c.text.data(), c.text.size(), one),
                  one);
        EXPECT_EQ(hex(one, n), c.digest);

        SHA256_CTX ctx;
        EXPECT_EQ(c.is224 ? SHA224_RTSP_Init(&ctx) : SHA256_RTSP_Init(&ctx), 1);
        // 1000 is 15 blocks and 40 bytes, so the pieces of the long message start at changing
        // offsets within a block and the context must carry the remainder over. The short messages
        // go in as a single piece.
        for (size_t off = 0; off < c.text.size(); off += 1000) {
            const size_t take = std::min<size_t>(1000, c.text.size() - off);
            EXPECT_EQ(c.is224 ? SHA224_RTSP_Update(&ctx, c.text.data() + off, take)
                              : SHA256_RTSP_Update(&ctx, c.text.data() + off, take),
                      1);
        }
        // A null pointer is accepted with length 0 and must leave the state alone, since the
        // digest is checked after it.
        EXPECT_EQ(SHA256_RTSP_Update(&ctx, nullptr, 0), 1);
        unsigned char parts[32] = {0};
        EXPECT_EQ(c.is224 ? SHA224_RTSP_Final(parts, &ctx) : SHA256_RTSP_Final(parts, &ctx), 1);
        EXPECT_EQ(hex(parts, n), c.digest);
    }
}

TEST(RtspDigests, OneCallWithoutDigestUsesOneStaticBuffer)
{
    // With no buffer given, the result lies in storage that the library owns. A caller must copy
    // it before the next such call.
    unsigned char *first = SHA256_RTSP("abc", 3, nullptr);
    EXPECT_EQ(hex(first, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    unsigned char *second = SHA256_RTSP(kAbc448, strlen(kAbc448), nullptr);
    EXPECT_EQ(second, first);
    // Read through the first pointer on purpose: the second call has replaced the digest of "abc"
    // in place.
    EXPECT_EQ(hex(first, 32), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    unsigned char *s224 = SHA224_RTSP("abc", 3, nullptr);
    EXPECT_NE(s224, first);
    EXPECT_EQ(hex(s224, 28), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
}

TEST(RtspDigests, BlockCompressionOfAPaddedBlock)
{
    // "abc" padded by hand to one block: its compressed state is the digest.
    unsigned char block[64] = {'a', 'b', 'c', 0x80};
    // The length is a 64-bit big-endian number in the last eight bytes. 3 bytes are 24 bits, which
    // fits the lowest byte, so the other seven stay zero.
    block[63] = 24;  // the bit count
    SHA256_CTX a, b;
    SHA256_RTSP_Init(&a);
    SHA256_RTSP_Init(&b);
    SHA256_RTSP_Transform(&a, block);
    Brakmont::sha256_block_data_order(&b, block, 1);
    unsigned char digest[32];
    // The state words are written out most significant byte first: h[0] is 0xba7816bf, so k = 0
    // shifts by 24 and gives 0xba, k = 3 shifts by 0 and gives 0xbf. Final is not called, as it
    // would pad a second time.
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) digest[4 * i + k] = (unsigned char)(a.h[i] >> (24 - 8 * k));
    EXPECT_EQ(hex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(memcmp(a.h, b.h, sizeof(a.h)), 0);
}

// A shortened result is a prefix of the SHA-256 digest. Even at 28 bytes it differs from SHA-224,
// which starts from other state words.
TEST(RtspDigests, FinalFollowsTheContextsDigestLength)
{
    struct Case {
        unsigned md_len;
        int result;
        size_t written;
    } cases[] = {{28, 1, 28}, {32, 1, 32}, {20, 1, 20}, {40, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.md_len);
        SHA256_CTX ctx;
        SHA256_RTSP_Init(&ctx);
        SHA256_RTSP_Update(&ctx, "abc", 3);
        // Set after Init and Update, so that only Final works with the changed length.
        ctx.md_len = c.md_len;
        unsigned char out[48];
        // The marker shows which bytes Final wrote. It works because 0xEE does not occur in the
        // digest of "abc"; another message would need that checked again. The 48 bytes leave room
        // to see a write of 40.
        memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(SHA256_RTSP_Final(out, &ctx), c.result);
        for (size_t i = 0; i < sizeof(out); ++i) {
            ASSERT_EQ(out[i] == 0xEE, i >= c.written) << "byte " << i;
        }
        const std::string full = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        EXPECT_EQ(hex(out, c.written), full.substr(0, 2 * c.written));
    }
}

struct Encoding {
    const char *plain;
    const char *base64;
    const char *base32;
    const char *base16;
};

// RFC 4648, section 10.
const Encoding kRfc4648[] = {
    {"", "", "", ""},
    {"f", "Zg==", "MY======", "66"},
    {"fo", "Zm8=", "MZXQ====", "666F"},
    {"foo", "Zm9v", "MZXW6===", "666F6F"},
    {"foob", "Zm9vYg==", "MZXW6YQ=", "666F6F62"},
    {"fooba", "Zm9vYmE=", "MZXW6YTB", "666F6F6261"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "666F6F626172"},
};

TEST(RtspEncodings, Rfc4648VectorsBothWays)
{
    for (const Encoding &e : kRfc4648) {
        SCOPED_TRACE(e.plain);
        const size_t n = strlen(e.plain);
        char out[64];
        unsigned char back[64];

        size_t len = base64_encode(out, e.plain, n);
        EXPECT_EQ(std::string(out, len), e.base64);
        // Integer division rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8
        // characters, and 0 bytes give 0.
        EXPECT_EQ(len, (n + 2) / 3 * 4);
        len = base64_decode(back, e.base64, strlen(e.base64));
        EXPECT_EQ(std::string((char *)back, len), e.plain);

        len = base32_encode(out, e.plain, n);
        EXPECT_EQ(std::string(out, len), e.base32);
        len = base32_decode(back, e.base32, strlen(e.base32));
        EXPECT_EQ(std::string((char *)back, len), e.plain);
        std::string lower(e.base32);
        // tolower is undefined for negative values other than EOF, hence the cast. Digits and "="
        // pass through unchanged.
        for (char &c : lower) c = (char)tolower((unsigned char)c);
        len = base32_decode(back, lower.data(), lower.size());
        EXPECT_EQ(std::string((char *)back, len), e.plain);

        len = base16_encode(out, e.plain, n);
        EXPECT_EQ(std::string(out, len), e.base16);
        lower = e.base16;
        for (char &c : lower) c = (char)tolower((unsigned char)c);
        EXPECT_EQ(base16_decode(back, lower.data(), lower.size()), n);
        EXPECT_EQ(std::string((char *)back, n), e.plain);
    }
}

TEST(RtspEncodings, Base64AlphabetsAndLooseDecoding)
{
    // The first three bytes split into the six-bit values 62, 63, 62, 63, the two places where the
    // standard and URL alphabets differ.
    const unsigned char bytes[] = {0xfb, 0xff, 0xbf, 0xfe};
    char out[16];
    size_t len = base64_encode(out, bytes, sizeof(bytes));
    EXPECT_EQ(std::string(out, len), "+/+//g==");
    len = base64_encode_url(out, bytes, sizeof(bytes));
    EXPECT_EQ(std::string(out, len), "-_-__g==") << "the URL alphabet is padded too";

    struct Case {
        const char *text;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"-_-__g==", {0xfb, 0xff, 0xbf, 0xfe}},
        {"+/-_", {0xfb, 0xff, 0xbf}},      // both alphabets in one text
        {"Zg==", {'f'}},                  // two characters and two "=": one byte
        {"Zm8=", {'f', 'o'}},             // three and one "=": two
        {"Zm8", {'f', 'o'}},              // a short last group
        {"Zm9vY", {'f', 'o', 'o'}},       // a lone character after the last group
        {"*A==", {0x00}},                 // outside both alphabets: zero bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char back[16];
        len = base64_decode(back, c.text, strlen(c.text));
        EXPECT_EQ(std::vector<unsigned char>(back, back + len), c.bytes);
    }
}

TEST(RtspEncodings, Base16UpperCaseOutAndLooseDigitsIn)
{
    const unsigned char bytes[] = {0x00, 0xab, 0xff};
    char out[8];
    EXPECT_EQ(base16_encode(out, bytes, 3), 6u);
    EXPECT_EQ(std::string(out, 6), "00ABFF");
    unsigned char back[4] = {0};
    // "aB" gives 0xab, "zG" gives 0, and the odd fifth character is dropped: 5 / 2 = 2 bytes.
    EXPECT_EQ(base16_decode(back, "aBzG1", 5), 2u) << "length / 2";
    EXPECT_EQ(back[0], 0xab);
    EXPECT_EQ(back[1], 0x00) << "characters other than digits count as 0";
}

}  // namespace
