// The audio transcoder on real audio: a sine tone made by ffmpeg at test time
// as G.711 A-law, G.711 mu-law, 16-bit PCM and raw AAC is converted between
// the codecs, the output is decoded again by ffmpeg and checked for sample
// rate, channels, frame sizes, timestamps and the tone itself.  Also the
// pass-through, the configuration bytes, bounded output buffers, hostile
// input, draining and the failure paths with their log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/tolm_log.h"
#include "tests/support/audio_tone.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "transcode/g711_acc_transcode.h"
#include "transcode/g711_acc_transcoder_manager.h"

using qorv::test::analyse_tone;
using qorv::test::decode_audio_s16;
using qorv::test::read_file;
using qorv::test::ToneCheck;
using qorv::test::run_command;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr double TONE_HZ = 1000.0;

// The result serves both as ffmpeg's format name and as a file suffix. Every codec other than the
// two G.711 ones gives s16le, so AAC has to be handled before calling this.
const char *raw_format(int codec)
{
    switch (codec) {
    case TRANSCODE_AUDIO_G711A:
        return "alaw";
    case TRANSCODE_AUDIO_G711U:
        return "mulaw";
    default:
        return "s16le";
    }
}

// Counts one channel only; callers multiply by the channel count. The value has no meaning for
// AAC, whose frames vary in size.
int bytes_per_sample(int codec)
{
    return codec == TRANSCODE_AUDIO_PCM ? 2 : 1;
}

Bytes to_bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

bool ffmpeg(const std::string &args)
{
    // Closed standard input keeps ffmpeg from waiting for keys, and -y lets it overwrite: several
    // conversion cases share a directory and produce the same input file name.
    return run_command("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " </dev/null") == 0;
}

// One input packet for the transcoder.
struct Packet {
    Bytes data;
    long ts_ms = 0;
};

// AudioSpecificConfig fields.
struct Asc {
    int object_type = 0;
    int rate_index = 0;
    int channels = 0;
};

// Reads 5 bits of object type, 4 bits of rate index that straddle the two bytes, and 4 bits of
// channels. For 0x14 0x08 that is 0x14 >> 3 = 2, (4 << 1) | 0 = 8 and 0x08 >> 3 = 1: AAC LC, 16000
// Hz, mono. Fewer than 2 bytes leave all fields 0.
Asc parse_asc(const uint8_t *b, int len)
{
    Asc a;
    if (len < 2) return a;
    a.object_type = b[0] >> 3;
    a.rate_index = ((b[0] & 7) << 1) | (b[1] >> 7);
    a.channels = (b[1] >> 3) & 15;
    return a;
}

// The position in the table is the index used by both AudioSpecificConfig and ADTS, so the order
// must not change. An index outside 0 to 12 gives 0, which matches no rate a test expects.
int rate_of_index(int i)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                16000, 12000, 11025, 8000,  7350};
    return (i >= 0 && i < 13) ? rates[i] : 0;
}

