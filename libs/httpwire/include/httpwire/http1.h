// The HTTP/1.1 wire forms of a request as a server reads it: the head
// (request line and header lines), the path and query of the target, how
// the body is framed, a chunked body read piece by piece; and the reason
// phrases of answers.
//
// Parsing is bounded by what it is given: a server caps the head's size
// and the body's, these functions never read past their input and never
// throw on any bytes.
//
// Threads: plain functions; a ChunkedDecoder belongs to one request.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpwire {

// Request heads longer than this are refused (431).
inline constexpr size_t kMaxHeadBytes = 16384;
// More header lines than this are refused (431).
inline constexpr size_t kMaxHeaderLines = 100;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The length of the head at the start of `buf` up to and including the
// empty line that ends it (lines end with CRLF or a bare LF); npos while
// that line has not arrived.  `from`: where the previous call stopped
// looking (the bytes before it hold no line end of interest).
size_t FindHeadEnd(std::string_view buf, size_t from = 0);

enum class HeadResult { kOk, kBad, kTooLarge };

struct RequestHead {
    std::string method, target, version;
    std::string path;  // the target's path, percent-decoded
    Pairs query;       // the target's query pairs, decoded ('+' as blank), in order
    Pairs headers;     // name and trimmed value of each header line, in order

    // The values of every header line of `name` (letter case blind), in order.
    std::vector<std::string_view> values(std::string_view name) const;
};

// A whole head into `out`.  Refused (kBad): no request line of three parts,
// a method that is no token, a version other than HTTP/1.0 or HTTP/1.1, a
// target with blanks or control bytes, a header line without a colon, a
// header name that is no token (a blank before the colon, a folded line),
// a value with a NUL or a bare CR.
HeadResult ParseRequestHead(std::string_view head, RequestHead &out);

// "%41" as "A"; a '%' not followed by two hex digits stays as it is.
std::string DecodePercent(std::string_view s, bool plusAsSpace);
void ParseQuery(std::string_view query, Pairs &out);

// The comma-separated elements of header values, trimmed, in order.
std::vector<std::string> ElementList(std::span<const std::string_view> values);

// How the body of a request is framed (RFC 9112 6.1-6.3).  A request whose
// length could be read two ways is refused, never guessed at: a proxy in
// front of the server might read it the other way and take the rest of its
// body for a request of its own.  Refused with 400: Transfer-Encoding
// together with Content-Length, Transfer-Encoding in an HTTP/1.0 request, a
// last transfer coding other than chunked or chunked twice, a Content-Length
// that is not all digits ("+2", "-1", " 2x"), Content-Length values that
// differ; with 501 another transfer coding before chunked; with 413 a
// length above `maxBody`.  Repeats of one length ("42, 42") are one length.
struct Framing {
    int status = 0;  // 0: readable; otherwise the refusal
    const char *why = "";
    bool chunked = false;
    size_t length = 0;
};
// `transferEncoding` and `contentLength`: the values of every header line of
// that name (none when absent).
Framing BodyFraming(std::span<const std::string_view> transferEncoding, std::span<const std::string_view> contentLength,
                    std::string_view version, size_t maxBody);
Framing BodyFraming(const RequestHead &head, size_t maxBody);

// The reason phrase of a status ("Unknown" for codes without one).
const char *StatusText(int status);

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

}  // namespace httpwire
