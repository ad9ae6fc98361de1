// Randomized upstream frames for the per-stream hub: any frame type and
// encode information (video codec changes, picture sizes, frame rates with
// a zero denominator, audio codecs), and frame bytes built from NAL units
// (access unit delimiters and SEI before or without parameter sets,
// truncated units, mixed start codes) or plain garbage.  The hub must drop
// what it cannot package and never crash; the playlists it then renders
// must stay well formed and its kept segments bounded.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "dash_config.h"
#include "dash_source.h"
#include "hls/hls_manager.h"
#include "net/tolm_connection.h"
#include "tolm/ostnet_message.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

class StubUpstream : public TolmConnection {
public:
    StubUpstream() : TolmConnection(-1, 78, CONN_TOLM, nullptr, false) {}
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override {}
    int parse_message(char *, int) override { return 0; }
};

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
};

DashSource *g_source = nullptr;
StubUpstream *g_up = nullptr;
uint64_t g_ts = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    static DashConfig config;
    g_source = new DashSource("live", "FUZZ_1_01", nullptr, config);
    g_up = new StubUpstream();
    g_source->add_device_conn(g_up);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    // Now and then the upstream side goes and comes back.
    if (r.byte() == 0xFF) {
        g_source->del_device_conn(g_up);
        g_source->add_device_conn(g_up);
    }
    int frames = 1 + r.byte() % 24;
    for (int i = 0; i < frames && r.n > 0; ++i) {
        uint8_t kind = r.byte();
        ZuqEncodeInfo info{};
        info.infoType = kind & 3;
        info.VideoInfo.codecType = (kind >> 2) & 3;  // 0..3: unknown, H.264, H.265, unknown
        info.VideoInfo.frameRateNum = r.byte();
        info.VideoInfo.frameRateDen = r.byte() % 3;  // 0 included
        info.VideoInfo.width = (uint16_t)(r.byte() % 2 ? 320 : 640);
        info.VideoInfo.height = 240;
        info.AudioInfo.codecType = (kind & 0x10) ? 1 : 4;  // G.711 A-law or AAC
        info.AudioInfo.channelNum = 1 + r.byte() % 2;
        info.AudioInfo.sampleRate = r.byte() % 2 ? 16000 : 4;
        uint32_t type = 249 + (kind >> 5) % 4;  // audio, key, P, other
        // Frame bytes: NAL units with start codes, or what is left.
        std::vector<uint8_t> bytes;
        int units = r.byte() % 6;
        for (int u = 0; u < units && r.n > 0; ++u) {
            if (r.byte() % 2) bytes.push_back(0);
            bytes.insert(bytes.end(), {0, 0, 1});
            uint8_t nal = r.byte();
            bytes.push_back(nal);
            int len = r.byte() % 48;
            for (int k = 0; k < len && r.n > 0; ++k) bytes.push_back(r.byte());
        }
        if (units == 0) {
            int len = r.byte();
            for (int k = 0; k < len && r.n > 0; ++k) bytes.push_back(r.byte());
        }
        if (bytes.empty()) bytes.push_back(0);
        g_ts += r.byte() % 4 == 0 ? 3000 : 40;  // now and then a gap
        ZuqFrameInfo fi{};
        fi.frameType = type;
        fi.pData = bytes.data();
        fi.frameLen = (uint32_t)bytes.size();
        fi.timestamp = g_ts;
        g_source->send_frame_to_fragment(fi, info, type == 250);
    }
    std::string ts = g_source->get_hls_m3u8("t", "u");
    check(ts.empty() || ts.rfind("#EXTM3U\n", 0) == 0);
    std::string mp4 = g_source->get_hls_fmp4_m3u8("t", "u");
    check(mp4.empty() || mp4.rfind("#EXTM3U\n", 0) == 0);
    if (HlsManager *m = g_source->get_ts_packager()) check(m->playlist().entries().size() <= DASH_KEPT_SEGMENTS);
    return 0;
}
