/*
 * Makes synthetic video and audio with ffmpeg, cuts it into timestamped frames and packs such
 * frames for the protocol tests. The make_*_file functions build a file name from the parameters
 * and let generate reuse or create that file under the build tree; the *_frames functions read it,
 * split it and keep the result through cached. g_media_lock lets one thread at a time generate
 * files, and g_frames_lock guards the map of cut frames. A failed ffmpeg run shows up as an empty
 * path and then as an empty frame list, so tests should check for that. Timestamps are computed
 * from frame or sample counts, not read from the files.
 */
#include "tests/support/test_media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "tests/support/test_env.h"
#include "tolm/tolm_message.h"
#include "tolm/zuq_frame.h"

namespace qorv::test {

namespace {

std::mutex g_media_lock;

std::string cache_dir()
{
    std::string dir = binary_dir() + "/test_media";
    mkdir(dir.c_str(), 0755);  // may exist already
    return dir;
}

// An empty file does not count as ready, so it is made again rather than reused.
bool file_ready(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Runs ffmpeg into a private temporary name next to `path` and renames the
// result into place, so that parallel test programs never see half a file.
std::string generate(const std::string &path, const std::string &args)
{
    // A file is reused by name alone: after a change to the ffmpeg options the old one stays in
    // use until it is deleted or its name changes.
    if (file_ready(path)) return path;
    std::random_device rd;
    char suffix[64];
    // The pid and a random number give each run its own temporary file, also when two programs
    // make the same media at once.
    snprintf(suffix, sizeof(suffix), ".tmp.%d.%u", static_cast<int>(getpid()), rd());
    std::string tmp = path + suffix;
    // The temporary name has no media extension to guess a format from, so `args` must end with an
    // explicit -f. No input is left open, so ffmpeg cannot wait for or swallow the test's stdin.
    std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " '" + tmp + "' </dev/null";
    int rc = run_command(cmd);
    if (rc != 0 || !file_ready(tmp)) {
        fprintf(stderr, "test media: ffmpeg failed (%d): %s\n", rc, cmd.c_str());
        unlink(tmp.c_str());
        return "";
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        // Another program may have put the same file in place meanwhile, and that one serves as
        // well.
        return file_ready(path) ? path : "";
    }
    return path;
}

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// H.264 types: 1 is a slice of an ordinary picture, 5 a slice of an IDR picture.
bool is_slice(int type) { return type == 1 || type == 5; }

// first_mb_in_slice is the first ue(v) of the slice header; it is 0 exactly
// when the first bit after the NAL header byte is 1.
bool first_slice_of_picture(const uint8_t *nal, size_t size)
{
    return size >= 2 && (nal[1] & 0x80) != 0;
}

// Several slices per picture: a name of its own in the cache, and the
// encoders' option (x264 and x265 both call it "slices").
std::string slices_suffix(const H264Params &p) { return p.slices > 1 ? "_s" + std::to_string(p.slices) : ""; }
std::string slices_option(const H264Params &p) { return p.slices > 1 ? ":slices=" + std::to_string(p.slices) : ""; }

// Indexed by the 4-bit rate field of an ADTS header: 3 is 48000, 4 is 44100. The zeros mark
// indexes without a rate, which parse_adts_header refuses.
const int kAdtsRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                            16000, 12000, 11025, 8000,  7350,  0,     0,     0};

}  // namespace

std::string make_h264_file(const H264Params &p)
{
    std::lock_guard<std::mutex> g(g_media_lock);
    char name[160];
    // Each parameter that changes the stream must be part of the name, or two different requests
    // would share one file.
    snprintf(name, sizeof(name), "/h264_%dx%d_%dfps_g%d_%dms%s.h264", p.width, p.height, p.fps, p.gop,
             p.duration_ms, slices_suffix(p).c_str());
    char args[512];
    // No B-frames (-bf 0) means pictures are stored in display order, which the timestamps by
    // frame index rely on. scenecut=0 with keyint at the GOP length keeps key pictures at regular
    // places, and aud=1 marks where each picture begins. The duration is written as seconds and
    // milliseconds: 1500 gives 1.500.
    snprintf(args, sizeof(args),
             "-f lavfi -i testsrc2=size=%dx%d:rate=%d -t %d.%03d -c:v libx264 -profile:v baseline "
             "-pix_fmt yuv420p -g %d -bf 0 -threads 1 -x264-params aud=1:scenecut=0:keyint=%d:min-keyint=%d%s "
             "-f h264",
             p.width, p.height, p.fps, p.duration_ms / 1000, p.duration_ms % 1000, p.gop, p.gop, p.gop,
             slices_option(p).c_str());
    return generate(cache_dir() + name, args);
}

std::string make_aac_file(const AacParams &p)
{
    std::lock_guard<std::mutex> g(g_media_lock);
    char name[160];
    snprintf(name, sizeof(name), "/aac_%dhz_%dch_%dbps_%dms.aac", p.sample_rate, p.channels, p.bitrate,
             p.duration_ms);
    char args[512];
    // The adts format puts a header before each AAC frame; split_adts_frames finds the frame
    // lengths there.
    snprintf(args, sizeof(args),
             "-f lavfi -i sine=frequency=440:sample_rate=%d -t %d.%03d -ac %d -c:a aac -b:a %d -f adts",
             p.sample_rate, p.duration_ms / 1000, p.duration_ms % 1000, p.channels, p.bitrate);
    return generate(cache_dir() + name, args);
}

std::string make_g711a_file(const G711Params &p)
{
    std::lock_guard<std::mutex> g(g_media_lock);
    char name[160];
    snprintf(name, sizeof(name), "/g711a_%dhz_%dms.alaw", p.sample_rate, p.duration_ms);
    char args[512];
    // The output is bare A-law without a header, one byte per sample in mono, so split_g711_blocks
    // can cut it by byte count.
    snprintf(args, sizeof(args),
             "-f lavfi -i sine=frequency=440:sample_rate=%d -t %d.%03d -ac 1 -c:a pcm_alaw -f alaw",
             p.sample_rate, p.duration_ms / 1000, p.duration_ms % 1000);
    return generate(cache_dir() + name, args);
}

// Finds the units of an Annex B stream by their start codes. A unit's size is known only when the
// next start code or the end of the data is reached, so it is filled in afterwards. For 00 00 00
// 01 67 the match is at i = 1, the zero before it makes the code four bytes long, and the unit
// gets start 0, offset 4 and type 7.
std::vector<NalUnit> h264_nal_units(const uint8_t *data, size_t len)
{
    std::vector<NalUnit> out;
    if (data == nullptr) return out;
    size_t i = 0;
    while (i + 3 <= len) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            NalUnit n;
            // This zero cannot belong to the previous start code, which ends in 1, so the size
            // computed below never drops under 0.
            bool four = i > 0 && data[i - 1] == 0;
            n.start = four ? i - 1 : i;
            n.start_code_len = four ? 4 : 3;
            n.offset = i + 3;
            if (!out.empty()) out.back().size = n.start - out.back().offset;
            // A start code at the very end has no header byte behind it; such a unit gets type 0
            // and size 0.
            n.type = n.offset < len ? (data[n.offset] & 0x1f) : 0;
            out.push_back(n);
            i += 3;
        } else {
            ++i;
        }
    }
    if (!out.empty()) out.back().size = len - out.back().offset;
    return out;
}

