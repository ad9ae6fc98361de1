// Blocking HTTP and HTTPS clients: doRequest sends one request and blocks
// the caller's thread, running the thread's event loop (made on its first
// request and kept), until the answer, a failure or the request's
// time-out.  One client object per request.
//
// doRequest: 0 when the exchange ran (the answer's status is in the
// response; 0 when no answer arrived), -1 when the request could not be
// made (among others when the thread has no event loop and the process no
// descriptors to make one), -2 for a method other than "POST", "GET" or "PUT", -5 when the
// plain client cannot create its connection.
#pragma once

#include <cstddef>

#include "kirnet/http/HttpTypes.h"

namespace Brakmont {
namespace Kirnet {

class CHttpClientImpl;
class CHttpsClientImpl;

// Largest answer body and header block a client accepts; a larger answer
// ends the exchange without a status.
constexpr size_t kHttpClientMaxBody = 16 << 20;
constexpr size_t kHttpClientMaxHeaders = 64 << 10;

class CHttpClient {
public:
    CHttpClient();
    ~CHttpClient();
    CHttpClient(const CHttpClient &) = delete;
    CHttpClient &operator=(const CHttpClient &) = delete;
    int doRequest(const HttpRequestPtr &request, HttpResponsePtr &response);

private:
    CHttpClientImpl *m_impl;
};

// Verifies the server's certificate against the system's trust store
// (SSL_CERT_FILE / SSL_CERT_DIR name others) and that it is issued for the
// request's host (a name or an IP address); sends the host name as SNI.
class CHttpsClient {
public:
    CHttpsClient();
    ~CHttpsClient();
    CHttpsClient(const CHttpsClient &) = delete;
    CHttpsClient &operator=(const CHttpsClient &) = delete;
    int doRequest(const HttpRequestPtr &request, HttpResponsePtr &response);

private:
    CHttpsClientImpl *m_impl;
};

}  // namespace Kirnet
}  // namespace Brakmont
