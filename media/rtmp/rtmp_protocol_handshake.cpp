/*
 * Answers and builds the RTMP handshake in its simple form, where each side echoes the other's
 * bytes, and in its complex form, where the blocks carry HMAC-SHA256 digests and a Diffie-Hellman
 * public key. A server enters through vrx_handshake_answer_c0c1, which tries the complex answer
 * first and falls back to the echo. The complex path parses C1 under one layout and then the other
 * until the digest matches, builds S1 from C1, then signs S2 with C1's digest. Fields without
 * meaning are random filler, written first and then overwritten in place, so the order of the
 * writes matters.
 */
#include "rtmp/rtmp_protocol_handshake.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "base/tolm_log.h"
#include "securec.h"

namespace vrx {

// The digest of C1 is keyed with the 30 text bytes alone, while C2 is keyed with all 62. The
// lengths are passed as plain numbers at the calls, so they must follow any change here.
const uint8_t VrxGenuineFPKey[62] = {
    0x47, 0x65, 0x6E, 0x75, 0x69, 0x6E, 0x65, 0x20, 0x41, 0x64, 0x6F, 0x62, 0x65, 0x20, 0x46, 0x6C,
    0x61, 0x73, 0x68, 0x20, 0x50, 0x6C, 0x61, 0x79, 0x65, 0x72, 0x20, 0x30, 0x30, 0x31,  // "Genuine Adobe Flash Player 001"
    0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57,
    0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE,
};

// Used the same way for the server's side: the 36 text bytes key the digest of S1 and all 68 bytes
// key S2.
const uint8_t VrxGenuineFMSKey[68] = {
    0x47, 0x65, 0x6e, 0x75, 0x69, 0x6e, 0x65, 0x20, 0x41, 0x64, 0x6f, 0x62, 0x65, 0x20, 0x46, 0x6c,
    0x61, 0x73, 0x68, 0x20, 0x4d, 0x65, 0x64, 0x69, 0x61, 0x20, 0x53, 0x65, 0x72, 0x76, 0x65, 0x72,
    0x20, 0x30, 0x30, 0x31,  // "Genuine Adobe Flash Media Server 001"
    0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57,
    0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE,
};

namespace {

// The filler's characters.  The bytes behind them come from OpenSSL's
// generator: the same filler also becomes the complex handshake's key
// material, and a generator shared by every connection thread must be
// safe across threads and differ in every process.
const char kFillerAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789-_.~!*()+";
// The numbers 45 and 225 in vrx_random_generate depend on this length, so a change to the alphabet
// has to change all of them together.
static_assert(sizeof(kFillerAlphabet) - 1 == 45, "the filler alphabet has 45 characters");

// A non-negative 31-bit value, as the block offsets have always been.
int32_t random_offset()
{
    uint32_t v = 0;
    if (RAND_bytes((unsigned char *)&v, (int)sizeof(v)) != 1) v = (uint32_t)std::random_device()();
    return (int32_t)(v & 0x7FFFFFFF);
}

void put_be32(char *out, uint32_t v)
{
    out[0] = (char)(v >> 24);
    out[1] = (char)(v >> 16);
    out[2] = (char)(v >> 8);
    out[3] = (char)v;
}

// Reads through uint8_t because char may be signed: a byte such as 0x80 would otherwise be
// sign-extended and spill ones over the higher bytes.
uint32_t get_be32(const char *in)
{
    const uint8_t *p = (const uint8_t *)in;
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Adds the four bytes of the stored offset, giving 0 to 1020; 0x01020304 gives 1 + 2 + 3 + 4 = 10.
// The callers reduce the sum to the range of their block, and since addition ignores order, the
// byte order of the field does not affect the position.
int offset_sum(int32_t raw)
{
    uint32_t v = (uint32_t)raw;
    return (int)((v >> 24) & 0xFF) + (int)((v >> 16) & 0xFF) + (int)((v >> 8) & 0xFF) + (int)(v & 0xFF);
}

// An empty run is a null pointer, which delete[] and put_run both accept. It occurs whenever a
// block's offset comes out as 0.
char *new_run(int size)
{
    if (size <= 0) {
        return nullptr;
    }
    char *run = new char[(size_t)size];
    vrx_random_generate(run, size);
    return run;
}

char *copy_run(const char *src, int size)
{
    if (size <= 0) {
        return nullptr;
    }
    char *run = new char[(size_t)size];
    (void)memcpy_s(run, (size_t)size, src, (size_t)size);
    return run;
}

// Appends size bytes at *pos (the caller sized the output).
void put_run(char *&pos, const char *src, int size)
{
    if (size > 0 && src != nullptr) {
        memcpy(pos, src, (size_t)size);
        pos += size;
    }
}

// Keeps the low 32 bits, the width of the handshake's time field.
uint32_t now_seconds()
{
    return (uint32_t)::time(nullptr);
}

}  // namespace

// Fills the buffer with characters of the alphabet by rejection sampling. About 31 of every 256
// random bytes are dropped, so one pool yields some 225 characters and a handshake-sized buffer
// takes several rounds. A byte of 47 becomes 47 % 45 = 2, the letter c. No terminating zero is
// written.
void vrx_random_generate(char *bytes, int size)
{
    if (bytes == nullptr || size <= 0) {
        return;
    }
    unsigned char pool[256];
    int i = 0;
    while (i < size) {
        if (RAND_bytes(pool, (int)sizeof(pool)) != 1) {
            // The generator has no entropy to give (it never happens on a
            // running Linux system): the kernel's own source instead.
            std::random_device rd;
            for (unsigned char &b : pool) b = (unsigned char)rd();
        }
        // 225 is the largest multiple of 45 below 256: bytes above it are
        // dropped so that every character is equally likely.
        for (unsigned char b : pool) {
            if (b >= 225) continue;
            bytes[i++] = kFillerAlphabet[b % 45u];
            if (i == size) break;
        }
    }
}

// Two null pointers are equal and a single null never is, whatever the size. Only with two real
// pointers does a size of 0 or less count as equal.
bool vrx_bytes_equals(const void *pa, const void *pb, int size)
{
    if (pa == nullptr && pb == nullptr) {
        return true;
    }
    if (pa == nullptr || pb == nullptr) {
        return false;
    }
    if (size <= 0) {
        return true;
    }
    return memcmp(pa, pb, (size_t)size) == 0;
}

// Fills the whole answer with filler first and then writes the fields over it, so a part whose
// source is null simply stays random. The output must hold VRX_HANDSHAKE_S0S1S2_SIZE bytes.
void vrx_create_s0s1s2(char *out, const char *c0c1, const char *c1)
{
    vrx_random_generate(out, VRX_HANDSHAKE_S0S1S2_SIZE);
    out[0] = 0x03;
    put_be32(out + 1, now_seconds());
    // Skips the version byte of C0 and echoes the client's time into the second four-byte field of
    // S1, right after the server's own time.
    if (c0c1 != nullptr) {
        memcpy(out + 5, c0c1 + 1, 4);
    }
    // S2 of the simple handshake is C1 sent back unchanged.
    if (c1 != nullptr) {
        memcpy(out + VRX_HANDSHAKE_C0C1_SIZE, c1, VRX_HANDSHAKE_C1_SIZE);
    }
}

namespace _vrx_internal {

// Writes exactly 32 bytes to digest, and only on success. The result goes through a local buffer
// of the largest digest size first, so the caller needs no more than those 32 bytes.
int openssl_HMACsha256(const void *data, int data_size, const void *key, int key_size, void *digest)
{
    if (data == nullptr || data_size < 0 || key == nullptr || key_size <= 0 || digest == nullptr) {
        return -1;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    if (HMAC(EVP_sha256(), key, key_size, (const unsigned char *)data, (size_t)data_size, out, &out_len) == nullptr) {
        return -1;
    }
    if (out_len != 32) {
        return -1;
    }
    memcpy(digest, out, 32);
    return 0;
}

// ---------------------------------------------------------------------------
// Diffie-Hellman

namespace {

// A DH key object of the RFC 2409 group; with pub, a peer's public key.
EVP_PKEY *dh_from_data(const BIGNUM *pub, int selection)
{
    EVP_PKEY *pkey = nullptr;
    BIGNUM *p = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM *g = BN_new();
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *ctx = nullptr;
    if (p == nullptr || g == nullptr || bld == nullptr || BN_set_word(g, 2) != 1) {
        goto done;
    }
    if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) != 1) {
        goto done;
    }
    if (pub != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub) != 1) {
        goto done;
    }
    // The builder only refers to the numbers pushed into it until this call copies them out, so p,
    // g and pub must live until here.
    params = OSSL_PARAM_BLD_to_param(bld);
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1) {
        goto done;
    }
    if (EVP_PKEY_fromdata(ctx, &pkey, selection, params) != 1) {
        pkey = nullptr;
    }
done:
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(g);
    BN_free(p);
    return pkey;
}

}  // namespace

