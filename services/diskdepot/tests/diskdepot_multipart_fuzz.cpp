// Hostile upload bodies through the multipart form reader: every part it
// returns lies inside the body, and a parse never holds more parts than its
// bound.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diskdepot/service/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view in(reinterpret_cast<const char *>(data), size);
    // The first line, when there is one, is the Content-Type.
    size_t eol = in.find('\n');
    std::string contentType;
    if (eol != std::string_view::npos) contentType.assign(in.data(), eol);
    std::string_view body = eol == std::string_view::npos ? in : in.substr(eol + 1);
    std::string boundary;
    if (diskdepot::multipart::BoundaryOf(contentType, boundary).failed()) boundary = "b";
    std::vector<diskdepot::multipart::Part> parts;
    (void)diskdepot::multipart::Parse(body, boundary, parts);
    if (parts.size() > diskdepot::multipart::kMaxParts) __builtin_trap();
    for (const auto &p : parts)
        if (p.body.data() < body.data() || p.body.data() + p.body.size() > body.data() + body.size()) __builtin_trap();
    (void)diskdepot::multipart::Value(parts, "resource_type");
    (void)diskdepot::multipart::File(parts, "file");
    return 0;
}
