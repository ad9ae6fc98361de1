// Requests are issued on the loop thread: doRequest puts the session in
// the table under a serial number of its own and hands the serial to the
// loop with a one-shot event, where the connection and the request are
// made.  The request's completion argument is the session's serial, never
// the request object, so a request that the event library ends without a
// request object (refused, unreachable, timed out) still finds its session,
// calls back and leaves the table, and a later request that reuses the
// same address is never mistaken for it.  The connection is freed on the
// loop's next pass, after the event library is done with it.
#include "kirnet/http/AsyncHttpClient.h"

#include <errno.h>
#include <stdint.h>
#include <pthread.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <openssl/ssl.h>
#include <string.h>

#include "infra/Logging/Logger.h"
#include "infra/Utils/UrlLog.h"
#include "kirnet/http/HttpClient.h"
#include "kirnet/http/TlsClient.h"

namespace Brakmont {
namespace Kirnet {

// One asynchronous request from doRequest to its callback. The manager's table holds a shared
// reference until finish takes it out; request and fn are set before issue, while conn and sslCtx
// are made on the loop thread.
struct HttpRequestSession {
    std::string id;
    // Cleared by stopRequest on a caller's thread and read by finish on the loop thread, hence
    // atomic.
    std::atomic<bool> enabled{true};
    bool https = false;
    uint64_t serial = 0;
    enum evhttp_cmd_type method = EVHTTP_REQ_GET;
    struct evhttp_connection *conn = nullptr;
    SSL_CTX *sslCtx = nullptr;
    std::shared_ptr<const httpRequestT> request;
    AsyncHttpCallback fn;
    std::shared_ptr<CHeader> respHeader = std::make_shared<CHeader>();

    ~HttpRequestSession()
    {
        // The connection goes before the context its TLS session was made from. finish sets conn
        // to null once it has handed the connection to the loop, so it is freed once.
        if (conn) evhttp_connection_free(conn);
        if (sslCtx) SSL_CTX_free(sslCtx);
    }
};

namespace {

bool methodOf(const std::string &method, enum evhttp_cmd_type &type)
{
    if (method == "POST") type = EVHTTP_REQ_POST;
    else if (method == "GET") type = EVHTTP_REQ_GET;
    else if (method == "PUT") type = EVHTTP_REQ_PUT;
    else return false;
    return true;
}

const char *errnoText(int e)
{
    // One buffer per thread, so the text stays valid until the same thread asks again. The
    // returned pointer is what counts: this form of strerror_r may return a constant string and
    // leave buf untouched.
    static thread_local char buf[128];
    return strerror_r(e, buf, sizeof buf);
}

// The serial number travels as the callbacks' argument itself: nothing to
// free, and a callback that comes twice or never leaks nothing.
void *argOf(uint64_t serial) { return reinterpret_cast<void *>(static_cast<uintptr_t>(serial)); }
uint64_t serialOf(void *arg) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg)); }

// Runs as the one-shot event that finish queues, outside any callback of the connection it frees.
void freeConnection(int, short, void *arg) { evhttp_connection_free(static_cast<struct evhttp_connection *>(arg)); }

}  // namespace

CAsyncHttpReqSessionManager::CAsyncHttpReqSessionManager() = default;

CAsyncHttpReqSessionManager::~CAsyncHttpReqSessionManager()
{
    bool running;
    {
        // m_running is copied and the lock released before the join: the loop thread takes m_lock
        // in find and finish, and would never end if it were held here.
        std::lock_guard<std::mutex> g(m_lock);
        running = m_running;
    }
    if (running) {
        m_base.loopExit();
        if (m_thread.joinable()) m_thread.join();
    }
    // Connection frees still queued on the loop run now; connections go
    // before the event base they live on.
    if (running) event_base_loop(m_base.getEventBase(), EVLOOP_NONBLOCK);
    // Sessions that never finished are dropped without their callback; their destructors free the
    // connections while m_base still exists.
    m_table.clear();
}

