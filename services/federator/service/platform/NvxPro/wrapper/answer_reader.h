// Lenient reading of the platform's JSON answers: keys matched without
// regard to letter case; a missing or null value leaves the default; a
// value of another kind is a decoding error (the first one is kept), so a
// platform answering garbage fails the answer instead of being half read.
#pragma once

#include <cctype>
#include <cstddef>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "jsonint/json_int.h"
#include "utils/error.h"

namespace federator::nvxpro {

// The member `key` of an object, matched without case; nullptr when absent.
inline const nlohmann::json *LenientMember(const nlohmann::json &obj, const char *key)
{
    if (!obj.is_object()) return nullptr;
    const size_t n = std::char_traits<char>::length(key);
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string &k = it.key();
        if (k.size() != n) continue;
        size_t i = 0;
        while (i < n && std::tolower((unsigned char)k[i]) == std::tolower((unsigned char)key[i])) ++i;
        if (i == n) return &it.value();
    }
    return nullptr;
}

// Readers that remember the first value of the wrong kind.
struct AnswerReader {
    // Entries one list of an answer may hold (a hostile platform).
    static constexpr size_t kMaxEntries = 1000000;
    svc::Error err;
    void str(const nlohmann::json &o, const char *key, std::string &out)
    {
        const nlohmann::json *v = LenientMember(o, key);
        if (!v || v->is_null()) return;
        if (!v->is_string()) return fail(key);
        out = v->get<std::string>();
    }
    void num(const nlohmann::json &o, const char *key, int64_t &out)
    {
        const nlohmann::json *v = LenientMember(o, key);
        if (!v || v->is_null()) return;
        if (!qorv::JsonToInt(*v, out)) return fail(key);
    }
    // The object at obj.k1.k2... (absent: nullptr, not an error).
    const nlohmann::json *at(const nlohmann::json &o, std::initializer_list<const char *> path)
    {
        const nlohmann::json *cur = &o;
        for (const char *k : path) {
            cur = LenientMember(*cur, k);
            if (!cur || cur->is_null()) return nullptr;
        }
        return cur;
    }
    // The list at obj.k1.k2... (absent: nullptr, not an error).
    const nlohmann::json *list(const nlohmann::json &o, std::initializer_list<const char *> path)
    {
        const nlohmann::json *cur = at(o, path);
        if (!cur) return nullptr;
        if (!cur->is_array() || cur->size() > kMaxEntries) {
            fail(*(path.end() - 1));
            return nullptr;
        }
        return cur;
    }
    void fail(const char *key)
    {
        if (err.ok()) err = svc::Errorf("json unmarshal: field %s has the wrong type", key);
    }
};

}  // namespace federator::nvxpro
