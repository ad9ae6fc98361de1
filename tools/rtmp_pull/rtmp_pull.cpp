// Plays one RTMP stream through the vrx library and writes what arrives:
// H.264 in Annex B, AAC with ADTS headers, G.711 as raw samples.  It ends
// after the frames or seconds asked for, or when the server ends the
// session; the events and the metadata are printed on standard error.
//
//   rtmp_pull [--video FILE] [--audio FILE] [--frames N] [--seconds N] URL
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "codec/mpeg4_aac.h"
#include "vrx.h"

namespace {

struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    long video_frames = 0;
    long audio_frames = 0;
    long max_frames = 0;
    FILE *video = nullptr;
    FILE *audio = nullptr;
    bool have_aac = false;
    mpeg4_aac_t aac{};
};

State g_state;

void on_event(void *, void *, int type, const char *text)
{
    fprintf(stderr, "event %d %s\n", type, text ? text : "");
    if (type == VRX_EVENTTYPE_CONNECTFAILED || type == VRX_EVENTTYPE_DISCONNECTED) {
        std::lock_guard<std::mutex> l(g_state.lock);
        g_state.ended = true;
        g_state.changed.notify_all();
    }
}

void on_data(void *, void *, int type, void *data, int length, int timestamp, int)
{
    std::lock_guard<std::mutex> l(g_state.lock);
    if (type == VRX_DATATYPE_METADATA && length == (int)sizeof(VRX_METADATA)) {
        const VRX_METADATA *m = (const VRX_METADATA *)data;
        fprintf(stderr, "metadata width=%d height=%d audio=%d rate=%d bits=%d channels=%d\n", m->width, m->height,
                m->audioType, m->sampleRate, m->bitsPerSample, m->channels);
    } else if (type == VRX_DATATYPE_AAC_CONFIG) {
        g_state.have_aac = mpeg4_aac_audio_specific_config_load((const uint8_t *)data, (size_t)length, &g_state.aac) == 0;
    } else if (type == VRX_DATATYPE_H264_I || type == VRX_DATATYPE_H264_P) {
        if (g_state.video) fwrite(data, 1, (size_t)length, g_state.video);
        ++g_state.video_frames;
        if (g_state.max_frames > 0 && g_state.video_frames >= g_state.max_frames) {
            g_state.ended = true;
            g_state.changed.notify_all();
        }
    } else if (type == VRX_DATATYPE_AAC) {
        uint8_t adts[7];
        if (g_state.audio && g_state.have_aac &&
            mpeg4_aac_adts_save(&g_state.aac, (size_t)length, adts, sizeof(adts)) == 7) {
            fwrite(adts, 1, 7, g_state.audio);
            fwrite(data, 1, (size_t)length, g_state.audio);
        }
        ++g_state.audio_frames;
    } else if (type == VRX_DATATYPE_G711A || type == VRX_DATATYPE_G711U) {
        if (g_state.audio) fwrite(data, 1, (size_t)length, g_state.audio);
        ++g_state.audio_frames;
    }
    (void)timestamp;
}

int usage()
{
    fprintf(stderr, "usage: rtmp_pull [--video FILE] [--audio FILE] [--frames N] [--seconds N] rtmp://HOST[:PORT]/APP/STREAM\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *url = nullptr;
    const char *video = nullptr;
    const char *audio = nullptr;
    long seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--video" && i + 1 < argc) {
            video = argv[++i];
        } else if (a == "--audio" && i + 1 < argc) {
            audio = argv[++i];
        } else if (a == "--frames" && i + 1 < argc) {
            g_state.max_frames = strtol(argv[++i], nullptr, 10);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = strtol(argv[++i], nullptr, 10);
        } else if (url == nullptr && a.rfind("--", 0) != 0) {
            url = argv[i];
        } else {
            return usage();
        }
    }
    if (url == nullptr) return usage();
    if (video && !(g_state.video = fopen(video, "wb"))) {
        perror(video);
        return 1;
    }
    if (audio && !(g_state.audio = fopen(audio, "wb"))) {
        perror(audio);
        return 1;
    }
    VRX_RegisterCallback(on_event, on_data);
    void *h = VRX_Connect(url, 0, 0, nullptr);
    if (h == nullptr) {
        fprintf(stderr, "cannot open %s\n", url);
        return 1;
    }
    {
        std::unique_lock<std::mutex> l(g_state.lock);
        g_state.changed.wait_for(l, std::chrono::seconds(seconds), [] { return g_state.ended; });
    }
    VRX_Close(h);
    std::lock_guard<std::mutex> l(g_state.lock);
    if (g_state.video) fclose(g_state.video);
    if (g_state.audio) fclose(g_state.audio);
    fprintf(stderr, "frames video=%ld audio=%ld\n", g_state.video_frames, g_state.audio_frames);
    return g_state.video_frames > 0 ? 0 : 1;
}
