// The registry's device administration methods (inner routes only).
#include <functional>

#include "gbsignal/global/errors.h"
#include "gbsignal/service/restful/handlers.h"
#include "gbsignal/service/restful/json_in.h"
#include "gbsignal/utils/utils.h"
#include "log/log.h"

namespace gbsignal::restful {

namespace log = svc::log;
using svc::Error;
using Json = nlohmann::ordered_json;

namespace {

Json common_resp(const std::string &method, int64_t code, const char *msg)
{
    Json j;
    j["method"] = method;
    j["error"] = global::ToJSON(global::SemdCmdErrorCode{code, msg});
    return j;
}

const char *inner_msg(int64_t code)
{
    switch (code) {
    case global::kInnerSuccess: return "success";
    case global::kInnerInvalidParam: return "Invalid param";
    case global::kInnerDeviceNotExist: return "Device not exist";
    default: return "Inner error";
    }
}

// Decodes the body; false (logged) when it is not the method's record.
bool decode(const char *name, const std::string &deviceId, const std::string &body,
            const std::function<void(Fields &)> &fields, std::string &method)
{
    nlohmann::json doc;
    Error err = ParseObject(body, doc);
    if (err.ok()) {
        Fields f(&doc);
        f.Str("method", method);
        fields(f);
        err = f.Err();
    }
    if (err.failed()) {
        // The update record may carry a device password: the body is logged masked.
        log::Errorf("%s dev:%s body:%s,err:%s", name, deviceId.c_str(), utils::LoggableBody(body).c_str(),
                    err.c_str());
        method.clear();
        return false;
    }
    return true;
}

}  // namespace

Reply accessGRPCDeleteDevice(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    const char *name = "[api][accessGRPCDeleteDevice]";
    std::string method, id, protocol;
    if (!decode(name, deviceId, body,
                [&](Fields &f) {
                    Fields p = f.Obj("param");
                    p.Str("access_protocol", protocol);
                    p.Str("device_id", id);
                },
                method))
        return common_resp("", global::kInnerInvalidParam, inner_msg(global::kInnerInvalidParam));
    uint64_t tag = framework::NewTag();
    Error err = driver->DeleteDevice(tag, id);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev:%s,%s fail:%s", name, (unsigned long long)tag, id.c_str(), method.c_str(),
                    err.c_str());
        return common_resp(method, global::kInnerError, inner_msg(global::kInnerError));
    }
    log::Infof("%s tag:%llu,dev:%s,%s ok", name, (unsigned long long)tag, id.c_str(), method.c_str());
    return common_resp(method, global::kInnerSuccess, inner_msg(global::kInnerSuccess));
}

Reply accessGRPCUPdateDevice(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    const char *name = "[api][accessGRPCUPdateDevice]";
    std::string method;
    std::optional<std::string> mode;
    std::optional<bool> auth;
    if (!decode(name, deviceId, body,
                [&](Fields &f) {
                    Fields p = f.Obj("param");
                    std::string s;
                    int64_t n = 0;
                    p.Str("access_protocol", s);
                    p.Str("device_id", s);
                    p.Str("username", s);
                    p.Str("password", s);
                    p.Str("device_ip", s);
                    p.Int("device_port", n);
                    p.Str("version", s);
                    p.Str("vendor", s);
                    p.OptStr("stream_transport_mode", mode);
                    p.OptBool("enable_auth", auth);
                },
                method))
        return common_resp("", global::kInnerInvalidParam, inner_msg(global::kInnerInvalidParam));
    std::shared_ptr<framework::Device> dev;
    Error err = driver->FindDevice(deviceId, dev);
    if (err.failed()) {
        log::Errorf("%s dev:%s,err:%s", name, deviceId.c_str(), err.c_str());
        return common_resp(method, global::kInnerDeviceNotExist, inner_msg(global::kInnerDeviceNotExist));
    }
    uint64_t tag = framework::NewTag();
    framework::DeviceConfigParam p;
    p.Type = framework::kUpdateSettings;
    p.StreamTransportMode = mode;
    p.EnableAuth = auth;
    err = dev->DeviceConfigure(tag, p);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev:%s,%s fail:%s", name, (unsigned long long)tag, deviceId.c_str(),
                    method.c_str(), err.c_str());
        return common_resp(method, global::kInnerError, inner_msg(global::kInnerError));
    }
    log::Infof("%s tag:%llu,dev:%s,%s ok", name, (unsigned long long)tag, deviceId.c_str(), method.c_str());
    return common_resp(method, global::kInnerSuccess, inner_msg(global::kInnerSuccess));
}

Reply accessGRPCOperateGBChannel(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    const char *name = "[api][accessGRPCOperateGBChannel]";
    std::string method;
    std::vector<global::ChannelIDIndexPair> channels;
    auto reply = [&](const std::string &m, int64_t code, const Json &list) {
        Json j = common_resp(m, code, inner_msg(code));
        j["result"]["channels"] = list;
        return j;
    };
    if (!decode(name, deviceId, body,
                [&](Fields &f) {
                    Fields p = f.Obj("param");
                    std::string id;
                    p.Str("device_id", id);
                    const nlohmann::json *list = p.Array("channels");
                    if (!list) return;
                    for (const auto &e : *list) {
                        Fields ef(&e, "channels");
                        global::ChannelIDIndexPair c;
                        ef.Int("channel_index", c.channel_index);
                        ef.Str("channel_id", c.channel_id);
                        if (ef.Err().failed()) p.Fail(ef.Err().text());
                        channels.push_back(c);
                    }
                },
                method))
        return reply("", global::kInnerInvalidParam, nullptr);
    if (channels.empty()) {
        log::Warnf("%s dev:%s,len(req.Channels) == 0", name, deviceId.c_str());
        return reply(method, global::kInnerSuccess, nullptr);
    }
    std::shared_ptr<framework::Device> dev;
    Error err = driver->FindDevice(deviceId, dev);
    if (err.failed()) {
        log::Errorf("%s dev:%s,err:%s", name, deviceId.c_str(), err.c_str());
        return reply(method, global::kInnerDeviceNotExist, nullptr);
    }
    uint64_t tag = framework::NewTag();
    framework::DeviceConfigParam p;
    p.Type = method == "add_gb_channel" ? framework::kAddChannels : framework::kUpdateChannels;
    p.InOperateChannels = channels;
    err = dev->DeviceConfigure(tag, p);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev:%s fail:%s", name, (unsigned long long)tag, deviceId.c_str(), err.c_str());
        return reply(method, global::kInnerError, nullptr);
    }
    Json list = p.OutOperateChannels.empty() ? Json(nullptr) : Json::array();
    for (const auto &r : p.OutOperateChannels) list.push_back(global::ToJSON(r));
    log::Infof("%s tag:%llu,dev:%s ok", name, (unsigned long long)tag, deviceId.c_str());
    return reply(method, global::kInnerSuccess, list);
}

}  // namespace gbsignal::restful
