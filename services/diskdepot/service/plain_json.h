// A shortcut past the JSON parser for the two texts every download reads:
// its request body and its token's content, which callers and this service
// write in one compact form.  A text read here gives the values the parser
// would give; any other text (blanks, escapes, bytes outside printable
// ASCII, members in another order) is left to the parser.
//
// Threads: a plain function.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace diskdepot::plainjson {

// True when `text` is pieces[0], value 0, pieces[1], value 1, ... and the
// last piece, each value made only of printable ASCII other than '"' and
// '\' (so that it is its own JSON text); the values then go to `values`,
// which has one place fewer than `pieces`.
inline bool Read(std::string_view text, std::initializer_list<std::string_view> pieces,
                 std::initializer_list<std::string *> values)
{
    if (pieces.size() != values.size() + 1) return false;
    auto piece = pieces.begin();
    auto value = values.begin();
    size_t at = 0;
    for (;; ++piece, ++value) {
        if (text.substr(at, piece->size()) != *piece) return false;
        at += piece->size();
        if (value == values.end()) return at == text.size();
        const size_t start = at;
        for (; at < text.size() && text[at] != '"'; ++at) {
            const unsigned char c = static_cast<unsigned char>(text[at]);
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
        }
        (*value)->assign(text.substr(start, at - start));
    }
}

}  // namespace diskdepot::plainjson
