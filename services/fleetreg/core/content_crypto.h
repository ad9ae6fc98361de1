// Passwords at rest: each one under a fresh random AES-256 work key, the work
// key under the current master key of the key agent's table, five texts per
// password (cipher text, its iv, encrypted work key, its iv, master-key id).
//
// Decryption reports whether it opened the row: a row with an empty column,
// an unknown master key or undecodable data is "not opened", never the
// empty password, so that a caller cannot mistake it for one.
//
// Threads: stateless apart from the master-key table, which is read under
// its lock; callable from any task.
#pragma once

#include <string>

#include "utils/error.h"

namespace fleetreg::crypto {

struct SealedSecret {
    std::string Cipher;     // Base64 of AES-256-CBC under the work key
    std::string Iv;         // 16 random characters
    std::string WorkKey;    // Base64 of the work key under the master key
    std::string WorkKeyIv;  // 16 random characters
    std::string MasterKeyId;
    bool complete() const
    {
        return !Cipher.empty() && !Iv.empty() && !WorkKey.empty() && !WorkKeyIv.empty() && !MasterKeyId.empty();
    }
};

// n characters of [A-Za-z0-9] from the system's secure random source.
svc::Error GetRandomNewString(size_t n, std::string &out);

// Returns (cipher, iv, work key); three empty texts on failure.
void EncryptContent(const std::string &plain, std::string &cipher, std::string &iv, std::string &workKey);
// Returns (encrypted work key, iv, master-key id); three empty on failure.
void EncryptWorkKey(const std::string &workKey, std::string &sealedKey, std::string &iv, std::string &masterKeyId);

// Both steps; an error when no current master key exists or a step failed
// (then nothing should be stored).
svc::Error Seal(const std::string &plain, SealedSecret &out);

// The clear text, or false when the row cannot be opened.
bool DecryptContent(const SealedSecret &s, std::string &plain);

// AES-CBC with PKCS#7 padding; the key length picks AES-128/192/256.
svc::Error encryptAES(const std::string &data, const std::string &key, const std::string &iv, std::string &out);
svc::Error decryptAES(const std::string &data, const std::string &key, const std::string &iv, std::string &out);

}  // namespace fleetreg::crypto
