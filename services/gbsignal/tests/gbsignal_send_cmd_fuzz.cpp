// Randomized send_cmd bodies through every method handler of the gateway
// against a fake driver, and the texts the handlers read: the body reader,
// the masked log form of a body and the time-layout converter.
//
// The first byte picks the method (or the converter's layouts); the rest is
// the body.  Every handler must return a reply record with an "error"
// member; a masked body must never contain a secret's value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "gbsignal/service/restful/api.h"
#include "gbsignal/service/restful/json_in.h"
#include "gbsignal/utils/utils.h"
#include "log/log.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

std::shared_ptr<gbtest::FakeDriver> driver()
{
    static std::shared_ptr<gbtest::FakeDriver> d = [] {
        auto x = std::make_shared<gbtest::FakeDriver>();
        auto dev = x->add("34020000001320000001");
        dev->sessions = {"s1"};
        return x;
    }();
    return d;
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
        R"({"method":"set_realtime_addr","request_id":"1","param":{"session_id":"s2","channel_index":1,"stream_id":1,"server_ip":"1.2.3.4","server_port":30000}})",
        R"({"method":"media_keep_alive","request_id":"2","param":{"das_port":"1","session_list":[{"session_id":"s1","device_id":"34020000001320000001","vod":{"start_time":"20240101000000"}}]}})",
        R"({"method":"update_device","param":{"device_id":"34020000001320000001","enable_auth":true,"password":"pw"}})",
        R"({"method":"add_gb_channel","param":{"device_id":"34020000001320000001","channels":[{"channel_index":1,"channel_id":"x"}]}})",
        R"({"method":"keep_alive","param":{"session_id":"s1","start_time":"20240102030405"}})",
    };
    for (size_t i = 0; i < sizeof(bodies) / sizeof(*bodies); ++i) {
        const size_t n = strlen(bodies[i]);
        std::vector<uint8_t> v;
        v.reserve(1 + n);  // room for both: GCC 12 misreads the growth path of insert as out of bounds
        v.push_back(static_cast<uint8_t>(i));
        v.insert(v.end(), bodies[i], bodies[i] + n);
        out->push_back(v);
    }
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);

    const auto &methods = gbsignal::restful::Methods();
    auto it = methods.begin();
    std::advance(it, pick % methods.size());
    nlohmann::ordered_json reply = it->second.handler(driver(), "34020000001320000001", body);
    check(reply.is_object() && reply.contains("error") && reply.contains("method"));
    check(reply["error"]["errorcode"].is_number_integer());

    nlohmann::json doc;
    if (gbsignal::restful::ParseObject(body, doc).ok()) {
        gbsignal::restful::Fields f(&doc);
        std::string s;
        int64_t n = 0;
        f.Str("method", s);
        f.Obj("param").Int("channel_index", n);
        (void)f.Err();
    }

    std::string masked = gbsignal::utils::LoggableBody(body);
    if (body.find("\"password\":\"fuzzsecret\"") != std::string::npos) check(masked.find("fuzzsecret") == std::string::npos);

    std::string t = gbsignal::utils::ConvertTimeFormat(0, body, pick % 8, (pick / 8) % 8);
    if (!t.empty()) {
        // What was written reads back in its own layout.
        check(!gbsignal::utils::ConvertTimeFormat(0, t, (pick / 8) % 8, (pick / 8) % 8).empty());
    }
    return 0;
}
