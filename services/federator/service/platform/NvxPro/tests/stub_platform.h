// A vendor platform without a network, for the driver's unit tests: a
// client that records every request and answers from a script (by path
// prefix, each answer used once; resultCode 0 otherwise), and that serves
// one fixed resource listing: domain D1 at 10.9.9.9 and the cameras C1#D1,
// C2#DX (a domain not listed) and C3 (a code without a domain).  The
// fixture mirrors that listing through the real listing code.
//
// Threads: one test thread.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quiet_wrapper.h"
#include "federator/utils/utils.h"
#include "media.h"
#include "resource.h"

namespace federator::nvxpro::test {

using nlohmann::json;

struct Sent {
    std::string method, path;
    json body;
};

class StubPlatform : public QuietWrapper {
public:
    std::vector<Sent> sent;
    // Answers by path prefix, each used once; without one: resultCode 0.
    std::map<std::string, std::deque<json>> answers;
    int relogins = 0;

    Error Call(int64_t, const std::string &method, const std::string &path, const json *req, json &resp,
               bool mayRelogin, int64_t *code) override
    {
        if (path == "/device/domainRoute/v1.1") {
            resp = json::parse(R"({"resultCode":0,"domainRouteInfos":{"domainRouteList":{"domainRoute":[)"
                               R"({"domainCode":"D1","domainName":"one","domainIPInfo":{"ip":"10.9.9.9"}}]}}})");
            return Error();
        }
        if (path.rfind("/device/devicegroup/0/", 0) == 0) {
            resp = {{"resultCode", 0}};
            return Error();
        }
        if (path.rfind("/device/deviceList/v1.0", 0) == 0) {
            json cams = json::array();
            for (auto [c, d] : {std::pair{"C1#D1", "D1"}, {"C2#DX", "DX"}, {"C3", "D1"}})
                cams.push_back({{"code", c}, {"name", c}, {"domainCode", d}, {"deviceGroupCode", "0"}, {"type", 2}});
            resp = {{"resultCode", 0},
                    {"cameraBriefInfos",
                     {{"total", 3}, {"indexRange", {{"fromIndex", 1}, {"toIndex", 3}}},
                      {"cameraBriefInfoList", {{"cameraBriefInfo", cams}}}}}};
            return Error();
        }
        sent.push_back({method, path, req ? *req : json()});
        resp = {{"resultCode", 0}};
        for (auto &[prefix, queue] : answers) {
            if (path.rfind(prefix, 0) == 0 && !queue.empty()) {
                resp = queue.front();
                queue.pop_front();
                break;
            }
        }
        int64_t c = resp.value("resultCode", (int64_t)0);
        if (code) *code = c;
        if (c == kCodeSessionTimeout && mayRelogin) ++relogins;
        return c == 0 ? Error() : svc::Errorf("resultcode:%lld", (long long)c);
    }
    std::vector<Sent> sentTo(const std::string &prefix) const
    {
        std::vector<Sent> out;
        for (const Sent &s : sent)
            if (s.path.rfind(prefix, 0) == 0) out.push_back(s);
        return out;
    }
};

class NullSink : public ResourceSink {
public:
    Error PublishResourceNotice(const nlohmann::ordered_json &) override { return Error(); }
    Error AddDevice(const std::string &, int64_t) override { return Error(); }
    Error DeleteDevice(const std::string &) override { return Error(); }
    Error SetDeviceStatus(const std::string &, int64_t) override { return Error(); }
    void RunTask(std::function<void()> fn) override { fn(); }
    void SleepMs(int64_t) override {}
};

class View : public MediaPlatform {
public:
    PlatformFields info;
    std::string mode = "TCP";
    PlatformFields Info() const override { return info; }
    std::string StreamTransportMode() const override { return mode; }
};

inline const char *kStubPlatformID = "nvx-7";

inline std::string digestOf(const std::string &code) { return federator::utils::GenRandString(code); }

// The stub's listing mirrored into `res`.
inline void MirrorStubListing(StubPlatform &stub, NullSink &sink, std::shared_ptr<PlatformResources> &res)
{
    ResourceSettings rs;
    rs.paging.perQuery = 100;
    res = std::make_shared<PlatformResources>(stub, sink, rs);
    Listing l;
    ASSERT_TRUE(res->getOrgansAndDevices(1, kStubPlatformID, l).ok());
    for (const auto &d : l.devices) res->addDevice(1, d);
}

}  // namespace federator::nvxpro::test
