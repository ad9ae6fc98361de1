/*
 * Turns what a driver delivers into one Tolm frame message that several clients can share. A
 * description goes through encode_info_of and ext_value_of, a frame kind through
 * zuq_type_of_frame_kind, and make_frame_message joins the results with the data. Type 253 is laid
 * out by hand in pack_ext_frame, while the other types go through TolmFrameData. The functions
 * keep no state between calls.
 */
#include "ext_frame_pack.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "tolmwire/header.h"
#include "tolmwire/zuq.h"

namespace extmedia {

// Matches exact rates: 44100 gives 9, while a near rate such as 44000 gives 0, the same as no rate
// at all.
uint32_t zuq_sample_rate_code(int hz)
{
    switch (hz) {
    case 4000: return 1;
    case 8000: return 2;
    case 11025: return 3;
    case 16000: return 4;
    case 20000: return 5;
    case 22050: return 6;
    case 24000: return 7;
    case 32000: return 8;
    case 44100: return 9;
    case 48000: return 10;
    default: return 0;
    }
}

uint32_t zuq_bit_width_code(int bits)
{
    switch (bits) {
    case 8: return 1;
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
    }
}

// Starts from a zeroed structure. A codec outside the mapped ones still sets its presence bit but
// leaves its code at 0: video codec 6 gives ZUQ_INFO_VIDEO with codecType 0.
ZuqEncodeInfo encode_info_of(const extgate::TOLMMediaMetaData &md)
{
    ZuqEncodeInfo info{};
    if (md.video_codec != 0) info.infoType |= ZUQ_INFO_VIDEO;
    if (md.audio_codec != 0) info.infoType |= ZUQ_INFO_AUDIO;
    if (md.video_codec >= 1 && md.video_codec <= 5) info.VideoInfo.codecType = (uint32_t)md.video_codec;
    // No rate (0, negative, not a number, or too large for the field) stays
    // 0: video frames then do not pack, audio still does.  The drivers fill
    // in a usual rate themselves when the device reports none.
    const double rate = md.frame_rate;
    // The range is tested before the cast because converting a non-finite or too large double to
    // uint32_t is undefined. A rate of 12.5 becomes 125000 over 10000; a rate of 500000 would need
    // 5000000000, which does not fit, and becomes 0.
    const double num = std::isfinite(rate) && rate > 0.0 ? rate * 10000.0 : 0.0;
    info.VideoInfo.frameRateNum = num < 4294967296.0 ? (uint32_t)num : 0;
    info.VideoInfo.frameRateDen = 10000;
    // The field has 16 bits: without the upper bound a width of 65537 would be cut to 1 instead of
    // being replaced by the default.
    info.VideoInfo.width = (uint16_t)(md.width > 0 && md.width <= 65535 ? md.width : EXT_DEFAULT_WIDTH);
    info.VideoInfo.height = (uint16_t)(md.height > 0 && md.height <= 65535 ? md.height : EXT_DEFAULT_HEIGHT);
    switch (md.audio_codec) {
    case 1: info.AudioInfo.codecType = ZUQ_AUDIO_CODEC_G711A; break;
    case 2: info.AudioInfo.codecType = ZUQ_AUDIO_CODEC_G711U; break;
    case 3: info.AudioInfo.codecType = ZUQ_AUDIO_CODEC_AAC; break;
    case 6: info.AudioInfo.codecType = 5; break;
    default: info.AudioInfo.codecType = 0; break;
    }
    info.AudioInfo.channelNum = md.audio_channels > 0 ? (uint32_t)md.audio_channels : 1;
    info.AudioInfo.bitWidth = zuq_bit_width_code(md.audio_bits_per_sample);
    info.AudioInfo.sampleRate = zuq_sample_rate_code(md.audio_sample_rate);
    return info;
}

uint32_t zuq_type_of_frame_kind(int32_t frame_kind)
{
    switch (frame_kind) {
    case 1: return FRAME_TYPE_I;
    case 2: return FRAME_TYPE_P;
    case 3: return FRAME_TYPE_OTHER;
    case 7: return EXT_FRAME_TYPE_EXT;
    default: return FRAME_TYPE_A;
    }
}

uint16_t ext_value_of(const extgate::TOLMMediaMetaData &md) { return (uint16_t)((uint32_t)md.ext_value & 0xffffu); }

namespace {

// A type-253 frame as a whole Tolm frame message: the base header, the
// 0x13 block with the 16-bit value, the data.  Its presence flags say
// video, so the stream must describe a picture (rate and size), as for
// any video frame.
char *pack_ext_frame(const ZuqEncodeInfo &info, uint16_t ext_value, const uint8_t *data, uint32_t len,
                     uint64_t timestamp_ms, int &total)
{
    const ZuqVideoInfo &v = info.VideoInfo;
    if (v.frameRateNum == 0 || v.frameRateDen == 0 || v.width == 0 || v.height == 0) return nullptr;
    // Summed in 64 bits so that a len near the top of uint32_t cannot wrap; the whole message must
    // also fit the int given back in `total`.
    const uint64_t payload = (uint64_t)EXT_ZUQ_EXT_HEADER_SIZE + len;
    if (payload + tolmwire::kHeaderSize > 0x7fffffffULL) return nullptr;
    total = (int)(payload + tolmwire::kHeaderSize);
    char *buf = new (std::nothrow) char[(size_t)total];
    if (!buf) return nullptr;
    uint8_t *out = reinterpret_cast<uint8_t *>(buf);
    tolmwire::encode_header(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, (uint32_t)payload, out);
    tolmwire::ZuqFrame f;
    f.type = EXT_FRAME_TYPE_EXT;
    f.frame_len = len;
    f.timestamp = timestamp_ms;
    uint8_t *z = out + tolmwire::kHeaderSize;
    tolmwire::zuq_encode_header(f, z, tolmwire::zuq::kHeaderSize);
    uint8_t *b = z + tolmwire::zuq::kHeaderSize;
    b[0] = EXT_ZUQ_TAG_EXT_VALUE;
    b[1] = 2;
    tolmwire::put_be16(b + 2, ext_value);
    // Byte 16 is the last of the base header, so it is set after zuq_encode_header has written
    // there. The 4 counts the tag, the length and two value bytes: a value of 0x0102 gives 13 02
    // 01 02, and the data follows at byte 21.
    z[16] = 4;  // the extension area: that one block
    memcpy(z + EXT_ZUQ_EXT_HEADER_SIZE, data, len);
    return buf;
}

}  // namespace

OstnetSharedPtrMessage *make_frame_message(const ZuqEncodeInfo &info, uint32_t zuq_type, const uint8_t *data,
                                           uint32_t len, uint64_t timestamp_ms, uint16_t ext_value)
{
    if (!data || len == 0) return nullptr;
    char *buf = nullptr;
    int n = 0;
    if (zuq_type == EXT_FRAME_TYPE_EXT) {
        buf = pack_ext_frame(info, ext_value, data, len, timestamp_ms, n);
        if (!buf) return nullptr;
    } else {
        TolmFrameData frame;
        frame.set_encoder_info(info);
        frame.set_frame_info(zuq_type, data, len, 0, timestamp_ms);
        if (!frame.encoder(buf, n) || !buf) {
            // A failed encoder may or may not have set the buffer; delete[] of null does nothing.
            delete[] buf;
            return nullptr;
        }
    }
    auto *msg = new (std::nothrow) OstnetSharedPtrMessage();
    // The buffer is freed here when the message cannot be made. After a successful create this
    // function no longer touches it, and the caller gets the message alone.
    if (!msg || msg->create(buf, n) != 0) {
        delete msg;
        delete[] buf;
        return nullptr;
    }
    msg->set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    return msg;
}

std::string talk_param_text(int audio_codec, int sample_rate, int bit_width, int channels)
{
    char buf[160];
    snprintf(buf, sizeof(buf), "{\"audio_codec\":%d, \"sample\":%d, \"bitwidth\":%d, \"channel\":%d}", audio_codec,
             sample_rate, bit_width, channels);
    return buf;
}

}  // namespace extmedia
