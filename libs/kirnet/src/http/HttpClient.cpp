/*
 * Makes blocking HTTP and HTTPS requests, one per client object. doRequest of either class goes
 * through runRequest, which checks the request, has the connection built, sends, and runs the
 * calling thread's event loop. The completion callback copies the answer into the Impl and breaks
 * that loop, after which runRequest hands the result to the caller's response. The clients of a
 * thread share one event base, so a client's connection must not outlive the thread that made it.
 */
#include "kirnet/http/HttpClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <memory>

#include "infra/Logging/Logger.h"
#include "infra/Utils/UrlLog.h"
#include "kirnet/http/HttpClientImpl.h"
#include "kirnet/http/TlsClient.h"

namespace Brakmont {
namespace Kirnet {

namespace {

// Leaves type alone when it returns false, so callers must test the result before using it.
bool methodOf(const std::string &method, enum evhttp_cmd_type &type)
{
    if (method == "POST") type = EVHTTP_REQ_POST;
    else if (method == "GET") type = EVHTTP_REQ_GET;
    else if (method == "PUT") type = EVHTTP_REQ_PUT;
    else return false;
    return true;
}

std::string targetOf(const HttpRequestPtr &r)
{
    // For log lines only: the URI passes through urlForLog first.
    return r->host + ":" + std::to_string(r->port) + Infra::urlForLog(r->uri);
}

const char *errnoText(int e)
{
    static thread_local char buf[128];
    // The returned pointer, not buf, holds the text: this form of strerror_r may return a constant
    // string.
    return strerror_r(e, buf, sizeof buf);
}

// Headers, status and the whole body of an answer into the client.
template <typename Impl>
void takeAnswer(Impl *impl, struct evhttp_request *req)
{
    // Everything is copied into impl here, since the request and its buffers belong to the event
    // library and go after the callback.
    impl->statusCode = evhttp_request_get_response_code(req);
    struct evkeyvalq *in = evhttp_request_get_input_headers(req);
    for (struct evkeyval *h = in ? in->tqh_first : nullptr; h; h = h->next.tqe_next) impl->setHeader(h->key, h->value);
    struct evbuffer *body = evhttp_request_get_input_buffer(req);
    if (!body) {
        INFRA_LOG_ERROR << "input_buffer is nil, " << impl->target;
        return;
    }
    size_t len = evbuffer_get_length(body);
    std::string text(len, '\0');
    if (len > 0) evbuffer_remove(body, &text[0], len);
    impl->setRespBody(text);
}

template <typename Impl>
void requestDone(struct evhttp_request *req, Impl *impl, const char *who)
{
    // Read first, because logging and library calls below may change errno.
    int e = errno;
    if (!req) {
        INFRA_LOG_LIMITED(Infra::LOG_ERROR, qorv::LogLimiter::kDefaultIntervalMs)
            << who << " param req is nil, err:" << errnoText(e) << ", " << impl->target;
        // Each way out of this function breaks the loop; without that, dispatch in runRequest
        // would keep waiting for an answer already known to be missing.
        impl->loopBreak();
        return;
    }
    if (evhttp_request_get_response_code(req) == 0) {
        // A peer that is down fails every call made to it: once per interval.
        INFRA_LOG_LIMITED(Infra::LOG_ERROR, qorv::LogLimiter::kDefaultIntervalMs)
            << who << " request failed, err:" << errnoText(e) << ",errno:" << e << ", " << impl->target;
        impl->loopBreak();
        return;
    }
    takeAnswer(impl, req);
    impl->loopBreak();
}

// The event library takes a plain function with a void argument, so each client type has its own
// wrapper that casts back to the Impl that runRequest passed.
void httpRequestDone(struct evhttp_request *req, void *arg)
{
    if (!arg) {
        INFRA_LOG_ERROR << "[httpRequestDone] arg is nil!";
        return;
    }
    requestDone(req, static_cast<CHttpClientImpl *>(arg), "[httpRequestDone] http");
}

void httpsRequestDone(struct evhttp_request *req, void *arg)
{
    if (!arg) {
        INFRA_LOG_ERROR << "[httpsRequestDone] arg is nil!";
        return;
    }
    requestDone(req, static_cast<CHttpsClientImpl *>(arg), "[httpsRequestDone] https");
}

// Request line, headers and body onto the request; then sends it.
int makeRequest(struct evhttp_connection *conn, struct evhttp_request *req, const HttpRequestPtr &request,
                enum evhttp_cmd_type type)
{
    struct evkeyvalq *out = evhttp_request_get_output_headers(req);
    CHeader::HeaderMap headers;
    // A header name can have several values; each goes out as a line of its own.
    request->header->getHeaders(headers);
    for (const auto &h : headers)
        for (const auto &v : h.second) evhttp_add_header(out, h.first.c_str(), v.c_str());
    // The body goes in before the request is made, so its length is in
    // the request's Content-Length.
    if (!request->body.empty()) evbuffer_add(evhttp_request_get_output_buffer(req), request->body.data(), request->body.size());
    // The conditional yields a new string, not a reference into the request, and binding it to a
    // const reference keeps it alive to the end of the function.
    const std::string &uri = request->uri.empty() ? std::string("/") : request->uri;
    // The event library owns req from here, also when the call fails, so it is not freed on the
    // error path.
    if (evhttp_make_request(conn, req, type, uri.c_str()) != 0) {
        INFRA_LOG_ERROR << "[doRequest] evhttp_make_request failed.";
        return -1;
    }
    return 0;
}

void fillResponse(HttpResponsePtr &response, int status, std::string &body, const std::shared_ptr<CHeader> &header)
{
    // Swapping moves the body without copying it; the client's own buffer is left with whatever
    // the response held.
    response->body.swap(body);
    response->statusCode = status;
    response->header = header;
}

// One request of either client: the checks, the client's own set-up
// (`init`, then `connect` for what init leaves to it), the connection's
// time-out, retries and bounds, the request itself and the wait for its
// answer.  The plain client does not retry; the TLS client retries as the
// request says.
template <typename Impl, typename Connect>
int runRequest(Impl *impl, const HttpRequestPtr &request, HttpResponsePtr &response,
               void (*done)(struct evhttp_request *, void *), bool retries, Connect connect)
{
    if (!request || !response) return -1;
    // conn, the status and the collected answer belong to a single exchange, so a second call is
    // refused and not mixed with the first.
    if (impl->used) {
        INFRA_LOG_ERROR << "[doRequest] a client serves one request";
        return -1;
    }
    enum evhttp_cmd_type type;
    if (!methodOf(request->method, type)) {
        INFRA_LOG_ERROR << "[doRequest] invalid method, " << request->method;
        return -2;
    }
    // Set after the checks: a call refused for its method, with -2, leaves the client usable,
    // whereas a failure from here on uses it up.
    impl->used = true;
    impl->target = targetOf(request);
    int r = impl->init(request);
    if (r != 0) return r;
    r = connect();
    if (r != 0) return r;
    evhttp_connection_set_timeout(impl->conn, request->timeout);
    if (retries) evhttp_connection_set_retries(impl->conn, request->retries);
    evhttp_connection_set_max_body_size(impl->conn, static_cast<ev_ssize_t>(kHttpClientMaxBody));
    evhttp_connection_set_max_headers_size(impl->conn, static_cast<ev_ssize_t>(kHttpClientMaxHeaders));
    // impl travels as the callback's argument, so it must live until dispatch returns. It does, as
    // this call blocks and the client's destructor deletes impl.
    struct evhttp_request *req = evhttp_request_new(done, impl);
    if (!req) {
        INFRA_LOG_ERROR << "[doRequest] evhttp_request_new failed.";
        return -1;
    }
    if (makeRequest(impl->conn, req, request, type) != 0) return -1;
    // Blocks until requestDone breaks the loop.
    impl->base->dispatch();
    fillResponse(response, impl->statusCode, impl->respBody, impl->respHeader);
    // 0 says that the exchange ran, not that the peer answered. After a failed one the response
    // gets the status impl held before the request, so callers must look at statusCode too.
    return 0;
}

}  // namespace

CNetEventBase *threadEventBase()
{
    thread_local std::unique_ptr<CNetEventBase> base;
    // Made on a thread's first request and kept until the thread ends. A base whose init fails is
    // not stored, so the next call tries again.
    if (!base) {
        auto made = std::make_unique<CNetEventBase>();
        if (made->init() != 0) return nullptr;
        base = std::move(made);
    }
    return base.get();
}

// ---- CHttpClient ----

int CHttpClientImpl::init(const HttpRequestPtr &request)
{
    base = threadEventBase();
    if (!base) return -1;
    // Checked before the cast to 16 bits below. The plain client answers a bad host or port with
    // -5; the TLS client does so with -1, from its connect step.
    if (request->port <= 0 || request->port > 65535 || request->host.empty()) {
        INFRA_LOG_ERROR << "[evhttp_connection_base_new] failed, " << target;
        return -5;
    }
    conn = evhttp_connection_base_new(base->getEventBase(), nullptr, request->host.c_str(),
                                      static_cast<unsigned short>(request->port));
    if (!conn) {
        INFRA_LOG_ERROR << "[evhttp_connection_base_new] failed";
        return -5;
    }
    return 0;
}

CHttpClient::CHttpClient() : m_impl(new CHttpClientImpl) {}

CHttpClient::~CHttpClient()
{
    if (m_impl->conn) evhttp_connection_free(m_impl->conn);
    delete m_impl;
}

int CHttpClient::doRequest(const HttpRequestPtr &request, HttpResponsePtr &response)
{
    // init made the connection.
    return runRequest(m_impl, request, response, httpRequestDone, false, []() { return 0; });
}

// ---- CHttpsClient ----

int CHttpsClientImpl::init(const HttpRequestPtr &request)
{
    // Each client has its own context and session. A failure part of the way leaves the pointers
    // already set, and the destructor frees them.
    sslCtx = newVerifyingClientContext();
    if (!sslCtx) return -1;
    base = threadEventBase();
    if (!base) return -1;
    host = request->host;
    ssl = newVerifiedSession(sslCtx, host);
    return ssl ? 0 : -1;
}

CHttpsClient::CHttpsClient() : m_impl(new CHttpsClientImpl) {}

CHttpsClient::~CHttpsClient()
{
    // The connection owns the buffer event, which owns the TLS session.
    if (m_impl->conn) evhttp_connection_free(m_impl->conn);
    else if (m_impl->bev) bufferevent_free(m_impl->bev);
    else if (m_impl->ssl) SSL_free(m_impl->ssl);
    if (m_impl->sslCtx) SSL_CTX_free(m_impl->sslCtx);
    delete m_impl;
}

int CHttpsClient::doRequest(const HttpRequestPtr &request, HttpResponsePtr &response)
{
    CHttpsClientImpl *impl = m_impl;
    // The reference to request may be captured because runRequest calls the lambda before it
    // returns.
    return runRequest(impl, request, response, httpsRequestDone, true, [impl, &request]() {
        if (request->port <= 0 || request->port > 65535 || request->host.empty()) {
            INFRA_LOG_ERROR << "evhttp_connection_base_bufferevent_new failed, " << impl->target;
            return -1;
        }
        // With BEV_OPT_CLOSE_ON_FREE the buffer event takes over the TLS session, which is why the
        // destructor frees just the outermost object that exists. Deferred callbacks run from the
        // loop and not from inside a TLS operation.
        impl->bev = bufferevent_openssl_socket_new(impl->base->getEventBase(), -1, impl->ssl, BUFFEREVENT_SSL_CONNECTING,
                                                   BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
        if (!impl->bev) {
            INFRA_LOG_ERROR << "bufferevent_openssl_socket_new failed.";
            return -1;
        }
        // A server that closes the socket without TLS's closing message then ends the data
        // normally instead of failing the request.
        bufferevent_openssl_set_allow_dirty_shutdown(impl->bev, 1);
        impl->conn = evhttp_connection_base_bufferevent_new(impl->base->getEventBase(), nullptr, impl->bev,
                                                            request->host.c_str(),
                                                            static_cast<unsigned short>(request->port));
        if (!impl->conn) {
            INFRA_LOG_ERROR << "evhttp_connection_base_bufferevent_new failed.";
            return -1;
        }
        return 0;
    });
}

}  // namespace Kirnet
}  // namespace Brakmont
