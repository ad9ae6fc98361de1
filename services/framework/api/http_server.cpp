#include "api/http_server.h"

#include <chrono>
#include <cstdlib>

#include "log/log.h"

namespace svc::api {

namespace {

std::vector<std::string> split_path(const std::string &path)
{
    std::vector<std::string> out;
    size_t start = 0;
    if (!path.empty() && path[0] == '/') start = 1;
    for (;;) {
        size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

bool is_var(const std::string &seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

HTTPServer::HTTPServer(ServerOptions options) : m_options(options) {}

HTTPServer::~HTTPServer() { Stop(); }

void HTTPServer::Handle(const std::string &method, const std::string &pattern, RouteHandler handler)
{
    m_routes.push_back(Route{method, split_path(pattern), std::move(handler)});
}

Error HTTPServer::UseTLS(const utils::TLSCertificate &cert, const std::string &ciphers)
{
    if (cert.empty()) return Error::New("tls: no certificate");
    m_cert = cert;
    m_ciphers = ciphers;
    m_tls = true;
    return Error();
}

int HTTPServer::match(const std::string &method, const std::string &path, PathVars &vars, RouteHandler *handler) const
{
    vars.clear();
    if (path.empty() || path[0] != '/') return 404;
    std::vector<std::string> segs = split_path(path);
    bool other_method = false;
    for (const auto &r : m_routes) {
        if (r.segments.size() != segs.size()) continue;
        PathVars found;
        bool ok = true;
        for (size_t i = 0; i < segs.size() && ok; ++i) {
            if (is_var(r.segments[i])) {
                if (segs[i].empty()) ok = false;
                else found[r.segments[i].substr(1, r.segments[i].size() - 2)] = segs[i];
            } else if (r.segments[i] != segs[i]) {
                ok = false;
            }
        }
        if (!ok) continue;
        if (r.method != method) {
            other_method = true;
            continue;
        }
        vars = std::move(found);
        if (handler != nullptr) *handler = r.handler;
        return 200;
    }
    return other_method ? 405 : 404;
}

void HTTPServer::dispatch(const httplib::Request &req, httplib::Response &res) const
{
    PathVars vars;
    RouteHandler handler;
    int found = match(req.method, req.path, vars, &handler);
    if (found == 405) {
        res.status = 405;
        res.body.clear();
        return;
    }
    if (found == 404) {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain; charset=utf-8");
        return;
    }
    try {
        handler(req, res, vars);
    } catch (const std::exception &e) {
        log::Errorf("%s failed, %s %s: %s", "[api]HTTPServer", req.method.c_str(), req.path.c_str(), e.what());
        res = httplib::Response();
        res.status = 500;
    } catch (...) {
        log::Errorf("%s failed, %s %s: unknown exception", "[api]HTTPServer", req.method.c_str(), req.path.c_str());
        res = httplib::Response();
        res.status = 500;
    }
}

void HTTPServer::dispatchWithBody(const httplib::Request &req, httplib::Response &res,
                                  const httplib::ContentReader &reader) const
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(m_options.bodyDeadlineSeconds);
    const bool bounded = m_options.bodyDeadlineSeconds > 0;
    std::string body;
    bool late = false;
    bool big = false;
    // Only a request that announces a body has one: without a length or
    // chunked coding the reader would wait for the peer to close.
    const std::string length = req.get_header_value("Content-Length");
    const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    const bool hasBody = chunked || (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > 0);
    bool whole = true;
    if (hasBody) whole = reader([&](const char *data, size_t len) {
        if (bounded && Clock::now() > deadline) {
            late = true;
            return false;
        }
        if (body.size() + len > m_options.maxBodyBytes) {
            big = true;
            return false;
        }
        body.append(data, len);
        return true;
    });
    // The reader also stops on its own at the size limit (it has checked the
    // announced length) or when the peer breaks off.
    if (!whole && !late && !big && !length.empty() && std::strtoull(length.c_str(), nullptr, 10) > m_options.maxBodyBytes)
        big = true;
    if (!whole || late || big) {
        const char *why = late ? "the body did not arrive in time" : big ? "the body is too large" : "the body is incomplete";
        log::Warnf("%s refused %s %s from %s: %s", "[api]HTTPServer", req.method.c_str(), req.path.c_str(),
                   req.remote_addr.c_str(), why);
        res = httplib::Response();
        res.status = late ? 408 : big ? 413 : 400;
        res.set_header("Connection", "close");
        return;
    }
    httplib::Request full = req;
    full.body = std::move(body);
    dispatch(full, res);
}

Error HTTPServer::Start(const std::string &ip, int port)
{
    if (m_server) return Error::New("http server already started");
    if (m_tls) {
        utils::TLSCertificate cert = m_cert;
        std::string ciphers = m_ciphers;
        Error setup;
        auto ssl = std::make_unique<httplib::SSLServer>([cert, ciphers, &setup](SSL_CTX &ctx) {
            SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
            if (!ciphers.empty() && SSL_CTX_set_cipher_list(&ctx, ciphers.c_str()) != 1) {
                setup = Error::New("tls: invalid cipher list");
                return false;
            }
            setup = cert.ApplyTo(&ctx);
            return setup.ok();
        });
        if (!ssl->is_valid()) return setup.ok() ? Error::New("tls: cannot set up the server") : setup;
        m_server = std::move(ssl);
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    httplib::Server &svr = *m_server;
    size_t threads = m_options.threads > 0 ? m_options.threads : 1;
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    svr.set_read_timeout(m_options.readTimeoutSeconds, 0);
    svr.set_write_timeout(m_options.writeTimeoutSeconds, 0);
    svr.set_payload_max_length(m_options.maxBodyBytes);
    // Answers leave at once: with Nagle on, an answer written in two parts
    // waits for the peer's delayed acknowledgement (about 40 ms a request).
    svr.set_tcp_nodelay(true);
    // Callers keep their connections: the library's default closes one
    // after five requests, and each new connection costs a handshake.
    svr.set_keep_alive_max_count(1000);
    // Address reuse only: a port another server holds must stay its own.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void *>(&yes), sizeof(yes));
    });
    svr.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        res = httplib::Response();
        res.status = 500;
    });
    auto fn = [this](const httplib::Request &req, httplib::Response &res) { dispatch(req, res); };
    // Bodies are read here, chunk by chunk, under the body deadline.
    auto withBody = [this](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
        dispatchWithBody(req, res, reader);
    };
    svr.Get(".*", fn);
    svr.Post(".*", withBody);
    svr.Put(".*", withBody);
    svr.Patch(".*", withBody);
    svr.Delete(".*", withBody);
    svr.Options(".*", fn);

    int bound;
    if (port == 0) {
        bound = svr.bind_to_any_port(ip.c_str());
    } else {
        bound = svr.bind_to_port(ip.c_str(), port) ? port : -1;
    }
    if (bound <= 0) {
        m_server.reset();
        return Errorf("listen tcp %s:%d: cannot bind", ip.c_str(), port);
    }
    m_port = bound;
    httplib::Server *raw = m_server.get();
    m_thread = std::thread([raw] { raw->listen_after_bind(); });
    // Stop only works on a running server: wait until the loop runs.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Error();
}

void HTTPServer::Stop()
{
    if (!m_server) return;
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
    m_server.reset();
}

}  // namespace svc::api
