/*
 * Turns a media password record into a CipherInfo_t, runs AES-256-CBC over the leading blocks of
 * frames with it, and keeps an RSA key pair for short messages. The parse entry points bound the
 * text and pass a view of it to parse_record. The frame functions choose a length by frame type
 * and end in aes_cbc, which builds a new cipher context per call and so keeps no chain state
 * between frames. RsaVerify needs a successful generate_rsa_key before its own key can encrypt or
 * decrypt, while encrypting for a peer depends only on the PEM passed in.
 */
#include "tolm/media_cipher.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/tolm_log.h"
#include "securec.h"
#include "tolm/zuq_frame.h"

namespace {

// ---------------------------------------------------------------- record

// The value of a text key: the text between the next two double quotes after
// the key name.  Returns 0 and sets `value`, or -1 when the name or its quotes
// are missing or the value is not shorter than `limit`.
int get_value_str(std::string_view text, const char *name, size_t limit, std::string_view *value)
{
    // Both quotes are part of the search, so a short name such as iv cannot match inside a longer
    // key name.
    std::string quoted = std::string("\"") + name + "\"";
    size_t at = text.find(quoted);
    if (at == std::string_view::npos) return -1;
    size_t q1 = text.find('"', at + quoted.size());
    if (q1 == std::string_view::npos) return -1;
    size_t q2 = text.find('"', q1 + 1);
    if (q2 == std::string_view::npos) return -1;
    size_t n = q2 - q1 - 1;
    // The limit is exclusive: 65 admits 64 hex digits and 33 admits 32. The resulting view points
    // into the text, so it is valid only while the caller's buffer lives.
    if (n >= limit) return -1;
    *value = text.substr(q1 + 1, n);
    return 0;
}

// The integer behind the next ':' after the key name.  Returns 1 when found
// and valid, 0 when the key is absent, -1 when it is present but malformed.
int get_value_int(std::string_view text, const char *name, int32_t *out)
{
    std::string quoted = std::string("\"") + name + "\"";
    size_t at = text.find(quoted);
    // An absent key leaves *out untouched, which is how the defaults set in parse_record survive.
    if (at == std::string_view::npos) return 0;
    size_t colon = text.find(':', at + quoted.size());
    if (colon == std::string_view::npos) return -1;
    size_t p = colon + 1;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) ++p;
    if (p < text.size() && text[p] == '"') ++p;  // tolerate a number written as a text
    // Copy the digits to a terminated scratch buffer: the record need not be
    // terminated.
    char digits[24];
    // The buffer takes 23 characters plus the terminator, enough for any 64-bit number with its
    // sign (20 characters).
    size_t n = 0;
    if (p < text.size() && (text[p] == '-' || text[p] == '+')) digits[n++] = text[p++];
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && n < sizeof(digits) - 1) digits[n++] = text[p++];
    digits[n] = '\0';
    // Refuses an empty value and a lone sign, which strtoll would turn into 0.
    if (n == 0 || digits[n - 1] < '0' || digits[n - 1] > '9') return -1;
    if (p < text.size() && text[p] >= '0' && text[p] <= '9') return -1;  // too many digits
    // strtoll sets errno on overflow but never resets it, so a stale value would make a good
    // number look bad. The int32_t bounds are tested separately: 3000000000 fits a long long but
    // is refused here.
    errno = 0;
    long long v = strtoll(digits, nullptr, 10);
    if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return -1;
    *out = (int32_t)v;
    return 1;
}

// Gives 0 to 15, or -1 so that the caller can detect a bad character by sign alone.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits per byte, high digit first.  A shorter text leaves the remaining
// bytes as they are.  Non-hex characters and an odd digit count are refused.
int hex_decode(std::string_view hex, unsigned char *out, size_t out_size)
{
    // The even count also keeps hex[i + 1] inside the view in the loop below.
    if (hex.size() % 2 != 0 || hex.size() / 2 > out_size) return -1;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit(hex[i]);
        int lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return -1;
        // For "3f", hi is 3 and lo is 15, giving 48 | 15 = 63. Bytes ahead of a bad character are
        // already written when the decode fails, so the target must be one the caller can discard.
        out[i / 2] = (unsigned char)((hi << 4) | lo);
    }
    return 0;
}