// Collects units into `cur` until one shows that a new picture begins, then flushes. An access
// unit delimiter (9) always begins one. SPS (7), PPS (8), SEI (6) or the first slice of a picture
// do so only once `cur` holds a slice, so the parameter sets before a key picture stay in its
// frame.
std::vector<MediaFrame> split_h264_access_units(const std::vector<uint8_t> &es, int fps,
                                                const H264CutOptions &opt)
{
    std::vector<MediaFrame> frames;
    if (fps <= 0) return frames;
    std::vector<NalUnit> nals = h264_nal_units(es.data(), es.size());
    MediaFrame cur;
    bool cur_has_slice = false;
    bool cur_open = false;
    auto flush = [&]() {
        // Units without any slice are dropped and use up no frame number, so the timestamps stay
        // even: at 25 fps frame 3 gets 120 ms.
        if (cur_open && cur_has_slice) {
            cur.kind = MediaKind::H264;
            cur.timestamp_ms = static_cast<uint64_t>(frames.size()) * 1000u / static_cast<uint64_t>(fps);
            frames.push_back(std::move(cur));
        }
        cur = MediaFrame();
        cur_has_slice = false;
        cur_open = false;
    };
    for (const NalUnit &n : nals) {
        if (n.size == 0) continue;
        const uint8_t *nal = es.data() + n.offset;
        bool starts_new = false;
        if (n.type == 9) {
            starts_new = true;
        } else if (cur_has_slice && (n.type == 7 || n.type == 8 || n.type == 6)) {
            starts_new = true;
        } else if (cur_has_slice && is_slice(n.type) && first_slice_of_picture(nal, n.size)) {
            starts_new = true;
        }
        if (starts_new) flush();
        cur_open = true;
        // Skipped only after the flush above: a delimiter that is left out of the data still
        // separates two pictures.
        if (n.type == 9 && !opt.keep_aud) continue;
        if (is_slice(n.type)) cur_has_slice = true;
        if (n.type == 5) cur.key = true;
        // Without the option each unit keeps the start code length it had in the file.
        if (opt.four_byte_start_codes || n.start_code_len == 4) {
            static const uint8_t sc4[4] = {0, 0, 0, 1};
            cur.data.insert(cur.data.end(), sc4, sc4 + 4);
        } else {
            static const uint8_t sc3[3] = {0, 0, 1};
            cur.data.insert(cur.data.end(), sc3, sc3 + 3);
        }
        cur.data.insert(cur.data.end(), nal, nal + n.size);
    }
    flush();
    return frames;
}

