/*
 * Builds a two-level key hierarchy in memory: init derives the root key from three components and
 * a salt, the root key opens the master keys, and the latest master key encrypts data. Master keys
 * can be added only after init, and setLatestMasterKeyId must name one of them before anything can
 * be encrypted. mkList holds the keys and mkTable maps an id to its index there, so the two must
 * change together. No lock is taken here, so callers must keep changes apart from other use.
 */
#include "keldagent/service/rpc/key_generator.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "keldagent/utils/keld_cipher.h"
#include "log/log.h"
#include "utils/crypto.h"

namespace keld::rpc {

using svc::Error;
using svc::Errorf;

namespace {

// OPENSSL_cleanse is used because a plain overwrite just before the string is dropped may be
// optimised away.
void Wipe(std::string &s)
{
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty part, so
// callers can rely on the count.
std::vector<std::string> SplitDots(const std::string &text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

}  // namespace

std::string RootKeyCheckText(const std::string &plain) { return utils::Base64URLEncode(utils::SHA256Encrypt(plain)); }

// Clears what could reveal a key; the master keys' cipherData is still encrypted and is left to
// the normal destructor.
keyGenertor::~keyGenertor()
{
    Wipe(rootKeyComponent1);
    Wipe(rootKeyComponent2);
    Wipe(rootKeyComponent3);
    Wipe(rootKeySalt);
    Wipe(rootKey);
    for (masterKey &mk : mkList) Wipe(mk.PlainData);
}

Error keyGenertor::genRootKey(const std::string &component1, const std::string &component2,
                              const std::string &component3, const std::string &salt, std::string &out)
{
    out.clear();
    if (component1.size() != kRootKeyComponentSize || component2.size() != kRootKeyComponentSize ||
        component3.size() != kRootKeyComponentSize || salt.size() != kRootKeyComponentSize) {
        return Error::New("invalid size of root key componet");
    }
    unsigned char password[kRootKeyComponentSize];
    for (size_t i = 0; i < kRootKeyComponentSize; ++i) {
        // XOR makes all three components necessary, in whatever order: bytes 0x01, 0x02 and 0x04
        // give 0x07. Two equal components would cancel each other out.
        password[i] = static_cast<unsigned char>(component1[i] ^ component2[i] ^ component3[i]);
    }
    unsigned char key[kRootKeySize];
    const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password), sizeof(password),
                                     reinterpret_cast<const unsigned char *>(salt.data()), int(salt.size()),
                                     kRootKeyIterations, EVP_sha256(), sizeof(key), key);
    // Done before the result is tested, so the combined password is erased on both paths.
    OPENSSL_cleanse(password, sizeof(password));
    if (ok != 1) {
        OPENSSL_cleanse(key, sizeof(key));
        return Error::New("derive root key failed, " + svc::utils::OpenSSLErrorText());
    }
    out.assign(reinterpret_cast<const char *>(key), sizeof(key));
    OPENSSL_cleanse(key, sizeof(key));
    return Error();
}

Error keyGenertor::init(const std::string &component1, const std::string &component2, const std::string &component3,
                        const std::string &salt)
{
    std::string key;
    // Derived into a local first, so a failure leaves the present root key and master keys
    // untouched.
    Error err = genRootKey(component1, component2, component3, salt, key);
    if (err.failed()) return err;
    rootKeyComponent1 = component1;
    rootKeyComponent2 = component2;
    rootKeyComponent3 = component3;
    rootKeySalt = salt;
    Wipe(rootKey);
    rootKey = std::move(key);
    // The loaded master keys belong to the former root key, so they are dropped with it and must
    // be added again.
    mkTable.clear();
    for (masterKey &mk : mkList) Wipe(mk.PlainData);
    mkList.clear();
    latestMKId.clear();
    return Error();
}

Error keyGenertor::decryptDataByRootKey(const std::string &cipher, const std::string &iv, std::string &plain) const
{
    return utils::AESDecrypt(cipher, rootKey, iv, plain);
}

Error keyGenertor::encrytDataByRootKey(const std::string &plain, const std::string &iv, std::string &cipher) const
{
    return svc::utils::AESEncrypt(plain, rootKey, iv, cipher);
}

// Reads "iv.data" or "iv.data.check", the parts in base64url. The step in the result tells where
// it failed; with too few parts no cause is set, so a caller must not judge by the cause alone.
// The plain text is handed over only after every check has passed.
RootKeyFieldResult keyGenertor::openRootKeyField(const std::string &text, std::string &plain) const
{
    plain.clear();
    RootKeyFieldResult r;
    const std::vector<std::string> parts = SplitDots(text);
    if (parts.size() < 2) {
        r.step = RootKeyFieldStep::TooFewParts;
        return r;
    }
    std::string iv;
    std::string cipher;
    r.cause = utils::Base64URLDecode(parts[0], iv);
    if (r.cause.failed()) {
        r.step = RootKeyFieldStep::DecodeIV;
        return r;
    }
    r.cause = utils::Base64URLDecode(parts[1], cipher);
    if (r.cause.failed()) {
        r.step = RootKeyFieldStep::DecodeData;
        return r;
    }
    std::string opened;
    r.cause = decryptDataByRootKey(cipher, iv, opened);
    if (r.cause.failed()) {
        r.step = RootKeyFieldStep::Decrypt;
        return r;
    }
    // Two parts skip the check, but a trailing dot as in "iv.data." makes an empty third part,
    // which is compared and fails.
    if (parts.size() > 2 && RootKeyCheckText(opened) != parts[2]) {
        Wipe(opened);
        r.step = RootKeyFieldStep::VerificationFailed;
        r.cause = Error::New("verification failed");
        return r;
    }
    plain = std::move(opened);
    return r;
}

Error keyGenertor::addMasterKey(const std::string &id, const std::string &cipher, const std::string &iv,
                                const std::string &checkText)
{
    if (mkTable.count(id) != 0) return Error::New("master key already exists");
    std::string plain;
    // The error is a fixed text; the cause of the failed decryption is not passed on.
    if (decryptDataByRootKey(cipher, iv, plain).failed()) return Error::New("invalid master key");
    if (!checkText.empty() && RootKeyCheckText(plain) != checkText) {
        Wipe(plain);
        return Error::New("verification failed");
    }
    masterKey mk;
    mk.Id = id;
    mk.cipherData = cipher;
    mk.iv = iv;
    mk.PlainData = std::move(plain);
    mk.verificationCode = checkText;
    svc::log::Debug("[keyGenertor] addMasterKey", id);
    // The size before the push is the new key's index: with two keys loaded, the third gets 2.
    mkTable[id] = mkList.size();
    mkList.push_back(std::move(mk));
    return Error();
}

Error keyGenertor::setLatestMasterKeyId(const std::string &id)
{
    latestMKId = id;
    auto it = mkTable.find(id);
    if (it == mkTable.end()) return Errorf("invalid latest master key id %s", id.c_str());
    // Encryption chooses its key by latestMKId, not by this flag.
    mkList[it->second].Latest = true;
    return Error();
}

// Points into mkList, so do not keep the result across addMasterKey or init, which change that
// list.
const masterKey *keyGenertor::findMasterKey(const std::string &id) const
{
    auto it = mkTable.find(id);
    return it == mkTable.end() ? nullptr : &mkList[it->second];
}

Error keyGenertor::encryptDataByMasterKey(const std::string &plain, std::string &out) const
{
    out.clear();
    const masterKey *mk = findMasterKey(latestMKId);
    if (mk == nullptr) return Errorf("invalid latest master key %s", latestMKId.c_str());
    std::string iv;
    Error err = svc::utils::GenRandStringBytes(16, iv);
    if (err.failed()) return Errorf("generate iv failed, %s", err.c_str());
    std::string cipher;
    err = svc::utils::AESEncrypt(plain, mk->PlainData, iv, cipher);
    if (err.failed()) return Errorf("aes encrypt failed, %s", err.c_str());
    // The form is "id.iv.cipher", with the 16-byte iv as 32 hex digits. An id must contain no dot:
    // "k.1" would give four parts, which decryptDataByMasterKey refuses.
    out = latestMKId + "." + utils::HexEncode(iv) + "." + utils::Base64StdEncode(cipher);
    return Error();
}

Error keyGenertor::decryptDataByMasterKey(const std::string &text, std::string &out) const
{
    out.clear();
    // An empty text counts as an empty value, not as an error.
    if (text.empty()) return Error();
    const std::vector<std::string> parts = SplitDots(text);
    if (parts.size() != 3) return Error::New("invalid encrypted");
    // The key is found by the id in the text, so data written under an earlier master key can
    // still be opened while that key is loaded.
    const masterKey *mk = findMasterKey(parts[0]);
    if (mk == nullptr) return Error::New("invalid lastestMasterKeyId");
    std::string cipher;
    Error err = utils::Base64StdDecode(parts[2], cipher);
    if (err.failed()) return Errorf("base64 decode failed, %s", err.c_str());
    std::string iv = parts[1];
    // A 32-character iv is taken as hex, the form encryptDataByMasterKey writes; any other length
    // is used as raw bytes.
    if (parts[1].size() == 32) {
        err = utils::HexDecode(parts[1], iv);
        if (err.failed()) return Errorf("decode iv failed, %s", err.c_str());
    }
    err = utils::AESDecrypt(cipher, mk->PlainData, iv, out);
    if (err.failed()) return Errorf("decrypt failed, %s", err.c_str());
    return Error();
}

}  // namespace keld::rpc
