// rtsp_pull: pulls one RTSP stream with the RTSP client library and writes
// what it receives as elementary streams: the video as Annex-B H.264/H.265,
// the audio as ADTS AAC or raw G.711, one access unit or audio frame at a
// time.  A list of the frames (type, time stamp, size, key flag) may be
// written beside them.
//
//   rtsp_pull [options] URL
//     --video FILE        video elementary stream
//     --audio FILE        audio elementary stream
//     --ts FILE           H.264/H.265 video and AAC audio multiplexed as MPEG-TS
//     --frames FILE       one line per frame: "<v|a> <ts ms> <bytes> <key 0|1>"
//     --udp               RTP over UDP (default: interleaved on the RTSP connection)
//     --credentials FILE  "user:password" on its first line (else the URL's own)
//     --seconds N         stop (TEARDOWN) after N seconds of playing (default 5)
//     --max-frames N      stop after N video (or, without video, audio) frames
//     --log-dir DIR       library log in DIR/rtsp_pull.log (default: standard output)
//     --talk FILE         also open the ONVIF audio back channel and send FILE's
//                         bytes over it (G.711: 160-byte frames every 20 ms;
//                         AAC: its ADTS frames, one every 64 ms)
//     --talk-only         with --talk: set up the back channel alone (no media received)
//
// Standard output: "EVENT <code>" per library event, "META ..." when the
// media are known, and "DONE video=<n> audio=<n> keys=<n>" at the end.
// Credentials are never printed; the URL is printed without them.
// Exit status: 0 played and stopped, 2 authentication failed (event 33),
// 3 closed or timed out before the end, 4 bad arguments, 5 no frames.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "mpeg/mpeg-ts.h"
#include "rtsp_api.h"

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int last_final = 0;
    bool playing = false;
    FILE *video = nullptr;
    FILE *audio = nullptr;
    FILE *frames = nullptr;
    long video_frames = 0, audio_frames = 0, keys = 0;
    long max_frames = 0;
    bool enough = false;
    // MPEG-TS: the multiplexer and its streams, made at the first frame
    // from the media the SDP announced.
    FILE *ts_file = nullptr;
    mpeg_ts_t *ts = nullptr;
    bool ts_streams = false;
    int ts_video = -1, ts_audio = -1;
};

void *ts_alloc(void *, size_t bytes) { return malloc(bytes); }
void ts_free(void *, void *packet) { free(packet); }
int ts_write(void *param, const void *packet, size_t bytes)
{
    return fwrite(packet, 1, bytes, static_cast<State *>(param)->ts_file) == bytes ? 0 : -1;
}

void ts_frame(State *s, void *h, int type, const unsigned char *data, int len, unsigned long ts)
{
    if (!s->ts_streams) {
        s->ts_streams = true;
        RtspMediaMetaData m{};
        if (RTSP_GetMediaMetaData(h, &m) == 0) {
            if (m.nVideoCodec == RTSP_CODEC_H264) s->ts_video = mpeg_ts_add_stream(s->ts, PSI_STREAM_H264, nullptr, 0);
            if (m.nVideoCodec == RTSP_CODEC_H265) s->ts_video = mpeg_ts_add_stream(s->ts, PSI_STREAM_H265, nullptr, 0);
            if (m.nAudioCodec == RTSP_CODEC_AAC) s->ts_audio = mpeg_ts_add_stream(s->ts, PSI_STREAM_AAC, nullptr, 0);
        }
    }
    const int pid = type == RTSP_FRAME_AUDIO ? s->ts_audio : s->ts_video;
    if (pid < 0) return;
    const int64_t pts = (int64_t)ts * 90;
    mpeg_ts_write(s->ts, pid, type == RTSP_FRAME_VIDEO_KEY ? MPEG_FLAG_IDR_FRAME : 0, pts, pts, data, (size_t)len);
}

