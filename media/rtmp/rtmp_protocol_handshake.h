// Building blocks of the RTMP handshake: the 1536-byte C1/S1 block in its two
// layouts (schemas), the 1536-byte C2/S2 block, their HMAC-SHA256 digests,
// the Diffie-Hellman public key that S1 carries (1024-bit group of RFC 2409,
// generator 2), the random filler and the holder of the raw handshake
// buffers.  A server tries the complex handshake first and falls back to the
// simple one (S1 and S2 without digests) when C1 carries no valid digest;
// vrx_handshake_answer_c0c1 puts those steps together.
//
// Every operation returns 0 or -1 and logs nothing except where said; a
// digest that does not match is not a failure (the validate operations report
// it through their result place).
//
// Thread ownership: the blocks belong to the connection that runs the
// handshake, on its worker thread.  The filler's generator is process-wide.
#pragma once

#include <cstdint>

#include <openssl/evp.h>

#include "rtmp/rtmp_kernel_stream.h"

namespace vrx {

// Sizes of the handshake pieces.
constexpr int VRX_HANDSHAKE_C1_SIZE = 1536;
constexpr int VRX_HANDSHAKE_C0C1_SIZE = 1537;
constexpr int VRX_HANDSHAKE_S0S1S2_SIZE = 3073;
constexpr int VRX_HANDSHAKE_DH_KEY_SIZE = 128;
constexpr int VRX_HANDSHAKE_DIGEST_SIZE = 32;

// The public constants of the complex handshake.
extern const uint8_t VrxGenuineFPKey[62];
extern const uint8_t VrxGenuineFMSKey[68];

// Fills with printable random filler (a 45-character alphabet drawn from
// OpenSSL's cryptographic generator): safe from any thread, different in
// every process and every call.
void vrx_random_generate(char *bytes, int size);
// True when both are null, false when one is, else whether the first size
// bytes are equal.
bool vrx_bytes_equals(const void *pa, const void *pb, int size);

namespace _vrx_internal {

enum vrx_schema_type {
    vrx_schema0 = 0,  // key block first, digest block second
    vrx_schema1 = 1,  // digest block first, key block second
    vrx_schema_invalid = 2,
};

// HMAC-SHA256 of data under key into a 32-byte digest; -1 unless the output
// is 32 bytes long.
int openssl_HMACsha256(const void *data, int data_size, const void *key, int key_size, void *digest);

// Diffie-Hellman over the RFC 2409 1024-bit group with generator 2.
class VrxDH {
public:
    VrxDH();
    virtual ~VrxDH();
    VrxDH(const VrxDH &) = delete;
    VrxDH &operator=(const VrxDH &) = delete;

    // Creates the group and a fresh key pair.
    virtual int initialize();
    // The group size in bytes (128), 0 before initialize().
    virtual int key_size();
    // The own public key, big-endian, left-padded with zeros to size bytes;
    // -1 when it does not fit.
    virtual int copy_public_key(char *pkey, int size);
    // The shared secret with the peer's big-endian public key, left-padded to
    // the group size; stores its length.  -1 for a peer key outside the group
    // or a too small output.
    virtual int copy_shared_key(const char *peer_key, int peer_size, char *skey, int skey_capacity, int *skey_size);

private:
    EVP_PKEY *m_params = nullptr;
    EVP_PKEY *m_key = nullptr;
};

// The Diffie-Hellman step of S1: a fresh key pair, the shared secret with the
// peer's key (computed and discarded), the own public key written into
// own_public_key (size bytes, left-padded).
int openssl_generate_key(const char *peer_public_key, char *own_public_key, int size);

// Key block (764 bytes): random run (offset bytes), the 128-byte key, random
// run (632 - offset bytes), the 4-byte offset field.
struct key_block {
    char *random0 = nullptr;
    int random0_size = 0;
    char key[128] = {0};
    char *random1 = nullptr;
    int random1_size = 0;
    int32_t offset = 0;  // the raw field; the offset is its byte sum mod 632
};

// Digest block (764 bytes): the 4-byte offset field, random run (offset
// bytes), the 32-byte digest, random run (728 - offset bytes).
struct digest_block {
    int32_t offset = 0;  // the raw field; the offset is its byte sum mod 728
    char *random0 = nullptr;
    int random0_size = 0;
    char digest[32] = {0};
    char *random1 = nullptr;
    int random1_size = 0;
};

int vrx_key_block_get_offset(const key_block *key);
int vrx_key_block_init(key_block *key);
// Parses 764 bytes.
int vrx_key_block_parse(key_block *key, const char *bytes);
void vrx_key_block_free(key_block *key);
// Writes 764 bytes in wire order.
void vrx_key_block_dump(const key_block *key, char *out);

int vrx_digest_block_get_offset(const digest_block *digest);
int vrx_digest_block_init(digest_block *digest);
int vrx_digest_block_parse(digest_block *digest, const char *bytes);
void vrx_digest_block_free(digest_block *digest);
void vrx_digest_block_dump(const digest_block *digest, char *out);

// C1 or S1: time, version, key block and digest block in schema order.
class c1s1 {
public:
    c1s1();
    virtual ~c1s1();
    c1s1(const c1s1 &) = delete;
    c1s1 &operator=(const c1s1 &) = delete;

