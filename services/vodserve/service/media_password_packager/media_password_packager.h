// Opens the media password cipher that a recording row keeps
// ("<ns>.<master key id>.<iv>.<base64url>") with the master key it names,
// giving the JSON text of the media password record.  The master keys come
// from the process's master-key table unless a test gives its own.
//
// Threads: the wrapper holds only its key source; any task may call it.
#pragma once

#include <functional>
#include <string>

#include "storage/packager/media_encryption.h"
#include "utils/error.h"

namespace vodserve::media_password_packager {

class MediaPasswordPackagerWrapper {
public:
    using KeySource = std::function<archivist::storage::MasterKeys()>;
    MediaPasswordPackagerWrapper();
    explicit MediaPasswordPackagerWrapper(KeySource keys) : m_keys(std::move(keys)) {}

    // Fails with "invalid media_password_cipher" unless four parts, "master
    // key %s does not exists" for an unknown id, or the decryption's error
    // (bad padding included).
    svc::Error AESDecrypt(const std::string &cipher, std::string &plain) const;
    // The master-key table, for the readers of device-uploaded recordings.
    archivist::storage::MasterKeys Keys() const { return m_keys(); }

private:
    KeySource m_keys;
};

// The key source every new wrapper takes (the process's table by default;
// tests set theirs before the sessions start).
void SetDefaultKeySource(MediaPasswordPackagerWrapper::KeySource keys);

}  // namespace vodserve::media_password_packager
