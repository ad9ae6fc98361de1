/*
 * Turns encoded audio and video into complete FLV tags, one new message per tag. The script, AAC,
 * AVC and HEVC pack calls feed the muxer, which answers through flv_muxer_handler_cb() into
 * on_tag(); there a header piece is also stored in m_header before the tag goes to the callback.
 * The file header has to be in that block first, because on_tag() appends at m_flv_header_len and
 * get_flv_header() copies out whatever has gathered. The blank AAC and end-of-sequence tags bypass
 * both muxer and callback and are returned straight to the caller.
 */
#include "flv_packet.h"

#include <cstring>
#include <new>

#include "base/tolm_log.h"
#include "flv/flv_file.h"
#include "flv/flv_tag_writer.h"
#include "tolm/ostnet_message.h"

namespace {

// A silent AAC LC frame, 44.1 kHz mono, behind the tag's AF 01.
const uint8_t kSilentAac[85] = {
    0xAF, 0x01, 0x00, 0xFE, 0x33, 0x2C, 0x2C, 0xA2, 0x43, 0x14, 0x1C, 0x00, 0x0A, 0x95, 0x15, 0x70, 0xA5,
    0xB4, 0x94, 0x90, 0x40, 0x64, 0xA5, 0xD8, 0x0F, 0xCD, 0xDF, 0x5F, 0x09, 0xBB, 0xA9, 0xBE, 0x89, 0x67,
    0xA4, 0xA9, 0xA9, 0x0E, 0x71, 0x1A, 0x5E, 0x11, 0xB6, 0xCB, 0x75, 0x73, 0xCF, 0xF5, 0x56, 0xCE, 0xDF,
    0xDE, 0x7B, 0xC7, 0x55, 0x28, 0x9A, 0x63, 0xBD, 0xA6, 0x9A, 0x6B, 0xE9, 0xC6, 0xDA, 0x29, 0x9F, 0x4D,
    0x6D, 0xBA, 0x3E, 0xDD, 0xDD, 0x3D, 0x1E, 0x4F, 0xE7, 0xAF, 0x0F, 0x26, 0x73, 0x83, 0x99, 0xB0, 0x07,
};
// AAC sequence header: AAC LC, 44.1 kHz, one channel.
const uint8_t kSilentAacHeader[4] = {0xAF, 0x00, 0x12, 0x08};

// Takes over bytes, which must come from new[]. On failure they are freed here, so a caller just
// returns the result and must not touch the buffer again. This relies on a failed create() leaving
// the buffer with the caller; otherwise it would be freed twice.
OstnetSharedPtrMessage *wrap(uint8_t *bytes, size_t size)
{
    OstnetSharedPtrMessage *msg = new (std::nothrow) OstnetSharedPtrMessage();
    if (msg == nullptr || msg->create(reinterpret_cast<char *>(bytes), static_cast<int>(size)) != 0) {
        delete msg;
        delete[] bytes;
        return nullptr;
    }
    return msg;
}

}  // namespace

void flv_write_tag(uint8_t *p, int type, const void *data, size_t bytes, uint32_t ts)
{
    flv::flv_tag_header(static_cast<uint8_t>(type), static_cast<uint32_t>(bytes), ts, p);
    // A tag without data may come with a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (bytes > 0) memcpy(p + flv::kFlvTagHeaderSize, data, bytes);
    // The trailing size counts tag header and data but not its own four bytes, and goes out high
    // byte first: 85 data bytes give 96, written as 00 00 00 60, in a tag of 100 bytes.
    const size_t prev = bytes + flv::kFlvTagHeaderSize;
    uint8_t *q = p + prev;
    q[0] = static_cast<uint8_t>(prev >> 24);
    q[1] = static_cast<uint8_t>(prev >> 16);
    q[2] = static_cast<uint8_t>(prev >> 8);
    q[3] = static_cast<uint8_t>(prev);
}

// The muxer is given this object's address as its callback parameter, so the packer must stay at
// one address for as long as the muxer lives.
FlvPacket::FlvPacket(int stream_handle, TagCallback callback, void *user)
    : m_handle(stream_handle), m_muxer(flv_muxer_create(&FlvPacket::flv_muxer_handler_cb, this)),
      m_callback(callback), m_user(user)
{
    memset(&m_encode_info, 0, sizeof(m_encode_info));
    memset(m_header, 0, sizeof(m_header));
    TOLM_LOG_DEBUG(m_handle, "FlvPacket construct this:%p, m_muxer:%p, m_flv_header_len:%d", static_cast<void *>(this),
                   static_cast<void *>(m_muxer), m_flv_header_len);
}

FlvPacket::~FlvPacket()
{
    if (m_muxer != nullptr) flv_muxer_destroy(m_muxer);
}

