#include "utils/http_request.h"

#include <httplib.h>
#include <openssl/x509.h>

#include <cctype>

namespace svc::utils {

namespace {

// No limit, as far as the library's time-outs go.
constexpr int kNoLimitSeconds = 24 * 3600;

struct ParsedURL {
    std::string scheme;  // "http" or "https"
    std::string origin;  // scheme://host[:port]
    std::string path;    // path and query, at least "/"
};

Error parse_url(const std::string &url, ParsedURL &out)
{
    size_t colon = url.find("://");
    if (colon == std::string::npos) return Error::New("unsupported protocol scheme \"\"");
    std::string scheme = url.substr(0, colon);
    for (auto &c : scheme) c = (char)std::tolower((unsigned char)c);
    if (scheme != "http" && scheme != "https") return Errorf("unsupported protocol scheme \"%s\"", scheme.c_str());
    size_t start = colon + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (authority.find('@') != std::string::npos) return Error::New("user information in URL is not supported");
    if (authority.empty()) return Error::New("no Host in request URL");
    for (unsigned char c : authority) {
        if (c <= 0x20 || c == 0x7f) return Error::New("invalid character in host name");
    }
    std::string rest = end == std::string::npos ? std::string() : url.substr(end);
    size_t hash = rest.find('#');
    if (hash != std::string::npos) rest.resize(hash);
    for (unsigned char c : rest) {
        if (c < 0x20 || c == 0x7f || c == ' ') return Error::New("invalid character in request URL");
    }
    if (rest.empty() || rest[0] == '?') rest = "/" + rest;
    out.scheme = scheme;
    out.origin = scheme + "://" + authority;
    out.path = rest;
    return Error();
}

std::string method_word(const std::string &m)
{
    std::string w;
    for (size_t i = 0; i < m.size(); ++i) w += (char)(i == 0 ? std::toupper((unsigned char)m[i]) : std::tolower((unsigned char)m[i]));
    return w;
}

std::string reason_of(httplib::Error e, long verify)
{
    switch (e) {
    case httplib::Error::Connection: return "dial tcp: connection failed";
    case httplib::Error::ConnectionTimeout: return "dial tcp: i/o timeout";
    case httplib::Error::BindIPAddress: return "dial tcp: cannot bind local address";
    case httplib::Error::Read: return "read: connection closed or timed out awaiting response";
    case httplib::Error::Write: return "write: connection closed or timed out";
    case httplib::Error::ExceedRedirectCount: return "stopped after too many redirects";
    case httplib::Error::Canceled: return "request canceled";
    case httplib::Error::SSLConnection: return "tls: handshake failed";
    case httplib::Error::SSLLoadingCerts: return "tls: cannot load trusted certificates";
    case httplib::Error::SSLServerVerification:
        return std::string("x509: certificate verification failed: ") +
               (verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "host name mismatch");
    case httplib::Error::Compression: return "cannot decompress the reply body";
    default: return "request failed (" + httplib::to_string(e) + ")";
    }
}

struct Prepared {
    ParsedURL url;
    httplib::Request req;
};

Error prepare(const std::string &method, const std::string &url, const HeaderMap *headers, const std::string *body,
              Prepared &p)
{
    if (method.empty()) return Error::New("invalid method \"\"");
    for (unsigned char c : method) {
        if (!std::isalpha(c)) return Errorf("invalid method \"%s\"", method.c_str());
    }
    Error err = parse_url(url, p.url);
    if (!err.ok()) return Errorf("parse \"%s\": %s", url.c_str(), err.c_str());
    p.req.method = method;
    p.req.path = p.url.path;
    if (body != nullptr) {
        p.req.body = *body;
        p.req.set_header("Content-Type", "application/json");
    }
    if (headers != nullptr) {
        for (const auto &kv : *headers) {
            std::string name = CanonicalHeaderKey(kv.first);
            for (unsigned char c : kv.second) {
                if (c == '\r' || c == '\n') return Errorf("invalid header field value for \"%s\"", name.c_str());
            }
            p.req.headers.erase(name);  // case-insensitive: replaces any earlier value
            p.req.headers.emplace(name, kv.second);
        }
    }
    return Error();
}

std::unique_ptr<httplib::Client> make_client(const ParsedURL &u, int connect_s, int response_s, const std::string &ca)
{
    auto cli = std::make_unique<httplib::Client>(u.origin);
    cli->set_connection_timeout(connect_s > 0 ? connect_s : kNoLimitSeconds, 0);
    cli->set_read_timeout(response_s > 0 ? response_s : kNoLimitSeconds, 0);
    cli->set_write_timeout(response_s > 0 ? response_s : kNoLimitSeconds, 0);
    cli->set_keep_alive(false);
    // Headers and body go out as two writes: without this the body waits for
    // the server's delayed acknowledgement.
    cli->set_tcp_nodelay(true);
    cli->set_follow_location(true);
    if (u.scheme == "https") {
        cli->enable_server_certificate_verification(true);
        if (!ca.empty()) cli->set_ca_cert_path(ca.c_str());
    }
    return cli;
}

}  // namespace

std::string CanonicalHeaderKey(const std::string &name)
{
    static const std::string tokens = "!#$%&'*+-.^_`|~";
    for (unsigned char c : name) {
        if (!std::isalnum(c) && tokens.find((char)c) == std::string::npos) return name;
    }
    std::string out = name;
    bool upper = true;
    for (auto &c : out) {
        c = upper ? (char)std::toupper((unsigned char)c) : (char)std::tolower((unsigned char)c);
        upper = c == '-';
    }
    return out;
}

HTTPResult HTTPClient::Do(const std::string &method, const std::string &url, const HeaderMap *headers,
                          const std::string *body) const
{
    HTTPResult r;
    Prepared p;
    Error err = prepare(method, url, headers, body, p);
    if (!err.ok()) {
        r.err = err;
        return r;
    }
    try {
        auto cli = make_client(p.url, connectTimeout, responseTimeout, caCertFile);
        std::string received;
        p.req.content_receiver = [&received](const char *data, size_t n, uint64_t, uint64_t) {
            received.append(data, n);
            return true;
        };
        httplib::Response res;
        httplib::Error e = httplib::Error::Success;
        bool ok = cli->send(p.req, res, e);
        if (!ok) {
            long verify = cli->get_openssl_verify_result();
            r.err = Errorf("%s \"%s\": %s", method_word(method).c_str(), url.c_str(), reason_of(e, verify).c_str());
            if (res.status > 0 && e == httplib::Error::Read) {
                // The header came; keep what the body gave before the break.
                r.status = res.status;
                r.body = std::move(received);
            }
            return r;
        }
        r.status = res.status;
        r.body = std::move(received);
        r.contentType = res.get_header_value("Content-Type");
    } catch (const std::exception &ex) {
        r = HTTPResult();
        r.err = Errorf("%s \"%s\": %s", method_word(method).c_str(), url.c_str(), ex.what());
    }
    return r;
}

HTTPHeadResult HTTPClient::DoV2(const std::string &method, const std::string &url, const HeaderMap *headers,
                                const std::string *body) const
{
    HTTPHeadResult r;
    Prepared p;
    Error err = prepare(method, url, headers, body, p);
    if (!err.ok()) {
        r.err = err;
        return r;
    }
    try {
        auto cli = make_client(p.url, connectTimeout, responseTimeout, caCertFile);
        bool got = false;
        int status = 0;
        ReplyHeader header;
        p.req.response_handler = [&](const httplib::Response &res) {
            got = true;
            status = res.status;
            for (const auto &kv : res.headers) header[CanonicalHeaderKey(kv.first)].push_back(kv.second);
            return false;  // the body is not wanted: stop here and close
        };
        httplib::Response res;
        httplib::Error e = httplib::Error::Success;
        cli->send(p.req, res, e);
        if (!got) {
            long verify = cli->get_openssl_verify_result();
            r.err = Errorf("%s \"%s\": %s", method_word(method).c_str(), url.c_str(), reason_of(e, verify).c_str());
            return r;
        }
        r.status = status;
        r.header = std::move(header);
    } catch (const std::exception &ex) {
        r = HTTPHeadResult();
        r.err = Errorf("%s \"%s\": %s", method_word(method).c_str(), url.c_str(), ex.what());
    }
    return r;
}

std::unique_ptr<HTTPClient> NewHTTPClient() { return std::make_unique<HTTPClient>(); }

}  // namespace svc::utils