// A tone of `seconds` in the given format, cut into packets of `packet_ms`
// (raw formats) or into AAC frames, timestamps from `start_ms`.  For AAC the
// AudioSpecificConfig is returned in `asc`; the frames come from FLV tags
// (as published over RTMP) or, with `aac_from_flv` false, from ADTS.
std::vector<Packet> make_tone(const TempDir &dir, int codec, int rate, int channels, double seconds, int packet_ms,
                              long start_ms, Bytes *asc = nullptr, bool aac_from_flv = true)
{
    // The -ac option comes after the input and so applies to the output: a stereo file is the mono
    // sine spread over two channels. The trailing space lets each branch append its codec options.
    std::string src = "-f lavfi -i \"sine=frequency=" + std::to_string((int)TONE_HZ) +
                      ":sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds) +
                      "\" -ac " + std::to_string(channels) + " ";
    std::vector<Packet> packets;
    std::string name = dir.file("in_" + std::to_string(codec) + "_" + std::to_string(rate) + "_" +
                                std::to_string(channels));
    if (codec == TRANSCODE_AUDIO_AAC && aac_from_flv) {
        // What an ffmpeg publisher sends: FLV audio tags, the first one the
        // AudioSpecificConfig (ffmpeg writes 5 bytes, with SBR signalling),
        // then raw AAC frames with millisecond timestamps.
        if (!ffmpeg(src + "-c:a aac -b:a 96k -f flv '" + name + ".flv'")) return {};
        Bytes flv = to_bytes(read_file(name + ".flv"));
        // 13 bytes are the 9-byte FLV header and the 4-byte previous-tag size that follows it.
        if (flv.size() < 13) return {};
        // Bytes 5 to 8 hold the header length, high byte first. The usual value 9 plus the 4-byte
        // size field puts the first tag at offset 13.
        size_t pos = ((size_t)flv[5] << 24 | (size_t)flv[6] << 16 | (size_t)flv[7] << 8 | flv[8]) + 4;
        while (pos + 11 <= flv.size()) {
            int type = flv[pos];
            size_t len = (size_t)flv[pos + 1] << 16 | (size_t)flv[pos + 2] << 8 | flv[pos + 3];
            // FLV keeps the low 24 bits of the timestamp in bytes 4 to 6 and the top 8 bits in
            // byte 7, hence the odd order.
            long ts = (long)((size_t)flv[pos + 7] << 24 | (size_t)flv[pos + 4] << 16 | (size_t)flv[pos + 5] << 8 |
                             flv[pos + 6]);
            size_t data = pos + 11;
            // A tag running past the end makes the whole result empty, so the caller's check on
            // the input fails instead of a shortened tone being tested.
            if (data + len > flv.size()) return {};
            // Tag type 8 is audio and 10 in the upper four bits means AAC. More than 2 bytes are
            // required because the first two are FLV's own audio header, which is cut off below.
            if (type == 8 && len > 2 && (flv[data] >> 4) == 10) {
                // The second header byte is 0 for the AudioSpecificConfig and 1 for a raw frame,
                // so the configuration goes to asc and is not listed as a packet.
                if (flv[data + 1] == 0) {
                    if (asc) asc->assign(flv.begin() + (long)data + 2, flv.begin() + (long)(data + len));
                } else {
                    Packet p;
                    p.data.assign(flv.begin() + (long)data + 2, flv.begin() + (long)(data + len));
                    p.ts_ms = start_ms + ts;
                    packets.push_back(std::move(p));
                }
            }
            // Each tag is followed by a 4-byte copy of its size, which has to be skipped to land
            // on the next tag.
            pos = data + len + 4;
        }
        return packets;
    }
    if (codec == TRANSCODE_AUDIO_AAC) {
        // Raw frames cut from ADTS, with the 2-byte configuration its
        // headers describe.
        if (!ffmpeg(src + "-c:a aac -b:a 96k -f adts '" + name + ".aac'")) return {};
        std::vector<qorv::test::MediaFrame> frames = qorv::test::split_adts_frames(to_bytes(read_file(name + ".aac")));
        for (size_t i = 0; i < frames.size(); ++i) {
            qorv::test::AdtsHeader h;
            if (!qorv::test::parse_adts_header(frames[i].data.data(), frames[i].data.size(), &h)) return {};
            // Only the first frame fills the configuration, and only if the caller passed an empty
            // vector.
            if (asc && asc->empty()) {
                // ADTS stores the object type minus one. Profile 1, rate index 4 and 2 channels
                // become object type 2 and the bytes (2 << 3) | (4 >> 1) = 0x12 and (0 << 7) | (2
                // << 3) = 0x10.
                int obj = h.profile + 1;
                *asc = {(uint8_t)((obj << 3) | (h.sample_rate_index >> 1)),
                        (uint8_t)(((h.sample_rate_index & 1) << 7) | (h.channels << 3))};
            }
            Packet p;
            // The header length is taken from each frame, since an ADTS header is 7 bytes, or 9
            // with a checksum.
            p.data.assign(frames[i].data.begin() + h.header_length, frames[i].data.end());
            // Computing from the index keeps rounding from adding up: frame 10 at 44100 Hz starts
            // at 10240000 / 44100 = 232 ms.
            p.ts_ms = start_ms + (long)(i * 1024 * 1000 / (size_t)rate);
            packets.push_back(std::move(p));
        }
        return packets;
    }
    std::string file = name + "." + raw_format(codec);
    std::string enc = codec == TRANSCODE_AUDIO_G711A ? "pcm_alaw" : codec == TRANSCODE_AUDIO_G711U ? "pcm_mulaw" : "pcm_s16le";
    if (!ffmpeg(src + "-c:a " + enc + " -f " + raw_format(codec) + " '" + file + "'")) return {};
    Bytes all = to_bytes(read_file(file));
    // Bytes per packet: 20 ms of 44100 Hz stereo PCM is 882 samples * 2 channels * 2 bytes = 3528.
    // Raw formats need a positive packet_ms, because a step of 0 would keep the loop below from
    // advancing.
    size_t step = (size_t)rate * (size_t)packet_ms / 1000 * (size_t)channels * (size_t)bytes_per_sample(codec);
    // A remainder shorter than one packet is left out, so every raw packet has the same length.
    for (size_t pos = 0, i = 0; pos + step <= all.size(); pos += step, ++i) {
        Packet p;
        p.data.assign(all.begin() + (long)pos, all.begin() + (long)(pos + step));
        p.ts_ms = start_ms + (long)(i * (size_t)packet_ms);
        packets.push_back(std::move(p));
    }
    return packets;
}