// Writes a 7-byte header without checksum for one raw block. The channel count and the length are
// split over byte borders: profile 1, rate index 3, 2 channels and 100 raw bytes give length 107
// and the bytes FF F1 4C 80 0D 7F FC. The length has 13 bits and includes the header, so `raw` may
// hold at most 8184 bytes.
std::vector<uint8_t> make_adts_frame(int profile, int sample_rate_index, int channels, const std::vector<uint8_t> &raw)
{
    const int len = 7 + static_cast<int>(raw.size());
    std::vector<uint8_t> f = {0xFF,
                              0xF1,
                              static_cast<uint8_t>((profile << 6) | (sample_rate_index << 2) | (channels >> 2)),
                              static_cast<uint8_t>(((channels & 3) << 6) | (len >> 11)),
                              static_cast<uint8_t>((len >> 3) & 0xFF),
                              static_cast<uint8_t>(((len & 7) << 5) | 0x1F),
                              0xFC};
    f.insert(f.end(), raw.begin(), raw.end());
    return f;
}

// Accepts a header only if the whole frame lies within `len`; `*out` is written only on success.
bool parse_adts_header(const uint8_t *d, size_t len, AdtsHeader *out)
{
    if (d == nullptr || out == nullptr || len < 7) return false;
    if (d[0] != 0xff || (d[1] & 0xf0) != 0xf0) return false;
    if ((d[1] & 0x06) != 0) return false;  // layer is always 0
    AdtsHeader h;
    h.protection_absent = d[1] & 0x01;
    h.profile = (d[2] >> 6) & 0x03;
    h.sample_rate_index = (d[2] >> 2) & 0x0f;
    h.sample_rate = kAdtsRates[h.sample_rate_index];
    if (h.sample_rate == 0) return false;
    h.channels = ((d[2] & 0x01) << 2) | ((d[3] >> 6) & 0x03);
    h.frame_length = ((d[3] & 0x03) << 11) | (d[4] << 3) | ((d[5] >> 5) & 0x07);
    // The field holds the number of raw blocks less one, so 0 means one block.
    h.raw_blocks = (d[6] & 0x03) + 1;
    // A header with protection carries a 2-byte checksum after the 7 bytes.
    h.header_length = h.protection_absent ? 7 : 9;
    // The lower bound also guarantees that split_adts_frames moves forward with each frame.
    if (h.frame_length < h.header_length || static_cast<size_t>(h.frame_length) > len) return false;
    *out = h;
    return true;
}