VrxDH::VrxDH() = default;

VrxDH::~VrxDH()
{
    EVP_PKEY_free(m_key);
    EVP_PKEY_free(m_params);
}

// May be called again: the old key pair is dropped first. The group parameters act as the template
// from which the key pair is generated. If any stage fails m_key stays null, and that is what the
// other methods test before working.
int VrxDH::initialize()
{
    EVP_PKEY_free(m_key);
    EVP_PKEY_free(m_params);
    m_key = nullptr;
    m_params = dh_from_data(nullptr, EVP_PKEY_KEY_PARAMETERS);
    if (m_params == nullptr) {
        return -1;
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_params, nullptr);
    int ret = -1;
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_generate(ctx, &m_key) == 1) {
        ret = 0;
    } else {
        m_key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return ret;
}

int VrxDH::key_size()
{
    if (m_key == nullptr) {
        return 0;
    }
    return EVP_PKEY_get_size(m_key);
}

// The destination is filled completely: a public value shorter than size is padded with leading
// zeros, which keeps the field's fixed width. With a 128-byte field, a value of 127 bytes gets one
// zero in front. A value longer than size is refused.
int VrxDH::copy_public_key(char *pkey, int size)
{
    if (m_key == nullptr || pkey == nullptr || size <= 0) {
        return -1;
    }
    BIGNUM *pub = nullptr;
    if (EVP_PKEY_get_bn_param(m_key, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1 || pub == nullptr) {
        return -1;
    }
    int len = BN_num_bytes(pub);
    int ret = -1;
    if (len > 0 && len <= size && BN_bn2binpad(pub, (unsigned char *)pkey, size) == size) {
        ret = 0;
    }
    BN_free(pub);
    return ret;
}

// Turns the peer's big-endian bytes into a key of the same group and derives the secret from it.
// The first derive call, with a null buffer, only asks for the length, so the capacity is checked
// before anything is written. Padding keeps leading zeros, so the length of the secret does not
// vary with its value.
int VrxDH::copy_shared_key(const char *peer_key, int peer_size, char *skey, int skey_capacity, int *skey_size)
{
    if (m_key == nullptr || peer_key == nullptr || peer_size <= 0 || skey == nullptr || skey_size == nullptr) {
        return -1;
    }
    BIGNUM *pub = BN_bin2bn((const unsigned char *)peer_key, peer_size, nullptr);
    if (pub == nullptr) {
        return -1;
    }
    EVP_PKEY *peer = dh_from_data(pub, EVP_PKEY_PUBLIC_KEY);
    BN_free(pub);
    if (peer == nullptr) {
        return -1;
    }
    int ret = -1;
    size_t len = 0;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_key, nullptr);
    // The peer key is checked against the group (1 < y < p - 1) before use.
    if (ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_dh_pad(ctx, 1) == 1 &&
        EVP_PKEY_derive_set_peer_ex(ctx, peer, 1) == 1 && EVP_PKEY_derive(ctx, nullptr, &len) == 1 &&
        len > 0 && len <= (size_t)skey_capacity) {
        if (EVP_PKEY_derive(ctx, (unsigned char *)skey, &len) == 1) {
            *skey_size = (int)len;
            ret = 0;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    return ret;
}

// Makes a fresh key pair for each call and writes its public half. The shared secret is derived
// only to see that the peer's key works with ours: it is wiped at once and not handed out, and a
// peer key that fails here fails the whole call.
int openssl_generate_key(const char *peer_public_key, char *own_public_key, int size)
{
    if (peer_public_key == nullptr || own_public_key == nullptr || size <= 0) {
        return -1;
    }
    VrxDH dh;
    if (dh.initialize() != 0) {
        return -1;
    }
    int group_size = dh.key_size();
    if (group_size < 1 || group_size > 1024) {
        return -1;
    }
    char shared[1024];
    int shared_size = 0;
    if (dh.copy_shared_key(peer_public_key, size, shared, (int)sizeof(shared), &shared_size) != 0) {
        return -1;
    }
    (void)memset_s(shared, sizeof(shared), 0, sizeof(shared));
    return dh.copy_public_key(own_public_key, size);
}

// ---------------------------------------------------------------------------
// Key and digest blocks

int vrx_key_block_get_offset(const key_block *key)
{
    return offset_sum(key->offset) % 632;
}

// The offset is drawn first because it decides how the 632 filler bytes are split. The old runs
// are freed before that, so the pointers must be null or owned by the block on entry.
int vrx_key_block_init(key_block *key)
{
    vrx_key_block_free(key);
    key->offset = random_offset();
    int offset = vrx_key_block_get_offset(key);
    key->random0_size = offset;
    key->random0 = new_run(offset);
    vrx_random_generate(key->key, (int)sizeof(key->key));
    key->random1_size = 632 - offset;
    key->random1 = new_run(key->random1_size);
    return 0;
}

// Reads 764 bytes and copies them, so the input need not outlive the call. The offset sits at the
// end, at 632 + 128 = 760, and must be read before the key can be found.
int vrx_key_block_parse(key_block *key, const char *bytes)
{
    if (bytes == nullptr) {
        return -1;
    }
    vrx_key_block_free(key);
    key->offset = (int32_t)get_be32(bytes + 760);
    int offset = vrx_key_block_get_offset(key);
    key->random0_size = offset;
    key->random0 = copy_run(bytes, offset);
    memcpy(key->key, bytes + offset, sizeof(key->key));
    key->random1_size = 632 - offset;
    key->random1 = copy_run(bytes + offset + 128, key->random1_size);
    return 0;
}

void vrx_key_block_free(key_block *key)
{
    delete[] key->random0;
    delete[] key->random1;
    key->random0 = nullptr;
    key->random1 = nullptr;
    key->random0_size = 0;
    key->random1_size = 0;
}

void vrx_key_block_dump(const key_block *key, char *out)
{
    char *pos = out;
    put_run(pos, key->random0, key->random0_size);
    put_run(pos, key->key, (int)sizeof(key->key));
    put_run(pos, key->random1, key->random1_size);
    put_be32(pos, (uint32_t)key->offset);
}

// Here the offset comes first: 4 bytes, then 728 bytes of filler split around the 32-byte digest,
// again 764 in all. Offset bytes summing to 1020 give 1020 - 728 = 292, so the digest starts at
// byte 296 of the block.
int vrx_digest_block_get_offset(const digest_block *digest)
{
    return offset_sum(digest->offset) % 728;
}

int vrx_digest_block_init(digest_block *digest)
{
    vrx_digest_block_free(digest);
    digest->offset = random_offset();
    int offset = vrx_digest_block_get_offset(digest);
    digest->random0_size = offset;
    digest->random0 = new_run(offset);
    vrx_random_generate(digest->digest, (int)sizeof(digest->digest));
    digest->random1_size = 728 - offset;
    digest->random1 = new_run(digest->random1_size);
    return 0;
}

// Every position is counted from behind the 4 offset bytes. At the largest offset, 727, the digest
// ends at 4 + 727 + 32 = 763, leaving one byte for the second run.
int vrx_digest_block_parse(digest_block *digest, const char *bytes)
{
    if (bytes == nullptr) {
        return -1;
    }
    vrx_digest_block_free(digest);
    digest->offset = (int32_t)get_be32(bytes);
    int offset = vrx_digest_block_get_offset(digest);
    digest->random0_size = offset;
    digest->random0 = copy_run(bytes + 4, offset);
    memcpy(digest->digest, bytes + 4 + offset, sizeof(digest->digest));
    digest->random1_size = 728 - offset;
    digest->random1 = copy_run(bytes + 4 + offset + 32, digest->random1_size);
    return 0;
}

void vrx_digest_block_free(digest_block *digest)
{
    delete[] digest->random0;
    delete[] digest->random1;
    digest->random0 = nullptr;
    digest->random1 = nullptr;
    digest->random0_size = 0;
    digest->random1_size = 0;
}

void vrx_digest_block_dump(const digest_block *digest, char *out)
{
    char *pos = out;
    put_be32(pos, (uint32_t)digest->offset);
    pos += 4;
    put_run(pos, digest->random0, digest->random0_size);
    put_run(pos, digest->digest, (int)sizeof(digest->digest));
    put_run(pos, digest->random1, digest->random1_size);
}

// ---------------------------------------------------------------------------
// c1s1

c1s1::c1s1() = default;

c1s1::~c1s1()
{
    destroy_blocks();
}

void c1s1::destroy_blocks()
{
    vrx_key_block_free(&block_key);
    vrx_digest_block_free(&block_digest);
}

// Points into this object, so the bytes change with the next parse or create. Null until a layout
// has been set, which is how c2s2 notices a peer that was never filled.
char *c1s1::get_digest()
{
    if (schema != vrx_schema0 && schema != vrx_schema1) {
        return nullptr;
    }
    return block_digest.digest;
}

char *c1s1::get_key()
{
    if (schema != vrx_schema0 && schema != vrx_schema1) {
        return nullptr;
    }
    return block_key.key;
}

// Writes 8 + 764 + 764 = 1536 bytes: time, version and the two blocks, the key block first in
// schema 0 and the digest block first in schema 1.
int c1s1::dump(char *out)
{
    if (out == nullptr || (schema != vrx_schema0 && schema != vrx_schema1)) {
        return -1;
    }
    put_be32(out, (uint32_t)time);
    put_be32(out + 4, (uint32_t)version);
    if (schema == vrx_schema0) {
        vrx_key_block_dump(&block_key, out + 8);
        vrx_digest_block_dump(&block_digest, out + 8 + 764);
    } else {
        vrx_digest_block_dump(&block_digest, out + 8);
        vrx_key_block_dump(&block_key, out + 8 + 764);
    }
    return 0;
}

// Success does not show that the layout is the right one: any 1536 bytes can be cut up under
// either schema. Only a digest check afterwards tells them apart. The previous blocks are freed
// first, so one object can try both schemas in turn.
int c1s1::parse(const char *bytes, vrx_schema_type s)
{
    if (bytes == nullptr || (s != vrx_schema0 && s != vrx_schema1)) {
        return -1;
    }
    destroy_blocks();
    time = (int32_t)get_be32(bytes);
    version = (int32_t)get_be32(bytes + 4);
    int ret = 0;
    if (s == vrx_schema0) {
        ret = vrx_key_block_parse(&block_key, bytes + 8);
        if (ret == 0) {
            ret = vrx_digest_block_parse(&block_digest, bytes + 8 + 764);
        }
    } else {
        ret = vrx_digest_block_parse(&block_digest, bytes + 8);
        if (ret == 0) {
            ret = vrx_key_block_parse(&block_key, bytes + 8 + 764);
        }
    }
    if (ret != 0) {
        destroy_blocks();
        schema = vrx_schema_invalid;
        return ret;
    }
    schema = s;
    return 0;
}

// Rebuilds the message as it is sent but with the 32 digest bytes left out, since a digest cannot
// cover itself: 1536 - 32 = 1504 bytes, which out must hold.
int c1s1::copy_digest_input(char *out)
{
    if (schema != vrx_schema0 && schema != vrx_schema1) {
        return -1;
    }
    char *pos = out;
    put_be32(pos, (uint32_t)time);
    put_be32(pos + 4, (uint32_t)version);
    pos += 8;
    char digest_part[732];
    char *dp = digest_part;
    put_be32(dp, (uint32_t)block_digest.offset);
    dp += 4;
    put_run(dp, block_digest.random0, block_digest.random0_size);
    put_run(dp, block_digest.random1, block_digest.random1_size);
    // 4 offset bytes plus 728 filler bytes. A block whose runs do not add up, such as one never
    // filled, is refused here before its digest part is copied out.
    if (dp - digest_part != 732) {
        return -1;
    }
    if (schema == vrx_schema0) {
        vrx_key_block_dump(&block_key, pos);
        pos += 764;
        memcpy(pos, digest_part, 732);
    } else {
        memcpy(pos, digest_part, 732);
        pos += 732;
        vrx_key_block_dump(&block_key, pos);
    }
    return 0;
}

// On success the caller owns the 32-byte array and frees it with delete[]; on failure the
// reference is left untouched.
int c1s1::calc_c1_digest(char *&digest)
{
    char input[1504];
    if (copy_digest_input(input) != 0) {
        return -1;
    }
    char *out = new char[32];
    if (openssl_HMACsha256(input, (int)sizeof(input), VrxGenuineFPKey, 30, out) != 0) {
        delete[] out;
        return -1;
    }
    digest = out;
    return 0;
}

int c1s1::calc_s1_digest(char *&digest)
{
    char input[1504];
    if (copy_digest_input(input) != 0) {
        return -1;
    }
    char *out = new char[32];
    if (openssl_HMACsha256(input, (int)sizeof(input), VrxGenuineFMSKey, 36, out) != 0) {
        delete[] out;
        return -1;
    }
    digest = out;
    return 0;
}

int c1s1::c1_create(vrx_schema_type s)
{
    if (s != vrx_schema0 && s != vrx_schema1) {
        return -1;
    }
    destroy_blocks();
    time = (int32_t)now_seconds();
    version = (int32_t)0x80000702;
    vrx_key_block_init(&block_key);
    vrx_digest_block_init(&block_digest);
    // The schema must be set before the digest is computed, because copy_digest_input refuses an
    // object without one. The filler standing in the digest field does no harm, as that field is
    // not part of the input.
    schema = s;
    char *digest = nullptr;
    if (calc_c1_digest(digest) != 0) {
        return -1;
    }
    memcpy(block_digest.digest, digest, 32);
    delete[] digest;
    return 0;
}

// The return value says whether the digest could be computed, and is_valid whether it matched. A
// mismatch still returns 0, so callers test both.
int c1s1::c1_validate_digest(bool &is_valid)
{
    is_valid = false;
    char *digest = nullptr;
    if (calc_c1_digest(digest) != 0) {
        return -1;
    }
    is_valid = vrx_bytes_equals(block_digest.digest, digest, 32);
    delete[] digest;
    return 0;
}

// Takes over C1's layout so that the client finds the blocks where it put its own. C1 must have
// been parsed or created before.
int c1s1::s1_create(c1s1 *c1)
{
    if (c1 == nullptr || (c1->schema != vrx_schema0 && c1->schema != vrx_schema1)) {
        return -1;
    }
    destroy_blocks();
    schema = c1->schema;
    time = (int32_t)now_seconds();
    version = (int32_t)0x01000504;
    vrx_key_block_init(&block_key);
    vrx_digest_block_init(&block_digest);
    // Replaces the filler key with a real public key. This has to come before the digest, which
    // covers the key block; a key changed later would make the digest wrong.
    if (openssl_generate_key(c1->block_key.key, block_key.key, 128) != 0) {
        return -1;
    }
    char *digest = nullptr;
    if (calc_s1_digest(digest) != 0) {
        return -1;
    }
    memcpy(block_digest.digest, digest, 32);
    delete[] digest;
    return 0;
}

int c1s1::s1_validate_digest(bool &is_valid)
{
    is_valid = false;
    char *digest = nullptr;
    if (calc_s1_digest(digest) != 0) {
        return -1;
    }
    is_valid = vrx_bytes_equals(block_digest.digest, digest, 32);
    delete[] digest;
    return 0;
}

// ---------------------------------------------------------------------------
// c2s2

c2s2::c2s2()
{
    vrx_random_generate(random, (int)sizeof(random));
    vrx_random_generate(digest, (int)sizeof(digest));
}

c2s2::~c2s2() = default;

int c2s2::dump(char *out)
{
    if (out == nullptr) {
        return -1;
    }
    memcpy(out, random, sizeof(random));
    memcpy(out + sizeof(random), digest, sizeof(digest));
    return 0;
}

int c2s2::parse(const char *bytes)
{
    if (bytes == nullptr) {
        return -1;
    }
    memcpy(random, bytes, sizeof(random));
    memcpy(digest, bytes + sizeof(random), sizeof(digest));
    return 0;
}

// Two HMACs in a row: the peer's digest is hashed with the fixed key to give a 32-byte temporary
// key, and that key signs the random part. The result is thereby bound to the very C1 or S1 that
// was received.
int c2s2::calc_digest(c1s1 *peer, const uint8_t *key, int key_size, char *out)
{
    if (peer == nullptr) {
        return -1;
    }
    char *peer_digest = peer->get_digest();
    if (peer_digest == nullptr) {
        return -1;
    }
    char temp_key[32];
    if (openssl_HMACsha256(peer_digest, 32, key, key_size, temp_key) != 0) {
        return -1;
    }
    return openssl_HMACsha256(random, (int)sizeof(random), temp_key, (int)sizeof(temp_key), out);
}

int c2s2::c2_create(c1s1 *s1)
{
    return calc_digest(s1, VrxGenuineFPKey, 62, digest);
}

int c2s2::c2_validate(c1s1 *s1, bool &is_valid)
{
    is_valid = false;
    char expected[32];
    if (calc_digest(s1, VrxGenuineFPKey, 62, expected) != 0) {
        return -1;
    }
    is_valid = vrx_bytes_equals(expected, digest, 32);
    return 0;
}

// Signs with the server key over C1's digest, where c2_create uses the player key over S1's. The
// validate methods must use the same pair, or no digest would match.
int c2s2::s2_create(c1s1 *c1)
{
    return calc_digest(c1, VrxGenuineFMSKey, 68, digest);
}

int c2s2::s2_validate(c1s1 *c1, bool &is_valid)
{
    is_valid = false;
    char expected[32];
    if (calc_digest(c1, VrxGenuineFMSKey, 68, expected) != 0) {
        return -1;
    }
    is_valid = vrx_bytes_equals(expected, digest, 32);
    return 0;
}

}  // namespace _vrx_internal

// ---------------------------------------------------------------------------
// VrxHandshakeBytes

VrxHandshakeBytes::VrxHandshakeBytes() = default;

VrxHandshakeBytes::~VrxHandshakeBytes()
{
    delete[] c0c1;
    delete[] s0s1s2;
    delete[] c2;
}

// A second call keeps the existing buffer, so bytes that may already have been sent are not
// replaced. The four bytes after the time are zero, as in the plain RTMP handshake.
int VrxHandshakeBytes::create_c0c1()
{
    if (c0c1 != nullptr) {
        return 0;
    }
    c0c1 = new char[VRX_HANDSHAKE_C0C1_SIZE];
    vrx_random_generate(c0c1, VRX_HANDSHAKE_C0C1_SIZE);
    c0c1[0] = 0x03;
    put_be32(c0c1 + 1, now_seconds());
    put_be32(c0c1 + 5, 0);
    return 0;
}

// Also built only once. A null c0c1 member is accepted: the client's time is then not echoed and
// that field stays filler.
int VrxHandshakeBytes::create_s0s1s2(const char *c1)
{
    if (s0s1s2 != nullptr) {
        return 0;
    }
    s0s1s2 = new char[VRX_HANDSHAKE_S0S1S2_SIZE];
    vrx_create_s0s1s2(s0s1s2, c0c1, c1);
    return 0;
}

int VrxHandshakeBytes::create_c2()
{
    if (c2 != nullptr) {
        return 0;
    }
    c2 = new char[VRX_HANDSHAKE_C1_SIZE];
    vrx_random_generate(c2, VRX_HANDSHAKE_C1_SIZE);
    put_be32(c2, now_seconds());
    // Echoes the time of S1, found behind the version byte of S0. Without a received answer those
    // four bytes stay random.
    if (s0s1s2 != nullptr) {
        memcpy(c2 + 4, s0s1s2 + 1, 4);
    }
    return 0;
}

VrxSimpleHandshake::VrxSimpleHandshake() = default;

VrxSimpleHandshake::~VrxSimpleHandshake() = default;

int VrxSimpleHandshake::handshake_with_client()
{
    return 0;
}

int VrxSimpleHandshake::handshake_with_server()
{
    return 0;
}

// ---------------------------------------------------------------------------
// Server answer

int vrx_complex_handshake_answer(int log_handle, const char *c0c1, char *s0s1s2, int *schema)
{
    using namespace _vrx_internal;
    // Returns 1 when the complex answer was written, 0 when the caller should use the simple
    // handshake, and -1 on failure. With 0 the output has not been touched, because writing starts
    // only after each check has passed.
    if (c0c1 == nullptr || s0s1s2 == nullptr) {
        return -1;
    }
    const char *c1_bytes = c0c1 + 1;
    c1s1 c1;
    bool valid = false;
    int ret = c1.parse(c1_bytes, vrx_schema0);
    if (ret != 0) {
        TOLM_LOG_ERROR(log_handle, "c1s1 parse vrx_schema0 error:%d", ret);
        return -1;
    }
    // The digest lies at a place that depends on the layout, so a mismatch under schema 0 only
    // means that schema 1 has to be tried. A client of the simple handshake normally matches
    // neither and ends in the return of 0.
    ret = c1.c1_validate_digest(valid);
    if (ret != 0 || !valid) {
        ret = c1.parse(c1_bytes, vrx_schema1);
        if (ret != 0) {
            TOLM_LOG_ERROR(log_handle, "c1s1 parse vrx_schema1 error:%d", ret);
            return -1;
        }
        ret = c1.c1_validate_digest(valid);
        if (ret != 0 || !valid) {
            TOLM_LOG_ERROR(log_handle, "all schema valid failed, try simple handshake. ret=%d", ret);
            return 0;
        }
    }
    c1s1 s1;
    ret = s1.s1_create(&c1);
    if (ret != 0) {
        TOLM_LOG_ERROR(log_handle, "create s1 from c1 failed. ret=%d", ret);
        return -1;
    }
    // Recomputes the digest from the finished S1 before anything is sent; S2 gets the same check
    // below.
    ret = s1.s1_validate_digest(valid);
    if (ret != 0 || !valid) {
        TOLM_LOG_ERROR(log_handle, "verify s1 failed, try simple handshake. ret=%d", ret);
        return 0;
    }
    c2s2 s2;
    ret = s2.s2_create(&c1);
    if (ret != 0) {
        TOLM_LOG_ERROR(log_handle, "create s2 from c1 failed. ret=%d", ret);
        return -1;
    }
    ret = s2.s2_validate(&c1, valid);
    if (ret != 0 || !valid) {
        TOLM_LOG_ERROR(log_handle, "verify s2 failed, try simple handshake. ret=%d", ret);
        return 0;
    }
    // Called for the S0 version byte. The echo and filler it puts behind that byte are then
    // overwritten by S1 and S2, so the dumps must come after it.
    vrx_create_s0s1s2(s0s1s2, c0c1, c1_bytes);
    if (s1.dump(s0s1s2 + 1) != 0 || s2.dump(s0s1s2 + VRX_HANDSHAKE_C0C1_SIZE) != 0) {
        TOLM_LOG_ERROR(log_handle, "dump s1 s2 failed");
        return -1;
    }
    if (schema != nullptr) {
        *schema = (int)c1.schema;
    }
    return 1;
}

// A negative result from the complex attempt ends the handshake, and only 0 leads on to the simple
// answer. used_complex is optional and is set only when an answer was produced.
int vrx_handshake_answer_c0c1(int log_handle, const char *c0c1, char *s0s1s2, bool *used_complex)
{
    if (c0c1 == nullptr || s0s1s2 == nullptr) {
        return -1;
    }
    int ret = vrx_complex_handshake_answer(log_handle, c0c1, s0s1s2);
    if (ret < 0) {
        return -1;
    }
    if (ret == 1) {
        if (used_complex != nullptr) {
            *used_complex = true;
        }
        return 0;
    }
    // The version byte of C0 is tested on the simple path alone; the complex path decides by the
    // digest.
    if ((uint8_t)c0c1[0] != 0x03) {
        TOLM_LOG_ERROR(log_handle, "rtmp sample handshake version error:%u", (unsigned)(uint8_t)c0c1[0]);
        return -1;
    }
    vrx_create_s0s1s2(s0s1s2, c0c1, c0c1 + 1);
    if (used_complex != nullptr) {
        *used_complex = false;
    }
    return 0;
}

}  // namespace vrx