// Works on a local record and assigns *info as the last step, so every failure path leaves the
// caller's record as it was.
int parse_record(std::string_view text, CipherInfo_t *info)
{
    CipherInfo_t rec;
    // hex_decode does not touch the bytes behind a short value, so they must be defined before it
    // runs.
    memset_s(&rec, sizeof(rec), 0, sizeof(rec));
    rec.iframe_len = 128;
    rec.pframe_len = 0;
    rec.aframe_len = -1;

    // These variables are declared ahead of the first goto because C++ does not allow a jump past
    // an initialisation in the same scope.
    int rc = -1;
    std::string_view key, iv;
    int32_t enable = 0;
    struct {
        const char *name;
        int32_t *field;
    } ints[] = {{"encrypt_enable", &enable},
                {"iframe_len", &rec.iframe_len},
                {"pframe_len", &rec.pframe_len},
                {"aframe_len", &rec.aframe_len}};

    if (get_value_str(text, "encrypted_key", 65, &key) != 0) {
        TOLM_LOG_ERROR(0, "failed __get_value_str encrypted_key");
        goto done;
    }
    if (get_value_str(text, "iv", 33, &iv) != 0) {
        TOLM_LOG_ERROR(0, "failed __get_value_str iv");
        goto done;
    }
    for (auto &k : ints) {
        // Only a negative result is fatal; 0 means the key is absent and its preset value stands.
        if (get_value_int(text, k.name, k.field) < 0) {
            TOLM_LOG_ERROR(0, "media password record: malformed %s", k.name);
            goto done;
        }
    }
    // Has to be caught here, since aes_cbc treats every negative length like -1 and would process
    // the whole frame for -2.
    if (rec.iframe_len < -1 || rec.pframe_len < -1 || rec.aframe_len < -1) {
        TOLM_LOG_ERROR(0, "media password record: negative frame length (iframe:%d pframe:%d aframe:%d)",
                       rec.iframe_len, rec.pframe_len, rec.aframe_len);
        goto done;
    }
    if (hex_decode(key, rec.key, sizeof(rec.key)) != 0) {
        TOLM_LOG_ERROR(0, "media password record: encrypted_key is not hexadecimal (len:%d)", (int)key.size());
        goto done;
    }
    if (hex_decode(iv, rec.iv, sizeof(rec.iv)) != 0) {
        TOLM_LOG_ERROR(0, "media password record: iv is not hexadecimal (len:%d)", (int)iv.size());
        goto done;
    }
    // Any non-zero number enables the cipher; -1 becomes 4294967295, which the frame functions
    // still see as enabled.
    rec.enable = (uint32_t)enable;
    *info = rec;
    rc = 0;
done:
    // Success and failure both pass here, so the local key copy is wiped either way.
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on a variable that is
    // about to die.
    OPENSSL_cleanse(&rec, sizeof(rec));
    return rc;
}

// ---------------------------------------------------------------- AES

const EVP_CIPHER *aes_256_cbc()
{
    // Fetched once: an implicit fetch on every frame costs a provider lookup.
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    // C++ makes the static's initialisation safe when several threads arrive first together. A
    // failed fetch stays null for later calls too, so the caller has to check the result.
    return cipher;
}

