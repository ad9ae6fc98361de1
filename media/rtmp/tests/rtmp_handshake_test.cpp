// RTMP handshake blocks: layouts, offsets, digests computed independently
// with OpenSSL over hand-assembled blocks, the Diffie-Hellman key of S1, the
// server's answer to complex and simple C1s, and a real ffmpeg client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "rtmp/rtmp_protocol_chunk.h"
#include "rtmp/rtmp_protocol_handshake.h"
#include "tests/support/test_env.h"

using namespace vrx;
using namespace vrx::_vrx_internal;

namespace {

// The published constants, written out here on their own.
const std::string kFpText = "Genuine Adobe Flash Player 001";
const std::string kFmsText = "Genuine Adobe Flash Media Server 001";
const uint8_t kKeyTail[32] = {0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0,
                              0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80,
                              0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

std::string hmac(const std::string &key, const std::string &data)
{
    unsigned char out[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), (const unsigned char *)data.data(), data.size(), out, &len);
    return std::string((const char *)out, len);
}

std::string fp_key_full()
{
    return kFpText + std::string((const char *)kKeyTail, 32);
}

std::string fms_key_full()
{
    return kFmsText + std::string((const char *)kKeyTail, 32);
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = (char)rng();
    return s;
}

uint32_t be32(const std::string &s, size_t at)
{
    return ((uint32_t)(uint8_t)s[at] << 24) | ((uint32_t)(uint8_t)s[at + 1] << 16) |
           ((uint32_t)(uint8_t)s[at + 2] << 8) | (uint8_t)s[at + 3];
}

// Absolute position of the digest in a 1536-byte C1/S1 of the schema.
size_t digest_pos(const std::string &c1, int schema)
{
    size_t block = schema == 0 ? 772 : 8;
    uint32_t sum = (uint8_t)c1[block] + (uint8_t)c1[block + 1] + (uint8_t)c1[block + 2] + (uint8_t)c1[block + 3];
    return block + 4 + sum % 728;
}

// Absolute position of the 128-byte key in a C1/S1 of the schema.
size_t key_pos(const std::string &c1, int schema)
{
    size_t block = schema == 0 ? 8 : 772;
    uint32_t sum = (uint8_t)c1[block + 760] + (uint8_t)c1[block + 761] + (uint8_t)c1[block + 762] +
                   (uint8_t)c1[block + 763];
    return block + sum % 632;
}

// The digest of a C1/S1 as the layout defines it: HMAC over the block with
// the 32 digest bytes left out.
std::string block_digest(const std::string &c1, int schema, const std::string &key)
{
    size_t pos = digest_pos(c1, schema);
    return hmac(key, c1.substr(0, pos) + c1.substr(pos + 32));
}

// A complex-handshake C1 built by hand: random content with its digest put
// where the schema says.
std::string make_client_c1(int schema, unsigned seed)
{
    std::string c1 = random_bytes(1536, seed);
    c1.replace(4, 4, std::string("\x80\x00\x07\x02", 4));
    size_t pos = digest_pos(c1, schema);
    c1.replace(pos, 32, block_digest(c1, schema, kFpText));
    return c1;
}

}  // namespace

TEST(RtmpHandshake, OffsetsOfAllOnesFields)
{
    key_block k;
    k.offset = (int32_t)0xFFFFFFFF;
    EXPECT_EQ(vrx_key_block_get_offset(&k), 388);
    digest_block d;
    d.offset = (int32_t)0xFFFFFFFF;
    EXPECT_EQ(vrx_digest_block_get_offset(&d), 292);
}

