// The address correction and the service-URL splitting on arbitrary texts
// (both read addresses a device wrote).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/ovf_search.h"
#include "core/ovf_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // the readers see C texts
    char out[256];
    ovf_correct_uri("203.0.113.7", text.c_str(), out, sizeof out);
    // A corrected address names the device and keeps the rest of the URI.
    if (out[0] && (strstr(out, "://203.0.113.7") == nullptr || strlen(out) >= sizeof out)) __builtin_trap();
    char small[8];
    ovf_correct_uri("203.0.113.7", text.c_str(), small, sizeof small);
    if (strlen(small) >= sizeof small) __builtin_trap();
    SearchedDevInfo_t info{};
    ovf_split_service_url(text.c_str(), &info);
    if (strlen(info.host) >= sizeof info.host || strlen(info.path) >= sizeof info.path) __builtin_trap();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {"http://10.0.0.5:8080/onvif/Media", "rtsp://10.0.0.5/Streaming/Channels/101?x=1",
                           "http://192.168.1.20:8000/onvif/device_service http://[fe80::1]/onvif/device_service",
                           "http://camera.local/onvif", "http://1.2.3.4:/x", "http://9999.1.1.1:99999999999/a"};
    for (const char *s : seeds) out->emplace_back(s, s + strlen(s));
    return out->size();
}