// One routine serves both directions, with enc selecting encryption. The key must have 32 readable
// bytes and the iv 16; neither size can be checked here.
int aes_cbc(bool enc, const unsigned char *data, int data_len, unsigned char *output, const unsigned char *key,
            const unsigned char *iv, int length)
{
    if (data == nullptr || output == nullptr || key == nullptr || iv == nullptr || data_len < 0) return -1;
    // Returns before the copy below, so a separate output buffer receives nothing when the length
    // is 0.
    if (length == 0) return 0;
    // With 100 bytes of data and a length of 128, n becomes 100 and then 96 after rounding,
    // leaving 4 tail bytes. With 15 bytes n ends up 0 and the call succeeds without any cipher
    // work.
    int n = (length < 0 || length > data_len) ? data_len : length;
    n &= ~15;  // whole blocks only; the tail stays as it is
    // Copying first lets the cipher run in place on output in both cases and brings the tail
    // along. memmove also copes with partly overlapping buffers.
    if (output != data && data_len > 0) memmove(output, data, (size_t)data_len);
    if (n == 0) return 0;

    const EVP_CIPHER *cipher = aes_256_cbc();
    if (cipher == nullptr) return -1;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return -1;
    int rc = -1;
    int out1 = 0;
    int out2 = 0;
    unsigned char fresh_iv[16];
    memcpy_s(fresh_iv, sizeof(fresh_iv), iv, sizeof(fresh_iv));
    // Padding is switched off because a frame must keep its size: with it, encryption would add a
    // block and decryption would hold back and check the last one. As n is a multiple of 16, the
    // final call adds no bytes and the total must equal n. A failure in this chain can leave
    // output partly processed.
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, fresh_iv, enc ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, output, &out1, output, n) == 1 &&
        EVP_CipherFinal_ex(ctx, output + out1, &out2) == 1 && out1 + out2 == n) {
        rc = 0;
    } else {
        // The error queue belongs to the thread, so entries left here would show up in a later,
        // unrelated log_openssl_error.
        ERR_clear_error();
    }
    EVP_CIPHER_CTX_free(ctx);
    return rc;
}

// ---------------------------------------------------------------- RSA

void log_openssl_error(const char *what)
{
    // Takes the oldest queued error, usually the root cause, and drops the rest at the end. If the
    // queue is empty the log line just has no detail.
    unsigned long e = ERR_get_error();
    char buf[256];
    buf[0] = '\0';
    if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
    TOLM_LOG_ERROR(0, "RsaVerify %s failed: %s", what, buf);
    ERR_clear_error();
}

// The selection decides which half is written: EVP_PKEY_PUBLIC_KEY for the public part,
// EVP_PKEY_KEYPAIR for the private key. An empty string stands for every failure.
std::string encode_pem(EVP_PKEY *key, int selection)
{
    std::string pem;
    if (key == nullptr) return pem;
    OSSL_ENCODER_CTX *ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr);
    // OpenSSL can return a context that found no matching encoder, so a non-null pointer alone is
    // not enough.
    if (ctx == nullptr || OSSL_ENCODER_CTX_get_num_encoders(ctx) == 0) {
        OSSL_ENCODER_CTX_free(ctx);
        log_openssl_error("pem encoder");
        return pem;
    }
    // A null pointer asks OSSL_ENCODER_to_data to allocate the buffer, which is then ours to free.
    unsigned char *data = nullptr;
    size_t len = 0;
    if (OSSL_ENCODER_to_data(ctx, &data, &len) == 1 && data != nullptr) {
        pem.assign((const char *)data, len);
        // Wiped before release because the text may be a private key.
        OPENSSL_clear_free(data, len);
    } else {
        log_openssl_error("pem encode");
    }
    OSSL_ENCODER_CTX_free(ctx);
    return pem;
}