// Raw AAC frames wrapped in ADTS headers built from their configuration.
Bytes to_adts(const std::vector<Bytes> &frames, const Asc &asc)
{
    Bytes out;
    for (const Bytes &f : frames) {
        // The length field counts the 7-byte header as well as the frame, and its 13 bits are
        // spread over the next three bytes. A 300-byte frame gives 307, stored as 0, 307 >> 3 = 38
        // and the low bits 3.
        size_t len = f.size() + 7;
        out.push_back(0xFF);
        out.push_back(0xF1);
        // Two bits hold the object type minus one, so only types 1 to 4 can be written. The
        // channel count is split as well: its high bit goes here and its low two bits into the
        // next byte.
        out.push_back((uint8_t)(((asc.object_type - 1) << 6) | (asc.rate_index << 2) | (asc.channels >> 2)));
        out.push_back((uint8_t)(((asc.channels & 3) << 6) | (len >> 11)));
        out.push_back((uint8_t)((len >> 3) & 0xFF));
        // The five low bits here and the six high bits of the next byte set the buffer fullness
        // field to all ones, which stands for variable bit rate. The last two bits, 0, mean one
        // AAC frame per header.
        out.push_back((uint8_t)(((len & 7) << 5) | 0x1F));
        out.push_back(0xFC);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// What ffprobe says of a file, and its samples decoded to mono s16.
struct Decoded {
    int sample_rate = 0;
    int channels = 0;
    std::string codec;
    std::vector<int16_t> samples;
};

// Returns the text between the first "key=" and the end of that line, or up to the end of the text
// if no newline follows. A missing key gives an empty string, which atoi in the caller turns into
// 0.
std::string probe_field(const std::string &text, const std::string &key)
{
    size_t p = text.find(key + "=");
    if (p == std::string::npos) return "";
    size_t e = text.find('\n', p);
    return text.substr(p + key.size() + 1, e == std::string::npos ? std::string::npos : e - p - key.size() - 1);
}

Decoded decode_file(const TempDir &dir, const std::string &input_args, const std::string &tag)
{
    // Starts with zeros and no samples, so a file that ffprobe rejects comes back in a state that
    // fails the caller's rate and channel checks.
    Decoded d;
    std::string probe = dir.file(tag + ".probe");
    // The nw=1 option drops the section wrappers and leaves plain key=value lines, the form
    // probe_field searches. Error output goes into the same file.
    if (run_command("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of default=nw=1 " +
                    input_args + " > '" + probe + "' 2>&1 </dev/null") != 0)
        return d;
    std::string text = read_file(probe);
    d.codec = probe_field(text, "codec_name");
    d.sample_rate = atoi(probe_field(text, "sample_rate").c_str());
    d.channels = atoi(probe_field(text, "channels").c_str());
    (void)decode_audio_s16(input_args, "", dir.file(tag + ".pcm"), &d.samples);
    return d;
}

// Looks at a window of the decoded signal (past the codecs' start-up delay):
// 0.5 s, a whole number of tone periods, from 0.2 s on.
ToneCheck analyse(const std::vector<int16_t> &x, int rate)
{
    // At 8000 Hz this skips 1600 samples and looks at 4000, which is 500 periods of the 1000 Hz
    // tone.
    return analyse_tone(x, rate, (size_t)rate / 5, (size_t)rate / 2);
}

// RMS of the first channel of the uncompressed tone as ffmpeg makes it
// (lavfi's sine is 1/8 of full scale; a stereo copy is 3 dB lower per
// channel).
double reference_rms(const TempDir &dir, int rate, int channels, const std::string &tag)
{
    std::string path = dir.file(tag + ".ref");
    if (!ffmpeg("-f lavfi -i \"sine=frequency=" + std::to_string((int)TONE_HZ) + ":sample_rate=" +
                std::to_string(rate) + ":duration=1\" -ac " + std::to_string(channels) +
                " -f s16le -c:a pcm_s16le '" + path + "'"))
        return 0;
    std::string raw = read_file(path);
    // The file is read as bytes, two per sample, and copied into int16_t storage rather than read
    // through a cast pointer.
    std::vector<int16_t> all(raw.size() / 2);
    memcpy(all.data(), raw.data(), all.size() * 2);
    double energy = 0;
    size_t n = 0;
    // Stepping by the channel count visits the first sample of each interleaved group, so n counts
    // one channel's samples only.
    for (size_t i = 0; i < all.size(); i += (size_t)channels, ++n) energy += (double)all[i] * all[i];
    return n ? std::sqrt(energy / (double)n) : 0;
}

// Runs fn with the global logger writing everything from debug level up to standard output, and
// returns what was printed. The previous level and mode are put back afterwards so that later
// tests are unaffected. GoogleTest allows one capture of standard output at a time, so calls must
// not be nested. An ASSERT failing inside fn leaves only the lambda; the code after fn still runs.
std::string capture_log(const std::function<void()> &fn)
{
    int old_level = g_tolm_log->get_log_level();
    int old_mode = g_tolm_log->get_log_mode();
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_DEBUG);
    g_tolm_log->set_log_mode(TOLM_LOG_MODE_CONSOLE);
    testing::internal::CaptureStdout();
    fn();
    // Text still buffered by stdio has to reach the capture before it is read.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    g_tolm_log->set_log_level(old_level);
    g_tolm_log->set_log_mode(old_mode);
    return out;
}

// The frames of a whole conversion, as the caller sees them.
struct Output {
    std::vector<Bytes> frames;
    std::vector<long> timestamps;
    int failures = 0;
    Bytes config;
};

Output run(G711AccTranscoderManager &m, const std::vector<Packet> &in, bool flush = true)
{
    Output o;
    // The same buffer serves every call, so collect copies the frames out before the next packet
    // overwrites them. It has to hold all the frames one call yields, because a frame that does
    // not fit is dropped without counting as a failure.
    std::vector<uint8_t> buf(4096);
    // The lists run in parallel and the frames lie back to back, so a frame starts at the sum of
    // the sizes before it: sizes 320 and 320 start at 0 and 320.
    auto collect = [&](const std::list<int> &sizes, const std::list<long> &stamps) {
        size_t pos = 0;
        EXPECT_EQ(sizes.size(), stamps.size());
        auto ts = stamps.begin();
        for (int s : sizes) {
            o.frames.emplace_back(buf.begin() + (long)pos, buf.begin() + (long)pos + s);
            o.timestamps.push_back(*ts++);
            pos += (size_t)s;
        }
    };
    for (const Packet &p : in) {
        // Stale entries show whether the call replaces the lists: if it appended, they would be
        // collected as an extra frame.
        std::list<int> sizes = {12345};  // replaced by the call
        std::list<long> stamps = {-1};
        int r = m.audio_aac_transcode(const_cast<uint8_t *>(p.data.data()), (int)p.data.size(), p.ts_ms, buf.data(),
                                      (int)buf.size(), sizes, stamps);
        if (r != 0) o.failures++;
        collect(sizes, stamps);
    }
    // Flushing ends the chain's input, so a test that wants to go on with the same manager passes
    // false.
    if (flush) {
        std::list<int> sizes;
        std::list<long> stamps;
        if (m.flush_transcode(buf.data(), (int)buf.size(), sizes, stamps) != 0) o.failures++;
        collect(sizes, stamps);
    }
    // 256 bytes equal MAX_EXTRADATA, so any stored configuration fits. Until an encoder has
    // published its own, the bytes returned are the decoder's, which makes config meaningful as an
    // output description only for AAC targets.
    uint8_t cfg[256];
    int cfg_len = sizeof(cfg);
    if (m.get_acc_extradata(cfg, cfg_len) == 0) o.config.assign(cfg, cfg + cfg_len);
    return o;
}

struct ConvCase {
    const char *name;
    int src_codec, src_rate, src_channels;
    int dst_codec, dst_rate;
    int packet_ms;  // raw sources
    // The default lets raw sources and FLV sources leave the field out.
    bool adts = false;  // AAC sources: 2-byte configuration from ADTS, else ffmpeg's FLV one
};

}  // namespace