void on_event(void *, int code, void *user)
{
    State *s = static_cast<State *>(user);
    printf("EVENT %d\n", code);
    fflush(stdout);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (code == RTSP_EVENT_PLAYING) s->playing = true;
    if (code == RTSP_EVENT_CLOSED || code == RTSP_EVENT_REQUEST_FAILED || code == RTSP_EVENT_AUTH_FAILED ||
        code == RTSP_EVENT_DATA_TIMEOUT || code == RTSP_EVENT_REDIRECT)
        s->last_final = code;
    s->cv.notify_all();
}

void on_frame(void *h, int type, const unsigned char *data, int len, unsigned long ts, RtspMediaMetaData *meta,
              void *user)
{
    State *s = static_cast<State *>(user);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (meta)
        printf("META video=%d %dx%d fps=%.3f audio=%d rate=%d channels=%d\n", meta->nVideoCodec, meta->nVideoWidth,
               meta->nVideoHeight, meta->dbVideoFramerate, meta->nAudioCodec, meta->nAudioSampleRate,
               meta->nAudioChannels);
    const bool video = type == RTSP_FRAME_VIDEO_KEY || type == RTSP_FRAME_VIDEO;
    if (video) {
        s->video_frames++;
        if (type == RTSP_FRAME_VIDEO_KEY) s->keys++;
        if (s->video) fwrite(data, 1, (size_t)len, s->video);
    } else if (type == RTSP_FRAME_AUDIO) {
        s->audio_frames++;
        if (s->audio) fwrite(data, 1, (size_t)len, s->audio);
    }
    if (s->ts && (video || type == RTSP_FRAME_AUDIO)) ts_frame(s, h, type, data, len, ts);
    if (s->frames && (video || type == RTSP_FRAME_AUDIO))
        fprintf(s->frames, "%c %lu %d %d\n", video ? 'v' : 'a', ts, len, type == RTSP_FRAME_VIDEO_KEY ? 1 : 0);
    if (s->max_frames > 0 && (s->video_frames >= s->max_frames || (!s->video && s->audio_frames >= s->max_frames))) {
        s->enough = true;
        s->cv.notify_all();
    }
}

// Sends the file over the back channel at its real pace; 0, or 6 when the
// library refused a frame.
int send_talk(void *h, const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int rate = 0, channels = 0, codec = 0;
    if (RTSP_GetTalkAudioMeta(h, &rate, &channels, &codec) != 0) {
        fprintf(stderr, "rtsp_pull: the server offers no back channel\n");
        return 6;
    }
    printf("TALK codec=%d rate=%d channels=%d\n", codec, rate, channels);
    size_t off = 0;
    unsigned ts = 0;
    auto next = std::chrono::steady_clock::now();
    while (off < data.size()) {
        size_t n = 160;
        int step_ms = 20;
        unsigned ts_step = 160;
        if (codec == RTSP_CODEC_AAC) {
            if (data.size() - off < 7) break;
            const unsigned char *p = (const unsigned char *)data.data() + off;
            n = ((size_t)(p[3] & 3) << 11) | ((size_t)p[4] << 3) | (p[5] >> 5);
            if (n < 7 || off + n > data.size()) break;
            step_ms = rate > 0 ? (int)(1024 * 1000 / rate) : 64;
            ts_step = 1024;
        }
        if (n > data.size() - off) n = data.size() - off;
        int r = RTSP_PushAudioFrame(h, (const unsigned char *)data.data() + off, (int)n, ts);
        if (r != 0) {
            fprintf(stderr, "rtsp_pull: talk frame refused: %d\n", r);
            return 6;
        }
        off += n;
        ts += ts_step;
        next += std::chrono::milliseconds(step_ms);
        std::this_thread::sleep_until(next);
    }
    printf("TALK sent=%zu\n", off);
    return 0;
}

void usage()
{
    fprintf(stderr,
            "usage: rtsp_pull [--video F] [--audio F] [--ts F] [--frames F] [--udp] [--credentials F] [--seconds N]\n"
            "                 [--max-frames N] [--log-dir D] URL\n");
}

}  // namespace

