// The asynchronous HTTP(S) client: doRequest issues a request without
// blocking and the requester's function is called with the answer on the
// client's own event-loop thread ("asyncHttpCli"), shared by every client
// object of the process through CAsyncHttpReqSessionManager.
//
// Every request that doRequest accepted (result 0) ends in exactly one call
// of the requester's function, unless stopRequest disabled it first:
// - an answer: its status, headers and the whole body (binary bytes kept;
//   at most kHttpClientMaxBody, a larger answer counts as a failure);
// - a failure (connection refused or unreachable, time-out, closed before
//   an answer, TLS refused): status 0 and an empty body.
// The request's session leaves the table in both cases.
//
// HTTPS clients (made with https = true) check the server's certificate
// chain against the system's trust store and its name against the host.
//
// doRequest: 0 issued; -1 the request cannot be made (no host, a bad port,
// the loop not running); -2 a method other than "POST", "GET" or "PUT".
//
// Threads: doRequest and stopRequest from any thread; requesters' functions
// run on the loop thread one at a time, so one that blocks holds up every
// other completion.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kirnet/EventBase.h"
#include "kirnet/http/HttpTypes.h"

namespace Brakmont {
namespace Kirnet {

typedef std::function<void(const std::shared_ptr<const httpRequestT> &, HttpResponsePtr &)> AsyncHttpCallback;

class CAsyncHttpClient {
public:
    explicit CAsyncHttpClient(bool https = false) : m_https(https) {}

    static int initSessionManager();
    int doRequest(const std::shared_ptr<const httpRequestT> &request, const AsyncHttpCallback &fn, std::string id);
    void stopRequest(const std::string &id);

private:
    bool m_https;
};

struct HttpRequestSession;

class CAsyncHttpReqSessionManager {
public:
    static CAsyncHttpReqSessionManager *instance();

    // 0 running (also when already running); -1 the loop or its thread
    // cannot be made.
    int init();
    struct event_base *getEventBase() const { return m_base.getEventBase(); }
    // Requests in flight.
    size_t sessionCount();

    // Used by the client: adds a session and hands its issuing to the loop
    // thread; 0, or -1.
    int issue(const std::shared_ptr<HttpRequestSession> &session);
    int disable(const std::string &id);
    std::shared_ptr<HttpRequestSession> find(uint64_t serial);
    void finish(HttpRequestSession *session, int status, std::string body);

private:
    CAsyncHttpReqSessionManager();
    ~CAsyncHttpReqSessionManager();
    static void threadProc(CAsyncHttpReqSessionManager *self);
    static void issueOnLoop(int, short, void *arg);

    std::mutex m_lock;
    bool m_running = false;
    CNetEventBase m_base;
    std::thread m_thread;
    uint64_t m_nextSerial = 1;
    std::map<uint64_t, std::shared_ptr<HttpRequestSession>> m_table;
};

}  // namespace Kirnet
}  // namespace Brakmont
