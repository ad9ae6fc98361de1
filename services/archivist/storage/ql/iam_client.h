// Temporary upload credentials for devices from the Vosq store's IAM
// service: an IAM token got with the service user's name and password and
// renewed once it is 12 hours old (a renewal task checks every 10 s), and,
// per request, a temporary access key, secret key and security token whose
// one-statement policy allows only PutObject under
// "<bucket>/recording/<device id>/*".  The IAM is reached over HTTPS with
// its certificate verified.  Device ids and buckets that could widen the
// policy ("*", "/", "..", control characters) are refused before anything
// is sent.  Neither the password nor a secret is ever logged.
//
// Threads: the renewal task (owned by the client) writes the token under
// the write lock; GetTemporaryAKAndSK may run on any number of tasks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "storage/storage.h"

namespace archivist::storage::ql {

struct IAMSettings {
    std::string endpoint;  // host[:port] of the IAM service (https)
    std::string account;
    std::string username;
    std::string password;
    std::string project;
    std::string caCertFile;  // "" = the system's roots
    std::chrono::milliseconds checkInterval{10000};
    Clock clock = SystemNow;
};

struct TemporaryAKSK {
    std::string accessKey, secretKey, securityToken, filePath;
};

class iamClientWrapper {
public:
    iamClientWrapper() = default;
    ~iamClientWrapper();
    iamClientWrapper(const iamClientWrapper &) = delete;
    iamClientWrapper &operator=(const iamClientWrapper &) = delete;

    // Stores the settings and starts the renewal task; never fails.  With
    // no endpoint no task starts and nothing is ever sent.
    Error Start(IAMSettings settings);
    void Stop();
    Error GetTemporaryAKAndSK(const std::string &bucketName, const std::string &deviceID, TemporaryAKSK &out);
    int64_t GetAKSKExpireTime() const { return 10800; }
    std::string getToken() const;
    // Whether the renewal task runs.
    bool renewing() const { return m_thread.joinable(); }
    // One pass of the renewal task: renews when the token is more than
    // 43200 s old (or missing).  Exposed for tests.
    void checkAndUpdateToken();
    // The policy document sent for a device (for tests).
    static std::string CredentialRequestBody(const std::string &bucketName, const std::string &filePath);

private:
    Error doGetNewToken(std::string &token);
    std::string url(const std::string &path) const;
    int64_t now() const;

    IAMSettings m_s;
    mutable std::shared_mutex m_tokenLock;
    std::string m_token;
    int64_t m_tokenUpdateTimestamp = 0;

    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

// Bucket names: 1 to 63 of lower-case letters, digits, "." and "-".
bool IsSafeBucketName(const std::string &s);

}  // namespace archivist::storage::ql
