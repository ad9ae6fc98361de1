#include "tolmwire/zuq.h"

#include <cstring>

#include "tolmwire/header.h"

namespace tolmwire {

const char *zuq_error_text(ZuqError e)
{
    switch (e) {
    case ZuqError::none: return "ok";
    case ZuqError::short_input: return "too short";
    case ZuqError::bad_magic: return "not zuq";
    case ZuqError::ext_overrun: return "extension area beyond the frame";
    case ZuqError::block_overrun: return "extension block beyond its bound";
    case ZuqError::data_short: return "frame data shorter than its length";
    case ZuqError::empty: return "empty frame";
    case ZuqError::bad_video: return "video parameters invalid";
    }
    return "unknown";
}

ZuqError zuq_decode(std::span<const uint8_t> in, const ZuqRules &rules, ZuqFrame *out)
{
    if (out == nullptr || in.size() <= zuq::kHeaderSize) return ZuqError::short_input;
    const uint8_t *p = in.data();
    if (p[0] != 'z' || p[1] != 'u' || p[2] != 'q') return ZuqError::bad_magic;
    const size_t ext_end = zuq::kHeaderSize + p[16];
    if (ext_end > in.size()) return ZuqError::ext_overrun;
    const uint32_t frame_len = get_be32(p + 4);
    if (rules.whole_data && (uint64_t)ext_end + frame_len > in.size()) return ZuqError::data_short;

    ZuqFrame f;
    f.type = p[3];
    f.frame_len = frame_len;
    f.timestamp = get_be64(p + 8);
    f.ext_len = p[16];
    f.data = rules.whole_data ? in.subspan(ext_end, frame_len) : in.subspan(ext_end);
    *out = f;

    const size_t bound = rules.blocks_in_extension ? ext_end : in.size();
    size_t pos = zuq::kHeaderSize;
    while (pos < ext_end) {
        if (pos + 2 > bound) return ZuqError::block_overrun;  // a tag without its length byte
        const uint8_t tag = p[pos];
        const uint8_t *b = p + pos;
        if (tag == zuq::kTagVideo) {
            if (pos + zuq::kVideoBlockSize > bound) return ZuqError::block_overrun;
            out->has_video = true;
            out->video.codec = b[2];
            out->video.rate100 = get_be16(b + 3);
            out->video.width = get_be16(b + 5);
            out->video.height = get_be16(b + 7);
            pos += zuq::kVideoBlockSize;
            continue;
        }
        if (tag == zuq::kTagAudio) {
            if (pos + zuq::kAudioBlockSize > bound) return ZuqError::block_overrun;
            out->has_audio = true;
            out->audio.channels = b[2];
            out->audio.bit_width = b[3];
            out->audio.codec = b[4];
            out->audio.sample_rate = b[5];
            pos += zuq::kAudioBlockSize;
            continue;
        }
        const size_t size = 2u + b[1];
        if (pos + size > bound) {
            // Inside the extension area a block running past it simply ends
            // the walk; against the input it is refused.
            if (rules.blocks_in_extension) break;
            return ZuqError::block_overrun;
        }
        if (tag == zuq::kTagEncrypt) {
            out->has_encrypt = true;
            out->encrypt.value_len = b[1];
            if (b[1] >= 1) out->encrypt.type = b[2];
            if (b[1] >= 2) out->encrypt.key_index = b[3];
            if (b[1] >= 6) out->encrypt.encrypted_len = get_be32(b + 4);
        }
        pos += size;
    }
    if (out->frame_len == 0 || out->data.empty()) return ZuqError::empty;
    if (out->has_video) {
        const ZuqVideo &v = out->video;
        if (v.rate100 == 0 || v.width == 0 || v.height == 0) return ZuqError::bad_video;
    }
    return ZuqError::none;
}

size_t zuq_header_size(const ZuqFrame &f)
{
    return zuq::kHeaderSize + (f.has_video ? zuq::kVideoBlockSize : 0) + (f.has_audio ? zuq::kAudioBlockSize : 0) +
           (f.has_encrypt ? zuq::kEncryptBlockSize : 0);
}

int zuq_header_size(uint32_t type, bool encrypted)
{
    switch (type) {
    case zuq::kTypeKey:
        return (int)(zuq::kHeaderSize + zuq::kVideoBlockSize + zuq::kAudioBlockSize +
                     (encrypted ? zuq::kEncryptBlockSize : 0));
    case zuq::kTypeAudio:
        return (int)(zuq::kHeaderSize + zuq::kAudioBlockSize + (encrypted ? zuq::kEncryptBlockSize : 0));
    case zuq::kTypeVideo:
    case zuq::kTypeOther:
        return (int)zuq::kHeaderSize;
    default:
        return -1;
    }
}

size_t zuq_encode_header(const ZuqFrame &f, uint8_t *out, size_t cap)
{
    const size_t need = zuq_header_size(f);
    if (out == nullptr || cap < need) return 0;
    uint8_t h[zuq::kMaxHeaderSize] = {};
    h[0] = 'z';
    h[1] = 'u';
    h[2] = 'q';
    h[3] = f.type;
    put_be32(h + 4, f.frame_len);
    put_be64(h + 8, f.timestamp);
    size_t pos = zuq::kHeaderSize;
    if (f.has_video) {
        h[pos] = zuq::kTagVideo;
        h[pos + 1] = zuq::kVideoBlockSize - 2;
        h[pos + 2] = f.video.codec;
        put_be16(h + pos + 3, f.video.rate100);
        put_be16(h + pos + 5, f.video.width);
        put_be16(h + pos + 7, f.video.height);
        pos += zuq::kVideoBlockSize;
    }
    if (f.has_audio) {
        h[pos] = zuq::kTagAudio;
        h[pos + 1] = zuq::kAudioBlockSize - 2;
        h[pos + 2] = f.audio.channels;
        h[pos + 3] = f.audio.bit_width;
        h[pos + 4] = f.audio.codec;
        h[pos + 5] = f.audio.sample_rate;
        pos += zuq::kAudioBlockSize;
    }
    if (f.has_encrypt) {
        h[pos] = zuq::kTagEncrypt;
        h[pos + 1] = zuq::kEncryptBlockSize - 2;
        h[pos + 2] = f.encrypt.type;
        h[pos + 3] = f.encrypt.key_index;
        put_be32(h + pos + 4, f.encrypt.encrypted_len);
        pos += zuq::kEncryptBlockSize;
    }
    h[16] = (uint8_t)(pos - zuq::kHeaderSize);
    memcpy(out, h, pos);
    return pos;
}

bool zuq_starts_picture(uint32_t type, uint32_t codec, std::span<const uint8_t> data)
{
    if (type != zuq::kTypeKey) return false;
    if (codec != zuq::kCodecH264 && codec != zuq::kCodecH265) return true;
    if (data.size() < 5) return false;
    const uint8_t nal = data[4];
    if (codec == zuq::kCodecH264) return (nal & 0x1f) == 7;
    return ((nal >> 1) & 0x3f) == 32;
}

}  // namespace tolmwire
