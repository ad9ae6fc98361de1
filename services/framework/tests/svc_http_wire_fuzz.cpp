// Any bytes as what a caller sends the API server: the head is found,
// parsed and the body unchunked without reading past the input, and a
// parsed head is written back as an answer's head without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/http_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    // The head found in one piece and byte by byte must agree.
    size_t whole = svc::api::wire::FindHeadEnd(in);
    size_t stepped = std::string::npos;
    for (size_t n = 1, from = 0; n <= in.size(); ++n) {
        stepped = svc::api::wire::FindHeadEnd(std::string_view(in).substr(0, n), from);
        if (stepped != std::string::npos) break;
        from = n;
    }
    if (whole != stepped) __builtin_trap();
    if (whole == std::string::npos) whole = in.size();
    httplib::Request req;
    if (svc::api::wire::ParseRequestHead(std::string_view(in).substr(0, whole), req) == svc::api::wire::HeadResult::kOk) {
        httplib::Response res;
        res.status = static_cast<int>(size % 600);
        res.headers = req.headers;
        std::string head;
        svc::api::wire::AppendResponseHead(head, res, static_cast<long long>(size), size % 2 == 0, 5, 1000);
    }
    // The rest as a chunked body, in one piece and in two.
    std::string body1, body2;
    svc::api::wire::ChunkedDecoder one(1 << 20), two(1 << 20);
    size_t used = 0;
    auto r1 = one.Feed(std::string_view(in).substr(whole), used, body1);
    if (used > in.size() - whole) __builtin_trap();
    std::string_view rest = std::string_view(in).substr(whole);
    size_t half = rest.size() / 2, u1 = 0, u2 = 0;
    auto r2 = two.Feed(rest.substr(0, half), u1, body2);
    if (r2 == svc::api::wire::ChunkedDecoder::Result::kMore && u1 == half) r2 = two.Feed(rest.substr(half), u2, body2);
    if (r1 == svc::api::wire::ChunkedDecoder::Result::kDone &&
        r2 == svc::api::wire::ChunkedDecoder::Result::kDone && body1 != body2)
        __builtin_trap();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const std::vector<std::string> seeds = {
        "POST /v1/paas/fleetreg/auth/dev1?a=1&b=%41+c HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
        "GET / HTTP/1.0\n\n",
        "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nTrailer: t\r\n\r\n",
        "\r\nDELETE /a%2Fb HTTP/1.1\r\nConnection: close\r\nExpect: 100-continue\r\n\r\n",
        "GET /x HTTP/1.1\r\nBad Header\r\n\r\n",
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
    };
    for (const auto &s : seeds) out->emplace_back(s.begin(), s.end());
    return out->size();
}