void FlvPacket::write_file_header()
{
    const uint32_t t = m_encode_info.infoType;
    // Video sets bit 0 and audio bit 2, so a stream with both gets 5.
    uint8_t flags = static_cast<uint8_t>(((t & ZUQ_INFO_VIDEO) ? 1 : 0) | ((t & ZUQ_INFO_AUDIO) ? 4 : 0));
    // Nine bytes of file header (the 9 is that length), then the zero previous-tag-size that FLV
    // puts before its first tag.
    const uint8_t head[13] = {'F', 'L', 'V', 1, flags, 0, 0, 0, 9, 0, 0, 0, 0};
    memcpy(m_header + m_flv_header_len, head, sizeof(head));
    m_flv_header_len += 13;
}

void FlvPacket::set_encoder_info(const ZuqEncodeInfo &info)
{
    m_encode_info = info;
    write_file_header();
}

void FlvPacket::reset_encoder_info(const ZuqEncodeInfo &info)
{
    // Compared before m_encode_info is overwritten, since the old values are needed. A new frame
    // rate or audio setting alone does not reset the muxer.
    if (info.VideoInfo.codecType != m_encode_info.VideoInfo.codecType ||
        info.VideoInfo.width != m_encode_info.VideoInfo.width || info.VideoInfo.height != m_encode_info.VideoInfo.height)
        flv_muxer_reset(m_muxer);
    m_encode_info = info;
    memset(m_header, 0, sizeof(m_header));
    // Must be zero before write_file_header(), which appends at this offset and leaves it at 13.
    m_flv_header_len = 0;
    write_file_header();
}

int FlvPacket::flv_pack_script(double duration)
{
    m_duration = duration;
    flv_metadata_t md;
    md.audiocodecid = 10;
    md.audiodatarate = 16.1;
    md.audiosamplerate = FLV_AAC_SAMPLE_RATE;
    md.audiosamplesize = 16;
    md.stereo = 0;
    md.videocodecid = m_encode_info.VideoInfo.codecType == ZUQ_VIDEO_CODEC_H264   ? 7
                      : m_encode_info.VideoInfo.codecType == ZUQ_VIDEO_CODEC_H265 ? 12
                                                                                   : 0;
    md.videodatarate = 64.0;
    uint32_t num = m_encode_info.VideoInfo.frameRateNum, den = m_encode_info.VideoInfo.frameRateDen;
    // A zero denominator, as in encoder information that was never filled in, would be an integer
    // division by zero; 25 stands in for it.
    md.framerate = den == 0 ? 25.0 : static_cast<double>(num / den);
    md.width = m_encode_info.VideoInfo.width;
    md.height = m_encode_info.VideoInfo.height;
    md.duration = duration;
    TOLM_LOG_INFO(m_handle, "frameRateNum:%u, frameRateDen:%u", num, den);
    m_video_pts_interval = 40;
    // Whole milliseconds: 1024 * 1000 / 44100 gives 23, with the fraction dropped.
    m_audio_pts_interval = FLV_AAC_FRAME_SAMPLES * 1000 / FLV_AAC_SAMPLE_RATE;
    return flv_muxer_metadata(m_muxer, &md);
}

int FlvPacket::flv_pack_aac(const void *data, size_t size, uint32_t pts, uint32_t dts)
{
    return flv_muxer_aac(m_muxer, data, size, pts, dts);
}

int FlvPacket::flv_pack_avc(uint32_t frame_type, const void *data, size_t size, uint32_t pts, uint32_t dts)
{
    // Set before the muxer runs, because on_tag() reads it while the muxer call is still in
    // progress; set afterwards, the tag would be judged by the previous frame's type.
    // flv_pack_hevc() keeps the same order.
    m_last_video_frame_type = frame_type;
    return flv_muxer_avc(m_muxer, data, size, pts, dts);
}

int FlvPacket::flv_pack_hevc(uint32_t frame_type, const void *data, size_t size, uint32_t pts, uint32_t dts)
{
    m_last_video_frame_type = frame_type;
    return flv_muxer_hevc(m_muxer, data, size, pts, dts);
}

int FlvPacket::flv_muxer_handler_cb(void *param, int type, int format, const void *data, size_t bytes,
                                    uint32_t timestamp)
{
    return static_cast<FlvPacket *>(param)->on_tag(type, format, data, bytes, timestamp);
}

