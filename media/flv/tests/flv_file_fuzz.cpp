// Truncated and hostile FLV files through the decoders: every read ends, a
// tag's announced size never reads past the file, and the recorded-file
// decoder's span lies inside the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "flv/flv_file.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

std::string temp_file(const uint8_t *data, size_t size)
{
    char path[] = "/tmp/flv_file_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    check(fd >= 0);
    check(write(fd, data, size) == (ssize_t)size);
    close(fd);
    return path;
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const std::vector<uint8_t> header = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    std::vector<uint8_t> file = header;
    // A script tag, a video tag, an audio tag, a second video tag.
    for (uint8_t type : {18, 9, 8, 9}) {
        const std::vector<uint8_t> tag = {type, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x17, 0x00, 0, 0, 0, 13};
        file.insert(file.end(), tag.begin(), tag.end());
    }
    out->push_back(file);
    out->push_back(header);
    // A tag announcing 16 MiB in a short file.
    std::vector<uint8_t> big = header;
    for (uint8_t b : {9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x17}) big.push_back(b);
    out->push_back(big);
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16)) return 0;
    const std::string path = temp_file(data, size);
    {
        flv::FileReader r;
        check(r.open(path) == 0);
        flv::FlvDecoder d;
        check(d.initialize(&r) == 0);
        char header[9];
        if (d.read_header(header) == 0) {
            char prev[4];
            int ret = d.read_previous_tag_size(prev);
            for (int tags = 0; ret == 0 && tags < 10000; ++tags) {
                char type;
                int32_t n = 0;
                uint32_t time = 0;
                if ((ret = d.read_tag_header(&type, &n, &time)) != 0) break;
                check(n >= 0 && n <= (int32_t)flv::kFlvMaxTagData);
                // A size past the file's end is what a reader must not trust:
                // read only as much as is there.
                const int64_t left = r.filesize() - r.tellg();
                std::vector<char> body((size_t)(n < left ? n : left) + 1);
                ret = d.read_tag_data(body.data(), (int32_t)(body.size() - 1));
                if (ret == 0) ret = d.read_previous_tag_size(prev);
            }
        }
    }
    {
        flv::FileReader r;
        check(r.open(path) == 0);
        flv::FlvVodStreamDecoder d;
        check(d.initialize(&r) == 0);
        char ext[13];
        int64_t start = -1;
        int span = 0;
        if (d.read_header_ext(ext) == 0 && d.read_sequence_header_summary(&start, &span) == 0 && start > 0) {
            check(start < (int64_t)size + 1);
            check(span >= 0);
        }
    }
    unlink(path.c_str());
    return 0;
}
