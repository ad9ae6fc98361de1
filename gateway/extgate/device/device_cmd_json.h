// What the command handlers share: reading a command's JSON request in
// the handlers' one way, and writing their replies.  Internal to the device
// layer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include <json/value.h>

namespace extgate {
namespace devcmd {

// Integers accept JSON integers, booleans (1, 0) and numbers with a
// fraction (cut toward zero) within the 32-bit range; texts accept texts
// and take numbers and booleans in their text form.  False for anything
// else.
bool readInt(const Json::Value &v, int32_t &out);
bool readText(const Json::Value &v, std::string &out);
// A member that exists and is not null.
bool present(const Json::Value &obj, const char *name);

// The request text for a log line: members that carry secrets (passwords,
// tokens, URLs that may hold credentials) masked; a text that is not JSON
// appears only as its length.
std::string loggable(const std::string &request);

// One command's request, parsed once.
class Request {
public:
    Request(const std::string &deviceId, const std::string &text);

    const Json::Value &doc() const { return m_doc; }
    // "param" when it is an object, else a null value.
    const Json::Value &param() const;
    // The request's top-level "user", of whatever type; null without one.
    Json::Value user() const;

    // The request is an object whose "param" is an object holding every
    // member named (checked in order).  On the first miss logs
    // "dev sn:<id> parse param failed, req=..." and answers false.
    bool require(std::initializer_list<const char *> members) const;
    // Reads a member of "param"; false (logged as above) when it is absent,
    // null or not of the type.
    bool getInt(const char *name, int32_t &out) const;
    bool getText(const char *name, std::string &out) const;
    // Reads a member when it is there: absent or null leaves `out` and
    // answers true; present but not of the type answers false (logged).
    bool optInt(const char *name, int32_t &out) const;
    bool optText(const char *name, std::string &out) const;
    void logParseFailed() const;

private:
    std::string m_deviceId;
    const std::string &m_text;
    Json::Value m_doc;
};

// The outcome members of a reply to a device operation's result.
struct Outcome {
    int errorcode;
    int code;
    std::string message;
};
Outcome outcomeOf(const std::string &method, int result);

// The reply {"method", "user", "error": {"errorcode", "message"}, "code",
// "msg"[, "result"]} as compact JSON.
std::string outcomeReply(const std::string &method, const Request &request, const Outcome &outcome,
                         const Json::Value *result = nullptr);

// {"code": code, "msg": msg} as compact JSON.
std::string codeMsgReply(int code, const std::string &msg);

}  // namespace devcmd
}  // namespace extgate
