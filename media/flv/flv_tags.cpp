/*
 * Reads FLV tag bodies, codec configuration records and RTMP aggregate messages in place, handing
 * back numbers, offsets and pointers into the caller's bytes. The single-shot readers check the
 * size, then fill the result. The two reader classes instead keep a position that each next() call
 * moves forward, and a malformed entry sends that position to the end, so a loop over next()
 * terminates. Results that carry pointers are valid only while the input buffer lives.
 */
#include "flv/flv_tags.h"

#include "codec/mpeg4_aac.h"
#include "codec/mpeg4_bits.h"

namespace flv {

namespace {

// Bits of an AudioSpecificConfig, most significant first, on the codec
// library's bit cursor; reading past the end sets `over` and gives zeros.
struct BitReader {
    mpeg4_bits_t bits;
    bool over = false;

    BitReader(const uint8_t *p, int len) { mpeg4_bits_init(&bits, p, len > 0 ? (size_t)len : 0); }
    uint32_t read(int n)
    {
        const uint32_t v = (uint32_t)mpeg4_bits_read_n(&bits, n);
        // Stays set once raised, so a parser can do all its reads and test it a single time at the
        // end.
        if (bits.error) over = true;
        return v;
    }
    int object_type()
    {
        // 31 is the escape value: six more bits follow, so 31 then 10 gives object type 42.
        uint32_t t = read(5);
        return (int)(t == 31 ? 32 + read(6) : t);
    }
    // A sampling-frequency index and its rate (0 for a reserved index).
    int rate(int *index)
    {
        *index = (int)read(4);
        // Index 15 means the rate itself follows as 24 bits in Hz instead of coming from the
        // table.
        if (*index == 15) return (int)read(24);
        return aac_sample_rate(*index);
    }
};

uint16_t be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }

}  // namespace

AudioTagHeader read_audio_tag_header(uint8_t b)
{
    AudioTagHeader h;
    h.sound_format = (b >> 4) & 0x0F;
    h.sound_rate = (b >> 2) & 3;
    h.sample_16bit = (b & 2) != 0;
    h.stereo = (b & 1) != 0;
    return h;
}

VideoTagHeader read_video_tag_header(uint8_t b)
{
    VideoTagHeader h;
    h.frame_type = (b >> 4) & 0x0F;
    h.codec_id = b & 0x0F;
    return h;
}

bool read_aac_packet(const uint8_t *tag, int size, AacPacket *out)
{
    if (tag == nullptr || size < kAacTagHeaderSize) return false;
    out->packet_type = tag[1];
    out->body = tag + kAacTagHeaderSize;
    out->body_size = size - kAacTagHeaderSize;
    return true;
}

bool read_avc_packet(const uint8_t *tag, int size, AvcPacket *out)
{
    if (tag == nullptr || size < kAvcTagHeaderSize) return false;
    out->packet_type = tag[1];
    int32_t cts = (int32_t)(((uint32_t)tag[2] << 16) | ((uint32_t)tag[3] << 8) | tag[4]);
    // Extends the sign of the 24-bit value: FF FF D8 is 16777176, and subtracting 16777216 gives
    // -40.
    if (cts & 0x800000) cts -= 0x1000000;
    out->composition_time = cts;
    out->body = tag + kAvcTagHeaderSize;
    out->body_size = size - kAvcTagHeaderSize;
    return true;
}

bool read_hevc_packet(const uint8_t *tag, int size, HevcPacket *out)
{
    if (tag == nullptr || size < kHevcTagHeaderSize) return false;
    out->packet_type = tag[1];
    out->body = tag + kHevcTagHeaderSize;
    out->body_size = size - kHevcTagHeaderSize;
    return true;
}

bool starts_with_start_code(const uint8_t *data, int size)
{
    return data != nullptr && size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

bool hevc_message_starts_unit(const uint8_t *data, int size)
{
    return data != nullptr && size >= kHevcTagHeaderSize + 4 &&
           starts_with_start_code(data + kHevcTagHeaderSize, size - kHevcTagHeaderSize);
}

bool find_hevc_sps(const uint8_t *b, int size, const uint8_t **sps, int *sps_size)
{
    if (b == nullptr) return false;
    // The bound keeps the byte behind the start code readable, as the type test needs it.
    for (int i = 0; i + 3 < size; ++i) {
        // The NAL type sits in bits 6-1 of the first header byte: 0x42 >> 1 is 33. Matching 00 00
        // 01 also finds the tail of a four-byte start code.
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1 || ((b[i + 3] >> 1) & 0x3F) != 33) continue;
        const int at = i + 3;
        int end = size;
        for (int j = at; j + 3 < size; ++j) {
            if (b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 0 && b[j + 3] == 1) {
                end = j;
                break;
            }
        }
        if (end <= at) return false;
        *sps = b + at;
        *sps_size = end - at;
        return true;
    }
    return false;
}

