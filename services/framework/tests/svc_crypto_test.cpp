// AES-CBC helpers, random bytes, the short-token pieces and the RSA key pair, checked against the
// openssl command-line tool and OpenSSL's own OAEP encryption.
#include <gtest/gtest.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "tests/support/test_env.h"
#include "utils/crypto.h"
#include "utils/encoding.h"
#include "utils/short_token.h"

using namespace svc;
using namespace svc::utils;
using qorv::test::TempDir;

namespace {

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string bytes(size_t n, char start)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back((char)(start + i));
    return s;
}

TEST(Crypto, PKCS5PaddingTable)
{
    struct Case {
        size_t len, block, added;
    } cases[] = {{16, 16, 16}, {0, 16, 16}, {15, 16, 1}, {17, 16, 15}, {5, 8, 3}};
    for (const auto &c : cases) {
        std::string in(c.len, 'a');
        std::string out = PKCS5Padding(in, c.block);
        ASSERT_EQ(out.size(), c.len + c.added) << c.len;
        EXPECT_EQ(out.substr(0, c.len), in);
        for (size_t i = c.len; i < out.size(); ++i) EXPECT_EQ((unsigned char)out[i], c.added);
    }
}

TEST(Crypto, AESEncryptMatchesOpensslForEveryKeySize)
{
    TempDir dir("svcaes");
    std::string iv = bytes(16, 'A');
    std::string plain = "recording media password, 37 bytes.";
    for (size_t klen : {16u, 24u, 32u}) {
        std::string key = bytes(klen, 'a');
        std::string out;
        ASSERT_TRUE(AESEncrypt(plain, key, iv, out).ok()) << klen;
        EXPECT_EQ(out.size(), 48u);
        ASSERT_TRUE(qorv::test::write_file(dir.file("in"), plain));
        std::string expect = run("openssl enc -aes-" + std::to_string(klen * 8) + "-cbc -K " + HexEncode(key) + " -iv " +
                                 HexEncode(iv) + " -in " + dir.file("in"));
        EXPECT_EQ(HexEncode(out), HexEncode(expect)) << klen;
    }
}

TEST(Crypto, AESEncryptRefusesBadKeysAndIVs)
{
    std::string out;
    Error err = AESEncrypt("x", std::string(20, 'k'), std::string(16, 'i'), out);
    EXPECT_EQ(err.text(), "crypto/aes: invalid key size 20");
    err = AESEncrypt("x", std::string(16, 'k'), std::string(8, 'i'), out);
    EXPECT_EQ(err.text(), "invalid iv");
    err = DeviceAESEncrypt("x", std::string(16, 'k'), std::string(17, 'i'), out);
    EXPECT_EQ(err.text(), "invalid iv");
    err = DeviceAESEncrypt("x", std::string(15, 'k'), std::string(16, 'i'), out);
    EXPECT_EQ(err.text(), "crypto/aes: invalid key size 15");
}

TEST(Crypto, DeviceAESEncryptsWholeBlocksOnly)
{
    TempDir dir("svcaes");
    std::string key = bytes(16, 'k');
    std::string iv = bytes(16, '0');
    std::string data = bytes(40, 'A');
    std::string out;
    ASSERT_TRUE(DeviceAESEncrypt(data, key, iv, out).ok());
    ASSERT_EQ(out.size(), 40u);
    EXPECT_EQ(out.substr(32), data.substr(32));
    ASSERT_TRUE(qorv::test::write_file(dir.file("in"), data.substr(0, 32)));
    std::string expect = run("openssl enc -aes-128-cbc -nopad -K " + HexEncode(key) + " -iv " + HexEncode(iv) +
                             " -in " + dir.file("in"));
    EXPECT_EQ(HexEncode(out.substr(0, 32)), HexEncode(expect));

    std::string small = "ten bytes!";
    ASSERT_TRUE(DeviceAESEncrypt(small, key, iv, out).ok());
    EXPECT_EQ(out, small);
    ASSERT_TRUE(DeviceAESEncrypt("", key, iv, out).ok());
    EXPECT_EQ(out, "");
}

