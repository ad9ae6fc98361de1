// Randomized send_cmd bodies through every device and inner method handler
// of the platform gateway against the test driver, and the texts the API
// reads from outside: the path's id split and the fourteen-digit times.
//
// The first byte picks the handler; the rest is the body (or the path id).
// Every device handler must return a record with "method" and an integer
// "error.errorcode"; an inner handler a record of that shape or null; an id
// that the split accepts carries no byte outside its alphabet.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "federator/service/restful/api.h"
#include "federator/tests/test_driver.h"
#include "federator/utils/utils.h"
#include "log/log.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

std::shared_ptr<federator::test::TestDriver> drv()
{
    static auto d = [] {
        auto x = std::make_shared<federator::test::TestDriver>();
        federator::driver::RegisterDriver(federator::driver::kAccessGB28181, x);
        return x;
    }();
    return d;
}

// P1 present (an inner method may have deleted it), its call log empty.
void install()
{
    auto p = drv()->Get("P1");
    if (!p) {
        p = drv()->Add("P1", "lan");
        p->SetRecords("20240101000000", {{"a", "20240101100000", "20240101110000", "normal", 0}});
    }
    p->ClearCalls();
}

bool inAlphabet(const std::string &s)
{
    for (unsigned char c : s)
        if (!(isalnum(c) || c == '-' || c == '.')) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    svc::log::SetLevel(svc::log::kFatal);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *bodies[] = {
        R"({"method":"set_realtime_addr","request_id":"1","param":{"session_id":"s","server_ip":"1.2.3.4","server_port":30000}})",
        R"({"method":"get_record_list","param":{"starttime":"20240101000000","endtime":"20240103120000","channelid":1}})",
        R"({"method":"playback_skip","param":{"session_id":"s","start_time":"20240101080000","start_pos":"1704067800"}})",
        R"({"method":"ptz_zoom_zone","param":{"cmd":192,"zoneinfo":{"x":1,"y":2,"w":3,"h":4}}})",
        R"({"method":"add_platform","param":{"platform_id":"P2","access_protocol":"GBCascadePlatform"}})",
        R"({"method":"update_platform","param":{"access_protocol":"GBCascadePlatform","platform_id":"P1","stream_transport_mode":"TCP"}})",
        "P1_D1",
    };
    for (size_t i = 0; i < sizeof(bodies) / sizeof(*bodies); ++i) {
        const size_t n = strlen(bodies[i]);
        std::vector<uint8_t> v;
        v.reserve(1 + n);  // room for both: GCC 12 misreads the growth path of insert as out of bounds
        v.push_back(static_cast<uint8_t>(i * 37));
        v.insert(v.end(), bodies[i], bodies[i] + n);
        out->push_back(v);
    }
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    install();
    const uint8_t pick = data[0];
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);

    const auto &device = federator::restful::DeviceMethods();
    const auto &inner = federator::restful::InnerMethods();
    const size_t total = device.size() + inner.size();
    size_t k = pick % total;
    if (k < device.size()) {
        auto it = device.begin();
        std::advance(it, k);
        nlohmann::ordered_json r = it->second(federator::driver::kAccessGB28181, "P1", "D1", body);
        check(r.is_object() && r.contains("method") && r["error"]["errorcode"].is_number_integer());
    } else {
        auto it = inner.begin();
        std::advance(it, k - device.size());
        nlohmann::ordered_json r = it->second(1, body);
        check(r.is_null() || (r.is_object() && r["error"]["errorcode"].is_number_integer()));
    }

    std::string p, d;
    if (federator::restful::SplitPathID(body, p, d)) check(inAlphabet(p) && inAlphabet(d) && !p.empty());
    int64_t t = 0;
    if (federator::utils::ParseTime14UTC(body, t)) check(federator::utils::FormatTime14UTC(t) == body);
    return 0;
}
