// Hostile bytes into every decoder the cascade driver runs on a lower
// platform's bodies: each decodes or fails, lists stay within their
// bounds, and a failed SDP answer leaves the offer as it was.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "msg.h"
#include "sdp.h"

using namespace federator::gb::msg;
namespace m = gb28181::manscdp;

// One input goes through all decoders in turn, so a single corpus serves them all. Most results
// are ignored because failing is a valid outcome; a trap marks a broken promise, and crashes are
// found by the fuzzer itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);
    m::MsgBodyHeader h;
    DecodeManscdpHeader(&body, &h);
    m::CatalogResp c;
    CatalogTally tally;
    if (m::DecodeCatalogResp(body, &c).ok()) {
        // The list bound is checked only after a successful decode, before the items are walked.
        if (c.Items.size() > m::kMaxItems) __builtin_trap();
        tally.Add(c);
        for (const auto &item : c.Items) {
            ValidDeviceID(item.DeviceID);
            ItemOnline(item);
        }
    }
    // Deliberately decodes into the record the catalogue answer already used, so a filled output
    // is exercised too.
    m::DecodeCatalogNotify(body, &c);
    m::DeviceInfoResp d;
    m::DecodeDeviceInfoResp(body, &d);
    m::DeviceStatusResp s;
    if (m::DecodeDeviceStatusResp(body, &s).ok() && s.Alarmstatus.size() > m::kMaxItems) __builtin_trap();
    m::ConfigDownloadResp cfg;
    m::DecodeConfigDownloadResp(body, &cfg);
    m::RecordListResp r;
    m::DecodeRecordListResp(body, &r);
    m::PresetQueryResp p;
    m::DecodePresetQueryResp(body, &p);
    m::SubscribeAlarmResp a;
    m::DecodeSubscribeAlarmResp(body, &a);

    SDP sdp;
    // UDP and a valid SSRC give the offer a known start. An answer without y= keeps "0000000001",
    // so the ValidSsrc check after success must hold in that case as well.
    sdp.TransProto = "UDP";
    sdp.Ssrc = "0000000001";
    const std::string before = sdp.Marshal();
    if (sdp.Unmarshal(&body).failed()) {
        // Comparing the written text covers the fields Marshal prints; fields it leaves out, such
        // as MediaDesc, are not compared here.
        if (sdp.Marshal() != before) __builtin_trap();
    } else if (!ValidSsrc(sdp.Ssrc)) {
        __builtin_trap();
    }
    // Runs the talk writer over whatever the answer left in the record, on both the success and
    // the failure path.
    sdp.MarshalTalk();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Response><CmdType>Catalog</CmdType><SN>17</SN><DeviceID>3402"
        "</DeviceID><SumNum>2</SumNum><DeviceList Num=\"2\"><Item><DeviceID>1</DeviceID><Name>n</Name><Status>ON"
        "</Status><CivilCode>3402</CivilCode><Info><PTZType>1</PTZType></Info></Item></DeviceList></Response>",
        "<Response><CmdType>DeviceStatus</CmdType><SN>1</SN><Online>ONLINE</Online><Alarmstatus Num=\"1\"><Item>"
        "<DeviceID>1</DeviceID><DutyStatus>ONDUTY</DutyStatus></Item></Alarmstatus></Response>",
        "<Response><CmdType>ConfigDownload</CmdType><SN>1</SN><BasicParam><Name>x</Name><HeartBeatCount>3"
        "</HeartBeatCount></BasicParam></Response>",
        "<Notify><CmdType>Keepalive</CmdType><SN>1</SN><DeviceID>1</DeviceID><Status>OK</Status></Notify>",
        "<?xml version=\"1.0\"?><!DOCTYPE R [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><Response><SumNum>1"
        "</SumNum><DeviceList><Item><Name>&b;</Name></Item></DeviceList></Response>",
        "v=0\r\no=a 0 0 IN IP4 1.2.3.4\r\ns=Play\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\nm=video 5000 TCP/RTP/AVP 96\r\n"
        "a=setup:passive\r\na=rtpmap:96 PS/90000\r\ny=0100000001\r\n",
        "v=0\no=a 0 0 IN IP4 1.2.3.4\ns=Play\nc=IN IP4 1.2.3.4\nm=audio 6000 RTP/AVP 8\na=inactive\ny=4294967296",
    };
    // The end pointer leaves out the terminating NUL, so each seed is just its text. The last seed
    // has bare LF line ends and an SSRC of 4294967296, one past 32 bits.
    for (const char *s : seeds) out->emplace_back(s, s + strlen(s));
    return out->size();
}
