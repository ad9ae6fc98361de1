/*
 * Makes text fit for a single log line: control bytes become visible escapes, and input past the
 * limit is replaced by a note of its full size.
 */
#include "infra/Utils/LogField.h"

#include <algorithm>

namespace Brakmont {
namespace Infra {

std::string logField(const std::string &text, size_t limit)
{
    static const char hex[] = "0123456789abcdef";
    const size_t shown = std::min(text.size(), limit);
    std::string out;
    out.reserve(shown + 16);
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        // Doubled so that a literal backslash followed by n differs from an escaped newline.
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            // Bytes from 0x80 up pass unchanged; 0x1b is written as \x1b, from hex[1] and hex[11].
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

}  // namespace Infra
}  // namespace Brakmont
