// Media password record, AES-256-CBC frame cipher and the RSA key exchange
// of message 0x0103.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"
#include "tolm/media_cipher.h"
#include "tolm/tolm_message.h"
#include "tolm/tolm_reader.h"

using qorv::test::read_file;
using qorv::test::run_command;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes from_hex(const std::string &hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return b;
}

std::string to_hex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

// NIST SP 800-38A, F.2.5 / F.2.6 (CBC-AES256).
const std::string kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kNistIv = "000102030405060708090a0b0c0d0e0f";
const std::string kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const std::string kNistCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

std::string record(const std::string &extra = "")
{
    return "{\"encrypt_enable\":1,\"encrypted_key\":\"" + kNistKey + "\",\"iv\":\"" + kNistIv + "\"" + extra + "}";
}

CipherInfo_t nist_cipher(int iframe, int pframe, int aframe)
{
    CipherInfo_t c{};
    c.enable = 1;
    Bytes k = from_hex(kNistKey), iv = from_hex(kNistIv);
    memcpy(c.key, k.data(), 32);
    memcpy(c.iv, iv.data(), 16);
    c.iframe_len = iframe;
    c.pframe_len = pframe;
    c.aframe_len = aframe;
    return c;
}

// One key pair for the whole suite: generating RSA keys is slow under the
// sanitizers.
RsaVerify &server_key()
{
    static RsaVerify *rsa = [] {
        auto *r = new RsaVerify;
        EXPECT_EQ(r->generate_rsa_key(), 0);
        return r;
    }();
    return *rsa;
}

RsaVerify &peer_key()
{
    static RsaVerify *rsa = [] {
        auto *r = new RsaVerify;
        EXPECT_EQ(r->generate_rsa_key(), 0);
        return r;
    }();
    return *rsa;
}

bool openssl_available() { return run_command("openssl version > /dev/null 2>&1") == 0; }

}  // namespace

// ------------------------------------------------------------------ record

TEST(CipherRecord, DefaultsWithOnlyKeyAndIv)
{
    CipherInfo_t c{};
    ASSERT_EQ(qlmedia_parse_cipher(record().c_str(), &c), 0);
    EXPECT_EQ(c.enable, 1u);
    EXPECT_EQ(c.iframe_len, 128);
    EXPECT_EQ(c.pframe_len, 0);
    EXPECT_EQ(c.aframe_len, -1);
    EXPECT_EQ(to_hex(c.key, 32), kNistKey);
    EXPECT_EQ(to_hex(c.iv, 16), kNistIv);
}

