// What the HTTPS stand-ins of outside services share: a certificate of
// their own for 127.0.0.1 (made with the openssl tool), a loopback
// listener, and one HTTP request read off a TLS connection.  Each fake
// keeps its routes and its answers.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_env.h"

struct ssl_ctx_st;
struct ssl_st;

namespace qorv::test {

// A server context with a new self-signed certificate (CN and subjectAltName
// 127.0.0.1) written to `dir` as cert.pem and key.pem, whose paths go to
// `cert` and `key`; nullptr when the tool or OpenSSL failed.
ssl_ctx_st *make_tls_server_context(const TempDir &dir, std::string &cert, std::string &key);

// A listening TCP socket on 127.0.0.1:`port` (0: any free port), whose port
// goes to `bound`; -1 on failure.
int listen_loopback(int port, int &bound);

// Accepts on `listenFd` one connection at a time until `stop`, shakes hands
// with `ctx` (5 s receive and send time-outs) and hands the connection to
// `handle`, which may shut it down; it is freed and closed after.  A
// handshake that fails is told to `failed` (what OpenSSL and errno said),
// for a test to show when a client reports it.
void serve_tls(int listenFd, ssl_ctx_st *ctx, const std::atomic<bool> &stop,
               const std::function<void(ssl_st *)> &handle,
               const std::function<void(const std::string &)> &failed = nullptr);

struct TlsHttpRequest {
    bool complete = false;  // a whole head came (the fields below are empty otherwise)
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
};

// `s` with A-Z lowered (header names).
std::string lower_copy(std::string s);

// Reads one request from `ssl`: the head, then as much body as its
// Content-Length says (at most 1 MiB in all; a short body is cut).
TlsHttpRequest read_tls_request(ssl_st *ssl);

}  // namespace qorv::test
