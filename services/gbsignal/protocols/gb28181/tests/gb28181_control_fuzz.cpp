// Hostile bodies down the paths the control answers and alarm notices take
// after decoding: an alarm notice turned into its report (type table, time
// with zone, id, JSON), a preset answer into its list, a rename answer into
// its result.  Nothing may crash, and a report always serialises.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "alarm_report.h"
#include "manscdp/manscdp.h"

using namespace gb28181;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);
    manscdp::MsgBodyHeader head;
    manscdp::DecodeMANSCDPHeader(body, &head);
    manscdp::SubscribeAlarmResp n;
    if (manscdp::DecodeSubscribeAlarmResp(body, &n).ok()) {
        AlarmMessage m;
        m.device_id = n.Common.DeviceID;
        m.channel_name = n.Common.DeviceID;
        for (const char *vendor : {"dahua", "hikvision", "tiandy tech", ""}) parseAlarmType(1, n, m, vendor);
        m.alarm_time = AlarmTimeWithZone(n.AlarmTime);
        int64_t t = AlarmTimeUnixAsUTC(n.AlarmTime);
        if (m.alarm_time.empty() != (t == kAlarmTimeUnreadable)) __builtin_trap();
        std::string json = AlarmReportJSON(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (json.empty()) __builtin_trap();
    }
    // The same text as a bare time.
    AlarmTimeWithZone(body);
    AlarmTimeUnixAsUTC(body);
    manscdp::PresetQueryResp p;
    if (manscdp::DecodePresetQueryResp(body, &p).ok() && p.Items.size() > manscdp::kMaxItems) __builtin_trap();
    manscdp::ModifyDeviceNameResp r;
    manscdp::DecodeModifyDeviceNameResp(body, &r);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Notify><CmdType>Alarm</CmdType><SN>40</SN><DeviceID>"
        "34020000001310000001</DeviceID><AlarmPriority>1</AlarmPriority><AlarmMethod>5</AlarmMethod><AlarmTime>"
        "2023-01-05T08:03:00</AlarmTime><AlarmInfo>10</AlarmInfo><Longitude>116.3</Longitude><Info><AlarmType>2"
        "</AlarmType><AlarmTypeParam><EventType>1</EventType></AlarmTypeParam></Info></Notify>",
        "<Notify><CmdType>Alarm</CmdType><AlarmMethod>2</AlarmMethod><AlarmTime>2023-01-05T08:03:00+05:30"
        "</AlarmTime><Info><AlarmType>1</AlarmType></Info><Info><AlarmType>9</AlarmType></Info></Notify>",
        "<Response><CmdType>PresetQuery</CmdType><SN>5</SN><PresetList Num=\"2\"><Item><PresetID>3</PresetID>"
        "<PresetName>Gate</PresetName></Item><Item><PresetID> 7 </PresetID></Item></PresetList></Response>",
        "<Response><CmdType>DeviceConfig</CmdType><SN>6</SN><Result>OK</Result></Response>",
        "2024-02-29T23:59:59Z",
        // Bodies ending in a UTF-8 lead byte: the XML parser once read past
        // their end.
        "<Response><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>34020000001320000001</DeviceID></Response>\xe3",
        "<Notify><CmdType>Alarm</CmdType><SN>2</SN><DeviceID>34020000001310000001</DeviceID></Notify>\xcf",
        "<Response><CmdType>RecordInfo</CmdType><SN>5</SN><SumNum>1</SumNum><RecordList Num=\"1\"><Item><Name>\xcd",
    };
    for (const char *s : seeds) out->emplace_back(s, s + strlen(s));
    return out->size();
}
