// Plays one RTMP stream through the vrx library and writes what arrives:
// H.264 in Annex B, AAC with ADTS headers, G.711 as raw samples, or all of
// it as one FLV file.  It ends after the frames or seconds asked for, or
// when the server ends the session; the events and the metadata are
// printed on standard error.
//
// With --publish it publishes instead: the tags of an FLV file (H.264 with
// G.711 or AAC), in real time by their timestamps, as the program hands a
// vrx publisher its frames; a key-frame request of the server is answered
// by sending the next key frame at once.
//
//   rtmp_pull [--video FILE] [--audio FILE] [--flv FILE] [--frames N] [--seconds N] URL
//   rtmp_pull --publish FILE.flv [--seconds N] URL
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <atomic>
#include <thread>
#include <vector>

#include "codec/mpeg4_aac.h"
#include "flv/flv_muxer.h"
#include "flv/flv_publish_demuxer.h"
#include "rtmp/rtmp_kernel_stream.h"
#include "rtmp/rtmp_metadata.h"
#include "rtmp/rtmp_protocol_stack.h"
#include "vrx.h"
#include "vrx_flv.h"

namespace {

// Shared between the main thread and the library's callbacks. Apart from the atomic counter, what
// changes while a session runs is guarded by lock, and changed is signalled when connected or
// ended may have been set.
struct State {
    std::mutex lock;
    std::condition_variable changed;
    // Set by a failed connection, a disconnect or the frame limit; it ends the wait in main and
    // the sending loop in publish.
    bool ended = false;
    long video_frames = 0;
    long audio_frames = 0;
    // 0 means no limit. It counts video frames only.
    long max_frames = 0;
    FILE *video = nullptr;
    FILE *audio = nullptr;
    // No ADTS header can be built before a decoder configuration has been loaded, so AAC is not
    // written until then.
    bool have_aac = false;
    mpeg4_aac_t aac{};
    // Fed in two ways: by the muxer through to_flv, and directly by on_data for G.711.
    flv_writer_t *flv = nullptr;
    flv_muxer_t *muxer = nullptr;
    // Publishing: the connection is up, the server asked for a key frame.
    bool connected = false;
    // Atomic because on_event raises it before taking the lock and publish reads it without the
    // lock.
    std::atomic<int> keyframe_requests{0};
};

State g_state;

// Serves playing and publishing alike. Each event wakes the waiting thread, which tests its own
// condition again.
void on_event(void *, void *, int type, const char *text)
{
    fprintf(stderr, "event %d %s\n", type, text ? text : "");
    if (type == VRX_EVENTTYPE_INSKEYFRAME) ++g_state.keyframe_requests;
    std::lock_guard<std::mutex> l(g_state.lock);
    if (type == VRX_EVENTTYPE_CONNECTED) g_state.connected = true;
    if (type == VRX_EVENTTYPE_CONNECTFAILED || type == VRX_EVENTTYPE_DISCONNECTED) g_state.ended = true;
    g_state.changed.notify_all();
}

// Holds the lock throughout, file writes included, so main can close the files under the same lock
// without cutting a frame in half.
void on_data(void *, void *, int type, void *data, int length, int timestamp, int)
{
    std::lock_guard<std::mutex> l(g_state.lock);
    // The size is checked before the cast, so a block of another length is not read as this
    // structure.
    if (type == VRX_DATATYPE_METADATA && length == (int)sizeof(VRX_METADATA)) {
        const VRX_METADATA *m = (const VRX_METADATA *)data;
        fprintf(stderr, "metadata width=%d height=%d audio=%d rate=%d bits=%d channels=%d\n", m->width, m->height,
                m->audioType, m->sampleRate, m->bitsPerSample, m->channels);
        if (g_state.muxer) {
            flv_metadata_t fm;
            fm.width = m->width;
            fm.height = m->height;
            // Fixed at 7, the FLV number for H.264, the one video format written here.
            fm.videocodecid = 7;
            // A zero denominator gives a rate of 0 instead of a division by zero; 25000 over 1000
            // gives 25.
            fm.framerate = m->frameRateDen ? (double)m->frameRateNum / m->frameRateDen : 0;
            fm.audiocodecid = m->audioType == VRX_DATATYPE_G711A   ? 7
                              : m->audioType == VRX_DATATYPE_G711U ? 8
                              : m->audioType == VRX_DATATYPE_AAC   ? 10
                                                                   : 0;
            fm.audiosamplerate = m->sampleRate;
            fm.audiosamplesize = m->bitsPerSample;
            fm.stereo = m->channels == 2;
            flv_muxer_metadata(g_state.muxer, &fm);
        }
    } else if (type == VRX_DATATYPE_AAC_CONFIG) {
        // A configuration that fails to load clears the flag, and later AAC frames are counted but
        // not written.
        g_state.have_aac = mpeg4_aac_audio_specific_config_load((const uint8_t *)data, (size_t)length, &g_state.aac) == 0;
    } else if (type == VRX_DATATYPE_H264_I || type == VRX_DATATYPE_H264_P) {
        // Frames that arrive after the count was reached, before the close
        // has stopped the stream, are not written.
        if (g_state.max_frames > 0 && g_state.video_frames >= g_state.max_frames) return;
        if (g_state.video) fwrite(data, 1, (size_t)length, g_state.video);
        // The one timestamp serves as both presentation and decoding time.
        if (g_state.muxer) flv_muxer_avc(g_state.muxer, data, (size_t)length, (uint32_t)timestamp, (uint32_t)timestamp);
        ++g_state.video_frames;
        // The frame that reaches the limit has been written by now; main wakes and closes the
        // session.
        if (g_state.max_frames > 0 && g_state.video_frames >= g_state.max_frames) {
            g_state.ended = true;
            g_state.changed.notify_all();
        }
    } else if (type == VRX_DATATYPE_AAC) {
        // The frames arrive raw, so each needs its own 7-byte header for the file to be playable.
        // A frame whose header cannot be made is skipped.
        uint8_t adts[7];
        if (g_state.audio && g_state.have_aac &&
            mpeg4_aac_adts_save(&g_state.aac, (size_t)length, adts, sizeof(adts)) == 7) {
            fwrite(adts, 1, 7, g_state.audio);
            fwrite(data, 1, (size_t)length, g_state.audio);
        }
        if (g_state.muxer && g_state.have_aac) {
            // The muxer takes the header and the payload as one block, hence the copy.
            std::vector<uint8_t> frame(7 + (size_t)length);
            if (mpeg4_aac_adts_save(&g_state.aac, (size_t)length, frame.data(), 7) == 7) {
                memcpy(frame.data() + 7, data, (size_t)length);
                flv_muxer_aac(g_state.muxer, frame.data(), frame.size(), (uint32_t)timestamp, (uint32_t)timestamp);
            }
        }
        ++g_state.audio_frames;
    } else if (type == VRX_DATATYPE_G711A || type == VRX_DATATYPE_G711U) {
        if (g_state.audio) fwrite(data, 1, (size_t)length, g_state.audio);
        // Goes round the muxer: the one-byte audio tag header is made here and the samples follow
        // it unchanged.
        if (g_state.flv) {
            // Sound format 7 or 8, 8 kHz taken as the lowest rate, 16-bit mono.
            std::vector<uint8_t> tag(1 + (size_t)length);
            // The high four bits are the format and the low four the rest: 0x72 is format 7, rate
            // index 0, 16 bits, mono.
            tag[0] = type == VRX_DATATYPE_G711A ? 0x72 : 0x82;
            memcpy(tag.data() + 1, data, (size_t)length);
            flv_writer_input(g_state.flv, FLV_TYPE_AUDIO, tag.data(), tag.size(), (uint32_t)timestamp);
        }
        ++g_state.audio_frames;
    }
}

// The muxer's output callback; param is the writer given to flv_muxer_create, and the writer's
// result goes back to the muxer.
int to_flv(void *param, int type, int, const void *data, size_t bytes, uint32_t timestamp)
{
    return flv_writer_input(static_cast<flv_writer_t *>(param), type, data, bytes, timestamp);
}

// The FLV file's video tags as Annex-B access units, by the demuxer the
// servers use for their publishers.
class Frames : public flv::PublishDemuxer {
public:
    Frames() : flv::PublishDemuxer(flv::PublishDemuxPolicy{}, 0) {}
    struct Frame {
        int type;
        std::string data;
        uint32_t timestamp;
    };
    // Filled while demux_avc runs; read_flv takes the frames and clears it after each video tag.
    std::vector<Frame> out;

protected:
    int on_video_frame(uint32_t frame_type, const uint8_t *data, int len, int64_t timestamp) override
    {
        out.push_back({frame_type == FRAME_TYPE_I ? VRX_DATATYPE_H264_I : VRX_DATATYPE_H264_P,
                       std::string((const char *)data, (size_t)len), (uint32_t)timestamp});
        return 0;
    }
};

// One call of VRX_SendFrame to come: its data type, its own copy of the payload and its time in
// milliseconds.
struct Item {
    int type;
    std::string data;
    uint32_t timestamp;
};

// Every tag of the file as what a program hands VRX_SendFrame.
bool read_flv(const char *path, std::vector<Item> *items)
{
    vrx::vrx_flv_t f = vrx::vrx_flv_open_read(path);
    if (f == nullptr) return false;
    char header[9];
    int ret = vrx::vrx_flv_read_header(f, header);
    Frames video;
    VRX_METADATA md{};
    bool have_md = false;
    while (ret == 0) {
        char type;
        int32_t size;
        uint32_t time;
        if ((ret = vrx::vrx_flv_read_tag_header(f, &type, &size, &time)) != 0) break;
        // One byte more than the tag, so that the vector has storage even for an empty tag.
        std::vector<char> body((size_t)size + 1);
        // An end of file reported here does not discard the tag: it is still handled below, and
        // the loop condition then ends the reading.
        if ((ret = vrx::vrx_flv_read_tag_data(f, body.data(), size)) != 0 && !vrx::vrx_flv_is_eof(ret)) break;
        if (size <= 0) continue;
        if (type == 9) {
            video.demux_avc(body.data(), size, time);
            // Moved over tag by tag, which keeps video and audio in the order of the file.
            for (auto &fr : video.out) items->push_back({fr.type, fr.data, fr.timestamp});
            video.out.clear();
        } else if (type == 8) {
            // The sound format is the high half of the first byte: 0x72 gives 7, G.711 A-law.
            const int format = ((uint8_t)body[0]) >> 4;
            if (format == 7 || format == 8) {
                items->push_back({format == 7 ? VRX_DATATYPE_G711A : VRX_DATATYPE_G711U,
                                  std::string(body.data() + 1, (size_t)size - 1), time});
                md.audioType = format == 7 ? VRX_DATATYPE_G711A : VRX_DATATYPE_G711U;
            } else if (format == 10 && size > 2) {
                // The second byte tells the decoder configuration (0) from a raw frame. Both
                // header bytes are left out of the item.
                items->push_back({body[1] == 0 ? VRX_DATATYPE_AAC_CONFIG : VRX_DATATYPE_AAC,
                                  std::string(body.data() + 2, (size_t)size - 2), time});
                md.audioType = VRX_DATATYPE_AAC;
            }
        } else if (type == 18 && !have_md) {
            vrx::VrxStream s;
            vrx::VrxOnMetaDataPacket packet;
            if (s.initialize(body.data(), size) == 0 && packet.decode(&s) == 0 && packet.metadata != nullptr) {
                const flv::FlvMetadata m = vrx::read_flv_metadata(packet.metadata).value_or(flv::FlvMetadata());
                // A value missing from the file leaves its field at the zero it started with.
                if (m.width) md.width = flv::metadata_int(*m.width);
                if (m.height) md.height = flv::metadata_int(*m.height);
                if (m.framerate) {
                    // Kept in thousandths, so that a fractional rate survives: 12.5 becomes 12500
                    // over 1000.
                    md.frameRateNum = (int)(*m.framerate * 1000);
                    md.frameRateDen = 1000;
                }
                if (m.audiosamplerate) md.sampleRate = flv::metadata_int(*m.audiosamplerate);
                if (m.audiosamplesize) md.bitsPerSample = flv::metadata_int(*m.audiosamplesize);
                md.channels = 1;
                // Set only after a successful decode, so a script tag that fails leaves the place
                // to a later one.
                have_md = true;
            }
        }
    }
    vrx::vrx_flv_close(f);
    // Reaching the end of the file is the one good ending; any other error rejects the file, even
    // if items were already gathered.
    if (!vrx::vrx_flv_is_eof(ret)) return false;
    // Done after the whole file is read, because the audio type comes from the audio tags. The
    // metadata goes to the front so that it is sent first.
    if (have_md) {
        md.publisherInfo = "rtmp_pull";
        Item m{VRX_DATATYPE_METADATA, std::string((const char *)&md, sizeof md), 0};
        items->insert(items->begin(), m);
    }
    return true;
}

// Reads the whole file before connecting, then sends each item when its timestamp is due. Returns
// 0 if at least one video frame was accepted, otherwise 1.
int publish(const char *file, const char *url, long seconds)
{
    std::vector<Item> items;
    if (!read_flv(file, &items)) {
        fprintf(stderr, "cannot read %s as FLV\n", file);
        return 1;
    }
    void *h = VRX_Connect(url, 1, 16 * 1024 * 1024, nullptr);
    if (h == nullptr) {
        fprintf(stderr, "cannot open %s\n", url);
        return 1;
    }
    // One deadline for both connecting and sending, so a slow connection shortens the time left
    // for frames.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    {
        std::unique_lock<std::mutex> l(g_state.lock);
        // Waits for ended too, so that a refused connection is reported at once and not after the
        // full time.
        g_state.changed.wait_until(l, give_up, [] { return g_state.connected || g_state.ended; });
        if (!g_state.connected) {
            // Released before the close, since on_event needs this lock: a close that waits for a
            // callback would otherwise hang.
            l.unlock();
            VRX_Close(h);
            fprintf(stderr, "not published\n");
            return 1;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    long sent = 0, video = 0;
    int answered = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        Item &it = items[i];
        // Waits for a fixed point after the start, so the time spent sending does not build up
        // into a delay. Metadata goes out without waiting.
        if (it.type != VRX_DATATYPE_METADATA) std::this_thread::sleep_until(start + std::chrono::milliseconds(it.timestamp));
        {
            std::lock_guard<std::mutex> l(g_state.lock);
            if (g_state.ended) break;
        }
        // A key-frame request is answered with the next key frame of the
        // file, sent now.
        if (g_state.keyframe_requests.load() > answered) {
            // Takes over the whole count: three requests arriving together are answered by one key
            // frame.
            answered = g_state.keyframe_requests.load();
            // The search starts at the current item. If no key frame is left in the file, the
            // request passes without an answer.
            for (size_t k = i; k < items.size(); ++k) {
                if (items[k].type != VRX_DATATYPE_H264_I) continue;
                // Stamped with the current item's time and not its own later one, so the frames
                // that follow do not step back in time. The key frame is sent again at its regular
                // place, and this extra copy is not counted.
                VRX_SendFrame(h, VRX_DATATYPE_H264_I, (void *)items[k].data.data(), (int)items[k].data.size(),
                              (int)it.timestamp, 0);
                fprintf(stderr, "key frame sent on request\n");
                break;
            }
        }
        // A positive result counts as sent and a negative one is reported; 0 is neither counted
        // nor reported.
        const int r = VRX_SendFrame(h, it.type, (void *)it.data.data(), (int)it.data.size(), (int)it.timestamp, 0);
        if (r < 0) fprintf(stderr, "frame %zu refused\n", i);
        if (r > 0) ++sent;
        if (r > 0 && (it.type == VRX_DATATYPE_H264_I || it.type == VRX_DATATYPE_H264_P)) ++video;
        // Tested after the send, so an item that was waiting across the deadline still goes out.
        if (std::chrono::steady_clock::now() > give_up) break;
    }
    VRX_Close(h);
    fprintf(stderr, "published frames=%ld video=%ld\n", sent, video);
    return video > 0 ? 0 : 1;
}

// Returns 2, which main passes on as the exit status for a wrong command line.
int usage()
{
    fprintf(stderr,
            "usage: rtmp_pull [--video FILE] [--audio FILE] [--flv FILE] [--frames N] [--seconds N] [--log DIR] "
            "rtmp://HOST[:PORT]/APP/STREAM\n"
            "       rtmp_pull --publish FILE.flv [--seconds N] [--log DIR] rtmp://HOST[:PORT]/APP/STREAM\n"
            "  --log DIR  the library's day files (info and above) in DIR\n");
    return 2;
}

}  // namespace

