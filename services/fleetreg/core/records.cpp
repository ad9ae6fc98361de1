#include "fleetreg/core/records.h"

#include <initializer_list>
#include <variant>

#include "jsonint/json_int.h"
#include "utils/json_fields.h"

namespace fleetreg {

using svc::Error;
using nlohmann::json;

namespace {

// Reads the members of one object; the first mismatch is kept.
struct Reader {
    const json &obj;
    Error err;

    const json *member(const char *name) const
    {
        const json *m = svc::utils::FindMember(obj, name);
        return (m == nullptr || m->is_null()) ? nullptr : m;
    }
    void fail(const char *name, const char *want)
    {
        if (err.ok()) err = svc::Errorf("json: field %s: want %s", name, want);
    }
    void read(const char *name, std::string &out)
    {
        if (const json *m = member(name)) {
            if (m->is_string()) out = m->get<std::string>();
            else fail(name, "string");
        }
    }
    void read(const char *name, std::optional<std::string> &out)
    {
        if (const json *m = member(name)) {
            if (m->is_string()) out = m->get<std::string>();
            else fail(name, "string");
        }
    }
    void read(const char *name, int64_t &out)
    {
        if (const json *m = member(name)) {
            if (!qorv::JsonToInt(*m, out)) fail(name, "integer");
        }
    }
    void read(const char *name, std::optional<bool> &out)
    {
        if (const json *m = member(name)) {
            if (m->is_boolean()) out = m->get<bool>();
            else fail(name, "boolean");
        }
    }
    void read(const char *name, std::vector<std::string> &out)
    {
        if (const json *m = member(name)) {
            if (!m->is_array()) return fail(name, "array");
            for (const json &e : *m) {
                if (!e.is_string()) return fail(name, "array of strings");
                out.push_back(e.get<std::string>());
            }
        }
    }
    // A list of records, each read by its own table; the reading stops at
    // the first element that does not fit.
    template <class T>
    void read(const char *name, std::vector<T> &out);
};

// One member of a record: its key and where its value goes.
template <class T>
struct Field {
    const char *name;
    std::variant<std::string T::*, std::optional<std::string> T::*, int64_t T::*, std::optional<bool> T::*,
                 std::vector<std::string> T::*, std::vector<ChannelPair> T::*, std::vector<ReassignDeviceItem> T::*>
        to;
};

// Reads the members of a record in the order of its table (which decides
// the mismatch an error names).
template <class T, class Table>
void readFields(Reader &r, T &out, const Table &fields)
{
    for (const Field<T> &f : fields) std::visit([&](auto to) { r.read(f.name, out.*to); }, f.to);
}

// The elements of a list: their table, and whether a null element stands
// for an empty one (a channel) or does not fit (a reassignment).
template <class T>
struct Element;

template <>
struct Element<ChannelPair> {
    static constexpr bool null_is_empty = true;
    static inline const Field<ChannelPair> fields[] = {{"channel_index", &ChannelPair::channel_index},
                                                       {"channel_id", &ChannelPair::channel_id}};
};

template <>
struct Element<ReassignDeviceItem> {
    static constexpr bool null_is_empty = false;
    static inline const Field<ReassignDeviceItem> fields[] = {{"device_id", &ReassignDeviceItem::device_id},
                                                              {"access_protocol", &ReassignDeviceItem::access_protocol},
                                                              {"new_idc_id", &ReassignDeviceItem::new_idc_id}};
};

template <class T>
void Reader::read(const char *name, std::vector<T> &out)
{
    const json *m = member(name);
    if (m == nullptr) return;
    if (!m->is_array()) return fail(name, "array");
    for (const json &e : *m) {
        if (e.is_null() && Element<T>::null_is_empty) {
            out.push_back(T());
            continue;
        }
        if (!e.is_object()) return fail(name, "array of objects");
        Reader r{e, Error()};
        T item;
        readFields(r, item, Element<T>::fields);
        if (r.err.failed()) {
            // An element's mismatch is the one told, even after an earlier
            // member's (as the records were always read).
            err = r.err;
            return;
        }
        out.push_back(std::move(item));
    }
}

// The body as an object ("null" as an empty one); an error otherwise.
Error parseObject(const std::string &body, json &out)
{
    out = json::parse(body, nullptr, false);
    if (out.is_discarded()) return Error::New("json: invalid body");
    if (out.is_null()) out = json::object();
    if (!out.is_object()) return Error::New("json: body is not an object");
    return Error();
}

template <class T>
Error decodeRecord(const std::string &body, T &out, std::initializer_list<Field<T>> fields)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    readFields(r, out, fields);
    return r.err;
}

}  // namespace

