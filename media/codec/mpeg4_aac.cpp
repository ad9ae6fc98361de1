/*
 * Converts between ADTS headers, AudioSpecificConfig bytes and the mpeg4_aac_t record, which is
 * all that the loaders and savers share. The ADTS loader reads the plain header fields first and
 * looks into the raw frame only when the channel configuration is 0, where pce_load keeps a bit
 * copy of the program config element. The AudioSpecificConfig writer later appends that copy
 * behind its two bytes. Failures come back as -1, and the caller owns every buffer and record.
 */
#include "codec/mpeg4_aac.h"

#include "codec/mpeg4_bits.h"
#include "securec.h"

namespace {

// The position in this table is the sampling frequency index of both formats, so the order must
// not change.
constexpr uint32_t kFrequencies[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};

// Copies n bits from the reader to the writer; returns them.
uint64_t copy_bits(mpeg4_bits_t *r, mpeg4_bits_t *w, int n)
{
    // Reads all n bits at once, then writes them in pieces of at most 8, highest bits first: n =
    // 10 would go out as 8 bits and then 2. After a failed read nothing is written and 0 is
    // returned.
    uint64_t v = mpeg4_bits_read_n(r, n);
    if (r->error) return 0;
    for (int left = n; left > 0;) {
        const int k = left > 8 ? 8 : left;
        mpeg4_bits_write_n(w, v >> (left - k), k);
        left -= k;
    }
    return v;
}

// Copies a program config element; the channel count goes to the record.
int pce_load(mpeg4_bits_t *r, mpeg4_aac_t *aac)
{
    // The copy starts at the instance tag, because the caller has already consumed the 3-bit
    // element id. aac->profile and the frequency index must be set before the call, as they are
    // compared at the end.
    mpeg4_bits_t w;
    mpeg4_bits_init_writer(&w, aac->pce, sizeof(aac->pce));
    copy_bits(r, &w, 4);  // element_instance_tag
    const int object_type = (int)copy_bits(r, &w, 2);
    const int index = (int)copy_bits(r, &w, 4);
    const int front = (int)copy_bits(r, &w, 4);
    const int side = (int)copy_bits(r, &w, 4);
    const int back = (int)copy_bits(r, &w, 4);
    const int lfe = (int)copy_bits(r, &w, 2);
    const int assoc = (int)copy_bits(r, &w, 3);
    const int cc = (int)copy_bits(r, &w, 4);
    if (copy_bits(r, &w, 1)) copy_bits(r, &w, 4);  // mono mixdown
    if (copy_bits(r, &w, 1)) copy_bits(r, &w, 4);  // stereo mixdown
    if (copy_bits(r, &w, 1)) copy_bits(r, &w, 3);  // matrix mixdown
    int channels = 0;
    // Each front, side or back element is one flag bit and a 4-bit tag. The flag (0x10) marks a
    // channel pair: one single element and two pairs give 1 + 2 + 2 = 5 channels, and one LFE
    // element makes it 6.
    for (int i = 0; i < front + side + back; ++i) channels += copy_bits(r, &w, 5) & 0x10 ? 2 : 1;
    for (int i = 0; i < lfe; ++i) {
        copy_bits(r, &w, 4);
        channels += 1;
    }
    for (int i = 0; i < assoc; ++i) copy_bits(r, &w, 4);
    for (int i = 0; i < cc; ++i) copy_bits(r, &w, 5);
    // Reader and writer are aligned separately: the reader is 3 bits further on because of the
    // element id, so the padding of the two can differ in length.
    mpeg4_bits_align(r);
    mpeg4_bits_align(&w);
    const int comment = (int)copy_bits(r, &w, 8);
    for (int i = 0; i < comment; ++i) copy_bits(r, &w, 8);
    // Errors are checked once here. The loops above end regardless, since their counts come from
    // fields of 2 to 8 bits.
    if (r->error || w.error) return -1;
    if (index != aac->sampling_frequency_index || object_type + 1 != aac->profile) return -1;
    aac->channels = (uint8_t)channels;
    return (int)((w.bits + 7) / 8);
}

}  // namespace