int main(int argc, char **argv)
{
    std::string url, video, audio, frames, cred_file, log_dir, ts_path;
    bool udp = false;
    double seconds = 5;
    long max_frames = 0;
    std::string talk;
    bool talk_only = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(4);
            }
            return argv[++i];
        };
        if (a == "--video") video = next();
        else if (a == "--audio") audio = next();
        else if (a == "--frames") frames = next();
        else if (a == "--ts") ts_path = next();
        else if (a == "--udp") udp = true;
        else if (a == "--credentials") cred_file = next();
        else if (a == "--seconds") seconds = atof(next().c_str());
        else if (a == "--max-frames") max_frames = atol(next().c_str());
        else if (a == "--log-dir") log_dir = next();
        else if (a == "--talk") talk = next();
        else if (a == "--talk-only") talk_only = true;
        else if (!a.empty() && a[0] != '-' && url.empty()) url = a;
        else {
            usage();
            return 4;
        }
    }
    if (url.empty()) {
        usage();
        return 4;
    }
    std::string user, password;
    if (!cred_file.empty()) {
        std::ifstream in(cred_file);
        std::string line;
        if (!in || !std::getline(in, line) || line.find(':') == std::string::npos) {
            fprintf(stderr, "rtsp_pull: %s holds no user:password line\n", cred_file.c_str());
            return 4;
        }
        user = line.substr(0, line.find(':'));
        password = line.substr(line.find(':') + 1);
    }

    State s;
    s.max_frames = max_frames;
    if (!video.empty() && !(s.video = fopen(video.c_str(), "wb"))) return 4;
    if (!audio.empty() && !(s.audio = fopen(audio.c_str(), "wb"))) return 4;
    if (!frames.empty() && !(s.frames = fopen(frames.c_str(), "w"))) return 4;
    static const mpeg_ts_func_t ts_funcs = {ts_alloc, ts_free, ts_write};
    if (!ts_path.empty()) {
        if (!(s.ts_file = fopen(ts_path.c_str(), "wb"))) return 4;
        s.ts = mpeg_ts_create(&ts_funcs, &s);
        if (!s.ts) return 4;
    }

    if (RTSP_Init(2, log_dir.c_str(), log_dir.empty() ? "" : "rtsp_pull.log") != 0) {
        fprintf(stderr, "rtsp_pull: the library did not start\n");
        return 4;
    }
    void *h = RTSP_Connect(url.c_str(), user.c_str(), password.c_str(), udp ? "udp" : "tcp", talk.empty() ? 0 : (talk_only ? 1 : 2),
                           nullptr);
    if (!password.empty()) memset(&password[0], 0, password.size());
    if (!h) {
        fprintf(stderr, "rtsp_pull: not an RTSP URL\n");
        RTSP_UnInit();
        return 4;
    }
    RTSP_RegisteCallback(h, on_event, on_frame, &s);

    int status = 0;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        // Until playing (bounded by the library's own time-outs, which end
        // in a final event).
        s.cv.wait(lock, [&]() { return s.playing || s.last_final != 0; });
        if (s.playing && s.last_final == 0 && !talk.empty()) {
            lock.unlock();
            status = send_talk(h, talk);
            lock.lock();
        }
        if (s.playing && s.last_final == 0) {
            s.cv.wait_for(lock, std::chrono::duration<double>(seconds),
                          [&]() { return s.last_final != 0 || s.enough; });
        }
        if (s.last_final == RTSP_EVENT_AUTH_FAILED) status = 2;
        else if (s.last_final != 0) status = 3;
        else if (!s.playing) status = 3;
    }
    RTSP_Close(h);
    RTSP_UnInit();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (status == 0 && s.video_frames == 0 && s.audio_frames == 0) status = 5;
    printf("DONE video=%ld audio=%ld keys=%ld\n", s.video_frames, s.audio_frames, s.keys);
    fflush(stdout);
    if (s.video) fclose(s.video);
    if (s.audio) fclose(s.audio);
    if (s.frames) fclose(s.frames);
    if (s.ts) mpeg_ts_destroy(s.ts);
    if (s.ts_file) fclose(s.ts_file);
    return status;
}
