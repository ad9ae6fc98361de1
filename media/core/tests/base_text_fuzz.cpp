// Text helpers fed with arbitrary bytes: decoders and date parsers must not
// read out of bounds, and encoders must round-trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/tolm_time.h"
#include "base/tolm_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string raw(reinterpret_cast<const char *>(data), size);

    if (base64_decode(base64_encode(raw)) != raw) abort();
    if (http_url_decode(http_url_encode(raw)) != raw) abort();
    std::string b = base64_decode(raw);
    if (b.size() > raw.size()) abort();
    std::string u = http_url_decode(raw);
    if (u.size() > raw.size()) abort();

    std::string text(raw.c_str());  // up to the first zero byte, as C callers see it
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, f = 0, z = 0;
    // Texts the parsers refuse only print a complaint; keep the run's output
    // readable by feeding them the shapes they read.
    size_t len = text.size();
    if (len == 14 || len == 19 || len == 25) {
        TolmTime::data_time_string_to_int(text.c_str(), y, mo, d, h, mi, s);
        TolmTime::format_date_time(text.c_str());
    }
    if (len == 14 || len == 19 || (len > 12 && text.find_first_of(".+-", 12) != std::string::npos)) {
        TolmTime::data_time_string_to_int_rfc3339(text.c_str(), y, mo, d, h, mi, s, f, z);
    }

    if (size >= 8) {
        uint64_t us = 0;
        for (int i = 0; i < 8; ++i) us = (us << 8) | data[i];
        us %= 253402300800000000ULL;  // before year 10000
        TolmTime t(us);
        t.to_string();
        t.to_string_ms();
        t.to_rfc3339();
        t.to_string_zone_ms();
        char buf[32];
        rfc822_datetime_format((time_t)(us / 1000000ULL), buf, sizeof(buf));
    }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {"2024-01-02T03:04:05+08:00", "2024-01-02T03:04:05.678-05:00", "2024-01-02 03:04:05",
                           "20240102030405", "YWJjZA==", "a%2Fb+c%zz%", "Zm9vYmFy"};
    for (const char *s : seeds) out->emplace_back(s, s + std::char_traits<char>::length(s));
    return out->size();
}
