// Media passwords of recordings and the encryption of frames.
//
// MediaEncryptPassword is the password a stream's frames are encrypted with
// (AES-256-CBC, whole 16-byte blocks of the leading data, the chain started
// afresh per frame, the tail left plain).  Its JSON form is what devices
// send and what players get; its text form, stored in a recording row's
// `media_password_cipher`, is
//
//     <unix ns>.<master key id>.<16 hex chars used as IV>.<url-safe base64 with "=">
//
// the ciphertext being AES-CBC with PKCS#7 padding of the JSON bytes under
// the master key's bytes (16/24/32: AES-128/192/256).
//
// Threads: plain functions, no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "utils/error.h"

namespace archivist::storage {

using svc::Error;

struct MediaEncryptPassword {
    int64_t EncryptEnable = 1;
    std::string encryptKeyBytes;  // 32 bytes
    std::string EncryptKey;       // 64 lower-case hex digits
    std::string encryptIVBytes;   // 16 bytes
    std::string EncryptIV;        // 32 lower-case hex digits
    int64_t EncryptIFrameLen = 128;
    int64_t EncryptAFrameLen = -1;
    int64_t EncryptPFrameLen = 0;
};

inline constexpr size_t kEncryptBufSize = 2048;

// A new password from the system's random source.
Error GenNewMediaPassword(MediaEncryptPassword &out);
// The compact JSON form, keys in the fixed order.
std::string MediaPasswordJSON(const MediaEncryptPassword &p);

// Whole blocks of src encrypted into dst, the tail copied; fails with
// "destBuf too small, want %d bytes" when len > dstCap.
Error MediaAESEncrypt(const MediaEncryptPassword &p, const uint8_t *src, size_t len, uint8_t *dst, size_t dstCap);

using MasterKeys = std::pair<std::shared_ptr<const std::map<std::string, std::string>>, std::string>;

// The text form of `plain` under the latest master key.
Error EncryptMediaPasswordText(const std::string &plain, const MasterKeys &keys, int64_t nowNs, std::string &out);
// The reverse, looking the master key up by the text's id.
Error DecryptMediaPasswordText(const std::string &text, const MasterKeys &keys, std::string &plain);

// URL-safe base64 with "=" padding.
std::string Base64URLPaddedEncode(const std::string &bytes);
bool Base64URLPaddedDecode(const std::string &text, std::string &out);

}  // namespace archivist::storage