TEST(CipherRecord, ParseTable)
{
    const std::string k64 = kNistKey;
    const std::string iv32 = kNistIv;
    struct Case {
        const char *name;
        std::string text;
        int rc;
        uint32_t enable;
        int i, p, a;
    } cases[] = {
        {"all keys", "{\"encrypt_enable\":1,\"encrypted_key\":\"" + k64 + "\",\"iv\":\"" + iv32 +
                         "\",\"iframe_len\":256,\"pframe_len\":32,\"aframe_len\":0}",
         0, 1, 256, 32, 0},
        {"spaces and line breaks",
         "{\n  \"encrypt_enable\" : 1 ,\n  \"encrypted_key\" : \"" + k64 + "\",\n  \"iv\" : \"" + iv32 +
             "\",\n  \"iframe_len\" :  64\n}",
         0, 1, 64, 0, -1},
        {"other key order", "{\"iv\":\"" + iv32 + "\",\"aframe_len\":16,\"encrypted_key\":\"" + k64 + "\"}", 0, 0, 128,
         0, 16},
        {"disabled", "{\"encrypt_enable\":0,\"encrypted_key\":\"" + k64 + "\",\"iv\":\"" + iv32 + "\"}", 0, 0, 128, 0,
         -1},
        {"number written as text", record(",\"iframe_len\":\"96\""), 0, 1, 96, 0, -1},
        {"negative whole-frame length", record(",\"pframe_len\":-1"), 0, 1, 128, -1, -1},
        {"key of 65 characters", "{\"encrypted_key\":\"" + k64 + "0\",\"iv\":\"" + iv32 + "\"}", -1, 0, 0, 0, 0},
        {"key missing", "{\"encrypt_enable\":1,\"iv\":\"" + iv32 + "\"}", -1, 0, 0, 0, 0},
        {"iv missing", "{\"encrypt_enable\":1,\"encrypted_key\":\"" + k64 + "\"}", -1, 0, 0, 0, 0},
        {"iv of 33 characters", "{\"encrypted_key\":\"" + k64 + "\",\"iv\":\"" + iv32 + "0\"}", -1, 0, 0, 0, 0},
        {"key without closing quote", "{\"iv\":\"" + iv32 + "\",\"encrypted_key\":\"" + k64, -1, 0, 0, 0, 0},
        {"non-hex key", "{\"encrypted_key\":\"" + k64.substr(0, 63) + "g\",\"iv\":\"" + iv32 + "\"}", -1, 0, 0, 0, 0},
        {"non-hex iv", "{\"encrypted_key\":\"" + k64 + "\",\"iv\":\"" + iv32.substr(0, 31) + "z\"}", -1, 0, 0, 0, 0},
        {"blank inside key", "{\"encrypted_key\":\"" + k64.substr(0, 62) + " 0\",\"iv\":\"" + iv32 + "\"}", -1, 0, 0, 0,
         0},
        {"odd digit count", "{\"encrypted_key\":\"" + k64.substr(0, 63) + "\",\"iv\":\"" + iv32 + "\"}", -1, 0, 0, 0,
         0},
        {"length below -1", record(",\"iframe_len\":-2"), -1, 0, 0, 0, 0},
        {"length not a number", record(",\"aframe_len\":abc"), -1, 0, 0, 0, 0},
        {"length out of range", record(",\"iframe_len\":99999999999"), -1, 0, 0, 0, 0},
        {"empty text", "", -1, 0, 0, 0, 0},
        {"not a record", "hello", -1, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        CipherInfo_t info;
        memset(&info, 0xEE, sizeof(info));
        CipherInfo_t before = info;
        int rc = qlmedia_parse_cipher(c.text.c_str(), &info);
        EXPECT_EQ(rc, c.rc) << c.name;
        if (rc == 0) {
            EXPECT_EQ(info.enable, c.enable) << c.name;
            EXPECT_EQ(info.iframe_len, c.i) << c.name;
            EXPECT_EQ(info.pframe_len, c.p) << c.name;
            EXPECT_EQ(info.aframe_len, c.a) << c.name;
            EXPECT_EQ(to_hex(info.key, 32), kNistKey) << c.name;
        } else {
            EXPECT_EQ(0, memcmp(&info, &before, sizeof(info))) << c.name << ": record changed on failure";
        }
    }
}

TEST(CipherRecord, HexDigits)
{
    // Upper-case digits mean the same as lower-case ones.
    std::string upper = kNistKey;
    for (auto &ch : upper) ch = (char)toupper((unsigned char)ch);
    CipherInfo_t a{}, b{};
    ASSERT_EQ(qlmedia_parse_cipher(record().c_str(), &a), 0);
    std::string text = "{\"encrypted_key\":\"" + upper + "\",\"iv\":\"" + kNistIv + "\"}";
    ASSERT_EQ(qlmedia_parse_cipher(text.c_str(), &b), 0);
    EXPECT_EQ(0, memcmp(a.key, b.key, 32));

    // A shorter key fills its first bytes and leaves the rest zero.
    CipherInfo_t s{};
    ASSERT_EQ(qlmedia_parse_cipher("{\"encrypted_key\":\"a1b2\",\"iv\":\"ff\"}", &s), 0);
    EXPECT_EQ(s.key[0], 0xA1);
    EXPECT_EQ(s.key[1], 0xB2);
    for (int i = 2; i < 32; ++i) EXPECT_EQ(s.key[i], 0) << i;
    EXPECT_EQ(s.iv[0], 0xFF);
    EXPECT_EQ(s.iv[1], 0);
}

TEST(CipherRecord, UnterminatedBytes)
{
    // The plaintext of an RSA decryption is not terminated: the length form
    // reads only the bytes given.
    std::string text = record(",\"iframe_len\":32");
    std::unique_ptr<char[]> exact(new char[text.size()]);
    memcpy(exact.get(), text.data(), text.size());
    CipherInfo_t c{};
    ASSERT_EQ(qlmedia_parse_cipher(exact.get(), (int)text.size(), &c), 0);
    EXPECT_EQ(c.iframe_len, 32);
    // Cut inside the iv: refused.
    EXPECT_EQ(qlmedia_parse_cipher(exact.get(), (int)text.find(kNistIv) + 10, &c), -1);
    EXPECT_EQ(qlmedia_parse_cipher(nullptr, &c), -1);
    EXPECT_EQ(qlmedia_parse_cipher(text.c_str(), nullptr), -1);
    EXPECT_EQ(qlmedia_parse_cipher(exact.get(), QLMEDIA_MAX_RECORD_LEN + 1, &c), -1);
    qlmedia_clear_cipher(&c);
    CipherInfo_t zero{};
    EXPECT_EQ(0, memcmp(&c, &zero, sizeof(c)));
}

// ------------------------------------------------------------------ AES

TEST(CipherAes, NistVector)
{
    Bytes key = from_hex(kNistKey), iv = from_hex(kNistIv);
    Bytes data = from_hex(kNistPlain);
    ASSERT_EQ(qlmedia_encrypt(data.data(), (int)data.size(), data.data(), key.data(), iv.data(), 64), 0);
    EXPECT_EQ(to_hex(data.data(), 16), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
    EXPECT_EQ(to_hex(data.data(), data.size()), kNistCipher);
    ASSERT_EQ(qlmedia_decrypt(data.data(), (int)data.size(), data.data(), key.data(), iv.data(), 64), 0);
    EXPECT_EQ(to_hex(data.data(), data.size()), kNistPlain);

    // Into a separate output buffer: the whole data arrives, tail included.
    Bytes in = from_hex(kNistCipher);
    in.push_back(0x42);
    Bytes out(in.size(), 0);
    ASSERT_EQ(qlmedia_decrypt(in.data(), (int)in.size(), out.data(), key.data(), iv.data(), -1), 0);
    EXPECT_EQ(to_hex(out.data(), 64), kNistPlain);
    EXPECT_EQ(out[64], 0x42);
    qlmedia_decrypt_init();
}

TEST(CipherAes, LengthRule)
{
    Bytes key = from_hex(kNistKey), iv = from_hex(kNistIv);
    struct Case {
        const char *name;
        int frame;
        int length;
        int processed;
    } cases[] = {
        {"audio frame of 100 with whole-frame length", 100, -1, 96},
        {"key frame shorter than the I-frame length", 50, 128, 48},
        {"length 0 does nothing", 64, 0, 0},
        {"exact multiple", 64, 32, 32},
        {"length not a multiple of 16", 64, 20, 16},
        {"frame of 15 bytes", 15, -1, 0},
        {"empty frame", 0, -1, 0},
        {"length equal to frame", 48, 48, 48},
    };
    for (const auto &c : cases) {
        Bytes plain(c.frame > 0 ? (size_t)c.frame : 0);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = (unsigned char)(i * 13 + 1);
        // Exactly sized heap buffer: no byte past the frame may be touched.
        std::unique_ptr<unsigned char[]> buf(new unsigned char[plain.size() + 1]);
        if (!plain.empty()) memcpy(buf.get(), plain.data(), plain.size());
        ASSERT_EQ(qlmedia_encrypt(buf.get(), c.frame, buf.get(), key.data(), iv.data(), c.length), 0) << c.name;
        // The processed blocks equal an independent whole-block encryption.
        if (c.processed > 0) {
            Bytes ref(plain.begin(), plain.begin() + c.processed);
            ASSERT_EQ(qlmedia_encrypt(ref.data(), (int)ref.size(), ref.data(), key.data(), iv.data(), -1), 0);
            EXPECT_EQ(0, memcmp(buf.get(), ref.data(), ref.size())) << c.name;
            EXPECT_NE(0, memcmp(buf.get(), plain.data(), (size_t)c.processed)) << c.name;
        }
        // Bytes behind the processed part are as they were.
        for (int i = c.processed; i < c.frame; ++i) EXPECT_EQ(buf[(size_t)i], plain[(size_t)i]) << c.name << " @" << i;
        ASSERT_EQ(qlmedia_decrypt(buf.get(), c.frame, buf.get(), key.data(), iv.data(), c.length), 0) << c.name;
        if (!plain.empty()) {
            EXPECT_EQ(0, memcmp(buf.get(), plain.data(), plain.size())) << c.name;
        }
    }
    EXPECT_EQ(qlmedia_decrypt(nullptr, 16, nullptr, key.data(), iv.data(), -1), -1);
    unsigned char b[16] = {};
    EXPECT_EQ(qlmedia_decrypt(b, 16, b, nullptr, iv.data(), -1), -1);
    EXPECT_EQ(qlmedia_decrypt(b, -1, b, key.data(), iv.data(), -1), -1);
}

TEST(CipherAes, EveryFrameStartsFromTheSameIv)
{
    // The stored and sent format chains each frame from the record's IV.
    Bytes key = from_hex(kNistKey), iv = from_hex(kNistIv);
    Bytes a = from_hex(kNistPlain), b = from_hex(kNistPlain);
    qlmedia_encrypt(a.data(), 64, a.data(), key.data(), iv.data(), 64);
    qlmedia_encrypt(b.data(), 64, b.data(), key.data(), iv.data(), 64);
    EXPECT_EQ(a, b);
    EXPECT_EQ(to_hex(a.data(), 64), kNistCipher);
}

TEST(CipherAes, FrameKinds)
{
    struct Case {
        uint32_t type;
        int expected_len;
    } cases[] = {{250, 128}, {251, 32}, {249, -1}, {252, 0}, {253, 0}};
    CipherInfo_t c = nist_cipher(128, 32, -1);
    for (const auto &k : cases) EXPECT_EQ(qlmedia_cipher_length(&c, k.type), k.expected_len) << k.type;

    // Decrypting a frame by the record: a P frame of 40 bytes with length 32.
    Bytes plain(40);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = (unsigned char)i;
    Bytes frame = plain;
    ASSERT_EQ(qlmedia_encrypt_frame(&c, 251, frame.data(), (int)frame.size()), 0);
    EXPECT_NE(0, memcmp(frame.data(), plain.data(), 32));
    EXPECT_EQ(0, memcmp(frame.data() + 32, plain.data() + 32, 8));
    ASSERT_EQ(qlmedia_decrypt_frame(&c, 251, frame.data(), (int)frame.size()), 0);
    EXPECT_EQ(frame, plain);
    // Type 252 and a disabled record leave the frame alone.
    ASSERT_EQ(qlmedia_decrypt_frame(&c, 252, frame.data(), (int)frame.size()), 0);
    EXPECT_EQ(frame, plain);
    c.enable = 0;
    ASSERT_EQ(qlmedia_decrypt_frame(&c, 250, frame.data(), (int)frame.size()), 0);
    EXPECT_EQ(frame, plain);
    EXPECT_EQ(qlmedia_decrypt_frame(nullptr, 250, frame.data(), (int)frame.size()), -1);
}

TEST(CipherAes, MatchesOpensslCli)
{
    if (!openssl_available()) GTEST_SKIP() << "openssl command not installed";
    TempDir dir("cipher");
    ASSERT_FALSE(dir.path().empty());
    Bytes plain(160);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = (unsigned char)(i * 31 + 7);
    ASSERT_TRUE(write_file(dir.file("plain"), std::string(plain.begin(), plain.end())));
    std::string cmd = "openssl enc -aes-256-cbc -nopad -K " + kNistKey + " -iv " + kNistIv + " -in " +
                      dir.file("plain") + " -out " + dir.file("cli") + " 2>/dev/null";
    ASSERT_EQ(run_command(cmd), 0);
    std::string cli = read_file(dir.file("cli"));
    Bytes key = from_hex(kNistKey), iv = from_hex(kNistIv);
    Bytes ours = plain;
    ASSERT_EQ(qlmedia_encrypt(ours.data(), (int)ours.size(), ours.data(), key.data(), iv.data(), -1), 0);
    EXPECT_EQ(std::string(ours.begin(), ours.end()), cli);
}

// ------------------------------------------------------------------ RSA

TEST(CipherRsa, KeyTexts)
{
    RsaVerify &rsa = server_key();
    ASSERT_TRUE(rsa.has_key());
    EXPECT_EQ(rsa.get_key_bits(), 2048);
    std::string pub = rsa.get_public_key();
    EXPECT_EQ(pub.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u) << pub;
    EXPECT_NE(pub.find("-----END RSA PUBLIC KEY-----"), std::string::npos);
    EXPECT_LT(pub.size(), 512u);  // fits the handshake's public key field
    std::string priv = rsa.get_private_key();
    EXPECT_EQ(priv.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_NE(pub, peer_key().get_public_key());

    RsaVerify none;
    EXPECT_FALSE(none.has_key());
    EXPECT_EQ(none.get_public_key(), "");
    EXPECT_EQ(none.get_private_key(), "");
    unsigned char out[512];
    int out_len = sizeof(out);
    const unsigned char msg[4] = {1, 2, 3, 4};
    EXPECT_EQ(none.crypt_by_rsa_public_key(msg, 4, out, out_len), -1);
    EXPECT_EQ(none.decrypt_by_rsa_private_key(msg, 4, out, out_len), -1);
}

TEST(CipherRsa, OwnKeyRoundTripAndLimits)
{
    RsaVerify &rsa = server_key();
    struct Case {
        int len;
        bool ok;
    } cases[] = {{1, true}, {100, true}, {214, true}, {215, false}, {0, false}};
    for (const auto &c : cases) {
        Bytes msg((size_t)std::max(c.len, 1), 0x5c);
        unsigned char ct[512];
        int ct_len = sizeof(ct);
        int rc = rsa.crypt_by_rsa_public_key(msg.data(), c.len, ct, ct_len);
        EXPECT_EQ(rc == 0, c.ok) << c.len;
        if (rc != 0) continue;
        EXPECT_EQ(ct_len, 256);
        unsigned char pt[512];
        int pt_len = sizeof(pt);
        ASSERT_EQ(rsa.decrypt_by_rsa_private_key(ct, ct_len, pt, pt_len), 0) << c.len;
        ASSERT_EQ(pt_len, c.len);
        EXPECT_EQ(0, memcmp(pt, msg.data(), (size_t)c.len));
    }
    // Output buffers too small are refused, never overrun.
    Bytes msg(10, 1);
    unsigned char ct[512];
    int small = 255;
    EXPECT_EQ(rsa.crypt_by_rsa_public_key(msg.data(), 10, ct, small), -1);
    int ct_len = sizeof(ct);
    ASSERT_EQ(rsa.crypt_by_rsa_public_key(msg.data(), 10, ct, ct_len), 0);
    unsigned char pt[9];
    int pt_len = sizeof(pt);
    EXPECT_EQ(rsa.decrypt_by_rsa_private_key(ct, ct_len, pt, pt_len), -1);
}

TEST(CipherRsa, WrongKeyOrDamagedCiphertextFails)
{
    Bytes msg(50, 0x33);
    unsigned char ct[512];
    int ct_len = sizeof(ct);
    ASSERT_EQ(server_key().crypt_by_rsa_public_key(msg.data(), 50, ct, ct_len), 0);
    unsigned char pt[512];
    int pt_len = sizeof(pt);
    EXPECT_EQ(peer_key().decrypt_by_rsa_private_key(ct, ct_len, pt, pt_len), -1);
    ct[100] ^= 1;
    pt_len = sizeof(pt);
    EXPECT_EQ(server_key().decrypt_by_rsa_private_key(ct, ct_len, pt, pt_len), -1);
    pt_len = sizeof(pt);
    EXPECT_EQ(server_key().decrypt_by_rsa_private_key(ct, 100, pt, pt_len), -1);  // wrong size
}

TEST(CipherRsa, PeerPublicKeys)
{
    const std::string good = peer_key().get_public_key();
    std::string spki;
    {
        // The same key in the SubjectPublicKeyInfo form is not PKCS#1.
        if (openssl_available()) {
            TempDir dir("rsa");
            write_file(dir.file("pub.pem"), good);
            if (run_command("openssl rsa -RSAPublicKey_in -in " + dir.file("pub.pem") + " -pubout -out " +
                            dir.file("spki.pem") + " 2>/dev/null") == 0)
                spki = read_file(dir.file("spki.pem"));
        }
    }
    RsaVerify weak(1024);
    ASSERT_EQ(weak.generate_rsa_key(), 0);
    std::string damaged = good;
    damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
    struct Case {
        const char *name;
        std::string pem;
        bool ok;
    } cases[] = {
        {"PKCS#1 PEM", good, true},
        {"leading blank line", "\n" + good, true},
        {"empty", "", false},
        {"garbage", "hello world", false},
        {"header only", "-----BEGIN RSA PUBLIC KEY-----\n-----END RSA PUBLIC KEY-----\n", false},
        {"damaged body", damaged, false},
        {"truncated", good.substr(0, good.size() / 2), false},
        {"1024-bit key", weak.get_public_key(), false},
        {"private key", peer_key().get_private_key(), false},
    };
    for (const auto &c : cases) {
        Bytes msg(32, 7);
        unsigned char ct[1024];
        int ct_len = sizeof(ct);
        int rc = server_key().crypt_by_3rd_public_key(c.pem.c_str(), msg.data(), 32, ct, ct_len);
        EXPECT_EQ(rc == 0, c.ok) << c.name;
        if (rc == 0) {
            unsigned char pt[512];
            int pt_len = sizeof(pt);
            ASSERT_EQ(peer_key().decrypt_by_rsa_private_key(ct, ct_len, pt, pt_len), 0) << c.name;
            EXPECT_EQ(Bytes(pt, pt + pt_len), msg);
        }
    }
    if (!spki.empty()) {
        Bytes msg(32, 7);
        unsigned char ct[512];
        int ct_len = sizeof(ct);
        EXPECT_EQ(server_key().crypt_by_3rd_public_key(spki.c_str(), msg.data(), 32, ct, ct_len), -1);
    }
    unsigned char ct[512];
    int ct_len = sizeof(ct);
    const unsigned char m[1] = {1};
    EXPECT_EQ(server_key().crypt_by_3rd_public_key(nullptr, m, 1, ct, ct_len), -1);
}

TEST(CipherRsa, OpensslCliInterop)
{
    if (!openssl_available()) GTEST_SKIP() << "openssl command not installed";
    TempDir dir("rsa");
    RsaVerify &rsa = server_key();
    ASSERT_TRUE(write_file(dir.file("pub.pem"), rsa.get_public_key()));
    ASSERT_TRUE(write_file(dir.file("priv.pem"), rsa.get_private_key()));
    const std::string msg = "{\"encrypt_enable\":1}";
    ASSERT_TRUE(write_file(dir.file("msg"), msg));
    // The CLI reads our PKCS#1 public key and encrypts with OAEP; we decrypt.
    ASSERT_EQ(run_command("openssl pkeyutl -encrypt -pubin -inkey " + dir.file("pub.pem") +
                          " -pkeyopt rsa_padding_mode:oaep -in " + dir.file("msg") + " -out " + dir.file("ct") +
                          " 2>/dev/null"),
              0);
    std::string ct = read_file(dir.file("ct"));
    ASSERT_EQ(ct.size(), 256u);
    unsigned char pt[512];
    int pt_len = sizeof(pt);
    ASSERT_EQ(rsa.decrypt_by_rsa_private_key((const unsigned char *)ct.data(), (int)ct.size(), pt, pt_len), 0);
    EXPECT_EQ(std::string((const char *)pt, (size_t)pt_len), msg);
    // We encrypt; the CLI decrypts with our private key text.
    unsigned char ours[512];
    int ours_len = sizeof(ours);
    ASSERT_EQ(rsa.crypt_by_rsa_public_key((const unsigned char *)msg.data(), (int)msg.size(), ours, ours_len), 0);
    ASSERT_TRUE(write_file(dir.file("ct2"), std::string((const char *)ours, (size_t)ours_len)));
    ASSERT_EQ(run_command("openssl pkeyutl -decrypt -inkey " + dir.file("priv.pem") +
                          " -pkeyopt rsa_padding_mode:oaep -in " + dir.file("ct2") + " -out " + dir.file("pt2") +
                          " 2>/dev/null"),
              0);
    EXPECT_EQ(read_file(dir.file("pt2")), msg);
    // A key the CLI made is accepted as a peer key.
    ASSERT_EQ(run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                          dir.file("cli_priv.pem") + " 2>/dev/null && openssl rsa -in " + dir.file("cli_priv.pem") +
                          " -RSAPublicKey_out -out " + dir.file("cli_pub.pem") + " 2>/dev/null"),
              0);
    unsigned char ct3[512];
    int ct3_len = sizeof(ct3);
    ASSERT_EQ(rsa.crypt_by_3rd_public_key(read_file(dir.file("cli_pub.pem")).c_str(),
                                          (const unsigned char *)msg.data(), (int)msg.size(), ct3, ct3_len),
              0);
    ASSERT_TRUE(write_file(dir.file("ct3"), std::string((const char *)ct3, (size_t)ct3_len)));
    ASSERT_EQ(run_command("openssl pkeyutl -decrypt -inkey " + dir.file("cli_priv.pem") +
                          " -pkeyopt rsa_padding_mode:oaep -in " + dir.file("ct3") + " -out " + dir.file("pt3") +
                          " 2>/dev/null"),
              0);
    EXPECT_EQ(read_file(dir.file("pt3")), msg);
}

TEST(CipherRsa, ConcurrentUseOfOneKey)
{
    RsaVerify &rsa = server_key();
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                unsigned char msg[20];
                memset(msg, t * 10 + i, sizeof(msg));
                unsigned char ct[512];
                int ct_len = sizeof(ct);
                unsigned char pt[512];
                int pt_len = sizeof(pt);
                if (rsa.crypt_by_rsa_public_key(msg, 20, ct, ct_len) != 0 ||
                    rsa.decrypt_by_rsa_private_key(ct, ct_len, pt, pt_len) != 0 || pt_len != 20 ||
                    memcmp(pt, msg, 20) != 0)
                    ++failures[(size_t)t];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

// ------------------------------------------------- the 0x0103 exchange

TEST(CipherExchange, MediaPasswordOverTolm)
{
    // The client (playhub) announced its public key in the handshake; the
    // server wraps the stream's media password with it and sends 0x0103,
    // then frames whose first bytes are encrypted.
    RsaVerify &client = server_key();
    RsaVerify &server = peer_key();
    const std::string rec = record(",\"iframe_len\":64,\"pframe_len\":16,\"aframe_len\":-1");

    TolmMessagePayloadHandshakeReq hs;
    hs.set_paly_mode("live", 4);
    hs.set_stream_name("dev", 3);
    hs.set_jwt_token("x.y.z", 5);
    hs.set_role(1);
    std::string pub = client.get_public_key();
    hs.set_public_key(pub.c_str(), (int)pub.size());
    char *hs_buf = nullptr;
    int hs_len = 0;
    ASSERT_TRUE(hs.encoder(hs_buf, hs_len));
    TolmMessagePayloadHandshakeReq got_hs;
    ASSERT_TRUE(got_hs.decoder(hs_buf, hs_len));
    delete[] hs_buf;
    EXPECT_EQ(std::string(got_hs.get_public_key()), pub);

    unsigned char wrapped[512];
    int wrapped_len = sizeof(wrapped);
    ASSERT_EQ(server.crypt_by_3rd_public_key(got_hs.get_public_key(), (const unsigned char *)rec.data(),
                                             (int)rec.size(), wrapped, wrapped_len),
              0);
    TolmUserData pw;
    pw.set_msg_type(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
    ASSERT_TRUE(pw.set_user_data((const char *)wrapped, wrapped_len));
    char *pw_buf = nullptr;
    int pw_len = 0;
    ASSERT_TRUE(pw.encoder(pw_buf, pw_len));

    // An encrypted key frame.
    Bytes frame(100);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = (unsigned char)(i + 3);
    const Bytes plain_frame = frame;
    CipherInfo_t sender{};
    ASSERT_EQ(qlmedia_parse_cipher(rec.c_str(), &sender), 0);
    ASSERT_EQ(qlmedia_encrypt_frame(&sender, 250, frame.data(), (int)frame.size()), 0);
    TolmFrameData fd;
    fd.set_frame_info(250, frame.data(), (uint32_t)frame.size(), 64, 1000);
    ZuqEncodeInfo info{};
    info.infoType = 3;
    info.VideoInfo.codecType = 1;
    info.VideoInfo.frameRateNum = 25;
    info.VideoInfo.frameRateDen = 1;
    info.VideoInfo.width = 320;
    info.VideoInfo.height = 240;
    fd.set_encoder_info(info);
    char *fd_buf = nullptr;
    int fd_len = 0;
    ASSERT_TRUE(fd.encoder(fd_buf, fd_len));

    std::string stream = std::string(pw_buf, (size_t)pw_len) + std::string(fd_buf, (size_t)fd_len);
    delete[] pw_buf;
    delete[] fd_buf;

    // The receiving side.
    TolmMessageReader reader;
    ASSERT_EQ(reader.feed(stream.data(), 100), 0);
    ASSERT_EQ(reader.feed(stream.data() + 100, (int)stream.size() - 100), 0);
    CipherInfo_t cipher{};
    TolmMessageHeader h;
    const char *msg;
    int len;
    int frames = 0;
    while (reader.next(&h, &msg, &len) == 1) {
        if (h.nMsgType == TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD) {
            TolmUserData ud(h.nMsgType);
            ASSERT_TRUE(ud.decoder(msg, len));
            int n = 0;
            const char *ct = ud.get_user_data(n);
            unsigned char plain[512];
            int plain_len = sizeof(plain);
            ASSERT_EQ(client.decrypt_by_rsa_private_key((const unsigned char *)ct, n, plain, plain_len), 0);
            qlmedia_clear_cipher(&cipher);
            ASSERT_EQ(qlmedia_parse_cipher((const char *)plain, plain_len, &cipher), 0);
            memset(plain, 0, sizeof(plain));
        } else if (h.nMsgType == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) {
            std::string copy(msg, (size_t)len);
            TolmFrameData in;
            ASSERT_TRUE(in.decoder(copy.data(), (int)copy.size()));
            ZuqFrameInfo &fi = in.get_frame_info();
            ASSERT_EQ(qlmedia_decrypt_frame(&cipher, fi.frameType, fi.pData, (int)fi.frameLen), 0);
            EXPECT_EQ(Bytes(fi.pData, fi.pData + fi.frameLen), plain_frame);
            ++frames;
        }
    }
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(cipher.enable, 1u);
    EXPECT_EQ(cipher.iframe_len, 64);

    // A password wrapped for another key does not decrypt.
    unsigned char other[512];
    int other_len = sizeof(other);
    ASSERT_EQ(client.crypt_by_3rd_public_key(server.get_public_key().c_str(), (const unsigned char *)rec.data(),
                                             (int)rec.size(), other, other_len),
              0);
    unsigned char plain[512];
    int plain_len = sizeof(plain);
    EXPECT_EQ(client.decrypt_by_rsa_private_key(other, other_len, plain, plain_len), -1);
}
