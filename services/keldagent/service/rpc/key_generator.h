// The key hierarchy of one key namespace.
//
// A root key exists per namespace and is never stored: it is derived at run
// time (PBKDF2-HMAC-SHA-256, 10000 iterations, 32 bytes) from the XOR of
// three 128-byte components and a 128-byte salt.  Under it lie the
// namespace's master keys and the secret fields of the services'
// configurations, both kept as text in the root-key field form:
//
//     base64url(IV) "." base64url(cipher text) [ "." base64url(SHA-256(plain)) ]
//
// (AES-256-CBC with PKCS#5 padding, base64url with "=" padding).  The
// master keys encrypt texts on request in the master-key field form:
//
//     master-key id "." IV as 32 lower-case hex digits "." base64(cipher text)
//
// `keyGenertor` holds one namespace's keys: the root key, the decrypted
// master keys in the order they were added, and the latest one.
//
// Threads: a generator is built whole by one task (init, addMasterKey for
// each key, setLatestMasterKeyId) and discarded when a step fails; once
// published it is only read, so its operations take no lock and may run on
// any number of tasks at once.  Secrets are wiped from memory when the
// generator is destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utils/error.h"

namespace keld::rpc {

constexpr size_t kRootKeyComponentSize = 128;
constexpr size_t kRootKeySize = 32;
constexpr int kRootKeyIterations = 10000;

// One master key of a namespace; the JSON names are those of the RPC.
struct masterKey {
    std::string Id;  // "mk_id"
    std::string cipherData;
    std::string iv;
    std::string PlainData;      // "mk_data": the AES key of the master-key field cipher
    bool Latest = false;        // "latest"
    int64_t EffectiveTime = 0;  // "effective_time", Unix seconds
    std::string verificationCode;
};

// Where opening a root-key field failed, for callers that word their
// failures themselves.
enum class RootKeyFieldStep {
    Ok,
    TooFewParts,       // fewer than two "."-separated parts
    DecodeIV,          // part 0 is not base64url (cause: the decoder's error)
    DecodeData,        // part 1 is not base64url (cause: the decoder's error)
    Decrypt,           // AES-CBC failed (cause: its error)
    VerificationFailed // a third part that differs from the check text
};

struct RootKeyFieldResult {
    RootKeyFieldStep step = RootKeyFieldStep::Ok;
    svc::Error cause;
    bool ok() const { return step == RootKeyFieldStep::Ok; }
};

// The check text of a field: base64url of the SHA-256 digest (44 characters).
std::string RootKeyCheckText(const std::string &plain);

class keyGenertor {
public:
    keyGenertor() = default;
    ~keyGenertor();
    keyGenertor(const keyGenertor &) = delete;
    keyGenertor &operator=(const keyGenertor &) = delete;

    // Checks the four lengths ("invalid size of root key componet"), keeps
    // the inputs, derives the root key and starts with no master key.
    svc::Error init(const std::string &component1, const std::string &component2, const std::string &component3,
                    const std::string &salt);
    static svc::Error genRootKey(const std::string &component1, const std::string &component2,
                                 const std::string &component3, const std::string &salt, std::string &rootKey);

    svc::Error decryptDataByRootKey(const std::string &cipher, const std::string &iv, std::string &plain) const;
    svc::Error encrytDataByRootKey(const std::string &plain, const std::string &iv, std::string &cipher) const;

    // Opens a text in the root-key field form.
    RootKeyFieldResult openRootKeyField(const std::string &text, std::string &plain) const;

    // Decrypts and checks one master key and adds it ("master key already
    // exists", "invalid master key", "verification failed"); an empty check
    // text skips the check.
    svc::Error addMasterKey(const std::string &id, const std::string &cipher, const std::string &iv,
                            const std::string &checkText);
    // "invalid latest master key id %s" when no such key was added.
    svc::Error setLatestMasterKeyId(const std::string &id);

    // Under the latest master key, with a fresh random IV.
    svc::Error encryptDataByMasterKey(const std::string &plain, std::string &out) const;
    // Under any master key of the namespace; an empty text opens to "".
    svc::Error decryptDataByMasterKey(const std::string &text, std::string &out) const;

    // The master keys in the order added (serialised as [] when empty).
    const std::vector<masterKey> &masterKeyList() const { return mkList; }
    // For the owner before publication (for example to set effective times).
    std::vector<masterKey> &masterKeyList() { return mkList; }
    const masterKey *findMasterKey(const std::string &id) const;
    const std::string &latestMasterKeyId() const { return latestMKId; }

private:
    std::string rootKeyComponent1;
    std::string rootKeyComponent2;
    std::string rootKeyComponent3;
    std::string rootKeySalt;
    std::string rootKey;
    std::map<std::string, size_t> mkTable;  // id -> index into mkList
    std::vector<masterKey> mkList;
    std::string latestMKId;
};

}  // namespace keld::rpc
