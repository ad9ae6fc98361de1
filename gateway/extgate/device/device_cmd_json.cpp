#include "device/device_cmd_json.h"

#include <cmath>
#include <cstring>

#include "device/device_cmd.h"
#include "device/device_log.h"
#include "service/gateway_utils.h"

namespace extgate {
namespace devcmd {

bool readInt(const Json::Value &v, int32_t &out)
{
    if (v.isBool()) {
        out = v.asBool() ? 1 : 0;
        return true;
    }
    if (v.isIntegral()) {
        if (!v.isInt()) return false;
        out = v.asInt();
        return true;
    }
    if (v.isDouble()) {
        double d = std::trunc(v.asDouble());
        if (!(d >= -2147483648.0 && d <= 2147483647.0)) return false;
        out = static_cast<int32_t>(d);
        return true;
    }
    return false;
}

bool readText(const Json::Value &v, std::string &out)
{
    if (v.isString()) {
        out = v.asString();
        return true;
    }
    if (v.isBool() || v.isNumeric()) {
        out = v.asString();
        return true;
    }
    return false;
}

bool present(const Json::Value &obj, const char *name)
{
    return obj.isObject() && obj.isMember(name) && !obj[name].isNull();
}

namespace {

bool secretName(const std::string &name)
{
    static const char *const kSecret[] = {"password", "passwd", "token", "secret", "url", "key"};
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (const char *s : kSecret)
        if (lower.find(s) != std::string::npos) return true;
    return false;
}

void mask(Json::Value &v)
{
    if (v.isObject()) {
        for (const auto &name : v.getMemberNames()) {
            if (secretName(name) && !v[name].isNull())
                v[name] = "***";
            else
                mask(v[name]);
        }
    } else if (v.isArray()) {
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) mask(v[i]);
    }
}

}  // namespace

std::string loggable(const std::string &request)
{
    Json::Value doc = reader_string_to_json(request);
    if (doc.isNull()) return "<" + std::to_string(request.size()) + " bytes, not JSON>";
    mask(doc);
    return writer_json_to_string(doc);
}

Request::Request(const std::string &deviceId, const std::string &text)
    : m_deviceId(deviceId), m_text(text), m_doc(reader_string_to_json(text))
{
}

const Json::Value &Request::param() const
{
    static const Json::Value kNull;
    if (!m_doc.isObject()) return kNull;
    const Json::Value &p = m_doc["param"];
    return p.isObject() ? p : kNull;
}

Json::Value Request::user() const
{
    if (!m_doc.isObject() || !m_doc.isMember("user")) return Json::Value();
    return m_doc["user"];
}

void Request::logParseFailed() const
{
    DEV_LOG_ERROR << "dev sn:" << m_deviceId << " parse param failed, req=" << loggable(m_text);
}

bool Request::require(std::initializer_list<const char *> members) const
{
    const Json::Value &p = param();
    if (!p.isObject()) {
        logParseFailed();
        return false;
    }
    for (const char *m : members) {
        if (!present(p, m)) {
            logParseFailed();
            return false;
        }
    }
    return true;
}

bool Request::getInt(const char *name, int32_t &out) const
{
    const Json::Value &p = param();
    if (!present(p, name) || !readInt(p[name], out)) {
        logParseFailed();
        return false;
    }
    return true;
}

bool Request::getText(const char *name, std::string &out) const
{
    const Json::Value &p = param();
    if (!present(p, name) || !readText(p[name], out)) {
        logParseFailed();
        return false;
    }
    return true;
}

bool Request::optInt(const char *name, int32_t &out) const
{
    const Json::Value &p = param();
    if (!present(p, name)) return true;
    return getInt(name, out);
}

bool Request::optText(const char *name, std::string &out) const
{
    const Json::Value &p = param();
    if (!present(p, name)) return true;
    return getText(name, out);
}

Outcome outcomeOf(const std::string &method, int result)
{
    if (result == DEVICE_REQ_OK) return {0, 0, "success"};
    if (result == DEVICE_REQ_NOT_SUPPORTED) {
        if (method == "ptz_fi_start") return {-32012, 1051, "设备不支持"};
        if (method == "ptz_preset_locate" || method == "dev_reboot") return {-32603, 1002, "设备不支持"};
    }
    if (method == "ptz_preset_delete") {
        if (result == DEVICE_REQ_PRESET_IS_GUARD) return {-32604, 1002, "预置位被设置成启用的看守位，不能删除"};
        if (result == DEVICE_REQ_PRESET_IN_CRUISE) return {-32605, 1003, "预置点已经在巡航中使用，请先修改巡航配置"};
    }
    if (method == "ptz_preset_set") return {-32603, 1001, "设置失败"};
    if (method == "dev_reboot") return {-32603, 1001, "reboot failed"};
    return {-32603, 1001, method + " failed"};
}

std::string outcomeReply(const std::string &method, const Request &request, const Outcome &outcome,
                         const Json::Value *result)
{
    Json::Value v(Json::objectValue);
    v["method"] = method;
    v["user"] = request.user();
    Json::Value err(Json::objectValue);
    err["errorcode"] = outcome.errorcode;
    err["message"] = outcome.message;
    v["error"] = err;
    v["code"] = outcome.code;
    v["msg"] = outcome.message;
    if (result && outcome.code == 0) v["result"] = *result;
    return writer_json_to_string(v);
}

std::string codeMsgReply(int code, const std::string &msg)
{
    Json::Value v(Json::objectValue);
    v["code"] = code;
    v["msg"] = msg;
    return writer_json_to_string(v);
}

}  // namespace devcmd
}  // namespace extgate
