// Hostile frames from the device side through the RTMP muxer: a run of Tolm
// frame messages (and broken messages) on one muxer.  Nothing may read or
// write outside the frames, and whatever the muxer makes must be a valid
// run of chunks: at most 70 messages, a format-0 chunk first, no chunk
// longer than the chunk size, the message lengths adding up.
//
// Input: records of [flags][type][length, 2 bytes big-endian][bytes].  flags
// bit 0: the key-frame flag, bits 1-2: audio codec, bit 3: send the bytes as
// they are instead of wrapping them in a Zuq frame, bit 4: clear the muxer,
// bit 5: reset its clock.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/tolm_log.h"
#include "rtmp/rtmp_media_muxer.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

// Walks the chunks of one frame's messages.
void check_chunks(OstnetSharedPtrMessage *out, int count)
{
    check(count >= 0 && count <= RTMP_MUXER_MAX_MESSAGES);
    int remaining = 0;
    bool extended = false;
    for (int i = 0; i < count; ++i) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(out[i].data());
        const int n = out[i].data_len();
        check(p != nullptr && n >= 1);
        const int fmt = p[0] >> 6;
        int header;
        if (remaining == 0) {
            check(fmt == 0 && n >= 12);
            const uint32_t ts = (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
            remaining = (int)((uint32_t)p[4] << 16 | (uint32_t)p[5] << 8 | p[6]);
            check(p[7] == 8 || p[7] == 9);
            check(p[8] == 1 && p[9] == 0 && p[10] == 0 && p[11] == 0);
            extended = ts == 0xFFFFFF;
            header = extended ? 16 : 12;
        } else {
            check(fmt == 3);
            header = extended ? 5 : 1;
        }
        const int body = n - header;
        check(body >= 0 && body <= RTMP_OUT_CHUNK_SIZE);
        check(body <= remaining || (remaining == 0 && body == 0));
        remaining -= body;
        // A message that ended inside this buffer may be followed by the
        // next one only in a new buffer.
        check(remaining >= 0);
    }
    check(remaining == 0);
}

std::vector<uint8_t> frame_message(uint32_t type, const uint8_t *data, size_t len, uint32_t audio_codec,
                                   uint64_t ts)
{
    ZuqEncodeInfo ei;
    memset(&ei, 0, sizeof(ei));
    ei.VideoInfo.codecType = 1;
    ei.VideoInfo.frameRateNum = 25;
    ei.VideoInfo.frameRateDen = 1;
    ei.VideoInfo.width = 320;
    ei.VideoInfo.height = 240;
    ei.AudioInfo.codecType = audio_codec;
    ei.AudioInfo.channelNum = 1;
    ei.AudioInfo.sampleRate = 2;
    ei.AudioInfo.bitWidth = 2;
    TolmFrameData m;
    m.set_encoder_info(ei);
    m.set_frame_info(type, data, (uint32_t)len, 0, ts);
    char *buf = nullptr;
    int n = 0;
    std::vector<uint8_t> out;
    if (m.encoder(buf, n)) out.assign(buf, buf + n);
    delete[] buf;
    return out;
}

void record(std::vector<uint8_t> *out, uint8_t flags, uint8_t type, const std::vector<uint8_t> &b)
{
    out->push_back(flags);
    out->push_back(type);
    out->push_back((uint8_t)(b.size() >> 8));
    out->push_back((uint8_t)b.size());
    out->insert(out->end(), b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_tolm_log != nullptr) g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    RtmpMediaMuxer muxer(nullptr, 9);
    size_t pos = 0;
    int records = 0;
    while (pos + 4 <= size && records < 64) {
        const uint8_t flags = data[pos];
        const uint8_t type = data[pos + 1];
        size_t len = (size_t)data[pos + 2] << 8 | data[pos + 3];
        pos += 4;
        if (len > size - pos) len = size - pos;
        const uint8_t *body = data + pos;
        pos += len;
        ++records;
        if (flags & 0x10) muxer.rtmp_media_muxer_clear();
        if (flags & 0x20) muxer.reset_clock();

        static const uint32_t kTypes[4] = {FRAME_TYPE_A, FRAME_TYPE_I, FRAME_TYPE_P, FRAME_TYPE_OTHER};
        static const uint32_t kAudio[4] = {1, 2, 3, 4};
        std::vector<uint8_t> msg;
        if (flags & 0x08) {
            msg.assign(body, body + len);
        } else {
            msg = frame_message(kTypes[type & 3], body, len, kAudio[(flags >> 1) & 3], (uint64_t)records * 40);
        }
        if (msg.empty()) continue;
        char *copy = new char[msg.size()];
        memcpy(copy, msg.data(), msg.size());
        OstnetSharedPtrMessage in;
        check(in.create(copy, (int)msg.size()) == 0);
        OstnetSharedPtrMessage out[RTMP_MUXER_MAX_MESSAGES];
        int count = 0;
        int ret = muxer.tolm_to_rtmp_msg(in, out, count, (flags & 1) != 0);
        check(ret == 0 || ret == -1);
        if (ret == 0) check_chunks(out, count);
        OstnetSharedPtrMessage *hdr = muxer.get_cache_sps_pps();
        if (hdr != nullptr) {
            check(hdr->data_len() >= 12 + 16);
            delete hdr;
        }
    }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xAB, 0, 0, 1,    0x68, 0xCE, 0x3C,
                                      0x80, 0, 0, 1, 0x06, 0x05, 0x11, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    const std::vector<uint8_t> p = {0, 0, 1, 0x41, 0x9A, 0x11, 0, 0, 1, 0x41, 0x9A, 0x22};
    const std::vector<uint8_t> adts = {0xFF, 0xF1, 0x60, 0x40, 0x01, 0x7F, 0xFC, 0x21, 0x10, 0x05, 0x40, 0x1C};
    std::vector<uint8_t> s;
    record(&s, 0x01, 1, key);
    record(&s, 0x00, 2, p);
    record(&s, 0x00, 0, std::vector<uint8_t>(320, 0xD5));
    record(&s, 0x01, 1, key);
    record(&s, 0x00, 2, p);
    record(&s, 0x06, 0, adts);
    record(&s, 0x30, 2, p);
    record(&s, 0x01, 1, key);
    out->push_back(s);
    std::vector<uint8_t> big;
    record(&big, 0x01, 1, key);
    std::vector<uint8_t> nal(60100, 0x11);
    nal[0] = 0;
    nal[1] = 0;
    nal[2] = 1;
    nal[3] = 0x41;
    record(&big, 0x00, 2, nal);
    out->push_back(big);
    return out->size();
}