std::vector<MediaFrame> split_adts_frames(const std::vector<uint8_t> &es)
{
    std::vector<MediaFrame> frames;
    size_t pos = 0;
    uint64_t samples = 0;
    while (pos < es.size()) {
        AdtsHeader h;
        // One bad or cut-off frame discards the whole result, so damaged input cannot pass as a
        // shorter stream.
        if (!parse_adts_header(es.data() + pos, es.size() - pos, &h)) return {};
        MediaFrame f;
        f.kind = MediaKind::AAC;
        // Computed from the running sample count, so rounding does not add up: at 44100 Hz the
        // frames start at 0, 23, 46 and 69 ms.
        f.timestamp_ms = samples * 1000u / static_cast<uint64_t>(h.sample_rate);
        f.data.assign(es.begin() + static_cast<long>(pos), es.begin() + static_cast<long>(pos + h.frame_length));
        frames.push_back(std::move(f));
        samples += 1024u * static_cast<uint64_t>(h.raw_blocks);
        pos += static_cast<size_t>(h.frame_length);
    }
    return frames;
}

std::vector<MediaFrame> split_g711_blocks(const std::vector<uint8_t> &samples, int sample_rate, int block_ms)
{
    std::vector<MediaFrame> frames;
    if (sample_rate <= 0 || block_ms <= 0) return frames;
    // A-law has one byte per sample, so this is a byte count too: 8000 Hz and 20 ms give 160, and
    // the block at byte 320 gets 40 ms.
    size_t block = static_cast<size_t>(sample_rate) * static_cast<size_t>(block_ms) / 1000u;
    // A block of 0 bytes would keep the loop below from ever ending.
    if (block == 0) return frames;
    // Samples at the end that do not fill a block are dropped.
    for (size_t pos = 0; pos + block <= samples.size(); pos += block) {
        MediaFrame f;
        f.kind = MediaKind::G711A;
        f.timestamp_ms = static_cast<uint64_t>(pos) * 1000u / static_cast<uint64_t>(sample_rate);
        f.data.assign(samples.begin() + static_cast<long>(pos), samples.begin() + static_cast<long>(pos + block));
        frames.push_back(std::move(f));
    }
    return frames;
}

namespace {

// Cut frames kept for the life of the process, by cache file and cut.
std::map<std::string, std::unique_ptr<std::vector<MediaFrame>>> g_frames;
std::mutex g_frames_lock;

// The returned reference stays valid while the process runs its tests, because entries are neither
// erased nor replaced.
const std::vector<MediaFrame> &cached(const std::string &key, const std::function<std::vector<MediaFrame>()> &make)
{
    {
        std::lock_guard<std::mutex> g(g_frames_lock);
        auto it = g_frames.find(key);
        if (it != g_frames.end()) return *it->second;
    }
    // Made outside the lock, so a slow cut does not block other keys. Two threads may then cut the
    // same stream; the first to store it wins and the other drops its copy.
    auto frames = std::make_unique<std::vector<MediaFrame>>(make());
    std::lock_guard<std::mutex> g(g_frames_lock);
    auto it = g_frames.find(key);
    if (it != g_frames.end()) return *it->second;  // another thread was faster
    // Taken before the move: the vector stays where it is when its unique_ptr changes hands, while
    // `frames` is null afterwards.
    const std::vector<MediaFrame> &ref = *frames;
    g_frames.emplace(key, std::move(frames));
    return ref;
}
}  // namespace

const std::vector<MediaFrame> &h264_frames(const H264Params &p, const H264CutOptions &opt)
{
    std::string path = make_h264_file(p);
    // Each cut option needs its mark in the key, or a caller would get frames cut another way.
    // After a failed run the path is empty, so the empty list is not found under the key of a
    // later success.
    std::string key = path + (opt.keep_aud ? "|aud" : "") + (opt.four_byte_start_codes ? "|sc4" : "");
    return cached(key, [&]() {
        if (path.empty()) return std::vector<MediaFrame>();
        return split_h264_access_units(read_bytes(path), p.fps, opt);
    });
}

const std::vector<MediaFrame> &aac_frames(const AacParams &p)
{
    std::string path = make_aac_file(p);
    return cached(path, [&]() {
        if (path.empty()) return std::vector<MediaFrame>();
        return split_adts_frames(read_bytes(path));
    });
}

const std::vector<MediaFrame> &g711a_frames(const G711Params &p)
{
    std::string path = make_g711a_file(p);
    // The block length is not part of the file name, as it changes only the cut, so it is added to
    // the key here.
    return cached(path + "|" + std::to_string(p.block_ms), [&]() {
        if (path.empty()) return std::vector<MediaFrame>();
        return split_g711_blocks(read_bytes(path), p.sample_rate, p.block_ms);
    });
}

