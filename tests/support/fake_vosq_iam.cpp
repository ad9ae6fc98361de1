#include "tests/support/fake_vosq_iam.h"

#include "tests/support/tls_http_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace qorv::test {

std::string FakeVosqIam::Request::header(const std::string &name) const
{
    for (const auto &[k, v] : headers)
        if (k == name) return v;
    return "";
}

FakeVosqIam::FakeVosqIam(std::string account, std::string user, std::string password, std::string project)
    : m_account(std::move(account)), m_user(std::move(user)), m_password(std::move(password)),
      m_project(std::move(project))
{
    m_token = "iam-token-" + random_text(24);
}

FakeVosqIam::~FakeVosqIam()
{
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
    if (m_ctx) SSL_CTX_free(static_cast<SSL_CTX *>(m_ctx));
}

int FakeVosqIam::start()
{
    // A client that refuses the certificate closes at once; the alert
    // written to it must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    m_ctx = make_tls_server_context(m_dir, m_cert, m_key);
    if (!m_ctx) return -1;
    m_listen = listen_loopback(0, m_port);
    if (m_listen < 0) return -1;
    m_thread = std::thread([this] {
        serve_tls(m_listen, static_cast<SSL_CTX *>(m_ctx), m_stop, [this](SSL *ssl) { handle(ssl); });
    });
    return 0;
}

void FakeVosqIam::set_token_status(int status)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_tokenStatus = status;
}

void FakeVosqIam::set_credential_reply(int status, const std::string &body)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_credStatus = status;
    m_credBody = body;
}

std::vector<FakeVosqIam::Request> FakeVosqIam::requests()
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_requests;
}

void FakeVosqIam::handle(ssl_st *ssl)
{
    const TlsHttpRequest in = read_tls_request(ssl);
    Request req;
    req.method = in.method;
    req.target = in.target;
    req.body = in.body;
    req.headers = in.headers;
    int status = 404;
    std::string body, extra;
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_requests.push_back(req);
        if (req.method == "POST" && req.target == "/v3/auth/tokens?nocatalog=true") {
            auto j = nlohmann::json::parse(req.body, nullptr, false);
            bool ok = !j.is_discarded();
            try {
                ok = ok && j["auth"]["identity"]["methods"][0] == "password" &&
                     j["auth"]["identity"]["password"]["user"]["domain"]["name"] == m_account &&
                     j["auth"]["identity"]["password"]["user"]["name"] == m_user &&
                     j["auth"]["identity"]["password"]["user"]["password"] == m_password &&
                     j["scope"]["project"]["name"] == m_project;
            } catch (...) {
                ok = false;
            }
            status = m_tokenStatus > 0 ? m_tokenStatus : (ok ? 201 : 401);
            if (status == 201 && ok && m_tokenStatus != 2010) extra = "X-Subject-Token: " + m_token + "\r\n";
            if (m_tokenStatus == 2010) status = 201;  // 201 without the header
            body = "{\"token\":{}}";
        } else if (req.method == "POST" && req.target == "/v3.0/OS-CREDENTIAL/securitytokens") {
            if (req.header("x-auth-token") != m_token) {
                status = 401;
            } else if (m_credStatus > 0) {
                status = m_credStatus;
                body = m_credBody;
            } else {
                status = 201;
                body = "{\"credential\":{\"access\":\"TMPAK\",\"expires_at\":\"2099-01-01T00:00:00Z\","
                       "\"secret\":\"TMPSK\",\"securitytoken\":\"TMPTOKEN\"}}";
            }
        }
    }
    std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + extra +
                       "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    SSL_write(ssl, resp.data(), (int)resp.size());
    SSL_shutdown(ssl);
}

}  // namespace qorv::test
