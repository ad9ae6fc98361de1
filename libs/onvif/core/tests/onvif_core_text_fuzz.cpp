// Texts a device writes that the PTZ and encoder objects read: Media 2
// number lists ("25 15 10") and preset tokens used as the form of new ones.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/ovf_ptz.h"
#include "core/ovf_venc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // the readers see C texts
    std::vector<int> list = ovf_number_list(text.c_str());
    // At most 255 whole numbers, none below 1, ascending.
    if (list.size() > 255 || !std::is_sorted(list.begin(), list.end())) __builtin_trap();
    for (int v : list)
        if (v < 1) __builtin_trap();
    int n = size >= 2 ? (data[0] << 8 | data[1]) - 1000 : 5;
    char out[32];
    if (ovf_preset_token(text.c_str(), n, out, sizeof out)) {
        if (strlen(out) >= sizeof out) __builtin_trap();
        // A template without digits gives the number alone.
        if (strpbrk(text.c_str(), "0123456789") == nullptr && std::to_string(n) != out) __builtin_trap();
    } else if (out[0]) {
        __builtin_trap();  // a token that does not fit is not handed out cut
    }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {"0.5 1 2 25 30", "25 15 10", "1 100", "Preset001", "A01B", "PTZ", "preset_1",
                           "1e308 -5 nan inf 3", "Preset_of_a_much_longer_n_0001"};
    for (const char *s : seeds) out->emplace_back(s, s + strlen(s));
    return out->size();
}