std::string make_h265_file(const H264Params &p)
{
    std::lock_guard<std::mutex> g(g_media_lock);
    char name[160];
    snprintf(name, sizeof(name), "/h265_closed_%dx%d_%dfps_g%d_%dms%s.h265", p.width, p.height, p.fps, p.gop,
             p.duration_ms, slices_suffix(p).c_str());
    char args[512];
    // open-gop=0 makes the key pictures IDR pictures, the only types h265_frames marks as key.
    // aud=1 is needed as well, since that function cuts at delimiters alone. repeat-headers=1 puts
    // the parameter sets before each key picture, so a reader can start at any of them.
    snprintf(args, sizeof(args),
             "-f lavfi -i testsrc2=size=%dx%d:rate=%d -t %d.%03d -c:v libx265 -pix_fmt yuv420p -g %d -bf 0 "
             "-x265-params log-level=error:aud=1:repeat-headers=1:scenecut=0:bframes=0:open-gop=0:pools=1:frame-threads=1:"
             "keyint=%d:min-keyint=%d%s -f hevc",
             p.width, p.height, p.fps, p.duration_ms / 1000, p.duration_ms % 1000, p.gop, p.gop, p.gop,
             slices_option(p).c_str());
    return generate(cache_dir() + name, args);
}

const std::vector<MediaFrame> &h265_frames(const H264Params &p)
{
    std::string path = make_h265_file(p);
    return cached(path, [&]() {
        std::vector<MediaFrame> out;
        if (path.empty()) return out;
        std::vector<uint8_t> es = read_bytes(path);
        // Start codes and the NAL type behind each ((byte >> 1) & 0x3F).
        std::vector<size_t> starts;
        // The bound asks for one byte after the start code, so reading the unit header further
        // down stays inside the data.
        for (size_t i = 0; i + 3 < es.size(); i++) {
            if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
                starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
                // Together with the loop's own step this passes the three bytes of the start code.
                i += 2;
            }
        }
        MediaFrame cur;
        cur.kind = MediaKind::H265;
        auto flush = [&]() {
            if (cur.data.empty()) return;
            cur.timestamp_ms = (uint64_t)out.size() * 1000 / (uint64_t)p.fps;
            out.push_back(cur);
            cur.data.clear();
            cur.key = false;
        };
        for (size_t k = 0; k < starts.size(); k++) {
            size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : es.size();
            // `b` may point at a three- or four-byte start code; a zero as its third byte tells
            // the longer one.
            size_t hdr = es[b] == 0 && es[b + 1] == 0 && es[b + 2] == 0 ? b + 4 : b + 3;
            if (hdr >= e) continue;
            int type = (es[hdr] >> 1) & 0x3F;
            // 35 is the access unit delimiter of H.265. It closes the picture before it and is not
            // copied, so a frame begins with the unit that follows.
            if (type == 35) {
                flush();
                continue;
            }
            // 19 and 20 are the two IDR slice types.
            if (type == 19 || type == 20) cur.key = true;
            cur.data.insert(cur.data.end(), es.begin() + (long)b, es.begin() + (long)e);
        }
        // No delimiter follows the last picture, so it is stored here.
        flush();
        return out;
    });
}

// Merges two lists, each already in time order, and leaves the timestamps as they are. Video goes
// first on a tie. With a lead of 100, audio stamped 0 to 99 ms goes out before the video frame at
// 0; a negative lead puts audio later.
std::vector<MediaFrame> interleave(const std::vector<MediaFrame> &video, const std::vector<MediaFrame> &audio,
                                   int64_t audio_lead_ms)
{
    std::vector<MediaFrame> out;
    out.reserve(video.size() + audio.size());
    size_t v = 0;
    size_t a = 0;
    while (v < video.size() || a < audio.size()) {
        if (a >= audio.size() ||
            (v < video.size() && static_cast<int64_t>(video[v].timestamp_ms) + audio_lead_ms <=
                                     static_cast<int64_t>(audio[a].timestamp_ms))) {
            out.push_back(video[v++]);
        } else {
            out.push_back(audio[a++]);
        }
    }
    return out;
}