TEST(TranscodeAudio, CodecMapping)
{
    // Values just outside 1 to 4 and a negative one have to be refused.
    EXPECT_EQ(-1, G711AccTranscode::audio_codec_map(0));
    EXPECT_EQ(-1, G711AccTranscode::audio_codec_map(5));
    EXPECT_EQ(-1, G711AccTranscode::audio_codec_map(-1));
    // Literal numbers pin the codec numbering itself, and comparing names avoids relying on
    // FFmpeg's numeric ids.
    EXPECT_STREQ("pcm_alaw", avcodec_get_name((AVCodecID)G711AccTranscode::audio_codec_map(1)));
    EXPECT_STREQ("pcm_mulaw", avcodec_get_name((AVCodecID)G711AccTranscode::audio_codec_map(2)));
    EXPECT_STREQ("pcm_s16le", avcodec_get_name((AVCodecID)G711AccTranscode::audio_codec_map(3)));
    EXPECT_STREQ("aac", avcodec_get_name((AVCodecID)G711AccTranscode::audio_codec_map(4)));
}

// Every conversion the talk path and the G.711-to-AAC services need.
TEST(TranscodeAudio, ConversionsKeepTheToneRateAndTiming)
{
    // Each row differs from its target in codec or rate, so none of them takes the pass-through.
    // AAC rows give 0 for packet_ms because the encoder fixes the frame length at 1024 samples.
    const ConvCase cases[] = {
        {"A-law 8k -> mu-law 8k", TRANSCODE_AUDIO_G711A, 8000, 1, TRANSCODE_AUDIO_G711U, 8000, 40},
        {"mu-law 8k -> A-law 8k, 20 ms packets", TRANSCODE_AUDIO_G711U, 8000, 1, TRANSCODE_AUDIO_G711A, 8000, 20},
        {"A-law 8k -> PCM 8k", TRANSCODE_AUDIO_G711A, 8000, 1, TRANSCODE_AUDIO_PCM, 8000, 40},
        {"PCM 16k -> A-law 8k", TRANSCODE_AUDIO_PCM, 16000, 1, TRANSCODE_AUDIO_G711A, 8000, 20},
        {"PCM 44.1k stereo -> mu-law 8k", TRANSCODE_AUDIO_PCM, 44100, 2, TRANSCODE_AUDIO_G711U, 8000, 20},
        {"PCM 16k -> PCM 8k (same codec, other rate)", TRANSCODE_AUDIO_PCM, 16000, 1, TRANSCODE_AUDIO_PCM, 8000, 20},
        {"A-law 8k -> AAC 16k", TRANSCODE_AUDIO_G711A, 8000, 1, TRANSCODE_AUDIO_AAC, 16000, 40},
        {"A-law 8k -> AAC 8k", TRANSCODE_AUDIO_G711A, 8000, 1, TRANSCODE_AUDIO_AAC, 8000, 20},
        {"AAC 44.1k stereo (2-byte configuration) -> A-law 8k", TRANSCODE_AUDIO_AAC, 44100, 2,
         TRANSCODE_AUDIO_G711A, 8000, 0, true},
        {"AAC 44.1k stereo from FLV -> A-law 8k", TRANSCODE_AUDIO_AAC, 44100, 2, TRANSCODE_AUDIO_G711A, 8000, 0},
        {"AAC 16k -> mu-law 8k", TRANSCODE_AUDIO_AAC, 16000, 1, TRANSCODE_AUDIO_G711U, 8000, 0},
        {"AAC 44.1k stereo -> PCM 16k", TRANSCODE_AUDIO_AAC, 44100, 2, TRANSCODE_AUDIO_PCM, 16000, 0},
        {"AAC 48k stereo -> AAC 16k mono", TRANSCODE_AUDIO_AAC, 48000, 2, TRANSCODE_AUDIO_AAC, 16000, 0},
    };
    TempDir dir("transcode");
    int index = 0;
    for (const ConvCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A start other than 0 shows that output timestamps follow the input instead of counting
        // from zero.
        const long start_ms = 5000;
        const double seconds = 2.0;
        Bytes src_asc;
        std::vector<Packet> in = make_tone(dir, c.src_codec, c.src_rate, c.src_channels, seconds, c.packet_ms,
                                           start_ms, &src_asc, !c.adts);
        ASSERT_FALSE(in.empty()) << "ffmpeg could not make the input";

        G711AccTranscoderManager m(1000 + index);
        // The bit rate is 8 bits per sample at the target rate: 64000 for 8000 Hz. The chain is
        // built on the first packet, which is why the decoder configuration can still be set after
        // this call.
        ASSERT_EQ(0, m.init_transcode(c.src_codec, c.src_rate, c.src_channels, 16, c.dst_codec, c.dst_rate * 8,
                                      c.dst_rate, 1));
        if (c.src_codec == TRANSCODE_AUDIO_AAC) {
            // The size proves which source form is in use: 2 bytes built from an ADTS header, 5 as
            // read from the FLV file.
            ASSERT_EQ(c.adts ? 2u : 5u, src_asc.size());
            ASSERT_EQ(0, m.set_acc_extradata(src_asc.data(), (int)src_asc.size()));
        }
        Output out = run(m, in);
        EXPECT_EQ(0, out.failures);
        ASSERT_GT(out.frames.size(), 10u);

        // Frame sizes and timestamps: every frame one encoder frame, evenly
        // spaced, starting about where the input started.
        const bool aac_out = c.dst_codec == TRANSCODE_AUDIO_AAC;
        // 1024 samples last 64 ms at 16000 Hz and 128 ms at 8000 Hz; the other encoders are fed 40
        // ms at a time.
        const double frame_ms = aac_out ? 1024.0 * 1000.0 / c.dst_rate : 40.0;
        // Stopping one short leaves the size of the last frame unchecked, since draining may
        // deliver a partial one. Its timestamp is still compared with the one before.
        for (size_t i = 0; i + 1 < out.frames.size(); ++i) {
            if (!aac_out) {
                // 8000 * 40 / 1000 = 320 bytes for G.711; PCM at 16000 Hz takes 640 samples of 2
                // bytes, 1280.
                EXPECT_EQ((size_t)(c.dst_rate * 40 / 1000 * bytes_per_sample(c.dst_codec)), out.frames[i].size())
                    << "frame " << i;
            }
            // One millisecond of tolerance covers the rounding to whole milliseconds.
            EXPECT_NEAR(frame_ms, (double)(out.timestamps[i + 1] - out.timestamps[i]), 1.0) << "frame " << i;
        }
        EXPECT_NEAR((double)start_ms, (double)out.timestamps.front(), 200.0);
        double in_ms = seconds * 1000.0;
        // A timestamp marks the start of its frame, so the last frame's own length is added: 50
        // frames of 40 ms span 49 * 40 + 40 = 2000 ms.
        double out_ms = (double)(out.timestamps.back() - out.timestamps.front()) + frame_ms;
        // The allowance covers codec delay and padding of the last frame: 3 * 64 = 192 ms for AAC
        // at 16000 Hz, 2 * 40 + 50 = 130 ms for the others.
        EXPECT_NEAR(in_ms, out_ms, aac_out ? 3 * frame_ms : 2 * frame_ms + 50);

        // Decode what came out with ffmpeg.
        Decoded d;
        std::string tag = "out" + std::to_string(index);
        if (aac_out) {
            ASSERT_GE(out.config.size(), 2u) << "the encoder's AudioSpecificConfig";
            // The published configuration is checked first and then used to build the ADTS
            // headers, since raw AAC frames alone cannot be read as a file.
            Asc asc = parse_asc(out.config.data(), (int)out.config.size());
            EXPECT_EQ(2, asc.object_type);  // AAC LC
            EXPECT_EQ(c.dst_rate, rate_of_index(asc.rate_index));
            EXPECT_EQ(1, asc.channels);
            // The pointer and the length come from two separate to_adts results. Both temporaries
            // live until the end of the full expression and hold equal bytes, so the pair fits
            // together.
            ASSERT_TRUE(write_file(dir.file(tag + ".aac"), std::string(reinterpret_cast<const char *>(
                                                                to_adts(out.frames, asc).data()),
                                                            to_adts(out.frames, asc).size())));
            d = decode_file(dir, "-f aac -i '" + dir.file(tag + ".aac") + "'", tag);
            EXPECT_EQ("aac", d.codec);
        } else {
            Bytes all;
            for (const Bytes &f : out.frames) all.insert(all.end(), f.begin(), f.end());
            ASSERT_TRUE(write_file(dir.file(tag + ".raw"), std::string(all.begin(), all.end())));
            // Raw audio has no header, so ffmpeg has to be told the rate and channels. For these
            // outputs the two checks after this block repeat those arguments, and the tone
            // frequency below is what shows the rate.
            d = decode_file(dir,
                            std::string("-f ") + raw_format(c.dst_codec) + " -ar " + std::to_string(c.dst_rate) +
                                " -ac 1 -i '" + dir.file(tag + ".raw") + "'",
                            tag);
        }
        EXPECT_EQ(c.dst_rate, d.sample_rate);
        EXPECT_EQ(1, d.channels);
        ToneCheck t = analyse(d.samples, c.dst_rate);
        // Samples produced at twice the stated rate would put the peak at 500 Hz, far outside this
        // range.
        EXPECT_NEAR(TONE_HZ, t.peak_hz, 3.0);
        EXPECT_GT(t.tone_fraction, 0.9);
        // The level survives: mono output is the average of the source's
        // channels, each of which carries the tone at the level of the
        // uncompressed reference.
        double want_rms = reference_rms(dir, c.src_rate, c.src_channels, tag);
        // Guards against a reference that could not be made, which returns 0. An eighth of full
        // scale is a peak of 4096, so about 2896 RMS for mono and about 2048 per channel for
        // stereo.
        ASSERT_GT(want_rms, 1000.0);
        EXPECT_NEAR(want_rms, t.rms, want_rms * 0.15);
        // Keeps the log handles and output file names of the cases apart.
        index++;
    }
}

