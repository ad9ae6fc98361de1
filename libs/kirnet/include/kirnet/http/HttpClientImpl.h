// The blocking clients' implementation objects: the calling thread's event
// loop, the answer's header list and body, and the steps the completion
// handlers call.
#pragma once

#include <string>

#include "kirnet/EventBase.h"
#include "kirnet/http/HttpTypes.h"

struct evhttp_connection;
struct evhttp_request;
struct bufferevent;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace Brakmont {
namespace Kirnet {

// The calling thread's event loop for its blocking requests: made on the
// thread's first request and kept for the thread's life, so that a request
// needs no descriptor beyond its connection's (a base per request took
// four more, and libevent ends the process when it cannot have them).
// Null after an ERROR line when it cannot be made; a later call tries
// again.
CNetEventBase *threadEventBase();

class CHttpClientImpl {
public:
    CNetEventBase *base = nullptr;
    struct evhttp_connection *conn = nullptr;
    struct evhttp_request *req = nullptr;
    std::shared_ptr<CHeader> respHeader = std::make_shared<CHeader>();
    std::string respBody;
    int statusCode = 0;
    bool used = false;
    std::string target;  // host, port and path for log lines

    int init(const HttpRequestPtr &request);
    void setHeader(const std::string &name, const std::string &value) { respHeader->add(name, value); }
    void setRespBody(const std::string &body) { respBody = body; }
    void loopBreak() { base->loopExit(); }
};

class CHttpsClientImpl {
public:
    CNetEventBase *base = nullptr;
    struct evhttp_connection *conn = nullptr;
    struct evhttp_request *req = nullptr;
    struct bufferevent *bev = nullptr;
    std::shared_ptr<CHeader> respHeader = std::make_shared<CHeader>();
    std::string respBody;
    SSL_CTX *sslCtx = nullptr;
    SSL *ssl = nullptr;
    int statusCode = 0;
    bool used = false;
    std::string host;
    std::string target;

    int init(const HttpRequestPtr &request);
    void setHeader(const std::string &name, const std::string &value) { respHeader->add(name, value); }
    void setRespBody(const std::string &body) { respBody = body; }
    void loopBreak() { base->loopExit(); }
};

}  // namespace Kirnet
}  // namespace Brakmont
