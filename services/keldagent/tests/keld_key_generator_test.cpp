// The key hierarchy: root-key derivation, the root-key field form, master
// keys and the master-key field form, and the cipher helpers under them.
// Reference values were made with python3 (hashlib) and the openssl CLI.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "keldagent/service/rpc/key_generator.h"
#include "keldagent/utils/keld_cipher.h"

namespace {

using keld::rpc::keyGenertor;
using keld::rpc::RootKeyFieldStep;
namespace ku = keld::utils;

// 70 digits and 58 more make 128 bytes, the one length init() takes for a component. The root key
// below and the cipher texts under it were computed from kC1, kC2, kC3 and kSalt, so a change to
// one of the four makes them stale.
const std::string kC1 = std::string("0123456789012345678901234567890123456789012345678901234567890123456789"
                                    "0123456789012345678901234567890123456789012345678901234567");
const std::string kC2(128, 'a');
std::string ZqComponent()
{
    std::string s;
    for (int i = 0; i < 64; ++i) s += "Zq";
    return s;
}
const std::string kC3 = ZqComponent();
// 32 times four letters is 128 bytes: the salt is held to the same length as the components.
std::string SaltText()
{
    std::string s;
    for (int i = 0; i < 32; ++i) s += "salt";
    return s;
}
const std::string kSalt = SaltText();

// PBKDF2-HMAC-SHA-256 (10000 rounds) of C1^C2^C3 with the salt, by python3.
const char *const kRootKeyHex = "807b3b363cc22b542d48cbc2b3f7bfb4b38bda4a738a83ec36f99a5843e3c44b";
// "db-password-42" under that root key with IV 00..0f, by openssl enc.
const char *const kFieldIV = "AAECAwQFBgcICQoLDA0ODw==";
// The 14 characters get 2 bytes of padding and fill one AES block; the 24 Base64 characters here
// are those 16 bytes.
const char *const kFieldCipher = "6aMqw27HkkMl2sjQ6rso2g==";
// Depends on the clear text alone, as RootKeyCheckText() takes no key. Comparing it after
// decryption is what shows that the key was the right one.
const char *const kFieldCheck = "yh1SGYdo_yQ-FDwjsmp-STEhR4Qf9ifqi7KoyKskFRM=";
// A 32-byte master key stored under the root key, and two texts under it.
const char *const kMasterKey = "mk-one-32-bytes-long-key-for-tes";
// 64 Base64 characters hold 48 bytes: the 32-byte key and a whole block of padding, which is added
// when the text already ends on a block boundary.
const char *const kMkCipher = "bYSaYcKLL7RVYBAxnBet7uwIxFQhPjhRcAX-0T5wnil_GtJiWlJotvaAA9swNoKx";
const char *const kMkIV = "8ODQwLCgkIBwYFBAMCAQAA==";
const char *const kMkCheck = "sI5sBqE0ym68AK02TFiSGZrIOzPnCmFpaTFc5wG4EIY=";

// Gives the raw bytes that encrytDataByRootKey() and addMasterKey() take. EXPECT is used because
// ASSERT does not compile in a function that returns a value; after a bad constant the test goes
// on with whatever out holds.
std::string B64URL(const char *text)
{
    std::string out;
    EXPECT_TRUE(ku::Base64URLDecode(text, out).ok()) << text;
    return out;
}

TEST(KeldKeyGenerator, RootKeyDerivation)
{
    std::string key;
    ASSERT_TRUE(keyGenertor::genRootKey(kC1, kC2, kC3, kSalt, key).ok());
    EXPECT_EQ(ku::HexEncode(key), kRootKeyHex);

    // Lengths count bytes, not characters, so this text is one byte too long although it shows 128
    // letters.
    const std::string two_byte = std::string(127, 'a') + "\xc3\xa9";  // 128 characters, 129 bytes
    // Each row has one wrong part and three good ones, so the refusal can only come from that
    // part. 127 and 129 lie on both sides of the allowed length, and a wrong salt gives the same
    // error text as a wrong component.
    const std::vector<std::vector<std::string>> bad = {
        {std::string(127, 'x'), kC2, kC3, kSalt}, {std::string(129, 'x'), kC2, kC3, kSalt},
        {kC1, std::string(127, 'x'), kC3, kSalt}, {kC1, kC2, "", kSalt},
        {kC1, kC2, kC3, std::string(129, 's')},   {two_byte, kC2, kC3, kSalt},
    };
    for (const auto &b : bad) {
        keyGenertor gen;
        svc::Error err = gen.init(b[0], b[1], b[2], b[3]);
        ASSERT_TRUE(err.failed());
        EXPECT_EQ(err.text(), "invalid size of root key componet");
    }
}

// A root-key field is an IV, a cipher text and an optional check text joined by dots.
// openRootKeyField() reports the step at which it stopped, and the rows reach each kind of
// failure: splitting, decoding either part, decrypting and comparing the check text.
TEST(KeldKeyGenerator, OpensRootKeyFields)
{
    keyGenertor gen;
    ASSERT_TRUE(gen.init(kC1, kC2, kC3, kSalt).ok());
    EXPECT_EQ(keld::rpc::RootKeyCheckText("db-password-42"), kFieldCheck);
    const std::string base = std::string(kFieldIV) + "." + kFieldCipher;
    struct Case {
        std::string text;
        RootKeyFieldStep step;
    };
    // A dot after the cipher text is enough to demand a check: with base + "." the check part
    // exists, is empty and is refused. addMasterKey() treats an empty check text the other way. In
    // the last two rows 16 Base64 characters decode cleanly to 12 bytes, so they fail only at the
    // cipher, which needs a 16-byte IV and whole blocks.
    const std::vector<Case> cases = {
        {base, RootKeyFieldStep::Ok},                                      // no check part
        {base + "." + kFieldCheck, RootKeyFieldStep::Ok},                  // with it
        {base + "." + kFieldCheck + ".ignored.too", RootKeyFieldStep::Ok}, // later parts ignored
        {base + ".", RootKeyFieldStep::VerificationFailed},                // present but empty
        {base + "." + std::string(kFieldCheck).substr(1), RootKeyFieldStep::VerificationFailed},
        {kFieldIV, RootKeyFieldStep::TooFewParts},
        {"", RootKeyFieldStep::TooFewParts},
        {std::string("AAECAwQ*BgcICQoLDA0ODw==.") + kFieldCipher, RootKeyFieldStep::DecodeIV},
        {std::string(kFieldIV) + ".6aMqw27HkkMl2sjQ6rso2g", RootKeyFieldStep::DecodeData},  // no padding
        {std::string("AAECAwQFBgcICQoL.") + kFieldCipher, RootKeyFieldStep::Decrypt},       // 12-byte IV
        {std::string(kFieldIV) + ".6aMqw27HkkMl2sjQ", RootKeyFieldStep::Decrypt},           // 12-byte text
    };
    for (const Case &c : cases) {
        std::string plain;
        keld::rpc::RootKeyFieldResult r = gen.openRootKeyField(c.text, plain);
        EXPECT_EQ(int(r.step), int(c.step)) << c.text << ": " << r.cause.text();
        if (c.step == RootKeyFieldStep::Ok) {
            EXPECT_EQ(plain, "db-password-42");
        } else {
            // A failed open leaves no clear text with the caller, even where decryption worked and
            // only the check text differed.
            EXPECT_TRUE(plain.empty());
            // An inner cause is required for the steps after the split; for TooFewParts the test
            // leaves it open.
            if (c.step != RootKeyFieldStep::TooFewParts) {
                EXPECT_FALSE(r.cause.text().empty()) << c.text;
            }
        }
    }

    // Another component 1 derives another key: the check catches it.
    keyGenertor other;
    ASSERT_TRUE(other.init(std::string(128, '7'), kC2, kC3, kSalt).ok());
    std::string plain;
    auto r = other.openRootKeyField(base + "." + kFieldCheck, plain);
    // Only Ok is ruled out, since a wrong key can be noticed at two places: mostly the padding is
    // already broken, and when the last bytes happen to look like padding, the check text differs.
    EXPECT_NE(int(r.step), int(RootKeyFieldStep::Ok));
}

TEST(KeldKeyGenerator, EncryptsUnderTheRootKey)
{
    keyGenertor gen;
    ASSERT_TRUE(gen.init(kC1, kC2, kC3, kSalt).ok());
    std::string cipher;
    // The caller supplies the IV, so a fixed IV gives a fixed result that can be compared with
    // openssl. The output is raw bytes and must be encoded before it goes into a field.
    ASSERT_TRUE(gen.encrytDataByRootKey("db-password-42", B64URL(kFieldIV), cipher).ok());
    EXPECT_EQ(ku::Base64URLEncode(cipher), kFieldCipher);
    EXPECT_EQ(gen.encrytDataByRootKey("x", "short", cipher).text(), "invalid iv");
}

TEST(KeldKeyGenerator, MasterKeys)
{
    keyGenertor gen;
    ASSERT_TRUE(gen.init(kC1, kC2, kC3, kSalt).ok());
    // addMasterKey() opens the stored key under the root key during the call, so init() must come
    // first. Cipher text and IV are passed as raw bytes, the check as text.
    ASSERT_TRUE(gen.addMasterKey("mk1", B64URL(kMkCipher), B64URL(kMkIV), kMkCheck).ok());
    // A known id is refused even with identical data; the entry is not replaced.
    EXPECT_EQ(gen.addMasterKey("mk1", B64URL(kMkCipher), B64URL(kMkIV), kMkCheck).text(), "master key already exists");
    // kFieldCheck belongs to another clear text, so decryption works and the comparison fails.
    EXPECT_EQ(gen.addMasterKey("mk2", B64URL(kMkCipher), B64URL(kMkIV), kFieldCheck).text(), "verification failed");
    EXPECT_EQ(gen.addMasterKey("mk3", "not a block", B64URL(kMkIV), "").text(), "invalid master key");
    // An empty check text is no check.
    ASSERT_TRUE(gen.addMasterKey("mk4", B64URL(kMkCipher), B64URL(kMkIV), "").ok());

    // Four ids were tried. The two refused ones left no entry, and the others stand in the order
    // they were added.
    ASSERT_EQ(gen.masterKeyList().size(), 2u);
    EXPECT_EQ(gen.masterKeyList()[0].Id, "mk1");
    EXPECT_EQ(gen.masterKeyList()[0].PlainData, kMasterKey);
    EXPECT_EQ(gen.masterKeyList()[1].Id, "mk4");
    // Adding a key does not make it the latest; that takes a call of setLatestMasterKeyId().
    EXPECT_FALSE(gen.masterKeyList()[0].Latest);

    // Without a latest key nothing is encrypted.
    std::string out;
    EXPECT_EQ(gen.encryptDataByMasterKey("x", out).text(), "invalid latest master key ");
    EXPECT_EQ(gen.setLatestMasterKeyId("nope").text(), "invalid latest master key id nope");
    ASSERT_TRUE(gen.setLatestMasterKeyId("mk4").ok());
    EXPECT_TRUE(gen.masterKeyList()[1].Latest);
    EXPECT_FALSE(gen.masterKeyList()[0].Latest);
    EXPECT_EQ(gen.latestMasterKeyId(), "mk4");
}

TEST(KeldKeyGenerator, MasterKeyFieldForm)
{
    keyGenertor gen;
    ASSERT_TRUE(gen.init(kC1, kC2, kC3, kSalt).ok());
    // Both ids get the same stored key, so one openssl text can be opened under either. mk2
    // becomes the latest, and fields that name mk1 must still open.
    ASSERT_TRUE(gen.addMasterKey("mk1", B64URL(kMkCipher), B64URL(kMkIV), kMkCheck).ok());
    ASSERT_TRUE(gen.addMasterKey("mk2", B64URL(kMkCipher), B64URL(kMkIV), kMkCheck).ok());
    ASSERT_TRUE(gen.setLatestMasterKeyId("mk2").ok());

    struct Case {
        std::string text;
        std::string plain;  // expected when error is empty
        std::string error;
    };
    // The length of the IV part picks its reading: 32 characters are hex in either case, 16 are
    // the bytes themselves, and others such as "short" are left for the cipher to refuse. Empty
    // text opens as empty text without an error. Exactly three parts are needed, so "a.b.c.d"
    // fails where the root-key form would ignore the extra part. In the last row 8 Base64
    // characters give 6 bytes, less than a block.
    const std::vector<Case> cases = {
        // Made by openssl enc: any key of the namespace opens, a 32-character
        // IV part is hex, a 16-character one is used as it stands.
        {"mk1.00112233445566778899aabbccddeeff.lg9DFJLyM0LqJFT06tB6EQ==", "hello master", ""},
        {"mk2.00112233445566778899AABBCCDDEEFF.lg9DFJLyM0LqJFT06tB6EQ==", "hello master", ""},
        {"mk1.abcdefghijklmnop.sD2Uf27aRBtHy1jhQYjdTw==", "literal iv text", ""},
        {"", "", ""},
        {"mk1.00112233445566778899aabbccddeeff", "", "invalid encrypted"},
        {"a.b.c.d", "", "invalid encrypted"},
        {"mk9.00112233445566778899aabbccddeeff.lg9DFJLyM0LqJFT06tB6EQ==", "", "invalid lastestMasterKeyId"},
        {"mk1.00112233445566778899aabbccddeeff.lg9DFJLyM0LqJFT06tB6EQ", "", "base64 decode failed, "},
        {"mk1.0011223344556677889zaabbccddeeff.lg9DFJLyM0LqJFT06tB6EQ==", "", "decode iv failed, "},
        {"mk1.short.lg9DFJLyM0LqJFT06tB6EQ==", "", "decrypt failed, invalid iv"},
        {"mk1.00112233445566778899aabbccddeeff.lg9DFJLy", "", "decrypt failed, invalid aes crypted, len: 6"},
    };
    for (const Case &c : cases) {
        std::string out;
        svc::Error err = gen.decryptDataByMasterKey(c.text, out);
        if (c.error.empty()) {
            ASSERT_TRUE(err.ok()) << c.text << ": " << err.text();
            EXPECT_EQ(out, c.plain) << c.text;
        } else {
            ASSERT_TRUE(err.failed()) << c.text;
            // rfind() at position 0 asks for a prefix, so rows that end in a comma and a space
            // leave the inner cause open.
            EXPECT_EQ(err.text().rfind(c.error, 0), 0u) << c.text << ": " << err.text();
        }
    }

    // Round trips under the latest key; every encryption has its own IV.
    std::set<std::string> seen;
    // 0 and 16 bytes each get a full block of padding. The binary text states its length of 10
    // because a plain literal would end at the zero byte.
    const std::vector<std::string> plains = {"", "a", "exactly sixteen!", std::string("\xff\x00\x01 binary", 10),
                                             std::string(1000, 'z')};
    for (const std::string &plain : plains) {
        std::string a, b, back;
        ASSERT_TRUE(gen.encryptDataByMasterKey(plain, a).ok());
        ASSERT_TRUE(gen.encryptDataByMasterKey(plain, b).ok());
        // Text and key are equal, so only the IV can make the two differ. This holds for the empty
        // text too, which is encrypted like the others.
        EXPECT_NE(a, b);
        EXPECT_EQ(a.rfind("mk2.", 0), 0u);
        // 4 is the length of "mk2.", so this finds the dot behind the IV. The IV must be 32 hex
        // digits, the length that decryptDataByMasterKey() reads as hex.
        const size_t dot2 = a.find('.', 4);
        ASSERT_NE(dot2, std::string::npos);
        const std::string iv = a.substr(4, dot2 - 4);
        EXPECT_EQ(iv.size(), 32u);
        EXPECT_EQ(iv.find_first_not_of("0123456789abcdef"), std::string::npos);
        ASSERT_TRUE(gen.decryptDataByMasterKey(a, back).ok());
        EXPECT_EQ(back, plain);
        seen.insert(iv);
    }
    EXPECT_EQ(seen.size(), 5u);
}

TEST(KeldKeyGenerator, MasterKeyIdsWithDotsAndOddKeySizes)
{
    keyGenertor gen;
    ASSERT_TRUE(gen.init(kC1, kC2, kC3, kSalt).ok());
    // A 20-byte stored key: not an AES key size, found at first use.
    std::string cipher;
    const std::string iv = B64URL(kMkIV);
    ASSERT_TRUE(gen.encrytDataByRootKey(std::string(20, 'k'), iv, cipher).ok());
    // The stored key opens and has no check text, so its size of 20 goes unnoticed here and in
    // setLatestMasterKeyId().
    ASSERT_TRUE(gen.addMasterKey("odd", cipher, iv, "").ok());
    ASSERT_TRUE(gen.setLatestMasterKeyId("odd").ok());
    std::string out;
    EXPECT_EQ(gen.encryptDataByMasterKey("x", out).text(), "aes encrypt failed, crypto/aes: invalid key size 20");

    // A 16-byte key (AES-128) works; an id with "." cannot be read back.
    keyGenertor g2;
    ASSERT_TRUE(g2.init(kC1, kC2, kC3, kSalt).ok());
    ASSERT_TRUE(g2.encrytDataByRootKey(std::string(16, 'k'), iv, cipher).ok());
    ASSERT_TRUE(g2.addMasterKey("v1.2", cipher, iv, keld::rpc::RootKeyCheckText(std::string(16, 'k'))).ok());
    ASSERT_TRUE(g2.setLatestMasterKeyId("v1.2").ok());
    ASSERT_TRUE(g2.encryptDataByMasterKey("text", out).ok());
    std::string back;
    // The field starts with "v1.2.", so it splits into four parts where three are allowed.
    EXPECT_EQ(g2.decryptDataByMasterKey(out, back).text(), "invalid encrypted");
}

TEST(KeldCipher, AESDecryptChecksInOrder)
{
    const std::string key(32, 'k');
    const std::string iv(16, 'i');
    std::string out;
    // Two faults at once, a 20-byte key and empty data: the key is reported, so its size is
    // checked before the data. The calls below have one fault each.
    EXPECT_EQ(ku::AESDecrypt("", std::string(20, 'k'), iv, out).text(), "crypto/aes: invalid key size 20");
    EXPECT_EQ(ku::AESDecrypt("", key, iv, out).text(), "invalid aes crypted, len: 0");
    EXPECT_EQ(ku::AESDecrypt(std::string(20, 'c'), key, iv, out).text(), "invalid aes crypted, len: 20");
    EXPECT_EQ(ku::AESDecrypt(std::string(16, 'c'), key, std::string(8, 'i'), out).text(), "invalid iv");
}

TEST(KeldCipher, PadRemoval)
{
    struct Case {
        std::string data;
        std::string out;
        std::string error;
    };
    // The last byte tells how many bytes to drop: 1 drops itself, 13 leaves "abc", 16 empties a
    // whole block. 200 exceeds the 16 bytes present and has its own message; it must be read as
    // unsigned, since char may be signed. 17 fits into 32 bytes but is longer than a block. In the
    // row ending in 2, 3, 3 the pad length 3 covers a byte that is 2.
    const std::vector<Case> cases = {
        {std::string("0123456789abcde") + char(1), "0123456789abcde", ""},
        {std::string(16, char(16)), "", ""},
        {std::string("abc") + std::string(13, char(13)), "abc", ""},
        {std::string(15, 'x') + char(200), "", "length(16) smaller than unpadding(200)"},
        // A pad of 0, longer than a block, or with differing bytes is what a
        // wrong key leaves: refused instead of handed back as text.
        {std::string(15, 'x') + char(0), "", "invalid padding"},
        {std::string(32, char(17)), "", "invalid padding"},
        {std::string(13, 'x') + char(2) + char(3) + char(3), "", "invalid padding"},
        {"", "", "invalid padding"},
    };
    for (const Case &c : cases) {
        std::string out;
        svc::Error err = ku::PKCS5UnPadding(c.data, out);
        if (c.error.empty()) {
            ASSERT_TRUE(err.ok()) << err.text();
            EXPECT_EQ(out, c.out);
        } else {
            EXPECT_EQ(err.text(), c.error);
        }
    }
}

TEST(KeldCipher, Base64Forms)
{
    // The first three bytes split into the 6-bit values 62, 63, 63, 62, the only two values for
    // which the alphabets use different characters.
    const std::string bytes = "\xfb\xff\xfe hi";
    EXPECT_EQ(ku::Base64StdEncode(bytes), "+//+IGhp");
    EXPECT_EQ(ku::Base64URLEncode(bytes), "-__-IGhp");
    EXPECT_EQ(ku::Base64URLEncode("a"), "YQ==");
    EXPECT_EQ(ku::Base64URLEncode("ab"), "YWI=");
    EXPECT_EQ(ku::Base64StdEncode(""), "");
    struct Case {
        bool url;
        std::string text;
        std::string out;
        std::string error;
    };
    // Line breaks inside the text are skipped, a space is not. The number in an error is an offset
    // into the input: for "YQ" and "YQ=" it is the end, where padding is missing, and for
    // "YQ==YQ==" it is 4, the first character after the finished text.
    const std::vector<Case> cases = {
        {true, "-__-IGhp", bytes, ""},
        {false, "+//+IGhp", bytes, ""},
        {true, "YQ==", "a", ""},
        {true, "YWI=", "ab", ""},
        {true, "YW\r\nI=", "ab", ""},
        {true, "", "", ""},
        {true, "+//+IGhp", "", "illegal base64 data at input byte 0"},
        {false, "-__-IGhp", "", "illegal base64 data at input byte 0"},
        {true, "YQ", "", "illegal base64 data at input byte 2"},
        {true, "YQ=", "", "illegal base64 data at input byte 3"},
        {true, "Y===", "", "illegal base64 data at input byte 1"},
        {true, "YQ==YQ==", "", "illegal base64 data at input byte 4"},
        {true, "YQ=x", "", "illegal base64 data at input byte 3"},
        {true, "YW I=", "", "illegal base64 data at input byte 2"},
    };
    for (const Case &c : cases) {
        std::string out;
        svc::Error err = c.url ? ku::Base64URLDecode(c.text, out) : ku::Base64StdDecode(c.text, out);
        if (c.error.empty()) {
            ASSERT_TRUE(err.ok()) << c.text << ": " << err.text();
            EXPECT_EQ(out, c.out) << c.text;
        } else {
            EXPECT_EQ(err.text(), c.error) << c.text;
        }
    }
}

TEST(KeldCipher, Hex)
{
    EXPECT_EQ(ku::HexEncode(std::string("\x00\xab\x10", 3)), "00ab10");
    std::string out;
    ASSERT_TRUE(ku::HexDecode("00AB10", out).ok());
    EXPECT_EQ(out, std::string("\x00\xab\x10", 3));
    EXPECT_TRUE(ku::HexDecode("abc", out).failed());
    EXPECT_TRUE(ku::HexDecode("zz", out).failed());
    // SHA256Encrypt() returns the digest as raw bytes, hence the HexEncode(). The expected value
    // is the well-known SHA-256 result for "abc".
    EXPECT_EQ(ku::HexEncode(ku::SHA256Encrypt("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
