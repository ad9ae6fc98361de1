// The media files the RTSP benchmark serves, cut the one way both its ends
// need: the feeder packs them, the client checks every frame it gets
// against them.  An Annex-B H.264 file is cut into access units (NAL units
// without start codes, access unit delimiters left out, each unit ended by
// its picture's slice); an ADTS file into raw AAC frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

inline Bytes read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<Bytes> nal_units(const Bytes &d)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= d.size(); i++)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t e = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
        while (k + 1 < starts.size() && e > starts[k] && d[e - 1] == 0) e--;
        out.emplace_back(d.begin() + (long)starts[k], d.begin() + (long)e);
    }
    return out;
}

inline std::vector<std::vector<Bytes>> access_units(const Bytes &d)
{
    std::vector<std::vector<Bytes>> aus;
    std::vector<Bytes> cur;
    for (Bytes &n : nal_units(d)) {
        if (n.empty()) continue;
        const int t = n[0] & 0x1f;
        if (t == 9) continue;
        cur.push_back(std::move(n));
        if (t >= 1 && t <= 5) {
            aus.push_back(std::move(cur));
            cur.clear();
        }
    }
    return aus;
}

// Raw AAC frames of an ADTS file; the first header gives the rate, the
// channels and the AudioSpecificConfig.
inline std::vector<Bytes> adts_frames(const Bytes &d, int *rate, int *channels, Bytes *config)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    std::vector<Bytes> out;
    size_t i = 0;
    while (i + 7 <= d.size() && d[i] == 0xff && (d[i + 1] & 0xf0) == 0xf0) {
        const size_t len = ((size_t)(d[i + 3] & 3) << 11) | ((size_t)d[i + 4] << 3) | (d[i + 5] >> 5);
        const size_t hdr = (d[i + 1] & 1) ? 7 : 9;
        if (len < hdr || i + len > d.size()) break;
        if (out.empty()) {
            const int profile = (d[i + 2] >> 6) + 1, sfi = (d[i + 2] >> 2) & 0xf;
            *channels = ((d[i + 2] & 1) << 2) | (d[i + 3] >> 6);
            *rate = sfi < 12 ? rates[sfi] : 48000;
            config->push_back((uint8_t)((profile << 3) | (sfi >> 1)));
            config->push_back((uint8_t)(((sfi & 1) << 7) | (*channels << 3)));
        }
        out.emplace_back(d.begin() + (long)(i + hdr), d.begin() + (long)(i + len));
        i += len;
    }
    return out;
}

// Whether audio frame `frame` (1,024 samples at `rate`) is due within the
// 40 ms picture tick `tick`: a looped stream sends the frames due within
// its pictures' ticks and starts again with the first.
inline bool audio_due_in_tick(size_t frame, size_t tick, int rate)
{
    return (double)frame * 1024.0 / rate < (double)(tick + 1) * 0.04;
}

}  // namespace bench
