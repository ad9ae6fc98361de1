#include "tests/support/fake_vosq_iam.h"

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

namespace {
std::string lower_copy(std::string s)
{
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}
}  // namespace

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
    m_cert = m_dir.file("cert.pem");
    m_key = m_dir.file("key.pem");
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                      "subjectAltName=IP:127.0.0.1 -keyout " +
                      shell_quote(m_key) + " -out " + shell_quote(m_cert) + " >/dev/null 2>&1";
    if (run_command(cmd) != 0) return -1;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, m_cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, m_key.c_str(), SSL_FILETYPE_PEM) != 1)
        return -1;
    m_ctx = ctx;
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listen, (sockaddr *)&a, sizeof a) != 0 || listen(m_listen, 16) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(m_listen, (sockaddr *)&a, &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { serve(); });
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

void FakeVosqIam::serve()
{
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        close(fd);
    }
}

void FakeVosqIam::handle(int fd)
{
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(m_ctx));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    std::string in;
    char buf[4096];
    size_t headEnd = std::string::npos, want = 0;
    while (true) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, n);
        if (headEnd == std::string::npos) {
            headEnd = in.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::string head = lower_copy(in.substr(0, headEnd));
                size_t cl = head.find("content-length:");
                want = cl == std::string::npos ? 0 : strtoul(head.c_str() + cl + 15, nullptr, 10);
            }
        }
        if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
        if (in.size() > (1u << 20)) break;
    }
    Request req;
    if (headEnd != std::string::npos) {
        std::string head = in.substr(0, headEnd);
        size_t eol = head.find("\r\n");
        std::string first = head.substr(0, eol);
        size_t s1 = first.find(' '), s2 = first.find(' ', s1 + 1);
        req.method = first.substr(0, s1);
        req.target = first.substr(s1 + 1, s2 - s1 - 1);
        size_t pos = eol == std::string::npos ? head.size() : eol + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            size_t c = line.find(':');
            if (c != std::string::npos) {
                std::string v = line.substr(c + 1);
                while (!v.empty() && v[0] == ' ') v.erase(0, 1);
                req.headers.emplace_back(lower_copy(line.substr(0, c)), v);
            }
            pos = e + 2;
        }
        req.body = in.substr(headEnd + 4, want);
    }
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
    SSL_free(ssl);
}

}  // namespace qorv::test