// Reads a PKCS#1 PEM RSA public key.
EVP_PKEY *decode_public_pem(const char *pem, size_t len)
{
    static const char kBegin[] = "-----BEGIN RSA PUBLIC KEY-----";
    size_t p = 0;
    while (p < len && (pem[p] == ' ' || pem[p] == '\t' || pem[p] == '\r' || pem[p] == '\n')) ++p;
    // sizeof counts the terminating zero, so 1 is taken off and 30 characters are compared. The
    // length test comes first to keep memcmp inside the buffer; p never exceeds len, so the
    // subtraction cannot wrap.
    if (len - p < sizeof(kBegin) - 1 || memcmp(pem + p, kBegin, sizeof(kBegin) - 1) != 0) {
        TOLM_LOG_ERROR(0, "RsaVerify peer public key is not a PKCS#1 PEM block (len:%d)", (int)len);
        return nullptr;
    }
    EVP_PKEY *key = nullptr;
    OSSL_DECODER_CTX *ctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    if (ctx == nullptr) {
        log_openssl_error("pem decoder");
        return nullptr;
    }
    // The decoder advances the pointer and lowers the count it is given, so it works on these
    // copies.
    const unsigned char *data = (const unsigned char *)pem;
    size_t left = len;
    if (OSSL_DECODER_from_data(ctx, &data, &left) != 1 || key == nullptr) {
        log_openssl_error("peer public key decode");
        // Freeing null is allowed, so this covers both a decoder that produced nothing and one
        // that failed after creating a key. On success the caller owns the returned key.
        EVP_PKEY_free(key);
        key = nullptr;
    }
    OSSL_DECODER_CTX_free(ctx);
    return key;
}

// Shared by the own-key and peer-key calls. out_len is the capacity on entry and changes only on
// success, so after a failure it still holds the capacity.
int rsa_encrypt(EVP_PKEY *key, const unsigned char *data, int len, unsigned char *out, int &out_len)
{
    if (key == nullptr || data == nullptr || out == nullptr || len <= 0 || out_len <= 0) {
        TOLM_LOG_ERROR(0, "RsaVerify encrypt: bad arguments (len:%d, out_len:%d)", len, out_len);
        return -1;
    }
    // A context per call keeps the operation's state out of the key, which several threads may be
    // using.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (ctx == nullptr) {
        log_openssl_error("encrypt context");
        return -1;
    }
    int rc = -1;
    // The first encrypt call has no output buffer and only reports the size, 256 bytes for a
    // 2048-bit key, so a buffer of 255 is refused before anything is written. Input too long for
    // OAEP fails inside OpenSSL: with SHA-1 the limit is 256 - 2 * 20 - 2 = 214 bytes.
    size_t need = 0;
    if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &need, data, (size_t)len) == 1) {
        if (need > (size_t)out_len) {
            TOLM_LOG_ERROR(0, "RsaVerify encrypt: output buffer %d bytes, need %d", out_len, (int)need);
        } else {
            size_t outl = (size_t)out_len;
            if (EVP_PKEY_encrypt(ctx, out, &outl, data, (size_t)len) == 1) {
                out_len = (int)outl;
                rc = 0;
            } else {
                log_openssl_error("encrypt");
            }
        }
    } else {
        log_openssl_error("encrypt init");
    }
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

}  // namespace

// ---------------------------------------------------------------- record API

int qlmedia_parse_cipher(const char *text, CipherInfo_t *info)
{
    if (text == nullptr || info == nullptr) return -1;
    // Scanning one character past the limit tells a text of exactly 4096 from a longer one, which
    // yields 4097, without reading further.
    size_t len = strnlen(text, (size_t)QLMEDIA_MAX_RECORD_LEN + 1);
    if (len > (size_t)QLMEDIA_MAX_RECORD_LEN) {
        TOLM_LOG_ERROR(0, "media password record too long");
        return -1;
    }
    return parse_record(std::string_view(text, len), info);
}

int qlmedia_parse_cipher(const char *text, int len, CipherInfo_t *info)
{
    if (text == nullptr || info == nullptr || len < 0) return -1;
    // The given length is judged before the zero is looked for, so 5000 bytes are refused even if
    // the text in them ends early.
    if (len > QLMEDIA_MAX_RECORD_LEN) {
        TOLM_LOG_ERROR(0, "media password record too long: %d", len);
        return -1;
    }
    // Stop at a terminating zero inside the given bytes.
    size_t n = strnlen(text, (size_t)len);
    return parse_record(std::string_view(text, n), info);
}

