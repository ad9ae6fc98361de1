// Any bytes as a request head: it parses or is refused without fault, and
// the framing of a parsed head is one reading: a length within the bound,
// chunked, or a refusal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "httpwire/http1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t end = httpwire::FindHeadEnd(in);
    if (end == std::string::npos) end = in.size();
    httpwire::RequestHead head;
    if (httpwire::ParseRequestHead(std::string_view(in).substr(0, end), head) != httpwire::HeadResult::kOk) return 0;
    const size_t maxBody = 1000;
    httpwire::Framing f = httpwire::BodyFraming(head, maxBody);
    if (f.status == 0 && f.length > maxBody) __builtin_trap();
    if (f.status == 0 && f.chunked && f.length != 0) __builtin_trap();
    // A readable framing never has both headers.
    if (f.status == 0 && !head.values("Transfer-Encoding").empty() && !head.values("Content-Length").empty())
        __builtin_trap();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const std::vector<std::string> seeds = {
        "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n",
        "POST / HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n",
        "GET / HTTP/1.1\r\ncontent-length: 007, 7\r\n\r\n",
    };
    for (const auto &s : seeds) out->emplace_back(s.begin(), s.end());
    return out->size();
}