// Checks that equal codec, rate and channels return each packet byte for byte as one frame, with
// the exact input timestamp because no conversion to samples and back takes place.
TEST(TranscodeAudio, SameFormatPassesThroughUnchanged)
{
    TempDir dir("transcode_pass");
    std::vector<Packet> in = make_tone(dir, TRANSCODE_AUDIO_G711A, 8000, 1, 0.5, 40, 700);
    ASSERT_FALSE(in.empty());
    G711AccTranscoderManager m(1001);
    ASSERT_EQ(0, m.init_transcode(1, 8000, 1, 16, 1, 64000, 8000, 1));
    uint8_t buf[4096];
    for (const Packet &p : in) {
        std::list<int> sizes;
        std::list<long> stamps;
        ASSERT_EQ(0, m.audio_aac_transcode(const_cast<uint8_t *>(p.data.data()), (int)p.data.size(), p.ts_ms, buf,
                                           sizeof(buf), sizes, stamps));
        ASSERT_EQ(1u, sizes.size());
        EXPECT_EQ((int)p.data.size(), sizes.front());
        EXPECT_EQ(p.ts_ms, stamps.front());
        EXPECT_EQ(0, memcmp(buf, p.data.data(), p.data.size()));
    }
    // An input larger than the output buffer is dropped, nothing listed.
    std::list<int> sizes;
    std::list<long> stamps;
    // The stated capacity is 319 for a 320-byte packet. Dropping it still returns 0, so a caller
    // has to look at the lists to learn that nothing came out.
    EXPECT_EQ(0, m.audio_aac_transcode(const_cast<uint8_t *>(in[0].data.data()), (int)in[0].data.size(), 1, buf,
                                       (int)in[0].data.size() - 1, sizes, stamps));
    EXPECT_TRUE(sizes.empty());
    EXPECT_TRUE(stamps.empty());
}

