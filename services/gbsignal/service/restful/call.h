// The common steps of the device-method handlers (live view, playback,
// download, talk, record queries): the reply's head copied from the
// request, the device looked up through the driver, failures kept inside
// the reply (errorcode -1 and the error's text unless a method says
// otherwise), and the member groups the media methods share.
//
// Threads: a Call belongs to the one request it serves.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "gbsignal/config/config.h"
#include "gbsignal/global/errors.h"
#include "gbsignal/service/framework/device.h"
#include "gbsignal/service/restful/json_in.h"
#include "gbsignal/utils/utils.h"
#include "log/log.h"
#include "utils/error.h"

namespace gbsignal::restful {

namespace call_detail {
namespace log = svc::log;
using svc::Error;
using Json = nlohmann::ordered_json;
using Driver = std::shared_ptr<framework::DeviceDriver>;

// The common head of every media method and its reply.
struct Call {
    const char *name;
    std::string deviceId;
    const std::string &body;
    nlohmann::json doc;
    std::string method, requestId;
    global::SemdCmdErrorCode error{-1, ""};

    Call(const char *n, const std::string &dev, const std::string &b) : name(n), deviceId(dev), body(b) {}

    // Steps 1-3: false when the body is unreadable (message set).
    bool read(const std::function<void(Fields &)> &fields, const char *badFormat = "%s dev:%s,req:%s,err:%s")
    {
        Error err = ParseObject(body, doc);
        Fields f(&doc);
        if (err.ok()) {
            std::string m, id;
            f.Str("method", m);
            f.Str("request_id", id);
            fields(f);
            err = f.Err();
            if (err.ok()) {
                method = m;
                requestId = id;
                return true;
            }
        }
        log::Errorf(badFormat, name, deviceId.c_str(), utils::LoggableBody(body).c_str(), err.c_str());
        error.message = "Parse request body failed";
        return false;
    }

    // Step 4: the device, or false with the lookup's error as message.
    bool find(const Driver &driver, std::shared_ptr<framework::Device> &dev, const std::string &what,
              const char *fmt = "%s dev:%s req:%s,err:%s")
    {
        Error err = driver ? driver->FindDevice(deviceId, dev) : global::ErrDeviceNotExist;
        if (err.failed()) {
            log::Errorf(fmt, name, deviceId.c_str(), what.c_str(), err.c_str());
            error.message = err.text();
            return false;
        }
        return true;
    }

    void ok()
    {
        error.errorcode = 0;
        error.message = "Success";
    }

    Json reply(const Json *result = nullptr) const
    {
        Json j;
        j["method"] = method;
        j["request_id"] = requestId;
        j["error"] = global::ToJSON(error);
        if (result) j["result"] = *result;
        return j;
    }
};

struct CommonParam {
    std::string session_id;
    int64_t channel_index = 0;
    int64_t stream_id = 0;
    void read(Fields &p)
    {
        p.Str("session_id", session_id);
        p.Int("channel_index", channel_index);
        p.Int("stream_id", stream_id);
    }
    std::string describe() const
    {
        return svc::Sprintf("{SessionID:%s ChannelIndex:%lld StreamID:%lld}", session_id.c_str(),
                            (long long)channel_index, (long long)stream_id);
    }
};

inline Json das_addr_result(bool filled)
{
    Json r;
    if (filled) {
        const config::ServiceConfig &c = config::GetConfig();
        std::shared_lock<std::shared_mutex> g(c.lock);
        r["das_ip"] = c.NetworkInfo.LanAddr;
        r["das_port"] = c.APIService.ListeningPort;
        r["das_idc_id"] = c.NetworkInfo.IdcId;
    } else {
        r["das_ip"] = "";
        r["das_port"] = 0;
        r["das_idc_id"] = "";
    }
    return r;
}

// play_start, req_i_frame, realtime_stop, download_stop: one operation on a
// session; `stop` selects the stop methods' log lines.
inline Json SessionOp(const char *name, const Driver &driver, const std::string &deviceId, const std::string &body,
                 const std::function<Error(framework::Device &, const std::string &)> &op, bool stop)
{
    Call c(name, deviceId, body);
    CommonParam p;
    if (!c.read([&](Fields &f) {
            Fields param = f.Obj("param");
            p.read(param);
            if (std::string(name) == "[api]playStart") {
                std::string s, e;
                param.Str("start_time", s);
                param.Str("end_time", e);
            }
        }))
        return c.reply();
    std::shared_ptr<framework::Device> dev;
    if (stop) {
        if (!c.find(driver, dev, p.session_id, "%s%.0s sess:%s,err:%s")) return c.reply();
    } else if (!c.find(driver, dev, p.describe())) {
        return c.reply();
    }
    Error err = op(*dev, p.session_id);
    if (err.failed()) {
        if (stop)
            log::Errorf("%s sess:%s,fail:%s", name, p.session_id.c_str(), err.c_str());
        else
            log::Errorf("%s dev:%s,sess:%s fail:%s", name, deviceId.c_str(), p.session_id.c_str(), err.c_str());
        c.error.message = err.text();
        return c.reply();
    }
    if (stop)
        log::Infof("%s sess:%s ok", name, p.session_id.c_str());
    else
        log::Infof("%s dev:%s,sess:%s ok", name, deviceId.c_str(), p.session_id.c_str());
    c.ok();
    return c.reply();
}

}  // namespace call_detail

using call_detail::Call;
using call_detail::CommonParam;
using call_detail::das_addr_result;
using call_detail::SessionOp;

}  // namespace gbsignal::restful
