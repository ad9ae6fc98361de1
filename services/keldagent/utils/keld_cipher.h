// Cipher helpers shared by KeldAgent and KeldTools: AES-CBC decryption with
// the PKCS#5 pad check, the SHA-256 digest behind the check texts, and the
// two base64 forms of the key texts (standard and URL-safe, both with "="
// padding).  Encryption is the framework's svc::utils::AESEncrypt.
//
// Byte strings travel as std::string.
//
// Threads: free functions without shared state.
#pragma once

#include <string>

#include "utils/error.h"

namespace keld::utils {

// AES-128/192/256 (by the key's length) in CBC mode, then PKCS5UnPadding.
// Checks in order: the key size ("crypto/aes: invalid key size %d"), the
// cipher text ("invalid aes crypted, len: %d" unless a non-empty multiple of
// 16 bytes), the IV ("invalid iv" unless 16 bytes).
svc::Error AESDecrypt(const std::string &cipher, const std::string &key, const std::string &iv, std::string &out);

// Removes the pad of n bytes of value n (n = the last byte).  A pad longer
// than the data fails with "length(%d) smaller than unpadding(%d)"; a pad of
// 0, of more than one block, or whose bytes are not all n fails with
// "invalid padding", so a wrong key is caught here most of the time.
svc::Error PKCS5UnPadding(const std::string &data, std::string &out);

// The 32-byte SHA-256 digest.
std::string SHA256Encrypt(const std::string &data);

std::string Base64StdEncode(const std::string &bytes);
std::string Base64URLEncode(const std::string &bytes);
// Strict decoding: the alphabet of the form, "=" padding to a multiple of 4
// (line ends are skipped); errors read "illegal base64 data at input byte %d".
svc::Error Base64StdDecode(const std::string &text, std::string &out);
svc::Error Base64URLDecode(const std::string &text, std::string &out);

// Lower-case hexadecimal, and its strict reverse ("invalid hex ...").
std::string HexEncode(const std::string &bytes);
svc::Error HexDecode(const std::string &text, std::string &out);

}  // namespace keld::utils