TEST(RtmpHandshake, ParseDumpRoundTripsInBothSchemas)
{
    for (int schema = 0; schema <= 1; ++schema) {
        for (unsigned seed = 1; seed <= 20; ++seed) {
            std::string bytes = random_bytes(1536, seed * 7 + (unsigned)schema);
            c1s1 c1;
            ASSERT_EQ(c1.parse(bytes.data(), (vrx_schema_type)schema), 0);
            EXPECT_EQ((uint32_t)c1.time, be32(bytes, 0));
            EXPECT_EQ((uint32_t)c1.version, be32(bytes, 4));
            EXPECT_EQ(std::string(c1.get_digest(), 32), bytes.substr(digest_pos(bytes, schema), 32));
            EXPECT_EQ(std::string(c1.get_key(), 128), bytes.substr(key_pos(bytes, schema), 128));
            std::string out(1536, '\0');
            ASSERT_EQ(c1.dump(out.data()), 0);
            EXPECT_EQ(out, bytes);
        }
    }
    c1s1 bad;
    std::string bytes = random_bytes(1536, 3);
    EXPECT_EQ(bad.parse(bytes.data(), vrx_schema_invalid), -1);
    EXPECT_EQ(bad.get_digest(), nullptr);
    char out[1536];
    EXPECT_EQ(bad.dump(out), -1);
    bool valid = true;
    EXPECT_EQ(bad.c1_validate_digest(valid), -1);
    EXPECT_FALSE(valid);
}

TEST(RtmpHandshake, HandBuiltC1ValidatesOnlyInItsSchema)
{
    for (int schema = 0; schema <= 1; ++schema) {
        for (unsigned seed = 100; seed < 110; ++seed) {
            std::string bytes = make_client_c1(schema, seed);
            bool valid0 = false, valid1 = false;
            c1s1 c1;
            ASSERT_EQ(c1.parse(bytes.data(), vrx_schema0), 0);
            ASSERT_EQ(c1.c1_validate_digest(valid0), 0);
            ASSERT_EQ(c1.parse(bytes.data(), vrx_schema1), 0);
            ASSERT_EQ(c1.c1_validate_digest(valid1), 0);
            EXPECT_EQ(valid0, schema == 0) << "seed " << seed;
            EXPECT_EQ(valid1, schema == 1) << "seed " << seed;
        }
    }
    std::string random = random_bytes(1536, 999);
    for (int schema = 0; schema <= 1; ++schema) {
        c1s1 c1;
        bool valid = true;
        ASSERT_EQ(c1.parse(random.data(), (vrx_schema_type)schema), 0);
        ASSERT_EQ(c1.c1_validate_digest(valid), 0);
        EXPECT_FALSE(valid);
    }
}

TEST(RtmpHandshake, CreatedC1CarriesDigestPerLayout)
{
    for (int schema = 0; schema <= 1; ++schema) {
        c1s1 c1;
        ASSERT_EQ(c1.c1_create((vrx_schema_type)schema), 0);
        std::string out(1536, '\0');
        ASSERT_EQ(c1.dump(out.data()), 0);
        EXPECT_EQ(out.substr(4, 4), std::string("\x80\x00\x07\x02", 4));
        EXPECT_EQ(out.substr(digest_pos(out, schema), 32), block_digest(out, schema, kFpText));
        bool valid = false;
        ASSERT_EQ(c1.c1_validate_digest(valid), 0);
        EXPECT_TRUE(valid);
        c1s1 again;
        ASSERT_EQ(again.parse(out.data(), (vrx_schema_type)schema), 0);
        EXPECT_EQ(again.block_key.offset, c1.block_key.offset);
        EXPECT_EQ(again.block_digest.offset, c1.block_digest.offset);
        EXPECT_EQ(memcmp(again.block_key.key, c1.block_key.key, 128), 0);
    }
    c1s1 c1;
    EXPECT_EQ(c1.c1_create(vrx_schema_invalid), -1);
}

