// Hostile bytes into the readers of replay, record and talk answers: the
// MediaStatus notice, RecordInfo parts gathered into a pending query, item
// times, a device's talk offer and MANSRTSP answers.  Each decodes or
// fails; a gathered time is empty or 14 digits.
#include <cstring>
#include <string>
#include <vector>

#include "gb_device.h"
#include "manscdp/manscdp.h"
#include "record_query.h"
#include "sdp/gb_sdp.h"

using namespace gb28181;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);
    manscdp::MediaStatusNotify n;
    manscdp::DecodeMediaStatusNotify(body, &n);
    manscdp::MsgBodyHeader h;
    manscdp::DecodeMANSCDPHeader(body, &h);  // a Broadcast answer is only read this far
    std::string t = NormalizeRecordTime(1, body);
    if (!t.empty() && t.size() != 14) __builtin_trap();
    auto s = std::make_shared<RecordSessionImpl>(5, 1, "dev");
    if (RecordSessions().Add(5, s).ok()) {
        HandleRecordsResp("dev", body, [](const std::string &asked) { return asked == "dev"; });
        auto got = s->Wait(std::chrono::milliseconds(0));
        if (got.RecordList.Files.size() > manscdp::kMaxItems) __builtin_trap();
        for (auto &f : got.RecordList.Files)
            if (!f.StartTime.empty() && f.StartTime.size() != 14) __builtin_trap();
        RecordSessions().Delete(5);
    }
    sdp::SDPContent offer;
    offer.FlowDirection = "recvonly";
    offer.SetupType = "passive";
    offer.Decode(1, &body);
    mansrtsp::ParseRTSPResp(body);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "<?xml version=\"1.0\"?><Notify><CmdType>MediaStatus</CmdType><SN>8</SN><DeviceID>c</DeviceID>"
        "<NotifyType>121</NotifyType></Notify>",
        "<Response><CmdType>RecordInfo</CmdType><SN>5</SN><SumNum>2</SumNum><RecordList Num=\"2\"><Item><Name>a"
        "</Name><StartTime>2024-1-5T8:3:0</StartTime><EndTime>2024-01-05 09:00:00</EndTime><FileSize>3</FileSize>"
        "</Item><Item><StartTime>2024-01-05T25:00:00</StartTime></Item></RecordList></Response>",
        "<Response><CmdType>Broadcast</CmdType><SN>3</SN><DeviceID>d</DeviceID><Result>OK</Result></Response>",
        "v=0\r\no=d 0 0 IN IP4 10.0.0.2\r\ns=Play\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\nm=audio 0 TCP/RTP/AVP 8\r\n"
        "a=recvonly\r\na=rtpmap:8 PCMA/8000\r\ny=0100000001\r\n",
        "RTSP/1.0 457 Invalid Range\r\nCSeq: 9\r\n\r\n",
        "2023-01-05 08:03:00",
        // Bodies ending in a UTF-8 lead byte: the XML parser once read past
        // their end.
        "<Response><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>34020000001320000001</DeviceID></Response>\xe3",
        "<Notify><CmdType>Alarm</CmdType><SN>2</SN><DeviceID>34020000001310000001</DeviceID></Notify>\xcf",
        "<Response><CmdType>RecordInfo</CmdType><SN>5</SN><SumNum>1</SumNum><RecordList Num=\"1\"><Item><Name>\xcd",
    };
    for (const char *s : seeds) out->emplace_back(s, s + strlen(s));
    return out->size();
}
