// The inner platform-management methods the device registry calls: add,
// delete and update lower platforms, start a resource upload, set the
// gateway's GB28181 server id.  Platform ids are checked before they reach
// a driver; passwords and addresses never reach a log line.
#include <thread>

#include "federator/service/restful/common.h"
#include "utils/encoding.h"
#include "log/log.h"

namespace federator::restful {

namespace log = svc::log;

namespace {

ordered_json badBody() { return InnerReply("", kInvalidParam); }

Error driverFor(const std::string &proto, std::shared_ptr<driver::Driver> &d) { return driver::FindDriver(proto, d); }

}  // namespace

ordered_json addPlatform(int64_t task, const std::string &body)
{
    Req r;
    driver::PlatformFields info;
    std::string proto, vendor;
    if (DecodeReq(body, r)) {
        In p = r.Param();
        p.Str("platform_id", info.PlatformID);
        p.Str("username", info.Username);
        p.Str("password", info.Password);
        p.Str("platform_ip", info.PlatformIP);
        p.Int("platform_port", info.PlatformPort);
        p.Str("version", info.SoftwareVersion);
        p.Str("access_protocol", proto);
        p.Str("vendor", vendor);
    }
    if (r.err.failed()) return badBody();
    log::Infof("[api] %lld %s recv {platform_id:%s username:%s password:******** platform_ip:******** "
               "platform_port:%lld version:%s access_protocol:%s}",
               (long long)task, r.method.c_str(), log::LogField(info.PlatformID).c_str(),
               log::LogField(info.Username).c_str(), (long long)info.PlatformPort,
               log::LogField(info.SoftwareVersion).c_str(), log::LogField(proto).c_str());
    if (!utils::ValidExternalID(info.PlatformID)) return InnerReply(r.method, kInvalidParam);
    std::shared_ptr<driver::Driver> d;
    Error err = driverFor(proto, d);
    if (err.failed()) return InnerReply(r.method, kDeviceNotSupport, err.text());
    std::shared_ptr<driver::Platform> existing;
    if (d->FindPlatform(info.PlatformID, existing).ok() && existing) {
        log::Warnf("[%lld] add %s platform:%s already exist", (long long)task, proto.c_str(), info.PlatformID.c_str());
        return InnerReply(r.method, kPlatformExist);
    }
    err = d->AddPlatform(task, &info);
    if (err.failed()) return InnerReply(r.method, kDeviceNotSupport, err.text());
    return InnerReply(r.method, kSuccess);
}

ordered_json deletePlatform(int64_t task, const std::string &body)
{
    Req r;
    std::string id, proto;
    if (DecodeReq(body, r)) {
        In p = r.Param();
        p.Str("platform_id", id);
        p.Str("access_protocol", proto);
    }
    if (r.err.failed()) return badBody();
    log::Infof("[api] %lld %s recv {platform_id:%s access_protocol:%s}", (long long)task, r.method.c_str(),
               log::LogField(id).c_str(), log::LogField(proto).c_str());
    if (!id.empty() && !utils::ValidExternalID(id)) return InnerReply(r.method, kInvalidParam);
    std::shared_ptr<driver::Driver> d;
    Error err = driverFor(proto, d);
    if (err.ok()) err = d->DeletePlatform(task, id);
    if (err.failed()) return InnerReply(r.method, kDeviceNotSupport, err.text());
    log::Infof("[%lld] %s delete platform:%s accessProtocol:%s success", (long long)task, "[api]deletePlatform",
               id.c_str(), proto.c_str());
    return InnerReply(r.method, kSuccess);
}

ordered_json updatePlatform(int64_t task, const std::string &body)
{
    log::Infof("[api] %lld recv %s", (long long)task, "updatePlatform");
    Req r;
    std::string proto;
    if (DecodeReq(body, r)) r.Param().Str("access_protocol", proto);
    if (r.err.failed()) return badBody();
    if (proto == driver::kAccessGB28181) return updateGB28181PlatformInfo(task, body);
    if (proto == driver::kAccessNvxPro) return updateNvxProPlatformInfo(task, body);
    return nullptr;
}

ordered_json updateGB28181PlatformInfo(int64_t task, const std::string &body)
{
    Req r;
    std::string id, mode;
    bool pwChanged = false;
    if (DecodeReq(body, r)) {
        In p = r.Param();
        p.Str("platform_id", id);
        p.Bool("password_changed", pwChanged);
        p.Str("stream_transport_mode", mode);
    }
    if (r.err.failed()) return badBody();
    log::Infof("[api] %lld %s recv {platform_id:%s password_changed:%s stream_transport_mode:%s}", (long long)task,
               r.method.c_str(), log::LogField(id).c_str(), pwChanged ? "true" : "false", log::LogField(mode).c_str());
    std::shared_ptr<driver::Driver> d;
    std::shared_ptr<driver::Platform> pl;
    Error err = driverFor(driver::kAccessGB28181, d);
    if (err.ok()) err = utils::ValidExternalID(id) ? d->FindPlatform(id, pl) : Error::New("invalid platform id");
    if (err.ok() && !pl) err = Error::New("not find");
    if (err.failed()) {
        log::Warnf("[%lld] %s find %s platform:%s fail, err:%s", (long long)task, "[api]updateGB28181PlatformInfo",
                   driver::kAccessGB28181, log::LogField(id).c_str(), err.c_str());
        return InnerReply(r.method, kPlatformNotExist);
    }
    if (!mode.empty()) pl->SetStreamTransportMode(task, mode);
    if (pwChanged) {
        err = d->DeletePlatform(task, id);
        if (err.failed()) return InnerReply(r.method, kDeviceNotSupport, err.text());
        log::Infof("%lld platform:%s pw changed", (long long)task, id.c_str());
    }
    return InnerReply(r.method, kSuccess);
}

ordered_json updateNvxProPlatformInfo(int64_t task, const std::string &body)
{
    Req r;
    std::string id, user, password, ip, mode;
    int64_t port = 0;
    if (DecodeReq(body, r)) {
        In p = r.Param();
        p.Str("platform_id", id);
        p.Str("username", user);
        p.Str("password", password);
        p.Str("platform_ip", ip);
        p.Int("platform_port", port);
        p.Str("stream_transport_mode", mode);
    }
    if (r.err.failed()) return badBody();
    log::Infof("[api] %lld %s recv {method:%s platform_id:%s username:%s platform_ip:%s platform_port:%lld}",
               (long long)task, "[api]updateNvxProPlatformInfo", r.method.c_str(), log::LogField(id).c_str(),
               log::LogField(user).c_str(), log::LogField(ip).c_str(), (long long)port);
    std::shared_ptr<driver::Driver> d;
    std::shared_ptr<driver::Platform> pl;
    Error err = driverFor(driver::kAccessNvxPro, d);
    if (err.ok()) err = utils::ValidExternalID(id) ? d->FindPlatform(id, pl) : Error::New("invalid platform id");
    if (err.failed() || !pl) return InnerReply(r.method, kPlatformNotExist);
    if (!mode.empty()) pl->SetStreamTransportMode(task, mode);
    if (driver::PlatformInfo *info = pl->GetPlatformInfo()) {
        std::unique_lock<std::shared_mutex> g(info->mu);
        if (!ip.empty()) info->PlatformIP = ip;
        if (port != 0) info->PlatformPort = port;
        if (!user.empty()) info->Username = user;
        if (!password.empty()) info->Password = password;
    }
    // The re-login runs on its own; the platform object stays alive for it.
    std::thread([pl, task] { pl->UpdatedPlatformInfo(task); }).detach();
    return InnerReply(r.method, kSuccess);
}

ordered_json getPlatformResource(int64_t task, const std::string &body)
{
    Req r;
    std::string id, resourceTask, proto;
    if (DecodeReq(body, r)) {
        In p = r.Param();
        p.Str("platform_id", id);
        p.Str("task_id", resourceTask);
        p.Str("access_protocol", proto);
    }
    if (r.err.failed()) return badBody();
    log::Infof("[api] %lld %s recv {platform_id:%s task_id:%s access_protocol:%s}", (long long)task,
               r.method.c_str(), log::LogField(id).c_str(), log::LogField(resourceTask).c_str(),
               log::LogField(proto).c_str());
    std::shared_ptr<driver::Platform> pl;
    Error err = utils::ValidExternalID(id) ? FindPlatform(proto, id, pl) : Error::New("invalid platform id");
    if (err.failed()) return InnerReply(r.method, kPlatformNotExist);
    // The resource task id reaches MQ notices only; it still must be a
    // plain id.
    if (!resourceTask.empty() && !utils::ValidExternalID(resourceTask)) return InnerReply(r.method, kInvalidParam);
    err = pl->UpdatePlatformResource(task, resourceTask);
    if (err.failed()) return InnerReply(r.method, kDeviceNotSupport, err.text());
    return InnerReply(r.method, kSuccess);
}

ordered_json restfulSetGB28181ServerID(int64_t task, const std::string &body)
{
    Req r;
    std::string serverID;
    if (DecodeReq(body, r)) r.Param().Str("server_id", serverID);
    if (r.err.failed()) return badBody();
    log::Infof("[api] %lld %s recv {server_id:%s}", (long long)task, r.method.c_str(), log::LogField(serverID).c_str());
    // The id becomes every platform's SIP identity: it must be a GB28181 id.
    if (!svc::utils::IsGB28181Id(serverID)) return InnerReply(r.method, kInvalidParam);
    std::shared_ptr<driver::Driver> d;
    Error err = driverFor(driver::kAccessGB28181, d);
    if (err.ok()) err = d->SetGB28181ServerID(task, serverID);
    if (err.failed()) return InnerReply(r.method, kDeviceNotSupport, err.text());
    log::Infof("[%lld] %s update sip_server_id: %s success", (long long)task, "[api]restfulSetGB28181ServerID",
               serverID.c_str());
    return InnerReply(r.method, kSuccess);
}

}  // namespace federator::restful
