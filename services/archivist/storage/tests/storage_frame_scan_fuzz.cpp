// Randomized frame files (cut, corrupt, hostile lengths) read back from an
// object store: the scanner that rebuilds a lost index keeps only whole
// frames inside its input, its index names key frames inside them in
// order, and feeding the bytes in pieces gives what feeding them at once
// gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/packager/index_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    data++, size--;
    archivist::storage::FrameFileScanner whole(1700000000000LL), pieces(1700000000000LL);
    whole.Feed(data, size);
    for (size_t pos = 0; pos < size; pos += piece) pieces.Feed(data + pos, size - pos < piece ? size - pos : piece);
    if (whole.WholeBytes() < 0 || (size_t)whole.WholeBytes() > size) __builtin_trap();
    if (whole.WholeBytes() != pieces.WholeBytes() || whole.Frames() != pieces.Frames()) __builtin_trap();
    if (!(whole.Index() == pieces.Index())) __builtin_trap();
    int64_t end = 0;
    for (const auto &r : whole.Index()) {
        if (r.Offset < end || r.Size < 17 || r.Offset + r.Size > whole.WholeBytes()) __builtin_trap();
        if (data[r.Offset + 3] != 250) __builtin_trap();
        end = r.Offset + r.Size;
    }
    if (archivist::storage::ParseIndexFile(whole.IndexFile()).size() != whole.Index().size()) __builtin_trap();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    // Three frames (key, other, key) behind a piece size byte.
    std::vector<uint8_t> s{7};
    const uint8_t types[] = {250, 251, 250};
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> h{'z', 'u', 'q', types[i], 0, 0, 0, 20, 0, 0, 1, 0x8b, 0, 0, 0, (uint8_t)(40 * i), 0};
        s.insert(s.end(), h.begin(), h.end());
        s.insert(s.end(), 20, (uint8_t)i);
    }
    out->push_back(s);
    std::vector<uint8_t> cut(s.begin(), s.end() - 5);
    out->push_back(cut);
    return out->size();
}
