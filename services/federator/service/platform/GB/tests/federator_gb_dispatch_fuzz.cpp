// Hostile requests of a lower platform into the cascade driver: the SIP
// dispatch (by method, from the registered address or another) and every
// handler of a platform's bodies (catalogue answers and changes, alarms,
// record and preset answers, talk INVITEs, BYEs).  Each is handled or
// refused; the driver's tables stay within their bounds.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gb_manager.h"
#include "log/log.h"

namespace {

using federator::gb::PlatformGB28181Manager;
const char *kPlatform = "34020000002000000888";

struct Rig {
    std::unique_ptr<PlatformGB28181Manager> mgr;
    std::unique_ptr<sip::Service> svc = sip::NewService();  // never started: every answer fails quietly
    std::shared_ptr<federator::gb::PlatformGB28181> p;
    Rig()
    {
        svc::log::SetLevel(4);
        federator::gb::ManagerDeps d;
        d.registerAuth = federator::gb::ManagerDeps::AnsweredAtOnce([](const std::string &, const federator::fleetregclient::RegisterAuthRequest &, bool *) {
            return svc::Error::New("refused");
        });
        d.platformInfo = federator::gb::ManagerDeps::InfoAtOnce([](const std::string &, federator::fleetregclient::PlatformInfoRes &) {
            return svc::Error::New("none");
        });
        d.now = [] { return int64_t(1000000); };
        d.inLan = [](const std::string &) { return true; };
        d.reportAlarm = [](const federator::alertdeskclient::AlarmReportRequest &) { return svc::Error(); };
        federator::gb::ManagerSettings s;
        s.serverID = "34020000002000000001";
        s.requestTimeout = 1;
        s.recordListTimeout = 1;
        mgr = std::make_unique<PlatformGB28181Manager>(d, s);
        federator::driver::PlatformFields f;
        f.PlatformID = kPlatform;
        f.PlatformIP = "10.0.0.1";
        f.PlatformPort = 5060;
        mgr->AddPlatform(1, &f);
        p = mgr->findPlatform(kPlatform);
        p->UpdatePlatformResource(1, "fuzz-task");
    }
};

Rig &rig()
{
    static Rig r;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Rig &r = rig();
    if (size < 1) return 0;
    static const char *const methods[] = {"MESSAGE", "NOTIFY", "INVITE", "BYE", "ACK", "REGISTER", "INFO", "SUBSCRIBE"};
    const uint8_t sel = data[0];
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);

    sip::IncomingRequestMsg m;
    m.Method = methods[sel & 7];
    m.Username = (sel & 8) ? "34020000001310000001" : kPlatform;
    m.ToUsername = "34020000001360000001";
    m.EndpointIp = (sel & 16) ? "10.9.9.9" : "10.0.0.1";
    m.EndpointPort = 5060;
    m.Tid = m.Did = m.Cid = sel;
    m.Body = body;
    // A NOTIFY's work goes to the driver's queue: its handlers are run here
    // directly instead, so that every input is handled before the next.
    if (m.Method != std::string("NOTIFY")) r.mgr->HandleSipIncomingMsg(*r.svc, m);
    r.p->handleRecvCatalog(1, body);
    r.p->handleRecvCatalogNotify(1, body);
    r.p->handleRecvAlarmNotify(1, body);
    r.mgr->handleRecordListResp(1, m);
    r.mgr->handleRecvPresetList(1, m);
    r.mgr->handleInviteBye(1, m);

    // Nothing of a platform's sending stays behind in the answer tables.
    if (r.mgr->Env().records.Size() != 0 || r.mgr->Env().presets.Size() != 0) __builtin_trap();
    if (r.p->SessionCount() > federator::gb::kMaxSessionsPerPlatform) __builtin_trap();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "\x00<?xml version=\"1.0\"?><Response><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>34020000002000000888"
        "</DeviceID><SumNum>3</SumNum><DeviceList Num=\"3\"><Item><DeviceID>34</DeviceID><Name>a</Name></Item>"
        "<Item><DeviceID>3401</DeviceID><Name>b</Name></Item><Item><DeviceID>34020000001310000001</DeviceID>"
        "<ParentID>x/y/z</ParentID><Status>ON</Status><Info><PTZType>1</PTZType></Info></Item></DeviceList>"
        "</Response>",
        "\x01<?xml version=\"1.0\"?><Notify><CmdType>Catalog</CmdType><SN>2</SN><DeviceID>34020000002000000888"
        "</DeviceID><SumNum>2</SumNum><DeviceList Num=\"2\"><Item><DeviceID>34020000001310000002</DeviceID>"
        "<Event>ADD</Event><Status>OFF</Status></Item><Item><DeviceID>340104</DeviceID><Event>DEL</Event></Item>"
        "</DeviceList></Notify>",
        "\x01<?xml version=\"1.0\"?><Notify><CmdType>Alarm</CmdType><SN>3</SN><DeviceID>34020000001310000001"
        "</DeviceID><AlarmMethod>5</AlarmMethod><AlarmTime>2024-01-02T03:04:05.5</AlarmTime><Info><AlarmType>2"
        "</AlarmType></Info></Notify>",
        "\x08<?xml version=\"1.0\"?><Response><CmdType>RecordInfo</CmdType><SN>4</SN><DeviceID>1</DeviceID>"
        "<SumNum>1</SumNum><RecordList Num=\"1\"><Item><Name>r</Name><StartTime>2024-1-5 8:3:0</StartTime>"
        "</Item></RecordList></Response>",
        "\x00<?xml version=\"1.0\"?><Response><CmdType>PresetQuery</CmdType><SN>5</SN><DeviceID>1</DeviceID>"
        "<PresetList Num=\"x\"><Item><PresetID>1</PresetID></Item></PresetList></Response>",
        "\x02v=0\r\no=x 0 0 IN IP4 1.2.3.4\r\ns=Play\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 9 RTP/AVP 8\r\ny=1\r\n",
        "\x03",
        "\x10<?xml version=\"1.0\"?><Notify><CmdType>Keepalive</CmdType><SN>6</SN><DeviceID>34020000002000000888"
        "</DeviceID></Notify>",
    };
    for (const char *s : seeds) {
        // The first byte may be NUL: the length is that of the rest plus one.
        const size_t n = 1 + strlen(s + 1);
        out->emplace_back(reinterpret_cast<const uint8_t *>(s), reinterpret_cast<const uint8_t *>(s) + n);
    }
    return out->size();
}