TEST(RtmpHandshake, S1AndS2AnswerTheClientPerLayout)
{
    for (int schema = 0; schema <= 1; ++schema) {
        std::string c1_bytes = make_client_c1(schema, 42 + (unsigned)schema);
        c1s1 c1;
        ASSERT_EQ(c1.parse(c1_bytes.data(), (vrx_schema_type)schema), 0);

        c1s1 s1;
        ASSERT_EQ(s1.s1_create(&c1), 0);
        EXPECT_EQ(s1.schema, c1.schema);
        std::string s1_bytes(1536, '\0');
        ASSERT_EQ(s1.dump(s1_bytes.data()), 0);
        EXPECT_EQ(s1_bytes.substr(4, 4), std::string("\x01\x00\x05\x04", 4));
        EXPECT_EQ(s1_bytes.substr(digest_pos(s1_bytes, schema), 32), block_digest(s1_bytes, schema, kFmsText));
        bool valid = false;
        ASSERT_EQ(s1.s1_validate_digest(valid), 0);
        EXPECT_TRUE(valid);

        c2s2 s2;
        ASSERT_EQ(s2.s2_create(&c1), 0);
        std::string s2_bytes(1536, '\0');
        ASSERT_EQ(s2.dump(s2_bytes.data()), 0);
        std::string temp_key = hmac(fms_key_full(), c1_bytes.substr(digest_pos(c1_bytes, schema), 32));
        EXPECT_EQ(s2_bytes.substr(1504), hmac(temp_key, s2_bytes.substr(0, 1504)));
        ASSERT_EQ(s2.s2_validate(&c1, valid), 0);
        EXPECT_TRUE(valid);
        s2.digest[0] ^= 1;
        ASSERT_EQ(s2.s2_validate(&c1, valid), 0);
        EXPECT_FALSE(valid);

        // The client's C2 from S1, and its check.
        c2s2 c2;
        ASSERT_EQ(c2.c2_create(&s1), 0);
        std::string c2_bytes(1536, '\0');
        ASSERT_EQ(c2.dump(c2_bytes.data()), 0);
        std::string c2_key = hmac(fp_key_full(), s1_bytes.substr(digest_pos(s1_bytes, schema), 32));
        EXPECT_EQ(c2_bytes.substr(1504), hmac(c2_key, c2_bytes.substr(0, 1504)));
        c2s2 parsed;
        ASSERT_EQ(parsed.parse(c2_bytes.data()), 0);
        ASSERT_EQ(parsed.c2_validate(&s1, valid), 0);
        EXPECT_TRUE(valid);
    }
    c1s1 unparsed;
    c1s1 s1;
    EXPECT_EQ(s1.s1_create(&unparsed), -1);
    c2s2 s2;
    EXPECT_EQ(s2.s2_create(&unparsed), -1);
}

TEST(RtmpHandshake, DiffieHellmanSharedSecretOnBothSides)
{
    VrxDH a, b;
    ASSERT_EQ(a.initialize(), 0);
    ASSERT_EQ(b.initialize(), 0);
    EXPECT_EQ(a.key_size(), 128);
    char pa[128], pb[128];
    ASSERT_EQ(a.copy_public_key(pa, 128), 0);
    ASSERT_EQ(b.copy_public_key(pb, 128), 0);
    char sa[128], sb[128];
    int na = 0, nb = 0;
    ASSERT_EQ(a.copy_shared_key(pb, 128, sa, 128, &na), 0);
    ASSERT_EQ(b.copy_shared_key(pa, 128, sb, 128, &nb), 0);
    ASSERT_EQ(na, 128);
    ASSERT_EQ(nb, 128);
    EXPECT_EQ(memcmp(sa, sb, 128), 0);
    char small[16];
    int ns = 0;
    EXPECT_EQ(a.copy_shared_key(pb, 128, small, 16, &ns), -1);
    EXPECT_EQ(a.copy_public_key(small, 16), -1);
}