// No set-up is needed, since aes_256_cbc fetches the cipher on first use.
int qlmedia_decrypt_init() { return 0; }

int qlmedia_decrypt(const unsigned char *data, int data_len, unsigned char *output, const unsigned char *key,
                    const unsigned char *iv, int length)
{
    return aes_cbc(false, data, data_len, output, key, iv, length);
}

int qlmedia_encrypt(const unsigned char *data, int data_len, unsigned char *output, const unsigned char *key,
                    const unsigned char *iv, int length)
{
    return aes_cbc(true, data, data_len, output, key, iv, length);
}

// The 0 for null and for other frame types makes aes_cbc return early, so such frames pass through
// unchanged and count as success.
int qlmedia_cipher_length(const CipherInfo_t *info, uint32_t frame_type)
{
    if (info == nullptr) return 0;
    switch (frame_type) {
    case FRAME_TYPE_I:
        return info->iframe_len;
    case FRAME_TYPE_P:
        return info->pframe_len;
    case FRAME_TYPE_A:
        return info->aframe_len;
    default:
        return 0;
    }
}

int qlmedia_decrypt_frame(const CipherInfo_t *info, uint32_t frame_type, unsigned char *data, int data_len)
{
    if (info == nullptr) return -1;
    // A disabled record succeeds before data is looked at, so null data is accepted here but gives
    // -1 once the record is enabled.
    if (info->enable == 0) return 0;
    return qlmedia_decrypt(data, data_len, data, info->key, info->iv, qlmedia_cipher_length(info, frame_type));
}

int qlmedia_encrypt_frame(const CipherInfo_t *info, uint32_t frame_type, unsigned char *data, int data_len)
{
    // Must mirror qlmedia_decrypt_frame: both sides need the same length and iv for a frame type,
    // or the receiver would decrypt a different range than was encrypted.
    if (info == nullptr) return -1;
    if (info->enable == 0) return 0;
    return qlmedia_encrypt(data, data_len, data, info->key, info->iv, qlmedia_cipher_length(info, frame_type));
}

void qlmedia_clear_cipher(CipherInfo_t *info)
{
    // Clearing also sets enable to 0, so the frame functions treat a cleared record as not
    // encrypted and leave data alone.
    if (info != nullptr) OPENSSL_cleanse(info, sizeof(*info));
}

// ---------------------------------------------------------------- RsaVerify

RsaVerify::RsaVerify(int bits) : m_bits(bits > 0 ? bits : 2048) {}

RsaVerify::~RsaVerify()
{
    EVP_PKEY_free(m_key);
    m_key = nullptr;
}

// Can be called again to replace the pair. The old key and its cached PEM stay in use unless both
// generation and encoding succeed, so the two always match.
int RsaVerify::generate_rsa_key()
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (ctx == nullptr) {
        log_openssl_error("keygen context");
        return -1;
    }
    EVP_PKEY *key = nullptr;
    BIGNUM *e = BN_new();
    int rc = -1;
    // The init call must come before the size and exponent setters, which act on a prepared
    // context. The set1 call copies e, so it remains ours to free below.
    if (e != nullptr && BN_set_word(e, 65537) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, m_bits) == 1 && EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 &&
        EVP_PKEY_generate(ctx, &key) == 1 && key != nullptr) {
        std::string pem = encode_pem(key, EVP_PKEY_PUBLIC_KEY);
        if (!pem.empty()) {
            EVP_PKEY_free(m_key);
            m_key = key;
            // Ownership has moved to m_key; without this reset the cleanup below would free the
            // key just stored. If encoding failed, key is still set and that cleanup releases it.
            key = nullptr;
            m_public_pem = pem;
            rc = 0;
        }
    } else {
        log_openssl_error("generate key");
    }
    EVP_PKEY_free(key);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

std::string RsaVerify::get_public_key() const { return m_public_pem; }

// Encoded anew on each call, unlike the public key, so no PEM text of the private key is kept in
// the object.
std::string RsaVerify::get_private_key() const { return encode_pem(m_key, EVP_PKEY_KEYPAIR); }

