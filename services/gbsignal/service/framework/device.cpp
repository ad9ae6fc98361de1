#include "gbsignal/service/framework/device.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "log/log.h"
#include "utils/time_format.h"

namespace gbsignal::framework {

namespace {

std::atomic<uint32_t> g_tag{0};

// Published whole during start-up, read by every request; a reader keeps
// the registry it loaded alive for as long as it uses it.
std::atomic<std::shared_ptr<const DriverRegistry>> g_registry;
std::mutex g_install_mu;

std::shared_ptr<const DriverRegistry> current() { return g_registry.load(); }

// Seconds since the epoch of a 14-digit local time, compared as civil time.
bool parse14(const std::string &s, int64_t &out)
{
    if (s.size() != 14) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    auto num = [&](size_t pos, size_t n) { return std::stoi(s.substr(pos, n)); };
    int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), se = num(12, 2);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return false;
    out = svc::utils::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
          mi * 60 + se;
    return true;
}

}  // namespace

uint64_t NewTag()
{
    return static_cast<uint64_t>(g_tag.fetch_add(1, std::memory_order_relaxed) + 1u);
}

bool RecordFileLess(const RecordFile &a, const RecordFile &b)
{
    int64_t ta = 0, tb = 0;
    if (!parse14(a.StartTime, ta) || !parse14(b.StartTime, tb)) return false;
    return ta < tb;
}

void SortRecordFiles(std::vector<RecordFile> &files)
{
    std::stable_sort(files.begin(), files.end(), RecordFileLess);
}

void InstallDrivers(DriverRegistry registry)
{
    g_registry.store(std::make_shared<const DriverRegistry>(std::move(registry)));
}

void RegisterDriver(const std::string &accessProtocol, std::shared_ptr<DeviceDriver> driver)
{
    std::lock_guard<std::mutex> g(g_install_mu);
    DriverRegistry copy;
    if (auto cur = current()) copy = *cur;
    copy[accessProtocol] = std::move(driver);
    InstallDrivers(std::move(copy));
}

Error GetDriver(const std::string &accessProtocol, std::shared_ptr<DeviceDriver> &out)
{
    auto cur = current();
    if (!cur) return global::ErrUnavailableDriver;
    auto it = cur->find(accessProtocol);
    if (it == cur->end() || !it->second) return global::ErrUnavailableDriver;
    out = it->second;
    return Error();
}

namespace {
Error init_all(bool fatal)
{
    auto cur = current();
    if (!cur) return Error();
    for (const auto &[protocol, driver] : *cur) {
        Error err = driver->Init();
        if (err.failed()) {
            if (fatal) svc::log::Fatalf("%s protocol:%s,init fail:%s", "[initFramework]", protocol.c_str(), err.c_str());
            return err;
        }
        svc::log::Infof("%s protocol:%s,init success", "[initFramework]", protocol.c_str());
    }
    return Error();
}
}  // namespace

Error initFramework() { return init_all(true); }
Error initFrameworkNoFatalForTest() { return init_all(false); }

}  // namespace gbsignal::framework
