// Texts that arrive from the network (Base64 in SDP and authentication
// headers, addresses in SDP and configuration, URLs in requests) through
// the decoders that read them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "infra/Base64.h"
#include "infra/Logging/Logger.h"
#include "infra/Network/SockAddr.h"
#include "infra/Utils/UrlLog.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Brakmont::Infra::setLogLevel(6);  // the refusals would flood the output
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<unsigned char> out(size + 4);
    int n = Brakmont::Infra::CBase64::decode(out.data(), static_cast<int>(size), text.c_str(), static_cast<int>(size));
    if (n > static_cast<int>(size)) __builtin_trap();
    if (n >= 0) {
        std::vector<char> again(static_cast<size_t>(n) / 3 * 4 + 8);
        int m = Brakmont::Infra::CBase64::encode(again.data(), static_cast<int>(again.size()), out.data(), n);
        if (m < 0) __builtin_trap();
    }
    Brakmont::Infra::CSockAddr a;
    if (a.setAddr(text.c_str(), 80) == 0 && !a.isValid()) __builtin_trap();
    std::string logged = Brakmont::Infra::urlForLog(text);
    if (logged.size() > text.size() || logged.find('?') != std::string::npos) __builtin_trap();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    for (const char *s : {"Zm9vYmFy", "Zg==", "rtsp://u:p@10.0.0.1:554/a?token=x", "::1", "192.168.1.1"})
        out->emplace_back(s, s + strlen(s));
    return out->size();
}
