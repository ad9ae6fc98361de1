/*
 * Formats printf-style arguments into strings and error values, with Errorf and Sprintf both
 * handing their argument list to Vsprintf.
 */
#include "qorv/error.h"

#include <cstdio>
#include <vector>

namespace qorv {

std::string Vsprintf(const char *fmt, va_list ap)
{
    char small[512];
    va_list copy;
    // A vsnprintf pass uses up its list, so each pass gets its own copy of ap.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // n leaves out the terminator: 511 characters still fit in small, 512 take the second pass.
    if ((size_t)n < sizeof(small)) return std::string(small, (size_t)n);
    std::vector<char> big((size_t)n + 1);
    va_copy(copy, ap);
    vsnprintf(big.data(), big.size(), fmt, copy);
    va_end(copy);
    return std::string(big.data(), (size_t)n);
}

std::string Sprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = Vsprintf(fmt, ap);
    va_end(ap);
    return s;
}

Error Errorf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = Vsprintf(fmt, ap);
    va_end(ap);
    return Error::New(std::move(s));
}

}  // namespace qorv