AvcConfigStatus parse_avc_decoder_config(const uint8_t *p, int size, AvcDecoderConfig *out)
{
    // Six bytes cover the five fixed ones and the SPS count byte, so everything up to that count
    // is read without further checks.
    if (p == nullptr || size < 6) return AvcConfigStatus::kShort;
    // Filled locally and copied out only on success, so *out is untouched by any failure status.
    AvcDecoderConfig c;
    c.version = p[0];
    c.profile = p[1];
    c.compatibility = p[2];
    c.level = p[3];
    // The low two bits hold the length size minus one: 0xFF gives 4.
    c.nalu_length_size = (p[4] & 3) + 1;
    int pos = 5;
    if ((p[pos] & 0x1F) != 1) return AvcConfigStatus::kSpsCount;
    ++pos;
    if (size - pos < 2) return AvcConfigStatus::kSpsLengthMissing;
    const int sps_len = be16(p + pos);
    pos += 2;
    if (sps_len == 0) return AvcConfigStatus::kSpsLengthZero;
    // Compared as bytes left, with pos never beyond size, so the subtraction cannot go negative
    // and the SPS pointer stays inside the record.
    if (size - pos < sps_len) return AvcConfigStatus::kSpsData;
    c.sps = p + pos;
    c.sps_size = sps_len;
    pos += sps_len;
    // The SPS may end exactly at the record's end, so the presence of the count byte is tested
    // before it is read.
    if (size - pos < 1 || (p[pos] & 0x1F) != 1) return AvcConfigStatus::kPpsCount;
    ++pos;
    if (size - pos < 2) return AvcConfigStatus::kPpsLengthMissing;
    const int pps_len = be16(p + pos);
    pos += 2;
    if (pps_len == 0) return AvcConfigStatus::kPpsLengthZero;
    if (size - pos < pps_len) return AvcConfigStatus::kPpsData;
    c.pps = p + pos;
    c.pps_size = pps_len;
    *out = c;
    return AvcConfigStatus::kOk;
}

bool read_aac_config_head(const uint8_t *config, int size, AacConfigHead *out)
{
    if (config == nullptr || size < 2) return false;
    out->object_type = config[0] >> 3;
    // The index straddles both bytes, three bits from the first and one from the second. For 12 10
    // the head reads as object type 2, index 4, channel configuration 2.
    out->frequency_index = ((config[0] & 7) << 1) | (config[1] >> 7);
    out->channel_config = (config[1] >> 3) & 15;
    return true;
}

bool parse_aac_config(const uint8_t *config, int size, AacConfig *out)
{
    if (config == nullptr || size <= 0) return false;
    BitReader r(config, size);
    AacConfig c;
    c.object_type = r.object_type();
    int index = 0;
    int rate = r.rate(&index);
    c.channel_config = (int)r.read(4);
    // The order of reads follows the bit layout: the extension rate has to be consumed, though its
    // value is dropped, to reach the core's object type. Index and rate keep the values read
    // first.
    if (c.object_type == 5 || c.object_type == 29) {
        // Explicit SBR (and PS): the rate read is the core's; the extension
        // rate follows, then the core's object type.
        c.explicit_sbr = true;
        int ext_index = 0;
        (void)r.rate(&ext_index);
        c.object_type = r.object_type();
    }
    // Reads past the end yield zeros, so the values mean nothing until r.over has been tested. The
    // rate test also refuses an explicit rate of 0.
    if (r.over || rate <= 0 || c.object_type == 0) return false;
    c.frequency_index = index;
    c.sample_rate = rate;
    *out = c;
    return true;
}

int aac_sample_rate(int frequency_index) { return (int)mpeg4_aac_audio_frequency_to(frequency_index); }

