// Randomized play URLs (as unitdesk answers them) through the URL cutter
// and randomized index files (as devices upload them) through the repair's
// reader.  Neither may read outside its input; what they accept must hold
// together.
#include <cstdint>
#include <string>
#include <vector>

#include "log/log.h"
#include "service/recorder/tolm_puller.h"
#include "service/recorder/unfinished_recording.h"

namespace {

// A trap ends the process, so the fuzzer keeps the input as a crash. Unlike assert, it also works
// in builds with NDEBUG.
void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The initializer of a static runs once, on the first input, so the log level is set before
    // either parser is called.
    static bool quiet = [] {
        svc::log::SetLevel(4);
        return true;
    }();
    (void)quiet;
    // Without a first byte there is no selector, and size - 1 below would wrap around.
    if (size == 0) return 0;
    const std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1) {
        for (const char *mode : {"live", "vod"}) {
            archivist::recorder::TolmPlayURL u;
            if (archivist::recorder::parseTOLMPlayURL(in, mode, u).ok()) {
                check(u.port >= 0 && u.port <= 65535);
                check(u.host.find(':') == std::string::npos);
                check(u.streamName.find('?') == std::string::npos);
                // The three parts are cut from separate stretches of the input, so together they
                // cannot be longer than it.
                check(u.host.size() + u.streamName.size() + u.token.size() <= in.size());
            }
        }
    } else {
        archivist::recorder::QdfLatestInfo info;
        if (archivist::recorder::getRecordingLatestInfoFromQDFfile(in, "2024-03-05 08:00:00", info).ok()) {
            check(info.firstIFrameSize >= 0 && info.frameFileSize >= 0);
            check(info.indexFileSize > 0 && (size_t)info.indexFileSize <= in.size());
            // A time such as "2024-03-05 08:00:00" has 19 characters.
            check(info.endTime.size() == 19);
        }
    }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    auto add = [&](char kind, const std::string &s) {
        // The first byte picks the parser by its lowest bit: 1 leads to the URL cutter, 0 to the
        // index reader.
        std::vector<uint8_t> v{(uint8_t)kind};
        v.insert(v.end(), s.begin(), s.end());
        out->push_back(v);
    };
    add(1, "tolm://10.0.0.5:9000/live/cam7_1?token=abc");
    add(1, "tolm://h:1/vod/x?token=");
    // Each offset is the previous offset plus size: 0 + 100 = 100, then 100 + 200 = 300.
    add(0, "{\"size\":100,\"offset\":0,\"frame_timestamp\":1000,\"system_framestamp\":1}\n"
           "{\"size\":200,\"offset\":100,\"frame_timestamp\":3000,\"system_framestamp\":2}\n"
           "{\"size\":300,\"offset\":300,\"frame_timestamp\":6000,\"system_framestamp\":3}\n");
    return out->size();
}