    // The 32 digest bytes of the current schema (null without one).
    virtual char *get_digest();
    // Writes the 1536 bytes in the current schema.
    virtual int dump(char *out);
    // Reads 1536 bytes in the given schema (0 or 1, else -1).
    virtual int parse(const char *bytes, vrx_schema_type schema);
    virtual int c1_create(vrx_schema_type schema);
    virtual int c1_validate_digest(bool &is_valid);
    virtual int s1_create(c1s1 *c1);
    virtual int s1_validate_digest(bool &is_valid);
    // A new 32-byte digest buffer (free with delete[]); -1 on failure.
    virtual int calc_s1_digest(char *&digest);
    virtual int calc_c1_digest(char *&digest);
    virtual void destroy_blocks();

    // The 128-byte key of the key block (null without a schema).
    char *get_key();

    int32_t time = 0;
    int32_t version = 0;
    key_block block_key;
    digest_block block_digest;
    vrx_schema_type schema = vrx_schema_invalid;

private:
    // The 1504 bytes of the block without its digest.
    int copy_digest_input(char *out);
};

// C2 or S2: 1504 random bytes and a 32-byte digest.
class c2s2 {
public:
    c2s2();
    virtual ~c2s2();

    virtual int dump(char *out);
    virtual int parse(const char *bytes);
    virtual int c2_create(c1s1 *s1);
    virtual int c2_validate(c1s1 *s1, bool &is_valid);
    virtual int s2_create(c1s1 *c1);
    virtual int s2_validate(c1s1 *c1, bool &is_valid);

    char random[1504];
    char digest[32];

private:
    int calc_digest(c1s1 *peer, const uint8_t *key, int key_size, char *out);
};

}  // namespace _vrx_internal

// The raw handshake buffers, each null until created.
// Thread ownership: the connection that runs the handshake.
class VrxHandshakeBytes {
public:
    VrxHandshakeBytes();
    virtual ~VrxHandshakeBytes();
    VrxHandshakeBytes(const VrxHandshakeBytes &) = delete;
    VrxHandshakeBytes &operator=(const VrxHandshakeBytes &) = delete;

    // 1537 bytes: version 3, time now, 4 zero bytes, filler.
    virtual int create_c0c1();
    // 3073 bytes: version 3, time now, C1's time (when C0C1 exists), filler,
    // and S2 = the given C1 when one is given.
    virtual int create_s0s1s2(const char *c1 = nullptr);
    // 1536 bytes: time now, S1's time (when S0S1S2 exists), filler.
    virtual int create_c2();

    char *c0c1 = nullptr;
    char *s0s1s2 = nullptr;
    char *c2 = nullptr;
};

// The simple handshake is carried out by the connection itself.
class VrxSimpleHandshake {
public:
    VrxSimpleHandshake();
    virtual ~VrxSimpleHandshake();
    virtual int handshake_with_client();
    virtual int handshake_with_server();
};

// The 3073-byte simple-handshake answer: filler, S0 = 3, S1's time = now,
// S1's second field = C1's time (when c0c1 is given), S2 = C1 (when c1 is
// given).
void vrx_create_s0s1s2(char *out, const char *c0c1, const char *c1);

// The complex-handshake answer to a complete C0C1 (1537 bytes) into s0s1s2
// (3073 bytes): 1 when C1 validates in schema 0 or 1 and S1, S2 were made
// (*schema, when given, is the schema C1 used); 0 when C1 (or the S1/S2 made
// from it) does not validate, so the simple handshake should be tried; -1
// on a failure that leaves no answer.  Reasons are logged with the handle.
int vrx_complex_handshake_answer(int log_handle, const char *c0c1, char *s0s1s2, int *schema = nullptr);

// The server's answer to a complete C0C1 (1537 bytes) into s0s1s2 (3073
// bytes): the complex handshake when C1 validates in schema 0 or 1, else the
// simple one.  *used_complex tells which.  -1 when C0C1 cannot be answered
// (a simple handshake whose C0 is not 3, or a failing key exchange); the
// reason is logged with the given handle.
int vrx_handshake_answer_c0c1(int log_handle, const char *c0c1, char *s0s1s2, bool *used_complex);

}  // namespace vrx
