// The HTTP/1.1 wire forms of the API server over httplib's records: the
// request head, the path and query of the target, a chunked request body
// read piece by piece, and the head of an answer.  The rules themselves are
// the shared wire library's (httpwire), which Kirnet's server reads by too;
// this face only fills httplib's records and writes the answers' heads.
//
// Threads: plain functions; a ChunkedDecoder belongs to one request.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "httpwire/http1.h"

namespace svc::api::wire {

using httpwire::kMaxHeadBytes;
using httpwire::kMaxHeaderLines;
using httpwire::FindHeadEnd;
using httpwire::HeadResult;
using httpwire::DecodePercent;
using httpwire::StatusText;
using httpwire::ChunkedDecoder;
using httpwire::Framing;

// Whether two header names are the same, letter case aside (names are
// ASCII tokens).
bool SameName(std::string_view a, std::string_view b);

// Calls `each` with the value of every header named `name` (letter case
// aside), in the order the headers' own lookups give them.  A walk, not a
// lookup in the letter-case blind map: a request's few headers cost fewer
// comparisons this way.
template <class Each>
void ForEachValue(const httplib::Headers &headers, std::string_view name, Each &&each)
{
    for (const auto &h : headers)
        if (SameName(h.first, name)) each(std::string_view(h.second));
}

// The first value of the header `name`, empty when there is none (as
// get_header_value gives it).
std::string_view FirstValue(const httplib::Headers &headers, std::string_view name);

// Fills method, target, path (percent-decoded), params (the query's pairs,
// '+' as blank), version and headers of `req` from a whole head.
HeadResult ParseRequestHead(std::string_view head, httplib::Request &req);

void ParseQuery(std::string_view query, httplib::Params &params);

// How the request's body is framed, by its Transfer-Encoding and
// Content-Length headers (the refusals are httpwire::BodyFraming's).
Framing FramingOf(const httplib::Request &req, size_t maxBody);

// Appends "HTTP/1.1 <status> <reason>", the answer's headers and the empty
// line to `out`.  `contentLength` >= 0 writes that length (replacing any
// Content-Length the handler set); -1 writes "Transfer-Encoding: chunked";
// -2 writes neither (the body ends with the connection).  `close` writes
// "Connection: close", otherwise the keep-alive terms.
void AppendResponseHead(std::string &out, const httplib::Response &res, long long contentLength, bool close,
                        int keepAliveSeconds, size_t keepAliveMax);

}  // namespace svc::api::wire