TEST(RtmpHandshake, DiffieHellmanAgreesWithPlainModularArithmetic)
{
    // The client side computed with bare big-number arithmetic over the RFC
    // 2409 group: y = 2^x mod p, secret = server_y^x mod p.
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *p = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM *g = BN_new();
    BIGNUM *x = BN_new();
    BIGNUM *y = BN_new();
    BN_set_word(g, 2);
    BN_rand(x, 512, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_mod_exp(y, g, x, p, ctx);
    unsigned char client_pub[128];
    ASSERT_EQ(BN_bn2binpad(y, client_pub, 128), 128);

    VrxDH server;
    ASSERT_EQ(server.initialize(), 0);
    char server_pub[128];
    ASSERT_EQ(server.copy_public_key(server_pub, 128), 0);
    char secret[128];
    int n = 0;
    ASSERT_EQ(server.copy_shared_key((const char *)client_pub, 128, secret, 128, &n), 0);
    ASSERT_EQ(n, 128);

    BIGNUM *sy = BN_bin2bn((const unsigned char *)server_pub, 128, nullptr);
    BIGNUM *k = BN_new();
    BN_mod_exp(k, sy, x, p, ctx);
    unsigned char expected[128];
    ASSERT_EQ(BN_bn2binpad(k, expected, 128), 128);
    EXPECT_EQ(memcmp(secret, expected, 128), 0);

    // Public keys outside the group are refused.
    std::string pm1(128, '\0');
    BIGNUM *t = BN_dup(p);
    BN_sub_word(t, 1);
    BN_bn2binpad(t, (unsigned char *)pm1.data(), 128);
    std::string pbytes(128, '\0');
    BN_bn2binpad(p, (unsigned char *)pbytes.data(), 128);
    std::string bad_keys[] = {std::string(128, '\0'), std::string(127, '\0') + "\x01", pm1, pbytes,
                              std::string(128, '\xFF')};
    for (auto &bad : bad_keys) {
        EXPECT_EQ(server.copy_shared_key(bad.data(), 128, secret, 128, &n), -1);
        EXPECT_EQ(openssl_generate_key(bad.data(), secret, 128), -1);
    }

    // The key S1 carries is a valid public key: the client can agree with it.
    std::string c1_bytes = make_client_c1(0, 7);
    memcpy(c1_bytes.data() + key_pos(c1_bytes, 0), client_pub, 128);
    c1_bytes.replace(digest_pos(c1_bytes, 0), 32, block_digest(c1_bytes, 0, kFpText));
    c1s1 c1;
    ASSERT_EQ(c1.parse(c1_bytes.data(), vrx_schema0), 0);
    c1s1 s1;
    ASSERT_EQ(s1.s1_create(&c1), 0);
    BIGNUM *s1y = BN_bin2bn((const unsigned char *)s1.block_key.key, 128, nullptr);
    EXPECT_GT(BN_cmp(s1y, BN_value_one()), 0);
    EXPECT_LT(BN_cmp(s1y, t), 0);

    BN_free(s1y);
    BN_free(t);
    BN_free(k);
    BN_free(sy);
    BN_free(y);
    BN_free(x);
    BN_free(g);
    BN_free(p);
    BN_CTX_free(ctx);
}

TEST(RtmpHandshake, ServerAnswerComplexOrSimple)
{
    for (int schema = 0; schema <= 1; ++schema) {
        std::string c0c1 = std::string("\x03", 1) + make_client_c1(schema, 500 + (unsigned)schema);
        std::string answer(3073, '\0');
        bool complex = false;
        ASSERT_EQ(vrx_handshake_answer_c0c1(0, c0c1.data(), answer.data(), &complex), 0);
        EXPECT_TRUE(complex);
        EXPECT_EQ(answer[0], 3);
        std::string s1 = answer.substr(1, 1536);
        std::string s2 = answer.substr(1537);
        EXPECT_EQ(s1.substr(4, 4), std::string("\x01\x00\x05\x04", 4));
        EXPECT_EQ(s1.substr(digest_pos(s1, schema), 32), block_digest(s1, schema, kFmsText));
        std::string temp_key = hmac(fms_key_full(), c0c1.substr(1 + digest_pos(c0c1.substr(1), schema), 32));
        EXPECT_EQ(s2.substr(1504), hmac(temp_key, s2.substr(0, 1504)));
    }

    // No valid digest: the simple handshake echoes C1 as S2.
    std::string c0c1 = std::string("\x03", 1) + random_bytes(1536, 77);
    std::string answer(3073, '\0');
    bool complex = true;
    ASSERT_EQ(vrx_handshake_answer_c0c1(0, c0c1.data(), answer.data(), &complex), 0);
    EXPECT_FALSE(complex);
    EXPECT_EQ(answer[0], 3);
    EXPECT_EQ(answer.substr(5, 4), c0c1.substr(1, 4));
    EXPECT_EQ(answer.substr(1537), c0c1.substr(1));
    uint32_t t = be32(answer, 1);
    EXPECT_LE((int64_t)std::abs((int64_t)t - (int64_t)time(nullptr)), 5);

    // A simple handshake needs version 3; the complex one does not look at C0.
    c0c1[0] = 6;
    EXPECT_EQ(vrx_handshake_answer_c0c1(0, c0c1.data(), answer.data(), &complex), -1);
    std::string c0c1_complex = std::string("\x06", 1) + make_client_c1(1, 3);
    EXPECT_EQ(vrx_handshake_answer_c0c1(0, c0c1_complex.data(), answer.data(), &complex), 0);
    EXPECT_TRUE(complex);
}

TEST(RtmpHandshake, HandshakeBytesBuffers)
{
    VrxHandshakeBytes hs;
    ASSERT_EQ(hs.create_c0c1(), 0);
    char *first = hs.c0c1;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[0], 3);
    EXPECT_EQ(std::string(first + 5, 4), std::string(4, '\0'));
    ASSERT_EQ(hs.create_c0c1(), 0);
    EXPECT_EQ(hs.c0c1, first);

    std::string c1 = random_bytes(1536, 5);
    ASSERT_EQ(hs.create_s0s1s2(c1.data()), 0);
    EXPECT_EQ(hs.s0s1s2[0], 3);
    EXPECT_EQ(std::string(hs.s0s1s2 + 5, 4), std::string(first + 1, 4));
    EXPECT_EQ(std::string(hs.s0s1s2 + 1537, 1536), c1);
    char *s = hs.s0s1s2;
    ASSERT_EQ(hs.create_s0s1s2(nullptr), 0);
    EXPECT_EQ(hs.s0s1s2, s);

    ASSERT_EQ(hs.create_c2(), 0);
    EXPECT_EQ(std::string(hs.c2 + 4, 4), std::string(hs.s0s1s2 + 1, 4));

    VrxSimpleHandshake simple;
    EXPECT_EQ(simple.handshake_with_client(), 0);
    EXPECT_EQ(simple.handshake_with_server(), 0);
}