// describe compares these numbers with FRAME_TYPE_I and FRAME_TYPE_A, so they must agree with
// those constants.
int zuq_frame_type(const MediaFrame &f)
{
    if (f.kind != MediaKind::H264 && f.kind != MediaKind::H265) return 249;
    return f.key ? 250 : 251;
}

namespace {

// The frame description and encoding information a device would give.
void describe(const MediaFrame &f, const ZuqStreamInfo &info, int encrypted_len, ZuqFrameInfo *fi, ZuqEncodeInfo *ei)
{
    *fi = ZuqFrameInfo{};
    *ei = ZuqEncodeInfo{};
    const uint32_t type = static_cast<uint32_t>(zuq_frame_type(f));
    fi->frameType = type;
    // Points into `f` without a copy, so `f` must outlive `fi`; the cast is there because the
    // field is not const.
    fi->pData = const_cast<unsigned char *>(f.data.data());
    fi->frameLen = static_cast<uint32_t>(f.data.size());
    fi->timestamp = f.timestamp_ms;
    // A key frame announces both streams, the other frames only their own kind.
    if (type == FRAME_TYPE_I) ei->infoType = ZUQ_INFO_VIDEO | ZUQ_INFO_AUDIO;
    else if (type == FRAME_TYPE_A) ei->infoType = ZUQ_INFO_AUDIO;
    else ei->infoType = ZUQ_INFO_VIDEO;
    ei->VideoInfo.codecType = static_cast<uint32_t>(info.video_codec);
    ei->VideoInfo.frameRateNum = static_cast<uint32_t>(info.fps);
    ei->VideoInfo.frameRateDen = 1;
    ei->VideoInfo.width = static_cast<uint16_t>(info.width);
    ei->VideoInfo.height = static_cast<uint16_t>(info.height);
    ei->AudioInfo.codecType = static_cast<uint32_t>(info.audio_codec);
    ei->AudioInfo.channelNum = static_cast<uint32_t>(info.channels);
    ei->AudioInfo.sampleRate = static_cast<uint32_t>(info.sample_rate);
    ei->AudioInfo.bitWidth = static_cast<uint32_t>(info.bit_width);
    // A negative length means not encrypted, while 0 still sets the type. Video frames that are
    // not key frames ignore the argument. Only the fields are set; the payload is not changed.
    if (encrypted_len >= 0 && (type == FRAME_TYPE_I || type == FRAME_TYPE_A)) {
        ei->EncryptInfo.EncryptType = 1;
        fi->encryptLen = static_cast<uint32_t>(encrypted_len);
    }
}

}  // namespace

std::vector<uint8_t> make_zuq_frame(const MediaFrame &f, const ZuqStreamInfo &info, int encrypted_len)
{
    ZuqFrameInfo fi;
    ZuqEncodeInfo ei;
    describe(f, info, encrypted_len, &fi, &ei);
    int size = ZuqCalcFrameSize(fi.frameType, ei.EncryptInfo.EncryptType, fi.frameLen);
    if (size <= 0) return {};
    std::vector<uint8_t> out(static_cast<size_t>(size));
    int n = ZuqPackFrame(&fi, &ei, out.data(), static_cast<uint32_t>(out.size()));
    // The packed length must equal the calculated one; any difference gives an empty result
    // instead of a frame with a wrong tail.
    if (n != size) return {};
    return out;
}

std::vector<uint8_t> make_tolm_frame_message(const MediaFrame &f, const ZuqStreamInfo &info, int encrypted_len)
{
    ZuqFrameInfo fi;
    ZuqEncodeInfo ei;
    describe(f, info, encrypted_len, &fi, &ei);
    TolmFrameData msg;
    msg.set_frame_info(fi.frameType, fi.pData, fi.frameLen, fi.encryptLen, fi.timestamp);
    msg.set_encoder_info(ei);
    char *buf = nullptr;
    int len = 0;
    if (!msg.encoder(buf, len) || buf == nullptr) {
        // The buffer is released here on both paths, on success only after its bytes are copied;
        // delete[] on null does nothing.
        delete[] buf;
        return {};
    }
    std::vector<uint8_t> out(buf, buf + len);
    delete[] buf;
    return out;
}

}  // namespace qorv::test
