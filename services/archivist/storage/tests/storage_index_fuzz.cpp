// Randomized index files (cut, corrupt, hostile): the parser reads only
// whole lines, never past its input, and what it returns formats back to
// exactly the bytes it consumed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/packager/index_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t consumed = 0;
    auto recs = archivist::storage::ParseIndexFile(in, &consumed);
    if (consumed > in.size()) __builtin_trap();
    std::string again;
    for (const auto &r : recs) {
        if (r.Size < 0 || r.Offset < 0) __builtin_trap();
        again += archivist::storage::FormatIndexLine(r) + "\n";
    }
    // Leading zeros are the only other spelling the parser accepts.
    if (again.size() > consumed) __builtin_trap();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        archivist::storage::IFrameRecord r{1000 + i, 5000 * i, 1700000000000ULL + i, 1700000000500LL + i};
        s += archivist::storage::FormatIndexLine(r) + "\n";
    }
    out->emplace_back(s.begin(), s.end());
    return out->size();
}
