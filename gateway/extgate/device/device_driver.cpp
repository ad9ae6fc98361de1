#include "device/device_driver.h"

#include <cstring>
#include <map>
#include <mutex>

#include "device/device_log.h"

namespace extgate {

namespace {

// Factories register during static initialisation, in any order of the
// object files: the table is made on first use.
struct FactoryTable {
    std::mutex mutex;
    std::map<std::string, DeviceDriverFactory *> factories;
};

FactoryTable &factoryTable()
{
    static FactoryTable table;
    return table;
}

}  // namespace

void DeviceDriverFactory::RegisterFactory()
{
    const char *name = FactoryName();
    if (!name) return;
    DEV_LOG_INFO << "factory:" << name;
    FactoryTable &t = factoryTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.factories.emplace(name, this);
}

void DeviceDriverFactory::UnregisterFactory()
{
    const char *name = FactoryName();
    if (!name) return;
    FactoryTable &t = factoryTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.factories.find(name);
    if (it != t.factories.end() && it->second == this) t.factories.erase(it);
}

DeviceDriver *DeviceDriverFactory::GetDeviceDriver(const char *name)
{
    if (!name) return nullptr;
    FactoryTable &t = factoryTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.factories.find(name);
    if (it == t.factories.end()) return nullptr;
    return it->second->CreateDeviceDriver();
}

std::string formatEventTime(time_t seconds)
{
    struct tm tmv;
    if (!localtime_r(&seconds, &tmv)) return std::string();
    char buf[64] = {0};
    size_t n = strftime(buf, sizeof buf - 2, "%Y-%m-%dT%H:%M:%S%z", &tmv);
    // %z writes +hhmm: make it +hh:mm.
    if (n < 5) return std::string(buf, n);
    buf[n] = buf[n - 1];
    buf[n - 1] = buf[n - 2];
    buf[n - 2] = ':';
    buf[n + 1] = '\0';
    return std::string(buf, n + 1);
}

}  // namespace extgate
