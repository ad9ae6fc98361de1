#include "federator/service/service.h"

#include "federator/config/config.h"
#include "federator/service/restful/api.h"
#include "log/log.h"

namespace federator::service {

namespace log = svc::log;
using svc::Error;

namespace {

std::map<std::string, DriverFactory> &factories()
{
    static auto *m = new std::map<std::string, DriverFactory>();
    return *m;
}

gb28181::gateway::CIDRDetector &detector()
{
    static auto *d = new gb28181::gateway::CIDRDetector();
    return *d;
}

void registerIfOn(bool on, const char *code)
{
    if (!on) return;
    auto it = factories().find(code);
    if (it == factories().end()) {
        log::Warnf("[service] %s is switched on, but this build has no driver for it", code);
        return;
    }
    driver::RegisterDriver(code, it->second());
}

}  // namespace

void SetDriverFactories(std::map<std::string, DriverFactory> f) { factories() = std::move(f); }

const gb28181::gateway::CIDRDetector &Detector() { return detector(); }

Error Start()
{
    // Without an interface key nothing the gateway sends would verify and
    // every caller would be refused: not a state to serve in.
    if (config::GetConfig().JWTKeyInterface.Snapshot().Key.empty()) {
        Error err = Error::New("the interface key is empty (jwt.secret or global.jwt.interface)");
        log::Errorf("service start failed:%s", err.c_str());
        return err;
    }
    Error err = restful::GetRestful().Start();
    if (err.failed()) {
        log::Errorf("restful start failed:%s", err.c_str());
        return err;
    }
    std::string cidr, excludes;
    bool gb = false, nvx = false;
    {
        const config::ServiceConfig &c = config::GetConfig();
        std::shared_lock<std::shared_mutex> g(c.lock);
        cidr = c.Network.CIDR;
        excludes = c.Network.Excludes;
        gb = c.ServiceParam.EnableGB28181;
        nvx = c.ServiceParam.EnableNvxPro;
    }
    err = detector().Init(cidr, excludes);
    if (err.failed()) {
        log::Errorf("InitService cidrDetector.Init failed, %s", err.c_str());
        return svc::Errorf("InitService cidrDetector.Init failed, %s", err.c_str());
    }
    if (cidr.empty()) log::Info("no CIDRInfo");
    registerIfOn(gb, driver::kAccessGB28181);
    registerIfOn(nvx, driver::kAccessNvxPro);
    err = driver::Init();
    if (err.failed()) {
        log::Errorf("driver init failed:%s", err.c_str());
        return err;
    }
    return Error();
}

}  // namespace federator::service