TEST(TranscodeAudio, ShortInputWaitsUntilAFrameIsFull)
{
    TempDir dir("transcode_short");
    // 10 ms packets of A-law: four make one 40 ms mu-law frame.
    std::vector<Packet> in = make_tone(dir, TRANSCODE_AUDIO_G711A, 8000, 1, 0.4, 10, 0);
    ASSERT_GE(in.size(), 8u);
    G711AccTranscoderManager m(1002);
    ASSERT_EQ(0, m.init_transcode(1, 8000, 1, 16, 2, 64000, 8000, 1));
    uint8_t buf[4096];
    for (size_t i = 0; i < 8; ++i) {
        std::list<int> sizes;
        std::list<long> stamps;
        ASSERT_EQ(0, m.audio_aac_transcode(const_cast<uint8_t *>(in[i].data.data()), (int)in[i].data.size(),
                                           in[i].ts_ms, buf, sizeof(buf), sizes, stamps));
        // Each packet is 80 samples and a frame is 320, so only calls 3 and 7 deliver.
        if (i % 4 == 3) {
            ASSERT_EQ(1u, sizes.size()) << i;
            EXPECT_EQ(320, sizes.front());
            // The timestamp belongs to the first sample of the frame, not to the packet that
            // completed it: call 7 gives 40, the time of packet 4.
            EXPECT_EQ((long)(i / 4) * 40, stamps.front());
        } else {
            EXPECT_TRUE(sizes.empty()) << i;
        }
    }
}

TEST(TranscodeAudio, SourceTimestampsAreInTheSourceRate)
{
    // AAC at 44.1 kHz: output timestamps follow the input's milliseconds,
    // whatever the source rate.
    TempDir dir("transcode_ts");
    Bytes asc;
    std::vector<Packet> in = make_tone(dir, TRANSCODE_AUDIO_AAC, 44100, 1, 1.0, 0, 123456, &asc);
    ASSERT_FALSE(in.empty());
    G711AccTranscoderManager m(1003);
    // 44100 does not divide evenly into milliseconds, so a mix-up of units shows clearly: 123456
    // taken as a sample count would come out near 2799 ms.
    ASSERT_EQ(0, m.init_transcode(4, 44100, 1, 16, 1, 64000, 8000, 1));
    ASSERT_EQ(0, m.set_acc_extradata(asc.data(), (int)asc.size()));
    Output out = run(m, in, false);
    ASSERT_FALSE(out.timestamps.empty());
    EXPECT_NEAR(123456.0, (double)out.timestamps.front(), 100.0);
    // One second of input ends near 124456 ms. The chain is not flushed here, so the tolerance
    // also takes in samples still waiting in it.
    EXPECT_NEAR(123456.0 + 1000.0, (double)out.timestamps.back(), 150.0);
}

TEST(TranscodeAudio, AacOutputConfigurationAndDraining)
{
    TempDir dir("transcode_drain");
    std::vector<Packet> in = make_tone(dir, TRANSCODE_AUDIO_G711A, 8000, 1, 1.0, 40, 0);
    ASSERT_FALSE(in.empty());
    G711AccTranscoderManager m(1004);
    ASSERT_EQ(0, m.init_transcode(1, 8000, 1, 16, 4, 32000, 16000, 1));
    // Without the flush the encoder keeps its delayed frames, which the explicit drain below
    // needs.
    Output before = run(m, in, false);
    ASSERT_FALSE(before.frames.empty());
    ASSERT_GE(before.config.size(), 2u);
    Asc asc = parse_asc(before.config.data(), 2);
    EXPECT_EQ(2, asc.object_type);
    EXPECT_EQ(8, asc.rate_index);  // 16000 Hz
    EXPECT_EQ(1, asc.channels);

    // The encoder still holds frames; draining delivers them, with
    // millisecond timestamps that go on where the others stopped.
    uint8_t buf[4096];
    std::list<int> sizes;
    std::list<long> stamps;
    ASSERT_EQ(0, m.flush_transcode(buf, sizeof(buf), sizes, stamps));
    ASSERT_FALSE(sizes.empty());
    // One frame at 16000 Hz is 1024 * 1000 / 16000 = 64 ms.
    EXPECT_NEAR((double)before.timestamps.back() + 64.0, (double)stamps.front(), 1.0);
    // All input samples came out: 16000 samples per second in 1024-sample
    // frames, one frame of encoder delay.
    size_t total = before.frames.size() + sizes.size();
    // One second is 16000 samples, so at least 16 frames are needed; the upper limit of 19072
    // samples allows at most 18.
    EXPECT_GE(total * 1024, 16000u);
    EXPECT_LE(total * 1024, 16000u + 3 * 1024);
    // A second drain has nothing more.
    ASSERT_EQ(0, m.flush_transcode(buf, sizeof(buf), sizes, stamps));
    // The lists still held the first drain's frames, so this also shows that they are replaced
    // when nothing comes out.
    EXPECT_TRUE(sizes.empty());
}

