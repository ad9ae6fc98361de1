// Any bytes as the service configuration file: parsing either fills the
// record or returns an error, never crashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/service_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    svc::config::ServiceConfig cfg;
    std::string text(reinterpret_cast<const char *>(data), size);
    svc::Error err = svc::config::UnmarshalServiceConfig(text, cfg);
    (void)err;
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "log: {level: 1, path: /tmp/x}\nconfiguration_center: local\n",
        "apollo:\n  namespaces: [a, b]\n  app_id: x\nmysql: {port: 3306, max_connections: 0}\n",
        "vosq:\n  buckets: {30days: b}\n  provider: quanlo\ngc_interval: -5\n",
        "redis: {ip: r, port: 6379}\nmaster_redis: {ip: ''}\n",
    };
    for (const char *s : seeds) out->emplace_back(s, s + std::string(s).size());
    return out->size();
}
