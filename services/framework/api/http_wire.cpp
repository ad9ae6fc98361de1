/*
 * Moves data between HTTP/1.1 text and httplib's request and response records. Reading is handed
 * to httpwire, whose results are moved into the httplib::Request; FramingOf works on the headers
 * stored there, so it needs a parsed head first. Answer heads are built here by appending to the
 * caller's string.
 */
#include "api/http_wire.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>
#include <string_view>
#include <initializer_list>
#include <vector>

namespace svc::api::wire {

namespace {

// Adds 32 to the 26 ASCII capitals alone ('K' 75 becomes 'k' 107), so the result does not depend
// on the locale.
unsigned char lowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c; }

// The view points into `buf` and has no closing zero, so `buf` must outlive it. A 64-bit number
// takes at most 20 characters, sign included, so 24 always suffice.
template <class N>
std::string_view decimal(char (&buf)[24], N v)
{
    return std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// The values of one header for the framing rules: a request's own few on
// the stack.
class Values {
public:
    void add(std::string_view v)
    {
        if (m_count < kInline) m_inline[m_count] = v;
        else {
            // The fifth value copies the first four over, so that m_more holds the whole list in
            // order and all() can give one contiguous span.
            if (m_more.empty()) m_more.assign(m_inline, m_inline + kInline);
            m_more.push_back(v);
        }
        ++m_count;
    }
    std::span<const std::string_view> all() const
    {
        if (m_count <= kInline) return {m_inline, m_count};
        return {m_more.data(), m_more.size()};
    }

private:
    static constexpr size_t kInline = 4;
    std::string_view m_inline[kInline];
    size_t m_count = 0;
    std::vector<std::string_view> m_more;
};

}  // namespace

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string_view FirstValue(const httplib::Headers &headers, std::string_view name)
{
    for (const auto &h : headers)
        if (SameName(h.first, name)) return h.second;
    return {};
}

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
    // The fields are filled whatever `r` says, so a caller must check the result before relying on
    // `req`. Pairs are added to what params and headers already hold.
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
    // Repeated headers are all collected, not just the first, so that BodyFraming can judge them
    // together.
    Values te, cl;
    for (const auto &h : req.headers) {
        if (SameName(h.first, "Transfer-Encoding")) te.add(h.second);
        else if (SameName(h.first, "Content-Length")) cl.add(h.second);
    }
    return httpwire::BodyFraming(te.all(), cl.all(), req.version, maxBody);
}

void AppendResponseHead(std::string &out, const httplib::Response &res, long long contentLength, bool close,
                        int keepAliveSeconds, size_t keepAliveMax)
{
    // Built in place: an answer's head costs no formatting call and no
    // allocation beyond `out`'s own.
    char status[24], length[24], seconds[24], most[24];
    out += "HTTP/1.1 ";
    out += decimal(status, res.status);
    out += ' ';
    out += StatusText(res.status);
    out += "\r\n";
    // The headers in the order of their (letter-case blind) names, ours
    // merged in where they belong, as the answers always looked.  Ours, in
    // that order already: Connection, Content-Length, Keep-Alive,
    // Transfer-Encoding.
    struct Own {
        std::string_view name;
        std::string_view value[4];
    };
    // At most two are filled: Connection and Keep-Alive exclude each other, and so do
    // Content-Length and Transfer-Encoding.
    Own extra[3];
    size_t count = 0;
    if (close) extra[count++] = {"Connection", {"close"}};
    if (contentLength >= 0) extra[count++] = {"Content-Length", {decimal(length, contentLength)}};
    if (!close)
        extra[count++] = {"Keep-Alive",
                          {"timeout=", decimal(seconds, keepAliveSeconds), ", max=", decimal(most, keepAliveMax)}};
    if (contentLength == -1) extra[count++] = {"Transfer-Encoding", {"chunked"}};
    // A handler's own headers of these names are dropped even when nothing replaces them, as with
    // Content-Length at -2.
    auto own = [](const std::string &k) {
        return SameName(k, "Connection") || SameName(k, "Content-Length") || SameName(k, "Keep-Alive") ||
               SameName(k, "Transfer-Encoding");
    };
    auto put = [&out](std::string_view k, std::initializer_list<std::string_view> v) {
        out += k;
        out += ": ";
        for (std::string_view part : v) out += part;
        out += "\r\n";
    };
    auto putOwn = [&put](const Own &o) { put(o.name, {o.value[0], o.value[1], o.value[2], o.value[3]}); };
    // Header names are ASCII tokens: compared as the headers' own order
    // (httplib's) compares them.
    auto less = [](std::string_view a, std::string_view b) {
        // "Content-Length" and "Content-Type" first differ at index 8, 'l' against 't', so the
        // former goes first; a name that is a prefix of another precedes it.
        const size_t m = std::min(a.size(), b.size());
        for (size_t i = 0; i < m; ++i) {
            const int x = lowerAscii(static_cast<unsigned char>(a[i])), y = lowerAscii(static_cast<unsigned char>(b[i]));
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    };
    size_t e = 0;
    for (const auto &h : res.headers) {
        if (own(h.first)) continue;
        // Merges two sorted lists: `e` only moves forward, so each own line is written once,
        // before the first header that sorts after it.
        for (; e < count && less(extra[e].name, h.first); ++e) putOwn(extra[e]);
        put(h.first, {h.second});
    }
    for (; e < count; ++e) putOwn(extra[e]);
    out += "\r\n";
}

}  // namespace svc::api::wire
