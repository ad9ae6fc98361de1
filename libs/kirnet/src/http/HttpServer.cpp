#include "kirnet/http/HttpServer.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <cstring>
#include <map>
#include <memory>
#include <queue>
#include <vector>

#include "infra/Logging/Logger.h"
#include "infra/Mutex.h"
#include "infra/Thread.h"
#include "kirnet/NetFramework.h"

namespace Brakmont {
namespace Kirnet {

using Infra::CGuard;
using Infra::CMutex;

namespace {

struct Segment {
    bool variable;
    std::string text;  // the literal, or the variable's name
};

struct RouteT {
    std::string method;
    std::string basePath;
    std::vector<Segment> segments;  // after the base path, split at "/"
    CHttpServer::Handler handler;
};

struct ReqRespPair {
    HttpResponsePtr response;
    struct evhttp_request *request = nullptr;
};

template <typename E>
class CSafeQueue {
public:
    void push(const E &e)
    {
        CGuard g(m_lock);
        m_queue.push(e);
    }
    bool pop(E &e)
    {
        CGuard g(m_lock);
        if (m_queue.empty()) return false;
        e = m_queue.front();
        m_queue.pop();
        return true;
    }

private:
    CMutex m_lock;
    std::queue<E> m_queue;
};

const char *methodName(enum evhttp_cmd_type cmd)
{
    switch (cmd) {
    case EVHTTP_REQ_GET: return "GET";
    case EVHTTP_REQ_POST: return "POST";
    case EVHTTP_REQ_HEAD: return "HEAD";
    case EVHTTP_REQ_PUT: return "PUT";
    case EVHTTP_REQ_DELETE: return "DELETE";
    case EVHTTP_REQ_OPTIONS: return "OPTIONS";
    case EVHTTP_REQ_TRACE: return "TRACE";
    case EVHTTP_REQ_CONNECT: return "CONNECT";
    case EVHTTP_REQ_PATCH: return "PATCH";
    }
    return nullptr;
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t slash = s.find('/', start);
        out.push_back(s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string decode(const std::string &s)
{
    size_t len = 0;
    char *d = evhttp_uridecode(s.c_str(), 0, &len);
    if (!d) return s;
    std::string r(d, len);
    free(d);
    return r;
}

// The route's path variables when the path is exactly its pattern.
bool matchPath(const RouteT &route, const std::string &path, std::map<std::string, std::string> &vars)
{
    if (path.compare(0, route.basePath.size(), route.basePath) != 0) return false;
    std::string rest = path.substr(route.basePath.size());
    if (route.segments.empty()) return rest.empty();
    std::vector<std::string> parts = split(rest);
    if (parts.size() != route.segments.size()) return false;
    std::map<std::string, std::string> found;
    for (size_t i = 0; i < parts.size(); ++i) {
        const Segment &seg = route.segments[i];
        if (seg.variable) {
            if (parts[i].empty()) return false;
            found.emplace(seg.text, decode(parts[i]));
        } else if (parts[i] != seg.text) {
            return false;
        }
    }
    vars.swap(found);
    return true;
}

}  // namespace

struct CHttpServerImpl {
    SSL_CTX *sslCtx = nullptr;
    std::string keyPassword;
    struct event_base *base = nullptr;
    struct evhttp *http = nullptr;
    struct evhttp_bound_socket *socket = nullptr;
    Infra::CThread thread{"HttpSvrMainLoop"};
    bool running = false;
    struct event *wake = nullptr;  // activated by stop: breaks the loop even before it runs
    CMutex routeLock;
    CSafeQueue<ReqRespPair> queue;
    std::map<std::string, std::shared_ptr<RouteT>> routes;
    size_t maxBody = 1 << 20;
    size_t maxHeaders = 64 << 10;

    void dispatchRequest(struct evhttp_request *req);
    void sendResponse();
};

static void requestUriCallback(struct evhttp_request *req, void *arg)
{
    if (!req) {
        INFRA_LOG_ERROR << "requestUriCallback req is nil";
        return;
    }
    if (!arg) {
        INFRA_LOG_ERROR << "requestUriCallback arg is nil";
        return;
    }
    CHttpServerImpl *impl = static_cast<CHttpServerImpl *>(arg);
    impl->dispatchRequest(req);
    impl->sendResponse();
}

void CHttpServerImpl::dispatchRequest(struct evhttp_request *req)
{
    ReqRespPair pair;
    pair.request = req;
    pair.response = std::make_shared<httpResponseT>();
    HttpResponsePtr &resp = pair.response;

    const char *method = methodName(evhttp_request_get_command(req));
    if (!method) {
        resp->statusCode = 405;
        resp->reason = "BadMethod";
        queue.push(pair);
        INFRA_LOG_WARN << "evhttp_request_get_command unknown method";
        return;
    }
    const char *target = evhttp_request_get_uri(req);
    struct evhttp_uri *uri = target ? evhttp_uri_parse(target) : nullptr;
    if (!uri) {
        INFRA_LOG_ERROR << "It's not good URI, send Bad Request";
        resp->statusCode = 400;
        resp->reason = "Bad Request";
        queue.push(pair);
        return;
    }
    const char *p = evhttp_uri_get_path(uri);
    std::string path = (p && *p) ? p : "/";
    std::string query = evhttp_uri_get_query(uri) ? evhttp_uri_get_query(uri) : "";
    evhttp_uri_free(uri);
    INFRA_LOG_DEBUG << "request path:" << path;

    std::shared_ptr<RouteT> route;
    std::map<std::string, std::string> vars;
    bool pathKnown = false;
    for (const auto &r : routes) {
        std::map<std::string, std::string> v;
        if (!matchPath(*r.second, path, v)) continue;
        if (r.second->method != method) {
            pathKnown = true;
            continue;
        }
        route = r.second;
        vars.swap(v);
        break;
    }
    if (!route) {
        // The path only: the query may hold tokens.
        INFRA_LOG_ERROR << "Unknown request uri:" << method << " " << path;
        resp->statusCode = pathKnown ? 405 : 404;
        resp->reason = pathKnown ? "Method Not Allowed" : "Not Found";
        queue.push(pair);
        return;
    }

    auto request = std::make_shared<httpRequestT>();
    request->uri = route->basePath;
    request->path = path;
    request->method = method;
    request->pathParams.swap(vars);
    if (!query.empty()) {
        struct evkeyvalq params;
        params.tqh_first = nullptr;
        params.tqh_last = &params.tqh_first;
        if (evhttp_parse_query_str(query.c_str(), &params) == 0) {
            for (struct evkeyval *kv = params.tqh_first; kv; kv = kv->next.tqe_next)
                request->queryParams.emplace(kv->key, kv->value);
        }
        evhttp_clear_headers(&params);
    }
    struct evkeyvalq *in = evhttp_request_get_input_headers(req);
    for (struct evkeyval *h = in ? in->tqh_first : nullptr; h; h = h->next.tqe_next)
        request->header->add(h->key, h->value);
    struct evbuffer *body = evhttp_request_get_input_buffer(req);
    size_t len = body ? evbuffer_get_length(body) : 0;
    if (len > 0) {
        request->body.resize(len);
        evbuffer_copyout(body, &request->body[0], len);
    }
    try {
        route->handler(request, resp);
    } catch (...) {
        INFRA_LOG_ERROR << "handler of " << path << " failed";
        resp = std::make_shared<httpResponseT>();
        resp->statusCode = 500;
        resp->reason = "Internal Server Error";
    }
    if (!resp) {
        resp = std::make_shared<httpResponseT>();
        resp->statusCode = 500;
        resp->reason = "Internal Server Error";
    }
    queue.push(pair);
}

void CHttpServerImpl::sendResponse()
{
    ReqRespPair pair;
    while (queue.pop(pair)) {
        HttpResponsePtr &resp = pair.response;
        struct evkeyvalq *out = evhttp_request_get_output_headers(pair.request);
        CHeader::HeaderMap headers;
        if (resp->header) resp->header->getHeaders(headers);
        for (const auto &h : headers)
            for (const auto &v : h.second) evhttp_add_header(out, h.first.c_str(), v.c_str());
        int code = resp->statusCode;
        if (code < 100 || code > 999) code = 500;
        if (resp->body.empty()) {
            evhttp_send_reply(pair.request, code, resp->reason.c_str(), nullptr);
            continue;
        }
        struct evbuffer *buf = evbuffer_new();
        if (!buf) {
            INFRA_LOG_ERROR << "evbuffer_new fail";
            evhttp_send_reply(pair.request, code, resp->reason.c_str(), nullptr);
            continue;
        }
        if (evbuffer_add(buf, resp->body.data(), resp->body.size()) != 0)
            INFRA_LOG_ERROR << "evbuffer_add fail, body of " << static_cast<unsigned long>(resp->body.size()) << " bytes";
        evhttp_send_reply(pair.request, code, resp->reason.c_str(), buf);
        evbuffer_free(buf);
    }
}

static struct bufferevent *bufferEventProc(struct event_base *base, void *arg)
{
    CHttpServerImpl *impl = static_cast<CHttpServerImpl *>(arg);
    if (!impl || !impl->sslCtx) {
        INFRA_LOG_ERROR << "[HttpServer: bufferEventProc] arg is nil";
        return nullptr;
    }
    SSL *ssl = SSL_new(impl->sslCtx);
    if (!ssl) return nullptr;
    return bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
}

CHttpServer::CHttpServer() : m_impl(new CHttpServerImpl) {}

CHttpServer::~CHttpServer()
{
    stop();
    if (m_impl->wake) event_free(m_impl->wake);
    if (m_impl->http) evhttp_free(m_impl->http);
    if (m_impl->base) event_base_free(m_impl->base);
    if (m_impl->sslCtx) SSL_CTX_free(m_impl->sslCtx);
    delete m_impl;
}

int CHttpServer::init(int, int timeoutSec)
{
    signal(SIGPIPE, SIG_IGN);
    if (m_impl->base) return -1;
    useEventThreads();
    struct event_config *cfg = event_config_new();
    if (!cfg) {
        INFRA_LOG_ERROR << "event_config_new failed.";
        return -1;
    }
    m_impl->base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    if (!m_impl->base) {
        INFRA_LOG_ERROR << "event_base_new_with_config failed";
        return -1;
    }
    m_impl->http = evhttp_new(m_impl->base);
    if (!m_impl->http) {
        INFRA_LOG_ERROR << "evhttp_new failed.";
        return -1;
    }
    evhttp_set_timeout(m_impl->http, timeoutSec);
    evhttp_set_allowed_methods(m_impl->http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD | EVHTTP_REQ_PUT |
                                                 EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS | EVHTTP_REQ_TRACE |
                                                 EVHTTP_REQ_CONNECT | EVHTTP_REQ_PATCH);
    evhttp_set_max_body_size(m_impl->http, static_cast<ev_ssize_t>(m_impl->maxBody));
    evhttp_set_max_headers_size(m_impl->http, static_cast<ev_ssize_t>(m_impl->maxHeaders));
    evhttp_set_gencb(m_impl->http, requestUriCallback, m_impl);
    return 0;
}

void CHttpServer::setLimits(size_t maxBodyBytes, size_t maxHeaderBytes)
{
    m_impl->maxBody = maxBodyBytes;
    m_impl->maxHeaders = maxHeaderBytes;
    if (m_impl->http) {
        evhttp_set_max_body_size(m_impl->http, static_cast<ev_ssize_t>(maxBodyBytes));
        evhttp_set_max_headers_size(m_impl->http, static_cast<ev_ssize_t>(maxHeaderBytes));
    }
}

int CHttpServer::addRoute(const std::string &method, const std::string &path, const Handler &handler)
{
    auto route = std::make_shared<RouteT>();
    route->method = method;
    size_t brace = path.find('{');
    route->basePath = brace == std::string::npos ? path : path.substr(0, brace);
    if (brace != std::string::npos) {
        for (const std::string &seg : split(path.substr(brace))) {
            Segment s;
            s.variable = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
            s.text = s.variable ? seg.substr(1, seg.size() - 2) : seg;
            route->segments.push_back(s);
        }
    }
    route->handler = handler;
    INFRA_LOG_INFO << "add route uri:" << route->basePath;
    CGuard g(m_impl->routeLock);
    m_impl->routes.emplace(method + path, route);
    return 0;
}

static int passwordCallback(char *buf, int size, int, void *userdata)
{
    const std::string *pw = static_cast<const std::string *>(userdata);
    if (!pw || size <= 0) return 0;
    int n = static_cast<int>(pw->size()) < size ? static_cast<int>(pw->size()) : size;
    memcpy(buf, pw->data(), static_cast<size_t>(n));
    return n;
}

int CHttpServer::initSslAndSetCerts(const std::string &, const std::string &certFile, const std::string &keyFile,
                                    const std::string &keyPassword)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        INFRA_LOG_ERROR << "[initSslAndSetCerts] SSL_CTX_new failed.";
        return -1;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set1_groups_list(ctx, "P-256") != 1) {
        INFRA_LOG_ERROR << "SSL_CTX_set_tmp_ecdh failed.";
        SSL_CTX_free(ctx);
        return -1;
    }
    m_impl->keyPassword = keyPassword;
    if (!keyPassword.empty()) {
        SSL_CTX_set_default_passwd_cb(ctx, passwordCallback);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, &m_impl->keyPassword);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_verify_depth(ctx, 1);
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
        INFRA_LOG_ERROR << "SSL_CTX_use_certificate_file failed!";
        SSL_CTX_free(ctx);
        return -1;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        INFRA_LOG_ERROR << "SSL_CTX_use_PrivateKey_file failed!";
        SSL_CTX_free(ctx);
        return -1;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        INFRA_LOG_ERROR << "Private key does not match the public certificate";
        SSL_CTX_free(ctx);
        return -1;
    }
    ERR_clear_error();
    if (m_impl->sslCtx) SSL_CTX_free(m_impl->sslCtx);
    m_impl->sslCtx = ctx;
    INFRA_LOG_INFO << "initSslAndSetCerts success.";
    if (m_impl->http) evhttp_set_bevcb(m_impl->http, bufferEventProc, m_impl);
    return 0;
}

static void httpServerProc(void *arg)
{
    CHttpServerImpl *impl = static_cast<CHttpServerImpl *>(arg);
    INFRA_LOG_INFO << "[httpServerProc] event_base_dispatch start.";
    event_base_dispatch(impl->base);
    INFRA_LOG_INFO << "[httpServerProc] event_base_dispatch end.";
}

int CHttpServer::start(const std::string &ip, int port)
{
    if (!m_impl->http || m_impl->running) return -1;
    m_impl->socket = evhttp_bind_socket_with_handle(m_impl->http, ip.c_str(), static_cast<ev_uint16_t>(port));
    if (!m_impl->socket || port < 0 || port > 65535) {
        INFRA_LOG_ERROR << "evhttp_bind_socket_with_handle failed";
        return -1;
    }
    if (!m_impl->wake)
        m_impl->wake = event_new(m_impl->base, -1, 0, [](int, short, void *b) {
            event_base_loopbreak(static_cast<struct event_base *>(b));
        }, m_impl->base);
    if (!m_impl->wake || !m_impl->thread.start(httpServerProc, m_impl)) {
        INFRA_LOG_ERROR << "thread start failed";
        return -1;
    }
    m_impl->running = true;
    return 0;
}

int CHttpServer::stop()
{
    if (!m_impl->running) return 0;
    event_active(m_impl->wake, EV_READ, 0);
    m_impl->thread.stop();
    m_impl->running = false;
    INFRA_LOG_INFO << "[CHttpServer::stop] success.";
    return 0;
}

}  // namespace Kirnet
}  // namespace Brakmont
