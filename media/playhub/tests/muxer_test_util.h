// Helpers of the muxer and demuxer tests: an independent RTMP de-chunker,
// FLV files written from RTMP messages and read back into tags, and the
// answers of Debian's ffprobe and ffmpeg about a file, and small Tolm frame
// messages of H.264 frames.
//
// Threads: plain values and functions, used by the test's own thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "tolm/zuq_frame.h"

namespace muxtest {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline const Bytes SC4 = {0, 0, 0, 1};
inline const Bytes SPS = {0x67, 0x42, 0xC0, 0x1E, 0xAB, 0xCD};
inline const Bytes PPS = {0x68, 0xCE, 0x3C, 0x80};
inline const Bytes IDR = {0x65, 0x88, 0x84, 0x21, 0x42, 0x11, 0x99};
inline const Bytes PSLICE = {0x41, 0x9A, 0x11};

// A Tolm frame message (0x0102) of one H.264 access unit of a 320x240 25 fps
// stream with G.711 audio; `info_type` is what the encoder info's infoType
// says the stream carries (0: not set).
inline std::unique_ptr<OstnetSharedPtrMessage> frame_message(bool key, const uint8_t *data, size_t size, uint64_t ts,
                                                             uint32_t info_type = 0)
{
    ZuqEncodeInfo ei;
    memset(&ei, 0, sizeof(ei));
    ei.infoType = info_type;
    ei.VideoInfo.codecType = 1;
    ei.VideoInfo.frameRateNum = 25;
    ei.VideoInfo.frameRateDen = 1;
    ei.VideoInfo.width = 320;
    ei.VideoInfo.height = 240;
    ei.AudioInfo.codecType = 1;
    ei.AudioInfo.channelNum = 1;
    ei.AudioInfo.sampleRate = 2;
    ei.AudioInfo.bitWidth = 2;
    TolmFrameData m;
    m.set_encoder_info(ei);
    m.set_frame_info(key ? FRAME_TYPE_I : FRAME_TYPE_P, data, (uint32_t)size, 0, ts);
    char *buf = nullptr;
    int len = 0;
    if (!m.encoder(buf, len)) {
        delete[] buf;
        return nullptr;
    }
    auto msg = std::make_unique<OstnetSharedPtrMessage>();
    msg->create(buf, len);
    msg->set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    return msg;
}

// A Tolm frame message of one H.264 frame: a key frame with its parameter
// sets, or a P slice.
inline std::unique_ptr<OstnetSharedPtrMessage> video_frame(bool key, uint64_t ts)
{
    Bytes data = key ? cat({SC4, SPS, SC4, PPS, SC4, IDR}) : cat({SC4, PSLICE});
    return frame_message(key, data.data(), data.size(), ts);
}


// One reassembled RTMP message.
struct RtmpMsg {
    int csid = 0;
    int type = 0;
    uint32_t timestamp = 0;
    uint32_t stream_id = 0;
    std::vector<uint8_t> body;
    int chunks = 0;
    std::vector<int> header_sizes;  // chunk header size of each chunk
};

// Reads the chunk stream a server writes (format 0 and format 3 chunks, as
// the muxer makes them; format 1 and 2 too for completeness) with a fixed
// incoming chunk size.  Written from the protocol, independently of the
// server's own chunk code.
class Dechunker {
public:
    explicit Dechunker(int chunk_size) : m_chunk_size(chunk_size) {}

    // Takes whole chunks; false on anything that breaks the protocol.
    bool feed(const uint8_t *p, size_t n)
    {
        size_t pos = 0;
        while (pos < n) {
            const size_t start = pos;
            uint8_t b0 = p[pos++];
            int fmt = b0 >> 6;
            int csid = b0 & 0x3F;
            if (csid == 0) {
                if (pos + 1 > n) return false;
                csid = 64 + p[pos++];
            } else if (csid == 1) {
                if (pos + 2 > n) return false;
                csid = 64 + p[pos] + p[pos + 1] * 256;
                pos += 2;
            }
            State &s = m_states[csid];
            uint32_t ts_field = 0;
            if (fmt <= 2) {
                if (pos + 3 > n) return false;
                ts_field = (uint32_t)p[pos] << 16 | (uint32_t)p[pos + 1] << 8 | p[pos + 2];
                pos += 3;
            }
            if (fmt <= 1) {
                if (pos + 4 > n) return false;
                s.length = (uint32_t)p[pos] << 16 | (uint32_t)p[pos + 1] << 8 | p[pos + 2];
                s.type = p[pos + 3];
                pos += 4;
            }
            if (fmt == 0) {
                if (pos + 4 > n) return false;
                s.stream_id = (uint32_t)p[pos] | (uint32_t)p[pos + 1] << 8 | (uint32_t)p[pos + 2] << 16 |
                              (uint32_t)p[pos + 3] << 24;
                pos += 4;
            }
            bool extended = fmt <= 2 ? ts_field == 0xFFFFFF : s.extended;
            uint32_t ts = ts_field;
            if (extended) {
                if (pos + 4 > n) return false;
                ts = (uint32_t)p[pos] << 24 | (uint32_t)p[pos + 1] << 16 | (uint32_t)p[pos + 2] << 8 | p[pos + 3];
                pos += 4;
            }
            if (fmt <= 2) s.extended = extended;
            const bool first = s.body.empty() && s.chunks == 0;
            if (first) {
                if (fmt == 3) return false;  // a continuation without a message
                s.timestamp = fmt == 0 ? ts : s.timestamp + ts;
            } else if (fmt != 3) {
                return false;  // a new message while one is being assembled
            } else if (extended && ts != s.timestamp) {
                return false;
            }
            size_t want = s.length - s.body.size();
            if (want > (size_t)m_chunk_size) want = (size_t)m_chunk_size;
            if (pos + want > n) return false;
            s.body.insert(s.body.end(), p + pos, p + pos + want);
            s.header_sizes.push_back((int)(pos - start));
            ++s.chunks;
            pos += want;
            if (s.body.size() == s.length) {
                RtmpMsg m;
                m.csid = csid;
                m.type = s.type;
                m.timestamp = s.timestamp;
                m.stream_id = s.stream_id;
                m.body.swap(s.body);
                m.chunks = s.chunks;
                m.header_sizes.swap(s.header_sizes);
                messages.push_back(std::move(m));
                s.body.clear();
                s.chunks = 0;
                s.header_sizes.clear();
            }
        }
        return true;
    }
    bool idle() const
    {
        for (const auto &kv : m_states) {
            if (kv.second.chunks != 0) return false;
        }
        return true;
    }

