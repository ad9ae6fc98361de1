// A multipart/form-data body (RFC 7578) read from memory: the value fields
// and the file parts, each a view into the body.  Bounded by what it is
// given: it never copies a part, and refuses a body whose framing is broken
// (no boundary, no closing delimiter, a part head without its blank line or
// over 16 KiB, more than 1,000 parts).
//
// Threads: a parse is one call on one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace diskdepot::multipart {

struct Part {
    std::string name;      // the form field's name
    std::string filename;  // the part's file name, "" for a value field
    bool isFile = false;   // a filename parameter was given
    std::string_view body;
};

inline constexpr size_t kMaxParts = 1000;
inline constexpr size_t kMaxPartHead = 16 * 1024;

// The boundary parameter of a Content-Type "multipart/form-data; boundary=..."
// (quoted or not); an error when the type is another or has none.
svc::Error BoundaryOf(const std::string &contentType, std::string &boundary);

// The parts of `body` in order.
svc::Error Parse(std::string_view body, const std::string &boundary, std::vector<Part> &parts);

// The first value field named `name` ("" when there is none).
std::string Value(const std::vector<Part> &parts, const std::string &name);
// The first file part named `name`, or null.
const Part *File(const std::vector<Part> &parts, const std::string &name);

}  // namespace diskdepot::multipart
