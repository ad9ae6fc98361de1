// Hostile bytes into the readers of outside texts and blocks: the RFC 3339
// reader (times in unitdesk's answers and in play requests) and the reader
// of length-prefixed datagram blocks.  Neither may read past its input.
#include <cstdint>
#include <string>
#include <vector>

#include "base/tolm_buffer.h"
#include "base/tolm_time.h"

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    for (const char *s : {"2024-03-01T08:00:00.250+08:00", "20240301080000", "2024-03-01 08:00:00",
                          "2024-03-01T08:00:00Z", "2024-03-01T08:00:00-04:30"})
        out->emplace_back(s, s + std::string(s).size());
    std::vector<uint8_t> block = {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 2, 0, 0, 0, 'o', 'k'};
    out->push_back(block);
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    float zone = 0;
    TolmTime::data_time_string_to_int_rfc3339(text.c_str(), y, mo, d, h, mi, s, ms, zone);
    (void)TolmTime::rfc3339_2_utc_timestamp(text.c_str());

    // The block as it is, in a buffer of exactly its size.
    std::vector<char> block(data, data + size);
    BuffUnPackMgr un(block.empty() ? nullptr : block.data(), (int)block.size());
    const char *rec = nullptr;
    int len = 0;
    unsigned x = 0;
    for (int i = 0; i < 100000 && un.unpack(&rec, &len) > 0; i++)
        for (int k = 0; k < len; k += 61) x ^= (unsigned char)rec[k];
    asm volatile("" : : "r"(x));

    // And the same bytes through the FIFO with a small limit.
    TolmBuffer buf;
    buf.SetMaxSize(64);
    for (size_t off = 0; off < size; off += 7) {
        size_t n = size - off < 7 ? size - off : 7;
        if (buf.SaveData(reinterpret_cast<const char *>(data) + off, (int)n) != 0) {
            char *p = nullptr;
            int l = 0;
            buf.GetData(&p, &l);
            buf.PopData(p, l / 2 + 1);
        }
    }
    return 0;
}