TEST(TranscodeAudio, OutputBufferBoundsTheFrames)
{
    TempDir dir("transcode_cap");
    // 0.2 s is 1600 bytes of A-law; cut into 640-byte packets it gives two, and the last 320 bytes
    // are left out.
    std::vector<Packet> in = make_tone(dir, TRANSCODE_AUDIO_G711A, 8000, 1, 0.2, 80, 0);
    ASSERT_FALSE(in.empty());
    G711AccTranscoderManager m(1005);
    ASSERT_EQ(0, m.init_transcode(1, 8000, 1, 16, 3, 128000, 8000, 1));
    // One 80 ms packet makes two 40 ms PCM frames of 640 bytes; room for one.
    std::vector<uint8_t> buf(1000, 0xEE);
    std::list<int> sizes;
    std::list<long> stamps;
    std::string log = capture_log([&] {
        // The call is told 700 bytes although the buffer has 1000, so a write past the limit would
        // change the 0xEE filler instead of foreign memory. The first frame leaves 60 bytes and
        // the second is dropped, yet the result is still 0.
        EXPECT_EQ(0, m.audio_aac_transcode(in[0].data.data(), (int)in[0].data.size(), 0, buf.data(), 700, sizes,
                                           stamps));
    });
    ASSERT_EQ(1u, sizes.size());
    EXPECT_EQ(640, sizes.front());
    EXPECT_EQ(0xEE, buf[640]);  // nothing written past the frame
    EXPECT_NE(std::string::npos, log.find("transcoded frame dropped, size:640")) << log;
    // No room at all: nothing listed.
    EXPECT_EQ(0, m.audio_aac_transcode(in[1].data.data(), (int)in[1].data.size(), 80, buf.data(), 100, sizes,
                                       stamps));
    EXPECT_TRUE(sizes.empty());
    // A null buffer counts as no room whatever capacity is stated, so the frames are dropped and
    // the call still succeeds.
    EXPECT_EQ(0, m.audio_aac_transcode(in[1].data.data(), (int)in[1].data.size(), 80, nullptr, 4096, sizes, stamps));
    EXPECT_TRUE(sizes.empty());
}

// Feeds random bytes and cut-off frames to a running decoder, then real frames to the same chain.
// Nothing is rebuilt in between, so the final check shows that this decoder itself recovers.
TEST(TranscodeAudio, HostileAacInputFailsCleanlyAndTheStreamRecovers)
{
    TempDir dir("transcode_hostile");
    Bytes asc;
    std::vector<Packet> in = make_tone(dir, TRANSCODE_AUDIO_AAC, 16000, 1, 1.0, 0, 0, &asc);
    ASSERT_FALSE(in.empty());
    G711AccTranscoderManager m(1006);
    ASSERT_EQ(0, m.init_transcode(4, 16000, 1, 16, 1, 64000, 8000, 1));
    ASSERT_EQ(0, m.set_acc_extradata(asc.data(), (int)asc.size()));
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    uint8_t buf[4096];
    std::list<int> sizes;
    std::list<long> stamps;
    // The returned text is ignored; the capture keeps the decoder's messages out of the test
    // output.
    capture_log([&] {
        for (int i = 0; i < 300; ++i) {
            Bytes junk(1 + rng() % 1500);
            for (auto &b : junk) b = (uint8_t)rng();
            int r = m.audio_aac_transcode(junk.data(), (int)junk.size(), i * 64, buf, sizeof(buf), sizes, stamps);
            // Random data may happen to parse, so either result is accepted, but no other value.
            EXPECT_TRUE(r == 0 || r == -1);
            // Truncated real frames too.
            const Packet &p = in[(size_t)i % in.size()];
            // The remainder lies between 0 and size - 1, so the copy is shorter than the real
            // frame each time. Empty ones are skipped below.
            Bytes cut(p.data.begin(), p.data.begin() + (long)(rng() % p.data.size()));
            if (!cut.empty()) m.audio_aac_transcode(cut.data(), (int)cut.size(), i * 64, buf, sizeof(buf), sizes, stamps);
        }
    });
    // Valid frames still decode afterwards.
    Output out = run(m, in, false);
    // One second of input amounts to about 25 frames of 40 ms, so the limit leaves room for some
    // lost while the decoder settles.
    EXPECT_GT(out.frames.size(), 10u);
}

TEST(TranscodeAudio, FailuresAreLoggedAndReported)
{
    // 320 bytes are 40 ms of G.711 at 8000 Hz, one full output frame, and the length that the
    // refusal line below is expected to print.
    uint8_t data[320] = {0x55};
    uint8_t buf[4096];
    std::list<int> sizes;
    std::list<long> stamps;
    G711AccTranscoderManager m(1007);

    struct Case {
        int src, dst;
        const char *line;
    } bad[] = {{5, 1, "audio codec type error, src_codec:5, dst_codec:1"},
               {1, 0, "audio codec type error, src_codec:1, dst_codec:0"}};
    for (const Case &c : bad) {
        // Succeeds even with an unknown codec because parameters are only stored; the error
        // appears when the first packet builds the chain. It also removes the failed chain of the
        // round before.
        ASSERT_EQ(0, m.init_transcode(c.src, 8000, 1, 16, c.dst, 64000, 8000, 1));
        std::string log = capture_log([&] {
            EXPECT_EQ(-1, m.audio_aac_transcode(data, sizeof(data), 0, buf, sizeof(buf), sizes, stamps));
            // The failed chain stays and refuses every later call.
            EXPECT_EQ(-1, m.audio_aac_transcode(data, sizeof(data), 40, buf, sizeof(buf), sizes, stamps));
        });
        EXPECT_NE(std::string::npos, log.find(c.line)) << log;
        EXPECT_NE(std::string::npos,
                  log.find("VrxAacTranscode::InitTranceCode. actual=" + std::to_string(c.src) + ", ret=-1"))
            << log;
        // This line comes from the chain refusing data while uninitialised, so it shows that the
        // packet reached the chain that failed to build.
        EXPECT_NE(std::string::npos, log.find("m_bInit:0 len:320 data:")) << log;
        // The handle given to the constructor marks each log line.
        EXPECT_NE(std::string::npos, log.find("[1007]")) << log;
    }

    // A new init with valid parameters works again; its log line keeps the
    // full-width colon.
    std::string log = capture_log([&] { ASSERT_EQ(0, m.init_transcode(1, 8000, 1, 16, 2, 64000, 8000, 1)); });
    // The three escaped bytes are the UTF-8 form of the full-width colon. The literal is closed
    // right after them because a hex escape takes in all hex digits that follow, and 8000 would be
    // read as part of the last one.
    EXPECT_NE(std::string::npos,
              log.find("G711AccTranscoderManager init_transcode src_codec:1, src_sample_rate:8000,src_channels:1, "
                       "dst_codec:2, dst_sample_rate\xEF\xBC\x9A" "8000, dst_channels:1, dst_bitrate:64000"))
        << log;
    EXPECT_EQ(0, m.audio_aac_transcode(data, sizeof(data), 0, buf, sizeof(buf), sizes, stamps));
    // The 320 samples fill one mu-law frame exactly, so it arrives without a flush.
    EXPECT_EQ(1u, sizes.size());

    // Parameters no codec can take.
    G711AccTranscode t(1008, nullptr);
    // Called on the chain directly, with a source rate of 0. The calls after it vary one value
    // each: no source channels, then a negative target rate. A null callback is enough, as no
    // frame is produced.
    log = capture_log([&] { EXPECT_EQ(-1, t.init_g711_acc_transcode(1, 0, 1, 16, 2, 64000, 8000, 1)); });
    EXPECT_NE(std::string::npos, log.find("audio format error, src_sample_rate:0")) << log;
    EXPECT_EQ(-1, t.init_g711_acc_transcode(1, 8000, 0, 16, 2, 64000, 8000, 1));
    EXPECT_EQ(-1, t.init_g711_acc_transcode(1, 8000, 1, 16, 2, 64000, -5, 1));
    EXPECT_FALSE(t.is_initialised());
}