TEST(Crypto, RandomBytes)
{
    std::string a, b;
    ASSERT_TRUE(GenRandStringBytes(32, a).ok());
    ASSERT_TRUE(GenRandStringBytes(32, b).ok());
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    ASSERT_TRUE(GenRandStringBytes(0, a).ok());
    EXPECT_TRUE(a.empty());
}

// The short-token pieces: draws kept per thread never repeat, not even
// across a fork, and the signature is plain HMAC-SHA256 (RFC 4231, case 2).
TEST(ShortToken, RandomDrawsUUIDsAndSignature)
{
    std::set<std::string> seen;
    for (size_t n : {1u, 7u, 16u, 100u, 127u, 128u, 129u, 600u}) {
        for (int i = 0; i < 50; ++i) {
            std::string b(n, '\0');
            ASSERT_TRUE(RandomBytes(reinterpret_cast<unsigned char *>(&b[0]), n));
            if (n >= 7) {
                EXPECT_TRUE(seen.insert(b).second) << "draw of " << n << " repeated";
            }
        }
    }
    const std::string u = GenUUID();
    ASSERT_EQ(u.size(), 32u);
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(u[12], '4');
    EXPECT_NE(std::string("89ab").find(u[16]), std::string::npos);

    // A child forked with a part-used block must not hand out the bytes
    // the parent hands out next.
    unsigned char warm[3];
    ASSERT_TRUE(RandomBytes(warm, sizeof warm));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsigned char c[32];
        const bool ok = RandomBytes(c, sizeof c);
        _exit(ok && write(fds[1], c, sizeof c) == (ssize_t)sizeof c ? 0 : 1);
    }
    close(fds[1]);
    unsigned char child[32] = {0}, mine[32];
    ASSERT_EQ(read(fds[0], child, sizeof child), (ssize_t)sizeof child);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(RandomBytes(mine, sizeof mine));
    EXPECT_NE(memcmp(child, mine, sizeof mine), 0);

    EXPECT_EQ(GenSignatureStr("what do ya want for nothing?", "Jefe"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(GenSignatureStr("what do ya want for nothing?", "Jefe"),
              GenSignatureStr("what do ya want for nothing?", "Jefe"));
    EXPECT_NE(GenSignatureStr("what do ya want for nothing?", "Jefe2"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// OAEP encryption under the helper's public key (PKCS#1 PEM) with the
// given hash.
std::string oaep_encrypt(const std::string &pub_pem, const EVP_MD *md, const std::string &plain)
{
    EVP_PKEY *pk = nullptr;
    OSSL_DECODER_CTX *dctx =
        OSSL_DECODER_CTX_new_for_pkey(&pk, "PEM", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pub_pem.data());
    size_t plen = pub_pem.size();
    bool ok = dctx != nullptr && OSSL_DECODER_from_data(dctx, &p, &plen) == 1 && pk != nullptr;
    OSSL_DECODER_CTX_free(dctx);
    if (!ok) return "";
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pk, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md);
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md);
    size_t len = 0;
    EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(plain.data()), plain.size());
    std::string out(len, '\0');
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(&out[0]), &len,
                     reinterpret_cast<const unsigned char *>(plain.data()), plain.size());
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pk);
    return out;
}