extern "C" {

uint32_t mpeg4_aac_audio_frequency_to(int index) { return index >= 0 && index < 13 ? kFrequencies[index] : 0; }

int mpeg4_aac_audio_frequency_from(uint32_t f)
{
    for (int i = 0; i < 13; ++i)
        if (kFrequencies[i] == f) return i;
    return -1;
}

int mpeg4_aac_adts_header_load(const uint8_t *p, size_t n, mpeg4_adts_header_t *h)
{
    // The record is cleared before the input is judged, so a refused header leaves zeros and not
    // the fields of an earlier one.
    if (h == nullptr) return -1;
    memset_s(h, sizeof(*h), 0, sizeof(*h));
    if (p == nullptr || n < 7 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return -1;
    h->layer = (uint8_t)((p[1] >> 1) & 3);
    h->protection_absent = (uint8_t)(p[1] & 1);
    h->profile = (uint8_t)((p[2] >> 6) & 3);
    h->sampling_frequency_index = (uint8_t)((p[2] >> 2) & 0x0F);
    h->channel_configuration = (uint8_t)(((p[2] & 1) << 2) | (p[3] >> 6));
    h->header_length = h->protection_absent ? 7 : 9;
    // The 13-bit length is spread over three bytes: 2 bits, 8 bits and 3 bits. With p[3] & 3 = 0,
    // p[4] = 0x26 and p[5] = 0x7F it is 304 + 3 = 307.
    h->frame_length = (uint16_t)((((uint32_t)p[3] & 3) << 11) | ((uint32_t)p[4] << 3) | (p[5] >> 5));
    return h->header_length;
}

int mpeg4_aac_adts_frame_length(const uint8_t *p, size_t n)
{
    // Only the syncword and the 7 bytes are checked, so the result can be smaller than the header
    // itself, even 0. A caller that steps by it has to handle that.
    mpeg4_adts_header_t h;
    return mpeg4_aac_adts_header_load(p, n, &h) < 0 ? -1 : (int)h.frame_length;
}

int mpeg4_aac_adts_load(const uint8_t *p, size_t n, mpeg4_aac_t *aac)
{
    if (p == nullptr || aac == nullptr || n < 7) return -1;
    memset_s(aac, sizeof(*aac), 0, sizeof(*aac));
    mpeg4_adts_header_t h;
    if (mpeg4_aac_adts_header_load(p, n, &h) < 0) return -1;
    const int protection_absent = h.protection_absent;
    const int index = h.sampling_frequency_index;
    // Must come before the table lookup below, since the 4-bit field can hold 13 to 15.
    if (index > 12) return -1;
    aac->profile = (uint8_t)(h.profile + 1);
    aac->sampling_frequency_index = (uint8_t)index;
    aac->channel_configuration = h.channel_configuration;
    aac->sampling_frequency = kFrequencies[index];
    // Configuration 7 stands for 8 channels and 1 to 6 for their own number. With 0 the count
    // stays 0 until pce_load sets it.
    aac->channels = aac->channel_configuration == 7 ? 8 : aac->channel_configuration;
    const int raw_blocks = p[6] & 3;
    if (aac->channel_configuration != 0) {
        // The CRC behind a protected header is part of the header, not of
        // the raw frame.
        return protection_absent ? 7 : 9;
    }
    // A protected frame with several raw blocks carries a 2-byte position for each extra block in
    // front of the CRC: raw_blocks = 3 gives 7 + 6 + 2 = 15.
    const size_t header = protection_absent ? 7 : (size_t)(9 + 2 * raw_blocks);
    const size_t frame_length = h.frame_length;
    // Parsing stops at the end of this frame, so bytes of a following frame are not taken for the
    // element. A length of 0, or one beyond the buffer, falls back to the n bytes at hand.
    const size_t end = frame_length > 0 && frame_length < n ? frame_length : n;
    if (end <= header) return (int)header;
    mpeg4_bits_t r;
    mpeg4_bits_init(&r, p + header, end - header);
    if (mpeg4_bits_read_n(&r, 3) != 5) return 7;  // not a program config element
    const int npce = pce_load(&r, aac);
    if (npce < 0 || npce > 64) return -1;
    aac->npce = (uint8_t)npce;
    return npce + 7;
}

int mpeg4_aac_audio_specific_config_load(const uint8_t *data, size_t bytes, mpeg4_aac_t *aac)
{
    if (data == nullptr || aac == nullptr) return -1;
    memset_s(aac, sizeof(*aac), 0, sizeof(*aac));
    mpeg4_bits_t r;
    mpeg4_bits_init(&r, data, bytes);
    uint32_t object = (uint32_t)mpeg4_bits_read_n(&r, 5);
    if (object == 31) object = 32 + (uint32_t)mpeg4_bits_read_n(&r, 6);
    int index = (int)mpeg4_bits_read_n(&r, 4);
    // Index 15 means that the frequency is written out in 24 bits. It must match a table entry
    // exactly, since ADTS has room only for an index: 44100 becomes index 4, while 44000 has none
    // and is refused.
    uint32_t frequency = index == 15 ? (uint32_t)mpeg4_bits_read_n(&r, 24) : mpeg4_aac_audio_frequency_to(index);
    if (index == 15) index = mpeg4_aac_audio_frequency_from(frequency);
    const int channels = (int)mpeg4_bits_read_n(&r, 4);
    // Checked before any field is stored, so a refused config leaves the record zero-filled.
    if (r.error || object == 0 || object > 30 || index < 0 || index > 12 || frequency == 0) return -1;
    aac->profile = (uint8_t)object;
    aac->sampling_frequency_index = (uint8_t)index;
    aac->sampling_frequency = frequency;
    aac->channel_configuration = (uint8_t)channels;
    aac->channels = channels == 7 ? 8 : (uint8_t)channels;
    return 0;
}

int mpeg4_aac_adts_save(const mpeg4_aac_t *aac, size_t payload, uint8_t *out, size_t size)
{
    // The length field has 13 bits, so the largest payload is 8191 - 7 = 8184 bytes. The profile
    // field has 2 bits, which limits the object type to 1 to 4.
    if (aac == nullptr || out == nullptr || size < 7 || payload + 7 > 0x1FFF || aac->profile < 1 ||
        aac->profile > 4)
        return -1;
    const uint32_t len = (uint32_t)payload + 7;
    out[0] = 0xFF;
    out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    // For object type 2, index 4, 2 channels and a payload of 300, len is 307 and bytes 2 to 5
    // become 50 80 26 7F.
    out[2] = (uint8_t)(((aac->profile - 1) << 6) | ((aac->sampling_frequency_index & 0x0F) << 2) |
                       ((aac->channel_configuration >> 2) & 1));
    out[3] = (uint8_t)(((aac->channel_configuration & 3) << 6) | ((len >> 11) & 3));
    out[4] = (uint8_t)(len >> 3);
    out[5] = (uint8_t)(((len & 7) << 5) | 0x1F);
    out[6] = 0xFC;  // buffer fullness 0x7FF, one raw data block
    return 7;
}

int mpeg4_aac_audio_specific_config_save(const mpeg4_aac_t *aac, uint8_t *out, size_t size)
{
    // Room for the program config element is demanded up front, so nothing is written on failure.
    if (aac == nullptr || out == nullptr || size < (size_t)aac->npce + 2) return -1;
    const uint8_t channels = aac->npce != 0 ? 0 : aac->channel_configuration;
    // Five bits of object type, four of index, four of channels and three zero bits: type 2, index
    // 4 and 2 channels give 12 10. These 16 bits end on a byte boundary, which lets the stored
    // element be appended with a plain byte copy.
    out[0] = (uint8_t)((aac->profile << 3) | ((aac->sampling_frequency_index >> 1) & 7));
    out[1] = (uint8_t)(((aac->sampling_frequency_index & 1) << 7) | ((channels & 0x0F) << 3));
    if (aac->channel_configuration == 0 && aac->npce > 0) {
        memcpy_s(out + 2, size - 2, aac->pce, aac->npce);
        return 2 + aac->npce;
    }
    return 2;
}

}  // extern "C"
