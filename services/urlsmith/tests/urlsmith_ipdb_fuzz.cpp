// Any bytes as an ipdb city database file: refused or read, never a read
// outside the file.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "urlsmith/selector/ipdb.h"

// A refused file ends the run at once, and only one that Open accepts is queried. The lookup
// addresses include both ends of the IPv4 range.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<urlsmith::selector::IPDBCity> db;
    if (urlsmith::selector::IPDBCity::Open(std::string(reinterpret_cast<const char *>(data), size), db).ok()) {
        std::map<std::string, std::string> m;
        for (const char *ip : {"1.0.0.1", "0.0.0.0", "255.255.255.255", "10.1.2.3"}) db->FindMap(ip, "CN", m);
    }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const std::string s = urlsmith::selector::BuildIPDBForTest(
        {"country_name", "region_name", "isp_domain"},
        {{"1.0.0.0/24", {"a", "b", "c"}}, {"10.0.0.0/8", {"d", "e", "f"}}, {"255.255.255.255/32", {"g", "h", "i"}}});
    out->emplace_back(s.begin(), s.end());
    return out->size();
}
