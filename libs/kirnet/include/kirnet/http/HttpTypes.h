// The HTTP request and answer records passed between the routed HTTP
// server, its handlers and the blocking clients, with their header list.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

namespace Brakmont {
namespace Kirnet {

// Header names compare without regard to letter case, as HTTP says.
struct CaseInsensitiveLess {
    bool operator()(const std::string &a, const std::string &b) const;
};

class CHeader {
public:
    typedef std::map<std::string, std::list<std::string>, CaseInsensitiveLess> HeaderMap;

    // Appends one value of the name (a name may repeat).  1 for an empty
    // name or a name or value holding CR, LF or NUL (ignored), else 0.
    int add(const std::string &name, const std::string &value);
    // Replaces every value of the name with this one; results as add.
    int set(const std::string &name, const std::string &value);
    // The first value of the name, "" for an empty or absent name.
    std::string get(const std::string &name) const;
    int getHeaders(HeaderMap &headers) const;
    int getHeaders(std::map<std::string, std::list<std::string>> &headers) const;
    bool has(const std::string &name) const;
    void del(const std::string &name);

private:
    HeaderMap m_headers;
};

struct httpRequestT {
    int timeout = 5;  // seconds, for the client's connection
    int retries = 3;  // connection retries of the HTTPS client
    int port = 0;
    std::string host;
    std::string method;
    // Clients: the request target (path and query).  Server: the route's
    // fixed path.
    std::string uri;
    std::map<std::string, std::string> pathParams;
    std::map<std::string, std::string> queryParams;
    std::shared_ptr<CHeader> header = std::make_shared<CHeader>();
    std::string body;
    // Server: the request path as received (without the query).
    std::string path;
};

struct httpResponseT {
    std::shared_ptr<CHeader> header = std::make_shared<CHeader>();
    std::string body;
    int statusCode = 200;
    std::string reason = "OK";
};

typedef std::shared_ptr<httpRequestT> HttpRequestPtr;
typedef std::shared_ptr<httpResponseT> HttpResponsePtr;

}  // namespace Kirnet
}  // namespace Brakmont
