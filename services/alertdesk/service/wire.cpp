#include "alertdesk/service/wire.h"

#include <nlohmann/json.hpp>

#include "api/json_body.h"
#include "jsonint/json_int.h"

namespace alertdesk::service {

using nlohmann::json;
using svc::Error;

namespace {

// The shared typed reader with this service's list bound.
struct Fields : svc::api::JsonFields {
    using svc::api::JsonFields::JsonFields;
    void str(const char *k, std::string &out) { Str(k, out); }
    void num(const char *k, int64_t &out) { Int(k, out); }
    void boolean(const char *k, bool &out) { Bool(k, out); }
    const json *object(const char *k) { return Object(k); }
    const json *list(const char *k) { return List(k, kMaxListEntries); }
};

Error parseObject(const std::string &body, json &out) { return svc::api::ParseBodyObject(body, out); }

}  // namespace

Error DecodeAlarmReport(const std::string &body, alarmReportReq &out)
{
    json j;
    Error err = parseObject(body, j);
    if (err.failed()) return err;
    Fields f{j};
    f.str("method", out.method);
    const json *p = f.object("param");
    if (f.err.failed()) return f.err;
    if (!p) return Error();
    out.has_param = true;
    alarmMessage &m = out.param;
    Fields g{*p};
    g.str("device_id", m.device_id);
    g.str("device_name", m.device_name);
    g.str("device_type", m.device_type);
    g.str("channel_type", m.channel_type);
    g.num("channel_id", m.channel_id);
    g.str("channel_name", m.channel_name);
    g.str("alarm_type", m.alarm_type);
    g.str("alarm_status", m.alarm_status);
    g.str("alarm_time", m.alarm_time);
    g.str("alarm_stop_time", m.alarm_stop_time);
    g.str("alarm_uuid", m.alarm_uuid);
    g.str("user_param", m.user_param);
    g.str("alarm_pic_url", m.alarm_pic_url);
    g.object("face");
    g.str("classification", m.classification);
    g.boolean("need_encrypt", m.need_encrypt);
    g.boolean("need_vosq_authinfo", m.need_vosq_authinfo);
    g.str("file_path", m.file_path);
    g.str("item_identifier", m.item_identifier);
    g.str("extends", m.extends);
    g.str("encrypt_iv", m.encrypt_iv);
    g.str("encrypt_key", m.encrypt_key);
    return g.err;
}

Error DecodeSetStorage(const std::string &body, setAlarmStorageReq &out)
{
    json j;
    Error err = parseObject(body, j);
    if (err.failed()) return err;
    Fields f{j};
    const json *l = f.list("channels");
    f.boolean("enable_pic", out.enable_pic);
    f.num("pic_storage_days", out.pic_storage_days);
    f.boolean("enable_record", out.enable_record);
    f.num("record_storage_days", out.record_storage_days);
    if (f.err.failed() || !l) return f.err;
    for (const json &e : *l) {
        if (!e.is_object()) return Error::New("json: a channel is not an object");
        channelRef c;
        Fields g{e};
        g.str("device_id", c.device_id);
        g.num("channel_id", c.channel_id);
        if (g.err.failed()) return g.err;
        out.channels.push_back(std::move(c));
    }
    return Error();
}

Error DecodeSetEnable(const std::string &body, setAlarmEnableReq &out)
{
    json j;
    Error err = parseObject(body, j);
    if (err.failed()) return err;
    Fields f{j};
    f.str("device_id", out.device_id);
    f.boolean("enable", out.enable);
    return f.err;
}

Error DecodeChannel(const std::string &body, channelRef &out)
{
    json j;
    Error err = parseObject(body, j);
    if (err.failed()) return err;
    Fields f{j};
    f.str("device_id", out.device_id);
    f.num("channel_id", out.channel_id);
    return f.err;
}

Error DecodeInterval(const std::string &body, bool id_list, intervalReq &out)
{
    json j;
    Error err = parseObject(body, j);
    if (err.failed()) return err;
    Fields f{j};
    if (id_list) {
        const json *l = f.list("id");
        if (l) {
            for (const json &e : *l) {
                int64_t id = 0;
                if (!qorv::JsonToInt(e, id)) return Error::New("json: an id is not an integer");
                out.ids.push_back(id);
            }
        }
    } else {
        f.num("id", out.id);
    }
    f.str("event_type", out.event_type);
    f.num("alarm_interval", out.alarm_interval);
    f.num("page_index", out.page_index);
    f.num("page_size", out.page_size);
    return f.err;
}

}  // namespace alertdesk::service