int RsaVerify::crypt_by_rsa_public_key(const unsigned char *data, int len, unsigned char *out, int &out_len) const
{
    if (m_key == nullptr) {
        TOLM_LOG_ERROR(0, "RsaVerify crypt_by_rsa_public_key: no key");
        return -1;
    }
    return rsa_encrypt(m_key, data, len, out, out_len);
}

int RsaVerify::decrypt_by_rsa_private_key(const unsigned char *data, int len, unsigned char *out,
                                          int &out_len) const
{
    if (m_key == nullptr || data == nullptr || out == nullptr || len <= 0 || out_len <= 0) {
        TOLM_LOG_ERROR(0, "RsaVerify decrypt_by_rsa_private_key: bad arguments (len:%d, out_len:%d)", len, out_len);
        return -1;
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_key, nullptr);
    if (ctx == nullptr) {
        log_openssl_error("decrypt context");
        return -1;
    }
    int rc = -1;
    // The size query gives an upper bound, not the plaintext length. The range test on it limits
    // the scratch allocation to 8192 bytes.
    size_t need = 0;
    if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_decrypt(ctx, nullptr, &need, data, (size_t)len) == 1 && need > 0 && need <= 8192) {
        // OpenSSL wants room for a whole modulus; the plaintext is shorter, so
        // decrypt into scratch space and copy what fits the caller's buffer.
        unsigned char *tmp = (unsigned char *)OPENSSL_malloc(need);
        size_t outl = need;
        if (tmp != nullptr && EVP_PKEY_decrypt(ctx, tmp, &outl, data, (size_t)len) == 1) {
            // Only now is the real length known: a 32-byte plaintext fits a 32-byte buffer
            // although the scratch space for a 2048-bit key is 256 bytes.
            if (outl <= (size_t)out_len) {
                memcpy_s(out, (size_t)out_len, tmp, outl);
                out_len = (int)outl;
                rc = 0;
            } else {
                TOLM_LOG_ERROR(0, "RsaVerify decrypt: output buffer %d bytes, need %d", out_len, (int)outl);
            }
        } else {
            log_openssl_error("decrypt");
        }
        // The whole scratch block is wiped, whether or not the plaintext was handed over.
        if (tmp != nullptr) OPENSSL_clear_free(tmp, need);
    } else {
        log_openssl_error("decrypt init");
    }
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

// Does not use m_key, so it works before generate_rsa_key. The data and output arguments are
// checked later, in rsa_encrypt.
int RsaVerify::crypt_by_3rd_public_key(const char *peer_pem, const unsigned char *data, int len,
                                       unsigned char *out, int &out_len) const
{
    if (peer_pem == nullptr) {
        TOLM_LOG_ERROR(0, "RsaVerify crypt_by_3rd_public_key: no peer key");
        return -1;
    }
    // Reads at most one character past the 4096 limit, so an overlong text shows up as 4097.
    size_t pem_len = strnlen(peer_pem, 4097);
    if (pem_len == 0 || pem_len > 4096) {
        TOLM_LOG_ERROR(0, "RsaVerify crypt_by_3rd_public_key: peer key length %d", (int)pem_len);
        return -1;
    }
    EVP_PKEY *peer = decode_public_pem(peer_pem, pem_len);
    if (peer == nullptr) return -1;
    int rc = -1;
    // The size is known only after decoding. Both branches fall through to the free below, as the
    // decoded key belongs to this call.
    if (EVP_PKEY_get_bits(peer) < RSA_MIN_PEER_KEY_BITS) {
        TOLM_LOG_ERROR(0, "RsaVerify crypt_by_3rd_public_key: peer key of %d bits is too weak",
                       EVP_PKEY_get_bits(peer));
    } else {
        rc = rsa_encrypt(peer, data, len, out, out_len);
    }
    EVP_PKEY_free(peer);
    return rc;
}
