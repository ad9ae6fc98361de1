#include "utils/json_fields.h"

#include <algorithm>

#include <strings.h>

namespace svc::utils {

std::string MarshalJSON(const nlohmann::ordered_json &value, bool escape_html)
{
    std::string raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Most texts hold none of the characters below: then the dump is the
    // answer as it stands.
    const bool rewrite = std::any_of(raw.begin(), raw.end(), [escape_html](char c) {
        return (escape_html && (c == '<' || c == '>' || c == '&')) || (unsigned char)c == 0xE2;
    });
    if (!rewrite) return raw;
    std::string out;
    out.reserve(raw.size() + 16);
    // <, > and & can only stand inside strings in JSON text, so replacing
    // them everywhere is exact.  U+2028 is E2 80 A8, U+2029 is E2 80 A9.
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (escape_html && c == '<') out += "\\u003c";
        else if (escape_html && c == '>') out += "\\u003e";
        else if (escape_html && c == '&') out += "\\u0026";
        else if ((unsigned char)c == 0xE2 && i + 2 < raw.size() && (unsigned char)raw[i + 1] == 0x80 &&
                 ((unsigned char)raw[i + 2] == 0xA8 || (unsigned char)raw[i + 2] == 0xA9)) {
            out += (unsigned char)raw[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else out += c;
    }
    return out;
}

namespace {

template <class J> const J *find_member(const J &object, const std::string &name)
{
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    if (it != object.end()) return &*it;
    for (auto m = object.begin(); m != object.end(); ++m) {
        if (m.key().size() == name.size() && strncasecmp(m.key().c_str(), name.c_str(), name.size()) == 0) return &*m;
    }
    return nullptr;
}

}  // namespace

const nlohmann::json *FindMember(const nlohmann::json &object, const std::string &name)
{
    return find_member(object, name);
}

const nlohmann::ordered_json *FindMember(const nlohmann::ordered_json &object, const std::string &name)
{
    return find_member(object, name);
}

}  // namespace svc::utils
