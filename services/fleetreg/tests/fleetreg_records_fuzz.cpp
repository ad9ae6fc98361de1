// Any bytes as the body of every registry route, and as a gateway's service
// record: the decoders refuse or accept, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fleetreg/core/digest.h"
#include "fleetreg/core/records.h"
#include "fleetreg/core/service_monitor.h"

// The results of the calls are ignored on purpose: refusing an input is as good as accepting it,
// and only a crash or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Built with the explicit size, so zero bytes inside the input do not cut it short.
    std::string text(reinterpret_cast<const char *>(data), size);
    fleetreg::GBOnlineAuthReq a;
    fleetreg::Decode(text, a);
    fleetreg::AddDeviceReq b;
    fleetreg::Decode(text, b);
    fleetreg::BatchDeleteReq c;
    fleetreg::Decode(text, c);
    fleetreg::Update28181DeviceReq d;
    fleetreg::Decode(text, d);
    fleetreg::GBChannelReq e;
    fleetreg::Decode(text, e);
    fleetreg::AccessServerInfo info;
    std::string why;
    // The fixed prefix lets the input reach the address part of the key. Those bytes may hold
    // further colons, which changes the number of key parts, and substr accepts a text shorter
    // than 16.
    fleetreg::ParseServerInfo("PAAS:GBSIGNAL:ONVIF:" + text.substr(0, 16), text, info, why);
    fleetreg::digest::Ip2Int(text);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    // The seeds cover a bare null, a null channel, a list of strings, a service record and a plain
    // address. The channel_index 18446744073709551615 is 2^64 - 1, which does not fit a signed
    // 64-bit integer.
    std::vector<std::string> seeds = {
        "null",
        "{\"sip_auth_password\":\"p\",\"enable_auth\":true,\"channels\":[{\"channel_index\":1,\"channel_id\":\"x\"},null]}",
        "{\"devices\":[\"a\",\"b\"],\"access_protocol\":\"\"}",
        "{\"channels\":[{\"channel_index\":18446744073709551615}]}",
        "{\"addr\":\"1.2.3.4\",\"online_port\":\"5060\",\"local_http_port\":\"8080\",\"payload_device\":\"3\","
        "\"update_time\":\"2024-05-31 10:00:00.123\"}",
        "1.2.3.4"};
    for (auto &s : seeds) out->emplace_back(s.begin(), s.end());
    return out->size();
}
