// Device settings (reboot, recording, guard, alarm reset, basic
// configuration) and reads (information, status, configuration) of a
// device behind a lower platform.  A read is answered twice: the SIP 200
// of its MESSAGE, then the data in a MESSAGE of the platform's own with
// the same SN, which the dispatch hands over through the rendezvous.
#include "gb_manager.h"
#include "federator/utils/utils.h"
#include "log/log.h"
#include "msg.h"
#include "rendezvous.h"

namespace federator::gb {

namespace log = svc::log;
using sll = long long;
namespace m = gb28181::manscdp;

// Turns each device call into one MANSCDP body sent to the lower platform by SIP MESSAGE. Settings
// go through write, which ends with the SIP 200, so success means the platform took the request,
// not that the device carried it out. Reads go through read, which blocks the caller until the
// manager's handleMessage pushes the matching answer into Queries() or the time runs out. The SN
// ties it together: the Get methods draw one and use the same number in the body and for the slot.
Error PlatformGB28181::write(int64_t task, const char *what, const std::string &body)
{
    sip::SendBodyResult r = sendMESSAGE(task, body);
    // Both tests are needed: a request can complete without a transport error and still be
    // refused. A 403, for example, ends below as "respond err:<nil> status:403".
    if (r.err.ok() && r.status == 200) {
        log::Infof("[%lld] send query %s req: %s recv status: %lld", sll(task), what, body.c_str(), sll(r.status));
        return Error();
    }
    log::Errorf("[%lld] send query %s req: %s recv: %s status: %lld failed: %s", sll(task), what, body.c_str(),
                r.body.c_str(), sll(r.status), r.err.ok() ? "<nil>" : r.err.c_str());
    return svc::Errorf("respond err:%s status:%lld", r.err.ok() ? "<nil>" : r.err.c_str(), sll(r.status));
}

Error PlatformGB28181::RebootDevice(const std::string &dev)
{
    const int64_t task = utils::GetTaskid();
    log::Infof("[api] taskid[%lld] recv reboot platform: %s device: %s", sll(task), ID().c_str(), dev.c_str());
    // The SN is drawn inline and not kept, since no slot waits under it; the log lines are tied
    // together by the task id instead.
    return write(task, "RebootDevice", m::EncodeRebootDeviceReq(NextSN(), dev));
}

Error PlatformGB28181::SetDeviceRecord(const std::string &dev, const std::string &cmd)
{
    const int64_t task = utils::GetTaskid();
    log::Infof("[api] taskid[%lld] platform:%s device:%s recv SetDeviceRecord:%s", sll(task), ID().c_str(), dev.c_str(),
               cmd.c_str());
    return write(task, "DeviceRecord", m::EncodeRecordCmdReq(msg::GenManscdpSN(), dev, cmd));
}

Error PlatformGB28181::SetDeviceGuard(const std::string &dev, const std::string &cmd)
{
    const int64_t task = utils::GetTaskid();
    log::Infof("[api] taskid[%lld] platform:%s device:%s recv DeviceGuard:%s", sll(task), ID().c_str(), dev.c_str(),
               cmd.c_str());
    return write(task, "DeviceGuard", m::EncodeGuardCmdReq(msg::GenManscdpSN(), dev, cmd));
}

Error PlatformGB28181::SetDeviceAlarm(const std::string &dev, const std::string &cmd)
{
    const int64_t task = utils::GetTaskid();
    log::Infof("[api] taskid[%lld] platform:%s device:%s recv DeviceAlarm:%s", sll(task), ID().c_str(), dev.c_str(),
               cmd.c_str());
    // The device's own DeviceControl answer is not paired with this call: handleMessage gives it a
    // 200 and drops it.
    return write(task, "DeviceAlarm", m::EncodeAlarmCmdReq(msg::GenManscdpSN(), dev, cmd));
}

Error PlatformGB28181::SetDeviceConfig(const driver::DeviceConfig &c)
{
    const int64_t task = utils::GetTaskid();
    log::Infof("[api] taskid[%lld] platform:%s device:%s recv DeviceConfig", sll(task), ID().c_str(),
               c.DeviceID.c_str());
    // All four values are copied whatever they hold, so a caller changing one must fill in the
    // others too. GetDeviceConfig fills the same four and can supply them.
    m::BasicParam b;
    b.Name = c.Basic.Name;
    b.Expiration = c.Basic.Expiration;
    b.HeartBeatInterval = c.Basic.HeartBeatInterval;
    b.HeartBeatCount = c.Basic.HeartBeatCount;
    return write(task, "DeviceConfig", m::EncodeDeviceConfigReq(msg::GenManscdpSN(), c.DeviceID, b));
}

// The query, then the platform's answer MESSAGE of the same SN.
Error PlatformGB28181::read(int64_t sn, const std::string &dev, const char *what, const std::string &body,
                            std::string *answer)
{
    // The slot is keyed by the platform's id, not by dev, because handleMessage pushes an answer
    // under the SIP id of its sender. Keyed by the device it would never be matched.
    const std::string id = ID();
    log::Infof("[api] taskid[%lld] platform:%s device:%s recv %s", sll(sn), id.c_str(), dev.c_str(), what);
    // The slot is entered before the query leaves: the answer may be
    // dispatched before the 200 of the query is.
    Rendezvous::Ticket t;
    Error e = Queries().Expect(id, static_cast<uint64_t>(sn), t);
    if (e.failed()) return e;
    sip::SendBodyResult r = sendMESSAGE(sn, body);
    if (r.err.failed() || r.status != 200) {
        // Nobody will wait on this ticket any more, so the slot entered above is given up before
        // returning.
        Queries().Cancel(t);
        log::Errorf("[%lld] send query %s req: %s recv: %s status: %lld failed: %s", sll(sn), what, body.c_str(),
                    r.body.c_str(), sll(r.status), r.err.ok() ? "<nil>" : r.err.c_str());
        return svc::Errorf("respond err:%s status:%lld", r.err.ok() ? "<nil>" : r.err.c_str(), sll(r.status));
    }
    log::Infof("[%lld] send query %s req: %s recv status: %lld", sll(sn), what, body.c_str(), sll(r.status));
    // The wait starts only after the 200, so a call can last as long as the MESSAGE exchange plus
    // requestTimeout seconds.
    e = Queries().Wait(t, std::chrono::seconds(m_env->requestTimeout), *answer);
    if (e.failed()) {
        log::Errorf("[%lld] device:%s wait channel buf failed:%s", sll(sn), dev.c_str(), e.c_str());
        return e;
    }
    m::MsgBodyHeader head;
    // Push pairs by platform and SN alone, so the kind of answer is checked here: a DeviceStatus
    // carrying the SN of a DeviceInfo query is refused. This makes what more than a log label; it
    // must equal the CmdType of the expected answer.
    if (msg::DecodeManscdpHeader(answer, &head).failed() || head.Common.CmdType != what) {
        log::Errorf("[%lld] device:%s recv %s failed", sll(sn), dev.c_str(), what);
        return svc::Errorf("%s failed", what);
    }
    return Error();
}

namespace {

// A device that answers with a Result other than OK has not done it.
Error resultOf(const char *what, const std::string &result)
{
    // An answer without a Result counts as success. The match is exact, so "ERROR" gives
    // "DeviceInfo failed: device answered ERROR"; the device's text is cut to 32 bytes to keep the
    // message short.
    if (result.empty() || result == "OK") return Error();
    return svc::Errorf("%s failed: device answered %s", what, result.substr(0, 32).c_str());
}

}  // namespace

// The argument goes both ways: DeviceID must be set by the caller, and the other fields are
// written only once the answer has passed every check, so a failure leaves them as they were.
Error PlatformGB28181::GetDeviceInfo(driver::DeviceInfo &i)
{
    const uint64_t sn = msg::GenManscdpSN();
    std::string answer;
    Error e = read(static_cast<int64_t>(sn), i.DeviceID, "DeviceInfo", m::EncodeDeviceInfoReq(sn, i.DeviceID), &answer);
    if (e.failed()) return e;
    m::DeviceInfoResp r;
    // handleMessage decoded this body only to check it and pushed the raw text, so it is decoded
    // again here for its fields.
    if (m::DecodeDeviceInfoResp(answer, &r).failed()) return Error::New("DeviceInfo failed");
    if (e = resultOf("DeviceInfo", r.Result); e.failed()) return e;
    i.Name = r.DeviceName;
    i.Manufacturer = r.Manufacturer;
    i.Model = r.Model;
    i.Firmware = r.Firmware;
    log::Infof("[%llu] device:%s resp deviceInfo: Name:%s Manufacturer:%s Model:%s Firmware:%s",
               static_cast<unsigned long long>(sn), i.DeviceID.c_str(), i.Name.c_str(), i.Manufacturer.c_str(),
               i.Model.c_str(), i.Firmware.c_str());
    return Error();
}

Error PlatformGB28181::GetDeviceStatus(driver::DeviceStatus &s)
{
    const uint64_t sn = msg::GenManscdpSN();
    std::string answer;
    Error e =
        read(static_cast<int64_t>(sn), s.DeviceID, "DeviceStatus", m::EncodeDeviceStatusReq(sn, s.DeviceID), &answer);
    if (e.failed()) return e;
    m::DeviceStatusResp r;
    if (m::DecodeDeviceStatusResp(answer, &r).failed()) return Error::New("DeviceStatus failed");
    if (e = resultOf("DeviceStatus", r.Result); e.failed()) return e;
    // The values are handed on as the device gave them, with no translation; a device reporting
    // itself offline is still a successful read.
    s.Online = r.Online;
    s.Status = r.Status;
    s.Encode = r.Encode;
    s.Record = r.Record;
    s.DeviceTime = r.DeviceTime;
    log::Infof("[%llu] device:%s resp DeviceStatus: Online:%s Status:%s", static_cast<unsigned long long>(sn),
               s.DeviceID.c_str(), s.Online.c_str(), s.Status.c_str());
    return Error();
}

Error PlatformGB28181::GetDeviceConfig(driver::DeviceConfig &c)
{
    const uint64_t sn = msg::GenManscdpSN();
    std::string answer;
    // The expected CmdType is ConfigDownload, not the DeviceConfig used for writing. ConfigType is
    // the caller's choice of what to ask for, but only the Basic part of the answer is copied
    // back.
    Error e = read(static_cast<int64_t>(sn), c.DeviceID, "ConfigDownload",
                   m::EncodeConfigDownloadReq(sn, c.DeviceID, c.ConfigType), &answer);
    if (e.failed()) return e;
    m::ConfigDownloadResp r;
    if (m::DecodeConfigDownloadResp(answer, &r).failed()) return Error::New("ConfigDownload failed");
    if (e = resultOf("ConfigDownload", r.Result); e.failed()) return e;
    c.Basic.Name = r.Basic.Name;
    c.Basic.Expiration = r.Basic.Expiration;
    c.Basic.HeartBeatInterval = r.Basic.HeartBeatInterval;
    c.Basic.HeartBeatCount = r.Basic.HeartBeatCount;
    log::Infof("[%llu] device:%s resp ConfigDownload: Name:%s", static_cast<unsigned long long>(sn), c.DeviceID.c_str(),
               c.Basic.Name.c_str());
    return Error();
}

}  // namespace federator::gb
