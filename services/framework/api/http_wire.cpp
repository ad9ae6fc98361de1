#include "api/http_wire.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

namespace svc::api::wire {

namespace {

std::vector<std::string_view> valuesOf(const httplib::Request &req, const char *name)
{
    std::vector<std::string_view> out;
    auto range = req.headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->second);
    return out;
}

}  // namespace

void ParseQuery(std::string_view query, httplib::Params &params)
{
    httpwire::Pairs pairs;
    httpwire::ParseQuery(query, pairs);
    for (auto &p : pairs) params.emplace(std::move(p.first), std::move(p.second));
}

HeadResult ParseRequestHead(std::string_view head, httplib::Request &req)
{
    httpwire::RequestHead h;
    const HeadResult r = httpwire::ParseRequestHead(head, h);
    req.method = std::move(h.method);
    req.target = std::move(h.target);
    req.version = std::move(h.version);
    req.path = std::move(h.path);
    for (auto &p : h.query) req.params.emplace(std::move(p.first), std::move(p.second));
    for (auto &p : h.headers) req.headers.emplace(std::move(p.first), std::move(p.second));
    return r;
}

Framing FramingOf(const httplib::Request &req, size_t maxBody)
{
    const std::vector<std::string_view> te = valuesOf(req, "Transfer-Encoding");
    const std::vector<std::string_view> cl = valuesOf(req, "Content-Length");
    return httpwire::BodyFraming(te, cl, req.version, maxBody);
}

void AppendResponseHead(std::string &out, const httplib::Response &res, long long contentLength, bool close,
                        int keepAliveSeconds, size_t keepAliveMax)
{
    char line[96];
    int n = snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", res.status, StatusText(res.status));
    out.append(line, static_cast<size_t>(n));
    // The headers in the order of their (letter-case blind) names, ours
    // merged in where they belong, as the answers always looked.  Ours, in
    // that order already: Connection, Content-Length, Keep-Alive,
    // Transfer-Encoding.
    struct Own {
        std::string_view name;
        std::string value;
    };
    Own extra[3];
    size_t count = 0;
    if (close) extra[count++] = {"Connection", "close"};
    if (contentLength >= 0) extra[count++] = {"Content-Length", std::to_string(contentLength)};
    if (!close)
        extra[count++] = {"Keep-Alive",
                          "timeout=" + std::to_string(keepAliveSeconds) + ", max=" + std::to_string(keepAliveMax)};
    if (contentLength == -1) extra[count++] = {"Transfer-Encoding", "chunked"};
    auto own = [](const std::string &k) {
        return strcasecmp(k.c_str(), "Connection") == 0 || strcasecmp(k.c_str(), "Content-Length") == 0 ||
               strcasecmp(k.c_str(), "Keep-Alive") == 0 || strcasecmp(k.c_str(), "Transfer-Encoding") == 0;
    };
    auto put = [&out](std::string_view k, std::string_view v) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    };
    // Header names are ASCII tokens: compared as the headers' own order
    // (httplib's) compares them.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    auto less = [&lower](std::string_view a, std::string_view b) {
        const size_t m = std::min(a.size(), b.size());
        for (size_t i = 0; i < m; ++i) {
            const int x = lower(static_cast<unsigned char>(a[i])), y = lower(static_cast<unsigned char>(b[i]));
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    };
    size_t e = 0;
    for (const auto &h : res.headers) {
        if (own(h.first)) continue;
        for (; e < count && less(extra[e].name, h.first); ++e) put(extra[e].name, extra[e].value);
        put(h.first, h.second);
    }
    for (; e < count; ++e) put(extra[e].name, extra[e].value);
    out += "\r\n";
}

}  // namespace svc::api::wire
