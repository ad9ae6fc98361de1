// A stand-in for the Vosq store's IAM service over HTTPS, for tests.
//
// It makes its own certificate with the openssl tool (CN and
// subjectAltName 127.0.0.1) in a private folder; clients trust it through
// ca_file().  Two routes:
//   POST /v3/auth/tokens?nocatalog=true      password login: 201 with the
//        header "X-Subject-Token" when account, user, password and project
//        match, else 401
//   POST /v3.0/OS-CREDENTIAL/securitytokens  with "X-Auth-Token": 201 and a
//        "credential" object (access, secret, securitytoken, expires_at)
// The test may change the answers (status, body) and reads every request
// received.
//
// Threads: one server thread owned by the fake; the settings and the
// request log are guarded by one mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

struct ssl_st;

namespace qorv::test {

class FakeVosqIam {
public:
    struct Request {
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
        std::string header(const std::string &name) const;
    };

    FakeVosqIam(std::string account, std::string user, std::string password, std::string project);
    ~FakeVosqIam();
    // 0 once it listens on 127.0.0.1.
    int start();
    int port() const { return m_port; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(m_port); }
    const std::string &ca_file() const { return m_cert; }

    // Answer overrides; -1 / "" keep the normal answer.
    void set_token_status(int status);
    void set_credential_reply(int status, const std::string &body);
    std::vector<Request> requests();
    std::string issued_token() const { return m_token; }

private:
    void handle(ssl_st *ssl);

    std::string m_account, m_user, m_password, m_project;
    TempDir m_dir{"iam"};
    std::string m_cert, m_key;
    std::string m_token;
    int m_listen = -1;
    int m_port = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mu;
    int m_tokenStatus = -1;
    int m_credStatus = -1;
    std::string m_credBody;
    std::vector<Request> m_requests;
    void *m_ctx = nullptr;
};

}  // namespace qorv::test