// Plays by default and publishes with --publish. An option that lacks its value, an unknown option
// or a second URL leads to the usage text.
int main(int argc, char **argv)
{
    const char *url = nullptr;
    const char *video = nullptr;
    const char *audio = nullptr;
    const char *flv = nullptr;
    const char *to_publish = nullptr;
    long seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--video" && i + 1 < argc) {
            video = argv[++i];
        } else if (a == "--audio" && i + 1 < argc) {
            audio = argv[++i];
        } else if (a == "--flv" && i + 1 < argc) {
            flv = argv[++i];
        } else if (a == "--publish" && i + 1 < argc) {
            to_publish = argv[++i];
        } else if (a == "--frames" && i + 1 < argc) {
            // Set without the lock, as no callback is registered yet.
            g_state.max_frames = strtol(argv[++i], nullptr, 10);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = strtol(argv[++i], nullptr, 10);
        } else if (a == "--log" && i + 1 < argc) {
            VRX_EnableLog(2, argv[++i], 1 << 20);
        } else if (url == nullptr && a.rfind("--", 0) != 0) {
            url = argv[i];
        } else {
            return usage();
        }
    }
    if (url == nullptr) return usage();
    // Registered before either mode connects, so that the first events are not missed.
    VRX_RegisterCallback(on_event, on_data);
    // Leaves before any output file is opened; --video, --audio and --flv have no effect when
    // publishing.
    if (to_publish) return publish(to_publish, url, seconds);
    if (flv) {
        if (!(g_state.flv = flv_writer_create(flv))) {
            perror(flv);
            return 1;
        }
        // The muxer gets the writer as its callback parameter, so the writer must outlive it.
        g_state.muxer = flv_muxer_create(&to_flv, g_state.flv);
    }
    if (video && !(g_state.video = fopen(video, "wb"))) {
        perror(video);
        return 1;
    }
    if (audio && !(g_state.audio = fopen(audio, "wb"))) {
        perror(audio);
        return 1;
    }
    void *h = VRX_Connect(url, 0, 0, nullptr);
    if (h == nullptr) {
        fprintf(stderr, "cannot open %s\n", url);
        return 1;
    }
    {
        std::unique_lock<std::mutex> l(g_state.lock);
        // Ends at the time limit or as soon as ended is set, whichever comes first.
        g_state.changed.wait_for(l, std::chrono::seconds(seconds), [] { return g_state.ended; });
    }
    // Called with the lock released, because on_data and on_event may still need it to finish.
    VRX_Close(h);
    // Taken again so that a callback still writing is done before the files are closed.
    std::lock_guard<std::mutex> l(g_state.lock);
    if (g_state.video) fclose(g_state.video);
    if (g_state.audio) fclose(g_state.audio);
    // Before the writer, which is the muxer's output.
    flv_muxer_destroy(g_state.muxer);
    flv_writer_destroy(g_state.flv);
    fprintf(stderr, "frames video=%ld audio=%ld\n", g_state.video_frames, g_state.audio_frames);
    // Success means at least one video frame, so a stream with audio alone ends with status 1.
    return g_state.video_frames > 0 ? 0 : 1;
}