CAsyncHttpReqSessionManager *CAsyncHttpReqSessionManager::instance()
{
    static CAsyncHttpReqSessionManager manager;
    return &manager;
}

// Must succeed before the first doRequest, since issue refuses while m_running is false. Calls
// after a success return 0 and start nothing.
int CAsyncHttpReqSessionManager::init()
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_running) return 0;
    // Comes before the base is made: libevent gives a base its locks only if threading was set up
    // earlier, and issue adds events from other threads.
    useEventThreads();
    if (m_base.init() != 0) return -1;
    try {
        m_thread = std::thread(&CAsyncHttpReqSessionManager::threadProc, this);
    } catch (...) {
        INFRA_LOG_ERROR << "start thread fail, this:" << static_cast<const void *>(this);
        return -1;
    }
    m_running = true;
    INFRA_LOG_INFO << "start thread success, this:" << static_cast<const void *>(this);
    return 0;
}

void CAsyncHttpReqSessionManager::threadProc(CAsyncHttpReqSessionManager *self)
{
    // Linux allows 15 characters in a thread name and refuses longer ones; this one has 12.
    pthread_setname_np(pthread_self(), "asyncHttpCli");
    INFRA_LOG_INFO << "entry thread.";
    self->m_base.dispatch(true);
    INFRA_LOG_WARN << "leave thread.";
}

size_t CAsyncHttpReqSessionManager::sessionCount()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_table.size();
}

// A return of 0 means only that the request is queued. Failures from then on, such as a refused
// connection, reach the callback as status 0.
int CAsyncHttpReqSessionManager::issue(const std::shared_ptr<HttpRequestSession> &session)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_running) {
        INFRA_LOG_ERROR << "asynchronous HTTP client not initialised";
        return -1;
    }
    session->serial = m_nextSerial++;
    struct timeval now = {0, 0};
    // The event is queued before the session is in the table, which works because m_lock is held:
    // should the loop run issueOnLoop at once, its find waits until the insertion is done. In this
    // order a failed event leaves no entry behind.
    if (event_base_once(m_base.getEventBase(), -1, EV_TIMEOUT, &CAsyncHttpReqSessionManager::issueOnLoop,
                        argOf(session->serial), &now) != 0) {
        INFRA_LOG_ERROR << "evhttp_make_request fail";
        return -1;
    }
    m_table[session->serial] = session;
    return 0;
}

std::shared_ptr<HttpRequestSession> CAsyncHttpReqSessionManager::find(uint64_t serial)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_table.find(serial);
    return it == m_table.end() ? nullptr : it->second;
}

// Stops the callback, not the request: the session stays in the table and the exchange runs on
// until finish sees the flag. Ids may repeat; one call disables one session that is still enabled,
// so two requests under the same id need two calls. Returns -1 when none is left.
int CAsyncHttpReqSessionManager::disable(const std::string &id)
{
    std::lock_guard<std::mutex> g(m_lock);
    for (auto &kv : m_table) {
        if (kv.second->id == id && kv.second->enabled.load()) {
            kv.second->enabled.store(false);
            return 0;
        }
    }
    return -1;
}

namespace {

void requestDone(struct evhttp_request *req, void *arg);

}  // namespace