Error Decode(const std::string &body, GBOnlineAuthReq &out)
{
    return decodeRecord(body, out,
                        {{"sip_server_ip", &GBOnlineAuthReq::sip_server_ip},
                         {"sip_server_port", &GBOnlineAuthReq::sip_server_port},
                         {"algorithm", &GBOnlineAuthReq::algorithm},
                         {"user_name", &GBOnlineAuthReq::user_name},
                         {"realm", &GBOnlineAuthReq::realm},
                         {"uri", &GBOnlineAuthReq::uri},
                         {"nonce", &GBOnlineAuthReq::nonce},
                         {"response", &GBOnlineAuthReq::response},
                         {"access_protocol", &GBOnlineAuthReq::access_protocol},
                         {"cnonce", &GBOnlineAuthReq::cnonce},
                         {"qop", &GBOnlineAuthReq::qop},
                         {"nc", &GBOnlineAuthReq::nc}});
}

Error Decode(const std::string &body, AddDeviceReq &out)
{
    return decodeRecord(body, out,
                        {{"sip_auth_password", &AddDeviceReq::sip_auth_password},
                         {"channel_total", &AddDeviceReq::channel_total},
                         {"stream_transport_mode", &AddDeviceReq::stream_transport_mode},
                         {"enable_auth", &AddDeviceReq::enable_auth},
                         {"access_protocol", &AddDeviceReq::access_protocol},
                         {"channels", &AddDeviceReq::channels}});
}

Error Decode(const std::string &body, BatchDeleteReq &out)
{
    return decodeRecord(body, out,
                        {{"devices", &BatchDeleteReq::devices},
                         {"access_protocol", &BatchDeleteReq::access_protocol}});
}

Error Decode(const std::string &body, Update28181DeviceReq &out)
{
    return decodeRecord(body, out,
                        {{"sip_auth_password", &Update28181DeviceReq::sip_auth_password},
                         {"stream_transport_mode", &Update28181DeviceReq::stream_transport_mode},
                         {"enable_auth", &Update28181DeviceReq::enable_auth}});
}

Error Decode(const std::string &body, GBChannelReq &out)
{
    return decodeRecord(body, out,
                        {{"channels", &GBChannelReq::channels}});
}

Error Decode(const std::string &body, AddGbDownPlatformReq &out)
{
    return decodeRecord(body, out,
                        {{"sip_auth_password", &AddGbDownPlatformReq::sip_auth_password},
                         {"platform_ip", &AddGbDownPlatformReq::platform_ip},
                         {"platform_port", &AddGbDownPlatformReq::platform_port},
                         {"enable_auth", &AddGbDownPlatformReq::enable_auth},
                         {"platform_type", &AddGbDownPlatformReq::platform_type},
                         {"stream_transport_mode", &AddGbDownPlatformReq::stream_transport_mode},
                         {"platform_owner_ip", &AddGbDownPlatformReq::platform_owner_ip}});
}

Error Decode(const std::string &body, UpdateGbDownPlatformReq &out)
{
    return decodeRecord(body, out,
                        {{"sip_auth_password", &UpdateGbDownPlatformReq::sip_auth_password},
                         {"stream_transport_mode", &UpdateGbDownPlatformReq::stream_transport_mode},
                         {"enable_auth", &UpdateGbDownPlatformReq::enable_auth}});
}

Error Decode(const std::string &body, GetGbDownPlatformsReq &out)
{
    return decodeRecord(body, out,
                        {{"platforms", &GetGbDownPlatformsReq::platforms}});
}

Error Decode(const std::string &body, UpdatePlatformResourceReq &out)
{
    return decodeRecord(body, out,
                        {{"task_id", &UpdatePlatformResourceReq::task_id},
                         {"access_protocol", &UpdatePlatformResourceReq::access_protocol}});
}

