/*
 * Builds the shared storage errors, told apart later by their text alone, and checks names before
 * they become path components.
 */
#include "storage/storage.h"

namespace archivist::storage {

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

Error ErrDestBufferTooSmall() { return Error::New(kErrDestBufferTooSmall); }
// The whole text must match: an error with a prefix added is no longer recognised.
bool IsDestBufferTooSmall(const Error &e) { return e.failed() && e.text() == kErrDestBufferTooSmall; }
Error ErrNotSupport() { return Error::New(kErrNotSupport); }
Error ErrFileExists() { return Error::New(kErrFileExists); }
bool IsFileExists(const Error &e) { return e.failed() && e.text() == kErrFileExists; }

bool IsSafePathPart(const std::string &s)
{
    // "." and ".." need their own test, since the loop below accepts dots.
    if (s.empty() || s.size() > 128 || s == "." || s == "..") return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace archivist::storage
