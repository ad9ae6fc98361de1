/*
 * Runs a small TLS server on loopback for tests. A key and a self-signed certificate are made with
 * the openssl tool and loaded into a context, a listening socket is opened, and one loop accepts
 * connections and passes those that finish the handshake to a callback. The callback can use
 * read_tls_request to get one parsed request. Context and listening socket stay with the caller;
 * the loop releases only what it makes per connection.
 */
#include "tests/support/tls_http_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qorv::test {

std::string lower_copy(std::string s)
{
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

ssl_ctx_st *make_tls_server_context(const TempDir &dir, std::string &cert, std::string &key)
{
    cert = dir.file("cert.pem");
    key = dir.file("key.pem");
    // -nodes leaves the key without a passphrase, so loading it below needs no prompt. The address
    // stands in subjectAltName because clients that verify an IP address look for it there.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                            "subjectAltName=IP:127.0.0.1 -keyout " +
                            shell_quote(key) + " -out " + shell_quote(cert) + " >/dev/null 2>&1";
    if (run_command(cmd) != 0) return nullptr;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    if (SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

int listen_loopback(int port, int &bound)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    // With port 0 the kernel picks the port during bind, so the real number has to be read back.
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    bound = ntohs(a.sin_port);
    return fd;
}

void serve_tls(int listenFd, ssl_ctx_st *ctx, const std::atomic<bool> &stop,
               const std::function<void(ssl_st *)> &handle, const std::function<void(const std::string &)> &failed)
{
    while (!stop) {
        pollfd p{listenFd, POLLIN, 0};
        // The 50 ms limit is how soon a raised `stop` is noticed while no client connects; a
        // connection already taken is finished first.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // SSL_get_error also consults the thread's error queue, so entries left by an earlier
        // connection must be gone before the handshake starts.
        ERR_clear_error();
        errno = 0;
        const int r = SSL_accept(ssl);
        if (r == 1) {
            handle(ssl);
        } else if (failed) {
            // errno is copied before later calls can change it, and the queue is peeked rather
            // than popped so that SSL_get_error still finds the entry.
            const int sys = errno;
            char why[256] = "";
            ERR_error_string_n(ERR_peek_error(), why, sizeof why);
            failed("SSL_accept " + std::to_string(r) + ", SSL error " + std::to_string(SSL_get_error(ssl, r)) +
                   ", errno " + std::to_string(sys) + " (" + strerror(sys) + "), " + why);
        }
        SSL_free(ssl);
        close(fd);
    }
}

TlsHttpRequest read_tls_request(ssl_st *ssl)
{
    std::string in;
    char buf[4096];
    size_t headEnd = std::string::npos, want = 0;
    for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, (size_t)n);
        if (headEnd == std::string::npos) {
            headEnd = in.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::string head = lower_copy(in.substr(0, headEnd));
                size_t cl = head.find("content-length:");
                want = cl == std::string::npos ? 0 : strtoul(head.c_str() + cl + 15, nullptr, 10);
            }
        }
        // With 40 bytes before the blank line and Content-Length 10, reading ends once 40 + 4 + 10
        // = 54 bytes are in.
        if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
        if (in.size() > (1u << 20)) break;
    }
    TlsHttpRequest r;
    if (headEnd == std::string::npos) return r;
    r.complete = true;
    const std::string head = in.substr(0, headEnd);
    const size_t eol = head.find("\r\n");
    const std::string line = head.substr(0, eol);
    // "GET /a HTTP/1.1" gives sp1 = 3 and sp2 = 6, so the target is the 2 characters from 4. With
    // fewer than two blanks, method and target stay empty.
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 != std::string::npos && sp2 > sp1) {
        r.method = line.substr(0, sp1);
        r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        const std::string h = head.substr(pos, e - pos);
        const size_t colon = h.find(':');
        if (colon != std::string::npos) {
            size_t v = colon + 1;
            while (v < h.size() && h[v] == ' ') ++v;
            r.headers.emplace_back(lower_copy(h.substr(0, colon)), h.substr(v));
        }
        pos = e + 2;
    }
    // substr stops at the end of `in`, so a short body is returned as far as it came, and bytes
    // past `want` are dropped.
    r.body = in.substr(headEnd + 4, want);
    return r;
}

}  // namespace qorv::test
