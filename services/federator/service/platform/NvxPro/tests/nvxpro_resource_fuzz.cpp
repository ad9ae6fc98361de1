// Hostile resource answers of the vendor platform (domain routes, device
// groups, camera pages) through the readers of the resource listing: each
// either fails with an error or gives records; the paging ends (the stub
// platform stops answering after a bounded number of pages) and a
// listing is built from whatever was read.
#include <cstdint>
#include <string>

#include "quiet_wrapper.h"
#include "log/log.h"
#include "resource.h"
#include "wrapper/util/http_client.h"

namespace {

using federator::nvxpro::Error;

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// Every operation is answered with the fuzzed body, for a bounded number
// of calls.
class BodyWrapper : public federator::nvxpro::test::QuietWrapper {
public:
    explicit BodyWrapper(std::string body) : m_body(std::move(body)) {}
    Error Call(int64_t, const std::string &, const std::string &, const nlohmann::json *, nlohmann::json &resp, bool,
               int64_t *) override
    {
        if (++m_calls > 20) return Error::New("resultcode:42");
        Error err = federator::nvxpro::DecodeAnswer(m_body, resp);
        if (err.failed()) return err;
        int64_t code = 0;
        err = federator::nvxpro::LenientInt(resp, "resultCode", code);
        if (err.failed()) return err;
        return code == 0 ? Error() : Error::New("resultcode:" + std::to_string(code));
    }
    int m_calls = 0;

private:
    std::string m_body;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        svc::log::SetLevel(4);
        return true;
    }();
    (void)quiet;
    BodyWrapper w(std::string(reinterpret_cast<const char *>(data), size));
    std::vector<federator::nvxpro::DomainRoute> routes;
    Error e1 = federator::nvxpro::GetDomainRouteList(w, 1, routes);
    check(e1.ok() || !e1.text().empty());
    std::vector<federator::nvxpro::DeviceGroup> groups;
    Error e2 = federator::nvxpro::GetDeviceGroupInfos(w, 1, "D#1/../x", groups);
    check(e2.ok() || !e2.text().empty());
    federator::nvxpro::PagingOptions o;
    o.perQuery = 2;
    std::vector<federator::nvxpro::CameraBrief> cams;
    int64_t total = 0;
    Error e3 = federator::nvxpro::GetDeviceList(w, 1, o, cams, total);
    check(e3.ok() || !e3.text().empty());
    // Once the platform stops answering, a bounded number of tries more.
    check(w.m_calls <= 20 + o.pageAttempts * o.maxSkippedInRow);
    std::vector<federator::nvxpro::DomainGroups> domains;
    for (const auto &r : routes) domains.push_back({r, groups});
    auto l = federator::nvxpro::BuildListing("P", domains, cams);
    federator::nvxpro::FixDeviceParents("P", l);
    check(l.devices.size() == cams.size());
    for (const auto &c : cams) (void)federator::nvxpro::DomainCodeOfCamera(c.code);
    return 0;
}
