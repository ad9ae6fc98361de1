// A text from outside (an id, a method, a body, a name a device reports) as
// it may stand in a log line: CR, LF and tab written as \r, \n and \t, every
// other control byte and DEL as \xHH, a backslash as \\, so that no text can
// end the line or forge another; at most `limit` bytes of it are shown, a
// longer one ends in "...(N bytes)".
//
// Every family's logger writes outside texts through this one rule (the
// gateway's `Infra::logField`, the control services' `LogField`).
//
// Threads: a plain function.
#pragma once

#include <cstddef>
#include <string>

namespace qorv {

inline constexpr size_t kLogFieldLimit = 256;

inline std::string log_field(const std::string &text, size_t limit = kLogFieldLimit)
{
    static constexpr char hex[] = "0123456789abcdef";
    const size_t shown = text.size() < limit ? text.size() : limit;
    std::string out;
    out.reserve(shown + 16);
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    if (shown < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace qorv
