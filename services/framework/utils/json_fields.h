// JSON helpers shared by the control services' HTTP and MQ code.
//
// MarshalJSON writes JSON the way the platform's services expect it on the
// wire: compact; with escape_html the characters <, > and & inside strings
// are written as \u003c, \u003e and \u0026 (HTTP replies and requests), and
// U+2028 and U+2029 always as \u2028 and \u2029; bytes that are not UTF-8
// become U+FFFD.  FindMember looks a member up the way request bodies are
// matched to record fields: an exact name wins, otherwise the first member
// whose name equals it without regard to letter case.
//
// Threads: plain functions.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace svc::utils {

std::string MarshalJSON(const nlohmann::ordered_json &value, bool escape_html = true);

// nullptr when `object` is not an object or has no such member.
const nlohmann::json *FindMember(const nlohmann::json &object, const std::string &name);
const nlohmann::ordered_json *FindMember(const nlohmann::ordered_json &object, const std::string &name);

}  // namespace svc::utils