// The filler of two processes forked from one differs: a generator that
// lives in the process's memory (the C library's, seeded once) hands both
// children the same bytes, so every server process would send the same
// handshakes.
TEST(RtmpHandshake, FillerDiffersBetweenProcessesAndCalls)
{
    char warm[16];
    vrx_random_generate(warm, sizeof(warm));  // the generator's state now exists in this process
    std::string got[2];
    for (std::string &g : got) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char buf[64];
            vrx_random_generate(buf, sizeof(buf));
            ssize_t n = write(fds[1], buf, sizeof(buf));
            _exit(n == (ssize_t)sizeof(buf) ? 0 : 1);
        }
        close(fds[1]);
        char buf[64];
        size_t have = 0;
        while (have < sizeof(buf)) {
            ssize_t n = read(fds[0], buf + have, sizeof(buf) - have);
            if (n <= 0) break;
            have += (size_t)n;
        }
        close(fds[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_EQ(have, sizeof(buf));
        g.assign(buf, sizeof(buf));
    }
    EXPECT_NE(got[0], got[1]);
    // Two handshakes of one process differ too.
    VrxHandshakeBytes a, b;
    ASSERT_EQ(a.create_s0s1s2(nullptr), 0);
    ASSERT_EQ(b.create_s0s1s2(nullptr), 0);
    EXPECT_NE(std::string(a.s0s1s2 + 9, 1528), std::string(b.s0s1s2 + 9, 1528));
}

TEST(RtmpHandshake, HelpersFillerAndCompare)
{
    char buf[4096];
    vrx_random_generate(buf, sizeof(buf));
    int distinct[256] = {0};
    for (char c : buf) {
        EXPECT_TRUE(c >= 0x21 && c <= 0x7E) << (int)c;
        distinct[(uint8_t)c] = 1;
    }
    int n = 0;
    for (int d : distinct) n += d;
    EXPECT_EQ(n, 45);

    EXPECT_TRUE(vrx_bytes_equals(nullptr, nullptr, 4));
    EXPECT_FALSE(vrx_bytes_equals(buf, nullptr, 4));
    EXPECT_FALSE(vrx_bytes_equals(nullptr, buf, 4));
    EXPECT_TRUE(vrx_bytes_equals("abcd", "abce", 3));
    EXPECT_FALSE(vrx_bytes_equals("abcd", "abce", 4));

    char digest[32];
    EXPECT_EQ(openssl_HMACsha256("data", 4, "key", 3, digest), 0);
    EXPECT_EQ(std::string(digest, 32), hmac("key", "data"));
    EXPECT_EQ(memcmp(VrxGenuineFPKey, fp_key_full().data(), 62), 0);
    EXPECT_EQ(memcmp(VrxGenuineFMSKey, fms_key_full().data(), 68), 0);
}

