// The driver's URL rules on arbitrary texts (stream URIs come from the
// camera): the sub-stream fallback and the back-channel URL keep every
// other part, never grow without bound, and the device-service URL stays
// within its limit and holds no character that would change the request.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "onvif_urls.h"

using namespace extgate::onvif;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string next = nextSubStreamUrl(text);
    // Each raised number grows by at most one digit, per "&" part.
    if (next.size() > text.size() * 2 + 16) __builtin_trap();
    const std::string talk = talkUrlOf(text);
    if (talk.size() > text.size()) __builtin_trap();
    const std::string svc = deviceServiceUrl(text, (unsigned)size);
    if (svc.size() > kDeviceServiceUrlMax) __builtin_trap();
    for (char c : svc)
        if (c == '\r' || c == '\n' || c == ' ' || c == '?' || c == '#' || c == '@') __builtin_trap();
    (void)clockRangeOf(size ? (uint64_t)data[0] << 32 : 0);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {"rtsp://cam/x?channel=1&subtype=0&proto=Onvif", "rtsp://cam/x?channel=1&proto=ONVIF",
                           "&&&subtype=99999999&proto=onvif&", "10.0.0.5", "[fe80::1]",
                           "subtype=&proto=Onvif&subtype=x1"};
    for (const char *s : seeds) out->emplace_back(s, s + strlen(s));
    return out->size();
}