int64_t read_nalu_length(const uint8_t *q, int length_size)
{
    switch (length_size) {
    // The cast to a signed 32-bit value is what makes a set top bit negative: FF FF FF FE reads as
    // -2.
    case 4: return (int32_t)(((uint32_t)q[0] << 24) | ((uint32_t)q[1] << 16) | ((uint32_t)q[2] << 8) | q[3]);
    case 3: return ((int64_t)q[0] << 16) | ((int64_t)q[1] << 8) | q[2];
    case 2: return (int16_t)((q[0] << 8) | q[1]);
    default: return (int8_t)q[0];
    }
}

AvcNaluReader::AvcNaluReader(const uint8_t *body, int size, int length_size)
    : m_body(body), m_size(body != nullptr && size > 0 ? size : 0),
      m_length_size(length_size >= 1 && length_size <= 4 ? length_size : 4)
{
}

AvcNaluReader::Result AvcNaluReader::next(Nalu *out)
{
    if (m_pos >= m_size) return kEnd;
    if (m_size - m_pos < m_length_size) {
        // The leftover bytes cannot hold a length; skipping them makes the following call return
        // kEnd.
        m_pos = m_size;
        return kLengthShort;
    }
    const int64_t len = read_nalu_length(m_body + m_pos, m_length_size);
    if (len < 0) {
        m_pos = m_size;
        return kLengthNegative;
    }
    m_pos += m_length_size;
    const int available = m_size - m_pos;
    out->data = m_body + m_pos;
    out->size = len;
    // Compared in 64 bits before any narrowing to int. With a declared length of 100 and 60 bytes
    // left, size is 100 and available is 60; consumers of a partial unit may read only available
    // bytes.
    if (len > available) {
        out->available = available;
        m_pos = m_size;
        return kPartial;
    }
    out->available = (int)len;
    // A zero length gives an empty kUnit, and the walk still advances because the length field was
    // already passed.
    m_pos += (int)len;
    return kUnit;
}

FlvAggregateReader::FlvAggregateReader(const uint8_t *message, int size)
    : m_data(message), m_size(message != nullptr && size > 0 ? size : 0)
{
}

FlvAggregateReader::Result FlvAggregateReader::next(FlvTag *out)
{
    if (m_pos >= m_size) return kEnd;
    // Every shortfall leaves through here, so the next call returns kEnd rather than resuming in
    // the middle of a tag.
    auto fail = [this](Result r) {
        m_pos = m_size;
        return r;
    };
    auto left = [this]() { return m_size - m_pos; };
    const uint8_t *p = m_data;
    FlvTag tag;
    tag.type = p[m_pos++];
    if (left() < 3) return fail(kSizeMissing);
    tag.size = (p[m_pos] << 16) | (p[m_pos + 1] << 8) | p[m_pos + 2];
    m_pos += 3;
    if (left() < 3) return fail(kTimeMissing);
    int64_t ts = ((int64_t)p[m_pos] << 16) | (p[m_pos + 1] << 8) | p[m_pos + 2];
    m_pos += 3;
    if (left() < 1) return fail(kTimeHighMissing);
    // The fourth timestamp byte is the high one, stored behind the low 24 bits: 00 00 10 01 gives
    // 0x01000010.
    ts |= (int64_t)p[m_pos++] << 24;
    // Clears bit 31, so the timestamp is never negative.
    tag.timestamp = ts & 0x7FFFFFFF;
    if (left() < 3) return fail(kStreamIdMissing);
    // The stream id must be present, but its value is ignored.
    m_pos += 3;
    if (left() < tag.size) return fail(kDataShort);
    // Set once the whole body is known to be present, and relative to the message, so callers add
    // it to their own pointer.
    tag.offset = m_pos;
    m_pos += tag.size;
    // The trailing size field is checked for presence only and not compared with the tag. *out is
    // written after this, so a tag lacking the field is not delivered.
    if (left() < 4) return fail(kPreviousTagSizeMissing);
    m_pos += 4;
    *out = tag;
    return kTag;
}

const char *FlvAggregateReader::describe(Result result)
{
    switch (result) {
    case kSizeMissing: return "invalid aggregate message size";
    case kTimeMissing: return "invalid aggregate message time";
    case kTimeHighMissing: return "invalid aggregate message time(high)";
    case kStreamIdMissing: return "invalid aggregate message stream_id";
    case kDataShort: return "invalid aggregate message data";
    case kPreviousTagSizeMissing: return "invalid aggregate message previous tag size";
    default: return "";
    }
}

}  // namespace flv
