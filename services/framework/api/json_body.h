// Typed reading of a JSON request body the way the control services' callers
// expect it decoded: an absent or null member keeps the field's zero value,
// a member of the wrong kind fails the whole body (the routes answer that
// with HTTP 422), other members are ignored, and lists are refused beyond a
// bound so that one request cannot make a service work without limit.
//
//     nlohmann::json j;  if (ParseBodyObject(body, j).failed()) ...
//     JsonFields f{j};
//     f.Str("device_id", out.device_id);
//     f.Int("channel_id", out.channel_id);
//     if (const nlohmann::json *l = f.List("channels", 1000)) ...
//     return f.err;
//
// Threads: plain values; one reader per task.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "jsonint/json_int.h"
#include "utils/error.h"

namespace svc::api {

// Request bodies of the services are a few levels deep; a body nested
// deeper than this is refused before it is parsed, so that a small hostile
// body cannot make the parser build (and free) a tree thousands of levels
// deep.  Brackets inside strings do not count.
constexpr int kMaxBodyNesting = 64;

inline bool JsonNestingWithin(const std::string &body, int limit = kMaxBodyNesting)
{
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : body) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') --depth;
    }
    return true;
}

inline Error ParseBodyObject(const std::string &body, nlohmann::json &out)
{
    if (!JsonNestingWithin(body)) {
        out = nlohmann::json();
        return Error::New("json: the body is nested too deeply");
    }
    out = nlohmann::json::parse(body, nullptr, false);
    if (out.is_discarded()) return Error::New("json: invalid body");
    if (!out.is_object()) return Error::New("json: the body is not an object");
    return Error();
}

struct JsonFields {
    const nlohmann::json &o;
    Error err;

    explicit JsonFields(const nlohmann::json &object) : o(object) {}

    const nlohmann::json *Find(const char *k)
    {
        if (err.failed() || !o.is_object()) return nullptr;
        auto it = o.find(k);
        if (it == o.end() || it->is_null()) return nullptr;
        return &*it;
    }
    void Str(const char *k, std::string &out)
    {
        if (const nlohmann::json *v = Find(k)) {
            if (!v->is_string()) err = Errorf("json: %s is not a string", k);
            else out = v->get<std::string>();
        }
    }
    void Int(const char *k, int64_t &out)
    {
        if (const nlohmann::json *v = Find(k)) {
            if (!qorv::JsonToInt(*v, out)) err = Errorf("json: %s is not a 64-bit integer", k);
        }
    }
    void Bool(const char *k, bool &out)
    {
        if (const nlohmann::json *v = Find(k)) {
            if (!v->is_boolean()) err = Errorf("json: %s is not a boolean", k);
            else out = v->get<bool>();
        }
    }
    const nlohmann::json *Object(const char *k)
    {
        const nlohmann::json *v = Find(k);
        if (v && !v->is_object()) {
            err = Errorf("json: %s is not an object", k);
            return nullptr;
        }
        return v;
    }
    const nlohmann::json *List(const char *k, size_t max_entries)
    {
        const nlohmann::json *v = Find(k);
        if (!v) return nullptr;
        if (!v->is_array()) err = Errorf("json: %s is not a list", k);
        else if (v->size() > max_entries) err = Errorf("json: %s has more than %zu entries", k, max_entries);
        return err.failed() ? nullptr : v;
    }
};

}  // namespace svc::api