namespace {

int listen_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(addr);
    getsockname(fd, (sockaddr *)&addr, &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// Reads exactly n bytes (or fewer when the peer closes or 15 s pass).
std::string read_n(int fd, size_t n)
{
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 15000) <= 0) break;
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}

}  // namespace

TEST(RtmpHandshake, FfmpegClientAcceptsTheComplexAnswer)
{
    if (qorv::test::run_command("command -v ffmpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    qorv::test::TempDir dir("rtmphs");
    std::string cmd = "timeout 30 ffmpeg -nostdin -hide_banner -loglevel error -rw_timeout 10000000 -i "
                      "'rtmp://127.0.0.1:" + std::to_string(port) + "/live/cam1?token=abc' -t 1 -f null - > " +
                      dir.file("ffmpeg.log") + " 2>&1";
    std::thread client([cmd] { qorv::test::run_command(cmd); });
    // Whatever the assertions do, the listener closes and the client ends.
    struct Guard {
        int lfd;
        std::thread &client;
        ~Guard()
        {
            close(lfd);
            client.join();
        }
    } guard{lfd, client};

    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    int fd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } fd_closer{fd};
    std::string c0c1 = read_n(fd, 1537);
    ASSERT_EQ(c0c1.size(), 1537u);
    std::string answer(3073, '\0');
    bool complex = false;
    ASSERT_EQ(vrx_handshake_answer_c0c1(0, c0c1.data(), answer.data(), &complex), 0);
    EXPECT_TRUE(complex) << "ffmpeg's C1 should carry a valid digest";
    ASSERT_EQ(send(fd, answer.data(), answer.size(), MSG_NOSIGNAL), (ssize_t)answer.size());
    std::string c2 = read_n(fd, 1536);
    ASSERT_EQ(c2.size(), 1536u);

    // The client goes on with its connect command: it took our answer.
    VrxChunkReader reader;
    std::string pending;
    VrxCommonMessage *msg = nullptr;
    while (msg == nullptr) {
        char buf[4096];
        pollfd pr{fd, POLLIN, 0};
        if (poll(&pr, 1, 15000) <= 0) break;
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) break;
        pending.append(buf, (size_t)r);
        while (true) {
            int used = 0;
            VrxCommonMessage *m = nullptr;
            ASSERT_EQ(reader.read_message(pending.data(), (int)pending.size(), &used, &m), 0);
            pending.erase(0, (size_t)used);
            if (m == nullptr) break;
            if (m->header.is_set_chunk_size() && m->size >= 4) {
                reader.set_in_chunk_size((int)(((uint32_t)(uint8_t)m->payload[0] << 24) |
                                               ((uint32_t)(uint8_t)m->payload[1] << 16) |
                                               ((uint32_t)(uint8_t)m->payload[2] << 8) | (uint8_t)m->payload[3]));
            }
            if (m->header.is_amf0_command()) {
                msg = m;
                break;
            }
            delete m;
        }
    }
    ASSERT_NE(msg, nullptr);
    std::unique_ptr<VrxCommonMessage> holder(msg);
    EXPECT_TRUE(msg->header.is_amf0_command());
    VrxPacket *packet = nullptr;
    ASSERT_EQ(vrx_decode_message(0, msg, std::map<double, std::string>(), &packet), 0);
    std::unique_ptr<VrxPacket> pkt(packet);
    auto *connect = dynamic_cast<VrxConnectAppPacket *>(packet);
    ASSERT_NE(connect, nullptr);
    VrxAmf0Any *tc = connect->command_object->ensure_property_string("tcUrl");
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->to_str(), "rtmp://127.0.0.1:" + std::to_string(port) + "/live");
    ASSERT_NE(connect->command_object->ensure_property_string("app"), nullptr);
    EXPECT_EQ(connect->command_object->ensure_property_string("app")->to_str(), "live");

}
