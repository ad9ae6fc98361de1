// The RTSP client library's digests and encodings under their plain names:
// MD5 in RFC 1321's reference interface, SHA-224 and SHA-256, and the
// Base64, Base32 and Base16 encodings of RFC 4648 into caller buffers.
//
// The digests are OpenSSL's (the contexts are its MD5_CTX and SHA256_CTX);
// Base64 is the code base's one codec (libs/base64) and Base16 the media
// framework's hexadecimal digits; these functions only give them the
// library's names and buffer conventions.
//
// Output buffers are the caller's and must hold the documented length; no
// output is zero-terminated.
//
// Thread: plain functions without state, except that SHA256_RTSP and
// SHA224_RTSP with a null digest write into one process-wide buffer each.
#pragma once

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>

// MD5 (RFC 1321).  MD5Final writes the 16-byte digest and clears the whole
// context; MD5Update with size 0 changes nothing.
void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const void *data, uint32_t size);
void MD5Final(unsigned char digest[16], MD5_CTX *ctx);

// SHA-256 and SHA-224 (FIPS 180-4).  Each returns 1.  The context's digest
// length (32 or 28) says how many bytes Final writes; Final returns 0 and
// writes nothing for a length above 32.  The 224 forms share the 256
// operations and differ only in the initial values and the length.
int SHA256_RTSP_Init(SHA256_CTX *ctx);
int SHA224_RTSP_Init(SHA256_CTX *ctx);
int SHA256_RTSP_Update(SHA256_CTX *ctx, const void *data, uint64_t size);
int SHA224_RTSP_Update(SHA256_CTX *ctx, const void *data, uint64_t size);
int SHA256_RTSP_Final(unsigned char *digest, SHA256_CTX *ctx);
int SHA224_RTSP_Final(unsigned char *digest, SHA256_CTX *ctx);
// Compresses one 64-byte block into the state.
void SHA256_RTSP_Transform(SHA256_CTX *ctx, const unsigned char *block);
// One-call digests; a null digest writes into the function's static buffer
// (overwritten by the next such call) and returns it.
unsigned char *SHA256_RTSP(const void *data, size_t size, unsigned char *digest);
unsigned char *SHA224_RTSP(const void *data, size_t size, unsigned char *digest);

namespace Brakmont {
// Compresses `blocks` whole 64-byte blocks of data into the state.
void sha256_block_data_order(SHA256_CTX *ctx, const void *data, size_t blocks);
}  // namespace Brakmont

// Base64, "="-padded in both alphabets (standard "+/", URL "-_"); returns
// 4 x ceil(size / 3).
size_t base64_encode(char *out, const void *data, size_t size);
size_t base64_encode_url(char *out, const void *data, size_t size);
// Decodes groups of four characters in either alphabet (both at once); the
// last group may be short or end in "="; any other character stands for
// zero bits.  Returns the bytes written (at most 3 x ceil(length / 4)).
size_t base64_decode(void *out, const char *text, size_t length);

// Base16: two upper-case digits per byte, 2 x size.  The decoder reads
// pairs of digits of either case (any other character counts as 0) and
// returns length / 2.
size_t base16_encode(char *out, const void *data, size_t size);
size_t base16_decode(void *out, const char *text, size_t length);

// Base32 ("A"-"Z", "2"-"7"), "="-padded to a multiple of 8 characters;
// returns the output length, 8 x ceil(size / 5).  The decoder takes either
// case, ends a group at "=" and returns the bytes written (at most
// 5 x ceil(length / 8)); other characters count as 0.
size_t base32_encode(char *out, const void *data, size_t size);
size_t base32_decode(void *out, const char *text, size_t length);