// Builds the connection and sends the request, on the loop thread. Each failure after the session
// is found ends in finish with status 0, so the caller still hears of it and the table entry goes.
void CAsyncHttpReqSessionManager::issueOnLoop(int, short, void *arg)
{
    CAsyncHttpReqSessionManager *self = instance();
    uint64_t serial = serialOf(arg);
    // The shared reference keeps the session alive to the end of this function, even when finish
    // erases it from the table on the way.
    std::shared_ptr<HttpRequestSession> s = self->find(serial);
    if (!s) return;
    const httpRequestT &r = *s->request;
    struct event_base *base = self->m_base.getEventBase();
    if (s->https) {
        // Without a context or a session, bev and so conn stay null and the request fails below;
        // it never falls back to a plain connection.
        s->sslCtx = newVerifyingClientContext();
        SSL *ssl = s->sslCtx ? newVerifiedSession(s->sslCtx, r.host) : nullptr;
        struct bufferevent *bev =
            ssl ? bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_CONNECTING,
                                                 BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS)
                : nullptr;
        if (!bev && ssl) SSL_free(ssl);
        if (bev) {
            // Many servers close the socket without TLS's closing message; this makes that an
            // ordinary end of data and not an error.
            bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
            s->conn = evhttp_connection_base_bufferevent_new(base, nullptr, bev, r.host.c_str(),
                                                             static_cast<unsigned short>(r.port));
            if (!s->conn) bufferevent_free(bev);
        }
    } else {
        s->conn = evhttp_connection_base_new(base, nullptr, r.host.c_str(), static_cast<unsigned short>(r.port));
    }
    if (!s->conn) {
        INFRA_LOG_ERROR << "evhttp_connection_base_new fail";
        self->finish(s.get(), 0, std::string());
        return;
    }
    // A time-out of zero or less becomes 5 seconds, so no request waits without a bound.
    evhttp_connection_set_timeout(s->conn, r.timeout > 0 ? r.timeout : 5);
    evhttp_connection_set_max_body_size(s->conn, static_cast<ev_ssize_t>(kHttpClientMaxBody));
    evhttp_connection_set_max_headers_size(s->conn, static_cast<ev_ssize_t>(kHttpClientMaxHeaders));
    // From evhttp_make_request on, the event library owns req and frees it after requestDone.
    struct evhttp_request *req = evhttp_request_new(requestDone, argOf(serial));
    if (!req) {
        INFRA_LOG_ERROR << "evhttp_request_new fail";
        self->finish(s.get(), 0, std::string());
        return;
    }
    struct evkeyvalq *out = evhttp_request_get_output_headers(req);
    CHeader::HeaderMap headers;
    if (r.header) r.header->getHeaders(headers);
    for (const auto &kv : headers)
        for (const auto &v : kv.second) evhttp_add_header(out, kv.first.c_str(), v.c_str());
    // HTTP/1.1 requires a Host header. One given by the caller stands, which allows a name other
    // than the host connected to.
    if (!evhttp_find_header(out, "Host")) evhttp_add_header(out, "Host", r.host.c_str());
    // The body is added before the request is made, so that its length can go into the headers.
    if (!r.body.empty()) evbuffer_add(evhttp_request_get_output_buffer(req), r.body.data(), r.body.size());
    std::string target = r.uri.empty() ? "/" : r.uri;
    if (evhttp_make_request(s->conn, req, s->method, target.c_str()) != 0) {
        // The event library has freed the request.
        INFRA_LOG_ERROR << "evhttp_make_request fail";
        self->finish(s.get(), 0, std::string());
    }
}

namespace {

// The completion callback, on the loop thread. Without a request object, or with response code 0,
// there was no answer: status 0 and an empty body go to finish. Otherwise headers and body are
// copied out first, because req belongs to the event library.
void requestDone(struct evhttp_request *req, void *arg)
{
    CAsyncHttpReqSessionManager *self = CAsyncHttpReqSessionManager::instance();
    uint64_t serial = serialOf(arg);
    std::shared_ptr<HttpRequestSession> s = self->find(serial);
    if (!s) return;
    int status = req ? evhttp_request_get_response_code(req) : 0;
    std::string body;
    if (!req) {
        int e = errno;
        INFRA_LOG_ERROR << "param[req] is nil, err:" << errnoText(e);
    } else if (status == 0) {
        int e = errno;
        INFRA_LOG_ERROR << "http request failed, err:" << errnoText(e) << ",errno:" << e;
    } else {
        struct evkeyvalq *in = evhttp_request_get_input_headers(req);
        for (struct evkeyval *h = in ? in->tqh_first : nullptr; h; h = h->next.tqe_next)
            s->respHeader->add(h->key, h->value);
        struct evbuffer *buf = evhttp_request_get_input_buffer(req);
        if (!buf) {
            INFRA_LOG_ERROR << "input_buffer is nil";
        } else {
            size_t len = evbuffer_get_length(buf);
            body.resize(len);
            if (len > 0) evbuffer_remove(buf, &body[0], len);
        }
    }
    self->finish(s.get(), status, std::move(body));
}

}  // namespace

