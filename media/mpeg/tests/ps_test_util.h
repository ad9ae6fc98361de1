// Helpers of the PS/TS tests: frames collected from the demultiplexers and
// NAL-unit views of Annex-B data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_media.h"

namespace psgate_test {

struct Frame {
    int stream = 0;
    int codecid = 0;
    int flags = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    std::vector<uint8_t> data;
};

inline int collect(void *param, int stream, int codecid, int flags, int64_t pts, int64_t dts, const void *data,
                   size_t bytes)
{
    auto *v = static_cast<std::vector<Frame> *>(param);
    const auto *p = static_cast<const uint8_t *>(data);
    v->push_back(Frame{stream, codecid, flags, pts, dts, std::vector<uint8_t>(p, p + bytes)});
    return 0;
}

// The NAL units (header byte to the next start code) of a buffer, without
// access unit delimiters.
inline std::vector<std::vector<uint8_t>> nal_payloads(const std::vector<uint8_t> &b)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto &n : qorv::test::h264_nal_units(b.data(), b.size())) {
        if (n.type == 9) continue;
        std::vector<uint8_t> v(b.begin() + (long)n.offset, b.begin() + (long)(n.offset + n.size));
        while (!v.empty() && v.back() == 0) v.pop_back();
        out.push_back(std::move(v));
    }
    return out;
}

inline std::string capture(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

inline std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace psgate_test
