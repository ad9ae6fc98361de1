// What the method handlers share: the request reader (keys matched
// without regard to letter case; a value of the wrong JSON type fails the
// whole body), the reply builders (keys in their fixed order) and the
// platform lookup.
//
// Threads: plain values, one per request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "federator/service/driver/driver.h"
#include "federator/service/restful/api.h"
#include "federator/utils/utils.h"
#include "utils/error.h"

namespace federator::restful {

using nlohmann::ordered_json;
using svc::Error;

// Reads members of one JSON object; the first failure sticks in `err`.
class In {
public:
    In(const nlohmann::json *o, Error *err) : m_o(o), m_err(err) {}
    void Str(const char *k, std::string &out);
    void Int(const char *k, int64_t &out);
    void Bool(const char *k, bool &out);
    // A nested object (absent: a reader of nothing).
    In Obj(const char *k);

private:
    const nlohmann::json *find(const char *k);
    const nlohmann::json *m_o;
    Error *m_err;
};

// A decoded request: its head and a reader of its `param`.
struct Req {
    std::string method, request_id;
    nlohmann::json doc;
    Error err;
    In Root() { return In(&doc, &err); }
    In Param() { return Root().Obj("param"); }
};
// Parses the body and reads `method` and `request_id`.
bool DecodeReq(const std::string &body, Req &r);

// {"method", "request_id", "error": {"errorcode", "message"}} plus
// `resultKey`: result when given.  An empty `msg` takes the code's text.
ordered_json DevReply(const std::string &method, const std::string &requestID, const Code &code,
                      const std::string &msg = "", const char *resultKey = nullptr,
                      const ordered_json &result = nullptr);
inline ordered_json DevReply(const Req &r, const Code &code, const std::string &msg = "",
                             const char *resultKey = nullptr, const ordered_json &result = nullptr)
{
    return DevReply(r.method, r.request_id, code, msg, resultKey, result);
}
// {"method", "error": {"errorcode", "message"}}.
ordered_json InnerReply(const std::string &method, const Code &code, const std::string &msg = "");

// The platform of the driver for `proto`; an error when either is missing.
Error FindPlatform(const std::string &proto, const std::string &platformID, std::shared_ptr<driver::Platform> &out);

// The handlers (one per method family).
ordered_json setRealtimeAddr(const std::string &, const std::string &, const std::string &, const std::string &);
ordered_json realtimeStop(const std::string &, const std::string &, const std::string &, const std::string &);
ordered_json playStart(const std::string &, const std::string &, const std::string &, const std::string &);
ordered_json reqIFrame(const std::string &, const std::string &, const std::string &, const std::string &);
ordered_json mediaKeepalive(const std::string &, const std::string &, const std::string &, const std::string &);
ordered_json setTalkAddr(const std::string &, const std::string &, const std::string &, const std::string &);
ordered_json talkStart(const std::string &, const std::string &, const std::string &, const std::string &);
ordered_json talkStop(const std::string &, const std::string &, const std::string &, const std::string &);

ordered_json getRecordList(const std::string &, const std::string &, const std::string &, const std::string &);
ordered_json setPlaybackAddr(const std::string &, const std::string &, const std::string &, const std::string &);
ordered_json getRTSPAddr(const std::string &, const std::string &, const std::string &, const std::string &);
ordered_json playbackStop(const std::string &, const std::string &, const std::string &, const std::string &);
ordered_json playbackPause(const std::string &, const std::string &, const std::string &, const std::string &);
ordered_json playbackSkip(const std::string &, const std::string &, const std::string &, const std::string &);
ordered_json playbackSpeed(const std::string &, const std::string &, const std::string &, const std::string &);

// The PTZ family: one handler per method name, built from the name.
DeviceMethod PTZMethod(const std::string &name);
extern const char *const kPTZMethodNames[22];

DeviceMethod InfoMethod(const std::string &name);
extern const char *const kInfoMethodNames[13];

ordered_json addPlatform(int64_t task, const std::string &body);
ordered_json deletePlatform(int64_t task, const std::string &body);
ordered_json updatePlatform(int64_t task, const std::string &body);
ordered_json updateGB28181PlatformInfo(int64_t task, const std::string &body);
ordered_json updateNvxProPlatformInfo(int64_t task, const std::string &body);
ordered_json getPlatformResource(int64_t task, const std::string &body);
ordered_json restfulSetGB28181ServerID(int64_t task, const std::string &body);

}  // namespace federator::restful