    std::vector<RtmpMsg> messages;

private:
    struct State {
        uint32_t length = 0;
        int type = 0;
        uint32_t stream_id = 0;
        uint32_t timestamp = 0;
        bool extended = false;
        std::vector<uint8_t> body;
        int chunks = 0;
        std::vector<int> header_sizes;
    };
    int m_chunk_size;
    std::map<int, State> m_states;
};

// One FLV tag.
struct FlvTag {
    int type = 0;  // 8 audio, 9 video, 18 script
    uint32_t timestamp = 0;
    std::vector<uint8_t> body;
};

inline void put24(std::string &s, uint32_t v)
{
    s.push_back((char)(v >> 16));
    s.push_back((char)(v >> 8));
    s.push_back((char)v);
}
inline void put32(std::string &s, uint32_t v)
{
    s.push_back((char)(v >> 24));
    put24(s, v);
}

// An FLV file of the audio and video messages.
inline std::string flv_file(const std::vector<RtmpMsg> &msgs)
{
    bool audio = false;
    bool video = false;
    for (const auto &m : msgs) {
        audio = audio || m.type == 8;
        video = video || m.type == 9;
    }
    std::string f("FLV\x01", 4);
    f.push_back((char)((audio ? 4 : 0) | (video ? 1 : 0)));
    put32(f, 9);
    put32(f, 0);
    for (const auto &m : msgs) {
        if (m.type != 8 && m.type != 9) continue;
        f.push_back((char)m.type);
        put24(f, (uint32_t)m.body.size());
        put24(f, m.timestamp & 0xFFFFFF);
        f.push_back((char)(m.timestamp >> 24));
        put24(f, 0);
        f.append(reinterpret_cast<const char *>(m.body.data()), m.body.size());
        put32(f, (uint32_t)(11 + m.body.size()));
    }
    return f;
}

// The tags of an FLV file; empty when it is not one.
inline std::vector<FlvTag> read_flv(const std::string &f)
{
    std::vector<FlvTag> tags;
    if (f.size() < 13 || f.compare(0, 3, "FLV") != 0) return tags;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(f.data());
    size_t header = (size_t)p[5] << 24 | (size_t)p[6] << 16 | (size_t)p[7] << 8 | p[8];
    size_t pos = header + 4;
    while (pos + 11 <= f.size()) {
        FlvTag t;
        t.type = p[pos] & 0x1F;
        size_t size = (size_t)p[pos + 1] << 16 | (size_t)p[pos + 2] << 8 | p[pos + 3];
        t.timestamp = (uint32_t)p[pos + 4] << 16 | (uint32_t)p[pos + 5] << 8 | p[pos + 6] | (uint32_t)p[pos + 7] << 24;
        pos += 11;
        if (pos + size + 4 > f.size()) break;
        t.body.assign(p + pos, p + pos + size);
        pos += size + 4;
        tags.push_back(std::move(t));
    }
    return tags;
}

// "key=value" lines of a command's standard output (the command's status in
// "status", its standard error in "stderr").
inline std::map<std::string, std::string> run_kv(const std::string &cmd, const qorv::test::TempDir &dir)
{
    static int counter = 0;
    std::string out = dir.file("kv" + std::to_string(++counter) + ".out");
    std::string err = dir.file("kv" + std::to_string(counter) + ".err");
    int rc = qorv::test::run_command(cmd + " > " + out + " 2> " + err);
    std::map<std::string, std::string> kv;
    std::istringstream in(qorv::test::read_file(out));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    kv["status"] = std::to_string(rc);
    kv["stderr"] = qorv::test::read_file(err);
    return kv;
}

// ffprobe's view of one stream of a file ("v:0" or "a:0").
inline std::map<std::string, std::string> probe_stream(const std::string &file, const std::string &sel,
                                                       const qorv::test::TempDir &dir)
{
    return run_kv("ffprobe -v error -select_streams " + sel +
                      " -count_frames -show_entries "
                      "stream=codec_name,width,height,sample_rate,channels,nb_read_frames -of default=nw=1 " +
                      file,
                  dir);
}

// Decodes the whole file; "" when ffmpeg decoded it without a complaint,
// else what went wrong.
inline std::string decode_errors(const std::string &file, const qorv::test::TempDir &dir)
{
    // Frames go to the null muxer with their own timestamps, so that only
    // what the decoders (and the demuxer) say is heard.
    auto kv = run_kv("ffmpeg -nostdin -v error -i " + file + " -fps_mode passthrough -enc_time_base -1 -f null -", dir);
    if (kv["status"] != "0") return "status " + kv["status"] + ": " + kv["stderr"];
    return kv["stderr"];
}

}  // namespace muxtest
