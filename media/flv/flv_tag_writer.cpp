/*
 * Builds the bytes that precede encoded media in FLV tag bodies and, for sequence headers, the
 * codec configuration behind them. Each sequence-header function checks the room, writes its tag
 * header at the start of the caller's buffer, then lets the codec library save the record right
 * behind it. The returned length covers both parts.
 */
#include "flv/flv_tag_writer.h"

#include "codec/mpeg4_aac.h"
#include "codec/mpeg4_avc.h"
#include "codec/mpeg4_hevc.h"

namespace flv {

void write_video_tag_header(uint8_t *out, int frame_type, int codec_id, int packet_type, int32_t composition_time)
{
    out[0] = static_cast<uint8_t>(((frame_type & 0x0F) << 4) | (codec_id & 0x0F));
    out[1] = static_cast<uint8_t>(packet_type);
    // Only the low 24 bits go out, so a negative time is kept as two's complement: -40 becomes FF
    // FF D8.
    out[2] = static_cast<uint8_t>((composition_time >> 16) & 0xFF);
    out[3] = static_cast<uint8_t>((composition_time >> 8) & 0xFF);
    out[4] = static_cast<uint8_t>(composition_time & 0xFF);
}

void write_aac_tag_header(uint8_t *out, uint8_t header_byte, int packet_type)
{
    out[0] = header_byte;
    out[1] = static_cast<uint8_t>(packet_type);
}

int write_avc_sequence_header(const mpeg4_avc_t *avc, AvcRecordForm form, uint8_t *out, size_t size)
{
    // Must come before the subtraction below: size is unsigned, and a smaller value would wrap to
    // a huge room.
    if (size < static_cast<size_t>(kAvcTagHeaderSize)) return -1;
    write_video_tag_header(out, kFrameTypeKey, kVideoCodecAvc, kAvcSequenceHeader, 0);
    uint8_t *record = out + kAvcTagHeaderSize;
    const size_t room = size - kAvcTagHeaderSize;
    const int n = form == AvcRecordForm::kFull ? mpeg4_avc_decoder_configuration_record_save(avc, record, room)
                                               : mpeg4_avc_decoder_configuration_record_save_base(avc, record, room);
    // A saver result of zero counts as failure too. The tag header is already in out by then, so
    // on -1 the buffer has been changed.
    return n <= 0 ? -1 : n + kAvcTagHeaderSize;
}

int write_hevc_sequence_header(const mpeg4_hevc_t *hevc, uint8_t *out, size_t size)
{
    if (size < static_cast<size_t>(kAvcTagHeaderSize)) return -1;
    write_video_tag_header(out, kFrameTypeKey, kVideoCodecHevc, kAvcSequenceHeader, 0);
    const int n = mpeg4_hevc_decoder_configuration_record_save(hevc, out + kAvcTagHeaderSize, size - kAvcTagHeaderSize);
    return n <= 0 ? -1 : n + kAvcTagHeaderSize;
}

int write_aac_sequence_header(uint8_t header_byte, const mpeg4_aac_t *aac, uint8_t *out, size_t size)
{
    if (size < static_cast<size_t>(kAacTagHeaderSize)) return -1;
    write_aac_tag_header(out, header_byte, kAacSequenceHeader);
    const int n = mpeg4_aac_audio_specific_config_save(aac, out + kAacTagHeaderSize, size - kAacTagHeaderSize);
    return n <= 0 ? -1 : n + kAacTagHeaderSize;
}

}  // namespace flv