// Ends a session once: whoever erases the serial from the table goes on, and a second call for it
// returns at the lookup. The local reference then keeps the session alive although the table has
// let go.
void CAsyncHttpReqSessionManager::finish(HttpRequestSession *session, int status, std::string body)
{
    std::shared_ptr<HttpRequestSession> s;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_table.find(session->serial);
        if (it == m_table.end()) return;
        s = it->second;
        m_table.erase(it);
    }
    // The event library may still use the connection after this callback:
    // it is freed on the loop's next pass.
    if (s->conn) {
        struct timeval now = {0, 0};
        if (event_base_once(m_base.getEventBase(), -1, EV_TIMEOUT, freeConnection, s->conn, &now) == 0)
            s->conn = nullptr;
    }
    // The flag is read after the connection is dealt with, so a stopped request frees its
    // resources like any other.
    if (!s->enabled.load()) {
        INFRA_LOG_WARN << "sn:" << s->id << " callback disabled";
        return;
    }
    HttpResponsePtr resp = std::make_shared<httpResponseT>();
    resp->statusCode = status;
    resp->reason = "";
    resp->body = std::move(body);
    resp->header = s->respHeader;
    // Called without m_lock, so the requester may start or stop requests from here; with it held,
    // issue or disable would deadlock. Exceptions stop here, as they must not pass through the
    // event library's C code.
    try {
        s->fn(s->request, resp);
    } catch (const std::exception &e) {
        INFRA_LOG_ERROR << "requester's function threw: " << e.what() << ", sn:" << s->id;
    } catch (...) {
        INFRA_LOG_ERROR << "requester's function threw, sn:" << s->id;
    }
}

int CAsyncHttpClient::initSessionManager() { return CAsyncHttpReqSessionManager::instance()->init(); }

int CAsyncHttpClient::doRequest(const std::shared_ptr<const httpRequestT> &request, const AsyncHttpCallback &fn,
                                std::string id)
{
    if (!request || !fn) return -1;
    enum evhttp_cmd_type type;
    // An unknown method gives -2 and the other refusals -1. Names are compared exactly, so "get"
    // is refused.
    if (!methodOf(request->method, type)) {
        INFRA_LOG_ERROR << "[doRequest] invalid method, " << request->method;
        return -2;
    }
    // Checked here so the caller learns of it at once, and because issueOnLoop narrows the port to
    // 16 bits: 65616 would become 80.
    if (request->host.empty() || request->port <= 0 || request->port > 65535) {
        INFRA_LOG_ERROR << "evhttp_connection_base_new fail, host:" << request->host << " port:" << request->port;
        return -1;
    }
    auto s = std::make_shared<HttpRequestSession>();
    s->id = std::move(id);
    s->https = m_https;
    s->method = type;
    s->request = request;
    s->fn = fn;
    INFRA_LOG_DEBUG << "async request " << request->host << ":" << request->port << Infra::urlForLog(request->uri);
    return CAsyncHttpReqSessionManager::instance()->issue(s);
}

void CAsyncHttpClient::stopRequest(const std::string &id)
{
    // A miss is normal when the request has already finished, as finish removes the session before
    // calling back.
    if (CAsyncHttpReqSessionManager::instance()->disable(id) != 0) INFRA_LOG_WARN << "id:" << id << " not find";
}

}  // namespace Kirnet
}  // namespace Brakmont