Error Decode(const std::string &body, AccessCtrlDeviceInfo &out)
{
    return decodeRecord(body, out,
                        {{"access_protocol", &AccessCtrlDeviceInfo::access_protocol},
                         {"device_id", &AccessCtrlDeviceInfo::device_id},
                         {"username", &AccessCtrlDeviceInfo::username},
                         {"password", &AccessCtrlDeviceInfo::password},
                         {"device_ip", &AccessCtrlDeviceInfo::device_ip},
                         {"device_port", &AccessCtrlDeviceInfo::device_port}});
}

Error Decode(const std::string &body, AccessCtrlDeleteReq &out)
{
    return decodeRecord(body, out,
                        {{"access_protocol", &AccessCtrlDeleteReq::access_protocol},
                         {"devices", &AccessCtrlDeleteReq::devices}});
}

Error Decode(const std::string &body, AddThirdDeviceReq &out)
{
    return decodeRecord(body, out,
                        {{"username", &AddThirdDeviceReq::username},
                         {"password", &AddThirdDeviceReq::password},
                         {"device_ip", &AddThirdDeviceReq::device_ip},
                         {"device_port", &AddThirdDeviceReq::device_port},
                         {"channel_num", &AddThirdDeviceReq::channel_num},
                         {"software_version", &AddThirdDeviceReq::software_version},
                         {"access_protocol", &AddThirdDeviceReq::access_protocol},
                         {"idc_id", &AddThirdDeviceReq::idc_id},
                         {"stream_transport_mode", &AddThirdDeviceReq::stream_transport_mode}});
}

Error Decode(const std::string &body, ThirdDeviceOnlineAuthReq &out)
{
    return decodeRecord(body, out,
                        {{"access_protocol", &ThirdDeviceOnlineAuthReq::access_protocol},
                         {"extgate_ip", &ThirdDeviceOnlineAuthReq::extgate_ip}});
}

Error Decode(const std::string &body, UpdateThirdDeviceReq &out)
{
    return decodeRecord(body, out,
                        {{"access_protocol", &UpdateThirdDeviceReq::access_protocol},
                         {"username", &UpdateThirdDeviceReq::username},
                         {"password", &UpdateThirdDeviceReq::password},
                         {"device_ip", &UpdateThirdDeviceReq::device_ip},
                         {"device_port", &UpdateThirdDeviceReq::device_port},
                         {"software_version", &UpdateThirdDeviceReq::software_version},
                         {"stream_transport_mode", &UpdateThirdDeviceReq::stream_transport_mode}});
}

Error Decode(const std::string &body, GetThirdDevicesReq &out)
{
    return decodeRecord(body, out,
                        {{"access_protocol", &GetThirdDevicesReq::access_protocol},
                         {"extgate_key", &GetThirdDevicesReq::extgate_key},
                         {"extgate_key_wan", &GetThirdDevicesReq::extgate_key_wan},
                         {"idc_id", &GetThirdDevicesReq::idc_id}});
}

Error Decode(const std::string &body, SearchThirdDevicesReq &out)
{
    return decodeRecord(body, out,
                        {{"access_protocol", &SearchThirdDevicesReq::access_protocol},
                         {"start_ip", &SearchThirdDevicesReq::start_ip},
                         {"end_ip", &SearchThirdDevicesReq::end_ip}});
}

Error Decode(const std::string &body, UpdateLocalPlatformReq &out)
{
    return decodeRecord(body, out,
                        {{"platform_id", &UpdateLocalPlatformReq::platform_id},
                         {"platform_domain", &UpdateLocalPlatformReq::platform_domain}});
}

Error Decode(const std::string &body, NvxLiteUpdateDeviceReq &out)
{
    return decodeRecord(body, out,
                        {{"stream_transport_mode", &NvxLiteUpdateDeviceReq::stream_transport_mode}});
}

Error Decode(const std::string &body, ReassignDeviceReq &out)
{
    return decodeRecord(body, out,
                        {{"devices", &ReassignDeviceReq::devices}});
}

}  // namespace fleetreg
