// Media password record, frame cipher and the process's RSA key pair.
//
// A stream may be encrypted at its source: the first bytes of its frames are
// AES-256-CBC encrypted under a per-stream key that a media password record
// (a small JSON text) describes.  The record only travels RSA-encrypted
// (OAEP) in a Tolm 0x0103 message, under the receiver's public key that the
// receiver announced in its handshake.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

// The parsed media password record.
// Thread: belongs to the connection that received it (its worker).
struct CipherInfo_t {
    uint32_t enable;          // non-zero: frames are encrypted
    unsigned char key[32];    // AES-256 key
    unsigned char iv[16];     // initialisation vector, the same for every frame
    int32_t iframe_len;       // bytes to decrypt at the start of a key frame (250)
    int32_t pframe_len;       // ... of a non-key video frame (251)
    int32_t aframe_len;       // ... of an audio frame (249)
};
// Lengths: 0 = that kind is not encrypted; -1 = the whole frame in whole
// 16-byte blocks.  Defaults when absent: 128, 0, -1.

// Largest record text accepted by the parser.
constexpr int QLMEDIA_MAX_RECORD_LEN = 4096;

// Fills `info` from the record text (NUL-terminated, or `len` bytes).  Keys:
// encrypt_enable, encrypted_key (up to 64 hex digits), iv (up to 32 hex
// digits), iframe_len, pframe_len, aframe_len.  A missing or malformed key or
// iv (non-hex characters, an odd digit count, too long), a malformed number or
// a length below -1 fails.  Returns 0, or -1 with `info` unchanged.
int qlmedia_parse_cipher(const char *text, CipherInfo_t *info);
int qlmedia_parse_cipher(const char *text, int len, CipherInfo_t *info);

// Does nothing; kept for callers that initialise the cipher library.
int qlmedia_decrypt_init();

// AES-256-CBC over the first bytes of `data` into `output` (`output` may be
// `data` itself; otherwise it must hold `data_len` bytes and receives the
// untouched tail too).  `length` is the configured length: 0 does nothing,
// negative or larger than the data means the whole data; only whole 16-byte
// blocks are processed and the bytes behind them are left as they are.  Each
// call starts the chain from `iv` (32-byte key, 16-byte iv).  Returns 0, or -1
// on bad arguments or a cipher failure.
int qlmedia_decrypt(const unsigned char *data, int data_len, unsigned char *output, const unsigned char *key,
                    const unsigned char *iv, int length);
int qlmedia_encrypt(const unsigned char *data, int data_len, unsigned char *output, const unsigned char *key,
                    const unsigned char *iv, int length);

// The record's configured length for a Zuq frame type (250 key, 251 P,
// 249 audio; 0 for every other type).
int qlmedia_cipher_length(const CipherInfo_t *info, uint32_t frame_type);

// Decrypts a frame's data in place by the record (nothing when the record is
// not enabled).  Returns 0 or -1.
int qlmedia_decrypt_frame(const CipherInfo_t *info, uint32_t frame_type, unsigned char *data, int data_len);
// The same for a sender encrypting its frames.
int qlmedia_encrypt_frame(const CipherInfo_t *info, uint32_t frame_type, unsigned char *data, int data_len);

// Overwrites the record (key material included) with zeros.
void qlmedia_clear_cipher(CipherInfo_t *info);

// Smallest peer RSA key accepted by crypt_by_3rd_public_key.
constexpr int RSA_MIN_PEER_KEY_BITS = 2048;

// The process's RSA key pair for the media password exchange.
// Thread: created and generated on the server thread before the workers
// start; afterwards only read, so its encrypt/decrypt calls may run on any
// thread at the same time.
class RsaVerify {
public:
    explicit RsaVerify(int bits = 2048);
    virtual ~RsaVerify();
    RsaVerify(const RsaVerify &) = delete;
    RsaVerify &operator=(const RsaVerify &) = delete;

    // Makes a new key pair of the configured size, public exponent 65537.
    // Returns 0 or -1.
    int generate_rsa_key();

    // Public key as PKCS#1 PEM ("-----BEGIN RSA PUBLIC KEY-----"), private key
    // as unencrypted PKCS#1 PEM; "" without a key or on failure.
    std::string get_public_key() const;
    std::string get_private_key() const;

    // OAEP (SHA-1, MGF1-SHA-1).  `out_len` is the capacity of `out` on entry
    // and the bytes written on success.  With 2048-bit keys a plaintext is at
    // most 214 bytes and a ciphertext is 256 bytes.  Return 0 or -1.
    int crypt_by_rsa_public_key(const unsigned char *data, int len, unsigned char *out, int &out_len) const;
    int decrypt_by_rsa_private_key(const unsigned char *data, int len, unsigned char *out, int &out_len) const;
    // Encrypts with a peer's PKCS#1 PEM public key (at most 4096 characters,
    // at least RSA_MIN_PEER_KEY_BITS).
    int crypt_by_3rd_public_key(const char *peer_pem, const unsigned char *data, int len, unsigned char *out,
                                int &out_len) const;

    int get_key_bits() const { return m_bits; }
    bool has_key() const { return m_key != nullptr; }

private:
    EVP_PKEY *m_key = nullptr;
    int m_bits = 2048;
    std::string m_public_pem;  // cached at generation, read by every handshake
};
