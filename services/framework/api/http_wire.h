// The HTTP/1.1 wire forms of the API server: the request head (request line
// and header lines), the path and query of the target, a chunked request
// body read piece by piece, and the head of an answer.
//
// Parsing is bounded by what it is given: the server caps the head's size
// and the body's, these functions never read past their input and never
// throw on any bytes.
//
// Threads: plain functions; a ChunkedDecoder belongs to one request.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace svc::api::wire {

// Request heads longer than this are refused (431).
inline constexpr size_t kMaxHeadBytes = 16384;
// More header lines than this are refused (431).
inline constexpr size_t kMaxHeaderLines = 100;

// The length of the head at the start of `buf` up to and including the
// empty line that ends it (lines end with CRLF or a bare LF); npos while
// that line has not arrived.  `from`: where the previous call stopped
// looking (the bytes before it hold no line end of interest).
size_t FindHeadEnd(std::string_view buf, size_t from = 0);

enum class HeadResult { kOk, kBad, kTooLarge };

// Fills method, target, path (percent-decoded), params (the query's pairs,
// '+' as blank), version and headers of `req` from a whole head.
HeadResult ParseRequestHead(std::string_view head, httplib::Request &req);

// "%41" as "A"; a '%' not followed by two hex digits stays as it is.
std::string DecodePercent(std::string_view s, bool plusAsSpace);
void ParseQuery(std::string_view query, httplib::Params &params);

// The reason phrase of a status ("Unknown" for codes without one).
const char *StatusText(int status);

// Appends "HTTP/1.1 <status> <reason>", the answer's headers and the empty
// line to `out`.  `contentLength` >= 0 writes that length (replacing any
// Content-Length the handler set); -1 writes "Transfer-Encoding: chunked";
// -2 writes neither (the body ends with the connection).  `close` writes
// "Connection: close", otherwise the keep-alive terms.
void AppendResponseHead(std::string &out, const httplib::Response &res, long long contentLength, bool close,
                        int keepAliveSeconds, size_t keepAliveMax);

// A chunked body as it arrives: Feed takes the next bytes, appends the data
// to `body` and says how many of them it used (the rest belongs to the next
// request once it is done).  The bound counts every data byte fed, so a
// caller may take the data out of `body` between calls.
class ChunkedDecoder {
public:
    enum class Result { kMore, kDone, kBad, kTooLarge };
    explicit ChunkedDecoder(size_t maxBody) : m_max(maxBody) {}
    Result Feed(std::string_view in, size_t &used, std::string &body);

private:
    enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
    State m_state = State::kSize;
    size_t m_max;
    size_t m_total = 0;  // data bytes of the body so far (the caller may empty `body`)
    size_t m_left = 0;
    std::string m_line;
};

}  // namespace svc::api::wire