// Returns the callback's result, 0 when there is no callback, FLV_MUXER_ENOMEM when memory runs
// out, or -1 when a full header block cannot be rebuilt; in that last case the tag is not sent
// either.
int FlvPacket::on_tag(int type, int format, const void *data, size_t bytes, uint32_t timestamp)
{
    const bool header_piece = type == FLV_TYPE_SCRIPT || (type == FLV_TYPE_VIDEO && (format == FLV_VIDEO_AVCC || format == FLV_VIDEO_HVCC)) ||
                              (type == FLV_TYPE_AUDIO && format == FLV_AUDIO_ASC);
    if (header_piece) {
        // With just the 13-byte file header stored, a piece of up to 995 bytes fits: 13 + 15 + 995
        // = 1023.
        if (m_flv_header_len + FLV_TAG_OVERHEAD + static_cast<int>(bytes) > FLV_HEADER_BLOCK_MAX) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_handle, TOLM_FRAME_LOG_MS,
                             "m_flv_header_len is larger then 1024, reset flv packet header");
            // m_in_reset stops recursion: a piece that overflows again while the handler is
            // rebuilding the block ends here instead of calling the handler once more.
            if (m_reset_handler == nullptr || m_in_reset) {
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
                                 "m_reset_handler is null ,can not reset flv packet header, return error");
                return -1;
            }
            // The handler rebuilds the block (file header and a new
            // onMetaData tag, which re-enters here).
            m_in_reset = true;
            m_reset_handler(m_user);
            m_in_reset = false;
            // The rebuilt block holds no sequence header: the muxer emits
            // them again with the next frames, so joiners get them.
            flv_muxer_reset(m_muxer);
        }
        // A piece that still does not fit is not stored (nor written past
        // the block); the players get it with the stream all the same.
        if (m_flv_header_len + FLV_TAG_OVERHEAD + static_cast<int>(bytes) <= FLV_HEADER_BLOCK_MAX) {
            // Stored with time 0, whatever the stream's position, while the copy sent below keeps
            // its real timestamp.
            flv_write_tag(m_header + m_flv_header_len, type, data, bytes, 0);
            m_flv_header_len += static_cast<int>(bytes) + FLV_TAG_OVERHEAD;
        } else {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
                             "flv header piece of %d bytes does not fit the header block", static_cast<int>(bytes));
        }
    }
    uint8_t *tag = new (std::nothrow) uint8_t[bytes + FLV_TAG_OVERHEAD];
    if (tag == nullptr) return FLV_MUXER_ENOMEM;
    flv_write_tag(tag, type, data, bytes, timestamp);
    OstnetSharedPtrMessage *msg = wrap(tag, bytes + FLV_TAG_OVERHEAD);
    if (msg == nullptr) return FLV_MUXER_ENOMEM;
    // The message has no other owner yet, so without a callback it must be deleted here.
    if (m_callback == nullptr) {
        delete msg;
        return 0;
    }
    const bool key = type == FLV_TYPE_VIDEO && (format == FLV_VIDEO_H264 || format == FLV_VIDEO_H265) &&
                     m_last_video_frame_type == FRAME_TYPE_I;
    return m_callback(msg, key, m_user);
}

// The message gets its own copy, so a later reset or append to the block does not change what a
// player was already given. Null can also mean that memory ran out.
OstnetSharedPtrMessage *FlvPacket::get_flv_header()
{
    if (m_flv_header_len <= 0) return nullptr;
    uint8_t *copy = new (std::nothrow) uint8_t[m_flv_header_len];
    if (copy == nullptr) return nullptr;
    memcpy(copy, m_header, static_cast<size_t>(m_flv_header_len));
    return wrap(copy, static_cast<size_t>(m_flv_header_len));
}

OstnetSharedPtrMessage *FlvPacket::get_flv_chunked_end()
{
    // Codecs other than H265 are given the H264 id.
    const uint8_t codec = m_encode_info.VideoInfo.codecType == ZUQ_VIDEO_CODEC_H265 ? FLV_VIDEO_H265 : FLV_VIDEO_H264;
    uint8_t body[flv::kAvcTagHeaderSize];
    flv::write_video_tag_header(body, flv::kFrameTypeKey, codec, flv::kAvcEndOfSequence, 0);
    uint8_t *tag = new (std::nothrow) uint8_t[sizeof(body) + FLV_TAG_OVERHEAD];
    if (tag == nullptr) return nullptr;
    flv_write_tag(tag, FLV_TYPE_VIDEO, body, sizeof(body), 0);
    return wrap(tag, sizeof(body) + FLV_TAG_OVERHEAD);
}

// The data must already begin with the audio tag's own leading bytes, as the AF 01 of kSilentAac
// does; nothing is added between the tag header and the data.
OstnetSharedPtrMessage *FlvPacket::flv_pack_message(const void *data, size_t size, uint32_t timestamp)
{
    uint8_t *tag = new (std::nothrow) uint8_t[size + FLV_TAG_OVERHEAD];
    if (tag == nullptr) return nullptr;
    flv_write_tag(tag, FLV_TYPE_AUDIO, data, size, timestamp);
    return wrap(tag, size + FLV_TAG_OVERHEAD);
}

OstnetSharedPtrMessage *FlvPacket::flv_pack_blank_aac(uint32_t timestamp)
{
    // The 85 bytes become a tag of 100.
    return flv_pack_message(kSilentAac, sizeof(kSilentAac), timestamp);
}

OstnetSharedPtrMessage *FlvPacket::flv_pack_blank_aac_header(uint32_t timestamp)
{
    return flv_pack_message(kSilentAacHeader, sizeof(kSilentAacHeader), timestamp);
}