TEST(TranscodeAudio, UninitialisedChainRefusesWork)
{
    G711AccTranscode t(1009, nullptr);
    uint8_t data[10] = {0};
    std::string log = capture_log([&] {
        EXPECT_EQ(-1, t.g711_acc_transcode(data, sizeof(data), 0));
        // Unlike the manager's flush, which returns 0 when there is no initialised chain, the
        // chain's own drain reports an error.
        EXPECT_EQ(-1, t.g711_acc_clear_encoder());
    });
    EXPECT_NE(std::string::npos, log.find("m_bInit:0 len:10 data:")) << log;
    EXPECT_NE(std::string::npos, log.find("ClearEncoder not init")) << log;

    // The same format on both sides leaves the chain uninitialised (the
    // manager passes such audio through).
    EXPECT_EQ(0, t.init_g711_acc_transcode(1, 8000, 1, 16, 1, 64000, 8000, 1));
    EXPECT_FALSE(t.is_initialised());

    // Initialised, then destroyed: refused again; initialising twice is a
    // no-op.
    EXPECT_EQ(0, t.init_g711_acc_transcode(1, 8000, 1, 16, 2, 64000, 8000, 1));
    EXPECT_TRUE(t.is_initialised());
    // These values would all be refused on a fresh chain. The result is 0 because an initialised
    // chain returns before looking at its arguments.
    EXPECT_EQ(0, t.init_g711_acc_transcode(5, 0, 0, 0, 0, 0, 0, 0));
    // A working chain still refuses a null pointer and, in the next call, a length of 0.
    EXPECT_EQ(-1, t.g711_acc_transcode(nullptr, 10, 0));
    EXPECT_EQ(-1, t.g711_acc_transcode(data, 0, 0));
    t.g711_acc_transcode_destroy();
    EXPECT_FALSE(t.is_initialised());
    // After the destroy call the chain is back in the state tested at the top and refuses data
    // again.
    EXPECT_EQ(-1, t.g711_acc_transcode(data, sizeof(data), 0));
}

TEST(TranscodeAudio, CodecConfigurationIsBounded)
{
    G711AccTranscoderManager m(1010);
    uint8_t two[2] = {0x12, 0x10};
    uint8_t five[5] = {0x11, 0x90, 0x56, 0xe5, 0x00};  // what ffmpeg's encoder writes
    // One byte more than the limit, the smallest size that has to be refused.
    uint8_t big[G711AccTranscode::MAX_DECODER_CONFIG + 1] = {0x12, 0x10};
    ASSERT_EQ(0, m.set_acc_extradata(five, 5));
    // A shorter configuration replaces a longer one; the length of 2 read back below shows that
    // nothing of the 5 bytes remains in use.
    ASSERT_EQ(0, m.set_acc_extradata(two, 2));
    EXPECT_EQ(-1, m.set_acc_extradata(big, sizeof(big)));
    EXPECT_EQ(-1, m.set_acc_extradata(nullptr, 2));
    EXPECT_EQ(-1, m.set_acc_extradata(two, -1));

    // The refused calls left the stored configuration as it was.
    uint8_t out[8] = {0};
    // Goes in as the capacity and comes back as the length stored, so it is set again before each
    // further call.
    int len = sizeof(out);
    ASSERT_EQ(0, m.get_acc_extradata(out, len));
    EXPECT_EQ(2, len);
    EXPECT_EQ(0x12, out[0]);
    EXPECT_EQ(0x10, out[1]);
    len = 1;
    // Room for 1 byte is less than the 2 stored, so nothing is copied.
    EXPECT_EQ(-1, m.get_acc_extradata(out, len));
    len = 8;
    EXPECT_EQ(-1, m.get_acc_extradata(nullptr, len));

    G711AccTranscode t(1011, nullptr);
    // The chain's own setter is tested apart from the manager's, which refuses bad lengths before
    // they could reach it.
    std::string log = capture_log([&] { EXPECT_EQ(0, t.set_acc_extradata(two, 2)); });
    EXPECT_NE(std::string::npos, log.find("set_acc_extradata len:2")) << log;
    EXPECT_EQ(0, t.set_acc_extradata(five, 5));
    EXPECT_EQ(-1, t.set_acc_extradata(big, sizeof(big)));
}
