// Hostile bodies into every MANSCDP reader: each either decodes or fails,
// a decoded list never holds more items than the reader allows, and every
// decoder reads each body as the DOM alone reads it (same fields, same
// error texts) whether or not the plain reader takes it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "manscdp/manscdp.h"
#include "manscdp_both_ways.h"

using namespace gb28181::manscdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);
    MsgBodyHeader h;
    DecodeMANSCDPHeader(body, &h);
    CatalogResp c;
    if (DecodeCatalogResp(body, &c).ok() && c.Items.size() > kMaxItems) __builtin_trap();
    DecodeCatalogNotify(body, &c);
    DeviceInfoResp d;
    DecodeDeviceInfoResp(body, &d);
    DeviceStatusResp s;
    if (DecodeDeviceStatusResp(body, &s).ok() && s.Alarmstatus.size() > kMaxItems) __builtin_trap();
    ConfigDownloadResp cfg;
    DecodeConfigDownloadResp(body, &cfg);
    ModifyDeviceNameResp m;
    DecodeModifyDeviceNameResp(body, &m);
    PresetQueryResp p;
    DecodePresetQueryResp(body, &p);
    RecordListResp r;
    DecodeRecordListResp(body, &r);
    SubscribeAlarmResp a;
    DecodeSubscribeAlarmResp(body, &a);
    FilterCRLF(body);
    const std::string mixed = both_ways::ReadAll(body), dom = both_ways::ReadAllByDom(body);
    if (mixed != dom) {
        fprintf(stderr, "plain reader: %s\nDOM alone:    %s\n", mixed.c_str(), dom.c_str());
        __builtin_trap();
    }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Response><CmdType>Catalog</CmdType><SN>17</SN><DeviceID>3402"
        "</DeviceID><SumNum>2</SumNum><DeviceList Num=\"2\"><Item><DeviceID>1</DeviceID><Name>n</Name><Status>ON"
        "</Status><Info><PTZType>1</PTZType></Info></Item></DeviceList></Response>",
        "<Notify><CmdType>Alarm</CmdType><SN>1</SN><AlarmPriority>2</AlarmPriority><Longitude>1.5</Longitude><Info>"
        "<AlarmType>5</AlarmType><AlarmTypeParam><EventType>1</EventType></AlarmTypeParam></Info></Notify>",
        "<Response><CmdType>RecordInfo</CmdType><SN>5</SN><SumNum>1</SumNum><RecordList Num=\"1\"><Item><FileSize>1"
        "</FileSize><TagID>2</TagID></Item></RecordList><PresetList><Item><PresetID>3</PresetID></Item></PresetList>"
        "<!-- c --><![CDATA[x]]></Response>",
        // Bodies ending in a UTF-8 lead byte: the XML parser once read past
        // their end.
        "<Response><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>34020000001320000001</DeviceID></Response>\xe3",
        "<Notify><CmdType>Alarm</CmdType><SN>2</SN><DeviceID>34020000001310000001</DeviceID></Notify>\xcf",
        "<Response><CmdType>RecordInfo</CmdType><SN>5</SN><SumNum>1</SumNum><RecordList Num=\"1\"><Item><Name>\xcd",
        // The plain shapes cameras write.
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Response>\r\n<CmdType>DeviceInfo</CmdType>\r\n<SN>17</SN>\r\n"
        "<DeviceID>34020000001320000001</DeviceID>\r\n<Result>OK</Result>\r\n<DeviceName>Gate Cam</DeviceName>\r\n"
        "<Channel>2</Channel>\r\n</Response>\r\n",
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>43</SN>\r\n"
        "<DeviceID>34020000001320000001</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n",
        "<Response><CmdType>DeviceStatus</CmdType><SN>4</SN><Alarmstatus Num=\"1\"><Item><DeviceID>A1</DeviceID>"
        "<DutyStatus>ONDUTY</DutyStatus></Item></Alarmstatus><Empty/><Text>a&amp;b</Text></Response>",
    };
    for (const char *s : seeds) out->emplace_back(s, s + strlen(s));
    return out->size();
}