TEST(Crypto, RSAKeyPairAndOAEPWithSHA1)
{
    auto rsa = NewRSAHelper();
    EXPECT_EQ(rsa->GetPublicKey(), "");
    std::string out;
    EXPECT_FALSE(rsa->Decrypt("x", out).ok());
    ASSERT_TRUE(rsa->GenRSAKey().ok());
    EXPECT_EQ(rsa->GetPublicKey().rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u) << rsa->GetPublicKey();
    EXPECT_EQ(rsa->GetPrivateKeyPem().rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

    // 2048 bits, exponent 65537, as the openssl tool reads the private key.
    TempDir dir("svcrsa");
    ASSERT_TRUE(qorv::test::write_file(dir.file("k.pem"), rsa->GetPrivateKeyPem()));
    std::string text = run("openssl rsa -in " + dir.file("k.pem") + " -noout -text 2>&1");
    EXPECT_NE(text.find("2048 bit"), std::string::npos) << text;
    EXPECT_NE(text.find("publicExponent: 65537"), std::string::npos) << text;

    std::string secret = "media-password-0123456789";
    std::string c1 = oaep_encrypt(rsa->GetPublicKey(), EVP_sha1(), secret);
    ASSERT_FALSE(c1.empty());
    ASSERT_TRUE(rsa->Decrypt(c1, out).ok());
    EXPECT_EQ(out, secret);

    std::string c256 = oaep_encrypt(rsa->GetPublicKey(), EVP_sha256(), secret);
    ASSERT_FALSE(c256.empty());
    EXPECT_FALSE(rsa->Decrypt(c256, out).ok());
    EXPECT_FALSE(rsa->Decrypt("garbage", out).ok());
}

TEST(Encoding, RoundTripsAndStrictness)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back((char)i);
    std::string back;
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
        std::string s = all.substr(0, n);
        ASSERT_TRUE(Base64StdDecode(Base64StdEncode(s), back));
        EXPECT_EQ(back, s);
        ASSERT_TRUE(Base64URLDecode(Base64URLEncode(s), back));
        EXPECT_EQ(back, s);
        ASSERT_TRUE(Base64URLPaddedDecode(Base64URLPaddedEncode(s), back));
        EXPECT_EQ(back, s);
        ASSERT_TRUE(HexDecode(HexEncode(s), back));
        EXPECT_EQ(back, s);
    }
    EXPECT_EQ(Base64StdEncode("ab?"), "YWI/");
    EXPECT_EQ(Base64URLEncode("ab?"), "YWI_");
    EXPECT_EQ(Base64StdEncode("a"), "YQ==");
    EXPECT_EQ(Base64URLEncode("a"), "YQ");
    EXPECT_FALSE(Base64StdDecode("YQ", back));
    EXPECT_FALSE(Base64URLDecode("YQ==", back));
    EXPECT_FALSE(Base64URLDecode("Y", back));
    // The sealed-secret form: URL-safe letters with the padding kept.
    EXPECT_EQ(Base64URLPaddedEncode("ab?>"), "YWI_Pg==");
    EXPECT_FALSE(Base64URLPaddedDecode("YWI/Pg==", back));
    EXPECT_FALSE(Base64URLPaddedDecode("YWI_Pg", back));
    EXPECT_FALSE(Base64StdDecode("YR==", back));  // non-zero spare bits
    EXPECT_FALSE(HexDecode("abc", back));
    EXPECT_FALSE(HexDecode("zz", back));
}

TEST(Encoding, PathSegmentsIdsAndUtf8)
{
    const std::pair<std::string, std::string> paths[] = {
        {"34020000001320000001", "34020000001320000001"},
        {"cam-1_a.b~", "cam-1_a.b~"},
        {"a?token=x", "a%3Ftoken%3Dx"},
        {"../x", "..%2Fx"},
        {"a\r\nb", "a%0D%0Ab"},
        {"a b#c%", "a%20b%23c%25"},
        {"\xe5\xa4\xa7", "%E5%A4%A7"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto &[in, want] : paths) EXPECT_EQ(PathEscape(in), want) << in;
    const std::pair<std::string, bool> ids[] = {
        {"34020000001320000001", true}, {"3402000000132000000", false}, {"340200000013200000011", false},
        {"3402000000132000000a", false}, {"34020000001320009917?x=1#frag", false}, {"", false},
        {std::string("3402000000132000000\0", 20), false}};
    for (const auto &[id, want] : ids) EXPECT_EQ(IsGB28181Id(id), want) << id;
    const std::pair<std::string, bool> texts[] = {
        {"", true}, {"ascii", true}, {"\xe5\xa4\xa7", true}, {"\xf0\x9f\x98\x80", true},
        {"a\xe3", false}, {"a\xcf", false}, {"\xe5\xa4", false}, {"\x80", false}, {"\xc0\xaf", false},
        {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xff", false}, {"\xb4\xf3", false}};
    for (const auto &[t, want] : texts) EXPECT_EQ(ValidUTF8(t), want) << t.size();
}

}  // namespace
