// The error value every operation of the control services and of the
// ground-floor libraries under them returns.
//
// An operation either succeeds (an empty Error) or fails with a text that
// says why; the caller logs it where it ends ("%s failed, %s") or passes it
// on.  No exception leaves a function that returns one.
//
//     qorv::Error err = LoadSomething(path);
//     if (!err.ok()) log("%s failed, %s", "[x] y", err.c_str());
//
// Threads: a plain value, owned by whoever holds it.
#pragma once

#include <cstdarg>
#include <string>
#include <utility>

namespace qorv {

class Error {
public:
    Error() = default;
    // An error with this text; an empty text still counts as an error.
    static Error New(std::string text)
    {
        Error e;
        e.m_set = true;
        e.m_text = std::move(text);
        return e;
    }

    bool ok() const { return !m_set; }
    bool failed() const { return m_set; }
    const std::string &text() const { return m_text; }
    const char *c_str() const { return m_text.c_str(); }

private:
    bool m_set = false;
    std::string m_text;
};

// printf-style constructor of an error.
Error Errorf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// printf into a std::string.
std::string Sprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Vsprintf(const char *fmt, va_list ap);

}  // namespace qorv
