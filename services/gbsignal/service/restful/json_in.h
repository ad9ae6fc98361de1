// Reading request bodies into records the way the platform's callers
// expect: members matched by name with an exact match winning, otherwise
// without regard to letter case; unknown members ignored; a null member
// leaves the field as it is; a member of the wrong JSON type (a text where a
// number is declared, a fraction for an integer) makes the whole body
// unreadable.
//
// Threads: a Fields reads one caller's document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace gbsignal::restful {

class Fields {
public:
    // `obj` may be null (absent member): every read then leaves its field.
    explicit Fields(const nlohmann::json *obj, std::string path = "");

    void Str(const char *name, std::string &out);
    void Int(const char *name, int64_t &out);
    void Bool(const char *name, bool &out);
    void OptStr(const char *name, std::optional<std::string> &out);
    void OptBool(const char *name, std::optional<bool> &out);
    // The member as an object (absent or null: a Fields over nothing).
    Fields Obj(const char *name);
    // The member as an array: nullptr when absent or null.
    const nlohmann::json *Array(const char *name);

    // The first error of this reader and of the readers it handed out.
    svc::Error Err() const { return *m_err; }
    void Fail(const std::string &why);

private:
    Fields(const nlohmann::json *obj, std::string path, std::shared_ptr<svc::Error> err);
    const nlohmann::json *member(const char *name);
    const nlohmann::json *m_obj;
    std::string m_path;
    std::shared_ptr<svc::Error> m_err;
};

// The body as a JSON object (null gives an empty object); an error for text
// that is not JSON or another kind of value.
svc::Error ParseObject(const std::string &body, nlohmann::json &out);

}  // namespace gbsignal::restful
